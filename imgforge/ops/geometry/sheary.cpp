// The y shear operation: shifts each column of an 8- or 16-bit image downward by an amount
// that grows linearly from the left to the right (from the right to the left for a positive
// tangent), so the image becomes higher. Exports the init point QEngShearY.
//
// Output row n takes, in column i, input row n - s_i, so it can be made as soon as input
// row n has arrived: the input rows wait in a ring only as deep as the largest shift, and
// each column keeps its own carry from the row above (the share of the sample above that a
// fractional shift hands down), as the x shear carries along a row. Above the image a
// column reads the top fill row, below it the bottom fill row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "ipshared/i_vector.h"
#include "ops/geometry/shear.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace imgforge {
namespace sheary {
namespace {

using shear::Part;
using shear::sample;
using shear::store;
using shear::weigh;

constexpr const char* op_name = "QEngShearY";
constexpr std::uint64_t tail_chunk_bytes = std::uint64_t{1} << 20;

// Columns [first, end) that share one whole shift; back is the shift modulo the ring's
// rows, so a row's slot in the ring comes without a division per run.
struct Run {
    std::uint32_t first, end, shift, back;
};

struct ShearYOp {
    opkit::ChunkOp c;
    shear::Setup s;
    opkit::Layout out;
    std::uint32_t sheared_h;           // the full sheared height
    std::uint32_t out_w, out_h;        // after the built-in crop
    std::uint32_t crop_x, crop_y;
    std::vector<std::uint32_t> shift;  // per column: whole shift
    std::vector<unsigned> step;        // per column: fraction step
    std::vector<Run> runs;             // the columns by whole shift
    std::vector<unsigned char> ring;   // ring_rows input lines; row r at r mod ring_rows
    std::vector<std::int32_t> back_at; // per column: its run's back times the line bytes
    unsigned bins_log2;                // bins as a power of two; 0 where it is none
    bool vector_blend;                 // 8-bit blends go by the AVX2 span
    std::uint32_t ring_rows;
    std::vector<unsigned char> top, bottom;  // the fill rows, in the input's line layout
    std::vector<unsigned> carry;       // per part and column
    std::vector<unsigned char> work;   // one part of one sheared row, for the built-in crop
    std::uint32_t received, made, delivered;  // input rows, output rows made, delivered
};

ShearYOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ShearYOp*>(st)); }

// Blended 8-bit columns [i, end) whose source rows all lie in the ring, eight at a time:
// each column's byte is gathered from its row's slot (a dword read, so the ring has three
// spare bytes), weighed with bins a power of two, and the carries go on as the portable
// loop leaves them. slot_at is the output row's slot times the line bytes.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint32_t blend_span8_avx2(const ShearYOp& op, std::int32_t slot_at,
                                                                 std::int32_t in_at, unsigned* carry,
                                                                 unsigned char* dst, std::uint32_t i,
                                                                 std::uint32_t end) {
    const auto* ring = reinterpret_cast<const int*>(op.ring.data());
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i slot = _mm256_set1_epi32(slot_at);
    const __m256i total = _mm256_set1_epi32(std::int32_t(std::size_t{op.ring_rows} * op.s.in.total_bytes));
    const __m256i bins = _mm256_set1_epi32(std::int32_t(op.s.bins)), half = _mm256_set1_epi32(std::int32_t(op.s.bins / 2));
    const __m256i low = _mm256_set1_epi32(0xff);
    const __m128i shift = _mm_cvtsi32_si128(int(op.bins_log2));
    for (; i + 8 <= end; i += 8) {
        __m256i at = _mm256_sub_epi32(slot, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(op.back_at.data() + i)));
        at = _mm256_add_epi32(at, _mm256_and_si256(_mm256_srai_epi32(at, 31), total));
        at = _mm256_add_epi32(at, _mm256_add_epi32(_mm256_set1_epi32(in_at + std::int32_t(i)), lane));
        const __m256i v = _mm256_and_si256(_mm256_i32gather_epi32(ring, at, 1), low);
        const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(op.step.data() + i));
        const __m256i w = _mm256_srl_epi32(_mm256_add_epi32(half, _mm256_mullo_epi32(_mm256_sub_epi32(bins, k), v)), shift);
        auto* c = reinterpret_cast<__m256i*>(carry + i);
        const __m256i o = _mm256_and_si256(_mm256_add_epi32(w, _mm256_loadu_si256(c)), low);
        _mm256_storeu_si256(c, _mm256_sub_epi32(v, w));
        const __m256i words = _mm256_packus_epi32(o, o), bytes = _mm256_packus_epi16(words, words);
        const std::int32_t a = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
        const std::int32_t b = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
        std::memcpy(dst + i, &a, 4);
        std::memcpy(dst + i + 4, &b, 4);
    }
    return i;
}
#endif

