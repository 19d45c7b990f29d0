// The rotatebase operation: turns an image stream by 0, +90, -90 or 180 degrees, or mirrors
// it left to right or top to bottom. Exports the init point QEngRotateBase and, by name,
// the init, process and end function of each of its six modes (__RotateBaseInitP90, ...).
//
// Two paths share the front (arguments, angle table, header checks) and the row kernels.
// The streaming path bounds its working store by a buffer size: 180 and MirrorY keep the
// image as blocks of lines, the finished ones written to a scratch file, and deliver them
// bottom block first; P90 and M90 cut the output into vertical strips (passes), one run of
// input lines each, and a finished pass goes to the scratch file and is read back through
// a shared view of its slices while output lines are assembled. Scratch files are unlinked
// as soon as they are open, so they vanish with the descriptor, whatever ends the process.
// The in-memory path ("incore") holds the whole image as the chunks it came in (private
// copies, since a producer's buffer lives only during its call), takes any sample size
// from 1 to 64 bits and pixel interleave, and honours buffers that a consumer offers.
// The turning and row-reversal kernels (rotatebase.h) have portable forms and tiled
// vector forms, picked by the engine's vector unit.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "core/byteorder.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/tempfile.h"
#include "ops/geometry/rotatebase.h"
#include "qeng_argv.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace imgforge {
namespace rotatebase {
namespace {

constexpr const char* op_name = "QEngRotateBase";
// A consumer's buffer offered in an output chunk, and the state flag that honours it.
constexpr int chunk_offered = 64;
constexpr int state_takes_offers = 8;
constexpr unsigned emit_lines_incore = 32;
constexpr unsigned emit_lines_passes = 20;
constexpr std::uint64_t default_buffer_bytes = 4096 * 1024;
// Each spilled slice is one mapping; the system's map count (65530 by default) must
// never be what stops a tiny buffer.
constexpr std::uint64_t max_views = 16384;

enum Mode { unchanged = 0, p90 = 1, m90 = 2, r180 = 3, mirror_x = 4, mirror_y = 5 };

}  // namespace

// ---------------- Kernels ----------------

namespace {

// Byte tables that reverse the order of 1-, 2- and 4-bit pixels within a byte.
constexpr std::array<unsigned char, 256> reversal_table(unsigned bits) {
    std::array<unsigned char, 256> t{};
    const unsigned mask = (1u << bits) - 1;
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned k = 0; k < 8; k += bits) r |= ((b >> k) & mask) << (8 - bits - k);
        t[b] = static_cast<unsigned char>(r);
    }
    return t;
}
constexpr std::array<unsigned char, 256> reverse1 = reversal_table(1);
constexpr std::array<unsigned char, 256> reverse2 = reversal_table(2);
constexpr std::array<unsigned char, 256> reverse4 = reversal_table(4);

std::size_t row_bytes(std::uint64_t pixels, unsigned pixel_bits) {
    return static_cast<std::size_t>((pixels * pixel_bits + 7) / 8);
}

template <std::size_t N>
void reverse_pixels(const unsigned char* src, unsigned char* dst, std::size_t count) {
    if (src == dst) {
        unsigned char t[N];
        for (std::size_t a = 0, b = count - 1; a < b; ++a, --b) {
            std::memcpy(t, dst + a * N, N);
            std::memcpy(dst + a * N, dst + b * N, N);
            std::memcpy(dst + b * N, t, N);
        }
        return;
    }
    const unsigned char* s = src + (count - 1) * N;
    for (std::size_t k = 0; k < count; ++k, s -= N) std::memcpy(dst + k * N, s, N);
}

// Sub-byte rows through the byte tables, then shifted left by the pad bits.
void reverse_packed(const unsigned char* src, unsigned char* dst, std::size_t count, unsigned pixel_bits) {
    const auto& table = pixel_bits == 1 ? reverse1 : pixel_bits == 2 ? reverse2 : reverse4;
    const std::size_t n = row_bytes(count, pixel_bits);
    if (src == dst) {
        for (std::size_t a = 0, b = n - 1; a < b; ++a, --b) {
            const unsigned char t = table[dst[a]];
            dst[a] = table[dst[b]];
            dst[b] = t;
        }
        if (n % 2 == 1) dst[n / 2] = table[dst[n / 2]];
    } else {
        for (std::size_t k = 0; k < n; ++k) dst[n - 1 - k] = table[src[k]];
    }
    // The pad bits of the last source byte now lead the row: shift them out.
    const unsigned shift = static_cast<unsigned>(n * 8 - count * pixel_bits);
    if (shift == 0) return;
    for (std::size_t k = 0; k + 1 < n; ++k)
        dst[k] = static_cast<unsigned char>((dst[k] << shift) | (dst[k + 1] >> (8 - shift)));
    dst[n - 1] = static_cast<unsigned char>(dst[n - 1] << shift);
}

std::uint64_t reverse_bits64(std::uint64_t v) {
    v = __builtin_bswap64(v);
    v = ((v >> 4) & 0x0f0f0f0f0f0f0f0fu) | ((v & 0x0f0f0f0f0f0f0f0fu) << 4);
    v = ((v >> 2) & 0x3333333333333333u) | ((v & 0x3333333333333333u) << 2);
    return ((v >> 1) & 0x5555555555555555u) | ((v & 0x5555555555555555u) << 1);
}

// Eight bits of a 1-bit row from bit p on, first in the most significant place; bits
// before the row's start read as 0, and no byte outside [0, (p + 8) / 8) is read.
unsigned bits8_at(const unsigned char* row, std::ptrdiff_t p) {
    if (p < 0) return p <= -8 ? 0 : static_cast<unsigned>(row[0] >> -p);
    const std::size_t q = static_cast<std::size_t>(p) / 8, r = static_cast<std::size_t>(p) % 8;
    const unsigned hi = static_cast<unsigned>(row[q]) << r;
    return (r == 0 ? hi : hi | row[q + 1] >> (8 - r)) & 0xffu;
}

// A 1-bit row reversed 64 pixels at a time: each output word is a source word, read at
// its bit offset, with its bits reversed. src and dst must not overlap.
void reverse_bits_row(const unsigned char* src, unsigned char* dst, std::size_t count) {
    std::size_t w = 0;
    for (; (w + 1) * 64 <= count; ++w) {
        const std::size_t p = count - (w + 1) * 64, q = p / 8, r = p % 8;
        std::uint64_t v = load_be64(src + q);
        if (r != 0) v = v << r | src[q + 8] >> (8 - r);
        store_be64(dst + 8 * w, reverse_bits64(v));
    }
    const std::size_t n = row_bytes(count, 1);
    for (std::size_t b = 8 * w; b < n; ++b)
        dst[b] = reverse1[bits8_at(src, static_cast<std::ptrdiff_t>(count) - static_cast<std::ptrdiff_t>(8 * b) - 8)];
    if (count % 8 != 0) dst[n - 1] = static_cast<unsigned char>(dst[n - 1] & (0xff00u >> (count % 8)));
}

// Copies pixel from_k of src to pixel to_k of dst; sub-byte pixels are ORed into a
// zeroed destination, first pixel in the most significant bits.
inline void move_pixel(const unsigned char* src, std::size_t from_k, unsigned char* dst, std::size_t to_k,
                       unsigned pixel_bits) {
    if (pixel_bits >= 8) {
        const std::size_t n = pixel_bits / 8;
        std::memcpy(dst + to_k * n, src + from_k * n, n);
        return;
    }
    const std::size_t from_bit = from_k * pixel_bits, to_bit = to_k * pixel_bits;
    const unsigned mask = (1u << pixel_bits) - 1;
    const unsigned v = (src[from_bit / 8] >> (8 - pixel_bits - from_bit % 8)) & mask;
    dst[to_bit / 8] = static_cast<unsigned char>(dst[to_bit / 8] | (v << (8 - pixel_bits - to_bit % 8)));
}

// Equally spaced rows of a block, the step negative when they run upward in memory.
struct Rows {
    const unsigned char* first;
    std::ptrdiff_t step;
    const unsigned char* operator[](std::size_t r) const { return first + static_cast<std::ptrdiff_t>(r) * step; }
    Rows operator+(std::size_t r) const { return Rows{(*this)[r], step}; }
};

// The block turned pixel by pixel: the portable form of every depth, and the edges of
// the tiled forms.
void turn_pixels(Rows rows, std::size_t r0, std::size_t r1, std::size_t x0, std::size_t i0,
                 std::size_t i1, unsigned char* dst, std::ptrdiff_t stride, std::size_t col, unsigned pixel_bits) {
    for (std::size_t i = i0; i < i1; ++i) {
        unsigned char* line = dst + static_cast<std::ptrdiff_t>(i) * stride;
        for (std::size_t r = r0; r < r1; ++r) move_pixel(rows[r], x0 + i, line, col + r, pixel_bits);
    }
}

template <std::size_t N>
void turn_whole_pixels(Rows rows, std::size_t count, std::size_t x0, std::size_t pixels,
                       unsigned char* dst, std::ptrdiff_t stride, std::size_t col) {
    constexpr std::size_t tile = 8;
    for (std::size_t i0 = 0; i0 < pixels; i0 += tile) {
        const std::size_t i1 = std::min(pixels, i0 + tile);
        for (std::size_t i = i0; i < i1; ++i) {
            unsigned char* line = dst + static_cast<std::ptrdiff_t>(i) * stride + col * N;
            for (std::size_t r = 0; r < count; ++r) std::memcpy(line + r * N, rows[r] + (x0 + i) * N, N);
        }
    }
}

