// text: coverage rasters against the python3-freetype model (text_model.py) in every sizing
// mode, border, resolution, kerning and face it covers; the image parts, bands and header;
// the ICF fallback, the font search, a face of a two-face collection, rejected fonts and
// every refusal; and every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "render_testing.h"
#include "testsupport.h"

namespace {

using optest::Args;
using optest::Bytes;
using optest::Op;
using optest::Outcome;

// The path ends in a slash because font file names are appended to it as they are. The tests that
// name a face need the DejaVu fonts installed here.
const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";

// Builds an entry for floating-point arguments, which are passed as pointers to doubles and not as
// values. The doubles stay in a static deque for the rest of the program, because the returned
// words hold their addresses and say nothing about lifetime. The entry is the spec, one pointer
// per number, then a closing 0.
optest::Words real(const char* spec, std::vector<double> v) {
    static std::deque<double> held;
    optest::Words w = {reinterpret_cast<QEngWord>(spec)};
    for (double d : v) {
        // A deque does not move its elements when it grows at the end, so pointers handed out
        // earlier stay good. A vector here would leave them dangling after a reallocation.
        held.push_back(d);
        w.push_back(reinterpret_cast<QEngWord>(&held.back()));
    }
    w.push_back(0);
    return w;
}

// Splits a comma-separated list into doubles: "12,10.5" gives 12 and 10.5. An empty text gives an
// empty list, and a field that is not a number makes std::stod throw.
std::vector<double> decimals(const std::string& text) {
    std::vector<double> v;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t comma = text.find(',', at);
        // For the last field comma is npos, so the count is far too large and substr stops at the
        // end of the text.
        v.push_back(std::stod(text.substr(at, comma - at)));
        at = comma == std::string::npos ? text.size() : comma + 1;
    }
    return v;
}

// Turns one case of the model into arguments for the operation. A key the case lacks adds no
// entry, so the operation's own default is tested against the model's. Several keys differ from
// the argument they feed, such as res for resolution and ares for aresolution.
Args args_of(const optest::Case& c) {
    // The string is read as bytes, so UTF-8 sequences reach the operation unchanged.
    const Bytes& s = c.bytes("string");
    Args a;
    a.text("string:s", std::string(s.begin(), s.end()));
    if (c.has("font")) a.text("font:s", c.at("font"));
    if (c.has("fontindex")) a.ints("fontindex:i", {int(c.number("fontindex"))});
    if (c.has("res")) a.ints("resolution:i", {int(c.number("res"))});
    if (c.has("ares")) a.ints("aresolution:ii", {int(c.numbers("ares")[0]), int(c.numbers("ares")[1])});
    if (c.has("fontsize")) a.raw(real("fontsize:f", decimals(c.at("fontsize"))));
    if (c.has("fontasize")) a.raw(real("fontasize:ff", decimals(c.at("fontasize"))));
    for (const char* m : {"box", "abox", "fit", "afit"})
        if (c.has(m)) a.ints((std::string(m) + ":ii").c_str(), {int(c.numbers(m)[0]), int(c.numbers(m)[1])});
    // The height asked for is the model's resulting out_height, not the value stored under
    // "height". The raster height is therefore given in advance here, and the width, baseline and
    // coverage are what the comparison tests.
    if (c.has("height")) a.ints("height:i", {int(c.number("out_height"))});
    if (c.has("theight")) a.ints("theight:i", {int(c.number("theight"))});
    // For the two flags only the presence of the key counts; its value is not read.
    if (c.has("crop")) a.flag("crop:");
    if (c.has("kerning")) a.flag("kerning:");
    if (c.has("border")) a.ints("border:i", {int(c.number("border"))});
    if (c.has("fborder")) a.raw(real("fborder:f", decimals(c.at("fborder"))));
    return a;
}

// The mask part of each line (the coverage), with parts image parts before it.
Bytes coverage(const Outcome& o, unsigned parts = 3) {
    // Lines are scanline interleaved: each part is a run of w bytes and the mask comes last. With
    // w = 10 and 3 image parts a line is 40 bytes and its coverage is bytes 30 to 39. An
    // incomplete line at the end is left out by the loop's condition.
    const std::size_t w = o.header().dims[0], line = w * (parts + 1);
    Bytes cov;
    for (std::size_t at = 0; at + line <= o.rows().size(); at += line)
        cov.insert(cov.end(), o.rows().begin() + long(at + parts * w), o.rows().begin() + long(at + line));
    return cov;
}

