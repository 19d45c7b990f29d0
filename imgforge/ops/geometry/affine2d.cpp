// The direct 2-D affine transform: maps an 8-bit grey or RGB image through a 2 x 2 matrix
// (an angle and two scale factors, or four coefficients) by inverse mapping. Exports the
// init point QEngAffine2d; holds the resampling core that "affine3d" shares.
//
// Coordinates are centred and y-up: input column x, row y sit at (x - W/2, H/2 - y). The
// output box is that of the forward-mapped corners; every output pixel is mapped back
// through the inverse matrix once the whole input has arrived. With "interpolate" the
// back-mapped places of K rows of output pixels are kept in a ring, so a pixel's
// neighbours are not mapped again, and the samples are taken part way towards them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "affine_map.h"
#include "core/messages.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace imgforge {
namespace affine_map {

// Resamples an image by working out, for each output pixel, where in the input it comes from. An
// init function calls check_input, builds a forward matrix and passes it to finish, which derives
// the output box, origin and sampling tables and inverts the matrix in place near its end. The
// work callback then makes as many rows per call as there is room for, through nearest_row or
// interpolated_row. op.row carries the position from call to call, and begin_image sets it back to
// 0.
const char* const formats[] = {"image(8) photometry(grayLinear, rgbLinear) uniform(image) ", nullptr};
const char* const categories[] = {"transformer", nullptr};

namespace {

const opkit::InputRules map_refusals =
    opkit::InputRules()
        .dimensions_text("Expected two-dimensional image.", {true, false, 0x7fffffu})
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) |
                       opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                   "Expected two-dimensional image.")
        .compression_text("Input image must be uncompressed.")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("Image channels must have 8 bits.")
        .uniform_text("All image channels must contain the same bit depth.")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

MapOp& op_of(QEBase* b) { return opkit::op_of<MapOp>(b); }

// Where output pixel (row r, column j) maps to in the input, as (u, v).
inline void back_map(const MapOp& op, std::uint32_t r, std::uint32_t j, double& u, double& v) {
    // op.m holds the inverse by now. For a 4 x 4 identity x0 = -2 and y0 = 2, so row 0, column 1
    // has X = -1, Y = 2 and comes from u = 2 - 1 = 1, v = 2 - 2 = 0.
    const double X = op.x0 + double(j), Y = op.y0 - double(r);
    const double* m = op.m;
    if (op.three_d) {
        // The output pixel lies on the mapped plane, which passes through the origin, so its
        // product with the normal is 0 and gives Z. The inverse's third row is left out because
        // the result lies in the input plane, where Z is 0.
        const double Z = -(X * op.nx + Y * op.ny) * op.inv_nz;
        u = op.half_w + (m[0] * X + m[1] * Y + m[2] * Z);
        v = op.half_h - (m[3] * X + m[4] * Y + m[5] * Z);
    } else {
        u = op.half_w + (m[0] * X + m[1] * Y);
        v = op.half_h - (m[2] * X + m[3] * Y);
    }
}

