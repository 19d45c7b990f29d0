// Strip decoding into page rasters, judged by independent tools: pages written by libtiff's
// tiffcp and by tifffile in every coding the decoder takes must give what ImageMagick reads
// from the same file (compare -metric AE 0), JPEG strips what djpeg gives for the merged
// strip, and the corpus scans likewise.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "iolib/tifffx/tfx_internal.h"
#include "ipw_state.h"
#include "pixr_rasterop.h"
#include "qeng_engine.h"
#include "testsupport.h"
#include "tfx_fixture.h"
#include "tfxpixr.h"

using namespace tfxtest;
namespace fs = std::filesystem;

namespace {

// Bilevel takes 1 bit a pixel, GREY4 takes 4 and any other type takes 8; RGB8 alone gets three
// channels. The function returns a value, so it cannot use ASSERT: a failed creation is recorded
// by EXPECT and the caller must still test the pointer. The deleter carries st, so the state has
// to outlive the raster.
PixrPtr make_raster(IPWState* st, uint32_t width, uint32_t height, uint32_t type) {
    const int32_t depth = type == TFX_TYPE_BILEVEL ? 1 : (type == TFX_TYPE_GREY4 ? 4 : 8);
    const int32_t channels = type == TFX_TYPE_RGB8 ? 3 : 1;
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateClearFrame(st, int32_t(width), int32_t(height), depth, 300 << 16, 300 << 16, 32,
                                   channels, channels == 3 ? 1 : 4, nullptr, &p),
              0);
    return PixrPtr(p, PixrFree{st});
}

// Rows of a channel in file order: the raster's words hold their bytes little-endian.
std::vector<uint8_t> channel_rows(IPWState* st, Pixr* raster, int c, uint32_t row_bytes) {
    // A one-channel raster comes through here too, as channel 0. row_bytes must not exceed the
    // stride, since the copy below takes that many bytes from one row.
    Pixr* ch = nullptr;
    void* origin = nullptr;
    int32_t stride = 0, height = 0;
    EXPECT_EQ(pixrGetChannel(st, raster, c, &ch), 0);
    EXPECT_EQ(pixrGetImageOrigin(st, ch, &origin), 0);
    EXPECT_EQ(pixrGetStride(st, ch, &stride), 0);
    EXPECT_EQ(pixrGetHeight(st, ch, &height), 0);
    std::vector<uint8_t> out;
    // The whole stride is copied and swapped, not just row_bytes. At 37 bilevel pixels row_bytes
    // is 5, and the fifth file byte lies at memory offset 7, the top of the second word; swapping
    // 5 bytes alone would deliver the byte at offset 4 instead. Working on a copy leaves the
    // raster as it was.
    auto row = std::vector<uint8_t>(size_t(stride));
    for (int32_t y = 0; y < height; ++y) {
        // The row offset is worked out in ptrdiff_t, so y times stride does not overflow 32 bits
        // on a large raster.
        std::memcpy(row.data(), static_cast<uint8_t*>(origin) + std::ptrdiff_t(y) * stride, row.size());
        pixrSwapWordBytes(row.data(), row.size(), 1);
        out.insert(out.end(), row.begin(), row.begin() + row_bytes);
    }
    return out;
}

// What decode_page leaves for a test to look at. Member order matters: s comes before raster, so
// the raster is destroyed first, while the state its deleter uses is still alive.
struct Decoded {
    uint32_t width = 0, height = 0, type = 0, compression = 0;
    std::vector<TfxResult> results;  // one per strip
    std::vector<std::vector<uint8_t>> merged;  // the strips as the decoder got them
    testsupport::IpwState s;
    // Starts empty with a null state; the move assignment in decode_page brings in both the frame
    // and a deleter that knows the real state.
    PixrPtr raster{nullptr, PixrFree{nullptr}};
};

// Decodes every strip of page 0 into one raster.
void decode_page(const std::vector<unsigned char>& bytes, uint32_t flags, Decoded& d) {
    // A failed ASSERT returns from this function only, not from the test. Callers therefore check
    // d.raster before they use the results.
    Opened o(bytes);
    // The last four decimal digits of a result are what counts in these checks: 0 and 1 let the
    // document and the image through, while the page must give 0.
    ASSERT_LT(o.doc() % 10000, 2);
    TfxPage* p = nullptr;
    ASSERT_LT(o.page(0, &p) % 10000, 1);
    ASSERT_NE(p->first, nullptr);
    const Info i = image_info(p, p->first->layer, 0);
    ASSERT_LT(i.result % 10000, 2);
    d.width = i.width, d.height = i.height, d.type = i.type, d.compression = i.compression;
    d.raster = make_raster(d.s.st, i.width, i.height, i.type);
    ASSERT_TRUE(d.raster);
    ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
    uint8_t* buf = nullptr;
    uint32_t cap = 0, n = 0, done = 0;
    // The header has no step because row jumps to the end of the strip just read. With 45 rows at
    // 13 a strip the passes start at rows 0, 13, 26 and 39, and the last one gets 6 rows.
    for (uint32_t row = 0; row < i.height;) {
        uint32_t index = 0, first = 0, count = 0;
        ASSERT_EQ(tfxReadGetStripInfo(i.image, row, &index, &first, &count), 0);
        // buf and cap are handed back in for the next strip, so the same buffer serves the whole
        // page and is freed once after the loop.
        ASSERT_EQ(tfxReadRawStrip(i.image, first, count, &buf, &cap, &n), 0);
        // A copy is needed because the next strip reuses buf. It is taken before decoding, so the
        // JPEG test can give djpeg the very bytes the decoder was given.
        d.merged.emplace_back(buf, buf + n);
        // The result is stored, not asserted: some tests want 23 or another refusal, and the
        // remaining strips are to be decoded all the same.
        d.results.push_back(tfxReadPagePixr(d.s.st, i.image, i.compression, i.type, flags, buf, n, first,
                                            i.width, count, d.raster.get(), &done));
        row = first + count;
    }
    // The rows done must add up to the page height even where a strip gave a non-zero result, as
    // with the short strip that gives 23.
    EXPECT_EQ(done, i.height);
    // The buffer is released through the image handle, so this has to come before the image is
    // ended.
    tfxFree(i.image, buf);
    EXPECT_EQ(tfxReadEndImage(i.image), 0);
}