// Reads the baseline from the "Text" fields of the output's copied header, so the outcome must
// come from render with headers set to true. Otherwise, or when the field is missing, the result
// is -99999, which no expected baseline equals, and the comparison fails instead of passing by
// chance.
int baseline_of(const Outcome& o) {
    int v = 0, n = 1;
    if (o.outputs.empty() || !o.outputs[0].copy ||
        QEHdrGetHeaderInts(o.outputs[0].copy->rest, "Text", "baseline", &v, &n) != 1)
        return -99999;
    return v;
}

// Runs the operation without input images, as it makes its raster from the arguments alone.
// Headers are copied only on request, because only baseline_of needs them.
Outcome render(const Args& a, bool headers = false) {
    optest::RunOptions options;
    options.copy_headers = headers;
    return optest::run(Op("text", a), std::vector<optest::Input>{}, 0, options);
}

class Text : public optest::EngineTest {};

TEST_F(Text, CoverageMatchesTheFreeTypeModel) {
    const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/render/text_model.py");
    // Without a lower bound, a model that produced few or no cases would let the loop below pass
    // while testing nothing.
    ASSERT_GT(cases.size(), 20u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const Outcome o = render(args_of(c), true);
        // A failed run has no raster to look at, so this ends the test. The checks after it are
        // EXPECTs, so one case can report a wrong size, baseline and coverage together.
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(long(o.header().dims[0]), c.number("out_width"));
        EXPECT_EQ(long(o.header().dims[1]), c.number("out_height"));
        EXPECT_EQ(baseline_of(o), c.number("out_baseline"));
        EXPECT_EQ(optest::first_difference(coverage(o), c.bytes("out")), "");
    }
}

TEST_F(Text, BoxesAndBorders) {
    // box 200 50: exactly the box; cropped: the text and 2 pixels on each side.
    const Outcome boxed = render(Args().text("string:s", "Hi there").ints("box:ii", {200, 50}));
    ASSERT_TRUE(boxed.ok()) << boxed.message;
    EXPECT_EQ(boxed.header().dims[0], 200u);
    EXPECT_EQ(boxed.header().dims[1], 50u);
    // The same box as above, so that a width below 200 can only come from the crop flag.
    const Outcome cropped = render(Args().text("string:s", "Hi there").ints("box:ii", {200, 50}).flag("crop:"));
    ASSERT_TRUE(cropped.ok()) << cropped.message;
    const Bytes cov = coverage(cropped);
    const unsigned w = cropped.header().dims[0], h = cropped.header().dims[1];
    // Two border pixels on each side already make 4, so a raster with any text in it must be
    // larger than that.
    ASSERT_GT(w, 4u);
    ASSERT_GT(h, 4u);
    EXPECT_LT(w, 200u);
    // The ink starts about 2 pixels in: the borders are counted from the outlines' box,
    // and anti-aliasing may reach a pixel past it.
    unsigned left = w, top = h;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            if (cov[y * w + x] != 0) {
                left = std::min(left, x);
                top = std::min(top, y);
            }
    // The expected border of 2 is allowed one pixel either way, hence 1 to 3.
    EXPECT_GE(left, 1u);
    EXPECT_LE(left, 3u);
    EXPECT_GE(top, 1u);
    EXPECT_LE(top, 3u);

    // fit with a text smaller than the box keeps the plain size, centred.
    const Outcome plain = render(Args().text("string:s", "ok"));
    const Outcome fit = render(Args().text("string:s", "ok").ints("fit:ii", {200, 100}));
    ASSERT_TRUE(plain.ok() && fit.ok());
    EXPECT_EQ(fit.header().dims[0], 200u);
    const Bytes pc = coverage(plain), fc = coverage(fit);
    // The two rasters differ in size, so their coverage is compared as a sum. Equal sums mean
    // glyphs of the same size and shape wherever they lie; the sum does not show whether they are
    // centred.
    std::size_t ink_plain = 0, ink_fit = 0;
    for (unsigned char v : pc) ink_plain += v;
    for (unsigned char v : fc) ink_fit += v;
    EXPECT_EQ(ink_plain, ink_fit);

    // theight 20: the part above the baseline is 20 rows; the baseline field says where.
    const Outcome t = render(Args().text("string:s", "Text").ints("theight:i", {20}).ints("border:i", {0}), true);
    ASSERT_TRUE(t.ok()) << t.message;
    const Bytes tc = coverage(t);
    const unsigned tw = t.header().dims[0];
    // The first row with ink; -1 means none yet, and the row loop stops once it is set. With the
    // ink starting at row 0 the baseline must read 20.
    int first = -1;
    for (unsigned y = 0; y < t.header().dims[1] && first < 0; ++y)
        for (unsigned x = 0; x < tw; ++x)
            if (tc[y * tw + x] != 0) first = int(y);
    EXPECT_EQ(baseline_of(t) - first, 20);

    // A blank string has nothing to scale: the sizing modes give their box, blank, where
    // the size used to grow pass by pass until FreeType refused it.
    const struct {
        const char* mode;
        std::vector<int> sides;
        unsigned w, h;
    } blanks[] = {{"box:ii", {200, 40}, 200, 40}, {"abox:ii", {200, 40}, 200, 40}, {"fit:ii", {200, 40}, 200, 40},
                  {"height:i", {40}, 0, 40}};  // height: as wide as the blanks' advances
    for (const auto& b : blanks) {
        const Outcome o = render(Args().text("string:s", "  ").ints(b.mode, b.sides));
        ASSERT_TRUE(o.ok()) << b.mode << ": " << o.message;
        if (b.w != 0) EXPECT_EQ(o.header().dims[0], b.w) << b.mode;
        EXPECT_EQ(o.header().dims[1], b.h) << b.mode;
        // An ASSERT, so that a raster that is not blank is reported once and not for each inked
        // pixel.
        for (unsigned char v : coverage(o)) ASSERT_EQ(v, 0) << b.mode;
    }
}

