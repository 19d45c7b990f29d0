// The level filter against a NumPy model typed from its definition, on random pages and
// on drawn specks; in place, new and reused destinations; refusals; allocation failures.
#include "pixr_clean.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "strel_manager.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::art;
using rastertest::pixels;
using State = testsupport::IpwState;

// Runs the filter with a null destination, so it must create the raster itself, then checks that
// the frame bits are clear and returns the pixels as one byte each. The raster is destroyed here,
// so callers hold only the copy. If no raster came back the result is empty, and the expectation
// on the return code has already reported it.
std::vector<unsigned char> filtered(IPWState* st, Pixr* src, int32_t level) {
    Pixr* out = nullptr;
    EXPECT_EQ(pixrMorphLevelFilter(st, src, level, &out), 0);
    if (!out) return {};
    EXPECT_EQ(rastertest::dirty_frame_pixels(out->u.body), 0);
    auto v = pixels(out->u.body);
    pixrDestroy(st, &out);
    return v;
}

// Specks and pages with the count of set pixels each level must leave.
struct SpeckCase {
    const char* what;
    int32_t level;
    std::vector<std::string> rows;
    // Set pixels expected after filtering; 0 means the shape is removed completely.
    long kept;
};
// Extent decides, not area: at level 4 the 16-pixel block vanishes while the 5-pixel bar stays. A
// block that touches a longer line is kept whole, hence 16 + 9 for the block plus the nine pixels
// of the line.
const SpeckCase speck_cases[] = {
    {"lone pixel", 1, {".....", "..#..", "....."}, 0},
    {"horizontal pair kept at 1", 1, {"......", "..##..", "......"}, 2},
    {"2x2 block at 2", 2, {"......", ".##...", ".##...", "......"}, 0},
    {"diagonal pair at 2", 2, {"......", ".#....", "..#...", "......"}, 0},
    {"L of three at 2", 2, {"......", ".#....", ".##...", "......"}, 0},
    {"3x1 bar kept at 2", 2, {".......", ".###...", "......."}, 3},
    {"5x1 bar kept at 4", 4, {"........", ".#####..", "........"}, 5},
    {"4x4 block at 4", 4, {"........", ".####...", ".####...", ".####...", ".####...", "........"}, 0},
    {"4x4 block touching a line at 4",
     4,
     {"..........", ".####.....", ".####.....", ".####.....", ".####.....", ".#########"},
     16 + 9},
    {"speck at the corner, ring outside the image", 3, {"##..", "##..", "...."}, 0},
};

TEST(MorphLevelFilter, SpeckCases) {
    State s;
    for (const SpeckCase& c : speck_cases) {
        SCOPED_TRACE(c.what);
        Pixr* src = art(s.st, c.rows);
        long n = 0;
        // Pixels come back as 0 or 1, so their sum is the count of set pixels.
        for (unsigned char v : filtered(s.st, src, c.level)) n += v;
        EXPECT_EQ(n, c.kept);
        pixrDestroy(s.st, &src);
    }
}

