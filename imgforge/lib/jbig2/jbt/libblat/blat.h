// What the JBIG2 region decoders and encoder use of the blitter beyond its interface.
#pragma once

#include <cstdint>

namespace imgforge::jbt {

// Codes of the JBIG2 combination operators 0-4 (OR, AND, XOR, XNOR, REPLACE); an operator
// outside 0-4 must be refused before it indexes the table.
constexpr int32_t combine_ops[5] = {14, 8, 6, 9, 12};

// JbtBlat_blitBitsOp with the clip and placement in 64 bits.
void blit_clipped(uint32_t* dst, int32_t dst_stride, int64_t left, int64_t top, int64_t right,
                  int64_t bottom, const uint32_t* src, int32_t src_stride, int64_t width,
                  int64_t height, int64_t x, int64_t y, int32_t op);

}  // namespace imgforge::jbt
