// 64-bit horizontal subsampling kernels: one output row of the OR or the AND of every
// group of 2, 4 or 8 pixels of a source row, one 64-bit output word per step, and the
// right-edge masks of 64-bit row words.
//
// A 64-bit word at a byte offset holds the two 32-bit pixel words there; loaded as one
// little-endian value the first word is its low half. The kernels work on such values
// with plain 64-bit arithmetic, so any 64-bit processor runs them; the drivers still
// bracket them with the wide-kernel hooks like every other wide family. Where the
// byte-permute unit serves (AVX-512 with VBMI), all three factors make the whole row 64
// source bytes at a time under byte masks at its end; on a processor with only AVX2 the row
// is made 32 or 64 source bytes at a time, the 2x kernels by nibble tables, the 4x and 8x
// ones by byte compares on source dwords permuted so that their sign masks come out in the
// output's bit order, the last step under dword masks. On either unit the drivers hand the kernels all rows in
// one call: a call and a set-up per row cost as much as the row itself.
//
// The right-edge mask works on whole bytes, which in the 2x and 4x kernels would leave up
// to three (2x) or one (4x) output pixels past the width following source pixels at or
// past S. The last source word is therefore also cut at pixel S itself: every group is
// wholly below S or wholly at or past it (S is the factor times the output width), so the
// pixels past the width come out 0 for both rules.
#include "ipsubsample.h"

#include "i_sbsmp64.h"
#include "i_vector.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

extern "C" const uint64_t ipRightEdgeMasks64[8] = {
    0xFFFFFFFFFFFFFFFFull, 0x00000000FF000000ull, 0x00000000FFFF0000ull, 0x00000000FFFFFF00ull,
    0x00000000FFFFFFFFull, 0xFF000000FFFFFFFFull, 0xFFFF0000FFFFFFFFull, 0xFFFFFF00FFFFFFFFull,
};

