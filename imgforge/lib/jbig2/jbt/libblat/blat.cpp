// Bit blitting between 1-bit bitmaps (JbtBlat_copyBits, _andBits, _andNotBits, _xorBits,
// _xnorBits, _blitBitsClipLR, _orBits, _blitBitsOp, _orBitsClipped, _orImage,
// _blitImageOp, _setImage, _blitBinaryOrExact).
//
// One row kernel serves every operator: the operator is a template argument, chosen once
// per call. Each destination word is assembled from at most two source words with one
// shift pair; the first and last words are combined under masks, the middle ones whole.
// Source words are read only when they hold bits of the run, so a run that ends at a
// bitmap's last word never reads past it. A call goes over its band of rows in one loop,
// on AVX2 where the processor has it and the middle has four words or more: sixteen words
// a step, each source word loaded once, and a last step that overlaps the one before it
// instead of a scalar tail. Runs that start at bit 0 of both words take whole words
// without masks or shifts, and only a partial last word is masked.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "../jbt_internal.h"
#include "../libimage/image_internal.h"
#include "blat.h"
#include "ipshared/i_vector.h"
#include "jbt_blat.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define JBT_X86_VECTORS 1
#endif

namespace imgforge::jbt {
namespace {

struct OpCopy { static uint32_t f(uint32_t, uint32_t s) { return s; } };
struct OpAnd { static uint32_t f(uint32_t d, uint32_t s) { return d & s; } };
struct OpAndNot { static uint32_t f(uint32_t d, uint32_t s) { return d & ~s; } };
struct OpXor { static uint32_t f(uint32_t d, uint32_t s) { return d ^ s; } };
struct OpXnor { static uint32_t f(uint32_t d, uint32_t s) { return ~(d ^ s); } };
struct OpOr { static uint32_t f(uint32_t d, uint32_t s) { return d | s; } };

#ifdef JBT_X86_VECTORS
#define JBT_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The operators on eight words at once, and on four.
template <class Op>
JBT_AVX2_INLINE __m256i vector_op(__m256i d, __m256i s) {
    if constexpr (std::is_same_v<Op, OpCopy>) return s;
    if constexpr (std::is_same_v<Op, OpAnd>) return _mm256_and_si256(d, s);
    if constexpr (std::is_same_v<Op, OpAndNot>) return _mm256_andnot_si256(s, d);
    if constexpr (std::is_same_v<Op, OpXor>) return _mm256_xor_si256(d, s);
    if constexpr (std::is_same_v<Op, OpXnor>)
        return _mm256_xor_si256(_mm256_xor_si256(d, s), _mm256_set1_epi32(-1));
    if constexpr (std::is_same_v<Op, OpOr>) return _mm256_or_si256(d, s);
}

template <class Op>
JBT_AVX2_INLINE __m128i vector_op(__m128i d, __m128i s) {
    if constexpr (std::is_same_v<Op, OpCopy>) return s;
    if constexpr (std::is_same_v<Op, OpAnd>) return _mm_and_si128(d, s);
    if constexpr (std::is_same_v<Op, OpAndNot>) return _mm_andnot_si128(s, d);
    if constexpr (std::is_same_v<Op, OpXor>) return _mm_xor_si128(d, s);
    if constexpr (std::is_same_v<Op, OpXnor>)
        return _mm_xor_si128(_mm_xor_si128(d, s), _mm_set1_epi32(-1));
    if constexpr (std::is_same_v<Op, OpOr>) return _mm_or_si128(d, s);
}

JBT_AVX2_INLINE void store8(uint32_t* d, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
}

JBT_AVX2_INLINE void store4(uint32_t* d, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
}

// The source words of the middle of a row, eight or four at a time from word k: shifted
// ((q[k] << l) | (q[k + 1] >> r)) or as they are.
struct ShiftedWords {
    const uint32_t* q;
    __m128i lv, rv;
    JBT_AVX2_INLINE __m256i at8(int64_t k) const {
        const __m256i hi =
            _mm256_sll_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k)), lv);
        const __m256i lo =
            _mm256_srl_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k + 1)), rv);
        return _mm256_or_si256(hi, lo);
    }
    JBT_AVX2_INLINE __m128i at4(int64_t k) const {
        const __m128i hi =
            _mm_sll_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k)), lv);
        const __m128i lo =
            _mm_srl_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k + 1)), rv);
        return _mm_or_si128(hi, lo);
    }
};

