// Logical bytes of raster rows. Rows are host-order 32-bit words with the first pixel in
// the most significant bits, so on this little-endian machine logical byte k of a row (or
// mask) whose address is `row` lies at address (row + k) XOR 3, whatever the alignment of
// `row`. The histogram, error-diffusion, grey-mask and threshold-by-map kernels share
// these.
#pragma once

#include <cstdint>
#include <cstring>

namespace convpipe::ip {

inline std::uint8_t row_byte(const void* row, std::intptr_t k) {
    const auto a = reinterpret_cast<std::uintptr_t>(row) + static_cast<std::uintptr_t>(k);
    return *reinterpret_cast<const std::uint8_t*>(a ^ 3u);
}

inline std::uint32_t load_word(const void* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store_word(void* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Logical bytes k .. k + 3 as a row word: byte k in the most significant bits.
inline std::uint32_t row_bytes4(const void* row, std::intptr_t k) {
    return std::uint32_t{row_byte(row, k)} << 24 | std::uint32_t{row_byte(row, k + 1)} << 16 |
           std::uint32_t{row_byte(row, k + 2)} << 8 | row_byte(row, k + 3);
}

}  // namespace convpipe::ip