void nearest_row(const MapOp& op, unsigned char* const* lines, unsigned char* out) {
    const std::uint32_t w = op.out_w;
    const double in_w = double(op.in_w), in_h = double(op.in_h);
    // In 2-D the column's products are the same in every row: the sums are those of
    // back_map, product for product.
    const bool flat = !op.three_d;
    const double Y = op.y0 - double(op.row), yu = op.m[1] * Y, yv = op.m[3] * Y;
    if (flat && op.channels == 1) {
        const double hw = op.half_w, hh = op.half_h;
        const double* cu = op.col_u.data();
        const double* cv = op.col_v.data();
        const unsigned char fill = op.fill[0];
        for (std::uint32_t j = 0; j < w; ++j) {
            // The range tests come before the conversions: u = -0.4 would truncate to column 0,
            // and a u of in_w or more would read past the pixels. This path reads without in_at,
            // so its single channel has to begin at the start of the line.
            const double u = hw + (cu[j] + yu), v = hh - (cv[j] + yv);
            out[j] = u >= 0 && v >= 0 && u < in_w && v < in_h ? lines[std::size_t(v)][std::size_t(u)] : fill;
        }
        return;
    }
    for (std::uint32_t j = 0; j < w; ++j) {
        double u, v;
        if (flat) {
            u = op.half_w + (op.col_u[j] + yu);
            v = op.half_h - (op.col_v[j] + yv);
        } else {
            back_map(op, op.row, j, u, v);
        }
        if (u >= 0 && v >= 0 && u < in_w && v < in_h) {
            const unsigned char* line = lines[std::size_t(v)];
            const std::size_t x = std::size_t(u);
            for (unsigned k = 0; k < op.channels; ++k) out[std::size_t(k) * w + j] = line[op.in_at[k] + x];
        } else {
            for (unsigned k = 0; k < op.channels; ++k) out[std::size_t(k) * w + j] = op.fill[k];
        }
    }
}

// r may run past the last output row, as it does for the lower neighbours near the bottom; the map
// simply continues there.
void map_ring_row(MapOp& op, unsigned slot, std::uint32_t r) {
    double* u = &op.ring_u[std::size_t(slot) * op.out_w];
    double* v = &op.ring_v[std::size_t(slot) * op.out_w];
    for (std::uint32_t j = 0; j < op.out_w; ++j) back_map(op, r, j, u[j], v[j]);
}

// The first row's ring: row i stored both i above and i below the middle, a mirror at the
// top edge.
void start_ring(MapOp& op) {
    const unsigned K = 2 * op.half + 1;
    op.slot.resize(K);
    for (unsigned k = 0; k < K; ++k) op.slot[k] = k;
    map_ring_row(op, op.half, 0);
    // With half = 2 the slots hold rows 2, 1, 0, 1, 2.
    for (unsigned i = 1; i <= op.half; ++i) {
        map_ring_row(op, op.half + i, i);
        map_ring_row(op, op.half - i, i);
    }
}

