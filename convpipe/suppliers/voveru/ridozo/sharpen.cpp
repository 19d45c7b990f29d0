// pixrSharpen3x3, pixrSmooth3x3 and pixrSmooth3x3InPlace: checks, destinations and the
// channel loop over the 3 x 3 row kernels.
#include "pixr_sharpen.h"

#include "pixr_ops.h"
#include "rescale1.h"

#include "ipshared/i_utils.h"

using convpipe::ip::channel_of;

namespace {

constexpr const char* module = "sharpen";

using RowKernel = IPErrorCode (*)(IPWState*, const void*, int32_t, void*, int32_t, int32_t, int32_t, int32_t);

// Common body of the sharpening and smoothing calls, which differ only in the kernel passed in.
// Strength must be 0 to 3, and the raster must be 8 bits deep with a 32 pixel frame.
IPErrorCode filter(IPWState* st, Pixr* source, int32_t strength, Pixr** dest, RowKernel kernel) {
    if (!source || !dest) return IPW_FAIL_IN(st, module, PIXR_NULL);
    if (strength < 0 || strength > 3) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    if (*dest == source) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);  // in place has its own form
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                                            PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    // Work goes through a local pointer, so the caller's *dest is not changed while the kernels
    // run.
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateLikeClearFrame(st, source, &out, &gx, &gy, &created))
        return IPW_FAIL_IN(st, module, rc);
    IPErrorCode rc = IPS_OK;
    // The first failing channel ends the loop. Sizes include the frame, so a 200 by 100 channel is
    // passed as 264 by 164.
    for (int c = 0; c < source->channelCount && rc == IPS_OK; ++c) {
        const PixrBody& s = channel_of(source, c)->u.body;
        const PixrBody& d = channel_of(out, c)->u.body;
        rc = kernel(st, s.framedOrigin, s.stride, d.framedOrigin, d.stride, s.width + 64, s.height + 64, strength);
    }
    // gx and gy come from the reuse step and give the margin to clear; this is skipped after a
    // kernel error, so that error is the one reported.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    // Success and failure both end here; created tells the helper whether out was made by this
    // call or belongs to the caller.
    return convpipe::ip::finish_output(st, rc, out, created, dest, module, __LINE__);
}

}  // namespace

extern "C" {

IPErrorCode pixrSharpen3x3(IPWState* st, Pixr* source, int32_t strength, Pixr** dest) {
    return filter(st, source, strength, dest, ipSharpen3x3Rows);
}

IPErrorCode pixrSmooth3x3(IPWState* st, Pixr* source, int32_t strength, Pixr** dest) {
    return filter(st, source, strength, dest, ipSmooth3x3Rows);
}

// Filters each channel over its own rows, with no second raster. Any nonzero moveBack is accepted
// and reaches the kernel as 1.
IPErrorCode pixrSmooth3x3InPlace(IPWState* st, Pixr* raster, int32_t strength, int32_t moveBack) {
    if (!raster) return IPW_FAIL_IN(st, module, PIXR_NULL);
    // Without the move back the image would keep its rows two up: nothing calls that form.
    if (strength < 0 || strength > 3 || !moveBack) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                                            PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    IPErrorCode rc = IPS_OK;
    for (int c = 0; c < raster->channelCount && rc == IPS_OK; ++c) {
        const PixrBody& b = channel_of(raster, c)->u.body;
        rc = ipSmooth3x3RowsInPlace(st, b.framedOrigin, b.stride, b.width + 64, b.height + 64, strength, 1);
    }
    // The kernel ran over the framed area, so the frame is set back to zero, even after a failed
    // channel. A kernel error takes precedence over one from this clearing.
    const IPErrorCode cleared = pixrSetFrameBits(st, raster, 0);
    if (rc == IPS_OK) rc = cleared;
    return rc == IPS_OK ? IPS_OK : IPW_FAIL_IN(st, module, rc);
}

}  // extern "C"
