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
#include "ipshared/i_vector.h"
#include "ops/geometry/scaling.h"
#include "ops/geometry/shear.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace imgforge {
namespace shear {

extern const char* const args[] = {"angle:f", "tangent:f", "bins:i",  "background:i", "bgcolor:#i",
                                   "mask:",   "xyzzy:",    "input:h", nullptr};

namespace {

constexpr const char* op_name = "QEngShear";

struct ShearOp {
    opkit::ChunkOp c;
    Setup s;
    opkit::Layout out;
    std::uint32_t sheared_w;            // the full sheared width
    std::uint32_t out_w, out_h;         // after the built-in crop
    std::uint32_t crop_x, crop_y;
    std::vector<std::uint32_t> shift;   // per input row: whole shift
    std::vector<unsigned> step;         // per input row: fraction step
    std::vector<unsigned char> full;    // the inserted mask's source row
    std::vector<unsigned char> work;    // one part of one sheared row, for the built-in crop
    std::uint32_t received, delivered;
    unsigned vector_log2;               // see vector_bins_log2
};

ShearOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ShearOp*>(st)); }

// The log2 of bins where the 8-bit blend may go by AVX2 vectors (bins a power of two up
// to 256, so a weighed sample fits 16 bits); 0 where it may not.
unsigned vector_bins_log2(unsigned bins) {
    if (convpipe::ip::vector_unit() != convpipe::ip::VectorUnit::avx2 || bins < 2 || bins > 256 || (bins & (bins - 1)) != 0)
        return 0;
    unsigned log2 = 0;
    while ((1u << log2) < bins) ++log2;
    return log2;
}

#if defined(__x86_64__)
// Samples [1, end) of an 8-bit row blended at step k, 16 at a time: each output sample is
// its own share plus what the sample before it handed on, so every step stands alone.
// Returns where the portable loop goes on.
__attribute__((target("avx2"))) std::uint32_t blend_row8_avx2(const unsigned char* src, unsigned char* dst,
                                                                std::uint32_t end, unsigned k, unsigned bins,
                                                                unsigned log2) {
    const __m256i keep = _mm256_set1_epi16(std::int16_t(bins - k)), half = _mm256_set1_epi16(std::int16_t(bins / 2));
    const __m256i low = _mm256_set1_epi16(0xff);
    const __m128i shift = _mm_cvtsi32_si128(int(log2));
    std::uint32_t i = 1;
    for (; i + 16 <= end; i += 16) {
        const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        const __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i - 1)));
        const __m256i w = _mm256_srl_epi16(_mm256_add_epi16(half, _mm256_mullo_epi16(keep, v)), shift);
        const __m256i wu = _mm256_srl_epi16(_mm256_add_epi16(half, _mm256_mullo_epi16(keep, u)), shift);
        const __m256i o = _mm256_and_si256(_mm256_add_epi16(w, _mm256_sub_epi16(u, wu)), low);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(o, o), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(packed));
    }
    return i;
}
#endif

