// What the image families share: the type table and row addressing. Row tables and row
// pointers are shifted by the image's offsets, so they are read and moved as integers:
// the shifted values may point outside the memory they address.
#pragma once

#include <cstdint>
#include <cstring>

#include "../jbt_internal.h"
#include "jbt_image.h"

namespace imgforge::jbt {

constexpr uint32_t type_code_mask = 0x7F;

// Element size of an unpacked type, 0 for a code outside the table (and for 100).
constexpr int element_size(uint32_t code) {
    switch (code) {
        case 1: case 5: return 1;
        case 2: case 6: case 7: return 4;
        case 3: return 3;
        case 4: return 8;
        case 8: return 2;
        case 9: return 12;
        default: return 0;
    }
}

constexpr bool known_type(uint32_t code) { return code == JBT_IMAGE_PACKED || element_size(code); }

// Words of a packed row.
constexpr int64_t packed_words(int64_t width) { return (width + 31) / 32; }

// The stored row pointer of absolute row y, as an integer.
inline uintptr_t row_value(const JbtImage* im, int64_t y) {
    uintptr_t cell = reinterpret_cast<uintptr_t>(im->rows) +
                     static_cast<uintptr_t>(y) * sizeof(void*);
    void* v;
    std::memcpy(&v, reinterpret_cast<const void*>(cell), sizeof v);
    return reinterpret_cast<uintptr_t>(v);
}

// First pixel (unpacked) or first word (packed) of absolute row y.
inline unsigned char* row_start(const JbtImage* im, int64_t y) {
    uintptr_t v = row_value(im, y);
    if (im->h.type != JBT_IMAGE_PACKED)
        v += static_cast<uintptr_t>(static_cast<int64_t>(im->h.xOffset) *
                                    element_size(im->h.type));
    return reinterpret_cast<unsigned char*>(v);
}

inline uint32_t* packed_row(const JbtImage* im, int64_t y) {
    return reinterpret_cast<uint32_t*>(row_start(im, y));
}

// Row i (0-based) of an image, whatever its offsets.
inline unsigned char* row_of_index(const JbtImage* im, int64_t i) {
    return row_start(im, im->h.yOffset + i);
}

// Makes the image the constructors make; aligned pads the byte types' rows to 4 bytes.
JbtResult make_image(JbtState* st, uint32_t type, int32_t width, int32_t height,
                     int32_t xOffset, int32_t yOffset, bool aligned, JbtImage** out);

// The promotion engine behind JbtImage_convert: promotions of the table, packing and
// unpacking; a pair that is no promotion reports 10006 and returns it.
JbtResult imPromote(const JbtImage* image, uint32_t target, JbtImage** out);

// True when (s, t) is a promotion of the conversion table.
bool is_promotion(uint32_t s, uint32_t t);

}  // namespace imgforge::jbt
