// The interleave operation: scanline interleave (a separation per part) to pixel
// interleave (the parts of a pixel side by side) and back, line by line on the single-input
// single-output shape. Exports the init point QEngInterleaveImage; also holds the sample
// access the layout operations share.
//
// Whole-unit depths (8, 16, 32, 64) move samples as byte groups; the bit-packed depths go
// through get_sample/put_sample, which read 9- to 15-bit samples from host-order words so
// that they agree with the engine's storage of those depths.
#include "codecs/interleave.h"

#include <cstring>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The kernels under this macro carry their own avx2 target attribute, so the rest of the file
// keeps the build's baseline instruction set. Whether they run is decided per call by the
// VectorUnit value.
#define IMGF_X86_VECTORS 1
#endif

namespace imgforge {

namespace {

// One unit of the bit stream: a byte for depths below 8, a host-order word for 9 to 15.
inline std::uint32_t load_unit(const unsigned char* line, std::size_t u, bool words) {
    if (!words) return line[u];
    // memcpy keeps the read valid at any line address; a cast to a 16-bit pointer would need an
    // aligned line.
    std::uint16_t w;
    std::memcpy(&w, line + 2 * u, 2);
    return w;
}
// Writes the unit as a whole, cutting v to 8 or 16 bits. A caller that owns only some of the bits
// must merge in the others first, as put_sample does.
inline void store_unit(unsigned char* line, std::size_t u, bool words, std::uint32_t v) {
    if (!words) {
        line[u] = static_cast<unsigned char>(v);
        return;
    }
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(line + 2 * u, &w, 2);
}

#ifdef IMGF_X86_VECTORS
// Byte shuffles of 16 pixels of three 8-bit parts. To pixel order: output block k takes
// byte j from part (16k + j) % 3 at pixel (16k + j) / 3. To scanline order: part c takes
// pixel p from input block (3p + c) / 16. Lanes of other parts are 0x80 (cleared).
struct Shuffles3 {
    // Example: byte 0 of output block 1 is byte 16 of the group, which is part 16 % 3 = 1 at pixel
    // 16 / 3 = 5. So to_pixel[1][1][0] is 5, while the same slot for parts 0 and 2 is 0x80.
    alignas(16) std::int8_t to_pixel[3][3][16];     // [block][part]
    // Example: pixel 5 of part 2 is byte 3 * 5 + 2 = 17 of the group, so it comes from input block
    // 1 at byte 1 and to_scanline[2][1][5] is 1.
    alignas(16) std::int8_t to_scanline[3][3][16];  // [part][block]
    constexpr Shuffles3() : to_pixel(), to_scanline() {
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 16; ++j) {
                    const int q = 16 * k + j;
                    // 0x80 becomes -128 as a signed byte. The byte shuffle writes zero wherever
                    // the control's top bit is set, which is what lets the kernels merge three
                    // shuffles with a plain OR.
                    to_pixel[k][c][j] = static_cast<std::int8_t>(q % 3 == c ? q / 3 : 0x80);
                    const int r = 3 * j + c;
                    // In this table k stands for the input block and j for the pixel, so the first
                    // two indices are swapped against the line for to_pixel.
                    to_scanline[c][k][j] = static_cast<std::int8_t>(r / 16 == k ? r % 16 : 0x80);
                }
    }
};
// Built at compile time, so the tables are ready before any code runs and need no start-up order.
constexpr Shuffles3 shuffles3{};

__attribute__((target("avx2"))) inline __m128i load16(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((target("avx2"))) inline void store16(unsigned char* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
// The aligned load depends on the alignas(16) of the tables: each mask is a 16-byte row, so every
// row starts on a 16-byte boundary.
__attribute__((target("avx2"))) inline __m128i mask16(const std::int8_t* m) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}
// The 256-bit byte shuffle works within each 128-bit lane and cannot move bytes between lanes, so
// both lanes get the same 16-byte mask.
__attribute__((target("avx2"))) inline __m256i mask32(const std::int8_t* m) {
    return _mm256_broadcastsi128_si256(mask16(m));
}
__attribute__((target("avx2"))) inline __m256i load32(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void store32(unsigned char* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// A page's pixel lines stream in from memory; asking 4 KiB ahead keeps the loads from
// waiting (the processor's own prefetch alone left the kernel at half of cv::split's
// speed). A hint never faults, so it may point past the line.
constexpr std::size_t prefetch_bytes = 4096;
inline void prefetch_ahead(const unsigned char* p) {
    __builtin_prefetch(p + prefetch_bytes);
}
// Two 16-byte loads as the low and high lanes of one vector.
__attribute__((target("avx2"))) inline __m256i load_lanes(const unsigned char* lo, const unsigned char* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(lo)), load16(hi), 1);
}

// Whole groups of 16 pixels of 8-bit samples; each returns the pixels done.
__attribute__((target("avx2"))) std::size_t to_pixel3_avx2(const unsigned char* s0,
                                                            const unsigned char* s1,
                                                            const unsigned char* s2,
                                                            unsigned char* d, std::size_t pixels) {
    std::size_t j = 0;
    // The bound keeps the loads inside each part's line and the 48 bytes stored inside 3 * pixels.
    // With 100 pixels the loop does 96 and returns 96; the caller's scalar loop does the last 4.
    for (; j + 16 <= pixels; j += 16) {
        const __m128i p[3] = {load16(s0 + j), load16(s1 + j), load16(s2 + j)};
        for (int k = 0; k < 3; ++k) {
            const auto& m = shuffles3.to_pixel[k];
            // Each output byte has a real index in exactly one of the three masks and 0x80 in the
            // other two, so the OR joins the parts without mixing them.
            const __m128i v = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(p[0], mask16(m[0])), _mm_shuffle_epi8(p[1], mask16(m[1]))),
                _mm_shuffle_epi8(p[2], mask16(m[2])));
            // A group of 16 pixels fills 48 output bytes, so the group starts at 3 * j and its
            // three blocks follow 16 bytes apart.
            store16(d + 3 * j + 16 * static_cast<std::size_t>(k), v);
        }
    }
    return j;
}

