// Kernels and convolution: the kernels' values, dense and sparse correlation against SciPy,
// vector convolution against NumPy, the recursive Gaussian against a NumPy model of its
// passes, against the same recursion on replicated padding and against SciPy's Gaussian,
// the finite blur, the weight table, and the refusals.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "qifilters.h"

using namespace qifilters;

namespace {

class KernelTest : public qicurves::Started {};

// A grey scan's corner with a bright bar along its left border and a ramp, so that the
// borders of a blur carry something to get wrong.
qitest::Plane test_plane(uint32_t w, uint32_t h) {
    auto scan = corpus_plane("lucasta.047.jpg", true);
    // Without the corpus, a smooth pattern of a scan's range: a sawtooth's jumps would
    // rate the recursive filter's shape on edges no scan has.
    return qitest::make_plane(w, h, [&](uint32_t x, uint32_t y) {
        const float base = scan ? scan->rows[(y * 7 + 100) % scan->height][(x * 5 + 200) % scan->width]
                                : 128.0f + 100.0f * std::sin(0.21f * float(x)) * std::cos(0.17f * float(y));
        return (x < 3 ? 250.0f : base) + 0.1f * float(y);
    });
}

TEST_F(KernelTest, LaplacianAndSampledGaussian) {
    qitest::Plane lap(QiKernelNewLaplacian(0.2f));
    ASSERT_TRUE(lap);
    EXPECT_NEAR(lap->rows[0][0], 1.0 / 6, 1e-6);
    EXPECT_NEAR(lap->rows[0][1], 2.0 / 3, 1e-6);
    EXPECT_NEAR(lap->rows[1][1], -10.0 / 3, 1e-6);
    double sum = 0.0;
    for (float v : qitest::samples(*lap)) sum += v;
    EXPECT_NEAR(sum, 0.0, 1e-6);
    EXPECT_EQ(QiKernelNewLaplacian(-1.0f), nullptr);
    EXPECT_EQ(QiErrorGetLastError(), QI_ERR_INVALID_ARGUMENT);

    qitest::Plane g(QiKernelNewGaussian(1, 11, 2.0f));
    ASSERT_TRUE(g);
    const double column[] = {0.00881, 0.02714, 0.06511, 0.12165, 0.177, 0.20057};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(g->rows[i][0], column[i], 5e-6) << i;
        EXPECT_EQ(g->rows[10 - i][0], g->rows[i][0]) << i;
    }
    // The symmetric fill needs a centre sample: even sizes are refused.
    for (auto [w, h] : {std::pair{2u, 3u}, std::pair{3u, 4u}, std::pair{0u, 1u}}) {
        QiStatusClear();
        EXPECT_EQ(QiKernelNewGaussian(w, h, 1.0f), nullptr) << w << "x" << h;
        EXPECT_EQ(QiErrorGetLastError(), QI_ERR_INVALID_ARGUMENT);
    }
}

