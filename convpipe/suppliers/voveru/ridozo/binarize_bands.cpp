// The adaptive binarizer band by band: each band is analysed at about 100 dpi as the whole
// page would be, its thresholds spread over a map of its own work size that starts from
// the previous band's last map row, and its rows written into the page's output.
#include "pixr_binarize_bands.h"

#include "pixr_autothresh.h"
#include "pixr_components.h"
#include "pixr_expand.h"
#include "pixr_greymaskop.h"
#include "pixr_histogram.h"
#include "pixr_logic.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"
#include "pixr_rescale.h"
#include "pixr_resconv.h"
#include "pixr_sharpen.h"
#include "pixr_threshold.h"
#include "ipgreyprop.h"
#include "strel_manager.h"

#include "binarize_steps.h"
#include "morph7.h"
#include "ipshared/i_utils.h"
#include "pixr_holder.h"

#include <algorithm>
#include <cstdint>

using convpipe::ip::AllocSet;
using convpipe::ip::state_free;
using namespace convpipe::ip::binarize;

namespace {

// Binarizes a page that arrives as successive full-width bands, top to bottom. The begin call
// checks the sizes, builds the state and sets up the output; each band call measures thresholds,
// spreads them and writes its rows at rowsDone; the end call picks the final rendition and frees
// the state. What passes between bands is the last map row with its distances, the row count and,
// when smoothing, a histogram of the page. A failed band blocks further bands, and the end call is
// still needed to free the state.
constexpr int32_t noclip = RASTEROP_NOCLIP;

// Expects a variable named st in scope wherever it is used.
#define FAIL(rc) IPW_FAIL_IN(st, module, (rc))

using Raster = convpipe::ip::RasterHolder;

// Narrows the wide fields of the state. The output sizes were checked against INT32_MAX in begin,
// so they fit.
int32_t i32(intptr_t v) { return static_cast<int32_t>(v); }

// Rows or columns of the output for n of the page.
int64_t scaled(int64_t n, int32_t selector) {
    // Rounds down: for selector 1, 101 rows become 151; for selector 2 they become 202.
    return selector == 1 ? n * 3 / 2 : selector >= 2 ? n * selector : n;
}

// A table entry; past the table (a band taller than the page) by the same rule.
int32_t table_at(const intptr_t* table, intptr_t entries, int64_t size, int64_t work, int64_t i) {
    // The tables hold work + 2 entries. Without this branch a tall band would read beyond them.
    if (i < entries) return i32(table[i]);
    return static_cast<int32_t>(work > 0 ? i * size / work : i);
}

// yTable is not freed on its own because it points into the block of xTable. The output raster is
// not freed either: it belongs to the caller.
void free_state(IPWState* st, BinarizeBandState* s) {
    pixrDestroy(st, &s->thresholdMap);
    pixrDestroy(st, &s->distanceMap);
    pixrDestroy(st, &s->carriedMapRow);
    pixrDestroy(st, &s->carriedDistanceRow);
    pixrDestroy(st, &s->smoothed);
    state_free(st, AllocSet::general, s->pageHistogram);
    state_free(st, AllocSet::general, s->xTable);
    state_free(st, AllocSet::general, s);
}

// A caller's output raster must be 1-bit, one channel, frame 32 and of the output size.
IPErrorCode check_output(IPWState* st, const Pixr* out, int64_t w, int64_t h) {
    if (out->channelCount != 1) return FAIL(IPW_BAD_DIMENSIONS);
    const PixrBody& b = out->u.body;
    if (b.depth != 1 || b.frame != frame || b.byteOrder != 0 || b.width != w || b.height != h)
        return FAIL(IPW_BAD_DIMENSIONS);
    return IPS_OK;
}

// All arguments are checked before anything is allocated. *output may be null, in which case a
// raster is made, or a fitting raster of the caller's.
IPErrorCode begin(IPWState* st, int32_t width, int32_t height, int32_t depth, int32_t resolution,
                  int32_t mode, int32_t ceiling, Pixr** output, BinarizeBandState** out) {
    if (!output || !out) return FAIL(IPW_NULL_POINTER);
    const bool no_smoothing = (mode & no_smoothing_bit) != 0;
    // Bit 14 clear: the whole word is the selector, so a word with high bits set asks for
    // an output far past any scale the conversion has.
    const int32_t selector = no_smoothing ? (mode & 0x3FFF) : mode;
    if (selector < 0 || selector > 2) return FAIL(IPW_EXPANSION_UNSUPPORTED);
    if (depth != 8) return FAIL(PIXR_BAD_DEPTH);
    if (width < 1 || height < 1 || whole_dpi(resolution) < 1) return FAIL(IPS_BAD_PARAMETER);
    const int64_t ow = scaled(width, selector), oh = scaled(height, selector);
    // Computed in 64 bits and refused here, because the sizes are later narrowed to 32 bits.
    if (ow > INT32_MAX || oh > INT32_MAX) return FAIL(IPS_BAD_PARAMETER);
    if (*output)
        if (const IPErrorCode rc = check_output(st, *output, ow, oh)) return rc;

    const convpipe::ip::PredefinedRefs refs(st, {41});
    if (const IPErrorCode rc = refs.status()) return FAIL(rc);

    auto* s = static_cast<BinarizeBandState*>(
        convpipe::ip::state_calloc(st, AllocSet::general, 1, sizeof(BinarizeBandState)));
    if (!s) return FAIL(IPS_NO_MEMORY);
    // Frees the half-built state on every early return below. It is disarmed only once the caller
    // has been given the state.
    struct Guard {
        IPWState* st;
        BinarizeBandState* s;
        ~Guard() {
            if (s) free_state(st, s);
        }
    } guard{st, s};
    s->pageWidth = width;
    s->pageHeight = height;
    s->outputWidth = ow;
    s->outputHeight = oh;
    s->resolution = resolution;
    s->depth = depth;
    s->selector = selector;
    s->ceiling = ceiling;
    s->noSmoothing = no_smoothing;
    const int32_t f = work_factor(whole_dpi(resolution));
    // Rounds down: 2551 pixels at 300 dpi have factor 3 and give 850 work columns.
    s->workWidth = width / f;
    s->workHeight = height / f;
    // Each table runs from 0 to its work size plus 1, and both share one allocation, the rows
    // after the columns.
    const std::size_t entries = std::size_t(s->workWidth) + 2 + std::size_t(s->workHeight) + 2;
    s->xTable = static_cast<intptr_t*>(
        convpipe::ip::state_malloc(st, AllocSet::general, entries * sizeof(intptr_t)));
    if (!s->xTable) return FAIL(IPS_NO_MEMORY);
    s->yTable = s->xTable + s->workWidth + 2;
    // Maps a work coordinate to the page so that the far edges meet: with 2551 over 850, entry 425
    // is 1275 and entry 850 is 2551. A page narrower than the factor has no work columns, and the
    // identity avoids dividing by zero.
    for (intptr_t i = 0; i <= s->workWidth + 1; ++i)
        s->xTable[i] = s->workWidth ? intptr_t(int64_t{i} * width / s->workWidth) : i;
    for (intptr_t j = 0; j <= s->workHeight + 1; ++j)
        s->yTable[j] = s->workHeight ? intptr_t(int64_t{j} * height / s->workHeight) : j;

    // The smoothed rendition is only ever made at the page's own scale.
    const bool smoothing = whole_dpi(resolution) > 300 && !no_smoothing && selector == 0;
    Raster made{st};
    if (!*output) {
        const int32_t res = static_cast<int32_t>(scaled(resolution, selector));
        if (const IPErrorCode rc = pixrCreateSimple(st, i32(ow), i32(oh), 1, res, res, frame, &made.r))
            return FAIL(rc);
    }
    // The state only borrows this raster. The caller must keep it alive until the end call, since
    // every band writes into it.
    s->output = made.r ? made.r : *output;
    if (smoothing) {
        // Whether the page is dark is known only after the last band, so both renditions are built
        // side by side and the end call chooses.
        if (const IPErrorCode rc = pixrCreateLike(st, s->output, &s->smoothed)) return FAIL(rc);
        s->pageHistogram = static_cast<uint32_t*>(
            convpipe::ip::state_calloc(st, AllocSet::general, 256, sizeof(uint32_t)));
        if (!s->pageHistogram) return FAIL(IPS_NO_MEMORY);
    }
    // Handed over only when nothing can fail any more. Until then the holder would destroy the new
    // raster and the caller's pointer stays unchanged.
    if (made.r) *output = made.r;
    made.r = nullptr;
    *out = s;
    guard.s = nullptr;
    return IPS_OK;
}

// Copies column sx into columns dx .. dx + n - 1, or row sy (x from -4, width + 8) into
// rows dy .. dy + n - 1, of the same raster, frame included.
IPErrorCode replicate_columns(IPWState* st, Pixr* r, int32_t sx, int32_t dx, int32_t n) {
    // Only image rows are copied, not the frame's corners; replicate_rows fills those if it runs
    // afterwards. No clipping, since the destination may lie in the frame.
    for (int32_t k = 0; k < n; ++k)
        if (const IPErrorCode rc = pixrRasterOp(st, sx, 0, r, static_cast<RasterOpCode>(RASTEROP_SRC | noclip),
                                                dx + k, 0, 1, r->u.body.height, r))
            return FAIL(rc);
    return IPS_OK;
}

IPErrorCode replicate_rows(IPWState* st, Pixr* r, int32_t margin, int32_t sy, int32_t dy, int32_t n) {
    // The margin widens the copied row on both sides, so the frame columns filled beforehand are
    // carried into the corners.
    for (int32_t k = 0; k < n; ++k)
        if (const IPErrorCode rc = pixrRasterOp(st, -margin, sy, r, static_cast<RasterOpCode>(RASTEROP_SRC | noclip),
                                                -margin, dy + k, r->u.body.width + 2 * margin, 1, r))
            return FAIL(rc);
    return IPS_OK;
}

// Makes the two maps of the band's work size, reusing the previous band's when the size
// is the same, and starts them: every distance unknown, row 0 the carried rows.
IPErrorCode start_maps(IPWState* st, BinarizeBandState* s, int32_t mw, int32_t mh) {
    Pixr*& map = s->thresholdMap;
    Pixr*& dist = s->distanceMap;
    // In practice only the height changes, as with a shorter last band: band_rows insists on the
    // page's width, so the carried rows always fit. The maps are made and dropped as a pair, so
    // testing one is enough.
    if (map && (map->u.body.width != mw || map->u.body.height != mh)) {
        pixrDestroy(st, &map);
        pixrDestroy(st, &dist);
    }
    const int32_t res = i32(s->resolution);
    if (!map) {
        if (const IPErrorCode rc = pixrCreateSimple(st, mw, mh, 8, res, res, frame, &map)) return FAIL(rc);
        if (const IPErrorCode rc = pixrCreateSimpleClearFrame(st, mw, mh, 16, res, res, frame, &dist))
            return FAIL(rc);
    }
    // Sets all 16 bits, distance 65535. This has to come before the carried distances are copied
    // into row 0, or it would wipe them.
    if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_SET, 0, 0, mw, mh, dist))
        return FAIL(rc);
    // Absent for the first band, which starts without any known threshold.
    if (s->carriedMapRow) {
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, s->carriedMapRow, RASTEROP_SRC, 0, 0, mw, 1, map))
            return FAIL(rc);
        if (const IPErrorCode rc =
                pixrRasterOp(st, 0, 0, s->carriedDistanceRow, RASTEROP_SRC, 0, 0, mw, 1, dist))
            return FAIL(rc);
    }
    return IPS_OK;
}

