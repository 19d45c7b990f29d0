// Depth conversions and value maps of rasters: pixrDepth1To8, pixrDepth1To16,
// pixrDepth1To8Levels, pixrDepth4To8, pixrDepth8To4 and pixrApplyLUT. Each checks its
// source, takes its destination through the reuse-or-create service of its kind and runs
// the depth driver on every channel's framed buffers.
#include "ip_depth.h"
#include "ip_frames.h"
#include "pixr_depth.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"

namespace {

constexpr const char* module_name = "pipeline/suppliers/voveru/ridozo/src/prxform1";
#define PRXFORM_FAIL(st, code) IPW_FAIL_IN((st), module_name, (code))

constexpr int32_t framed = PIXR_BYTE_ORDER_0 | PIXR_FRAME_32;

// How the destination is described to the reuse-or-create service.
enum class DestKind {
    simple,       // one channel, colour model 5, no colormap
    keep_model,   // the source's frame, channels, colour model and colormap
    like_source,  // every property of the source
};

// One channel's framed buffer, as the drivers take it.
struct Framed {
    void* origin = nullptr;
    int32_t stride = 0, fw = 0, fh = 0;
};

unsigned char* image_start(const Framed& f, int32_t depth) {
    return static_cast<unsigned char*>(f.origin) + intptr_t{32} * f.stride + 4 * depth;
}

IPErrorCode framed_of(IPWState* st, Pixr* raster, int32_t index, Framed* f) {
    Pixr* c = nullptr;
    IPErrorCode rc = pixrGetChannel(st, raster, index, &c);
    if (rc == IPS_OK) rc = pixrGetFrameOrigin(st, c, &f->origin);
    if (rc == IPS_OK) rc = pixrGetStride(st, c, &f->stride);
    if (rc == IPS_OK) rc = pixrGetFramedWidth(st, c, &f->fw);
    if (rc == IPS_OK) rc = pixrGetFramedHeight(st, c, &f->fh);
    return rc;
}

IPErrorCode take_dest(IPWState* st, Pixr* source, DestKind kind, int32_t depth, Pixr** out,
                      int32_t* gx, int32_t* gy, int32_t* created) {
    if (kind == DestKind::like_source)
        return pixrReuseOrCreateLikeClearFrame(st, source, out, gx, gy, created);
    int32_t w = 0, h = 0, xres = 0, yres = 0;
    IPErrorCode rc = pixrGetWidth(st, source, &w);
    if (rc == IPS_OK) rc = pixrGetHeight(st, source, &h);
    if (rc == IPS_OK) rc = pixrGetResolution(st, source, &xres, &yres);
    if (rc != IPS_OK) return rc;
    if (kind == DestKind::simple)
        return pixrReuseOrCreateSimple(st, w, h, depth, xres, yres, 32, out, gx, gy, created);
    int32_t frame = 0, count = 0, model = 0;
    PixrColormap* colormap = nullptr;
    if (rc == IPS_OK) rc = pixrGetFrame(st, source, &frame);
    if (rc == IPS_OK) rc = pixrGetChannelCount(st, source, &count);
    if (rc == IPS_OK) rc = pixrGetColorModel(st, source, &model);
    if (rc == IPS_OK) rc = pixrGetColormap(st, source, &colormap);
    if (rc != IPS_OK) return rc;
    return pixrReuseOrCreateClearFrame(st, w, h, depth, xres, yres, frame, count, model,
                                       colormap, out, gx, gy, created);
}

// The steps every wrapper shares; `run(source channel, destination channel)` is the
// driver call.
template <class Run>
IPErrorCode convert(IPWState* st, Pixr* source, Pixr** dest, int32_t depths, int32_t channels,
                    DestKind kind, int32_t dst_depth, Run run) {
    if (const IPErrorCode rc = pixrValidate(st, source, framed, depths, channels, framed))
        return PRXFORM_FAIL(st, rc);
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = take_dest(st, source, kind, dst_depth, &out, &gx, &gy, &created))
        return PRXFORM_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    for (int32_t i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
        Framed s, d;
        rc = framed_of(st, source, i, &s);
        if (rc == IPS_OK) rc = framed_of(st, out, i, &d);
        if (rc == IPS_OK) rc = run(s, d);
    }
    // A smaller reused raster took the full rows and columns into its frame.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    if (rc != IPS_OK) {
        if (created) pixrDestroy(st, &out);
        return PRXFORM_FAIL(st, rc);
    }
    *dest = out;
    return IPS_OK;
}

