// Banded binarization with halftone separation: every vertical strip of a band is
// thresholded at its own smoothed edge threshold, the page is error-diffused beside it,
// and each buffer of rows takes the diffused pixels inside the halftone regions found in
// its thresholded rows (or, without the halftone flag, everywhere but near strokes).
#include "pixr_binarize_bands.h"

#include "pixr_autothresh.h"
#include "pixr_clean.h"
#include "pixr_floyd.h"
#include "pixr_halftone.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"
#include "pixr_resconv.h"
#include "pixr_threshold.h"

#include "binarize_steps.h"
#include "ipshared/i_utils.h"
#include "morph7.h"
#include "pixr_holder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using convpipe::ip::AllocSet;
using convpipe::ip::PredefinedRefs;
using convpipe::ip::state_free;
using namespace convpipe::ip::binarize;

namespace {

// Number of the predefined structuring element that flush looks up to mark strokes; begin asks for
// it too, so a failure to get it shows before any row is processed.
constexpr int32_t edge_element = 41;
// Counted in input rows. band_rows rejects taller bands and begin sizes the buffers from it, so an
// accepted band fits once the buffers are emptied.
constexpr int32_t max_band_rows = 384;

// Expects a variable named st in the enclosing function.
#define FAIL(rc) IPW_FAIL_IN(st, module, (rc))

using Raster = convpipe::ip::RasterHolder;

// Narrows without a check; begin caps the output width and height at INT32_MAX / 2, so page sizes
// and row positions held in the state fit.
int32_t i32(intptr_t v) { return static_cast<int32_t>(v); }

// Input rows or columns to output ones: selector 1 gives 3/2 rounded down (65 becomes 97), 2
// doubles, and 0 leaves the count as it is.
int64_t scaled(int64_t n, intptr_t selector) {
    return selector == 1 ? n * 3 / 2 : selector == 2 ? n * 2 : n;
}

// The band (or a strip of it) at the output scale.
IPErrorCode to_output_scale(IPWState* st, Pixr* src, intptr_t selector, Pixr** dest) {
    // Only the ratio counts here, 200:300 or 1:2. Selector 0 would fall into the doubling branch,
    // so callers test for a nonzero selector first.
    const IPErrorCode rc = selector == 1 ? pixrConvertResolution(st, src, 200, 300, dest)
                                         : pixrConvertResolution(st, src, 1, 2, dest);
    return rc ? FAIL(rc) : IPS_OK;
}

// Also runs on a half-built state when begin fails. The output page is left alone because the
// state only borrows it. The ditherer is ended first, while the raster passed to it still exists.
void free_state(IPWState* st, HalftoneBandState* s) {
    if (s->floyd) (void)pixrFloydDitherEnd(st, 0, 0, &s->floyd, s->diffused ? s->diffused : s->thresholded);
    pixrDestroy(st, &s->diffused);
    pixrDestroy(st, &s->thresholded);
    pixrDestroy(st, &s->scaledBand);
    pixrDestroy(st, &s->heldRow);
    state_free(st, AllocSet::general, s->stripThresholds);
    state_free(st, AllocSet::general, s);
}

// Checks the arguments, then builds the state for one page. Nothing reaches the caller until every
// allocation has succeeded: the page and the state are handed over together at the end.
IPErrorCode begin(IPWState* st, int32_t width, int32_t height, int32_t depth, int32_t resolution,
                  int32_t selector, const uint8_t* tone, int32_t halftoneFlag, int32_t diffusionFlag,
                  int32_t cleaningFlag, Pixr** output, HalftoneBandState** out) {
    if (!output || !out) return FAIL(IPW_NULL_POINTER);
    if (selector < 0 || selector > 2) return FAIL(IPW_EXPANSION_UNSUPPORTED);
    if (depth != 4 && depth != 8) return FAIL(PIXR_BAD_DEPTH);
    if (width < 1 || height < 1 || whole_dpi(resolution) < 1) return FAIL(IPS_BAD_PARAMETER);
    // Diffusion is forced on when the halftone flag is off, because that branch of flush combines
    // the diffused buffer with the region mask and needs both. The tone table is then required as
    // well.
    const bool diffusion = diffusionFlag || !halftoneFlag;
    if (diffusion && !tone) return FAIL(IPW_NULL_POINTER);
    const int64_t ow = scaled(width, selector), oh = scaled(height, selector);
    // The sizes are computed in 64 bits and capped here, so the later casts to int32_t lose
    // nothing.
    if (ow > INT32_MAX / 2 || oh > INT32_MAX / 2) return FAIL(IPS_BAD_PARAMETER);
    // A page supplied by the caller must already have the output scale's exact size, one channel
    // and one bit a pixel; a null one is created further down.
    if (*output) {
        const Pixr* o = *output;
        const PixrBody& b = o->u.body;
        if (o->channelCount != 1 || b.depth != 1 || b.frame != frame || b.byteOrder != 0 || b.width != ow ||
            b.height != oh)
            return FAIL(IPW_BAD_DIMENSIONS);
    }
    const PredefinedRefs refs(st, {edge_element});
    if (const IPErrorCode rc = refs.status()) return FAIL(rc);

    auto* s = static_cast<HalftoneBandState*>(
        convpipe::ip::state_calloc(st, AllocSet::general, 1, sizeof(HalftoneBandState)));
    if (!s) return FAIL(IPS_NO_MEMORY);
    // Frees the partly built state on each early return below, until guard.s is set to null on
    // success.
    struct Guard {
        IPWState* st;
        HalftoneBandState* s;
        ~Guard() {
            if (s) free_state(st, s);
        }
    } guard{st, s};
    const int32_t dpi = whole_dpi(resolution);
    // The same scale as scaled(), kept as a fraction: 1/1, 3/2 or 2/1.
    const int32_t scale_num = selector == 1 ? 3 : selector == 2 ? 2 : 1, scale_den = selector == 1 ? 2 : 1;
    s->pageWidth = width;
    s->pageHeight = height;
    s->outputWidth = ow;
    s->outputHeight = oh;
    // Both widths divide evenly by the analysis reduction (4 or 2) and scale to whole pixels at
    // 3/2: 64 becomes 96 and 32 becomes 48.
    s->stripWidth = dpi >= 200 ? 64 : 32;
    s->scaledStripWidth = s->scaledStripWidth2 = s->stripWidth * scale_num / scale_den;
    s->resolution = resolution;
    s->depth = depth;
    // The 4 is reached by halving twice in threshold_strips, so another value here would need a
    // matching conversion there.
    s->analysisReduction = dpi >= 300 ? 4 : 2;
    s->selector = selector;
    // Room for one band of the greatest height at the output scale: 384, 576 or 768 rows for
    // selectors 0, 1 and 2.
    s->bufferRows = max_band_rows * scale_num / scale_den;
    s->lookaheadRows = 64 * scale_num / scale_den;
    s->halftoneFlag = halftoneFlag != 0;
    s->diffusionFlag = diffusion;
    s->cleaningFlag = cleaningFlag != 0;
    s->tone = tone;
    // The number of rows diffuse hands over in one block call: 64, 96 or 128 by selector.
    s->blockHeight = s->lookaheadRows;
    // A negative value means that no row is waiting for the one below it.
    s->heldRowDest = -1;
    // One entry a strip of the page, however wide.
    s->stripCount = (width + s->stripWidth - 1) / s->stripWidth;
    // The count rounds up, so a 1000-pixel page with 64-pixel strips has 16 entries, the last
    // covering 40 pixels.
    s->stripThresholds = static_cast<intptr_t*>(
        convpipe::ip::state_calloc(st, AllocSet::general, std::size_t(s->stripCount), sizeof(intptr_t)));
    if (!s->stripThresholds) return FAIL(IPS_NO_MEMORY);
    // Multiplied in 64 bits so that a large resolution value cannot overflow before the division.
    const int32_t ores = static_cast<int32_t>(int64_t{resolution} * scale_num / scale_den);
    if (diffusion)
        if (const IPErrorCode rc = pixrCreateSimpleClearFrame(st, i32(ow), i32(s->bufferRows), 1, ores, ores, frame,
                                                              &s->diffused))
            return FAIL(rc);
    if (const IPErrorCode rc = pixrCreateSimple(st, i32(ow), i32(s->bufferRows), 1, ores, ores, frame, &s->thresholded))
        return FAIL(rc);
    // Owns a newly created page until the handover below, so a failure does not leak it.
    Raster made{st};
    if (!*output)
        if (const IPErrorCode rc = pixrCreateSimple(st, i32(ow), i32(oh), 1, ores, ores, frame, &made.r))
            return FAIL(rc);
    // The state keeps a plain pointer to a page the caller owns, so the page must outlive the band
    // calls and the end call.
    s->output = made.r ? made.r : *output;
    if (made.r) *output = made.r;
    made.r = nullptr;
    *out = s;
    guard.s = nullptr;
    return IPS_OK;
}

// Thresholds every strip of the band at its smoothed edge threshold into the thresholded
// buffer at row `row`.
IPErrorCode threshold_strips(IPWState* st, HalftoneBandState* s, Pixr* band, int32_t row) {
    // Thresholds are measured on a reduced copy of the band but applied to its full-resolution
    // pixels; the strip index ties the two together.
    const PixrBody& b = band->u.body;
    const int32_t dpi = whole_dpi(i32(s->resolution));
    const int32_t f = i32(s->analysisReduction);
    intptr_t* T = s->stripThresholds;
    const intptr_t n = s->stripCount;
    // -1 marks a strip without a threshold. Strips that stay so are filled in by smooth_strips,
    // with the middle grey (128 at 8 bits) if the whole band has none.
    std::fill(T, T + n, intptr_t{-1});
    // A band too low for its reduction has no transitions to measure.
    if (b.height / f >= 2 && b.width / f >= 1) {
        Raster half{st}, reduced{st};
        if (const IPErrorCode rc = pixrConvertResolution(st, band, 2, 1, &half.r)) return FAIL(rc);
        Pixr* red = half.r;
        if (f == 4) {
            if (const IPErrorCode rc = pixrConvertResolution(st, half.r, 2, 1, &reduced.r)) return FAIL(rc);
            red = reduced.r;
        }
        const PixrBody& rb = red->u.body;
        // Strip width in the reduced raster: 64 / 4 = 16 pixels at 300 dpi, 64 / 2 = 32 at 200.
        const int32_t rsw = i32(s->stripWidth) / f;
        const int32_t min_contrast = dpi < 200 ? 28 : 64;
        const intptr_t top = (intptr_t{1} << s->depth) - 1;
        for (intptr_t i = 0; i < n; ++i) {
            const int32_t x = i32(i) * rsw;
            // The reduced raster may end before the last strip starts; that strip keeps -1 and
            // takes a neighbour's threshold.
            if (x >= rb.width) break;
            const Rect r{nullptr, nullptr, x, 0, std::min(rsw, rb.width - x), rb.height, {0, 0, 0, 0}};
            Raster strip{st};
            if (const IPErrorCode rc = pixrCropToRect(st, red, &r, &strip.r)) return FAIL(rc);
            int32_t t = -1;
            const Rect whole{nullptr, nullptr, 0, 0, r.width, r.height, {0, 0, 0, 0}};
            if (const IPErrorCode rc = pixrEdgeThreshold(st, strip.r, &whole, min_contrast, &t)) return FAIL(rc);
            // Low resolutions get a threshold raised by about a third and capped at the highest
            // grey: at 8 bits 120 becomes 159, and 200 would give 266 but stops at 255.
            if (dpi < 200 && t != -1) t = static_cast<int32_t>(std::min<intptr_t>(intptr_t{t} * 133 / 100, top));
            T[i] = t;
        }
    }
    smooth_strips(T, n, s->depth);
    // Advances by the real width of each converted strip, so the strips join without gaps or
    // overlaps whatever width the conversion returns.
    int32_t out_x = 0;
    for (intptr_t i = 0; i < n; ++i) {
        const int32_t x = i32(i * s->stripWidth);
        const Rect r{nullptr, nullptr, x, 0, std::min(i32(s->stripWidth), b.width - x), b.height, {0, 0, 0, 0}};
        Raster strip{st}, conv{st}, bits{st};
        if (const IPErrorCode rc = pixrCropToRect(st, band, &r, &strip.r)) return FAIL(rc);
        Pixr* grey = strip.r;
        // Each strip is scaled on its own from the unscaled band, which is why band_rows passes
        // the original band here and not its scaled copy.
        if (s->selector) {
            if (const IPErrorCode rc = to_output_scale(st, strip.r, s->selector, &conv.r)) return rc;
            grey = conv.r;
        }
        if (const IPErrorCode rc = pixrThreshold(st, grey, 0, i32(T[i]), IPW_THRESHOLD_INSIDE, &bits.r))
            return FAIL(rc);
        const PixrBody& bb = bits.r->u.body;
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, bits.r, RASTEROP_SRC, out_x, row, bb.width, bb.height,
                                                s->thresholded))
            return FAIL(rc);
        out_x += bb.width;
    }
    return IPS_OK;
}

