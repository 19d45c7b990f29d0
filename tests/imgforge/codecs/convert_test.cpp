// The depth conversion run by name through the operation test kit: every depth pair
// against the NumPy model in convert_model.py in every feed (whole, 1, 7 and an odd line
// count); the values where rounding turns; the long lines that take the vector unit (the
// whole family runs again with it off) from every start; the set-up refusals; the choice
// of target depth per part; every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_color.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using namespace optest;

class Convert : public RegisteredEngineTest {};

// "convert" with the target list to (unless flags hold "no-to") and the other flags.
Op convert_op(const std::vector<int>& to, const std::vector<const char*>& flags = {}) {
    Args args;
    if (!to.empty() || std::find(flags.begin(), flags.end(), std::string("no-to")) == flags.end())
        args.ints("to:#i", to);
    for (const char* f : flags)
        if (std::string(f) != "no-to") args.flag(f);
    return Op("convert", args);
}

TEST_F(Convert, EveryDepthPairMatchesTheModelInEveryFeed) {
    testsupport::TempDir dir;
    ASSERT_TRUE(run_model(model_path("tests/imgforge/codecs/convert_model.py"), (dir / "convert.cases").string()));
    const std::vector<Case> cases = read_cases(dir / "convert.cases");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name());
        const unsigned a = unsigned(c.number("from")), b = unsigned(c.number("to"));
        auto h = raster(a, 1, unsigned(c.number("pixels")), unsigned(c.number("lines")));
        ASSERT_EQ(h.bytesPerLine[0], unsigned(c.number("inlinebytes")));
        const Outcome r = expect_feeds(convert_op({int(b)}), {Input{hs(h), c.bytes("in")}}, c.bytes("out"));
        EXPECT_EQ(r.header().bitsPerSample[0], b);
        EXPECT_EQ(r.header().bytesPerLine[0], unsigned(c.number("outlinebytes")));
        EXPECT_EQ(r.header().minimumChunk, unsigned(c.number("outlinebytes")));
        ASSERT_FALSE(r.outputs.empty());
        EXPECT_EQ(r.outputs[0].lines, int(c.number("lines")));
    }
    EXPECT_EQ(cases.size(), 56u);
}

Bytes words(std::vector<std::uint16_t> w) {
    Bytes b(w.size() * 2);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}
Bytes floats(std::vector<float> f) {
    Bytes b(f.size() * 4);
    std::memcpy(b.data(), f.data(), b.size());
    return b;
}

