// The component threshold: a NumPy model of its steps in both modes on the component
// histograms of generated pages and on synthetic curves; the Part's cases (all equal, all
// zero, ties, the 4-bit scale); refusals.
#include "pixr_autothresh.h"
#include "pixr_runstats.h"

#include "ipw_state.h"
#include "raster_pixels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;

Histo* histo(IPWState* st, int lo, const std::vector<int32_t>& bins) {
    Histo* h = nullptr;
    EXPECT_EQ(histoCreateZeroed(st, lo, lo + int(bins.size()) - 1, 1, &h), 0);
    for (size_t i = 0; i < bins.size(); ++i) h->valueBins[lo + int(i)] = bins[i];
    return h;
}

// A page of dark marks on a noisy light ground, its levels on the raster's own scale.
Pixr* marks_page(IPWState* st, std::mt19937& rng, int32_t w, int32_t h, int depth) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, depth, 0, 0, 32, &r), 0);
    std::normal_distribution<double> noise(0, 12);
    std::vector<double> v(size_t(w) * h, 200);
    for (int k = 0; k < 25; ++k) {
        const int x0 = int(rng() % unsigned(w)), y0 = int(rng() % unsigned(h));
        const int bw = 2 + int(rng() % 9), bh = 2 + int(rng() % 12), level = 20 + int(rng() % 60);
        for (int y = y0; y < std::min(h, y0 + bh); ++y)
            for (int x = x0; x < std::min(w, x0 + bw); ++x) v[size_t(y) * w + x] = level;
    }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double p = std::clamp(v[size_t(y) * w + x] + noise(rng), 0.0, 255.0);
            rastertest::put(body(r), x, y, depth == 8 ? unsigned(p) : unsigned(p) >> 4);
        }
    return r;
}

TEST(HistoCCThreshold, PartCases) {
    testsupport::IpwState s;
    int32_t t = -5;
    Histo* equal = histo(s.st, 0, std::vector<int32_t>(256, 7));
    EXPECT_EQ(histoCCThreshold(s.st, equal, 20, 0, 0, 0, &t), 0);
    EXPECT_EQ(t, 0);
    Histo* zero = histo(s.st, 0, std::vector<int32_t>(256, 0));
    EXPECT_EQ(histoCCThreshold(s.st, zero, 20, 0, 0, 0, &t), 0);
    EXPECT_EQ(t, 255);
    // Two equal plateaus: the score's tie goes to the lower level.
    std::vector<int32_t> two(256, 0);
    for (int l = 10; l < 40; ++l) two[size_t(l)] = 100;
    for (int l = 40; l < 70; ++l) two[size_t(l)] = 100;
    Histo* ties = histo(s.st, 0, two);
    EXPECT_EQ(histoCCThreshold(s.st, ties, 1, 0, 0, 0, &t), 0);
    const int32_t before = t;
    EXPECT_LE(before, 40);
    EXPECT_EQ(histoCCThreshold(s.st, nullptr, 1, 0, 0, 0, &t), IPW_NULL_POINTER);
    EXPECT_EQ(histoCCThreshold(s.st, ties, 1, 0, 0, 0, nullptr), IPW_NULL_POINTER);
    for (Histo* h : {equal, zero, ties}) histoDestroy(s.st, &h);

    // A 4-bit raster answers on its own scale: (t + 8) / 16 of the histogram's level.
    std::mt19937 rng(3);
    for (int k = 0; k < 4; ++k) {
        Pixr* r = marks_page(s.st, rng, 90, 60, 4);
        Histo* h = nullptr;
        ASSERT_EQ(pixrCCHistogram(s.st, r, 0, 0, &h), 0);
        int32_t t8 = 0, t4 = 0;
        ASSERT_EQ(histoCCThreshold(s.st, h, 20, 0, 0, 0, &t8), 0);
        ASSERT_EQ(pixrCCThreshold(s.st, r, 20, 0, &t4), 0);
        EXPECT_EQ(t4, (t8 + 8) / 16);
        histoDestroy(s.st, &h);
        pixrDestroy(s.st, &r);
    }
    EXPECT_EQ((200 + 8) / 16, 13);
    Pixr* bits = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 8, 8, 1, 0, 0, 32, &bits), 0);
    EXPECT_EQ(pixrCCThreshold(s.st, bits, 20, 0, &t), PIXR_BAD_DEPTH);
    pixrDestroy(s.st, &bits);
}

