// Byte order of raster words and plane interleave: both word-routine forms, row pairing of
// bottom-up and top-down buffers, the band-run swap of a raster area, and planes.
#include "ipw_state.h"
#include "ip_byteorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using State = testsupport::IpwState;

// The builder names only label the trace. Both plain forms, and both inverted forms, are held to
// one expected result computed byte by byte here, so agreement between them follows without
// comparing their outputs directly.
TEST(ByteOrder, WordRoutinesAgreeAndInvert) {
    struct Form { const char* what; IPWordRoutine fn; bool invert; };
    const Form forms[] = {
        {"386", ipSwapWordBytes386, false}, {"bswap", ipSwapWordBytesBswap, false},
        {"386 inverted", ipSwapInvertWordBytes386, true}, {"bswap inverted", ipSwapInvertWordBytesBswap, true},
    };
    std::vector<uint8_t> src(4 * 19);
    // Bytes run from 1 to 76 without repeats, so a byte taken from the wrong place in a word, or
    // from another word, shows up as a mismatch.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        std::vector<uint8_t> dst(src.size(), 0xEE);
        f.fn(nullptr, src.data(), dst.data(), 19);  // 19: two passes of eight and a rest
        for (std::size_t w = 0; w < 19; ++w)
            for (std::size_t k = 0; k < 4; ++k) {
                // Byte k of a word comes from byte 3 - k: in word 1, dst[4] must equal src[7],
                // which is 8. The cast below cuts the complement back to a byte, since ~ works on
                // int.
                const uint8_t expect = src[4 * w + 3 - k];
                EXPECT_EQ(dst[4 * w + k], f.invert ? static_cast<uint8_t>(~expect) : expect);
            }
        std::vector<uint8_t> same = src;
        // A count of zero must leave the buffer alone, even with source and destination the same.
        f.fn(nullptr, same.data(), same.data(), 0);
        EXPECT_EQ(same, src);
        f.fn(nullptr, same.data(), same.data(), 19);  // in place
        EXPECT_EQ(same, dst);
    }
    const uint8_t one[4] = {1, 2, 3, 4};
    uint8_t out[4];
    // Reversal gives 4, 3, 2, 1, and the complements of those are FB, FC, FD, FE.
    ipSwapInvertWordBytesBswap(nullptr, one, out, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xFB, 0xFC, 0xFD, 0xFE}));
}

TEST(ByteOrder, SwapRasterBytesConvertsWholeWordsOfEachRow) {
    State s;
    // 33 pixels of 1 bit: two words per row; the third word of each row stays.
    std::vector<uint32_t> area{0x01020304, 0x05060708, 0xAAAAAAAA, 0x11223344, 0x55667788, 0xBBBBBBBB};
    // The stride of 12 bytes makes three words a row, while 33 one-bit pixels round up to two.
    ASSERT_EQ(ipSwapRasterBytes(s.st, area.data(), 12, 33, 2, 1), 0);
    EXPECT_EQ(area, (std::vector<uint32_t>{0x04030201, 0x08070605, 0xAAAAAAAA, 0x44332211,
                                           0x88776655, 0xBBBBBBBB}));
    EXPECT_EQ(ipSwapRasterBytes(nullptr, area.data(), 12, 33, 2, 1), IPS_NO_MEMORY);
}

TEST(ByteOrder, SwapRasterRowsPairsRows) {
    State s;
    std::vector<uint32_t> raster{0x01, 0x02, 0x03};  // three rows of one word
    std::vector<uint32_t> buffer(3, 0);
    // With a positive height the rows pair in opposite order, so raster row 2 (0x03) becomes
    // buffer row 0 as 0x03000000.
    ASSERT_EQ(ipSwapRasterRows(s.st, buffer.data(), raster.data(), 3, 0, 4, 4, 1), 0);
    EXPECT_EQ(buffer, (std::vector<uint32_t>{0x03000000, 0x02000000, 0x01000000}));
    // A negative height keeps the row order. The 1 after it asks for inversion on top of the byte
    // swap.
    ASSERT_EQ(ipSwapRasterRows(s.st, buffer.data(), raster.data(), -3, 1, 4, 4, 1), 0);
    EXPECT_EQ(buffer, (std::vector<uint32_t>{~0x01000000u, ~0x02000000u, ~0x03000000u}));
    std::vector<uint32_t> back(3, 0);
    // The last argument 0 turns the copy round, from buffer to raster. Inverting and swapping a
    // second time cancels the first, so the starting values return.
    ASSERT_EQ(ipSwapRasterRows(s.st, buffer.data(), back.data(), -3, 1, 4, 4, 0), 0);
    EXPECT_EQ(back, raster);
}

