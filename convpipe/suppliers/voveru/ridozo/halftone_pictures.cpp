// Picture extraction: the halftone pictures of 1-bit pages cut out as crops, and the
// picture mask of grey pages at two thresholds with its two users (boxes, crops).
//
// Both start from the regions of pixrSegmentHalftone and take away what the page analysis
// calls text: the text-line mask's blocks, and enclosed text regions (light text in dark
// bands), which are given back to a 1-bit picture as its own content. The region masks are
// brought to the page's size first: pixrSegmentHalftone's may be up to factor - 1 pixels
// narrower and lower, and the regrowing seed fills need a mask at least as large as their
// output (they refuse a smaller one), while a plain AND with a smaller mask would keep the
// page's pixels past it.
#include "pixr_pictures.h"

#include "morph7.h"
#include "pixr_clean.h"
#include "pixr_components.h"
#include "pixr_expand.h"
#include "pixr_halftone.h"
#include "pixr_holder.h"
#include "pixr_imginfo.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_pageops.h"
#include "pixr_rasterop.h"
#include "pixr_regionmask.h"
#include "pixr_seedfill.h"
#include "pixr_threshold.h"
#include "ipsubsample.h"
#include "rect.h"

#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::check_bilevel;
using convpipe::ip::page_dpi;
using convpipe::ip::PredefinedRefs;
using convpipe::ip::RasterHolder;
using convpipe::ip::RectListHolder;
using convpipe::ip::state_calloc;
using convpipe::ip::state_free;
using convpipe::ip::state_yield;

// Cuts picture areas out of pages. The 1-bit path masks the page with its halftone regions, takes
// text blocks out, restores enclosed text, regrows the areas and cuts one crop per component. The
// grey path thresholds the raster twice, grows the first region mask inside the corrected second
// one, and leaves a picture mask and a text-line raster from which boxes or crops are made.
// Intermediate rasters and lists sit in holders, so the early returns of TRY and POLL release
// them, and the main results are handed over last. A page without regions is a success with null
// outputs.
constexpr const char* module = "halftone";

// Evaluates expr once and leaves the enclosed function on any non-zero code. The do/while form
// makes it one statement, so it can stand unbraced between if and else, as close_regions uses it.
#define TRY(expr)                                    \
    do {                                             \
        if (const IPErrorCode rc_ = (expr)) return rc_; \
    } while (0)

// A non-zero yield answer ends the call with that answer.
#define POLL(st)                                               \
    do {                                                       \
        if (const int answer = state_yield(st)) return answer; \
    } while (0)

// Owns a component list, so that a return from the middle of a loop over it still frees the
// records.
struct ComponentList {
    IPWState* st;
    CCListRecord* head = nullptr;
    ~ComponentList() { pixrFreeComponents(st, &head); }
};

// A crop array being built: the records filled so far are destroyed with it unless
// released.
struct CropArray {
    IPWState* st;
    PictureCrop* a = nullptr;
    // Counts finished records, not allocated slots: if extract_halftones fails on the third of
    // five crops, n is 2 and the destructor destroys two rasters.
    int32_t n = 0;
    ~CropArray() { pixrFreePictureCrops(st, &a, n); }
    // Gives the array away and leaves null behind, at which pixrFreePictureCrops returns at once.
    // It also zeroes n, so a caller that wants the count must read it before the release.
    PictureCrop* release() {
        PictureCrop* p = a;
        a = nullptr, n = 0;
        return p;
    }
};

// Looks up each (number, slot) pair among the references taken.
IPErrorCode look_up(const PredefinedRefs& refs, std::initializer_list<std::pair<int32_t, Strel**>> slots) {
    for (const auto& [number, slot] : slots) TRY(refs.lookup(number, slot));
    return IPS_OK;
}

int32_t width_of(const Pixr* r) { return r->u.body.width; }
int32_t height_of(const Pixr* r) { return r->u.body.height; }

IPErrorCode has_pixels(IPWState* st, Pixr* r, bool* any) {
    int32_t empty = 1;
    TRY(pixrIsEmpty(st, r, &empty));
    *any = empty == 0;
    return IPS_OK;
}

// *mask made page-sized: the mask copied into a cleared raster like the page.
IPErrorCode to_page_size(IPWState* st, Pixr* page, Pixr** mask) {
    if (width_of(*mask) == width_of(page) && height_of(*mask) == height_of(page)) return IPS_OK;
    RasterHolder big{st};
    TRY(pixrCreateLike(st, page, &big.r));
    // Only the mask's own area is copied; a 1000-pixel mask on a 1003-pixel page leaves columns
    // 1000 to 1002 clear, so a later AND drops the page's pixels there.
    TRY(pixrRasterOp(st, 0, 0, *mask, RASTEROP_SRC, 0, 0, width_of(*mask), height_of(*mask), big.r));
    // The swap gives the caller the page-sized raster and leaves the smaller one to the holder,
    // which frees it on return.
    std::swap(big.r, *mask);
    return IPS_OK;
}

// The region mask of pixrSegmentHalftone, page-sized, or null when there is no region.
IPErrorCode region_mask(IPWState* st, Pixr* page, int32_t f, int32_t line, int32_t rank, int32_t min_w,
                        int32_t min_h, Pixr** mask) {
    // pixrSegmentHalftone insists on a place for its box list, but only the mask is wanted here;
    // the holder drops the list.
    RectListHolder regions{st};
    RasterHolder m{st};
    TRY(pixrSegmentHalftone(st, page, f, line, rank, min_w, min_h, &regions.head, &m.r));
    // *mask is not written in this case, so the caller must pass a pointer that is already null to
    // recognise it.
    if (!m.r) return IPS_OK;
    TRY(to_page_size(st, page, &m.r));
    *mask = m.r;
    m.r = nullptr;
    return IPS_OK;
}

