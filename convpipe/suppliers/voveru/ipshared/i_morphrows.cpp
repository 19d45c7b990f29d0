// The morphology records over whole rows on the vector units. A brick record (one run
// combined over H neighbouring rows) runs in one fused pass a source row: each source row
// is read once; its run word is made in registers (neighbouring words shifted in, or a
// 64-bit window spread by doubling for long runs) and the rows are combined in levels:
// level 0 is the run word of the row, level i + 1 combines f (4, then a last 3 or 2) rows
// of level i a level's height apart, and the result is the top level (height S, more
// than H / 2) at this row and H - S rows up. So a brick costs about log2(w) steps and a
// store for every factor of 4 of h a word, whatever its size. Each level keeps the rows
// it reads again in a ring of a power of two rows, small enough to stay in the
// first-level cache. Any other record runs as the portable path does, its run words
// made in registers.
#include "i_morph.h"

#include <immintrin.h>

namespace {

constexpr int header_bytes = 8;

struct Brick {
    bool and_;        // erosion ANDs, dilation ORs
    int first, last;  // the run's offsets
    int H;            // rows
    int above;        // rows above the centre
    int top;          // the top level; levels 0 .. top - 1 are kept, the top one when H > S
    int S;            // the top level's height
    int f[4];         // level i + 1 combines f[i] rows of level i
    int height[4];    // rows combined in level i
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
    *b = Brick{!dilate, static_cast<int8_t>(run[0]), static_cast<int8_t>(run[1]), H, static_cast<int8_t>(rec[4]),
               0, 1, {}, {1}};
    // Fours while they fit, then a three or a two: the height ends above H / 2 (below 4 S
    // after the fours, then 3 S or 2 S fit or H < 2 S), so the top level twice covers H.
    auto grow = [&](int f) {
        b->f[b->top] = f;
        b->S *= f;
        b->height[++b->top] = b->S;
    };
    while (4 * b->S <= H) grow(4);
    if (3 * b->S <= H) grow(3);
    else if (2 * b->S <= H) grow(2);
    return true;
}

// Ring rows are padded to whole vectors.
int32_t padded(int32_t words) { return (words + 7) & ~7; }

// The rows of a level's ring: level i below the top is read up to (f - 1) heights on, the
// top one H - S rows on; none for a top level that is not kept.
int ring_rows(const Brick& b, int i) {
    const int back = i < b.top ? (b.f[i] - 1) * b.height[i] : b.H - b.S;
    if (back == 0) return 0;
    int m = 1;
    while (m < back + 1) m *= 2;
    return m;
}

int all_ring_rows(const Brick& b) {
    int n = 0;
    for (int i = 0; i <= b.top; ++i) n += ring_rows(b, i);
    return n;
}

// One 32-bit word at a time, for rows shorter than a vector.
struct Word {
    using V = uint32_t;
    static V load(const uint32_t* p) { return *p; }
    static void store(uint32_t* p, V v) { *p = v; }
    template <bool And>
    static V op(V a, V b) { return And ? (a & b) : (a | b); }
    template <bool And, int>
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
        if (n <= 33) {
            // One 64-bit window from source pixel first on (the word's left neighbour
            // moved up, the right one's leading pixels below) holds the run of every pixel.
            const __m128i up = _mm_cvtsi32_si128(32 + first), down = _mm_cvtsi32_si128(-first);
            const __m256i zero = _mm256_setzero_si256();
            V lo = _mm256_or_si256(_mm256_sll_epi64(_mm256_unpacklo_epi32(c, l), up),
                                   _mm256_srl_epi64(_mm256_unpacklo_epi32(r, zero), down));
            V hi = _mm256_or_si256(_mm256_sll_epi64(_mm256_unpackhi_epi32(c, l), up),
                                   _mm256_srl_epi64(_mm256_unpackhi_epi32(r, zero), down));
            lo = spread<And, true>(lo, n);
            hi = spread<And, true>(hi, n);
            return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi),
                                                         _MM_SHUFFLE(3, 1, 3, 1)));
        }
        return op<And>(pairs<And>(l, c, r, first, -1), pairs<And>(l, c, r, 0, last));
    }
    // N offsets (1 to 4) each shifted in, or (N = 0) any run by pairs.
    template <bool And, int N>
    __attribute__((target("avx2"))) static V run(const uint32_t* p, int first, int last) {
        const V l = load(p - 1), c = load(p), r = load(p + 1);
        if constexpr (N == 0) {
            return pairs<And>(l, c, r, first, last);
        } else {
            V acc = first == 0 ? c : moved(l, c, r, first);
            for (int i = 1; i < N; ++i) acc = op<And>(acc, first + i == 0 ? c : moved(l, c, r, first + i));
            return acc;
        }
    }
};