struct PlainWords {
    const uint32_t* q;
    JBT_AVX2_INLINE __m256i at8(int64_t k) const {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
    }
    JBT_AVX2_INLINE __m128i at4(int64_t k) const {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
    }
};

template <class Op, class Src>
JBT_AVX2_INLINE __m256i combined8(const uint32_t* d, const Src& src, int64_t k) {
    const __m256i dv = std::is_same_v<Op, OpCopy>
                           ? _mm256_setzero_si256()
                           : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + k));
    return vector_op<Op>(dv, src.at8(k));
}

template <class Op, class Src>
JBT_AVX2_INLINE __m128i combined4(const uint32_t* d, const Src& src, int64_t k) {
    const __m128i dv = std::is_same_v<Op, OpCopy>
                           ? _mm_setzero_si128()
                           : _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k));
    return vector_op<Op>(dv, src.at4(k));
}

// d[k] = Op(d[k], source word k) for k < n, n >= 4. The last 9 to 24 words go as two or
// three steps, the last of them ending at n and overlapping the one before: all of their
// words are combined from the destination as it was, read before any of them is stored,
// so the words two steps write get the same value and no load waits on a store it half
// overlaps. (Reading those words at the start of the row, before the loop, measured
// slower.)
template <class Op, class Src>
JBT_AVX2_INLINE void words_avx2(uint32_t* __restrict d, const Src& src, int64_t n) {
    if (n >= 8) {
        int64_t k = 0;
        for (; n - k > 24; k += 16) {
            const __m256i a = combined8<Op>(d, src, k);
            const __m256i b = combined8<Op>(d, src, k + 8);
            store8(d + k, a);
            store8(d + k + 8, b);
        }
        const __m256i a = combined8<Op>(d, src, k);
        const __m256i tail = combined8<Op>(d, src, n - 8);
        if (n - k > 16) {
            const __m256i b = combined8<Op>(d, src, k + 8);
            store8(d + k, a);
            store8(d + k + 8, b);
        } else {
            store8(d + k, a);
        }
        store8(d + n - 8, tail);
        return;
    }
    const __m128i a = combined4<Op>(d, src, 0);
    const __m128i tail = combined4<Op>(d, src, n - 4);
    store4(d, a);
    store4(d + n - 4, tail);
}

// Op(d[0..8), (cur << l) | (the eight words one further on >> r)), those taken from cur
// and next (the eight words after it) through a lane swap and a byte alignment.
template <class Op>
JBT_AVX2_INLINE __m256i shifted_step(uint32_t* d, __m256i cur, __m256i next, __m128i lv,
                                     __m128i rv) {
    const __m256i ahead = _mm256_alignr_epi8(_mm256_permute2x128_si256(cur, next, 0x21), cur, 4);
    const __m256i v = _mm256_or_si256(_mm256_sll_epi32(cur, lv), _mm256_srl_epi32(ahead, rv));
    const __m256i dv = std::is_same_v<Op, OpCopy>
                           ? _mm256_setzero_si256()
                           : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
    return vector_op<Op>(dv, v);
}

