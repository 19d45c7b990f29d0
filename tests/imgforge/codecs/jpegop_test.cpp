// The jpeg operation run by name: its streams equal cjpeg's (without the JFIF marker), its
// decoding equals djpeg's, whatever the chunking, and what it refuses it refuses with the
// messages of its header.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <sstream>

#include "codecs/jpeg_artifact.h"
#include "op_runner.h"
#include "qeng_color.h"
#include "qeng_compdata.h"
#include "qeng_jpeg.h"
#include "testsupport.h"

namespace {

using namespace optest;
using testsupport::run;

// The remainders are 5 columns and 5 rows over 8, and 13 and 13 over 16, so the last block column
// and row are partly filled with and without subsampling, and the padding at the right and bottom
// edges is compared too.
constexpr unsigned width = 61, height = 45;  // neither a multiple of 8 nor of 16

// Fills a pixel-interleaved image with a ramp of different slope for each component plus noise.
// The generator is seeded by the caller and mt19937 is fixed by the standard, so one seed gives
// the same samples in each run.
std::vector<unsigned char> test_image(unsigned parts, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> img(std::size_t{width} * height * parts);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned p = 0; p < parts; ++p) {
                // The ramp wraps at 256, which adds hard edges to the slopes; the noise lies in
                // -12..11. At x = 10, y = 4, p = 0 the ramp is 10 * 3 + 4 * 2 = 38, so the sample
                // falls in 26..49. Near 0 or 255 the noise can leave the byte range, and without
                // the clamp the cast would turn -12 into 244.
                const int v = static_cast<int>((x * (3 + p) + y * (2 + 2 * p)) % 256) + static_cast<int>(rng() % 24) - 12;
                img[(std::size_t{y} * width + x) * parts + p] = static_cast<unsigned char>(std::clamp(v, 0, 255));
            }
    return img;
}

// Describes the 61x45 raster that test_image fills, one byte a sample. The fill-in call comes
// last, when depth, size and interleave are set. Its check is an EXPECT because gtest's ASSERT
// macros return without a value and can't stand in a function that returns one.
QEngGenericHeader raster_header(unsigned parts) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    for (unsigned i = 0; i < parts; ++i) h.bitsPerSample[i] = 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = parts == 1 ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_RGB_LINEAR;
    EXPECT_GE(QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)), 0);
    return h;
}

// Wraps the samples as binary PNM, P5 for one component and P6 for three, for instance "P6\n61
// 45\n255\n" and then the bytes as they are. A parts value other than 1 is written as P6, so it
// has to be 3.
std::vector<unsigned char> pnm(unsigned parts, const std::vector<unsigned char>& img) {
    const std::string head = (parts == 1 ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<unsigned char> out(head.begin(), head.end());
    out.insert(out.end(), img.begin(), img.end());
    return out;
}

// The samples of a binary PNM file.
std::vector<unsigned char> pnm_samples(const std::vector<unsigned char>& file) {
    // Skips four fields divided by white space: magic, width, height and maximum. A comment in the
    // header would be counted as fields, so the input must have none.
    std::size_t at = 0;
    for (int fields = 0; fields < 4 && at < file.size();) {
        while (at < file.size() && std::isspace(file[at])) ++at;
        while (at < file.size() && !std::isspace(file[at])) ++at;
        ++fields;
    }
    // After the loop, at stands on the single white space that ends the maximum. Just that one
    // byte is skipped, since the first samples may themselves have the value of a space or a
    // newline.
    return std::vector<unsigned char>(file.begin() + static_cast<long>(at + 1), file.end());
}

// The stream without its JFIF APP0 marker.
std::vector<unsigned char> without_jfif(std::vector<unsigned char> s) {
    if (s.size() > 6 && s[2] == 0xFF && s[3] == 0xE0) {
        // The marker's length is big-endian and counts its own two bytes but not the two of the
        // marker. With a length of 16 the erased range is bytes 2 to 19, 18 in all, and the
        // start-of-image marker at 0 and 1 stays in front. A stream without APP0 in this place is
        // returned unchanged.
        const std::size_t len = std::size_t{s[4]} << 8 | s[5];
        s.erase(s.begin() + 2, s.begin() + 4 + static_cast<long>(len));
    }
    return s;
}

// Gives the reference stream by writing the image as PNM to a temporary directory and running the
// tool on it. The result is read while dir is still in scope.
std::vector<unsigned char> cjpeg(unsigned parts, const std::vector<unsigned char>& img, const std::string& opts) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "in.pnm", pnm(parts, img));
    EXPECT_EQ(run("cjpeg " + opts + " -outfile " + (dir.path() / "out.jpg").string() + " " +
                  (dir.path() / "in.pnm").string()),
              0);
    return testsupport::read_file(dir.path() / "out.jpg");
}

