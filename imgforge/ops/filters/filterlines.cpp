// The nine line filters of filter: planar lines of 8 or 16 bits and pixel-interleaved lines
// of 8 bits, in real arithmetic (with or without the mask) and in integer arithmetic.
//
// A real result is the kernel-weighted mean of the taps inside the image (and the mask,
// and the sigma range of the centre), each sum added up rows first, then columns, in
// double precision: bias + sum / total + 0.5, held to the sample range and truncated.
// Where every tap counts (no mask, sigma or tag, the whole kernel inside the image) the
// columns of a line are summed tap by tap across the line instead, in the same order per
// pixel, so the result has the same bits as the pixel-by-pixel loop; a tap of coefficient
// 0 is left out there, which can change only the sign of a zero sum. Products are made as
// they are needed: v x coefficient is the table entry the operation is described by.
//
// An integer result is the plain sum of v x (coefficient truncated) over the kernel,
// divided by the truncated coefficient sum (toward zero), plus the bias; the border of
// half a kernel inside the window is copied. Sums are 64-bit, or 32-bit for a kernel whose
// largest sum cannot pass 32 bits.
//
// A kernel of whole coefficients whose sums stay small is summed in integers in either
// mode, 16 or 32 bits wide (with the AVX2 unit where the processor has it). In real mode
// this gives the bits of the double arithmetic: the sum S and the total T are exact, and
// bias + S / T + 0.5 lies at least 1 / 2|T| from an integer unless it is one, farther than
// the three roundings can move it, so the result is floor((2S + (2 bias + 1) T) / 2T).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "ipshared/i_vector.h"
#include "ops/filters/divide.h"
#include "ops/filters/runsums.h"
#include "ops/filters/samples.h"
#include "ops/filters/filter.h"

