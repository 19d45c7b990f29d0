// The adaptive contrast filter "adcontrast": every pixel of an 8-bit grey or RGB image is
// pushed away from the mean of its n_w x n_h neighbourhood by a gain that shrinks as the
// neighbourhood's standard deviation nears a noise level; where it is flatter than that the
// pixel keeps its value, or takes the binomially weighted local mean. Exports the init
// point QEngAdcontrast, reached by name.
//
// Rows come through the window shape, n_h at a time. The statistics of a row are exact
// integer sums: per column over the rows at hand, then prefix sums along the row, so a
// pixel's sums cost two look-ups whatever the neighbourhood. Only positions inside the
// image count; the weighted mean is divided by the weights inside, so a flat image stays
// flat up to its borders.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge {
namespace adcontrast {
namespace {

// State of one adcontrast operation. init turns the parsed arguments into the derived fields, work
// only reads those and fills the scratch vectors, and begin_image resets the row counter. The
// vectors are written again on every row, so nothing in them carries over from one row to the
// next.
struct AdcontrastOp {
    opkit::OpHead head;
    // A value parsed from an argument counts only when its flag here is non-zero; otherwise init
    // puts in a default.
    int has_contrast, has_noise, has_size, has_fsize, has_gaussian, has_individual, has_input;
    double contrast, noise;
    int size_w, size_h;
    double fsize_w, fsize_h;
    opkit::WindowArgs window_args;
    void* input;
    opkit::Layout in;
    // The contrast and noise arguments after init has applied the defaults, raised negatives to 0
    // and turned NaN into 0. work uses these, not the raw arguments.
    double gain, level;
    int n_w, n_h;
    bool gaussian, individual;
    std::vector<double> weights;  // n_h rows of n_w, C(n_h - 1, k) C(n_w - 1, l) over their sum
    std::uint32_t width, height;
    // Mask and extra parts are not counted here, so they pass through work as plain copied bytes.
    unsigned separations;       // image separations
    std::size_t line_bytes;
    // c1 equal to c0 marks an empty rectangle, in which case work copies every row unchanged.
    std::uint32_t c0, c1, r0, r1;  // the processing rectangle, ends exclusive
    // Index of the next output row. work adds one on each call, so it is right only while rows are
    // asked for once each, from the top down.
    std::uint32_t row;
    // Per row scratch, sized once: column sums, their prefix sums, means and deviations.
    std::vector<std::int64_t> col_sum, col_sq, pre_sum, pre_sq;
    // One span of c1 - c0 values per separation, laid end to end. All separations of a row are
    // kept because the joint mode averages sigma across them before it writes a pixel.
    std::vector<double> mean, sigma, fallback;
};

// The binding list in init follows this order entry by entry, so a new argument must go at the
// same place in both. Two letters, as in size:ii, bind two values.
const char* const adcontrast_args[] = {"contrast:f", "noise:f",   "size:ii",    "fsize:ff", "gaussian:",
                                       "individual:", "window:wi", "fwindow:wf", "input:h",  nullptr};
const char* const adcontrast_formats[] = {
    "image(8) mask(8,16) omega(8,16) photometry(rgbLinear,grayLinear,buildmap.rgbLinear,buildmap.grayLinear) "
    "interleave(scanline) uniform(image) ",
    nullptr};
const int adcontrast_depths[] = {-1};
const char* const adcontrast_categories[] = {"filter", nullptr};
const char* const adcontrast_tests[] = {"adcontrast -infile %data/tests/49.int : crc -expect 11968", nullptr};

// The part count is clamped before it is used as an index, so an odd header cannot lead the loop
// past bitsPerSample. With no part or one part there is nothing to compare and the answer is true.
bool image_depths_agree(const QEngHeaderStruct& in) {
    const int image = std::clamp<int>(in.imageParts, 0, QENG_HDR_MAX_PARTS);
    for (int p = 1; p < image; ++p)
        if (in.bitsPerSample[p] != in.bitsPerSample[0]) return false;
    return true;
}

// The pixel loops read one byte a sample at offsets[p] + x, so the 8-bit and scanline rules must
// hold before work runs. Loosening either one means changing statistics and work too.
const opkit::InputRules adcontrast_refusals =
    opkit::InputRules()
        .interleave_text("Interleave must be scanline only.")
        .dimensions_text("The header is not of the image header type.", {true, false, 0x7fffffffu})
        .under(msg::headers)
        .own_text("Bit depths for each color separation must be the same.", image_depths_agree)
        .own_text("The image bit depth must be 8bpp only.",
                  [](const QEngHeaderStruct& in) { return in.imageParts > 0 && in.bitsPerSample[0] == 8; })
        .photometry_text("Adcontrast can only handle the grayLinear and rgbLinear colorspaces.",
                         {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_RGB_LINEAR})
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) |
                       opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                   "The header is not of the image header type.")
        .compression_text("Image must be uncompressed")
        .interleave_text("Interleave must be scanline only.")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("The image bit depth must be 8bpp only.")
        .mask_depth_text("Mask parts must be 8 or 16 bits a sample.")
        .omega_depth_text("Extra parts must be 8 or 16 bits a sample.")
        .uniform_text("Bit depths for each color separation must be the same.")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

