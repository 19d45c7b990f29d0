// pixrBinarize: an adaptive threshold map measured at about 100 dpi in the windows where
// the page contrasts, spread by grey propagation and compared with the page.
#include "pixr_binarize.h"

#include "pixr_autothresh.h"
#include "pixr_components.h"
#include "pixr_expand.h"
#include "pixr_greymaskop.h"
#include "pixr_histogram.h"
#include "pixr_logic.h"
#include "pixr_ops.h"
#include "pixr_rescale.h"
#include "pixr_resconv.h"
#include "pixr_seedfill.h"
#include "pixr_sharpen.h"
#include "pixr_threshold.h"

#include "ipshared/i_utils.h"
#include "ipshared/i_vecrows.h"
#include "ipshared/i_vector.h"
#include "pixr_holder.h"
#include "binarize_steps.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

using convpipe::ip::AllocSet;
using convpipe::ip::state_free;
using convpipe::ip::DarkRunTally;
using convpipe::ip::DarkRunWindow;
using convpipe::ip::dark_runs8_windows;
using convpipe::ip::inverted_range8_words;
using convpipe::ip::VectorUnit;
using convpipe::ip::dark_runs8_window;
using convpipe::ip::vector_unit;
using namespace convpipe::ip::binarize;

namespace {

constexpr int32_t threshold_inside = 1000;
constexpr int32_t map_dpi = 50;
// Range images darker than this are strong contrast whatever the histogram says.
constexpr int32_t contrast_cap = 256 - 28;

#define FAIL(rc) IPW_FAIL_IN(st, module, (rc))

using Raster = convpipe::ip::RasterHolder;

// The deferred threshold of a box lives in its first extra word (its pixel count, which
// nothing reads after the boxes are listed).
int32_t& deferred_of(Rect* b) { return b->reserved[0]; }

// The box clipped to the image of b, empty where they do not meet.
Rect clip_to(IPWState* st, const Rect& box, const PixrBody& b) {
    Rect r = box;
    if (rectClip(st, 0, 0, b.width, b.height, &r) != IPS_OK) r.width = r.height = 0;
    return r;
}

// t[i] := i * n / d rounded down, for i in 0 .. d (n >= 0, d > 0), stepped by the quotient
// and the remainder rather than divided per entry.
void scale_table(int32_t* t, int32_t n, int32_t d) {
    const int32_t q = n / d, r = n % d;
    int32_t v = 0, rest = 0;
    for (int32_t i = 0; i <= d; ++i) {
        t[i] = v;
        v += q, rest += r;
        if (rest >= d) ++v, rest -= d;
    }
}

// Boxes are stamped into the map and its mask directly: a page has thousands, each a few
// bytes of a row, and a rectangle fill's raster operation costs far more to set up.
void stamp_level(IPWState* st, const PixrBody& b, const Rect& box, uint8_t level) {
    const Rect r = clip_to(st, box, b);
    // The bounds in locals: the byte stores could otherwise alias the clipped box, and
    // each would reload it.
    const int32_t x0 = r.x, x1 = r.x + r.width, y1 = r.y + r.height;
    // Inside whole words every byte takes the level, so their order does not matter.
    const int32_t w0 = std::min((x0 + 3) & ~3, x1), w1 = std::max(x1 & ~3, w0);
    const uint32_t word = level * 0x01010101u;
    for (int32_t y = r.y; y < y1; ++y) {
        uint8_t* row = b.framedOrigin + (std::ptrdiff_t{frame} + y) * b.stride + frame;
        for (int32_t x = x0; x < w0; ++x) row[x ^ 3] = level;
        for (int32_t x = w0; x < w1; x += 4) std::memcpy(row + x, &word, 4);
        for (int32_t x = w1; x < x1; ++x) row[x ^ 3] = level;
    }
}

void stamp_bits(IPWState* st, const PixrBody& b, const Rect& box) {
    const Rect r = clip_to(st, box, b);
    if (r.width <= 0) return;
    // Host-order words, the first pixel in the top bit; the frame is one word wide.
    const int32_t w0 = r.x / 32, w1 = (r.x + r.width - 1) / 32;
    const uint32_t head = ~0u >> (r.x % 32), tail = ~0u << (31 - (r.x + r.width - 1) % 32);
    for (int32_t y = r.y; y < r.y + r.height; ++y) {
        uint8_t* line = b.framedOrigin + (std::ptrdiff_t{frame} + y) * b.stride;
        auto* row = reinterpret_cast<uint32_t*>(line) + 1;
        if (w0 == w1) {
            row[w0] |= head & tail;
            continue;
        }
        row[w0] |= head;
        for (int32_t k = w0 + 1; k < w1; ++k) row[k] = ~0u;
        row[w1] |= tail;
    }
}

// The result of a page without a threshold map: clear, of the size the selector asks.
IPErrorCode empty_result(IPWState* st, Pixr* c, int32_t selector, Pixr** out) {
    Raster scaled{st};
    Pixr* like = c;
    if (selector != 0) {
        const IPErrorCode rc = selector == 1 ? pixrConvertResolution(st, c, 200, 300, &scaled.r)
                                             : pixrConvertResolution(st, c, 1, selector, &scaled.r);
        if (rc) return FAIL(rc);
        like = scaled.r;
    }
    const PixrBody& b = like->u.body;
    if (const IPErrorCode rc = pixrCreateSimple(st, b.width, b.height, 1, b.xResolution,
                                                b.yResolution, frame, out))
        return FAIL(rc);
    return IPS_OK;
}

IPErrorCode binarize(IPWState* st, Pixr* source, int32_t mode, int32_t ceiling, Pixr** out) {
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return FAIL(rc);
    if (!out) return FAIL(IPW_NULL_POINTER);
    if (*out) return FAIL(IPW_EXPECTED_NULL);
    const bool no_smoothing = (mode & no_smoothing_bit) != 0;
    const int32_t selector = no_smoothing ? (mode & 0x3FFF) : mode;
    Pixr* c = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, source, &c)) return FAIL(rc);
    const PixrBody& cb = c->u.body;
    const int32_t W = cb.width, H = cb.height;
    const int32_t r = std::max(whole_dpi(cb.xResolution), whole_dpi(cb.yResolution));

    // Work image G at about 100 dpi.
    Raster reduced{st};
    if (const IPErrorCode rc = work_image(st, c, r, &reduced.r)) return rc;
    Pixr* g = reduced.r ? reduced.r : c;
    const PixrBody& gb = g->u.body;
    const int32_t Gw = gb.width, Gh = gb.height;

    Raster contrast{st};
    if (const IPErrorCode rc = contrast_mask(st, g, ceiling, &contrast.r)) return rc;

    // Dark pages above 300 dpi are smoothed outside the contrast areas.
    Raster expanded{st};
    if (r > 300 && !no_smoothing) {
        Counts h{st};
        if (const IPErrorCode rc = pixrHistogram(st, g, nullptr, &h.h)) return FAIL(rc);
        const int64_t half = (int64_t{Gw} * Gh) >> 1;
        int32_t median = 0;
        for (int64_t run = h.h[0]; run < half && median < 255;) run += h.h[++median];
        if (median < dark_page_median)
            if (const IPErrorCode rc = pixrExpand(st, contrast.r, 4, &expanded.r)) return FAIL(rc);
    }

    // A work image under 2 x 2 pixels has no map: nothing is measured, so nothing is set.
    if (Gw < 2 || Gh < 2) return empty_result(st, c, selector, out);

    Boxes boxes{st};
    if (const IPErrorCode rc = pixrComponentBoxes(st, contrast.r, 2, 2, &boxes.head)) return FAIL(rc);
    pixrDestroy(st, &contrast.r);

    // Work-to-page coordinate tables in one block, and a count for each page row.
    const std::size_t table_entries = std::size_t(Gw) + 1 + std::size_t(Gh) + 1 + std::size_t(H) + 1;
    convpipe::ip::state_ptr<int32_t> block(
        static_cast<int32_t*>(convpipe::ip::state_malloc(st, AllocSet::general,
                                                         table_entries * sizeof(int32_t))),
        convpipe::ip::StateFree{st, AllocSet::general});
    if (!block) return FAIL(IPS_NO_MEMORY);
    int32_t* X = block.get();
    int32_t* Y = X + Gw + 1;
    scale_table(X, W, Gw);
    scale_table(Y, H, Gh);

    // Each box's edge thresholds on the work image first; where they differ enough, the
    // dark runs of its window on the page decide between them, all windows tallied in one
    // sweep down the page.
    enum : int32_t { unmeasured, upper, by_runs };
    int32_t box_count = 0;
    for (const Rect* b = boxes.head; b; b = b->next) ++box_count;
    const std::size_t per_box = sizeof(DarkRunWindow) + 3 * sizeof(int32_t);
    convpipe::ip::state_ptr<DarkRunWindow> windows(
        box_count ? static_cast<DarkRunWindow*>(convpipe::ip::state_malloc(
                        st, AllocSet::general, std::size_t(box_count) * per_box))
                  : nullptr,
        convpipe::ip::StateFree{st, AllocSet::general});
    if (box_count && !windows) return FAIL(IPS_NO_MEMORY);
    DarkRunWindow* win = windows.get();
    for (int32_t i = 0; i < box_count; ++i) new (win + i) DarkRunWindow{};
    int32_t* kind = reinterpret_cast<int32_t*>(win + box_count);
    int32_t* by_top = kind + box_count;
    int32_t* active = by_top + box_count;
    int32_t tallied = 0;
    int32_t i = 0;
    for (Rect* b = boxes.head; b; b = b->next, ++i) {
        deferred_of(b) = 0;
        kind[i] = unmeasured;
        // Boxes over about two inches, or flatter than 1:8, are not measured.
        if (b->width > 100 || b->height > 100 || b->width > 8 * b->height ||
            b->height > 8 * b->width)
            continue;
        int32_t x = std::max(2 * b->x, 0), y = std::max(2 * b->y, 0);
        int32_t w = 2 * b->width, h = 2 * b->height;
        if (x >= Gw) x = Gw - 1;
        if (y >= Gh) y = Gh - 1;
        if (x + w > Gw) w = Gw - x;
        if (y + h > Gh) h = Gh - y;
        const Rect window{nullptr, nullptr, x, y, w, h, {0, 0, 0, 0}};
        int32_t lo = 0, hi = 0;
        if (const IPErrorCode rc = pixrEdgeThresholdPair(st, g, &window, 1, &lo, &hi))
            return FAIL(rc);
        DarkRunWindow& d = win[i];
        d.lo = static_cast<unsigned>(lo), d.hi = static_cast<unsigned>(hi);
        kind[i] = upper;
        if (hi - lo > 8) {
            // The window on the page; raised at the top-left, it may reach two pixels past
            // the right or bottom edge, into the frame.
            d.top = std::max(Y[y] - 2, 0) + frame, d.rows = Y[h] + 2;
            d.first = std::max(X[x] - 2, 0) + frame, d.count = X[w] + 2;
            kind[i] = by_runs;
            active[tallied++] = i;
        }
    }
    // The windows by top row, counted into place: a pass over the page's rows costs less
    // than a sort's comparisons. Ties keep the box order.
    {
        int32_t* at = Y + Gh + 1;
        std::fill(at, at + H + 1, 0);
        for (int32_t k = 0; k < tallied; ++k) ++at[win[active[k]].top - frame + 1];
        for (int32_t row = 1; row <= H; ++row) at[row] += at[row - 1];
        for (int32_t k = 0; k < tallied; ++k) by_top[at[win[active[k]].top - frame]++] = active[k];
    }
    if (!dark_runs8_windows(cb.framedOrigin, cb.stride, cb.stride, win, tallied, by_top, active,
                            vector_unit()))
        for (int32_t k = 0; k < tallied; ++k) {
            DarkRunWindow& d = win[by_top[k]];
            d.tally = dark_tally(cb, d.first - frame, d.top - frame, d.count, d.rows,
                                 static_cast<int32_t>(d.lo), static_cast<int32_t>(d.hi));
        }
    pixrDestroy(st, &reduced.r);

    // The map and its mask are made only now: made before the sweep, which reads much of
    // the page, they would have left the cache before the boxes are stamped into them.
    Raster map{st}, known{st};
    if (const IPErrorCode rc = pixrCreateSimple(st, Gw / 2, Gh / 2, 8, map_dpi << 16,
                                                map_dpi << 16, frame, &map.r))
        return FAIL(rc);
    if (const IPErrorCode rc = pixrCreateSimple(st, Gw / 2, Gh / 2, 1, map_dpi << 16,
                                                map_dpi << 16, frame, &known.r))
        return FAIL(rc);
    i = 0;
    for (Rect* b = boxes.head; b; b = b->next, ++i) {
        if (kind[i] == unmeasured) continue;
        const DarkRunWindow& d = win[i];
        const int32_t lo = static_cast<int32_t>(d.lo), hi = static_cast<int32_t>(d.hi);
        const int32_t choice =
            kind[i] == by_runs ? choice_by_runs(d.tally, d.count, d.rows, lo, hi, true) : hi;
        if (choice < spread_limit) {
            stamp_level(st, map.r->u.body, *b, static_cast<uint8_t>(choice));
            stamp_bits(st, known.r->u.body, *b);
        } else {
            deferred_of(b) = lo;
        }
    }
    windows.reset();
    block.reset();

    // Spread the measured thresholds, then stamp the deferred ones inside their boxes.
    if (const IPErrorCode rc = pixrGreyPropagateDarken(st, known.r, 1, map.r)) return FAIL(rc);
    pixrDestroy(st, &known.r);
    for (Rect* b = boxes.head; b; b = b->next)
        if (deferred_of(b)) stamp_level(st, map.r->u.body, *b, static_cast<uint8_t>(deferred_of(b)));
    rectListDestroy(st, &boxes.head);

    Raster result{st};
    if (selector != 0) {
        Raster scaled{st};
        const IPErrorCode rc = selector == 1 ? pixrConvertResolution(st, c, 200, 300, &scaled.r)
                                             : pixrConvertResolution(st, c, 1, selector, &scaled.r);
        if (rc) return FAIL(rc);
        if (const IPErrorCode rc2 = pixrThresholdByMap(st, scaled.r, map.r, threshold_inside, &result.r))
            return FAIL(rc2);
    } else if (expanded.r) {
        // The page's own pixels inside the contrast areas, smoothed ones elsewhere.
        Raster a{st}, n{st}, s{st}, p1{st}, p2{st};
        if (const IPErrorCode rc = pixrRescale(st, expanded.r, W, H, &a.r)) return FAIL(rc);
        if (const IPErrorCode rc = pixrSetResolution(st, a.r, cb.xResolution, cb.yResolution))
            return FAIL(rc);
        pixrDestroy(st, &expanded.r);
        if (const IPErrorCode rc = pixrInvert(st, a.r, &n.r)) return FAIL(rc);
        if (const IPErrorCode rc = pixrSmooth3x3(st, c, 3, &s.r)) return FAIL(rc);
        if (const IPErrorCode rc = pixrGrayMaskOp(st, s.r, a.r, 28, &p1.r)) return FAIL(rc);
        pixrDestroy(st, &s.r);
        if (const IPErrorCode rc = pixrGrayMaskOp(st, c, n.r, 28, &p2.r)) return FAIL(rc);
        pixrDestroy(st, &n.r);
        pixrDestroy(st, &a.r);
        if (const IPErrorCode rc = pixrLogicOp(st, p1.r, LOGIC_OR, p2.r)) return FAIL(rc);
        pixrDestroy(st, &p1.r);
        if (const IPErrorCode rc = pixrThresholdByMap(st, p2.r, map.r, threshold_inside, &result.r))
            return FAIL(rc);
    } else {
        if (const IPErrorCode rc = pixrThresholdByMap(st, c, map.r, threshold_inside, &result.r))
            return FAIL(rc);
    }
    *out = result.r;
    result.r = nullptr;
    return IPS_OK;
}

