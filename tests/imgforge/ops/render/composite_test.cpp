// shadow, softedge and sheenprint: the graphs they build, in a caller's graph and in one
// of their own, read back node by node (operation, parameter texts in order, links) against
// the nodes their descriptions call for; their refusals; a failing node's text taken up
// again when the state ends; whole runs judged by NumPy (composite_model.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "flow/graph.h"
#include "ops/render/composite.h"
#include "optest.h"
#include "qeng_color.h"
#include "qflow.h"
#include "render_testing.h"
#include "testsupport.h"

namespace {

using optest::Args;
using optest::Bytes;
using optest::Input;
using optest::Op;
using optest::Outcome;
using optest::Words;

// The fixture adds nothing to EngineTest; its name groups the tests of the three operations.
class Composite : public optest::EngineTest {};

// An entry of doubles ("f", "ff"), each value by its own pointer, held for the program.
Args reals(Args a, const char* spec, std::vector<double> values) {
    // The words built below hold addresses of the doubles, and the Args returned outlives this
    // call, so the values need a home that lasts. A deque keeps its elements in place when another
    // is pushed; in a vector of vectors, growth could move the elements about. Nothing is ever
    // taken out.
    static std::deque<std::vector<double>> held;
    held.push_back(std::move(values));
    // An entry is the spec, one pointer for each value, then 0 as its end. "dres:ff" with {1200,
    // 600} becomes four words: the spec, the address of 1200, the address of 600, and 0. The
    // number of values must match the letters after the colon, which nothing here checks.
    Words w = {reinterpret_cast<QEngWord>(spec)};
    for (const double& v : held.back()) w.push_back(reinterpret_cast<QEngWord>(&v));
    w.push_back(0);
    return a.raw(w);
}

// A header for a test image. Masks come on top of the image parts: grey with one mask is a raster
// of two parts, of which imageParts claims 1 and maskParts 1; RGB without masks has three parts
// and no mask.
QEngGenericHeader image(unsigned pixels, unsigned lines, int photometry = QENG_COLOR_GRAY_LINEAR, unsigned masks = 0,
                        unsigned depth = 8, int interleave = QENG_INTERLEAVE_SCANLINE) {
    const unsigned parts = photometry == QENG_COLOR_RGB_LINEAR ? 3 : 1;
    QEngGenericHeader h = optest::raster(depth, parts + masks, pixels, lines, interleave);
    h.imageParts = parts;
    h.maskParts = masks;
    h.photometry = photometry;
    // This comes last, after the parts and photometry are set, so that the byte counts are filled
    // in from the finished header.
    QEngHeaderFillInBytes(optest::hs(h));
    return h;
}

// The nodes an operation added, in the order added.
struct Listing {
    // What the set-up returned: 1 when it succeeded, -1 when it was refused.
    int init = 0;
    // The state's error text, copied so that it outlives the state; empty when there was no state
    // or no text.
    std::string message;
    std::vector<std::string> rows;                  // "operation name=value ..."
    // An input that nothing feeds is written "-", and one fed by a node outside the listing "?". A
    // node without inputs, such as pattern, has an empty list.
    std::vector<std::vector<std::string>> sources;  // per node and input: "in.<port>" or "#<node>"
    std::string output;                             // the node feeding the operation's output 0
};

// Decides whether build passes the operation a graph and its node there, or leaves both out so
// that the operation must make a graph of its own.
enum class Where { callers_graph, own_graph };

// Turns the children of parent into text that can be compared. Nodes are known by their place
// among the children, so the order in which an operation adds its nodes is part of what the tests
// check: one more node in the middle renumbers the later ones.
void read_nodes(const QFlowNode* parent, Listing& l) {
    // Names the source of a link. The parent itself stands for the operation's own inputs, so its
    // port 1 reads "in.1". A sibling reads "#" and its index, with the port added only when it is
    // not 0: port 0 of the third child is "#2", port 1 of it "#2.1".
    auto name_of = [&](const QFlowPortEnd* up) -> std::string {
        if (up == nullptr) return "-";
        if (up->node == parent) return "in." + std::to_string(up->port);
        for (std::size_t k = 0; k < parent->children.size(); ++k)
            if (parent->children[k] == up->node) return "#" + std::to_string(k) + (up->port != 0 ? "." + std::to_string(up->port) : "");
        return "?";
    };
    for (const QFlowNode* c : parent->children) {
        std::string row = c->operation;
        // Parameters are joined in their stored order, so a change of order fails a comparison
        // too. One with a null value prints as its name and a bare "=", which is how flags such as
        // "scanline=" or "expert=" appear in the expected rows.
        for (int k = 0; k < QFParams_GetCount(&c->params); ++k) {
            const QFParamPair* p = QFParams_Get(&c->params, k);
            row += std::string(" ") + p->name + "=" + (p->value != nullptr ? p->value : "");
        }
        l.rows.push_back(row);
        std::vector<std::string> from;
        // Both the slot and its end may be null, and either case reads as an unfed input, "-".
        for (const auto& slot : c->inputs) from.push_back(name_of(slot && slot->end ? slot->end->upstream : nullptr));
        l.sources.push_back(from);
    }
    // Without a connected output 0 the field stays empty, which matches no expected "#<node>" and
    // so fails the comparison.
    if (!parent->outputs.empty() && parent->outputs[0] && parent->outputs[0]->end)
        l.output = name_of(parent->outputs[0]->end->upstream);
}

// Runs op's set-up over headers; in a caller's graph the nodes are read under the op's
// node there, in its own graph under that graph's root (which the set-up has started).
Listing build(const char* op, std::vector<QEngHeaderStruct*> headers, const Args& args, Where where) {
    // The set-up is called directly, without running any image data through it: the listing shows
    // what was built, not what it computes.
    Listing l;
    // The null ends the header list. It has to go in before headers.data() is taken below, since
    // the push may move the array. The vector is a copy, so the caller's own list keeps its
    // length.
    headers.push_back(nullptr);
    auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    Words argv = {w("input:h"), w(headers.data()), 0};
    // The case's own entries follow the input entry, and the graph entries, if any, come after
    // them; QENG_ARGV_END must stay the last word of all.
    const Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    QFlow* g = nullptr;
    QFlowNode* node = nullptr;
    // The operation gets a node of its own in the caller's graph, added without arguments. Passing
    // both the graph and that node is what makes it build there, and the nodes it adds become
    // children of that node.
    if (where == Where::callers_graph) {
        EXPECT_EQ(QFlow_New(&g), 0);
        EXPECT_EQ(QFlow_DAGAddQEng(g, "op", op, nullptr, 0, &node, 0), 0);
        argv.insert(argv.end(), {w("qflow:v"), w(g), 0, w("qflow_engine:v"), w(node), 0});
    }
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    l.init = QEngCallInitByName(op, argv.data(), &st);
    // The text is copied now, because the state it belongs to is ended before this function
    // returns.
    if (st != nullptr && QEngGetErrorMsg(st) != nullptr) l.message = QEngGetErrorMsg(st);
    const QFlowNode* parent = node;
    // The operation's own graph can be reached only through its state, so it must be read while
    // the state is still alive. If there is no such graph, parent is null and the listing stays
    // empty.
    if (where == Where::own_graph) {
        QFlow* own = imgforge::render::composite::own_graph_of(st);
        parent = own != nullptr ? QFlow_DAGGetRootInst(own) : nullptr;
    }
    if (parent != nullptr) read_nodes(parent, l);
    // By now the listing holds only copied strings, so ending the state and deleting the graph
    // leave it intact. The state goes first, before the graph it was given to build in.
    if (st != nullptr) QEngCallEnd(st);
    QFlow_Delete(g);
    return l;
}

// One set of arguments and the graph it must give. The inputs are pointers to headers that belong
// to the test, which must therefore outlive its list of cases.
struct GraphCase {
    std::string what;
    const char* op;
    std::vector<QEngGenericHeader*> inputs;
    Args args;
    std::vector<std::string> rows;
    std::vector<std::vector<std::string>> sources;
    std::string output;
};

// Builds each case twice and expects the same rows, links and output both times: where the graph
// lives must not change what is in it.
void expect_graphs(const std::vector<GraphCase>& cases) {
    for (const GraphCase& c : cases)
        for (Where where : {Where::callers_graph, Where::own_graph}) {
            SCOPED_TRACE(c.what + (where == Where::own_graph ? ", own graph" : ", caller's graph"));
            std::vector<QEngHeaderStruct*> headers;
            for (QEngGenericHeader* h : c.inputs) headers.push_back(optest::hs(*h));
            const Listing l = build(c.op, headers, c.args, where);
            // In a caller's graph the set-up only builds; its own graph starts at once, and a
            // node it cannot start (a file that is not there) fails the set-up after the build.
            if (where == Where::callers_graph) {
                // The check is left out for the own graph, where the set-up can fail at the start
                // although the nodes are already there to be compared.
                EXPECT_EQ(l.init, 1) << l.message;
            }
            EXPECT_EQ(l.rows, c.rows);
            EXPECT_EQ(l.sources, c.sources);
            EXPECT_EQ(l.output, c.output);
        }
}

// The quotes are part of the parameter's text, since the value holds blanks and commas and is
// passed on as one argument.
const std::string default_knots = "\"0 0 , 32 20 , 64 50 , 96 96 , 128 158 , 196 220 , 255 255\"";

TEST_F(Composite, ShadowGraphs) {
    // With the shadow 20 wide unless a case says otherwise, the 80 x 60 image gets a canvas of 100
    // x 80. The flags full and nocorner add the width on both sides: 80 + 2 x 20 = 120 and 60 + 2
    // x 20 = 100.
    QEngGenericHeader grey = image(80, 60), rgb = image(80, 60, QENG_COLOR_RGB_LINEAR),
                      masked = image(80, 60, QENG_COLOR_GRAY_LINEAR, 1);
    const std::string knots = "softedge knots=\"0 0, 255 255\" thick=20";
    // A chain of pattern, softedge and paper, then nmerge, whose first input is the paper and
    // whose second is the operation's own input. Cases with an extra node spell out their links,
    // because the numbers behind that node shift by one.
    const std::vector<std::vector<std::string>> plain = {{}, {"#0"}, {"#1"}, {"#2", "in.0"}};
    // The random ranges are fractions of 255: slope 0.2 and density 0.6 give 0.2 x 255 = 51 and
    // 0.6 x 255 = 153. For constant 100 the range starts at nine tenths, 90, and ends 25 higher,
    // at 115. In the fthick case the width is 0.05 of ref_dim, 0.05 x 800 = 40, so the canvas is
    // 80 + 40 by 60 + 40.
    std::vector<GraphCase> cases = {
        {"no flag", "shadow", {&grey}, Args(),
         {"pattern dimensions=100 80 random=0 51", knots, "paper", "nmerge offset=0 0"}, plain, "#3"},
        {"full", "shadow", {&grey}, Args().flag("full:"),
         {"pattern dimensions=120 100 random=0 51", knots, "paper", "nmerge offset=20 20"}, plain, "#3"},
        {"nocorner", "shadow", {&grey}, Args().flag("nocorner:"),
         {"pattern dimensions=120 100 random=0 51", knots, "paper", "nmerge offset=20 20", "crop window=20 20 100 80"},
         {{}, {"#0"}, {"#1"}, {"#2", "in.0"}, {"#3"}}, "#4"},
        {"lowerleft", "shadow", {&grey}, Args().flag("lowerleft:"),
         {"pattern dimensions=100 80 random=0 51", knots, "paper", "nmerge offset=0 20"}, plain, "#3"},
        {"upperright", "shadow", {&grey}, Args().flag("upperright:"),
         {"pattern dimensions=100 80 random=0 51", knots, "paper", "nmerge offset=20 0"}, plain, "#3"},
        {"constant 100", "shadow", {&grey}, reals(Args(), "constant:f", {100}),
         {"pattern dimensions=100 80 random=90 115", knots + " slope=0", "paper", "nmerge offset=0 0"}, plain, "#3"},
        {"smooth 7", "shadow", {&grey}, Args().ints("smooth:i", {7}),
         {"pattern dimensions=100 80 constant=7", knots, "paper", "nmerge offset=0 0"}, plain, "#3"},
        {"slope and density", "shadow", {&grey}, reals(reals(Args(), "slope:f", {0.2}), "density:f", {0.6}),
         {"pattern dimensions=100 80 random=51 153", knots, "paper", "nmerge offset=0 0"}, plain, "#3"},
        {"RGB input", "shadow", {&rgb}, Args(),
         {"pattern dimensions=100 80 random=0 51", knots, "cspace outspace=rgblinear", "paper", "nmerge offset=0 0"},
         {{}, {"#0"}, {"#1"}, {"#2"}, {"#3", "in.0"}}, "#4"},
        {"masked input", "shadow", {&masked}, Args(),
         {"pattern dimensions=100 80 random=0 51", knots, "paper", "channel command=\"Delete Mask *\"",
          "nmerge offset=0 0"},
         {{}, {"#0"}, {"#1"}, {"in.0"}, {"#2", "#3"}}, "#4"},
        {"mergemask", "shadow", {&masked}, Args().flag("mergemask:"),
         {"pattern dimensions=100 80 random=0 51", knots, "paper", "nmerge offset=0 0"}, plain, "#3"},
        {"background 10 20 30", "shadow", {&grey}, Args().ints("background:#i", {10, 20, 30}),
         {"pattern dimensions=100 80 random=0 51", knots, "paper colors=10 20 30", "nmerge offset=0 0"}, plain, "#3"},
        {"background 10, the last repeated", "shadow", {&grey}, Args().ints("background:#i", {10}),
         {"pattern dimensions=100 80 random=0 51", knots, "paper colors=10 10 10", "nmerge offset=0 0"}, plain, "#3"},
        {"fthick 0.05 of 800 x 600", "shadow", {&grey},
         reals(Args(), "fthick:f", {0.05}).ints("ref_dim:i", {800}),
         {"pattern dimensions=120 100 random=0 51", "softedge knots=\"0 0, 255 255\" thick=40", "paper",
          "nmerge offset=0 0"},
         plain, "#3"},
    };
    expect_graphs(cases);
}

// The lower end of the ramp is (1 - slope) of the full value, cut to a whole number: slope 0.5 at
// 8 bits gives 127.5, so 127, and slope 0.25 at 16 bits gives 0.75 x 65535 = 49151.25, so 49151.
// The fraction 0.1 is taken of the longer side, 80, which makes 8; the shorter side would make 6.
TEST_F(Composite, SoftedgeGraphs) {
    QEngGenericHeader grey = image(80, 60), deep = image(80, 60, QENG_COLOR_GRAY_LINEAR, 0, 16);
    // The pattern feeds trc, and channel takes the operation's input first and the finished ramp
    // second, to insert it as a mask.
    const std::vector<std::vector<std::string>> links = {{}, {"#0"}, {"in.0", "#1"}};
    const std::string trc = "trc knots=" + default_knots, channel = "channel command=\"Insert Image 1 Mask A\"";
    // In the last case the knots hold a quote. Inside a quoted parameter it must be written %\",
    // as the expected row shows, or it would end the text early.
    std::vector<GraphCase> cases = {
        {"default", "softedge", {&grey}, Args(),
         {"pattern softedge=0 255 bits=8 thick=20 dimensions=80 60", trc, channel}, links, "#2"},
        {"thick 10", "softedge", {&grey}, Args().ints("thick:i", {10}),
         {"pattern softedge=0 255 bits=8 thick=10 dimensions=80 60", trc, channel}, links, "#2"},
        {"fthick 0.1", "softedge", {&grey}, reals(Args(), "fthick:f", {0.1}),
         {"pattern softedge=0 255 bits=8 thick=8 dimensions=80 60", trc, channel}, links, "#2"},
        {"slope 0.5", "softedge", {&grey}, reals(Args(), "slope:f", {0.5}),
         {"pattern softedge=127 255 bits=8 thick=20 dimensions=80 60", trc, channel}, links, "#2"},
        {"16 bits, slope 0.25", "softedge", {&deep}, reals(Args(), "slope:f", {0.25}),
         {"pattern softedge=49151 65535 bits=16 thick=20 dimensions=80 60", trc, channel}, links, "#2"},
        {"knots holding a quote", "softedge", {&grey}, Args().text("knots:s", "0 0, 9\" 255 255"),
         {"pattern softedge=0 255 bits=8 thick=20 dimensions=80 60", "trc knots=\"0 0, 9%\" 255 255\"", channel},
         links, "#2"},
    };
    expect_graphs(cases);
}

// Dot A at the image resolution, 8 rows of 16.
const int image_dot_a[8][16] = {
    {130, 162, 226, 194, 114, 82, 18, 50, 134, 166, 230, 198, 118, 86, 22, 54},
    {146, 210, 242, 178, 98, 34, 2, 66, 150, 214, 246, 182, 102, 38, 6, 70},
    {178, 242, 210, 146, 66, 2, 34, 98, 182, 246, 214, 150, 70, 6, 38, 102},
    {194, 226, 162, 130, 50, 18, 82, 114, 198, 230, 166, 134, 54, 22, 86, 118},
    {122, 90, 26, 58, 142, 174, 238, 206, 126, 94, 30, 62, 138, 170, 234, 202},
    {106, 42, 10, 74, 158, 222, 254, 190, 110, 46, 14, 78, 154, 218, 250, 186},
    {74, 10, 42, 106, 190, 254, 222, 158, 78, 14, 46, 110, 186, 250, 218, 154},
    {58, 26, 90, 122, 206, 238, 174, 142, 62, 30, 94, 126, 202, 234, 170, 138},
};

// Writes a dot text from the given rows of dot A. The first header number is the count of
// thresholds, 8 rows x 16 = 128, so a list of rows of any other length would make the header
// untrue.
std::string image_dot(const std::vector<int>& rows) {
    std::string t = "128 8 8";
    for (int r : rows)
        for (int v : image_dot_a[r]) t += " " + std::to_string(v);
    return t;
}
// The second dot is the first with its upper four rows and its lower four rows each turned upside
// down, hence the order 3 2 1 0 7 6 5 4.
const std::string image_dots =
    "halftone strdot=\"" + image_dot({0, 1, 2, 3, 4, 5, 6, 7}) + "\" \"" + image_dot({3, 2, 1, 0, 7, 6, 5, 4}) + "\"";
const std::string hints = "modheader modify=\"QLBHints:dictionary:[0;HalftoneDot.user0][255;HalftoneDot.user1]\"";

// The halftone row of a listing with device-resolution dots in place of their texts, which
// DeviceDots judges.
std::vector<std::string> with_device_dots(std::vector<std::string> rows) {
    // Only rows that open with the device dots' header are replaced. A halftone row with the
    // 128-value dots or with dot files stays as it is and is compared in full.
    for (std::string& r : rows)
        if (r.rfind("halftone strdot=\"1024 8 64 ", 0) == 0) r = "halftone <device dots>";
    return rows;
}

TEST_F(Composite, SheenprintGraphs) {
    // The base is RGB and the gloss grey, and the two sizes differ, so the first input and the
    // second cannot be taken for one another.
    QEngGenericHeader base = image(64, 32, QENG_COLOR_RGB_LINEAR), gloss = image(16, 16);
    const std::vector<std::string> head = {"convert to=8", "interleave scanline=", "cspace outspace=cmykLinear expert="};
    const std::vector<std::string> gloss_head = {"convert to=8", "interleave scanline=",
                                                 "cspace outspace=grayLinear expert= precise="};
    // Puts lists of rows end to end, so that a case can name the stretches it shares with others
    // and write out just the rows that differ.
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<std::string> tail_image = {"channel command=\"insert image 1 omega A\"", hints, image_dots,
                                                 "convert to=8"};
    // Nodes #0 to #2 prepare the base and #3 to #5 the gloss. Node #6, repliscale, takes the gloss
    // and then the base; #7 inserts the result into the base. Hints, halftone and the last convert
    // follow in a line, so the output is #10.
    const std::vector<std::vector<std::string>> plain_links = {{"in.0"}, {"#0"}, {"#1"}, {"in.1"}, {"#3"}, {"#4"},
                                                               {"#5", "#2"}, {"#2", "#6"}, {"#7"}, {"#8"}, {"#9"}};
    // High addressability: the base scaled (#3), the gloss reduced and scaled (#7, #8).
    const std::vector<std::vector<std::string>> high_links = {
        {"in.0"}, {"#0"}, {"#1"}, {"#2"}, {"in.1"}, {"#4"}, {"#5"}, {"#6"}, {"#7"},
        {"#8", "#3"}, {"#3", "#9"}, {"#10"}, {"#11"}, {"#12"}, {"#13"}};
    // The gloss is first reduced by 4 both ways, so its scale has to be four times that of the
    // base: 8 and 1 for the base become 32 and 4 for the gloss, and 2 and 1 become 8 and 4. The
    // closing reduce undoes the base's scale; highout leaves it out.
    auto high = [&](const char* scale, const char* gloss_scale, bool reduce_back, const char* reduce) {
        std::vector<std::string> rows = join({head, {scale}, gloss_head, {"reduce by=4 4", gloss_scale, "repliscale"},
                                              {"channel command=\"insert image 1 omega A\"", hints,
                                               "halftone <device dots>", "convert to=8"}});
        if (reduce_back) rows.push_back(reduce);
        return rows;
    };
    const std::vector<std::string> plain = join({head, gloss_head, {"repliscale"}, tail_image});
    // With highout there is no closing reduce, so the last link goes as well and the output is the
    // convert, #13.
    std::vector<std::vector<std::string>> high_out_links(high_links.begin(), high_links.end() - 1);
    // An icc argument adds two nodes to the base's branch, the profile and a header change that
    // names the photometry. The gloss therefore starts at #5 and the output becomes #12.
    std::vector<std::string> icc_rows = {"convert to=8", "interleave scanline=", "cspace outspace=\"cmykLinear\" expert=",
                                         "icc iccfile=\"prof.icc\" intent=percp precise=",
                                         "modheader modify=\"Photometry:name:cmykLinear\""};
    // With "vivid" and "fast" in place of the words the first case uses, the icc row carries
    // neither an intent nor precise; all other rows stay the same.
    std::vector<std::string> icc_other = icc_rows;
    icc_other[3] = "icc iccfile=\"prof.icc\"";
    const std::vector<std::vector<std::string>> icc_links = {{"in.0"}, {"#0"}, {"#1"}, {"#2"}, {"#3"}, {"in.1"}, {"#5"},
                                                             {"#6"}, {"#7", "#4"}, {"#4", "#8"}, {"#9"}, {"#10"}, {"#11"}};
    // A blank and a quote in one name: the blank calls for quotes round the parameter, and the
    // quote inside it for a % in front.
    const std::string path = "m y\"x.tif";
    // The mask's branch comes after the eleven plain nodes. It starts at #11 with readimage, which
    // has no input. At #16 the mask is fitted to the base, #2, and at #17 it is inserted into the
    // plain graph's result, #10.
    std::vector<std::vector<std::string>> mask_links = plain_links;
    for (auto l : std::vector<std::vector<std::string>>{{}, {"#11"}, {"#12"}, {"#13"}, {"#14"}, {"#15", "#2"}, {"#10", "#16"}})
        mask_links.push_back(l);

    // Scale factors are the ratio of dres to ires on each axis: 1200 and 600 give 2 and 1. Where
    // the two are equal, even highaddr leaves the plain graph. The gscale case puts one more node
    // between the gloss's colour conversion and repliscale, which moves the output from #10 to
    // #11.
    std::vector<GraphCase> cases = {
        {"none", "sheenprint", {&base, &gloss}, Args(), plain, plain_links, "#10"},
        {"highaddr", "sheenprint", {&base, &gloss}, Args().flag("highaddr:"),
         high("scale afactor=8.000000 1.000000", "scale afactor=32.000000 4.000000", true, "reduce by=8.000000 1.000000"),
         high_links, "#14"},
        {"highaddr, highout", "sheenprint", {&base, &gloss}, Args().flag("highaddr:").flag("highout:"),
         high("scale afactor=8.000000 1.000000", "scale afactor=32.000000 4.000000", false, ""), high_out_links, "#13"},
        {"dres 1200 600", "sheenprint", {&base, &gloss}, reals(Args(), "dres:ff", {1200, 600}),
         high("scale afactor=2.000000 1.000000", "scale afactor=8.000000 4.000000", true, "reduce by=2.000000 1.000000"),
         high_links, "#14"},
        {"highaddr with dres = ires", "sheenprint", {&base, &gloss},
         reals(reals(Args().flag("highaddr:"), "dres:ff", {600, 600}), "ires:ff", {600, 600}), plain, plain_links,
         "#10"},
        {"icc, Perceptual and precise", "sheenprint", {&base, &gloss},
         Args().texts("icc:ssss", {"prof.icc", "cmykLinear", "Perceptual", "precise"}),
         join({icc_rows, gloss_head, {"repliscale"}, tail_image}), icc_links, "#12"},
        {"icc with another word", "sheenprint", {&base, &gloss},
         Args().texts("icc:ssss", {"prof.icc", "cmykLinear", "vivid", "fast"}),
         join({icc_other, gloss_head, {"repliscale"}, tail_image}), icc_links, "#12"},
        {"dot a.dot b.dot", "sheenprint", {&base, &gloss}, Args().texts("dot:#s", {"a.dot", "b.dot"}),
         join({head, gloss_head, {"repliscale", "channel command=\"insert image 1 omega A\"", hints,
                                  "halftone dot=\"a.dot\" \"b.dot\"", "convert to=8"}}),
         plain_links, "#10"},
        {"gscale, gshift", "sheenprint", {&base, &gloss},
         reals(reals(Args(), "gscale:f", {0.5}), "gshift:f", {0.25}),
         join({head, gloss_head, {"scale factor=0.500000", "repliscale fshift=0.250000"}, tail_image}),
         {{"in.0"}, {"#0"}, {"#1"}, {"in.1"}, {"#3"}, {"#4"}, {"#5"}, {"#6", "#2"}, {"#2", "#7"}, {"#8"}, {"#9"}, {"#10"}},
         "#11"},
        {"gfoffset", "sheenprint", {&base, &gloss}, reals(Args(), "gfoffset:ff", {0.5, 0.25}),
         join({head, gloss_head, {"repliscale foffset=0.500000 0.250000 center="}, tail_image}), plain_links, "#10"},
        {"mask with invertmask, its path holding a blank and a quote", "sheenprint", {&base, &gloss},
         Args().text("mask:s", path).flag("invertmask:"),
         join({plain, {"readimage filename=\"m y%\"x.tif\"", "invert", "convert to=8",
                       "cspace outspace=grayLinear expert=", "interleave scanline=", "repliscale scale=",
                       "channel command=\"insert image 1 mask A\""}}),
         mask_links, "#17"},
    };
    // The same double build as in expect_graphs, written out here because the rows must pass
    // through with_device_dots before they are compared.
    for (GraphCase& c : cases)
        for (Where where : {Where::callers_graph, Where::own_graph}) {
            SCOPED_TRACE(c.what + (where == Where::own_graph ? ", own graph" : ", caller's graph"));
            const Listing l = build(c.op, {optest::hs(base), optest::hs(gloss)}, c.args, where);
            if (where == Where::callers_graph) {
                EXPECT_EQ(l.init, 1) << l.message;
            }
            EXPECT_EQ(with_device_dots(l.rows), c.rows);
            EXPECT_EQ(l.sources, c.sources);
            EXPECT_EQ(l.output, c.output);
        }
}

// The thresholds of a dot text, after its three header numbers (which go to header).
std::vector<int> dot_values(const std::string& text, std::vector<int>& header) {
    // Reading stops at the first thing that is not an integer, so stray text in a dot shows up as
    // too few values.
    std::istringstream in(text);
    std::vector<int> v;
    int x = 0;
    while (in >> x) v.push_back(x);
    // A text with fewer than three numbers gives a short header and no thresholds, not a read past
    // the end; the size checks of the caller then fail.
    header.assign(v.begin(), v.begin() + std::min<std::size_t>(3, v.size()));
    v.erase(v.begin(), v.begin() + std::min<std::size_t>(3, v.size()));
    return v;
}

// The device-resolution dots: A holds every value 1 to 256 four times in 8 rows of 128,
// row 0 beginning with the given values; B is A's rows 3 2 1 0 7 6 5 4.
TEST_F(Composite, DeviceDots) {
    QEngGenericHeader base = image(64, 32), gloss = image(16, 16);
    // The highaddr flag is what brings in the device-resolution dots. The caller's graph is
    // enough, as only the parameter text is examined.
    const Listing l = build("sheenprint", {optest::hs(base), optest::hs(gloss)}, Args().flag("highaddr:"),
                            Where::callers_graph);
    ASSERT_EQ(l.init, 1) << l.message;
    const auto at = std::find_if(l.rows.begin(), l.rows.end(), [](const std::string& r) { return r.rfind("halftone ", 0) == 0; });
    ASSERT_NE(at, l.rows.end());
    const std::string prefix = "halftone strdot=\"";
    ASSERT_EQ(at->rfind(prefix, 0), 0u) << *at;
    // The two dots stand side by side as two quoted texts, and the quote, blank and quote between
    // them mark where the first ends. Without that mark the cuts below would be meaningless, hence
    // the ASSERT.
    const std::size_t mid = at->find("\" \"");
    ASSERT_NE(mid, std::string::npos);
    ASSERT_EQ(at->back(), '"');
    std::vector<int> ha, hb;
    const std::vector<int> a = dot_values(at->substr(prefix.size(), mid - prefix.size()), ha);
    // The second text starts three characters after mid, past the separator, and leaves out the
    // closing quote: from mid + 3 up to size - 1 is size - mid - 4 characters.
    const std::vector<int> b = dot_values(at->substr(mid + 3, at->size() - mid - 4), hb);
    EXPECT_EQ(ha, (std::vector<int>{1024, 8, 64}));
    EXPECT_EQ(hb, ha);
    ASSERT_EQ(a.size(), 1024u);
    ASSERT_EQ(b.size(), 1024u);
    // 256 different integers, the smallest 1 and the largest 256, can only be all of 1 to 256.
    // Four of each then make up the 1024.
    std::map<int, int> counts;
    for (int v : a) ++counts[v];
    EXPECT_EQ(counts.size(), 256u);
    EXPECT_EQ(counts.begin()->first, 1);
    EXPECT_EQ(counts.rbegin()->first, 256);
    for (const auto& [v, n] : counts) EXPECT_EQ(n, 4) << v;
    const std::vector<int> row0 = {147, 145, 131, 129, 119, 117, 103, 101, 87, 85, 71, 69, 55, 53, 39, 37,
                                   5,   7,   13,  15,  21,  23,  29,  31,  45, 47, 61, 63, 77, 79, 93, 95};
    EXPECT_EQ(std::vector<int>(a.begin(), a.begin() + 32), row0);
    // Row r of B is compared with row order[r] of A, 128 values at a time: for r = 0, the first
    // 128 of B against values 384 to 511 of A.
    const int order[8] = {3, 2, 1, 0, 7, 6, 5, 4};
    for (int r = 0; r < 8; ++r)
        EXPECT_TRUE(std::equal(b.begin() + r * 128, b.begin() + (r + 1) * 128, a.begin() + order[r] * 128)) << r;
}

TEST_F(Composite, Refusals) {
    // The pixel-interleaved header is RGB and otherwise like the grey one, so the interleave is
    // what its case is refused for.
    QEngGenericHeader grey = image(80, 60), pixel = image(80, 60, QENG_COLOR_RGB_LINEAR, 0, 8, QENG_INTERLEAVE_PIXEL);
    QEngGenericHeader gloss = image(16, 16);
    // Arguments or inputs an operation must turn down, with the whole text it must give; the
    // comparison is exact, not a search within the message.
    struct Refusal {
        const char* what;
        const char* op;
        std::vector<QEngGenericHeader*> inputs;
        Args args;
        std::string message;
    };
    // The widths near INT_MAX test the canvas sum. INT_MAX - 10 still fits an int, but adding the
    // image's 80 does not. With full the width counts twice: 2 x (INT_MAX / 2) is INT_MAX - 1, and
    // the 80 again goes past the end. The fraction 1e300 gives a width that no int can hold.
    const std::vector<Refusal> cases = {
        {"upperleft with full", "shadow", {&grey}, Args().flag("upperleft:").flag("full:"),
         "QE-02: Specified 2 locations for the image"},
        {"three places", "shadow", {&grey}, Args().flag("lowerleft:").flag("full:").flag("upperright:"),
         "QE-02: Specified 3 locations for the image"},
        {"pixel interleave", "shadow", {&pixel}, Args(), "QE-04: Input image must be scanline interleaved."},
        {"a negative width", "shadow", {&grey}, Args().ints("thick:i", {-5}),
         "QE-02: The shadow width must not be negative."},
        {"a negative fraction", "shadow", {&grey}, reals(Args(), "fthick:f", {-0.5}),
         "QE-02: The shadow width must not be negative."},
        {"a canvas past int", "shadow", {&grey}, Args().ints("thick:i", {INT_MAX - 10}),
         "QE-02: The shadow canvas is too large."},
        {"full past int", "shadow", {&grey}, Args().flag("full:").ints("thick:i", {INT_MAX / 2}),
         "QE-02: The shadow canvas is too large."},
        {"an endless fraction", "shadow", {&grey}, reals(Args(), "fthick:f", {1e300}),
         "QE-02: The shadow width is out of range."},
        {"no input", "shadow", {}, Args(), "QE-04: Requires one input image."},
        {"thick and fthick", "softedge", {&grey}, reals(Args().ints("thick:i", {10}), "fthick:f", {0.1}),
         "QE-02: Cannot specify both thick and fthick."},
        {"slope 1.5", "softedge", {&grey}, reals(Args(), "slope:f", {1.5}), "QE-02: slope value is out of range."},
        {"slope below 0", "softedge", {&grey}, reals(Args(), "slope:f", {-0.1}), "QE-02: slope value is out of range."},
        {"one input", "sheenprint", {&grey}, Args(), "QE-04: Requires two input images."},
        {"three inputs", "sheenprint", {&grey, &gloss, &gloss}, Args(), "QE-04: Requires two input images."},
        {"dres 0", "sheenprint", {&grey, &gloss}, reals(Args(), "dres:ff", {0, 600}),
         "QE-02: Resolutions must be greater than 0."},
        {"ires below 0", "sheenprint", {&grey, &gloss}, reals(Args(), "ires:ff", {600, -600}),
         "QE-02: Resolutions must be greater than 0."},
        {"gscale 0", "sheenprint", {&grey, &gloss}, reals(Args(), "gscale:f", {0}),
         "QE-02: gscale must be greater than 0."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<QEngHeaderStruct*> headers;
        for (QEngGenericHeader* h : c.inputs) headers.push_back(optest::hs(*h));
        // In a caller's graph the node is there to be read even after a refusal. The empty listing
        // checked below shows that the operation refused before it added any node, so the caller
        // is not left with half a graph.
        const Listing l = build(c.op, headers, c.args, Where::callers_graph);
        EXPECT_EQ(l.init, -1);
        EXPECT_EQ(l.message, c.message);
        EXPECT_TRUE(l.rows.empty());
    }
}

// A node failing in the operation's own graph: its text becomes the operation's as the
// graph runs, and the text the graph still holds when the state ends (the node's failed
// end) is recorded then, the end giving -1 so that it can be read; the next end frees
// everything, which the leak check sees.
TEST_F(Composite, FailingNodeTextAtTheEnd) {
    static const QEngFuncDesc d = standin::describe("crop", standin::end_breaker_init, standin::breaker_args);
    // Held by pointer so that the registration can be dropped before the last run of the test,
    // while the test is still going on.
    auto breaker = std::make_unique<standin::StandInRegistration>(d);
    ASSERT_TRUE(breaker->ok());
    QEngGenericHeader grey = image(40, 30);
    QEngHeaderStruct* headers[2] = {optest::hs(grey), nullptr};
    const Args args = Args().ints("thick:i", {5}).flag("nocorner:");
    auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    // No graph entries are passed, so the operation makes and starts a graph of its own, and the
    // node's failure comes back through the set-up.
    Words argv = {w("input:h"), w(headers), 0};
    const Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    // The pattern fills the canvas as the graph starts, so the stand-in fails in the set-up.
    EXPECT_EQ(QEngCallInitByName("shadow", argv.data(), &st), -1);
    ASSERT_NE(st, nullptr);
    // Copied at once, because the end that follows puts another text in the state.
    const std::string ran = QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "";
    EXPECT_NE(ran.find("QE-09: breaker: fails at its first chunk"), std::string::npos) << ran;
    // A failed end leaves the state in being, so its text may still be read and the end must be
    // called again. After the end that gives 1 the state is gone.
    EXPECT_EQ(QEngCallEnd(st), -1);
    const std::string at_end = QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "";
    EXPECT_NE(at_end.find("QE-09: breaker: its end fails once"), std::string::npos) << at_end;
    EXPECT_EQ(QEngCallEnd(st), 1);
    breaker.reset();
    // A graph whose nodes all succeed leaves no text: one end gives 1.
    const Outcome fine = optest::run(Op("softedge", Args()), Input{optest::hs(grey), Bytes(40 * 30, 7)}, 0);
    EXPECT_TRUE(fine.ok()) << fine.message;
    EXPECT_EQ(fine.end, 1);
}

// Every allocation of each composite's run failing in turn: each failure reported, nothing
// leaked, and past the last one the clean run's lines. The graph calls say no more than
// that a node could not be added or run, so memory running out inside them surfaces as the
// graph's "QE-09" or a node's "QE-10"; results and leaks are still judged. The shadow's
// texture is random, so its walk runs a flat one. sheenprint's graph is walked by its
// nodes' own tests: walked here, nodes of it report memory running out in words of
// their own.
TEST_F(Composite, AllocationWalk) {
    // The image is kept small because the walk runs the operation again for each allocation. Its
    // 16 lines are fed five at a time, so the last feed is a short one.
    QEngGenericHeader grey = image(24, 16);
    const Bytes rows(24 * 16, 90);
    const optest::KnownFaults composite = {{"QE-09: ", "QE-10: "}};
    const struct {
        const char* what;
        Op op;
        std::vector<Input> inputs;
        std::size_t feed;
    } walks[] = {
        {"shadow", Op("shadow", Args().ints("thick:i", {4}).ints("smooth:i", {60}).flag("nocorner:")),
         {Input{optest::hs(grey), rows}},
         5},
        {"softedge", Op("softedge", Args().ints("thick:i", {4})), {Input{optest::hs(grey), rows}}, 5},

    };
    for (const auto& w : walks) {
        SCOPED_TRACE(w.what);
        const optest::Walk walk = optest::walk_allocations(w.op, w.inputs, w.feed, composite);
        EXPECT_TRUE(walk.completed);
        // At least one allocation must really have failed; a walk that met none would complete
        // without having tested anything.
        EXPECT_GT(walk.failed, 0);
    }
}

std::vector<optest::Case> judged(std::vector<optest::Case> cases) { return rendertest::judged("composite_model.py", cases); }

TEST_F(Composite, ShadowRuns) {
    // The last three numbers are the shadow's width and the lowest and highest value its random
    // texture may take. For constant 30 they are 27 and 52, found in the same way as 90 and 115
    // for 100; the width 40 is 0.05 x 800.
    struct Run {
        const char* what;
        unsigned w, h;
        Args args;
        int d, lo, hi;
    } runs[] = {
        {"thick 10, constant 100, of 80 x 60", 80, 60, reals(Args().ints("thick:i", {10}), "constant:f", {100}), 10, 90,
         115},
        {"fthick 0.05 of 800 x 600", 800, 600, reals(reals(Args(), "fthick:f", {0.05}), "constant:f", {30}), 40, 27, 52},
    };
    std::vector<optest::Case> cases;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        QEngGenericHeader in = image(r.w, r.h);
        // Fed 97 lines at a time, the 600 lines make six full feeds and one of 18, while the
        // 60-line image goes in with a single feed.
        const Outcome o = optest::run(Op("shadow", r.args), Input{optest::hs(in), Bytes(std::size_t(r.w) * r.h, 200)}, 97);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.header().dims[0], r.w + unsigned(r.d));
        EXPECT_EQ(o.header().dims[1], r.h + unsigned(r.d));
        EXPECT_EQ(o.header().imageParts, 1u);
        // The shadow works with a mask inside its graph, but none may be left in the result of a
        // grey input without one.
        EXPECT_EQ(o.header().maskParts, 0u);
        // The texture is random, so there are no fixed rows to compare with. The model gets the
        // output with the sizes, the image's value and the allowed range, and judges from those.
        optest::Case c;
        c.set("name", r.what);
        c.set("kind", "shadow");
        c.set("w", long(r.w));
        c.set("h", long(r.h));
        c.set("d", long(r.d));
        c.set("value", 200L);
        c.set("lo", long(r.lo));
        c.set("hi", long(r.hi));
        c.put("out", o.rows());
        cases.push_back(c);
    }
    for (const optest::Case& c : judged(cases)) EXPECT_EQ(c.at("verdict"), "ok") << c.name();
}

