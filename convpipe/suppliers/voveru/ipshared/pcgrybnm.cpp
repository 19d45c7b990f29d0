// Grey-mask row kernels: mask merges of 2-, 4- and 8-bit rows, the select and weight
// families of 8-bit rows in their portable and 64-bit forms.
//
// The 64-bit forms work on the two row words of eight pixels as one little-endian 64-bit
// value (memory byte m holds pixel (m & ~3) + 3 - (m & 3) of the group). The select mask
// of such a group comes from one table entry per mask byte; the weight blend runs in four
// 16-bit lanes per half group: 17 w x is w times 17 x, made of the four shifted copies
// of 17 x that the bits of w select, and 255 - 17 w = 17 (15 - w) takes the copies that
// they do not select, so every lane gets both products from shifts, masks and adds. The
// division by 255 is exact for the lane sums (at most 65152): x / 255 = (x + 1 + (x >> 8))
// >> 8. On a processor with AVX2 the 64-bit forms make their whole 32-pixel blocks 32
// bytes at a time (the blend 64 with the byte permutes): the select by the same rules, the
// blend from byte pairs multiplied by w and 15 - w (the odd pixels' by 16 w and
// 16 (15 - w), their nibbles in place) and a division by 15 that gives the same bytes; a
// blend row ends in a block flush with its last group, and a row short of a
// block makes one block of masked loads and stores.
#include "ipgreymask.h"

#include "i_greymask.h"
#include "i_rowbytes.h"
#include "i_vector.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

namespace {

using convpipe::ip::load_word;
using convpipe::ip::row_byte;
using convpipe::ip::row_bytes4;
using convpipe::ip::store_word;

const unsigned char* bytes_of(const void* p) { return static_cast<const unsigned char*>(p); }
unsigned char* bytes_of(void* p) { return static_cast<unsigned char*>(p); }

// ---- Mask merge ----

template <bool OrNot>
std::uint32_t merge(std::uint32_t grey, std::uint32_t m) {
    return OrNot ? grey | ~m : grey & ~m;
}

// Word i's expanded mask at each depth.
struct Mask2 {
    const void* mask;
    const std::uint16_t* t;
    std::uint32_t operator()(std::intptr_t i) const {
        return std::uint32_t{t[row_byte(mask, 2 * i)]} << 16 | t[row_byte(mask, 2 * i + 1)];
    }
};
struct Mask4 {
    const void* mask;
    const std::uint32_t* t;
    std::uint32_t operator()(std::intptr_t i) const { return t[row_byte(mask, i)]; }
};
struct Mask8 {
    const void* mask;
    const std::uint32_t* t;
    std::uint32_t operator()(std::intptr_t i) const {
        const std::uint8_t b = row_byte(mask, i / 2);
        return t[i % 2 == 0 ? b >> 4 : b & 15];
    }
};

template <bool OrNot, class Expand>
std::int32_t merge_row(const void* grey, void* out, std::int32_t count, const Expand& m) {
    std::intptr_t i = 0;
    for (; 4 * i < count; ++i)
        store_word(bytes_of(out) + 4 * i, merge<OrNot>(load_word(bytes_of(grey) + 4 * i), m(i)));
    return static_cast<std::int32_t>(4 * i);
}

// ---- Select ----

// A missing source: the first counts as 255, the second as 0.
constexpr std::uint32_t absent_first = 0xFFFFFFFFu;

std::uint32_t word_or(const void* row, std::intptr_t i, std::uint32_t absent) {
    return row ? load_word(bytes_of(row) + 4 * i) : absent;
}

void select_portable(const void* first, const void* second, const void* mask, void* out,
                     std::int32_t width, const std::uint32_t* inverted) {
    for (std::intptr_t g = 0; 8 * g < width; ++g) {
        const std::uint8_t b = row_byte(mask, g);
        const int words = 8 * g < std::intptr_t{width} - 4 ? 2 : 1;
        for (int h = 0; h < words; ++h) {
            const std::intptr_t i = 2 * g + h;
            const std::uint32_t f = word_or(first, i, absent_first);
            std::uint32_t v = f;
            if (b != 0) {
                // t keeps the first source where the mask bit is clear.
                const std::uint32_t t = inverted[h == 0 ? 256 + b : b];
                v = (word_or(second, i, 0) & ~t) | (t & f);
            }
            store_word(bytes_of(out) + 4 * i, v);
        }
    }
}

// Entry b: 0xFF in the memory bytes of the group's pixels whose mask bit is clear.
constexpr std::array<std::uint64_t, 256> keep_first_table() {
    std::array<std::uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int m = 0; m < 8; ++m) {
            const int pixel = (m & ~3) + 3 - (m & 3);
            if (((b >> (7 - pixel)) & 1) == 0) t[b] |= std::uint64_t{0xFF} << (8 * m);
        }
    return t;
}
constexpr std::array<std::uint64_t, 256> keep_first = keep_first_table();

