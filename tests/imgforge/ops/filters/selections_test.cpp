// selections run by name through the operation test kit against its NumPy model
// (selections_model.py, over the rasteriser's model): the mask-only mode at 8 and 16 bits,
// with a mask of its own, an extra part, blur and inversion, the window and its clipping;
// the composite mode around shifter (by name and as a qerun command line), straight and
// inverted, judged against shifter's own output blended by the model; the generator mode
// around pattern; every refusal; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter_images.h"
#include "optest.h"
#include "qeng_color.h"
#include "testsupport.h"

namespace {

using filterimages::Image;
using optest::Bytes;
using optest::Outcome;

// Runs the selections operation in its three modes and checks both the rows and the header it
// gives out. With an input alone it cuts the image to the selection's window and adds or updates
// one mask part; with an inner operation it keeps the full size and blends that operation's result
// into the input; with no input the inner operation supplies the image. The model's cases are
// loaded once and shared by two tests, and one helper builds the selection arguments for them all.
// The composite test also hands the model data made at run time, so there the inner operation has
// to run alone first.
const std::vector<optest::Case>& mask_cases() {
    static const std::vector<optest::Case> cases =
        optest::model_cases("tests/imgforge/ops/filters/selections_model.py");
    return cases;
}

// A blur of 0 and a false invert are left out instead of being passed as values, so the plain call
// also tests the operation's defaults. Inversion is a flag with no value: its presence alone turns
// it on.
optest::Args selection_args(const std::string& text, int blur = 0, bool invert = false) {
    optest::Args a;
    a.text("selection:s", text);
    if (blur != 0) a.ints("selection_blur:i", {blur});
    if (invert) a.flag("selection_invert:");
    return a;
}

class Selections : public optest::EngineTest {};

TEST_F(Selections, MaskOnlyAgainstTheNumPyModel) {
    const auto& cases = mask_cases();
    // Without this count a model run that yields no cases would let the loop pass unseen.
    ASSERT_EQ(cases.size(), 70u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name() + ":\n" + c.at("text"));
        Image in(unsigned(c.number("depth")), 1, unsigned(c.number("width")), unsigned(c.number("lines")),
                 QENG_INTERLEAVE_SCANLINE, c.number("mask") != 0 ? 1 : 0, unsigned(c.number("extra")));
        const optest::Op op("selections", selection_args(c.at("text"), int(c.number("blur")), c.number("invert") != 0));
        const Outcome o = optest::expect_feeds(op, {optest::Input{in.get(), c.bytes("in")}}, c.bytes("out"));
        // The window is x, y, width and height. The output takes its size from the last two, so it
        // can be smaller than the input.
        const std::vector<long> win = c.numbers("window");
        EXPECT_EQ(long(o.header().dims[0]), win[2]);
        EXPECT_EQ(long(o.header().dims[1]), win[3]);
        // One mask part is expected whether or not the input brought its own: an existing mask is
        // updated in place, not joined by a second. Extra parts keep their number.
        EXPECT_EQ(o.header().maskParts, 1u);
        EXPECT_EQ(o.header().extraParts, unsigned(c.number("extra")));
    }
}

// A 16-bit grey image and one 8-bit BitMask over all of it, 0 on the left and 255 on the
// right: nothing is cut, the mask is 0 and 65535. No elements: 0, or inverted 65535.
TEST_F(Selections, SixteenBitMasksByHand) {
    Image in(16, 1, 4, 2);
    // These are 16 bytes for 8 samples, two bytes each, so a line of four samples is 8 bytes.
    const Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Outcome o = optest::expect_feeds(
        optest::Op("selections", selection_args("Selection:\nBitMask:\nInclude\n0 0 4 2 4 8\n0000ffff\n0000ffff\n")),
        {optest::Input{in.get(), rows}}, [](const Outcome&) {});
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 4u);
    EXPECT_EQ(o.header().bitsPerSample[1], 16u);
    // The left two samples are 0 and the right two 65535, written as bytes. Both values have two
    // equal bytes, so the expected mask does not depend on byte order.
    const Bytes mask = {0, 0, 0, 0, 255, 255, 255, 255};
    Bytes want;
    // Each output line holds the 8 image bytes first and then the 8 mask bytes, 16 in all.
    for (int r = 0; r < 2; ++r) {
        want.insert(want.end(), rows.begin() + 8 * r, rows.begin() + 8 * r + 8);
        want.insert(want.end(), mask.begin(), mask.end());
    }
    EXPECT_EQ(o.rows(), want);
    for (bool invert : {false, true}) {
        // A selection with no elements must still give the full 4 x 2 image and not an empty
        // window; just the mask tells the two runs apart.
        const Outcome e = optest::run(optest::Op("selections", selection_args("Selection:\n", 0, invert)),
                                      optest::Input{in.get(), rows}, 0);
        ASSERT_TRUE(e.ok()) << e.message;
        EXPECT_EQ(e.header().dims[0], 4u);
        EXPECT_EQ(e.header().dims[1], 2u);
        // Bytes 8 to 15 of each 16-byte line are the mask; the image bytes before them are not
        // compared here.
        for (int r = 0; r < 2; ++r)
            for (int k = 8; k < 16; ++k) EXPECT_EQ(e.rows()[std::size_t(16 * r + k)], invert ? 255 : 0);
    }
}

