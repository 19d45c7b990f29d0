// The pattern generator: every kind and the edge cases of its rules, written as TIFF by the
// chain runner and judged by the NumPy model in pattern_model.py (read with tifffile);
// the self-tests' checksums over the wedge and the gaussian; the header it makes
// (photometry, depths, mask, alignment, resolution, a three-dimensional header); random
// values going on after a re-run; every refusal, as the chain runner prints it; and every
// allocation failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using testsupport::run;

// One row of the table of good commands. The two strings are enough for a row judged by its
// pixels; a row that names "crc" must also give the checksum, because the model gets that key only
// when crc is not null.
struct Drawn {
    const char* what;
    const char* args;
    const char* judge = "image";  // or "random", or "crc" with the checksum
    const char* crc = nullptr;
};

// Written "ascii" tiles go in the test's folder: "%d" stands for it.
const Drawn drawn[] = {
    {"constant 300 is one 16-bit grey sample", "-constant 300 -dimensions 33 5"},
    {"three values make RGB", "-constant 10 20 30 -dimensions 17 3"},
    {"a cmyk space repeats the value", "-constant 7 -space cmyk -dimensions 9 2"},
    {"a constant mask", "-constant 0 -mask 255 -dimensions 9 2"},
    {"dimensions win over size", "-constant 5 -dimensions 100 50 -size 10 10"},
    {"alignment pads each part", "-constant 1 2 3 -alignment 4 -dimensions 13 2"},
    {"the wedge self-test", "-wedge 0 255 255 0 -dimensions 512 512", "crc", "57792"},
    {"the gaussian self-test", "-gaussian 0 255 255 255 0 0 -dimensions 512 512", "crc", "31808"},
    {"a gaussian off centre", "-gaussian 10 200 -dimensions 61 40 -center 20 10 -radius 7 5"},
    {"a gaussian of radius 0", "-gaussian 0 255 -dimensions 2 2"},
    {"a 16-bit wedge", "-wedge 0 1000 65535 300 -dimensions 37 11"},
    {"a one-pixel wedge", "-wedge 0 100 200 255 -dimensions 1 9"},
    {"an ellipse", "-ellipse 255 0 -dimensions 90 60"},
    {"a flat ellipse", "-ellipse 0 255 -dimensions 80 20 -radius 30 4 -center 40 9"},
    {"rect cells across bands", "-rect 10 255 -dimensions 256 256"},
    {"rect wraps past the top", "-rect 100 255 -dimensions 200 40 -box 20 10 -border 3 1"},
    {"grid pitch 66", "-grid 0 255 -dimensions 200 140"},
    {"grid in colour", "-grid 1 2 3 200 100 50 -dimensions 30 20 -box 5 4 -border 1 2"},
    {"lines, period 4 4", "-lines 0 255 -period 4 4 -dimensions 40 3"},
    {"lines, geometric", "-lines 0 255 -period 2 10 -dimensions 200 2"},
    {"lines, equal", "-lines 0 255 -period 2 10 -equal -dimensions 200 2"},
    {"lines, static", "-lines 0 255 -period 3 5 -static -dimensions 50 2"},
    {"softedge thick 10", "-softedge 0 255 -thick 10 -dimensions 100 100"},
    {"softedge per sample", "-softedge 10 200 0 90 5 60 -thick 7 -dimensions 40 30"},
    {"softedge under two ramps", "-softedge 0 255 -thick 10 -dimensions 15 12"},
    {"an ascii tile", "-ascii %d/tile.txt -dimensions 10 5"},
    {"an ascii tile of 16 bits", "-ascii %d/wide.txt -dimensions 7 3"},
    {"random values", "-random 200 10 -dimensions 64 64", "random"},
};

// Puts dir in place of each "%d". The search starts again from the beginning after a replacement,
// so dir must not contain "%d" itself, or the loop would never end. Text without "%d" comes back
// unchanged.
std::string replace_dir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("%d")) != std::string::npos;) text.replace(at, 2, dir);
    return text;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before
// another process opens the file.
void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