TEST_F(Composite, SoftedgeRuns) {
    const unsigned w = 40, h = 30;
    QEngGenericHeader in = image(w, h);
    Bytes rows(w * h);
    // Values 0 to 250, repeating after 251 pixels. As that is no multiple of the 40-pixel line,
    // neighbouring lines differ, and a line dropped or moved changes the result.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i * 7 % 251);
    // The straight curve leaves the ramp as the pattern makes it: from 127 at the edge.
    const Op op("softedge", reals(Args().ints("thick:i", {10}).text("knots:s", "0 0, 255 255"), "slope:f", {0.5}));
    // The callback is empty because the outcome is checked here, after the call.
    const Outcome o = optest::expect_feeds(op, {Input{optest::hs(in), rows}}, [](const Outcome&) {});
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().imageParts, 1u);
    EXPECT_EQ(o.header().maskParts, 1u);
    optest::Case c;
    c.set("name", "slope 0.5, thick 10");
    c.set("kind", "softedge");
    c.set("w", long(w));
    c.set("h", long(h));
    c.set("t", 10L);
    // The ramp's start for slope 0.5, 0.5 x 255 cut to 127. It must be changed along with the
    // slope above, as must t with thick.
    c.set("start", 127L);
    c.put("in", rows);
    c.put("out", o.rows());
    for (const optest::Case& j : judged({c})) EXPECT_EQ(j.at("verdict"), "ok") << j.name();
}

