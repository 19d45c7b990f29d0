// The in-place quarter turn behind ipOrthRotate90InPlace and ipOrthRotate270InPlace, for
// the raster functions that turn several channels with one scratch.
#pragma once

#include "ipwstate.h"

#include <cstdint>

namespace convpipe::ip {

// Arguments as the exported drivers take them. `may_stop`: a non-zero yield answer ends
// the turn while the buffer is still untouched; without it, or once rows have moved, the
// callback is still polled at each band but the turn runs to its end.
IPErrorCode orth_rotate_in_place(IPWState* st, bool clockwise, void* scratch, void* src,
                                 void* new_origin, int32_t fw, int32_t fh, int32_t scratch_fw,
                                 int32_t src_stride, int32_t scratch_stride, int32_t depth,
                                 bool may_stop);

}  // namespace convpipe::ip