// Random pages of specks and strokes at every level, new, in place and reused, each
// against the model; widths around a word.
TEST(MorphLevelFilter, EqualsModel) {
    State s;
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    // The fixed seed gives the same pages on each run, so a mismatch can be reproduced by its
    // name.
    std::mt19937 rng(104);
    const int32_t widths[] = {1, 31, 32, 33, 70};
    int page = 0;
    for (const int32_t w : widths)
        for (const double density : {0.05, 0.2}) {
            // The one-pixel-wide page is kept short at 9 rows; the others have 37.
            const int32_t h = w == 1 ? 9 : 37;
            std::vector<unsigned char> v(static_cast<std::size_t>(w) * h);
            std::bernoulli_distribution on(density);
            for (auto& p : v) p = on(rng);
            for (int32_t level = 1; level <= 4; ++level) {
                // The name ties the source file, the manifest line and the stored result together:
                // page 0 at level 1 is p0l1, with the manifest line "p0l1 1 9 1" for width, height
                // and level.
                const std::string name = "p" + std::to_string(page) + "l" + std::to_string(level);
                testsupport::write_file(dir / (name + ".src"), v);
                manifest += name + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                            std::to_string(level) + "\n";
                Pixr* src = rastertest::make_raster(s.st, w, h, 1, v);
                const auto fresh = filtered(s.st, src, level);
                results.push_back({name, fresh});
                // The reused destination starts with every pixel set, so a pixel the filter failed
                // to write would show up as a stray 1 against the fresh result.
                Pixr* reused = rastertest::make_raster(s.st, w, h, 1, std::vector<unsigned char>(v.size(), 1));
                ASSERT_EQ(pixrMorphLevelFilter(s.st, src, level, &reused), 0);
                EXPECT_EQ(pixels(reused->u.body), fresh) << name << " reused";
                // The in-place call comes last because it overwrites the source that the two calls
                // before it read. The pointer must come back unchanged: the raster is refilled,
                // not replaced, so destroying src once is enough.
                Pixr* same = src;
                ASSERT_EQ(pixrMorphLevelFilter(s.st, src, level, &same), 0);
                EXPECT_EQ(same, src);
                EXPECT_EQ(pixels(src->u.body), fresh) << name << " in place";
                pixrDestroy(s.st, &reused);
                pixrDestroy(s.st, &src);
            }
            ++page;
        }
    // The manifest is written only after all pages, so one model run checks the 40 results of ten
    // pages at four levels.
    testsupport::write_file(dir / "manifest", std::vector<unsigned char>(manifest.begin(), manifest.end()));
    rastertest::expect_model_agrees("ridozo/level_model.py", dir, results);
}

TEST(MorphLevelFilter, Refusals) {
    State s;
    Pixr* src = art(s.st, {"#."});
    Pixr* dest = art(s.st, {"##"});
    // These are the values just outside the accepted range of 1 to 4. The destination must keep
    // both its set pixels, so a refusal may not touch it.
    for (const int32_t level : {0, 5}) {
        EXPECT_EQ(pixrMorphLevelFilter(s.st, src, level, &dest), IPS_BAD_PARAMETER);
        EXPECT_EQ(pixels(dest->u.body), (std::vector<unsigned char>{1, 1}));
    }
    EXPECT_EQ(pixrMorphLevelFilter(s.st, nullptr, 1, &dest), IPW_NULL_POINTER);
    EXPECT_EQ(pixrMorphLevelFilter(s.st, src, 1, nullptr), IPW_NULL_POINTER);
    Pixr* grey = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 4, 4, 8, 0, 0, 32, &grey), 0);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrMorphLevelFilter(s.st, grey, 1, &out), PIXR_BAD_DEPTH);
    // A destination that already exists must match the source's size; this row is far wider than
    // the two-pixel source.
    Pixr* wide = art(s.st, {"........................................................................"});
    EXPECT_EQ(pixrMorphLevelFilter(s.st, src, 1, &wide), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(out, nullptr);
    for (Pixr** p : {&src, &dest, &grey, &wide}) pixrDestroy(s.st, p);
}

// Each call gives back the element references it took.
TEST(MorphLevelFilter, ReleasesItsReferences) {
    State s;
    Pixr* src = art(s.st, {"#...", "....", "..##"});
    Pixr* out = nullptr;
    ASSERT_EQ(pixrMorphLevelFilter(s.st, src, 4, &out), 0);
    // The counts are read straight from the manager's slots after the highest level has run;
    // anything above 0 means the call still holds an element.
    for (int32_t n : {40, 41, 42, 46, 47, 48, 49}) EXPECT_EQ(s.st->strelManager->slots[n].refCount, 0) << n;
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);
}

TEST(MorphLevelFilter, AllocationFailuresLeakNothing) {
    // The source and the filter call are passed as separate functions that take the state, so
    // neither depends on a state owned by this test.
    rastertest::expect_clean_allocation_failures(
        200, [](IPWState* st) { return art(st, {"#......#", "...##...", "...##...", "#......."}); },
        [](IPWState* st, Pixr* src, Pixr** out) { return pixrMorphLevelFilter(st, src, 4, out); });
}

}  // namespace