// One part of one row: s fill samples, the row (blended at step k), one more blended
// sample where room remains, then fill to the output width.
template <class T>
void shear_part(const Part& p, const unsigned char* src, unsigned char* dst, std::uint32_t width,
                std::uint32_t out_w, std::uint32_t s, unsigned k, unsigned bins, const std::uint8_t* table,
                unsigned vector_log2) {
    if (sizeof(T) != 1) table = nullptr;
    const unsigned left = p.edge ? sample<T>(src, 0) : p.fill;
    const unsigned right = p.edge ? sample<T>(src, width - 1) : p.fill;
    std::uint32_t j = 0;
    for (; j < s && j < out_w; ++j) store<T>(dst, j, left);
    if (!p.interpolate || bins == 0 || k == 0) {
        for (std::uint32_t i = 0; i < width && j < out_w; ++i, ++j) store<T>(dst, j, sample<T>(src, i));
    } else {
        unsigned carry = left - weigh(left, k, bins, table);
        std::uint32_t i = 0;
#if defined(__x86_64__)
        if (sizeof(T) == 1 && vector_log2 != 0 && width > 16 && j < out_w) {
            const std::uint32_t end = std::min<std::uint32_t>(width, out_w - j);
            const unsigned v0 = sample<T>(src, 0), w0 = weigh(v0, k, bins, table);
            store<T>(dst, j, w0 + carry);
            i = blend_row8_avx2(src, dst + j, end, k, bins, vector_log2);
            const unsigned v = sample<T>(src, i - 1);
            carry = v - weigh(v, k, bins, table);
            j += i;
        }
#endif
        for (; i < width && j < out_w; ++i, ++j) {
            const unsigned v = sample<T>(src, i), w = weigh(v, k, bins, table);
            store<T>(dst, j, w + carry);
            carry = v - w;
        }
        if (j < out_w) {
            store<T>(dst, j, weigh(right, k, bins, table) + carry);
            ++j;
        }
    }
    for (; j < out_w; ++j) store<T>(dst, j, right);
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        ShearOp& op = op_of(st);
        const Setup& s = op.s;
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        if (!scaling::chunk_holds(st, in, s.in.total_bytes)) return 0;
        const std::uint32_t lines = std::min<std::uint32_t>(std::uint32_t(in.lines), s.height - op.received);
        // Rows above the crop window are consumed without output, and none past its height.
        std::uint32_t first = 0, made = 0;
        if (op.received < op.crop_y) first = std::min(lines, op.crop_y - op.received);
        const std::uint32_t room = op.out_h - op.delivered;
        const std::uint32_t rows = std::min(lines - first, room);
        unsigned char* dst =
            scaling::output_buffer(op.c, offer, in.data, std::uint64_t{rows} * op.out.total_bytes, false);
        if (dst == nullptr) return 0;
        const bool cropped = s.xyzzy;
        for (std::uint32_t r = first; r < first + rows; ++r, ++made) {
            const std::uint32_t row = op.received + r;
            const unsigned char* src = in.data + std::size_t{r} * s.in.total_bytes;
            unsigned char* out = dst + std::size_t{made} * op.out.total_bytes;
            for (const Part& p : s.parts) {
                const unsigned char* from = p.full ? op.full.data() : src + p.in_at;
                unsigned char* to = cropped ? op.work.data() : out + p.out_at;
                const unsigned k = op.step[row];
                if (p.bytes == 1)
                    shear_part<std::uint8_t>(p, from, to, s.width, op.sheared_w, op.shift[row], k, s.bins,
                                             s.weight_row(k), op.vector_log2);
                else
                    shear_part<std::uint16_t>(p, from, to, s.width, op.sheared_w, op.shift[row], k, s.bins, nullptr, 0);
                if (cropped)
                    std::memcpy(out + p.out_at, op.work.data() + std::size_t{op.crop_x} * p.bytes,
                                std::size_t{op.out_w} * p.bytes);
            }
        }
        op.received += lines;
        op.delivered += made;
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{made} * op.out.total_bytes, made,
                           op.delivered >= op.out_h || op.received >= s.height);
        return 1;
    });
}

const int shear_depths[] = {8, 16, -1};
const char* const shear_categories[] = {"transformer", nullptr};

// The centred window left of an image of OW by OH pixels after the three shears of a
// rotation by twice arctan t: 1, or the refusal's code (0, as the built-in crop's) with it
// recorded.
int xyzzy_window(QEngState* st, double t, double OW, double OH, std::uint32_t& x, std::uint32_t& y) {
    const double A = std::atan(t), c = std::fabs(std::cos(2 * A)), s = std::fabs(std::sin(2 * A));
    const double a = std::fabs(t), d = 1 - c, E = 2 - c, F = (3 - c) * a;
    const double r = E * E - s * F;
    if (r == 0) return fail(st, msg::processing, 0, "Problem with XYZZY, divide by zero error");
    const double o = (E * OH - s * OW) / r;
    const double fy = std::trunc(d * o + 0.5), fx = std::trunc(d * ((E * OW - F * OH) / r + a * o) + 0.5);
    // A start past the middle would leave nothing, and one below 0 lies outside.
    if (!(fx >= 0 && fy >= 0 && 2 * fx < OW && 2 * fy < OH))
        return fail(st, msg::arguments, 0, "Problem with XYZZY, crop start is outside of image");
    x = std::uint32_t(fx);
    y = std::uint32_t(fy);
    return 1;
}

