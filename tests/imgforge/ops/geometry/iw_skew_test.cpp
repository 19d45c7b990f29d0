// The skew estimator: the angle given to generated text pages, its refusals, and the
// fixed-point arctangent against the C library's.
#include "ipw_state.h"
#include "ops/geometry/iw_skew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

// The fine search's score of one slope read straight off the page: for each sampled row
// pair, the inked bytes that differ between a row and the row two along the slope.
uint64_t model_score(const Pixr* p, int32_t factor, int32_t lo, int32_t hi, int32_t slope) {
    static const uint32_t steps[32] = {
        0x0,        0x10000,    0x400800,   0x1010100,  0x4082040,  0x8210820,  0x10884220, 0x11111110,
        0x22444890, 0x24892448, 0x24922492, 0x49494948, 0x4a5294a4, 0x52a552a4, 0x552aa554, 0x55555554,
        0xaaaaaaaa, 0xaad55aaa, 0xad5aad5a, 0xb5ad6b5a, 0xb6b6b6b6, 0xdb6ddb6c, 0xdb76dbb6, 0xddbbb76e,
        0xeeeeeeee, 0xef77bdde, 0xf7def7de, 0xfbf7dfbe, 0xfefefefe, 0xffbff7fe, 0xfffefffe, 0xfffffffe};
    const PixrBody& b = p->u.body;
    const int64_t hf = b.height + 64, ws = b.width - 64, hs = b.height - 64;
    const auto inked = [&](int64_t y, int64_t byte) -> uint32_t {
        if (y < 0 || y >= hf || byte + 4 > b.stride) return 0;
        uint32_t w;
        std::memcpy(&w, b.framedOrigin + y * b.stride + byte, 4);
        uint32_t m = 0;
        for (int k = 0; k < 4; ++k) m |= uint32_t((w >> (8 * k) & 0x7F) != 0) << k;
        return m;
    };
    const int64_t tm = std::max<int64_t>(0, 48 - lo) * ws / 1024, bm = std::max<int64_t>(0, hi + 48) * ws / 1024;
    const int64_t pairs = (hs - bm - tm + 1) / factor;
    int64_t samples = ws / 32 - 1, step = 4, doublings = 0;
    while (samples > 127) samples /= 2, step *= 2, ++doublings;
    const int64_t a = std::abs(slope), dir = slope < 0 ? -1 : 1;
    const uint32_t pattern = steps[(a << doublings) & 31];
    uint64_t total = 0;
    for (int64_t i = 0; i < pairs; ++i) {
        int64_t row = tm + 32 + i * factor, c = 0;
        for (int64_t j = 0; j < samples; ++j) {
            c += __builtin_popcount(inked(row, 4 + j * step) ^ inked(row + 2 * dir, 4 + j * step));
            row += dir * (((a << doublings) >> 5) + ((pattern >> (31 - ((j + 1) & 31))) & 1));
        }
        total += uint64_t(c) << (c / 16);
    }
    return total;
}

// Every slope the search scored, on pages steep enough that the sampled rows leave the page
// and wide enough that the samples thin out, against the model.
TEST(IwEstimateSkew, ScoresFollowTheRowPairs) {
    State s;
    struct Page {
        int w, h;
        double deg;
    };
    for (const Page pg : {Page{1800, 1400, -4.0}, Page{4200, 900, 6.0}, Page{700, 1300, 1.2}}) {
        Pixr* p = text_page(s.st, pg.w, pg.h, pg.deg, 7);
        const PixrBody& b = p->u.body;
        const imgforge::skew::Frame frame{b.framedOrigin, b.width, b.height, 32, b.stride, false};
        for (int32_t factor : {1, 2, 8, 32}) {
            SCOPED_TRACE(std::to_string(pg.w) + " wide, factor " + std::to_string(factor));
            std::vector<imgforge::skew::Scored> scored(imgforge::skew::kMaxSlopes);
            imgforge::skew::Estimate e;
            ASSERT_EQ(imgforge::skew::estimate(frame, factor, 300, 300, scored.data(), &e), 0);
            ASSERT_TRUE(e.found);
            const int32_t reach = b.height <= b.width / 4 ? 16 : 32;
            int n = 0;
            for (const auto& sc : scored) {
                if (sc.score == 0 && sc.slope == 0) break;
                EXPECT_EQ(sc.score, model_score(p, factor, e.coarse - reach, e.coarse + reach, sc.slope))
                    << "slope " << sc.slope;
                ++n;
            }
            EXPECT_GE(n, 6);
        }
        pixrDestroy(s.st, &p);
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