// Averages samples taken part way along the directions in dr and dc. Rows have to be made in order
// from 0, since a call maps one new row and relies on earlier calls, or start_ring, for the
// others.
void interpolated_row(MapOp& op, unsigned char* const* lines, unsigned char* out) {
    const std::uint32_t w = op.out_w;
    const unsigned K = 2 * op.half + 1;
    // The last slot is the one the previous call freed, and it takes the row half below the
    // current one. For row 0 this repeats what start_ring put there.
    map_ring_row(op, op.slot[K - 1], op.row + op.half);
    const double* cu = &op.ring_u[std::size_t(op.slot[op.half]) * w];
    const double* cv = &op.ring_v[std::size_t(op.slot[op.half]) * w];
    const std::size_t n = op.dr.size();
    double* su = op.su.data();
    double* sv = op.sv.data();
    double* dist = op.dist.data();
    for (std::uint32_t j = 0; j < w; ++j) {
        const double u = cu[j], v = cv[j];
        const double iu = std::trunc(u), iv = std::trunc(v);
        if (iu < 0 || iv < 0 || iu >= double(op.in_w) || iv >= double(op.in_h)) {
            for (unsigned k = 0; k < op.channels; ++k) out[std::size_t(k) * w + j] = op.fill[k];
            continue;
        }
        const double fu = u - iu, fv = v - iv;
        // m grows to the largest sample distance. Its small start keeps the division by 2 * m
        // defined when u and v are whole numbers and the distances are all 0.
        double m = 1e-6;
        for (std::size_t s = 0; s < n; ++s) {
            const std::int64_t col = std::int64_t(j) + op.dc[s];
            // A neighbour beyond the row's ends has no place in the ring; its sample stays on the
            // pixel's own place and gets the full weight of 1.
            if (col < 0 || col >= std::int64_t(w)) {
                su[s] = u;
                sv[s] = v;
                dist[s] = 0;
                continue;
            }
            // dr counts rows from the middle slot, and op.slot tells where the turning ring keeps
            // that row.
            const std::size_t at = std::size_t(op.slot[std::size_t(int(op.half) + op.dr[s])]) * w + std::size_t(col);
            // The fraction sets how far the sample moves: u = 10.25 with a neighbour at 12.25
            // gives 10.25 + 2 * 0.25 = 10.75.
            su[s] = u + (op.ring_u[at] - u) * fu;
            sv[s] = v + (op.ring_v[at] - v) * fv;
            dist[s] = std::fabs(sv[s] - v) + std::fabs(su[s] - u);
            m = std::max(m, dist[s]);
        }
        for (unsigned k = 0; k < op.channels; ++k) {
            double sum = 0, weights = 0;
            for (std::size_t s = 0; s < n; ++s) {
                const double tu = std::trunc(su[s]), tv = std::trunc(sv[s]);
                // Samples outside the input leave both sums untouched, so the fill colour does not
                // bleed into the image's edges.
                if (tu < 0 || tv < 0 || tu >= double(op.in_w) || tv >= double(op.in_h)) continue;
                // Weights fall from 1 at the pixel's own place to 0.5 at the farthest sample.
                // Values 100 and 160 at distances 0 and 0.6 give m = 0.6 and (100 + 80) / 1.5 =
                // 120.
                const double wt = 1 - dist[s] / (2 * m);
                sum += wt * lines[std::size_t(tv)][op.in_at[k] + std::size_t(tu)];
                weights += wt;
            }
            // Every sample outside the input: the pixel takes its own nearest sample.
            const unsigned value = weights > 0 ? unsigned(std::trunc(sum / weights + 0.5))
                                               : lines[std::size_t(iv)][op.in_at[k] + std::size_t(iu)];
            out[std::size_t(k) * w + j] = static_cast<unsigned char>(std::min(value, 255u));
        }
    }
    // The ring turns by one: the oldest slot becomes the last.
    std::rotate(op.slot.begin(), op.slot.begin() + 1, op.slot.end());
}

int work(QEBase* b, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    MapOp& op = op_of(b);
    // An output row can draw on any input line, so the lines are held until the input is complete,
    // and then until the last output row is made.
    if (std::int64_t{in_count} < op.in_h) {
        *in_held = in_count;
        return 1;
    }
    const bool interpolating = !op.dr.empty();
    // Tied to row 0, so the ring starts afresh with each image. If a call has no room for output,
    // row stays 0 and the next call builds the ring again.
    if (interpolating && op.row == 0) start_ring(op);
    unsigned made = 0;
    // The next call goes on where this one stops: 100 rows at 16 a call take seven calls, the last
    // making 4.
    for (; made < out_count && op.row < op.out_h; ++made, ++op.row) {
        if (interpolating)
            interpolated_row(op, in_lines, out_lines[made]);
        else
            nearest_row(op, in_lines, out_lines[made]);
    }
    *out_produced = made;
    if (op.row < op.out_h)
        *in_held = in_count;
    else
        *in_consumed = in_count;
    return 1;
}

// The inverse by the adjugate (2 x 2) or by cofactors (3 x 3); false when the determinant
// is exactly 0.
bool invert(double* m, bool three_d) {
    if (!three_d) {
        const double det = m[0] * m[3] - m[1] * m[2];
        if (det == 0) return false;
        // The entries are overwritten in place, so the old ones are copied first. 2 0 0 4 has
        // determinant 8 and becomes 0.5 0 0 0.25.
        const double a = m[0], b = m[1], c = m[2], d = m[3];
        m[0] = d / det;
        m[1] = -b / det;
        m[2] = -c / det;
        m[3] = a / det;
        return true;
    }
    // c is the transposed cofactor matrix, which is why the determinant pairs the first row of m
    // with c[0], c[3] and c[6].
    double c[9];
    c[0] = m[4] * m[8] - m[5] * m[7];
    c[1] = m[2] * m[7] - m[1] * m[8];
    c[2] = m[1] * m[5] - m[2] * m[4];
    c[3] = m[5] * m[6] - m[3] * m[8];
    c[4] = m[0] * m[8] - m[2] * m[6];
    c[5] = m[2] * m[3] - m[0] * m[5];
    c[6] = m[3] * m[7] - m[4] * m[6];
    c[7] = m[1] * m[6] - m[0] * m[7];
    c[8] = m[0] * m[4] - m[1] * m[3];
    const double det = m[0] * c[0] + m[1] * c[3] + m[2] * c[6];
    if (det == 0) return false;
    for (int k = 0; k < 9; ++k) m[k] = c[k] / det;
    return true;
}