// One part of output row n into dst (the part's samples, full width). Columns of one
// whole shift read one source row, so the ring is looked up once a run of them.
template <class T>
void shear_part(ShearYOp& op, unsigned k, std::uint32_t n, unsigned char* dst) {
    const shear::Setup& s = op.s;
    const Part& p = s.parts[k];
    const unsigned full = p.bytes == 1 ? 0xffu : 0xffffu;
    unsigned* carry = op.carry.data() + std::size_t{k} * s.width;
    const unsigned char* top = op.top.data() + p.in_at;
    const unsigned char* bottom = op.bottom.data() + p.in_at;
    const bool blend = p.interpolate && s.bins != 0;
    const std::uint32_t slot = n % op.ring_rows;
#if defined(__x86_64__)
    // The runs wholly inside the image make one span for the vector blend.
    const bool spans = sizeof(T) == 1 && blend && !p.full && op.vector_blend;
    std::uint32_t span = 0, span_end = 0;
    auto flush = [&] {
        std::uint32_t i = span;
        if (span_end > span)
            i = blend_span8_avx2(op, std::int32_t(std::size_t{slot} * s.in.total_bytes), std::int32_t(p.in_at), carry,
                                 dst, span, span_end);
        // The last few columns the portable way, from each one's own run.
        for (; i < span_end; ++i) {
            const std::uint32_t back = std::uint32_t(op.back_at[i] / std::int32_t(s.in.total_bytes));
            const std::uint32_t r = slot >= back ? slot - back : slot + op.ring_rows - back;
            const unsigned v = sample<T>(op.ring.data() + std::size_t{r} * s.in.total_bytes + p.in_at, i);
            const unsigned w = weigh(v, op.step[i], s.bins, s.weight_row(op.step[i]));
            store<T>(dst, i, w + carry[i]);
            carry[i] = v - w;
        }
        span = span_end = 0;
    };
#endif
    auto one_run = [&](const Run& run) {
        if (n < run.shift) {  // above the image: the top fill, unblended
            for (std::uint32_t i = run.first; i < run.end; ++i) store<T>(dst, i, p.full ? 0 : sample<T>(top, i));
            return;
        }
        const std::uint32_t m = n - run.shift;
        // m mod ring_rows, from n's slot and the run's back.
        const std::uint32_t r = slot >= run.back ? slot - run.back : slot + op.ring_rows - run.back;
        const unsigned char* src = m >= s.height ? (p.full ? nullptr : bottom)
                                                 : (p.full ? nullptr : op.ring.data() + std::size_t{r} * s.in.total_bytes + p.in_at);
        const unsigned constant = m >= s.height ? 0 : full;  // an inserted mask's source
        for (std::uint32_t i = run.first; i < run.end; ++i) {
            const unsigned v = src != nullptr ? sample<T>(src, i) : constant;
            if (!blend) {
                store<T>(dst, i, v);
                continue;
            }
            const unsigned step = op.step[i];
            const unsigned w = weigh(v, step, s.bins, sizeof(T) == 1 ? s.weight_row(step) : nullptr);
            store<T>(dst, i, w + carry[i]);
            carry[i] = v - w;
        }
    };
#if defined(__x86_64__)
    if (spans && !op.runs.empty()) {
        // The shifts are monotonic across the columns, so the runs whose source row lies in
        // the image, n - height < shift <= n, are one block [a, b) of them.
        const auto first = op.runs.cbegin(), last = op.runs.cend();
        const std::uint64_t high = s.height;
        std::vector<Run>::const_iterator a, b;
        if (op.runs.front().shift <= op.runs.back().shift) {
            a = std::partition_point(first, last, [&](const Run& r) { return r.shift + high <= n; });
            b = std::partition_point(a, last, [&](const Run& r) { return r.shift <= n; });
        } else {
            a = std::partition_point(first, last, [&](const Run& r) { return r.shift > n; });
            b = std::partition_point(a, last, [&](const Run& r) { return r.shift + high > n; });
        }
        for (auto r = first; r != a; ++r) one_run(*r);
        if (a != b) {
            span = a->first;
            span_end = (b - 1)->end;
            flush();
        }
        for (auto r = b; r != last; ++r) one_run(*r);
        return;
    }
#endif
    for (const Run& run : op.runs) one_run(run);
}

