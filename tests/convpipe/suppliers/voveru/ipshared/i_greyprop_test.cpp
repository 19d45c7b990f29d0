// Grey propagation: distances against scipy's city-block transform and a brute-force
// minimum, the choice among equally near seeds for both map depths, the Part's small
// pages, argument errors, and the weight kernel.
#include "ipgreyprop.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Framed 8-bit grey raster and framed map of 8 or 16 bits, 32 pixels of frame each side.
struct Pages {
    int w, h, depth;
    int32_t gstride, mstride;
    std::vector<std::uint8_t> grey, map;
    Pages(int width, int height, int map_depth)
        : w(width), h(height), depth(map_depth),
          gstride(((width + 64) + 3) / 4 * 4),
          mstride(((width + 64) * map_depth / 8 + 3) / 4 * 4),
          grey(static_cast<size_t>(gstride) * static_cast<size_t>(height + 64), 0xEE),
          map(static_cast<size_t>(mstride) * static_cast<size_t>(height + 64), 0xEE) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) set_d(x, y, unknown());
    }
    unsigned unknown() const { return depth == 16 ? 0xFFFFu : 0xFFu; }
    std::uint8_t& g(int x, int y) {
        return grey[static_cast<size_t>((y + 32) * gstride + 32 + (x ^ 3))];
    }
    size_t m_off(int x, int y) const {
        return depth == 16 ? static_cast<size_t>((y + 32) * mstride + 64 + ((2 * x) ^ 2))
                           : static_cast<size_t>((y + 32) * mstride + 32 + (x ^ 3));
    }
    unsigned d(int x, int y) const {
        if (depth == 8) return map[m_off(x, y)];
        std::uint16_t v;
        std::memcpy(&v, &map[m_off(x, y)], 2);
        return v;
    }
    void set_d(int x, int y, unsigned v) {
        if (depth == 8) {
            map[m_off(x, y)] = static_cast<std::uint8_t>(v);
            return;
        }
        const auto v16 = static_cast<std::uint16_t>(v);
        std::memcpy(&map[m_off(x, y)], &v16, 2);
    }
    void seed(int x, int y, std::uint8_t value) {
        g(x, y) = value;
        set_d(x, y, 0);
    }
    IPErrorCode run(int grey_depth = 8) {
        return ipGreyPropagate(nullptr, grey.data(), w, h, gstride, grey_depth, map.data(),
                               mstride, depth);
    }
};

TEST(GreyPropagate, SmallPagesOfThePart) {
    for (int depth : {8, 16}) {
        SCOPED_TRACE("map depth " + std::to_string(depth));
        Pages p(6, 4, depth);
        p.seed(0, 0, 10);
        p.seed(5, 2, 90);
        ASSERT_EQ(p.run(), IPS_OK);
        const int grey0[6] = {10, 10, 10, 10, 90, 90};
        const unsigned dist0[6] = {0, 1, 2, 3, 3, 2};
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(p.g(x, 0), grey0[x]) << x;
            EXPECT_EQ(p.d(x, 0), dist0[x]) << x;
        }

        Pages q(12, 2, depth);
        q.seed(0, 1, 7);
        ASSERT_EQ(q.run(), IPS_OK);
        for (int x = 0; x < 12; ++x) {
            EXPECT_EQ(q.d(x, 1), static_cast<unsigned>(x));
            EXPECT_EQ(q.d(x, 0), static_cast<unsigned>(x + 1));
            EXPECT_EQ(q.g(x, 0), 7);
            EXPECT_EQ(q.g(x, 1), 7);
        }
    }
}

