// The aic operation: crops an image to the area of interest an analyser finds in it.
// Exports the init point QEngAic.
//
// A composite: a copy of the image is scaled to a small square (512 for pages over 3000
// pixels on a side, else 256), turned grey (or linear RGB; a bilevel copy stays as it is)
// and handed to the analysis operation, whose Info record gives the window as fractions;
// a crop node in Info mode takes the full image and that record and cuts the window out.
// The full image waits in the crop until the record has come. The graph is the
// operation's own, or, when the scheduler starts it as a node, hangs under that node.
#include <cstring>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace imgforge {
namespace aic {
namespace {

struct AicOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<AicOp>(base).graph); }

// The input's shape, checked where the operation first reads it.
const opkit::InputRules aic_shape = opkit::InputRules().dimensions_text("Expected a two-dimensional image");

const char* const aic_args[] = {"use_aicinfo_type:s", "border:f",          "tight:",         "alternate:",
                                "iterations:i",       "num_clusters:i",    "merge_threshold:f", "cluster_radius:f",
                                "select_threshold:f", "distance_tuning:f", "variance_tuning:f", "mean_tuning:f",
                                "entropy_weight:f",   "area_weight:f",     "center_weight:f",   "input:h",
                                nullptr};
const char* const aic_categories[] = {"transformer", nullptr};
const char* const aic_tests[] = {"readimage -file %data/tests/sled.tif : aic : crc -expect 51648 || readimage -file "
                                 "%data/tests/sled.tif : aic -use_aicinfo_type aicinfo_cluster : header",
                                 nullptr};

// The clustering parameters that only "aicinfo_cluster" takes, in the order it is given them.
struct Real {
    const char* name;
    int present;
    double value;
};

int init(AicOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_type = 0, has_border = 0, tight = 0, alternate = 0, has_iterations = 0, has_clusters = 0, has_input = 0;
    opkit::Text type;
    double border = 0;
    int iterations = 0, clusters = 0;
    Real reals[] = {{"merge_threshold", 0, 0}, {"cluster_radius", 0, 0},  {"select_threshold", 0, 0},
                    {"distance_tuning", 0, 0}, {"variance_tuning", 0, 0}, {"mean_tuning", 0, 0},
                    {"entropy_weight", 0, 0},  {"area_weight", 0, 0},     {"center_weight", 0, 0}};
    void* input = nullptr;
    if (opkit::parse_args(argv, aic_args,
                          {{&has_type, &type},
                           {&has_border, &border},
                           {&tight},
                           {&alternate},
                           {&has_iterations, &iterations},
                           {&has_clusters, &clusters},
                           {&reals[0].present, &reals[0].value},
                           {&reals[1].present, &reals[1].value},
                           {&reals[2].present, &reals[2].value},
                           {&reals[3].present, &reals[3].value},
                           {&reals[4].present, &reals[4].value},
                           {&reals[5].present, &reals[5].value},
                           {&reals[6].present, &reals[6].value},
                           {&reals[7].present, &reals[7].value},
                           {&reals[8].present, &reals[8].value},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::headers, "Requires an input header.");
    QEngHeaderStruct* in = headers[0];
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, aic_shape, seen); r != 1) return r;
    const bool mapped = in->photometry == QENG_COLOR_MAP || in->photometry == QENG_COLOR_BUILD_MAP;
    const std::uint32_t W = in->dims[0], H = in->dims[1], bits = in->bitsPerSample[0];
    const char* analyser = has_type && type ? type.get() : bits == 1 ? "aicinfo_binary" : "aicinfo";
    const bool cluster = std::strcmp(analyser, "aicinfo_cluster") == 0;

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    const int S = W > 3000 || H > 3000 ? 512 : 256;
    QFlowNode* last = nullptr;
    {
        io::Params p;
        if (QFParams_Add(&p.p, "awindow", "%d %d", S, S) != 0)
            return opkit::refuse(st, msg::inner_operation, "Error adding scale");
        if (QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, "scale", &p.p, 0, 0, &last, 1, g.parent, 0) != 0)
            return opkit::refuse(st, last == nullptr ? msg::inner_operation : msg::processing,
                                 last == nullptr ? "Error adding scale" : "Error adding input link");
    }
    if (bits != 1) {
        io::Params p;
        QFlowNode* n = nullptr;
        if (QFParams_AddFixed(&p.p, "outspace", alternate ? "rgbLinear" : "gray") != 0 ||
            (n = io::add_node(g, "cspace", &p.p, last)) == nullptr)
            return opkit::refuse(st, msg::inner_operation, "Error adding cspace");
        last = n;
    }
    // The analyses read 8-bit samples; only the copy they see is narrowed, the crop keeps
    // the page's own depth.
    if (bits > 8) {
        io::Params p;
        QFlowNode* n = nullptr;
        if (QFParams_Add(&p.p, "to", "%d", 8) != 0 || (n = io::add_node(g, "convert", &p.p, last)) == nullptr)
            return opkit::refuse(st, msg::inner_operation, "Error adding convert");
        last = n;
    }
    {
        io::Params p;
        bool ok = true;
        if (cluster) {
            if (has_iterations) ok = ok && QFParams_Add(&p.p, "iterations", "%d", iterations) == 0;
            if (has_clusters) ok = ok && QFParams_Add(&p.p, "num_clusters", "%d", clusters) == 0;
            for (const Real& r : reals)
                if (r.present) ok = ok && QFParams_Add(&p.p, r.name, "%1.2f", r.value) == 0;
            if (has_border) ok = ok && QFParams_Add(&p.p, "border", "%1.2f", border) == 0;
            if (tight) ok = ok && QFParams_AddFixed(&p.p, "tight", "") == 0;
        } else {
            if (has_border) ok = ok && QFParams_Add(&p.p, "border", "%1.2f", border) == 0;
            if (tight) ok = ok && QFParams_AddFixed(&p.p, "tight", "") == 0;
            if (mapped) ok = ok && QFParams_AddFixed(&p.p, "mapped", "") == 0;
        }
        // The graph takes a node of any name; one the engine does not know would only fail
        // when the graph runs.
        QFlowNode* n = nullptr;
        if (!ok || !io::operation_known(analyser) || (n = io::add_node(g, analyser, &p.p, last)) == nullptr)
            return opkit::refuse(st, msg::inner_operation, "Error adding an aicinfo qengine");
        last = n;
    }
    QFlowNode* crop = nullptr;
    if (QFlow_DAGAddQEngEx(g.graph, g.parent, nullptr, "crop", nullptr, 0, 0, &crop, 2, g.parent, 0, last, 0) != 0)
        return opkit::refuse(st, msg::inner_operation, "Error adding crop");
    return io::finish_composite(b, g, crop, headers, 1);
}

}  // namespace
}  // namespace aic

extern "C" IMGFORGE_API int QEngAic(QEngArgv argv, QEngState** state) {
    return opkit::run_op<aic::AicOp>(state, "aic", opkit::Hooks{}.finishing(aic::close_own_graph),
                                     [&](aic::AicOp& op) { return aic::init(op, argv); });
}

namespace aic {
extern const QEngFuncDesc descriptor = opkit::Describe("aic", "QEngAic", QEngAic)
                                           .args(aic_args)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(aic_tests)
                                           .about("crops an area of interest from an image", "")
                                           .categories(aic_categories);
}  // namespace aic
}  // namespace imgforge
