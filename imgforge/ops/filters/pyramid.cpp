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
// horizontal value fits a byte and every vertical sum 16 bits, so the rows across go to a
// ring of bytes and each block of 32 columns walks down the group with its running sums in
// registers, the state stored once a group rather than once a row.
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
    // rows: the divided rows across into rows of bytes, then down each block of 32 columns
    // with its running sums in registers (down_block).
    bool grouped;
    std::size_t stride;       // of a part in the rows below: the width rounded up to 32
    std::size_t row_bytes;    // image parts x stride
    std::vector<std::uint8_t> h_bytes;  // ring_rows rows of H, row r in slot r mod ring_rows
    int ring_rows;                      // a group's rows and the 2m + 2 before them
    std::vector<std::uint16_t> e_state, d_state;  // one row each of E and D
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

// A narrow tent across one 8-bit line into a row of the grouped way's H, as bytes (a divided
// sum is at most the sample maximum). Each step of 32 columns makes both parities from the
// same K + 1 loads at even offsets: pair q holds taps 2q - K and 2q - K + 1 of the even
// columns and one further right of the odd ones, the even columns' last pair weighing its
// low byte alone and the odd ones' first its high byte (a mask and a shift in place of two
// multiply-adds); the sums stay below 2^15, and the odd columns' quotients shifted into the
// high bytes of the even ones' lanes put the 32 in order. A last step ends at the interior's
// end, over columns already made; narrower lines go tap by tap, as do the edges.
template <std::size_t K>
__attribute__((target("avx2"))) void across_grouped(PyramidOp& op, const unsigned char* plane, std::uint8_t* h) {
    static_assert(K >= 1 && K <= 4, "tent sums within 15 bits");
    const std::size_t w = std::size_t(op.width);
    auto weight = [](int d) { return d < -int(K) || d > int(K) ? 0 : int(K) + 1 - (d < 0 ? -d : d); };
    __m256i even_pair[K + 1], odd_pair[K + 1];
    for (std::size_t q = 0; q <= K; ++q) {
        const int d = 2 * int(q) - int(K);
        even_pair[q] = _mm256_set1_epi16(std::int16_t(weight(d) | weight(d + 1) << 8));
        odd_pair[q] = _mm256_set1_epi16(std::int16_t(weight(d - 1) | weight(d) << 8));
    }
    const ExactDivider::HighHalf way = op.across.high_half();
    const __m128i shift = _mm_cvtsi32_si128(int(way.shift));
    const __m256i magic = _mm256_set1_epi16(std::int16_t(way.magic)), low = _mm256_set1_epi16(0xff);
    // Columns x .. x + 31 from plane[x - K] .. plane[x + K + 31].
    auto step = [&](std::size_t x) __attribute__((always_inline, target("avx2"))) {
        const unsigned char* p = plane + x - K;
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i even = _mm256_maddubs_epi16(v, even_pair[0]), odd = _mm256_srli_epi16(v, 8);
        for (std::size_t q = 1; q < K; ++q) {
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * q));
            even = _mm256_add_epi16(even, _mm256_maddubs_epi16(v, even_pair[q]));
            odd = _mm256_add_epi16(odd, _mm256_maddubs_epi16(v, odd_pair[q]));
        }
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * K));
        even = _mm256_add_epi16(even, _mm256_and_si256(v, low));
        odd = _mm256_add_epi16(odd, _mm256_maddubs_epi16(v, odd_pair[K]));
        even = _mm256_srl_epi16(_mm256_mulhi_epu16(even, magic), shift);
        odd = _mm256_srl_epi16(_mm256_mulhi_epu16(odd, magic), shift);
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
        for (std::size_t j = 0; j <= 2 * K; ++j) t += std::uint32_t(weight(int(j) - int(K))) * plane[x + j - K];
        h[x] = std::uint8_t(op.across(t));
    }
    for (x = 0; x < std::min(K, w); ++x) h[x] = std::uint8_t(edge_column<std::uint8_t, K>(op, plane, x));
    for (x = std::max(K, w > K ? w - K : 0); x < w; ++x) h[x] = std::uint8_t(edge_column<std::uint8_t, K>(op, plane, x));
}

// Where a walk down rows r .. starts in the ring: the rows of H(r), H(r - M) and H(r - 2M).
template <int M>
void walk_start(const PyramidOp& op, int r, std::size_t (&start)[3]) {
    // Rows before the image have slots no row has written yet: zeros.
    for (int i = 0; i < 3; ++i) start[i] = std::size_t((r - i * M + op.ring_rows) % op.ring_rows) * op.row_bytes;
}