std::uint64_t load64(const void* p, std::intptr_t byte) {
    std::uint64_t v;
    std::memcpy(&v, bytes_of(p) + byte, 8);
    return v;
}
void store64(void* p, std::intptr_t byte, std::uint64_t v) { std::memcpy(bytes_of(p) + byte, &v, 8); }

std::uint64_t group_or(const void* row, std::intptr_t g, std::uint64_t absent) {
    return row ? load64(row, 8 * g) : absent;
}

// A row's weight-blend groups [0, groups), one loop per row kind and kind of blocks.
using WeightGroups = void (*)(const void*, const void*, const void*, void*, std::intptr_t);
using WeightLoops = std::array<WeightGroups, 8>;

#ifdef IP_X86_VECTORS
// Memory byte m of a 32-byte block holds pixel (m & ~3) + 3 - (m & 3).
constexpr int pixel_at(int m) { return (m & ~3) + 3 - (m & 3); }

// Blocks [0, blocks) of 32 pixels: the source chosen by each pixel's mask bit.
__attribute__((target("avx2"))) void select_blocks_avx2(const void* first, const void* second,
                                                        void* out, const void* mask,
                                                        std::intptr_t blocks) {
    // The block's 32 mask bits as one word, pixel 0 in bit 31, repeated in every 32-bit
    // lane: pixel p's bit is bit (31 - p) % 8 of the lane's byte (31 - p) / 8.
    alignas(32) std::int8_t pick[32];
    alignas(32) std::uint8_t bit[32];
    for (int m = 0; m < 32; ++m) {
        const int i = 31 - pixel_at(m);
        pick[m] = static_cast<std::int8_t>(i / 8);
        bit[m] = static_cast<std::uint8_t>(1u << (i % 8));
    }
    const __m256i pick_v = _mm256_load_si256(reinterpret_cast<const __m256i*>(pick));
    const __m256i bit_v = _mm256_load_si256(reinterpret_cast<const __m256i*>(bit));
    const __m256i ones = _mm256_set1_epi8(-1);
    // At a word boundary the mask word in memory is the row word itself.
    const bool aligned = reinterpret_cast<std::uintptr_t>(mask) % 4 == 0;
    for (std::intptr_t k = 0; k < blocks; ++k) {
        const std::uint32_t bits = aligned ? load_word(bytes_of(mask) + 4 * k) : row_bytes4(mask, 4 * k);
        const __m256i word = _mm256_set1_epi32(static_cast<int>(bits));
        const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(word, pick_v), bit_v), bit_v);
        const __m256i f = first ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes_of(first) + 32 * k)) : ones;
        const __m256i s = second ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes_of(second) + 32 * k))
                                 : _mm256_setzero_si256();
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes_of(out) + 32 * k), _mm256_blendv_epi8(f, s, set));
    }
}

// Three streams in and one out outrun the hardware prefetch of a page past the cache: the
// blocks ask for the lines this far ahead of the sources (half as far in the weights), into
// the next rows. By address, since the line may lie past the row's buffer.
constexpr std::intptr_t blend_ahead = 3072;
inline void fetch_ahead(const void* row, std::intptr_t at) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(row) + std::uintptr_t(at)), _MM_HINT_T0);
}

// The blend from t = w f + (15 - w) s (at most 3825): 17 t + 127 = 17 (t + 7) + 8 and
// 8 / 17 < 1, so (17 t + 127) / 255 = (t + 7) / 15, and (t + 7) 4370 >> 16 is that
// quotient for every t + 7 below 4681.
constexpr std::uint16_t by_15 = 4370;

