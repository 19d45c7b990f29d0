// Rotation drivers and their contexts over bare framed buffers: results against a plain
// per-pixel rotation, writes confined to the destination's framed area, the row limits of
// band contexts, the row-reversal layouts, allocation failures and refusals.
#include "ipw_state.h"
#include "iporthrot.h"

#include "counting_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using State = testsupport::IpwState;

constexpr int guard_words = 16;

// A framed raster with guard words before and after its framed area.
struct Framed {
    int32_t w, h, depth, stride;
    std::vector<uint32_t> words;
    Framed(int32_t width, int32_t height, int32_t d, uint32_t fill)
        : w(width), h(height), depth(d), stride(((width + 64) * d + 31) / 32 * 4) {
        words.assign(static_cast<std::size_t>(stride / 4) * (h + 64) + 2 * guard_words, fill);
    }
    unsigned char* origin() { return reinterpret_cast<unsigned char*>(words.data() + guard_words); }
    int32_t fw() const { return w + 64; }
    int32_t fh() const { return h + 64; }
    uint32_t* row(int32_t y) {
        return words.data() + guard_words + static_cast<std::size_t>(y + 32) * (stride / 4);
    }
    unsigned get(int32_t x, int32_t y) {
        const int64_t bit = int64_t{x + 32} * depth;
        return (row(y)[bit / 32] >> (32 - depth - bit % 32)) & ((1u << depth) - 1u);
    }
    bool guards_kept(uint32_t fill) const {
        for (int i = 0; i < guard_words; ++i)
            if (words[static_cast<std::size_t>(i)] != fill || words[words.size() - 1 - static_cast<std::size_t>(i)] != fill)
                return false;
        return true;
    }
};

Framed random_raster(int32_t w, int32_t h, int32_t d, std::mt19937& rng) {
    Framed f(w, h, d, 0);
    for (auto& v : f.words) v = rng();  // frame included
    return f;
}

TEST(OrthRotDrivers, MatchAPlainRotationAndStayInTheFrame) {
    State s;
    std::mt19937 rng(10113);
    constexpr uint32_t fill = 0x5A5A5A5Au;
    for (int32_t depth : {1, 2, 4, 8})
        for (auto [w, h] : {std::pair{1, 1}, {257, 129}, {33, 31}, {64, 7}, {7, 300}}) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << ", " << w << "x" << h);
            Framed src = random_raster(w, h, depth, rng);
            Framed d90(h, w, depth, fill), d270(h, w, depth, fill), d180(w, h, depth, fill);
            ASSERT_EQ(ipOrthRotate90(s.st, d90.origin(), src.origin(), src.fw(), src.fh(),
                                     src.stride, d90.stride, depth), 0);
            ASSERT_EQ(ipOrthRotate270(s.st, d270.origin(), src.origin(), src.fw(), src.fh(),
                                      src.stride, d270.stride, depth), 0);
            ASSERT_EQ(ipOrthRotate180Rows(s.st, d180.origin(), src.origin(), src.fw(), src.fh(),
                                          src.stride, d180.stride, depth), 0);
            EXPECT_TRUE(d90.guards_kept(fill));
            EXPECT_TRUE(d270.guards_kept(fill));
            EXPECT_TRUE(d180.guards_kept(fill));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const unsigned v = src.get(x, y);
                    ASSERT_EQ(d90.get(h - 1 - y, x), v) << x << "," << y;
                    ASSERT_EQ(d270.get(y, w - 1 - x), v) << x << "," << y;
                    ASSERT_EQ(d180.get(w - 1 - x, h - 1 - y), v) << x << "," << y;
                }
            // The copy leaves the bits after each row's last pixel 0.
            const int64_t end = int64_t{w + 32} * depth;
            if (end % 32) {
                for (int32_t y = 0; y < h; ++y)
                    ASSERT_EQ(d180.row(y)[end / 32] & (0xFFFFFFFFu >> (end % 32)), 0u) << y;
            }
        }
}

