// The row kernels of the block permutation "permute" (permute.cpp): one output line of a
// block row, made from the block's input lines, whole blocks at a time. A portable loop and
// byte-shuffle kernels (16-byte shuffles on AVX2, 64-byte permutes on AVX-512 with VBMI)
// give the same bytes; the engine's choice of vector unit picks one per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgforge::permute {

// How one output line of a block row is drawn: output pixel t of every block takes input
// line row[t] of the block, column col[t] of the block. For the shuffles, the lines that
// line draws on each get a table covering a run of whole blocks (the group): index[i] is the
// byte of that line's run that output byte i of the group takes, mask the bytes it gives.
struct LinePlan {
    struct Lane {
        std::uint32_t row;
        std::uint64_t mask;
        unsigned char index[64];
    };
    std::uint32_t iwidth = 0, owidth = 0;
    std::vector<std::uint32_t> row, col;
    // Blocks per 16- and 64-byte step; 0: none. The 64-byte tables are made only where the
    // AVX-512 kernel runs.
    std::uint32_t group16 = 0, group64 = 0;
    std::vector<Lane> lanes16, lanes64;  // 16-byte tables: 0x80 marks the bytes not given
};

// The plan of output line o of a block, from the table's pixel indices iy * iwidth + ix
// (already checked to lie inside the block).
LinePlan make_plan(std::uint32_t iwidth, std::uint32_t owidth, const std::uint32_t* entries);

// Writes out[b * owidth + t] = lines[row[t]][offset + b * iwidth + col[t]] for b < blocks,
// reading no byte of a line past offset + blocks * iwidth and writing none past
// blocks * owidth.
using LineKernel = void (*)(const LinePlan& plan, const unsigned char* const* lines, std::size_t offset,
                            unsigned char* out, std::size_t blocks);

// The kernel of this process's vector unit.
LineKernel line_kernel();
// The portable kernel, whatever the unit.
LineKernel plain_line_kernel();
// Every kernel this process can run, the portable one first and the chosen one last.
std::vector<LineKernel> usable_line_kernels();

}  // namespace imgforge::permute