// Byte permute of a 64-pixel block's 32 weight bytes, at a word boundary (0) or not (1):
// 16-bit lane i of the sources holds two pixels that share a weight byte, the byte's low
// nibble for the lane's low byte and its high nibble for the high byte; the permute puts
// that byte in both bytes of lane i.
constexpr std::array<std::array<std::uint8_t, 64>, 2> weight_lanes_table() {
    std::array<std::array<std::uint8_t, 64>, 2> t{};
    for (int logical = 0; logical < 2; ++logical)
        for (int m = 0; m < 64; ++m) {
            const int j = pixel_at(m) / 2;
            t[logical][m] = static_cast<std::uint8_t>(logical == 0 ? j ^ 3 : j);
        }
    return t;
}
alignas(64) constexpr std::array<std::array<std::uint8_t, 64>, 2> weight_lanes = weight_lanes_table();
static_assert(pixel_at(0) % 2 == 1 && pixel_at(1) == pixel_at(0) - 1 && pixel_at(2) % 2 == 1,
              "a lane's low byte takes the low nibble");

// A block of the weight blend: one byte shuffle or permute gives every byte the weight byte
// of its pixel and a mask keeps its own nibble where it lies: w at the even bytes, 16 w at
// the odd ones; the mask's complement gives 15 - w and 16 (15 - w). Byte unpacks make
// (weight, rest) and (first, second) pairs, and the sources taken less 128 (signed bytes)
// let the unsigned weights reach 240, so the odd pixels need no shift: the multiply-adds
// give t - 1920 in the even 16-bit lanes and 16 t - 30720 in the odd ones. Adding 1927 and
// 30847 gives t + 7 and 16 t + 127 = 16 (t + 7) + 15; with t + 7 = 15 n + r,
// (16 (t + 7) + 15) 273 = 65520 n + 273 (16 r + 15), which lies in [65536 n, 65536 (n + 1))
// for r in [0, 14] and n up to 255 (4095 >= 16 n, 65247 < 65536), so the high half of the
// product by 273 is n, as that by 4370 is in the even lanes. A pack joins the two halves of
// the results. Two sign flips on any port replace the shift and the byte blend that would
// bring the high nibbles down: shuffles and shifts share two ports, the block's bottleneck.
constexpr int even_bias = 7 + 15 * 128, odd_bias = 16 * even_bias + 15;
constexpr int by_240 = 273;
static_assert(by_240 * 15 >= 16 * 255 && by_240 * (16 * 14 + 15) < 65536, "the odd lanes' quotient is exact");

