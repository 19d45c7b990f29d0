// smartfilter: the nodes it adds under a node of the test's own graph, as a table of
// filter texts and methods; its output against the same nodes run alone, and with a tag
// map against a NumPy pick per tag of the branches run alone (smartfilter_model.py), where
// one node runs directly as where its graph runs; the refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../geometry/graph_testing.h"
#include "composite_nodes.h"
#include "core/shapes/composite.h"
#include "filter_images.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using compositenodes::nodes_of;
using optest::Bytes;
using optest::Outcome;
using filterimages::Image;

// A kernel text is its two sizes followed by that many coefficients, here 3 x 3 = 9. This kernel
// and the next are neither boxes nor tents, so they stay filter nodes and do not turn into blur or
// pyramid.
const char* const sharpen = "3 3 0 -1 0 -1 5 -1 0 -1 0";
const char* const corners = "3 3 1 0 1 0 1 0 1 0 1";
// The numbers are kernel indices, counted from 0 in the order of the filter texts. A filter node
// takes this map unchanged, but nselector has the unfiltered image as its input 0, so there each
// index goes up by one: "0: Function.Picture" becomes "1: Function.Picture".
const char* const tag_map = "0: Function.Picture, 1: Function.Text";

// Single spaces and none at the end, because NodeTable compares the rebuilt kernel text character
// by character.
std::string ones(int n) {
    std::string t;
    for (int k = 0; k < n; ++k) t += k == 0 ? "1" : " 1";
    return t;
}

// A null method or map leaves that option out, which is not the same as naming one: without a
// method, kernels of whole numbers get the fast flag, and with "cust" they do not.
optest::Args smart(std::vector<std::string> filters, const char* method = nullptr, const char* map = nullptr) {
    optest::Args a;
    a.texts("filter:#s", std::move(filters));
    if (method != nullptr) a.text("method:s", method);
    if (map != nullptr) a.text("omegatag:s", map);
    return a;
}

class SmartFilter : public optest::EngineTest {};