// A new text-line mask of the raster (the page test kept).
IPErrorCode text_lines(IPWState* st, Pixr* r, Pixr** out) { return pixrComponentInfo(st, r, out, 0); }

// Four halvings turn 16 x 16 pixels into one. With t = 1 the result is set if any of the 256
// pixels is set, with t = 4 only if all of them are.
IPErrorCode reduce16(IPWState* st, Pixr* r, int32_t t, Pixr** out) {
    return pixrReduceRankCascade(st, r, t, t, t, t, out);
}

// ---- 1-bit pages ----

struct HalftoneElements {
    // Borrowed from the predefined set: nothing here destroys them, and extract_halftones keeps
    // its refs alive for as long as they are used.
    Strel *square2 = nullptr, *square3 = nullptr, *tall3 = nullptr, *wide5 = nullptr;
};

// The solid region interior plus the page's own pixels in the band along the region
// borders, at 1/16 scale.
IPErrorCode border_band(IPWState* st, const HalftoneElements& el, Pixr* m, Pixr* a, Pixr** out) {
    RasterHolder inner{st}, band{st}, e{st}, grown{st};
    // Rank 4 keeps blocks that are solid throughout, and the erosion pulls them back from the
    // region's edge. Rank 1 followed by a dilation does the opposite and reaches past the edge.
    TRY(reduce16(st, m, 4, &inner.r));
    TRY(pixrErode(st, inner.r, el.square3, &inner.r));
    TRY(reduce16(st, m, 1, &band.r));
    TRY(pixrDilate(st, band.r, el.square3, &band.r));
    // pixrLogicOp changes its last argument, here band: the wide area less the interior leaves the
    // strip along the borders.
    TRY(pixrLogicOp(st, inner.r, LOGIC_ANDNOT, band.r));
    TRY(pixrExpandBinaryToMatch(st, m, band.r, &e.r));
    TRY(pixrLogicOp(st, a, LOGIC_AND, e.r));
    // The interior is added as solid pixels, not as page content, so only the strip shows the
    // page's own detail to the text-line search.
    TRY(pixrExpand(st, inner.r, 16, &grown.r));
    TRY(pixrLogicOp(st, grown.r, LOGIC_OR, e.r));
    *out = e.r;
    e.r = nullptr;
    return IPS_OK;
}

// The text-line blocks at 1/16 scale, grown by one block: t reduced, dilated.
IPErrorCode text_blocks(IPWState* st, const HalftoneElements& el, Pixr* t, Pixr** out) {
    RasterHolder r{st};
    TRY(reduce16(st, t, 1, &r.r));
    TRY(pixrDilate(st, r.r, el.square3, &r.r));
    *out = r.r;
    r.r = nullptr;
    return IPS_OK;
}

// The test of one framed-area component of g: its box's inverse, set inside a solid raster
// at the page's resolution, carries an enclosed text region.
IPErrorCode framed_text(IPWState* st, Pixr* g, const PixrBody& page, const CCListRecord& c, bool* found) {
    *found = false;
    // Component coordinates count the 32-pixel frame, raster operations do not: c.x = 132 means
    // body column 100.
    const int32_t x = c.x - 32, y = c.y - 32, w = c.width, h = c.height;
    // For a 100 x 40 box the solid raster is 308 x 80 and the box lands at (50, 20), so dark
    // pixels surround it on every side. The products are formed in 64 bits and checked before they
    // are narrowed.
    const int64_t qw = 3 * int64_t{w} + 8, qh = 2 * int64_t{h};
    if (qw > INT32_MAX || qh > INT32_MAX) return IPS_BAD_PARAMETER;
    RasterHolder q{st}, mask{st};
    TRY(pixrCreateSimple(st, static_cast<int32_t>(qw), static_cast<int32_t>(qh), 1, page.xResolution,
                         page.yResolution, 32, &q.r));
    TRY(pixrRasterOp(st, 0, 0, nullptr, RASTEROP_SET, 0, 0, q.r->u.body.width, q.r->u.body.height, q.r));
    // Inverting the box while copying turns its dark text light, which is the form
    // pixrComponentMask looks for inside a dark surround.
    TRY(pixrRasterOp(st, x, y, g, RASTEROP_NOT_SRC, w / 2, h / 2, w, h, q.r));
    TRY(pixrComponentMask(st, q.r, &mask.r));
    return has_pixels(st, mask.r, found);
}

