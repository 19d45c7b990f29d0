// Page descriptors of the JBIG2 library from packed rows and back: the frame and word
// order must bring every row back unchanged, across word boundaries; and a page coded
// losslessly by the JBIG2 library from its descriptor comes back from the library's
// decoder through stripAndFlip as its rows, which jbig2dec decodes the same stream to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipw_state.h"
#include "jbt_dec.h"
#include "pagedesc.h"
#include "qeng_memory.h"
#include "testsupport.h"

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

// A page of repeated glyphs, some on the last row and at the right edge, so that the
// coder finds shared symbols and the frame's edges matter.
std::vector<uint8_t> glyph_page(int32_t width, int32_t height, int32_t row_bytes) {
    std::vector<uint8_t> rows(size_t(row_bytes) * size_t(height));
    const auto set = [&](int32_t x, int32_t y) {
        if (x >= 0 && x < width && y >= 0 && y < height) rows[size_t(y * row_bytes + x / 8)] |= uint8_t(0x80 >> (x % 8));
    };
    for (int32_t gy = 3, line = 0; gy < height; gy += 14, ++line)
        for (int32_t gx = 2 + line * 3; gx < width; gx += 11) {
            const int kind = (gx / 11 + line) % 3;
            for (int32_t y = 0; y < 11; ++y)
                for (int32_t x = 0; x < 8; ++x)
                    if ((kind == 0 && (x < 2 || y < 2)) || (kind == 1 && (x + y) % 4 == 0) ||
                        (kind == 2 && (y == 5 || x == 3 || y == 10)))
                        set(gx + x, gy + y);
        }
    return rows;
}

std::vector<uint8_t> take_block(JbtApiBlock& b) {
    std::vector<uint8_t> v(b.data, b.data + b.length);
    std::free(b.data);
    b = JbtApiBlock{};
    return v;
}

TEST(PageDesc, LosslessJbig2RoundTripGivesTheRows) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    testsupport::IpwState s;
    constexpr int32_t width = 203, height = 61, row_bytes = (width + 7) / 8;
    const std::vector<uint8_t> rows = glyph_page(width, height, row_bytes);
    JbtPageDesc page{};
    ASSERT_EQ(convertBuffToJbtPageDesc(&page, s.st, width, height, row_bytes, rows.data()), 1);
    // The values the PDF library passes; matching only identical symbols.
    const JbtApiParams params{1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 2, 1, -1, 0, 1};
    const JbtMatchOptions lossless{1.0f, 3, 1, 1, 10000, 10000, 10, 0, 8, 3, 6, 6, 2.0f, 0, 0, 0, nullptr, nullptr, nullptr};
    JbtApiHandle* coder = nullptr;
    ASSERT_EQ(JbtApi_init(&coder, nullptr, nullptr, &params, &lossless, nullptr, nullptr), 0);
    uint8_t full = 1;
    JbtApiBlock block{};
    EXPECT_EQ(JbtApi_startSection(coder), 0);
    EXPECT_EQ(JbtApi_addMonoPage(coder, &page, &full), 0);
    EXPECT_EQ(JbtApi_endSectionGetDict(coder, 0, &block), 0);
    const std::vector<uint8_t> globals = take_block(block);
    EXPECT_EQ(JbtApi_getNextPosBlock(coder, &block), 0);
    const std::vector<uint8_t> stream = take_block(block);
    EXPECT_EQ(JbtApi_close(coder), 0);
    qeng_internal_free(page.data);
    ASSERT_FALSE(stream.empty());

    JbtDecoder* dec = nullptr;
    ASSERT_EQ(JbtDec_init(&dec, nullptr, nullptr), 0);
    void* dict = nullptr;
    JbtAdtList* list = nullptr;
    if (!globals.empty()) {
        EXPECT_EQ(JbtDec_decodeDict(dec, globals.data(), globals.size(), &dict), 0);
    }
    EXPECT_EQ(JbtDec_buildDictList(dec, &list, dict), 0);
    void* framed = nullptr;
    int32_t stride = 0;
    ASSERT_EQ(getSimPixrBuff(&framed, s.st, width, height, &stride), 1);
    // Rendered at the image's first word and clipped to the page: a clip of width + 64 by
    // height + 64 from there would reach 32 rows past the buffer's end.
    auto* origin = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(framed) + 32 * size_t(stride) + 4);
    EXPECT_EQ(JbtDec_renderBinaryImage(dec, list, stream.data(), stream.size(), origin, width, height, stride / 4), 0);
    JbtDec_close(&dec);
    JbtPageDesc back{framed, width, height, stride, 300, 300};
    int32_t size = 0, out_row = 0;
    ASSERT_EQ(stripAndFlip(&back, s.st, width, height, 0, stride, &size, &out_row), 1);
    ASSERT_EQ(size, row_bytes * height);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(back.data), static_cast<uint8_t*>(back.data) + size), rows);
    qeng_internal_free(back.data);

    // jbig2dec's page of the same stream, a PBM with rows packed as ours.
    testsupport::TempDir dir;
    std::vector<unsigned char> whole(globals.begin(), globals.end());
    whole.insert(whole.end(), stream.begin(), stream.end());
    testsupport::write_file(dir / "page.jb2", whole);
    std::string said;
    ASSERT_EQ(testsupport::run("jbig2dec -e -t pbm -o " + (dir / "page.pbm").string() + " " +
                                   (dir / "page.jb2").string() + " 2>&1",
                               &said),
              0)
        << said;
    const std::vector<unsigned char> pbm = testsupport::read_file(dir / "page.pbm");
    ASSERT_GE(pbm.size(), rows.size());
    EXPECT_EQ(std::vector<uint8_t>(pbm.end() - std::ptrdiff_t(rows.size()), pbm.end()), rows);
}

}  // namespace
