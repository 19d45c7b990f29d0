// Background-estimate binarization: at contrast 255 the page is compared with one smoothed,
// expanded level, judged by a NumPy model at 1/8 scale (300 dpi) and 1/4 (250 dpi); the
// refusals.
#include "pixr_binarize_background.h"

#include "alloc_walk.h"
#include "degraded_scans.h"
#include "ipw_state.h"
#include "pixr_autothresh.h"
#include "pixr_binarize.h"
#include "pixr_expand.h"
#include "pixr_greymorph.h"
#include "pixr_resconv.h"
#include "raster_pixels.h"
#include "strel_manager.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using State = testsupport::IpwState;
using Bytes = std::vector<unsigned char>;

// A page with a shaded background, dark strokes and noise.
Bytes page(int32_t w, int32_t h, unsigned seed) {
    // Fixed seeds make the noise repeat, so a failing page can be rebuilt. The C++ standard fixes
    // the sequence of mt19937, and the modulo below adds no library-dependent distribution.
    std::mt19937 rng(seed);
    Bytes px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Background samples stay between about 121 and 243: 150 plus at most 79 for the
            // shading to the right, less at most 29 down the page, plus noise of 0 to 14. They
            // never meet the stroke values of 0 to 11.
            int v = 150 + (x * 80) / w - (y * 30) / h + static_cast<int>(rng() % 15);
            // Strokes lie only in the top left ninth of the page: columns 7 to 13 of every 35 and
            // rows 0 to 10 of every 33. Stroke pixels draw a second random number, so moving a
            // stroke also shifts the noise after it.
            if (x < w / 3 && y < h / 3 && (x / 7) % 5 == 1 && (y / 11) % 3 == 0) v = static_cast<int>(rng() % 12);
            px[static_cast<std::size_t>(y * w + x)] = static_cast<unsigned char>(std::min(v, 255));
        }
    return px;
}

// The global level t: three quarters of the smaller component threshold of the grown
// maximum and minimum reductions.
int32_t global_level(IPWState* st, Pixr* c, int32_t levels, int32_t* mw, int32_t* mh) {
    int32_t t[2] = {};
    // Mode 1 takes the maxima and dilates them, mode 0 takes the minima and erodes them. The mode
    // is also the index of its threshold in t.
    for (int mode : {1, 0}) {
        Pixr* r = nullptr;
        EXPECT_EQ(pixrReduceGray(st, c, levels, mode, mode, mode, mode, &r), 0);
        for (int32_t n : {7, 8}) {
            Strel* e = nullptr;
            EXPECT_EQ(strelBuildPredefined(st, n, &e), 0);
            // The raster r is both source and destination, so element 8 works on the result of
            // element 7 and the two together grow a 5 x 5 neighbourhood.
            EXPECT_EQ(mode ? pixrGrayDilate(st, r, e, &r) : pixrGrayErode(st, r, e, &r), 0);
            strelDestroy(st, &e);
        }
        EXPECT_EQ(pixrCCThreshold(st, r, 10, 1, &t[mode]), 0);
        *mw = r->u.body.width;
        *mh = r->u.body.height;
        pixrDestroy(st, &r);
    }
    // Multiplying before dividing keeps the fraction until the end: 102 gives 306 / 4 = 76, while
    // 102 / 4 * 3 would give 75. The model gets this same rounded number.
    return std::min(t[0], t[1]) * 3 / 4;
}

