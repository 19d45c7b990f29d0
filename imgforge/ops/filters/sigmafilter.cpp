// The sigma filter operation sigmafilter: a 3 x 3 sigma filter over 8-bit continuous-tone
// images that smooths JPEG-like artefacts. Each inner sample becomes the weighted mean of
// itself (counted with the centre weight) and those of its eight neighbours that differ
// from it by less than sigma. Exports the init point QEngSigmaFilter.
//
// With one input sigma and weight come from the arguments and the lines run through the
// three-row window shape. With an information record as the second input they are read
// from the record when its data arrives (once per image), so the image lines go through a
// three-row ring of this operation's own on the multiple-vector shape; the ring takes a
// line only once the line two above it has been delivered, so it never drops a row a
// later output still reads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/tone/trc.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::filters {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

struct SigmaFilterOp {
    opkit::OpHead head;
    // Arguments.
    int has_sigma;
    int sigma;
    int has_weight;
    int weight;
    int has_input;
    void* input;
    int has_noise_name;
    opkit::Text noise_name;
    int has_sigma_name;
    opkit::Text sigma_name;
    int has_weight_name;
    opkit::Text weight_name;

    // Layout.
    opkit::Layout in;
    unsigned image_parts;
    std::size_t offset[max_parts];  // scanline: each part's byte offset in the line
    std::uint32_t width, height;
    std::uint32_t rows_filtered;

    bool pass;
    bool avx2;  // the fast loops run on the AVX2 unit

    // Two inputs: where the record's values lie, and the ring of the last three rows.
    bool info_mode;
    bool configured;
    unsigned info_index;
    opkit::InfoBinding noise, sigma_field, weight_field;
    std::vector<std::uint8_t> ring;  // three lines of in.total_bytes
    std::uint32_t taken, delivered;
    QEngHeaderStruct* ins[3];
    QEngHeaderStruct* outs[2];
};

SigmaFilterOp& op_of(QEBase* b) { return opkit::op_of<SigmaFilterOp>(b); }

int begin_image(QEBase* b) {
    SigmaFilterOp& op = op_of(b);
    op.rows_filtered = 0;
    op.taken = 0;
    op.delivered = 0;
    // Each image is configured by its own record.
    if (op.info_mode) op.configured = false;
    return 1;
}

// Weights within this bound keep every sum below 2^24 and every count below 2^16, so the
// quotient is exact in single precision: the fast loops, which the compiler vectorises.
constexpr int fast_weight = 32767 - 8;
// Within this one every sum and count fits 16 bits.
constexpr int small_weight = 32767 / 255 - 8;

// A neighbour x of centre counts when |x - centre| < sigma: its value into the sum, one
// into the count.
template <class Sum>
[[gnu::always_inline]] inline void add_similar(Sum x, Sum centre, Sum sigma, Sum& sum, Sum& count) {
    const Sum d = Sum(x - centre);
    const Sum hit = Sum(d < sigma && -d < sigma);
    sum = Sum(sum + (hit ? x : 0));
    count = Sum(count + hit);
}

// The fast path over samples first .. end - 1: all eight neighbours of a sample in one pass,
// sums and counts held in registers, in a loop the compiler vectorises (the arithmetic is
// in Sum, so 16-bit sums fill a vector with twice the samples). The output cannot overlap
// the rows it reads.
template <class Sum>
[[gnu::always_inline]] inline void filter_body(const std::uint8_t* above, const std::uint8_t* row,
                                               const std::uint8_t* below, std::uint8_t* __restrict out,
                                               std::size_t first, std::size_t end, std::ptrdiff_t d, int weight,
                                               int similar_below) {
    const Sum sigma = Sum(similar_below);
    const std::uint8_t* __restrict nw = above - d;
    const std::uint8_t* __restrict n = above;
    const std::uint8_t* __restrict ne = above + d;
    const std::uint8_t* __restrict sw = below - d;
    const std::uint8_t* __restrict s = below;
    const std::uint8_t* __restrict se = below + d;
    const std::uint8_t* __restrict w = row - d;
    const std::uint8_t* __restrict c = row;
    const std::uint8_t* __restrict e = row + d;
    for (std::size_t k = first; k < end; ++k) {
        const Sum centre = c[k];
        Sum sum = Sum(weight * centre), count = Sum(weight);
        add_similar<Sum>(nw[k], centre, sigma, sum, count);
        add_similar<Sum>(n[k], centre, sigma, sum, count);
        add_similar<Sum>(ne[k], centre, sigma, sum, count);
        add_similar<Sum>(sw[k], centre, sigma, sum, count);
        add_similar<Sum>(s[k], centre, sigma, sum, count);
        add_similar<Sum>(se[k], centre, sigma, sum, count);
        add_similar<Sum>(w[k], centre, sigma, sum, count);
        add_similar<Sum>(e[k], centre, sigma, sum, count);
        const int total = sum, m = count;
        // A sum of 0 or below gives 0, a quotient of 256 or more 255.
        const float f = float(total > 0 ? total : 0) / float(m > 1 ? m : 1);
        const int q = int(f < 255.0f ? f : 255.0f);
        // Only a positive count divides; a negative centre weight can leave none.
        out[k] = static_cast<std::uint8_t>(m > 0 ? q : int(centre));
    }
}