// Where one source row's words go: level row i written (wr) and the rows it is combined
// with read (rd), the top level H - S rows up (far), and the output row (none while the
// ring fills).
struct RowPlan {
    uint32_t* wr[4];
    const uint32_t* rd[4][3];
    const uint32_t* far;
    uint32_t* out;
};

template <bool And, int N, class U>
__attribute__((target("avx2"))) inline void brick_at(const Brick& b, const RowPlan& p,
                                                     const uint32_t* row, int32_t x) {
    typename U::V d = U::template run<And, N>(row + x, b.first, b.last);
    for (int i = 0; i < b.top; ++i) {
        U::store(p.wr[i] + x, d);
        for (int t = 0; t + 1 < b.f[i]; ++t) d = U::template op<And>(d, U::load(p.rd[i][t] + x));
    }
    if (b.H > b.S) {
        U::store(p.wr[b.top] + x, d);
        if (p.out) d = U::template op<And>(d, U::load(p.far + x));
    }
    if (p.out) U::store(p.out + x, d);
}

template <bool And, int N>
__attribute__((target("avx2"))) void brick_rows_avx2(const Brick& b, const uint32_t* src, uint32_t* dst,
                                                     intptr_t srcStride, intptr_t dstStride, int32_t words,
                                                     int32_t rows, uint32_t* work) {
    const std::size_t pw = static_cast<std::size_t>(padded(words));
    const int H = b.H;
    int base[4], mask[4];
    for (int i = 0, at = 0; i <= b.top; at += ring_rows(b, i), ++i) {
        base[i] = at;
        mask[i] = ring_rows(b, i) - 1;
    }
    // Level row q - back (the mask takes a negative row to its place in the ring too).
    auto ring = [&](int i, int32_t q, int back) {
        return work + static_cast<std::size_t>(base[i] + ((q - back) & mask[i])) * pw;
    };
    const auto* s = reinterpret_cast<const unsigned char*>(src) - b.above * srcStride;
    for (int32_t q = 0; q < rows + H - 1; ++q) {
        RowPlan p;  // only the levels in use are set (a cleared plan costs a string store a row)
        for (int i = 0; i < b.top; ++i) {
            p.wr[i] = ring(i, q, 0);
            for (int t = 0; t + 1 < b.f[i]; ++t) p.rd[i][t] = ring(i, q, (t + 1) * b.height[i]);
        }
        p.far = nullptr;
        if (H > b.S) {
            p.wr[b.top] = ring(b.top, q, 0);
            p.far = ring(b.top, q, H - b.S);
        }
        p.out = q >= H - 1 ? reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(dst) + (q - H + 1) * dstStride)
                           : nullptr;
        const auto* row = reinterpret_cast<const uint32_t*>(s + q * srcStride);
        // A vector reads up to the word after its last, the right frame word at most. The
        // last one ends at the row's last word, overlapping the one before: its words are
        // made again from the same rows, so they come out the same.
        if (words < 8) {
            for (int32_t x = 0; x < words; ++x) brick_at<And, N, Word>(b, p, row, x);
            continue;
        }
        for (int32_t x = 0; x + 8 < words; x += 8) brick_at<And, N, Avx2>(b, p, row, x);
        brick_at<And, N, Avx2>(b, p, row, words - 8);
    }
}

