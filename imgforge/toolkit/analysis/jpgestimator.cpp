// The JPEG quality estimator: predicts, without coding the image, the compression ratio
// of baseline JPEG coding at a quality factor, or the quality factor that gives a wanted
// ratio. It measures how busy the image is (per part, 256 less the mean range of the
// samples of its 8 x 8 blocks) and reads the ratio from two tables indexed by quality
// factor and activity, weighing the parts by the blocks each codes. Prints its answer; no
// image output. Exports the init point QEngJPGEstimator.
#include "toolkit/analysis/jpgestimator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_sb.h"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include "toolkit/analysis/sink_inputs.h"

namespace imgforge::toolkit::analysis {
namespace jpgestimator {

namespace {
#include "toolkit/analysis/jpgestimator_tables.inc"

// "Rounding" here adds 0.5 and truncates toward zero, for negative values too.
int rounded(double v) { return int(v + 0.5); }

int quality_row(int q) { return std::clamp(q, min_quality, max_quality) - min_quality; }
}  // namespace

int luminance_entry(int quality, int activity) {
    return luminance_table[quality_row(quality)][std::clamp(activity - luminance_first, 0, luminance_columns - 1)];
}

int chrominance_entry(int quality, int activity) {
    return chrominance_table[quality_row(quality)][std::clamp(activity - chrominance_first, 0, chrominance_columns - 1)];
}

namespace {

int luma(int R, int G, int B) { return rounded(0.3 * R + 0.586 * G + 0.114 * B); }
int blue_difference(int R, int G, int B) { return rounded(0.886 * B - 0.586 * G - 0.3 * R) & 0xFF; }
int red_difference(int R, int G, int B) { return rounded(0.7 * R - 0.586 * G - 0.114 * B) & 0xFF; }

#if defined(__x86_64__) || defined(__i386__)
// The three weighted sums of 4 pixels in thousandths plus 500 (w), and trunc(w / 1000):
// the formula's result wherever w is no multiple of 1000. A float quotient is within
// 3e-5 of w / 1000, nearer than any non-multiple's 0.001 to a whole number; at multiples
// (a formula that ends on .5 exactly) the doubles decide, so those pixels are marked.
struct Quotients {
    __m128i q;
    int ties;  // bit k: pixel k needs the doubles
};

inline Quotients thousandths(__m128i w) {
    const __m128i q = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(w), _mm_set1_ps(0.001f)));
    // q * 1000 as shifts (1024 - 16 - 8): SSE2 has no 32-bit multiply.
    const __m128i thousand_q = _mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(q, 10), _mm_slli_epi32(q, 4)), _mm_slli_epi32(q, 3));
    const __m128i r = _mm_sub_epi32(w, thousand_q);
    // A multiple leaves a remainder of 0 or, when the float fell just short, of +-1000.
    const __m128i tie = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(r, _mm_setzero_si128()), _mm_cmpeq_epi32(r, _mm_set1_epi32(1000))),
                                     _mm_cmpeq_epi32(r, _mm_set1_epi32(-1000)));
    return {q, _mm_movemask_ps(_mm_castsi128_ps(tie))};
}

// w = a * x + b * y + c * z + 500 for 4 pixels, through the 16-bit multiply-adds of
// interleaved pairs (x, y) and (z, 1).
inline __m128i weighted(__m128i xy, __m128i z1, short a, short b, short c) {
    return _mm_add_epi32(_mm_madd_epi16(xy, _mm_set_epi16(b, a, b, a, b, a, b, a)),
                         _mm_madd_epi16(z1, _mm_set_epi16(500, c, 500, c, 500, c, 500, c)));
}
#endif

}  // namespace

