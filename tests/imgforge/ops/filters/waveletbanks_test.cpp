// The wavelet banks against a float64 NumPy model typed from their rules
// (transforms_model.py --banks: the four extensions, the sums and syntheses, the orthogonal
// boundary filters by numpy.linalg), at 64 samples and at each bank's shortest length;
// analysis then synthesis; the Haar bank on a constant; out-of-range numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/filters/waveletbanks.h"
#include "optest.h"
#include "transform_cases.h"

namespace {

using imgforge::filters::bank_minimum;
using imgforge::filters::make_bank;
using imgforge::filters::WaveletFilterBank;

// The generator is seeded by the caller, so the same n and seed give the same samples on every run
// and a failure can be repeated.
std::vector<float> random_vector(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(n));
    for (float& f : x) f = v(rng);
    return x;
}

TEST(WaveletBanks, AgainstNumPyModel) {
    struct Run {
        int bank;
        bool analysis;
        std::vector<float> in, out;
    };
    std::vector<Run> runs;
    std::vector<optest::Case> cases;
    // Each bank runs at three lengths in both directions. The middle length is the bank's minimum
    // rounded up to an even number: a minimum of 7 would give 2 * (8 / 2) = 8.
    for (int bank = 1; bank <= 15; ++bank)
        for (int n : {64, 2 * ((bank_minimum(bank) + 1) / 2), 18})
            for (bool analysis : {true, false}) {
                // The seed mixes bank, length and direction: bank 3 analysing 64 samples uses 300
                // + 64 + 1 = 365. Synthesis therefore gets random input of its own, and an
                // analysis error cannot hide in it.
                Run r{bank, analysis, random_vector(n, unsigned(bank * 100 + n + analysis)), {}};
                // The bank works in place, so it gets a copy; the untouched r.in is what the model
                // receives.
                r.out = r.in;
                const WaveletFilterBank b = make_bank(bank);
                (analysis ? b.analysis : b.synthesis)(b, r.out.data(), n);
                optest::Case c;
                c.set("name", "bank " + std::to_string(bank) + (analysis ? " analysis" : " synthesis") + " of " +
                                  std::to_string(n));
                c.set("bank", long(bank));
                c.set("op", analysis ? "analysis" : "synthesis");
                c.put("in", transformcases::bytes_of(r.in));
                cases.push_back(c);
                runs.push_back(std::move(r));
            }
    // Results are paired with runs by index alone, so both vectors must keep the same order and
    // the sizes must match before the loop.
    const std::vector<optest::Case> judged = transformcases::judge("--banks", cases);
    ASSERT_EQ(judged.size(), runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(judged[k].name());
        const std::vector<double> want = transformcases::values_of<double>(judged[k].bytes("out"));
        ASSERT_EQ(want.size(), runs[k].out.size());
        // The tolerance is absolute up to magnitude 1 and relative above it: 1e-5 for 0.5, 4e-5
        // for 4.
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(runs[k].out[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << "sample " << i;
    }
}

// The QMF banks reconstruct only near-perfectly: the longer the filter, the nearer.
TEST(WaveletBanks, AnalysisThenSynthesis) {
    // Indexed by bank number; entry 0 only fills the slot, since the loop starts at 1.
    const double bound[16] = {0, 2e-2, 1e-2, 5e-3, 3e-3, 2e-3, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6};
    for (int bank = 1; bank <= 15; ++bank) {
        SCOPED_TRACE("bank " + std::to_string(bank));
        const WaveletFilterBank b = make_bank(bank);
        // The largest error over eight seeds and 64 samples is judged once per bank.
        double worst = 0;
        for (unsigned seed = 0; seed < 8; ++seed) {
            const std::vector<float> x = random_vector(64, seed);
            std::vector<float> y = x;
            b.analysis(b, y.data(), 64);
            b.synthesis(b, y.data(), 64);
            for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(double(y[i]) - x[i]));
        }
        EXPECT_LE(worst, bound[bank]);
    }
}

TEST(WaveletBanks, HaarOfAConstantAndBankNumbers) {
    // Each low-pass output of the constant 3 is 3 * sqrt(2), about 4.243, and fills the first
    // half; the differences in the second half must be exactly 0.
    const WaveletFilterBank haar = make_bank(15);
    std::vector<float> x(16, 3.0f);
    haar.analysis(haar, x.data(), 16);
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(x[std::size_t(i)], 1.41421354f * 3.0f);
        EXPECT_EQ(x[std::size_t(8 + i)], 0.0f);
    }
    // Numbers outside 1 to 15 must fall back to bank 3.
    for (int number : {0, 16, -5}) {
        const WaveletFilterBank b = make_bank(number);
        EXPECT_EQ(b.number, 3);
        EXPECT_EQ(b.L, 16);
    }
    // The orthogonal banks' boundary filters are their own: n filters of M taps.
    const WaveletFilterBank b11 = make_bank(11);
    EXPECT_EQ(b11.left.size(), std::size_t(5 * 10));
    EXPECT_EQ(b11.right.size(), std::size_t(5 * 10));
}

}  // namespace
