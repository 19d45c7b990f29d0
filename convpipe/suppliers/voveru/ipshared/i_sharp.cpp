// Row kernels of the 3 x 3 sharpening and smoothing filters over 8-bit framed areas.
//
// Pixel x of a row lies in byte x XOR 3 of the row's words (first pixel in the most
// significant byte); the XOR holds for the frame's negative columns too. The smoothing
// rows have an AVX2 form for the 32-pixel blocks that lie wholly inside the image: each row
// block is put in pixel order, shifted by one pixel each way across the block boundary,
// and summed in 16-bit lanes; the scalar loop does the rest and gives the same bytes.
// Where the AVX-512 unit serves (the one the byte-permute kernels use), whole rows run
// in 64-pixel blocks that stay in byte order, masked at the row's end (see ByteLanes);
// both in place and from one raster into another, two rows are smoothed a pass (the
// middle rows summed once). Both fetch the rows a few ahead: on a page, left to the
// processor's own prefetch, they waited on memory.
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
// the next block or the previous one. The centre's own column adds U + D alone, which
// leaves the sum of the eight neighbours without a subtraction.
struct ByteLanes {
    __m512i even, odd, ud_even, ud_odd;  // column sums U + C + D, and U + D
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

// The block at x of rows u, c, d; keep, when given, receives c's words as loaded.
__attribute__((target("avx512f,avx512bw"))) inline ByteLanes byte_lanes(const uint8_t* u, const uint8_t* c,
                                                                        const uint8_t* d, int32_t x, __mmask16 words,
                                                                        uint8_t* keep) {
    const __m512i low = _mm512_set1_epi16(0x00FF);
    // Masked loads and stores cost about twice the plain ones: only the row's end has them.
    const bool whole = words == 0xFFFF;
    const __m512i vu = whole ? _mm512_loadu_si512(u + x) : _mm512_maskz_loadu_epi32(words, u + x);
    const __m512i vc = whole ? _mm512_loadu_si512(c + x) : _mm512_maskz_loadu_epi32(words, c + x);
    const __m512i vd = whole ? _mm512_loadu_si512(d + x) : _mm512_maskz_loadu_epi32(words, d + x);
    if (keep && whole) _mm512_storeu_si512(keep + x, vc);
    else if (keep) _mm512_mask_storeu_epi32(keep + x, words, vc);
    ByteLanes k;
    k.ud_even = _mm512_add_epi16(_mm512_and_si512(vu, low), _mm512_and_si512(vd, low));
    k.ud_odd = _mm512_add_epi16(_mm512_srli_epi16(vu, 8), _mm512_srli_epi16(vd, 8));
    k.even = _mm512_add_epi16(k.ud_even, _mm512_and_si512(vc, low));
    k.odd = _mm512_add_epi16(k.ud_odd, _mm512_srli_epi16(vc, 8));
    return k;
}

// Rows to fetch ahead while one row is smoothed, either null: one to read, one to write.
struct Ahead {
    const uint8_t* read = nullptr;
    uint8_t* write = nullptr;
};

// How many rows past the ones an in-place row reads its fetches go: on a page, nearer left
// the loads waiting, farther gained nothing.
constexpr int32_t read_ahead = 3;

// The constants of a smoothing and the pixels of one block from its column sums.
struct BlockSmoother {
    __m512i to_odd, to_even, weight, high;
    __m128i down, up;