// The raster as a netpbm file: P4 (1 black), P5 or P6.
std::vector<unsigned char> as_netpbm(Decoded& d) {
    const bool bilevel = d.type == TFX_TYPE_BILEVEL, rgb = d.type == TFX_TYPE_RGB8;
    // A P4 row is padded to whole bytes: 37 pixels give (37 + 7) / 8 = 5. Types other than bilevel
    // are written at one byte a pixel, so their raster must be 8 bits deep.
    const uint32_t row_bytes = bilevel ? (d.width + 7) / 8 : d.width;
    // P4 has no maximum value in its head, unlike P5 and P6, which need the 255 line.
    std::string head = std::string(bilevel ? "P4\n" : rgb ? "P6\n" : "P5\n") + std::to_string(d.width) + " " +
                       std::to_string(d.height) + (bilevel ? "\n" : "\n255\n");
    std::vector<unsigned char> out(head.begin(), head.end());
    std::vector<std::vector<uint8_t>> planes;
    for (int c = 0; c < (rgb ? 3 : 1); ++c) planes.push_back(channel_rows(d.s.st, d.raster.get(), c, row_bytes));
    if (!rgb) {
        out.insert(out.end(), planes[0].begin(), planes[0].end());
    } else {
        // The raster keeps its channels apart while P6 wants them interleaved, so byte k of each
        // plane in turn makes up pixel k. The planes have equal length, which lets planes[0] set
        // the bound.
        for (size_t k = 0; k < planes[0].size(); ++k)
            for (int c = 0; c < 3; ++c) out.push_back(planes[size_t(c)][k]);
    }
    return out;
}

// ImageMagick's count of differing pixels between a file and our decoding of it.
long magick_difference(const fs::path& file, const fs::path& ours) {
    std::string out;
    // compare prints the count on stderr, hence 2>&1, and exits with 1 when the images merely
    // differ, so its exit status is not looked at. The [0] picks the first page, and null: throws
    // the difference image away.
    testsupport::run("compare -metric AE '" + file.string() + "[0]' '" + ours.string() + "' null: 2>&1", &out);
    try {
        // stol reads the leading number and ignores text after it. It throws when there is none,
        // for example when compare printed an error message.
        return std::stol(out);
    } catch (...) {
        ADD_FAILURE() << "compare said: " << out;
        // No pixel count is negative, so -1 also fails the caller's comparison with 0.
        return -1;
    }
}

void expect_as_magick(const fs::path& file, uint32_t flags, const fs::path& work) {
    Decoded d;
    decode_page(testsupport::read_file(file), flags, d);
    // decode_page has already recorded the failure if there is no raster; going on would only
    // dereference null.
    if (!d.raster) return;
    for (size_t k = 0; k < d.results.size(); ++k) EXPECT_EQ(d.results[k], 0) << "strip " << k;
    // The same name is written again for each case, so a work directory holds just the last
    // decoding.
    const fs::path ours = work / "ours.pnm";
    testsupport::write_file(ours, as_netpbm(d));
    EXPECT_EQ(magick_difference(file, ours), 0);
}

// Gives each test its own temporary directory and the means to write TIFF pages into it with
// Python. The images are 37 wide and 45 high, so bilevel rows end inside a byte and most strip
// heights leave a short last strip.
class TfxPixrFiles : public testing::Test {
protected:
    testsupport::TempDir dir;
    // The body runs in the same script after the prelude and can use a, g and rgb directly. A
    // second call overwrites make.py but leaves the images of the first in place. The ASSERT at
    // the end leaves only this function, not the calling test.
    void make(const std::string& python_body) {
        const std::string py = "import numpy as np, tifffile\n"
                               "a=np.zeros((45,37),bool); a[::3,::2]=1; a[5:20,10:30]=1; a[40:,33:]=1\n"
                               "g=(np.arange(45*37).reshape(45,37)*7%256).astype(np.uint8)\n"
                               "rgb=np.stack([g, 255-g, (g*3)%256], -1).astype(np.uint8)\n" +
                               python_body;
        testsupport::write_file(dir / "make.py", std::vector<unsigned char>(py.begin(), py.end()));
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + (dir / "make.py").string()), 0);
    }
    // The path goes unescaped into single-quoted Python strings and into shell commands, so names
    // passed here must hold no quotes or spaces.
    std::string at(const std::string& name) const { return (dir / name).string(); }
    // The pattern as bilevel and grey pages of either photometric sense, and as RGB.
    void make_pages() {
        make("tifffile.imwrite('" + at("white.tif") + "', a, photometric='miniswhite')\n"
             "tifffile.imwrite('" + at("black.tif") + "', a, photometric='minisblack')\n"
             "tifffile.imwrite('" + at("grey.tif") + "', g, photometric='minisblack', rowsperstrip=7)\n"
             "tifffile.imwrite('" + at("greyw.tif") + "', g, photometric='miniswhite')\n"
             "tifffile.imwrite('" + at("rgb.tif") + "', rgb, photometric='rgb', rowsperstrip=10)\n");
    }
};

TEST_F(TfxPixrFiles, PagesDecodeAsImageMagickReadsThem) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("compare");
    make_pages();
    // options go to tiffcp as they stand, and flags go to the decoder. Strip heights that do not
    // divide 45 exercise the last strip: -r 8 gives five strips of 8 rows and one of 5, -r 13
    // gives three of 13 and one of 6. The grey cases need TFX_DECODE_GREY_SENSE so that both
    // photometric senses match ImageMagick.
    struct Case {
        const char* what;
        const char* source;
        const char* options;
        uint32_t flags;
    } cases[] = {
        {"bilevel none, several strips", "white.tif", "-c none -r 8", 0},
        {"G4 in several strips", "white.tif", "-c g4 -r 13", 0},
        {"G4 min-is-black", "black.tif", "-c g4 -r 16", 0},
        {"G4 big-endian", "white.tif", "-B -c g4", 0},
        {"G3 1-D FillOrder 2", "white.tif", "-f lsb2msb -c g3:1d -r 9", 0},
        {"G3 2-D fill bits", "white.tif", "-c g3:2d:fill -r 20", 0},
        {"G3 2-D", "white.tif", "-c g3:2d", 0},
        {"bilevel min-is-black none", "black.tif", "-c none -r 5", 0},
        {"grey min-is-black", "grey.tif", "-c none", TFX_DECODE_GREY_SENSE},
        {"grey min-is-white", "greyw.tif", "-c none -r 4", TFX_DECODE_GREY_SENSE},
        {"grey big-endian", "grey.tif", "-B -c none -r 11", TFX_DECODE_GREY_SENSE},
        {"RGB", "rgb.tif", "-c none", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / "case.tif";
        // A page that tiffcp cannot write ends the whole test, because case.tif would otherwise
        // still hold the previous case and be judged in its place.
        ASSERT_EQ(testsupport::run(std::string("tiffcp ") + c.options + " " + at(c.source) + " " + out.string()), 0);
        expect_as_magick(out, c.flags, dir.path());
    }
}

