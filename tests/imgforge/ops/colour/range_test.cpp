// range run by name through the operation test kit, its graph running the real trc,
// channel, math, fill, paper and invert: against the NumPy model in range_model.py (8- and
// 16-bit ramps, the bounds' cases, the gray flags, per-part lists with seps, windows, pixel
// interleave, "pixel:", masks) in every feed; that a window in pixel mode needs fill; range
// as a node of a caller's graph; the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "../geometry/graph_testing.h"
#include "edit_testing.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/colour/range_model.py");
    return cases;
}

using edittest::ints;
using edittest::window_arg;

QEngGenericHeader header_of(const optest::Case& c) {
    const auto image = unsigned(c.number("image")), mask = unsigned(c.number("mask"));
    const auto bits = unsigned(c.number("bits"));
    QEngGenericHeader h = optest::raster(bits, image, unsigned(c.number("width")), unsigned(c.number("lines")),
                                         int(c.number("interleave")));
    h.maskParts = mask;
    for (unsigned p = 0; p < image + mask; ++p) h.bitsPerSample[p] = bits;
    for (auto& b : h.bytesPerLine) b = 0;
    h.photometry = image == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

optest::Op range_op(const optest::Case& c) {
    optest::Args args;
    for (const char* list : {"upper", "lower", "incolor", "outcolor", "seps"})
        if (c.has(list)) args.ints((std::string(list) + ":#i").c_str(), ints(c.numbers(list)));
    for (const char* flag : {"ingray", "outgray", "gray", "pixel"})
        if (c.has(flag) && c.number(flag) != 0) args.flag((std::string(flag) + ":").c_str());
    if (c.has("window")) args.raw(window_arg(ints(c.numbers("window"))));
    return optest::Op("range", args);
}

class Range : public optest::EngineTest {};

TEST_F(Range, AgainstNumPyModel) {
    const auto& cases = model_cases();
    ASSERT_EQ(cases.size(), 23u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = header_of(c);
        optest::expect_feeds(range_op(c), {optest::Input{optest::hs(h), c.bytes("in")}}, [&](const Outcome& r) {
            EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "") << r.message;
            EXPECT_EQ(r.header().imageParts, unsigned(c.number("image")));
            EXPECT_EQ(r.header().maskParts, unsigned(c.number("mask")));
        });
    }
}

// In pixel mode the window is made by filling the mask around it: without fill the
// windowed case cannot run, and with it every case gives the model's rows.
TEST_F(Range, AWindowInPixelModeRunsFill) {
    for (const optest::Case& c : model_cases()) {
        if (c.name() != "pixel: in a window" && c.name() != "pixel: every part inside") continue;
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = header_of(c);
        {
            standin::Hidden no_fill({"fill"});
            ASSERT_TRUE(no_fill.ok());
            const Outcome r = optest::run(range_op(c), optest::Input{optest::hs(h), c.bytes("in")}, 0);
            EXPECT_EQ(r.ok(), !c.has("window")) << r.message;
        }
        const Outcome r = optest::run(range_op(c), optest::Input{optest::hs(h), c.bytes("in")}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
    }
}

// tsource -> range -> tsink in every run mode: inside a caller's graph range runs a graph of
// its own (its tables travel as a pointer only in that graph's scope) and gives the lines
// it gives alone.
TEST_F(Range, InACallersGraph) {
    flowtest::Registration ops;
    ASSERT_TRUE(ops.ok());
    graphtest::expect_same_in_a_graph("range", optest::Args().ints("lower:#i", {100}).ints("incolor:#i", {200}),
                                      {{"lower", "100"}, {"incolor", "200"}}, 70, 40);
}

TEST_F(Range, Refusals) {
    struct Refusal {
        const char* what;
        unsigned bits, parts;
        int compression, type;
        const char* message;
    };
    const Refusal cases[] = {
        {"4 bits", 4, 1, 0, QENG_HDR_TYPE_INTERNAL, "QE-04: QEngRange: Input image must be 8 or 16 bits/pixel"},
        {"compressed", 8, 1, 1, QENG_HDR_TYPE_INTERNAL, "QE-04: Input image must be uncompressed."},
        {"an info header", 8, 1, 0, QENG_HDR_TYPE_INFO, "QE-04: Unsupported input header type."},
        {"four image parts", 8, 4, 0, QENG_HDR_TYPE_INTERNAL,
         "QE-04: QEngRange: Images of more than three image parts are not handled."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.bits, c.parts, 8, 3);
        h.compression = c.compression;
        h.type = c.type;
        const Outcome r = optest::run(optest::Op("range", optest::Args().ints("lower:#i", {3})),
                                      optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    QEngGenericHeader one = optest::raster(8, 1, 8, 3);
    const Outcome two = optest::run(optest::Op("range"), {optest::Input{optest::hs(one), {}}, optest::Input{optest::hs(one), {}}}, 0);
    EXPECT_EQ(two.message, "QE-120: Requires only one input header.");
}

}  // namespace
