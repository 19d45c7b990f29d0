// The toolkit's row loops, once for the baseline processor and once for AVX2. Each body is
// written once and inlined into both builds, which the compiler vectorises for its unit; the
// colour mixes also have FMA and AVX-512 forms written with intrinsics.
#include "toolkit/plane_rows.h"

#include <vector>

#include "ipshared/i_vector.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace imgforge::toolkit {
namespace {

[[gnu::always_inline]] inline void bytes_to_floats_body(const std::uint8_t* __restrict in,
                                                        float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = float(in[i]);
}

[[gnu::always_inline]] inline void mix3x3_body(const float* __restrict a, const float* __restrict b,
                                               const float* __restrict c, float* __restrict o0,
                                               float* __restrict o1, float* __restrict o2,
                                               std::size_t n, const float* m) {
    const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6],
                 m7 = m[7], m8 = m[8];
    for (std::size_t i = 0; i < n; ++i) {
        const double p = a[i], q = b[i], r = c[i];
        o0[i] = float(m0 * p + m1 * q + m2 * r);
        o1[i] = float(m3 * p + m4 * q + m5 * r);
        o2[i] = float(m6 * p + m7 * q + m8 * r);
    }
}

[[gnu::always_inline]] inline void mix3_body(const float* __restrict a, const float* __restrict b,
                                             const float* __restrict c, float* __restrict o,
                                             std::size_t n, const float* w) {
    const double w0 = w[0], w1 = w[1], w2 = w[2];
    for (std::size_t i = 0; i < n; ++i) o[i] = float(w0 * a[i] + w1 * b[i] + w2 * c[i]);
}

void bytes_to_floats_plain(const std::uint8_t* in, float* out, std::size_t n) {
    bytes_to_floats_body(in, out, n);
}
void mix3x3_plain(const float* a, const float* b, const float* c, float* o0, float* o1, float* o2,
                  std::size_t n, const float* m) {
    mix3x3_body(a, b, c, o0, o1, o2, n, m);
}
void mix3_plain(const float* a, const float* b, const float* c, float* o, std::size_t n,
                const float* w) {
    mix3_body(a, b, c, o, n, w);
}

#if defined(__x86_64__) || defined(__i386__)
#define IMGF_TOOLKIT_AVX2 1
// AVX2 without FMA: a fused multiply-add would round differently from the baseline.
__attribute__((target("avx2"))) void bytes_to_floats_avx2(const std::uint8_t* in, float* out,
                                                          std::size_t n) {
    bytes_to_floats_body(in, out, n);
}
__attribute__((target("avx2"))) void mix3x3_avx2(const float* a, const float* b, const float* c,
                                                 float* o0, float* o1, float* o2, std::size_t n,
                                                 const float* m) {
    mix3x3_body(a, b, c, o0, o1, o2, n, m);
}
__attribute__((target("avx2"))) void mix3_avx2(const float* a, const float* b, const float* c,
                                               float* o, std::size_t n, const float* w) {
    mix3_body(a, b, c, o, n, w);
}

// With FMA: a float times a float is exact in double (48 significant bits), so
// fma(m1, q, m0 * p) rounds once where m1 * q + m0 * p rounds once, and the results equal
// the plain loops' bit for bit, at fewer instructions a pixel.
__attribute__((target("avx2,fma"))) void mix3x3_fma(const float* a, const float* b,
                                                    const float* c, float* o0, float* o1,
                                                    float* o2, std::size_t n, const float* m) {
    __m256d k[9];
    for (int j = 0; j < 9; ++j) k[j] = _mm256_set1_pd(double(m[j]));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d p = _mm256_cvtps_pd(_mm_loadu_ps(a + i));
        const __m256d q = _mm256_cvtps_pd(_mm_loadu_ps(b + i));
        const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(c + i));
        float* const out[3] = {o0, o1, o2};
        for (int row = 0; row < 3; ++row) {
            const __m256d* w = k + 3 * row;
            const __m256d sum =
                _mm256_fmadd_pd(w[2], r, _mm256_fmadd_pd(w[1], q, _mm256_mul_pd(w[0], p)));
            _mm_storeu_ps(out[row] + i, _mm256_cvtpd_ps(sum));
        }
    }
    mix3x3_body(a + i, b + i, c + i, o0 + i, o1 + i, o2 + i, n - i, m);
}
__attribute__((target("avx2,fma"))) void mix3_fma(const float* a, const float* b, const float* c,
                                                  float* o, std::size_t n, const float* w) {
    const __m256d w0 = _mm256_set1_pd(double(w[0])), w1 = _mm256_set1_pd(double(w[1])),
                  w2 = _mm256_set1_pd(double(w[2]));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d p = _mm256_cvtps_pd(_mm_loadu_ps(a + i));
        const __m256d q = _mm256_cvtps_pd(_mm_loadu_ps(b + i));
        const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(c + i));
        const __m256d sum = _mm256_fmadd_pd(w2, r, _mm256_fmadd_pd(w1, q, _mm256_mul_pd(w0, p)));
        _mm_storeu_ps(o + i, _mm256_cvtpd_ps(sum));
    }
    mix3_body(a + i, b + i, c + i, o + i, n - i, w);
}

