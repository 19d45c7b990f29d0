// Fills from the border: rings, a ring open to the edge, a region touching one edge,
// scipy.ndimage.binary_fill_holes and NumPy labels for every edge set, the source left
// unchanged (also after failures), and every allocation failing.
#include "pixr_seedfill.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;
using rastertest::get;
using rastertest::art;
using rastertest::make_raster;
using rastertest::pixels;
using Bytes = std::vector<unsigned char>;

TEST(PixrFillFromBorder, RingsAndEdges) {
    testsupport::IpwState s;
    Pixr* ring = art(s.st, {"......", ".####.", ".#..#.", ".#..#.", ".####.", "......"});
    const Bytes before = pixels(body(ring));
    Pixr* out = nullptr;
    // The output holds the ring itself as well as the background reached from the border, so only
    // the 2 x 2 hole, columns and rows 2 to 3, stays clear.
    ASSERT_EQ(pixrFillFromBorder(s.st, ring, 100, &out), 0);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(get(body(out), x, y), (x == 2 || x == 3) && (y == 2 || y == 3) ? 0u : 1u) << x << y;
    EXPECT_EQ(pixels(body(ring)), before);
    pixrDestroy(s.st, &out);

    Pixr* open = art(s.st, {"......", ".####.", ".#..#.", ".#..#.", ".##.#.", "......"});
    // The gap at (3, 4) links the hole to the bottom row through (3, 3), (3, 4) and (3, 5), so
    // nothing is enclosed and all 36 pixels are set.
    ASSERT_EQ(pixrFillFromBorder(s.st, open, 100, &out), 0);
    EXPECT_EQ(pixels(body(out)), Bytes(36, 1));
    pixrDestroy(s.st, &out);

    // A region that touches only the bottom edge stays clear when only the top seeds.
    Pixr* cup = art(s.st, {"......", "######", "#....#", "#....#"});
    ASSERT_EQ(pixrFillFromEdges(s.st, cup, 100, 4, &out), 0);
    // (2, 3) is open to the bottom edge but cut off from the top by the solid second row, so it is
    // set only if the wrong edge seeds the fill.
    EXPECT_EQ(get(body(out), 2, 3), 0u);
    EXPECT_EQ(get(body(out), 2, 0), 1u);
    pixrDestroy(s.st, &out);
    // In place: the source is the output.
    Pixr* same = ring;
    // From here on ring holds the filled picture, so the copy in before no longer describes it.
    ASSERT_EQ(pixrFillFromBorder(s.st, ring, 100, &same), 0);
    EXPECT_EQ(get(body(ring), 0, 0), 1u);
    EXPECT_EQ(get(body(ring), 2, 2), 0u);
    for (Pixr* p : {ring, open, cup}) pixrDestroy(s.st, &p);
}

TEST(PixrFillFromBorder, RefusalsLeaveTheSource) {
    testsupport::IpwState s;
    Pixr* src = art(s.st, {"#..#", ".##.", "#..#"});
    const Bytes before = pixels(body(src));
    Pixr* out = nullptr;
    // A set without edges is an error and not a fill that does nothing.
    EXPECT_EQ(pixrFillFromEdges(s.st, src, 10, 0, &out), IPS_BAD_PARAMETER);
    // The destination is null here too, so the edge set is judged before the destination.
    EXPECT_EQ(pixrFillFromEdges(s.st, src, 10, 16, nullptr), IPS_BAD_PARAMETER);  // no edge bit
    EXPECT_EQ(pixrFillFromBorder(s.st, src, 0, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrFillFromBorder(s.st, src, 1, nullptr), IPW_NULL_POINTER);
    Pixr* other = make_raster(s.st, 5, 3, 1, Bytes(15, 0));
    EXPECT_EQ(pixrFillFromBorder(s.st, src, 1, &other), IPW_DIMENSIONS_DIFFER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pixels(body(src)), before);
    rastertest::expect_clean_allocation_failures(
        20, [](IPWState* st) { return art(st, {"......", ".####.", ".#..#.", ".####."}); },
        [](IPWState* st, Pixr* source, Pixr** dst) {
            // The copy is taken and compared inside the operation, so the source is checked after
            // each attempt, the failing ones included, and not just after the last.
            const Bytes keep = pixels(body(source));
            const IPErrorCode rc = pixrFillFromBorder(st, source, 10, dst);
            EXPECT_EQ(pixels(body(source)), keep);
            return rc;
        });
    pixrDestroy(s.st, &src);
    pixrDestroy(s.st, &other);
}

TEST(PixrFillFromBorder, EqualsScipyFillHolesAndLabels) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    std::mt19937 rng(23);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    struct Size { int32_t w, h; };
    int n = 0;
    for (Size sz : {Size{1, 1}, Size{2, 9}, Size{33, 31}, Size{64, 64}, Size{150, 41}}) {
        Bytes v(size_t(sz.w) * sz.h);
        for (auto& b : v) b = rng() % 100 < 45;
        Pixr* src = make_raster(s.st, sz.w, sz.h, 1, v);
        // The set has one bit for each of the four edges, so 1 to 15 are all the sets that have an
        // edge. 15 is every edge and goes through pixrFillFromBorder, which the model judges as
        // that same set.
        for (int set = 1; set <= 15; ++set) {
            Pixr* out = nullptr;
            ASSERT_EQ(set == 15 ? pixrFillFromBorder(s.st, src, 100000, &out)
                                : pixrFillFromEdges(s.st, src, 100000, set, &out),
                      0);
            // Five sizes with 15 sets each give 75 cases, b0 to b74.
            const std::string name = "b" + std::to_string(n++);
            testsupport::write_file(dir / (name + ".src"), v);
            manifest << name << " edges " << sz.w << ' ' << sz.h << ' ' << set << '\n';
            results.push_back({name, pixels(body(out))});
            EXPECT_EQ(rastertest::dirty_frame_pixels(body(out)), 0) << name;
            pixrDestroy(s.st, &out);
        }
        // The same source served all 15 fills, and the model was given v; if a fill had changed
        // the source, the later cases would have been judged against the wrong input.
        EXPECT_EQ(pixels(body(src)), v);
        pixrDestroy(s.st, &src);
    }
    // The manifest must be closed, and so written out, before the model reads it.
    manifest.close();
    rastertest::expect_model_agrees("seedfill_model.py", dir, results);
}

}  // namespace