// A box's work window: its map box doubled with one work pixel around, clamped to the
// work image.
Rect work_window(const Rect* b, int32_t gw, int32_t gh, bool clamp) {
    // A box at x 10 of width 5 gives x 19 and width 11, work pixels 19 to 29. At x 0 the start
    // cannot move left, so the extra pixel falls on the right: 0 to 10.
    int32_t x = std::max(2 * b->x - 1, 0), y = std::max(2 * b->y - 1, 0);
    int32_t w = 2 * b->width + 1, h = 2 * b->height + 1;
    // Clamping matters for boxes that start at 0 and span an image of even size, whose extra pixel
    // would reach one past the far edge.
    if (clamp) {
        if (x >= gw) x = gw - 1;
        if (y >= gh) y = gh - 1;
        if (x + w > gw) w = gw - x;
        if (y + h > gh) h = gh - y;
    }
    return Rect{nullptr, nullptr, x, y, w, h, {0, 0, 0, 0}};
}

// Fills the unmeasured parts of the map from the measured ones and the carried row, then saves the
// last row for the next band. Needs start_maps and the stamping of this band's boxes to have run.
IPErrorCode spread(IPWState* st, BinarizeBandState* s) {
    PixrBody& m = s->thresholdMap->u.body;
    PixrBody& d = s->distanceMap->u.body;
    if (const IPErrorCode rc = ipGreyPropagate(st, m.framedOrigin, m.width, m.height, m.stride, 8,
                                               d.framedOrigin, d.stride, 16))
        return FAIL(rc);
    uint8_t* grey = m.framedOrigin + std::ptrdiff_t{frame} * m.stride + frame;
    // Distances take two bytes each, so the left frame is 2 * frame bytes wide here against frame
    // bytes in the grey map.
    auto* dist = reinterpret_cast<const uint16_t*>(d.framedOrigin + std::ptrdiff_t{frame} * d.stride + 2 * frame);
    if (const IPErrorCode rc = ipGreyPropWeightRows(st, grey, m.width, m.height, m.stride, dist, d.stride))
        return FAIL(rc);
    // The next band starts from this one's last map row and its distances.
    const int32_t res = i32(s->resolution);
    if (!s->carriedMapRow) {
        if (const IPErrorCode rc = pixrCreateSimple(st, m.width, 1, 8, res, res, frame, &s->carriedMapRow))
            return FAIL(rc);
        if (const IPErrorCode rc = pixrCreateSimple(st, m.width, 1, 16, res, res, frame, &s->carriedDistanceRow))
            return FAIL(rc);
    }
    // Copied after the weighting, so the next band inherits finished thresholds, and before the
    // caller stamps the deferred levels, which therefore do not leak into it.
    if (const IPErrorCode rc = pixrRasterOp(st, 0, m.height - 1, s->thresholdMap, RASTEROP_SRC, 0, 0,
                                            m.width, 1, s->carriedMapRow))
        return FAIL(rc);
    if (const IPErrorCode rc = pixrRasterOp(st, 0, d.height - 1, s->distanceMap, RASTEROP_SRC, 0, 0,
                                            d.width, 1, s->carriedDistanceRow))
        return FAIL(rc);
    return IPS_OK;
}

