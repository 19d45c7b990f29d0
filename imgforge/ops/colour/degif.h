// The smoothing limits of the degif operation (degif.cpp), from a map's colours.
#pragma once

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

}  // namespace imgforge::colour_ops