// The forward map of a point of the centred input plane (Z = 0).
void forward(const MapOp& op, double X, double Y, double out[3]) {
    // op.m has to be the forward matrix still, so finish calls this before invert. With Z = 0 the
    // third column of a 3 x 3 matrix adds nothing.
    const double* m = op.m;
    if (op.three_d) {
        out[0] = m[0] * X + m[1] * Y;
        out[1] = m[3] * X + m[4] * Y;
        out[2] = m[6] * X + m[7] * Y;
    } else {
        out[0] = m[0] * X + m[1] * Y;
        out[1] = m[2] * X + m[3] * Y;
        out[2] = 0;
    }
}

}  // namespace

int begin_image(QEBase* base) {
    op_of(base).row = 0;
    return 1;
}

int check_input(MapOp& op, Request& r, QEngHeaderStruct*& in) {
    QEngState* st = &op.head.base.state;
    in = opkit::only_input(r.has_input, r.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    opkit::Layout lay;
    if (const int res = opkit::accept(st, formats, *in, map_refusals, lay); res != 1) return res;
    // Channels lie one line of a channel apart; pixel-interleaved samples would be read as such.
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::input_format, "Only scanline-interleaved images are handled.");
    if (in->maskParts + in->extraParts != 0 || in->imageParts == 0)
        return opkit::refuse(st, msg::input_format, "Only image channels are handled.");
    op.channels = in->imageParts;
    op.in_at.assign(lay.offsets, lay.offsets + op.channels);
    op.in_w = in->dims[0];
    op.in_h = in->dims[1];
    return 1;
}