// The band's own pixels inside the contrast areas, smoothed ones elsewhere, thresholded
// by the map into *dest.
IPErrorCode smoothed_rows(IPWState* st, Pixr* band, Pixr* expanded, Pixr* map, Pixr** dest) {
    const PixrBody& b = band->u.body;
    const auto copy = static_cast<RasterOpCode>(RASTEROP_SRC | noclip);
    // The 3 x 3 smoothing reads one row above and below the image, so the edge rows are repeated
    // into the frame first. This changes the frame of the caller's band.
    if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, band, copy, 0, -1, b.width, 1, band)) return FAIL(rc);
    if (const IPErrorCode rc = pixrRasterOp(st, 0, b.height - 1, band, copy, 0, b.height, b.width, 1, band))
        return FAIL(rc);
    Raster a{st}, n{st}, sm{st}, p1{st}, p2{st};
    if (const IPErrorCode rc = pixrRescale(st, expanded, b.width, b.height, &a.r)) return FAIL(rc);
    if (const IPErrorCode rc = pixrSetResolution(st, a.r, b.xResolution, b.yResolution)) return FAIL(rc);
    if (const IPErrorCode rc = pixrInvert(st, a.r, &n.r)) return FAIL(rc);
    if (const IPErrorCode rc = pixrSmooth3x3(st, band, 3, &sm.r)) return FAIL(rc);
    // p1 keeps the smoothed pixels outside the contrast areas and p2 the band's own pixels inside
    // them. Each pixel is zero in one of the two, so the OR into p2 joins them without mixing.
    if (const IPErrorCode rc = pixrGrayMaskOp(st, sm.r, a.r, 28, &p1.r)) return FAIL(rc);
    if (const IPErrorCode rc = pixrGrayMaskOp(st, band, n.r, 28, &p2.r)) return FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, p1.r, LOGIC_OR, p2.r)) return FAIL(rc);
    if (const IPErrorCode rc = pixrThresholdByMap(st, p2.r, map, IPW_THRESHOLD_INSIDE, dest)) return FAIL(rc);
    return IPS_OK;
}