template <class Sum>
void filter_plain(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below, std::uint8_t* out,
                  std::size_t first, std::size_t end, std::ptrdiff_t d, int weight, int similar_below) {
    filter_body<Sum>(above, row, below, out, first, end, d, weight, similar_below);
}

#if defined(__x86_64__) || defined(__i386__)
// The 16-bit sums 32 samples a step: the similarity test on the bytes themselves (|x - c|
// from two saturating differences, below sigma by an unsigned minimum), the counts in
// bytes, only the kept values widened; the quotient formed as filter_body forms it.
// Returns where it stopped.
__attribute__((target("avx2"))) std::size_t filter_bytes_avx2(const std::uint8_t* above, const std::uint8_t* row,
                                                               const std::uint8_t* below, std::uint8_t* out,
                                                               std::size_t first, std::size_t end, std::ptrdiff_t d,
                                                               int weight, int similar_below) {
    if (similar_below < 1) return first;  // nothing counts: the plain loop
    const __m256i limit = _mm256_set1_epi8(char(std::min(similar_below, 256) - 1));
    const __m256i zero = _mm256_setzero_si256(), w16 = _mm256_set1_epi16(std::int16_t(weight));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 top = _mm256_set1_ps(255.0f);
    const std::uint8_t* const from[8] = {above - d, above, above + d, row - d, row + d, below - d, below, below + d};
    std::size_t k = first;
    for (; k + 32 <= end; k += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k));
        __m256i sum[2] = {zero, zero}, hits = zero;
        for (const std::uint8_t* p : from) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
            const __m256i apart = _mm256_or_si256(_mm256_subs_epu8(x, c), _mm256_subs_epu8(c, x));
            const __m256i hit = _mm256_cmpeq_epi8(_mm256_min_epu8(apart, limit), apart);
            const __m256i kept = _mm256_and_si256(x, hit);
            sum[0] = _mm256_add_epi16(sum[0], _mm256_unpacklo_epi8(kept, zero));
            sum[1] = _mm256_add_epi16(sum[1], _mm256_unpackhi_epi8(kept, zero));
            hits = _mm256_sub_epi8(hits, hit);
        }
        // Halves h of each 128-bit lane (bytes 8h .. 8h + 7) as 16-bit sums and counts; the
        // packs put every lane back in order.
        __m256i q16[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i c16 = h == 0 ? _mm256_unpacklo_epi8(c, zero) : _mm256_unpackhi_epi8(c, zero);
            const __m256i total = _mm256_add_epi16(_mm256_mullo_epi16(c16, w16), sum[h]);
            const __m256i count =
                _mm256_add_epi16(h == 0 ? _mm256_unpacklo_epi8(hits, zero) : _mm256_unpackhi_epi8(hits, zero), w16);
            __m256i q32[2];
            for (int g = 0; g < 2; ++g) {
                // Sign-extended to 32 bits: each 16-bit value doubled into a lane, shifted down.
                const __m256i t = _mm256_srai_epi32(g == 0 ? _mm256_unpacklo_epi16(total, total)
                                                           : _mm256_unpackhi_epi16(total, total), 16);
                const __m256i m = _mm256_srai_epi32(g == 0 ? _mm256_unpacklo_epi16(count, count)
                                                           : _mm256_unpackhi_epi16(count, count), 16);
                const __m256 f = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_max_epi32(t, zero)),
                                               _mm256_cvtepi32_ps(_mm256_max_epi32(m, one)));
                q32[g] = _mm256_cvttps_epi32(_mm256_min_ps(f, top));
            }
            // Only a positive count divides.
            q16[h] = _mm256_blendv_epi8(c16, _mm256_packs_epi32(q32[0], q32[1]), _mm256_cmpgt_epi16(count, zero));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_packus_epi16(q16[0], q16[1]));
    }
    return k;
}

