// Shared by the colormap operations, the fast converter and the colour edits: the owner of
// a colormap record, the count of an "input:h" list and the transparent index.
#pragma once

#include <charconv>
#include <cstring>
#include <memory>

#include "core/colour/photometry.h"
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

// The header's integer "transparency", when it has one.
inline bool transparent_index(QEngHeaderStruct* h, long& index) {
    const char* t = colour::photo_get(h, "transparency");
    if (t == nullptr) return false;
    const char* end = t + std::strlen(t);
    while (t < end && (*t == ' ' || *t == '\t')) ++t;
    const auto [p, ec] = std::from_chars(t, end, index);
    return ec == std::errc{} && p != t;
}

}  // namespace imgforge::colour_ops
