// unsharpmask: its one filter node and kernel text read back from a node of the test's own
// graph; its output against the SciPy model of the convolution filter's real mode with
// that kernel (unsharpmask_model.py, whose text Python's "%.6f" writes) and against filter
// run alone, in every feed; box sizes up to 31 x 31; the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "../geometry/graph_testing.h"
#include "composite_nodes.h"
#include "filter_images.h"
#include "optest.h"

namespace {

using compositenodes::nodes_of;
using optest::Bytes;
using optest::Outcome;
using filterimages::Image;
using filterimages::ints;

// Checks unsharpmask as a thin layer over filter: nodes_of shows the kernel text it writes, and
// runs show that the text gives the same bytes through either operation. The model's cases feed
// both, turned into arguments by unsharp, and the static list here loads them once for the tests
// that share it. SciPy's output is the looser, independent check. The other tests cover use inside
// a caller's graph, refused arguments and failing allocations.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        optest::model_cases("tests/imgforge/ops/filters/unsharpmask_model.py");
    return cases;
}

// The doubles "bias:f" entries point at, kept for the test program's life.
const double* held(double v) {
    // A deque, because push_back leaves its existing elements where they are; a vector would move
    // them when it grows, and pointers handed out earlier would dangle.
    static std::deque<double> values;
    values.push_back(v);
    return &values.back();
}

optest::Args unsharp(const optest::Case& c) {
    optest::Args a;
    // Entries the case lacks are left out, so the operation's own defaults apply. The bias goes in
    // as the address of a double, which is why held has to keep the value.
    if (c.has("bias"))
        a.raw({reinterpret_cast<QEngWord>("bias:f"), reinterpret_cast<QEngWord>(held(std::strtod(c.at("bias").c_str(), nullptr))), 0});
    if (c.has("kernal")) a.ints("kernal:ii", ints(c.numbers("kernal")));
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    return a;
}

// The words passed in carry their own trailing space, so the text ends in one, as the node's
// kernel text does.
std::string repeat(const std::string& word, int n) {
    std::string t;
    for (int k = 0; k < n; ++k) t += word;
    return t;
}

class UnsharpMask : public optest::EngineTest {};

TEST_F(UnsharpMask, OneFilterNodeWithTheKernelText) {
    Image in(8, 1, 20, 10);
    const compositenodes::Nodes d = nodes_of("unsharpmask", {}, in.get());
    EXPECT_EQ(d.init, 1) << d.message;
    // 12 + 1 + 12 coefficients of a 5 x 5 box. The figures are those of a bias of 0.75: 0.75 / 25
    // = 0.03 around the centre and 1 + 0.75 - 0.03 = 1.72 on it, which sum to 1. Bias 1 on 3 x 3
    // gives 1 / 9 and 2 - 1 / 9 below.
    const std::string five = "5 5 " + repeat("-0.030000 ", 12) + "1.720000 " + repeat("-0.030000 ", 12);
    EXPECT_EQ(d.rows, (std::vector<std::string>{"filter file=\"" + five + "\""}));
    EXPECT_EQ(d.sources, (std::vector<std::vector<std::string>>{{"in"}}));
    EXPECT_EQ(d.output, "#0");

    optest::Args a;
    a.raw({reinterpret_cast<QEngWord>("bias:f"), reinterpret_cast<QEngWord>(held(1.0)), 0});
    a.ints("kernal:ii", {3, 3});
    a.ints("window:wi", {2, 3, 9, 4});
    const compositenodes::Nodes t = nodes_of("unsharpmask", a, in.get());
    const std::string three = "3 3 " + repeat("-0.111111 ", 4) + "1.888889 " + repeat("-0.111111 ", 4);
    EXPECT_EQ(t.rows, (std::vector<std::string>{"filter window=2 3 9 4 file=\"" + three + "\""}));

    static const double quarter[4] = {0.25, 0, 0.5, 0.125};
    optest::Args f({reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(quarter), 0});
    // In a 1 x 1 box the bias cancels, 1 + b - b / 1 = 1, so the kernel is a single 1.
    f.ints("kernal:ii", {1, 1});
    EXPECT_EQ(nodes_of("unsharpmask", f, in.get()).rows,
              (std::vector<std::string>{"filter fwindow=0.250000 0.000000 0.500000 0.125000 file=\"1 1 1.000000 \""}));
}