// The fill rows and the carries, once the first input row is at hand.
void start(ShearYOp& op, const unsigned char* first) {
    const shear::Setup& s = op.s;
    for (const Part& p : s.parts) {
        if (p.full) continue;
        for (std::uint32_t i = 0; i < s.width; ++i) {
            const unsigned v = p.edge ? (p.bytes == 1 ? sample<std::uint8_t>(first + p.in_at, i)
                                                      : sample<std::uint16_t>(first + p.in_at, i))
                                      : p.fill;
            if (p.bytes == 1) {
                store<std::uint8_t>(op.top.data() + p.in_at, i, v);
                store<std::uint8_t>(op.bottom.data() + p.in_at, i, v);
            } else {
                store<std::uint16_t>(op.top.data() + p.in_at, i, v);
                store<std::uint16_t>(op.bottom.data() + p.in_at, i, v);
            }
        }
    }
    for (unsigned k = 0; k < s.count; ++k) {
        const Part& p = s.parts[k];
        for (std::uint32_t i = 0; i < s.width; ++i) {
            const unsigned v =
                p.full ? 0 : p.bytes == 1 ? sample<std::uint8_t>(op.top.data() + p.in_at, i)
                                          : sample<std::uint16_t>(op.top.data() + p.in_at, i);
            op.carry[std::size_t{k} * s.width + i] = v - weigh(v, op.step[i], s.bins == 0 ? 2 : s.bins);
        }
    }
}

// The bottom fill row of an edge-replicated part: the last input row's samples.
void finish(ShearYOp& op, const unsigned char* last) {
    for (const Part& p : op.s.parts)
        if (p.edge) std::memcpy(op.bottom.data() + p.in_at, last + p.in_at, std::size_t{op.s.width} * p.bytes);
}