namespace convpipe::ip {
namespace {

uint64_t load(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
void store(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Keeps pixels 0 to s - 1 of a 64-bit word (all when s is 0).
uint64_t pixel_mask(int s) {
    if (s == 0) return ~0ull;
    const uint32_t first = s >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> s);
    const uint32_t second = s <= 32 ? 0u : ~(0xFFFFFFFFu >> (s - 32));
    return uint64_t{second} << 32 | first;
}

// Two 32-bit output words (first, second) as one 64-bit word.
uint64_t join(uint32_t first, uint32_t second) { return uint64_t{second} << 32 | first; }

struct Or {
    static uint64_t pair(uint64_t x) { return x | x >> 1; }
    // Bits 3 and 7 of every byte: the OR of its low and its high nibble.
    static uint64_t nibbles(uint64_t x) {
        return ((x & 0x7777777777777777ull) + 0x7777777777777777ull) | x;
    }
    static uint64_t bytes(uint64_t x) {
        x |= x >> 4;
        x |= x >> 2;
        return x | x >> 1;
    }
};
struct And {
    static uint64_t pair(uint64_t x) { return x & x >> 1; }
    static uint64_t nibbles(uint64_t x) {
        return ((x & 0x7777777777777777ull) + 0x1111111111111111ull) & x;
    }
    static uint64_t bytes(uint64_t x) {
        x &= x >> 4;
        x &= x >> 2;
        return x & x >> 1;
    }
};

// The 32 pair results of one source word in pixel order, result 0 in bit 31.
template <class Op>
uint32_t pairs(uint64_t x) {
    x = Op::pair(x) & 0x5555555555555555ull;  // at each pair's second pixel
    x = x << 32 | x >> 32;                     // pixel 0 now in bit 63
    x = (x | x >> 1) & 0x3333333333333333ull;
    x = (x | x >> 2) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x >> 4) & 0x00FF00FF00FF00FFull;  // each 16-bit lane's eight results in its low byte
    x |= x >> 8;
    x &= 0x0000FFFF0000FFFFull;
    return static_cast<uint32_t>((x >> 16 | x) & 0xFFFFFFFFu);
}

// The 16 group-of-4 results of one source word in pixel order, result 0 in bit 15.
template <class Op>
uint32_t quads(uint64_t x) {
    uint64_t y = Op::nibbles(x) & 0x8888888888888888ull;
    y = ((y + 0x3838383838383838ull) & 0xC0C0C0C0C0C0C0C0ull) >> 6;  // byte: high group in bit 1
    y |= y >> 6;                                     // bytes 2k and 2k + 1 in the low nibble of 2k
    y &= 0x000F000F000F000Full;
    y |= y >> 12;                                    // each 32-bit half: its 8 results in the low byte,
    y &= 0x000000FF000000FFull;                      // its memory byte 3 (pixels 0-7) highest
    return static_cast<uint32_t>((y & 0xFF) << 8 | y >> 32);
}

// The 8 byte results of one source word in pixel order, result 0 in bit 7.
template <class Op>
uint32_t octets(uint64_t x) {
    const uint64_t t = Op::bytes(x) & 0x0101010101010101ull;
    // Gathers bit 0 of byte k to bit k of the top byte; memory bytes 3..0 hold groups 0-3
    // and bytes 7..4 groups 4-7, so the nibbles trade places.
    const auto g = static_cast<uint32_t>((t * 0x0102040810204080ull) >> 56);
    return (g & 0xFu) << 4 | g >> 4;
}

#ifdef IP_X86_VECTORS
#define IP_AVX2 __attribute__((target("avx2")))

IP_AVX2 inline __m256i load32(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Pairs by nibble tables: a nibble's two pair results (Rule 1 OR, 2 AND, 3 the first pixel),
// the first in bit 1, as the low nibble's (bits 0-1) and the high nibble's (bits 2-3) part
// of its byte's four results.
template <int Rule>
constexpr int pair_bits(int n) {
    const auto one = [](int a, int b) { return Rule == 1 ? a | b : Rule == 2 ? a & b : a; };
    return one(n >> 3 & 1, n >> 2 & 1) << 1 | one(n >> 1 & 1, n & 1);
}
template <int Rule>
IP_AVX2 inline __m256i pair_table(int shift) {
    // The same 16 entries in both lanes.
    return _mm256_broadcastsi128_si256(_mm_setr_epi8(
        static_cast<char>(pair_bits<Rule>(0) << shift), static_cast<char>(pair_bits<Rule>(1) << shift),
        static_cast<char>(pair_bits<Rule>(2) << shift), static_cast<char>(pair_bits<Rule>(3) << shift),
        static_cast<char>(pair_bits<Rule>(4) << shift), static_cast<char>(pair_bits<Rule>(5) << shift),
        static_cast<char>(pair_bits<Rule>(6) << shift), static_cast<char>(pair_bits<Rule>(7) << shift),
        static_cast<char>(pair_bits<Rule>(8) << shift), static_cast<char>(pair_bits<Rule>(9) << shift),
        static_cast<char>(pair_bits<Rule>(10) << shift), static_cast<char>(pair_bits<Rule>(11) << shift),
        static_cast<char>(pair_bits<Rule>(12) << shift), static_cast<char>(pair_bits<Rule>(13) << shift),
        static_cast<char>(pair_bits<Rule>(14) << shift), static_cast<char>(pair_bits<Rule>(15) << shift)));
}

// Each 16-bit lane of 32 source bytes as the output byte of its two bytes' results: memory
// byte 2 i + 1's in the high nibble, as a pixel word's memory byte 3 holds its pixels 0-7.
template <int Rule>
IP_AVX2 inline __m256i pair_lanes_avx2(__m256i x) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i r = _mm256_or_si256(_mm256_shuffle_epi8(pair_table<Rule>(0), _mm256_and_si256(x, low)),
                                      _mm256_shuffle_epi8(pair_table<Rule>(2), _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
    return _mm256_maddubs_epi16(r, _mm256_set1_epi16(0x1001));
}

// The pair results of `pairs` of the 8 source words of a and b, word i's in output word i.
// Lanes 0-3 of a source word are the output word's bytes 2, 3, 0 and 1; the pack leaves the
// four source quarters' outputs in the order a0, b0, a1, b1.
template <int Rule>
IP_AVX2 inline __m256i pair_block_avx2(__m256i a, __m256i b) {
    const __m256i packed = _mm256_packus_epi16(pair_lanes_avx2<Rule>(a), pair_lanes_avx2<Rule>(b));
    const __m256i order = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                           2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(packed, order), 0xD8);
}

// The pair results four or eight source words at a time: output bytes [0, result) of a
// row, result a multiple of 16 and at most out_bytes.
template <int Rule>
IP_AVX2 intptr_t pairs_avx2(const unsigned char* src, unsigned char* dst, intptr_t out_bytes) {
    intptr_t o = 0;
    for (; o + 32 <= out_bytes; o += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o),
                            pair_block_avx2<Rule>(load32(src + 2 * o), load32(src + 2 * o + 32)));
    if (o + 16 <= out_bytes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + o),
                         _mm256_castsi256_si128(pair_block_avx2<Rule>(load32(src + 2 * o), _mm256_setzero_si256())));
        o += 16;
    }
    return o;
}