IPErrorCode band_rows(IPWState* st, BinarizeBandState* s, Pixr* band, Rect* rect) {
    if (const IPErrorCode rc = pixrValidate(st, band, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8,
                                            PIXR_CHANNELS_1, PIXR_FRAME_32))
        return FAIL(rc);
    const PixrBody& bb = band->u.body;
    if (bb.width != s->pageWidth) return FAIL(IPS_TOO_WIDE);
    const int32_t W = bb.width, Hb = bb.height;
    const int32_t selector = i32(s->selector);
    // Limited to the rows still free in the output, so a last band reaching below the page is cut
    // off.
    const int32_t rows = static_cast<int32_t>(
        std::min<int64_t>(scaled(Hb, selector), s->outputHeight - s->rowsDone));
    // The height starts at 0 and is filled in only at the end, so a surplus or failing band
    // reports no rows written.
    if (rect) *rect = Rect{nullptr, nullptr, 0, i32(s->rowsDone), i32(s->outputWidth), 0, {0, 0, 0, 0}};
    if (rows <= 0) return IPS_OK;

    const int32_t r = whole_dpi(i32(s->resolution));
    const int32_t f = work_factor(r);
    const int32_t gw = W / f, gh = Hb / f;
    // The histogram doubles as the smoothing flag: begin allocates it only when the smoothed
    // rendition is wanted.
    const bool smoothing = s->pageHistogram != nullptr;

    Raster reduced{st}, expanded{st};
    Boxes boxes{st};
    Pixr* g = nullptr;
    // A band too low for a 2 x 2 range takes its thresholds from the carried row alone.
    if (gw >= 2 && gh >= 2) {
        if (const IPErrorCode rc = work_image(st, band, r, &reduced.r)) return rc;
        // At work factor 1 no reduced copy exists and the band itself is the work image, so the
        // edge replication below writes into the band's own frame.
        g = reduced.r ? reduced.r : band;
        Raster contrast{st};
        if (const IPErrorCode rc = contrast_mask(st, g, i32(s->ceiling), &contrast.r)) return rc;
        if (smoothing) {
            Counts h{st};
            if (const IPErrorCode rc = pixrHistogram(st, g, nullptr, &h.h)) return FAIL(rc);
            // Counts add up over all bands, because the dark-page decision needs the median of the
            // whole page.
            for (int v = 0; v < 256; ++v) s->pageHistogram[v] += h.h[v];
            if (const IPErrorCode rc = pixrExpand(st, contrast.r, 4, &expanded.r)) return FAIL(rc);
        }
        if (const IPErrorCode rc = pixrComponentBoxes(st, contrast.r, 2, 2, &boxes.head)) return FAIL(rc);
        contrast.r = (pixrDestroy(st, &contrast.r), nullptr);
        // The window statistics may read up to a word past the work image's edges.
        if (const IPErrorCode rc = replicate_columns(st, g, 0, -4, 4)) return rc;
        if (const IPErrorCode rc = replicate_columns(st, g, gw - 1, gw, 4)) return rc;
        if (const IPErrorCode rc = replicate_rows(st, g, 4, 0, -2, 2)) return rc;
        if (const IPErrorCode rc = replicate_rows(st, g, 4, gh - 1, gh, 2)) return rc;
    }
    // A map needs at least one row and column even when the band is lower than one work pixel; row
    // 0 then holds the carried thresholds.
    const int32_t mw = std::max(gw, 1), mh = std::max(gh, 1);
    if (const IPErrorCode rc = start_maps(st, s, mw, mh)) return rc;

    // Must match the table sizes laid out in begin.
    const intptr_t x_entries = s->workWidth + 2, y_entries = s->workHeight + 2;
    auto X = [&](int64_t i) { return table_at(s->xTable, x_entries, s->pageWidth, s->workWidth, i); };
    auto Y = [&](int64_t j) { return table_at(s->yTable, y_entries, s->pageHeight, s->workHeight, j); };
    for (Rect* b = boxes.head; b; b = b->next) {
        // Zero means that nothing is deferred for this box; the pass after the spreading tests for
        // it.
        b->reserved[0] = 0;
        // Boxes over about two inches, or flatter than 1:10, are not measured.
        if (b->width > 100 || b->height > 100 || b->width > 10 * b->height || b->height > 10 * b->width)
            continue;
        const Rect window = work_window(b, gw, gh, true);
        int32_t lo = 0, hi = 0;
        if (const IPErrorCode rc = pixrEdgeThresholdPair(st, g, &window, 1, &lo, &hi)) return FAIL(rc);
        // With the two thresholds at most 8 apart the upper one is taken and the page itself is
        // not read.
        int32_t choice = hi;
        if (hi - lo > 8) {
            // The window on the band, kept inside it where the tables round past its edge.
            const int32_t px = std::min(X(window.x), W - 1), py = std::min(Y(window.y), Hb - 1);
            const int32_t pw = std::min(X(window.width), W - px), ph = std::min(Y(window.height), Hb - py);
            // If hi gives 12 dark runs and lo gives 8, the 4 extra exceed max(8 >> 3, 2) = 2 and
            // lo is chosen. With false, a window exactly half at or below lo keeps hi: 50 of 100
            // pixels is not enough.
            choice = choose_on_page(bb, px, py, pw, ph, lo, hi, false);
        }
        if (choice < spread_limit) {
            const uint8_t level[1] = {static_cast<uint8_t>(choice)};
            if (const IPErrorCode rc = pixrFillRect(st, s->thresholdMap, &window, level)) return FAIL(rc);
            // Distance 0 marks these pixels as measured, which makes them sources for the
            // spreading.
            if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, window.x, window.y,
                                                    window.width, window.height, s->distanceMap))
                return FAIL(rc);
        } else {
            // A level this high is not allowed to spread. The lower threshold is kept for the box
            // alone and stamped afterwards.
            b->reserved[0] = lo;
        }
    }
    // g may point at this raster, so it must not be read from here on.
    pixrDestroy(st, &reduced.r);
    if (const IPErrorCode rc = spread(st, s)) return rc;
    // Runs after the spreading, so that a deferred level stays within its own window and out of
    // the carried row.
    for (Rect* b = boxes.head; b; b = b->next)
        if (b->reserved[0]) {
            const Rect window = work_window(b, gw, gh, false);
            const uint8_t level[1] = {static_cast<uint8_t>(b->reserved[0])};
            if (const IPErrorCode rc = pixrFillRect(st, s->thresholdMap, &window, level)) return FAIL(rc);
        }
    rectListDestroy(st, &boxes.head);

    Raster result{st};
    if (selector != 0) {
        Raster conv{st};
        const IPErrorCode rc = selector == 1 ? pixrConvertResolution(st, band, 200, 300, &conv.r)
                                             : pixrConvertResolution(st, band, 1, selector, &conv.r);
        if (rc) return FAIL(rc);
        if (const IPErrorCode rc2 = pixrThresholdByMap(st, conv.r, s->thresholdMap, IPW_THRESHOLD_INSIDE, &result.r))
            return FAIL(rc2);
    } else {
        // The plain rendition is always made, even when smoothing, since the page may turn out not
        // to be dark.
        if (const IPErrorCode rc = pixrThresholdByMap(st, band, s->thresholdMap, IPW_THRESHOLD_INSIDE, &result.r))
            return FAIL(rc);
        if (smoothing) {
            Raster sm{st};
            // A band too low to have a contrast mask puts its plain rows into the smoothed
            // rendition too, so that one has no gap.
            Pixr* from = result.r;
            if (expanded.r) {
                if (const IPErrorCode rc = smoothed_rows(st, band, expanded.r, s->thresholdMap, &sm.r)) return rc;
                from = sm.r;
            }
            if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, from, RASTEROP_SRC, 0, i32(s->rowsDone),
                                                    i32(s->outputWidth), rows, s->smoothed))
                return FAIL(rc);
        }
    }
    if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, result.r, RASTEROP_SRC, 0, i32(s->rowsDone),
                                            i32(s->outputWidth), rows, s->output))
        return FAIL(rc);
    if (rect) rect->height = rows;
    // Advanced only after the rows are written; the next band lands directly below.
    s->rowsDone += rows;
    return IPS_OK;
}

