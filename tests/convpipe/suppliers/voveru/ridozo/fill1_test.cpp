// Seed fills: reconstruction against scipy.ndimage.binary_propagation (8 and 4), one-sweep
// fills against NumPy models, the Part's shapes (U at pass limit 1, a spiral capped,
// corner contact, long runs seeded at either end, odd widths), operand checks, and every
// allocation failing.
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

// Sets one byte of a row-major array that holds one byte per pixel, then packs the array into a
// 1-bit raster; on a 4 x 4 raster (3, 0) sets v[3]. The index is not checked, so x and y must lie
// inside w x h. The caller destroys the raster.
Pixr* one_pixel(IPWState* st, int32_t w, int32_t h, int32_t x, int32_t y) {
    Bytes v(size_t(w) * h, 0);
    v[size_t(y) * w + x] = 1;
    return make_raster(st, w, h, 1, v);
}

TEST(PixrSeedFill, ShapesOfThePart) {
    testsupport::IpwState s;
    // A U seeded at the top of its left arm: one pass fills both arms.
    Pixr* u = art(s.st, {"#...#", "#...#", "#...#", "#####"});
    Pixr* seed = one_pixel(s.st, 5, 4, 0, 0);
    Pixr* out = nullptr;
    // The right arm can only be reached by going down the left arm, along the bottom row and up
    // again, so a single pass has to work both down and up the rows.
    ASSERT_EQ(pixrSeedFill(s.st, seed, u, 1, &out), 0);
    EXPECT_EQ(pixels(body(out)), pixels(body(u)));
    pixrDestroy(s.st, &out);

    // A square spiral path, one pixel wide with one-pixel gaps, seeded at its inner end:
    // every turn back needs another sweep, so a pass limit of 1 stops short.
    const int32_t side = 21;
    Bytes path(size_t(side) * side, 0);
    {
        // For side 21 the moves are 20, 20, 20, 18, 18, 16, 16 and so on down to 2, 2. After the
        // first three, each pair is two shorter than the last, which leaves the gap between
        // neighbouring arms.
        std::vector<int> moves = {side - 1, side - 1, side - 1};
        for (int k = side - 3; k > 0; k -= 2) moves.insert(moves.end(), {k, k});
        // d indexes right, down, left, up in that order, with y growing downwards, so adding 1
        // modulo 4 is a clockwise turn.
        const int dx[4] = {1, 0, -1, 0}, dy[4] = {0, 1, 0, -1};
        int x = 0, y = 0, d = 0;
        path[0] = 1;
        for (int m : moves) {
            // Steps first and marks after, so a move of m sets m new pixels and the corner belongs
            // to the move before; the starting pixel is therefore set by hand above.
            for (int k = 0; k < m; ++k) path[size_t(y += dy[d]) * side + size_t(x += dx[d])] = 1;
            d = (d + 1) % 4;
        }
    }
    Pixr* sp = make_raster(s.st, side, side, 1, path);
    // The path ends where the raster's centre is: the last moves run (8, 12) to (8, 10) to (10,
    // 10), and side / 2 is 10. Another side must keep this true, or the seed may fall in a gap.
    Pixr* centre = one_pixel(s.st, side, side, side / 2, side / 2);
    Pixr* full = nullptr;
    Pixr* capped = nullptr;
    // The path has 21 straight pieces, so 1000 passes let this fill finish on its own.
    ASSERT_EQ(pixrSeedFill4(s.st, centre, sp, 1000, &full), 0);
    ASSERT_EQ(pixrSeedFill4(s.st, centre, sp, 1, &capped), 0);
    EXPECT_EQ(pixels(body(full)), pixels(body(sp)));
    // The capped fill has to differ from the whole path and also from an empty raster: it stopped
    // early but did spread something or at least kept its seed.
    EXPECT_NE(pixels(body(capped)), pixels(body(sp)));
    EXPECT_NE(pixels(body(capped)), Bytes(path.size(), 0));
    // The loop destroys through a copy of each pointer, so sp, centre, full and capped keep their
    // old values and must not be used after it.
    for (Pixr* p : {sp, centre, full, capped}) pixrDestroy(s.st, &p);

    // Corner contact joins by 8 only; a seed outside the mask is dropped.
    Pixr* corner = art(s.st, {"##..", "##..", "..##", "..##"});
    Pixr* tl = one_pixel(s.st, 4, 4, 0, 0);
    Pixr* o8 = nullptr;
    Pixr* o4 = nullptr;
    ASSERT_EQ(pixrSeedFill(s.st, tl, corner, 10, &o8), 0);
    ASSERT_EQ(pixrSeedFill4(s.st, tl, corner, 10, &o4), 0);
    // (3, 3) is the far corner of the lower block. Reaching it means crossing from (1, 1) to (2,
    // 2), which touch by a corner only, and then spreading through the block.
    EXPECT_EQ(get(body(o8), 3, 3), 1u);
    EXPECT_EQ(get(body(o4), 3, 3), 0u);
    Pixr* outside = one_pixel(s.st, 4, 4, 3, 0);
    Pixr* none = nullptr;
    // (3, 0) is clear in the mask. The call still succeeds and gives an output of zeros, not an
    // error or a null raster.
    ASSERT_EQ(pixrSeedFill(s.st, outside, corner, 10, &none), 0);
    EXPECT_EQ(pixels(body(none)), Bytes(16, 0));
    for (Pixr* p : {corner, tl, o8, o4, outside, none}) pixrDestroy(s.st, &p);

    // A run over several words seeded in its last or its first word; an odd width leaves
    // the frame after it clear.
    for (int32_t at : {0, 99}) {
        // 101 pixels are three 32-pixel words and 5 pixels of a fourth. Pixel 99 lies in that
        // fourth word and pixel 0 in the first, so the fill must carry across every word boundary
        // in either direction.
        Pixr* run = make_raster(s.st, 101, 1, 1, Bytes(101, 1));
        Pixr* sd = one_pixel(s.st, 101, 1, at, 0);
        Pixr* o = nullptr;
        ASSERT_EQ(pixrSeedFill(s.st, sd, run, 1, &o), 0);
        EXPECT_EQ(pixels(body(o)), Bytes(101, 1)) << at;
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(o)), 0);
        for (Pixr* p : {run, sd, o}) pixrDestroy(s.st, &p);
    }
    pixrDestroy(s.st, &u);
    pixrDestroy(s.st, &seed);
}

