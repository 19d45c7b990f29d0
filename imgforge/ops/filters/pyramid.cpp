// The pyramid filter operation pyramid: smooths the image parts with a tent kernel of odd
// width and height (weights k + 1 - |d| across, m + 1 - |d| down), in two truncating
// passes, each over the taps inside the image divided by the weights it used; with a tag
// map only the pixels of the named tags are filtered. A plain state that takes whole input
// chunks. Exports the init point QEngPyramid.
//
// A tent is a box of k + 1 taps run over a box of k + 1 taps, so each pass is two running
// box sums, a constant cost per sample for every kernel size. Samples and rows outside the
// image add zero; the divisors are the in-image weights, in closed form. Down the image,
// each input row r gives its horizontal row H(r), the box C(r) = H(r - m) + .. + H(r) and
// the running D = C(r - m) + .. + C(r), which is the tent sum of output row r - m; after
// the last row, m rows of zeros bring out the rest. So an image of any height or width is
// filtered by the same rule. Narrow tents are cheaper tap by tap: up to 9 wide across in
// one pass from the samples, and 3 high down straight from the last three rows of H; each
// output row is divided and stored in the pass that sums it. 8-bit tents up to 9 wide and
// 5 to 9 high on the AVX2 unit take rows in groups instead (feed_group): every divided
// horizontal value fits a byte and every vertical sum 16 bits, so each block of 32 columns
// walks down the group with its running sums in registers, the state stored once a group
// rather than once a row. A block makes its rows across in the same walk, in 16-bit lanes
// that go straight into the sums down, into a run of rows in the first-level cache after
// the last rows of the group before, which each block keeps for the next; the rows inside
// the image share one vertical divisor, held in registers. The edge blocks read copies of
// their samples between zeros and divide each column by its own weights. Lines too narrow
// for an inner block are made across first, into rows of bytes.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/filters/divide.h"
#include "ops/filters/runsums.h"
#include "ops/filters/samples.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_tags.h"

namespace imgforge::filters {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

void release_tags(QEngHeaderTags* t) { QEngReleaseHeaderTags(t); }

struct PyramidOp {
    opkit::ChunkOp c;
    int has_omegatag;
    opkit::Text omegatag;
    int debug;
    int has_size;
    int size_w, size_h;
    int has_input;
    void* input;

    int k, m;                 // half width, half height
    int width, height;
    unsigned image_parts, parts;
    unsigned bits;
    std::size_t in_offset[max_parts], out_offset[max_parts], copy_bytes[max_parts];
    std::size_t in_line, out_line;
    bool tagged;
    std::size_t tag_offset;   // of the tag plane in an input line
    bool filtered[256];       // per tag value
    opkit::Handle<QEngHeaderTags, release_tags> tags;
    opkit::Layout out_layout;

    ExactDivider across;      // (k + 1)^2, the interior's horizontal total
    // The totals of a narrow tent's first k columns, and of its last k from the right edge.
    ExactDivider edge_left[4], edge_right[4];
    // Sums of 32 bits, or of 16 (exact modulo 2^16) where every tent sum stays below it.
    bool narrow;
    std::vector<std::uint32_t> box;      // width + k: the horizontal box sums of one part
    std::vector<std::uint32_t> padded;   // width + 2k: its samples between zeros
    std::vector<std::uint32_t> w8;       // width + 2k + 1: sums of eight
    std::vector<std::uint16_t> box16, padded16, w8_16, h_ring16, c_ring16, d_sum16;
    // Rings of m + 2 rows of image parts x width: H and C by input row (row r in slot
    // r mod (m + 2)); raw lines of m + 1 input rows (row r in slot r mod (m + 1)).
    std::vector<std::uint32_t> h_ring, c_ring;
    std::vector<std::uint32_t> d_sum;    // image parts x width, below 2^31 (the size check)
    std::vector<unsigned char> lines;
    bool keep_lines;          // mask or extra parts, or tags
    int line_slots;           // of lines: row r in slot r mod line_slots
    // Tents of 8-bit samples up to 9 wide and 5 to 9 high on the AVX2 unit go by groups of
    // rows, down each block of 32 columns with its running sums in registers (down_block),
    // each made across in the same walk where the line has inner blocks.
    bool grouped;
    std::size_t stride;       // of a part in the rows below: the width rounded up to 32
    std::size_t row_bytes;    // image parts x stride
    std::size_t taps_end;     // blocks 1 .. taps_end - 1 are made across in their walks (taps_end)
    std::uint16_t edge_magic[3][2][16];           // the edge blocks' dividers: block 0, then the last
    ExactDivider::HighHalf inner_down;            // of the vertical sums of rows m .. height - m - 1
    unsigned edge_shift;
    std::vector<std::uint8_t> h_bytes;            // a group's rows of H as bytes, where taps_end is 0
    std::vector<std::uint8_t> edge_pads;          // a group's edge samples between zeros (edge_pad)
    std::vector<std::uint16_t> walk_carry;        // each block's last rows of H and C (carry_of)
    std::vector<std::uint16_t> d_state;           // one row of D
    std::uint32_t top;        // the sample maximum
    int fed;                  // rows fed (input rows, then the zero rows after them)
    int produced;
};

// The sum of the tent weights w + 1 - |d| over the taps d that lie inside 0 .. n - 1 from x.
std::uint64_t tent_total(int x, int half, int n) {
    const std::int64_t lo = std::max(-half, -x), hi = std::min(half, n - 1 - x);
    const std::int64_t w = half + 1, left = -lo;  // taps d = lo .. 0 and 1 .. hi
    const std::int64_t sum = (left + 1) * w - left * (left + 1) / 2 + hi * w - hi * (hi + 1) / 2;
    return std::uint64_t(sum);
}

// The sums of the width Sum has.
template <class Sum>
struct Sums {
    Sum *box, *padded, *w8, *h_ring, *c_ring, *d_sum;
};
template <class Sum>
Sums<Sum> sums_of(PyramidOp& op) {
    if constexpr (sizeof(Sum) == 2)
        return {op.box16.data(), op.padded16.data(), op.w8_16.data(), op.h_ring16.data(), op.c_ring16.data(),
                op.d_sum16.data()};
    else
        return {op.box.data(), op.padded.data(), op.w8.data(), op.h_ring.data(), op.c_ring.data(), op.d_sum.data()};
}

// The inside of a narrow tent's horizontal pass over 8-bit samples on the AVX2 unit, 32
// outputs a step. A byte-pair multiply-add weighs two neighbouring taps into each 16-bit
// lane, so K + 1 of them give the even outputs from loads at even offsets and the odd
// outputs from odd offsets; exact, the tent sum staying below 2^15. Writes h[x] from x = K
// while a step's loads stay in the line (they reach x + K + 32, one past the last tap,
// weighed 0), divided by the interior's total where it is a power of two or the 16-bit way
// holds; returns where it stopped.
template <std::size_t K>
__attribute__((target("avx2"))) std::size_t across_bytes_avx2(const unsigned char* plane, std::uint16_t* h,
                                                              std::size_t w, const ExactDivider& divide) {
    static_assert(K >= 1 && K <= 4, "tent sums within 15 bits");
    std::size_t x = K;
    if (divide.pow2 < 0 && !divide.half) return x;
    // Pair q weighs taps -K + 2q (low byte) and -K + 2q + 1 (high byte).
    auto weight = [](int d) { return d > int(K) ? 0 : int(K) + 1 - (d < 0 ? -d : d); };
    __m256i pair[K + 1];
    for (std::size_t q = 0; q <= K; ++q) {
        const int d = 2 * int(q) - int(K);
        pair[q] = _mm256_set1_epi16(std::int16_t(weight(d) | weight(d + 1) << 8));
    }
    const __m128i shift = _mm_cvtsi32_si128(divide.pow2 >= 0 ? divide.pow2 : int(divide.shift16));
    const __m256i magic = _mm256_set1_epi16(std::int16_t(divide.magic16));
    for (; x + K + 33 <= w; x += 32) {
        const unsigned char* p = plane + x - K;
        __m256i even = _mm256_setzero_si256(), odd = even;
        for (std::size_t q = 0; q <= K; ++q) {
            const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * q));
            const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * q + 1));
            even = _mm256_add_epi16(even, _mm256_maddubs_epi16(e, pair[q]));
            odd = _mm256_add_epi16(odd, _mm256_maddubs_epi16(o, pair[q]));
        }
        if (divide.pow2 < 0) {
            even = _mm256_mulhi_epu16(even, magic);
            odd = _mm256_mulhi_epu16(odd, magic);
        }
        even = _mm256_srl_epi16(even, shift);
        odd = _mm256_srl_epi16(odd, shift);
        // Lanes of x, x + 2 .. and x + 1, x + 3 ..: interleaved within each 128-bit half,
        // then the halves put in order.
        const __m256i lo = _mm256_unpacklo_epi16(even, odd), hi = _mm256_unpackhi_epi16(even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + x), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + x + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return x;
}

