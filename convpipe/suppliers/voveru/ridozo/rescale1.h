// Steps the rescaling and resolution-conversion wrappers share: channel access and the
// hand-over (or destruction) of the destination at the end of a call.
#pragma once

#include "pixr.h"

namespace convpipe::ip {

// Channel i of a raster; a single raster is its own channel 0.
inline Pixr* channel_of(Pixr* r, int i) { return r->channelCount == 1 ? r : r->u.channels[i]; }

// The body whose properties describe the raster (its reference channel's).
const PixrBody& reference_body(Pixr* r);

// Ends a wrapper: on success stores out in *dest and returns 0; on failure destroys out
// when the call created it (emptying *dest), reports the code and returns it.
IPErrorCode finish_output(IPWState* st, IPErrorCode rc, Pixr* out, int32_t created, Pixr** dest,
                          const char* file, long line);

}  // namespace convpipe::ip

#define IPW_FINISH(st, rc, out, created, dest) \
    ::convpipe::ip::finish_output((st), (rc), (out), (created), (dest), __FILE__, __LINE__)