// The crop of one component: a's box area, ANDed with the component painted at (0, 0).
IPErrorCode cut_component(IPWState* st, Pixr* a, const CCListRecord& c, PictureCrop* rec) {
    const int32_t w = c.width, h = c.height;
    RasterHolder crop{st}, only{st};
    const int32_t xr = a->u.body.xResolution, yr = a->u.body.yResolution;
    TRY(pixrCreateSimple(st, w, h, 1, xr, yr, 32, &crop.r));
    TRY(pixrRasterOp(st, c.x - 32, c.y - 32, a, RASTEROP_SRC, 0, 0, w, h, crop.r));
    TRY(pixrCreateSimple(st, w, h, 1, xr, yr, 32, &only.r));
    // The offset undoes the component's place on the page: with c.x = 132 it is -100, which moves
    // body column 100 to column 0 of the crop.
    TRY(pixrPaintComponent(st, &c, 32 - c.x, 32 - c.y, only.r));
    // The box can also hold pixels of neighbouring components; the AND with the painted shape
    // removes them.
    TRY(pixrLogicOp(st, only.r, LOGIC_AND, crop.r));
    rec->x = c.x - 32;
    rec->y = c.y - 32;
    // The record receives the raster only after every step has succeeded, so a failed cut leaves
    // the record as it was.
    rec->raster = crop.r;
    crop.r = nullptr;
    return IPS_OK;
}

int32_t list_length(const CCListRecord* c) {
    int32_t n = 0;
    for (; c; c = c->next) ++n;
    return n;
}

IPErrorCode extract_halftones(IPWState* st, Pixr* page, int32_t f, int32_t line, int32_t rank, int32_t min_w,
                              int32_t min_h, PictureCrop** array_out, int32_t* count_out) {
    if (!array_out || !count_out) return IPW_NULL_POINTER;
    if (*array_out) return IPW_EXPECTED_NULL;
    TRY(check_bilevel(st, page));
    const PredefinedRefs refs(st, {40, 41, 4, 7});
    TRY(refs.status());
    HalftoneElements el;
    TRY(look_up(refs, {{40, &el.square2}, {41, &el.square3}, {4, &el.tall3}, {7, &el.wide5}}));
    const int32_t dpi = page_dpi(page->u.body);

    RasterHolder m{st};
    TRY(region_mask(st, page, f, line, rank, min_w, min_h, &m.r));
    // The border band works in 16 x 16 blocks: a page without a whole one has no picture.
    if (!m.r || width_of(page) < 16 || height_of(page) < 16) {
        *array_out = nullptr;
        *count_out = 0;
        return IPS_OK;
    }
    POLL(st);
    RasterHolder a{st};
    // The page itself is never written: a is a framed copy that is edited in place from here on
    // and finally supplies the pixels of the crops.
    TRY(pixrCopyAddFrame(st, page, &a.r));
    TRY(pixrLogicOp(st, m.r, LOGIC_AND, a.r));

    {  // Text lines near the region borders take their blocks out of the content.
        RasterHolder e{st}, t{st};
        TRY(border_band(st, el, m.r, a.r, &e.r));
        POLL(st);
        TRY(text_lines(st, e.r, &t.r));
        pixrDestroy(st, &e.r);
        bool any = false;
        TRY(has_pixels(st, t.r, &any));
        if (any) {
            RasterHolder blocks{st};
            TRY(text_blocks(st, el, t.r, &blocks.r));
            // The blocks to be lost must be the clear ones when they are expanded against a, hence
            // the inversion.
            TRY(pixrInvert(st, blocks.r, &blocks.r));
            TRY(pixrExpandBinaryToMatch(st, a.r, blocks.r, &a.r));
        }
    }
    POLL(st);

    RasterHolder c{st};
    // The opening goes to a new raster because the unopened content in a is still needed. The
    // element depends on resolution: 300 dpi takes square2, while 400 dpi and above take square3.
    TRY(pixrOpen(st, a.r, dpi < 400 ? el.square2 : el.square3, &c.r));
    TRY(pixrMorphLevelFilter(st, c.r, 2, &c.r));
    TRY(pixrClose(st, c.r, el.square2, &c.r));
    POLL(st);

    {  // Enclosed text inside the text blocks of the cleaned content comes back solid.
        RasterHolder t{st};
        TRY(text_lines(st, c.r, &t.r));
        bool any = false;
        TRY(has_pixels(st, t.r, &any));
        if (any) {
            RasterHolder x{st}, grown{st}, l{st}, z{st};
            TRY(text_blocks(st, el, t.r, &x.r));
            TRY(pixrExpand(st, x.r, 16, &grown.r));
            pixrDestroy(st, &x.r);
            // From here grown holds just the cleaned content within the text blocks; the
            // enclosed-text search and the dilation below both read this narrowed form.
            TRY(pixrLogicOp(st, c.r, LOGIC_AND, grown.r));  // C AND X
            TRY(pixrComponentMask(st, grown.r, &l.r));
            TRY(pixrDilate(st, grown.r, el.square3, &z.r));
            // The order matters: the text with its rim leaves a first, and the enclosed regions
            // are added afterwards. The other way round, the subtraction would erase them again
            // wherever z covers them.
            TRY(pixrLogicOp(st, z.r, LOGIC_ANDNOT, a.r));
            TRY(pixrLogicOp(st, l.r, LOGIC_OR, a.r));
            TRY(pixrLogicOp(st, z.r, LOGIC_ANDNOT, c.r));
        }
    }
    POLL(st);

    RasterHolder g{st};
    {  // Gaps: the horizontal spans between the content's columns of blocks.
        RasterHolder s{st};
        // Only the width shrinks by 16, so the spans keep every row of the page. The dilation
        // joins nearby columns, and the erosion then trims the result vertically before it is
        // widened again.
        TRY(pixrSubsampleBinaryHorizontal(st, c.r, 16, 1, &s.r));
        TRY(pixrDilate(st, s.r, el.wide5, &s.r));
        TRY(pixrErode(st, s.r, el.tall3, &s.r));
        TRY(pixrExpandBinaryHorizontal(st, s.r, 16, &g.r));
    }
    // The closing may have set pixels that the content does not have, and a has changed since;
    // only pixels present in both are subtracted from the gaps.
    TRY(pixrLogicOp(st, a.r, LOGIC_AND, c.r));
    TRY(pixrLogicOp(st, c.r, LOGIC_ANDNOT, g.r));
    TRY(pixrClose(st, g.r, el.square2, &g.r));
    POLL(st);

    {  // Framed text boxes in the gaps are made solid in the content.
        // The list outlives the text-line raster it is made from, which the inner scope frees
        // before the loop starts.
        ComponentList boxes{st};
        {
            RasterHolder t{st};
            TRY(text_lines(st, g.r, &t.r));
            TRY(pixrFilterComponents(st, t.r, 8, 8, 1, &boxes.head));
        }
        for (const CCListRecord* b = boxes.head; b; b = b->next) {
            bool found = false;
            TRY(framed_text(st, g.r, page->u.body, *b, &found));
            // The painted box is one pixel larger on each side: b->x = 132 with width 40 sets body
            // columns 99 to 140 around the box's 100 to 139. It goes into a, not g, so the tests
            // of later boxes see unchanged gaps.
            if (found)
                TRY(pixrRasterOp(st, 0, 0, nullptr, RASTEROP_SET, b->x - 33, b->y - 33, b->width + 2, b->height + 2,
                                 a.r));
            POLL(st);
        }
    }
    pixrDestroy(st, &c.r);
    pixrDestroy(st, &g.r);

    ComponentList pictures{st};
    {
        RasterHolder regrown{st};
        // What is left of the content acts as seed inside the region mask, so a picture gets back
        // its extent after the text removal. The regrown shape decides where to cut; the pixels
        // still come from a.
        TRY(pixrSeedFill(st, a.r, m.r, 3, &regrown.r));
        pixrDestroy(st, &m.r);
        // The minimum size is applied again, since the areas may have shrunk or split since the
        // segmentation tested them.
        TRY(pixrFilterComponents(st, regrown.r, min_w, min_h, 1, &pictures.head));
    }
    POLL(st);
    // The array is sized by this count before any crop is cut. With no component left, the call
    // succeeds with a null array and a count of 0.
    const int32_t n = list_length(pictures.head);
    CropArray crops{st};
    if (n > 0) {
        crops.a = static_cast<PictureCrop*>(state_calloc(st, AllocSet::general, static_cast<std::size_t>(n),
                                                         sizeof(PictureCrop)));
        if (!crops.a) return IPS_NO_MEMORY;
        for (const CCListRecord* p = pictures.head; p; p = p->next) {
            TRY(cut_component(st, a.r, *p, &crops.a[crops.n]));
            // Raised only after the crop is complete, so the destructor of crops does not reach an
            // unfinished record.
            ++crops.n;
        }
    }
    *count_out = n;
    *array_out = crops.release();
    return IPS_OK;
}

