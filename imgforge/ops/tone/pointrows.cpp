// The point operations' row kernels: a portable loop for each, and vector twins that do
// whole blocks (and, for bytes, the last part block under a mask) on the chosen unit.
#include "ops/tone/pointrows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ipshared/i_vector.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define POINT_X86 1
#define POINT_AVX2 __attribute__((target("avx2")))
#define POINT_BMI_AVX2 __attribute__((target("avx2,bmi")))
#define POINT_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#define POINT_AVX512_DOT __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni")))
#endif

namespace imgforge::tone {
namespace {

void map_bytes_portable(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint8_t (*tables)[256],
                        unsigned period) {
    if (period == 1) {
        const std::uint8_t* t = tables[0];
        for (std::size_t k = 0; k < n; ++k) d[k] = t[s[k]];
        return;
    }
    std::size_t k = 0;
    for (; k + period <= n; k += period)
        for (unsigned c = 0; c < period; ++c) d[k + c] = tables[c][s[k + c]];
    for (unsigned c = 0; k < n; ++k, ++c) d[k] = tables[c][s[k]];
}

void map_words_portable(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint16_t* table) {
    for (std::size_t k = 0; k < n; ++k) {
        std::uint16_t v;
        std::memcpy(&v, s + 2 * k, 2);
        v = table[v];
        std::memcpy(d + 2 * k, &v, 2);
    }
}

void threshold_bytes_portable(const std::uint8_t* s, std::uint8_t* d, std::size_t n, std::uint8_t level) {
    for (std::size_t x = 0; x < n; ++x) d[x] = s[x] > level ? 255 : 0;
}

void threshold_words_portable(const std::uint8_t* s, std::uint8_t* d, std::size_t n, std::uint16_t level) {
    for (std::size_t x = 0; x < n; ++x) {
        std::uint16_t v;
        std::memcpy(&v, s + 2 * x, 2);
        v = v > level ? 0xffff : 0;
        std::memcpy(d + 2 * x, &v, 2);
    }
}

void expand_bits_portable(const std::uint8_t* bits, std::uint8_t* d, std::size_t n, std::uint8_t off,
                          std::uint8_t on) {
    for (std::size_t x = 0; x < n; ++x) d[x] = (bits[x >> 3] >> (7 - (x & 7))) & 1u ? on : off;
}


// Contraction is off in the matrix's maths: a fused multiply-add would round a product and
// its sum once, not twice. (clang has no such attribute: the file is built with
// -ffp-contract=off there.)
#if defined(__clang__)
#define POINT_EXACT
#else
#define POINT_EXACT __attribute__((optimize("fp-contract=off")))
#endif

// Output row m (of three coefficients) for linear inputs x, y, z.
POINT_EXACT inline std::uint8_t matrix_output(const double* m, double o, unsigned x, unsigned y, unsigned z) {
    double t = o + m[0] * double(x);
    t = t + m[1] * double(y);
    t = t + m[2] * double(z);
    t = t > 0 ? t : 0;
    t = t < 255 ? t : 255;
    return std::uint8_t(t);
}

// How near a whole number, in 2^-16 steps, a folded sum is redone: its bound is 1.5 steps
// and a hair.
constexpr std::int32_t fold_near_steps = 2;

POINT_EXACT __attribute__((noinline)) void matrix_pixels_portable(const std::uint8_t* s, std::uint8_t* d,
                                                                         std::size_t n, const PixelMatrix& p) {
    const double* m = p.m;
    const double o = p.offset;
    for (std::size_t i = 0; i < n; ++i, s += 3, d += 3) {
        unsigned v[3] = {s[0], s[1], s[2]};
        if (p.in != nullptr)
            for (unsigned& x : v) x = p.in[x];
        if (p.reverse) std::swap(v[0], v[2]);
        std::uint8_t r[3];
        for (unsigned j = 0; j < 3; ++j) r[j] = matrix_output(m + 3 * j, o, v[0], v[1], v[2]);
        if (p.reverse) std::swap(r[0], r[2]);
        if (p.out != nullptr)
            for (std::uint8_t& x8 : r) x8 = p.out[x8];
        d[0] = r[0];
        d[1] = r[1];
        d[2] = r[2];
    }
}

// Grey pixels' outputs (see PixelMatrix::grey_stored) from the grey tables.
void fill_grey_stored(const std::uint8_t (*grey)[256], const std::uint8_t* out, std::uint8_t (*stored)[256]) {
    for (unsigned j = 0; j < 3; ++j)
        for (unsigned v = 0; v < 256; ++v) stored[j][v] = out != nullptr ? out[grey[j][v]] : grey[j][v];
}

#ifdef POINT_X86

// ---- AVX2 ----

POINT_AVX2 std::size_t threshold_bytes_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                            std::uint8_t level) {
    // Unsigned above as signed above once both sides have their top bit flipped.
    const __m256i flip = _mm256_set1_epi8(char(0x80)), l = _mm256_set1_epi8(char(level ^ 0x80));
    std::size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x)), flip);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_cmpgt_epi8(v, l));
    }
    return x;
}

POINT_AVX2 std::size_t threshold_words_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                            std::uint16_t level) {
    const __m256i flip = _mm256_set1_epi16(short(0x8000)), l = _mm256_set1_epi16(short(level ^ 0x8000));
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x)), flip);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * x), _mm256_cmpgt_epi16(v, l));
    }
    return x;
}

POINT_AVX2 std::size_t expand_bits_avx2(const std::uint8_t* bits, std::uint8_t* d, std::size_t n, std::uint8_t off,
                                        std::uint8_t on) {
    // 32 pixels from 4 bytes: each lane takes its pixel's byte, then tests its bit.
    const __m256i pick = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                          3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(std::int64_t(0x0102040810204080ull));
    const __m256i lo = _mm256_set1_epi8(char(off)), hi = _mm256_set1_epi8(char(on));
    std::size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        std::int32_t w;
        std::memcpy(&w, bits + x / 8, 4);
        const __m256i b = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(w), pick), bit);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_blendv_epi8(lo, hi, _mm256_cmpeq_epi8(b, bit)));
    }
    return x;
}

// Sixteen bytes from s through the tables of a period, byte j through table
// (phase + j) % period, by plain look-ups put together in a vector register as for 16-bit
// samples (permutes of whole 256-entry tables need AVX-512).
template <unsigned period, unsigned phase, std::size_t... j>
POINT_AVX2 inline __m128i look_up_sixteen(const std::uint8_t (*t)[256], const std::uint8_t* s,
                                          std::index_sequence<j...>) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const std::uint64_t w[2] = {std::uint64_t(_mm_cvtsi128_si64(v)), std::uint64_t(_mm_extract_epi64(v, 1))};
    __m128i r = _mm_setzero_si128();
    ((r = _mm_insert_epi8(r, t[(phase + j) % period][(w[j / 8] >> (8 * (j % 8))) & 0xff], int(j))), ...);
    return r;
}

// 16 * period bytes, a whole number of periods: piece q starts at phase 16 q % period.
template <unsigned period, std::size_t... q>
POINT_AVX2 inline void map_bytes_block(const std::uint8_t (*t)[256], const std::uint8_t* s, std::uint8_t* d,
                                       std::index_sequence<q...>) {
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * q),
                      look_up_sixteen<period, (16 * q) % period>(t, s + 16 * q, std::make_index_sequence<16>())),
     ...);
}

template <unsigned period>
POINT_AVX2 std::size_t map_bytes_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                      const std::uint8_t (*tables)[256]) {
    constexpr std::size_t block = 16 * period;
    std::size_t i = 0;
    for (; i + block <= n; i += block) map_bytes_block<period>(tables, s + i, d + i, std::make_index_sequence<period>());
    return i;
}

