// The histogram statistics: every histogram entry passes on with its pixel count, the
// normalised variance of its bins and, for six coverage percentages, the lowest and highest
// bins between which that share of the pixels lies. Exports the init point QEngHistostat.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include <vector>

namespace imgforge::toolkit::analysis {
namespace histostat {
namespace {

// Each input record gains a 104-byte block of statistics worked out from its own histogram. At
// start-up init finds the bits and histogram fields, appends six field descriptions to a copy of
// the input header and fixes the record sizes. For each chunk, process then relies on those stored
// offsets and sizes, copies every record, has histogram_stats fill a Histostats and writes that
// after the copied bytes. The percentages are preset here, so an empty histogram still reports 100
// to 50 beside its zeros.
struct Histostats {
    std::int32_t pixels = 0, variance = 0;
    std::int32_t percent[6] = {100, 90, 80, 70, 60, 50}, min[6] = {}, max[6] = {}, range[6] = {};
};

Histostats histogram_stats(const std::int32_t* bins, std::size_t n) {
    Histostats s;
    double p = 0, q = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double b = double(bins[i]);
        p += b;
        q += b * b;
    }
    // An empty histogram has no spread: its statistics stay 0.
    if (p == 0) return s;
    s.pixels = std::int32_t(p);
    const double m = p / double(n);
    // Dividing by the squared pixel count makes the result independent of image size, and 1048576
    // (2^20) keeps precision in an integer. Bins {3, 1} give p = 4, q = 10, m = 2, so (5 - 4) *
    // 1048576 / 16 = 65536.
    s.variance = std::int32_t((q / double(n) - m * m) * 1048576.0 / (p * p));
    for (int j = 0; j < 6; ++j) {
        // Each step drops another 5% of the pixels at either end, so j = 1 leaves the middle 90%.
        // The comparison is strict: at j = 0 the cut is 0 and the scans stop at the outermost
        // non-empty bins. For bins {1, 8, 1, 0}, j = 0 gives 0 and 2, while j = 5 has a cut of 2.5
        // and gives 1 and 1.
        const double cut = p * j * 0.05;
        s.percent[j] = 100 - 10 * j;
        double run = 0;
        std::size_t lo = 0;
        for (; lo < n; ++lo)
            if ((run += double(bins[lo])) > cut) break;
        run = 0;
        std::size_t hi = n;
        // The decrement happens in the test, so hi already names the bin being added when the loop
        // breaks.
        while (hi-- > 0)
            if ((run += double(bins[hi])) > cut) break;
        s.min[j] = std::int32_t(lo);
        s.max[j] = std::int32_t(hi);
        // A difference of bin indices, not a count of bins: it is 0 when both ends fall in the
        // same bin.
        s.range[j] = s.max[j] - s.min[j];
    }
    return s;
}

// Same order as added_specs and as the writes in process; init looks these up to detect a clash
// with the input's fields.
const char* const added_names[] = {"pixel_count", "normalized_variance", "powerwidth_percent",
                                   "powerwidth_min", "powerwidth_max", "powerwidth_range"};
const char* const added_specs[] = {"pixel_count:i", "normalized_variance:i", "powerwidth_percent:6i",
                                   "powerwidth_min:6i", "powerwidth_max:6i", "powerwidth_range:6i"};
// Two single values and four arrays of six, 4 bytes each: 2 * 4 + 4 * 24 = 104.
constexpr std::size_t added_bytes = 104;

// process casts the engine state pointer back to this type, so c has to stay the first member.
struct HistostatOp {
    opkit::ChunkOp c;
    std::size_t in_bytes, out_bytes;
    opkit::InfoBinding bits, histogram;
};

// An information header of records on a second dimension; either failing is refused alike.
const opkit::InputRules histostat_input = opkit::InputRules()
                                              .type_text(opkit::header_type(QENG_HDR_TYPE_INFO), "Expected info type header.")
                                              .dimensions_text("Expected info type header.", {false, true, 0});

const char* const histostat_args[] = {"input:h", nullptr};
const char* const histostat_categories[] = {"histogram", nullptr};

int process(QEngState* st) {
    auto& op = *std::launder(reinterpret_cast<HistostatOp*>(st));
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    // Cleared first and filled in only after the last record succeeds, so a failure on the way
    // leaves no half-made output described.
    out = QEngChunk{};
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * op.in_bytes > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "Error getting input chunk.");
    const std::size_t entries = std::size_t(in.lines);
    // The output chunk's byte count is an int, so the total has to fit in 31 bits.
    if (entries * op.out_bytes > 0x7fffffffu) return fail(st, msg::chunks, 0, "Error setting output chunk.");
    if (!opkit::reserve(op.c, entries * op.out_bytes)) return fail(st, msg::allocation, 0, "Error setting output chunk.");
    std::vector<std::int32_t> bins;
    for (std::size_t e = 0; e < entries; ++e) {
        const unsigned char* src = in.data + e * op.in_bytes;
        unsigned char* dst = op.c.buffer + e * op.out_bytes;
        std::memcpy(dst, src, op.in_bytes);
        std::int32_t b = 0;
        // Copied out rather than read through a pointer, as a field offset need not be aligned for
        // a 32-bit value.
        std::memcpy(&b, src + op.bits.offset, 4);
        // The bins the entry holds: 2^bits, bits 1..16, never past the field.
        if (b < 1 || b > 16 || (std::int64_t(1) << b) > op.histogram.count)
            return fail(st, msg::input_format, 0, "Error no integer histogram field found.");
        const std::size_t n = std::size_t(1) << b;
        bins.resize(n);
        std::memcpy(bins.data(), src + op.histogram.offset, n * 4);
        const Histostats s = histogram_stats(bins.data(), n);
        // The statistics start right behind the input record; the offsets below follow the order
        // of added_specs.
        unsigned char* add = dst + op.in_bytes;
        std::memcpy(add, &s.pixels, 4);
        std::memcpy(add + 4, &s.variance, 4);
        std::memcpy(add + 8, s.percent, 24);
        std::memcpy(add + 32, s.min, 24);
        std::memcpy(add + 56, s.max, 24);
        std::memcpy(add + 80, s.range, 24);
    }
    out.data = op.c.buffer;
    out.lines = in.lines;
    out.bytes = int(entries * op.out_bytes);
    out.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return 1;
}

int init(HistostatOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngHistostat";
    int has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, histostat_args, {{&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (!has_input || input == nullptr) return opkit::refuse(st, msg::headers, "Requires input headers.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = headers[0];
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, histostat_input, seen); r != 1) return r;
    // The two required fields come first, then the six output names, which must not be found.
    const char* names[8] = {"bits", "histogram"};
    for (int k = 0; k < 6; ++k) names[2 + k] = added_names[k];
    opkit::InfoBinding bound[8];
    if (const int r = opkit::bind_info_fields(st, "", *in, names, 8, bound); r != 1) return r;
    for (int k = 2; k < 8; ++k)
        if (bound[k].found) return opkit::refuse(st, msg::input_format, "Error, name collision(output name already exists).");
    if (!bound[0].found || bound[0].type != 'i' || bound[0].count < 1)
        return opkit::refuse(st, msg::input_format, "Error no integer bits field found.");
    if (!bound[1].found || bound[1].type != 'i' || bound[1].count < 1)
        return opkit::refuse(st, msg::input_format, "Error no integer histogram field found.");
    op.bits = bound[0];
    op.histogram = bound[1];
    op.in_bytes = in->bytesPerLine[0];
    op.out_bytes = op.in_bytes + added_bytes;
    if (op.out_bytes > 0x7fffffffu) return opkit::refuse(st, msg::input_format, "Error parsing info field descriptions.");

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return fail(st, msg::allocation, 0, "Error creating output headers.");
    // Handed over before the fields are added, so the failure returns below don't leak the copy.
    op.c.headers[0] = out;  // the kit's end frees it
    // New fields continue the input's numbering: with field-0 and field-1 present, the six become
    // field-2 to field-7.
    int fields = 0;
    while (QEHdrGetHeaderParam(out->rest, "Info", ("field-" + std::to_string(fields)).c_str()) != nullptr) ++fields;
    for (int k = 0; k < 6; ++k) {
        const std::string key = "field-" + std::to_string(fields + k);
        out->rest = QEHdrSetHeaderParam(out->rest, "Info", key.c_str(), added_specs[k]);
        if (out->rest == nullptr) return fail(st, msg::allocation, 0, "Error creating output headers.");
    }
    // Has to equal the stride process writes with, or readers of the output would split the
    // records wrongly.
    out->bytesPerLine[0] = std::uint32_t(op.out_bytes);
    return 1;
}

}  // namespace
}  // namespace histostat

extern "C" IMGFORGE_API int QEngHistostat(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<histostat::HistostatOp>(
        state, histostat::process, [&](histostat::HistostatOp& op) { return histostat::init(op, argv); });
}

namespace histostat {
// A namespace-scope const has internal linkage by default; extern makes the descriptor visible to
// other translation units.
extern const QEngFuncDesc descriptor = opkit::Describe("histostat", "QEngHistostat", QEngHistostat)
                                           .args(histostat_args)
                                           .about("reports statistics of histogram", nullptr)
                                           .categories(histostat_categories);
}  // namespace histostat

}  // namespace imgforge::toolkit::analysis
