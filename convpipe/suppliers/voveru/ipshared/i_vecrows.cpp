// AVX2 row starts of the top-bit threshold, the 1-bit expansion and the two-mask painting;
// the window tallies of the binarizer (one window, or all of a page in one sweep) and the
// edge statistics, the map stretch, the weight rows and the component-histogram turns of
// 16 rows.
//
// Rows are host-order 32-bit words with the first pixel in the most significant bits, so
// on this little-endian machine pixel p of a word lies in memory byte 3 - p % 4 (8-bit) or
// in bit 7 - p % 8 of memory byte 3 - p / 8 (1-bit).
#include "i_vecrows.h"

#include <algorithm>
#include <climits>
#include <cstring>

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

// The level, band and map thresholds on halved pixels: unsigned byte compares through
// max and min, then the same reversed-word movemask as the top bit.
__attribute__((target("avx2"))) std::intptr_t threshold8_halves_avx2(const std::uint32_t* src,
                                                                     const std::uint32_t* map,
                                                                     std::uint32_t* dst,
                                                                     std::intptr_t groups, unsigned lo,
                                                                     unsigned hi, bool inverted) {
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i seven = _mm256_set1_epi8(0x7F);
    const __m256i low = _mm256_set1_epi8(static_cast<char>(lo)), high = _mm256_set1_epi8(static_cast<char>(hi));
    const std::uint32_t flip = inverted ? 0xFFFFFFFFu : 0u;
    for (std::intptr_t g = 0; g < groups; ++g) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * g));
        const __m256i h = _mm256_and_si256(_mm256_srli_epi16(v, 1), seven);
        __m256i pass;
        if (map) {
            const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map + 8 * g));
            const __m256i mh = _mm256_and_si256(_mm256_srli_epi16(m, 1), seven);
            pass = _mm256_cmpeq_epi8(_mm256_max_epu8(h, mh), h);
        } else {
            pass = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(h, low), h),
                                    _mm256_cmpeq_epi8(_mm256_min_epu8(h, high), h));
        }
        const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_permutevar8x32_epi32(pass, reverse)));
        dst[g] = bits ^ flip;
    }
    return groups;
}

// Each 1-bit source word made into 32 byte masks of its pixels in output order: output byte
// 4d + r (output word d, memory byte r) is pixel 4d + 3 - r, which is bit 28 - 4d + r of the
// source word: memory byte (28 - 4d + r) / 8, bit (28 - 4d + r) % 8.
struct BitsToBytes {
    __m256i pick, bit;
    __attribute__((target("avx2"))) BitsToBytes() {
        alignas(32) std::int8_t p[32];
        alignas(32) std::uint8_t b[32];
        for (int m = 0; m < 32; ++m) {
            const int d = m / 4, r = m % 4, at = 28 - 4 * d + r;
            p[m] = static_cast<std::int8_t>(at / 8);
            b[m] = static_cast<std::uint8_t>(1u << (at % 8));
        }
        pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
        bit = _mm256_load_si256(reinterpret_cast<const __m256i*>(b));
    }
    // 0xFF where the pixel is set.
    __attribute__((target("avx2"))) __m256i operator()(std::uint32_t word) const {
        const __m256i w = _mm256_set1_epi32(static_cast<int>(word));
        return _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(w, pick), bit), bit);
    }
};

__attribute__((target("avx2"))) std::intptr_t expand1_to8_avx2(const std::uint32_t* src,
                                                                std::uint32_t* dst,
                                                                std::intptr_t count,
                                                                std::uint8_t level0,
                                                                std::uint8_t level1) {
    const BitsToBytes set_of;
    const __m256i l0 = _mm256_set1_epi8(static_cast<char>(level0));
    const __m256i l1 = _mm256_set1_epi8(static_cast<char>(level1));
    for (std::intptr_t i = 0; i < count; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * i), _mm256_blendv_epi8(l0, l1, set_of(src[i])));
    }
    return count;
}

__attribute__((target("avx2"))) std::intptr_t paint8_avx2(const std::uint32_t* a, const std::uint32_t* b,
                                                           std::uint32_t* dst, std::intptr_t count,
                                                           std::uint8_t level, std::uint8_t level2) {
    const BitsToBytes set_of;
    const __m256i white = _mm256_set1_epi8(-1);
    const __m256i l1 = _mm256_set1_epi8(static_cast<char>(level));
    const __m256i l2 = _mm256_set1_epi8(static_cast<char>(level2));
    for (std::intptr_t i = 0; i < count; ++i) {
        const __m256i sa = set_of(a[i]), sb = set_of(b[i]);
        const __m256i only = _mm256_andnot_si256(sa, _mm256_blendv_epi8(white, l1, sb));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * i),
                            _mm256_blendv_epi8(only, l2, _mm256_and_si256(sa, sb)));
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

