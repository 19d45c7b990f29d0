// The repliscale operation: makes its first image the size of its second, by padding it
// ("foffset", with "center" about that point), by scaling it ("scale") or, by default, by
// tiling it and cutting the tiles to size. The second image is only a size reference and
// is discarded. Exports the init point QEngRepliScale.
//
// A composite: the graph is resize, scale, or replicate then crop, with a devnull taking
// the reference. It runs as the operation's own body or, started as a node of a running
// graph, under that node.
#include <cmath>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge {
namespace repliscale {
namespace {

struct RepliScaleOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<RepliScaleOp>(base).graph); }

// Each input's shape, checked before their sizes are compared.
const opkit::InputRules repliscale_shape = opkit::InputRules().dimensions_text(
    "Both inputs must be two-dimensional images.", {false, false, 0x7fffffffu});

const char* const repliscale_args[] = {"fshift:f", "foffset:ff", "center:", "scale:", "input:h", nullptr};
const char* const repliscale_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(8) interleave(scanline) uniform(image+mask+omega) ", nullptr};
const char* const repliscale_categories[] = {"transformer", "miscellaneous", nullptr};

// Adds op under the graph's parent, fed by output port of source (the parent's own input
// port when source is the parent): 1, or -1 with add_text when the node cannot be added
// and "Error adding input link" when it was added but not linked.
int add_fed(QEngState* st, io::GraphUse& g, const char* op, const io::Params* p, QFlowNode* source, int port,
            const char* add_text, QFlowNode*& node) {
    node = nullptr;
    if (QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, op, p != nullptr ? &p->p : nullptr, 0, 0, &node, 1, source,
                           port) == 0)
        return 1;
    if (node == nullptr) return opkit::refuse(st, msg::inner_operation, add_text);
    return opkit::refuse(st, msg::processing, "Error adding input link");
}

int init(RepliScaleOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_fshift = 0, has_foffset = 0, center = 0, scale = 0, has_input = 0;
    double fshift = 0, fx = 0, fy = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, repliscale_args,
                          {{&has_fshift, &fshift}, {&has_foffset, &fx, &fy}, {&center}, {&scale},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    int count = 0;
    while (has_input && headers != nullptr && headers[count] != nullptr) ++count;
    if (count != 2) return opkit::refuse(st, msg::input_format, "Requires two input images.");
    for (int k = 0; k < 2; ++k) {
        opkit::Layout seen;
        if (const int r = opkit::accept(st, repliscale_formats, *headers[k], repliscale_shape, seen); r != 1) return r;
    }
    const long long w1 = headers[0]->dims[0], h1 = headers[0]->dims[1];
    const long long w2 = headers[1]->dims[0], h2 = headers[1]->dims[1];

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    QFlowNode* last = nullptr;
    if (has_foffset) {
        if (!std::isfinite(fx) || !std::isfinite(fy) || std::fabs(fx) > 1e6 || std::fabs(fy) > 1e6)
            return opkit::refuse(st, msg::arguments, "The offset fractions are out of range.");
        long long ox = (long long)(std::trunc(fx * double(w2))), oy = (long long)(std::trunc(fy * double(h2)));
        if (center) {
            ox -= w1 / 2;
            oy -= h1 / 2;
        }
        io::Params p;
        if (QFParams_Add(&p.p, "dimensions", "%d %d", int(w2), int(h2)) != 0 ||
            QFParams_Add(&p.p, "offset", "%lld %lld", ox, oy) != 0 || QFParams_AddFixed(&p.p, "background", "255") != 0)
            return opkit::refuse(st, msg::inner_operation, "Error adding replicate");
        if (const int r = add_fed(st, g, "resize", &p, g.parent, 0, "Error adding replicate", last); r != 1) return r;
    } else if (scale) {
        io::Params p;
        if (QFParams_Add(&p.p, "awindow", "%d %d", int(w2), int(h2)) != 0)
            return opkit::refuse(st, msg::inner_operation, "Error adding replicate");
        if (const int r = add_fed(st, g, "scale", &p, g.parent, 0, "Error adding replicate", last); r != 1) return r;
    } else {
        io::Params p;
        bool ok = QFParams_Add(&p.p, "by", "%lld %lld", (w2 + w1 - 1) / w1, (h2 + h1 - 1) / h1) == 0;
        if (ok && has_fshift) ok = QFParams_Add(&p.p, "fshift", "%lf", fshift) == 0;
        if (!ok) return opkit::refuse(st, msg::inner_operation, "Error adding replicate");
        QFlowNode* tiles = nullptr;
        if (const int r = add_fed(st, g, "replicate", &p, g.parent, 0, "Error adding replicate", tiles); r != 1)
            return r;
        io::Params c;
        if (QFParams_Add(&c.p, "window", "0 0 %d %d", int(w2), int(h2)) != 0)
            return opkit::refuse(st, msg::inner_operation, "Error adding crop");
        if (const int r = add_fed(st, g, "crop", &c, tiles, 0, "Error adding crop", last); r != 1) return r;
    }
    QFlowNode* sink = nullptr;
    if (const int r = add_fed(st, g, "devnull", nullptr, g.parent, 1, "Error adding crop", sink); r != 1) return r;
    return io::finish_composite(b, g, last, headers, 2);
}

}  // namespace
}  // namespace repliscale

extern "C" IMGFORGE_API int QEngRepliScale(QEngArgv argv, QEngState** state) {
    return opkit::run_op<repliscale::RepliScaleOp>(
        state, "repliscale", opkit::Hooks{}.finishing(repliscale::close_own_graph),
        [&](repliscale::RepliScaleOp& op) { return repliscale::init(op, argv); });
}

namespace repliscale {
extern const QEngFuncDesc descriptor =
    opkit::Describe("repliscale", "QEngRepliScale", QEngRepliScale)
        .args(repliscale_args)
        .inputs(2)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL | QENG_DESC_FRAME | QENG_DESC_COMPRESSION)
        .formats(repliscale_formats)
        .about("duplicates image to same size as another using either scaling, tiling or padding", "")
        .categories(repliscale_categories);
}  // namespace repliscale
}  // namespace imgforge
