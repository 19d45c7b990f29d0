// The bit-level library's side of the raster benchmarks: one state with default hooks for
// the whole run, and a bilevel page as a framed 1-bit raster.
#pragma once

#include "pages.h"
#include "pixr.h"

#include <cstdint>
#include <cstdlib>

namespace benchsupport {

inline IPWState* ipw_state() {
    static IPWState* st = [] {
        IPWState* s = nullptr;
        if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &s))
            std::abort();
        return s;
    }();
    return st;
}

// The first image word of row y of a framed 1-bit raster.
inline uint32_t* framed_row1(const PixrBody& b, int y) {
    return reinterpret_cast<uint32_t*>(b.framedOrigin + int64_t(y + 32) * b.stride) + 1;
}

// A new zero-filled framed 1-bit raster (300 dpi) holding the page, owned by the caller.
inline Pixr* framed_bilevel(const BilevelPage& page) {
    Pixr* p = nullptr;
    if (pixrCreate(ipw_state(), page.width, page.height, 1, 300 << 16, 300 << 16, 32, 1, 5,
                   nullptr, &p))
        std::abort();
    const int words = (page.width + 31) / 32;
    for (int y = 0; y < page.height; ++y) {
        const std::uint8_t* src = page.bits.data() + std::size_t(y) * page.bytes_per_row;
        uint32_t* row = framed_row1(p->u.body, y);
        for (int k = 0; k < words; ++k) {
            uint32_t w = 0;
            for (int b = 0; b < 4; ++b) {
                const std::size_t i = std::size_t(k) * 4 + std::size_t(b);
                w = w << 8 | (i < page.bytes_per_row ? src[i] : 0u);
            }
            const int valid = page.width - 32 * k;  // no pixels past the width
            if (valid < 32) w &= ~(0xFFFFFFFFu >> valid);
            row[k] = w;
        }
    }
    return p;
}

}  // namespace benchsupport
