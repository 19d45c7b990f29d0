// Histograms: bins against NumPy's of the bin rule on sample scans, the rule's edges,
// percentiles, counts over several images, remapping, and the text form.
#include <cstring>
#include <random>

#include "qicurves.h"

using namespace qicurves;

namespace {

// Lets a unique_ptr own what QiHistogramNew returns. The deleter is not run for null, so a failed
// constructor needs no special case, and an ASSERT that leaves the test early still frees the
// histogram.
struct HistogramDelete {
    void operator()(QiHistogram* p) const noexcept { QiHistogramDelete(p); }
};
using Histogram = std::unique_ptr<QiHistogram, HistogramDelete>;

class HistogramTest : public Started {};

TEST_F(HistogramTest, BinsEqualNumPy) {
    IMGF_REQUIRE_CORPUS();
    // A grey scan as floats with a fraction and a few samples outside the range.
    auto values = qitest::values_of<float>(qitest::block(sample_tiles("lucasta.047.jpg", 100, 200, 300, 250, "blur"), "src"));
    // The writes to samples 7 to 9 and the 300 by 250 image built on this buffer both rely on this
    // size, so a mismatch has to end the test here.
    ASSERT_EQ(values.size(), 300u * 250u);
    std::mt19937 rng(3);
    // The fixed seed gives the same fractions on each run. A sample of 0 lands between -20 and
    // about -19, and one of 255 between 329.35 and about 330.35, so both ends of the ranges below
    // are overrun.
    for (float& v : values) v = v * 1.37f + float(rng() % 1000) / 1000.0f - 20.0f;
    values[7] = NAN;
    values[8] = INFINITY;
    values[9] = -INFINITY;
    qitest::Plane p(QiRealImageNewFromFloatArray(300, 250, values.data()));
    // The scale is (n - 1) / (hi - lo), so 37 bins over 10 to 90 give 36 / 80 = 0.45 bins per
    // unit. The narrow ranges push many samples into the end bins.
    const struct {
        uint32_t n;
        float lo, hi;
    } cases[] = {{256, 0.0f, 255.0f}, {1024, -3.5f, 300.25f}, {37, 10.0f, 90.0f}, {2, 0.0f, 1.0f}};
    for (const auto& c : cases) {
        Histogram h(QiHistogramNew(c.n, c.lo, c.hi));
        ASSERT_EQ(QiHistogramCompute(h.get(), p.get()), 0);
        optest::Case q = qitest::question("hist", {{"w", "300"}, {"h", "250"}, {"n", std::to_string(c.n)},
                                                   {"min", number(double(c.lo))}, {"max", number(double(c.hi))}});
        // The samples travel as raw bytes, so the model bins the same bits, NaN and infinities
        // included, with no rounding through text.
        q.put("in", qitest::bytes_of(values));
        const auto bins = qitest::values_of<uint32_t>(qitest::block(model(q), "out"));
        ASSERT_EQ(bins.size(), c.n);
        for (uint32_t i = 0; i < c.n; ++i) ASSERT_EQ(QiHistogramGetValue(h.get(), i), bins[i]) << c.n << " bin " << i;
        // The pixel count covers all 75000 samples, including the NaN, the infinities and those
        // outside the range.
        EXPECT_EQ(QiHistogramGetNumPixels(h.get()), 300u * 250u);
    }
    // A sub-image counts only its samples.
    QiRealImageLineIterator it;
    // The last two arguments span 30 * 40 = 1200 samples. Out-of-range samples still land in an
    // end bin, so the bins add up to exactly that number.
    QiRealImageLineIteratorInitSubImage(&it, p.get(), 10, 20, 30, 40);
    Histogram s(QiHistogramNewFromSubImage(64, 0.0f, 255.0f, &it));
    uint64_t total = 0;
    for (uint32_t i = 0; i < 64; ++i) total += QiHistogramGetValue(s.get(), i);
    EXPECT_EQ(total, 1200u);
    EXPECT_EQ(QiHistogramGetNumPixels(s.get()), 1200u);
}

TEST_F(HistogramTest, BinRuleEdges) {
    Histogram h(QiHistogramNew(256, 0.0f, 255.0f));
    // (256 - 1) / (255 - 0) = 1, so in this test a sample's bin is simply its rounded value.
    EXPECT_EQ(h->scale, 1.0f);
    // Half is added before truncation: 0.49 gives 0.99 and bin 0, 0.5 gives 1.0 and bin 1, 254.6
    // gives 255.1 and bin 255. Values beyond either end are clamped to the first or last bin.
    const struct {
        float v;
        uint32_t bin;
    } cases[] = {{0.49f, 0}, {0.5f, 1}, {254.6f, 255}, {300.0f, 255}, {-7.0f, 0}};
    for (const auto& c : cases) {
        auto p = qitest::make_plane(1, 1, [&](uint32_t, uint32_t) { return c.v; });
        // A fresh histogram per case is needed because counts accumulate: 254.6 and 300 share bin
        // 255, which would otherwise hold 2 the second time.
        Histogram one(QiHistogramNew(256, 0.0f, 255.0f));
        QiHistogramCompute(one.get(), p.get());
        EXPECT_EQ(QiHistogramGetValue(one.get(), c.bin), 1u) << c.v;
    }
    // 256 is one past the last bin. Reading there gives 0 and raises no failure, and adding there
    // must leave the histogram usable for the valid add that follows.
    EXPECT_EQ(QiHistogramGetValue(h.get(), 256), 0u);
    QiHistogramAddValue(h.get(), 256, 5);
    QiHistogramAddValue(h.get(), 3, 5);
    EXPECT_EQ(QiHistogramGetValue(h.get(), 3), 5u);
    // An empty range would divide by zero.
    QiHistogram r;
    EXPECT_EQ(QiHistogramInit(&r, 16, 4.0f, 4.0f), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiHistogramInit(&r, 0, 0.0f, 1.0f), QI_ERR_INVALID_ARGUMENT);
    // The constructor has no status to return, so a rejected range shows as null plus a last
    // error, and that error is the object creation code rather than the invalid argument code of
    // the init call.
    EXPECT_EQ(QiHistogramNew(16, 1.0f, 1.0f), nullptr);
    EXPECT_EQ(QiErrorGetLastError(), QI_ERR_CREATE_OBJECT);
}

TEST_F(HistogramTest, PercentilesAndCountsAddUp) {
    // Ten samples at 3 and ten at 7, counted in two images of ten.
    auto a = qitest::make_plane(10, 1, [](uint32_t, uint32_t) { return 3.0f; });
    auto b = qitest::make_plane(5, 2, [](uint32_t, uint32_t) { return 7.0f; });
    Histogram h(QiHistogramNew(256, 0.0f, 255.0f));
    QiHistogramCompute(h.get(), a.get());
    // Computing adds to the existing bins and pixel count instead of clearing them, so the images
    // may differ in shape.
    QiHistogramCompute(h.get(), b.get());
    EXPECT_EQ(QiHistogramGetValue(h.get(), 3), 10u);
    EXPECT_EQ(QiHistogramGetValue(h.get(), 7), 10u);
    EXPECT_EQ(QiHistogramGetNumPixels(h.get()), 20u);
    // The result is the value of the first bin where the running count reaches the asked share.
    // Half of 20 is 10, which bin 3 already holds; 0.51 needs 10.2 and so moves on to bin 7. A
    // share above 1 ends at the highest filled bin.
    EXPECT_EQ(QiHistogramGetValueAtPercentile(h.get(), 0.5f), 3.0f);
    EXPECT_EQ(QiHistogramGetValueAtPercentile(h.get(), 0.51f), 7.0f);
    EXPECT_EQ(QiHistogramGetValueAtPercentile(h.get(), 2.0f), 7.0f);
    // Two images of 100 samples: 200 counts and a pixel count of 200.
    auto c = qitest::make_plane(10, 10, [](uint32_t x, uint32_t y) { return float(x * 25 + y); });
    Histogram two(QiHistogramNew(64, 0.0f, 255.0f));
    QiHistogramCompute(two.get(), c.get());
    QiHistogramCompute(two.get(), c.get());
    uint32_t total = 0;
    for (uint32_t i = 0; i < 64; ++i) total += QiHistogramGetValue(two.get(), i);
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(QiHistogramGetNumPixels(two.get()), 200u);
    // Half of the samples are at most 4 * 25 + 9 = 109 and the next one is 125. With 64 bins, 109
    // falls in bin 109 * 63 / 255 + 0.5 = 27, so the bounds leave room for the width of a bin.
    const float median = QiHistogramGetValueAtPercentile(two.get(), 0.5f);
    EXPECT_GT(median, 100.0f);
    EXPECT_LT(median, 140.0f);
}

TEST_F(HistogramTest, Remaps) {
    Histogram h(QiHistogramNew(8, 0.0f, 7.0f));
    const int32_t counts[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(QiHistogramSetValues(h.get(), counts, 8), 0);
    // The number of values must equal the number of bins; a shorter array is refused.
    EXPECT_EQ(QiHistogramSetValues(h.get(), counts, 7), QI_ERR_INVALID_ARGUMENT);
    TRC id = identity(8);
    ASSERT_EQ(QiHistogramApplyTRC(h.get(), id.get()), 0);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(QiHistogramGetValue(h.get(), i), uint32_t(counts[i]));
    const int32_t five[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    // Entry i of the table names the bin that receives the count of bin i. All eight entries are
    // 5, so bin 5 collects 1 + 2 + ... + 8 = 36 and the others are emptied.
    ASSERT_EQ(QiHistogramApplyRawTRC(h.get(), five, 8), 0);
    EXPECT_EQ(QiHistogramGetValue(h.get(), 5), 36u);
    EXPECT_EQ(QiHistogramGetValue(h.get(), 0), 0u);
    // The last entry, 8, is one past the highest bin. The table is refused although bin 7 is empty
    // by now, and the counts stay as they were.
    const int32_t outside[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    EXPECT_EQ(QiHistogramApplyRawTRC(h.get(), outside, 8), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiHistogramGetValue(h.get(), 5), 36u);
    EXPECT_EQ(QiHistogramApplyRawTRC(h.get(), five, 4), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiHistogramApplyRawTRC(nullptr, five, 8), QI_ERR_INVALID_ARGUMENT);
}

TEST_F(HistogramTest, TextForm) {
    testsupport::TempDir dir;
    Histogram h(QiHistogramNew(256, 0.0f, 255.0f));
    for (uint32_t i = 0; i < 256; ++i) QiHistogramAddValue(h.get(), i, int32_t(i * 3));
    const auto file = (dir / "h.txt").string();
    ASSERT_EQ(QiHistogramSave(h.get(), file.c_str(), 0), 0);
    // The header gives the bin count as a power of two, 2^8 = 256, followed by one count per line.
    // The 14 characters cover the header and the first four counts.
    EXPECT_EQ(file_text(file).substr(0, 14), "bits 8\n0\n3\n6\n9");
    // With a last argument of 0 an existing file is not overwritten; the /dev/full case below
    // passes 1 because that path already exists.
    EXPECT_EQ(QiHistogramSave(h.get(), file.c_str(), 0), QI_ERR_FILE_EXISTS);
    // Into a 16-bin histogram over [0, 1]: 256 bins over [0, 256].
    Histogram back(QiHistogramNew(16, 0.0f, 1.0f));
    ASSERT_EQ(QiHistogramLoad(back.get(), file.c_str()), 0);
    EXPECT_EQ(back->size, 256u);
    EXPECT_EQ(back->min, 0.0f);
    EXPECT_EQ(back->max, 256.0f);
    // The upper limit becomes 256 while the divisor rule stays (size - 1) / (max - min), so the
    // scale is slightly below the 1.0 of the saved histogram.
    EXPECT_EQ(back->scale, 255.0f / 256.0f);
    // The text holds only the bins, so the pixel count is 0 after a load even though the counts
    // are not.
    EXPECT_EQ(QiHistogramGetNumPixels(back.get()), 0u);
    EXPECT_EQ(std::memcmp(back->bins, h->bins, 256 * 4), 0);
    Histogram odd(QiHistogramNew(100, 0.0f, 1.0f));
    // 100 is not a power of two, so no "bits" header can describe it.
    EXPECT_EQ(QiHistogramSave(odd.get(), (dir / "odd").c_str(), 0), QI_ERR_INVALID_ARGUMENT);
    // On Linux each write to this device fails for lack of space, which exercises the write error;
    // systems without it skip the check.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(QiHistogramSave(h.get(), "/dev/full", 1), QI_ERR_WRITE);
    }

    const struct {
        const char* text;
        const char* err;
    } failures[] = {
        {"bit 8\n", "[ERROR] \"FILE\", line 1: \"bit 8\": Invalid value, must be bits <bit per pixel>"},
        {"bits 40\n", "[ERROR] \"FILE\", line 1: \"bits 40\": Invalid value, must be bits <bit per pixel>"},
        {"bits 1\n4\n-\n", "[ERROR] \"FILE\", line 3: \"-\": Invalid value, <HISOGRAM VALUE>"},
        {"bits 1\n4\n", "[ERROR] \"FILE\", line 3: can't read file"},
    };
    for (const auto& f : failures) {
        const auto path = dir / "bad";
        write_text(path, f.text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(QiHistogramLoad(back.get(), path.c_str()), QI_ERR_READ_LINE);
        std::string expected = f.err;
        // The temporary path is known only at run time, so it replaces the four letters of FILE in
        // the expected text.
        expected.replace(expected.find("FILE"), 4, path.string());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected + "\n");
    }
    EXPECT_EQ(QiHistogramLoad(back.get(), (dir / "absent").c_str()), QI_ERR_OPEN_READ);
}

}  // namespace