template <class Sum>
__attribute__((target("avx2"))) void filter_avx2(const std::uint8_t* above, const std::uint8_t* row,
                                                 const std::uint8_t* below, std::uint8_t* out, std::size_t first,
                                                 std::size_t end, std::ptrdiff_t d, int weight, int similar_below) {
    if (sizeof(Sum) == 2) first = filter_bytes_avx2(above, row, below, out, first, end, d, weight, similar_below);
    filter_body<Sum>(above, row, below, out, first, end, d, weight, similar_below);
}
#endif

template <class Sum>
void filter_blocks(const SigmaFilterOp& op, const std::uint8_t* above, const std::uint8_t* row,
                   const std::uint8_t* below, std::uint8_t* out, std::size_t first, std::size_t end, std::ptrdiff_t d,
                   int weight, int similar_below) {
#if defined(__x86_64__) || defined(__i386__)
    if (op.avx2) return filter_avx2<Sum>(above, row, below, out, first, end, d, weight, similar_below);
#endif
    (void)op;
    filter_plain<Sum>(above, row, below, out, first, end, d, weight, similar_below);
}

// Filters samples first .. end - 1 of a row whose neighbours lie step apart (pixel
// interleave: every sample of the row, one component's neighbours three samples off).
void filter_run(const SigmaFilterOp& op, const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below,
                std::uint8_t* out, std::size_t first, std::size_t end, std::size_t step) {
    // |v - c| < sigma for samples 0..255: below 1 nothing counts, above 255 everything.
    const int sigma = std::clamp(op.sigma, 0, 256);
    const int weight = op.weight;
    const std::ptrdiff_t d = std::ptrdiff_t(step);
    if (weight >= -small_weight && weight <= small_weight) {
        filter_blocks<std::int16_t>(op, above, row, below, out, first, end, d, weight, sigma);
        return;
    }
    if (weight >= -fast_weight && weight <= fast_weight) {
        filter_blocks<int>(op, above, row, below, out, first, end, d, weight, sigma);
        return;
    }
    // A larger weight: 64-bit sums, as weight x 255 passes 32 bits.
    for (std::size_t k = first; k < end; ++k) {
        const int c = row[k];
        std::int64_t sum = std::int64_t(weight) * c, n = weight;
        const int v[8] = {above[k - d], above[k], above[k + d], row[k - d], row[k + d], below[k - d], below[k],
                          below[k + d]};
        for (int x : v)
            if (x - c < sigma && c - x < sigma) {
                sum += x;
                ++n;
            }
        if (n > 0) out[k] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(sum / n, 0, 255));
    }
}

// Makes output row y from its rows (above and below null past the image's edges).
void filter_row(SigmaFilterOp& op, std::uint32_t y, const std::uint8_t* above, const std::uint8_t* row,
                const std::uint8_t* below, std::uint8_t* out) {
    // Two rows at the top and one at the bottom pass unchanged, as do the first and last
    // pixel of a row.
    if (y < 2 || above == nullptr || below == nullptr || op.width < 3) {
        if (out != row) std::memcpy(out, row, op.in.total_bytes);
        return;
    }
    const std::size_t w = op.width;
    if (op.in.pixel_interleave()) {
        const std::size_t step = op.in.parts;
        filter_run(op, above, row, below, out, step, (w - 1) * step, step);
        // The first and last pixel and the line's padding are copied; mask and extra samples
        // were filtered alongside and are put back.
        std::memcpy(out, row, step);
        std::memcpy(out + (w - 1) * step, row + (w - 1) * step, op.in.total_bytes - (w - 1) * step);
        if (op.image_parts < op.in.parts)
            for (std::size_t x = 1; x + 1 < w; ++x)
                for (unsigned p = op.image_parts; p < op.in.parts; ++p) out[x * step + p] = row[x * step + p];
        return;
    }
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const std::size_t at = op.offset[s], bytes = op.in.line_bytes[s];
        if (s >= op.image_parts) {
            std::memcpy(out + at, row + at, bytes);
            continue;
        }
        filter_run(op, above + at, row + at, below + at, out + at, 1, w - 1, 1);
        out[at] = row[at];
        std::memcpy(out + at + w - 1, row + at + w - 1, bytes - (w - 1));
    }
}

