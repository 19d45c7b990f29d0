// Page descriptors of the JBIG2 library from packed rows and back: the frame and word
// order must bring every row back unchanged, across word boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipw_state.h"
#include "pagedesc.h"
#include "qeng_memory.h"

namespace {

std::vector<uint8_t> pattern(int32_t width, int32_t height, int32_t row_bytes) {
    std::vector<uint8_t> rows(size_t(row_bytes) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if ((x * 7 + y * 3) % 5 < 2 || x == width - 1)
                rows[size_t(y * row_bytes + x / 8)] |= uint8_t(0x80 >> (x % 8));
    return rows;
}

TEST(PageDesc, RowsComeBackThroughTheFramedRaster) {
    testsupport::IpwState s;
    for (int32_t width : {1, 10, 31, 32, 33, 37, 100}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const int32_t height = 5, row_bytes = (width + 7) / 8;
        const auto rows = pattern(width, height, row_bytes);
        JbtPageDesc d{};
        ASSERT_EQ(convertBuffToJbtPageDesc(&d, s.st, width, height, row_bytes, rows.data()), 1);
        EXPECT_EQ(d.width, width);
        EXPECT_EQ(d.height, height);
        EXPECT_EQ(d.xResolution, 300);
        EXPECT_EQ(d.bytesPerRow % 4, 0);
        // The framed raster holds pixel (x, y) at word x + 32 of row y + 32, high bit first.
        auto* words = static_cast<const uint8_t*>(d.data);
        const int32_t x = width - 1, y = 2;
        const size_t word = size_t(y + 32) * size_t(d.bytesPerRow) + size_t((x + 32) / 32) * 4;
        const uint32_t w = uint32_t(words[word]) | uint32_t(words[word + 1]) << 8 |
                           uint32_t(words[word + 2]) << 16 | uint32_t(words[word + 3]) << 24;
        EXPECT_NE(w & (0x80000000u >> ((x + 32) % 32)), 0u);
        int32_t size = 0, out_row = 0;
        ASSERT_EQ(stripAndFlip(&d, s.st, width, height, 0, d.bytesPerRow, &size, &out_row), 1);
        EXPECT_EQ(out_row, row_bytes);
        EXPECT_EQ(size, row_bytes * height);
        EXPECT_EQ(std::memcmp(d.data, rows.data(), rows.size()), 0);
        qeng_internal_free(d.data);
    }
}

TEST(PageDesc, Refusals) {
    testsupport::IpwState s;
    const uint8_t rows[10] = {};
    JbtPageDesc d{};
    d.width = 77;
    EXPECT_EQ(convertBuffToJbtPageDesc(&d, nullptr, 10, 5, 2, rows), 0);
    EXPECT_EQ(d.width, 77);  // left alone
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(convertBuffToJbtPageDesc(&d, s.st, 0, 5, 2, rows), 0);
    EXPECT_EQ(convertBuffToJbtPageDesc(&d, s.st, 10, 5, 1, rows), 0);  // rows shorter than the width
    EXPECT_EQ(convertBuffToJbtPageDesc(&d, s.st, 0x7FFFFFF0, 0x7FFFFFF0, 0x10000000, rows), 0);
    void* buffer = nullptr;
    int32_t stride = 0;
    EXPECT_EQ(getSimPixrBuff(&buffer, nullptr, 10, 5, &stride), 0);
    EXPECT_EQ(getSimPixrBuff(&buffer, s.st, 0x7FFFFFF0, 0x7FFFFFF0, &stride), 0);
    ASSERT_EQ(getSimPixrBuff(&buffer, s.st, 10, 5, &stride), 1);
    EXPECT_GE(stride, 12);  // at least 10 + 64 pixels in 32-bit words
    EXPECT_EQ(stride % 4, 0);
    int32_t size = 0, row = 0;
    JbtPageDesc page{buffer, 10, 5, stride, 300, 300};
    EXPECT_EQ(stripAndFlip(&page, nullptr, 10, 5, 0, stride, &size, &row), 0);
    EXPECT_EQ(stripAndFlip(&page, s.st, 10, 5, 0, 4, &size, &row), 0);  // stride too short
    EXPECT_EQ(page.data, buffer);
    ASSERT_EQ(stripAndFlip(&page, s.st, 10, 5, 0, stride, &size, &row), 1);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(size, 10);
    qeng_internal_free(page.data);
}

}  // namespace