namespace imgforge::filters {
namespace {

template <class T>
constexpr unsigned top_of() {
    return sizeof(T) == 1 ? 255u : 65535u;
}

// Where the samples of a line lie.
template <class T, bool Pixel>
struct Places {
    const FilterOp& f;
    std::size_t step() const { return Pixel ? f.stride : sizeof(T); }
    std::size_t part(unsigned p) const { return Pixel ? p : f.plane_offset[p]; }
    std::size_t mask() const { return Pixel ? f.image_parts : f.image_bytes; }
    std::size_t tag(std::size_t x) const { return Pixel ? x * f.stride + f.tag_offset : f.tag_offset + x; }
};

bool use_avx2() {
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    return avx2;
}

// acc[i] = the sum over the grid of k[r][c] x sample i + c of plane row r (rows[r] + base
// is the first tap column), for i < n.
template <class Acc, class T>
[[gnu::always_inline]] inline void taps_body(Acc* acc, const unsigned char* const* rows, std::size_t base,
                                             std::size_t n, const std::int32_t* k, int kw, int kh) {
    auto at = [](const unsigned char* src, std::size_t i) { return Acc(load_sample<T>(src + i * sizeof(T))); };
    bool first = true;  // the first pass sets the sums rather than adding to them
    for (int r = 0; r < kh; ++r) {
        int c = 0;
        // Three taps a pass over the sums, which then stay in registers between them.
        for (; c + 3 <= kw; c += 3) {
            const Acc k0 = Acc(k[r * kw + c]), k1 = Acc(k[r * kw + c + 1]), k2 = Acc(k[r * kw + c + 2]);
            if (k0 == 0 && k1 == 0 && k2 == 0 && !first) continue;
            const unsigned char* src = rows[r] + base + std::size_t(c) * sizeof(T);
            if (first)
                for (std::size_t i = 0; i < n; ++i) acc[i] = Acc(k0 * at(src, i) + Acc(k1 * at(src, i + 1) + k2 * at(src, i + 2)));
            else
                for (std::size_t i = 0; i < n; ++i)
                    acc[i] = Acc(acc[i] + Acc(k0 * at(src, i) + Acc(k1 * at(src, i + 1) + k2 * at(src, i + 2))));
            first = false;
        }
        for (; c < kw; ++c) {
            const Acc kc = Acc(k[r * kw + c]);
            if (kc == 0 && !first) continue;
            const unsigned char* src = rows[r] + base + std::size_t(c) * sizeof(T);
            if (first)
                for (std::size_t i = 0; i < n; ++i) acc[i] = Acc(kc * at(src, i));
            else
                for (std::size_t i = 0; i < n; ++i) acc[i] = Acc(acc[i] + kc * at(src, i));
            first = false;
        }
    }
}

template <class Acc, class T>
__attribute__((target("avx2"))) void taps_avx2(Acc* acc, const unsigned char* const* rows, std::size_t base,
                                               std::size_t n, const std::int32_t* k, int kw, int kh) {
    taps_body<Acc, T>(acc, rows, base, n, k, kw, kh);
}

template <class Acc, class T>
void taps(Acc* acc, const unsigned char* const* rows, std::size_t base, std::size_t n, const std::int32_t* k, int kw,
          int kh) {
    if (use_avx2()) return taps_avx2<Acc, T>(acc, rows, base, n, k, kw, kh);
    taps_body<Acc, T>(acc, rows, base, n, k, kw, kh);
}

// The real results of sums acc: exact whole-number arithmetic (see the head).
template <class Acc, class T>
[[gnu::always_inline]] inline void exact_body(unsigned char* out, const Acc* acc, std::size_t n,
                                              const FilterKernel& k, int bias) {
    const std::int32_t top = std::int32_t(top_of<T>());
    if (k.exact_total == 0) {
        for (std::size_t i = 0; i < n; ++i)
            store_sample<T>(out + i * sizeof(T), unsigned(std::clamp<std::int32_t>(bias + std::int32_t(acc[i]), 0, top)));
        return;
    }
    const std::int32_t c0 = k.exact_offset;
    const ExactDivider divide = k.exact_divider;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t num = 2 * std::int32_t(acc[i]) + c0;
        const std::int32_t q = num <= 0 ? 0 : std::int32_t(divide(std::uint32_t(num)));
        store_sample<T>(out + i * sizeof(T), unsigned(std::min(q, top)));
    }
}

template <class Acc, class T>
__attribute__((target("avx2"))) void exact_avx2(unsigned char* out, const Acc* acc, std::size_t n,
                                                const FilterKernel& k, int bias) {
    exact_body<Acc, T>(out, acc, n, k, bias);
}

// The integer results of sums acc: truncated toward zero by the kernel's divisor.
template <class Acc, class T>
[[gnu::always_inline]] inline void fast_body(unsigned char* out, const Acc* acc, std::size_t n, const FilterKernel& k,
                                             int bias) {
    // |bias| + |sum| stays inside 31 bits (fast_small).
    const std::int32_t top = std::int32_t(top_of<T>());
    const ExactDivider divide = k.fast_divider;
    const bool negative = k.divisor < 0;
    if (k.divisor == 0) {
        for (std::size_t i = 0; i < n; ++i)
            store_sample<T>(out + i * sizeof(T), unsigned(std::clamp<std::int32_t>(bias + std::int32_t(acc[i]), 0, top)));
        return;
    }
    if constexpr (sizeof(Acc) == 2 && sizeof(T) == 1)
        if (k.fast_positive && bias == 0) {
            // 16-bit sums of no negative term divided in 16-bit lanes (see with_way).
            return with_way<std::uint16_t>(divide, [&](auto way) __attribute__((always_inline)) {
                for (std::size_t i = 0; i < n; ++i)
                    store_sample<T>(out + i * sizeof(T),
                                    unsigned(std::min<std::uint16_t>(way(std::uint16_t(acc[i])), std::uint16_t(top))));
            });
        }
    if (k.fast_positive) {
        for (std::size_t i = 0; i < n; ++i)
            store_sample<T>(out + i * sizeof(T),
                            unsigned(std::min<std::int32_t>(bias + std::int32_t(divide(std::uint32_t(acc[i]))), top)));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t s = std::int32_t(acc[i]);
        const std::int32_t m = std::int32_t(divide(std::uint32_t(s < 0 ? -s : s)));
        const std::int32_t q = (s < 0) != negative ? -m : m;
        store_sample<T>(out + i * sizeof(T), unsigned(std::clamp<std::int32_t>(bias + q, 0, top)));
    }
}

template <class Acc, class T>
__attribute__((target("avx2"))) void fast_avx2(unsigned char* out, const Acc* acc, std::size_t n, const FilterKernel& k,
                                               int bias) {
    fast_body<Acc, T>(out, acc, n, k, bias);
}

// Columns [xa, xb] of a planar part by the small whole-number sums of kernel k; exact
// selects the real mode's result, else the integer mode's.
template <class T>
void small_sums(FilterOp& f, const FilterKernel& k, const unsigned char* const* rows, std::size_t base, int xa, int xb,
                unsigned char* out, bool exact) {
    const std::size_t n = std::size_t(xb - xa + 1), first = base + std::size_t(xa - f.kw / 2) * sizeof(T);
    unsigned char* o = out + base + std::size_t(xa) * sizeof(T);
    const std::uint64_t bound = exact ? k.exact_bound : k.fast_bound;
    const bool narrow = sizeof(T) == 1 && bound < (1u << 15);
    // Sums of no negative term fit 16 bits unsigned up to 65535.
    const bool unsigned_narrow = sizeof(T) == 1 && bound < (1u << 16) && (exact ? k.exact_positive : k.fast_positive);
    const std::int32_t* grid = exact ? k.exact_k.data() : k.fast_k.data();
    const bool avx2 = use_avx2();
    auto finish = [&](const auto* acc) {
        using Acc = std::remove_const_t<std::remove_pointer_t<decltype(acc)>>;
        if (exact)
            avx2 ? exact_avx2<Acc, T>(o, acc, n, k, f.bias) : exact_body<Acc, T>(o, acc, n, k, f.bias);
        else
            avx2 ? fast_avx2<Acc, T>(o, acc, n, k, f.bias) : fast_body<Acc, T>(o, acc, n, k, f.bias);
    };
    if (unsigned_narrow && !narrow) {
        std::uint16_t* acc = reinterpret_cast<std::uint16_t*>(f.iacc16.data());
        taps<std::uint16_t, T>(acc, rows, first, n, grid, f.kw, f.kh);
        finish(static_cast<const std::uint16_t*>(acc));
    } else if (narrow) {
        std::int16_t* acc = f.iacc16.data();
        taps<std::int16_t, T>(acc, rows, first, n, grid, f.kw, f.kh);
        finish(static_cast<const std::int16_t*>(acc));
    } else {
        std::int32_t* acc = f.iacc32.data();
        taps<std::int32_t, T>(acc, rows, first, n, grid, f.kw, f.kh);
        finish(static_cast<const std::int32_t*>(acc));
    }
}

inline unsigned finish_real(double sum, double total, int bias, unsigned top) {
    if (total != 0) sum /= total;
    const double v = double(bias) + sum + 0.5;
    if (!(v > 0)) return 0;  // a kernel of huge or infinite coefficients can make a NaN
    if (v >= double(top)) return top;
    return unsigned(v);
}

// The real interior a block of real_block columns at a time, the block's sums held in
// registers through every tap (four doubles a vector; no fused multiply-add, so each
// product and sum is rounded as in the pixel loop). A coefficient that two or more taps of
// a row share has its products made once per row and block and then only added: the same
// product, so the same bits.
constexpr std::size_t real_block = 32;
constexpr std::size_t real_segment = 8 * real_block;
// The most doubles the segments' rows may take; a larger kernel sums row by row.
constexpr std::size_t real_segment_budget = std::size_t{1} << 17;
constexpr std::size_t real_shared = 4;  // shared coefficients of a row given product rows

typedef double Doubles __attribute__((vector_size(32)));
typedef std::int32_t Ints __attribute__((vector_size(16)));
constexpr std::size_t lanes = sizeof(Doubles) / sizeof(double);
constexpr std::size_t block_vectors = real_block / lanes;

template <class T, bool Pixel>
[[gnu::always_inline]] inline void real_blocks_body(FilterOp& f, const FilterKernel& k, const unsigned char* const* rows,
                                                    std::size_t base, int xa, std::size_t n, unsigned char* o) {
    const std::size_t step = Pixel ? f.stride : sizeof(T);
    const int hw = f.kw / 2;
    const std::size_t span = real_segment + std::size_t(f.kw) - 1;
    double* values = f.products.data();
    const double total = k.total_reciprocal != 0 ? 0 : k.grid_total, rec = k.total_reciprocal;
    const Doubles bias = Doubles{} + double(f.bias), half = Doubles{} + 0.5, top = Doubles{} + double(top_of<T>());
    for (std::size_t g = 0; g < n; g += real_segment) {
        // The segment's rows as doubles and their product rows, all made before any is
        // read at a shifted column (a load across recent stores waits for them).
        const std::size_t have = std::min(real_segment, n - g) + std::size_t(f.kw) - 1;
        for (int r = 0; r < f.kh; ++r) {
            if (f.real_row_start[std::size_t(r)] == f.real_row_start[std::size_t(r) + 1]) continue;
            double* rv = values + f.real_row_offset[std::size_t(r)];
            const unsigned char* src = rows[r] + base + (std::size_t(xa - hw) + g) * step;
            for (std::size_t i = 0; i < have; ++i) rv[i] = double(load_sample<T>(src + i * step));
            for (std::size_t i = have; i < span; ++i) rv[i] = 0;
            const double* shared = f.real_shared.data() + std::size_t(r) * real_shared;
            for (std::size_t j = 0; j < f.real_shared_count[std::size_t(r)]; ++j) {
                double* p = rv + (j + 1) * span;
                for (std::size_t i = 0; i < span; ++i) p[i] = rv[i] * shared[j];
            }
        }
        for (std::size_t b = g; b < std::min(n, g + real_segment); b += real_block) {
            Doubles acc[block_vectors];
            for (Doubles& a : acc) a = Doubles{};
            for (int r = 0; r < f.kh; ++r) {
                const double* rv = values + f.real_row_offset[std::size_t(r)] + (b - g);
                for (std::size_t t = f.real_row_start[std::size_t(r)]; t < f.real_row_start[std::size_t(r) + 1]; ++t) {
                    const FilterTap tap = f.real_taps[t];
                    const double* p = rv + std::size_t(tap.shared + 1) * span + std::size_t(tap.c);
                    if (tap.shared >= 0) {
#pragma GCC unroll 8
                        for (std::size_t v = 0; v < block_vectors; ++v) {
                            Doubles x;
                            std::memcpy(&x, p + v * lanes, sizeof x);
                            acc[v] += x;
                        }
                    } else {
                        const Doubles kc = Doubles{} + tap.k;
#pragma GCC unroll 8
                        for (std::size_t v = 0; v < block_vectors; ++v) {
                            Doubles x;
                            std::memcpy(&x, p + v * lanes, sizeof x);
                            const Doubles product = x * kc;
                            acc[v] += product;
                        }
                    }
                }
            }
            // finish_real on every lane: a NaN goes to 0 as it does there.
            std::int32_t out[real_block];
            for (std::size_t v = 0; v < block_vectors; ++v) {
                Doubles sum = acc[v];
                if (rec != 0) sum *= rec;
                else if (total != 0) sum /= total;
                Doubles x = (bias + sum) + half;
                x = x > 0 ? x : Doubles{};
                x = x >= top ? top : x;
                const Ints q = __builtin_convertvector(x, Ints);
                std::memcpy(out + v * lanes, &q, sizeof q);
            }
            const std::size_t m = std::min(real_block, n - b);
            for (std::size_t i = 0; i < m; ++i) store_sample<T>(o + (b + i) * step, unsigned(out[i]));
        }
    }
}

template <class T, bool Pixel>
__attribute__((target("avx2"))) void real_blocks_avx2(FilterOp& f, const FilterKernel& k, const unsigned char* const* rows,
                                                      std::size_t base, int xa, std::size_t n, unsigned char* o) {
    real_blocks_body<T, Pixel>(f, k, rows, base, xa, n, o);
}

// acc[i] += v[i] x kc, on the AVX2 unit where the processor has it: the interior of a
// kernel too large for the blocks' buffers, a row at a time across the line.
[[gnu::always_inline]] inline void add_products_body(double* acc, const double* v, std::size_t n, double kc) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += v[i] * kc;
}
__attribute__((target("avx2"))) void add_products_avx2(double* acc, const double* v, std::size_t n, double kc) {
    add_products_body(acc, v, n, kc);
}
void add_products(double* acc, const double* v, std::size_t n, double kc) {
    if (use_avx2()) return add_products_avx2(acc, v, n, kc);
    add_products_body(acc, v, n, kc);
}