// ---- Grey pages ----

IPErrorCode bounded_segments(IPWState* st, Pixr* h, Pixr* v, Pixr** result) {
    if (!result) return IPW_NULL_POINTER;
    TRY(check_bilevel(st, h));
    TRY(check_bilevel(st, v));
    RasterHolder r1{st}, r2{st}, r3{st}, r4{st};
    for (RasterHolder* r : {&r1, &r2, &r3, &r4}) TRY(pixrCreateLike(st, h, &r->r));
    // Each direction is filled twice, and the AND keeps what both fills reach, which is the
    // stretch between crossings. A horizontal line over columns 10 to 90 that is crossed at 30 and
    // 70 keeps 30 to 70 and loses both tails.
    TRY(pixrSeedFillHorizontal(st, v, h, 2, &r1.r));
    TRY(pixrSeedFillHorizontal(st, v, h, 1, &r2.r));
    TRY(pixrLogicOp(st, r2.r, LOGIC_AND, r1.r));
    TRY(pixrSeedFillVertical(st, h, v, 2, &r3.r));
    TRY(pixrSeedFillVertical(st, h, v, 1, &r4.r));
    TRY(pixrLogicOp(st, r4.r, LOGIC_AND, r3.r));
    TRY(pixrLogicOp(st, r3.r, LOGIC_OR, r1.r));
    // An existing result is overwritten in place and may be h itself, as in ruled_structures and
    // gutters. That works because the inputs are no longer read at this point.
    if (*result) {
        TRY(check_bilevel(st, *result));
        return pixrLogicOp(st, r1.r, LOGIC_COPY, *result);
    }
    *result = r1.r;
    r1.r = nullptr;
    return IPS_OK;
}

// Also borrowed from the predefined set; the two smoothing bars are chosen by the smoothing
// argument, the others are fixed.
struct GreyElements {
    Strel *tall10 = nullptr, *wide20 = nullptr, *tall20 = nullptr, *wide50 = nullptr, *tall50 = nullptr;
    Strel *smooth_wide = nullptr, *smooth_tall = nullptr;
};

// Filled by position in the exported functions. All members have the same type, so a change of
// order here compiles silently and must be repeated there.
struct GreyArgs {
    int32_t t1, t2, f, line, rank, min_w, min_h, smoothing;
};

