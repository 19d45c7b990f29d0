// The lzw operation run by name: its early-change stream in a TIFF passes tiffcmp against
// the original, libtiff's LZW strips decode through it whatever the chunking, the dialect
// rides on the compression stack, and damaged streams fail with QE-09.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>

#include "op_runner.h"
#include "qeng_compdata.h"
#include "testsupport.h"

namespace {

using namespace optest;
using Bytes = std::vector<unsigned char>;

// The raster headers, the test images and the TIFF tags all take their size from here. With one
// 8-bit sample a line is exactly width bytes, so width also serves as the unit size when raster
// lines are fed, and a whole image is 90 * 40 = 3600 bytes.
constexpr unsigned width = 90, height = 40;

// Fixed seeds make each image repeatable. Stripes of seven equal bytes step through 0, 17, ...
// 204, and about a third of the bytes get noise added, so the coder meets both repeats and fresh
// strings. The sum may pass 255 and wraps in the cast: 204 + 100 is stored as 48.
Bytes grey_image(unsigned seed) {
    std::mt19937 rng(seed);
    Bytes img(std::size_t{width} * height);
    for (std::size_t k = 0; k < img.size(); ++k)
        img[k] = static_cast<unsigned char>((k / 7 % 13) * 17 + (rng() % 3 == 0 ? rng() % 256 : 0));
    return img;
}

// A one-strip 8-bit grey TIFF, with the strip given raw (already coded) or coded by libtiff.
bool write_tiff(const std::string& path, int compression, const Bytes& data, bool raw) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    // One strip holds the whole image, so strip 0 is all that the writer below and raw_strip have
    // to handle.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    auto* p = const_cast<unsigned char*>(data.data());
    // A raw write stores the bytes untouched, and the compression tag merely tells a reader how to
    // decode them. Both calls return the byte count or -1, hence the test against 0.
    const bool ok = (raw ? TIFFWriteRawStrip(t, 0, p, tmsize_t(data.size()))
                         : TIFFWriteEncodedStrip(t, 0, p, tmsize_t(data.size()))) >= 0;
    TIFFClose(t);
    return ok;
}

// Returns strip 0 still coded. An open failure, an empty strip and a short read all give an empty
// vector, so callers need only check for that.
Bytes raw_strip(const std::string& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    Bytes b;
    if (!t) return b;
    const tmsize_t n = TIFFRawStripSize(t, 0);
    b.resize(std::size_t(n > 0 ? n : 0));
    if (n <= 0 || TIFFReadRawStrip(t, 0, b.data(), n) != n) b.clear();
    TIFFClose(t);
    return b;
}

// Makes the input header a decode needs: a raster header whose compression stack has one entry,
// code with params (null for none). The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
HeaderPtr coded_header(int code, const char* params) {
    auto raw = raster(8, 1, width, height);
    HeaderPtr h(hs(raw)->copy(hs(raw)));
    QEngCompressionData* comp = nullptr;
    EXPECT_EQ(QEngCreateCompressionData(&comp), 1);
    EXPECT_EQ(QEngPushCompressionData(comp, code, params), 1);
    EXPECT_EQ(QEngSaveCompressionData(h.get(), comp), 1);
    comp->free(comp);
    return h;
}

// Gives entry 0 of the header's stack as "code params", or the code alone when the parameters are
// null. A stack that fails to load gives "?", which matches no expected entry.
std::string top_params(QEngHeaderStruct* h) {
    QEngCompressionData* comp = nullptr;
    if (QEngLoadCompressionData(h, &comp) != 1) return "?";
    const char* p = nullptr;
    int code = 0;
    QEngGetCompressionData(comp, &code, &p, 0);
    // The text is copied out before comp is freed, because p is borrowed and may point into it.
    std::string s = std::to_string(code) + (p ? std::string(" ") + p : "");
    comp->free(comp);
    return s;
}

