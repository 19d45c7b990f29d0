// Pixel access of the structuring-element families on framed rasters of depth 1, 2, 4
// or 8 (32-bit words, first pixel in the most significant bits).
#pragma once

#include <cstdint>

namespace convpipe::ip {

void strel_set_pixel(std::uint32_t* row, std::int32_t x, std::int32_t depth,
                     std::uint32_t value);
std::uint32_t strel_get_pixel(const std::uint32_t* row, std::int32_t x, std::int32_t depth);

}  // namespace convpipe::ip
