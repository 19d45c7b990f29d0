// The tilt: turns an image by any angle in one resampling step. Exports the init point
// QEngTilt.
//
// The whole input is held; then every output pixel's centre is mapped back into the input
// in fixed point (N-ths of a pixel, N = 8 for the interpolating kernels, 2 for the others)
// through four coordinate tables, one addition per coordinate. Bilinear 8-bit samples are
// weighed through 64 positions x 4 corner tables of 256 entries, the largest corner taking
// what the other three leave, so the four shares of a value always add up to it and a flat
// area stays flat. Pixels that fall outside take background values, or are marked in a
// mask part added behind the image parts.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "angle_text.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace imgforge {
namespace tilt {
namespace {

// Converts degrees to radians, which std::cos and std::sin expect.
constexpr double degree = 0.017453292519943295;
constexpr int build_map = 11;  // the photometry of a colour-mapped image: indices, never blended

// What an image sample is made from: bilinear weighs four 8-bit neighbours, nearest copies one
// sample, avg and keepblack reduce a 2 x 2 group of 1-bit samples to one bit, and togray weighs
// four 1-bit samples into an 8-bit grey.
enum class Kernel { bilinear, nearest, avg, keepblack, togray };
// Only image parts go through the kernel. Mask and extra parts take one unblended sample, since
// they hold flags or values that a mixture would falsify.
enum class Kind { image, mask, extra };

// Where one part's samples lie in a line: its separation's offset, the sample's place in a
// pixel and the pixel's samples, all at one depth.
struct Place {
    std::size_t at = 0;  // bytes into the line
    unsigned sample = 0;
    unsigned per_pixel = 1;
    unsigned depth = 8;
};

// One part of the output line. The list in TiltOp keeps the order image parts, then the mask if
// there is one, then extras, and make_row relies on entry 0 being an image part.
struct OutPart {
    Kind kind = Kind::image;
    Place out;
    int in_part = -1;  // the input part it takes its samples from; -1 for an added mask
    // Used where the position falls outside the input. It is already checked against the output
    // depth, so it is stored as it stands.
    unsigned background = 0;
};

// Everything except row and rows is settled in init and then only read, so the same tables serve
// every output row and every call of work.
struct TiltOp {
    opkit::OpHead head;
    Kernel kernel;
    unsigned n_bits;  // fraction bits: 3 (N = 8) or 1 (N = 2)
    // Both can be true: the output then still has a single mask part, which carries the input's
    // mask inside the image and 0 outside it.
    bool added_mask, input_mask;
    std::int64_t width, height;  // input
    std::uint32_t out_width, out_height;
    std::vector<Place> in_parts;
    std::vector<OutPart> out_parts;
    // For output row i and column j the input position is x = col_x[j] + row_b[i] and y = row_a[i]
    // - col_s[j], both in N-ths of a pixel.
    std::vector<std::int32_t> row_a, row_b, col_x, col_s;
    // Filled for the bilinear kernel only and empty for the others; 64 x 4 x 256 = 65536 bytes.
    std::vector<std::uint8_t> weights;  // [position][corner][value]
    // Borrowed pointers, not copies: work sets them again on each call that has the whole image,
    // and they must not be used outside that call.
    std::vector<const unsigned char*> rows;  // input lines, a guard at each end
    // Lives across calls of work, because the output rows may be asked for in several batches.
    std::uint32_t row;  // output rows made
    std::size_t out_line_bytes;
};

TiltOp& op_of(QEBase* b) { return opkit::op_of<TiltOp>(b); }

// init binds its variables in this same order, so an argument added or moved here needs the same
// change there.
const char* const tilt_args[] = {"angle:s",   "avg:",         "keepblack:", "nn:",     "togray:",
                                 "binbits:i", "background:#i", "nomask:",   "input:h", nullptr};
// One line per kernel: each takes the depths its kernel works on, so automatic formatting
// puts the depth step in front of the mode asked for (the bilinear default takes 8 bits).
const char* const tilt_formats[] = {"arg(!nn,!avg,!keepblack,!togray) image(8) mask(8) omega(8) uniform(image) ",
                                    "arg(nn) image(1,2,4,8) mask(8) omega(8) uniform(image) ",
                                    "arg(avg) image(1) mask(8) omega(8) uniform(image) ",
                                    "arg(keepblack) image(1) mask(8) omega(8) uniform(image) ",
                                    "arg(togray) image(1) mask(8) omega(8) uniform(image) ", nullptr};
const char* const tilt_categories[] = {"transformer", nullptr};

const opkit::InputRules tilt_refusals =
    opkit::InputRules()
        .dimensions_text("Expected a two-dimensional image.", {false, false, 0x7fffffu})
        .own_text("Image must be in scanline or pixel interleave.",
                  [](const QEngHeaderStruct& h) {
                      // Place can describe a separation at its own offset or samples packed pixel
                      // by pixel, and init fills it for just these two interleaves.
                      return h.interleave == QENG_INTERLEAVE_SCANLINE || h.interleave == QENG_INTERLEAVE_PIXEL;
                  })
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) |
                       opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                   "Expected a two-dimensional image.")
        .compression_text("Input image must be uncompressed.")
        .parts_text("Image must have 1 to 36 parts")
        .mask_depth_text("Mask parts must have 8 bits.")
        .omega_depth_text("Extra parts must have 8 bits.")
        .uniform_text("All image parts must have the same bit depth.")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

