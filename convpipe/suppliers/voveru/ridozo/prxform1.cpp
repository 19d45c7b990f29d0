// Depth conversions and value maps of rasters: pixrDepth1To8, pixrDepth1To16,
// pixrDepth1To8Levels, pixrDepth4To8, pixrDepth8To4 and pixrApplyLUT. Each checks its
// source, takes its destination through the reuse-or-create service of its kind and runs
// the depth driver on every channel's framed buffers. The grey-level histograms
// pixrHistogram, pixrHistogramSampled and pixrHistogramMasked, which check, allocate the
// counts and run the histogram drivers over the image pixels. Bilevel rasters rendered as
// grey (pixrBinToGray) and two masks painted as levels (pixrPaintMasked...).
#include "ip_depth.h"
#include "ipbintogray.h"
#include "ip_frames.h"
#include "ip_histogram.h"
#include "pixr_bintogray.h"
#include "pixr_histogram.h"
#include "pixr_depth.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* module_name = "pipeline/suppliers/voveru/ridozo/src/prxform1";
// Helpers such as framed_of, take_dest, span_of and paint_gray return bare codes. The macro is
// applied one level up, in convert, widen_1bit, grey_histogram and the exported functions, so a
// code raised in a helper is tagged with module_name where it leaves.
#define PRXFORM_FAIL(st, code) IPW_FAIL_IN((st), module_name, (code))

// Byte order 0 and a frame of 32 pixels. The fixed offsets below depend on that frame: image_start
// skips 32 rows and 32 pixels, and framed sizes are taken as the image size plus 64.
constexpr int32_t framed = PIXR_BYTE_ORDER_0 | PIXR_FRAME_32;

// How the destination is described to the reuse-or-create service.
enum class DestKind {
    // Fits one-channel sources only: convert asks the destination for a channel at each index of
    // the source, so its callers pair this kind with PIXR_CHANNELS_1.
    simple,       // one channel, colour model 5, no colormap
    keep_model,   // the source's frame, channels, colour model and colormap
    like_source,  // every property of the source
};

// One channel's framed buffer, as the drivers take it.
struct Framed {
    // Points at the corner of the frame, not at the first image pixel. The sizes count the frame
    // on both sides, so a 100 by 50 image has fw 164 and fh 114.
    void* origin = nullptr;
    int32_t stride = 0, fw = 0, fh = 0;
};

// Steps over 32 frame rows, then 32 pixels to the right: 32 * depth / 8 bytes is 4 * depth, so 16
// bytes at depth 4 and 32 at depth 8. The row offset is computed in intptr_t so that a large
// stride does not overflow 32 bits.
unsigned char* image_start(const Framed& f, int32_t depth) {
    return static_cast<unsigned char*>(f.origin) + intptr_t{32} * f.stride + 4 * depth;
}

// The first failing getter stops the chain and leaves the later fields at zero, so the fields may
// be used only when the result is IPS_OK.
IPErrorCode framed_of(IPWState* st, Pixr* raster, int32_t index, Framed* f) {
    Pixr* c = nullptr;
    IPErrorCode rc = pixrGetChannel(st, raster, index, &c);
    if (rc == IPS_OK) rc = pixrGetFrameOrigin(st, c, &f->origin);
    if (rc == IPS_OK) rc = pixrGetStride(st, c, &f->stride);
    if (rc == IPS_OK) rc = pixrGetFramedWidth(st, c, &f->fw);
    if (rc == IPS_OK) rc = pixrGetFramedHeight(st, c, &f->fh);
    return rc;
}

