// Row kernels of the 3 x 3 sharpening and smoothing filters over 8-bit framed areas.
//
// Pixel x of a row lies in byte x XOR 3 of the row's words (first pixel in the most
// significant byte); the XOR holds for the frame's negative columns too. The smoothing
// rows have an AVX2 form for the 32-pixel blocks that lie wholly inside the image: each row
// block is put in pixel order, shifted by one pixel each way across the block boundary,
// and summed in 16-bit lanes; the scalar loop does the rest and gives the same bytes.
#include "pixr_sharpen.h"

#include "i_utils.h"
#include "i_vector.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

using convpipe::ip::state_yield;

namespace {

constexpr int32_t frame = 32;
// Smoothing by strength s, indexed by 3 - s: (w c + sum8) >> shift, w + 8 = 2^shift.
constexpr int32_t centre_weight[4] = {0, 8, 24, 56};
constexpr int32_t smooth_shift[4] = {3, 4, 5, 6};

inline int32_t px(const uint8_t* row, int32_t x) { return row[x ^ 3]; }

uint8_t* image_row(void* framed, int32_t stride, int32_t y) {
    return static_cast<uint8_t*>(framed) + intptr_t{frame + y} * stride + frame;
}
const uint8_t* image_row(const void* framed, int32_t stride, int32_t y) {
    return static_cast<const uint8_t*>(framed) + intptr_t{frame + y} * stride + frame;
}

// Smoothed pixels from..width-1 of one row: column -1 counts as 0, column width and the
// rows above and below are read as they are (the frame).
void smooth_tail(const uint8_t* u, const uint8_t* c, const uint8_t* d, uint8_t* out, int32_t from,
                 int32_t width, int32_t w, int32_t shift) {
    auto col = [&](const uint8_t* r, int32_t x) { return x < 0 ? 0 : px(r, x); };
    for (int32_t x = from; x < width; ++x) {
        const int32_t sum8 = col(u, x - 1) + px(u, x) + px(u, x + 1) + col(c, x - 1) + px(c, x + 1) +
                             col(d, x - 1) + px(d, x) + px(d, x + 1);
        out[x ^ 3] = static_cast<uint8_t>((w * px(c, x) + sum8) >> shift);
    }
}

#ifdef IP_X86_VECTORS
struct Shifted {
    __m256i left, mid, right;  // pixels x - 1, x, x + 1 of the block, in pixel order
};

__attribute__((target("avx2"))) inline __m256i pixel_order(const uint8_t* p) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), swap);
}

__attribute__((target("avx2"))) inline Shifted shifted(__m256i prev, __m256i mid, __m256i next) {
    const __m256i before = _mm256_permute2x128_si256(prev, mid, 0x21);
    const __m256i after = _mm256_permute2x128_si256(mid, next, 0x21);
    return {_mm256_alignr_epi8(mid, before, 15), mid, _mm256_alignr_epi8(after, mid, 1)};
}

template <bool High>
__attribute__((target("avx2"))) inline __m256i widen(__m256i v) {
    return High ? _mm256_unpackhi_epi8(v, _mm256_setzero_si256()) : _mm256_unpacklo_epi8(v, _mm256_setzero_si256());
}

// (w c + sum8) >> shift for half of the block's pixels in 16-bit lanes.
template <bool High>
__attribute__((target("avx2"))) inline __m256i smooth_half(const Shifted& u, const Shifted& c, const Shifted& d,
                                                           __m256i weight, __m128i count) {
    __m256i s = _mm256_add_epi16(widen<High>(u.left), widen<High>(u.mid));
    s = _mm256_add_epi16(s, widen<High>(u.right));
    s = _mm256_add_epi16(s, widen<High>(d.left));
    s = _mm256_add_epi16(s, widen<High>(d.mid));
    s = _mm256_add_epi16(s, widen<High>(d.right));
    s = _mm256_add_epi16(s, widen<High>(c.left));
    s = _mm256_add_epi16(s, widen<High>(c.right));
    s = _mm256_add_epi16(s, _mm256_mullo_epi16(widen<High>(c.mid), weight));
    return _mm256_srl_epi16(s, count);
}

// Blocks of 32 pixels from 0 while a block ends inside the image (its right neighbours
// then lie inside the row's frame); returns the pixels done.
__attribute__((target("avx2"))) int32_t smooth_blocks_avx2(const uint8_t* u, const uint8_t* c, const uint8_t* d,
                                                          uint8_t* out, int32_t width, int32_t w, int32_t shift) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weight = _mm256_set1_epi16(static_cast<short>(w));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i pu = zero, pc = zero, pd = zero;  // column -1 and before count as 0
    __m256i mu = pixel_order(u), mc = pixel_order(c), md = pixel_order(d);
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i nu = pixel_order(u + x + 32), nc = pixel_order(c + x + 32), nd = pixel_order(d + x + 32);
        const Shifted su = shifted(pu, mu, nu), sc = shifted(pc, mc, nc), sd = shifted(pd, md, nd);
        const __m256i lo = smooth_half<false>(su, sc, sd, weight, count);
        const __m256i hi = smooth_half<true>(su, sc, sd, weight, count);
        const __m256i r = _mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), swap);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), r);
        pu = mu, pc = mc, pd = md;
        mu = nu, mc = nc, md = nd;
    }
    return x;
}
#endif

