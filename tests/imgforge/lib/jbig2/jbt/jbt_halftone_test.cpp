// Halftone regions: merging, cutting, grey reduction against NumPy, the clustered-dot
// patterns, and pattern dictionary plus halftone region streams decoded by jbig2dec.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_enc_support.h"
#include "jbt_halftone.h"
#include "jbt_segenc_support.h"
#include "jbt_test_support.h"
#include "optest.h"
#include "pixr.h"
#include "pixr_rasterop.h"
#include "testsupport.h"

namespace {

using jbttest::StateFixture;

// The record has to come from the state's allocator, because Lists releases it with st->free and
// the merging under test frees the regions it absorbs. malloc gives raw memory, so the whole
// record is assigned at once.
JbtHalftoneRegion* region(JbtState* st, int x, int y, int w, int h, int cell = 4, int pass = 1) {
    auto* r = static_cast<JbtHalftoneRegion*>(st->malloc(sizeof(JbtHalftoneRegion)));
    *r = JbtHalftoneRegion{x, y, w, h, 0, 0, cell, 0, pass};
    return r;
}

// Owns the entries of both lists as well as the lists themselves. The destructor needs the state
// and, for rasters, its ipwState, so a Lists must be declared after the StateFixture to be
// destroyed before it.
struct Lists {
    JbtState* st;
    JbtAdtList* regions = nullptr;
    JbtAdtList* rasters = nullptr;
    // EXPECT is used because the fatal ASSERT macros return from the enclosing function, which a
    // constructor does not allow.
    explicit Lists(JbtState* s) : st(s) {
        EXPECT_EQ(JbtAdt_liNew(&regions, s), 0);
        EXPECT_EQ(JbtAdt_liNew(&rasters, s), 0);
    }
    // The payloads go first, since the nodes that lead to them are gone once JbtAdt_liFree has
    // run. Regions are plain allocations, while rasters must pass through pixrDestroy.
    ~Lists() {
        for (JbtAdtListNode* n = regions->head; n; n = n->next) st->free(n->data);
        for (JbtAdtListNode* n = rasters->head; n; n = n->next) {
            auto* p = static_cast<Pixr*>(n->data);
            pixrDestroy(st->ipwState, &p);
        }
        JbtAdt_liFree(regions);
        JbtAdt_liFree(rasters);
    }
    // Ownership of r passes to the list here, so a test must not free a region it has added.
    void add(JbtHalftoneRegion* r) { EXPECT_EQ(JbtAdt_liAdd(regions, r, nullptr), 0); }
    // Boxes come out in list order, so a comparison checks the order of the surviving regions as
    // well as their geometry.
    std::vector<std::vector<int>> boxes() const {
        std::vector<std::vector<int>> out;
        for (JbtAdtListNode* n = regions->head; n; n = n->next) {
            auto* r = static_cast<JbtHalftoneRegion*>(n->data);
            out.push_back({r->x, r->y, r->width, r->height});
        }
        return out;
    }
};

// The caller owns the raster and destroys it through the same ipwState, which Jbt_initIPWState
// must have set up beforehand.
Pixr* page_raster(JbtState* st, const bilevel::Page& p) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(st->ipwState, p.width, p.height, 1, 300 << 16, 300 << 16, 32, &r), 0);
    // Only black pixels are written; the white ones rely on the new raster starting out as zeros.
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (p.black(x, y)) {
                EXPECT_EQ(pixrSetPixel(st->ipwState, r, x, y, 1), 0);
            }
    return r;
}