// `out` goes both ways: on entry it holds the caller's raster or null, on return the raster to
// write. `created` tells which of the two happened and decides who cleans up after an error; `gx`
// and `gy` are kept for pixrClearFrameMargin, which must run after the pixels are written.
IPErrorCode take_dest(IPWState* st, Pixr* source, DestKind kind, int32_t depth, Pixr** out,
                      int32_t* gx, int32_t* gy, int32_t* created) {
    // Handled before the getters because this service takes the properties from the source itself;
    // `depth` is not used for this kind.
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
    // Must come first: the loop below reads source->channelCount directly, and the drivers are
    // chosen on the strength of the depths allowed here. `dest` is dereferenced without a test, so
    // the callers check it for null beforehand.
    if (const IPErrorCode rc = pixrValidate(st, source, framed, depths, channels, framed))
        return PRXFORM_FAIL(st, rc);
    // A local copy, so that the caller's pointer changes only once the whole conversion has
    // succeeded. The pixels of a reused raster may already have been overwritten when a later step
    // fails.
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = take_dest(st, source, kind, dst_depth, &out, &gx, &gy, &created))
        return PRXFORM_FAIL(st, rc);
    IPErrorCode rc = IPS_OK;
    // Source and destination channels are paired by index, and the first error ends the loop. The
    // drivers get framed origins and framed sizes, so the frame is converted together with the
    // image.
    for (int32_t i = 0; rc == IPS_OK && i < source->channelCount; ++i) {
        Framed s, d;
        rc = framed_of(st, source, i, &s);
        if (rc == IPS_OK) rc = framed_of(st, out, i, &d);
        if (rc == IPS_OK) rc = run(s, d);
    }
    // A smaller reused raster took the full rows and columns into its frame.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    if (rc != IPS_OK) {
        // Only a raster made by this call is destroyed. A reused one still belongs to the caller,
        // whose pointer has not been touched.
        if (created) pixrDestroy(st, &out);
        return PRXFORM_FAIL(st, rc);
    }
    *dest = out;
    return IPS_OK;
}

// `levels` takes precedence: when it is given, `polarity` is ignored and the 8-bit driver runs, so
// it must come with a dst_depth of 8. Without it, 16 selects the 16-bit driver and other depths
// the 8-bit one.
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

// These two depths bound the size of the counts: 16 entries for 4 bits, 256 for 8.
constexpr int32_t grey_depths = PIXR_DEPTH_4 | PIXR_DEPTH_8;

// A raster's first image pixel, stride and size.
struct Image {
    // Unlike Framed::origin this lies inside the frame, so a rectangle's x and y count from it
    // directly and the sizes leave the frame out.
    const void* origin = nullptr;
    int32_t stride = 0, width = 0, height = 0, depth = 0;
};

// The getter fills a plain pointer, which is then stored as const. That store happens after a
// failure too, so the fields count only when the result is IPS_OK.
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
    // Only a null rectangle selects the whole raster, with the size taken from `im`, which must
    // therefore describe `bounds`.
    if (!rect) {
        span->width = im.width;
        span->height = im.height;
        return IPS_OK;
    }
    uint8_t inside = 0;
    // A rectangle that is not inside is refused with IPW_OUT_OF_BOUNDS; it is neither clipped nor
    // replaced by the whole raster.
    if (const IPErrorCode rc = rectIsInsidePixr(st, bounds, rect, &inside)) return rc;
    if (!inside) return IPW_OUT_OF_BOUNDS;
    span->x = rect->x;
    span->y = rect->y;
    span->width = rect->width;
    span->height = rect->height;
    return IPS_OK;
}

using Counts = convpipe::ip::state_ptr<uint32_t>;

// One zeroed counter for each possible sample value. `depth` must already have been validated,
// since it is used as a shift count. The smart pointer frees the array on error paths until
// release() hands it to the caller.
Counts new_counts(IPWState* st, int32_t depth) {
    return convpipe::ip::state_alloc_zeroed<uint32_t>(st, convpipe::ip::AllocSet::general,
                                                      std::size_t{1} << depth);
}

