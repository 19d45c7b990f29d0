// Rows between rasters and bitmap or native buffers; ImageMagick judges the bitmap rows
// behind a BMP header the test writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipw_state.h"
#include "pcconv.h"
#include "pixr.h"
#include "testsupport.h"

namespace {

// Fills framed rasters pixel by pixel, converts them to bitmap or native rows, and checks the
// bytes, the way back and the error codes. Raster creates its raster with a 32-pixel frame and
// destroys it through the same state, so each test declares the state before its rasters. Its
// accessors address pixels directly in the raster's memory, so the expected values do not depend
// on the converters under test. The last test instead writes the rows to BMP files and lets
// ImageMagick compare them with text images built from the same pixel values.
struct Raster {
    IPWState* st;
    Pixr* r = nullptr;
    Raster(IPWState* s, int32_t w, int32_t h, int32_t depth, int32_t channels = 1) : st(s) {
        if (channels == 1)
            EXPECT_EQ(pixrCreateSimple(st, w, h, depth, 300 << 16, 300 << 16, 32, &r), 0);
        else
            EXPECT_EQ(pixrCreate(st, w, h, depth, 300 << 16, 300 << 16, 32, channels, 3,
                                 nullptr, &r),
                      0);
    }
    ~Raster() { pixrDestroy(st, &r); }
    // A one-channel raster keeps its body inline and ignores c; with more channels each plane is a
    // raster of its own, with its own body.
    PixrBody& body(int c = 0) { return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body; }
    unsigned char* row(int32_t y, int c = 0) {
        PixrBody& b = body(c);
        // Skips the frame rows above the image, then the frame pixels at the left: 32 * 1 / 8 = 4
        // bytes at depth 1, 32 bytes at depth 8. The cast makes the stride product pointer-wide.
        return b.framedOrigin + std::intptr_t(b.frame + y) * b.stride + b.frame * b.depth / 8;
    }
    // Raster words hold the first pixel in their top bit, in the processor's byte order.
    void set_bit(int32_t x, int32_t y) {
        // Pixel 33, for example, lies in word 1 under the mask 0x80000000 >> 1.
        auto* w = reinterpret_cast<std::uint32_t*>(row(y)) + x / 32;
        *w |= 0x80000000u >> (x % 32);
    }
    bool bit(int32_t x, int32_t y) {
        auto* w = reinterpret_cast<std::uint32_t*>(row(y)) + x / 32;
        return (*w >> (31 - x % 32)) & 1;
    }
    // With the first pixel in a word's top byte, a little-endian processor stores pixel 0 at byte
    // 3, so x ^ 3 mirrors the index within its word: 0 becomes 3 and 5 becomes 6.
    unsigned char& byte8(int32_t x, int32_t y, int c) { return row(y, c)[x ^ 3]; }
};

// Bitmap rows are read as bytes, first pixel in the top bit, with no word swapping: pixel 32 is
// the top bit of byte 4.
bool buffer_bit(const std::vector<unsigned char>& buf, std::size_t row_bytes, int x, int row) {
    return (buf[row * row_bytes + x / 8] >> (7 - x % 8)) & 1;
}

TEST(PcconvBitmap, RowsOf33PixelsAreEightBytesBottomUp) {
    testsupport::IpwState s;
    Raster r(s.st, 33, 3, 1);
    r.set_bit(0, 0);   // first row: pixel 0
    r.set_bit(32, 2);  // last row: pixel 32, in the second word
    // 33 pixels need 5 bytes, padded to 8. The 0xAA filling makes any byte the conversion leaves
    // unwritten show up in the bit count below.
    std::vector<unsigned char> buf(3 * 8, 0xAA);
    ASSERT_EQ(pcconvPixrToBuffer(s.st, r.r, 0, 0, 3, buf.data()), 0);
    EXPECT_TRUE(buffer_bit(buf, 8, 32, 0)) << "buffer row 0 is the last raster row";
    EXPECT_TRUE(buffer_bit(buf, 8, 0, 2)) << "buffer row 2 is the first raster row";
    int set = 0;
    for (unsigned char b : buf) set += __builtin_popcount(b);
    // Exactly the two pixels set above may remain, so the 31 spare bits of each row must have been
    // written as zero.
    EXPECT_EQ(set, 2);
}

TEST(PcconvBitmap, InvertSetsEveryBitPastTheWidthToo) {
    testsupport::IpwState s;
    Raster r(s.st, 33, 2, 1);
    std::vector<unsigned char> buf(2 * 8, 0);
    // The raster is blank, so inversion turns its 33 pixels on, and the 31 padding bits of each
    // row must follow.
    ASSERT_EQ(pcconvPixrToBuffer(s.st, r.r, 1, 0, 0, buf.data()), 0);
    for (unsigned char b : buf) EXPECT_EQ(b, 0xFF);
}

TEST(PcconvBitmap, RowCountZeroTakesTheWholeRasterAndRoundTrips) {
    testsupport::IpwState s;
    Raster r(s.st, 37, 12, 1);
    // The columns run 0, 7, 14 and so on, wrapping at 37 (row 6 gets 42 % 37 = 5). No two of the
    // 12 rows share a column, so a misplaced row is noticed.
    for (int y = 0; y < 12; ++y) r.set_bit((y * 7) % 37, y);
    std::vector<unsigned char> buf(12 * 8, 0);
    // The start row 10 is ignored when the count is 0: all 12 rows are written, not just the last
    // two.
    ASSERT_EQ(pcconvPixrToBuffer(s.st, r.r, 0, 10, 0, buf.data()), 0);
    for (int y = 0; y < 12; ++y) EXPECT_TRUE(buffer_bit(buf, 8, (y * 7) % 37, 11 - y)) << y;

    // Back into a raster whose frame holds stray bits: the frame is cleared afterwards.
    Raster back(s.st, 37, 12, 1);
    // Dirties the first four rows of the frame, which lie above the image.
    std::memset(back.body().framedOrigin, 0xFF, std::size_t(back.body().stride) * 4);
    ASSERT_EQ(pcconvBufferToPixr(s.st, buf.data(), 0, 0, 0, back.r), 0);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 37; ++x) ASSERT_EQ(back.bit(x, y), r.bit(x, y)) << x << "," << y;
    EXPECT_EQ(back.body().framedOrigin[0], 0) << "frame cleared";
}

