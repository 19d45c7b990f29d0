// Orthogonal rotation of pixel rasters by 90, 180 and 270 degrees, into a second raster or
// (180 degrees) within the raster's own buffer. Each channel runs the driver of its angle.
#include "iporthrot.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"

namespace {

constexpr int32_t rot_depths = PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8;

Pixr* channel(Pixr* r, int i) { return r->channelCount == 1 ? r : r->u.channels[i]; }
const PixrBody& ref_body(Pixr* r) {
    Pixr* c = r;
    if (r->channelCount > 1) pixrGetReferenceChannel(nullptr, r, &c);
    return c->u.body;
}

IPErrorCode validate(IPWState* st, const Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, rot_depths, PIXR_GENERAL_CHANNELS,
                        PIXR_FRAME_32);
}

enum class Angle { a90, a180, a270 };

IPErrorCode rotate_into(IPWState* st, Pixr* source, Pixr** dest, Angle angle) {
    const IPErrorCode null_code = angle == Angle::a270 ? PIXR_NULL : IPW_NULL_POINTER;
    if (!source || !dest) return IPW_FAIL(st, null_code);
    if (const IPErrorCode rc = validate(st, source)) return IPW_FAIL(st, rc);
    if (angle != Angle::a180 && *dest == source) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const PixrBody s = ref_body(source);
    const bool quarter = angle != Angle::a180;
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(
            st, quarter ? s.height : s.width, quarter ? s.width : s.height, s.depth,
            quarter ? s.yResolution : s.xResolution, quarter ? s.xResolution : s.yResolution,
            32, source->channelCount, s.colorModel, s.colormap, &out, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    // The kernels write whole word groups and source bytes past the image edges; into a
    // reused raster smaller than the result that overhang could pass its buffer.
    if (!created && (gx > 0 || gy > 0)) rc = IPW_BAD_DIMENSIONS;
    for (int i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
        const PixrBody& sb = channel(source, i)->u.body;
        const PixrBody& db = channel(out, i)->u.body;
        const int32_t fw = sb.width + 64, fh = sb.height + 64;
        switch (angle) {
            case Angle::a90:
                rc = ipOrthRotate90(st, db.framedOrigin, sb.framedOrigin, fw, fh, sb.stride,
                                    db.stride, sb.depth);
                break;
            case Angle::a270:
                rc = ipOrthRotate270(st, db.framedOrigin, sb.framedOrigin, fw, fh, sb.stride,
                                     db.stride, sb.depth);
                break;
            case Angle::a180:
                rc = ipOrthRotate180Rows(st, db.framedOrigin, sb.framedOrigin, fw, fh,
                                         sb.stride, db.stride, sb.depth);
                break;
        }
    }
    if (rc != IPS_OK) {
        if (created) pixrDestroy(st, &out);
        return IPW_FAIL(st, rc);
    }
    *dest = out;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrRotate90(IPWState* st, Pixr* source, Pixr** dest) {
    return rotate_into(st, source, dest, Angle::a90);
}

IPErrorCode pixrRotate180(IPWState* st, Pixr* source, Pixr** dest) {
    return rotate_into(st, source, dest, Angle::a180);
}

IPErrorCode pixrRotate270(IPWState* st, Pixr* source, Pixr** dest) {
    return rotate_into(st, source, dest, Angle::a270);
}

IPErrorCode pixrRotate180InPlace(IPWState* st, Pixr* raster) {
    if (!raster) return IPW_FAIL(st, PIXR_NULL);
    if (const IPErrorCode rc = validate(st, raster)) return IPW_FAIL(st, rc);
    for (int i = 0; i < raster->channelCount; ++i) {
        const PixrBody& b = channel(raster, i)->u.body;
        if (const IPErrorCode rc = ipOrthRotate180Rows(st, b.framedOrigin, b.framedOrigin,
                                                       b.width + 64, b.height + 64, b.stride,
                                                       b.stride, b.depth))
            return IPW_FAIL(st, rc);
    }
    return IPS_OK;
}

}  // extern "C"
