// The tiled tone curve operation tiletrc: tone curves that vary over the image, one per
// tile of a grid, blended with three colour curves by the image toolkit's tiled-curve
// applier while the image streams through; "simple" applies only the colour curves by
// direct look-up. Grid, depth and curves come from an information record, the second
// input, whose data arrives before the image lines. Exports the init point QEngTileTrc.
//
// The state holds one start of the toolkit (QiInit at init, QiRelease when it ends) and
// reaches it only through its curve objects and appliers. The record is outside data: every
// count, depth, grid and knot run is checked before it sizes a curve or an applier, and a
// new applier is made for each image, since an applier walks one image from its first row.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/colour/colormap.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/maps.h"
#include "ops/tone/trc.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qi_curves.h"
#include "qi_image.h"
#include "qi_toolkit.h"

namespace imgforge::tone {
namespace {

constexpr int lowest_depth = 8;   // the applier's curves have 256 entries or a multiple
constexpr int highest_depth = 16;
// The tile curves of one grid; a record asking for more is refused before anything is
// allocated.
constexpr std::uint64_t max_grid_bytes = std::uint64_t{1} << 28;

void delete_grid(QiTileTRC* g) { QiTileTRCDelete(g); }
void delete_colour(QiColorTRC* c) { QiColorTRCDelete(c); }
void delete_apply(QiTileTRCApply* a) { QiTileTRCApplyDelete(a); }

// One QiInit of the toolkit, undone when the record ends.
struct ToolkitHold {
    bool held = false;
    ToolkitHold() noexcept = default;
    ToolkitHold(const ToolkitHold&) = delete;
    ToolkitHold& operator=(const ToolkitHold&) = delete;
    ~ToolkitHold() {
        if (held) QiRelease();
    }
};

struct TileTrcOp {
    opkit::OpHead head;
    ToolkitHold toolkit;
    // Arguments.
    int debug;
    int simple;
    int has_alpha;
    double alpha;
    int has_fields;
    opkit::List<char*> fields;
    int has_tile_name;
    opkit::Text tile_name;
    int has_knots_name;
    opkit::Text knots_name;
    int has_strips_name;
    opkit::Text strips_name;
    int has_input;
    void* input;

    // Layout.
    opkit::Layout in;
    unsigned image_parts;
    std::uint32_t width, height;
    bool scanline;
    bool gather;  // mask or extra planes, or padded image planes: lines go through work
    std::vector<std::uint8_t> work_in, work_out;
    int grey;        // the applier's colour space: QI_COLORSPACE_GRAY or RGB
    unsigned planes; // the image planes the applier maps: 1 grey, 3 colour

    // The record.
    bool info_mode;
    unsigned info_index;
    opkit::InfoBinding strips, bits, tiles, knots;
    opkit::InfoBinding colour[3];
    int colour_names;