// The block at a vector width of bits (the intrinsics' prefix pre, the processor features
// isa), spread being the operation that gives every byte of the block its weight byte from
// wv and lanes. One body serves both widths as a macro because each width's functions need
// their own target attribute, which a template cannot vary, and templates of intrinsics
// without one do not compile.
#define IP_WEIGHT_BLOCK(Name, isa, pre, bits, spread)                                                  \
    struct Name {                                                                                      \
        __m##bits##i lanes, nibble, flip, bias, inverse;                                               \
        __attribute__((target(isa))) explicit Name(__m##bits##i weight_permute)                        \
            : lanes(weight_permute), nibble(pre##_set1_epi16(static_cast<short>(0xF00F))),             \
              flip(pre##_set1_epi8(-128)), bias(pre##_set1_epi32(odd_bias << 16 | even_bias)),        \
              inverse(pre##_set1_epi32(by_240 << 16 | by_15)) {}                                      \
        /* wv: the block's weight bytes where lanes reads them; f, s: its source bytes. */             \
        __attribute__((target(isa))) __m##bits##i operator()(__m##bits##i wv, __m##bits##i f,          \
                                                             __m##bits##i s) const {                   \
            const __m##bits##i w = pre##_and_si##bits(spread, nibble);                                 \
            const __m##bits##i rest = pre##_xor_si##bits(w, nibble);                                   \
            const __m##bits##i fs = pre##_xor_si##bits(f, flip), ss = pre##_xor_si##bits(s, flip);     \
            auto quotients = [&](__m##bits##i weights, __m##bits##i sources) __attribute__((target(isa))) { \
                return pre##_mulhi_epu16(pre##_add_epi16(pre##_maddubs_epi16(weights, sources), bias), inverse); \
            };                                                                                         \
            const __m##bits##i ql = quotients(pre##_unpacklo_epi8(w, rest), pre##_unpacklo_epi8(fs, ss)); \
            const __m##bits##i qh = quotients(pre##_unpackhi_epi8(w, rest), pre##_unpackhi_epi8(fs, ss)); \
            return pre##_packus_epi16(ql, qh);                                                         \
        }                                                                                              \
    }

// 32 pixels: the block's 16 weight bytes in both halves, and lanes the first 32 entries of
// the 64-pixel permute, every one inside its half.
IP_WEIGHT_BLOCK(WeightBlockAvx2, "avx2", _mm256, 256, _mm256_shuffle_epi8(wv, lanes));
// 64 pixels: the block's 32 weight bytes, and lanes the 64-pixel permute, shifted for weights
// off a word boundary; each 128-bit lane runs as a half of the 32-pixel block. The permute
// ports, which the multiplies share, see two operations a block (the weight permute and the
// pack), so more blocks' loads are under way when a page outruns the cache. The zero-masking
// permute, since GCC 12 warns of an undefined input in the plain one.
IP_WEIGHT_BLOCK(WeightBlockVbmi, "avx512f,avx512bw,avx512vbmi", _mm512, 512,
                _mm512_maskz_permutexvar_epi8(~0ull, lanes, wv));
#undef IP_WEIGHT_BLOCK

// Groups [0, groups) of the weight blend in 32-pixel blocks, two a step; each kind of row
// its own loop, free of tests. A row of four groups or more whose last block is short ends
// in one block flush with its end, made with the last whole block before either is stored
// (so that an output over a source reads the bytes they share unchanged) and not sooner,
// when the prefetches ahead of the blocks have brought its lines; a shorter row makes one
// block of masked loads and stores.
template <bool First, bool Second, bool Aligned>
__attribute__((target("avx2"))) void weight_groups_avx2_of(const void* first, const void* second,
                                                           const void* weights, void* out,
                                                           std::intptr_t groups) {
    const WeightBlockAvx2 blend(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(weight_lanes[Aligned ? 0 : 1].data())));
    const unsigned char* const f = bytes_of(first);
    const unsigned char* const s = bytes_of(second);
    unsigned char* const o = bytes_of(out);
    // The block of groups [g, g + 4).
    auto block = [&](std::intptr_t g) __attribute__((target("avx2"))) {
        __m128i wb;
        if (Aligned) {
            wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes_of(weights) + 4 * g));
        } else {
            alignas(16) std::uint8_t gathered[16];
            for (int j = 0; j < 16; ++j) gathered[j] = row_byte(weights, 4 * g + j);
            wb = _mm_load_si128(reinterpret_cast<const __m128i*>(gathered));
        }
        const __m256i fv = First ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + 8 * g)) : _mm256_set1_epi8(-1);
        const __m256i sv = Second ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * g)) : _mm256_setzero_si256();
        return blend(_mm256_broadcastsi128_si256(wb), fv, sv);
    };
    auto store = [&](std::intptr_t g, __m256i v) __attribute__((target("avx2"))) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8 * g), v);
    };
    const std::intptr_t blocks = groups / 4;
    if (blocks == 0) {
        // Words [0, 2 groups) of the sources and the output, [0, groups) of the weights.
        const int n = static_cast<int>(groups);
        const __m256i words = _mm256_cmpgt_epi32(_mm256_set1_epi32(2 * n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        __m128i wb;
        if (Aligned) {
            wb = _mm_maskload_epi32(reinterpret_cast<const int*>(weights),
                                    _mm_cmpgt_epi32(_mm_set1_epi32(n), _mm_setr_epi32(0, 1, 2, 3)));
        } else {
            alignas(16) std::uint8_t gathered[16] = {};
            for (int j = 0; j < 4 * n; ++j) gathered[j] = row_byte(weights, j);
            wb = _mm_load_si128(reinterpret_cast<const __m128i*>(gathered));
        }
        const __m256i fv = First ? _mm256_maskload_epi32(reinterpret_cast<const int*>(f), words) : _mm256_set1_epi8(-1);
        const __m256i sv = Second ? _mm256_maskload_epi32(reinterpret_cast<const int*>(s), words) : _mm256_setzero_si256();
        _mm256_maskstore_epi32(reinterpret_cast<int*>(o), words, blend(_mm256_broadcastsi128_si256(wb), fv, sv));
        return;
    }
    const std::intptr_t final_block = blocks - 1;
    std::intptr_t k = 0;
    for (; k + 2 <= final_block; k += 2) {
        if (First) fetch_ahead(first, 32 * k + blend_ahead);
        if (Second) fetch_ahead(second, 32 * k + blend_ahead);
        fetch_ahead(weights, 16 * k + blend_ahead / 2);
        store(4 * k, block(4 * k));
        store(4 * k + 4, block(4 * k + 4));
    }
    if (k < final_block) store(4 * k, block(4 * k));
    const __m256i whole = block(4 * final_block);
    if (groups % 4 != 0) {
        const __m256i flush = block(groups - 4);
        store(4 * final_block, whole);
        store(groups - 4, flush);
    } else {
        store(4 * final_block, whole);
    }
}

// Groups [0, groups) of the weight blend in 64-pixel blocks, each kind of row its own loop
// as for the AVX2 blocks. Weights off a word boundary are read from the word that holds
// their first byte, the permute shifted to match. A row of eight groups or more ends in one
// block flush with its end, made with the last whole block before either is stored, as the
// AVX2 rows do; a shorter row makes one block of masked loads and stores.
template <bool First, bool Second, bool Aligned>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void weight_groups_vbmi_of(
    const void* first, const void* second, const void* weights, void* out, std::intptr_t groups) {
    const unsigned phase = reinterpret_cast<std::uintptr_t>(weights) % 4;
    const unsigned char* const w = bytes_of(weights) - phase;
    // Logical weight byte j of a block lies at byte (phase + j) ^ 3 of its words.
    const __m512i lanes =
        Aligned ? _mm512_load_si512(weight_lanes[0].data())
                : _mm512_xor_si512(_mm512_add_epi8(_mm512_load_si512(weight_lanes[1].data()),
                                                   _mm512_set1_epi8(static_cast<char>(phase))),
                                   _mm512_set1_epi8(3));
    // Nine words hold a block's 32 weight bytes off a word boundary.
    constexpr __mmask64 block_words = 0xFFFFFFFFFull;
    const WeightBlockVbmi blend(lanes);
    const unsigned char* const f = bytes_of(first);
    const unsigned char* const s = bytes_of(second);
    unsigned char* const o = bytes_of(out);
    if (groups < 8) {
        // Words [0, 2 groups) of the sources and the output, those of [0, 4 groups) weight bytes.
        const auto n = static_cast<unsigned>(groups);
        const __mmask64 bytes = (1ull << (8 * n)) - 1;
        const __m512i wv = _mm512_maskz_loadu_epi8((1ull << ((phase + 4 * n + 3) & ~3u)) - 1, w);
        const __m512i fv = First ? _mm512_maskz_loadu_epi8(bytes, f) : _mm512_set1_epi8(-1);
        const __m512i sv = Second ? _mm512_maskz_loadu_epi8(bytes, s) : _mm512_setzero_si512();
        _mm512_mask_storeu_epi8(o, bytes, blend(wv, fv, sv));
        return;
    }
    // The block of groups [g, g + 8).
    auto block = [&](std::intptr_t g) __attribute__((target("avx512f,avx512bw,avx512vbmi"))) {
        const __m512i wv =
            Aligned ? _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 4 * g)))
                    : _mm512_maskz_loadu_epi8(block_words, w + 4 * g);
        const __m512i fv = First ? _mm512_loadu_si512(f + 8 * g) : _mm512_set1_epi8(-1);
        const __m512i sv = Second ? _mm512_loadu_si512(s + 8 * g) : _mm512_setzero_si512();
        return blend(wv, fv, sv);
    };
    auto store = [&](std::intptr_t g, __m512i v) __attribute__((target("avx512f,avx512bw,avx512vbmi"))) {
        _mm512_storeu_si512(o + 8 * g, v);
    };
    // The lines of block k's sources and weights this far ahead.
    auto ahead = [&](std::intptr_t k) {
        if (First) fetch_ahead(first, 64 * k + blend_ahead);
        if (Second) fetch_ahead(second, 64 * k + blend_ahead);
        if (k % 2 == 0) fetch_ahead(weights, 32 * k + blend_ahead / 2);
    };
    const std::intptr_t final_block = groups / 8 - 1;
    for (std::intptr_t k = 0; k < final_block; ++k) {
        ahead(k);
        store(8 * k, block(8 * k));
    }
    // Rows lie a stride apart, past their frames and padding: asking ahead only as far as the
    // row reaches would leave the lines between unfetched in every row to come, so the last
    // block asks for two blocks' lines more.
    for (std::intptr_t k = final_block; k < final_block + 3; ++k) ahead(k);
    // A row of whole blocks stores its last one twice.
    const __m512i whole = block(8 * final_block);
    const __m512i flush = groups % 8 != 0 ? block(groups - 8) : whole;
    store(8 * final_block, whole);
    store(groups - 8, flush);
}