TEST(PixrBinarizeBackground, FlatMapAtFullContrastEqualsModel) {
    State s;
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest");
    std::vector<rastertest::ModelResult> results;
    struct Case { const char* name; int32_t w, h, dpi, levels, factor; };
    // The factor is 2 to the power of levels. The first two sizes leave a remainder (403 = 8 * 50
    // + 3, 301 = 4 * 75 + 1), so the map's last column and row stand for partial cells; 160 x 96
    // divides evenly into 40 x 24.
    for (const Case& c : {Case{"p300", 403, 251, 300, 3, 8}, Case{"p250", 301, 197, 250, 2, 4},
                          Case{"p200", 160, 96, 200, 2, 4}}) {
        SCOPED_TRACE(c.name);
        const Bytes px = page(c.w, c.h, static_cast<unsigned>(c.w));
        Pixr* src = rastertest::make_raster(s.st, c.w, c.h, 8, px, c.dpi);
        int32_t mw = 0, mh = 0;
        // The level is worked out here with the library's own reductions, so the model judges the
        // smoothing, the expansion and the comparison, not the component threshold.
        const int32_t t = global_level(s.st, src, c.levels, &mw, &mh);
        Pixr* out = nullptr;
        ASSERT_EQ(pixrBinarizeBackground(s.st, src, 255, &out), 0);
        EXPECT_EQ(out->u.body.depth, 1);
        EXPECT_EQ(out->u.body.width, c.w);
        EXPECT_EQ(out->u.body.height, c.h);
        // The source is checked as well as the output: a call that widens its input's frame for
        // neighbourhood work must not leave stray pixels there.
        EXPECT_EQ(rastertest::dirty_frame_pixels(src->u.body), 0);
        EXPECT_EQ(rastertest::dirty_frame_pixels(out->u.body), 0);
        // The model reads these fields by position: name, page size, map size, level, factor.
        manifest << c.name << ' ' << c.w << ' ' << c.h << ' ' << mw << ' ' << mh << ' ' << t << ' '
                 << c.factor << '\n';
        testsupport::write_file(dir / (std::string(c.name) + ".src"), px);
        results.push_back({c.name, rastertest::pixels(out->u.body)});
        // The strokes are black and the background is not: the level lies between them.
        const long black = std::count(results.back().got.begin(), results.back().got.end(), 1);
        // Samples of 1 are black. In p300 the strokes cover 28 columns by 33 rows, 924 pixels,
        // against a lower bound of 101153 / 200 = 505.
        EXPECT_GT(black, c.w * c.h / 200) << "t " << t;
        EXPECT_LT(black, c.w * c.h / 2) << "t " << t;
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &src);
    }
    // Closing writes out the buffered lines; the model runs as another program and would otherwise
    // find a short or empty list.
    manifest.close();
    rastertest::expect_model_agrees("binbackground_model.py", dir, results);
}

// The four estimates at map scale: maximum and minimum reductions of the page and of the
// page halved by averaging, grown by the 5 x 1 and 1 x 5 elements.
std::vector<Bytes> estimates(IPWState* st, Pixr* c, int32_t levels, int32_t* mw, int32_t* mh) {
    Pixr* half = nullptr;
    // Going from 200 to 100 halves the page by averaging, so one level fewer brings it to the same
    // map scale: 3 levels from the page and 2 from the half both end at 1/8.
    EXPECT_EQ(pixrConvertResolution(st, c, 200, 100, &half), 0);
    std::vector<Bytes> out;
    // The order of these four is a contract with the caller, which writes them by position as xf,
    // nf, xh and nh. A single map size is returned for all, so they must agree in size.
    for (auto [from, n, mode] : {std::tuple{c, levels, 1}, std::tuple{c, levels, 0},
                                 std::tuple{half, levels - 1, 1}, std::tuple{half, levels - 1, 0}}) {
        Pixr* r = nullptr;
        EXPECT_EQ(pixrReduceGray(st, from, n, mode, mode, mode, mode, &r), 0);
        for (int32_t k : {7, 8}) {
            Strel* e = nullptr;
            EXPECT_EQ(strelBuildPredefined(st, k, &e), 0);
            EXPECT_EQ(mode ? pixrGrayDilate(st, r, e, &r) : pixrGrayErode(st, r, e, &r), 0);
            strelDestroy(st, &e);
        }
        out.push_back(rastertest::pixels(r->u.body));
        *mw = r->u.body.width;
        *mh = r->u.body.height;
        pixrDestroy(st, &r);
    }
    pixrDestroy(st, &half);
    return out;
}