std::intptr_t threshold8_halves_words(const std::uint32_t* src, const std::uint32_t* map,
                                      std::uint32_t* dst, std::intptr_t groups, unsigned lo,
                                      unsigned hi, bool inverted, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit == VectorUnit::avx2 && groups > 0)
        return threshold8_halves_avx2(src, map, dst, groups, lo, hi, inverted);
#else
    (void)src, (void)map, (void)dst, (void)groups, (void)lo, (void)hi, (void)inverted, (void)unit;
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

std::intptr_t paint8_words(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* dst,
                           std::intptr_t count, std::uint8_t level, std::uint8_t level2,
                           VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit == VectorUnit::avx2 && count > 0) return paint8_avx2(a, b, dst, count, level, level2);
#else
    (void)a, (void)b, (void)dst, (void)count, (void)level, (void)level2, (void)unit;
#endif
    return 0;
}

}  // namespace convpipe::ip

namespace convpipe::ip {

namespace {

#ifdef IP_X86_VECTORS
// The levels of one window for signed byte compares: flipping the top bit of both sides
// orders unsigned bytes as signed ones, and p < v is then never true for v = 0.
struct DarkLevels {
    __m256i lo, hi;
};

__attribute__((target("avx2"))) DarkLevels dark_levels(unsigned lo, unsigned hi) {
    return {_mm256_set1_epi8(static_cast<char>(lo ^ 0x80u)), _mm256_set1_epi8(static_cast<char>(hi ^ 0x80u))};
}

// The counts of a window's rows so far, and the carries of the row's group before.
struct DarkCounts {
    std::int64_t at_or_below = 0, runs_lo = 0, runs_hi = 0;
    std::uint32_t carry_lo = 0, carry_hi = 0;
};

// One group of 32 pixels at `at`, those of `live` in the window. Bytes reversed within
// each word put the pixels in order, so bit k of a movemask is pixel k.
__attribute__((target("avx2"))) inline void dark_group_avx2(const std::uint8_t* at, std::uint32_t live,
                                                            const DarkLevels& lv, DarkCounts& c) {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i v = _mm256_xor_si256(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), order),
        _mm256_set1_epi8(static_cast<char>(0x80)));
    const std::uint32_t m_le = live & ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(v, lv.lo)));
    const std::uint32_t m_lo = live & static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(lv.lo, v)));
    const std::uint32_t m_hi = live & static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(lv.hi, v)));
    c.at_or_below += __builtin_popcount(m_le);
    c.runs_lo += __builtin_popcount(m_lo & ~(m_lo << 1 | c.carry_lo));
    c.runs_hi += __builtin_popcount(m_hi & ~(m_hi << 1 | c.carry_hi));
    c.carry_lo = m_lo >> 31, c.carry_hi = m_hi >> 31;
}

// Rows [0, rows) of a window: pixels [first, first + count) of the rows at `row`, a row
// every stride bytes (each readable for its first `readable` bytes). Pixels outside the
// window are masked off, so each row's first pixel starts a run. The row's
// layout is worked out once for all its rows, and the counts stay in registers.
__attribute__((target("avx2"))) inline void dark_rows_avx2(const std::uint8_t* row, std::intptr_t stride,
                                                           std::int32_t rows, std::intptr_t readable,
                                                           std::int32_t first, std::int32_t count,
                                                           const DarkLevels& lv, DarkRunTally& t) {
    const std::int32_t start = first & ~3, skip = first - start;
    const std::int32_t groups = (skip + count + 31) / 32;
    // The last group reads 32 bytes; past the readable row it goes through a copy.
    const std::intptr_t last_at = start + 32 * std::intptr_t{groups - 1};
    const bool last_copied = last_at + 32 > readable;
    const std::int32_t tail_bits = (skip + count) % 32;
    const std::uint32_t head = ~0u << skip, tail = tail_bits ? ~0u >> (32 - tail_bits) : ~0u;
    DarkCounts c;
    alignas(32) std::uint8_t copy[32];
    for (std::int32_t r = 0; r < rows; ++r) {
        const std::uint8_t* src = row + r * stride + start;
        c.carry_lo = 0, c.carry_hi = 0;
        std::uint32_t live = head;
        for (std::int32_t g = 0; g + 1 < groups; ++g, live = ~0u) dark_group_avx2(src + 32 * g, live, lv, c);
        const std::uint8_t* at = src + 32 * (groups - 1);
        if (last_copied) {
            std::memset(copy, 0, sizeof copy);
            std::memcpy(copy, at, static_cast<std::size_t>(readable - last_at));
            at = copy;
        }
        dark_group_avx2(at, live & tail, lv, c);
    }
    t.at_or_below_lo += c.at_or_below, t.runs_below_lo += c.runs_lo, t.runs_below_hi += c.runs_hi;
}

