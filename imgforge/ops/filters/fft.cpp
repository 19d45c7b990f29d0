// The Fourier transform operation fft: the discrete Fourier transform of a grey image, or
// its inverse, in single-precision complex arithmetic, given as complex samples (two
// native-order floats, real part first) or as an 8-bit picture of the magnitude (a
// logarithmic display, or the magnitude over the point count). Exports the init point
// QEngFft.
//
// The whole image is gathered into one array of complex values as its lines arrive and is
// transformed by fourt once the last line is in; the result then goes out line by line. A
// forward transform first multiplies the image by a checkerboard of signs, which moves the
// zero frequency to the middle of the output. Real input goes through fourt as real rows
// (half the work); the half spectrum it leaves is spread in place to whole rows and the
// other half filled by conjugate symmetry.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/fourt.h"
#include "ops/filters/wholeimage.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_shape.h"

namespace imgforge::filters {
namespace {

constexpr int work_values = 256;
// Widths the padding of "optimize" may choose: even, with no prime factor above 7.
constexpr int optimize_sizes[] = {
    0,   2,   4,   6,   8,   10,  12,  16,  18,  20,  24,  30,  32,  36,  40,  48,  54,   60,   64,   72,   90,   96,   100,
    108, 112, 120, 128, 144, 150, 162, 168, 180, 192, 200, 216, 256, 270, 288, 300, 324, 336,  360,  384,  432,  450,  486,
    512, 540, 576, 600, 648, 768, 810, 864, 900, 972, 1024, 1080, 1152, 1296, 1350, 1458, 1536, 1620, 1728, 1800, 1944, 2048};

void free_floats(float* p) { qeng_internal_free(p); }
using Floats = opkit::Handle<float, free_floats>;

enum Mode { complex_out = 0, log_out = 1, sqrt_out = 2 };

struct FftOp {
    opkit::OpHead head;
    int has_dimensions, dimensions_arg, has_complexin, has_nomagnitude, has_log, has_sqrt, has_optimize,
        has_maxvalue, maxvalue_arg, has_fourier, has_inverse, has_notransform, has_input;
    void* input;
    int columns, rows;  // of the transform
    std::size_t values;
    int width, height;  // of the input
    unsigned in_bits;
    int in_row, out_row;
    bool transformed;
    bool failed;  // the transform failed: no line of it goes out
    int n[2];
    int dimensions, sign, Iform, mode, maxvalue;
    Floats data;  // values complex values, rows of columns; real input packs its floats first
    Floats work;
};

const char* const fft_args[] = {"dimensions:i", "complexin:", "nomagnitude:", "log:", "sqrt:", "optimize:",
                                "maxvalue:i", "fourier:", "inverse:", "notransform:", "input:h", nullptr};
const char* const fft_formats[] = {"image(1,8,64) photometry(grayLinear) interleave(scanline) uniform(image) ",
                                   nullptr};
const char* const fft_categories[] = {"transformer", nullptr};

const opkit::InputRules fft_refusals =
    opkit::InputRules()
        .dimensions_text("Expected a raster image", {false, false, 0x7fffffffu})
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(2) |
                       opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                   "Expected a raster image")
        .compression_text("Image must be uncompressed")
        .interleave_text("Image must be scanline interleaved.")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("Invalid bit depth")
        .uniform_text("Invalid bit depth")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

float* value_at(FftOp& op, std::size_t k) { return op.data.get() + 2 * k; }

void gather_line(FftOp& op, const unsigned char* line) {
    const std::size_t r = std::size_t(op.in_row);
    if (op.in_bits == 64) {
        std::memcpy(value_at(op, r * std::size_t(op.columns)), line, std::size_t(op.width) * 8);
    } else {
        float* row = op.data.get() + r * std::size_t(op.columns);
        for (int c = 0; c < op.width; ++c) row[c] = float(line[c]);
    }
    ++op.in_row;
}

// Real input's half spectrum (columns / 2 + 1 values a row, rows one after another) spread
// to whole rows, last row first so that no row is overwritten before it moves; then the
// missing half from the rows' mirror images.
void fill_by_symmetry(FftOp& op) {
    const std::size_t cols = std::size_t(op.columns), h = cols / 2, rows = std::size_t(op.rows);
    float* d = op.data.get();
    for (std::size_t r = rows; r-- > 0;) std::memmove(d + 2 * r * cols, d + 2 * r * (h + 1), 2 * (h + 1) * sizeof(float));
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = d + 2 * r * cols;
        const float* mirror = d + 2 * ((rows - r) % rows) * cols;
        for (std::size_t j = 0; j + 2 <= h; ++j) {
            row[2 * (h + 1 + j)] = mirror[2 * (h - 1 - j)];
            row[2 * (h + 1 + j) + 1] = -mirror[2 * (h - 1 - j) + 1];
        }
    }
}

