// The range operation: samples (or, with "pixel:", whole pixels) inside a range of values
// and those outside it take chosen values, either side kept on request. A composite: it
// turns the decision into tone tables of 2^bits entries once, and builds a graph of the
// tone curve "trc", "channel", "math", "fill", "paper" and "invert" that applies them.
// Exports the init point QEngRange.
//
// Per sample, trc's tables are the whole work. Per pixel, the tables mark each part inside
// as all ones; the parts are anded into one mask, which outside the window is all ones
// (kept); paper then lays the outside values where the mask is off and, over the inverted
// mask, the inside values where it is on. An image with masks is ranged without them and
// then kept wherever its first mask is on.
//
// The tables reach trc as a pointer value in the argument scope of the operation's own
// graph: node parameters are texts, and pointers never come from text. So range always
// runs a graph of its own, also inside an enclosing one.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "ops/colour/maps.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qflow.h"

namespace imgforge::colour_ops {
namespace {

using io::GraphUse;
using io::Params;
using opkit::refuse;

constexpr unsigned max_parts = 3;  // the parts whose bounds and values are kept

struct RangeOp {
    opkit::OpHead head;
    GraphUse graph;
    std::vector<std::vector<std::uint16_t>> tables;  // one per image part, 2^bits entries
    std::vector<const std::uint16_t*> table_list;    // what trc reads while the graph runs
};

int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<RangeOp>(base).graph); }

const char* const range_args[] = {"debug:",    "upper:#i",   "lower:#i", "ingray:", "outgray:", "gray:",
                                  "incolor:#i", "outcolor:#i", "seps:#i", "pixel:",  "window:wi", "fwindow:wf",
                                  "input:h",    "qflow:v",     "qflow_engine:v", nullptr};
const char* const range_formats[] = {"image(8,16) mask(8,16) omega(8) interleave(scanline) uniform(image) ",
                                     "image(8,16) mask(8,16) omega(8,16) interleave(pixel) ", nullptr};
const char* const range_tests[] = {
    "range -incolor 100 -outcolor 50 -lower 50 -upper 220 -infile %data/tests/tolp.int : crc -expect 34625 61888",
    "range -incolor 200 -outgray -lower 150 -infile %data/tests/tolp.int : crc -expect 7489 47489", nullptr};
const char* const range_categories[] = {"quantizers", nullptr};

// Entry k of a per-part list, the last given standing for the rest.
int entry(const opkit::List<int>& list, unsigned k, int fallback) {
    if (list.empty()) return fallback;
    return list[int(std::min<unsigned>(k, unsigned(list.count() - 1)))];
}

// The graph under construction: nodes fed by the graph's input (null) or by other nodes.
// The input feeds several branches that meet again, so no link may count as full: a
// branch that waits for its partner would otherwise hold up the input that partner needs.
struct Builder {
    GraphUse& g;
    static constexpr std::uint32_t never_full = 0xFFFFFFFFu;
    QFlowNode* add(const char* op, const Params& p, std::initializer_list<QFlowNode*> sources) {
        QFlowNode* n = nullptr;
        if (QFlow_DAGAddQEngEx(g.graph, nullptr, nullptr, op, &p.p, 0, 0, &n, 0) != 0) return nullptr;
        int port = 0;
        for (QFlowNode* s : sources)
            if (QFlow_DAGAddLink(g.graph, s, 0, n, port++, never_full, 0) != 0) return nullptr;
        return n;
    }
    QFlowNode* add(const char* op, const Params& p, QFlowNode* a) { return add(op, p, {a}); }
    QFlowNode* add(const char* op, const Params& p, QFlowNode* a, QFlowNode* b) { return add(op, p, {a, b}); }
};

// A parameter whose value is one quoted text.
bool quoted(Params& p, const char* name, const std::string& text) {
    const char* t = text.c_str();
    return QEBase_ParamsAddCharArray(&p.p, name, 1, &t) == 1;
}
bool texts(Params& p, const char* name, const std::vector<std::string>& list) {
    std::vector<const char*> t;
    for (const std::string& s : list) t.push_back(s.c_str());
    return QEBase_ParamsAddCharArray(&p.p, name, int(t.size()), t.data()) == 1;
}
std::string numbers(const std::vector<int>& values) {
    std::string t;
    for (int v : values) t += " " + std::to_string(v);
    return t;
}

