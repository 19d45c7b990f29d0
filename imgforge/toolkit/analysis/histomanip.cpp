// The histogram manipulation: turns histograms (info entries or histogram text files) into
// tone curves by peak clipping, cube roots or powers, then equalisation, matching against a
// target curve file, or a linear stretch of the occupied range. Exports the init point
// QEngHistomanip.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_shape.h"
#include "toolkit/analysis/histomanip.h"
#include "toolkit/analysis/info_output.h"

namespace imgforge::toolkit::analysis {

namespace {

// Longest piece, in characters, that read_lines takes from a line of a histogram file.
constexpr int line_limit = 256;

// Signs do not count as numbers: "-5" and an empty line both give false.
bool starts_number(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0;
}

// The leading unsigned decimal of a line, within 16 bits.
bool leading_value(const std::string& s, std::int32_t* value) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::uint32_t v = 0;
    std::size_t digits = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0; ++i, ++digits) {
        v = v * 10 + std::uint32_t(s[i] - '0');
        // Tested after each digit, so v stays below 655360 and cannot overflow however long the
        // number is; "65536" is refused at its last digit.
        if (v > 65535) return false;
    }
    *value = std::int32_t(v);
    // A line without digits has stored 0 in value but still reports failure.
    return digits > 0;
}

}  // namespace

// Reads an optional name line, an optional line with "bits" and a number, then one value per line.
// Without a bits line, out.bits keeps the default of TextHistogram.
TextHistogramStatus read_histogram_lines(const std::vector<std::string>& lines, TextHistogram& out) {
    out = TextHistogram{};
    if (lines.empty()) return TextHistogramStatus::unreadable;
    std::size_t at = 0;
    bool named = false;
    // A first line that contains "bits" is taken as the depth line even if it was meant as a name.
    if (!starts_number(lines[0]) && lines[0].find("bits") == std::string::npos) {
        out.name = lines[0];
        named = true;
        ++at;
    }
    if (at < lines.size() && lines[at].find("bits") != std::string::npos) {
        const std::string& l = lines[at];
        std::size_t i = l.find("bits") + 4;
        while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i])) != 0) ++i;
        std::uint32_t b = 0;
        std::size_t digits = 0;
        // Stops once b passes 16, so a long number cannot overflow: "bits 999" ends at 99 and is
        // refused below. Just white space may stand between the word and its number.
        for (; i < l.size() && std::isdigit(static_cast<unsigned char>(l[i])) != 0 && b <= 16; ++i, ++digits)
            b = b * 10 + std::uint32_t(l[i] - '0');
        if (digits == 0 || b < 1 || b > 16) return TextHistogramStatus::bad_bits;
        out.bits = b;
        ++at;
    } else if (named && at < lines.size() && !lines[at].empty() && !starts_number(lines[at])) {
        // After a name, text that is neither a depth nor a number means the file is not a
        // histogram.
        return TextHistogramStatus::unreadable;
    }
    out.values.assign(std::size_t(1) << out.bits, 0);
    // An empty line or the end of the file ends the values early and leaves the rest at 0: 100
    // lines at 8 bits leave 156 zeros. Lines beyond 2^bits are not read.
    for (std::size_t k = 0; k < out.values.size() && at < lines.size() && !lines[at].empty(); ++k, ++at)
        if (!leading_value(lines[at], &out.values[k])) return TextHistogramStatus::unreadable;
    return TextHistogramStatus::ok;
}

