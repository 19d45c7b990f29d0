// The grey skew analysis: the skew of a 1-, 8- or 16-bit grey page by a Hough-style
// projection. Dark/light transitions found along every lineStep-th scanline and down every
// pixelStep-th column vote into two tables of (gradient, offset) cells, one for
// near-vertical and one for near-horizontal structures; the gradient whose offsets vary
// most wins. The image streams through; one record ("gradient", "angle", "orientation")
// follows the last scanline. Exports the init point QEngSkewAngle.
//
// A column's comparison of a pixel with the one below it carries across chunk boundaries
// (the kinds of the last scanline's sampled pixels are kept), so the votes do not depend
// on how the image is chunked.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "toolkit/analysis/field_texts.h"
#include "toolkit/analysis/info_output.h"

namespace imgforge::toolkit::analysis {
namespace skewangle {
namespace {

// Turns the transitions of a page into votes and the votes into one skew record. init checks the
// arguments and the input header, lays out the grid of gradients and sizes the two tables. process
// then takes scanlines in order through scan_across and scan_down, which both report to vote. Once
// the header's full height has been received, emit takes the strongest row of each table from
// best_row and writes the record. SkewOp carries all state between calls.
constexpr char op_name[] = "QEngSkewAngle";
constexpr std::uint32_t max_side = 65535;
constexpr int max_cstep = 6;
// The vote tables of one page are capped; a tiny gradStep would ask for gigabytes.
constexpr std::uint64_t max_table_bytes = std::uint64_t(256) << 20;
constexpr std::size_t record_bytes = 24;
constexpr double degrees_per_radian = 57.29577951308232;

// A header of fewer than two dimensions is taken for none.
const opkit::InputRules skew_shape =
    opkit::InputRules().dimensions_text("QEngSkewAngle: could not find input header", {false, true, 0});

const char* const skew_args[] = {"gradRange:ff", "angleRange:ff", "gradStep:f", "angleStep:f", "cStep:i",
                                 "lineStep:i",   "pixelStep:i",   "threshold:i", "exclusion:f", "input:h",
                                 nullptr};
const char* const skew_formats[] = {
    "image(1,8,16) mask(0) omega(0) interleave(pixel,scanline) photometry(ClassGray) padding(*)", nullptr};
const char* const skew_categories[] = {"analyzers", nullptr};
const char* const skew_spaces[] = {"graylinear", "sGray", nullptr};
const int skew_depths[] = {1, 8, 16, -1};
// emit fills these fields by position, so their order and its f[0], f[1] and f[2] must change
// together.
const char* const record_fields[] = {"gradient:f", "angle:f", "orientation:i", nullptr};

// One vote table: a row of cells per gradient.
struct Space {
    // Added to each offset so that the steepest positive gradient, which subtracts the most, still
    // gives no negative cell.
    std::int64_t bias = 0;
    std::size_t row_cells = 0;
    std::vector<std::uint32_t> cells;
};

// init fixes the geometry and the grid; after that a scanline changes only the vote cells,
// next_line, last_kind and received. The ChunkOp must stay first, because op_of casts the state
// pointer back to this record.
struct SkewOp {
    opkit::ChunkOp c;
    int has_grad, has_angle, has_gstep, has_astep, has_cstep, has_line, has_pixel, has_thr, has_excl, has_input;
    double grad_lo, grad_hi, angle_lo, angle_hi, grad_step, angle_step, exclusion;
    int cstep, line_step, pixel_step, threshold;
    void* input;
    std::uint32_t width, height, bits;
    std::size_t line_bytes, pixel_bytes;  // a scanline; from one pixel's first sample to the next
    std::uint32_t band_y0, band_y1, band_x0, band_x1;
    bool excluding;
    int positive;  // P: gradients above 0 on the grid
    std::size_t gradients;
    double step;
    int fixed_bits;
    std::int64_t fixed_step;
    Space space[2];
    std::vector<std::uint32_t> next_line;  // per sampled column: the next scanline to compare
    std::vector<unsigned char> last_kind;  // per sampled column: the kind of the last scanline's pixel
    std::uint32_t received;
    bool emitted;
    InfoFields fields;
};

SkewOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<SkewOp*>(st)); }

// Both ranges must match, so the excluded area is a centred rectangle and the margins around it
// still vote. The upper ends are exclusive: a height of 100 with an exclusion of 0.5 leaves out
// scanlines 25 to 74 within the excluded columns.
bool excluded(const SkewOp& op, std::uint32_t line, std::uint32_t column) {
    return op.excluding && line >= op.band_y0 && line < op.band_y1 && column >= op.band_x0 && column < op.band_x1;
}

// One transition at position a along a scan on scan coordinate c.
void vote(SkewOp& op, int which, std::uint32_t a, std::uint32_t c) {
    Space& s = op.space[which];
    // Row 0 stands for the highest gradient, positive * step, and each further row for one step
    // less, so the offset grows by c * step from row to row. With step 0.125, positive 4, bias
    // 100, a 40 and c 100 the offsets run 90, 102, 115, which at cStep 2 are cells 22, 25 and 28.
    const double g0 = double(op.positive) * op.step;
    std::int64_t offset = std::int64_t(double(a) + double(s.bias) - double(c) * g0);
    const std::int64_t low = (std::int64_t(1) << op.fixed_bits) - 1;
    std::int64_t carry = 0;
    std::uint32_t* row = s.cells.data();
    for (std::size_t i = 0; i < op.gradients; ++i, row += s.row_cells) {
        // The tables are sized for every offset the grid can give; the check only guards
        // the rounding of the fixed-point step.
        const std::int64_t cell = offset >> op.cstep;
        if (cell >= 0 && std::size_t(cell) < s.row_cells) ++row[cell];
        // The fraction of the step is carried in the low fixed_bits bits: where a row adds 12.5,
        // the offset moves by 12 and then by 13. Without the mask below, the whole part would be
        // added again on the next row.
        carry += op.fixed_step * std::int64_t(c);
        offset += carry >> op.fixed_bits;
        carry &= low;
    }
}

// 1 for a dark (or set) pixel, 0 for a light one.
unsigned kind(const SkewOp& op, const unsigned char* line, std::uint32_t x) {
    // The leftmost pixel is the top bit of its byte, and the threshold plays no part at this
    // depth.
    if (op.bits == 1) return (line[x / 8] >> (7 - x % 8)) & 1u;
    if (op.bits == 8) return line[std::size_t(x) * op.pixel_bytes] < op.threshold ? 1u : 0u;
    const unsigned char* p = line + std::size_t(x) * op.pixel_bytes;
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v < op.threshold ? 1u : 0u;
}

// Compares pixels with a reference rather than with their neighbour. After a transition the
// reference jumps ahead, which limits the votes of one wide or noisy area: a transition at x 20
// with a pixelStep of 15 makes pixel 34 the reference and 35 the next one compared. An excluded
// transition moves the reference as well.
void scan_across(SkewOp& op, const unsigned char* line, std::uint32_t y) {
    const std::uint32_t w = op.width, skip = std::uint32_t(op.pixel_step);
    unsigned ref = kind(op, line, 0);
    std::uint32_t x = 1;
    while (x < w) {
        if (kind(op, line, x) == ref) {
            ++x;
            continue;
        }
        if (!excluded(op, y, x)) vote(op, 0, x, y);
        const std::uint64_t ref_x = std::uint64_t(x) + skip - 1;
        if (ref_x >= w) break;
        ref = kind(op, line, std::uint32_t(ref_x));
        x = std::uint32_t(ref_x) + 1;
    }
}

// The sampled columns of scanline y, compared with the scanline above.
void scan_down(SkewOp& op, const unsigned char* line, std::uint32_t y) {
    const std::uint32_t skip = std::uint32_t(op.line_step);
    std::size_t j = 0;
    for (std::uint32_t x = 0; x < op.width; x += std::uint32_t(op.pixel_step), ++j) {
        // The kind is stored before the early exit, so last_kind stays that of the scanline
        // directly above even while next_line holds comparisons back. With lineStep 15 a
        // transition at scanline 20 keeps the column silent until 35, which is then compared with
        // 34.
        const unsigned k = kind(op, line, x);
        const unsigned above = op.last_kind[j];
        op.last_kind[j] = static_cast<unsigned char>(k);
        if (y == 0 || y < op.next_line[j] || k == above) continue;
        if (!excluded(op, y, x)) vote(op, 1, y, x);
        // The reference moves to scanline y + lineStep - 1: the next comparison is of the
        // scanline after it with it.
        op.next_line[j] = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(y) + skip, 0xffffffffu));
    }
}

