// The owner of a raster that a wrapper makes for one call: destroyed with the holder
// unless the wrapper hands it over (set r to null after storing it elsewhere).
#pragma once

#include "pixr.h"
#include "rect.h"

namespace convpipe::ip {

struct RasterHolder {
    IPWState* st;
    Pixr* r = nullptr;
    ~RasterHolder() { pixrDestroy(st, &r); }
};

// The same for a box list (rectListDestroy).
struct RectListHolder {
    IPWState* st;
    Rect* head = nullptr;
    ~RectListHolder() { rectListDestroy(st, &head); }
};

}  // namespace convpipe::ip
