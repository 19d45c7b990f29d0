// The sheenprint operation: a print image carrying a hidden gloss pattern. The base image
// (input 1) is converted to CMYK and halftoned with two dots of the same density and
// different orientation; the grey gloss image (input 2), made the base's size, picks per
// pixel which dot is used, so that it shows only as a difference in sheen. Exports the
// init point QEngSheenprint.
//
// A composite that draws nothing itself. Base: convert, interleave, cspace [icc, modheader]
// and, at high addressability, scale to the device resolution. Gloss: convert, interleave,
// cspace, [scale], [reduce, scale], repliscale to the base's size. Then channel (the gloss
// as the base's omega sample), modheader (the hints that map gloss 0 and 255 to the two
// dots), halftone, convert and [reduce back to the image resolution]; a mask read from a
// file is scaled to the result and inserted. It runs as the operation's own body or,
// started as a node of a running graph, under that node.
//
// The built-in dots are texts of blank-separated numbers: the threshold count, the rows
// (8), the halftone's layout value, then the thresholds row by row on a 0-255 scale. Dot B
// is dot A with each half of its rows reversed (3, 2, 1, 0, 7, 6, 5, 4): the same
// thresholds, so the same density, in another orientation.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>
#include <strings.h>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/render/composite.h"
#include "qeng_argv.h"

namespace imgforge::render {
namespace {

using composite::CompositeOp;
using composite::From;
using composite::NodeParams;
using opkit::refuse;

const char* const sheenprint_args[] = {"dot:#s",  "dres:ff",     "ires:ff", "gshift:f",  "gscale:f", "gfoffset:ff",
                                       "mask:s",  "invertmask:", "highaddr:", "highout:", "icc:ssss", "noauto:",
                                       "input:h", nullptr};
const char* const sheenprint_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(8) interleave(scanline) uniform(image+mask+omega) ",
    "photometry(cmyklinear,rgblinear,srgb,graylinear,devicecmyk,bgrlinear)", nullptr};
const char* const sheenprint_categories[] = {"transformer", "miscellaneous", nullptr};

// Gloss 0 selects user dot 0 (dot A), 255 user dot 1 (dot B).
constexpr const char* hints_text = "QLBHints:dictionary:[0;HalftoneDot.user0][255;HalftoneDot.user1]";

constexpr int dot_rows = 8;
constexpr int image_dot_width = 16;
constexpr int device_dot_width = 128;
constexpr int row_order_b[dot_rows] = {3, 2, 1, 0, 7, 6, 5, 4};

// Dot A at the image resolution.
constexpr int image_dot_a[dot_rows][image_dot_width] = {
    {130, 162, 226, 194, 114, 82, 18, 50, 134, 166, 230, 198, 118, 86, 22, 54},
    {146, 210, 242, 178, 98, 34, 2, 66, 150, 214, 246, 182, 102, 38, 6, 70},
    {178, 242, 210, 146, 66, 2, 34, 98, 182, 246, 214, 150, 70, 6, 38, 102},
    {194, 226, 162, 130, 50, 18, 82, 114, 198, 230, 166, 134, 54, 22, 86, 118},
    {122, 90, 26, 58, 142, 174, 238, 206, 126, 94, 30, 62, 138, 170, 234, 202},
    {106, 42, 10, 74, 158, 222, 254, 190, 110, 46, 14, 78, 154, 218, 250, 186},
    {74, 10, 42, 106, 190, 254, 222, 158, 78, 14, 46, 110, 186, 250, 218, 154},
    {58, 26, 90, 122, 206, 238, 174, 142, 62, 30, 94, 126, 202, 234, 170, 138},
};

// The beginning of row 0 of dot A at the device resolution.
constexpr int device_row0_start[32] = {147, 145, 131, 129, 119, 117, 103, 101, 87, 85, 71, 69, 55, 53, 39, 37,
                                       5,   7,   13,  15,  21,  23,  29,  31,  45, 47, 61, 63, 77, 79, 93, 95};

// Dot A at the device resolution (8 rows of 128, high addressability eight times across):
// every value 1 to 256 four times, row 0 beginning as given. The other cells follow the
// image-resolution dot, each of its pixels eight device pixels wide: they take the values
// left over in ascending order, cells of lower image thresholds first and, inside one image
// pixel, from its middle outward, so a level darkens the same spots as at image resolution.
std::array<int, dot_rows * device_dot_width> device_dot_a() {
    constexpr int cells = dot_rows * device_dot_width;
    constexpr int fixed = int(std::size(device_row0_start));
    std::array<int, cells> dot{};
    std::array<int, 257> left{};
    std::fill(left.begin() + 1, left.end(), 4);
    for (int k = 0; k < fixed; ++k) {
        dot[std::size_t(k)] = device_row0_start[k];
        --left[std::size_t(device_row0_start[k])];
    }
    std::array<int, cells - fixed> order{};
    std::iota(order.begin(), order.end(), fixed);
    auto key = [](int cell) {
        const int r = cell / device_dot_width, c = cell % device_dot_width, sub = c % 8;
        return image_dot_a[r][c / 8] * 8 + std::abs(2 * sub - 7) / 2;
    };
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return key(x) < key(y); });
    int v = 1;
    for (int cell : order) {
        while (left[std::size_t(v)] == 0) ++v;
        dot[std::size_t(cell)] = v;
        --left[std::size_t(v)];
    }
    return dot;
}

