// Pixel access to framed rasters for the rescaling and resolution-conversion tests: a
// channel's body, its image rows, one pixel, and the image as one byte per pixel.
#pragma once

#include "pixr.h"

#include <cstdint>
#include <vector>

namespace rastertest {

inline PixrBody& body(Pixr* r, int c = 0) {
    return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body;
}
inline uint32_t* row_words(const PixrBody& b, int32_t y) {
    return reinterpret_cast<uint32_t*>(b.framedOrigin + int64_t{y + 32} * b.stride);
}
inline unsigned get(const PixrBody& b, int32_t x, int32_t y) {
    const int64_t bit = int64_t{x + 32} * b.depth;
    return (row_words(b, y)[bit / 32] >> (32 - b.depth - bit % 32)) & ((1u << b.depth) - 1u);
}
inline void set(PixrBody& b, int32_t x, int32_t y, unsigned v) {
    const int64_t bit = int64_t{x + 32} * b.depth;
    const auto sh = static_cast<unsigned>(32 - b.depth - bit % 32);
    uint32_t& w = row_words(b, y)[bit / 32];
    w = (w & ~(((1u << b.depth) - 1u) << sh)) | (v << sh);
}
inline std::vector<unsigned char> pixels(const PixrBody& b) {
    std::vector<unsigned char> v;
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) v.push_back(static_cast<unsigned char>(get(b, x, y)));
    return v;
}

}  // namespace rastertest
