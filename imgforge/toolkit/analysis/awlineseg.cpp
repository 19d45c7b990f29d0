// The auto-window line segments: cuts every scanline into runs inside and outside
// awLineFilt.yes, joins runs that touch vertically into labelled regions and writes the
// segment image (LSIF.dat), the label table (LSET.dat) and the size (SIZE.dat). With
// "pass" the image goes on unchanged. Exports the init point QEngAW_LineSeg.
//
// The files are written under temporary names and renamed together at the end, so a
// failed or concurrent run never leaves a mixed set.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_tags.h"
#include "toolkit/analysis/tag_family.h"

namespace imgforge::toolkit::analysis {
namespace awlineseg {
namespace {

// Label 0 is taken by the region above the first scanline, so new regions get labels 1 to 8191;
// needing one more fails the run.
constexpr int max_labels = 8192;
// Counts both inside and outside runs of one scanline. Each line buffer has one slot more, for the
// closing entry of value 0.
constexpr int max_segments = 1024;
// With the eight characters of a name such as LSIF.dat, the longest final name has 255 characters.
constexpr std::size_t prefix_max = 247;
constexpr char op_name[] = "QEngAW_LineSeg";

// One run of a scanline. The value is 2 inside awLineFilt.yes and 1 outside; a value of 0 marks
// the end of a line's runs, so a real run must never carry it.
struct Segment {
    std::int32_t label, value, length, halftone;
};
// One entry of a union-find table indexed by label. An entry whose parent is itself is a root. The
// pixel and halftone counts cover only the runs written with this very label and are not added up
// at the root.
struct Label {
    std::int32_t parent, value, pixels, halftone;
};

// Drops the result of fclose, so code that must know whether buffered data reached the file
// releases the handle and closes it itself.
struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = opkit::Owned<std::FILE, CloseFile>;

struct AwLineSegOp {
    opkit::OpHead head;
    bool lfht, started, failed;
    std::uint32_t width, height;
    // Byte offsets, within a line of all parts, of the parts that hold awLineFilt and htProtect.
    std::size_t filt_offset, ht_offset;
    unsigned char filt_mask, filt_bits, ht_mask, ht_bits;
    bool has_ht;
    std::size_t line_bytes;
    opkit::Owned<Label[]> labels;
    opkit::Owned<Segment[]> lines;  // two scanlines of max_segments + 1
    // Tells which half of lines holds the scanline above; init seeds the first half, the one used
    // while this is false.
    bool previous_second;
    // The highest label in use. It can go down again within a scanline, when a run gives its fresh
    // label back.
    int last_label;
    long segment_lines;
    // Both arrays share one index order, which finish relies on when it renames temps[k] to
    // names[k].
    std::string names[3], temps[3];  // LSIF, LSET, SIZE
    File lsif;
    opkit::Owned<char[]> text;  // one scanline's lines of LSIF.dat
};

// A line of three numbers ("%d %d %d\n") at p; returns its end.
constexpr std::size_t line_chars = 3 * 12;
// The caller provides line_chars bytes: three numbers of at most 11 characters, as in -2147483648,
// each with one separator, make 36. That bound is why the conversion results go unchecked.
char* put_line(char* p, std::int32_t a, std::int32_t b, std::int32_t c) {
    p = std::to_chars(p, p + 11, a).ptr;
    *p++ = ' ';
    p = std::to_chars(p, p + 11, b).ptr;
    *p++ = ' ';
    p = std::to_chars(p, p + 11, c).ptr;
    *p++ = '\n';
    return p;
}

AwLineSegOp& op_of(QEBase* b) { return opkit::op_of<AwLineSegOp>(b); }

// Compares the whole tag field, not single bits: with mask 0x06 and bits 0x04, byte 0x05 matches
// but 0x07 does not. With bits 0, any set bit under the mask counts; init refuses that case for
// awLineFilt, so only htProtect can get here with it.
bool carries(unsigned char byte, unsigned char mask, unsigned char bits) {
    return bits == 0 ? (byte & mask) != 0 : (byte & mask) == bits;
}

// Finds the root, then points every label on the way straight at it, so later lookups are short.
// With parents 5 to 3 to 1, a call for 5 returns 1 and leaves 5 directly under 1. It ends because
// join only ever hangs a larger label under a smaller one.
int root_of(Label* t, int l) {
    int r = l;
    while (t[r].parent != r) r = t[r].parent;
    while (t[l].parent != r) {
        const int next = t[l].parent;
        t[l].parent = r;
        l = next;
    }
    return r;
}

// Joins two regions at their roots, the larger root under the smaller, so no earlier
// join is lost.
void join(Label* t, int a, int b) {
    const int ra = root_of(t, a), rb = root_of(t, b);
    // For a = 7 with root 4 and b = 2 with root 2, label 4 goes under 2, and 7 follows through it.
    if (ra != rb) t[std::max(ra, rb)].parent = std::min(ra, rb);
}

// Besides reporting, marks the run as failed: segment_line then turns down further scanlines, and
// finish deletes the temporary files instead of renaming them.
int limit(AwLineSegOp& op, const char* text) {
    op.failed = true;
    return fail(&op.head.base.state, msg::processing, -1, "QEngAwLineSeg:  %s", text);
}

// Walks the current pixels and the runs above side by side, giving each run a label from above or
// a new one. Take a width of 6 on the first scanline with columns 2 to 4 inside: the outside runs
// take label 0 from the seeded line, the inside run gets label 1, and the lines written are "0 1
// 2", "1 2 3" and "0 1 1".
int segment_line(AwLineSegOp& op, const unsigned char* in) {
    if (op.failed) return -1;
    Segment* prev = op.lines.get() + (op.previous_second ? max_segments + 1 : 0);
    Segment* cur = op.lines.get() + (op.previous_second ? 0 : max_segments + 1);
    const unsigned char* filt = in + op.filt_offset;
    const unsigned char* ht = in + op.ht_offset;
    Label* t = op.labels.get();
    int n = -1;
    // False while the current run still holds a label made for it alone, true once the label comes
    // from the scanline above.
    bool joined = false;
    int above = 0;
    // The column just past the run above that is being looked at, kept as a running sum of
    // lengths.
    std::int64_t above_end = prev[0].length;
    int last_u = 0;
    // The run above is moved on first, so that up covers column x before anything is compared; the
    // entry of value 0 stops the walk at the last run.
    for (std::uint32_t x = 0; x < op.width; ++x) {
        while (x >= above_end && prev[above + 1].value != 0) above_end += prev[++above].length;
        const Segment& up = prev[above];
        const int u = carries(filt[x], op.filt_mask, op.filt_bits) ? 2 : 1;
        if (x == 0 || u != last_u) {
            // Checked before the write, so n stays at most max_segments - 1 and the closing entry
            // still fits.
            if (++n >= max_segments) return limit(op, "Max segments/scanline exceeded.");
            cur[n] = Segment{0, u, 0, 0};
            if (u == up.value) {
                cur[n].label = up.label;
                joined = true;
            } else {
                if (op.last_label + 1 >= max_labels) return limit(op, "Line segment table size exceeded.");
                cur[n].label = ++op.last_label;
                joined = false;
            }
        } else if (up.value == u && up.label != cur[n].label) {
            if (!joined) {
                // No other run has started since, and the table is not touched until the line
                // ends, so the number can be reused. Example: a run starts at column 2 under an
                // outside run and gets label 2; at column 3 an inside run with label 1 lies above,
                // so the run takes 1 and label 2 is free again.
                --op.last_label;  // the fresh label was the last one handed out
                cur[n].label = up.label;
            } else {
                // The run already belongs to one region and now touches another, so the two are
                // one. The labels can go on differing for the following pixels; joining again then
                // finds equal roots and changes nothing.
                join(t, cur[n].label, up.label);
                cur[n].label = std::min(cur[n].label, up.label);
            }
            joined = true;
        }
        last_u = u;
        ++cur[n].length;
        // With lfht every pixel counts as halftone and the htProtect part is not read, so an image
        // without that tag will do.
        if (op.lfht || (op.has_ht && carries(ht[x], op.ht_mask, op.ht_bits))) ++cur[n].halftone;
    }
    // The buffer still holds the runs of two scanlines ago; without this entry the next line would
    // walk on into them.
    cur[n + 1] = Segment{0, 0, 0, 0};
    // The scanline's lines in one write: a formatted print for each cost more than the
    // segmenting.
    char* text = op.text.get();
    // Counts are booked only now because a run's label can still change until its last pixel.
    for (int k = 0; k <= n; ++k) {
        Label& l = t[cur[k].label];
        l.pixels += cur[k].length;
        l.halftone += cur[k].halftone;
        // A label is passed on only between runs of equal value, so this never changes the value
        // of a region already booked.
        l.value = cur[k].value;
        text = put_line(text, cur[k].label, cur[k].value, cur[k].length);
        ++op.segment_lines;
    }
    const auto bytes = static_cast<std::size_t>(text - op.text.get());
    if (std::fwrite(op.text.get(), 1, bytes, op.lsif.get()) != bytes)
        return limit(op, "Error writing the segment image file.");
    op.previous_second = !op.previous_second;
    return 1;
}

int work_sink(QEBase* b, unsigned char* in) { return segment_line(op_of(b), in); }

// Input and output may be the same buffer, in which case the image is already in place.
int work_pass(QEBase* b, unsigned char* in, unsigned char* out) {
    AwLineSegOp& op = op_of(b);
    if (in != out) std::memmove(out, in, op.line_bytes);
    return segment_line(op, in);
}

// The open file is closed before its name is removed. Results of remove are ignored, since some of
// the files may not exist yet or may have been renamed already.
void remove_temps(AwLineSegOp& op) {
    op.lsif.reset();
    for (const std::string& t : op.temps)
        if (!t.empty()) std::remove(t.c_str());
}

// The state's end: the tables, then the three names in place; nothing after a failure.
int finish(QEBase* b) {
    AwLineSegOp& op = op_of(b);
    // Nothing was opened, so there is nothing to write or delete.
    if (!op.started) return 1;
    if (op.failed) {
        remove_temps(op);
        return 1;
    }
    // A line of zeros ends the data: value 0 does not occur in a real run.
    bool ok = std::fputs("0 0 0\n", op.lsif.get()) >= 0;
    // The close comes first in the expression so that it happens even after a failed write, and
    // its result counts because buffered data may only fail to be written here.
    ok = std::fclose(op.lsif.release()) == 0 && ok;
    {
        File lset(std::fopen(op.temps[1].c_str(), "w"));
        ok = ok && lset != nullptr;
        // The row number is the label, starting at 0. Each row gives the label's root and then its
        // own counts, so a reader gets a region's totals by adding the rows with the same root.
        for (int l = 0; ok && l <= op.last_label; ++l) {
            const Label& e = op.labels[l];
            ok = std::fprintf(lset.get(), "%d %d %d %d\n", root_of(op.labels.get(), l), e.value, e.pixels, e.halftone) >= 0;
        }
        ok = ok && std::fputs("0 0 0 0\n", lset.get()) >= 0 && std::fclose(lset.release()) == 0;
    }
    {
        File size(std::fopen(op.temps[2].c_str(), "w"));
        // The third number counts the runs in LSIF.dat without its closing line of zeros.
        ok = ok && size != nullptr &&
             std::fprintf(size.get(), "%u %u %ld\n", op.width, op.height, op.segment_lines) >= 0 &&
             std::fclose(size.release()) == 0;
    }
    // Reached with ok still true only when all three files have been written and closed.
    for (int k = 0; ok && k < 3; ++k) ok = std::rename(op.temps[k].c_str(), op.names[k].c_str()) == 0;
    if (!ok) {
        remove_temps(op);
        return fail(&b->state, msg::io, -1, "QEngAwLineSeg:  Error writing the segment files.");
    }
    return 1;
}

// Exactly two dimensions and one line a part; either failing is refused in the same words.
constexpr const char* awlineseg_raster_only = "Image is non-QEngine type";
const opkit::InputRules awlineseg_shape =
    opkit::InputRules()
        .dimensions_text(awlineseg_raster_only, {true, true, 0})
        .own_text(awlineseg_raster_only, [](const QEngHeaderStruct& h) {
            return h.interleave == QENG_INTERLEAVE_SCANLINE || h.imageParts + h.maskParts + h.extraParts <= 1;
        });

// The slots passed to parse_args in init follow this order. Entries without a type letter are
// plain switches with no value.
const char* const awlineseg_args[] = {"input:h", "lfht:", "pass:", "prefix:s", nullptr};
const int any_depth[] = {-1};
const char* const awlineseg_categories[] = {"segmentor", nullptr};

void free_tags(QEngHeaderTags* t) noexcept { QEngReleaseHeaderTags(t); }
using TagSet = opkit::Handle<QEngHeaderTags, free_tags>;

// The byte offset of a placed tag's part and its mask and bits; false when not placed in
// a part of one byte a pixel.
bool place(const QEngHeaderStruct& in, const char* family, std::size_t& offset, unsigned char& mask,
           unsigned char& bits) {
    int channel = -1, start = -1, width = -1, value = -1;
    QEngGetOmegaTagUsage(in.rest, family, "yes", &channel, &start, &width, &value);
    if (channel < 0) return false;
    const std::uint32_t parts = in.imageParts + in.maskParts + in.extraParts;
    // Tag channels are counted after the image and mask parts: with 3 image parts and 1 mask part,
    // channel 0 is part 4.
    const std::uint32_t part = in.imageParts + in.maskParts + std::uint32_t(channel);
    if (part >= parts || parts > QENG_HDR_MAX_PARTS || in.bitsPerSample[part] != 8 || in.bytesPerLine[part] < in.dims[0])
        return false;
    // The service yields the bits to preserve when a tag is written, so the tag's own field is the
    // complement.
    unsigned char keep = 0;
    QEngTagNameToMaskID(in.rest, family, "yes", &keep, &bits);
    mask = static_cast<unsigned char>(~keep);
    offset = line_bytes_of(in, part);
    return true;
}

int init(AwLineSegOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_input = 0, lfht = 0, pass = 0, has_prefix = 0;
    void* input = nullptr;
    opkit::Text prefix;
    if (opkit::parse_args(argv, awlineseg_args, {{&has_input, &input}, {&lfht}, {&pass}, {&has_prefix, &prefix}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing argument vector");
    const std::string pre = prefix ? prefix.get() : "";
    if (pre.size() > prefix_max)
        return opkit::refuse(st, msg::allocation, "QEngAwLineSeg: Illegal file prefix (too many chars)\n");
    static const char* const files[] = {"LSIF.dat", "LSET.dat", "SIZE.dat"};
    // The prefix is simply put in front: "p1_" gives p1_LSIF.dat, and "out/" places the files in
    // that directory.
    for (int k = 0; k < 3; ++k) op.names[k] = pre + files[k];
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::arguments, "One file should be specified.");
    op.lfht = lfht != 0;
    {
        // Needed only to tell an image without tags from one that lacks the right family; the set
        // is released at the end of this block.
        TagSet set;
        set.reset(QEngGetHeaderTags(in->rest, nullptr));
        if (!set)
            return opkit::refuse(st, msg::input_format,
                                 "QEngAwLineSeg:  Image must contain Omega Tags. Error creating Omega Structure.");
    }
    // A missing htProtect is an error only without lfht, so the result is kept for segment_line.
    op.has_ht = place(*in, "htProtect", op.ht_offset, op.ht_mask, op.ht_bits);
    if (!op.lfht && !op.has_ht)
        return opkit::refuse(st, msg::input_format, "\nQEngAwLineSeg: Required Omega Tag family not found in image (need htProtect).\n");
    if (!place(*in, "awLineFilt", op.filt_offset, op.filt_mask, op.filt_bits))
        return opkit::refuse(st, msg::input_format, "\nQEngAwLineSeg: Required Omega Tag family not found in image (need awLineFilt).\n");
    if (op.filt_bits == 0) return opkit::refuse(st, msg::processing, "QEngAwLineSeg:  No tag id for awLineFilt tag family.");
    if (in->compression != 0) return opkit::refuse(st, msg::input_format, "Image is not uncompressed");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, awlineseg_shape, seen); r != 1) return r;
    op.width = in->dims[0];
    op.height = in->dims[1];
    // Run lengths are signed 32-bit values, and the seeded run is as long as the whole line.
    if (op.width == 0 || op.width > 0x7fffffffu) return opkit::refuse(st, msg::input_format, "Image is non-QEngine type");
    op.line_bytes = line_bytes_of(*in, in->imageParts + in->maskParts + in->extraParts);

    op.labels.reset(new (std::nothrow) Label[max_labels]);
    op.lines.reset(new (std::nothrow) Segment[2 * (max_segments + 1)]);
    // Room for the longest output of one scanline: 1024 runs of 36 characters, 36864 bytes.
    op.text.reset(new (std::nothrow) char[max_segments * line_chars]);
    if (!op.labels || !op.lines || !op.text) return opkit::refuse(st, msg::allocation, "Unable to allocate file input buffers");
    // Every label starts as its own root, as root_of requires.
    for (int l = 0; l < max_labels; ++l) op.labels[l] = Label{l, 0, 0, 0};
    op.labels[0].value = 1;  // the region above the first scanline
    // A made-up scanline of one outside run with label 0, so the first real line needs no special
    // case: its outside pixels join label 0 and its inside runs start at label 1.
    op.lines[0] = Segment{0, 1, std::int32_t(op.width), 0};
    op.lines[1] = Segment{0, 0, 0, 0};
    // A name of this run's own beside each file, so the set appears whole or not at all.
    const std::string tag = ".part" + std::to_string(reinterpret_cast<std::uintptr_t>(&op));
    for (int k = 0; k < 3; ++k) op.temps[k] = op.names[k] + tag;
    op.lsif.reset(std::fopen(op.temps[0].c_str(), "w"));
    if (!op.lsif) return opkit::refuse(st, msg::file_open, "QEngAwLineSeg:  Unable to open the segment image file.");
    // Set only once the file is open, since finish writes to it without checking the handle.
    op.started = true;

    if (pass) {
        QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
        if (out == nullptr) return fail(st, msg::allocation, -1, "%s: Error allocating output headers.", op_name);
        b->workCallback.siso = work_pass;
        return QEBase_SISO(b, in, out, 1);
    }
    b->workCallback.si = work_sink;
    return QEBase_SI(b, in);
}

}  // namespace
}  // namespace awlineseg

extern "C" IMGFORGE_API int QEngAW_LineSeg(QEngArgv argv, QEngState** state) {
    // Only a finishing hook is given: the label table and the seeded line are set up once, in
    // init.
    return opkit::run_op<awlineseg::AwLineSegOp>(state, awlineseg::op_name, opkit::Hooks{}.finishing(awlineseg::finish),
                                                 [&](awlineseg::AwLineSegOp& op) { return awlineseg::init(op, argv); });
}

namespace awlineseg {
extern const QEngFuncDesc descriptor = opkit::Describe("awlineseg", "QEngAW_LineSeg", QEngAW_LineSeg)
                                           .args(awlineseg_args)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .bit_depths(any_depth)
                                           .outputs(-1)
                                           .about("manage Omega Tags for Line Segment Equivalent Tags", nullptr)
                                           .categories(awlineseg_categories);
}  // namespace awlineseg

}  // namespace imgforge::toolkit::analysis