// Reads one sample. The column must lie in 0 .. W - 1, so callers test or clamp it first; a
// negative one would turn into a huge offset.
inline unsigned get(const unsigned char* line, const Place& p, std::int64_t column) {
    const std::size_t bit = (std::size_t(column) * p.per_pixel + p.sample) * p.depth;
    const unsigned char* at = line + p.at;
    if (p.depth == 8) return at[bit >> 3];
    // The first sample sits in the high bits. At 2 bits a sample, column 5 of a one-sample pixel
    // starts at bit 10: byte 1, shift 8 - 2 - 2 = 4. Depths of 1, 2, 4 and 8 never cross a byte.
    const unsigned shift = 8 - p.depth - unsigned(bit & 7);
    return (at[bit >> 3] >> shift) & ((1u << p.depth) - 1);
}

// The line is cleared before a row is made, so sub-byte samples are ORed in.
inline void put(unsigned char* line, const Place& p, std::uint32_t column, unsigned v) {
    const std::size_t bit = (std::size_t(column) * p.per_pixel + p.sample) * p.depth;
    unsigned char* at = line + p.at;
    // A whole byte has no neighbours to preserve, so it is stored and not ORed.
    if (p.depth == 8) {
        at[bit >> 3] = static_cast<unsigned char>(v);
        return;
    }
    const unsigned shift = 8 - p.depth - unsigned(bit & 7);
    // The value is cut to its depth first, so that surplus bits cannot spill into the neighbouring
    // samples of the byte.
    at[bit >> 3] = static_cast<unsigned char>(at[bit >> 3] | ((v & ((1u << p.depth) - 1)) << shift));
}

// The input line of row r, rows -1 and H being the edge rows.
inline const unsigned char* line_of(const TiltOp& op, std::int64_t r) { return op.rows[std::size_t(r + 1)]; }
// Column c with columns -1 and W taken as the edge columns.
inline std::int64_t clamp_column(const TiltOp& op, std::int64_t c) {
    // Lets a 2 x 2 neighbourhood reach over the left or right edge by repeating the edge sample;
    // the guard entries in rows do the same for top and bottom.
    return c < 0 ? 0 : c >= op.width ? op.width - 1 : c;
}