inline unsigned finish_integer(std::int64_t sum, std::int64_t divisor, int bias, unsigned top) {
    if (divisor != 0) sum /= divisor;
    return unsigned(std::clamp<std::int64_t>(std::int64_t{bias} + sum, 0, top));
}

// The kernel of pixel x: by its tag, else kernel 0; null for a pixel left as it is.
template <class T, bool Pixel>
inline const FilterKernel* kernel_at(const FilterOp& f, const unsigned char* centre, std::size_t x) {
    if (!f.tagged) return &f.kernels[0];
    const int n = f.tag_map[centre[Places<T, Pixel>{f}.tag(x)]];
    return n < 0 ? nullptr : &f.kernels[std::size_t(n)];
}

// One real result at column x of part p, the taps limited to rows [r_lo, r_hi).
template <class T, bool Pixel, bool Masked>
unsigned real_pixel(const FilterOp& f, const FilterKernel& k, const unsigned char* const* rows, std::size_t base,
                    int x, int r_lo, int r_hi, int s) {
    const Places<T, Pixel> at{f};
    const std::size_t step = at.step();
    const int hw = f.kw / 2;
    const int c_lo = std::max(0, hw - x), c_hi = std::min(f.kw, f.width - x + hw);
    const int centre = int(load_sample<T>(rows[f.kh / 2] + base + std::size_t(x) * step));
    double sum = 0, total = 0;
    for (int r = r_lo; r < r_hi; ++r) {
        const unsigned char* row = rows[r];
        const double* kr = k.coef.data() + std::size_t(r) * std::size_t(f.kw);
        for (int c = c_lo; c < c_hi; ++c) {
            const std::size_t xx = std::size_t(x - hw + c);
            if (Masked && load_sample<T>(row + at.mask() + xx * step) == 0) continue;
            const int v = int(load_sample<T>(row + base + xx * step));
            if (f.sigma_active && (v < centre - s || v > centre + s)) continue;
            sum += double(v) * kr[c];
            total += kr[c];
        }
    }
    return finish_real(sum, total, f.bias, top_of<T>());
}