// Makes output row n; copies it into out when it lies in the window delivered.
void make_row(ShearYOp& op, std::uint32_t n, unsigned char* out) {
    const shear::Setup& s = op.s;
    const bool cropped = s.xyzzy;
    for (unsigned k = 0; k < s.count; ++k) {
        const Part& p = s.parts[k];
        unsigned char* to = cropped || out == nullptr ? op.work.data() : out + p.out_at;
        if (p.bytes == 1)
            shear_part<std::uint8_t>(op, k, n, to);
        else
            shear_part<std::uint16_t>(op, k, n, to);
        if (cropped && out != nullptr)
            std::memcpy(out + p.out_at, op.work.data() + std::size_t{op.crop_x} * p.bytes, std::size_t{op.out_w} * p.bytes);
    }
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        ShearYOp& op = op_of(st);
        const shear::Setup& s = op.s;
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        const std::uint32_t lines =
            in.lines > 0 ? std::min<std::uint32_t>(std::uint32_t(in.lines), s.height - op.received) : 0;
        if (lines > 0 && !scaling::chunk_holds(st, in, s.in.total_bytes)) return 0;
        const std::uint32_t end = std::min(op.sheared_h, op.crop_y + op.out_h);  // rows made at most
        // Rows this call can make: one per input row, and past the input all that remain
        // (as many as one chunk holds; later calls with no input go on).
        std::uint64_t can = std::uint64_t{op.received} + lines;
        if (op.received + lines == s.height) can = end;
        // Past the input the rows go out in chunks of about a mebibyte (never fewer rows than
        // came in): a steep shear's tail in one chunk would be a fresh buffer of many
        // megabytes for every node downstream.
        const std::uint64_t line = std::max<std::size_t>(op.out.total_bytes, 1);
        const std::uint64_t cap = std::min<std::uint64_t>(
            scaling::max_chunk_bytes / line, std::max<std::uint64_t>({lines, 64, tail_chunk_bytes / line}));
        can = std::min<std::uint64_t>({can, end, std::uint64_t{op.made} + cap});
        auto delivered_below = [&](std::uint64_t n) {
            return std::uint32_t(n <= op.crop_y ? 0 : std::min<std::uint64_t>(n - op.crop_y, op.out_h));
        };
        const std::uint32_t rows = delivered_below(can) - delivered_below(op.made);
        unsigned char* dst =
            scaling::output_buffer(op.c, offer, in.data, std::uint64_t{rows} * op.out.total_bytes, false);
        if (dst == nullptr) return 0;
        std::uint32_t written = 0;
        auto make_until = [&](std::uint64_t n_end) {
            for (; op.made < n_end; ++op.made) {
                unsigned char* out = nullptr;
                if (op.made >= op.crop_y && op.made < op.crop_y + op.out_h)
                    out = dst + std::size_t{written++} * op.out.total_bytes;
                make_row(op, op.made, out);
            }
        };
        for (std::uint32_t r = 0; r < lines; ++r) {
            const unsigned char* src = in.data + std::size_t{r} * s.in.total_bytes;
            std::memcpy(op.ring.data() + std::size_t{op.received % op.ring_rows} * s.in.total_bytes, src,
                        s.in.total_bytes);
            if (op.received == 0) start(op, src);
            if (op.received + 1 == s.height) finish(op, src);
            ++op.received;
            make_until(std::min<std::uint64_t>(op.received, can));
        }
        make_until(can);
        op.delivered += written;
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{written} * op.out.total_bytes, written,
                           op.delivered >= op.out_h);
        return 1;
    });
}

const int sheary_depths[] = {8, 16, -1};
const char* const sheary_categories[] = {"transformer", nullptr};

// The centred window of the y shear's built-in crop: 1, or 0 with the refusal recorded.
int xyzzy_window(QEngState* st, double t, double OW, double OH, double IH, ShearYOp& op) {
    const double X = 2 * std::atan(t), S = std::fabs(std::sin(X)), C = std::fabs(std::cos(X)), a = std::fabs(t);
    const double g = X >= 1.5707 && X <= 1.571 ? 0 : 1;
    const double u1 = std::trunc(OW - IH * S + g), u2 = std::trunc(IH - a * u1 + g);
    const double u3 = std::trunc(u2 * S + g), u4 = std::trunc(u1 * C + g);
    const double u5 = std::trunc(u1 * S + g), u6 = std::trunc(u2 * C + g);
    const double x = std::trunc((OW - (u3 + u4)) / 2), y = std::trunc((OH - (u5 + u6)) / 2 + g);
    double w = std::trunc(u3 + u4) + g, h = std::trunc(u5 + u6) + g;
    if (!(x >= 0 && y >= 0 && x < OW && y < OH))
        return fail(st, msg::arguments, 0, "Problem with XYZZY, crop start is outside of image");
    // The rounding may reach a pixel past the sheared image: the window stops at its edge.
    w = std::min(w, OW - x);
    h = std::min(h, OH - y);
    if (!(w >= 1 && h >= 1)) return fail(st, msg::arguments, 0, "Problem with XYZZY, crop start is outside of image");
    op.crop_x = std::uint32_t(x);
    op.crop_y = std::uint32_t(y);
    op.out_w = std::uint32_t(w);
    op.out_h = std::uint32_t(h);
    return 1;
}

