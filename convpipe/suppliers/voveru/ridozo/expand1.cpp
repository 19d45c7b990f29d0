// Enlarging by replication: each channel through the driver of the factor; factor 32 as
// 4 then 8 through a temporary channel.
#include "pixr_expand.h"

#include "ipexpand.h"
#include "pixr_ops.h"

#include "expand.h"
#include "rescale1.h"
#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

using namespace convpipe::ip;

using Driver = IPErrorCode (*)(IPWState*, void*, int32_t, const void*, int32_t, int32_t, int32_t,
                               int32_t);

// Enlarges a raster by 2, 4, 8, 16 or 32. pixrExpand checks source, factor and sizes, gets the
// output, then passes each channel to expand_channel, which runs one kernel, or two in a row for
// 32. driver_of answers null for 32 and for unsupported factors, and run calls its result
// unchecked, so the factor must be tested first.
Driver driver_of(int32_t factor) {
    switch (factor) {
        case 2: return ipExpandDriver2;
        case 4: return ipExpandDriver4;
        case 8: return ipExpandDriver8;
        case 16: return ipExpandDriver16;
        default: return nullptr;
    }
}

IPErrorCode run(IPWState* st, const PixrBody& s, const PixrBody& d, int32_t factor) {
    // The kernel starts at framedOrigin, so both sides of the 32-pixel frame count: a 100 x 50
    // source is passed as 164 x 114.
    return driver_of(factor)(st, d.framedOrigin, d.stride, s.framedOrigin, s.width + 64,
                             s.height + 64, s.depth, s.stride);
}

IPErrorCode expand_channel(IPWState* st, const PixrBody& s, const PixrBody& d, int32_t factor) {
    if (factor != 32) return run(st, s, d, factor);
    Pixr* tmp = nullptr;
    // A width of 100 goes through 400 to 3200. The temporary needs its own 32-pixel frame because
    // the second stage reads it as a framed source.
    IPErrorCode rc = pixrCreateSimpleClearFrame(st, 4 * s.width, 4 * s.height, s.depth,
                                                4 * s.xResolution, 4 * s.yResolution, 32, &tmp);
    if (rc == IPS_OK) rc = run(st, s, tmp->u.body, 4);
    if (rc == IPS_OK) rc = run(st, tmp->u.body, d, 8);
    // Reached after a failure in either stage too, so the temporary does not leak.
    if (tmp) pixrDestroy(st, &tmp);
    return rc;
}

}  // namespace

extern "C" {

IPErrorCode pixrExpand(IPWState* st, Pixr* source, int32_t factor, Pixr** dest) {
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return IPW_FAIL(st, rc);
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (factor != 32 && !driver_of(factor)) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const PixrBody s = reference_body(source);
    // A product that does not fit comes back as -1: width 70000000 by 32 would be 2240000000, and
    // the call is refused before an output is made.
    const int32_t w = times_factor(s.width, factor), h = times_factor(s.height, factor);
    const int32_t xres = times_factor(s.xResolution, factor), yres = times_factor(s.yResolution, factor);
    if (w < 0 || h < 0 || xres < 0 || yres < 0) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(
            st, w, h, s.depth, xres, yres, 32, source->channelCount, s.colorModel, s.colormap,
            dest, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    Pixr* out = *dest;
    IPErrorCode rc = IPS_OK;
    for (int i = 0; rc == IPS_OK && i < source->channelCount; ++i)
        rc = expand_channel(st, channel_of(source, i)->u.body, channel_of(out, i)->u.body, factor);
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return IPW_FINISH(st, rc, out, created, dest);
}

}  // extern "C"