// The loop of each row kind on either vector blocks: index 1 with a first source, + 2 with a
// second, + 4 with the weights on a word boundary.
template <convpipe::ip::BlendBlocks Blocks, bool First, bool Second, bool Aligned>
constexpr WeightGroups weight_loop() {
    if constexpr (Blocks == convpipe::ip::BlendBlocks::avx2)
        return &weight_groups_avx2_of<First, Second, Aligned>;
    else
        return &weight_groups_vbmi_of<First, Second, Aligned>;
}
template <convpipe::ip::BlendBlocks Blocks, std::size_t... Kind>
constexpr std::array<WeightGroups, sizeof...(Kind)> weight_loops_of(std::index_sequence<Kind...>) {
    return {{weight_loop<Blocks, (Kind & 1) != 0, (Kind & 2) != 0, (Kind & 4) != 0>()...}};
}
constexpr WeightLoops weight_loops_avx2 =
    weight_loops_of<convpipe::ip::BlendBlocks::avx2>(std::make_index_sequence<8>{});
constexpr WeightLoops weight_loops_vbmi =
    weight_loops_of<convpipe::ip::BlendBlocks::permute>(std::make_index_sequence<8>{});
#endif

// Whole 32-pixel blocks [0, result) made on the vector unit; 0 on the scalar one.
std::intptr_t select_vector_start(const void* first, const void* second, void* out,
                                  const void* mask, std::intptr_t blocks) {
#ifdef IP_X86_VECTORS
    if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2) {
        select_blocks_avx2(first, second, out, mask, blocks);
        return blocks;
    }