// Gives the reference samples for a stream. The -pnm output is grey or RGB as the stream is, and
// its text header is stripped, so the result compares directly with the bytes of a decoding run.
std::vector<unsigned char> djpeg(const std::vector<unsigned char>& jpg, const std::string& opts) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "in.jpg", jpg);
    EXPECT_EQ(run("djpeg -pnm " + opts + " -outfile " + (dir.path() / "out.pnm").string() + " " +
                  (dir.path() / "in.jpg").string()),
              0);
    return pnm_samples(testsupport::read_file(dir.path() / "out.pnm"));
}

// Builds a zero-terminated argument list that holds the address of v, not its value. The int must
// therefore outlive each run that uses the list; a literal passed here would leave a dangling
// address.
std::vector<QEngWord> int_arg(const char* spec, const int& v) {
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(&v), 0};
}
// Here the character pointer itself is the argument, so a c_str() passed in needs its string alive
// and unmodified until the run is over.
std::vector<QEngWord> text_arg(const char* spec, const char* v) {
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(v), 0};
}

// Named objects at namespace scope because int_arg and the sampling lists store their addresses.
const int q25 = 25, q75 = 75, q95 = 95, two = 2, five = 5, one = 1;

class JpegOpTest : public RegisteredEngineTest {
protected:
    void SetUp() override {
        RegisteredEngineTest::SetUp();
        // Most expected results of this fixture come from these two tools, so both are asked for
        // ahead of the test body.
        for (const char* t : {"cjpeg", "djpeg"}) IMGF_REQUIRE_JUDGE(t);
    }
};

// One encoding described twice: args for the operation and cjpeg_opts for the tool. The two must
// ask for the same thing, or the byte comparison fails for a reason that lies in the table.
struct EncodeCase {
    const char* name;
    unsigned parts;
    std::vector<QEngWord> args;
    const char* cjpeg_opts;
};

TEST_F(JpegOpTest, EncodingEqualsCjpegWithoutItsJfifMarker) {
    // The sampling list holds horizontal and vertical factors in pairs: six ones stand against
    // 1x1,1x1,1x1, while 2 and 1 give the first component only, as -sample 2x1 does. restartR
    // counts rows like a plain -restart number, restartB counts blocks like the number with a b
    // behind it.
    const std::vector<EncodeCase> cases = {
        {"grey q25", 1, int_arg("quality:i", q25), "-quality 25 -grayscale"},
        {"grey q75", 1, int_arg("quality:i", q75), "-quality 75 -grayscale"},
        {"grey q95", 1, int_arg("quality:i", q95), "-quality 95 -grayscale"},
        {"rgb q25", 3, int_arg("quality:i", q25), "-quality 25"},
        {"rgb q75", 3, int_arg("quality:i", q75), "-quality 75"},
        {"rgb q95", 3, int_arg("quality:i", q95), "-quality 95"},
        {"rgb 4:4:4", 3, join({int_arg("quality:i", q75), {reinterpret_cast<QEngWord>("sample:#i"), reinterpret_cast<QEngWord>(&one), reinterpret_cast<QEngWord>(&one), reinterpret_cast<QEngWord>(&one), reinterpret_cast<QEngWord>(&one), reinterpret_cast<QEngWord>(&one), reinterpret_cast<QEngWord>(&one), 0}}), "-quality 75 -sample 1x1,1x1,1x1"},
        {"rgb 4:2:2", 3, join({int_arg("quality:i", q75), {reinterpret_cast<QEngWord>("sample:#i"), reinterpret_cast<QEngWord>(&two), reinterpret_cast<QEngWord>(&one), 0}}), "-quality 75 -sample 2x1"},
        {"optimize", 3, join({int_arg("quality:i", q75), flag("optimize:")}), "-quality 75 -optimize"},
        {"restart rows", 3, join({int_arg("quality:i", q75), int_arg("restartR:i", two)}), "-quality 75 -restart 2"},
        {"restart blocks", 1, join({int_arg("quality:i", q75), int_arg("restartB:i", five)}), "-quality 75 -grayscale -restart 5b"},
        {"dct int", 3, join({int_arg("quality:i", q75), text_arg("dct:s", "int")}), "-quality 75 -dct int"},
        {"dct fast", 3, join({int_arg("quality:i", q75), text_arg("dct:s", "fast")}), "-quality 75 -dct fast"},
        {"dct float", 3, join({int_arg("quality:i", q75), text_arg("dct:s", "float")}), "-quality 75 -dct float"},
    };
    for (const auto& c : cases) {
        const auto img = test_image(c.parts, 7);
        // cjpeg writes a JFIF marker and the operation's stream has none, so the marker is cut out
        // before the streams are compared byte for byte.
        const auto want = without_jfif(cjpeg(c.parts, img, c.cjpeg_opts));
        auto h = raster_header(c.parts);
        // Seven lines never match a block row of 8 or 16 lines, so the encoder has to carry lines
        // over from one call to the next. The 45 lines arrive as six chunks of 7 and a last one of
        // 3.
        for (std::size_t step : {std::size_t{7}}) {
            const OpRun r = run_stream("jpeg", c.args, hs(h), {img}, std::size_t{width} * c.parts, step);
            ASSERT_EQ(r.init, 1) << c.name << ": " << r.message;
            ASSERT_EQ(r.process, 1) << c.name << ": " << r.message;
            EXPECT_TRUE(r.ended) << c.name;
            EXPECT_EQ(r.out, want) << c.name << ", " << step << " lines a chunk";
        }
    }
}