TEST(PixrSeedFill, OperandChecks) {
    testsupport::IpwState s;
    Pixr* mask = make_raster(s.st, 40, 40, 1, Bytes(1600, 1));
    Pixr* seed = one_pixel(s.st, 40, 40, 3, 3);
    Pixr* out = nullptr;
    // The pass limit has to be at least 1; 0 does not mean unlimited.
    EXPECT_EQ(pixrSeedFill(s.st, seed, mask, 0, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrSeedFill(s.st, seed, mask, 1, nullptr), IPW_NULL_POINTER);
    Pixr* grey = make_raster(s.st, 40, 40, 8, Bytes(1600, 0));
    // The 8-bit raster is tried as the seed here and as the mask in the next call, since either
    // operand must be 1 bit deep.
    EXPECT_EQ(pixrSeedFill(s.st, grey, mask, 1, &out), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrSeedFill4(s.st, seed, grey, 1, &out), PIXR_BAD_DEPTH);
    // The kernels read the mask and seed over the output's size.
    Pixr* small_mask = make_raster(s.st, 39, 40, 1, Bytes(1560, 1));
    EXPECT_EQ(pixrSeedFill(s.st, seed, small_mask, 1, &out), IPW_DIMENSIONS_DIFFER);
    Pixr* big_out = make_raster(s.st, 40, 72, 1, Bytes(40 * 72, 0));
    Pixr* tall_mask = make_raster(s.st, 40, 72, 1, Bytes(40 * 72, 1));
    // The mask and the output agree at 72 rows, so it is the 40-row seed that is refused. It is 32
    // rows short, while the seed 10 rows short further down is accepted.
    EXPECT_EQ(pixrSeedFill(s.st, seed, tall_mask, 1, &big_out), IPW_DIMENSIONS_DIFFER);
    EXPECT_EQ(pixrSeedFillHorizontal(s.st, seed, small_mask, 3, &out), IPW_DIMENSIONS_DIFFER);
    // out was passed to the refused calls above, so this shows that none of them left a raster
    // behind.
    EXPECT_EQ(out, nullptr);
    // A seed smaller by less than its frame: its clear frame stands in.
    Pixr* near = make_raster(s.st, 40, 50, 1, Bytes(2000, 0));
    Pixr* near_mask = make_raster(s.st, 40, 50, 1, Bytes(2000, 1));
    // The single seed pixel at (3, 3) must fill all 50 rows, including rows 40 to 49, which the
    // 40-row seed does not have.
    ASSERT_EQ(pixrSeedFill(s.st, seed, near_mask, 5, &near), 0);
    EXPECT_EQ(pixels(body(near)), Bytes(2000, 1));
    for (Pixr* p : {mask, seed, grey, small_mask, big_out, tall_mask, near, near_mask}) pixrDestroy(s.st, &p);
}

TEST(PixrSeedFill, EveryAllocationFailing) {
    // The walk supplies one source raster, so it serves as both seed and mask. The fill has
    // nothing to add then; what counts is the path through the allocations.
    rastertest::expect_clean_allocation_failures(
        20, [](IPWState* st) { return make_raster(st, 70, 9, 1, Bytes(630, 1)); },
        [](IPWState* st, Pixr* src, Pixr** dst) { return pixrSeedFill(st, src, src, 4, dst); });
}

TEST(PixrSeedFill, EqualsScipyAndNumpyModels) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    // A fixed seed gives the same rasters on each run, so a case name in a failure always stands
    // for the same input.
    std::mt19937 rng(17);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    struct Size { int32_t w, h; };
    int n = 0;
    // 31, 32 and 33 lie around one word, and 97 is three words and one pixel.
    for (Size sz : {Size{1, 1}, Size{31, 7}, Size{32, 5}, Size{33, 40}, Size{97, 61}, Size{200, 3}})
        for (int density : {55, 70}) {
            Bytes mv(size_t(sz.w) * sz.h), sv(mv.size());
            for (auto& b : mv) b = int(rng() % 100) < density;
            // About 3 pixels in 100 are seeds, drawn without regard to the mask, so some fall on
            // clear mask pixels and have to be dropped.
            for (auto& b : sv) b = rng() % 100 < 3;
            Pixr* mask = make_raster(s.st, sz.w, sz.h, 1, mv);
            Pixr* seed = make_raster(s.st, sz.w, sz.h, 1, sv);
            // arg is the connectivity for "recon" and the distance for the two sweeps; it goes
            // into the manifest as it is.
            struct Op { const char* kind; int arg; Pixr* out; };
            std::vector<Op> ops;
            for (int conn : {8, 4}) {
                Pixr* o = nullptr;
                // The high limit lets the fill run until nothing changes, which is what
                // binary_propagation does; a capped result could not be compared with it.
                ASSERT_EQ((conn == 8 ? pixrSeedFill : pixrSeedFill4)(s.st, seed, mask, 100000, &o), 0);
                ops.push_back({"recon", conn, o});
            }
            for (int d : {1, 2, 3, 0}) {
                Pixr* h = nullptr;
                Pixr* v = nullptr;
                ASSERT_EQ(pixrSeedFillHorizontal(s.st, seed, mask, d, &h), 0);
                ASSERT_EQ(pixrSeedFillVertical(s.st, seed, mask, d, &v), 0);
                ops.push_back({"hsweep", d, h});
                ops.push_back({"vsweep", d, v});
            }
            for (Op& op : ops) {
                // Each raster pair gives 2 reconstructions, 8 sweeps and 1 in-place fill, so n
                // runs over 6 x 2 x 11 = 132 cases, f0 to f131.
                const std::string name = "f" + std::to_string(n++);
                testsupport::write_file(dir / (name + ".seed"), sv);
                testsupport::write_file(dir / (name + ".mask"), mv);
                manifest << name << ' ' << op.kind << ' ' << sz.w << ' ' << sz.h << ' ' << op.arg << '\n';
                results.push_back({name, pixels(body(op.out))});
                EXPECT_EQ(rastertest::dirty_frame_pixels(body(op.out)), 0) << name;
                pixrDestroy(s.st, &op.out);
            }
            // The seed as its own output.
            Pixr* inplace = make_raster(s.st, sz.w, sz.h, 1, sv);
            // same starts out equal to the seed's pointer, so the fill writes into the raster it
            // reads. The result is read through inplace, and the raster is destroyed once, under
            // that name.
            Pixr* same = inplace;
            ASSERT_EQ(pixrSeedFill(s.st, inplace, mask, 100000, &same), 0);
            const std::string name = "f" + std::to_string(n++);
            // The model's input comes from sv because the raster itself now holds the result.
            testsupport::write_file(dir / (name + ".seed"), sv);
            testsupport::write_file(dir / (name + ".mask"), mv);
            manifest << name << " recon " << sz.w << ' ' << sz.h << " 8\n";
            results.push_back({name, pixels(body(inplace))});
            for (Pixr* p : {mask, seed, inplace}) pixrDestroy(s.st, &p);
        }
    // Closing flushes the manifest; the model would otherwise read a file that may lack its last
    // lines.
    manifest.close();
    rastertest::expect_model_agrees("seedfill_model.py", dir, results);
}

}  // namespace