// The real interior by classes, for a kernel of few distinct coefficients: the sum of the
// samples under each class's taps is a whole number, exact, and the total of the products
// is made from them, in another order than the pixel loop's, so off by a bounded amount.
// Where that sum's result lies within the margin of a whole number, the pixel loop makes
// it; elsewhere both give the bits of the exact value's floor (see class_margin_of).
constexpr std::size_t max_classes = 4;

// Results of the class sums (M classes, each wide apart) for columns [0, n): x = bias +
// 0.5 + the sum of each class's value / T times its sum, its floor held to the samples'
// range. Bit i % 8 of doubt[i / 8] is set where column i needs the pixel loop. Whether any
// does.
template <class Acc, class T, std::size_t M>
bool class_finish_scalar(const FilterOp& f, const Acc* sums, std::size_t wide, std::size_t n, unsigned char* o,
                         unsigned char* doubt) {
    const double top = double(top_of<T>()), low = f.class_margin, high = 1 - f.class_margin;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) doubt[i / 8] = 0;
        double x = f.class_offset;
        for (std::size_t j = 0; j < M; ++j) x += f.class_scaled[j] * double(sums[j * wide + i]);
        const double whole = std::floor(x), part = x - whole;
        if (!(part > low && part < high)) {
            doubt[i / 8] = static_cast<unsigned char>(doubt[i / 8] | 1u << (i % 8));
            any = true;
        }
        const double held = whole < 0 ? 0 : whole > top ? top : whole;
        store_sample<T>(o + i * sizeof(T), unsigned(std::int32_t(held)));
    }
    return any;
}

// Eight class sums as 32-bit integers.
template <class Acc>
__attribute__((target("avx2"))) inline __m256i class_eight(const Acc* p) {
    if constexpr (sizeof(Acc) == 2)
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    else
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The same on the AVX2 unit, eight columns a step, in single precision where
// class_single (eight lanes), else in double. A floor below the range converts to a
// negative number or the lowest int, which the packing takes to 0.
template <class Acc, class T, std::size_t M, bool Single>
__attribute__((target("avx2"))) bool class_finish_avx2(const FilterOp& f, const Acc* sums, std::size_t wide,
                                                       std::size_t n, unsigned char* o, unsigned char* doubt) {
    __m256 sd[M];
    __m256d dd[M];
    for (std::size_t j = 0; j < M; ++j) {
        sd[j] = _mm256_set1_ps(float(f.class_scaled[j]));
        dd[j] = _mm256_set1_pd(f.class_scaled[j]);
    }
    const double top = double(top_of<T>());
    const __m256 s_offset = _mm256_set1_ps(float(f.class_offset)), s_top = _mm256_set1_ps(float(top));
    const __m256 s_low = _mm256_set1_ps(float(f.class_margin)), s_high = _mm256_set1_ps(float(1 - f.class_margin));
    const __m256d d_offset = _mm256_set1_pd(f.class_offset), d_top = _mm256_set1_pd(top);
    const __m256d d_low = _mm256_set1_pd(f.class_margin), d_high = _mm256_set1_pd(1 - f.class_margin);
    Acc tail[M][8];
    unsigned any = 0;
    for (std::size_t i = 0; i < n; i += 8) {
        const std::size_t left = std::min<std::size_t>(8, n - i);
        const Acc* at[M];
        for (std::size_t j = 0; j < M; ++j) {
            at[j] = sums + j * wide + i;
            if (left < 8) {
                std::memset(tail[j], 0, sizeof tail[j]);
                std::memcpy(tail[j], at[j], left * sizeof(Acc));
                at[j] = tail[j];
            }
        }
        unsigned sure;
        __m128i lo, hi;
        if constexpr (Single) {
            __m256 x = s_offset;
            for (std::size_t j = 0; j < M; ++j)
                x = _mm256_add_ps(x, _mm256_mul_ps(sd[j], _mm256_cvtepi32_ps(class_eight(at[j]))));
            const __m256 whole = _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            const __m256 part = _mm256_sub_ps(x, whole);
            sure = unsigned(_mm256_movemask_ps(
                _mm256_and_ps(_mm256_cmp_ps(part, s_low, _CMP_GT_OQ), _mm256_cmp_ps(part, s_high, _CMP_LT_OQ))));
            const __m256i q = _mm256_cvttps_epi32(_mm256_min_ps(whole, s_top));
            lo = _mm256_castsi256_si128(q);
            hi = _mm256_extracti128_si256(q, 1);
        } else {
            __m256d x[2] = {d_offset, d_offset};
            for (std::size_t j = 0; j < M; ++j) {
                const __m256i e = class_eight(at[j]);
                x[0] = _mm256_add_pd(x[0], _mm256_mul_pd(dd[j], _mm256_cvtepi32_pd(_mm256_castsi256_si128(e))));
                x[1] = _mm256_add_pd(x[1], _mm256_mul_pd(dd[j], _mm256_cvtepi32_pd(_mm256_extracti128_si256(e, 1))));
            }
            __m128i q[2];
            sure = 0;
            for (std::size_t h = 0; h < 2; ++h) {
                const __m256d whole = _mm256_round_pd(x[h], _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                const __m256d part = _mm256_sub_pd(x[h], whole);
                sure |= unsigned(_mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(part, d_low, _CMP_GT_OQ),
                                                                  _mm256_cmp_pd(part, d_high, _CMP_LT_OQ))))
                        << (4 * h);
                q[h] = _mm256_cvttpd_epi32(_mm256_min_pd(whole, d_top));
            }
            lo = q[0];
            hi = q[1];
        }
        const unsigned unsure = ~sure & ((1u << left) - 1);
        doubt[i / 8] = static_cast<unsigned char>(unsure);
        any |= unsure;
        alignas(16) unsigned char packed[16];
        if constexpr (sizeof(T) == 1) {
            const __m128i words = _mm_packs_epi32(lo, hi);
            _mm_store_si128(reinterpret_cast<__m128i*>(packed), _mm_packus_epi16(words, words));
        } else {
            _mm_store_si128(reinterpret_cast<__m128i*>(packed), _mm_packus_epi32(lo, hi));
        }
        std::memcpy(o + i * sizeof(T), packed, left * sizeof(T));
    }
    return any != 0;
}

