// The degif operation: a mapped image (8-bit indices into a map of at most 256 colours)
// back to continuous tone. Every pixel takes its entry's colour; in the interior the colour
// is a weighted mean over the 3 x 3 neighbourhood in which only neighbours close enough to
// the centre take part, so a palette's dither smooths back into tones while edges between
// colours stay sharp. Exports the init point QEngDeGIF.
//
// How close is close enough comes from the map itself, once: the spacings between its grey
// levels, or channel by channel between its colours, weighted by how often they occur. One
// input runs on the window shape (the row above, the centre row, the row below); with an
// information header beside the image, the vector shape offers lines as they come and the
// operation keeps the row above itself, so both forms give the same lines. An image that
// is not mapped passes unchanged.
//
// Each row's indices become colours once, held for the three output lines that use them;
// the smoothing runs over blocks of pixels on the process's vector unit (degif_smooth_row),
// every unit giving the bytes of the portable loops.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/colour/colormap.h"
#include "core/colour/photometry.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vecrows.h"
#include "ipshared/i_vector.h"
#include "ops/colour/degif.h"
#include "ops/colour/maps.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::colour_ops {

DegifLimits degif_limits(const std::int32_t (*table)[3], int entries) {
    DegifLimits lim;
    std::vector<int> grey;
    std::vector<const std::int32_t*> colour;
    for (int i = 0; i < 256; ++i) {
        const std::int32_t* e = table[i];
        if (e[0] == 0 && e[1] == 0 && e[2] == 0) continue;  // black entries and the empty slots
        if (e[0] == e[1] && e[1] == e[2])
            grey.push_back(e[0]);
        else
            colour.push_back(e);
    }
    // The spacing with the largest weight (count times spacing; the higher wins ties, so 255
    // when none weighs) and the largest spacing that occurs, each at least 32.
    const auto spacings = [](const std::vector<int>& sorted, int& weighted, int& largest) {
        unsigned bins[256] = {};
        int previous = 0;
        for (int v : sorted) {
            bins[std::clamp(v - previous, 0, 255)] += 1;
            previous = v;
        }
        int best = 255, high = 0;
        unsigned best_weight = 0;
        for (int k = 255; k >= 0; --k) {
            const unsigned w = bins[k] * unsigned(k);
            if (w > best_weight) {
                best_weight = w;
                best = k;
            }
            if (w > 0 && high == 0) high = k;
        }
        weighted = std::max(best, 32);
        largest = std::max(high, 32);
    };
    std::sort(grey.begin(), grey.end());
    int grey_weighted = 32, grey_largest = 32;
    spacings(grey, grey_weighted, grey_largest);
    for (int c = 0; c < 3; ++c) {
        std::vector<int> values;
        for (const std::int32_t* e : colour) values.push_back(e[c]);
        std::sort(values.begin(), values.end());
        int weighted = 32, largest = 32;
        spacings(values, weighted, largest);
        const bool all_grey = int(grey.size()) == entries;
        lim.near[c] = all_grey ? grey_largest : largest;
        lim.step[c] = all_grey ? grey_weighted : weighted;
        lim.busy[c] = 2 * lim.near[c];
    }
    return lim;
}