// Walks a context as the drivers do.
void walk(IPWState* st, OrthRotContext* c, int32_t rows, int32_t cols, OrthRotTileFn worker,
          bool clockwise) {
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j) {
            ASSERT_EQ((clockwise ? ipOrthRot90TileHook : ipOrthRot270TileHook)(st, i, j, c), 0);
            ASSERT_EQ(worker(st, i, j, c), 0);
        }
}

TEST(OrthRotContexts, RowLimitsTakeTheBottomBand) {
    State s;
    std::mt19937 rng(4);
    const int32_t w = 50, h = 100;
    for (int32_t depth : {1, 8}) {
        SCOPED_TRACE(depth);
        Framed src = random_raster(w, h, depth, rng);
        const int32_t rpg = 32 / depth;
        for (int32_t limit : {1, 37, 64, 99, 200}) {
            SCOPED_TRACE(limit);
            for (bool clockwise : {true, false}) {
                Framed band(h + 64, w, depth, 0);  // room for a partial group past the band
                int32_t rows = 0, cols = 0, n = 0;
                OrthRotContext* c = nullptr;
                OrthRotTileFn worker = nullptr;
                auto* first = src.origin() + int64_t{32} * src.stride + 4 * depth;
                auto* dst = band.origin() + int64_t{32} * band.stride + 4 * depth;
                ASSERT_EQ((clockwise ? ipOrthRot90Create : ipOrthRot270Create)(
                              s.st, first, w, h, depth, src.stride, dst, limit, band.stride,
                              &rows, &cols, &n, &c, &worker),
                          0);
                if (clockwise) {
                    EXPECT_EQ(n, std::min(h, limit));
                } else if (limit >= h) {
                    EXPECT_EQ(n, h);
                } else {
                    EXPECT_EQ((h - n) % rpg, 0);  // the band starts on a group boundary
                    if (limit >= rpg) {
                        EXPECT_LE(n, limit);  // never wider than the band's room
                        EXPECT_GT(n, limit - rpg);
                    } else {
                        EXPECT_EQ(n, (h - 1) % rpg + 1);
                    }
                }
                walk(s.st, c, rows, cols, worker, clockwise);
                EXPECT_EQ(ipOrthRot90Free(s.st, &c), 0);
                EXPECT_EQ(c, nullptr);
                // Band column k holds source row H - 1 - k (90) or H - n + k (270).
                for (int32_t k = 0; k < n; ++k)
                    for (int32_t x = 0; x < w; ++x) {
                        const int32_t y = clockwise ? h - 1 - k : h - n + k;
                        const int32_t by = clockwise ? x : w - 1 - x;
                        ASSERT_EQ(band.get(k, by), src.get(x, y)) << k << "," << x;
                    }
            }
        }
    }
}

