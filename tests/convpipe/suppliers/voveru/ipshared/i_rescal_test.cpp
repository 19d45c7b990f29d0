// Nearest-neighbour rescaling context: sizes, the sampled columns and rows against the
// 16.16 rule computed independently in 64 bits, the shift tables of 2- and 4-bit pixels,
// and the refusals.
#include "iprescale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// sw and sh are the source size, stride is the source row length in bytes, and w and h are the
// destination size.
struct Case { const char* what; int32_t depth, sw, sh, stride, w, h; };
const Case cases[] = {
    {"doubling 1-bit", 1, 5, 3, 12, 10, 6},
    {"halving 8-bit", 8, 40, 20, 112, 20, 10},
    {"odd ratio 4-bit", 4, 37, 11, 52, 23, 29},
    {"2-bit to one pixel", 2, 300, 7, 96, 1, 1},
    {"large 8-bit", 8, 32767, 5, 32832, 3001, 4},
};

TEST(RescaleContext, TablesFollowTheSamplingRule) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t size = 0;
        ASSERT_EQ(ipRescaleContextSize(nullptr, c.depth, c.w, c.h, &size), 0);
        const bool narrow = c.depth == 2 || c.depth == 4;
        // Six header words take 24 bytes, followed by one word per column and per row. Narrow
        // depths add one shift byte per column: 4-bit 23 x 29 gives 24 + 92 + 116 + 23 = 255.
        EXPECT_EQ(size, 24 + 4 * c.w + 4 * c.h + (narrow ? c.w : 0));
        // Rounds the bytes up to whole words, 255 giving 64. The -1 fill makes an entry that was
        // not written fail the comparisons below.
        std::vector<int32_t> ctx(static_cast<std::size_t>(size + 3) / 4, -1);
        ASSERT_EQ(ipRescaleInit(nullptr, c.sw, c.sh, c.stride, c.depth, c.w, c.h, size, ctx.data()), 0);
        EXPECT_EQ(ctx[0], c.w);
        EXPECT_EQ(ctx[1], 4 * c.w);
        EXPECT_EQ(ctx[2], c.h);
        EXPECT_EQ(ctx[3], 4 * c.h);
        EXPECT_EQ(ctx[4], narrow ? c.w : 0);
        EXPECT_EQ(ctx[5], ctx[4]);
        // Steps are truncated 16.16 fractions: 40 columns to 20 give 131072, so destination column
        // i samples source column 2i.
        const int64_t sx = int64_t{c.sw} * 65536 / c.w, sy = int64_t{c.sh} * 65536 / c.h;
        const auto* shifts = reinterpret_cast<const uint8_t*>(ctx.data() + 6 + c.w + c.h);
        for (int32_t i = 0; i < c.w; ++i) {
            const int64_t col = i * sx / 65536;
            ASSERT_LT(col, c.sw);
            if (c.depth == 4) {
                // Two pixels share a byte with the even one in the high nibble, so column 5 is
                // byte 2 with shift 0.
                ASSERT_EQ(ctx[6 + i], col >> 1) << i;
                ASSERT_EQ(shifts[i], col % 2 ? 0 : 4) << i;
            } else if (c.depth == 2) {
                ASSERT_EQ(ctx[6 + i], col >> 2) << i;
                // Four pixels share a byte, first one highest, so column 0 needs shift 6.
                ASSERT_EQ(shifts[i], (3 - col % 4) * 2) << i;
            } else {
                ASSERT_EQ(ctx[6 + i], col) << i;
            }
        }
        for (int32_t j = 0; j < c.h; ++j) {
            const int64_t row = j * sy / 65536;
            ASSERT_LT(row, c.sh);
            // Row entries are byte offsets into the source, not row numbers.
            ASSERT_EQ(ctx[6 + c.w + j], row * c.stride) << j;
        }
    }
}

TEST(RescaleContext, Refusals) {
    int32_t size = 0;
    EXPECT_EQ(ipRescaleContextSize(nullptr, 3, 10, 10, &size), IPS_BAD_DEPTH);
    EXPECT_EQ(ipRescaleContextSize(nullptr, 8, 0, 10, &size), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRescaleContextSize(nullptr, 8, 10, 10, nullptr), IPS_BAD_PARAMETER);
    // Four bytes for each of these columns would not fit the 32-bit size.
    EXPECT_EQ(ipRescaleContextSize(nullptr, 8, 0x7FFFFFFF, 10, &size), IPS_BAD_PARAMETER);
    ASSERT_EQ(ipRescaleContextSize(nullptr, 4, 10, 10, &size), 0);
    // The sevens are compared at the end, so a refused call that wrote anything shows up.
    std::vector<int32_t> ctx(64, 7);
    const std::vector<int32_t> before = ctx;
    EXPECT_EQ(ipRescaleInit(nullptr, 20, 20, 16, 4, 10, 10, size - 1, ctx.data()), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRescaleInit(nullptr, 20, 20, 16, 4, 10, 10, size, nullptr), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRescaleInit(nullptr, 20, 20, 16, 16, 10, 10, size, ctx.data()), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRescaleInit(nullptr, 40000, 20, 16, 4, 10, 10, size, ctx.data()), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRescaleInit(nullptr, 0, 20, 16, 4, 10, 10, size, ctx.data()), IPS_BAD_PARAMETER);
    EXPECT_EQ(ctx, before);
}

}  // namespace