// A pixel with seeds of four values around it (1 left, 2 up, 3 right, 4 down): which one
// it takes depends on its column within its map word.
TEST(GreyPropagate, TiesAmongFourSeeds) {
    struct TieCase {
        int x, y, w, depth, expect;
    };
    const TieCase cases[] = {
        {4, 1, 13, 8, 3},  {5, 1, 13, 8, 4},  {6, 1, 13, 8, 4},  {7, 1, 13, 8, 4},
        {8, 1, 13, 8, 3},  {4, 1, 13, 16, 3}, {5, 1, 13, 16, 4}, {6, 1, 13, 16, 3},
        {7, 1, 13, 16, 4},
        {5, 3, 13, 8, 3},  {5, 3, 13, 16, 3},  // last row: no lower seed, the right one
        {7, 3, 8, 8, 1},   {7, 3, 8, 16, 1},   // last column of the last row: the left one
        {8, 1, 9, 8, 4},                       // last column, a group's first pixel: lower
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("x " + std::to_string(c.x) + " y " + std::to_string(c.y) + " width " +
                     std::to_string(c.w) + " depth " + std::to_string(c.depth));
        Pages p(c.w, 4, c.depth);
        p.seed(c.x - 1, c.y, 1);
        p.seed(c.x, c.y - 1, 2);
        if (c.x + 1 < c.w) p.seed(c.x + 1, c.y, 3);
        if (c.y + 1 < 4) p.seed(c.x, c.y + 1, 4);
        ASSERT_EQ(p.run(), IPS_OK);
        EXPECT_EQ(p.d(c.x, c.y), 1u);
        EXPECT_EQ(p.g(c.x, c.y), c.expect);
    }
}

TEST(GreyPropagate, DistancesEqualScipyTaxicab) {
    testsupport::TempDir dir;
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/greyprop_model.py").string();
    struct PageCase {
        int w, h, seeds_per_mille;
    };
    const PageCase pages[] = {{97, 61, 20}, {33, 200, 5}, {256, 37, 60}, {1, 50, 40}};
    std::mt19937 rng(11);
    for (const auto& pc : pages)
        for (int depth : {8, 16}) {
            SCOPED_TRACE(std::to_string(pc.w) + " x " + std::to_string(pc.h) + ", depth " +
                         std::to_string(depth));
            Pages p(pc.w, pc.h, depth);
            std::vector<unsigned char> seeds(static_cast<size_t>(pc.w * pc.h), 0);
            for (int y = 0; y < pc.h; ++y)
                for (int x = 0; x < pc.w; ++x) {
                    p.g(x, y) = 0xCC;
                    if (static_cast<int>(rng() % 1000) < pc.seeds_per_mille || (x == 0 && y == 0)) {
                        p.seed(x, y, static_cast<std::uint8_t>(rng() % 200));
                        seeds[static_cast<size_t>(y * pc.w + x)] = 1;
                    }
                }
            const std::vector<std::uint8_t> grey_before = p.grey;
            Pages before = p;
            ASSERT_EQ(p.run(), IPS_OK);
            testsupport::write_file(dir / "seeds.raw", seeds);
            ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " " +
                                       (dir / "seeds.raw").string() + " " + std::to_string(pc.w) +
                                       " " + std::to_string(pc.h) + " " +
                                       (dir / "dist.raw").string()),
                      0);
            const auto bytes = testsupport::read_file(dir / "dist.raw");
            ASSERT_EQ(bytes.size(), seeds.size() * 4);
            int wrong = 0;
            for (int y = 0; y < pc.h; ++y)
                for (int x = 0; x < pc.w; ++x) {
                    std::int32_t expect;
                    std::memcpy(&expect, &bytes[static_cast<size_t>(y * pc.w + x) * 4], 4);
                    if (p.d(x, y) != static_cast<unsigned>(expect)) ++wrong;
                    // The value comes from a seed exactly that far away.
                    bool from_seed = false;
                    for (int sy = 0; sy < pc.h && !from_seed; ++sy)
                        for (int sx = 0; sx < pc.w && !from_seed; ++sx)
                            from_seed = seeds[static_cast<size_t>(sy * pc.w + sx)] &&
                                        static_cast<unsigned>(std::abs(sx - x) + std::abs(sy - y)) ==
                                            p.d(x, y) &&
                                        before.g(sx, sy) == p.g(x, y);
                    if (!from_seed) ++wrong;
                }
            EXPECT_EQ(wrong, 0);
            // Frames and the bytes past the image are never touched.
            for (size_t i = 0; i < p.grey.size(); ++i)
                if (p.grey[i] != grey_before[i]) {
                    const int y = static_cast<int>(i) / p.gstride - 32;
                    const int col = static_cast<int>(i) % p.gstride - 32;
                    ASSERT_TRUE(y >= 0 && y < pc.h && col >= 0 && (col ^ 3) < pc.w) << i;
                }
        }
}

