// The highlighted-colour analysis: finds regions of strongly saturated colour (highlighter
// marks, stamps) in an 8-bit colour image and reports each as a colour name and a window in
// image pixels. The image work runs in graphs of engine operations of its own: the first
// reduces the image, keeps its saturated and bright pixels as quantised hues and yields the
// hue plane (into memory, through "writemem") and its histogram; the second, built once per
// frequent hue, isolates that hue, cleans it with binary morphology and lists its components
// with "ccinfo". Overlapping regions of similar hue are merged before they are reported.
// Exports the init point QEngHLCInfo.
//
// After every header or strip sent the operation waits until the graph is idle (watchdog
// period 0) before it looks at the graph's output or at the hue buffer. The graph runs
// inline, stepped by those waits on the caller's thread: with worker threads a watchdog of
// period 0 can expire between a send and the worker taking it up, and the wait would
// return before the graph had looked at what was sent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qflow.h"
#include "toolkit/analysis/field_texts.h"
#include "toolkit/analysis/hlcinfo.h"
#include "toolkit/analysis/info_output.h"

namespace imgforge::toolkit::analysis {
namespace hlcinfo {
namespace {

constexpr int least_size = 32;
constexpr unsigned entry_bytes = 48;

using hlc::Candidate;
using hlc::Region;

void free_graph(QFlow* g) noexcept { QFlow_Delete(g); }
using Graph = opkit::Handle<QFlow, free_graph>;

struct HlcOp {
    opkit::OpHead head;
    int min_width, min_height;
    std::uint32_t width, height;
    std::size_t line_bytes;
    std::uint32_t lines_sent;
    int fx, fy;
    Graph graph;
    QEngHeaderStruct* hue_header;  // stored by "writemem" at its init
    std::vector<unsigned char> hue;  // the hue plane, filled by "writemem"
    std::vector<unsigned char> strip;
    InfoFields fields;
    opkit::InfoBinding histogram, box, mass;
    std::size_t component_bytes;
    std::vector<Candidate> candidates;
    std::size_t current;
    std::vector<Region> regions;
    std::size_t reported;
    bool analysed, ended;
};

HlcOp& op_of(QEBase* b) { return opkit::op_of<HlcOp>(b); }

// The graph's own message, or text when it has none; the code of a failed wait.
int graph_failure(HlcOp& op, int code, const char* text) {
    char* message = nullptr;
    QFlow_PipeGetErrorMsg(op.graph.get(), &message);
    QEngState* st = &op.head.base.state;
    // The graph's own message stands as it is: its texts carry their codes.
    if (message != nullptr && message[0] != '\0')
        QEngSetError(st, code, "%s", message);
    else
        fail(st, msg::processing, code, "%s", text);
    qeng_internal_free(message);
    return code;
}

// Waits until the graph has taken in what was sent and is idle. 1; else -1 with the
// graph's message (a failure reported as "nothing ready" would be called again forever).
int wait_idle(HlcOp& op) {
    QFlow* g = op.graph.get();
    if (QFlow_PipeResetWD(g) != 0) return fail(&op.head.base.state, msg::processing, -1, "Error resetting QFlow watchdog");
    std::uint32_t status = 0;
    if (QFlow_PipeWaitFor(g, QFLOW_WAIT_FOREVER, &status) != 0 || (status & QFLOW_STATUS_FAILED) != 0)
        return graph_failure(op, -1, "Error running QFlow pipeline.");
    char* message = nullptr;
    QFlow_PipeGetErrorMsg(g, &message);
    if (message != nullptr && message[0] != '\0') {
        QEngSetError(&op.head.base.state, -1, "%s", message);
        qeng_internal_free(message);
        return -1;
    }
    qeng_internal_free(message);
    return 1;
}

// Receives the header waiting at the graph's output after a wait.
int take_header(HlcOp& op, QEngHeaderStruct** got) {
    QFlow* g = op.graph.get();
    QEngState* st = &op.head.base.state;
    std::uint32_t status = 0;
    if (QFlow_PortGetOutputStatus(g, 0, &status) != 0) {
        QFlow_PortSetInputError(g);
        return fail(st, msg::processing, -1, "Error getting output status from QFlow");
    }
    if ((status & QFLOW_PORT_HEADER_WAITING) == 0 || QFlow_PortRecvHeader(g, 0, got) != 0 || *got == nullptr)
        return graph_failure(op, -1, "Error getting output header from QFlow");
    return 1;
}

// Adds a node fed by the previous one (the first by the graph's input).
bool add_node(HlcOp& op, QFlowNode*& last, const char* operation, const io::Params& p, std::uint32_t options) {
    QFlowNode* n = nullptr;
    if (QFlow_DAGAddQEngEx(op.graph.get(), nullptr, nullptr, operation, &p.p, options, 0, &n, 1, last, 0) != 0 ||
        n == nullptr)
        return false;
    last = n;
    return true;
}

int adding_failed(HlcOp& op, const char* operation) {
    return fail(&op.head.base.state, msg::chunks, -1, "Error adding %s.", operation);
}

int start(HlcOp& op, const QEngWord* args) {
    QFlow* g = op.graph.get();
    QEngState* st = &op.head.base.state;
    if (QFlow_PipeSetWDTimeout(g, 0) != 0) return fail(st, msg::processing, -1, "Error setting QFlow watchdog timeout");
    if (QFlow_PipeRun(g, QFLOW_RUN_INLINE, args, nullptr) != 0)
        return graph_failure(op, -1, "Error starting QFlow");
    return 1;
}

// Reduce, to hue, saturation and value, keep the saturated and bright, quantise, smooth,
// keep again; the hue plane to memory and its histogram out.
int build_hue_graph(HlcOp& op) {
    QFlowNode* last = nullptr;
    const std::uint32_t autoformat = QFLOW_OPT_AUTOFORMAT;
    {
        io::Params p;
        if (QFParams_Add(&p.p, "by", "%d %d", op.fx, op.fy) != 0 || !add_node(op, last, "reduce", p, autoformat))
            return adding_failed(op, "reduce");
    }
    {
        io::Params p;
        if (QFParams_AddFixed(&p.p, "outspace", "hsv") != 0 || QFParams_AddFixed(&p.p, "precise", "") != 0 ||
            !add_node(op, last, "cspace", p, autoformat))
            return adding_failed(op, "cspace");
    }
    auto keep_bright = [&](const char* lower) {
        io::Params p;
        return QFParams_AddFixed(&p.p, "lower", lower) == 0 && QFParams_AddFixed(&p.p, "upper", "255 255 255") == 0 &&
               QFParams_AddFixed(&p.p, "pixel", "") == 0 && QFParams_AddFixed(&p.p, "ingray", "") == 0 &&
               add_node(op, last, "range", p, autoformat);
    };
    if (!keep_bright("0 32 64")) return adding_failed(op, "range");
    {
        io::Params p;
        if (QFParams_AddFixed(&p.p, "levels", "12 4 4") != 0 || !add_node(op, last, "levels", p, autoformat))
            return adding_failed(op, "levels");
    }
    {
        io::Params p;
        if (QFParams_AddFixed(&p.p, "filter", "\"2 2 1 1 1 1\"") != 0 || !add_node(op, last, "median", p, autoformat))
            return adding_failed(op, "median");
    }
    if (!keep_bright("0 85 85")) return adding_failed(op, "range");
    {
        io::Params p;
        if (QFParams_AddFixed(&p.p, "parts", "1") != 0 || !add_node(op, last, "channel", p, autoformat))
            return adding_failed(op, "channel");
    }
    QFlowNode* hue = last;
    {
        // The header place and the buffer are pointers: they reach writemem through the
        // run's argument scope, never as address texts.
        io::Params p;
        QFlowNode* mem = hue;
        if (QFParams_AddFixed(&p.p, "header", "%hlcheader") != 0 || QFParams_AddFixed(&p.p, "memhandle", "%hlchue") != 0 ||
            !add_node(op, mem, "writemem", p, autoformat))
            return adding_failed(op, "writemem");
    }
    {
        io::Params p;
        QFlowNode* h = hue;
        if (QFParams_AddFixed(&p.p, "raw", "") != 0 || !add_node(op, h, "histogram", p, autoformat))
            return adding_failed(op, "histogram");
        if (QFlow_DAGAddLink(op.graph.get(), h, 0, nullptr, 0, 1, 0) != 0)
            return fail(&op.head.base.state, msg::processing, -1, "Error adding output link");
    }
    return 1;
}

// Isolates one hue range, cleans it and lists its components.
int build_component_graph(HlcOp& op, int hue) {
    QFlowNode* last = nullptr;
    int lo = 0, hi = 0;
    hlc::hue_range(hue, lo, hi);
    {
        io::Params p;
        if (QFParams_Add(&p.p, "lower", "%d", lo) != 0 || QFParams_Add(&p.p, "upper", "%d", hi) != 0 ||
            QFParams_AddFixed(&p.p, "incolor", "0") != 0 || QFParams_AddFixed(&p.p, "outcolor", "255") != 0 ||
            !add_node(op, last, "range", p, 0))
            return adding_failed(op, "range");
    }
    {
        io::Params p;
        if (QFParams_AddFixed(&p.p, "to", "1") != 0 || !add_node(op, last, "convert", p, 0))
            return adding_failed(op, "convert");
    }
    std::string square = "\"5 5";
    for (int k = 0; k < 25; ++k) square += " 1";
    square += "\"";
    const char* line = "\"7 1 1 1 1 1 1 1 1\"";
    struct Step {
        const char* operation;
        const char* element;
    };
    const Step steps[] = {{"bindilate", square.c_str()}, {"binerode", square.c_str()}, {"binerode", nullptr},
                          {"bindilate", nullptr},        {"bindilate", line},          {"binerode", line},
                          {"bindilate", nullptr},        {"pixr", nullptr}};
    for (const Step& s : steps) {
        io::Params p;
        if ((s.element != nullptr && QFParams_AddFixed(&p.p, "sestring", s.element) != 0) ||
            !add_node(op, last, s.operation, p, 0))
            return adding_failed(op, s.operation);
    }
    io::Params p;
    if (QFParams_Add(&p.p, "minwidth", "%d", op.min_width / op.fx) != 0 ||
        QFParams_Add(&p.p, "minheight", "%d", op.min_height / op.fy) != 0 || !add_node(op, last, "ccinfo", p, 0))
        return adding_failed(op, "ccinfo");
    if (QFlow_DAGAddLink(op.graph.get(), last, 0, nullptr, 0, 1, 0) != 0)
        return fail(&op.head.base.state, msg::processing, -1, "Error adding output link");
    return 1;
}

int send_strip(HlcOp& op, const unsigned char* data, std::size_t lines, std::size_t bytes, bool last) {
    QEngChunk c{};
    c.data = const_cast<unsigned char*>(data);
    c.lines = int(lines);
    c.bytes = int(bytes);
    c.capacity = int(bytes);
    c.flags = last ? (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE) : 0;
    if (QFlow_PortSend(op.graph.get(), 0, &c) != 0)
        return fail(&op.head.base.state, msg::processing, -1, "Error sending input chunk into QFlow");
    return wait_idle(op);
}

// Candidates: every named hue with at least 100 pixels in the reduced image, the most
// frequent first.
int read_histogram(HlcOp& op) {
    QFlow* g = op.graph.get();
    QEngState* st = &op.head.base.state;
    std::uint32_t status = 0;
    if (QFlow_PortGetOutputStatus(g, 0, &status) != 0) {
        QFlow_PortSetInputError(g);
        return fail(st, msg::processing, -1, "Error getting output status from QFlow");
    }
    QEngChunk c{};
    if ((status & QFLOW_PORT_EMPTY) != 0 || QFlow_PortPeek(g, 0, &c) != 0 || c.data == nullptr ||
        std::size_t(c.bytes) < op.histogram.offset + op.histogram.size)
        return graph_failure(op, -1, "Error getting output chunk from QFlow");
    std::int32_t bins[256];
    std::memcpy(bins, c.data + op.histogram.offset, sizeof bins);
    op.candidates = hlc::candidates(bins);
    return 1;
}

// One hue pass: the graph rebuilt for the candidate, the hue plane sent, its components
// collected as regions.
int hue_pass(HlcOp& op, bool first) {
    QFlow* g = op.graph.get();
    QEngState* st = &op.head.base.state;
    if (QFlow_PipeCleanup(g) != 0) return graph_failure(op, -1, "Error cleaning up QFlow pipeline");
    if (QFlow_DAGEmpty(g) != 0) return fail(st, msg::processing, -1, "Error removing QEngines from QFlow");
    const Candidate& c = op.candidates[op.current];
    if (const int r = build_component_graph(op, c.hue); r != 1) return r;
    if (const int r = start(op, nullptr); r != 1) return r;
    if (QFlow_PortSendHeader(g, 0, op.hue_header) != 0) {
        QFlow_PortSetInputError(g);
        return fail(st, msg::processing, -1, "Error sending input hue header into QFlow");
    }
    if (const int r = wait_idle(op); r != 1) return r;
    QEngHeaderStruct* got = nullptr;
    if (const int r = take_header(op, &got); r != 1) return r;
    opkit::OwnedHeader owned;
    owned.reset(got);
    if (first) {
        if (got->type != QENG_HDR_TYPE_INFO) return opkit::refuse(st, msg::input_format, "Expected info type header.");
        const char* names[2] = {"boundingbox", "mass"};
        opkit::InfoBinding bound[2];
        if (const int r = opkit::bind_info_fields(st, "", *got, names, 2, bound); r != 1) return r;
        if (!bound[0].found) return opkit::refuse(st, msg::input_format, "No boundingbox field found in Info object.");
        if (bound[0].count != 4 || bound[0].type != 'i')
            return opkit::refuse(st, msg::input_format, "Bounding box field should have 4 values.");
        if (!bound[1].found || bound[1].count != 1 || bound[1].type != 'i')
            return opkit::refuse(st, msg::input_format, "Mass field should have 1 value.");
        op.box = bound[0];
        op.mass = bound[1];
        op.component_bytes = got->bytesPerLine[0];
        if (op.component_bytes == 0) return opkit::refuse(st, msg::input_format, "Error parsing info field descriptions.");
    }
    owned.reset();
    const QEngHeaderStruct& h = *op.hue_header;
    if (const int r = send_strip(op, op.hue.data(), h.dims[1], std::size_t(h.dims[1]) * h.bytesPerLine[0], true); r != 1)
        return r;
    // The components of the hue, a strip at a time: the graph holds one strip at its
    // output, so it goes on only once that one is taken.
    for (;;) {
        std::uint32_t status = 0;
        if (QFlow_PortGetOutputStatus(g, 0, &status) != 0) {
            QFlow_PortSetInputError(g);
            return fail(st, msg::processing, -1, "Error getting output status from QFlow");
        }
        if ((status & QFLOW_PORT_EMPTY) != 0) break;  // idle with nothing waiting: no more
        QEngChunk chunk{};
        if (QFlow_PortPeek(g, 0, &chunk) != 0) return graph_failure(op, -1, "Error getting output chunk from QFlow");
        for (int at = 0; chunk.data != nullptr && std::size_t(at) + op.component_bytes <= std::size_t(chunk.bytes);
             at += int(op.component_bytes)) {
            const unsigned char* e = chunk.data + at;
            std::int32_t b[4], m = 0;
            std::memcpy(b, e + op.box.offset, sizeof b);
            std::memcpy(&m, e + op.mass.offset, sizeof m);
            op.regions.push_back(Region{c.name, b[0] * op.fx, b[1] * op.fy, b[2] * op.fx, b[3] * op.fy, c.hue,
                                        std::int64_t(m) * op.fx * op.fy});
        }
        const bool last = (chunk.flags & QENG_CHUNK_LAST) != 0;
        if (QFlow_PortRecv(g, 0, nullptr) != 0) return graph_failure(op, -1, "Error getting output chunk from QFlow");
        if (last) break;
        if (const int r = wait_idle(op); r != 1) return r;
    }
    return 1;
}

int analyse(HlcOp& op) {
    if (const int r = read_histogram(op); r != 1) return r;
    for (op.current = 0; op.current < op.candidates.size(); ++op.current)
        if (const int r = hue_pass(op, op.current == 0); r != 1) return r;
    hlc::merge(op.regions);
    return 1;
}

unsigned fill_entries(HlcOp& op, unsigned char** out, unsigned count) {
    QEngInfoField* const* f = op.fields.get();
    unsigned made = 0;
    for (; op.reported < op.regions.size() && made < count; ++op.reported) {
        const Region& r = op.regions[op.reported];
        unsigned char* e = out[made++];
        std::fill(e, e + entry_bytes, 0);
        QEngSetInfoFieldStr(f[0], e, r.name);
        const int w[4] = {r.x, r.y, r.width, r.height};
        for (int k = 0; k < 4; ++k) QEngSetInfoFieldInt(f[1], e, k, w[k]);
    }
    return made;
}

int work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned*, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    HlcOp& op = op_of(base);
    return guarded(
        [&]() -> int {
            if (in_count > 0 && op.lines_sent < op.height) {
                const unsigned n = std::min<unsigned>(in_count, op.height - op.lines_sent);
                op.strip.resize(std::size_t(n) * op.line_bytes);
                for (unsigned k = 0; k < n; ++k)
                    std::memcpy(op.strip.data() + std::size_t(k) * op.line_bytes, in_lines[k], op.line_bytes);
                const bool last = op.lines_sent + n >= op.height;
                if (const int r = send_strip(op, op.strip.data(), n, op.strip.size(), last); r != 1) return r;
                op.lines_sent += n;
                *in_consumed = n;
            } else {
                *in_consumed = in_count;
            }
            if (op.lines_sent >= op.height && !op.analysed) {
                op.analysed = true;
                if (const int r = analyse(op); r != 1) return r;
            }
            if (op.analysed) {
                *out_produced = fill_entries(op, out_lines, out_count);
                if (op.reported == op.regions.size() && !op.ended) {
                    op.ended = true;
                    base->finishOutputStream(base, 0);
                }
            }
            return 1;
        },
        [&](bool) { return fail(&base->state, msg::allocation, -1, "Cannot allocate hue region list."); });
}

int begin_image(QEBase* b) {
    op_of(b).lines_sent = 0;
    return 1;
}

// The end: the graph's run ended and its message taken, then everything freed.
int finish(QEBase* b) {
    HlcOp& op = op_of(b);
    int result = 1;
    if (op.graph) {
        QFlow_PipeCleanup(op.graph.get());
        char* message = nullptr;
        QFlow_PipeGetErrorMsg(op.graph.get(), &message);
        if (message != nullptr && message[0] != '\0' && !b->state.error) result = QEngSetError(&b->state, -1, "%s", message);
        qeng_internal_free(message);
        op.graph.reset();
    }
    if (op.hue_header != nullptr) opkit::free_header(op.hue_header);
    return result;
}

// Three 8-bit image parts, uncompressed, in scanline or pixel interleave, on exactly two
// dimensions: whatever fails is refused in the same words.
constexpr const char* hlc_colour_only = "Input must be an uncompressed 8-bit colour image.";
const opkit::InputRules hlc_input =
    opkit::InputRules()
        .dimensions_text(hlc_colour_only, {true, true, 0})
        .own_text(hlc_colour_only, [](const QEngHeaderStruct& h) {
            return h.imageParts == 3 && h.compression == 0 && h.bitsPerSample[0] == 8 && h.bitsPerSample[1] == 8 &&
                   h.bitsPerSample[2] == 8 &&
                   (h.interleave == QENG_INTERLEAVE_PIXEL || h.interleave == QENG_INTERLEAVE_SCANLINE);
        });

const char* const hlc_args[] = {"minwidth:i", "minheight:i", "input:h", nullptr};
const char* const hlc_categories[] = {"analyzers", nullptr};
const char* const hlc_formats[] = {"image(8) photometry(ClassRGB,hsv) interleave(pixel,scanline)", nullptr};
const char* const hlc_fields[] = {"color:32c", "window:iiii", nullptr};

int init(HlcOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_w = 0, has_h = 0, has_input = 0;
    void* input = nullptr;
    op.min_width = op.min_height = least_size;
    if (opkit::parse_args(argv, hlc_args, {{&has_w, &op.min_width}, {&has_h, &op.min_height}, {&has_input, &input}}) !=
        1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, hlc_formats, *in, hlc_input, seen); r != 1) return r;
    op.width = in->dims[0];
    op.height = in->dims[1];
    const std::uint32_t parts = in->interleave == QENG_INTERLEAVE_PIXEL ? 1 : in->imageParts;
    op.line_bytes = static_cast<std::size_t>(opkit::bytes_before(*in, parts));
    if (op.line_bytes == 0 || op.line_bytes > 0x7fffffffu / std::max<std::uint32_t>(op.height, 1))
        return opkit::refuse(st, msg::input_format, "Input must be an uncompressed 8-bit colour image.");

    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFields(hlc_fields, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating header.");
    op.fields.reset(raw);
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", raw, 0, &out, msg::allocation); r != 1) return r;
    op.head.out_header = out;
    if (const int r = set_field_texts(st, out, hlc_fields); r != 1) return r;

    op.min_width = std::max(op.min_width, least_size);
    op.min_height = std::max(op.min_height, least_size);
    op.fx = hlc::reduction(op.width);
    op.fy = hlc::reduction(op.height);
    const std::size_t hue_bytes = std::size_t(op.width / std::uint32_t(op.fx)) * (op.height / std::uint32_t(op.fy));
    if (hue_bytes == 0) return opkit::refuse(st, msg::allocation, "Cannot allocate internal hueBuffer.");
    op.hue.assign(hue_bytes, 0);

    QFlow* g = nullptr;
    if (QFlow_New(&g) != 0 || g == nullptr) return opkit::refuse(st, msg::allocation, "Cannot create QFlow controller.");
    op.graph.reset(g);
    if (QFlow_DAGGetRootInst(g) == nullptr) return opkit::refuse(st, msg::allocation, "Cannot create QFlow controller.");
    if (const int r = build_hue_graph(op); r != 1) return r;
    auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    const QEngWord scope[] = {word("hlcheader:v"), word(&op.hue_header), 0, word("hlchue:v"), word(op.hue.data()), 0,
                              QENG_ARGV_END};
    if (const int r = start(op, scope); r != 1) return r;
    if (QFlow_PortSendHeader(g, 0, in) != 0) {
        QFlow_PortSetInputError(g);
        return fail(st, msg::processing, -1, "Error sending input header into QFlow");
    }
    if (const int r = wait_idle(op); r != 1) return r;
    QEngHeaderStruct* got = nullptr;
    if (const int r = take_header(op, &got); r != 1) return r;
    opkit::OwnedHeader histogram_header;
    histogram_header.reset(got);
    const char* names[1] = {"histogram"};
    opkit::InfoBinding bound[1];
    if (got->type != QENG_HDR_TYPE_INFO) return opkit::refuse(st, msg::input_format, "Expected info type header.");
    if (const int r = opkit::bind_info_fields(st, "", *got, names, 1, bound); r != 1) return r;
    if (!bound[0].found) return opkit::refuse(st, msg::input_format, "No histogram field found in Info object.");
    if (bound[0].count != 256 || bound[0].type != 'i')
        return opkit::refuse(st, msg::input_format, "Histogram field should have 256 values.");
    op.histogram = bound[0];
    // writemem fills the hue buffer from the header it was given: one 8-bit part that fits.
    const QEngHeaderStruct* h = op.hue_header;
    if (h == nullptr || !opkit::takes_dimensions({true, true}, *h) || h->imageParts + h->maskParts + h->extraParts != 1 || h->bitsPerSample[0] != 8 ||
        h->compression != 0 || h->bytesPerLine[0] < h->dims[0] ||
        std::uint64_t(h->bytesPerLine[0]) * h->dims[1] > op.hue.size())
        return opkit::refuse(st, msg::input_format, "Unexpected hue image from the inner graph.");

    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace hlcinfo

extern "C" IMGFORGE_API int QEngHLCInfo(QEngArgv argv, QEngState** state) {
    return opkit::run_op<hlcinfo::HlcOp>(state, "hlcinfo", opkit::Hooks{hlcinfo::begin_image}.finishing(hlcinfo::finish),
                                         [&](hlcinfo::HlcOp& op) { return hlcinfo::init(op, argv); });
}

namespace hlcinfo {
extern const QEngFuncDesc descriptor = opkit::Describe("hlcinfo", "QEngHLCInfo", QEngHLCInfo)
                                           .args(hlc_args)
                                           .formats(hlc_formats)
                                           .outputs(-1)
                                           .about("Finds highlighted color regions in a color image", nullptr)
                                           .categories(hlc_categories);
}  // namespace hlcinfo

namespace hlc {
namespace {

struct Named {
    int hue;
    const char* name;
};
constexpr Named hue_names[] = {{17, "orange"},  {34, "yellow"},  {51, "yellow"}, {68, "spring"}, {85, "green"},
                               {102, "teal"},   {119, "cyan"},   {136, "cyan"},  {153, "azure"}, {170, "blue"},
                               {187, "violet"}, {204, "magenta"}, {221, "magenta"}, {238, "pink"}, {255, "red"}};
constexpr int least_candidate = 100;  // pixels of a hue bin in the reduced image
constexpr int merge_distance = 17;    // hue steps, around the circle

}  // namespace

// The factor that brings a dimension near 512: 1 below 512, else the smallest power of two
// at least dimension / 512, and at least 2.
int reduction(std::uint32_t dimension) {
    const std::uint32_t q = dimension / 512;
    if (q == 0) return 1;
    int f = 2;
    while (std::uint32_t(f) < q) f *= 2;
    return f;
}

std::vector<Candidate> candidates(const std::int32_t* histogram) {
    std::vector<Candidate> found;
    for (const Named& n : hue_names)
        if (histogram[n.hue] >= least_candidate) found.push_back(Candidate{n.name, n.hue, histogram[n.hue]});
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
    return found;
}

// The hue range of a candidate: the yellow, cyan and magenta pairs as one range.
void hue_range(int hue, int& lo, int& hi) {
    lo = hi = hue;
    for (const int first : {34, 119, 204})
        if (hue == first || hue == first + 17) {
            lo = first;
            hi = first + 17;
        }
}

static bool overlap(const Region& a, const Region& b) {
    const long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0;
}

// The largest first; a region absorbs every later one of a hue within 17 steps around the
// circle whose window overlaps its own.
void merge(std::vector<Region>& regions) {
    std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.mass > b.mass; });
    for (std::size_t s = 0; s < regions.size(); ++s) {
        for (std::size_t p = s + 1; p < regions.size();) {
            Region& S = regions[s];
            const Region& P = regions[p];
            int d = std::abs(S.hue - P.hue);
            if (d >= 128) d = 255 - d;
            if (d <= merge_distance && overlap(S, P)) {
                const int x0 = std::min(S.x, P.x), y0 = std::min(S.y, P.y);
                const int x1 = std::max(S.x + S.width, P.x + P.width), y1 = std::max(S.y + S.height, P.y + P.height);
                S.mass += P.mass;
                S.x = x0;
                S.y = y0;
                S.width = x1 - x0;
                S.height = y1 - y0;
                regions.erase(regions.begin() + std::ptrdiff_t(p));
            } else {
                ++p;
            }
        }
    }
}

}  // namespace hlc

}  // namespace imgforge::toolkit::analysis
