// Masking a page by a reduced mask enlarged back to its size: reference AND the small
// raster replicated, along one axis first when the two factors differ.
#include "pixr_expand.h"

#include "ip_frames.h"
#include "ipexpand.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"

#include "rescale1.h"
#include "ipshared/i_utils.h"

namespace {

using namespace convpipe::ip;

IPErrorCode validate(IPWState* st, const Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32);
}

// 1 for equal sizes, else the first k of 2 to 32 with k s <= d < k s + k; 0 when none fits.
int32_t fit_factor(int32_t s, int32_t d) {
    if (s == d) return 1;
    for (int32_t k = 2; k <= 32; k *= 2)
        if (int64_t{k} * s <= d && d < int64_t{k} * s + k) return k;
    return 0;
}

using Mask = IPErrorCode (*)(IPWState*, void*, int32_t, const void*, int32_t, int32_t, int32_t);

// ANDs `small` enlarged f times into d.
IPErrorCode mask_by(IPWState* st, Pixr* small, int32_t f, Pixr* out) {
    const PixrBody& d = out->u.body;
    if (f == 1)
        return pixrRasterOp(st, 0, 0, small, RASTEROP_AND, 0, 0, d.width, d.height, out);
    Pixr* pre = nullptr;  // the pre-enlargement of factors 16 and 32
    if (f > 8) {
        if (const IPErrorCode rc = pixrExpand(st, small, f / 8, &pre)) return rc;
        small = pre;
        f = 8;
    }
    const Mask mask = f == 2 ? ipExpandAndMask2 : f == 4 ? ipExpandAndMask4 : ipExpandAndMask8;
    const PixrBody& s = small->u.body;
    const IPErrorCode rc = mask(st, d.framedOrigin, d.stride, s.framedOrigin, s.width + 64,
                                s.height + 64, s.stride);
    if (pre) pixrDestroy(st, &pre);
    return rc;
}

}  // namespace

extern "C" {

IPErrorCode pixrExpandBinaryToMatch(IPWState* st, Pixr* reference, Pixr* small, Pixr** dest) {
    if (const IPErrorCode rc = validate(st, reference)) return IPW_FAIL(st, rc);
    if (const IPErrorCode rc = validate(st, small)) return IPW_FAIL(st, rc);
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (*dest)
        if (const IPErrorCode rc = validate(st, *dest)) return IPW_FAIL(st, rc);
    const PixrBody& r = reference->u.body;
    const int32_t fx = fit_factor(small->u.body.width, r.width);
    const int32_t fy = fit_factor(small->u.body.height, r.height);
    if (fx == 0 || fy == 0) return IPW_FAIL(st, IPW_BAD_DIMENSIONS);
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, r.width, r.height, 1, r.xResolution,
                                                       r.yResolution, 32, dest, &gx, &gy,
                                                       &created))
        return IPW_FAIL(st, rc);
    Pixr* out = *dest;
    const PixrBody& d = out->u.body;
    IPErrorCode rc = IPS_OK;
    if (out != reference)
        rc = ipCopyFramedToFramed(st, r.framedOrigin, r.width + 64, r.height + 64, 1, r.stride,
                                  d.framedOrigin, d.stride);
    Pixr* axis = nullptr;  // small enlarged along one axis to a common factor
    if (rc == IPS_OK && fx != fy)
        rc = fy < fx ? pixrExpandBinaryHorizontal(st, small, fx / fy, &axis)
                     : pixrExpandBinaryVertical(st, small, fy / fx, &axis);
    if (rc == IPS_OK) rc = mask_by(st, axis ? axis : small, fx < fy ? fx : fy, out);
    if (axis) pixrDestroy(st, &axis);
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return IPW_FINISH(st, rc, out, created, dest);
}

}  // extern "C"