// 3-byte pixels moved as 4-byte words: the byte a store puts past its pixel belongs to
// the next column, which is written later. The last column, and the last pixel of the
// rows (whose fourth byte may lie past them), are moved as three bytes.
void turn_pixels3(Rows rows, std::size_t count, std::size_t x0, std::size_t pixels, unsigned char* dst,
                  std::ptrdiff_t stride, std::size_t col) {
    if (count == 0 || pixels == 0) return;
    constexpr std::size_t band = 16;
    for (std::size_t r0 = 0; r0 < count; r0 += band) {
        const std::size_t r1 = std::min(count, r0 + band), words = std::min(r1, count - 1);
        for (std::size_t i = 0; i + 1 < pixels; ++i) {
            unsigned char* line = dst + static_cast<std::ptrdiff_t>(i) * stride + col * 3;
            for (std::size_t r = r0; r < words; ++r) {
                std::uint32_t v;
                std::memcpy(&v, rows[r] + (x0 + i) * 3, 4);
                std::memcpy(line + r * 3, &v, 4);
            }
            if (words < r1) std::memcpy(line + words * 3, rows[words] + (x0 + i) * 3, 3);
        }
    }
    turn_whole_pixels<3>(rows, count, x0 + pixels - 1, 1, dst + static_cast<std::ptrdiff_t>(pixels - 1) * stride,
                         stride, col);
}

// Transposes the 8 x 8 bit matrix whose row r is byte 7 - r of v (first column in the
// most significant bit).
std::uint64_t transpose8x8(std::uint64_t v) {
    v = (v & 0xaa55aa55aa55aa55u) | ((v & 0x00aa00aa00aa00aau) << 7) | ((v >> 7) & 0x00aa00aa00aa00aau);
    v = (v & 0xcccc3333cccc3333u) | ((v & 0x0000cccc0000ccccu) << 14) | ((v >> 14) & 0x0000cccc0000ccccu);
    return (v & 0xf0f0f0f00f0f0f0fu) | ((v & 0x00000000f0f0f0f0u) << 28) | ((v >> 28) & 0x00000000f0f0f0f0u);
}

// 1-bit blocks: every eight rows that fill an output byte are taken eight pixels at a
// time as an 8 x 8 bit matrix and transposed; the rest goes pixel by pixel.
void turn_bits(Rows rows, std::size_t count, std::size_t x0, std::size_t pixels,
               unsigned char* dst, std::ptrdiff_t stride, std::size_t col) {
    std::size_t r0 = std::min(count, (8 - col % 8) % 8);
    const std::size_t r1 = r0 + (count - r0) / 8 * 8, full = pixels / 8 * 8;
    turn_pixels(rows, 0, r0, x0, 0, pixels, dst, stride, col, 1);
    for (std::size_t r = r0; r < r1; r += 8) {
        unsigned char* out = dst + (col + r) / 8;
        for (std::size_t i = 0; i < full; i += 8) {
            std::uint64_t m = 0;
            for (unsigned k = 0; k < 8; ++k)
                m = m << 8 | bits8_at(rows[r + k], static_cast<std::ptrdiff_t>(x0 + i));
            m = transpose8x8(m);
            for (unsigned k = 0; k < 8; ++k)
                out[static_cast<std::ptrdiff_t>(i + k) * stride] = static_cast<unsigned char>(m >> (56 - 8 * k));
        }
    }
    turn_pixels(rows, r0, r1, x0, full, pixels, dst, stride, col, 1);
    turn_pixels(rows, r1, count, x0, 0, pixels, dst, stride, col, 1);
}

#if defined(__SSE2__)
// SSE2 tiles: T rows of T pixels loaded as T vectors and transposed by unpacking.
inline __m128i load128(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store128(unsigned char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// 16 x 16 bytes.
void tile8_sse2(Rows rows, std::size_t x, unsigned char* dst, std::ptrdiff_t stride) {
    __m128i a[16], b[16];
    for (int k = 0; k < 16; ++k) a[k] = load128(rows[k] + x);
    for (int k = 0; k < 8; ++k) {
        b[2 * k] = _mm_unpacklo_epi8(a[2 * k], a[2 * k + 1]);
        b[2 * k + 1] = _mm_unpackhi_epi8(a[2 * k], a[2 * k + 1]);
    }
    // b[4g + c]: rows 4g .. 4g + 3 paired, columns 4c .. 4c + 3 after this round.
    for (int g = 0; g < 4; ++g) {
        a[4 * g] = _mm_unpacklo_epi16(b[4 * g], b[4 * g + 2]);
        a[4 * g + 1] = _mm_unpackhi_epi16(b[4 * g], b[4 * g + 2]);
        a[4 * g + 2] = _mm_unpacklo_epi16(b[4 * g + 1], b[4 * g + 3]);
        a[4 * g + 3] = _mm_unpackhi_epi16(b[4 * g + 1], b[4 * g + 3]);
    }
    // a[4g + c]: columns 4c .. 4c + 3 of rows 4g .. 4g + 3.
    for (int h = 0; h < 2; ++h)
        for (int c = 0; c < 4; ++c) {
            b[8 * h + 2 * c] = _mm_unpacklo_epi32(a[8 * h + c], a[8 * h + 4 + c]);
            b[8 * h + 2 * c + 1] = _mm_unpackhi_epi32(a[8 * h + c], a[8 * h + 4 + c]);
        }
    // b[8h + k]: columns 2k, 2k + 1 of rows 8h .. 8h + 7.
    for (int k = 0; k < 8; ++k) {
        store128(dst + 2 * k * stride, _mm_unpacklo_epi64(b[k], b[8 + k]));
        store128(dst + (2 * k + 1) * stride, _mm_unpackhi_epi64(b[k], b[8 + k]));
    }
}

// 8 x 8 16-bit pixels.
void tile16_sse2(Rows rows, std::size_t x, unsigned char* dst, std::ptrdiff_t stride) {
    __m128i a[8], b[8];
    for (int k = 0; k < 8; ++k) a[k] = load128(rows[k] + 2 * x);
    for (int k = 0; k < 4; ++k) {
        b[2 * k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);
        b[2 * k + 1] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]);
    }
    // b[4g + c]: columns 4c .. 4c + 3 of rows 2g', paired; regroup by four rows.
    for (int g = 0; g < 2; ++g) {
        a[4 * g] = _mm_unpacklo_epi32(b[4 * g], b[4 * g + 2]);
        a[4 * g + 1] = _mm_unpackhi_epi32(b[4 * g], b[4 * g + 2]);
        a[4 * g + 2] = _mm_unpacklo_epi32(b[4 * g + 1], b[4 * g + 3]);
        a[4 * g + 3] = _mm_unpackhi_epi32(b[4 * g + 1], b[4 * g + 3]);
    }
    // a[4g + c]: columns 2c, 2c + 1 of rows 4g .. 4g + 3.
    for (int c = 0; c < 4; ++c) {
        store128(dst + 2 * c * stride, _mm_unpacklo_epi64(a[c], a[4 + c]));
        store128(dst + (2 * c + 1) * stride, _mm_unpackhi_epi64(a[c], a[4 + c]));
    }
}

// 4 x 4 32-bit pixels.
void tile32_sse2(Rows rows, std::size_t x, unsigned char* dst, std::ptrdiff_t stride) {
    const __m128i r0 = load128(rows[0] + 4 * x), r1 = load128(rows[1] + 4 * x);
    const __m128i r2 = load128(rows[2] + 4 * x), r3 = load128(rows[3] + 4 * x);
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    store128(dst, _mm_unpacklo_epi64(t0, t2));
    store128(dst + stride, _mm_unpackhi_epi64(t0, t2));
    store128(dst + 2 * stride, _mm_unpacklo_epi64(t1, t3));
    store128(dst + 3 * stride, _mm_unpackhi_epi64(t1, t3));
}

// 2 x 2 64-bit pixels.
void tile64_sse2(Rows rows, std::size_t x, unsigned char* dst, std::ptrdiff_t stride) {
    const __m128i r0 = load128(rows[0] + 8 * x), r1 = load128(rows[1] + 8 * x);
    store128(dst, _mm_unpacklo_epi64(r0, r1));
    store128(dst + stride, _mm_unpackhi_epi64(r0, r1));
}

using Tile = void (*)(Rows, std::size_t, unsigned char*, std::ptrdiff_t);

// Whole tiles of T x T pixels of N bytes, then the edges pixel by pixel.
template <std::size_t N, std::size_t T>
void turn_tiles(Tile tile, Rows rows, std::size_t count, std::size_t x0, std::size_t pixels,
                unsigned char* dst, std::ptrdiff_t stride, std::size_t col) {
    const std::size_t rows_full = count / T * T, pixels_full = pixels / T * T;
    for (std::size_t r = 0; r < rows_full; r += T)
        for (std::size_t i = 0; i < pixels_full; i += T)
            tile(rows + r, x0 + i, dst + static_cast<std::ptrdiff_t>(i) * stride + (col + r) * N, stride);
    turn_pixels(rows, 0, rows_full, x0, pixels_full, pixels, dst, stride, col, N * 8);
    turn_pixels(rows, rows_full, count, x0, 0, pixels, dst, stride, col, N * 8);
}