TEST_F(Selections, AnExistingMask) {
    Image in(8, 1, 3, 2, QENG_INTERLEAVE_SCANLINE, 1, 0);
    // Each line is three image bytes followed by three mask bytes of 128.
    const Bytes rows = {10, 20, 30, 128, 128, 128, 40, 50, 60, 128, 128, 128};
    for (const char* text : {"Selection:\nOut\n", "Selection:\n"}) {
        SCOPED_TRACE(text);
        const bool all = std::string(text).find("Out") != std::string::npos;
        const Outcome o = optest::run(optest::Op("selections", selection_args(text)), optest::Input{in.get(), rows}, 0);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.header().maskParts, 1u);
        // The old mask limits the new one: a fully selected pixel keeps 128 and does not rise to
        // 255, and an unselected one drops to 0. Out with no elements selects the whole image.
        const std::uint8_t m = all ? 128 : 0;
        EXPECT_EQ(o.rows(), (Bytes{10, 20, 30, m, m, m, 40, 50, 60, m, m, m}));
    }
}

TEST_F(Selections, TheWindowAndItsClipping) {
    for (const optest::Case& c : mask_cases()) {
        // A match at position 0 makes this a prefix test, so cases whose names start with "window"
        // are the ones run. The image size and blur below are fixed, so such cases must be 1000 x
        // 1000 with a blur of 10.
        if (c.name().rfind("window", 0) != 0) continue;
        SCOPED_TRACE(c.name());
        Image in(8, 1, 1000, 1000);
        const Outcome o = optest::run(optest::Op("selections", selection_args(c.at("text"), 10)),
                                      optest::Input{in.get(), c.bytes("in")}, 37);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.rows(), c.bytes("out"));
        const std::vector<long> win = c.numbers("window");
        EXPECT_EQ((std::vector<long>{long(o.header().dims[0]), long(o.header().dims[1])}),
                  (std::vector<long>{win[2], win[3]}));
    }
}

struct Grey {
    Image image{8, 1, 40, 30};
    Bytes rows;
    Grey() {
        image.h.photometry = QENG_COLOR_GRAY_LINEAR;
        // Values step by 7 across and 13 down, modulo 256, so x = 5, y = 3 gives 74. Direct
        // neighbours always differ, which makes a result shifted by one row or column show up.
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) rows.push_back(std::uint8_t((x * 7 + y * 13) % 256));
    }
};

// The four texts cover a slanted polygon, a rectangle cut out of a full selection, a rectangle
// with a triangle removed, and a bit mask of 8 values by 4 rows at one bit each. In the mask the
// highest bit comes first, so f0 selects the first four values of its row.
const char* const composite_texts[] = {
    "Selection:\nPoly:\n0.2 0.1\n0.8 0.3\n0.5 0.9\n",
    "Selection:\nOut\nRect:\n0.25 0.25\n0.75 0.25\n0.75 0.75\n0.25 0.75\n",
    "Selection:\nRect:\n0 0\n0.3 0\n0.3 0.4\n0 0.4\nPoly:\nExclude\n0.1 0.1\n0.2 0.1\n0.2 0.2\n",
    "Selection:\nBitMask:\nInclude\n5 3 8 4 1 1\nf0\n0f\nff\n81\n",
};