// Rounds half up and clamps to 0..255: 127.5 gives 128 and 254.6 gives 255. The negated test also
// sends NaN to 0, since converting NaN to an integer is undefined.
unsigned char to_byte(double r) {
    r += 0.5;
    if (!(r > 0)) return 0;
    if (r >= 255) return 255;
    return static_cast<unsigned char>(r);
}

// Sums of separation p over the window's rows, then mean and deviation for the columns of
// the rectangle, and the fallback (the pixel, or its weighted mean).
void statistics(AdcontrastOp& op, unsigned char** window, unsigned p, double* mean, double* sigma,
                double* fallback) {
    // The byte offset of separation p within a line, added to each row pointer before it is
    // indexed by column.
    const std::size_t W = op.width, at = op.in.offsets[p];
    // Column sums are built afresh for each row and separation rather than slid down, which costs
    // n_h times width additions a call but leaves no state to keep in step.
    std::fill(op.col_sum.begin(), op.col_sum.end(), 0);
    std::fill(op.col_sq.begin(), op.col_sq.end(), 0);
    std::int64_t rows = 0;
    for (int k = 0; k < op.n_h; ++k) {
        // A null pointer stands for a window row with no pixels. It is left out of rows as well as
        // the sums, so the divisor counts real positions only.
        const unsigned char* line = window[k];
        if (line == nullptr) continue;
        ++rows;
        line += at;
        for (std::size_t x = 0; x < W; ++x) {
            // 64 bits are needed for the squares: 255 * 255 = 65025, and 65535 rows of that pass
            // 32 bits in a single column.
            const std::int64_t v = line[x];
            op.col_sum[x] += v;
            op.col_sq[x] += v * v;
        }
    }
    // Entry x holds the sum of the columns before x, so the difference of entries b and a covers
    // columns a to b - 1. That is why these vectors have width + 1 entries.
    op.pre_sum[0] = 0;
    op.pre_sq[0] = 0;
    for (std::size_t x = 0; x < W; ++x) {
        op.pre_sum[x + 1] = op.pre_sum[x] + op.col_sum[x];
        op.pre_sq[x + 1] = op.pre_sq[x] + op.col_sq[x];
    }
    // An odd width is centred: 5 covers x - 2 to x + 2. An even width leans left: 4 covers x - 2
    // to x + 1.
    const std::int64_t left = op.n_w / 2;
    // The current row sits at slot n_h / 2 and is used without a null test, unlike its neighbours.
    const unsigned char* here = window[op.n_h / 2] + at;
    for (std::uint32_t x = op.c0; x < op.c1; ++x) {
        // The span is cut to the image: with W = 10 and n_w = 5, x = 0 gives columns 0 to 2 and x
        // = 9 gives 7 to 9. Column x is always inside, so n is at least 1 and the divisions below
        // hold.
        const std::int64_t a = std::max<std::int64_t>(std::int64_t(x) - left, 0);
        const std::int64_t b = std::min<std::int64_t>(std::int64_t(x) - left + op.n_w, std::int64_t(W));
        const double n = double(rows * (b - a));
        // Mean of the squares less the square of the mean gives the variance. For samples 10 and
        // 20 the mean is 15, the mean square 250, the variance 25 and sigma 5.
        const double m = double(op.pre_sum[b] - op.pre_sum[a]) / n;
        // Rounding can take the variance of a flat neighbourhood just below 0.
        const double var = double(op.pre_sq[b] - op.pre_sq[a]) / n - m * m;
        const std::size_t i = x - op.c0;
        mean[i] = m;
        sigma[i] = var > 0 ? std::sqrt(var) : 0.0;
        if (!op.gaussian) {
            fallback[i] = here[x];
            continue;
        }
        // The weighted mean cannot use the prefix sums, so this branch costs up to n_w times n_h
        // steps a pixel.
        double weighted = 0, inside = 0;
        for (int k = 0; k < op.n_h; ++k) {
            const unsigned char* line = window[k];
            if (line == nullptr) continue;
            line += at;
            const double* wrow = op.weights.data() + std::size_t(k) * std::size_t(op.n_w);
            for (std::int64_t c = a; c < b; ++c) {
                // Weights are indexed from the uncut left edge, so a cut neighbourhood drops its
                // outer weights and the pixel keeps the central one. At x = 0 with n_w = 5, column
                // 0 takes wrow[2].
                const double wt = wrow[c - (std::int64_t(x) - left)];
                weighted += wt * line[c];
                inside += wt;
            }
        }
        fallback[i] = weighted / inside;
    }
}