void magnitudes(FftOp& op) {
    float* d = op.data.get();
    if (op.mode == log_out) {
        float largest = -100.0f;
        for (std::size_t k = 0; k < op.values; ++k) {
            const float re = d[2 * k], im = d[2 * k + 1];
            const float v = 0.5f * std::log(re * re + im * im + 1.0f) + 0.5f;
            d[2 * k] = v;
            largest = std::max(largest, v);
        }
        const float s = float(op.maxvalue) / largest;
        for (std::size_t k = 0; k < op.values; ++k) d[2 * k] = d[2 * k] * s + 0.5f;
    } else {
        const float per_point = 1.0f / float(std::size_t(op.columns) * std::size_t(op.rows));
        const float top = float(op.maxvalue);
        for (std::size_t k = 0; k < op.values; ++k) {
            const float re = d[2 * k], im = d[2 * k + 1];
            float v = std::sqrt(re * re + im * im) + 0.5f;
            v = v * per_point + 0.5f;
            d[2 * k] = v > top ? top : v;
        }
    }
}

// The whole image is in: the checkerboard, fourt, the spectrum's other half, the magnitudes.
int transform(FftOp& op, QEngState* st) {
    const std::size_t cols = std::size_t(op.columns);
    float* d = op.data.get();
    if (op.sign == -1) {
        // Every value whose row plus column is odd is negated; a complex value's two floats
        // together.
        for (std::size_t r = 0; r < std::size_t(op.rows); ++r)
            for (std::size_t c = (r + 1) % 2; c < cols; c += 2) {
                if (op.Iform != 0) {
                    d[2 * (r * cols + c)] = -d[2 * (r * cols + c)];
                    d[2 * (r * cols + c) + 1] = -d[2 * (r * cols + c) + 1];
                } else {
                    d[r * cols + c] = -d[r * cols + c];
                }
            }
    }
    if (op.sign != 0) {
        std::string message;
        const int done = fourt(d, op.n, op.dimensions, op.sign, op.Iform, op.work.get(), work_values, &message);
        if (done != 1) {
            // Half-transformed data are no result.
            while (!message.empty() && message.back() == '\n') message.pop_back();
            return fail(st, msg::processing, -1, "%s", message.c_str());
        }
        if (op.Iform == 0) fill_by_symmetry(op);
    } else if (op.Iform == 0) {
        // Untransformed real samples go out as complex values with zero imaginary parts.
        for (std::size_t k = op.values; k-- > 0;) {
            d[2 * k] = d[k];
            d[2 * k + 1] = 0.0f;
        }
    }
    if (op.mode != complex_out) magnitudes(op);
    return 1;
}

void emit_line(const FftOp& op, unsigned char* line) {
    const std::size_t cols = std::size_t(op.columns);
    const float* row = op.data.get() + 2 * std::size_t(op.out_row) * cols;
    if (op.mode == complex_out) {
        std::memcpy(line, row, cols * 8);
        return;
    }
    for (std::size_t c = 0; c < cols; ++c) {
        // An 8-bit sample: brighter than 255 stays at 255 (NaN, from an overflowing
        // square, is 0).
        const float v = row[2 * c];
        line[c] = v >= 255.0f ? 255 : v > 0.0f ? static_cast<unsigned char>(v) : 0;
    }
}

int take_and_give(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held,
                  unsigned* in_consumed, unsigned char** out_lines, unsigned out_count, unsigned* out_held,
                  unsigned* out_produced) {
    FftOp& op = opkit::op_of<FftOp>(base);
    QEngState* st = &base->state;
    *in_held = 0;
    *out_held = 0;
    *out_produced = 0;
    // Lines past the image's last are dropped.
    *in_consumed = in_count;
    for (unsigned k = 0; k < in_count && op.in_row < op.rows; ++k) {
        if (!op.data) {
            op.data.reset(static_cast<float*>(qeng_internal_calloc(op.values, 2 * sizeof(float))));
            if (!op.data) return fail(st, msg::allocation, 0, "Failed allocating space");
        }
        gather_line(op, in_lines[k]);
    }
    if (op.in_row < op.rows) return 1;
    if (op.failed) return -1;
    if (!op.transformed) {
        op.transformed = true;
        if (const int r = transform(op, st); r != 1) {
            op.failed = true;
            return r;
        }
    }
    unsigned made = 0;
    for (; made < out_count && op.out_row < op.rows; ++made, ++op.out_row) emit_line(op, out_lines[made]);
    *out_produced = made;
    return 1;
}

