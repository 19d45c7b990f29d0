// The shear operation: shifts each scanline of an 8- or 16-bit image sideways by an amount
// that grows linearly from the top to the bottom (or the bottom to the top for a negative
// tangent), so the image becomes wider. Exports the init point QEngShear.
//
// A fractional shift blends each sample with its left neighbour through quantised weights:
// a sample v at fraction step k of B bins keeps (B/2 + (B - k) v) / B of itself and hands
// the rest on to the next output sample (the carry), so a row costs two weighings and an
// addition per sample. Indexed images move by whole pixels only.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace shear {
namespace {

constexpr const char* op_name = "QEngShear";
constexpr double degree = 0.017453292519943295;

struct Part {
    unsigned bytes;      // 1 or 2 a sample
    bool interpolate;    // blends fractions; else whole-pixel shifts
    bool edge;           // fills with the row's edge samples
    unsigned fill;
    std::size_t in_at, out_at;
};

struct ShearOp {
    opkit::ChunkOp c;
    opkit::Layout in, out;
    std::uint32_t width, height, out_w;
    unsigned bins;
    std::vector<Part> parts;
    std::vector<std::uint32_t> shift;  // per input row: whole shift
    std::vector<std::uint32_t> step;   // per input row: fraction step
    std::uint32_t received;
};

ShearOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ShearOp*>(st)); }

template <class T>
T get(const unsigned char* p, std::size_t j) {
    T v;
    std::memcpy(&v, p + j * sizeof(T), sizeof(T));
    return v;
}
template <class T>
void put(unsigned char* p, std::size_t j, unsigned v) {
    const T t = static_cast<T>(v);
    std::memcpy(p + j * sizeof(T), &t, sizeof(T));
}

// One part of one row: s fill samples, the row (blended at step k), one more blended
// sample where room remains, then fill to the output width.
template <class T>
void shear_part(const Part& p, const unsigned char* src, unsigned char* dst, std::uint32_t width,
                std::uint32_t out_w, std::uint32_t s, unsigned k, unsigned bins) {
    const unsigned left = p.edge ? get<T>(src, 0) : p.fill;
    const unsigned right = p.edge ? get<T>(src, width - 1) : p.fill;
    std::uint32_t j = 0;
    for (; j < s && j < out_w; ++j) put<T>(dst, j, left);
    if (!p.interpolate || bins == 0 || k == 0) {
        for (std::uint32_t i = 0; i < width && j < out_w; ++i, ++j) put<T>(dst, j, get<T>(src, i));
    } else {
        const unsigned keep = bins - k, half = bins / 2;
        auto weigh = [&](unsigned v) { return (half + keep * v) / bins; };
        unsigned carry = left - weigh(left);
        for (std::uint32_t i = 0; i < width && j < out_w; ++i, ++j) {
            const unsigned v = get<T>(src, i), w = weigh(v);
            put<T>(dst, j, w + carry);
            carry = v - w;
        }
        if (j < out_w) {
            put<T>(dst, j, weigh(right) + carry);
            ++j;
        }
    }
    for (; j < out_w; ++j) put<T>(dst, j, right);
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        ShearOp& op = op_of(st);
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        if (!scaling::chunk_holds(st, in, op.in.total_bytes)) return 0;
        const std::uint32_t lines = std::min<std::uint32_t>(std::uint32_t(in.lines), op.height - op.received);
        unsigned char* dst =
            scaling::output_buffer(op.c, offer, in.data, std::uint64_t{lines} * op.out.total_bytes, false);
        if (dst == nullptr) return 0;
        for (std::uint32_t r = 0; r < lines; ++r) {
            const std::uint32_t row = op.received + r;
            const unsigned char* src = in.data + std::size_t{r} * op.in.total_bytes;
            unsigned char* out = dst + std::size_t{r} * op.out.total_bytes;
            for (const Part& p : op.parts) {
                if (p.bytes == 1)
                    shear_part<std::uint8_t>(p, src + p.in_at, out + p.out_at, op.width, op.out_w, op.shift[row],
                                             op.step[row], op.bins);
                else
                    shear_part<std::uint16_t>(p, src + p.in_at, out + p.out_at, op.width, op.out_w, op.shift[row],
                                              op.step[row], op.bins);
            }
        }
        op.received += lines;
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{lines} * op.out.total_bytes, lines,
                           op.received >= op.height);
        return 1;
    });
}

const char* const shear_args[] = {"angle:f", "tangent:f", "bins:i",  "background:i", "bgcolor:#i",
                                  "mask:",   "xyzzy:",    "input:h", nullptr};
const int shear_depths[] = {8, 16, -1};
const char* const shear_categories[] = {"transformer", nullptr};

