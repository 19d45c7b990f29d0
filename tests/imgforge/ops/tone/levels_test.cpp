// levels: the graph it builds into a test's own graph, read back node by node; its output
// equal to its nodes run by hand; the posterizing curves against NumPy (levels_model.py) in
// every feed; the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../colour/colour_runner.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_state.h"
#include "qflow.h"
#include "flow/graph.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The interleave is left to the default of optest::raster, which levels accepts; the refusals pass
// QENG_INTERLEAVE_PIXEL themselves to get a header it turns down.
QEngGenericHeader grey(unsigned depth, unsigned parts, unsigned width, unsigned lines) {
    return optest::raster(depth, parts, width, lines);
}

// What build_nested read back, copied into strings so that it outlives the graph and the state. An
// empty output means that nothing feeds the node's output port.
struct Built {
    int init = 0;
    std::string message;
    std::vector<std::string> nodes;  // "<source>: <operation> <name>=<value>", in order
    std::string output;              // the node feeding the output
};

// What feeds a node's input 0: "input" for the parent's port, else the node's operation.
std::string source_of(const QFlowNode* n, const QFlowNode* parent) {
    // Each link from the input to its upstream end may be null, so an unwired node reads as "?"
    // and fails the comparison of nodes instead of crashing the test.
    if (n->inputs.empty() || n->inputs[0] == nullptr || n->inputs[0]->end == nullptr ||
        n->inputs[0]->end->upstream == nullptr)
        return "?";
    const QFlowNode* up = n->inputs[0]->end->upstream->node;
    return up == parent ? "input" : up->operation;
}

// Starts levels as node "lv" of a test graph and reads back what it added under it.
Built build_nested(QEngGenericHeader& h, const optest::Args& args) {
    Built b;
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* lv = nullptr;
    EXPECT_EQ(QFlow_DAGAddQEng(g, "lv", "levels", nullptr, 0, &lv, 0), 0);
    // The list of headers ends at the null pointer. It is passed by address, so it has to stay in
    // scope through the init call.
    QEngHeaderStruct* list[2] = {optest::hs(h), nullptr};
    optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0};
    const optest::Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    // These entries hand levels the graph and its own node, so what it builds can be found among
    // the children of lv.
    argv.insert(argv.end(), {reinterpret_cast<QEngWord>("qflow:v"), reinterpret_cast<QEngWord>(g), 0,
                             reinterpret_cast<QEngWord>("qflow_engine:v"), reinterpret_cast<QEngWord>(lv), 0});
    // The end mark goes in last, after the case's entries and the graph's.
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    b.init = QEngCallInitByName("levels", argv.data(), &st);
    // The message is copied here, before QEngCallEnd ends the state it is read from.
    if (st != nullptr && QEngGetErrorMsg(st) != nullptr) b.message = QEngGetErrorMsg(st);
    for (const QFlowNode* c : lv->children) {
        std::string t = source_of(c, lv) + ": " + c->operation;
        for (int i = 0; i < QFParams_GetCount(&c->params); ++i) {
            const QFParamPair* p = QFParams_Get(&c->params, i);
            std::string v = p->value ? p->value : "";
            // Long values are cut to 12 characters, so a curve table is compared by its start
            // only: the poster case expects a quote, four zeros and their separators, then the
            // dots.
            if (v.size() > 12) v = v.substr(0, 12) + "...";
            t += std::string(" ") + p->name + "=" + v;
        }
        b.nodes.push_back(t);
    }
    // The output is traced backwards from the node's port to whatever feeds it; "input" would mean
    // that the port is wired straight through with no node between.
    const QFlowPortEnd* e = !lv->outputs.empty() && lv->outputs[0] ? lv->outputs[0]->end : nullptr;
    if (e != nullptr && e->upstream != nullptr) b.output = e->upstream->node == lv ? "input" : e->upstream->node->operation;
    // The state was given pointers to g and lv, so it is ended before the graph is deleted.
    if (st != nullptr) QEngCallEnd(st);
    QFlow_Delete(g);
    return b;
}

class Levels : public optest::EngineTest {};