TEST_F(KernelTest, FiniteGaussianObject) {
    Gaussian g(QiKernelGaussianNew(4.0f, 1.75f));
    ASSERT_TRUE(g);
    EXPECT_EQ(QiKernelGaussianGetWidth(g.get()), 15u);
    EXPECT_EQ(QiKernelGaussianGetSigma(g.get()), 4.0f);
    EXPECT_NEAR(QiKernelGaussianGetWeight(g.get()), 1.0, 1e-6);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g->weights) % 16, 0u);
    for (int i = 15; i < 23; ++i) EXPECT_EQ(g->weights[i], 0.0f);
    EXPECT_EQ(g->weights[0], g->weights[14]);

    Gaussian r(QiKernelGaussianNewTune(4.0f, 1.75f, 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(QiKernelGaussianGetWidth(r.get()), 0u);
    EXPECT_EQ(QiKernelGaussianGetWeight(r.get()), 0.0f);
    EXPECT_NEAR(r->recursive[3], 1.0 - r->recursive[0] - r->recursive[1] - r->recursive[2], 1e-12);

    for (float sigma : {0.0f, -1.0f, NAN}) {
        QiStatusClear();
        EXPECT_EQ(QiKernelGaussianNew(sigma, 2.0f), nullptr);
        EXPECT_EQ(QiErrorGetLastError(), QI_ERR_CREATE_OBJECT);
    }

    Gaussian small(QiKernelGaussianNew(1.0f, 1.0f));
    char text[512] = {};
    std::FILE* f = fmemopen(text, sizeof text - 1, "w");
    ASSERT_EQ(QiKernelGaussianPrint(small.get(), f), 0);
    std::fclose(f);
    EXPECT_STREQ(text,
                 "     #|     1|     2|     3|\n"
                 "------+------+------+------|\n"
                 "     G| 0.274| 0.452| 0.274|\n"
                 "------+------+------+------|\n");
}

TEST_F(KernelTest, DenseCorrelationEqualsSciPy) {
    auto image = test_plane(97, 61);
    std::mt19937 rng(5);
    std::vector<qitest::Plane> kernels;
    kernels.emplace_back(QiKernelNewLaplacian(0.2f));
    kernels.emplace_back(QiKernelNewGaussian(7, 7, 1.5f));
    kernels.push_back(qitest::make_plane(5, 3, [&](uint32_t, uint32_t) { return float(rng() % 200) / 100.0f - 1.0f; }));
    kernels.push_back(qitest::make_plane(1, 13, [&](uint32_t, uint32_t) { return float(rng() % 200) / 100.0f - 1.0f; }));
    for (const auto& k : kernels) {
        SCOPED_TRACE(std::to_string(k->width) + "x" + std::to_string(k->height));
        QiRealImage* out = nullptr;
        ASSERT_EQ(QiKernelNewRealImage(k.get(), image.get(), &out), 0);
        qitest::Plane owned(out);
        const auto model = qifilters::model("correlate", *image, {}, {{"k", k.get()}});
        EXPECT_LE(max_diff(*out, model), 1e-5 * range_of(model));
    }
    // A kernel larger than the image gives zeros.
    auto two = qitest::make_plane(2, 2, [](uint32_t, uint32_t) { return 9.0f; });
    QiRealImage* out = nullptr;
    ASSERT_EQ(QiKernelNewRealImage(kernels[0].get(), two.get(), &out), 0);
    qitest::Plane owned(out);
    for (float v : qitest::samples(*out)) EXPECT_EQ(v, 0.0f);
}

TEST_F(KernelTest, SparseCorrelationBand) {
    auto image = test_plane(40, 30);
    const int dx[] = {-2, 0, 2, 1, -1};
    const int dy[] = {-2, 0, 2, -1, 1};
    const float w[] = {0.5f, -1.0f, 0.25f, 2.0f, 0.125f};
    // The same taps as a dense 5 × 5 kernel give the band's values.
    auto dense = qitest::make_plane(5, 5, [](uint32_t, uint32_t) { return 0.0f; });
    for (int t = 0; t < 5; ++t) dense->rows[dy[t] + 2][dx[t] + 2] = w[t];
    QiRealImage* ref = nullptr;
    ASSERT_EQ(QiKernelNewRealImage(dense.get(), image.get(), &ref), 0);
    qitest::Plane ref_owned(ref);

    QiRealImage* made = nullptr;
    ASSERT_EQ(QiSparseKernelNewRealImage(5, 5, 5, dx, dy, w, image.get(), &made), 0);
    qitest::Plane made_owned(made);
    auto given = qitest::make_plane(40, 30, [](uint32_t, uint32_t) { return 7.0f; });
    QiRealImage* slot = given.get();
    ASSERT_EQ(QiSparseKernelNewRealImage(5, 5, 5, dx, dy, w, image.get(), &slot), 0);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) {
            const bool band = x >= 2 && x < 38 && y >= 2 && y < 28;
            if (band) {
                EXPECT_NEAR(made->rows[y][x], ref->rows[y][x], 1e-4) << x << "," << y;
                EXPECT_EQ(given->rows[y][x], made->rows[y][x]);
            } else {
                EXPECT_EQ(made->rows[y][x], 0.0f) << x << "," << y;
                EXPECT_EQ(given->rows[y][x], 7.0f) << x << "," << y;
            }
        }
    // A result of another size is refused untouched; so is a tap outside the kernel.
    auto other = qitest::make_plane(39, 30, [](uint32_t, uint32_t) { return 7.0f; });
    slot = other.get();
    EXPECT_EQ(QiSparseKernelNewRealImage(5, 5, 5, dx, dy, w, image.get(), &slot), QI_ERR_INVALID_ARGUMENT);
    for (float v : qitest::samples(*other)) ASSERT_EQ(v, 7.0f);
    const int far[] = {3};
    slot = given.get();
    EXPECT_EQ(QiSparseKernelNewRealImage(5, 5, 1, far, dy, w, image.get(), &slot), QI_ERR_INVALID_ARGUMENT);
}

