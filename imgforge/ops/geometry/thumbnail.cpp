// The thumbnail operation: a small picture of an image that fits a box, by one of three
// trade-offs: "speed" samples the whole image down to the box, "size" (the default) first
// averages whole blocks and then samples, "quality" averages and then interpolates; "pad"
// then pads the picture to exactly the box. An Info object gets a rendered label instead.
// Exports the init point QEngThumbnail.
//
// A composite: the graph is [reduce] then nnscale or blscale, then [resize]; or, for an
// Info input, devnull taking the input and a label that makes the picture. It runs as the
// operation's own body or, started as a node of a running graph, under that node. The
// block reduction leaves at most about twice the box in each direction for the scaler.
#include <strings.h>

#include <algorithm>
#include <cmath>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge {
namespace thumbnail {
namespace {

struct ThumbnailOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<ThumbnailOp>(base).graph); }

// An image's shape (an information header has none to check).
const opkit::InputRules thumbnail_shape = opkit::InputRules().dimensions_text("Expected a two-dimensional image");

const char* const thumbnail_args[] = {"level:s", "size:ii", "pad:#i", "input:h", nullptr};
// The block reduction in front of the scaler averages 8- and 16-bit scanline samples only;
// the formatting in front makes them, since the graph's own nodes have none.
const char* const thumbnail_formats[] = {"image(8,16) interleave(scanline)", nullptr};
const char* const thumbnail_categories[] = {"transformer", "formatter", nullptr};
const char* const thumbnail_tests[] = {
    "readint %data/tests/ombrin.int : thumbnail -level speed -size 64 64 : crc -expect 18433 57281", nullptr};

constexpr std::uint32_t default_box = 32;
constexpr std::uint32_t max_block = 256;

enum class Level { speed, size, quality };

// The info object's picture: devnull takes the input, a label makes the box.
int add_label(QEngState* st, io::GraphUse& g, int bw, int bh, QFlowNode*& last) {
    if (io::add_node(g, "devnull", nullptr, g.parent) == nullptr)
        return opkit::refuse(st, msg::inner_operation, "Error adding Dump");
    io::Params p;
    QFlowNode* label = nullptr;
    if (QFParams_Add(&p.p, "string", "\"%s\"", "Info Obj") != 0 ||
        QFParams_AddFixed(&p.p, "fposition", "0.5 0.5") != 0 || QFParams_AddFixed(&p.p, "ffit", "1.0 1.0") != 0 ||
        QFParams_AddFixed(&p.p, "center", "") != 0 || QFParams_Add(&p.p, "create", "%d %d", bw, bh) != 0 ||
        (label = io::add_node(g, "label", &p.p)) == nullptr)
        return opkit::refuse(st, msg::inner_operation, "Error adding Label");
    last = label;
    return 1;
}

int init(ThumbnailOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_level = 0, has_size = 0, has_pad = 0, has_input = 0;
    int size[2] = {int(default_box), int(default_box)};
    opkit::Text level_text;
    opkit::List<int> pad;
    void* input = nullptr;
    if (opkit::parse_args(
            argv, thumbnail_args,
            {{&has_level, &level_text}, {&has_size, &size[0], &size[1]}, {&has_pad, &pad}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::input_format, "Must have one and only one input.");
    if (!has_size) size[0] = size[1] = int(default_box);
    // The box divides the image's sides: a side below 1 would divide by zero.
    if (size[0] < 1 || size[1] < 1)
        return fail(st, msg::arguments, -1, "The size must be at least 1 x 1, got %d x %d.", size[0], size[1]);
    const int bw = size[0], bh = size[1];
    const bool info = in->type == QENG_HDR_TYPE_INFO;
    Level level = Level::size;
    if (!info && has_level && level_text) {
        const char* t = level_text.get();
        if (strcasecmp(t, "quality") == 0)
            level = Level::quality;
        else if (strcasecmp(t, "speed") == 0)
            level = Level::speed;
        else if (strcasecmp(t, "size") != 0)
            return opkit::refuse(st, msg::arguments, "The level setting must be quality, speed or size.");
    }
    if (!info) {
        opkit::Layout seen;
        if (const int r = opkit::accept(st, thumbnail_formats, *in, thumbnail_shape, seen); r != 1) return r;
    }

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    QFlowNode* last = g.parent;
    if (info) {
        if (const int r = add_label(st, g, bw, bh, last); r != 1) return r;
    } else {
        const std::uint32_t W = in->dims[0], H = in->dims[1];
        const char* scaler = level == Level::quality ? "blscale" : "nnscale";
        io::Params scale_params;
        int added = 0;
        if (level == Level::speed) {
            added = QFParams_Add(&scale_params.p, "window", "%d %d", bw, bh);
        } else {
            const std::uint32_t cx = std::clamp<std::uint32_t>(W / std::uint32_t(bw), 1, max_block);
            const std::uint32_t cy = std::clamp<std::uint32_t>(H / std::uint32_t(bh), 1, max_block);
            if (cx == 1 || cy == 1) {
                added = QFParams_Add(&scale_params.p, "window", "%d %d", bw, bh);
            } else {
                io::Params p;
                QFlowNode* n = nullptr;
                if (QFParams_Add(&p.p, "by", "%u %u", cx, cy) != 0 ||
                    (n = io::add_node(g, "reduce", &p.p, last)) == nullptr)
                    return opkit::refuse(st, msg::inner_operation, "Error adding Reduce");
                last = n;
                // The picture keeps the input's aspect ratio inside the box.
                const double R = double(H) / W;
                int d = bw, e = bh;
                if (bw >= bh / R)
                    d = int(std::trunc(bh / R + 0.5));
                else
                    e = int(std::trunc(R * bw + 0.5));
                added = QFParams_Add(&scale_params.p, "awindow", "%d %d", d, e);
            }
        }
        QFlowNode* n = nullptr;
        if (added != 0 || (n = io::add_node(g, scaler, &scale_params.p, last)) == nullptr)
            return opkit::refuse(st, msg::inner_operation, "Error adding Scale");
        last = n;
        if (has_pad) {
            io::Params p;
            bool ok = QFParams_Add(&p.p, "dimensions", "%d %d", bw, bh) == 0;
            if (ok && !pad.empty()) ok = QEBase_ParamsAddIntArray(&p.p, "background", pad.count(), pad.begin()) == 1;
            if (!ok || (n = io::add_node(g, "resize", &p.p, last)) == nullptr)
                return opkit::refuse(st, msg::inner_operation, "Error adding Resize");
            last = n;
        }
    }
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    return io::finish_composite(b, g, last, inputs, 1);
}

}  // namespace
}  // namespace thumbnail

extern "C" IMGFORGE_API int QEngThumbnail(QEngArgv argv, QEngState** state) {
    return opkit::run_op<thumbnail::ThumbnailOp>(state, "thumbnail",
                                                 opkit::Hooks{}.finishing(thumbnail::close_own_graph),
                                                 [&](thumbnail::ThumbnailOp& op) { return thumbnail::init(op, argv); });
}

namespace thumbnail {
extern const QEngFuncDesc descriptor =
    opkit::Describe("thumbnail", "QEngThumbnail", QEngThumbnail)
        .args(thumbnail_args)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL | QENG_DESC_FRAME | QENG_DESC_COMPRESSION)
        .tests(thumbnail_tests)
        .formats(thumbnail_formats)
        .about("Creates a thumbnail from an image", "")
        .categories(thumbnail_categories);
}  // namespace thumbnail
}  // namespace imgforge