// Values the rounding rules single out, each a one-line image; packing is what a
// colour-mapped image gets.
TEST_F(Convert, RoundingTurnsAndSpecialSamples) {
    struct Case { const char* what; bool packing; int a, b; Bytes in; unsigned count; Bytes want; };
    const Case cases[] = {
        {"16 to 8 turns between 32767 and 32768", false, 16, 8, words({32767, 32768, 128, 129}), 4,
         {127, 128, 0, 1}},
        {"8 to 1 to 8: 127 is 0, 128 is 1", false, 8, 1, {0, 127, 128, 255, 0, 0, 0, 0}, 8, {0x30}},
        {"8 to 4: 8 gives 0, 9 gives 1", false, 8, 4, {8, 9}, 2, {0x01}},
        {"float 0.5 at depth 8 rounds", false, 32, 8, floats({0.5f}), 1, {128}},
        {"float 0.5 at depth 16 truncates", false, 32, 16, floats({0.5f}), 1, words({32767})},
        {"float 1.2 clamps, not wraps", false, 32, 8, floats({1.2f, -0.5f, NAN}), 3, {255, 0, 0}},
        {"float at depth 1: only 1.0 gives 1", false, 32, 1, floats({0.99f, 1.0f}), 2, {0x40}},
        {"complex (3, 4) to float 5", false, 64, 32, floats({3.0f, 4.0f}), 1, floats({5.0f})},
        {"packing keeps index 5 from 8 to 4 bits", true, 8, 4, {5, 0x1F}, 2, {0x5F}},
        {"packing 1 to 8 spreads bits to 0 and 1", true, 1, 8, {0xA0}, 3, {1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = raster(unsigned(c.a), 1, c.count, 1);
        if (c.packing) h.photometry = QENG_COLOR_BUILD_MAP;
        expect_feeds(convert_op({c.b}), {Input{hs(h), c.in}}, c.want);
    }
}

// Long lines of 16 <-> 8 and 8 <-> 1 bits, scaling and packing, against the model at every tail width
// and the whole line (every 16-bit value once), each from a start 0 to 3 bytes past
// alignment. The vector unit takes them; the run with IMGF_SCALAR_KERNELS set takes the
// scalar loops through the same cases.
TEST_F(Convert, LongLinesMatchTheModelAtEveryTailAndStart) {
    testsupport::TempDir dir;
    ASSERT_TRUE(run_model(model_path("tests/imgforge/codecs/convert_model.py"),
                          (dir / "long.cases").string() + " long"));
    for (const Case& c : read_cases(dir / "long.cases")) {
        const int a = int(c.number("from")), b = int(c.number("to"));
        const bool packing = c.at("mode") == "pack";
        const Bytes& in = c.bytes("in");
        const Bytes& want = c.bytes("out");
        const std::size_t total = std::size_t(c.number("samples"));
        auto bytes = [](int depth, std::size_t n) { return (n * std::size_t(depth) + 7) / 8; };
        ASSERT_EQ(in.size(), bytes(a, total)) << c.name();
        ASSERT_EQ(want.size(), bytes(b, total)) << c.name();
        for (std::size_t width : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{15},
                                  std::size_t{16}, std::size_t{31}, std::size_t{33}, std::size_t{63},
                                  std::size_t{65}, std::size_t{127}, std::size_t{128}, std::size_t{191},
                                  std::size_t{192}, std::size_t{257}, std::size_t{2481}, total})
            for (std::size_t shift = 0; shift < 4; ++shift) {
                SCOPED_TRACE(c.name() + " width " + std::to_string(width) + " shift " + std::to_string(shift));
                auto h = raster(unsigned(a), 1, unsigned(width), 1);
                if (packing) h.photometry = QENG_COLOR_BUILD_MAP;
                RunOptions options;
                options.offset = shift;
                const Input input{hs(h), Bytes(in.begin(), in.begin() + long(bytes(a, width)))};
                const Outcome r = run(convert_op({b}), input, 0, options);
                ASSERT_TRUE(r.ok()) << r.message;
                Bytes expected(want.begin(), want.begin() + long(bytes(b, width)));
                if (b == 1 && width % 8 != 0) expected.back() &= std::uint8_t(0xFF << (8 - width % 8));
                EXPECT_EQ(first_difference(r.rows(), expected), "");
            }
    }
}

// Pairs the conversion has no routine for are refused at set-up; equal depths copy.
TEST_F(Convert, PairsWithoutARoutine) {
    struct Case { const char* what; unsigned a; int b; bool packing; const char* message; };
    const Case cases[] = {
        {"8 to 24", 8, 24, false, "QE-09: QEngConvert: Error finding converter for 8-24 bit conversion."},
        {"packing 8 to 32", 8, 32, true, "QE-09: QEngConvert: Error finding converter for 8-32 bit packing conversion."},
        {"20 to 8", 20, 8, false, "QE-09: QEngConvert: Error finding converter for 20-8 bit conversion."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = raster(c.a, 1, 4, 1);
        if (c.packing) h.photometry = QENG_COLOR_BUILD_MAP;
        const Outcome r = run(convert_op({c.b}), Input{hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    for (auto [a, b] : {std::pair<unsigned, int>{24, 24}, {64, 12}}) {
        SCOPED_TRACE(std::to_string(a) + " to " + std::to_string(b));
        auto h = raster(a, 1, 4, 1);
        EXPECT_EQ(run(convert_op({b}), Input{hs(h), Bytes(line_bytes(h), 0)}, 0).init, 1);
    }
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
        const Outcome r = run(convert_op(c.to, c.flags), Input{c.header, {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Convert, ALineShorterThanItsSamplesIsRefused) {
    auto h = raster(12, 1, 10, 2);  // 10 samples of 12 bits need 16 bytes
    h.bytesPerLine[0] = 14;
    const Outcome r = run(convert_op({8}), Input{hs(h), Bytes(28)}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: QEngConvert: Separation 0 has 14 bytes per line, 16 needed for 12-bit samples.");
}

// Every engine allocation of a run fails in turn, scaling three parts and packing a
// colour-mapped one: each failure gives the out-of-memory result and leaks nothing, and
// past the last one the run completes with the clean run's lines.
TEST_F(Convert, EveryAllocationFailureIsReportedAndLeaksNothing) {
    auto h = raster(16, 3, 9, 11);
    auto mapped = raster(8, 1, 9, 11);
    mapped.photometry = QENG_COLOR_BUILD_MAP;
    for (auto* c : {&h, &mapped}) {
        SCOPED_TRACE(c == &h ? "scaling" : "packing");
        const Walk w = walk_allocations(convert_op({4}), {Input{hs(*c), Bytes(line_bytes(*c) * 11, 0x81)}},
                                        odd_feed(11));
        EXPECT_GT(w.failed, 3);  // the walk went through the run's allocations
    }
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
        const Outcome r = expect_feeds(convert_op(c.to, c.flags), {Input{hs(h), image}}, nullptr);
        ASSERT_EQ(r.init, 1) << r.message;
        const unsigned seps = c.interleave == QENG_INTERLEAVE_PIXEL ? 1 : 4;
        std::vector<unsigned> got(r.header().bitsPerSample, r.header().bitsPerSample + seps);
        EXPECT_EQ(got, c.want);
        ASSERT_EQ(r.rows().size(), line_bytes(r.header()) * 3);
        // 0x96 holds the 4-bit samples 9 and 6: 153 and 102 at 8 bits.
        EXPECT_EQ(r.rows()[0], 153);
        EXPECT_EQ(r.rows()[1], 102);
    }
}

TEST_F(Convert, EqualDepthsPassTheImageThrough) {
    auto h = raster(12, 2, 7, 4);
    Bytes image(std::size_t(QEngHeaderGetTotalBytes(hs(h))) * 4);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 37);
    const Outcome r = expect_feeds(convert_op({12}), {Input{hs(h), image}}, image);
    EXPECT_EQ(r.header().bytesPerLine[0], h.bytesPerLine[0]);
    EXPECT_EQ(r.header().bytesPerLine[1], h.bytesPerLine[1]);
}

TEST_F(Convert, ColourMappedImagesKeepTheirIndices) {
    auto h = raster(8, 1, 3, 1);
    h.photometry = QENG_COLOR_BUILD_MAP;
    expect_feeds(convert_op({4}), {Input{hs(h), {5, 15, 0}}}, Bytes{0x5F, 0x00});
}

}  // namespace