// Column x of a narrow tent's horizontal pass near an edge of the line: the taps inside the
// image, divided by their weights.
template <class T, std::size_t K>
[[gnu::always_inline]] inline std::uint32_t edge_column(const PyramidOp& op, const unsigned char* plane,
                                                        std::size_t x) {
    const std::size_t w = std::size_t(op.width);
    std::uint64_t t = 0;
    for (std::size_t j = 0; j <= 2 * K; ++j)
        if (x + j >= K && x + j - K < w)
            t += (K + 1 - (j > K ? j - K : K - j)) * load_sample<T>(plane + (x + j - K) * sizeof(T));
    return x < K ? op.edge_left[x](std::uint32_t(t)) : op.edge_right[w - 1 - x](std::uint32_t(t));
}

// The horizontal pass of a narrow tent tap by tap, in one pass from the samples: inside,
// s gathers the pairs of taps from the centre out and t adds each s, which gives tap d
// its weight K + 1 - |d|; the edges sum the taps inside the image. Vector: the caller runs
// on the AVX2 unit.
template <class T, class Sum, std::size_t K, bool Vector>
[[gnu::always_inline]] inline void across_taps(PyramidOp& op, const unsigned char* plane, Sum* h) {
    const std::size_t w = std::size_t(op.width);
    auto at = [plane](std::size_t x) __attribute__((always_inline)) { return Sum(load_sample<T>(plane + x * sizeof(T))); };
    std::size_t from = K;
    if constexpr (Vector && sizeof(T) == 1 && std::is_same_v<Sum, std::uint16_t>)
        from = across_bytes_avx2<K>(plane, h, w, op.across);
    if (w > 2 * K)
        with_way<Sum>(op.across, [&](auto way) __attribute__((always_inline)) {
            Sum* __restrict hh = h;
            for (std::size_t x = from; x + K < w; ++x) {
                Sum s = at(x), t = s;
                for (std::size_t j = 1; j <= K; ++j) {
                    s = Sum(s + at(x - j) + at(x + j));
                    t = Sum(t + s);
                }
                hh[x] = Sum(way(t));
            }
        });
    auto edge = [&](std::size_t x) __attribute__((always_inline)) { h[x] = Sum(edge_column<T, K>(op, plane, x)); };
    for (std::size_t x = 0; x < std::min(K, w); ++x) edge(x);
    for (std::size_t x = std::max(K, w > K ? w - K : 0); x < w; ++x) edge(x);
}

// The horizontal pass of one part of an input line into h (width values): the box of
// k + 1 samples (zeros past the edges), then the box of k + 1 of those, divided by the
// weights inside the image.
template <class T, class Sum, bool Vector>
[[gnu::always_inline]] inline void across_line(PyramidOp& op, const unsigned char* plane, Sum* h) {
    const std::size_t w = std::size_t(op.width), k = std::size_t(op.k);
    switch (k) {
        case 1: return across_taps<T, Sum, 1, Vector>(op, plane, h);
        case 2: return across_taps<T, Sum, 2, Vector>(op, plane, h);
        case 3: return across_taps<T, Sum, 3, Vector>(op, plane, h);
        case 4: return across_taps<T, Sum, 4, Vector>(op, plane, h);
        default: break;
    }
    const Sums<Sum> sums = sums_of<Sum>(op);
    Sum* padded = sums.padded;  // k zeros, the samples, k zeros
    for (std::size_t x = 0; x < w; ++x) padded[k + x] = Sum(load_sample<T>(plane + x * sizeof(T)));
    window_sums(static_cast<const Sum*>(padded), sums.box, w + k, k + 1, sums.w8);
    window_sums(static_cast<const Sum*>(sums.box), h, w, k + 1, sums.w8);
    const int lo = std::min(op.k, op.width), hi = std::max(lo, op.width - op.k);
    const ExactDivider divide = op.across;
    if (sizeof(Sum) == 2 && divide.half)
        for (int x = lo; x < hi; ++x) h[x] = Sum(divide.half_divide(std::uint16_t(h[x])));
    else
        for (int x = lo; x < hi; ++x) h[x] = Sum(divide(h[x]));
    for (int x = 0; x < lo; ++x) h[x] = Sum(h[x] / tent_total(x, op.k, op.width));
    for (int x = hi; x < op.width; ++x) h[x] = Sum(h[x] / tent_total(x, op.k, op.width));
}

// The helpers of each output row are inlined so that they take the vector unit's encoding
// inside its kernels (legacy encodings beside dirty upper halves of its registers stall).

// The raw line of output row y, where lines are kept.
[[gnu::always_inline]] inline const unsigned char* raw_line(const PyramidOp& op, int y) {
    return op.keep_lines ? op.lines.data() + std::size_t(y % op.line_slots) * op.in_line : nullptr;
}

// The divider of output row y's vertical sums.
[[gnu::always_inline]] inline ExactDivider down_divider(const PyramidOp& op, int y) {
    const std::uint64_t down = tent_total(y, op.m, op.height);
    return ExactDivider(down, std::uint32_t(down * op.top));
}