// Writes a grey 8-bit PGM of w x h at one value.
bool write_flat_pgm(const std::string& path, unsigned w, unsigned h, unsigned char value) {
    // Binary mode, so that a value equal to a line end is written unchanged.
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << w << " " << h << "\n255\n" << std::string(std::size_t(w) * h, char(value));
    return bool(f);
}

// A sheenprint of a flat base under a gloss half 0 and half 255 (and, with a mask file, a
// mask flat at mask_value), judged by the model.
std::string sheenprint_verdict(const Args& args, int mask_value, std::string* message) {
    // The expected verdict is "ok". A mask_value below 0 means that no mask is expected; otherwise
    // it is the level the mask must have in the output, after any inversion, not the level in the
    // file.
    const unsigned w = 64, h = 32;
    QEngGenericHeader base = image(w, h), gloss = image(w, h);
    // The left 32 pixels of each line get gloss 0 and the right 32 get 255, so one run shows both
    // dots side by side. The model is told the boundary as split.
    Bytes gloss_rows(w * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) gloss_rows[y * w + x] = x < w / 2 ? 0 : 255;
    const Outcome o = optest::run(Op("sheenprint", args),
                                  {Input{optest::hs(base), Bytes(w * h, 140)}, Input{optest::hs(gloss), gloss_rows}}, 0);
    *message = o.message;
    // The caller compares the returned text with "ok", so a failed run fails the test there and
    // prints the operation's own message.
    if (!o.ok()) return "the run failed";
    EXPECT_EQ(o.header().dims[0], w);
    EXPECT_EQ(o.header().dims[1], h);
    EXPECT_EQ(o.header().imageParts, 4u);
    EXPECT_EQ(o.header().maskParts, mask_value >= 0 ? 1u : 0u);
    EXPECT_EQ(o.header().photometry, QENG_COLOR_CMYK_LINEAR);
    std::vector<long> a;
    // The model takes dot A as one list, row after row: the threshold at row r and column c is
    // number r x 16 + c.
    for (const auto& row : image_dot_a)
        for (int v : row) a.push_back(v);
    optest::Case c;
    c.set("name", "flat 140 under a split gloss");
    c.set("kind", "sheenprint");
    c.set("w", long(w));
    c.set("h", long(h));
    c.set("parts", 4L);
    c.set("split", long(w / 2));
    c.set("shift", 8L);
    c.set("mask", long(mask_value));
    c.set("dot_a", a);
    c.put("out", o.rows());
    const std::vector<optest::Case> j = judged({c});
    // Anything but exactly one verdict becomes "no verdict", so a model that answered nothing
    // cannot pass as "ok".
    return j.size() == 1 ? j[0].at("verdict") : "no verdict";
}