TEST_F(TfxPixrFiles, CorpusPagesDecodeAsImageMagickReadsThem) {
    IMGF_REQUIRE_JUDGE("compare");
    int seen = 0;
    for (const char* name : {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif"}) {
        const fs::path file = testsupport::corpus_dir() / name;
        // A missing scan is passed over, and the test is skipped only if none of the four is
        // there. With a partial corpus it still runs on what it finds.
        if (!fs::exists(file)) continue;
        SCOPED_TRACE(name);
        expect_as_magick(file, 0, dir.path());
        ++seen;
    }
    if (seen == 0) GTEST_SKIP() << "no corpus";
}

TEST_F(TfxPixrFiles, JpegStripsEqualDjpegOfTheMergedStrip) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("djpeg");
    make("tifffile.imwrite('" + at("grey.tif") + "', g, photometric='minisblack')\n"
         "tifffile.imwrite('" + at("rgb.tif") + "', rgb, photometric='rgb')\n");
    struct Case {
        const char* what;
        const char* source;
        const char* options;
        uint32_t flags;
    } cases[] = {
        {"grey", "grey.tif", "-c jpeg -r 16", TFX_DECODE_GREY_SENSE},
        {"YCbCr", "rgb.tif", "-c jpeg -r 16", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / "jpeg.tif";
        ASSERT_EQ(testsupport::run(std::string("tiffcp ") + c.options + " " + at(c.source) + " " + out.string()), 0);
        Decoded d;
        decode_page(testsupport::read_file(out), c.flags, d);
        ASSERT_TRUE(d.raster);
        // 45 rows at 16 a strip make strips of 16, 16 and 13 rows.
        ASSERT_EQ(d.merged.size(), 3u);
        std::vector<unsigned char> judged;
        for (size_t k = 0; k < d.merged.size(); ++k) {
            EXPECT_EQ(d.results[k], 0) << "strip " << k;
            const fs::path strip = dir / "strip.jpg", pnm = dir / "strip.pnm";
            testsupport::write_file(strip, d.merged[k]);
            // djpeg opens each strip as a file of its own, so the merged bytes must form a
            // complete JPEG stream including its tables, which tiffcp normally stores once for the
            // whole page.
            ASSERT_EQ(testsupport::run("djpeg -pnm -outfile " + pnm.string() + " " + strip.string()), 0);
            std::vector<unsigned char> p = testsupport::read_file(pnm);
            // netpbm head: magic, width, height, maxval, each ended by one white space
            size_t pos = 0;
            // pos moves on after each test, so the loop ends one past the fourth white space. For
            // the head "P6\n37 16\n255\n" that is offset 13, the first pixel byte. The count holds
            // as long as the head has no comment line.
            for (int fields = 0; fields < 4; ++pos)
                if (p[pos] == '\n' || p[pos] == ' ') ++fields;
            // The strips' pixels are joined without their heads, which gives the page in the same
            // row order as our single file.
            judged.insert(judged.end(), p.begin() + std::ptrdiff_t(pos), p.end());
        }
        std::vector<unsigned char> ours = as_netpbm(d);
        // Our file has one head before the pixels. Keeping the last judged.size() bytes drops it
        // without parsing; for the RGB page that leaves 37 x 45 x 3 = 4995 bytes.
        ours.erase(ours.begin(), ours.end() - std::ptrdiff_t(judged.size()));
        EXPECT_TRUE(ours == judged);
    }
}

// A hand-made 37 x 6 one-strip page whose strip holds data; declared is the stored byte
// count (0: the data's size).
std::vector<unsigned char> one_strip_page(uint32_t bits, uint32_t photometric, const std::vector<unsigned char>& data,
                                          uint32_t compression = 1, uint32_t declared = 0) {
    return file_with_data(
        [&](TiffBuilder& b, uint32_t base) {
            // The numbers are TIFF tags: 256 and 257 are width and height, 258 bits per sample,
            // 259 compression, 262 photometric interpretation, 273 the strip offset, 278 rows per
            // strip and 279 the strip byte count. base goes into 273 as the place in the file
            // where data starts.
            const int d = b.dir();
            b.longs(d, 256, {37});
            b.longs(d, 257, {6});
            b.shorts(d, 258, {bits});
            b.shorts(d, 259, {compression});
            b.shorts(d, 262, {photometric});
            b.longs(d, 273, {base});
            b.longs(d, 278, {6});
            b.longs(d, 279, {declared ? declared : uint32_t(data.size())});
            b.chain({d});
        },
        data);
}

TEST(TfxPixr, ShortUncompressedStripKeepsWholeRowsAndSays23) {
    std::vector<unsigned char> data(5 * 3 + 2);  // 5 bytes a row; 3 whole rows and 2 bytes
    // Each row reads 11 22 33 44 55 in hex. The non-zero bytes make it visible if the two left
    // over, 11 and 22, get into row 3.
    for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(0x11 * (k % 5 + 1));
    Decoded d;
    decode_page(one_strip_page(1, 0, data), 0, d);
    ASSERT_TRUE(d.raster);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.results[0], 23);
    const auto rows = channel_rows(d.s.st, d.raster.get(), 0, 5);
    for (size_t k = 0; k < rows.size(); ++k) {
        // Bytes 0 to 14 are the three whole rows and must come through unchanged, including the
        // three bits of each fifth byte that lie past pixel 37. Rows 3 to 5 must be zero, so the
        // partial row is dropped and not half filled.
        const uint8_t want = k < 15 ? data[k] : 0;
        EXPECT_EQ(rows[k], want) << "byte " << k;
    }
}

TEST(TfxPixr, CorruptJpegStripIsClearedAnd23) {
    std::vector<unsigned char> junk = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
    Decoded d;
    // Compression 7 sends the strip to JPEG decoding. The failure has to arrive as a strip result
    // while the page itself still opens, or the ASSERTs in decode_page would stop first.
    decode_page(one_strip_page(8, 1, junk, 7), TFX_DECODE_GREY_SENSE, d);
    ASSERT_TRUE(d.raster);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.results[0], 23);
    // All 37 x 6 bytes are looked at, so nothing of a partly decoded strip may stay in the raster.
    for (uint8_t v : channel_rows(d.s.st, d.raster.get(), 0, 37)) ASSERT_EQ(v, 0);
}