// Any other record, row by row as the portable path does it (the runs of each new source
// row into a ring of H rows, then one pass over the row a record item), with the run words
// made in registers in one pass over the source row.
template <bool And, int N>
__attribute__((target("avx2"))) void run_row_avx2(const uint32_t* row, int32_t words, int first, int last,
                                                  uint32_t* out) {
    if (words < 8) {
        for (int32_t x = 0; x < words; ++x) out[x] = Word::run<And, N>(row + x, first, last);
        return;
    }
    for (int32_t x = 0; x + 8 < words; x += 8) Avx2::store(out + x, Avx2::run<And, N>(row + x, first, last));
    Avx2::store(out + words - 8, Avx2::run<And, N>(row + words - 8, first, last));
}

// d = v, d = NOT v, or d combined with v or NOT v, over a row (an overlapped last vector
// does the same again, which changes nothing).
enum class Combine { copy, copy_not, or_, and_, and_not };

template <Combine C>
__attribute__((target("avx2"))) inline void combine_at(uint32_t* d, const uint32_t* v, int32_t x, bool vector) {
    if (vector) {
        const __m256i a = Avx2::load(v + x);
        const __m256i ones = _mm256_set1_epi32(-1);
        __m256i r;
        if constexpr (C == Combine::copy) r = a;
        else if constexpr (C == Combine::copy_not) r = _mm256_xor_si256(a, ones);
        else if constexpr (C == Combine::or_) r = _mm256_or_si256(Avx2::load(d + x), a);
        else if constexpr (C == Combine::and_) r = _mm256_and_si256(Avx2::load(d + x), a);
        else r = _mm256_andnot_si256(a, Avx2::load(d + x));
        Avx2::store(d + x, r);
        return;
    }
    if constexpr (C == Combine::copy) d[x] = v[x];
    else if constexpr (C == Combine::copy_not) d[x] = ~v[x];
    else if constexpr (C == Combine::or_) d[x] |= v[x];
    else if constexpr (C == Combine::and_) d[x] &= v[x];
    else d[x] &= ~v[x];
}

template <Combine C>
__attribute__((target("avx2"))) void combine_row(uint32_t* d, const uint32_t* v, int32_t words) {
    if (words < 8) {
        for (int32_t x = 0; x < words; ++x) combine_at<C>(d, v, x, false);
        return;
    }
    for (int32_t x = 0; x + 8 < words; x += 8) combine_at<C>(d, v, x, true);
    combine_at<C>(d, v, words - 8, true);
}