int work(QEBase* base, unsigned char** window, unsigned char* out) {
    AdcontrastOp& op = opkit::op_of<AdcontrastOp>(base);
    const unsigned char* here = window[op.n_h / 2];
    // The whole line is copied first, so pixels outside the rectangle and parts that are not image
    // separations need no handling further down.
    std::memcpy(out, here, op.line_bytes);
    // The counter moves before the early return, because rows outside the rectangle must be
    // counted too.
    const std::uint32_t r = op.row++;
    if (r < op.r0 || r >= op.r1 || op.c1 <= op.c0) return 1;
    const std::size_t span = op.c1 - op.c0;
    const double g = op.gain, s = op.level;
    for (unsigned p = 0; p < op.separations; ++p) {
        double* m = op.mean.data() + p * span;
        double* sd = op.sigma.data() + p * span;
        double* f = op.fallback.data() + p * span;
        statistics(op, window, p, m, sd, f);
        // In joint mode this loop only gathers statistics; the output is written once all
        // separations are known.
        if (!op.individual) continue;
        const unsigned char* src = here + op.in.offsets[p] + op.c0;
        unsigned char* dst = out + op.in.offsets[p] + op.c0;
        for (std::size_t i = 0; i < span; ++i) {
            // With gain 5, noise 10, mean 100, sigma 20 and pixel 120, d is 20 and the result is
            // 100 + 5 * (1 - 0.5) * 20 = 150. The test for a zero sigma matters when noise is 0,
            // where s / sd would be 0 / 0.
            const double d = double(src[i]) - m[i];
            // A pixel near its mean, or a neighbourhood flatter than the noise, falls back.
            if (std::fabs(d) < s || sd[i] < s || sd[i] == 0)
                dst[i] = to_byte(f[i]);
            else
                dst[i] = to_byte(m[i] + g * (1 - s / sd[i]) * d);
        }
    }
    if (op.individual) return 1;
    // Joint mode gives all separations of a pixel one gain, from the average of their deviations:
    // 6, 9 and 15 average to 10. Only that average decides the fallback here; the pixel's distance
    // from its mean is not tested.
    for (std::size_t i = 0; i < span; ++i) {
        double total = 0;
        for (unsigned p = 0; p < op.separations; ++p) total += op.sigma[p * span + i];
        const double sbar = total / op.separations;
        const bool flat = sbar < s || sbar == 0;
        for (unsigned p = 0; p < op.separations; ++p) {
            const std::size_t k = p * span + i;
            const std::size_t x = op.in.offsets[p] + op.c0 + i;
            out[x] = flat ? to_byte(op.fallback[k])
                          : to_byte(op.mean[k] + g * (1 - s / sbar) * (double(here[x]) - op.mean[k]));
        }
    }
    return 1;
}

