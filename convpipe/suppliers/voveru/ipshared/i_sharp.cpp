// Row kernels of the 3 x 3 sharpening and smoothing filters over 8-bit framed areas.
//
// Pixel x of a row lies in byte x XOR 3 of the row's words (first pixel in the most
// significant byte); the XOR holds for the frame's negative columns too. The smoothing
// rows have an AVX2 form for the 32-pixel blocks that lie wholly inside the image: each row
// block is put in pixel order, shifted by one pixel each way across the block boundary,
// and summed in 16-bit lanes; the scalar loop does the rest and gives the same bytes.
// Where the AVX-512 unit serves (the one the byte-permute kernels use), whole rows run
// in 64-pixel blocks that stay in byte order, masked at the row's end, two rows a pass
// (see ByteLanes).
#include "pixr_sharpen.h"

#include "i_sharp.h"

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
__attribute__((target("avx2"))) inline __m256i pixel_order(const uint8_t* p) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), swap);
}

// Column sums U + C + D of a block in 16-bit lanes: lo holds pixels 0-7 and 16-23, hi
// pixels 8-15 and 24-31 (the unpacks work within 128-bit lanes), c the centre row alike.
struct Columns {
    __m256i lo, hi, c_lo, c_hi;
};

__attribute__((target("avx2"))) inline Columns columns(const uint8_t* u, const uint8_t* c, const uint8_t* d) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i pu = pixel_order(u), pc = pixel_order(c), pd = pixel_order(d);
    Columns k;
    k.c_lo = _mm256_unpacklo_epi8(pc, zero);
    k.c_hi = _mm256_unpackhi_epi8(pc, zero);
    k.lo = _mm256_add_epi16(_mm256_add_epi16(_mm256_unpacklo_epi8(pu, zero), _mm256_unpacklo_epi8(pd, zero)), k.c_lo);
    k.hi = _mm256_add_epi16(_mm256_add_epi16(_mm256_unpackhi_epi8(pu, zero), _mm256_unpackhi_epi8(pd, zero)), k.c_hi);
    return k;
}

// Blocks of 32 pixels from 0 while a block ends inside the image (its right neighbours
// then lie inside the row's frame); returns the pixels done. sum8 is the sum of the three
// column sums around a pixel less the pixel itself; the one-pixel shifts of the 16-bit
// halves take their neighbours from the other half or the next block.
__attribute__((target("avx2"))) int32_t smooth_blocks_avx2(const uint8_t* u, const uint8_t* c, const uint8_t* d,
                                                          uint8_t* out, int32_t width, int32_t w, int32_t shift) {
    const __m256i weight = _mm256_set1_epi16(static_cast<short>(w - 1));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i prev_hi = _mm256_setzero_si256();  // column -1 and before count as 0
    Columns cur = width >= 32 ? columns(u, c, d) : Columns{};
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const Columns next = columns(u + x + 32, c + x + 32, d + x + 32);
        const __m256i lo_left = _mm256_alignr_epi8(cur.lo, _mm256_permute2x128_si256(prev_hi, cur.hi, 0x21), 14);
        const __m256i lo_right = _mm256_alignr_epi8(cur.hi, cur.lo, 2);
        const __m256i hi_left = _mm256_alignr_epi8(cur.hi, cur.lo, 14);
        const __m256i hi_right = _mm256_alignr_epi8(_mm256_permute2x128_si256(cur.lo, next.lo, 0x21), cur.hi, 2);
        __m256i lo = _mm256_add_epi16(_mm256_add_epi16(lo_left, cur.lo), lo_right);
        __m256i hi = _mm256_add_epi16(_mm256_add_epi16(hi_left, cur.hi), hi_right);
        // (w - 1) c + the nine: w c + sum8.
        lo = _mm256_srl_epi16(_mm256_add_epi16(lo, _mm256_mullo_epi16(cur.c_lo, weight)), count);
        hi = _mm256_srl_epi16(_mm256_add_epi16(hi, _mm256_mullo_epi16(cur.c_hi, weight)), count);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), swap));
        prev_hi = cur.hi;
        cur = next;
    }
    return x;
}

// A 64-pixel block keeps the row's byte order: word w holds pixels 4w + 3, 4w + 2, 4w + 1
// and 4w in bytes 0-3. Its even bytes (pixels 4w + 3, 4w + 1) and odd bytes (4w + 2, 4w)
// become 16-bit lanes by a mask and a shift, so the column sums need no reordering. Each
// pixel's row neighbours are then the other parity's lanes of its own word, but for two:
// pixel 4w + 3 takes 4w + 4 from the next word's odd lane 1 and pixel 4w takes 4w - 1 from
// the previous word's even lane 0. One two-table word permute per parity brings them, from
// the next block or the previous one. n output rows are made in one pass over n + 2 input
// rows, sharing the sums of the middle ones.
template <int n>
struct ByteLanes {
    __m512i even[n], odd[n], c_even[n], c_odd[n];  // column sums of each output row, and its centre row
};

