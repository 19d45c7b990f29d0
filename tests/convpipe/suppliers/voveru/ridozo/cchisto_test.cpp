// pixrCCHistogram: the worked row, a NumPy model of the turn rule on random rasters of
// both depths and directions (raw and summed), and, on rasters without one-pixel turns,
// NumPy counts of the maximal runs per level; the histograms it accepts.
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

// Values are taken row by row, so there must be w x h of them, each within the depth's range. The
// caller destroys the raster.
Pixr* grey(IPWState* st, int32_t w, int32_t h, int depth, const std::vector<int>& values) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, depth, 300 << 16, 300 << 16, 32, &r), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            rastertest::put(body(r), x, y, static_cast<unsigned>(values[size_t(y) * w + x]));
    return r;
}

// Copies the 256 level bins without any guard bins, so the result stays valid after the histogram
// is reused or destroyed.
std::vector<int32_t> bins_of(const Histo* h) {
    return std::vector<int32_t>(h->valueBins, h->valueBins + 256);
}

std::vector<unsigned char> bytes_of(const std::vector<int32_t>& v) {
    std::vector<unsigned char> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());  // little-endian, as the model writes
    return b;
}

TEST(PixrCCHistogram, WorkedRowAndUniformRaster) {
    testsupport::IpwState s;
    // The lone 3 is a one-pixel turn. At level 4 the row has two stretches at or above it, {5, 9}
    // and {7, 8, 8}, yet the expected count is 1, because the second is counted only from level 8.
    Pixr* r = grey(s.st, 6, 1, 8, {5, 9, 3, 7, 8, 8});
    Histo* h = nullptr;
    ASSERT_EQ(pixrCCHistogram(s.st, r, 1, 1, &h), 0);
    std::vector<int32_t> raw(256, 0);
    // Raw bins hold the changes from level to level. Their running sum gives the counts expected
    // below: 1 for levels 0 to 7, 1 + 1 = 2 at 8, 1 at 9, and 0 from 10 on.
    raw[0] = 1, raw[8] = 1, raw[9] = -1, raw[10] = -1;
    EXPECT_EQ(bins_of(h), raw);
    ASSERT_EQ(pixrCCHistogram(s.st, r, 1, 0, &h), 0);  // reused, cleared first
    std::vector<int32_t> sums(256, 0);
    for (int t = 0; t <= 7; ++t) sums[t] = 1;
    sums[8] = 2, sums[9] = 1;
    EXPECT_EQ(bins_of(h), sums);
    histoDestroy(s.st, &h);
    pixrDestroy(s.st, &r);

    for (int v : {0, 77, 255}) {
        Pixr* u = grey(s.st, 40, 3, 8, std::vector<int>(120, v));
        ASSERT_EQ(pixrCCHistogram(s.st, u, 0, 0, &h), 0);
        // Direction 0 counts runs at or below the level. Each of the 3 rows is a single run once t
        // reaches v, so v = 0 fills all bins and v = 255 only the last.
        for (int t = 0; t < 256; ++t) EXPECT_EQ(h->valueBins[t], t >= v ? 3 : 0) << v << ' ' << t;
        histoDestroy(s.st, &h);
        pixrDestroy(s.st, &u);
    }
}

TEST(PixrCCHistogram, HistogramsItAccepts) {
    testsupport::IpwState s;
    Pixr* r = grey(s.st, 4, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    Histo* h = nullptr;
    // One level short of the 256 needed. The marker 42 shows that the refusal comes before any
    // clearing.
    ASSERT_EQ(histoCreateZeroed(s.st, 0, 254, 1, &h), 0);
    h->valueBins[3] = 42;
    EXPECT_EQ(pixrCCHistogram(s.st, r, 0, 0, &h), IPS_BAD_PARAMETER);
    EXPECT_EQ(h->valueBins[3], 42);  // left as it was
    histoDestroy(s.st, &h);
    ASSERT_EQ(histoCreateZeroed(s.st, 0, 255, 0, &h), 0);  // no guard bins for the scratch
    EXPECT_EQ(pixrCCHistogram(s.st, r, 0, 0, &h), IPS_BAD_PARAMETER);
    histoDestroy(s.st, &h);
    EXPECT_EQ(pixrCCHistogram(s.st, r, 0, 0, nullptr), IPW_NULL_POINTER);
    Pixr* bits = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 8, 8, 1, 0, 0, 32, &bits), 0);
    EXPECT_EQ(pixrCCHistogram(s.st, bits, 0, 0, &h), PIXR_BAD_DEPTH);
    // A refused raster leaves the caller without a new histogram to free.
    EXPECT_EQ(h, nullptr);
    pixrDestroy(s.st, &bits);
    pixrDestroy(s.st, &r);
}

