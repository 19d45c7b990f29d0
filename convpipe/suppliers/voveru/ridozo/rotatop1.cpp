// Orthogonal rotation of pixel rasters by 90, 180 and 270 degrees, into a second raster or
// within the raster's own buffer. Each channel runs the driver of its angle.
#include "iporthrot.h"
#include "pixr_ops.h"

#include "ipshared/i_orthrt.h"
#include "ipshared/i_utils.h"

#include <algorithm>

namespace {

constexpr int32_t rot_depths = PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8;

// A one-channel raster carries its body itself, so the index is ignored there; with more channels
// each one is a raster of its own under u.channels.
Pixr* channel(Pixr* r, int i) { return r->channelCount == 1 ? r : r->u.channels[i]; }
// Size, depth and resolution are read from one reference channel, because the outer raster of a
// multi-channel image holds channel pointers in the same union as the body. The result refers into
// the raster and is not a copy.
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

// Shared path of the three copying rotations: check the input, obtain a destination of the turned
// size, then run the angle's kernel channel by channel. *dest may hold a raster to reuse, and it
// is assigned only once every channel has succeeded.
IPErrorCode rotate_into(IPWState* st, Pixr* source, Pixr** dest, Angle angle) {
    const IPErrorCode null_code = angle == Angle::a270 ? PIXR_NULL : IPW_NULL_POINTER;
    if (!source || !dest) return IPW_FAIL(st, null_code);
    if (const IPErrorCode rc = validate(st, source)) return IPW_FAIL(st, rc);
    // A quarter turn changes the row layout, so it cannot read and write the same raster through
    // these kernels. A half turn keeps size and stride and may have the source as its destination.
    if (angle != Angle::a180 && *dest == source) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const PixrBody s = ref_body(source);
    // Quarter turns swap the sides and the two resolutions with them: a 200 by 100 source needs a
    // 100 by 200 result, whose horizontal resolution is the source's vertical one.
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
    // An rc already set by the size check above skips the loop entirely, so an undersized reused
    // raster is never written.
    for (int i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
        const PixrBody& sb = channel(source, i)->u.body;
        const PixrBody& db = channel(out, i)->u.body;
        // The origins point at the frame, so the kernels get framed sizes: 32 pixels on both sides
        // make a width of 100 into 164.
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
    // Only a raster made by this call is destroyed. One passed in by the caller stays the
    // caller's, though its pixels may already be partly overwritten.
    if (rc != IPS_OK) {
        if (created) pixrDestroy(st, &out);
        return IPW_FAIL(st, rc);
    }
    *dest = out;
    return IPS_OK;
}

// Where a channel's turned raster goes in its buffer, and whether the buffer holds it.
struct InPlacePlan {
    int32_t stride = 0;
    unsigned char* origin = nullptr;
};

// Works out the row stride and aligned start of the turned raster inside the channel's existing
// buffer, without touching a pixel. The plan is filled in only when everything fits.
IPErrorCode plan_in_place(IPWState* st, const PixrBody& b, InPlacePlan* plan) {
    int32_t stride = 0;
    intptr_t size = 0, offset = 0;
    // Height is passed as width and width as height, since the layout wanted is the one after the
    // turn.
    if (const IPErrorCode rc = pixrComputeStride(st, b.height, b.width, b.depth, 32, &stride, &size))
        return rc;
    if (const IPErrorCode rc = pixrComputeAlignOffset(st, b.buffer, stride, b.depth, 32, &offset))
        return rc;
    if (!b.buffer || !b.framedOrigin) return IPW_BAD_DIMENSIONS;
    // Offsets from the buffer's start; the turn writes nothing past the later of the new
    // framed raster's end and the strip's anchor.
    const int64_t source = b.framedOrigin - static_cast<unsigned char*>(b.buffer);
    // The products are taken in 64 bits so that a large stride times a large height cannot wrap
    // and slip under the buffer size.
    const int64_t source_end = source + int64_t{b.stride} * (b.height + 64);
    const int64_t turned_end = offset + int64_t{stride} * (b.width + 64);
    const int64_t anchor = std::max(source + int64_t{b.stride} * (b.height + 63),
                                    offset + int64_t{stride} * (b.width + 32));
    // Both layouts must fit, as row padding can make the turned one larger. Take a 100 by 200
    // channel with stride 192, a new stride of 320 and both offsets 0: the source ends at 192 *
    // 264 = 50688 and the turned raster at 320 * 164 = 52480, so a buffer of 52000 bytes is
    // refused.
    if (source < 0 || std::max({source_end, turned_end, anchor}) > b.bufferBytes)
        return IPW_BAD_DIMENSIONS;
    plan->stride = stride;
    plan->origin = static_cast<unsigned char*>(b.buffer) + offset;
    return IPS_OK;
}

// Turns each channel within its own buffer, using the scratch's first channel as working space for
// all of them. Every check and plan comes before the first pixel is moved, so a refusal there
// leaves the raster as it was.
IPErrorCode rotate_in_place(IPWState* st, Pixr* raster, Pixr* scratch, bool clockwise) {
    if (!raster || !scratch) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = validate(st, raster)) return IPW_FAIL(st, rc);
    const PixrBody s = ref_body(raster);
    // The bands land in the scratch's first W rows as rows of the raster's depth, and
    // the kernels' overhang in its frame.
    if (pixrValidate(st, scratch, PIXR_BYTE_ORDER_0, s.depth, PIXR_GENERAL_CHANNELS,
                     PIXR_FRAME_32) != IPS_OK)
        return IPW_FAIL(st, IPW_BAD_DIMENSIONS);
    const PixrBody& work = channel(scratch, 0)->u.body;
    // The bands parked in the scratch would overwrite pixels still to be read if it shared a
    // buffer with any channel.
    for (int i = 0; i < raster->channelCount; ++i)
        if (channel(raster, i)->u.body.buffer == work.buffer) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    if (work.height < s.width || !work.framedOrigin) return IPW_FAIL(st, IPW_BAD_DIMENSIONS);
    // All channels are planned before any is turned; otherwise a buffer too small in the third
    // channel would show up with two already rotated.
    InPlacePlan plans[PIXR_MAX_CHANNELS];
    for (int i = 0; i < raster->channelCount; ++i)
        if (const IPErrorCode rc = plan_in_place(st, channel(raster, i)->u.body, &plans[i]))
            return IPW_FAIL(st, rc);
    for (int i = 0; i < raster->channelCount; ++i) {
        PixrBody& b = channel(raster, i)->u.body;
        // Only the first channel may stop: later ones would leave the channels apart.
        if (const IPErrorCode rc = convpipe::ip::orth_rotate_in_place(
                st, clockwise, work.framedOrigin, b.framedOrigin, plans[i].origin, b.width + 64,
                b.height + 64, work.width + 64, b.stride, work.stride, b.depth, i == 0))
            return IPW_FAIL(st, rc);
        // The header follows only after the kernel has succeeded, since the kernel needs the old
        // sizes, stride and origin. The buffer itself stays; only the view of it changes.
        std::swap(b.width, b.height);
        std::swap(b.xResolution, b.yResolution);
        b.stride = plans[i].stride;
        b.framedOrigin = plans[i].origin;
    }
    return IPS_OK;
}

}  // namespace

extern "C" {

// The scratch must be a separate raster of the same depth, at least as many rows high as this
// raster is wide.
IPErrorCode pixrRotate90InPlace(IPWState* st, Pixr* raster, Pixr* scratch) {
    return rotate_in_place(st, raster, scratch, true);
}

IPErrorCode pixrRotate270InPlace(IPWState* st, Pixr* raster, Pixr* scratch) {
    return rotate_in_place(st, raster, scratch, false);
}

IPErrorCode pixrRotate90(IPWState* st, Pixr* source, Pixr** dest) {
    return rotate_into(st, source, dest, Angle::a90);
}

IPErrorCode pixrRotate180(IPWState* st, Pixr* source, Pixr** dest) {
    return rotate_into(st, source, dest, Angle::a180);
}

IPErrorCode pixrRotate270(IPWState* st, Pixr* source, Pixr** dest) {
    return rotate_into(st, source, dest, Angle::a270);
}

// Needs no scratch or plan, because size, stride and origin stay the same and the kernel gets one
// origin as both source and target. The equal frame on all sides keeps the image in place: in a
// 100 by 50 raster, pixel (0, 0) sits at framed (32, 32) and goes to (131, 81), which is image
// pixel (99, 49).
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
