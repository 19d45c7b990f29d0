// The blocks the 64-bit weight blend of the grey-mask rows runs on, chosen once per process
// and also taken as an argument so that tests run every path side by side.
#pragma once

#include <cstdint>

namespace convpipe::ip {

enum class BlendBlocks {
    scalar,   // 16-bit lanes in 64-bit words
    avx2,     // 32-pixel blocks
    permute,  // 64-pixel blocks on the AVX-512 byte permutes
};

// The blocks this process uses: permute where byte_permute_usable(), AVX2 on the AVX2 unit.
BlendBlocks blend_blocks();

// The 64-bit weight blend of a row (either source may be null) on the given blocks, which
// the processor must have; every choice gives the same bytes.
void weight_blend_row(const void* first, const void* second, const void* weights, void* out,
                      std::int32_t width, BlendBlocks blocks);

}  // namespace convpipe::ip