namespace {

// The mean of the neighbours close enough to the centre, channel by channel. A
// channel whose range over the 3 x 3 neighbourhood is below busy is quiet:
// neighbours within near count. At busy, those within step. Past it an edge
// runs through: those within step on the side the corners that share the
// centre's value point to (both when none does). Where the last channel is
// quiet, the centre weighs 4 (else 2) and a neighbour close to it (within step)
// in two channels or more counts in all three.
//
// Blocks of smooth_block pixels go through stages that each run once over a
// block without a branch on the pixels, each condition a 0-or-1 value, so that
// every stage widens into the vector unit's 16-bit lanes with few values live.
// A neighbour counts when its value lies between the centre less the lower
// bound and the centre plus the upper one.
constexpr std::size_t smooth_block = 64;
using Lanes = std::int16_t[smooth_block];

// r[row][channel] points at the block's first pixel less one: 3 x 3
// neighbourhoods of smooth_block pixels. Their colours go into o.
inline __attribute__((always_inline)) void smooth_pixels(const DegifLimits& lim, const std::uint8_t* const (*r)[3],
                                                         std::uint8_t (*o)[smooth_block]) {
    constexpr std::size_t n = smooth_block;
    Lanes take_lo[3], take_hi[3], close_lo[3], close_hi[3], quiet, sum[3], count[3];
    for (int c = 0; c < 3; ++c) {
        const std::uint8_t* const a = r[0][c];
        const std::uint8_t* const m = r[1][c];
        const std::uint8_t* const b = r[2][c];
        // A range is at most 255, so a larger busy acts as 256.
        const std::int16_t near = static_cast<std::int16_t>(lim.near[c]), step = static_cast<std::int16_t>(lim.step[c]);
        const std::int16_t busy = static_cast<std::int16_t>(std::min(lim.busy[c], 256));
        for (std::size_t j = 0; j < n; ++j) {
            // In 16-bit lanes: every value below is a sample, an offset of one or a
            // bound.
            using S = std::int16_t;
            const S ul = a[j], up = a[j + 1], ur = a[j + 2], left = m[j], x = m[j + 1], right = m[j + 2];
            const S dl = b[j], down = b[j + 1], dr = b[j + 2];
            const S lo = std::min(std::min(std::min(std::min(ul, up), std::min(ur, left)),
                                           std::min(std::min(x, right), std::min(dl, down))),
                                  dr);
            const S hi = std::max(std::max(std::max(std::max(ul, up), std::max(ur, left)),
                                           std::max(std::max(x, right), std::max(dl, down))),
                                  dr);
            const S range = static_cast<S>(hi - lo);
            // Which side of an edge the centre lies on, from the corners that share
            // its value.
            const int h_up = (ul == x) & (ur == x), h_left = (ul == x) & (dl == x);
            const int h_right = (ur == x) & (dr == x), h_down = (dl == x) & (dr == x);
            const int none = 1 - (h_up | h_left | h_right | h_down);
            const int below =
                none | (h_up & (x < up)) | (h_left & (x < left)) | (h_right & (x < right)) | (h_down & (x < down));
            const int not_below =
                none | (h_up & (x >= up)) | (h_left & (x >= left)) | (h_right & (x >= right)) | (h_down & (x >= down));
            const int q = range < busy ? 1 : 0, edge = range > busy ? 1 : 0;
            // Quiet: near either way; at busy: step either way; past it: step on the
            // sides the corners allow.
            const int upper = q * near + (1 - q) * (1 - (edge & (1 - below))) * step;
            const int lower = q * near + (1 - q) * (1 - (edge & (1 - not_below))) * step;
            // The neighbours' values that count, and that are close.
            take_lo[c][j] = static_cast<std::int16_t>(x - lower);
            take_hi[c][j] = static_cast<std::int16_t>(x + upper);
            close_lo[c][j] = static_cast<std::int16_t>(x - step);
            close_hi[c][j] = static_cast<std::int16_t>(x + step);
            // The last channel alone says whether the neighbourhood is quiet: it
            // writes last.
            quiet[j] = static_cast<std::int16_t>(q);
        }
    }
    for (int c = 0; c < 3; ++c)
        for (std::size_t j = 0; j < n; ++j) {
            const int weight = quiet[j] != 0 ? 4 : 2;
            sum[c][j] = static_cast<std::int16_t>(weight * r[1][c][j + 1]);
            count[c][j] = static_cast<std::int16_t>(weight);
        }
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        const std::size_t dy = std::size_t(k / 3), dx = std::size_t(k % 3);
        const std::uint8_t* const v0 = r[dy][0] + dx;
        const std::uint8_t* const v1 = r[dy][1] + dx;
        const std::uint8_t* const v2 = r[dy][2] + dx;
        for (std::size_t j = 0; j < n; ++j) {
            const std::int16_t a0 = v0[j], a1 = v1[j], a2 = v2[j];
            const int close = ((a0 >= close_lo[0][j]) & (a0 <= close_hi[0][j])) +
                              ((a1 >= close_lo[1][j]) & (a1 <= close_hi[1][j])) +
                              ((a2 >= close_lo[2][j]) & (a2 <= close_hi[2][j]));
            const int all = quiet[j] & (close >= 2 ? 1 : 0);
            const int t0 = all | ((a0 >= take_lo[0][j]) & (a0 <= take_hi[0][j]));
            const int t1 = all | ((a1 >= take_lo[1][j]) & (a1 <= take_hi[1][j]));
            const int t2 = all | ((a2 >= take_lo[2][j]) & (a2 <= take_hi[2][j]));
            sum[0][j] = static_cast<std::int16_t>(sum[0][j] + t0 * a0);
            sum[1][j] = static_cast<std::int16_t>(sum[1][j] + t1 * a1);
            sum[2][j] = static_cast<std::int16_t>(sum[2][j] + t2 * a2);
            count[0][j] = static_cast<std::int16_t>(count[0][j] + t0);
            count[1][j] = static_cast<std::int16_t>(count[1][j] + t1);
            count[2][j] = static_cast<std::int16_t>(count[2][j] + t2);
        }
    }
    // The integer part of sum / count + 0.5, that is of (2 sum + count) / (2
    // count), found bit by bit from the top: the quotient is a sample, below 256,
    // and 255 * 24 fits.
    for (int c = 0; c < 3; ++c)
        for (std::size_t j = 0; j < n; ++j) {
            const auto num = static_cast<std::int16_t>(2 * sum[c][j] + count[c][j]);
            const auto den = static_cast<std::int16_t>(2 * count[c][j]);
            std::int16_t q = 0;
            for (int bit = 7; bit >= 0; --bit)
                q = static_cast<std::int16_t>(q |
                                              (static_cast<std::int16_t>((q | 1 << bit) * den) <= num ? 1 << bit : 0));
            o[c][j] = static_cast<std::uint8_t>(q);
        }
}

// Pixels [1, width - 1): whole blocks, the last ending at width - 1 over the
// one before (its pixels come out alike, from the rows alone); a line shorter
// than a block through a copy.
template <class Pixels>
inline __attribute__((always_inline)) void smooth_run(const DegifLimits& lim, const std::uint8_t* const (*rows)[3],
                                                      std::uint8_t* const* out, std::size_t width, Pixels pixels) {
    constexpr std::size_t n = smooth_block;
    std::uint8_t o[3][n];
    if (width - 2 < n) {
        std::uint8_t padded[3][3][n + 2] = {};
        const std::uint8_t* r[3][3];
        for (int y = 0; y < 3; ++y)
            for (int c = 0; c < 3; ++c) {
                std::memcpy(padded[y][c], rows[y][c], width);
                r[y][c] = padded[y][c];
            }
        pixels(lim, r, o);
        for (int c = 0; c < 3; ++c) std::memcpy(out[c] + 1, o[c], width - 2);
        return;
    }
    for (std::size_t x = 1;; x = std::min(x + n, width - 1 - n)) {
        const std::uint8_t* r[3][3];
        for (int y = 0; y < 3; ++y)
            for (int c = 0; c < 3; ++c) r[y][c] = rows[y][c] + x - 1;
        pixels(lim, r, o);
        for (int c = 0; c < 3; ++c) std::memcpy(out[c] + x, o[c], n);
        if (x + n >= width - 1) break;
    }
}