TEST_F(Levels, GraphsOfTheCases) {
    using A = optest::Args;
    struct Case {
        const char* what;
        unsigned depth, parts;
        A args;
        std::vector<std::string> nodes;
        const char* output;
    };
    // Counts for floyd round up to a power of two, and convert gets its exponent: 3 becomes 4 and
    // 2 bits, 20000 becomes 32768 and 15 bits. When the exponent equals the depth, as with 256 on
    // 8 bits, there is no convert. For three parts, floyd keeps the list as given (2 16) while
    // convert gets one entry a part (1 4 4). With threshold the number is passed on unrounded and
    // the result is 1 bit.
    const Case cases[] = {
        {"no arguments", 8, 1, A(), {"input: floyd levels= 2", "floyd: convert to= 1"}, "convert"},
        {"4 levels", 8, 1, A().ints("levels:#i", {4}), {"input: floyd levels= 4", "floyd: convert to= 2"}, "convert"},
        {"3 levels round to 4", 8, 1, A().ints("levels:#i", {3}), {"input: floyd levels= 4", "floyd: convert to= 2"},
         "convert"},
        {"256 levels keep the depth", 8, 1, A().ints("levels:#i", {256}), {"input: floyd levels= 256"}, "floyd"},
        {"20000 levels on 16 bits", 16, 1, A().ints("levels:#i", {20000}),
         {"input: floyd levels= 32768", "floyd: convert to= 15"}, "convert"},
        {"a count per separation, the last repeated", 8, 3, A().ints("levels:#i", {2, 16}),
         {"input: floyd levels= 2 16", "floyd: convert to= 1 4 4"}, "convert"},
        {"threshold 100", 8, 1, A().flag("threshold:").ints("levels:#i", {100}),
         {"input: threshold levels= 100", "threshold: convert to= 1"}, "convert"},
        {"poster 4", 8, 1, A().flag("poster:").ints("levels:#i", {4}), {"input: trc trc=\" 0, 0, 0, 0..."}, "trc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = grey(c.depth, c.parts, 16, 4);
        const Built b = build_nested(h, c.args);
        EXPECT_EQ(b.init, 1) << b.message;
        EXPECT_EQ(b.nodes, c.nodes);
        EXPECT_EQ(b.output, c.output);
    }
}

TEST_F(Levels, Refusals) {
    using A = optest::Args;
    QEngGenericHeader g8 = grey(8, 1, 16, 4), g16 = grey(16, 1, 16, 4),
                      pixel = optest::raster(8, 3, 16, 4, QENG_INTERLEAVE_PIXEL);
    struct Case {
        const char* what;
        QEngGenericHeader* h;
        A args;
        const char* message;
    };
    // The limit is two to the depth: 256 on 8 bits, 65536 on 16. The poster case uses the 16-bit
    // header because 300 levels fit that depth, so only the curve's own limit of 256 can refuse
    // them.
    const Case cases[] = {
        {"300 levels on 8 bits", &g8, A().ints("levels:#i", {300}), "QE-02: QEngLevels: 300 levels exceed the 256 a part holds."},
        {"65537 levels on 16 bits", &g16, A().ints("levels:#i", {65537}),
         "QE-02: QEngLevels: 65537 levels exceed the 65536 a part holds."},
        {"a poster of 300 levels", &g16, A().flag("poster:").ints("levels:#i", {300}),
         "QE-02: QEngLevels: 300 levels exceed the 256 a posterizing curve holds."},
        {"threshold with poster", &g8, A().flag("threshold:").flag("poster:"),
         "QE-02: QEngLevels: threshold and poster exclude each other."},
        {"pixel interleave", &pixel, A(), "QE-04: Input image must be scanline interleaved."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The input carries no rows, since the refusal has to come from init, before data is
        // needed.
        const Outcome r = optest::run(optest::Op("levels", c.args), optest::Input{optest::hs(*c.h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    const Outcome two = optest::run(optest::Op("levels"), {optest::Input{optest::hs(g8), {}}, optest::Input{optest::hs(g8), {}}}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-04: Can only process one input image.");
}

using colourtest::noise;

TEST_F(Levels, OutputsEqualTheirNodesRunByHand) {
    using A = optest::Args;
    struct Case {
        const char* what;
        A args;
        std::vector<std::pair<const char*, A>> steps;
    };
    // The convert steps spell out the repeated last count: levels 4 and 8 over three parts give 2,
    // 3 and 3 bits.
    const Case cases[] = {
        {"diffusion to 2 levels", A(), {{"floyd", A().ints("levels:#i", {2})}, {"convert", A().ints("to:#i", {1})}}},
        {"diffusion to 4 and 8 levels", A().ints("levels:#i", {4, 8}),
         {{"floyd", A().ints("levels:#i", {4, 8})}, {"convert", A().ints("to:#i", {2, 3, 3})}}},
        {"threshold", A().flag("threshold:").ints("levels:#i", {100}),
         {{"threshold", A().ints("levels:#i", {100})}, {"convert", A().ints("to:#i", {1, 1, 1})}}},
    };
    QEngGenericHeader h = grey(8, 3, 45, 13);
    const Bytes rows = noise(optest::line_bytes(h) * 13, 105);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes want = rows;
        std::vector<optest::HeaderPtr> keep;
        QEngHeaderStruct* at = optest::hs(h);
        optest::RunOptions copy;
        copy.copy_headers = true;
        // Each step's rows and header become the next step's input, so after the loop want and at
        // describe the result levels must match.
        for (const auto& [op, args] : c.steps) {
            Outcome one = optest::run(optest::Op(op, args), {{at, want}}, 0, copy);
            ASSERT_TRUE(one.ok()) << op << ": " << one.message;
            want = one.rows();
            // The next run reads the header through at, so keep owns every copy until the case is
            // finished.
            keep.push_back(std::move(one.outputs[0].copy));
            at = keep.back().get();
        }
        const Outcome got = optest::expect_feeds(optest::Op("levels", c.args), {{optest::hs(h), rows}}, want);
        EXPECT_EQ(got.header().bitsPerSample[0], at->bitsPerSample[0]);
    }
}

TEST_F(Levels, PosterCurvesAgainstNumPy) {
    const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/levels_model.py");
    // The exact count stops the test from passing on an empty or shortened list of cases.
    ASSERT_EQ(cases.size(), 5u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = grey(8, unsigned(c.number("parts")), unsigned(c.number("width")), unsigned(c.number("lines")));
        std::vector<int> levels;
        for (long v : c.numbers("levels")) levels.push_back(int(v));
        optest::expect_feeds(optest::Op("levels", optest::Args().flag("poster:").ints("levels:#i", levels)),
                             {optest::Input{optest::hs(h), c.bytes("in")}}, c.bytes("out"));
    }
}

}  // namespace