// One table a byte, 32 bytes at a time, by 16-entry shuffles: each of the table's sixteen
// rows shuffled by the low nibble, then a tree of fifteen blends picked by the bits of the
// high nibble, the lowest first (a blend reads the top bit of each byte, so the bit is
// shifted there; 16-bit shifts bring in only the byte's own lower bits). A fifth again as
// fast as summing the rows' differences, which takes an add and an XOR a shuffle.
POINT_AVX2 std::size_t map_bytes_shuffles_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                               const std::uint8_t* t) {
    __m256i row[16];
    for (int r = 0; r < 16; ++r)
        row[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * r)));
    const __m256i low = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i l = _mm256_and_si256(v, low);
        const __m256i bit4 = _mm256_slli_epi16(v, 3), bit5 = _mm256_slli_epi16(v, 2), bit6 = _mm256_slli_epi16(v, 1);
        __m256i c[8];
        for (int k = 0; k < 8; ++k)
            c[k] = _mm256_blendv_epi8(_mm256_shuffle_epi8(row[2 * k], l), _mm256_shuffle_epi8(row[2 * k + 1], l), bit4);
        for (int k = 0; k < 4; ++k) c[k] = _mm256_blendv_epi8(c[2 * k], c[2 * k + 1], bit5);
        for (int k = 0; k < 2; ++k) c[k] = _mm256_blendv_epi8(c[2 * k], c[2 * k + 1], bit6);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_blendv_epi8(c[0], c[1], v));
    }
    return i;
}

// Eight 16-bit samples from s through a table of 65536. Vector gathers lose to plain
// look-ups here (about half their speed); these take the indices by bit-field extracts from
// two general registers and put the results together in a vector register, so that
// neither the stores (one for eight) nor the integer unit limit the look-ups.
POINT_BMI_AVX2 inline __m128i look_up_eight(const std::uint16_t* t, const std::uint8_t* s) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const std::uint64_t w = std::uint64_t(_mm_cvtsi128_si64(v)), x = std::uint64_t(_mm_extract_epi64(v, 1));
    __m128i r = _mm_cvtsi32_si128(t[w & 0xffff]);
    r = _mm_insert_epi16(r, t[_bextr_u64(w, 16, 16)], 1);
    r = _mm_insert_epi16(r, t[_bextr_u64(w, 32, 16)], 2);
    r = _mm_insert_epi16(r, t[w >> 48], 3);
    r = _mm_insert_epi16(r, t[x & 0xffff], 4);
    r = _mm_insert_epi16(r, t[_bextr_u64(x, 16, 16)], 5);
    r = _mm_insert_epi16(r, t[_bextr_u64(x, 32, 16)], 6);
    return _mm_insert_epi16(r, t[x >> 48], 7);
}

POINT_BMI_AVX2 std::size_t map_words_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                          const std::uint16_t* table) {
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        // A row coming from memory is asked for 4 KB ahead: the hardware prefetcher alone
        // fell behind the look-ups (about 10 % slower here).
        _mm_prefetch(reinterpret_cast<const char*>(s + 2 * k + 4096), _MM_HINT_T0);
        const __m128i a = look_up_eight(table, s + 2 * k), b = look_up_eight(table, s + 2 * k + 16);
        const __m128i c = look_up_eight(table, s + 2 * k + 32), e = look_up_eight(table, s + 2 * k + 48);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * k), _mm256_setr_m128i(a, b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * k + 32), _mm256_setr_m128i(c, e));
    }
    for (; k + 8 <= n; k += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * k), look_up_eight(table, s + 2 * k));
    return k;
}

// ---- AVX-512 with byte permutes ----

inline std::uint64_t first_bytes(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// Bytes through the tables of a period: each table is four registers, its halves looked up
// by two-register permutes of the low seven bits and picked by the top bit; the lanes of
// each table are merged by the masks of the block's phase (64 bytes move the phase on by
// 64 % period).
template <unsigned period>
POINT_AVX512 inline __m512i look_up(const __m512i (&t)[period][4], const __mmask64 (&lanes)[period], __m512i v) {
    const __mmask64 high = _mm512_movepi8_mask(v);
    __m512i r = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(t[0][0], v, t[0][1]),
                                       _mm512_permutex2var_epi8(t[0][2], v, t[0][3]));
    for (unsigned c = 1; c < period; ++c) {
        const __m512i rc = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(t[c][0], v, t[c][1]),
                                                  _mm512_permutex2var_epi8(t[c][2], v, t[c][3]));
        r = _mm512_mask_blend_epi8(lanes[c], r, rc);
    }
    return r;
}

template <unsigned period>
POINT_AVX512 void map_bytes_avx512(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                   const std::uint8_t (*tables)[256]) {
    __m512i t[period][4];
    for (unsigned c = 0; c < period; ++c)
        for (unsigned q = 0; q < 4; ++q) t[c][q] = _mm512_loadu_si512(tables[c] + 64 * q);
    __mmask64 lanes[period][period];  // [phase][table]
    for (unsigned phase = 0; phase < period; ++phase)
        for (unsigned c = 0; c < period; ++c) {
            std::uint64_t m = 0;
            for (unsigned j = 0; j < 64; ++j)
                if ((phase + j) % period == c) m |= std::uint64_t{1} << j;
            lanes[phase][c] = m;
        }
    std::size_t i = 0;
    unsigned phase = 0;
    for (; i + 64 <= n; i += 64) {
        _mm512_storeu_si512(d + i, look_up<period>(t, lanes[phase], _mm512_loadu_si512(s + i)));
        phase = (phase + 64) % period;
    }
    if (i < n) {
        const __mmask64 k = first_bytes(n - i);
        _mm512_mask_storeu_epi8(d + i, k, look_up<period>(t, lanes[phase], _mm512_maskz_loadu_epi8(k, s + i)));
    }
}

POINT_AVX512 void threshold_bytes_avx512(const std::uint8_t* s, std::uint8_t* d, std::size_t n, std::uint8_t level) {
    const __m512i l = _mm512_set1_epi8(char(level));
    std::size_t x = 0;
    for (; x + 64 <= n; x += 64)
        _mm512_storeu_si512(d + x, _mm512_movm_epi8(_mm512_cmpgt_epu8_mask(_mm512_loadu_si512(s + x), l)));
    if (x < n) {
        const __mmask64 k = first_bytes(n - x);
        _mm512_mask_storeu_epi8(d + x, k, _mm512_movm_epi8(_mm512_cmpgt_epu8_mask(_mm512_maskz_loadu_epi8(k, s + x), l)));
    }
}

POINT_AVX512 void threshold_words_avx512(const std::uint8_t* s, std::uint8_t* d, std::size_t n, std::uint16_t level) {
    const __m512i l = _mm512_set1_epi16(short(level));
    std::size_t x = 0;
    for (; x + 32 <= n; x += 32)
        _mm512_storeu_si512(d + 2 * x, _mm512_movm_epi16(_mm512_cmpgt_epu16_mask(_mm512_loadu_si512(s + 2 * x), l)));
    if (x < n) {
        const __mmask32 k = __mmask32(first_bytes(n - x));
        _mm512_mask_storeu_epi16(d + 2 * x, k,
                                 _mm512_movm_epi16(_mm512_cmpgt_epu16_mask(_mm512_maskz_loadu_epi16(k, s + 2 * x), l)));
    }
}

