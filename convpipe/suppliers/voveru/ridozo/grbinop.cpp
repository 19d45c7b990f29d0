// pixrGrayMaskOp and pixrGrayMaskSelect: the checks and destinations of the grey-by-mask
// operations over their drivers.
#include "pixr_greymaskop.h"

#include "ip_rasterop.h"
#include "pixr_ops.h"
#include "rescale1.h"

#include "ipshared/i_utils.h"

using convpipe::ip::channel_of;

namespace {

// Runs the grey-by-mask kernels on whole rasters: one entry point combines a grey raster with a
// 1-bit mask by AND or OR, the other merges up to two 8-bit rasters under a mask, channel by
// channel. Both check their inputs first, then reuse or create a destination, run the kernel over
// the body and its 32-pixel frame, and clear the frame margin again. The last result code, good or
// bad, goes to finish_output with the created flag and dest.
constexpr const char* module = "grbinop";

}  // namespace

extern "C" {

IPErrorCode pixrGrayMaskOp(IPWState* st, Pixr* grey, Pixr* mask, int32_t op, Pixr** dest) {
    if (!grey || !mask || !dest) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (op != RASTEROP_AND && op != RASTEROP_OR) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    if (const IPErrorCode rc = pixrValidate(st, grey, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = pixrValidate(st, mask, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& g = grey->u.body;
    // A mask up to a frame's width smaller is read through its clear frame.
    int32_t mx = 0, my = 0;
    if (pixrCheckReuse(st, g.width, g.height, 1, g.xResolution, g.yResolution, 32, 1, 5, nullptr, mask, &mx, &my))
        return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
    const PixrBody& m = mask->u.body;
    // A raster already in *dest is offered for reuse; *dest itself is left alone until
    // finish_output.
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateLikeClearFrame(st, grey, &out, &gx, &gy, &created))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& d = out->u.body;
    // The kernel starts at the framed origin, so 32 pixels on each side are added: a 100 x 50 body
    // is processed as 164 x 114.
    const int32_t fw = g.width + 64, fh = g.height + 64;
    // If the caller passes grey as its own destination, the variant that writes over its source is
    // used and needs no second origin or stride.
    IPErrorCode rc = out == grey
                         ? ipGrayMaskOpInPlace(st, g.framedOrigin, fw, fh, g.stride, g.depth, m.framedOrigin, m.stride, op)
                         : ipGrayMaskOp(st, g.framedOrigin, fw, fh, g.stride, g.depth, m.framedOrigin, m.stride, op,
                                        d.framedOrigin, d.stride);
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return convpipe::ip::finish_output(st, rc, out, created, dest, module, __LINE__);
}

IPErrorCode pixrGrayMaskSelect(IPWState* st, Pixr* first, Pixr* second, Pixr* mask, Pixr** dest) {
    if (!mask || !dest) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, mask, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1 | PIXR_DEPTH_4,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return IPW_FAIL_IN(st, module, rc);
    const PixrBody& m = mask->u.body;
    // A missing raster leaves its zeros here, which the choice of stride below relies on.
    int32_t channels[2] = {0, 0}, strides[2] = {0, 0};
    Pixr* greys[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        Pixr* r = greys[i];
        if (!r) continue;
        if (const IPErrorCode rc = pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                                                PIXR_FRAME_32))
            return IPW_FAIL_IN(st, module, rc);
        const PixrBody& b = convpipe::ip::reference_body(r);
        // Sizes must match exactly here; the tolerance of pixrGrayMaskOp for a slightly smaller
        // mask does not apply.
        if (b.width != m.width || b.height != m.height) return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
        channels[i] = r->channelCount;
        strides[i] = b.stride;
    }
    if (first && second) {
        if (channels[0] != channels[1]) return IPW_FAIL_IN(st, module, IPW_CHANNELS_DIFFER);
        // The kernel takes a single stride for both sources, so two rasters of equal size but
        // different strides are refused.
        if (strides[0] != strides[1]) return IPW_FAIL_IN(st, module, IPW_DIMENSIONS_DIFFER);
    }
    // The result looks like the second, else the first, else the raster it replaces.
    Pixr* model = second ? second : first ? first : *dest;
    int32_t count = 1, color_model = 5;
    PixrColormap* colormap = nullptr;
    if (model) {
        // All three calls run before the loop looks at the first code, because the braced list is
        // built in full.
        for (const IPErrorCode rc : {pixrGetChannelCount(st, model, &count), pixrGetColorModel(st, model, &color_model),
                                     pixrGetColormap(st, model, &colormap)})
            if (rc) return IPW_FAIL_IN(st, module, rc);
    }
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(st, m.width, m.height, 8, m.xResolution, m.yResolution, 32,
                                                           count, color_model, colormap, &out, &gx, &gy, &created))
        return IPW_FAIL_IN(st, module, rc);
    // Two strides are equal by now and an absent one is 0, so the larger is right: 0 and 168 give
    // 168.
    const int32_t stride = strides[0] > strides[1] ? strides[0] : strides[1];
    IPErrorCode rc = IPS_OK;
    for (int32_t c = 0; c < count && rc == IPS_OK; ++c) {
        const PixrBody& d = channel_of(out, c)->u.body;
        // The kernels write whole blocks and the frame beside them: a reused destination
        // narrower (or lower) than the mask is covered to its own size only.
        const int32_t w = d.width < m.width ? d.width : m.width, h = d.height < m.height ? d.height : m.height;
        rc = ipGrayMaskOp8(st, first ? channel_of(first, c)->u.body.framedOrigin : nullptr,
                           second ? channel_of(second, c)->u.body.framedOrigin : nullptr, w + 64, h + 64, stride, 8,
                           m.framedOrigin, m.stride, m.depth, d.framedOrigin, d.stride);
    }
    // The kernels wrote into the frame too, so it is cleared before the raster is handed over.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    return convpipe::ip::finish_output(st, rc, out, created, dest, module, __LINE__);
}

}  // extern "C"