JBT_AVX2_INLINE __m256i load8(const uint32_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// words_avx2 of the shifted source, reading each source word once rather than twice
// (through a second, overlapping load): measured faster, the OR most. q[0 .. n] are read,
// n >= 4.
template <class Op>
JBT_AVX2_INLINE void shifted_words_avx2(uint32_t* __restrict d, const uint32_t* __restrict q,
                                        int64_t n, __m128i lv, __m128i rv) {
    const ShiftedWords src{q, lv, rv};
    if (n < 9) return words_avx2<Op>(d, src, n);
    int64_t k = 0;
    __m256i cur = load8(q);
    for (; n - k > 24; k += 16) {
        const __m256i b = load8(q + k + 8), c = load8(q + k + 16);
        store8(d + k, shifted_step<Op>(d + k, cur, b, lv, rv));
        store8(d + k + 8, shifted_step<Op>(d + k + 8, b, c, lv, rv));
        cur = c;
    }
    if (n - k > 16) {
        const __m256i b = load8(q + k + 8);
        store8(d + k, shifted_step<Op>(d + k, cur, b, lv, rv));
        cur = b;
        k += 8;
    }
    // 9 to 16 words left, as words_avx2 ends them (q[k + 9] on may lie past the run).
    const __m256i a = combined8<Op>(d, src, k);
    const __m256i tail = combined8<Op>(d, src, n - 8);
    store8(d + k, a);
    store8(d + n - 8, tail);
}
#endif

inline bool use_avx2() {
#ifdef JBT_X86_VECTORS
    return convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
#else
    return false;
#endif
}

// The unshifted middle words from word k on, without vectors.
template <class Op>
inline void plain_words(uint32_t* __restrict d, const uint32_t* __restrict s, int64_t k,
                        int64_t n) {
    if constexpr (std::is_same_v<Op, OpCopy>) {
        if (n > k) std::memcpy(d + k, s + k, static_cast<size_t>(n - k) * sizeof(uint32_t));
        return;
    }
    for (; k < n; ++k) d[k] = Op::f(d[k], s[k]);
}

// The scalar end of a shifted run of middle words, from word k on.
template <class Op>
inline void shifted_words(uint32_t* __restrict d, const uint32_t* __restrict q, int64_t k,
                          int64_t n, unsigned l, unsigned r) {
    for (; k < n; ++k) d[k] = Op::f(d[k], (q[k] << l) | (q[k + 1] >> r));
}

template <class Op>
inline uint32_t masked(uint32_t d, uint32_t s, uint32_t mask) {
    return (d & ~mask) | (Op::f(d, s) & mask);
}

// The 32 source bits that land in destination word k of a run whose first source bit is
// at bit sbit of s and first destination bit at dbit. `last` is the index of the source
// word holding the run's last bit: words past it are not read.
inline uint32_t fetch_guarded(const uint32_t* s, int64_t k, int sbit, int dbit, int64_t last) {
    if (sbit == dbit) return s[k];
    if (sbit > dbit) {
        int l = sbit - dbit;
        uint32_t hi = k <= last ? s[k] << l : 0;
        uint32_t lo = k + 1 <= last ? s[k + 1] >> (32 - l) : 0;
        return hi | lo;
    }
    int r = dbit - sbit;
    uint32_t hi = k >= 1 ? s[k - 1] << (32 - r) : 0;
    uint32_t lo = k <= last ? s[k] >> r : 0;
    return hi | lo;
}

// How the rows of a band are combined, the same for every row: the middle words
// d_off .. d_off + middle - 1 of the destination row take the source words of the row
// from q_off on (shifted by l and r when `shifted`); first() and last() do the words
// around them. The edges are taken by value: a copy the row stores cannot alias stays in
// registers.

// A shifted run of two or more destination words: destination word k is
// (q[k - 1] << l) | (q[k] >> r) of q = the source row + q_off, with the source words
// outside the run taken as 0; its first and last words are masked. The edge words read
// fixed source words chosen once (an index clamped into the run and a mask that clears the
// word when it lies outside), so the rows run without branches.
struct RunEdges {
    static constexpr bool shifted = true;
    static constexpr int64_t d_off = 1;
    int64_t q_off, middle, end;  // end: index of the last destination word
    int64_t first_lo, end_hi, end_lo;       // source words of the edge words' halves
    uint32_t first_hi_mask, first_lo_mask, end_lo_mask;
    uint32_t first_mask, end_mask;
    unsigned l, r;
    RunEdges(int sbit, int dbit, int64_t words, int64_t last, uint32_t first, uint32_t end_)
        : q_off(sbit > dbit ? 1 : 0), middle(words - 2), end(words - 1),
          first_lo(std::min(q_off, last)), end_hi(words - 2 + q_off),
          end_lo(std::min(words - 1 + q_off, last)), first_hi_mask(q_off ? ~0u : 0u),
          first_lo_mask(q_off <= last ? ~0u : 0u),
          end_lo_mask(words - 1 + q_off <= last ? ~0u : 0u),
          first_mask(first), end_mask(end_),
          l(static_cast<unsigned>(sbit > dbit ? sbit - dbit : 32 - (dbit - sbit))), r(32 - l) {}
    template <class Op>
    void first(uint32_t* d, const uint32_t* s) const {
        const uint32_t v = ((s[0] & first_hi_mask) << l) | ((s[first_lo] & first_lo_mask) >> r);
        d[0] = masked<Op>(d[0], v, first_mask);
    }
    template <class Op>
    void last(uint32_t* d, const uint32_t* s) const {
        const uint32_t v = (s[end_hi] << l) | ((s[end_lo] & end_lo_mask) >> r);
        d[end] = masked<Op>(d[end], v, end_mask);
    }
};

// Whole source rows of `words` words ORed in at bit sh (1-31) of the destination word: no
// masks, and the spill word after the last is touched only when the row's pixels reach
// into it.
struct WholeRowEdges {
    static constexpr bool shifted = true;
    static constexpr int64_t d_off = 1, q_off = 0;
    int64_t middle, words;
    unsigned l, r;
    bool spill;
    WholeRowEdges(int64_t words_, int sh, bool spill_)
        : middle(words_ - 1), words(words_), l(static_cast<unsigned>(32 - sh)),
          r(static_cast<unsigned>(sh)), spill(spill_) {}
    template <class Op>
    void first(uint32_t* d, const uint32_t* s) const {
        d[0] |= s[0] >> r;
    }
    template <class Op>
    void last(uint32_t* d, const uint32_t* s) const {
        if (spill) d[words] |= s[words - 1] << l;
    }
};

// Source and destination bits at the same offset in their words: a masked first word
// when the run starts inside one (First; the middle then starts at word 1), and a masked
// last word at `end` when it ends inside one.
template <bool First>
struct PlainEdges {
    static constexpr bool shifted = false;
    static constexpr unsigned l = 0, r = 0;
    static constexpr int64_t d_off = First ? 1 : 0, q_off = d_off;
    int64_t middle, end;
    uint32_t first_mask, end_mask;
    bool has_last;
    PlainEdges(int64_t middle_, bool last_, uint32_t first_m, uint32_t end_m)
        : middle(middle_), end(d_off + middle_), first_mask(first_m), end_mask(end_m),
          has_last(last_) {}
    template <class Op>
    void first(uint32_t* d, const uint32_t* s) const {
        if constexpr (First) d[0] = masked<Op>(d[0], s[0], first_mask);
    }
    template <class Op>
    void last(uint32_t* d, const uint32_t* s) const {
        if (has_last) d[end] = masked<Op>(d[end], s[end], end_mask);
    }
};

// Every row of a band: first word, middle words, last word.
template <class Op, class Edges>
void band_scalar(uint32_t* drow, int64_t dst_stride, const uint32_t* srow, int64_t src_stride,
                 int64_t rows, const Edges e) {
    for (int64_t i = 0; i < rows; ++i, drow += dst_stride, srow += src_stride) {
        e.template first<Op>(drow, srow);
        if constexpr (Edges::shifted)
            shifted_words<Op>(drow + e.d_off, srow + e.q_off, 0, e.middle, e.l, e.r);
        else
            plain_words<Op>(drow + e.d_off, srow + e.q_off, 0, e.middle);
        e.template last<Op>(drow, srow);
    }
}

#ifdef JBT_X86_VECTORS
// The same with middles of four words or more.
template <class Op, class Edges>
__attribute__((target("avx2"))) void band_avx2(uint32_t* drow, int64_t dst_stride,
                                               const uint32_t* srow, int64_t src_stride,
                                               int64_t rows, const Edges e) {
    const __m128i lv = _mm_cvtsi32_si128(static_cast<int>(e.l));
    const __m128i rv = _mm_cvtsi32_si128(static_cast<int>(e.r));
    for (int64_t i = 0; i < rows; ++i, drow += dst_stride, srow += src_stride) {
        e.template first<Op>(drow, srow);
        if constexpr (Edges::shifted)
            shifted_words_avx2<Op>(drow + e.d_off, srow + e.q_off, e.middle, lv, rv);
        else
            words_avx2<Op>(drow + e.d_off, PlainWords{srow + e.q_off}, e.middle);
        e.template last<Op>(drow, srow);
    }
}
#endif

template <class Op, class Edges>
void band(uint32_t* drow, int64_t dst_stride, const uint32_t* srow, int64_t src_stride,
          int64_t rows, const Edges& e) {
#ifdef JBT_X86_VECTORS
    if (e.middle >= 4 && use_avx2())
        return band_avx2<Op>(drow, dst_stride, srow, src_stride, rows, e);
#endif
    band_scalar<Op>(drow, dst_stride, srow, src_stride, rows, e);
}

template <class Op>
void row_kernel(uint32_t* dst, int32_t dst_stride, const uint32_t* src, int32_t src_stride,
                int32_t src_x, int32_t width, int32_t rows, int32_t dst_x, int32_t dst_y) {
    if (width <= 0 || rows <= 0) return;
    const int dbit = dst_x & 31;
    const int sbit = src_x & 31;
    const int64_t nwords = (dbit + static_cast<int64_t>(width) + 31) / 32;
    const int64_t last = (sbit + static_cast<int64_t>(width) - 1) / 32;
    const uint32_t first_mask = ~0u >> dbit;
    const int end_bits = static_cast<int>((dst_x + static_cast<int64_t>(width)) & 31);
    const uint32_t end_mask = end_bits ? ~0u << (32 - end_bits) : ~0u;
    uint32_t* drow = dst + static_cast<int64_t>(dst_y) * dst_stride + (dst_x >> 5);
    const uint32_t* srow = src + (src_x >> 5);
    if (sbit == 0 && dbit == 0) {
        // Word-aligned runs: the whole words unmasked, only a partial last word under its
        // mask.
        band<Op>(drow, dst_stride, srow, src_stride, rows,
                 PlainEdges<false>(width / 32, end_bits != 0, ~0u, end_mask));
    } else if (nwords == 1) {
        for (int32_t r = 0; r < rows; ++r, drow += dst_stride, srow += src_stride)
            drow[0] = masked<Op>(drow[0], fetch_guarded(srow, 0, sbit, dbit, last),
                                 first_mask & end_mask);
    } else if (sbit != dbit) {
        band<Op>(drow, dst_stride, srow, src_stride, rows,
                 RunEdges(sbit, dbit, nwords, last, first_mask, end_mask));
    } else {
        band<Op>(drow, dst_stride, srow, src_stride, rows,
                 PlainEdges<true>(nwords - 2, true, first_mask, end_mask));
    }
}

// ORs whole rows of `words` words; the spill word after the last is touched only when
// the row's pixels reach into it.
void or_rows(uint32_t* dst, int64_t dst_stride_words, const uint32_t* src,
             int64_t src_stride_words, int64_t words, int64_t width, int64_t rows, int64_t x,
             int64_t y) {
    if (words <= 0 || rows <= 0) return;
    const int sh = static_cast<int>(x & 31);
    uint32_t* drow = dst + y * dst_stride_words + (x >> 5);
    if (sh == 0)
        band<OpOr>(drow, dst_stride_words, src, src_stride_words, rows,
                   PlainEdges<false>(words, false, ~0u, ~0u));
    else
        band<OpOr>(drow, dst_stride_words, src, src_stride_words, rows,
                   WholeRowEdges(words, sh, sh + width > 32 * words));
}

using Kernel = void (*)(uint32_t*, int32_t, const uint32_t*, int32_t, int32_t, int32_t, int32_t,
                        int32_t, int32_t);

Kernel kernel_of(int32_t op) {
    switch (op) {
        case JBT_BLAT_XOR: return row_kernel<OpXor>;
        case JBT_BLAT_AND: return row_kernel<OpAnd>;
        case JBT_BLAT_XNOR: return row_kernel<OpXnor>;
        case JBT_BLAT_COPY: return row_kernel<OpCopy>;
        case JBT_BLAT_OR: return row_kernel<OpOr>;
        case JBT_BLAT_ANDNOT: return row_kernel<OpAndNot>;
        default: return nullptr;
    }
}

}  // namespace