void rgb_to_luma_chroma(const unsigned char* r, const unsigned char* g, const unsigned char* b, unsigned char* y,
                        unsigned char* cb, unsigned char* cr, std::size_t n, bool fast) {
    std::size_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    for (; x + 8 <= n; x += 8) {
        const __m128i R = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + x)), zero);
        const __m128i G = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g + x)), zero);
        const __m128i B = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + x)), zero);
        const __m128i rg[2] = {_mm_unpacklo_epi16(R, G), _mm_unpackhi_epi16(R, G)};
        const __m128i b1[2] = {_mm_unpacklo_epi16(B, one), _mm_unpackhi_epi16(B, one)};
        // Chroma keeps the low 8 bits of its 32-bit lanes; all is packed to bytes.
        const __m128i byte = _mm_set1_epi32(0xFF);
        const auto store = [&](unsigned char* to, const Quotients& lo, const Quotients& hi) {
            const __m128i w = _mm_packs_epi32(_mm_and_si128(lo.q, byte), _mm_and_si128(hi.q, byte));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + x), _mm_packus_epi16(w, w));
            return lo.ties | (hi.ties << 4);
        };
        const int ty = store(y, thousandths(weighted(rg[0], b1[0], 300, 586, 114)),
                             thousandths(weighted(rg[1], b1[1], 300, 586, 114)));
        int tb = 0, tr = 0;
        if (!fast) {
            tb = store(cb, thousandths(weighted(rg[0], b1[0], -300, -586, 886)),
                       thousandths(weighted(rg[1], b1[1], -300, -586, 886)));
            tr = store(cr, thousandths(weighted(rg[0], b1[0], 700, -586, -114)),
                       thousandths(weighted(rg[1], b1[1], 700, -586, -114)));
        }
        // The pixels' inputs were read before their outputs were stored: in place, they are
        // taken from the registers.
        if ((ty | tb | tr) == 0) continue;
        alignas(16) std::uint16_t rr[8], gg[8], bb[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(rr), R);
        _mm_store_si128(reinterpret_cast<__m128i*>(gg), G);
        _mm_store_si128(reinterpret_cast<__m128i*>(bb), B);
        for (int k = 0; k < 8; ++k) {
            if ((ty >> k) & 1) y[x + k] = static_cast<unsigned char>(luma(rr[k], gg[k], bb[k]));
            if ((tb >> k) & 1) cb[x + k] = static_cast<unsigned char>(blue_difference(rr[k], gg[k], bb[k]));
            if ((tr >> k) & 1) cr[x + k] = static_cast<unsigned char>(red_difference(rr[k], gg[k], bb[k]));
        }
    }
#endif
    for (; x < n; ++x) {
        const int R = r[x], G = g[x], B = b[x];
        y[x] = static_cast<unsigned char>(luma(R, G, B));
        if (fast) continue;
        cb[x] = static_cast<unsigned char>(blue_difference(R, G, B));
        cr[x] = static_cast<unsigned char>(red_difference(R, G, B));
    }
}

void Meter::convert(const unsigned char* rows, unsigned char* out, unsigned lines) const {
    const std::size_t stride = std::size_t(parts_) * line_bytes_;
    for (unsigned k = 0; k < lines; ++k) {
        const unsigned char* r = rows + k * stride;
        unsigned char* y = out + k * stride;
        kernels_->luma_chroma(r, r + line_bytes_, r + 2 * line_bytes_, y, y + line_bytes_, y + 2 * line_bytes_,
                              line_bytes_, coding_.fast);
    }
}