TEST(JbtHalftone, MergingAndCutting) {
    StateFixture f;
    ASSERT_EQ(Jbt_initIPWState(f.st), 0);
    const bilevel::Page p = bilevel::make_page(60, 40, 3, 50);
    Pixr* page = page_raster(f.st, p);
    {
        Lists l(f.st);
        l.add(region(f.st, 0, 0, 10, 10));
        // The first box covers columns 0 to 9 and this one starts at column 10, so they share an
        // edge but no pixel and must stay apart.
        l.add(region(f.st, 10, 0, 10, 10));  // touches only
        l.add(region(f.st, 30, 20, 10, 10));
        l.add(region(f.st, 39, 29, 5, 5));   // overlaps the third: merged, freed
        ASSERT_EQ(makeListofHalftoneRegions(f.st, page, l.regions, l.rasters), 0);
        // The third box ends at pixel (39, 29), the very pixel where the fourth begins. Their
        // union runs from (30, 20) up to but not including (44, 34), hence 14 x 14.
        EXPECT_EQ(l.boxes(), (std::vector<std::vector<int>>{{0, 0, 10, 10}, {10, 0, 10, 10}, {30, 20, 14, 14}}));
        ASSERT_EQ(l.rasters->count, 3);
        // The merged region is last in the list, so its raster is the tail. Regions and rasters
        // are paired by position.
        auto* cut = static_cast<Pixr*>(l.rasters->tail->data);
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 14; ++x) {
                int32_t v = 0;
                ASSERT_EQ(pixrGetPixel(f.st->ipwState, cut, x, y, &v), 0);
                // The whole bounding box is compared, including corners such as (43, 20) that
                // neither source region covered: the cut is taken from the page, not pieced
                // together from the old regions.
                EXPECT_EQ(v, int(p.black(30 + x, 20 + y))) << x << "," << y;
            }
    }
    {
        Lists l(f.st);
        l.add(region(f.st, 0, 0, 10, 10));
        l.add(region(f.st, 9, 9, 5, 5));
        // The first two join into 0..13 by 0..13. This box, columns 12 to 15 and rows 0 to 3,
        // misses both originals but meets that union, so one pass over the original boxes would
        // not be enough. The result is 16 wide and 14 high.
        l.add(region(f.st, 12, 0, 4, 4));  // overlaps the merged box only
        ASSERT_EQ(makeListofHalftoneRegions(f.st, page, l.regions, l.rasters), 0);
        EXPECT_EQ(l.boxes(), (std::vector<std::vector<int>>{{0, 0, 16, 14}}));
    }
    Lists l(f.st);
    // A null page and a null region list are refused with the same code, and the refusal is also
    // written to the state's reports.
    EXPECT_EQ(makeListofHalftoneRegions(f.st, nullptr, l.regions, l.rasters), 118);
    EXPECT_EQ(compressHalftoneToGray(f.st, page, nullptr, 4, l.rasters), 118);
    EXPECT_EQ(f.reports.lines.back(), "118:Unexpected NULL pointer");
    pixrDestroy(f.st->ipwState, &page);
}

TEST(JbtHalftone, GreyReductionMatchesNumPy) {
    StateFixture f;
    ASSERT_EQ(Jbt_initIPWState(f.st), 0);
    const bilevel::Page p = bilevel::make_page(120, 70, 9, 8);
    testsupport::TempDir dir;
    const std::string pbm = (dir / "p.pbm").string();
    // The model gets the page as PBM bytes while the code under test gets a raster; both are made
    // from the same p.
    bilevel::write_pbm(pbm, p);
    Pixr* page = page_raster(f.st, p);
    struct Case {
        int x, y, w, h, cell, levels, depth;
    };
    // The even cells 4 and 16 expect n * n levels, the odd cells 3 and 5 n * n + 1. A 4 x 4 cell
    // has 17 possible black counts, but 16 levels fit a depth of 4; cell 3 has 10, cell 5 needs 26
    // and so depth 8. Cell 0 must behave like cell 4.
    const Case cases[] = {{3, 2, 35, 30, 4, 16, 4}, {40, 5, 61, 50, 5, 26, 8}, {1, 1, 100, 64, 16, 256, 8},
                          {7, 3, 33, 21, 3, 10, 4}, {0, 0, 9, 9, 0, 16, 4}};
    const optest::Bytes pbm_bytes = testsupport::read_file(pbm);
    std::vector<std::string> ours;
    std::vector<optest::Case> asked;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        Lists l(f.st);
        // The region keeps the helper's default cell of 4, so the cases with other sizes show that
        // the cell argument of the reduction decides.
        l.add(region(f.st, c.x, c.y, c.w, c.h));
        ASSERT_EQ(compressHalftoneToGray(f.st, page, l.regions, c.cell, l.rasters), 0);
        ASSERT_EQ(l.rasters->count, 1);
        EXPECT_EQ(static_cast<JbtHalftoneRegion*>(l.regions->head->data)->levelCount, c.levels);
        auto* grey = static_cast<Pixr*>(l.rasters->head->data);
        // The cell size really used, with 0 standing for 4. The model is given this value, never
        // the 0.
        const int a = c.cell ? c.cell : 4;
        EXPECT_EQ(grey->u.body.depth, c.depth);
        // Partial cells at the right and bottom are dropped: 35 x 30 with cell 4 gives 8 x 7 grey
        // values.
        EXPECT_EQ(grey->u.body.width, c.w / a);
        std::ostringstream text;
        for (int y = 0; y < c.h / a; ++y) {
            for (int x = 0; x < c.w / a; ++x) {
                int32_t v = 0;
                ASSERT_EQ(pixrGetPixel(f.st->ipwState, grey, x, y, &v), 0);
                // Values are separated by one space and each row ends in a newline. The model's
                // answer is compared as text, so its format must agree to the byte.
                text << (x ? " " : "") << v;
            }
            text << "\n";
        }
        ours.push_back(text.str());
        optest::Case m;
        m.set("name", "cell " + std::to_string(c.cell));
        const std::pair<const char*, int> area[] = {{"x", c.x}, {"y", c.y}, {"w", c.w}, {"h", c.h}, {"cell", a}};
        for (const auto& [key, v] : area) m.set(key, long(v));
        m.put("image", pbm_bytes);
        asked.push_back(std::move(m));
    }
    // All cases go to the model in one call after the loop, and answers are matched to ours by
    // position.
    const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_halftone_model.py", asked);
    ASSERT_EQ(model.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        const optest::Bytes& grey = model[i].bytes("grey");
        EXPECT_EQ(ours[i], std::string(grey.begin(), grey.end())) << model[i].name();
    }
    Lists l(f.st);
    l.add(region(f.st, 0, 0, 20, 20));
    // Cell 16 is accepted above, and 17 is the first size beyond it.
    EXPECT_EQ(compressHalftoneToGray(f.st, page, l.regions, 17, l.rasters), 10003);
    pixrDestroy(f.st->ipwState, &page);
}