__attribute__((target("avx2"))) std::size_t to_scanline3_avx2(const unsigned char* s,
                                                               unsigned char* d0,
                                                               unsigned char* d1,
                                                               unsigned char* d2,
                                                               std::size_t pixels) {
    // Holding the destinations in an array lets the loops below index them by part, in step with
    // the first index of to_scanline.
    unsigned char* d[3] = {d0, d1, d2};
    std::size_t j = 0;
    // 32 pixels a step: the low lanes sort pixels j .. j + 15, the high lanes the next 16,
    // with the shuffles of 16 pixels.
    for (; j + 32 <= pixels; j += 32) {
        const unsigned char* i = s + 3 * j;
        // A step reads 96 bytes, more than one 64-byte cache line, hence two hints 64 bytes apart.
        prefetch_ahead(i);
        prefetch_ahead(i + 64);
        // Pixel j + 16 starts 48 bytes after pixel j. Pairing i with i + 48, i + 16 with i + 64
        // and i + 32 with i + 80 makes each lane see the three blocks of its own 16-pixel group,
        // so the 16-pixel masks fit both lanes unchanged.
        const __m256i b[3] = {load_lanes(i, i + 48), load_lanes(i + 16, i + 64), load_lanes(i + 32, i + 80)};
        for (int c = 0; c < 3; ++c) {
            const auto& m = shuffles3.to_scanline[c];
            const __m256i v = _mm256_or_si256(
                _mm256_or_si256(_mm256_shuffle_epi8(b[0], mask32(m[0])), _mm256_shuffle_epi8(b[1], mask32(m[1]))),
                _mm256_shuffle_epi8(b[2], mask32(m[2])));
            store32(d[c] + j, v);
        }
    }
    // Fewer than 32 pixels are left here, so this runs at most once. With 50 pixels the wide loop
    // does 32, this one 16, and the return value 48 leaves 2 to the caller.
    for (; j + 16 <= pixels; j += 16) {
        const __m128i b[3] = {load16(s + 3 * j), load16(s + 3 * j + 16), load16(s + 3 * j + 32)};
        for (int c = 0; c < 3; ++c) {
            const auto& m = shuffles3.to_scanline[c];
            const __m128i v = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(b[0], mask16(m[0])), _mm_shuffle_epi8(b[1], mask16(m[1]))),
                _mm_shuffle_epi8(b[2], mask16(m[2])));
            store16(d[c] + j, v);
        }
    }
    return j;
}

__attribute__((target("avx2"))) std::size_t to_pixel4_avx2(const unsigned char* s0,
                                                            const unsigned char* s1,
                                                            const unsigned char* s2,
                                                            const unsigned char* s3,
                                                            unsigned char* d, std::size_t pixels) {
    std::size_t j = 0;
    for (; j + 16 <= pixels; j += 16) {
        const __m128i a = load16(s0 + j), b = load16(s1 + j), c = load16(s2 + j), e = load16(s3 + j);
        // Byte unpacking gives pairs a0 b0 a1 b1 ... and c0 e0 c1 e1 ...; the 16-bit unpacking
        // below then joins the pairs into whole pixels a0 b0 c0 e0.
        const __m128i ab_lo = _mm_unpacklo_epi8(a, b), ab_hi = _mm_unpackhi_epi8(a, b);
        const __m128i ce_lo = _mm_unpacklo_epi8(c, e), ce_hi = _mm_unpackhi_epi8(c, e);
        unsigned char* o = d + 4 * j;
        // The four stores must keep this order: low half of the lo pairs, high half of the lo
        // pairs, then the same for hi. They hold pixels 0-3, 4-7, 8-11 and 12-15 of the group.
        store16(o, _mm_unpacklo_epi16(ab_lo, ce_lo));
        store16(o + 16, _mm_unpackhi_epi16(ab_lo, ce_lo));
        store16(o + 32, _mm_unpacklo_epi16(ab_hi, ce_hi));
        store16(o + 48, _mm_unpackhi_epi16(ab_hi, ce_hi));
    }
    return j;
}

