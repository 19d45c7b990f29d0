// The operations built into the engine: every family folder's descriptor list, which the
// engine registers as its own. The core reaches them only through builtin_operations().
#include <vector>

#include "core/descriptors.h"

// One line per family folder: X(<the family's namespace>), whose null-ended list is
// imgforge::<namespace>::operations (defined in the folder's operations.cpp).
#define IMGFORGE_OPERATION_FAMILIES(X) \
    X(codecs)                       \
    X(colour_ops)                   \
    X(io)                           \
    X(flow)                         \
    X(geometry_ops)                 \
    X(tone)                         \
    X(filters)                      \
    X(toolkit)                      \
    X(render)                       \
    X(enhance)

namespace imgforge {

#define IMGF_DECLARE_FAMILY(family) \
    namespace family {              \
    extern const QEngFuncDesc* const operations[]; \
    }
IMGFORGE_OPERATION_FAMILIES(IMGF_DECLARE_FAMILY)
#undef IMGF_DECLARE_FAMILY

namespace {

#define IMGF_LIST_FAMILY(family) family::operations,
const QEngFuncDesc* const* const families[] = {IMGFORGE_OPERATION_FAMILIES(IMGF_LIST_FAMILY)};
#undef IMGF_LIST_FAMILY

std::vector<const QEngFuncDesc*> all_operations() {
    std::vector<const QEngFuncDesc*> all;
    for (const QEngFuncDesc* const* list : families)
        for (const QEngFuncDesc* const* d = list; *d != nullptr; ++d) all.push_back(*d);
    all.push_back(nullptr);
    return all;
}

}  // namespace

const QEngFuncDesc* const* builtin_operations() {
    // Made once, on first use, and kept for the life of the process: registrations point
    // into it.
    static const std::vector<const QEngFuncDesc*> all = all_operations();
    return all.data();
}

}  // namespace imgforge