// The flags of the groups of 4 and 8 are sign bits, gathered by byte sign masks (memory
// byte i at bit i) once the source dwords are permuted into the output's bit order.
//
// The output word half of 32 source bytes by 8: output bit q is the group of memory byte
// 4 (7 - q / 4) + q % 4, so the dwords are reversed. The compare's byte is all ones where
// the group comes out the other way than the rule's neutral: for OR where every pixel is 0,
// for AND where every pixel is 1.
template <bool IsOr>
IP_AVX2 inline uint32_t octet_half_avx2(__m256i v) {
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    const __m256i f = _mm256_cmpeq_epi8(v, IsOr ? _mm256_setzero_si256() : _mm256_set1_epi8(-1));
    return static_cast<uint32_t>(_mm256_movemask_epi8(f)) ^ (IsOr ? ~0u : 0u);
}

// The output word of 64 source bytes (a, b) by 8.
template <bool IsOr>
IP_AVX2 inline uint64_t octet_block_avx2(__m256i a, __m256i b) {
    return join(octet_half_avx2<IsOr>(a), octet_half_avx2<IsOr>(b));
}

// The output word of 32 source bytes by 4. Output bit 8 a + j of each 32-bit half is the
// group of memory byte 4 (3 - a) + j / 2 of the half's 16 source bytes, its low nibble for
// even j; the permute puts the bytes of output bits 0-15 and 32-47 in the low 8 bytes of
// the two lanes and those of bits 16-31 and 48-63 in the high 8, in order, so that
// unpacking the low- and the high-nibble flags byte by byte gives each half's sign masks.
// The flags are saturating or plain byte sums whose sign bit is the group: a high nibble
// not 0 (v + 0x70 reaches 0x80) or all ones (v - 0x70 does), a low nibble not 0 (+ 0x7F)
// or all ones (+ 0x71).
template <bool IsOr>
IP_AVX2 inline uint64_t quad_block_avx2(__m256i v) {
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(3, 2, 7, 6, 1, 0, 5, 4));
    const __m256i bias = _mm256_set1_epi8(0x70);
    const __m256i h = IsOr ? _mm256_adds_epu8(v, bias) : _mm256_subs_epu8(v, bias);
    const __m256i l = _mm256_add_epi8(_mm256_and_si256(v, _mm256_set1_epi8(0x0F)),
                                      _mm256_set1_epi8(IsOr ? 0x7F : 0x71));
    return join(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_unpacklo_epi8(l, h))),
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_unpackhi_epi8(l, h))));
}

// Groups of 4 or 8 made by the compares: output bytes [0, result) of a row, result a
// multiple of 8.
template <int F, bool IsOr>
IP_AVX2 intptr_t groups_avx2(const unsigned char* src, unsigned char* dst, intptr_t out_bytes) {
    static_assert(F == 4 || F == 8, "pairs have their own kernel");
    intptr_t o = 0;
    for (; o + 8 <= out_bytes; o += 8) {
        if constexpr (F == 8) store(dst + o, octet_block_avx2<IsOr>(load32(src + 8 * o), load32(src + 8 * o + 32)));
        else store(dst + o, quad_block_avx2<IsOr>(load32(src + 4 * o)));
    }
    return o;
}