// Releases the state and clears the caller's pointer even when a band has failed, and returns that
// failure.
IPErrorCode end(IPWState* st, BinarizeBandState** bands) {
    if (!bands || !*bands) return FAIL(IPW_NULL_POINTER);
    BinarizeBandState* s = *bands;
    IPErrorCode result = static_cast<IPErrorCode>(s->failure);
    if (!result && s->pageHistogram) {
        int64_t total = 0;
        for (int v = 0; v < 256; ++v) total += s->pageHistogram[v];
        // The median is the lowest level whose running count reaches half. With 1000 pixels and
        // counts of 300, 150 and 100 for levels 0 to 2, the sums are 300, 450 and 550, so it is 2.
        const int64_t half = total >> 1;
        int32_t median = 0;
        for (int64_t run = s->pageHistogram[0]; run < half && median < 255;) run += s->pageHistogram[++median];
        // If no band was analysed the histogram is empty and the median comes out as 0, which
        // would pass for a dark page; the test on total keeps the plain output.
        if (total > 0 && median < dark_page_median) {
            Pixr* out = s->output;
            // The existing output is passed as the destination, so the smoothed page replaces the
            // plain one in the raster the caller already holds.
            if (const IPErrorCode rc = pixrCopyAddFrame(st, s->smoothed, &out)) result = FAIL(rc);
        }
    }
    free_state(st, s);
    *bands = nullptr;
    return result;
}

