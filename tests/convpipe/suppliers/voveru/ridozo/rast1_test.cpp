// Raster operations on pixel rasters, pixels and lines: channel rules, whole-word copies,
// pixel addressing at every depth, and the exact pixels of drawn and clipped lines.
#include "ipw_state.h"
#include "pixr_rasterop.h"

#include "ip_line.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using State = testsupport::IpwState;

// Draws lines, fills bit spans, combines rasters and sets single pixels, then compares the exact
// pixels or words that result. Raster owns one pixr and destroys it on the state that made it, so
// a test must declare its State first, as locals are destroyed in reverse order. The line tests
// read images back through on(), which relies on pixrGetPixel and so needs a framed raster; that
// call is checked separately against a word written by hand. Where padding matters, tests read
// memory through framedOrigin.
struct Raster {
    IPWState* st;
    Pixr* p = nullptr;
    Raster(IPWState* s, int32_t w, int32_t h, int32_t depth, int32_t frame = 32, int32_t count = 1)
        : st(s) {
        EXPECT_EQ(pixrCreate(s, w, h, depth, 300 << 16, 300 << 16, frame, count, 5, nullptr, &p), 0);
    }
    ~Raster() { pixrDestroy(st, &p); }
    // The set pixels of the image, as (x, y).
    std::set<std::pair<int, int>> on() const {
        std::set<std::pair<int, int>> s;
        for (int y = 0; y < p->u.body.height; ++y)
            for (int x = 0; x < p->u.body.width; ++x) {
                // Any nonzero value counts as set, so tests that care about the value itself must
                // read it separately.
                int32_t v = 0;
                EXPECT_EQ(pixrGetPixel(st, p, x, y, &v), 0);
                if (v) s.insert({x, y});
            }
        return s;
    }
};

using Pixels = std::set<std::pair<int, int>>;