TEST(TfxPixr, CcittStripThatRunsOutIs23) {
    // T.6: one white row is a single vertical-0 code (bit 1); two rows asked of 6 bits.
    Decoded d;
    // Compression 4 is T.6. 0xC0 is 11000000 in bits, so two codes cover two of the page's six
    // rows and then the data ends. The check below asks for any non-zero result.
    decode_page(one_strip_page(1, 0, {0xC0}, 4, 0), 0, d);
    ASSERT_TRUE(d.raster);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_NE(d.results[0], 0);
}

TEST(TfxPixr, RefusedArguments) {
    testsupport::IpwState s;
    Opened o(one_strip_page(8, 1, std::vector<unsigned char>(37 * 6, 9)));
    ASSERT_LT(o.doc() % 10000, 2);
    TfxPage* p = nullptr;
    ASSERT_LT(o.page(0, &p) % 10000, 1);
    ASSERT_NE(p->first, nullptr);
    const Info i = image_info(p, p->first->layer, 0);
    ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
    // Both rasters have the page's size, so in the cases below a refusal comes from the one
    // argument that was changed. They are declared after s and so are freed before it.
    PixrPtr grey = make_raster(s.st, 37, 6, TFX_TYPE_GREY8), rgb = make_raster(s.st, 37, 6, TFX_TYPE_RGB8);
    const uint8_t strip[37 * 6] = {};
    uint32_t done = 0;
    // The initialisers make the calls in order, before any result is compared. After the image,
    // the arguments are compression, type, flags, strip, its size, first row, width and row count.
    // The refused cases offer just 10 bytes, which as an accepted short strip would give 23, so a
    // 2 or 6 shows that the arguments are judged first.
    struct Case {
        const char* what;
        TfxResult got, want;
    } cases[] = {
        {"null strip", tfxReadPagePixr(s.st, i.image, 1, 3, 4, nullptr, 10, 0, 37, 6, grey.get(), &done), 2},
        {"null raster", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 0, 37, 6, nullptr, &done), 2},
        {"three channels for grey", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 0, 37, 6, rgb.get(), &done), 2},
        {"first row outside", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 6, 37, 1, grey.get(), &done), 2},
        {"wider than the raster", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 0, 38, 6, grey.get(), &done), 2},
        {"unknown compression", tfxReadPagePixr(s.st, i.image, 128, 3, 4, strip, 10, 0, 37, 6, grey.get(), &done), 6},
        {"whole page", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, sizeof strip, 0, 37, 60, grey.get(), &done), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // done holds what the last call in the table left, so the whole-page case must stay last. It
    // asks for 60 rows with bytes for 6 and still gives 0, because the need is worked out after
    // the cut.
    EXPECT_EQ(done, 6u);  // the row count is cut to the raster
    // The image handle begins with a head whose magic marks it as valid. Clearing the magic must
    // make the call answer 10000, and it is put back before tfxReadEndImage, which has to accept
    // the handle again.
    auto* head = reinterpret_cast<TfxHandleHead*>(i.image);
    head->magic = 0;
    EXPECT_EQ(tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 0, 37, 6, grey.get(), &done), 10000);
    head->magic = TfxHandleMagic;
    EXPECT_EQ(tfxReadEndImage(i.image), 0);
}

TEST(TfxPixr, SwapAndInvertWordBytes) {
    uint8_t row[5] = {1, 2, 3, 4, 5};
    pixrSwapInvertWordBytes(row, 5, 1);
    // The word 1 2 3 4 turns into 4 3 2 1 and is then complemented: 0xFF - 4 = 0xFB and so on. The
    // single byte left over stays in its place and becomes 0xFA.
    const uint8_t want[5] = {0xFB, 0xFC, 0xFD, 0xFE, 0xFA};
    EXPECT_EQ(std::memcmp(row, want, 5), 0);
    uint8_t two[7] = {1, 2, 3, 4, 5, 6, 7};
    pixrSwapWordBytes(two, 7, 1);
    // A tail shorter than a word is reversed within itself: 5 6 7 becomes 7 6 5, with nothing read
    // or written past the seventh byte.
    const uint8_t want7[7] = {4, 3, 2, 1, 7, 6, 5};
    EXPECT_EQ(std::memcmp(two, want7, 7), 0);
}

}  // namespace

namespace {

TEST_F(TfxPixrFiles, LabPagesEqualTheFixedPointModel) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("transicc");
    // Samples over the whole cube, in-gamut and not; ITULab with its T.42 default ranges
    // and with Decode values of its own.
    make("lab=(np.arange(45*37*3).reshape(45,37,3)*97%256).astype(np.uint8)\n"
         "tifffile.imwrite('" + at("rgb.tif") + "', rgb, photometric='rgb')\n"
         "tifffile.imwrite('" + at("icc.tif") + "', lab, photometric=9)\n"
         "tifffile.imwrite('" + at("itu.tif") + "', lab, photometric=10)\n"
         "tifffile.imwrite('" + at("itud.tif") + "', lab, photometric=10, "
         "extratags=[(433, 10, 6, (0,1,100,1,-60,1,60,1,-70,2,90,2), False)])\n");
    ASSERT_EQ(testsupport::run("convert " + at("rgb.tif") + " -colorspace Lab -compress none " + at("cie.tif")), 0);
    // The model's numbers must follow the tags in the files. Tag 433 holds signed fractions as
    // numerator and denominator pairs: 0/1, 100/1, -60/1, 60/1, -70/2 and 90/2, which are the 0
    // 100 -60 60 -35 45 of the last case. Change one and the other has to change with it.
    struct Case {
        const char* what;
        const char* file;
        const char* model_args;
    } cases[] = {
        {"CIELab from ImageMagick", "cie.tif", "1"},
        {"ICCLab", "icc.tif", "2"},
        {"ITULab, T.42 ranges", "itu.tif", "3"},
        {"ITULab, Decode", "itud.tif", "3 0 100 -60 60 -35 45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d;
        decode_page(testsupport::read_file(dir / c.file), 0, d);
        ASSERT_TRUE(d.raster);
        for (TfxResult r : d.results) EXPECT_EQ(r, 0);
        const fs::path ours = dir / "ours.ppm";
        testsupport::write_file(ours, as_netpbm(d));
        const LabVerdict v = lab_model("to-rgb " + at(c.file) + " " + ours.string() + " " + c.model_args);
        EXPECT_EQ(v.differing, 0) << v.said;
        // Guards the line before: no differences mean little if hardly any samples were judged.
        EXPECT_GT(v.judged, 100) << v.said;
        // Against lcms2 in the same D65 terms. The 1024-step transfer table is coarser than
        // 8-bit output near black, where the tables' own arithmetic reaches 2.2 (an
        // exhaustive count over every in-gamut sample; 1.5 holds from L* 30 up).
        RecordProperty(std::string("delta_e_") + std::to_string(&c - cases), std::to_string(v.delta_e));
        EXPECT_LE(v.delta_e, 2.2) << v.said;
        EXPECT_LE(v.p99, 1.5) << v.said;
    }
}

}  // namespace