#endif

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define IMGF_ROTATEBASE_AVX2 1
// The AVX2 unit: a 16 x 32 byte tile (two 16 x 16 tiles in the lanes), and row reversal
// by byte shuffles, 3-byte pixels among them.
__attribute__((target("avx2"))) void tile8_avx2(Rows rows, std::size_t x, unsigned char* dst,
                                                std::ptrdiff_t stride) {
    __m256i a[16], b[16];
    for (int k = 0; k < 16; ++k) a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x));
    for (int k = 0; k < 8; ++k) {
        b[2 * k] = _mm256_unpacklo_epi8(a[2 * k], a[2 * k + 1]);
        b[2 * k + 1] = _mm256_unpackhi_epi8(a[2 * k], a[2 * k + 1]);
    }
    for (int g = 0; g < 4; ++g) {
        a[4 * g] = _mm256_unpacklo_epi16(b[4 * g], b[4 * g + 2]);
        a[4 * g + 1] = _mm256_unpackhi_epi16(b[4 * g], b[4 * g + 2]);
        a[4 * g + 2] = _mm256_unpacklo_epi16(b[4 * g + 1], b[4 * g + 3]);
        a[4 * g + 3] = _mm256_unpackhi_epi16(b[4 * g + 1], b[4 * g + 3]);
    }
    for (int h = 0; h < 2; ++h)
        for (int c = 0; c < 4; ++c) {
            b[8 * h + 2 * c] = _mm256_unpacklo_epi32(a[8 * h + c], a[8 * h + 4 + c]);
            b[8 * h + 2 * c + 1] = _mm256_unpackhi_epi32(a[8 * h + c], a[8 * h + 4 + c]);
        }
    for (int k = 0; k < 8; ++k) {
        const __m256i lo = _mm256_unpacklo_epi64(b[k], b[8 + k]), hi = _mm256_unpackhi_epi64(b[k], b[8 + k]);
        store128(dst + 2 * k * stride, _mm256_castsi256_si128(lo));
        store128(dst + (2 * k + 1) * stride, _mm256_castsi256_si128(hi));
        store128(dst + (2 * k + 16) * stride, _mm256_extracti128_si256(lo, 1));
        store128(dst + (2 * k + 17) * stride, _mm256_extracti128_si256(hi, 1));
    }
}

__attribute__((target("avx2"))) void turn8_avx2(Rows rows, std::size_t count, std::size_t x0,
                                                std::size_t pixels, unsigned char* dst, std::ptrdiff_t stride,
                                                std::size_t col) {
    const std::size_t rows_full = count / 16 * 16, wide = pixels / 32 * 32;
    for (std::size_t r = 0; r < rows_full; r += 16)
        for (std::size_t i = 0; i < wide; i += 32)
            tile8_avx2(rows + r, x0 + i, dst + static_cast<std::ptrdiff_t>(i) * stride + col + r, stride);
    turn_tiles<1, 16>(tile8_sse2, rows, rows_full, x0 + wide, pixels - wide,
                      dst + static_cast<std::ptrdiff_t>(wide) * stride, stride, col);
    turn_pixels(rows, rows_full, count, x0, 0, wide, dst, stride, col, 8);
    turn_pixels(rows, rows_full, count, x0, wide, pixels, dst, stride, col, 8);
}

// Within each lane the pixels in reverse order; the lanes are then exchanged.
__attribute__((target("avx2"))) inline __m256i rev(__m256i v, __m256i shuffle) {
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, shuffle), 0x4e);
}

// 3-byte pixels, 4 x 4 at a time: each row's four pixels spread to 32-bit lanes, the
// lanes transposed, each line's four packed again. A load takes 16 bytes from the first
// pixel and a store puts 16, the last 4 in columns the next rows write later, so tiles
// stop 6 pixels short of what the rows hold from x0 (readable, at least pixels) and 6
// columns short of the block's.
__attribute__((target("avx2"))) void turn24_avx2(Rows rows, std::size_t count, std::size_t x0, std::size_t pixels,
                                                 std::size_t readable, unsigned char* dst, std::ptrdiff_t stride,
                                                 std::size_t col) {
    const std::size_t rows_tiled = count >= 6 ? (count - 6) / 4 * 4 + 4 : 0;
    const std::size_t last = std::min(pixels, readable - 2);  // a tile at i needs i + 6 <= readable
    const std::size_t pixels_tiled = pixels >= 4 && readable >= 6 ? (last - 4) / 4 * 4 + 4 : 0;
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (std::size_t r = 0; r < rows_tiled; r += 4)
        for (std::size_t i = 0; i < pixels_tiled; i += 4) {
            const std::size_t at = (x0 + i) * 3;
            const __m128i a0 = _mm_shuffle_epi8(load128(rows[r] + at), spread);
            const __m128i a1 = _mm_shuffle_epi8(load128(rows[r + 1] + at), spread);
            const __m128i a2 = _mm_shuffle_epi8(load128(rows[r + 2] + at), spread);
            const __m128i a3 = _mm_shuffle_epi8(load128(rows[r + 3] + at), spread);
            const __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpackhi_epi32(a0, a1);
            const __m128i t2 = _mm_unpacklo_epi32(a2, a3), t3 = _mm_unpackhi_epi32(a2, a3);
            unsigned char* line = dst + static_cast<std::ptrdiff_t>(i) * stride + (col + r) * 3;
            store128(line, _mm_shuffle_epi8(_mm_unpacklo_epi64(t0, t2), pack));
            store128(line + stride, _mm_shuffle_epi8(_mm_unpackhi_epi64(t0, t2), pack));
            store128(line + 2 * stride, _mm_shuffle_epi8(_mm_unpacklo_epi64(t1, t3), pack));
            store128(line + 3 * stride, _mm_shuffle_epi8(_mm_unpackhi_epi64(t1, t3), pack));
        }
    if (pixels_tiled < pixels)
        turn_pixels3(rows, rows_tiled, x0 + pixels_tiled, pixels - pixels_tiled,
                     dst + static_cast<std::ptrdiff_t>(pixels_tiled) * stride, stride, col);
    turn_pixels3(rows + rows_tiled, count - rows_tiled, x0, pixels, dst, stride, col + rows_tiled);
}

template <std::size_t N>
__attribute__((target("avx2"))) void reverse_avx2(const unsigned char* src, unsigned char* dst, std::size_t count) {
    alignas(32) std::int8_t order[32];
    for (int k = 0; k < 16; ++k) order[k] = order[16 + k] = static_cast<std::int8_t>(16 - N * (k / N + 1) + k % N);
    const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(order));
    const std::size_t n = count * N;
    std::size_t k = 0;
    if (src == dst) {
        for (; 2 * (k + 32) <= n; k += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + k));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + n - 32 - k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), rev(b, shuffle));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n - 32 - k), rev(a, shuffle));
        }
        if (2 * k < n) reverse_pixels<N>(dst + k, dst + k, (n - 2 * k) / N);
        return;
    }
    for (; k + 32 <= n; k += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k),
                            rev(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + n - 32 - k)), shuffle));
    if (k < n) reverse_pixels<N>(src, dst + k, (n - k) / N);
}

// 3-byte pixels, five to a vector: the 16 bytes loaded start one byte before the five
// source pixels and the store's last byte is overwritten by the next, so neither leaves
// the row.
__attribute__((target("avx2"))) void reverse24_avx2(const unsigned char* src, unsigned char* dst, std::size_t count) {
    const __m128i order = _mm_setr_epi8(13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3, 0);
    std::size_t k = 0;
    if (src != dst)
        for (; k + 6 <= count; k += 5) {
            const __m128i v = load128(src + 3 * (count - k - 5) - 1);
            store128(dst + 3 * k, _mm_shuffle_epi8(v, order));
        }
    // Pixels k .. count - 1 take source pixels count - 1 - k .. 0.
    if (k < count) reverse_pixels<3>(src, dst + 3 * k, count - k);
}
#endif

}  // namespace

void reverse_row(const unsigned char* src, unsigned char* dst, std::size_t count, unsigned pixel_bits,
                 VectorUnit unit) {
    if (count == 0) return;
#if defined(IMGF_ROTATEBASE_AVX2)
    if (unit == VectorUnit::avx2) switch (pixel_bits) {
            case 1:
                if (src != dst) return reverse_bits_row(src, dst, count);
                break;
            case 8: return reverse_avx2<1>(src, dst, count);
            case 16: return reverse_avx2<2>(src, dst, count);
            case 24: return reverse24_avx2(src, dst, count);
            case 32: return reverse_avx2<4>(src, dst, count);
            case 64: return reverse_avx2<8>(src, dst, count);
            default: break;
        }
#endif
    switch (pixel_bits) {
        case 8: return reverse_pixels<1>(src, dst, count);
        case 16: return reverse_pixels<2>(src, dst, count);
        case 24: return reverse_pixels<3>(src, dst, count);
        case 32: return reverse_pixels<4>(src, dst, count);
        case 48: return reverse_pixels<6>(src, dst, count);
        case 64: return reverse_pixels<8>(src, dst, count);
        default: return reverse_packed(src, dst, count, pixel_bits);
    }
}

namespace {

// readable: the pixels every row holds from x0, pixels or more.
void turn_part(Rows rows, std::size_t count, std::size_t x0, std::size_t pixels, std::size_t readable,
               unsigned char* dst, std::ptrdiff_t stride, std::size_t col, unsigned pixel_bits, VectorUnit unit) {
    if (unit != VectorUnit::scalar) {
#if defined(IMGF_ROTATEBASE_AVX2)
        if (unit == VectorUnit::avx2 && pixel_bits == 8) return turn8_avx2(rows, count, x0, pixels, dst, stride, col);
        if (unit == VectorUnit::avx2 && pixel_bits == 24)
            return turn24_avx2(rows, count, x0, pixels, readable, dst, stride, col);
#endif
        switch (pixel_bits) {
            case 1: return turn_bits(rows, count, x0, pixels, dst, stride, col);
            case 24: return turn_pixels3(rows, count, x0, pixels, dst, stride, col);
#if defined(__SSE2__)
            case 16: return turn_tiles<2, 8>(tile16_sse2, rows, count, x0, pixels, dst, stride, col);
            case 32: return turn_tiles<4, 4>(tile32_sse2, rows, count, x0, pixels, dst, stride, col);
            case 64: return turn_tiles<8, 2>(tile64_sse2, rows, count, x0, pixels, dst, stride, col);
#endif
            default: break;
        }
    }
    switch (pixel_bits) {
        case 8: return turn_whole_pixels<1>(rows, count, x0, pixels, dst, stride, col);
        case 16: return turn_whole_pixels<2>(rows, count, x0, pixels, dst, stride, col);
        case 24: return turn_whole_pixels<3>(rows, count, x0, pixels, dst, stride, col);
        case 32: return turn_whole_pixels<4>(rows, count, x0, pixels, dst, stride, col);
        case 48: return turn_whole_pixels<6>(rows, count, x0, pixels, dst, stride, col);
        case 64: return turn_whole_pixels<8>(rows, count, x0, pixels, dst, stride, col);
        default: return turn_pixels(rows, 0, count, x0, 0, pixels, dst, stride, col, pixel_bits);
    }
}

}  // namespace

