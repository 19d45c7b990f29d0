// The bit-span copies of the fill code: the drawing operations of the render family write
// runs of a pattern line into image lines with them.
#pragma once

#include <cstddef>

namespace imgforge::render {

// Copies bit_count bits from the start of source into line from bit bit_offset (bit 0 is
// the most significant bit of byte 0); every other bit of line keeps its value.
void copyBitSpan(std::size_t bit_offset, unsigned char* line, const unsigned char* source, std::size_t bit_count);

// As copyBitSpan, but a bit of line takes the source's only where mask, read like source
// from its first bit, has a 1.
void copyMaskedBitSpan(const unsigned char* source, std::size_t bit_offset, unsigned char* line,
                       const unsigned char* mask, std::size_t bit_count);

}  // namespace imgforge::render