__attribute__((target("avx2"))) void dark_runs8_avx2(const std::uint8_t* row0, std::intptr_t stride,
                                                      std::intptr_t readable, std::int32_t rows,
                                                      std::int32_t first, std::int32_t count,
                                                      unsigned lo, unsigned hi, DarkRunTally& t) {
    const std::int32_t start = first & ~3;
    // A window is a few cache lines in each of many rows far apart: ask for all of them
    // first, so that the misses overlap instead of coming one row at a time.
    const std::int32_t span = 32 * ((first - start + count + 31) / 32);
    for (std::int32_t r = 0; r < rows; ++r)
        for (std::int32_t at = 0; at < span + 63; at += 64)  // each line the row's groups touch
            _mm_prefetch(reinterpret_cast<const char*>(row0 + r * stride + start + std::min(at, span - 1)),
                         _MM_HINT_T0);
    dark_rows_avx2(row0, stride, rows, readable, first, count, dark_levels(lo, hi), t);
}

__attribute__((target("avx2"))) void dark_runs8_sweep_avx2(const std::uint8_t* row0, std::intptr_t stride,
                                                            std::intptr_t readable, DarkRunWindow* w,
                                                            std::int32_t n, const std::int32_t* by_top,
                                                            std::int32_t* active) {
    // Bands of rows, each window taking all its rows of a band at once: the band stays in
    // the cache while the windows crossing it read it, and a window's layout and counts
    // are set up once a band rather than once a row. The rows of the band after next are
    // asked for meanwhile, over the span of the windows that reach them. Live windows are
    // kept in order of their first pixel, so that a band is read from left to right, not
    // in jumps across it: under a loaded memory the sweep's slow runs are far fewer.
    constexpr std::int32_t band = 8, ahead = 16;
    std::int32_t next = 0, live = 0;
    std::int32_t y = 0;
    while (next < n || live > 0) {
        // Rows that no window crosses are skipped.
        if (live == 0) y = std::max(y, w[by_top[next]].top);
        const std::int32_t end = y + band;
        const std::int32_t before = live;
        for (; next < n && w[by_top[next]].top < end; ++next)
            if (w[by_top[next]].rows > 0 && w[by_top[next]].count > 0) active[live++] = by_top[next];
        // New windows are inserted in place among the few a text page keeps live; a page of
        // fine noise can keep thousands, which a sort puts in order in far fewer steps.
        if (live > 64) {
            if (live > before)
                std::sort(active, active + live, [w](std::int32_t a, std::int32_t b) { return w[a].first < w[b].first; });
        } else {
            for (std::int32_t j = before; j < live; ++j) {
                const std::int32_t added = active[j];
                std::int32_t at = j;
                for (; at > 0 && w[active[at - 1]].first > w[added].first; --at) active[at] = active[at - 1];
                active[at] = added;
            }
        }
        std::int32_t kept = 0;
        std::int32_t span_from = INT32_MAX, span_to = 0;
        for (std::int32_t i = 0; i < live; ++i) {
            DarkRunWindow& a = w[active[i]];
            const std::int32_t from = std::max(y, a.top), to = std::min(end, a.top + a.rows);
            if (y + ahead < a.top + a.rows) {
                span_from = std::min(span_from, a.first);
                span_to = std::max(span_to, a.first + a.count);
            }
            if (from < to)
                dark_rows_avx2(row0 + static_cast<std::ptrdiff_t>(from) * stride, stride, to - from, readable,
                               a.first, a.count, dark_levels(a.lo, a.hi), a.tally);
            if (end < a.top + a.rows) active[kept++] = active[i];
        }
        if (span_from < span_to)
            for (std::int32_t r = 0; r < band; ++r) {
                const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(
                    row0 + static_cast<std::ptrdiff_t>(y + ahead + r) * stride + span_from);
                for (std::uintptr_t at = from & ~std::uintptr_t{63}; at < from + (span_to - span_from); at += 64)
                    _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
            }
        live = kept;
        y = end;
    }
}

