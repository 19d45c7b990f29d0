// The owner of a raster that a wrapper makes for one call: destroyed with the holder
// unless the wrapper hands it over (set r to null after storing it elsewhere).
#pragma once

#include "pixr.h"

namespace convpipe::ip {

struct RasterHolder {
    IPWState* st;
    Pixr* r = nullptr;
    ~RasterHolder() { pixrDestroy(st, &r); }
};

}  // namespace convpipe::ip