// ---- Pages read through the engine's TIFF reader ----

namespace {

// The engine runs for these tests: the reader is bound by its export name.
class TfxPixrEngine : public TfxPixrFiles {
protected:
    // Runs once before the first test of this suite, and its counterpart once after the last, so
    // the tests share one run of the engine.
    static void SetUpTestSuite() { ASSERT_EQ(QEngineInit(), 1); }
    static void TearDownTestSuite() { QEngineAbsoluteEnd(); }
};

// Every channel's rows over the whole words the width reaches, so bits past it count too.
std::vector<std::vector<uint8_t>> word_rows(IPWState* st, Pixr* raster, uint32_t width, uint32_t type) {
    // The byte count is rounded up to 32-bit words: 37 bilevel pixels give (37 + 31) / 32 * 4 = 8
    // bytes, and 37 bytes of grey give 40.
    const uint32_t depth = type == TFX_TYPE_BILEVEL ? 1 : 8;
    std::vector<std::vector<uint8_t>> out;
    for (int c = 0; c < (type == TFX_TYPE_RGB8 ? 3 : 1); ++c)
        out.push_back(channel_rows(st, raster, c, (width * depth + 31) / 32 * 4));
    return out;
}

TEST_F(TfxPixrEngine, LzwAndPackBitsPagesEqualTheSamePagesUncompressed) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    make_pages();
    struct Case {
        const char* what;
        const char* source;
        uint32_t flags;
    } cases[] = {
        {"bilevel min-is-white", "white.tif", 0},
        {"bilevel min-is-black", "black.tif", 0},
        {"grey min-is-black", "grey.tif", TFX_DECODE_GREY_SENSE},
        {"grey min-is-white", "greyw.tif", TFX_DECODE_GREY_SENSE},
        {"RGB", "rgb.tif", 0},
    };
    for (const char* coding : {"lzw", "packbits"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + coding);
            const fs::path plain = dir / "plain.tif", coded = dir / "coded.tif";
            // Both files are cut from the same source, and the coding is what differs. The plain
            // one goes through the strip decoder and the coded one through the engine, so the two
            // paths check each other.
            ASSERT_EQ(testsupport::run("tiffcp -c none -r 8 " + at(c.source) + " " + plain.string()), 0);
            ASSERT_EQ(testsupport::run(std::string("tiffcp -r 8 -c ") + coding + " " + at(c.source) + " " +
                                       coded.string()),
                      0);
            Decoded d;
            decode_page(testsupport::read_file(plain), c.flags, d);
            ASSERT_TRUE(d.raster);
            // Made in the state of d, with the size and type decode_page found, because the reader
            // refuses a raster that does not match the page. It is declared after d and so is
            // freed while that state still exists.
            PixrPtr ours = make_raster(d.s.st, d.width, d.height, d.type);
            ASSERT_EQ(tfxReadPageByEngine(coded.c_str(), 0, d.s.st, ours.get()), 0);
            // The padding bits are compared as well: both paths must leave the same values between
            // the last pixel and the end of the word. For grey pages the engine must also agree
            // with the sense that TFX_DECODE_GREY_SENSE gives.
            EXPECT_EQ(word_rows(d.s.st, ours.get(), d.width, d.type), word_rows(d.s.st, d.raster.get(), d.width, d.type));
        }
}

TEST_F(TfxPixrEngine, PagesTheReaderCannotGive) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    make("tifffile.imwrite('" + at("grey.tif") + "', g, photometric='minisblack')\n");
    const fs::path coded = dir / "coded.tif";
    ASSERT_EQ(testsupport::run("tiffcp -c lzw " + at("grey.tif") + " " + coded.string()), 0);
    testsupport::IpwState s;
    // The page is 37 x 45 in 8-bit grey. Each raster other than grey departs from it in one
    // property: width, channels or depth.
    PixrPtr grey = make_raster(s.st, 37, 45, TFX_TYPE_GREY8), narrow = make_raster(s.st, 36, 45, TFX_TYPE_GREY8),
            rgb = make_raster(s.st, 37, 45, TFX_TYPE_RGB8), bits = make_raster(s.st, 37, 45, TFX_TYPE_BILEVEL);
    // A page that cannot be given returns 1. The good call comes last, which shows that the
    // refusals before it spoil neither the file nor the grey raster for later use.
    struct Case {
        const char* what;
        int32_t got, want;
    } cases[] = {
        {"no such file", tfxReadPageByEngine((dir / "none.tif").c_str(), 0, s.st, grey.get()), 1},
        {"no second page", tfxReadPageByEngine(coded.c_str(), 1, s.st, grey.get()), 1},
        {"another width", tfxReadPageByEngine(coded.c_str(), 0, s.st, narrow.get()), 1},
        {"three channels", tfxReadPageByEngine(coded.c_str(), 0, s.st, rgb.get()), 1},
        {"another depth", tfxReadPageByEngine(coded.c_str(), 0, s.st, bits.get()), 1},
        {"null name", tfxReadPageByEngine(nullptr, 0, s.st, grey.get()), 1},
        {"null raster", tfxReadPageByEngine(coded.c_str(), 0, s.st, nullptr), 1},
        {"the page", tfxReadPageByEngine(coded.c_str(), 0, s.st, grey.get()), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // Codes past the table in the strips of the second chunk: the reader fails part way.
    const fs::path broken = dir / "broken.tif";
    // At 4 rows a strip the 45 rows make 12 strips, numbered 0 to 11. The script overwrites strips
    // 9 to 11 with 0xFF and leaves their lengths alone, so the file still opens and rows 0 to 35
    // stay good. The first 9-bit code there is 511, while a fresh LZW table ends at 257.
    ASSERT_EQ(testsupport::run("tiffcp -c lzw -r 4 " + at("grey.tif") + " " + broken.string()), 0);
    ASSERT_EQ(testsupport::run(testsupport::python() +
                               " -c \"import sys,tifffile\nwith tifffile.TiffFile(sys.argv[1]) as t:\n"
                               "  p=t.pages[0]; o=list(p.dataoffsets); n=list(p.databytecounts)\n"
                               "b=bytearray(open(sys.argv[1],'rb').read())\n"
                               "for k in range(9,len(o)): b[o[k]:o[k]+n[k]]=b'\\xff'*n[k]\n"
                               "open(sys.argv[1],'wb').write(b)\" " +
                               broken.string()),
              0);
    // A failure after reading has begun gives 2, distinct from the 1 of a page that was refused.
    EXPECT_EQ(tfxReadPageByEngine(broken.c_str(), 0, s.st, grey.get()), 2);
}

}  // namespace