// Diffuses the band's rows (at the output scale) into the diffused buffer from `row`. A
// row's diffusion reads the row below it, so a band's last row waits for the next band's
// first (or the end call) unless it is the page's last.
IPErrorCode diffuse(IPWState* st, HalftoneBandState* s, Pixr* grey, int32_t row, bool last_band) {
    const int32_t rows = grey->u.body.height;
    // Started on the first band because the begin call takes a grey raster; the same context then
    // runs through the page.
    if (!s->floyd) {
        const int32_t block = i32(s->blockHeight);
        if (const IPErrorCode rc = pixrFloydDitherBegin(st, grey, 0, 0, i32(s->outputWidth), s->tone, &block, &s->floyd))
            return FAIL(rc);
    }
    // For example, a 64-row band that is not the last diffuses 63 rows now and holds the 64th.
    const int32_t now = last_band ? rows : rows - 1;
    int32_t done = 0;
    // One block call covers the first blockHeight rows and single calls do the rest. At selector 0
    // a 384-row band in mid-page has 383 rows to do: 64 as a block and 319 singly.
    if (now >= s->blockHeight) {
        if (const IPErrorCode rc = pixrFloydDitherBand(st, row, grey, 0, 0, s->floyd, s->diffused)) return FAIL(rc);
        done = i32(s->blockHeight);
    }
    for (; done < now; ++done)
        if (const IPErrorCode rc = pixrFloydDitherRow(st, row + done, grey, 0, done, s->floyd, s->diffused))
            return FAIL(rc);
    if (last_band) return IPS_OK;
    // Hold the last row: row 0 of a two-row raster whose row 1 takes the next band's first.
    if (!s->heldRow) {
        const PixrBody& g = grey->u.body;
        if (const IPErrorCode rc = pixrCreateSimpleClearFrame(st, g.width, 2, g.depth, g.xResolution, g.yResolution,
                                                              frame, &s->heldRow))
            return FAIL(rc);
    }
    // The row is copied because the band belongs to the caller and the scaled copy is replaced on
    // the next call.
    if (const IPErrorCode rc = pixrRasterOp(st, 0, rows - 1, grey, RASTEROP_SRC, 0, 0, grey->u.body.width, 1,
                                            s->heldRow))
        return FAIL(rc);
    // A row number in the current buffer, so it holds only until the next flush.
    s->heldRowDest = row + rows - 1;
    return IPS_OK;
}

