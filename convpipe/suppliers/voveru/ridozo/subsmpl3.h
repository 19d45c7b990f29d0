// What the subsampling wrappers share: the size their drivers may work on in a reused
// destination, and clearing what a larger reused destination holds outside it.
#pragma once

#include "pixr.h"

namespace convpipe::ip {

// The drivers read n source pixels and rows per destination pixel and row, so a reused
// raster larger than the computed size (the reuse check allows up to its frame more)
// would have them read past the source's framed area. They work on the computed size,
// or on a smaller reused raster's own.
struct DriverSize {
    int32_t width, height;
};
DriverSize subsample_driver_size(const PixrBody& dest, int32_t width, int32_t height);

// The last steps of a subsampling wrapper after its drivers answered rc: on success the
// frame margin that the reuse check reported (growX, growY) is cleared and, in a reused
// raster larger than the width x height result, every pixel outside it (what it held
// there is not part of the result); on a failure a destination the call created is
// destroyed and *dest emptied. Returns the first failure, unreported, or 0.
IPErrorCode subsample_finish(IPWState* st, IPErrorCode rc, Pixr** dest, int32_t created,
                             int32_t growX, int32_t growY, int32_t width, int32_t height);

}  // namespace convpipe::ip