struct Best {
    double variance = 0;
    std::size_t row = 0;
};

// A transition adds one vote to each row, so the rows have nearly the same mean and the variance
// shows how tightly the votes gather. Eight votes in four cells give 12 when they share one cell
// and 0 when spread evenly. A tie keeps the earlier row, which has the higher gradient; an empty
// table returns variance 0.
Best best_row(const SkewOp& op, const Space& s) {
    Best b;
    const std::uint32_t* row = s.cells.data();
    for (std::size_t i = 0; i < op.gradients; ++i, row += s.row_cells) {
        std::uint64_t sum = 0;
        double squares = 0;
        for (std::size_t k = 0; k < s.row_cells; ++k) {
            sum += row[k];
            squares += double(row[k]) * double(row[k]);
        }
        const double n = double(s.row_cells), mean = double(sum) / n;
        const double var = squares / n - mean * mean;
        if (var > b.variance) b = Best{var, i};
    }
    return b;
}

int emit(QEngState* st, SkewOp& op) {
    const Best b0 = best_row(op, op.space[0]), b1 = best_row(op, op.space[1]);
    int orientation = 0;
    double gradient = 0;
    if (b1.variance > b0.variance) {
        orientation = 1;
        // The sign is turned because one rotation tilts horizontal and vertical edges with
        // opposite slopes in the two tables: a baseline along (1, 0.1) goes with an upright along
        // (-0.1, 1). Both tables thus report the same rotation alike.
        gradient = -(double(op.positive - std::int64_t(b1.row)) * op.step);
    } else if (b0.variance > 0) {
        gradient = double(op.positive - std::int64_t(b0.row)) * op.step;
    }
    if (gradient == 0) gradient = 0;  // no -0 in the record
    if (!opkit::reserve(op.c, record_bytes)) return fail(st, msg::allocation, 0, "Error allocating output chunk.");
    unsigned char* out = op.c.buffer;
    std::fill(out, out + record_bytes, 0);
    QEngInfoField* const* f = op.fields.get();
    QEngSetInfoFieldDouble(f[0], out, 0, gradient);
    QEngSetInfoFieldDouble(f[1], out, 0, std::atan(gradient) * degrees_per_radian);
    QEngSetInfoFieldInt(f[2], out, 0, orientation);
    if (QEngSetChunkFlags(st->outChunks, 0, QENG_CHUNK_LAST) != 1)
        return fail(st, msg::chunks, 0, "Error setting output chunk");
    if (QEngSetChunk(st->outChunks, 0, out, int(record_bytes), 1) != 1)
        return fail(st, msg::chunks, 0, "Error setting output chunk.");
    op.emitted = true;
    return 1;
}