// The first n bytes of 32 at p (n a multiple of 4, any sign), the rest 0; nothing past them
// is read.
IP_AVX2 inline __m256i load_first(const unsigned char* p, intptr_t n) {
    if (n >= 32) return load32(p);
    const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n > 0 ? n / 4 : 0)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), keep);
}

// Rows of w output pixels reduced by F on the 256-bit unit, as group_rows_avx512 makes them:
// every step before the last plain, the last from source bytes up to the row's last feed
// (the rest counting as 0) with its last output word cut at the width.
template <int F, int Rule>
IP_AVX2 void group_rows_avx2(const unsigned char* src, intptr_t ss, unsigned char* dst, intptr_t ds,
                             int32_t rows, int32_t w) {
    constexpr bool is_or = Rule == 1;
    constexpr intptr_t block = F == 2 ? 16 : 8;  // output bytes a step
    const intptr_t out_bytes = 8 * ((intptr_t{w} + 63) / 64);
    const intptr_t src_bytes = 8 * ((F * intptr_t{w} + 63) / 64);
    const intptr_t plain = (out_bytes - 1) / block * block;
    const intptr_t rest = src_bytes - F * plain;  // source bytes of the last step
    const uint64_t last_mask = pixel_mask(w % 64);
    const bool two_words = out_bytes - plain == 16;  // in the pairs' last step
    const auto cut = static_cast<long long>(last_mask);
    const __m128i keep = two_words ? _mm_set_epi64x(cut, -1) : _mm_set_epi64x(0, cut);
    for (int32_t y = 0; y < rows; ++y) {
        const unsigned char* s = src + y * ss;
        unsigned char* d = dst + y * ds;
        if constexpr (F == 2) {
            pairs_avx2<Rule>(s, d, plain);
            // Cut in the register: through memory, a 16-byte load after an 8-byte store to
            // the same place waits for the store.
            const __m128i last = _mm_and_si128(
                _mm256_castsi256_si128(pair_block_avx2<Rule>(load_first(s + 2 * plain, rest), _mm256_setzero_si256())), keep);
            if (two_words) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + plain), last);
            else _mm_storel_epi64(reinterpret_cast<__m128i*>(d + plain), last);
        } else {
            groups_avx2<F, is_or>(s, d, plain);
            const unsigned char* p = s + F * plain;
            const uint64_t word = F == 8 ? octet_block_avx2<is_or>(load_first(p, rest), load_first(p + 32, rest - 32))
                                         : quad_block_avx2<is_or>(load_first(p, rest));
            store(d + plain, word & last_mask);
        }
    }
}
#endif

#ifdef IP_X86_VECTORS
#define IP_PAIRS512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// The pair results of 64 source bytes, each 16-bit lane's eight in its low byte with the
// first in bit 7 (the lane's first pixel is its bit 15); the lanes' high bytes are left over.
template <int Rule>
IP_PAIRS512 inline __m512i pair_lanes(__m512i x) {
    const __m512i next = _mm512_srli_epi16(x, 1);
    const __m512i m55 = _mm512_set1_epi16(0x5555);
    // Ternary codes: 0xA8 is (a | b) & c, 0x80 a & b & c.
    __m512i y = Rule == 1   ? _mm512_ternarylogic_epi64(x, next, m55, 0xA8)
                : Rule == 2 ? _mm512_ternarylogic_epi64(x, next, m55, 0x80)
                            : _mm512_and_si512(next, m55);
    y = _mm512_ternarylogic_epi64(y, _mm512_srli_epi16(y, 1), _mm512_set1_epi16(0x3333), 0xA8);
    y = _mm512_ternarylogic_epi64(y, _mm512_srli_epi16(y, 2), _mm512_set1_epi16(0x0F0F), 0xA8);
    return _mm512_or_si512(y, _mm512_srli_epi16(y, 4));
}

