// Halftone regions: merging overlapping areas, cutting them out of a page, reducing them
// to grey rasters of one pixel per screen cell, the clustered-dot patterns, and coding
// each area as a pattern dictionary and a halftone region.
#include "jbt_halftone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "../jbt_internal.h"
#include "../libjbig2/jb2enc.h"
#include "../libjbig2/jb2segenc.h"
#include "../libjbig2/jb2segment.h"
#include "pixr.h"
#include "pixr_rasterop.h"

namespace {

using namespace imgforge::jbt;

// Takes halftone areas as rectangles in page pixels and carries them through to coded JBIG2
// segments. Both list builders first merge overlapping regions, then add one raster per surviving
// region in list order, which lets encodeHalftoneJBig2 walk regions and rasters in step. Grey
// levels count white pixels, and compressHalftoneToGray stores in each region the levelCount that
// the encoder later uses as its number of patterns. Rectangles that merely touch at an edge do not
// overlap.
bool overlap(const JbtHalftoneRegion* s, const JbtHalftoneRegion* a) {
    return s->x < a->x + a->width && a->x < s->x + s->width && s->y < a->y + a->height &&
           a->y < s->y + s->height;
}

// Grows each region to the bounding box of everything it overlaps. Absorbed regions are released
// with the state's free, so they must come from its allocator.
void merge_regions(JbtState* st, JbtAdtList* list) {
    for (JbtAdtListNode* n = list->head; n; n = n->next) {
        auto* s = static_cast<JbtHalftoneRegion*>(n->data);
        bool merged = true;
        // Another pass is needed after a merge, because the larger box may now reach regions that
        // were already passed over.
        while (merged) {
            merged = false;
            for (JbtAdtListNode* m = list->head; m;) {
                auto* a = static_cast<JbtHalftoneRegion*>(m->data);
                // Skipping n itself keeps the outer loop's node in the list, so its next link
                // stays usable.
                if (m == n || !overlap(s, a)) {
                    m = m->next;
                    continue;
                }
                // Right and bottom are worked out before x and y move. With x 10, width 20 and x
                // 25, width 15, right is 40, and the merged region has x 10 and width 30.
                const int32_t right = std::max(s->x + s->width, a->x + a->width);
                const int32_t bottom = std::max(s->y + s->height, a->y + a->height);
                s->x = std::min(s->x, a->x), s->y = std::min(s->y, a->y);
                s->width = right - s->x, s->height = bottom - s->y;
                JbtAdt_liRemAndNext(m, &m);
                st->free(a);
                merged = true;
            }
        }
    }
}

JbtResult cut_region(JbtState* st, Pixr* page, const JbtHalftoneRegion* r, Pixr** out) {
    IPWState* ipw = st->ipwState;
    int32_t xres = 0, yres = 0, depth = 0;
    pixrGetResolution(ipw, page, &xres, &yres);
    pixrGetDepth(ipw, page, &depth);
    Pixr* cut = nullptr;
    // The cut takes the page's depth and resolution, and its 32-pixel frame is what the row
    // addressing in reduce_to_grey relies on.
    if (const IPErrorCode rc = pixrCreateSimple(ipw, r->width, r->height, depth, xres, yres, 32, &cut)) return rc;
    if (const IPErrorCode rc = pixrRasterOp(ipw, r->x, r->y, page, RASTEROP_SRC, 0, 0, r->width, r->height, cut)) {
        pixrDestroy(ipw, &cut);
        return rc;
    }
    *out = cut;
    return JBT_OK;
}

// An a by a cell has a*a + 1 possible white counts. For 4 and 16 that would be 17 and 257, one too
// many for 4 or 8 bits, so these sizes use 16 and 256 levels.
int32_t level_count(int32_t a) { return (a == 4 || a == 16) ? a * a : a * a + 1; }

int32_t level_of(int32_t a, int32_t white) {
    // Scales with rounding so that two counts share a level. For a = 4, white 0 gives 0, 8 and 9
    // both give 8, and 16 gives 264 / 17 = 15.
    if (a == 4 || a == 16) return ((a * a + 1) / 2 + white * a * a) / (a * a + 1);
    return white;
}

// `count` bits of a 1-bit row from column x on, as the top bits of the result.
inline uint32_t bits_at(const uint32_t* row, int32_t x, int32_t count) {
    // With x 30 and count 4 the bits come from the last two of word 0 and the first two of word 1.
    // The second word is read even when not needed, so a row must have one beyond its last; the
    // raster's frame supplies it.
    const int32_t w = x >> 5, b = x & 31;
    uint64_t v = (uint64_t(row[w]) << 32) | row[w + 1];
    v <<= b;
    // A count of 32 is handled apart, because shifting a 32-bit value by 32 is undefined.
    return uint32_t(v >> 32) & (count == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> count));
}