int process(QEngState* st) {
    SkewOp& op = op_of(st);
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1)
        return fail(st, msg::chunks, 0, "Error getting input chunk");
    // The line count is cut to what can be used: none without data, no more than the whole lines
    // the bytes cover, and no more than the page still lacks. A chunk of 3 lines and 250 bytes at
    // 100 bytes a line yields 2.
    std::size_t n = lines > 0 && data != nullptr && bytes > 0 ? std::size_t(lines) : 0;
    n = std::min(n, bytes > 0 ? std::size_t(bytes) / op.line_bytes : 0);
    n = std::min<std::size_t>(n, op.height - op.received);
    const auto* line = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i, line += op.line_bytes) {
        const std::uint32_t y = op.received++;
        if (y % std::uint32_t(op.line_step) == 0) scan_across(op, line, y);
        // Runs on every scanline, unlike scan_across, because each comparison needs the scanline
        // directly above.
        scan_down(op, line, y);
    }
    if (op.received >= op.height && !op.emitted) return emit(st, op);
    if (QEngSetChunk(st->outChunks, 0, nullptr, 0, 0) != 1 || QEngSetChunkFlags(st->outChunks, 0, 0) != 1)
        return fail(st, msg::chunks, 0, "Error setting output chunk.");
    return 1;
}

int refuse(QEngState* st, const char* text) { return fail(st, msg::arguments, -1, "%s: %s", op_name, text); }