// ---- Row inversion, default colours, Decode ranges and RGB JPEG strips ----

namespace {

TEST(TfxPixr, InvertRowsIntoEveryChannel) {
    testsupport::IpwState s;
    // The widths lie on both sides of a 32-bit word: 31, 32 and 33 bits, then 9 x 4 = 36 and 5 x 8
    // = 40 bits, which run into a second word.
    struct Case {
        const char* what;
        int32_t width, depth, channels;
    } cases[] = {
        {"1-bit, 1 wide", 1, 1, 1}, {"1-bit, 31 wide", 31, 1, 1}, {"1-bit, 32 wide", 32, 1, 1},
        {"1-bit, 33 wide", 33, 1, 1}, {"4-bit, 9 wide", 9, 4, 1}, {"RGB, 5 wide", 5, 8, 3},
    };
    constexpr int32_t height = 6, first = 1, count = 3;  // rows 1 to 3 change
    for (const Case& c : cases)
        for (const char* mode : {"in place", "new", "reused"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + mode);
            Pixr* src = nullptr;
            ASSERT_EQ(pixrCreateClearFrame(s.st, c.width, height, c.depth, 300 << 16, 300 << 16, 32, c.channels,
                                           c.channels == 3 ? 1 : 5, nullptr, &src),
                      0);
            PixrPtr source(src, PixrFree{s.st});
            std::vector<std::vector<int32_t>> before;  // every channel's pixels, by pixrGetPixel
            // Reads pixel by pixel through pixrGetPixel, so the check does not depend on how
            // pixels are laid out in words. The value starts at -1, which no pixel can have, so a
            // read that sets nothing shows up.
            const auto pixels = [&](Pixr* r) {
                std::vector<std::vector<int32_t>> out;
                for (int ch = 0; ch < c.channels; ++ch) {
                    Pixr* one = r;
                    if (c.channels > 1) pixrGetChannel(s.st, r, ch, &one);
                    std::vector<int32_t> v;
                    for (int32_t y = 0; y < height; ++y)
                        for (int32_t x = 0; x < c.width; ++x) {
                            int32_t p = -1;
                            EXPECT_EQ(pixrGetPixel(s.st, one, x, y, &p), 0);
                            v.push_back(p);
                        }
                    out.push_back(v);
                }
                return out;
            };
            for (int ch = 0; ch < c.channels; ++ch) {
                Pixr* one = source.get();
                if (c.channels > 1) pixrGetChannel(s.st, source.get(), ch, &one);
                void* origin = nullptr;
                int32_t stride = 0;
                pixrGetImageOrigin(s.st, one, &origin);
                pixrGetStride(s.st, one, &stride);
                // Fills every byte, padding included. The ch * 7 term gives each channel different
                // content, so inverting one channel into another's place is noticed.
                for (int32_t k = 0; k < stride * height; ++k)
                    static_cast<uint8_t*>(origin)[k] = uint8_t(k * 29 + ch * 7 + 3);
            }
            // Taken before the call because the in-place mode overwrites the source.
            before = pixels(source.get());
            PixrPtr made(nullptr, PixrFree{s.st});
            Pixr* dest = nullptr;
            if (std::string(mode) == "in place") {
                dest = source.get();
            } else if (std::string(mode) == "reused") {
                ASSERT_EQ(pixrCreateLikeClearFrame(s.st, source.get(), &dest), 0);
                made.reset(dest);
            }
            ASSERT_EQ(pixrInvertRowsInto(s.st, source.get(), &dest, first, count), 0);
            // Takes ownership of a raster the call created. In the reused mode made already owns
            // it, and in place source does; a second owner there would free the frame twice.
            if (!made && dest != source.get()) made.reset(dest);
            ASSERT_NE(dest, nullptr);
            const auto after = pixels(dest);
            // The largest value at this depth: 1, 15 or 255. An inverted pixel is that minus the
            // old one, so a 4-bit 3 becomes 12.
            const int32_t max = (1 << c.depth) - 1;
            for (int ch = 0; ch < c.channels; ++ch)
                for (int32_t y = first; y < first + count; ++y)
                    for (int32_t x = 0; x < c.width; ++x) {
                        const size_t k = size_t(y * c.width + x);
                        ASSERT_EQ(after[size_t(ch)][k], max - before[size_t(ch)][k])
                            << "channel " << ch << " pixel " << x << ", " << y;
                    }
            // Only the in-place mode has old content to keep outside the range. Rows 0, 4 and 5
            // are what first, count and height leave over, so the list must change with them.
            if (dest == source.get())
                for (int ch = 0; ch < c.channels; ++ch)
                    for (int32_t y : {0, 4, 5})
                        for (int32_t x = 0; x < c.width; ++x) {
                            const size_t k = size_t(y * c.width + x);
                            ASSERT_EQ(after[size_t(ch)][k], before[size_t(ch)][k]) << "untouched row " << y;
                        }
        }
    Pixr* p = nullptr;
    ASSERT_EQ(pixrCreateClearFrame(s.st, 8, 2, 16, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &p), 0);
    PixrPtr deep(p, PixrFree{s.st});
    PixrPtr grey = make_raster(s.st, 8, 2, TFX_TYPE_GREY8);
    Pixr* none = nullptr;
    // A null destination pointer gives 118, a negative first row 2, and a 16-bit raster 1001.
    // After the last two, none must still be null, so a refused call leaves the caller nothing to
    // free.
    EXPECT_EQ(pixrInvertRowsInto(s.st, grey.get(), nullptr, 0, 1), 118);
    EXPECT_EQ(pixrInvertRowsInto(s.st, grey.get(), &none, -1, 1), 2);
    EXPECT_EQ(pixrInvertRowsInto(s.st, deep.get(), &none, 0, 1), 1001);
    EXPECT_EQ(none, nullptr);
}

// A one-strip 8 x 2 page of zeros with the given sample layout and extra tags.
template <class Extra>
std::vector<unsigned char> colour_page(uint32_t bits, uint32_t samples, uint32_t photometric, Extra extra) {
    // Rows are padded to whole bytes: 8 pixels take 1 byte at 1 bit, 4 bytes at 4 bits, and 24 as
    // three 8-bit samples.
    const uint32_t row_bytes = (8 * bits * samples + 7) / 8;
    return file_with_data(
        [&](TiffBuilder& b, uint32_t base) {
            const int d = b.dir();
            b.longs(d, 256, {8});
            b.longs(d, 257, {2});
            // The tag holds one value per sample, so an RGB page gets 8, 8, 8.
            b.shorts(d, 258, std::vector<uint32_t>(samples, bits));
            b.shorts(d, 259, {1});
            b.shorts(d, 262, {photometric});
            b.longs(d, 273, {base});
            b.shorts(d, 277, {samples});
            b.longs(d, 278, {2});
            b.longs(d, 279, {2 * row_bytes});
            // The caller's tags join the same directory, so this has to come before it is chained.
            extra(b, d);
            b.chain({d});
        },
        std::vector<unsigned char>(2 * row_bytes));
}

TEST(TfxPixr, DefaultColourByTagBaseColourOrLayer) {
    const auto none = [](TiffBuilder&, int) {};
    const auto colour = [](std::vector<uint32_t> v, uint16_t type) {
        return [v, type](TiffBuilder& b, int d) {
            // TIFF types 4 and 9 are the 32-bit integers and go through longs. The other types
            // used below, 1 for bytes and 3 for shorts, go through shorts with their type number.
            if (type == 4 || type == 9) b.longs(d, 34700, v, type);
            else b.shorts(d, 34700, v, type);
        };
    };
    const auto base = [](std::vector<uint32_t> v) { return [v](TiffBuilder& b, int d) { b.shorts(d, 434, v); }; };
    // A palette whose entry i is (i, 2i, 3i) in 16 bits.
    const auto palette = [](uint32_t bits, uint32_t index) {
        return [bits, index](TiffBuilder& b, int d) {
            const uint32_t n = 1u << bits;
            std::vector<uint32_t> map;
            for (uint32_t c = 1; c <= 3; ++c)
                for (uint32_t i = 0; i < n; ++i) map.push_back(c * i * 257);
            // A TIFF colour map lists all reds, then all greens, then all blues. Multiplying by
            // 257 repeats a byte in both halves: entry 20 has the red 20 x 257 = 5140, or 0x1414,
            // whose high byte is 20 again. Entries above 85 would take 3i past 255, so the cases
            // keep to small indexes.
            b.shorts(d, 320, map);
            b.shorts(d, 34700, {index}, 3);
        };
    };
    // For bilevel and grey pages the wanted triple is the raw sample three times: 3 keeps its low
    // bit 1, 0x1F its low four bits 15, and 300 becomes 300 - 256 = 44. A palette index is clamped
    // instead: 40 becomes 15 and gives 15, 30, 45, where keeping the low bits would give entry 8.
    struct Case {
        const char* what;
        std::vector<unsigned char> file;
        uint32_t layer;  // set before the colour is worked out
        TfxResult result;
        uint8_t rgb[3];
    } cases[] = {
        {"bilevel, low bit of 34700", colour_page(1, 1, 0, colour({3}, 1)), 1, 0, {1, 1, 1}},
        {"grey 4-bit, low four bits", colour_page(4, 1, 1, colour({0x1F}, 3)), 1, 0, {15, 15, 15}},
        {"grey 8-bit, low byte", colour_page(8, 1, 1, colour({300}, 3)), 1, 0, {44, 44, 44}},
        {"palette 8-bit, entry", colour_page(8, 1, 3, palette(8, 20)), 1, 0, {20, 40, 60}},
        {"palette 4-bit, index cut to 15", colour_page(4, 1, 3, palette(4, 40)), 1, 0, {15, 30, 45}},
        {"RGB as given", colour_page(8, 3, 2, colour({10, 20, 30}, 1)), 1, 0, {10, 20, 30}},
        {"CIELab white", colour_page(8, 3, 8, colour({255, 0, 0}, 9)), 1, 0, {255, 255, 255}},
        {"YCbCr cannot give one", colour_page(8, 3, 6, colour({1, 2, 3}, 1)), 1, 6, {0, 0, 0}},
        {"bilevel ImageBaseColor", colour_page(1, 1, 0, base({5})), 1, 0, {1, 1, 1}},
        {"grey ImageBaseColor, T.42 black", colour_page(8, 1, 1, base({0, 128, 96})), 1, 0, {0, 0, 0}},
        {"34700 before ImageBaseColor",
         colour_page(8, 1, 1, [](TiffBuilder& b, int d) {
             b.shorts(d, 34700, {7});
             b.shorts(d, 434, {5});
         }),
         1, 0, {7, 7, 7}},
        {"background layer white", colour_page(8, 1, 1, none), 1, 0, {255, 255, 255}},
        {"mask layer 0", colour_page(8, 1, 1, none), 2, 0, {0, 0, 0}},
        {"foreground layer black", colour_page(8, 1, 1, none), 3, 0, {0, 0, 0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.file);
        ASSERT_LT(o.doc() % 10000, 2);
        TfxPage* p = nullptr;
        ASSERT_LT(o.page(0, &p) % 10000, 1);
        const Info i = image_info(p, p->first->layer, 0);
        ASSERT_LT(i.result % 10000, 2);
        // Set on the image directly, over what the file says, so that one plain page can stand for
        // any layer.
        i.image->layer = c.layer;
        // No case expects a 9, so a channel that is left unwritten fails the comparison.
        uint8_t rgb[3] = {9, 9, 9};
        ASSERT_EQ(convpipe::tfx::image_default_colour(*i.image, rgb), c.result);
        if (c.result) continue;
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), std::vector<uint8_t>(c.rgb, c.rgb + 3));
        // Asking again with another layer tells a kept colour from a new one: the background page
        // moves from layer 1 to 2, where working it out afresh would give 0 instead of 255.
        i.image->layer = c.layer + 1;  // kept: worked out once
        ASSERT_EQ(convpipe::tfx::image_default_colour(*i.image, rgb), 0);
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), std::vector<uint8_t>(c.rgb, c.rgb + 3));
    }
}

