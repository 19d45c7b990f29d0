// The bilateral filter: against a NumPy model of its levels over SciPy's Gaussian on sample
// scans, its interpolation between the two nearest levels and its spatial sigma checked
// against the levels built from the toolkit's own blur, the range it keeps, and its
// refusals.
#include <cstdio>

#include "qifilters.h"

using namespace qifilters;

namespace {

// Runs the bilateral filter over cropped scans, a synthetic plane of three values and a constant
// plane, each time through filtered(), which hands the result to an owning plane. Expected samples
// come from an outside model for the scans and from level_values() for the synthetic plane, where
// the blend of two levels can be worked out by hand. The refusal checks call the filter directly,
// because they need control over what the output slot holds before the call.
class BilateralTest : public qicurves::Started {};

// The output pointer starts null so that the filter makes the image itself. A failing status is
// recorded without stopping the test, since an ASSERT cannot be used in a function that returns a
// value; callers therefore check the plane before reading it.
qitest::Plane filtered(const QiRealImage& image, uint32_t levels) {
    QiRealImage* out = nullptr;
    EXPECT_EQ(QiFilterBLFApplyToRealImage(&image, &out, levels), 0);
    return qitest::Plane(out);
}

TEST_F(BilateralTest, EqualsModelOfLevels) {
    IMGF_REQUIRE_CORPUS();
    auto lucasta = corpus_plane("lucasta.047.jpg", true);
    auto w91 = corpus_plane("w91frag.jpg", true);
    ASSERT_TRUE(lucasta && w91);
    struct Case {
        const char* what;
        qitest::Plane image;
        uint32_t levels;
    } cases[] = {{"lucasta, 5 levels", crop(*lucasta, 150, 200, 400, 300), 5},
                 {"lucasta, 2 levels", crop(*lucasta, 150, 200, 400, 300), 2},
                 {"w91frag, 5 levels", crop(*w91, 0, 0, 320, 290), 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = filtered(*c.image, c.levels);
        ASSERT_TRUE(out);
        const auto model = qifilters::model("bilateral", *c.image, {{"n", std::to_string(c.levels)}});
        const auto ours = qitest::samples(*out);
        double squares = 0.0;
        for (std::size_t i = 0; i < ours.size(); ++i) squares += (ours[i] - model[i]) * (ours[i] - model[i]);
        const float lo = QiRealImageGetMin(c.image.get()), hi = QiRealImageGetMax(c.image.get());
        // The peak is the input's own range, not a fixed 255. At 45 dB the root mean square error
        // may be about 0.56% of that range, so roughly 1.1 for a range of 200. An exact match
        // divides by zero and gives infinity, which passes.
        const double psnr = 10.0 * std::log10(double(hi - lo) * (hi - lo) / (squares / double(ours.size())));
        EXPECT_GE(psnr, 45.0);
        // These bounds have no tolerance, so a sample that rounding alone carries past the input's
        // minimum or maximum fails.
        for (float v : ours) {
            ASSERT_GE(v, lo);
            ASSERT_LE(v, hi);
        }
    }
}

// Level i's blurred value WIb / Wb at every pixel, from the toolkit's recursive blur.
std::vector<std::vector<float>> level_values(const QiRealImage& image, uint32_t n, float sigma) {
    const float lo = QiRealImageGetMin(&image), hi = QiRealImageGetMax(&image);
    // n steps make n + 1 levels, which is why the loop below includes i == n. With samples from 0
    // to 100 and n = 1 the step is 100 and the levels are 0 and 100. The image must not be
    // constant, as a zero step would be divided by.
    const float step = (hi - lo) / float(n);
    Gaussian g(QiKernelGaussianNewTune(sigma, 0.0f, 1));
    std::vector<std::vector<float>> out;
    for (uint32_t i = 0; i <= n; ++i) {
        const float level = float(i) * step + lo;
        auto w = qitest::make_plane(image.width, image.height, [&](uint32_t x, uint32_t y) {
            // Distance is measured in steps, so the range sigma is one step: a sample of 50
            // against level 0 with a step of 100 has d = 0.5 and weight exp(-0.125), about 0.88.
            const float d = std::fabs(image.rows[y][x] - level) / step;
            return std::exp(-d * d * 0.5f);
        });
        // The product is formed before the blur and divided by the blurred weights afterwards,
        // which normalises the mean near the borders and wherever few samples lie close to the
        // level.
        auto wi = qitest::make_plane(image.width, image.height,
                                     [&](uint32_t x, uint32_t y) { return w->rows[y][x] * image.rows[y][x]; });
        QiRealImage *wb = nullptr, *wib = nullptr;
        QiKernelGaussianConvolution(g.get(), w.get(), &wb);
        QiKernelGaussianConvolution(g.get(), wi.get(), &wib);
        // The planes own the two blurs until the end of this pass, while the loop below still
        // reads them through the raw pointers.
        qitest::Plane a(wb), b(wib);
        std::vector<float> v;
        // Values are stored row by row, so a caller finds pixel (x, y) at y * width + x.
        for (uint32_t y = 0; y < image.height; ++y)
            for (uint32_t x = 0; x < image.width; ++x) v.push_back(wib->rows[y][x] / wb->rows[y][x]);
        out.push_back(std::move(v));
    }
    return out;
}

TEST_F(BilateralTest, InterpolatesNearestLevelsAtTheSpatialSigma) {
    // 1000 × 700: blocks at the minimum, the midpoint and the maximum, with a little texture.
    auto image = qitest::make_plane(1000, 700, [](uint32_t x, uint32_t y) {
        const uint32_t block = (x / 50 + y / 70) % 3;
        if ((x + y) % 17 == 0) return 50.0f;
        return block == 0 ? 0.0f : block == 1 ? 50.0f : 100.0f;
    });
    auto out = filtered(*image, 1);
    ASSERT_TRUE(out);
    const auto levels = level_values(*image, 1, 14.0f);
    const auto wrong_sigma = level_values(*image, 1, 13.0f);
    double worst = 0.0, worst_other = 0.0;
    for (uint32_t y = 0; y < 700; y += 3)
        for (uint32_t x = 0; x < 1000; x += 3) {
            const std::size_t i = std::size_t(y) * 1000 + x;
            // The samples are the literals 0, 50 and 100, so the exact float comparisons below are
            // reliable.
            const float v = image->rows[y][x], got = out->rows[y][x];
            // At the midpoint half of each level, at the maximum the last level only, at the
            // minimum the first.
            const float want = v == 50.0f ? 0.5f * levels[0][i] + 0.5f * levels[1][i]
                               : v == 100.0f ? levels[1][i]
                                             : levels[0][i];
            const float other = v == 50.0f ? 0.5f * wrong_sigma[0][i] + 0.5f * wrong_sigma[1][i]
                                : v == 100.0f ? wrong_sigma[1][i]
                                              : wrong_sigma[0][i];
            worst = std::max(worst, double(std::fabs(got - std::clamp(want, 0.0f, 100.0f))));
            worst_other = std::max(worst_other, double(std::fabs(got - std::clamp(other, 0.0f, 100.0f))));
        }
    EXPECT_LE(worst, 1e-3);
    EXPECT_GT(worst_other, 1e-2);  // the check tells sigma 14 from 13
}

TEST_F(BilateralTest, ConstantImageAndRefusals) {
    // With equal minimum and maximum the distance between levels is zero, so this input exercises
    // the degenerate range; the result must equal the input exactly.
    auto flat = qitest::make_plane(31, 17, [](uint32_t, uint32_t) { return 42.5f; });
    auto out = filtered(*flat, 5);
    ASSERT_TRUE(out);
    for (float v : qitest::samples(*out)) ASSERT_EQ(v, 42.5f);

    QiRealImage* slot = nullptr;
    EXPECT_EQ(QiFilterBLFApplyToRealImage(flat.get(), &slot, 0), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(QiFilterBLFApplyToRealImage(nullptr, &slot, 5), QI_ERR_INVALID_ARGUMENT);
    QiRealImage empty{};
    EXPECT_EQ(QiFilterBLFApplyToRealImage(&empty, &slot, 5), QI_ERR_INVALID_ARGUMENT);
    // A non-null slot names a destination belonging to the caller, and it must have the source's
    // size: 30 × 17 does not fit 31 × 17. The slot merely borrows the plane, which small still
    // owns.
    auto small = qitest::make_plane(30, 17, [](uint32_t, uint32_t) { return 0.0f; });
    slot = small.get();
    EXPECT_EQ(QiFilterBLFApplyToRealImage(flat.get(), &slot, 5), QI_ERR_INVALID_ARGUMENT);
}

}  // namespace