int init(ShearYOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    shear::Setup& s = op.s;
    if (const int r = shear::set_up(st, argv, shear::Axis::y, s); r != 1) return r;
    const double a = std::fabs(s.t);
    const double high = std::trunc(a * double(s.width) + double(s.height));
    if (!(high <= double(0x7fffffff))) return opkit::refuse(st, msg::arguments, "The sheared image passes 2^31 lines");
    op.sheared_h = std::uint32_t(high);
    op.out_w = s.width;
    op.out_h = op.sheared_h;
    if (s.xyzzy)
        if (const int r = xyzzy_window(st, s.t, double(s.width), high, double(s.height), op); r != 1) return r;
    opkit::Layout& out = op.out;
    if (const int r = shear::make_output(st, s, op.c.headers, op.out_w, op.out_h, out); r != 1) return r;

    op.shift.resize(s.width);
    op.step.resize(s.width);
    std::uint32_t deepest = 0;
    for (std::uint32_t i = 0; i < s.width; ++i) {
        shear::shift_of(a * double(s.t < 0 ? i : s.width - 1 - i), s.bins, op.shift[i], op.step[i]);
        deepest = std::max(deepest, op.shift[i]);
    }
    for (std::uint32_t i = 0; i < s.width; ++i)
        if (op.runs.empty() || op.runs.back().shift != op.shift[i])
            op.runs.push_back(Run{i, i + 1, op.shift[i], 0});
        else
            op.runs.back().end = i + 1;
    // The ring reaches back as far as the largest shift; rounded whole shifts may pass
    // |t| W, so it is sized from the shifts themselves.
    op.ring_rows = std::max<std::uint32_t>(std::min<std::uint32_t>(deepest + 1, s.height), 1);
    for (Run& run : op.runs) run.back = run.shift % op.ring_rows;
    const std::uint64_t ring_bytes = std::uint64_t{op.ring_rows} * s.in.total_bytes;
    if (ring_bytes > scaling::max_chunk_bytes)
        return opkit::refuse(st, msg::arguments, "The shear reaches back past 2^31 bytes");
    // Three spare bytes: the vector blend reads a dword at the last byte of the ring.
    op.ring.assign(std::size_t(ring_bytes) + 3, 0);
    op.back_at.resize(s.width);
    for (const Run& run : op.runs)
        for (std::uint32_t i = run.first; i < run.end; ++i)
            op.back_at[i] = std::int32_t(std::uint64_t{run.back} * s.in.total_bytes);
    op.bins_log2 = 0;
    for (unsigned b = s.bins; b > 1 && (b & 1) == 0; b >>= 1) ++op.bins_log2;
    const bool power = s.bins >= 2 && (1u << op.bins_log2) == s.bins;
    op.vector_blend = power && s.bins <= 256 && convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    op.top.assign(s.in.total_bytes, 0);
    op.bottom.assign(s.in.total_bytes, 0);
    op.carry.assign(std::size_t{s.count} * s.width, 0);
    if (s.xyzzy) op.work.resize(std::size_t{s.width} * 2);
    st->flags |= scaling::state_takes_offers;
    st->processPoint = process;
    return 1;
}

}  // namespace
}  // namespace sheary

extern "C" IMGFORGE_API int QEngShearY(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<sheary::ShearYOp>(state, nullptr,
                                                 [&](sheary::ShearYOp& op) { return sheary::init(op, argv); });
}

namespace sheary {
const char* const sheary_tests[] = {"sheary -infile %data/tests/wedge.int -angle 10 : crc -expect 58176", nullptr};
extern const QEngFuncDesc descriptor = opkit::Describe("sheary", "QEngShearY", QEngShearY)
                                           .args(shear::args)
                                           .bit_depths(sheary_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(sheary_tests)
                                           .about("applies a Y shear to an image", "")
                                           .categories(sheary_categories);
}  // namespace sheary
}  // namespace imgforge
