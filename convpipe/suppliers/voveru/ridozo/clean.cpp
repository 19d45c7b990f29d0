// Noise cleaning of scanned 1-bit pages: specks away from the content (pixrCleanNoise and
// its masked form), specks in large areas (pixrCleanLargeAreas, pixrCleanLargeAreas4), the
// fine detail of halftone pictures (pixrExtractHalftoneSpecks), the components above a
// size (pixrKeepLargeComponents); ruled lines (pixrRemoveLongLines, pixrRemoveLinesBySize)
// and the picture-free mask (pixrNonPictureMask).
//
// The content and area maps are built on the page OR-reduced by 2 or 4, where morphology
// costs a quarter or a sixteenth, and brought back by replication or by the expand-and-AND
// service, which enlarges and masks in one pass.
#include "pixr_clean.h"

#include "ipsubsample.h"
#include "morph7.h"
#include "pixr_expand.h"
#include "pixr_halftone.h"
#include "pixr_holder.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_pageops.h"
#include "pixr_rasterop.h"
#include "pixr_seedfill.h"
#include "rect.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace {

using convpipe::ip::PredefinedRefs;
using convpipe::ip::axis_dpi;
using convpipe::ip::check_bilevel;
using convpipe::ip::page_dpi;
using convpipe::ip::RasterHolder;

constexpr const char* module = "clean";
// Each operation reports its failure once, with the line of the step that failed.
#define CLEAN_FAIL(code) IPW_FAIL_IN(st, module, (code))
// Frame width in pixels for the rasters created here, the cap on the margins that finish clears,
// and the offset between framed and page coordinates when line seeds are marked. These uses must
// stay equal.
constexpr int32_t frame = 32;

// The in/out destination: the raster the caller's pointer holds (the source for in place,
// or one that fits), or a new one that `made` owns until the call succeeds.
struct Dest {
    // The raster being written. It is only borrowed when the caller supplied it; when made.r holds
    // the same pointer, the holder is the owner.
    Pixr* out = nullptr;
    // Frame margins reported when the destination was set up; zero or less means finish has
    // nothing to clear on that axis.
    int32_t gx = 0, gy = 0;
    RasterHolder made;
    explicit Dest(IPWState* st) : made{st} {}
};

// First half of the destination protocol: get_dest picks the raster, the operation writes d->out,
// and finish publishes it. The caller's *dest is not touched here, so after a failure it still
// holds the pointer it came with, though a supplied raster may already have changed content.
IPErrorCode get_dest(IPWState* st, Pixr* source, Pixr** dest, Dest* d) {
    if (!dest) return IPW_NULL_POINTER;
    if (*dest)
        if (const IPErrorCode rc = check_bilevel(st, *dest)) return rc;
    // The caller's pointer goes in as the candidate; if it is null the service has to create a
    // raster.
    d->out = *dest;
    int32_t created = 0;
    if (const IPErrorCode rc =
            pixrReuseOrCreateLikeClearFrame(st, source, &d->out, &d->gx, &d->gy, &created))
        return rc;
    // From here an early return in the operation frees the new raster. A supplied one is never put
    // in the holder, so it survives a failure.
    if (created) d->made.r = d->out;
    return IPS_OK;
}

// Clears the frame margins the reuse reported and hands the destination over.
IPErrorCode finish(IPWState* st, Dest* d, Pixr** dest) {
    // The reported margins can exceed the frame, so they are capped: gx = 40 with gy = 0 clears 32
    // and 0.
    if (d->gx > 0 || d->gy > 0)
        if (const IPErrorCode rc = pixrClearFrameMargin(st, d->out, std::min(d->gx, frame),
                                                        std::min(d->gy, frame)))
            return rc;
    // Ownership is released only after the last step that can fail; otherwise the holder would
    // destroy the raster just given to the caller.
    d->made.r = nullptr;
    *dest = d->out;
    return IPS_OK;
}

// For an in-place call out is the source itself and nothing needs copying. After this step the
// operation can go on from `out` alone, whichever kind of destination it has.
IPErrorCode copy_into(IPWState* st, Pixr* source, Pixr* out) {
    return out == source ? IPS_OK : pixrLogicOp(st, source, LOGIC_COPY, out);
}