// Passed to run_op as a hook. Without the reset a second image would start with row at or past r1,
// and its rows would merely be copied.
int begin_image(QEBase* base) {
    opkit::op_of<AdcontrastOp>(base).row = 0;
    return 1;
}

// The binomial weights, products of two rows of Pascal's triangle in doubles (integer rows
// pass 32 bits from about 35 taps), over their sum.
void build_weights(AdcontrastOp& op) {
    // Grows row n - 1 of the triangle from the one before, with ones at both ends: n = 5 gives 1 4
    // 6 4 1.
    auto row_of = [](int n) {
        std::vector<double> row(1, 1.0);
        for (int i = 1; i < n; ++i) {
            std::vector<double> next(std::size_t(i) + 1, 1.0);
            for (int j = 1; j < i; ++j) next[std::size_t(j)] = row[std::size_t(j) - 1] + row[std::size_t(j)];
            row = std::move(next);
        }
        return row;
    };
    const std::vector<double> across = row_of(op.n_w), down = row_of(op.n_h);
    op.weights.assign(std::size_t(op.n_w) * std::size_t(op.n_h), 0.0);
    double total = 0;
    // The sum is taken first so that the stored weights add up to about 1. For 5 x 5 it is 256,
    // and the centre weight is 6 * 6 / 256, about 0.14.
    for (int k = 0; k < op.n_h; ++k)
        for (int l = 0; l < op.n_w; ++l) total += down[std::size_t(k)] * across[std::size_t(l)];
    for (int k = 0; k < op.n_h; ++k)
        for (int l = 0; l < op.n_w; ++l)
            op.weights[std::size_t(k) * std::size_t(op.n_w) + std::size_t(l)] =
                down[std::size_t(k)] * across[std::size_t(l)] / total;
}

// Rounds half up: a side of 101 and a fraction of 0.5 give 51. The caller limits f to 0..1, which
// keeps the result within the side and the cast in range.
std::uint32_t fraction_of(double side, double f) { return std::uint32_t(std::trunc(side * f + 0.5)); }

void resolve_rectangle(AdcontrastOp& op) {
    const opkit::WindowArgs& a = op.window_args;
    op.c0 = 0;
    op.r0 = 0;
    op.c1 = op.width;
    op.r1 = op.height;
    // window wins when both window and fwindow are given.
    if (a.has_window) {
        QEngWin w = a.window;
        if (QEngCropWin(int(op.width), int(op.height), &w) == 0 || w.width <= 0 || w.height <= 0) {
            // A window with nothing left in the image is no error; the rectangle becomes empty and
            // the image passes through unchanged.
            op.c1 = op.c0;
            return;
        }
        op.c0 = std::uint32_t(w.x);
        op.r0 = std::uint32_t(w.y);
        op.c1 = op.c0 + std::uint32_t(w.width);
        op.r1 = op.r0 + std::uint32_t(w.height);
    } else if (a.has_fwindow) {
        // clamp would let NaN through, and turning it into an unsigned integer is undefined, so it
        // becomes 0 first.
        auto unit = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
        const double W = op.width, H = op.height;
        op.c0 = std::min(fraction_of(W, unit(a.fwindow.x)), op.width);
        // Added in 64 bits so the sum cannot wrap, then cut to the image: width 100 with x 0.75
        // and width 0.5 gives columns 75 to 99.
        op.c1 = std::min<std::uint64_t>(std::uint64_t(op.c0) + fraction_of(W, unit(a.fwindow.width)), op.width);
        op.r0 = std::min(fraction_of(H, unit(a.fwindow.y)), op.height);
        op.r1 = std::min<std::uint64_t>(std::uint64_t(op.r0) + fraction_of(H, unit(a.fwindow.height)), op.height);
    }
}