TEST_F(JpegOpTest, TheSameBytesWhateverTheChunking) {
    const auto img = test_image(3, 3);
    auto h = raster_header(3);
    // A step of 0 hands over the whole image in one chunk. This run is checked against cjpeg first
    // and then serves as the reference for the smaller steps.
    const OpRun whole = run_stream("jpeg", int_arg("quality:i", q75), hs(h), {img}, width * 3, 0);
    ASSERT_EQ(whole.process, 1) << whole.message;
    EXPECT_EQ(whole.out, without_jfif(cjpeg(3, img, "-quality 75")));
    for (std::size_t step : {1, 7}) {
        const OpRun r = run_stream("jpeg", int_arg("quality:i", q75), hs(h), {img}, width * 3, step);
        EXPECT_EQ(r.out, whole.out) << step;
    }
    // Decoding in 1-byte, 1000-byte and whole chunks.
    ASSERT_TRUE(whole.header);
    // The -nosmooth option turns off djpeg's smooth chroma upsampling, which the operation does
    // only when fancy_upsampling is given.
    const auto want = djpeg(whole.out, "-nosmooth");
    for (std::size_t step : {1, 1000, 0}) {
        // The header is the one the encoding run produced, so this also shows that the operation
        // can decode from its own output header. The row size is 1 because a coded stream has no
        // lines, which makes step a count of bytes.
        const OpRun d = run_stream("jpeg", flag("decode:"), whole.header.get(), {whole.out}, 1, step);
        ASSERT_EQ(d.init, 1) << d.message;
        ASSERT_EQ(d.process, 1) << step << ": " << d.message;
        EXPECT_EQ(d.out, want) << step << " bytes a chunk";
    }
}

// A header for a stream that cjpeg made: the raster it decodes to, with jpeg on its stack.
HeaderPtr coded_header(unsigned parts, const char* params) {
    QEngGenericHeader raw = raster_header(parts);
    // raster_header has filled in line sizes for the raster; they are cleared because compressed
    // data has no fixed number of bytes per line.
    for (auto& n : raw.bytesPerLine) n = 0;
    raw.interleave = QENG_INTERLEAVE_COMPRESSION;
    // The raw header is a local object, so a copy is made for the caller to own, and the
    // compression data is saved into that copy.
    HeaderPtr h(hs(raw)->copy(hs(raw)));
    QEngCompressionData* stack = nullptr;
    EXPECT_EQ(QEngCreateCompressionData(&stack), 1);
    EXPECT_EQ(QEngPushCompressionData(stack, QENG_COMP_JPEG, params), 1);
    EXPECT_EQ(QEngSaveCompressionData(h.get(), stack), 1);
    // The stack is needed only until it has been saved; the header is used on its own after this.
    stack->free(stack);
    return h;
}

// Decodes streams the operation didn't write, among them progressive ones and ones with restart
// markers, and expects djpeg's samples exactly. Each case pairs the operation's arguments with the
// djpeg options that select the same transform and upsampling.
TEST_F(JpegOpTest, DecodingEqualsDjpeg) {
    struct Case {
        const char* cjpeg_opts;
        unsigned parts;
        std::vector<QEngWord> args;
        const char* djpeg_opts;
    };
    // The int4 transform is set against djpeg's -dct int. The last case has no -nosmooth, since
    // smooth upsampling is djpeg's default and fancy_upsampling asks the operation for the same.
    const std::vector<Case> cases = {
        {"-quality 75", 3, flag("decode:"), "-nosmooth"},
        {"-quality 75 -progressive", 3, flag("decode:"), "-nosmooth"},
        {"-quality 75 -restart 1", 3, flag("decode:"), "-nosmooth"},
        {"-quality 75 -sample 1x1", 3, flag("decode:"), "-nosmooth"},
        {"-quality 75 -grayscale", 1, flag("decode:"), "-nosmooth"},
        {"-quality 75 -grayscale -progressive", 1, flag("decode:"), "-nosmooth"},
        {"-quality 75", 3, join({flag("decode:"), text_arg("dct:s", "fast")}), "-nosmooth -dct fast"},
        {"-quality 75", 3, join({flag("decode:"), text_arg("dct:s", "float")}), "-nosmooth -dct float"},
        {"-quality 75", 3, join({flag("decode:"), text_arg("dct:s", "int4")}), "-nosmooth -dct int"},
        {"-quality 75", 3, join({flag("decode:"), flag("fancy_upsampling:")}), ""},
    };
    for (const auto& c : cases) {
        const auto jpg = cjpeg(c.parts, test_image(c.parts, 11), c.cjpeg_opts);
        // The colour header says 2x2 even for the stream made with -sample 1x1. That case still
        // has to equal djpeg, so the decoder must follow the sampling factors in the stream and
        // not those in the header's text.
        auto h = coded_header(c.parts, c.parts == 3 ? "subsample;2x2;1x1;1x1,ycc_transform" : "subsample;1x1");
        // Steps of 1000 and 97 bytes cut the stream without regard to its structure, so marker
        // segments and entropy-coded data can be split between two calls.
        for (std::size_t step : {std::size_t{1000}, std::size_t{97}}) {
            const OpRun d = run_stream("jpeg", c.args, h.get(), {jpg}, 1, step);
            ASSERT_EQ(d.init, 1) << c.cjpeg_opts << ": " << d.message;
            ASSERT_EQ(d.process, 1) << c.cjpeg_opts << ": " << d.message;
            EXPECT_EQ(d.out, djpeg(jpg, c.djpeg_opts)) << c.cjpeg_opts << " / " << c.djpeg_opts << ", " << step;
        }
    }
}

