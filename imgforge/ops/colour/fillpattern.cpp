// The row-pattern routine of the fill code (fillpattern.h).
//
// The row repeats every samples bytes at 8 bits, 2 x samples at 16 and samples x bits at
// 1, 2 and 4 bits (eight pixels' worth): one period is packed sample by sample, the rest
// copied from what is written, which keeps set-up short on long rows.
#include "ops/colour/fillpattern.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace imgforge {
namespace {

// Bytes [period, total) of row copied from the period before them, doubling each time.
void repeat(unsigned char* row, std::size_t period, std::size_t total) {
    for (std::size_t have = period; have < total;) {
        const std::size_t n = std::min(have, total - have);
        std::memcpy(row + have, row, n);
        have += n;
    }
}

}  // namespace

int fillPatternRow(int samples, int pixels, int bits, const std::uint32_t* values, unsigned char* row) {
    if (samples < 1 || pixels < 1 || values == nullptr || row == nullptr) return 0;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return 0;
    const auto per = std::size_t(samples);
    const std::size_t count = per * std::size_t(pixels);
    if (bits == 8) {
        for (std::size_t k = 0; k < per; ++k) row[k] = static_cast<unsigned char>(values[k]);
        repeat(row, per, count);
        return 1;
    }
    if (bits == 16) {
        for (std::size_t k = 0; k < per; ++k) {
            const auto v = static_cast<std::uint16_t>(values[k]);
            std::memcpy(row + 2 * k, &v, 2);
        }
        repeat(row, 2 * per, 2 * count);
        return 1;
    }
    const unsigned width = unsigned(bits), cut = (1u << width) - 1;
    const std::size_t packed = std::min(count, 8 * per);  // one period, or the whole row
    const std::size_t period = (packed * width + 7) / 8, total = (count * width + 7) / 8;
    std::memset(row, 0, period);
    for (std::size_t k = 0; k < packed; ++k) {
        const std::size_t bit = k * width;
        const unsigned v = values[k % per] & cut;
        row[bit >> 3] = static_cast<unsigned char>(row[bit >> 3] | (v << (8 - width - (bit & 7))));
    }
    if (packed == count) return 1;
    repeat(row, period, total);
    // The bits past the last sample stay clear.
    if (const unsigned used = unsigned(count * width % 8); used != 0)
        row[total - 1] = static_cast<unsigned char>(row[total - 1] & (0xFFu << (8 - used)));
    return 1;
}

}  // namespace imgforge
