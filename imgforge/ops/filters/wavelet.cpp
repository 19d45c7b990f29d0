// The wavelet transform operation wavelet: a grey image into its two-dimensional wavelet
// pyramid (levels of four sub-bands by one of the fifteen filter banks, an optional 8 x 8
// block DCT of the final low band, the sub-bands scaled into one of three ranges), written
// as 8-, 16- or 32-bit samples with a "Wavelet" header section that says how it was made;
// or such a pyramid back into an image, the section read and removed. Exports the init
// point QEngWavelet.
//
// The image is held whole as 32-bit floats, one row buffer a line, gathered as the lines
// arrive; the transform runs in place once the last is in, and the rows then go out in
// order. Images too small for the chosen bank at the deepest level are refused before any
// line arrives, since the bank's routines would otherwise fold vectors shorter than its
// filters.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/waveletbanks.h"
#include "ops/filters/wholeimage.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_shape.h"

namespace imgforge::filters {
namespace {

// Both directions meet in this name: init writes five fields under it going forward, and reads and
// deletes them under it going back. With another name here, pyramids already written would be
// rebuilt from the arguments and their defaults.
constexpr const char* section = "Wavelet";

// Both buffers come from qeng_internal_calloc, so they go back through qeng_internal_free and not
// through free or delete.
void free_floats(float* p) { qeng_internal_free(p); }
using Floats = opkit::Handle<float, free_floats>;
void free_rows(float** p) { qeng_internal_free(p); }
using Rows = opkit::Handle<float*, free_rows>;

// State of one operation. The has_ and _arg members hold what the caller passed; those after input
// hold what init settled from them and the header, and the counters that move as lines pass.
// has_inverse alone picks the direction, so it wins when direct is given as well.
struct WaveletOp {
    opkit::OpHead head;
    int has_inverse, has_direct, has_blocks, has_levels, levels_arg, has_dct, has_unsigned, has_verbose,
        has_precision, precision_arg, has_coefficients, coefficients_arg, has_gain, gain_arg, has_iscale;
    double iscale_arg;
    int has_oscale;
    double oscale_arg;
    int has_filterbank, filterbank_arg, has_input;
    void* input;
    // in_row counts the lines stored and out_row the lines handed out; no line goes out until
    // in_row has reached height.
    unsigned in_row, out_row, height, width, in_bits, out_bits;
    bool transformed;
    Floats pixels;  // height rows of width floats
    // Starts of the lines inside pixels. The pointer array is an allocation of its own, but the
    // floats it points at belong to pixels.
    Rows rows;
    WaveletFilterBank bank;
    int levels, blocks, bank_number, dct, range, unsigned_samples;
    float oscale, iscale;
};

// The braces given to parse_args in init carry no names, so they must stand in the order of this
// table; add or move an argument in both places together.
const char* const wavelet_args[] = {"direct:", "inverse:", "blocks:", "levels:i", "dct:", "unsigned:",
                                    "verbose:", "precision:i", "coefficients:i", "filterbank:i", "gain:i",
                                    "iscale:f", "oscale:f", "input:h", nullptr};
const char* const wavelet_formats[] = {
    "image(8,16,32) mask(0) omega(0) photometry(ClassGray) interleave(pixel,scanline) ", nullptr};
const char* const wavelet_categories[] = {"transformer", "miscellaneous", nullptr};

const opkit::InputRules wavelet_refusals =
    opkit::InputRules()
        .own_text("Only supports single separation images.",
                  [](const QEngHeaderStruct& in) { return in.imageParts == 1 && in.maskParts == 0 && in.extraParts == 0; })
        .own_text("Only supports 8, 16 and 32 bit images.",
                  [](const QEngHeaderStruct& in) {
                      const unsigned d = in.bitsPerSample[0];
                      return d == 8 || d == 16 || d == 32;
                  })
        .dimensions_text("Expected a raster image", {false, false, 0x7fffffffu})
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(2) |
                       opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) | opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                   "Expected a raster image")
        .compression_text("Image must be uncompressed")
        .interleave_text("Image must be pixel or scanline interleaved.")
        .parts_text("Only supports single separation images.")
        .image_depth_text("Only supports 8, 16 and 32 bit images.")
        .mask_depth_text("Only supports single separation images.")
        .omega_depth_text("Only supports single separation images.")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