TEST_F(KernelTest, VectorConvolutionEqualsNumPy) {
    const float a[] = {1, 2}, b[] = {1, 1, 1};
    float* out = nullptr;
    ASSERT_EQ(QiConvolutionVector(a, 2, b, 3, &out), 0);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 3, 3, 2}));
    QiFree(out);

    // The derivative of Gaussian: the 11-sample column with the row (1, 0, -1).
    qitest::Plane g(QiKernelNewGaussian(1, 11, 2.0f));
    auto d = qitest::make_plane(3, 1, [](uint32_t x, uint32_t) { return 1.0f - float(x); });
    QiRealImage* dog = nullptr;
    ASSERT_EQ(QiConvolutionRealImageVector(g.get(), d.get(), &dog), 0);
    qitest::Plane dog_owned(dog);
    ASSERT_EQ(dog->width, 1u);
    ASSERT_EQ(dog->height, 13u);
    std::string expr = "import numpy as n; print(*n.convolve([";
    for (uint32_t i = 0; i < 11; ++i) expr += std::to_string(double(g->rows[i][0])) + ",";
    expr += "], [1, 0, -1]))";
    std::string text;
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c '" + expr + "'", &text), 0);
    std::istringstream in(text);
    for (uint32_t i = 0; i < 13; ++i) {
        double v;
        in >> v;
        EXPECT_NEAR(dog->rows[i][0], v, 2e-6) << i;
    }
    // A row p gives a row.
    QiRealImage* row = nullptr;
    ASSERT_EQ(QiConvolutionRealImageVector(d.get(), g.get(), &row), 0);
    qitest::Plane row_owned(row);
    EXPECT_EQ(row->width, 13u);
    EXPECT_EQ(row->height, 1u);

    auto square = qitest::make_plane(2, 2, [](uint32_t, uint32_t) { return 1.0f; });
    QiStatusClear();
    QiRealImage* none = nullptr;
    EXPECT_EQ(QiConvolutionRealImageVector(square.get(), d.get(), &none), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QiConvolutionRealImageVector(d.get(), square.get(), &none), QI_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(QiErrorGetLastError(), 0);
}

TEST_F(KernelTest, RecursiveEqualsModelOfItsPasses) {
    struct Case {
        uint32_t w, h;
        float sigma;
    } cases[] = {{120, 80, 0.8f}, {120, 80, 2.0f}, {120, 80, 7.5f}, {120, 80, 30.0f},
                 {1, 1, 3.0f},    {5, 1, 3.0f},    {1, 7, 2.0f},    {2, 3, 1.0f}, {13, 9, 4.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " sigma " + std::to_string(c.sigma));
        auto image = test_plane(c.w, c.h);
        Gaussian g(QiKernelGaussianNewTune(c.sigma, 0.0f, 1));
        QiRealImage* out = nullptr;
        ASSERT_EQ(QiKernelGaussianConvolution(g.get(), image.get(), &out), 0);
        qitest::Plane owned(out);
        const auto model = qifilters::model("recursive", *image, {{"sigma", number(double(c.sigma))}});
        const auto in = qitest::samples(*image);
        EXPECT_LE(max_diff(*out, model), 1e-4 * std::max(range_of(std::vector<double>(in.begin(), in.end())), 1.0));
    }
}

