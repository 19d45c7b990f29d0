// The depth conversion run by name: every depth pair against the NumPy model in
// convert_model.py, fed in chunks of 1 line, 7 lines and the whole image; the set-up
// refusals; the choice of target depth per part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/convert.h"
#include "core/memory.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "op_runner.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Convert : public optest::RegisteredEngineTest {};

using optest::raster;
using optest::hs;

struct Result {
    int init = 0;
    int process = 1;
    std::string message;
    Bytes out;
    int out_lines = 0;
    QEngGenericHeader header{};
};

// Runs "convert" with the target list to (and flags) over one input, step lines a chunk
// (0: the whole image in one chunk).
Result run_convert(const std::vector<int>& to, std::vector<const char*> flags, QEngHeaderStruct* in,
                   const Bytes& image, unsigned step) {
    Result r;
    std::vector<int> values(to);
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0};
    if (!to.empty() || std::find(flags.begin(), flags.end(), std::string("no-to")) == flags.end()) {
        argv.push_back(reinterpret_cast<QEngWord>("to:#i"));
        for (int& v : values) argv.push_back(reinterpret_cast<QEngWord>(&v));
        argv.push_back(0);
    }
    for (const char* f : flags) {
        if (std::string(f) == "no-to") continue;
        argv.push_back(reinterpret_cast<QEngWord>(f));
        argv.push_back(0);
    }
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("convert", argv.data(), &st);
    if (st == nullptr) return r;
    if (const char* m = QEngGetErrorMsg(st)) r.message = m;
    if (r.init != 1) {
        QEngCallEnd(st);
        return r;
    }
    std::memcpy(&r.header, st->outHeaders[0], sizeof r.header);
    r.header.rest = nullptr;
    const std::size_t line_bytes = std::size_t(QEngHeaderGetTotalBytes(in));
    const std::size_t lines = line_bytes != 0 ? image.size() / line_bytes : 0;
    const std::size_t per = step == 0 ? std::max<std::size_t>(lines, 1) : step;
    for (std::size_t at = 0; at < lines; at += per) {
        const std::size_t n = std::min(per, lines - at);
        Bytes chunk(image.begin() + long(at * line_bytes), image.begin() + long((at + n) * line_bytes));
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = chunk.data();
        c->bytes = int(chunk.size());
        c->lines = int(n);
        c->flags = at + n >= lines ? QENG_CHUNK_LAST : 0;
        const int p = QEngCallProcess(st);
        std::fill(chunk.begin(), chunk.end(), 0xA5);  // kept input must have been copied
        *c = QEngChunk{};
        if (p != 1 && p != 2) {
            r.process = p;
            break;
        }
        const QEngChunk* o = st->outChunks[0];
        if (o->bytes > 0 && o->data != nullptr) {
            r.out.insert(r.out.end(), o->data, o->data + o->bytes);
            r.out_lines += o->lines;
        }
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

// First differing sample position, for a readable failure.
std::string first_difference(const Bytes& got, const Bytes& want) {
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(got[i]) + " against " +
                   std::to_string(want[i]);
    return "";
}

TEST_F(Convert, EveryDepthPairMatchesTheModelWhateverTheChunkSize) {
    testsupport::TempDir dir;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " +
                               (testsupport::source_dir() / "tests/imgforge/codecs/convert_model.py").string() +
                               " " + dir.path().string()),
              0);
    std::ifstream cases(dir / "cases.txt");
    int pairs = 0;
    for (std::string text; std::getline(cases, text);) {
        std::istringstream in(text);
        unsigned a, b, pixels, lines, in_bytes, out_bytes;
        ASSERT_TRUE(in >> a >> b >> pixels >> lines >> in_bytes >> out_bytes);
        const std::string name = std::to_string(a) + "_" + std::to_string(b);
        const Bytes image = testsupport::read_file(dir / (name + ".in"));
        const Bytes want = testsupport::read_file(dir / (name + ".out"));
        auto h = raster(a, 1, pixels, lines);
        ASSERT_EQ(h.bytesPerLine[0], in_bytes) << name;
        for (unsigned step : {1u, 7u, 0u}) {
            SCOPED_TRACE(std::to_string(a) + " to " + std::to_string(b) + " bits, step " +
                         std::to_string(step));
            const Result r = run_convert({int(b)}, {}, hs(h), image, step);
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(r.process, 1);
            EXPECT_EQ(r.header.bitsPerSample[0], b);
            EXPECT_EQ(r.header.bytesPerLine[0], out_bytes);
            EXPECT_EQ(r.header.minimumChunk, out_bytes);
            EXPECT_EQ(r.out_lines, int(lines));
            EXPECT_EQ(first_difference(r.out, want), "");
        }
        ++pairs;
    }
    EXPECT_EQ(pairs, 56);
}