void turn_block(const unsigned char* first, std::ptrdiff_t row_step, std::size_t count, std::size_t x0,
                std::size_t pixels, unsigned char* dst, std::ptrdiff_t stride, std::size_t col, unsigned pixel_bits,
                VectorUnit unit) {
    if (count == 0 || pixels == 0) return;
    // Strips of 512 bytes of every row: the output lines a strip writes stay few enough
    // for the cache and the address translation while all the rows pass. The small tiles
    // of 3-byte pixels take 2 KB, in longer runs of each row. A strip's tiles may read on
    // into the next strip's pixels.
    const std::size_t strip_bits = pixel_bits == 24 ? 16384 : 4096;
    const std::size_t strip = std::max<std::size_t>(64, strip_bits / pixel_bits / 16 * 16);
    for (std::size_t i = 0; i < pixels; i += strip)
        turn_part(Rows{first, row_step}, count, x0 + i, std::min(strip, pixels - i), pixels - i,
                  dst + static_cast<std::ptrdiff_t>(i) * stride, stride, col, pixel_bits, unit);
}

namespace {

VectorUnit kernel_unit() { return convpipe::ip::vector_unit(); }

struct Held {
    engine_ptr<unsigned char> own;  // the private copy, once made
    const unsigned char* data;
    std::uint32_t first_line;
    std::uint32_t lines;
};

struct Pass {
    std::uint32_t first_col;  // output columns [first_col, first_col + cols)
    std::uint32_t cols;
    std::size_t row_bytes;    // of one output line of one part
    std::uint64_t file_at;    // offset of its first slice in the scratch file
};

struct RotateOp {
    opkit::ChunkOp c;
    opkit::Text angle;
    int mode;
    bool incore, debug, failed;
    std::uint32_t width, height, out_w, out_h;
    unsigned parts, planes, bits, pixel_bits;  // pixel_bits: of one plane's pixel
    std::size_t in_bpl[QENG_HDR_MAX_PARTS], packed[QENG_HDR_MAX_PARTS], out_bpl[QENG_HDR_MAX_PARTS];
    std::size_t in_at[QENG_HDR_MAX_PARTS], out_at[QENG_HDR_MAX_PARTS];  // plane offsets in a line
    std::size_t in_total, packed_total, out_total;
    std::uint64_t image_bytes, buffer_bytes;
    bool fits;
    std::uint32_t received, emitted;
    TempFile file;
    // Block store (180, MirrorY).
    engine_ptr<unsigned char> block;
    std::uint32_t block_lines, block_count, block_fill, spill_left, blocks_out, last_block_lines;
    // Passes (P90, M90).
    engine_ptr<unsigned char> pass_buf;
    std::size_t pass_buf_bytes;
    std::uint32_t pass_cols;  // G
    std::uint32_t first_pass_cols;  // of pass 0, the leftmost
    std::vector<Pass> passes;
    std::vector<FileView> views;  // per spilled pass and part
    std::uint32_t kept_pass;      // the pass that stays in the buffer
    // In memory.
    std::vector<Held> held;
    engine_ptr<unsigned char> temp_line;
    QEngStateCallback mode_end;
};

RotateOp* op_of(QEngState* st) {
    if (st == nullptr || st->name != op_name) return nullptr;
    return std::launder(reinterpret_cast<RotateOp*>(st));
}

// ---------------- The front ----------------

bool parse_int(const char* text, long long& value) {
    if (text == nullptr || *text == '\0') return false;
    if (*text == '+') ++text;
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, value);
    return r.ec == std::errc() && r.ptr == end;
}

// The mode of a numeric angle, or -1 when it is not a multiple of 90.
int mode_of_degrees(long long degrees) {
    switch (degrees % 360) {
        case 0: return unchanged;
        case 90: case -270: return p90;
        case 270: case -90: return m90;
        case 180: case -180: return r180;
        default: return -1;
    }
}

int mode_of_word(const char* w, std::uint32_t width, std::uint32_t height) {
    struct Word { const char* word; int mode; };
    static const Word words[] = {
        {"0", unchanged}, {"+0", unchanged}, {"-0", unchanged}, {"90", p90}, {"p90", p90}, {"+90", p90},
        {"-90", m90}, {"m90", m90}, {"180", r180}, {"-180", r180}, {"mirx", mirror_x}, {"x", mirror_x},
        {"flipx", mirror_x}, {"mirrorx", mirror_x}, {"miry", mirror_y}, {"y", mirror_y},
        {"flipy", mirror_y}, {"mirrory", mirror_y}};
    for (const Word& k : words)
        if (strcasecmp(w, k.word) == 0) return k.mode;
    if (strcasecmp(w, "portrait") == 0) return height < width ? p90 : unchanged;
    if (strcasecmp(w, "landscape") == 0) return width < height ? p90 : unchanged;
    long long n = 0;
    return parse_int(w, n) ? mode_of_degrees(n) : -1;
}

// A positive whole number of kilobytes whose bytes fit an int, else 0.
std::uint64_t kilobytes_of(const char* text) {
    long long n = 0;
    if (!parse_int(text, n) || n <= 0 || n > INT_MAX / 1024) return 0;
    return static_cast<std::uint64_t>(n);
}

const char* const rotatebase_args[] = {"angle:s", "iangle:i", "fangle:f", "buffer:i",
                                       "incore:", "debug:",   "input:h",  nullptr};

bool set_chunk(QEngChunk& out, unsigned char* data, std::size_t bytes, std::uint32_t lines, bool last) {
    out.data = lines > 0 ? data : nullptr;
    out.bytes = static_cast<int>(bytes);
    out.lines = static_cast<int>(lines);
    out.capacity = 0;
    out.bufferRef = 0;
    out.flags = last ? QENG_CHUNK_LAST : 0;
    return true;
}

// Checks input chunk 0 before anything of it is read.
bool chunk_holds(QEngState* st, const QEngChunk& in, std::size_t line_bytes) {
    if (!opkit::chunk_holds(in, line_bytes)) {
        fail(st, msg::chunks, 0, "Error getting input chunk (%d lines of %zu bytes in %d bytes)", in.lines,
             line_bytes, in.bytes);
        return false;
    }
    return true;
}

// Input line k's plane rows, repacked without padding into dst.
void pack_line(const RotateOp& op, const unsigned char* src, unsigned char* dst) {
    std::size_t at = 0;
    for (unsigned p = 0; p < op.planes; ++p) {
        std::memcpy(dst + at, src + op.in_at[p], op.packed[p]);
        at += op.packed[p];
    }
}

// ---------------- Streaming: mode 0 and MirrorX ----------------

int process_0(RotateOp& op) {
    QEngState* st = &op.c.state;
    const QEngChunk in = op.c.in_chunk;
    if (!chunk_holds(st, in, op.in_total)) return 0;
    op.c.out_chunk = in;
    op.c.out_chunk.bufferRef = 0;
    op.c.out_chunk.capacity = 0;
    op.emitted += static_cast<std::uint32_t>(in.lines);
    if (op.emitted >= op.out_h) op.c.out_chunk.flags |= QENG_CHUNK_LAST;
    return 1;
}

void mirror_line(const RotateOp& op, const unsigned char* src, unsigned char* dst) {
    for (unsigned p = 0; p < op.planes; ++p)
        reverse_row(src + op.in_at[p], dst + op.out_at[p], op.width, op.pixel_bits, kernel_unit());
}

int process_mirror_x(RotateOp& op) {
    QEngState* st = &op.c.state;
    const QEngChunk in = op.c.in_chunk;
    if (!chunk_holds(st, in, op.in_total)) return 0;
    const auto lines = static_cast<std::size_t>(in.lines);
    if (!opkit::reserve(op.c, lines * op.out_total))
        return fail(st, msg::allocation, 0, "Unable to allocate an output buffer (%zu bytes)", lines * op.out_total);
    // Bottom line first: the row kernels read each row from its end, so the whole chunk is
    // read in one falling run, which the prefetcher follows.
    for (std::size_t l = lines; l-- > 0;) mirror_line(op, in.data + l * op.in_total, op.c.buffer + l * op.out_total);
    op.emitted += static_cast<std::uint32_t>(lines);
    set_chunk(op.c.out_chunk, op.c.buffer, lines * op.out_total, static_cast<std::uint32_t>(lines),
              op.emitted >= op.out_h || (in.flags & QENG_CHUNK_LAST) != 0);
    return 1;
}

// ---------------- Streaming: the block store (180, MirrorY) ----------------

// The spill file could not be had: out of memory when that is why (the file's open leaves
// errno ENOMEM exactly then), else the file refusal.
int spill_file_failed(QEngState* st) {
    constexpr const char* text = "Unable to open temporary file";
    if (errno == ENOMEM) return fail(st, msg::allocation, -1, "%s", text);
    return opkit::refuse(st, msg::file_open, text);
}

int init_blocks(RotateOp& op) {
    QEngState* st = &op.c.state;
    const std::uint64_t bpl = op.packed_total;
    std::uint64_t lines = op.fits ? op.height : op.buffer_bytes / bpl;
    if (lines == 0) return opkit::refuse(st, msg::arguments, "Buffer size is too small, can't fit a scanline");
    lines = std::min<std::uint64_t>(lines, op.height);
    const std::uint64_t count = (op.height + lines - 1) / lines;
    if (!op.fits && op.height % lines != 0) lines -= (lines - op.height % lines) / count;
    op.block_lines = static_cast<std::uint32_t>(lines);
    op.block_count = static_cast<std::uint32_t>(count);
    op.last_block_lines = op.height - (op.block_count - 1) * op.block_lines;
    const std::uint64_t bytes = lines * bpl;
    if (op.block_count > 1) {
        if (!op.file.open(op.mode == r180 ? "Rotate180" : "RotateMirrorY")) return spill_file_failed(st);
        op.spill_left = op.block_count - 1;
    }
    if (!opkit::reserve(op.c, static_cast<std::size_t>(bytes)))
        return fail(st, msg::allocation, -1, "Unable to allocate an output buffer (%zu bytes)",
                    static_cast<std::size_t>(bytes));
    return 1;
}

