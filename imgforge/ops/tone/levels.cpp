// The level reduction operation levels: no pixel work of its own, but a graph of error
// diffusion (floyd) and a depth conversion, thresholding and the conversion, or a
// posterizing tone curve (trc), run as a composite. Exports the init point QEngLevels.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/flowkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qflow.h"

extern "C" IMGFORGE_API int QEngLevels(QEngArgv argv, QEngState** state);

namespace imgforge::tone {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

const char* const levels_args[] = {"levels:#i", "threshold:", "poster:", "debug:", "input:h", nullptr};
// The descriptor's arguments and the two an enclosing graph appends.
const char* const parse_specs[] = {"levels:#i", "threshold:", "poster:",        "debug:",
                                   "input:h",   "qflow:v",    "qflow_engine:v", nullptr};
const char* const levels_formats[] = {"image(8,16) uniform(image) interleave(scanline) arg(!threshold)",
                                      "image(1,8,16) interleave(scanline) arg(threshold)", nullptr};
// The depths of the default format, the one automatic formatting takes when no argument is
// given (a line whose only condition is "!threshold" is then not selected): error diffusion,
// which takes 8 or 16 bits; 1 bit is for -threshold, whose line lists it.
const int levels_depths[] = {8, 16, -1};
const char* const levels_categories[] = {"formatter", "quantizers", nullptr};

std::string number_list(const std::vector<int>& values) {
    std::string t;
    char one[16];
    for (int v : values) {
        std::snprintf(one, sizeof one, " %d", v);
        t += one;
    }
    return t;
}

// The posterizing curves, one per level count, as an inline 8-bit table text: 256 rows,
// row i holding each count's level for input i.
std::string poster_table(const std::vector<int>& counts) {
    std::string t = "\"";
    char one[16];
    for (unsigned i = 0; i < 256; ++i) {
        for (int b : counts) {
            const unsigned n = unsigned(b) - 1;
            std::snprintf(one, sizeof one, " %u", ((i * n + 127) / 255) * 255 / n);
            t += one;
        }
        t += ',';
    }
    return t + "\"";
}

int init(flow::GraphOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_levels = 0, threshold = 0, poster = 0, debug = 0, has_input = 0, has_graph = 0, has_node = 0;
    opkit::List<int> levels;
    void* input = nullptr;
    void* graph = nullptr;
    void* node = nullptr;
    if (opkit::parse_args(argv, parse_specs,
                          {{&has_levels, &levels},
                           {&threshold},
                           {&poster},
                           {&debug},
                           {&has_input, &input},
                           {&has_graph, &graph},
                           {&has_node, &node}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return fail(st, msg::input_format, -1, "Can only process one input image.");
    const opkit::InputRules rules = opkit::InputRules()
                                        .dimensions_text("Expected two-dimensional image.")
                                        .interleave_text("Input image must be scanline interleaved.");
    opkit::Layout layout;
    if (const int r = opkit::accept(st, levels_formats, *in, rules, layout); r != 1) return r;
    // Both would feed the output from two steps; which one wins means nothing.
    if (threshold && poster) return fail(st, msg::arguments, -1, "QEngLevels: threshold and poster exclude each other.");
    const unsigned parts = in->imageParts;
    if (parts == 0 || std::uint64_t{parts} + in->maskParts + in->extraParts > max_parts)
        return fail(st, msg::input_format, -1, "QEngLevels: Image must have 1 to 36 parts, an image part first.");

    std::vector<int> values(levels.begin(), levels.end());
    std::vector<int> targets(parts);
    if (threshold) {
        std::fill(targets.begin(), targets.end(), 1);
    } else {
        if (values.empty()) values = {2};
        for (std::size_t i = 0; i < values.size(); ++i) {
            const unsigned depth = in->bitsPerSample[std::min<std::size_t>(i, parts - 1)];
            // A count above what the part (or, posterized, an 8-bit curve) can hold has no
            // meaning: it would only widen the depth or break the curve text.
            const long top = poster ? 256 : depth >= 16 ? 65536 : long(1) << std::min(depth, 15u);
            if (values[i] > top)
                return fail(st, msg::arguments, -1, "QEngLevels: %d levels exceed the %ld a %s holds.", values[i], top,
                            poster ? "posterizing curve" : "part");
            int j = 1;
            while (j < 15 && (1 << j) < values[i]) ++j;
            values[i] = 1 << j;
        }
        for (unsigned p = 0; p < parts; ++p) {
            const int b = values[std::min<std::size_t>(p, values.size() - 1)];
            int j = 0;
            while ((1 << j) < b) ++j;
            targets[p] = j;
        }
    }
    bool convert = false;
    if (!poster)
        for (unsigned p = 0; p < parts; ++p) convert = convert || unsigned(targets[p]) != in->bitsPerSample[p];

    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    io::GraphUse& g = op.graph;
    QFlowNode* last = nullptr;
    auto add = [&](const char* operation, const char* name, const std::string& value, QFlowNode* source) {
        io::Params params;
        if (QFParams_Add(&params.p, name, "%s", value.c_str()) != 0) return static_cast<QFlowNode*>(nullptr);
        return io::add_node(g, operation, &params.p, source);
    };
    if (threshold) {
        last = add("threshold", "levels", number_list(values), g.parent);
        if (last == nullptr) return fail(st, msg::inner_operation, -1, "Error adding Threshold");
    } else if (poster) {
        last = add("trc", "trc", poster_table(values), g.parent);
        if (last == nullptr) return fail(st, msg::inner_operation, -1, "Error adding TRC");
    } else {
        last = add("floyd", "levels", number_list(values), g.parent);
        if (last == nullptr) return fail(st, msg::inner_operation, -1, "Error adding Floyd");
    }
    if (convert) {
        last = add("convert", "to", number_list(targets), last);
        if (last == nullptr) return fail(st, msg::inner_operation, -1, "Error doing convert");
    }
    return io::finish_composite(&op.head.base, g, last, &in, 1);
}

}  // namespace

extern const QEngFuncDesc levels_descriptor =
    opkit::Describe("levels", "QEngLevels", QEngLevels)
        .args(levels_args)
        .bit_depths(levels_depths)
        .interleaves(QENG_DESC_SCANLINE)
        .formats(levels_formats)
        .about("change the number of levels in an image (cross between floyd and threshold)",
               "file://${QE_RELEASE}/doc/xml/qeng/levels.xml")
        .categories(levels_categories);

}  // namespace imgforge::tone

extern "C" IMGFORGE_API int QEngLevels(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<flow::GraphOp>(state, "levels", opkit::Hooks{}.finishing(flow::close_graph_op),
                                        [&](flow::GraphOp& op) { return tone::init(op, argv); });
}
