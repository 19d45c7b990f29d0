// Background-estimate binarization. The bright and dark estimates come from maximum and
// minimum reductions grown by the 5 x 1 and 1 x 5 grey elements; the same from a page
// first halved by averaging tells where the page has local contrast and corrects the
// midpoint for what the averaging lost.
#include "pixr_binarize_background.h"

#include "pixr_autothresh.h"
#include "pixr_clean.h"
#include "pixr_expand.h"
#include "pixr_greyarith.h"
#include "pixr_greymaskop.h"
#include "pixr_greymorph.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_resconv.h"
#include "pixr_sharpen.h"
#include "pixr_threshold.h"
#include "strel_manager.h"

#include "ipshared/i_utils.h"
#include "morph7.h"
#include "pixr_holder.h"

#include <algorithm>
#include <cstdint>

namespace {

using convpipe::ip::PredefinedRefs;
using Raster = convpipe::ip::RasterHolder;

// Builds a threshold for each page pixel from small rasters of local maxima and minima, then
// compares the page with it. binarize_background makes four estimates, two straight from the page
// and two from its halved copy. local_level joins them into a local threshold, which is used only
// where the contrast mask is set, and one page-wide value fills the rest. The joined map is
// smoothed and expanded before the comparison. The estimates are grown in place, so the order of
// the grow calls decides what each later step sees.
constexpr const char* module = "binarize";
constexpr int32_t row5 = 7, column5 = 8, brick3 = 41;
constexpr int32_t reduce_min = 0, reduce_max = 1;
constexpr int32_t mask_zero_under = 28;
constexpr int32_t darker_than_map = 1000;

// Resolutions are 16.16 fixed point, rounded to nearest: 250.5 dpi becomes 251. The sum is 64-bit
// so that adding the half cannot overflow.
int32_t whole_dpi(int32_t res) { return static_cast<int32_t>((int64_t{res} + 0x8000) >> 16); }

// Grows (max) or shrinks (min) a grey raster in place by the 5 x 1, then the 1 x 5 element.
IPErrorCode grow(IPWState* st, Pixr* r, const Strel* row, const Strel* column, bool max) {
    // A line element followed by the crossing one equals a single 5 x 5 square. The raster is its
    // own destination, so the caller's holder keeps pointing at the grown result.
    for (const Strel* e : {row, column})
        if (const IPErrorCode rc = max ? pixrGrayDilate(st, r, e, &r) : pixrGrayErode(st, r, e, &r))
            return rc;
    return IPS_OK;
}

// L = (Nf >> 1) + (Xf >> 1) - (Xf - Xh) + (Nh - Nf) per sample, clamped to 0..255: done on
// whole words, a bright speck in a dark area would borrow from its neighbour.
IPErrorCode local_level(IPWState* st, Pixr* xf, Pixr* nf, Pixr* xh, Pixr* nh, Pixr** level) {
    // The result takes the size of xf, which may differ from that of the halved page's estimates;
    // w and h below are what all four share.
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, xf, level)) return rc;
    const PixrBody& l = (*level)->u.body;
    const PixrBody* in[4] = {&xf->u.body, &nf->u.body, &xh->u.body, &nh->u.body};
    int32_t w = l.width, h = l.height;
    for (const PixrBody* b : in) {
        w = std::min(w, b->width);
        h = std::min(h, b->height);
    }
    // Pixels lie in 32-bit words with the first pixel in the high byte, so on a little-endian host
    // the byte index is flipped within its word by ^ 3.
    auto sample = [](const PixrBody& b, int32_t x, int32_t y) -> std::uint8_t& {
        return b.framedOrigin[(std::intptr_t{y} + b.frame) * b.stride + ((x + b.frame) ^ 3)];
    };
    auto image_row = [](const PixrBody& b, int32_t y) {
        return b.framedOrigin + (std::intptr_t{y} + b.frame) * b.stride + b.frame;
    };
    // Whole words that all four estimates cover: samples sit alike in every word, so the
    // bytes are taken in memory order.
    const int32_t whole = w / 4 * 4;
    for (int32_t y = 0; y < l.height; ++y) {
        int32_t x = 0;
        if (y < h) {
            const std::uint8_t *a = image_row(*in[0], y), *n = image_row(*in[1], y);
            const std::uint8_t *p = image_row(*in[2], y), *q = image_row(*in[3], y);
            std::uint8_t* o = image_row(l, y);
            for (; x < whole; ++x) {
                // Worked in int, so nothing wraps before the clamp. With a 200, n 40, p 190 and q
                // 50: 20 + 100 - 10 + 10 = 120.
                const int v = (n[x] >> 1) + (a[x] >> 1) + p[x] - a[x] + q[x] - n[x];
                o[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
            }
        }
        // Takes the columns after the last whole shared word, and whole rows past h. Where the
        // halved estimates have no sample, the plain midpoint stands uncorrected, with nf's
        // nearest edge sample used if nf is smaller.
        for (; x < l.width; ++x) {
            const int a = sample(*in[0], std::min(x, in[0]->width - 1), y);
            const int n = sample(*in[1], std::min(x, in[1]->width - 1), std::min(y, in[1]->height - 1));
            int v = (n >> 1) + (a >> 1);
            if (x < w && y < h) v += sample(*in[2], x, y) - a + sample(*in[3], x, y) - n;
            sample(l, x, y) = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return IPS_OK;
}

IPErrorCode binarize_background(IPWState* st, Pixr* source, int32_t contrast, Pixr** out) {
    if (!out) return IPW_NULL_POINTER;
    if (*out) return IPW_EXPECTED_NULL;
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8,
                                            PIXR_CHANNELS_1 | PIXR_CHANNELS_3, PIXR_FRAME_32))
        return rc;
    if (contrast < 0 || contrast > 255) return IPS_BAD_PARAMETER;
    // The row, column and brick pointers are borrowed through refs, which therefore stays in scope
    // for as long as they are used.
    const PredefinedRefs refs(st, {row5, column5, brick3});
    if (const IPErrorCode rc = refs.status()) return rc;
    Strel *row = nullptr, *column = nullptr, *brick = nullptr;
    if (const IPErrorCode rc = refs.lookup(row5, &row)) return rc;
    if (const IPErrorCode rc = refs.lookup(column5, &column)) return rc;
    if (const IPErrorCode rc = refs.lookup(brick3, &brick)) return rc;
    Pixr* c = nullptr;
    if (const IPErrorCode rc = pixrGetReferenceChannel(st, source, &c)) return rc;
    const PixrBody& cb = c->u.body;
    const bool eighth = std::max(whole_dpi(cb.xResolution), whole_dpi(cb.yResolution)) > 250;
    // Both routes must end at one scale. At 300 dpi the page takes three halvings and the already
    // halved copy two, each giving 1/8, and pixrExpand by 8 later brings the map back to page
    // size.
    const int32_t g = eighth ? 2 : 1, factor = eighth ? 8 : 4;

    Raster xf{st}, nf{st}, xh{st}, nh{st};
    if (const IPErrorCode rc = pixrReduceGray(st, c, g + 1, reduce_max, reduce_max, reduce_max, reduce_max, &xf.r))
        return rc;
    if (const IPErrorCode rc = pixrReduceGray(st, c, g + 1, reduce_min, reduce_min, reduce_min, reduce_min, &nf.r))
        return rc;
    {
        Raster half{st};
        if (const IPErrorCode rc = pixrConvertResolution(st, c, 200, 100, &half.r)) return rc;
        if (const IPErrorCode rc = pixrReduceGray(st, half.r, g, reduce_max, reduce_max, reduce_max, reduce_max, &xh.r))
            return rc;
        if (const IPErrorCode rc = pixrReduceGray(st, half.r, g, reduce_min, reduce_min, reduce_min, reduce_min, &nh.r))
            return rc;
    }
    int32_t t1 = 0, t2 = 0;
    if (const IPErrorCode rc = grow(st, xf.r, row, column, true)) return rc;
    // The threshold is read from the grown raster, so this has to follow the grow call; the same
    // holds for nf below.
    if (const IPErrorCode rc = pixrCCThreshold(st, xf.r, 10, 1, &t1)) return rc;
    if (const IPErrorCode rc = grow(st, nf.r, row, column, false)) return rc;
    if (const IPErrorCode rc = pixrCCThreshold(st, nf.r, 10, 1, &t2)) return rc;
    // The page-wide level is three quarters of the lower threshold: 200 and 120 give 90.
    const int32_t t = std::min(t1, t2) * 3 / 4;
    if (const IPErrorCode rc = grow(st, xh.r, row, column, true)) return rc;

    // Contrast mask K: where the halved page's estimates differ by more than the level.
    Raster mask{st};
    {
        Raster range{st}, raw{st}, closed{st}, clean{st};
        if (const IPErrorCode rc = pixrSubtractGray(st, xh.r, nh.r, &range.r)) return rc;
        // Sets the samples outside 0..contrast. With contrast 255 no difference can exceed the
        // limit, so raw stays empty.
        if (const IPErrorCode rc = pixrThreshold(st, range.r, 0, contrast, IPW_THRESHOLD_OUTSIDE, &raw.r)) return rc;
        // Closing first joins broken strokes, so the noise removal sees them as larger pieces; the
        // last dilation adds a margin around what remains.
        if (const IPErrorCode rc = pixrClose(st, raw.r, brick, &closed.r)) return rc;
        if (const IPErrorCode rc = pixrCleanNoise(st, closed.r, 0, &clean.r)) return rc;
        if (const IPErrorCode rc = pixrDilate(st, clean.r, brick, &mask.r)) return rc;
    }
    // Eroded only after the mask is made. Done earlier, it would lower the minima, widen the
    // differences and enlarge the mask.
    if (const IPErrorCode rc = grow(st, nh.r, row, column, false)) return rc;

    Raster level{st}, global{st};
    if (const IPErrorCode rc = local_level(st, xf.r, nf.r, xh.r, nh.r, &level.r)) return rc;
    for (Raster* r : {&xf, &nf, &xh, &nh}) pixrDestroy(st, &r->r);

    // The map: the local level under K, t elsewhere.
    {
        Raster flat{st};
        if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, level.r, &flat.r)) return rc;
        const std::uint8_t value = static_cast<std::uint8_t>(t);
        if (const IPErrorCode rc = pixrFillRect(st, flat.r, nullptr, &value)) return rc;
        // Clears the flat level under the mask, leaving t only outside it. The inverted mask then
        // does the opposite to the local level.
        if (const IPErrorCode rc = pixrGrayMaskOp(st, flat.r, mask.r, mask_zero_under, &global.r)) return rc;
    }
    if (const IPErrorCode rc = pixrInvert(st, mask.r, &mask.r)) return rc;
    {
        Raster kept{st};
        if (const IPErrorCode rc = pixrGrayMaskOp(st, level.r, mask.r, mask_zero_under, &kept.r)) return rc;
        pixrDestroy(st, &mask.r);
        // At each sample one of the two operands is zero, so OR simply joins them. The result
        // lands in kept.
        if (const IPErrorCode rc = pixrLogicOp(st, global.r, LOGIC_OR, kept.r)) return rc;
        pixrDestroy(st, &level.r);
        // Ownership moves to level. kept is cleared so that its holder does not destroy the same
        // raster, and the old level is destroyed first because its pointer is overwritten here.
        level.r = kept.r;
        kept.r = nullptr;
    }
    Raster smooth{st}, map{st};
    // Smoothing comes after the join, so it also softens the step between the flat level and the
    // local one.
    if (const IPErrorCode rc = pixrSmooth3x3(st, level.r, 3, &smooth.r)) return rc;
    pixrDestroy(st, &level.r);
    if (const IPErrorCode rc = pixrExpand(st, smooth.r, factor, &map.r)) return rc;
    pixrDestroy(st, &smooth.r);
    // Held in a local, so *out stays null if the comparison fails.
    Pixr* result = nullptr;
    if (const IPErrorCode rc = pixrThresholdByMap(st, c, map.r, darker_than_map, &result)) return rc;
    *out = result;
    return IPS_OK;
}

}  // namespace

extern "C" IPErrorCode pixrBinarizeBackground(IPWState* state, Pixr* source, int32_t contrast, Pixr** out) {
    // The helpers above return bare codes; a failure passes through IPW_FAIL_IN once, here.
    if (const IPErrorCode rc = binarize_background(state, source, contrast, out))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}
