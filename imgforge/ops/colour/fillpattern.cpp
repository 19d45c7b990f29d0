// The row-pattern routine of the fill code (fillpattern.h).
#include "ops/colour/fillpattern.h"

#include <cstddef>
#include <cstring>

namespace imgforge {

int fillPatternRow(int samples, int pixels, int bits, const std::uint32_t* values, unsigned char* row) {
    if (samples < 1 || pixels < 1 || values == nullptr || row == nullptr) return 0;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return 0;
    const std::size_t count = std::size_t(samples) * std::size_t(pixels);
    if (bits == 8) {
        for (std::size_t k = 0; k < count; ++k) row[k] = static_cast<unsigned char>(values[k % std::size_t(samples)]);
        return 1;
    }
    if (bits == 16) {
        for (std::size_t k = 0; k < count; ++k) {
            const auto v = static_cast<std::uint16_t>(values[k % std::size_t(samples)]);
            std::memcpy(row + 2 * k, &v, 2);
        }
        return 1;
    }
    const unsigned width = unsigned(bits), cut = (1u << width) - 1;
    std::memset(row, 0, (count * width + 7) / 8);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t bit = k * width;
        const unsigned v = values[k % std::size_t(samples)] & cut;
        row[bit >> 3] = static_cast<unsigned char>(row[bit >> 3] | (v << (8 - width - (bit & 7))));
    }
    return 1;
}

}  // namespace imgforge