// Takes h by value because the shaping steps rewrite it. They run in a fixed order, clip, cube
// root, power; then either the stretch or the equalisation makes the curve, and a target refines
// the equalised one.
void make_curve(std::vector<std::int64_t> h, const CurveShaping& how, const std::vector<std::int32_t>* target,
                std::vector<std::int32_t>& curve) {
    const std::size_t n = h.size();
    curve.assign(n, 0);
    if (n == 0) return;
    const std::int64_t top = std::int64_t(n) - 1;
    if (how.clip) {
        std::int64_t d = 0;
        // The end bins are left out, so a large black or white background does not raise the limit
        // for the rest. The limit is a sixteenth of the largest inner bin, rounded up: 1000 gives
        // 63.
        for (std::size_t i = 1; i + 1 < n; ++i) d = std::max(d, h[i]);
        std::int64_t e = (d + 15) / 16;
        // With empty inner bins the ends set the limit instead; if those are zero too, nothing is
        // clipped.
        if (e == 0) e = std::max(h[0], h[n - 1]);
        if (e > 0)
            for (std::int64_t& v : h) {
                if (v <= e) continue;
                std::int64_t f = e, g;
                // Peaks are pulled down by repeated averaging with a rising f instead of being cut
                // flat. With e = 63, a bin of 1000 goes 531, 328, 258, 255 and stops as f reaches
                // 315; a bin of 100 stops at 81. Since f grows by at least 1 a round, the loop
                // ends.
                do {
                    g = (f + v) / 2;
                    v = g;
                    f += e;
                } while (g > f);
            }
    }
    // Converting a NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and
    // the rest is clamped to 32 bits first. A negative bin raised to a fractional power gives such
    // a NaN.
    const auto limited = [](double v) {
        if (!(v == v)) return std::int64_t(0);
        return std::int64_t(std::clamp(v, -2147483648.0, 2147483647.0));
    };
    if (how.cuberoot)
        for (std::int64_t& v : h)
            if (v != 0) v = limited(std::trunc(std::cbrt(double(v))));
    // Empty bins are skipped because a power of zero or below would turn 0 into 1 or infinity and
    // make unused levels look occupied.
    if (how.has_power)
        for (std::int64_t& v : h)
            if (v != 0) v = limited(std::trunc(std::pow(double(v), how.power)));
    // Measured after the shaping, since truncation can empty a bin: 2 to the power -1 is 0.5 and
    // becomes 0. first stays at n when nothing is left.
    std::size_t first = n, last = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (h[i] != 0) {
            first = std::min(first, i);
            last = i;
        }
    // An empty histogram has nothing to equalise or stretch: the curve leaves samples alone.
    if (first == n) {
        for (std::size_t k = 0; k < n; ++k) curve[k] = std::int32_t(k);
        return;
    }
    // Works on the middle 80 percent of the occupied range. Levels 50 to 149 of 256 give e = 80, f
    // = 20, s = 3.1875, and the ramp runs from 60 to 139.
    if (how.stretch) {
        std::int64_t lo = std::int64_t(first), hi = std::int64_t(last) + 1;
        const std::int64_t e = std::int64_t(0.8 * double(hi - lo));
        const std::int64_t f = hi - e - lo;
        // A single occupied level gives e = 0, and the fixed slope of 1 avoids dividing by it.
        const double s = e >= 1 ? double(top) / double(e) : 1.0;
        lo += f / 2;
        hi -= f / 2;
        // In the example above, level 60 maps to 3, 139 to 255, and those outside to 0 or 255.
        // When f is odd the ramp is one level longer than e: a range of 11 gives e = 8 but 9
        // steps, and the last would exceed top without the minimum.
        for (std::int64_t k = 0; k < std::int64_t(n); ++k) {
            if (k < lo)
                curve[std::size_t(k)] = 0;
            else if (k < hi)
                curve[std::size_t(k)] = std::int32_t(std::min(limited(std::trunc(s * double(k - lo + 1))), top));
            else
                curve[std::size_t(k)] = std::int32_t(top);
        }
        // A stretch ends here, so a target curve has no influence on it.
        return;
    }
    // Turns bins into running sums scaled to 0..top and rounded. Bins 1, 1, 2, 0 sum to 1, 2, 4, 4
    // and with top = 3 become 1, 2, 3, 3. The clamp matters for negative bins, which can push a
    // partial sum outside the range.
    const auto scaled_sums = [&](const auto& v, std::vector<std::int64_t>& sums) {
        sums.resize(n);
        double run = 0;
        std::vector<double> c(n);
        for (std::size_t k = 0; k < n; ++k) c[k] = run += double(v[k]);
        if (c[n - 1] == 0) return false;
        for (std::size_t k = 0; k < n; ++k)
            sums[k] = std::clamp<std::int64_t>(limited(std::trunc(c[k] * double(top) / c[n - 1] + 0.5)), 0, top);
        return true;
    };
    std::vector<std::int64_t> c;
    // Bins that are not empty can still add up to zero when some are negative, as 5 and -5 do; the
    // curve then leaves samples alone.
    if (!scaled_sums(h, c)) {
        for (std::size_t k = 0; k < n; ++k) curve[k] = std::int32_t(k);
        return;
    }
    for (std::size_t k = 0; k < n; ++k) curve[k] = std::int32_t(c[k]);
    std::vector<std::int64_t> u;
    // Without a target that fits and has a nonzero sum, the equalised curve is the result.
    if (target == nullptr || target->size() != n || !scaled_sums(*target, u)) return;
    // The inverse of the target's sums: the smallest level whose sum reaches the value.
    for (std::size_t k = 0; k < n; ++k) {
        // The search needs ascending sums, which the unsigned values of a curve file give. With a
        // four-level target wholly at level 2, u is 0, 0, 3, 3, so the curve 1, 2, 3, 3 becomes 2,
        // 2, 2, 2.
        const auto l = std::lower_bound(u.begin(), u.end(), std::int64_t(curve[k]));
        if (l != u.end()) curve[k] = std::int32_t(l - u.begin());
    }
}

