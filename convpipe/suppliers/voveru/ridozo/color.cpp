// RGB to grey conversions of rasters: pixrQuantizeRGB, pixrRGBToGray, pixrRGBToGrayFast
// and pixrRGBToGrayInPlace. Each checks its source, takes its destination through the
// reuse-or-create service and runs the plane driver of its weighting over the three
// channel planes.
#include "ipplanes.h"
#include "pixr_color.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"

namespace {

constexpr const char* module_name = "pipeline/suppliers/voveru/ridozo/src/color";
#define COLOR_FAIL(st, code) IPW_FAIL_IN((st), module_name, (code))

enum class Weighting { quantize, bt601, shifts };

// The framed geometry of one plane, read through the raster getters.
struct Plane {
    uint8_t* origin = nullptr;
    int32_t stride = 0;
};

IPErrorCode plane_of(IPWState* st, Pixr* raster, int32_t index, Plane* p) {
    Pixr* channel = nullptr;
    void* origin = nullptr;
    IPErrorCode rc = pixrGetChannel(st, raster, index, &channel);
    if (rc == IPS_OK) rc = pixrGetFrameOrigin(st, channel, &origin);
    if (rc == IPS_OK) rc = pixrGetStride(st, channel, &p->stride);
    p->origin = static_cast<uint8_t*>(origin);
    return rc;
}

// Accepts the three-channel sources of every form; 4-bit channels pass the check and are
// refused apart so that they get the depth code.
IPErrorCode check_source(IPWState* st, Pixr* source) {
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_CHANNELS_3,
                                            PIXR_FRAME_32))
        return rc;
    int32_t depth = 0;
    if (const IPErrorCode rc = pixrGetDepth(st, source, &depth)) return rc;
    return depth == 8 ? IPS_OK : IPS_BAD_DEPTH;
}

IPErrorCode run_planes(IPWState* st, Weighting w, const Plane (&c)[3], const Plane& d,
                       int32_t fw, int32_t fh) {
    switch (w) {
        case Weighting::quantize:
            return ipRgbPlanesToGrayAlt(st, c[0].origin, c[1].origin, c[2].origin, c[0].stride,
                                        d.origin, d.stride, fw, fh);
        case Weighting::bt601:
            return ipRgbPlanesToGray601(st, c[0].origin, c[1].origin, c[2].origin, c[0].stride,
                                        d.origin, d.stride, fw, fh);
        case Weighting::shifts:
            return ipRgbPlanesToGray(st, c[0].origin, c[1].origin, c[2].origin, c[0].stride,
                                     d.stride, fw, fh, d.origin);
    }
    return IPS_INTERNAL;
}

IPErrorCode convert(IPWState* st, Weighting w, Pixr* source, Pixr** dest) {
    if (!source || !dest) return COLOR_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_source(st, source)) return COLOR_FAIL(st, rc);
    int32_t width = 0, height = 0, xres = 0, yres = 0, fw = 0, fh = 0;
    IPErrorCode rc = pixrGetWidth(st, source, &width);
    if (rc == IPS_OK) rc = pixrGetHeight(st, source, &height);
    if (rc == IPS_OK) rc = pixrGetResolution(st, source, &xres, &yres);
    if (rc == IPS_OK) rc = pixrGetFramedWidth(st, source, &fw);
    if (rc == IPS_OK) rc = pixrGetFramedHeight(st, source, &fh);
    if (rc != IPS_OK) return COLOR_FAIL(st, rc);
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if ((rc = pixrReuseOrCreateSimple(st, width, height, 8, xres, yres, 32, &out, &gx, &gy,
                                      &created)))
        return COLOR_FAIL(st, rc);
    Plane planes[3], grey;
    for (int32_t i = 0; rc == IPS_OK && i < 3; ++i) rc = plane_of(st, source, i, &planes[i]);
    if (rc == IPS_OK) rc = plane_of(st, out, 0, &grey);
    if (rc == IPS_OK) rc = run_planes(st, w, planes, grey, fw, fh);
    // A smaller reused raster took the full rows and columns into its frame.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    if (rc != IPS_OK) {
        if (created) pixrDestroy(st, &out);
        return COLOR_FAIL(st, rc);
    }
    *dest = out;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrQuantizeRGB(IPWState* state, Pixr* source, Pixr** dest) {
    return convert(state, Weighting::quantize, source, dest);
}

IPErrorCode pixrRGBToGray(IPWState* state, Pixr* source, Pixr** dest) {
    return convert(state, Weighting::bt601, source, dest);
}

IPErrorCode pixrRGBToGrayFast(IPWState* state, Pixr* source, Pixr** dest) {
    return convert(state, Weighting::shifts, source, dest);
}

IPErrorCode pixrRGBToGrayInPlace(IPWState* state, Pixr* raster) {
    if (!raster) return COLOR_FAIL(state, IPW_NULL_POINTER);
    IPErrorCode rc = pixrValidate(state, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                  PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
    if (rc != IPS_OK) return COLOR_FAIL(state, rc);
    if (raster->channelCount != 3) return COLOR_FAIL(state, IPS_BAD_PARAMETER);
    int32_t depth = 0, fw = 0, fh = 0;
    if ((rc = pixrGetDepth(state, raster, &depth))) return COLOR_FAIL(state, rc);
    if (depth != 8) return COLOR_FAIL(state, IPS_BAD_DEPTH);
    if ((rc = pixrGetFramedWidth(state, raster, &fw)) ||
        (rc = pixrGetFramedHeight(state, raster, &fh)))
        return COLOR_FAIL(state, rc);
    Plane planes[3];
    for (int32_t i = 0; rc == IPS_OK && i < 3; ++i) rc = plane_of(state, raster, i, &planes[i]);
    // Each grey byte replaces the green byte it was computed from, read just before.
    if (rc == IPS_OK) rc = run_planes(state, Weighting::bt601, planes, planes[1], fw, fh);
    if (rc != IPS_OK) return COLOR_FAIL(state, rc);
    Pixr* red = raster->u.channels[0];
    Pixr* green = raster->u.channels[1];
    Pixr* blue = raster->u.channels[2];
    pixrDestroy(state, &red);
    pixrDestroy(state, &blue);
    // The caller's record takes over the green body, and its place in the ring of rasters
    // sharing the buffer; the green record then goes without its buffer.
    PixrBody& g = green->u.body;
    pixrDestroyColormap(state, &g.colormap);
    raster->channelCount = 1;
    PixrBody& b = raster->u.body;
    b = g;
    b.colorModel = 5;
    if (g.ringNext == &g) {
        b.ringPrev = b.ringNext = &b;
    } else {
        b.ringPrev->ringNext = &b;
        b.ringNext->ringPrev = &b;
    }
    g.ringPrev = g.ringNext = &g;
    g.buffer = nullptr;
    pixrDestroyKeepBuffer(state, &green);
    return IPS_OK;
}

}  // extern "C"