int init(AdcontrastOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    opkit::WindowArgs& w = op.window_args;
    if (opkit::parse_args(argv, adcontrast_args,
                          {{&op.has_contrast, &op.contrast},
                           {&op.has_noise, &op.noise},
                           {&op.has_size, &op.size_w, &op.size_h},
                           {&op.has_fsize, &op.fsize_w, &op.fsize_h},
                           {&op.has_gaussian},
                           {&op.has_individual},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    // Must come before the fields below are filled: it checks the header and supplies op.in, from
    // which the line size and the part offsets are taken.
    if (const int r = opkit::accept(st, adcontrast_formats, *in, adcontrast_refusals, op.in); r != 1) return r;
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.separations = in->imageParts;
    op.line_bytes = op.in.total_bytes;
    // Held as doubles so that a huge or NaN result from fsize can be refused before any conversion
    // to int. fsize overrides size when both are given.
    double n_w = 5, n_h = 5;
    if (op.has_size) {
        n_w = op.size_w;
        n_h = op.size_h;
    }
    if (op.has_fsize) {
        n_w = std::trunc(op.width * op.fsize_w + 0.5);
        n_h = std::trunc(op.height * op.fsize_h + 0.5);
    }
    // A neighbourhood must hold a pixel, and its rows must fit the window shape.
    if (!(n_w >= 1 && n_h >= 1 && n_w <= 65535 && n_h <= 65535))
        return fail(st, msg::arguments, -1, "The neighbourhood must be 1 to 65535 pixels each way, not %g x %g.", n_w,
                    n_h);
    // The range test above is written so that NaN fails it, which makes these conversions well
    // defined.
    op.n_w = int(n_w);
    op.n_h = int(n_h);
    op.gain = op.has_contrast ? std::max(op.contrast, 0.0) : 5.0;
    op.level = op.has_noise ? std::max(op.noise, 0.0) : 0.0;
    // std::max(NaN, 0.0) returns NaN, so that case needs its own step. A gain of 0 turns every
    // pixel that does not fall back into its local mean.
    if (std::isnan(op.gain)) op.gain = 0;
    if (std::isnan(op.level)) op.level = 0;
    // The gaussian flag has no effect unless noise was given as well.
    op.gaussian = op.has_gaussian && op.has_noise;
    op.individual = op.has_individual != 0;
    resolve_rectangle(op);
    try {
        if (op.gaussian) build_weights(op);
        // The ends are compared first because an unsigned difference of reversed ends would wrap
        // to a huge size.
        const std::size_t span = op.c1 > op.c0 ? op.c1 - op.c0 : 0;
        op.col_sum.assign(op.width, 0);
        op.col_sq.assign(op.width, 0);
        op.pre_sum.assign(std::size_t(op.width) + 1, 0);
        op.pre_sq.assign(std::size_t(op.width) + 1, 0);
        op.mean.assign(span * op.separations, 0.0);
        op.sigma.assign(span * op.separations, 0.0);
        op.fallback.assign(span * op.separations, 0.0);
    } catch (const std::bad_alloc&) {
        return opkit::refuse(st, msg::allocation, "Error allocating the statistics rows.");
    }
    b->workCallback.window = work;
    // (n_h - 1) / 2 is the number of window slots after slot n_h / 2, 2 of 5 or 1 of 4. It must
    // stay in step with the slot that work and statistics take as the current row.
    return QEBase_WINDOW(b, in, out, unsigned(op.n_h), unsigned((op.n_h - 1) / 2));
}

}  // namespace
}  // namespace adcontrast

extern "C" int QEngAdcontrast(QEngArgv argv, QEngState** state) {
    return opkit::run_op<adcontrast::AdcontrastOp>(
        state, "adcontrast", {adcontrast::begin_image},
        [&](adcontrast::AdcontrastOp& op) { return adcontrast::init(op, argv); });
}

namespace adcontrast {
// extern is needed because a const object at namespace scope is otherwise private to its source
// file.
extern const QEngFuncDesc descriptor = opkit::Describe("adcontrast", "QEngAdcontrast", QEngAdcontrast)
                                           .args(adcontrast_args)
                                           .bit_depths(adcontrast_depths)
                                           .tests(adcontrast_tests)
                                           .formats(adcontrast_formats)
                                           .about("perform an adaptive contrast calculation", "")
                                           .categories(adcontrast_categories);
}  // namespace adcontrast
}  // namespace imgforge