TEST_F(SmartFilter, NodeTable) {
    // rows holds the added nodes as text, in order. sources lists the inputs of each row, where
    // "in" is the node smartfilter was called on and "#k" is row k, and output names the row that
    // gives the result. The three vary independently, so a right set of nodes wired wrongly still
    // fails.
    struct Case {
        const char* what;
        optest::Args args;
        std::vector<std::string> rows;
        std::vector<std::vector<std::string>> sources;
        std::string output;
    };
    const std::string q = "\"";
    // smart() covers only the filter, method and omegatag options, so bias, window and sigma are
    // added to its result afterwards.
    optest::Args biased = smart({"blur 3 3"});
    biased.ints("bias:i", {4});
    // With a window this tent goes to filter instead of pyramid, while the box below stays a blur
    // node that carries the window itself.
    optest::Args windowed = smart({"gaussian 3 3"});
    windowed.ints("window:wi", {1, 2, 10, 8});
    optest::Args boxed = smart({"blur 3 3"});
    boxed.ints("window:wi", {1, 2, 10, 8});
    // Method cust leaves fast off, so sigma is the only extra option expected in this row.
    optest::Args sigma = smart({"gaussian 5 5"}, "cust");
    sigma.ints("sigma:#i", {7, 3});
    // A gaussian text expands to the product of two binomial rows. Size 3 gives 1 2 1, which is
    // also a tent, so it becomes pyramid; size 5 gives 1 4 6 4 1, with 6 * 6 = 36 in the middle,
    // where a tent would have 1 2 3 2 1, so it stays a filter. Without a method, whole
    // coefficients bring the fast flag, and a single fractional one such as 1.5 drops it.
    const Case cases[] = {
        {"blur 5 5: one blur", smart({"blur 5 5"}), {"blur size=5 5"}, {{"in"}}, "#0"},
        {"gaussian 3 3 is a tent: pyramid", smart({"gaussian 3 3"}), {"pyramid size=3 3"}, {{"in"}}, "#0"},
        {"gaussian 5 5 is no tent: filter",
         smart({"gaussian 5 5"}),
         {"filter filter=" + q + "5 5 1 4 6 4 1 4 16 24 16 4 6 24 36 24 6 4 16 24 16 4 1 4 6 4 1" + q + " fast="},
         {{"in"}},
         "#0"},
        {"a 4 x 4 box with fast alone: filter, fast",
         smart({"4 4 " + ones(16)}, "fast"),
         {"filter filter=" + q + "4 4 " + ones(16) + q + " fast="},
         {{"in"}},
         "#0"},
        {"separate 1 x 3 and 3 x 1: two filters in a row",
         smart({"separate 1 3 1 2 1 3 1 1 2 1"}),
         {"filter filter=" + q + "1 3 1 2 1" + q + " fast=", "filter filter=" + q + "3 1 1 2 1" + q + " fast="},
         {{"in"}, {"#0"}},
         "#1"},
        {"two filters without a map: the first", smart({sharpen, corners}),
         {"filter filter=" + q + sharpen + q + " fast="}, {{"in"}}, "#0"},
        {"two plain filters with a map: one filter, both texts",
         smart({sharpen, corners}, nullptr, tag_map),
         {"filter filter=" + q + sharpen + q + " " + q + corners + q + " fast= omegatag=" + q + tag_map + q},
         {{"in"}},
         "#0"},
        {"blur and a plain filter with a map: two branches and nselector",
         smart({"blur 3 3", sharpen}, nullptr, tag_map),
         {"blur size=3 3", "filter filter=" + q + sharpen + q + " fast=",
          "nselector omegatag=" + q + "1: Function.Picture, 2: Function.Text" + q},
         {{"in"}, {"in"}, {"in", "#0", "#1"}},
         "#2"},
        {"a map of tag names alone names kernel 0: input 1 of nselector",
         smart({"gaussian 3 3", sharpen}, nullptr, "Function.Text"),
         {"pyramid size=3 3", "filter filter=" + q + sharpen + q + " fast=", "nselector omegatag=" + q + "1: Function.Text" + q},
         {{"in"}, {"in"}, {"in", "#0", "#1"}},
         "#2"},
        {"fractional coefficients: no fast", smart({"3 3 0.1 0.2 0.1 0.2 0.5 0.2 0.1 0.2 0.1"}),
         {"filter filter=" + q + "3 3 0.1 0.2 0.1 0.2 0.5 0.2 0.1 0.2 0.1" + q}, {{"in"}}, "#0"},
        {"words as coefficients read as 0, numbers rebuilt", smart({"3\t3 +1 x 1\n1 2e0 1 1 1 1.50"}),
         {"filter filter=" + q + "3 3 1 0 1 1 2 1 1 1 1.5" + q}, {{"in"}}, "#0"},
        {"a plain tent text: pyramid", smart({"3 3 1 2 1 2 4 2 1 2 1"}), {"pyramid size=3 3"}, {{"in"}}, "#0"},
        {"an even box: blur", smart({"4 2 1 1 1 1 1 1 1 1"}), {"blur size=4 2"}, {{"in"}}, "#0"},
        {"method cust: blur and pyramid, no fast", smart({"blur 3 3"}, "cust"), {"blur size=3 3"}, {{"in"}},
         "#0"},
        {"method cust: a whole kernel without fast", smart({sharpen}, "cust"), {"filter filter=" + q + sharpen + q},
         {{"in"}}, "#0"},
        {"method sse2: no custom, so a tent is a filter", smart({"gaussian 3 3"}, "sse2"),
         {"filter filter=" + q + "3 3 1 2 1 2 4 2 1 2 1" + q}, {{"in"}}, "#0"},
        {"method fast-cust", smart({"gaussian 3 3"}, "fast-cust"), {"pyramid size=3 3"}, {{"in"}}, "#0"},
        {"a bias keeps a box a convolution", biased, {"filter filter=" + q + "3 3 1 1 1 1 1 1 1 1 1" + q + " fast= bias=4"},
         {{"in"}}, "#0"},
        {"a window keeps a tent a convolution", windowed,
         {"filter filter=" + q + "3 3 1 2 1 2 4 2 1 2 1" + q + " fast= window=1 2 10 8"}, {{"in"}}, "#0"},
        {"blur takes the window", boxed, {"blur size=3 3 window=1 2 10 8"}, {{"in"}}, "#0"},
        {"sigma reaches filter", sigma,
         {"filter filter=" + q + "5 5 1 4 6 4 1 4 16 24 16 4 6 24 36 24 6 4 16 24 16 4 1 4 6 4 1" + q + " sigma=7 3"},
         {{"in"}}, "#0"},
        {"quotes and percents of a map are escaped", smart({"blur 3 3", sharpen}, nullptr, "0: a\"b%c"),
         {"blur size=3 3", "filter filter=" + q + sharpen + q + " fast=", "nselector omegatag=" + q + "1: a%\"b%%c" + q},
         {{"in"}, {"in"}, {"in", "#0", "#1"}},
         "#2"},
    };
    // Only the header is passed on, no rows. This test judges which nodes are built; the bytes
    // they give are compared in the tests below.
    Image in(8, 1, 40, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const compositenodes::Nodes n = nodes_of("smartfilter", c.args, in.get());
        EXPECT_EQ(n.init, 1) << n.message;
        EXPECT_EQ(n.rows, c.rows);
        EXPECT_EQ(n.sources, c.sources);
        EXPECT_EQ(n.output, c.output);
    }
}