int init(ShearOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    Setup& s = op.s;
    if (const int r = set_up(st, argv, Axis::x, s); r != 1) return r;
    const double a = std::fabs(s.t);
    const double wide = std::trunc(double(s.height) * a + double(s.width));
    if (!(wide <= double(scaling::max_chunk_bytes / 2)))
        return opkit::refuse(st, msg::arguments, "The sheared line passes 2^31 bytes");
    op.sheared_w = std::uint32_t(wide);
    op.out_w = op.sheared_w;
    op.out_h = s.height;
    if (s.xyzzy) {
        if (const int r = xyzzy_window(st, s.t, wide, double(s.height), op.crop_x, op.crop_y); r != 1) return r;
        op.out_w -= 2 * op.crop_x;
        op.out_h -= 2 * op.crop_y;
    }
    if (const int r = make_output(st, s, op.c.headers, op.out_w, op.out_h, op.out); r != 1) return r;
    if (s.mask_at >= 0) op.full.assign(std::size_t{s.width} * 2, 0xff);
    if (s.xyzzy) op.work.resize(std::size_t{op.sheared_w} * 2);
    op.vector_log2 = vector_bins_log2(s.bins);
    op.shift.resize(s.height);
    op.step.resize(s.height);
    for (std::uint32_t i = 0; i < s.height; ++i)
        shift_of(a * double(s.t > 0 ? i : s.height - 1 - i), s.bins, op.shift[i], op.step[i]);
    st->flags |= scaling::state_takes_offers;
    st->processPoint = process;
    return 1;
}

}  // namespace

