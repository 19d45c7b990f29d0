// The vector start of the pair reductions, shared by the 2x kernels and the portable
// factor-2 rows of the horizontal subsampling.
#pragma once

#include <cstdint>

namespace convpipe::ip {

// Output bytes [0, result) of a bilevel row reduced by 2 (rule 1 OR, 2 AND, 3 the first
// pixel of each pair), from source bytes [0, 2 result), out_bytes a multiple of 8: result is
// out_bytes on the byte-permute unit, else a multiple of 16 at most out_bytes, 0 on the
// scalar vector unit. The bytes are those of the scalar code.
std::intptr_t pair_words_vector(int rule, const void* src, void* dst, std::intptr_t out_bytes);

// The rows of the 2x, 4x or 8x kernels (factor 2, 4, 8; rule 1 OR, 2 AND, and 3 the first
// pixel by 2), `rows` of them at once, each of w output pixels (w >= 1) in whole 64-bit words
// from the 8 ((factor w + 63) div 64) source bytes holding its pixels, with the pixels past
// w at 0: the bytes of the kernels. False, with nothing done, on the scalar vector unit
// or for another factor or rule.
bool group_rows_wide(int factor, int rule, const void* src, std::intptr_t srcStride, void* dst,
                     std::intptr_t dstStride, std::int32_t rows, std::int32_t w);

}  // namespace convpipe::ip