TEST_F(JpegOpTest, StackTextAndRefusals) {
    const auto img = test_image(3, 5);
    auto h = raster_header(3);
    // No arguments at all: the stack text checked below shows the defaults, 2x2 subsampling of the
    // chroma and the YCC transform.
    const OpRun r = run_stream("jpeg", {}, hs(h), {img}, width * 3, 0);
    ASSERT_EQ(r.process, 1) << r.message;
    ASSERT_TRUE(r.header);
    QEngCompressionData* stack = nullptr;
    ASSERT_EQ(QEngLoadCompressionData(r.header.get(), &stack), 1);
    int code = 0;
    const char* params = nullptr;
    ASSERT_EQ(QEngGetCompressionData(stack, &code, &params, 0), 1);
    EXPECT_EQ(code, QENG_COMP_JPEG);
    EXPECT_STREQ(params, "subsample;2x2;1x1;1x1,ycc_transform");
    // The stack is freed only after the comparison, because params was obtained from it.
    stack->free(stack);
    EXPECT_EQ(r.header->compression, QENG_COMP_JPEG);
    EXPECT_EQ(r.header->minimumChunk, 4096u);

    // A raster is not a JPEG stream.
    const OpRun not_jpeg = run_stream("jpeg", flag("decode:"), hs(h), {img}, width * 3, 0);
    EXPECT_EQ(not_jpeg.init, -1);
    EXPECT_EQ(not_jpeg.message, "QE-04: Input is not compressed with JPEG.");

    // A stream cut short fails, a stream of tables only has no image.
    std::vector<unsigned char> cut(r.out.begin(), r.out.begin() + static_cast<long>(r.out.size() / 2));
    const OpRun short_run = run_stream("jpeg", flag("decode:"), r.header.get(), {cut}, 1, 100);
    EXPECT_EQ(short_run.process, 0);
    // Half of the stream still contains the tables and the start of the scan, so decoding begins
    // and fails later. The test looks for the message's beginning only, as the line number behind
    // it depends on how far the data reached.
    EXPECT_NE(short_run.message.find("QE-09: The JPEG stream ended before line"), std::string::npos) << short_run.message;
    // A start-of-image marker followed at once by end-of-image: well-formed markers, but no frame
    // and no scan.
    const std::vector<unsigned char> tables = {0xFF, 0xD8, 0xFF, 0xD9};
    const OpRun no_image = run_stream("jpeg", flag("decode:"), r.header.get(), {tables}, 1, 0);
    EXPECT_EQ(no_image.process, 0);
    EXPECT_EQ(no_image.message, "QE-04: No image data in file.");

    // A grey stream given as RGB does not match its header.
    auto grey = raster_header(1);
    const OpRun g = run_stream("jpeg", {}, hs(grey), {test_image(1, 5)}, width, 0);
    ASSERT_EQ(g.process, 1);
    // The header comes from the RGB encoding and promises three components, while the stream holds
    // one. This can be seen only when the stream's own header is read, so it is the processing
    // that is expected to fail.
    const OpRun mismatch = run_stream("jpeg", flag("decode:"), r.header.get(), {g.out}, 1, 0);
    EXPECT_EQ(mismatch.process, 0);
    EXPECT_EQ(mismatch.message, "QE-04: The JPEG stream doesn't match the header.");

    // Encoding refuses what is not 8-bit pixel-interleaved.
    auto scan = raster_header(3);
    // Only the interleave differs from the header that was accepted above, so the refusal can come
    // from nothing else.
    scan.interleave = QENG_INTERLEAVE_SCANLINE;
    EXPECT_EQ(run_stream("jpeg", {}, hs(scan), {img}, width * 3, 0).message,
              "QE-04: Input image must pixel interleaved.");
}

}  // namespace