// Rows r .. r + n - 1 of one part down the block of 32 columns at b, the running sums in
// registers: E(r) = C(r) - C(r - M) = E(r - 1) + H(r) - 2 H(r - M) + H(r - 2M), with C the box
// of M = m + 1 rows of H, and D(r) = D(r - 1) + E(r), the tent sum of output row r - m; in
// 16-bit lanes, the even columns' and the odd ones', exact modulo 2^16 as D's true value
// stays below it (25 x 255 at most). The rows of H are h_bytes' ring, row r in slot r mod
// ring_rows, the walk's first three at start (walk_start); the state is loaded and stored
// once a walk. Emit: output row r - m + i, divided by its divisor's 16-bit way, goes to o +
// i x o_step (with the block's offset where Whole), the odd columns' bytes shifted in beside
// the even ones'.
template <int M, bool Whole, bool Emit>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void down_block(
    PyramidOp& op, unsigned p, std::size_t b, const std::size_t (&start)[3], int n, unsigned char* o,
    std::size_t o_step, const __m256i* magic, const __m128i* shift) {
    const std::size_t row = op.row_bytes, at = std::size_t(p) * op.stride + b;
    auto* es = reinterpret_cast<__m256i*>(op.e_state.data() + at);
    auto* ds = reinterpret_cast<__m256i*>(op.d_state.data() + at);
    __m256i e[2] = {_mm256_loadu_si256(es), _mm256_loadu_si256(es + 1)};
    __m256i d[2] = {_mm256_loadu_si256(ds), _mm256_loadu_si256(ds + 1)};
    const std::uint8_t *begin = op.h_bytes.data() + at, *end = begin + std::size_t(op.ring_rows) * row;
    const std::uint8_t *fresh = begin + start[0], *mid = begin + start[1], *far = begin + start[2];
    auto next = [row, begin, end](const std::uint8_t*& h) {
        h += row;
        if (h == end) h = begin;
    };
    const __m256i low = _mm256_set1_epi16(0xff);
    if (Whole) o += b;
    for (int t = 0; t < n; ++t, next(fresh), next(mid), next(far)) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fresh));
        const __m256i half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mid));
        const __m256i out = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(far));
        const __m256i step[2] = {
            _mm256_sub_epi16(_mm256_add_epi16(_mm256_and_si256(in, low), _mm256_and_si256(out, low)),
                             _mm256_slli_epi16(_mm256_and_si256(half, low), 1)),
            _mm256_sub_epi16(_mm256_add_epi16(_mm256_srli_epi16(in, 8), _mm256_srli_epi16(out, 8)),
                             _mm256_srli_epi16(_mm256_andnot_si256(low, half), 7))};
        __m256i q[2];
        for (int k = 0; k < 2; ++k) {
            e[k] = _mm256_add_epi16(e[k], step[k]);
            d[k] = _mm256_add_epi16(d[k], e[k]);
            if (Emit) q[k] = _mm256_srl_epi16(_mm256_mulhi_epu16(d[k], magic[t]), shift[t]);
        }
        if constexpr (Emit) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_or_si256(q[0], _mm256_slli_epi16(q[1], 8)));
            o += o_step;
        }
    }
    for (int k = 0; k < 2; ++k) {
        _mm256_storeu_si256(es + k, e[k]);
        _mm256_storeu_si256(ds + k, d[k]);
    }
}