__attribute__((target("avx2"))) std::size_t to_scanline4_avx2(const unsigned char* s,
                                                               unsigned char* d0,
                                                               unsigned char* d1,
                                                               unsigned char* d2,
                                                               unsigned char* d3,
                                                               std::size_t pixels) {
    // Each block of four pixels is sorted by part into its four 32-bit lanes; a 4 x 4
    // transpose of the lanes then gives each part its 16 samples.
    const __m128i by_part = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    std::size_t j = 0;
    // 32 pixels a step in whole vectors: each lane sorted by part, the 32-bit lanes then
    // gathered so that each 64-bit lane holds one part of eight pixels, and the 64-bit and
    // 128-bit lanes of the four vectors transposed.
    const __m256i by_part2 = _mm256_broadcastsi128_si256(by_part);
    // After the in-lane shuffle the 32-bit lanes hold parts 0 1 2 3 of pixels 0-3, then parts 0 1
    // 2 3 of pixels 4-7. Taking lanes 0 and 4 first puts the eight samples of part 0 side by side,
    // then 1 and 5 do so for part 1, and so on.
    const __m256i lanes = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; j + 32 <= pixels; j += 32) {
        const unsigned char* i = s + 4 * j;
        prefetch_ahead(i);
        prefetch_ahead(i + 64);
        // Parts 0, 1, 2, 3 of pixels j + 8n .. j + 8n + 7 in the 64-bit lanes of b[n].
        __m256i b[4];
        for (int n = 0; n < 4; ++n)
            b[n] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(load32(i + 32 * n), by_part2), lanes);
        // Unpacking 64-bit halves of b[0] and b[1] leaves 16 samples of part 0 in the low lane of
        // p02a and 16 of part 2 in its high lane; p13a holds parts 1 and 3 the same way.
        const __m256i p02a = _mm256_unpacklo_epi64(b[0], b[1]), p13a = _mm256_unpackhi_epi64(b[0], b[1]);
        const __m256i p02b = _mm256_unpacklo_epi64(b[2], b[3]), p13b = _mm256_unpackhi_epi64(b[2], b[3]);
        // Selector 0x20 joins the two low lanes and 0x31 the two high ones. Hence parts 0 and 1
        // use 0x20 and parts 2 and 3 use 0x31, with the "a" vector first so that pixels stay in
        // order.
        store32(d0 + j, _mm256_permute2x128_si256(p02a, p02b, 0x20));
        store32(d1 + j, _mm256_permute2x128_si256(p13a, p13b, 0x20));
        store32(d2 + j, _mm256_permute2x128_si256(p02a, p02b, 0x31));
        store32(d3 + j, _mm256_permute2x128_si256(p13a, p13b, 0x31));
    }
    for (; j + 16 <= pixels; j += 16) {
        const unsigned char* i = s + 4 * j;
        const __m128i b0 = _mm_shuffle_epi8(load16(i), by_part);
        const __m128i b1 = _mm_shuffle_epi8(load16(i + 16), by_part);
        const __m128i b2 = _mm_shuffle_epi8(load16(i + 32), by_part);
        const __m128i b3 = _mm_shuffle_epi8(load16(i + 48), by_part);
        // t0 holds part 0 of b0 and b1 and then part 1 of both; t1 has the same for b2 and b3.
        // Joining their low halves gives part 0 complete, their high halves part 1. t2 and t3 do
        // this for parts 2 and 3.
        const __m128i t0 = _mm_unpacklo_epi32(b0, b1), t1 = _mm_unpacklo_epi32(b2, b3);
        const __m128i t2 = _mm_unpackhi_epi32(b0, b1), t3 = _mm_unpackhi_epi32(b2, b3);
        store16(d0 + j, _mm_unpacklo_epi64(t0, t1));
        store16(d1 + j, _mm_unpackhi_epi64(t0, t1));
        store16(d2 + j, _mm_unpacklo_epi64(t2, t3));
        store16(d3 + j, _mm_unpackhi_epi64(t2, t3));
    }
    return j;
}
#endif

