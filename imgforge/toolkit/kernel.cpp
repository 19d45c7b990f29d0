// Kernels and convolution: Laplacian and sampled Gaussian kernels as planes, dense and
// sparse correlation, the Gaussian blur object and full convolution of vectors. Exports the
// QiKernel*, QiSparseKernelNewRealImage, QiKernelGaussian* and QiConvolution* families.
//
// The recursive blur is the third-order filter of Young, van Vliet and van Ginkel (2002),
// run forward and backward along each line, with the backward pass started from the
// boundary matrix of Triggs and Sdika (2006), which makes the result what the infinite
// filter gives on the line continued by its end samples. Its recursion runs in double; the
// forward values are kept as floats between the two directions. The column pass runs down
// and up a chunk of columns at a time, its rows whole, with three rows of state; the row
// pass transposes a band of rows into lanes so that one step serves the whole band, its
// state in registers. Both inner loops run over contiguous samples, and both are built for
// the baseline processor and for AVX2.
#include "toolkit/kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "ipshared/i_vector.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

int invalid() { return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT); }

// A finite radius beyond this is a mistake, not a blur: its taps alone would take 8 MB.
constexpr double max_radius = 1 << 20;
// Rows the row pass runs together: four AVX2 registers of doubles, independent recursions
// to hide much of each step's latency.
constexpr std::size_t band_rows = 16;

// Makes a plane of width × height in an empty slot; otherwise checks that the one there
// holds at least that.
int result_plane(QiRealImage** slot, uint32_t width, uint32_t height) {
    if (slot == nullptr) return invalid();
    if (*slot != nullptr) {
        if ((*slot)->width < width || (*slot)->height < height) return invalid();
        return 0;
    }
    *slot = QiRealImageNew(width, height);
    return *slot != nullptr ? 0 : QiErrorGetLastError();
}

struct Coefficients {
    double b1, b2, b3, B;
    const double* M;
};

Coefficients coefficients(const QiKernelGaussian& g) {
    return {g.recursive[2], g.recursive[1], g.recursive[0], g.recursive[3], g.boundary};
}

// The backward pass's start values y[N-1], y[N], y[N+1] from the line's last sample and
// its last three forward values.
inline void backward_start(const Coefficients& c, double x_last, double w1, double w2, double w3,
                           double* y) {
    const double rest = 1.0 - c.b1 - c.b2 - c.b3;
    const double u = x_last / rest;
    const double v = u / rest;
    const double d0 = w1 - u, d1 = w2 - u, d2 = w3 - u;
    const double bb = c.B * c.B;
    for (int i = 0; i < 3; ++i)
        y[i] = bb * (c.M[3 * i] * d0 + c.M[3 * i + 1] * d1 + c.M[3 * i + 2] * d2 + v);
}

// ---- The recursive passes; the bodies are inlined into a baseline and an AVX2 build ----

// Four lanes of doubles, and of floats as stored. Lanes never mix: each is one line's
// scalar recursion, in the same operations and order.
typedef double Lanes __attribute__((vector_size(32)));
typedef float Floats __attribute__((vector_size(16)));

