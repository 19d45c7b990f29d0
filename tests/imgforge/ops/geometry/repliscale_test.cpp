// repliscale: the nodes it adds under its node of a caller's graph for tiling, padding and
// scaling, read back as node lists; whole runs of its own graph through the real
// replicate, crop, resize and scale against the NumPy tiling and padding model
// (repliscale_model.py), fed whole and in odd chunks with the reference consumed alongside;
// run as a node of a caller's graph in every run mode; and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "composite_testing.h"
#include "graph_testing.h"
#include "optest.h"
#include "scale_testing.h"

namespace {

using namespace optest;
using comptest::build_nested;

class RepliScale : public EngineTest {};

// A real argument is passed as the address of its double, so the words point into the caller's
// array. That array must hold two values and outlive every use of the Args; the callers keep
// theirs static.
Args reals(const char* spec, const double* values) {
    return Args(Words{reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(&values[0]),
                      reinterpret_cast<QEngWord>(&values[1]), 0});
}

// Checks the arithmetic that turns the two sizes into node arguments, without running any data.
// Tiling rounds up: 250 / 100 and 120 / 50 both need 3 copies, and the crop trims the surplus. An
// offset is a fraction of the reference, 0.5 x 250 = 125 and 0.5 x 120 = 60; "center" then takes
// off half the image, giving 125 - 50 = 75 and 60 - 25 = 35. The reference gives only its size, so
// its rows end in devnull in every case.
TEST_F(RepliScale, GraphsOfTheCases) {
    QEngGenericHeader image = raster(8, 1, 100, 50), ref = raster(8, 1, 250, 120);
    // The band shift appears in the node list as the same fraction, 0.250000: it is handed on to
    // replicate and not turned into pixels here.
    static const double half[2] = {0.5, 0.5}, quarter = 0.25;
    struct GraphCase {
        const char* what;
        Args args;
        std::vector<std::string> nodes;
        std::string output;
    } cases[] = {
        {"tiling", Args(), {"0: replicate by=3 3", "0: crop window=0 0 250 120", "1: devnull"}, "crop.0"},
        {"tiling with a band shift",
         Args(Words{reinterpret_cast<QEngWord>("fshift:f"), reinterpret_cast<QEngWord>(&quarter), 0}),
         {"0: replicate by=3 3 fshift=0.250000", "0: crop window=0 0 250 120", "1: devnull"},
         "crop.0"},
        {"foffset", reals("foffset:ff", half),
         {"0: resize dimensions=250 120 offset=125 60 background=255", "1: devnull"}, "resize.0"},
        {"foffset, center", reals("foffset:ff", half).flag("center:"),
         {"0: resize dimensions=250 120 offset=75 35 background=255", "1: devnull"}, "resize.0"},
        {"scale", Args().flag("scale:"), {"0: scale awindow=250 120", "1: devnull"}, "scale.0"},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.what);
        const comptest::Built b = build_nested("repliscale", {hs(image), hs(ref)}, c.args);
        // Success is 1 here, not 0; a refusal gives -1.
        EXPECT_EQ(b.init, 1) << b.message;
        EXPECT_EQ(b.nodes, c.nodes);
        EXPECT_EQ(b.output, c.output);
    }
}