namespace {

// Blocks a plain step takes: its column extremes stay in a few cache lines.
constexpr std::size_t plain_group = 32;

// Each block's range from its 8 columns' extremes.
void block_ranges_of(const unsigned char* lo, const unsigned char* hi, std::size_t blocks, unsigned char* out) {
    for (std::size_t c = 0; c < blocks; ++c) {
        const unsigned char* l = lo + 8 * c;
        const unsigned char* u = hi + 8 * c;
        unsigned a = l[0], z = u[0];
        for (unsigned k = 1; k < 8; ++k) {
            a = std::min<unsigned>(a, l[k]);
            z = std::max<unsigned>(z, u[k]);
        }
        out[c] = static_cast<unsigned char>(z - a);
    }
}

// Each column's extremes over the 8 lines first, column by column in registers (the
// compiler widens this; line by line through the extremes arrays it left scalar), then
// each block's over its 8 columns.
void ranges_plain(const unsigned char* base, std::size_t stride, std::size_t blocks, unsigned char* out) {
    unsigned char lo[8 * plain_group], hi[8 * plain_group];
    for (std::size_t c0 = 0; c0 < blocks; c0 += plain_group) {
        const std::size_t n = std::min(plain_group, blocks - c0), columns = 8 * n;
        const unsigned char* p = base + 8 * c0;
        for (std::size_t x = 0; x < columns; ++x) {
            unsigned char l = p[x], h = l;
            for (unsigned y = 1; y < 8; ++y) {
                l = std::min(l, p[y * stride + x]);
                h = std::max(h, p[y * stride + x]);
            }
            lo[x] = l;
            hi[x] = h;
        }
        block_ranges_of(lo, hi, n, out + c0);
    }
}

void halved_ranges_plain(const unsigned char* base, std::size_t stride, std::size_t blocks, unsigned char* out) {
    unsigned char lo[8 * plain_group], hi[8 * plain_group];
    for (std::size_t c0 = 0; c0 < blocks; c0 += plain_group) {
        const std::size_t n = std::min(plain_group, blocks - c0), columns = 8 * n;
        for (unsigned j = 0; j < 8; ++j) {
            const unsigned char* a = base + 2 * j * stride + 16 * c0;
            const unsigned char* b = a + stride;
            for (std::size_t i = 0; i < columns; ++i) {
                const auto v = static_cast<unsigned char>((a[2 * i] + a[2 * i + 1] + b[2 * i] + b[2 * i + 1] + 2) / 4);
                lo[i] = j == 0 ? v : std::min(lo[i], v);
                hi[i] = j == 0 ? v : std::max(hi[i], v);
            }
        }
        block_ranges_of(lo, hi, n, out + c0);
    }
}

constexpr Kernels plain = {ranges_plain, halved_ranges_plain, rgb_to_luma_chroma};

#if defined(__x86_64__) || defined(__i386__)
#define IMGF_ESTIMATOR_AVX2 1
#define IMGF_AVX2 __attribute__((target("avx2")))

// The minimum of each 8-byte group, in the group's first byte (the others hold no result).
IMGF_AVX2 inline __m256i group_minima(__m256i x) {
    x = _mm256_min_epu8(x, _mm256_srli_epi64(x, 32));
    x = _mm256_min_epu8(x, _mm256_srli_epi64(x, 16));
    return _mm256_min_epu8(x, _mm256_srli_epi64(x, 8));
}

// Given groups (min columns, 255 - max columns) side by side in each 128-bit half, the
// block's range in the half's first byte: 255 - (min + 255 - max).
IMGF_AVX2 inline __m256i half_ranges(__m256i low_and_complemented_high) {
    const __m256i m = group_minima(low_and_complemented_high);
    return _mm256_xor_si256(_mm256_add_epi8(m, _mm256_bsrli_epi128(m, 8)), _mm256_set1_epi8(-1));
}

// Four blocks a step: 32 columns' extremes over the 8 lines, then each block's.
IMGF_AVX2 void ranges_avx2(const unsigned char* base, std::size_t stride, std::size_t blocks, unsigned char* out) {
    const __m256i ones = _mm256_set1_epi8(-1);
    std::size_t c = 0;
    for (; c + 4 <= blocks; c += 4) {
        const unsigned char* p = base + 8 * c;
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), hi = lo;
        for (unsigned y = 1; y < 8; ++y) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + y * stride));
            lo = _mm256_min_epu8(lo, v);
            hi = _mm256_max_epu8(hi, v);
        }
        const __m256i nhi = _mm256_xor_si256(hi, ones);
        // Blocks 0 and 2 in the halves of one, 1 and 3 in those of the other.
        const __m256i even = half_ranges(_mm256_unpacklo_epi64(lo, nhi));
        const __m256i odd = half_ranges(_mm256_unpackhi_epi64(lo, nhi));
        const __m256i both = _mm256_unpacklo_epi8(even, odd);
        const auto first = static_cast<std::uint16_t>(_mm256_extract_epi16(both, 0));
        const auto second = static_cast<std::uint16_t>(_mm256_extract_epi16(both, 8));
        std::memcpy(out + c, &first, 2);
        std::memcpy(out + c + 2, &second, 2);
    }
    if (c < blocks) ranges_plain(base + 8 * c, stride, blocks - c, out + c);
}

