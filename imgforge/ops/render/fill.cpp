// The fill operation: a constant colour painted into a rectangle of an image, or around
// it, line by line as the image streams through; with a second, INFO input, one rectangle
// per record that carries a fractional window. Exports the init point QEngFill and the
// bit-span copies of fill.h.
//
// One pattern line, made at set-up, holds the fill values of a whole line; a span is
// filled by copying the same span of it. A pixel-interleaved image whose samples are not
// all filled copies through a mask line that has ones in the bits of the filled samples.
// The records of the INFO input are all read before the first image line is taken: the
// image lines wait in the shape until the INFO input ends.
#include "ops/render/fill.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/colour/colormap.h"
#include "core/messages.h"
#include "core/rows.h"
#include "ops/colour/fillpattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::render {

void copyBitSpan(std::size_t bit_offset, unsigned char* line, const unsigned char* source, std::size_t bit_count) {
    copy_bit_run(source, 0, line, bit_offset, bit_count);
}

void copyMaskedBitSpan(const unsigned char* source, std::size_t bit_offset, unsigned char* line,
                       const unsigned char* mask, std::size_t bit_count) {
    copy_bit_run_where(source, 0, line, bit_offset, bit_count, mask, 0);
}

opkit::InputRules drawable_rules() {
    return opkit::InputRules()
        .dimensions_text("Expected two-dimensional image")
        .compression_text("Needs uncompressed image");
}

int load_palette(QEngState* state, QEngHeaderStruct* in, colour_ops::ColormapPtr& palette, QEngColor& space,
                 int& components) {
    QEngColormap* loaded = nullptr;
    const int got = colour::load_colormap(in, &loaded);
    palette.reset(loaded);
    if (got < 0) throw std::bad_alloc();
    const char* model = nullptr;
    int entries = 0;
    components = 0;
    if (got != 1 || QEngGetColormapData(palette.get(), &entries, &components, nullptr, &model, nullptr, nullptr) != 1 ||
        components < 1)
        return opkit::refuse(state, msg::input_format, "Error retrieving colormap.");
    space = model != nullptr && QEngStr2Clr(model) != 0 ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    return 1;
}

std::uint32_t listed(const opkit::List<int>& list, unsigned k) {
    return std::uint32_t(list[std::min(int(k), list.count() - 1)]);
}

void colour_values(const opkit::List<int>& colors, QEngColor space, unsigned count, const unsigned* depths,
                   std::uint32_t* values) {
    if (!colors.empty()) {
        for (unsigned s = 0; s < count; ++s) values[s] = listed(colors, s);
        return;
    }
    float black[QENG_HDR_MAX_PARTS] = {};
    if (QEngGetBlackColor(space, 32, black) != 1) return;
    for (unsigned s = 0; s < count; ++s) values[s] = std::uint32_t(double((1u << depths[s]) - 1) * black[s] + 0.5);
}

// The colormap index nearest to the colour (fractions 0 to 1 per component); ties go to
// the lower index.
int nearest_index(const QEngColormap* cm, const float* colour, int parts) {
    int entries = 0, channels = 0;
    const std::int32_t* values = nullptr;
    if (QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, &values, nullptr) != 1 || values == nullptr)
        return 0;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    int best = 0;
    for (int e = 0; e < entries; ++e) {
        std::int64_t d = 0;
        for (int c = 0; c < channels; ++c) {
            const std::int64_t target = c < parts ? std::int64_t(colour[c] * 255 + 0.5) : 0;
            const std::int64_t diff = target - values[std::size_t(e) * std::size_t(channels) + std::size_t(c)];
            d += diff * diff;
        }
        if (d < best_distance) {
            best_distance = d;
            best = e;
        }
    }
    return best;
}

