// The toolkit's row loops, once for the baseline processor and once for AVX2. Each body is
// written once and inlined into both builds, which the compiler vectorises for its unit; the
// colour mixes also have FMA and AVX-512 forms written with intrinsics.
#include "toolkit/plane_rows.h"

#include <cmath>
#include <cstring>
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

// The exponent's argument and the product in lanes around the calls of exp, which stay one
// a sample.
[[gnu::always_inline]] inline void range_weights_body(const float* __restrict in, float level,
                                                      float step, float* __restrict w,
                                                      float* __restrict wi, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float d = std::fabs(in[i] - level) / step;
        w[i] = -d * d * 0.5f;
    }
    for (std::size_t i = 0; i < n; ++i) w[i] = std::exp(w[i]);
    for (std::size_t i = 0; i < n; ++i) wi[i] = w[i] * in[i];
}

void range_weights_plain(const float* in, float level, float step, float* w, float* wi,
                         std::size_t n) {
    range_weights_body(in, level, step, w, wi, n);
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
// exp of float, eight lanes at a time, giving std::exp's floats: the C library's expf on a
// processor with FMA is this method (2^(k/32) from a table, a cubic for the rest, in double)
// with these constants, fused where it fuses. The library serves arguments of magnitude 80
// or more, infinities and NaNs by other paths, so a group holding one of those is its own.
constexpr std::uint64_t exp_table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

__attribute__((target("avx2,fma"))) inline __m256d bits_pd(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return _mm256_set1_pd(d);
}

// Four of the eight: x as doubles to exp's floats.
__attribute__((target("avx2,fma"))) inline __m128 exp4_fma(__m256d xd) {
    const __m256d inv_ln2_n = bits_pd(0x40471547652b82fe), shift = bits_pd(0x4338000000000000);
    const __m256d c0 = bits_pd(0x3ebc6af84b912394), c1 = bits_pd(0x3f2ebfce50fac4f3),
                  c2 = bits_pd(0x3f962e42ff0c52d6), one = _mm256_set1_pd(1.0);
    const __m256d z = _mm256_fmadd_pd(inv_ln2_n, xd, shift);
    const __m256i ki = _mm256_castpd_si256(z);
    const __m256d kd = _mm256_sub_pd(z, shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2_n, xd, kd);
    const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    const __m256i t = _mm256_add_epi64(
        _mm256_i64gather_epi64(reinterpret_cast<const long long*>(exp_table), index, 8),
        _mm256_slli_epi64(ki, 47));
    const __m256d p = _mm256_fmadd_pd(r, c0, c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d q = _mm256_fmadd_pd(r, c2, one);
    const __m256d y = _mm256_mul_pd(_mm256_fmadd_pd(p, r2, q), _mm256_castsi256_pd(t));
    return _mm256_cvtpd_ps(y);
}

__attribute__((target("avx2,fma"))) void range_weights_fma(const float* in, float level,
                                                           float step, float* w, float* wi,
                                                           std::size_t n) {
    const __m256 lv = _mm256_set1_ps(level), st = _mm256_set1_ps(step),
                 half = _mm256_set1_ps(0.5f), sign = _mm256_set1_ps(-0.0f);
    const __m256i top_mask = _mm256_set1_epi32(0x7ff00000), top_limit = _mm256_set1_epi32(0x42a00000);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        const __m256 d = _mm256_div_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(v, lv)), st);
        const __m256 x = _mm256_mul_ps(_mm256_mul_ps(_mm256_xor_ps(d, sign), d), half);
        // (bits >> 20) & 0x7ff above 0x42a, as the library tests it: shifted up instead.
        const __m256i top = _mm256_and_si256(_mm256_castps_si256(x), top_mask);
        const bool special =
            _mm256_movemask_epi8(_mm256_cmpgt_epi32(top, top_limit)) != 0;
        __m256 e;
        if (!special) {
            const __m128 lo = exp4_fma(_mm256_cvtps_pd(_mm256_castps256_ps128(x)));
            const __m128 hi = exp4_fma(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
            e = _mm256_set_m128(hi, lo);
        } else {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, x);
            for (float& l : lanes) l = std::exp(l);
            e = _mm256_load_ps(lanes);
        }
        _mm256_storeu_ps(w + i, e);
        _mm256_storeu_ps(wi + i, _mm256_mul_ps(e, v));
    }
    range_weights_body(in + i, level, step, w + i, wi + i, n - i);
}

#else
#define IMGF_TOOLKIT_AVX2 0
#endif

constexpr RowKernels plain = {bytes_to_floats_plain, mix3x3_plain, mix3_plain, range_weights_plain};

}  // namespace

const RowKernels& plain_row_kernels() { return plain; }

std::vector<const RowKernels*> usable_row_kernels() {
    std::vector<const RowKernels*> sets = {&plain};
#if IMGF_TOOLKIT_AVX2
    static constexpr RowKernels avx2 = {bytes_to_floats_avx2, mix3x3_avx2, mix3_avx2,
                                        range_weights_plain};
    static constexpr RowKernels avx2_fma = {bytes_to_floats_avx2, mix3x3_fma, mix3_fma,
                                            range_weights_fma};
    static constexpr RowKernels avx512 = {bytes_to_floats_avx2, mix3x3_avx512, mix3_avx512,
                                          range_weights_fma};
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