#endif
    (void)first, (void)second, (void)out, (void)mask, (void)blocks;
    return 0;
}

void select_64(const void* first, const void* second, void* out, const void* mask,
               std::int32_t width) {
    if (width <= 0) return;
    const std::intptr_t done = select_vector_start(first, second, out, mask, (std::intptr_t{width} + 31) / 32);
    for (std::intptr_t block = (std::intptr_t{width} - 1) / 32; block >= done; --block)
        for (std::intptr_t g = 4 * block; g < 4 * block + 4; ++g) {
            const std::uint64_t t = keep_first[row_byte(mask, g)];
            const std::uint64_t f = group_or(first, g, ~0ull);
            store64(out, 8 * g, (group_or(second, g, 0) & ~t) | (f & t));
        }
}

// ---- Weight ----

std::uint8_t blend(unsigned w, unsigned first, unsigned second) {
    return static_cast<std::uint8_t>((17 * w * first + (255 - 17 * w) * second + 127) / 255);
}

unsigned weight_of(std::uint32_t weights, std::intptr_t j) { return (weights >> (28 - 4 * j)) & 15u; }

std::uint8_t byte_or(const void* row, std::intptr_t k, std::uint8_t absent) {
    return row ? row_byte(row, k) : absent;
}

void weight_portable(const void* first, const void* second, const void* weights, void* out,
                     std::int32_t width) {
    if (width <= 0) return;
    for (std::intptr_t g = (std::intptr_t{width} - 1) / 8; g >= 0; --g) {
        const std::uint32_t ww = row_bytes4(weights, 4 * g);
        if (ww == 0xFFFFFFFFu) {
            // All weight 15: the first source itself.
            for (int h = 0; h < 2; ++h)
                store_word(bytes_of(out) + 8 * g + 4 * h, word_or(first, 2 * g + h, absent_first));
            continue;
        }
        for (std::intptr_t j = 0; j < 8; ++j) {
            const std::intptr_t p = 8 * g + j;
            const auto a = reinterpret_cast<std::uintptr_t>(bytes_of(out) + p) ^ 3u;
            *reinterpret_cast<std::uint8_t*>(a) =
                blend(weight_of(ww, j), byte_or(first, p, 255), byte_or(second, p, 0));
        }
    }
}

constexpr std::uint64_t lane_ones = 0x0001000100010001ull;
constexpr std::uint64_t lane_bytes = 0x00FF00FF00FF00FFull;

// Bytes 0-3 of v into 16-bit lanes 0-3, and back.
std::uint64_t widen(std::uint32_t v) {
    std::uint64_t x = v;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    return (x | x << 8) & lane_bytes;
}
std::uint32_t narrow(std::uint64_t x) {
    x = (x | x >> 8) & 0x0000FFFF0000FFFFull;
    return static_cast<std::uint32_t>(x | x >> 16);
}