int finish(MapOp& op, Request& r, QEngHeaderStruct* in, const double* matrix) {
    QEngState* st = &op.head.base.state;
    // matrix is read row by row, and op.three_d has to be set by the caller because it decides how
    // many numbers are taken.
    const double* matrix_end = matrix + (op.three_d ? 9 : 4);
    if (!std::all_of(matrix, matrix_end, [](double v) { return std::isfinite(v); }))
        return opkit::refuse(st, msg::arguments, "The matrix must hold finite numbers.");
    std::copy(matrix, matrix_end, op.m);
    const double W = double(op.in_w), H = double(op.in_h);
    op.half_w = W / 2;
    op.half_h = H / 2;
    const double corners[4][2] = {{-W / 2, H / 2}, {W / 2, H / 2}, {W / 2, -H / 2}, {-W / 2, -H / 2}};
    double c[4][3];
    for (int k = 0; k < 4; ++k) forward(op, corners[k][0], corners[k][1], c[k]);
    double o[3];
    // The offset is an input row and column whose mapped place becomes the output's top-left
    // corner. Without one, o is not used.
    forward(op, r.has_offset ? r.offset[1] - W / 2 : 0, r.has_offset ? H / 2 - r.offset[0] : 0, o);
    double lo_x = c[0][0], hi_x = c[0][0], lo_y = c[0][1], hi_y = c[0][1];
    for (const auto& p : c) {
        lo_x = std::min(lo_x, p[0]);
        hi_x = std::max(hi_x, p[0]);
        lo_y = std::min(lo_y, p[1]);
        hi_y = std::max(hi_y, p[1]);
    }
    double w, h;
    // Dimensions are height then width and win over the computed size, while an offset still sets
    // the origin. With an offset alone the box runs from it to the right and bottom ends. A 100 x
    // 60 image scaled by 0.5 with neither spans -25 .. 25 and -15 .. 15, so w = 50 and h = 30.
    if (r.has_dimension) {
        h = r.dimension[0];
        w = r.dimension[1];
    } else if (r.has_offset) {
        w = std::trunc(hi_x - o[0]);
        h = std::trunc(o[1] - lo_y);
    } else {
        w = std::trunc(hi_x - lo_x);
        h = std::trunc(hi_y - lo_y);
    }
    // The negated comparison refuses a NaN as well. Both limits come before the conversion to an
    // unsigned integer, which is undefined for values out of range.
    if (!(w >= 2)) return opkit::refuse(st, msg::arguments, "Resulting image will have a width less than 2 pixels ");
    if (!(h >= 2)) return opkit::refuse(st, msg::arguments, "Resulting image will have a height less than 2 pixels ");
    if (w > 0x7fffff || h > 0x7fffff)
        return opkit::refuse(st, msg::arguments, "Resulting image would be wider or higher than 8388607 pixels.");
    op.out_w = std::uint32_t(w);
    op.out_h = std::uint32_t(h);
    if (r.has_offset) {
        op.x0 = std::trunc(o[0]);
        op.y0 = std::trunc(o[1]);
    } else {
        // Halves are whole numbers: a width of 51 gives x0 = -25 and columns from -25 to 25.
        op.y0 = double(op.out_h / 2);
        op.x0 = -double(op.out_w / 2);
    }

    if (op.three_d) {
        // The cross product of the mapped top and left edges is the plane's normal. It needs the
        // forward-mapped corners, computed above while op.m was not yet inverted.
        const double a[3] = {c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
        const double b[3] = {c[3][0] - c[0][0], c[3][1] - c[0][1], c[3][2] - c[0][2]};
        double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Seen edge-on, the plane has no point over most output pixels.
        if (len == 0 || std::fabs(n[2] / len) < 1e-12)
            return opkit::refuse(st, msg::arguments, "The transformed image plane is seen edge-on.");
        op.nx = n[0] / len;
        op.ny = n[1] / len;
        op.inv_nz = len / n[2];
    }

    if (r.interpolate) {
        const int K = r.has_kernel ? r.kernel : 3;
        if (K < 3 || K % 2 == 0) return opkit::refuse(st, msg::arguments, "Invalid Kernel Size passed in.");
        op.half = unsigned(K / 2);
        // Row and column steps with the side neighbours first, so that 4 directions leave out the
        // diagonals. Kernel 5 with eight directions gives 8 * 2 = 16 samples a pixel.
        static const int steps[8][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
        const int directions = r.eight_neighbors ? 8 : 4;
        for (int d = 0; d < directions; ++d)
            for (int k = 1; k <= int(op.half); ++k) {
                op.dr.push_back(k * steps[d][0]);
                op.dc.push_back(k * steps[d][1]);
            }
        op.ring_u.assign(std::size_t(K) * op.out_w, 0);
        op.ring_v.assign(std::size_t(K) * op.out_w, 0);
        op.su.assign(op.dr.size(), 0);
        op.sv.assign(op.dr.size(), 0);
        op.dist.assign(op.dr.size(), 0);
    }

    op.fill.assign(op.channels, 255);
    // A short list repeats its last value: 10 20 on three channels gives 10, 20, 20. Values keep
    // their low eight bits, so 300 becomes 44.
    if (r.has_bgcolor && !r.bgcolor.empty())
        for (unsigned k = 0; k < op.channels; ++k)
            op.fill[k] = static_cast<unsigned char>(r.bgcolor[std::min(int(k), r.bgcolor.count() - 1)] & 0xff);

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    out->dims[0] = op.out_w;
    out->dims[1] = op.out_h;
    unsigned depths[QENG_HDR_MAX_PARTS];
    std::fill(depths, depths + QENG_HDR_MAX_PARTS, 8u);
    opkit::Layout out_lay;
    if (!opkit::lay_out(*out, depths, op.out_w, 0, out_lay))
        return opkit::refuse(st, msg::input_format, "Output scanline passes 2^31 bytes");
    opkit::size_chunks(*out, *in, std::uint64_t(op.in_w) * op.channels, out_lay.total_bytes);

    // From here on op.m is the inverse: the box and the normal had to be computed before this, and
    // the column tables have to follow it.
    if (!invert(op.m, op.three_d))
        return opkit::refuse(st, msg::arguments, "Cannot calculate inverse matrix, determinant is zero");
    if (!op.three_d) {
        op.col_u.resize(op.out_w);
        op.col_v.resize(op.out_w);
        for (std::uint32_t j = 0; j < op.out_w; ++j) {
            op.col_u[j] = op.m[0] * (op.x0 + double(j));
            op.col_v[j] = op.m[2] * (op.x0 + double(j));
        }
    }
    op.row = 0;
    QEBase* b = &op.head.base;
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace affine_map

namespace affine2d {
namespace {

const char* const affine2d_args[] = {"interpolate:", "eight_neighbors:", "kernel_size:i", "angle:f",  "scale:ff",
                                     "offset:ii",    "dimension:ii",     "bgcolor:#i",    "coeffs:#f", "input:h",
                                     nullptr};

int init(affine_map::MapOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    affine_map::Request r;
    int has_angle = 0;
    double angle = 0;
    if (opkit::parse_args(argv, affine2d_args,
                          {{&r.interpolate}, {&r.eight_neighbors}, {&r.has_kernel, &r.kernel}, {&has_angle, &angle},
                           {&r.has_scale, &r.sx, &r.sy}, {&r.has_offset, &r.offset[0], &r.offset[1]},
                           {&r.has_dimension, &r.dimension[0], &r.dimension[1]}, {&r.has_bgcolor, &r.bgcolor},
                           {&r.has_coeffs, &r.coeffs}, {&r.has_input, &r.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = nullptr;
    if (const int res = affine_map::check_input(op, r, in); res != 1) return res;
    if (!r.has_scale) r.sx = r.sy = 1;
    double m[4];
    if (r.has_coeffs) {
        // m holds four numbers, so the count is checked before the copy. Coefficients win over
        // angle and scale, which are then ignored.
        if (r.coeffs.count() != 4) return opkit::refuse(st, msg::arguments, "must specify all 4 coefficients.");
        std::copy(r.coeffs.begin(), r.coeffs.end(), m);
    } else {
        const double t = affine_map::radians(has_angle ? angle : 0);
        // A rotation followed by the scales, sx on the first row and sy on the second. With t a
        // quarter turn the point (0, 1) goes to (sx, 0), so a positive t turns clockwise with y
        // up. With neither angle nor scale given this is the identity.
        m[0] = r.sx * std::cos(t);
        m[1] = r.sx * std::sin(t);
        m[2] = -r.sy * std::sin(t);
        m[3] = r.sy * std::cos(t);
    }
    return affine_map::finish(op, r, in, m);
}

}  // namespace
}  // namespace affine2d

extern "C" IMGFORGE_API int QEngAffine2d(QEngArgv argv, QEngState** state) {
    return opkit::run_op<affine_map::MapOp>(state, "affine2d", {affine_map::begin_image},
                                            [&](affine_map::MapOp& op) { return affine2d::init(op, argv); });
}

namespace affine2d {
extern const QEngFuncDesc descriptor = opkit::Describe("affine2d", "QEngAffine2d", QEngAffine2d)
                                           .args(affine2d_args)
                                           .formats(affine_map::formats)
                                           .about("rotates an image arbritraly", "")
                                           .categories(affine_map::categories);
}  // namespace affine2d
}  // namespace imgforge
