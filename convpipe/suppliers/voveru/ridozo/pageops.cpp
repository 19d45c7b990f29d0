// Page-analysis services over 1-bit rasters: rank-order reductions, component lists,
// copies and byte order.
#include "pixr_pageops.h"

#include "ip_rasterop.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstring>

namespace {

using convpipe::ip::AllocSet;

constexpr int32_t kFrame = 32;

uint32_t* image_row(const PixrBody& b, int32_t y) {
    return reinterpret_cast<uint32_t*>(b.framedOrigin + (int64_t{b.frame} + y) * b.stride +
                                       int64_t{b.frame} * b.depth / 8);
}

IPErrorCode check_bilevel(IPWState* st, Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32);
}

// Holds a raster made by this call until it reaches the caller.
struct Made {
    IPWState* st;
    Pixr** slot;
    bool owned;
    ~Made() {
        if (owned) pixrDestroy(st, slot);
    }
};

// The 16 pair results at the odd bits (31, 29, ... 1) of r, packed into 16 bits with the
// first pair in bit 15.
inline uint32_t pack_pairs(uint32_t r) {
    uint32_t x = (r >> 1) & 0x55555555u;
    x = (x | (x >> 1)) & 0x33333333u;
    x = (x | (x >> 2)) & 0x0F0F0F0Fu;
    x = (x | (x >> 4)) & 0x00FF00FFu;
    x = (x | (x >> 8)) & 0x0000FFFFu;
    return x;
}

// Rank rule of one source word pair (rows u, v): results at the first pixel of each pair.
inline uint32_t pair_rule(uint32_t u, uint32_t v, int32_t t) {
    const uint32_t a = u & v, o = u | v;
    uint32_t r;
    switch (t) {
        case 1: r = o | (o << 1); break;
        case 2: r = a | (a << 1) | (o & (o << 1)); break;
        case 3: r = (a | (a << 1)) & o & (o << 1); break;
        default: r = a & (a << 1); break;
    }
    return pack_pairs(r & 0xAAAAAAAAu);
}

// One level: out (w x h) from the first 2w columns of the first 2h rows of src.
void reduce_level(const PixrBody& src, const PixrBody& out, int32_t t) {
    const int32_t w = out.width, h = out.height;
    if (w < 1 || h < 1) return;
    const int32_t out_words = (w + 31) / 32;
    const uint32_t last_mask = (w % 32) ? ~(0xFFFFFFFFu >> (w % 32)) : 0xFFFFFFFFu;
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* u = image_row(src, 2 * y);
        const uint32_t* v = image_row(src, 2 * y + 1);
        uint32_t* o = image_row(out, y);
        for (int32_t k = 0; k < out_words; ++k) {
            // Source word 2k + 1 may be the right frame word, which is clear.
            const uint32_t hi = pair_rule(u[2 * k], v[2 * k], t);
            const uint32_t lo = pair_rule(u[2 * k + 1], v[2 * k + 1], t);
            o[k] = (hi << 16) | lo;
        }
        o[out_words - 1] &= last_mask;
    }
}

IPErrorCode check_thresholds(const int32_t* t, int n) {
    if (t[0] < 1 || t[0] > 4) return IPS_BAD_PARAMETER;
    for (int i = 1; i < n; ++i)
        if (t[i] < 0 || t[i] > 4) return IPS_BAD_PARAMETER;
    return IPS_OK;
}