// Distances given as upper bounds: the result is min over q of D0[q] + distance.
TEST(GreyPropagate, UpperBoundsAreLoweredToTheMinimum) {
    std::mt19937 rng(5);
    for (int depth : {8, 16}) {
        Pages p(21, 13, depth);
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 21; ++x) p.set_d(x, y, 3 + rng() % 30);
        const Pages before = p;
        ASSERT_EQ(p.run(), IPS_OK);
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 21; ++x) {
                unsigned best = before.d(x, y);
                for (int qy = 0; qy < 13; ++qy)
                    for (int qx = 0; qx < 21; ++qx)
                        best = std::min(best, before.d(qx, qy) +
                                                  static_cast<unsigned>(std::abs(qx - x) +
                                                                        std::abs(qy - y)));
                ASSERT_EQ(p.d(x, y), best) << x << "," << y << " depth " << depth;
            }
    }
}

// One channel on a 16-bit map goes in vector blocks where the unit has them; three
// channels go pixel by pixel. The same page as one channel and as three equal ones must
// come out alike, map and greys, frames included (a row's last block reaches into them):
// sparse and dense seeds (long runs of horizontal updates and many ties among few grey
// levels), upper bounds (small ones, and ones just under the largest entry, where sums of
// distances pass 16 bits), widths about the blocks and short of one.
TEST(GreyPropagate, OneChannelEqualsThreeAlike) {
    std::mt19937 rng(12);
    enum Bounds { none, small, top };
    for (const int width : {1, 3, 7, 8, 9, 12, 15, 16, 17, 31, 32, 33, 40, 41, 47, 64, 100})
        for (const int seeds : {0, 1, 20, 70})
            for (const Bounds bounds : {none, small, top}) {
                SCOPED_TRACE("width " + std::to_string(width) + ", seeds " + std::to_string(seeds) +
                             "%, bounds " + std::to_string(bounds));
                const int height = 9;
                Pages one(width, height, 16);
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        one.g(x, y) = static_cast<std::uint8_t>(rng() % 3 * 100);
                        if (int(rng() % 100) < seeds) one.set_d(x, y, 0);
                        else if (bounds == small && rng() % 2) one.set_d(x, y, 1 + rng() % 12);
                        else if (bounds == top && rng() % 2) one.set_d(x, y, 65535 - rng() % 12);
                    }
                Pages three = one;
                std::vector<std::uint8_t> g1 = three.grey, g2 = three.grey;
                ASSERT_EQ(one.run(), IPS_OK);
                ASSERT_EQ(ipGreyPropagate3(nullptr, three.grey.data(), g1.data(), g2.data(), width,
                                           height, three.gstride, 8, three.map.data(),
                                           three.mstride, 16),
                          IPS_OK);
                EXPECT_EQ(one.map, three.map);
                EXPECT_EQ(one.grey, three.grey);
                EXPECT_EQ(g1, three.grey);
            }
}