// Rotates about the centres of both images: the offset from the output centre is turned by theta
// and added to the input centre. With N = 8, 60 degrees and a 100 x 100 input, the output pixel 10
// right of and 10 below the centre has e = f = 80, so x = 440 - 69 = 371 and y = 440 + 69 = 509,
// that is column 46 3/8 and row 63 5/8.
void build_tables(TiltOp& op, double theta) {
    const std::int64_t N = std::int64_t{1} << op.n_bits;
    const double c = std::cos(theta), s = std::sin(theta);
    // Whole output pixels: an output 5 wide turns about column 2.
    const std::int64_t half_wo = op.out_width / 2, half_ho = op.out_height / 2;
    // Multiplied by N before halving, so an odd size keeps its half pixel: 5 wide at N = 8 gives
    // 20, which is 2.5 pixels.
    const std::int64_t half_w = N * op.width / 2, half_h = N * op.height / 2;
    op.row_a.resize(op.out_height);
    op.row_b.resize(op.out_height);
    for (std::int64_t i = 0; i < op.out_height; ++i) {
        const double e = double(N * (i - half_ho));
        // The row's and the column's terms are truncated separately, so a summed coordinate can
        // differ from the exact one by nearly two N-ths. In return a pixel costs one addition per
        // coordinate.
        op.row_a[std::size_t(i)] = std::int32_t(std::trunc(double(half_h) + c * e));
        op.row_b[std::size_t(i)] = std::int32_t(std::trunc(-s * e));
    }
    op.col_x.resize(op.out_width);
    op.col_s.resize(op.out_width);
    for (std::int64_t j = 0; j < op.out_width; ++j) {
        const double f = double(N * (j - half_wo));
        op.col_x[std::size_t(j)] = std::int32_t(std::trunc(double(half_w) + c * f));
        op.col_s[std::size_t(j)] = std::int32_t(std::trunc(-s * f));
    }
    // The other kernels never look at the weights.
    if (op.kernel != Kernel::bilinear) return;
    op.weights.assign(64 * 4 * 256, 0);
    for (unsigned k = 0; k < 8; ++k)
        for (unsigned l = 0; l < 8; ++l) {
            const double fy = k / 8.0, fx = l / 8.0;
            // Corners in the order upper left, upper right, lower left, lower right; the readers
            // add 256 per corner in this same order.
            const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            // Picks the corner nearest to the position, ties going left and up. Any leftover from
            // truncation is smallest there in proportion to the weight.
            const unsigned largest = (fx <= 0.5 ? 0 : 1) + (fy <= 0.5 ? 0 : 2);
            std::uint8_t* t = &op.weights[std::size_t(k * 8 + l) * 4 * 256];
            for (unsigned v = 0; v < 256; ++v) {
                unsigned rest = 0;
                for (unsigned q = 0; q < 4; ++q)
                    if (q != largest) {
                        // Truncating keeps the three shares from ever exceeding v, so the
                        // subtraction below cannot go negative.
                        t[q * 256 + v] = std::uint8_t(std::trunc(w[q] * v));
                        rest += t[q * 256 + v];
                    }
                // At k = l = 4 each weight is 0.25: for v = 255 three corners get 63 and this one
                // gets 255 - 189 = 66.
                t[largest * 256 + v] = std::uint8_t(v - rest);
            }
        }
}

// The largest value of the part's depth, 255 at 8 bits and 1 at 1 bit, since a mask in pixel
// interleave shares the depth of the image.
unsigned full_value(const Place& p) { return (1u << p.depth) - 1; }

// A mask sample: whether the pixel lies inside and what the input's mask says there.
unsigned mask_value(const TiltOp& op, const OutPart& part, bool inside, const unsigned char* line,
                    std::int64_t column) {
    const unsigned full = full_value(part.out);
    // With an added mask, 0 marks the pixels that were not in the input. An input without a mask
    // counts as fully set.
    if (op.added_mask) return inside ? (op.input_mask ? get(line, op.in_parts[std::size_t(part.in_part)], column) : full) : 0;
    // Reached only when the input has a mask of its own. Outside pixels are marked full here,
    // because they show background that belongs to the picture.
    return inside ? get(line, op.in_parts[std::size_t(part.in_part)], column) : full;
}