POINT_AVX512 void expand_bits_avx512(const std::uint8_t* bits, std::uint8_t* d, std::size_t n, std::uint8_t off,
                                     std::uint8_t on) {
    // 64 pixels from 8 bytes: every 128-bit lane holds all 8, each byte takes its pixel's.
    alignas(64) std::uint8_t pick_bytes[64];
    for (unsigned j = 0; j < 64; ++j) pick_bytes[j] = std::uint8_t(j / 8);
    const __m512i pick = _mm512_load_si512(pick_bytes);
    const __m512i bit = _mm512_set1_epi64(std::int64_t(0x0102040810204080ull));
    const __m512i lo = _mm512_set1_epi8(char(off)), hi = _mm512_set1_epi8(char(on));
    std::size_t x = 0;
    for (; x + 64 <= n; x += 64) {
        std::int64_t w;
        std::memcpy(&w, bits + x / 8, 8);
        const __mmask64 set = _mm512_test_epi8_mask(_mm512_shuffle_epi8(_mm512_set1_epi64(w), pick), bit);
        _mm512_storeu_si512(d + x, _mm512_mask_blend_epi8(set, lo, hi));
    }
    if (x < n) {
        std::int64_t w = 0;
        std::memcpy(&w, bits + x / 8, (n - x + 7) / 8);
        const __mmask64 set = _mm512_test_epi8_mask(_mm512_shuffle_epi8(_mm512_set1_epi64(w), pick), bit);
        _mm512_mask_storeu_epi8(d + x, first_bytes(n - x), _mm512_mask_blend_epi8(set, lo, hi));
    }
}


// One pixel's outputs in stored order from its stored samples x, before `out`: grey ones
// (equal after `in`), whose outputs often lie on whole numbers, from the grey tables,
// others in doubles.
POINT_EXACT inline void pixel_outputs(const std::uint8_t* x, std::uint8_t* y, const PixelMatrix& p) {
    unsigned v[3];
    for (unsigned c = 0; c < 3; ++c) v[c] = p.in != nullptr ? p.in[x[c]] : x[c];
    const bool grey = v[0] == v[1] && v[1] == v[2];
    const unsigned first = p.reverse ? 2 : 0, last = 2 - first;
    for (unsigned j = 0; j < 3; ++j)
        y[p.reverse ? 2 - j : j] =
            grey ? p.grey[j][v[0]] : matrix_output(p.m + 3 * j, p.offset, v[first], v[1], v[last]);
}

// Where the fixed-point kernel's permutes take their bytes, for stored samples in order
// and reversed.
struct alignas(64) DotIndex {
    // Stored bytes 48 g .. 48 g + 47 of a step (from registers 0 and 1 for groups 0 and 1,
    // 1 and 2 after) as the 32-bit lanes (a, b, c, 127) of its pixels 16 g .. 16 g + 15.
    std::uint8_t spread[4][64];
    // The packed outputs back in stored order: step registers 0 and 2 from two of them, 1 in
    // two permutes (its bytes of the third output, `third`, from the third).
    std::uint8_t gather[4][64];
    std::uint64_t third;
    // The top halves of the 32-bit lanes of two registers, in the order of a signed pack.
    alignas(64) std::uint8_t high_words[64];
};
constexpr DotIndex make_dot_index(bool reverse) {
    DotIndex x{};
    for (unsigned g = 0; g < 4; ++g)
        for (unsigned i = 0; i < 16; ++i)
            for (unsigned c = 0; c < 4; ++c) {
                const unsigned sample = reverse && c < 3 ? 2 - c : c;
                x.spread[g][4 * i + c] = c == 3 ? 127 : std::uint8_t(48 * g + 3 * i + sample - (g < 2 ? 0 : 64));
            }
    // After the packs output j of pixel 16 g + 4 l + e lies in 128-bit lane l of pack g / 2
    // at byte 8 (g % 2) + 4 j + e for j < 2, of pack 2 at byte 4 g + e for j = 2.
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned t = 0; t < 64; ++t) {
            const unsigned at = 64 * r + t, pixel = at / 3, stored = at % 3, j = reverse ? 2 - stored : stored;
            const unsigned g = pixel / 16, l = pixel % 16 / 4, e = pixel % 4;
            const unsigned pack = j < 2 ? g / 2 : 2;
            const unsigned byte = 16 * l + e + (j < 2 ? 8 * (g % 2) + 4 * j : 4 * g);
            if (r == 0) x.gather[0][t] = std::uint8_t(byte + (pack == 2 ? 64 : 0));
            if (r == 2) x.gather[3][t] = std::uint8_t(byte + (pack == 2 ? 64 : 0));
            if (r == 1) {
                x.gather[1][t] = std::uint8_t(byte + (pack == 1 ? 64 : 0));
                x.gather[2][t] = std::uint8_t(byte);
                if (pack == 2) x.third |= std::uint64_t{1} << t;
            }
        }
    for (unsigned w = 0; w < 32; ++w) {
        const unsigned l = w / 8, e = w % 4, at = 4 * (4 * l + e) + 2 + (w % 8 >= 4 ? 64 : 0);
        x.high_words[2 * w] = std::uint8_t(at);
        x.high_words[2 * w + 1] = std::uint8_t(at + 1);
    }
    return x;
}
constexpr DotIndex dot_index[2] = {make_dot_index(false), make_dot_index(true)};

// The fixed-point matrix's constants (see prepare_matrix for its form). The tables and
// permute indices are read where they are used: made once a row into registers, they
// outnumber the 32 vector registers and went through the stack at every row's start.
struct DotMatrix {
    const DotIndex& index;
    const std::uint8_t* in;
    bool in_flipped;  // `in` gives the samples less 128 (a table given after preparing does not)
    const std::uint8_t* out;
    const std::uint8_t (*grey_stored)[256];
    __m512i high[3][2], low[3];
    __m512i fraction;    // the fraction bits from 2^10 steps up
    __m128i word_shift;  // the fraction bits left in the top halves
    // Where tables were given after the matrix was prepared.
    alignas(64) std::uint8_t own_grey[3][256];

    POINT_AVX512_DOT explicit DotMatrix(const PixelMatrix& p)
        : index(dot_index[p.reverse ? 1 : 0]),
          in(p.in != nullptr && p.in == p.dot_in_of ? p.dot_in : p.in),
          in_flipped(p.in != nullptr && p.in == p.dot_in_of),
          out(p.out),
          grey_stored(p.out == p.grey_out_of ? p.grey_stored : own_grey) {
        if (grey_stored == own_grey) fill_grey_stored(p.grey, p.out, own_grey);
        for (unsigned j = 0; j < 3; ++j) {
            for (unsigned h = 0; h < 2; ++h) high[j][h] = _mm512_set1_epi32(p.dot_high[j][h]);
            low[j] = _mm512_set1_epi32(p.dot_low[j]);
        }
        fraction = _mm512_set1_epi32(std::int32_t((std::uint32_t{1} << p.dot_shift) - 1024));
        word_shift = _mm_cvtsi32_si128(p.dot_shift - 16);
    }
};

// The top bit of every byte: a sample v as the signed byte v - 128.
[[gnu::always_inline]] POINT_AVX512_DOT inline __m512i byte_tops() { return _mm512_set1_epi8(char(0x80)); }

// v's bytes through a table of 256.
[[gnu::always_inline]] POINT_AVX512_DOT inline __m512i table_look_up(const std::uint8_t* table, __m512i v) {
    const __mmask64 one[1] = {~__mmask64{0}};
    const __m512i t[1][4] = {{_mm512_loadu_si512(table), _mm512_loadu_si512(table + 64), _mm512_loadu_si512(table + 128),
                              _mm512_loadu_si512(table + 192)}};
    return look_up<1>(t, one, v);
}

// The whole parts of the sums a and b as 16-bit lanes in the order of a signed pack: their
// top halves (exact: the sums stay inside 32 bits) shifted by the rest of the fraction.
[[gnu::always_inline]] POINT_AVX512_DOT inline __m512i whole_parts(const DotMatrix& k, __m512i a, __m512i b) {
    return _mm512_sra_epi16(_mm512_permutex2var_epi8(a, _mm512_load_si512(dot_index[0].high_words), b), k.word_shift);
}