// Lines run side by side: sample i of the strip's lines is V × 4 floats from at(i) on, read
// and overwritten in place. Doubles carried in registers, floats stored, as one line alone.
template <std::size_t V, class At>
[[gnu::always_inline]] inline void strip_body(const Coefficients& c, std::size_t n, At at) {
    const double inv = 1.0 / c.B, bb0 = c.B * c.B;
    const Lanes b1 = {c.b1, c.b1, c.b1, c.b1}, b2 = {c.b2, c.b2, c.b2, c.b2}, b3 = {c.b3, c.b3, c.b3, c.b3};
    const Lanes bb = {bb0, bb0, bb0, bb0}, inv_b = {inv, inv, inv, inv};
    Lanes s1[V], s2[V], s3[V], before[V], last[V];
    // Vectors pass by reference: by value they would change the calling convention between
    // the baseline and the AVX2 build.
    const auto load = [](const float* p, Lanes& v) {
        Floats f;
        std::memcpy(&f, p, sizeof f);
        v = __builtin_convertvector(f, Lanes);
    };
    const auto store = [](float* p, const Lanes& v) {
        const Floats f = __builtin_convertvector(v, Floats);
        std::memcpy(p, &f, sizeof f);
    };
    for (std::size_t k = 0; k < V; ++k) {
        load(at(0) + 4 * k, before[k]);
        before[k] *= inv_b;
        load(at(n - 1) + 4 * k, last[k]);
        s1[k] = s2[k] = s3[k] = before[k];
    }
    for (std::size_t i = 0; i < n; ++i) {
        float* p = at(i);
        for (std::size_t k = 0; k < V; ++k) {
            Lanes x;
            load(p + 4 * k, x);
            const Lanes v = x + b1 * s1[k] + b2 * s2[k] + b3 * s3[k];
            s3[k] = s2[k];
            s2[k] = s1[k];
            s1[k] = v;
            store(p + 4 * k, v);
        }
    }
    // The backward start (backward_start, lane by lane) from the stored forward values.
    const double rest0 = 1.0 - c.b1 - c.b2 - c.b3;
    const Lanes rest = {rest0, rest0, rest0, rest0};
    for (std::size_t k = 0; k < V; ++k) {
        const Lanes u = last[k] / rest;
        const Lanes v = u / rest;
        Lanes w1, w2 = before[k], w3 = before[k];
        load(at(n - 1) + 4 * k, w1);
        if (n >= 2) load(at(n - 2) + 4 * k, w2);
        if (n >= 3) load(at(n - 3) + 4 * k, w3);
        const Lanes d0 = w1 - u, d1 = w2 - u, d2 = w3 - u;
        Lanes y[3];
        for (int j = 0; j < 3; ++j) {
            const double m0 = c.M[3 * j], m1 = c.M[3 * j + 1], m2 = c.M[3 * j + 2];
            const Lanes a = {m0, m0, m0, m0}, b = {m1, m1, m1, m1}, e = {m2, m2, m2, m2};
            y[j] = bb * (a * d0 + b * d1 + e * d2 + v);
        }
        s1[k] = y[0];
        s2[k] = y[1];
        s3[k] = y[2];
        store(at(n - 1) + 4 * k, y[0]);
    }
    for (std::size_t i = n - 1; i-- > 0;) {
        float* p = at(i);
        for (std::size_t k = 0; k < V; ++k) {
            Lanes x;
            load(p + 4 * k, x);
            const Lanes v = bb * x + b1 * s1[k] + b2 * s2[k] + b3 * s3[k];
            s3[k] = s2[k];
            s2[k] = s1[k];
            s1[k] = v;
            store(p + 4 * k, v);
        }
    }
}

// Rows ahead of the downward column pass whose chunk samples are fetched early.
constexpr std::size_t column_prefetch = 8;

// Down and up columns x0 to x0 + w - 1 of the plane, in place: whole rows of the chunk at a
// time, three rows of state. A chunk narrow enough that its samples stay in the second
// level cache serves the upward pass from there; each row's samples are independent
// recursions, so every step runs at the unit's full width.
[[gnu::always_inline]] inline void column_chunk(const Coefficients& c, float* const* rows, std::size_t h,
                                                std::size_t x0, std::size_t w, double* state) {
    double* p1 = state;  // the newest row of state
    double* p2 = state + w;
    double* p3 = state + 2 * w;
    const double b1 = c.b1, b2 = c.b2, b3 = c.b3, bb = c.B * c.B, inv_b = 1.0 / c.B;
    double* __restrict before = state + 3 * w;
    double* __restrict last = state + 4 * w;  // the last row as it came
    {
        const float* first = rows[0] + x0;
        const float* end = rows[h - 1] + x0;
        for (std::size_t x = 0; x < w; ++x) {
            before[x] = first[x] * inv_b;
            last[x] = end[x];
            p1[x] = p2[x] = p3[x] = before[x];
        }
    }
    for (std::size_t y = 0; y < h; ++y) {
        // Rows lie a page or so apart, too far for the processor to fetch them ahead.
        if (y + column_prefetch < h)
            for (std::size_t x = 0; x < w; x += 16) __builtin_prefetch(rows[y + column_prefetch] + x0 + x, 1);
        float* row = rows[y] + x0;  // each sample is read before it is overwritten
        double* __restrict n1 = p1;
        double* __restrict n2 = p2;
        double* __restrict n3 = p3;
        for (std::size_t x = 0; x < w; ++x) {
            const double v = row[x] + b1 * n1[x] + b2 * n2[x] + b3 * n3[x];
            n3[x] = v;
            row[x] = float(v);
        }
        std::swap(p2, p3);  // (p1, p2, p3) becomes (p3, p1, p2)
        std::swap(p1, p2);
    }
    {
        float* w1 = rows[h - 1] + x0;
        const float* w2 = h >= 2 ? rows[h - 2] + x0 : nullptr;
        const float* w3 = h >= 3 ? rows[h - 3] + x0 : nullptr;
        for (std::size_t x = 0; x < w; ++x) {
            double y3[3];
            backward_start(c, last[x], w1[x], w2 != nullptr ? double(w2[x]) : before[x],
                           w3 != nullptr ? double(w3[x]) : before[x], y3);
            p1[x] = y3[0];
            p2[x] = y3[1];
            p3[x] = y3[2];
            w1[x] = float(y3[0]);
        }
    }
    for (std::size_t y = h - 1; y-- > 0;) {
        float* __restrict row = rows[y] + x0;
        double* __restrict n1 = p1;
        double* __restrict n2 = p2;
        double* __restrict n3 = p3;
        for (std::size_t x = 0; x < w; ++x) {
            const double v = bb * row[x] + b1 * n1[x] + b2 * n2[x] + b3 * n3[x];
            n3[x] = v;
            row[x] = float(v);
        }
        std::swap(p2, p3);
        std::swap(p1, p2);
    }
}