// An output line's parts copied whole and its pads.
[[gnu::always_inline]] inline void copy_whole_parts(const PyramidOp& op, unsigned char* out, const unsigned char* raw) {
    for (unsigned p = 0; p < op.parts; ++p) {
        if (p >= op.image_parts) std::memcpy(out + op.out_offset[p], raw + op.in_offset[p], op.copy_bytes[p]);
        // The plane's pad (an 8-bit plane of a 16-bit image ends on a whole word).
        std::memset(out + op.out_offset[p] + op.copy_bytes[p], 0, op.out_layout.line_bytes[p] - op.copy_bytes[p]);
    }
}

// Image part p's pixels whose tags are not filtered, back from the raw line.
template <class T>
[[gnu::always_inline]] inline void restore_unfiltered(const PyramidOp& op, unsigned char* out, const unsigned char* raw, unsigned p) {
    unsigned char* o = out + op.out_offset[p];
    const unsigned char* src = raw + op.in_offset[p];
    for (std::size_t x = 0; x < std::size_t(op.width); ++x)
        if (!op.filtered[raw[op.tag_offset + x]]) std::memcpy(o + x * sizeof(T), src + x * sizeof(T), sizeof(T));
}

// Output row y: the parts copied whole and the pads, then for each image part values(p, o,
// divide), which writes the part's divided sums to o; then the pixels left by their tags.
template <class T, class Sum, class Values>
[[gnu::always_inline]] inline void emit(PyramidOp& op, unsigned char* out, Values&& values) {
    const int y = op.produced;
    const unsigned char* raw = raw_line(op, y);
    const ExactDivider divide = down_divider(op, y);
    copy_whole_parts(op, out, raw);
    for (unsigned p = 0; p < op.image_parts; ++p) {
        unsigned char* o = out + op.out_offset[p];
        // Both passes' values are at most the sample maximum: no limit is needed.
        with_way<Sum>(divide, [&](auto way) __attribute__((always_inline)) { values(p, o, way); });
        if (op.tagged) restore_unfiltered<T>(op, out, raw, p);
    }
    ++op.produced;
}

// One part's step of C and D down the image (C(r - 1) before, C and H of row r - m - 1
// taken away where old), its output row divided and stored in the same pass.
template <class T, class Sum, bool old, class Way>
[[gnu::always_inline]] inline void down_step(const Sum* __restrict h, const Sum* __restrict h_old,
                                             const Sum* __restrict c_before, const Sum* __restrict c_old,
                                             Sum* __restrict c, Sum* __restrict d, unsigned char* __restrict o,
                                             std::size_t w, Way way) {
    for (std::size_t x = 0; x < w; ++x) {
        const Sum ci = Sum(c_before[x] + h[x] - (old ? h_old[x] : Sum(0)));
        c[x] = ci;
        const Sum di = Sum(d[x] + ci - (old ? c_old[x] : Sum(0)));
        d[x] = di;
        store_sample<T>(o + x * sizeof(T), way(di));
    }
}

// [1 2 1] down over one part's rows of H (the row above left out at the top), divided and
// stored.
template <class T, class Sum, bool above_in, class Way>
[[gnu::always_inline]] inline void down_three(const Sum* __restrict above, const Sum* __restrict centre,
                                              const Sum* __restrict below, unsigned char* __restrict o, std::size_t w,
                                              Way way) {
    for (std::size_t x = 0; x < w; ++x)
        store_sample<T>(o + x * sizeof(T),
                        way(Sum((above_in ? above[x] : Sum(0)) + Sum(2 * centre[x]) + below[x])));
}

// Feeds input row fed (null: a zero row past the image), writing an output line to out
// when one is due; true when it wrote one.
template <class T, class Sum, bool Vector>
[[gnu::always_inline]] inline bool feed(PyramidOp& op, const unsigned char* line, unsigned char* out) {
    const int r = op.fed++;
    const std::size_t w = std::size_t(op.width), n = w * op.image_parts;
    const int slots = op.m + 2;
    const Sums<Sum> sums = sums_of<Sum>(op);
    Sum* h = sums.h_ring + std::size_t(r % slots) * n;
    Sum* c = sums.c_ring + std::size_t(r % slots) * n;
    const Sum* c_before = sums.c_ring + std::size_t((r + slots - 1) % slots) * n;
    // H(r - m - 1) and C(r - m - 1) share the slot of r + 1.
    const Sum* h_old = sums.h_ring + std::size_t((r + 1) % slots) * n;
    const Sum* c_old = sums.c_ring + std::size_t((r + 1) % slots) * n;
    const bool old = r - op.m - 1 >= 0;
    if (line != nullptr) {
        // The raw line is kept for the parts it gives whole and for its tags.
        if (op.keep_lines) std::memcpy(op.lines.data() + std::size_t(r % op.line_slots) * op.in_line, line, op.in_line);
        for (unsigned p = 0; p < op.image_parts; ++p)
            across_line<T, Sum, Vector>(op, line + op.in_offset[p], h + std::size_t(p) * w);
    } else {
        std::fill(h, h + n, Sum(0));
    }
    if (op.m == 1) {
        // [1 2 1] down from the ring, divided and stored in the same pass: output row r - 1.
        if (r < 1) return false;
        const Sum* mid = sums.h_ring + std::size_t((r + 2) % slots) * n;
        emit<T, Sum>(op, out, [&](unsigned p, unsigned char* o, auto way) __attribute__((always_inline)) {
            const std::size_t at = std::size_t(p) * w;
            if (r >= 2)
                down_three<T, Sum, true>(h_old + at, mid + at, h + at, o, w, way);
            else
                down_three<T, Sum, false>(h_old + at, mid + at, h + at, o, w, way);
        });
        return true;
    }
    Sum* d = sums.d_sum;
    auto step = [&](std::size_t i) __attribute__((always_inline)) {
        const Sum ci = Sum((r > 0 ? c_before[i] : Sum(0)) + h[i] - (old ? h_old[i] : Sum(0)));
        c[i] = ci;
        const Sum di = Sum(d[i] + ci - (old ? c_old[i] : Sum(0)));
        d[i] = di;
        return di;
    };
    if (r < op.m) {
        for (std::size_t i = 0; i < n; ++i) step(i);
        return false;
    }
    // The running sums move on and the output row is divided and stored in one pass.
    emit<T, Sum>(op, out, [&](unsigned p, unsigned char* o, auto way) __attribute__((always_inline)) {
        const std::size_t at = std::size_t(p) * w;
        if (old)
            down_step<T, Sum, true>(h + at, h_old + at, c_before + at, c_old + at, c + at, d + at, o, w, way);
        else
            down_step<T, Sum, false>(h + at, h_old + at, c_before + at, c_old + at, c + at, d + at, o, w, way);
    });
    return true;
}

// Feeds a chunk's lines into the output buffer, and the zero rows after the last line.
template <class T, class Sum, bool Vector>
[[gnu::always_inline]] inline void feed_sums(PyramidOp& op, const QEngChunk& in, bool last) {
    unsigned char* o = op.c.buffer;
    for (int l = 0; l < in.lines; ++l)
        if (feed<T, Sum, Vector>(op, in.data + std::size_t(l) * op.in_line, o)) o += op.out_line;
    if (last)
        while (op.produced < op.height)
            if (feed<T, Sum, Vector>(op, nullptr, o)) o += op.out_line;
}

constexpr int group_rows = 32;