// Two blocks a step: 32 columns of 16 lines halved to 16 samples as 16-bit lanes (a block
// in each 128-bit half), their extremes over the 8 halved lines, then each block's.
IMGF_AVX2 void halved_ranges_avx2(const unsigned char* base, std::size_t stride, std::size_t blocks,
                                  unsigned char* out) {
    const __m256i pair = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2), low = _mm256_set1_epi16(0x00FF);
    std::size_t c = 0;
    for (; c + 2 <= blocks; c += 2) {
        const unsigned char* p = base + 16 * c;
        __m256i lo = _mm256_setzero_si256(), hi = lo;
        for (unsigned j = 0; j < 8; ++j) {
            const unsigned char* a = p + 2 * j * stride;
            const __m256i u = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), pair);
            const __m256i v = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + stride)), pair);
            const __m256i h = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(u, v), two), 2);
            lo = j == 0 ? h : _mm256_min_epu16(lo, h);
            hi = j == 0 ? h : _mm256_max_epu16(hi, h);
        }
        const __m256i r = half_ranges(_mm256_packus_epi16(lo, _mm256_xor_si256(hi, low)));
        out[c] = static_cast<unsigned char>(_mm256_extract_epi8(r, 0));
        out[c + 1] = static_cast<unsigned char>(_mm256_extract_epi8(r, 16));
    }
    if (c < blocks) halved_ranges_plain(base + 16 * c, stride, blocks - c, out + c);
}

// The SSE2 conversion's steps on 16 pixels: the weighted sums in 32-bit lanes (pixels
// 0 .. 3 and 8 .. 11 in one register, 4 .. 7 and 12 .. 15 in the other, as the unpacks
// leave them), their quotients by 1000 through floats, and the ties marked for the doubles.
IMGF_AVX2 inline __m256i weighted_avx2(__m256i xy, __m256i z1, short a, short b, short c) {
    const auto pair = [](short lo, short hi) { return int(std::uint32_t(std::uint16_t(hi)) << 16 | std::uint16_t(lo)); };
    return _mm256_add_epi32(_mm256_madd_epi16(xy, _mm256_set1_epi32(pair(a, b))),
                            _mm256_madd_epi16(z1, _mm256_set1_epi32(pair(c, 500))));
}

struct Quotients8 {
    __m256i q, tie;  // tie: all ones where the doubles decide
};

IMGF_AVX2 inline Quotients8 thousandths_avx2(__m256i w) {
    const __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(w), _mm256_set1_ps(0.001f)));
    const __m256i r = _mm256_sub_epi32(w, _mm256_mullo_epi32(q, _mm256_set1_epi32(1000)));
    const __m256i tie = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(r, _mm256_setzero_si256()), _mm256_cmpeq_epi32(r, _mm256_set1_epi32(1000))),
        _mm256_cmpeq_epi32(r, _mm256_set1_epi32(-1000)));
    return {q, tie};
}

// One formula's 16 results stored; its ties as 16-bit lanes in pixel order (the packs undo
// the unpacks' order).
IMGF_AVX2 inline __m256i store_avx2(unsigned char* to, const __m256i* rg, const __m256i* b1, short wr, short wg,
                                    short wb) {
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const Quotients8 lo = thousandths_avx2(weighted_avx2(rg[0], b1[0], wr, wg, wb));
    const Quotients8 hi = thousandths_avx2(weighted_avx2(rg[1], b1[1], wr, wg, wb));
    const __m256i w = _mm256_packs_epi32(_mm256_and_si256(lo.q, byte), _mm256_and_si256(hi.q, byte));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(bytes));
    return _mm256_packs_epi32(lo.tie, hi.tie);
}

IMGF_AVX2 void luma_chroma_avx2(const unsigned char* r, const unsigned char* g, const unsigned char* b, unsigned char* y,
                                unsigned char* cb, unsigned char* cr, std::size_t n, bool fast) {
    const __m256i one = _mm256_set1_epi16(1);
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i R = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)));
        const __m256i G = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)));
        const __m256i B = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
        const __m256i rg[2] = {_mm256_unpacklo_epi16(R, G), _mm256_unpackhi_epi16(R, G)};
        const __m256i b1[2] = {_mm256_unpacklo_epi16(B, one), _mm256_unpackhi_epi16(B, one)};
        __m256i ties = store_avx2(y + x, rg, b1, 300, 586, 114);
        if (!fast) {
            ties = _mm256_or_si256(ties, store_avx2(cb + x, rg, b1, -300, -586, 886));
            ties = _mm256_or_si256(ties, store_avx2(cr + x, rg, b1, 700, -586, -114));
        }
        const unsigned marks = unsigned(_mm256_movemask_epi8(ties));  // two bits a pixel
        if (marks == 0) continue;
        // In place, the inputs are taken from the registers.
        alignas(32) std::uint16_t rr[16], gg[16], bb[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(rr), R);
        _mm256_store_si256(reinterpret_cast<__m256i*>(gg), G);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bb), B);
        for (unsigned k = 0; k < 16; ++k) {
            if (((marks >> (2 * k)) & 1) == 0) continue;
            y[x + k] = static_cast<unsigned char>(luma(rr[k], gg[k], bb[k]));
            if (fast) continue;
            cb[x + k] = static_cast<unsigned char>(blue_difference(rr[k], gg[k], bb[k]));
            cr[x + k] = static_cast<unsigned char>(red_difference(rr[k], gg[k], bb[k]));
        }
    }
    if (x < n) rgb_to_luma_chroma(r + x, g + x, b + x, y + x, fast ? cb : cb + x, fast ? cr : cr + x, n - x, fast);
}