// Columns a chunk runs together: its rows of state and samples stay in the first level
// cache, and its samples down a page of rows in the second.
constexpr std::size_t column_chunk_width = 64;

// Down and up the columns of the plane, in place, a chunk of columns at a time; state
// holds 5 × column_chunk_width doubles.
[[gnu::always_inline]] inline void column_pass_body(const Coefficients& c, QiRealImage& plane, double* state) {
    const std::size_t w = plane.width, h = plane.height;
    for (std::size_t x0 = 0; x0 < w; x0 += column_chunk_width)
        column_chunk(c, plane.rows, h, x0, std::min(column_chunk_width, w - x0), state);
}

// Four rows into four lanes of band from lane k on (sample i of row j at i × R + k + j),
// and back: the row pass's transposition, four by four samples where the unit has it.
[[gnu::always_inline]] inline void gather4(const float* const* r, float* band, std::size_t n, std::size_t R,
                                           std::size_t k) {
    std::size_t i = 0;
#if defined(__SSE__)
    for (; i + 4 <= n; i += 4) {
        __m128 a = _mm_loadu_ps(r[0] + i), b = _mm_loadu_ps(r[1] + i);
        __m128 e = _mm_loadu_ps(r[2] + i), f = _mm_loadu_ps(r[3] + i);
        _MM_TRANSPOSE4_PS(a, b, e, f);
        _mm_storeu_ps(band + i * R + k, a);
        _mm_storeu_ps(band + (i + 1) * R + k, b);
        _mm_storeu_ps(band + (i + 2) * R + k, e);
        _mm_storeu_ps(band + (i + 3) * R + k, f);
    }
#endif
    for (; i < n; ++i)
        for (std::size_t j = 0; j < 4; ++j) band[i * R + k + j] = r[j][i];
}

[[gnu::always_inline]] inline void scatter4(const float* band, float* const* r, std::size_t n, std::size_t R,
                                            std::size_t k) {
    std::size_t i = 0;
#if defined(__SSE__)
    for (; i + 4 <= n; i += 4) {
        __m128 a = _mm_loadu_ps(band + i * R + k), b = _mm_loadu_ps(band + (i + 1) * R + k);
        __m128 e = _mm_loadu_ps(band + (i + 2) * R + k), f = _mm_loadu_ps(band + (i + 3) * R + k);
        _MM_TRANSPOSE4_PS(a, b, e, f);
        _mm_storeu_ps(r[0] + i, a);
        _mm_storeu_ps(r[1] + i, b);
        _mm_storeu_ps(r[2] + i, e);
        _mm_storeu_ps(r[3] + i, f);
    }
#endif
    for (; i < n; ++i)
        for (std::size_t j = 0; j < 4; ++j) r[j][i] = band[i * R + k + j];
}