IPErrorCode widen_1bit(IPWState* st, Pixr* source, Pixr** dest, int32_t dst_depth,
                       int32_t polarity, const uint8_t* levels) {
    if (!source || !dest) return PRXFORM_FAIL(st, IPW_NULL_POINTER);
    return convert(st, source, dest, PIXR_DEPTH_1, PIXR_CHANNELS_1, DestKind::simple, dst_depth,
                   [&](const Framed& s, const Framed& d) {
                       if (levels)
                           return ipDepth1To8Levels(st, s.origin, s.fw, s.fh, s.stride, d.origin,
                                                    d.stride, levels[0], levels[1]);
                       if (dst_depth == 16)
                           return ipDepth1To16(st, s.origin, s.fw, s.fh, s.stride, d.origin,
                                               d.stride, polarity);
                       return ipDepth1To8(st, s.origin, s.fw, s.fh, s.stride, d.origin, d.stride,
                                          polarity);
                   });
}

}  // namespace

extern "C" {

IPErrorCode pixrDepth1To8(IPWState* state, Pixr* source, int32_t polarity, Pixr** dest) {
    return widen_1bit(state, source, dest, 8, polarity, nullptr);
}

IPErrorCode pixrDepth1To16(IPWState* state, Pixr* source, int32_t polarity, Pixr** dest) {
    return widen_1bit(state, source, dest, 16, polarity, nullptr);
}

IPErrorCode pixrDepth1To8Levels(IPWState* state, Pixr* source, uint8_t level0, uint8_t level1,
                                Pixr** dest) {
    const uint8_t levels[2] = {level0, level1};
    return widen_1bit(state, source, dest, 8, 0, levels);
}

IPErrorCode pixrDepth4To8(IPWState* state, Pixr* source, Pixr** dest) {
    if (!source || !dest) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    return convert(state, source, dest, PIXR_DEPTH_4, PIXR_CHANNELS_1, DestKind::simple, 8,
                   [&](const Framed& s, const Framed& d) {
                       IPErrorCode rc = ipDepth4To8(state, s.origin, s.fw, s.fh, s.stride,
                                                    d.origin, d.stride, nullptr);
                       // The driver writes whole half-words: at a width of 1 or 2 past a
                       // multiple of 4 the word's other half keeps what the buffer held.
                       if (rc == IPS_OK && s.fw > 64)
                           rc = ipClearRightEdge(state, image_start(d, 8), s.fw - 64, s.fh - 64,
                                                 d.stride, 8);
                       return rc;
                   });
}

IPErrorCode pixrDepth8To4(IPWState* state, Pixr* source, Pixr** dest) {
    if (!source || !dest) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    return convert(state, source, dest, PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                   DestKind::keep_model, 4, [&](const Framed& s, const Framed& d) {
                       return ipDepth8To4(state, s.origin, s.fw, s.fh, s.stride, d.origin,
                                          d.stride);
                   });
}

IPErrorCode pixrApplyLUT(IPWState* state, Pixr* source, const uint8_t* map, Pixr** dest) {
    if (!source || !dest || !map) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    int32_t depth = 0;
    if (const IPErrorCode rc = pixrValidate(state, source, framed, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                            PIXR_GENERAL_CHANNELS, framed))
        return PRXFORM_FAIL(state, rc);
    if (const IPErrorCode rc = pixrGetDepth(state, source, &depth)) return PRXFORM_FAIL(state, rc);
    // A 4-bit entry above 15 would run into the neighbouring sample of the byte table.
    if (depth == 4)
        for (int v = 0; v < 16; ++v)
            if (map[v] > 15) return PRXFORM_FAIL(state, IPS_BAD_PARAMETER);
    return convert(state, source, dest, PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                   DestKind::like_source, depth, [&](const Framed& s, const Framed& d) {
                       return depth == 4 ? ipMapNibbles4(state, s.origin, s.fw, s.fh, s.stride,
                                                         d.origin, d.stride, map)
                                         : ipMapBytes8(state, s.origin, s.fw, s.fh, s.stride,
                                                       d.origin, d.stride, map);
                   });
}

}  // extern "C"