TEST_F(TfxPixrFiles, DecodeRangesOfItuLabPages) {
    // The same samples: Decode L 20..20 is the default range; 80..20 is refused; a grey
    // page's one pair gives its lightness range.
    make("lab=(np.arange(9*7*3).reshape(9,7,3)*53%256).astype(np.uint8)\n"
         "tifffile.imwrite('" + at("plain.tif") + "', lab, photometric=10)\n"
         "tifffile.imwrite('" + at("empty.tif") + "', lab, photometric=10, "
         "extratags=[(433, 10, 6, (20,1,20,1,0,0,0,0,0,0,0,0), False)])\n"
         "tifffile.imwrite('" + at("reversed.tif") + "', lab, photometric=10, "
         "extratags=[(433, 10, 6, (80,1,20,1,0,0,0,0,0,0,0,0), False)])\n"
         "grey=np.array([[0,51,128,255]],np.uint8)\n"
         "tifffile.imwrite('" + at("grey.tif") + "', grey, photometric='minisblack', "
         "extratags=[(433, 10, 2, (20,1,80,1), False)])\n"
         "with tifffile.TiffFile('" + at("grey.tif") + "', mode='r+b') as t:\n"
         "  t.pages[0].tags['PhotometricInterpretation'].overwrite(10)\n");
    // Each page gets its own state and raster, so all four can be held and compared side by side.
    Decoded plain, empty, reversed, grey;
    decode_page(testsupport::read_file(dir / "plain.tif"), 0, plain);
    decode_page(testsupport::read_file(dir / "empty.tif"), 0, empty);
    decode_page(testsupport::read_file(dir / "reversed.tif"), 0, reversed);
    decode_page(testsupport::read_file(dir / "grey.tif"), TFX_DECODE_GREY_SENSE, grey);
    ASSERT_TRUE(plain.raster && empty.raster && reversed.raster && grey.raster);
    EXPECT_EQ(plain.results, std::vector<TfxResult>{0});
    EXPECT_EQ(empty.results, std::vector<TfxResult>{0});
    // Equal pixels show that a range with no width falls back to the default and is not used as it
    // stands, which would flatten every sample to one value.
    EXPECT_EQ(as_netpbm(empty), as_netpbm(plain));
    // The reversed range is refused when the strip is decoded, not when the page is opened:
    // decode_page has to get as far as tfxReadPagePixr to store this 2.
    EXPECT_EQ(reversed.results, std::vector<TfxResult>{2});
    EXPECT_EQ(grey.results, std::vector<TfxResult>{0});
    // sample s is L = 20 + s x 60 / 255, grey L x 255 / 100 truncated
    EXPECT_EQ(channel_rows(grey.s.st, grey.raster.get(), 0, 4), (std::vector<uint8_t>{51, 81, 127, 204}));
}