// The vector start of an 8-bit line of three or four parts: the pixels it did.
std::size_t to_pixel_vector(const unsigned char* in, const std::size_t* offsets, unsigned parts,
                            std::size_t pixels, unsigned char* out, convpipe::ip::VectorUnit unit) {
#ifdef IMGF_X86_VECTORS
    if (unit == convpipe::ip::VectorUnit::avx2) {
        if (parts == 3)
            return to_pixel3_avx2(in + offsets[0], in + offsets[1], in + offsets[2], out, pixels);
        if (parts == 4)
            return to_pixel4_avx2(in + offsets[0], in + offsets[1], in + offsets[2], in + offsets[3],
                                  out, pixels);
    }
#else
    (void)in, (void)offsets, (void)parts, (void)pixels, (void)out, (void)unit;
#endif
    // Zero means no pixel was done, so the caller's scalar loop starts at the first pixel. Other
    // part counts and other vector units end up here.
    return 0;
}

// Counterpart of to_pixel_vector with the same contract: the result is the number of leading
// pixels finished in all parts, and the caller must do the rest.
std::size_t to_scanline_vector(const unsigned char* in, unsigned char* const* outs, unsigned parts,
                               std::size_t pixels, convpipe::ip::VectorUnit unit) {
#ifdef IMGF_X86_VECTORS
    if (unit == convpipe::ip::VectorUnit::avx2) {
        if (parts == 3) return to_scanline3_avx2(in, outs[0], outs[1], outs[2], pixels);
        if (parts == 4) return to_scanline4_avx2(in, outs[0], outs[1], outs[2], outs[3], pixels);
    }
#else
    (void)in, (void)outs, (void)parts, (void)pixels, (void)unit;
#endif
    return 0;
}

// Part i's samples to outs[i]; bit-packed samples only set their own bits.
void to_planes(const unsigned char* in, unsigned char* const* outs, unsigned parts, std::size_t pixels,
               unsigned depth, convpipe::ip::VectorUnit unit) {
    const unsigned b = whole_sample_bytes(depth);
    // The vector kernels move single bytes, so they are tried for 8-bit samples only. The wider
    // and bit-packed paths below start from pixel 0.
    const std::size_t done = b == 1 ? to_scanline_vector(in, outs, parts, pixels, unit) : 0;
    if (b == 1 && parts == 3) {
        // __restrict promises the compiler that the three output lines and the input do not
        // overlap. A caller that passes overlapping lines breaks that promise and may get wrong
        // samples.
        unsigned char* __restrict d0 = outs[0];
        unsigned char* __restrict d1 = outs[1];
        unsigned char* __restrict d2 = outs[2];
        const unsigned char* __restrict s = in;
        for (std::size_t j = done; j < pixels; ++j) {
            d0[j] = s[3 * j];
            d1[j] = s[3 * j + 1];
            d2[j] = s[3 * j + 2];
        }
        return;
    }
    if (b == 1) {
        for (unsigned i = 0; i < parts; ++i) {
            const unsigned char* src = in + i;
            unsigned char* dst = outs[i];
            // Starting at done rather than 0 matters for four parts, where the vector kernel may
            // have filled most of the line. For other part counts reaching this loop done is 0.
            for (std::size_t j = done; j < pixels; ++j) dst[j] = src[j * parts];
        }
        return;
    }
    if (b != 0) {
        for (unsigned i = 0; i < parts; ++i) {
            unsigned char* dst = outs[i];
            // Samples move as opaque groups of b bytes, so their byte order is kept and the lines
            // need no alignment.
            for (std::size_t j = 0; j < pixels; ++j)
                std::memcpy(dst + j * b, in + (j * parts + i) * b, b);
        }
        return;
    }
    // Samples go one at a time because they may straddle units. In pixel order part i of pixel j
    // is sample j * parts + i: with three parts, part 1 of pixel 2 is sample 7. Bits outside the
    // samples are not written here, so the callers clear the lines beforehand.
    for (unsigned i = 0; i < parts; ++i)
        for (std::size_t j = 0; j < pixels; ++j)
            put_sample(outs[i], j, depth, get_sample(in, j * parts + i, depth));
}

}  // namespace