// Outside the selection the output is the input, inside it shifter's; the edges blend.
TEST_F(Selections, CompositeAroundShifter) {
    Grey g;
    optest::Args levels;
    levels.ints("levels:#i", {40});
    // Running shifter alone gives the foreground that the model blends with the input. Its level
    // of 40 must stay equal to the one in both composite calls below, or the judged rows no longer
    // apply.
    const Outcome alone = optest::run(optest::Op("shifter", levels), optest::Input{g.image.get(), g.rows}, 0);
    ASSERT_TRUE(alone.ok()) << alone.message;
    // The blend pairs the two images byte by byte, so they must have the same size.
    ASSERT_EQ(alone.rows().size(), g.rows.size());
    std::vector<optest::Case> cases;
    // Four texts, two blurs and two inversions make 16 cases, collected first so that the model is
    // started once for them all.
    for (const char* text : composite_texts)
        for (int blur : {0, 150})
            for (bool invert : {false, true}) {
                optest::Case c;
                c.set("name", std::string(invert ? "inverted, " : "") + "blur " + std::to_string(blur) + ": " + text);
                c.set("text", text);
                c.set("width", 40L);
                c.set("lines", 30L);
                c.set("blur", long(blur));
                c.set("invert", long(invert));
                c.put("in", g.rows);
                c.put("fg", alone.rows());
                cases.push_back(c);
            }
    testsupport::TempDir dir;
    optest::write_cases(dir / "in.cases", cases);
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/selections_model.py"),
                                  "--judge " + (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    const std::vector<optest::Case> judged = optest::read_cases(dir / "out.cases");
    // A judge that dropped cases would otherwise shorten the loop below without a failure.
    ASSERT_EQ(judged.size(), cases.size());
    for (const optest::Case& c : judged) {
        SCOPED_TRACE(c.name());
        optest::Args by_name = selection_args(c.at("text"), int(c.number("blur")), c.number("invert") != 0);
        // levels is not an argument of the selection itself: it travels in the same list and has
        // to reach shifter, as the expected rows depend on it.
        by_name.text("selection_qengine:s", "shifter").ints("levels:#i", {40}).flag("debug:");
        const Outcome o =
            optest::expect_feeds(optest::Op("selections", by_name), {optest::Input{g.image.get(), g.rows}}, c.bytes("out"));
        // Unlike the mask-only mode, the composite keeps the whole 40 x 30 image, though the
        // selection covers part of it.
        EXPECT_EQ(o.header().dims[0], 40u);
        EXPECT_EQ(o.header().dims[1], 30u);
        // The same result is asked for again with the inner operation and its level given as one
        // command line, so both ways of naming it must agree to the byte.
        optest::Args command = selection_args(c.at("text"), int(c.number("blur")), c.number("invert") != 0);
        command.text("selection_command:s", "shifter -levels 40");
        optest::expect_feeds(optest::Op("selections", command), {optest::Input{g.image.get(), g.rows}}, c.bytes("out"));
    }
}

// Without an input the inner operation makes the image and the selection becomes its mask.
TEST_F(Selections, GeneratorAroundPattern) {
    optest::Args a = selection_args("Selection:\nRect:\n0 0\n0.5 0\n0.5 1\n0 1\n");
    a.text("selection_qengine:s", "pattern").ints("constant:#i", {77}).ints("dimensions:ii", {11, 4});
    // The empty list of inputs is what selects this mode. The constant and the dimensions are
    // meant for pattern, which decides the image's size.
    const Outcome o = optest::run(optest::Op("selections", a), std::vector<optest::Input>{}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 11u);
    ASSERT_EQ(o.header().maskParts, 1u);
    // 11 image bytes and 11 mask bytes make one line.
    const std::size_t line = 22;
    ASSERT_EQ(o.rows().size(), 4 * line);
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 11; ++x) {
            // The rectangle reaches y = 1, which is row 3 of 4, and that bottom row is not filled;
            // hence y < 3 in the mask check. The image itself is 77 everywhere, selected or not.
            EXPECT_EQ(o.rows()[y * line + x], 77);
            // Columns 0 to 6: the rectangle's right edge at column 5 fills one past it.
            EXPECT_EQ(o.rows()[y * line + 11 + x], y < 3 && x <= 6 ? 255 : 0) << y << "," << x;
        }
}

