// The label operation: one line of text written onto an image, or onto a new image it
// creates. Exports the init point QEngLabel.
//
// A composite that draws nothing itself: [pattern] (the created image), text (cropped to
// its border, sized to a box when one is asked for), [paper] (a backing box behind the
// text), then nmerge, which blends the text through its coverage mask onto the base at
// the position. It runs as the operation's own body or, started as a node of a running
// graph, under that node.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge::render {
namespace {

using opkit::refuse;

// The entries pair by position with the list in init. A bare name binds just a flag, "ii" or "ff"
// a flag and two values, and "#" a flag and a list.
const char* const label_args[] = {"string:s",   "resolution:i", "aresolution:ii", "font:s",       "fontattach:#s",
                                  "fontindex:i", "fontsize:f",  "fontisize:i",    "fontasize:ff", "kerning:",
                                  "fgcolors:#i", "bgcolors:#i", "border:i",       "fborder:f",    "opacity:f",
                                  "center:",     "position:ii", "fposition:ff",   "box:ii",       "fbox:ff",
                                  "fit:ii",      "ffit:ff",     "create:#i",      "fill:",        "debug:",
                                  "input:h",     nullptr};
const char* const label_categories[] = {"annotation", nullptr};

struct LabelOp {
    // The graph is kept in the operation, not in init, because it has to outlive init:
    // close_own_graph closes it at the finish.
    opkit::OpHead head;
    io::GraphUse graph;
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<LabelOp>(base).graph); }

// The parsed arguments, each with a has_ flag or, for plain switches, the flag alone. init reads a
// size, resolution or border only when its flag is set, so changing those initialisers here does
// not change the fallbacks, which init writes out itself.
struct Args {
    int has_string = 0, has_res = 0, has_ares = 0, has_font = 0, has_attach = 0, has_index = 0, has_size = 0,
        has_isize = 0, has_asize = 0, kerning = 0, has_fg = 0, has_bg = 0, has_border = 0, has_fborder = 0,
        has_opacity = 0, center = 0, has_pos = 0, has_fpos = 0, has_box = 0, has_fbox = 0, has_fit = 0, has_ffit = 0,
        has_create = 0, fill = 0, debug = 0, has_input = 0;
    opkit::Text string, font;
    opkit::List<char*> attach;
    opkit::List<int> fg, bg, create;
    int res = 100, ares[2] = {100, 100}, index = 0, isize = 24, border = 2, pos[2] = {}, box[2] = {}, fit[2] = {};
    double size = 24, asize[2] = {24, 24}, fborder = 0, opacity = 1.0, fpos[2] = {}, fbox[2] = {}, ffit[2] = {};
    void* input = nullptr;
};

// Counts the headers up to the null that ends the list; an absent or null list counts as 0.
std::size_t count_inputs(int has_input, void* list) {
    std::size_t n = 0;
    if (has_input && list != nullptr)
        for (auto* const* h = static_cast<QEngHeaderStruct* const*>(list); *h != nullptr; ++h) ++n;
    return n;
}

// The QEBase_Params calls report success with 1, while the QFParams calls used below report it
// with 0. These two helpers turn the first kind into a bool so that both can be chained with &&.
bool add_ints(QFParams* p, const char* name, const opkit::List<int>& v) {
    return QEBase_ParamsAddIntArray(p, name, v.count(), v.begin()) == 1;
}
bool add_text(QFParams* p, const char* name, const char* text) { return QEBase_ParamsAddCharArray(p, name, 1, &text) == 1; }

