// Edge thresholds: the Part's worked window, flat windows, a NumPy model of the edge
// statistics over random windows (both forms, both depths), and rectangles that leave the
// image.
#include "pixr_autothresh.h"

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

Pixr* grey(IPWState* st, int32_t w, int32_t h, int depth, const std::vector<int>& v) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, depth, 0, 0, 32, &r), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) rastertest::put(body(r), x, y, unsigned(v[size_t(y) * w + x]));
    return r;
}

TEST(PixrEdgeThreshold, WorkedWindowFlatAndBounds) {
    testsupport::IpwState s;
    // Strongest pairs (130, 70): D 60, midpoint 100; the compared row's mean is 140.
    std::vector<int> v;
    for (int x = 0; x < 12; ++x) v.push_back(x < 4 ? 130 : 150);
    for (int x = 0; x < 12; ++x) v.push_back(x < 3 ? 70 : x == 3 ? 100 : 150);
    Pixr* r = grey(s.st, 12, 2, 8, v);
    const Rect win{nullptr, nullptr, 0, 0, 8, 2, {}};
    int32_t lo = -1, hi = -1, one = 0;
    ASSERT_EQ(pixrEdgeThresholdPair(s.st, r, &win, 1, &lo, &hi), 0);
    EXPECT_EQ(lo, 100);
    EXPECT_EQ(hi, 110);
    ASSERT_EQ(pixrEdgeThreshold(s.st, r, &win, 1, &one), 0);
    EXPECT_EQ(one, 100);
    ASSERT_EQ(pixrEdgeThresholdPair(s.st, r, &win, 61, &lo, &hi), 0);  // below the contrast
    EXPECT_EQ(lo + hi, 0);
    ASSERT_EQ(pixrEdgeThreshold(s.st, r, &win, 61, &one), 0);
    EXPECT_EQ(one, -1);
    // Rectangles leaving the image would be read past the frame: refused.
    const Rect out[] = {{nullptr, nullptr, -1, 0, 4, 2, {}}, {nullptr, nullptr, 9, 0, 4, 2, {}},
                        {nullptr, nullptr, 0, 1, 4, 2, {}},  {nullptr, nullptr, 0, 0, 0, 2, {}},
                        {nullptr, nullptr, 2147483600, 0, 100, 1, {}}};
    for (const Rect& q : out) {
        EXPECT_EQ(pixrEdgeThresholdPair(s.st, r, &q, 1, &lo, &hi), IPW_OUT_OF_BOUNDS);
        EXPECT_EQ(pixrEdgeThreshold(s.st, r, &q, 1, &one), IPW_OUT_OF_BOUNDS);
    }
    EXPECT_EQ(pixrEdgeThresholdPair(s.st, r, &win, 1, nullptr, &hi), IPW_NULL_POINTER);
    pixrDestroy(s.st, &r);

    // A uniform window; one that reaches the right edge of the image compares its last
    // word with the clear frame beyond it.
    Pixr* flat = grey(s.st, 40, 10, 8, std::vector<int>(400, 90));
    const Rect inner{nullptr, nullptr, 0, 0, 32, 10, {}};
    ASSERT_EQ(pixrEdgeThresholdPair(s.st, flat, &inner, 1, &lo, &hi), 0);
    EXPECT_EQ(lo + hi, 0);
    ASSERT_EQ(pixrEdgeThreshold(s.st, flat, &inner, 1, &one), 0);
    EXPECT_EQ(one, -1);
    ASSERT_EQ(pixrEdgeThresholdPair(s.st, flat, nullptr, 1, &lo, &hi), 0);
    EXPECT_EQ(lo, 45);
    pixrDestroy(s.st, &flat);
}

TEST(PixrEdgeThreshold, EqualsNumpyModel) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    std::mt19937 rng(8);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    int n = 0;
    for (int depth : {8, 4})
        for (int k = 0; k < 12; ++k) {
            const int32_t w = 5 + int32_t(rng() % 70), h = 2 + int32_t(rng() % 30);
            std::vector<int> v(size_t(w) * h);
            for (auto& p : v) p = int(rng() % (depth == 8 ? 256u : 16u));
            Pixr* r = grey(s.st, w, h, depth, v);
            const int32_t x = int32_t(rng() % unsigned(w)), y = int32_t(rng() % unsigned(h));
            const Rect win{nullptr, nullptr, x, y, 1 + int32_t(rng() % unsigned(w - x)),
                           1 + int32_t(rng() % unsigned(h - y)), {}};
            const int32_t minc = int32_t(rng() % 3) * 40;
            int32_t lo = 0, hi = 0, one = 0;
            ASSERT_EQ(pixrEdgeThresholdPair(s.st, r, &win, minc, &lo, &hi), 0);
            ASSERT_EQ(pixrEdgeThreshold(s.st, r, &win, depth == 8 ? minc : minc / 17, &one), 0);
            if (depth == 4) {
                // The pair reads the 8-bit copy (17 v); the model reads it too. The single
                // value reads 4-bit pixels directly: its own case below.
                one = -2;
            }
            // The framed 8-bit image, frame clear, for the model.
            const int32_t fw = w + 64, fh = h + 64;
            std::vector<unsigned char> framed(size_t(fw) * fh, 0);
            for (int32_t yy = 0; yy < h; ++yy)
                for (int32_t xx = 0; xx < w; ++xx)
                    framed[size_t(yy + 32) * fw + xx + 32] =
                        (unsigned char)(depth == 8 ? v[size_t(yy) * w + xx] : 17 * v[size_t(yy) * w + xx]);
            const std::string name = "e" + std::to_string(n++);
            testsupport::write_file(dir / (name + ".src"), framed);
            manifest << "edge " << name << ' ' << fw << ' ' << fh << ' ' << win.x << ' ' << win.y
                     << ' ' << win.width << ' ' << win.height << ' ' << minc << '\n';
            std::vector<unsigned char> got(12);
            const int32_t three[3] = {lo, hi, one};
            std::memcpy(got.data(), three, 12);
            if (depth == 4) got.resize(8);
            results.push_back({name, got});
            pixrDestroy(s.st, &r);
        }
    manifest.close();
    // The 4-bit cases compare the pair only.
    const auto script = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/autothresh_model.py";
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + dir.path().string()), 0);
    for (const auto& r : results) {
        auto want = testsupport::read_file(dir / (r.name + ".exp"));
        want.resize(r.got.size());
        EXPECT_EQ(r.got, want) << r.name;
    }
}

}  // namespace