void smooth_baseline(const DegifLimits& lim, const std::uint8_t* const (*rows)[3], std::uint8_t* const* out,
                     std::size_t width) {
    smooth_run(lim, rows, out, width, smooth_pixels);
}
#if defined(__x86_64__) || defined(__i386__)
// ceil(2^16 / count) by count, 2 to 12.
constexpr std::array<std::uint16_t, 32> reciprocals_of() {
    std::array<std::uint16_t, 32> r{};
    for (unsigned c = 2; c <= 12; ++c) r[c] = static_cast<std::uint16_t>((65536 + c - 1) / c);
    return r;
}
alignas(64) constexpr std::array<std::uint16_t, 32> reciprocals = reciprocals_of();
// Their low and high bytes by count, below 16, in both 128-bit lanes: byte-shuffle tables.
constexpr std::array<std::array<std::uint8_t, 32>, 2> reciprocal_bytes_of() {
    std::array<std::array<std::uint8_t, 32>, 2> b{};
    for (std::size_t j = 0; j < 32; ++j) {
        b[0][j] = static_cast<std::uint8_t>(reciprocals[j % 16]);
        b[1][j] = static_cast<std::uint8_t>(reciprocals[j % 16] >> 8);
    }
    return b;
}
alignas(32) constexpr std::array<std::array<std::uint8_t, 32>, 2> reciprocal_bytes = reciprocal_bytes_of();

// The stages of smooth_pixels on 64 byte lanes, each condition a mask. The bounds saturate
// at 0 and 255, which keeps every comparison of a sample with them; sums take 16-bit lanes.
// The quotient: with A = sum + count / 2 (rounded down), (2 sum + count) / (2 count) rounds
// down to A / count, and A * ceil(2^16 / count) / 2^16 lies less than 1/16 above A / count,
// with A below 2^12 and count at most 12, so below the next integer.
__attribute__((target("avx512f,avx512bw"))) inline void smooth_pixels_avx512(const DegifLimits& lim,
                                                                             const std::uint8_t* const (*r)[3],
                                                                             std::uint8_t (*o)[smooth_block]) {
    __m512i v[3][3][3];  // row, channel, column
    for (int y = 0; y < 3; ++y)
        for (int c = 0; c < 3; ++c)
            for (int d = 0; d < 3; ++d) v[y][c][d] = _mm512_loadu_si512(r[y][c] + d);
    __m512i take_lo[3], take_hi[3], close_lo[3], close_hi[3];
    __mmask64 quiet = 0;
    for (int c = 0; c < 3; ++c) {
        const __m512i x = v[1][c][1];
        __m512i lo = x, hi = x;
        for (int y = 0; y < 3; ++y)
            for (int d = 0; d < 3; ++d) {
                lo = _mm512_min_epu8(lo, v[y][c][d]);
                hi = _mm512_max_epu8(hi, v[y][c][d]);
            }
        const __m512i range = _mm512_sub_epi8(hi, lo);
        __mmask64 q = ~__mmask64{0}, edge = 0;
        if (lim.busy[c] <= 255) {
            const __m512i busy = _mm512_set1_epi8(static_cast<char>(lim.busy[c]));
            q = _mm512_cmplt_epu8_mask(range, busy);
            edge = _mm512_cmpgt_epu8_mask(range, busy);
        }
        const __mmask64 eq_ul = _mm512_cmpeq_epi8_mask(v[0][c][0], x), eq_ur = _mm512_cmpeq_epi8_mask(v[0][c][2], x);
        const __mmask64 eq_dl = _mm512_cmpeq_epi8_mask(v[2][c][0], x), eq_dr = _mm512_cmpeq_epi8_mask(v[2][c][2], x);
        const __mmask64 h_up = eq_ul & eq_ur, h_left = eq_ul & eq_dl, h_right = eq_ur & eq_dr, h_down = eq_dl & eq_dr;
        const __mmask64 none = ~(h_up | h_left | h_right | h_down);
        const __mmask64 lt_up = _mm512_cmplt_epu8_mask(x, v[0][c][1]), lt_left = _mm512_cmplt_epu8_mask(x, v[1][c][0]);
        const __mmask64 lt_right = _mm512_cmplt_epu8_mask(x, v[1][c][2]);
        const __mmask64 lt_down = _mm512_cmplt_epu8_mask(x, v[2][c][1]);
        const __mmask64 below = none | (h_up & lt_up) | (h_left & lt_left) | (h_right & lt_right) | (h_down & lt_down);
        const __mmask64 not_below =
            none | (h_up & ~lt_up) | (h_left & ~lt_left) | (h_right & ~lt_right) | (h_down & ~lt_down);
        const __m512i step = _mm512_set1_epi8(static_cast<char>(lim.step[c]));
        const __m512i near = _mm512_set1_epi8(static_cast<char>(lim.near[c]));
        const __m512i upper = _mm512_mask_mov_epi8(_mm512_maskz_mov_epi8(~(edge & ~below), step), q, near);
        const __m512i lower = _mm512_mask_mov_epi8(_mm512_maskz_mov_epi8(~(edge & ~not_below), step), q, near);
        take_lo[c] = _mm512_subs_epu8(x, lower);
        take_hi[c] = _mm512_adds_epu8(x, upper);
        close_lo[c] = _mm512_subs_epu8(x, step);
        close_hi[c] = _mm512_adds_epu8(x, step);
        quiet = q;  // the last channel's
    }
    // 16-bit lanes by unpacking with zero, half of each 128-bit lane at a time; packing the
    // quotients puts the lanes back in order. The centre weighs 2, or 4 where quiet.
    const __m512i zero = _mm512_setzero_si512();
    __m512i sum_lo[3], sum_hi[3], count[3];
    for (int c = 0; c < 3; ++c) {
        const __m512i x = v[1][c][1], extra = _mm512_maskz_mov_epi8(quiet, x);
        sum_lo[c] =
            _mm512_slli_epi16(_mm512_add_epi16(_mm512_unpacklo_epi8(x, zero), _mm512_unpacklo_epi8(extra, zero)), 1);
        sum_hi[c] =
            _mm512_slli_epi16(_mm512_add_epi16(_mm512_unpackhi_epi8(x, zero), _mm512_unpackhi_epi8(extra, zero)), 1);
        count[c] = _mm512_mask_mov_epi8(_mm512_set1_epi8(2), quiet, _mm512_set1_epi8(4));
    }
    const __m512i one = _mm512_set1_epi8(1);
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        const int y = k / 3, d = k % 3;
        __mmask64 close[3], take[3];
        for (int c = 0; c < 3; ++c) {
            const __m512i a = v[y][c][d];
            close[c] = _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(a, close_lo[c]), a, close_hi[c]);
            take[c] = _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(a, take_lo[c]), a, take_hi[c]);
        }
        const __mmask64 all = quiet & ((close[0] & close[1]) | (close[0] & close[2]) | (close[1] & close[2]));
        for (int c = 0; c < 3; ++c) {
            const __mmask64 t = take[c] | all;
            const __m512i a = _mm512_maskz_mov_epi8(t, v[y][c][d]);
            count[c] = _mm512_mask_add_epi8(count[c], t, count[c], one);
            sum_lo[c] = _mm512_add_epi16(sum_lo[c], _mm512_unpacklo_epi8(a, zero));
            sum_hi[c] = _mm512_add_epi16(sum_hi[c], _mm512_unpackhi_epi8(a, zero));
        }
    }
    const __m512i table = _mm512_load_si512(reciprocals.data());
    for (int c = 0; c < 3; ++c) {
        const __m512i count_lo = _mm512_unpacklo_epi8(count[c], zero);
        const __m512i count_hi = _mm512_unpackhi_epi8(count[c], zero);
        const __m512i a_lo = _mm512_add_epi16(sum_lo[c], _mm512_srli_epi16(count_lo, 1));
        const __m512i a_hi = _mm512_add_epi16(sum_hi[c], _mm512_srli_epi16(count_hi, 1));
        const __m512i q_lo = _mm512_mulhi_epu16(a_lo, _mm512_permutexvar_epi16(count_lo, table));
        const __m512i q_hi = _mm512_mulhi_epu16(a_hi, _mm512_permutexvar_epi16(count_hi, table));
        _mm512_storeu_si512(o[c], _mm512_packus_epi16(q_lo, q_hi));
    }
}

