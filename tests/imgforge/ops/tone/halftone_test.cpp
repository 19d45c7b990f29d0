// halftone run by name through the operation test kit: the built-in dot, dot strings, dot
// files, pattern files with and without level files, header screen lists, high
// addressability, carried planes and dots chosen by tag, against NumPy
// (halftone_model.py) in every feed; the reading rules of each dot source; the refusals;
// every allocation failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// A header together with the parameter list hanging from rest, which the destructor frees. Copying
// is deleted because two copies would free the same list.
struct Image {
    QEngGenericHeader h{};
    // carried holds the depths of the parts after the image separations, masks first. The last
    // extra of them are extra parts and the rest are masks: {8} with extra 1 gives no mask and one
    // extra part, {8} alone gives one mask. extra must not exceed the size of carried, or the
    // unsigned subtraction wraps.
    Image(unsigned depth, unsigned image, unsigned width, unsigned lines, std::vector<unsigned> carried = {},
          unsigned extra = 0) {
        h = optest::raster(depth, image, width, lines);
        h.photometry = 1;
        h.maskParts = unsigned(carried.size()) - extra;
        h.extraParts = extra;
        for (std::size_t k = 0; k < carried.size(); ++k) h.bitsPerSample[image + k] = carried[k];
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    }
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* hs() { return optest::hs(h); }
    // The setter's return value is stored back in rest, so that later settings and the destructor
    // work on the current list.
    void dictionary(const char* text) { h.rest = QEHdrSetHeaderParam(h.rest, "QLBHints", "dictionary", text); }
};

void write_text(const std::filesystem::path& file, const std::string& text) {
    // Binary mode keeps the line ends as the test wrote them, and the stream closes with the
    // statement, so the file is complete when the operation reads it.
    std::ofstream(file, std::ios::binary) << text;
}

