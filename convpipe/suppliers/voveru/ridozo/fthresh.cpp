// Threshold finders that look at grey transitions or at the histogram under a mask of
// dark structure: the edge statistics of a window (a pair of candidates, or one value),
// the flank threshold, and the combined entry points with the component threshold.
#include "pixr_autothresh.h"

#include "ipplanes.h"
#include "ipw_tone.h"
#include "pixr_depth.h"
#include "pixr_expand.h"
#include "pixr_greymaskop.h"
#include "pixr_histogram.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_pageops.h"
#include "pixr_rescale.h"
#include "pixr_threshold.h"
#include "strel_manager.h"

#include "ipshared/i_utils.h"
#include "pixr_holder.h"

#include <algorithm>
#include <cstdint>

using convpipe::ip::AllocSet;
using convpipe::ip::state_free;

namespace {

using convpipe::ip::RasterHolder;

// Derives binarization thresholds from a 4-bit or 8-bit raster, measured on its reference channel.
// The flank search builds a coarse mask of text-like dark structure, takes the histogram under it
// and walks down the dark side of the highest peak until the slope flattens. The edge calls
// instead pass a checked window to statistics kernels, and the component threshold is computed
// elsewhere and only combined here. Helpers return bare codes, and the exported functions report
// them under this module name.
constexpr const char* module = "fthresh";
constexpr int32_t frame = 32;

struct Window {
    int32_t x, y, w, h;
};

// The statistics read whole words of the window's rows and the row below each; a window
// that leaves the image would read past the frame, so it is refused.
IPErrorCode window_of(const PixrBody& b, const Rect* rect, Window* out) {
    Window w{0, 0, b.width, b.height};
    if (rect) w = {rect->x, rect->y, rect->width, rect->height};
    // Sizes are known to be positive before the sums are formed, and the 64-bit sums keep a large
    // x plus w from wrapping into range.
    if (w.x < 0 || w.y < 0 || w.w <= 0 || w.h <= 0 || int64_t{w.x} + w.w > b.width ||
        int64_t{w.y} + w.h > b.height)
        return IPW_OUT_OF_BOUNDS;
    *out = w;
    return IPS_OK;
}

IPErrorCode reference(IPWState* st, Pixr* raster, Pixr** c) {
    if (const IPErrorCode rc = pixrValidate(st, raster, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_GENERAL_CHANNELS,
                                            PIXR_FRAME_32))
        return rc;
    return pixrGetReferenceChannel(st, raster, c);
}

// Frees an array on scope exit, so the many early returns in flank need no cleanup. It must not be
// copied, as both copies would free the same pointer.
struct ArrayHolder {
    IPWState* st;
    void* p = nullptr;
    ~ArrayHolder() { state_free(st, AllocSet::general, p); }
};

// The predefined elements of the structure mask, taken from the state's manager for one
// call and given back at its end.
constexpr int32_t mask_elements[] = {40, 42, 43, 15, 16};

struct Elements {
    IPWState* st;
    Strel* e40 = nullptr;
    Strel* e42 = nullptr;
    Strel* e43 = nullptr;
    Strel* e15 = nullptr;
    Strel* e16 = nullptr;
    int taken = 0;
    ~Elements() {
        // Gives back only as many elements as were counted, so a take() that stopped half way is
        // undone correctly.
        for (int i = 0; i < taken; ++i) strelMgrRelease(st, nullptr, mask_elements[i]);
    }
    IPErrorCode take() {
        if (const IPErrorCode rc = strelInitPredefinedSet(st)) return rc;
        // The slots follow the order of mask_elements; a change to one list needs the same change
        // in the other.
        Strel** slots[] = {&e40, &e42, &e43, &e15, &e16};
        for (int i = 0; i < 5; ++i) {
            if (const IPErrorCode rc = strelGetPredefined(st, mask_elements[i])) return rc;
            // Counted before the lookup, so an element whose lookup fails is still released.
            ++taken;
            if (const IPErrorCode rc = strelMgrLookup(st, mask_elements[i], slots[i])) return rc;
        }
        return IPS_OK;
    }
};

// Called between the expensive steps; callers treat a nonzero result as an error and stop.
IPErrorCode yield(IPWState* st) { return convpipe::ip::state_yield(st); }

struct Flank {
    int32_t threshold = 0, peak = 0, coverage = 0;
};

// The structure mask of the dark pixels at level h, at about 25 dpi: the reduced dark
// mask opened by a 2 x 2 brick, less what survives openings by long bars (the solid
// areas), closed and dilated.
IPErrorCode structure_mask(IPWState* st, Pixr* c, int32_t h, int32_t dpi, const Elements& el,
                           RasterHolder& q, int32_t* factor) {
    RasterHolder dark{st}, p{st};
    // Selects the grey values 0 to h - 1, so a lower h gives a smaller dark mask.
    if (const IPErrorCode rc = pixrThreshold(st, c, 0, h - 1, 1000, &dark.r)) return rc;
    // OR reductions down to about 50 dpi, then one of two pixels in four.
    struct Ranks { int32_t t2, t3, t4, factor; };
    // Each nonzero rank halves the size once, after a first step of rank 1, and factor is the
    // total reduction. A 100 dpi page takes two steps (factor 4), 200 dpi three (8) and 400 dpi
    // four (16), each ending at 25 dpi.
    const Ranks k = dpi <= 100 ? Ranks{2, 0, 0, 4} : dpi <= 200 ? Ranks{1, 2, 0, 8} : Ranks{1, 1, 2, 16};
    *factor = k.factor;
    if (const IPErrorCode rc = pixrReduceRankCascade(st, dark.r, 1, k.t2, k.t3, k.t4, &p.r)) return rc;
    pixrDestroy(st, &dark.r);
    if (const IPErrorCode rc = yield(st)) return rc;
    if (const IPErrorCode rc = pixrOpen(st, p.r, el.e40, &p.r)) return rc;
    // The two bar openings are chained, so q keeps only what survives both of them.
    if (const IPErrorCode rc = pixrOpen(st, p.r, el.e15, &q.r)) return rc;
    if (const IPErrorCode rc = pixrOpen(st, q.r, el.e16, &q.r)) return rc;
    // An opening never adds pixels, so q lies inside p and the XOR leaves exactly p without q.
    if (const IPErrorCode rc = pixrLogicOp(st, p.r, LOGIC_XOR, q.r)) return rc;
    pixrDestroy(st, &p.r);
    if (const IPErrorCode rc = yield(st)) return rc;
    if (const IPErrorCode rc = pixrClose(st, q.r, el.e42, &q.r)) return rc;
    return pixrDilate(st, q.r, el.e43, &q.r);
}

// The mask is built from the whole channel; rect narrows only the histogram. When a mask is wanted
// it is delivered before the histogram step, so the caller may hold one even if a later step
// fails.
IPErrorCode flank(IPWState* st, Pixr* raster, const Rect* rect, int32_t mask_wanted, Pixr** mask,
                  Flank* out) {
    Pixr* c = nullptr;
    if (const IPErrorCode rc = reference(st, raster, &c)) return rc;
    Elements el{st};
    if (const IPErrorCode rc = el.take()) return rc;
    const PixrBody& b = c->u.body;
    const int32_t d = b.depth, levels = 1 << d, quarter = levels / 4;
    // The search starts at mid-grey, 128 for 8 bits and 8 for 4 bits.
    int32_t h = 1 << (d - 1);
    // Resolutions are 16.16 fixed point, rounded to whole dpi by adding one half. The larger axis
    // decides the reduction.
    const int32_t dpi = std::max(static_cast<int32_t>((int64_t{b.xResolution} + 0x8000) >> 16),
                                 static_cast<int32_t>((int64_t{b.yResolution} + 0x8000) >> 16));
    RasterHolder q{st};
    int32_t factor = 4;
    for (;;) {
        if (const IPErrorCode rc = yield(st)) return rc;
        pixrDestroy(st, &q.r);
        if (const IPErrorCode rc = structure_mask(st, c, h, dpi, el, q, &factor)) return rc;
        int64_t n = 0;
        if (const IPErrorCode rc = pixrCountOnPixels(st, q.r, &n)) return rc;
        const int64_t area = int64_t{q.r->u.body.width} * q.r->u.body.height;
        // Enough structure means at least a tenth of the reduced area: 800 pixels on in a 100 x 80
        // mask are accepted.
        if (area <= 10 * n) {
            out->coverage = 1;
            break;
        }
        // Gives up once h is down to a third of the range. For 8 bits the levels tried are 128,
        // 112, 96 and 80, as 80 is not above 85; for 4 bits they are 8, 7, 6 and 5. The last mask
        // is still used, and coverage 0 reports that it was thin.
        if (h <= levels / 3) {
            out->coverage = 0;
            break;
        }
        h -= d == 8 ? 16 : 1;
    }
    RasterHolder big{st};
    const int32_t qw = q.r->u.body.width, qh = q.r->u.body.height;
    // Brings the mask back to image scale. Results narrower than 33 pixels take the rescaling
    // path: 8 columns at factor 4 give 32 and are rescaled, while 9 give 36 and are expanded.
    if (int64_t{qw} * factor >= 33) {
        if (const IPErrorCode rc = pixrExpand(st, q.r, factor, &big.r)) return rc;
    } else {
        if (const IPErrorCode rc = pixrRescale(st, q.r, qw * factor, qh * factor, &big.r)) return rc;
    }
    if (const IPErrorCode rc = yield(st)) return rc;
    if (mask_wanted) {
        // A raster supplied by the caller is written in place; otherwise a new framed copy is
        // made.
        if (*mask) {
            if (const IPErrorCode rc = pixrLogicOp(st, big.r, LOGIC_COPY, *mask)) return rc;
        } else {
            if (const IPErrorCode rc = pixrCopyAddFrame(st, big.r, mask)) return rc;
        }
    }
    pixrDestroy(st, &q.r);
    // The histogram under the mask; over a smaller rectangle, of a copy white outside it.
    ArrayHolder counts{st};
    {
        uint32_t* hist = nullptr;
        if (!rect) {
            if (const IPErrorCode rc = pixrHistogramMasked(st, c, big.r, nullptr, &hist)) return rc;
        } else {
            RasterHolder masked{st};
            if (const IPErrorCode rc = pixrGrayMaskOp(st, c, big.r, 16, &masked.r)) return rc;
            if (const IPErrorCode rc = pixrSetResolution(st, masked.r, b.xResolution, b.yResolution))
                return rc;
            const IPErrorCode rc = d == 4 ? pixrHistogramSampled(st, masked.r, rect, 4, &hist)
                                          : pixrHistogram(st, masked.r, rect, &hist);
            if (rc) return rc;
        }
        counts.p = hist;
    }
    pixrDestroy(st, &big.r);
    auto* hist = static_cast<uint32_t*>(counts.p);
    // Empties the pure white bin, which also receives the white fill outside the mask, so that it
    // does not win the peak search.
    if (d == 8) hist[255] = 0;
    ArrayHolder profile{st}, slope{st};
    profile.p = convpipe::ip::state_calloc(st, AllocSet::general, static_cast<std::size_t>(levels),
                                           sizeof(int32_t));
    if (!profile.p) return IPS_NO_MEMORY;
    auto* prof = static_cast<int32_t*>(profile.p);
    // Counts are unsigned and the profile is signed, so larger counts are capped instead of
    // turning negative.
    for (int32_t v = 0; v < levels; ++v) prof[v] = static_cast<int32_t>(std::min<uint32_t>(hist[v], INT32_MAX));
    if (const IPErrorCode rc = ipwFillEmptyBins(st, prof, levels)) return rc;
    int32_t* g = nullptr;
    const IPErrorCode filtered = ipwCurveFilter(st, prof, levels, 1, d == 8 ? 2 : 0, &g);
    // Stored before the result is tested, so an array handed out along with an error is freed too.
    slope.p = g;
    if (filtered) return filtered;
    int32_t j = 0;
    // The strict comparison keeps the darkest level when several bins tie for the peak.
    for (int32_t v = 1; v < levels; ++v)
        if (prof[v] > prof[j]) j = v;
    out->peak = j;
    // From the peak towards black, the first loop skips negative slopes and the second records the
    // largest value of the positive run that follows. That maximum sets the scale for the stopping
    // tests below.
    int32_t k = j, steepest = 0;
    while (k > 0 && g[k] < 0) --k;
    while (k > 0 && g[k] > 0) steepest = std::max(steepest, g[k]), --k;
    // A peak in the darkest quarter, below 64 or 4, leaves no flank to search, so the middle of
    // the range is returned.
    if (j < quarter) {
        out->threshold = d == 8 ? 128 : 8;
    } else {
        // A quarter of the steepest slope counts as flat. With steepest = 40 that is 10, and for 8
        // bits the first loop goes on down until a slope exceeds 12, which puts t on the flank.
        const int32_t s4 = steepest / 4;
        int32_t t = j;
        while (t > quarter && g[t] <= s4 + 2 && (d == 8 || g[t] <= 0)) --t;
        // Counts equal slopes in a row. The eighth equal positive slope raises repeats to 7 and
        // ends the walk, so a long even ramp does not carry t all the way down.
        int32_t repeats = 0, last = -1;
        while (t > quarter) {
            // Three flat slopes in a row mark the foot of the flank; a single dip does not. As t
            // stays above quarter, the index t - 2 is at least 3.
            if (g[t] < s4 && g[t - 1] < s4 && g[t - 2] < s4) break;
            if (g[t] == last) {
                if (++repeats > 6) break;
            } else {
                last = g[t];
                repeats = 0;
            }
            --t;
        }
        // Steps back two levels towards the peak: a foot at 150 gives 152, and a walk that reaches
        // the 8-bit limit of 64 gives 66.
        out->threshold = t + 2;
    }
    return yield(st);
}

}  // namespace