// One band of rows (rows of them, at most band_rows, each n samples) from src along their
// length into dst, transposed into band (sample i of row k at i × band_rows + k) so that
// one step serves the whole band; a short band runs beside zero lines.
[[gnu::always_inline]] inline void band_pass_body(const Coefficients& c, const float* const* src,
                                                  std::size_t rows, std::size_t n, float* __restrict band,
                                                  float* const* dst) {
    constexpr std::size_t R = band_rows;
    if (rows < R) std::fill(band, band + n * R, 0.0f);
    std::size_t k = 0;
    for (; k + 4 <= rows; k += 4) gather4(src + k, band, n, R, k);
    for (; k < rows; ++k)
        for (std::size_t i = 0; i < n; ++i) band[i * R + k] = src[k][i];
    strip_body<R / 4>(c, n, [band](std::size_t i) { return band + i * R; });
    for (k = 0; k + 4 <= rows; k += 4) scatter4(band, dst + k, n, R, k);
    for (; k < rows; ++k)
        for (std::size_t i = 0; i < n; ++i) dst[k][i] = band[i * R + k];
}

void column_pass_plain(const Coefficients& c, QiRealImage& plane, double* state) {
    column_pass_body(c, plane, state);
}
void band_pass_plain(const Coefficients& c, const float* const* src, std::size_t rows, std::size_t n, float* band,
                     float* const* dst) {
    band_pass_body(c, src, rows, n, band, dst);
}
#if defined(__x86_64__) || defined(__i386__)
#define IMGF_KERNEL_AVX2 1
// AVX2 without FMA: a fused multiply-add would round differently from the baseline.
__attribute__((target("avx2"))) void column_pass_avx2(const Coefficients& c, QiRealImage& plane,
                                                      double* state) {
    column_pass_body(c, plane, state);
}
__attribute__((target("avx2"))) void band_pass_avx2(const Coefficients& c, const float* const* src,
                                                    std::size_t rows, std::size_t n, float* band,
                                                    float* const* dst) {
    band_pass_body(c, src, rows, n, band, dst);
}
#else
#define IMGF_KERNEL_AVX2 0
#endif

struct RecursivePasses {
    void (*column)(const Coefficients&, QiRealImage&, double*);
    void (*band)(const Coefficients&, const float* const*, std::size_t, std::size_t, float*, float* const*);
};

const RecursivePasses& recursive_passes() {
    static const RecursivePasses plain = {column_pass_plain, band_pass_plain};
#if IMGF_KERNEL_AVX2
    static const RecursivePasses avx2 = {column_pass_avx2, band_pass_avx2};
    static const bool use_avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 &&
                                 convpipe::ip::avx2_usable();
    if (use_avx2) return avx2;
#endif
    return plain;
}

// Columns of the first width × height samples of plane, in place.
void column_passes(const Coefficients& c, QiRealImage& plane, uint32_t width, uint32_t height) {
    QiRealImage view = plane;
    view.width = width;
    view.height = height;
    std::vector<double> state(5 * column_chunk_width);
    recursive_passes().column(c, view, state.data());
}

// Rows into out, then out's columns in place: no work plane.
void recursive_blur(const QiKernelGaussian& g, const QiRealImage& in, QiRealImage& out) {
    const Coefficients c = coefficients(g);
    const auto& passes = recursive_passes();
    const std::size_t n = in.width;
    std::vector<float> band(n * band_rows);
    for (uint32_t y0 = 0; y0 < in.height; y0 += uint32_t(band_rows))
        passes.band(c, in.rows + y0, std::min<std::size_t>(band_rows, in.height - y0), n, band.data(), out.rows + y0);
    column_passes(c, out, in.width, in.height);
}

// ---- The finite blur ----

// out(x) = sum over k of tap k × line(x + k - r), samples beyond the line counting as 0.
void finite_rows(const QiKernelGaussian& g, const QiRealImage& in, QiRealImage& out) {
    const std::size_t w = in.width, taps = g.width, r = taps / 2;
    if (w < taps) {
        for (uint32_t y = 0; y < in.height; ++y) std::fill(out.rows[y], out.rows[y] + w, 0.0f);
        return;
    }
    std::vector<float> line(w + 2 * r, 0.0f);
    for (uint32_t y = 0; y < in.height; ++y) {
        std::copy(in.rows[y], in.rows[y] + w, line.begin() + std::ptrdiff_t(r));
        float* __restrict dst = out.rows[y];
        std::fill(dst, dst + w, 0.0f);
        for (std::size_t k = 0; k < taps; ++k) {
            const float t = g.weights[k];
            const float* __restrict src = line.data() + k;
            for (std::size_t x = 0; x < w; ++x) dst[x] += t * src[x];
        }
    }
}

