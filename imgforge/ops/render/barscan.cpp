// The barscan operation: reads Code 39 symbols (ISO/IEC 16388) off an image's lines and
// gives the text of each one read often enough as a record of an INFO stream, after the
// whole image has passed. Exports the init point BarScanInitPoint.
//
// One line of every `increment` is turned into runs of dark and light pixels; windows of
// runs that look like narrow and wide elements are classified, and the element sequence
// is decoded against the character patterns. A sequence already read costs a compare.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/render/barcode_tables.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_shape.h"

namespace imgforge::render {
namespace {

using opkit::refuse;
namespace tables = barcode_tables;

// An uncompressed engine image of exactly two dimensions (of any size), each failing refused
// alike as an argument.
constexpr const char* barscan_image_only = "Required image type not found";
const opkit::InputRules barscan_input = opkit::InputRules()
                                            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL), barscan_image_only)
                                            .under(msg::arguments)
                                            .dimensions_text(barscan_image_only, {true, true, 0})
                                            .under(msg::arguments)
                                            .compression_text(barscan_image_only)
                                            .under(msg::arguments);

const char* const barscan_args[] = {"increment:i", "times:i", "input:h", nullptr};
const char* const barscan_categories[] = {"analyzer", nullptr};
const char* const barscan_fields[] = {"barcode:256c", nullptr};

constexpr std::size_t max_runs = 4096;   // runs kept of one line; the rest is not scanned
constexpr int window = 30;               // runs a candidate's narrow and wide are taken from
constexpr double tolerance_factor = 0.47;
constexpr double quiet_factor = 2.0;     // quiet zones: at least this many wide elements
constexpr std::uint32_t ratio_limit = 10;
constexpr std::size_t max_text = 255;    // the record's field holds 256 characters

void free_fields(QEngInfoField** fields) noexcept { QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields)); }
using Fields = opkit::Handle<QEngInfoField*, free_fields>;

struct Result {
    std::string text;
    std::string elements;  // 'n' and 'w': a hash match counts only when these agree too
    std::uint32_t hash;
    int count;
};

struct BarscanOp {
    opkit::OpHead head;
    Fields fields;
    std::size_t record_bytes;
    int increment, times;
    std::uint32_t width, height, consumed;
    unsigned pixel_bits;
    std::vector<std::uint32_t> run_length;
    std::vector<unsigned char> run_dark;
    std::vector<unsigned char> grey;
    std::vector<Result> results;  // oldest first
    bool filtered;
    std::size_t given;            // results written, from the newest
};

BarscanOp& op_of(QEBase* b) { return opkit::op_of<BarscanOp>(b); }

// The line's runs, at most max_runs; none for a depth other than 1, 8, 24 or 32.
void build_runs(BarscanOp& op, const unsigned char* line) {
    op.run_length.clear();
    op.run_dark.clear();
    const unsigned char* values = line;
    if (op.pixel_bits == 24 || op.pixel_bits == 32) {
        const std::size_t step = op.pixel_bits / 8;
        for (std::uint32_t x = 0; x < op.width; ++x) {
            const unsigned char* p = line + x * step;
            op.grey[x] = static_cast<unsigned char>((253u * p[0] + 684u * p[1] + 63u * p[2]) / 1000u);
        }
        values = op.grey.data();
    } else if (op.pixel_bits != 1 && op.pixel_bits != 8) {
        return;
    }
    for (std::uint32_t x = 0; x < op.width; ++x) {
        const bool dark = op.pixel_bits == 1 ? ((line[x >> 3] >> (7 - (x & 7))) & 1) == 0 : values[x] < 128;
        if (!op.run_dark.empty() && (op.run_dark.back() != 0) == dark) {
            ++op.run_length.back();
            continue;
        }
        if (op.run_length.size() == max_runs) return;
        op.run_length.push_back(1);
        op.run_dark.push_back(dark ? 1 : 0);
    }
}

// The text of a sequence of 10k + 9 elements, or false.
bool decode(const std::string& elements, std::string& text) {
    if (elements.size() % 10 != 9) return false;
    text.clear();
    for (std::size_t g = 0; g < elements.size(); g += 10) {
        int found = -1;
        for (int k = 0; k < tables::code39_count && found < 0; ++k) {
            const char* w = tables::code39_widths[k];
            bool same = true;
            for (std::size_t e = 0; e < 9 && same; ++e) same = (w[e] == '2') == (elements[g + e] == 'w');
            if (same) found = k;
        }
        if (found < 0) return false;
        text += tables::code39_chars[found];
    }
    if (text[0] == '*') text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    return true;
}

void record(BarscanOp& op, std::uint32_t hash, const std::string& elements) {
    for (Result& r : op.results)
        if (r.hash == hash && r.elements == elements) {
            ++r.count;
            return;
        }
    std::string text;
    if (!decode(elements, text) || text.size() > max_text) return;
    op.results.push_back(Result{std::move(text), elements, hash, 1});
}