JbtResult reduce_to_grey(const Pixr* cut, int32_t a, Pixr* grey) {
    if (a < 1 || a > 16) return JBT_ERR_ASSERT;
    const PixrBody& s = cut->u.body;
    const PixrBody& g = grey->u.body;
    for (int32_t r = 0; r < g.height; ++r) {
        // Steps over 32 frame rows and 32 frame pixels, which are 16 bytes at depth 4 and 32 bytes
        // at depth 8.
        uint8_t* out = g.framedOrigin + size_t(32 + r) * size_t(g.stride) + size_t(32 * g.depth / 8);
        for (int32_t c = 0; c < g.width; ++c) {
            int32_t black = 0;
            for (int32_t j = 0; j < a; ++j) {
                // The one word added skips the left frame, which is 32 pixels only in a 1-bit
                // raster, so the cut must have depth 1.
                const auto* row = reinterpret_cast<const uint32_t*>(s.framedOrigin + size_t(32 + r * a + j) * size_t(s.stride)) + 1;
                black += __builtin_popcount(bits_at(row, c * a, a));
            }
            const auto v = uint8_t(level_of(a, a * a - black));
            if (g.depth == 8) {
                // Pixels run from the top byte of each 32-bit word, which is the last byte in
                // little-endian memory: pixel 0 goes to byte 3.
                out[size_t(c) ^ 3] = v;
            } else {
                // Two pixels share a byte, the even one in the high half. Pixel 5 is the low half
                // of byte 2 ^ 3 = 1.
                uint8_t& byte = out[size_t(c / 2) ^ 3];
                byte = (c % 2 == 0) ? uint8_t((byte & 0x0F) | (v << 4)) : uint8_t((byte & 0xF0) | (v & 0x0F));
            }
        }
    }
    return JBT_OK;
}

}  // namespace

JbtResult makeListofHalftoneRegions(JbtState* st, Pixr* page, JbtAdtList* regions, JbtAdtList* out) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!page || !regions || !out || !st->ipwState) return report(st, JBT_ERR_NULL_POINTER);
    merge_regions(st, regions);
    for (JbtAdtListNode* n = regions->head; n; n = n->next) {
        Pixr* cut = nullptr;
        if (const JbtResult rc = cut_region(st, page, static_cast<JbtHalftoneRegion*>(n->data), &cut)) return rc;
        if (const JbtResult rc = JbtAdt_liAdd(out, cut, nullptr)) {
            // The cut belongs to the list only once the add has succeeded. Cuts added earlier stay
            // in out for the caller to release.
            pixrDestroy(st->ipwState, &cut);
            return report(st, rc);
        }
    }
    return JBT_OK;
}

JbtResult compressHalftoneToGray(JbtState* st, Pixr* page, JbtAdtList* regions, int32_t cell, JbtAdtList* out) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!page || !regions || !out || !st->ipwState) return report(st, JBT_ERR_NULL_POINTER);
    IPWState* ipw = st->ipwState;
    const int32_t a = cell == 0 ? 4 : cell;
    if (a < 1 || a > 16) return JBT_ERR_ASSERT;
    // Up to a = 4 there are at most 16 levels, which fit 4 bits; a = 5 already has 26.
    const int32_t depth = a > 4 ? 8 : 4;
    merge_regions(st, regions);
    // Done after merging, so that it reaches just the regions that remain.
    for (JbtAdtListNode* n = regions->head; n; n = n->next)
        static_cast<JbtHalftoneRegion*>(n->data)->levelCount = level_count(a);
    int32_t xres = 0, yres = 0, page_depth = 0;
    if (const IPErrorCode rc = pixrGetResolution(ipw, page, &xres, &yres)) return rc;
    if (const IPErrorCode rc = pixrGetDepth(ipw, page, &page_depth)) return rc;
    for (JbtAdtListNode* n = regions->head; n; n = n->next) {
        const auto* r = static_cast<JbtHalftoneRegion*>(n->data);
        Pixr* cut = nullptr;
        Pixr* grey = nullptr;
        JbtResult rc = cut_region(st, page, r, &cut);
        // The division drops partial cells: a width of 103 with cell 4 gives 25 columns and leaves
        // out the last 3 pixels.
        if (rc == JBT_OK) rc = pixrCreateSimple(ipw, r->width / a, r->height / a, depth, xres, yres, 32, &grey);
        if (rc == JBT_OK) rc = reduce_to_grey(cut, a, grey);
        // The cut serves the reduction alone, so it goes on success and failure alike.
        pixrDestroy(ipw, &cut);
        if (rc == JBT_OK) rc = JbtAdt_liAdd(out, grey, nullptr);
        if (rc) {
            pixrDestroy(ipw, &grey);
            return rc;
        }
    }
    return JBT_OK;
}

