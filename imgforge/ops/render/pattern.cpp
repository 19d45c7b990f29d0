// The pattern operation: a test image made from its arguments alone (a constant, random
// values, a gaussian spot, an ellipse, a four-corner wedge, numbered cells, a grid,
// vertical stripes, soft edges, or a tile read from a text file), line by line on the
// single-output shape. Exports the init point QEngPattern.
//
// Every kind but the constant and the stripes computes one sample at a time into a line of
// 32-bit work values and packs it at the sample's depth; those two pack one source line at
// set-up and copy it. The kinds' value lists are read as groups: a kind that takes k values
// per sample reads the first value of every sample, then the second, and so on.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>
#include <charconv>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_sortpack.h"

namespace imgforge::render {
namespace {

using opkit::refuse;

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;
// The largest tile of the ascii kind, in values: 64 MiB of work values.
constexpr std::int64_t max_tile_values = std::int64_t{1} << 24;
// The widest line: packed lines of 64-bit samples of every part stay within 31 bits.
constexpr int max_width = 1 << 22;

// The order differs from that of the arguments, where softedge precedes ascii. init goes through
// its kinds table and does not cast an argument's place to this type.
enum class Kind { constant, random, gaussian, ellipse, wedge, rect, grid, lines, ascii, softedge };
// How the lines kind gets from its first width to its second: by a constant ratio, by one pixel a
// step, or by alternating the two widths.
enum class Stripes { geometric, equal, fixed };

// The first ten entries are the kinds, and init uses their places as indices into has and its
// tables. The whole list pairs by position with the variable lists passed to parse_args.
const char* const pattern_args[] = {"constant:#i", "random:#i",  "gaussian:#i", "ellipse:#i", "wedge:#i",
                                    "rect:#i",     "grid:#i",    "lines:#i",    "softedge:#i", "ascii:s",
                                    "radius:ii",   "center:ii",  "box:ii",      "border:ii",  "period:ii",
                                    "equal:",      "mask:i",     "dimensions:ii", "size:ii",  "resolution:ff",
                                    "thick:i",     "inch:",      "cm:",         "static:",    "bits:#i",
                                    "chunksize:i", "space:s",    "pbopacity:f", "alignment:i", "blobs:i",
                                    nullptr};
const char* const pattern_tests[] = {"pattern -wedge 0 255 255 0 -dimensions 512 512 : crc -expect 57792",
                                     "pattern -gaussian 0 255 255 255 0 0 -dimensions 512 512 : crc -expect 31808",
                                     nullptr};
const char* const pattern_categories[] = {"miscellaneous", nullptr};

// Set up once by init and read by the line routines. What changes from line to line is the work
// buffer, the row number and the counters of the rect kind.
struct PatternOp {
    opkit::OpHead head;
    Kind kind;
    Stripes stripes;
    int width, height;
    unsigned samples, masks;
    // Indexed by part: the samples come first, and the mask, if there is one, sits at index
    // samples.
    unsigned depth[max_parts];
    std::size_t bytes[max_parts], offset[max_parts];
    // Without a mask, mask_offset equals line_bytes, so the sample parts are always the bytes
    // before mask_offset.
    std::size_t line_bytes, mask_offset;
    std::int64_t values[max_parts][4];  // the kind's values of each sample
    std::int64_t top[max_parts];        // the largest value of each sample's depth
    std::vector<unsigned char> source;  // a whole line, for kinds whose lines are all alike
    std::vector<unsigned char> mask_part;
    std::vector<std::int32_t> work;     // one value a pixel
    std::uint32_t row;
    int cx, cy, rx, ry;                 // gaussian and ellipse
    int box_w, box_h, border_w, border_h;  // rect and grid
    int period[2];
    int thick;
    // The two factors of the gaussian, one per column and one per row; their product is the spot's
    // weight.
    std::vector<double> gx, gy;
    // Squared distances from the centre in units of the radii, one table per axis.
    std::vector<float> ex, ey;
    float eq;
    std::int64_t band_start[max_parts], running[max_parts];  // rect
    std::vector<std::int32_t> tile;
    int tile_cols, tile_rows;
};

PatternOp& op_of(QEBase* b) { return opkit::op_of<PatternOp>(b); }

// Truncates, so callers that want rounding add 0.5 first. The upper test comes before the
// conversion because converting a double outside the 64-bit range is undefined; with top at
// INT64_MAX the comparison value rounds up to 2^63, which >= still catches.
std::int64_t clamp_to(double v, std::int64_t top) {
    if (!(v > 0)) return 0;  // NaN too
    if (v >= double(top)) return top;
    return std::int64_t(v);
}

// Packs the work line as sample s's part, at dst.
void pack_to(PatternOp& op, unsigned s, unsigned char* dst) {
    const unsigned d = op.depth[s];
    std::memset(dst, 0, op.bytes[s]);  // alignment pad
    // Packs as many values as the work line holds, which is the image width from init on.
    QEngPackBits(op.work.data(), dst, int(d), op.work.size());
}

// Packs the work line into sample s's part of line.
void pack(PatternOp& op, unsigned s, unsigned char* line) { pack_to(op, s, line + op.offset[s]); }

// Keeps the low 32 bits. 4294967295 is stored as -1, which has the same bits, so a full 32-bit
// unsigned sample survives.
void put(PatternOp& op, std::size_t i, std::int64_t v) { op.work[i] = std::int32_t(std::uint32_t(std::uint64_t(v))); }

// ---- the kinds' line routines

void random_line(PatternOp& op, unsigned char* line) {
    for (unsigned s = 0; s < op.samples; ++s) {
        const std::int64_t a = op.values[s][0], b = op.values[s][1];
        // The two limits may be given in either order.
        const std::int64_t low = std::min(a, b), high = std::max(a, b);
        // The draws are taken as the 15-bit ones of the C library's classic generator.
        for (int i = 0; i < op.width; ++i) put(op, std::size_t(i), low + std::int64_t(std::rand() % 32768) * (high - low) / 32768);
        pack(op, s, line);
    }
}

// The first value is the surround and the second the peak. One radius from the centre along an
// axis the weight is about 0.607, so 0 and 255 give 155 there.
void gaussian_line(PatternOp& op, unsigned char* line) {
    const double gy = op.gy[op.row];
    for (unsigned s = 0; s < op.samples; ++s) {
        const double a = double(op.values[s][0]), b = double(op.values[s][1]);
        for (int i = 0; i < op.width; ++i) {
            put(op, std::size_t(i), clamp_to(a + 0.5 + (b - a) * gy * op.gx[std::size_t(i)], op.top[s]));
        }
        pack(op, s, line);
    }
}

void ellipse_line(PatternOp& op, unsigned char* line) {
    const int y = int(op.row);
    // The soft edge's half-width in units of f. As eq + 1 is rx^2 / ry^2, the second form comes to
    // 2 / ry, and rows beyond the vertical radius use 1 / ry. The default radius at 512 rows is
    // 170, which gives about 0.012.
    const float w = std::abs(y - op.cy) > op.ry ? 1.0f / float(op.ry)
                                                : 2.0f * std::sqrt(std::fabs(op.eq + 1.0f)) / float(op.rx);
    // The row's share of f, with the 1 already taken off, so that each pixel adds just its column
    // term.
    const float ey = op.ey[std::size_t(y)] - 1.0f;
    for (unsigned s = 0; s < op.samples; ++s) {
        const std::int64_t inside = op.values[s][0], outside = op.values[s][1];
        for (int i = 0; i < op.width; ++i) {
            const float f = ey + op.ex[std::size_t(i)];
            std::int64_t v;
            if (std::fabs(f) >= w) {
                v = f < 0 ? inside : outside;
            } else {
                // The weight of the inside value: 1 at the band's inner side, 0.5 on the curve, 0
                // at the outer side.
                const double t = double(1.0f - f / w) * 0.5;
                v = std::int64_t((1 - t) * double(outside) + t * double(inside));
            }
            put(op, std::size_t(i), v);
        }
        pack(op, s, line);
    }
}

// The four values are the corners top left, top right, bottom left and bottom right. Each row
// interpolates its two ends down the sides, then runs between them. The defaults 0 255 0 255 make
// a plain ramp from left to right.
void wedge_line(PatternOp& op, unsigned char* line) {
    const double y = double(op.row);
    // With a single row the divisor is 1 and y is 0, so the top corners alone count.
    const double rows = op.height > 1 ? double(op.height - 1) : 1.0;
    for (unsigned s = 0; s < op.samples; ++s) {
        const auto& v = op.values[s];
        const double start = double(v[0]) + double(v[2] - v[0]) / rows * y;
        const double end = double(v[1]) + double(v[3] - v[1]) / rows * y;
        // Kept apart because the general form would divide by width - 1, which is 0 here.
        if (op.width == 1) {
            put(op, 0, clamp_to(start + 0.5, op.top[s]));
        } else {
            const double span = end - start, last = double(op.width - 1);
            for (int i = 0; i < op.width; ++i) put(op, std::size_t(i), clamp_to(start + 0.5 + double(i) * span / last, op.top[s]));
        }
        pack(op, s, line);
    }
}

// Draws cells whose value grows by step from one to the next, left to right and then band by band.
// The first value of a sample is the step, the second the border.
void rect_line(PatternOp& op, unsigned char* line) {
    // The box includes its border in this kind: 64 with a border of 2 leaves 62 pixels inside and
    // repeats every 64.
    const int inner_h = std::max(op.box_h - op.border_h, 0), inner_w = std::max(op.box_w - op.border_w, 0);
    // At least 1, as both are used as divisors of a remainder.
    const int rows = std::max(op.border_h + inner_h, 1), cols = std::max(op.border_w + inner_w, 1);
    const int at = int(op.row % std::uint32_t(rows));
    for (unsigned s = 0; s < op.samples; ++s) {
        const std::int64_t step = op.values[s][0], border = op.values[s][1];
        if (at < op.border_h) {
            std::fill(op.work.begin(), op.work.end(), std::int32_t(border));
        } else {
            // Every row of a band starts from the same value, which is what makes the cells solid
            // from top to bottom.
            std::int64_t colour = op.band_start[s];
            for (int i = 0; i < op.width; ++i) {
                const int x = i % cols;
                put(op, std::size_t(i), x < op.border_w ? border : colour);
                // A cell counts when its last column is reached. One cut off by the right edge
                // does not, so its value comes again at the start of the next band.
                if (x == cols - 1) {
                    colour += step;
                    // Wraps past the largest value of the depth: at 8 bits, 250 plus a step of 10
                    // becomes 4.
                    if (colour > op.top[s]) colour = colour - op.top[s] - 1;
                }
            }
            op.running[s] = colour;
            // Only the last row of a band hands its count on. With a width of 512, cells of 64 and
            // a step of 1, the first band shows 0 to 7 and the next starts at 8.
            if (at == rows - 1) op.band_start[s] = colour;
        }
        pack(op, s, line);
    }
}

void grid_line(PatternOp& op, unsigned char* line) {
    // Here the box does not include the border, unlike in the rect kind: 64 and 2 repeat every 66
    // pixels. The rules lie along the top and left of each cell.
    const int rows = std::max(op.border_h + op.box_h, 1), cols = std::max(op.border_w + op.box_w, 1);
    const bool on_line = int(op.row % std::uint32_t(rows)) < op.border_h;
    for (unsigned s = 0; s < op.samples; ++s) {
        const std::int64_t cell = op.values[s][0], rule = op.values[s][1];
        for (int i = 0; i < op.width; ++i) put(op, std::size_t(i), on_line || i % cols < op.border_w ? rule : cell);
        pack(op, s, line);
    }
}

// One ramp from a to b over n pixels, starting at pixel from and cut to the line.
void ramp(PatternOp& op, int from, int n, double a, double b, std::int64_t top) {
    for (int i = 0; i < n; ++i) {
        const int x = from + i;
        if (x < 0 || x >= op.width) continue;
        // Both ends are reached: with n = 50, i = 0 gives a and i = 49 gives b. A ramp of one
        // pixel takes a, which avoids dividing by 0.
        const double v = n > 1 ? a + 0.5 + double(i) * (b - a) / double(n - 1) : a + 0.5;
        put(op, std::size_t(x), clamp_to(v, top));
    }
}

void softedge_line(PatternOp& op, unsigned char* line) {
    const int y = int(op.row), t = op.thick, w = op.width, h = op.height;
    for (unsigned s = 0; s < op.samples; ++s) {
        const double lo = double(op.values[s][0]), hi = double(op.values[s][1]);
        const double step = (hi - lo) / double(t > 1 ? t - 1 : 1);
        // The value the row has between its two side ramps. With a thickness of 50 and 0 to 255 it
        // rises by about 5.2 a row, so row 10 has 52 and row 49 the full 255.
        double level = hi;
        // The top edge is tested first, so it wins on an image too short for both ramps.
        if (y < t) level = lo + step * double(y);
        else if (y > h - t) level = lo + step * double(h - y - 1);
        // Every span is cut to the line, so an image narrower than two ramps never writes
        // past it; the right ramp, made last, wins where they overlap.
        ramp(op, 0, t, lo, level, op.top[s]);
        const std::int64_t flat = clamp_to(level + 0.5, op.top[s]);
        for (int x = std::max(t, 0); x < w - t; ++x) put(op, std::size_t(x), flat);
        ramp(op, w - t, t, level, lo, op.top[s]);
        pack(op, s, line);
    }
}

void ascii_line(PatternOp& op, unsigned char* line) {
    // The tile repeats in both directions through the two remainders. read_tile has made sure that
    // neither count is 0.
    const std::int32_t* r = op.tile.data() + std::size_t(op.row % std::uint32_t(op.tile_rows)) * std::size_t(op.tile_cols);
    for (int i = 0; i < op.width; ++i) op.work[std::size_t(i)] = r[i % op.tile_cols];
    // The tile holds one value per pixel, so each sample gets the same picture, packed at its own
    // depth.
    for (unsigned s = 0; s < op.samples; ++s) pack(op, s, line);
}

// The kind's routine writes the sample parts, the ready-made mask part is then copied behind them,
// and the row moves on last because the routines read it. Lines must therefore be asked for in
// order.
int line_work(QEBase* b, unsigned char* line) {
    PatternOp& op = op_of(b);
    switch (op.kind) {
    case Kind::constant:
    // The copy stops at the mask, which the common code below adds.
    case Kind::lines: std::memcpy(line, op.source.data(), op.mask_offset); break;
    case Kind::random: random_line(op, line); break;
    case Kind::gaussian: gaussian_line(op, line); break;
    case Kind::ellipse: ellipse_line(op, line); break;
    case Kind::wedge: wedge_line(op, line); break;
    case Kind::rect: rect_line(op, line); break;
    case Kind::grid: grid_line(op, line); break;
    case Kind::ascii: ascii_line(op, line); break;
    case Kind::softedge: softedge_line(op, line); break;
    }
    if (op.masks > 0) std::memcpy(line + op.mask_offset, op.mask_part.data(), op.mask_part.size());
    ++op.row;
    return 1;
}

// Rewinds the row and the rect kind's counts, so that its cells start from 0 again in each image.
// The random kind is not reseeded.
int begin_image(QEBase* b) {
    PatternOp& op = op_of(b);
    op.row = 0;
    std::fill(std::begin(op.band_start), std::end(op.band_start), 0);
    std::fill(std::begin(op.running), std::end(op.running), 0);
    return 1;
}

// ---- set-up

// The stripes of the lines kind, one value a pixel: 0 for the first value, 1 the second.
std::vector<unsigned char> stripes(const PatternOp& op) {
    const int w = op.width, c = op.period[0], d = op.period[1];
    // Starts at 1, so pixels that no stripe reaches keep the second value.
    std::vector<unsigned char> which(std::size_t(w), 1);
    // The ratio between one stripe width and the next, chosen so that widths running from c to d
    // roughly fill the line.
    const double t = 1.0 - double(c - d) / double(w);
    Stripes mode = op.stripes;
    double n = 0;
    // Happens when c equals d. The logarithm of 1 is 0 and would be a divisor in the other branch,
    // so equal widths are laid as fixed ones.
    if (t == 1.0) {
        mode = Stripes::fixed;
        n = std::round(double(w) / double(d));
    } else {
        n = std::round(std::fabs(std::log(double(d) / double(c)) / std::log(std::fabs(t))));
    }
    // No line holds more stripes than pixels; a ratio near 1 asks for ever narrower ones.
    const std::int64_t count = std::isfinite(n) ? std::int64_t(std::min(n, 2.0 * w + 2)) : 0;
    std::int64_t x = 0;
    // Appends one stripe and cuts it at the end of the line, so the callers need not check the
    // space left.
    auto lay = [&](std::int64_t width, unsigned char v) {
        for (std::int64_t k = 0; k < width && x < w; ++k) which[std::size_t(x++)] = v;
    };
    if (mode == Stripes::fixed) {
        // Ends because init refuses widths below 1, which makes each round advance x.
        while (x < w) {
            lay(c, 0);
            lay(d, 1);
        }
    } else if (mode == Stripes::equal) {
        // The width stops at d; its divisor goes on moving.
        std::int64_t s = c, f = 2 * std::int64_t(c);
        const std::int64_t dir = d > c ? 1 : d < c ? -1 : 0;
        for (std::int64_t k = 0; k < count && x < w; ++k) {
            // f goes on falling when d is below c, so it can reach 0 or less; the test keeps it
            // from being used as a divisor then.
            const std::int64_t repeats = f > 0 ? (w / count) / f : 0;
            for (std::int64_t r = 0; r < repeats && x < w; ++r) {
                lay(s, 0);
                lay(s, 1);
            }
            if (s != d) s += dir;
            f += 2 * dir;
        }
    } else {
        // The first two stripes both have width c, and the ratio applies from the third on. For c
        // = 10, d = 20 and w = 100, t is 1.1 and the count 7: the widths are 10, 10, 11, 12, 13,
        // 15 and 16. They cover 87 pixels, and the other 13 keep the second value.
        for (std::int64_t k = 0; k < count && x < w; k += 2) {
            auto width = [&](std::int64_t j) {
                return j < 2 ? std::int64_t(c) : std::int64_t(std::round(double(c) * std::pow(std::fabs(t), double(j - 1))));
            };
            lay(width(k), 0);
            if (k + 1 < count) lay(width(k + 1), 1);
        }
    }
    return which;
}

// Reads an ascii tile: the column and row counts, then that many values, in decimal.
int read_tile(PatternOp& op, const char* name) {
    QEngState* st = &op.head.base.state;
    // A folder opens and reads as no values.
    const SmallFile file = read_small_file_checked(name);
    if (file.fault == SmallFile::Fault::open) return refuse(st, msg::processing, "Could not open ascii file.");
    const std::string& text = file.bytes;
    const char* p = text.data();
    const char* const end = p + text.size();
    // Reads the next whole number past any white space. It fails at the end of the text, at
    // anything that is not a number, and at one that does not fit 32 bits.
    auto next = [&](std::int64_t& v) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
        // from_chars does not accept a leading plus sign, so it is stepped over here.
        if (p < end && *p == '+') ++p;
        std::int32_t n = 0;
        const auto r = std::from_chars(p, end, n);
        if (r.ec != std::errc()) return false;
        p = r.ptr;
        v = n;
        return true;
    };
    // Each count fits 32 bits, so their product cannot overflow in 64 bits before it is held
    // against the cap.
    std::int64_t cols = 0, rows = 0;
    // A tile of no values, more than the cap, or fewer values than its counts promise.
    if (!next(cols) || !next(rows) || cols < 1 || rows < 1 || cols * rows > max_tile_values)
        return refuse(st, msg::processing, "Invalid size in ascii file.");
    // The values are taken as they come, so a short file with large counts never makes
    // a large tile.
    op.tile.reserve(std::size_t(std::min<std::int64_t>(cols * rows, std::int64_t(text.size() / 2 + 1))));
    for (std::int64_t k = 0; k < cols * rows; ++k) {
        std::int64_t n = 0;
        if (!next(n)) return refuse(st, msg::processing, "Invalid size in ascii file.");
        op.tile.push_back(std::int32_t(n));
    }
    op.tile_cols = int(cols);
    op.tile_rows = int(rows);
    return 1;
}

// The number of bits a value needs (0 for 0; a negative one takes all 32).
unsigned bit_length(std::int64_t v) {
    if (v < 0) return 32;
    // 255 gives 8 and 256 gives 9, the border at which init moves from 8 to 16 bits.
    unsigned n = 0;
    while (v > 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

bool packable(int bits) { return (bits >= 1 && bits <= 16) || bits == 32 || bits == 64; }

// The order matters: the kind decides how the lists are read, the values decide the depths, the
// depths decide the line layout, and the layout is needed for the header and the packed lines.
int init(PatternOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    // Indexed by the argument's place in pattern_args. There are nine lists for ten kinds because
    // the tenth, ascii, takes a file name.
    int has[10] = {};
    opkit::List<int> lists[9];
    opkit::Text ascii, space;
    int h_radius = 0, h_center = 0, h_box = 0, h_border = 0, h_period = 0, equal = 0, h_mask = 0, h_dims = 0,
        h_size = 0, h_res = 0, h_thick = 0, inch = 0, cm = 0, fixed = 0, h_bits = 0, h_chunk = 0, h_space = 0,
        h_opacity = 0, h_align = 0, h_blobs = 0;
    int radius[2] = {}, center[2] = {}, box[2] = {}, border[2] = {}, period[2] = {}, dims[2] = {}, size[2] = {};
    int mask = 0, thick = 50, chunk = 32, align = 0, blobs = 0;
    double res[2] = {}, opacity = 1.0;
    opkit::List<int> bits;
    if (opkit::parse_args(argv, pattern_args,
                          {{&has[0], &lists[0]},
                           {&has[1], &lists[1]},
                           {&has[2], &lists[2]},
                           {&has[3], &lists[3]},
                           {&has[4], &lists[4]},
                           {&has[5], &lists[5]},
                           {&has[6], &lists[6]},
                           {&has[7], &lists[7]},
                           {&has[8], &lists[8]},
                           {&has[9], &ascii},
                           {&h_radius, &radius[0], &radius[1]},
                           {&h_center, &center[0], &center[1]},
                           {&h_box, &box[0], &box[1]},
                           {&h_border, &border[0], &border[1]},
                           {&h_period, &period[0], &period[1]},
                           {&equal},
                           {&h_mask, &mask},
                           {&h_dims, &dims[0], &dims[1]},
                           {&h_size, &size[0], &size[1]},
                           {&h_res, &res[0], &res[1]},
                           {&h_thick, &thick},
                           {&inch},
                           {&cm},
                           {&fixed},
                           {&h_bits, &bits},
                           {&h_chunk, &chunk},
                           {&h_space, &space},
                           {&h_opacity, &opacity},
                           {&h_align, &align},
                           {&h_blobs, &blobs}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");

    QEHdrMethods methods{};
    // Asking for blobs switches to another header manager and, further down, adds a third
    // dimension.
    if (QEHdrGetManager_Str(h_blobs ? "image-ext" : "internal", h_blobs ? "1.0" : "2.1", &methods) != 1)
        return refuse(st, msg::allocation, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    // A manager that is found fails to make a header only when memory runs out.
    if (QEHdrCreateHeader(methods, &made) != 1 || made == nullptr) return refuse(st, msg::allocation, "Error creating header.");
    op.head.out_header = made;
    QEngHeaderStruct& h = *made;

    // dimensions wins over size, and 512 x 512 applies without either.
    op.width = h_dims ? dims[0] : h_size ? size[0] : 512;
    op.height = h_dims ? dims[1] : h_size ? size[1] : 512;
    if (op.width < 1 || op.height < 1 || op.width > max_width)
        return fail(st, msg::arguments, -1, "Invalid dimensions %d x %d.", op.width, op.height);
    const int w = op.width, hh = op.height;
    op.cx = h_center ? center[0] : w / 2;
    op.cy = h_center ? center[1] : hh / 2;
    // A radius of 0 (given, or of an image under three pixels) counts as 1: the tables divide by it.
    op.rx = std::max(h_radius ? radius[0] : w / 3, 1);
    op.ry = std::max(h_radius ? radius[1] : hh / 3, 1);
    op.box_w = h_box ? box[0] : 64;
    op.box_h = h_box ? box[1] : 64;
    op.border_w = h_border ? border[0] : 2;
    op.border_h = h_border ? border[1] : 2;
    // The equal switch wins when both are given; the variable fixed is the one bound to "static".
    op.stripes = equal ? Stripes::equal : fixed ? Stripes::fixed : Stripes::geometric;
    op.thick = thick;
    op.period[0] = period[0];
    op.period[1] = period[1];
    const QEngColor colour = h_space ? QEngStr2Clr(space.get()) : QENG_COLOR_UNKNOWN;

    // The first kind given, ascii before softedge; k is its argument's place.
    static constexpr int precedence[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 8};
    static constexpr Kind kinds[] = {Kind::constant, Kind::random, Kind::gaussian, Kind::ellipse, Kind::wedge,
                                     Kind::rect,     Kind::grid,   Kind::lines,    Kind::softedge, Kind::ascii};
    int k = -1;
    // Keeps the first hit in the order of precedence; further kinds given along with it are
    // ignored.
    for (int p : precedence)
        if (k < 0 && has[p]) k = p;
    if (k < 0) return refuse(st, msg::arguments, "Missing operation to perform.");
    op.kind = kinds[k];

    // Values per sample, and the kind's defaults.
    static constexpr int per_sample[] = {1, 2, 2, 2, 4, 2, 2, 2, 2, 0};
    static constexpr std::int64_t defaults[][4] = {{0}, {0, 255}, {0, 255}, {0, 255}, {0, 255, 0, 255},
                                                   {0, 255}, {0, 255}, {0, 255}, {0, 255}, {0}};
    const int per = per_sample[k];
    int listed = 0;  // samples the list gives
    // This list is read in pairs, lo hi for one sample after another, unlike the grouped lists of
    // the other kinds. That is why it has its own count and its own branch when the values are
    // copied.
    if (op.kind == Kind::softedge) {
        const opkit::List<int>& l = lists[8];
        if (l.count() % 2 != 0)
            return refuse(st, msg::processing, "Invalid number of softedge parameters. Should be a multiple of 2.");
        listed = l.count() / 2;
        for (int j = 0; j < listed; ++j)
            if (l[2 * j + 1] < l[2 * j])
                return refuse(st, msg::processing, "-softedge parameters must be in the order lo hi lo hi ... .");
    } else if (per > 0) {
        // Whole groups only: five values for a kind that takes two give two samples, and the fifth
        // is not read. A list shorter than one group gives 0, and the defaults apply.
        listed = lists[k].count() / per;
    }
    if (op.kind == Kind::lines && (!h_period || period[0] < 1 || period[1] < 1))
        return refuse(st, msg::arguments, "The lines pattern needs a period of two widths of at least one pixel.");

    const int parts = colour != QENG_COLOR_UNKNOWN ? QEngGetImageParts(colour) : -1;
    // A named space with a known number of parts decides the sample count; otherwise the list
    // does, with at least one sample.
    const int samples = parts > 0 ? parts : std::max(listed, 1);
    if (samples + (h_mask ? 1 : 0) > int(max_parts))
        return fail(st, msg::arguments, -1, "The pattern has %d samples; at most %u are taken.", samples, max_parts - 1);
    op.samples = unsigned(samples);
    op.masks = h_mask ? 1 : 0;
    for (unsigned s = 0; s < op.samples; ++s) {
        // Samples beyond the list repeat its last one, and with no sample listed from is -1, which
        // leaves the defaults. For 0 255 255 255 0 0 the three samples get 0 to 255, 255 to 0 and
        // 255 to 0.
        const int from = std::min(int(s), listed - 1);
        for (int j = 0; j < 4; ++j) {
            std::int64_t v = defaults[k][j];
            if (from >= 0 && op.kind == Kind::softedge && j < 2) v = lists[8][2 * from + j];
            else if (from >= 0 && j < per) v = lists[k][j * listed + from];
            op.values[s][j] = v;
        }
    }
    if (op.kind == Kind::ascii)
        if (const int r = read_tile(op, ascii.get()); r != 1) return r;

    // Depths: given, with every value in range, or the least of 8 and 16 bits that holds them.
    std::int64_t largest = 0;
    // One maximum over all samples, so without a bits list they share a depth. The ascii kind
    // takes no listed values and is measured by its tile below.
    for (unsigned s = 0; s < op.samples; ++s)
        for (int j = 0; j < std::max(per, 1); ++j) largest = std::max<std::int64_t>(largest, bit_length(op.values[s][j]));
    if (op.kind == Kind::ascii)
        for (std::int32_t v : op.tile) largest = std::max<std::int64_t>(largest, bit_length(v));
    for (unsigned s = 0; s < op.samples + op.masks; ++s) {
        unsigned d = 0;
        if (h_bits && !bits.empty()) {
            // A short list repeats its last depth, and the mask takes the entry after the samples:
            // 8 16 with three samples and a mask gives 8, 16, 16, 16.
            const int given = bits[std::min(int(s), bits.count() - 1)];
            if (!packable(given)) return fail(st, msg::arguments, -1, "Bits per sample of %d cannot be packed.", given);
            d = unsigned(given);
        } else if (s == op.samples) {
            d = bit_length(mask) <= 8 ? 8 : 16;
        } else {
            d = largest <= 8 ? 8 : 16;
        }
        op.depth[s] = d;
        // A shift by 64 would be undefined and one by 63 would overflow, so the widest depth takes
        // the largest 64-bit value. At 8 bits this is 255.
        op.top[s] = d >= 63 ? INT64_MAX : (std::int64_t{1} << d) - 1;
    }
    if (h_bits && !bits.empty() && op.kind != Kind::ascii)
        for (unsigned s = 0; s < op.samples; ++s)
            for (int j = 0; j < (op.kind == Kind::softedge ? 2 : per); ++j)
                if (op.values[s][j] < 0 || op.values[s][j] > op.top[s])
                    return fail(st, msg::processing, -1, "Pixel values must be between 0 and %lld",
                                static_cast<long long>(std::min<std::int64_t>(op.top[s], INT32_MAX)));

    // The header.
    h.dims[0] = std::uint32_t(w);
    h.dims[1] = std::uint32_t(hh);
    h.dimCount = h_blobs ? 3 : 2;
    if (h_blobs) h.dims[2] = std::uint32_t(blobs);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.compression = 0;
    h.photometry = colour != QENG_COLOR_UNKNOWN ? colour
                   : samples == 1              ? QENG_COLOR_GRAY_LINEAR
                   : samples == 3              ? QENG_COLOR_RGB_LINEAR
                   : samples == 4              ? QENG_COLOR_CMYK_LINEAR
                                               : QENG_COLOR_MULTI_PART;
    h.imageParts = op.samples;
    h.maskParts = op.masks;
    h.extraParts = 0;
    const unsigned all = op.samples + op.masks;
    int depths[max_parts] = {}, line[max_parts] = {};
    for (unsigned s = 0; s < all; ++s) depths[s] = int(op.depth[s]);
    if (align < 0) return fail(st, msg::arguments, -1, "Invalid alignment %d.", align);
    // Fills line with each part's bytes and returns their sum; both are corrected below for depths
    // of 9 to 15 bits.
    int total = QEngCalcAlignedBytesArray(line, align, int(all), depths, w);
    if (total <= 0) return fail(st, msg::arguments, -1, "Invalid dimensions %d x %d.", w, hh);
    // Samples of 9 to 15 bits pack in whole 16-bit words, which may need a byte more than
    // the bits alone: their parts' lines hold the words.
    for (unsigned s = 0; s < all; ++s)
        if (op.depth[s] > 8 && op.depth[s] < 16) {
            // Three pixels at 12 bits are 36 bits, or 5 bytes, but take three 16-bit words, so 6
            // bytes.
            const std::int64_t words = (std::int64_t{w} * op.depth[s] + 15) / 16 * 2;
            // Rounds up to the alignment again: 6 bytes at an alignment of 4 become 8.
            const std::int64_t bytes = align > 1 ? (words + align - 1) / align * align : words;
            // Adjusts the sum by the difference, so that it still equals the parts' lengths taken
            // together.
            total += int(bytes - line[s]);
            line[s] = int(bytes);
        }
    std::size_t at = 0;
    for (unsigned s = 0; s < all; ++s) {
        h.bitsPerSample[s] = op.depth[s];
        h.bytesPerLine[s] = std::uint32_t(line[s]);
        op.bytes[s] = std::size_t(line[s]);
        // The parts lie one after another in a line, and the mask, having the last index, comes at
        // the end.
        op.offset[s] = at;
        at += op.bytes[s];
    }
    op.line_bytes = std::size_t(total);
    op.mask_offset = op.masks > 0 ? op.offset[op.samples] : op.line_bytes;
    h.alignment = std::uint32_t(align);
    h.minimumChunk = std::uint32_t(total);
    // Multiplied in 64 bits and capped, because a large chunk count times a long line can pass the
    // header's 32-bit field. A count below 1 is taken as one line.
    const std::uint64_t preferred = std::uint64_t(std::max(chunk, 1)) * std::uint64_t(total);
    h.preferredChunk = std::uint32_t(std::min<std::uint64_t>(preferred, 0xffffffffu));
    // Only the centimetre flag counts: inches are the unit without it.
    (void)inch;
    // An opacity of 1 is not recorded, even when it was given.
    if (h_opacity && opacity != 1.0) {
        h.rest = QEHdrSetHeaderDoubles(h.rest, "Pasteboard", "opacity", &opacity, 1, 1);
        if (h.rest == nullptr) return refuse(st, msg::allocation, "Error creating header.");
    }
    if (h_res) {
        // The second resolution is the one stored, with the ratio of the first to it as the
        // aspect: 300 150 is kept as 150 with an aspect of 2. A second value of 0 would divide by
        // 0, so the aspect is then 1.
        const double aspect = res[1] != 0 ? res[0] / res[1] : 1.0;
        // Each call returns the list to go on with, or null on failure, so the next one is made
        // only on a result that is not null.
        h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "units", cm ? "cm" : "inch");
        if (h.rest != nullptr) h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "resolution", &res[1], 1, 1);
        if (h.rest != nullptr) h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "aspect", &aspect, 1, 1);
        if (h.rest == nullptr) return refuse(st, msg::allocation, "Error creating header.");
    }

    // The line callback is in place before the header is handed to the single-output shape. The
    // tables follow once that has succeeded, so a refusal costs no work on them.
    b->workCallback.so = line_work;
    if (const int r = QEBase_SO(b, made); r != 1) return r;

    // Needs its full width before any packing, since pack_to takes the number of pixels from its
    // size.
    op.work.assign(std::size_t(w), 0);
    if (op.masks > 0) {
        // The mask has one value everywhere, so its part is packed once here and copied onto every
        // line.
        std::fill(op.work.begin(), op.work.end(), mask);
        op.mask_part.assign(op.bytes[op.samples], 0);
        pack_to(op, op.samples, op.mask_part.data());
    }

    // The kinds' preparation.
    switch (op.kind) {
    case Kind::constant:
    case Kind::lines: {
        op.source.assign(op.line_bytes, 0);
        // Says for each pixel which of the sample's two values to use; for the constant kind it is
        // 0 throughout, which picks the first.
        const std::vector<unsigned char> which =
            op.kind == Kind::lines ? stripes(op) : std::vector<unsigned char>(std::size_t(w), 0);
        for (unsigned s = 0; s < op.samples; ++s) {
            for (int i = 0; i < w; ++i) put(op, std::size_t(i), op.values[s][which[std::size_t(i)]]);
            pack(op, s, op.source.data());
        }
        break;
    }
    case Kind::gaussian: {
        op.gx.resize(std::size_t(w));
        op.gy.resize(std::size_t(hh));
        // The base-2 logarithm of e, with which exp2 gives powers of e.
        const double log2e = 1.4426950408889634;
        // The spot splits into a column factor and a row factor, so width plus height exponentials
        // replace one per pixel. The radii act as standard deviations.
        for (int i = 0; i < w; ++i)
            op.gx[std::size_t(i)] = std::exp2(-double(i - op.cx) * double(i - op.cx) / (2.0 * op.rx * op.rx) * log2e);
        for (int j = 0; j < hh; ++j)
            op.gy[std::size_t(j)] = std::exp2(-double(j - op.cy) * double(j - op.cy) / (2.0 * op.ry * op.ry) * log2e);
        break;
    }
    case Kind::ellipse: {
        op.ex.resize(std::size_t(w));
        op.ey.resize(std::size_t(hh));
        const double rx2 = double(op.rx) * op.rx, ry2 = double(op.ry) * op.ry;
        for (int i = 0; i < w; ++i) op.ex[std::size_t(i)] = float(double(i - op.cx) * double(i - op.cx) / rx2);
        for (int j = 0; j < hh; ++j) op.ey[std::size_t(j)] = float(double(j - op.cy) * double(j - op.cy) / ry2);
        // Kept in this form for ellipse_line, where eq + 1 gives back the squared ratio of the
        // radii.
        op.eq = float((rx2 - ry2) / ry2);
        break;
    }
    // The other kinds compute straight from their values, or from the tile that was read before
    // the depths were chosen.
    default: break;
    }
    return 1;
}

}  // namespace

// begin_image is passed as the hook that rewinds the row between images, while init runs with the
// arguments captured by the lambda.
extern "C" IMGFORGE_API int QEngPattern(QEngArgv argv, QEngState** state) {
    return opkit::run_op<PatternOp>(state, "pattern", {begin_image}, [&](PatternOp& op) { return init(op, argv); });
}

namespace {
constexpr int all_interleaves = 15;
}  // namespace

// Takes no input, as the image comes from the arguments alone; label adds this operation as a node
// for the image it creates.
extern const QEngFuncDesc pattern_descriptor = opkit::Describe("pattern", "QEngPattern", QEngPattern)
                                                   .args(pattern_args)
                                                   .inputs(0)
                                                   .synchronous(false)
                                                   .interleaves(all_interleaves)
                                                   .tests(pattern_tests)
                                                   .about("generates test patterns from description",
                                                          "file://${QE_RELEASE}/doc/xml/qeng/pattern.xml")
                                                   .categories(pattern_categories);

}  // namespace imgforge::render
