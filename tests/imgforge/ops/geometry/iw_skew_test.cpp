// The skew estimator: the angle given to generated text pages, its refusals, and the
// fixed-point arctangent against the C library's.
#include "ipw_state.h"
#include "ops/geometry/iw_skew.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "pixr_rasterop.h"

namespace {

using State = testsupport::IpwState;

void set(Pixr* p, int x, int y) {
    const PixrBody& b = p->u.body;
    if (x < 0 || y < 0 || x >= b.width || y >= b.height) return;
    auto* row = reinterpret_cast<uint32_t*>(b.framedOrigin + (y + 32) * b.stride);
    row[(x + 32) / 32] |= 0x80000000u >> ((x + 32) % 32);
}

// Lines of glyph-like blobs whose baselines descend by tan(degrees) to the right, each
// pixel placed by rotating the upright page about its centre.
Pixr* text_page(IPWState* st, int w, int h, double degrees, unsigned seed) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, 1, 300 << 16, 300 << 16, 32, &p), 0);
    const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    std::mt19937 rng(seed);
    // The line pitch varies as on a real page: the sampled rows of the fine search step by
    // the factor, and lines all a multiple of it apart would meet them in one phase only.
    for (int line = 150; line + 40 < h - 150; line += 44 + int(rng() % 9))
        for (int x = 200; x < w - 200;) {
            const int gw = 8 + int(rng() % 18), gh = 18 + int(rng() % 10);
            for (int j = 0; j < gh; ++j)
                for (int i = 0; i < gw; ++i) {
                    if ((i * 5 + j * 3) % 7 == 0) continue;
                    const double ux = x + i - w / 2.0, uy = line - j - h / 2.0;
                    set(p, int(std::lround(ux * c - uy * s + w / 2.0)),
                        int(std::lround(ux * s + uy * c + h / 2.0)));
                }
            x += gw + 4 + int(rng() % 6) + (rng() % 9 == 0 ? 20 : 0);
        }
    return p;
}

TEST(IwEstimateSkew, FindsTheGivenAngle) {
    State s;
    for (double deg : {-4.0, -1.5, 0.0, 0.7, 2.5}) {
        for (int factor : {1, 2, 4, 8, 16, 32}) {
            SCOPED_TRACE(std::to_string(deg) + " degrees, factor " + std::to_string(factor));
            Pixr* p = text_page(s.st, 1800, 1400, deg, unsigned(deg * 10 + 50));
            int32_t conf = -1;
            float angle = 1.0f;
            ASSERT_EQ(iw_estimateSkew(s.st, p, factor, &conf, &angle), 0);
            // Lines descending to the right give a negative angle.
            EXPECT_NEAR(angle * 180.0 / M_PI, -deg, 0.1);
            EXPECT_GE(conf, 6);
            pixrDestroy(s.st, &p);
        }
    }
}

TEST(IwEstimateSkew, BlankSmallAndRefused) {
    State s;
    Pixr* blank = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 800, 600, 1, 300 << 16, 300 << 16, 32, &blank), 0);
    int32_t conf = -1;
    float angle = 1.0f;
    EXPECT_EQ(iw_estimateSkew(s.st, blank, 1, &conf, &angle), 0);
    EXPECT_EQ(conf, 0);
    EXPECT_EQ(angle, 0.0f);
    EXPECT_EQ(iw_estimateSkew(s.st, blank, 3, &conf, &angle), 2);
    EXPECT_EQ(iw_estimateSkew(s.st, nullptr, 1, &conf, &angle), 118);
    EXPECT_EQ(iw_estimateSkew(s.st, blank, 1, nullptr, &angle), 118);
    ASSERT_EQ(pixrSetResolution(s.st, blank, 300 << 16, 0), 0);
    EXPECT_EQ(iw_estimateSkew(s.st, blank, 1, &conf, &angle), 2);
    Pixr* grey = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 300, 300, 8, 300 << 16, 300 << 16, 32, &grey), 0);
    EXPECT_EQ(iw_estimateSkew(s.st, grey, 1, &conf, &angle), 1001);
    Pixr* small = text_page(s.st, 250, 90, 2.0, 3);
    EXPECT_EQ(iw_estimateSkew(s.st, small, 1, &conf, &angle), 0);
    EXPECT_EQ(conf, 0);
    for (Pixr** r : {&blank, &grey, &small}) pixrDestroy(s.st, r);
}

TEST(IpFixedAtan2, FollowsTheArctangent) {
    for (int y : {-30000, -5000, -1024, -17, 0, 3, 900, 1024, 20000})
        for (int x : {-32000, -1024, -1, 1, 512, 1024, 32767}) {
            int32_t a = 0;
            ASSERT_EQ(ipFixedAtan2(x, y, &a), 0);
            const double expect = std::atan2(y, x) / (2 * M_PI) * 32768.0;
            EXPECT_NEAR(a, expect, 2.0) << x << "," << y;
        }
    int32_t a = 0;
    EXPECT_EQ(ipFixedAtan2(0, 0, &a), 2);
    EXPECT_EQ(ipFixedAtan2(40000, 0, &a), 2);
    EXPECT_EQ(a, 32769);
}

}  // namespace
