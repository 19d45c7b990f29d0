// Noise cleaning of scanned 1-bit pages: specks away from the content (pixrCleanNoise and
// its masked form), specks in large areas (pixrCleanLargeAreas, pixrCleanLargeAreas4), the
// fine detail of halftone pictures (pixrExtractHalftoneSpecks) and the components above a
// size (pixrKeepLargeComponents).
//
// The content and area maps are built on the page OR-reduced by 2 or 4, where morphology
// costs a quarter or a sixteenth, and brought back by replication or by the expand-and-AND
// service, which enlarges and masks in one pass.
#include "pixr_clean.h"

#include "morph7.h"
#include "pixr_expand.h"
#include "pixr_halftone.h"
#include "pixr_holder.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_pageops.h"
#include "pixr_seedfill.h"
#include "rect.h"

#include "ipshared/i_utils.h"

#include <algorithm>

namespace {

using convpipe::ip::PredefinedRefs;
using convpipe::ip::check_bilevel;
using convpipe::ip::RasterHolder;

constexpr const char* module = "clean";
// Each operation reports its failure once, with the line of the step that failed.
#define CLEAN_FAIL(code) IPW_FAIL_IN(st, module, (code))
constexpr int32_t frame = 32;

int32_t page_dpi(const PixrBody& b) {
    const int64_t x = (int64_t{b.xResolution} + 0x8000) >> 16;
    const int64_t y = (int64_t{b.yResolution} + 0x8000) >> 16;
    return static_cast<int32_t>(std::clamp<int64_t>(std::max(x, y), INT32_MIN, INT32_MAX));
}

// The in/out destination: the raster the caller's pointer holds (the source for in place,
// or one that fits), or a new one that `made` owns until the call succeeds.
struct Dest {
    Pixr* out = nullptr;
    int32_t gx = 0, gy = 0;
    RasterHolder made;
    explicit Dest(IPWState* st) : made{st} {}
};

IPErrorCode get_dest(IPWState* st, Pixr* source, Pixr** dest, Dest* d) {
    if (!dest) return IPW_NULL_POINTER;
    if (*dest)
        if (const IPErrorCode rc = check_bilevel(st, *dest)) return rc;
    d->out = *dest;
    int32_t created = 0;
    if (const IPErrorCode rc =
            pixrReuseOrCreateLikeClearFrame(st, source, &d->out, &d->gx, &d->gy, &created))
        return rc;
    if (created) d->made.r = d->out;
    return IPS_OK;
}

// Clears the frame margins the reuse reported and hands the destination over.
IPErrorCode finish(IPWState* st, Dest* d, Pixr** dest) {
    if (d->gx > 0 || d->gy > 0)
        if (const IPErrorCode rc = pixrClearFrameMargin(st, d->out, std::min(d->gx, frame),
                                                        std::min(d->gy, frame)))
            return rc;
    d->made.r = nullptr;
    *dest = d->out;
    return IPS_OK;
}

IPErrorCode copy_into(IPWState* st, Pixr* source, Pixr* out) {
    return out == source ? IPS_OK : pixrLogicOp(st, source, LOGIC_COPY, out);
}

IPErrorCode element(const PredefinedRefs& refs, int32_t n, Strel** el) { return refs.lookup(n, el); }

// The coarse content map of a page: OR-reduced by 4, closed by the 4 x 4 brick, rid of
// its specks up to 2 x 2, dilated by the brick again, and kept where it holds a run of at
// least 8 reduced pixels across or down.
IPErrorCode content_map(IPWState* st, Pixr* page, const PredefinedRefs& refs, RasterHolder* map) {
    Strel *brick = nullptr, *across = nullptr, *down = nullptr;
    if (const IPErrorCode rc = element(refs, 42, &brick)) return rc;
    if (const IPErrorCode rc = element(refs, 13, &across)) return rc;
    if (const IPErrorCode rc = element(refs, 14, &down)) return rc;
    RasterHolder r{st}, c{st};
    if (const IPErrorCode rc = pixrReduceRank2(st, page, 1, 1, &r.r)) return rc;
    if (const IPErrorCode rc = pixrClose(st, r.r, brick, &r.r)) return rc;
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, r.r, &c.r)) return rc;
    if (const IPErrorCode rc = pixrMorphLevelFilter(st, r.r, 2, &c.r)) return rc;
    if (const IPErrorCode rc = pixrDilate(st, c.r, brick, &r.r)) return rc;
    if (const IPErrorCode rc = pixrOpen(st, r.r, across, &c.r)) return rc;
    if (const IPErrorCode rc = pixrOpen(st, r.r, down, &map->r)) return rc;
    return pixrLogicOp(st, c.r, LOGIC_OR, map->r);
}

