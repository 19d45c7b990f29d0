// Bilevel subsampling along one axis: the checked wrappers of the vertical and the
// horizontal reduction by the OR, the AND or the first of every group of 2 to 32 rows or
// pixels, over the framed drivers of i_sbsmp2.
#include "subsmpl3.h"

#include "ip_frames.h"
#include "ipsubsample.h"
#include "pixr_ops.h"

#include "ipshared/i_subsample.h"
#include "ipshared/i_utils.h"

namespace {

using namespace convpipe::ip;
using subsample::valid_factor;

using Framed = IPErrorCode (*)(IPWState*, void*, int32_t, int32_t, int32_t, const void*, int32_t,
                               int32_t);

// The framed drivers of one axis, by combine code 1 to 3.
struct Axis {
    bool vertical;
    Framed drivers[3];
};
constexpr Axis vertical{true, {ipSubsampleVertOrFramed, ipSubsampleVertAndFramed,
                               ipSubsampleVertPickFramed}};
constexpr Axis horizontal{false, {ipSubsampleHorizOrFramed, ipSubsampleHorizAndFramed,
                                  ipSubsampleHorizPickFramed}};


IPErrorCode validate(IPWState* st, const Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32);
}

IPErrorCode subsample_axis(IPWState* st, Pixr* source, int32_t n, int32_t combine, Pixr** dest,
                           const Axis& axis) {
    if (const IPErrorCode rc = validate(st, source)) return IPW_FAIL(st, rc);
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (*dest)
        if (const IPErrorCode rc = validate(st, *dest)) return IPW_FAIL(st, rc);
    if (!valid_factor(n)) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const PixrBody& s = source->u.body;
    const int32_t w = axis.vertical ? s.width : s.width / n;
    const int32_t h = axis.vertical ? s.height / n : s.height;
    const int32_t xres = axis.vertical ? s.xResolution : s.xResolution / n;
    const int32_t yres = axis.vertical ? s.yResolution / n : s.yResolution;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, w, h, 1, xres, yres, 32, dest, &gx,
                                                       &gy, &created))
        return IPW_FAIL(st, rc);
    Pixr* out = *dest;
    const PixrBody& d = out->u.body;
    const DriverSize size = subsample_driver_size(d, w, h);
    IPErrorCode rc = IPS_OK;
    if (combine < IP_SUBSAMPLE_OR || combine > IP_SUBSAMPLE_FIRST)
        rc = IPS_BAD_PARAMETER;  // found only once the destination exists, as callers expect
    else
        rc = axis.drivers[combine - 1](st, d.framedOrigin, size.width + 64, size.height + 64,
                                       d.stride, s.framedOrigin, s.stride, n);
    // The horizontal units leave the rest of a row's last word unwritten, and a new
    // raster's image is not cleared: its tail would keep whatever the buffer held.
    if (rc == IPS_OK && !axis.vertical)
        rc = ipClearRightEdge(st, d.framedOrigin + 32 * intptr_t{d.stride} + 4, size.width,
                              size.height, d.stride, 1);
    if (const IPErrorCode failed = subsample_finish(st, rc, dest, created, gx, gy, w, h))
        return IPW_FAIL(st, failed);
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrSubsampleBinaryVertical(IPWState* st, Pixr* source, int32_t factor,
                                        int32_t combine, Pixr** dest) {
    return subsample_axis(st, source, factor, combine, dest, vertical);
}

IPErrorCode pixrSubsampleBinaryHorizontal(IPWState* st, Pixr* source, int32_t factor,
                                          int32_t combine, Pixr** dest) {
    return subsample_axis(st, source, factor, combine, dest, horizontal);
}

}  // extern "C"