// A step's 64 pixels after `in`, less 128, as the 32-bit lanes of signed bytes (a, b, c,
// 127), 16 pixels a register.
struct DotSpread {
    __m512i px[4];
};

// The first part of a step, from its 192 stored bytes. The kernel does it a step ahead:
// its table look-ups and permutes then run beside the products of the step before, not in
// front of its own (an sRGB row took a tenth less time).
[[gnu::always_inline]] POINT_AVX512_DOT inline DotSpread dot_spread(const DotMatrix& k, const std::uint8_t* from) {
    __m512i v[3];
    for (unsigned r = 0; r < 3; ++r) {
        v[r] = _mm512_loadu_si512(from + 64 * r);
        if (k.in != nullptr) v[r] = table_look_up(k.in, v[r]);
        if (!k.in_flipped) v[r] = _mm512_xor_si512(v[r], byte_tops());
    }
    const __mmask64 samples = 0x7777777777777777ull;
    DotSpread e;
    for (unsigned g = 0; g < 4; ++g)
        e.px[g] = _mm512_mask2_permutex2var_epi8(v[g < 2 ? 0 : 1], _mm512_load_si512(k.index.spread[g]), samples,
                                                 v[g < 2 ? 1 : 2]);
    return e;
}

// The rest of the step: x gets its outputs in stored order; returns the pixels whose
// outputs all lie off whole numbers (one bit a pixel). The others are put right after.
[[gnu::always_inline]] POINT_AVX512_DOT inline std::uint64_t dot_step(const DotMatrix& k, const DotSpread& e,
                                                                      __m512i (&x)[3]) {
    __m512i r[4][3];
    __mmask16 apart[4];  // a group's pixels whose outputs all lie off whole numbers
    for (unsigned g = 0; g < 4; ++g) {
        // The samples times 256 as words: (a, c) and (b, 127).
        const __m512i px = e.px[g], ac = _mm512_slli_epi16(px, 8);
        const __m512i b = _mm512_and_si512(px, _mm512_set1_epi32(std::int32_t(0xff00ff00u)));
        for (unsigned j = 0; j < 3; ++j) {
            // Products that need no shift of the sums between them, and no sum to start from.
            __m512i t = _mm512_madd_epi16(ac, k.high[j][0]);
            t = _mm512_dpwssd_epi32(t, b, k.high[j][1]);
            t = _mm512_dpbusd_epi32(t, k.low[j], px);
            // Each output's test under the mask of the one before: no sums of masks or of
            // fractions after (least fractions in vector lanes took longer).
            apart[g] = j == 0 ? _mm512_test_epi32_mask(t, k.fraction)
                              : _mm512_mask_test_epi32_mask(apart[g], t, k.fraction);
            r[g][j] = t;
        }
    }
    // Saturating packs limit the whole parts to 0 .. 255.
    const __m512i z0 = _mm512_packus_epi16(whole_parts(k, r[0][0], r[0][1]), whole_parts(k, r[1][0], r[1][1]));
    const __m512i z1 = _mm512_packus_epi16(whole_parts(k, r[2][0], r[2][1]), whole_parts(k, r[3][0], r[3][1]));
    const __m512i z2 = _mm512_packus_epi16(whole_parts(k, r[0][2], r[1][2]), whole_parts(k, r[2][2], r[3][2]));
    const DotIndex& d = k.index;
    x[0] = _mm512_permutex2var_epi8(z0, _mm512_load_si512(d.gather[0]), z2);
    x[1] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(z0, _mm512_load_si512(d.gather[1]), z1), d.third,
                                        _mm512_load_si512(d.gather[2]), z2);
    x[2] = _mm512_permutex2var_epi8(z1, _mm512_load_si512(d.gather[3]), z2);
    if (k.out != nullptr)
        for (unsigned q = 0; q < 3; ++q) x[q] = table_look_up(k.out, x[q]);
    return std::uint64_t(apart[0]) | std::uint64_t(apart[1]) << 16 | std::uint64_t(apart[2]) << 32 |
           std::uint64_t(apart[3]) << 48;
}

// (GCC 12 takes the undefined registers inside its own AVX-512 intrinsics for uninitialised.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The near pixels of a step one by one, from its stored bytes `kept` into y, where the
// step's outputs are: grey ones (samples equal after `in`; most near pixels are, often dark
// ones `in` makes black) through the tables `grey` (PixelMatrix::grey_stored), others in
// doubles. Scalar code on the same unit: a call to it leaves the vector
// registers, and the constants the steps hold in them, as they are.
POINT_EXACT POINT_AVX512_DOT __attribute__((noinline)) void fix_pixels(const std::uint8_t* kept, std::uint64_t near,
                                                                       std::uint8_t* y, const PixelMatrix& p,
                                                                       const std::uint8_t (*grey)[256]) {
    // The tables in locals and the samples in registers: the byte stores below may alias the
    // record, and would make each pixel load them again.
    const std::uint8_t* const in = p.in;
    const std::uint8_t* const out = p.out;
    const bool reverse = p.reverse;
    const std::uint8_t *const first = grey[reverse ? 2 : 0], *const last = grey[reverse ? 0 : 2];
    for (std::uint64_t e = near; e != 0; e &= e - 1) {
        const unsigned at = unsigned(__builtin_ctzll(e));
        const std::uint8_t* const x = kept + 3 * at;
        std::uint8_t* const w = y + 3 * at;
        unsigned a = x[0], b = x[1], c = x[2];
        if (in != nullptr) {
            a = in[a];
            b = in[b];
            c = in[c];
        }
        if (a == b && b == c) {
            w[0] = first[a];
            w[1] = grey[1][a];
            w[2] = last[a];
            continue;
        }
        if (reverse) std::swap(a, c);
        unsigned r[3];
        for (unsigned j = 0; j < 3; ++j) r[j] = matrix_output(p.m + 3 * j, p.offset, a, b, c);
        if (reverse) std::swap(r[0], r[2]);
        if (out != nullptr)
            for (unsigned& v : r) v = out[v];
        w[0] = std::uint8_t(r[0]);
        w[1] = std::uint8_t(r[1]);
        w[2] = std::uint8_t(r[2]);
    }
}

// Steps with near pixels, put right after a run of steps while their rows are still in the
// first caches: a branch on them inside the steps resolved only after the sums, and was
// mispredicted on pages with many (a ninth more time on 1555.007), and the grey tables in
// the vector step cost more than the scalar look-ups here. Where d is s, a step's stored
// bytes are kept before its outputs go over them.
struct NearSteps {
    // The steps of a run between two calls of put_right, and a row's last step after them:
    // with no call inside a run, the steps keep their constants in registers (a call in
    // their loop spilled them, and cost as much as the branch).
    static constexpr unsigned run = 32, size = run + 1;
    unsigned count = 0;
    const std::uint8_t* from[size];
    std::uint8_t* to[size];
    std::uint64_t near[size];
    alignas(64) std::uint8_t kept[size][192];

    POINT_AVX512_DOT void put_right(const DotMatrix& k, const PixelMatrix& p) {
        for (unsigned i = 0; i < count; ++i) fix_pixels(from[i], near[i], to[i], p, k.grey_stored);
        count = 0;
    }
};

