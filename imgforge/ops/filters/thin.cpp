// The thinning operation thin: one pass that erodes the black strokes of a 1-bit image by
// a pixel from each of the four sides in turn, removing only boundary pixels whose removal
// keeps the stroke joined to its continuation. No pixel work of its own: a graph of
// hit-and-miss erosions (binerode), pixel arithmetic (math), depth conversion (convert)
// and inversion (invert), run as a composite. Exports the init point QEngThin.
//
// Each step marks the pixels its element matches (the erosion), then whitens them: the
// image taken from the marks, turned to 1 bit and inverted, keeps every other black pixel.
#include <array>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/flowkit.h"
#include "io/front.h"
#include "ops/filters/bindespeckle.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qflow.h"

extern "C" IMGFORGE_API int QEngThin(QEngArgv argv, QEngState** state);

namespace imgforge::filters {
namespace {

using morphgraph::Builder;
using morphgraph::number;
using morphgraph::quoted;

const char* const thin_args[] = {"input:h", nullptr};
const char* const parse_specs[] = {"input:h", "qflow:v", "qflow_engine:v", nullptr};
const char* const thin_formats[] = {
    "type(image,image_ext) photometry(graylinear,klinear,k,sGray,slum) image(1) mask(1) interleave(pixel,scanline) "
    "uniform(image+mask)",
    nullptr};
const char* const thin_categories[] = {"morphology", nullptr};

// A 3 x 3 hit-and-miss element, rows first: 1 black, 0 white, -1 either.
using Element = std::array<std::array<int, 3>, 3>;

// The next step's element: a quarter turn clockwise.
Element turned(const Element& e) {
    Element t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[std::size_t(i)][std::size_t(j)] = e[std::size_t(2 - j)][std::size_t(i)];
    return t;
}

std::string element_text(const Element& e) {
    std::string t = "3 3";
    for (const auto& row : e)
        for (int v : row) t += " " + std::to_string(v);
    return t;
}

// Four steps from source s: the left, upper, right and lower sides in turn.
QFlowNode* thin_chain(Builder& add, QFlowNode* s) {
    // Removes a pixel whose three left neighbours are white and whose right and upper-right
    // neighbours are black.
    Element e = {{{0, -1, 1}, {0, -1, 1}, {0, -1, -1}}};
    QFlowNode* p = s;
    for (int k = 0; k < 4; ++k, e = turned(e)) {
        io::Params se, oper, to;
        if (!quoted(se, "sestring", element_text(e)))
            return add.refuse(msg::allocation, "Cannot allocate structuring element string 1 for thinning");
        QFlowNode* marks = add.add("binerode", se, true, {p});
        if (!quoted(oper, "operator", "sub") || !number(to, "to", 1))
            return add.refuse(msg::inner_operation, "Error adding ", "math");
        QFlowNode* u = add.add("math", oper, true, {marks, p});
        QFlowNode* c = add.add("convert", to, false, {u});
        p = add.add("invert", false, {c});
    }
    return p;
}

int init(flow::GraphOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_input = 0, has_graph = 0, has_node = 0;
    void* input = nullptr;
    void* graph = nullptr;
    void* node = nullptr;
    if (opkit::parse_args(argv, parse_specs, {{&has_input, &input}, {&has_graph, &graph}, {&has_node, &node}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (const int r = tone::check_bilevel_input(st, in); r != 1) return r;

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    Builder add(st, g);
    const bool klinear = in->photometry == QENG_COLOR_K_LINEAR;
    // The source may be the graph's root, a null node.
    QFlowNode* s = morphgraph::grey_source(add, g.parent, klinear);
    QFlowNode* last = thin_chain(add, s);
    if (in->maskParts > 0 && !add.failed()) {
        // The chain runs on the image with its mask; the mask decides, through paper, where
        // its result applies.
        const io::Params none;
        io::Params xnor, conj, to;
        QFlowNode* pp = add.add_linked("paper", none, false, s);
        if (!quoted(xnor, "operator", "xnor") || !quoted(conj, "operator", "and") || !number(to, "to", 1))
            add.refuse(msg::inner_operation, "Error adding ", "math");
        QFlowNode* xn = add.add("math", xnor, true, {pp, s});
        QFlowNode* an = add.add("math", conj, true, {last, xn});
        last = add.add("convert", to, false, {an});
    }
    last = morphgraph::klinear_result(add, last, klinear);
    if (add.failed()) return -1;
    return io::finish_composite(&op.head.base, g, last, &in, 1);
}

}  // namespace

extern const QEngFuncDesc thin_descriptor = opkit::Describe("thin", "QEngThin", QEngThin)
                                                .args(thin_args)
                                                .synchronous(false)
                                                .formats(thin_formats)
                                                .about("erodes a binary image, preserving topology",
                                                       "file://${QE_RELEASE}/doc/xml/qeng/thin.xml")
                                                .categories(thin_categories);

}  // namespace imgforge::filters

extern "C" IMGFORGE_API int QEngThin(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<flow::GraphOp>(state, "thin", opkit::Hooks{}.finishing(flow::close_graph_op),
                                        [&](flow::GraphOp& op) { return filters::init(op, argv); });
}