namespace {

using opkit::refuse;

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;
constexpr std::uint32_t largest_value = 65535;  // a fill value above it leaves its sample alone

const char* const fill_args[] = {"colors:#i", "maskvalue:#i", "omegavalues:#i", "separations:#i",
                                 "omegaseparations:#i", "window:wi", "fwindow:wf", "outside:",
                                 "input:h", "fieldname_fwindow:s", nullptr};
const char* const fill_formats[] = {
    "image(1,2,3,4,8,16) mask(1,2,3,4,8,16) omega(1,2,3,4,8,16) interleave(scanline,pixel) pad(*)", nullptr};
const char* const fill_tests[] = {
    "fill -infile %data/tests/wedge.int -fwindow .5 .5 .1 .1 -color 255 128 0 : fill -window 100 100 20 20 -color 0 128 "
    "255 : crc -expect 61568",
    "fill -fwindow .4 .4 .2 .2 -colors 159 -infile %data/tests/88.int : fill -window 300 300 39 39 -colors 27 : crc "
    "-expect 16704 64192",
    nullptr};
const char* const fill_categories[] = {"colorizers", nullptr};

// A rectangle of an INFO record.
struct Window {
    QEngWin win;
    QEngFWin fwin;
    std::uint32_t filled;
};

struct FillOp {
    opkit::OpHead head;
    opkit::Layout in;
    bool marked[max_parts];          // image samples, then mask, then extra samples
    bool all;
    bool exact;  // the samples fill every bit of the line: no pad bits
    bool pattern_line;  // outside, every sample filled, exact: a line off the window is the pattern
    // Bytes of a filled pixel (pixel interleave) or of a sample of each plane, where spans
    // are whole bytes and move by memcpy; 0 where they go through the bit copies.
    std::size_t span_bytes[max_parts];
    // The byte runs a line inside the window fills, where the spans are whole bytes of
    // one separation: the line's short runs then skip the span arithmetic.
    bool runs_known;
    unsigned runs;
    std::size_t run_at[2], run_bytes[2];
    bool outside;
    QEngWin win;
    std::uint32_t filled, line;
    int width;
    std::vector<unsigned char> pattern, mask;
    std::vector<Window> windows;
    opkit::InfoBinding field;  // the window field of the INFO records
    unsigned info_index;
    bool info_done;
    QEngHeaderStruct* ins[2];
    QEngHeaderStruct* outs[1];
};

FillOp& op_of(QEBase* b) { return opkit::op_of<FillOp>(b); }

int begin_image(QEBase* b) {
    FillOp& op = op_of(b);
    op.line = op.filled = 0;
    for (Window& w : op.windows) w.filled = 0;
    op.info_done = false;
    return 1;
}

// Fills pixels [p, q) of the line.
void fill_span(FillOp& op, unsigned char* out, std::int64_t p, std::int64_t q) {
    p = std::max<std::int64_t>(p, 0);
    q = std::min<std::int64_t>(q, op.width);
    if (q <= p) return;
    const auto from = std::size_t(p), n = std::size_t(q - p);
    if (op.in.pixel_interleave()) {
        if (const std::size_t b = op.span_bytes[0]; b != 0) {
            std::memcpy(out + from * b, op.pattern.data() + from * b, n * b);
            return;
        }
        const std::size_t per = std::size_t(op.in.parts) * op.in.depths[0];
        if (op.all) copyBitSpan(from * per, out, op.pattern.data(), n * per);
        else copyMaskedBitSpan(op.pattern.data(), from * per, out, op.mask.data(), n * per);
        return;
    }
    for (unsigned s = 0; s < op.in.separations; ++s) {
        if (!op.all && !op.marked[s]) continue;
        if (const std::size_t b = op.span_bytes[s]; b != 0)
            std::memcpy(out + op.in.offsets[s] + from * b, op.pattern.data() + op.in.offsets[s] + from * b, n * b);
        else
            copyBitSpan(from * op.in.depths[s], out + op.in.offsets[s], op.pattern.data() + op.in.offsets[s],
                        n * op.in.depths[s]);
    }
}

// One rectangle's rule on the current line, which holds the input line already.
void apply(FillOp& op, unsigned char* out, const QEngWin& w, std::uint32_t& filled) {
    const bool inside = std::int64_t(op.line) >= w.y && std::int64_t(filled) < w.height;
    if (inside) {
        if (op.outside) {
            fill_span(op, out, 0, w.x);
            fill_span(op, out, std::int64_t(w.x) + w.width, op.width);
        } else {
            fill_span(op, out, w.x, std::int64_t(w.x) + w.width);
        }
        ++filled;
    } else if (op.outside) {
        fill_span(op, out, 0, op.width);
    }
}

// A line under the window argument alone (no INFO records): the whole work of a line on
// one input, kept small enough to sit in the shape's per-line call.
inline void window_line(FillOp& op, const unsigned char* in, unsigned char* out) {
    const bool inside = std::int64_t(op.line) >= op.win.y && std::int64_t(op.filled) < op.win.height;
    if (!inside && op.pattern_line) {
        // Every sample of the line is filled: the pattern line is the output.
        std::memcpy(out, op.pattern.data(), op.in.total_bytes);
    } else {
        if (in != out) std::memcpy(out, in, op.in.total_bytes);
        if (op.runs_known && inside) {
            for (unsigned r = 0; r < op.runs; ++r)
                std::memcpy(out + op.run_at[r], op.pattern.data() + op.run_at[r], op.run_bytes[r]);
            ++op.filled;
        } else {
            apply(op, out, op.win, op.filled);
        }
    }
    ++op.line;
}

void fill_line(FillOp& op, const unsigned char* in, unsigned char* out) {
    if (op.windows.empty()) {
        window_line(op, in, out);
        return;
    }
    if (in != out) std::memcpy(out, in, op.in.total_bytes);
    for (Window& w : op.windows) apply(op, out, w.win, w.filled);
    ++op.line;
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    window_line(op_of(b), in, out);
    return 1;
}

// The rectangle of an INFO record: its fractional window over the image, clipped.
int add_window(FillOp& op, const unsigned char* record) {
    Window w{};
    double v[4];
    std::memcpy(v, record + op.field.offset, sizeof v);
    w.fwin = QEngFWin{v[0], v[1], v[2], v[3]};
    const QEngHeaderStruct& image = *op.ins[1 - op.info_index];
    const int width = int(image.dims[0]), height = int(image.dims[1]);
    if (QEngFWinToWin(width, height, &w.fwin, &w.win) != 1)
        return fail(&op.head.base.state, msg::arguments, 0, "Bad fwindow given.");
    if (QEngCropWin(width, height, &w.win) == 0) w.win = QEngWin{0, 0, 0, 0};
    if (opkit::bottom_up(image)) w.win.y = height - w.win.height - w.win.y;
    try {
        op.windows.push_back(w);
    } catch (const std::bad_alloc&) {
        return fail(&op.head.base.state, msg::allocation, 0, "Error allocating window entry.");
    }
    return 1;
}

int info_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held, unsigned* in_consumed,
              unsigned char*** out_lines, unsigned* out_counts, unsigned*, unsigned* out_produced) {
    FillOp& op = op_of(b);
    const unsigned info = op.info_index, image = 1 - info;
    if (!op.info_done) {
        // Every record gives a rectangle, however the records are split over calls.
        if (op.field.found)
            for (unsigned j = 0; j < in_counts[info]; ++j)
                if (add_window(op, in_lines[info][j]) != 1) return 0;
        in_consumed[info] = in_counts[info];
        int ended = 0;
        if (b->inputImageEnded != nullptr) b->inputImageEnded(b, info, &ended);
        op.info_done = ended != 0;
    } else {
        in_consumed[info] = in_counts[info];
    }
    if (!op.info_done) {
        in_held[image] = in_counts[image];
        return 1;
    }
    const unsigned n = std::min(in_counts[image], out_counts[0]);
    for (unsigned j = 0; j < n; ++j) fill_line(op, in_lines[image][j], out_lines[0][j]);
    in_consumed[image] = n;
    in_held[image] = in_counts[image] - n;
    out_produced[0] = n;
    return 1;
}