// The 64 pixels of 192 bytes from `from` (spread as e) to `to`, those outside `valid` left
// as they come once the list is put right. Every step is listed, and the list moves on only
// past those with near pixels: no branch on them.
template <bool keep>
[[gnu::always_inline]] POINT_AVX512_DOT inline void one_step(const DotMatrix& k, const DotSpread& e,
                                                             const std::uint8_t* from, std::uint8_t* to,
                                                             std::uint64_t valid, NearSteps& list) {
    __m512i x[3];
    const std::uint64_t near = ~dot_step(k, e, x) & valid;
    const unsigned at = list.count;
    if constexpr (keep) {
        for (unsigned q = 0; q < 3; ++q)
            _mm512_store_si512(list.kept[at] + 64 * q, _mm512_loadu_si512(from + 64 * q));
        from = list.kept[at];
    }
    list.from[at] = from;
    list.to[at] = to;
    list.near[at] = near;
    for (unsigned q = 0; q < 3; ++q) _mm512_storeu_si512(to + 64 * q, x[q]);
    list.count = at + unsigned(near != 0);
}

// How far ahead of a step its row is asked for.
constexpr std::size_t dot_ahead_bytes = 4096;

// The steps of rows of at least 64 pixels; with `carry`, the spread of a row's first step
// is done in the last step of the row before (a single row leaves that test out of its
// loop). `keep` where d is s.
template <bool carry, bool keep>
[[gnu::always_inline]] POINT_AVX512_DOT inline void dot_rows(const DotMatrix& k, const PixelMatrix& p,
                                                             const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                                             std::size_t stride, std::size_t rows) {
    // A row's last step ends at its end, over pixels of the one before it, from stored bytes
    // kept before any step of the row writes (d may be s); the pixels it does again come out
    // the same. (Masked loads and stores at the end cost more: a masked store's whole vector
    // overlaps the next row's first load, in place, and stalls it.)
    alignas(64) std::uint8_t last[192];
    const std::size_t from_last = 3 * (n - 64);
    NearSteps list;
    // Each step's samples are spread before the step ahead of it is stored: a step's stored
    // bytes lie past those (the next row's past the row), and the last step's are the copy.
    DotSpread next = dot_spread(k, s);
    for (std::size_t r = 0; r < rows; ++r, s += stride, d += stride) {
        for (unsigned q = 0; q < 3; ++q) _mm512_store_si512(last + 64 * q, _mm512_loadu_si512(s + from_last + 64 * q));
        const bool more = carry && r + 1 < rows;
        std::size_t i = 0;
        while (i + 64 <= n) {
            for (const std::size_t end = std::min(n, i + 64 * NearSteps::run); i + 64 <= end; i += 64) {
                // A row coming from memory is asked for ahead (past its end, the next row's
                // start; as an address only, which a prefetch never faults on): with the
                // hardware prefetcher alone the steps waited on it (an A4 page took half as
                // long again).
                const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(s + 3 * i) + dot_ahead_bytes;
                for (unsigned q = 0; q < 3; ++q)
                    _mm_prefetch(reinterpret_cast<const char*>(ahead + 64 * q), _MM_HINT_T0);
                const DotSpread e = next;
                if (i + 128 <= n) next = dot_spread(k, s + 3 * (i + 64));
                else if (i + 64 < n) next = dot_spread(k, last);
                else if (more) next = dot_spread(k, s + stride);
                one_step<keep>(k, e, s + 3 * i, d + 3 * i, ~std::uint64_t{0}, list);
            }
            list.put_right(k, p);
        }
        if (i < n) {
            const DotSpread e = next;
            if (more) next = dot_spread(k, s + stride);
            // Apart from d the row's stored bytes stay where they are.
            one_step<keep>(k, e, keep ? last : s + from_last, d + from_last, ~std::uint64_t{0}, list);
        }
    }
    list.put_right(k, p);
}

// Sixty-four pixels a step, exactly, in 32-bit fixed point on the dot-product unit; pixels
// with an output near a whole number are put right after. Rows without padding between
// them are one row; between padded rows the spread of a row's first step is done in the
// step before it, as within a row, so a page of rows is one pipeline of steps.
POINT_AVX512_DOT void matrix_rows_avx512(const std::uint8_t* s, std::uint8_t* d, std::size_t n, std::size_t stride,
                                         std::size_t rows, const PixelMatrix& p) {
    if (n == 0 || rows == 0) return;
    if (stride == 3 * n) {
        n *= rows;
        rows = 1;
    }
    const DotMatrix k(p);
    if (n < 64) {
        // Through blocks of their own: nothing past a row is read or written.
        NearSteps list;
        for (std::size_t r = 0; r < rows; ++r, s += stride, d += stride) {
            alignas(64) std::uint8_t in[192] = {}, out[192];
            std::memcpy(in, s, 3 * n);
            one_step<false>(k, dot_spread(k, in), in, out, first_bytes(n), list);
            list.put_right(k, p);
            std::memcpy(d, out, 3 * n);
        }
        return;
    }
    if (s == d) {
        if (rows == 1) return dot_rows<false, true>(k, p, s, d, n, stride, rows);
        return dot_rows<true, true>(k, p, s, d, n, stride, rows);
    }
    if (rows == 1) return dot_rows<false, false>(k, p, s, d, n, stride, rows);
    dot_rows<true, false>(k, p, s, d, n, stride, rows);
}
#pragma GCC diagnostic pop

// n bytes through a 256-entry table (or copied where there is none), two at a time through
// its table of pairs.
__attribute__((target("avx2,bmi"))) void map_pairs_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                                         const std::uint8_t* table,
                                                         const std::vector<std::uint16_t>& pairs) {
    if (table == nullptr) {
        std::memcpy(d, s, n);
        return;
    }
    if (pairs.size() != 65536) {  // a matrix prepared before its tables were given
        const auto* t = reinterpret_cast<const std::uint8_t(*)[256]>(table);
        const std::size_t i = map_bytes_avx2<1>(s, d, n, t);
        return map_bytes_portable(s + i, d + i, n - i, t, 1);
    }
    const std::size_t words = n / 2, k = map_words_avx2(s, d, words, pairs.data());
    map_words_portable(s + 2 * k, d + 2 * k, words - k, pairs.data());
    if (n % 2 != 0) d[n - 1] = table[s[n - 1]];
}

// Eight pixels' 24 bytes from s as bytes 0 .. 15 of the low lane and 8 .. 23 of the high
// one.
POINT_AVX2 inline __m256i eight_pixels(const std::uint8_t* s) {
    return _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8)));
}