// The checks and the allocation that the full and the sampled count share; `run(image,
// span, counts)` is the driver call.
template <class Run>
IPErrorCode grey_histogram(IPWState* st, Pixr* raster, const Rect* rect, uint32_t** slot,
                           Run run) {
    // Restricting the depth here lets the callers' lambdas treat anything that is not one of the
    // two grey depths as the other.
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
    // The array is still owned by `counts` at this point, so a failing driver frees it and leaves
    // `slot` as it was. Only success releases it into the slot.
    if ((rc = run(im, span, counts.get())) != IPS_OK) return PRXFORM_FAIL(st, rc);
    *slot = counts.release();
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrHistogram(IPWState* state, Pixr* raster, const Rect* rect,
                          uint32_t** histogram) {
    // The slot is tested before the raster so that it can be set to null first; after that, a
    // failing call leaves null there. The old value is overwritten without being freed, so an
    // array still needed must be kept elsewhere by the caller.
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
    // Unlike pixrHistogram, this form refuses a slot that is already in use and leaves its pointer
    // alone.
    if (*histogram) return PRXFORM_FAIL(state, IPW_EXPECTED_NULL);
    return grey_histogram(state, raster, rect, histogram,
                          [&](const Image& im, const Rect& s, uint32_t* counts) {
                              // One pixel is one byte here, so the rectangle can start at any x
                              // and is passed on as it is.
                              if (im.depth == 8)
                                  return ipHistogramSampled8(state, im.origin, im.stride, s.x,
                                                             s.y, s.width, s.height, stepLimit,
                                                             counts);
                              // The 4-bit sample walks whole bytes from an even pixel.
                              const int32_t odd = s.x % 2;
                              // Two pixels share a byte, so an odd start moves one pixel left and
                              // the width grows by one, which keeps the right edge in place. With
                              // x 5 and width 10 the driver gets x 4 and width 11, both ending
                              // before pixel 15; pixel 4 then belongs to the sampled area although
                              // the rectangle excludes it.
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
    // The size limit that follows works both ways and is inclusive. A grey width of 100 with a
    // mask width of 130 differs by 30 and passes, with columns 100 to 129 lying in the grey
    // raster's right frame; mask widths of 133 or 60 are refused. The subtraction is done in 64
    // bits so that it cannot overflow.
    Image g, m;
    IPErrorCode rc = image_of(state, grey, &g);
    if (rc == IPS_OK) rc = image_of(state, mask, &m);
    if (rc != IPS_OK) return PRXFORM_FAIL(state, rc);
    // The rows are read at the mask's positions: at most the 32-pixel frame past the grey
    // raster's own pixels.
    if (std::abs(int64_t{g.width} - m.width) > 32 || std::abs(int64_t{g.height} - m.height) > 32)
        return PRXFORM_FAIL(state, IPS_BAD_PARAMETER);
    Rect span;
    // The rectangle is in mask coordinates and is checked against the mask. A null one covers the
    // whole mask, even where the mask is larger than the grey raster.
    if ((rc = span_of(state, mask, rect, m, &span)) != IPS_OK) return PRXFORM_FAIL(state, rc);
    // Sized by the grey depth, since grey values are counted; the mask is always 1 bit deep.
    Counts counts = new_counts(state, g.depth);
    if (!counts) return PRXFORM_FAIL(state, IPS_NO_MEMORY);
    if ((rc = ipHistogramMasked(state, g.origin, g.stride, g.depth, m.origin, m.stride, span.x,
                                span.y, span.width, span.height, counts.get())) != IPS_OK)
        return PRXFORM_FAIL(state, rc);
    *histogram = counts.release();
    return IPS_OK;
}

// The null `levels` makes widen_1bit use the driver that takes `polarity`, which is handed on
// unchanged.
IPErrorCode pixrDepth1To8(IPWState* state, Pixr* source, int32_t polarity, Pixr** dest) {
    return widen_1bit(state, source, dest, 8, polarity, nullptr);
}

IPErrorCode pixrDepth1To16(IPWState* state, Pixr* source, int32_t polarity, Pixr** dest) {
    return widen_1bit(state, source, dest, 16, polarity, nullptr);
}

IPErrorCode pixrDepth1To8Levels(IPWState* state, Pixr* source, uint8_t level0, uint8_t level1,
                                Pixr** dest) {
    // A local array is enough because widen_1bit finishes the driver call before it returns. The 0
    // passed for `polarity` has no effect when levels are given.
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
    // Several channels are accepted, so the destination must keep the source's channel count and
    // colour model; convert then runs the driver once per channel.
    return convert(state, source, dest, PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                   DestKind::keep_model, 4, [&](const Framed& s, const Framed& d) {
                       return ipDepth8To4(state, s.origin, s.fw, s.fh, s.stride, d.origin,
                                          d.stride);
                   });
}

IPErrorCode pixrApplyLUT(IPWState* state, Pixr* source, const uint8_t* map, Pixr** dest) {
    if (!source || !dest || !map) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    int32_t depth = 0;
    // convert validates again later, but the map test and the choice of driver need the depth
    // before that, and it must be known to be 4 or 8.
    if (const IPErrorCode rc = pixrValidate(state, source, framed, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                            PIXR_GENERAL_CHANNELS, framed))
        return PRXFORM_FAIL(state, rc);
    // For 4-bit rasters the first 16 entries are tested before a destination is taken. A single
    // bad entry, such as map[3] = 18, rejects the call even if no sample has the value 3, and
    // `dest` stays untouched.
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

// ---- Bilevel to grey, and masks painted as levels ----

namespace {

// Returns bare codes; pixrBinToGray wraps them. `a` and `b` matter only through their ratio, which
// selects a grey raster of the same size or of half the size.
IPErrorCode bin_to_gray(IPWState* st, Pixr* source, int32_t a, int32_t b, int32_t first,
                        int32_t count, int32_t ww, int32_t wh, const uint8_t* table, Pixr** dest) {
    if (!table || !dest) return IPW_NULL_POINTER;
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return rc;
    // The geometry and the source bits come from this one channel, whatever the number of
    // channels.
    Pixr* ref = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, source, &ref)) return rc;
    const PixrBody& s = ref->u.body;
    // Zero means the full image height, not the rows left after `first`. With height 100 and first
    // 40 the range check below sees 140, above the limit of 131, and refuses the call.
    if (count == 0) count = s.height;
    // A pair such as 300 and 300 gives type 1, 600 and 300 gives type 2, and 450 and 300 is
    // refused. Excluding b <= 0 also keeps out a pair of zeros, which would otherwise pass as
    // equal.
    if (b <= 0 || (a != b && a != 2 * b)) return IPS_BAD_PARAMETER;
    const int32_t type = a == b ? 1 : 2;
    // The windows of the last row read the row below it, which must lie within the frame.
    const int64_t last_read = int64_t{first} + (type == 1 ? count : count / 2 * 2);
    // Row height + 31 is the last one in the bottom frame, so for height 100 the row below the
    // last window may be 131 at most. At type 2 an odd last row is not used: a count of 51 reads
    // as 50. The sum is 64-bit so that large arguments cannot wrap past the test.
    if (first < 0 || count < 0 || last_read > int64_t{s.height} + 31) return IPS_BAD_PARAMETER;
    // Integer division drops an odd last column or row: at type 2, a width of 101 gives 50.
    const int32_t w = s.width / type, h = count / type;
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(st, w, h, 8, s.xResolution / type,
                                                           s.yResolution / type, 32, source->channelCount,
                                                           5, nullptr, &out, &gx, &gy, &created))
        return rc;
    IPErrorCode rc = IPS_OK;
    // Moving the framed origin down by `first` rows makes the strip look like a framed raster of
    // its own: 32 rows above it, then image row `first`. This is why the driver is still given
    // sizes with 64 added.
    const unsigned char* from = s.framedOrigin + intptr_t{first} * s.stride;
    // Every channel gets the grey, so none is left as the buffer held it.
    for (int32_t i = 0; rc == IPS_OK && i < out->channelCount; ++i) {
        Framed d;
        rc = framed_of(st, out, i, &d);
        // The source height is rebuilt from the output height, so it matches what the destination
        // can hold: at type 2 a count of 51 gives h 25 and 2 * 25 + 64 = 114 source rows.
        if (rc == IPS_OK)
            rc = ipBinToGray(st, type, d.origin, d.stride, from, s.width + 64, type * h + 64,
                             s.stride, ww, wh, table);
    }
    // The kernels write whole groups of 32 pixels into the right frame.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, 32, 0);
    // This second clearing uses the amounts the service reported for a reused raster, which are
    // independent of the fixed 32 columns above.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    if (rc != IPS_OK) {
        if (created) pixrDestroy(st, &out);
        return rc;
    }
    *dest = out;
    return IPS_OK;
}

IPErrorCode check_masks(IPWState* st, Pixr* a, Pixr* b, int32_t depth) {
    // Both masks are validated before their bodies are read for the size comparison.
    for (Pixr* m : {a, b})
        if (const IPErrorCode rc = pixrValidate(st, m, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                                                PIXR_CHANNELS_1, PIXR_FRAME_32))
            return rc;
    if (depth != 4 && depth != 8) return IPS_BAD_DEPTH;
    // The paint driver receives one width and height, those of the first mask, for both, so the
    // sizes must be equal. The strides are passed separately and may differ.
    if (a->u.body.width != b->u.body.width || a->u.body.height != b->u.body.height)
        return IPW_DIMENSIONS_DIFFER;
    return IPS_OK;
}

IPErrorCode paint_gray(IPWState* st, Pixr* a, Pixr* b, int32_t depth, int32_t level,
                       int32_t level2, Pixr** dest) {
    if (!dest) return IPW_NULL_POINTER;
    if (const IPErrorCode rc = check_masks(st, a, b, depth)) return rc;
    const PixrBody& m = a->u.body;
    PixrColormap* colormap = nullptr;
    // The colormap of a raster already in the slot is passed back to the service. paint_color
    // depends on this: it hands over a raster whose colormap has just been filled.
    if (*dest) pixrGetColormap(st, *dest, &colormap);
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateClearFrame(st, m.width, m.height, depth, m.xResolution,
                                                           m.yResolution, 32, 1, 5, colormap, &out,
                                                           &gx, &gy, &created))
        return rc;
    const PixrBody& d = out->u.body;
    // The driver writes the masks' size at the destination's stride, so the sizes must match
    // exactly; otherwise nothing is painted and IPW_DIMENSIONS_DIFFER is returned.
    IPErrorCode rc = d.width == m.width && d.height == m.height ? IPS_OK : IPW_DIMENSIONS_DIFFER;
    if (rc == IPS_OK)
        rc = ipPaintMaskedGray2(st, m.framedOrigin, b->u.body.framedOrigin, m.width + 64, m.height + 64,
                                m.stride, b->u.body.stride, depth, level, level2, d.stride, d.framedOrigin);
    if (rc != IPS_OK) {
        if (created) pixrDestroy(st, &out);
        return rc;
    }
    *dest = out;
    return IPS_OK;
}

