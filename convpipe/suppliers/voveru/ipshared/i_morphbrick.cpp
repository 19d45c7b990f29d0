// The fused row kernel of a brick record: one run combined over H neighbouring rows. Each
// source row is read once; its run word is made in registers (neighbouring words shifted
// in, or a 64-bit pair spread by doubling for long runs) and the rows are combined by
// doubling too: level j holds the combination of 2^j rows ending at the row, made from
// level j - 1 at this row and 2^(j-1) rows up, and the result is the top level at this row
// and H - K rows up (K the largest power of two not above H). So a brick costs about
// log2(w) + log2(h) steps a word whatever its size, and every level row sits in a ring
// of H rows that stays in the first-level cache for a page row.
#include "i_morph.h"

#include <immintrin.h>


namespace {

constexpr int header_bytes = 8;

struct Brick {
    bool and_;        // erosion ANDs, dilation ORs
    int first, last;  // the run's offsets
    int H, J;         // rows and log2 of the largest power of two K <= H
    int above;        // rows above the centre
    int levels;       // level rows kept in the ring: J, and the top one when H > K
};

// Whether the record is a brick: one run, every window row used once by a hit of it.
bool brick_of(const void* record, Brick* b) {
    const auto* rec = static_cast<const uint8_t*>(record);
    const int H = rec[1], nr = rec[2] | rec[3] << 8, n = rec[6] | rec[7] << 8;
    if (nr != 1 || n != H || H < 1 || H > 63) return false;
    const uint8_t* run = rec + header_bytes;
    const uint8_t* items = run + 3;
    uint64_t seen = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t* it = items + 4 * i;
        if (it[0] >= H || it[1] || it[2] || it[3] != 1 || ((seen >> it[0]) & 1u)) return false;
        seen |= uint64_t{1} << it[0];
    }
    const bool dilate = rec[0] == 1;
    if (run[2] != (dilate ? 1 : 2)) return false;
    int J = 0;
    while ((2 << J) <= H) ++J;
    *b = Brick{!dilate, static_cast<int8_t>(run[0]), static_cast<int8_t>(run[1]), H, J,
               static_cast<int8_t>(rec[4]), J + (H > (1 << J) ? 1 : 0)};
    return true;
}

// Ring rows are padded to whole vectors.
int32_t padded(int32_t words) { return (words + 7) & ~7; }

// One 32-bit word at a time (the row's tail beyond whole vectors).
struct Word {
    using V = uint32_t;
    static V load(const uint32_t* p) { return *p; }
    static void store(uint32_t* p, V v) { *p = v; }
    template <bool And>
    static V op(V a, V b) { return And ? (a & b) : (a | b); }
    template <bool And>
    static V run(const uint32_t* p, int first, int last) {
        return convpipe::ip::morph_run_word<And>(p[-1], p[0], p[1], first, last);
    }
};

// Eight words in a 256-bit register.
struct Avx2 {
    using V = __m256i;
    __attribute__((target("avx2"))) static V load(const uint32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    __attribute__((target("avx2"))) static void store(uint32_t* p, V v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    template <bool And>
    __attribute__((target("avx2"))) static V op(V a, V b) {
        return And ? _mm256_and_si256(a, b) : _mm256_or_si256(a, b);
    }
    // The words moved so that pixel x holds source pixel x + s, 0 < |s| < 32.
    __attribute__((target("avx2"))) static V moved(V l, V c, V r, int s) {
        if (s > 0)
            return _mm256_or_si256(_mm256_sll_epi32(c, _mm_cvtsi32_si128(s)),
                                   _mm256_srl_epi32(r, _mm_cvtsi32_si128(32 - s)));
        return _mm256_or_si256(_mm256_srl_epi32(c, _mm_cvtsi32_si128(-s)),
                               _mm256_sll_epi32(l, _mm_cvtsi32_si128(32 + s)));
    }
    template <bool And, bool Left>
    __attribute__((target("avx2"))) static V spread(V v, int n) {
        int k = 1;
        for (; 2 * k <= n; k *= 2)
            v = op<And>(v, Left ? _mm256_sll_epi64(v, _mm_cvtsi32_si128(k)) : _mm256_srl_epi64(v, _mm_cvtsi32_si128(k)));
        if (k < n)
            v = op<And>(v, Left ? _mm256_sll_epi64(v, _mm_cvtsi32_si128(n - k))
                                : _mm256_srl_epi64(v, _mm_cvtsi32_si128(n - k)));
        return v;
    }
    // As morph_run_word, lane by lane: the word and its right (left) neighbour as a
    // 64-bit pair, spread, moved and the kept half taken back.
    template <bool And>
    __attribute__((target("avx2"))) static V pairs(V l, V c, V r, int first, int last) {
        const int n = last - first + 1;
        if (first >= 0) {
            V lo = spread<And, true>(_mm256_unpacklo_epi32(r, c), n);
            V hi = spread<And, true>(_mm256_unpackhi_epi32(r, c), n);
            lo = _mm256_sll_epi64(lo, _mm_cvtsi32_si128(first));
            hi = _mm256_sll_epi64(hi, _mm_cvtsi32_si128(first));
            return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi),
                                                         _MM_SHUFFLE(3, 1, 3, 1)));
        }
        if (last < 0) {
            V lo = spread<And, false>(_mm256_unpacklo_epi32(c, l), n);
            V hi = spread<And, false>(_mm256_unpackhi_epi32(c, l), n);
            lo = _mm256_srl_epi64(lo, _mm_cvtsi32_si128(-last));
            hi = _mm256_srl_epi64(hi, _mm_cvtsi32_si128(-last));
            return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi),
                                                         _MM_SHUFFLE(2, 0, 2, 0)));
        }
        return op<And>(pairs<And>(l, c, r, first, -1), pairs<And>(l, c, r, 0, last));
    }
    template <bool And>
    __attribute__((target("avx2"))) static V run(const uint32_t* p, int first, int last) {
        const V l = load(p - 1), c = load(p), r = load(p + 1);
        if (last - first >= 4) return pairs<And>(l, c, r, first, last);
        V acc = first == 0 ? c : moved(l, c, r, first);
        for (int s = first + 1; s <= last; ++s) acc = op<And>(acc, s == 0 ? c : moved(l, c, r, s));
        return acc;
    }
};