// Diffuses the held row, reading `next` (the next band's first row, or null for a clear
// row below the page) beneath it.
IPErrorCode diffuse_held(IPWState* st, HalftoneBandState* s, Pixr* next) {
    // Nothing is waiting before the first band or after the last one, so the call then does
    // nothing.
    if (!s->heldRow || s->heldRowDest < 0) return IPS_OK;
    Pixr* h = s->heldRow;
    const int32_t w = h->u.body.width;
    if (next) {
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, next, RASTEROP_SRC, 0, 1, w, 1, h)) return FAIL(rc);
    } else if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, 0, 1, w, 1, h)) {
        return FAIL(rc);
    }
    const int32_t dest = i32(s->heldRowDest);
    // Reset before the call, so the row cannot be diffused twice even if the call fails.
    s->heldRowDest = -1;
    if (const IPErrorCode rc = pixrFloydDitherRow(st, dest, h, 0, 0, s->floyd, s->diffused)) return FAIL(rc);
    return IPS_OK;
}

// The buffered rows into the output.
IPErrorCode flush(IPWState* st, HalftoneBandState* s) {
    // Clipped to what is left of the page, so surplus buffered rows are not written below its end.
    const int32_t rows = static_cast<int32_t>(std::min(s->bufferedRows, s->outputHeight - s->outputRowsWritten));
    const int32_t W = i32(s->outputWidth), BR = i32(s->bufferRows);
    const int32_t at = i32(s->outputRowsWritten);
    Pixr* thr = s->thresholded;
    const auto res = thr->u.body.xResolution;
    // The region mask over the buffer's full size: clear where no picture was found.
    Raster mask{st};
    if (s->diffusionFlag) {
        // Full buffer size, because the raster operations below run over the whole buffer and not
        // just its filled rows.
        if (const IPErrorCode rc = pixrCreateSimple(st, W, BR, 1, res, res, frame, &mask.r)) return FAIL(rc);
        const int32_t dpi = whole_dpi(i32(s->resolution));
        const int32_t factor = dpi >= 300 ? 4 : dpi >= 200 ? 2 : 1;
        const int32_t line = dpi >= 300 ? 6 : dpi >= 200 ? 3 : 2;
        const int32_t min_w = dpi >= 300 ? 90 : dpi >= 200 ? 45 : 33;
        const int32_t min_h = dpi >= 300 ? 15 : dpi >= 200 ? 8 : 5;
        Rect* regions = nullptr;
        Raster found{st};
        if (const IPErrorCode rc = pixrSegmentHalftone(st, thr, factor, line, 1, min_w, min_h, &regions, &found.r))
            return FAIL(rc);
        // Only the mask raster is used; the list of rectangles is released at once.
        rectListDestroy(st, &regions);
        // Without a found raster the mask stays as created. A found one is copied with its size
        // clipped, since it need not match the buffer.
        if (found.r) {
            const PixrBody& fb = found.r->u.body;
            if (const IPErrorCode rc =
                    pixrRasterOp(st, 0, 0, found.r, RASTEROP_SRC, 0, 0, std::min(fb.width, W), std::min(fb.height, BR), mask.r))
                return FAIL(rc);
        }
    }
    // Combines two buffers over their full size, changing dst in place.
    auto op = [&](Pixr* src, int32_t code, Pixr* dst) {
        return pixrRasterOp(st, 0, 0, src, static_cast<RasterOpCode>(code), 0, 0, W, BR, dst);
    };
    // Writes only the filled rows, placed below the rows already written to the page.
    auto to_output = [&](Pixr* src, int32_t code) {
        return rows > 0 ? pixrRasterOp(st, 0, 0, src, static_cast<RasterOpCode>(code), 0, at, W, rows, s->output) : 0;
    };
    Raster cleaned{st};
    Pixr* text = thr;
    if (s->halftoneFlag) {
        if (s->diffusionFlag) {
            // Diffused pixels are kept inside the mask and thresholded ones outside it, so the two
            // sets cannot overlap when they are merged in the output.
            if (const IPErrorCode rc = op(mask.r, RASTEROP_AND, s->diffused)) return FAIL(rc);
            if (const IPErrorCode rc = to_output(s->diffused, RASTEROP_SRC)) return FAIL(rc);
            if (const IPErrorCode rc = op(mask.r, RASTEROP_NOT_SRC_AND_DST, thr)) return FAIL(rc);
        }
        if (s->cleaningFlag) {
            // The result goes to a new raster, and the write below must therefore read text and
            // not thr.
            if (const IPErrorCode rc = pixrMorphLevelFilter(st, thr, s->diffusionFlag ? 4 : 2, &cleaned.r))
                return FAIL(rc);
            text = cleaned.r;
        }
        // With diffusion the copy above has already replaced these output rows. Without it this OR
        // is the only write, and it adds to whatever the rows hold.
        if (const IPErrorCode rc = to_output(text, RASTEROP_OR)) return FAIL(rc);
    } else {
        // Diffusion everywhere but near the strokes, where the strip thresholds decide.
        const PredefinedRefs refs(st, {edge_element});
        if (const IPErrorCode rc = refs.status()) return FAIL(rc);
        Strel* e = nullptr;
        if (const IPErrorCode rc = refs.lookup(edge_element, &e)) return FAIL(rc);
        Raster a{st}, b{st}, edges{st};
        // Erosion and dilation differ only near the borders of strokes, so their XOR marks those
        // borders; the second dilation widens the marks into a zone around them.
        if (const IPErrorCode rc = pixrErode(st, thr, e, &a.r)) return FAIL(rc);
        if (const IPErrorCode rc = pixrDilate(st, thr, e, &b.r)) return FAIL(rc);
        if (const IPErrorCode rc = op(a.r, RASTEROP_XOR, b.r)) return FAIL(rc);
        if (const IPErrorCode rc = pixrDilate(st, b.r, e, &edges.r)) return FAIL(rc);
        // Halftone regions are taken out of the stroke zone, so they are diffused throughout, even
        // where their dots look like edges.
        if (const IPErrorCode rc = op(mask.r, RASTEROP_NOT_SRC_AND_DST, edges.r)) return FAIL(rc);
        // The diffused buffer loses the zone and the thresholded one keeps only the zone. The copy
        // must come before the OR, since it overwrites the output rows.
        if (const IPErrorCode rc = op(edges.r, RASTEROP_NOT_SRC_AND_DST, s->diffused)) return FAIL(rc);
        if (const IPErrorCode rc = to_output(s->diffused, RASTEROP_SRC)) return FAIL(rc);
        if (const IPErrorCode rc = op(edges.r, RASTEROP_AND, thr)) return FAIL(rc);
        if (const IPErrorCode rc = to_output(thr, RASTEROP_OR)) return FAIL(rc);
    }
    s->outputRowsWritten += rows;
    s->bufferedRows = 0;
    // Region search and morphology read the whole buffer, so rows left from this fill would
    // disturb a later, shorter one.
    if (const IPErrorCode rc = pixrClear(st, thr)) return FAIL(rc);
    return IPS_OK;
}