void blit_clipped(uint32_t* dst, int32_t dst_stride, int64_t left, int64_t top, int64_t right,
                  int64_t bottom, const uint32_t* src, int32_t src_stride, int64_t width,
                  int64_t height, int64_t x, int64_t y, int32_t op) {
    Kernel k = kernel_of(op);
    if (!k || !dst || !src) return;
    // In 64 bits: a placement decoded far outside cannot wrap into the clip.
    int64_t c0 = std::max<int64_t>(left - x, 0), c1 = std::min<int64_t>(width, right - x);
    int64_t r0 = std::max<int64_t>(top - y, 0), r1 = std::min<int64_t>(height, bottom - y);
    if (c0 >= c1 || r0 >= r1) return;
    if (op == JBT_BLAT_OR && c0 == 0 && c1 == width && r0 == 0 && r1 == height &&
        src_stride == packed_words(width)) {
        or_rows(dst, dst_stride, src, src_stride, src_stride, width, height, x, y);
        return;
    }
    k(dst, dst_stride, src + r0 * src_stride, src_stride, static_cast<int32_t>(c0),
      static_cast<int32_t>(c1 - c0), static_cast<int32_t>(r1 - r0), static_cast<int32_t>(x + c0),
      static_cast<int32_t>(y + r0));
}

}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

