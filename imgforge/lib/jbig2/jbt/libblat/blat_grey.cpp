// Painting a 1-bit bitmap as one grey level or one colour into byte images
// (JbtBlat_blitBinaryGray, JbtBlat_colorBlitBinaryRGB).
//
// Grey painting takes 8 source bits at a time and expands them through a table into 8
// byte masks (0x00 where the bit is set), so a group of bytes is painted as
// (old AND mask) OR (value AND NOT mask) without a branch per pixel.
#include <array>
#include <cstring>

#include "jbt_blat.h"

namespace {

using ByteMasks = std::array<std::array<uint8_t, 8>, 256>;

constexpr ByteMasks make_masks() {
    ByteMasks t{};
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 8; ++k) t[v][k] = ((v >> (7 - k)) & 1) ? 0x00 : 0xFF;
    return t;
}

constexpr ByteMasks byte_masks = make_masks();

const uint32_t* bit_row(const uint32_t* bits, int32_t stride, int64_t row) {
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<const unsigned char*>(bits) +
                                             row * stride);
}

inline unsigned bit_at(const uint32_t* row, int64_t x) {
    return (row[x >> 5] >> (31 - (x & 31))) & 1u;
}

// The 8 bits of row from bit x on (x + 8 within the row's last word + 1 is read only
// when those bits reach into it).
inline unsigned eight_bits(const uint32_t* row, int64_t x) {
    int64_t w = x >> 5;
    int o = static_cast<int>(x & 31);
    uint64_t v = static_cast<uint64_t>(row[w]) << 32;
    if (o > 24) v |= row[w + 1];
    return static_cast<unsigned>((v >> (56 - o)) & 0xFF);
}

}  // namespace

extern "C" {

void JbtBlat_blitBinaryGray(const uint32_t* bits, int32_t bitsStride, int32_t bitsX,
                            int32_t bitsY, uint8_t* grey, int32_t greyStride, int32_t greyX,
                            int32_t greyY, int32_t x, int32_t y, int32_t width, int32_t height,
                            uint32_t grey_value) {
    if (!bits || !grey || width <= 0 || height <= 0) return;
    const uint8_t value = static_cast<uint8_t>(grey_value);
    for (int64_t j = y; j < static_cast<int64_t>(y) + height; ++j) {
        const uint32_t* src = bit_row(bits, bitsStride, j - bitsY);
        uint8_t* row = grey + (j - greyY) * greyStride;
        const int64_t end = static_cast<int64_t>(x) + width;
        int64_t i = x;
        // Single pixels up to a 4-byte boundary of the destination, then groups of 8.
        for (; i < end && (reinterpret_cast<uintptr_t>(row + (i - greyX)) & 3); ++i)
            if (bit_at(src, i - bitsX)) row[i - greyX] = value;
        for (; i + 8 <= end; i += 8) {
            unsigned v = eight_bits(src, i - bitsX);
            if (v == 0) continue;
            const auto& m = byte_masks[v];
            uint8_t* d = row + (i - greyX);
            for (int k = 0; k < 8; ++k)
                d[k] = static_cast<uint8_t>((d[k] & m[k]) | (value & ~m[k]));
        }
        for (; i < end; ++i)
            if (bit_at(src, i - bitsX)) row[i - greyX] = value;
    }
}

void JbtBlat_colorBlitBinaryRGB(const uint32_t* bits, int32_t bitsStride, int32_t bitsX,
                                int32_t bitsY, uint8_t* rgb, int32_t rgbStride, int32_t rgbX,
                                int32_t rgbY, int32_t x, int32_t y, int32_t width,
                                int32_t height, uint32_t colour) {
    if (!bits || !rgb || width <= 0 || height <= 0) return;
    const uint8_t c[3] = {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                          static_cast<uint8_t>(colour >> 16)};
    for (int64_t j = y; j < static_cast<int64_t>(y) + height; ++j) {
        const uint32_t* src = bit_row(bits, bitsStride, j - bitsY);
        uint8_t* dst = rgb + (j - rgbY) * rgbStride;
        for (int64_t i = x; i < static_cast<int64_t>(x) + width; ++i)
            if (bit_at(src, i - bitsX)) std::memcpy(dst + (i - rgbX) * 3, c, 3);
    }
}

}  // extern "C"