// The same down the columns: the sums of the transposed form, in its order.
void finite_columns(const QiKernelGaussian& g, const QiRealImage& in, QiRealImage& out) {
    const std::size_t w = in.width, taps = g.width;
    const long h = long(in.height), r = long(taps / 2);
    for (long y = 0; y < h; ++y) {
        float* __restrict dst = out.rows[y];
        std::fill(dst, dst + w, 0.0f);
        if (std::size_t(h) < taps) continue;
        for (long k = 0; k < long(taps); ++k) {
            const long sy = y + k - r;
            if (sy < 0 || sy >= h) continue;
            const float t = g.weights[k];
            const float* __restrict src = in.rows[sy];
            for (std::size_t x = 0; x < w; ++x) dst[x] += t * src[x];
        }
    }
}

int init_gaussian(QiKernelGaussian& g, float sigma, float cutoff, int form) {
    g = QiKernelGaussian{};
    if (!(sigma > 0.0f) || !std::isfinite(sigma)) return invalid();
    g.sigma = sigma;
    g.form = form;
    if (form >= 1) {
        const double s = sigma;
        const double q = 1.31564 * (std::sqrt(1.0 + 0.490811 * s * s) - 1.0);
        const double scale = (q + 1.1668) * (q * q + 2.21566 * q + 3.2037296485);
        const double b1 = q * (3.0 * q * q + 6.76492 * q + 5.7889617365) / scale;
        const double b2 = -q * q * (3.0 * q + 3.38246) / scale;
        const double b3 = q * q * q / scale;
        const double B = 3.7381117538698008 / scale;
        const double recursive[7] = {b3, b2, b1, B, b1, b2, b3};
        std::copy(recursive, recursive + 7, g.recursive);
        const double D = (1 + b1 - b2 + b3) * (1 - b1 - b2 - b3) * (1 + b2 + (b1 - b3) * b3);
        const double M[9] = {
            (1 - b1 * b3 - b3 * b3 - b2) / D,
            (b3 + b1) * (b2 + b3 * b1) / D,
            b3 * (b1 + b3 * b2) / D,
            (b1 + b3 * b2) / D,
            -(b2 - 1) * (b2 + b3 * b1) / D,
            -b3 * (b3 * b1 + b3 * b3 + b2 - 1) / D,
            (b3 * b1 + b2 + b1 * b1 - b2 * b2) / D,
            (b1 * b2 + b3 * b2 * b2 - b1 * b3 * b3 - b3 * b3 * b3 - b3 * b2 + b3) / D,
            b3 * (b1 + b3 * b2) / D,
        };
        std::copy(M, M + 9, g.boundary);
        return 0;
    }
    const double reach = std::ceil(double(cutoff * sigma));
    if (!(reach >= 0.0) || reach > max_radius) return invalid();
    const uint32_t r = uint32_t(reach);
    const uint32_t taps = 2 * r + 1;
    // 8 zeros after the taps, and room to start on a 16-byte boundary.
    auto* raw = static_cast<float*>(QiAllocClearElements(std::size_t(taps) + 8 + 4, sizeof(float)));
    if (raw == nullptr) return QiErrorGetLastError();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    float* weights = reinterpret_cast<float*>((start + 15) & ~std::uintptr_t(15));
    const double c = 1.0 / (2.0 * double(sigma) * double(sigma));
    double sum = 0.0;
    for (uint32_t i = 0; i < taps; ++i) {
        const double d = double(i) - double(r);
        sum += std::exp(-d * d * c);
    }
    for (uint32_t i = 0; i < taps; ++i) {
        const double d = double(i) - double(r);
        weights[i] = float(std::exp(-d * d * c) / sum);
    }
    g.width = taps;
    g.weightsRaw = raw;
    g.weights = weights;
    return 0;
}

QiKernelGaussian* new_gaussian(float sigma, float cutoff, int form) {
    return new_record<QiKernelGaussian>("KernelGaussian", [&](QiKernelGaussian* g) {
        return init_gaussian(*g, sigma, cutoff, form);
    });
}