// Values the rounding rules single out, through the kernel directly.
TEST(ConvertKernel, RoundingTurnsAndSpecialSamples) {
    using imgforge::convert::Converter;
    using imgforge::convert::Mode;
    auto words = [](std::vector<std::uint16_t> w) {
        Bytes b(w.size() * 2);
        std::memcpy(b.data(), w.data(), b.size());
        return b;
    };
    auto floats = [](std::vector<float> f) {
        Bytes b(f.size() * 4);
        std::memcpy(b.data(), f.data(), b.size());
        return b;
    };
    struct Case { const char* what; Mode mode; int a, b; Bytes in; std::size_t count; Bytes want; };
    const Case cases[] = {
        {"16 to 8 turns between 32767 and 32768", Mode::scaling, 16, 8, words({32767, 32768, 128, 129}), 4,
         {127, 128, 0, 1}},
        {"8 to 1 to 8: 127 is 0, 128 is 1", Mode::scaling, 8, 1, {0, 127, 128, 255, 0, 0, 0, 0}, 8, {0x30}},
        {"8 to 4: 8 gives 0, 9 gives 1", Mode::scaling, 8, 4, {8, 9}, 2, {0x01}},
        {"float 0.5 at depth 8 rounds", Mode::scaling, 32, 8, floats({0.5f}), 1, {128}},
        {"float 0.5 at depth 16 truncates", Mode::scaling, 32, 16, floats({0.5f}), 1, words({32767})},
        {"float 1.2 clamps, not wraps", Mode::scaling, 32, 8, floats({1.2f, -0.5f, NAN}), 3, {255, 0, 0}},
        {"float at depth 1: only 1.0 gives 1", Mode::scaling, 32, 1, floats({0.99f, 1.0f}), 2, {0x40}},
        {"complex (3, 4) to float 5", Mode::scaling, 64, 32, floats({3.0f, 4.0f}), 1, floats({5.0f})},
        {"packing keeps index 5 from 8 to 4 bits", Mode::packing, 8, 4, {5, 0x1F}, 2, {0x5F}},
        {"packing 1 to 8 spreads bits to 0 and 1", Mode::packing, 1, 8, {0xA0}, 3, {1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Converter conv;
        ASSERT_TRUE(conv.setup(c.mode, c.a, c.b));
        Bytes out(c.want.size(), 0xEE);
        conv.run(c.in.data(), out.data(), c.count);
        EXPECT_EQ(out, c.want);
    }
}

// The vector unit against the scalar loops, and both against the model: 16 <-> 8 bits,
// scaling and packing, at every tail width and the whole line (every 16-bit value once),
// from starts 0 to 3 bytes past alignment; bytes past the samples stay untouched.
TEST(ConvertKernel, VectorAndScalarUnitsMatchTheModelAtEveryTail) {
    using convpipe::ip::VectorUnit;
    using imgforge::convert::Converter;
    using imgforge::convert::Mode;
    testsupport::TempDir dir;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " +
                               (testsupport::source_dir() / "tests/imgforge/codecs/convert_model.py").string() +
                               " " + dir.path().string() + " long"),
              0);
    std::vector<VectorUnit> units{VectorUnit::scalar};
    if (convpipe::ip::avx2_usable()) units.push_back(VectorUnit::avx2);
    for (int a : {16, 8})
        for (const char* mode : {"scale", "pack"}) {
            const int b = 24 - a;
            const std::string stem = "long_" + std::to_string(a) + "_" + std::to_string(b) + "_" + mode;
            const Bytes in = testsupport::read_file(dir / (stem + ".in"));
            const Bytes want = testsupport::read_file(dir / (stem + ".out"));
            const std::size_t ia = std::size_t(a / 8), ib = std::size_t(b / 8), total = want.size() / ib;
            ASSERT_EQ(in.size(), total * ia) << stem;
            Converter conv;
            ASSERT_TRUE(conv.setup(std::string(mode) == "scale" ? Mode::scaling : Mode::packing, a, b));
            for (std::size_t width : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{15},
                                      std::size_t{16}, std::size_t{31}, std::size_t{33}, std::size_t{63},
                                      std::size_t{65}, std::size_t{257}, std::size_t{2481}, total})
                for (std::size_t shift = 0; shift < 4; ++shift)
                    for (VectorUnit unit : units) {
                        SCOPED_TRACE(stem + " width " + std::to_string(width) + " shift " +
                                     std::to_string(shift) + (unit == VectorUnit::avx2 ? " avx2" : " scalar"));
                        Bytes src(shift + width * ia);
                        std::copy(in.begin(), in.begin() + long(width * ia), src.begin() + long(shift));
                        Bytes out(shift + width * ib + 64, 0xEE);
                        conv.run(src.data() + shift, out.data() + shift, width, unit);
                        const Bytes got(out.begin() + long(shift), out.begin() + long(shift + width * ib));
                        EXPECT_EQ(first_difference(got, Bytes(want.begin(), want.begin() + long(width * ib))), "");
                        EXPECT_EQ(std::count(out.begin() + long(shift + width * ib), out.end(), 0xEE), 64);
                    }
        }
}

