// The vector start of the pair reductions, shared by the 2x kernels and the portable
// factor-2 rows of the horizontal subsampling.
#pragma once

#include <cstdint>

namespace convpipe::ip {

// Output bytes [0, result) of a bilevel row reduced by 2 (rule 1 OR, 2 AND, 3 the first
// pixel of each pair), from source bytes [0, 2 result): result is a multiple of 16 and at
// most out_bytes, 0 on the scalar vector unit. The bytes are those of the scalar code.
std::intptr_t pair_words_vector(int rule, const void* src, void* dst, std::intptr_t out_bytes);

}  // namespace convpipe::ip