constexpr Kernels avx2 = {ranges_avx2, halved_ranges_avx2, luma_chroma_avx2};
#else
#define IMGF_ESTIMATOR_AVX2 0
#endif

}  // namespace

const Kernels& plain_kernels() { return plain; }

std::vector<const Kernels*> usable_kernels() {
    std::vector<const Kernels*> sets = {&plain};
#if IMGF_ESTIMATOR_AVX2
    if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 && convpipe::ip::avx2_usable())
        sets.push_back(&avx2);
#endif
    return sets;
}

const Kernels& kernels() {
    static const Kernels& chosen = *usable_kernels().back();
    return chosen;
}

void Meter::setup(const Coding& coding, unsigned parts, std::size_t line_bytes, const Kernels& k) {
    coding_ = coding;
    kernels_ = &k;
    parts_ = parts;
    line_bytes_ = line_bytes;
    blocks_ = line_bytes / block_rows(coding);
    std::memset(histogram_, 0, sizeof histogram_);
    // Part 0 of a subsampled row has twice the blocks.
    ranges_.assign(2 * blocks_, 0);
}

void Meter::count(unsigned part, std::size_t blocks) {
    std::uint64_t* h = histogram_[part];
    for (std::size_t c = 0; c < blocks; ++c) ++h[ranges_[c]];
}

int Meter::activity(unsigned part) const {
    if (part >= std::min(coding_.image_parts, 4u)) return 0;
    std::uint64_t n = 0;
    double weighted = 0;
    for (int j = 0; j < 256; ++j) {
        n += histogram_[part][j];
        weighted += double(histogram_[part][j]) * double(256 - j);
    }
    return n > 0 ? rounded(weighted / double(n)) : 0;
}

void Meter::measure(const unsigned char* rows, unsigned char* scratch) {
    const bool colour = coding_.rgb && parts_ >= 3;
    const unsigned h = block_rows(coding_);
    const std::size_t stride = std::size_t(parts_) * line_bytes_;
    // Converted lines go to scratch; what stays as it came is read where it lies.
    const unsigned char* from = rows;
    if (colour) {
        convert(rows, scratch, h);
        from = scratch;
    }
    const auto part_line = [&](unsigned part, unsigned line) {
        return from + std::size_t(line) * stride + std::size_t(part) * line_bytes_;
    };
    // blocks x 8 <= line_bytes (2 x blocks x 8 for part 0 and the halved parts' sources):
    // every block's columns lie inside its part line.
    if (!coding_.subsampled) {
        const unsigned parts = coding_.fast ? 1 : std::min(coding_.image_parts, 4u);
        for (unsigned k = 0; k < parts; ++k) {
            kernels_->ranges(part_line(k, 0), stride, blocks_, ranges_.data());
            count(k, blocks_);
        }
        return;
    }
    for (unsigned line : {0u, 8u}) {
        kernels_->ranges(part_line(0, line), stride, 2 * blocks_, ranges_.data());
        count(0, 2 * blocks_);
    }
    for (unsigned k : {1u, 2u}) {
        kernels_->halved_ranges(part_line(k, 0), stride, blocks_, ranges_.data());
        count(k, blocks_);
    }
}