// The same seed gives the same rows, so the expected bytes and the run under test can share one
// input.
Bytes random_rows(std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(bytes);
    for (auto& v : b) v = static_cast<unsigned char>(rng());
    return b;
}

// What one operation makes of rows alone, fed whole.
Bytes alone(const char* op, const optest::Args& args, QEngHeaderStruct* h, const Bytes& rows) {
    const Outcome o = optest::run(optest::Op(op, args), optest::Input{h, rows}, 0);
    // The function returns a value, so it has to use EXPECT: gtest's ASSERT macros need a function
    // that returns void.
    EXPECT_TRUE(o.ok()) << op << ": " << o.message;
    return o.rows();
}

// Set fast where smartfilter would give its filter node that flag, which NodeTable shows for
// kernels of whole numbers. Otherwise the two sides run with different settings.
optest::Args one_text(const char* spec, const std::string& text, bool fast = false) {
    optest::Args a;
    a.text(spec, text);
    if (fast) a.flag("fast:");
    return a;
}

// One node runs directly, two through the graph; with direct runs off every text runs its
// graph, with the same bytes.
TEST_F(SmartFilter, GivesWhatItsNodesGiveAlone) {
    Image in(8, 1, 45, 27);
    const Bytes rows = random_rows(in.line() * 27, 7);
    optest::Args size5, size3;
    size5.ints("size:ii", {5, 5});
    size3.ints("size:ii", {3, 3});
    // The kernel that "gaussian 5 5" must expand to, written out so that filter can be run on it
    // directly.
    const std::string g5 = "5 5 1 4 6 4 1 4 16 24 16 4 6 24 36 24 6 4 16 24 16 4 1 4 6 4 1";
    // The first pass of the separate case. Its rows are fed to the 3 x 1 pass under the same
    // header, which relies on filter keeping the image's size and depth.
    const Bytes first = alone("filter", one_text("file:s", "1 3 1 2 1", true), in.get(), rows);
    struct Case {
        const char* what;
        optest::Args args;
        Bytes want;
    };
    const Case cases[] = {
        {"blur 5 5", smart({"blur 5 5"}), alone("blur", size5, in.get(), rows)},
        {"gaussian 3 3", smart({"gaussian 3 3"}), alone("pyramid", size3, in.get(), rows)},
        {"gaussian 5 5", smart({"gaussian 5 5"}), alone("filter", one_text("file:s", g5, true), in.get(), rows)},
        {"separate", smart({"separate 1 3 1 2 1 3 1 1 2 1"}),
         alone("filter", one_text("file:s", "3 1 1 2 1", true), in.get(), first)},
        {"fractional", smart({"3 3 0.1 0.2 0.1 0.2 0.5 0.2 0.1 0.2 0.1"}),
         alone("filter", one_text("file:s", "3 3 0.1 0.2 0.1 0.2 0.5 0.2 0.1 0.2 0.1"), in.get(), rows)},
    };
    // The expected bytes were computed once, above, so both settings are held to the same result
    // and a difference between direct and graph runs shows up as a failure of one of them.
    for (const bool direct : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (direct ? ", direct runs" : ", graph runs"));
            // This has to be a named object: it then lives to the end of the iteration and covers
            // expect_feeds, where an unnamed temporary would be gone before the call.
            const imgforge::shape::DirectRuns runs(direct);
            optest::expect_feeds(optest::Op("smartfilter", c.args), {optest::Input{in.get(), rows}}, c.want);
        }
}