// The constants of a narrow tent across 32 columns of an 8-bit line on the AVX2 unit. Each
// step makes both parities from the same K + 1 loads at even offsets: pair q holds taps
// 2q - K and 2q - K + 1 of the even columns and one further right of the odd ones, the even
// columns' last pair weighing its low byte alone and the odd ones' first its high byte (a
// mask and a shift in place of two multiply-adds); the sums stay below 2^15.
template <std::size_t K>
struct TentAcross {
    static_assert(K >= 1 && K <= 4, "tent sums within 15 bits");
    __m256i even_pair[K], odd_pair[K + 1];  // odd_pair[0] unused
    __m256i magic[2], low;  // the divider of the even columns, and of the odd ones
    __m128i shift;
};

constexpr int tent_weight(int half, int d) { return d < -half || d > half ? 0 : half + 1 - (d < 0 ? -d : d); }

template <std::size_t K>
__attribute__((target("avx2"))) void tent_across(const PyramidOp& op, TentAcross<K>& a) {
    for (std::size_t q = 0; q <= K; ++q) {
        const int d = 2 * int(q) - int(K);
        if (q < K) a.even_pair[q] = _mm256_set1_epi16(std::int16_t(tent_weight(K, d) | tent_weight(K, d + 1) << 8));
        a.odd_pair[q] = _mm256_set1_epi16(std::int16_t(tent_weight(K, d - 1) | tent_weight(K, d) << 8));
    }
    const ExactDivider::HighHalf way = op.across.high_half();
    a.shift = _mm_cvtsi32_si128(int(way.shift));
    a.magic[0] = a.magic[1] = _mm256_set1_epi16(std::int16_t(way.magic));
    a.low = _mm256_set1_epi16(0xff);
}

// The same with the dividers of edge block e (edge_magic), one a column.
template <std::size_t K>
__attribute__((target("avx2"))) void edge_across(const PyramidOp& op, const TentAcross<K>& inner, int e,
                                                 TentAcross<K>& a) {
    a = inner;
    for (int k = 0; k < 2; ++k) a.magic[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(op.edge_magic[e][k]));
    a.shift = _mm_cvtsi32_si128(int(op.edge_shift));
}

// Columns x .. x + 31 across from p = plane + x - K (reading up to plane[x + K + 31]),
// divided: the even columns in the 16-bit lanes of even, the odd ones in odd.
template <std::size_t K>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void across_step(const TentAcross<K>& a,
                                                                               const unsigned char* p, __m256i& even,
                                                                               __m256i& odd) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    even = _mm256_maddubs_epi16(v, a.even_pair[0]);
    odd = _mm256_srli_epi16(v, 8);
    for (std::size_t q = 1; q < K; ++q) {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * q));
        even = _mm256_add_epi16(even, _mm256_maddubs_epi16(v, a.even_pair[q]));
        odd = _mm256_add_epi16(odd, _mm256_maddubs_epi16(v, a.odd_pair[q]));
    }
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * K));
    even = _mm256_add_epi16(even, _mm256_and_si256(v, a.low));
    odd = _mm256_add_epi16(odd, _mm256_maddubs_epi16(v, a.odd_pair[K]));
    even = _mm256_srl_epi16(_mm256_mulhi_epu16(even, a.magic[0]), a.shift);
    odd = _mm256_srl_epi16(_mm256_mulhi_epu16(odd, a.magic[1]), a.shift);
}

// The first block of 32 columns whose steps across would leave the line (x + K + 32 >
// width): the blocks from 1 to it are made across inside their walks down from the samples,
// the edge blocks (block 0 and those from it, at most 2) from copies of their samples between
// zeros, each column divided by its own weights; all in 16-bit lanes, with one shift for
// every edge column. 0 where some edge column's divisor has no such 16-bit way, or where
// the line has no inner block: then the lines are made across first, into rows of bytes.
// Sets the edge columns' dividers.
std::size_t taps_end(PyramidOp& op) {
    const std::size_t w = std::size_t(op.width), k = std::size_t(op.k);
    const std::size_t end = w >= 32 + k ? (w - 32 - k) / 32 + 1 : 0;
    if (end < 2) return 0;
    // Column b + 2i + k of edge block e is lane i of its divider k (the odd columns' second).
    const std::size_t first[3] = {0, 32 * end, 32 * end + 32};
    for (unsigned shift = 8;; --shift) {
        bool held = true;
        for (int e = 0; e < 3; ++e)
            for (std::size_t i = 0; i < 32; ++i) {
                const std::size_t x = first[e] + i;
                // Lanes past the line are never stored.
                if (x >= w) {
                    op.edge_magic[e][i % 2][i / 2] = 0;
                    continue;
                }
                const std::uint64_t divisor = tent_total(int(x), op.k, op.width);
                const std::uint64_t top = std::uint64_t{1} << (16 + shift);
                const std::uint64_t magic = (top + divisor - 1) / divisor, excess = magic * divisor - top;
                // As ExactDivider's 16-bit way: exact for every sum of weights x 255 or less.
                held = held && magic < 0x10000u && divisor * op.top * excess < top;
                op.edge_magic[e][i % 2][i / 2] = std::uint16_t(magic);
            }
        if (held) {
            op.edge_shift = shift;
            return end;
        }
        if (shift == 0) return 0;
    }
}

// A narrow tent across one 8-bit line into a row of bytes (a divided sum is at most the
// sample maximum), for lines with no block made across in its walk: the odd columns'
// quotients shifted into the high bytes of the even ones' lanes put the 32 in order. A last
// step ends at the interior's end, over columns already made; narrower lines go tap by tap,
// as do the edges.
template <std::size_t K>
__attribute__((target("avx2"))) void across_bytes(PyramidOp& op, const TentAcross<K>& a, const unsigned char* plane,
                                                  std::uint8_t* h) {
    const std::size_t w = std::size_t(op.width);
    auto step = [&](std::size_t x) __attribute__((always_inline, target("avx2"))) {
        __m256i even, odd;
        across_step<K>(a, plane + x - K, even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + x), _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)));
    };
    std::size_t x = K;
    for (; x + K + 32 <= w; x += 32) step(x);
    if (x + K < w && w >= 2 * K + 32) {
        step(w - K - 32);
        x = w - K;
    }
    for (; x + K < w; ++x) {
        std::uint32_t t = 0;
        for (std::size_t j = 0; j <= 2 * K; ++j) t += std::uint32_t(tent_weight(K, int(j) - int(K))) * plane[x + j - K];
        h[x] = std::uint8_t(op.across(t));
    }
    for (x = 0; x < std::min(K, w); ++x) h[x] = std::uint8_t(edge_column<std::uint8_t, K>(op, plane, x));
    for (x = std::max(K, w > K ? w - K : 0); x < w; ++x) h[x] = std::uint8_t(edge_column<std::uint8_t, K>(op, plane, x));
}

// The last M rows of H of part p's block of 32 columns at b, then its last M rows of C,
// oldest first: 64 bytes a row, the even columns' 16-bit values and then the odd ones'.
template <int M>
[[gnu::always_inline]] inline std::uint16_t* carry_of(PyramidOp& op, unsigned p, std::size_t b) {
    return op.walk_carry.data() + (std::size_t(p) * (op.stride / 32) + b / 32) * (2 * M * 32);
}