double JPGEstimateRatio(const Coding& coding, const int* a, int quality) {
    const int q = std::clamp(quality, min_quality, max_quality);
    const double ry = luminance_entry(q, a[0]) / 6.0;
    if (coding.image_parts == 1) return coding.chrominance ? chrominance_entry(q, a[0]) / 3.0 : ry;
    if (coding.image_parts == 4)
        return 4.0 / (1.0 / ry + 6.0 / luminance_entry(q, a[1]) + 6.0 / luminance_entry(q, a[2]) +
                      6.0 / luminance_entry(q, a[3]));
    if (coding.luma_chroma && !coding.fast) {
        const double c1 = 3.0 / chrominance_entry(q, a[1]), c2 = 3.0 / chrominance_entry(q, a[2]);
        return coding.subsampled ? 6.0 / (4.0 / ry + c1 + c2) : 3.0 / (1.0 / ry + c1 + c2);
    }
    return coding.subsampled ? ry * (2.3125 + 0.00375 * q) : ry * (1.6875 + 0.00625 * q);
}

int quality_for_ratio(const Coding& coding, const int* activities, double wanted) {
    int best = min_quality;
    double nearest = 0;
    for (int q = min_quality; q <= max_quality; ++q) {
        const float ratio = float(JPGEstimateRatio(coding, activities, q));
        const double distance = std::fabs(double(ratio) - wanted);
        if (q == min_quality || distance < nearest) {
            best = q;
            nearest = distance;
        }
    }
    return best;
}

namespace {

void free_buffer(QEngSB* sb) noexcept { QEngSBFree(sb); }
using SmartBuffer = opkit::Handle<QEngSB, free_buffer>;

struct JPGEstimatorOp {
    QEngState state;
    SinkInputs<1> inputs;
    int has_compression, fast, subsampling, has_visual, chrominance, has_input;
    double compression;
    int visual;
    void* input;
    Coding coding;
    Meter meter;
    SmartBuffer gathered;
    std::vector<unsigned char> block_row;
    std::int64_t consumed, height;
    bool answered;
};

const char* const jpgestimator_args[] = {"compression:f", "fast:", "subsampling:", "visual:i", "chrominance:", "input:h",
                                         nullptr};
const char* const jpgestimator_categories[] = {"analyzers", nullptr};
const int jpgestimator_depths[] = {8, -1};

// Largest block row taken: 16 lines of 36 part lines of 2^26 bytes would not fit memory.
constexpr std::uint64_t max_block_row_bytes = std::uint64_t(1) << 31;

JPGEstimatorOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<JPGEstimatorOp*>(st)); }

void answer(JPGEstimatorOp& op) {
    op.answered = true;
    int a[4];
    for (unsigned k = 0; k < 4; ++k) a[k] = op.meter.activity(k);
    if (op.has_compression) {
        QEngPrintf("Visual Quality Factor: %d\n", quality_for_ratio(op.coding, a, op.compression));
        return;
    }
    QEngPrintf("Estimated Compression Ratio: %.1f\n", JPGEstimateRatio(op.coding, a, op.has_visual ? op.visual : 10));
}

void measure_row(JPGEstimatorOp& op, const unsigned char* row) {
    op.consumed += block_rows(op.coding);
    op.meter.measure(row, op.block_row.data());
    if (op.consumed > op.height - std::int64_t(block_rows(op.coding))) answer(op);
}

// Block rows are measured where the chunk holds them whole; the smart buffer keeps only
// the lines of a row that a chunk leaves unfinished, until the next completes it.
int process(QEngState* st) {
    JPGEstimatorOp& op = op_of(st);
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1)
        return fail(st, msg::chunks, 0, "QEngJPGEstimator:  Error getting input chunk.");
    if (op.answered || data == nullptr || bytes <= 0) return 1;
    const auto* src = static_cast<const unsigned char*>(data);
    std::size_t left = std::size_t(bytes);
    const std::size_t row = op.block_row.size();
    QEngSB* sb = op.gathered.get();
    if (const auto held = std::size_t(QEngSBBytesAvailable(sb)); held > 0) {
        const std::size_t take = std::min(left, row - held);
        if (QEngSBAppend(sb, src, intptr_t(take)) != intptr_t(take))
            return fail(st, msg::allocation, 0, "QEngJPGEstimator:  Error gathering input.");
        src += take;
        left -= take;
        if (held + take < row) return 1;
        if (QEngSBRead(sb, op.block_row.data(), intptr_t(row)) != intptr_t(row))
            return fail(st, msg::io, 0, "QEngJPGEstimator:  Error reading gathered input.");
        measure_row(op, op.block_row.data());
    }
    for (; !op.answered && left >= row; src += row, left -= row) measure_row(op, src);
    if (!op.answered && left > 0 && QEngSBAppend(sb, src, intptr_t(left)) != intptr_t(left))
        return fail(st, msg::allocation, 0, "QEngJPGEstimator:  Error gathering input.");
    return 1;
}