// Output byte 4q + k is the low byte of lane 4q + (k ^ 2) of the 128 source bytes: a
// 32-bit source word's pairs fill the high half of its output word.
alignas(64) constexpr unsigned char pair_order[64] = {
    4,   6,   0,   2,   12,  14,  8,   10,  20,  22,  16,  18,  28,  30,  24,  26,
    36,  38,  32,  34,  44,  46,  40,  42,  52,  54,  48,  50,  60,  62,  56,  58,
    68,  70,  64,  66,  76,  78,  72,  74,  84,  86,  80,  82,  92,  94,  88,  90,
    100, 102, 96,  98,  108, 110, 104, 106, 116, 118, 112, 114, 124, 126, 120, 122,
};

IP_PAIRS512 inline __mmask64 first_bytes(intptr_t n) {
    return n >= 64 ? ~__mmask64{0} : n <= 0 ? __mmask64{0} : (__mmask64{1} << n) - 1;
}

// Where a row's last block lies and what of it is kept: the same for every row of a
// raster, so worked out once. A row reduced by F gives out_bytes (a multiple of 8) from
// source bytes [0, src_bytes), none past them read; its last output word is ANDed with
// last_mask. A block makes 64 (F = 2) or 64 / F output bytes from 64 F or 64 source bytes;
// blocks before the last go plain, the last, of 8 bytes up to a block, under byte masks.
struct RowShape {
    intptr_t plain;            // output bytes of the plain blocks
    intptr_t left;             // output bytes of the last block
    __mmask64 low, high;       // the last block's source bytes, first and second 64
    __mmask64 store;           // its output bytes
    uint64_t last_mask;
};

IP_PAIRS512 inline RowShape row_shape(int f, intptr_t out_bytes, intptr_t src_bytes, uint64_t last_mask) {
    const intptr_t block = f == 2 ? 64 : 64 / f;
    RowShape r{};
    r.plain = out_bytes > 0 ? (out_bytes - 1) / block * block : 0;
    r.left = out_bytes - r.plain;
    const intptr_t rest = src_bytes - f * r.plain;
    r.low = first_bytes(rest);
    r.high = first_bytes(rest - 64);
    r.store = first_bytes(r.left);
    r.last_mask = last_mask;
    return r;
}

// The 64 output bytes of 128 source bytes by 2 (a and b as loaded).
template <int Rule>
IP_PAIRS512 inline __m512i pair_block(__m512i a, __m512i b, __m512i order) {
    return _mm512_permutex2var_epi8(pair_lanes<Rule>(a), order, pair_lanes<Rule>(b));
}

template <int Rule>
IP_PAIRS512 inline void pair_row_avx512(const unsigned char* src, unsigned char* dst, const RowShape& r) {
    const __m512i order = _mm512_load_si512(pair_order);
    for (intptr_t o = 0; o < r.plain; o += 64)
        _mm512_storeu_si512(dst + o, pair_block<Rule>(_mm512_loadu_si512(src + 2 * o),
                                                      _mm512_loadu_si512(src + 2 * o + 64), order));
    if (r.left <= 0) return;
    const unsigned char* p = src + 2 * r.plain;
    const __m512i a = _mm512_maskz_loadu_epi8(r.low, p);
    // A last block of at most 32 output bytes has no second half to load.
    const __m512i b = r.high ? _mm512_maskz_loadu_epi8(r.high, p + 64) : _mm512_setzero_si512();
    const auto last = static_cast<__mmask8>(1u << (r.left / 8 - 1));
    const __m512i keep = _mm512_mask_set1_epi64(_mm512_set1_epi64(-1), last, static_cast<long long>(r.last_mask));
    _mm512_mask_storeu_epi8(dst + r.plain, r.store, _mm512_and_si512(pair_block<Rule>(a, b, order), keep));
}

