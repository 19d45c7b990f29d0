// Tests of the layout operations interleave, pixel, endian and pad, run by name; pad's
// through the operation test kit (every feed, every allocation failure, the NumPy model).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "op_runner.h"
#include "testsupport.h"

using namespace optest;

namespace {

// Both the interleave test, which starts the script through a shell command, and the pad table
// test, through run_model, get the script's path here, built from the source directory.
std::string model() {
    return (testsupport::source_dir() / "tests/imgforge/codecs/layoutops_model.py").string();
}

class Interleave : public EngineTest {};

// The NumPy model lays out one random image both ways; each direction must produce the
// other exactly, whatever the chunk size.
TEST_F(Interleave, MatchesModelBothWaysInAnyChunkSize) {
    struct Case { unsigned depth, parts, pixels; };
    // The widths are chosen so that lines do not end on byte boundaries at small depths. With
    // depth 1, 3 parts and 37 pixels, a scanline part takes 37 bits, so 5 bytes and 15 for all
    // three, while the pixel layout packs 111 bits into 14 bytes. The two layouts can therefore
    // differ in size as well as order.
    const Case cases[] = {{1, 3, 37}, {3, 3, 37}, {8, 3, 37}, {12, 2, 33},
                          {16, 4, 31}, {32, 3, 5},  {64, 2, 7}};
    constexpr unsigned lines = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + ", parts " + std::to_string(c.parts));
        testsupport::TempDir dir;
        // The model writes scan.bin and pixel.bin into the temporary directory. Its exit status is
        // asserted before they are read, so a model that did not run is not mistaken for a wrong
        // layout.
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + model() + " interleave " +
                                   std::to_string(c.depth) + " " + std::to_string(c.parts) + " " +
                                   std::to_string(c.pixels) + " " + std::to_string(lines) +
                                   " 7 " + dir.path().string()),
                  0);
        const auto scan = testsupport::read_file(dir / "scan.bin");
        const auto pixel = testsupport::read_file(dir / "pixel.bin");
        auto sh = raster(c.depth, c.parts, c.pixels, lines);
        auto ph = raster(c.depth, c.parts, c.pixels, lines, QENG_INTERLEAVE_PIXEL);
        // The model and the engine's header must agree on the line size first, because the runs
        // below derive the line length by dividing the file size by the number of lines.
        ASSERT_EQ(scan.size(), std::size_t{lines} * QEngHeaderGetTotalBytes(hs(sh)));
        ASSERT_EQ(pixel.size(), std::size_t{lines} * QEngHeaderGetTotalBytes(hs(ph)));
        // 7 does not divide the 9 lines, so the chunks of that run cannot all be equal.
        for (unsigned step : {1u, 7u, 0u}) {
            SCOPED_TRACE("step " + std::to_string(step));
            OpResult to_pixel = run_op("interleave", flag("pixel:"), hs(sh), scan, scan.size() / lines, step);
            ASSERT_EQ(to_pixel.init, 1) << to_pixel.message;
            EXPECT_EQ(to_pixel.out, pixel);
            EXPECT_EQ(to_pixel.out_lines, int(lines));
            EXPECT_EQ(to_pixel.header.interleave, QENG_INTERLEAVE_PIXEL);
            EXPECT_EQ(to_pixel.header.bytesPerLine[0], pixel.size() / lines);
            // In pixel interleave the first entry of the header describes all parts together, so
            // the entry of the second part must be cleared and not left over from the scanline
            // header.
            EXPECT_EQ(to_pixel.header.bitsPerSample[1], 0u);
            EXPECT_EQ(to_pixel.header.minimumChunk, pixel.size() / lines);

            OpResult to_scan = run_op("interleave", flag("scanline:"), hs(ph), pixel, pixel.size() / lines, step);
            ASSERT_EQ(to_scan.init, 1) << to_scan.message;
            EXPECT_EQ(to_scan.out, scan);
            EXPECT_EQ(to_scan.header.interleave, QENG_INTERLEAVE_SCANLINE);
            // On the way back the per-part entries must be filled in again up to the last part,
            // from a header that had only the first one.
            EXPECT_EQ(to_scan.header.bitsPerSample[c.parts - 1], c.depth);
        }
    }
}