int begin_image(QEBase* base) {
    FftOp& op = opkit::op_of<FftOp>(base);
    // One instance handles one image: a later one is gathered afresh.
    if (op.out_row >= op.rows) {
        op.in_row = op.out_row = 0;
        op.transformed = false;
        op.failed = false;
        op.data.reset();
    }
    return 1;
}

int init(FftOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    if (opkit::parse_args(argv, fft_args,
                          {{&op.has_dimensions, &op.dimensions_arg},
                           {&op.has_complexin},
                           {&op.has_nomagnitude},
                           {&op.has_log},
                           {&op.has_sqrt},
                           {&op.has_optimize},
                           {&op.has_maxvalue, &op.maxvalue_arg},
                           {&op.has_fourier},
                           {&op.has_inverse},
                           {&op.has_notransform},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    op.dimensions = op.has_dimensions ? op.dimensions_arg : 2;
    // The length list has two entries; fewer than one transforms nothing, which no
    // caller means.
    if (op.dimensions < 1 || op.dimensions > 2)
        return fail(st, msg::arguments, -1, "fft: dimensions %d is not 1 or 2.", op.dimensions);
    op.Iform = op.has_complexin ? 1 : 0;
    op.mode = op.has_nomagnitude ? complex_out : op.has_log ? log_out : op.has_sqrt ? sqrt_out : complex_out;
    op.sign = op.has_notransform ? 0 : op.has_fourier ? -1 : op.has_inverse ? 1 : -1;
    op.maxvalue = op.has_maxvalue ? op.maxvalue_arg : 255;

    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    opkit::Layout layout;
    if (const int r = opkit::accept(st, fft_formats, *in, fft_refusals, layout); r != 1) return r;
    op.in_bits = in->bitsPerSample[0];
    // Packed bits taken as byte values are no image of the samples.
    if (op.in_bits == 1)
        return opkit::refuse(st, msg::input_format, "fft: 1-bit images are not transformed; convert them to 8 bits.");
    op.width = int(in->dims[0]);
    op.height = int(in->dims[1]);
    if (op.width % 2 != 0) return opkit::refuse(st, "Number of pixels must be even.  Pad the image to fix.");
    op.columns = op.width;
    op.rows = op.height;
    if (op.has_optimize) {
        const int* size = std::lower_bound(std::begin(optimize_sizes), std::end(optimize_sizes), op.width);
        if (size == std::end(optimize_sizes)) {
            opkit::refuse(st, "Failed to optimize.  No appropriate size.");
            return opkit::refuse(st, "Error in optimize().");
        }
        op.columns = *size;
    }
    op.values = std::size_t(op.columns) * std::size_t(op.rows);
    if (op.values > (std::size_t{1} << 31) / 8)
        return fail(st, msg::input_format, -1, "fft: %d x %d values pass 2^31 bytes.", op.columns, op.rows);
    op.n[0] = op.columns;
    op.n[1] = op.rows;
    op.work.reset(static_cast<float*>(qeng_internal_calloc(work_values, 2 * sizeof(float))));
    if (!op.work) return opkit::refuse(st, msg::allocation, "Can't allocate work space.");

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    out->dims[0] = std::uint32_t(op.columns);
    out->dims[1] = std::uint32_t(op.rows);
    out->photometry = 1;
    out->imageParts = 1;
    out->maskParts = 0;
    out->extraParts = 0;
    const unsigned depth = op.mode == complex_out ? 64 : 8;
    opkit::Layout out_layout;
    if (!opkit::lay_out(*out, &depth, std::uint32_t(op.columns), 0, out_layout))
        return fail(st, msg::input_format, -1, "fft: an output line of %d values passes 2^31 bytes.", op.columns);
    opkit::size_chunks(*out, *in, layout.total_bytes, out_layout.total_bytes);
    b->workCallback.svisvo = guarded_lines<take_and_give>;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngFft(QEngArgv argv, QEngState** state) {
    return opkit::run_op<FftOp>(state, "fft", {begin_image}, [&](FftOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc fft_descriptor = opkit::Describe("fft", "QEngFft", QEngFft)
                                               .args(fft_args)
                                               .interleaves(QENG_DESC_ANY_INTERLEAVE)
                                               .formats(fft_formats)
                                               .about("performs a fast fourier transform on an image",
                                                      "file://${QE_RELEASE}/doc/xml/qeng/fft.xml")
                                               .categories(fft_categories);

}  // namespace imgforge::filters