template <class Acc, class T, std::size_t M>
bool class_finish_m(const FilterOp& f, const Acc* sums, std::size_t wide, std::size_t n, unsigned char* o,
                    unsigned char* doubt) {
    if (!use_avx2()) return class_finish_scalar<Acc, T, M>(f, sums, wide, n, o, doubt);
    if (f.class_single) return class_finish_avx2<Acc, T, M, true>(f, sums, wide, n, o, doubt);
    return class_finish_avx2<Acc, T, M, false>(f, sums, wide, n, o, doubt);
}

template <class Acc, class T>
bool class_finish(const FilterOp& f, const Acc* sums, std::size_t wide, std::size_t n, unsigned char* o,
                  unsigned char* doubt) {
    switch (f.class_value.size()) {
        case 1: return class_finish_m<Acc, T, 1>(f, sums, wide, n, o, doubt);
        case 2: return class_finish_m<Acc, T, 2>(f, sums, wide, n, o, doubt);
        case 3: return class_finish_m<Acc, T, 3>(f, sums, wide, n, o, doubt);
        default: return class_finish_m<Acc, T, 4>(f, sums, wide, n, o, doubt);
    }
}

// The class sums of columns [0, n), each wide apart (first: the first tap column's byte in
// the rows). Where every tap of the grid is non-zero, the largest class is the box's sum,
// by column sums and sliding sums, less the others.
template <class Sum, class T>
[[gnu::always_inline]] inline void class_sums_body(FilterOp& f, const unsigned char* const* rows, std::size_t first,
                                                   std::size_t n, Sum* sums, std::size_t wide) {
    const std::size_t m = f.class_value.size(), grid = std::size_t(f.kw) * std::size_t(f.kh);
    const std::size_t rest = f.class_rest < 0 ? m : std::size_t(f.class_rest);
    for (std::size_t j = 0; j < m; ++j)
        if (j != rest) taps_body<Sum, T>(sums + j * wide, rows, first, n, f.class_grid.data() + j * grid, f.kw, f.kh);
    if (rest == m) return;
    Sum* columns = reinterpret_cast<Sum*>(f.class_columns.data());
    Sum* w8 = columns + wide + std::size_t(f.kw);
    const std::size_t span = n + std::size_t(f.kw) - 1;
    for (int r = 0; r < f.kh; ++r) {
        const unsigned char* src = rows[r] + first;
        if (r == 0)
            for (std::size_t i = 0; i < span; ++i) columns[i] = Sum(load_sample<T>(src + i * sizeof(T)));
        else
            for (std::size_t i = 0; i < span; ++i) columns[i] = Sum(columns[i] + load_sample<T>(src + i * sizeof(T)));
    }
    Sum* out = sums + rest * wide;
    window_sums(static_cast<const Sum*>(columns), out, n, std::size_t(f.kw), w8);
    for (std::size_t j = 0; j < m; ++j)
        if (j != rest)
            for (std::size_t i = 0; i < n; ++i) out[i] = Sum(out[i] - sums[j * wide + i]);
}

template <class Sum, class T>
__attribute__((target("avx2"))) void class_sums_avx2(FilterOp& f, const unsigned char* const* rows, std::size_t first,
                                                     std::size_t n, Sum* sums, std::size_t wide) {
    class_sums_body<Sum, T>(f, rows, first, n, sums, wide);
}

template <class Sum, class T>
void class_sums(FilterOp& f, const unsigned char* const* rows, std::size_t first, std::size_t n, Sum* sums,
                std::size_t wide) {
    if (use_avx2()) return class_sums_avx2<Sum, T>(f, rows, first, n, sums, wide);
    class_sums_body<Sum, T>(f, rows, first, n, sums, wide);
}

// The pixel loop's results for columns cols[0 .. count) (offsets from xa), four at a time:
// each lane sums its column's taps in the loop's order, so it has the loop's bits.
template <class T>
[[gnu::always_inline]] inline void class_doubts_body(const FilterOp& f, const FilterKernel& k,
                                                     const unsigned char* const* rows, std::size_t base, int xa,
                                                     const std::uint32_t* cols, std::size_t count, unsigned char* o) {
    const int hw = f.kw / 2;
    for (std::size_t g = 0; g < count; g += lanes) {
        std::size_t at[lanes];
        for (std::size_t l = 0; l < lanes; ++l) at[l] = cols[std::min(g + l, count - 1)];
        Doubles acc = Doubles{};
        for (int r = 0; r < f.kh; ++r) {
            const unsigned char* row = rows[r] + base + std::size_t(xa - hw) * sizeof(T);
            for (std::size_t t = f.real_row_start[std::size_t(r)]; t < f.real_row_start[std::size_t(r) + 1]; ++t) {
                const FilterTap tap = f.real_taps[t];
                const unsigned char* p = row + std::size_t(tap.c) * sizeof(T);
                Doubles x;
                for (std::size_t l = 0; l < lanes; ++l) x[l] = double(load_sample<T>(p + at[l] * sizeof(T)));
                const Doubles product = x * (Doubles{} + tap.k);
                acc += product;
            }
        }
        for (std::size_t l = 0; l < lanes && g + l < count; ++l)
            store_sample<T>(o + at[l] * sizeof(T), finish_real(acc[l], k.grid_total, f.bias, top_of<T>()));
    }
}

