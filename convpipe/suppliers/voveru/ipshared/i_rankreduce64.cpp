// 64-bit rank-reduction row kernels: one output row of the reduction by 2 (every rank), 4
// and 8 (any and all), one 64-bit output word of 64 pixels per step.
//
// A 64-bit word at a byte offset holds the two 32-bit pixel words there; loaded as one
// little-endian value the first word is its low half. The kernels work on such values with
// plain 64-bit arithmetic, so any 64-bit processor runs them; the drivers bracket them with
// the wide-kernel hooks all the same.
//
// Each step combines the F rows of each of its F source words, reduces each word to its
// block results and gathers them in pixel order: the results of source word j land on
// output pixels 32j on (by 2), 16j (by 4) or 8j (by 8). The last output word comes first,
// from the words of the last group that exist, the rightmost cut by the right-edge mask to
// the bytes that hold pixels of whole blocks; the missing words give 0, so nothing past the
// output row's last 32-bit word is set. The mask works on whole bytes: up to three output
// pixels past the width (by 2; one by 4) may follow source pixels past S, and the driver
// clears them with the rest of the last word's tail. On AVX2 the reductions by 2 make the
// words before the last four at a time, by the same steps.
#include "iprankreduce.h"

#include "i_vector.h"
#include "ipsubsample.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

namespace {

using u64 = std::uint64_t;

u64 load(const unsigned char* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}
void store(unsigned char* p, u64 v) { std::memcpy(p, &v, 8); }

// Two 32-bit output words (first, second) as one 64-bit word.
u64 join(std::uint32_t first, std::uint32_t second) { return u64{second} << 32 | first; }

// The pair rule of threshold T (1, 2, 3, else all four) at each pair's second pixel bit.
template <int T>
u64 pair_rule(u64 u, u64 v) {
    const u64 a = u & v, o = u | v;
    u64 r;
    if constexpr (T == 1)
        r = o | o >> 1;
    else if constexpr (T == 2)
        r = a | a >> 1 | (o & o >> 1);
    else if constexpr (T == 3)
        r = (a | a >> 1) & o & o >> 1;
    else
        r = a & a >> 1;
    return r & 0x5555555555555555ull;
}

// The 32 pair results of one word in pixel order, result 0 in bit 31.
std::uint32_t pairs_in_order(u64 x) {
    x = x << 32 | x >> 32;  // pixel 0 now in bit 63
    x = (x | x >> 1) & 0x3333333333333333ull;
    x = (x | x >> 2) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x >> 4) & 0x00FF00FF00FF00FFull;  // each 16-bit lane's eight results in its low byte
    // The lane bytes packed as an unsigned saturating pack would (none exceeds 255).
    x |= x >> 8;
    x &= 0x0000FFFF0000FFFFull;
    return static_cast<std::uint32_t>((x >> 16 | x) & 0xFFFFFFFFu);
}

struct Any {
    static u64 combine(u64 a, u64 b) { return a | b; }
    // Bits 3 and 7 of every byte: the OR of its low and its high nibble.
    static u64 nibbles(u64 x) { return ((x & 0x7777777777777777ull) + 0x7777777777777777ull) | x; }
    // Bit 0 of every byte: the OR of the byte.
    static u64 bytes(u64 x) {
        x |= x >> 4;
        x |= x >> 2;
        return (x | x >> 1) & 0x0101010101010101ull;
    }
};
struct All {
    static u64 combine(u64 a, u64 b) { return a & b; }
    static u64 nibbles(u64 x) { return ((x & 0x7777777777777777ull) + 0x1111111111111111ull) & x; }
    static u64 bytes(u64 x) {
        x &= x >> 4;
        x &= x >> 2;
        return (x & x >> 1) & 0x0101010101010101ull;
    }
};

// The 16 nibble results of one word in pixel order, result 0 in bit 15.
template <class Op>
std::uint32_t nibbles_in_order(u64 x) {
    u64 y = Op::nibbles(x) & 0x8888888888888888ull;
    // The low nibble's flag to bit 6 beside the high one's at bit 7, then both to bits 1, 0.
    y = ((y + 0x3838383838383838ull) & 0xC0C0C0C0C0C0C0C0ull) >> 6;
    y |= y >> 6;  // bytes 2k + 1 and 2k in the low nibble of 2k, the earlier pixels higher
    y &= 0x000F000F000F000Full;
    y |= y >> 12;  // each 32-bit half's eight results in its low byte
    y &= 0x000000FF000000FFull;
    return static_cast<std::uint32_t>((y & 0xFF) << 8 | y >> 32);
}

// The 8 byte results of one word in pixel order, result 0 in bit 7.
template <class Op>
std::uint32_t bytes_in_order(u64 x) {
    // Gathers bit 0 of byte k at bit k of the top byte (the products never overlap); memory
    // bytes 3..0 hold blocks 0-3 and bytes 7..4 blocks 4-7, so the nibbles trade places.
    const auto g = static_cast<std::uint32_t>((Op::bytes(x) * 0x0102040810204080ull) >> 56);
    return (g & 0xFu) << 4 | g >> 4;
}