// ---- the 8 x 8 block DCT of the final low band

struct DctMatrix {
    float c[8][8];  // c[k][n] = s(k) cos((2n + 1) k pi / 16), orthonormal
    // Row 0 is the constant sqrt(1/8) = 0.35355, whose eight squares add up to 1; the other rows
    // use 0.5 and have unit length too. That is what lets dct8 go back with the transpose instead
    // of a second table.
    DctMatrix() {
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n)
                c[k][n] = float((k == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * n + 1) * k * M_PI / 16.0));
    }
};
const DctMatrix& dct_matrix() {
    // Filled on the first call and shared by later ones; C++ makes the construction of a local
    // static happen once even when threads arrive together.
    static const DctMatrix m;
    return m;
}

// Eight values at stride `step`, forward or back.
void dct8(float* v, std::size_t step, bool inverse) {
    const DctMatrix& m = dct_matrix();
    // The input is copied out first because the results land on the same eight places, and each
    // result needs all eight inputs.
    float in[8], out[8];
    for (int n = 0; n < 8; ++n) in[n] = v[std::size_t(n) * step];
    for (int k = 0; k < 8; ++k) {
        float s = 0.0f;
        // Swapping the indices reads the transpose, which is the inverse of an orthonormal matrix,
        // so a forward and an inverse pass restore the values up to float rounding.
        for (int n = 0; n < 8; ++n) s += (inverse ? m.c[n][k] : m.c[k][n]) * in[n];
        out[k] = s;
    }
    for (int n = 0; n < 8; ++n) v[std::size_t(n) * step] = out[n];
}

// Works on the low band left by the last level, the top-left h x w corner. The size check in init
// makes both sides multiples of 8 when the DCT is on, so the blocks tile the corner without
// running past it.
void block_dct(WaveletOp& op, bool inverse) {
    const unsigned h = op.height >> op.levels, w = op.width >> op.levels;
    float* const* rows = op.rows.get();
    const std::size_t stride = op.width;
    auto by_rows = [&] {
        for (unsigned r = 0; r < h; ++r)
            for (unsigned c = 0; c < w; c += 8) dct8(rows[r] + c, 1, inverse);
    };
    // A step of one full image width moves down a line, which holds because init lays the rows end
    // to end in pixels; separately allocated rows would break this.
    auto by_columns = [&] {
        for (unsigned r = 0; r < h; r += 8)
            for (unsigned c = 0; c < w; ++c) dct8(rows[r] + c, stride, inverse);
    };
    // The inverse undoes the passes in reverse order, columns first, as synthesise_level does for
    // the wavelet levels.
    if (inverse) {
        by_columns();
        by_rows();
    } else {
        by_rows();
        by_columns();
    }
}

// ---- sub-band scaling

void scale_region(WaveletOp& op, unsigned r0, unsigned r1, unsigned c0, unsigned c1, float f) {
    // Both ranges are half open, so neighbouring regions can share a bound without a sample being
    // scaled twice.
    for (unsigned r = r0; r < r1; ++r) {
        float* row = op.rows.get()[r];
        for (unsigned c = c0; c < c1; ++c) row[c] *= f;
    }
}

// The detail bands of level k: the right half of its region and its bottom-left quarter.
void scale_details(WaveletOp& op, int k, float f) {
    // Level k was made from a region shrunk k - 1 times. For a 512 x 512 image and k = 2 that is
    // 256 x 256, so the two calls below scale columns 128 to 255 of its rows, then rows 128 to 255
    // of columns 0 to 127, and leave the low quarter alone.
    const unsigned rh = op.height >> (k - 1), rw = op.width >> (k - 1);
    scale_region(op, 0, rh, rw / 2, rw, f);
    scale_region(op, rh / 2, rh, 0, rw / 2, f);
}

