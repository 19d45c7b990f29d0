// The binary despeckle operation bindespeckle: removes small black specks from a 1-bit
// image. No pixel work of its own: a graph of hit-and-miss erosions and dilations
// (binerode, bindilate), pixel arithmetic (math), depth conversion (convert), inversion
// and colour-space conversion (invert, cspace), reduction and scaling (subsample, scale)
// and a threshold, run as a composite. Exports the init point QEngBinDespeckle.
//
// Level L whitens single black pixels with eight white neighbours, then for each size i
// from 2 to L the specks that fit in an i x i square inside an all-white one-pixel ring.
// The smart method (the default) finds, on a copy reduced four times, the surroundings
// of larger dark structures, whitens everything outside them and runs level 2 on the rest.
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/flowkit.h"
#include "io/front.h"
#include "ops/filters/bindespeckle.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qflow.h"

extern "C" IMGFORGE_API int QEngBinDespeckle(QEngArgv argv, QEngState** state);

namespace imgforge::filters {
namespace {

using morphgraph::Builder;
using morphgraph::number;
using morphgraph::quoted;

const char* const bindespeckle_args[] = {"level:i", "smart:", "input:h", nullptr};
const char* const parse_specs[] = {"level:i", "smart:", "input:h", "qflow:v", "qflow_engine:v", nullptr};
const char* const bindespeckle_formats[] = {
    "type(image, image_ext) image(1) mask(1) photometry(grayLinear,klinear,k,sGray,slum) interleave(pixel,scanline) "
    "uniform(image+mask) ",
    nullptr};
const char* const bindespeckle_categories[] = {"morphology", nullptr};

// "w h v v ...": an element text as binerode and bindilate read it.
template <class Value>
std::string element(int w, int h, Value value) {
    std::string t = std::to_string(w) + " " + std::to_string(h);
    for (int j = 0; j < h; ++j)
        for (int k = 0; k < w; ++k) t += " " + std::to_string(value(k, j));
    return t;
}

// Size 1: a black centre with eight white neighbours. Size i: an i x i square of any
// pixels inside a white ring.
std::string pepper(int i) {
    if (i == 1) return element(3, 3, [](int k, int j) { return k == 1 && j == 1 ? 1 : 0; });
    return element(i + 2, i + 2, [i](int k, int j) { return k >= 1 && k <= i && j >= 1 && j <= i ? -1 : 0; });
}

std::string solid(int i) { return element(i, i, [](int, int) { return 1; }); }

QFlowNode* morph(Builder& add, const char* op, const std::string& se, bool autoformat, QFlowNode* source,
                 bool linked = false) {
    io::Params p;
    if (!quoted(p, "sestring", se)) return add.refuse(msg::allocation, "Cannot allocate structuring element string ", se.c_str());
    return linked ? add.add_linked(op, p, autoformat, source) : add.add(op, p, autoformat, {source});
}

QFlowNode* math(Builder& add, const char* oper, QFlowNode* a, QFlowNode* b) {
    io::Params p;
    if (!quoted(p, "operator", oper)) return add.refuse(msg::inner_operation, "Error adding ", "math");
    return add.add("math", p, true, {a, b});
}

QFlowNode* to_one_bit(Builder& add, QFlowNode* source) {
    io::Params p;
    if (!number(p, "to", 1)) return add.refuse(msg::inner_operation, "Error adding ", "convert");
    return add.add("convert", p, false, {source});
}

// The level chain on s; ends with the conversion to 1 bit when it is the last node.
QFlowNode* level_chain(Builder& add, QFlowNode* s, int level, bool last) {
    QFlowNode* a = morph(add, "binerode", pepper(1), true, s, true);
    QFlowNode* p = math(add, "xnor", a, s);
    // Every other path ends on a conversion to 1 bit; the xnor node's depth is whatever
    // the formatting of its inputs gave it.
    if (level == 1 && last) return to_one_bit(add, p);
    for (int i = 2; i <= level; ++i) {
        QFlowNode* e = morph(add, "binerode", pepper(i), true, p);
        QFlowNode* d = morph(add, "bindilate", solid(i), false, e);
        QFlowNode* u = math(add, "sub", d, p);
        QFlowNode* c = to_one_bit(add, u);
        p = add.add("invert", false, {c});
    }
    return p;
}

QFlowNode* smart_chain(Builder& add, QFlowNode* s, const QEngHeaderStruct& in) {
    io::Params reduce;
    if (!number(reduce, "reduce", 4)) return add.refuse(msg::inner_operation, "Error adding ", "subsample");
    QFlowNode* r = add.add_linked("subsample", reduce, true, s);
    QFlowNode* t = add.add("threshold", false, {r});
    const std::string four = solid(4);
    QFlowNode* k1 = morph(add, "bindilate", four, true, t, true);
    QFlowNode* k2 = morph(add, "binerode", four, false, k1);
    QFlowNode* q = level_chain(add, k2, 2, false);
    QFlowNode* g = morph(add, "bindilate", four, false, q);
    const std::string across = "8 1 1 1 1 1 1 1 1 1", down = "1 8 1 1 1 1 1 1 1 1";
    QFlowNode* h1 = morph(add, "binerode", across, true, g, true);
    QFlowNode* h2 = morph(add, "bindilate", across, false, h1);
    QFlowNode* w1 = morph(add, "binerode", down, true, g, true);
    QFlowNode* w2 = morph(add, "bindilate", down, false, w1);
    QFlowNode* n = math(add, "and", h2, w2);
    QFlowNode* c1 = to_one_bit(add, n);
    io::Params size;
    if (QFParams_Add(&size.p, "awindow", "%d %d", int(in.dims[0]), int(in.dims[1])) != 0)
        return add.refuse(msg::inner_operation, "Error adding ", "scale");
    QFlowNode* z = add.add("scale", size, false, {c1});
    QFlowNode* o = math(add, "or", z, s);
    QFlowNode* c2 = to_one_bit(add, o);
    return level_chain(add, c2, 2, false);
}

int init(flow::GraphOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_level = 0, smart = 0, has_input = 0, has_graph = 0, has_node = 0, level = 0;
    void* input = nullptr;
    void* graph = nullptr;
    void* node = nullptr;
    if (opkit::parse_args(argv, parse_specs,
                          {{&has_level, &level}, {&smart}, {&has_input, &input}, {&has_graph, &graph}, {&has_node, &node}}) !=
        1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (const int r = tone::check_bilevel_input(st, in); r != 1) return r;
    const bool level_method = has_level && !smart;
    if (level_method && (level < 1 || level > 4))
        return fail(st, msg::arguments, -1, "spot removal level must be 1, 2, 3, or 4.");

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    Builder add(st, g);
    const bool klinear = in->photometry == QENG_COLOR_K_LINEAR;
    const bool masked = in->maskParts > 0;
    // The source may be the graph's root, a null node.
    QFlowNode* s = morphgraph::grey_source(add, g.parent, klinear);
    auto chain = [&](QFlowNode* source) {
        return level_method ? level_chain(add, source, level, !masked && !klinear) : smart_chain(add, source, *in);
    };
    QFlowNode* last = nullptr;
    if (masked) {
        io::Params command;
        QFlowNode* ch = quoted(command, "command", "delete mask 1") ? add.add_linked("channel", command, false, s)
                                                                     : add.refuse(msg::inner_operation, "Error adding ", "channel");
        QFlowNode* x = ch != nullptr ? chain(ch) : nullptr;
        const io::Params none;
        QFlowNode* pp = add.add_linked("paper", none, false, s);
        QFlowNode* xn = math(add, "xnor", ch, pp);
        QFlowNode* an = math(add, "and", x, xn);
        last = to_one_bit(add, an);
    } else {
        last = chain(s);
    }
    last = morphgraph::klinear_result(add, last, klinear);
    if (add.failed()) return -1;
    return io::finish_composite(&op.head.base, g, last, &in, 1);
}

}  // namespace

extern const QEngFuncDesc bindespeckle_descriptor =
    opkit::Describe("bindespeckle", "QEngBinDespeckle", QEngBinDespeckle)
        .args(bindespeckle_args)
        .synchronous(false)
        .formats(bindespeckle_formats)
        .about("Removes pepper noise from a binary image", "file://${QE_RELEASE}/doc/xml/qeng/bindespeckle.xml")
        .categories(bindespeckle_categories);

}  // namespace imgforge::filters

extern "C" IMGFORGE_API int QEngBinDespeckle(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<flow::GraphOp>(state, "bindespeckle", opkit::Hooks{}.finishing(flow::close_graph_op),
                                        [&](flow::GraphOp& op) { return filters::init(op, argv); });
}