// How far ahead of its block a walk down asks for the samples of the rows.
constexpr std::size_t prefetch_bytes = 128;

// A row's edge samples between zeros, for each image part: from 0, K zeros and the first 64
// samples, which block 0's steps across read; from edge_right, the samples from column
// 32 taps_end - K to the end, then zeros to the last block's reach. The zeros are laid once.
constexpr std::size_t edge_pad = 256, edge_right = 128;
[[gnu::always_inline]] inline std::uint8_t* edge_pads_of(PyramidOp& op, int t, unsigned p) {
    return op.edge_pads.data() + (std::size_t(t) * op.image_parts + p) * edge_pad;
}

// Where a walk down takes each row's H: made across from the samples, read from a row of
// bytes, or zero (the rows past the image).
enum class Fresh { taps, bytes, zeros };

// Rows r .. r + n - 1 of one part down the block of 32 columns at b, the running sums in
// registers: C(r) = C(r - 1) + H(r) - H(r - M), the box of M = m + 1 rows of H, and D(r) =
// D(r - 1) + C(r) - C(r - M), the tent sum of output row r - m; in 16-bit lanes, the even
// columns' and the odd ones', exact modulo 2^16 as D's true value stays below it (25 x 255
// at most). Row r's H comes from src + (r - first row) x src_step (taps: the samples from
// column b - K; bytes: the row of bytes at b) and goes to h_rows, two vectors a row, its C
// to c_rows, each after room for the M rows before it. The call's first row is row from of
// the group's walk; rows before row M of the walk read their rows M back from the block's
// carry, so the carry is copied in only for a group of fewer than M rows. D is loaded and
// stored once a call. Emit: output row r - m + i, divided by its divisor's 16-bit way, goes to o + i
// x o_step (with the block's offset where Whole), the odd columns' bytes shifted in beside
// the even ones' (shift: row i's shift at 2i, 8 less it at 2i + 1; Uniform: row 0's serve
// all, kept in registers). Line: the samples are the input's lines, asked for ahead.
template <std::size_t K, int M, Fresh F, bool Line, bool Whole, bool Emit, bool Uniform>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void down_block(
    PyramidOp& op, const TentAcross<K>& a, unsigned p, std::size_t b, const unsigned char* src, std::size_t src_step,
    const __m256i* carry, int from, __m256i* rows, __m256i* c_rows, int n, unsigned char* o, std::size_t o_step,
    const __m256i* magic, const __m128i* shift) {
    const std::size_t at = std::size_t(p) * op.stride + b;
    auto* ds = reinterpret_cast<__m256i*>(op.d_state.data() + at);
    const __m256i* c_before = from == 0 ? carry + 4 * M - 2 : c_rows - 2;
    __m256i c[2] = {_mm256_loadu_si256(c_before), _mm256_loadu_si256(c_before + 1)};
    __m256i d[2] = {_mm256_loadu_si256(ds), _mm256_loadu_si256(ds + 1)};
    const __m256i high_bytes = _mm256_set1_epi16(std::int16_t(0xff00));
    const __m256i uniform_magic = Uniform ? magic[0] : _mm256_setzero_si256();
    const __m128i uniform_shift[2] = {Uniform ? shift[0] : _mm_setzero_si128(),
                                      Uniform ? shift[1] : _mm_setzero_si128()};
    // Near the line's end a walk asks for its own samples again, which costs less than a branch.
    const std::size_t ahead = Line && b + prefetch_bytes < std::size_t(op.width) ? prefetch_bytes : 0;
    if constexpr (Whole && Emit) o += b;  // a quiet walk has no output row
    if constexpr (F == Fresh::taps) {
        // The rows across first, then down: apart, each loop keeps its constants in registers.
        for (int t = 0; t < n; ++t) {
            // The walk goes down the rows, which the processor does not fetch ahead: the
            // blocks a few walks on are asked for here.
            if (Line) _mm_prefetch(reinterpret_cast<const char*>(src + ahead), _MM_HINT_T0);
            across_step<K>(a, src, rows[2 * t], rows[2 * t + 1]);
            src += src_step;
        }
    }
    // Row t of the call, its row t - M at old_h and old_c.
    auto step = [&](int t, const __m256i* old_h, const __m256i* old_c) __attribute__((always_inline, target("avx2"))) {
        __m256i h[2];
        if constexpr (F == Fresh::taps) {
            h[0] = _mm256_load_si256(rows + 2 * t);
            h[1] = _mm256_load_si256(rows + 2 * t + 1);
        } else if constexpr (F == Fresh::bytes) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
            h[0] = _mm256_and_si256(v, a.low);
            h[1] = _mm256_srli_epi16(v, 8);
            src += src_step;
        } else {
            h[0] = h[1] = _mm256_setzero_si256();
        }
        __m256i* fresh = rows + 2 * t;
        __m256i* fresh_c = c_rows + 2 * t;
        for (int k = 0; k < 2; ++k) {
            c[k] = _mm256_add_epi16(c[k], _mm256_sub_epi16(h[k], _mm256_loadu_si256(old_h + k)));
            d[k] = _mm256_add_epi16(d[k], _mm256_sub_epi16(c[k], _mm256_loadu_si256(old_c + k)));
            if constexpr (F != Fresh::taps) _mm256_store_si256(fresh + k, h[k]);
            _mm256_store_si256(fresh_c + k, c[k]);
        }
        if constexpr (Emit) {
            // The odd columns' quotient (below 2^8) goes to the high byte by one shift left
            // of the product's high half, whose low byte the blend leaves out.
            const __m256i row_magic = Uniform ? uniform_magic : magic[t];
            const __m128i right = Uniform ? uniform_shift[0] : shift[2 * t];
            const __m128i left = Uniform ? uniform_shift[1] : shift[2 * t + 1];
            const __m256i even = _mm256_srl_epi16(_mm256_mulhi_epu16(d[0], row_magic), right);
            const __m256i odd = _mm256_sll_epi16(_mm256_mulhi_epu16(d[1], row_magic), left);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_blendv_epi8(even, odd, high_bytes));
            o += o_step;
        }
    };
    int t = 0;
    for (; t < n && from + t < M; ++t) step(t, carry + 2 * (from + t), carry + 2 * (M + from + t));
    for (; t < n; ++t) step(t, rows + 2 * (t - M), c_rows + 2 * (t - M));
    for (int k = 0; k < 2; ++k) _mm256_storeu_si256(ds + k, d[k]);
}

