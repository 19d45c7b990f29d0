// Vector starts of the 8 -> 1 top-bit threshold and the 1 -> 8 expansion rows. Each does
// the leading whole words of a row on the given unit and returns how many it did (0 on the
// scalar unit); the caller's scalar loop does the rest, so both units give the same bytes.
#pragma once

#include "i_vector.h"

#include <cstdint>

namespace convpipe::ip {

// Output words [0, result) of an 8-bit row thresholded at its top bit, result <= groups:
// word g collects the top bits of source words 8g to 8g + 7 exactly as
// ipThresholdRow8Msb does, and its bytes go through t3.
std::intptr_t threshold8_msb_words(const std::uint32_t* src, std::uint32_t* dst,
                                   std::intptr_t groups, const std::uint32_t* t3,
                                   VectorUnit unit);

// Source words [0, result) of a 1-bit row, result <= count, each made into 8 output words
// of 8-bit pixels: level1 where the bit is set, level0 where it is clear.
std::intptr_t expand1_to8_words(const std::uint32_t* src, std::uint32_t* dst,
                                std::intptr_t count, std::uint8_t level0, std::uint8_t level1,
                                VectorUnit unit);

}  // namespace convpipe::ip
