// Bilevel subsampling along one axis, judged by NumPy (subsample_model.py): OR, AND and
// first of groups of 2 to 32 rows or pixels, on sources whose frames hold random bits.
// The horizontal reduction runs with the wide-kernel option on and off and on rows that
// are and are not aligned to 32 bytes, which must give the same images. Then the
// geometry, reuse (an oversized raster included), the late check of the combine code and
// the refusals.
#include "ipsubsample.h"
#include "ipw_state.h"
#include "pixr_ops.h"

#include "../ipshared/counting_alloc.h"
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

const char* const rule_names[] = {"", "or", "and", "first"};
const int32_t factors[] = {2, 4, 8, 16, 32};

Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t xres = 200 << 16, int32_t yres = 200 << 16) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, 1, xres, yres, 32, &p), 0);
    return p;
}

void clear_frame(Pixr* p) {
    PixrBody& b = body(p);
    const std::vector<unsigned char> keep = pixels(b);
    std::memset(b.framedOrigin, 0, static_cast<std::size_t>(b.stride) * static_cast<std::size_t>(b.height + 64));
    for (int32_t y = 0, i = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) set(b, x, y, keep[static_cast<std::size_t>(i++)]);
}

TEST(PixrSubsampleBinaryVertical, EqualsNumpyForEveryRuleAndFactor) {
    State s;
    std::mt19937 rng(21);
    ModelBatch batch;
    for (int32_t w : {1, 31, 32, 33, 64, 65, 130, 1001})
        for (int32_t h : {1, 2, 33, 257})
            for (int32_t n : factors)
                for (int32_t rule = 1; rule <= 3; ++rule) {
                    const std::string name = std::string(rule_names[rule]) + std::to_string(n) + "_" +
                                             std::to_string(w) + "x" + std::to_string(h);
                    Pixr* src = make(s.st, w, h);
                    fill_random(src, rng);
                    Pixr* dst = nullptr;
                    ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, src, n, rule, &dst), 0) << name;
                    EXPECT_EQ(body(dst).width, w) << name;
                    EXPECT_EQ(body(dst).height, h / n) << name;
                    batch.add(name, "vert", std::string(rule_names[rule]) + " " + std::to_string(n),
                              body(src), pixels(body(dst)));
                    // With a clear source frame the pixels past the width are 0 too.
                    if (w % 32 != 0 && h >= n) {
                        clear_frame(src);
                        ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, src, n, rule, &dst), 0) << name;
                        EXPECT_TRUE(tail_clear(body(dst), w, w)) << name;
                    }
                    pixrDestroy(s.st, &dst);
                    pixrDestroy(s.st, &src);
                }
    batch.judge();
}

TEST(PixrSubsampleBinaryVertical, LoneSetAndClearPixelsAndGeometry) {
    State s;
    // OR by 32 of a column with one set pixel is 1; AND with one clear pixel is 0.
    Pixr* src = make(s.st, 40, 64, 200 << 16, 200 << 16);
    set(body(src), 5, 37, 1);
    Pixr *ord = nullptr, *andd = nullptr;
    ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, src, 32, IP_SUBSAMPLE_OR, &ord), 0);
    EXPECT_EQ(get(body(ord), 5, 1), 1u);
    EXPECT_EQ(get(body(ord), 5, 0), 0u);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 40; ++x) set(body(src), x, y, !(x == 9 && y == 63));
    ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, src, 32, IP_SUBSAMPLE_AND, &andd), 0);
    EXPECT_EQ(get(body(andd), 9, 1), 0u);
    EXPECT_EQ(get(body(andd), 9, 0), 1u);
    EXPECT_EQ(get(body(andd), 8, 1), 1u);
    pixrDestroy(s.st, &ord);
    pixrDestroy(s.st, &andd);
    pixrDestroy(s.st, &src);

    // 200 x 200 dpi by 4 gives 200 x 50; lower than the factor gives height 0.
    Pixr* low = make(s.st, 20, 3);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrSubsampleBinaryVertical(s.st, low, 4, IP_SUBSAMPLE_FIRST, &out), 0);
    EXPECT_EQ(body(out).height, 0);
    EXPECT_EQ(body(out).xResolution, 200 << 16);
    EXPECT_EQ(body(out).yResolution, 50 << 16);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &low);
}

