// thumbnail: the nodes it adds under its node of a caller's graph for each case of the
// description, read back as text; its refusals; whole runs of its own graph against the
// NumPy model of the chain (thumbnail_model.py: reduce, sample or interpolate, pad),
// padding through the real resize and frame; and an Info input, which gets
// devnull and the real label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../flow/autoformat_util.h"
#include "optest.h"
#include "qflow.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

class Thumbnail : public EngineTest {};

struct Built {
    int init = 0;
    std::string message;
    std::vector<std::string> nodes;  // "<input>: <operation> <name>=<value> ...", in order
    std::string output;              // the node feeding the thumbnail's output
};

// Starts thumbnail as node "th" of a test graph and reads back what it added under it.
Built build_nested(std::vector<QEngHeaderStruct*> headers, const Args& args) {
    Built b;
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* th = nullptr;
    EXPECT_EQ(QFlow_DAGAddQEng(g, "th", "thumbnail", nullptr, 0, &th, 0), 0);
    headers.push_back(nullptr);
    Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0};
    const Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.insert(argv.end(), {reinterpret_cast<QEngWord>("qflow:v"), reinterpret_cast<QEngWord>(g), 0,
                             reinterpret_cast<QEngWord>("qflow_engine:v"), reinterpret_cast<QEngWord>(th), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    b.init = QEngCallInitByName("thumbnail", argv.data(), &st);
    if (st != nullptr && QEngGetErrorMsg(st) != nullptr) b.message = QEngGetErrorMsg(st);
    if (st != nullptr) QEngCallEnd(st);
    for (const QFlowNode* c : th->children) b.nodes.push_back(aftest::describe(c, th));
    const QFlowPortEnd* e = !th->outputs.empty() && th->outputs[0] ? th->outputs[0]->end : nullptr;
    if (e != nullptr && e->upstream != nullptr)
        b.output = e->upstream->node == th ? "input" : e->upstream->node->operation;
    QFlow_Delete(g);
    return b;
}

Args level(const char* l) { return Args().text("level:s", l); }

TEST_F(Thumbnail, GraphsOfTheCases) {
    QEngGenericHeader wide = raster(8, 1, 2000, 1000), tall = raster(8, 1, 40, 1000), strip = raster(8, 3, 100000, 100);
    QEngGenericHeader info = raster(8, 1, 16, 1);
    info.type = QENG_HDR_TYPE_INFO;
    struct GraphCase {
        const char* what;
        QEngGenericHeader* h;
        Args args;
        std::vector<std::string> nodes;
        const char* output;
    } cases[] = {
        {"2000 x 1000, no level", &wide, Args(), {"0: reduce by=62 31", "0: nnscale awindow=32 16"}, "nnscale"},
        {"2000 x 1000, quality",
         &wide,
         level("quality"),
         {"0: reduce by=62 31", "0: blscale awindow=32 16"},
         "blscale"},
        {"2000 x 1000, size", &wide, level("Size"), {"0: reduce by=62 31", "0: nnscale awindow=32 16"}, "nnscale"},
        {"SPEED", &wide, level("SPEED"), {"0: nnscale window=32 32"}, "nnscale"},
        {"40 x 1000: no reduction", &tall, Args(), {"0: nnscale window=32 32"}, "nnscale"},
        {"100000 x 100: cx limited to 256",
         &strip,
         Args(),
         {"0: reduce by=256 3", "0: nnscale awindow=32 0"},
         "nnscale"},
        {"box 64 16",
         &wide,
         Args().ints("size:ii", {64, 16}),
         {"0: reduce by=31 62", "0: nnscale awindow=32 16"},
         "nnscale"},
        {"pad 255",
         &wide,
         Args().ints("pad:#i", {255}),
         {"0: reduce by=62 31", "0: nnscale awindow=32 16", "0: resize dimensions=32 32 background=255"},
         "resize"},
        {"pad, three values",
         &wide,
         level("speed").ints("pad:#i", {1, 2, 3}),
         {"0: nnscale window=32 32", "0: resize dimensions=32 32 background=1 2 3"},
         "resize"},
        {"Info input",
         &info,
         level("fast"),
         {"0: devnull", "*: label string=\"Info Obj\" fposition=0.5 0.5 ffit=1.0 1.0 center= create=32 32"},
         "label"},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Built b = build_nested({hs(*c.h)}, c.args);
        EXPECT_EQ(b.init, 1) << b.message;
        EXPECT_EQ(b.nodes, c.nodes);
        EXPECT_EQ(b.output, c.output);
    }
}

TEST_F(Thumbnail, Refusals) {
    QEngGenericHeader g8 = raster(8, 1, 200, 100), flat = raster(8, 1, 200, 100);
    flat.dims[1] = 0;
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> headers;
        Args args;
        const char* message;
    } cases[] = {
        {"level fast", {hs(g8)}, level("fast"), "QE-02: The level setting must be quality, speed or size."},
        {"box width 0",
         {hs(g8)},
         Args().ints("size:ii", {0, 32}),
         "QE-02: The size must be at least 1 x 1, got 0 x 32."},
        {"box height -4",
         {hs(g8)},
         Args().ints("size:ii", {32, -4}),
         "QE-02: The size must be at least 1 x 1, got 32 x -4."},
        {"two inputs", {hs(g8), hs(g8)}, Args(), "QE-04: Must have one and only one input."},
        {"no input", {}, Args(), "QE-04: Must have one and only one input."},
        {"no lines", {hs(flat)}, Args(), "QE-04: Expected a two-dimensional image"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Built b = build_nested(c.headers, c.args);
        EXPECT_EQ(b.init, -1);
        EXPECT_EQ(b.message, c.message);
        EXPECT_TRUE(b.nodes.empty());
    }
}

// Whole runs of the thumbnail's own graph against the model of its chain.
TEST_F(Thumbnail, RunsAgainstNumPy) {
    struct RunCase {
        const char* what;
        unsigned width, height, bw, bh;
        const char* level;
        int pad;
    } runs[] = {
        {"2000 x 1000, pad 255", 2000, 1000, 32, 32, "size", 255},
        {"2000 x 1000, quality, pad 0", 2000, 1000, 32, 32, "quality", 0},
        {"300 x 700 into 50 x 40, quality", 300, 700, 50, 40, "quality", -1},
        {"333 x 257 into 40 x 40, pad 9", 333, 257, 40, 40, "size", 9},
    };
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    for (const RunCase& r : runs) {
        QEngGenericHeader h = raster(8, 1, r.width, r.height);
        Case c;
        c.set("name", r.what);
        c.set("width", long(r.width));
        c.set("height", long(r.height));
        c.set("box", std::vector<long>{long(r.bw), long(r.bh)});
        c.set("level", r.level);
        c.set("pad", long(r.pad));
        c.put("in", scaletest::random_bytes(std::size_t{r.width} * r.height, r.width));
        cases.push_back(c);
        headers.push_back(h);
    }
    const std::vector<Case> judged = scaletest::judged_by("tests/imgforge/ops/geometry/thumbnail_model.py", cases);
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        Args a = level(runs[k].level).ints("size:ii", {int(runs[k].bw), int(runs[k].bh)});
        if (runs[k].pad >= 0) a.ints("pad:#i", {runs[k].pad});
        const Outcome o = run(Op("thumbnail", a), Input{hs(headers[k]), c.bytes("in")}, 97);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(long(o.header().dims[0]), c.number("out_w"));
        EXPECT_EQ(long(o.header().dims[1]), c.number("out_h"));
        EXPECT_EQ(first_difference(o.rows(), c.bytes("out")), "");
    }
    // The 32 x 16 picture centred: 8 rows of the pad value above and below.
    const Bytes& padded = judged[0].bytes("out");
    ASSERT_EQ(padded.size(), 32u * 32u);
    EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 8 * 32), Bytes(8 * 32, 255));
    EXPECT_EQ(Bytes(padded.end() - 8 * 32, padded.end()), Bytes(8 * 32, 255));
}

