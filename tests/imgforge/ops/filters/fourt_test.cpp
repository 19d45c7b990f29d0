// fourt against numpy.fft (transforms_model.py --fourt): complex and real data of many
// lengths in one and two dimensions, both signs; its two refusals in their exact words;
// a constant; a forward and inverse pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/filters/fourt.h"
#include "optest.h"
#include "transform_cases.h"

namespace {

using imgforge::filters::fourt;

// Counted in complex values: the work arrays passed with it hold 2 * nwork floats, 512 here. The
// refusal texts quote this number, so changing it changes the expected messages and which lengths
// are accepted.
constexpr int nwork = 256;

// One transform to run: n[0] is the row length, iform is nonzero for complex input and 0 for real,
// and a negative sign is the forward direction.
struct Shape {
    std::vector<int> n;
    int iform;
    int sign;
};

std::string shape_name(const Shape& s) {
    std::string t = s.iform != 0 ? "complex" : "real";
    for (int v : s.n) t += " " + std::to_string(v);
    return t + (s.sign < 0 ? " forward" : " inverse");
}

// Floats the array needs: the input layout, or the real output's wider rows.
std::size_t floats_of(const Shape& s) {
    std::size_t rest = 1;
    for (std::size_t d = 1; d < s.n.size(); ++d) rest *= std::size_t(s.n[d]);
    const std::size_t n0 = std::size_t(s.n[0]);
    // A real row of n0 values comes back as n0 / 2 + 1 complex ones, hence n0 + 2 floats. A real
    // 12 x 10 takes 120 floats in and needs 14 * 10 = 140.
    return s.iform != 0 ? 2 * n0 * rest : (n0 + 2) * rest;
}

// Floats filled before the call. Real rows lie back to back without the two spare floats, so this
// is less than floats_of for real data and equal to it for complex.
std::size_t input_floats(const Shape& s) {
    std::size_t all = s.iform != 0 ? 2 : 1;
    for (int v : s.n) all *= std::size_t(v);
    return all;
}

// Lengths 2 .. 4096 whose unpaired primes multiply to at most 256; large primes, prime
// squares, radix-4 and odd factor mixes among them.
TEST(Fourt, AgainstNumPy) {
    std::vector<Shape> shapes;
    for (int m : {2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 17, 25, 30, 49, 64, 97, 100, 128, 211, 251, 256, 360, 500, 512,
                  1000, 1024, 1080, 2048, 2187, 4096})
        for (int sign : {-1, 1}) {
            shapes.push_back({{m}, 1, sign});
            // Real data needs an even row length; fourt refuses an odd one, as Refusals checks
            // with 7 x 4.
            if (m % 2 == 0) shapes.push_back({{m}, 0, sign});
        }
    // The last two shapes have a dimension of length 1, once as the second and once as the row; 1
    // x 6 runs as complex only, its row being odd.
    for (auto n : std::vector<std::vector<int>>{{12, 10}, {64, 30}, {97, 16}, {256, 36}, {6, 125}, {1080, 4},
                                                {2, 2}, {18, 1}, {1, 6}})
        for (int sign : {-1, 1}) {
            shapes.push_back({n, 1, sign});
            if (n[0] % 2 == 0) shapes.push_back({n, 0, sign});
        }
    std::mt19937 rng(145);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<optest::Case> cases;
    std::vector<std::vector<float>> outputs;
    for (const Shape& s : shapes) {
        std::vector<float> data(floats_of(s));
        for (std::size_t k = 0; k < input_floats(s); ++k) data[k] = value(rng);
        optest::Case c;
        c.set("name", shape_name(s));
        std::vector<long> n(s.n.begin(), s.n.end());
        c.set("n", n);
        c.set("iform", long(s.iform));
        c.set("sign", long(s.sign));
        // The input must be saved before the call, because fourt writes its result over data.
        c.put("in", transformcases::bytes_of(data.data(), input_floats(s)));
        std::vector<float> work(2 * nwork);
        EXPECT_EQ(fourt(data.data(), s.n.data(), int(s.n.size()), s.sign, s.iform, work.data(), nwork), 1)
            << shape_name(s);
        outputs.push_back(data);
        cases.push_back(c);
    }
    // Results are matched to outputs by position, so cases and outputs must be filled in step.
    const std::vector<optest::Case> judged = transformcases::judge("--fourt", cases);
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        SCOPED_TRACE(judged[k].name());
        const std::vector<double> want = transformcases::values_of<double>(judged[k].bytes("out"));
        ASSERT_LE(want.size(), outputs[k].size());
        double peak = 0, worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            peak = std::max(peak, std::abs(want[i]));
            worst = std::max(worst, std::abs(want[i] - double(outputs[k][i])));
        }
        // The error is held against the largest value of the whole transform, not against each
        // value, since single-precision rounding grows with the sums and would swamp entries near
        // zero. A peak of 50 allows 0.005.
        EXPECT_LE(worst, 1e-4 * peak) << "largest error " << worst << " against a largest value " << peak;
    }
}