int init(JPGEstimatorOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    if (opkit::parse_args(argv, jpgestimator_args,
                          {{&op.has_compression, &op.compression}, {&op.fast}, {&op.subsampling}, {&op.has_visual, &op.visual},
                           {&op.chrominance}, {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngJPGEstimator:  Error parsing arguments.");
    if (op.has_visual && (op.visual < min_quality || op.visual > max_quality))
        return fail(st, msg::arguments, 0, "Quality factor must be between 10 and 100");
    if (op.has_compression && op.compression == 0)
        return fail(st, msg::arguments, 0, "Compression factor must not equal zero");
    if (!op.has_input || op.input == nullptr)
        return opkit::refuse(st, msg::headers, "QEngJPGEstimator:  Requires input headers.");
    const int count = count_headers(op.input);
    if (count != 1) return fail(st, msg::headers, -1, "QEngJPGEstimator:  Expected 1 headers but got %d.", count);
    const QEngHeaderStruct& in = **static_cast<QEngHeaderStruct**>(op.input);
    const unsigned m = in.imageParts;
    const std::uint64_t n = std::uint64_t(m) + in.maskParts + in.extraParts;
    if (m == 0 || m == 2 || m > 4 || n > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "QEngJPGEstimator:  unknown color space.");
    if (in.bitsPerSample[0] != 8) return opkit::refuse(st, msg::input_format, "QEngJPGEstimator: Input must be 8 bpp.");
    const std::size_t p = in.bytesPerLine[0];
    Coding& c = op.coding;
    c.image_parts = m;
    c.fast = op.fast != 0;
    // One part has no chroma to halve.
    c.subsampled = op.subsampling != 0 && !c.fast && m >= 3;
    c.chrominance = op.chrominance != 0;
    const int photo = in.photometry;
    c.rgb = photo == QENG_COLOR_RGB_LINEAR && m >= 3;
    c.luma_chroma = photo == QENG_COLOR_RGB_LINEAR || photo == QENG_COLOR_PHOTO_YCC || photo == QENG_COLOR_YCBCR ||
                    photo == QENG_COLOR_PHOTOMETRIC_YCBCR;
    const std::uint64_t row_bytes = std::uint64_t(block_rows(c)) * n * p;
    if (p == 0 || row_bytes > max_block_row_bytes)
        return fail(st, msg::input_format, -1, "QEngJPGEstimator:  Cannot measure lines of %zu bytes.", p);
    op.height = std::int64_t(opkit::dimension(in, 1));
    op.meter.setup(c, unsigned(n), p);
    op.block_row.assign(std::size_t(row_bytes), 0);
    op.gathered.reset(QEngSBInit(0, intptr_t(p)));
    if (!op.gathered) return fail(st, msg::allocation, 0, "QEngJPGEstimator:  Error creating input buffer.");
    op.inputs.attach(*st, 1);
    return 1;
}

}  // namespace
}  // namespace jpgestimator

extern "C" IMGFORGE_API int QEngJPGEstimator(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<jpgestimator::JPGEstimatorOp>(
        state, "QEngJPGEstimator", jpgestimator::process,
        [&](jpgestimator::JPGEstimatorOp& op) { return jpgestimator::init(op, argv); });
}

namespace jpgestimator {
extern const QEngFuncDesc descriptor =
    opkit::Describe("jpgestimator", "QEngJPGEstimator", QEngJPGEstimator)
        .args(jpgestimator_args)
        .bit_depths(jpgestimator_depths)
        .outputs(0)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("estimates quality factors for given compression or quality at a given compression",
               "file://${QE_RELEASE}/doc/xml/qeng/jpgestimator.xml")
        .categories(jpgestimator_categories);
}  // namespace jpgestimator

}  // namespace imgforge::toolkit::analysis