void smooth_row(const uint8_t* u, const uint8_t* c, const uint8_t* d, uint8_t* out, int32_t width, int32_t strength) {
    const int32_t w = centre_weight[3 - strength], shift = smooth_shift[3 - strength];
    int32_t done = 0;
#ifdef IP_X86_VECTORS
    if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2)
        done = smooth_blocks_avx2(u, c, d, out, width, w, shift);
#endif
    smooth_tail(u, c, d, out, done, width, w, shift);
}

void sharpen_row(const uint8_t* u, const uint8_t* c, const uint8_t* d, uint8_t* out, int32_t width, int32_t s) {
    for (int32_t x = 0; x < width; ++x) {
        // Only the left neighbour in the row counts as 0 before the first pixel; the
        // corners there come from the frame.
        const int32_t left = x == 0 ? 0 : px(c, x - 1);
        const int32_t sum8 = px(u, x - 1) + px(u, x) + px(u, x + 1) + left + px(c, x + 1) + px(d, x - 1) +
                             px(d, x) + px(d, x + 1);
        const int32_t centre = px(c, x);
        int32_t v = (centre << s) + centre - (sum8 >> (3 - s));
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        out[x ^ 3] = static_cast<uint8_t>(v);
    }
}

// Moves rows -2..last-2 down by two rows, bottom first, and clears the image part of the
// frame rows -2 and -1.
void move_back(void* framed, int32_t stride, int32_t width, int32_t last) {
    const auto bytes = static_cast<std::size_t>((width + 3) / 4 * 4);
    for (int32_t y = last; y >= 0; --y) std::memmove(image_row(framed, stride, y), image_row(framed, stride, y - 2), bytes);
    for (int32_t y = -2; y < 0; ++y) std::memset(image_row(framed, stride, y), 0, bytes);
}

}  // namespace

extern "C" {

IPErrorCode ipSharpen3x3Rows(IPWState* st, const void* src, int32_t ss, void* dst, int32_t ds, int32_t fw,
                             int32_t fh, int32_t strength) {
    if (strength < 0 || strength > 3) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t width = fw - 64, height = fh - 64;
    for (int32_t y = 0; y < height && width > 0; ++y) {
        sharpen_row(image_row(src, ss, y - 1), image_row(src, ss, y), image_row(src, ss, y + 1),
                    image_row(dst, ds, y), width, strength);
        if (const int stop = state_yield(st)) return IP_FAIL(st, stop);
    }
    return IPS_OK;
}

IPErrorCode ipSmooth3x3Rows(IPWState* st, const void* src, int32_t ss, void* dst, int32_t ds, int32_t fw,
                            int32_t fh, int32_t strength) {
    if (strength < 0 || strength > 3) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t width = fw - 64, height = fh - 64;
    for (int32_t y = 0; y < height && width > 0; ++y) {
        smooth_row(image_row(src, ss, y - 1), image_row(src, ss, y), image_row(src, ss, y + 1),
                   image_row(dst, ds, y), width, strength);
        if (const int stop = state_yield(st)) return IP_FAIL(st, stop);
    }
    return IPS_OK;
}

IPErrorCode ipSmooth3x3RowsInPlace(IPWState* st, void* framed, int32_t stride, int32_t fw, int32_t fh,
                                   int32_t strength, int32_t moveBack) {
    if (strength < 0 || strength > 3) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t width = fw - 64, height = fh - 64;
    if (width <= 0 || height <= 0) return IPS_OK;
    // Row y goes two rows up: rows y - 1, y and y + 1 are still unchanged when it is made.
    int stop = 0;
    int32_t y = 0;
    for (; y < height && !stop; ++y) {
        smooth_row(image_row(framed, stride, y - 1), image_row(framed, stride, y), image_row(framed, stride, y + 1),
                   image_row(framed, stride, y - 2), width, strength);
        stop = state_yield(st);
    }
    // Also after a stop: the rows smoothed so far go back in place, the rest is as it was.
    if (moveBack) {
        move_back(framed, stride, width, y - 1);
    } else {
        const auto bytes = static_cast<std::size_t>((width + 3) / 4 * 4);
        for (int32_t r = -2; r < 0; ++r) std::memset(image_row(framed, stride, r), 0, bytes);
    }
    return stop ? IP_FAIL(st, stop) : IPS_OK;
}

}  // extern "C"