std::vector<std::string> pattern_texts(JbtHalftonePattern* pats, int n, int m) {
    std::vector<std::string> out;
    for (int i = 0; i < m; ++i) {
        std::string s;
        for (int y = 0; y < n; ++y) {
            if (y) s += '/';
            // Pixels are stored from the top bit of each 32-bit word, so x = 0 is bit 31. The
            // shift binds tighter than the &, which leaves one bit to test.
            for (int x = 0; x < n; ++x) s += (pats[i].rows[y * pats[i].wordsPerRow + x / 32] >> (31 - x % 32) & 1) ? 'X' : '.';
        }
        out.push_back(s);
    }
    return out;
}

TEST(JbtHalftone, ClusteredDotPatterns) {
    StateFixture f;
    JbtHalftonePattern* pats = nullptr;
    // With the fourth argument 1 the patterns run from all black to all white, so pattern i has 9
    // - i black pixels. With 0, as below, the black count rises with the index.
    ASSERT_EQ(JbtHalftone_makePatterns(f.st, 3, 10, 1, &pats), 0);
    const std::vector<std::string> three = {
        "XXX/XXX/XXX", ".XX/XXX/XXX", ".XX/XXX/.XX", ".XX/XXX/.X.", ".X./XXX/.X.",
        ".X./.XX/.X.", ".X./.XX/...", ".X./.X./...", ".../.X./...", ".../.../..."};
    EXPECT_EQ(pattern_texts(pats, 3, 10), three);
    JbtHalftone_freePatterns(f.st, pats, 10);
    // 4 x 4 with 16 patterns: the count 8 gets none.
    ASSERT_EQ(JbtHalftone_makePatterns(f.st, 4, 16, 0, &pats), 0);
    const auto four = pattern_texts(pats, 4, 16);
    for (int i = 0; i < 16; ++i) {
        const int black = int(std::count(four[size_t(i)].begin(), four[size_t(i)].end(), 'X'));
        // Index 7 has 7 black pixels, index 8 already 9, and index 15 the full 16, so the sequence
        // still ends in solid black.
        EXPECT_EQ(black, i < 8 ? i : i + 1) << i;
    }
    EXPECT_EQ(four[4], "..../.XX./.XX./....");  // the central square first
    EXPECT_EQ(four[5], ".X../.XX./.XX./....");  // then the top edge from its middle
    JbtHalftone_freePatterns(f.st, pats, 16);
    // Nine pixels allow ten different black counts, so an eleventh pattern is refused, as is a
    // dictionary of one.
    EXPECT_EQ(JbtHalftone_makePatterns(f.st, 3, 11, 1, &pats), 10003);
    EXPECT_EQ(JbtHalftone_makePatterns(f.st, 3, 1, 1, &pats), 10003);
}