int window_work(QEBase* b, unsigned char** window, unsigned char* out) {
    SigmaFilterOp& op = op_of(b);
    filter_row(op, op.rows_filtered++, window[0], window[1], window[2], out);
    return 1;
}

int read_int(const unsigned char* record, const opkit::InfoBinding& f, int k) {
    std::int32_t v;
    std::memcpy(&v, record + f.offset + 4 * std::size_t(k), 4);
    return v;
}

void configure(SigmaFilterOp& op, const unsigned char* record) {
    if (op.noise.found) {
        op.sigma = read_int(record, op.noise, 1);
        op.weight = read_int(record, op.noise, 2);
    }
    if (op.sigma_field.found) op.sigma = read_int(record, op.sigma_field, 0);
    if (op.weight_field.found) op.weight = read_int(record, op.weight_field, 0);
    op.pass = op.sigma == 0 || op.weight == 0;
    op.configured = true;
}

unsigned char* ring_line(SigmaFilterOp& op, std::uint32_t y) {
    return op.ring.data() + std::size_t(y % 3) * op.in.total_bytes;
}

int info_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held, unsigned* in_consumed,
              unsigned char*** out_lines, unsigned* out_counts, unsigned*, unsigned* out_produced) {
    SigmaFilterOp& op = op_of(b);
    const unsigned info = op.info_index, image = 1 - info;
    if (!op.configured && in_counts[info] > 0) configure(op, in_lines[info][0]);
    in_consumed[info] = in_counts[info];
    in_held[info] = 0;
    unsigned used = 0, made = 0;
    if (op.configured && op.pass) {
        made = used = std::min(in_counts[image], out_counts[0]);
        for (unsigned j = 0; j < made; ++j) std::memcpy(out_lines[0][j], in_lines[image][j], op.in.total_bytes);
    } else if (op.configured) {
        const std::uint32_t h = op.height;
        for (;;) {
            const std::uint32_t d = op.delivered;
            if (d < h && made < out_counts[0] && (op.taken >= d + 2 || (op.taken == h && d + 1 == h))) {
                const unsigned char* above = d > 0 ? ring_line(op, d - 1) : nullptr;
                const unsigned char* below = d + 1 < h ? ring_line(op, d + 1) : nullptr;
                filter_row(op, d, above, ring_line(op, d), below, out_lines[0][made++]);
                ++op.delivered;
            } else if (op.taken < h && op.taken <= d + 1 && used < in_counts[image]) {
                std::memcpy(ring_line(op, op.taken), in_lines[image][used++], op.in.total_bytes);
                ++op.taken;
            } else {
                break;
            }
        }
    }
    in_consumed[image] = used;
    in_held[image] = in_counts[image] - used;
    out_produced[0] = made;
    return 1;
}

// An engine image's shape, checked before the rest of it (another type is refused by type).
const opkit::InputRules sigmafilter_shape = opkit::InputRules().dimensions_text("QEngSigmaFilter: Expected two-dimensional image");

const char* const sigmafilter_args[] = {"sigma:i",         "weight:i",          "input:h",
                                        "fieldname_noise:s", "fieldname_sigma:s", "fieldname_centerweight:s",
                                        nullptr};
const char* const sigmafilter_formats[] = {
    "image(8) uniform(image) interleave(pixel,scanline) photometry(rgbLinear,grayLinear)", nullptr};
const char* const sigmafilter_categories[] = {"filter", nullptr};
const int sigmafilter_depths[] = {8, -1};

const char* name_or(const opkit::Text& t, int given, const char* fallback) { return given && t ? t.get() : fallback; }