// levels cascaded 2x reductions with thresholds t (a later 0 acts as 4).
IPErrorCode reduce_levels(IPWState* st, Pixr* source, const int32_t* t, int levels, Pixr** out) {
    if (!out) return IPW_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_bilevel(st, source)) return IPW_FAIL(st, rc);
    if (*out)
        if (const IPErrorCode rc = check_bilevel(st, *out)) return IPW_FAIL(st, rc);
    if (const IPErrorCode rc = check_thresholds(t, levels)) return IPW_FAIL(st, rc);
    const PixrBody& s = source->u.body;
    const int32_t w = s.width >> levels, h = s.height >> levels;
    int32_t gx = 0, gy = 0, created = 0;
    if (const IPErrorCode rc = pixrReuseOrCreateSimple(st, w, h, 1, s.xResolution >> levels,
                                                       s.yResolution >> levels, kFrame, out,
                                                       &gx, &gy, &created))
        return IPW_FAIL(st, rc);
    Made made{st, out, created != 0};
    Pixr* level_in = source;
    Pixr* scratch[2] = {nullptr, nullptr};
    IPErrorCode rc = IPS_OK;
    for (int l = 0; l < levels && rc == IPS_OK; ++l) {
        Pixr* level_out = *out;
        if (l + 1 < levels) {
            const PixrBody& b = level_in->u.body;
            Pixr*& tmp = scratch[l % 2];
            pixrDestroy(st, &tmp);
            rc = pixrCreateSimpleClearFrame(st, b.width / 2, b.height / 2, 1, b.xResolution,
                                            b.yResolution, kFrame, &tmp);
            level_out = tmp;
        }
        if (rc == IPS_OK) {
            const int32_t th = (l > 0 && (t[l] < 1 || t[l] > 3)) ? 4 : t[l];
            reduce_level(level_in->u.body, level_out->u.body, th);
            level_in = level_out;
        }
    }
    pixrDestroy(st, &scratch[0]);
    pixrDestroy(st, &scratch[1]);
    if (rc) return IPW_FAIL(st, rc);
    if (gx > 0 || gy > 0) pixrClearFrameMargin(st, *out, std::min(gx, kFrame), std::min(gy, kFrame));
    made.owned = false;
    return IPS_OK;
}

// Collects the finder's components into a list, newest first.
struct Collect {
    CCListRecord* head = nullptr;
};

int collect_component(IPWState* st, void* data, int32_t x, int32_t y, int32_t width,
                      int32_t height, int64_t, int32_t run_count, const CCRun* runs) {
    auto* c = static_cast<Collect*>(data);
    const std::size_t bytes = sizeof(CCListRecord) + sizeof(CCRunPair) * static_cast<std::size_t>(run_count);
    auto* rec = static_cast<CCListRecord*>(convpipe::ip::state_calloc(st, AllocSet::general, 1, bytes));
    if (!rec) return IPS_NO_MEMORY;
    rec->runCount = run_count;
    rec->x = x, rec->y = y, rec->width = width, rec->height = height;
    int32_t i = 0;
    for (const CCRun* r = runs; r && i < run_count; r = r->next, ++i)
        rec->runs[i] = CCRunPair{r->start, r->end};
    rec->next = c->head;
    c->head = rec;
    return 0;
}

}  // namespace

IPErrorCode pixrReduceRank1(IPWState* st, Pixr* source, int32_t t1, Pixr** out) {
    const int32_t t[1] = {t1};
    return reduce_levels(st, source, t, 1, out);
}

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
    if (const IPErrorCode rc = check_thresholds(t, 4)) return IPW_FAIL(st, rc);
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
    if (*list) return IPW_FAIL(st, IPW_EXPECTED_NULL);
    if (const IPErrorCode rc = check_bilevel(st, raster)) return IPW_FAIL(st, rc);
    const PixrBody& b = raster->u.body;
    Collect c;
    int cb = 0;
    IPErrorCode rc = ccFindComponents(st, reinterpret_cast<const uint32_t*>(b.framedOrigin),
                                      b.stride, kFrame, kFrame, b.width, b.height, minWidth,
                                      minHeight, connectivity, &c, collect_component, &cb);
    if (rc == IPS_CALLBACK_FAILED) rc = cb;
    if (rc) {
        pixrFreeComponents(st, &c.head);
        return IPW_FAIL(st, rc);
    }
    *list = c.head;
    return IPS_OK;
}

IPErrorCode pixrFreeComponents(IPWState* st, CCListRecord** list) {
    if (!list) return IPS_OK;
    for (CCListRecord* r = *list; r;) {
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
    if (w > 0 && h > 0)
        if (const IPErrorCode rc = pixrRasterOp(st, 0, 0, source, RASTEROP_SRC, 0, 0, w, h, *dest))
            return IPW_FAIL(st, rc);
    made.owned = false;
    return IPS_OK;
}

IPErrorCode pixrToNativeByteOrder(IPWState* st, Pixr* raster) {
    if (!raster) return IPW_FAIL(st, PIXR_NULL);
    const int n = raster->channelCount;
    for (int i = 0; i < n; ++i) {
        const PixrBody& b = n == 1 ? raster->u.body : raster->u.channels[i]->u.body;
        if (b.stride % 4) return IPW_FAIL(st, IPW_STRIDE_NOT_4);
    }
    for (int i = 0; i < n; ++i) {
        const PixrBody& b = n == 1 ? raster->u.body : raster->u.channels[i]->u.body;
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
