// The auto-window build step: reads the segment files that awlineseg wrote for the same
// image (SIZE.dat, LSIF.dat, LSET.dat), decides which regions are windows (large, mostly
// halftone, inside awLineFilt.yes), optionally merges small enclosed regions into the
// region around them, and tags every pixel of a window with awBldWin.yes. Exports the init
// point QEngAW_BldWin.
//
// The files index fixed tables and drive the scanline walk, so a set that does not belong
// together, or to this image, is refused rather than read past its tables: every label and
// root names a line of the table, the size is the image's, the runs cover every scanline
// exactly, and each run agrees with its label's value and pixel count.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "core/platform/files.h"
#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_tags.h"
#include "toolkit/analysis/tag_family.h"

namespace imgforge::toolkit::analysis {
namespace awbldwin {
namespace {

constexpr int max_labels = 8192;
constexpr std::size_t prefix_max = 247;
constexpr int default_lpp = 50;
constexpr int default_mw = 60000;
constexpr char run_input_error[] = "Error Opening Run Length Input";

struct Run {
    std::uint16_t label;
    std::uint8_t value;
    std::uint32_t length;
};
struct Line {
    std::int32_t root, value, pixels, halftone;
};
struct Root {
    std::int32_t value;
    std::uint64_t pixels, halftone;
    bool window;
};

struct AwBldWinOp {
    opkit::OpHead head;
    std::uint32_t width;
    AddedFamily placed;
    std::vector<Run> runs;
    std::size_t next_run;
    std::vector<unsigned char> tagged;  // per label: its region is a window
};

AwBldWinOp& op_of(QEBase* b) { return opkit::op_of<AwBldWinOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).next_run = 0;
    return 1;
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    AwBldWinOp& op = op_of(b);
    std::memmove(out, in, op.placed.in_line_bytes);
    std::memset(out + op.placed.in_line_bytes, 0, op.placed.out_line_bytes - op.placed.in_line_bytes);
    unsigned char* tags = out + op.placed.tag_offset;
    // The runs of one scanline add up to the width exactly (checked when read).
    for (std::uint32_t x = 0; x < op.width && op.next_run < op.runs.size(); ++op.next_run) {
        const Run& r = op.runs[op.next_run];
        const std::uint32_t end = x + r.length;
        if (op.tagged[r.label] != 0)
            for (; x < end; ++x) tags[x] = static_cast<unsigned char>((tags[x] & op.placed.keep) | op.placed.id);
        x = end;
    }
    return 1;
}

// ---------------- The segment files ----------------

bool in_int(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

// SIZE.dat and LSIF.dat: the image's size, then exactly the counted runs, each scanline's
// lengths adding up to the width, the lines covering the height, then the closing line.
bool read_runs(const std::string& size_name, const std::string& lsif_name, std::uint32_t width,
               std::uint32_t height, std::vector<Run>& runs) {
    const auto size_text = read_small_file(size_name.c_str());
    if (!size_text) return false;
    TextTokens size(*size_text);
    long long w = 0, h = 0, count = 0;
    if (!size.integer(w) || !size.integer(h) || !size.integer(count) || !size.at_end()) return false;
    if (w != width || h != height || count < 1 || std::uint64_t(count) > std::uint64_t(w) * std::uint64_t(h))
        return false;
    const auto lsif_text = read_small_file(lsif_name.c_str());
    if (!lsif_text) return false;
    TextTokens lsif(*lsif_text);
    runs.clear();
    runs.reserve(std::size_t(count));
    std::uint64_t sum = 0, lines = 0;
    for (long long k = 0; k < count; ++k) {
        long long label = 0, value = 0, length = 0;
        if (!lsif.integer(label) || !lsif.integer(value) || !lsif.integer(length)) return false;
        if (label < 0 || label >= max_labels || !in_int(value) || length < 1 || length > width) return false;
        sum += std::uint64_t(length);
        if (sum > width) {
            QEngError("Run length input too long.\n");
            return false;
        }
        if (sum == width) {
            sum = 0;
            ++lines;
        }
        runs.push_back(Run{std::uint16_t(label), std::uint8_t(value), std::uint32_t(length)});
    }
    long long a = -1, b = -1, c = -1;
    return sum == 0 && lines == height && lsif.integer(a) && lsif.integer(b) && lsif.integer(c) && a == 0 && b == 0 && c == 0 &&
           lsif.at_end();
}

enum class Table { read, no_file, bad };

// LSET.dat: lines up to the one whose value is 0 (or the end), at most one a label.
Table read_lines(const std::string& name, std::vector<Line>& lines) {
    const auto text = read_small_file(name.c_str());
    if (!text) return Table::no_file;
    TextTokens lset(*text);
    lines.clear();
    for (;;) {
        if (lset.at_end()) break;
        long long v[4];
        for (long long& n : v)
            if (!lset.integer(n) || !in_int(n)) return Table::bad;
        if (v[1] == 0) break;
        if (lines.size() == max_labels) return Table::bad;
        lines.push_back(Line{std::int32_t(v[0]), std::int32_t(v[1]), std::int32_t(v[2]), std::int32_t(v[3])});
    }
    return Table::read;
}

// The three files agree: each run's label and each root names a line, values are inside
// or outside, and a label's runs carry its value and add up to its pixel count.
bool consistent(const std::vector<Run>& runs, const std::vector<Line>& lines) {
    const std::size_t n = lines.size();
    for (const Line& l : lines)
        if (l.root < 0 || std::size_t(l.root) >= n || (l.value != 1 && l.value != 2) || l.pixels < 0 ||
            l.halftone < 0 || l.halftone > l.pixels)
            return false;
    std::vector<std::uint64_t> pixels(n, 0);
    for (const Run& r : runs) {
        if (r.label >= n || r.value != lines[r.label].value) return false;
        pixels[r.label] += r.length;
    }
    for (std::size_t k = 0; k < n; ++k)
        if (pixels[k] != std::uint64_t(lines[k].pixels)) return false;
    return true;
}

// Window flags: large enough, a halftone share of at least lpp percent (64 bits: the
// product passes 32 bits on large pages), and inside awLineFilt.yes.
std::vector<Root> decide(const std::vector<Line>& lines, int lpp, int mw) {
    std::vector<Root> roots(max_labels, Root{0, 0, 0, false});
    for (const Line& l : lines) {
        Root& r = roots[std::size_t(l.root)];
        r.value = l.value;
        r.pixels += std::uint64_t(l.pixels);
        r.halftone += std::uint64_t(l.halftone);
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
        Root& r = roots[k];
        if (r.pixels == 0) continue;
        r.window = r.pixels >= std::uint32_t(mw) && r.halftone * 100 / r.pixels >= std::uint32_t(lpp) && r.value == 2;
    }
    return roots;
}

struct Box {
    std::int64_t x0, y0, x1, y1;  // x1 one past the right, y1 the last row
    std::uint64_t pixels;
};

// Merges the enclosed regions of fewer than fill pixels into the region around them, in
// table order. A region's box is that of all its runs. Returns, per label, the label its
// runs now carry.
std::vector<std::int32_t> fill_holes(std::vector<Line>& lines, const std::vector<Run>& runs, std::uint32_t width,
                                     std::uint32_t height, long long fill) {
    const std::size_t n = lines.size();
    std::vector<Box> boxes(n, Box{width, height, 0, 0, 0});
    std::uint64_t pos = 0;
    for (const Run& r : runs) {
        Box& b = boxes[std::size_t(lines[r.label].root)];
        const std::int64_t x = std::int64_t(pos % width), y = std::int64_t(pos / width);
        b.x0 = std::min(b.x0, x);
        b.x1 = std::max(b.x1, x + std::int64_t(r.length));
        if (b.y1 < b.y0) b.y0 = y;  // the first run of the region
        b.y1 = y;
        pos += r.length;
    }
    for (const Line& l : lines) boxes[std::size_t(l.root)].pixels += std::uint64_t(l.pixels);

    struct Enclosed {
        std::int32_t root, value, by_root, by_value;
    };
    std::vector<Enclosed> enclosed;
    for (const Line& b : lines) {
        const Box& bb = boxes[std::size_t(b.root)];
        if (bb.y1 < bb.y0 || std::int64_t(bb.pixels) >= fill) continue;  // no runs, or too large to fill
        for (const Line& o : lines) {
            const Box& ob = boxes[std::size_t(o.root)];
            if (ob.x0 < bb.x0 && ob.y0 < bb.y0 && ob.x1 > bb.x1 && ob.y1 > bb.y1 && o.root != b.root &&
                std::uint8_t(o.value) != std::uint8_t(b.value)) {
                if (o.value != 1) enclosed.push_back(Enclosed{b.root, b.value, o.root, o.value});
                break;
            }
        }
    }
    std::vector<std::int32_t> label_of(n);
    for (std::size_t k = 0; k < n; ++k) label_of[k] = std::int32_t(k);
    for (const Enclosed& e : enclosed) {
        for (Line& l : lines)
            if (l.root == e.root) {
                l.root = e.by_root;
                l.value = e.by_value;
            }
        for (std::int32_t& l : label_of)
            if (l == e.root) l = e.by_root;
    }
    return label_of;
}

// ---------------- Set-up ----------------

// Each header's dimensions, whatever its sizes.
const opkit::InputRules awbldwin_shape =
    opkit::InputRules().dimensions_text("QEngAwBldWin: Image must be 2 dimensional.", {true, true, 0});

const char* const awbldwin_args[] = {"lpp:i", "mw:i", "input:h", "fillholes:i", "prefix:s", nullptr};
const int any_depth[] = {-1};
const char* const awbldwin_categories[] = {"segmentor", nullptr};

void free_tags(QEngHeaderTags* t) noexcept { QEngReleaseHeaderTags(t); }
using TagSet = opkit::Handle<QEngHeaderTags, free_tags>;

int init(AwBldWinOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_lpp = 0, lpp = default_lpp, has_mw = 0, mw = default_mw, has_input = 0, has_fill = 0, fill = 0,
        has_prefix = 0;
    void* input = nullptr;
    opkit::Text prefix;
    if (opkit::parse_args(argv, awbldwin_args,
                          {{&has_lpp, &lpp}, {&has_mw, &mw}, {&has_input, &input}, {&has_fill, &fill}, {&has_prefix, &prefix}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing argument vector");
    auto** headers = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::headers, "QEngAwBldWin:  Requires 1 input header.");
    const std::string pre = prefix ? prefix.get() : "";
    if (pre.size() > prefix_max)
        return opkit::refuse(st, msg::allocation, "QEngAwBldWin: Illegal file prefix (too many chars)\n");
    const std::string size_name = pre + "SIZE.dat", lsif_name = pre + "LSIF.dat", lset_name = pre + "LSET.dat";
    if (!has_mw) mw = default_mw;
    if (!has_lpp) lpp = default_lpp;

    int count = 0;
    bool refused = false;
    for (; headers[count] != nullptr; ++count) {
        const QEngHeaderStruct& h = *headers[count];
        opkit::Layout seen;
        if (opkit::accept(st, nullptr, h, awbldwin_shape, seen) != 1) refused = true;
        if (h.interleave != QENG_INTERLEAVE_SCANLINE && h.imageParts + h.maskParts + h.extraParts > 1)
            refused = fail(st, msg::input_format, -1, "QEngAwBldWin: Image must be scanline interleave.") != 0;
        if (h.compression != 0)
            refused = fail(st, msg::input_format, -1, "QEngAwBldWin: Image must be uncompressed data.") != 0;
    }
    if (count != 1) return fail(st, msg::headers, -1, "QEngAwBldWin:  Expected 1 headers but got %d.", count);
    if (refused) return -1;
    QEngHeaderStruct* in = headers[0];
    op.width = in->dims[0];
    const std::uint32_t height = in->dims[1];

    // The tag services give no set both for a header without tags and when memory runs
    // out: a header that places awLineFilt tells them apart.
    const bool places = has_tag(in->rest, "awLineFilt", "yes");
    {
        TagSet set;
        set.reset(QEngGetHeaderTags(in->rest, nullptr));
        if (!set && places) return opkit::refuse(st, msg::allocation, "QEngAwBldWin:  Error reading the Omega Tags.");
        if (!set)
            return opkit::refuse(st, msg::input_format,
                                 "QEngAwBldWin:  Image must contain Omega Tags. Error creating Omega Structure.");
        FamilyNames names;
        names.count = QEngGetOmegaTagFamily(set.get(), names.slot, FamilyNames::most);
        if ((names.count <= 0 && places) || !names.whole())
            return opkit::refuse(st, msg::allocation, "QEngAwBldWin:  Error reading the Omega Tags.");
        if (names.count <= 0)
            return opkit::refuse(st, msg::input_format, "QEngAwBldWin:  Image must contain Omega Tags. No tag families found.");
        if (!names.has("nonBackgnd") || !names.has("awLineFilt"))
            return opkit::refuse(st, msg::input_format,
                                 "QEngAwBldWin:  Omega must contain nonBackgnd and awLineFilt tag families.");
    }
    if (has_tag(in->rest, "awBldWin", "yes"))
        return opkit::refuse(st, msg::input_format, "QEngAwBldWin:  awBldWin tag is already in the image.");

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "QEngAwBldWin:  Error creating output headers.");
    switch (add_tag_family(*in, *out, "awBldWin.1: yes", "awBldWin", "yes", op.placed)) {
    case AddFamily::added:
        break;
    case AddFamily::no_memory:
        return opkit::refuse(st, msg::allocation, "QEngAwBldWin:  Not able to add awBldWin tag family to image.");
    case AddFamily::refused:
    case AddFamily::no_part:
        return opkit::refuse(st, msg::processing, "QEngAwBldWin:  Not able to add awBldWin tag family to image.");
    case AddFamily::no_id:
        return opkit::refuse(st, msg::processing, "QEngAwBldWin:  No tag id for awBldWin tag family.");
    }
    if (op.width == 0 || height == 0) return fail(st, msg::file_open, -1, "%s", run_input_error);

    if (!read_runs(size_name, lsif_name, op.width, height, op.runs))
        return fail(st, msg::file_open, -1, "%s", run_input_error);
    std::vector<Line> lines;
    switch (read_lines(lset_name, lines)) {
    case Table::read:
        break;
    case Table::no_file:
        return opkit::refuse(st, msg::file_open, "Error reading line segment equivilance table.");
    case Table::bad:
        return fail(st, msg::file_open, -1, "%s", run_input_error);
    }
    if (!consistent(op.runs, lines)) return fail(st, msg::file_open, -1, "%s", run_input_error);
    const std::vector<Root> roots = decide(lines, lpp, mw);
    std::vector<std::int32_t> label_of;
    if (has_fill) {
        label_of = fill_holes(lines, op.runs, op.width, height, fill);
    } else {
        label_of.resize(lines.size());
        for (std::size_t k = 0; k < lines.size(); ++k) label_of[k] = std::int32_t(k);
    }
    // Window flags are not decided again after filling: a filled hole takes its
    // encloser's.
    op.tagged.assign(lines.size(), 0);
    for (std::size_t k = 0; k < lines.size(); ++k)
        op.tagged[k] = roots[std::size_t(lines[std::size_t(label_of[k])].root)].window ? 1 : 0;

    opkit::size_chunks(*out, *in, op.placed.in_line_bytes, op.placed.out_line_bytes);
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace
}  // namespace awbldwin

extern "C" IMGFORGE_API int QEngAW_BldWin(QEngArgv argv, QEngState** state) {
    return opkit::run_op<awbldwin::AwBldWinOp>(state, "QEngAW_BldWin", {awbldwin::begin_image},
                                               [&](awbldwin::AwBldWinOp& op) { return awbldwin::init(op, argv); });
}

namespace awbldwin {
extern const QEngFuncDesc descriptor = opkit::Describe("awbldwin", "QEngAW_BldWin", QEngAW_BldWin)
                                           .args(awbldwin_args)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .bit_depths(any_depth)
                                           .about("reads in the data generated by awlineseg and creates windows", nullptr)
                                           .categories(awbldwin_categories);
}  // namespace awbldwin

}  // namespace imgforge::toolkit::analysis