// The turns of 16 rows at once: each block of 16 columns is transposed so that one
// register holds a column, a lane per row, and the rows' walks run in the lanes. Levels are
// kept as keys (v, or 255 - v for runs at or below) biased by 128 for signed compares.
__attribute__((target("avx2"))) void cc_turns8_avx2(const std::uint8_t* row0, std::intptr_t stride,
                                                     std::int32_t width, bool up, std::int32_t* bins) {
    const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m128i flip = _mm_set1_epi8(static_cast<char>(up ? 0x80 : 0x7F));  // key ^ 128
    // Bin of a key f (unbiased): f + 1 at or above, 255 - f - 1 at or below.
    const auto bin_of = [up](unsigned biased) {
        const int f = static_cast<int>(biased ^ 0x80u);
        return up ? f + 1 : 254 - f;
    };
    alignas(16) std::uint8_t fs[16];
    alignas(16) std::int8_t change[16];
    // Four partial tables of bins -1 .. 256: lanes next to each other often reach one bin,
    // and one count should not wait on the store of the other.
    std::int32_t part[4][258] = {};
    __m128i f = _mm_setzero_si128(), rising = _mm_set1_epi8(-1);
    for (std::int32_t x0 = 0; x0 < width; x0 += 16) {
        __m128i a[16], b[16], c[16], d[2][8], col[16];
        for (int r = 0; r < 16; ++r)
            a[r] = _mm_xor_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                      row0 + r * stride + x0)),
                                                  order),
                                 flip);
        for (int i = 0; i < 8; ++i) {
            b[i] = _mm_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
            b[i + 8] = _mm_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
        }
        for (int h = 0; h < 16; h += 8)
            for (int i = 0; i < 4; ++i) {
                c[h + 2 * i] = _mm_unpacklo_epi16(b[h + 2 * i], b[h + 2 * i + 1]);
                c[h + 2 * i + 1] = _mm_unpackhi_epi16(b[h + 2 * i], b[h + 2 * i + 1]);
            }
        for (int i = 0; i < 2; ++i)
            for (int h = 0; h < 16; h += 8)
                for (int q = 0; q < 2; ++q) {
                    const __m128i lo = c[h + 4 * i + q], hi = c[h + 4 * i + 2 + q];
                    d[i][(h + 4 * q) / 2] = _mm_unpacklo_epi32(lo, hi);
                    d[i][(h + 4 * q) / 2 + 1] = _mm_unpackhi_epi32(lo, hi);
                }
        for (int m = 0; m < 8; ++m) {
            col[2 * m] = _mm_unpacklo_epi64(d[0][m], d[1][m]);
            col[2 * m + 1] = _mm_unpackhi_epi64(d[0][m], d[1][m]);
        }
        const int n = std::min(16, width - x0);
        int k = 0;
        if (x0 == 0) f = col[0], k = 1;  // the first pixel is each row's extreme
        for (; k < n; ++k) {
            const __m128i g = col[k];
            const __m128i gt = _mm_cmpgt_epi8(g, f), lt = _mm_cmpgt_epi8(f, g);
            const __m128i turn = _mm_blendv_epi8(gt, lt, rising);
            // Every lane adds its change, 0 where it does not turn: a branch per turn would
            // follow the noise. Rising, a turn ends runs (-1); falling, it starts them (+1).
            _mm_store_si128(reinterpret_cast<__m128i*>(fs), f);
            _mm_store_si128(reinterpret_cast<__m128i*>(change),
                            _mm_and_si128(turn, _mm_or_si128(rising, _mm_set1_epi8(1))));
            for (int r = 0; r < 16; ++r) part[r & 3][bin_of(fs[r]) + 1] += change[r];
            f = _mm_blendv_epi8(f, g, _mm_blendv_epi8(lt, gt, rising));
            rising = _mm_xor_si128(rising, turn);
        }
    }
    // A walk still rising at the row's end ends its runs there.
    _mm_store_si128(reinterpret_cast<__m128i*>(fs), f);
    for (unsigned rm = static_cast<unsigned>(_mm_movemask_epi8(rising)); rm; rm &= rm - 1)
        --bins[bin_of(fs[__builtin_ctz(rm)])];
    for (int b = 0; b < 258; ++b) bins[b - 1] += part[0][b] + part[1][b] + part[2][b] + part[3][b];
}

// A block's two pixels of a row are the bytes of one 16-bit lane in memory; output byte b
// of a word comes from lane b ^ 2 of the source's two words (the 32-bit halves of each
// 64-bit lane swapped), as for the weight rows.
__attribute__((target("avx2"))) __m256i inverted_range_lanes(const std::uint8_t* a, const std::uint8_t* b) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i hi = _mm256_max_epu8(x, y), lo = _mm256_min_epu8(x, y);
    const __m256i range = _mm256_sub_epi8(_mm256_max_epu8(hi, _mm256_srli_epi16(hi, 8)),
                                          _mm256_min_epu8(lo, _mm256_srli_epi16(lo, 8)));
    return _mm256_shuffle_epi32(_mm256_andnot_si256(range, _mm256_set1_epi16(0x00FF)), 0xB1);
}

