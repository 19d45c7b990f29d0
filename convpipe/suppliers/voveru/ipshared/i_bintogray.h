// The blocks the bilevel-to-grey row kernels run on, chosen once per process and also taken
// as an argument so that tests run every path side by side.
#pragma once

#include "ipbintogray.h"

namespace convpipe::ip {

enum class BinToGrayBlocks {
    scalar,   // one pair-table lookup per two window codes
    permute,  // 64-pixel blocks on the AVX-512 byte permutes, from the context's grey table
    shuffle,  // 32-pixel groups on the AVX2 byte shuffles where the table has a split form
              // (a 16-entry map of a sum over the rows), scalar for the other tables
};

// The blocks this process uses: those of kernel_unit(), permute, shuffle or scalar.
BinToGrayBlocks bin_to_gray_blocks();

// ipBinToGrayRowType1 and the two type-2 passes (second adds) on the given blocks, which
// the processor must have; every choice writes the same bytes.
void bin_to_gray_row1(const BinToGrayContext* context, const void* above, const void* row,
                      const void* below, void* dst, BinToGrayBlocks blocks);
void bin_to_gray_row2(const BinToGrayContext* context, const void* above, const void* row,
                      const void* below, void* dst, bool second, BinToGrayBlocks blocks);

}  // namespace convpipe::ip