int spill_block(RotateOp& op, const unsigned char* lines, std::size_t block_bytes) {
    --op.spill_left;
    const std::uint64_t at = std::uint64_t{op.spill_left} * block_bytes;
    if (op.debug) std::fprintf(stderr, "Caching chunk %u (%zu bytes)\n", op.spill_left, block_bytes);
    if (!op.file.write_at(lines, block_bytes, at))
        return fail(&op.c.state, msg::io, 0, "Unable to write, drive may be full");
    return 1;
}

// The block buffer, made when a line must first be stored: an image that comes in one
// chunk and fits never needs it. Only lines that arrived are ever read from it.
bool have_block(RotateOp& op) {
    if (op.block) return true;
    const std::size_t bytes = std::size_t{op.block_lines} * op.packed_total;
    op.block.reset(static_cast<unsigned char*>(qeng_internal_malloc(bytes)));
    if (op.block) return true;
    fail(&op.c.state, msg::allocation, 0, "Memory allocation failed (%d KBytes)", static_cast<int>(bytes / 1024));
    return false;
}

int process_blocks(RotateOp& op) {
    QEngState* st = &op.c.state;
    const QEngChunk in = op.c.in_chunk;
    if (!chunk_holds(st, in, op.in_total)) return 0;
    set_chunk(op.c.out_chunk, nullptr, 0, 0, false);
    const std::size_t bpl = op.packed_total, block_bytes = std::size_t{op.block_lines} * bpl;
    // Lines past the image's height are not read.
    const std::uint32_t take = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.lines), op.height - op.received);
    // The call that completes the image delivers the block in memory at once, so that
    // block's lines of this chunk are read from the chunk itself, never stored.
    const std::uint32_t chunk_first = op.received, last_first = (op.block_count - 1) * op.block_lines;
    const std::uint32_t direct_from =
        take > 0 && chunk_first + take == op.height ? std::max(last_first, chunk_first) : op.height;
    for (std::uint32_t l = 0; l < take && op.received < direct_from;) {
        const unsigned char* line = in.data + std::size_t{l} * op.in_total;
        if (op.in_total == bpl && op.block_fill == 0 && op.spill_left > 0 && take - l >= op.block_lines) {
            // A whole block of unpadded lines goes to the file straight from the chunk.
            if (spill_block(op, line, block_bytes) != 1) return 0;
            l += op.block_lines;
            op.received += op.block_lines;
            continue;
        }
        if (!have_block(op)) return 0;
        pack_line(op, line, op.block.get() + std::size_t{op.block_fill} * bpl);
        ++op.received;
        ++l;
        if (++op.block_fill == op.block_lines && op.spill_left > 0) {
            if (spill_block(op, op.block.get(), block_bytes) != 1) return 0;
            op.block_fill = 0;
        }
    }
    op.received = chunk_first + take;
    if (op.received < op.height || op.blocks_out >= op.block_count) return 1;

    // Bottom block first: the one in memory, then file positions 0, 1, ...
    std::uint32_t lines = op.block_lines, first = 0;
    if (op.blocks_out == 0) {
        lines = op.last_block_lines;
        first = last_first;
    } else {
        const std::uint64_t at = std::uint64_t{op.blocks_out - 1} * block_bytes;
        if (!have_block(op)) return 0;
        if (!op.file.read_at(op.block.get(), block_bytes, at))
            return fail(st, msg::io, 0, "Error reading temporary files");
        if (op.debug)
            std::fprintf(stderr, op.mode == r180 ? "Just read cached chunk %u (%zu bytes)\n"
                                                 : "Reading cached chunk %u (%zu bytes)\n",
                         op.blocks_out - 1, block_bytes);
        first = op.height;  // all from the block
    }
    ++op.blocks_out;
    for (std::uint32_t l = 0; l < lines; ++l) {
        const std::uint32_t t = lines - 1 - l;  // the block's line
        const bool from_chunk = first + t >= direct_from && first < op.height;
        const unsigned char* src = from_chunk ? in.data + std::size_t{first + t - chunk_first} * op.in_total
                                              : op.block.get() + std::size_t{t} * bpl;
        unsigned char* dst = op.c.buffer + std::size_t{l} * op.out_total;
        std::size_t at = 0;
        for (unsigned p = 0; p < op.planes; ++p) {
            const unsigned char* row = src + (from_chunk ? op.in_at[p] : at);
            if (op.mode == r180)
                reverse_row(row, dst + op.out_at[p], op.width, op.pixel_bits, kernel_unit());
            else
                std::memcpy(dst + op.out_at[p], row, op.packed[p]);
            at += op.packed[p];
        }
    }
    op.emitted += lines;
    set_chunk(op.c.out_chunk, op.c.buffer, std::size_t{lines} * op.out_total, lines, op.emitted >= op.out_h);
    return 1;
}

// ---------------- Streaming: the passes (P90, M90) ----------------

int init_passes(RotateOp& op) {
    QEngState* st = &op.c.state;
    const unsigned pb = op.pixel_bits;
    std::uint64_t g = 0;
    if (op.fits) {
        g = op.height;
    } else if (pb == 1) {
        const std::uint64_t bpl = (std::uint64_t{op.width} + 7) / 8 * op.parts;
        g = (op.buffer_bytes / bpl + 7) / 8 * 8;
    } else {
        g = op.buffer_bytes / op.packed_total;
    }
    const auto too_small = [&] {
        return fail(st, msg::arguments, -1, "Maximum internal buffer size too small (%d KBytes)",
                    static_cast<int>(op.buffer_bytes / 1024));
    };
    if (g == 0) return too_small();
    g = std::min<std::uint64_t>(g, op.height);
    const std::uint64_t count = (op.height + g - 1) / g;
    if ((count - 1) * op.parts > max_views) return too_small();
    op.pass_cols = static_cast<std::uint32_t>(g);
    // The first pass in input order takes the remainder, so the one that stays in the
    // buffer is full and only the rest goes to file. For P90 that is the leftmost pass:
    // it begins the output lines, so 1-bit ones round it up to whole bytes.
    std::uint64_t first = g;
    if (op.mode == p90 && op.height % g != 0) first = pb == 1 ? (op.height % g + 7) / 8 * 8 : op.height % g;
    op.first_pass_cols = static_cast<std::uint32_t>(first);
    op.kept_pass = op.mode == p90 ? static_cast<std::uint32_t>(count - 1) : 0;
    op.passes.resize(static_cast<std::size_t>(count));
    const auto page = std::uint64_t{4096};
    std::uint64_t file_at = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        Pass& p = op.passes[k];
        const std::uint64_t at = k == 0 ? 0 : first + (k - 1) * g;
        p.first_col = static_cast<std::uint32_t>(at);
        p.cols = static_cast<std::uint32_t>(std::min<std::uint64_t>(k == 0 ? first : g, op.height - at));
        p.row_bytes = row_bytes(p.cols, pb);
        p.file_at = file_at;
        // Each slice starts on a page, where a view can begin.
        if (k != op.kept_pass)
            file_at += op.parts * ((std::uint64_t{op.width} * p.row_bytes + page - 1) / page * page);
    }
    op.pass_buf_bytes = std::size_t{op.width} * op.parts * row_bytes(g, pb);
    // Turned lines fill every byte of a pass; 1-bit ones only set bits.
    op.pass_buf.reset(static_cast<unsigned char*>(pb == 1 ? qeng_internal_calloc(1, op.pass_buf_bytes)
                                                          : qeng_internal_malloc(op.pass_buf_bytes)));
    if (!op.pass_buf)
        return fail(st, msg::allocation, -1, "Memory allocation failed (%zu bytes)", op.pass_buf_bytes);
    op.views.resize(static_cast<std::size_t>((count - 1) * op.parts));
    if (op.debug) std::fprintf(stderr, "This image will be rotated in %u passes.\n", static_cast<unsigned>(count));
    const std::size_t out_bytes = emit_lines_passes * op.out_total;
    if (!opkit::reserve(op.c, out_bytes))
        return fail(st, msg::allocation, -1, "Memory allocation failed (%zu bytes)", out_bytes);
    if (count > 1 && !op.file.open(op.mode == p90 ? "RotateP90" : "RotateM90")) return spill_file_failed(st);
    return 1;
}

unsigned char* pass_row(RotateOp& op, std::uint32_t k, unsigned part, std::uint32_t row) {
    const Pass& p = op.passes[k];
    if (k == op.kept_pass || op.views.empty()) return nullptr;
    const std::size_t v = (k < op.kept_pass ? k : k - 1) * op.parts + part;
    return op.views[v].data() + std::size_t{row} * p.row_bytes;
}

int spill_pass(RotateOp& op, std::uint32_t k) {
    QEngState* st = &op.c.state;
    const Pass& p = op.passes[k];
    const std::size_t slice = std::size_t{op.width} * p.row_bytes;
    std::uint64_t at = p.file_at;
    for (unsigned part = 0; part < op.parts; ++part) {
        if (op.debug) std::fprintf(stderr, "Caching chunk %u, sep %u\n\r", k, part);
        if (!op.file.write_at(op.pass_buf.get() + part * slice, slice, at)) {
            op.file.close();
            return fail(st, msg::io, 0, "Unable to write, drive may be full");
        }
        const std::size_t v = (k < op.kept_pass ? k : k - 1) * op.parts + part;
        if (!op.file.map(at, slice, op.views[v])) return fail(st, msg::processing, 0, "View of mapping failed");
        at += (slice + 4095) / 4096 * 4096;
    }
    if (op.pixel_bits == 1) std::memset(op.pass_buf.get(), 0, op.pass_buf_bytes);
    return 1;
}