// Works in two passes: the loop writes one TIFF per row and notes how it was made, then a single
// run of the model judges them all. A command that fails ends the test before the model is
// started.
TEST(Pattern, EveryKindAgainstTheNumPyModel) {
    IMGF_REQUIRE_JUDGE("tiffinfo");
    testsupport::TempDir dir;
    const std::string d = dir.path().string();
    // Two sizes come first, then as many values as their product: 3 x 2 takes six. The second file
    // puts everything on one line, so line breaks must not matter, and its 300 and 65000 do not
    // fit in 8 bits.
    write_text(dir / "tile.txt", "3 2\n1 2 3\n4 5 6\n");
    write_text(dir / "wide.txt", "2 2 300 7 9 65000");
    std::vector<optest::Case> cases;
    int k = 0;
    for (const Drawn& c : drawn) {
        SCOPED_TRACE(c.what);
        const std::string args = replace_dir(c.args, d);
        // The files are numbered because they must all still exist, under different names, when
        // the model reads them after the loop.
        const std::string tif = d + "/" + std::to_string(k++) + ".tif";
        std::string err;
        // 2>&1 sends the runner's error output into err, so a failed command shows its own message
        // in the test log.
        ASSERT_EQ(run(std::string(QERUN_PATH) + " pattern " + args + " : writetif -rawcolor -filename " + tif + " 2>&1",
                      &err),
                  0)
            << err;
        optest::Case m;
        m.set("name", c.what);
        m.set("judge", c.judge);
        m.set("file", tif);
        // The model gets the arguments after "%d" is replaced, so it opens the same tile file as
        // the generator did.
        m.set("args", args);
        if (c.crc != nullptr) m.set("crc", c.crc);
        cases.push_back(m);
    }
    optest::write_cases(dir / "cases", cases);
    // This must stay inside the test body: dir owns the TIFFs, the tiles and the case list, and
    // has to outlive the model's run.
    EXPECT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/render/pattern_model.py"),
                                  (dir / "cases").string()));
}

// A run in the process, for what the header says.
Outcome draw(const optest::Args& args, bool copy_headers = true) {
    // The pattern takes no input image, so the input list is empty. Copied headers are on by
    // default because the resolution test reads the output's header copy; tests that compare just
    // pixels and the plain header turn them off.
    optest::RunOptions o;
    o.copy_headers = copy_headers;
    return optest::run(optest::Op("pattern", args), std::vector<optest::Input>{}, 0, o);
}

class PatternHeader : public optest::EngineTest {};

