// pixrThinPass: scipy's hit-or-miss by S0 and its turns, removed in turn, on random and
// stroke pages; the Part's lines and bar; destinations; strelRotate90.
#include "pixr_runstats.h"

#include "ipw_state.h"
#include "raster_pixels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;
using rastertest::pixels;

// All shapes share one 40 by 20 page, kept apart so that none touches another, and a single pass
// is judged pixel by pixel. The one-pixel lines must survive whole, ends included, since a pass
// that shortened them would wear thin strokes away.
TEST(PixrThinPass, LinesAndBar) {
    testsupport::IpwState s;
    Pixr* r = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 40, 20, 1, 0, 0, 32, &r), 0);
    for (int x = 2; x < 38; ++x) rastertest::put(body(r), x, 3, 1);    // horizontal line
    for (int y = 6; y < 18; ++y) rastertest::put(body(r), 4, y, 1);    // vertical line
    for (int y = 6; y < 16; ++y)                                      // bar 2 x 10
        for (int x = 20; x < 22; ++x) rastertest::put(body(r), x, y, 1);
    Pixr* d = nullptr;
    ASSERT_EQ(pixrThinPass(s.st, r, &d), 0);
    for (int x = 2; x < 38; ++x) EXPECT_EQ(rastertest::get(body(d), x, 3), 1u) << x;
    for (int y = 6; y < 18; ++y) EXPECT_EQ(rastertest::get(body(d), 4, y), 1u) << y;
    for (int y = 6; y < 16; ++y) {
        // The bar covers columns 20 and 21 in rows 6 to 15. One pass takes the left column off and
        // keeps the right one, except at the top, where the pixel at 20, 6 stays.
        EXPECT_EQ(rastertest::get(body(d), 21, y), 1u) << y;
        EXPECT_EQ(rastertest::get(body(d), 20, y), y == 6 ? 1u : 0u) << y;
    }
    // A given destination other than the source: the same result; the source itself: in place.
    Pixr* other = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 40, 20, 1, 0, 0, 32, &other), 0);
    ASSERT_EQ(pixrThinPass(s.st, r, &other), 0);
    EXPECT_EQ(pixels(body(other)), pixels(body(d)));
    Pixr* same = r;
    // This overwrites r, so it has to come after d and other were computed from the untouched
    // page. The variable same is a second name for r and is therefore missing from the cleanup
    // list.
    ASSERT_EQ(pixrThinPass(s.st, r, &same), 0);
    EXPECT_EQ(pixels(body(r)), pixels(body(d)));
    EXPECT_EQ(pixrThinPass(s.st, r, nullptr), IPW_NULL_POINTER);
    for (Pixr* p : {r, d, other}) pixrDestroy(s.st, &p);
}

TEST(PixrThinPass, EqualsScipyHitOrMiss) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    std::mt19937 rng(5);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    struct Size { int32_t w, h; int density; };
    int n = 0;
    // Widths 31 and 33 lie on either side of a 32-bit word. Density 100 makes the single pixel of
    // the first page certain to be set, because rng() % 100 is at most 99.
    for (Size sz : {Size{1, 1, 100}, Size{31, 9, 50}, Size{33, 17, 70}, Size{100, 64, 85}}) {
        Pixr* r = nullptr;
        ASSERT_EQ(pixrCreateSimple(s.st, sz.w, sz.h, 1, 0, 0, 32, &r), 0);
        for (int y = 0; y < sz.h; ++y)
            for (int x = 0; x < sz.w; ++x)
                rastertest::put(body(r), x, y, int(rng() % 100) < sz.density);
        Pixr* d = nullptr;
        ASSERT_EQ(pixrThinPass(s.st, r, &d), 0);
        const std::string name = "thin" + std::to_string(n++);
        // The source is saved after the pass, which wrote to a separate raster, so the model gets
        // r as the pass left it.
        testsupport::write_file(dir / (name + ".src"), pixels(body(r)));
        manifest << name << " thin " << sz.w << ' ' << sz.h << '\n';
        results.push_back({name, pixels(body(d))});
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(d)), 0);
        pixrDestroy(s.st, &d);
        pixrDestroy(s.st, &r);
    }
    // Closing flushes the buffered lines, which the model needs on disk before it reads the
    // manifest.
    manifest.close();
    rastertest::expect_model_agrees("runstats_model.py", dir, results);
}

TEST(StrelRotate90, TurnsClockwise) {
    testsupport::IpwState s;
    Strel* a = nullptr;
    ASSERT_EQ(strelCreate(s.st, 3, 3, &a), 0);
    const int cells[3][3] = {{2, 0, 1}, {2, 0, 1}, {2, 0, 0}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a->rows[r][c] = uint16_t(cells[r][c]);
    a->centerColumn = 2, a->centerRow = 0;
    Strel* b = nullptr;
    ASSERT_EQ(strelRotate90(a, s.st, &b), 0);
    // Cell r, c of the result comes from row 2 - c, column r of the source. The left column 2, 2,
    // 2 thus becomes the top row, and the right column 1, 1, 0 read upwards becomes the bottom row
    // 0, 1, 1.
    const int want[3][3] = {{2, 2, 2}, {0, 0, 0}, {0, 1, 1}};  // S1
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(b->rows[r][c], want[r][c]) << r << c;
    EXPECT_EQ(b->centerColumn, 0);
    EXPECT_EQ(b->centerRow, 2);
    Strel* wide = nullptr;
    ASSERT_EQ(strelCreate(s.st, 3, 2, &wide), 0);
    Strel* c = nullptr;
    // An element of unequal sides is refused, and c is left out of the cleanup because no element
    // is expected in it.
    EXPECT_EQ(strelRotate90(wide, s.st, &c), IPS_BAD_PARAMETER);
    for (Strel* e : {a, b, wide}) strelDestroy(s.st, &e);
}

}  // namespace