int process_passes(RotateOp& op) {
    QEngState* st = &op.c.state;
    const QEngChunk in = op.c.in_chunk;
    if (!chunk_holds(st, in, op.in_total)) return 0;
    set_chunk(op.c.out_chunk, nullptr, 0, 0, false);
    int result = 1;
    if (in.lines > 0 && op.received >= op.height) {
        fail(st, msg::processing, 0, "Input not expected but received");
        result = 2;
    }
    const std::uint32_t take = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.lines), op.height - op.received);
    const unsigned pb = op.pixel_bits;
    for (std::uint32_t l = 0; l < take;) {
        // A run of lines of one pass, ending where the pass fills.
        const std::uint32_t col = op.mode == p90 ? op.received : op.height - 1 - op.received;
        const std::uint32_t k = col < op.first_pass_cols ? 0 : 1 + (col - op.first_pass_cols) / op.pass_cols;
        const Pass& p = op.passes[k];
        const std::uint32_t cc = col - p.first_col;
        const std::uint32_t room = op.mode == p90 ? p.cols - cc : cc + 1;
        const std::uint32_t n = std::min(room, take - l);
        const std::size_t slice = std::size_t{op.width} * p.row_bytes;
        const auto line_step = static_cast<std::ptrdiff_t>(op.in_total);
        for (unsigned part = 0; part < op.parts; ++part) {
            // The run's lines in output column order: P90 down the input, M90 up.
            const unsigned char* first = in.data + std::size_t{l} * op.in_total + op.in_at[part];
            unsigned char* dst = op.pass_buf.get() + part * slice;
            if (op.mode == p90)
                turn_block(first, line_step, n, 0, op.width, dst + std::size_t{op.width - 1} * p.row_bytes,
                           -static_cast<std::ptrdiff_t>(p.row_bytes), cc, pb, kernel_unit());
            else
                turn_block(first + std::size_t{n - 1} * op.in_total, -line_step, n, 0, op.width, dst,
                           static_cast<std::ptrdiff_t>(p.row_bytes), cc + 1 - n, pb, kernel_unit());
        }
        l += n;
        op.received += n;
        if (n == room && k != op.kept_pass && spill_pass(op, k) != 1) return 0;
    }
    if (op.received < op.height || op.emitted >= op.out_h) return result;

    const std::uint32_t n = std::min<std::uint32_t>(emit_lines_passes, op.out_h - op.emitted);
    if (op.passes.size() == 1 && op.parts == 1) {
        // One pass of one part holds the output lines as they go out.
        unsigned char* lines = op.pass_buf.get() + std::size_t{op.emitted} * op.out_total;
        op.emitted += n;
        set_chunk(op.c.out_chunk, lines, std::size_t{n} * op.out_total, n, op.emitted >= op.out_h);
        return result;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t j = op.emitted + i;
        unsigned char* dst = op.c.buffer + std::size_t{i} * op.out_total;
        for (unsigned part = 0; part < op.parts; ++part) {
            std::size_t at = op.out_at[part];
            for (std::uint32_t k = 0; k < op.passes.size(); ++k) {
                const Pass& p = op.passes[k];
                const unsigned char* src = pass_row(op, k, part, j);
                if (src == nullptr)
                    src = op.pass_buf.get() + part * std::size_t{op.width} * p.row_bytes + std::size_t{j} * p.row_bytes;
                std::memcpy(dst + at, src, p.row_bytes);
                at += p.row_bytes;
            }
        }
    }
    op.emitted += n;
    set_chunk(op.c.out_chunk, op.c.buffer, std::size_t{n} * op.out_total, n, op.emitted >= op.out_h);
    return result;
}

int print_statistics(const RotateOp& op) {
    std::uint64_t disk = 0;
    for (std::uint32_t k = 0; k < op.passes.size(); ++k)
        if (k != op.kept_pass) disk += std::uint64_t{op.width} * op.passes[k].row_bytes * op.parts;
    const std::uint64_t memory = op.pass_buf_bytes + emit_lines_passes * op.out_total;
    QEngError("Memory usage by QEngRotateBase(peak) = %dK\n", static_cast<int>(memory / 1024));
    QEngError("Disk usage by QEngRotateBase(peak) = %dK\n", static_cast<int>(disk / 1024));
    QEngError("Total memory used by QEngRotateBase(peak) = %dK\n", static_cast<int>((memory + disk) / 1024));
    return 1;
}

// ---------------- The in-memory path ----------------

struct Offer {
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
};

Offer take_offer(RotateOp& op) {
    Offer o;
    const QEngChunk& out = op.c.out_chunk;
    if ((out.flags & chunk_offered) != 0 && out.data != nullptr && out.capacity > 0) {
        o.data = out.data;
        o.capacity = static_cast<std::size_t>(out.capacity);
    }
    return o;
}

int refused_after_failure(QEngState* st) {
    return fail(st, msg::chunks, 0, "Error getting input chunk (the stream failed before)");
}

int incore_0(QEngState* st) {
    RotateOp& op = *op_of(st);
    const Offer offer = take_offer(op);
    const QEngChunk in = op.c.in_chunk;
    if (!chunk_holds(st, in, op.in_total)) return 0;
    QEngChunk& out = op.c.out_chunk;
    out = in;
    out.bufferRef = 0;
    out.capacity = 0;
    const std::size_t bytes = std::size_t(in.lines) * op.in_total;
    if (offer.data != nullptr && offer.data != in.data && offer.capacity >= bytes && bytes > 0) {
        std::memcpy(offer.data, in.data, bytes);
        out.data = offer.data;
        out.bytes = static_cast<int>(bytes);
    }
    op.emitted += static_cast<std::uint32_t>(in.lines);
    out.flags = (in.flags & QENG_CHUNK_LAST) != 0 || op.emitted >= op.out_h ? QENG_CHUNK_LAST : 0;
    return 1;
}

int incore_mirror_x(QEngState* st) {
    RotateOp& op = *op_of(st);
    const Offer offer = take_offer(op);
    const QEngChunk in = op.c.in_chunk;
    if (!chunk_holds(st, in, op.in_total)) return 0;
    const auto lines = static_cast<std::size_t>(in.lines);
    const std::size_t bytes = lines * op.out_total;
    unsigned char* dst = nullptr;
    if (offer.data != nullptr && offer.data == in.data && op.out_total == op.in_total &&
        std::equal(op.in_at, op.in_at + op.planes, op.out_at))
        dst = in.data;  // each line reversed onto itself
    else if (offer.data != nullptr && offer.data != in.data && offer.capacity >= bytes)
        dst = offer.data;
    else if (opkit::reserve(op.c, bytes))
        dst = op.c.buffer;
    else
        return fail(st, msg::allocation, 0, "Error allocating output buffer(%zu)", bytes);
    for (std::size_t l = lines; l-- > 0;) mirror_line(op, in.data + l * op.in_total, dst + l * op.out_total);
    op.emitted += static_cast<std::uint32_t>(lines);
    set_chunk(op.c.out_chunk, dst, bytes, static_cast<std::uint32_t>(lines),
              (in.flags & QENG_CHUNK_LAST) != 0 || op.emitted >= op.out_h);
    return 1;
}

// The held chunk that holds input line g.
const Held& held_line(const RotateOp& op, std::uint32_t g, std::size_t& hint) {
    while (hint > 0 && op.held[hint].first_line > g) --hint;
    while (hint + 1 < op.held.size() && op.held[hint].first_line + op.held[hint].lines <= g) ++hint;
    return op.held[hint];
}

void emit_flipped(RotateOp& op, unsigned char* dst, std::uint32_t n) {
    std::size_t hint = op.held.size() - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t g = op.height - 1 - (op.emitted + i);
        const Held& h = held_line(op, g, hint);
        const unsigned char* src = h.data + std::size_t{g - h.first_line} * op.in_total;
        unsigned char* line = dst + std::size_t{i} * op.out_total;
        for (unsigned p = 0; p < op.planes; ++p) {
            if (op.mode == r180)
                reverse_row(src + op.in_at[p], line + op.out_at[p], op.width, op.pixel_bits, kernel_unit());
            else
                std::memcpy(line + op.out_at[p], src + op.in_at[p], op.packed[p]);
        }
    }
}

void emit_turned(RotateOp& op, unsigned char* dst, std::uint32_t n) {
    if (op.pixel_bits < 8) std::memset(dst, 0, std::size_t{n} * op.out_total);
    // The n output lines hold input columns x0 .. x0 + n - 1, P90's from right to left.
    const std::uint32_t x0 = op.mode == p90 ? op.width - op.emitted - n : op.emitted;
    unsigned char* first_line = op.mode == p90 ? dst + std::size_t{n - 1} * op.out_total : dst;
    const auto stride = op.mode == p90 ? -static_cast<std::ptrdiff_t>(op.out_total)
                                       : static_cast<std::ptrdiff_t>(op.out_total);
    const auto line_step = static_cast<std::ptrdiff_t>(op.in_total);
    for (const Held& h : op.held)
        for (unsigned p = 0; p < op.planes; ++p) {
            // The chunk's lines in output column order: P90 down the chunk, M90 up.
            const unsigned char* first = h.data + op.in_at[p];
            if (op.mode == p90)
                turn_block(first, line_step, h.lines, x0, n, first_line + op.out_at[p], stride, h.first_line,
                           op.pixel_bits, kernel_unit());
            else
                turn_block(first + std::size_t{h.lines - 1} * op.in_total, -line_step, h.lines, x0, n,
                           first_line + op.out_at[p], stride, op.height - h.first_line - h.lines, op.pixel_bits,
                           kernel_unit());
        }
}