// Four lanes of the blend: f and s hold the sources, w the weights, one per lane.
std::uint64_t blend_lanes(std::uint64_t f, std::uint64_t s, std::uint64_t w) {
    const std::uint64_t f17 = f * 17, s17 = s * 17;  // at most 4335 a lane: no spill
    std::uint64_t x = 127 * lane_ones;
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t sel = ((w >> k) & lane_ones) * 0xFFFF;
        x += ((f17 << k) & sel) + ((s17 << k) & ~sel);
    }
    return ((x + lane_ones + ((x >> 8) & lane_bytes)) >> 8) & lane_bytes;
}

// Groups [0, groups) of the weight blend in 16-bit lanes of 64-bit words. Out of line, so
// that the rows the vector blocks make do not pay for its registers.
__attribute__((noinline)) void weight_groups_scalar(const void* first, const void* second,
                                                    const void* weights, void* out,
                                                    std::intptr_t groups) {
    for (std::intptr_t g = groups - 1; g >= 0; --g) {
        const std::uint32_t ww = row_bytes4(weights, 4 * g);
        const std::uint64_t f = group_or(first, g, ~0ull);
        if (ww == 0xFFFFFFFFu) {
            store64(out, 8 * g, f);
            continue;
        }
        const std::uint64_t s = group_or(second, g, 0);
        std::uint64_t result = 0;
        for (int half = 0; half < 2; ++half) {
            // Lane l of a half is memory byte l of its word: pixel 4 half + 3 - l.
            std::uint64_t w = 0;
            for (int l = 0; l < 4; ++l) w |= std::uint64_t{weight_of(ww, 4 * half + 3 - l)} << (16 * l);
            const auto fw = static_cast<std::uint32_t>(f >> (32 * half));
            const auto sw = static_cast<std::uint32_t>(s >> (32 * half));
            result |= std::uint64_t{narrow(blend_lanes(widen(fw), widen(sw), w))} << (32 * half);
        }
        store64(out, 8 * g, result);
    }
}

// Every kind of row takes the one scalar loop.
constexpr WeightLoops weight_loops_scalar = {{&weight_groups_scalar, &weight_groups_scalar, &weight_groups_scalar,
                                              &weight_groups_scalar, &weight_groups_scalar, &weight_groups_scalar,
                                              &weight_groups_scalar, &weight_groups_scalar}};

const WeightLoops& weight_loops(convpipe::ip::BlendBlocks blocks) {
#ifdef IP_X86_VECTORS
    if (blocks == convpipe::ip::BlendBlocks::avx2) return weight_loops_avx2;
    if (blocks == convpipe::ip::BlendBlocks::permute) return weight_loops_vbmi;
#endif
    return weight_loops_scalar;
}

void weight_row(const WeightLoops& loops, const void* first, const void* second, const void* weights,
                void* out, std::int32_t width) {
    if (width <= 0) return;
    const std::size_t kind = (first ? 1u : 0u) | (second ? 2u : 0u) |
                             (reinterpret_cast<std::uintptr_t>(weights) % 4 == 0 ? 4u : 0u);
    loops[kind](first, second, weights, out, (std::intptr_t{width} + 7) / 8);
}

// The loops of this process's blocks, chosen as the library loads: a first-use test in every
// row's call made the compiler save six registers around the jump to its loop, a cost the
// short rows of a page scan feel. A row made before this initialiser has run (by another
// library's) finds it null and takes the choice out of line.
const WeightLoops* const process_weight_loops = &weight_loops(convpipe::ip::blend_blocks());

__attribute__((noinline)) void weight_64_before_init(const void* first, const void* second,
                                                     const void* weights, void* out, std::int32_t width) {
    weight_row(weight_loops(convpipe::ip::blend_blocks()), first, second, weights, out, width);
}

void weight_64(const void* first, const void* second, const void* weights, void* out,
               std::int32_t width) {
    const WeightLoops* const loops = process_weight_loops;
    if (!loops) return weight_64_before_init(first, second, weights, out, width);
    weight_row(*loops, first, second, weights, out, width);
}

}  // namespace

namespace convpipe::ip {

BlendBlocks blend_blocks() {
    static const BlendBlocks chosen = vector_unit() != VectorUnit::avx2 ? BlendBlocks::scalar
                                      : byte_permute_usable()          ? BlendBlocks::permute
                                                                       : BlendBlocks::avx2;
    return chosen;
}

void weight_blend_row(const void* first, const void* second, const void* weights, void* out,
                      std::int32_t width, BlendBlocks blocks) {
    weight_row(weight_loops(blocks), first, second, weights, out, width);
}

}  // namespace convpipe::ip

