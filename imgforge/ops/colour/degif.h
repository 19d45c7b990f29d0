// The smoothing limits of the degif operation (degif.cpp), from a map's colours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgforge::colour_ops {

// Per channel: neighbours within near of the centre smooth a quiet neighbourhood, step
// bounds how far a neighbour may lie and still count, and a neighbourhood whose range
// passes busy is treated as an edge.
struct DegifLimits {
    int near[3] = {32, 32, 32};
    int step[3] = {32, 32, 32};
    int busy[3] = {64, 64, 64};
};

// The limits of a colour table of 256 slots (red, green, blue; slots past the map hold 0)
// of which entries came from the map: from the spacings of its grey levels when every
// entry is grey (black ones never count), else channel by channel from its colours.
DegifLimits degif_limits(const std::int32_t (*table)[3], int entries);

// The vector units of the smoothing kernel. Each gives the bytes of the baseline.
enum class DegifUnit { baseline, avx2, avx512 };

// The unit this process runs: AVX-512 where the byte-permute unit serves, else AVX2 where
// the vector unit is AVX2, else the build's baseline.
DegifUnit degif_unit();

// Pixels [1, width - 1) of out[0..3) from the 3 x 3 neighbourhoods of colours: rows[r][c] is
// channel c (red, green, blue) of the row above (r = 0), the centre row and the row below,
// width pixels each, width at least 3. The other bytes of out are not written. unit must run
// on this processor.
void degif_smooth_row(DegifUnit unit, const DegifLimits& lim, const std::uint8_t* const (*rows)[3],
                      std::uint8_t* const* out, std::size_t width);

}  // namespace imgforge::colour_ops