// Eight pixels a step in single precision with fused multiply-adds. The offset is lifted by
// 256, which puts outputs 0 .. 256 into the binade [256, 512) of 2^-15 steps: an output's
// integer part and fraction are then a shift and a mask of its float bits, not conversions
// (which share two pipes with the additions here). Lifted outputs below the binade, down
// to negative ones (whose bits are negative integers), all give bytes 0 once their bits
// are kept at least 0; those above give more than 255. An output whose fraction lies
// within the error bound of a whole number is redone in doubles. Matrices with `in` take
// the folded kernel below. With no byte permutes `out` takes plain look-ups of two samples
// at once, a block's outputs after the block, so that the table does not hold up the vector
// steps (and d may be s). Grey pixels and pixels with an output near a whole number are put
// right one by one before `out`.
POINT_EXACT __attribute__((target("avx2,fma,bmi"))) void matrix_pixels_avx2(const std::uint8_t* s, std::uint8_t* d,
                                                                             std::size_t n, const PixelMatrix& p) {
    constexpr std::size_t block = 256;
    alignas(32) std::uint8_t out[3 * block + 16];
    // The eight pixels of a step sit as bytes 0 .. 15 and 8 .. 23 of the lanes: sample c of
    // pixel k of the low lane is byte 3k + c, of the high lane 3k + 4 + c. Input j goes
    // into the low byte of 32-bit lane k; after the packs output j of pixel k is byte
    // 4j + k of each lane.
    alignas(32) std::int8_t pick[3][32];
    alignas(16) std::int8_t order[16];
    for (unsigned j = 0; j < 3; ++j)
        for (unsigned half = 0; half < 2; ++half)
            for (unsigned k = 0; k < 4; ++k) {
                const unsigned c = p.reverse ? 2 - j : j;
                for (unsigned q = 0; q < 4; ++q)
                    pick[j][16 * half + 4 * k + q] = q == 0 ? std::int8_t(3 * k + 4 * half + c) : std::int8_t(-128);
                order[3 * k + c] = std::int8_t(4 * j + k);
            }
    for (unsigned q = 12; q < 16; ++q) order[q] = -128;
    __m256i to_in[3];
    for (unsigned j = 0; j < 3; ++j) to_in[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(pick[j]));
    const __m256i to_together = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(order)));
    __m256 m[9];
    for (unsigned k = 0; k < 9; ++k) m[k] = _mm256_set1_ps(float(p.m[k]));
    const __m256 o = _mm256_set1_ps(p.lifted_offset);
    // Bits less those of the lift, plus the bound: (output + bound) in 2^-15 steps.
    const __m256i unlift = _mm256_set1_epi32(p.unlift_bits);
    const __m256i fraction = _mm256_set1_epi32(0x7fff), zero = _mm256_setzero_si256();
    const __m256i span = _mm256_set1_epi32(2 * p.near_steps);
    const unsigned first = p.reverse ? 2 : 0, last = 2 - first;

    for (std::size_t at = 0; at < n; at += block) {
        const std::size_t count = std::min(block, n - at), steps = count / 8;
        const std::uint8_t* const from = s + 3 * at;
        // d may be s: the block's outputs go to d after all its samples are read.
        for (std::size_t step = 0; step < steps; ++step) {
            const std::size_t i = 8 * step;
            const __m256i v = eight_pixels(from + 3 * i);
            const __m256i ia = _mm256_shuffle_epi8(v, to_in[0]), ib = _mm256_shuffle_epi8(v, to_in[1]),
                          ic = _mm256_shuffle_epi8(v, to_in[2]);
            const unsigned equal = unsigned(_mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_and_si256(_mm256_cmpeq_epi32(ia, ib), _mm256_cmpeq_epi32(ib, ic)))));
            const __m256 a = _mm256_cvtepi32_ps(ia), b = _mm256_cvtepi32_ps(ib), c = _mm256_cvtepi32_ps(ic);
            __m256i r[3], f[3];
            for (unsigned j = 0; j < 3; ++j) {
                const __m256 lifted =
                    _mm256_fmadd_ps(m[3 * j + 2], c, _mm256_fmadd_ps(m[3 * j + 1], b, _mm256_fmadd_ps(m[3 * j], a, o)));
                const __m256i t = _mm256_add_epi32(_mm256_max_epi32(_mm256_castps_si256(lifted), zero), unlift);
                r[j] = _mm256_srai_epi32(t, 15);
                f[j] = _mm256_and_si256(t, fraction);
            }
            // An output whose (output + bound) has a fraction under twice the bound has a
            // whole number within the bound. Outputs off the binade saturate in the packs
            // alike either side of one; their fractions flag a few pixels needlessly.
            const __m256i least = _mm256_min_epu32(f[0], _mm256_min_epu32(f[1], f[2]));
            const unsigned near =
                unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(span, least)))) & ~equal;
            const __m256i t = _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[2]));
            const __m256i together = _mm256_shuffle_epi8(t, to_together);
            std::uint8_t* w = out + 3 * i;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm256_castsi256_si128(together));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 12), _mm256_extracti128_si256(together, 1));
            if ((equal | near) != 0) {
                alignas(32) std::uint8_t kept[32];
                _mm256_store_si256(reinterpret_cast<__m256i*>(kept), v);
                for (unsigned k = equal | near; k != 0; k &= k - 1) {
                    const unsigned e = unsigned(__builtin_ctz(k));
                    const std::uint8_t* x = kept + 3 * e + (e < 4 ? 0 : 8);
                    std::uint8_t* y = w + 3 * e;
                    if (equal >> e & 1) {
                        for (unsigned j = 0; j < 3; ++j) y[p.reverse ? 2 - j : j] = p.grey[j][x[0]];
                    } else {
                        for (unsigned j = 0; j < 3; ++j)
                            y[p.reverse ? 2 - j : j] = matrix_output(p.m + 3 * j, p.offset, x[first], x[1], x[last]);
                    }
                }
            }
        }
        for (std::size_t i = 8 * steps; i < count; ++i) {
            const unsigned x[3] = {from[3 * i], from[3 * i + 1], from[3 * i + 2]};
            for (unsigned j = 0; j < 3; ++j)
                out[3 * i + (p.reverse ? 2 - j : j)] = matrix_output(p.m + 3 * j, p.offset, x[first], x[1], x[last]);
        }
        map_pairs_avx2(out, d + 3 * at, 3 * count, p.out, p.out_pairs);
    }
}

// With `in` given, its look-ups fold into the matrix: entry v of stored sample c's table
// holds that sample's three products (the first sample's with the offset) in 2^-16 steps,
// lanes in stored output order, and the first two samples' entries are summed into one
// table indexed by both, so a pixel is two look-ups of 16 bytes and an add in place of
// three byte look-ups and the matrix. Why a sum whose fraction is at least 2 near_steps
// truncates as the double one does: the double path forms t0 = o + m0 a, then t0 + m1 b,
// then + m2 c, and the entries round exactly the doubles t0, m1 b and m2 c, each to within
// half a step, so the integer sum (less the near_steps added into the first sample's
// entries) lies within 1.5 steps of t0 + m1 b + m2 c. The double sums differ from that by
// their two roundings, each half an ulp of a value below 2^15 (rows reach below 32000,
// else no vector kernel runs), under 2^-21 steps. So the double result lies within 1.6
// steps of the unbiased sum; where that sum is 2 steps or more from every whole number,
// the double result lies between the same whole numbers and truncates to the sum's whole
// part; limiting to 0 .. 255 (the packs' saturation) commutes with it, 0 and 255 being
// whole. Sums below 2^15 + 3 in steps of 2^-16 fit in 32 bits. The fourth lane holds half
// a step, never near.
POINT_EXACT POINT_BMI_AVX2 void matrix_folded_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                                   const PixelMatrix& p) {
    constexpr std::size_t block = 256;
    alignas(32) std::uint8_t out[3 * block + 16];
    // Pixels k and k + 4 share a register; after the packs lane h holds pixels 4h .. 4h + 3
    // in four bytes each, the fourth dropped here.
    const __m256i to_together =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    const __m256i fraction = _mm256_set1_epi32(0xffff), span = _mm256_set1_epi32(2 * fold_near_steps);
    const std::int32_t* const fold = p.in_fold.data();
    const FoldEntry* const pairs = p.in_fold_pairs.data();
    const auto entry = [fold](unsigned c, std::size_t v) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(fold + 4 * (256 * c + v)));
    };
    // Samples 0 and 1 of a pixel as one 16-bit index (low byte first) into their summed entries.
    const auto pair_entry = [pairs](const std::uint8_t* q) {
        std::uint16_t w;
        std::memcpy(&w, q, 2);
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs[w].lane));
    };
    const unsigned first = p.reverse ? 2 : 0, last = 2 - first;
    for (std::size_t at = 0; at < n; at += block) {
        const std::size_t count = std::min(block, n - at), steps = count / 8;
        const std::uint8_t* const from = s + 3 * at;
        for (std::size_t step = 0; step < steps; ++step) {
            const std::uint8_t* const x = from + 24 * step;
            __m128i sum[8];
            for (unsigned k = 0; k < 8; ++k) sum[k] = _mm_add_epi32(pair_entry(x + 3 * k), entry(2, x[3 * k + 2]));
            __m256i r[4], near[4];
            for (unsigned k = 0; k < 4; ++k) {
                const __m256i t = _mm256_setr_m128i(sum[k], sum[k + 4]);
                r[k] = _mm256_srai_epi32(t, 16);
                near[k] = _mm256_cmpgt_epi32(span, _mm256_and_si256(t, fraction));
            }
            const __m256i t = _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[3]));
            const __m256i together = _mm256_shuffle_epi8(t, to_together);
            std::uint8_t* const w = out + 24 * step;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm256_castsi256_si128(together));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 12), _mm256_extracti128_si256(together, 1));
            const __m256i any = _mm256_or_si256(_mm256_or_si256(near[0], near[1]), _mm256_or_si256(near[2], near[3]));
            if (_mm256_testz_si256(any, any)) continue;
            // The few pixels near a whole number, from their stored samples (d is written
            // only after the block); grey ones, whose outputs are often whole, from the grey
            // tables.
            unsigned flagged = 0;
            for (unsigned k = 0; k < 4; ++k) {
                const unsigned lanes = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(near[k])));
                flagged |= unsigned((lanes & 7) != 0) << k | unsigned((lanes & 0x70) != 0) << (k + 4);
            }
            for (; flagged != 0; flagged &= flagged - 1) {
                const unsigned e = unsigned(__builtin_ctz(flagged));
                pixel_outputs(x + 3 * e, w + 3 * e, p);
            }
        }
        for (std::size_t i = 8 * steps; i < count; ++i) {
            unsigned v[3];
            for (unsigned c = 0; c < 3; ++c) v[c] = p.in[from[3 * i + c]];
            for (unsigned j = 0; j < 3; ++j)
                out[3 * i + (p.reverse ? 2 - j : j)] = matrix_output(p.m + 3 * j, p.offset, v[first], v[1], v[last]);
        }
        map_pairs_avx2(out, d + 3 * at, 3 * count, p.out, p.out_pairs);
    }
}