TEST(ConvertKernel, PairsWithoutARoutine) {
    using imgforge::convert::has_converter;
    using imgforge::convert::Mode;
    EXPECT_FALSE(has_converter(Mode::scaling, 8, 24));
    EXPECT_FALSE(has_converter(Mode::scaling, 20, 8));
    EXPECT_FALSE(has_converter(Mode::scaling, 0, 8));
    EXPECT_FALSE(has_converter(Mode::packing, 8, 32));
    EXPECT_TRUE(has_converter(Mode::scaling, 24, 24));  // equal depths copy
    EXPECT_TRUE(has_converter(Mode::scaling, 64, 12));
}

TEST_F(Convert, SetUpRefusals) {
    auto plain = raster(8, 1, 4, 2);
    auto compressed = raster(8, 1, 4, 2);
    compressed.compression = 1;
    auto info = raster(8, 1, 4, 2);
    info.type = QENG_HDR_TYPE_INFO;
    struct Case { const char* what; QEngHeaderStruct* header; std::vector<int> to; std::vector<const char*> flags;
                  const char* message; };
    const Case cases[] = {
        {"no target", hs(plain), {}, {"no-to"}, "QE-02: QEngConvert: The '-to' option must be specified."},
        {"target 24", hs(plain), {24}, {}, "QE-09: QEngConvert: Error finding converter for 8-24 bit conversion."},
        {"compressed", hs(compressed), {4}, {}, "QE-04: QEngConvert: Input image must be uncompressed."},
        {"info header", hs(info), {4}, {}, "QE-04: QEngConvert: Only supports images and pixelstreams."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run_convert(c.to, c.flags, c.header, {}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Convert, ALineShorterThanItsSamplesIsRefused) {
    auto h = raster(12, 1, 10, 2);  // 10 samples of 12 bits need 16 bytes
    h.bytesPerLine[0] = 14;
    const Result r = run_convert({8}, {}, hs(h), Bytes(28), 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: QEngConvert: Separation 0 has 14 bytes per line, 16 needed for 12-bit samples.");
}

// Every engine allocation of a run fails in turn: each failure is reported (the leak
// checker sees that nothing stays behind), and past the last one the run completes.
TEST_F(Convert, AllocationFailuresAtEveryStep) {
    auto h = raster(16, 3, 9, 4);
    const Bytes image(std::size_t(QEngHeaderGetTotalBytes(hs(h))) * 4, 0x81);
    bool completed = false;
    int failures = 0;
    for (long n = 1; n < 400 && !completed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        imgforge::memory_testing::fail_allocation(n);
        const Result r = run_convert({8}, {}, hs(h), image, 3);
        imgforge::memory_testing::fail_allocation(0);
        completed = r.init == 1 && r.process == 1 && r.out.size() == 4 * 27;
        if (!completed) {
            ++failures;
            EXPECT_TRUE(r.init == 0 || r.init == -1 || r.process == 0) << r.init << " " << r.message;
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failures, 3);  // the walk went through the run's allocations
}

TEST_F(Convert, TwoInputHeadersAreRefused) {
    auto h = raster(8, 1, 4, 2);
    QEngHeaderStruct* inputs[3] = {hs(h), hs(h), nullptr};
    int to = 4;
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                       reinterpret_cast<QEngWord>("to:#i"), reinterpret_cast<QEngWord>(&to), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("convert", argv, &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: Requires only one input header.");
    QEngCallEnd(st);
}

// Which depth each part gets: image parts follow the last value, mask parts only with
// domask or a positional value.
TEST_F(Convert, TargetDepthPerPart) {
    struct Case { const char* what; int interleave; std::vector<int> to; std::vector<const char*> flags;
                  std::vector<unsigned> want; };
    const Case cases[] = {
        {"mask keeps its depth", QENG_INTERLEAVE_SCANLINE, {8}, {}, {8, 8, 8, 4}},
        {"domask", QENG_INTERLEAVE_SCANLINE, {8}, {"domask:"}, {8, 8, 8, 8}},
        {"positional value for the mask", QENG_INTERLEAVE_SCANLINE, {8, 8, 8, 1}, {}, {8, 8, 8, 1}},
        {"pixel interleave: the first value only", QENG_INTERLEAVE_PIXEL, {8, 16}, {}, {8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = raster(4, 3, 5, 3, c.interleave);
        h.maskParts = 1;
        h.bitsPerSample[3] = 4;
        ASSERT_GE(QEngHeaderFillInBytes(hs(h)), 0);
        Bytes image(std::size_t(QEngHeaderGetTotalBytes(hs(h))) * 3, 0x96);
        const Result r = run_convert(c.to, c.flags, hs(h), image, 2);
        ASSERT_EQ(r.init, 1) << r.message;
        const unsigned seps = c.interleave == QENG_INTERLEAVE_PIXEL ? 1 : 4;
        std::vector<unsigned> got(r.header.bitsPerSample, r.header.bitsPerSample + seps);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(r.out.size(), std::size_t(QEngHeaderGetTotalBytes(reinterpret_cast<QEngHeaderStruct*>(
                                                const_cast<QEngGenericHeader*>(&r.header)))) *
                                    3);
        // 0x96 holds the 4-bit samples 9 and 6: 153 and 102 at 8 bits.
        EXPECT_EQ(r.out[0], 153);
        EXPECT_EQ(r.out[1], 102);
    }
}

TEST_F(Convert, EqualDepthsPassTheImageThrough) {
    auto h = raster(12, 2, 7, 4);
    Bytes image(std::size_t(QEngHeaderGetTotalBytes(hs(h))) * 4);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 37);
    const Result r = run_convert({12}, {}, hs(h), image, 3);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.out, image);
    EXPECT_EQ(r.header.bytesPerLine[0], h.bytesPerLine[0]);
    EXPECT_EQ(r.header.bytesPerLine[1], h.bytesPerLine[1]);
}

TEST_F(Convert, ColourMappedImagesKeepTheirIndices) {
    auto h = raster(8, 1, 3, 1);
    h.photometry = QENG_COLOR_BUILD_MAP;
    const Result r = run_convert({4}, {}, hs(h), {5, 15, 0}, 0);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.out, (Bytes{0x5F, 0x00}));
}

}  // namespace
