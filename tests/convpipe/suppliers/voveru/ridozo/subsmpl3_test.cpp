// Subsampling of rasters of any depth, judged by NumPy (subsample_model.py): decimation by
// 2 to 32 at depths 1, 4 and 8 with one and three channels, and the two-thirds reduction,
// on sources whose frames hold random bits, so a pixel read from outside the image shows.
// Then the blend formulas by hand, the geometry, reuse (an oversized raster included),
// the refusals and every allocation failure.
#include "ipsubsample.h"
#include "ipw_state.h"
#include "pixr_ops.h"

#include "alloc_walk.h"
#include "../subsample_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using namespace subsample_test;

Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int channels = 1,
           int32_t res = 300 << 16) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreate(st, w, h, depth, res, res, 32, channels, channels == 3 ? 1 : 5, nullptr, &p), 0);
    return p;
}

// The resolution of a 300 dpi source after the factor code.
int32_t reduced_res(int32_t code) { return code == 1 ? 200 << 16 : (300 << 16) / code; }

TEST(PixrSubsample, EqualsNumpyAtEveryDepthFactorAndChannelCount) {
    struct Size { int32_t w, h; };
    const Size sizes[] = {{1, 1}, {7, 5}, {37, 33}, {100, 67}, {130, 40}, {257, 65}};
    State s;
    std::mt19937 rng(11);
    ModelBatch batch;
    for (auto [depth, channels] : {std::pair{1, 1}, {4, 1}, {8, 1}, {4, 3}, {8, 3}})
        for (const Size& sz : sizes)
            for (int32_t code : {1, 2, 4, 8, 16, 32}) {
                if (code == 1 && depth == 1) continue;
                Pixr* src = make(s.st, sz.w, sz.h, depth, channels);
                fill_random(src, rng);
                Pixr* dst = nullptr;
                ASSERT_EQ(pixrSubsample(s.st, src, code, &dst), 0);
                ASSERT_EQ(dst->channelCount, channels);
                const int32_t w = code == 1 ? 2 * sz.w / 3 : sz.w / code;
                const int32_t h = code == 1 ? 2 * sz.h / 3 : sz.h / code;
                for (int c = 0; c < channels; ++c) {
                    const std::string name = "d" + std::to_string(depth) + "of" + std::to_string(channels) + "c" + std::to_string(c) + "_" +
                                             std::to_string(sz.w) + "x" + std::to_string(sz.h) + "_n" +
                                             std::to_string(code);
                    const PixrBody& d = body(dst, c);
                    EXPECT_EQ(d.width, w) << name;
                    EXPECT_EQ(d.height, h) << name;
                    EXPECT_EQ(d.depth, depth) << name;
                    EXPECT_TRUE(tail_clear(d, w, w)) << name;
                    batch.add(name, code == 1 ? "third" : "dec",
                              std::to_string(code == 1 ? depth : code), body(src, c), pixels(d));
                }
                pixrDestroy(s.st, &dst);
                pixrDestroy(s.st, &src);
            }
    batch.judge();
}

TEST(PixrSubsample, TwoThirdsFollowsTheBlendFormulas) {
    State s;
    std::mt19937 rng(2);
    // 4 bits, 5 x 5: output (2, 2) from the block at (3, 3), output (1, 1) from its far corner.
    Pixr* src = make(s.st, 5, 5, 4);
    fill_random(src, rng);
    Pixr* dst = nullptr;
    ASSERT_EQ(pixrSubsample(s.st, src, 1, &dst), 0);
    const PixrBody& a = body(src);
    const PixrBody& d = body(dst);
    ASSERT_EQ(d.width, 3);
    ASSERT_EQ(d.height, 3);
    EXPECT_EQ(get(d, 2, 2), (2 * get(a, 3, 3) + get(a, 4, 3) + get(a, 3, 4)) / 4);
    EXPECT_EQ(get(d, 1, 1), (2 * get(a, 2, 2) + get(a, 1, 2) + get(a, 2, 1)) / 4);
    pixrDestroy(s.st, &dst);
    pixrDestroy(s.st, &src);

    // 8 bits: every term rounds down on its own, so all 255 gives 127 + 63 + 63.
    Pixr* white = make(s.st, 6, 3, 8);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 6; ++x) set(body(white), x, y, 255);
    ASSERT_EQ(pixrSubsample(s.st, white, 1, &dst), 0);
    EXPECT_EQ(pixels(body(dst)), std::vector<unsigned char>(4 * 2, 253));
    pixrDestroy(s.st, &dst);
    pixrDestroy(s.st, &white);
}