#undef FAIL

}  // namespace

extern "C" IPErrorCode pixrBinarize(IPWState* state, Pixr* source, int32_t mode, int32_t ceiling,
                                    Pixr** out) {
    return binarize(state, source, mode, ceiling, out);
}

namespace convpipe::ip::binarize {

#define FAIL(rc) IPW_FAIL_IN(st, module, (rc))

int32_t whole_dpi(int32_t res) { return static_cast<int32_t>((int64_t{res} + 0x8000) >> 16); }

int32_t work_factor(int32_t r) { return r > 300 ? 4 : r >= 250 ? 3 : r >= 150 ? 2 : 1; }

IPErrorCode work_image(IPWState* st, Pixr* c, int32_t r, Pixr** work) {
    switch (work_factor(r)) {
        case 4: {
            Raster half{st};
            if (const IPErrorCode rc = pixrConvertResolution(st, c, 2, 1, &half.r)) return FAIL(rc);
            if (const IPErrorCode rc = pixrConvertResolution(st, half.r, 2, 1, work)) return FAIL(rc);
            return IPS_OK;
        }
        case 3:
            if (const IPErrorCode rc = pixrConvertResolution(st, c, 3, 1, work)) return FAIL(rc);
            return IPS_OK;
        case 2:
            if (const IPErrorCode rc = pixrConvertResolution(st, c, 2, 1, work)) return FAIL(rc);
            return IPS_OK;
        default: return IPS_OK;
    }
}

IPErrorCode contrast_mask(IPWState* st, Pixr* g, int32_t ceiling, Pixr** mask) {
    // Range image R, inverted so that strong local contrast is dark: 255 minus the 2 x 2
    // maximum less the 2 x 2 minimum, made in one pass rather than as four rasters.
    Raster range{st};
    const PixrBody& gb = g->u.body;
    if (const IPErrorCode rc = pixrCreateSimple(st, gb.width / 2, gb.height / 2, 8,
                                                gb.xResolution / 2, gb.yResolution / 2, frame,
                                                &range.r))
        return FAIL(rc);
    {
        const PixrBody& rb = range.r->u.body;
        const VectorUnit unit = vector_unit();
        for (int32_t y = 0; y < rb.height; ++y) {
            const uint8_t* top = gb.framedOrigin + (std::ptrdiff_t{frame} + 2 * y) * gb.stride + frame;
            const uint8_t* bottom = top + gb.stride;
            uint8_t* out = rb.framedOrigin + (std::ptrdiff_t{frame} + y) * rb.stride + frame;
            const int32_t done = 32 * inverted_range8_words(top, bottom, out, rb.width / 32, unit);
            for (int32_t x = done; x < rb.width; ++x) {
                const uint8_t p[4] = {top[(2 * x) ^ 3], top[(2 * x + 1) ^ 3], bottom[(2 * x) ^ 3],
                                      bottom[(2 * x + 1) ^ 3]};
                const auto [lo, hi] = std::minmax_element(p, p + 4);
                out[x ^ 3] = static_cast<uint8_t>(255 - (*hi - *lo));
            }
        }
    }

    // Contrast threshold t, raised so that at least 4 % of R lies at or below it, but
    // never above the ceiling.
    int32_t t = 0;
    if (const IPErrorCode rc = pixrCCThreshold(st, range.r, 20, 0, &t)) return FAIL(rc);
    if (t > contrast_cap) {
        t = contrast_cap;
    } else if (t < 256 - int64_t{ceiling} && t < ceiling && t < 255) {
        // Only a threshold below the ceiling is raised: at or above it the histogram
        // would be counted for nothing.
        Counts h{st};
        if (const IPErrorCode rc = pixrHistogram(st, range.r, nullptr, &h.h)) return FAIL(rc);
        int64_t total = 0, part = 0;
        for (int v = 0; v < 256; ++v) total += h.h[v];
        for (int v = 0; v <= t; ++v) part += h.h[v];
        while (part < total / 25 && t < ceiling && t < 255) part += h.h[++t];
    }
    if (const IPErrorCode rc = pixrThreshold(st, range.r, 0, t, threshold_inside, mask))
        return FAIL(rc);
    return IPS_OK;
}

DarkRunTally dark_tally(const PixrBody& c, int32_t x, int32_t y, int32_t w, int32_t h, int32_t lo,
                        int32_t hi) {
    DarkRunTally t;
    const uint8_t* top = c.framedOrigin + static_cast<std::ptrdiff_t>(y + frame) * c.stride;
    if (!dark_runs8_window(top, c.stride, c.stride, h, x + frame, w, static_cast<unsigned>(lo),
                           static_cast<unsigned>(hi), t, vector_unit())) {
        for (int32_t j = 0; j < h; ++j) {
            const unsigned char* row = top + static_cast<std::ptrdiff_t>(j) * c.stride;
            int prev = 256;  // the window's first pixel starts a run
            for (int32_t i = x + frame, end = x + frame + w; i < end; ++i) {
                const int p = row[i ^ 3];
                t.at_or_below_lo += p <= lo;
                t.runs_below_lo += (p < lo) & (prev >= lo);
                t.runs_below_hi += (p < hi) & (prev >= hi);
                prev = p;
            }
        }
    }
    return t;
}

int32_t choice_by_runs(const DarkRunTally& t, int32_t w, int32_t h, int32_t lo, int32_t hi,
                       bool atHalf) {
    if (t.runs_below_hi - t.runs_below_lo > std::max<int64_t>(t.runs_below_lo >> 3, 2)) return lo;
    const int64_t half = int64_t{h} * w / 2;
    if (atHalf ? t.at_or_below_lo >= half : t.at_or_below_lo > half) return lo;
    return hi;
}

int32_t choose_on_page(const PixrBody& c, int32_t x, int32_t y, int32_t w, int32_t h, int32_t lo,
                       int32_t hi, bool atHalf) {
    return choice_by_runs(dark_tally(c, x, y, w, h, lo, hi), w, h, lo, hi, atHalf);
}

#undef FAIL

}  // namespace convpipe::ip::binarize