// One line of the recursive blur in place, sample after sample: the forward recursion,
// the backward start from the boundary matrix, the backward recursion; doubles carried,
// floats stored, the sums in the filter's own order.
void recursive_line(const QiKernelGaussian& g, float* x, std::size_t n, std::size_t step) {
    const double b1 = g.recursive[2], b2 = g.recursive[1], b3 = g.recursive[0], B = g.recursive[3];
    const double bb = B * B, before = x[0] * (1.0 / B), last = x[(n - 1) * step];
    double s1 = before, s2 = before, s3 = before;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i * step] + b1 * s1 + b2 * s2 + b3 * s3;
        s3 = s2;
        s2 = s1;
        s1 = v;
        x[i * step] = float(v);
    }
    const double rest = 1.0 - b1 - b2 - b3, u = last / rest, v = u / rest;
    const double d[3] = {x[(n - 1) * step] - u, (n >= 2 ? double(x[(n - 2) * step]) : before) - u,
                         (n >= 3 ? double(x[(n - 3) * step]) : before) - u};
    double y[3];
    for (int i = 0; i < 3; ++i)
        y[i] = bb * (g.boundary[3 * i] * d[0] + g.boundary[3 * i + 1] * d[1] + g.boundary[3 * i + 2] * d[2] + v);
    s1 = y[0];
    s2 = y[1];
    s3 = y[2];
    x[(n - 1) * step] = float(y[0]);
    for (std::size_t i = n - 1; i-- > 0;) {
        const double t = bb * x[i * step] + b1 * s1 + b2 * s2 + b3 * s3;
        s3 = s2;
        s2 = s1;
        s1 = t;
        x[i * step] = float(t);
    }
}

// The blur is that line filter along every row, then down every column, to the bit:
// whatever order and width the passes run at, on every shape of band and strip edge.
TEST_F(KernelTest, RecursiveIsItsLineFilterToTheBit) {
    const struct {
        uint32_t w, h;
        float sigma;
    } cases[] = {{1, 1, 3.0f},  {2, 2, 1.0f},   {3, 40, 2.0f},  {40, 3, 2.0f},   {17, 9, 0.8f},
                 {33, 31, 4.0f}, {64, 64, 6.0f}, {71, 47, 18.9f}, {129, 66, 25.0f}, {250, 37, 1.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " sigma " + std::to_string(c.sigma));
        auto image = test_plane(c.w, c.h);
        Gaussian g(QiKernelGaussianNewTune(c.sigma, 0.0f, 1));
        QiRealImage* out = nullptr;
        ASSERT_EQ(QiKernelGaussianConvolution(g.get(), image.get(), &out), 0);
        qitest::Plane owned(out);
        std::vector<float> want = qitest::samples(*image);
        for (uint32_t y = 0; y < c.h; ++y) recursive_line(*g, want.data() + std::size_t(y) * c.w, c.w, 1);
        for (uint32_t x = 0; x < c.w; ++x) recursive_line(*g, want.data() + x, c.h, c.w);
        const std::vector<float> got = qitest::samples(*out);
        ASSERT_EQ(got.size(), want.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < got.size(); ++i) differ += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
        EXPECT_EQ(differ, 0u);
        // In place, as the bilateral filter runs it.
        QiRealImage* self = image.get();
        ASSERT_EQ(QiKernelGaussianConvolution(g.get(), image.get(), &self), 0);
        EXPECT_TRUE(qitest::samples(*image) == got);
    }
}