// Going forward this runs after the last analysis level and before the DCT; going back, after the
// inverse DCT and before synthesis. Range 1 keeps the coefficients as the banks made them.
void scale_subbands(WaveletOp& op, bool inverse) {
    const int L = op.levels, d = op.dct;
    // The inverse divides by what the forward direction multiplied by. The factors are powers of
    // two, so the reciprocals are exact.
    auto factor = [inverse](double f) { return float(inverse ? 1.0 / f : f); };
    // With no levels there are no sub-bands, and the L - 1 shifts below would have a negative
    // count.
    if (L == 0 || op.range == 1) return;
    // One level doubles a constant image in the low band, since the lowpass taps add up to about
    // the square root of 2 and are applied along rows and columns. Multiplying by 2^-L takes that
    // growth back: with three levels, low values grown by 8 are scaled by 1/8.
    if (op.range == 2) {
        for (int k = 1; k < L; ++k) scale_details(op, k, factor(std::ldexp(1.0, -k)));
        // The deepest level is scaled as one region, its low band and three detail bands alike,
        // which is why the loop above stops before L.
        scale_region(op, 0, op.height >> (L - 1), 0, op.width >> (L - 1), factor(std::ldexp(1.0, -L)));
        // The two DCT passes multiply a constant block by 8 in its first coefficient, so the low
        // band is brought down by 8 on top of the level scaling.
        if (d != 0) scale_region(op, 0, op.height >> L, 0, op.width >> L, factor(0.125));
    } else {
        // The deepest level keeps its values and the finer ones are raised towards it. With L = 3
        // and no DCT, levels 1 and 2 get factors 4 and 2, against 1/2, 1/4 and 1/8 for the three
        // levels in range 2: the same proportions, 2^L larger.
        for (int k = 1; k < L; ++k) scale_details(op, k, factor(std::ldexp(1.0, L + 3 * d - k)));
    }
}

// Runs once per image on the complete float buffer, overwriting it. The inverse branch is the
// forward one step for step in reverse, so a change to one needs its mirror in the other.
void transform(WaveletOp& op) {
    float* const* rows = op.rows.get();
    // Each level works on the low quarter left by the one before: a 512 x 512 image with three
    // levels is analysed at 512, 256 and 128. Synthesis has to begin with the smallest region,
    // because its result is the low band of the next.
    if (op.has_inverse == 0) {
        for (int k = 1; k <= op.levels; ++k)
            analyse_level(op.bank, rows, int(op.height >> (k - 1)), int(op.width >> (k - 1)));
        scale_subbands(op, false);
        if (op.dct != 0) block_dct(op, false);
    } else {
        if (op.dct != 0) block_dct(op, true);
        scale_subbands(op, true);
        for (int k = op.levels; k >= 1; --k)
            synthesise_level(op.bank, rows, int(op.height >> (k - 1)), int(op.width >> (k - 1)));
    }
}

// ---- lines in and out

void take_line(WaveletOp& op, const unsigned char* line) {
    // The caller checks in_row against height first; here it indexes the row and moves on without
    // a test.
    float* row = op.rows.get()[op.in_row++];
    // Signed handling centres integer samples on zero: an 8-bit 0 becomes -128 and 255 becomes 127
    // before iscale. give_line adds the matching offset for its own depth.
    const double offset = op.unsigned_samples != 0 ? 0.0 : std::ldexp(1.0, int(op.in_bits) - 1);
    if (op.in_bits == 8) {
        for (unsigned c = 0; c < op.width; ++c) row[c] = float((line[c] - offset) * op.iscale);
    } else if (op.in_bits == 16) {
        for (unsigned c = 0; c < op.width; ++c) {
            std::uint16_t v;
            // Copied byte by byte because the line is a plain byte pointer with no promise of
            // 16-bit alignment.
            std::memcpy(&v, line + 2 * std::size_t(c), 2);
            row[c] = float((v - offset) * op.iscale);
        }
    } else {
        std::memcpy(row, line, std::size_t(op.width) * 4);
        // 32-bit samples are floats already, so they take the scale but not the offset.
        for (unsigned c = 0; c < op.width; ++c) row[c] *= op.iscale;
    }
}

