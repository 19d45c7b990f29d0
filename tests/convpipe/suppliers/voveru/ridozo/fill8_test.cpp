// Grey propagation: a NumPy model of both passes in their neighbour order (ties to the
// later) with 8- and 16-bit maps, one and three channels; 300 steps from every known
// pixel; darkening; nothing and everything selected; the channels' frames left clear;
// refusals.
#include "pixr_seedfill.h"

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
using rastertest::make_raster;
using rastertest::pixels;
using Bytes = std::vector<unsigned char>;

// Makes one 8-bit raster for each plane and joins them into a three-channel raster, which the
// caller destroys. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value; if combining fails, the result may be null.
Pixr* colour(IPWState* st, int32_t w, int32_t h, const Bytes (&planes)[3]) {
    Pixr* ch[3] = {nullptr, nullptr, nullptr};
    for (int c = 0; c < 3; ++c) ch[c] = make_raster(st, w, h, 8, planes[c]);
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCombineChannels(st, ch, 3, 1, &r), 0);
    return r;
}

TEST(PixrGreyPropagate, CasesOfThePart) {
    testsupport::IpwState s;
    Bytes g(40 * 6);
    // The values wrap at 256, so neighbouring pixels differ and a pixel copied from a neighbour
    // would show.
    for (size_t i = 0; i < g.size(); ++i) g[i] = (unsigned char)(i * 7);
    Pixr* img = make_raster(s.st, 40, 6, 8, g);
    Pixr* none = make_raster(s.st, 40, 6, 1, Bytes(240, 0));
    Pixr* all = make_raster(s.st, 40, 6, 1, Bytes(240, 1));
    // With polarity 0 the mask's set pixels are the ones to fill. This call and the next must both
    // leave img as it was, because the darkening after them is checked against g.
    ASSERT_EQ(pixrGreyPropagate(s.st, none, 0, 255, img), 0);  // selects nothing
    EXPECT_EQ(pixels(body(img)), g);
    ASSERT_EQ(pixrGreyPropagate(s.st, all, 0, 65535, img), 0);  // no known pixel
    EXPECT_EQ(pixels(body(img)), g);
    // Darkening with everything selected halves every pixel (distances stay at 65535).
    ASSERT_EQ(pixrGreyPropagateDarken(s.st, none, 1, img), 0);
    // The halving rounds down: g[1] is 7 and becomes 3. Index 45 is column 5 of row 1.
    for (size_t i = 0; i < g.size(); ++i)
        EXPECT_EQ(get(body(img), int(i % 40), int(i / 40)), unsigned(g[i] / 2)) << i;

    // 300 steps: an 8-bit map keeps the pixel's value, a 16-bit map carries the seed's.
    for (int maximum : {255, 65535}) {
        // A row with 200 in its first pixel and 9 in the rest; the mask leaves only that first
        // pixel known, so a pixel's distance from it is its own column.
        Bytes far(310 * 1, 9);
        far[0] = 200;
        Bytes m(310, 1);
        m[0] = 0;
        Pixr* row = make_raster(s.st, 310, 1, 8, far);
        Pixr* mk = make_raster(s.st, 310, 1, 1, m);
        ASSERT_EQ(pixrGreyPropagate(s.st, mk, 0, maximum, row), 0);
        // Column 300 lies beyond the largest distance an 8-bit map can hold, so it keeps its 9.
        // Column 255 is just within reach, and gets 200 with either map.
        EXPECT_EQ(get(body(row), 300, 0), maximum == 255 ? 9u : 200u);
        EXPECT_EQ(get(body(row), 255, 0), 200u);
        pixrDestroy(s.st, &row);
        pixrDestroy(s.st, &mk);
    }

    EXPECT_EQ(pixrGreyPropagate(s.st, nullptr, 0, 255, img), IPW_NULL_POINTER);
    // The maximum chooses the map's depth, so a value near 255 is refused and not rounded.
    EXPECT_EQ(pixrGreyPropagate(s.st, none, 0, 254, img), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrGreyPropagate(s.st, none, 0, 255, none), PIXR_BAD_DEPTH);
    Pixr* small = make_raster(s.st, 39, 6, 1, Bytes(234, 0));
    EXPECT_EQ(pixrGreyPropagate(s.st, small, 0, 255, img), IPW_DIMENSIONS_DIFFER);
    EXPECT_EQ(pixrGreyPropagateDarken(s.st, small, 0, img), IPW_DIMENSIONS_DIFFER);
    const Bytes planes[3] = {g, g, g};
    Pixr* rgb = colour(s.st, 40, 6, planes);
    // Darkening takes a single channel, although plain propagation accepts three in the model
    // test.
    EXPECT_EQ(pixrGreyPropagateDarken(s.st, none, 0, rgb), PIXR_BAD_CHANNELS);
    for (Pixr* p : {img, none, all, small, rgb}) pixrDestroy(s.st, &p);
}

