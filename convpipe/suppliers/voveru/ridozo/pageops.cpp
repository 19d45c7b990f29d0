// Page-analysis services over 1-bit rasters: rank-order reductions, component lists,
// copies and byte order.
#include "pixr_pageops.h"

#include "ip_rasterop.h"
#include "iprankreduce.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstring>

namespace {

using convpipe::ip::AllocSet;

// Frame width in pixels on each side of a raster. It goes with the PIXR_FRAME_32 that
// check_bilevel demands, and the 64 added to framed sizes in reduce_levels is twice this value, so
// the three have to change together.
constexpr int32_t kFrame = 32;

IPErrorCode check_bilevel(IPWState* st, Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32);
}

// Holds a raster made by this call until it reaches the caller.
struct Made {
    IPWState* st;
    Pixr** slot;
    // True just for a raster created during the call. One the caller passed in for reuse stays
    // false, so an error path leaves it alive; the success path clears the flag right before
    // returning.
    bool owned;
    ~Made() {
        if (owned) pixrDestroy(st, slot);
    }
};

// The first threshold must be 1 to 4 because at least one reduction is run; later ones may also be
// 0. So {2, 0} passes and {0, 2} is refused.
IPErrorCode check_thresholds(const int32_t* t, int n) {
    if (t[0] < 1 || t[0] > 4) return IPS_BAD_PARAMETER;
    for (int i = 1; i < n; ++i)
        if (t[i] < 0 || t[i] > 4) return IPS_BAD_PARAMETER;
    return IPS_OK;
}

// levels cascaded 2x reductions with thresholds t (a later 0 acts as 4).
IPErrorCode reduce_levels(IPWState* st, Pixr* source, const int32_t* t, int levels, Pixr** out) {
    // All argument checks come before the output is created or reused, so a refused argument
    // leaves *out as it was.
    if (!out) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_bilevel(st, source)) return IPW_FAIL(st, rc);
    if (*out)
        if (const IPErrorCode rc = check_bilevel(st, *out)) return IPW_FAIL(st, rc);
    if (const IPErrorCode rc = check_thresholds(t, levels)) return IPW_FAIL(st, rc);
    const PixrBody& s = source->u.body;
    // The shift drops pixels that do not fill a whole block: with levels 3, a width of 1003 gives
    // 125, the same as 1000. Resolution shrinks alike, 300 at levels 2 becoming 75.
    const int32_t w = s.width >> levels, h = s.height >> levels;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, w, h, 1, s.xResolution >> levels,
                                                       s.yResolution >> levels, kFrame, out,
                                                       &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    Made made{st, out, created != 0};
    const PixrBody& o = (*out)->u.body;
    const int32_t ofw = o.width + 64, ofh = o.height + 64, sfw = s.width + 64, sfh = s.height + 64;
    IPErrorCode rc = IPS_OK;
    switch (levels) {
        case 1:
            rc = ipReduceRankFramed1(st, o.framedOrigin, ofw, ofh, o.stride, s.framedOrigin, s.stride,
                                     t[0]);
            break;
        case 2:
            rc = ipReduceRankFramed2(st, o.framedOrigin, ofw, ofh, o.stride, s.framedOrigin, sfw, sfh,
                                     s.stride, t[0], t[1]);
            break;
        case 3:
            rc = ipReduceRankFramed3(st, o.framedOrigin, ofw, ofh, o.stride, s.framedOrigin, sfw, sfh,
                                     s.stride, t[0], t[1], t[2]);
            break;
        default:
            rc = ipReduceRankFramed4(st, o.framedOrigin, ofw, ofh, o.stride, s.framedOrigin, sfw, sfh,
                                     s.stride, t[0], t[1], t[2], t[3]);
            break;
    }
    if (rc) return IPW_FAIL(st, rc);
    // This has to follow the reduction, which is handed the framed size of the output and so can
    // write into the frame as well.
    if (gx > 0 || gy > 0) pixrClearFrameMargin(st, *out, std::min(gx, kFrame), std::min(gy, kFrame));
    made.owned = false;
    return IPS_OK;
}

}  // namespace

IPErrorCode pixrReduceRank1(IPWState* st, Pixr* source, int32_t t1, Pixr** out) {
    const int32_t t[1] = {t1};
    return reduce_levels(st, source, t, 1, out);
}

// Both levels are run even if t2 is 0; a zero does not shorten the work here as it does in
// pixrReduceRankCascade.
IPErrorCode pixrReduceRank2(IPWState* st, Pixr* source, int32_t t1, int32_t t2, Pixr** out) {
    const int32_t t[2] = {t1, t2};
    return reduce_levels(st, source, t, 2, out);
}

IPErrorCode pixrReduceRank3(IPWState* st, Pixr* source, int32_t t1, int32_t t2, int32_t t3,
                            Pixr** out) {
    const int32_t t[3] = {t1, t2, t3};
    return reduce_levels(st, source, t, 3, out);
}

IPErrorCode pixrReduceRank4(IPWState* st, Pixr* source, int32_t t1, int32_t t2, int32_t t3,
                            int32_t t4, Pixr** out) {
    const int32_t t[4] = {t1, t2, t3, t4};
    return reduce_levels(st, source, t, 4, out);
}