// The same stages on 32 byte lanes, each condition a byte of all ones or zeros. Unsigned
// byte order comes from min and max; a value lies in [lo, hi] when its distance above lo,
// modulo 256, is at most hi - lo. The reciprocals (counts below 16) come by byte shuffles
// of their low and high bytes.
__attribute__((target("avx2"))) inline __m256i at_least_avx2(__m256i a, __m256i b) {
    return _mm256_cmpeq_epi8(_mm256_max_epu8(a, b), a);
}
__attribute__((target("avx2"))) inline __m256i within_avx2(__m256i a, __m256i lo, __m256i width) {
    const __m256i d = _mm256_sub_epi8(a, lo);
    return _mm256_cmpeq_epi8(_mm256_min_epu8(d, width), d);
}

__attribute__((target("avx2"))) inline void smooth_half_avx2(const DegifLimits& lim,
                                                             const std::uint8_t* const (*r)[3], std::size_t at,
                                                             std::uint8_t (*o)[smooth_block]) {
    __m256i v[3][3][3];  // row, channel, column
    for (int y = 0; y < 3; ++y)
        for (int c = 0; c < 3; ++c)
            for (int d = 0; d < 3; ++d)
                v[y][c][d] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r[y][c] + at + std::size_t(d)));
    const __m256i ones = _mm256_set1_epi8(-1);
    __m256i take_lo[3], take_width[3], close_lo[3], close_width[3];
    __m256i quiet = ones;
    for (int c = 0; c < 3; ++c) {
        const __m256i x = v[1][c][1];
        __m256i lo = x, hi = x;
        for (int y = 0; y < 3; ++y)
            for (int d = 0; d < 3; ++d) {
                lo = _mm256_min_epu8(lo, v[y][c][d]);
                hi = _mm256_max_epu8(hi, v[y][c][d]);
            }
        const __m256i range = _mm256_sub_epi8(hi, lo);
        __m256i q = ones, edge = _mm256_setzero_si256();
        if (lim.busy[c] <= 255) {
            const __m256i busy = _mm256_set1_epi8(static_cast<char>(lim.busy[c]));
            const __m256i ge = at_least_avx2(range, busy), eq = _mm256_cmpeq_epi8(range, busy);
            q = _mm256_xor_si256(ge, ones);
            edge = _mm256_andnot_si256(eq, ge);
        }
        const __m256i eq_ul = _mm256_cmpeq_epi8(v[0][c][0], x), eq_ur = _mm256_cmpeq_epi8(v[0][c][2], x);
        const __m256i eq_dl = _mm256_cmpeq_epi8(v[2][c][0], x), eq_dr = _mm256_cmpeq_epi8(v[2][c][2], x);
        const __m256i h_up = _mm256_and_si256(eq_ul, eq_ur), h_left = _mm256_and_si256(eq_ul, eq_dl);
        const __m256i h_right = _mm256_and_si256(eq_ur, eq_dr), h_down = _mm256_and_si256(eq_dl, eq_dr);
        const __m256i none =
            _mm256_xor_si256(_mm256_or_si256(_mm256_or_si256(h_up, h_left), _mm256_or_si256(h_right, h_down)), ones);
        // x >= a neighbour (not below it) where the side says so.
        const __m256i ge_up = at_least_avx2(x, v[0][c][1]), ge_left = at_least_avx2(x, v[1][c][0]);
        const __m256i ge_right = at_least_avx2(x, v[1][c][2]), ge_down = at_least_avx2(x, v[2][c][1]);
        const __m256i not_below =
            _mm256_or_si256(_mm256_or_si256(none, _mm256_or_si256(_mm256_and_si256(h_up, ge_up), _mm256_and_si256(h_left, ge_left))),
                            _mm256_or_si256(_mm256_and_si256(h_right, ge_right), _mm256_and_si256(h_down, ge_down)));
        const __m256i below = _mm256_or_si256(
            _mm256_or_si256(none, _mm256_or_si256(_mm256_andnot_si256(ge_up, h_up), _mm256_andnot_si256(ge_left, h_left))),
            _mm256_or_si256(_mm256_andnot_si256(ge_right, h_right), _mm256_andnot_si256(ge_down, h_down)));
        const __m256i step = _mm256_set1_epi8(static_cast<char>(lim.step[c]));
        const __m256i near = _mm256_set1_epi8(static_cast<char>(lim.near[c]));
        // Past busy the step holds only on the allowed side: edge & ~below clears it above.
        const __m256i upper = _mm256_blendv_epi8(_mm256_andnot_si256(_mm256_andnot_si256(below, edge), step), near, q);
        const __m256i lower =
            _mm256_blendv_epi8(_mm256_andnot_si256(_mm256_andnot_si256(not_below, edge), step), near, q);
        take_lo[c] = _mm256_subs_epu8(x, lower);
        take_width[c] = _mm256_sub_epi8(_mm256_adds_epu8(x, upper), take_lo[c]);
        close_lo[c] = _mm256_subs_epu8(x, step);
        close_width[c] = _mm256_sub_epi8(_mm256_adds_epu8(x, step), close_lo[c]);
        quiet = q;  // the last channel's
    }
    // The neighbours that count in every channel first, then each channel's sums alone: few
    // values are live at a time, so that they stay in the 16 registers.
    __m256i all[9];
