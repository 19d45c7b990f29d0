// Halftone-region segmentation of 1-bit pages: pixrSegmentHalftone finds the areas dense
// with dots, pixrClearLongRunRegions drops from a region mask the short regions whose
// content is long runs (text, line art).
//
// The seed is the page rank-reduced by 4f, where only dot areas survive the closing ANDs
// and the openings by 5-pixel bars; it grows inside the page at 1/f scale (the mask), from
// which thin rules can first be cut so they join no text. The grown regions lose their
// specks (the level-2 filter), get their holes filled, and are listed as boxes.
#include "pixr_halftone.h"

#include "morph7.h"
#include "pixr_autothresh.h"
#include "pixr_clean.h"
#include "pixr_components.h"
#include "pixr_expand.h"
#include "pixr_holder.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_pageops.h"
#include "pixr_rasterop.h"
#include "pixr_runstats.h"
#include "pixr_seedfill.h"
#include "pixr_threshold.h"
#include "rect.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <memory>

namespace {

using convpipe::ip::check_bilevel;
using convpipe::ip::PredefinedRefs;
using convpipe::ip::RasterHolder;
using convpipe::ip::RectListHolder;
using convpipe::ip::state_yield;

constexpr const char* module = "halftone";
constexpr int32_t run_bins = 256;

struct StrelHolder {
    IPWState* st;
    Strel* el = nullptr;
    ~StrelHolder() { strelDestroy(st, &el); }
};

// A non-zero yield answer ends the call with that answer.
#define POLL(st)                                              \
    do {                                                      \
        if (const int answer = state_yield(st)) return answer; \
    } while (0)

IPErrorCode is_empty(IPWState* st, Pixr* r, bool* empty) {
    int32_t answer = 0;
    if (const IPErrorCode rc = pixrIsEmpty(st, r, &answer)) return rc;
    *empty = answer != 0;
    return IPS_OK;
}

// Removes from mask what the opening of mask by el keeps (scratch receives the opening).
IPErrorCode cut_opened(IPWState* st, Pixr* mask, Strel* el, Pixr** scratch) {
    if (const IPErrorCode rc = pixrOpen(st, mask, el, scratch)) return rc;
    return pixrLogicOp(st, *scratch, LOGIC_ANDNOT, mask);
}

IPErrorCode segment(IPWState* st, Pixr* page, int32_t f, int32_t line_size, int32_t rank,
                    int32_t min_w, int32_t min_h, Rect** regions, Pixr** mask_out) {
    if (!regions || !mask_out) return IPW_NULL_POINTER;
    if (*regions || *mask_out) return IPW_EXPECTED_NULL;
    if (const IPErrorCode rc = check_bilevel(st, page)) return rc;
    const PredefinedRefs refs(st, {7, 8});
    if (const IPErrorCode rc = refs.status()) return rc;
    Strel *bar_across = nullptr, *bar_down = nullptr;
    if (const IPErrorCode rc = refs.lookup(7, &bar_across)) return rc;
    if (const IPErrorCode rc = refs.lookup(8, &bar_down)) return rc;
    if (f != 1 && f != 2 && f != 4) return IPW_BAD_REDUCTION;
    if ((f != 1) && (rank < 1 || rank > 4)) return IPS_BAD_PARAMETER;
    POLL(st);
    // A page too small to reduce by 4f has no seed.
    const int32_t seed_shift = f == 1 ? 2 : f == 2 ? 3 : 4;
    if ((page->u.body.width >> seed_shift) == 0 || (page->u.body.height >> seed_shift) == 0)
        return IPS_OK;

    RasterHolder seed{st};
    {
        RasterHolder reduced{st};
        const int32_t t3 = f == 1 ? 0 : 4, t4 = f == 4 ? 4 : 0;
        if (const IPErrorCode rc =
                pixrReduceRankCascade(st, page, 1, f == 1 ? 4 : 1, t3, t4, &reduced.r))
            return rc;
        if (const IPErrorCode rc = pixrOpen(st, reduced.r, bar_across, &reduced.r)) return rc;
        if (const IPErrorCode rc = pixrOpen(st, reduced.r, bar_down, &reduced.r)) return rc;
        if (const IPErrorCode rc = pixrExpand(st, reduced.r, 4, &seed.r)) return rc;
    }
    POLL(st);
    bool empty = true;
    if (const IPErrorCode rc = is_empty(st, seed.r, &empty)) return rc;
    if (empty) return IPS_OK;

    RasterHolder mask{st};
    if (f == 1) {
        if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, page, &mask.r)) return rc;
        if (const IPErrorCode rc = pixrLogicOp(st, page, LOGIC_COPY, mask.r)) return rc;
    } else if (const IPErrorCode rc =
                   pixrReduceRankCascade(st, page, rank, f == 4 ? rank : 0, 0, 0, &mask.r)) {
        return rc;
    }
    POLL(st);
    RasterHolder fill{st};
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, mask.r, &fill.r)) return rc;
    if (line_size != 0) {
        StrelHolder tall{st}, wide{st};
        if (const IPErrorCode rc = strelCreateTallBar(st, line_size, &tall.el)) return rc;
        if (const IPErrorCode rc = strelCreateWideBar(st, line_size, &wide.el)) return rc;
        if (const IPErrorCode rc = cut_opened(st, mask.r, tall.el, &fill.r)) return rc;
        POLL(st);
        if (const IPErrorCode rc = cut_opened(st, mask.r, wide.el, &fill.r)) return rc;
        POLL(st);
    }
    if (const IPErrorCode rc = pixrSeedFill4(st, seed.r, mask.r, 10, &fill.r)) return rc;
    POLL(st);
    if (const IPErrorCode rc = is_empty(st, fill.r, &empty)) return rc;
    if (empty) return IPS_OK;

    // Isolated pixels and specks up to 2 x 2 with a clear ring go.
    if (const IPErrorCode rc = pixrMorphLevelFilter(st, fill.r, 2, &fill.r)) return rc;
    POLL(st);
    pixrDestroy(st, &seed.r);
    // Holes: the background one pass does not reach from the border, added to the regions.
    if (const IPErrorCode rc = pixrFillFromBorder(st, fill.r, 1, &mask.r)) return rc;
    POLL(st);
    if (const IPErrorCode rc = pixrInvert(st, mask.r, &mask.r)) return rc;
    if (const IPErrorCode rc = pixrLogicOp(st, fill.r, LOGIC_OR, mask.r)) return rc;
    pixrDestroy(st, &fill.r);
    POLL(st);

    RectListHolder list{st};
    if (const IPErrorCode rc = pixrComponentBoxes(st, mask.r, min_w, min_h, &list.head)) return rc;
    if (!list.head) return IPS_OK;
    POLL(st);
    if (f != 1) {
        if (const IPErrorCode rc = rectListOffsetScale(st, 0, 0, static_cast<float>(f),
                                                       static_cast<float>(f), list.head))
            return rc;
        RasterHolder full{st};
        if (const IPErrorCode rc = pixrExpand(st, mask.r, f, &full.r)) return rc;
        std::swap(full.r, mask.r);
    }
    *regions = list.head;
    list.head = nullptr;
    *mask_out = mask.r;
    mask.r = nullptr;
    return IPS_OK;
}

