// The toolkit's row loops, once for the baseline processor and once for AVX2. Each body is
// written once and inlined into both builds, which the compiler vectorises for its unit.
#include "toolkit/plane_rows.h"

#include "ipshared/i_vector.h"

namespace imgforge::toolkit {
namespace {

[[gnu::always_inline]] inline void bytes_to_floats_body(const std::uint8_t* __restrict in,
                                                        float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = float(in[i]);
}

[[gnu::always_inline]] inline void mix3x3_body(const float* __restrict a, const float* __restrict b,
                                               const float* __restrict c, float* __restrict o0,
                                               float* __restrict o1, float* __restrict o2,
                                               std::size_t n, const double* m) {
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
                                             std::size_t n, const double* w) {
    const double w0 = w[0], w1 = w[1], w2 = w[2];
    for (std::size_t i = 0; i < n; ++i) o[i] = float(w0 * a[i] + w1 * b[i] + w2 * c[i]);
}

void bytes_to_floats_plain(const std::uint8_t* in, float* out, std::size_t n) {
    bytes_to_floats_body(in, out, n);
}
void mix3x3_plain(const float* a, const float* b, const float* c, float* o0, float* o1, float* o2,
                  std::size_t n, const double* m) {
    mix3x3_body(a, b, c, o0, o1, o2, n, m);
}
void mix3_plain(const float* a, const float* b, const float* c, float* o, std::size_t n,
                const double* w) {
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
                                                 const double* m) {
    mix3x3_body(a, b, c, o0, o1, o2, n, m);
}
__attribute__((target("avx2"))) void mix3_avx2(const float* a, const float* b, const float* c,
                                               float* o, std::size_t n, const double* w) {
    mix3_body(a, b, c, o, n, w);
}
#else
#define IMGF_TOOLKIT_AVX2 0
#endif

constexpr RowKernels plain = {bytes_to_floats_plain, mix3x3_plain, mix3_plain};

}  // namespace

const RowKernels& plain_row_kernels() { return plain; }

const RowKernels& row_kernels() {
#if IMGF_TOOLKIT_AVX2
    static constexpr RowKernels avx2 = {bytes_to_floats_avx2, mix3x3_avx2, mix3_avx2};
    static const bool use_avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 &&
                                 convpipe::ip::avx2_usable();
    if (use_avx2) return avx2;
#endif
    return plain;
}

}  // namespace imgforge::toolkit