extern "C" {

int32_t ipGrayMaskOrNot2(IPWState*, const void* grey, const void* mask, void* out, int32_t count,
                         const uint16_t* table) {
    return merge_row<true>(grey, out, count, Mask2{mask, table});
}
int32_t ipGrayMaskAndNot2(IPWState*, const void* grey, const void* mask, void* out, int32_t count,
                          const uint16_t* table) {
    return merge_row<false>(grey, out, count, Mask2{mask, table});
}
int32_t ipGrayMaskOrNot4(IPWState*, const void* grey, const void* mask, void* out, int32_t count,
                         const uint32_t* table) {
    return merge_row<true>(grey, out, count, Mask4{mask, table});
}
int32_t ipGrayMaskAndNot4(IPWState*, const void* grey, const void* mask, void* out, int32_t count,
                          const uint32_t* table) {
    return merge_row<false>(grey, out, count, Mask4{mask, table});
}
int32_t ipGrayMaskOrNot8(IPWState*, const void* grey, const void* mask, void* out, int32_t count,
                         const uint32_t* table) {
    return merge_row<true>(grey, out, count, Mask8{mask, table});
}
int32_t ipGrayMaskAndNot8(IPWState*, const void* grey, const void* mask, void* out, int32_t count,
                          const uint32_t* table) {
    return merge_row<false>(grey, out, count, Mask8{mask, table});
}

void ipGrayMaskSelect8(IPWState*, const void* first, const void* second, const void* mask,
                       void* out, int32_t width, const uint32_t* inverted) {
    select_portable(first, second, mask, out, width, inverted);
}
void ipGrayMaskAnd8(IPWState*, const void* first, const void* mask, void* out, int32_t width,
                    const uint32_t* inverted) {
    select_portable(first, nullptr, mask, out, width, inverted);
}
void ipGrayMaskOr8(IPWState*, const void* second, const void* mask, void* out, int32_t width,
                   const uint32_t* inverted) {
    select_portable(nullptr, second, mask, out, width, inverted);
}
void ipMaskExpandToBytes8(IPWState*, const void* mask, void* out, int32_t width,
                          const uint32_t* inverted) {
    select_portable(nullptr, nullptr, mask, out, width, inverted);
}
void ipGrayMaskSelect8Mmx(IPWState*, const void* first, const void* second, void* out,
                          const void* mask, int32_t width) {
    select_64(first, second, out, mask, width);
}
void ipGrayMaskAnd8Mmx(IPWState*, const void* first, void* out, const void* mask, int32_t width) {
    select_64(first, nullptr, out, mask, width);
}
void ipGrayMaskOr8Mmx(IPWState*, const void* second, void* out, const void* mask, int32_t width) {
    select_64(nullptr, second, out, mask, width);
}
void ipMaskExpandToBytes8Mmx(IPWState*, void* out, const void* mask, int32_t width) {
    select_64(nullptr, nullptr, out, mask, width);
}

void ipGrayWeightBlend8(IPWState*, const void* first, const void* second, const void* weights,
                        void* out, int32_t width) {
    weight_portable(first, second, weights, out, width);
}
void ipGrayWeightFirst8(IPWState*, const void* first, const void* weights, void* out,
                        int32_t width) {
    weight_portable(first, nullptr, weights, out, width);
}
void ipGrayWeightSecond8(IPWState*, const void* second, const void* weights, void* out,
                         int32_t width) {
    weight_portable(nullptr, second, weights, out, width);
}
void ipWeightToGray8(IPWState*, const void* weights, void* out, int32_t width) {
    weight_portable(nullptr, nullptr, weights, out, width);
}
void ipGrayWeightBlend8Mmx(IPWState*, const void* first, const void* second, const void* weights,
                           void* out, int32_t width) {
    weight_64(first, second, weights, out, width);
}
void ipGrayWeightFirst8Mmx(IPWState*, const void* first, const void* weights, void* out,
                           int32_t width) {
    weight_64(first, nullptr, weights, out, width);
}
void ipGrayWeightSecond8Mmx(IPWState*, const void* second, const void* weights, void* out,
                            int32_t width) {
    weight_64(nullptr, second, weights, out, width);
}
void ipWeightToGray8Mmx(IPWState*, const void* weights, void* out, int32_t width) {
    weight_64(nullptr, nullptr, weights, out, width);
}

}  // extern "C"