// Ruled structures at half scale: the line segments of the first page bounded by
// crossings, less the sparse components (pixel count under a fifth of the box).
IPErrorCode ruled_structures(IPWState* st, const GreyElements& el, Pixr* t1, Pixr** out) {
    RasterHolder r{st}, v{st};
    TRY(pixrReduceRank1(st, t1, 1, &r.r));
    // The vertical lines are taken first, because the next opening overwrites the reduced page
    // that both start from.
    TRY(pixrOpen(st, r.r, el.tall20, &v.r));
    TRY(pixrOpen(st, r.r, el.wide20, &r.r));
    TRY(bounded_segments(st, r.r, v.r, &r.r));
    RectListHolder boxes{st};
    TRY(pixrComponentBoxes(st, r.r, 30, 30, &boxes.head));
    // reserved[0] is used as the component's pixel count. In a 100 x 40 box 799 pixels give 3995,
    // under 4000, and the box is cleared; 800 pixels keep it. The clear covers the whole box,
    // including parts of other components inside it.
    for (const Rect* b = boxes.head; b; b = b->next)
        if (int64_t{b->reserved[0]} * 5 < int64_t{b->width} * b->height)
            TRY(pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, b->x, b->y, b->width, b->height, r.r));
    TRY(pixrExpand(st, r.r, 2, out));
    return IPS_OK;
}

// Each region of m2 closed along both axes at a reduced scale, ORed back into m2.
IPErrorCode close_regions(IPWState* st, const GreyElements& el, int32_t dpi, Pixr* m2) {
    RasterHolder p{st}, x{st}, big{st};
    const bool low = dpi <= 150;
    // Resolution picks the working scale: up to 150 dpi the mask is halved, above that it is
    // quartered. The expansion at the end must use the same factor.
    if (low) TRY(pixrReduceRank1(st, m2, 2, &p.r));
    else TRY(pixrReduceRank2(st, m2, 2, 2, &p.r));
    TRY(pixrCreateLike(st, p.r, &x.r));
    ComponentList regions{st};
    TRY(pixrFilterComponents(st, p.r, 10, 10, 0, &regions.head));
    // Regions are closed one at a time in their own raster, so the bars bridge gaps within a
    // region but do not join two neighbours. The list was made before the loop, so pixels added to
    // p do not affect it.
    for (const CCListRecord* c = regions.head; c; c = c->next) {
        TRY(pixrPaintComponent(st, c, 0, 0, x.r));
        TRY(pixrClose(st, x.r, el.tall20, &x.r));
        TRY(pixrClose(st, x.r, el.wide20, &x.r));
        TRY(pixrLogicOp(st, x.r, LOGIC_OR, p.r));
        // Closing by straight bars stays inside the component's box, so clearing the box empties x
        // for the next region.
        TRY(pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, c->x - 32, c->y - 32, c->width, c->height, x.r));
        POLL(st);
    }
    TRY(pixrExpand(st, p.r, low ? 2 : 4, &big.r));
    return pixrLogicOp(st, big.r, LOGIC_OR, m2);
}

// The holes of r: what a fill from the border does not reach.
IPErrorCode holes(IPWState* st, Pixr* r, Pixr** out) {
    RasterHolder h{st};
    TRY(pixrFillFromBorder(st, r, 10, &h.r));
    TRY(pixrInvert(st, h.r, &h.r));
    *out = h.r;
    h.r = nullptr;
    return IPS_OK;
}

// White gutters at quarter scale: long white runs bounded by crossings, page-scaled.
IPErrorCode gutters(IPWState* st, const GreyElements& el, Pixr* t1, Pixr** out) {
    RasterHolder w{st}, wh{st};
    TRY(pixrReduceRank2(st, t1, 1, 2, &w.r));
    // White becomes foreground, so that the openings by long bars pick out long white runs.
    TRY(pixrInvert(st, w.r, &w.r));
    // This opening writes to a new raster because the next one replaces w.
    TRY(pixrOpen(st, w.r, el.wide50, &wh.r));
    TRY(pixrOpen(st, w.r, el.tall50, &w.r));
    TRY(bounded_segments(st, wh.r, w.r, &wh.r));
    return pixrExpand(st, wh.r, 4, out);
}

// Holes of j filled, or, when they cover most of the page (its text area inside a
// frame), two clear columns cut at their sides.
IPErrorCode fill_holes(IPWState* st, Pixr* j) {
    RasterHolder h{st};
    TRY(holes(st, j, &h.r));
    RectListHolder boxes{st};
    TRY(pixrComponentBoxes(st, h.r, 50, 30, &boxes.head));
    const int64_t pw = width_of(j), ph = height_of(j);
    // left starts beyond the page and right at 0, so that the first box replaces both.
    int64_t area = 0, pixels = 0, left = pw + 10, right = 0;
    for (const Rect* b = boxes.head; b; b = b->next) {
        area += int64_t{b->width} * b->height;
        pixels += b->reserved[0];
        // The cuts lie 1/64 of the width inside the box: for a box at column 100 and 640 wide,
        // left is 110 and right is 730.
        left = std::min<int64_t>(left, b->x + b->width / 64);
        right = std::max<int64_t>(right, int64_t{b->x} + b->width - b->width / 64);
    }
    // The cuts need both conditions. On a 900 x 600 page the boxes must cover at least 360000
    // pixels and hold at least 270000 set ones; otherwise the holes are simply filled.
    if (area < 2 * ph * pw / 3 || pixels < ph * pw / 2) return pixrLogicOp(st, h.r, LOGIC_OR, j);
    for (const int64_t col : {left, right})
        TRY(pixrRasterOp(st, 0, 0, nullptr, RASTEROP_CLEAR, static_cast<int32_t>(col), 0, 1, height_of(j), j));
    return IPS_OK;
}