// A group's walk down one block: its first rows of the image, which make no output row, then
// the others. The rows of H and of C go down two runs of rows in the first-level cache
// (rows: 2 (M + group_rows) vectors each), after room for the block's last M of each, read
// from its carry; the last M are kept again for the next group: one step of a pointer a row
// in place of slots of a ring.
template <std::size_t K, int M, Fresh F, bool Whole, bool Line = false, bool Uniform = false>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void walk_block(
    PyramidOp& op, const TentAcross<K>& a, unsigned p, std::size_t b, const unsigned char* src, std::size_t src_step,
    int quiet, int loud, unsigned char* o, std::size_t o_step, const __m256i* magic, const __m128i* shift,
    __m256i* rows) {
    std::uint16_t* carry_rows = carry_of<M>(op, p, b);
    auto* carry = reinterpret_cast<__m256i*>(carry_rows);
    // The empty statements keep the compiler from making these copies string moves, which
    // start slowly for a few hundred bytes.
    __m256i* c_rows = rows + 2 * (M + group_rows);
    // A group of fewer than M rows gives the next some of the rows it read.
    if (quiet + loud < M)
        for (int i = 0; i < 2 * M; ++i) {
            __m256i v = _mm256_loadu_si256(carry + i), c = _mm256_loadu_si256(carry + 2 * M + i);
            asm("" : "+x"(v), "+x"(c));
            _mm256_store_si256(rows + i, v);
            _mm256_store_si256(c_rows + i, c);
        }
    // The next block's rows are asked for while this one walks.
    if (carry_rows + 4 * M * 32 <= op.walk_carry.data() + op.walk_carry.size())
        for (int i = 0; i <= 2 * M; ++i)
            _mm_prefetch(reinterpret_cast<const char*>(carry_rows + 2 * M * 32) + 64 * i, _MM_HINT_T0);
    __m256i* fresh = rows + 2 * M;
    __m256i* fresh_c = c_rows + 2 * M;
    if (quiet > 0)
        down_block<K, M, F, Line, true, false, false>(op, a, p, b, src, src_step, carry, 0, fresh, fresh_c, quiet,
                                                      nullptr, 0, magic, shift);
    if (F != Fresh::zeros) src += std::size_t(quiet) * src_step;
    if (loud > 0)
        down_block<K, M, F, Line, Whole, true, Uniform>(op, a, p, b, src, src_step, carry, quiet, fresh + 2 * quiet,
                                                        fresh_c + 2 * quiet, loud, o, o_step, magic, shift);
    const int last = 2 * (quiet + loud);
    for (int i = 0; i < 2 * M; ++i) {
        __m256i v = _mm256_load_si256(rows + last + i), c = _mm256_load_si256(c_rows + last + i);
        asm("" : "+x"(v), "+x"(c));
        _mm256_storeu_si256(carry + i, v);
        _mm256_storeu_si256(carry + 2 * M + i, c);
    }
}

// n bytes (1 to 32) by two fixed copies that overlap, in place of a call for every row.
[[gnu::always_inline]] inline void copy_short(unsigned char* to, const unsigned char* from, std::size_t n) {
    auto two = [&](auto bytes) {
        std::memcpy(to, from, bytes);
        std::memcpy(to + n - bytes, from + n - bytes, bytes);
    };
    if (n >= 16)
        two(std::integral_constant<std::size_t, 16>{});
    else if (n >= 8)
        two(std::integral_constant<std::size_t, 8>{});
    else if (n >= 4)
        two(std::integral_constant<std::size_t, 4>{});
    else if (n >= 2)
        two(std::integral_constant<std::size_t, 2>{});
    else
        to[0] = from[0];
}

// Feeds count input rows from data (null: zero rows past the image) as one group: the
// blocks of 32 columns of each part walked down in turn, made across in the walk (from the
// samples, or the edge blocks from their copies between zeros; taps_end), or where
// taps_end is 0 from rows of bytes made across first; then the output lines' other parts.
// Output row y goes to out + (y - first) lines.
template <std::size_t K, int M>
__attribute__((target("avx2"))) void feed_group(PyramidOp& op, const unsigned char* data, int count,
                                                unsigned char* out, int first) {
    const int r0 = op.fed;
    const std::size_t w = std::size_t(op.width);
    TentAcross<K> a, edge[3];
    tent_across<K>(op, a);
    const std::size_t tail = 32 * op.taps_end, right = w - tail + K;
    if (op.taps_end != 0)
        for (int e = 0; e < 3; ++e) edge_across<K>(op, a, e, edge[e]);
    if (data != nullptr)
        for (int t = 0; t < count; ++t) {
            const unsigned char* line = data + std::size_t(t) * op.in_line;
            if (op.keep_lines)
                std::memcpy(op.lines.data() + std::size_t((r0 + t) % op.line_slots) * op.in_line, line, op.in_line);
            for (unsigned p = 0; p < op.image_parts; ++p) {
                const unsigned char* plane = line + op.in_offset[p];
                if (op.taps_end == 0) {
                    across_bytes<K>(op, a, plane, op.h_bytes.data() + std::size_t(t) * op.row_bytes + p * op.stride);
                } else {
                    std::uint8_t* pad = edge_pads_of(op, t, p);
                    std::memcpy(pad + K, plane, 64);
                    // The 64 samples that end the line (it has more than 64), which
                    // hold the right edge's (fewer than 32 + 2K): one fixed copy in place of
                    // a call; those before the edge's land where no step reads.
                    std::memcpy(pad + edge_right + right - 64, plane + w - 64, 64);
                }
            }
        }
    const std::size_t pad_step = edge_pad * op.image_parts;
    const int quiet = std::min(count, std::max(0, op.m - r0)), loud = count - quiet;
    __m256i magic[group_rows];
    __m128i shift[2 * group_rows];  // each row's shift right, and 8 less it (the divisors lie below 2^9)
    // The rows inside share one divisor; the group's first output row is y0.
    const int y0 = r0 + quiet - op.m;
    const bool uniform = y0 >= op.m && y0 + loud <= op.height - op.m;
    for (int t = 0; t < loud; ++t) {
        const int y = y0 + t;
        const ExactDivider::HighHalf way =
            y >= op.m && y < op.height - op.m ? op.inner_down : down_divider(op, y).high_half();
        magic[t] = _mm256_set1_epi16(std::int16_t(way.magic));
        shift[2 * t] = _mm_cvtsi32_si128(int(way.shift));
        shift[2 * t + 1] = _mm_cvtsi32_si128(8 - int(way.shift));
    }
    // A group of quiet rows alone may come before the output has its buffer.
    unsigned char* o = out != nullptr ? out + std::size_t(std::max(0, r0 - op.m) - first) * op.out_line : nullptr;
    alignas(32) unsigned char cut[group_rows][32];
    __m256i rows[4 * (M + group_rows)];
    for (unsigned p = 0; p < op.image_parts; ++p) {
        unsigned char* o_part = o != nullptr ? o + op.out_offset[p] : nullptr;
        const std::uint8_t* h =
            op.taps_end == 0 && !op.h_bytes.empty() ? op.h_bytes.data() + std::size_t(p) * op.stride : nullptr;
        for (std::size_t b = 0; b < w; b += 32) {
            const std::size_t block = b / 32;
            if (data == nullptr) {
                if (b + 32 <= w)
                    walk_block<K, M, Fresh::zeros, true>(op, a, p, b, nullptr, 0, quiet, loud, o_part,
                                                         op.out_line, magic, shift, rows);
                else
                    walk_block<K, M, Fresh::zeros, false>(op, a, p, b, nullptr, 0, quiet, loud, cut[0], 32, magic,
                                                          shift, rows);
            } else if (block >= 1 && block < op.taps_end) {
                const unsigned char* src = data + op.in_offset[p] + b - K;
                if (uniform)
                    walk_block<K, M, Fresh::taps, true, true, true>(op, a, p, b, src, op.in_line, quiet, loud, o_part,
                                                                    op.out_line, magic, shift, rows);
                else
                    walk_block<K, M, Fresh::taps, true, true>(op, a, p, b, src, op.in_line, quiet, loud, o_part,
                                                              op.out_line, magic, shift, rows);
            } else if (op.taps_end != 0) {
                const TentAcross<K>& e = edge[block == 0 ? 0 : block - op.taps_end + 1];
                const std::uint8_t* src = edge_pads_of(op, 0, p) + (block == 0 ? 0 : edge_right + b - tail);
                if (b + 32 <= w)
                    walk_block<K, M, Fresh::taps, true>(op, e, p, b, src, pad_step, quiet, loud, o_part,
                                                        op.out_line, magic, shift, rows);
                else
                    walk_block<K, M, Fresh::taps, false>(op, e, p, b, src, pad_step, quiet, loud, cut[0], 32,
                                                         magic, shift, rows);
            } else if (b + 32 <= w) {
                walk_block<K, M, Fresh::bytes, true>(op, a, p, b, h + b, op.row_bytes, quiet, loud, o_part,
                                                     op.out_line, magic, shift, rows);
            } else {
                walk_block<K, M, Fresh::bytes, false>(op, a, p, b, h + b, op.row_bytes, quiet, loud, cut[0], 32,
                                                      magic, shift, rows);
            }
            // The last block's lanes past the width are never stored: its rows are cut to it.
            if (b + 32 > w)
                for (int t = 0; t < loud; ++t) copy_short(o_part + std::size_t(t) * op.out_line + b, cut[t], w - b);
        }
    }
    for (int t = 0; t < loud; ++t) {
        const int y = r0 + quiet + t - op.m;
        unsigned char* line = o + std::size_t(t) * op.out_line;
        const unsigned char* raw = raw_line(op, y);
        copy_whole_parts(op, line, raw);
        if (op.tagged)
            for (unsigned p = 0; p < op.image_parts; ++p) restore_unfiltered<std::uint8_t>(op, line, raw, p);
        ++op.produced;
    }
    op.fed += count;
}