// Factor 2: the pair words of the two rows.
template <int T>
struct By2 {
    static constexpr int factor = 2, mask_bias = 6, rule = T;
    static u64 word(const unsigned char* p, std::int32_t stride) { return pair_rule<T>(load(p), load(p + stride)); }
    static u64 out(const u64* w) { return join(pairs_in_order(w[0]), pairs_in_order(w[1])); }
};

// Factor 4 and 8: the rows combined by the rule.
template <class Op, int F>
u64 rows_of(const unsigned char* p, std::int32_t stride) {
    u64 x = load(p);
    for (int k = 1; k < F; ++k) x = Op::combine(x, load(p + std::intptr_t{k} * stride));
    return x;
}

template <class Op>
struct By4 {
    static constexpr int factor = 4, mask_bias = 4;
    static u64 word(const unsigned char* p, std::int32_t stride) { return rows_of<Op, 4>(p, stride); }
    static u64 out(const u64* w) {
        return join(nibbles_in_order<Op>(w[0]) << 16 | nibbles_in_order<Op>(w[1]),
                    nibbles_in_order<Op>(w[2]) << 16 | nibbles_in_order<Op>(w[3]));
    }
};

template <class Op>
struct By8 {
    static constexpr int factor = 8, mask_bias = 0;
    static u64 word(const unsigned char* p, std::int32_t stride) { return rows_of<Op, 8>(p, stride); }
    static u64 out(const u64* w) {
        std::uint32_t first = 0, second = 0;
        for (int j = 0; j < 4; ++j) first = first << 8 | bytes_in_order<Op>(w[j]);
        for (int j = 4; j < 8; ++j) second = second << 8 | bytes_in_order<Op>(w[j]);
        return join(first, second);
    }
};

// The last output word from the first n words of the group at p, word n - 1 masked; the
// missing words count as zero words, whose results are 0 under every rule (the pair rules
// of zero rows, the any of zeros, and for the all rule blocks that are not there).
template <class K, int N>
u64 last_word(const unsigned char* p, std::int32_t stride, u64 mask) {
    u64 w[K::factor] = {};
    for (int j = N - 1; j >= 0; --j) w[j] = K::word(p + 8 * j, stride);
    w[N - 1] &= mask;
    return K::out(w);
}

using LastWord = u64 (*)(const unsigned char*, std::int32_t, u64);

// The entry of the last group by its word count n (entry n - 1), so that a short group
// costs no branch inside the word loop.
template <class K>
LastWord last_entry(int n) {
    if constexpr (K::factor == 2) {
        static constexpr LastWord t[2] = {&last_word<K, 1>, &last_word<K, 2>};
        return t[n - 1];
    } else if constexpr (K::factor == 4) {
        static constexpr LastWord t[4] = {&last_word<K, 1>, &last_word<K, 2>, &last_word<K, 3>, &last_word<K, 4>};
        return t[n - 1];
    } else {
        static constexpr LastWord t[8] = {&last_word<K, 1>, &last_word<K, 2>, &last_word<K, 3>, &last_word<K, 4>,
                                          &last_word<K, 5>, &last_word<K, 6>, &last_word<K, 7>, &last_word<K, 8>};
        return t[n - 1];
    }
}

#ifdef IP_X86_VECTORS
#define IP_AVX2 __attribute__((target("avx2")))

template <int T>
IP_AVX2 inline __m256i pair_rule4(__m256i u, __m256i v) {
    const __m256i a = _mm256_and_si256(u, v), o = _mm256_or_si256(u, v);
    const __m256i a1 = _mm256_srli_epi64(a, 1), o1 = _mm256_srli_epi64(o, 1);
    __m256i r;
    if constexpr (T == 1)
        r = _mm256_or_si256(o, o1);
    else if constexpr (T == 2)
        r = _mm256_or_si256(_mm256_or_si256(a, a1), _mm256_and_si256(o, o1));
    else if constexpr (T == 3)
        r = _mm256_and_si256(_mm256_or_si256(a, a1), _mm256_and_si256(o, o1));
    else
        r = _mm256_and_si256(a, a1);
    return _mm256_and_si256(r, _mm256_set1_epi64x(0x5555555555555555ll));
}

IP_AVX2 inline __m256i fold(__m256i v, int n, long long mask) {
    return _mm256_and_si256(_mm256_or_si256(v, _mm256_srli_epi64(v, n)), _mm256_set1_epi64x(mask));
}