// Blackens one cell pixel by pixel and stores a copy after each step, so every pattern contains
// the dots of the one before. The caller releases the result with JbtHalftone_freePatterns and the
// same m.
JbtResult JbtHalftone_makePatterns(JbtState* st, int32_t n, int32_t m, uint8_t reverse, JbtHalftonePattern** out) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!out || n < 1 || m < 2 || m > n * n + 1) return JBT_ERR_ASSERT;
    const int32_t wpr = (n + 31) / 32;
    auto* pats = static_cast<JbtHalftonePattern*>(st->calloc(size_t(m), sizeof(JbtHalftonePattern)));
    if (!pats) return report(st, JBT_ERR_NO_MEMORY);
    for (int32_t i = 0; i < m; ++i) {
        pats[i].rows = static_cast<uint32_t*>(st->calloc(size_t(n) * size_t(wpr), 4));
        pats[i].wordsPerRow = uint16_t(wpr);
        if (!pats[i].rows) {
            JbtHalftone_freePatterns(st, pats, m);
            return report(st, JBT_ERR_NO_MEMORY);
        }
    }
    // k is the number of fill states to leave out, spread evenly. For n = 4 and m = 16, k is 1,
    // step is 8 and the state with 8 black pixels is skipped, matching the level that level_of
    // shares.
    const int32_t k = n * n + 1 - m;
    auto* skips = static_cast<int32_t*>(st->calloc(size_t(std::max(k, 1)), sizeof(int32_t)));
    if (!skips) {
        JbtHalftone_freePatterns(st, pats, m);
        return report(st, JBT_ERR_NO_MEMORY);
    }
    const float step = float(double(n * n) / double(k + 1));
    for (int32_t i = 1; i <= k; ++i) skips[i - 1] = int32_t(std::floor(double(i) * double(step) + 0.5));
    std::vector<uint32_t> cell(size_t(n) * size_t(wpr), 0);
    int32_t stored = 1, black = 0, skip = 0;  // pattern 0: the empty cell
    auto set = [&](int32_t row, int32_t col) {
        cell[size_t(row) * size_t(wpr) + size_t(col / 32)] |= 0x80000000u >> (col % 32);
        ++black;
        if (k > 0 && black == skips[skip]) {
            // The index stops at the last entry, so it never runs past the k skips.
            if (skip + 1 < k) ++skip;
            return;
        }
        if (stored < m) std::copy(cell.begin(), cell.end(), pats[stored++].rows);
    };
    // Rings grow outward from the centre, with w as the side and t as the top left corner. For n =
    // 4 they are 2 and 4 wide and set 4 + 12 = 16 pixels; an odd n starts from its single centre
    // pixel.
    int32_t w = (n % 2) ? 1 : 2, t = (n - w) / 2;
    if (n % 2) set(t, t);
    for (; w <= n; w += 2, --t) {
        if (w == 1) continue;
        int32_t f = (w % 2 == 0) ? w / 2 - 1 : (w - 1) / 2;
        // Each turn sets four pixels, one per side, a quarter turn apart.
        for (int32_t j = 1; j <= w - 1; ++j) {
            set(t, t + f);
            set(t + f, t + w - 1);
            set(t + w - 1, t + w - 1 - f);
            set(t + w - 1 - f, t);
            // Moves alternately to either side of the middle: for w = 4 the offsets are 1, 2, 0,
            // for w = 5 they are 2, 3, 1, 4. The corners therefore come last and each ring pixel
            // is set once.
            f += (j % 2) ? j : -j;
        }
    }
    st->free(skips);
    // Puts the fullest pattern at index 0, as a level that counts white pixels needs.
    if (reverse) std::reverse(pats, pats + m);
    *out = pats;
    return JBT_OK;
}

