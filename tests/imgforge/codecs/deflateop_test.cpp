// The deflate operation run by name: its streams inflate in Python's zlib, zlib's streams
// inflate through it whatever the chunking, and damaged streams fail with a message.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "op_runner.h"
#include "qeng_compdata.h"
#include "testsupport.h"

namespace {

using namespace optest;

constexpr unsigned width = 100, height = 45;  // 100 bytes a line at 8 bits

std::vector<unsigned char> grey_image(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> img(std::size_t{width} * height);
    for (std::size_t k = 0; k < img.size(); ++k)  // ramps with noise: compressible, not trivial
        img[k] = static_cast<unsigned char>((k % width) * 2 + (rng() % 4));
    return img;
}

std::vector<unsigned char> zlib_compress(const std::vector<unsigned char>& data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::vector<unsigned char> out(n);
    EXPECT_EQ(compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    out.resize(n);
    return out;
}

// Python's zlib inflates each stream of the file in turn and writes them, one file each.
std::vector<std::vector<unsigned char>> python_inflate(const std::vector<unsigned char>& coded) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.z", coded);
    const std::string script =
        "import sys, zlib\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "k = 0\n"
        "while data:\n"
        "    d = zlib.decompressobj()\n"
        "    open(sys.argv[1] + '.%d' % k, 'wb').write(d.decompress(data))\n"
        "    assert d.eof, 'stream not ended'\n"
        "    data = d.unused_data\n"
        "    k += 1\n";
    testsupport::write_file(dir / "inflate.py",
                            std::vector<unsigned char>(script.begin(), script.end()));
    std::string out;
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + (dir / "inflate.py").string() + " " +
                                   (dir / "in.z").string(),
                               &out),
              0);
    std::vector<std::vector<unsigned char>> streams;
    for (int k = 0; std::filesystem::exists(dir / ("in.z." + std::to_string(k))); ++k)
        streams.push_back(testsupport::read_file(dir / ("in.z." + std::to_string(k))));
    return streams;
}

class DeflateOp : public RegisteredEngineTest {};

TEST_F(DeflateOp, OutputInflatesInPythonWhateverTheChunking) {
    auto h = raster(8, 1, width, height);
    const auto img = grey_image(1);
    for (std::size_t step : {1, 7, 0}) {
        SCOPED_TRACE("lines per chunk " + std::to_string(step));
        OpRun r = run_stream("deflate", {}, hs(h), {img}, width, step);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_TRUE(r.ended);
        ASSERT_TRUE(r.header);
        EXPECT_EQ(r.header->compression, QENG_COMP_DEFLATE);
        EXPECT_EQ(r.header->minimumChunk, 1024u);
        EXPECT_EQ(r.header->preferredChunk, 32u * width);
        const auto streams = python_inflate(r.out);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0], img);
    }
}

TEST_F(DeflateOp, QualityLevels) {
    auto h = raster(8, 1, width, height);
    const auto img = grey_image(2);
    std::size_t stored_size = 0, best_size = 0;
    for (int q : {0, 9}) {
        SCOPED_TRACE("quality " + std::to_string(q));
        OpRun r = run_stream(
            "deflate", {reinterpret_cast<QEngWord>("quality:i"), reinterpret_cast<QEngWord>(&q), 0},
            hs(h), {img}, width, 7);
        ASSERT_EQ(r.process, 1) << r.message;
        const auto streams = python_inflate(r.out);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0], img);
        (q == 0 ? stored_size : best_size) = r.out.size();
    }
    EXPECT_GT(stored_size, img.size());  // stored blocks: the data plus framing
    EXPECT_LT(best_size, img.size());
}

// A header whose compression stack holds code, for the data a decode is fed.
HeaderPtr coded_header(QEngGenericHeader raw, int code) {
    HeaderPtr h(hs(raw)->copy(hs(raw)));
    QEngCompressionData* comp = nullptr;
    EXPECT_EQ(QEngCreateCompressionData(&comp), 1);
    EXPECT_EQ(QEngPushCompressionData(comp, code, nullptr), 1);
    EXPECT_EQ(QEngSaveCompressionData(h.get(), comp), 1);
    comp->free(comp);
    return h;
}

OpRun decode_zlib_stream(const std::vector<unsigned char>& coded, std::size_t step) {
    HeaderPtr h = coded_header(raster(8, 1, width, height), QENG_COMP_DEFLATE);
    return run_stream("deflate", flag("decode:"), h.get(), {coded}, 1, step);
}

TEST_F(DeflateOp, ZlibStreamInflatesThroughItWhateverTheChunking) {
    const auto img = grey_image(3);
    const auto coded = zlib_compress(img);
    for (std::size_t step : {1, 7, 0}) {
        SCOPED_TRACE("bytes per chunk " + std::to_string(step));
        OpRun r = decode_zlib_stream(coded, step);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        ASSERT_TRUE(r.header);
        EXPECT_EQ(r.header->compression, 0);
        EXPECT_EQ(r.header->minimumChunk, width);
        EXPECT_EQ(r.out, img);
    }
}

