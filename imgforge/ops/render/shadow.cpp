// The shadow operation: puts a drop shadow behind an image. Exports the init point
// QEngShadow.
//
// A composite that draws nothing itself: pattern (a random texture, or a flat level, the
// size of the canvas), softedge (its border fading out), [cspace] (to RGB for an RGB
// image), paper (the faded texture laid on the page colour), [channel] (the image's own
// mask dropped), nmerge (the image placed on the canvas) and [crop] (back to the image
// and the shadow's sides). It runs as the operation's own body or, started as a node of a
// running graph, under that node.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/render/composite.h"
#include "qeng_argv.h"
#include "qeng_color.h"

namespace imgforge::render {
namespace {

using composite::CompositeOp;
using composite::From;
using composite::NodeParams;
using composite::to_int;
using opkit::refuse;

const char* const shadow_args[] = {"thick:i",     "fthick:f",    "ref_dim:i",  "constant:f", "density:f",
                                   "slope:f",     "background:#i", "nocorner:", "mergemask:", "upperleft:",
                                   "upperright:", "lowerleft:",  "lowerright:", "full:",     "smooth:i",
                                   "input:h",     nullptr};
// The shadow its graph draws is 8-bit, and the merge takes parts of one depth: a 16-bit page
// is narrowed in front.
const char* const shadow_formats[] = {"photometry(grayLinear,rgbLinear) image(1,2,4,8) interleave(scanline) ", nullptr};
// The input's shape (an empty image is drawn as such), checked where the sizes are read.
const opkit::InputRules shadow_shape = opkit::InputRules().dimensions_text(
    "Input image must be a two-dimensional raster.", {false, true, 0x7fffffffu});
const char* const shadow_categories[] = {"transformer", nullptr};

struct Args {
    int has_thick = 0, has_fthick = 0, has_ref = 0, has_constant = 0, has_density = 0, has_slope = 0, has_bg = 0,
        nocorner = 0, mergemask = 0, upperleft = 0, upperright = 0, lowerleft = 0, lowerright = 0, full = 0,
        has_smooth = 0, has_input = 0;
    int thick = 20, ref_dim = 0, smooth = 0;
    double fthick = 0, constant = 0, density = 0, slope = 0;
    opkit::List<int> background;
    void* input = nullptr;
};

int init(CompositeOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->destroyHook = composite::destroy_reporting;
    Args a;
    if (opkit::parse_args(argv, shadow_args,
                          {{&a.has_thick, &a.thick},
                           {&a.has_fthick, &a.fthick},
                           {&a.has_ref, &a.ref_dim},
                           {&a.has_constant, &a.constant},
                           {&a.has_density, &a.density},
                           {&a.has_slope, &a.slope},
                           {&a.has_bg, &a.background},
                           {&a.nocorner},
                           {&a.mergemask},
                           {&a.upperleft},
                           {&a.upperright},
                           {&a.lowerleft},
                           {&a.lowerright},
                           {&a.full},
                           {&a.has_smooth, &a.smooth},
                           {&a.has_input, &a.input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");

    if (composite::count_inputs(a.has_input, a.input) != 1)
        return refuse(st, msg::input_format, "Requires one input image.");
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(a.input)[0];
    const int places = a.upperleft + a.upperright + a.lowerleft + a.lowerright + a.full;
    if (places > 1) return fail(st, msg::arguments, -1, "Specified %d locations for the image", places);
    const bool upperleft = a.upperleft || places == 0;
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "Input image must be scanline interleaved.");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, shadow_formats, *in, shadow_shape, seen); r != 1) return r;
    const int width = int(in->dims[0]), height = int(in->dims[1]);

    int d = 20;
    if (a.has_fthick) {
        const double ref = a.has_ref ? double(a.ref_dim) : double(std::max(width, height));
        if (!to_int(a.fthick * ref, d)) return refuse(st, msg::arguments, "The shadow width is out of range.");
    } else if (a.has_thick) {
        d = a.thick;
    }
    if (d < 0) return refuse(st, msg::arguments, "The shadow width must not be negative.");

    int low = 0, high = 51;
    bool in_range = true;
    if (a.has_constant) {
        in_range = to_int(a.constant * 0.9, low) && to_int((255 - a.constant) * 0.1 + a.constant, high);
    } else {
        if (a.has_slope) in_range = to_int(a.slope * 255, low);
        if (a.has_density) in_range = in_range && to_int(a.density * 255, high);
    }
    if (!in_range) return refuse(st, msg::arguments, "The texture range is out of range.");

    // The canvas and every window on it must stay within the int the nodes take.
    const std::int64_t e = a.full || a.nocorner ? 2 * std::int64_t{d} : d;
    if (width + e > INT_MAX || height + e > INT_MAX)
        return refuse(st, msg::arguments, "The shadow canvas is too large.");
    const int canvas_w = int(width + e), canvas_h = int(height + e);
    int ox = 0, oy = 0;
    if (a.full || a.lowerright || a.nocorner) ox = oy = d;
    else if (a.lowerleft) oy = d;
    else if (a.upperright) ox = d;
    const int crop_x = upperleft || a.lowerleft ? d : 0;
    const int crop_y = upperleft || a.upperright ? d : 0;

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;

    NodeParams pp;
    pp.format("dimensions", "%d %d", canvas_w, canvas_h);
    if (a.has_smooth) pp.format("constant", "%d", a.smooth);
    else pp.format("random", "%d %d", low, high);
    QFlowNode* last = composite::add(g, "pattern", pp, {});
    if (last == nullptr) return refuse(st, msg::inner_operation, "Error adding pattern");

    NodeParams sp;
    sp.text("knots", "0 0, 255 255").format("thick", "%d", d);
    if (a.has_constant) sp.format("slope", "%d", 0);
    if ((last = composite::add(g, "softedge", sp, {{last, 0}})) == nullptr)
        return refuse(st, msg::inner_operation, "Error adding softedge");

    if (in->photometry == QENG_COLOR_RGB_LINEAR) {
        NodeParams cp;
        cp.word("outspace", "rgblinear");
        if ((last = composite::add(g, "cspace", cp, {{last, 0}})) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding cspace");
    }

    NodeParams paper;
    if (a.has_bg && !a.background.empty()) {
        // One value per image sample, the last repeated.
        const int n = a.background.count();
        paper.ints("colors", {a.background[0], a.background[std::min(1, n - 1)], a.background[std::min(2, n - 1)]});
    }
    QFlowNode* canvas = composite::add(g, "paper", paper, {{last, 0}});
    if (canvas == nullptr) return refuse(st, msg::inner_operation, "Error adding paper");

    QFlowNode* image = nullptr;  // null: the operation's input as it comes
    if (!a.mergemask && in->maskParts > 0) {
        NodeParams ch;
        ch.text("command", "Delete Mask *");
        if ((image = composite::add(g, "channel", ch, {{nullptr, 0}})) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding channel");
    }

    NodeParams mp;
    mp.format("offset", "%d %d", ox, oy);
    if ((last = composite::add(g, "nmerge", mp, {{canvas, 0}, {image, 0}})) == nullptr)
        return refuse(st, msg::inner_operation, "Error adding nmerge");

    if (a.nocorner) {
        NodeParams cp;
        cp.format("window", "%d %d %d %d", crop_x, crop_y, d + width, d + height);
        if ((last = composite::add(g, "crop", cp, {{last, 0}})) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding crop");
    }
    return composite::finish(b, g, last, static_cast<QEngHeaderStruct**>(a.input), 1,
                             "Error adding output link from nmerge");
}

}  // namespace

extern "C" IMGFORGE_API int QEngShadow(QEngArgv argv, QEngState** state) {
    return opkit::run_op<CompositeOp>(state, "shadow", opkit::Hooks{},
                                      [&](CompositeOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc shadow_descriptor =
    opkit::Describe("shadow", "QEngShadow", QEngShadow)
        .args(shadow_args)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL | QENG_DESC_FRAME | QENG_DESC_COMPRESSION)
        .formats(shadow_formats)
        .about("puts a drop shadow on an image", "file://${QE_RELEASE}/doc/xml/qeng/shadow.xml")
        .categories(shadow_categories);

}  // namespace imgforge::render