TEST(OrthRot180, WordLayoutsAndInPlace) {
    State s;
    // Depth 1, W = 33: pixel 32 then 31 .. 1; then pixel 0 alone.
    Framed src(33, 1, 1, 0), dst(33, 1, 1, 0xFFFFFFFFu);
    src.row(0)[1] = 0x80000001u;  // pixels 0 and 31
    src.row(0)[2] = 0x80000000u | 0x7FFFFFFFu;  // pixel 32, and frame bits after it
    ASSERT_EQ(ipOrthRotate180Rows(s.st, dst.origin(), src.origin(), 97, 65, src.stride, dst.stride, 1), 0);
    EXPECT_EQ(dst.row(0)[1], 0xC0000000u);
    EXPECT_EQ(dst.row(0)[2], 0x80000000u);

    // Depth 8, W = 5: pixels 4, 3, 2, 1, 0.
    Framed s8(5, 1, 8, 0), d8(5, 1, 8, 0);
    s8.row(0)[8] = 0x01020304u;
    s8.row(0)[9] = 0x05000000u;
    ASSERT_EQ(ipOrthRotate180Rows(s.st, d8.origin(), s8.origin(), 69, 65, s8.stride, d8.stride, 8), 0);
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(d8.get(x, 0), 5u - static_cast<unsigned>(x));

    // In place with a tail: the bits after the last pixel come from the mirrored left frame
    // word of the row that moves there.
    Framed ip(33, 3, 1, 0);
    for (int32_t y = 0; y < 3; ++y) ip.row(y)[1] = static_cast<uint32_t>(y + 1) << 8;
    ip.row(2)[0] = 0x00000001u;  // last pixel of the left frame of the bottom row
    ASSERT_EQ(ipOrthRotate180Rows(s.st, ip.origin(), ip.origin(), 97, 67, ip.stride, ip.stride, 1), 0);
    EXPECT_EQ(ip.row(0)[2] & 0x7FFFFFFFu, 0x40000000u);  // that frame pixel, next to pixel 0
    EXPECT_EQ(ip.get(9, 0), 1u);   // source row 2's pixels 23 and 22
    EXPECT_EQ(ip.get(10, 0), 1u);
    EXPECT_EQ(ip.get(9, 2), 1u);   // and row 0's pixel 23 went to the bottom
    EXPECT_EQ(ip.get(10, 2), 0u);

    // In place, odd height and odd word count: the middle word mirrored alone.
    Framed mid(96, 1, 1, 0);
    mid.row(0)[1] = 0x1u;
    mid.row(0)[2] = 0x80000000u;
    mid.row(0)[3] = 0x3u;
    ASSERT_EQ(ipOrthRotate180Rows(s.st, mid.origin(), mid.origin(), 160, 65, mid.stride, mid.stride, 1), 0);
    EXPECT_EQ(mid.row(0)[1], 0xC0000000u);
    EXPECT_EQ(mid.row(0)[2], 0x1u);
    EXPECT_EQ(mid.row(0)[3], 0x80000000u);
}

TEST(OrthRotDrivers, AllocationFailuresAndRefusals) {
    std::mt19937 rng(2);
    Framed src = random_raster(40, 30, 2, rng);
    for (long fail = 1; fail <= 3; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0;
        set0.budget = &budget;
        State s;
        ipSetAllocator(s.st, 0, iptest::CountingSet::do_malloc, iptest::CountingSet::do_calloc,
                       iptest::CountingSet::do_realloc, iptest::CountingSet::do_free, &set0);
        budget.fail_at = fail;
        Framed dst(30, 40, 2, 0);
        // Context and spread table for 90; one block for 180.
        EXPECT_EQ(ipOrthRotate90(s.st, dst.origin(), src.origin(), src.fw(), src.fh(), src.stride,
                                 dst.stride, 2),
                  fail <= 2 ? IPS_NO_MEMORY : 0)
            << fail;
        EXPECT_TRUE(set0.live.empty()) << fail;
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree,
                       nullptr);
    }
    State s;
    Framed dst(30, 40, 2, 0);
    EXPECT_EQ(ipOrthRotate90(s.st, dst.origin(), src.origin(), src.fw(), src.fh(), src.stride,
                             dst.stride, 16), IPS_BAD_DEPTH);
    EXPECT_EQ(ipOrthRotate270(s.st, dst.origin(), src.origin(), src.fw(), src.fh(), 18,
                              dst.stride, 2), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipOrthRotate180Rows(s.st, dst.origin(), src.origin(), 63, src.fh(), src.stride,
                                  dst.stride, 2), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipOrthRotate90(nullptr, dst.origin(), src.origin(), src.fw(), src.fh(), src.stride,
                             dst.stride, 2), IPS_NO_MEMORY);
    const int32_t tiles[] = {16, 32, 32, 64};
    int32_t t = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ipOrthRotGetTileSize(nullptr, 1 << i, &t), 0);
        EXPECT_EQ(t, tiles[i]);
    }
    EXPECT_EQ(ipOrthRotGetTileSize(nullptr, 3, &t), IPS_BAD_DEPTH);
}

}  // namespace