// ImageMagick's line interlace of an RGB PPM is the scanline layout of its pixels.
TEST_F(Interleave, ScanlineOfPpmEqualsImageMagickLineInterlace) {
    IMGF_REQUIRE_JUDGE("convert");
    constexpr unsigned w = 29, h = 11;
    std::vector<unsigned char> rgb(w * h * 3);
    // The odd multiplier makes neighbouring samples differ: the first pixel is 7, 138, 13. Swapped
    // parts or shifted columns would therefore show in the comparison.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 131 + 7);
    testsupport::TempDir dir;
    // A maximum value of 255 means one byte per sample in a binary PPM, so the rgb bytes can
    // follow the header as they are.
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<unsigned char> file(ppm.begin(), ppm.end());
    file.insert(file.end(), rgb.begin(), rgb.end());
    testsupport::write_file(dir / "in.ppm", file);
    ASSERT_EQ(testsupport::run("convert " + (dir / "in.ppm").string() + " -interlace line rgb:" +
                               (dir / "line.raw").string()),
              0);
    auto ph = raster(8, 3, w, h, QENG_INTERLEAVE_PIXEL);
    // No argument is given, so this also checks that scanline is the default. Chunks of 3 do not
    // divide the 11 lines evenly.
    OpResult r = run_op("interleave", {}, hs(ph), rgb, w * 3, 3);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.out, testsupport::read_file(dir / "line.raw"));
}

// One part lies the same in either interleave: the lines pass unchanged and take the label
// asked for. Asked for scanline (the default) a pixel-interleaved one, as the readers give
// it, is labelled scanline, so that it can be put together with scanline images; asked for
// pixel, a scanline one is labelled pixel, as the JPEG coder and the TIFF writer check.
TEST_F(Interleave, OnePartPassesThroughUnchanged) {
    // The from field is the interleave of the input header, and label is the one the output header
    // must carry; the bytes are expected to be the same in each case.
    struct Case {
        const char* what;
        int from;
        std::vector<QEngWord> args;
        int label;
    };
    const Case cases[] = {
        {"scanline, asked for pixel", QENG_INTERLEAVE_SCANLINE, flag("pixel:"), QENG_INTERLEAVE_PIXEL},
        {"scanline, asked for scanline", QENG_INTERLEAVE_SCANLINE, flag("scanline:"), QENG_INTERLEAVE_SCANLINE},
        {"pixel, asked for scanline", QENG_INTERLEAVE_PIXEL, flag("scanline:"), QENG_INTERLEAVE_SCANLINE},
        {"pixel, by default", QENG_INTERLEAVE_PIXEL, {}, QENG_INTERLEAVE_SCANLINE},
        {"pixel, asked for pixel", QENG_INTERLEAVE_PIXEL, flag("pixel:"), QENG_INTERLEAVE_PIXEL},
    };
    for (const Case& c : cases)
        for (unsigned depth : {1u, 8u}) {
            SCOPED_TRACE(std::string(c.what) + ", depth " + std::to_string(depth));
            auto h = raster(depth, 1, 10, 3, c.from);
            const std::size_t line = h.bytesPerLine[0];
            std::vector<unsigned char> img(line * 3);
            // At depth 1, 10 pixels leave six unused bits in the second byte of a line, and this
            // pattern sets some of them (the second byte is 42, or 00101010). Since the output
            // must equal the input, those bits have to survive too.
            for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 37 + 5);
            OpResult r = run_op("interleave", c.args, hs(h), img, line, 2);
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(r.out, img);
            EXPECT_EQ(r.header.interleave, c.label);
            EXPECT_EQ(r.header.bytesPerLine[0], line);
            EXPECT_EQ(r.header.bitsPerSample[0], depth);
        }
}

