// The average analysis: for each part of an 8-bit image (image, mask and extra parts alike)
// the smallest and largest sample and the average inside a window, reported as one info
// entry per chosen part ("separation", "bits", "min", "max", "average", "percent"). No
// image passes on. Exports the init point QEngAvgInfo.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "toolkit/analysis/byte_stats.h"
#include "toolkit/analysis/info_output.h"

namespace imgforge::toolkit::analysis {
namespace avginfo {
namespace {

constexpr char op_name[] = "QEngAvgInfo";

// The running measures of one part.
struct Measure {
    unsigned min = 65535, max = 0;
    double sum = 0;
};

struct AvgInfoOp {
    opkit::ChunkOp c;
    int has_seps, debug, has_input;
    opkit::List<int> seps;
    opkit::WindowArgs win_args;
    void* input;
    std::uint32_t width, height;
    unsigned parts;
    std::size_t part_at[QENG_HDR_MAX_PARTS];  // byte offset of each part's row in a line
    std::size_t line_bytes;
    QEngWin win;
    std::vector<unsigned> reported;           // part numbers, in the order asked
    std::vector<Measure> measures;            // per part
    std::uint32_t seen, counted;
    InfoFields fields;
    std::size_t entry_bytes;
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules avginfo_shape =
    opkit::InputRules().dimensions_text("Expected two-dimensional image", {true, false, 0x7fffffffu});

const char* const avginfo_args[] = {"sep:#i", "debug:", "window:wi", "fwindow:wf", "input:h", nullptr};
const char* const avginfo_categories[] = {"analyzers", nullptr};
const int avginfo_depths[] = {8, -1};
const char* const entry_fields[] = {"separation:i", "bits:i", "min:i", "max:i", "average:i", "percent:f", nullptr};

AvgInfoOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<AvgInfoOp*>(st)); }

void reset_measures(AvgInfoOp& op) {
    std::fill(op.measures.begin(), op.measures.end(), Measure{});
    op.counted = 0;
}

void measure_line(AvgInfoOp& op, const unsigned char* line) {
    const std::size_t x0 = std::size_t(op.win.x), width = std::size_t(op.win.width);
    if (width == 0) return;
    for (unsigned p = 0; p < op.parts; ++p) {
        const ByteStats b = byte_stats(line + op.part_at[p] + x0, width);
        Measure& m = op.measures[p];
        m.min = std::min(m.min, b.lo);
        m.max = std::max(m.max, b.hi);
        m.sum += double(b.sum);
    }
}

// One entry per reported part. An empty window reports zeros: there is nothing to divide
// by, and 65535 as a minimum would pass for a sample.
void write_entries(AvgInfoOp& op, unsigned char* out) {
    QEngInfoField* const* f = op.fields.get();
    const double area = double(op.win.width) * double(op.win.height);
    for (unsigned part : op.reported) {
        const Measure& m = op.measures[part];
        std::fill(out, out + op.entry_bytes, 0);
        const bool empty = area <= 0;
        QEngSetInfoFieldInt(f[0], out, 0, int(part));
        QEngSetInfoFieldInt(f[1], out, 0, 8);
        QEngSetInfoFieldInt(f[2], out, 0, empty ? 0 : int(m.min));
        QEngSetInfoFieldInt(f[3], out, 0, empty ? 0 : int(m.max));
        QEngSetInfoFieldInt(f[4], out, 0, empty ? 0 : int(m.sum / area));
        QEngSetInfoFieldDouble(f[5], out, 0, empty ? 0.0 : m.sum / (255.0 * area));
        out += op.entry_bytes;
    }
}

int process(QEngState* st) {
    AvgInfoOp& op = op_of(st);
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1)
        return fail(st, msg::chunks, 0, "Error getting input chunk.");
    // A chunk's line count is trusted only as far as its bytes hold whole lines.
    std::size_t n = lines > 0 ? std::size_t(lines) : 0;
    if (data == nullptr || bytes <= 0) n = 0;
    n = std::min(n, bytes > 0 ? std::size_t(bytes) / op.line_bytes : 0);
    const auto* line = static_cast<const unsigned char*>(data);
    bool complete = false;
    for (std::size_t i = 0; i < n && !complete; ++i, line += op.line_bytes) {
        // A further image of the stream is measured afresh.
        if (op.seen == 0) reset_measures(op);
        if (op.seen >= std::uint32_t(op.win.y) && op.counted < std::uint32_t(op.win.height)) {
            measure_line(op, line);
            ++op.counted;
        }
        complete = ++op.seen >= op.height;
    }
    if (!complete) {
        if (QEngSetChunk(st->outChunks, 0, nullptr, 0, 0) != 1 || QEngSetChunkFlags(st->outChunks, 0, 0) != 1)
            return fail(st, msg::chunks, 0, "Error setting output chunk.");
        return 1;
    }
    op.seen = 0;
    const std::size_t total = op.entry_bytes * op.reported.size();
    if (!opkit::reserve(op.c, total)) return fail(st, msg::allocation, 0, "Error creating output chunks.");
    write_entries(op, op.c.buffer);
    if (QEngSetChunk(st->outChunks, 0, op.c.buffer, int(total), int(op.reported.size())) != 1 ||
        QEngSetChunkFlags(st->outChunks, 0, QENG_CHUNK_LAST) != 1)
        return fail(st, msg::chunks, 0, "Error setting output chunk.");
    return 1;
}

// The input's checks; lay is filled once its parts are 1 to 36.
int check_input(QEngState* st, const QEngHeaderStruct& in, opkit::Layout& lay) {
    const auto no = [st](const char* text) { return fail(st, msg::input_format, -1, "%s", text); };
    if (in.type != QENG_HDR_TYPE_INTERNAL) return no("Image is non-QEngine type");
    if (const int r = opkit::accept(st, nullptr, in, avginfo_shape, lay); r != 1) return r;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE) return no("Image must be scanlines interleaved");
    if (in.compression != QENG_COMP_UNCOMPRESSED) return no("Needs uncompressed image");
    const std::uint64_t parts = std::uint64_t(in.imageParts) + in.maskParts + in.extraParts;
    // Only 36 parts have depths and line bytes in a header: more would be read past them.
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "Image has %llu parts; at most %d can be measured.",
                    static_cast<unsigned long long>(parts), QENG_HDR_MAX_PARTS);
    if (in.bitsPerSample[0] != 8) return no("Image must have a bit depth of 8 bits.");
    for (unsigned k = 1; k < parts; ++k)
        if (in.bitsPerSample[k] != in.bitsPerSample[k - 1]) return no("All input channels must have the same bit depths.");
    for (unsigned k = 0; k < parts; ++k)
        if (in.bytesPerLine[k] < in.dims[0]) return no("Line bytes of the input do not hold its pixels.");
    return 1;
}