TEST(PcconvBitmap, ThreeChannelsGiveBgrTriplesInPaddedRows) {
    testsupport::IpwState s;
    Raster r(s.st, 5, 2, 8, 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x) {
            // Only red depends on the row (110 to 114 in row 1), so it tells the rows apart, while
            // the offsets 10, 20 and 30 tell the channels apart.
            r.byte8(x, y, 0) = std::uint8_t(10 + x + 100 * y);  // R
            r.byte8(x, y, 1) = std::uint8_t(20 + x);            // G
            r.byte8(x, y, 2) = std::uint8_t(30 + x);            // B
        }
    constexpr std::size_t row_bytes = 16;  // 15 pixel bytes padded to 4
    std::vector<unsigned char> buf(2 * row_bytes, 0xEE);
    ASSERT_EQ(pcconvPlanesToRGBBuffer(s.st, r.r, 0, 0, buf.data()), 0);
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(buf[row_bytes + 3 * x + 0], 30 + x) << "B first";
        EXPECT_EQ(buf[row_bytes + 3 * x + 1], 20 + x);
        EXPECT_EQ(buf[row_bytes + 3 * x + 2], 10 + x) << "R last, first raster row at bottom";
        // Buffer row 0 holds raster row 1, hence 10 + x + 100.
        EXPECT_EQ(buf[3 * x + 2], 110 + x);
    }
    // Byte 15 follows the five triples and held 0xEE before the call.
    EXPECT_EQ(buf[15], 0) << "row pad zeroed";
    Raster back(s.st, 5, 2, 8, 3);
    ASSERT_EQ(pcconvRGBBufferToPlanes(s.st, buf.data(), 0, 0, back.r), 0);
    for (int c = 0; c < 3; ++c)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(back.byte8(x, 1, c), r.byte8(x, 1, c));
}

TEST(PcconvBitmap, Refusals) {
    testsupport::IpwState s;
    Raster one(s.st, 8, 4, 1);
    Raster grey(s.st, 8, 4, 8);
    std::vector<unsigned char> buf(64);
    EXPECT_EQ(pcconvPixrToBuffer(s.st, one.r, 0, 0, 1, nullptr), 118);
    EXPECT_EQ(pcconvPixrToBuffer(s.st, nullptr, 0, 0, 1, buf.data()), 1003);
    // Rows 3 and 4 are asked for, but a height of 4 ends at row 3.
    EXPECT_EQ(pcconvPixrToBuffer(s.st, one.r, 0, 3, 2, buf.data()), 2) << "past the height";
    EXPECT_EQ(pcconvPixrToBuffer(s.st, one.r, 0, -1, 1, buf.data()), 2);
    EXPECT_EQ(pcconvPlanesToRGBBuffer(s.st, grey.r, 0, 0, buf.data()), 1002) << "one channel";
    IPWordRoutine w = nullptr;
    IPPlaneRoutine p = nullptr;
    // The flag before the two outputs selects which one is filled: 0 the word routine, 1 the plane
    // routine. The selected output must not be null, while the other may be, as the next calls
    // show.
    EXPECT_EQ(pcconvGetRowConverter(s.st, 0, 1, 0, nullptr, &p), 2);
    EXPECT_EQ(pcconvGetRowConverter(s.st, 1, 1, 0, &w, nullptr), 0);
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(pcconvGetRowConverter(s.st, 0, 1, 1, nullptr, &p), 0);
    EXPECT_EQ(p, &ipInterleave3Row);
}

