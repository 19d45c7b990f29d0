// inklimit: holds every pixel's total coverage (the sum of its image components) to a
// percentage of one component's full value. The excess is taken from the colour components
// in equal shares, a component that reaches zero dropping out of the sharing; K (the fourth
// component, when there are four or more) is never reduced, and a pixel whose K alone
// reaches the limit becomes pure K at the limit. 8-, 16- and 32-bit (float) samples; mask
// and extra separations pass unchanged. Exports the init point QEngInkLimit.
//
// The operation runs on the single-input single-output shape: it writes into the output
// line the shape gives, which is the input line only where the producer's chunk is offered
// for writing in place. A chunk of caller memory or a buffer that branches share is never
// written over.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_shape.h"

namespace imgforge::colour_ops {
namespace {

struct InkLimitOp {
    opkit::OpHead head;
    unsigned image;        // n, the image separations
    unsigned separations;  // image + mask + extra
    unsigned bits;         // the largest image depth: 8, 16 or 32
    std::uint32_t width;
    int limit;             // percent
    float full;            // g: one component's full value
    std::size_t offsets[QENG_HDR_MAX_PARTS];  // each separation's bytes in a line
    std::size_t line_bytes;
    std::size_t samples;   // per separation: the first separation's bytes over the sample size
    std::vector<float> values, limited;  // one pixel's components, in and limited
    std::uint32_t lines_done;
};

InkLimitOp& op_of(QEBase* b) { return opkit::op_of<InkLimitOp>(b); }

constexpr unsigned K = 3;

// Limits one pixel of n components (stepped by stride) from x into y. False when the
// excess cannot be shared (every component dropped), after printing why.
inline bool limit_pixel(const float* x, float* y, std::size_t stride, unsigned n, double L, double g, bool k_alone_ok) {
    const bool has_k = n >= 4;
    for (unsigned c = 0; c < n; ++c) y[c * stride] = x[c * stride];
    if (has_k && double(x[K * stride]) >= L && k_alone_ok) {
        y[K * stride] = float(L);
        for (unsigned c = 0; c < n; ++c)
            if (c != K && x[c * stride] > 0) y[c * stride] = 0;
        return true;
    }
    unsigned dropped = has_k ? 1 : 0;
    double smallest = g, sum = 0;
    for (unsigned c = 0; c < n; ++c) {
        float& v = y[c * stride];
        if (v <= 0) {
            v = 0;
            if (!(has_k && c == K)) ++dropped;
        } else if (double(v) > g) {
            v = float(g);
        } else {
            smallest = std::min(smallest, double(v));
        }
        sum += double(v);
    }
    if (sum > L) {
        double excess = sum - L;
        while (excess > 1e-9) {
            if (dropped >= n) {
                QEngError("QEnginklimit: Error in Limit_Equal module \n");
                QEngError("seps = %d, nzero = %d\n", int(n), int(dropped));
                return false;
            }
            const unsigned sharing = n - dropped;
            if (excess <= smallest * sharing) {
                const double share = excess / sharing;
                for (unsigned c = 0; c < n; ++c) {
                    float& v = y[c * stride];
                    if ((has_k && c == K) || v <= 0) continue;
                    v = float(double(v) - share);
                    excess -= share;
                }
                break;
            }
            const double a = smallest;
            smallest = g;
            for (unsigned c = 0; c < n; ++c) {
                float& v = y[c * stride];
                if ((has_k && c == K) || v <= 0) continue;
                if (double(v) <= a) {
                    v = 0;
                    ++dropped;
                } else {
                    v = float(double(v) - a);
                    smallest = std::min(smallest, double(v));
                }
                excess -= a;
            }
        }
    }
    for (unsigned c = 0; c < n; ++c)
        if (x[c * stride] < 0) y[c * stride] = x[c * stride];
    return true;
}

template <class Sample>
float load(const unsigned char* p) {
    Sample s;
    std::memcpy(&s, p, sizeof(Sample));
    return float(s);
}

template <class Sample>
void store(float v, unsigned char* p) {
    // Truncated toward zero, as integers hold them (values are within 0 to g here).
    const Sample s = std::is_floating_point<Sample>::value ? Sample(v) : Sample(std::trunc(v));
    std::memcpy(p, &s, sizeof(Sample));
}

// Limits one line, pixel by pixel: a pixel within the limit and the range, whose K does not
// reach the limit alone, is left as it is, so most of a page costs one sum a pixel.
// Parts: the image parts when fixed at 3 or 4 (so the pixel loops unroll), 0 for any count.
template <class Sample, unsigned Parts>
int work(QEBase* b, unsigned char* in, unsigned char* out) {
    InkLimitOp& op = op_of(b);
    if (in != out) std::memcpy(out, in, op.line_bytes);
    const double g = op.full, L = g * op.limit * 0.01;
    const unsigned n = Parts != 0 ? Parts : op.image;
    constexpr std::size_t size = sizeof(Sample);
    const std::size_t w = std::min<std::size_t>(op.samples, op.width);
    if (op.bits == 32 && std::trunc(L) == double(n)) {
        for (unsigned s = 0; s < n; ++s)
            for (std::size_t x = 0; x < op.samples; ++x) {
                unsigned char* p = out + op.offsets[s] + x * size;
                if (load<Sample>(p) > op.full) store<Sample>(op.full, p);
            }
        ++op.lines_done;
        return 1;
    }
    const bool k_alone_ok = op.bits == 32 ? std::trunc(L) <= 100 : op.limit <= 100;
    float* x_in = op.values.data();
    float* y_out = op.limited.data();
    for (std::size_t x = 0; x < w; ++x) {
        double sum = 0;
        bool plain = true;
        for (unsigned c = 0; c < n; ++c) {
            const float v = load<Sample>(in + op.offsets[c] + x * size);
            x_in[c] = v;
            plain = plain && v >= 0 && double(v) <= g;
            sum += double(v);
        }
        if (plain && sum <= L && !(n >= 4 && k_alone_ok && double(x_in[K]) >= L)) continue;
        if (!limit_pixel(x_in, y_out, 1, n, L, g, k_alone_ok))
            return fail(&b->state, msg::processing, 0, "QEnginklimit: Error in Limit_Equal module");
        for (unsigned c = 0; c < n; ++c) store<Sample>(y_out[c], out + op.offsets[c] + x * size);
    }
    ++op.lines_done;
    return 1;
}

template <class Sample>
int (*pick(unsigned parts))(QEBase*, unsigned char*, unsigned char*) {
    return parts == 3 ? work<Sample, 3> : parts == 4 ? work<Sample, 4> : work<Sample, 0>;
}

const char* const inklimit_args[] = {"limit:i", "input:h", nullptr};
const char* const inklimit_spaces[] = {"qrgb", "rgbLinear", "cmykLinear", nullptr};
const int inklimit_depths[] = {8, 16, 32, -1};
const char* const inklimit_tests[] = {
    "inklimit -limit 100 -infile %data/tests/imagemaskomega.int : crc -expect 13569 12097", nullptr};
const char* const inklimit_categories[] = {"corrector", nullptr};

int init(InkLimitOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_limit = 0, has_input = 0, limit = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, inklimit_args, {{&has_limit, &limit}, {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing argument vector");
    if (!has_input) return fail(st, msg::headers, -1, "Did not receive an input header");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (headers == nullptr || headers[0] == nullptr) return fail(st, msg::headers, -1, "Received an invalid input header");
    QEngHeaderStruct* in = headers[0];
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_PIXELSTREAM)
        return fail(st, msg::input_format, -1, "Image is non-QEngine type");
    if (in->compression != 0) return fail(st, msg::input_format, -1, "Image is not uncompressed");
    if (in->type == QENG_HDR_TYPE_INTERNAL && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "Image is not in scanline interleave format");
    const unsigned image = in->imageParts, total = in->imageParts + in->maskParts + in->extraParts;
    unsigned bits = 0;
    for (unsigned p = 0; p < image && p < QENG_HDR_MAX_PARTS; ++p) bits = std::max(bits, unsigned(in->bitsPerSample[p]));
    if (bits != 8 && bits != 16 && bits != 32)
        return fail(st, msg::input_format, -1, "Image must be 8 or 16 or 32 bits per pixel");
    if (image == 0 || total > QENG_HDR_MAX_PARTS || !opkit::takes_dimensions({false, false, 0, 2, true}, *in))
        return fail(st, msg::input_format, -1, "Image must have between 1 and %d parts", QENG_HDR_MAX_PARTS);
    op.bits = bits;
    op.full = bits == 8 ? 255.0f : bits == 16 ? 65535.0f : 1.0f;
    op.image = image;
    op.separations = total;
    op.width = in->dims[0];
    if (!has_limit) limit = 100 * int(image + 1);
    else if (limit < 1) return fail(st, msg::arguments, -1, "Problem with limit value");
    op.limit = limit;

    // Each separation holds its samples at its own offset; the image separations are read
    // as samples of the one size, as many as the first separation's line holds.
    const unsigned sample_bytes = bits / 8;
    op.samples = (std::size_t(in->bytesPerLine[0]) + sample_bytes - 1) / sample_bytes;
    for (unsigned p = 0; p < total; ++p) op.offsets[p] = static_cast<std::size_t>(opkit::bytes_before(*in, p));
    op.line_bytes = static_cast<std::size_t>(opkit::bytes_before(*in, total));
    for (unsigned p = 0; p < image; ++p)
        if (in->bytesPerLine[p] < op.samples * sample_bytes || in->bytesPerLine[p] < std::size_t(op.width) * sample_bytes)
            return fail(st, msg::input_format, -1, "Line bytes of the input do not hold its pixels");

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "Unable to allocate an output Header");
    try {
        op.values.assign(image, 0.0f);
        op.limited.assign(image, 0.0f);
    } catch (const std::bad_alloc&) {
        return fail(st, msg::allocation, 0, "Unable to allocate a temporary buffer");
    }
    op.lines_done = 0;
    b->workCallback.siso = pick<std::uint8_t>(image);
    if (bits == 16) b->workCallback.siso = pick<std::uint16_t>(image);
    if (bits == 32) b->workCallback.siso = pick<float>(image);
    return QEBase_SISO(b, in, out, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngInkLimit(QEngArgv argv, QEngState** state) {
    return opkit::run_op<InkLimitOp>(state, "QEngInkLimit", {}, [&](InkLimitOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc inklimit_descriptor = opkit::Describe("inklimit", "QEngInkLimit", QEngInkLimit)
                                                    .args(inklimit_args)
                                                    .color_spaces(inklimit_spaces)
                                                    .bit_depths(inklimit_depths)
                                                    .synchronous(false)
                                                    .interleaves(1)
                                                    .tests(inklimit_tests)
                                                    .about("limits output area coverage (ink), preserving K", nullptr)
                                                    .categories(inklimit_categories);

}  // namespace imgforge::colour_ops