int set_up(QEngState* st, QEngArgv argv, Axis axis, Setup& s) {
    int has_angle = 0, has_tangent = 0, has_bins = 0, has_background = 0, has_bgcolor = 0, mask = 0, xyzzy = 0,
        has_input = 0;
    double angle = 0, t = 0;
    int bins = 32, background = 0;
    opkit::List<int> bgcolor;
    void* input = nullptr;
    if (opkit::parse_args(argv, args,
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
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr) return opkit::refuse(st, msg::headers, "Did not receive an input header");
    if (headers[0] == nullptr || headers[1] != nullptr)
        return opkit::refuse(st, msg::headers, "Received an invalid input header");
    const QEngHeaderStruct& in = *headers[0];
    const char* invalid = "Received an invalid input header";
    const opkit::InputRules refusals = opkit::InputRules()
                                           .interleave_text("Image is not scanline interleaved")
                                           .dimensions_text(invalid, {false, false, 0x7fffffffu})
                                           .under(msg::headers)
                                           .compression_text(invalid)
                                           .under(msg::headers)
                                           .type_text(scaling::raster_header_types, "Image is non-QEngine type")
                                           .parts_text("Image must have 1 to 36 parts")
                                           .image_depth_text("QEngShear: Only 8 and 16 bit seperations are supported")
                                           .mask_depth_text("QEngShear: Only 8 and 16 bit seperations are supported")
                                           .line_bytes_text("Line bytes of the input do not hold its pixels");
    static const char* const formats[] = {"image(8,16) mask(8,16) omega(8,16) interleave(scanline) pad(*)", nullptr};
    if (const int r = opkit::accept(st, formats, in, refusals, s.in); r != 1) return r;
    s.input = headers[0];
    s.width = in.dims[0];
    s.height = in.dims[1];
    s.bins = unsigned(bins);
    s.xyzzy = xyzzy != 0;
    const char* orientation = in.rest != nullptr ? QEHdrGetHeaderParam(in.rest, "Raster", "orientation") : nullptr;
    s.t = orientation != nullptr && QEngStr2Orient(orientation) == 1 ? -t : t;

    // An input mask stays the one mask; otherwise "mask" inserts one after the image parts.
    const bool insert = mask && in.maskParts == 0;
    if (insert && s.in.parts == QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Image must have 1 to 36 parts");
    bool any16 = false;
    for (unsigned k = 0; k < s.in.parts; ++k) any16 = any16 || s.in.depths[k] == 16;
    const unsigned mask_depth = (axis == Axis::x ? s.in.depths[0] == 16 : any16) ? 16 : 8;
    s.count = s.in.parts + (insert ? 1 : 0);
    s.mask_at = insert ? int(in.imageParts) : -1;
    const bool has_mask = in.maskParts > 0 || insert;
    const bool indexed = in.photometry == 11 || in.photometry == 12;
    s.parts.assign(s.count, Part{});
    for (unsigned k = 0, from = 0; k < s.count; ++k) {
        Part& p = s.parts[k];
        const bool inserted = int(k) == s.mask_at;
        s.depths[k] = inserted ? mask_depth : s.in.depths[from];
        const bool image = k < in.imageParts, mask_part = !image && k < in.imageParts + in.maskParts + (insert ? 1 : 0);
        p.bytes = s.depths[k] / 8;
        p.full = inserted;
        p.interpolate = bins > 0 && (mask_part || (image && !indexed));
        p.edge = image && has_mask && (axis == Axis::y || !has_bgcolor);
        if (image && !p.edge && !bgcolor.empty())
            p.fill = unsigned(bgcolor[std::min<int>(int(k), bgcolor.count() - 1)]);
        else if (image && !has_mask)
            p.fill = unsigned(background);
        p.fill &= p.bytes == 1 ? 0xffu : 0xffffu;
        if (!inserted) p.in_at = s.in.offsets[from++];
    }
    // Weight rows for 8-bit samples, while they stay small (64 KB at 256 bins).
    if (bins > 0 && bins <= 256) {
        s.weights.resize(std::size_t(bins) * 256);
        for (unsigned k = 0; k < unsigned(bins); ++k)
            for (unsigned v = 0; v < 256; ++v) s.weights[std::size_t{k} * 256 + v] = std::uint8_t(weigh(v, k, unsigned(bins)));
    }
    return 1;
}

int make_output(QEngState* st, Setup& s, QEngHeaderStruct** headers, std::uint32_t width, std::uint32_t height,
                opkit::Layout& out) {
    const QEngHeaderStruct& in = *s.input;
    QEngHeaderStruct* h = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (h == nullptr) return opkit::refuse(st, msg::allocation, "Error allocating headers");
    headers[0] = h;
    if (s.mask_at >= 0) h->maskParts += 1;
    h->dims[1] = height;
    if (!opkit::lay_out(*h, s.depths, width, in.alignment, out) || out.total_bytes > scaling::max_chunk_bytes)
        return opkit::refuse(st, msg::arguments, "The sheared line passes 2^31 bytes");
    for (unsigned k = 0; k < s.count; ++k) s.parts[k].out_at = out.offsets[k];
    opkit::size_chunks(*h, in, s.in.total_bytes, out.total_bytes);
    return 1;
}

}  // namespace shear

extern "C" IMGFORGE_API int QEngShear(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<shear::ShearOp>(state, nullptr, [&](shear::ShearOp& op) { return shear::init(op, argv); });
}

namespace shear {
const char* const shear_tests[] = {"shear -infile %data/tests/wedge.int -angle 10 : crc -expect 43521", nullptr};
extern const QEngFuncDesc descriptor = opkit::Describe("shear", "QEngShear", QEngShear)
                                           .args(args)
                                           .bit_depths(shear_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(shear_tests)
                                           .about("applies a X shear to an image", "")
                                           .categories(shear_categories);
}  // namespace shear
}  // namespace imgforge
