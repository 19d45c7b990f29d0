// The detector's resampler against a NumPy model of its methods (acd_model.py resample) on
// random pages, and the cases its definition names.
#include <gtest/gtest.h>

#include <string>

#include "enhance/acd.h"
#include "optest.h"

namespace acd = imgforge::enhance::acd;

namespace {

// Feeds small pages to acd_resample through one wrapper that turns a byte vector into the pointer
// the call takes. The first test replays generated cases and settles the output size before it
// compares bytes; the later ones build pages whose sample values show which source sample reached
// each output position. Planar data is read line by line, so row y of plane p starts at (y * parts
// + p) * width. Output memory belongs to the arena passed in, so it must be read while that arena
// is alive.
acd::Resampled resample(acd::Arena& arena, double factor, acd::ResampleMode mode, const optest::Bytes& src,
                        int w, int h, int bpl, int parts, bool pixel) {
    return acd::acd_resample(arena, factor, mode, src.data(), w, h, bpl, parts, pixel);
}

TEST(AcdResample, EqualsTheModel) {
    const auto cases = optest::model_cases("tests/imgforge/enhance/acd_model.py resample");
    // With no cases the loop below would run zero times and the test would pass without comparing
    // anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        acd::Arena arena;
        const auto mode = c.number("mode") != 0 ? acd::ResampleMode::replicating : acd::ResampleMode::averaging;
        const acd::Resampled r =
            resample(arena, std::stod(c.at("factor")), mode, c.bytes("in"), int(c.number("width")),
                     int(c.number("height")), int(c.number("bpl")), int(c.number("parts")), c.at("layout") == "pixel");
        // Sizes are asserted, not just expected, because they decide how many bytes are copied out
        // of r.data below.
        ASSERT_EQ(r.width, c.number("out_width"));
        ASSERT_EQ(r.height, c.number("out_height"));
        EXPECT_EQ(r.bytes_per_line, r.width);
        const optest::Bytes got(r.data, r.data + std::size_t(r.width) * std::size_t(r.height) * std::size_t(c.number("parts")));
        EXPECT_EQ(optest::first_difference(got, c.bytes("out")), "");
    }
}

TEST(AcdResample, NamedCases) {
    acd::Arena arena;
    {
        // 24 x 18 x 3 by 1/6: each pixel halves the two middle samples of its 6 x 6 block,
        // across and then down.
        optest::Bytes src(24 * 18 * 3);
        for (std::size_t k = 0; k < src.size(); ++k) src[k] = std::uint8_t(k * 37 % 251);
        const acd::Resampled r = resample(arena, 1.0 / 6, acd::ResampleMode::averaging, src, 24, 18, 24, 3, false);
        ASSERT_EQ(r.width, 4);
        ASSERT_EQ(r.height, 3);
        const auto at = [&](int p, int y, int x) { return int(src[std::size_t((y * 3 + p) * 24 + x)]); };
        // Halves the older sample down and the newer one up, so the order of arguments matters:
        // half(5, 4) is 2 + 2 = 4 but half(4, 5) is 2 + 3 = 5. Two samples of 255 give 127 + 128 =
        // 255, so the sum still fits a byte.
        const auto half = [](int o, int n) { return (o >> 1) + (n - (n >> 1)); };
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 4; ++x) {
                    const int up = half(at(p, 6 * y + 2, 6 * x + 2), at(p, 6 * y + 2, 6 * x + 3));
                    const int low = half(at(p, 6 * y + 3, 6 * x + 2), at(p, 6 * y + 3, 6 * x + 3));
                    EXPECT_EQ(r.data[(y * 3 + p) * 4 + x], half(up, low)) << p << " " << y << " " << x;
                }
    }
    {
        // A 300-sample row by 0.025 (ratio 42, not a whole one) picks samples.
        optest::Bytes src(300 * 41);
        // Every row is the same and each sample holds its own column number up to 255, so an
        // output byte names the column it came from, whichever row was picked.
        for (std::size_t k = 0; k < src.size(); ++k) src[k] = std::uint8_t(k % 300 < 256 ? k % 300 : 0);
        const acd::Resampled r = resample(arena, 0.025, acd::ResampleMode::averaging, src, 300, 41, 300, 1, false);
        // 300 * 0.025 is 7.5, cut to 7 outputs about 42.86 columns apart: the gaps are 43 except
        // 107 to 149, which is 42. Column 278 lies past 255 and so reads as 0.
        const int picked[] = {21, 64, 107, 149, 192, 235, 278};
        ASSERT_EQ(r.width, 7);
        for (int k = 0; k < 7; ++k) EXPECT_EQ(r.data[k], picked[k] < 256 ? picked[k] : 0) << k;
    }
    {
        // Factor 1 de-interleaves a pixel-packed page into planes, pad left behind.
        const int w = 5, h = 3, bpl = 17;
        // Each row has 17 - 15 = 2 pad bytes of 238. The largest real sample is 200 + 20 + 4 =
        // 224, so a pad byte that leaked into the output could not pass for a sample.
        optest::Bytes src(std::size_t(bpl * h), 0xEE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int p = 0; p < 3; ++p) src[std::size_t(y * bpl + x * 3 + p)] = std::uint8_t(100 * p + 10 * y + x);
        const acd::Resampled r = resample(arena, 1.0, acd::ResampleMode::averaging, src, w, h, bpl, 3, true);
        ASSERT_EQ(r.width, w);
        ASSERT_EQ(r.height, h);
        for (int y = 0; y < h; ++y)
            for (int p = 0; p < 3; ++p)
                for (int x = 0; x < w; ++x) EXPECT_EQ(r.data[(y * 3 + p) * w + x], 100 * p + 10 * y + x);
    }
    {
        // Replicating keeps a two-level pattern two-level at every factor.
        optest::Bytes src(96 * 32);
        for (std::size_t k = 0; k < src.size(); ++k) src[k] = (k * 7 / 3) % 5 < 2 ? 0 : 255;
        for (double f : {0.7, 1.5, 2.0, 6.0, 12.0}) {
            const acd::Resampled r = resample(arena, f, acd::ResampleMode::replicating, src, 96, 32, 96, 1, false);
            for (int k = 0; k < r.width * r.height; ++k) ASSERT_TRUE(r.data[k] == 0 || r.data[k] == 255) << f << " " << k;
            arena.free(r.data);
        }
    }
}

TEST(AcdResample, EmptyResultAborts) {
    const optest::Bytes src(96 * 32, 255);
    // With sizes cut to whole numbers, 0.01 leaves no width (0.96), while 0.02 leaves one column
    // (1.92) but no height (0.64), so each dimension is tried alone; 0.0 empties both.
    for (double f : {0.01, 0.02, 0.0}) {
        acd::Arena arena;
        bool aborted = false;
        try {
            resample(arena, f, acd::ResampleMode::replicating, src, 96, 32, 96, 1, false);
        } catch (const acd::Abort&) {
            aborted = true;
        }
        EXPECT_TRUE(aborted) << f;
    }
}

}  // namespace