template <class T>
__attribute__((target("avx2"))) void class_doubts_avx2(const FilterOp& f, const FilterKernel& k,
                                                       const unsigned char* const* rows, std::size_t base, int xa,
                                                       const std::uint32_t* cols, std::size_t count, unsigned char* o) {
    class_doubts_body<T>(f, k, rows, base, xa, cols, count, o);
}

template <class T>
void class_interior(FilterOp& f, const FilterKernel& k, const unsigned char* const* rows, std::size_t base, int xa,
                    int xb, unsigned char* out) {
    const std::size_t n = std::size_t(xb - xa + 1), first = base + std::size_t(xa - f.kw / 2) * sizeof(T);
    const std::size_t wide = std::size_t(f.width) + std::size_t(f.kw);
    unsigned char* o = out + base + std::size_t(xa) * sizeof(T);
    unsigned char* doubt = f.class_doubt.data();
    bool any;
    if (f.class_narrow) {
        std::uint16_t* sums = reinterpret_cast<std::uint16_t*>(f.class_sums.data());
        class_sums<std::uint16_t, T>(f, rows, first, n, sums, wide);
        any = class_finish<std::uint16_t, T>(f, sums, wide, n, o, doubt);
    } else {
        std::int32_t* sums = f.class_sums.data();
        class_sums<std::int32_t, T>(f, rows, first, n, sums, wide);
        any = class_finish<std::int32_t, T>(f, sums, wide, n, o, doubt);
    }
    if (!any) return;
    std::uint32_t* cols = f.class_cols.data();
    std::size_t count = 0;
    for (std::size_t g = 0; g * 8 < n; ++g)
        for (unsigned bits = doubt[g]; bits != 0; bits &= bits - 1) cols[count++] = std::uint32_t(g * 8 + unsigned(__builtin_ctz(bits)));
    if (use_avx2()) return class_doubts_avx2<T>(f, k, rows, base, xa, cols, count, o);
    class_doubts_body<T>(f, k, rows, base, xa, cols, count, o);
}

// Columns [xa, xb] of part p where every tap counts, summed tap by tap along the line.
template <class T, bool Pixel>
void real_interior(FilterOp& f, const FilterKernel& k, const unsigned char* const* rows, std::size_t base, int xa,
                   int xb, unsigned char* out) {
    if (!Pixel && k.exact) return small_sums<T>(f, k, rows, base, xa, xb, out, true);
    if (!Pixel && !f.class_value.empty()) return class_interior<T>(f, k, rows, base, xa, xb, out);
    const Places<T, Pixel> at{f};
    const std::size_t step = at.step();
    const std::size_t n = std::size_t(xb - xa + 1);
    unsigned char* o = out + base + std::size_t(xa) * step;
    if (!f.products.empty()) {
        if (use_avx2()) return real_blocks_avx2<T, Pixel>(f, k, rows, base, xa, n, o);
        return real_blocks_body<T, Pixel>(f, k, rows, base, xa, n, o);
    }
    const int hw = f.kw / 2;
    const std::size_t span = n + std::size_t(2 * hw);
    double* acc = f.acc.data();
    double* rv = f.row_values.data();
    std::fill(acc, acc + n, 0.0);
    for (int r = 0; r < f.kh; ++r) {
        const unsigned char* src = rows[r] + base + std::size_t(xa - hw) * step;
        for (std::size_t i = 0; i < span; ++i) rv[i] = double(load_sample<T>(src + i * step));
        const double* kr = k.coef.data() + std::size_t(r) * std::size_t(f.kw);
        for (int c = 0; c < f.kw; ++c)
            if (kr[c] != 0) add_products(acc, rv + c, n, kr[c]);
    }
    if (k.total_reciprocal != 0) {
        // A total that is a power of two: its reciprocal is exact, and so is the product.
        const double rec = k.total_reciprocal;
        for (std::size_t i = 0; i < n; ++i) store_sample<T>(o + i * step, finish_real(acc[i] * rec, 0, f.bias, top_of<T>()));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) store_sample<T>(o + i * step, finish_real(acc[i], k.grid_total, f.bias, top_of<T>()));
}

// Copies the centre line to out but for columns [xa, xb] of the selected image parts of a
// planar line, which the caller writes in full (a pixel-interleaved line is copied whole).
template <class T, bool Pixel>
void copy_around(const FilterOp& f, const unsigned char* centre, unsigned char* out, int xa, int xb) {
    if (Pixel || xa > xb) {
        std::memcpy(out, centre, f.line_bytes);
        return;
    }
    std::size_t at = 0;
    for (unsigned p = 0; p < f.image_parts; ++p) {
        if (!f.selected[p]) continue;
        const std::size_t from = f.plane_offset[p] + std::size_t(xa) * sizeof(T);
        std::memcpy(out + at, centre + at, from - at);
        at = f.plane_offset[p] + std::size_t(xb + 1) * sizeof(T);
    }
    std::memcpy(out + at, centre + at, f.line_bytes - at);
}

template <class T, bool Pixel, bool Masked>
void real_line(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    const unsigned char* centre = rows[f.kh / 2];
    const int y = f.line;
    if (y < f.y0 || y > f.y1) {
        std::memcpy(out, centre, f.line_bytes);
        return;
    }
    const Places<T, Pixel> at{f};
    const int hh = f.kh / 2, hw = f.kw / 2;
    const int r_lo = std::max(0, hh - y), r_hi = std::min(f.kh, f.height - y + hh);
    const bool plain = !Masked && !f.sigma_active && !f.tagged && r_lo == 0 && r_hi == f.kh;
    // The columns whose whole kernel lies inside the image, which are written in full.
    const int xa = plain ? std::max(f.x0, hw) : f.x1 + 1;
    const int xb = plain ? std::min(f.x1, f.width - 1 - hw) : f.x1;
    copy_around<T, Pixel>(f, centre, out, xa, xb);
    for (unsigned p = 0; p < f.image_parts; ++p) {
        if (!f.selected[p]) continue;
        const std::size_t base = at.part(p);
        const int s = f.sigma[p];
        auto one = [&](int x) {
            const std::size_t k = std::size_t(x) * at.step();
            const FilterKernel* kernel = kernel_at<T, Pixel>(f, centre, std::size_t(x));
            if (kernel == nullptr) return;
            if (Masked && load_sample<T>(centre + at.mask() + k) == 0) return;
            store_sample<T>(out + base + k, real_pixel<T, Pixel, Masked>(f, *kernel, rows, base, x, r_lo, r_hi, s));
        };
        if (xa <= xb) {
            for (int x = f.x0; x < xa; ++x) one(x);
            real_interior<T, Pixel>(f, f.kernels[0], rows, base, xa, xb, out);
            for (int x = xb + 1; x <= f.x1; ++x) one(x);
        } else {
            for (int x = f.x0; x <= f.x1; ++x) one(x);
        }
    }
}