// Both ends belong to the line, and expect lists just the points that fall inside the 16 by 8
// image.
struct LineCase {
    const char* what;
    int32_t x0, y0, x1, y1;
    Pixels expect;
};
// Halfway points go to the larger y in both directions: from (0,0) to (4,2), x = 1 lies at 0.5 and
// gives 1; from (0,2) to (4,0) it lies at 1.5 and gives 2. Swapping the ends must not change the
// pixels. In the last case the line's bounding box overlaps the image although x + y stays at
// -995, so comparing boxes is not enough to reject it.
const LineCase line_cases[] = {
    {"one pixel", 3, 3, 3, 3, {{3, 3}}},
    {"down, x-major", 0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
    {"reversed ends", 4, 2, 0, 0, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
    {"up, x-major", 0, 2, 4, 0, {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 0}}},
    {"y-major", 1, 0, 2, 3, {{1, 0}, {1, 1}, {2, 2}, {2, 3}}},
    {"vertical", 5, 1, 5, 3, {{5, 1}, {5, 2}, {5, 3}}},
    {"clipped horizontal", -10, 5, 20, 5, [] {
         Pixels p;
         for (int x = 0; x < 16; ++x) p.insert({x, 5});
         return p;
     }()},
    {"both left of the image", -5, 0, -1, 7, {}},
    {"misses the corner", -1000, 5, 5, -1000, {}},
};

TEST(PixrDrawLine, ExactPixelsAtEveryDepth) {
    State s;
    for (const auto& c : line_cases)
        for (int32_t depth : {1, 2, 4, 8}) {
            SCOPED_TRACE(std::string(c.what) + ", depth " + std::to_string(depth));
            Raster r(s.st, 16, 8, depth);
            // Gives 2, 14 and 254 for depths 2, 4 and 8, so writing all ones would be noticed. At
            // depth 1 the formula would give 0, which clears, hence the separate 1.
            const int32_t value = depth == 1 ? 1 : (1 << depth) - 2;
            ASSERT_EQ(pixrDrawLine(s.st, r.p, c.x0, c.y0, c.x1, c.y1, value), 0);
            EXPECT_EQ(r.on(), c.expect);
            for (const auto& [x, y] : c.expect) {
                int32_t v = 0;
                pixrGetPixel(s.st, r.p, x, y, &v);
                EXPECT_EQ(v, value);
            }
        }
}

TEST(PixrDrawLine, ValueZeroClearsAndBadDepth) {
    State s;
    Raster r(s.st, 40, 4, 1);
    ASSERT_EQ(pixrRasterOp(s.st, 0, 0, nullptr, RASTEROP_SET, 0, 0, 40, 4, r.p), 0);
    ASSERT_EQ(pixrDrawLine(s.st, r.p, 0, 0, 39, 3, 0), 0);
    // The line is x-major and 40 columns wide, so it clears one pixel in each column.
    EXPECT_EQ(r.on().size(), 160u - 40u);
    unsigned char buf[64] = {};
    EXPECT_EQ(ipDrawLine(s.st, buf, 64, 64, 3, 16, 0, 0, 0, 0, 1, 1, 1), IPS_BAD_PARAMETER);
}

TEST(FillSpan, TouchesOnlyTheSpan) {
    uint32_t row[3] = {0, 0, 0};
    // Both ends are included and bit 0 is a word's high bit: 30 to 33 takes the last two bits of
    // word 0 and the first two of word 1.
    ipFillSpan1(nullptr, row, 30, 33, 1);
    EXPECT_EQ(row[0], 0x3u);
    EXPECT_EQ(row[1], 0xC0000000u);
    ipFillSpan1(nullptr, row, 0, 95, 0x100);  // only the low byte counts: clears
    EXPECT_EQ(row[0] | row[1] | row[2], 0u);
    // Word 0 keeps its first 5 bits clear, word 1 fills up, and word 2 gets bits 64 to 70, seven
    // in all.
    ipFillSpan1(nullptr, row, 5, 70, 1);
    EXPECT_EQ(row[0], 0x07FFFFFFu);
    EXPECT_EQ(row[1], 0xFFFFFFFFu);
    EXPECT_EQ(row[2], 0xFE000000u);
}

TEST(PixrRasterOp, ChannelsAndWholeWordCopies) {
    State s;
    Raster three(s.st, 10, 4, 8, 32, 3), one(s.st, 10, 4, 8);
    EXPECT_EQ(pixrRasterOp(s.st, 0, 0, one.p, RASTEROP_SRC, 0, 0, 10, 4, three.p), IPW_CHANNELS_DIFFER);
    EXPECT_EQ(pixrRasterOp(s.st, 0, 0, three.p, RASTEROP_SRC, 0, 0, 10, 4, one.p), IPW_CHANNELS_DIFFER);

    // A full-width copy with code 24 moves whole words (128 pixels for 100); code 25 is
    // exact.
    for (RasterOpCode code : {RasterOpCode{RASTEROP_SRC}, RasterOpCode{RASTEROP_SRC | RASTEROP_NOCLIP}}) {
        Raster a(s.st, 100, 2, 1), b(s.st, 100, 2, 1);
        // Sets the whole framed area, 32 + 100 + 32 by 32 + 2 + 32, so the source has ones past
        // its width that a whole-word copy will carry along.
        ASSERT_EQ(pixrRasterOp(s.st, -32, -32, nullptr, RASTEROP_SET | RASTEROP_NOCLIP, -32, -32,
                               164, 66, a.p), 0);
        ASSERT_EQ(pixrRasterOp(s.st, 0, 0, a.p, code, 0, 0, 100, 2, b.p), 0);
        // Skips the 32 frame rows, then one word for the 32 one-bit pixels of the left frame.
        const auto* row = reinterpret_cast<const uint32_t*>(b.p->u.body.framedOrigin +
                                                            32 * b.p->u.body.stride) + 1;
        // Word 3 covers pixels 96 to 127. An exact copy sets only the four below 100, giving
        // 0xF0000000.
        EXPECT_EQ(row[3], code == RASTEROP_SRC ? 0xFFFFFFFFu : 0xF0000000u) << code;
    }
    // Depth 12 passes the record check and meets the dispatcher's refusal.
    Raster deep(s.st, 10, 2, 16, 32);
    deep.p->u.body.depth = 12;
    EXPECT_EQ(pixrRasterOp(s.st, 0, 0, nullptr, RASTEROP_SET, 0, 0, 10, 2, deep.p), IPS_BAD_DEPTH);
    // The real depth is put back so that the raster is destroyed with the record it was created
    // with.
    deep.p->u.body.depth = 16;
}

TEST(PixrPixels, AddressingAndErrors) {
    State s;
    Raster two(s.st, 12, 2, 2);
    // Pixel 5 of a 2-bit row is bits 5-4 of byte 1.
    auto* row = reinterpret_cast<uint32_t*>(two.p->u.body.framedOrigin + 32 * two.p->u.body.stride) + 2;
    // Pixel 5 starts 10 bits from the top, so its value 3 is shifted left by 20.
    row[0] = 0x00300000u;
    int32_t v = -1;
    ASSERT_EQ(pixrGetPixel(s.st, two.p, 5, 0, &v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(pixrGetPixel(s.st, two.p, 5, 0, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrGetPixel(s.st, two.p, 12, 0, &v), IPW_OUT_OF_BOUNDS);
    EXPECT_EQ(pixrGetPixel(s.st, two.p, 0, -1, &v), IPW_OUT_OF_BOUNDS);
    Raster plain(s.st, 12, 2, 1, 0);
    EXPECT_EQ(pixrGetPixel(s.st, plain.p, 0, 0, &v), PIXR_FRAME_REQUIRED);

    Raster bits(s.st, 40, 2, 1);
    // Pixel 33 lies in the row's second word, and 7 must set just that one bit.
    ASSERT_EQ(pixrSetPixel(s.st, bits.p, 33, 1, 7), 0);
    EXPECT_EQ(bits.on(), (Pixels{{33, 1}}));
    Raster colour(s.st, 5, 2, 8, 32, 3);
    // One call writes all three channels, and 0x1FF must come back as 0xFF in each.
    ASSERT_EQ(pixrSetPixel(s.st, colour.p, 2, 1, 0x1FF), 0);
    for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(pixrGetPixel(s.st, colour.p->u.channels[c], 2, 1, &v), 0);
        EXPECT_EQ(v, 0xFF);
    }
    // Depth 2 can be read by pixrGetPixel but is refused for writing.
    EXPECT_EQ(pixrSetPixel(s.st, two.p, 0, 0, 1), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrSetPixel(s.st, bits.p, 40, 0, 1), IPW_OUT_OF_BOUNDS);
}

}  // namespace