void JbtHalftone_freePatterns(JbtState* st, JbtHalftonePattern* pats, int32_t m) {
    if (!pats) return;
    for (int32_t i = 0; i < m; ++i) st->free(pats[i].rows);
    st->free(pats);
}

JbtResult encodeHalftoneJBig2(JbtAdtList* regions, JbtAdtList* rasters, jb2EncState* enc, int32_t pass,
                              int32_t page, JbtState* st) {
    if (!regions || !rasters) return JBT_ERR_ASSERT;
    // Nothing to code is a success, even without an encoder or state.
    if (regions->count == 0 || rasters->count == 0) return JBT_OK;
    if (!st || !enc || !st->ipwState) return JBT_ERR_ASSERT;
    IPWState* ipw = st->ipwState;
    for (JbtAdtListNode *rn = regions->head, *gn = rasters->head; rn && gn; rn = rn->next, gn = gn->next) {
        const auto* r = static_cast<JbtHalftoneRegion*>(rn->data);
        auto* grey = static_cast<Pixr*>(gn->data);
        // Skipping still advances both lists, so the pairs stay matched.
        if (r->cellSize <= 0 || r->pass != pass) continue;
        int32_t gw = 0, gh = 0;
        if (const IPErrorCode rc = pixrGetWidth(ipw, grey, &gw)) return rc;
        if (const IPErrorCode rc = pixrGetHeight(ipw, grey, &gh)) return rc;
        JbtImage* grid = nullptr;
        if (const JbtResult rc = JbtImage_new(st, JBT_IMAGE_INT16, gw, gh, &grid)) return rc;
        JbtResult rc = JBT_OK;
        for (int32_t y = 0; y < gh && rc == JBT_OK; ++y)
            for (int32_t x = 0; x < gw && rc == JBT_OK; ++x) {
                int32_t v = 0;
                rc = pixrGetPixel(ipw, grey, x, y, &v);
                static_cast<uint16_t*>(grid->rows[y])[x] = uint16_t(v);
            }
        JbtHalftonePattern* pats = nullptr;
        // Reversed patterns make grey value 0 select the black cell.
        if (rc == JBT_OK) rc = JbtHalftone_makePatterns(st, r->cellSize, r->levelCount, 1, &pats);
        Jb2SegmentInfo dict{};
        Jb2SegmentInfo ht{};
        if (rc == JBT_OK) {
            auto* entries = static_cast<Jb2Pattern*>(st->calloc(size_t(r->levelCount), sizeof(Jb2Pattern)));
            if (!entries) rc = report(st, JBT_ERR_NO_MEMORY);
            if (rc == JBT_OK) {
                // The entries borrow the pattern rows, so the patterns must outlive the
                // dictionary's encoding.
                for (int32_t i = 0; i < r->levelCount; ++i) entries[i] = Jb2Pattern{pats[i].rows, pats[i].wordsPerRow};
                dict.pageAssociation = uint32_t(page);
                dict.part.patternDict = {uint32_t(r->levelCount), uint16_t(r->cellSize), uint16_t(r->cellSize), entries};
                // The dictionary is coded before the region that refers to it.
                rc = jb2_encodePatternDict(enc, &dict);
                st->free(entries);
            }
            JbtHalftone_freePatterns(st, pats, r->levelCount);
        }
        if (rc == JBT_OK) {
            Jb2SegmentInfo* refs[1] = {&dict};
            ht.type = 23;
            ht.pageAssociation = uint32_t(page);
            ht.region = {uint32_t(r->width), uint32_t(r->height), uint32_t(r->x), uint32_t(r->y), 0};
            ht.part.halftone.grey = grid;
            // The grid step is in 1/256 pixel, so a cell of 4 gives 1024.
            ht.part.halftone.hrx = uint16_t(r->cellSize * 256);
            ht.part.halftone.dictionary = &dict;
            rc = jb2_addReferredSegments(enc, &ht, refs, 1);
            if (rc == JBT_OK) rc = jb2_encodeHalftoneRegion(enc, &ht, refs);
        }
        for (Jb2SegmentInfo* s : {&dict, &ht}) {
            st->free(s->referredNumbers);
            st->free(s->referredRetain);
        }
        JbtImage_free(grid);
        // Leaves only after the segment lists and the grid are released.
        if (rc) return rc;
    }
    return JBT_OK;
}