int init(RangeOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int debug = 0, has_upper = 0, has_lower = 0, ingray = 0, outgray = 0, gray = 0, has_in = 0, has_out = 0;
    int has_seps = 0, pixel = 0, has_input = 0, has_flow = 0, has_engine = 0;
    opkit::List<int> upper, lower, incolor, outcolor, seps;
    opkit::WindowArgs w;
    void *input = nullptr, *flow = nullptr, *engine = nullptr;
    if (opkit::parse_args(argv, range_args,
                          {{&debug}, {&has_upper, &upper}, {&has_lower, &lower}, {&ingray}, {&outgray}, {&gray},
                           {&has_in, &incolor}, {&has_out, &outcolor}, {&has_seps, &seps}, {&pixel},
                           {&w.has_window, &w.window}, {&w.has_fwindow, &w.fwindow}, {&has_input, &input},
                           {&has_flow, &flow}, {&has_engine, &engine}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    const unsigned bits = in->bitsPerSample[0];
    const char* depth_text = "QEngRange: Input image must be 8 or 16 bits/pixel";
    const opkit::InputRules refusals =
        opkit::InputRules()
            .own_text(depth_text,
                      [](const QEngHeaderStruct& h) { return h.bitsPerSample[0] == 8 || h.bitsPerSample[0] == 16; })
            .compression_text("Input image must be uncompressed.")
            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                       "Unsupported input header type.")
            .interleave_text("QEngRange: Image must be scanline or pixel interleaved")
            .parts_text("QEngRange: Image has %llu parts; at most %d are taken.")
            .image_depth_text(depth_text)
            .mask_depth_text("QEngRange: Mask parts must have 8 or 16 bits.")
            .omega_depth_text("QEngRange: Omega parts must have 8 bits in a scanline-interleaved image.")
            .uniform_text("QEngRange: All image parts must have the same bit depth.")
            .line_bytes_text("QEngRange: Line bytes of the input do not hold its pixels");
    opkit::Layout layout;
    if (const int r = opkit::accept(st, range_formats, *in, refusals, layout); r != 1) return r;
    const unsigned parts = in->imageParts;
    // Bounds and values are kept for three parts; a fourth would be ranged with no bounds.
    if (parts < 1) return refuse(st, msg::input_format, "QEngRange: The image has no image part.");
    if (parts > max_parts)
        return refuse(st, msg::input_format, "QEngRange: Images of more than three image parts are not handled.");

    GraphUse& g = op.graph;
    if (QFlow_New(&g.graph) != 0 || g.graph == nullptr) {
        g.graph = nullptr;
        return refuse(st, msg::processing, "Error creating QFlow.");
    }
    g.own = true;
    if (gray) outgray = 1;
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    if (ingray && outgray) return io::finish_composite(b, g, nullptr, inputs, 1);

    const int width = int(in->dims[0]), height = int(in->dims[1]);
    QEngWin win{};
    if (const int r = opkit::resolve_window(st, "", w, width, height, false, *in, win); r != 1) return r;
    const std::string window = std::to_string(long(win.x)) + " " + std::to_string(long(win.y)) + " " +
                               std::to_string(long(win.width)) + " " + std::to_string(long(win.height));
    const bool partial = win.x != 0 || win.y != 0 || win.width != width || win.height != height;

    // The parts worked on, and each one's place among them: the k-th selected part takes
    // the k-th entries of the lists.
    bool selected[max_parts] = {};
    for (int v : seps) selected[std::clamp(v, 1, int(parts)) - 1] = true;
    if (!has_seps || seps.empty()) std::fill(selected, selected + parts, true);
    const std::uint32_t top = (1u << bits) - 1, half = (top + 1) / 2;
    const auto cut = [top](int v) { return std::uint16_t(std::clamp<std::int64_t>(v, 0, top)); };
    std::vector<int> inside_values(parts, int(top)), outside_values(parts, 0);
    if (has_upper || has_lower) {
        unsigned rank = 0;
        for (unsigned p = 0; p < parts; ++p) {
            const unsigned k = selected[p] ? rank++ : 0;
            const int lo = entry(lower, k, 0), hi = entry(upper, k, int(top));
            int inside = 0, outside = 0;
            if (has_in) {
                inside = entry(incolor, k, 0);
                outside = has_out ? entry(outcolor, k, 0) : (std::uint32_t(std::max(inside, 0)) > half ? 0 : int(top));
            } else {
                outside = has_out ? entry(outcolor, k, 0) : 0;
                inside = std::uint32_t(std::max(outside, 0)) > half ? 0 : int(top);
            }
            std::vector<std::uint16_t> t(std::size_t(top) + 1);
            for (std::uint32_t i = 0; i <= top; ++i) {
                const bool in_range = std::int64_t(i) >= lo && std::int64_t(i) <= hi;
                if (pixel) t[i] = in_range ? std::uint16_t(top) : 0;
                else if (in_range) t[i] = ingray ? std::uint16_t(i) : cut(inside);
                else t[i] = outgray ? std::uint16_t(i) : cut(outside);
            }
            op.tables.push_back(std::move(t));
        }
        for (const auto& t : op.tables) op.table_list.push_back(t.data());
    }
    // Paper's colours for pixel mode: every part's, from the lists as the tables took them.
    {
        unsigned rank = 0;
        for (unsigned p = 0; p < parts; ++p) {
            const unsigned k = selected[p] ? rank++ : 0;
            if (has_in) inside_values[p] = cut(entry(incolor, k, 0));
            if (has_out) outside_values[p] = cut(entry(outcolor, k, 0));
        }
    }

    Builder add{g};
    // The image is ranged without its masks; they come back at the end. The tone curve
    // reads the input itself (it leaves masks alone), so that it never works in place on
    // lines another branch still reads.
    auto without_masks = [&](QFlowNode* from) -> QFlowNode* {
        Params p;
        if (in->maskParts == 0) return from;
        return quoted(p, "command", "Delete Mask *") ? add.add("channel", p, from) : nullptr;
    };
    QFlowNode* source = without_masks(nullptr);
    if (in->maskParts > 0 && source == nullptr) return refuse(st, msg::inner_operation, "Error adding channel");

    Params tone;
    std::vector<int> sep_numbers;
    for (unsigned p = 0; p < parts; ++p)
        if (selected[p]) sep_numbers.push_back(int(p) + 1);
    bool ok = (!debug || QFParams_AddFixed(&tone.p, "debug", "") == 0) &&
              QFParams_AddFixed(&tone.p, "window", window.c_str()) == 0 &&
              (!has_seps || QFParams_AddFixed(&tone.p, "seps", numbers(sep_numbers).c_str()) == 0);
    if (!op.table_list.empty())
        ok = ok && QFParams_Add(&tone.p, "width", "%d", int(op.table_list.size())) == 0 &&
             QFParams_AddFixed(&tone.p, "trcdata", "%trcdata") == 0;
    QFlowNode* last = ok ? add.add("trc", tone, nullptr) : nullptr;
    if (last == nullptr) return refuse(st, msg::inner_operation, "Error adding trc");
    if (!pixel && (last = without_masks(last)) == nullptr) return refuse(st, msg::inner_operation, "Error adding channel");

    if (pixel) {
        // One part, all ones where every selected part is inside.
        QFlowNode* tone_node = last;
        QFlowNode* mask = nullptr;
        for (int n : sep_numbers) {
            Params p;
            QFlowNode* part = nullptr;
            if (!quoted(p, "parts", std::to_string(n)) || (part = add.add("channel", p, tone_node)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding channel");
            if (mask == nullptr) {
                mask = part;
                continue;
            }
            Params m;
            if (!quoted(m, "operator", "and") || QFParams_AddFixed(&m.p, "window", window.c_str()) != 0 ||
                (mask = add.add("math", m, mask, part)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding math");
        }
        if (partial) {
            Params p;
            if (QFParams_AddFixed(&p.p, "window", window.c_str()) != 0 || QFParams_AddFixed(&p.p, "colors", "255") != 0 ||
                QFParams_AddFixed(&p.p, "outside", "") != 0 || (mask = add.add("fill", p, mask)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding fill");
        }
        last = source;
        if (!outgray) {
            Params c, p;
            QFlowNode* with_mask = nullptr;
            if (!quoted(c, "command", "Insert Image 1 Mask A") || (with_mask = add.add("channel", c, source, mask)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding channel");
            if (QFParams_AddFixed(&p.p, "colors", numbers(outside_values).c_str()) != 0 ||
                QFParams_AddFixed(&p.p, "replace", "") != 0 || (last = add.add("paper", p, with_mask)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding paper");
        }
        if (!ingray) {
            Params i, c, p;
            QFlowNode* inverted = nullptr;
            QFlowNode* with_mask = nullptr;
            if (QFParams_AddFixed(&i.p, "window", window.c_str()) != 0 || (inverted = add.add("invert", i, mask)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding invert");
            if (!quoted(c, "command", "Insert Image 1 Mask A") || (with_mask = add.add("channel", c, last, inverted)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding channel");
            if (QFParams_AddFixed(&p.p, "colors", numbers(inside_values).c_str()) != 0 ||
                QFParams_AddFixed(&p.p, "replace", "") != 0 || (last = add.add("paper", p, with_mask)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding paper");
        }
    }

    if (in->maskParts > 0) {
        // Where the first mask is on the input stays; elsewhere the ranged image shows. The
        // mask goes into every image part, so that the and and the or below act on all.
        std::vector<std::string> copy;
        for (unsigned p = 1; p <= parts; ++p) copy.push_back("Copy Mask 1 Image " + std::to_string(p));
        copy.push_back("Delete Mask *");
        Params c, i, a, p, o;
        QFlowNode* kept = nullptr;
        if (!texts(c, "command", copy) || (kept = add.add("channel", c, nullptr)) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding channel");
        if ((kept = add.add("invert", i, kept)) == nullptr) return refuse(st, msg::inner_operation, "Error adding invert");
        if (!quoted(a, "operator", "and") || (last = add.add("math", a, last, kept)) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding math");
        // The or comes before the masks go back, so that both of its images have the same parts.
        QFlowNode* papered = nullptr;
        std::vector<int> zeros(parts, 0);
        if (QFParams_AddFixed(&p.p, "colors", numbers(zeros).c_str()) != 0 || QFParams_AddFixed(&p.p, "replace", "") != 0 ||
            (papered = add.add("paper", p, nullptr)) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding paper");
        if (!quoted(o, "operator", "or") || (last = add.add("math", o, last, papered)) == nullptr)
            return refuse(st, msg::inner_operation, "Error adding math");
        for (unsigned k = 1; k <= in->maskParts; ++k) {
            Params m;
            if (!quoted(m, "command", "Insert Mask " + std::to_string(k) + " Mask A") ||
                (last = add.add("channel", m, last, nullptr)) == nullptr)
                return refuse(st, msg::inner_operation, "Error adding channel");
        }
    }

    auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    const std::vector<QEngWord> run_args = {word("trcdata:v"), word(op.table_list.data()), 0, QENG_ARGV_END};
    // The graph's own input link stands for a graph of no node (both sides kept).
    return io::finish_composite(b, g, last, inputs, 1, run_args.data());
}

}  // namespace

extern "C" IMGFORGE_API int QEngRange(QEngArgv argv, QEngState** state) {
    return opkit::run_op<RangeOp>(state, "range", opkit::Hooks{}.finishing(close_own_graph),
                                  [&](RangeOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc range_descriptor = opkit::Describe("range", "QEngRange", QEngRange)
                                                 .args(range_args)
                                                 .synchronous(false)
                                                 .interleaves(15)
                                                 .tests(range_tests)
                                                 .formats(range_formats)
                                                 .about("Sets color of pixels inside and outside a specified color range",
                                                        nullptr)
                                                 .categories(range_categories);

}  // namespace imgforge::colour_ops