IPErrorCode segment_grey(IPWState* st, Pixr* grey, const GreyArgs& g, Pixr** lines_out, Pixr** mask_out) {
    if (!mask_out) return IPW_NULL_POINTER;
    if (*mask_out || (lines_out && *lines_out)) return IPW_EXPECTED_NULL;
    int32_t xres = 0, yres = 0;
    TRY(pixrGetResolution(st, grey, &xres, &yres));
    if (g.smoothing < 0 || g.smoothing > 4) return IPW_OUT_OF_BOUNDS;
    // Predefined element numbers for the wide and tall smoothing bars. Row 0 repeats row 1 because
    // the lookup below needs valid numbers even when no smoothing is done.
    static constexpr int32_t pairs[5][2] = {{3, 4}, {3, 4}, {7, 8}, {11, 12}, {15, 16}};
    const int32_t* pair = pairs[g.smoothing];
    const PredefinedRefs refs(st, {18, 25, 26, 37, 38, pair[0], pair[1]});
    TRY(refs.status());
    GreyElements el;
    TRY(look_up(refs, {{18, &el.tall10}, {25, &el.wide20}, {26, &el.tall20}, {37, &el.wide50}, {38, &el.tall50},
                       {pair[0], &el.smooth_wide}, {pair[1], &el.smooth_tall}}));
    const int32_t dpi = std::max(convpipe::ip::axis_dpi(xres), convpipe::ip::axis_dpi(yres));

    RasterHolder t1{st}, l{st}, k{st};
    TRY(pixrThreshold(st, grey, 0, g.t1, IPW_THRESHOLD_INSIDE, &t1.r));
    TRY(text_lines(st, t1.r, &l.r));
    {
        RasterHolder rest{st};
        // The text lines are removed from a copy, since the first page is used again whole for the
        // regions, the ruled structures and the gutters.
        TRY(pixrCopy(st, t1.r, &rest.r));
        TRY(pixrLogicOp(st, l.r, LOGIC_ANDNOT, rest.r));
        TRY(pixrComponentMask(st, rest.r, &k.r));
    }
    // The lines are closed only after the subtraction above, which had to remove the exact lines
    // and not their thickened form.
    TRY(pixrClose(st, l.r, el.tall10, &l.r));
    POLL(st);

    RasterHolder m1{st}, t2{st}, m2{st};
    TRY(region_mask(st, t1.r, g.f, g.line, g.rank, g.min_w, g.min_h, &m1.r));
    // Regions are required at both thresholds. If either has none, the call succeeds with the mask
    // and the text lines both null, although the lines have already been computed.
    if (!m1.r) return IPS_OK;
    POLL(st);
    TRY(pixrThreshold(st, grey, 0, g.t2, IPW_THRESHOLD_INSIDE, &t2.r));
    TRY(region_mask(st, t2.r, g.f, g.line, g.rank, g.min_w, g.min_h, &m2.r));
    if (!m2.r) return IPS_OK;
    POLL(st);

    {  // Dense ruled structures touching the first regions join the second.
        RasterHolder e{st}, x{st};
        TRY(ruled_structures(st, el, t1.r, &e.r));
        // Sized like e and not like the page: e has been through half scale and may be a little
        // smaller, and the fill refuses a mask smaller than its output.
        TRY(pixrCreateLike(st, e.r, &x.r));
        TRY(pixrSeedFill4(st, m1.r, e.r, 10, &x.r));
        TRY(pixrLogicOp(st, x.r, LOGIC_OR, m2.r));
    }
    POLL(st);
    TRY(close_regions(st, el, dpi, m2.r));
    // Text is taken out after the closing, which could otherwise cover it again.
    TRY(pixrLogicOp(st, l.r, LOGIC_ANDNOT, m2.r));
    TRY(pixrLogicOp(st, k.r, LOGIC_ANDNOT, m2.r));
    pixrDestroy(st, &k.r);
    POLL(st);

    {  // Large text blocks in the holes give up their surroundings.
        RasterHolder h{st};
        TRY(holes(st, m2.r, &h.r));
        TRY(pixrLogicOp(st, l.r, LOGIC_AND, h.r));
        // The openings leave only blocks that are both tall and wide enough. The dilations then
        // extend those past the text, so the inverted raster also clears a rim of the mask around
        // it.
        TRY(pixrOpen(st, h.r, el.tall20, &h.r));
        TRY(pixrOpen(st, h.r, el.wide50, &h.r));
        TRY(pixrDilate(st, h.r, el.wide50, &h.r));
        TRY(pixrDilate(st, h.r, el.tall20, &h.r));
        TRY(pixrInvert(st, h.r, &h.r));
        TRY(pixrLogicOp(st, h.r, LOGIC_AND, m2.r));
    }
    POLL(st);
    {
        RasterHolder gaps{st};
        TRY(gutters(st, el, t1.r, &gaps.r));
        TRY(pixrLogicOp(st, gaps.r, LOGIC_ANDNOT, m2.r));
    }
    POLL(st);

    RasterHolder j{st};
    TRY(pixrCreateLike(st, t2.r, &j.r));
    // Parts of the second mask that no first region touches are lost here, while those that are
    // touched keep their full extent.
    TRY(pixrSeedFill4(st, m1.r, m2.r, 10, &j.r));
    TRY(fill_holes(st, j.r));
    pixrDestroy(st, &t1.r);
    pixrDestroy(st, &m1.r);
    pixrDestroy(st, &t2.r);
    pixrDestroy(st, &m2.r);
    if (g.smoothing > 0) {
        RasterHolder wide{st};
        // A wide dilation followed by a tall one grows the mask by a rectangle. With smoothing 0
        // the mask stays as filled.
        TRY(pixrDilate(st, j.r, el.smooth_wide, &wide.r));
        TRY(pixrDilate(st, wide.r, el.smooth_tall, &j.r));
    }
    POLL(st);
    // The text lines are optional: without lines_out they are still computed for the mask and
    // freed with their holder.
    if (lines_out) {
        *lines_out = l.r;
        l.r = nullptr;
    }
    *mask_out = j.r;
    j.r = nullptr;
    return IPS_OK;
}

