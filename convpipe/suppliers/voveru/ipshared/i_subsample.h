// What the subsampling drivers share: byte addressing of rows, the frame and the factors.
#pragma once

#include <cstdint>

namespace convpipe::ip::subsample {

constexpr std::int32_t frame_px = 32;

inline unsigned char* at(void* p, std::intptr_t bytes) { return static_cast<unsigned char*>(p) + bytes; }
inline const unsigned char* at(const void* p, std::intptr_t bytes) {
    return static_cast<const unsigned char*>(p) + bytes;
}

// The decimation and reduction factors: 2, 4, 8, 16 and 32.
inline bool valid_factor(std::int32_t n) { return n == 2 || n == 4 || n == 8 || n == 16 || n == 32; }

}  // namespace convpipe::ip::subsample
