// Shared by the colormap operations, the fast converter and the colour edits: the owner of
// a colormap record, the count of an "input:h" list and the transparent index.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/byteorder.h"
#include "core/owned.h"
#include "core/colour/photometry.h"
#include "core/opkit.h"
#include "qeng_colormap.h"
#include "qeng_hdrmgr.h"

namespace imgforge::colour_ops {

struct ColormapFree {
    void operator()(QEngColormap* c) const noexcept {
        if (c != nullptr && c->free != nullptr) c->free(c);
    }
};
using ColormapPtr = opkit::Owned<QEngColormap, ColormapFree>;

// The headers of a null-ended "input:h" list (0 for none), as the kit counts them.
inline int count_headers(void* list) { return int(opkit::count_inputs(1, list)); }

// The header's integer "transparency", when it has one.
inline bool transparent_index(QEngHeaderStruct* h, long& index) {
    const char* t = colour::photo_get(h, "transparency");
    if (t == nullptr) return false;
    const char* end = t + std::strlen(t);
    while (t < end && (*t == ' ' || *t == '\t')) ++t;
    const auto [p, ec] = std::from_chars(t, end, index);
    return ec == std::errc{} && p != t;
}

// Pixels [from, n) of 8-bit indices into up to four planes at once, from a table of each
// index's four plane bytes (plane c in bits 8c up): one table read a pixel, and each
// plane's bytes gathered into eight-byte stores.
inline void expand_indices8(const std::uint32_t* packed, unsigned planes, const std::uint8_t* index,
                            unsigned char* const* out, std::size_t from, std::size_t n) {
    std::size_t x = from;
    for (; x + 8 <= n; x += 8) {
        std::uint64_t w[4] = {};
        for (unsigned k = 0; k < 8; ++k) {
            const std::uint64_t e = packed[index[x + k]];
            for (unsigned c = 0; c < 4; ++c) w[c] |= ((e >> (8 * c)) & 0xff) << (8 * k);
        }
        for (unsigned c = 0; c < planes; ++c) store_le64(out[c] + x, w[c]);
    }
    for (; x < n; ++x) {
        const std::uint32_t e = packed[index[x]];
        for (unsigned c = 0; c < planes; ++c) out[c][x] = static_cast<unsigned char>(e >> (8 * c));
    }
}

}  // namespace imgforge::colour_ops