TEST(PixrGreyPropagate, EqualsNumpyModelOfBothPasses) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    std::mt19937 rng(29);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    struct Size { int32_t w, h; };
    int n = 0;
    // known is the percentage of pixels left known. At 2 nearly everything is filled over long
    // distances, and a small raster may have no known pixel at all.
    for (Size sz : {Size{1, 1}, Size{5, 3}, Size{33, 17}, Size{70, 40}})
        for (int known : {2, 30, 90})
            for (int variant = 0; variant < 4; ++variant) {
                // variant: 8-bit map, 16-bit map, three channels, darkening
                const int depth = variant == 0 ? 8 : 16;
                const int channels = variant == 2 ? 3 : 1;
                Bytes fill(size_t(sz.w) * sz.h);
                for (auto& b : fill) b = int(rng() % 100) >= known;
                // All three planes are drawn even when only planes[0] is used, so each variant
                // takes the same number of random values.
                Bytes planes[3];
                for (auto& p : planes) {
                    p.resize(fill.size());
                    for (auto& b : p) b = (unsigned char)(rng() % 256);
                }
                Pixr* mask = make_raster(s.st, sz.w, sz.h, 1, fill);
                Pixr* img = channels == 3 ? colour(s.st, sz.w, sz.h, planes)
                                          : make_raster(s.st, sz.w, sz.h, 8, planes[0]);
                // Polarity 0 fills the set pixels; polarity 1 with the inverted mask the same.
                if (variant == 3) {
                    // The model is given fill and not inv, so agreement here also shows that the
                    // two polarities select the same pixels.
                    Bytes inv(fill);
                    for (auto& b : inv) b ^= 1;
                    Pixr* im = make_raster(s.st, sz.w, sz.h, 1, inv);
                    ASSERT_EQ(pixrGreyPropagateDarken(s.st, im, 1, img), 0);
                    pixrDestroy(s.st, &im);
                } else {
                    ASSERT_EQ(pixrGreyPropagate(s.st, mask, 0, depth == 8 ? 255 : 65535, img), 0);
                }
                const std::string name = "g" + std::to_string(n++);
                testsupport::write_file(dir / (name + ".mask"), fill);
                // The channels are laid end to end, each w x h bytes, in the order of the .g0, .g1
                // and .g2 files.
                Bytes got;
                for (int c = 0; c < channels; ++c) {
                    // The planes are written from the arrays because the raster was changed in
                    // place and no longer holds the input.
                    testsupport::write_file(dir / (name + ".g" + std::to_string(c)), planes[c]);
                    const PixrBody& b = body(img, c);
                    const Bytes px = pixels(b);
                    got.insert(got.end(), px.begin(), px.end());
                    EXPECT_EQ(rastertest::dirty_frame_pixels(b), 0) << name;
                }
                // The last field is 1 for darkening and 0 otherwise; a darkening case is listed
                // with depth 16.
                manifest << name << " grey " << sz.w << ' ' << sz.h << ' ' << depth << ' ' << channels
                         << ' ' << (variant == 3) << '\n';
                results.push_back({name, got});
                pixrDestroy(s.st, &mask);
                pixrDestroy(s.st, &img);
            }
    manifest.close();
    rastertest::expect_model_agrees("seedfill_model.py", dir, results);
}

}  // namespace