TEST_F(UnsharpMask, AgainstTheSciPyModelAndFilterAlone) {
    const auto& cases = model_cases();
    ASSERT_EQ(cases.size(), 8u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(8, 1, unsigned(c.number("width")), unsigned(c.number("lines")));
        // The node's text is the model's.
        const compositenodes::Nodes n = nodes_of("unsharpmask", unsharp(c), in.get());
        ASSERT_EQ(n.rows.size(), 1u);
        // The closing quote is part of the search, so a text that merely starts like the model's
        // does not pass.
        EXPECT_NE(n.rows[0].find("file=\"" + c.at("text") + "\""), std::string::npos) << n.rows[0];
        optest::Args f;
        f.text("file:s", c.at("text"));
        if (c.has("window")) f.ints("window:wi", ints(c.numbers("window")));
        // filter gets the model's text and the same window; its rows are then what unsharpmask has
        // to match exactly in the feeds.
        const Outcome alone = optest::run(optest::Op("filter", f), optest::Input{in.get(), c.bytes("in")}, 0);
        ASSERT_TRUE(alone.ok()) << alone.message;
        const Outcome o =
            optest::expect_feeds(optest::Op("unsharpmask", unsharp(c)), {optest::Input{in.get(), c.bytes("in")}},
                                 alone.rows());
        // Against SciPy: a few samples may differ by 1 (the sum's order), none by more.
        const Bytes& want = c.bytes("out");
        ASSERT_EQ(o.rows().size(), want.size());
        std::size_t off = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_LE(std::abs(int(o.rows()[i]) - int(want[i])), 1) << "sample " << i;
            off += o.rows()[i] != want[i];
        }
        // Whole-number division: 2000 samples allow 20 to be off, fewer than 100 allow none.
        EXPECT_LE(off, want.size() / 100);
        // With bias 0 the kernel is 1 at the centre and 0 elsewhere; on a flat image the
        // coefficients' sum of 1 gives the sample back. The names must stay equal to the model's,
        // since they select this check.
        if (c.name() == "bias 0 keeps the image" || c.name() == "a flat image stays flat") {
            EXPECT_EQ(o.rows(), c.bytes("in"));
        }
    }
}

// As a node of a caller's graph, unsharpmask gives the bytes it gives alone, in every run
// mode.
TEST_F(UnsharpMask, InACallersGraph) {
    flowtest::Registration ops;
    ASSERT_TRUE(ops.ok());
    optest::Args a;
    a.ints("kernal:ii", {7, 5});
    // The kernel size is given twice, as an argument and as graph text, and the two must agree.
    graphtest::expect_same_in_a_graph("unsharpmask", a, {{"kernal", "7 5"}}, 53, 41);
}

TEST_F(UnsharpMask, Refusals) {
    struct Case {
        const char* what;
        std::vector<int> kernal;
        const char* message;
    };
    // 1025 x 1024 is 1049600, just 1024 over the limit of 1048576; the product counts, not either
    // side alone.
    const Case cases[] = {
        {"a width of 0", {0, 5}, "QE-02: The kernel width and height must be at least 1"},
        {"a negative height", {5, -3}, "QE-02: The kernel width and height must be at least 1"},
        {"past 2^20 coefficients", {1025, 1024}, "QE-02: The kernel may have at most 1048576 coefficients"},
    };
    Image in(8, 1, 20, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::Args a;
        a.ints("kernal:ii", c.kernal);
        const compositenodes::Nodes n = nodes_of("unsharpmask", a, in.get());
        EXPECT_EQ(n.init, -1);
        EXPECT_EQ(n.message, c.message);
        EXPECT_TRUE(n.rows.empty());
    }
    optest::Args infinite;
    infinite.raw({reinterpret_cast<QEngWord>("bias:f"), reinterpret_cast<QEngWord>(held(HUGE_VAL)), 0});
    EXPECT_EQ(nodes_of("unsharpmask", infinite, in.get()).message,
              "QE-02: The amount of sharpening must be a finite number");
    const compositenodes::Nodes none = nodes_of("unsharpmask", {}, in.get(), 0);
    EXPECT_EQ(none.init, -1);
    EXPECT_EQ(none.message, "QE-120: Requires one input header");
}

TEST_F(UnsharpMask, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(1);
    Image in(8, 1, unsigned(c.number("width")), unsigned(c.number("lines")));
    // Memory running out inside the graph calls surfaces as the graph's "QE-09" or the
    // node's "QE-10".
    const optest::KnownFaults composite = {{"QE-09: ", "QE-10: "}};
    const optest::Walk w = optest::walk_allocations(optest::Op("unsharpmask", unsharp(c)),
                                                    {optest::Input{in.get(), c.bytes("in")}}, 5, composite);
    // Without at least one failed allocation the walk would have proved nothing, even if it
    // completed.
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