int init(AvgInfoOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    opkit::WindowArgs& w = op.win_args;
    if (opkit::parse_args(argv, avginfo_args,
                          {{&op.has_seps, &op.seps}, {&op.debug}, {&w.has_window, &w.window}, {&w.has_fwindow, &w.fwindow},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (!op.has_input || op.input == nullptr) return opkit::refuse(st, msg::headers, "Requires input headers.");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", count);
    const QEngHeaderStruct& in = *headers[0];
    opkit::Layout lay;
    if (const int r = check_input(st, in, lay); r != 1) return r;
    op.width = in.dims[0];
    op.height = in.dims[1];
    op.parts = in.imageParts + in.maskParts + in.extraParts;
    op.line_bytes = lay.total_bytes;
    for (unsigned k = 0; k < op.parts; ++k) op.part_at[k] = lay.offsets[k];
    // The two refusals carry different prefixes.
    if (w.has_window && w.has_fwindow) return opkit::refuse(st, msg::arguments, "Can't specify both window and fwindow.");
    const std::string prefix = std::string(op_name) + ": ";
    if (const int r = opkit::resolve_window(st, prefix.c_str(), w, int(op.width), int(op.height), false, in, op.win);
        r != 1)
        return r;
    op.measures.assign(op.parts, Measure{});
    if (op.has_seps) {
        for (int s : op.seps) {
            if (s < 0 || unsigned(s) >= op.parts) return opkit::refuse(st, msg::arguments, "An invalid separation was specified");
            op.reported.push_back(unsigned(s));
        }
    } else {
        for (unsigned k = 0; k < op.parts; ++k) op.reported.push_back(k);
    }
    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFields(entry_fields, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating output headers.");
    op.fields.reset(raw);
    op.entry_bytes = std::size_t(QEngGetInfoFieldsTotal(raw));
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", raw, std::uint32_t(op.reported.size()), &out, msg::processing); r != 1)
        return r;
    op.c.headers[0] = out;
    // The entries come in one chunk; a preferred size would only mislead a consumer.
    out->minimumChunk = 0;
    out->preferredChunk = 0;
    // The field texts as readers of this record know them ("min:i", not "min:1i").
    for (int k = 0; entry_fields[k] != nullptr; ++k) {
        const std::string key = "field-" + std::to_string(k);
        QEHdr* rest = QEHdrSetHeaderParam(out->rest, "Info", key.c_str(), entry_fields[k]);
        if (rest == nullptr) return fail(st, msg::allocation, 0, "Error creating header.");
        out->rest = rest;
    }
    return 1;
}

}  // namespace
}  // namespace avginfo

extern "C" IMGFORGE_API int QEngAvgInfo(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<avginfo::AvgInfoOp>(state, avginfo::process, [&](avginfo::AvgInfoOp& op) {
        op.c.state.name = avginfo::op_name;
        return avginfo::init(op, argv);
    });
}

namespace avginfo {
extern const QEngFuncDesc descriptor = opkit::Describe("avginfo", "QEngAvgInfo", QEngAvgInfo)
                                           .args(avginfo_args)
                                           .bit_depths(avginfo_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .about("averages the whole image, returning min, max and average", nullptr)
                                           .categories(avginfo_categories);
}  // namespace avginfo

}  // namespace imgforge::toolkit::analysis