// The large-area map, in place: closed by 2 x 2, opened by the 1 x 10 and 10 x 1 bars,
// widened by the 8 x 1 and 1 x 8 bars.
IPErrorCode area_map(IPWState* st, const PredefinedRefs& refs, Pixr* r) {
    struct Step { int32_t element; bool open; };
    constexpr Step steps[] = {{40, false}, {18, true}, {17, true}, {13, false}, {14, false}};
    for (const Step& s : steps) {
        Strel* el = nullptr;
        if (const IPErrorCode rc = element(refs, s.element, &el)) return rc;
        IPErrorCode rc = IPS_OK;
        if (s.element == 40)
            rc = pixrClose(st, r, el, &r);
        else
            rc = s.open ? pixrOpen(st, r, el, &r) : pixrDilate(st, r, el, &r);
        if (rc) return rc;
    }
    return IPS_OK;
}

IPErrorCode clean_noise(IPWState* st, Pixr* source, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    const PredefinedRefs refs(st, {42, 13, 14});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = copy_into(st, source, d.out)) return CLEAN_FAIL(rc);
    RasterHolder map{st};
    if (const IPErrorCode rc = content_map(st, d.out, refs, &map)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrExpandBinaryToMatch(st, d.out, map.r, &d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrMorphLevelFilter(st, d.out, 2, &d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    return IPS_OK;
}

IPErrorCode clean_noise_masked(IPWState* st, Pixr* source, Pixr* mask, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = check_bilevel(st, mask)) return CLEAN_FAIL(rc);
    // A smaller mask would leave the source's last columns or rows cleaned unasked.
    if (mask->u.body.width < source->u.body.width || mask->u.body.height < source->u.body.height)
        return CLEAN_FAIL(IPW_DIMENSIONS_DIFFER);
    const PredefinedRefs refs(st, {42, 13, 14});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = copy_into(st, source, d.out)) return CLEAN_FAIL(rc);
    RasterHolder outside{st}, map{st}, masked{st};
    if (const IPErrorCode rc = pixrCopyAddFrame(st, source, &outside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, mask, LOGIC_ANDNOT, outside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = content_map(st, d.out, refs, &map)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrCopyAddFrame(st, d.out, &masked.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrExpandBinaryToMatch(st, masked.r, map.r, &masked.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrMorphLevelFilter(st, masked.r, 2, &d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, mask, LOGIC_AND, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, outside.r, LOGIC_OR, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    return IPS_OK;
}

IPErrorCode clean_large_areas(IPWState* st, Pixr* source, int32_t reduction, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    if (reduction != 1 && reduction != 2 && reduction != 4) return CLEAN_FAIL(CLEAN_BAD_REDUCTION);
    const PredefinedRefs refs(st, {40, 41, 42, 13, 14, 17, 18});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    const PixrBody& s = source->u.body;
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    RasterHolder map{st}, opened{st};
    IPErrorCode rc = reduction == 1   ? pixrCopyAddFrame(st, source, &map.r)
                     : reduction == 2 ? pixrReduceRankCascade(st, source, 1, 0, 0, 0, &map.r)
                                      : pixrReduceRankCascade(st, source, 1, 1, 0, 0, &map.r);
    if (rc) return CLEAN_FAIL(rc);
    if ((rc = area_map(st, refs, map.r))) return CLEAN_FAIL(rc);
    // The opening of the source, taken before an in-place destination changes.
    Strel* brick = nullptr;
    if ((rc = element(refs, reduction == 1 ? 40 : reduction == 2 ? 41 : 42, &brick))) return CLEAN_FAIL(rc);
    if ((rc = pixrCreateSimpleClearFrame(st, s.width, s.height, 1, s.xResolution, s.yResolution,
                                         frame, &opened.r)))
        return CLEAN_FAIL(rc);
    if ((rc = pixrOpen(st, source, brick, &opened.r))) return CLEAN_FAIL(rc);
    if ((rc = copy_into(st, source, d.out))) return CLEAN_FAIL(rc);
    // The map at full size by replication. Beyond it (the last width mod r columns, height
    // mod r rows) the destination keeps the source, as the opening lies inside the source;
    // the expand-and-AND service would clear the pixels of a row's last word there.
    RasterHolder full{st};
    if (reduction != 1)
        if ((rc = pixrExpand(st, map.r, reduction, &full.r))) return CLEAN_FAIL(rc);
    Pixr* m = reduction == 1 ? map.r : full.r;
    if ((rc = pixrLogicOp(st, m, LOGIC_AND, opened.r))) return CLEAN_FAIL(rc);
    if ((rc = pixrLogicOp(st, m, LOGIC_ANDNOT, d.out))) return CLEAN_FAIL(rc);
    if ((rc = pixrLogicOp(st, opened.r, LOGIC_OR, d.out))) return CLEAN_FAIL(rc);
    if ((rc = finish(st, &d, dest))) return CLEAN_FAIL(rc);
    return IPS_OK;
}

IPErrorCode clean_large_areas4(IPWState* st, Pixr* source, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    const PredefinedRefs refs(st, {40, 42, 13, 14, 17, 18});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    const PixrBody& s = source->u.body;
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    RasterHolder map{st}, full{st}, inside{st};
    if (const IPErrorCode rc = pixrReduceRankCascade(st, source, 1, 1, 0, 0, &map.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = area_map(st, refs, map.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrExpand(st, map.r, 4, &full.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrCreateSimpleClearFrame(st, s.width, s.height, 1, s.xResolution,
                                                          s.yResolution, frame, &inside.r))
        return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, source, LOGIC_COPY, inside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, full.r, LOGIC_AND, inside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = copy_into(st, source, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, full.r, LOGIC_ANDNOT, d.out)) return CLEAN_FAIL(rc);
    Strel* brick = nullptr;
    if (const IPErrorCode rc = element(refs, 42, &brick)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrOpen(st, inside.r, brick, &inside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, inside.r, LOGIC_OR, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    return IPS_OK;
}

struct SegmentSettings {
    int32_t factor, line, rank, min_w, min_h, reduction;
};

IPErrorCode extract_halftone_specks(IPWState* st, Pixr* source, int32_t* found, Pixr** dest) {
    if (!found) return CLEAN_FAIL(IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    const PredefinedRefs refs(st, {40, 41});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    if (d.out != source)
        if (const IPErrorCode rc = pixrCopyAddFrame(st, source, &d.out)) return CLEAN_FAIL(rc);
    *found = 0;
    const int32_t dpi = page_dpi(source->u.body);
    const SegmentSettings c = dpi >= 300 ? SegmentSettings{4, 8, 1, 99, 15, 4}
                              : dpi >= 200 ? SegmentSettings{2, 4, 1, 66, 10, 2}
                                           : SegmentSettings{1, 2, 1, 33, 5, 1};
    Rect* regions = nullptr;
    RasterHolder mask{st}, body{st};
    if (const IPErrorCode rc = pixrSegmentHalftone(st, source, c.factor, c.line, c.rank, c.min_w,
                                                   c.min_h, &regions, &mask.r))
        return CLEAN_FAIL(rc);
    rectListDestroy(st, &regions);
    // No picture: a destination made here goes with its holder (*dest stays null), a
    // supplied one keeps the copy.
    if (!mask.r) return IPS_OK;
    if (const IPErrorCode rc = pixrLogicOp(st, mask.r, LOGIC_AND, d.out)) return CLEAN_FAIL(rc);
    pixrDestroy(st, &mask.r);
    if (const IPErrorCode rc = pixrCleanLargeAreas(st, d.out, c.reduction, &body.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrSeedFill(st, body.r, d.out, 3, &body.r)) return CLEAN_FAIL(rc);
    Strel* brick = nullptr;
    if (const IPErrorCode rc = element(refs, dpi >= 400 ? 41 : 40, &brick)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrOpen(st, body.r, brick, &body.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, body.r, LOGIC_ANDNOT, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    *found = 1;
    return IPS_OK;
}

IPErrorCode keep_large_components(IPWState* st, Pixr* source, int32_t size, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    if (!dest) return CLEAN_FAIL(IPW_NULL_POINTER);
    if (*dest) return CLEAN_FAIL(IPW_EXPECTED_NULL);
    const PixrBody& s = source->u.body;
    CCListRecord* list = nullptr;
    if (const IPErrorCode rc = pixrFilterComponents(st, source, 1, 1, 1, &list)) return CLEAN_FAIL(rc);
    RasterHolder kept{st};
    IPErrorCode rc =
        pixrCreateSimple(st, s.width, s.height, 1, s.xResolution, s.yResolution, frame, &kept.r);
    for (const CCListRecord* r = list; r && !rc; r = r->next)
        if (r->width > size || r->height > size) rc = pixrPaintComponent(st, r, 0, 0, kept.r);
    pixrFreeComponents(st, &list);
    if (rc) return CLEAN_FAIL(rc);
    *dest = kept.r;
    kept.r = nullptr;
    return IPS_OK;
}

#undef CLEAN_FAIL

}  // namespace

extern "C" {

IPErrorCode pixrCleanNoise(IPWState* state, Pixr* source, intptr_t, Pixr** dest) {
    return clean_noise(state, source, dest);
}

IPErrorCode pixrCleanNoiseMasked(IPWState* state, Pixr* source, Pixr* mask, intptr_t, Pixr** dest) {
    return clean_noise_masked(state, source, mask, dest);
}

IPErrorCode pixrCleanLargeAreas(IPWState* state, Pixr* source, int32_t reduction, Pixr** dest) {
    return clean_large_areas(state, source, reduction, dest);
}

IPErrorCode pixrCleanLargeAreas4(IPWState* state, Pixr* source, Pixr** dest) {
    return clean_large_areas4(state, source, dest);
}

IPErrorCode pixrExtractHalftoneSpecks(IPWState* state, Pixr* source, int32_t* found, Pixr** dest) {
    return extract_halftone_specks(state, source, found, dest);
}

IPErrorCode pixrKeepLargeComponents(IPWState* state, Pixr* source, int32_t size, Pixr** dest) {
    return keep_large_components(state, source, size, dest);
}

}  // extern "C"