TEST(ByteOrder, PlanesInterleaveAndSplitBack) {
    State s;
    // Eight pixels fill both plane words, five end inside the second word and one ends inside the
    // first.
    for (intptr_t pixels : {5, 8, 1}) {
        SCOPED_TRACE(pixels);
        uint32_t a[2] = {}, b[2] = {}, c[2] = {};
        for (intptr_t i = 0; i < pixels; ++i) {
            // Planes keep pixel 0 in the top byte of a word, which is byte 3 in little-endian
            // memory: i ^ 3 sends pixels 0, 1, 4 to bytes 3, 2, 7.
            reinterpret_cast<uint8_t*>(a)[i ^ 3] = static_cast<uint8_t>(1 + i);
            reinterpret_cast<uint8_t*>(b)[i ^ 3] = static_cast<uint8_t>(11 + i);
            reinterpret_cast<uint8_t*>(c)[i ^ 3] = static_cast<uint8_t>(21 + i);
        }
        std::vector<uint8_t> row(3 * pixels);
        ipInterleave3Row(s.st, row.data(), a, b, c, pixels);
        for (intptr_t i = 0; i < pixels; ++i) {
            // Each pixel takes its bytes in the order c, b, a, the reverse of the argument order.
            EXPECT_EQ(row[3 * i], 21 + i);
            EXPECT_EQ(row[3 * i + 1], 11 + i);
            EXPECT_EQ(row[3 * i + 2], 1 + i);
        }
        uint32_t a2[2] = {}, b2[2] = {}, c2[2] = {};
        ipDeinterleave3Row(s.st, row.data(), a2, b2, c2, pixels);
        // The comparison spans both words, so plane bytes past the last pixel must be zero after
        // the split as well.
        EXPECT_EQ(std::memcmp(a, a2, sizeof a), 0);
        EXPECT_EQ(std::memcmp(b, b2, sizeof b), 0);
        EXPECT_EQ(std::memcmp(c, c2, sizeof c), 0);
    }
    IPWordRoutine w = nullptr;
    IPPlaneRoutine p = nullptr;
    // These arguments select a plane routine, so passing only the word output is refused.
    EXPECT_EQ(ipGetRowConverter(s.st, 0, 1, 1, &w, nullptr), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipGetRowConverter(s.st, 0, 1, 1, nullptr, &p), 0);
    EXPECT_EQ(p, ipInterleave3Row);
    EXPECT_EQ(ipGetRowConverter(s.st, 1, 0, 0, &w, nullptr), 0);
    ASSERT_NE(w, nullptr);
    uint32_t v = 0x01020304, o = 0;
    w(s.st, &v, &o, 1);
    // The converter found here both swaps and inverts: 0x01020304 becomes 0x04030201, then its
    // complement.
    EXPECT_EQ(o, ~0x04030201u);
}

TEST(ByteOrder, InvertedWordCopy) {
    State s;
    const uint32_t src[3] = {0x0F0F0F0F, 0, 0xFFFFFFFF};
    // Starting values differ from the expected ones, so a word that is skipped would be noticed.
    uint32_t dst[3] = {1, 2, 3};
    ipCopyWordsInverted(s.st, src, dst, 3);
    EXPECT_EQ(dst[0], 0xF0F0F0F0u);
    EXPECT_EQ(dst[1], 0xFFFFFFFFu);
    EXPECT_EQ(dst[2], 0u);
    ipCopyWords(s.st, src, dst, 3);
    EXPECT_EQ(std::memcmp(src, dst, sizeof dst), 0);
}

}  // namespace