// Works in two stages. First the arguments are checked and every position and size is turned into
// pixels; then the graph is opened and the nodes are added in the order of their inputs. Argument
// errors are thus refused before a graph exists.
int init(LabelOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    Args a;
    if (opkit::parse_args(argv, label_args,
                          {{&a.has_string, &a.string},
                           {&a.has_res, &a.res},
                           {&a.has_ares, &a.ares[0], &a.ares[1]},
                           {&a.has_font, &a.font},
                           {&a.has_attach, &a.attach},
                           {&a.has_index, &a.index},
                           {&a.has_size, &a.size},
                           {&a.has_isize, &a.isize},
                           {&a.has_asize, &a.asize[0], &a.asize[1]},
                           {&a.kerning},
                           {&a.has_fg, &a.fg},
                           {&a.has_bg, &a.bg},
                           {&a.has_border, &a.border},
                           {&a.has_fborder, &a.fborder},
                           {&a.has_opacity, &a.opacity},
                           {&a.center},
                           {&a.has_pos, &a.pos[0], &a.pos[1]},
                           {&a.has_fpos, &a.fpos[0], &a.fpos[1]},
                           {&a.has_box, &a.box[0], &a.box[1]},
                           {&a.has_fbox, &a.fbox[0], &a.fbox[1]},
                           {&a.has_fit, &a.fit[0], &a.fit[1]},
                           {&a.has_ffit, &a.ffit[0], &a.ffit[1]},
                           {&a.has_create, &a.create},
                           {&a.fill},
                           {&a.debug},
                           {&a.has_input, &a.input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");

    // After the checks that follow, either create is given and there is no input, or there is
    // exactly one input. The later branches on has_create rely on this when they read the first
    // header.
    const std::size_t inputs = count_inputs(a.has_input, a.input);
    if (inputs >= 1 && a.has_create) return refuse(st, msg::input_format, "The create option needs to have no input images.");
    if (!(inputs == 1 || (inputs == 0 && a.has_create))) return refuse(st, msg::input_format, "Can only process one input image.");
    if (!a.has_string || !a.string) return refuse(st, msg::arguments, "No string given.");
    // A create list without a value names no size.
    if (a.has_create && a.create.empty()) return refuse(st, msg::arguments, "The create option needs a width.");

    // The pair of resolutions wins over the single one, and 100 applies when neither is given.
    const int hres = a.has_ares ? a.ares[0] : a.has_res ? a.res : 100;
    const int vres = a.has_ares ? a.ares[1] : a.has_res ? a.res : 100;
    double sx = 24, sy = 24;
    // When several sizes are given, fontasize wins over fontsize, and fontsize over fontisize.
    if (a.has_asize) sx = a.asize[0], sy = a.asize[1];
    else if (a.has_size) sx = sy = a.size;
    else if (a.has_isize) sx = sy = a.isize;

    int width = 0, height = 0;
    QEngColor colour = QENG_COLOR_GRAY_LINEAR;
    QEngHeaderStruct* in = nullptr;
    if (a.has_create) {
        width = a.create[0];
        // A single create value makes a square, so 300 gives 300 x 300.
        height = a.create.count() >= 2 ? a.create[1] : a.create[0];
        // The longer of the two colour lists decides the space of the new image: one grey
        // background value with three text colours gives RGB, and four or more values give CMYK.
        const int c = std::max(a.bg.count(), a.fg.count());
        colour = c < 3 ? QENG_COLOR_GRAY_LINEAR : c == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_CMYK_LINEAR;
    } else {
        in = static_cast<QEngHeaderStruct* const*>(a.input)[0];
        width = int(in->dims[0]);
        height = int(in->dims[1]);
        colour = in->photometry;
    }
    // Working copies, as fill and the fractional options below replace what was given in pixels.
    int pos[2] = {a.pos[0], a.pos[1]};
    int box[2] = {a.box[0], a.box[1]}, fit[2] = {a.fit[0], a.fit[1]};
    bool center = a.center, has_box = a.has_box, has_pos = a.has_pos;
    // Centres the text on the image in a box of the image's size: 640 x 480 gives position 320 240
    // and box 640 480. Setting has_pos makes the block below pass over fposition; an fbox still
    // replaces the box.
    if (a.fill) {
        pos[0] = int(std::trunc(0.5 * width));
        pos[1] = int(std::trunc(0.5 * height));
        has_pos = center = has_box = true;
        box[0] = width;
        box[1] = height;
    }
    // A position in pixels wins over a fractional one. With neither, the text is centred at half
    // the width and nine tenths of the height, so a 400 x 200 image gives 200 180.
    if (!has_pos) {
        if (a.has_fpos) {
            pos[0] = int(std::trunc(a.fpos[0] * width));
            pos[1] = int(std::trunc(a.fpos[1] * height));
        } else {
            center = true;
            pos[0] = int(std::trunc(0.5 * width));
            pos[1] = int(std::trunc(0.9 * height));
        }
    }
    // Runs after fill and the pixel box, so the fractional box wins over both.
    if (a.has_fbox) {
        has_box = true;
        box[0] = int(std::trunc(a.fbox[0] * width));
        box[1] = int(std::trunc(a.fbox[1] * height));
    }
    const bool has_fit = a.has_fit || a.has_ffit;
    if (a.has_ffit) {
        fit[0] = int(std::trunc(a.ffit[0] * width));
        fit[1] = int(std::trunc(a.ffit[1] * height));
    }
    const char* space = QEngClr2Str(colour);
    if (space == nullptr) space = "grayLinear";

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;

    // Stays null when an input image is used, and the merge below then reads from the graph's
    // parent instead.
    QFlowNode* base = nullptr;  // null: the root's port 0, the input image
    if (a.has_create) {
        io::Params p;
        // Without a background colour the new image is 0 throughout and carries a mask part that
        // is also 0, so the merge starts from an image with no coverage of its own.
        bool ok = a.has_bg ? add_ints(&p.p, "constant", a.bg)
                           : QFParams_AddFixed(&p.p, "constant", "0") == 0 && QFParams_AddFixed(&p.p, "mask", "0") == 0;
        // The space sets the pattern's number of samples, and pattern repeats the last value of a
        // short list: a background of 128 in an RGB image becomes 128 128 128.
        ok = ok && add_text(&p.p, "space", space) && QFParams_Add(&p.p, "dimensions", "%d %d", width, height) == 0;
        if (!ok || (base = io::add_node(g, "pattern", &p.p)) == nullptr) return refuse(st, msg::inner_operation, "Error adding Pattern");
    }

    QFlowNode* text = nullptr;
    {
        io::Params p;
        bool ok = add_text(&p.p, "string", a.string.get()) && QFParams_AddFixed(&p.p, "crop", "") == 0;
        // A box and a fit exclude each other here: the fit is dropped when a box is present.
        if (ok && has_box) ok = QFParams_Add(&p.p, "abox", "%d %d", box[0], box[1]) == 0;
        else if (ok && has_fit) ok = QFParams_Add(&p.p, "fit", "%d %d", fit[0], fit[1]) == 0;
        ok = ok && QFParams_Add(&p.p, "aresolution", "%d %d", hres, vres) == 0 &&
             QFParams_Add(&p.p, "fontasize", "%f %f", sx, sy) == 0;
        // From here each optional argument is added only while ok holds, so the first failure
        // skips the rest and ends in the one refusal below.
        if (ok && a.kerning) ok = QFParams_AddFixed(&p.p, "kerning", "") == 0;
        if (ok && a.has_font && a.font) ok = add_text(&p.p, "font", a.font.get());
        if (ok && a.has_index) ok = QFParams_Add(&p.p, "fontindex", "%d", a.index) == 0;
        if (ok && a.has_fg) ok = add_ints(&p.p, "colors", a.fg);
        if (ok && a.has_attach && !a.attach.empty())
            ok = QEBase_ParamsAddCharArray(&p.p, "fontattach", a.attach.count(), a.attach.begin()) == 1;
        // Passed on only when given, which leaves the default border to the text operation.
        if (ok && a.has_border) ok = QFParams_Add(&p.p, "border", "%d", a.border) == 0;
        if (ok && a.has_fborder) ok = QFParams_Add(&p.p, "fborder", "%f", a.fborder) == 0;
        ok = ok && add_text(&p.p, "space", space);
        if (!ok || (text = io::add_node(g, "text", &p.p)) == nullptr) return refuse(st, msg::inner_operation, "Error adding Text");
    }
    // Needed only over an input image, as a created one already has the background colour as its
    // constant. Afterwards text points at the paper node, so the merge takes the text together
    // with its backing.
    if (a.has_bg && !a.has_create) {
        io::Params p;
        QFlowNode* paper = nullptr;
        if (!add_ints(&p.p, "colors", a.bg) || (paper = io::add_node(g, "paper", &p.p, text)) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding Paper");
        text = paper;
    }
    QFlowNode* merge = nullptr;
    {
        io::Params p;
        // Goes to both axes of fpin, so that centred text is pinned by its middle at the offset
        // computed above.
        const double pin = center ? 0.5 : 0.0;
        const bool ok = QFParams_Add(&p.p, "opacity", "%f", a.has_opacity ? a.opacity : 1.0) == 0 &&
                        QFParams_Add(&p.p, "fpin", "%f %f", pin, pin) == 0 &&
                        QFParams_Add(&p.p, "offset", "%d %d", pos[0], pos[1]) == 0;
        // The order of the two inputs matters: the base comes first and the text, or its paper,
        // second.
        if (!ok || QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, "nmerge", &p.p, QFLOW_OPT_AUTOFORMAT, 0, &merge, 2,
                                      base != nullptr ? base : g.parent, 0, text, 0) != 0)
            return refuse(st, msg::inner_operation, "Error adding NMerge");
    }
    // The input header followed by a null; with create the list is empty and the count passed is
    // 0.
    QEngHeaderStruct* list[2] = {in, nullptr};
    return io::finish_composite(b, g, merge, list, in != nullptr ? 1 : 0);
}

}  // namespace

// The finishing hook ties closing the graph to the end of the operation, so init has no close call
// on its error paths.
extern "C" IMGFORGE_API int QEngLabel(QEngArgv argv, QEngState** state) {
    return opkit::run_op<LabelOp>(state, "label", opkit::Hooks{}.finishing(close_own_graph),
                                  [&](LabelOp& op) { return init(op, argv); });
}

// The input count is left open with -1 because create takes no image and the other use takes one;
// init does the checking.
extern const QEngFuncDesc label_descriptor =
    opkit::Describe("label", "QEngLabel", QEngLabel)
        .args(label_args)
        .inputs(-1)
        .synchronous(false)
        .about("creates a raster from a simple, single line of text or merges raster in to image",
               "file://${QE_RELEASE}/doc/xml/qeng/label.xml")
        .categories(label_categories);

}  // namespace imgforge::render