namespace {

// A call after a failed one reads only what the operation kept: the failed call's chunk
// was the caller's for that call alone.
TEST_F(JpegOpTest, CallsAfterAFailedChunkReadOnlyWhatWasKept) {
    // A progressive 37x21 RGB stream (the fuzz seed, behind its piece-size byte) whose
    // second scan asks for coefficients 6 to 5: the decoder fails in mid-stream.
    std::vector<unsigned char> bad =
        testsupport::read_file(IMGF_SOURCE_DIR "/tests/fuzz/seeds/jpegop/progressive.bin");
    // The edit below works with fixed offsets, so the seed's size and the marker bytes are checked
    // first; a changed seed file stops the test here instead of being damaged at a random place.
    ASSERT_EQ(bad.size(), 795u);
    bad.erase(bad.begin());
    ASSERT_EQ(bad[297], 0xFF);
    ASSERT_EQ(bad[298], 0xDA);
    // The scan header starts with the marker at 297 and 298, then come two length bytes, the
    // component count at 301 and two bytes for the one component. Byte 304 is thus the first
    // coefficient of the scan and 305 the last, which is 5; a first of 6 makes the range empty.
    bad[304] = 6;
    // The coded header comes from encoding an image of the same size and components.
    auto h = raster(8, 3, 37, 21, QENG_INTERLEAVE_PIXEL);
    const OpRun coded = run_stream("jpeg", {}, hs(h), {std::vector<unsigned char>(37 * 21 * 3)}, 37 * 3, 0);
    ASSERT_EQ(coded.process, 1);
    ASSERT_TRUE(coded.header);
    // The steps place the faulty scan header differently within a piece. With 300 the first piece
    // ends at byte 299, behind the marker and one length byte, so the header is split and the
    // failure can only come with the second piece.
    for (std::size_t step : {1, 5, 17, 21, 64, 300}) {
        SCOPED_TRACE("bytes per chunk " + std::to_string(step));
        Driver op("jpeg", flag("decode:"), coded.header.get());
        ASSERT_TRUE(op.ready());
        auto ignore = [](const QEngChunk*) {};
        bool failed = false;
        for (std::size_t at = 0; at < bad.size() && !failed; at += step) {
            const std::size_t n = std::min(step, bad.size() - at);
            // A fresh vector for each call, destroyed at the end of the iteration. Once the loop
            // has ended, a pointer kept into the failed piece would refer to freed memory.
            std::vector<unsigned char> piece(bad.begin() + long(at), bad.begin() + long(at + n));
            // The last-chunk flag goes with the piece that reaches the end of the stream. The loop
            // stops at the first failed call, so the calls below follow directly on it.
            failed = !op.call(&piece, n, at + n >= bad.size() ? QENG_CHUNK_LAST : 0, ignore);
        }
        ASSERT_TRUE(failed);
        // The results are not compared, since the point is what these empty calls read: a use of
        // the freed piece would show as a crash or as a report of a memory checker.
        for (int k = 0; k < 3; ++k) op.call(nullptr, 0, 0, ignore);
    }
}

TEST_F(JpegOpTest, TableFilesReadBackAndTooManyTablesAreRefused) {
    const auto img = test_image(3, 9);
    auto h = raster_header(3);
    testsupport::TempDir dir;
    const std::string saved = (dir.path() / "q.txt").string();
    const OpRun s = run_stream("jpeg", join({int_arg("quality:i", q75), text_arg("saveQ:s", saved.c_str())}), hs(h), {img},
                           width * 3, 0);
    ASSERT_EQ(s.process, 1) << s.message;
    const auto text = testsupport::read_file(saved);
    const std::string t(text.begin(), text.end());
    // A find from the right limited to position 0 tests for a prefix. Quality 75 scales the
    // standard luminance steps by 50 percent with rounding, so their first values 16, 11 and 10
    // become 8, 6 and 5.
    EXPECT_EQ(t.rfind("Quantization table for channel 0:*\n    8    6    5", 0), 0u) << t;
    // What saveQ writes, loadQ reads: the stream decodes in djpeg as our own decoder does.
    const OpRun l = run_stream("jpeg", {reinterpret_cast<QEngWord>("loadQ:#s"), reinterpret_cast<QEngWord>(saved.c_str()), 0},
                           hs(h), {img}, width * 3, 7);
    ASSERT_EQ(l.init, 1) << l.message;
    ASSERT_EQ(l.process, 1) << l.message;
    const OpRun d = run_stream("jpeg", flag("decode:"), l.header.get(), {l.out}, 1, 0);
    EXPECT_EQ(d.out, djpeg(l.out, "-nosmooth"));
    // Ten numbers: the last repeats to the end of the table.
    const std::string ten = (dir.path() / "ten.txt").string();
    // A table has 64 entries, so the 12 fills the remaining 54. The run must succeed; the same
    // file is used again below for the refusal.
    const std::string numbers = "3 4 5 6 7 8 9 10 11 12\n";
    testsupport::write_file(ten, std::vector<unsigned char>(numbers.begin(), numbers.end()));
    EXPECT_EQ(run_stream("jpeg", {reinterpret_cast<QEngWord>("loadQ:#s"), reinterpret_cast<QEngWord>(ten.c_str()), 0},
                     hs(h), {img}, width * 3, 0).process, 1);
    const int v = 60;
    // The file that was accepted alone is one too many beside visual, and this is found at
    // initialisation, before image data is processed.
    const OpRun many = run_stream("jpeg", join({int_arg("visual:i", v), {reinterpret_cast<QEngWord>("loadQ:#s"), reinterpret_cast<QEngWord>(ten.c_str()), 0}}),
                              hs(h), {img}, width * 3, 0);
    EXPECT_EQ(many.init, -1);
    EXPECT_EQ(many.message, "QE-09: Too many Q-Table files.");
    const std::string bad = (dir.path() / "bad.txt").string();
    // A quantization step divides the coefficients, so 0 can't be a valid entry. The message is
    // compared whole, with the file's path and the offending number.
    const std::string zero = "5 0 7\n";
    testsupport::write_file(bad, std::vector<unsigned char>(zero.begin(), zero.end()));
    const OpRun out_of_range = run_stream("jpeg", {reinterpret_cast<QEngWord>("loadQ:#s"), reinterpret_cast<QEngWord>(bad.c_str()), 0},
                                      hs(h), {img}, width * 3, 0);
    EXPECT_EQ(out_of_range.message, "QE-09: QEngJpeg: Q-Table file " + bad + " has a number (0) out of range");
}

}  // namespace