// Each header starts from a valid raster and is spoiled in one respect, so that the expected
// message can come from that check alone. QE-02 messages concern the arguments, QE-04 messages the
// input header.
TEST_F(Interleave, RefusesWhatItCannotLayOut) {
    auto good = raster(8, 3, 10, 2);
    auto mixed = raster(8, 2, 10, 2);
    mixed.bitsPerSample[1] = 16;
    // The line bytes are recomputed after the depth change; otherwise the second part would also
    // have too few bytes per line, and the case would no longer isolate the mixed depths.
    QEngHeaderFillInBytes(hs(mixed));
    auto odd = raster(20, 2, 10, 2);
    auto info = raster(8, 3, 10, 2);
    info.type = QENG_HDR_TYPE_INFO;
    auto packed = raster(8, 3, 10, 2);
    packed.compression = 1;
    auto none = raster(8, 0, 10, 2);
    auto frame = raster(8, 3, 10, 2);
    frame.interleave = QENG_INTERLEAVE_FRAME;
    auto short_lines = raster(8, 3, 10, 2);
    // Ten 8-bit pixels need 10 bytes. The line bytes must not be filled in again after this, as
    // that would restore the right value.
    short_lines.bytesPerLine[2] = 9;
    struct Case { const char* what; QEngGenericHeader* h; std::vector<QEngWord> args; const char* msg; };
    // A flag is its specification followed by 0, which ends its values. Two such groups in a row
    // give both flags in one call.
    std::vector<QEngWord> both = {reinterpret_cast<QEngWord>("scanline:"), 0,
                                  reinterpret_cast<QEngWord>("pixel:"), 0};
    const Case cases[] = {
        {"both interleaves", &good, both, "QE-02: Can not specify both scanline and pixel interleave"},
        {"mixed depths", &mixed, flag("pixel:"), "QE-04: Bit depths not homogeneous"},
        {"depth 20", &odd, flag("pixel:"), "QE-04: Cannot handle this bit depth"},
        {"info header", &info, flag("pixel:"), "QE-04: Image is non-QEngine type"},
        {"compressed", &packed, flag("pixel:"), "QE-04: Image is not uncompressed"},
        {"frame interleave", &frame, flag("pixel:"), "QE-04: Image is not in scanline or pixel"},
        {"no parts", &none, flag("pixel:"), "QE-04: There are no parts to interleave."},
        {"line bytes too few", &short_lines, flag("pixel:"), "QE-04: Line bytes of the input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No image data is passed, since the refusal must come at initialisation, before a line is
        // processed.
        OpResult r = run_op("interleave", c.args, hs(*c.h), {}, 1, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_NE(r.message.find(c.msg), std::string::npos) << r.message;
    }
}

}  // namespace

namespace {

class Pad : public EngineTest {};

// The list holds the address of the integer, not its value, so the variable must live until the
// operation has read it.
std::vector<QEngWord> int_arg(const char* spec, int* value) {
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(value), 0};
}
// Each argument group already ends in its own 0, so groups can be joined end to end. The first
// list is taken by value and extended, which leaves the caller's lists untouched.
std::vector<QEngWord> operator+(std::vector<QEngWord> a, const std::vector<QEngWord>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pads 8-bit lines of 10 to 16 bytes; every feed gives the same lines.
TEST_F(Pad, BytesWidenLinesWithZeros) {
    auto h = raster(8, 1, 10, 9);
    Bytes img(90, 0x5A), want;
    // A multiple of 8 bytes is asked for, so lines of 10 bytes grow to 16: ten bytes of data, then
    // six zeros.
    for (std::size_t l = 0; l < 9; ++l)
        for (std::size_t k = 0; k < 16; ++k) want.push_back(k < 10 ? 0x5A : 0);
    const Outcome r = expect_feeds(Op("pad", Args().ints("bytes:i", {8})), {Input{hs(h), img}}, want);
    EXPECT_EQ(r.header().bytesPerLine[0], 16u);
    // Without a fill flag the added bytes are only padding, so the width stays at 10 pixels while
    // the line bytes grow. With replicate, in the next test, the width grows as well.
    EXPECT_EQ(r.header().dims[0], 10u);
    ASSERT_FALSE(r.outputs.empty());
    EXPECT_EQ(r.outputs[0].lines, 9);
}

// Ten 1-bit pixels already take 2 bytes, so a multiple of 1 adds no byte, yet the six unused bits
// become pixels and the width goes from 10 to 16. The second byte 0x40 is 01 followed by unused
// bits; repeating the last pixel, 1, gives 01111111, or 0x7F.
TEST_F(Pad, ReplicateRepeatsTheLastPixel) {
    auto h = raster(1, 1, 10, 2);
    // 1011001101 then 0000000001: the last pixels are 1 and 1; a third line ends on 0.
    const Op op("pad", Args().ints("bytes:i", {1}).flag("replicate:"));
    const Outcome r = expect_feeds(op, {Input{hs(h), {0xB3, 0x40, 0x00, 0x40}}}, Bytes{0xB3, 0x7F, 0x00, 0x7F});
    EXPECT_EQ(r.header().dims[0], 16u);
    EXPECT_EQ(r.header().bytesPerLine[0], 2u);
    // Here both lines end in a 0 pixel: 0x80 holds the ninth and tenth pixels as 1 and 0, so the 0
    // is repeated and the bytes do not change.
    expect_feeds(op, {Input{hs(h), {0xB3, 0x00, 0xFF, 0x80}}}, Bytes{0xB3, 0x00, 0xFF, 0x80});
}

// What counts as one depends on the depth: a 4-bit sample is filled with 0xF, a 32-bit one with
// the float 1.0. The zero case starts with 0xC5, whose low half lies outside the 3 pixels, and
// expects 0xC0, so leftover bits must be overwritten.
TEST_F(Pad, PixelFillsByDepth) {
    struct Case { const char* what; unsigned depth; const char* fill; int bytes; unsigned pixels;
                  Bytes line, expect; unsigned out_pixels; };
    const float f1 = 1.0f;
    Bytes one_float(4);
    // Copying the bytes of the float gives its pattern in the host's own order, which is how the
    // filled samples are expected to lie in the line.
    std::memcpy(one_float.data(), &f1, 4);
    // These bytes need not be a meaningful number; the existing sample must pass through, and be
    // replicated, byte for byte.
    Bytes float_line = {1, 2, 3, 4};
    Bytes float_one = float_line;
    float_one.insert(float_one.end(), one_float.begin(), one_float.end());
    const Case cases[] = {
        // 4-bit samples A B C, padded to 2 bytes = 4 pixels
        {"4-bit one", 4, "one:", 2, 3, {0xAB, 0xC0}, {0xAB, 0xCF}, 4},
        {"4-bit zero", 4, "zero:", 2, 3, {0xAB, 0xC5}, {0xAB, 0xC0}, 4},
        {"4-bit replicate", 4, "replicate:", 2, 3, {0xAB, 0xC0}, {0xAB, 0xCC}, 4},
        {"float one", 32, "one:", 8, 1, float_line, float_one, 2},
        {"float replicate", 32, "replicate:", 8, 1, float_line, {1, 2, 3, 4, 1, 2, 3, 4}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = raster(c.depth, 1, c.pixels, 1);
        const Outcome r = expect_feeds(Op("pad", Args().ints("bytes:i", {c.bytes}).flag(c.fill)),
                                   {Input{hs(h), c.line}}, c.expect);
        EXPECT_EQ(r.header().dims[0], c.out_pixels);
    }
}

TEST_F(Pad, StripAndAlignRelayLines) {
    // Three parts of 5 pixels aligned to 4 bytes: 8 bytes each; stripped: 5.
    auto h = raster(8, 3, 5, 2, QENG_INTERLEAVE_SCANLINE, 4);
    ASSERT_EQ(h.bytesPerLine[0], 8u);
    // Two lines of three parts at 8 bytes each make 48 bytes.
    Bytes img(48);
    // The three alignment bytes of each group are zero because the same image is the expected
    // result of the align run below; any other value there could not be restored from the stripped
    // lines.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i % 8 < 5 ? i : 0);
    Bytes stripped;
    for (std::size_t i = 0; i < img.size(); ++i)
        if (i % 8 < 5) stripped.push_back(img[i]);
    const Outcome r = expect_feeds(Op("pad", Args().flag("strip:")), {Input{hs(h), img}}, stripped);
    EXPECT_EQ(r.header().alignment, 0u);
    EXPECT_EQ(r.header().bytesPerLine[2], 5u);

    auto s = raster(8, 3, 5, 2);
    // This is the reverse trip: the 30 stripped bytes, aligned to 4 again, must give the original
    // 48.
    const Outcome back = expect_feeds(Op("pad", Args().ints("align:i", {4})), {Input{hs(s), stripped}}, img);
    EXPECT_EQ(back.header().alignment, 4u);
}

// Every pad mode over every depth against the NumPy model (layoutops_model.py), in every
// feed; lines of 37 pixels cross byte and word boundaries, 9 lines take more than one chunk.
TEST_F(Pad, EveryModeAndDepthMatchesTheModel) {
    testsupport::TempDir dir;
    ASSERT_TRUE(run_model(model(), "padcases " + (dir / "pad.cases").string()));
    const std::vector<Case> cases = read_cases(dir / "pad.cases");
    // The lower bound keeps the test from passing on an empty or cut-off case file, where the loop
    // would check little or nothing.
    ASSERT_GE(cases.size(), 40u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name());
        // The list has one entry per part, so its length is the number of parts; the header is
        // built with the first entry as the depth.
        const auto depths = c.numbers("depths");
        auto h = raster(unsigned(depths[0]), unsigned(depths.size()), unsigned(c.number("pixels")),
                        unsigned(c.number("lines")), int(c.number("interleave")), unsigned(c.number("align")));
        // This confirms that the header built here describes the model's input, alignment
        // included, before a differing output is blamed on the operation.
        ASSERT_EQ(line_bytes(h) * std::size_t(c.number("lines")), c.bytes("in").size());
        Args args;
        for (const std::string& a : c.list("args")) {  // "bytes:i=8", "replicate:"
            // The text before the equals sign is the specification and the rest its integer:
            // "bytes:i=8" splits at index 7 into "bytes:i" and 8. Without an equals sign the whole
            // text is a flag.
            const std::size_t eq = a.find('=');
            if (eq != std::string::npos)
                args.ints(a.substr(0, eq).c_str(), {std::stoi(a.substr(eq + 1))});
            else
                args.flag(a.c_str());
        }
        const Outcome r = expect_feeds(Op("pad", args), {Input{hs(h), c.bytes("in")}}, c.bytes("out"));
        EXPECT_EQ(r.header().dims[0], unsigned(c.number("outpixels")));
        EXPECT_EQ(r.header().bytesPerLine[0], unsigned(c.number("outlinebytes")));
    }
}

TEST_F(Pad, RefusesBadInput) {
    auto info = raster(8, 1, 10, 1);
    // Pad takes info headers, unlike interleave, which refuses them, so a pixel stream header is
    // needed here to provoke the type error.
    info.type = QENG_HDR_TYPE_PIXELSTREAM;
    auto packed = raster(8, 1, 10, 1);
    packed.compression = 1;
    auto good = raster(8, 1, 10, 1);
    struct Case { const char* what; QEngGenericHeader* h; Args args; const char* msg; };
    const Case cases[] = {
        {"pixel stream", &info, {}, "QE-04: Expected an image or info type."},
        {"compressed", &packed, {}, "QE-04: Input image must be uncompressed."},
        {"zero bytes", &good, Args().ints("bytes:i", {0}), "QE-02: Pad bytes must be at least 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(Op("pad", c.args), {Input{hs(*c.h), {}}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_NE(r.message.find(c.msg), std::string::npos) << r.message;
    }
}

// Every engine allocation of a run fails in turn, in each mode of padding.
TEST_F(Pad, EveryAllocationFailureIsReportedAndLeaksNothing) {
    auto scan = raster(8, 3, 9, 11);
    // Strip needs an input that has something to remove: nine 4-bit pixels take 5 bytes, which
    // alignment to 4 widens to 8.
    auto aligned = raster(4, 2, 9, 11, QENG_INTERLEAVE_SCANLINE, 4);
    const Bytes a(line_bytes(scan) * 11, 0x3C), b(line_bytes(aligned) * 11, 0xC3);
    // The rows are held by pointer, so the byte vectors above must outlive the table.
    struct Case { const char* what; QEngGenericHeader* h; const Bytes* rows; Args args; };
    const Case cases[] = {
        {"bytes", &scan, &a, Args().ints("bytes:i", {8})},
        {"replicate pixels", &scan, &a, Args().ints("bytes:i", {4}).flag("replicate:")},
        {"strip", &aligned, &b, Args().flag("strip:")},
        {"align", &scan, &a, Args().ints("align:i", {8})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Walk w = walk_allocations(Op("pad", c.args), {Input{hs(*c.h), *c.rows}}, odd_feed(11));
        // If no allocation had been made to fail, the walk would have tested nothing, so at least
        // one failure is required.
        EXPECT_GT(w.failed, 0);
    }
}

class Endian : public EngineTest {};

// For a string argument the word is the character pointer itself, whereas int_arg passes the
// address of the variable that holds the value.
std::vector<QEngWord> str_arg(const char* spec, const char* value) {
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(value), 0};
}

TEST_F(Endian, SwapsToTheTargetOrder) {
    // Parts of 16 and 32 bits, and an 8-bit part that stays as it is.
    auto h = raster(16, 3, 2, 2);
    h.bitsPerSample[1] = 32;
    h.bitsPerSample[2] = 8;
    // The depths were changed part by part, so the line bytes must be recomputed. Two pixels then
    // take 4, 8 and 2 bytes, the 14 asserted next.
    QEngHeaderFillInBytes(hs(h));
    ASSERT_EQ(QEngHeaderGetTotalBytes(hs(h)), 4 + 8 + 2);
    std::vector<unsigned char> line = {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 17, 20, 21};
    // Bytes are reversed within each sample, not across the line: 1 2 becomes 2 1, and 10 11 12 13
    // becomes 13 12 11 10. The last two bytes are 8-bit samples and stay put.
    std::vector<unsigned char> swapped = {2, 1, 4, 3, 13, 12, 11, 10, 17, 16, 15, 14, 20, 21};
    std::vector<unsigned char> img = line, want = swapped;
    img.insert(img.end(), line.begin(), line.end());
    want.insert(want.end(), swapped.begin(), swapped.end());
    const char* big = "BIG";
    const char* type1 = "type1";
    const char* little = "l";
    // In order and target, 0 is little-endian, 1 big-endian and -1 unknown. The target is the
    // label expected afterwards, and it is set even when swaps is false. Without an argument the
    // target is the machine's order, and that row expects 0, as on a little-endian host.
    struct Case { const char* what; int order; std::vector<QEngWord> args; bool swaps; int target; };
    // The last three rows fix what force does. An unknown order is only relabelled unless force is
    // given, which swaps the bytes. For a known order that differs it works the other way: force
    // relabels without swapping.
    const Case cases[] = {
        {"little to big", 0, str_arg("endian:s", big), true, 1},
        {"little to type1", 0, str_arg("endian:s", type1), true, 1},
        {"big to machine", 1, {}, true, 0},
        {"little to little", 0, str_arg("endian:s", little), false, 0},
        {"unknown, not forced", -1, str_arg("endian:s", big), false, 1},
        {"unknown, forced", -1, str_arg("endian:s", big) + flag("force:"), true, 1},
        {"differs, forced", 0, str_arg("endian:s", big) + flag("force:"), false, 1},
    };
    for (const Case& c : cases) {
        for (unsigned step : {1u, 0u}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            // The header is shared by all cases, so its order is set again before each run.
            h.byteOrder = c.order;
            OpResult r = run_op("endian", c.args, hs(h), img, 14, step);
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(r.out, c.swaps ? want : img);
            EXPECT_EQ(r.header.byteOrder, c.target);
            EXPECT_EQ(r.out_lines, 2);
            EXPECT_TRUE(r.last_flags & QENG_CHUNK_LAST);
        }
    }
}

TEST_F(Endian, RefusesBadWordsAndShortChunks) {
    auto h = raster(16, 1, 4, 2);
    const char* bad = "middle";
    OpResult r = run_op("endian", str_arg("endian:s", bad), hs(h), {}, 8, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-02: Invalid endian type given");
    auto flat = raster(16, 1, 4, 2);
    // With one dimension there are no separate lines to process, and initialisation must say so.
    flat.dimCount = 1;
    r = run_op("endian", {}, hs(flat), {}, 8, 0);
    EXPECT_EQ(r.message, "QE-04: Expected two-dimensional image");

    // A chunk whose bytes do not hold its lines is refused, never read past.
    h.byteOrder = 1;
    // The engine is driven by hand here so that the test can give a chunk whose byte count and
    // line count disagree. The input list ends with a null pointer, and the argument list needs
    // its own end marker.
    QEngHeaderStruct* inputs[2] = {hs(h), nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"),
                                  reinterpret_cast<QEngWord>(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("endian", argv.data(), &st), 1);
    unsigned char few[8] = {};
    // A line of four 16-bit samples is 8 bytes, so the two lines announced would need 16, while
    // the chunk holds 8.
    QEngSetChunk(st->inChunks, 0, few, 8, 2);
    EXPECT_EQ(QEngCallProcess(st), 0);
    // The message is read from the state, so this must come before the call that ends the
    // operation.
    EXPECT_NE(std::string(QEngGetErrorMsg(st)).find("QE-121"), std::string::npos);
    // Ending must still succeed after a failed process call.
    EXPECT_EQ(QEngCallEnd(st), 1);
}

class Pixel : public EngineTest {};

// Adds the address of each integer and then the closing 0. The vector is taken by reference
// because those addresses point into it: it must neither go away nor be resized before the run.
std::vector<QEngWord> encoding(std::vector<int>& values) {
    std::vector<QEngWord> a = {reinterpret_cast<QEngWord>("encoding:#i")};
    for (int& v : values) a.push_back(reinterpret_cast<QEngWord>(&v));
    a.push_back(0);
    return a;
}

TEST_F(Pixel, Packs332IntoOneByte) {
    auto h = raster(8, 3, 2, 2);
    // Scanline interleave: R, G and B lines of two pixels each.
    std::vector<unsigned char> img = {0xE0, 0x20, 0x1C, 0xFF, 0xC0, 0x3F,
                                      0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    int unit = 8;
    // Each pair is a bit position, counted from the lowest bit, and a width, one pair per part. A
    // sample gives its highest bits: in the second pixel, red 0x20 gives 001, green 0xFF gives 111
    // and blue 0x3F gives 00, together 00111100, or 0x3C.
    std::vector<int> pairs = {5, 3, 2, 3, 0, 2};
    for (unsigned step : {1u, 0u}) {
        OpResult r = run_op("pixel", int_arg("unit:i", &unit) + encoding(pairs), hs(h), img, 6, step);
        ASSERT_EQ(r.init, 1) << r.message;
        // rrrgggbb: 111 000 11, 001 111 00; 111 000 11, 000 111 11
        EXPECT_EQ(r.out, (std::vector<unsigned char>{0xE3, 0x3C, 0xE3, 0x1F}));
        EXPECT_EQ(r.header.interleave, QENG_INTERLEAVE_PIXEL);
        // The packed unit counts as a single 8-bit part, so a line of two pixels is 2 bytes
        // instead of the 6 of the input.
        EXPECT_EQ(r.header.imageParts, 1u);
        EXPECT_EQ(r.header.bitsPerSample[0], 8u);
        EXPECT_EQ(r.header.bytesPerLine[0], 2u);
        EXPECT_EQ(r.header.minimumChunk, 2u);
        EXPECT_EQ(r.header.preferredChunk, 32u * 2u);  // 32 lines, as the input's
    }
}

TEST_F(Pixel, SixteenBitUnitsInHostOrder) {
    auto h = raster(8, 2, 1, 1, QENG_INTERLEAVE_PIXEL);
    int unit = 16;
    std::vector<int> pairs = {8, 8, 0, 8};
    OpResult r = run_op("pixel", int_arg("unit:i", &unit) + encoding(pairs), hs(h), {0x12, 0x34}, 2, 0);
    ASSERT_EQ(r.init, 1) << r.message;
    // The first sample goes to bits 8 to 15, giving 0x1234. Comparing with the bytes of a native
    // integer keeps the expectation right on hosts of either byte order.
    std::uint16_t w = 0x1234;
    std::vector<unsigned char> want(2);
    std::memcpy(want.data(), &w, 2);
    EXPECT_EQ(r.out, want);
}

TEST_F(Pixel, RefusesBadUnitsAndEncodings) {
    auto h = raster(8, 2, 4, 1);
    int unit8 = 8, unit12 = 12;
    // Three pairs for an image of two parts. The same list serves the missing and the bad unit
    // cases, which expect the unit's message, so the unit must be checked before the number of
    // pairs.
    std::vector<int> three = {0, 4, 4, 4, 0, 1};
    // Position 9 lies outside an 8-bit unit. A single pair is used so that the count of pairs
    // cannot be what is refused.
    std::vector<int> wide = {9, 3};
    struct Case { const char* what; std::vector<QEngWord> args; const char* msg; };
    const Case cases[] = {
        {"no unit", encoding(three), "QE-02: Requires pixel unit size"},
        {"unit 12", int_arg("unit:i", &unit12) + encoding(three), "QE-02: Pixel unit size must be 8, 16 or 32"},
        {"no encoding", int_arg("unit:i", &unit8), "QE-02: Requires pixel encoding"},
        {"more pairs than parts", int_arg("unit:i", &unit8) + encoding(three), "QE-02: More encodings then parts given"},
        {"position past the unit", int_arg("unit:i", &unit8) + encoding(wide), "QE-02: Pixel encoding position"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpResult r = run_op("pixel", c.args, hs(h), {}, 1, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_NE(r.message.find(c.msg), std::string::npos) << r.message;
    }
}

}  // namespace

namespace {

class LayoutMemory : public EngineTest {};

// Every engine allocation of a run, made to fail in turn, ends in a failure result (or a
// run that got by without it), never a crash; the leak checker sees nothing left.
TEST_F(LayoutMemory, FailedAllocationsAreReported) {
    auto scan = raster(8, 3, 9, 4);
    auto deep = raster(16, 1, 4, 4);
    // Marked big-endian so that, on a little-endian host, the run has to swap and does not merely
    // relabel.
    deep.byteOrder = 1;
    struct Case { const char* op; QEngGenericHeader* h; std::vector<QEngWord> args; };
    const Case cases[] = {
        {"interleave", &scan, flag("pixel:")},
        {"endian", &deep, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const std::size_t line = QEngHeaderGetTotalBytes(hs(*c.h));
        const std::vector<unsigned char> img(line * 4, 0x3C);
        // A clean run first counts the allocations made, which bounds the loop below, and supplies
        // the output that a run surviving a failure must match.
        const long before = imgforge::memory_testing::allocation_count();
        const OpResult clean = run_op(c.op, c.args, hs(*c.h), img, line, 1);
        ASSERT_EQ(clean.init, 1) << clean.message;
        const long used = imgforge::memory_testing::allocation_count() - before;
        ASSERT_GT(used, 0);
        for (long n = 1; n <= used; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            imgforge::memory_testing::fail_allocation(n);
            const OpResult r = run_op(c.op, c.args, hs(*c.h), img, line, 1);
            // Turned off at once, so that the setting cannot reach the checks or the next run.
            imgforge::memory_testing::fail_allocation(0);
            // When initialisation fails, its own result is the one examined; otherwise that of
            // processing is. Either way anything but 1 counts as a reported failure.
            if (r.init == 1 && r.process == 1) EXPECT_EQ(r.out, clean.out);  // success means all of it
            else EXPECT_NE(r.init == 1 ? r.process : r.init, 1);
        }
    }
}

}  // namespace
