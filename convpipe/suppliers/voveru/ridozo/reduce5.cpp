// Grey halving by the minimum or maximum of every 2 x 2 block, one to four times.
#include "pixr_expand.h"

#include "ipexpand.h"
#include "pixr_ops.h"

#include "rescale1.h"
#include "ipshared/i_utils.h"

namespace {

using namespace convpipe::ip;

IPErrorCode validate(IPWState* st, const Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                        PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
}

using Driver = IPErrorCode (*)(IPWState*, void*, int32_t, int32_t, int32_t, const void*, int32_t);

// Relies on validate having limited the depth to 4 or 8, so whatever is not 8 takes the 4-bit
// drivers. A non-zero mode picks the maximum.
IPErrorCode reduce_channel(IPWState* st, const PixrBody& s, const PixrBody& d, int32_t mode) {
    const Driver run = s.depth == 8 ? (mode ? ipReduceMax8 : ipReduceMin8)
                                    : (mode ? ipReduceMax4 : ipReduceMin4);
    // The added 64 is the 32-pixel frame on both sides. The source size is not passed; the
    // destination size sets the extent.
    return run(st, d.framedOrigin, d.width + 64, d.height + 64, d.stride, s.framedOrigin,
               s.stride);
}

}  // namespace

extern "C" {

// Halves once, dropping an odd last column or row: 101 x 61 becomes 50 x 30. A null *dest asks for
// a new raster; otherwise the supplied one must validate and match in channel count and depth.
IPErrorCode pixrReduceGrayStage(IPWState* st, Pixr* source, int32_t mode, Pixr** dest) {
    if (const IPErrorCode rc = validate(st, source)) return IPW_FAIL(st, rc);
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (*dest)
        if (const IPErrorCode rc = validate(st, *dest)) return IPW_FAIL(st, rc);
    if (mode != 0 && mode != 1) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const PixrBody s = reference_body(source);
    // A supplied destination of another kind is named as such, not as a misfit (112).
    if (*dest && (*dest)->channelCount != source->channelCount)
        return IPW_FAIL(st, IPS_BAD_PARAMETER);
    if (*dest && reference_body(*dest).depth != s.depth) return IPW_FAIL(st, IPW_DIMENSIONS_DIFFER);
    // gx and gy carry the frame margin from this call to pixrClearFrameMargin at the end, and
    // created tells IPW_FINISH whether the destination was made here.
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(
            st, s.width / 2, s.height / 2, s.depth, s.xResolution / 2, s.yResolution / 2, 32,
            source->channelCount, s.colorModel, s.colormap, dest, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    Pixr* out = *dest;
    IPErrorCode rc = IPS_OK;
    if (source->channelCount == 1) {
        rc = reduce_channel(st, s, out->u.body, mode);
    } else {
        // Each channel is a stage of its own with the existing channel as supplied destination.
        // The loop stops at the first failure, and the margin is then not cleared.
        for (int i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
            Pixr* dc = channel_of(out, i);
            rc = pixrReduceGrayStage(st, channel_of(source, i), mode, &dc);
        }
    }
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return IPW_FINISH(st, rc, out, created, dest);
}

// Chains the stages, each reading the previous result: three stages take width 800 to 400, 200 and
// 100. Only the first count modes are looked at, each when its stage runs.
IPErrorCode pixrReduceGray(IPWState* st, Pixr* source, int32_t count, int32_t mode1,
                           int32_t mode2, int32_t mode3, int32_t mode4, Pixr** dest) {
    if (const IPErrorCode rc = validate(st, source)) return IPW_FAIL(st, rc);
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (count < 1 || count > 4) return IPW_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t modes[4] = {mode1, mode2, mode3, mode4};
    Pixr* from = source;
    for (int32_t i = 0; i < count; ++i) {
        Pixr* next = nullptr;
        // Intermediate results go to a local pointer; only the last stage writes to dest.
        Pixr** to = i + 1 == count ? dest : &next;
        const IPErrorCode rc = pixrReduceGrayStage(st, from, modes[i], to);
        // The input of a finished stage is freed before its result code is tested, so
        // intermediates are released on failure too. The caller's source is excluded.
        if (from != source) pixrDestroy(st, &from);
        // A failing stage destroyed what it made; a supplied destination is the caller's.
        if (rc) return IPW_FAIL(st, rc);
        if (to == &next) from = next;
    }
    return IPS_OK;
}

}  // extern "C"