#pragma GCC unroll 9
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        const int y = k / 3, d = k % 3;
        __m256i close[3];
        for (int c = 0; c < 3; ++c) close[c] = within_avx2(v[y][c][d], close_lo[c], close_width[c]);
        const __m256i two = _mm256_or_si256(_mm256_and_si256(close[0], _mm256_or_si256(close[1], close[2])),
                                            _mm256_and_si256(close[1], close[2]));
        all[k] = _mm256_and_si256(quiet, two);
    }
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
    const __m256i table_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(reciprocal_bytes[0].data()));
    const __m256i table_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(reciprocal_bytes[1].data()));
    for (int c = 0; c < 3; ++c) {
        const __m256i x = v[1][c][1], extra = _mm256_and_si256(quiet, x);
        __m256i sum_lo =
            _mm256_slli_epi16(_mm256_add_epi16(_mm256_unpacklo_epi8(x, zero), _mm256_unpacklo_epi8(extra, zero)), 1);
        __m256i sum_hi =
            _mm256_slli_epi16(_mm256_add_epi16(_mm256_unpackhi_epi8(x, zero), _mm256_unpackhi_epi8(extra, zero)), 1);
        __m256i count = _mm256_blendv_epi8(_mm256_set1_epi8(2), _mm256_set1_epi8(4), quiet);
        // Two neighbours at a time: their bytes side by side, summed into 16-bit lanes (at most
        // 510, clear of the sum's saturation).
        constexpr int pairs[4][2] = {{0, 1}, {2, 3}, {5, 6}, {7, 8}};
        for (const auto& pair : pairs) {
            __m256i a[2];
            for (int i = 0; i < 2; ++i) {
                const int k = pair[i], y = k / 3, d = k % 3;
                const __m256i t = _mm256_or_si256(within_avx2(v[y][c][d], take_lo[c], take_width[c]), all[k]);
                a[i] = _mm256_and_si256(t, v[y][c][d]);
                count = _mm256_sub_epi8(count, t);
            }
            sum_lo = _mm256_add_epi16(sum_lo, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a[0], a[1]), one));
            sum_hi = _mm256_add_epi16(sum_hi, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a[0], a[1]), one));
        }
        const __m256i rl = _mm256_shuffle_epi8(table_lo, count), rh = _mm256_shuffle_epi8(table_hi, count);
        const __m256i count_lo = _mm256_unpacklo_epi8(count, zero);
        const __m256i count_hi = _mm256_unpackhi_epi8(count, zero);
        const __m256i a_lo = _mm256_add_epi16(sum_lo, _mm256_srli_epi16(count_lo, 1));
        const __m256i a_hi = _mm256_add_epi16(sum_hi, _mm256_srli_epi16(count_hi, 1));
        const __m256i q_lo = _mm256_mulhi_epu16(a_lo, _mm256_unpacklo_epi8(rl, rh));
        const __m256i q_hi = _mm256_mulhi_epu16(a_hi, _mm256_unpackhi_epi8(rl, rh));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o[c] + at), _mm256_packus_epi16(q_lo, q_hi));
    }
}

__attribute__((target("avx2"))) inline void smooth_pixels_avx2(const DegifLimits& lim,
                                                               const std::uint8_t* const (*r)[3],
                                                               std::uint8_t (*o)[smooth_block]) {
    static_assert(smooth_block % 32 == 0, "whole 32-byte halves");
    for (std::size_t at = 0; at < smooth_block; at += 32) smooth_half_avx2(lim, r, at, o);
}

__attribute__((target("avx2"))) void smooth_avx2(const DegifLimits& lim, const std::uint8_t* const (*rows)[3],
                                                 std::uint8_t* const* out, std::size_t width) {
    smooth_run(lim, rows, out, width, smooth_pixels_avx2);
}