// Feeds count input rows from data (null: zero rows past the image) as one group: each row
// across into its row of H, then each part down, 32 columns at a time, then the output lines'
// other parts; output row y goes to out + (y - first) lines.
template <int M>
__attribute__((target("avx2"))) void feed_group(PyramidOp& op, const unsigned char* data, int count,
                                                unsigned char* out, int first) {
    const int r0 = op.fed;
    const std::size_t row = op.row_bytes, w = std::size_t(op.width);
    for (int t = 0; t < count; ++t) {
        std::uint8_t* h = op.h_bytes.data() + std::size_t((r0 + t) % op.ring_rows) * row;
        if (data != nullptr) {
            const unsigned char* line = data + std::size_t(t) * op.in_line;
            if (op.keep_lines)
                std::memcpy(op.lines.data() + std::size_t((r0 + t) % op.line_slots) * op.in_line, line, op.in_line);
            for (unsigned p = 0; p < op.image_parts; ++p) {
                std::uint8_t* hp = h + std::size_t(p) * op.stride;
                switch (op.k) {
                    case 1: across_grouped<1>(op, line + op.in_offset[p], hp); break;
                    case 2: across_grouped<2>(op, line + op.in_offset[p], hp); break;
                    case 3: across_grouped<3>(op, line + op.in_offset[p], hp); break;
                    default: across_grouped<4>(op, line + op.in_offset[p], hp); break;
                }
            }
        } else {
            std::memset(h, 0, row);
        }
    }
    // The first rows of the image make no output row.
    const int quiet = std::min(count, std::max(0, op.m - r0)), loud = count - quiet;
    __m256i magic[group_rows];
    __m128i shift[group_rows];
    for (int t = 0; t < loud; ++t) {
        const ExactDivider::HighHalf way = down_divider(op, r0 + quiet + t - op.m).high_half();
        magic[t] = _mm256_set1_epi16(std::int16_t(way.magic));
        shift[t] = _mm_cvtsi32_si128(int(way.shift));
    }
    unsigned char* o = out + std::size_t(std::max(0, r0 - op.m) - first) * op.out_line;
    alignas(32) unsigned char cut[group_rows][32];
    std::size_t quiet_start[3], loud_start[3];
    walk_start<M>(op, r0, quiet_start);
    walk_start<M>(op, r0 + quiet, loud_start);
    for (unsigned p = 0; p < op.image_parts; ++p) {
        unsigned char* o_part = o + op.out_offset[p];
        std::size_t b = 0;
        for (; b + 32 <= w; b += 32) {
            if (quiet > 0) down_block<M, true, false>(op, p, b, quiet_start, quiet, nullptr, 0, magic, shift);
            if (loud > 0) down_block<M, true, true>(op, p, b, loud_start, loud, o_part, op.out_line, magic, shift);
        }
        if (b < w) {
            // The last block's lanes past the width are never stored: its rows are cut to it.
            if (quiet > 0) down_block<M, true, false>(op, p, b, quiet_start, quiet, nullptr, 0, magic, shift);
            if (loud > 0) down_block<M, false, true>(op, p, b, loud_start, loud, cut[0], 32, magic, shift);
            for (int t = 0; t < loud; ++t) std::memcpy(o_part + std::size_t(t) * op.out_line + b, cut[t], w - b);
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

template <int M>
__attribute__((target("avx2"))) void feed_groups(PyramidOp& op, const QEngChunk& in, bool last) {
    const int first = op.produced;
    for (int l = 0; l < in.lines; l += group_rows)
        feed_group<M>(op, in.data + std::size_t(l) * op.in_line, std::min(group_rows, in.lines - l), op.c.buffer,
                      first);
    if (last)
        while (op.fed < op.height + op.m)
            feed_group<M>(op, nullptr, std::min(group_rows, op.height + op.m - op.fed), op.c.buffer, first);
}

template <class T, bool Vector>
[[gnu::always_inline]] inline void feed_lines(PyramidOp& op, const QEngChunk& in, bool last) {
    if constexpr (Vector && sizeof(T) == 1)
        if (op.grouped) {
            if (op.m == 2) return feed_groups<3>(op, in, last);
            if (op.m == 3) return feed_groups<4>(op, in, last);
            return feed_groups<5>(op, in, last);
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
    if (in->dimCount < 2 || in->dims[0] == 0 || in->dims[1] == 0 || in->dims[0] > 0x7fffffffu || in->dims[1] > 0x7fffffffu)
        return refuse(st, msg::input_format, "QEngPyramid: Expected two-dimensional image.");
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
        op.in_offset[p] = op.in_line;
        op.in_line += in->bytesPerLine[p];
        op.copy_bytes[p] = std::size_t(need);
    }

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
    std::size_t at = 0;
    for (unsigned p = 0; p < op.parts; ++p) {
        op.out_offset[p] = at;
        at += op.out_layout.line_bytes[p];
    }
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
    op.line_slots = op.grouped ? group_rows + op.m + 1 : op.m + 1;
    if (op.grouped) {
        op.stride = (std::size_t(op.width) + 31) / 32 * 32;
        op.row_bytes = op.stride * op.image_parts;
        op.ring_rows = group_rows + 2 * (op.m + 1);
        op.h_bytes.assign(op.row_bytes * std::size_t(op.ring_rows), 0);
        op.e_state.assign(op.row_bytes, 0);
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