// ---- artifact reduction ("smart_idct:")

namespace artifact {

using imgforge::jpegext::artifact_smooth;
using imgforge::jpegext::artifact_tables;
using imgforge::jpegext::ArtifactTables;
using imgforge::jpegext::forward_islow;
using imgforge::jpegext::inverse_islow;

// A multiple of 8, so the grey images below consist of 64 full blocks and no padding enters the
// comparisons.
constexpr unsigned side = 64;

// A soft gradient crossed by a hard diagonal edge: coarse coding rings along the edge and
// shows block seams on the gradient.
std::vector<unsigned char> edge_image() {
    // Above the diagonal the values run from 40 to 103, below it from 200 down to 179, so they fit
    // a byte without clamping and the edge is a jump of at least 76 everywhere.
    std::vector<unsigned char> img(side * side);
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x)
            img[y * side + x] = static_cast<unsigned char>(x + y < side ? 40 + x + y / 2 : 200 - x / 3);
    return img;
}

// Mean squared difference per sample. The length of a drives the loop, so b must be at least as
// long and a must not be empty.
double mse(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return s / double(a.size());
}

// The single-component counterpart of cjpeg() above, with a PNM header of its own because pnm()
// writes the 61x45 size.
std::vector<unsigned char> cjpeg_grey(const std::vector<unsigned char>& img, const std::string& opts) {
    testsupport::TempDir dir;
    const std::string head = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    std::vector<unsigned char> file(head.begin(), head.end());
    file.insert(file.end(), img.begin(), img.end());
    testsupport::write_file(dir.path() / "in.pgm", file);
    EXPECT_EQ(run("cjpeg -grayscale " + opts + " -outfile " + (dir.path() / "out.jpg").string() + " " +
                  (dir.path() / "in.pgm").string()),
              0);
    return testsupport::read_file(dir.path() / "out.jpg");
}

HeaderPtr grey_header() {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = side;
    h.dims[1] = side;
    h.interleave = QENG_INTERLEAVE_COMPRESSION;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    HeaderPtr out(hs(h)->copy(hs(h)));
    QEngCompressionData* stack = nullptr;
    EXPECT_EQ(QEngCreateCompressionData(&stack), 1);
    EXPECT_EQ(QEngPushCompressionData(stack, QENG_COMP_JPEG, "subsample;1x1"), 1);
    EXPECT_EQ(QEngSaveCompressionData(out.get(), stack), 1);
    stack->free(stack);
    return out;
}

// Puts the decode flag in front of the given arguments; an empty list gives the plain decoding
// that the filtered ones are measured against. The checks are EXPECTs, so the output is returned
// even after a failure and the caller's comparisons still run.
std::vector<unsigned char> decode(const std::vector<unsigned char>& jpg, const std::vector<QEngWord>& args) {
    auto h = grey_header();
    const OpRun d = run_stream("jpeg", join({flag("decode:"), args}), h.get(), {jpg}, 1, 500);
    EXPECT_EQ(d.init, 1) << d.message;
    EXPECT_EQ(d.process, 1) << d.message;
    return d.out;
}

}  // namespace artifact

TEST(JpegArtifactTransforms, InverseUndoesForwardAndTablesFollowTheSteps) {
    std::mt19937 rng(5);
    for (int n = 0; n < 200; ++n) {
        int block[64], coef[64], back[64];
        for (int& v : block) v = static_cast<int>(rng() % 256);
        artifact::forward_islow(block, coef);
        // Adding 4 before the shift rounds to the nearest value instead of down: 20 becomes 3 and
        // -20 becomes -2. This rounding and the transforms' own are why one unit of difference is
        // allowed below.
        for (int& c : coef) c = (c + 4) >> 3;  // the transform's scale of 8 removed
        artifact::inverse_islow(coef, back);
        for (int k = 0; k < 64; ++k) ASSERT_NEAR(back[k], block[k], 1) << n << "," << k;
    }
    // Flat steps of 16: sqrt(2048 x 3.499987) / 420 = 0.20158, so T = 4, 10, 1, 2 both ways.
    JQUANT_TBL flat{};
    for (auto& q : flat.quantval) q = 16;
    artifact::ArtifactTables t{};
    artifact::artifact_tables(flat, t);
    EXPECT_EQ(std::vector<int>(t.a, t.a + 4), (std::vector<int>{4, 10, 1, 2}));
    EXPECT_EQ(std::vector<int>(t.b, t.b + 4), (std::vector<int>{4, 10, 1, 2}));
    // Steps growing along columns only weight the column-frequency sum.
    JQUANT_TBL ramp{};
    // The step depends on the column k % 8 alone: 8 in the first column, 64 in the last, the same
    // in each row. A mix-up of the two directions in the tables would reverse the comparison
    // below.
    for (int k = 0; k < 64; ++k) ramp.quantval[k] = static_cast<UINT16>(8 + 8 * (k % 8));
    artifact::artifact_tables(ramp, t);
    EXPECT_GT(t.a[1], t.b[1]);
}

