// The softedge operation: gives an image a soft, decorative border by adding a mask that
// fades out toward its edges. Exports the init point QEngSoftedge.
//
// A composite that draws nothing itself: pattern (a ramp from the edges inward, the size
// of the image), trc (the ramp shaped by the knots) and channel (the shaped ramp inserted
// as the image's mask). It runs as the operation's own body or, started as a node of a
// running graph, under that node.
#include <climits>
#include <cstdint>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/render/composite.h"
#include "qeng_argv.h"

namespace imgforge::render {
namespace {

using composite::CompositeOp;
using composite::NodeParams;
using opkit::refuse;

const char* const softedge_args[] = {"thick:i", "fthick:f", "knots:s", "slope:f", "input:h", nullptr};
const char* const softedge_formats[] = {
    "photometry(grayLinear,rgbLinear,srgb) interleave(scanline) uniform(image,mask) ", nullptr};
// An image part on a plane of any size; either failing is refused in the same words.
constexpr const char* softedge_raster_only = "Input image must be a two-dimensional raster.";
const opkit::InputRules softedge_shape =
    opkit::InputRules()
        .dimensions_text(softedge_raster_only, {false, true, 0x7fffffffu})
        .own_text(softedge_raster_only, [](const QEngHeaderStruct& h) { return h.imageParts >= 1; });
const char* const softedge_categories[] = {"transformer", nullptr};
constexpr const char* default_knots = "0 0 , 32 20 , 64 50 , 96 96 , 128 158 , 196 220 , 255 255";

int init(CompositeOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->destroyHook = composite::destroy_reporting;
    int has_thick = 0, has_fthick = 0, has_knots = 0, has_slope = 0, has_input = 0;
    int thick = 20;
    double fthick = 0, slope = 1;
    opkit::Text knots;
    void* input = nullptr;
    if (opkit::parse_args(argv, softedge_args,
                          {{&has_thick, &thick},
                           {&has_fthick, &fthick},
                           {&has_knots, &knots},
                           {&has_slope, &slope},
                           {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    if (has_thick && has_fthick) return refuse(st, msg::arguments, "Cannot specify both thick and fthick.");
    if (has_slope && !(slope >= 0 && slope <= 1)) return refuse(st, msg::arguments, "slope value is out of range.");
    if (composite::count_inputs(has_input, input) != 1)
        return refuse(st, msg::input_format, "Requires one input image.");
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];
    opkit::Layout seen;
    if (const int r = opkit::accept(st, softedge_formats, *in, softedge_shape, seen); r != 1) return r;
    const int width = int(in->dims[0]), height = int(in->dims[1]);

    int border = 20;
    if (has_thick) border = thick;
    else if (has_fthick && !composite::to_int(fthick * width, border))
        return refuse(st, msg::arguments, "The border width is out of range.");
    const int bits = int(in->bitsPerSample[0]);
    // 64 bits at most, so the top value is formed without overflow; the pattern node
    // judges the depth itself.
    const std::int64_t top = bits >= 63 ? INT64_MAX : (std::int64_t{1} << (bits > 0 ? bits : 0)) - 1;
    const double from = double(top) * (1 - (has_slope ? slope : 1.0));
    const long long start = from >= 0x1p63 ? static_cast<long long>(top) : static_cast<long long>(from);

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    NodeParams pp;
    pp.format("softedge", "%lld %lld", start, static_cast<long long>(top))
        .format("bits", "%d", bits)
        .format("thick", "%d", border)
        .format("dimensions", "%d %d", width, height);
    QFlowNode* ramp = composite::add(g, "pattern", pp, {});
    NodeParams tp;
    tp.text("knots", has_knots && knots ? knots.get() : default_knots);
    QFlowNode* curve = ramp != nullptr ? composite::add(g, "trc", tp, {{ramp, 0}}) : nullptr;
    NodeParams cp;
    cp.text("command", "Insert Image 1 Mask A");
    QFlowNode* merged = curve != nullptr ? composite::add(g, "channel", cp, {{nullptr, 0}, {curve, 0}}) : nullptr;
    if (merged == nullptr) return refuse(st, msg::inner_operation, "Error adding pattern");
    return composite::finish(b, g, merged, static_cast<QEngHeaderStruct**>(input), 1,
                             "Error adding output link from channel");
}

}  // namespace

extern "C" IMGFORGE_API int QEngSoftedge(QEngArgv argv, QEngState** state) {
    return opkit::run_op<CompositeOp>(state, "softedge", opkit::Hooks{},
                                      [&](CompositeOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc softedge_descriptor =
    opkit::Describe("softedge", "QEngSoftedge", QEngSoftedge)
        .args(softedge_args)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL | QENG_DESC_FRAME | QENG_DESC_COMPRESSION)
        .formats(softedge_formats)
        .about("places a soft decorative border around an image by adding a mask",
               "file://${QE_RELEASE}/doc/xml/qeng/softedge.xml")
        .categories(softedge_categories);

}  // namespace imgforge::render
