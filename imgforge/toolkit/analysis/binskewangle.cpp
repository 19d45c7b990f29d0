// The binary skew analysis: the skew of a 1-bit text page held as a framed raster ("pixr"),
// by the bilevel skew estimator (ops/geometry/iw_skew): a coarse slope from the bottom
// edges of text lines, then a search of the slopes near it. Reports the coarse angle, its
// displacement, the fine angle and a confidence as one 24-byte info record, or as four
// text lines to a file or the standard output. Exports the init point QEngBinSkewAngle and
// the fixed-point arctangent qeiatan2.
//
// The estimator reads native 32-bit words with a frame of whole words, so the held page is
// copied once into such rows (a 32-pixel frame), whatever frame the input has.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/iw_skew.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_skew.h"
#include "toolkit/analysis/field_texts.h"
#include "toolkit/analysis/info_output.h"
#include "toolkit/analysis/text_report.h"

namespace imgforge::toolkit::analysis {
namespace binskewangle {
namespace {

constexpr std::int32_t copy_frame = 32;
constexpr int no_offset = 999;
constexpr double degrees_per_radian = 57.29577951308232;


const char* const skew_args[] = {"ascii:", "file:s", "reduce:i", "resolution:i", "aresolution:ii", "input:h", nullptr};
const char* const skew_formats[] = {
    "type(pixr) photometry(graylinear,klinear,slum) image(1) mask(0) omega(0)interleave(scanline,pixel)", nullptr};
const char* const skew_categories[] = {"analyzers", nullptr};
const char* const record_fields[] = {"estskewangle:f", "vertoffset:i", "skewangle:f", "confidence:i", nullptr};

struct Result {
    double est_angle = 0;
    int offset = no_offset;
    double angle = 0;
    int confidence = 0;
};

struct SkewOp {
    opkit::OpHead head;
    int ascii, has_file, has_reduce, has_res, has_ares, has_input;
    opkit::Text file;
    int reduce, res, ares_x, ares_y;
    void* input;
    TextStream text;
    std::int32_t width, height, frame, xres, yres;
    std::size_t word_bytes;  // the bytes of the words that hold a framed line
    std::size_t lead;        // the pad in front of a chunk's lines (Encoding.offset)
    bool ink_zero, done, emitted;
    std::vector<skew::Scored> scored;  // the evaluated displacements of the fine stage
    Result result;
    InfoFields fields;
};

double negated(double v) { return v == 0 ? 0.0 : -v; }

// The page in the estimator's rows: native words, a blank frame of copy_frame pixels. The
// held rows are read as the pixr operation lays them out: host-order words (first pixel in
// the most significant bit), after the chunk's pad (the shape addresses lines from the
// start of a chunk's data); a frame off a word boundary joins two words.
std::unique_ptr<std::uint32_t[]> estimator_rows(const SkewOp& op, unsigned char* const* lines, std::int32_t* stride) {
    const std::size_t words = (std::size_t(op.width) + 2 * copy_frame + 31) / 32;
    const std::size_t rows = std::size_t(op.height) + 2 * copy_frame;
    *stride = std::int32_t(words * 4);
    const std::uint32_t blank = op.ink_zero ? 0xffffffffu : 0u;
    std::unique_ptr<std::uint32_t[]> out(new std::uint32_t[words * rows]);
    std::fill(out.get(), out.get() + words * copy_frame, blank);
    std::fill(out.get() + words * (rows - copy_frame), out.get() + words * rows, blank);
    const std::size_t image_words = (std::size_t(op.width) + 31) / 32, in_words = op.word_bytes / 4;
    const std::size_t first = std::size_t(op.frame) / 32;
    const unsigned shift = unsigned(op.frame % 32);
    const unsigned tail = unsigned(op.width % 32);
    const std::uint32_t keep = tail == 0 ? 0xffffffffu : ~(0xffffffffu >> tail);
    for (std::int32_t y = 0; y < op.height; ++y) {
        const unsigned char* in = lines[std::size_t(op.frame) + std::size_t(y)] + op.lead;
        const auto word = [in, in_words](std::size_t k) {
            std::uint32_t v = 0;
            if (k < in_words) std::memcpy(&v, in + 4 * k, 4);
            return v;
        };
        std::uint32_t* row = out.get() + (std::size_t(y) + copy_frame) * words;
        std::fill(row, row + copy_frame / 32, blank);
        std::uint32_t* dst = row + copy_frame / 32;
        if (shift == 0) {
            std::memcpy(dst, in + 4 * first, 4 * image_words);
        } else {
            for (std::size_t w = 0; w < image_words; ++w)
                dst[w] = word(first + w) << shift | word(first + w + 1) >> (32 - shift);
        }
        // Past the image the last word is frame.
        dst[image_words - 1] = (dst[image_words - 1] & keep) | (blank & ~keep);
        std::fill(dst + image_words, row + words, blank);
    }
    return out;
}

// Runs the estimate on the held page: 1, or the failure's code with its message.
int analyse(QEBase* base, unsigned char* const* lines) {
    SkewOp& op = opkit::op_of<SkewOp>(base);
    std::int32_t stride = 0;
    const std::unique_ptr<std::uint32_t[]> rows = estimator_rows(op, lines, &stride);
    const skew::Frame frame{reinterpret_cast<const unsigned char*>(rows.get()), op.width, op.height, copy_frame, stride, op.ink_zero};
    skew::Estimate e;
    const int rc = skew::estimate(frame, op.reduce, op.xres, op.yres, op.scored.data(), &e);
    if (rc == skew::too_short)
        return fail(&base->state, msg::processing, -1, "Image too short for the fine skew search.");
    if (rc != 0) return fail(&base->state, msg::processing, -1, "qeiatan2: Illegal argument.");
    Result r;
    if (e.found) {
        const double coarse = std::atan(double(e.v_count) / (16.0 * double(e.h_count))) * degrees_per_radian;
        r.est_angle = negated(coarse);
        r.offset = e.coarse == 0 ? 0 : -e.coarse;
        // The estimator's angle is already that of the negated displacement.
        r.angle = e.units * (1.0 / 32768.0) * 6.2831852 * degrees_per_radian;
        r.confidence = e.confidence;
    }
    op.result = r;
    op.done = true;
    return 1;
}

bool write_text(SkewOp& op) {
    char buf[256];
    const int n = std::snprintf(buf, sizeof buf,
                                "Estimated Skew Angle:      %f\nEstimated Vertical Offset: %d\n"
                                "Skew Angle:                %f\nConfidence:                %d\n",
                                op.result.est_angle, op.result.offset, op.result.angle, op.result.confidence);
    const bool ok = n > 0 && QEngIOWriteBytes(op.text.get(), buf, n) == n;
    if (op.text->flush != nullptr) op.text->flush(op.text.get());
    return ok;
}

std::size_t total_rows(const SkewOp& op) { return std::size_t(op.height) + 2 * std::size_t(op.frame); }

int text_work(QEBase* base, unsigned char** lines, unsigned count, unsigned* held, unsigned* consumed) {
    SkewOp& op = opkit::op_of<SkewOp>(base);
    if (op.done) {
        *consumed = count;
        return 1;
    }
    if (count < total_rows(op)) {
        *held = count;
        return 1;
    }
    if (const int r = analyse(base, lines); r != 1) return r;
    *consumed = count;
    if (!write_text(op)) return fail(&base->state, msg::io, 0, "Error writing skew angle.");
    return 1;
}

int info_work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
              unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    SkewOp& op = opkit::op_of<SkewOp>(base);
    if (!op.done) {
        if (in_count < total_rows(op)) {
            *in_held = in_count;
            return 1;
        }
        if (const int r = analyse(base, in_lines); r != 1) return r;
    }
    *in_consumed = in_count;
    if (out_count > 0 && !op.emitted) {
        QEngInfoField* const* f = op.fields.get();
        unsigned char* out = out_lines[0];
        std::fill(out, out + 24, 0);
        QEngSetInfoFieldDouble(f[0], out, 0, op.result.est_angle);
        QEngSetInfoFieldInt(f[1], out, 0, op.result.offset);
        QEngSetInfoFieldDouble(f[2], out, 0, op.result.angle);
        QEngSetInfoFieldInt(f[3], out, 0, op.result.confidence);
        *out_produced = 1;
        op.emitted = true;
    }
    return 1;
}

int begin_image(QEBase* base) {
    SkewOp& op = opkit::op_of<SkewOp>(base);
    op.done = op.emitted = false;
    return 1;
}

// The resolutions: the arguments, else the header's "Origin" values, else 300.
void resolutions(SkewOp& op, const QEngHeaderStruct& in) {
    op.xres = op.yres = 300;
    const auto number = [&](const char* key, double* v) {
        const char* text = QEHdrGetHeaderParam(in.rest, "Origin", key);
        if (text == nullptr) return false;
        const char* end = text + std::strlen(text);
        while (text < end && *text == ' ') ++text;
        return std::from_chars(text, end, *v).ec == std::errc{};
    };
    double res = 0, aspect = 0;
    if (number("resolution", &res) && res > 1 && res < 2147483647.0) op.xres = op.yres = std::int32_t(res);
    if (number("aspect", &aspect) && aspect > 0) {
        const double v = op.yres / aspect;
        op.yres = v < 2147483647.0 ? std::int32_t(v) : 0;
    }
    if (op.has_res) op.xres = op.yres = op.res;
    if (op.has_ares) {
        op.xres = op.ares_x;
        op.yres = op.ares_y;
    }
}

int init(SkewOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    op.reduce = 2;
    if (opkit::parse_args(argv, skew_args,
                          {{&op.ascii}, {&op.has_file, &op.file}, {&op.has_reduce, &op.reduce}, {&op.has_res, &op.res},
                           {&op.has_ares, &op.ares_x, &op.ares_y}, {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    if (const int r = open_text_report(st, op.has_file, op.file, op.ascii, op.text, "Error opening output file."); r != 1)
        return r;
    if (op.reduce < 1 || op.reduce > 32 || (op.reduce & (op.reduce - 1)) != 0)
        return opkit::refuse(st, msg::arguments, "Reduction factor must be a power of two between 1 and 32, inclusive.");
    resolutions(op, *in);
    if (op.xres <= 0 || op.yres <= 0) return opkit::refuse(st, msg::arguments, "Resolution values must be greater than 0.");
    const auto no = [st](const char* text) { return fail(st, msg::input_format, -1, "%s", text); };
    if (in->imageParts != 1) return no("Input must have 1 separation.");
    const int ph = in->photometry;
    if (ph != QENG_COLOR_GRAY_LINEAR && ph != QENG_COLOR_K_LINEAR && ph != QENG_COLOR_SLUM)
        return no("Input image must have gray photometry.");
    if (in->bitsPerSample[0] != 1) return no("Input image must be 1 bit per pixel.");
    if (in->compression != QENG_COMP_UNCOMPRESSED) return no("Input image must be uncompressed.");
    if (in->type != QENG_HDR_TYPE_PIXR || !opkit::takes_dimensions({false, true, 0, 3}, *in)) return no("Unsupported input header type.");
    // Past these the page's rows and their copy would not be addressable in 32 bits.
    if (in->dims[0] > 0x1000000u || in->dims[1] > 0x1000000u || in->dims[2] > 0x10000u)
        return no("Unsupported input header type.");
    op.width = std::int32_t(in->dims[0]);
    op.height = std::int32_t(in->dims[1]);
    op.frame = std::int32_t(in->dims[2]);
    // The pad only brings the framed area to an aligned byte: less than the alignment.
    op.lead = opkit::dimension(*in, 3);
    if (op.lead != 0 && op.lead >= in->alignment) return no("Unsupported input header type.");
    op.ink_zero = ph != QENG_COLOR_K_LINEAR;
    // A pixr line is whole words; the pixels must lie in the line's own words.
    op.word_bytes = (std::size_t(op.width) + 2 * std::size_t(op.frame) + 31) / 32 * 4;
    if (in->bytesPerLine[0] < op.word_bytes) return no("Line bytes of the input do not hold its pixels.");
    if (op.width / 8 < 32) return no("Input image width must be at least 32 bytes.");
    if (op.height / 32 - 2 < 1) return no("Number of samples per column must be at least 1.");
    op.scored.resize(skew::kMaxSlopes);

    if (op.text) {
        b->workCallback.svi = text_work;
        return QEBase_SVI(b, in);
    }
    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFields(record_fields, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating header.");
    op.fields.reset(raw);
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", raw, 1, &out, msg::allocation); r != 1) return r;
    op.head.out_header = out;
    if (const int r = set_field_texts(st, out, record_fields); r != 1) return r;
    b->workCallback.svisvo = info_work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace binskewangle

extern "C" IMGFORGE_API int QEngBinSkewAngle(QEngArgv argv, QEngState** state) {
    return opkit::run_op<binskewangle::SkewOp>(state, "QEngBinSkewAngle", {binskewangle::begin_image},
                                               [&](binskewangle::SkewOp& op) { return binskewangle::init(op, argv); });
}

extern "C" IMGFORGE_API int qeiatan2(int32_t x, int32_t y, int32_t* result) {
    if (result == nullptr) return 0;
    return ipFixedAtan2(x, y, result) == 0 ? 1 : 0;
}

namespace binskewangle {
extern const QEngFuncDesc descriptor = opkit::Describe("binskewangle", "QEngBinSkewAngle", QEngBinSkewAngle)
                                           .args(skew_args)
                                           .outputs(-1)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .formats(skew_formats)
                                           .about("finds skew angle of a binary image", nullptr)
                                           .categories(skew_categories);
}  // namespace binskewangle

}  // namespace imgforge::toolkit::analysis