// The colour forms' colormap: filled by `fill`, on the destination's raster or, for an
// empty slot, handed to the creation (which copies it) and destroyed after.
template <class Fill>
IPErrorCode paint_color(IPWState* st, Pixr* a, Pixr* b, int32_t depth, int32_t level,
                        int32_t level2, Pixr** dest, Fill fill) {
    if (!dest) return IPW_NULL_POINTER;
    if (const IPErrorCode rc = check_masks(st, a, b, depth)) return rc;
    // check_masks has limited the depth, so n is 16 or 256; at depth 4 index 15 is accepted and 16
    // refused. `level2` gets no test below zero because the callers pass 0 or an unsigned byte.
    const int32_t n = 1 << depth;
    // A colormap entry is written at each index: an index past the map would write past it.
    if (level < 0 || level >= n || level2 >= n) return IPS_BAD_PARAMETER;
    // `own` is a colormap this function must still destroy, while `colormap` is one that belongs
    // to the destination raster.
    PixrColormap* own = nullptr;
    PixrColormap* colormap = nullptr;
    if (*dest) {
        pixrGetColormap(st, *dest, &colormap);
        // `fill` writes exactly n entries, so a map of another size cannot be kept. The pointer is
        // cleared after the free because it no longer refers to a live map.
        if (colormap && colormap->count != n) {
            pixrFreeColormap(st, *dest);
            colormap = nullptr;
        }
        if (!colormap) {
            if (const IPErrorCode rc = pixrCreateColormap(st, n, &own)) return rc;
            // Success passes the map to the raster, and `own` is then cleared; after a failure it
            // is still ours and is destroyed here.
            if (const IPErrorCode rc = pixrSetColormap(st, *dest, own)) {
                pixrDestroyColormap(st, &own);
                return rc;
            }
            colormap = own;
            own = nullptr;
        }
        // The entries are written before painting, so if paint_gray then fails, the caller's
        // raster already carries the new colours.
        fill(colormap->entries, n);
        return paint_gray(st, a, b, depth, level, level2, dest);
    }
    if (const IPErrorCode rc = pixrCreateColormap(st, n, &own)) return rc;
    // Must precede the creation below, because the new raster gets a copy and later changes to
    // `own` would not reach it.
    fill(own->entries, n);
    // The grey form takes the colormap of a raster it is handed; give it one to copy.
    Pixr* out = nullptr;
    const PixrBody& m = a->u.body;
    int32_t gx = 0, gy = 0, created = 0;
    IPErrorCode rc = pixrReuseOrCreateClearFrame(st, m.width, m.height, depth, m.xResolution,
                                                 m.yResolution, 32, 1, 5, own, &out, &gx, &gy, &created);
    // Destroyed whether or not the creation succeeded, since the raster has its own copy.
    pixrDestroyColormap(st, &own);
    // `out` is now an existing raster to paint_gray, which leaves its destruction after an error
    // to the cleanup below. The caller's slot is set only at the end.
    if (rc == IPS_OK) rc = paint_gray(st, a, b, depth, level, level2, &out);
    if (rc != IPS_OK) {
        pixrDestroy(st, &out);
        return rc;
    }
    *dest = out;
    return IPS_OK;
}