__attribute__((target("avx512f,avx512bw"))) void smooth_avx512(const DegifLimits& lim,
                                                               const std::uint8_t* const (*rows)[3],
                                                               std::uint8_t* const* out, std::size_t width) {
    smooth_run(lim, rows, out, width, smooth_pixels_avx512);
}
#endif

}  // namespace

DegifUnit degif_unit() {
#if defined(__x86_64__) || defined(__i386__)
    if (convpipe::ip::byte_permute_usable()) return DegifUnit::avx512;
    if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 && convpipe::ip::avx2_usable())
        return DegifUnit::avx2;
#endif
    return DegifUnit::baseline;
}

void degif_smooth_row(DegifUnit unit, const DegifLimits& lim, const std::uint8_t* const (*rows)[3],
                      std::uint8_t* const* out, std::size_t width) {
    switch (unit) {
#if defined(__x86_64__) || defined(__i386__)
        case DegifUnit::avx512:
            return smooth_avx512(lim, rows, out, width);
        case DegifUnit::avx2:
            return smooth_avx2(lim, rows, out, width);
#endif
        default:
            return smooth_baseline(lim, rows, out, width);
    }
}

namespace {

struct DegifOp {
    opkit::OpHead head;
    opkit::Layout in, out;
    bool pass;          // not mapped
    bool transparency;  // a mask plane made from the transparent index
    bool pixel_out;
    int transparent;
    int entries;                    // of the map
    unsigned mask, extra;           // the input's mask and extra parts
    std::int32_t table[256][3];     // the map's colours, by index
    DegifLimits lim;
    bool info_form, ready;
    unsigned info_index;
    QEngHeaderStruct* ins[2];
    QEngHeaderStruct* outs[1];
    std::uint32_t height, line;     // lines of the image; the next output line
    std::uint32_t first_offered;    // the image line the vector shape offers first
    std::uint32_t lines_seen, lines_filtered;
    DegifUnit unit;
    bool permute;                 // indices to colours on the byte-permute unit
    std::uint8_t levels[3][256];  // the table's channels, as bytes
    std::uint32_t packed[256];    // the same, an entry's three in one word (red lowest)
    // The colours of three rows, planar (a row's red, green, blue), and the
    // image line each holds (-1: none): a row is looked up once, though three
    // output lines use it.
    std::vector<std::uint8_t> colours;
    std::int64_t colour_lines[3];
    std::vector<std::uint8_t> smoothed;  // pixel interleaved output: the colours, planar
};

DegifOp& op_of(QEBase* b) { return opkit::op_of<DegifOp>(b); }

int begin_image(QEBase* b) {
    DegifOp& op = op_of(b);
    op.lines_seen = op.lines_filtered = 0;
    op.line = op.first_offered = 0;
    std::fill(std::begin(op.colour_lines), std::end(op.colour_lines), -1);
    return 1;
}

// Where the samples of a row lie: the index of pixel x, the other samples after it.
struct RowView {
    const unsigned char* row;
    std::size_t stride;  // bytes between indices
    unsigned at(std::size_t x) const { return row[x * stride]; }
};

// The colours of image line y (its indices in row), planar: from the rows held
// when it is one.
const std::uint8_t* row_colours(DegifOp& op, std::uint32_t y, const unsigned char* row) {
    const std::size_t width = op.in.pixels;
    const unsigned slot = y % 3;  // lines y - 1, y and y + 1 take the three slots
    std::uint8_t* rgb = op.colours.data() + std::size_t(slot) * 3 * width;
    if (op.colour_lines[slot] == std::int64_t{y}) return rgb;
    op.colour_lines[slot] = y;
    std::size_t done = 0;
    if (!op.in.pixel_interleave()) {
        done = 4 * std::size_t(convpipe::ip::palette8_words(row, op.levels, rgb, rgb + width, rgb + 2 * width,
                                                            std::intptr_t(width / 4), op.permute));
        unsigned char* const planes[3] = {rgb, rgb + width, rgb + 2 * width};
        expand_indices8(op.packed, 3, row, planes, done, width);
        return rgb;
    }
    const std::size_t stride = op.in.pixel_interleave() ? op.in.parts : 1;
    for (int c = 0; c < 3; ++c)
        for (std::size_t x = done; x < width; ++x) rgb[std::size_t(c) * width + x] = op.levels[c][row[x * stride]];
    return rgb;
}

// Converts one line: above and below are null past the image's edges.
void convert_line(DegifOp& op, const unsigned char* above, const unsigned char* centre, const unsigned char* below,
                  unsigned char* out) {
    const std::size_t width = op.in.pixels;
    const std::size_t stride = op.in.pixel_interleave() ? op.in.parts : 1;
    const RowView mid{centre, stride};
    const std::uint32_t y = op.lines_seen++;
    const bool plain_line = y < 2 || y + 1 >= op.height || above == nullptr || below == nullptr || width <= 2;
    // Each pixel takes its entry's colour; inside a filtered line all but the
    // first and the last are smoothed over.
    const unsigned samples = op.pixel_out ? op.out.parts : 1;
    const std::size_t* plane_at = op.out.offsets;
    std::uint8_t* planes[3];
    for (int c = 0; c < 3; ++c)
        planes[c] = op.pixel_out ? op.smoothed.data() + std::size_t(c) * width : out + plane_at[c];
    const std::uint8_t* mid_rgb = row_colours(op, y, centre);
    // A filtered line takes only its end pixels plain: the smoothing writes the rest.
    for (int c = 0; c < 3; ++c) {
        const std::uint8_t* from = mid_rgb + std::size_t(c) * width;
        if (plain_line) {
            std::memcpy(planes[c], from, width);
        } else {
            planes[c][0] = from[0];
            planes[c][width - 1] = from[width - 1];
        }
    }
    if (!plain_line) {
        ++op.lines_filtered;
        const std::uint8_t* up_rgb = row_colours(op, y - 1, above);
        const std::uint8_t* down_rgb = row_colours(op, y + 1, below);
        const std::uint8_t* const rows[3][3] = {{up_rgb, up_rgb + width, up_rgb + 2 * width},
                                                {mid_rgb, mid_rgb + width, mid_rgb + 2 * width},
                                                {down_rgb, down_rgb + width, down_rgb + 2 * width}};
        degif_smooth_row(op.unit, op.lim, rows, planes, width);
    }
    // Mask and extra samples: from the transparent index, or copied from the input.
    if (op.pixel_out) {
        for (std::size_t x = 0; x < width; ++x) {
            unsigned char* o = out + x * samples;
            for (int c = 0; c < 3; ++c) *o++ = planes[c][x];
            if (op.transparency) *o++ = int(mid.at(x)) == op.transparent ? 0 : 255;
            for (unsigned k = 1; k < stride; ++k) *o++ = centre[x * stride + k];
        }
        const std::size_t used = width * samples;
        std::memset(out + used, 0, op.out.total_bytes - used);
        return;
    }
    for (int c = 0; c < 3; ++c) std::memset(out + plane_at[c] + width, 0, op.out.line_bytes[c] - width);
    unsigned s = 3;
    if (op.transparency) {
        unsigned char* at = out + op.out.offsets[s];
        for (std::size_t x = 0; x < width; ++x) at[x] = int(mid.at(x)) == op.transparent ? 0 : 255;
        std::memset(at + width, 0, op.out.line_bytes[s++] - width);
    }
    for (unsigned p = 1; p < op.in.separations; ++p, ++s) {
        const std::size_t keep = std::min(op.in.line_bytes[p], op.out.line_bytes[s]);
        std::memcpy(out + op.out.offsets[s], centre + op.in.offsets[p], keep);
        std::memset(out + op.out.offsets[s] + keep, 0, op.out.line_bytes[s] - keep);
    }
}

int window_work(QEBase* b, unsigned char** window, unsigned char* out) {
    convert_line(op_of(b), window[0], window[1], window[2], out);
    return 1;
}

// The two-input form: lines come as the vector shape offers them. The row above the next
// output line is held back (offered again), so every output line sees its three rows.
int vector_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held, unsigned* in_consumed,
                unsigned char*** out_lines, unsigned* out_counts, unsigned*, unsigned* out_produced) {
    DegifOp& op = op_of(b);
    const unsigned info = op.info_index, image = 1 - info;
    if (!op.ready && in_counts[info] > 0) {
        if (!op.pass) op.lim = degif_limits(op.table, op.entries);
        op.ready = true;
    }
    in_consumed[info] = in_counts[info];
    in_held[info] = 0;
    unsigned made = 0;
    unsigned char** lines = in_lines[image];
    const unsigned count = in_counts[image];
    while (op.ready && made < out_counts[0] && op.line < op.height) {
        const std::uint32_t y = op.line, base = op.first_offered;
        const bool last = y + 1 >= op.height;
        if (y - base >= count || (!last && y + 1 - base >= count)) break;  // the row below has not come
        unsigned char* o = out_lines[0][made++];
        if (op.pass)
            std::memcpy(o, lines[y - base], op.in.total_bytes);
        else
            convert_line(op, y > 0 ? lines[y - 1 - base] : nullptr, lines[y - base], last ? nullptr : lines[y + 1 - base], o);
        ++op.line;
    }
    // Keep the row above the next line (none for the first); lines past it stay offered.
    const std::uint32_t keep_from = op.line > 0 ? op.line - 1 : 0;
    const unsigned done = std::min<std::uint32_t>(count, keep_from - std::min(keep_from, op.first_offered));
    in_consumed[image] = done;
    in_held[image] = count - done;
    op.first_offered += done;
    out_produced[0] = made;
    return 1;
}

