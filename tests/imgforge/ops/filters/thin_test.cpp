// thin: the graph it builds into a test's own graph, read back node by node (the four
// steps, the mask wrapper, the klinear conversions); one pass against a NumPy model of
// the four hit-and-miss steps in turn (thin_model.py) in every feed; the refusals.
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

// Checks thin in two ways: as the nodes it adds to a graph, and as the bytes it gives when run.
// build_nested turns a page header into a Built whose strings name each node's operator, settings
// and, after the arrow, its sources, so the chain can be followed from "in" to b.output. The runs
// compare pixels with the Python model, and the refused headers must leave the graph empty.
class Thin : public optest::EngineTest {};

TEST_F(Thin, TheFourStepsAndTheirWrappers) {
    QEngGenericHeader grey = page(40, 20, QENG_COLOR_GRAY_LINEAR);
    morphgraphs::Built b = build_nested("thin", grey, {});
    EXPECT_EQ(b.init, 1) << b.message;
    // Four steps of four nodes: step k, from 0, starts at node 4k and reads node 4k - 1, the
    // invert that ends the step before. The indexing below relies on this size.
    ASSERT_EQ(b.nodes.size(), 16u);
    const std::vector<std::string> first = {"binerode* sestring=\"3 3 0 -1 1 0 -1 1 0 -1 -1\" <- in",
                                            "math* operator=\"sub\" <- 0 in", "convert to=1 <- 1", "invert <- 2"};
    EXPECT_EQ(std::vector<std::string>(b.nodes.begin(), b.nodes.begin() + 4), first);
    // Each later sestring is the one before turned a quarter clockwise, its nine values after "3
    // 3" read row by row: the left column of zeros becomes the top row here, then the right
    // column, then the bottom row.
    EXPECT_EQ(b.nodes[4], "binerode* sestring=\"3 3 0 0 0 -1 -1 -1 -1 1 1\" <- 3");
    EXPECT_EQ(b.nodes[8], "binerode* sestring=\"3 3 -1 -1 0 1 -1 0 1 -1 0\" <- 7");
    EXPECT_EQ(b.nodes[12], "binerode* sestring=\"3 3 1 1 -1 -1 -1 -1 0 0 0\" <- 11");
    EXPECT_EQ(b.nodes[13], "math* operator=\"sub\" <- 12 11");
    EXPECT_EQ(b.output, "15");
    for (const char* op : {"binerode", "math", "convert", "invert"}) EXPECT_EQ(b.counts[op], 4) << op;

    QEngGenericHeader masked = page(40, 20, QENG_COLOR_GRAY_LINEAR, 1);
    b = build_nested("thin", masked, {});
    EXPECT_EQ(b.init, 1) << b.message;
    // The mask adds nodes 16 to 19 behind the plain chain; node 18 joins the chain's result, 15,
    // with the xnor of paper and input.
    ASSERT_EQ(b.nodes.size(), 20u);
    const std::vector<std::string> wrapper = {"paper <- in", "math* operator=\"xnor\" <- 16 in",
                                              "math* operator=\"and\" <- 15 17", "convert to=1 <- 18"};
    EXPECT_EQ(std::vector<std::string>(b.nodes.begin() + 16, b.nodes.end()), wrapper);
    EXPECT_EQ(b.output, "19");

    QEngGenericHeader k = page(40, 20, QENG_COLOR_K_LINEAR);
    b = build_nested("thin", k, {});
    EXPECT_EQ(b.init, 1) << b.message;
    // A cspace in front moves the chain to nodes 1 to 16; a cspace and a fifth convert follow it,
    // 1 + 16 + 2 = 19.
    ASSERT_EQ(b.nodes.size(), 19u);
    EXPECT_EQ(b.nodes[0], "cspace* outspace=\"gray\" <- in");
    EXPECT_EQ(b.nodes[1], "binerode* sestring=\"3 3 0 -1 1 0 -1 1 0 -1 -1\" <- 0");
    EXPECT_EQ(b.nodes[17], "cspace* outspace=\"klinear\" <- 16");
    EXPECT_EQ(b.nodes[18], "convert to=1 <- 17");
    EXPECT_EQ(b.counts["cspace"], 2);
    EXPECT_EQ(b.counts["convert"], 5);
}

TEST_F(Thin, OnePassAgainstNumPyModelInEveryFeed) {
    const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/thin_model.py");
    ASSERT_EQ(cases.size(), 7u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const int ph = photometry_code(c.at("photometry"));
        QEngGenericHeader h = page(unsigned(c.number("width")), unsigned(c.number("lines")), ph);
        const Outcome r = optest::expect_feeds(optest::Op("thin"), {optest::Input{optest::hs(h), c.bytes("in")}},
                                               c.bytes("out"));
        EXPECT_EQ(r.header().photometry, ph);
        EXPECT_EQ(r.header().bitsPerSample[0], 1u);
    }
}

TEST_F(Thin, Refusals) {
    struct Case {
        const char* what;
        unsigned depth, parts;
        int photometry, compression;
        const char* message;
    };
    // The colour case breaks two rules, three parts and an RGB photometry, and expects the message
    // on separations, so that check has to come before the one on photometry.
    const Case cases[] = {
        {"8 bits", 8, 1, QENG_COLOR_GRAY_LINEAR, 0, "QE-04: Input image must be 1 bit per pixel."},
        {"colour", 1, 3, QENG_COLOR_RGB_LINEAR, 0, "QE-04: Input must have 1 separation."},
        {"rgb photometry", 1, 1, QENG_COLOR_RGB_LINEAR, 0, "QE-04: Input image must have gray photometry."},
        {"compressed", 1, 1, QENG_COLOR_GRAY_LINEAR, 4, "QE-04: Input image must be uncompressed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depth, c.parts, 16, 4);
        h.photometry = c.photometry;
        h.compression = c.compression;
        const morphgraphs::Built b = build_nested("thin", h, {});
        EXPECT_EQ(b.init, -1);
        EXPECT_EQ(b.message, c.message);
        EXPECT_TRUE(b.nodes.empty());
    }
}

// With a mask part the chain runs inside the mask wrapper and gives one bit a pixel.
TEST_F(Thin, TheMaskWrapperRuns) {
    QEngGenericHeader h = page(40, 12, QENG_COLOR_GRAY_LINEAR, 1);
    // All bits are set, those of the mask part included. The test looks at the depth and the line
    // count of the result, not at its pixels.
    const optest::Bytes rows(optest::line_bytes(h) * 12, 0xff);
    const Outcome t = optest::run(optest::Op("thin"), optest::Input{optest::hs(h), rows}, 0);
    ASSERT_TRUE(t.ok()) << t.message;
    EXPECT_EQ(t.header().bitsPerSample[0], 1u);
    EXPECT_EQ(t.outputs.at(0).lines, 12);
}

}  // namespace