TEST_F(JpegOpTest, ArtifactReductionSmoothsCoarseBlocksAndKeepsTheRest) {
    using namespace artifact;
    const auto src = edge_image();
    const auto coarse = cjpeg_grey(src, "-quality 10");
    const auto plain = decode(coarse, {});
    // The plain decoding is tied to djpeg first, so that the differences found below can be put
    // down to smart_idct alone.
    ASSERT_EQ(plain, djpeg(coarse, "-nosmooth"));

    // Closer to the source than the plain decoding, and different from it.
    const auto smart = decode(coarse, flag("smart_idct:"));
    ASSERT_EQ(smart.size(), src.size());
    EXPECT_NE(smart, plain);
    EXPECT_LT(mse(smart, src), mse(plain, src));

    // No smoothing rounds: the coefficients are only held in their cells and transformed
    // back, so the image stays within the rounding of the re-transform (each coefficient
    // truncated by its final shift) of the library's.
    const int zero = 0;
    const auto held = decode(coarse, join({flag("smart_idct:"), int_arg("smart_iterations:i", zero)}));
    double total = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        // Two limits work together: no sample may be off by more than 4, and the mean difference
        // must stay below 1, which a general shift of the image by one level would already break.
        ASSERT_NEAR(held[i], plain[i], 4) << i;
        total += std::abs(int{held[i]} - int{plain[i]});
    }
    EXPECT_LT(total / double(held.size()), 1.0);

    // Flat blocks are left alone; multi-scan images are not filtered.
    const std::vector<unsigned char> flat(side * side, 137);
    const auto flat_jpg = cjpeg_grey(flat, "-quality 10");
    EXPECT_EQ(decode(flat_jpg, flag("smart_idct:")), decode(flat_jpg, {}));
    const auto progressive = cjpeg_grey(src, "-quality 10 -progressive");
    EXPECT_EQ(decode(progressive, flag("smart_idct:")), djpeg(progressive, "-nosmooth"));
}

namespace artifact {

// The model's judgement of the cases: each written, read back with what the model added.
std::vector<Case> judged(const std::vector<Case>& cases) {
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    // When the model can't be run the result is empty, and the callers' checks on the number of
    // cases stop them before they index into it.
    if (!run_model(model_path("tests/imgforge/codecs/jpeg_artifact_model.py"),
                   (dir / "cases").string() + " " + (dir / "judged").string()))
        return {};
    return read_cases(dir / "judged");
}

}  // namespace artifact

// Runs artifact_smooth on 300 generated blocks and hands the same inputs to the Python model in
// one batch, then compares block by block. Cases and results are matched by position, so both
// vectors must grow together.
TEST(JpegArtifactSmoothing, EdgeMapsAndSmoothingFollowThePythonModel) {
    IMGF_REQUIRE_JUDGE("python3");
    std::mt19937 rng(17);
    std::vector<Case> cases;
    std::vector<std::vector<int>> ours;
    for (int n = 0; n < 300; ++n) {
        artifact::ArtifactTables t{};
        t.q[0] = 4 + static_cast<int>(rng() % 60);
        for (int k = 0; k < 4; ++k) t.a[k] = static_cast<int>(rng() % 40), t.b[k] = static_cast<int>(rng() % 40);
        // The first two thresholds of each direction are put in ascending order, the order
        // artifact_tables gave for the flat table above (4, then 10). The other two stay as drawn.
        std::sort(t.a, t.a + 2);
        std::sort(t.b, t.b + 2);
        const int iterations = static_cast<int>(rng() % 4);
        int block[64];
        // The four patterns take turns, 75 blocks each. The base goes up to 199 and the span up to
        // 80, so sums can pass 255 and are clamped below.
        const int kind = n % 4, base = static_cast<int>(rng() % 200), span = 1 + static_cast<int>(rng() % 80);
        for (int k = 0; k < 64; ++k) {
            const int r = k / 8, c = k % 8;
            int v = base;
            if (kind == 0) v += static_cast<int>(rng() % span);                        // noise
            if (kind == 1) v += (c + r > 7 ? span : 0) + static_cast<int>(rng() % 5);  // edge
            if (kind == 2) v += (r * span) / 8 + (c % 2) * 3;                          // ramp
            if (kind == 3) v += (k == 27 ? span : 0);                                  // spike
            block[k] = std::clamp(v, 0, 255);
        }
        // Block 0 is overwritten with one value, so at least one case is certain to take the flat
        // branch of the comparison.
        if (n == 0) std::fill(block, block + 64, 90);  // flat
        Case c;
        c.set("name", "block " + std::to_string(n));
        c.set("kind", "smooth");
        c.set("q0", long(t.q[0]));
        c.set("a", std::vector<long>(t.a, t.a + 4));
        c.set("b", std::vector<long>(t.b, t.b + 4));
        c.set("iterations", long(iterations));
        // The input has to be recorded before the call below, which smooths the block in place.
        c.put("in", Bytes(block, block + 64));
        cases.push_back(c);
        const bool changed = artifact::artifact_smooth(block, t, iterations);
        // An empty vector records that the function reported no change, which is what the
        // comparison expects for the blocks the model calls flat.
        ours.push_back(changed ? std::vector<int>(block, block + 64) : std::vector<int>{});
    }
    const std::vector<Case> judged = artifact::judged(cases);
    ASSERT_EQ(judged.size(), ours.size());
    for (std::size_t n = 0; n < ours.size(); ++n) {
        if (judged[n].number("flat")) {
            EXPECT_TRUE(ours[n].empty()) << judged[n].name();
            continue;
        }
        const Bytes& want = judged[n].bytes("out");
        EXPECT_EQ(ours[n], std::vector<int>(want.begin(), want.end())) << judged[n].name();
    }
}