// The words of a block whose first pixel has `left` image pixels from it on, as far as the
// row's right frame reaches: the loads never pass it.
inline __mmask16 frame_words(int32_t left) {
    return left >= frame ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << ((left + frame + 3) / 4)) - 1);
}

// The bytes of a block that hold its first `left` pixels (those of a part word at its top).
inline __mmask64 image_bytes(int32_t left) {
    if (left >= 64) return ~__mmask64{0};
    const unsigned whole = 4 * static_cast<unsigned>(left / 4);
    return ((__mmask64{1} << whole) - 1) | static_cast<__mmask64>((0xF0u >> (left % 4)) & 0xFu) << whole;
}

// The block at x of the input rows; keep, when given, receives the words of the last
// output row's centre row as loaded.
template <int n>
__attribute__((target("avx512f,avx512bw"))) inline ByteLanes<n> byte_lanes(const uint8_t* const* in, int32_t x,
                                                                           __mmask16 words, uint8_t* keep) {
    const __m512i low = _mm512_set1_epi16(0x00FF);
    // Masked loads and stores cost about twice the plain ones: only the row's end has them.
    const bool whole = words == 0xFFFF;
    __m512i e[n + 2], o[n + 2];
    for (int i = 0; i < n + 2; ++i) {
        const __m512i v = whole ? _mm512_loadu_si512(in[i] + x) : _mm512_maskz_loadu_epi32(words, in[i] + x);
        if (keep && i == n) {
            if (whole) _mm512_storeu_si512(keep + x, v);
            else _mm512_mask_storeu_epi32(keep + x, words, v);
        }
        e[i] = _mm512_and_si512(v, low);
        o[i] = _mm512_srli_epi16(v, 8);
    }
    __m512i middle_e = e[1], middle_o = o[1];
    for (int i = 2; i <= n; ++i) {
        middle_e = _mm512_add_epi16(middle_e, e[i]);
        middle_o = _mm512_add_epi16(middle_o, o[i]);
    }
    ByteLanes<n> k;
    for (int r = 0; r < n; ++r) {
        k.c_even[r] = e[r + 1];
        k.c_odd[r] = o[r + 1];
        // Rows r .. r + 2, of which 1 .. n are in the middle sums (n is 1 or 2).
        k.even[r] = middle_e;
        k.odd[r] = middle_o;
        if (r == 0) {
            k.even[r] = _mm512_add_epi16(k.even[r], e[0]);
            k.odd[r] = _mm512_add_epi16(k.odd[r], o[0]);
        }
        if (r + 2 > n) {
            k.even[r] = _mm512_add_epi16(k.even[r], e[r + 2]);
            k.odd[r] = _mm512_add_epi16(k.odd[r], o[r + 2]);
        }
    }
    return k;
}