// Groups of 4 and 8 go through byte flags: byte q of a permuted copy of the source is
// nonzero (OR) or 0xFF (AND) under its pattern exactly when the group that output bit q of a
// 64-bit word holds is, so the flag mask is the output word itself. Logical source byte k
// lies at memory byte k ^ 3.
// The output pixel at bit q of a 64-bit word; also the bit of pixel q.
constexpr int pixel_at_bit(int q) { return 8 * ((q / 8) ^ 3) + ((q % 8) ^ 7); }

struct GroupOrder {
    alignas(64) unsigned char bytes[2][64];  // by 4: of the block's first and second output word
    alignas(64) unsigned char nibbles[64];   // by 4: the group's half of its byte
    alignas(64) unsigned char octets[64];    // by 8
};
constexpr GroupOrder make_group_order() {
    GroupOrder g{};
    for (int q = 0; q < 64; ++q) {
        const int p = pixel_at_bit(q);
        for (int half = 0; half < 2; ++half)
            g.bytes[half][q] = static_cast<unsigned char>(32 * half + ((p / 2) ^ 3));
        g.nibbles[q] = p % 2 == 0 ? 0xF0 : 0x0F;
        g.octets[q] = static_cast<unsigned char>(p ^ 3);
    }
    return g;
}
constexpr GroupOrder group_order = make_group_order();

// The output word of the flags of `x` under `pattern`.
template <int Rule>
IP_PAIRS512 inline uint64_t flag_word(__m512i x, __m512i pattern) {
    if constexpr (Rule == 1) return _mm512_test_epi8_mask(x, pattern);
    const __m512i held = _mm512_ternarylogic_epi64(x, pattern, pattern, 0xF3);  // x | ~pattern
    return _mm512_cmpeq_epi8_mask(held, _mm512_set1_epi8(-1));
}

// Byte i of the result is byte order[i] of x. The zero-masking form: the plain one starts
// from an undefined register, which compilers take for a read of an uninitialised value.
IP_PAIRS512 inline __m512i permuted(const unsigned char* order, __m512i x) {
    return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, _mm512_load_si512(order), x);
}

// The output words of 64 source bytes by 4 (two) or by 8 (one, in w0).
template <int F, int Rule>
IP_PAIRS512 inline void flag_words(__m512i x, uint64_t& w0, uint64_t& w1) {
    if constexpr (F == 8) {
        w0 = flag_word<Rule>(permuted(group_order.octets, x), _mm512_set1_epi8(-1));
        w1 = 0;
    } else {
        const __m512i nib = _mm512_load_si512(group_order.nibbles);
        w0 = flag_word<Rule>(permuted(group_order.bytes[0], x), nib);
        w1 = flag_word<Rule>(permuted(group_order.bytes[1], x), nib);
    }
}

// A row reduced by 4 or 8 as pair_row_avx512 does by 2. The words are stored one by one:
// as a pair they would go through memory.
template <int F, int Rule>
IP_PAIRS512 inline void group_row_avx512(const unsigned char* src, unsigned char* dst, const RowShape& r) {
    constexpr intptr_t block = 64 / F;
    uint64_t w0 = 0, w1 = 0;
    for (intptr_t o = 0; o < r.plain; o += block) {
        flag_words<F, Rule>(_mm512_loadu_si512(src + F * o), w0, w1);
        store(dst + o, w0);
        if constexpr (F == 4) store(dst + o + 8, w1);
    }
    if (r.left <= 0) return;
    flag_words<F, Rule>(_mm512_maskz_loadu_epi8(r.low, src + F * r.plain), w0, w1);
    if (r.left == 8) {
        store(dst + r.plain, w0 & r.last_mask);
    } else {
        store(dst + r.plain, w0);
        store(dst + r.plain + 8, w1 & r.last_mask);
    }
}

// Rows of w output pixels reduced by F: the bytes of the F x kernels.
template <int F, int Rule>
IP_PAIRS512 void group_rows_avx512(const unsigned char* src, intptr_t ss, unsigned char* dst,
                                   intptr_t ds, int32_t rows, int32_t w) {
    const RowShape r = row_shape(F, 8 * ((intptr_t{w} + 63) / 64), 8 * ((F * intptr_t{w} + 63) / 64),
                                 pixel_mask(w % 64));
    for (int32_t y = 0; y < rows; ++y) {
        if constexpr (F == 2) pair_row_avx512<Rule>(src + y * ss, dst + y * ds, r);
        else group_row_avx512<F, Rule>(src + y * ss, dst + y * ds, r);
    }
}
#endif

