// The floor of a lookup of one table word per pixel on AVX2, which has no in-register table
// of more than 16 bytes: the gathers alone, eight indices each, with nothing stored. Rows
// whose AVX2 kernels gather a word a pixel (unmap's planar lookups, the chroma mask) print it
// beside their own time, so a miss of their goal shows how much of it the gathers take.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace benchsupport {

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline std::uint32_t gather_all(const std::uint8_t* index, std::size_t n,
                                                                const std::uint32_t* table) {
    __m256i acc = _mm256_setzero_si256();
    const auto* t = reinterpret_cast<const int*>(table);
    for (std::size_t x = 0; x + 8 <= n; x += 8) {
        const __m256i i = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index + x)));
        acc = _mm256_xor_si256(acc, _mm256_i32gather_epi32(t, i, 4));
    }
    return static_cast<std::uint32_t>(_mm256_extract_epi32(acc, 0) ^ _mm256_extract_epi32(acc, 7));
}
#endif

// Times gathers of a 256-word table at every byte of index[0, n).
inline void gather_floor(benchmark::State& state, const std::uint8_t* index, std::size_t n) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return state.SkipWithError("no AVX2 here");
    static const std::uint32_t table[256] = {1, 2, 3};
    for (auto _ : state) benchmark::DoNotOptimize(gather_all(index, n, table));
    state.SetLabel("AVX2 gathers, nothing stored");
#else
    (void)index, (void)n;
    state.SkipWithError("no AVX2 here");
#endif
}

}  // namespace benchsupport
