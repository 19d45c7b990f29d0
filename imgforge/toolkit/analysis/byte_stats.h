// The smallest and largest byte of a run and the sum of its bytes, in one pass: what the
// average analysis measures each part line by and the checksum's additive sum.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace imgforge::toolkit::analysis {

struct ByteStats {
    unsigned lo = 255, hi = 0;  // 255 and 0 for an empty run
    std::uint64_t sum = 0;
};

inline ByteStats byte_stats(const std::uint8_t* s, std::size_t n) {
    ByteStats r;
    std::size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (n >= 16) {
        // 16 bytes a step: the extremes byte-wise, the sum through the byte differences
        // from 0, each 64-bit half gathering eight.
        __m128i lo = _mm_set1_epi8(char(0xFF)), hi = _mm_setzero_si128(), sum = _mm_setzero_si128();
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            lo = _mm_min_epu8(lo, v);
            hi = _mm_max_epu8(hi, v);
            sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
        }
        alignas(16) std::uint8_t l[16], h[16];
        alignas(16) std::uint64_t t[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
        _mm_store_si128(reinterpret_cast<__m128i*>(h), hi);
        _mm_store_si128(reinterpret_cast<__m128i*>(t), sum);
        for (int k = 0; k < 16; ++k) {
            r.lo = std::min<unsigned>(r.lo, l[k]);
            r.hi = std::max<unsigned>(r.hi, h[k]);
        }
        r.sum = t[0] + t[1];
    }
#endif
    for (; i < n; ++i) {
        r.lo = std::min<unsigned>(r.lo, s[i]);
        r.hi = std::max<unsigned>(r.hi, s[i]);
        r.sum += s[i];
    }
    return r;
}

}  // namespace imgforge::toolkit::analysis