class LzwOp : public RegisteredEngineTest {
protected:
    void SetUp() override {
        RegisteredEngineTest::SetUp();
        // Null handlers silence libtiff's printed messages for the whole process; failures still
        // show in its return values.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    }
};

TEST_F(LzwOp, EarlyChangeStreamInATiffPassesTiffcmp) {
    IMGF_REQUIRE_JUDGE("tiffcmp");
    testsupport::TempDir dir;
    const Bytes img = grey_image(1);
    const std::string plain = (dir / "plain.tif").string(), ours = (dir / "ours.tif").string();
    ASSERT_TRUE(write_tiff(plain, COMPRESSION_NONE, img, false));
    auto h = raster(8, 1, width, height);
    // Chunks of 7 do not divide 40 lines, so that round ends with a short chunk of 5; step 0 sends
    // the image whole.
    for (std::size_t step : {1, 7, 0}) {
        SCOPED_TRACE("lines per chunk " + std::to_string(step));
        OpRun r = run_stream("lzw", flag("earlychange:"), hs(h), {img}, width, step);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        ASSERT_TRUE(r.header);
        EXPECT_EQ(top_params(r.header.get()), "10 earlychange");
        EXPECT_EQ(r.header->minimumChunk, 1024u);
        // The operation's bytes go in raw, so it is libtiff inside tiffcmp that decodes them. Each
        // round overwrites the same file.
        ASSERT_TRUE(write_tiff(ours, COMPRESSION_LZW, r.out, true));
        std::string out;
        EXPECT_EQ(testsupport::run("tiffcmp " + plain + " " + ours + " 2>&1", &out), 0) << out;
    }
}

TEST_F(LzwOp, LibtiffStripDecodesWhateverTheChunking) {
    testsupport::TempDir dir;
    const Bytes img = grey_image(2);
    const std::string path = (dir / "lib.tif").string();
    ASSERT_TRUE(write_tiff(path, COMPRESSION_LZW, img, false));
    const Bytes strip = raw_strip(path);
    ASSERT_FALSE(strip.empty());
    // Steps count coded bytes here. LZW codes are 9 to 12 bits wide, so with one byte per chunk no
    // code arrives whole and the decoder must carry bits from call to call.
    for (std::size_t step : {1, 7, 0}) {
        SCOPED_TRACE("bytes per chunk " + std::to_string(step));
        HeaderPtr h = coded_header(QENG_COMP_LZW, "earlychange");
        OpRun d = run_stream("lzw", flag("decode:"), h.get(), {strip}, 1, step);
        ASSERT_EQ(d.process, 1) << d.message;
        ASSERT_TRUE(d.header);
        // The output header must no longer be marked as compressed, since the lines that come out
        // are plain.
        EXPECT_EQ(d.header->compression, 0);
        EXPECT_EQ(d.out, img);
    }
}

TEST_F(LzwOp, EachDialectTravelsOnTheStackAndImagesAreSeparateStreams) {
    const Bytes a = grey_image(3), b = grey_image(4);
    struct Case {
        const char* what;
        std::vector<QEngWord> args;
        const char* entry;
    };
    // The postscript flag is expected to leave the same entry as earlychange. The decodes below
    // get no dialect flag, so the entry in the header is all that tells them which variant to
    // read.
    const Case cases[] = {
        {"plain", {}, "10"},
        {"gif", flag("gif:"), "10 gif"},
        {"postscript", flag("postscript:"), "10 earlychange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = raster(8, 1, width, height);
        OpRun r = run_stream("lzw", c.args, hs(h), {a, b}, width, 7);
        ASSERT_EQ(r.process, 1) << r.message;
        ASSERT_TRUE(r.header);
        EXPECT_EQ(top_params(r.header.get()), c.entry);
        // Needed before the split: image_ends[0] is the output size when the first image's end
        // mark came out, which is where the second stream starts.
        ASSERT_EQ(r.image_ends.size(), 2u);
        // Each image's stream decodes on its own.
        const Bytes first(r.out.begin(), r.out.begin() + long(r.image_ends[0]));
        const Bytes second(r.out.begin() + long(r.image_ends[0]), r.out.end());
        for (const auto& [stream, truth] : {std::pair{first, a}, std::pair{second, b}}) {
            OpRun d = run_stream("lzw", flag("decode:"), r.header.get(), {stream}, 1, 5);
            ASSERT_EQ(d.process, 1) << d.message;
            EXPECT_EQ(d.out, truth);
        }
    }
}

TEST_F(LzwOp, DamagedStreamsFail) {
    const Bytes img = grey_image(5);
    auto h = raster(8, 1, width, height);
    OpRun r = run_stream("lzw", flag("earlychange:"), hs(h), {img}, width, 0);
    ASSERT_EQ(r.process, 1);
    Bytes beyond = r.out;
    // The clear code 256 is nine bits, 1 0000 0000, so it fills byte 0 and the top bit of byte 1.
    // 0x7F keeps that bit 0 and supplies seven ones; the top two bits of 0xFF complete nine ones,
    // 511. Right after a clear only the 256 byte values and the two control codes are defined.
    beyond[1] = 0x7F;  // after the clear code, code 511 far past the table
    beyond[2] = 0xFF;
    struct Case {
        const char* what;
        Bytes data;
    };
    // The one-byte case holds 8 bits, less than a single 9-bit code.
    const Case cases[] = {
        {"code beyond the table", beyond},
        {"cut in half", Bytes(r.out.begin(), r.out.begin() + long(r.out.size() / 2))},
        {"one byte", Bytes(r.out.begin(), r.out.begin() + 1)},
    };
    for (const auto& c : cases)
        for (std::size_t step : {1, 0}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            OpRun d = run_stream("lzw", flag("decode:"), r.header.get(), {c.data}, 1, step);
            // The header is sound, so init has to succeed and the damage may only surface while
            // the data is processed.
            ASSERT_EQ(d.init, 1) << d.message;
            EXPECT_NE(d.process, 1);
            EXPECT_EQ(d.message, "QE-09: Error during decompression.");
        }
    // A sound stream of fewer lines than the header's.
    OpRun part = run_stream("lzw", flag("earlychange:"), hs(h),
                        {Bytes(img.begin(), img.begin() + 5 * width)}, width, 0);
    ASSERT_EQ(part.process, 1) << part.message;
    OpRun d = run_stream("lzw", flag("decode:"), r.header.get(), {part.out}, 1, 3);
    EXPECT_NE(d.process, 1);
    // The short stream holds 5 * 90 = 450 bytes, which is 5 full lines with a remainder of 0,
    // while the header from the full run promises 40. The count in the message must come out the
    // same although the coded bytes arrive in threes.
    EXPECT_EQ(d.message, "QE-09: The coded stream ended at line 5 of 40 (0 bytes over).");
}

TEST_F(LzwOp, RefusedAtInit) {
    auto h = raster(8, 1, width, height);
    HeaderPtr deflated = coded_header(QENG_COMP_DEFLATE, nullptr);
    struct Case {
        const char* what;
        QEngHeaderStruct* h;
        std::vector<QEngWord> args;
        const char* message;
    };
    // The cases borrow their header pointers, so h and deflated must outlive the loop.
    const Case cases[] = {
        {"gif and earlychange", hs(h), join({flag("gif:"), flag("earlychange:")}),
         "QE-02: The -gif and -postscript/-earlychange options cannot be specified at the same "
         "time."},
        {"gif and postscript", hs(h), join({flag("gif:"), flag("postscript:")}),
         "QE-02: The -gif and -postscript/-earlychange options cannot be specified at the same "
         "time."},
        {"decoding deflate", deflated.get(), flag("decode:"),
         "QE-04: Input is not compressed with LZW."},
        {"decoding raw", hs(h), flag("decode:"), "QE-04: Input is not compressed with LZW."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No images are passed: run_stream returns as soon as init fails, before anything is fed.
        OpRun r = run_stream("lzw", c.args, c.h, {}, 1, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
