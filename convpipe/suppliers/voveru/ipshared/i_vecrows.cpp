// AVX2 row starts of the top-bit threshold and the 1-bit expansion.
//
// Rows are host-order 32-bit words with the first pixel in the most significant bits, so
// on this little-endian machine pixel p of a word lies in memory byte 3 - p % 4 (8-bit) or
// in bit 7 - p % 8 of memory byte 3 - p / 8 (1-bit).
#include "i_vecrows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

namespace convpipe::ip {

namespace {

#ifdef IP_X86_VECTORS
__attribute__((target("avx2"))) std::intptr_t threshold8_msb_standard_avx2(const std::uint32_t* src,
                                                                            std::uint32_t* dst,
                                                                            std::intptr_t groups,
                                                                            bool inverted) {
    // Output bit 31 - x is pixel x, which lies in memory byte 4 (x / 4) + 3 - x % 4 of the
    // group: with the group's eight words in reverse order, byte i holds pixel 31 - i, so
    // movemask gives the output word itself.
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const std::uint32_t flip = inverted ? 0xFFFFFFFFu : 0u;
    for (std::intptr_t g = 0; g < groups; ++g) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * g));
        const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_permutevar8x32_epi32(v, reverse)));
        dst[g] = bits ^ flip;
    }
    return groups;
}

__attribute__((target("avx2"))) std::intptr_t expand1_to8_avx2(const std::uint32_t* src,
                                                                std::uint32_t* dst,
                                                                std::intptr_t count,
                                                                std::uint8_t level0,
                                                                std::uint8_t level1) {
    // Output byte 4d + r (output word d, memory byte r) is pixel 4d + 3 - r, which is bit
    // 28 - 4d + r of the source word: memory byte (28 - 4d + r) / 8, bit (28 - 4d + r) % 8.
    alignas(32) std::int8_t pick[32];
    alignas(32) std::uint8_t bit[32];
    for (int m = 0; m < 32; ++m) {
        const int d = m / 4, r = m % 4, b = 28 - 4 * d + r;
        pick[m] = static_cast<std::int8_t>(b / 8);
        bit[m] = static_cast<std::uint8_t>(1u << (b % 8));
    }
    const __m256i pick_v = _mm256_load_si256(reinterpret_cast<const __m256i*>(pick));
    const __m256i bit_v = _mm256_load_si256(reinterpret_cast<const __m256i*>(bit));
    const __m256i l0 = _mm256_set1_epi8(static_cast<char>(level0));
    const __m256i l1 = _mm256_set1_epi8(static_cast<char>(level1));
    for (std::intptr_t i = 0; i < count; ++i) {
        const __m256i w = _mm256_set1_epi32(static_cast<int>(src[i]));
        const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(w, pick_v), bit_v), bit_v);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * i), _mm256_blendv_epi8(l0, l1, set));
    }
    return count;
}
#endif

}  // namespace

std::intptr_t threshold8_msb_standard_words(const std::uint32_t* src, std::uint32_t* dst,
                                            std::intptr_t groups, bool inverted, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit == VectorUnit::avx2 && groups > 0)
        return threshold8_msb_standard_avx2(src, dst, groups, inverted);
#else
    (void)src, (void)dst, (void)groups, (void)inverted, (void)unit;
#endif
    return 0;
}

std::intptr_t expand1_to8_words(const std::uint32_t* src, std::uint32_t* dst,
                                std::intptr_t count, std::uint8_t level0, std::uint8_t level1,
                                VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit == VectorUnit::avx2 && count > 0) return expand1_to8_avx2(src, dst, count, level0, level1);
#else
    (void)src, (void)dst, (void)count, (void)level0, (void)level1, (void)unit;
#endif
    return 0;
}

}  // namespace convpipe::ip