TEST_F(Text, ColoursBandsAndHeader) {
    // One row of the colour table: want holds the expected byte of each image part, and parts
    // counts them without the mask.
    struct Colours {
        std::vector<int> colors;
        const char* space;
        unsigned parts;
        std::vector<unsigned char> want;
        QEngColor photometry;
    };
    // The rows show how colours are filled in. None given means 0 in each part, and a short list
    // repeats its last value, so {10, 20} becomes 10, 20, 20. A value past a byte keeps its low 8
    // bits: 300 - 256 = 44. Without a space the raster is linear RGB.
    const Colours table[] = {
        {{}, nullptr, 3, {0, 0, 0}, QENG_COLOR_RGB_LINEAR},
        {{255}, nullptr, 3, {255, 255, 255}, QENG_COLOR_RGB_LINEAR},
        {{300}, nullptr, 3, {44, 44, 44}, QENG_COLOR_RGB_LINEAR},
        {{10, 20}, nullptr, 3, {10, 20, 20}, QENG_COLOR_RGB_LINEAR},
        {{1, 2, 3, 4}, "cmykLinear", 4, {1, 2, 3, 4}, QENG_COLOR_CMYK_LINEAR},
        {{77}, "grayLinear", 1, {77}, QENG_COLOR_GRAY_LINEAR},
    };
    for (const Colours& c : table) {
        SCOPED_TRACE(c.parts);
        Args a = Args().text("string:s", "Ag");
        // No entry is added for an empty list, so the first row tests the default and not a list
        // of length 0.
        if (!c.colors.empty()) a.ints("colors:#i", c.colors);
        if (c.space != nullptr) a.text("space:s", c.space);
        const Outcome o = render(a);
        ASSERT_TRUE(o.ok()) << o.message;
        const QEngGenericHeader& h = o.header();
        EXPECT_EQ(h.imageParts, c.parts);
        EXPECT_EQ(h.maskParts, 1u);
        EXPECT_EQ(h.photometry, c.photometry);
        EXPECT_EQ(h.interleave, QENG_INTERLEAVE_SCANLINE);
        const std::size_t w = h.dims[0];
        for (unsigned p = 0; p < c.parts; ++p) {
            EXPECT_EQ(h.bitsPerSample[p], 8u);
            // Part p of the first line is bytes p * w to (p + 1) * w, and the whole run must hold
            // one value. The colour is the same under and around the letters; their shape is only
            // in the mask.
            EXPECT_EQ(Bytes(o.rows().begin() + long(p * w), o.rows().begin() + long((p + 1) * w)), Bytes(w, c.want[p]));
        }
    }
    // chunksize 10 on a 25-line raster: bands of 10, 10 and 5 lines.
    const Outcome o = render(Args().text("string:s", "Height").ints("height:i", {25}).ints("chunksize:i", {10}));
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_EQ(o.header().dims[1], 25u);
    // Three colour parts and the mask, one byte each, make 4 bytes a pixel.
    const std::size_t line = std::size_t(o.header().dims[0]) * 4;
    EXPECT_EQ(o.outputs[0].chunk_bytes, (std::vector<std::size_t>{10 * line, 10 * line, 5 * line}));
}