void scan_runs(BarscanOp& op) {
    const std::vector<std::uint32_t>& len = op.run_length;
    const long runs = long(len.size());
    if (runs - window < 2) return;
    std::string elements;
    for (long i = 1; i < runs - window;) {
        if (!op.run_dark[std::size_t(i)]) {
            ++i;
            continue;
        }
        const auto first = len.begin() + i;
        const auto [lo, hi] = std::minmax_element(first, first + window);
        const double m = *lo, big = *hi, t = tolerance_factor * (big - m);
        const auto near = [&](double v) { return std::min(std::fabs(v - m), std::fabs(v - big)) <= t; };
        bool pass = std::uint64_t(ratio_limit) * *lo >= *hi;
        for (auto r = first; pass && r != first + window; ++r) pass = near(double(*r));
        if (!pass) {
            ++i;
            continue;
        }
        elements.clear();
        std::uint32_t hash = 0;
        long j = i;
        for (; j < runs && near(double(len[std::size_t(j)])); ++j) {
            const double v = len[std::size_t(j)];
            const bool wide = std::fabs(v - big) <= std::fabs(v - m);
            const std::uint32_t at = std::uint32_t(j - i);
            hash = at + (wide ? 5u : 3u) * hash;
            elements += wide ? 'w' : 'n';
        }
        const long start = i;
        i = j;
        const double quiet = quiet_factor * big;
        if (j >= runs || double(len[std::size_t(start - 1)]) < quiet || double(len[std::size_t(j)]) < quiet) continue;
        record(op, hash, elements);
    }
}

int write_records(BarscanOp& op, QEBase* b, unsigned char** out, unsigned room, unsigned* produced) {
    if (!op.filtered) {
        op.results.erase(std::remove_if(op.results.begin(), op.results.end(),
                                        [&](const Result& r) { return r.count < op.times; }),
                         op.results.end());
        op.filtered = true;
    }
    unsigned k = 0;
    for (; k < room && op.given < op.results.size(); ++k, ++op.given) {
        const Result& r = op.results[op.results.size() - 1 - op.given];  // the newest first
        std::memset(out[k], 0, op.record_bytes);
        QEngSetInfoFieldStr(op.fields.get()[0], out[k], r.text.c_str());
    }
    *produced = k;
    if (op.given == op.results.size() && b->finishOutputImage(b, 0) != 1) return 0;
    return 1;
}

int work(QEBase* b, unsigned char** in, unsigned count, unsigned* held, unsigned* consumed, unsigned char** out,
         unsigned room, unsigned*, unsigned* produced) {
    BarscanOp& op = op_of(b);
    if (op.consumed < op.height) {
        const unsigned inc = unsigned(op.increment);
        const unsigned groups = count / inc;
        if (groups > 0 || count < op.height - op.consumed) {
            for (unsigned g = 0; g < groups; ++g) {
                build_runs(op, in[g * inc]);
                scan_runs(op);
            }
            *consumed = groups * inc;
            *held = count - groups * inc;
        } else {
            *consumed = count;  // the image's last lines, fewer than a group: not scanned
        }
        op.consumed += *consumed;
        if (op.consumed < op.height) return 1;
    }
    return write_records(op, b, out, room, produced);
}

int init(BarscanOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int h_inc = 0, h_times = 0, h_input = 0;
    int increment = 5, times = 2;
    void* input = nullptr;
    if (opkit::parse_args(argv, barscan_args, {{&h_inc, &increment}, {&h_times, &times}, {&h_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    // A negative count would scan nothing, or report every read: both are refused with 0.
    if (increment < 1 || times < 1) return refuse(st, msg::arguments, "Invalid arguments");
    op.increment = increment;
    op.times = times;
    QEngHeaderStruct* in = opkit::only_input(h_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    opkit::Layout layout;
    if (const int r = opkit::accept(st, nullptr, *in, barscan_input, layout); r != 1) return r;
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.pixel_bits = layout.depths[0] * (layout.pixel_interleave() ? layout.parts_per_separation : 1);
    if (op.pixel_bits == 24 || op.pixel_bits == 32) op.grey.assign(op.width, 0);
    op.run_length.reserve(max_runs);
    op.run_dark.reserve(max_runs);

    QEHdrMethods methods{};
    if (QEHdrGetManager_Str("info", "1.0", &methods) != 1) return refuse(st, msg::allocation, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(methods, &made) != 1 || made == nullptr) return refuse(st, msg::allocation, "Error creating header.");
    op.head.out_header = made;
    if (QEngParseInfoFields(barscan_fields, op.fields.slot()) != 1)
        return refuse(st, msg::allocation, "Error creating info field descriptions");
    op.record_bytes = std::size_t(QEngGetInfoFieldsTotal(op.fields.get()));
    QEngHeaderStruct& h = *made;
    h.type = QENG_HDR_TYPE_INFO;
    h.dimCount = 2;
    h.dims[0] = 1;
    h.dims[1] = 0;  // as many records as barcodes are found
    h.bytesPerLine[0] = std::uint32_t(op.record_bytes);
    h.minimumChunk = std::uint32_t(op.record_bytes);
    h.preferredChunk = std::uint32_t(op.record_bytes);
    if (QEngWriteInfoFieldsToHdr(made, op.fields.get()) != 1)
        return refuse(st, msg::allocation, "Error saving info field descriptions to header");
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, made, 0);
}

}  // namespace

extern "C" IMGFORGE_API int BarScanInitPoint(QEngArgv argv, QEngState** state) {
    return opkit::run_op<BarscanOp>(state, "barscan", {}, [&](BarscanOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc barscan_descriptor = opkit::Describe("barscan", "BarScanInitPoint", BarScanInitPoint)
                                                   .args(barscan_args)
                                                   .synchronous(false)
                                                   .about("Scans an image for Code39 barcodes and decodes them.",
                                                          "file://${QE_RELEASE}/doc/xml/qeng/barscan.xml")
                                                   .categories(barscan_categories);

}  // namespace imgforge::render
