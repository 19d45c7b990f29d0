// The smoothing rows' choice of blocks, open to the tests so that every path this
// processor has is set against the scalar one.
#pragma once

#include <cstdint>

namespace convpipe::ip {

// What a smoothed row is made of: scalar pixels; AVX2 blocks of 32 while a block ends
// inside the image, scalar pixels after; AVX-512 blocks of 64 to the row's end.
enum class SmoothBlocks { scalar, avx2, avx512 };

// The best blocks this process's vector unit runs.
SmoothBlocks smooth_blocks();

// One row as ipSmooth3x3Rows makes it: u, c and d the first image pixels of the rows above,
// at and below (each framed 32 pixels), out that of the output row, of which only the
// first `width` pixels are written. blocks must be ones this processor runs.
void smooth_row_with(SmoothBlocks blocks, const uint8_t* u, const uint8_t* c, const uint8_t* d, uint8_t* out,
                     int32_t width, int32_t strength);

}  // namespace convpipe::ip