std::uint32_t get_sample(const unsigned char* line, std::size_t k, unsigned depth) {
    switch (depth) {
    case 1: case 2: case 4: case 8: case 16: case 32: return row_sample(line, k, depth);
    // The return type holds 32 bits, so a 64-bit sample is represented by its first four bytes in
    // host order. The interleave kernels copy all eight bytes themselves and do not come through
    // here at this depth.
    case 64: {
        std::uint32_t w;
        std::memcpy(&w, line + 8 * k, 4);
        return w;
    }
    default: break;
    }
    const bool words = depth > 8;
    const unsigned unit_bits = words ? 16 : 8;
    // Example for depth 12, k = 1: the sample starts at bit 12, so the first round takes the low 4
    // bits of word 0. The second starts at bit 16 and takes the top 8 bits of word 1, shifted down
    // by 8.
    std::size_t bit = k * depth;
    std::uint32_t value = 0;
    unsigned left = depth;
    while (left > 0) {  // a sample spans at most two units
        const std::size_t u = bit / unit_bits;
        const unsigned at = static_cast<unsigned>(bit % unit_bits);
        const unsigned take = left < unit_bits - at ? left : unit_bits - at;
        const std::uint32_t unit = load_unit(line, u, words);
        // Pieces arrive from most to least significant, so the value collected so far moves up by
        // take before the next piece is added below it.
        value = (value << take) | ((unit >> (unit_bits - at - take)) & ((1u << take) - 1));
        left -= take;
        bit += take;
    }
    return value;
}

void put_sample(unsigned char* line, std::size_t k, unsigned depth, std::uint32_t value) {
    switch (depth) {
    case 1: case 2: case 4: case 8: case 16: case 32: set_row_sample(line, k, depth, value); return;
    // Writes the first four bytes of the eight and leaves the other four as they were, matching
    // what get_sample reads.
    case 64: std::memcpy(line + 8 * k, &value, 4); return;
    default: break;
    }
    const bool words = depth > 8;
    const unsigned unit_bits = words ? 16 : 8;
    std::size_t bit = k * depth;
    unsigned left = depth;
    while (left > 0) {
        const std::size_t u = bit / unit_bits;
        const unsigned at = static_cast<unsigned>(bit % unit_bits);
        const unsigned take = left < unit_bits - at ? left : unit_bits - at;
        const unsigned shift = unit_bits - at - take;
        const std::uint32_t mask = ((1u << take) - 1) << shift;
        // The right shift drops the bits still due to the next unit and the mask drops those
        // already written. Depth 3, k = 2, value 5 (binary 101): the first round puts 10 into the
        // low two bits of byte 0, the second puts the final 1 into the top bit of byte 1.
        const std::uint32_t part = ((value >> (left - take)) << shift) & mask;
        // Neighbouring samples may share the unit, so it is read, changed under the mask and
        // written back. The line must therefore hold defined bytes before the first sample is put.
        store_unit(line, u, words, (load_unit(line, u, words) & ~mask) | part);
        left -= take;
        bit += take;
    }
}

// Callers also use the zero as a switch: it selects the get_sample/put_sample path and the
// clearing of the output that goes with it.
unsigned whole_sample_bytes(unsigned depth) {
    return depth == 8 || depth == 16 || depth == 32 || depth == 64 ? depth / 8 : 0;
}

void interleave_to_pixel(const unsigned char* in, const std::size_t* offsets, unsigned parts,
                         std::size_t pixels, unsigned depth, unsigned char* out,
                         std::size_t out_bytes, convpipe::ip::VectorUnit unit) {
    const unsigned b = whole_sample_bytes(depth);
    // done counts whole pixels across all parts, so the scalar loops below resume at that pixel in
    // every part.
    const std::size_t done = b == 1 ? to_pixel_vector(in, offsets, parts, pixels, out, unit) : 0;
    // out_bytes plays no part in the whole-unit paths: bytes after the last sample of a padded
    // output line keep their old content.
    if (b == 1 && parts == 3) {  // colour pages: one pass over the pixels, three streams
        // Input and output lines never overlap (the operation does not work in place).
        const unsigned char* __restrict s0 = in + offsets[0];
        const unsigned char* __restrict s1 = in + offsets[1];
        const unsigned char* __restrict s2 = in + offsets[2];
        unsigned char* __restrict d = out;
        for (std::size_t j = done; j < pixels; ++j) {
            d[3 * j] = s0[j];
            d[3 * j + 1] = s1[j];
            d[3 * j + 2] = s2[j];
        }
        return;
    }
    if (b == 1) {
        for (unsigned i = 0; i < parts; ++i) {
            const unsigned char* src = in + offsets[i];
            unsigned char* dst = out + i;
            // Each part is written with a stride of parts, starting at its own byte i. With five
            // parts, sample 2 of part 3 lands at byte 2 * 5 + 3 = 13.
            for (std::size_t j = done; j < pixels; ++j) dst[j * parts] = src[j];
        }
        return;
    }
    if (b != 0) {
        for (unsigned i = 0; i < parts; ++i) {
            const unsigned char* src = in + offsets[i];
            for (std::size_t j = 0; j < pixels; ++j)
                std::memcpy(out + (j * parts + i) * b, src + j * b, b);
        }
        return;
    }
    // put_sample changes just the bits of its own sample, so without this the padding bits at the
    // end of the line would keep whatever the buffer held before.
    std::memset(out, 0, out_bytes);
    for (unsigned i = 0; i < parts; ++i)
        for (std::size_t j = 0; j < pixels; ++j)
            put_sample(out, j * parts + i, depth, get_sample(in + offsets[i], j, depth));
}