// n whole rows from input rows in[0 .. n + 1] (output row r centred on in[r + 1]), the last
// block of each masked. An output row may be its own centre row: each block is stored after
// the next one is loaded. The mean (strength 3) subtracts the centre in place of weighting it.
template <int n, bool mean>
__attribute__((target("avx512f,avx512bw"))) void smooth_rows_avx512(const uint8_t* const* in, uint8_t* const* out,
                                                                   uint8_t* keep, int32_t width, int32_t w,
                                                                   int32_t shift) {
    // Lane 2k + 1 of the odd neighbours is 2k - 2 of the even sums, from the previous block
    // (index 62) for k = 0; lane 2k of the even neighbours is 2k + 3 of the odd sums, from the
    // next block (index 33) for k = 15.
    alignas(64) static constexpr uint16_t odd_neighbours[32] = {1,  62, 3,  0,  5,  2,  7,  4,  9,  6,  11,
                                                                8,  13, 10, 15, 12, 17, 14, 19, 16, 21, 18,
                                                                23, 20, 25, 22, 27, 24, 29, 26, 31, 28};
    alignas(64) static constexpr uint16_t even_neighbours[32] = {3,  0,  5,  2,  7,  4,  9,  6,  11, 8,  13,
                                                                 10, 15, 12, 17, 14, 19, 16, 21, 18, 23, 20,
                                                                 25, 22, 27, 24, 29, 26, 31, 28, 33, 30};
    const __m512i to_odd = _mm512_load_si512(odd_neighbours), to_even = _mm512_load_si512(even_neighbours);
    const __m512i weight = _mm512_set1_epi16(static_cast<short>(w - 1));
    const __m512i high = _mm512_set1_epi16(static_cast<short>(0xFF00));
    const __m128i down = _mm_cvtsi32_si128(shift), up = _mm_cvtsi32_si128(8 - shift);
    __m512i prev_even[n];
    for (auto& p : prev_even) p = _mm512_setzero_si512();  // column -1 and before count as 0
    ByteLanes<n> cur = byte_lanes<n>(in, 0, frame_words(width), keep);
    for (int32_t x = 0; x < width; x += 64) {
        const int32_t left = width - x;
        // Past a last block that ends inside the row only its right frame is read.
        ByteLanes<n> next{};
        if (left >= 64) next = byte_lanes<n>(in, x + 64, frame_words(left - 64), keep);
        for (int r = 0; r < n; ++r) {
            const __m512i pairs = _mm512_add_epi16(cur.even[r], cur.odd[r]);
            __m512i even = _mm512_add_epi16(pairs, _mm512_permutex2var_epi16(cur.odd[r], to_even, next.odd[r]));
            __m512i odd = _mm512_add_epi16(pairs, _mm512_permutex2var_epi16(cur.even[r], to_odd, prev_even[r]));
            // The nine less or more the centre, shifted down; the odd bytes' results go to
            // the high byte of their lanes at once.
            if constexpr (mean) {
                even = _mm512_srli_epi16(_mm512_sub_epi16(even, cur.c_even[r]), 3);
                odd = _mm512_slli_epi16(_mm512_sub_epi16(odd, cur.c_odd[r]), 5);
            } else {
                even = _mm512_srl_epi16(_mm512_add_epi16(even, _mm512_mullo_epi16(cur.c_even[r], weight)), down);
                odd = _mm512_sll_epi16(_mm512_add_epi16(odd, _mm512_mullo_epi16(cur.c_odd[r], weight)), up);
            }
            const __m512i pixels = _mm512_ternarylogic_epi32(even, odd, high, 0xF8);
            if (left >= 64) _mm512_storeu_si512(out[r] + x, pixels);
            else _mm512_mask_storeu_epi8(out[r] + x, image_bytes(left), pixels);
            prev_even[r] = cur.even[r];
        }
        cur = next;
    }
}

// n rows (1 or 2) by strength.
template <int n>
void smooth_rows_avx512(const uint8_t* const (&in)[n + 2], uint8_t* const (&out)[n], uint8_t* keep,
                        int32_t width, int32_t strength) {
    const int32_t w = centre_weight[3 - strength], shift = smooth_shift[3 - strength];
    (strength == 3 ? smooth_rows_avx512<n, true> : smooth_rows_avx512<n, false>)(in, out, keep, width, w, shift);
}
#endif

void smooth_row(const uint8_t* u, const uint8_t* c, const uint8_t* d, uint8_t* out, int32_t width, int32_t strength) {
    convpipe::ip::smooth_row_with(convpipe::ip::smooth_blocks(), u, c, d, out, width, strength);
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

using RowFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int32_t, int32_t);

IPErrorCode two_rasters(IPWState* st, const void* src, int32_t ss, void* dst, int32_t ds, int32_t fw, int32_t fh,
                        int32_t strength, RowFn row) {
    if (strength < 0 || strength > 3) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t width = fw - 64, height = fh - 64;
    for (int32_t y = 0; y < height && width > 0; ++y) {
        row(image_row(src, ss, y - 1), image_row(src, ss, y), image_row(src, ss, y + 1), image_row(dst, ds, y), width,
            strength);
        if (const int stop = state_yield(st)) return IP_FAIL(st, stop);
    }
    return IPS_OK;
}

#ifdef IP_X86_VECTORS
// The two-raster smoothing on the AVX-512 blocks, two rows a pass. The yield still follows
// each row; a stop after the first of a pair finds the second made already, which only the
// discarded or partial output holds.
IPErrorCode smooth_pairs(IPWState* st, const void* src, int32_t ss, void* dst, int32_t ds, int32_t width,
                         int32_t height, int32_t strength) {
    for (int32_t y = 0; y < height; y += 2) {
        const bool pair = y + 1 < height;
        if (pair) {
            const uint8_t* const in[4] = {image_row(src, ss, y - 1), image_row(src, ss, y), image_row(src, ss, y + 1),
                                          image_row(src, ss, y + 2)};
            uint8_t* const out[2] = {image_row(dst, ds, y), image_row(dst, ds, y + 1)};
            smooth_rows_avx512<2>(in, out, nullptr, width, strength);
        } else {
            const uint8_t* const in[3] = {image_row(src, ss, y - 1), image_row(src, ss, y), image_row(src, ss, y + 1)};
            uint8_t* const out[1] = {image_row(dst, ds, y)};
            smooth_rows_avx512<1>(in, out, nullptr, width, strength);
        }
        for (int r = pair ? 2 : 1; r > 0; --r)
            if (const int stop = state_yield(st)) return IP_FAIL(st, stop);
    }
    return IPS_OK;
}