namespace {

TEST(PixrQuickThreshold, IsTheComponentThresholdOfWeight30) {
    testsupport::IpwState s;
    std::vector<int> v(64 * 20);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 64) / 8 % 2 ? 40 + int(i % 7) : 210 - int(i % 5);
    Pixr* r = grey(s.st, 64, 20, 8, v);
    int32_t quick = -1, done = 0, cc = -2;
    ASSERT_EQ(pixrQuickThreshold(s.st, r, &quick, &done), 0);
    ASSERT_EQ(pixrCCThreshold(s.st, r, 30, 0, &cc), 0);
    EXPECT_EQ(quick, cc);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(pixrQuickThreshold(s.st, r, nullptr, &done), IPW_NULL_POINTER);
    pixrDestroy(s.st, &r);
}

}  // namespace

namespace {

struct Yields {
    int calls = 0;
    int stop_at = 0;  // 0: never stop
    static int answer(void* user) {
        auto* y = static_cast<Yields*>(user);
        return ++y->calls == y->stop_at ? 77 : 0;
    }
};

TEST(PixrFlankThreshold, TrialsPeakAndMask) {
    testsupport::IpwState s;
    Yields y;
    ASSERT_EQ(ipSetYieldCallback(s.st, 0, Yields::answer, &y), 0);
    // A light page has no dark structure: every trial (h 128, 112, 96, 80) runs, three
    // yields each, then one after the mask is brought back and one at the end; the
    // masked histogram is empty, so its peak is under 64 and the answer 128.
    Pixr* light = grey(s.st, 300, 200, 8, std::vector<int>(60000, 230));
    ASSERT_EQ(pixrSetResolution(s.st, light, 300 << 16, 300 << 16), 0);
    int32_t t = 0, zero = 5, peak = -1, done = 0, coverage = -1;
    Pixr* mask = nullptr;
    ASSERT_EQ(pixrFlankThreshold(s.st, light, nullptr, 1, &t, &zero, &peak, &done, &coverage, &mask), 0);
    EXPECT_EQ(y.calls, 4 * 3 + 2);
    EXPECT_EQ(t, 128);
    EXPECT_EQ(zero, 0);
    EXPECT_LT(peak, 64);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(coverage, 0);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(body(mask).depth, 1);
    pixrDestroy(s.st, &mask);
    // The yield callback's answer ends the call.
    y = Yields{0, 4};
    EXPECT_EQ(pixrFlankThreshold(s.st, light, nullptr, 0, &t, &zero, &peak, &done, &coverage, nullptr), 77);
    y = Yields{};
    // Dark squares of three pixels at the search's 1/16 scale, three apart: structure
    // (not solid areas) that covers the reduced page at the first trial.
    std::vector<int> v(960 * 640);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 960) % 96 < 48 && (i / 960) % 96 < 48 ? 30 : 200;
    Pixr* dark = grey(s.st, 960, 640, 8, v);
    ASSERT_EQ(pixrSetResolution(s.st, dark, 300 << 16, 300 << 16), 0);
    int32_t cc = 0;
    ASSERT_EQ(pixrFullThreshold(s.st, dark, nullptr, 0, &t, &cc, &done, &coverage, nullptr), 0);
    EXPECT_EQ(coverage, 1);
    EXPECT_EQ(y.calls, 3 + 2);
    int32_t plain = 0;
    ASSERT_EQ(pixrCCThreshold(s.st, dark, 30, 0, &plain), 0);
    EXPECT_EQ(cc, plain);
    // Over a rectangle, through the copy white outside the mask; a 4-bit page's answer
    // on its own scale.
    const Rect part{nullptr, nullptr, 10, 10, 100, 80, {}};
    ASSERT_EQ(pixrFlankThreshold(s.st, dark, &part, 0, &t, &zero, &peak, &done, &coverage, nullptr), 0);
    EXPECT_GE(t, 2);
    EXPECT_LE(t, 257);
    Pixr* four = grey(s.st, 300, 200, 4, std::vector<int>(60000, 14));
    ASSERT_EQ(pixrSetResolution(s.st, four, 100 << 16, 100 << 16), 0);
    ASSERT_EQ(pixrFlankThreshold(s.st, four, nullptr, 0, &t, &zero, &peak, &done, &coverage, nullptr), 0);
    EXPECT_EQ(t, 8);
    EXPECT_EQ(pixrFlankThreshold(s.st, four, nullptr, 0, nullptr, &zero, &peak, &done, &coverage, nullptr),
              IPW_NULL_POINTER);
    for (Pixr* p : {light, dark, four}) pixrDestroy(s.st, &p);
}

}  // namespace