TEST_F(KernelTest, RecursiveBoundaryAndGaussianShape) {
    auto image = test_plane(150, 110);
    for (float sigma : {2.0f, 5.0f, 14.0f, 50.0f}) {
        SCOPED_TRACE("sigma " + std::to_string(sigma));
        Gaussian g(QiKernelGaussianNewTune(sigma, 0.0f, 1));
        QiRealImage* out = nullptr;
        ASSERT_EQ(QiKernelGaussianConvolution(g.get(), image.get(), &out), 0);
        qitest::Plane owned(out);
        const std::string arg = number(double(sigma));
        {
            // The boundary matrix stands for an endless continuation of the border samples.
            const auto padded = qifilters::model("padded", *image, {{"sigma", arg}});
            EXPECT_LE(max_diff(*out, padded), 1e-3 * range_of(padded));
        }
        const auto ref = qifilters::model("gaussian", *image, {{"sigma", arg}});
        // The normalised RMS error by which recursive Gaussians are rated: a third-order
        // filter of exact variance is a little peakier than the Gaussian.
        const auto ours = qitest::samples(*out);
        double squares = 0.0, energy = 0.0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            squares += (ours[i] - ref[i]) * (ours[i] - ref[i]);
            energy += ref[i] * ref[i];
        }
        EXPECT_LE(std::sqrt(squares / energy), 0.02);
    }
}

TEST_F(KernelTest, ConstantImageAndFiniteBorders) {
    auto flat = qitest::make_plane(64, 40, [](uint32_t, uint32_t) { return 100.0f; });
    Gaussian recursive(QiKernelGaussianNewTune(6.0f, 0.0f, 1));
    Gaussian finite(QiKernelGaussianNewTune(2.0f, 3.0f, 0));
    QiRealImage *r = nullptr, *f = nullptr;
    ASSERT_EQ(QiKernelGaussianConvolution(recursive.get(), flat.get(), &r), 0);
    ASSERT_EQ(QiKernelGaussianConvolution(finite.get(), flat.get(), &f), 0);
    qitest::Plane r_owned(r), f_owned(f);
    for (float v : qitest::samples(*r)) ASSERT_NEAR(v, 100.0f, 1e-3);
    EXPECT_NEAR(f->rows[20][32], 100.0f, 1e-3);
    // Beyond the borders count as 0: half the weight at an edge, a quarter in a corner.
    EXPECT_NEAR(f->rows[20][0], 100.0f * (0.5f + 0.5f * finite->weights[6]), 1e-3);
    EXPECT_NEAR(f->rows[0][0], f->rows[20][0] * f->rows[20][0] / 100.0f, 1e-3);

    // The finite blur is the separable correlation with its taps, zeros beyond.
    auto image = test_plane(50, 33);
    QiRealImage* out = nullptr;
    ASSERT_EQ(QiKernelGaussianConvolution(finite.get(), image.get(), &out), 0);
    qitest::Plane out_owned(out);
    auto taps2d = qitest::make_plane(13, 13, [&](uint32_t x, uint32_t y) { return finite->weights[x] * finite->weights[y]; });
    const auto model = qifilters::model("correlate", *image, {}, {{"k", taps2d.get()}});
    EXPECT_LE(max_diff(*out, model), 1e-5 * range_of(model));

    // Lines shorter than the taps give zeros.
    auto narrow = qitest::make_plane(12, 40, [](uint32_t, uint32_t) { return 5.0f; });
    QiRealImage* z = nullptr;
    ASSERT_EQ(QiKernelGaussianConvolution(finite.get(), narrow.get(), &z), 0);
    qitest::Plane z_owned(z);
    for (float v : qitest::samples(*z)) ASSERT_EQ(v, 0.0f);

    QiRealImage* slot = nullptr;
    EXPECT_EQ(QiKernelGaussianConvolution(nullptr, flat.get(), &slot), QI_ERR_INVALID_ARGUMENT);
    auto small = qitest::make_plane(3, 3, [](uint32_t, uint32_t) { return 0.0f; });
    slot = small.get();
    EXPECT_EQ(QiKernelGaussianConvolution(recursive.get(), flat.get(), &slot), QI_ERR_INVALID_ARGUMENT);
}

}  // namespace