__attribute__((target("avx2"))) std::int32_t inverted_range8_avx2(const std::uint8_t* top,
                                                                 const std::uint8_t* bottom,
                                                                 std::uint8_t* dst, std::int32_t groups) {
    for (std::int32_t g = 0; g < groups; ++g) {
        const __m256i r0 = inverted_range_lanes(top + 64 * g, bottom + 64 * g);
        const __m256i r1 = inverted_range_lanes(top + 64 * g + 32, bottom + 64 * g + 32);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * g),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8));
    }
    return groups;
}

__attribute__((target("avx2"))) std::int32_t weight_lower8_avx2(std::uint8_t* grey,
                                                               const std::uint8_t* map,
                                                               std::int32_t groups) {
    // Grey byte m is pixel m ^ 3, whose entry is 16-bit entry m ^ 2: the 32-bit halves of
    // each 64-bit lane swapped. Halves of entries above 255 saturate to 255, which every
    // grey half (at most 127) still lies below.
    const __m256i low7 = _mm256_set1_epi8(0x7F);
    for (std::int32_t g = 0; g < groups; ++g) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grey + 32 * g));
        const __m256i w0 = _mm256_shuffle_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map + 64 * g)), 0xB1);
        const __m256i w1 = _mm256_shuffle_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map + 64 * g + 32)), 0xB1);
        const __m256i cut = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_srli_epi16(w0, 1), _mm256_srli_epi16(w1, 1)), 0xD8);
        const __m256i half = _mm256_and_si256(_mm256_srli_epi16(h, 1), low7);
        const __m256i at_least = _mm256_cmpeq_epi8(_mm256_max_epu8(half, cut), half);
        const __m256i out = _mm256_blendv_epi8(half, _mm256_sub_epi8(h, cut), at_least);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + 32 * g), out);
    }
    return groups;
}

constexpr std::int32_t edge_max_px = 1024;

// A row's pixels first - 1 .. first + n in order from index 0, the rest of the buffer left
// as it was (it is masked off). first and n are whole words, so the pixels lie in the
// words from first to first + n + 3: blocks of 32 of them are put in order by one byte
// shuffle, a row narrower than a block a pixel at a time.
__attribute__((target("avx2"))) void edge_row_in_order(std::uint8_t* out, const std::uint8_t* row,
                                                        std::int32_t first, std::int32_t n,
                                                        std::int32_t before) {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    out[0] = row[before ^ 3];
    if (n + 4 < 32) {
        for (std::int32_t i = 0; i <= n; ++i) out[1 + i] = row[(first + i) ^ 3];
        return;
    }
    // The last block ends with the last word, over pixels done once already.
    const std::int32_t last = n + 4 - 32;
    for (std::int32_t i = 0;; i += 32) {
        const std::int32_t at = std::min(i, last);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 1 + at),
                            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + first + at)), order));
        if (at == last) break;
    }
}

__attribute__((target("avx2"))) std::int64_t sum_lanes(__m256i v) {
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return _mm_cvtsi128_si64(h) + _mm_extract_epi64(h, 1);
}

__attribute__((target("avx2"))) __m256i abs_diff(__m256i a, __m256i b) {
    return _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
}

// A row of a window at most 28 pixels wide in registers: its pixels in order and those one
// to the left and one to the right of each (lanes 0, 1 and 2 of edge_row_in_order's line),
// read as the words from first to first + n + 3 and no more.
struct EdgeRow {
    __m256i left, at, right;
};

__attribute__((target("avx2"))) inline EdgeRow edge_row_narrow(const std::uint8_t* row, std::int32_t first,
                                                               std::int32_t n, std::int32_t before) {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i words = _mm256_cmpgt_epi32(_mm256_set1_epi32(n / 4 + 1), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i p = _mm256_shuffle_epi8(
        _mm256_maskload_epi32(reinterpret_cast<const int*>(row + first), words), order);
    // Byte shifts across the two lanes: each lane takes its edge byte from the other.
    const __m256i right = _mm256_alignr_epi8(_mm256_permute2x128_si256(p, p, 0x81), p, 1);
    const __m256i left = _mm256_or_si256(_mm256_alignr_epi8(p, _mm256_permute2x128_si256(p, p, 0x08), 15),
                                         _mm256_setr_epi32(row[before ^ 3], 0, 0, 0, 0, 0, 0, 0));
    return {left, p, right};
}

// The pairs (a, b) of the valid lanes at difference `at` (a byte in every lane): both
// pixels added to s, the pairs to count.
__attribute__((target("avx2"))) inline void edge_hits(__m256i a, __m256i b, __m256i valid, __m256i at, __m256i& s,
                                                      std::int64_t& count) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i hit = _mm256_and_si256(valid, _mm256_cmpeq_epi8(abs_diff(a, b), at));
    s = _mm256_add_epi64(s, _mm256_add_epi64(_mm256_sad_epu8(_mm256_and_si256(hit, a), zero),
                                             _mm256_sad_epu8(_mm256_and_si256(hit, b), zero)));
    count += __builtin_popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)));
}