TEST(PcconvNative, NewRasterFromRowsAndBack) {
    testsupport::IpwState s;
    const int w = 37, h = 5, stride = 8;
    std::vector<unsigned char> native(stride * h);
    for (std::size_t i = 0; i < native.size(); ++i) native[i] = std::uint8_t(i * 37 + 11);
    // Byte 4 holds pixels 32 to 39, and 0xF8 keeps 32 to 36. The five-byte comparison at the end
    // then has no stray source bits to account for.
    for (int y = 0; y < h; ++y) native[y * stride + 4] &= 0xF8;  // nothing past pixel 36
    Pixr* r = nullptr;
    ASSERT_EQ(pcconvNativeToNewPixr(s.st, native.data(), w, h, 1, stride, 200 << 16,
                                    200 << 16, 0, &r),
              0);
    // Native bytes hold the first pixel in their top bit, as the bitmap rows do.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Relies on the new raster having a 32-pixel frame: 32 rows above the image and 4
            // bytes at the left of a 1-bit row.
            auto* word = reinterpret_cast<std::uint32_t*>(
                             r->u.body.framedOrigin + (32 + y) * r->u.body.stride + 4) + x / 32;
            ASSERT_EQ((*word >> (31 - x % 32)) & 1, (native[y * stride + x / 8] >> (7 - x % 8)) & 1u);
        }
    std::vector<unsigned char> out(stride * h, 0);
    ASSERT_EQ(pcconvPixrToNative(s.st, r, stride, 0, out.data()), 0);
    for (int y = 0; y < h; ++y)
        EXPECT_EQ(0, std::memcmp(&out[y * stride], &native[y * stride], 5)) << y;
    // Rows 3 to 5 are asked for, but the raster ends at row 4.
    EXPECT_EQ(pcconvPixrRowsToNative(s.st, r, 3, 3, stride, 0, out.data()), 2);
    EXPECT_EQ(pcconvPixrRowsToNative(s.st, r, -1, 1, stride, 0, out.data()), 2);
    pixrDestroy(s.st, &r);
}

TEST(PcconvNative, RowsMustMatchTheRastersDepthAndWidth) {
    testsupport::IpwState s;
    Raster r(s.st, 16, 4, 1);
    std::vector<unsigned char> native(64);
    EXPECT_EQ(pcconvNativeToPixrRows(s.st, native.data(), 8, 1, 16, 16, 0, 0, r.r), 2);
    EXPECT_EQ(pcconvNativeToPixrRows(s.st, native.data(), 1, 1, 17, 16, 0, 0, r.r), 2);
    EXPECT_EQ(pcconvNativeToPixrRows(s.st, native.data(), 1, 2, 16, 16, 3, 0, r.r), 2)
        << "rows past the height";
    // The same arguments with matching depth, width and row count succeed, so each refusal above
    // comes from the value that was changed.
    EXPECT_EQ(pcconvNativeToPixrRows(s.st, native.data(), 1, 4, 16, 16, 0, 0, r.r), 0);
}

// Native rows that lie in the raster's own buffer one row earlier than their destination.
TEST(PcconvNative, OverlappingRowsAreWalkedBackwards) {
    testsupport::IpwState s;
    const int w = 64, h = 10;
    Raster r(s.st, w, h, 8);
    const int32_t stride = r.body().stride;
    // Written without the x ^ 3 mirroring because these bytes serve as native rows. The largest
    // value, 9 * 16 + 63 = 207, fits a byte.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) r.row(y)[x] = std::uint8_t(y * 16 + x);
    // The expected result, from a copy of the same native rows converted apart.
    std::vector<unsigned char> copy(std::size_t(stride) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&copy[y * stride], r.row(y), w);
    Raster want(s.st, w, h, 8);
    // Source rows 1 to 8 go to raster rows 2 to 9. The source is a separate buffer here, so the
    // order of the rows cannot affect the result.
    ASSERT_EQ(pcconvNativeToPixrRows(s.st, copy.data() + stride, 8, h - 2, w, stride, 2, 0, want.r), 0);

    // The same conversion in place: writing row 2 first would destroy the source of row 3 before
    // it was read, so the last row has to go first.
    ASSERT_EQ(pcconvNativeToPixrRows(s.st, r.row(1), 8, h - 2, w, stride, 2, 0, r.r), 0);
    for (int y = 2; y < h; ++y) EXPECT_EQ(0, std::memcmp(r.row(y), want.row(y), w)) << y;

    // A raster that starts before the native rows and reaches into them cannot be done.
    EXPECT_EQ(pcconvNativeToPixrRows(s.st, r.row(2), 8, 3, w, stride, 1, 0, r.r), 2);
    // One that starts inside them and ends before them neither.
    EXPECT_EQ(pcconvNativeToPixrRows(s.st, r.row(0), 8, 3, w, 2 * stride, 1, 0, r.r), 2);
}