// The whole row on the byte-permute unit: output pixels at or past S / F come out 0 as the
// source past the last feed is never loaded and the last word is cut at the width.
template <int F, class Op>
bool row_wide(const unsigned char* src, int32_t s, unsigned char* dst, intptr_t last_out,
              intptr_t last_feed) {
#ifdef IP_X86_VECTORS
    if (byte_permute_usable()) {
        constexpr int rule = std::is_same_v<Op, Or> ? 1 : 2;
        const RowShape r = row_shape(F, last_out + 8, last_feed + 8, pixel_mask((s / F) % 64));
        if constexpr (F == 2) pair_row_avx512<rule>(src, dst, r);
        else group_row_avx512<F, rule>(src, dst, r);
        return true;
    }
#endif
    (void)src, (void)s, (void)dst, (void)last_out, (void)last_feed;
    return false;
}

// Output bytes [0, result) of the whole words before the last, made on the vector unit; 0
// when it is the scalar one or the rule has no vector form.
template <int F, class Op>
intptr_t vector_start(const unsigned char* src, unsigned char* dst, intptr_t out_bytes) {
    if constexpr (F == 2) {
        return pair_words_vector(std::is_same_v<Op, Or> ? 1 : 2, src, dst, out_bytes);
    } else {
#ifdef IP_X86_VECTORS
        if (vector_unit() == VectorUnit::avx2) return groups_avx2<F, std::is_same_v<Op, Or>>(src, dst, out_bytes);
#endif
        (void)src, (void)dst, (void)out_bytes;
        return 0;
    }
}

// One output word from the F source words at p, the last `count` of them present, the
// word at index count - 1 ANDed with `mask`, the rest counting as zero words.
template <int F, class Op>
uint64_t make_word(const unsigned char* p, int count, uint64_t mask) {
    uint64_t w[F];
    for (int j = 0; j < F; ++j) w[j] = j < count ? load(p + 8 * j) : 0;
    w[count - 1] &= mask;
    if constexpr (F == 2) {
        return join(pairs<Op>(w[0]), pairs<Op>(w[1]));
    } else if constexpr (F == 4) {
        return join(quads<Op>(w[0]) << 16 | quads<Op>(w[1]), quads<Op>(w[2]) << 16 | quads<Op>(w[3]));
    } else {
        uint32_t first = 0, second = 0;
        for (int j = 0; j < 4; ++j) first = first << 8 | octets<Op>(w[j]);
        for (int j = 4; j < 8; ++j) second = second << 8 | octets<Op>(w[j]);
        return join(first, second);
    }
}

// The common frame: every output word before the last from its F full source words,
// then the last from the words between the first and the last feed, the word at the last
// feed masked. A group short of F words reads nothing past the last feed.
template <int F, class Op>
void kernel(const void* src, int32_t s, void* dst, intptr_t last_out, intptr_t first_feed,
            intptr_t last_feed) {
    const auto* sp = static_cast<const unsigned char*>(src);
    auto* dp = static_cast<unsigned char*>(dst);
    if (row_wide<F, Op>(sp, s, dp, last_out, last_feed)) return;
    constexpr int k = F == 2 ? 6 : F == 4 ? 4 : 0;
    const uint64_t mask = ipRightEdgeMasks64[((s + k) % 64) / 8] & pixel_mask(s % 64);
    for (intptr_t o = vector_start<F, Op>(sp, dp, last_out); o < last_out; o += 8)
        store(dp + o, make_word<F, Op>(sp + F * o, F, ~0ull));
    const int count = static_cast<int>((last_feed - first_feed) / 8 + 1);
    store(dp + last_out, make_word<F, Op>(sp + first_feed, count, mask));
}

}  // namespace