// Bright specks in a dark area push the local level below 0; it must clamp per sample,
// not borrow from the neighbouring sample.
TEST(PixrBinarizeBackground, LocalLevelClampsBrightSpecksInDarkAreas) {
    State s;
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest");
    std::vector<rastertest::ModelResult> results;
    const int32_t w = 256, h = 160;
    std::mt19937 rng(11);
    Bytes px(static_cast<std::size_t>(w * h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The left half is dark, 30 to 49, and the right half 120 to 219. About one pixel in
            // 23 of either half then becomes a 255 speck, which gives the dark half its large
            // local contrast.
            int v = x < w / 2 ? 30 + static_cast<int>(rng() % 20) : 120 + static_cast<int>(rng() % 100);
            if (rng() % 23 == 0) v = 255;
            px[static_cast<std::size_t>(y * w + x)] = static_cast<unsigned char>(v);
        }
    Pixr* src = rastertest::make_raster(s.st, w, h, 8, px, 300);
    int32_t mw = 0, mh = 0;
    const std::vector<Bytes> est = estimates(s.st, src, 3, &mw, &mh);
    Pixr* out = nullptr;
    // Contrast 0 selects the local level throughout, the opposite end from the 255 of the flat-map
    // test.
    ASSERT_EQ(pixrBinarizeBackground(s.st, src, 0, &out), 0);
    // The word "local" stands where the other test writes its global level, and tells the model to
    // use the four estimate files instead. The 8 is the map factor at 300 dpi.
    manifest << "specks " << w << ' ' << h << ' ' << mw << ' ' << mh << " local 8\n";
    testsupport::write_file(dir / "specks.src", px);
    const char* names[] = {"xf", "nf", "xh", "nh"};
    for (int k = 0; k < 4; ++k) testsupport::write_file(dir / (std::string("specks.") + names[k]), est[k]);
    results.push_back({"specks", rastertest::pixels(out->u.body)});
    manifest.close();
    rastertest::expect_model_agrees("binbackground_model.py", dir, results);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);
}

TEST(PixrBinarizeBackground, Refusals) {
    State s;
    Pixr* src = rastertest::make_raster(s.st, 64, 64, 8, page(64, 64, 3));
    Pixr* parts[2] = {rastertest::make_raster(s.st, 64, 64, 8, page(64, 64, 4)),
                      rastertest::make_raster(s.st, 64, 64, 8, page(64, 64, 5))};
    Pixr* two = nullptr;
    ASSERT_EQ(pixrCombineChannels(s.st, parts, 2, 2, &two), 0);
    // An alias of the source serves as an output pointer that is already set. It owns nothing, so
    // only src is destroyed.
    Pixr* held = src;
    Pixr* out = nullptr;
    EXPECT_EQ(pixrBinarizeBackground(s.st, src, 100, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrBinarizeBackground(s.st, src, 100, &held), IPW_EXPECTED_NULL);
    EXPECT_EQ(pixrBinarizeBackground(s.st, two, 100, &out), PIXR_BAD_CHANNELS);
    // 256 and -1 are the nearest values outside the range; the tests above show that both ends, 0
    // and 255, are accepted.
    EXPECT_EQ(pixrBinarizeBackground(s.st, src, 256, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrBinarizeBackground(s.st, src, -1, &out), IPS_BAD_PARAMETER);
    // One check covers the three refusals that were given this pointer: none may leave a raster
    // behind. The successful call below then shows that the source is still usable after them.
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(pixrBinarizeBackground(s.st, src, 40, &out), 0);
    EXPECT_EQ(rastertest::dirty_frame_pixels(src->u.body), 0);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &two);
    pixrDestroy(s.st, &src);
}

TEST(PixrBinarizeBackground, EveryAllocationFailureLeavesNothing) {
    rastertest::expect_clean_allocation_failures(
        1000, [](IPWState* st) { return rastertest::make_raster(st, 70, 52, 8, page(70, 52, 8), 300); },
        [](IPWState* st, Pixr* src, Pixr** dst) {
            const IPErrorCode rc = pixrBinarizeBackground(st, src, 30, dst);
            // This runs before the code is returned, so the source's frame is checked on failing
            // runs as well as on successful ones.
            EXPECT_EQ(rastertest::dirty_frame_pixels(src->u.body), 0);
            return rc;
        });
}

// Degraded bilevel scans: within 0.03 of the adaptive binarizer's F-measure, and the G4
// size within 1.15 of the scan's.
TEST(PixrBinarizeBackground, QualityOnDegradedScansBesideTheAdaptiveBinarizer) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffcp");
    State s;
    // The first callable is the binarizer under judgement, at contrast 50; the second is the
    // reference that it is measured against, with its label.
    rastertest::expect_quality_beside(
        s.st, [](IPWState* st, Pixr* src, Pixr** out) { return pixrBinarizeBackground(st, src, 50, out); },
        [](IPWState* st, Pixr* src, Pixr** out) { return pixrBinarize(st, src, 0, 32, out); }, "adaptive");
}

}  // namespace