const char* const degif_args[] = {"input:h", nullptr};
const char* const degif_spaces[] = {"rgblinear", "graylinear", "buildmap.rgblinear", nullptr};
const int degif_depths[] = {8, -1};
const char* const degif_categories[] = {"filter", "mapping", nullptr};
const char* const info_fields[] = {"sigma", "spacing", "centerWeight"};
const char* const info_refusals[] = {"Error parsing sigma field, should be a single integer.",
                                     "Error parsing spacing field, should be a single integer.",
                                     "Error parsing centerWeight field, should be a single integer."};

// The image header's checks and, for a mapped image, its map into the colour table.
int take_image(DegifOp& op, QEngHeaderStruct* in, QEngColor& photometry) {
    QEngState* st = &op.head.base.state;
    using opkit::refuse;
    const opkit::InputRules refusals = opkit::InputRules()
                                           .dimensions_text("Expected two-dimensional image")
                                           .compression_text("Needs uncompressed image")
                                           .own_text("Image must have a bit depth of 8 bits.",
                                                     [](const QEngHeaderStruct& h) { return h.bitsPerSample[0] == 8; })
                                           .interleave_text("Image is not in scanline or pixel interleave format")
                                           .parts_text("Image has %llu parts; at most %d are taken.")
                                           .line_bytes_text("Line bytes of the input do not hold its pixels");
    const char* const formats[] = {"interleave(scanline,pixel)", nullptr};
    if (const int r = opkit::accept(st, formats, *in, refusals, op.in); r != 1) return r;
    op.height = in->dims[1];
    photometry = static_cast<QEngColor>(in->photometry);
    if (in->photometry != QENG_COLOR_BUILD_MAP) {
        op.pass = true;
        return 1;
    }
    if (in->imageParts != 1) return refuse(st, msg::input_format, "Image should have only one separation");
    QEngColormap* loaded = nullptr;
    const int got = colour::load_colormap(in, &loaded);
    ColormapPtr cm(loaded);
    if (got < 0) throw std::bad_alloc();
    int entries = 0, channels = 0;
    const char* model = nullptr;
    const std::int32_t* values = nullptr;
    if (got != 1) return refuse(st, msg::input_format, "Error retrieving colormap.");
    if (QEngGetColormapData(cm.get(), &entries, &channels, nullptr, &model, &values, nullptr) != 1 || values == nullptr)
        return refuse(st, msg::input_format, "Error handling colormap.");
    // The colour table has a slot for each of 256 indices and three channels: a larger map
    // would overrun it, and another channel count leave it empty.
    if (channels != 3 || entries < 1 || entries > 256)
        return refuse(st, msg::input_format, "Colormaps must have three channels and at most 256 entries.");
    for (int i = 0; i < entries; ++i)
        for (int c = 0; c < 3; ++c) op.table[i][c] = values[std::size_t(i) * 3 + std::size_t(c)] & 0xff;
    op.mask = in->maskParts;
    op.extra = in->extraParts;
    long t = -1;
    op.transparency = in->maskParts == 0 && transparent_index(in, t);
    op.transparent = op.transparency ? int(std::clamp(t, -1L, 256L)) : -1;
    op.entries = entries;
    photometry = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    return 1;
}

