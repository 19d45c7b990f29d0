// The row and block kernels of the right-angle rotation. Each takes the vector unit, so
// that tests can run the portable and the vector forms side by side on the same rows.
#pragma once

#include <cstddef>

#include "ipshared/i_vector.h"

namespace imgforge {
namespace rotatebase {

using convpipe::ip::VectorUnit;

// Writes the count pixels of src (pixel_bits 1, 2, 4, 8, 16, 24, 32, 48 or 64) in reverse
// order into dst; src may be dst. Sub-byte rows come out left-aligned, their pad bits zero.
void reverse_row(const unsigned char* src, unsigned char* dst, std::size_t count, unsigned pixel_bits,
                 VectorUnit unit);

// Turns a block: pixel x0 + i of row r (at first + r * row_step) becomes pixel col + r
// of the line at dst + i * stride, for r < count and i < pixels (either step may be
// negative). Sub-byte pixels are stored a whole byte at a time where rows fill it, else
// ORed into the line, which must then be zero there.
void turn_block(const unsigned char* first, std::ptrdiff_t row_step, std::size_t count, std::size_t x0,
                std::size_t pixels, unsigned char* dst, std::ptrdiff_t stride, std::size_t col, unsigned pixel_bits,
                VectorUnit unit);

}  // namespace rotatebase
}  // namespace imgforge