// Copies the four bytes in memory order, so the entry holds them in the order given whatever the
// machine's endianness. memcpy also avoids any alignment demand on the caller's array.
uint32_t entry_of(const uint8_t c[4]) {
    uint32_t e = 0;
    std::memcpy(&e, c, 4);
    return e;
}

}  // namespace

extern "C" {

IPErrorCode pixrBinToGray(IPWState* state, Pixr* source, int32_t a, int32_t b, int32_t firstRow,
                          int32_t rowCount, int32_t windowWidth, int32_t windowHeight,
                          const uint8_t* table, Pixr** dest) {
    if (const IPErrorCode rc = bin_to_gray(state, source, a, b, firstRow, rowCount, windowWidth,
                                           windowHeight, table, dest))
        return PRXFORM_FAIL(state, rc);
    return IPS_OK;
}

IPErrorCode pixrPaintMaskedGray(IPWState* state, Pixr* maskA, Pixr* maskB, int32_t depth,
                                int32_t level, Pixr** dest) {
    // The one-level form passes 0 as the second level to the same painter.
    if (const IPErrorCode rc = paint_gray(state, maskA, maskB, depth, level, 0, dest))
        return PRXFORM_FAIL(state, rc);
    return IPS_OK;
}

IPErrorCode pixrPaintMaskedGray2(IPWState* state, Pixr* maskA, Pixr* maskB, int32_t depth,
                                 int32_t level, uint8_t level2, Pixr** dest) {
    if (const IPErrorCode rc = paint_gray(state, maskA, maskB, depth, level, level2, dest))
        return PRXFORM_FAIL(state, rc);
    return IPS_OK;
}

IPErrorCode pixrPaintMaskedColor(IPWState* state, Pixr* maskA, Pixr* maskB, int32_t depth,
                                 const uint8_t colour[4], int32_t index, Pixr** dest) {
    // Tested here because entry_of reads the four bytes before paint_color makes its own checks.
    if (!colour) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    const uint32_t c = entry_of(colour);
    const IPErrorCode rc = paint_color(state, maskA, maskB, depth, index, 0, dest,
                                       [&](uint32_t* e, int32_t n) {
                                           // Writing order settles the overlaps. At depth 4 with
                                           // index 3, entry 0 is 0, entry 3 is the colour, entry
                                           // 15 is all ones and the rest are the colour's
                                           // complement. Index 0 leaves entry 0 at 0, and index 15
                                           // ends as all ones because the last entry is written
                                           // after it. paint_color has range-checked `index`
                                           // before this runs.
                                           for (int32_t i = 1; i < n - 1; ++i) e[i] = ~c;
                                           e[0] = 0;
                                           if (index != 0) e[index] = c;
                                           e[n - 1] = ~0u;
                                       });
    return rc ? PRXFORM_FAIL(state, rc) : IPS_OK;
}

IPErrorCode pixrPaintMaskedColor2(IPWState* state, Pixr* maskA, Pixr* maskB, int32_t depth,
                                  const uint8_t colour[4], int32_t index1, uint8_t index2,
                                  Pixr** dest) {
    if (!colour) return PRXFORM_FAIL(state, IPW_NULL_POINTER);
    const uint32_t c = entry_of(colour);
    const IPErrorCode rc = paint_color(state, maskA, maskB, depth, index1, index2, dest,
                                       [&](uint32_t* e, int32_t n) {
                                           // Later writes win here as well, with different results
                                           // at the ends. An index1 of 0 replaces the zero entry
                                           // with the colour, an index1 of n - 1 ends as all ones,
                                           // and index2 overrides everything, including the last
                                           // entry and an equal index1. Its value has four equal
                                           // bytes, so it is the same in either byte order.
                                           e[0] = 0;
                                           for (int32_t i = 1; i < n; ++i) e[i] = ~c;
                                           e[index1] = c;
                                           e[n - 1] = ~0u;
                                           e[index2] = 0x01010101u;
                                       });
    return rc ? PRXFORM_FAIL(state, rc) : IPS_OK;
}

}  // extern "C"
