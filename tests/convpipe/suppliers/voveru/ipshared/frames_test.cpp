// Framed rasters: stride, size and alignment rules, tail bits, frames and margins, copies
// into framed buffers, and the native byte order of rows.
#include "ip_frames.h"

#include "ipkernelunit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how framed rasters are laid out, cleared and copied, and how rows move between native
// byte order and 32-bit raster words. A State owns one library state and picks the alignment unit,
// 32 bytes when wide and 4 otherwise; the tests pass it to the calls they check. The geometry
// tests come first, because the later ones rely on the same layout: a 32-pixel frame, rows padded
// to whole units and the leftmost pixel in the top bit of its word. Most buffers are prefilled
// with a nonzero pattern, so both a missed clear and a stray write show up.
struct State {
    IPWState* st = nullptr;
    explicit State(int wide = 1) {
        EXPECT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr, &st),
                  0);
        ipSetWideKernels(st, wide);
    }
    ~State() { ipwDestroyState(&st); }
};

struct StrideCase {
    const char* what;
    int wide;
    int32_t width, height, depth, frame, stride;
    intptr_t size;
};
// The stride is the framed row rounded up to the unit, and the size is stride times the padded row
// count plus one unit. In the first case 100 + 64 bits need 21 bytes, so 24, and 50 + 64 rows
// become 128. In the last, 164 bytes become 192 and 74 rows become 96.
const StrideCase stride_cases[] = {
    {"1-bit, frame 32, 4-byte unit", 0, 100, 50, 1, 32, 24, 24 * 128 + 4},
    {"1-bit, no frame, wide", 1, 100, 10, 1, 0, 32, 32 * 256 + 32},
    {"1-bit, no frame, 4-byte unit", 0, 100, 10, 1, 0, 16, 16 * 32 + 4},
    {"8-bit, frame 32, wide", 1, 100, 10, 8, 32, 192, 192 * 96 + 32},
};

TEST(Frames, StrideExamples) {
    for (const auto& c : stride_cases) {
        SCOPED_TRACE(c.what);
        State s(c.wide);
        int32_t stride = 0;
        intptr_t size = 0;
        ASSERT_EQ(ipComputeStride(s.st, c.width, c.height, c.depth, c.frame, &stride, &size), 0);
        EXPECT_EQ(stride, c.stride);
        EXPECT_EQ(size, c.size);
    }
}

// The rules every layout must keep, for every depth, frame and unit.
TEST(Frames, StrideSizeAndAlignmentRules) {
    for (int wide : {0, 1}) {
        State s(wide);
        const int64_t u = wide ? 32 : 4;
        for (int32_t depth : {1, 2, 4, 8, 16, 32})
            for (int32_t frame : {0, 32})
                for (int32_t width : {1, 7, 31, 32, 33, 100, 257})
                    for (int32_t height : {1, 3, 64}) {
                        SCOPED_TRACE("wide " + std::to_string(wide) + " depth " +
                                     std::to_string(depth) + " frame " + std::to_string(frame) +
                                     " " + std::to_string(width) + "x" + std::to_string(height));
                        int32_t stride = 0;
                        intptr_t size = 0;
                        ASSERT_EQ(ipComputeStride(s.st, width, height, depth, frame, &stride, &size), 0);
                        EXPECT_EQ(stride % u, 0);
                        EXPECT_GE(int64_t{stride} * 8, int64_t{width + 2 * frame} * depth);
                        // An upper bound as well, so that needless padding fails too: the slack
                        // stays below one unit plus 32 bits.
                        EXPECT_LT(int64_t{stride} * 8, int64_t{width + 2 * frame} * depth + 8 * u + 32);
                        // Taking the spare unit off the size leaves whole rows. Their count is
                        // padded until rows * depth is a multiple of 8 * u bits: with the 4-byte
                        // unit that means 32 rows at depth 1 and 4 rows at depth 8.
                        const int64_t rows = (size - u) / stride;
                        EXPECT_EQ((size - u) % stride, 0);
                        EXPECT_GE(rows, height + 2 * frame);
                        EXPECT_EQ(rows * depth % (8 * u), 0);
                        // any buffer address: the image origin lands on a unit and inside
                        std::vector<unsigned char> buf(static_cast<std::size_t>(size) + 8);
                        // The vector has 8 bytes beyond size, so a base moved by up to 7 still has
                        // size bytes behind it.
                        for (std::size_t shift = 0; shift < 8; ++shift) {
                            const unsigned char* base = buf.data() + shift;
                            intptr_t align = 0, image = 0;
                            ASSERT_EQ(ipComputeAlignOffset(s.st, base, 0, depth, frame, &align), 0);
                            ASSERT_EQ(ipComputeImageOffset(s.st, base, stride, depth, frame, &image), 0);
                            EXPECT_LT(align, u);
                            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base + image) % u, 0u);
                            // The alignment offset is below u, and the spare unit in the size is
                            // what pays for it.
                            const int64_t framed_end =
                                align + int64_t{stride} * (height + 2 * frame);
                            EXPECT_LE(framed_end, size);  // the framed area fits the buffer from base
                        }
                    }
    }
}