TEST_F(Selections, Refusals) {
    Grey g;
    Image pixel(8, 3, 4, 2, QENG_INTERLEAVE_PIXEL);
    Image four(4, 1, 4, 2);
    Image mixed(8, 1, 4, 2, QENG_INTERLEAVE_SCANLINE, 1, 0);
    // A line is now 4 image bytes and 4 x 2 mask bytes, so two lines make the 24 bytes fed below.
    // The header's byte counts are filled in again because the depth changed after it was built.
    mixed.h.bitsPerSample[1] = 16;
    QEngHeaderFillInBytes(mixed.get());
    const std::string square = "Selection:\nPoly:\n0.1 0.1\n0.5 0.1\n0.5 0.5\n";
    struct Case {
        const char* what;
        optest::Args args;
        std::vector<optest::Input> inputs;
        const char* message;
    };
    auto with = [&](std::initializer_list<std::pair<const char*, const char*>> texts) {
        optest::Args a;
        for (const auto& [spec, text] : texts) a.text(spec, text);
        return a;
    };
    const optest::Input grey{g.image.get(), g.rows};
    optest::Args bad_blur = with({{"selection:s", square.c_str()}});
    // A null word stands where the pointer to the blur value belongs, so parsing the arguments has
    // to fail.
    bad_blur.raw({reinterpret_cast<QEngWord>("selection_blur:i"), 0});
    optest::Args resized = with({{"selection:s", square.c_str()}, {"selection_qengine:s", "crop"}});
    // The 16 x 12 in the expected message is the selection's box and not the 40 x 30 image: 0.1 to
    // 0.5 spans 15.6 of 39 columns and 11.6 of 29 rows. The inner operation has to return that box
    // at its own size.
    resized.ints("window:wi", {0, 0, 5, 5});
    optest::Args bad_levels = with({{"selection:s", square.c_str()}, {"selection_qengine:s", "shifter"}});
    // This null value belongs to shifter, so the refusal must come from the inner operation and be
    // passed on with its name in the message.
    bad_levels.raw({reinterpret_cast<QEngWord>("levels:#i"), 0});
    const Case cases[] = {
        {"arguments", bad_blur, {grey}, "QE-02: QEngSelections:  Error parsing arguments."},
        {"two inputs", with({{"selection:s", square.c_str()}}), {grey, grey},
         "QE-120: QEngSelections: Only one or no input headers is supported"},
        {"no selection", with({}), {grey}, "QE-02: QEngSelections: Selection not given"},
        {"both", with({{"selection:s", square.c_str()}, {"selection_qengine:s", "blur"}, {"selection_command:s", "blur"}}),
         {grey}, "QE-02: QEngSelections: only qengine or command may be given"},
        {"nothing to do", with({{"selection:s", square.c_str()}}), {}, "QE-02: QEngSelections: No input and no op is not supported"},
        {"unknown operation", with({{"selection:s", square.c_str()}, {"selection_qengine:s", "nosuchop"}}), {grey},
         "QE-10: QEngSelections: Error in reading description of nosuchop."},
        {"pixel interleave", with({{"selection:s", square.c_str()}}), {{pixel.get(), Bytes(24)}},
         "QE-04: QEngSelections: Scanline interleaved images are required"},
        {"four bits", with({{"selection:s", square.c_str()}}), {{four.get(), Bytes(4)}},
         "QE-04: QEngSelections: 8 or 16 bit depth images are required"},
        {"mixed depths", with({{"selection:s", square.c_str()}}), {{mixed.get(), Bytes(24)}},
         "QE-04: QEngSelections: Uniform bit depth images are required"},
        {"missing file", with({{"selection:s", "/nonexistent/selection.sel"}}), {grey},
         "QE-06: QEngSelections: Error creating selection"},
        {"inner refusal", bad_levels, {grey}, "QEngSelections: shifter SubState["},
        {"inner changes the size", resized, {grey}, "QE-04: QEngSelections: crop changes the image size (16 x 12 to 5 x 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = optest::run(optest::Op("selections", c.args), c.inputs, 0);
        EXPECT_EQ(o.init, -1);
        // The expected text is searched for within the message, as an inner refusal carries
        // further text after the part given in the table.
        EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
    }
}

TEST_F(Selections, EveryAllocationFailure) {
    Grey g;
    const std::string text = "Selection:\nPoly:\n0.2 0.1\n0.8 0.3\n0.5 0.9\n";
    // The blur is there so that the walk also covers what blurring allocates in the mask-only
    // mode.
    optest::walk_allocations(optest::Op("selections", selection_args(text, 100)), {optest::Input{g.image.get(), g.rows}}, 7);
    optest::Args a = selection_args(text, 0, true);
    // The second walk repeats this for the composite mode, where the inner operation's setup and
    // run can fail too.
    a.text("selection_qengine:s", "shifter").ints("levels:#i", {40});
    // autoformat reports memory running out in its graph, at init and while it runs, as a
    // QE-09 or QE-10 failure.
    optest::walk_allocations(optest::Op("selections", a), {optest::Input{g.image.get(), g.rows}}, 7,
                             optest::KnownFaults{{"QEngSelections: AutoFormat SubState[QE-09",
                                                  "QEngSelections: AutoFormat SubState[QE-10",
                                                  "QEngSelections: SubState[QE-09: Error send input chunk into QFlow",
                                                  "QEngSelections: SubState[QE-09: Error running QFlow composite."}});
}

}  // namespace