// The pairs of one row pair at difference `at`, added to s and count.
__attribute__((target("avx2"))) inline void edge_pairs_at(const EdgeRow& up, const EdgeRow& lo, __m256i valid,
                                                          __m256i at, __m256i& s, std::int64_t& count) {
    const __m256i a = _mm256_and_si256(valid, up.at);
    for (const __m256i& b : {up.right, lo.left, lo.at, lo.right}) edge_hits(a, b, valid, at, s, count);
}

// The tally takes the pairs found at d: they replace those at a smaller difference.
__attribute__((target("avx2"))) inline void edge_take(EdgeTally& t, std::int32_t d, __m256i s, std::int64_t count) {
    if (d > t.d) t.d = d, t.s = 0, t.n = 0;
    t.s += sum_lanes(s), t.n += count;
}

// The largest byte of m.
__attribute__((target("avx2"))) inline std::int32_t largest_byte(__m256i m) {
    __m128i h = _mm_max_epu8(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 8));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 4));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 2));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 1));
    return _mm_cvtsi128_si32(h) & 0xFF;
}

// edge_tally8_avx2 for n <= 28, one block a row, the rows never stored (so no load waits on
// a store of the row before). Windows of up to 64 row pairs take two passes: the largest
// difference of each row pair and of the window, then the pairs at the window's largest
// difference in only the row pairs that reach it, which give the same tally as the pairs
// at each row pair's own largest difference kept while nothing larger comes.
__attribute__((target("avx2"))) void edge_tally8_narrow_avx2(const std::uint8_t* buffer, std::intptr_t stride,
                                                              std::int32_t first, std::int32_t before,
                                                              std::int32_t y, std::int32_t n, std::int32_t rows,
                                                              __m256i lanes, EdgeTally& t) {
    constexpr std::int32_t held = 64;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i valid = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n)), lanes);
    const std::uint8_t* const top_row = buffer + static_cast<std::ptrdiff_t>(y) * stride;
    __m256i peak[held];
    const bool two_passes = rows - 1 <= held;
    EdgeRow up = edge_row_narrow(top_row, first, n, before);
    __m256i sum = zero, top = zero;
    for (std::int32_t r = 0; r + 1 < rows; ++r) {
        const EdgeRow lo = edge_row_narrow(top_row + (r + 1) * stride, first, n, before);
        const __m256i a = _mm256_and_si256(valid, up.at);
        sum = _mm256_add_epi64(sum, _mm256_sad_epu8(a, zero));
        __m256i m = abs_diff(a, up.right);
        for (const __m256i& b : {lo.left, lo.at, lo.right}) m = _mm256_max_epu8(m, abs_diff(a, b));
        m = _mm256_and_si256(valid, m);
        if (two_passes) {
            peak[r] = m;
            top = _mm256_max_epu8(top, m);
        } else if (const std::int32_t d = largest_byte(m); d != 0 && d >= t.d) {
            __m256i s = zero;
            std::int64_t count = 0;
            edge_pairs_at(up, lo, valid, _mm256_set1_epi8(static_cast<char>(d)), s, count);
            edge_take(t, d, s, count);
        }
        up = lo;
    }
    if (two_passes)
        if (const std::int32_t d = largest_byte(top); d != 0 && d >= t.d) {
            const __m256i at = _mm256_set1_epi8(static_cast<char>(d));
            __m256i s = zero;
            std::int64_t count = 0;
            for (std::int32_t r = 0; r + 1 < rows; ++r)
                if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(peak[r], at)))
                    edge_pairs_at(edge_row_narrow(top_row + r * stride, first, n, before),
                                  edge_row_narrow(top_row + (r + 1) * stride, first, n, before), valid, at, s, count);
            edge_take(t, d, s, count);
        }
    t.sum += sum_lanes(sum);
    t.count += std::int64_t{rows - 1} * n;
}

