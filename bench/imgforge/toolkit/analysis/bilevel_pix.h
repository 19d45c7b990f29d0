// What the bilevel analysis benchmarks share: a page as a Leptonica 1-bit PIX.
#pragma once

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>

#include "pages.h"

namespace analysisbench {

// The page as a new PIX (1 = black, as the page holds it); the caller destroys it.
inline PIX* pix_of(const benchsupport::BilevelPage& p) {
    PIX* pix = pixCreate(p.width, p.height, 1);
    l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < p.height; ++y)
        for (int w = 0; w < wpl; ++w) {
            std::uint32_t v = 0;
            for (int b = 0; b < 4; ++b) {
                const std::size_t at = std::size_t(w) * 4 + std::size_t(b);
                v = v << 8 | (at < p.bytes_per_row ? p.bits[std::size_t(y) * p.bytes_per_row + at] : 0);
            }
            data[std::size_t(y) * std::size_t(wpl) + std::size_t(w)] = v;
        }
    return pix;
}

}  // namespace analysisbench
