// The point operations' row kernels: a portable loop for each, and vector twins that do
// whole blocks (and, for bytes, the last part block under a mask) on the chosen unit.
#include "ops/tone/pointrows.h"

#include <algorithm>
#include <cstring>

#include "ipshared/i_vector.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define POINT_X86 1
#define POINT_AVX2 __attribute__((target("avx2")))
#define POINT_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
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
#else
    (void)path;
#endif
    map_bytes_portable(s, d, n, tables, period);
}

void map_words(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint16_t* table, PointPath) {
    // Gathers lose to this loop on some processors that have them (16 lanes of a vector
    // gather took longer than 16 plain look-ups), so every path takes it.
    map_words_portable(s, d, n, table);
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

}  // namespace imgforge::tone