// Order matters throughout: the held row is finished, the buffer emptied if it lacks room, and
// only then is the new band diffused and thresholded into the same rows of both buffers.
IPErrorCode band_rows(IPWState* st, HalftoneBandState* s, Pixr* band) {
    if (const IPErrorCode rc = pixrValidate(st, band, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return FAIL(rc);
    const PixrBody& b = band->u.body;
    if (b.depth != s->depth) return FAIL(PIXR_BAD_DEPTH);
    if (b.width != s->pageWidth || b.height > max_band_rows) return FAIL(IPS_TOO_WIDE);
    const int64_t E = scaled(b.height, s->selector);
    // Decided by counting output rows against the page height, so bands must arrive from top to
    // bottom.
    const bool last_band = s->rowsReceived + E >= s->outputHeight;

    Pixr* grey = band;
    if (s->diffusionFlag) {
        // Only diffusion needs the whole band scaled. The copy stays in the state until the next
        // band replaces it or the state is freed.
        if (s->selector) {
            pixrDestroy(st, &s->scaledBand);
            if (const IPErrorCode rc = to_output_scale(st, band, s->selector, &s->scaledBand)) return rc;
            grey = s->scaledBand;
        }
        // Must come before the flush below: the held row's place is in the buffer as now filled,
        // and flushing first would write the page without that row.
        if (const IPErrorCode rc = diffuse_held(st, s, grey)) return rc;
    }
    // With 64-row bands at selector 0, six fill the 384 rows and the seventh causes the flush.
    if (s->bufferRows - s->bufferedRows < E)
        if (const IPErrorCode rc = flush(st, s)) return rc;
    const int32_t row = i32(s->bufferedRows);
    if (s->diffusionFlag)
        if (const IPErrorCode rc = diffuse(st, s, grey, row, last_band)) return rc;
    if (const IPErrorCode rc = threshold_strips(st, s, band, row)) return rc;
    // Counted only after both buffers hold the band; until then row still marks where it goes.
    s->bufferedRows += E;
    s->rowsReceived += E;
    // A full buffer waits for the next band while its last row is held for diffusion.
    if (last_band)
        if (const IPErrorCode rc = flush(st, s)) return rc;
    return IPS_OK;
}

IPErrorCode end(IPWState* st, HalftoneBandState** bands) {
    if (!bands || !*bands) return FAIL(IPW_NULL_POINTER);
    HalftoneBandState* s = *bands;
    // After a failed band the remaining rows are neither diffused nor written, but everything is
    // still released.
    IPErrorCode result = static_cast<IPErrorCode>(s->failure);
    // Has work only when fewer rows came than the page height promised; the last row received is
    // then diffused above a clear row.
    if (!result && s->diffusionFlag) result = diffuse_held(st, s, nullptr);
    if (!result && s->bufferedRows > 0) result = flush(st, s);
    if (s->floyd) {
        const PixrBody& d = s->diffused->u.body;
        const IPErrorCode rc = pixrFloydDitherEnd(st, d.width, d.height, &s->floyd, s->diffused);
        // The first error is the one reported; a later one from the ditherer does not replace it.
        if (!result && rc) result = FAIL(rc);
    }
    // The output page stays with the caller, complete or not.
    free_state(st, s);
    *bands = nullptr;
    return result;
}

IPErrorCode whole_page(IPWState* st, Pixr* grey, int32_t selector, const uint8_t* tone, int32_t halftoneFlag,
                       int32_t diffusionFlag, int32_t cleaningFlag, Pixr** out) {
    if (const IPErrorCode rc = pixrValidate(st, grey, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return FAIL(rc);
    if (!out) return FAIL(IPW_NULL_POINTER);
    if (*out) return FAIL(IPW_EXPECTED_NULL);
    const PixrBody& g = grey->u.body;
    // The axis with the higher whole dpi supplies the resolution, passed on in its stored form.
    const int32_t res = whole_dpi(g.xResolution) >= whole_dpi(g.yResolution) ? g.xResolution : g.yResolution;
    // Both are released on each return; made gives up the page only on success.
    Raster band{st}, made{st};
    HalftoneBandState* s = nullptr;
    if (const IPErrorCode rc = begin(st, g.width, g.height, g.depth, res, selector, tone, halftoneFlag,
                                     diffusionFlag, cleaningFlag, &made.r, &s))
        return rc;
    IPErrorCode rc = IPS_OK;
    // 64 rows scale to exactly 96 at 3/2, so only the last band can round and the band counts add
    // up to the page: 150 rows give 96 + 96 + 33 = 225.
    for (int32_t y = 0; y < g.height && !rc; y += 64) {
        const int32_t n = std::min(64, g.height - y);
        // The raster is reused while the height stays the same, so at most two are made: for 150
        // rows, one of 64 and one of 22.
        if (!band.r || band.r->u.body.height != n) {
            pixrDestroy(st, &band.r);
            rc = pixrCreateSimpleClearFrame(st, g.width, n, g.depth, g.xResolution, g.yResolution, frame, &band.r);
            if (rc) {
                rc = FAIL(rc);
                break;
            }
        }
        rc = pixrRasterOp(st, 0, y, grey, RASTEROP_SRC, 0, 0, g.width, n, band.r);
        if (rc) rc = FAIL(rc);
        else rc = pixrHalftoneBand(st, s, band.r);
    }
    // Runs after a failure too, because it frees the state; the band error then takes precedence
    // over its result.
    const IPErrorCode erc = end(st, &s);
    if (!rc) rc = erc;
    if (rc) return rc;
    *out = made.r;
    made.r = nullptr;
    return IPS_OK;
}

#undef FAIL

}  // namespace

// Smooths the strip thresholds along the band: runs of four or more within the tolerance
// take their mean; shorter runs and the strip that ends a run become undefined and are
// then filled from their neighbours.
void convpipe::ip::binarize::smooth_strips(intptr_t* T, intptr_t n, intptr_t depth) {
    // Scaled to the grey range: 16 levels of 256, or 1 of 16.
    const intptr_t tolerance = depth == 8 ? 16 : 1;
    if (n >= 2) {
        intptr_t l = 0;
        while (l < n - 1) {
            // Strips are compared with the first of the run, not with their neighbour, so a slow
            // drift still ends it.
            intptr_t m = l + 1, sum = T[l];
            while (m < n && std::labs(T[m] - T[l]) <= tolerance) sum += T[m++];
            if (m < n) {
                if (m - l >= 4) {
                    // At 8 bits, 100, 104, 98, 102, 180 becomes four strips of 101 and an
                    // undefined one, and the search goes on after it.
                    std::fill(T + l, T + m, sum / (m - l));
                    T[m] = -1;
                    l = m + 1;
                } else {
                    // Only two strips are dropped before trying again, as a longer run may start
                    // at the third. When the run is a single strip, the second one dropped is the
                    // strip that ended it.
                    T[l] = T[l + 1] = -1;
                    l += 2;
                }
            } else if (n - l >= 4) {
                std::fill(T + l, T + n, sum / (n - l));
                break;
            } else {
                // A short tail is dropped strip by strip, but the loop stops before the last
                // strip, which keeps its value: a page of 100, 101, 102 ends up as 102 throughout
                // after the fill below.
                T[l] = -1;
                l += 1;
            }
        }
    }
    // The middle grey, 128 or 8, used only when no strip has a threshold.
    intptr_t last = (intptr_t{1} << depth) / 2;
    for (intptr_t i = 0; i < n;) {
        if (T[i] != -1) {
            last = T[i++];
            continue;
        }
        // T[i] to T[j - 1] is one undefined gap. At the page's left edge it takes the value after
        // it, at the right edge the value before it, and elsewhere it is split: for strips 4 to 6
        // the middle is (4 + 7) / 2 = 5, so 4 takes the left value and 5 and 6 the right.
        intptr_t j = i;
        while (j < n && T[j] == -1) ++j;
        for (intptr_t k = i; k < j; ++k)
            T[k] = j == n ? last : (i == 0 || k >= (i + j) / 2) ? T[j] : last;
        i = j;
    }
}


extern "C" {

IPErrorCode pixrHalftoneBandsBegin(IPWState* state, int32_t width, int32_t height, int32_t depth,
                                   int32_t resolution, int32_t selector, const uint8_t* tone, int32_t halftoneFlag,
                                   int32_t diffusionFlag, int32_t cleaningFlag, Pixr** output,
                                   HalftoneBandState** out) {
    return begin(state, width, height, depth, resolution, selector, tone, halftoneFlag, diffusionFlag,
                 cleaningFlag, output, out);
}

IPErrorCode pixrHalftoneBand(IPWState* state, HalftoneBandState* bands, Pixr* band) {
    IPWState* st = state;
    if (!bands) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    // A failed band leaves the page incomplete: the state stays for the end call.
    if (bands->failure) return IPW_FAIL_IN(st, module, static_cast<IPErrorCode>(bands->failure));
    // The first failure is stored in the state, so later bands are refused with the same code and
    // the end call returns it.
    const IPErrorCode rc = band_rows(state, bands, band);
    if (rc) bands->failure = rc;
    return rc;
}

// Must be called after failed bands too, since it releases the state; it also sets the caller's
// pointer to null.
IPErrorCode pixrHalftoneBandsEnd(IPWState* state, HalftoneBandState** bands) { return end(state, bands); }

// Counts rows at the output scale, not input rows: a 64-row band at selector 2 adds 128.
IPErrorCode pixrHalftoneBandsRowsReceived(IPWState* state, const HalftoneBandState* bands, int32_t* count) {
    IPWState* st = state;
    if (!bands || !count) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    *count = static_cast<int32_t>(bands->rowsReceived);
    return IPS_OK;
}

// Needs *out to be null on entry and sets it only when the whole page has succeeded.
IPErrorCode pixrBinarizeHalftone(IPWState* state, Pixr* grey, int32_t selector, const uint8_t* tone,
                                 int32_t halftoneFlag, int32_t diffusionFlag, int32_t cleaningFlag, Pixr** out) {
    return whole_page(state, grey, selector, tone, halftoneFlag, diffusionFlag, cleaningFlag, out);
}

}  // extern "C"