template <class T, bool Pixel>
void integer_line(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    const unsigned char* centre = rows[f.kh / 2];
    const int y = f.line, hh = f.kh / 2, hw = f.kw / 2;
    const int xa = f.x0 + hw, xb = f.x1 - hw;
    if (y < f.y0 + hh || y > f.y1 - hh || xa > xb) {
        std::memcpy(out, centre, f.line_bytes);
        return;
    }
    // Every column [xa, xb] is written unless a tag leaves a pixel as it is.
    if (f.tagged)
        std::memcpy(out, centre, f.line_bytes);
    else
        copy_around<T, Pixel>(f, centre, out, xa, xb);
    const Places<T, Pixel> at{f};
    const std::size_t step = at.step(), n = std::size_t(xb - xa + 1);
    for (unsigned p = 0; p < f.image_parts; ++p) {
        if (!f.selected[p]) continue;
        const std::size_t base = at.part(p);
        unsigned char* o = out + base + std::size_t(xa) * step;
        if (f.tagged) {
            for (int x = xa; x <= xb; ++x) {
                const FilterKernel* k = kernel_at<T, Pixel>(f, centre, std::size_t(x));
                if (k == nullptr) continue;
                std::int64_t sum = 0;
                for (int r = 0; r < f.kh; ++r) {
                    const unsigned char* src = rows[r] + base + std::size_t(x - hw) * step;
                    const std::int64_t* kr = k->icoef.data() + std::size_t(r) * std::size_t(f.kw);
                    for (int c = 0; c < f.kw; ++c) sum += kr[c] * std::int64_t(load_sample<T>(src + std::size_t(c) * step));
                }
                store_sample<T>(o + std::size_t(x - xa) * step, finish_integer(sum, k->divisor, f.bias, top_of<T>()));
            }
            continue;
        }
        const FilterKernel& k = f.kernels[0];
        if (!Pixel && k.fast_small) {
            small_sums<T>(f, k, rows, base, xa, xb, out, false);
            continue;
        }
        if (k.fast_small) {
            // Sums and the divisor stay inside 32 bits, where a double quotient truncated
            // is the integer quotient.
            std::int32_t* acc = f.iacc32.data();
            std::fill(acc, acc + n, 0);
            for (int r = 0; r < f.kh; ++r)
                for (int c = 0; c < f.kw; ++c) {
                    const std::int32_t kc = std::int32_t(k.icoef[std::size_t(r) * std::size_t(f.kw) + std::size_t(c)]);
                    if (kc == 0) continue;
                    const unsigned char* src = rows[r] + base + std::size_t(xa - hw + c) * step;
                    for (std::size_t i = 0; i < n; ++i) acc[i] += kc * std::int32_t(load_sample<T>(src + i * step));
                }
            const double d = double(k.divisor);
            for (std::size_t i = 0; i < n; ++i) {
                const std::int32_t q = k.divisor != 0 ? std::int32_t(double(acc[i]) / d) : acc[i];
                store_sample<T>(o + i * step, unsigned(std::clamp<std::int64_t>(std::int64_t{f.bias} + q, 0, top_of<T>())));
            }
            continue;
        }
        std::int64_t* acc = f.iacc.data();
        std::fill(acc, acc + n, 0);
        for (int r = 0; r < f.kh; ++r)
            for (int c = 0; c < f.kw; ++c) {
                const std::int64_t kc = k.icoef[std::size_t(r) * std::size_t(f.kw) + std::size_t(c)];
                if (kc == 0) continue;
                const unsigned char* src = rows[r] + base + std::size_t(xa - hw + c) * step;
                for (std::size_t i = 0; i < n; ++i) acc[i] += kc * std::int64_t(load_sample<T>(src + i * step));
            }
        for (std::size_t i = 0; i < n; ++i) store_sample<T>(o + i * step, finish_integer(acc[i], k.divisor, f.bias, top_of<T>()));
    }
}

}  // namespace

void filterLineReal8(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    real_line<std::uint8_t, false, false>(f, rows, out);
}
void filterLineReal8Masked(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    real_line<std::uint8_t, false, true>(f, rows, out);
}
void filterLineInt8(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    integer_line<std::uint8_t, false>(f, rows, out);
}
void filterLineReal16(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    real_line<std::uint16_t, false, false>(f, rows, out);
}
void filterLineReal16Masked(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    real_line<std::uint16_t, false, true>(f, rows, out);
}
void filterLineInt16(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    integer_line<std::uint16_t, false>(f, rows, out);
}
void filterPixelReal8(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    real_line<std::uint8_t, true, false>(f, rows, out);
}
void filterPixelReal8Masked(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    real_line<std::uint8_t, true, true>(f, rows, out);
}
void filterPixelInt8(FilterOp& f, const unsigned char* const* rows, unsigned char* out) {
    integer_line<std::uint8_t, true>(f, rows, out);
}