    __attribute__((target("avx512f,avx512bw"))) BlockSmoother(int32_t w, int32_t shift) {
        // Lane 2k + 1 of the odd neighbours is 2k - 2 of the even sums, from the previous
        // block (index 62) for k = 0; lane 2k of the even neighbours is 2k + 3 of the odd
        // sums, from the next block (index 33) for k = 15.
        alignas(64) static constexpr uint16_t odd_neighbours[32] = {1,  62, 3,  0,  5,  2,  7,  4,  9,  6,  11,
                                                                    8,  13, 10, 15, 12, 17, 14, 19, 16, 21, 18,
                                                                    23, 20, 25, 22, 27, 24, 29, 26, 31, 28};
        alignas(64) static constexpr uint16_t even_neighbours[32] = {3,  0,  5,  2,  7,  4,  9,  6,  11, 8,  13,
                                                                     10, 15, 12, 17, 14, 19, 16, 21, 18, 23, 20,
                                                                     25, 22, 27, 24, 29, 26, 31, 28, 33, 30};
        to_odd = _mm512_load_si512(odd_neighbours);
        to_even = _mm512_load_si512(even_neighbours);
        weight = _mm512_set1_epi16(static_cast<short>(w));
        high = _mm512_set1_epi16(static_cast<short>(0xFF00));
        down = _mm_cvtsi32_si128(shift);
        up = _mm_cvtsi32_si128(8 - shift);
    }