TEST_F(Text, FontsFoundAndRejected) {
    testsupport::TempDir dir;
    // The built-in face's raster is the reference: the ICF fallback must equal it and the face
    // found by search must differ from it.
    const Outcome builtin = render(Args().text("string:s", "Fonts"));
    ASSERT_TRUE(builtin.ok()) << builtin.message;
    // A file starting "ICF": the warning, and the built-in face.
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the operation opens it.
        std::ofstream(dir / "old.icf") << "ICF1 not a face";
        testing::internal::CaptureStderr();
        const Outcome icf = render(Args().text("string:s", "Fonts").text("font:s", (dir / "old.icf").string()));
        // The captured text is fetched before any ASSERT, which would leave the test with stderr
        // still captured.
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(icf.ok()) << icf.message;
        EXPECT_NE(said.find("QEngText: Warning - Orvel ICF fonts not supported, using default font."), std::string::npos)
            << said;
        EXPECT_EQ(icf.rows(), builtin.rows());
    }
    // "fonts/<name>" along the data path.
    {
        std::filesystem::create_directories(dir / "data" / "fonts");
        std::filesystem::copy_file(dejavu + "DejaVuSerif.ttf", dir / "data" / "fonts" / "serif.ttf");
        const std::string keep = QEngGetenv("QE_DATA_PATH") != nullptr ? QEngGetenv("QE_DATA_PATH") : "";
        ASSERT_EQ(QEngSetenv("QE_DATA_PATH", (dir / "data").c_str()), 1);
        const Outcome found = render(Args().text("string:s", "Fonts").text("font:s", "serif.ttf"));
        const Outcome direct = render(Args().text("string:s", "Fonts").text("font:s", dejavu + "DejaVuSerif.ttf"));
        // The old path is put back before the checks, because a failing ASSERT returns from the
        // test and later tests would run with this folder's path.
        QEngSetenv("QE_DATA_PATH", keep.c_str());
        ASSERT_TRUE(found.ok()) << found.message;
        EXPECT_EQ(found.rows(), direct.rows());
        // Equal rows alone could mean that both runs fell back to the built-in face; a difference
        // from it shows that the serif file was used.
        EXPECT_NE(found.rows(), builtin.rows());
    }
    // Face 1 of a collection of DejaVu Sans and Sans Mono is the mono face.
    {
        const auto ttc = dir / "two.ttc";
        const std::string script = "from fontTools.ttLib import TTFont, TTCollection\n"
                                   "c = TTCollection()\n"
                                   "c.fonts = [TTFont('" + dejavu + "DejaVuSans.ttf'), TTFont('" + dejavu +
                                   "DejaVuSansMono.ttf')]\n"
                                   "c.save('" + ttc.string() + "')\n";
        std::ofstream(dir / "ttc.py") << script;
        ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir / "ttc.py").string()).c_str()), 0);
        // Faces are counted from 0, so index 1 is the second font of the list above, and the index
        // 5 tried further down lies past the end.
        const Outcome one = render(Args().text("string:s", "Fonts").text("font:s", ttc.string()).ints("fontindex:i", {1}));
        const Outcome mono = render(Args().text("string:s", "Fonts").text("font:s", dejavu + "DejaVuSansMono.ttf"));
        ASSERT_TRUE(one.ok()) << one.message;
        EXPECT_EQ(one.rows(), mono.rows());
        const Outcome past = render(Args().text("string:s", "Fonts").text("font:s", ttc.string()).ints("fontindex:i", {5}));
        EXPECT_EQ(past.init, -1);
        EXPECT_EQ(past.message, "QE-05: QEngText: Error loading font file.");
    }
    // A Type 1 face takes its metrics through an attached stream: the AFM's kerning pair
    // a a of -200 units (7 pixels at 24 points and 100 dpi) draws "aaaa" 21 pixels narrower.
    std::ofstream(dir / "junk.ttf") << std::string(4096, 'x');
    // The script writes into the folder it is given; box.pfa and box.afm, used next, come from it.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (testsupport::source_dir() / "tests/imgforge/ops/render/type1_font.py").string() +
                           " " + dir.path().string())
                              .c_str()),
              0);
    const std::string pfa = (dir / "box.pfa").string();
    {
        const Args kerned = Args().text("string:s", "aaaa").text("font:s", pfa).flag("kerning:").raw(real("fontsize:f", {24}));
        const Outcome alone = render(kerned);
        // Both runs ask for kerning at the same size. The attachment goes on a copy, so it is the
        // only difference between them.
        Args attached = kerned;
        const Outcome with_afm = render(attached.texts("fontattach:#s", {(dir / "box.afm").string()}));
        ASSERT_TRUE(alone.ok()) << alone.message;
        ASSERT_TRUE(with_afm.ok()) << with_afm.message;
        // With the 1000 units per em usual for Type 1, 200 units are 0.2 * 24 * 100 / 72 = 6.67
        // pixels, rounded to 7. The four letters form three pairs, and 3 * 7 = 21.
        EXPECT_EQ(with_afm.header().dims[0] + 21, alone.header().dims[0]);
        EXPECT_EQ(with_afm.header().dims[1], alone.header().dims[1]);
    }
    // Refusals, in the operation's words.
    {
        std::string cut;
        std::ifstream in(dejavu + "DejaVuSans.ttf", std::ios::binary);
        cut.assign(std::istreambuf_iterator<char>(in), {});
        // The first 600 bytes keep a genuine TrueType beginning, but the file ends long before the
        // data its table directory points to. This tests a damaged font, where junk.ttf tests
        // something that is no font at all.
        cut.resize(600);
        std::ofstream(dir / "cut.ttf", std::ios::binary) << cut;
    }
    struct Refusal {
        const char* what;
        Args args;
        int init;
        std::string message;
    };
    // The same bad file can be refused differently depending on where it fails. junk.ttf attached
    // to the default face is a loading error, QE-05, while attached to the Type 1 face it is an
    // invalid attachment, QE-09. A folder given as font also fails in loading, not as an invalid
    // font.
    const std::vector<Refusal> refusals = {
        {"no string", Args().ints("border:i", {1}), -1, "QE-02: QEngText: No string given."},
        {"empty string", Args().text("string:s", ""), -1, "QE-02: QEngText: Empty string given."},
        {"not UTF-8", Args().text("string:s", "a\xff"), -1, "QE-02: QEngText: The string is not valid UTF-8."},
        {"bad arguments", Args().text("string:s", "a").text("box:ii", "x"), -1, "QE-02: QEngText: Error parsing arguments."},
        {"chunksize 0", Args().text("string:s", "a").ints("chunksize:i", {0}), -1,
         "QE-02: QEngText: The chunk size must be at least 1."},
        {"box 0 wide", Args().text("string:s", "a").ints("box:ii", {0, 10}), -1,
         "QE-02: QEngText: A box or height must be at least 1 pixel."},
        {"font not found", Args().text("string:s", "a").text("font:s", "no-such-font.ttf"), -1,
         "QE-09: QEngText: Error finding font file."},
        {"attachment not found", Args().text("string:s", "a").texts("fontattach:#s", {"no-such.afm"}), -1,
         "QE-09: QEngText: Error finding font attachment file."},
        {"not a font", Args().text("string:s", "a").text("font:s", (dir / "junk.ttf").string()), -1,
         "QE-09: QEngText: Invalid or unsupported font file."},
        {"a cut font", Args().text("string:s", "a").text("font:s", (dir / "cut.ttf").string()), -1,
         "QE-09: QEngText: Invalid or unsupported font file."},
        {"a folder as font", Args().text("string:s", "a").text("font:s", dir.path().string()), -1,
         "QE-05: QEngText: Error loading font file."},
        {"attachment a TrueType face cannot take", Args().text("string:s", "a").texts("fontattach:#s", {(dir / "junk.ttf").string()}),
         -1, "QE-05: QEngText: Error loading font attachment file."},
        {"attachment that is no metrics file", Args().text("string:s", "a").text("font:s", pfa).texts("fontattach:#s", {(dir / "junk.ttf").string()}),
         -1, "QE-09: QEngText: Invalid or unsupported font attachment file."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const Outcome o = render(r.args);
        // EXPECTs keep the loop going, so one changed message does not hide the rows after it.
        EXPECT_EQ(o.init, r.init);
        EXPECT_EQ(o.message, r.message);
    }
}

TEST_F(Text, AllocationWalk) {
    // The box is 20 lines high and the chunks 7, so the bands are 7, 7 and 6 lines and the walk
    // covers work that goes on over several chunks.
    const optest::Walk w = optest::walk_allocations(
        Op("text", Args().text("string:s", "Walk").ints("box:ii", {60, 20}).ints("chunksize:i", {7})), {}, 0);
    EXPECT_TRUE(w.completed);
    // A walk in which no allocation failed would have tested nothing, so at least one failure is
    // required.
    EXPECT_GT(w.failed, 0);
}

}  // namespace