__attribute__((target("avx2"))) void edge_tally8_avx2(const std::uint8_t* buffer, std::intptr_t stride,
                                                       std::int32_t x_byte, std::int32_t y,
                                                       std::int32_t n, std::int32_t rows,
                                                       EdgeTally& t) {
    // Each row pair is swept twice while it is in the first-level cache: once for its largest
    // difference m, and, unless m is below the window's so far, once more for the pairs at m.
    // The window's pairs at its largest difference are the union of those of the row pairs
    // that reach it, so the tally is that of a pixel-by-pixel scan.
    const std::int32_t first = x_byte & ~3;
    const std::int32_t before = x_byte >= 36 ? first - 1 : first + 3;
    const std::int32_t chunks = (n + 31) / 32;
    const __m256i lanes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                           19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i zero = _mm256_setzero_si256();
    for (std::int32_t r = 0; r < rows; ++r)  // all misses at once, as for the dark runs
        for (std::int32_t at = 0; at < n + 4 + 63; at += 64)
            _mm_prefetch(reinterpret_cast<const char*>(buffer + static_cast<std::ptrdiff_t>(y + r) * stride + first +
                                                       std::min(at, n + 3)),
                         _MM_HINT_T0);
    if (n <= 28) return edge_tally8_narrow_avx2(buffer, stride, first, before, y, n, rows, lanes, t);
    // Only the bytes the sweeps read past a row's pixels are cleared (they are masked off,
    // and no row writes them).
    alignas(32) std::uint8_t line[2][edge_max_px + 64];
    for (auto& l : line) std::memset(l + n + 2, 0, 32);
    edge_row_in_order(line[0], buffer + static_cast<std::ptrdiff_t>(y) * stride, first, n, before);
    __m256i sum = zero;
    for (std::int32_t r = 0; r + 1 < rows; ++r) {
        const std::uint8_t* up = line[r & 1];
        std::uint8_t* lo = line[(r + 1) & 1];
        edge_row_in_order(lo, buffer + static_cast<std::ptrdiff_t>(y + r + 1) * stride, first, n, before);
        __m256i top = zero;
        for (std::int32_t c = 0; c < chunks; ++c) {
            const __m256i valid = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(std::min(n - 32 * c, 32))), lanes);
            const __m256i a = _mm256_and_si256(valid, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + 1 + 32 * c)));
            sum = _mm256_add_epi64(sum, _mm256_sad_epu8(a, zero));
            __m256i m = abs_diff(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + 2 + 32 * c)));
            for (int k = 0; k < 3; ++k)
                m = _mm256_max_epu8(m, abs_diff(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + k + 32 * c))));
            top = _mm256_max_epu8(top, _mm256_and_si256(valid, m));
        }
        const std::int32_t m = largest_byte(top);
        if (m == 0 || m < t.d) continue;
        const __m256i at = _mm256_set1_epi8(static_cast<char>(m));
        __m256i s = zero;
        std::int64_t count = 0;
        for (std::int32_t c = 0; c < chunks; ++c) {
            const __m256i valid = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(std::min(n - 32 * c, 32))), lanes);
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + 1 + 32 * c));
            const std::uint8_t* partner[4] = {up + 2, lo, lo + 1, lo + 2};
            for (const std::uint8_t* p : partner)
                edge_hits(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * c)), valid, at, s, count);
        }
        edge_take(t, m, s, count);
    }
    t.sum += sum_lanes(sum);
    t.count += std::int64_t{rows - 1} * n;
}

__attribute__((target("avx2"))) void stretch8_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                                    std::int32_t groups, const std::int32_t* base,
                                                    const std::uint8_t* control) {
    for (std::int32_t g = 0; g < groups; ++g) {
        const __m256i from = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * std::intptr_t{base[g]})));
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(control + 32 * std::intptr_t{g}));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * std::intptr_t{g}), _mm256_shuffle_epi8(from, at));
    }
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::intptr_t palette8_permute(
    const std::uint8_t* src, const std::uint8_t (*levels)[256], std::uint8_t* p0,
    std::uint8_t* p1, std::uint8_t* p2, std::intptr_t count) {
    // Each plane's 256 levels as four registers; a two-table byte permute looks up the
    // indexes' low seven bits in each half, and their top bit picks the half.
    __m512i t[3][4];
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 4; ++q) t[p][q] = _mm512_loadu_si512(levels[p] + 64 * q);
    std::uint8_t* const out[3] = {p0, p1, p2};
    std::intptr_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m512i index = _mm512_loadu_si512(src + 4 * k);
        const __mmask64 high = _mm512_movepi8_mask(index);
        for (int p = 0; p < 3; ++p) {
            const __m512i low_half = _mm512_permutex2var_epi8(t[p][0], index, t[p][1]);
            const __m512i high_half = _mm512_permutex2var_epi8(t[p][2], index, t[p][3]);
            _mm512_storeu_si512(out[p] + 4 * k, _mm512_mask_blend_epi8(high, low_half, high_half));
        }
    }
    return k;
}
#endif

}  // namespace

bool dark_runs8_window(const std::uint8_t* row0, std::intptr_t stride, std::intptr_t readable,
                       std::int32_t rows, std::int32_t first, std::int32_t count, unsigned lo,
                       unsigned hi, DarkRunTally& tally, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit != VectorUnit::avx2) return false;
    if (rows > 0 && count > 0) dark_runs8_avx2(row0, stride, readable, rows, first, count, lo, hi, tally);
    return true;