// 180 or MirrorY over the one chunk that holds the whole image, in the buffer it came in.
void flip_in_place(RotateOp& op, unsigned char* image) {
    unsigned char* t = op.temp_line.get();
    const std::size_t bpl = op.in_total;
    for (std::uint32_t a = 0, b = op.height - 1; a <= b && b < op.height; ++a, --b) {
        unsigned char* la = image + std::size_t{a} * bpl;
        unsigned char* lb = image + std::size_t{b} * bpl;
        if (op.mode == r180) {
            mirror_line(op, la, t);
            if (a != b) mirror_line(op, lb, la);
            else std::memcpy(la, t, bpl);
        } else if (a != b) {
            std::memcpy(t, la, bpl);
            std::memcpy(la, lb, bpl);
        }
        if (a != b) std::memcpy(lb, t, bpl);
        if (b == 0) break;
    }
}

int incore_hold(QEngState* st) {
    RotateOp& op = *op_of(st);
    if (op.failed) return refused_after_failure(st);
    const Offer offer = take_offer(op);
    const QEngChunk in = op.c.in_chunk;
    if (!chunk_holds(st, in, op.in_total)) return 0;
    set_chunk(op.c.out_chunk, nullptr, 0, 0, false);
    bool brought = false;
    if (in.lines > 0 && op.received < op.height) {
        const std::uint32_t lines = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.lines), op.height - op.received);
        if (!guard_or(false, [&] {
                op.held.push_back(Held{nullptr, in.data, op.received, lines});
                return true;
            })) {
            op.failed = true;
            return fail(st, msg::allocation, 0, "Error allocating index buffers.");
        }
        op.received += lines;
        brought = true;
    }
    if (op.received == op.height && op.emitted < op.out_h) {
        const std::uint32_t due = op.out_h - op.emitted;
        const bool flip = op.mode == r180 || op.mode == mirror_y;
        unsigned char* dst = nullptr;
        std::uint32_t n = 0;
        if (flip && brought && op.held.size() == 1 && offer.data == in.data && op.out_total == op.in_total &&
            std::equal(op.in_at, op.in_at + op.planes, op.out_at) && op.emitted == 0) {
            flip_in_place(op, in.data);
            dst = in.data;
            n = op.height;
        } else if (offer.data != nullptr && offer.data != in.data && offer.capacity >= op.out_total) {
            dst = offer.data;
            n = static_cast<std::uint32_t>(std::min<std::size_t>(due, offer.capacity / op.out_total));
        } else {
            n = std::min(due, emit_lines_incore);
            if (!opkit::reserve(op.c, std::size_t{n} * op.out_total))
                return fail(st, msg::allocation, 0, "Error allocating output buffer(%zu)", std::size_t{n} * op.out_total);
            dst = op.c.buffer;
        }
        if (dst != in.data || n != op.height) {
            if (flip) emit_flipped(op, dst, n);
            else emit_turned(op, dst, n);
        }
        op.emitted += n;
        set_chunk(op.c.out_chunk, dst, std::size_t{n} * op.out_total, n, op.emitted >= op.out_h);
    }
    if (brought && op.emitted < op.out_h) {
        // The producer's buffer is gone after this call.
        Held& h = op.held.back();
        const std::size_t bytes = std::size_t{h.lines} * op.in_total;
        h.own.reset(static_cast<unsigned char*>(qeng_internal_malloc(bytes)));
        if (!h.own) {
            op.failed = true;
            op.held.pop_back();
            set_chunk(op.c.out_chunk, nullptr, 0, 0, false);
            return fail(st, msg::allocation, 0, "Error copying the input chunk (%zu bytes)", bytes);
        }
        std::memcpy(h.own.get(), h.data, bytes);
        h.data = h.own.get();
    }
    return 1;
}

int incore_setup(RotateOp& op, const QEngHeaderStruct& in) {
    QEngState* st = &op.c.state;
    st->flags |= state_takes_offers;
    const bool pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    op.planes = pixel ? 1 : op.parts;
    const unsigned spp = pixel ? op.parts : 1;
    for (unsigned p = 1; p < op.parts; ++p)
        if (in.bitsPerSample[p] != op.bits) return opkit::refuse(st, msg::input_format, "Image consists of different bit depths");
    op.pixel_bits = op.bits * spp;
    switch (op.pixel_bits) {
        case 1: case 2: case 4: case 8: case 16: case 24: case 32: case 48: case 64: break;
        default: return opkit::refuse(st, msg::input_format, "Image must be 1, 2, 4, 8, 16, 32 or 64 bits deep");
    }
    for (unsigned p = 0; p < op.planes; ++p) {
        op.in_bpl[p] = in.bytesPerLine[p];
        op.packed[p] = row_bytes(op.width, op.pixel_bits);
        if (op.in_bpl[p] < op.packed[p])
            return opkit::refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels");
        op.in_at[p] = op.in_total;
        op.in_total += op.in_bpl[p];
    }
    return 1;
}

// The output header: the input's copy at the mode's size, lines laid out for the path.
int make_out_header(RotateOp& op, const QEngHeaderStruct& in) {
    QEngState* st = &op.c.state;
    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Unable to allocate an output header");
    op.c.headers[0] = out;  // the kit's end callback frees it
    const bool swap = op.mode == p90 || op.mode == m90;
    op.out_w = swap ? op.height : op.width;
    op.out_h = swap ? op.width : op.height;
    out->dims[0] = op.out_w;
    out->dims[1] = op.out_h;
    const unsigned spp = op.pixel_bits / op.bits;
    if (op.mode == unchanged) {
        std::copy(op.in_bpl, op.in_bpl + op.planes, op.out_bpl);
    } else if (op.incore) {
        int bytes[QENG_HDR_MAX_PARTS] = {}, depths[QENG_HDR_MAX_PARTS] = {};
        std::fill(depths, depths + op.planes, static_cast<int>(op.bits));
        if (std::uint64_t{op.out_w} * spp > INT_MAX ||
            QEngCalcAlignedBytesArray(bytes, static_cast<int>(in.alignment), static_cast<int>(op.planes), depths,
                                      static_cast<int>(op.out_w * spp)) < 0)
            return opkit::refuse(st, msg::input_format, "Line of the output is too long");
        for (unsigned p = 0; p < op.planes; ++p) op.out_bpl[p] = static_cast<std::size_t>(bytes[p]);
    } else {
        // Streaming output lines carry no padding.
        for (unsigned p = 0; p < op.planes; ++p) op.out_bpl[p] = row_bytes(op.out_w, op.pixel_bits);
        out->alignment = 0;
    }
    op.out_total = 0;
    for (unsigned p = 0; p < op.planes; ++p) {
        op.out_at[p] = op.out_total;
        op.out_total += op.out_bpl[p];
        out->bytesPerLine[p] = static_cast<std::uint32_t>(op.out_bpl[p]);
    }
    // Output chunks of up to 32 lines, and a whole block, must have int byte counts.
    if (std::uint64_t{op.out_total} * emit_lines_incore > INT_MAX)
        return opkit::refuse(st, msg::input_format, "Line of the output is too long");
    if (op.mode != p90 && op.mode != m90 && op.out_total == op.in_total) st->flags |= QENG_STATE_SHARES_INPUT;
    return 1;
}

int incore_choose(RotateOp& op) {
    QEngState* st = &op.c.state;
    switch (op.mode) {
        case unchanged: st->processPoint = incore_0; break;
        case mirror_x: st->processPoint = incore_mirror_x; break;
        case r180:
        case mirror_y:
            op.temp_line.reset(static_cast<unsigned char*>(qeng_internal_malloc(op.in_total)));
            if (!op.temp_line) return opkit::refuse(st, msg::allocation, "Error allocating temp buffer.");
            st->processPoint = incore_hold;
            break;
        case p90:
        case m90: st->processPoint = incore_hold; break;
        default: return opkit::refuse(st, msg::processing, "Unsupport operation");
    }
    return 1;
}

int streaming_setup(RotateOp& op, const QEngHeaderStruct& in) {
    QEngState* st = &op.c.state;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE && in.imageParts > 1)
        return opkit::refuse(st, msg::input_format, "Image is not in scanline interleave format");
    for (unsigned p = 1; p < op.parts; ++p)
        if (in.bitsPerSample[p] != op.bits)
            return opkit::refuse(st, msg::input_format, "Image consists of different bit depths");
    if (op.bits != 1 && op.bits != 8 && op.bits != 16 && op.bits != 32 && op.bits != 64)
        return opkit::refuse(st, msg::input_format, "Image must be 1, 8, 16, 32 or 64 bpp");
    op.planes = op.parts;
    op.pixel_bits = op.bits;
    for (unsigned p = 0; p < op.planes; ++p) {
        op.in_bpl[p] = in.bytesPerLine[p];
        op.packed[p] = row_bytes(op.width, op.bits);
        if (op.in_bpl[p] < op.packed[p])
            return opkit::refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels");
        op.in_at[p] = op.in_total;
        op.in_total += op.in_bpl[p];
        op.packed_total += op.packed[p];
    }
    op.image_bytes = std::uint64_t{op.in_total} * op.height;
    op.fits = op.buffer_bytes >= op.image_bytes;
    return 1;
}

// The working buffer: the argument, else the two variables, else 4096 KB.
int choose_buffer(RotateOp& op, int has_buffer) {
    const char* qe = QEngGetenv("QE_ROTATE_BUFFSIZE");
    const char* sp = QEngGetenv("SP_ROTATE_BUFFSIZE");
    const std::uint64_t qe_kb = kilobytes_of(qe), sp_kb = kilobytes_of(sp);
    if (op.debug) {
        if (has_buffer && qe_kb != 0) {
            std::fprintf(stderr, "QE_ROTATE_BUFFSIZE overridden by the command line switch.\n");
            if (sp_kb != 0) std::fprintf(stderr, "SP_ROTATE_BUFFSIZE overridden by the QE_ROTATE_BUFFSIZE environment variable.\n");
        } else if (has_buffer && sp_kb != 0) {
            std::fprintf(stderr, "SP_ROTATE_BUFFSIZE overridden by the command line switch.\n");
        } else if (!has_buffer && qe_kb != 0 && sp_kb != 0) {
            std::fprintf(stderr, "SP_ROTATE_BUFFSIZE overridden by the QE_ROTATE_BUFFSIZE environment variable.\n");
        }
    }
    if (!has_buffer) op.buffer_bytes = qe_kb != 0 ? qe_kb * 1024 : sp_kb != 0 ? sp_kb * 1024 : default_buffer_bytes;
    if (op.debug) std::fprintf(stderr, "Maximum internal buffer size is %d\n", static_cast<int>(op.buffer_bytes));
    return 1;
}

