// Bilevel expansion along one axis: rows repeated down, or pixels repeated across.
#include "pixr_expand.h"

#include "ipexpand.h"
#include "pixr_ops.h"

#include "expand.h"
#include "rescale1.h"
#include "ipshared/i_utils.h"

namespace {

using Driver = IPErrorCode (*)(IPWState*, void*, int32_t, const void*, int32_t, int32_t, int32_t,
                               int32_t);

// Both public entries share this routine, and `vertical` picks the axis to scale and the kernel to
// run. The source and factor are checked first, then the scaled sizes, and only then is the output
// reused or created, so a refused call leaves *dest alone. The margin is cleared last, once the
// kernel has succeeded.
IPErrorCode expand_axis(IPWState* st, Pixr* source, int32_t factor, Pixr** dest, bool vertical) {
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (factor != 2 && factor != 4 && factor != 8 && factor != 16)
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const PixrBody& s = source->u.body;
    using convpipe::ip::times_factor;
    // Only the chosen axis grows: 100 x 50 by 4 gives 100 x 200 vertically or 400 x 50
    // horizontally. The resolution of that axis grows with it, which keeps the physical size of
    // the page.
    const int32_t w = vertical ? s.width : times_factor(s.width, factor);
    const int32_t h = vertical ? times_factor(s.height, factor) : s.height;
    const int32_t xres = vertical ? s.xResolution : times_factor(s.xResolution, factor);
    const int32_t yres = vertical ? times_factor(s.yResolution, factor) : s.yResolution;
    if (w < 0 || h < 0 || xres < 0 || yres < 0) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, w, h, 1, xres, yres, 32, dest, &gx,
                                                       &gy, &created))
        return IPW_FAIL(st, rc);
    Pixr* out = *dest;
    const PixrBody& d = out->u.body;
    const Driver run = vertical ? ipExpandRowsVertical : ipExpandBinaryHorizontalDriver;
    // The last two arguments are stride and factor here, while the drivers in expand1 take depth
    // and stride in those places. The function types are identical, so a mix-up would still
    // compile.
    IPErrorCode rc = run(st, d.framedOrigin, d.stride, s.framedOrigin, s.width + 64,
                         s.height + 64, s.stride, factor);
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return IPW_FINISH(st, rc, out, created, dest);
}

}  // namespace

extern "C" {

IPErrorCode pixrExpandBinaryVertical(IPWState* st, Pixr* source, int32_t factor, Pixr** dest) {
    return expand_axis(st, source, factor, dest, true);
}

IPErrorCode pixrExpandBinaryHorizontal(IPWState* st, Pixr* source, int32_t factor,
                                       Pixr** dest) {
    return expand_axis(st, source, factor, dest, false);
}

}  // extern "C"
