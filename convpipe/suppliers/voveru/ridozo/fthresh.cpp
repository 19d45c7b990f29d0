// Threshold finders that look at grey transitions: the edge statistics of a window (a
// pair of candidates, or one value), and the quick component threshold.
#include "pixr_autothresh.h"

#include "ipplanes.h"
#include "pixr_depth.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

constexpr const char* module = "fthresh";
constexpr int32_t frame = 32;

struct RasterHolder {
    IPWState* st;
    Pixr* r = nullptr;
    ~RasterHolder() { pixrDestroy(st, &r); }
};

struct Window {
    int32_t x, y, w, h;
};

// The statistics read whole words of the window's rows and the row below each; a window
// that leaves the image would read past the frame, so it is refused.
IPErrorCode window_of(const PixrBody& b, const Rect* rect, Window* out) {
    Window w{0, 0, b.width, b.height};
    if (rect) w = {rect->x, rect->y, rect->width, rect->height};
    if (w.x < 0 || w.y < 0 || w.w <= 0 || w.h <= 0 || int64_t{w.x} + w.w > b.width ||
        int64_t{w.y} + w.h > b.height)
        return IPW_OUT_OF_BOUNDS;
    *out = w;
    return IPS_OK;
}

IPErrorCode reference(IPWState* st, Pixr* raster, Pixr** c) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                                            PIXR_FRAME_32))
        return rc;
    return pixrGetReferenceChannel(st, raster, c);
}

}  // namespace

extern "C" {

IPErrorCode pixrEdgeThresholdPair(IPWState* st, Pixr* raster, const Rect* rect,
                                  int32_t minContrast, int32_t* low, int32_t* high) {
    Pixr* c = nullptr;
    if (const IPErrorCode rc = reference(st, raster, &c)) return IPW_FAIL_IN(st, module, rc);
    if (!low || !high) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    Window w{};
    if (const IPErrorCode rc = window_of(c->u.body, rect, &w)) return IPW_FAIL_IN(st, module, rc);
    RasterHolder copy{st};
    if (c->u.body.depth == 4) {
        if (const IPErrorCode rc = pixrDepth4To8(st, c, &copy.r)) return IPW_FAIL_IN(st, module, rc);
        c = copy.r;
    }
    const PixrBody& b = c->u.body;
    int32_t lo = 0, hi = 0;
    if (const IPErrorCode rc = ipEdgeStats8(st, b.framedOrigin, b.stride, w.x + frame,
                                            w.y + frame, w.w, w.h, minContrast, &lo, &hi))
        return IPW_FAIL_IN(st, module, rc);
    *low = lo;
    *high = hi;
    return IPS_OK;
}

IPErrorCode pixrEdgeThreshold(IPWState* st, Pixr* raster, const Rect* rect, int32_t minContrast,
                              int32_t* threshold) {
    Pixr* c = nullptr;
    if (const IPErrorCode rc = reference(st, raster, &c)) return IPW_FAIL_IN(st, module, rc);
    if (!threshold) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    Window w{};
    if (const IPErrorCode rc = window_of(c->u.body, rect, &w)) return IPW_FAIL_IN(st, module, rc);
    const PixrBody& b = c->u.body;
    int32_t t = 0;
    if (const IPErrorCode rc = ipEdgeStats(st, b.framedOrigin, b.depth, b.stride, w.x + frame,
                                           w.y + frame, w.w, w.h, minContrast, &t))
        return IPW_FAIL_IN(st, module, rc);
    *threshold = t;
    return IPS_OK;
}

IPErrorCode pixrQuickThreshold(IPWState* st, Pixr* raster, int32_t* threshold, int32_t* done) {
    Pixr* c = nullptr;
    if (const IPErrorCode rc = reference(st, raster, &c)) return IPW_FAIL_IN(st, module, rc);
    if (!threshold || !done) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrCCThreshold(st, c, 30, 0, threshold))
        return IPW_FAIL_IN(st, module, rc);
    *done = 1;
    return IPS_OK;
}

}  // extern "C"