void JbtBlat_copyBits(uint32_t* dst, int32_t dstStride, const uint32_t* src, int32_t srcStride,
                      int32_t srcX, int32_t width, int32_t rows, int32_t dstX, int32_t dstY) {
    row_kernel<OpCopy>(dst, dstStride, src, srcStride, srcX, width, rows, dstX, dstY);
}

void JbtBlat_andBits(uint32_t* dst, int32_t dstStride, const uint32_t* src, int32_t srcStride,
                     int32_t srcX, int32_t width, int32_t rows, int32_t dstX, int32_t dstY) {
    row_kernel<OpAnd>(dst, dstStride, src, srcStride, srcX, width, rows, dstX, dstY);
}

void JbtBlat_andNotBits(uint32_t* dst, int32_t dstStride, const uint32_t* src,
                        int32_t srcStride, int32_t srcX, int32_t width, int32_t rows,
                        int32_t dstX, int32_t dstY) {
    row_kernel<OpAndNot>(dst, dstStride, src, srcStride, srcX, width, rows, dstX, dstY);
}

void JbtBlat_xorBits(uint32_t* dst, int32_t dstStride, const uint32_t* src, int32_t srcStride,
                     int32_t srcX, int32_t width, int32_t rows, int32_t dstX, int32_t dstY) {
    row_kernel<OpXor>(dst, dstStride, src, srcStride, srcX, width, rows, dstX, dstY);
}