template <std::size_t K, int M>
__attribute__((target("avx2"))) void feed_groups(PyramidOp& op, const QEngChunk& in, bool last) {
    const int first = op.produced;
    for (int l = 0; l < in.lines; l += group_rows)
        feed_group<K, M>(op, in.data + std::size_t(l) * op.in_line, std::min(group_rows, in.lines - l), op.c.buffer,
                         first);
    if (last)
        while (op.fed < op.height + op.m)
            feed_group<K, M>(op, nullptr, std::min(group_rows, op.height + op.m - op.fed), op.c.buffer, first);
}

template <int M>
__attribute__((target("avx2"))) void feed_groups_of(PyramidOp& op, const QEngChunk& in, bool last) {
    switch (op.k) {
        case 1: return feed_groups<1, M>(op, in, last);
        case 2: return feed_groups<2, M>(op, in, last);
        case 3: return feed_groups<3, M>(op, in, last);
        default: return feed_groups<4, M>(op, in, last);
    }
}

template <class T, bool Vector>
[[gnu::always_inline]] inline void feed_lines(PyramidOp& op, const QEngChunk& in, bool last) {
    if constexpr (Vector && sizeof(T) == 1)
        if (op.grouped) {
            if (op.m == 2) return feed_groups_of<3>(op, in, last);
            if (op.m == 3) return feed_groups_of<4>(op, in, last);
            return feed_groups_of<5>(op, in, last);
        }
    // 16-bit samples never have 16-bit sums (a tent has at least 4 weights).
    if constexpr (sizeof(T) == 1)
        if (op.narrow) return feed_sums<T, std::uint16_t, Vector>(op, in, last);
    feed_sums<T, std::uint32_t, Vector>(op, in, last);
}

template <class T>
void feed_chunk(PyramidOp& op, const QEngChunk& in, bool last) {
    feed_lines<T, false>(op, in, last);
}

// The same code for the AVX2 unit, where the processor has one, with its own kernels.
template <class T>
__attribute__((target("avx2"))) void feed_chunk_avx2(PyramidOp& op, const QEngChunk& in, bool last) {
    feed_lines<T, true>(op, in, last);
}

template <class T>
int process(QEngState* st) {
    auto& op = *reinterpret_cast<PyramidOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    out = QEngChunk{};
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * op.in_line > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "QEngPyramid:  Error getting input chunk.");
    const int received = std::min(op.fed, op.height);
    if (in.lines > op.height - received)
        return fail(st, msg::chunks, 0, "QEngPyramid: The chunk passes the image's %d lines.", op.height);
    const int after = received + in.lines;
    const int due = after == op.height ? op.height - op.produced : std::max(0, after - op.produced - op.m);
    const std::size_t bytes = std::size_t(due) * op.out_line;
    if (bytes > 0x7fffffffu || !opkit::reserve(op.c, bytes))
        return fail(st, msg::allocation, 0, "QEngPyramid: Can't allocate buffer for output.");
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    if (avx2)
        feed_chunk_avx2<T>(op, in, after == op.height);
    else
        feed_chunk<T>(op, in, after == op.height);
    out.data = op.c.buffer;
    out.lines = due;
    out.bytes = int(bytes);
    out.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return 1;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules pyramid_shape = opkit::InputRules().dimensions_text("QEngPyramid: Expected two-dimensional image.", {false, false, 0x7fffffffu});

const char* const pyramid_args[] = {"omegatag:s", "debug:", "size:ii", "input:h", nullptr};
const char* const pyramid_categories[] = {"filter", nullptr};
const int pyramid_depths[] = {8, 16, -1};

