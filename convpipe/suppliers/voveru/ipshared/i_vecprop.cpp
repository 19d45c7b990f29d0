// AVX2 blocks of the 16-bit grey propagation passes over one channel.
//
// A block is 16 pixels in 16-bit lanes, pass order within each 128-bit half, so that every
// shift of the scans below stays within a half. Each half is worked out apart from the
// distance dh and grey gh carried in from the pixel before it; only a few scalar steps link
// one half to the next, so the halves and the blocks do not wait on one another. A row's
// last pixels short of a block go in one that reads into the frame.
//
// Lane i of a half merges its pixel's own entry with the vertical update: c, its grey cg,
// and the bound e that the horizontal update must pass, before < e (e = c - 1 where the
// horizontal update goes first and an equal vertical one comes after it, c elsewhere).
// Its distance is min(P[i], dh + i + 1), P the half's own prefix minimum of c[j] + i - j,
// and it takes the horizontal update where dh + i < e[i] or P[i - 1] < e[i]. Once a lane
// keeps its own entry its distance is P's, so from there on the lanes are those of the half
// alone, greys vl included; the lanes before it took the horizontal update all the way
// from gh, which is so for lane i exactly where dh is below T[i], the prefix minimum of
// e[j] - j over the lanes j that the half's own updates do not reach.
//
// Distances are held less 32768 (signed compares stand for unsigned ones), and sums
// saturate at 65535: a sum that large is no nearer than any entry, so the minimum is kept.
#include "i_vecprop.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