struct Refusal {
    const char* what;
    std::vector<int> n;
    int iform;
    const char* message;
};

// A real row is transformed as half as many complex values, so 514 is reported as 257 and 2310 as
// 1155. The size messages number dimensions from 1, while the odd-row message says n[0].
TEST(Fourt, Refusals) {
    const Refusal cases[] = {
        {"257 complex values of a real row", {514}, 0,
         "fourt: Nwork=256 is too small for n[1]=257, whose center=257 and whose prime factors are 257.\n"},
        {"1155 = 3 5 7 11 has no square part", {2310}, 0,
         "fourt: Nwork=256 is too small for n[1]=1155, whose center=1155 and whose prime factors are 3 5 7 11.\n"},
        {"a large second dimension", {8, 2 * 263}, 1,
         "fourt: Nwork=256 is too small for n[2]=526, whose center=526 and whose prime factors are 2 263.\n"},
        {"an odd real row", {7, 4}, 0, "fourt: Iform=0, but n[0] is not even. Dimensions= 7 4.\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t count = 2;
        // Room for either layout, with some to spare: 7 x 4 gives 2 * 9 * 6 = 108 floats where
        // complex data would take 56.
        for (int v : c.n) count *= std::size_t(v) + 2;
        std::vector<float> data(count, 1.0f), work(2 * nwork);
        std::string message;
        EXPECT_EQ(fourt(data.data(), c.n.data(), int(c.n.size()), -1, c.iform, work.data(), nwork, &message), 0);
        EXPECT_EQ(message, c.message);
    }
    // 500 = 2 2 5 5 5: square part 10, center 5.
    std::vector<float> data(1002, 0.0f), work(2 * nwork);
    // A real row of 1000 becomes 500 complex values. Its center of 5 fits nwork although 500
    // itself does not, so the call succeeds and leaves the message empty.
    const int n = 1000;
    std::string message;
    EXPECT_EQ(fourt(data.data(), &n, 1, -1, 0, work.data(), nwork, &message), 1);
    EXPECT_EQ(message, "");
    // With no dimensions there is nothing to transform, and that counts as success.
    EXPECT_EQ(fourt(data.data(), &n, 0, -1, 0, work.data(), nwork), 1);
}

// n c at frequency 0, zeros elsewhere; forward then inverse multiplies by the point count.
TEST(Fourt, ConstantAndRoundTrip) {
    std::vector<float> work(2 * nwork);
    for (int iform : {0, 1}) {
        SCOPED_TRACE(iform != 0 ? "complex" : "real");
        const int n[2] = {60, 18};
        const int points = n[0] * n[1];
        std::vector<float> data(2 * std::size_t(points) + 64, 0.0f);
        // Complex data gets 3 in the even floats, the real parts, and 0 in the odd ones, so both
        // forms describe the same constant.
        for (int k = 0; k < (iform != 0 ? 2 * points : points); ++k) data[std::size_t(k)] = iform != 0 && k % 2 ? 0.0f : 3.0f;
        ASSERT_EQ(fourt(data.data(), n, 2, -1, iform, work.data(), nwork), 1);
        const int values = iform != 0 ? points : (n[0] / 2 + 1) * n[1];
        EXPECT_NEAR(data[0], 3.0 * points, 1e-3);
        // Starting at 1 also checks that the imaginary part of frequency 0 is zero. For real data
        // this covers 31 * 18 = 558 complex values, or 1116 floats.
        for (int k = 1; k < 2 * values; ++k) ASSERT_NEAR(data[std::size_t(k)], 0.0, 2e-3) << "float " << k;
    }
    const int n[2] = {36, 10};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> data(2 * 360);
    for (float& v : data) v = value(rng);
    const std::vector<float> before = data;
    ASSERT_EQ(fourt(data.data(), n, 2, -1, 1, work.data(), nwork), 1);
    ASSERT_EQ(fourt(data.data(), n, 2, 1, 1, work.data(), nwork), 1);
    // Neither direction divides by the point count, so the pair returns the input times 36 * 10 =
    // 360.
    for (std::size_t k = 0; k < data.size(); ++k) ASSERT_NEAR(data[k], 360.0 * before[k], 1e-3) << "float " << k;
    // A dimension of length 1 is left as it is.
    const int one = 1;
    std::vector<float> single = {0.25f, -0.5f};
    ASSERT_EQ(fourt(single.data(), &one, 1, -1, 1, work.data(), nwork), 1);
    EXPECT_EQ(single, (std::vector<float>{0.25f, -0.5f}));
}

}  // namespace