#undef FAIL

}  // namespace

// On success the state must be given back through pixrBinarizeBandsEnd. On failure nothing is left
// for the caller to free.
extern "C" IPErrorCode pixrBinarizeBandsBegin(IPWState* state, int32_t width, int32_t height, int32_t depth,
                                              int32_t resolution, int32_t mode, int32_t ceiling,
                                              Pixr** output, BinarizeBandState** out) {
    return begin(state, width, height, depth, resolution, mode, ceiling, output, out);
}

// Bands must come in page order without gaps, because their position is taken from the rows
// already written and not from an argument.
extern "C" IPErrorCode pixrBinarizeBand(IPWState* state, BinarizeBandState* bands, Pixr* band, Rect* rect) {
    IPWState* st = state;
    if (!bands) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    // A failed band leaves the page incomplete: the state stays for the end call.
    if (bands->failure) return IPW_FAIL_IN(st, module, static_cast<IPErrorCode>(bands->failure));
    const IPErrorCode rc = band_rows(state, bands, band, rect);
    // Every failure sticks, including a band of the wrong width or format, so a rejected band
    // cannot be corrected and sent again.
    if (rc) bands->failure = rc;
    return rc;
}

// Must also be called after a failed band. For a dark page the output is final only after this
// call.
extern "C" IPErrorCode pixrBinarizeBandsEnd(IPWState* state, BinarizeBandState** bands) {
    return end(state, bands);
}