// Looks a predefined element up by number. Each number used in this file also stands in the list
// its operation built refs with; a new morphology step needs its number added to that list.
// Callers here do not destroy the element.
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
    // Two halvings at rank 1, so one set pixel in a 4 x 4 block sets the reduced pixel. A page
    // 2480 wide becomes 620 wide, and the run of 8 asked for below spans 32 page pixels.
    if (const IPErrorCode rc = pixrReduceRank2(st, page, 1, 1, &r.r)) return rc;
    // Letters and words have to merge before the speck filter runs, or small separate marks of
    // real text would be dropped as specks.
    if (const IPErrorCode rc = pixrClose(st, r.r, brick, &r.r)) return rc;
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, r.r, &c.r)) return rc;
    if (const IPErrorCode rc = pixrMorphLevelFilter(st, r.r, 2, &c.r)) return rc;
    // The dilation adds 3 reduced pixels to each extent, so what stands alone must be at least 5
    // reduced pixels long (5 + 3 = 8) to pass one of the openings. A lone mark 4 long grows to 7
    // and is lost.
    if (const IPErrorCode rc = pixrDilate(st, c.r, brick, &r.r)) return rc;
    // Both openings read r.r, so the first result goes to c.r, whose filtered content is no longer
    // needed. Opening in place would make the second test depend on the first, and only areas long
    // in both directions would stay.
    if (const IPErrorCode rc = pixrOpen(st, r.r, across, &c.r)) return rc;
    if (const IPErrorCode rc = pixrOpen(st, r.r, down, &map->r)) return rc;
    return pixrLogicOp(st, c.r, LOGIC_OR, map->r);
}

// The large-area map, in place: closed by 2 x 2, opened by the 1 x 10 and 10 x 1 bars,
// widened by the 8 x 1 and 1 x 8 bars.
IPErrorCode area_map(IPWState* st, const PredefinedRefs& refs, Pixr* r) {
    struct Step { int32_t element; bool open; };
    // The order matters. The closing joins nearby dots into areas, the two openings then demand 10
    // pixels in each direction, and only what passed is widened. On a map reduced by 4 the 10
    // pixels stand for 40 page pixels.
    constexpr Step steps[] = {{40, false}, {18, true}, {17, true}, {13, false}, {14, false}};
    for (const Step& s : steps) {
        Strel* el = nullptr;
        if (const IPErrorCode rc = element(refs, s.element, &el)) return rc;
        IPErrorCode rc = IPS_OK;
        // The closing and the dilations both have open == false, so the closing is told apart by
        // its element number. Another closing added to the table would run as a dilation unless
        // this test is changed too.
        if (s.element == 40)
            rc = pixrClose(st, r, el, &r);
        else
            rc = s.open ? pixrOpen(st, r, el, &r) : pixrDilate(st, r, el, &r);
        if (rc) return rc;
    }
    return IPS_OK;
}