// out = the correlation of image with kernel, samples beyond the image counting as 0 and
// out all 0 when the kernel is the larger: each tap's products added row by row, tap after
// tap, so that a row's sums run in lanes.
[[gnu::always_inline]] inline void dense_body(const QiRealImage& kernel, const QiRealImage& image, QiRealImage& out) {
    const long w = long(image.width), h = long(image.height);
    const long kw = long(kernel.width), kh = long(kernel.height);
    for (long y = 0; y < h; ++y) std::fill(out.rows[y], out.rows[y] + w, 0.0f);
    if (w < kw || h < kh) return;
    for (long y = 0; y < h; ++y) {
        float* __restrict dst = out.rows[y];
        for (long r = 0; r < kh; ++r) {
            const long sy = y + r - kh / 2;
            if (sy < 0 || sy >= h) continue;
            const float* krow = kernel.rows[r];
            for (long k = 0; k < kw; ++k) {
                const long dx = k - kw / 2;
                const float t = krow[k];
                const long x0 = std::max(0L, -dx), x1 = std::min(w, w - dx);
                const float* __restrict src = image.rows[sy];
                for (long x = x0; x < x1; ++x) dst[x] += t * src[x + dx];
            }
        }
    }
}

void dense_plain(const QiRealImage& kernel, const QiRealImage& image, QiRealImage& out) {
    dense_body(kernel, image, out);
}
#if IMGF_KERNEL_AVX2
__attribute__((target("avx2"))) void dense_avx2(const QiRealImage& kernel, const QiRealImage& image,
                                                QiRealImage& out) {
    dense_body(kernel, image, out);
}
#endif

using DenseCorrelation = void (*)(const QiRealImage&, const QiRealImage&, QiRealImage&);

DenseCorrelation dense_correlation() {
#if IMGF_KERNEL_AVX2
    static const bool use_avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 &&
                                 convpipe::ip::avx2_usable();
    if (use_avx2) return dense_avx2;
#endif
    return dense_plain;
}

bool is_vector(const QiRealImage* p) {
    return p != nullptr && p->height > 0 && p->width > 0 && (p->width == 1 || p->height == 1);
}

// Sample i of a vector plane: along its row, or down its column.
inline float vector_sample(const QiRealImage& p, std::size_t i) {
    return p.width == 1 ? p.rows[i][0] : p.rows[0][i];
}

}  // namespace

void recursive_blur_pair(const QiKernelGaussian& g, uint32_t width, uint32_t height, PairRows source, void* user,
                         QiRealImage& a, QiRealImage& b) {
    if (width == 0 || height == 0) return;
    const Coefficients c = coefficients(g);
    const auto& passes = recursive_passes();
    const std::size_t n = width;
    // A band's rows as the source makes them, then along their length into the planes.
    std::vector<float> made(2 * band_rows * n), band(n * band_rows);
    const float* made_a[band_rows];
    const float* made_b[band_rows];
    for (std::size_t k = 0; k < band_rows; ++k) {
        made_a[k] = made.data() + k * n;
        made_b[k] = made.data() + (band_rows + k) * n;
    }
    for (uint32_t y0 = 0; y0 < height; y0 += uint32_t(band_rows)) {
        const std::size_t rows = std::min<std::size_t>(band_rows, height - y0);
        for (std::size_t k = 0; k < rows; ++k)
            source(user, y0 + uint32_t(k), made.data() + k * n, made.data() + (band_rows + k) * n);
        passes.band(c, made_a, rows, n, band.data(), a.rows + y0);
        passes.band(c, made_b, rows, n, band.data(), b.rows + y0);
    }
    column_passes(c, a, width, height);
    column_passes(c, b, width, height);
}

void gaussian_blur(const QiKernelGaussian& g, const QiRealImage& in, QiRealImage& out,
                   QiRealImage* scratch) {
    if (in.width == 0 || in.height == 0) return;
    if (g.form >= 1) {
        recursive_blur(g, in, out);
        return;
    }
    QiRealImage view = *scratch;
    view.width = in.width;
    view.height = in.height;
    finite_rows(g, in, view);
    finite_columns(g, view, out);
}

}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

IMGFORGE_API QiRealImage* QiKernelNewLaplacian(float alpha) {
    const float d = alpha + 1.0f;
    const float corner = alpha / d, edge = (1.0f - alpha) / d, centre = -4.0f / d;
    if (!std::isfinite(corner) || !std::isfinite(edge) || !std::isfinite(centre)) {
        invalid();
        return nullptr;
    }
    QiRealImage* k = QiRealImageNew(3, 3);
    if (k == nullptr) return nullptr;
    const float values[3][3] = {{corner, edge, corner}, {edge, centre, edge}, {corner, edge, corner}};
    for (int y = 0; y < 3; ++y) std::copy(values[y], values[y] + 3, k->rows[y]);
    return k;
}

