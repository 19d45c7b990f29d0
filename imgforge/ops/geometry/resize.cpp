// The resize operation: gives an image new dimensions without scaling it, cutting away what
// falls outside the new rectangle ("crop") and padding what the image does not cover
// ("frame" in its outside mode). Exports the init point QEngResize.
//
// A composite: the graph is crop then frame, either alone, or no node at all when the size
// and place stay, and it runs as the operation's own body or, started as a node of a
// running graph, under that node. The placement is worked out in 64 bits, so no offset or
// size an argument can give wraps a window or a thickness.
#include <algorithm>
#include <cstdint>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge {
namespace resize {
namespace {

struct ResizeOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<ResizeOp>(base).graph); }

// The input's shape, checked where the operation first reads it.
const opkit::InputRules resize_shape =
    opkit::InputRules().dimensions_text("Expected a two-dimensional image", {false, false, 0x7fffffffu});

const char* const resize_args[] = {"dimensions:ii", "offset:ii", "background:#i", "debug:", "input:h", nullptr};
const char* const resize_formats[] = {
    "image(1,2,3,4,8,16) mask(1,2,3,4,8,16) omega(1,2,3,4,8,16) interleave(scanline,pixel) pad(*)", nullptr};
const int resize_depths[] = {-1};
const char* const resize_categories[] = {"transformer", nullptr};

int init(ResizeOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_dims = 0, has_offset = 0, has_background = 0, debug = 0, has_input = 0;
    int dims[2] = {0, 0}, offset[2] = {0, 0};
    opkit::List<int> background;
    void* input = nullptr;
    if (opkit::parse_args(argv, resize_args,
                          {{&has_dims, &dims[0], &dims[1]}, {&has_offset, &offset[0], &offset[1]},
                           {&has_background, &background}, {&debug}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::input_format, "Must have one and only one input.");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, resize_formats, *in, resize_shape, seen); r != 1) return r;
    const std::int64_t W = in->dims[0], H = in->dims[1];
    const std::int64_t w = has_dims ? dims[0] : W, h = has_dims ? dims[1] : H;
    if (w <= 0 || h <= 0) return opkit::refuse(st, msg::arguments, "The new dimensions must be above 0.");

    // (dx, dy): where the new image's top left corner lies in input coordinates.
    const std::int64_t dx = has_offset ? -std::int64_t{offset[0]} : (W - w) / 2;
    const std::int64_t dy = has_offset ? -std::int64_t{offset[1]} : (H - h) / 2;
    const std::int64_t x = std::max<std::int64_t>(dx, 0), y = std::max<std::int64_t>(dy, 0);
    const std::int64_t cw = std::min(std::max<std::int64_t>(dx + w, 0), W) - x;
    const std::int64_t ch = std::min(std::max<std::int64_t>(dy + h, 0), H) - y;
    // Wholly outside, the crop would be empty and no padding could give the size asked for.
    if (cw <= 0 || ch <= 0) return opkit::refuse(st, msg::arguments, "The offset places the image outside the new size.");
    const std::int64_t thick[4] = {std::max<std::int64_t>(-dx, 0), std::max<std::int64_t>(dx + w - W, 0),
                                   std::max<std::int64_t>(-dy, 0), std::max<std::int64_t>(dy + h - H, 0)};

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    QFlowNode* last = g.parent;
    if (dx > 0 || dy > 0 || dx + w < W || dy + h < H) {
        io::Params p;
        QFlowNode* n = nullptr;
        if (QFParams_Add(&p.p, "window", "%d %d %d %d", int(x), int(y), int(cw), int(ch)) != 0 ||
            (n = io::add_node(g, "crop", &p.p, last)) == nullptr)
            return opkit::refuse(st, msg::inner_operation, "Error adding Crop");
        last = n;
    }
    if (dx < 0 || dy < 0 || dx + w > W || dy + h > H) {
        io::Params p;
        QFlowNode* n = nullptr;
        bool ok = QFParams_AddFixed(&p.p, "outside", "") == 0 &&
                  QFParams_Add(&p.p, "thick", "%d %d %d %d", int(thick[0]), int(thick[1]), int(thick[2]),
                               int(thick[3])) == 0;
        if (ok && has_background && !background.empty())
            ok = QEBase_ParamsAddIntArray(&p.p, "value", background.count(), background.begin()) == 1;
        if (!ok || (n = io::add_node(g, "frame", &p.p, last)) == nullptr)
            return opkit::refuse(st, msg::inner_operation, "Error adding Frame");
        last = n;
    }
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    return io::finish_composite(b, g, last, inputs, 1);
}

}  // namespace
}  // namespace resize

extern "C" IMGFORGE_API int QEngResize(QEngArgv argv, QEngState** state) {
    return opkit::run_op<resize::ResizeOp>(state, "resize", opkit::Hooks{}.finishing(resize::close_own_graph),
                                           [&](resize::ResizeOp& op) { return resize::init(op, argv); });
}

namespace resize {
extern const QEngFuncDesc descriptor = opkit::Describe("resize", "QEngResize", QEngResize)
                                           .args(resize_args)
                                           .bit_depths(resize_depths)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL | QENG_DESC_FRAME |
                                                        QENG_DESC_COMPRESSION)
                                           .formats(resize_formats)
                                           .about("resizes an image by adding padding or clipping image", "")
                                           .categories(resize_categories);
}  // namespace resize
}  // namespace imgforge