// In place on the AVX-512 blocks, two rows a pass, each smoothed straight into itself. The
// source of the second is first kept in frame row -2 or -1 (by turns), where the next pass
// reads it as the row above; a stop after the first row puts the second back from there.
// Nothing is left to move back. The two frame rows are cleared as far as the copies reach.
IPErrorCode in_place_kept(IPWState* st, void* framed, int32_t stride, int32_t width, int32_t height,
                          int32_t strength) {
    auto row = [&](int32_t y) { return image_row(framed, stride, y); };
    uint8_t* const kept[2] = {row(-2), row(-1)};
    const uint8_t* above = row(-1);
    int turn = 0, stop = 0;
    for (int32_t y = 0; y < height && !stop; y += 2) {
        if (y + 1 < height) {
            const uint8_t* const in[4] = {above, row(y), row(y + 1), row(y + 2)};
            uint8_t* const out[2] = {row(y), row(y + 1)};
            smooth_rows_avx512<2>(in, out, kept[turn], width, strength);
            if ((stop = state_yield(st)) != 0) {
                std::memcpy(row(y + 1), kept[turn], static_cast<std::size_t>((width + 3) / 4 * 4));
                break;
            }
            stop = state_yield(st);
            above = kept[turn];
            turn ^= 1;
        } else {
            const uint8_t* const in[3] = {above, row(y), row(y + 1)};
            uint8_t* const out[1] = {row(y)};
            smooth_rows_avx512<1>(in, out, nullptr, width, strength);
            stop = state_yield(st);
        }
    }
    const auto bytes = static_cast<std::size_t>((width + frame + 3) / 4 * 4);
    for (int32_t r = -2; r < 0; ++r) std::memset(row(r), 0, bytes);
    return stop ? IP_FAIL(st, stop) : IPS_OK;
}
#endif

}  // namespace

namespace convpipe::ip {

SmoothBlocks smooth_blocks() {
    if (byte_permute_usable()) return SmoothBlocks::avx512;
    return vector_unit() == VectorUnit::avx2 ? SmoothBlocks::avx2 : SmoothBlocks::scalar;
}

void smooth_row_with(SmoothBlocks blocks, const uint8_t* u, const uint8_t* c, const uint8_t* d, uint8_t* out,
                     int32_t width, int32_t strength) {
    const int32_t w = centre_weight[3 - strength], shift = smooth_shift[3 - strength];
    int32_t done = 0;
#ifdef IP_X86_VECTORS
    if (blocks == SmoothBlocks::avx512) {
        const uint8_t* const in[3] = {u, c, d};
        uint8_t* const to[1] = {out};
        return smooth_rows_avx512<1>(in, to, nullptr, width, strength);
    }
    if (blocks == SmoothBlocks::avx2) done = smooth_blocks_avx2(u, c, d, out, width, w, shift);
#else
    (void)blocks;
#endif
    smooth_tail(u, c, d, out, done, width, w, shift);
}

}  // namespace convpipe::ip

extern "C" {

IPErrorCode ipSharpen3x3Rows(IPWState* st, const void* src, int32_t ss, void* dst, int32_t ds, int32_t fw,
                             int32_t fh, int32_t strength) {
    return two_rasters(st, src, ss, dst, ds, fw, fh, strength, sharpen_row);
}

IPErrorCode ipSmooth3x3Rows(IPWState* st, const void* src, int32_t ss, void* dst, int32_t ds, int32_t fw,
                            int32_t fh, int32_t strength) {
#ifdef IP_X86_VECTORS
    if (strength >= 0 && strength <= 3 && fw > 64 && convpipe::ip::smooth_blocks() == convpipe::ip::SmoothBlocks::avx512)
        return smooth_pairs(st, src, ss, dst, ds, fw - 64, fh - 64, strength);
#endif
    return two_rasters(st, src, ss, dst, ds, fw, fh, strength, smooth_row);
}

IPErrorCode ipSmooth3x3RowsInPlace(IPWState* st, void* framed, int32_t stride, int32_t fw, int32_t fh,
                                   int32_t strength, int32_t moveBack) {
    if (strength < 0 || strength > 3) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t width = fw - 64, height = fh - 64;
    if (width <= 0 || height <= 0) return IPS_OK;
#ifdef IP_X86_VECTORS
    if (moveBack && convpipe::ip::smooth_blocks() == convpipe::ip::SmoothBlocks::avx512)
        return in_place_kept(st, framed, stride, width, height, strength);
#endif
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