IMGFORGE_API QiRealImage* QiKernelNewGaussian(uint32_t width, uint32_t height, float sigma) {
    // The centre must be a sample with as many on either side: odd sizes only.
    if (width % 2 == 0 || height % 2 == 0 || !(sigma > 0.0f) || !std::isfinite(sigma)) {
        invalid();
        return nullptr;
    }
    QiRealImage* k = QiRealImageNew(width, height);
    if (k == nullptr) return nullptr;
    const float c = float(1.0 / (-2.0 * double(sigma) * double(sigma)));
    const long cx = long(width / 2), cy = long(height / 2);
    double sum = 0.0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double dx = double(long(x) - cx), dy = double(long(y) - cy);
            const double v = std::exp(double(c) * (dx * dx + dy * dy));
            k->rows[y][x] = float(v);
            sum += v;
        }
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double dx = double(long(x) - cx), dy = double(long(y) - cy);
            k->rows[y][x] = float(std::exp(double(c) * (dx * dx + dy * dy)) / sum);
        }
    return k;
}

IMGFORGE_API int QiKernelNewRealImage(const QiRealImage* kernel, const QiRealImage* image,
                                      QiRealImage** slot) {
    if (kernel == nullptr || image == nullptr || slot == nullptr) return invalid();
    if (int r = result_plane(slot, image->width, image->height); r != 0) return r;
    dense_correlation()(*kernel, *image, **slot);
    return 0;
}

IMGFORGE_API int QiSparseKernelNewRealImage(int kernel_width, int kernel_height, int count,
                                            const int* dx, const int* dy, const float* weights,
                                            const QiRealImage* image, QiRealImage** slot) {
    if (image == nullptr || slot == nullptr || count < 0 || kernel_width < 1 || kernel_height < 1 ||
        (count > 0 && (dx == nullptr || dy == nullptr || weights == nullptr)))
        return invalid();
    const int rx = kernel_width / 2, ry = kernel_height / 2;
    // A tap beyond the kernel would read outside the image at the band's edge.
    for (int t = 0; t < count; ++t)
        if (dx[t] < -rx || dx[t] > rx || dy[t] < -ry || dy[t] > ry) return invalid();
    if (*slot != nullptr) {
        if ((*slot)->width != image->width || (*slot)->height != image->height) return invalid();
    } else {
        *slot = QiRealImageNew(image->width, image->height);
        if (*slot == nullptr) return QiErrorGetLastError();
        QiRealImageClear(*slot);
    }
    QiRealImage& out = **slot;
    const long w = long(image->width), h = long(image->height);
    for (long y = ry; y < h - ry; ++y) {
        float* dst = out.rows[y];
        for (long x = rx; x < w - rx; ++x) {
            double sum = 0.0;
            for (int t = 0; t < count; ++t) sum += double(weights[t]) * image->rows[y + dy[t]][x + dx[t]];
            dst[x] = float(sum);
        }
    }
    return 0;
}

IMGFORGE_API QiKernelGaussian* QiKernelGaussianNew(float sigma, float cutoff) {
    return new_gaussian(sigma, cutoff, 0);
}

IMGFORGE_API QiKernelGaussian* QiKernelGaussianNewTune(float sigma, float cutoff, int form) {
    return new_gaussian(sigma, cutoff, form);
}

IMGFORGE_API int QiKernelGaussianInit(QiKernelGaussian* gaussian, float sigma, float cutoff,
                                      int form) {
    if (gaussian == nullptr) return invalid();
    return init_gaussian(*gaussian, sigma, cutoff, form);
}

IMGFORGE_API int QiKernelGaussianFree(QiKernelGaussian* gaussian) {
    if (gaussian == nullptr) return 0;
    QiFree(gaussian->weightsRaw);
    gaussian->weightsRaw = nullptr;
    gaussian->weights = nullptr;
    gaussian->width = 0;
    return 0;
}

IMGFORGE_API int QiKernelGaussianDelete(QiKernelGaussian* gaussian) {
    QiKernelGaussianFree(gaussian);
    QiFree(gaussian);
    return 0;
}

IMGFORGE_API float QiKernelGaussianGetSigma(const QiKernelGaussian* gaussian) {
    return gaussian->sigma;
}

IMGFORGE_API uint32_t QiKernelGaussianGetWidth(const QiKernelGaussian* gaussian) {
    return gaussian->width;
}