// Copies the page into the destination, then clears all that lies outside the content map and the
// small specks left inside it. As every step after the copy works on d.out, in-place and separate
// destinations take the same path.
IPErrorCode clean_noise(IPWState* st, Pixr* source, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    const PredefinedRefs refs(st, {42, 13, 14});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = copy_into(st, source, d.out)) return CLEAN_FAIL(rc);
    RasterHolder map{st};
    // The map must be built while d.out still holds the whole page, because the next step masks
    // d.out with it.
    if (const IPErrorCode rc = content_map(st, d.out, refs, &map)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrExpandBinaryToMatch(st, d.out, map.r, &d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrMorphLevelFilter(st, d.out, 2, &d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    return IPS_OK;
}

// Cleans as clean_noise does but lets the result through only under the mask: the outcome is
// (cleaned AND mask) OR (source without mask). The content map comes from the whole page, so
// content outside the mask still protects marks near it inside.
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
    // The part to be left alone is saved before d.out is written, since d.out may be the source
    // itself.
    if (const IPErrorCode rc = pixrCopyAddFrame(st, source, &outside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, mask, LOGIC_ANDNOT, outside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = content_map(st, d.out, refs, &map)) return CLEAN_FAIL(rc);
    // The masked page goes to a raster of its own, and the speck filter below then overwrites
    // d.out with the cleaned result.
    if (const IPErrorCode rc = pixrCopyAddFrame(st, d.out, &masked.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrExpandBinaryToMatch(st, masked.r, map.r, &masked.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrMorphLevelFilter(st, masked.r, 2, &d.out)) return CLEAN_FAIL(rc);
    // The cleaned page is cut to the mask before the saved part is added. In the other order this
    // AND would wipe out the saved part again.
    if (const IPErrorCode rc = pixrLogicOp(st, mask, LOGIC_AND, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, outside.r, LOGIC_OR, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    return IPS_OK;
}

// Replaces the page by its opening inside the large-area map and keeps it unchanged elsewhere:
// (opening AND map) OR (source without map). The reduction sets both the scale of the map and the
// brick of the opening.
IPErrorCode clean_large_areas(IPWState* st, Pixr* source, int32_t reduction, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    if (reduction != 1 && reduction != 2 && reduction != 4) return CLEAN_FAIL(CLEAN_BAD_REDUCTION);
    const PredefinedRefs refs(st, {40, 41, 42, 13, 14, 17, 18});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    const PixrBody& s = source->u.body;
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    RasterHolder map{st}, opened{st};
    // area_map works in place, so even at reduction 1 it gets a copy and the source stays intact.
    // Each level of 1 in the cascade halves the page by OR: one level for reduction 2, two for 4.
    IPErrorCode rc = reduction == 1   ? pixrCopyAddFrame(st, source, &map.r)
                     : reduction == 2 ? pixrReduceRankCascade(st, source, 1, 0, 0, 0, &map.r)
                                      : pixrReduceRankCascade(st, source, 1, 1, 0, 0, &map.r);
    if (rc) return CLEAN_FAIL(rc);
    if ((rc = area_map(st, refs, map.r))) return CLEAN_FAIL(rc);
    // The opening of the source, taken before an in-place destination changes.
    Strel* brick = nullptr;
    // The brick decides what counts as a speck. At reduction 4 it is 4 x 4, so inside the map a
    // stroke 3 pixels thick disappears along with the dots; at reduction 1 the 2 x 2 brick spares
    // it.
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
    // At reduction 1 the map already has page size. Otherwise a width of 1003 at reduction 4 gives
    // 250 map columns and 1000 after enlarging, which leaves the last 3 columns outside the map.
    if (reduction != 1)
        if ((rc = pixrExpand(st, map.r, reduction, &full.r))) return CLEAN_FAIL(rc);
    Pixr* m = reduction == 1 ? map.r : full.r;
    // The opening is cut to the map first, then the map area is emptied in the destination, and
    // the two disjoint parts are joined.
    if ((rc = pixrLogicOp(st, m, LOGIC_AND, opened.r))) return CLEAN_FAIL(rc);
    if ((rc = pixrLogicOp(st, m, LOGIC_ANDNOT, d.out))) return CLEAN_FAIL(rc);
    if ((rc = pixrLogicOp(st, opened.r, LOGIC_OR, d.out))) return CLEAN_FAIL(rc);
    if ((rc = finish(st, &d, dest))) return CLEAN_FAIL(rc);
    return IPS_OK;
}

// Like clean_large_areas at reduction 4, but the source is cut to the map before it is opened. A
// stroke crossing the map's border can therefore lose a sliver inside the map that the other
// order, opening the whole page first, would keep.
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
    // The part under the map is taken out before d.out is emptied there, because in place d.out is
    // the source.
    if (const IPErrorCode rc = pixrLogicOp(st, source, LOGIC_COPY, inside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, full.r, LOGIC_AND, inside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = copy_into(st, source, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, full.r, LOGIC_ANDNOT, d.out)) return CLEAN_FAIL(rc);
    Strel* brick = nullptr;
    if (const IPErrorCode rc = element(refs, 42, &brick)) return CLEAN_FAIL(rc);
    // Only the part under the map is opened; the rest of the page waits unchanged in d.out until
    // the OR below.
    if (const IPErrorCode rc = pixrOpen(st, inside.r, brick, &inside.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, inside.r, LOGIC_OR, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    return IPS_OK;
}

// Settings for one resolution class. The first five go to the halftone segmentation, and reduction
// goes to pixrCleanLargeAreas.
struct SegmentSettings {
    int32_t factor, line, rank, min_w, min_h, reduction;
};

// Cuts the page to the halftone mask, rebuilds the solid body of the pictures and subtracts it,
// which leaves the fine detail. *found becomes 1 only when the whole extraction succeeds; a page
// without a picture returns IPS_OK with 0, so callers must test it before using the result.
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
    // The size limits grow with the resolution, 33 by 5 pixels for each 100 dpi. The classes are
    // steps, not a scale: a 250 dpi page uses the 200 dpi row, with 66 by 10 and reduction 2.
    const SegmentSettings c = dpi >= 300 ? SegmentSettings{4, 8, 1, 99, 15, 4}
                              : dpi >= 200 ? SegmentSettings{2, 4, 1, 66, 10, 2}
                                           : SegmentSettings{1, 2, 1, 33, 5, 1};
    Rect* regions = nullptr;
    RasterHolder mask{st}, body{st};
    if (const IPErrorCode rc = pixrSegmentHalftone(st, source, c.factor, c.line, c.rank, c.min_w,
                                                   c.min_h, &regions, &mask.r))
        return CLEAN_FAIL(rc);
    // Only the mask is used from here on, so the region list is freed at once, before the return
    // for a page without a picture.
    rectListDestroy(st, &regions);
    // No picture: a destination made here goes with its holder (*dest stays null), a
    // supplied one keeps the copy.
    if (!mask.r) return IPS_OK;
    if (const IPErrorCode rc = pixrLogicOp(st, mask.r, LOGIC_AND, d.out)) return CLEAN_FAIL(rc);
    pixrDestroy(st, &mask.r);
    // body.r is null, so the cleaned copy goes to a new raster and d.out keeps the detail that
    // will be separated from it.
    if (const IPErrorCode rc = pixrCleanLargeAreas(st, d.out, c.reduction, &body.r)) return CLEAN_FAIL(rc);
    // The cleaning also eats the edges of the parts it keeps. Growing them back within d.out
    // restores their full shape, so the subtraction below leaves no outlines behind as false
    // specks.
    if (const IPErrorCode rc = pixrSeedFill(st, body.r, d.out, 3, &body.r)) return CLEAN_FAIL(rc);
    Strel* brick = nullptr;
    if (const IPErrorCode rc = element(refs, dpi >= 400 ? 41 : 40, &brick)) return CLEAN_FAIL(rc);
    // The regrowth can also pull in thin detail attached to a solid part. Opening the body drops
    // that detail again, so it stays in the output.
    if (const IPErrorCode rc = pixrOpen(st, body.r, brick, &body.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, body.r, LOGIC_ANDNOT, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    *found = 1;
    return IPS_OK;
}

// Paints the components that pass the size test on a blank raster. Unlike the operations that go
// through get_dest, it accepts no supplied destination: *dest must be null on entry and is set
// only on success.
IPErrorCode keep_large_components(IPWState* st, Pixr* source, int32_t size, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    if (!dest) return CLEAN_FAIL(IPW_NULL_POINTER);
    if (*dest) return CLEAN_FAIL(IPW_EXPECTED_NULL);
    const PixrBody& s = source->u.body;
    CCListRecord* list = nullptr;
    if (const IPErrorCode rc = pixrFilterComponents(st, source, 1, 1, 1, &list)) return CLEAN_FAIL(rc);
    RasterHolder kept{st};
    // A failed creation skips the loop through !rc and still reaches the line that frees the list,
    // so the list is released on both outcomes.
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


// One map of the picture mask, brought to about 100 to 200 dpi: the axis whose dpi is
// more than 10 above the other's is halved by subsampling (and the page halved again at
// 300 dpi and above), else the page is halved once or twice. `solid` chooses the AND form
// that keeps only solid areas over the OR form that keeps every stroke.
IPErrorCode picture_map(IPWState* st, Pixr* source, int32_t xdpi, int32_t ydpi, bool solid,
                        RasterHolder* out) {
    // The subsampling code: 2 combines the pixels by AND, 1 by OR.
    const int32_t combine = solid ? 2 : 1;
    // Differences up to 10 dpi count as equal: 300 by 310 takes the common path, while 200 by 400
    // is halved vertically to 200 by 200 and then, as 400 is at least 300, once more to 100 by
    // 100.
    const bool down = ydpi > xdpi + 10, across = !down && xdpi > ydpi + 10;
    if (down || across) {
        RasterHolder half{st};
        const IPErrorCode rc =
            down ? pixrSubsampleBinaryVertical(st, source, 2, combine, &half.r)
                 : pixrSubsampleBinaryHorizontal(st, source, 2, combine, &half.r);
        if (rc) return rc;
        if ((down ? ydpi : xdpi) < 300) {
            // The swap hands the half-size raster to the caller's holder; `half` takes the old
            // content of that holder and cleans it up.
            std::swap(out->r, half.r);
            return IPS_OK;
        }
        return pixrReduceRankCascade(st, half.r, solid ? 2 : 1, 0, 0, 0, &out->r);
    }
    // The axes are at most 10 dpi apart here, so x alone decides. At 299 by 305 the page is halved
    // once, to about 150 dpi.
    if (xdpi >= 300)
        return solid ? pixrReduceRankCascade(st, source, 4, 2, 0, 0, &out->r)
                     : pixrReduceRankCascade(st, source, 1, 1, 0, 0, &out->r);
    return pixrReduceRankCascade(st, source, solid ? 3 : 1, 0, 0, 0, &out->r);
}

// Runs the steps in list order on r itself; the flag is true for an opening and false for a
// closing. r is passed by value, so the result has to stay in the raster the caller holds.
IPErrorCode morph_steps(IPWState* st, const PredefinedRefs& refs, Pixr* r,
                        std::initializer_list<std::pair<int32_t, bool>> steps) {
    for (const auto& [number, open] : steps) {
        Strel* el = nullptr;
        if (const IPErrorCode rc = element(refs, number, &el)) return rc;
        if (const IPErrorCode rc = open ? pixrOpen(st, r, el, &r) : pixrClose(st, r, el, &r)) return rc;
    }
    return IPS_OK;
}

// Builds a closed map of the strokes, takes the solid areas out of it and inverts the rest. When
// nothing is left it returns IPS_OK with *mask still null, so success alone does not promise a
// mask. The mask has the reduced scale of picture_map, not the page size.
IPErrorCode non_picture_mask(IPWState* st, Pixr* source, Pixr** mask) {
    if (!mask) return CLEAN_FAIL(IPW_NULL_POINTER);
    if (*mask) return CLEAN_FAIL(IPW_EXPECTED_NULL);
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    const int32_t xdpi = axis_dpi(source->u.body.xResolution);
    const int32_t ydpi = axis_dpi(source->u.body.yResolution);
    const PredefinedRefs refs(st, {2, 7, 24, 46});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    // Each axis must lie in 200 to 400 dpi, the range picture_map can bring to its working scale
    // with one or two halvings.
    if (xdpi < 200 || xdpi > 400 || ydpi < 200 || ydpi > 400) return CLEAN_FAIL(CLEAN_BAD_RESOLUTION);
    RasterHolder strokes{st}, solid{st}, isolated{st};
    if (const IPErrorCode rc = picture_map(st, source, xdpi, ydpi, false, &strokes)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = morph_steps(st, refs, strokes.r, {{7, false}, {2, false}, {24, true}, {7, true}}))
        return CLEAN_FAIL(rc);
    int32_t empty = 0;
    if (const IPErrorCode rc = pixrIsEmpty(st, strokes.r, &empty)) return CLEAN_FAIL(rc);
    // An empty stroke map can only stay empty under the subtraction below, so the second map need
    // not be built.
    if (empty) return IPS_OK;
    if (const IPErrorCode rc = picture_map(st, source, xdpi, ydpi, true, &solid)) return CLEAN_FAIL(rc);
    Strel* lone = nullptr;
    if (const IPErrorCode rc = element(refs, 46, &lone)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrErode(st, solid.r, lone, &isolated.r)) return CLEAN_FAIL(rc);
    // What the erosion hit is taken out of the solid map first, so the next subtraction leaves
    // those pixels in the stroke map.
    if (const IPErrorCode rc = pixrLogicOp(st, isolated.r, LOGIC_ANDNOT, solid.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, solid.r, LOGIC_ANDNOT, strokes.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrIsEmpty(st, strokes.r, &empty)) return CLEAN_FAIL(rc);
    if (empty) return IPS_OK;
    // Until here set pixels mark pictures; the inversion makes them mark the rest of the page.
    if (const IPErrorCode rc = pixrLogicOp(st, strokes.r, LOGIC_COPY_NOT, strokes.r)) return CLEAN_FAIL(rc);
    *mask = strokes.r;
    strokes.r = nullptr;
    return IPS_OK;
}

// The map of one direction's long lines at a sixteenth of the work page's area: the page
// without its blobs (opened by `blob_long` then `blob_short`), AND-subsampled by 4 along
// the lines, opened by the 15-long bar `line`, and OR-subsampled by 4 across them.
IPErrorCode long_line_map(IPWState* st, const PredefinedRefs& refs, Pixr* page, bool vertical,
                          RasterHolder* out) {
    Strel *blob_long = nullptr, *blob_short = nullptr, *line = nullptr;
    if (const IPErrorCode rc = element(refs, vertical ? 17 : 18, &blob_long)) return rc;
    if (const IPErrorCode rc = element(refs, vertical ? 8 : 7, &blob_short)) return rc;
    if (const IPErrorCode rc = element(refs, vertical ? 22 : 21, &line)) return rc;
    RasterHolder blobs{st}, rest{st}, along{st};
    // The bar stands across the line direction, so a thin line cannot hold it and drops out of
    // `blobs`. Subtracting `blobs` from the page then removes thick matter and leaves the lines.
    if (const IPErrorCode rc = pixrOpen(st, page, blob_long, &blobs.r)) return rc;
    if (const IPErrorCode rc = pixrOpen(st, blobs.r, blob_short, &blobs.r)) return rc;
    if (const IPErrorCode rc = pixrCopyAddFrame(st, page, &rest.r)) return rc;
    if (const IPErrorCode rc = pixrLogicOp(st, blobs.r, LOGIC_ANDNOT, rest.r)) return rc;
    pixrDestroy(st, &blobs.r);
    // AND along the line sets a cell only when all 4 pixels are set. With the 15-cell opening, a
    // run under 60 work pixels never passes, and one of 63 or more does at any alignment.
    IPErrorCode rc = vertical ? pixrSubsampleBinaryVertical(st, rest.r, 4, 2, &along.r)
                              : pixrSubsampleBinaryHorizontal(st, rest.r, 4, 2, &along.r);
    if (rc) return rc;
    // The length test must come before the OR across the lines, which would merge pieces from
    // neighbouring rows into runs that no single row has.
    if ((rc = pixrOpen(st, along.r, line, &along.r))) return rc;
    // OR across the line keeps a line only one pixel thick, which AND would lose.
    return vertical ? pixrSubsampleBinaryHorizontal(st, along.r, 4, 1, &out->r)
                    : pixrSubsampleBinaryVertical(st, along.r, 4, 1, &out->r);
}

// Finds vertical and horizontal lines on a work page, joins their cell maps, enlarges them to page
// size and clears the page beneath. Whatever lies under a cell goes, including parts of letters
// that cross the line.
IPErrorCode remove_long_lines(IPWState* st, Pixr* source, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    const int32_t dpi = page_dpi(source->u.body);
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    const PredefinedRefs refs(st, {41, 7, 8, 17, 18, 21, 22});
    if (const IPErrorCode rc = refs.status()) return CLEAN_FAIL(rc);
    RasterHolder reduced{st}, down{st}, across{st}, cells{st};
    if (dpi > 100)
        if (const IPErrorCode rc = pixrReduceRank1(st, source, 2, &reduced.r)) return CLEAN_FAIL(rc);
    // Up to 100 dpi the source itself is the work page. It is only read, because long_line_map
    // takes its own copies.
    Pixr* page = dpi > 100 ? reduced.r : source;
    if (const IPErrorCode rc = long_line_map(st, refs, page, true, &down)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = long_line_map(st, refs, page, false, &across)) return CLEAN_FAIL(rc);
    // `page` may point at this raster, so it must not be used below this line.
    pixrDestroy(st, &reduced.r);
    if (const IPErrorCode rc = pixrLogicOp(st, across.r, LOGIC_OR, down.r)) return CLEAN_FAIL(rc);
    // Cells are 4 work pixels wide, and above 100 dpi a work pixel is 2 page pixels, hence 8. With
    // the wrong factor the cells would not lie over their lines.
    if (const IPErrorCode rc = pixrExpand(st, down.r, dpi > 100 ? 8 : 4, &cells.r)) return CLEAN_FAIL(rc);
    Strel* grow = nullptr;
    if (const IPErrorCode rc = element(refs, 41, &grow)) return CLEAN_FAIL(rc);
    // The cells are widened a little so that line edges just outside them are cleared too.
    if (const IPErrorCode rc = pixrDilate(st, cells.r, grow, &cells.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = copy_into(st, source, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, cells.r, LOGIC_ANDNOT, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    return IPS_OK;
}

// An element the call makes for itself, destroyed with the holder.
struct OwnStrel {
    IPWState* st;
    Strel* el = nullptr;
    ~OwnStrel() { strelDestroy(st, &el); }
};

// Closes r in place by a solid bar `length` long, across (horizontal) or down.
IPErrorCode close_by_bar(IPWState* st, Pixr* r, int32_t length, bool horizontal, Pixr* scratch) {
    // With a scratch raster the closing is done as a dilation into it and an erosion back into r,
    // which overwrites the scratch; with null, pixrClose does the work. The origin sits at length
    // / 2, so 19 gives 9, and both passes share the same element.
    OwnStrel bar{st};
    const IPErrorCode rc = horizontal ? strelCreateFilled(st, length, 1, length / 2, 0, &bar.el)
                                      : strelCreateFilled(st, 1, length, 0, length / 2, &bar.el);
    if (rc) return rc;
    if (!scratch) return pixrClose(st, r, bar.el, &r);
    if (const IPErrorCode rc2 = pixrDilate(st, r, bar.el, &scratch)) return rc2;
    return pixrErode(st, scratch, bar.el, &r);
}

// Works at half scale: it collects line candidates in both directions, keeps the components of the
// wanted length, spares the pixels where other strokes cross, and clears the rest from the page
// through an enlarged keep map.
IPErrorCode remove_lines_by_size(IPWState* st, Pixr* source, int32_t min_length, int32_t max_length,
                                 int32_t min_thick, int32_t max_thick, Pixr** dest) {
    if (const IPErrorCode rc = check_bilevel(st, source)) return CLEAN_FAIL(rc);
    if (!dest) return CLEAN_FAIL(IPW_NULL_POINTER);
    if (*dest) {
        if (const IPErrorCode rc = check_bilevel(st, *dest)) return CLEAN_FAIL(rc);
        // The supplied raster must match the source size exactly, a stricter rule than get_dest
        // applies for the other operations.
        if ((*dest)->u.body.width != source->u.body.width || (*dest)->u.body.height != source->u.body.height)
            return CLEAN_FAIL(IPS_BAD_PARAMETER);
    }
    Dest d(st);
    if (const IPErrorCode rc = get_dest(st, source, dest, &d)) return CLEAN_FAIL(rc);
    RasterHolder r{st}, x{st}, y{st}, z{st}, q{st}, full{st};
    if (const IPErrorCode rc = pixrReduceRankCascade(st, source, 1, 0, 0, 0, &r.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, r.r, &x.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrCreateLike(st, r.r, &y.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrCreateLike(st, r.r, &z.r)) return CLEAN_FAIL(rc);
    OwnStrel k{st};
    if (const IPErrorCode rc = strelCreateFilled(st, 3, 3, 1, 1, &k.el)) return CLEAN_FAIL(rc);
    // Limits come in page pixels and are halved, rounding up, for the reduced page: lengths 101 to
    // 400 become 51 to 200, and a thickness of 1 stays 1 instead of vanishing.
    const int32_t a = (min_length + 1) / 2, b = (max_length + 1) / 2;
    const int32_t c = (min_thick + 1) / 2, t = (max_thick + 1) / 2;
    // The bridging length follows the thickness limit but stops at 19: a limit of 60 gives t = 30
    // and g = 19. The closing of the crossing strokes further down uses t without the cap.
    const int32_t g = std::min(t, 19);
    {
        RunFilterWork* work = nullptr;
        if (const IPErrorCode rc = pixrRunFilterWorkCreate(st, r.r, 2, &work)) return CLEAN_FAIL(rc);
        // The four run filters share this work space. The owner frees it at the end of the block,
        // on failure too, before the later steps need their memory.
        struct WorkOwner {
            IPWState* st;
            RunFilterWork* w;
            ~WorkOwner() { pixrRunFilterWorkFree(st, &w); }
        } owner{st, work};
        // Horizontal lines: thin across, long along, gaps up to g bridged.
        if (const IPErrorCode rc = pixrRunFilterVertical(st, work, r.r, 1, 0, c, t, 0, &x.r)) return CLEAN_FAIL(rc);
        // Pieces of half the minimum length pass here, because a broken line is only joined by the
        // closing below. The full length is tested later, on whole components.
        if (const IPErrorCode rc = pixrRunFilterHorizontal(st, work, r.r, 1, 0, a / 2, b, 0, &z.r)) return CLEAN_FAIL(rc);
        if (const IPErrorCode rc = pixrLogicOp(st, z.r, LOGIC_AND, x.r)) return CLEAN_FAIL(rc);
        // After the AND, z.r is free to serve as scratch, and the next filter overwrites it
        // anyway.
        if (const IPErrorCode rc = close_by_bar(st, x.r, g, true, z.r)) return CLEAN_FAIL(rc);
        // Vertical lines likewise.
        if (const IPErrorCode rc = pixrRunFilterVertical(st, work, r.r, 1, 0, a / 2, b, 0, &z.r)) return CLEAN_FAIL(rc);
        if (const IPErrorCode rc = pixrRunFilterHorizontal(st, work, r.r, 1, 0, c, t, 0, &y.r)) return CLEAN_FAIL(rc);
    }
    if (const IPErrorCode rc = pixrLogicOp(st, z.r, LOGIC_AND, y.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = close_by_bar(st, y.r, g, false, z.r)) return CLEAN_FAIL(rc);
    // The reduced page's pixels on or next to a line candidate.
    if (const IPErrorCode rc = pixrLogicOp(st, x.r, LOGIC_OR, y.r)) return CLEAN_FAIL(rc);
    // x.r already went into y.r through the OR, so it can take the widened candidates.
    if (const IPErrorCode rc = pixrDilate(st, y.r, k.el, &x.r)) return CLEAN_FAIL(rc);
    pixrDestroy(st, &y.r);
    // Cutting with the reduced page removes the pixels that closing and dilation invented; x.r now
    // holds real page pixels only.
    if (const IPErrorCode rc = pixrLogicOp(st, r.r, LOGIC_AND, x.r)) return CLEAN_FAIL(rc);
    // Seeds of the components long enough to be lines, grown back to the whole lines.
    if (const IPErrorCode rc = pixrCreateLike(st, r.r, &q.r)) return CLEAN_FAIL(rc);
    // The length limits are in reduced pixels, like the boxes the component scan reports; the
    // seeds are drawn into q.r.
    LineSeedContext ctx{a, b, q.r};
    const PixrBody& l = x.r->u.body;
    // The scan starts at the framed origin, so the seeds it reports include the 32-pixel frame,
    // which mark_line_seed takes off again.
    if (const IPErrorCode rc = ccFindBoxes(st, reinterpret_cast<const uint32_t*>(l.framedOrigin), l.stride,
                                           frame, frame, l.width, l.height, c, c, 1, &ctx,
                                           pixrMarkLineSeed, nullptr))
        return CLEAN_FAIL(rc);
    // One seed pixel per accepted component grows back to the whole component within x.r;
    // components without a seed drop out.
    if (const IPErrorCode rc = pixrSeedFill(st, q.r, x.r, 3, &q.r)) return CLEAN_FAIL(rc);
    // The strokes next to a line, closed along both axes: line pixels they bridge stay.
    if (const IPErrorCode rc = pixrDilate(st, q.r, k.el, &z.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, r.r, LOGIC_AND, z.r)) return CLEAN_FAIL(rc);
    // q.r lies inside both the reduced page and its own dilation, so z.r contains all of it. The
    // XOR therefore removes exactly the line and leaves the neighbouring strokes.
    if (const IPErrorCode rc = pixrLogicOp(st, q.r, LOGIC_XOR, z.r)) return CLEAN_FAIL(rc);
    // A stem that crosses a line leaves a stub on each side. Closing over the greatest line
    // thickness joins the stubs through the line, first across, then down.
    if (const IPErrorCode rc = close_by_bar(st, z.r, t, true, nullptr)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = close_by_bar(st, z.r, t, false, nullptr)) return CLEAN_FAIL(rc);
    // The joined crossings are taken out of the removal map, so letters are not cut where the line
    // ran through them.
    if (const IPErrorCode rc = pixrLogicOp(st, z.r, LOGIC_ANDNOT, q.r)) return CLEAN_FAIL(rc);
    // Inverted, the removal map becomes a keep map that can simply be ANDed with the page.
    if (const IPErrorCode rc = pixrLogicOp(st, q.r, LOGIC_COPY_NOT, q.r)) return CLEAN_FAIL(rc);
    // The keep map at full size by replication: an odd last column or row lies outside it
    // and keeps the source (the expand-and-AND service would clear a row's last word).
    if (const IPErrorCode rc = pixrExpand(st, q.r, 2, &full.r)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = copy_into(st, source, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = pixrLogicOp(st, full.r, LOGIC_AND, d.out)) return CLEAN_FAIL(rc);
    if (const IPErrorCode rc = finish(st, &d, dest)) return CLEAN_FAIL(rc);
    return IPS_OK;
}

// Called for each component box. One side within the limits is enough, which covers both
// directions: with limits 51 to 200, a 60 x 3 box is marked, while 30 x 3 and 300 x 40 are passed
// over with IPS_OK.
int mark_line_seed(IPWState* st, void* client, int32_t width, int32_t height, int32_t seed_x, int32_t seed_y) {
    auto* ctx = static_cast<LineSeedContext*>(client);
    if (!ctx) return CLEAN_FAIL(IPW_NULL_POINTER);
    const auto in_range = [ctx](int32_t v) { return v >= ctx->minLength && v <= ctx->maxLength; };
    if (!in_range(width) && !in_range(height)) return IPS_OK;
    // Takes the frame off the seed: framed position 132 is pixel 100 of the target.
    if (const IPErrorCode rc = pixrSetPixel(st, ctx->target, seed_x - frame, seed_y - frame, 1))
        return CLEAN_FAIL(rc);
    return IPS_OK;
}

#undef CLEAN_FAIL

}  // namespace

extern "C" {

// The unnamed argument is accepted and ignored, as in the masked form.
IPErrorCode pixrCleanNoise(IPWState* state, Pixr* source, intptr_t, Pixr** dest) {
    return clean_noise(state, source, dest);
}

IPErrorCode pixrCleanNoiseMasked(IPWState* state, Pixr* source, Pixr* mask, intptr_t, Pixr** dest) {
    return clean_noise_masked(state, source, mask, dest);
}

IPErrorCode pixrCleanLargeAreas(IPWState* state, Pixr* source, int32_t reduction, Pixr** dest) {
    return clean_large_areas(state, source, reduction, dest);
}

// Takes no reduction argument, because the map is fixed at a scale of 4.
IPErrorCode pixrCleanLargeAreas4(IPWState* state, Pixr* source, Pixr** dest) {
    return clean_large_areas4(state, source, dest);
}

IPErrorCode pixrExtractHalftoneSpecks(IPWState* state, Pixr* source, int32_t* found, Pixr** dest) {
    return extract_halftone_specks(state, source, found, dest);
}

IPErrorCode pixrKeepLargeComponents(IPWState* state, Pixr* source, int32_t size, Pixr** dest) {
    return keep_large_components(state, source, size, dest);
}

IPErrorCode pixrNonPictureMask(IPWState* state, Pixr* source, Pixr** mask) {
    return non_picture_mask(state, source, mask);
}

IPErrorCode pixrRemoveLongLines(IPWState* state, Pixr* source, Pixr** dest) {
    return remove_long_lines(state, source, dest);
}

// Lengths and thicknesses are given in pixels of the full-size source.
IPErrorCode pixrRemoveLinesBySize(IPWState* state, Pixr* source, int32_t minLength, int32_t maxLength,
                                  int32_t minThickness, int32_t maxThickness, Pixr** dest) {
    return remove_lines_by_size(state, source, minLength, maxLength, minThickness, maxThickness, dest);
}

// Has the signature the component scan calls; only the box size and the seed position are used.
// clientData must point to a LineSeedContext whose target is still alive.
int pixrMarkLineSeed(IPWState* state, void* clientData, int32_t, int32_t, int32_t width, int32_t height,
                     int64_t, int32_t, int32_t seedX, int32_t seedY) {
    return mark_line_seed(state, clientData, width, height, seedX, seedY);
}

}  // extern "C"