IPErrorCode pixrReduceRankCascade(IPWState* st, Pixr* source, int32_t t1, int32_t t2,
                                  int32_t t3, int32_t t4, Pixr** out) {
    const int32_t t[4] = {t1, t2, t3, t4};
    if (!out) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_bilevel(st, source)) return IPW_FAIL(st, rc);
    // All four values are checked here because reduce_levels sees just the ones it will use: {1,
    // 0, 9, 9} is refused although a single level would run.
    if (const IPErrorCode rc = check_thresholds(t, 4)) return IPW_FAIL(st, rc);
    // The first zero after t1 ends the cascade and anything behind it is ignored: {2, 3, 0, 4}
    // runs two levels with 2 and 3.
    const int levels = t2 == 0 ? 1 : t3 == 0 ? 2 : t4 == 0 ? 3 : 4;
    const bool was_empty = *out == nullptr;
    if (const IPErrorCode rc = reduce_levels(st, source, t, levels, out)) {
        if (was_empty && *out) pixrDestroy(st, out);
        return IPW_FAIL(st, rc);
    }
    return IPS_OK;
}

IPErrorCode pixrGetComponents(IPWState* st, Pixr* raster, int32_t minWidth, int32_t minHeight,
                              int32_t connectivity, CCListRecord** list) {
    if (!list) return IPW_FAIL(st, IPW_NULL_POINTER);
    // The caller must start with an empty list, since the result replaces the head pointer and
    // nothing is appended. *list is written on success alone.
    if (*list) return IPW_FAIL(st, IPW_EXPECTED_NULL);
    if (const IPErrorCode rc = check_bilevel(st, raster)) return IPW_FAIL(st, rc);
    const PixrBody& b = raster->u.body;
    CCListRecord* head = nullptr;  // newest first: pixrCollectComponent pushes at the head
    int cb = 0;
    IPErrorCode rc = ccFindComponents(st, reinterpret_cast<const uint32_t*>(b.framedOrigin),
                                      b.stride, kFrame, kFrame, b.width, b.height, minWidth,
                                      minHeight, connectivity, &head, pixrCollectComponent, &cb);
    // The general callback failure is replaced by the code delivered through cb, so the caller
    // learns the actual cause.
    if (rc == IPS_CALLBACK_FAILED) rc = cb;
    if (rc) {
        // Components collected before the failure are already linked to head and belong to this
        // call, so they are released here.
        pixrFreeComponents(st, &head);
        return IPW_FAIL(st, rc);
    }
    *list = head;
    return IPS_OK;
}

IPErrorCode pixrFreeComponents(IPWState* st, CCListRecord** list) {
    if (!list) return IPS_OK;
    for (CCListRecord* r = *list; r;) {
        // The link is read before the record is freed, because it lives inside that record.
        CCListRecord* next = r->next;
        convpipe::ip::state_free(st, AllocSet::general, r);
        r = next;
    }
    *list = nullptr;
    return IPS_OK;
}

IPErrorCode pixrCopy(IPWState* st, Pixr* source, Pixr** dest) {
    if (!dest) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                            PIXR_GENERAL_CHANNELS, PIXR_GENERAL_FRAMES))
        return IPW_FAIL(st, rc);
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateLikeClearFrame(st, source, dest, &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    Made made{st, dest, created != 0};
    int32_t w = 0, h = 0;
    pixrGetWidth(st, source, &w);
    pixrGetHeight(st, source, &h);
    // An empty raster has no pixels to copy, so the raster operation is skipped and the new or
    // reused destination is returned as it is.
    if (w > 0 && h > 0)
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, source, RASTEROP_SRC, 0, 0, w, h, *dest))
            return IPW_FAIL(st, rc);
    made.owned = false;
    return IPS_OK;
}

// Reverses the bytes of each 32-bit word in place, so 11 22 33 44 becomes 44 33 22 11 and a second
// call restores the old order. Rasters that share the buffer see the change too.
IPErrorCode pixrToNativeByteOrder(IPWState* st, Pixr* raster) {
    if (!raster) return IPW_FAIL(st, PIXR_NULL);
    const int n = raster->channelCount;
    // Strides of all channels are checked before the first byte is touched; otherwise a bad later
    // channel would leave the raster half swapped.
    for (int i = 0; i < n; ++i) {
        const PixrBody& b = n == 1 ? raster->u.body : raster->u.channels[i]->u.body;
        if (b.stride % 4) return IPW_FAIL(st, IPW_STRIDE_NOT_4);
    }
    for (int i = 0; i < n; ++i) {
        const PixrBody& b = n == 1 ? raster->u.body : raster->u.channels[i]->u.body;
        // A channel whose pixels were released has a null origin and is passed over without an
        // error.
        if (!b.framedOrigin) continue;
        const int64_t rows = int64_t{b.height} + 2 * int64_t{b.frame};
        for (int64_t y = 0; y < rows; ++y) {
            unsigned char* row = b.framedOrigin + y * b.stride;
            for (int32_t k = 0; k + 4 <= b.stride; k += 4) {
                uint32_t word;
                std::memcpy(&word, row + k, 4);
                word = __builtin_bswap32(word);
                std::memcpy(row + k, &word, 4);
            }
        }
    }
    return IPS_OK;
}