IPErrorCode picture_regions(IPWState* st, Pixr* grey, const GreyArgs& g, Rect** regions_out, Pixr** mask_out) {
    if (!regions_out || !mask_out) return IPW_NULL_POINTER;
    if (*regions_out || *mask_out) return IPW_EXPECTED_NULL;
    RasterHolder l{st}, m{st};
    TRY(pixrSegmentPicturesGrey(st, grey, g.t1, g.t2, g.f, g.line, g.rank, g.min_w, g.min_h, g.smoothing, &l.r,
                                &m.r));
    RectListHolder boxes{st};
    if (m.r) {
        TRY(pixrComponentBoxes(st, m.r, g.min_w, g.min_h, &boxes.head));
        // The boxes were listed before any of them is painted solid, so the returned list keeps
        // the extents of the original components even if painting joins some in the mask.
        for (const Rect* b = boxes.head; b; b = b->next) {
            int32_t framed = 0;
            TRY(pixrRegionDensity(st, m.r, l.r, b, 85, &framed));
            if (framed) TRY(pixrRasterOp(st, 0, 0, nullptr, RASTEROP_SET, b->x, b->y, b->width, b->height, m.r));
        }
    }
    *regions_out = boxes.head;
    boxes.head = nullptr;
    *mask_out = m.r;
    m.r = nullptr;
    return IPS_OK;
}

// Runs parallel to the crop array by index. right and bottom are exclusive: x = 100 with width 40
// gives right = 140.
struct CropExtent {
    int32_t right, bottom;
    bool framed, kept;
};

// Each record gets a 1-bit raster of a component's shape and its position on the page; grey values
// are not copied into it.
IPErrorCode extract_grey(IPWState* st, Pixr* grey, const GreyArgs& g, PictureCrop** array_out,
                         int32_t* count_out) {
    if (!array_out || !count_out) return IPW_NULL_POINTER;
    if (*array_out) return IPW_EXPECTED_NULL;
    RasterHolder l{st}, m{st};
    TRY(pixrSegmentPicturesGrey(st, grey, g.t1, g.t2, g.f, g.line, g.rank, g.min_w, g.min_h, g.smoothing, &l.r,
                                &m.r));
    if (!m.r) {
        *array_out = nullptr;
        *count_out = 0;
        return IPS_OK;
    }
    ComponentList pictures{st};
    TRY(pixrFilterComponents(st, m.r, g.min_w, g.min_h, 1, &pictures.head));
    const int32_t n = list_length(pictures.head);
    CropArray crops{st};
    convpipe::ip::state_ptr<CropExtent> table(nullptr, {st, AllocSet::general});
    if (n > 0) {
        crops.a = static_cast<PictureCrop*>(
            state_calloc(st, AllocSet::general, static_cast<std::size_t>(n), sizeof(PictureCrop)));
        table = convpipe::ip::state_alloc_zeroed<CropExtent>(st, AllocSet::general, static_cast<std::size_t>(n));
        // Both allocations are checked together; their owners free whichever succeeded.
        if (!crops.a || !table) return IPS_NO_MEMORY;
    }
    CropExtent* ext = table.get();
    const int32_t xr = m.r->u.body.xResolution, yr = m.r->u.body.yResolution;
    for (const CCListRecord* c = pictures.head; c; c = c->next, ++crops.n) {
        PictureCrop& rec = crops.a[crops.n];
        CropExtent& e = ext[crops.n];
        rec.x = c->x - 32, rec.y = c->y - 32;
        e.right = rec.x + c->width, e.bottom = rec.y + c->height, e.kept = true;
        RasterHolder crop{st}, lines{st};
        TRY(pixrCreateSimple(st, c->width, c->height, 1, xr, yr, 32, &crop.r));
        TRY(pixrPaintComponent(st, c, 32 - c->x, 32 - c->y, crop.r));
        Rect box{};
        box.x = rec.x, box.y = rec.y, box.width = c->width, box.height = c->height;
        // The lines are cropped to the same box, so both rasters passed to the density test share
        // one origin and no rectangle is needed.
        TRY(pixrCropToRect(st, l.r, &box, &lines.r));
        int32_t framed = 0;
        TRY(pixrRegionDensity(st, crop.r, lines.r, nullptr, 85, &framed));
        e.framed = framed != 0;
        if (e.framed)
            TRY(pixrRasterOp(st, 0, 0, nullptr, RASTEROP_SET, 0, 0, c->width, c->height, crop.r));
        rec.raster = crop.r;
        crop.r = nullptr;
        POLL(st);
    }
    pixrDestroy(st, &m.r);
    pixrFreeComponents(st, &pictures.head);
    pixrDestroy(st, &l.r);

    // Crops inside a framed crop go; of two equal framed boxes the later stays.
    int32_t kept = n;
    for (int32_t mi = 0; mi < n; ++mi) {
        const PictureCrop& rm = crops.a[mi];
        for (int32_t i = 0; i < n; ++i) {
            // Skipping an earlier crop that has already gone settles equal boxes: of 0 and 1, crop
            // 0 falls to 1, and crop 1 then ignores 0 and stays. Nothing is lost by the skip, as a
            // dropped crop lies inside another framed one, which is tested as well.
            if (i == mi || !ext[i].framed || (i < mi && !ext[i].kept)) continue;
            const PictureCrop& ri = crops.a[i];
            if (rm.x >= ri.x && rm.y >= ri.y && ext[mi].right <= ext[i].right && ext[mi].bottom <= ext[i].bottom) {
                ext[mi].kept = false;
                --kept;
                break;
            }
        }
    }
    // With nothing dropped the first array is returned as it is; otherwise the survivors move, in
    // their order, to one of the exact length.
    if (kept < n) {
        CropArray out{st};
        if (kept > 0) {
            out.a = static_cast<PictureCrop*>(
                state_calloc(st, AllocSet::general, static_cast<std::size_t>(kept), sizeof(PictureCrop)));
            if (!out.a) return IPS_NO_MEMORY;
        }
        for (int32_t i = 0; i < n; ++i) {
            if (ext[i].kept) out.a[out.n++] = crops.a[i];
            else pixrDestroy(st, &crops.a[i].raster);
            // Cleared for kept and dropped records alike: a kept raster now belongs to out, and
            // the old array must not destroy it a second time.
            crops.a[i].raster = nullptr;
        }
        // After the swap out holds the old array with its cleared rasters and frees it at the end
        // of this scope.
        std::swap(crops.a, out.a);
        std::swap(crops.n, out.n);
    }
    *count_out = crops.n;
    *array_out = crops.release();
    return IPS_OK;
}