TEST_F(PatternHeader, PartsDepthsAndPhotometry) {
    struct Case {
        const char* what;
        optest::Args args;
        int photometry;
        std::vector<unsigned> depths, line_bytes;  // image parts, then the mask
        // Splits the two lists above: with two depths and masks 1, the first entry is an image
        // part and the second the mask. The loop below checks that both counts add up to the
        // length of depths.
        unsigned masks;
    };
    // Line bytes follow from width and depth. 300 does not fit in 8 bits, so 33 samples of 16 bits
    // take 66 bytes. At 13 pixels, 1 bit each needs 2 bytes and 4 bits each needs 52 bits, so 7
    // bytes; alignment 4 takes 13 bytes up to 16. When bits has fewer entries than there are
    // parts, the last one repeats: {1, 4} over two samples and a mask gives 1, 4, 4.
    const Case cases[] = {
        {"16-bit grey", optest::Args().ints("constant:#i", {300}).ints("dimensions:ii", {33, 2}), QENG_COLOR_GRAY_LINEAR,
         {16}, {66}, 0},
        {"RGB", optest::Args().ints("constant:#i", {10, 20, 30}).ints("dimensions:ii", {5, 2}), QENG_COLOR_RGB_LINEAR,
         {8, 8, 8}, {5, 5, 5}, 0},
        {"cmyk", optest::Args().ints("constant:#i", {7}).text("space:s", "cmyk").ints("dimensions:ii", {5, 2}),
         QENG_COLOR_CMYK_LINEAR, {8, 8, 8, 8}, {5, 5, 5, 5}, 0},
        {"five samples", optest::Args().ints("constant:#i", {1, 2, 3, 4, 5}).ints("dimensions:ii", {5, 2}),
         QENG_COLOR_MULTI_PART, {8, 8, 8, 8, 8}, {5, 5, 5, 5, 5}, 0},
        {"a mask", optest::Args().ints("constant:#i", {0}).ints("mask:i", {255}).ints("dimensions:ii", {5, 2}),
         QENG_COLOR_GRAY_LINEAR, {8, 8}, {5, 5}, 1},
        {"a 16-bit mask value", optest::Args().ints("constant:#i", {0}).ints("mask:i", {256}).ints("dimensions:ii", {5, 2}),
         QENG_COLOR_GRAY_LINEAR, {8, 16}, {6, 10}, 1},  // a 16-bit part starts on an even byte
        {"bits for samples and mask", optest::Args().ints("constant:#i", {1, 0}).ints("mask:i", {1}).ints("bits:#i", {1, 4}).ints("dimensions:ii", {13, 2}),
         QENG_COLOR_MULTI_PART, {1, 4, 4}, {2, 7, 7}, 1},
        {"alignment 4", optest::Args().ints("constant:#i", {1, 2, 3}).ints("alignment:i", {4}).ints("dimensions:ii", {13, 2}),
         QENG_COLOR_RGB_LINEAR, {8, 8, 8}, {16, 16, 16}, 0},
        {"12 bits", optest::Args().ints("constant:#i", {4095}).ints("bits:#i", {12}).ints("dimensions:ii", {3, 2}),
         QENG_COLOR_GRAY_LINEAR, {12}, {6}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = draw(c.args);
        ASSERT_TRUE(r.ok()) << r.message;
        const QEngGenericHeader& h = r.header();
        EXPECT_EQ(h.photometry, c.photometry);
        EXPECT_EQ(h.maskParts, c.masks);
        EXPECT_EQ(h.imageParts + h.maskParts, c.depths.size());
        EXPECT_EQ(h.interleave, QENG_INTERLEAVE_SCANLINE);
        // With scanline interleave, one row of the buffer holds the lines of all parts one after
        // another, so the padded line sizes add up to the row size. For the 16-bit mask that is 6
        // + 10 = 16 bytes, and 32 for the two rows.
        std::size_t line = 0;
        for (std::size_t p = 0; p < c.depths.size(); ++p) {
            EXPECT_EQ(h.bitsPerSample[p], c.depths[p]) << "part " << p;
            EXPECT_EQ(h.bytesPerLine[p], c.line_bytes[p]) << "part " << p;
            line += c.line_bytes[p];
        }
        EXPECT_EQ(r.rows().size(), line * h.dims[1]);
    }
}

TEST_F(PatternHeader, MaskAndTwelveBitSamples) {
    // The mask part follows the image parts, its value packed at its depth.
    Outcome r = draw(optest::Args().ints("constant:#i", {1, 0}).ints("mask:i", {1}).ints("bits:#i", {1, 4}).ints("dimensions:ii", {13, 1}));
    ASSERT_TRUE(r.ok()) << r.message;
    // Thirteen 1-bit ones give FF F8, the last three bits being padding. Thirteen 4-bit zeros fill
    // the next 7 bytes, and the mask's thirteen 4-bit ones end in 10, whose low half is padding.
    EXPECT_EQ(r.rows(), (optest::Bytes{0xFF, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x10}));
    // 12-bit samples pack in 16-bit words filled from the top, least significant byte
    // first: three take three words, a byte more than their 36 bits.
    r = draw(optest::Args().ints("constant:#i", {0xABC}).ints("bits:#i", {12}).ints("dimensions:ii", {3, 1}));
    ASSERT_TRUE(r.ok()) << r.message;
    // The samples run together as ABCABCABC, are cut into the words ABCA, BCAB and C000, and each
    // word is then stored low byte first: CA AB, AB BC, 00 C0.
    EXPECT_EQ(r.rows(), (optest::Bytes{0xCA, 0xAB, 0xAB, 0xBC, 0x00, 0xC0}));
}

TEST_F(PatternHeader, ResolutionOpacityAndBlobs) {
    Outcome r = draw(optest::Args().ints("constant:#i", {1}).ints("dimensions:ii", {4, 2}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.header().dimCount, 2u);
    {
        optest::Args a;
        a.ints("constant:#i", {1}).ints("dimensions:ii", {4, 2});
        // Floating-point arguments are handed over as addresses, not values, so the doubles must
        // still exist when draw runs, after this statement. Being static keeps them alive past the
        // block as well. The word 0 closes the argument's list.
        static double res[2] = {300, 600};
        a.raw({reinterpret_cast<QEngWord>("resolution:ff"), reinterpret_cast<QEngWord>(&res[0]),
               reinterpret_cast<QEngWord>(&res[1]), 0});
        static double opacity = 0.25;
        a.raw({reinterpret_cast<QEngWord>("pbopacity:f"), reinterpret_cast<QEngWord>(&opacity), 0});
        r = draw(a);
        ASSERT_TRUE(r.ok()) << r.message;
        const QEngHeaderStruct* h = r.outputs.at(0).copy.get();
        ASSERT_NE(h, nullptr);
        // A std::string cannot be built from a null pointer, so an absent parameter becomes
        // "(none)". The text comparison then fails readably, and std::stod throws instead of
        // yielding a number.
        auto field = [&](const char* section, const char* name) {
            const char* v = QEHdrGetHeaderParam(h->rest, section, name);
            return std::string(v != nullptr ? v : "(none)");
        };
        EXPECT_EQ(field("Origin", "units"), "inch");
        // The header keeps the second of the two resolutions and expresses the first as a ratio to
        // it: 300 / 600 gives the aspect 0.5.
        EXPECT_EQ(std::stod(field("Origin", "resolution")), 600.0);
        EXPECT_EQ(std::stod(field("Origin", "aspect")), 0.5);
        EXPECT_EQ(std::stod(field("Pasteboard", "opacity")), 0.25);
    }
    // Asking for blobs adds a third dimension, and the header changes to the extended type.
    // Compare the first draw of this test, which has two dimensions.
    r = draw(optest::Args().ints("constant:#i", {1}).ints("dimensions:ii", {4, 2}).ints("blobs:i", {3}));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.header().type, QENG_HDR_TYPE_IMAGE_EXT);
    EXPECT_EQ(r.header().dimCount, 3u);
    EXPECT_EQ(r.header().dims[2], 3u);
}

// The gaussian self-test's spot: 255 at the centre, 255 exp(-1/2) one radius along its row.
TEST_F(PatternHeader, GaussianSpot) {
    const Outcome r = draw(optest::Args().ints("gaussian:#i", {0, 255}).ints("dimensions:ii", {512, 512}), false);
    ASSERT_TRUE(r.ok()) << r.message;
    const Bytes& px = r.rows();
    // One 8-bit part without padding makes a row 512 bytes, so row y, column x is at y * 512 + x.
    // The centre is at 512 / 2 = 256 both ways.
    EXPECT_EQ(px[256 * 512 + 256], 255);
    // 255 x 0.6065 is 154.7, which rounds to 155. Testing the same distance on both sides also
    // shows that the spot is centred on column 256 and not half a pixel off.
    EXPECT_EQ(px[256 * 512 + 256 + 170], 155);
    EXPECT_EQ(px[256 * 512 + 256 - 170], 155);
}

// A re-run rewinds every kind but random, whose values go on.
TEST_F(PatternHeader, RandomGoesOnWhereItStopped) {
    const optest::Args a = optest::Args().ints("random:#i", {0, 256}).ints("dimensions:ii", {64, 4});
    // Both runs have the same arguments and happen in this order in one process, so a difference
    // can come only from state kept between runs. A generator that started afresh would give equal
    // rows.
    const Outcome first = draw(a, false), second = draw(a, false);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.header().bitsPerSample[0], 16u);  // 256 needs nine bits
    EXPECT_NE(first.rows(), second.rows());
    // The counterpart: a kind that depends on position alone must draw the same pixels again, even
    // though an earlier run left off at the bottom of the image.
    const Outcome rect1 = draw(optest::Args().ints("rect:#i", {10, 255}).ints("dimensions:ii", {256, 140}), false);
    const Outcome rect2 = draw(optest::Args().ints("rect:#i", {10, 255}).ints("dimensions:ii", {256, 140}), false);
    EXPECT_EQ(rect1.rows(), rect2.rows());
}