// Appends the low bytes of x, lowest first, whatever the processor's byte order: 40 in 4 bytes
// gives 28 00 00 00 in hex.
void put_le(std::vector<unsigned char>& v, std::uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(std::uint8_t(x >> (8 * i)));
}

// Builds an uncompressed BMP: a 14-byte file header, a 40-byte info header, two 4-byte palette
// entries for 1-bit images, then the rows. Rows must already be bottom-up and padded to 4 bytes. A
// 37 by 9 bilevel image has its pixels at offset 62 and is 62 + 72 = 134 bytes long.
std::vector<unsigned char> bmp(int w, int h, int bits, const std::vector<unsigned char>& rows) {
    const std::uint32_t palette = bits == 1 ? 8 : 0;
    std::vector<unsigned char> f{'B', 'M'};
    put_le(f, std::uint32_t(54 + palette + rows.size()), 4);
    put_le(f, 0, 4);
    put_le(f, 54 + palette, 4);
    put_le(f, 40, 4);
    put_le(f, std::uint32_t(w), 4);
    put_le(f, std::uint32_t(h), 4);  // positive: bottom-up rows
    put_le(f, 1, 2);
    put_le(f, std::uint32_t(bits), 2);
    put_le(f, 0, 4);
    put_le(f, std::uint32_t(rows.size()), 4);
    // Pixels per metre: 300 per inch / 0.0254 is about 11811.
    put_le(f, 11811, 4);
    put_le(f, 11811, 4);
    put_le(f, bits == 1 ? 2 : 0, 4);
    put_le(f, 0, 4);
    if (bits == 1) {  // raster 1 is black
        put_le(f, 0x00FFFFFF, 4);
        put_le(f, 0, 4);
    }
    f.insert(f.end(), rows.begin(), rows.end());
    return f;
}

TEST(PcconvJudge, BitmapRowsReadByImageMagickEqualTheSource) {
    IMGF_REQUIRE_JUDGE("compare");
    testsupport::IpwState s;
    testsupport::TempDir dir;
    const int w = 37, h = 9;
    {
        Raster r(s.st, w, h, 1);
        std::string pbm = "P1\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Row 0 turns on pixels 0, 3 and 5 of every seven, and the pattern shifts from row
                // to row.
                bool on = ((x * 3 + y * 5) % 7) < 3;
                if (on) r.set_bit(x, y);
                pbm += on ? "1 " : "0 ";
            }
            pbm += "\n";
        }
        std::vector<unsigned char> rows(std::size_t(h) * 8);
        ASSERT_EQ(pcconvPixrToBuffer(s.st, r.r, 0, 0, 0, rows.data()), 0);
        testsupport::write_file(dir / "one.bmp", bmp(w, h, 1, rows));
        testsupport::write_file(dir / "one.pbm", {pbm.begin(), pbm.end()});
    }
    {
        Raster r(s.st, w, h, 8, 3);
        std::string ppm = "P3\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    // The step of 85 between channels makes swapped planes visible.
                    int v = (x * 7 + y * 29 + c * 85) % 256;
                    r.byte8(x, y, c) = std::uint8_t(v);
                    ppm += std::to_string(v) + " ";
                }
        // 24 * 37 = 888 bits round up to 28 words, so a row is 112 bytes: 111 of pixels and one of
        // padding.
        std::vector<unsigned char> rows(std::size_t(h) * ((24 * w + 31) / 32 * 4));
        ASSERT_EQ(pcconvPlanesToRGBBuffer(s.st, r.r, 0, 0, rows.data()), 0);
        testsupport::write_file(dir / "rgb.bmp", bmp(w, h, 24, rows));
        testsupport::write_file(dir / "rgb.ppm", {ppm.begin(), ppm.end()});
    }
    for (const char* name : {"one", "rgb"}) {
        SCOPED_TRACE(name);
        const std::string base = (dir / name).string();
        const std::string ref = base + (std::string(name) == "one" ? ".pbm" : ".ppm");
        std::string out;
        // AE counts differing pixels. ImageMagick prints the count on stderr, so 2>&1 is needed to
        // capture it; null: discards the difference image.
        int rc = testsupport::run("compare -metric AE " + base + ".bmp " + ref + " null: 2>&1",
                                  &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(std::stod(out), 0.0) << out;
    }
}

}  // namespace