TEST(PixrCCHistogram, EqualsNumpyModels) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    std::mt19937 rng(7);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    struct Size { int32_t w, h; };
    for (int depth : {4, 8})
        for (Size sz : {Size{1, 3}, Size{7, 2}, Size{31, 5}, Size{33, 4}, Size{130, 40},
                        Size{900, 3}})  // rows of several hundred turns
            for (bool doubled : {false, true}) {
                // Doubled rasters repeat every pixel, so no turn is a single pixel.
                std::vector<int> v(size_t(sz.w) * sz.h), scaled(v.size());
                std::uniform_int_distribution<int> level(0, depth == 8 ? 255 : 15);
                for (int32_t y = 0; y < sz.h; ++y)
                    for (int32_t x = 0; x < sz.w; ++x) {
                        const size_t i = size_t(y) * sz.w + x;
                        // Odd columns copy their left neighbour, and so does the last one, which
                        // would otherwise stand alone at an odd width: 7 columns become 2 + 2 + 3.
                        // The x > 0 test keeps the copy from reaching into the row above.
                        v[i] = doubled && x > 0 && (x % 2 || x == sz.w - 1) ? v[i - 1] : level(rng);
                        // A 4-bit value v is counted at level 16v, so 15 lands in bin 240. The
                        // model gets the scaled values and needs no notion of depth.
                        scaled[i] = depth == 4 ? v[i] * 16 : v[i];
                    }
                Pixr* r = grey(s.st, sz.w, sz.h, depth, v);
                const std::string base = "d" + std::to_string(depth) + "_" + std::to_string(sz.w) +
                                         "x" + std::to_string(sz.h) + (doubled ? "_dbl" : "");
                testsupport::write_file(dir / (base + ".src"),
                                        std::vector<unsigned char>(scaled.begin(), scaled.end()));
                for (int dir_ : {0, 1})
                    for (int raw : {0, 1}) {
                        // Starting from null makes each combination create its own histogram, so
                        // nothing carries over from the one before.
                        Histo* h = nullptr;
                        ASSERT_EQ(pixrCCHistogram(s.st, r, dir_, raw, &h), 0);
                        const std::string name = base + "_t" + std::to_string(dir_) + std::to_string(raw);
                        // The model finds its input by the entry's name, so each manifest line
                        // needs its own copy of the pixels.
                        testsupport::write_file(dir / (name + ".src"), testsupport::read_file(dir / (base + ".src")));
                        manifest << name << " turns " << sz.w << ' ' << sz.h << ' ' << dir_ << ' ' << raw << '\n';
                        results.push_back({name, bytes_of(bins_of(h))});
                        // The same bins are checked again, now against a plain count of runs. That
                        // holds only for summed bins, as raw ones are differences, and only
                        // without one-pixel turns, where the turn rule and the run count agree.
                        if (doubled && !raw) {
                            const std::string rn = base + "_r" + std::to_string(dir_);
                            testsupport::write_file(dir / (rn + ".src"), testsupport::read_file(dir / (base + ".src")));
                            manifest << rn << " runs " << sz.w << ' ' << sz.h << ' ' << dir_ << '\n';
                            results.push_back({rn, bytes_of(bins_of(h))});
                        }
                        histoDestroy(s.st, &h);
                    }
                pixrDestroy(s.st, &r);
            }
    // Closed first so that the model sees every entry: 96 for turns and 24 for runs.
    manifest.close();
    rastertest::expect_model_agrees("runstats_model.py", dir, results);
}

}  // namespace