int init(ShearOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    int has_angle = 0, has_tangent = 0, has_bins = 0, has_background = 0, has_bgcolor = 0, mask = 0, xyzzy = 0,
        has_input = 0;
    double angle = 0, t = 0;
    int bins = 32, background = 0;
    opkit::List<int> bgcolor;
    void* input = nullptr;
    if (opkit::parse_args(argv, shear_args,
                          {{&has_angle, &angle}, {&has_tangent, &t}, {&has_bins, &bins},
                           {&has_background, &background}, {&has_bgcolor, &bgcolor}, {&mask}, {&xyzzy},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing argument vector");
    if (!has_bins) bins = 32;
    if (has_angle) {
        if (!std::isfinite(angle)) return opkit::refuse(st, msg::arguments, "Cannot skew by a non-finite angle");
        const int d = int(std::fmod(std::trunc(angle), 360.0));
        // The tangent is infinite at either sign of a right angle, not only at the positive.
        if (d == 90 || d == 270 || d == -90 || d == -270)
            return fail(st, msg::arguments, -1, "Cannot skew by %d degrees", d);
        t = std::tan(angle * degree);
    } else if (!has_tangent) {
        t = 0;
    }
    if (!std::isfinite(t)) return opkit::refuse(st, msg::arguments, "The tangent must be finite");
    if (bins < 0 || bins > 65536) return opkit::refuse(st, msg::arguments, "Bins must be 0 to 65536");
    bins += bins & 1;
    if (mask || xyzzy) return opkit::refuse(st, msg::arguments, "The mask and xyzzy forms are not available");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr) return opkit::refuse(st, msg::headers, "Did not receive an input header");
    if (headers[0] == nullptr || headers[1] != nullptr)
        return opkit::refuse(st, msg::headers, "Received an invalid input header");
    const QEngHeaderStruct& in = *headers[0];
    if (in.interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::input_format, "Image is not scanline interleaved");
    if (in.dimCount < 2 || in.dims[0] == 0 || in.dims[1] == 0 || in.dims[0] > 0x7fffffffu ||
        in.dims[1] > 0x7fffffffu || in.compression != 0)
        return opkit::refuse(st, msg::headers, "Received an invalid input header");
    const opkit::Refusals refusals = {scaling::raster_header_types,
                                      "Image is non-QEngine type",
                                      "Image is non-QEngine type",
                                      "Image is not scanline interleaved",
                                      "Image must have 1 to 36 parts",
                                      "QEngShear: Only 8 and 16 bit seperations are supported",
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      "Line bytes of the input do not hold its pixels"};
    static const char* const formats[] = {"image(8,16) mask(8,16) omega(8,16) interleave(scanline) pad(*)", nullptr};
    if (const int r = opkit::accept(st, formats, in, refusals, op.in); r != 1) return r;
    op.width = in.dims[0];
    op.height = in.dims[1];
    const double a = std::fabs(t);
    const double wide = std::trunc(double(op.height) * a + double(op.width));
    if (!(wide <= double(scaling::max_chunk_bytes / 2)))
        return opkit::refuse(st, msg::arguments, "The sheared line passes 2^31 bytes");
    op.out_w = std::uint32_t(wide);
    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error allocating headers");
    op.c.headers[0] = out;
    out->dims[0] = op.out_w;
    if (!opkit::lay_out(*out, op.in.depths, op.out_w, in.alignment, op.out) ||
        op.out.total_bytes > scaling::max_chunk_bytes)
        return opkit::refuse(st, msg::arguments, "The sheared line passes 2^31 bytes");
    out->minimumChunk = std::uint32_t(op.out.total_bytes);
    const std::uint64_t per = in.preferredChunk / std::max<std::size_t>(op.in.total_bytes, 1);
    out->preferredChunk = std::uint32_t(std::min<std::uint64_t>(per != 0 ? per : 32, scaling::max_chunk_bytes / op.out.total_bytes) *
                                        op.out.total_bytes);

    const bool indexed = in.photometry == 11 || in.photometry == 12;
    const bool has_mask = in.maskParts > 0;
    op.bins = unsigned(bins);
    op.parts.resize(op.in.separations);
    std::size_t in_at = 0, out_at = 0;
    for (unsigned k = 0; k < op.in.separations; ++k) {
        Part& p = op.parts[k];
        const bool image = k < in.imageParts, mask_part = !image && k < in.imageParts + in.maskParts;
        p.bytes = op.in.depths[k] / 8;
        p.interpolate = bins > 0 && (mask_part || (image && !indexed));
        p.edge = image && has_mask && !has_bgcolor;
        if (image && !bgcolor.empty())
            p.fill = unsigned(bgcolor[std::min<int>(int(k), bgcolor.count() - 1)]);
        else if (image && !has_mask)
            p.fill = unsigned(background);
        else
            p.fill = 0;
        p.fill &= p.bytes == 1 ? 0xffu : 0xffffu;
        p.in_at = in_at;
        p.out_at = out_at;
        in_at += op.in.line_bytes[k];
        out_at += op.out.line_bytes[k];
    }
    op.shift.resize(op.height);
    op.step.resize(op.height);
    for (std::uint32_t i = 0; i < op.height; ++i) {
        const double e = a * double(t > 0 ? i : op.height - 1 - i);
        if (bins > 0) {
            op.shift[i] = std::uint32_t(std::trunc(e));
            op.step[i] = std::min<std::uint32_t>(std::uint32_t(std::trunc(bins * (e - std::trunc(e)))), unsigned(bins) - 1);
        } else {
            op.shift[i] = std::uint32_t(std::trunc(e + 0.5));
            op.step[i] = 0;
        }
    }
    st->flags |= scaling::state_takes_offers;
    st->processPoint = process;
    return 1;
}

}  // namespace
}  // namespace shear

extern "C" IMGFORGE_API int QEngShear(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<shear::ShearOp>(state, nullptr, [&](shear::ShearOp& op) { return shear::init(op, argv); });
}

namespace shear {
const char* const shear_tests[] = {"shear -infile %data/tests/wedge.int -angle 10 : crc -expect 43521", nullptr};
extern const QEngFuncDesc descriptor = opkit::Describe("shear", "QEngShear", QEngShear)
                                           .args(shear_args)
                                           .bit_depths(shear_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(shear_tests)
                                           .about("applies a X shear to an image", "")
                                           .categories(shear_categories);
}  // namespace shear
}  // namespace imgforge