// The bilinear blend of an 8-bit image part's sample, through the weight tables.
void bilinear_image_row(const TiltOp& op, const OutPart& part, std::uint32_t i, unsigned char* out) {
    const Place& src = op.in_parts[std::size_t(part.in_part)];
    const std::int32_t a = op.row_a[i], b = op.row_b[i];
    // With one sample per pixel on both sides the column is the byte offset, which spares the bit
    // arithmetic of get and put for every sample.
    const bool plain = src.per_pixel == 1 && part.out.per_pixel == 1;
    for (std::uint32_t j = 0; j < op.out_width; ++j) {
        const std::int32_t x = op.col_x[j] + b, y = a - op.col_s[j];
        // The shift rounds towards minus infinity, also for negative positions, so the low three
        // bits remain a valid fraction of 0 to 7.
        const std::int64_t x0 = x >> 3, y0 = y >> 3;
        unsigned v;
        // A position up to one pixel left of or above the image still counts, with the edge
        // repeated: x = -3 gives x0 = -1 and both columns clamp to 0, while x = -9 gives -2 and
        // takes the background.
        if (x0 < -1 || y0 < -1 || x0 >= op.width || y0 >= op.height) {
            v = part.background;
        } else {
            // The row fraction comes first, as in build_tables: fractions y = 5 and x = 3 select
            // position 43, at byte 43 x 1024 = 44032.
            const std::uint8_t* t = &op.weights[std::size_t((y & 7) * 8 + (x & 7)) * 1024];
            const unsigned char* l0 = line_of(op, y0);
            // For y0 = H - 1 this is the guard line, which repeats the last row.
            const unsigned char* l1 = line_of(op, y0 + 1);
            const std::int64_t c0 = clamp_column(op, x0), c1 = clamp_column(op, x0 + 1);
            if (plain) {
                const unsigned char *p0 = l0 + src.at, *p1 = l1 + src.at;
                v = t[p0[c0]] + t[256 + p0[c1]] + t[512 + p1[c0]] + t[768 + p1[c1]];
            } else {
                v = t[get(l0, src, c0)] + t[256 + get(l0, src, c1)] + t[512 + get(l1, src, c0)] +
                    t[768 + get(l1, src, c1)];
            }
        }
        if (plain)
            out[part.out.at + j] = static_cast<unsigned char>(v);
        else
            put(out, part.out, j, v);
    }
}

// Nearest samples of an image part of whole bytes in scanline interleave: a copy per pixel.
void nearest_byte_row(const TiltOp& op, const OutPart& part, std::uint32_t i, unsigned char* out) {
    const std::size_t from = op.in_parts[std::size_t(part.in_part)].at;
    unsigned char* o = out + part.out.at;
    const std::int32_t a = op.row_a[i], b = op.row_b[i];
    const auto fill = static_cast<unsigned char>(part.background);
    for (std::uint32_t j = 0; j < op.out_width; ++j) {
        // Adding 1 before the shift rounds half pixels up: x = 5 (2.5 pixels) gives column 3, x =
        // -1 gives column 0, and x = -2 gives -1, which is outside.
        const std::int64_t px = (std::int64_t{op.col_x[j]} + b + 1) >> 1, py = (std::int64_t{a} - op.col_s[j] + 1) >> 1;
        o[j] = px >= 0 && py >= 0 && px < op.width && py < op.height ? line_of(op, py)[from + std::size_t(px)] : fill;
    }
}