IMGFORGE_API float QiKernelGaussianGetWeight(const QiKernelGaussian* gaussian) {
    if (gaussian->weights == nullptr) return 0.0f;
    float sum = 0.0f;
    for (uint32_t i = 0; i < gaussian->width; ++i) sum += gaussian->weights[i];
    return sum * sum;
}

IMGFORGE_API int QiKernelGaussianPrint(const QiKernelGaussian* gaussian, FILE* stream) {
    if (gaussian == nullptr || stream == nullptr) return invalid();
    const std::size_t n = gaussian->width;
    std::fprintf(stream, "%*s|", 6, "#");
    for (std::size_t i = 1; i <= n; ++i) std::fprintf(stream, "%*zd|", 6, i);
    std::fprintf(stream, "\n");
    std::string rule;
    for (std::size_t i = 0; i <= n; ++i) rule += i < n ? "------+" : "------|";
    std::fprintf(stream, "%s\n%*s|", rule.c_str(), 6, "G");
    for (std::size_t i = 0; i < n; ++i) std::fprintf(stream, "%*.3f|", 6, double(gaussian->weights[i]));
    std::fprintf(stream, "\n%s\n", rule.c_str());
    return 0;
}

IMGFORGE_API int QiKernelGaussianConvolution(const QiKernelGaussian* gaussian,
                                             const QiRealImage* image, QiRealImage** slot) {
    if (gaussian == nullptr || image == nullptr || slot == nullptr ||
        (gaussian->form < 1 && gaussian->weights == nullptr))
        return invalid();
    if (int r = result_plane(slot, image->width, image->height); r != 0) return r;
    if (image->width == 0 || image->height == 0) return 0;
    OwnedPlane scratch;  // the finite form's rows between its two passes
    if (gaussian->form < 1) {
        scratch.reset(QiRealImageNew(image->width, image->height));
        if (!scratch) return QiErrorGetLastError();
    }
    return guard("QiKernelGaussianConvolution", [&] {
        gaussian_blur(*gaussian, *image, **slot, scratch.get());
        return 0;
    });
}

IMGFORGE_API int QiConvolutionVector(const float* x, int nx, const float* y, int ny,
                                     float** result) {
    if (x == nullptr || y == nullptr || result == nullptr || nx < 1 || ny < 1) return invalid();
    const std::size_t n = std::size_t(nx) + std::size_t(ny) - 1;
    if (*result == nullptr) {
        *result = static_cast<float*>(QiAllocElements(n, sizeof(float)));
        if (*result == nullptr) return QiErrorGetLastError();
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t lo = k >= std::size_t(ny) ? k - std::size_t(ny) + 1 : 0;
        const std::size_t hi = std::min(k, std::size_t(nx) - 1);
        double sum = 0.0;
        for (std::size_t i = lo; i <= hi; ++i) sum += double(x[i]) * y[k - i];
        (*result)[k] = float(sum);
    }
    return 0;
}

IMGFORGE_API int QiConvolutionRealImageVector(const QiRealImage* p, const QiRealImage* q,
                                              QiRealImage** slot) {
    // Refused quietly: callers probe with planes that may not be vectors.
    if (!is_vector(p) || !is_vector(q)) return QI_ERR_INVALID_ARGUMENT;
    if (slot == nullptr) return invalid();
    const std::size_t np = p->width == 1 ? p->height : p->width;
    const std::size_t nq = q->width == 1 ? q->height : q->width;
    const std::size_t n = np + nq - 1;
    if (n > UINT32_MAX) return invalid();
    const uint32_t w = p->width == 1 ? 1 : uint32_t(n), h = p->width == 1 ? uint32_t(n) : 1;
    if (*slot != nullptr && ((*slot)->width != w || (*slot)->height != h)) return invalid();
    if (*slot == nullptr) {
        *slot = QiRealImageNew(w, h);
        if (*slot == nullptr) return QiErrorGetLastError();
    }
    QiRealImage& out = **slot;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t lo = k >= nq ? k - nq + 1 : 0;
        const std::size_t hi = std::min(k, np - 1);
        double sum = 0.0;
        for (std::size_t i = lo; i <= hi; ++i) sum += double(vector_sample(*p, i)) * vector_sample(*q, k - i);
        if (w == 1)
            out.rows[k][0] = float(sum);
        else
            out.rows[0][k] = float(sum);
    }
    return 0;
}

}  // extern "C"