#else
    (void)row0, (void)stride, (void)readable, (void)rows, (void)first, (void)count, (void)lo, (void)hi,
        (void)tally, (void)unit;
    return false;
#endif
}

bool dark_runs8_windows(const std::uint8_t* row0, std::intptr_t stride, std::intptr_t readable,
                        DarkRunWindow* windows, std::int32_t n, const std::int32_t* by_top,
                        std::int32_t* active, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit != VectorUnit::avx2) return false;
    if (n > 0) dark_runs8_sweep_avx2(row0, stride, readable, windows, n, by_top, active);
    return true;
#else
    (void)row0, (void)stride, (void)readable, (void)windows, (void)n, (void)by_top, (void)active,
        (void)unit;
    return false;
#endif
}

bool cc_turns8_rows16(const std::uint8_t* row0, std::intptr_t stride, std::int32_t width, bool up,
                      std::int32_t* bins, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit != VectorUnit::avx2) return false;
    if (width > 0) cc_turns8_avx2(row0, stride, width, up, bins);
    return true;
#else
    (void)row0, (void)stride, (void)width, (void)up, (void)bins, (void)unit;
    return false;
#endif
}

std::int32_t inverted_range8_words(const std::uint8_t* top, const std::uint8_t* bottom,
                                   std::uint8_t* dst, std::int32_t groups, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit == VectorUnit::avx2 && groups > 0) return inverted_range8_avx2(top, bottom, dst, groups);
#else
    (void)top, (void)bottom, (void)dst, (void)groups, (void)unit;
#endif
    return 0;
}

std::int32_t weight_lower8_words(std::uint8_t* grey, const std::uint8_t* map, std::int32_t groups,
                                 VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit == VectorUnit::avx2 && groups > 0) return weight_lower8_avx2(grey, map, groups);
#else
    (void)grey, (void)map, (void)groups, (void)unit;
#endif
    return 0;
}

bool edge_tally8_window(const std::uint8_t* buffer, std::intptr_t stride, std::int32_t x_byte,
                        std::int32_t y, std::int32_t width_bytes, std::int32_t rows,
                        EdgeTally& tally, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    const std::int32_t n = (width_bytes + x_byte % 4 + 3) / 4 * 4;
    if (unit != VectorUnit::avx2 || n > edge_max_px) return false;
    if (rows > 1 && n > 0) edge_tally8_avx2(buffer, stride, x_byte, y, n, rows, tally);
    return true;
#else
    (void)buffer, (void)stride, (void)x_byte, (void)y, (void)width_bytes, (void)rows, (void)tally,
        (void)unit;
    return false;
#endif
}

bool stretch8_plan(const std::int32_t* cols, std::int32_t width, std::int32_t* base,
                   std::uint8_t* control, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit != VectorUnit::avx2 || width <= 0) return false;
    const std::int32_t groups = (width + 31) / 32;
    for (std::int32_t g = 0; g < groups; ++g) {
        base[g] = cols[32 * g] >> 2;
        for (std::int32_t j = 0; j < 32; ++j) {
            // Memory byte j of the group is output pixel 32 g + (j ^ 3).
            const std::int32_t x = 32 * g + (j ^ 3);
            std::uint8_t c = 0x80;  // a shuffle index with the top bit set gives 0
            if (x < width) {
                const std::int32_t at = cols[x] - 4 * base[g];
                if (at < 0 || at >= 16) return false;
                c = static_cast<std::uint8_t>(at);
            }
            control[32 * g + j] = c;
        }
    }
    return true;
#else
    (void)cols, (void)width, (void)base, (void)control, (void)unit;
    return false;
#endif
}

void stretch8_row(const std::uint8_t* src, std::uint8_t* dst, std::int32_t groups,
                  const std::int32_t* base, const std::uint8_t* control) {
#ifdef IP_X86_VECTORS
    stretch8_avx2(src, dst, groups, base, control);
#else
    (void)src, (void)dst, (void)groups, (void)base, (void)control;
#endif
}

std::intptr_t palette8_words(const std::uint8_t* src, const std::uint8_t (*levels)[256],
                             std::uint8_t* plane0, std::uint8_t* plane1, std::uint8_t* plane2,
                             std::intptr_t count, bool permute) {
#ifdef IP_X86_VECTORS
    if (permute && count > 0) return palette8_permute(src, levels, plane0, plane1, plane2, count);
#else
    (void)src, (void)levels, (void)plane0, (void)plane1, (void)plane2, (void)count, (void)permute;
#endif
    return 0;
}

}  // namespace convpipe::ip
