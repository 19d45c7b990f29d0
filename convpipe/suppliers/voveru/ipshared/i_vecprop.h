// The vector rows of 16-bit grey propagation over one channel (i_greyprop.h).
#pragma once

#include "i_vector.h"

#include <cstdint>

namespace convpipe::ip {

// A row of a 16-bit grey propagation pass over one channel, width pixels, as the pass
// takes them one by one (i_greyprop.h): left to right forward, right to left backward. map
// and grey are the row's entries and pixels, map_v and grey_v the row the vertical updates
// come from (null map_v: none). Pixels short of a block of 16 at the row's end go in a
// block that reads up to 15 pixels past the row (never writing them): the rows must be
// readable that far, as a framed row is into its frame. Returns false, with nothing done,
// where the unit has no such kernel.
bool greyprop16_row(std::uint8_t* map, const std::uint8_t* map_v, std::uint8_t* grey,
                    const std::uint8_t* grey_v, std::int32_t width, bool forward, VectorUnit unit);

}  // namespace convpipe::ip