extern "C" {

IPErrorCode pixrFlankThreshold(IPWState* st, Pixr* raster, const Rect* rect, int32_t maskWanted,
                               int32_t* threshold, int32_t* zero, int32_t* peak, int32_t* done,
                               int32_t* coverage, Pixr** mask) {
    if (!threshold || !zero || !peak || !done || !coverage || (maskWanted && !mask))
        return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    Flank f;
    // The number outputs are written only once the whole search has succeeded; zero and done are
    // then constants.
    if (const IPErrorCode rc = flank(st, raster, rect, maskWanted, mask, &f))
        return IPW_FAIL_IN(st, module, rc);
    *threshold = f.threshold;
    *zero = 0;
    *peak = f.peak;
    *coverage = f.coverage;
    *done = 1;
    return IPS_OK;
}

IPErrorCode pixrFullThreshold(IPWState* st, Pixr* raster, const Rect* rect, int32_t maskWanted,
                              int32_t* flankThreshold, int32_t* ccThreshold, int32_t* done,
                              int32_t* coverage, Pixr** mask) {
    if (!flankThreshold || !ccThreshold || !done || !coverage || (maskWanted && !mask))
        return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    Flank f;
    if (const IPErrorCode rc = flank(st, raster, rect, maskWanted, mask, &f))
        return IPW_FAIL_IN(st, module, rc);
    Pixr* c = nullptr;
    // flank has already validated the raster, so the channel can be fetched directly here.
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, raster, &c)) return IPW_FAIL_IN(st, module, rc);
    int32_t cc = 0;
    // Computed on the whole channel: rect affects the flank threshold but not this one.
    if (const IPErrorCode rc = pixrCCThreshold(st, c, 30, 0, &cc)) return IPW_FAIL_IN(st, module, rc);
    *flankThreshold = f.threshold;
    *ccThreshold = cc;
    *coverage = f.coverage;
    *done = 1;
    return IPS_OK;
}