#undef POLL

// The run test of one region: true when its content is long runs.
IPErrorCode long_runs(IPWState* st, Pixr* grey, const Rect& r, bool* long_runs_found) {
    *long_runs_found = false;
    RasterHolder crop{st}, bits{st};
    if (const IPErrorCode rc = pixrCropToRect(st, grey, &r, &crop.r)) return rc;
    Pixr* channel = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, crop.r, &channel)) return rc;
    if (channel->u.body.width <= 0 || channel->u.body.height <= 0) return IPS_OK;
    int32_t t = 0, done = 0;
    if (const IPErrorCode rc = pixrQuickThreshold(st, crop.r, &t, &done)) return rc;
    if (const IPErrorCode rc = pixrThreshold(st, channel, 0, t, IPW_THRESHOLD_INSIDE, &bits.r))
        return rc;
    uint32_t h[run_bins] = {};
    if (const IPErrorCode rc = pixrRunHistogram(st, bits.r, 0, nullptr, 1, run_bins, 1, 0, 0, h))
        return rc;
    int32_t peak = 1;
    for (int32_t len = 2; len < run_bins; ++len)
        if (h[len] > h[peak]) peak = len;
    // Bins past the last one hold no runs.
    const auto bin = [&](int32_t len) -> uint64_t { return len < run_bins ? h[len] : 0; };
    const uint64_t short_runs = uint64_t{h[1]} + h[2] + h[3];
    *long_runs_found = peak >= 5 && short_runs < bin(peak) + bin(peak + 1) + bin(peak + 2);
    return IPS_OK;
}

IPErrorCode clear_long_runs(IPWState* st, Pixr* grey, Pixr* mask, const Rect* regions) {
    if (const IPErrorCode rc = pixrValidate(st, grey, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                            PIXR_GENERAL_CHANNELS, PIXR_FRAME_32))
        return rc;
    if (const IPErrorCode rc = check_bilevel(st, mask)) return rc;
    int32_t xres = 0, yres = 0;
    if (const IPErrorCode rc = pixrGetResolution(st, grey, &xres, &yres)) return rc;
    if (!regions) return IPS_OK;
    const int64_t dpi = std::max((int64_t{xres} + 0x8000) >> 16, (int64_t{yres} + 0x8000) >> 16);
    const int64_t height_limit = 3 * dpi / 2;
    for (const Rect* r = regions; r; r = r->next) {
        if (r->height >= height_limit) continue;
        bool clear = false;
        if (const IPErrorCode rc = long_runs(st, grey, *r, &clear)) return rc;
        if (clear && r->width > 0 && r->height > 0)
            if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, r->x, r->y,
                                                    r->width, r->height, mask))
                return rc;
    }
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrSegmentHalftone(IPWState* state, Pixr* page, int32_t factor, int32_t lineSize,
                                int32_t maskRank, int32_t minWidth, int32_t minHeight,
                                Rect** regions, Pixr** mask) {
    if (const IPErrorCode rc =
            segment(state, page, factor, lineSize, maskRank, minWidth, minHeight, regions, mask))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrClearLongRunRegions(IPWState* state, Pixr* grey, Pixr* mask, const Rect* regions) {
    if (const IPErrorCode rc = clear_long_runs(state, grey, mask, regions))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

}  // extern "C"