// Where the test above reads the graph, this one compares the pixels that come out of it. The
// tiled sizes cover several copies each way, 2 by 10 copies for 37 x 11, a single copy that fits
// exactly, and a single copy cut down to a smaller reference.
TEST_F(RepliScale, RunsAgainstNumPy) {
    // The corner offset puts the 60 x 40 image at 0.9 x 80 = 72 and -0.1 x 50 = -5 on the 80 x 50
    // page: its first 8 columns show, and its top 5 lines are cut off.
    static const double half[2] = {0.5, 0.5}, corner[2] = {0.9, -0.1};
    struct RunCase {
        const char* what;
        unsigned w, h, w2, h2;
        Args args;
        const char* mode;
        // The top left position in pixels for the model's "pad" mode, worked out by hand so that
        // the model does not share the operation's own arithmetic. Empty for "tile".
        std::vector<long> at;
    } runs[] = {
        {"100 x 50 tiled to 250 x 120", 100, 50, 250, 120, Args(), "tile", {}},
        {"37 x 11 tiled to 40 x 100", 37, 11, 40, 100, Args(), "tile", {}},
        {"the same size", 30, 20, 30, 20, Args(), "tile", {}},
        {"a smaller reference", 40, 30, 25, 12, Args(), "tile", {}},
        {"centred on the middle", 100, 50, 250, 120, reals("foffset:ff", half).flag("center:"), "pad", {75, 35}},
        {"placed partly outside", 60, 40, 80, 50, reals("foffset:ff", corner), "pad", {72, -5}},
    };
    std::vector<Case> cases;
    for (const RunCase& r : runs) {
        Case c;
        c.set("name", r.what);
        c.set("w", long(r.w));
        c.set("h", long(r.h));
        c.set("ref", std::vector<long>{long(r.w2), long(r.h2)});
        c.set("mode", r.mode);
        // Only padding has a position; a tiling case goes to the model without the field.
        if (!r.at.empty()) c.set("at", r.at);
        c.put("in", scaletest::random_bytes(std::size_t(r.w) * r.h, r.w + r.h));
        cases.push_back(c);
    }
    const std::vector<Case> judged = scaletest::judged_by("tests/imgforge/ops/geometry/repliscale_model.py", cases);
    ASSERT_EQ(judged.size(), cases.size());
    // The runs and the judged cases are paired by index, which the size check above makes
    // possible.
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const RunCase& r = runs[k];
        SCOPED_TRACE(r.what);
        QEngGenericHeader image = raster(8, 1, r.w, r.h), ref = raster(8, 1, r.w2, r.h2);
        // The reference's rows are read and dropped: every feed ends with both streams done.
        const Bytes ref_rows(std::size_t(r.w2) * r.h2, 0x5a);
        // The input order matters: the image comes first, the reference second.
        const Outcome o = expect_feeds(Op("repliscale", r.args), {Input{hs(image), judged[k].bytes("in")},
                                                                  Input{hs(ref), ref_rows}},
                                       judged[k].bytes("out"));
        // The output takes the reference's size in both modes, also where that is smaller than the
        // image.
        EXPECT_EQ(o.header().dims[0], r.w2);
        EXPECT_EQ(o.header().dims[1], r.h2);
    }
}