// Binds the three fields of the information header; each present must have its shape.
int bind_record(SigmaFilterOp& op, QEngHeaderStruct& info) {
    QEngState* st = &op.head.base.state;
    const char* names[3] = {name_or(op.noise_name, op.has_noise_name, "noise_suppression"),
                            name_or(op.sigma_name, op.has_sigma_name, "sigma"),
                            name_or(op.weight_name, op.has_weight_name, "centerweight")};
    opkit::InfoBinding bound[3];
    if (const int r = opkit::bind_info_fields(st, "", info, names, 3, bound); r != 1) return r;
    auto ints = [](const opkit::InfoBinding& f, int n) { return f.type == 'i' && f.count == n && f.size >= 4u * unsigned(n); };
    if (bound[0].found && !ints(bound[0], 5))
        return opkit::refuse(st, msg::input_format, "Error parsing noise suppression field, should be a 5 ints.");
    if (bound[2].found && !ints(bound[2], 1))
        return opkit::refuse(st, msg::input_format, "Error parsing center weight field, should be 1 int.");
    if (bound[1].found && !ints(bound[1], 1))
        return opkit::refuse(st, msg::input_format, "Error parsing sigma field, should be 1 int.");
    op.noise = bound[0];
    op.sigma_field = bound[1];
    op.weight_field = bound[2];
    return 1;
}

int init(SigmaFilterOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    op.avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    if (opkit::parse_args(argv, sigmafilter_args,
                          {{&op.has_sigma, &op.sigma},
                           {&op.has_weight, &op.weight},
                           {&op.has_input, &op.input},
                           {&op.has_noise_name, &op.noise_name},
                           {&op.has_sigma_name, &op.sigma_name},
                           {&op.has_weight_name, &op.weight_name}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = nullptr;
    if (const int r = tone::take_info_inputs(st, op, in); r != 1) return r;
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (in->type == QENG_HDR_TYPE_INTERNAL) {
        opkit::Layout seen;
        if (const int r = opkit::accept(st, sigmafilter_formats, *in, sigmafilter_shape, seen); r != 1) return r;
    }
    const opkit::InputRules refusals =
        opkit::InputRules()
            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL), "QEngSigmaFilter: Image is non-QEngine type")
            .compression_text("QEngSigmaFilter: Needs uncompressed image")
            .interleave_text("QEngSigmaFilter: Image must be scanline or pixel interleaved")
            .parts_text("QEngSigmaFilter: Image has %llu parts; at most %d are taken.")
            .image_depth_text("QEngSigmaFilter: Image must have 8 bit samples.")
            .uniform_text("QEngSigmaFilter: All image parts must have the same bit depth.")
            .line_bytes_text("QEngSigmaFilter: Line bytes of the input do not hold its pixels");
    if (const int r = opkit::accept(st, sigmafilter_formats, *in, refusals, op.in); r != 1) return r;
    op.image_parts = std::min<unsigned>(in->imageParts, op.in.parts);
    op.width = in->dims[0];
    op.height = in->dims[1];
    for (unsigned s = 0; s < op.in.separations; ++s) op.offset[s] = op.in.offsets[s];

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.in.total_bytes);

    if (op.info_mode) {
        if (const int r = bind_record(op, *headers[op.info_index]); r != 1) return r;
        if (!op.has_sigma) op.sigma = 32;
        if (!op.has_weight) op.weight = 1;
        op.ring.assign(3 * op.in.total_bytes, 0);
        op.ins[0] = headers[0];
        op.ins[1] = headers[1];
        op.outs[0] = out;
        b->workCallback.mvimvo = info_work;
        return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
    }
    if (op.has_sigma && op.has_weight && op.sigma != 0 && op.weight != 0) {
        b->workCallback.window = window_work;
        return QEBase_WINDOW(b, in, out, 3, 1);
    }
    op.pass = true;
    return QEBase_NOP(b, headers, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngSigmaFilter(QEngArgv argv, QEngState** state) {
    return opkit::run_op<SigmaFilterOp>(state, "QEngSigmaFilter", {begin_image},
                                        [&](SigmaFilterOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc sigmafilter_descriptor =
    opkit::Describe("sigmafilter", "QEngSigmaFilter", QEngSigmaFilter)
        .args(sigmafilter_args)
        .bit_depths(sigmafilter_depths)
        .inputs(-1)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(sigmafilter_formats)
        .about("used to remove JPEG-like artifacts from continuous images",
               "file://${QE_RELEASE}/doc/xml/qeng/sigmafilter.xml")
        .categories(sigmafilter_categories);

}  // namespace imgforge::filters