#endif

}  // namespace

PointPath point_path() {
    static const PointPath path = convpipe::ip::byte_permute_usable()                          ? PointPath::avx512
                                  : convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 ? PointPath::avx2
                                                                                                : PointPath::portable;
    return path;
}

std::vector<PointPath> point_paths() {
    std::vector<PointPath> paths = {PointPath::portable};
    if (convpipe::ip::avx2_usable()) paths.push_back(PointPath::avx2);
    if (convpipe::ip::byte_permute_usable()) paths.push_back(PointPath::avx512);
    return paths;
}

void map_bytes(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint8_t (*tables)[256],
               unsigned period, PointPath path) {
#ifdef POINT_X86
    if (path == PointPath::avx512) {
        switch (period) {
        case 1: return map_bytes_avx512<1>(s, d, n, tables);
        case 2: return map_bytes_avx512<2>(s, d, n, tables);
        case 3: return map_bytes_avx512<3>(s, d, n, tables);
        case 4: return map_bytes_avx512<4>(s, d, n, tables);
        default: break;
        }
    }
    std::size_t i = 0;
    if (path == PointPath::avx2) {
        switch (period) {
        case 1: i = map_bytes_shuffles_avx2(s, d, n, tables[0]); break;
        case 2: i = map_bytes_avx2<2>(s, d, n, tables); break;
        case 3: i = map_bytes_avx2<3>(s, d, n, tables); break;
        case 4: i = map_bytes_avx2<4>(s, d, n, tables); break;
        default: break;
        }
    }
    // i is a whole number of periods: the rest starts at table 0.
    map_bytes_portable(s + i, d + i, n - i, tables, period);
#else
    (void)path;
    map_bytes_portable(s, d, n, tables, period);
#endif
}

void map_words(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint16_t* table, PointPath path) {
    std::size_t k = 0;
#ifdef POINT_X86
    static const bool bmi = __builtin_cpu_supports("bmi") != 0;
    if (path != PointPath::portable && bmi) k = map_words_avx2(s, d, n, table);
#else
    (void)path;
#endif
    map_words_portable(s + 2 * k, d + 2 * k, n - k, table);
}

void threshold_bytes(const std::uint8_t* s, std::uint8_t* d, std::size_t n, int level, PointPath path) {
    // A level past 255 compares alike to 255: no byte lies above either.
    if (level < 0) {
        std::memset(d, 255, n);
        return;
    }
    const std::uint8_t l = std::uint8_t(std::min(level, 255));
    std::size_t x = 0;
#ifdef POINT_X86
    if (path == PointPath::avx512) return threshold_bytes_avx512(s, d, n, l);
    if (path == PointPath::avx2) x = threshold_bytes_avx2(s, d, n, l);
#else
    (void)path;
#endif
    threshold_bytes_portable(s + x, d + x, n - x, l);
}

void threshold_words(const std::uint8_t* s, std::uint8_t* d, std::size_t n, int level, PointPath path) {
    if (level < 0) {
        std::memset(d, 255, 2 * n);
        return;
    }
    const std::uint16_t l = std::uint16_t(std::min(level, 0xffff));
    std::size_t x = 0;
#ifdef POINT_X86
    if (path == PointPath::avx512) return threshold_words_avx512(s, d, n, l);
    if (path == PointPath::avx2) x = threshold_words_avx2(s, d, n, l);
#else
    (void)path;
#endif
    threshold_words_portable(s + 2 * x, d + 2 * x, n - x, l);
}

void expand_bits(const std::uint8_t* bits, std::uint8_t* d, std::size_t n, std::uint8_t off, std::uint8_t on,
                 PointPath path) {
    std::size_t x = 0;
#ifdef POINT_X86
    if (path == PointPath::avx512) return expand_bits_avx512(bits, d, n, off, on);
    if (path == PointPath::avx2) x = expand_bits_avx2(bits, d, n, off, on);
#else
    (void)path;
#endif
    expand_bits_portable(bits + x / 8, d + x, n - x, off, on);
}