#undef POLL
#undef TRY

}  // namespace

extern "C" {

// Serves callers as well as the destructor of CropArray. count must be the number returned with
// the array, and the array must come from the general allocation set, as both extractors allocate
// it. A null array is accepted and ignores the count.
IPErrorCode pixrFreePictureCrops(IPWState* state, PictureCrop** array, int32_t count) {
    if (!array || !*array) return IPS_OK;
    for (int32_t i = 0; i < count; ++i) pixrDestroy(state, &(*array)[i].raster);
    state_free(state, AllocSet::general, *array);
    *array = nullptr;
    return IPS_OK;
}

IPErrorCode pixrExtractHalftones(IPWState* state, Pixr* page, int32_t factor, int32_t lineSize,
                                 int32_t maskRank, int32_t minWidth, int32_t minHeight, PictureCrop** array,
                                 int32_t* count) {
    // The inner function returns bare codes, and the failure is recorded here once under the
    // module name; the other exported wrappers follow the same pattern.
    if (const IPErrorCode rc =
            extract_halftones(state, page, factor, lineSize, maskRank, minWidth, minHeight, array, count))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrBoundedLineSegments(IPWState* state, Pixr* h, Pixr* v, Pixr** result) {
    if (const IPErrorCode rc = bounded_segments(state, h, v, result)) return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

// textLines may be null if only the mask is wanted; if given, it must point to a null raster, as
// mask must.
IPErrorCode pixrSegmentPicturesGrey(IPWState* state, Pixr* grey, int32_t firstThreshold,
                                    int32_t secondThreshold, int32_t factor, int32_t lineSize,
                                    int32_t maskRank, int32_t minWidth, int32_t minHeight, int32_t smoothing,
                                    Pixr** textLines, Pixr** mask) {
    const GreyArgs g{firstThreshold, secondThreshold, factor, lineSize, maskRank, minWidth, minHeight, smoothing};
    if (const IPErrorCode rc = segment_grey(state, grey, g, textLines, mask)) return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrPictureRegions(IPWState* state, Pixr* grey, int32_t firstThreshold, int32_t secondThreshold,
                               int32_t factor, int32_t lineSize, int32_t maskRank, int32_t minWidth,
                               int32_t minHeight, int32_t smoothing, Rect** regions, Pixr** mask) {
    const GreyArgs g{firstThreshold, secondThreshold, factor, lineSize, maskRank, minWidth, minHeight, smoothing};
    if (const IPErrorCode rc = picture_regions(state, grey, g, regions, mask))
        return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

IPErrorCode pixrExtractPicturesGrey(IPWState* state, Pixr* grey, int32_t firstThreshold,
                                    int32_t secondThreshold, int32_t factor, int32_t lineSize,
                                    int32_t maskRank, int32_t minWidth, int32_t minHeight, int32_t smoothing,
                                    PictureCrop** array, int32_t* count) {
    const GreyArgs g{firstThreshold, secondThreshold, factor, lineSize, maskRank, minWidth, minHeight, smoothing};
    if (const IPErrorCode rc = extract_grey(state, grey, g, array, count)) return IPW_FAIL_IN(state, module, rc);
    return IPS_OK;
}

}  // extern "C"