void JbtBlat_xnorBits(uint32_t* dst, int32_t dstStride, const uint32_t* src, int32_t srcStride,
                      int32_t srcX, int32_t width, int32_t rows, int32_t dstX, int32_t dstY) {
    row_kernel<OpXnor>(dst, dstStride, src, srcStride, srcX, width, rows, dstX, dstY);
}

void JbtBlat_blitBitsClipLR(uint32_t* dst, int32_t dstStride, const uint32_t* src,
                            int32_t srcStride, int32_t srcX, int32_t width, int32_t rows,
                            int32_t dstX, int32_t dstY, JbtState*) {
    row_kernel<OpOr>(dst, dstStride, src, srcStride, srcX, width, rows, dstX, dstY);
}

void JbtBlat_orBits(uint32_t* dst, int32_t dstStride, const uint32_t* src, int32_t srcWords,
                    int32_t srcWidth, int32_t srcRows, int32_t x, int32_t y, JbtState*) {
    if (!dst || !src) return;
    or_rows(dst, dstStride, src, srcWords, srcWords, srcWidth, srcRows, x, y);
}

void JbtBlat_blitBitsOp(uint32_t* dst, int32_t dstStride, int32_t clipLeft, int32_t clipTop,
                        int32_t clipRight, int32_t clipBottom, const uint32_t* src,
                        int32_t srcStride, int32_t srcWidth, int32_t srcHeight, int32_t x,
                        int32_t y, int32_t op, JbtState*) {
    blit_clipped(dst, dstStride, clipLeft, clipTop, clipRight, clipBottom, src, srcStride,
                 srcWidth, srcHeight, x, y, op);
}