namespace convpipe::ip {

namespace {

#ifdef IP_X86_VECTORS
__attribute__((target("avx2"))) void greyprop16_avx2(std::uint8_t* m, const std::uint8_t* mv,
                                                      std::uint8_t* g, const std::uint8_t* gv,
                                                      std::int32_t width, bool forward) {
    // Entry x lies in bytes 2x ^ 2 of the map row, pixel x in byte x ^ 3 of the grey row.
    // Forward, lane k of half h is pixel 8h + k; backward 8h + 7 - k, and the upper half
    // comes first. The map order is its own inverse.
    const __m256i map_order =
        forward ? _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                   10, 11, 8, 9, 14, 15, 12, 13)
                : _mm256_setr_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10,
                                   11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m256i grey_in =
        forward ? _mm256_setr_epi8(3, -1, 2, -1, 1, -1, 0, -1, 7, -1, 6, -1, 5, -1, 4, -1, 11, -1, 10, -1, 9, -1,
                                   8, -1, 15, -1, 14, -1, 13, -1, 12, -1)
                : _mm256_setr_epi8(4, -1, 5, -1, 6, -1, 7, -1, 0, -1, 1, -1, 2, -1, 3, -1, 12, -1, 13, -1, 14, -1,
                                   15, -1, 8, -1, 9, -1, 10, -1, 11, -1);
    // Each half's greys to its own 8 memory bytes.
    const __m256i grey_out =
        forward ? _mm256_setr_epi8(6, 4, 2, 0, 14, 12, 10, 8, -1, -1, -1, -1, -1, -1, -1, -1, 6, 4, 2, 0, 14, 12,
                                   10, 8, -1, -1, -1, -1, -1, -1, -1, -1)
                : _mm256_setr_epi8(8, 10, 12, 14, 0, 2, 4, 6, -1, -1, -1, -1, -1, -1, -1, -1, 8, 10, 12, 14, 0, 2, 4,
                                   6, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i far = _mm256_set1_epi16(0x7FFF);  // 65535 held less 32768
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i four = _mm256_set1_epi16(4);
    const __m256i iota0 = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i iota1 = _mm256_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8);
    // Even lanes hold the pixels whose horizontal update goes first: even x forward, odd x
    // backward.
    const __m256i h_first = _mm256_setr_epi16(1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0);
    // The pixel of each lane within its block, in pass order; the lanes of the pixels of a
    // partial block.
    const __m256i offset = forward ? _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
                                   : _mm256_setr_epi16(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const std::int32_t blocks = width / 16, tail = width % 16;
    const __m256i in_tail = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(tail)), offset);
    int dh = 0xFFFF, gh = 0;  // none before the row's first pixel
    alignas(32) std::uint16_t lanes[3][16];
    // A partial block comes last forward and first backward, where the pass meets it.
    const std::int32_t count = blocks + (tail > 0 ? 1 : 0);
    for (std::int32_t b = 0; b < count; ++b) {
        const std::ptrdiff_t x0 = 16 * static_cast<std::ptrdiff_t>(forward ? b : count - 1 - b);
        const bool partial = x0 == 16 * std::ptrdiff_t{blocks};
        __m256i d0 = _mm256_xor_si256(
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 2 * x0)), map_order), bias);
        const __m256i g0 = _mm256_shuffle_epi8(
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x0))), grey_in);
        __m256i dv = far, g1 = g0;
        if (mv) {
            dv = _mm256_xor_si256(
                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mv + 2 * x0)), map_order),
                bias);
            g1 = _mm256_shuffle_epi8(
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gv + x0))), grey_in);
        }
        if (partial) {
            // The pixels past the row, read from its frame, are made as far as can be: then
            // they reach none of the row's, which all come before them forward, and after
            // them backward with nothing nearer before them.
            d0 = _mm256_blendv_epi8(far, d0, in_tail);
            dv = _mm256_blendv_epi8(far, dv, in_tail);
        }
        const __m256i vert = _mm256_cmpgt_epi16(d0, dv);  // the vertical update is taken
        const __m256i c = _mm256_blendv_epi8(d0, _mm256_adds_epi16(dv, one), vert);
        const __m256i cg = _mm256_blendv_epi8(g0, g1, vert);
        const __m256i e = _mm256_subs_epi16(c, _mm256_and_si256(vert, h_first));
        __m256i p = _mm256_min_epi16(c, _mm256_adds_epi16(_mm256_alignr_epi8(c, far, 14), one));
        p = _mm256_min_epi16(p, _mm256_adds_epi16(_mm256_alignr_epi8(p, far, 12), two));
        p = _mm256_min_epi16(p, _mm256_adds_epi16(_mm256_alignr_epi8(p, far, 8), four));
        // The horizontal updates from within the half; lane 0 has none.
        __m256i take = _mm256_cmpgt_epi16(e, _mm256_alignr_epi8(p, far, 14));
        __m256i t = _mm256_blendv_epi8(_mm256_subs_epi16(e, iota0), far, take);
        t = _mm256_min_epi16(t, _mm256_alignr_epi8(t, far, 14));
        t = _mm256_min_epi16(t, _mm256_alignr_epi8(t, far, 12));
        t = _mm256_min_epi16(t, _mm256_alignr_epi8(t, far, 8));
        // Taken updates copy the grey before; lane 0 takes none, so what a shift brings in
        // is never used.
        __m256i vl = _mm256_blendv_epi8(cg, _mm256_bslli_epi128(cg, 2), take);
        take = _mm256_and_si256(take, _mm256_bslli_epi128(take, 2));
        vl = _mm256_blendv_epi8(vl, _mm256_bslli_epi128(vl, 4), take);
        take = _mm256_and_si256(take, _mm256_bslli_epi128(take, 4));
        vl = _mm256_blendv_epi8(vl, _mm256_bslli_epi128(vl, 8), take);

        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), p);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), t);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2]), vl);
        // The halves in pass order: what each starts from, and what the last one leaves.
        int start_d[2], start_g[2];
        for (int k = 0; k < 2; ++k) {
            const int last = forward == (k == 0) ? 7 : 15;
            start_d[k] = dh, start_g[k] = gh;
            const int p_last = lanes[0][last] ^ 0x8000, t_last = lanes[1][last] ^ 0x8000;
            gh = dh < t_last ? gh : lanes[2][last];
            dh = std::min(p_last, dh + 8);
        }
        const int lo = forward ? 0 : 1;
        const __m256i dhv = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(start_d[lo] ^ 0x8000))),
            _mm_set1_epi16(static_cast<short>(start_d[1 - lo] ^ 0x8000)), 1);
        const __m256i ghv =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(start_g[lo]))),
                                    _mm_set1_epi16(static_cast<short>(start_g[1 - lo])), 1);
        const __m256i d = _mm256_min_epi16(p, _mm256_adds_epi16(dhv, iota1));
        const __m256i v = _mm256_blendv_epi8(vl, ghv, _mm256_cmpgt_epi16(t, dhv));
        const __m256i d_out = _mm256_shuffle_epi8(_mm256_xor_si256(d, bias), map_order);
        const __m128i g_out =
            _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, grey_out), 0x08));
        if (!partial) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + 2 * x0), d_out);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x0), g_out);
            continue;
        }
        // Only the row's own pixels are written: the frame may be another raster's.
        alignas(32) std::uint8_t bytes[48];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), d_out);
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes + 32), g_out);
        for (std::int32_t k = 0; k < tail; ++k) {
            const std::int32_t at = (2 * k) ^ 2;
            m[2 * x0 + at] = bytes[at], m[2 * x0 + at + 1] = bytes[at + 1];
            g[x0 + (k ^ 3)] = bytes[32 + (k ^ 3)];
        }
    }
}
#endif

}  // namespace

bool greyprop16_row(std::uint8_t* map, const std::uint8_t* map_v, std::uint8_t* grey,
                    const std::uint8_t* grey_v, std::int32_t width, bool forward, VectorUnit unit) {
#ifdef IP_X86_VECTORS
    if (unit != VectorUnit::avx2) return false;
    if (width > 0) greyprop16_avx2(map, map_v, grey, grey_v, width, forward);
    return true;
#else
    (void)map, (void)map_v, (void)grey, (void)grey_v, (void)width, (void)forward, (void)unit;
    return false;
#endif
}

}  // namespace convpipe::ip
