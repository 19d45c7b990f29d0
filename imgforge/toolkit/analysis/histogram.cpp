// The histogram analysis: one histogram per selected image part (per channel of a
// pixel-interleaved image, per plane otherwise) inside a window and under a mask part,
// reported as info entries ("separation", "bits", "style", "histogram") or as text.
// Exports the init point QEngHistogram.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_sortpack.h"
#include "toolkit/analysis/info_output.h"
#include "toolkit/analysis/text_report.h"

namespace imgforge::toolkit::analysis {
namespace histogram {
namespace {


// One slot for every value two neighbouring bytes can form, 256 * 256; the pairs vector holds two
// such tables end to end.
constexpr std::size_t pair_values = 65536;

// One counted plane or channel.
struct Table {
    unsigned index = 0;  // plane (planar) or channel (pixel interleave)
    unsigned bits = 0;
    // Holds 2^bits counters, so a sample of that depth indexes it without a range check.
    // finish_tables later overwrites the counts in place with running sums or scaled values.
    std::vector<std::uint32_t> bins;
    // 8-bit planes without a mask count each pair of neighbouring samples at once, into
    // two tables of 65536 taken in turn, folded into bins when the window is complete:
    // half the increments, and equal neighbouring samples do not wait on each other's.
    std::vector<std::uint32_t> pairs;
};

// init fills the settings, layout and buffers; begin_image resets the progress fields and the
// table contents. A stream in text leads to text_work, otherwise fields describes the records that
// info_work writes.
struct HistogramOp {
    opkit::OpHead head;
    int ascii, has_file, has_mask, has_seps, raw, incremental, has_input;
    opkit::Text file;
    int mask;
    opkit::List<int> seps;
    opkit::WindowArgs win_args;
    void* input;
    TextStream text;
    opkit::Layout in;
    std::uint32_t width;
    unsigned image_parts, channels, max_bits;
    bool has_mask_part;
    unsigned mask_index;                  // channel or plane of the mask among all parts
    std::size_t plane_at[QENG_HDR_MAX_PARTS];  // byte offset of each plane in the line
    QEngWin win;
    std::vector<Table> tables;
    std::vector<std::int32_t> row, mask_row;
    std::uint32_t seen, counted;
    // Tables already written as entries; info_work resumes from this one when an earlier call ran
    // out of output lines.
    std::size_t reported;
    bool finished;
    InfoFields fields;
    std::size_t entry_bytes;
};

// init binds its targets to these names by position, so a new argument needs the same rank in both
// lists. The descriptor publishes this table too.
const char* const histogram_args[] = {"ascii:", "file:s", "mask:i", "seps:#i", "raw:", "incremental:",
                                      "window:wi", "fwindow:wf", "input:h", nullptr};
// The descriptor announces this list, with open depths; init checks the header against
// counted_formats, where the depths stop at 16.
const char* const histogram_formats[] = {"image(*) mask(*) omega(*) interleave(pixel,scanline) pad(*)", nullptr};
// What the counting takes: a table of 2^bits counters per histogram.
const char* const counted_formats[] = {"image(1-16) mask(1-16) omega(1-16) interleave(pixel,scanline) pad(*)",
                                       nullptr};
const char* const histogram_categories[] = {"analyzers", "histogram", nullptr};
const int histogram_depths[] = {-1};

// The limit 0x7fffffff is the largest int: init hands width and height to resolve_window as int.
// The last rule adds that the width must not be zero.
const opkit::InputRules histogram_refusals =
    opkit::InputRules()
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                   "Expected an image type.")
        .compression_text("Input image must be uncompressed.")
        .interleave_text("Input image must be pixel or scanline interleaved.")
        .parts_text("Image has %llu parts; at most %d can be counted.")
        .image_depth_text("Image parts must be 1 to 16 bits a sample.")
        .line_bytes_text("Line bytes of the input do not hold its pixels.")
        .dimensions_text("Expected a two-dimensional image.", {false, true, 0x7fffffffu})
        .own_text("Expected a two-dimensional image.", [](const QEngHeaderStruct& h) { return h.dims[0] != 0; });

const char* style_of(const HistogramOp& op) {
    if (op.incremental) return op.raw ? "incremental+raw" : "incremental+normalized";
    return op.raw ? "raw" : "normalized";
}

// After finish_tables the bins hold sums or scaled values and the pairs still hold their counts,
// so both must be cleared before another image is counted.
int begin_image(QEBase* base) {
    HistogramOp& op = opkit::op_of<HistogramOp>(base);
    // Tables stay zero until a line is counted (the first image finds them as made).
    if (op.counted > 0)
        for (Table& t : op.tables) {
            std::fill(t.bins.begin(), t.bins.end(), 0u);
            std::fill(t.pairs.begin(), t.pairs.end(), 0u);
        }
    op.seen = op.counted = 0;
    op.reported = 0;
    op.finished = false;
    return 1;
}

// Samples of count pixels of one line at bits, into out (8-bit lines are read as bytes).
void unpack(const unsigned char* line, unsigned bits, std::size_t count, std::int32_t* out) {
    if (bits == 8) {
        for (std::size_t i = 0; i < count; ++i) out[i] = line[i];
        return;
    }
    QEngUnpackBits(line, out, int(bits), count);
}

// Relies on the window lying inside the line: x1 is not compared with the width here, and it
// bounds the reads from row, mask_row and the plane.
void count_line(HistogramOp& op, const unsigned char* line) {
    const std::uint32_t x0 = std::uint32_t(op.win.x), x1 = x0 + std::uint32_t(op.win.width);
    if (op.in.pixel_interleave()) {
        const unsigned ch = op.channels;
        // The whole line is unpacked rather than the window alone: below 8 bits the window's first
        // sample may start inside a byte, and this way x indexes the row directly.
        unpack(line, op.in.depths[0], std::size_t(op.width) * ch, op.row.data());
        for (std::uint32_t x = x0; x < x1; ++x) {
            const std::int32_t* px = op.row.data() + std::size_t(x) * ch;
            // A mask sample of zero leaves the pixel out of every table; any other value counts it
            // fully, with no weighting.
            if (op.has_mask_part && px[op.mask_index] == 0) continue;
            for (Table& t : op.tables) ++t.bins[std::uint32_t(px[t.index])];
        }
        return;
    }
    const bool masked = op.has_mask_part;
    // Unpacked once per line, because the tables share the one mask; row is reused from plane to
    // plane, so the mask needs a buffer of its own.
    if (masked) unpack(line + op.plane_at[op.mask_index], op.in.depths[op.mask_index], op.width, op.mask_row.data());
    for (Table& t : op.tables) {
        const unsigned char* plane = line + op.plane_at[t.index];
        std::uint32_t* bins = t.bins.data();
        if (!t.pairs.empty()) {
            // The common case, straight from the bytes.
            std::uint32_t* a = t.pairs.data();
            std::uint32_t* b = a + pair_values;
            std::uint32_t x = x0;
            // Eight samples make four pairs a round. A window 21 samples wide takes two rounds,
            // and its last 5 samples go straight to bins, which fold_pairs later adds to.
            for (; x + 8 <= x1; x += 8) {
                std::uint16_t v[4];
                // A copy is used because plane + x need not be aligned for 16-bit reads. The byte
                // order of the machine does not matter, since fold_pairs credits both halves of a
                // pair alike.
                std::memcpy(v, plane + x, 8);
                ++a[v[0]];
                ++b[v[1]];
                ++a[v[2]];
                ++b[v[3]];
            }
            for (; x < x1; ++x) ++bins[plane[x]];
            continue;
        }
        unpack(plane, t.bits, op.width, op.row.data());
        const std::int32_t* s = op.row.data();
        for (std::uint32_t x = x0; x < x1; ++x)
            if (!masked || op.mask_row[x] != 0) ++bins[std::uint32_t(s[x])];
    }
}

// Each pair's count goes to both its samples' bins (summed on the stack first, where
// the loop cannot alias the tables and is vectorised).
void fold_pairs(Table& t) {
    const std::uint32_t* a = t.pairs.data();
    const std::uint32_t* b = a + pair_values;
    std::uint32_t first[256] = {}, second[256];
    for (std::size_t hi = 0; hi < 256; ++hi) {
        std::uint32_t row = 0;
        for (std::size_t lo = 0; lo < 256; ++lo) {
            // A pair value 0x0503 counted twice gives c = 2 at hi 5, lo 3: two samples of level 3
            // through first and two of level 5 through second.
            const std::uint32_t c = a[hi * 256 + lo] + b[hi * 256 + lo];
            first[lo] += c;
            row += c;
        }
        second[hi] = row;
    }
    for (std::size_t v = 0; v < 256; ++v) t.bins[v] += first[v] + second[v];
}

// The order matters: the pairs must be in the bins before they are summed, and scaling comes last
// so that it sees the largest running sum. Incremental turns 1, 2, 3 into 1, 3, 6; raw skips the
// scaling but not the summing.
void finish_tables(HistogramOp& op) {
    if (op.finished) return;
    op.finished = true;
    for (Table& t : op.tables) {
        if (!t.pairs.empty()) fold_pairs(t);
        if (op.incremental)
            for (std::size_t i = 1; i < t.bins.size(); ++i) t.bins[i] += t.bins[i - 1];
        if (op.raw) continue;
        const std::uint32_t m = *std::max_element(t.bins.begin(), t.bins.end());
        // Counts that already fit in 0 to 32767 stay exact; scaling here would enlarge small
        // histograms.
        if (m <= 32767) continue;
        // Brings the largest bin to 32767 and truncates the rest. With m = 65534, a bin of 3
        // becomes 1 and a bin of 1 becomes 0, so rare levels can vanish. Double keeps the product
        // from overflowing 32 bits.
        for (std::uint32_t& b : t.bins) b = std::uint32_t(double(b) * 32767.0 / double(m));
    }
}

bool window_complete(const HistogramOp& op) { return op.counted >= std::uint32_t(op.win.height); }

// Takes one line: counts it when it lies in the window.
void take_line(HistogramOp& op, const unsigned char* line) {
    if (op.seen >= std::uint32_t(op.win.y) && op.counted < std::uint32_t(op.win.height)) {
        count_line(op, line);
        ++op.counted;
    }
    ++op.seen;
}

// Builds the report for the selected tables as one string: a space before each value and a blank
// line after each table. A 1-bit table of 5 and 7 gives " 5 7" and an empty line.
bool write_text(HistogramOp& op) {
    std::string out;
    for (const Table& t : op.tables) {
        for (std::uint32_t b : t.bins) {
            out += ' ';
            out += std::to_string(std::int32_t(b));
        }
        out += "\n\n";
    }
    // A short write counts as failure, hence the comparison with the full length; the stream is
    // flushed in either case if it has a flush function.
    const bool ok = QEngIOWriteBytes(op.text.get(), out.data(), int(out.size())) == int(out.size());
    if (op.text->flush != nullptr) op.text->flush(op.text.get());
    return ok;
}

// The report goes out with the line that completes the window, without waiting for the end of the
// image. finish_tables sets finished, so the remaining lines return at once and the text is not
// written again.
int text_work(QEBase* base, unsigned char* line) {
    HistogramOp& op = opkit::op_of<HistogramOp>(base);
    if (op.finished) return 1;
    take_line(op, line);
    if (!window_complete(op)) return 1;
    finish_tables(op);
    if (!write_text(op)) return fail(&base->state, msg::io, 0, "Error writing histograms.");
    return 1;
}

// The indices into f follow the order in which init creates the fields: three from specs, then the
// histogram.
void write_entry(const HistogramOp& op, const Table& t, unsigned char* record) {
    QEngInfoField* const* f = op.fields.get();
    // The histogram field is sized for the deepest plane, so a shallower table does not fill it:
    // beside an 8-bit plane, a 4-bit one writes 16 of 256 values and the other 240 stay zero.
    std::fill(record, record + op.entry_bytes, 0);
    QEngSetInfoFieldInt(f[0], record, 0, int(t.index) + 1);
    QEngSetInfoFieldInt(f[1], record, 0, int(t.bits));
    QEngSetInfoFieldStr(f[2], record, style_of(op));
    std::memcpy(record + f[3]->offset, t.bins.data(), t.bins.size() * sizeof(std::uint32_t));
}

// Takes in every input line at once and keeps none, even past the window. Entries appear after the
// window is complete, as many as out_count allows; a later call goes on from reported, also when
// it brings no input lines.
int info_work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
              unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    HistogramOp& op = opkit::op_of<HistogramOp>(base);
    for (unsigned k = 0; k < in_count; ++k) take_line(op, in_lines[k]);
    *in_consumed = in_count;
    *in_held = 0;
    unsigned made = 0;
    if (window_complete(op) && op.reported < op.tables.size()) {
        // May be reached again for the same image when the entries need several calls; the
        // finished flag then makes it return without touching the tables.
        finish_tables(op);
        while (made < out_count && op.reported < op.tables.size()) write_entry(op, op.tables[op.reported++], out_lines[made++]);
    }
    *out_produced = made;
    return 1;
}

int init(HistogramOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    opkit::WindowArgs& w = op.win_args;
    if (opkit::parse_args(argv, histogram_args,
                          {{&op.ascii}, {&op.has_file, &op.file}, {&op.has_mask, &op.mask}, {&op.has_seps, &op.seps},
                           {&op.raw}, {&op.incremental}, {&w.has_window, &w.window}, {&w.has_fwindow, &w.fwindow},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    // Comes before the header checks; whether op.text holds a stream afterwards decides between
    // the two work callbacks below.
    if (const int r = open_text_report(st, op.has_file, op.file, op.ascii, op.text, "Error opening output."); r != 1)
        return r;
    if (!op.has_input || op.input == nullptr) return opkit::refuse(st, msg::headers, "Requires input headers.");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = headers[0];
    if (const int r = opkit::accept(st, counted_formats, *in, histogram_refusals, op.in); r != 1) return r;
    op.width = in->dims[0];
    op.image_parts = in->imageParts;
    const unsigned mask_parts = in->maskParts;
    const bool pixel = op.in.pixel_interleave();
    // In pixel interleave the mask samples sit in the same row as the image samples, so they count
    // as channels; a planar row holds one plane at a time.
    op.channels = pixel ? op.in.parts : 1;
    op.max_bits = 0;
    // The loop takes in the mask plane and unselected planes as well, so max_bits can exceed the
    // depth of the tables that are reported.
    for (unsigned p = 0; p < op.in.separations; ++p) {
        op.plane_at[p] = op.in.offsets[p];
        op.max_bits = std::max(op.max_bits, op.in.depths[pixel ? 0 : p]);
    }
    // Selection: parts named from 1, clamped to the image parts.
    std::vector<bool> selected(op.image_parts, !op.has_seps || op.seps.empty());
    // On a three-part image, 0 selects part 1 and 7 selects part 3. Naming a part twice has no
    // further effect, and the tables come out in part order, not in the order given.
    for (int s : op.seps) selected[unsigned(std::clamp(s, 1, int(op.image_parts))) - 1] = true;

    const opkit::WindowArgs& wa = op.win_args;
    if (const int r = opkit::resolve_window(st, "", wa, int(op.width), int(in->dims[1]), true, *in, op.win); r != 1)
        return r;
    op.has_mask_part = mask_parts > 0;
    // Unlike the selection above, the mask is numbered from 0. With three image parts and two mask
    // parts, a mask argument of 5 is clamped to 1 and gives index 4.
    if (op.has_mask_part) op.mask_index = unsigned(std::clamp(op.mask, 0, int(mask_parts) - 1)) + op.image_parts;

    for (unsigned p = 0; p < op.image_parts; ++p) {
        if (!selected[p]) continue;
        Table t;
        t.index = p;
        t.bits = op.in.depths[pixel ? 0 : p];
        t.bins.assign(std::size_t(1) << t.bits, 0u);
        // A non-empty pairs vector is what switches count_line and fold_pairs to pair counting. A
        // mask rules it out because it may drop one sample of a pair, and pixel interleave because
        // neighbouring bytes belong to different channels.
        if (t.bits == 8 && !pixel && !op.has_mask_part) t.pairs.assign(2 * pair_values, 0u);
        op.tables.push_back(std::move(t));
    }
    if (!pixel && op.has_mask_part) op.mask_row.assign(op.width, 0);
    op.row.assign(std::size_t(op.width) * op.channels, 0);

    // Text mode has input but no output image, so no info header is made.
    if (op.text) {
        b->workCallback.si = text_work;
        return QEBase_SI(b, in);
    }
    QEngInfoField** raw = nullptr;
    // write_entry addresses these by position, so their order is fixed.
    static const char* const specs[] = {"separation:i", "bits:i", "style:32c", nullptr};
    if (QEngParseInfoFields(specs, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating info field descriptions");
    op.fields.reset(raw);
    QEngInfoField** list = op.fields.get();
    if (QEngAddInfoField(&list, "histogram", 'i', 1 << op.max_bits) < 0)
        return fail(st, msg::allocation, 0, "Error creating info field descriptions");
    // Adding a field may have replaced the array, so the owner first lets go of the old pointer
    // without freeing it and then takes the one in list. Until then op.fields owns the first
    // array, which covers the early return.
    op.fields.release();
    op.fields.reset(list);
    op.entry_bytes = std::size_t(QEngGetInfoFieldsTotal(list));
    QEngHeaderStruct* out = nullptr;
    // One output line for each selected part.
    if (const int r = make_info_header(st, "", list, std::uint32_t(op.tables.size()), &out, msg::allocation);
        r != 1)
        return r;
    op.head.out_header = out;
    b->workCallback.svisvo = info_work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace histogram

extern "C" IMGFORGE_API int QEngHistogram(QEngArgv argv, QEngState** state) {
    return opkit::run_op<histogram::HistogramOp>(state, "QEngHistogram", {histogram::begin_image},
                                                  [&](histogram::HistogramOp& op) { return histogram::init(op, argv); });
}

namespace histogram {
// A const at namespace scope is local to its source file by default; extern makes the descriptor
// visible to others.
extern const QEngFuncDesc descriptor = opkit::Describe("histogram", "QEngHistogram", QEngHistogram)
                                           .args(histogram_args)
                                           .bit_depths(histogram_depths)
                                           .outputs(-1)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .formats(histogram_formats)
                                           .about("creates histograms from images", nullptr)
                                           .categories(histogram_categories);
}  // namespace histogram

}  // namespace imgforge::toolkit::analysis