TEST_F(DeflateOp, TwoImagesAreTwoStreams) {
    auto h = raster(8, 1, width, height);
    const auto a = grey_image(4), b = grey_image(5);
    OpRun r = run_stream("deflate", {}, hs(h), {a, b}, width, 7);
    ASSERT_EQ(r.process, 1) << r.message;
    const auto streams = python_inflate(r.out);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], a);
    EXPECT_EQ(streams[1], b);
}

TEST_F(DeflateOp, DamagedStreamsFailWithAMessage) {
    const auto img = grey_image(6);
    const auto coded = zlib_compress(img);
    auto flipped = coded;
    flipped[0] ^= 0x40;  // header check fails
    auto bad_block = coded;
    bad_block[2] |= 0x06;  // block type 3 is reserved
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
    };
    auto wrong_sum = coded;
    wrong_sum.back() ^= 0x01;  // the Adler-32 trailer no longer matches the data
    const Case cases[] = {
        {"header bit flipped", flipped},
        {"reserved block type", bad_block},
        {"cut in half", {coded.begin(), coded.begin() + static_cast<long>(coded.size() / 2)}},
        {"cut one byte into the data", {coded.begin(), coded.begin() + 3}},
        // Every byte of the image is there; only the trailer is wrong or missing, which an
        // inflater that stops once its output is full never sees.
        {"wrong checksum", wrong_sum},
        {"checksum missing", {coded.begin(), coded.end() - 4}},
        {"checksum cut short", {coded.begin(), coded.end() - 1}},
    };
    for (const auto& c : cases)
        for (std::size_t step : {1, 7, 0}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            OpRun r = decode_zlib_stream(c.data, step);
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_NE(r.process, 1);
            EXPECT_EQ(r.message.rfind("QE-09: Deflate error code", 0), 0u) << r.message;
        }
    // A sound stream that holds less than the image: the missing lines are an error, not
    // an image cut short in silence.
    struct Short {
        const char* what;
        std::size_t bytes;
        const char* message;
    };
    const Short shorts[] = {
        {"half the lines", img.size() / 2,
         "QE-09: The coded stream ended at line 22 of 45 (50 bytes over)."},
        {"whole lines only", 10 * width,
         "QE-09: The coded stream ended at line 10 of 45 (0 bytes over)."},
    };
    for (const auto& c : shorts)
        for (std::size_t step : {1, 0}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            const std::vector<unsigned char> part(img.begin(), img.begin() + long(c.bytes));
            OpRun r = decode_zlib_stream(zlib_compress(part), step);
            EXPECT_NE(r.process, 1);
            EXPECT_EQ(r.message, c.message);
        }
}

// A sound stream holding more than the image: the lines past its height belong to no
// line of the output, whatever room the output chunk has, and the decode fails.
TEST_F(DeflateOp, LinesPastTheImageFail) {
    auto img = grey_image(8);
    const std::vector<unsigned char> whole = img;
    img.insert(img.end(), width, 0x5a);
    for (std::size_t step : {1, 7, 0}) {
        SCOPED_TRACE("bytes per chunk " + std::to_string(step));
        OpRun r = decode_zlib_stream(zlib_compress(img), step);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_NE(r.process, 1);
        // Fed whole, zlib finds no room for the rest of its last input; fed in parts, the
        // kit sees input that can go nowhere.
        EXPECT_TRUE(r.message == "QE-09: The coded stream continues past the image's end." ||
                    r.message == "QE-09: Deflate error code -5.")
            << r.message;
        EXPECT_LE(r.out.size(), whole.size());
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), whole.begin()));
    }
}

TEST_F(DeflateOp, RefusedAtInit) {
    auto h = raster(8, 1, width, height);
    int q10 = 10, qm1 = -1;
    struct Case {
        const char* what;
        std::vector<QEngWord> args;
        const char* message;
    };
    const Case cases[] = {
        {"quality 10",
         {reinterpret_cast<QEngWord>("quality:i"), reinterpret_cast<QEngWord>(&q10), 0},
         "QE-02: Quality must be between 0 (no compression) and 9 (max compression)."},
        {"quality -1",
         {reinterpret_cast<QEngWord>("quality:i"), reinterpret_cast<QEngWord>(&qm1), 0},
         "QE-02: Quality must be between 0 (no compression) and 9 (max compression)."},
        {"decoding raw data", flag("decode:"), "QE-04: Input is not compressed with Deflate."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpRun r = run_stream("deflate", c.args, hs(h), {grey_image(7)}, width, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
