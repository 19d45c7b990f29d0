// Subsampling of 1-, 4- and 8-bit rasters: decimation by 2 to 32 and the two-thirds
// reduction, channel by channel, over the framed drivers of misbsmp2.
#include "subsmpl3.h"

#include "ipsubsample.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"

#include "ipshared/i_utils.h"

#include <algorithm>

namespace convpipe::ip {

// Shrinks rasters by dropping pixels, and finishes the destination for this and other subsampling
// wrappers. pixrSubsample checks its arguments, works out the reduced size and obtains a
// destination of that size or a reusable one; a single channel then goes to the driver of its
// depth, while several channels are sent one by one through pixrSubsample again. The drivers work
// on the smaller of the computed and the actual size in each direction, as given here. Success and
// failure both end in subsample_finish, which alone decides whether the destination is cleared or
// destroyed.
DriverSize subsample_driver_size(const PixrBody& dest, int32_t width, int32_t height) {
    return {std::min(dest.width, width), std::min(dest.height, height)};
}

namespace {

// Clears a strip at the right over the full height and one at the bottom over the full width. For
// a 100 x 80 result in a 110 x 90 raster these are 10 x 90 at column 100 and 110 x 10 at row 80;
// the shared corner is cleared twice. With several channels the size is read from the first.
IPErrorCode clear_outside(IPWState* st, Pixr* dest, int32_t width, int32_t height) {
    const PixrBody& b = dest->channelCount == 1 ? dest->u.body : dest->u.channels[0]->u.body;
    if (b.width > width)
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, width, 0,
                                                b.width - width, b.height, dest))
            return rc;
    if (b.height > height)
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, 0, height,
                                                b.width, b.height - height, dest))
            return rc;
    return IPS_OK;
}

}  // namespace

// Each step runs only while rc is still good, so an earlier failure passes through unchanged. A
// reused destination is left to its owner on failure, with whatever was already written to it.
IPErrorCode subsample_finish(IPWState* st, IPErrorCode rc, Pixr** dest, int32_t created,
                             int32_t gx, int32_t gy, int32_t width, int32_t height) {
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, *dest, gx, gy);
    if (rc == IPS_OK && !created) rc = clear_outside(st, *dest, width, height);
    if (rc != IPS_OK && created) pixrDestroy(st, dest);
    return rc;
}

}  // namespace convpipe::ip

namespace {

using namespace convpipe::ip;

constexpr int32_t depths = PIXR_DEPTH_1 | PIXR_DEPTH_4 | PIXR_DEPTH_8;

IPErrorCode validate(IPWState* st, const Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, depths, PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
}

// With several channels, size, depth and resolution are read from the reference channel. The
// result refers into the raster and is valid only as long as that lives.
const PixrBody& ref_body(Pixr* r) {
    Pixr* c = r;
    if (r->channelCount > 1) pixrGetReferenceChannel(nullptr, r, &c);
    return c->u.body;
}

// Code 1 is the two-thirds reduction, not a plain copy.
bool valid_code(int32_t code) {
    return code == 1 || code == 2 || code == 4 || code == 8 || code == 16 || code == 32;
}

// (2v) div 3 for code 1, v div n otherwise; in 64 bits, as resolutions reach 31 bits.
int32_t reduced(int32_t v, int32_t code) {
    // Both divisions round down: 5 gives 3 for code 1 and 1 for code 4, and a size of 3 under code
    // 4 gives 0.
    return static_cast<int32_t>(code == 1 ? 2 * int64_t{v} / 3 : int64_t{v} / code);
}

// One channel of a destination that fits: the driver of its depth over the computed size.
IPErrorCode subsample_channel(IPWState* st, const PixrBody& s, const PixrBody& d, int32_t code,
                              int32_t width, int32_t height) {
    const DriverSize size = subsample_driver_size(d, width, height);
    // The framed drivers take sizes that include the 32-pixel frame on both sides.
    const int32_t fw = size.width + 64, fh = size.height + 64;
    switch (s.depth) {
        case 1: return ipSubsampleFramed1(st, d.framedOrigin, fw, fh, d.stride, s.framedOrigin, s.stride, code);
        case 4: return ipSubsampleFramed4(st, d.framedOrigin, fw, fh, d.stride, s.framedOrigin, s.stride, code);
        case 8: return ipSubsampleFramed8(st, d.framedOrigin, fw, fh, d.stride, s.framedOrigin, s.stride, code);
        default: return IPS_BAD_PARAMETER;
    }
}

}  // namespace

extern "C" {

IPErrorCode pixrSubsample(IPWState* st, Pixr* source, int32_t code, Pixr** dest) {
    if (const IPErrorCode rc = validate(st, source)) return IPW_FAIL(st, rc);
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (*dest)
        if (const IPErrorCode rc = validate(st, *dest)) return IPW_FAIL(st, rc);
    if (!valid_code(code)) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const PixrBody& s = ref_body(source);
    // The two-thirds reduction is offered for 4 and 8 bits only.
    if (code == 1 && s.depth == 1) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t w = reduced(s.width, code), h = reduced(s.height, code);
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(
            st, w, h, s.depth, reduced(s.xResolution, code), reduced(s.yResolution, code), 32,
            source->channelCount, s.colorModel, s.colormap, dest, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    Pixr* out = *dest;
    IPErrorCode rc = IPS_OK;
    // Checked before the loop, which indexes both rasters by the source's channel count. The error
    // goes through rc so that subsample_finish still runs.
    if (out->channelCount != source->channelCount) {
        rc = IPS_BAD_PARAMETER;
    } else if (source->channelCount == 1) {
        rc = subsample_channel(st, s, out->u.body, code, w, h);
    } else {
        // Each destination channel enters the nested call as an existing raster, so that call
        // clears the channel's own margin and excess. The first failing channel ends the loop.
        for (int32_t i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
            Pixr *sc = nullptr, *dc = nullptr;
            rc = pixrGetChannel(st, source, i, &sc);
            if (rc == IPS_OK) rc = pixrGetChannel(st, out, i, &dc);
            if (rc == IPS_OK) rc = pixrSubsample(st, sc, code, &dc);
        }
    }
    if (const IPErrorCode failed = subsample_finish(st, rc, dest, created, gx, gy, w, h))
        return IPW_FAIL(st, failed);
    return IPS_OK;
}

}  // extern "C"