TEST_F(JpegOpTest, ArtifactReductionLowersTheStepAcrossBlockEdges) {
    using namespace artifact;
    IMGF_REQUIRE_JUDGE("python3");
    // A page-like picture: soft shading, text-like strokes and a photo-like noisy patch.
    std::vector<unsigned char> src(side * side);
    std::mt19937 rng(3);
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x) {
            // The order of the three layers matters: strokes replace the shading, and the noisy
            // patch, the last 23 rows and columns, replaces both. The strokes repeat every 12
            // columns and so fall differently against the 8-pixel block grid.
            int v = 180 + static_cast<int>(x / 4) - static_cast<int>(y / 3);
            if ((y % 16 < 3) && (x % 12 < 8)) v = 30;
            if (x > 40 && y > 40) v = 100 + static_cast<int>(rng() % 40);
            src[y * side + x] = static_cast<unsigned char>(std::clamp(v, 0, 255));
        }
    const auto coarse = cjpeg_grey(src, "-quality 10");
    const auto plain = decode(coarse, {});
    const auto smart = decode(coarse, flag("smart_idct:"));
    std::vector<Case> cases;
    // Both decodings go to the model in this order, which is why the first result below is the
    // plain one and the second the smoothed one.
    for (const auto& [name, img] : {std::pair{"plain", &plain}, std::pair{"smart", &smart}}) {
        Case c;
        c.set("name", name);
        c.set("kind", "seams");
        c.set("width", long(side));
        c.set("height", long(side));
        c.put("in", *img);
        cases.push_back(c);
    }
    const std::vector<Case> steps = judged(cases);
    ASSERT_EQ(steps.size(), 2u);
    // The model returns the measured step as text. Only the order of the two numbers is tested,
    // not their size.
    const double plain_step = std::stod(steps[0].at("step")), smart_step = std::stod(steps[1].at("step"));
    EXPECT_LT(smart_step, plain_step);
}

namespace {

// Every engine allocation of an encoding and of a decoding run fails in turn: each failure
// gives the out-of-memory result and leaks nothing (the record owns its codec objects,
// buffers, stack and argument copies), and past the last one the run gives the clean run's
// bytes.
TEST_F(JpegOpTest, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const KnownFaults known;
    QEngGenericHeader raster = raster_header(3);
    const auto img = test_image(3, 5);
    // The options are chosen to bring in more than the defaults: a text argument, a sampling list
    // and the fast transform. Chunks of 7 lines make the run carry lines between calls while
    // allocations fail.
    const Walk encoding = walk_allocations(
        Op("jpeg", Args().ints("quality:i", {60}).text("dct:s", "fast").ints("sample:#i", {2, 1})),
        {Input{hs(raster), img}}, 7, known);
    // Guards against a walk that proves nothing: if hardly any allocation had been made to fail,
    // the test would otherwise pass without having tried the failure paths.
    EXPECT_GT(encoding.failed, 3);
    const auto jpg = cjpeg(3, img, "-quality 75");
    auto coded = coded_header(3, "subsample;2x2;1x1;1x1,ycc_transform");
    // The coded input is a stream of bytes, hence the row size of 1, and it arrives in pieces of
    // 97 bytes so that the decoder has to keep unread input between calls.
    const Walk decoding = walk_allocations(Op("jpeg", Args().flag("decode:")), {Input{coded.get(), jpg, 1}}, 97, known);
    EXPECT_GT(decoding.failed, 3);
}

}  // namespace