int install_mode(RotateOp& op);

int init(RotateOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    int has_angle = 0, has_iangle = 0, has_fangle = 0, has_buffer = 0, incore = 0, debug = 0, has_input = 0;
    int iangle = 0, buffer = 0;
    double fangle = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, rotatebase_args,
                          {{&has_angle, &op.angle}, {&has_iangle, &iangle}, {&has_fangle, &fangle},
                           {&has_buffer, &buffer}, {&incore}, {&debug}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing argument vector");
    op.incore = incore != 0;
    op.debug = debug != 0;
    // A negative size, or one whose bytes pass an int, is no more usable than none.
    if (has_buffer && (buffer <= 0 || buffer > INT_MAX / 1024))
        return fail(st, msg::arguments, -1, "Unable to rotate using no memory, buffer = %d", buffer);
    op.buffer_bytes = has_buffer ? std::uint64_t(buffer) * 1024 : 0;
    if (!has_input) return opkit::refuse(st, msg::headers, "Did not receive an input header");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (headers == nullptr || headers[0] == nullptr) return opkit::refuse(st, msg::headers, "Received an invalid header");
    const QEngHeaderStruct& in = *headers[0];
    if (in.type != QENG_HDR_TYPE_INTERNAL) return opkit::refuse(st, msg::input_format, "Image is non-QEngine type");
    if (in.compression != 0) return opkit::refuse(st, msg::input_format, "Image is not uncompressed");
    const std::uint64_t parts = std::uint64_t{in.imageParts} + in.maskParts + in.extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Image must have 1 to 36 parts");
    if (in.dims[0] == 0 || in.dims[1] == 0 || in.dims[0] > INT_MAX || in.dims[1] > INT_MAX)
        return opkit::refuse(st, msg::input_format, "Image has no pixels or too many");
    op.parts = static_cast<unsigned>(parts);
    op.width = in.dims[0];
    op.height = in.dims[1];
    op.bits = in.bitsPerSample[0];

    int mode = p90;
    if (has_angle && op.angle) {
        mode = mode_of_word(op.angle.get(), op.width, op.height);
        if (mode < 0) return fail(st, msg::arguments, -1, "Rotation angle \"%s\" is not a right angle", op.angle.get());
    } else if (has_fangle || has_iangle) {
        const double degrees = has_fangle ? fangle : iangle;
        if (!(degrees > -2147483648.0 && degrees < 2147483648.0))
            return opkit::refuse(st, msg::arguments, "Rotation angle is not a right angle");
        mode = mode_of_degrees(static_cast<long long>(degrees));
        if (mode < 0) return fail(st, msg::arguments, -1, "Rotation angle %d is not a right angle", int(degrees));
    }
    const char* orientation = in.rest != nullptr ? QEHdrGetHeaderParam(in.rest, "Raster", "orientation") : nullptr;
    if (orientation != nullptr && QEngStr2Orient(orientation) == 1)
        mode = mode == p90 ? m90 : mode == m90 ? p90 : mode;
    op.mode = mode;

    if (op.incore) {
        if (const int r = incore_setup(op, in); r != 1) return r;
        if (const int r = incore_choose(op); r != 1) return r;
        return make_out_header(op, in);
    }
    if (const int r = choose_buffer(op, has_buffer); r != 1) return r;
    if (const int r = streaming_setup(op, in); r != 1) return r;
    if (const int r = make_out_header(op, in); r != 1) return r;
    return install_mode(op);
}

// Ends the operation: the mode's end, then the record and the state.
int end_state(QEngState* st) {
    RotateOp* op = op_of(st);
    if (op != nullptr && op->mode_end != nullptr) op->mode_end(st);
    return opkit::end_chunk_op<RotateOp>(st);
}

// Runs a mode function's body on a rotatebase state; 0 for any other state.
template <class Body>
int on_state(QEngState* st, Body&& body) noexcept {
    RotateOp* op = op_of(st);
    if (op == nullptr) return 0;
    return engine_guard_at(&st, [&]() -> int { return body(*op); });
}

int end_passes(RotateOp& op) {
    bool ok = true;
    for (FileView& v : op.views) ok = v.unmap() && ok;
    if (!ok) return fail(&op.c.state, msg::processing, 0, "Unmap failed");
    op.file.close();
    if (op.debug && !op.passes.empty()) print_statistics(op);
    return 1;
}

int end_blocks(RotateOp& op) {
    op.file.close();
    return 1;
}

}  // namespace
}  // namespace rotatebase
}  // namespace imgforge

using imgforge::rotatebase::RotateOp;
using imgforge::rotatebase::on_state;

#define IMGF_ROTATEBASE_MODE(Name, init_body, process_body, end_body)                              \
    extern "C" IMGFORGE_API int __RotateBaseInit##Name(QEngState* st) {                           \
        return on_state(st, [&](RotateOp& op) -> int { return init_body; });                         \
    }                                                                                             \
    extern "C" IMGFORGE_API int __RotateBaseProcess##Name(QEngState* st) {                        \
        return on_state(st, [&](RotateOp& op) -> int { return process_body; });                      \
    }                                                                                             \
    extern "C" IMGFORGE_API int __RotateBaseEnd##Name(QEngState* st) {                            \
        return on_state(st, [&](RotateOp& op) -> int { return end_body; });                          \
    }

namespace rb = imgforge::rotatebase;
IMGF_ROTATEBASE_MODE(0, ((void)op, 1), rb::process_0(op), ((void)op, 1))
IMGF_ROTATEBASE_MODE(P90, rb::init_passes(op), rb::process_passes(op), rb::end_passes(op))
IMGF_ROTATEBASE_MODE(M90, rb::init_passes(op), rb::process_passes(op), rb::end_passes(op))
IMGF_ROTATEBASE_MODE(180, rb::init_blocks(op), rb::process_blocks(op), rb::end_blocks(op))
IMGF_ROTATEBASE_MODE(MirrorX, ((void)op, 1), rb::process_mirror_x(op), ((void)op, 1))
IMGF_ROTATEBASE_MODE(MirrorY, rb::init_blocks(op), rb::process_blocks(op), rb::end_blocks(op))
#undef IMGF_ROTATEBASE_MODE

namespace imgforge {
namespace rotatebase {
namespace {

struct ModeFunctions {
    QEngStateCallback init, process, end;
};
const ModeFunctions mode_functions[] = {
    {__RotateBaseInit0, __RotateBaseProcess0, __RotateBaseEnd0},
    {__RotateBaseInitP90, __RotateBaseProcessP90, __RotateBaseEndP90},
    {__RotateBaseInitM90, __RotateBaseProcessM90, __RotateBaseEndM90},
    {__RotateBaseInit180, __RotateBaseProcess180, __RotateBaseEnd180},
    {__RotateBaseInitMirrorX, __RotateBaseProcessMirrorX, __RotateBaseEndMirrorX},
    {__RotateBaseInitMirrorY, __RotateBaseProcessMirrorY, __RotateBaseEndMirrorY},
};

int install_mode(RotateOp& op) {
    QEngState* st = &op.c.state;
    const ModeFunctions& m = mode_functions[op.mode];
    op.mode_end = m.end;
    if (const int r = m.init(st); r != 1) return r == 0 ? -1 : r;
    st->processPoint = m.process;
    return 1;
}

const char* const rotatebase_formats[] = {
    "image(1,8,16,32,64) mask(1,8,16,32,64) omega(1,8,16,32,64) uniform(image+mask+omega) interleave(scanline) pad(*)",
    "image(1,2,4,8,16,32,64) mask(1,2,4,8,16,32,64) omega(1,2,4,8,16,32,64) uniform(image+mask+omega) "
    "interleave(scanline,pixel) pad(*) arg(incore)",
    nullptr};
const char* const rotatebase_tests[] = {
    "rotatebase -angle 90 -infile %data/tests/ombrin.int : rotatebase -angle -90 : crc -expect 2049 22529",
    "rotatebase -angle 90 -infile %data/tests/88.int : rotatebase -angle -90 : crc -expect 61632 50753",
    "rotatebase -angle mirx -infile %data/tests/imagemaskomega.int : rotatebase -angle miry : crc -expect 30017 38337",
    nullptr};
const int rotatebase_depths[] = {1, 8, 16, 32, 64, -1};
const char* const rotatebase_categories[] = {"transformer", nullptr};

}  // namespace
}  // namespace rotatebase

extern "C" IMGFORGE_API int QEngRotateBase(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<rotatebase::RotateOp>(state, nullptr, [&](rotatebase::RotateOp& op) {
        op.c.state.endPoint = rotatebase::end_state;
        return rotatebase::init(op, argv);
    });
}

namespace rotatebase {
extern const QEngFuncDesc descriptor =
    opkit::Describe("rotatebase", "QEngRotateBase", QEngRotateBase)
        .args(rotatebase_args)
        .bit_depths(rotatebase_depths)
        .interleaves(QENG_DESC_SCANLINE)
        .synchronous(false)
        .tests(rotatebase_tests)
        .formats(rotatebase_formats)
        .about("90 degree rotates, portrait, landscape, mirrors, etc", "")
        .categories(rotatebase_categories);
}  // namespace rotatebase
}  // namespace imgforge