// Rounded half away from zero, offset and held to the sample range (NaN as 0).
template <class T>
T sample(float value, double offset, double top) {
    const double v = double(value);
    // The rounding comes before the offset, so it is symmetric about the centred zero: at 8 bits
    // -2.5 becomes -3 and ends as 125, while 2.5 becomes 3 and ends as 131.
    double r = v > 0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
    r += offset;
    // Written as a negated comparison because a NaN fails r > 0 and so lands here too, along with
    // negative results.
    if (!(r > 0)) return 0;
    // The limit is applied while the value is still a double; converting one beyond the range of T
    // would be undefined behaviour.
    return T(r > top ? top : r);
}

void give_line(WaveletOp& op, unsigned char* line) {
    const float* row = op.rows.get()[op.out_row++];
    // The offset follows the output depth and not the input's, so an 8-bit image written as 16-bit
    // samples is centred on 32768.
    const double offset = op.unsigned_samples != 0 ? 0.0 : std::ldexp(1.0, int(op.out_bits) - 1);
    if (op.out_bits == 8) {
        for (unsigned c = 0; c < op.width; ++c) line[c] = sample<unsigned char>(op.oscale * row[c], offset, 255.0);
    } else if (op.out_bits == 16) {
        for (unsigned c = 0; c < op.width; ++c) {
            const std::uint16_t v = sample<std::uint16_t>(op.oscale * row[c], offset, 65535.0);
            std::memcpy(line + 2 * std::size_t(c), &v, 2);
        }
    } else {
        for (unsigned c = 0; c < op.width; ++c) {
            // Float output is scaled but neither offset, rounded nor limited, so values outside
            // the nominal range survive.
            const float v = op.oscale * row[c];
            std::memcpy(line + 4 * std::size_t(c), &v, 4);
        }
    }
}

// Usable with any split of the lines: calls that bring input produce nothing until the image is
// complete, and calls without input go on handing out rows.
int take_and_give(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held,
                  unsigned* in_consumed, unsigned char** out_lines, unsigned out_count, unsigned* out_held,
                  unsigned* out_produced) {
    WaveletOp& op = opkit::op_of<WaveletOp>(base);
    *in_held = 0;
    *out_held = 0;
    *in_consumed = in_count;  // lines past the image's last are dropped
    for (unsigned k = 0; k < in_count && op.in_row < op.height; ++k) take_line(op, in_lines[k]);
    unsigned made = 0;
    // The lowest band depends on samples from the whole image, so no row is final before the last
    // line is in.
    if (op.in_row == op.height) {
        // The transform overwrites the buffer, and later calls come through here again while rows
        // remain; a second run would transform the coefficients.
        if (!op.transformed) {
            transform(op);
            op.transformed = true;
        }
        // Stops at whichever ends first, the caller's buffers or the image; out_row remembers
        // where the next call resumes.
        for (; made < out_count && op.out_row < op.height; ++made) give_line(op, out_lines[made]);
    }
    *out_produced = made;
    return 1;
}

int begin_image(QEBase* base) {
    WaveletOp& op = opkit::op_of<WaveletOp>(base);
    // The float buffer needs no clearing, since take_line overwrites the full width of each row
    // before the transform reads it.
    op.in_row = op.out_row = 0;
    op.transformed = false;
    return 1;
}

// The default output scale: integer samples into floats take them to 0 .. 1, and floats
// back to integer samples take 0 .. 1 to the sample range.
float default_oscale(unsigned i, unsigned o) {
    if (i == o) return 1.0f;
    // An 8-bit input written as floats is multiplied by 1/255, and floats written as 16-bit
    // samples by 65535.
    if (o == 32) return float(1.0 / (std::ldexp(1.0, int(i)) - 1.0));
    if (i == 32) return float(std::ldexp(1.0, int(o)) - 1.0);
    if (o > i) return float(std::ldexp(1.0, int(o - i)) - 1.0);
    return float(1.0 / (std::ldexp(1.0, int(i - o)) - 1.0));
}

// Reads one integer from the section. value is written on success alone, so when the field is
// absent the caller keeps the setting taken from the arguments.
int header_value(QEngHeaderStruct* h, const char* field, int& value) {
    int v = 0, count = 1;
    if (h->rest == nullptr || QEHdrGetHeaderInts(h->rest, section, field, &v, &count) != 1 || count < 1) return 0;
    value = v;
    return 1;
}

