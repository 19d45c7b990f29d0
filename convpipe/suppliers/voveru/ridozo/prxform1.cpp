// Depth conversions and value maps of rasters: pixrDepth1To8, pixrDepth1To16,
// pixrDepth1To8Levels, pixrDepth4To8, pixrDepth8To4 and pixrApplyLUT. Each checks its
// source, takes its destination through the reuse-or-create service of its kind and runs
// the depth driver on every channel's framed buffers. And the grey-level histograms
// pixrHistogram, pixrHistogramSampled and pixrHistogramMasked, which check, allocate the
// counts and run the histogram drivers over the image pixels.
#include "ip_depth.h"
#include "ip_frames.h"
#include "ip_histogram.h"
#include "pixr_histogram.h"
#include "pixr_depth.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"

#include <cstdlib>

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

constexpr int32_t grey_depths = PIXR_DEPTH_4 | PIXR_DEPTH_8;

// A raster's first image pixel, stride and size.
struct Image {
    const void* origin = nullptr;
    int32_t stride = 0, width = 0, height = 0, depth = 0;
};

IPErrorCode image_of(IPWState* st, Pixr* raster, Image* im) {
    void* origin = nullptr;
    IPErrorCode rc = pixrGetImageOrigin(st, raster, &origin);
    if (rc == IPS_OK) rc = pixrGetStride(st, raster, &im->stride);
    if (rc == IPS_OK) rc = pixrGetWidth(st, raster, &im->width);
    if (rc == IPS_OK) rc = pixrGetHeight(st, raster, &im->height);
    if (rc == IPS_OK) rc = pixrGetDepth(st, raster, &im->depth);
    im->origin = origin;
    return rc;
}

// The rectangle to count: the given one when it lies inside `bounds`, else the whole of it.
IPErrorCode span_of(IPWState* st, Pixr* bounds, const Rect* rect, const Image& im, Rect* span) {
    *span = Rect{};
    if (!rect) {
        span->width = im.width;
        span->height = im.height;
        return IPS_OK;
    }
    uint8_t inside = 0;
    if (const IPErrorCode rc = rectIsInsidePixr(st, bounds, rect, &inside)) return rc;
    if (!inside) return IPW_OUT_OF_BOUNDS;
    span->x = rect->x;
    span->y = rect->y;
    span->width = rect->width;
    span->height = rect->height;
    return IPS_OK;
}

using Counts = convpipe::ip::state_ptr<uint32_t>;

Counts new_counts(IPWState* st, int32_t depth) {
    return convpipe::ip::state_alloc_zeroed<uint32_t>(st, convpipe::ip::AllocSet::general,
                                                      std::size_t{1} << depth);
}

// The checks and the allocation that the full and the sampled count share; `run(image,
// span, counts)` is the driver call.
template <class Run>
IPErrorCode grey_histogram(IPWState* st, Pixr* raster, const Rect* rect, uint32_t** slot,
                           Run run) {
    if (const IPErrorCode rc = pixrValidate(st, raster, framed, grey_depths, PIXR_CHANNELS_1,
                                            framed))
        return PRXFORM_FAIL(st, rc);
    Image im;
    Rect span;
    IPErrorCode rc = image_of(st, raster, &im);
    if (rc == IPS_OK) rc = span_of(st, raster, rect, im, &span);
    if (rc != IPS_OK) return PRXFORM_FAIL(st, rc);
    Counts counts = new_counts(st, im.depth);
    if (!counts) return PRXFORM_FAIL(st, IPS_NO_MEMORY);
    if ((rc = run(im, span, counts.get())) != IPS_OK) return PRXFORM_FAIL(st, rc);
    *slot = counts.release();
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrHistogram(IPWState* state, Pixr* raster, const Rect* rect,
                          uint32_t** histogram) {
    if (!histogram) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    *histogram = nullptr;
    if (!raster) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    return grey_histogram(state, raster, rect, histogram,
                          [&](const Image& im, const Rect& s, uint32_t* counts) {
                              return (im.depth == 4 ? ipHistogramRows4 : ipHistogramRows8)(
                                  state, im.origin, im.stride, s.x, s.y, s.width, s.height,
                                  counts);
                          });
}

IPErrorCode pixrHistogramSampled(IPWState* state, Pixr* raster, const Rect* rect,
                                 int32_t stepLimit, uint32_t** histogram) {
    if (!histogram || !raster) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    if (*histogram) return PRXFORM_FAIL(state, IPW_EXPECTED_NULL);
    return grey_histogram(state, raster, rect, histogram,
                          [&](const Image& im, const Rect& s, uint32_t* counts) {
                              if (im.depth == 8)
                                  return ipHistogramSampled8(state, im.origin, im.stride, s.x,
                                                             s.y, s.width, s.height, stepLimit,
                                                             counts);
                              // The 4-bit sample walks whole bytes from an even pixel.
                              const int32_t odd = s.x % 2;
                              return ipHistogramSampled4(state, im.origin, im.stride, s.x - odd,
                                                         s.y, s.width + odd, s.height,
                                                         stepLimit, counts);
                          });
}

IPErrorCode pixrHistogramMasked(IPWState* state, Pixr* grey, Pixr* mask, const Rect* rect,
                                uint32_t** histogram) {
    if (!grey || !mask || !histogram) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    if (*histogram) return PRXFORM_FAIL(state, IPW_EXPECTED_NULL);
    if (const IPErrorCode rc = pixrValidate(state, grey, framed, grey_depths, PIXR_CHANNELS_1,
                                            framed))
        return PRXFORM_FAIL(state, rc);
    if (const IPErrorCode rc = pixrValidate(state, mask, framed, PIXR_DEPTH_1, PIXR_CHANNELS_1,
                                            framed))
        return PRXFORM_FAIL(state, rc);
    Image g, m;
    IPErrorCode rc = image_of(state, grey, &g);
    if (rc == IPS_OK) rc = image_of(state, mask, &m);
    if (rc != IPS_OK) return PRXFORM_FAIL(state, rc);
    // The rows are read at the mask's positions: at most the 32-pixel frame past the grey
    // raster's own pixels.
    if (std::abs(int64_t{g.width} - m.width) > 32 || std::abs(int64_t{g.height} - m.height) > 32)
        return PRXFORM_FAIL(state, IPS_BAD_PARAMETER);
    Rect span;
    if ((rc = span_of(state, mask, rect, m, &span)) != IPS_OK) return PRXFORM_FAIL(state, rc);
    Counts counts = new_counts(state, g.depth);
    if (!counts) return PRXFORM_FAIL(state, IPS_NO_MEMORY);
    if ((rc = ipHistogramMasked(state, g.origin, g.stride, g.depth, m.origin, m.stride, span.x,
                                span.y, span.width, span.height, counts.get())) != IPS_OK)
        return PRXFORM_FAIL(state, rc);
    *histogram = counts.release();
    return IPS_OK;
}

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