__attribute__((target("avx2"))) void record_rows_avx2(const uint8_t* rec, const uint32_t* src, uint32_t* dst,
                                                      intptr_t srcStride, intptr_t dstStride, int32_t words,
                                                      int32_t rows, uint32_t* work) {
    const bool dilate = rec[0] == 1;
    const int H = rec[1], nr = rec[2] | rec[3] << 8, above = static_cast<int8_t>(rec[4]), n = rec[6] | rec[7] << 8;
    const uint8_t* runs = rec + header_bytes;
    const uint8_t* items = runs + 3 * nr;
    const std::size_t pw = static_cast<std::size_t>(padded(words)), row_slots = static_cast<std::size_t>(nr) * pw;
    using RunRow = void (*)(const uint32_t*, int32_t, int, int, uint32_t*);
    static constexpr RunRow by_or[] = {run_row_avx2<false, 0>, run_row_avx2<false, 1>, run_row_avx2<false, 2>,
                                       run_row_avx2<false, 3>, run_row_avx2<false, 4>};
    static constexpr RunRow by_and[] = {run_row_avx2<true, 0>, run_row_avx2<true, 1>, run_row_avx2<true, 2>,
                                        run_row_avx2<true, 3>, run_row_avx2<true, 4>};
    const auto* s = reinterpret_cast<const unsigned char*>(src) - above * srcStride;
    // Window row q (source row q - above) lives in ring slot q mod H.
    auto load_row = [&](int32_t q, int slot) {
        const auto* row = reinterpret_cast<const uint32_t*>(s + q * srcStride);
        for (int i = 0; i < nr; ++i) {
            const int first = static_cast<int8_t>(runs[3 * i]), last = static_cast<int8_t>(runs[3 * i + 1]);
            const int k = last - first + 1;
            (runs[3 * i + 2] == 2 ? by_and : by_or)[k <= 4 ? k : 0](
                row, words, first, last, work + static_cast<std::size_t>(slot) * row_slots + static_cast<std::size_t>(i) * pw);
        }
    };
    for (int32_t q = 0; q + 1 < H; ++q) load_row(q, q);
    for (int32_t y = 0, ys = 0; y < rows; ++y, ys = ys + 1 == H ? 0 : ys + 1) {
        load_row(y + H - 1, ys == 0 ? H - 1 : ys - 1);
        auto* d = reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(dst) + y * dstStride);
        const uint8_t* it = items;
        for (int i = 0; i < n; ++i, it += 4) {
            const int slot = ys + it[0] < H ? ys + it[0] : ys + it[0] - H;
            const uint32_t* v = work + static_cast<std::size_t>(slot) * row_slots +
                                static_cast<std::size_t>(it[1] | it[2] << 8) * pw;
            const bool miss = !dilate && it[3] != 1;
            if (i == 0) miss ? combine_row<Combine::copy_not>(d, v, words) : combine_row<Combine::copy>(d, v, words);
            else if (dilate) combine_row<Combine::or_>(d, v, words);
            else if (miss) combine_row<Combine::and_not>(d, v, words);
            else combine_row<Combine::and_>(d, v, words);
        }
    }
}

}  // namespace

namespace convpipe::ip {

std::size_t morph_vector_work_slots(const void* record, int32_t words) {
    Brick b{};
    if (brick_of(record, &b)) return static_cast<std::size_t>(all_ring_rows(b)) * static_cast<std::size_t>(padded(words));
    const auto* rec = static_cast<const uint8_t*>(record);
    return static_cast<std::size_t>(rec[1]) * static_cast<std::size_t>(rec[2] | rec[3] << 8) *
           static_cast<std::size_t>(padded(words));
}

bool morph_vector_rows(const void* record, const uint32_t* src, uint32_t* dst, intptr_t srcStride,
                       intptr_t dstStride, int32_t words, int32_t rows, uint32_t* work) {
    if (!avx2_usable()) return false;
    Brick b{};
    if (!brick_of(record, &b)) {
        record_rows_avx2(static_cast<const uint8_t*>(record), src, dst, srcStride, dstStride, words, rows, work);
        return true;
    }
    // Runs of up to 4 offsets are shifted in one by one, longer ones spread by pairs.
    using Rows = void (*)(const Brick&, const uint32_t*, uint32_t*, intptr_t, intptr_t, int32_t, int32_t, uint32_t*);
    static constexpr Rows by_or[] = {brick_rows_avx2<false, 0>, brick_rows_avx2<false, 1>, brick_rows_avx2<false, 2>,
                                     brick_rows_avx2<false, 3>, brick_rows_avx2<false, 4>};
    static constexpr Rows by_and[] = {brick_rows_avx2<true, 0>, brick_rows_avx2<true, 1>, brick_rows_avx2<true, 2>,
                                      brick_rows_avx2<true, 3>, brick_rows_avx2<true, 4>};
    const int n = b.last - b.first + 1;
    (b.and_ ? by_and : by_or)[n <= 4 ? n : 0](b, src, dst, srcStride, dstStride, words, rows, work);
    return true;
}

}  // namespace convpipe::ip