// Makes output row i, part by part, and depends on work having filled rows. The two common cases
// have loops of their own; the general loop below serves every other kernel, part kind and depth.
void make_row(TiltOp& op, std::uint32_t i, unsigned char* out) {
    // Needed because put ORs into the bytes; it also leaves padding bytes at zero.
    std::memset(out, 0, op.out_line_bytes);
    const std::int32_t a = op.row_a[i], b = op.row_b[i];
    const bool fine = op.n_bits == 3;
    for (const OutPart& part : op.out_parts) {
        if (op.kernel == Kernel::bilinear && part.kind == Kind::image) {
            bilinear_image_row(op, part, i, out);
            continue;
        }
        if (op.kernel == Kernel::nearest && part.kind == Kind::image && part.out.depth == 8 &&
            part.out.per_pixel == 1) {
            nearest_byte_row(op, part, i, out);
            continue;
        }
        // Null only for an added mask with no input mask, and that case goes to mask_value, which
        // then reads no sample.
        const Place* src = part.in_part >= 0 ? &op.in_parts[std::size_t(part.in_part)] : nullptr;
        for (std::uint32_t j = 0; j < op.out_width; ++j) {
            const std::int32_t x = op.col_x[j] + b, y = a - op.col_s[j];
            // The pixel the truncated (fine) or rounded (coarse) position falls in.
            const std::int64_t px = fine ? x >> 3 : (x + 1) >> 1, py = fine ? y >> 3 : (y + 1) >> 1;
            const bool inside = px >= 0 && py >= 0 && px < op.width && py < op.height;
            // The line is looked up only for a position inside, since py may be far beyond the
            // rows table otherwise.
            const unsigned char* line = inside ? line_of(op, py) : nullptr;
            unsigned v = 0;
            if (part.kind == Kind::mask && op.kernel != Kernel::avg && op.kernel != Kernel::keepblack) {
                v = mask_value(op, part, inside, line, px);
            } else if (part.kind != Kind::image) {
                // Extras come here with every kernel, masks only with avg and keepblack. For those
                // two the outside takes the first image part's background; with the others an
                // extra part is 0 there.
                if (inside)
                    v = get(line, *src, px);
                else
                    v = op.kernel == Kernel::avg || op.kernel == Kernel::keepblack ? op.out_parts[0].background : 0;
            } else if (op.kernel == Kernel::nearest) {
                v = inside ? get(line, *src, px) : part.background;
            } else if (op.kernel == Kernel::avg || op.kernel == Kernel::keepblack) {
                if (inside) {
                    const unsigned char* l1 = line_of(op, py + 1);
                    const std::int64_t c1 = clamp_column(op, px + 1);
                    // Counts the set bits in the 2 x 2 group that starts at the pixel. At the
                    // right and bottom edges the edge samples count twice.
                    const unsigned set = get(line, *src, px) + get(line, *src, c1) + get(l1, *src, px) + get(l1, *src, c1);
                    // avg gives 1 from three set bits on, keepblack only when all four are set, so
                    // a single 0 in the group is enough to give 0.
                    v = op.kernel == Kernel::avg ? (set >= 3 ? 1 : 0) : (set == 4 ? 1 : 0);
                } else {
                    v = op.out_parts[0].background;
                }
            } else {  // togray
                // The test for inside is not used here: like the bilinear kernel, this one accepts
                // one pixel of repeated edge to the left and above.
                const std::int64_t x0 = x >> 3, y0 = y >> 3;
                if (x0 < -1 || y0 < -1 || x0 >= op.width || y0 >= op.height) {
                    v = part.background;
                } else {
                    // Dividing by 7 lets the last position give its whole weight to the next
                    // sample, unlike the table weights, which divide by 8.
                    const double fx = (x & 7) / 7.0, fy = (y & 7) / 7.0;
                    const unsigned char* l0 = line_of(op, y0);
                    const unsigned char* l1 = line_of(op, y0 + 1);
                    const std::int64_t c0 = clamp_column(op, x0), c1 = clamp_column(op, x0 + 1);
                    const double sum = (1 - fx) * (1 - fy) * get(l0, *src, c0) + fx * (1 - fy) * get(l0, *src, c1) +
                                       (1 - fx) * fy * get(l1, *src, c0) + fx * fy * get(l1, *src, c1);
                    // The samples are 0 or 1, so the sum is a share of set area: one set corner at
                    // fractions 0, 0 gives 255, and a quarter share would give 63.
                    v = unsigned(std::trunc(255 * sum));
                }
            }
            put(out, part.out, j, v);
        }
    }
}

// Collects the whole input before making anything, since one output row can cross all the input
// rows, then makes as many rows as there are output lines.
int work(QEBase* b, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    TiltOp& op = op_of(b);
    if (std::int64_t{in_count} < op.height) {
        *in_held = in_count;
        // Holding every line asks for them to be presented again together with the new ones;
        // nothing is made yet.
        return 1;
    }
    // Set again on each call, as the lines are passed in afresh each time. The first and last
    // lines appear twice, which serves rows -1 and H without a test per pixel.
    op.rows[0] = in_lines[0];
    for (std::int64_t r = 0; r < op.height; ++r) op.rows[std::size_t(r + 1)] = in_lines[r];
    op.rows[std::size_t(op.height + 1)] = in_lines[op.height - 1];
    unsigned made = 0;
    for (; made < out_count && op.row < op.out_height; ++made, ++op.row) make_row(op, op.row, out_lines[made]);
    *out_produced = made;
    // The input stays held until the last output row is made, because any later row may still read
    // any of the lines.
    if (op.row < op.out_height)
        *in_held = in_count;
    else
        *in_consumed = in_count;
    return 1;
}

int begin_image(QEBase* b) {
    // Without this a second image would find row at out_height and produce nothing.
    op_of(b).row = 0;
    return 1;
}