int init(SkewOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    // Defaults go in before parsing, which writes given values over them; the threshold has to
    // wait, as its default depends on the bit depth.
    op.grad_lo = -0.175;
    op.grad_hi = 0.175;
    op.grad_step = 0.0025;
    op.cstep = 2;
    op.line_step = 15;
    op.pixel_step = 15;
    op.exclusion = 0.6;
    if (opkit::parse_args(argv, skew_args,
                          {{&op.has_grad, &op.grad_lo, &op.grad_hi},
                           {&op.has_angle, &op.angle_lo, &op.angle_hi},
                           {&op.has_gstep, &op.grad_step},
                           {&op.has_astep, &op.angle_step},
                           {&op.has_cstep, &op.cstep},
                           {&op.has_line, &op.line_step},
                           {&op.has_pixel, &op.pixel_step},
                           {&op.has_thr, &op.threshold},
                           {&op.has_excl, &op.exclusion},
                           {&op.has_input, &op.input}}) != 1)
        return refuse(st, "Failed to initialize args");
    if (op.has_grad && op.has_angle) return refuse(st, "Only gradRange or angleRange could be defined but not both");
    constexpr double radians_per_degree = 0.017453292519943295;
    double lo = op.grad_lo, hi = op.grad_hi;
    if (op.has_angle) {
        lo = std::tan(op.angle_lo * radians_per_degree);
        hi = std::tan(op.angle_hi * radians_per_degree);
    }
    if (lo > hi) std::swap(lo, hi);
    // The range is widened to take in 0, so an unskewed page has its own row and neither count of
    // gradients can be negative; 0.1 to 0.175 becomes 0 to 0.175.
    if (lo > 0) lo = 0;
    if (hi < 0) hi = 0;
    // Written as a negated test so that a NaN, which fails both comparisons, is refused too.
    if (!(lo >= -1 && hi <= 1)) return refuse(st, op.has_angle ? "Illegal angleRange" : "Illegal gradRange");
    // angleStep wins when both steps are given, unlike the two ranges, which are refused together.
    double s = op.has_astep ? std::tan(op.angle_step * radians_per_degree) : op.grad_step;
    if (!(s > 0 && s <= 0.125)) return refuse(st, op.has_astep ? "Illegal angleStep" : "Illegal gradStep");
    if (op.cstep < 0 || op.cstep > max_cstep)
        return fail(st, msg::arguments, -1, "%s: Illegal cStep (0 <= cStep <= %1d)", op_name, max_cstep);
    // A step of 0 would never move the sampling on.
    if (op.line_step < 1) return refuse(st, "Illegal lineStep (1 <= lineStep)");
    if (op.pixel_step < 8) return refuse(st, "Illegal pixelStep (8 <= pixelStep)");

    if (!op.has_input || op.input == nullptr)
        return fail(st, msg::input_format, -1, "%s: could not find input headers array", op_name);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(op.input)[0];
    if (in == nullptr) return fail(st, msg::input_format, -1, "%s: could not find input header", op_name);
    if (in->compression != QENG_COMP_UNCOMPRESSED)
        return fail(st, msg::input_format, -1, "%s: can only support uncompressed images", op_name);
    opkit::Layout seen;
    if (const int r = opkit::accept(st, skew_formats, *in, skew_shape, seen); r != 1) return r;
    if (in->dims[0] > max_side)
        return fail(st, msg::input_format, -1, "Number of pixels per line too large (%1u > %1u)", in->dims[0], max_side);
    if (in->dims[1] > max_side)
        return fail(st, msg::input_format, -1, "Number of scanlines too large (%1u > %1u)", in->dims[1], max_side);
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.bits = in->bitsPerSample[0];
    const unsigned parts = in->imageParts + in->maskParts + in->extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS) return fail(st, msg::input_format, -1, "%s: could not find input header", op_name);
    const bool pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    // Under pixel interleave the first part's line already spans the samples of all parts;
    // otherwise a scanline is one row of each part in turn, of which only the first is read.
    op.line_bytes = static_cast<std::size_t>(opkit::bytes_before(*in, pixel ? 1u : parts));
    op.pixel_bytes = std::size_t(pixel ? parts : 1) * (op.bits / 8);
    // Rounded up to whole bytes: 100 pixels of 1 bit need 13. process divides by line_bytes and
    // kind reads up to the last pixel without a check, so both rely on the test that follows.
    const std::uint64_t need = (std::uint64_t(op.width) * op.bits * (pixel ? parts : 1) + 7) / 8;
    if (op.line_bytes == 0 || op.line_bytes < need)
        return fail(st, msg::input_format, -1, "%s: Line bytes of the input do not hold its pixels.", op_name);

    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFields(record_fields, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating header.");
    op.fields.reset(raw);
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", raw, 1, &out, msg::processing); r != 1) return r;
    op.c.headers[0] = out;
    out->bytesPerLine[0] = record_bytes;
    out->minimumChunk = out->preferredChunk = record_bytes;
    if (const int r = set_field_texts(st, out, record_fields); r != 1) return r;

    // By default anything below the highest value counts as dark: at 8 bits 254 is dark and 255
    // light. The depth is checked only at the end of init, so the test on bits also keeps the
    // shift in range.
    if (!op.has_thr) op.threshold = op.bits <= 16 ? int((1u << op.bits) - 1) : 65535;
    if (op.threshold < 0 || (op.bits == 8 && op.threshold > 255) || (op.bits == 16 && op.threshold > 65535))
        return refuse(st, "Illegal threshold value");
    if (!(op.exclusion >= 0 && op.exclusion < 1)) return refuse(st, "Illegal exclusion value");
    const double e = op.exclusion;
    op.excluding = e > 0;
    op.band_y0 = std::uint32_t(double(op.height) * (1 - e) * 0.5);
    op.band_y1 = op.height - op.band_y0;
    op.band_x0 = std::uint32_t((1 - e) * double(op.width) * 0.5);
    op.band_x1 = op.width - op.band_x0;

    op.step = s;
    // Both counts round toward zero, so the grid stays inside the range. From -0.25 to 0.5 in
    // steps of 0.125 there are 4 positive and 2 negative gradients, 7 rows with the one for 0.
    op.positive = int(hi / s);
    const int negative = int(-lo / s);
    op.gradients = std::size_t(op.positive) + std::size_t(negative) + 1;
    int exponent = 0;
    (void)std::frexp(s, &exponent);
    // Scales the step to 15 significant bits: 0.125 gives 17 fraction bits and a fixed step of
    // 16384.
    op.fixed_bits = 15 - exponent;
    op.fixed_step = std::int64_t(std::ldexp(s, op.fixed_bits));
    const double g0 = double(op.positive) * s, g_last = double(op.positive - std::int64_t(op.gradients) + 1) * s;
    const std::uint32_t sides[2][2] = {{op.height, op.width}, {op.width, op.height}};
    for (int k = 0; k < 2; ++k) {
        Space& sp = op.space[k];
        const double along = sides[k][0];
        sp.bias = std::int64_t(along * g0 + 0.5);
        // Room for the spread of offsets over the whole grid plus the extent of the scan itself.
        // With gradients from 0.5 down to -0.25, a page 100 wide and 200 high needs 150 + 100
        // offsets in table 0, which cStep 2 folds into 62 + 1 = 63 cells.
        sp.row_cells = ((std::size_t(std::int64_t((g0 - g_last) * along + 0.5)) + sides[k][1]) >> op.cstep) + 1;
        // Tested before the cells are allocated; the cap applies to each table on its own.
        const std::uint64_t bytes = std::uint64_t(sp.row_cells) * op.gradients * sizeof(std::uint32_t);
        if (bytes > max_table_bytes)
            return fail(st, msg::allocation, 0, "Error allocating Hough space[%1d] of %llu bytes", k,
                        static_cast<unsigned long long>(bytes));
        sp.cells.assign(sp.row_cells * op.gradients, 0u);
    }
    // Leaves room for the partial step at the right edge: 100 columns at a step of 15 are sampled
    // 7 times, and this gives 8.
    const std::size_t columns = op.width / std::uint32_t(op.pixel_step) + 2;
    op.next_line.assign(columns, 0u);
    op.last_kind.assign(columns, 0u);
    if (op.bits != 1 && op.bits != 8 && op.bits != 16)
        return fail(st, msg::input_format, -1, "%s: can not support image with %1d bit per pixel", op_name, int(op.bits));
    return 1;
}

}  // namespace
}  // namespace skewangle

extern "C" IMGFORGE_API int QEngSkewAngle(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<skewangle::SkewOp>(state, skewangle::process, [&](skewangle::SkewOp& op) {
        op.c.state.name = skewangle::op_name;
        return skewangle::init(op, argv);
    });
}

namespace skewangle {
extern const QEngFuncDesc descriptor = opkit::Describe("skewangle", "QEngSkewAngle", QEngSkewAngle)
                                           .args(skew_args)
                                           .color_spaces(skew_spaces)
                                           .bit_depths(skew_depths)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .formats(skew_formats)
                                           .about("calculates skew angle of a 1, 8, 16 bpp grayscale image, text in "
                                                  "slow scan direction",
                                                  nullptr)
                                           .categories(skew_categories);
}  // namespace skewangle

}  // namespace imgforge::toolkit::analysis