// Eight pixels a step in 512-bit doubles, where the engine runs its AVX-512 kernels. The
// conversions take a full mask because the plain forms trip GCC 12's uninitialised warning.
__attribute__((target("avx512f"))) inline __m512d widen8(const float* p) {
    return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p));
}
__attribute__((target("avx512f"))) inline void narrow8(float* p, __m512d v) {
    _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(0xFF, v));
}
// The line 2 KB past p, as an address only: it may lie past the row, which a prefetch allows.
inline const char* ahead(const float* p) {
    return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + 2048);
}
__attribute__((target("avx512f,prfchw"))) void mix3x3_avx512(const float* a, const float* b,
                                                             const float* c, float* o0,
                                                             float* o1, float* o2, std::size_t n,
                                                             const float* m) {
    __m512d k[9];
    for (int j = 0; j < 9; ++j) k[j] = _mm512_set1_pd(double(m[j]));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Six streams at once outrun the hardware prefetcher once the planes leave the
        // cache: ask 2 KB ahead, for writing on the results so that their stores wait less.
        if (i % 16 == 0) {
            _mm_prefetch(ahead(a + i), _MM_HINT_T0);
            _mm_prefetch(ahead(b + i), _MM_HINT_T0);
            _mm_prefetch(ahead(c + i), _MM_HINT_T0);
            __builtin_prefetch(ahead(o0 + i), 1, 3);
            __builtin_prefetch(ahead(o1 + i), 1, 3);
            __builtin_prefetch(ahead(o2 + i), 1, 3);
        }
        const __m512d p = widen8(a + i), q = widen8(b + i), r = widen8(c + i);
        float* const out[3] = {o0, o1, o2};
        for (int row = 0; row < 3; ++row) {
            const __m512d* w = k + 3 * row;
            const __m512d sum =
                _mm512_fmadd_pd(w[2], r, _mm512_fmadd_pd(w[1], q, _mm512_mul_pd(w[0], p)));
            narrow8(out[row] + i, sum);
        }
    }
    mix3x3_body(a + i, b + i, c + i, o0 + i, o1 + i, o2 + i, n - i, m);
}
__attribute__((target("avx512f"))) void mix3_avx512(const float* a, const float* b,
                                                    const float* c, float* o, std::size_t n,
                                                    const float* w) {
    const __m512d w0 = _mm512_set1_pd(double(w[0])), w1 = _mm512_set1_pd(double(w[1])),
                  w2 = _mm512_set1_pd(double(w[2]));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d p = widen8(a + i), q = widen8(b + i), r = widen8(c + i);
        const __m512d sum = _mm512_fmadd_pd(w2, r, _mm512_fmadd_pd(w1, q, _mm512_mul_pd(w0, p)));
        narrow8(o + i, sum);
    }
    mix3_body(a + i, b + i, c + i, o + i, n - i, w);
}
#else
#define IMGF_TOOLKIT_AVX2 0
#endif

constexpr RowKernels plain = {bytes_to_floats_plain, mix3x3_plain, mix3_plain};

}  // namespace

const RowKernels& plain_row_kernels() { return plain; }

std::vector<const RowKernels*> usable_row_kernels() {
    std::vector<const RowKernels*> sets = {&plain};
#if IMGF_TOOLKIT_AVX2
    static constexpr RowKernels avx2 = {bytes_to_floats_avx2, mix3x3_avx2, mix3_avx2};
    static constexpr RowKernels avx2_fma = {bytes_to_floats_avx2, mix3x3_fma, mix3_fma};
    static constexpr RowKernels avx512 = {bytes_to_floats_avx2, mix3x3_avx512, mix3_avx512};
    if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 &&
        convpipe::ip::avx2_usable()) {
        sets.push_back(&avx2);
        if (__builtin_cpu_supports("fma") != 0) sets.push_back(&avx2_fma);
        if (convpipe::ip::byte_permute_usable()) sets.push_back(&avx512);
    }
#endif
    return sets;
}

const RowKernels& row_kernels() {
    static const RowKernels& chosen = *usable_row_kernels().back();
    return chosen;
}

}  // namespace imgforge::toolkit
