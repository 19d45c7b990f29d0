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

// Clears the image pixels of every channel of `dest` at or past column `width` and at or
// past row `height`: what a larger reused raster held there is not part of the result.
IPErrorCode subsample_clear_outside(IPWState* st, Pixr* dest, int32_t width, int32_t height);

}  // namespace convpipe::ip
