// The row kernels' form for several rows in one call (pcfloyd.cpp).
#pragma once

#include "i_vector.h"

#include <cstdint>

namespace convpipe::ip {

// As `rows` successive ipFloydRowAsm calls on this thread's working tables, call r taking
// the row below from next_row + r src_stride and its output to out_row + r out_stride,
// except that exactly `width` pixels are processed whatever the rows' alignment (the single
// kernel's N = W): each output row gets ceil(width / 32) words, bits past the width 0, and
// the error row ends as the last of those calls leaves it. Output rows need no alignment.
// The AVX2 unit takes the rows 16 at a time where the working tables are the built ones; both
// units give the same bytes.
void floyd_rows8(const void* next_row, std::intptr_t src_stride, void* out_row,
                 std::intptr_t out_stride, void* error_buffer, std::int32_t width,
                 std::int32_t rows, const std::uint8_t* map, VectorUnit unit = vector_unit());

}  // namespace convpipe::ip