// Where one source row's words go: level row j written (wr) and read 2^j rows up (rd),
// the top level H - K rows up (far), and the output row (none while the ring fills).
struct RowPlan {
    uint32_t* wr[8];
    const uint32_t* rd[8];
    const uint32_t* far;
    uint32_t* out;
};

template <bool And, class U>
__attribute__((target("avx2"))) inline void brick_at(const Brick& b, const RowPlan& p,
                                                     const uint32_t* row, int32_t x) {
    typename U::V d = U::template run<And>(row + x, b.first, b.last);
    for (int j = 0; j < b.J; ++j) {
        U::store(p.wr[j] + x, d);
        d = U::template op<And>(d, U::load(p.rd[j] + x));
    }
    if (b.levels > b.J) {
        U::store(p.wr[b.J] + x, d);
        if (p.out) d = U::template op<And>(d, U::load(p.far + x));
    }
    if (p.out) U::store(p.out + x, d);
}

template <bool And>
__attribute__((target("avx2"))) void brick_rows_avx2(const Brick& b, const uint32_t* src, uint32_t* dst,
                                                     intptr_t srcStride, intptr_t dstStride, int32_t words,
                                                     int32_t rows, uint32_t* work) {
    const std::size_t pw = static_cast<std::size_t>(padded(words));
    const int H = b.H, K = 1 << b.J;
    // Ring row of a level at q - back (0 <= back < H), with qs = q mod H.
    auto ring = [&](int level, int qs, int back) {
        const int slot = qs >= back ? qs - back : qs - back + H;
        return work + (static_cast<std::size_t>(level) * static_cast<std::size_t>(H) + static_cast<std::size_t>(slot)) * pw;
    };
    const auto* s = reinterpret_cast<const unsigned char*>(src) - b.above * srcStride;
    for (int32_t q = 0, qs = 0; q < rows + H - 1; ++q, qs = qs + 1 == H ? 0 : qs + 1) {
        RowPlan p;  // only the levels in use are set (a cleared plan costs a string store a row)
        for (int j = 0; j < b.levels; ++j) p.wr[j] = ring(j, qs, 0);
        for (int j = 0; j < b.J; ++j) p.rd[j] = ring(j, qs, 1 << j);
        p.far = b.levels > b.J ? ring(b.J, qs, H - K) : nullptr;
        p.out = q >= H - 1 ? reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(dst) + (q - H + 1) * dstStride)
                           : nullptr;
        const auto* row = reinterpret_cast<const uint32_t*>(s + q * srcStride);
        // A vector reads up to the word after its last, the right frame word at most. The
        // last one ends at the row's last word, overlapping the one before: its words are
        // made again from the same rows, so they come out the same.
        if (words < 8) {
            for (int32_t x = 0; x < words; ++x) brick_at<And, Word>(b, p, row, x);
            continue;
        }
        for (int32_t x = 0; x + 8 < words; x += 8) brick_at<And, Avx2>(b, p, row, x);
        brick_at<And, Avx2>(b, p, row, words - 8);
    }
}

}  // namespace

namespace convpipe::ip {

std::size_t morph_brick_work_slots(const void* record, int32_t words) {
    Brick b{};
    if (!brick_of(record, &b)) return 0;
    return static_cast<std::size_t>(b.levels) * static_cast<std::size_t>(b.H) * static_cast<std::size_t>(padded(words));
}

bool morph_brick_rows(const void* record, const uint32_t* src, uint32_t* dst, intptr_t srcStride,
                      intptr_t dstStride, int32_t words, int32_t rows, uint32_t* work) {
    Brick b{};
    if (!avx2_usable() || !brick_of(record, &b)) return false;
    if (b.and_) brick_rows_avx2<true>(b, src, dst, srcStride, dstStride, words, rows, work);
    else brick_rows_avx2<false>(b, src, dst, srcStride, dstStride, words, rows, work);
    return true;
}

}  // namespace convpipe::ip