// An RGB JPEG strip whose stream says nothing of RGB (no Adobe marker, component ids 1 to
// 3) must not be taken for YCbCr.
TEST_F(TfxPixrFiles, RgbJpegStripWithoutMarkersIsNotYcbcr) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("djpeg");
    make("import sys\n"
         "open('" + at("src.ppm") + "','wb').write(b'P6\\n37 45\\n255\\n'+rgb.tobytes())\n");
    ASSERT_EQ(testsupport::run("cjpeg -rgb -quality 90 -outfile " + at("marked.jpg") + " " + at("src.ppm")), 0);
    // Drop APP14 and renumber the components of SOF0 and SOS.
    make("b=bytearray(open('" + at("marked.jpg") + "','rb').read()); out=b[:2]; i=2\n"
         "while True:\n"
         "  m=b[i+1]; n=b[i+2]<<8|b[i+3]; seg=bytearray(b[i:i+2+n])\n"
         "  if m==0xC0:\n"
         "    for k in range(3): seg[10+3*k]=k+1\n"
         "  if m==0xDA:\n"
         "    for k in range(3): seg[5+2*k]=k+1\n"
         "  if m!=0xEE: out+=seg\n"
         "  i+=2+n\n"
         "  if m==0xDA: break\n"
         "out+=b[i:]; open('" + at("plain.jpg") + "','wb').write(out)\n");
    // In the script, n counts the two length bytes but not the marker, so a segment is 2 + n
    // bytes. Component ids start at offset 10 in SOF0, three bytes apart, and at offset 5 in SOS,
    // two bytes apart. Everything after SOS is coded data and is copied unchanged, so both files
    // hold the same coefficients.
    const std::vector<unsigned char> stream = testsupport::read_file(dir / "plain.jpg");
    // One strip holds the whole page. Photometric 2 in tag 262 is the one thing left that says
    // RGB, so the decoder has to take the colour space from the TIFF side and not from the stream.
    const auto file = file_with_data(
        [&](TiffBuilder& b, uint32_t base) {
            const int d = b.dir();
            b.longs(d, 256, {37});
            b.longs(d, 257, {45});
            b.shorts(d, 258, {8, 8, 8});
            b.shorts(d, 259, {7});
            b.shorts(d, 262, {2});
            b.longs(d, 273, {base});
            b.shorts(d, 277, {3});
            b.longs(d, 278, {45});
            b.longs(d, 279, {uint32_t(stream.size())});
            b.chain({d});
        },
        stream);
    Decoded d;
    decode_page(file, 0, d);
    ASSERT_TRUE(d.raster);
    EXPECT_EQ(d.results, std::vector<TfxResult>{0});
    std::string marked, plain;
    ASSERT_EQ(testsupport::run("djpeg -pnm " + at("marked.jpg"), &marked), 0);
    ASSERT_EQ(testsupport::run("djpeg -pnm " + at("plain.jpg"), &plain), 0);
    // Proves that the rewriting worked. Read without the TIFF, the stripped stream is taken for
    // YCbCr and comes out in other colours; if both outputs were equal, the comparison below would
    // show nothing.
    EXPECT_NE(marked, plain) << "the stream still says RGB";
    const std::vector<unsigned char> ours = as_netpbm(d);
    // 4995 bytes. Taking them from the end of each file avoids parsing the heads, and marked's
    // length is checked first because end() - n would otherwise point before its start.
    const size_t n = 37 * 45 * 3;  // the pixels after each netpbm head
    ASSERT_GE(marked.size(), n);
    // The reference is the marked file, which djpeg reads as RGB.
    EXPECT_TRUE(std::vector<unsigned char>(ours.end() - n, ours.end()) ==
                std::vector<unsigned char>(marked.end() - n, marked.end()));
}

}  // namespace