namespace {

// The real interior by classes (class_interior) for kernel 0 where it has at most
// max_classes distinct non-zero coefficients, all finite, on planar lines.
//
// Let R be the exact sum of v x c over the n non-zero taps, every |v| at most top, W the
// sum of |c|, M = top W, T the total (1 where it is 0, which divides nothing) and
// Y = M / |T| + |bias| + 1; u = 2^-53. The pixel loop's sum is within n u M of R (a product
// and at most n - 1 additions per term), and its x = (bias + sum / T) + 0.5 within
// (n + 5) u Y of y = bias + R / T + 0.5 after three more roundings. The classes' x, with
// m values c / T rounded to unit e (2^-24 in single precision, else u, and 1 / T rounded
// to u first), m products of exact whole sums and m additions to bias + 0.5, lies within
// (2m + 2) e Y of y. When it lies farther than twice the larger bound from a whole number,
// y lies farther than either bound from it, and both floors are y's. The margin is twice
// that again, which also covers the rounding of the fraction itself.
void prepare_real_classes(FilterOp& f) {
    f.class_value.clear();
    const FilterKernel& k = f.kernels[0];
    if (f.pixel || k.exact) return;
    std::vector<std::size_t> count;
    std::size_t taps = 0;
    double weight = 0;
    for (double c : k.coef) {
        if (!std::isfinite(c)) return f.class_value.clear();  // no classes: the classes found so far go too
        if (c == 0) continue;
        ++taps;
        weight += std::fabs(c);
        const auto at = std::find(f.class_value.begin(), f.class_value.end(), c);
        if (at != f.class_value.end()) {
            ++count[std::size_t(at - f.class_value.begin())];
            continue;
        }
        if (f.class_value.size() == max_classes) return f.class_value.clear();
        f.class_value.push_back(c);
        count.push_back(1);
    }
    if (f.class_value.empty()) return;
    const double top = f.bits == 8 ? 255 : 65535;
    const double total = k.grid_total != 0 ? k.grid_total : 1;
    const double y = top * weight / std::fabs(total) + std::fabs(double(f.bias)) + 1;
    const double classes = double(f.class_value.size());
    auto margin_for = [&](double e) { return 4 * ((2 * classes + 2) * e + double(taps + 5) * 0x1p-53) * y; };
    // Single precision holds every class sum and x's whole part exactly.
    const double largest_class = double(*std::max_element(count.begin(), count.end())) * top;
    f.class_single = largest_class < 0x1p24 && y < 0x1p20 && margin_for(0x1p-24) < 2e-3;
    f.class_margin = margin_for(f.class_single ? 0x1p-24 : 0x1p-53);
    if (!(f.class_margin < 1e-3) && !f.class_single) return f.class_value.clear();
    f.class_offset = double(f.bias) + 0.5;
    f.class_scaled.resize(f.class_value.size());
    for (std::size_t j = 0; j < f.class_value.size(); ++j) f.class_scaled[j] = f.class_value[j] * (1 / total);
    const std::size_t m = f.class_value.size(), grid = std::size_t(f.kw) * std::size_t(f.kh);
    f.class_grid.assign(m * grid, 0);
    for (std::size_t i = 0; i < grid; ++i)
        for (std::size_t j = 0; j < m; ++j)
            if (k.coef[i] == f.class_value[j]) f.class_grid[j * grid + i] = 1;
    // The box's sum stands for the largest class where every tap is one of them.
    f.class_rest = -1;
    std::size_t largest = *std::max_element(count.begin(), count.end());
    if (taps == grid) {
        f.class_rest = int(std::max_element(count.begin(), count.end()) - count.begin());
        largest = taps;
    }
    f.class_narrow = f.bits == 8 && largest * 255 < 65536;
    const std::size_t wide = std::size_t(f.width) + std::size_t(f.kw);
    f.class_sums.assign(m * wide, 0);
    f.class_columns.assign(2 * (wide + std::size_t(f.kw)), 0);
    f.class_doubt.assign(wide, 0);
    f.class_cols.assign(wide, 0);
}

}  // namespace

void prepare_real_interior(FilterOp& f) {
    const FilterKernel& k = f.kernels[0];
    const std::size_t kw = std::size_t(f.kw), kh = std::size_t(f.kh);
    f.real_taps.clear();
    f.real_row_start.assign(kh + 1, 0);
    f.real_shared.assign(kh * real_shared, 0.0);
    f.real_shared_count.assign(kh, 0);
    std::vector<double> sorted(kw);
    for (std::size_t r = 0; r < kh; ++r) {
        const double* kr = k.coef.data() + r * kw;
        sorted.assign(kr, kr + kw);
        std::sort(sorted.begin(), sorted.end());
        double* shared = f.real_shared.data() + r * real_shared;
        std::size_t& count = f.real_shared_count[r];
        for (std::size_t c = 0; c < kw; ++c) {
            if (kr[c] == 0) continue;
            int slot = -1;
            for (std::size_t j = 0; j < count; ++j)
                if (shared[j] == kr[c]) slot = int(j);
            if (slot < 0 && count < real_shared) {
                const auto same = std::equal_range(sorted.begin(), sorted.end(), kr[c]);
                if (same.second - same.first > 1) {
                    shared[count] = kr[c];
                    slot = int(count++);
                }
            }
            f.real_taps.push_back({int(c), kr[c], slot});
        }
        f.real_row_start[r + 1] = f.real_taps.size();
    }
    // Each row with taps: its values, then its product rows, a segment and the kernel's
    // width wide.
    const std::size_t span = real_segment + kw - 1;
    f.real_row_offset.assign(kh, 0);
    std::size_t doubles = 0;
    for (std::size_t r = 0; r < kh; ++r) {
        f.real_row_offset[r] = doubles;
        if (f.real_row_start[r] != f.real_row_start[r + 1]) doubles += (1 + f.real_shared_count[r]) * span;
        if (doubles > real_segment_budget) break;
    }
    f.products.clear();
    if (doubles <= real_segment_budget) f.products.assign(std::max<std::size_t>(doubles, 1), 0.0);
    prepare_real_classes(f);
}

LineFilter choose_line_filter(const FilterOp& f) {
    if (f.pixel) {
        if (f.bits != 8) return nullptr;
        return f.integer ? filterPixelInt8 : f.masked ? filterPixelReal8Masked : filterPixelReal8;
    }
    if (f.bits == 8) return f.integer ? filterLineInt8 : f.masked ? filterLineReal8Masked : filterLineReal8;
    return f.integer ? filterLineInt16 : f.masked ? filterLineReal16Masked : filterLineReal16;
}

}  // namespace imgforge::filters