TEST(Pattern, RefusalsAsTheChainRunnerPrintsThem) {
    testsupport::TempDir dir;
    // Four ways to spoil a tile: five values where 3 x 2 needs six, a size of zero, sizes whose
    // product 65536 x 65536 = 2^32 would wrap to 0 in 32 bits, and words in place of numbers.
    std::ofstream(dir / "short.txt") << "3 2 1 2 3 4 5";
    std::ofstream(dir / "zero.txt") << "0 2";
    std::ofstream(dir / "huge.txt") << "65536 65536 1";
    std::ofstream(dir / "words.txt") << "2 1 x y";
    const std::string d = dir.path().string();
    // The range cases fix the depth with -bits 8, since without it 256 would simply get a deeper
    // sample. The softedge cases break its pair rule in two ways: a lone value, and a pair with
    // the higher value first.
    const std::pair<std::string, std::string> cases[] = {
        {"-constant 256 -bits 8", "QE-09: Pixel values must be between 0 and 255"},
        {"-wedge 0 255 255 -1 -bits 8", "QE-09: Pixel values must be between 0 and 255"},
        {"-dimensions 10 10", "QE-02: Missing operation to perform."},
        {"-softedge 0", "QE-09: Invalid number of softedge parameters. Should be a multiple of 2."},
        {"-softedge 255 0", "QE-09: -softedge parameters must be in the order lo hi lo hi ... ."},
        {"-lines 0 255", "QE-02: The lines pattern needs a period of two widths of at least one pixel."},
        {"-lines 0 255 -period 0 4", "QE-02: The lines pattern needs a period of two widths of at least one pixel."},
        {"-constant 1 -bits 24", "QE-02: Bits per sample of 24 cannot be packed."},
        {"-ascii " + d + "/none.txt", "QE-09: Could not open ascii file."},
        {"-ascii " + d + "/short.txt", "QE-09: Invalid size in ascii file."},
        {"-ascii " + d + "/zero.txt", "QE-09: Invalid size in ascii file."},
        {"-ascii " + d + "/huge.txt", "QE-09: Invalid size in ascii file."},
        {"-ascii " + d + "/words.txt", "QE-09: Invalid size in ascii file."},
        {"-constant 1 -dimensions 0 5", "QE-02: Invalid dimensions 0 x 5."},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args);
        std::string err;
        // Both halves matter: the chain must exit with a failure, and the message must reach the
        // user with its QE number. The text is searched for, not compared whole, so the runner may
        // print more around it.
        EXPECT_NE(run(std::string(QERUN_PATH) + " pattern " + args + " : writetif -filename " + d + "/o.tif 2>&1", &err), 0);
        EXPECT_NE(err.find(message), std::string::npos) << err;
    }
}

TEST_F(PatternHeader, EveryAllocationFailure) {
    // Two small images that take different arguments through the setup: a gaussian with a mask
    // part, and lines with a period.
    for (const optest::Args& a : {optest::Args().ints("gaussian:#i", {0, 255}).ints("dimensions:ii", {9, 5}).ints("mask:i", {3}),
                                  optest::Args().ints("lines:#i", {0, 255}).ints("period:ii", {2, 3}).ints("dimensions:ii", {9, 5})}) {
        const optest::Walk w = optest::walk_allocations(optest::Op("pattern", a), {}, 0);
        EXPECT_TRUE(w.completed);
    }
}

}  // namespace