// Two sources in small chunks -> repliscale -> tsink, in every run mode and a few runs of
// each: every chunk of both inputs and of the output crosses the node's ends, and the sink
// must see the tiling whole and in order, as the plain model below makes it.
TEST_F(RepliScale, InACallersGraph) {
    // Makes the test operations tsource and tsink known by name; it has to stay alive while the
    // graphs below use them.
    flowtest::Registration ops;
    ASSERT_TRUE(ops.ok());
    // The seed must match the "5" given to the source as text below, or the expected sum describes
    // another image.
    const std::uint32_t w = 37, h = 11, w2 = 100, h2 = 60, seed = 5;
    flowtest::Sum want;
    std::vector<unsigned char> row(w2);
    for (std::uint32_t y = 0; y < h2; ++y) {
        // Tiling is the position modulo the image size. Across, 100 columns take two whole copies
        // and 26 columns of a third; down, 60 lines take five copies and 5 lines of a sixth.
        for (std::uint32_t x = 0; x < w2; ++x) row[x] = flowtest::pattern_byte(x % w, y % h, seed);
        want.add(row.data(), row.size(), 1);
    }
    for (std::uint32_t mode : flowtest::all_modes)
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(flowtest::mode_name(mode) + ", round " + std::to_string(round));
            // Results are looked up by name and the name is the same in each round, so an old
            // result left in place could pass for this one.
            flowtest::sink_clear();
            QFlow* g = nullptr;
            ASSERT_EQ(QFlow_New(&g), 0);
            QFlowNode *src = nullptr, *ref = nullptr, *mid = nullptr, *sink = nullptr;
            flowtest::NodeParams sp(flowtest::ParamList{
                {"width", std::to_string(w)}, {"lines", std::to_string(h)}, {"chunk", "2"}, {"seed", "5"}});
            // The reference has its own seed, so any of its bytes reaching the output would change
            // the sum. Its chunk size differs from the source's, so the two inputs do not arrive
            // in matching pieces.
            flowtest::NodeParams rp(flowtest::ParamList{
                {"width", std::to_string(w2)}, {"lines", std::to_string(h2)}, {"chunk", "3"}, {"seed", "9"}});
            flowtest::NodeParams kp(flowtest::ParamList{{"name", "repliscale"}});
            ASSERT_EQ(QFlow_DAGAddQEng(g, "src", "tsource", sp.get(), 0, &src, 0), 0);
            ASSERT_EQ(QFlow_DAGAddQEng(g, "ref", "tsource", rp.get(), 0, &ref, 0), 0);
            // No parameters means tiling. The image is connected before the reference; swapped,
            // the result would be 37 wide.
            ASSERT_EQ(QFlow_DAGAddQEng(g, "node", "repliscale", nullptr, 0, &mid, 2, src, 0, ref, 0), 0);
            ASSERT_EQ(QFlow_DAGAddQEng(g, "sink", "tsink", kp.get(), 0, &sink, 1, mid, 0), 0);
            // Takes over the graph, which must not be used afterwards. The macro is needed because
            // a fatal failure inside a helper returns from the helper alone.
            ASSERT_NO_FATAL_FAILURE(graphtest::run_and_delete(g, mode));
            const auto got = flowtest::sink_result("repliscale");
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->sum, want);
            EXPECT_EQ(got->width, w2);
            EXPECT_TRUE(got->ended);
        }
}

// The two axes scale by different factors, 150 / 64 up and 33 / 40 down, so the proportions are
// not kept. Size and depth are checked here, not the pixel values.
TEST_F(RepliScale, ScaleGivesTheReferenceSize) {
    QEngGenericHeader image = raster(8, 1, 64, 40), ref = raster(1, 1, 150, 33);
    // The reference is 1 bit deep, so its lines take (150 + 7) / 8 = 19 bytes.
    const Outcome o = run(Op("repliscale", Args().flag("scale:")),
                          {Input{hs(image), scaletest::random_bytes(64 * 40, 2)}, Input{hs(ref), Bytes(19 * 33, 0)}}, 7);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 150u);
    EXPECT_EQ(o.header().dims[1], 33u);
    // The depth follows the image: only the reference's dimensions are used, not its 1-bit
    // samples.
    EXPECT_EQ(o.header().bitsPerSample[0], 8u);
    EXPECT_EQ(o.rows().size(), std::size_t(150) * 33);
}

// The image and the reference are each tried empty, because either one has to be checked.
TEST_F(RepliScale, Refusals) {
    QEngGenericHeader image = raster(8, 1, 100, 50), empty = raster(8, 1, 100, 50);
    empty.dims[0] = 0;
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> headers;
        const char* message;
    } cases[] = {
        {"one input", {hs(image)}, "QE-04: Requires two input images."},
        {"three inputs", {hs(image), hs(image), hs(image)}, "QE-04: Requires two input images."},
        {"an empty image", {hs(empty), hs(image)}, "QE-04: Both inputs must be two-dimensional images."},
        {"an empty reference", {hs(image), hs(empty)}, "QE-04: Both inputs must be two-dimensional images."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const comptest::Built b = build_nested("repliscale", c.headers, Args());
        EXPECT_EQ(b.init, -1);
        EXPECT_EQ(b.message, c.message);
        // A refusal must come before the first node is added, so that the caller's graph is left
        // without half a chain.
        EXPECT_TRUE(b.nodes.empty());
    }
}

}  // namespace