// Settles every choice before a line arrives: arguments first, then for the inverse the header's
// record over them, then the checks that depend on the final levels, bank and DCT flag. Keep that
// order, or the checks would test values that are later replaced.
int init(WaveletOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    if (opkit::parse_args(argv, wavelet_args,
                          {{&op.has_direct},
                           {&op.has_inverse},
                           {&op.has_blocks},
                           {&op.has_levels, &op.levels_arg},
                           {&op.has_dct},
                           {&op.has_unsigned},
                           {&op.has_verbose},
                           {&op.has_precision, &op.precision_arg},
                           {&op.has_coefficients, &op.coefficients_arg},
                           {&op.has_filterbank, &op.filterbank_arg},
                           {&op.has_gain, &op.gain_arg},
                           {&op.has_iscale, &op.iscale_arg},
                           {&op.has_oscale, &op.oscale_arg},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    opkit::Layout layout;
    if (const int r = opkit::accept(st, wavelet_formats, *in, wavelet_refusals, layout); r != 1) return r;
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.in_bits = in->bitsPerSample[0];
    // Out-of-range arguments are pulled to the nearest limit, not refused: filterbank 20 becomes
    // 15 and levels 9 becomes 7. Left out, both are 3.
    op.bank_number = std::clamp(op.has_filterbank ? op.filterbank_arg : 3, 1, 15);
    op.levels = std::clamp(op.has_levels ? op.levels_arg : 3, 0, 7);
    // An explicit gain decides the range. Without one, asking for a coefficient depth selects
    // unscaled sub-bands, and otherwise range 2 applies.
    op.range = std::clamp(op.has_gain ? op.gain_arg : op.has_coefficients && op.coefficients_arg != 0 ? 1 : 2, 1, 3);
    op.blocks = op.has_blocks;
    op.dct = op.has_dct;
    op.unsigned_samples = op.has_unsigned;

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    // Widened before multiplying, because the product of two 32-bit sides can pass 32 bits. The
    // limit is 2^29 floats, which a 32768 x 16384 image just meets.
    const std::size_t values = std::size_t(op.width) * op.height;
    if (values > (std::size_t{1} << 31) / sizeof(float))
        return fail(st, msg::input_format, -1, "wavelet: %u x %u samples pass 2^31 bytes.", op.width, op.height);
    op.pixels.reset(static_cast<float*>(qeng_internal_calloc(values, sizeof(float))));
    op.rows.reset(static_cast<float**>(qeng_internal_calloc(op.height, sizeof(float*))));
    if (!op.pixels || !op.rows) return opkit::refuse(st, msg::allocation, "Error allocating temp buffers.");
    // One contiguous block with the lines end to end; block_dct steps down columns by width and
    // relies on it.
    for (unsigned r = 0; r < op.height; ++r) op.rows.get()[r] = op.pixels.get() + std::size_t(r) * op.width;

    if (op.has_inverse == 0) {
        // The values go out after clamping, so the section states what was really used. This list
        // and the names below are matched by position.
        const int fields[] = {op.levels, op.bank_number, op.dct, op.blocks, op.range};
        const char* const names[] = {"Pyramid_Levels", "Filter_Bank", "DCT_Flag", "Block_Arrangement_Flag",
                                     "Subbands_Range"};
        for (int k = 0; k < 5; ++k) {
            out->rest = QEHdrSetHeaderInts(out->rest, section, names[k], &fields[k], 1, 1);
            if (out->rest == nullptr) return opkit::refuse(st, msg::allocation, "Error writing the Wavelet section.");
        }
    } else {
        // What the forward transform recorded decides; a stored value out of its range is
        // taken as the arguments' clamps take it (a bank outside 1 .. 15 is bank 3).
        int v = 0;
        // The fields are read from the copied output header, so this has to happen before the
        // section is deleted from it. A missing field leaves the argument or default in place.
        if (header_value(out, "Pyramid_Levels", v)) op.levels = std::clamp(v, 0, 7);
        if (header_value(out, "Filter_Bank", v)) op.bank_number = v < 1 || v > 15 ? 3 : v;
        if (header_value(out, "DCT_Flag", v)) op.dct = v != 0;
        if (header_value(out, "Block_Arrangement_Flag", v)) op.blocks = v != 0;
        if (header_value(out, "Subbands_Range", v)) op.range = std::clamp(v, 1, 3);
        out->rest = QEHdrDeleteHeaderSection(out->rest, section);
    }
    // Built once the number is final, since the header may have replaced the argument, and for the
    // orthogonal banks this also computes the boundary filters.
    op.bank = make_bank(op.bank_number);

    // Every level halves both sides and the DCT needs whole blocks of 8 in what remains. Three
    // levels ask for multiples of 8, or of 64 with the DCT flag at 1; seven levels with it ask for
    // 1024.
    const unsigned size = 1u << unsigned(op.levels + 3 * op.dct);
    if (op.width % size != 0 || op.height % size != 0)
        return fail(st, msg::input_format, -1, "Image dimensions must be a multiple of the transform size(%u).", size);
    // Without levels no bank runs, and the shift by levels - 1 would be negative. With the default
    // bank 3, whose minimum is 8, and three levels, a side of 24 passes the multiple check but
    // leaves 24 >> 2 = 6 and is refused; 32 leaves 8 and passes.
    if (op.levels > 0) {
        // The deepest level folds vectors of its region's height and width.
        const unsigned dh = op.height >> (op.levels - 1), dw = op.width >> (op.levels - 1);
        const unsigned minimum = unsigned(bank_minimum(op.bank_number));
        if (std::min(dh, dw) < minimum)
            return fail(st, msg::input_format, -1,
                        "wavelet: the deepest level's region of %u x %u is shorter than filter bank %d's minimum of "
                        "%u samples.",
                        dw, dh, op.bank_number, minimum);
    }

    // The forward direction takes its depth from coefficients and the inverse from precision; the
    // other argument has no say, and without the right one the input depth is kept.
    op.out_bits = op.has_inverse == 0 ? (op.has_coefficients ? unsigned(op.coefficients_arg) : op.in_bits)
                                      : (op.has_precision ? unsigned(op.precision_arg) : op.in_bits);
    // The depth is cast back to int for the message, so a negative argument is reported as it was
    // given.
    if (op.out_bits != 8 && op.out_bits != 16 && op.out_bits != 32)
        return fail(st, msg::arguments, -1, "wavelet: output bits %d are not 8, 16 or 32.", int(op.out_bits));
    op.iscale = op.has_iscale ? float(op.iscale_arg) : 1.0f;
    op.oscale = op.has_oscale ? float(op.oscale_arg) : default_oscale(op.in_bits, op.out_bits);

    opkit::Layout out_layout;
    if (!opkit::lay_out(*out, &op.out_bits, op.width, in->alignment, out_layout))
        return fail(st, msg::input_format, -1, "wavelet: an output line of %u samples passes 2^31 bytes.", op.width);
    const std::uint64_t line = out_layout.total_bytes;
    out->minimumChunk = std::uint32_t(line);
    // Asks for 32 lines at a time, or as many whole lines as fit in 32 bits. A 512-byte line gives
    // 16384; at 200000000 bytes 32 lines would overflow, so 21 lines are asked for.
    out->preferredChunk = std::uint32_t(std::min<std::uint64_t>(32 * line, line * (0xffffffffu / line)));
    b->workCallback.svisvo = guarded_lines<take_and_give>;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngWavelet(QEngArgv argv, QEngState** state) {
    // The lambda holds argv by reference, so it is good for use during this call alone and must
    // not be kept.
    return opkit::run_op<WaveletOp>(state, "wavelet", {begin_image}, [&](WaveletOp& op) { return init(op, argv); });
}

// A const object at namespace scope is private to its file by default; extern is what lets other
// files refer to this one.
extern const QEngFuncDesc wavelet_descriptor = opkit::Describe("wavelet", "QEngWavelet", QEngWavelet)
                                                   .args(wavelet_args)
                                                   .formats(wavelet_formats)
                                                   .about("does a wavelet transform of an image",
                                                          "file://${QE_RELEASE}/doc/xml/qeng/wavelet.xml")
                                                   .categories(wavelet_categories);

}  // namespace imgforge::filters