TEST(Frames, GeometryRefusals) {
    State s;
    int32_t stride;
    intptr_t size;
    EXPECT_EQ(ipComputeStride(s.st, 10, 10, 1, 0, nullptr, &size), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipComputeStride(s.st, -1, 10, 1, 0, &stride, &size), IPS_BAD_PARAMETER);
    // The framed row alone would take about 2^33 bytes, far beyond an int32_t stride, so the
    // geometry must be refused rather than wrapped.
    EXPECT_EQ(ipComputeStride(s.st, 0x7FFFFFFF, 0x7FFFFFFF, 32, 32, &stride, &size),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(ipComputeAlignOffset(s.st, nullptr, 0, 1, 0, nullptr), IPS_BAD_PARAMETER);
}

TEST(Frames, ClearRightEdge) {
    State s;
    struct Case { int32_t width, depth; uint32_t word2; };
    // Rows are four words long. 65 one-bit pixels put one bit in word 2, which leaves 0x80000000;
    // 9 bytes put one byte there, which leaves 0xFF000000. Widths 64 and 12 end exactly on a word,
    // so there is no tail and nothing may change.
    const Case cases[] = {{64, 1, 0xFFFFFFFFu}, {65, 1, 0x80000000u}, {9, 8, 0xFF000000u},
                          {12, 8, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        std::vector<uint32_t> rows(4 * 3, 0xFFFFFFFFu);
        ASSERT_EQ(ipClearRightEdge(s.st, rows.data(), c.width, 3, 16, c.depth), 0);
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(rows[4 * r + 2], c.word2);
            EXPECT_EQ(rows[4 * r + 3], 0xFFFFFFFFu);  // past the last word: not touched
        }
    }
    std::vector<uint32_t> rows(4, 0xFFFFFFFFu);
    // Depth 16 is refused although 48 bits would leave a tail, and the row must come back
    // unchanged.
    EXPECT_EQ(ipClearRightEdge(s.st, rows.data(), 3, 1, 16, 16), IPS_BAD_PARAMETER);
    EXPECT_EQ(rows, std::vector<uint32_t>(4, 0xFFFFFFFFu));
}

// 1-bit pixel (x, y) of a framed buffer, image coordinates.
int pixel(const std::vector<uint32_t>& b, int32_t stride, int32_t x, int32_t y) {
    // The frame is 32 rows and 32 pixels, one whole word at this depth. With a stride of 16, image
    // pixel (0, 0) is the top bit of word 32 * 4 + 1 = 129.
    const int64_t fx = x + 32, fy = y + 32;
    return (b[static_cast<std::size_t>(fy * stride / 4 + fx / 32)] >> (31 - fx % 32)) & 1;
}

TEST(Frames, ClearFrameAndMargins) {
    State s(0);
    for (int32_t width : {40, 64}) {
        const int32_t fw = width + 64, fh = 5 + 64;
        const int32_t stride = (fw + 31) / 32 * 4;
        std::vector<uint32_t> buf(static_cast<std::size_t>(stride / 4 * fh), 0xFFFFFFFFu);
        // The size passed is the framed one; the last two arguments are the right margin of 5
        // pixels and the lower margin of 2 rows.
        ASSERT_EQ(ipClearFrameMargins(s.st, buf.data(), fw, fh, stride, 1, 5, 2), 0);
        for (int32_t y = -32; y < 5 + 32; ++y)
            for (int32_t x = -32; x < width + 32; ++x) {
                // Width 40 ends 8 bits into a word, so the other 24 bits, x = 40 to 63, are
                // cleared and cover the 5-pixel margin. Width 64 ends on a word boundary, so
                // exactly x = 64 to 68 are cleared.
                const bool right = y >= 0 && y < 5 && x >= width &&
                                   x < (width == 40 ? 64 : width + 5);
                // The lower margin runs across the whole framed width, left and right frame
                // included.
                const bool below = y >= 5 && y < 7;
                ASSERT_EQ(pixel(buf, stride, x, y), right || below ? 0 : 1)
                    << "width " << width << " at " << x << "," << y;
            }
        // Works on the buffer the margin call left: the image is still all ones, so it must
        // survive while the rest turns to zero.
        ASSERT_EQ(ipClearFrame(s.st, buf.data(), fw, fh, stride, 1), 0);
        for (int32_t y = -32; y < 5 + 32; ++y)
            for (int32_t x = -32; x < width + 32; ++x) {
                const bool image = x >= 0 && x < width && y >= 0 && y < 5;
                ASSERT_EQ(pixel(buf, stride, x, y), image ? 1 : 0) << x << "," << y;
            }
    }
    // 65 rows of 12 bytes would need 195 words and the buffer has 64, so the refusal has to come
    // before the first write.
    std::vector<uint32_t> buf(64);
    EXPECT_EQ(ipClearFrameMargins(s.st, buf.data(), 96, 65, 12, 32, 1, 1), IPS_BAD_PARAMETER);
}

TEST(Frames, CopyRowsToFramedClearsTailAndFrame) {
    State s(0);
    const int32_t width = 33, height = 3;
    int32_t stride;
    intptr_t size;
    ASSERT_EQ(ipComputeStride(s.st, width, height, 1, 32, &stride, &size), 0);
    // plain rows in word order: two words per row, every pixel set
    std::vector<uint32_t> plain(2 * height, 0xFFFFFFFFu);
    // 33 + 64 bits give a 16-byte stride. The 0xA5 fill makes frame bits that were not cleared
    // visible.
    std::vector<uint32_t> framed(static_cast<std::size_t>(size / 4 + 1), 0xA5A5A5A5u);
    // Bits 33 to 63 of each plain row are set as well, although they lie outside the image; they
    // must not reach the framed buffer.
    ASSERT_EQ(ipCopyRowsToFramed(s.st, plain.data(), width, height, 1, 8, framed.data()), 0);
    for (int32_t y = -32; y < height + 32; ++y)
        for (int32_t x = -32; x < width + 31; ++x)
            ASSERT_EQ(pixel(framed, stride, x, y), x >= 0 && x < width && y >= 0 && y < height)
                << x << "," << y;
    // and back out: the image pixels come back, the tail bits are 0
    std::vector<uint32_t> back(2 * height, 0x12345678u);
    // Takes the framed size, unlike the copy in, which takes the image size.
    ASSERT_EQ(ipCopyFramedToPlain(s.st, framed.data(), width + 64, height + 64, 1, stride,
                                  back.data(), 8),
              0);
    for (int r = 0; r < height; ++r) {
        EXPECT_EQ(back[2 * r], 0xFFFFFFFFu);
        // Pixel 32 is the top bit of the second word; the 31 bits after it are cleared, not left
        // at the old pattern.
        EXPECT_EQ(back[2 * r + 1], 0x80000000u);
    }
}

// Raster byte k of a row is the byte at (row + k) XOR 3.
unsigned char raster_byte(const std::vector<uint32_t>& r, std::size_t row_start, std::size_t k) {
    // On a little-endian host byte 3 of a word is its most significant, so k = 0 to 3 read bytes
    // 3, 2, 1, 0 and k = 4 reads byte 7. The row start must be a multiple of 4 for this to hold.
    return reinterpret_cast<const unsigned char*>(r.data())[(row_start + k) ^ 3u];
}

TEST(NativeOrder, RoundTripsEveryWidthBothWays) {
    State s;
    for (int32_t depth : {1, 8})
        for (int32_t width = 1; width <= 70; ++width)
            for (int complement : {0, 1})
                for (int32_t native_stride_sign : {1, -1}) {
                    SCOPED_TRACE("depth " + std::to_string(depth) + " width " +
                                 std::to_string(width) + " complement " +
                                 std::to_string(complement) + " stride sign " +
                                 std::to_string(native_stride_sign));
                    const int32_t row_bytes = (width * depth + 7) / 8, rows = 3;
                    // Native rows are 3 bytes longer than their data, so their starts fall on
                    // changing alignments. Raster rows are whole words plus 8 bytes, room for a
                    // 4-byte pad on both sides. For 2 data bytes the strides are 5 and 12.
                    const int32_t nstride = row_bytes + 3, rstride = (row_bytes + 3) / 4 * 4 + 8;
                    std::vector<unsigned char> native(static_cast<std::size_t>(nstride * rows + 1));
                    // 37 is odd, so the pattern takes 256 different values before it repeats, and
                    // a byte from the wrong place is noticed.
                    for (std::size_t i = 0; i < native.size(); ++i)
                        native[i] = static_cast<unsigned char>(i * 37 + 11);
                    // odd native address; bottom-up buffers start at their last row
                    unsigned char* nfirst = native.data() + 1 +
                                            (native_stride_sign < 0 ? nstride * (rows - 1) : 0);
                    const int32_t ns = native_stride_sign * nstride;
                    std::vector<uint32_t> raster(static_cast<std::size_t>(rstride / 4 * (rows + 2)),
                                                 0xDEADBEEFu);
                    // One spare row lies before the first and one after the last, so the pad in
                    // front of row 0 stays inside the buffer.
                    auto* rfirst = reinterpret_cast<unsigned char*>(raster.data()) + rstride;
                    ASSERT_EQ(ipNativePixelConvertRows(s.st, nfirst, rfirst, row_bytes, rows, 4,
                                                       complement, ns, rstride, 0),
                              0);
                    for (int32_t r = 0; r < rows; ++r) {
                        const std::size_t start = static_cast<std::size_t>(rstride * (r + 1));
                        for (int32_t k = 0; k < row_bytes; ++k) {
                            unsigned char want = nfirst[r * ns + k];
                            // The operand of ~ is promoted to int, so the cast is needed to get
                            // back to one byte.
                            if (complement) want = static_cast<unsigned char>(~want);
                            ASSERT_EQ(raster_byte(raster, start, static_cast<std::size_t>(k)), want);
                        }
                        // the pad before and the rest of the last word after are zero
                        for (int k = 1; k <= 4; ++k)
                            ASSERT_EQ(reinterpret_cast<unsigned char*>(raster.data())[start - static_cast<std::size_t>(k)], 0);
                        // With 2 data bytes this covers k = 2 to 7: two bytes to fill the word and
                        // four of pad.
                        for (int32_t k = row_bytes; k < (row_bytes + 3) / 4 * 4 + 4; ++k)
                            ASSERT_EQ(raster_byte(raster, start, static_cast<std::size_t>(k)), 0);
                    }
                    std::vector<unsigned char> back(native.size(), 0);
                    // The same offset as nfirst, so bottom-up buffers also start at their last row
                    // here.
                    unsigned char* bfirst = back.data() + 1 + (nfirst - native.data() - 1);
                    // The final 1 turns the direction round, from raster to native, with pad 0.
                    // Complementing a second time must restore the source bytes. Rows are compared
                    // one by one because the gaps between them are not part of the data.
                    ASSERT_EQ(ipNativePixelConvert(s.st, bfirst, rfirst, row_bytes, rows, 0,
                                                   complement, ns, rstride, 1),
                              0);
                    for (int32_t r = 0; r < rows; ++r)
                        ASSERT_EQ(std::memcmp(bfirst + r * ns, nfirst + r * ns,
                                              static_cast<std::size_t>(row_bytes)),
                                  0);
                }
}

TEST(NativeOrder, FirstByteIsTheMostSignificantAndPadRules) {
    State s;
    const unsigned char native[5] = {1, 2, 3, 4, 5};
    std::vector<uint32_t> raster(2, 0xFFFFFFFFu);
    // The native pointer is not const because the same parameter is the output in the other
    // direction; with direction 0 it is the source.
    ASSERT_EQ(ipNativePixelConvertRows(s.st, const_cast<unsigned char*>(native), raster.data(), 5, 1,
                                       0, 0, 5, 8, 0),
              0);
    EXPECT_EQ(raster[0], 0x01020304u);
    // The last word is filled up with zeros even though the pad is 0.
    EXPECT_EQ(raster[1], 0x05000000u);
    unsigned char out[5] = {};
    // Pad 2 is refused from native to raster, and pad 4 from raster to native; the reverse call
    // below succeeds with pad 0.
    EXPECT_EQ(ipNativePixelConvert(s.st, out, raster.data(), 5, 1, 2, 0, 5, 8, 0), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipNativePixelConvert(s.st, out, raster.data(), 5, 1, 4, 0, 5, 8, 1), IPS_BAD_PARAMETER);
    ASSERT_EQ(ipNativePixelConvert(s.st, out, raster.data(), 5, 1, 0, 0, 5, 8, 1), 0);
    EXPECT_EQ(std::memcmp(out, native, 5), 0);
}

TEST(NativeOrder, PadClearsTheBandsAroundTheRows) {
    State s;
    const int32_t row_bytes = 6, rows = 2, pad = 4, stride = 16;
    std::vector<uint32_t> framed(static_cast<std::size_t>(stride / 4 * (rows + 64)), 0xFFFFFFFFu);
    std::vector<unsigned char> native(row_bytes * rows, 0x5A);
    // The first image byte comes after 32 full rows and one pad word. A row is 4 pad bytes, 6 data
    // bytes rounded up to 8, and 4 pad bytes, which makes the stride of 16.
    auto* first = reinterpret_cast<unsigned char*>(framed.data()) + 32 * stride + pad;
    ASSERT_EQ(ipNativePixelConvert(s.st, native.data(), first, row_bytes, rows, pad, 0, row_bytes,
                                   stride, 0),
              0);
    for (int32_t r = 0; r < rows + 64; ++r) {
        const bool image = r >= 32 && r < 32 + rows;
        for (int w = 0; w < 4; ++w) {
            const uint32_t v = framed[static_cast<std::size_t>(r * 4 + w)];
            // The call is given only the 2 image rows, yet it clears the 32 rows above and below
            // them, so the caller must own that memory.
            if (!image) {
                EXPECT_EQ(v, 0u) << r << "/" << w;
            }
        }
    }
    EXPECT_EQ(framed[32 * 4 + 0], 0u);
    EXPECT_EQ(framed[32 * 4 + 1], 0x5A5A5A5Au);
    EXPECT_EQ(framed[32 * 4 + 2], 0x5A5A0000u);
    EXPECT_EQ(framed[32 * 4 + 3], 0u);
}

TEST(RowCopies, PaddedCopiesZeroBothPadsAndInvert) {
    State s;
    const unsigned char src[5] = {0x00, 0x0F, 0xF0, 0xFF, 0x5A};
    for (int invert = 0; invert < 2; ++invert) {
        // Four pad bytes, five data bytes, four pad bytes and one guard byte.
        unsigned char buf[4 + 5 + 4 + 1];
        std::memset(buf, 0xEE, sizeof buf);
        unsigned char* row = buf + 4;
        ASSERT_EQ((invert ? ipInvertCopyRowPadded : ipCopyRowPadded)(s.st, src, row, 4, 5), 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], 0) << i;
        // Bytes keep their address order here; unlike the native conversions, this copy does not
        // swap within words.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(row[i], invert ? static_cast<unsigned char>(~src[i]) : src[i]) << i;
        for (int i = 9; i < 13; ++i) EXPECT_EQ(buf[i], 0) << i;
        EXPECT_EQ(buf[13], 0xEE);  // nothing past the trailing pad
    }
    unsigned char one[1];
    EXPECT_EQ(ipCopyRowPadded(s.st, src, one, 0, -1), IPS_BAD_PARAMETER);
}

}  // namespace