// A dot's text: count, rows, layout, then the rows in the given order.
std::string dot_text(const int* thresholds, int width, int layout, const int* rows) {
    std::string t = std::to_string(dot_rows * width) + " " + std::to_string(dot_rows) + " " + std::to_string(layout);
    for (int r = 0; r < dot_rows; ++r)
        for (int c = 0; c < width; ++c) t += " " + std::to_string(thresholds[rows[r] * width + c]);
    return t;
}

struct Dots {
    std::string a, b;
};

Dots built_in_dots(bool device) {
    static constexpr int straight[dot_rows] = {0, 1, 2, 3, 4, 5, 6, 7};
    if (device) {
        const auto cells = device_dot_a();
        return {dot_text(cells.data(), device_dot_width, 64, straight),
                dot_text(cells.data(), device_dot_width, 64, row_order_b)};
    }
    return {dot_text(&image_dot_a[0][0], image_dot_width, 8, straight),
            dot_text(&image_dot_a[0][0], image_dot_width, 8, row_order_b)};
}

// The icc operation's word for a rendering intent, or null for any other word.
const char* intent_word(const char* intent) {
    static constexpr const char* names[][2] = {
        {"perceptual", "percp"}, {"saturation", "sat"}, {"absolute", "absc"}, {"relative", "relc"}};
    for (const auto& n : names)
        if (strcasecmp(intent, n[0]) == 0) return n[1];
    return nullptr;
}

struct Args {
    int has_dot = 0, has_dres = 0, has_ires = 0, has_gshift = 0, has_gscale = 0, has_gfoffset = 0, has_mask = 0,
        invertmask = 0, highaddr = 0, highout = 0, has_icc = 0, noauto = 0, has_input = 0;
    opkit::List<char*> dot;
    double dres[2] = {}, ires[2] = {}, gshift = 0, gscale = 0, gfoffset[2] = {};
    opkit::Text mask, icc[4];
    void* input = nullptr;
};

bool positive(double v) { return v > 0 && std::isfinite(v); }

// Adds op with p fed by inputs; on failure refuses with text (a whole message) and gives null.
QFlowNode* step(QEngState* st, io::GraphUse& g, const char* op, const NodeParams& p,
                std::initializer_list<From> inputs, const char* text) {
    QFlowNode* n = composite::add(g, op, p, inputs);
    if (n == nullptr) refuse(st, text);
    return n;
}

