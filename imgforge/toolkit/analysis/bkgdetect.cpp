// Background detection: tags every pixel darker than the page's paper with nonBackgnd.yes.
// The threshold comes from a 256-bin histogram of the lead edge (class variance, or the
// peak rule with "tarsel"); "isofill" fills one-pixel holes in tagged areas and clears lone
// tags. Exports the init point QEngBkgDetect.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/byteorder.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_tags.h"
#include "toolkit/analysis/tag_family.h"

namespace imgforge::toolkit::analysis {
namespace bkgdetect {
namespace {

// Tags the dark pixels of each scanline against one threshold fixed before any line is processed.
// QEngBkgDetect hands init to opkit::run_op; init checks the arguments and the single input
// header, adds the tag family to a copy of that header, derives the threshold from the histogram
// file and registers work as the window callback. Everything work needs travels in BkgDetectOp,
// which init fills before it starts the window operation. Afterwards work changes only the marks
// buffer there, as scratch that is rewritten for each line.
constexpr int default_threshold = 210;
// 256 counts of four bytes each.
constexpr std::size_t histogram_bytes = 1024;
constexpr std::size_t prefix_max = 239;
constexpr char family_def[] = "nonBackgnd.1: yes";

using Histogram = std::array<std::int64_t, 256>;

// Otsu's rule; a page whose upper class is dark keeps the default.
int class_variance_threshold(const Histogram& h) {
    double n = 0, s = 0;
    for (int k = 0; k < 256; ++k) {
        n += double(h[k]);
        s += double(k) * double(h[k]);
    }
    // w and sw hold the count and weighted sum of bins 0..k, the lower class; the upper class is
    // what remains of n and s.
    double w = 0, sw = 0, best = 0, upper_mean = 0;
    int threshold = default_threshold;
    for (int k = 0; k < 256; ++k) {
        w += double(h[k]);
        sw += double(k) * double(h[k]);
        double score = 0, m2 = 0;
        // Both classes must hold pixels, or a mean would divide by zero. An empty or single-bin
        // histogram therefore never scores and ends with the default.
        if (w != n && w != 0) {
            m2 = (s - sw) / (n - w);
            const double d = sw / w - m2;
            score = (w / n) * (1 - w / n) * d * d;
        }
        // Strictly greater, so the lowest of equally good bins wins. With 100 pixels at 50 and 300
        // at 230, bin 50 scores 0.25 * 0.75 * 180 * 180 = 6075, bins 51 to 229 only equal it, and
        // the result is 50.
        if (score > best) {
            best = score;
            threshold = k;
            upper_mean = m2;
        }
    }
    // upper_mean is the mean of the class above the chosen split, still 0 when nothing scored, so
    // that case takes the default too.
    return upper_mean < 160 ? default_threshold : threshold;
}

// Bin k, or nothing outside 0..255 (left out of every neighbourhood test).
struct Bins {
    const Histogram& h;
    bool in(int k) const { return k >= 0 && k < 256; }
    // No bin among k+from..k+to (k itself excepted) passes test(bin, H[k]).
    template <class Test>
    bool none(int k, int from, int to, Test test) const {
        for (int j = k + from; j <= k + to; ++j)
            if (j != k && in(j) && test(h[j], h[k])) return false;
        return true;
    }
    // The bins two to five below k must be strictly lower, while k-1 and the three above may be
    // equal. On a flat top only its two darkest bins can therefore qualify.
    bool local_peak(int k) const {
        return none(k, -5, -2, [](std::int64_t b, std::int64_t c) { return b >= c; }) &&
               none(k, -1, 3, [](std::int64_t b, std::int64_t c) { return b > c; });
    }
};

double peak_factor(int p) {
    // One factor per 25 levels of p, which must not be negative: 149 / 25 = 5 gives 2.0, and from
    // 150 on the fixed 5.125 applies, so the index stays inside the table.
    static constexpr double factors[] = {0.125, 0.5, 0.875, 1.25, 1.625, 2.0};
    return p >= 150 ? 5.125 : factors[p / 25];
}

// Finds the brightest significant peak, the valley on its dark side and the points where the peak
// has fallen to set fractions of its height, then places the threshold from the peak's half-width
// but never beyond the valley.
int peak_threshold(const Histogram& h) {
    const Bins b{h};
    std::int64_t n = 0;
    for (std::int64_t v : h) n += v;
    // The least height a peak needs: one 170th of all pixels, capped for large pages.
    const std::int64_t floor = std::min<std::int64_t>(n / 170, 32727);

    int p = -1;
    std::int64_t d = 0;
    // Scans from white downwards and stops at the first local peak. d rises with each bin that
    // passes, so a peak must be at least as tall as every bin accepted before it, and d ends as
    // the peak's own height.
    for (int k = 255; k >= 0 && p < 0; --k)
        if (h[k] >= d && h[k] >= floor) {
            d = h[k];
            if (b.local_peak(k)) p = k;
        }
    if (p < 0) return default_threshold;

    const int window = p < 100 ? 12 : 24;
    int valley = 0, second = -1;
    bool has_valley = false;
    std::int64_t second_height = 0;
    for (int k = p; k >= 0; --k) {
        // A darker peak close to the first may replace it if it is at least as tall; among several
        // the tallest wins, and the darker one on a tie.
        if (k != p && p - k <= window && h[k] >= d && h[k] >= floor && h[k] >= second_height && b.local_peak(k)) {
            second = k;
            second_height = h[k];
        }
        // The valley is the first bin more than 10 below the peak with no lower bin from k-5 to
        // k+3. Equal neighbours are allowed, so a flat stretch counts.
        if (p - k > 10 && b.none(k, -5, 3, [](std::int64_t x, std::int64_t c) { return x < c; })) {
            valley = k;
            has_valley = true;
            break;
        }
    }
    // The second peak is taken only when a valley bounds the search; without one the first peak
    // stands.
    if (has_valley && second >= 0) {
        p = second;
        d = second_height;
    }

    // A quarter and five eighths of the peak height in whole counts: d = 1000 gives 250 and 625.
    const std::int64_t q = d / 4, f = d / 8 + d / 2;
    int mirror = -1, quarter = -1, five_eighths = -1;
    // The bins just darker than k must not rise again, so a dip in a ragged slope is not mistaken
    // for its foot.
    const auto valley_ok = [&](int k) { return b.none(k, -3, -1, [](std::int64_t x, std::int64_t c) { return x > c; }); };
    for (int k = 255; k >= valley; --k) {
        if (k > p) {
            // Overwritten on the way down, so the bin nearest the peak remains, reflected to the
            // dark side: p = 230 and k = 236 give 224.
            if (h[k] <= q) mirror = 2 * p - k;
        } else if (p - k <= 63) {
            if (quarter < 0 && h[k] <= q && valley_ok(k)) quarter = k;
            // The distance to the five-eighths point is doubled to estimate the foot: p = 230 and
            // k = 226 give 222. Like quarter, it keeps the first hit, the one nearest the peak.
            if (five_eighths < 0 && h[k] <= f && valley_ok(k)) five_eighths = 2 * k - p;
        }
    }
    const double g = peak_factor(p);
    const int spike_drop = std::max(0, p - p / 8);
    // A peak standing alone has no slopes to measure, so an eighth is taken off it: 240 becomes
    // 210. This return skips the check against 160 at the end.
    if (b.none(p, -5, 3, [](std::int64_t x, std::int64_t) { return x != 0; })) return spike_drop;

    int t = 0;
    const auto toward = [&](int point, bool ceil) {
        if (point < valley) return valley;
        // Goes g/2 times the distance from the peak to the point: p = 230, point = 224 and g =
        // 5.125 give 230 - 15.375 = 214.625, which is 215 rounded up or 214 cut off.
        const double v = p - g * (p - point) * 0.5;
        const int r = ceil ? int(std::ceil(v)) : int(v);
        return std::max(r, valley);
    };
    // Measured points count only when a valley was found; then the order is quarter, five eighths,
    // mirror, and last the plain drop of an eighth.
    if (!has_valley)
        t = spike_drop;
    else if (quarter >= 0)
        t = toward(quarter, true);
    else if (five_eighths >= 0)
        t = toward(five_eighths, false);
    else if (mirror >= 0)
        t = toward(mirror, false);
    else
        t = std::min(255, p - p / 8);
    // A result this dark is not accepted as a paper limit, and the default replaces it.
    return t < 160 ? default_threshold : t;
}

struct BkgDetectOp {
    opkit::OpHead head;
    unsigned char threshold;  // L below it is tagged; every rule gives 0..255
    bool isofill;
    std::uint32_t width;
    std::size_t in_line_bytes;
    // Never smaller than in_line_bytes, since work clears the difference as an unsigned size.
    std::size_t out_line_bytes;
    std::size_t tag_offset;  // of the nonBackgnd part within an output line
    unsigned char keep, id;  // clear mask and tag bits of nonBackgnd.yes
    opkit::Owned<unsigned char[]> marks;  // the tag of each pixel of the three window lines
};

BkgDetectOp& op_of(QEBase* b) { return opkit::op_of<BkgDetectOp>(b); }

// Tags of one input line: L below the threshold. The threshold and width come by value:
// read through the op they would be reloaded after every byte stored.
void mark_line(const unsigned char* line, std::uint32_t w, unsigned char threshold, unsigned char* marks) {
    // Marks are 0 or 1 so that work can count tagged neighbours by adding them up.
    for (std::uint32_t x = 0; x < w; ++x) marks[x] = line[x] < threshold ? 1 : 0;
}

// Writes one output line: the input line copied, any added bytes cleared, then the tag bits set.
// With isofill the window holds the line above, the line itself and the line below.
int work(QEBase* b, unsigned char** window, unsigned char* out) {
    BkgDetectOp& op = op_of(b);
    const unsigned centre = op.isofill ? 1 : 0;
    const unsigned char* in = window[centre];
    std::memmove(out, in, op.in_line_bytes);
    // An appended tag part must start from zero, because the isofill branch below merges bits into
    // it.
    std::memset(out + op.in_line_bytes, 0, op.out_line_bytes - op.in_line_bytes);
    unsigned char* tags = out + op.tag_offset;
    // Locals, not op's fields: a byte store may alias them, which keeps the loops scalar.
    const std::uint32_t w = op.width;
    const unsigned char threshold = op.threshold;
    const unsigned char id = op.id, keep = op.keep;
    if (!op.isofill) {
        // An appended part holds nothing but this tag: its bytes are set, not merged.
        if (op.tag_offset >= op.in_line_bytes)
            for (std::uint32_t x = 0; x < w; ++x) tags[x] = in[x] < threshold ? id : 0;
        else
            for (std::uint32_t x = 0; x < w; ++x)
                tags[x] = static_cast<unsigned char>(tags[x] | (in[x] < threshold ? id : 0));
        return 1;
    }
    // The rule judges the tags as first set, so each window line is marked afresh.
    unsigned char* rows[3];
    for (unsigned k = 0; k < 3; ++k) {
        // A neighbour line may be null and is then left out of the counts; the centre line must be
        // present.
        rows[k] = window[k] != nullptr ? op.marks.get() + std::size_t(k) * w : nullptr;
        if (rows[k] != nullptr) mark_line(window[k], w, threshold, rows[k]);
    }
    for (std::uint32_t x = 0; x < w; ++x) {
        // The neighbourhood is cut at the line's ends, so n is 9 inside the page but 4 in a
        // corner.
        const std::uint32_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < w ? x + 1 : x;
        unsigned n = 0, t = 0;
        for (const unsigned char* r : rows) {
            if (r == nullptr) continue;
            for (std::uint32_t i = x0; i <= x1; ++i) t += r[i];
            n += x1 - x0 + 1;
        }
        const bool tagged = rows[1][x] != 0;
        // t counts the pixel itself. Inside the page, t = 8 with the centre untagged means all
        // eight neighbours are tagged and the hole is filled; t = 1 with the centre tagged means
        // it stands alone and its bits are cleared.
        if (t == n - 1 && !tagged)
            tags[x] = static_cast<unsigned char>(tags[x] | id);
        else if (t == 1 && tagged)
            tags[x] = static_cast<unsigned char>(tags[x] & keep);
        else if (tagged)
            tags[x] = static_cast<unsigned char>(tags[x] | id);
    }
    return 1;
}

// The input's dimensions, whatever its sizes.
const opkit::InputRules bkgdetect_shape =
    opkit::InputRules().dimensions_text("QEngBkgDetect: All images must be 2 dimensional.", {true, true, 0});

// The slot list given to parse_args in init follows this order; an argument added here needs its
// slot at the same place.
const char* const bkgdetect_args[] = {"histogram:s", "tarsel:", "isofill:", "input:h", "modify:i", "prefix:s", nullptr};
const char* const bkgdetect_spaces[] = {"lab", "faxlab", "YCbCr", nullptr};
const int bkgdetect_depths[] = {8, -1};
const char* const bkgdetect_categories[] = {"segmentor", nullptr};

// The histogram's 256 counts; false when the file is missing or short.
bool read_histogram(const char* name, Histogram& h) {
    const auto bytes = read_small_file(name, histogram_bytes);
    if (!bytes || bytes->size() != histogram_bytes) return false;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes->data());
    // Counts are little-endian signed 32-bit values, widened to 64 bits so that their sum over 256
    // bins cannot overflow.
    for (int k = 0; k < 256; ++k) h[k] = static_cast<std::int32_t>(load_le32(at + 4 * k));
    return true;
}

int init(BkgDetectOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_histogram = 0, tarsel = 0, isofill = 0, has_input = 0, has_modify = 0, modify = 0, has_prefix = 0;
    opkit::Text histogram, prefix;
    void* input = nullptr;
    if (opkit::parse_args(argv, bkgdetect_args,
                          {{&has_histogram, &histogram}, {&tarsel}, {&isofill}, {&has_input, &input},
                           {&has_modify, &modify}, {&has_prefix, &prefix}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngBkgDetect:  Error parsing arguments.");
    if (!histogram) return opkit::refuse(st, msg::arguments, "QEngBkgDetect:  Requires lead edge histogram file.");
    auto** headers = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::headers, "QEngBkgDetect:  Requires input headers.");
    // One output chunk carries one image: a second input has nowhere to go.
    if (headers[1] != nullptr) return opkit::refuse(st, msg::headers, "QEngBkgDetect:  Only supports 1 input image.");
    QEngHeaderStruct* in = headers[0];
    bool refused = false;
    opkit::Layout seen;
    // This check and the next two all run before the return, so one call reports each kind of
    // mismatch. Interleave matters only when there is more than one part.
    if (opkit::accept(st, nullptr, *in, bkgdetect_shape, seen) != 1) refused = true;
    if (in->interleave != QENG_INTERLEAVE_SCANLINE && in->imageParts + in->maskParts + in->extraParts > 1)
        refused = fail(st, msg::input_format, -1, "QEngBkgDetect: All images must be scanline interleave.") != 0;
    if (in->compression != 0)
        refused = fail(st, msg::input_format, -1, "QEngBkgDetect: All images must be uncompressed data.") != 0;
    if (refused) return -1;
    const std::uint32_t parts = in->imageParts + in->maskParts + in->extraParts;
    op.width = in->dims[0];
    // work reads width bytes from the start of every line as samples, so the first part must be 8
    // bits deep and its lines at least that long.
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS || in->imageParts == 0 || in->bitsPerSample[0] != 8 ||
        in->bytesPerLine[0] < op.width)
        return opkit::refuse(st, msg::input_format, "QEngBkgDetect: The first part must hold 8-bit samples.");

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "QEngBkgDetect:  Error creating output chunks.");
    const char* const unusable = "QEngBkgDetect:  Unable to process header for tag operations.";
    // A header that already carries this tag is refused, not tagged a second time.
    if (has_tag(in->rest, "nonBackgnd", "yes")) {
        fail(st, msg::input_format, -1, "QEngBkgDetect: background tag exists");
        return opkit::refuse(st, msg::processing, unusable);
    }
    AddedFamily placed;
    // Only added goes on; each other outcome leaves init with its own message.
    switch (add_tag_family(*in, *out, family_def, "nonBackgnd", "yes", placed)) {
    case AddFamily::added:
        break;
    case AddFamily::no_memory:
        return opkit::refuse(st, msg::allocation, "QEngBkgDetect:  Not able to add tag family.");
    case AddFamily::refused:
        fail(st, msg::processing, -1, "QEngBkgDetect:  Not able to add tag family.");
        return opkit::refuse(st, msg::processing, unusable);
    case AddFamily::no_id:
        fail(st, msg::processing, -1, "QEngBkgDetect:  No tag id for nonBackgnd tag family.");
        return opkit::refuse(st, msg::processing, unusable);
    case AddFamily::no_part:
        fail(st, msg::input_format, -1, "QEngBkgDetect:  No mask for nonBackgnd tag family.");
        return opkit::refuse(st, msg::processing, unusable);
    }
    op.in_line_bytes = placed.in_line_bytes;
    op.out_line_bytes = placed.out_line_bytes;
    op.tag_offset = placed.tag_offset;
    op.keep = placed.keep;
    op.id = placed.id;

    op.isofill = isofill != 0;
    if (op.isofill) {
        // Three lines of marks; the extra byte keeps the request above zero for a zero width.
        op.marks.reset(new (std::nothrow) unsigned char[std::size_t(op.width) * 3 + 1]);
        if (!op.marks) return opkit::refuse(st, msg::allocation, "Couldn't allocate context buffer");
    }
    if (prefix && std::strlen(prefix.get()) > prefix_max)
        return opkit::refuse(st, msg::allocation, "QEngBkgDetect:  File prefix is too long.");

    Histogram h{};
    if (!read_histogram(histogram.get(), h))
        return opkit::refuse(st, msg::io, "QEngBkgDetect: Error in number of bytes read from histogram");
    int threshold = tarsel ? peak_threshold(h) : class_variance_threshold(h);
    // Clamped because the result is stored in one byte: 210 with modify 60 gives 255. At 0 nothing
    // is below the threshold, at 255 everything but pure white is.
    if (has_modify) threshold = std::clamp(threshold + modify, 0, 255);
    op.threshold = static_cast<unsigned char>(threshold);

    opkit::size_chunks(*out, *in, op.in_line_bytes, op.out_line_bytes);
    b->workCallback.window = work;
    return op.isofill ? QEBase_WINDOW(b, in, out, 3, 1) : QEBase_WINDOW(b, in, out, 1, 0);
}

}  // namespace
}  // namespace bkgdetect

extern "C" IMGFORGE_API int QEngBkgDetect(QEngArgv argv, QEngState** state) {
    return opkit::run_op<bkgdetect::BkgDetectOp>(state, "QEngBkgDetect", {},
                                                 [&](bkgdetect::BkgDetectOp& op) { return bkgdetect::init(op, argv); });
}

namespace bkgdetect {
// A const object at namespace scope is local to its source file unless declared extern, so the
// keyword is needed for other files to link to it.
extern const QEngFuncDesc descriptor = opkit::Describe("bkgdetect", "QEngBkgDetect", QEngBkgDetect)
                                           .args(bkgdetect_args)
                                           .color_spaces(bkgdetect_spaces)
                                           .bit_depths(bkgdetect_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .about("adds an Omega Tag that indicates a non-background pixels", nullptr)
                                           .categories(bkgdetect_categories);
}  // namespace bkgdetect

}  // namespace imgforge::toolkit::analysis
