// Threshold-by-map row kernels: 32 comparisons shifted into each output word, first pixel
// first, the last word shifted up so that the bits after the last pixel are 0.
#include "ipthreshmap.h"

#include "i_rowbytes.h"

#include <algorithm>
#include <cstdint>

namespace {

using convpipe::ip::load_word;
using convpipe::ip::store_word;

template <bool Swapped>
void compare_row(const void* row_a, const void* row_b, void* out, const std::uint8_t* map,
                 std::int32_t width) {
    const auto* a = static_cast<const unsigned char*>(row_a);
    const auto* b = static_cast<const unsigned char*>(row_b);
    auto* o = static_cast<unsigned char*>(out);
    for (std::intptr_t x0 = 0; x0 < width; x0 += 32) {
        const std::intptr_t n = std::min<std::intptr_t>(32, width - x0);
        std::uint32_t bits = 0;
        for (std::intptr_t q = 0; q < (n + 3) / 4; ++q) {
            // Four pixels of a row word, the first in the top byte.
            const std::uint32_t wa = load_word(a + x0 + 4 * q), wb = load_word(b + x0 + 4 * q);
            for (int j = 0; j < 4; ++j) {
                const unsigned va = (wa >> (24 - 8 * j)) & 255u, vb = (wb >> (24 - 8 * j)) & 255u;
                bits = bits << 1 | (Swapped ? map[vb] < va : vb < map[va]);
            }
        }
        const std::intptr_t taken = 4 * ((n + 3) / 4);
        // Drop the comparisons past the width in the last word, then leave 0 after them.
        bits >>= taken - n;
        store_word(o + x0 / 8, n == 32 ? bits : bits << (32 - n));
    }
}

}  // namespace

extern "C" {

void ipThresholdRowByMap(IPWState*, const void* rowA, const void* rowB, void* out,
                         const uint8_t* map, int32_t width) {
    compare_row<false>(rowA, rowB, out, map, width);
}

void ipThresholdRowByMapSwapped(IPWState*, const void* rowA, const void* rowB, void* out,
                                const uint8_t* map, int32_t width) {
    compare_row<true>(rowA, rowB, out, map, width);
}

}  // extern "C"