int init(PyramidOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngPyramid";
    using opkit::refuse;
    if (opkit::parse_args(argv, pyramid_args,
                          {{&op.has_omegatag, &op.omegatag},
                           {&op.debug},
                           {&op.has_size, &op.size_w, &op.size_h},
                           {&op.has_input, &op.input}}) != 1)
        return refuse(st, msg::arguments, "QEngPyramid:  Error parsing arguments.");
    int kw = 3, kh = 3;
    if (op.has_size) {
        kw = op.size_w;
        kh = op.size_h;
        if (kw < 3 || kh < 3 || kw % 2 == 0 || kh % 2 == 0)
            return refuse(st, msg::arguments, "QEngPyramid:  Filter size must greater than or equal to 3 and odd.");
    }
    op.k = kw / 2;
    op.m = kh / 2;

    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (!op.has_input || headers == nullptr) return refuse(st, msg::headers, "QEngPyramid:  Requires input headers.");
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngPyramid:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = headers[0];
    opkit::Layout lay;  // where each separation starts (filled once the parts are 1 to 36)
    if (const int r = opkit::accept(st, nullptr, *in, pyramid_shape, lay); r != 1) return r;
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts > 1 && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "QEngPyramid: Input image must be scanline interleaved.");
    if (in->compression != 0) return refuse(st, msg::input_format, "QEngPyramid: Input image must be uncompressed.");
    op.bits = in->bitsPerSample[0];
    if (op.bits != 8 && op.bits != 16)
        return refuse(st, msg::input_format, "QEngPyramid: Image must have a bit depth of 8 or 16 bits.");
    if (parts == 0 || parts > max_parts || in->imageParts == 0)
        return refuse(st, msg::input_format, "QEngPyramid: Image must have 1 to 36 parts, one an image part.");
    op.parts = unsigned(parts);
    op.image_parts = in->imageParts;
    for (unsigned p = 0; p < op.image_parts; ++p)
        if (in->bitsPerSample[p] != op.bits)
            return refuse(st, msg::input_format, "QEngPyramid: All image channels must contain the same bit depth.");
    for (unsigned p = in->imageParts + in->maskParts; p < op.parts; ++p)
        if (in->bitsPerSample[p] != 8)
            return refuse(st, msg::input_format, "QEngPyramid: Omega channels must have a bit depth of 8 bits.");
    op.width = int(in->dims[0]);
    op.height = int(in->dims[1]);
    // A horizontal tent sum must stay below 2^31 for the exact divider, which bounds the
    // width (and so the height, kept alike) at 361 for 16 bits and 5801 for 8.
    const std::uint64_t top = op.bits == 8 ? 255 : 65535;
    op.top = std::uint32_t(top);
    const std::uint64_t wider = std::uint64_t(std::max(op.k, op.m)) + 1;
    if (wider * wider * top >= (std::uint64_t{1} << 31))
        return refuse(st, msg::arguments, "QEngPyramid:  Filter size is too large for the sample depth.");

    unsigned depths[max_parts];
    for (unsigned p = 0; p < op.parts; ++p) {
        depths[p] = in->bitsPerSample[p];
        const std::uint64_t need = (std::uint64_t{in->dims[0]} * depths[p] + 7) / 8;
        if (in->bytesPerLine[p] < need) return refuse(st, msg::input_format, "QEngPyramid: Line bytes of the input do not hold its pixels.");
        op.in_offset[p] = lay.offsets[p];
        op.copy_bytes[p] = std::size_t(need);
    }
    op.in_line = lay.total_bytes;

    if (op.has_omegatag && op.omegatag && in->rest != nullptr && in->extraParts > 0) {
        const std::string map = std::string("0: NOP\n1: ") + op.omegatag.get() + "\n";
        op.tags.reset(QEngGetHeaderTags(in->rest, map.c_str()));
        int first = -1;
        if (op.tags && QEngGetOmegaTagParts(op.tags.get(), nullptr, 0, &first) > 0 && first >= 0 &&
            unsigned(first) < in->extraParts && op.tags->mappingTable[first] != nullptr) {
            // The tags are read from the part whose table maps them.
            op.tag_offset = op.in_offset[in->imageParts + in->maskParts + unsigned(first)];
            for (int v = 0; v < 256; ++v) op.filtered[v] = op.tags->mappingTable[first][v] >= 1;
            op.tagged = true;
        }
    }
    op.across = ExactDivider(std::uint64_t(op.k + 1) * std::uint64_t(op.k + 1),
                             std::uint32_t(std::uint64_t(op.k + 1) * std::uint64_t(op.k + 1) * top));
    for (int x = 0; x < std::min({op.k, op.width, 4}); ++x) {
        const std::uint64_t left = tent_total(x, op.k, op.width), right = tent_total(op.width - 1 - x, op.k, op.width);
        op.edge_left[x] = ExactDivider(left, std::uint32_t(left * top));
        op.edge_right[x] = ExactDivider(right, std::uint32_t(right * top));
    }

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "QEngPyramid:  Error creating output headers.");
    op.c.headers[0] = out;
    if (!opkit::lay_out(*out, depths, in->dims[0], 0, op.out_layout))
        return refuse(st, msg::input_format, "QEngPyramid: Line of the output is too long.");
    for (unsigned p = 0; p < op.parts; ++p) op.out_offset[p] = op.out_layout.offsets[p];
    op.out_line = op.out_layout.total_bytes;
    opkit::size_chunks(*out, *in, op.in_line, op.out_line);

    const std::size_t n = std::size_t(op.width) * op.image_parts;
    const std::size_t wk = std::size_t(op.width) + std::size_t(op.k), ring = n * std::size_t(op.m + 2);
    op.narrow = wider * wider * top < (std::uint64_t{1} << 16);
    op.grouped = op.bits == 8 && op.narrow && op.k <= 4 && op.m >= 2 && op.m <= 4 && op.across.high_half().held &&
                 convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    // Every row's vertical divider needs its 16-bit way.
    for (int y = 0; op.grouped && y < op.height; ++y) {
        if (y > op.m && y < op.height - op.m) y = op.height - op.m;  // the rows inside share row m's
        op.grouped = down_divider(op, y).high_half().held;
    }
    // Row m's way serves rows m .. height - m - 1, where there are such rows (checked above).
    if (op.grouped && op.height > 2 * op.m) op.inner_down = down_divider(op, op.m).high_half();
    op.line_slots = op.grouped ? group_rows + op.m + 1 : op.m + 1;
    if (op.grouped) {
        op.stride = (std::size_t(op.width) + 31) / 32 * 32;
        op.row_bytes = op.stride * op.image_parts;
        op.taps_end = taps_end(op);
        if (op.taps_end == 0)
            op.h_bytes.assign(op.row_bytes * std::size_t(group_rows), 0);
        else
            op.edge_pads.assign(edge_pad * op.image_parts * std::size_t(group_rows), 0);
        // Rows before the image are zeros.
        op.walk_carry.assign(op.row_bytes * std::size_t(2 * (op.m + 1)), 0);
        op.d_state.assign(op.row_bytes, 0);
    } else if (op.narrow) {
        op.box16.assign(wk, 0);
        op.padded16.assign(wk + std::size_t(op.k), 0);
        op.w8_16.assign(wk + std::size_t(op.k) + 1, 0);
        op.h_ring16.assign(ring, 0);
        op.c_ring16.assign(ring, 0);
        op.d_sum16.assign(n, 0);
    } else {
        op.box.assign(wk, 0);
        op.padded.assign(wk + std::size_t(op.k), 0);
        op.w8.assign(wk + std::size_t(op.k) + 1, 0);
        op.h_ring.assign(ring, 0);
        op.c_ring.assign(ring, 0);
        op.d_sum.assign(n, 0);
    }
    op.keep_lines = op.tagged || op.parts > op.image_parts;
    if (op.keep_lines) op.lines.assign(op.in_line * std::size_t(op.line_slots), 0);
    st->processPoint = op.bits == 8 ? process<std::uint8_t> : process<std::uint16_t>;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngPyramid(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<PyramidOp>(state, process<std::uint8_t>,
                                          [&](PyramidOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc pyramid_descriptor =
    opkit::Describe("pyramid", "QEngPyramid", QEngPyramid)
        .args(pyramid_args)
        .bit_depths(pyramid_depths)
        .interleaves(QENG_DESC_SCANLINE)
        .about("optimized pyramid filter", "file://${QE_RELEASE}/doc/xml/qeng/pyramid.xml")
        .categories(pyramid_categories);

}  // namespace imgforge::filters
