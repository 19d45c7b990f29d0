// bindespeckle: the graphs it builds into a test's own graph, read back node by node (level
// 1, level 3 with "smart:", the smart chain, the mask wrapper, the klinear conversions);
// the level method's pixels against a NumPy model (bindespeckle_model.py) in every feed,
// klinear coming out klinear and 1 bit deep; the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morph_graphs.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"

namespace {

using morphgraphs::build_nested;
using morphgraphs::page;
using morphgraphs::photometry_code;
using optest::Outcome;

// The cases either read back the graph the operation would build, through build_nested, or run the
// operation on pixels, through optest::run and expect_feeds. In a node row, the numbers after "<-"
// are the indexes of earlier rows, and "in" is the operation's own input, so inserting one node
// shifts each later index. The expected rows therefore pin both the order of the nodes and their
// wiring, and output names the row the result is taken from.
class BinDespeckle : public optest::EngineTest {};

// In each sestring the first two numbers give the size and the rest are the cells: 3 x 3 takes 9,
// 4 x 4 takes 16. A string whose size and cell count disagree would no longer describe the element
// meant here.
const std::string pepper1 = "sestring=\"3 3 0 0 0 0 1 0 0 0 0\"";
const std::string pepper2 = "sestring=\"4 4 0 0 0 0 0 -1 -1 0 0 -1 -1 0 0 0 0 0\"";
const std::string solid2 = "sestring=\"2 2 1 1 1 1\"";
const std::string solid4 = "sestring=\"4 4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\"";

TEST_F(BinDespeckle, Level1AndItsKlinearAndMaskForms) {
    using A = optest::Args;
    QEngGenericHeader grey = page(40, 20, QENG_COLOR_GRAY_LINEAR);
    morphgraphs::Built b = build_nested("bindespeckle", grey, A().ints("level:i", {1}));
    EXPECT_EQ(b.init, 1) << b.message;
    // It ends with a conversion to 1 bit, as every other path does.
    const std::vector<std::string> level1 = {"binerode* " + pepper1 + " <- in", "math* operator=\"xnor\" <- 0 in",
                                             "convert to=1 <- 1"};
    EXPECT_EQ(b.nodes, level1);
    EXPECT_EQ(b.output, "2");

    QEngGenericHeader k = page(40, 20, QENG_COLOR_K_LINEAR);
    b = build_nested("bindespeckle", k, A().ints("level:i", {1}));
    EXPECT_EQ(b.init, 1) << b.message;
    // The gray conversion becomes node 0, so the level 1 chain moves up by one and xnor compares
    // the eroded page with node 0, not with "in", which is still klinear. The way back to klinear
    // comes before the 1-bit conversion.
    const std::vector<std::string> klinear = {
        "cspace* outspace=\"gray\" <- in", "binerode* " + pepper1 + " <- 0", "math* operator=\"xnor\" <- 1 0",
        "cspace* outspace=\"klinear\" <- 2", "convert to=1 <- 3"};
    EXPECT_EQ(b.nodes, klinear);
    EXPECT_EQ(b.output, "4");

    QEngGenericHeader masked = page(40, 20, QENG_COLOR_GRAY_LINEAR, 1);
    b = build_nested("bindespeckle", masked, A().ints("level:i", {1}));
    EXPECT_EQ(b.init, 1) << b.message;
    // The erosion reads node 0, the page without its mask, while paper reads "in", which still has
    // it. Node 4 is set where the page equals the paper, and the "and" keeps a bit of the chain's
    // result only there. The 1-bit conversion comes once, after the wrapper's last step.
    const std::vector<std::string> wrapped = {
        "channel command=\"delete mask 1\" <- in", "binerode* " + pepper1 + " <- 0", "math* operator=\"xnor\" <- 1 0",
        "paper <- in",  "math* operator=\"xnor\" <- 0 3", "math* operator=\"and\" <- 2 4", "convert to=1 <- 5"};
    EXPECT_EQ(b.nodes, wrapped);
    EXPECT_EQ(b.output, "6");
}

TEST_F(BinDespeckle, LevelChainsAndTheSmartChain) {
    using A = optest::Args;
    QEngGenericHeader grey = page(40, 20, QENG_COLOR_GRAY_LINEAR);
    morphgraphs::Built b = build_nested("bindespeckle", grey, A().ints("level:i", {2}));
    EXPECT_EQ(b.init, 1) << b.message;
    // The first two rows are level 1 without its conversion. Level 2 adds five: erode, dilate,
    // subtract node 1 from the result, convert, invert. Node 1 feeds both the erosion and the
    // subtraction.
    const std::vector<std::string> level2 = {
        "binerode* " + pepper1 + " <- in", "math* operator=\"xnor\" <- 0 in", "binerode* " + pepper2 + " <- 1",
        "bindilate " + solid2 + " <- 2",   "math* operator=\"sub\" <- 3 1",   "convert to=1 <- 4",
        "invert <- 5"};
    EXPECT_EQ(b.nodes, level2);
    EXPECT_EQ(b.output, "6");

    b = build_nested("bindespeckle", grey, A().ints("level:i", {4}));
    EXPECT_EQ(b.init, 1) << b.message;
    // Each level above 1 adds one erosion, one dilation and one inversion to level 1's single
    // erosion: 1 + 3 = 4, 3 and 3 for level 4.
    EXPECT_EQ(b.counts["binerode"], 4);
    EXPECT_EQ(b.counts["bindilate"], 3);
    EXPECT_EQ(b.counts["invert"], 3);
    // 2 nodes for level 1 and 5 for each of levels 2 to 4 make 17. Level 4's own five are then
    // nodes 12 to 16, and the first reads node 11, the inversion that ends level 3. The size must
    // hold before the rows are indexed.
    ASSERT_EQ(b.nodes.size(), 17u);
    EXPECT_EQ(b.nodes[12], "binerode* sestring=\"6 6 0 0 0 0 0 0 0 -1 -1 -1 -1 0 0 -1 -1 -1 -1 0 0 -1 -1 -1 -1 0 0 -1 "
                           "-1 -1 -1 0 0 0 0 0 0 0\" <- 11");
    EXPECT_EQ(b.nodes[13], "bindilate " + solid4 + " <- 12");

    // No level, or level 3 with "smart:": the smart chain, level 2 in both its level chains.
    for (const A& args : {A(), A().ints("level:i", {3}).flag("smart:")}) {
        b = build_nested("bindespeckle", grey, args);
        EXPECT_EQ(b.init, 1) << b.message;
        // Nodes 0 to 3 shrink, threshold and close the page, and 4 to 10 are the level 2 chain on
        // it. Node 11 feeds two separate openings, 12 to 13 and 14 to 15, joined by "and". Node 18
        // scales back to the page's own 40 x 20, which "or" needs to combine it with the full-size
        // input. Nodes 21 to 27 are the level 2 chain again, on node 20.
        const std::vector<std::string> smart = {
            "subsample* reduce=4 <- in",
            "threshold <- 0",
            "bindilate* " + solid4 + " <- 1",
            "binerode " + solid4 + " <- 2",
            "binerode* " + pepper1 + " <- 3",
            "math* operator=\"xnor\" <- 4 3",
            "binerode* " + pepper2 + " <- 5",
            "bindilate " + solid2 + " <- 6",
            "math* operator=\"sub\" <- 7 5",
            "convert to=1 <- 8",
            "invert <- 9",
            "bindilate " + solid4 + " <- 10",
            "binerode* sestring=\"8 1 1 1 1 1 1 1 1 1\" <- 11",
            "bindilate sestring=\"8 1 1 1 1 1 1 1 1 1\" <- 12",
            "binerode* sestring=\"1 8 1 1 1 1 1 1 1 1\" <- 11",
            "bindilate sestring=\"1 8 1 1 1 1 1 1 1 1\" <- 14",
            "math* operator=\"and\" <- 13 15",
            "convert to=1 <- 16",
            "scale awindow=40 20 <- 17",
            "math* operator=\"or\" <- 18 in",
            "convert to=1 <- 19",
            "binerode* " + pepper1 + " <- 20",
            "math* operator=\"xnor\" <- 21 20",
            "binerode* " + pepper2 + " <- 22",
            "bindilate " + solid2 + " <- 23",
            "math* operator=\"sub\" <- 24 22",
            "convert to=1 <- 25",
            "invert <- 26"};
        EXPECT_EQ(b.nodes, smart);
        EXPECT_EQ(b.output, "27");
    }
}

const std::vector<optest::Case>& model_cases() {
    // The static makes the model's cases load once, on the first call, and stay alive for the
    // references handed out.
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/bindespeckle_model.py");
    return cases;
}

TEST_F(BinDespeckle, LevelsAgainstNumPyModelInEveryFeed) {
    const auto& cases = model_cases();
    // An exact count keeps a model that yields few or no cases from passing as an empty loop.
    ASSERT_EQ(cases.size(), 13u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const int ph = photometry_code(c.at("photometry"));
        QEngGenericHeader h = page(unsigned(c.number("width")), unsigned(c.number("lines")), ph);
        optest::Args a;
        a.ints("level:i", {int(c.number("level"))});
        const Outcome r = optest::expect_feeds(optest::Op("bindespeckle", a), {optest::Input{optest::hs(h), c.bytes("in")}},
                                               c.bytes("out"));
        EXPECT_EQ(r.header().photometry, ph);
        EXPECT_EQ(r.header().bitsPerSample[0], 1u);
    }
}

TEST_F(BinDespeckle, SmartMethodRunsAndKeepsTheFormat) {
    for (int ph : {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_K_LINEAR}) {
        SCOPED_TRACE(ph);
        QEngGenericHeader h = page(96, 64, ph);
        // White is all zero bits in klinear and all one bits in gray. At one bit a pixel, 96
        // pixels fill 12 bytes exactly, so comparing whole rows below compares pixels and no spare
        // bits.
        optest::Bytes rows(optest::line_bytes(h) * 64, ph == QENG_COLOR_K_LINEAR ? 0x00 : 0xff);
        const Outcome r = optest::run(optest::Op("bindespeckle"), optest::Input{optest::hs(h), rows}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.header().photometry, ph);
        EXPECT_EQ(r.header().bitsPerSample[0], 1u);
        EXPECT_EQ(r.rows(), rows);  // a white page stays white
    }
}

TEST_F(BinDespeckle, Refusals) {
    struct Case {
        const char* what;
        unsigned depth, parts;
        int photometry;
        int level;
        const char* message;
    };
    // Each row breaks one rule with the others kept, except "colour", which has both three parts
    // and 8 bits: its message shows that the separations are checked before the depth.
    const Case cases[] = {
        {"level 0", 1, 1, QENG_COLOR_GRAY_LINEAR, 0, "QE-02: spot removal level must be 1, 2, 3, or 4."},
        {"level 5", 1, 1, QENG_COLOR_GRAY_LINEAR, 5, "QE-02: spot removal level must be 1, 2, 3, or 4."},
        {"8 bits", 8, 1, QENG_COLOR_GRAY_LINEAR, 1, "QE-04: Input image must be 1 bit per pixel."},
        {"colour", 8, 3, QENG_COLOR_RGB_LINEAR, 1, "QE-04: Input must have 1 separation."},
        {"a colormap", 1, 1, QENG_COLOR_BUILD_MAP, 1, "QE-04: Input image must have gray photometry."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depth, c.parts, 16, 4);
        h.photometry = c.photometry;
        optest::Args a;
        a.ints("level:i", {c.level});
        const morphgraphs::Built b = build_nested("bindespeckle", h, a);
        EXPECT_EQ(b.init, -1);
        EXPECT_EQ(b.message, c.message);
        EXPECT_TRUE(b.nodes.empty());  // refused before any node is added
    }
}

// With a mask part the chain runs inside the mask wrapper: the whole graph runs and gives
// one bit a pixel.
TEST_F(BinDespeckle, TheMaskWrapperRuns) {
    QEngGenericHeader h = page(40, 12, QENG_COLOR_GRAY_LINEAR, 1);
    const optest::Bytes rows(optest::line_bytes(h) * 12, 0xff);
    // The two levels end differently inside the wrapper: level 1 in xnor, level 2 in a
    // subtraction, a conversion and an inversion. Only the depth and the line count are checked
    // here, not the pixels.
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        optest::Args a;
        a.ints("level:i", {level});
        const Outcome r = optest::run(optest::Op("bindespeckle", a), optest::Input{optest::hs(h), rows}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.header().bitsPerSample[0], 1u);
        EXPECT_EQ(r.outputs.at(0).lines, 12);
    }
}

}  // namespace