// The steps build on each other: the arguments choose the kernel, the kernel and angle give the
// output size and depth, these give the parts and the header layout, and the tables come last
// because they need the final size and fraction bits.
int init(TiltOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_angle = 0, avg = 0, keepblack = 0, nn = 0, togray = 0, has_binbits = 0, has_background = 0, nomask = 0,
        has_input = 0, binbits = 0;
    opkit::Text angle_text;
    opkit::List<int> background;
    void* input = nullptr;
    if (opkit::parse_args(argv, tilt_args,
                          {{&has_angle, &angle_text}, {&avg}, {&keepblack}, {&nn}, {&togray},
                           {&has_binbits, &binbits}, {&has_background, &background}, {&nomask},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    double angle = 0;
    if (!has_angle || !angle_text) return opkit::refuse(st, msg::file_open, "An angle must be specified to tilt.");
    // An infinite or NaN angle would make the sines, and so the output size, NaN.
    if (!geometry::angle_of(angle_text.get(), angle) || !std::isfinite(angle))
        return fail(st, msg::arguments, -1, "The angle \"%s\" is not a number.", angle_text.get());
    if (angle == 0) return opkit::refuse(st, msg::file_open, "An angle must be specified to tilt.");
    const double theta = angle * degree;

    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    opkit::Layout lay;
    if (const int r = opkit::accept(st, tilt_formats, *in, tilt_refusals, lay); r != 1) return r;
    // The depth, the first background and the part order all assume that part 0 is an image part.
    if (in->imageParts == 0) return opkit::refuse(st, msg::input_format, "Image must have an image part.");
    if (in->maskParts > 1) return opkit::refuse(st, msg::input_format, "Image may have one mask part at most.");
    const bool pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    const unsigned depth = lay.depths[0];

    // A blend of two colour indices would name an unrelated colour, so such an image is always
    // sampled by nearest neighbour, whatever kernel was asked for.
    if (in->photometry == build_map) {
        nn = 1;
        avg = keepblack = togray = 0;
    }
    const bool binary_rule = avg || keepblack || togray;
    if (binary_rule && depth != 1)
        return opkit::refuse(st, msg::headers, "Image must be one bit when using -keepblack, -avg, or -togray.");
    op.kernel = togray      ? Kernel::togray
                : avg       ? Kernel::avg
                : keepblack ? Kernel::keepblack
                : nn        ? Kernel::nearest
                            : Kernel::bilinear;
    op.n_bits = nn || avg || keepblack ? 1 : 3;
    if (op.kernel == Kernel::bilinear && depth != 8)
        return opkit::refuse(st, msg::io, "Bi-Linear interpolation only works on 8 bit images.");
    if (op.kernel == Kernel::nearest && depth != 1 && depth != 2 && depth != 4 && depth != 8)
        return fail(st, msg::input_format, -1, "Nearest neighbour works on 1, 2, 4 and 8 bit images, not %u.", depth);
    // Pixel interleave packs every sample of a pixel at one depth.
    if (pixel && in->maskParts + in->extraParts > 0 && depth != 8)
        return opkit::refuse(st, msg::input_format, "Mask and extra parts must have the image parts' depth.");

    op.width = in->dims[0];
    op.height = in->dims[1];
    // The sides of the box that encloses the turned image: 100 x 50 at 30 degrees gives 86.6 + 25
    // = 111.6 by 50 + 43.3 = 93.3, truncated to 111 x 93.
    const double ow = std::fabs(std::cos(theta)) * double(op.width) + std::fabs(std::sin(theta)) * double(op.height);
    const double oh = std::fabs(std::sin(theta)) * double(op.width) + std::fabs(std::cos(theta)) * double(op.height);
    op.out_width = std::uint32_t(std::trunc(ow));
    op.out_height = std::uint32_t(std::trunc(oh));
    if (op.out_width == 0 || op.out_height == 0)
        return opkit::refuse(st, msg::arguments, "The tilted image has no pixels.");

    const unsigned image = in->imageParts, extras = in->extraParts;
    op.input_mask = in->maskParts == 1;
    // A given background says how the outside is to look, so no mask is added then; the 1-bit
    // kernels never add one.
    op.added_mask = !nomask && !has_background && !binary_rule;
    const bool out_mask = op.added_mask || op.input_mask;
    const unsigned out_depth = togray ? 8 : depth;

    // Background: one value per image part, the last repeated.
    if (has_background && background.count() > int(image))
        return opkit::refuse(st, msg::inner_operation, "Background values given are not compatible with image.");
    // Checked against the output depth, so togray takes 0 to 255 although its input has 1 bit.
    const unsigned top = (1u << out_depth) - 1;
    for (int v : background)
        if (v < 0 || unsigned(v) > top)
            return fail(st, msg::arguments, -1, "Background value %d does not fit %u bits.", v, out_depth);

    // Parts: the input's, and the output's (image, the mask, extras).
    const unsigned in_count = lay.parts;
    // Translates the layout into one Place per part: in pixel interleave part k is sample k of
    // each pixel, otherwise it starts at its own offset.
    op.in_parts.resize(in_count);
    for (unsigned k = 0; k < in_count; ++k) {
        Place& p = op.in_parts[k];
        p.depth = lay.depths[pixel ? 0 : k];
        p.per_pixel = pixel ? in_count : 1;
        p.sample = pixel ? k : 0;
        p.at = pixel ? 0 : lay.offsets[k];
    }
    // An input mask and an added mask share one slot, so the output gains a part only when the
    // input had no mask.
    const unsigned out_count = image + (out_mask ? 1 : 0) + extras;
    op.out_parts.resize(out_count);
    unsigned depths[QENG_HDR_MAX_PARTS] = {};
    // An added mask can take an input with the full number of parts over the limit; the check must
    // stand before the loop, which writes depths[k].
    if (out_count > QENG_HDR_MAX_PARTS) return opkit::refuse(st, msg::input_format, "Image must have 1 to 36 parts");
    for (unsigned k = 0; k < out_count; ++k) {
        OutPart& o = op.out_parts[k];
        if (k < image) {
            o.kind = Kind::image;
            o.in_part = int(k);
            // Values 10 and 20 for three image parts give 10, 20, 20; no values give 0.
            o.background = background.empty() ? 0 : unsigned(background[std::min(int(k), background.count() - 1)]);
            // togray in scanline interleave fills every plane with the first value.
            if (togray && !pixel && !background.empty()) o.background = unsigned(background[0]);
            depths[k] = out_depth;
        } else if (out_mask && k == image) {
            o.kind = Kind::mask;
            o.in_part = op.input_mask ? int(image) : -1;
            depths[k] = pixel ? out_depth : 8;
        } else {
            // With 3 image parts and an added mask, output part 4 reads input part 3; if the input
            // has a mask too, it reads part 4.
            o.kind = Kind::extra;
            o.in_part = int(k - (out_mask ? 1 : 0) + (op.input_mask ? 1 : 0));  // past the image and mask parts
            depths[k] = pixel ? out_depth : 8;
        }
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    out->dims[0] = op.out_width;
    out->dims[1] = op.out_height;
    // The copied header has the input's count, which is one too few when a mask is added.
    out->maskParts = out_mask ? 1 : 0;
    opkit::Layout out_lay;
    if (!opkit::lay_out(*out, depths, op.out_width, unsigned(in->alignment), out_lay))
        return opkit::refuse(st, msg::input_format, "Output scanline passes 2^31 bytes");
    opkit::size_chunks(*out, *in, lay.total_bytes, out_lay.total_bytes);
    op.out_line_bytes = out_lay.total_bytes;
    // A second pass, because the offsets are known only once lay_out has placed the parts.
    for (unsigned k = 0; k < out_count; ++k) {
        Place& p = op.out_parts[k].out;
        p.depth = depths[k];
        p.per_pixel = pixel ? out_count : 1;
        p.sample = pixel ? k : 0;
        p.at = pixel ? 0 : out_lay.offsets[k];
    }

    build_tables(op, theta);
    // Two entries more than the image has rows, for the guards; work fills them.
    op.rows.assign(std::size_t(op.height) + 2, nullptr);
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace tilt

// begin_image is passed along with init because it is what sets the row counter to zero.
extern "C" IMGFORGE_API int QEngTilt(QEngArgv argv, QEngState** state) {
    return opkit::run_op<tilt::TiltOp>(state, "tilt", {tilt::begin_image},
                                       [&](tilt::TiltOp& op) { return tilt::init(op, argv); });
}

namespace tilt {
// Uses the same argument and format arrays as init, so what is described and what is accepted stay
// in step.
extern const QEngFuncDesc descriptor =
    opkit::Describe("tilt", "QEngTilt", QEngTilt)
        .args(tilt_args)
        .formats(tilt_formats)
        .about("rotates image at arbitrary angles between +/- 180 degrees or mirrors image along the x and y-axes", "")
        .categories(tilt_categories);
}  // namespace tilt
}  // namespace imgforge
