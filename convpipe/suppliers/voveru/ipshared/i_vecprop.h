// The vector blocks of 16-bit grey propagation over one channel (i_greyprop.h).
#pragma once

#include "i_vector.h"

#include <cstdint>

namespace convpipe::ip {

// Pixels [0, 16 blocks) of a row of a 16-bit grey propagation pass over one channel, as the
// pass takes them one by one (i_greyprop.h): left to right forward, right to left
// backward. map and grey are the row's entries and pixels, map_v and grey_v the row the
// vertical updates come from (null map_v: none). dh and gh hold the distance and grey of
// the pixel the pass took before the blocks (dh 65535 or more: none nearer) and are left
// holding those of the last one. Returns false, with nothing done, where the unit has no
// such kernel.
bool greyprop16_blocks(std::uint8_t* map, const std::uint8_t* map_v, std::uint8_t* grey,
                       const std::uint8_t* grey_v, std::int32_t blocks, bool forward, unsigned& dh,
                       unsigned& gh, VectorUnit unit);

}  // namespace convpipe::ip
