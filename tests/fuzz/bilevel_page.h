// The raster core's state and a 1-bit page made from fuzz bytes, for the targets that run
// the page-analysis tools on fuzzed pages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixr.h"
#include "raster_state.h"

namespace fuzzpage {

using fuzzraster::new_state;

// A w x h page in a 32-pixel frame at the given dots per inch, its pixels the bits of
// bits[0..n) most significant first, row by row, repeated to fill the page (n > 0); null
// when the raster cannot be made.
inline Pixr* new_page(IPWState* st, int32_t w, int32_t h, int32_t xdpi, int32_t ydpi, const uint8_t* bits,
                      size_t n) {
    Pixr* page = nullptr;
    if (pixrCreateSimple(st, w, h, 1, xdpi << 16, ydpi << 16, 32, &page) != IPS_OK) return nullptr;
    PixrBody& b = page->u.body;
    size_t k = 0;
    for (int32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(b.framedOrigin + static_cast<size_t>(y + 32) * b.stride) + 1;
        for (int32_t x = 0; x < w; ++x, ++k)
            if (bits[(k / 8) % n] & (0x80 >> (k % 8))) row[x / 32] |= 0x80000000u >> (x % 32);
    }
    return page;
}

}  // namespace fuzzpage
