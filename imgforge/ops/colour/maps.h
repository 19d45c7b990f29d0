// Shared by the colormap operations and the fast converter (fastspace, maps, tomap, unmap):
// the owner of a colormap record, and the count of an "input:h" list.
#pragma once

#include <memory>

#include "qeng_colormap.h"
#include "qeng_hdrmgr.h"

namespace imgforge::colour_ops {

struct ColormapFree {
    void operator()(QEngColormap* c) const noexcept {
        if (c != nullptr && c->free != nullptr) c->free(c);
    }
};
using ColormapPtr = std::unique_ptr<QEngColormap, ColormapFree>;

// The headers of a null-ended "input:h" list (0 for none).
inline int count_headers(void* list) {
    int n = 0;
    for (auto** h = static_cast<QEngHeaderStruct**>(list); h != nullptr && h[n] != nullptr; ++n) {
    }
    return n;
}

}  // namespace imgforge::colour_ops