void interleave_to_scanline(const unsigned char* in, const std::size_t* offsets, unsigned parts,
                            std::size_t pixels, unsigned depth, unsigned char* out,
                            std::size_t out_bytes, convpipe::ip::VectorUnit unit) {
    // Clears all the parts' lines at once, alignment padding included, since out_bytes covers the
    // whole output.
    if (whole_sample_bytes(depth) == 0) std::memset(out, 0, out_bytes);
    // A fixed array, so parts must not exceed QENG_HDR_MAX_PARTS; nothing here checks it. init
    // refuses larger counts before work can call this.
    unsigned char* outs[QENG_HDR_MAX_PARTS];
    for (unsigned i = 0; i < parts; ++i) outs[i] = out + offsets[i];
    to_planes(in, outs, parts, pixels, depth, unit);
}

void interleave_to_planes(const unsigned char* in, unsigned char* const* outs, unsigned parts,
                          std::size_t pixels, unsigned depth, convpipe::ip::VectorUnit unit) {
    if (whole_sample_bytes(depth) == 0) {
        const std::size_t unit_bits = depth > 8 ? 16 : 8;
        // Rounds the bits up to whole units, then converts to bytes. 5 pixels of 12 bits are 60
        // bits, so 4 words and 8 bytes; 10 pixels of 3 bits are 30 bits, so 4 bytes. The lines may
        // lie anywhere, so clearing more could hit foreign data.
        const std::size_t bytes = (pixels * depth + unit_bits - 1) / unit_bits * (unit_bits / 8);
        for (unsigned i = 0; i < parts; ++i) std::memset(outs[i], 0, bytes);
    }
    to_planes(in, outs, parts, pixels, depth, unit);
}

namespace {

// init settles the direction once from the request and the input header, so work does not look at
// the headers again for each line.
enum class Direction { identity, to_pixel, to_scanline };

// The plan for one image: init fills it, and work then reads it for each line and changes nothing
// but lines.
struct InterleaveOp {
    opkit::OpHead head;
    Direction direction;
    unsigned parts;
    // One depth serves all parts, taken from the first bitsPerSample entry; init makes sure that
    // holds before converting to pixel order.
    unsigned depth;
    std::size_t pixels;
    // Byte start of each input separation within a line. A pixel-interleaved input is a single
    // separation, so init then fills only entry 0.
    std::size_t in_offsets[QENG_HDR_MAX_PARTS];
    // Set only for Direction::to_scanline; the other directions do not read it.
    std::size_t out_offsets[QENG_HDR_MAX_PARTS];
    // Bytes of one whole input line over all its separations, the length an identity line is
    // copied with.
    std::size_t in_total;
    std::size_t out_total;
    unsigned lines;
};

InterleaveOp& op_of(QEBase* b) { return opkit::op_of<InterleaveOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).lines = 0;
    return 1;
}

// One call turns one line, all parts together, into one output line. The kernels are called
// without a unit, so they use the default from vector_unit().
int work(QEBase* b, unsigned char* in, unsigned char* out) {
    InterleaveOp& op = op_of(b);
    switch (op.direction) {
    case Direction::identity:
        // Input and output may be the same buffer for an identity operation, and memcpy must not
        // be given overlapping ranges. If they are equal the line is already in place.
        if (in != out) std::memcpy(out, in, op.in_total);
        break;
    case Direction::to_pixel:
        interleave_to_pixel(in, op.in_offsets, op.parts, op.pixels, op.depth, out, op.out_total);
        break;
    case Direction::to_scanline:
        interleave_to_scanline(in, op.out_offsets, op.parts, op.pixels, op.depth, out,
                               op.out_total);
        break;
    }
    ++op.lines;
    return 1;
}

// The bit-packed path relies on this limit: with at most 15 bits over 16-bit words a sample never
// touches more than two units. Depths such as 24 are refused for a conversion.
bool supported_depth(unsigned d) { return (d >= 1 && d <= 16) || d == 32 || d == 64; }

using opkit::refuse;