    // The mean (strength 3) needs no weighting of the centre.
    template <bool mean>
    __attribute__((target("avx512f,avx512bw"))) __m512i pixels(const ByteLanes& cur, __m512i next_odd,
                                                              __m512i prev_even) const {
        // The eight neighbours: U + D of the pixel's column, the other parity's whole columns.
        __m512i even = _mm512_add_epi16(_mm512_add_epi16(cur.ud_even, cur.odd),
                                        _mm512_permutex2var_epi16(cur.odd, to_even, next_odd));
        __m512i odd = _mm512_add_epi16(_mm512_add_epi16(cur.ud_odd, cur.even),
                                       _mm512_permutex2var_epi16(cur.even, to_odd, prev_even));
        // Shifted down; the odd bytes' results go to the high byte of their lanes at once.
        if constexpr (mean) {
            even = _mm512_srli_epi16(even, 3);
            odd = _mm512_slli_epi16(odd, 5);
        } else {
            const __m512i c_even = _mm512_sub_epi16(cur.even, cur.ud_even);
            const __m512i c_odd = _mm512_sub_epi16(cur.odd, cur.ud_odd);
            even = _mm512_srl_epi16(_mm512_add_epi16(even, _mm512_mullo_epi16(c_even, weight)), down);
            odd = _mm512_sll_epi16(_mm512_add_epi16(odd, _mm512_mullo_epi16(c_odd, weight)), up);
        }
        return _mm512_ternarylogic_epi32(even, odd, high, 0xF8);
    }
};

__attribute__((target("avx512f,avx512bw"))) inline void store_block(uint8_t* out, int32_t left, __m512i pixels) {
    if (left >= 64) _mm512_storeu_si512(out, pixels);
    else _mm512_mask_storeu_epi8(out, image_bytes(left), pixels);
}

// The whole row, its last block masked; out may be c (each block is stored after the next
// one is loaded).
template <bool mean>
__attribute__((target("avx512f,avx512bw,prfchw"))) void smooth_row_avx512(const uint8_t* u, const uint8_t* c,
                                                                          const uint8_t* d, uint8_t* out,
                                                                          uint8_t* keep, int32_t width, int32_t w,
                                                                          int32_t shift, Ahead ahead) {
    const BlockSmoother smoother(w, shift);
    __m512i prev_even = _mm512_setzero_si512();  // column -1 and before count as 0
    ByteLanes cur = byte_lanes(u, c, d, 0, frame_words(width), keep);
    for (int32_t x = 0; x < width; x += 64) {
        const int32_t left = width - x;
        if (ahead.read) _mm_prefetch(reinterpret_cast<const char*>(ahead.read + x), _MM_HINT_T0);
        if (ahead.write) __builtin_prefetch(ahead.write + x, 1, 3);
        // Past a last block that ends inside the row only its right frame is read.
        ByteLanes next{};
        if (left >= 64) next = byte_lanes(u, c, d, x + 64, frame_words(left - 64), keep);
        store_block(out + x, left, smoother.pixels<mean>(cur, next.odd, prev_even));
        prev_even = cur.even;
        cur = next;
    }
}

void smooth_row_avx512(const uint8_t* u, const uint8_t* c, const uint8_t* d, uint8_t* out, uint8_t* keep,
                       int32_t width, int32_t strength, Ahead ahead = {}) {
    const int32_t w = centre_weight[3 - strength], shift = smooth_shift[3 - strength];
    (strength == 3 ? smooth_row_avx512<true> : smooth_row_avx512<false>)(u, c, d, out, keep, width, w, shift, ahead);
}

// Two rows a pass, those of r1 and r2 from rows r0-r3: the middle rows' columns are summed
// once for both. keep, when given, receives r2's words as loaded (in place, r2 is the second
// row written, and the next pass reads its source as the row above).
struct PairLanes {
    ByteLanes first, second;
};

__attribute__((target("avx512f,avx512bw"))) inline PairLanes pair_lanes(const uint8_t* const r[4], int32_t x,
                                                                        __mmask16 words, uint8_t* keep) {
    const __m512i low = _mm512_set1_epi16(0x00FF);
    const bool whole = words == 0xFFFF;
    __m512i even[4], odd[4];
    for (int i = 0; i < 4; ++i) {
        const __m512i v = whole ? _mm512_loadu_si512(r[i] + x) : _mm512_maskz_loadu_epi32(words, r[i] + x);
        if (i == 2 && keep && whole) _mm512_storeu_si512(keep + x, v);
        else if (i == 2 && keep) _mm512_mask_storeu_epi32(keep + x, words, v);
        even[i] = _mm512_and_si512(v, low);
        odd[i] = _mm512_srli_epi16(v, 8);
    }
    const __m512i mid_even = _mm512_add_epi16(even[1], even[2]), mid_odd = _mm512_add_epi16(odd[1], odd[2]);
    PairLanes k;
    k.first.ud_even = _mm512_add_epi16(even[0], even[2]);
    k.first.ud_odd = _mm512_add_epi16(odd[0], odd[2]);
    k.first.even = _mm512_add_epi16(mid_even, even[0]);
    k.first.odd = _mm512_add_epi16(mid_odd, odd[0]);
    k.second.ud_even = _mm512_add_epi16(even[1], even[3]);
    k.second.ud_odd = _mm512_add_epi16(odd[1], odd[3]);
    k.second.even = _mm512_add_epi16(mid_even, even[3]);
    k.second.odd = _mm512_add_epi16(mid_odd, odd[3]);
    return k;
}

// ahead.read and ahead.write are the first of two rows each. The outputs may be r1 and r2
// (each block is stored after the next one is loaded).
template <bool mean>
__attribute__((target("avx512f,avx512bw,prfchw"))) void smooth_pair_avx512(const uint8_t* const r[4], uint8_t* out1,
                                                                           uint8_t* out2, uint8_t* keep,
                                                                           int32_t width, int32_t w, int32_t shift,
                                                                           Ahead ahead, intptr_t ss, intptr_t ds) {
    const BlockSmoother smoother(w, shift);
    __m512i prev_first = _mm512_setzero_si512(), prev_second = prev_first;
    PairLanes cur = pair_lanes(r, 0, frame_words(width), keep);
    for (int32_t x = 0; x < width; x += 64) {
        const int32_t left = width - x;
        if (ahead.read) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead.read + x), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead.read + ss + x), _MM_HINT_T0);
        }
        if (ahead.write) {
            __builtin_prefetch(ahead.write + x, 1, 3);
            __builtin_prefetch(ahead.write + ds + x, 1, 3);
        }
        PairLanes next{};
        if (left >= 64) next = pair_lanes(r, x + 64, frame_words(left - 64), keep);
        store_block(out1 + x, left, smoother.pixels<mean>(cur.first, next.first.odd, prev_first));
        store_block(out2 + x, left, smoother.pixels<mean>(cur.second, next.second.odd, prev_second));
        prev_first = cur.first.even;
        prev_second = cur.second.even;
        cur = next;
    }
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
// Two rasters on the AVX-512 blocks, two rows a pass, each pass fetching the next one's rows.
IPErrorCode two_rasters_avx512(IPWState* st, const void* src, int32_t ss, void* dst, int32_t ds, int32_t width,
                               int32_t height, int32_t strength) {
    const int32_t w = centre_weight[3 - strength], shift = smooth_shift[3 - strength];
    const auto pair = strength == 3 ? smooth_pair_avx512<true> : smooth_pair_avx512<false>;
    int32_t y = 0;
    for (; y + 1 < height; y += 2) {
        // The next pass's new source rows and its output rows.
        Ahead ahead;
        if (y + 4 < height) ahead.read = image_row(src, ss, y + 3);
        if (y + 3 < height) ahead.write = image_row(dst, ds, y + 2);
        const uint8_t* const rows[4] = {image_row(src, ss, y - 1), image_row(src, ss, y), image_row(src, ss, y + 1),
                                        image_row(src, ss, y + 2)};
        pair(rows, image_row(dst, ds, y), image_row(dst, ds, y + 1), nullptr, width, w, shift, ahead, ss, ds);
        // One yield a row, as the other forms have.
        int stop = state_yield(st);
        if (!stop) stop = state_yield(st);
        if (stop) return IP_FAIL(st, stop);
    }
    if (y < height) {
        smooth_row_avx512(image_row(src, ss, y - 1), image_row(src, ss, y), image_row(src, ss, y + 1),
                          image_row(dst, ds, y), nullptr, width, strength);
        if (const int stop = state_yield(st)) return IP_FAIL(st, stop);
    }
    return IPS_OK;
}