IPErrorCode pixrEdgeThresholdPair(IPWState* st, Pixr* raster, const Rect* rect,
                                  int32_t minContrast, int32_t* low, int32_t* high) {
    Pixr* c = nullptr;
    if (const IPErrorCode rc = reference(st, raster, &c)) return IPW_FAIL_IN(st, module, rc);
    if (!low || !high) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    Window w{};
    if (const IPErrorCode rc = window_of(c->u.body, rect, &w)) return IPW_FAIL_IN(st, module, rc);
    RasterHolder copy{st};
    // The pair kernel reads 8-bit pixels, so 4-bit input is expanded first and c is pointed at the
    // copy. The body must be fetched after that switch, and minContrast then applies to the
    // expanded values.
    if (c->u.body.depth == 4) {
        if (const IPErrorCode rc = pixrDepth4To8(st, c, &copy.r)) return IPW_FAIL_IN(st, module, rc);
        c = copy.r;
    }
    const PixrBody& b = c->u.body;
    int32_t lo = 0, hi = 0;
    if (const IPErrorCode rc = ipEdgeStats8(st, b.framedOrigin, b.stride, w.x + frame,
                                            w.y + frame, w.w, w.h, minContrast, &lo, &hi))
        return IPW_FAIL_IN(st, module, rc);
    *low = lo;
    *high = hi;
    return IPS_OK;
}