    // Curves and appliers of the current image.
    opkit::Handle<QiTileTRC, delete_grid> grid;
    opkit::Handle<QiColorTRC, delete_colour> colour_trc;
    opkit::Handle<QiTileTRCApply, delete_apply> apply;
    unsigned simple_scale;  // 2^(b - 8)
    bool pass;
    bool ready;
    std::uint32_t line;
    QEngHeaderStruct* ins[3];
    QEngHeaderStruct* outs[2];
};

TileTrcOp& op_of(QEBase* b) { return opkit::op_of<TileTrcOp>(b); }

int begin_image(QEBase* b) {
    TileTrcOp& op = op_of(b);
    op.line = 0;
    op.ready = false;
    return 1;
}

// ---- Per line ------------------------------------------------------------------------------

void simple_line(TileTrcOp& op, std::uint8_t* out) {
    const unsigned c = op.simple_scale;
    for (unsigned p = 0; p < op.image_parts; ++p) {
        const std::int32_t* curve = QiColorTRCGetArray(op.colour_trc.get(), p);
        std::uint8_t* plane = out + op.in.offsets[p];
        if (c == 1)
            for (std::uint32_t x = 0; x < op.width; ++x) plane[x] = static_cast<std::uint8_t>(curve[plane[x]]);
        else
            for (std::uint32_t x = 0; x < op.width; ++x)
                plane[x] = static_cast<std::uint8_t>(curve[std::size_t(c) * plane[x]] / std::int32_t(c));
    }
}

// 1, or 0 with the toolkit's reason when the applier fails on the line.
int apply_line(TileTrcOp& op, std::uint8_t* in, std::uint8_t* out) {
    int r;
    if (!op.gather) {
        r = QiTileTRCApplyToByteChunk(op.apply.get(), 1, in, out);
    } else {
        for (unsigned p = 0; p < op.planes; ++p)
            std::memcpy(op.work_in.data() + std::size_t(p) * op.width, in + op.in.offsets[p], op.width);
        r = QiTileTRCApplyToByteChunk(op.apply.get(), 1, op.work_in.data(), op.work_out.data());
        // Only the planes the applier maps come back; the others are copies already.
        if (r == 0)
            for (unsigned p = 0; p < op.planes; ++p)
                std::memcpy(out + op.in.offsets[p], op.work_out.data() + std::size_t(p) * op.width, op.width);
    }
    if (r != 0)
        return fail(&op.head.base.state, msg::processing, 0, "QEngTileTRC: Curves failed at line %u: %s", op.line,
                    QiErrorGetLastErrorMessage());
    return 1;
}

int work(QEBase* b, unsigned char* in, unsigned char* out) {
    TileTrcOp& op = op_of(b);
    int r = 1;
    if (!op.pass && op.scanline && op.apply && !op.gather) {
        // The applier writes the whole line.
        r = apply_line(op, in, out);
    } else {
        if (in != out) std::memcpy(out, in, op.in.total_bytes);
        if (!op.pass && op.scanline) {
            if (op.apply)
                r = apply_line(op, out, out);
            else if (op.colour_trc)
                simple_line(op, out);
        }
    }
    ++op.line;
    return r;
}

// ---- The record ----------------------------------------------------------------------------

// The 32-bit integers a field holds (none unless it is an integer field).
std::uint64_t ints_held(const opkit::InfoBinding& f) {
    return f.found && f.type == 'i' ? std::min<std::uint64_t>(std::uint64_t(std::max(f.count, 0)), f.size / 4) : 0;
}

std::int32_t int_at(const unsigned char* record, const opkit::InfoBinding& f, std::uint64_t k) {
    std::int32_t v;
    std::memcpy(&v, record + f.offset + 4 * k, 4);
    return v;
}

int bad_record(TileTrcOp& op, const char* format, ...) __attribute__((format(printf, 2, 3)));
int bad_record(TileTrcOp& op, const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return fail(&op.head.base.state, msg::input_format, 0, "QEngTileTRC: %s", text);
}

int no_memory(TileTrcOp& op, const char* what, bool with_reason) {
    if (with_reason)
        QEngSetError(&op.head.base.state, 0, "tiletrc: QE-06: Error allocating memory for %s: %s", what,
                     QiErrorGetLastErrorMessage());
    else
        QEngSetError(&op.head.base.state, 0, "tiletrc: QE-06: Error allocating memory for %s", what);
    return 0;
}

// Expands tile's knot run, starting at pair `at` of the field, into curve (entries
// values); `at` moves past the run. 1, or 0 with the record refused.
int expand_run(TileTrcOp& op, const unsigned char* record, std::uint64_t tile, std::uint64_t& at,
               std::int32_t* curve, std::uint32_t entries) {
    const std::uint64_t pairs = ints_held(op.knots) / 2;
    const std::int64_t last = std::int64_t(entries) - 1;
    std::int64_t x = 0;
    double y = 0;
    for (std::uint32_t count = 0;; ++count, ++at) {
        if (at >= pairs)
            return bad_record(op, "The knot run of tile %llu has no end at %lld.", (unsigned long long)tile,
                              (long long)last);
        if (count == entries)
            return bad_record(op, "The knot run of tile %llu holds more than %u knots.", (unsigned long long)tile,
                              entries);
        const std::int64_t kx = int_at(record, op.knots, 2 * at);
        const double ky = int_at(record, op.knots, 2 * at + 1);
        if (kx < 0 || kx > last)
            return bad_record(op, "Knot x %lld of tile %llu is outside 0 to %lld.", (long long)kx,
                              (unsigned long long)tile, (long long)last);
        if (count == 0) {
            std::fill(curve, curve + kx, static_cast<std::int32_t>(ky));
            x = kx;
            y = ky;
        } else if (kx < x) {
            return bad_record(op, "Knot x %lld of tile %llu falls below %lld.", (long long)kx,
                              (unsigned long long)tile, (long long)x);
        } else if (kx > x) {
            // Between knots the values step linearly, each rounded half up from the running
            // value; a knot repeating an x is passed over (the first of an x wins).
            curve[x] = static_cast<std::int32_t>(y);
            const double step = (ky - y) / double(kx - x);
            double v = y;
            for (std::int64_t i = x + 1; i < kx; ++i) {
                v += step;
                curve[i] = static_cast<std::int32_t>(std::trunc(v + 0.5));
            }
            x = kx;
            y = ky;
        }
        if (x == last) {
            ++at;
            break;
        }
    }
    curve[last] = static_cast<std::int32_t>(y);
    return 1;
}

// Builds the curves and the applier of this image from the record. 1, or 0 with the
// message recorded.
int curves_from_record(TileTrcOp& op, const unsigned char* record) {
    op.apply.reset();
    op.colour_trc.reset();
    op.grid.reset();
    op.pass = false;
    if (!op.strips.found) {
        op.pass = true;
        return 1;
    }
    if (!op.bits.found) return bad_record(op, "The tile grid has no bits field.");
    const std::int32_t b = int_at(record, op.bits, 0);
    if (b < lowest_depth || b > highest_depth)
        return bad_record(op, "Curve depth %d is outside %d to %d bits.", b, lowest_depth, highest_depth);
    const std::uint32_t entries = std::uint32_t{1} << b;
    const std::int32_t across = int_at(record, op.strips, 0), down = int_at(record, op.strips, 1);
    if (across < 0 || down < 0) return bad_record(op, "A grid of %d x %d tiles is no grid.", across, down);
    const bool tiled = across > 0 && down > 0 && (op.knots.found || op.tiles.found);
    const std::uint64_t tiles = std::uint64_t(across) * std::uint64_t(down);
    if (tiled) {
        // A tile is at least a pixel each way (the applier asks for two), which bounds the
        // grid by the image before it is allocated.
        if (std::uint64_t(across) > op.width || std::uint64_t(down) > op.height ||
            tiles * entries * 4 > max_grid_bytes)
            return bad_record(op, "A grid of %d x %d tiles does not fit a %u x %u image.", across, down, op.width,
                              op.height);
    }

    // The colour curves: channel k from the k-th colour field (the last one for the rest).
    int last_found = -1;
    for (int k = 0; k < op.colour_names; ++k) {
        const opkit::InfoBinding& f = op.colour[k];
        if (!f.found) return bad_record(op, "The info record has no field %s.", op.fields[k]);
        if (ints_held(f) < entries)
            return bad_record(op, "Colour curve field %s holds fewer than %u integers.", op.fields[k], entries);
        last_found = k;
    }
    if (tiled && op.knots.found) {
        if (op.knots.type != 'i') return bad_record(op, "The knots field must hold integers.");
    } else if (tiled && op.tiles.type != 'i') {
        return bad_record(op, "The tile curve field must hold integers.");
    } else if (tiled && ints_held(op.tiles) < tiles * entries) {
        return bad_record(op, "The tile curve field holds %d values; a grid of %d x %d needs %llu.", op.tiles.count,
                          across, down, (unsigned long long)(tiles * entries));
    }

    op.colour_trc.reset(QiColorTRCNew(entries, 3));
    if (!op.colour_trc) return no_memory(op, "s->color_trc", false);
    for (std::uint32_t ch = 0; ch < 3; ++ch) {
        std::int32_t* dst = QiColorTRCGetArray(op.colour_trc.get(), ch);
        const opkit::InfoBinding& f = op.colour[std::min<int>(int(ch), last_found)];
        std::memcpy(dst, record + f.offset, std::size_t(entries) * 4);
    }

    if (tiled) {
        op.grid.reset(QiTileTRCNew(entries, std::uint32_t(across), std::uint32_t(down)));
        if (!op.grid) return no_memory(op, "s->trc", false);
        std::int32_t* values = op.grid->values;
        if (op.knots.found) {
            std::uint64_t at = 0;
            for (std::uint64_t t = 0; t < tiles; ++t)
                if (expand_run(op, record, t, at, values + t * entries, entries) != 1) return 0;
        } else {
            std::memcpy(values, record + op.tiles.offset, std::size_t(tiles * entries) * 4);
        }
        op.apply.reset(QiTileTRCApplyNew(op.grid.get(), float(op.alpha), op.colour_trc.get(), op.width, op.height,
                                         QI_LAYOUT_LINE, op.grey));
        if (!op.apply) return no_memory(op, "s->trc_apply", true);
        return 1;
    }
    if (op.simple) {
        // Looked up directly: a deeper curve's values pass the applier's byte range.
        op.simple_scale = entries >> 8;
        return 1;
    }
    op.apply.reset(
        QiTileTRCApplyNew(nullptr, float(op.alpha), op.colour_trc.get(), op.width, op.height, QI_LAYOUT_LINE, op.grey));
    if (!op.apply) return no_memory(op, "s->single_trc_apply", true);
    return 1;
}

// ---- Set-up --------------------------------------------------------------------------------

const char* const tiletrc_args[] = {"debug:",
                                    "simple:",
                                    "alpha:f",
                                    "fieldname_trc:#s",
                                    "fieldname_tile_trc:s",
                                    "fieldname_tile_trc_knots:s",
                                    "fieldname_strips:s",
                                    "input:h",
                                    nullptr};
const char* const tiletrc_formats[] = {
    "image(1,2,4,8,16,32) mask(1,2,4,8,16,32) omega(8) uniform(image) interleave(scanline) pad(*)",
    "image(1,2,4,8,16,32) mask(1,2,4,8,16,32) omega(1,2,4,8,16,32) interleave(pixel) pad(*)", nullptr};
const char* const tiletrc_categories[] = {"corrector", nullptr};
const int tiletrc_depths[] = {1, 2, 4, 8, 16, 32, -1};

const char* name_or(const opkit::Text& t, int given, const char* fallback) { return given && t ? t.get() : fallback; }

int bind_record(TileTrcOp& op, QEngHeaderStruct& info) {
    QEngState* st = &op.head.base.state;
    const char* names[7] = {name_or(op.strips_name, op.has_strips_name, "strips"), "bits",
                            name_or(op.tile_name, op.has_tile_name, "tile_trc"),
                            name_or(op.knots_name, op.has_knots_name, "tile_trc_knots"), nullptr, nullptr, nullptr};
    op.colour_names = std::min(op.fields.count(), 3);
    for (int k = 0; k < op.colour_names; ++k) names[4 + k] = op.fields[k];
    opkit::InfoBinding bound[7];
    if (const int r = opkit::bind_info_fields(st, "", info, names, 4 + op.colour_names, bound); r != 1) return r;
    const opkit::InfoBinding* first = nullptr;
    for (int k = 0; k < op.colour_names; ++k) {
        const opkit::InfoBinding& f = bound[4 + k];
        op.colour[k] = f;
        if (!f.found) continue;
        if (first == nullptr) first = &f;
        if (f.type != first->type || f.count != first->count) {
            fail(st, msg::input_format, 0, "Error parsing trc field, each trc must contain the same count and same type.");
            return 0;
        }
    }
    if (bound[0].found && (bound[0].type != 'i' || bound[0].count != 2))
        return opkit::refuse(st, msg::input_format, "Error parsing strips field, should be two integers.");
    if (bound[1].found && (bound[1].type != 'i' || bound[1].count != 1))
        return opkit::refuse(st, msg::input_format, "Error parsing bits field, should be one integer.");
    op.strips = bound[0];
    op.bits = bound[1];
    op.tiles = bound[2];
    op.knots = bound[3];
    return 1;
}

int init(TileTrcOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    QiInit(0, 0);
    op.toolkit.held = true;
    if (opkit::parse_args(argv, tiletrc_args,
                          {{&op.debug},
                           {&op.simple},
                           {&op.has_alpha, &op.alpha},
                           {&op.has_fields, &op.fields},
                           {&op.has_tile_name, &op.tile_name},
                           {&op.has_knots_name, &op.knots_name},
                           {&op.has_strips_name, &op.strips_name},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (!op.has_alpha) op.alpha = 0.65;

    QEngHeaderStruct* in = nullptr;
    if (const int r = take_info_inputs(st, op, in); r != 1) return r;
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    const char* depth_text = "Image must have a bit depth of 1, 2, 4, 8, 16 or 32 bits.";
    const opkit::InputRules refusals =
        opkit::InputRules()
            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL), "QEngTileTRC: Image is non-QEngine type")
            .dimensions_text("QEngTileTRC:  Expected two-dimensional image")
            .compression_text("QEngTileTRC:  Needs uncompressed image")
            .own_text(depth_text,
                      [](const QEngHeaderStruct& h) {
                          const unsigned d = h.bitsPerSample[0];
                          return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32;
                      })
            .interleave_text("QEngTileTRC: Image must be scanline or pixel interleaved")
            .parts_text("QEngTileTRC: Image has %llu parts; at most %d are taken.")
            .image_depth_text(depth_text)
            .mask_depth_text("QEngTileTRC: Mask parts must have 1, 2, 4, 8, 16 or 32 bits.")
            .omega_depth_text("QEngTileTRC: Omega parts must have 8 bits in a scanline-interleaved image.")
            .uniform_text("All input image channels must have the same bit depths.")
            .line_bytes_text("QEngTileTRC: Line bytes of the input do not hold its pixels");
    if (const int r = opkit::accept(st, tiletrc_formats, *in, refusals, op.in); r != 1) return r;
    if (in->photometry == QENG_COLOR_BUILD_MAP) {
        QEngColormap* loaded = nullptr;
        const int got = colour::load_colormap(in, &loaded);
        colour_ops::ColormapPtr cm(loaded);
        if (got < 0) throw std::bad_alloc();
        int channels = 0;
        if (got != 1 || QEngGetColormapData(cm.get(), nullptr, &channels, nullptr, nullptr, nullptr, nullptr) != 1 ||
            channels < 1)
            return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
    }
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.image_parts = std::min<unsigned>(in->imageParts, op.in.parts);
    op.scanline = !op.in.pixel_interleave();
    op.grey = in->photometry == QENG_COLOR_GRAY_LINEAR || in->photometry == QENG_COLOR_SLUM ? QI_COLORSPACE_GRAY
                                                                                           : QI_COLORSPACE_RGB;
    const bool curves = op.info_mode && op.has_fields && !op.fields.empty();
    op.pass = !curves;
    if (curves) {
        if (in->bitsPerSample[0] != 8) return opkit::refuse(st, msg::input_format, "QEngTileTRC: Curves apply to 8-bit samples only.");
        if (op.simple && op.image_parts != 1 && op.image_parts != 3)
            return opkit::refuse(st, msg::input_format, "QEngTileTRC: Simple mode needs one or three image parts.");
        // The applier reads one plane of a grey image and three of a colour one.
        if (!op.simple && op.scanline && op.image_parts < (op.grey == QI_COLORSPACE_GRAY ? 1u : 3u))
            return opkit::refuse(st, msg::input_format, "QEngTileTRC: A colour image needs three image parts.");
        bool padded = false;
        for (unsigned p = 0; p < op.image_parts && op.scanline; ++p) padded |= op.in.line_bytes[p] != op.width;
        // Straight from line to line only when the applier's planes are the whole line.
        op.planes = op.grey == QI_COLORSPACE_GRAY ? 1u : 3u;
        op.gather = op.scanline && (padded || op.in.parts != op.planes);
        if (op.gather) {
            op.work_in.assign(std::size_t(op.planes) * op.width, 0);
            op.work_out.assign(std::size_t(op.planes) * op.width, 0);
        }
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.in.total_bytes);
    if (op.info_mode) {
        if (curves)
            if (const int r = bind_record(op, *headers[op.info_index]); r != 1) return r;
        op.ins[0] = headers[0];
        op.ins[1] = headers[1];
        op.outs[0] = out;
        b->workCallback.mvimvo = info_work<TileTrcOp, curves_from_record, work>;
        return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
    }
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngTileTrc(QEngArgv argv, QEngState** state) {
    return opkit::run_op<TileTrcOp>(state, "tiletrc", {begin_image}, [&](TileTrcOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc tiletrc_descriptor =
    opkit::Describe("tiletrc", "QEngTileTrc", QEngTileTrc)
        .args(tiletrc_args)
        .bit_depths(tiletrc_depths)
        .inputs(-1)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(tiletrc_formats)
        .about("applies tone curves that vary over the image, one per tile of a grid",
               "file://${QE_RELEASE}/doc/xml/qeng/tiletrc.xml")
        .categories(tiletrc_categories);

}  // namespace imgforge::tone