TEST(JbtHalftone, StreamsDecodeWithJbig2dec) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    StateFixture fx;
    ASSERT_EQ(Jbt_initIPWState(fx.st), 0);
    // Streams are only collected in the loop; the verdict after it covers them all.
    jbtseg::Judge judge;
    const bilevel::Page p = bilevel::make_page(150, 90, 4, 6);
    Pixr* page = page_raster(fx.st, p);
    int n = 0;
    // MMR and arithmetic planes over 10, 16 and 26 patterns.
    for (auto [cell, arith] : {std::pair<int, uint8_t>{3, 1}, {4, 0}, {5, 1}}) {
        {
            jbttest::EncFixture e(fx.st);
            e.enc->options.arithText = arith;
            jbtseg::PageWriter w(e.enc, fx.st);
            // The page information must come before the halftone segments and the end of page
            // after them. The coded page is 160 x 100, larger than the 150 x 90 source raster.
            ASSERT_EQ(w.page_info(160, 100), 0);
            Lists l(fx.st);
            l.add(region(fx.st, 7, 5, 61, 47, cell, 1));
            l.add(region(fx.st, 80, 50, 40, 30, cell, 2));  // another pass: not coded
            // This call also fills in levelCount, which the region helper leaves at 0 and the
            // model below reads, so it has to come first.
            ASSERT_EQ(compressHalftoneToGray(fx.st, page, l.regions, cell, l.rasters), 0);
            ASSERT_EQ(encodeHalftoneJBig2(l.regions, l.rasters, e.enc, 1, 1, fx.st), 0);
            ASSERT_EQ(w.end_page(), 0);
            // The model: the patterns, then the grid of grey values at the cell spacing.
            const auto* r = static_cast<JbtHalftoneRegion*>(l.regions->head->data);
            JbtHalftonePattern* pats = nullptr;
            // Patterns and grey values in the model come from the library itself, so this test
            // judges the coding alone; their content is checked by the two tests before it.
            ASSERT_EQ(JbtHalftone_makePatterns(fx.st, cell, r->levelCount, 1, &pats), 0);
            std::ostringstream model;
            model << "page 160 100\n";
            for (int i = 0; i < r->levelCount; ++i) {
                jbtseg::Sym s = jbtseg::blank_symbol(cell, cell);
                // One word per row is enough because a cell is at most 5 pixels wide.
                for (int y = 0; y < cell; ++y) s.words[size_t(y * s.stride())] = pats[i].rows[y * pats[i].wordsPerRow];
                model << "pattern " << cell << " " << cell << " " << s.hex() << "\n";
            }
            JbtHalftone_freePatterns(fx.st, pats, r->levelCount);
            auto* grey = static_cast<Pixr*>(l.rasters->head->data);
            const int gw = grey->u.body.width, gh = grey->u.body.height;
            // The grid vector counts in 1/256 pixel as in T.88, so cell 3 gives 768 across and 0
            // down.
            model << "halftone 7 5 61 47 " << gw << " " << gh << " 0 0 " << cell * 256 << " 0";
            for (int y = 0; y < gh; ++y)
                for (int x = 0; x < gw; ++x) {
                    int32_t v = 0;
                    ASSERT_EQ(pixrGetPixel(fx.st->ipwState, grey, x, y, &v), 0);
                    model << " " << v;
                }
            model << "\n";
            judge.add("ht" + std::to_string(n++), e.take(), model.str());
        }
    }
    // One stream per cell size, so n is 3 and every one of them must decode to its model.
    EXPECT_EQ(judge.verdict(), "ok " + std::to_string(n) + " " + std::to_string(n));
    // Empty lists code nothing; a null list is refused.
    Lists empty(fx.st);
    jbttest::EncFixture e(fx.st);
    EXPECT_EQ(encodeHalftoneJBig2(empty.regions, empty.rasters, e.enc, 1, 1, fx.st), 0);
    EXPECT_EQ(encodeHalftoneJBig2(nullptr, empty.rasters, e.enc, 1, 1, fx.st), 10003);
    pixrDestroy(fx.st->ipwState, &page);
}

}  // namespace