intptr_t pair_words_vector(int rule, const void* src, void* dst, intptr_t out_bytes) {
#ifdef IP_X86_VECTORS
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    if (byte_permute_usable()) {
        const RowShape r = row_shape(2, out_bytes, 2 * out_bytes, ~0ull);
        switch (rule) {
            case 1: pair_row_avx512<1>(s, d, r); break;
            case 2: pair_row_avx512<2>(s, d, r); break;
            default: pair_row_avx512<3>(s, d, r); break;
        }
        return out_bytes;
    }
    if (vector_unit() == VectorUnit::avx2) {
        switch (rule) {
            case 1: return pairs_avx2<1>(s, d, out_bytes);
            case 2: return pairs_avx2<2>(s, d, out_bytes);
            default: return pairs_avx2<3>(s, d, out_bytes);
        }
    }
#endif
    (void)rule, (void)src, (void)dst, (void)out_bytes;
    return 0;
}

bool group_rows_wide(int factor, int rule, const void* src, intptr_t ss, void* dst, intptr_t ds,
                     int32_t rows, int32_t w) {
#ifdef IP_X86_VECTORS
    using Rows = void (*)(const unsigned char*, intptr_t, unsigned char*, intptr_t, int32_t, int32_t);
    static constexpr Rows by512[3][3] = {
        {group_rows_avx512<2, 1>, group_rows_avx512<2, 2>, group_rows_avx512<2, 3>},
        {group_rows_avx512<4, 1>, group_rows_avx512<4, 2>, nullptr},
        {group_rows_avx512<8, 1>, group_rows_avx512<8, 2>, nullptr},
    };
    static constexpr Rows by256[3][3] = {
        {group_rows_avx2<2, 1>, group_rows_avx2<2, 2>, group_rows_avx2<2, 3>},
        {group_rows_avx2<4, 1>, group_rows_avx2<4, 2>, nullptr},
        {group_rows_avx2<8, 1>, group_rows_avx2<8, 2>, nullptr},
    };
    const Rows(*by)[3] = byte_permute_usable()                  ? by512
                         : vector_unit() == VectorUnit::avx2 ? by256
                                                              : nullptr;
    const int f = factor == 2 ? 0 : factor == 4 ? 1 : factor == 8 ? 2 : -1;
    if (!by || f < 0 || rule < 1 || rule > 3 || !by[f][rule - 1]) return false;
    by[f][rule - 1](static_cast<const unsigned char*>(src), ss, static_cast<unsigned char*>(dst), ds, rows, w);
    return true;
#else
    (void)factor, (void)rule, (void)src, (void)ss, (void)dst, (void)ds, (void)rows, (void)w;
    return false;
#endif
}

}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

void ipHorizOr2xMM(IPWState*, const void* src, int32_t s, void* dst, intptr_t g, intptr_t f,
                   intptr_t l) {
    kernel<2, Or>(src, s, dst, g, f, l);
}
void ipHorizAnd2xMM(IPWState*, const void* src, int32_t s, void* dst, intptr_t g, intptr_t f,
                    intptr_t l) {
    kernel<2, And>(src, s, dst, g, f, l);
}
void ipHorizOr4xMM(IPWState*, const void* src, int32_t s, void* dst, intptr_t g, intptr_t f,
                   intptr_t l) {
    kernel<4, Or>(src, s, dst, g, f, l);
}
void ipHorizAnd4xMM(IPWState*, const void* src, int32_t s, void* dst, intptr_t g, intptr_t f,
                    intptr_t l) {
    kernel<4, And>(src, s, dst, g, f, l);
}
void ipHorizOr8xMM(IPWState*, const void* src, int32_t s, void* dst, intptr_t g, intptr_t f,
                   intptr_t l) {
    kernel<8, Or>(src, s, dst, g, f, l);
}
void ipHorizAnd8xMM(IPWState*, const void* src, int32_t s, void* dst, intptr_t g, intptr_t f,
                    intptr_t l) {
    kernel<8, And>(src, s, dst, g, f, l);
}

}  // extern "C"