TEST(PixrSubsample, ResolutionsAndNarrowSources) {
    State s;
    Pixr* src = make(s.st, 40, 40, 8, 3);
    Pixr *by4 = nullptr, *third = nullptr;
    ASSERT_EQ(pixrSubsample(s.st, src, 4, &by4), 0);
    ASSERT_EQ(pixrSubsample(s.st, src, 1, &third), 0);
    EXPECT_EQ(body(by4, 2).xResolution, 75 << 16);
    EXPECT_EQ(body(by4, 2).yResolution, 75 << 16);
    EXPECT_EQ(body(third, 0).xResolution, 200 << 16);
    EXPECT_EQ(body(third, 0).yResolution, 200 << 16);
    pixrDestroy(s.st, &by4);
    pixrDestroy(s.st, &third);
    pixrDestroy(s.st, &src);

    // Narrower than n (or one pixel for two thirds): width 0, and a reused raster's frame,
    // random here, is left alone.
    std::mt19937 rng(4);
    for (auto [depth, w, code] : {std::tuple{1, 31, 32}, {4, 7, 8}, {8, 1, 1}, {8, 3, 4}}) {
        Pixr* narrow = make(s.st, w, 40, depth);
        fill_random(narrow, rng);
        Pixr* out = make(s.st, 0, code == 1 ? 26 : 40 / code, depth, 1, reduced_res(code));
        fill_random(out, rng);
        const PixrBody& o = body(out);
        const std::vector<unsigned char> before(o.framedOrigin, o.framedOrigin + o.stride * (o.height + 64));
        ASSERT_EQ(pixrSubsample(s.st, narrow, code, &out), 0) << depth << " " << code;
        EXPECT_EQ(body(out).width, 0);
        EXPECT_EQ(std::memcmp(before.data(), o.framedOrigin, before.size()), 0) << depth << " " << code;
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &narrow);
    }
}

TEST(PixrSubsample, OversizedReusedDestinationGetsOnlyTheComputedArea) {
    State s;
    std::mt19937 rng(8);
    for (auto [depth, code] : {std::pair{1, 32}, {4, 2}, {8, 4}, {8, 1}}) {
        SCOPED_TRACE(std::to_string(depth) + " by " + std::to_string(code));
        Pixr* src = make(s.st, 96, 48, depth);
        fill_random(src, rng);
        Pixr* fresh = nullptr;
        ASSERT_EQ(pixrSubsample(s.st, src, code, &fresh), 0);
        const int32_t w = body(fresh).width, h = body(fresh).height;
        // Up to the frame's 32 pixels more each way; its old pixels must not survive.
        Pixr* big = make(s.st, w + 31, h + 20, depth, 1, reduced_res(code));
        fill_random(big, rng);
        ASSERT_EQ(pixrSubsample(s.st, src, code, &big), 0);
        const PixrBody& b = body(big);
        ASSERT_EQ(b.width, w + 31);
        for (int32_t y = 0; y < b.height; ++y)
            for (int32_t x = 0; x < b.width; ++x) {
                const unsigned want = x < w && y < h ? get(body(fresh), x, y) : 0;
                ASSERT_EQ(get(b, x, y), want) << x << "," << y;
            }
        pixrDestroy(s.st, &big);
        pixrDestroy(s.st, &fresh);
        pixrDestroy(s.st, &src);
    }
}

TEST(PixrSubsample, RefusesBadInput) {
    State s;
    Pixr* bilevel = make(s.st, 16, 16, 1);
    Pixr* grey = make(s.st, 16, 16, 8);
    Pixr* out = nullptr;
    struct Bad { const char* what; Pixr* src; int32_t code; IPErrorCode want; };
    const Bad cases[] = {
        {"factor code 3", grey, 3, IPS_BAD_PARAMETER},
        {"factor code 64", bilevel, 64, IPS_BAD_PARAMETER},
        {"two thirds of a bilevel raster", bilevel, 1, IPS_BAD_PARAMETER},
        {"null source", nullptr, 2, PIXR_NULL},
    };
    for (const Bad& c : cases) {
        EXPECT_EQ(pixrSubsample(s.st, c.src, c.code, &out), c.want) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_EQ(pixrSubsample(s.st, grey, 2, nullptr), IPW_NULL_POINTER);
    Pixr* deep = make(s.st, 16, 16, 2);
    EXPECT_EQ(pixrSubsample(s.st, deep, 2, &out), PIXR_BAD_DEPTH);
    // A raster in the place that does not fit stays and is not written.
    Pixr* wrong = make(s.st, 3, 3, 8);
    EXPECT_EQ(pixrSubsample(s.st, grey, 2, &wrong), IPW_BAD_DIMENSIONS);
    EXPECT_NE(wrong, nullptr);

    // The driver: a stride that is not a multiple of 4, an origin that is not.
    std::vector<uint32_t> buf(4096);
    auto* base = reinterpret_cast<unsigned char*>(buf.data());
    EXPECT_EQ(ipSubsampleFramed8(s.st, base, 66, 66, 102, base + 8192, 200, 2), IPW_STRIDE_NOT_4);
    EXPECT_EQ(ipSubsampleFramed8(s.st, base + 2, 66, 66, 100, base + 8192, 200, 2), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipSubsampleFramed4(s.st, base, 66, 66, 102, base + 8192, 200, 1), IPW_STRIDE_NOT_4);
    EXPECT_EQ(ipSubsampleFramed1(s.st, base, 66, 66, 100, base + 8192, 200, 1), IPS_BAD_PARAMETER);
    for (Pixr** p : {&bilevel, &grey, &deep, &wrong}) pixrDestroy(s.st, p);
}

TEST(PixrSubsample, AllocationFailuresLeaveNothingBehind) {
    std::mt19937 rng(5);
    for (auto [depth, channels, code] : {std::tuple{1, 1, 2}, {1, 1, 8}, {4, 3, 2}, {8, 3, 1}}) {
        SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(code));
        rastertest::expect_clean_allocation_failures(
            20,
            [&, depth = depth, channels = channels](IPWState* st) {
                Pixr* p = make(st, 70, 40, depth, channels);
                if (p != nullptr) fill_random(p, rng);
                return p;
            },
            [code = code](IPWState* st, Pixr* src, Pixr** dst) { return pixrSubsample(st, src, code, dst); });
    }
}

}  // namespace