// Empty pieces are kept: "a||b" gives three strings and an empty input gives one empty string.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = s.find(sep, at);
        // When no separator is left, end - at is larger than what remains, and substr cuts it to
        // the rest of the string.
        out.push_back(s.substr(at, end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

// Sends tag value 0 to dot 0 and 255 to dot 1. The tags are the samples of the extra part, so
// tests that switch dots give the image one.
const char* const dictionary = "[0;HalftoneDot.user0][255;HalftoneDot.user1]";

class Halftone : public optest::EngineTest {
protected:
    // GoogleTest builds a new fixture object for each test, so file names may repeat between tests
    // without meeting.
    testsupport::TempDir dir;
};

TEST_F(Halftone, AgainstNumPy) {
    const auto cases = optest::model_cases("tests/imgforge/ops/tone/halftone_model.py");
    ASSERT_EQ(cases.size(), 32u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const unsigned image = unsigned(c.number("image")), mask = unsigned(c.number("mask"));
        const bool tagged = c.number("tagged") != 0;
        // The mask depths come first and the 8-bit tag plane last, the order in which Image tells
        // masks from extra parts.
        std::vector<unsigned> carried(mask, unsigned(c.number("maskdepth")));
        if (tagged) carried.push_back(8);
        Image img(unsigned(c.number("depth")), image, unsigned(c.number("width")), unsigned(c.number("lines")), carried,
                  tagged ? 1 : 0);
        if (tagged) img.dictionary(dictionary);
        optest::Args a;
        // Zero stands for not given: the argument is left out and the operation falls back on its
        // default.
        if (c.number("hiaddr") != 0) a.ints("hiaddr:i", {int(c.number("hiaddr"))});
        if (c.number("nostrip") != 0) a.flag("nostrip:");
        // The bar parts whole dots, because spaces and commas already part the numbers inside one.
        if (c.has("strdot")) a.texts("strdot:#s", split(c.at("strdot"), '|'));
        if (c.has("dotfile")) {
            write_text(dir / "case.dot", c.at("dotfile"));
            a.texts("dot:#s", {(dir / "case.dot").string()});
        }
        optest::expect_feeds(optest::Op("halftone", a), {optest::Input{img.hs(), c.bytes("in")}}, c.bytes("out"));
    }
}

// The bits of one screened line of a flat 8-pixel image, the whole cell (4 lines).
Outcome flat(unsigned depth, unsigned value, const optest::Args& a = {}) {
    // 8 by 4 pixels make 32 samples, one for each threshold of the built-in dot, so the number of
    // set bits is the number of thresholds the value reaches.
    Image img(depth, 1, 8, 4);
    Bytes rows;
    for (int k = 0; k < 32; ++k) {
        if (depth == 8) {
            rows.push_back(static_cast<unsigned char>(value));
        } else {
            // 16-bit samples are laid down low byte first.
            rows.push_back(static_cast<unsigned char>(value & 0xff));
            rows.push_back(static_cast<unsigned char>(value >> 8));
        }
    }
    return optest::run(optest::Op("halftone", a), optest::Input{img.hs(), rows}, 0);
}

int ones(const Bytes& b) {
    int n = 0;
    // Read as unsigned char, so that a byte above 127 brings no sign bits into the count when it
    // widens to int.
    for (unsigned char c : b) n += __builtin_popcount(c);
    return n;
}

TEST_F(Halftone, BuiltInDotTurnsOnOnePixelPerThreshold) {
    // The cell's thresholds are 4, 12, ..., 252 (steps of 8); v turns on those <= v.
    const struct {
        unsigned value;
        int on;
    } cases[] = {{0, 0}, {3, 0}, {4, 1}, {11, 1}, {12, 2}, {128, 16}, {251, 31}, {252, 32}, {255, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Outcome r8 = flat(8, c.value);
        ASSERT_TRUE(r8.ok()) << r8.message;
        EXPECT_EQ(ones(r8.rows()), c.on);
        // Times 257 repeats the byte in both halves: 255 becomes 65535, and the threshold 4
        // becomes 1028.
        const Outcome r16 = flat(16, c.value * 257);
        ASSERT_TRUE(r16.ok()) << r16.message;
        EXPECT_EQ(ones(r16.rows()), c.on);
        // One below the scaled value loses a pixel only if the value is itself a threshold, that
        // is, leaves 4 when divided by 8. 12 * 257 - 1 is 3083, under 3084, so one pixel is on and
        // not two; 128 is no threshold and keeps its 16. Zero is left out because the unsigned
        // subtraction would wrap.
        if (c.value > 0) {
            EXPECT_EQ(ones(flat(16, c.value * 257 - 1).rows()), c.on - (c.value % 8 == 4 ? 1 : 0));
        }
    }
}

// Dot-string reading: a 0 keeps its value only at the end of the string.
TEST_F(Halftone, DotStringZerosAndScale) {
    // The first number is the count of thresholds and the second the height. A 0 with more text
    // after it reads as 1, which is why "0,16" gives 1 and 16. Bits fill from the high end, so
    // 0x80 is the first pixel and 0x40 the second. At 16 bits the threshold 10 becomes 2570, which
    // 2570 reaches and 2569 does not.
    const struct {
        const char* dot;
        unsigned depth, value;
        Bytes want;  // one line of 2 pixels, as the cell's first row screens it
    } cases[] = {
        {"2 1 0 0,16", 8, 0, {0x00}},    // 1 16: 0 is below both
        {"2 1 0 0,16", 8, 1, {0x80}},    // 1 16: 1 reaches the first
        {"2 1 0 16,0", 8, 0, {0x40}},    // 16 0: the last threshold stays 0
        {"2 1 0 10,20", 16, 2570, {0x80}},
        {"2 1 0 10,20", 16, 2569, {0x00}},
        {"2 1 0 10", 8, 0, {0x40}},      // a missing threshold is 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dot);
        Image img(c.depth, 1, 2, 1);
        Bytes rows(c.depth / 8 * 2, 0);
        rows[0] = static_cast<unsigned char>(c.value & 0xff);
        if (c.depth == 16) rows[1] = static_cast<unsigned char>(c.value >> 8);
        // Copies the first pixel to the second: index 1 at 8 bits, indexes 2 and 3 at 16 bits.
        rows[c.depth / 8] = rows[0];
        if (c.depth == 16) rows[3] = rows[1];
        optest::Args a;
        a.texts("strdot:#s", {c.dot});
        optest::expect_feeds(optest::Op("halftone", a), {optest::Input{img.hs(), rows}}, c.want);
    }
}

// One line of 4 pixels of value v screened by the dot files given.
Outcome screen4(const std::vector<std::string>& files, unsigned value, const char* spec = "dot:#s",
                const std::vector<std::string>& levels = {}) {
    // Four pixels on one line give one output byte with the result in its upper four bits.
    Image img(8, 1, 4, 1);
    optest::Args a;
    // spec says how files is read: as paths for dot:#s and pat:#s, as the dots themselves for
    // strdot:#s.
    a.texts(spec, files);
    if (!levels.empty()) a.texts("lev:#s", levels);
    return optest::run(optest::Op("halftone", a), optest::Input{img.hs(), Bytes(4, static_cast<unsigned char>(value))}, 0);
}

TEST_F(Halftone, DotFiles) {
    // Four thresholds in one row, spread over two lines and followed by two numbers too many. The
    // value 25 reaches 10 and 20 only, hence 0xc0.
    write_text(dir / "plain.dot", "# one dot\n4 1 0\n 10, 20,\n 30 40 99 99\n");
    // Value 65 tells which dot was read: the unnamed one and [other] would light all four pixels
    // and the last [dot] none, while 50 60 70 80 lights two. The heading that matches is in
    // capitals, so case does not count.
    write_text(dir / "named.dot",
               " 4 1 0\n 1 1 1 1\n[other]\n 4 1 0\n 2 2 2 2\n[DOT]\n 4 1 0\n 50 60 70 80\n[dot]\n 4 1 0\n 90 91 92 93\n");
    // Two thresholds repeat across the four pixels, so the expected bytes show the pair twice.
    write_text(dir / "zero.dot", "2 1 0\n 0, 16\n");
    write_text(dir / "zeroend.dot", "2 1 0\n 16, 0\n");
    const struct {
        std::vector<std::string> files;
        unsigned value;
        Bytes want;
    } cases[] = {
        {{"plain.dot"}, 25, {0xc0}},            // rows continue over lines; past the width dropped
        {{"named.dot"}, 65, {0xc0}},            // the first [dot]: 50 60 70 80
        {{"named.dot", "plain.dot"}, 65, {0xc0}},  // dot 0 of the first file
        {{"zero.dot"}, 1, {0xa0}},              // 1 16 1 16
        {{"zeroend.dot"}, 1, {0x50}},           // 16 0 16 0
    };
    for (const auto& c : cases) {
        std::vector<std::string> paths;
        for (const auto& f : c.files) paths.push_back((dir / f).string());
        SCOPED_TRACE(c.files[0]);
        const Outcome r = screen4(paths, c.value);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.rows(), c.want);
    }
}

TEST_F(Halftone, TwoDotFilesGiveDotsInOrder) {
    write_text(dir / "a.dot", "4 1 0\n 200 200 200 200\n");
    write_text(dir / "b.dot", "[dot]\n4 1 0\n 5 5 5 5\n");
    // One extra part of 8 bits carries the tags, so each input is four image samples followed by
    // four tags.
    Image img(8, 1, 4, 1, {8}, 1);
    img.dictionary(dictionary);
    optest::Args a;
    // The order of the paths numbers the dots. The value 100 is under a.dot's 200 and over b.dot's
    // 5, so the tags alone decide which bits are set.
    a.texts("dot:#s", {(dir / "a.dot").string(), (dir / "b.dot").string()});
    // Pixels tagged 0, 255, 255, 9: dot 0 (200), dot 1 (5), dot 1, dot 0.
    optest::expect_feeds(optest::Op("halftone", a), {optest::Input{img.hs(), Bytes{100, 100, 100, 100, 0, 255, 255, 9}}},
                         Bytes{0x60});
}

TEST_F(Halftone, PatternAndLevelFiles) {
    // Four thresholds in two rows. The numbers are ranks, not thresholds: 1 takes the lowest level
    // and 4 the highest.
    write_text(dir / "p.pat", "4 2 2\n 1 3\n 4 2\n");
    write_text(dir / "p.lev", "5, 6, 7, 8\n");
    write_text(dir / "short.lev", "5 6 7 8");  // the last number has nothing after it
    // Rank 5 is outside the 1 to 4 that four levels allow.
    write_text(dir / "bad.pat", "4 2 2\n 1 3\n 5 2\n");
    Image img(8, 1, 2, 2);
    // Without a level file, n levels sit in the middle of n equal steps of 256; for four the step
    // is 64 and the first level 32. The value 100 reaches 32 and 96, which lie first in the upper
    // row and second in the lower, hence 0x80 and 0x40.
    const struct {
        std::vector<std::string> levels;
        const char* pattern;
        unsigned value;
        bool ok;
        Bytes want;
    } cases[] = {
        // Evenly spaced: 32 96 160 224 by order 1 3 / 4 2: thresholds 32 160 / 224 96.
        {{}, "p.pat", 100, true, {0x80, 0x40}},
        {{}, "p.pat", 224, true, {0xc0, 0xc0}},
        {{"p.lev"}, "p.pat", 6, true, {0x80, 0x40}},  // 5 7 / 8 6
        {{"short.lev"}, "p.pat", 6, false, {}},
        {{}, "bad.pat", 6, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        optest::Args a;
        a.texts("pat:#s", {(dir / c.pattern).string()});
        std::vector<std::string> lev;
        for (const auto& l : c.levels) lev.push_back((dir / l).string());
        if (!lev.empty()) a.texts("lev:#s", lev);
        // GoogleTest allows one stderr capture at a time, so it is ended right after the run,
        // before the continue below can leave this round.
        testing::internal::CaptureStderr();
        const Outcome r = optest::run(optest::Op("halftone", a),
                                      optest::Input{img.hs(), Bytes(4, static_cast<unsigned char>(c.value))}, 0);
        const std::string printed = testing::internal::GetCapturedStderr();
        if (std::string(c.pattern) == "bad.pat") {
            EXPECT_NE(printed.find("\nQEngHalftone: halftone pattern value out of range, 5.\n"), std::string::npos) << printed;
        }
        if (!c.ok) {
            EXPECT_EQ(r.init, -1);
            EXPECT_EQ(r.message, "QE-09: halftone dotfile parsing error: invalid file(s) or dot\n");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.rows(), c.want);
    }
}

TEST_F(Halftone, PatternDotsPastTheLevelFilesAreEvenlySpaced) {
    write_text(dir / "two.pat", "[dot]\n2 1 0\n 1 2\n[dot]\n2 1 0\n 2 1\n");
    // Levels for the first dot only. The space at the end matters, since a last number with
    // nothing after it makes the load fail.
    write_text(dir / "one.lev", "10 20 ");
    Image img(8, 1, 2, 1, {8}, 1);
    img.dictionary(dictionary);
    optest::Args a;
    a.texts("pat:#s", {(dir / "two.pat").string()});
    a.texts("lev:#s", {(dir / "one.lev").string()});
    // Dot 0: 10 20; dot 1 (even, 2 levels: 64 192) by order 2 1: 192 64. Value 100.
    optest::expect_feeds(optest::Op("halftone", a), {optest::Input{img.hs(), Bytes{100, 100, 0, 255}}}, Bytes{0xc0});
    // With the tags swapped, the first pixel meets dot 1's 192 and stays off, and the second meets
    // dot 0's 20 and turns on.
    optest::expect_feeds(optest::Op("halftone", a), {optest::Input{img.hs(), Bytes{100, 100, 255, 0}}}, Bytes{0x40});
}

TEST_F(Halftone, HeaderScreenList) {
    Image img(8, 1, 2, 1);
    // The field lists screen names, and each name is looked up as a QLBHints field holding a dot
    // string. Without a tag plane the first name applies: 20 reaches fine's 10 but not its 200,
    // giving 0x80, where coarse would give 0.
    img.h.rest = QEHdrSetHeaderParam(img.h.rest, "Render", "screens", "fine coarse");
    img.h.rest = QEHdrSetHeaderParam(img.h.rest, "QLBHints", "fine", "2 1 0 10 200");
    img.h.rest = QEHdrSetHeaderParam(img.h.rest, "QLBHints", "coarse", "2 1 0 250 250");
    // The two spaces are deliberate: they alone set this list apart from the good one, and it must
    // be refused.
    img.h.rest = QEHdrSetHeaderParam(img.h.rest, "Render", "bad", "fine  coarse");
    img.h.rest = QEHdrSetHeaderParam(img.h.rest, "Render", "unknown", "fine thick");
    const struct {
        const char* field;
        int init;
        const char* message;
    } cases[] = {
        {"screens", 1, ""},
        {"missing", -1, "QE-09: halftone dotfile parsing error: missing screen list\n"},
        {"bad", -1, "QE-09: halftone dotfile parsing error: invalid file(s) or dot\n"},
        {"unknown", -1, "QE-09: halftone dotfile parsing error: invalid file(s) or dot\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        optest::Args a;
        a.texts("hdrstr:ss", {"Render", c.field});
        const Outcome r = optest::run(optest::Op("halftone", a), optest::Input{img.hs(), Bytes{20, 20}}, 0);
        EXPECT_EQ(r.init, c.init);
        if (c.init == 1) {
            EXPECT_EQ(r.rows(), Bytes{0x80});
        } else {
            EXPECT_EQ(r.message, c.message);
        }
    }
}

TEST_F(Halftone, BadScreensFailTheLoad) {
    // A height below 1, levels below 1 or below the height; in a dot string only a 0 at the
    // end reads as 0, and a minus sign only parts numbers.
    const struct {
        // spec decides whether dot is written to a file or passed as it stands. "2 4 0" has fewer
        // thresholds than rows. In the string "4 0" the 0 is at the end and so stays 0, a height
        // below 1.
        const char* spec;
        const char* dot;
    } cases[] = {
        {"dot:#s", "4 0 0\n 1 2 3 4"}, {"dot:#s", "0 1 0"},   {"dot:#s", "2 4 0\n 1 2"},
        {"dot:#s", "4 -1 0\n 1 2"},    {"dot:#s", "4"},       {"strdot:#s", "4 0"},
        {"strdot:#s", "2 4 1 1 2"},     {"strdot:#s", "0"},    {"strdot:#s", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dot);
        write_text(dir / "bad.dot", std::string(c.dot) + "\n");
        const std::string arg = std::string(c.spec) == "dot:#s" ? (dir / "bad.dot").string() : c.dot;
        const Outcome r = screen4({arg}, 10, c.spec);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, "QE-09: halftone dotfile parsing error: invalid file(s) or dot\n");
    }
    // Two headings with no dot under either, and below it a path that does not exist: both must
    // fail the load as well.
    write_text(dir / "empty.dot", "[dot]\n[dot]\n");
    EXPECT_EQ(screen4({(dir / "empty.dot").string()}, 10).init, -1);
    EXPECT_EQ(screen4({(dir / "absent.dot").string()}, 10).init, -1);
    // "4 -1 0" as a string is 4 1 1: a good cell.
    EXPECT_EQ(screen4({"4 -1 0 1 2 3 4"}, 10, "strdot:#s").init, 1);
}

TEST_F(Halftone, Refusals) {
    struct Case {
        const char* what;
        // Changes the finished header. The lambdas capture nothing, which is what lets them
        // convert to a plain function pointer.
        void (*spoil)(QEngGenericHeader&);
        int hiaddr;
        bool nostrip;
        const char* message;
    };
    const Case cases[] = {
        {"a pixel stream", [](QEngGenericHeader& h) { h.type = 1; }, 0, false, "QE-04: QEngHalftone: Image is not a raster image."},
        {"compressed", [](QEngGenericHeader& h) { h.compression = 4; }, 0, false, "QE-04: QEngHalftone: Image must be uncompressed."},
        {"pixel interleave", [](QEngGenericHeader& h) { h.interleave = QENG_INTERLEAVE_PIXEL; }, 0, false,
         "QE-04: QEngHalftone: Image must be in scanline interleave."},
        {"a colormap", [](QEngGenericHeader& h) { h.photometry = 11; }, 0, false,
         "QE-04: QEngHalftone: Image must have a known photometry that is not a colormap."},
        {"no photometry", [](QEngGenericHeader& h) { h.photometry = 0; }, 0, false,
         "QE-04: QEngHalftone: Image must have a known photometry that is not a colormap."},
        {"1 bit", [](QEngGenericHeader& h) { h.bitsPerSample[0] = 1; }, 0, false,
         "QE-04: QEngHalftone: Image must have 8 or 16 bits per sample."},
        {"depths differ", [](QEngGenericHeader& h) { h.bitsPerSample[1] = 16; }, 0, false,
         "QE-04: QEngHalftone: All image separations must have the same bit depth."},
        {"negative hiaddr", [](QEngGenericHeader&) {}, -1, false, "QE-02: QEngHalftone: hiaddr must not be negative."},
        {"output past 2^31 bytes", [](QEngGenericHeader& h) { h.dims[0] = 0x40000000; }, 4, false,
         "QE-02: QEngHalftone: Output lines are too long."},
        {"4-bit mask carried, hiaddr 2", [](QEngGenericHeader& h) { h.bitsPerSample[2] = 4; }, 2, true,
         "QE-04: QEngHalftone: Mask and extra parts carried with hiaddr above 1 must have whole bytes per sample."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The sound starting point: two 8-bit separations and one 8-bit mask, so bitsPerSample[0]
        // and [1] are the image and [2] the mask. Each case breaks one rule, so its message can
        // come from one check only.
        Image img(8, 2, 8, 2, {8});
        c.spoil(img.h);
        optest::Args a;
        // Tested against 0 and not for being positive, so that -1 reaches the operation.
        if (c.hiaddr != 0) a.ints("hiaddr:i", {c.hiaddr});
        if (c.nostrip) a.flag("nostrip:");
        const Outcome r = optest::run(optest::Op("halftone", a), optest::Input{img.hs(), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Halftone, TagsNamingNoPlaneOfTheImageLeaveDotZero) {
    // A dictionary on an image without an extra part: every pixel takes dot 0.
    Image img(8, 1, 2, 1, {8});
    img.dictionary(dictionary);
    optest::Args a;
    // The 255 samples lie in a mask here, not in an extra part. Taken as tags they would choose
    // dot 1, whose 250 is above 100, and give 0x00; dot 0 with 10 gives 0xc0.
    a.texts("strdot:#s", {"2 1 0 10 10", "2 1 0 250 250"});
    optest::expect_feeds(optest::Op("halftone", a), {optest::Input{img.hs(), Bytes{100, 100, 255, 255}}}, Bytes{0xc0});
}

TEST_F(Halftone, EveryAllocationFailure) {
    // Two dots, a tag plane, hiaddr and nostrip together, so the walk also meets the allocations
    // these options bring.
    Image img(8, 2, 9, 5, {8}, 1);
    img.dictionary(dictionary);
    optest::Args a;
    a.texts("strdot:#s", {"4 2 2 10 20 30 40", "2 1 0 100 200"});
    a.ints("hiaddr:i", {2});
    a.flag("nostrip:");
    optest::walk_allocations(optest::Op("halftone", a), {optest::Input{img.hs(), Bytes(5 * 36, 77)}}, 2);
}

}  // namespace