// The order must match the result slots that init hands to parse_args: input first, then scanline,
// then pixel. The null pointer ends the list.
const char* const interleave_args[] = {"input:h", "scanline:", "pixel:", nullptr};
// The second test chains both directions, so it exercises the way back to scanline order as well.
const char* const interleave_tests[] = {
    "interleave -pixel -infile %data/tests/jill.int : crc -expect 22976 64832",
    "interleave -pixel -infile %data/tests/jill.int : interleave -scan : crc -expect 2049 22529",
    nullptr};
// The depth list repeats what supported_depth accepts, so the two must change together.
const char* const interleave_formats[] = {
    "image(1-16,32,64) mask(1-16,32,64) omega(1-16,32,64) uniform(image+mask+omega)", nullptr};
const char* const formatter_category[] = {"formatter", nullptr};

// Checks come first and the output header is copied only after they pass. The order also matters
// for arithmetic: the part count is bounded before it indexes arrays, and is known to be non-zero
// before it divides.
int init(InterleaveOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->workCallback.siso = work;

    int has_input = 0, want_scanline = 0, want_pixel = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, interleave_args,
                          {{&has_input, &input}, {&want_scanline}, {&want_pixel}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    if (want_scanline && want_pixel)
        return refuse(st, msg::arguments, "Can not specify both scanline and pixel interleave");
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_IMAGE_EXT)
        return refuse(st, msg::input_format, "Image is non-QEngine type");
    if (in->compression != 0) return refuse(st, msg::input_format, "Image is not uncompressed");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE && in->interleave != QENG_INTERLEAVE_PIXEL)
        return refuse(st, msg::input_format, "Image is not in scanline or pixel interleave format");
    QEngDebug("Interleave flags is_scanline %d is_pixel %d\n", want_scanline, want_pixel);

    // Summed in 64 bits because 32-bit counts could wrap: 0xffffffff + 2 would come out as 1 and
    // pass the limit below.
    const std::uint64_t parts64 =
        std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts64 == 0) return refuse(st, msg::input_format, "There are no parts to interleave.");
    // All per-part arrays here have QENG_HDR_MAX_PARTS entries, so this check protects every later
    // loop over op.parts.
    if (parts64 > QENG_HDR_MAX_PARTS)
        return refuse(st, msg::input_format, "Too many parts to interleave (at most 36).");
    op.parts = static_cast<unsigned>(parts64);
    op.depth = in->bitsPerSample[0];
    if (op.depth == 0) return refuse(st, msg::input_format, "Bad bits per pixel");
    op.pixels = in->dims[0];

    // Scanline is the default when neither option is given.
    const int target = want_pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    // Pixel order places samples by one common stride, so all separations need the same depth.
    // Entry 0 is the reference, hence the loop from 1. The reverse direction has a single line and
    // takes its depth from entry 0 alone.
    if (target == QENG_INTERLEAVE_PIXEL && in->interleave == QENG_INTERLEAVE_SCANLINE)
        for (unsigned i = 1; i < op.parts; ++i)
            if (in->bitsPerSample[i] != op.depth)
                return refuse(st, msg::input_format,
                              "Bit depths not homogeneous (ie: same bit depth for each "
                              "separation");
    op.direction = in->interleave == target || op.parts == 1
                       ? Direction::identity
                       : (target == QENG_INTERLEAVE_PIXEL ? Direction::to_pixel
                                                          : Direction::to_scanline);
    // Identity lines are copied as bytes without looking at samples, so they may have any non-zero
    // depth.
    if (op.direction != Direction::identity && !supported_depth(op.depth))
        return refuse(st, msg::input_format,
                      op.direction == Direction::to_pixel ? "Cannot handle this bit depth"
                                                          : "Cannot handle this bit depth.");

    // The input's own line sizes are trusted only as far as they hold its samples.
    const unsigned in_seps = in->interleave == QENG_INTERLEAVE_PIXEL ? 1 : op.parts;
    // A pixel-interleaved line counts as one separation holding parts * pixels samples; a scanline
    // one has pixels samples in each separation.
    for (unsigned i = 0; i < in_seps; ++i) {
        const int samples = static_cast<int>(in_seps == 1 ? op.parts * op.pixels : op.pixels);
        // The helper takes int, so the product must fit one. For 4 parts the limit is 0x7fffffff /
        // 4 = 536870911 pixels; above it need becomes -1 and the input is refused without using
        // the converted sample count.
        const int need = op.pixels > 0x7fffffffu / op.parts
                             ? -1
                             : QEngCalcBytesPerSep(static_cast<int>(in->bitsPerSample[i]), samples);
        if (need < 0 || in->bytesPerLine[i] < static_cast<unsigned>(need))
            return refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels");
        op.in_offsets[i] = static_cast<std::size_t>(opkit::bytes_before(*in, i));
    }
    // Asking for the bytes before the separation after the last one gives the length of the whole
    // line.
    op.in_total = static_cast<std::size_t>(opkit::bytes_before(*in, in_seps));

    // The output starts as a copy of the input header, so only the fields that the new layout
    // changes are set below.
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    if (op.direction != Direction::identity) {
        int depths[QENG_HDR_MAX_PARTS];
        int bytes[QENG_HDR_MAX_PARTS] = {};
        for (unsigned i = 0; i < op.parts; ++i) depths[i] = static_cast<int>(op.depth);
        const int align = static_cast<int>(in->alignment);
        if (op.direction == Direction::to_pixel) {
            // A pixel line is sized as one separation of parts * pixels samples. The product fits
            // an int because the loop above refused anything larger.
            const int total = QEngCalcAlignedBytesArray(bytes, align, 1, depths,
                                                        static_cast<int>(op.parts * op.pixels));
            if (total < 0) return refuse(st, msg::input_format, "Line of the output is too long");
            // The copied header still describes one line per part. All entries are cleared before
            // entry 0 is set, so that no old separation sizes remain.
            for (unsigned i = 0; i < QENG_HDR_MAX_PARTS; ++i) {
                out->bitsPerSample[i] = 0;
                out->bytesPerLine[i] = 0;
            }
            out->bitsPerSample[0] = op.depth;
            out->bytesPerLine[0] = static_cast<std::uint32_t>(total);
            out->interleave = QENG_INTERLEAVE_PIXEL;
            op.out_total = static_cast<std::size_t>(total);
        } else {
            const int total = QEngCalcAlignedBytesArray(bytes, align, static_cast<int>(op.parts),
                                                        depths, static_cast<int>(op.pixels));
            if (total < 0) return refuse(st, msg::input_format, "Line of the output is too long");
            std::size_t off = 0;
            // Offsets are running sums of the aligned line sizes, so padding stays between the
            // parts. If each of three lines takes 104 bytes, they start at 0, 104 and 208.
            for (unsigned i = 0; i < op.parts; ++i) {
                out->bitsPerSample[i] = op.depth;
                out->bytesPerLine[i] = static_cast<std::uint32_t>(bytes[i]);
                op.out_offsets[i] = off;
                off += static_cast<std::size_t>(bytes[i]);
            }
            out->interleave = QENG_INTERLEAVE_SCANLINE;
            op.out_total = static_cast<std::size_t>(total);
        }
    } else {
        op.out_total = op.in_total;
        // One part lies the same in either interleave, so its lines pass untouched, but it
        // takes the label asked for: the readers label such images pixel-interleaved, the
        // operations that put images together compare labels, and those that take pixel
        // interleave only (the JPEG coder) check it; automatic formatting counts on it.
        if (op.parts == 1) out->interleave = target;
    }
    // One output line is the smallest useful chunk, since work produces a whole line per call.
    out->minimumChunk = static_cast<std::uint32_t>(op.out_total);
    // The preferred chunk is carried over as a number of lines. An input preference of 3000 bytes
    // with 312-byte lines is 9 lines, so 300-byte output lines give 2700. A preference below one
    // line, or an empty line, falls back to 32 lines.
    const std::uint64_t per = op.in_total != 0 ? in->preferredChunk / op.in_total : 0;
    const std::uint64_t pref = (per != 0 ? per : 32) * op.out_total;
    // The product is formed in 64 bits and held at the largest 32-bit value, since wrapping could
    // turn a huge preference into a tiny one.
    out->preferredChunk = pref > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(pref);

    // The last argument is 1 for identity alone. A conversion reads samples from places it has
    // already written if both lines share a buffer, so it must not get that flag.
    return QEBase_SISO(b, in, out, op.direction == Direction::identity ? 1 : 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngInterleaveImage(QEngArgv argv, QEngState** state) {
    // The lambda passes argv on to init by reference, along with the operation record that run_op
    // supplies.
    return opkit::run_op<InterleaveOp>(state, "interleave", {begin_image},
                                  [&](InterleaveOp& op) { return init(op, argv); });
}

// A const object at namespace scope is local to its source file by default; extern gives the
// descriptor external linkage. It uses the same argument table as init, so the declared and the
// parsed options cannot drift apart.
extern const QEngFuncDesc interleave_descriptor =
    opkit::Describe("interleave", "QEngInterleaveImage", QEngInterleaveImage)
        .args(interleave_args)
        .synchronous(false)
        .tests(interleave_tests)
        .formats(interleave_formats)
        .about("changes how image data is interleaved, pixel - scanline",
               "file://${QE_RELEASE}/doc/xml/qeng/interleave.xml")
        .categories(formatter_category);

}  // namespace imgforge