TEST(GreyPropagate, Arguments) {
    Pages p(5, 5, 8);
    p.seed(2, 2, 50);
    const auto grey = p.grey;
    const auto map = p.map;
    EXPECT_EQ(ipGreyPropagate(nullptr, p.grey.data(), 5, 5, p.gstride, 8, p.map.data(),
                              p.mstride, 4),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(p.run(16), IPS_NOT_IMPLEMENTED);
    EXPECT_EQ(ipGreyPropagate(nullptr, p.grey.data(), 5, 5, p.gstride - 4, 8, p.map.data(),
                              p.mstride, 8),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(ipGreyPropagate(nullptr, p.grey.data(), 5, 5, p.gstride, 8, nullptr, p.mstride, 8),
              IPS_BAD_PARAMETER);
    EXPECT_TRUE(p.grey == grey && p.map == map) << "a failure changes nothing";
    EXPECT_EQ(ipGreyPropagate(nullptr, nullptr, 0, 5, 0, 8, nullptr, 0, 16), IPS_OK);
}

TEST(GreyPropWeightRows, HalfTheWeightButNotBelowHalfTheValue) {
    // One row of 3 pixels in word order and their weights in half-word order.
    struct WeightCase {
        unsigned h, g, expect;
    };
    const WeightCase cases[] = {{100, 40, 80}, {100, 150, 50}, {100, 1, 100}, {100, 0, 100},
                                {0, 500, 0},   {255, 2, 254},  {7, 9, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + " weighed " + std::to_string(c.g));
        std::uint8_t grey[8] = {};
        grey[3 ^ 3] = 200;
        std::uint16_t map[4] = {};
        grey[0x2 ^ 3] = static_cast<std::uint8_t>(c.h);
        map[0x2 ^ 1] = static_cast<std::uint16_t>(c.g);  // entry 2: the half at byte 4 ^ 2
        map[3 ^ 1] = 1000;                              // pixel 3 is outside the width
        ASSERT_EQ(ipGreyPropWeightRows(nullptr, grey, 3, 1, 8, map, 8), IPS_OK);
        EXPECT_EQ(grey[2 ^ 3], c.expect);
        EXPECT_EQ(grey[3 ^ 3], 200) << "past the width";
    }
}

// Rows wide enough for the vector groups, their word tails and row ends, against the
// header's rule pixel by pixel: weights 0 and 1, halves equal to the grey's, weights past
// 8 bits; pixels past the width stay.
TEST(GreyPropWeightRows, RowsOfEveryWidthEqualThePixelRule) {
    std::mt19937 rng(4);
    const unsigned weights[] = {0, 1, 2, 3, 200, 254, 255, 256, 257, 511, 512, 65535};
    std::uniform_int_distribution<int> pick(0, 11), any(0, 65535), grey(0, 255), coin(0, 2);
    constexpr int rows = 3, grey_stride = 160, map_stride = 320;
    for (const int width : {1, 4, 31, 32, 33, 63, 64, 65, 100, 128, 131, 160}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::vector<std::uint8_t> g(std::size_t(grey_stride) * rows);
        std::vector<std::uint16_t> m(std::size_t(map_stride / 2) * rows);
        for (auto& v : g) v = static_cast<std::uint8_t>(grey(rng));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < map_stride / 2; ++x) {
                const unsigned h = g[std::size_t(y) * grey_stride + std::size_t((x % grey_stride) ^ 3)];
                const int kind = coin(rng);
                m[std::size_t(y) * (map_stride / 2) + std::size_t(x ^ 1)] = static_cast<std::uint16_t>(
                    kind == 0 ? weights[pick(rng)] : kind == 1 ? h / 2 * 2 + unsigned(coin(rng) & 1)
                                                               : unsigned(any(rng)) >> (any(rng) % 16));
            }
        std::vector<std::uint8_t> want = g;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned w = m[std::size_t(y) * (map_stride / 2) + std::size_t(x ^ 1)];
                std::uint8_t& h = want[std::size_t(y) * grey_stride + std::size_t(x ^ 3)];
                if (w > 1) h = static_cast<std::uint8_t>(h / 2u < w / 2u ? h / 2u : h - w / 2u);
            }
        ASSERT_EQ(ipGreyPropWeightRows(nullptr, g.data(), width, rows, grey_stride, m.data(),
                                       map_stride),
                  IPS_OK);
        EXPECT_EQ(g, want);
    }
}

}  // namespace