IPErrorCode pixrEdgeThreshold(IPWState* st, Pixr* raster, const Rect* rect, int32_t minContrast,
                              int32_t* threshold) {
    Pixr* c = nullptr;
    if (const IPErrorCode rc = reference(st, raster, &c)) return IPW_FAIL_IN(st, module, rc);
    if (!threshold) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    Window w{};
    if (const IPErrorCode rc = window_of(c->u.body, rect, &w)) return IPW_FAIL_IN(st, module, rc);
    const PixrBody& b = c->u.body;
    int32_t t = 0;
    // This kernel takes the depth as an argument, so 4-bit rasters need no expansion. The window
    // moves by the 32-pixel frame because the pointer is the framed origin.
    if (const IPErrorCode rc = ipEdgeStats(st, b.framedOrigin, b.depth, b.stride, w.x + frame,
                                           w.y + frame, w.w, w.h, minContrast, &t))
        return IPW_FAIL_IN(st, module, rc);
    *threshold = t;
    return IPS_OK;
}

// Gives the component threshold alone, with no structure mask or window. The caller's threshold is
// passed straight through, so only done tells that the value is complete.
IPErrorCode pixrQuickThreshold(IPWState* st, Pixr* raster, int32_t* threshold, int32_t* done) {
    Pixr* c = nullptr;
    if (const IPErrorCode rc = reference(st, raster, &c)) return IPW_FAIL_IN(st, module, rc);
    if (!threshold || !done) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrCCThreshold(st, c, 30, 0, threshold))
        return IPW_FAIL_IN(st, module, rc);
    *done = 1;
    return IPS_OK;
}

}  // extern "C"