TEST_F(Thumbnail, InfoInputGetsALabel) {
    QEngGenericHeader info = raster(8, 1, 16, 1);
    info.type = QENG_HDR_TYPE_INFO;
    const Outcome o = run(Op("thumbnail", Args().ints("size:ii", {24, 10})), Input{hs(info), Bytes(16, 7)}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 24u);
    EXPECT_EQ(o.header().dims[1], 10u);
    // The label's created image: grey, black, and the text in its default black on it.
    EXPECT_EQ(o.header().photometry, QENG_COLOR_GRAY_LINEAR);
    EXPECT_EQ(o.header().imageParts, 1u);
    ASSERT_EQ(o.rows().size(), 240u * (1 + o.header().maskParts));
    for (unsigned y = 0; y < 10; ++y)
        EXPECT_EQ(Bytes(o.rows().begin() + long(y * 24 * (1 + o.header().maskParts)),
                        o.rows().begin() + long(y * 24 * (1 + o.header().maskParts) + 24)),
                  Bytes(24, 0));
}

// The graph calls say no more than that a node could not be added or run, so memory running
// out inside them surfaces as the graph's "QE-09" or a node's "QE-10" (or a stand-in's own
// refusal), not as "QE-06". Results and leaks are still judged.
TEST_F(Thumbnail, AllocationWalk) {
    QEngGenericHeader h = raster(8, 1, 130, 70);
    const Bytes in = scaletest::random_bytes(130 * 70, 5);
    const KnownFaults composite = {{"QE-09: ", "QE-10: "}};
    for (const char* l : {"size", "quality"}) {
        SCOPED_TRACE(l);
        const Walk w = walk_allocations(Op("thumbnail", level(l).ints("size:ii", {20, 20}).ints("pad:#i", {9})),
                                        {Input{hs(h), in}}, 0, composite);
        EXPECT_TRUE(w.completed);
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