// Tag 1 is Function.Picture (kernel 0), tag 2 Function.Text (kernel 1), tag 0 neither.
TEST_F(SmartFilter, TaggedBranchesArePickedPerTag) {
    const unsigned W = 43, H = 25;
    Image in(8, 1, W, H, QENG_INTERLEAVE_SCANLINE, 0, 1, false, true);
    Bytes rows = random_rows(in.line() * H, 11);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) rows[y * 2 * W + W + x] %= 3;
    optest::Args size3;
    size3.ints("size:ii", {3, 3});
    optest::Case c;
    c.set("name", "blur 3 3 and a sharpening kernel by tag");
    c.set("width", long(W));
    c.set("lines", long(H));
    // One entry for each value a tag byte can take. -1 marks a tag that belongs to no branch;
    // map[1] = 0 sends tag 1 to branch0 and map[2] = 1 sends tag 2 to branch1, in step with
    // tag_map.
    std::vector<long> map(256, -1);
    map[1] = 0;
    map[2] = 1;
    c.set("map", map);
    c.put("in", rows);
    // Each branch runs over the whole image, tags included, and the choice is made afterwards. A
    // sample near a tag border is therefore filtered with neighbours of other tags.
    c.put("branch0", alone("blur", size3, in.get(), rows));
    c.put("branch1", alone("filter", one_text("file:s", sharpen, true), in.get(), rows));
    testsupport::TempDir dir;
    optest::write_cases(dir / "in.cases", {c});
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/smartfilter_model.py"),
                                  (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    const std::vector<optest::Case> picked = optest::read_cases(dir / "out.cases");
    ASSERT_EQ(picked.size(), 1u);
    // The branches differ from the input and from each other where the tags pick them.
    ASSERT_NE(picked[0].bytes("out"), rows);
    // A box and a plain kernel need different operations, so this run goes through two branches
    // and nselector, as in NodeTable.
    optest::expect_feeds(optest::Op("smartfilter", smart({"blur 3 3", sharpen}, nullptr, tag_map)),
                         {optest::Input{in.get(), rows}}, picked[0].bytes("out"));
    // Two plain kernels: filter picks them itself from the rebuilt texts.
    c.put("branch0", alone("filter", one_text("file:s", corners, true), in.get(), rows));
    // Only branch0 changed: corners is now kernel 0 and sharpen is still kernel 1, so the input,
    // the map and branch1 are used again. The model has to run once more before out.cases is read,
    // or the old picks would be compared.
    optest::write_cases(dir / "in.cases", {c});
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/smartfilter_model.py"),
                                  (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    optest::expect_feeds(optest::Op("smartfilter", smart({corners, sharpen}, nullptr, tag_map)),
                         {optest::Input{in.get(), rows}}, optest::read_cases(dir / "out.cases").at(0).bytes("out"));
}

// As a node of a caller's graph, smartfilter hangs its nodes under its own and gives the
// bytes it gives alone, in every run mode.
TEST_F(SmartFilter, InACallersGraph) {
    flowtest::Registration ops;
    ASSERT_TRUE(ops.ok());
    optest::Args sep = smart({"separate 1 3 1 2 1 3 1 1 2 1"});
    // The setting is given twice, as arguments for the run alone and as quoted text for the node
    // in the graph, and both must name the same filter. This one hangs two nodes in a row under
    // the caller's node, the box below only one.
    graphtest::expect_same_in_a_graph("smartfilter", sep, {{"filter", "\"separate 1 3 1 2 1 3 1 1 2 1\""}}, 61, 37);
    optest::Args box = smart({"blur 7 7"});
    graphtest::expect_same_in_a_graph("smartfilter", box, {{"filter", "\"blur 7 7\""}}, 61, 37);
}

TEST_F(SmartFilter, Refusals) {
    struct Case {
        const char* what;
        std::vector<std::string> filters;  // empty: no "filter" argument
        const char* message;
    };
    // Texts that cannot be read as kernels share this one message, whether a size, a coefficient,
    // a whole second kernel or the named file is at fault.
    const char* const bad = "QE-09: QEngSmartFilter: Error parsing filter";
    // 4096 coefficients of six characters each, with the sizes in front, make 24581 characters,
    // about three times the limit. The text is well formed, so only its length can be refused.
    std::string long_text = "64 64";
    for (int k = 0; k < 64 * 64; ++k) long_text += " 0.123";
    // The gaussian rows mark two separate limits: 36 is refused while the text is parsed, whereas
    // 35 is parsed and fails only because its 35 x 35 = 1225 coefficients make too long a text.
    const Case cases[] = {
        {"no filter", {}, "QE-06: QEngSmartFilter: Error allocating internal buffer"},
        {"an empty text", {" "}, bad},
        {"gaussian of width 0", {"gaussian 0 3"}, bad},
        {"gaussian past 35", {"gaussian 36 3"}, bad},
        {"gaussian without a height", {"gaussian 3"}, bad},
        {"blur of height 0", {"blur 3 0"}, bad},
        {"missing coefficients", {"3 3 1 1 1"}, bad},
        {"separate without its second kernel", {"separate 1 3 1 2 1"}, bad},
        {"an infinite coefficient", {"1 1 inf"}, bad},
        {"a missing file", {"/nonexistent/smart.txt"}, bad},
        {"a second text that does not read", {"blur 3 3", "3 x"}, bad},
        {"a rebuilt text past 8192 bytes", {long_text}, "QE-09: QEngSmartFilter: Kernel text passes 8192 bytes"},
        {"gaussian 35 35 is a text past 8192 bytes", {"gaussian 35 35"},
         "QE-09: QEngSmartFilter: Kernel text passes 8192 bytes"},
    };
    Image in(8, 1, 8, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::Args a;
        if (!c.filters.empty()) a.texts("filter:#s", c.filters);
        const compositenodes::Nodes n = nodes_of("smartfilter", a, in.get());
        EXPECT_EQ(n.init, -1);
        EXPECT_EQ(n.message, c.message);
        // A refusal must leave no node behind in the caller's graph, even where the first text was
        // good, as with "blur 3 3" followed by "3 x".
        EXPECT_TRUE(n.rows.empty());
    }
    // The last argument asks for two input headers. The filter text is a good one, so the number
    // of headers is the only thing left to refuse.
    const compositenodes::Nodes two = nodes_of("smartfilter", smart({"blur 3 3"}), in.get(), 2);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-120: QEngSmartFilter: Only one input header is expected");
}

// A text that is neither a kernel nor a known word is taken as the path of a file holding one.
// Line ends and tabs in the file count as plain separators, and the node texts are rebuilt with
// single spaces, so none of them show in the expected rows.
TEST_F(SmartFilter, AFilterFile) {
    testsupport::TempDir dir;
    const std::string text = "separate\r\n1 3 1 2 1\r\n3 1\t1 2 1\r\n";
    testsupport::write_file(dir / "sep.txt", Bytes(text.begin(), text.end()));
    Image in(8, 1, 40, 20);
    const compositenodes::Nodes n = nodes_of("smartfilter", smart({(dir / "sep.txt").string()}), in.get());
    EXPECT_EQ(n.init, 1) << n.message;
    EXPECT_EQ(n.rows, (std::vector<std::string>{"filter filter=\"1 3 1 2 1\" fast=", "filter filter=\"3 1 1 2 1\" fast="}));
}

// Convolutions only: a lookup of an operation that meets no memory reads as an absent
// operation, which for blur or pyramid would choose another node and other bytes.
TEST_F(SmartFilter, EveryAllocationFailureIsReportedAndLeaksNothing) {
    Image in(8, 1, 30, 9);
    const Bytes rows = random_rows(in.line() * 9, 3);
    // The graph calls say no more than that a node could not be added or run, so memory
    // running out inside them surfaces as the graph's "QE-09" or a node's "QE-10". Results
    // and leaks are still judged.
    const optest::KnownFaults composite = {{"QE-09: ", "QE-10: "}};
    // Two filters run their graph, one filter runs directly.
    for (const char* text : {"separate 1 3 1 -1 1 3 1 1 0 1", "3 3 1 -1 1 -1 5 -1 1 -1 1"}) {
        // The factors 1 -1 1 and 1 0 1 and the 3 x 3 kernel are neither boxes nor tents, so no
        // text here can lead to blur or pyramid.
        SCOPED_TRACE(text);
        const optest::Walk w = optest::walk_allocations(optest::Op("smartfilter", smart({text})),
                                                        {optest::Input{in.get(), rows}}, 4, composite);
        // A walk in which no allocation failed would prove nothing, and one that stopped early
        // would leave later allocations untried, so both are checked.
        EXPECT_GT(w.failed, 0);
        EXPECT_TRUE(w.completed);
    }
}

}  // namespace