// Dot A's cells on the gloss-0 half, dot B's on the gloss-255 half, at one level.
TEST_F(Composite, SheenprintRuns) {
    std::string message;
    EXPECT_EQ(sheenprint_verdict(Args(), -1, &message), "ok") << message;
}

// Fed in pieces, the run gives what the whole one gives; and a page of many output chunks
// runs to its end.
TEST_F(Composite, SheenprintFedInChunks) {
    // The base and the gloss differ in size, so the gloss has to be fitted to the base while the
    // lines arrive in pieces. The tall image is for the run of many chunks.
    QEngGenericHeader base = image(24, 16), gloss = image(8, 8), tall = image(300, 400);
    const Bytes rows(24 * 16, 90), gloss_rows(8 * 8, 255);
    const std::vector<Input> inputs = {Input{optest::hs(base), rows}, Input{optest::hs(gloss), gloss_rows}};
    const Outcome whole = optest::run(Op("sheenprint"), inputs, 0);
    ASSERT_TRUE(whole.ok()) << whole.message;
    struct Run {
        std::string what;
        std::vector<Input> inputs;
        std::size_t feed;
    };
    std::vector<Run> runs;
    // None of 5 and 7 divides the 16 lines of the base, so those runs end with a short feed, of 1
    // and 2 lines; a feed of 1 is the smallest there is.
    for (std::size_t feed : {1, 5, 7}) runs.push_back({optest::feed_name(feed), inputs, feed});
    runs.push_back({"300 x 400, whole", {Input{optest::hs(tall), Bytes(300 * 400, 90)}, inputs[1]}, 0});
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        const Outcome o = optest::run(Op("sheenprint"), r.inputs, r.feed);
        ASSERT_TRUE(o.ok()) << o.message;
        // Only the fed runs use the small inputs that whole was made from. The tall page has
        // nothing to be compared with, so for it just the line count is checked.
        if (r.feed != 0) {
            EXPECT_EQ(o.rows(), whole.rows());
        }
        EXPECT_EQ(std::size_t(o.outputs[0].lines), std::size_t(r.inputs[0].header->dims[1]));
    }
}

// The same with the mask read from a file whose name holds a blank and a quote, inverted
// and scaled to the base.
TEST_F(Composite, SheenprintMaskRuns) {
    testsupport::TempDir dir;
    const std::string mask = (dir / "m y\"x.pgm").string();
    // The mask is 16 x 8 against a base of 64 x 32, so it must be scaled by 4 both ways to fit. A
    // flat value keeps its level through that, which leaves the inversion to decide the expected
    // number.
    ASSERT_TRUE(write_flat_pgm(mask, 16, 8, 55));
    std::string message;
    // The file holds 55, and inverted that is 255 - 55 = 200, the level the model is told to
    // expect.
    const std::string verdict = sheenprint_verdict(Args().text("mask:s", mask).flag("invertmask:"), 200, &message);
    EXPECT_EQ(verdict, "ok") << message;
}

}  // namespace