int init(CompositeOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    Args a;
    if (opkit::parse_args(argv, sheenprint_args,
                          {{&a.has_dot, &a.dot},
                           {&a.has_dres, &a.dres[0], &a.dres[1]},
                           {&a.has_ires, &a.ires[0], &a.ires[1]},
                           {&a.has_gshift, &a.gshift},
                           {&a.has_gscale, &a.gscale},
                           {&a.has_gfoffset, &a.gfoffset[0], &a.gfoffset[1]},
                           {&a.has_mask, &a.mask},
                           {&a.invertmask},
                           {&a.highaddr},
                           {&a.highout},
                           {&a.has_icc, &a.icc[0], &a.icc[1], &a.icc[2], &a.icc[3]},
                           {&a.noauto},
                           {&a.has_input, &a.input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    if (composite::count_inputs(a.has_input, a.input) != 2)
        return refuse(st, msg::input_format, "Requires two input images.");

    double dres[2] = {a.highaddr ? 4800.0 : 600.0, 600.0}, ires[2] = {600.0, 600.0};
    if (a.has_dres) dres[0] = a.dres[0], dres[1] = a.dres[1];
    if (a.has_ires) ires[0] = a.ires[0], ires[1] = a.ires[1];
    // The resolutions divide each other and the gloss is scaled by gscale: none may be 0.
    for (const double v : {dres[0], dres[1], ires[0], ires[1]})
        if (!positive(v)) return refuse(st, msg::arguments, "Resolutions must be greater than 0.");
    if (a.has_gscale && !positive(a.gscale)) return refuse(st, msg::arguments, "gscale must be greater than 0.");
    const double rx = dres[0] / ires[0], ry = dres[1] / ires[1];
    bool highaddr = a.highaddr != 0;
    if (rx > 1 || ry > 1) highaddr = true;
    else if (highaddr && dres[0] == ires[0] && dres[1] == ires[1]) highaddr = false;
    const bool from_files = a.has_dot && !a.dot.empty();
    const Dots dots = from_files ? Dots{} : built_in_dots(highaddr);

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    NodeParams to8;
    to8.word("to", "8");
    NodeParams scanline;
    scanline.flag("scanline");

    // The base chain.
    QFlowNode* base = step(st, g, "convert", to8, {{nullptr, 0}}, "QE-101: Error adding convert to base image");
    if (base == nullptr) return -1;
    if ((base = step(st, g, "interleave", scanline, {{base, 0}}, "QE-102: Error adding interleave to base image")) ==
        nullptr)
        return -1;
    if (a.has_icc) {
        constexpr const char* lutmap = "QE-103: Error converting base image to lutmap space";
        NodeParams cs;
        cs.text("outspace", a.icc[1] ? a.icc[1].get() : "").flag("expert");
        if ((base = step(st, g, "cspace", cs, {{base, 0}}, lutmap)) == nullptr) return -1;
        NodeParams ic;
        ic.text("iccfile", a.icc[0] ? a.icc[0].get() : "");
        if (const char* intent = a.icc[2] ? intent_word(a.icc[2].get()) : nullptr) ic.word("intent", intent);
        if (a.icc[3] && strcasecmp(a.icc[3].get(), "precise") == 0) ic.flag("precise");
        if ((base = step(st, g, "icc", ic, {{base, 0}}, lutmap)) == nullptr) return -1;
        NodeParams mh;
        mh.text("modify", "Photometry:name:cmykLinear");
        if ((base = step(st, g, "modheader", mh, {{base, 0}}, lutmap)) == nullptr) return -1;
    } else {
        NodeParams cs;
        cs.word("outspace", "cmykLinear").flag("expert");
        if ((base = step(st, g, "cspace", cs, {{base, 0}}, "QE-103: Error converting base image to cmykLinear")) ==
            nullptr)
            return -1;
    }
    QFlowNode* const unscaled = base;
    if (highaddr) {
        NodeParams sc;
        sc.format("afactor", "%lf %lf", rx, ry);
        if ((base = step(st, g, "scale", sc, {{base, 0}}, "QE-103: Error adding scale to base image")) == nullptr)
            return -1;
    }

    // The gloss chain.
    QFlowNode* gloss = step(st, g, "convert", to8, {{nullptr, 1}}, "QE-201: Error adding convert to gloss");
    if (gloss == nullptr) return -1;
    if ((gloss = step(st, g, "interleave", scanline, {{gloss, 0}}, "QE-202: Error adding interleave to gloss image")) ==
        nullptr)
        return -1;
    NodeParams grey;
    grey.word("outspace", "grayLinear").flag("expert").flag("precise");
    if ((gloss = step(st, g, "cspace", grey, {{gloss, 0}}, "QE-203: Error converting gloss image to grayLinear")) ==
        nullptr)
        return -1;
    if (a.has_gscale) {
        NodeParams sc;
        sc.format("factor", "%lf", a.gscale);
        if ((gloss = step(st, g, "scale", sc, {{gloss, 0}}, "QE-204: Error adding scale to gloss image")) == nullptr)
            return -1;
    }
    if (highaddr) {
        NodeParams rd;
        rd.word("by", "4 4");
        if ((gloss = step(st, g, "reduce", rd, {{gloss, 0}}, "QE-205: Error adding reduce to gloss image")) == nullptr)
            return -1;
        NodeParams sc;
        sc.format("afactor", "%lf %lf", 4 * rx, 4 * ry);
        if ((gloss = step(st, g, "scale", sc, {{gloss, 0}}, "QE-206: Error adding scale to gloss image")) == nullptr)
            return -1;
    }
    NodeParams rs;
    if (a.has_gshift) rs.format("fshift", "%lf", a.gshift);
    if (a.has_gfoffset) rs.format("foffset", "%lf %lf", a.gfoffset[0], a.gfoffset[1]).flag("center");
    if ((gloss = step(st, g, "repliscale", rs, {{gloss, 0}, {base, 0}}, "QE-207: Error adding repliscale")) == nullptr)
        return -1;

    // Merging and halftoning.
    NodeParams om;
    om.text("command", "insert image 1 omega A");
    QFlowNode* last = step(st, g, "channel", om, {{base, 0}, {gloss, 0}}, "QE-301: Error adding omega channel");
    if (last == nullptr) return -1;
    NodeParams hints;
    hints.text("modify", hints_text);
    if ((last = step(st, g, "modheader", hints, {{last, 0}}, "QE-302: Error adding modheader")) == nullptr) return -1;
    NodeParams ht;
    if (from_files) {
        ht.texts("dot", a.dot.count(), a.dot.begin());
    } else {
        const char* const built[2] = {dots.a.c_str(), dots.b.c_str()};
        ht.texts("strdot", 2, built);
    }
    if ((last = step(st, g, "halftone", ht, {{last, 0}}, "QE-303: Error adding halftone")) == nullptr) return -1;
    if ((last = step(st, g, "convert", to8, {{last, 0}}, "QE-201: Error adding convert to gloss")) == nullptr) return -1;
    QFlowNode* mask_reference = base;
    if (highaddr && !a.highout) {
        NodeParams rd;
        rd.format("by", "%lf %lf", rx, ry);
        if ((last = step(st, g, "reduce", rd, {{last, 0}}, "QE-205: Error adding reduce to gloss image")) == nullptr)
            return -1;
        mask_reference = unscaled;
    }

    // The mask chain.
    if (a.has_mask && a.mask) {
        NodeParams rp;
        rp.text("filename", a.mask.get());
        QFlowNode* m = step(st, g, "readimage", rp, {}, "QE-401: Error adding readimage to mask image");
        if (m == nullptr) return -1;
        if (a.invertmask && (m = step(st, g, "invert", NodeParams{}, {{m, 0}}, "QE-402: Error inverting mask image")) ==
                                nullptr)
            return -1;
        if ((m = step(st, g, "convert", to8, {{m, 0}}, "QE-403: Error adding convert to mask image")) == nullptr)
            return -1;
        NodeParams mg;
        mg.word("outspace", "grayLinear").flag("expert");
        if ((m = step(st, g, "cspace", mg, {{m, 0}}, "QE-404: Error adding cspace to mask image")) == nullptr)
            return -1;
        if ((m = step(st, g, "interleave", scanline, {{m, 0}}, "QE-405: Error adding interleave to mask image")) ==
            nullptr)
            return -1;
        NodeParams fit;
        fit.flag("scale");
        if ((m = step(st, g, "repliscale", fit, {{m, 0}, {mask_reference, 0}},
                      "QE-406: Error adding repliscale to mask image")) == nullptr)
            return -1;
        NodeParams ins;
        ins.text("command", "insert image 1 mask A");
        if ((last = step(st, g, "channel", ins, {{last, 0}, {m, 0}}, "QE-407: Error adding channel to mask image")) ==
            nullptr)
            return -1;
    }
    return composite::finish(b, g, last, static_cast<QEngHeaderStruct**>(a.input), 2,
                             "Error adding input link");
}

}  // namespace

// The own graph is cleaned up and deleted with the record (its GraphUse).
extern "C" IMGFORGE_API int QEngSheenprint(QEngArgv argv, QEngState** state) {
    return opkit::run_op<CompositeOp>(state, "sheenprint", opkit::Hooks{},
                                      [&](CompositeOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc sheenprint_descriptor =
    opkit::Describe("sheenprint", "QEngSheenprint", QEngSheenprint)
        .args(sheenprint_args)
        .inputs(2)
        .synchronous(false)
        .formats(sheenprint_formats)
        .about("applies gloss image (using repliscale) to base image resulting in cmyk image", "")
        .categories(sheenprint_categories);

}  // namespace imgforge::render