// Rescales both the positions and the values to the new depth. From 8 to 4 bits, entry 3 is read
// from position 48, and a value of 100 becomes 100 * 15 / 255 + 0.5, truncated to 6. Going up, old
// entries repeat.
void resample_curve(std::vector<std::int32_t>& values, unsigned bits) {
    const std::size_t m = values.size(), n = std::size_t(1) << bits;
    // Fewer than two entries cannot be scaled, since m - 1 would be the divisor; they are padded
    // with zeros.
    if (m == n || m < 2) {
        values.resize(n, 0);
        return;
    }
    std::vector<std::int32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double old = double(values[i * m / n]);
        const double v = std::trunc(old * double(n - 1) / double(m - 1) + 0.5);
        // Values may exceed the old top, as files allow up to 65535, so the result is capped at
        // the new one.
        out[i] = std::int32_t(std::min(std::clamp(v, -2147483648.0, 2147483647.0), double(n - 1)));
    }
    values.swap(out);
}

namespace histomanip {
namespace {

constexpr int max_records = 36;
const char* const bad_io = "QEngHistomanip: IO: Bad IO - missing file?\n";

struct HistomanipOp {
    opkit::OpHead head;
    int has_file, has_curve, log, enhance, flatten, cuberoot, has_power, stretch, has_input;
    opkit::List<char*> files, curves;
    double power;
    void* input;
    std::vector<TextHistogram> histograms, targets;
    // Where the fields lie in an input record; init binds them and entry_work reads through their
    // offsets.
    opkit::InfoBinding bits, histogram;
    std::size_t in_bytes;
    // Set to the widest histogram of the run, so a curve of fewer levels leaves the end of the
    // field at zero.
    std::size_t t;  // values of the output's "trc" field
    std::size_t out_bytes;
    // Picks the file and the target as well as the number written, so write_entry advances it as
    // its last step.
    std::uint32_t entry;  // the running entry number
    CurveShaping how;
    std::vector<std::int32_t> curve;
};

const char* const histomanip_args[] = {"file:#s", "curve:#s", "log:", "enhance:", "flatten:",
                                       "cuberoot:", "power:f", "stretch:", "input:h", nullptr};
const char* const histomanip_categories[] = {"histogram", nullptr};

// The file's lines without their line ends, each cut to the line limit; empty when the
// file cannot be read.
std::optional<std::vector<std::string>> read_lines(const char* name) {
    const auto text = read_small_file(name);
    if (!text) return std::nullopt;
    std::vector<std::string> lines;
    TextLines pieces(*text, line_limit);
    bool continuing = false, ended = false;
    for (std::string piece; pieces.next(piece, ended);) {
        // A line longer than the limit arrives in several pieces; ended is false until the last,
        // and the pieces after the first are dropped instead of being taken for new lines.
        if (!continuing) lines.push_back(piece);
        continuing = !ended;
    }
    return lines;
}

// A null name is handled like an unreadable file. The fixed message is passed through "%s", so it
// is not itself read as a format.
int read_file(QEngState* st, const char* name, TextHistogram& into) {
    const auto lines = name != nullptr ? read_lines(name) : std::nullopt;
    if (!lines) return fail(st, msg::io, -1, "%s", bad_io);
    switch (read_histogram_lines(*lines, into)) {
        case TextHistogramStatus::ok: return 1;
        case TextHistogramStatus::bad_bits: return fail(st, msg::io, -1, "%s", bad_io);
        case TextHistogramStatus::unreadable: break;
    }
    return fail(st, msg::io, -1, "QEngHistomanip: IO: Can't read the values of %s.\n", name);
}

// Writes entry k's curve from the histogram h of 2^bits bins.
void write_entry(HistomanipOp& op, std::vector<std::int64_t> h, unsigned bits, unsigned char* record) {
    const std::vector<std::int32_t>* target = nullptr;
    if (!op.targets.empty()) {
        // The last target serves the entries beyond the list: two curves for four entries are used
        // as 0, 1, 1, 1.
        TextHistogram& c = op.targets[std::min<std::size_t>(op.entry, op.targets.size() - 1)];
        // The resampled values replace the loaded ones, so following entries of the same depth use
        // them without further work.
        if (c.bits != bits) {
            resample_curve(c.values, bits);
            c.bits = bits;
        }
        target = &c.values;
    }
    make_curve(std::move(h), op.how, target, op.curve);
    std::memset(record, 0, op.out_bytes);
    const std::int32_t head[2] = {std::int32_t(op.entry), std::int32_t(bits)};
    // The fixed offsets 0, 4 and 8 rely on init declaring separation, bits and trc in that order,
    // with 4-byte integers.
    std::memcpy(record, head, sizeof head);
    // Copies no more than the field holds: an entry that claims more levels than t gets the first
    // t values of its curve.
    std::memcpy(record + 8, op.curve.data(), std::min(op.curve.size(), op.t) * 4);
    ++op.entry;
}

int entry_work(QEBase* base, unsigned char* in, unsigned char* out) {
    HistomanipOp& op = opkit::op_of<HistomanipOp>(base);
    std::int32_t b = 0;
    std::memcpy(&b, in + op.bits.offset, 4);
    // Tested before the shift below, which would otherwise take its size from the data unchecked.
    if (b < 1 || b > 16) return fail(&base->state, msg::input_format, 0, "Error no integer histogram field found.");
    const std::size_t n = std::size_t(1) << b;
    std::vector<std::int64_t> h(n, 0);
    // bits may differ from the size of the field: 4 bits in a field of 256 uses the first 16
    // values, and a field shorter than 2^bits leaves the rest at zero.
    const std::size_t have = std::min(n, std::size_t(op.histogram.count));
    for (std::size_t i = 0; i < have; ++i) {
        std::int32_t v;
        std::memcpy(&v, in + op.histogram.offset + i * 4, 4);
        h[i] = v;
    }
    write_entry(op, std::move(h), unsigned(b), out);
    return 1;
}

int file_work(QEBase* base, unsigned char* out) {
    HistomanipOp& op = opkit::op_of<HistomanipOp>(base);
    // Calls beyond the last file succeed without writing a record.
    if (op.entry >= op.histograms.size()) return 1;
    const TextHistogram& f = op.histograms[op.entry];
    // A widened copy is passed on, so the loaded histogram stays unchanged while make_curve
    // reshapes its own.
    write_entry(op, std::vector<std::int64_t>(f.values.begin(), f.values.end()), f.bits, out);
    return 1;
}

int init(HistomanipOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    if (opkit::parse_args(argv, histomanip_args,
                          {{&op.has_file, &op.files}, {&op.has_curve, &op.curves}, {&op.log}, {&op.enhance},
                           {&op.flatten}, {&op.cuberoot}, {&op.has_power, &op.power}, {&op.stretch},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    // With no operation named, enhance is the default. A curve file alone also counts as a choice
    // and leads to plain equalisation followed by matching.
    if (!op.has_curve && !op.log && !op.flatten && !op.cuberoot && !op.has_power && !op.stretch) op.enhance = 1;
    // enhance stands for clipping plus cube root, log for clipping alone. flatten sets no step:
    // its effect is to hold off the default above and leave bare equalisation.
    op.how = CurveShaping{op.log != 0 || op.enhance != 0, op.cuberoot != 0 || op.enhance != 0, op.has_power != 0,
                          op.power, op.stretch != 0};
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    int count = 0;
    while (op.has_input && headers != nullptr && headers[count] != nullptr) ++count;
    const bool from_files = op.has_file && !op.files.empty();
    // Exactly one source must be given: the comparison is true both when files and a header are
    // present and when neither is. After it, headers[0] exists whenever from_files is false.
    if (from_files == (count > 0) || count > 1)
        return opkit::refuse(st, msg::headers,
                             "Requires one input header (info object) or the -file option to specify a histogram.");
    if (op.files.count() > max_records)
        return fail(st, msg::arguments, -1, "%d histogram files given; at most %d are read.", op.files.count(), max_records);
    if (op.curves.count() > max_records)
        return fail(st, msg::arguments, -1, "%d curve files given; at most %d are read.", op.curves.count(), max_records);
    QEngHeaderStruct* in = from_files ? nullptr : headers[0];
    std::uint32_t entries = 0;
    if (in != nullptr) {
        if (in->type != QENG_HDR_TYPE_INFO) return opkit::refuse(st, msg::input_format, "Expected info type header.");
        const char* names[] = {"separation", "bits", "histogram"};
        opkit::InfoBinding bound[3];
        if (const int r = opkit::bind_info_fields(st, "", *in, names, 3, bound); r != 1) return r;
        static const char* const missing[] = {"Error no integer separation field found.",
                                              "Error no integer bits field found.",
                                              "Error no integer histogram field found."};
        // A separation field is demanded as well, although the output takes its numbers from
        // op.entry and not from the input.
        for (int k = 0; k < 3; ++k)
            if (!bound[k].found || bound[k].type != 'i' || bound[k].count < 1)
                return opkit::refuse(st, msg::input_format, missing[k]);
        op.bits = bound[1];
        op.histogram = bound[2];
        op.in_bytes = in->bytesPerLine[0];
        // The curve gets as many values as the input histogram field, and there is one output
        // entry per input entry.
        op.t = std::size_t(bound[2].count);
        entries = opkit::dimension(*in, 1);
    } else {
        entries = std::uint32_t(op.files.count());
    }
    op.histograms.resize(std::size_t(op.files.count()));
    for (int k = 0; k < op.files.count(); ++k) {
        if (const int r = read_file(st, op.files[k], op.histograms[std::size_t(k)]); r != 1) return r;
        // An 8-bit and a 10-bit file together give t = 1024; the 8-bit curve then fills the first
        // 256 values of its record.
        op.t = std::max(op.t, op.histograms[std::size_t(k)].values.size());
    }
    op.targets.resize(std::size_t(op.curves.count()));
    for (int k = 0; k < op.curves.count(); ++k) {
        if (const int r = read_file(st, op.curves[k], op.targets[std::size_t(k)]); r != 1) return r;
        // Curve files must have 256 levels; write_entry resamples them when an entry has another
        // depth.
        if (op.targets[std::size_t(k)].bits != 8)
            return fail(st, msg::io, -1, "QEngHistomanip: IO: 256 curve values required.\n");
    }
    // The record takes 8 bytes for two integers and 4 for each curve value, and must fit an int,
    // as t is cast to int below.
    if (8 + 4 * op.t > 0x7fffffffu) return opkit::refuse(st, msg::input_format, "Error no integer histogram field found.");

    InfoFields fields;
    QEngInfoField** list = nullptr;
    static const char* const specs[] = {"separation:i", "bits:i", nullptr};
    if (QEngParseInfoFields(specs, &list) != 1) return fail(st, msg::allocation, 0, "Error creating info field descriptions");
    fields.reset(list);
    if (QEngAddInfoField(&list, "trc", 'i', int(op.t)) < 0)
        return fail(st, msg::allocation, 0, "Error creating info field descriptions");
    // The old pointer is dropped without freeing, because the added field may have moved the
    // array, and the current one is then taken over.
    fields.release();
    fields.reset(list);
    op.out_bytes = std::size_t(QEngGetInfoFieldsTotal(list));
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", list, entries, &out, msg::allocation); r != 1) return r;
    op.head.out_header = out;
    if (in != nullptr) {
        // Each input record yields one output record, so a plain one-in, one-out callback is
        // enough; histogram files need no input image at all.
        b->workCallback.siso = entry_work;
        return QEBase_SISO(b, in, out, 0);
    }
    b->workCallback.so = file_work;
    return QEBase_SO(b, out);
}

}  // namespace
}  // namespace histomanip

extern "C" IMGFORGE_API int QEngHistomanip(QEngArgv argv, QEngState** state) {
    return opkit::run_op<histomanip::HistomanipOp>(state, "histomanip", {},
                                                    [&](histomanip::HistomanipOp& op) { return histomanip::init(op, argv); });
}

namespace histomanip {
// extern gives this const external linkage, which a namespace-scope const lacks by default.
extern const QEngFuncDesc descriptor = opkit::Describe("histomanip", "QEngHistomanip", QEngHistomanip)
                                           .args(histomanip_args)
                                           .about("manipulates histograms and produces TRCs to modify image", nullptr)
                                           .categories(histomanip_categories);
}  // namespace histomanip

}  // namespace imgforge::toolkit::analysis