int make_output(DegifOp& op, QEngHeaderStruct* in, QEngColor photometry) {
    QEngState* st = &op.head.base.state;
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    if (op.pass) {
        op.out = op.in;
        return 1;
    }
    const bool single = op.in.parts == 1;
    op.pixel_out = !single && in->interleave == QENG_INTERLEAVE_PIXEL;
    const unsigned m = op.transparency ? 1 : op.mask;
    unsigned depths[QENG_HDR_MAX_PARTS] = {8, 8, 8};
    unsigned k = 3;
    if (op.transparency) depths[k++] = 8;
    for (unsigned p = 1; p < op.in.parts && k < QENG_HDR_MAX_PARTS; ++p) depths[k++] = op.pixel_out ? 8 : op.in.depths[p];
    if (std::uint64_t{3} + m + op.extra > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Image has too many parts for its colours.");
    out->imageParts = 3;
    out->maskParts = m;
    out->extraParts = op.extra;
    out->interleave = op.pixel_out ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    out->photometry = photometry;
    if (!opkit::lay_out(*out, depths, op.in.pixels, in->alignment, op.out))
        return opkit::refuse(st, msg::input_format, "Line of the output is too long");
    for (const char* key : {"map", "model", "values", "transparency"}) colour::photo_delete(out, key);
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
    return 1;
}

int init(DegifOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    using opkit::refuse;
    int has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, degif_args, {{&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    const int inputs = count_headers(has_input ? input : nullptr);
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (inputs != 1 && inputs != 2) return refuse(st, msg::headers, "Requires one input header, or two with info object.");
    QEngHeaderStruct* in = headers[0];
    if (inputs == 2) {
        if (headers[0]->type == QENG_HDR_TYPE_INFO)
            op.info_index = 0;
        else if (headers[1]->type == QENG_HDR_TYPE_INFO)
            op.info_index = 1;
        else
            return refuse(st, msg::input_format, "One of the inputs must be an INFO type");
        op.info_form = true;
        in = headers[1 - op.info_index];
    }
    QEngColor photometry = QENG_COLOR_UNKNOWN;
    if (const int r = take_image(op, in, photometry); r != 1) return r;
    if (op.info_form) {
        // The fields are checked only: their values do not enter the smoothing.
        opkit::InfoBinding bound[3];
        if (const int r = opkit::bind_info_fields(st, "", *headers[op.info_index], info_fields, 3, bound); r != 1)
            return r;
        for (int k = 0; k < 3; ++k)
            if (bound[k].found && (bound[k].count != 1 || bound[k].type != 'f'))
                return refuse(st, msg::input_format, info_refusals[k]);
    } else if (!op.pass) {
        op.lim = degif_limits(op.table, op.entries);
    }
    if (const int r = make_output(op, in, photometry); r != 1) return r;
    if (!op.pass) {
        op.unit = degif_unit();
        op.permute = convpipe::ip::byte_permute_usable();
        for (int i = 0; i < 256; ++i)
            for (int c = 0; c < 3; ++c) op.levels[c][i] = static_cast<std::uint8_t>(op.table[i][c]);
        for (int i = 0; i < 256; ++i)
            op.packed[i] = std::uint32_t(op.levels[0][i]) | std::uint32_t(op.levels[1][i]) << 8 |
                           std::uint32_t(op.levels[2][i]) << 16;
        op.colours.assign(9 * std::size_t(op.in.pixels), 0);
        if (op.pixel_out) op.smoothed.assign(3 * std::size_t(op.in.pixels), 0);
        std::fill(std::begin(op.colour_lines), std::end(op.colour_lines), -1);
    }
    if (op.info_form) {
        op.ins[0] = headers[0];
        op.ins[1] = headers[1];
        op.outs[0] = op.head.out_header;
        b->workCallback.mvimvo = vector_work;
        return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
    }
    if (op.pass) return QEBase_NOPWH(b, headers, &op.head.out_header, 1);
    b->workCallback.window = window_work;
    return QEBase_WINDOW(b, in, op.head.out_header, 3, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngDeGIF(QEngArgv argv, QEngState** state) {
    return opkit::run_op<DegifOp>(state, "degif", {begin_image}, [&](DegifOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc degif_descriptor = opkit::Describe("degif", "QEngDeGIF", QEngDeGIF)
                                                 .args(degif_args)
                                                 .color_spaces(degif_spaces)
                                                 .bit_depths(degif_depths)
                                                 .inputs(-1)
                                                 .synchronous(false)
                                                 .interleaves(3)
                                                 .about("used to convert mapped images to continuous", nullptr)
                                                 .categories(degif_categories);

}  // namespace imgforge::colour_ops