// pairs_in_order on each 64-bit lane, the result in the lane's low 32 bits.
IP_AVX2 inline __m256i pairs_in_order4(__m256i x) {
    x = _mm256_shuffle_epi32(x, 0xB1);
    x = fold(x, 1, 0x3333333333333333ll);
    x = fold(x, 2, 0x0F0F0F0F0F0F0F0Fll);
    x = fold(x, 4, 0x00FF00FF00FF00FFll);
    x = fold(x, 8, 0x0000FFFF0000FFFFll);
    return _mm256_or_si256(x, _mm256_srli_epi64(x, 16));
}

// The results of the four source words at p in the low 128 bits, in pixel order.
template <int T>
IP_AVX2 inline __m256i pairs4(const unsigned char* p, std::int32_t stride) {
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + stride));
    return _mm256_permutevar8x32_epi32(pairs_in_order4(pair_rule4<T>(u, v)),
                                       _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// Output bytes [0, result) of a reduction by 2, result a multiple of 32 and at most
// last_out: four output words from 64 source bytes of each row.
template <int T>
IP_AVX2 std::intptr_t pairs_avx2(const unsigned char* s, std::int32_t stride, unsigned char* o,
                                 std::intptr_t last_out) {
    std::intptr_t at = 0;
    for (; at + 32 <= last_out; at += 32) {
        const unsigned char* p = s + 2 * at;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + at),
                            _mm256_permute2x128_si256(pairs4<T>(p, stride),
                                                      pairs4<T>(p + 32, stride), 0x20));
    }
    return at;
}
#endif

template <class K>
void rank_row(const void* src, std::int32_t width, std::int32_t stride, void* out, std::intptr_t last_out,
              std::intptr_t first_feed, std::intptr_t last_feed) {
    const auto* s = static_cast<const unsigned char*>(src);
    auto* o = static_cast<unsigned char*>(out);
    constexpr int f = K::factor;
    const u64 mask = ipRightEdgeMasks64[((width + K::mask_bias) % 64) / 8];
    // The offsets make 1 to F words of the last group; a difference outside that (by 4, any
    // other difference) takes the whole group.
    std::intptr_t n = (last_feed - first_feed) / 8 + 1;
    if (n < 1 || n > f) n = f;
    store(o + last_out, last_entry<K>(static_cast<int>(n))(s + first_feed, stride, mask));
    std::intptr_t done = 0;
#ifdef IP_X86_VECTORS
    if constexpr (f == 2)
        if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2)
            done = pairs_avx2<K::rule>(s, stride, o, last_out);
#endif
    u64 w[f];
    for (std::intptr_t at = last_out - 8; at >= done; at -= 8) {
        const unsigned char* p = s + f * at;
        for (int j = 0; j < f; ++j) w[j] = K::word(p + 8 * j, stride);
        store(o + at, K::out(w));
    }
}

}  // namespace

extern "C" {

void ipRankRow2xAnyMM(IPWState*, const void* src, int32_t width, int32_t stride, void* out, intptr_t lo,
                      intptr_t ff, intptr_t lf, intptr_t) {
    rank_row<By2<1>>(src, width, stride, out, lo, ff, lf);
}
void ipRankRow2xTwoMM(IPWState*, const void* src, int32_t width, int32_t stride, void* out, intptr_t lo,
                      intptr_t ff, intptr_t lf, intptr_t) {
    rank_row<By2<2>>(src, width, stride, out, lo, ff, lf);
}
void ipRankRow2xThreeMM(IPWState*, const void* src, int32_t width, int32_t stride, void* out, intptr_t lo,
                        intptr_t ff, intptr_t lf, intptr_t) {
    rank_row<By2<3>>(src, width, stride, out, lo, ff, lf);
}
void ipRankRow2xAllMM(IPWState*, const void* src, int32_t width, int32_t stride, void* out, intptr_t lo,
                      intptr_t ff, intptr_t lf, intptr_t) {
    rank_row<By2<4>>(src, width, stride, out, lo, ff, lf);
}
void ipRankRow4xAnyMM(IPWState*, const void* src, int32_t width, int32_t stride, void* out, intptr_t lo,
                      intptr_t ff, intptr_t lf, intptr_t) {
    rank_row<By4<Any>>(src, width, stride, out, lo, ff, lf);
}
void ipRankRow4xAllMM(IPWState*, const void* src, int32_t width, int32_t stride, void* out, intptr_t lo,
                      intptr_t ff, intptr_t lf, intptr_t) {
    rank_row<By4<All>>(src, width, stride, out, lo, ff, lf);
}
void ipRankRow8xAnyMM(IPWState*, const void* src, int32_t width, int32_t stride, void* out, intptr_t lo,
                      intptr_t ff, intptr_t lf, intptr_t) {
    rank_row<By8<Any>>(src, width, stride, out, lo, ff, lf);
}
void ipRankRow8xAllMM(IPWState*, const void* src, int32_t width, int32_t stride, void* out, intptr_t lo,
                      intptr_t ff, intptr_t lf, intptr_t) {
    rank_row<By8<All>>(src, width, stride, out, lo, ff, lf);
}

}  // extern "C"