namespace {

// How far, in steps of the fixed-point form, its sums may lie from the exact ones: half a
// step for the rounded offset and for each of the 765 sample units of the rounded
// coefficients (383), and far less than one more for the double sums' own roundings. Lifted
// by that and by less than 256 more, a sum whose fraction is at least 2^10 steps has the
// exact and the double results strictly between the same whole numbers: both truncate to
// its whole part, and limiting to 0 .. 255 (the packs' saturation) commutes with that. The
// kernel redoes the others.
constexpr std::int64_t dot_lift = 384;

// The fixed-point form in 2^-shift steps where it fits: each coefficient inside 24 signed
// bits, every sum inside 32 bits (false else, and for a NaN). The kernel's sums wrap at 32
// bits on the way, so that only the last must fit.
bool fill_dot_form(PixelMatrix& p, int shift) {
    for (unsigned j = 0; j < 3; ++j) {
        std::int64_t w[4];
        double reach = 0;
        for (unsigned c = 0; c < 4; ++c) {
            const double v = std::ldexp(c < 3 ? p.m[3 * j + c] : p.offset, shift);
            if (!(std::fabs(v) < 0x1p40)) return false;
            w[c] = std::llround(v) + (c == 3 ? dot_lift : 0);
            reach += std::fabs(double(w[c])) * (c < 3 ? 255 : 1);
        }
        if (!(reach < 0x1p31 - 128)) return false;  // with the fourth's lift of up to 126 more
        // The samples less 128 take 128 times each coefficient off, which the fourth puts
        // back with the offset: its 127 times the least whole number that reaches their sum.
        std::int64_t start = w[3];
        for (unsigned c = 0; c < 3; ++c) start += 128 * w[c];
        w[3] = start >= 0 ? (start + 126) / 127 : -(-start / 127);
        std::uint32_t high[4], low = 0;
        for (unsigned c = 0; c < 4; ++c) {
            if (w[c] < -(std::int64_t{1} << 23) || w[c] >= std::int64_t{1} << 23) return false;
            const std::int64_t l = w[c] & 255;
            high[c] = std::uint32_t((w[c] - l) / 256) & 0xffff;
            low |= std::uint32_t(l) << (8 * c);
        }
        p.dot_high[j][0] = std::int32_t(high[0] | high[2] << 16);
        p.dot_high[j][1] = std::int32_t(high[1] | high[3] << 16);
        p.dot_low[j] = std::int32_t(low);
    }
    p.dot_shift = shift;
    return true;
}

// Entry w: the bytes of w (low first, as x86 stores it) each through the table.
void fill_pairs(const std::uint8_t* table, std::vector<std::uint16_t>& pairs) {
    if (table == nullptr) return pairs.clear();
    pairs.resize(65536);
    for (unsigned high = 0; high < 256; ++high) {
        const unsigned top = unsigned(table[high]) << 8;
        std::uint16_t* row = pairs.data() + 256 * high;
        for (unsigned low = 0; low < 256; ++low) row[low] = std::uint16_t(top | table[low]);
    }
}


// Whether the AVX-512 fixed-point kernel takes the matrix.
bool dot_kernel(const PixelMatrix& p) {
#ifdef POINT_X86
    static const bool dot = __builtin_cpu_supports("avx512vnni") != 0;
    return dot && p.dot_shift > 0;
#else
    (void)p;
    return false;
#endif
}

POINT_EXACT void prepare(PixelMatrix& p, bool every_path, PointPath path) {
    for (unsigned j = 0; j < 3; ++j)
        for (unsigned v = 0; v < 256; ++v) p.grey[j][v] = matrix_output(p.m + 3 * j, p.offset, v, v, v);
    fill_grey_stored(p.grey, p.out, p.grey_stored);
    p.grey_out_of = p.out;
    p.dot_in_of = p.in;
    if (p.in != nullptr)
        for (unsigned v = 0; v < 256; ++v) p.dot_in[v] = std::uint8_t(p.in[v] ^ 0x80);
    // The finest steps that fit.
    p.dot_shift = 0;
    for (int shift = 30; shift >= 16 && !fill_dot_form(p, shift); --shift) {
    }
#ifdef POINT_X86
    // The AVX2 kernels' tables (a megabyte with `in`), where they may run.
    static const bool avx2_unit = convpipe::ip::avx2_usable();
    const bool avx2 = avx2_unit && (every_path || path == PointPath::avx2 ||
                                    (path == PointPath::avx512 && !dot_kernel(p)));
    fill_pairs(avx2 ? p.out : nullptr, p.out_pairs);
#else
    (void)every_path;
    (void)path;
    constexpr bool avx2 = false;
#endif
    // reach is the most a row can reach. Matrices past the range of the AVX2 kernels' check
    // and 16-bit packs take the portable loop.
    double reach = 0;
    bool finite = std::isfinite(p.offset);
    for (unsigned j = 0; j < 3; ++j) {
        double r = std::fabs(p.offset);
        for (unsigned k = 0; k < 3; ++k) {
            finite = finite && std::isfinite(p.m[3 * j + k]);
            r += 255 * std::fabs(p.m[3 * j + k]);
        }
        reach = std::max(reach, r);
    }
    const bool in_range = finite && reach < 32000;
    // The AVX2 kernel's bound on its single-precision outputs against the double sums: the
    // coefficients rounded to float, the lifted offset rounded, two partial fused sums
    // rounded within lift + reach and the last within the binade, and the double sums'
    // own roundings. near_steps is past it, in 2^-15 steps.
    constexpr double lift = 256;
    const auto half_step = [](double v) { return v > 0 ? std::ldexp(1.0, std::ilogb(v) - 24) : 0.0; };
    double bound = (reach - std::fabs(p.offset)) * 0x1p-24 + half_step(std::fabs(p.offset + lift)) +
                   2 * half_step((lift + reach) * (1 + 0x1p-20)) + 0x1p-16 + reach * 0x1p-50;
    bound *= 1 + 0x1p-20;
    const double steps = std::ldexp(bound, 15);
    p.near_steps = 0;
    if (in_range && steps < 4096) {
        p.near_steps = std::int32_t(steps) + 1;
        p.lifted_offset = float(p.offset + lift);
        const float lift_f = float(lift);
        std::int32_t lift_bits;
        std::memcpy(&lift_bits, &lift_f, sizeof lift_bits);
        p.unlift_bits = p.near_steps - lift_bits;
    }
    // The folded tables: products in doubles, rounded once to 2^-16 steps.
    p.in_fold.clear();
    p.in_fold_pairs.clear();
    if (avx2 && p.in != nullptr && in_range) {
        p.in_fold.resize(3 * 256 * 4);
        for (unsigned c = 0; c < 3; ++c)
            for (unsigned v = 0; v < 256; ++v) {
                std::int32_t* e = p.in_fold.data() + 4 * (256 * c + v);
                for (unsigned q = 0; q < 3; ++q) {
                    const unsigned j = p.reverse ? 2 - q : q, k = p.reverse ? 2 - c : c;
                    double t = p.m[3 * j + k] * double(p.in[v]);
                    if (c == 0) t = p.offset + t;
                    e[q] = std::int32_t(std::llround(std::ldexp(t, 16))) + (c == 0 ? fold_near_steps : 0);
                }
                e[3] = c == 0 ? 0x8000 : 0;
            }
        // The first two samples' entries summed, the same integers as their two look-ups
        // added: a pixel is then two look-ups. Each entry is written once (no zeroing first).
        p.in_fold_pairs.resize(65536);
        for (unsigned high = 0; high < 256; ++high) {
            const std::int32_t* h = p.in_fold.data() + 4 * (256 + high);
            for (unsigned low = 0; low < 256; ++low) {
                const std::int32_t* l = p.in_fold.data() + 4 * low;
                FoldEntry& e = p.in_fold_pairs[256 * high + low];
                for (unsigned q = 0; q < 4; ++q) e.lane[q] = l[q] + h[q];
            }
        }
    }
}

}  // namespace

void prepare_matrix(PixelMatrix& p) { prepare(p, true, PointPath::portable); }

void prepare_matrix(PixelMatrix& p, PointPath path) { prepare(p, false, path); }

void matrix_pixels(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const PixelMatrix& p, PointPath path) {
#ifdef POINT_X86
    if (path == PointPath::avx512) {
        if (dot_kernel(p)) return matrix_rows_avx512(s, d, n, 3 * n, 1, p);
        path = PointPath::avx2;
    }
    static const bool fma_bmi = __builtin_cpu_supports("fma") != 0 && __builtin_cpu_supports("bmi") != 0;
    // Tables given after the matrix was prepared have no pairs or folded tables: the portable
    // loop takes them.
    const bool paired = p.out == nullptr || p.out_pairs.size() == 65536;
    if (path == PointPath::avx2 && fma_bmi && paired) {
        if (p.in == nullptr && p.near_steps != 0) return matrix_pixels_avx2(s, d, n, p);
        if (p.in != nullptr && p.in_fold.size() == 3 * 256 * 4 && p.in_fold_pairs.size() == 65536)
            return matrix_folded_avx2(s, d, n, p);
    }
#else
    (void)path;
#endif
    matrix_pixels_portable(s, d, n, p);
}

void matrix_rows(const std::uint8_t* s, std::uint8_t* d, std::size_t n, std::size_t stride, std::size_t rows,
                 const PixelMatrix& p, PointPath path) {
#ifdef POINT_X86
    if (path == PointPath::avx512 && dot_kernel(p)) return matrix_rows_avx512(s, d, n, stride, rows, p);
#endif
    for (std::size_t r = 0; r < rows; ++r) matrix_pixels(s + r * stride, d + r * stride, n, p, path);
}

}  // namespace imgforge::tone