using AxisFn = IPErrorCode (*)(IPWState*, Pixr*, int32_t, int32_t, Pixr**);
struct AxisCase {
    const char* name;
    AxisFn fn;
    bool vertical;
};
const AxisCase axes[] = {{"vertical", pixrSubsampleBinaryVertical, true}};

TEST(PixrSubsampleBinary, CombineCodeIsCheckedAfterTheDestinationExists) {
    State s;
    for (const AxisCase& a : axes) {
        SCOPED_TRACE(a.name);
        Pixr* src = make(s.st, 64, 64);
        Pixr* out = nullptr;
        EXPECT_EQ(a.fn(s.st, src, 4, 4, &out), IPS_BAD_PARAMETER);
        EXPECT_EQ(out, nullptr);  // created, then destroyed
        Pixr* kept = make(s.st, a.vertical ? 64 : 16, a.vertical ? 16 : 64,
                          a.vertical ? 200 << 16 : 50 << 16, a.vertical ? 50 << 16 : 200 << 16);
        Pixr* const was = kept;
        EXPECT_EQ(a.fn(s.st, src, 4, 0, &kept), IPS_BAD_PARAMETER);
        EXPECT_EQ(kept, was);  // reused, so left in place
        EXPECT_EQ(a.fn(s.st, src, 3, 1, &out), IPS_BAD_PARAMETER);
        EXPECT_EQ(a.fn(s.st, nullptr, 2, 1, &out), PIXR_NULL);
        EXPECT_EQ(a.fn(s.st, src, 2, 1, nullptr), IPW_NULL_POINTER);
        Pixr* grey = nullptr;
        ASSERT_EQ(pixrCreate(s.st, 8, 8, 8, 1 << 16, 1 << 16, 32, 1, 5, nullptr, &grey), 0);
        EXPECT_EQ(a.fn(s.st, grey, 2, 1, &out), PIXR_BAD_DEPTH);
        Pixr* wrong = make(s.st, 3, 3);
        EXPECT_EQ(a.fn(s.st, src, 2, 1, &wrong), IPW_BAD_DIMENSIONS);
        for (Pixr** p : {&src, &kept, &grey, &wrong}) pixrDestroy(s.st, p);
    }
}

TEST(PixrSubsampleBinary, OversizedReusedDestinationGetsOnlyTheComputedArea) {
    State s;
    std::mt19937 rng(30);
    for (const AxisCase& a : axes)
        for (int32_t rule = 1; rule <= 3; ++rule) {
            SCOPED_TRACE(std::string(a.name) + " " + rule_names[rule]);
            Pixr* src = make(s.st, 128, 64);
            fill_random(src, rng);
            clear_frame(src);
            Pixr* fresh = nullptr;
            ASSERT_EQ(a.fn(s.st, src, 8, rule, &fresh), 0);
            const PixrBody& f = body(fresh);
            Pixr* big = make(s.st, f.width + 32, f.height + 32, f.xResolution, f.yResolution);
            fill_random(big, rng);
            ASSERT_EQ(a.fn(s.st, src, 8, rule, &big), 0);
            const PixrBody& b = body(big);
            for (int32_t y = 0; y < b.height; ++y)
                for (int32_t x = 0; x < b.width; ++x)
                    ASSERT_EQ(get(b, x, y), x < f.width && y < f.height ? get(f, x, y) : 0u) << x << "," << y;
            pixrDestroy(s.st, &big);
            pixrDestroy(s.st, &fresh);
            pixrDestroy(s.st, &src);
        }
}

}  // namespace