void JbtBlat_orBitsClipped(uint32_t* dst, int32_t dstStride, int32_t clipLeft, int32_t clipTop,
                           int32_t clipRight, int32_t clipBottom, const uint32_t* src,
                           int32_t srcStride, int32_t srcWidth, int32_t srcHeight, int32_t x,
                           int32_t y, JbtState*) {
    blit_clipped(dst, dstStride, clipLeft, clipTop, clipRight, clipBottom, src, srcStride,
                 srcWidth, srcHeight, x, y, JBT_BLAT_OR);
}

void JbtBlat_orImage(JbtImage* dst, const JbtImage* src, int32_t x, int32_t y) {
    if (!dst || !src || !dst->rows || !src->rows) return;
    if (dst->h.type != JBT_IMAGE_PACKED || src->h.type != JBT_IMAGE_PACKED) return;
    int64_t px = static_cast<int64_t>(src->h.xOffset) + x - dst->h.xOffset;
    int64_t py = static_cast<int64_t>(src->h.yOffset) + y - dst->h.yOffset;
    blit_clipped(packed_row(dst, dst->h.yOffset), dst->h.bytesPerRow / 4, 0, 0, dst->h.width,
                 dst->h.height, packed_row(src, src->h.yOffset), src->h.bytesPerRow / 4,
                 src->h.width, src->h.height, px, py, JBT_BLAT_OR);
}

void JbtBlat_blitImageOp(JbtImage* dst, const JbtImage* src, int32_t x, int32_t y, int32_t op) {
    if (!dst || !src) return;
    if (op == JBT_BLAT_OR) {
        JbtBlat_orImage(dst, src, x, y);
        return;
    }
    if (op != JBT_BLAT_XOR && op != JBT_BLAT_AND && op != JBT_BLAT_XNOR && op != JBT_BLAT_COPY) {
        report_text(dst->h.state, JBT_ERR_CONSISTENCY, "bad blitop", JBT_ERR_CONSISTENCY);
        return;
    }
    if (!dst->rows || !src->rows) return;
    if (dst->h.type != JBT_IMAGE_PACKED || src->h.type != JBT_IMAGE_PACKED) return;
    // Offsets are not applied: the placement is in the destination's own columns and rows.
    blit_clipped(packed_row(dst, dst->h.yOffset), dst->h.bytesPerRow / 4, 0, 0, dst->h.width,
                 dst->h.height, packed_row(src, src->h.yOffset), src->h.bytesPerRow / 4,
                 src->h.width, src->h.height, x, y, op);
}

void JbtBlat_setImage(JbtImage* image) {
    if (!image || !image->rows || image->h.type != JBT_IMAGE_PACKED) return;
    const int64_t full = image->h.width / 32;
    const int tail = image->h.width % 32;
    for (int32_t i = 0; i < image->h.height; ++i) {
        uint32_t* row = packed_row(image, image->h.yOffset + static_cast<int64_t>(i));
        std::fill(row, row + full, ~0u);
        if (tail) row[full] = ~0u << (32 - tail);
    }
}

void JbtBlat_blitBinaryOrExact(uint32_t* dst, int32_t bitOffset, int32_t dstStride,
                               const uint32_t* src, int32_t width, int32_t rows) {
    if (!dst || !src || width <= 0 || rows <= 0) return;
    int64_t words = packed_words(width);
    int64_t sh = bitOffset & 31;
    for (int32_t r = 0; r < rows; ++r) {
        auto* d = reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(dst) +
                                              static_cast<int64_t>(r) * dstStride);
        or_rows(d, 0, src + r * words, 0, words, width, 1, sh, 0);
    }
}

}  // extern "C"