// In place on the AVX-512 blocks, two rows a pass smoothed straight into themselves, the
// second's source first kept in frame row -2 or -1 (by turns), where the next pass reads it
// as the row above. A stop after the first row of a pass puts the second back from its kept
// source, so the rows past the stop are as they were; nothing is left to move back, and the
// two frame rows are cleared as far as the copies reach.
IPErrorCode in_place_kept(IPWState* st, void* framed, int32_t stride, int32_t width, int32_t height,
                          int32_t strength) {
    auto row = [&](int32_t y) { return image_row(framed, stride, y); };
    const int32_t w = centre_weight[3 - strength], shift = smooth_shift[3 - strength];
    const auto pair = strength == 3 ? smooth_pair_avx512<true> : smooth_pair_avx512<false>;
    const auto bytes = static_cast<std::size_t>((width + frame + 3) / 4 * 4);
    const auto image_words = static_cast<std::size_t>((width + 3) / 4 * 4);
    uint8_t* const kept[2] = {row(-2), row(-1)};
    const uint8_t* above = row(-1);
    int stop = 0;
    int32_t y = 0, pass = 0;
    for (; y + 1 < height && !stop; y += 2, ++pass) {
        // The rows read ahead are written too: one fetch serves both.
        Ahead ahead;
        if (y + 3 + read_ahead < height) ahead.write = row(y + 2 + read_ahead);
        uint8_t* const keep = kept[pass % 2];
        const uint8_t* const rows[4] = {above, row(y), row(y + 1), row(y + 2)};
        pair(rows, row(y), row(y + 1), keep, width, w, shift, ahead, stride, stride);
        above = keep;
        // One yield a row, as the other forms have.
        if ((stop = state_yield(st)) != 0) std::memcpy(row(y + 1), keep, image_words);
        else stop = state_yield(st);
    }
    if (y < height && !stop) {
        smooth_row_avx512(above, row(y), row(y + 1), row(y), kept[pass % 2], width, strength);
        stop = state_yield(st);
    }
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
    if (blocks == SmoothBlocks::avx512) return smooth_row_avx512(u, c, d, out, nullptr, width, strength);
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
    if (strength >= 0 && strength <= 3 && fw > 64 && fh > 64 &&
        convpipe::ip::smooth_blocks() == convpipe::ip::SmoothBlocks::avx512)
        return two_rasters_avx512(st, src, ss, dst, ds, fw - 64, fh - 64, strength);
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