TEST(HistoCCThreshold, EqualsNumpyModelInBothModes) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    std::mt19937 rng(21);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    std::vector<Histo*> inputs;
    for (int k = 0; k < 10; ++k) {
        Pixr* r = marks_page(s.st, rng, 120 + 7 * k, 80, 8);
        Histo* h = nullptr;
        ASSERT_EQ(pixrCCHistogram(s.st, r, 0, 0, &h), 0);
        inputs.push_back(h);
        pixrDestroy(s.st, &r);
    }
    // Synthetic curves: random walks over part ranges, a staircase, a single bin.
    for (int k = 0; k < 8; ++k) {
        const int lo = int(rng() % 50), n = 5 + int(rng() % 200);
        std::vector<int32_t> b(static_cast<size_t>(n));
        int32_t v = int32_t(rng() % 500);
        for (auto& x : b) x = v = std::max<int32_t>(0, v + int32_t(rng() % 61) - 30);
        inputs.push_back(histo(s.st, lo, b));
    }
    inputs.push_back(histo(s.st, 0, {0, 0, 5, 5, 9, 9, 9, 20, 20, 20, 20, 3}));
    inputs.push_back(histo(s.st, 3, {4}));
    int n = 0;
    for (Histo* h : inputs) {
        std::vector<int32_t> src{h->minimum, h->maximum};
        src.insert(src.end(), h->valueBins + h->minimum, h->valueBins + h->maximum + 1);
        for (int mode : {0, 1})
            for (int weight : {1, 20, 30}) {
                if (mode == 1 && weight != 1) continue;
                int32_t t = -999;
                ASSERT_EQ(histoCCThreshold(s.st, h, weight, 0, 0, mode, &t), 0);
                const std::string name = "cc" + std::to_string(n++);
                std::vector<unsigned char> bytes(src.size() * 4), got(4);
                std::memcpy(bytes.data(), src.data(), bytes.size());
                std::memcpy(got.data(), &t, 4);
                testsupport::write_file(dir / (name + ".src"), bytes);
                manifest << "cc " << name << ' ' << mode << ' ' << weight << '\n';
                results.push_back({name, got});
            }
        histoDestroy(s.st, &h);
    }
    manifest.close();
    rastertest::expect_model_agrees("autothresh_model.py", dir, results);
}

}  // namespace

namespace {

// The refinement toward the next valley of the caller's histogram.
TEST(HistoCCThreshold, Refinement) {
    testsupport::IpwState s;
    // A flat stretch (the choice, its first level), a valley at 130 and the peak at 230
    // far above: the refinement takes the lowest level between the choice and the peak,
    // and a level at or above the limit becomes the mean of the limit and the choice.
    std::vector<int32_t> b(256);
    for (int l = 0; l < 256; ++l)
        b[size_t(l)] = std::max(1, l < 100 ? 1000 : l < 130 ? 1000 - (l - 100) * 26
                                            : l < 230 ? 220 + (l - 130) * 48 : 5020 - (l - 230) * 150);
    Histo* h = histo(s.st, 0, b);
    int32_t plain = -1, refined = -1, capped = -1;
    ASSERT_EQ(histoCCThreshold(s.st, h, 20, 0, 0, 0, &plain), 0);
    ASSERT_EQ(histoCCThreshold(s.st, h, 20, 1, 255, 0, &refined), 0);
    ASSERT_EQ(histoCCThreshold(s.st, h, 20, 1, 100, 0, &capped), 0);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(refined, 130);
    EXPECT_EQ(capped, 50);
    histoDestroy(s.st, &h);
    // A choice of 0 with the peak at once above it: the slopes are read from level 1 on
    // (no level -1); the result stays in range.
    std::vector<int32_t> z(256, 0);
    z[0] = 9, z[1] = 900, z[2] = 300, z[3] = 100;
    for (int l = 4; l < 256; ++l) z[size_t(l)] = 100;
    Histo* zh = histo(s.st, 0, z);
    int32_t t0 = -1;
    ASSERT_EQ(histoCCThreshold(s.st, zh, 20, 1, 0, 0, &t0), 0);
    EXPECT_GE(t0, 0);
    EXPECT_LE(t0, 255);
    histoDestroy(s.st, &zh);
    // The raster form: a 4-bit answer on its own scale, refusals as the plain form.
    std::mt19937 rng(9);
    Pixr* r = marks_page(s.st, rng, 120, 80, 8);
    ASSERT_EQ(pixrCCThresholdRefined(s.st, r, 20, 200, &refined), 0);
    EXPECT_LT(refined, 256);
    EXPECT_EQ(pixrCCThresholdRefined(s.st, r, 20, 200, nullptr), IPW_NULL_POINTER);
    pixrDestroy(s.st, &r);
}

}  // namespace