bool fillable_depth(unsigned d) { return d == 1 || d == 2 || d == 4 || d == 8 || d == 16; }

int init(FillOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_colors = 0, has_mask = 0, has_omega = 0, has_seps = 0, has_oseps = 0, outside = 0, has_input = 0,
        has_name = 0;
    opkit::List<int> colors, maskvalue, omegavalues, seps, oseps;
    opkit::WindowArgs w;
    void* input = nullptr;
    opkit::Text field_name;
    if (opkit::parse_args(argv, fill_args,
                          {{&has_colors, &colors},
                           {&has_mask, &maskvalue},
                           {&has_omega, &omegavalues},
                           {&has_seps, &seps},
                           {&has_oseps, &oseps},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&outside},
                           {&has_input, &input},
                           {&has_name, &field_name}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");

    const int inputs = has_input ? colour_ops::count_headers(input) : 0;
    if (inputs < 1 || inputs > 2) return refuse(st, msg::headers, "Requires one input header, or two with info object.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    const bool two = inputs == 2;
    if (two) {
        if (headers[0]->type == QENG_HDR_TYPE_INFO) op.info_index = 0;
        else if (headers[1]->type == QENG_HDR_TYPE_INFO) op.info_index = 1;
        else return refuse(st, msg::input_format, "One of the inputs must be an INFO type");
    }
    QEngHeaderStruct* in = headers[two ? 1 - op.info_index : 0];

    const char* depth_text = "Image must have a bit depth of 1,2,4,8 or 16 bits.";
    const opkit::InputRules rules =
        drawable_rules()
            .own_text(depth_text, [](const QEngHeaderStruct& h) { return fillable_depth(h.bitsPerSample[0]); })
            .interleave_text("Image is not in scanline or pixel interleave format")
            .parts_text("Image has %llu parts; at most %d are taken.")
            .image_depth_text(depth_text)
            .mask_depth_text(depth_text)
            .omega_depth_text(depth_text)
            .line_bytes_text("Line bytes of the input do not hold its pixels")
            // The format lines take 3-bit masks, which no pattern line packs.
            .own_text(depth_text, [](const QEngHeaderStruct& h) {
                const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
                const std::uint64_t parts = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
                for (unsigned s = 0; s < parts && s < max_parts; ++s)
                    if (!fillable_depth(std::min(h.bitsPerSample[pixel ? 0 : s], 0x7fffu))) return false;
                return true;
            });
    if (const int r = opkit::accept(st, fill_formats, *in, rules, op.in); r != 1) return r;
    op.width = int(in->dims[0]);
    const int height = int(in->dims[1]);
    const unsigned image = in->imageParts, masks = in->maskParts, total = op.in.parts;
    const bool pixel = op.in.pixel_interleave();

    // The colour space, and the colormap of a mapped image.
    QEngColor space = QEngColor(in->photometry);
    colour_ops::ColormapPtr cm;
    int components = 0;
    if (in->photometry == QENG_COLOR_BUILD_MAP)
        if (const int r = load_palette(st, in, cm, space, components); r != 1) return r;

    // Fill values: the lists, else black (0 where the colour space has none; for a palette
    // the entry nearest to it), masks and extra samples 0.
    std::uint32_t values[max_parts] = {};
    float black[max_parts] = {};
    if (cm && colors.empty()) {
        if (QEngGetBlackColor(space, 32, black) == 1)
            values[0] = std::uint32_t(nearest_index(cm.get(), black, std::max(QEngGetImageParts(space), 1)));
    } else {
        unsigned depths_of[max_parts] = {};
        for (unsigned s = 0; s < image; ++s) depths_of[s] = pixel ? op.in.depths[0] : op.in.depths[s];
        colour_values(colors, space, image, depths_of, values);
    }
    if (has_mask && !maskvalue.empty())
        for (unsigned s = 0; s < masks; ++s) values[image + s] = listed(maskvalue, s);
    if (has_omega && !omegavalues.empty())
        for (unsigned s = 0; s < in->extraParts; ++s) values[image + masks + s] = listed(omegavalues, s);

    // The samples filled.
    if (has_seps) {
        for (int n : seps) op.marked[std::clamp(n, 1, int(total)) - 1] = true;
    } else if (has_colors || (!has_mask && !has_omega)) {
        std::fill(op.marked, op.marked + image, true);
    }
    if (has_mask) std::fill(op.marked + image, op.marked + image + masks, true);
    if (has_oseps) {
        for (int n : oseps) op.marked[std::clamp(int(image + masks) + n, 1, int(total)) - 1] = true;
    } else {
        std::fill(op.marked + image + masks, op.marked + total, true);
    }
    for (unsigned s = 0; s < total; ++s)
        if (values[s] > largest_value) op.marked[s] = false;
    op.all = std::all_of(op.marked, op.marked + total, [](bool m) { return m; });
    op.exact = true;
    for (unsigned s = 0; s < op.in.separations; ++s)
        op.exact = op.exact && std::uint64_t(op.width) * op.in.parts_per_separation * op.in.depths[s] ==
                                   std::uint64_t(op.in.line_bytes[s]) * 8;
    op.outside = outside != 0;
    op.pattern_line = op.outside && op.all && op.exact;
    if (pixel) {
        const std::size_t per = std::size_t(op.in.parts) * op.in.depths[0];
        op.span_bytes[0] = op.all && per % 8 == 0 ? per / 8 : 0;
    } else {
        for (unsigned s = 0; s < op.in.separations; ++s)
            op.span_bytes[s] = op.in.depths[s] % 8 == 0 ? op.in.depths[s] / 8 : 0;
    }

    if (const int r = opkit::resolve_window(st, "", w, op.width, height, true, *in, op.win); r != 1) return r;
    if (op.in.separations == 1 && op.span_bytes[0] != 0 && (op.all || op.marked[0])) {
        // fill_span's clipping, once.
        const auto clip = [&](std::int64_t x) { return std::size_t(std::clamp<std::int64_t>(x, 0, op.width)); };
        const std::size_t x0 = clip(op.win.x), x1 = clip(std::int64_t(op.win.x) + op.win.width),
                          per = op.span_bytes[0];
        const std::size_t from[2] = {op.outside ? 0 : x0, x1},
                          to[2] = {op.outside ? x0 : std::max(x0, x1), std::size_t(op.width)};
        op.runs_known = true;
        op.runs = 0;
        for (unsigned k = 0; k < (op.outside ? 2u : 1u); ++k)
            if (to[k] > from[k]) {
                op.run_at[op.runs] = from[k] * per;
                op.run_bytes[op.runs++] = (to[k] - from[k]) * per;
            }
    }

    // The pattern line, and the mask line of a partly filled pixel.
    op.pattern.assign(op.in.total_bytes, 0);
    if (pixel) {
        if (fillPatternRow(int(total), op.width, int(op.in.depths[0]), values, op.pattern.data()) != 1)
            return refuse(st, msg::allocation, "Error allocating filling line.");
        if (!op.all) {
            std::uint32_t ones[max_parts] = {};
            for (unsigned s = 0; s < total; ++s) ones[s] = op.marked[s] ? 0xFFFF : 0;
            op.mask.assign(op.in.total_bytes, 0);
            if (fillPatternRow(int(total), op.width, int(op.in.depths[0]), ones, op.mask.data()) != 1)
                return refuse(st, msg::allocation, "Error allocating filling line.");
        }
    } else {
        for (unsigned s = 0; s < op.in.separations; ++s)
            if (fillPatternRow(1, op.width, int(op.in.depths[s]), &values[s], op.pattern.data() + op.in.offsets[s]) !=
                1)
                return refuse(st, msg::allocation, "Error allocating filling line.");
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    out->minimumChunk = std::uint32_t(op.in.total_bytes);
    if (out->preferredChunk == 0 && op.in.total_bytes <= 0xffffffffu / 32)
        out->preferredChunk = std::uint32_t(op.in.total_bytes * 32);

    if (!two) {
        b->workCallback.siso = work;
        return QEBase_SISO(b, in, out, 1);
    }
    QEngHeaderStruct& info = *headers[op.info_index];
    const char* names[1] = {has_name && field_name ? field_name.get() : "fwindow"};
    if (const int r = opkit::bind_info_fields(st, "", info, names, 1, &op.field); r != 1) return r;
    if (op.field.found && (op.field.type != 'f' || op.field.count != 4))
        return refuse(st, msg::input_format, "Error parsing window field, should be 4 doubles.");
    op.windows.reserve(16);
    op.ins[0] = headers[0];
    op.ins[1] = headers[1];
    op.outs[0] = out;
    b->workCallback.mvimvo = info_work;
    return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngFill(QEngArgv argv, QEngState** state) {
    return opkit::run_op<FillOp>(state, "fill", {begin_image}, [&](FillOp& op) { return init(op, argv); });
}

namespace {
constexpr int all_interleaves = 15;
}  // namespace

extern const QEngFuncDesc fill_descriptor = opkit::Describe("fill", "QEngFill", QEngFill)
                                                .args(fill_args)
                                                .inputs(-1)
                                                .synchronous(false)
                                                .interleaves(all_interleaves)
                                                .tests(fill_tests)
                                                .formats(fill_formats)
                                                .about("fills a rectangle with a color",
                                                       "file://${QE_RELEASE}/doc/xml/qeng/fill.xml")
                                                .categories(fill_categories);

}  // namespace imgforge::render
