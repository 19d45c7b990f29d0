// Bilevel to grey through 3 x 3 windows. A 12-bit group code (4 columns x 3 rows) holds the
// windows of its two middle pixels, so one lookup in a 4096-entry table built per call
// gives two type-1 outputs, or the halved sum of two lookups for type 2. The three rows'
// bits are interleaved column by column first, so each code is one shift and mask.
//
// Where the byte permutes serve, 64 pixels are made at once from the grey table itself: each
// 64-bit lane holds a row's bits around its 8 pixels, most significant first, so one
// multishift puts every pixel's three columns side by side in its byte; the three rows'
// bytes make the low 8 bits of the codes, and four 128-byte lookups chosen by the ninth
// give the levels. The groups the scalar kernels skip are found from the words as they find
// them, and told apart only where the empty window's level is not white anyway.
//
// On AVX2 a 32-pixel group's levels come from a table's split form: where the table depends
// on at most four pixels of the window or on its count of black ones, a level is a 16-entry
// map of the sum of one small lookup per row, all of them byte shuffles. Each row's three
// columns around every pixel are shuffled out of its words and shifted into place by one
// multiply. Tables with no split form run portable.
#include "ipbintogray.h"

#include "ipshared/i_bintogray.h"
#include "ipshared/i_utils.h"
#include "ipshared/i_vector.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

namespace {

using namespace convpipe::ip;

// The 34 columns -1 .. 32 of one row around a 32-pixel group, column c at bit 32 - c. The
// last group's right neighbour is white: the pixels past the width are.
inline uint64_t columns(const uint32_t* row, int32_t g, uint32_t cur, bool last) {
    return uint64_t{row[g - 1] & 1u} << 33 | uint64_t{cur} << 1 | (last ? 0u : row[g + 1] >> 31);
}

// Nine bits spread to every third bit: bit i to bit 3 i.
struct Spread {
    uint32_t v[512];
    constexpr Spread() : v() {
        for (unsigned b = 0; b < 512; ++b)
            for (unsigned i = 0; i < 9; ++i) v[b] |= (b >> i & 1u) << (3 * i);
    }
};
constexpr Spread spread9{};

inline uint64_t spread18(uint64_t bits) {
    return uint64_t{spread9.v[bits >> 9 & 511]} << 27 | spread9.v[bits & 511];
}

// Eighteen columns of the three rows interleaved, each column's top, middle and bottom bit
// side by side, the leftmost column highest: a group code is then one shift and mask.
inline uint64_t interleave(uint64_t a, uint64_t m, uint64_t b, int shift) {
    return spread18(a >> shift & 0x3FFFF) << 2 | spread18(m >> shift & 0x3FFFF) << 1 |
           spread18(b >> shift & 0x3FFFF);
}

struct Rows {
    const uint32_t *a, *m, *b;
};

// Whether group g sees no black pixel: its words (the last cut at the width), the next word
// and the last pixel of the one before are white in all three rows.
inline bool blank_group(const BinToGrayContext* c, const Rows& r, int32_t g, bool last) {
    const uint32_t keep = last ? c->lastMask : ~0u;
    const uint32_t next = last ? 0u : (r.a[g + 1] | r.m[g + 1] | r.b[g + 1]);
    return (((r.a[g] | r.m[g] | r.b[g]) & keep) | next | ((r.a[g - 1] | r.m[g - 1] | r.b[g - 1]) & 1u)) == 0;
}

// The three rows of group g interleaved: columns -1 .. 16 and 15 .. 32.
struct Interleaved {
    uint64_t left, right;
};
inline Interleaved interleaved(const BinToGrayContext* c, const Rows& r, int32_t g, bool last) {
    const uint32_t keep = last ? c->lastMask : ~0u;
    const uint64_t a = columns(r.a, g, r.a[g] & keep, last), m = columns(r.m, g, r.m[g] & keep, last),
                   b = columns(r.b, g, r.b[g] & keep, last);
    return {interleave(a, m, b, 16), interleave(a, m, b, 0)};
}

// Calls emit(g, codes) for every group that sees a black pixel, with codes[i] the group
// code of columns 2 i - 1 .. 2 i + 2 (i = 0 .. 15), and blank(g) for the others.
template <class Emit, class Blank>
void walk(const BinToGrayContext* c, Rows r, Emit emit, Blank blank) {
    const int32_t groups = (c->width + 31) / 32;
    for (int32_t g = 0; g < groups; ++g) {
        const bool last = g + 1 == groups;
        if (blank_group(c, r, g, last)) {
            blank(g);
            continue;
        }
        const Interleaved v = interleaved(c, r, g, last);
        unsigned codes[16];
        for (int i = 0; i < 8; ++i) codes[i] = static_cast<unsigned>(v.left >> (3 * (14 - 2 * i)) & 0xFFF);
        for (int i = 8; i < 16; ++i) codes[i] = static_cast<unsigned>(v.right >> (3 * (30 - 2 * i)) & 0xFFF);
        emit(g, codes);
    }
}

Rows rows_of(const void* above, const void* row, const void* below) {
    return {static_cast<const uint32_t*>(above), static_cast<const uint32_t*>(row),
            static_cast<const uint32_t*>(below)};
}

// One half of a type-2 output row; Add the second pass.
template <bool Add>
void type2(const BinToGrayContext* c, Rows r, void* dst) {
    auto* out = static_cast<uint32_t*>(dst);
    walk(
        c, r,
        [&](int32_t g, const unsigned* codes) {
            for (int j = 0; j < 4; ++j) {
                const uint32_t w = uint32_t{c->pair2[codes[4 * j]]} << 24 | uint32_t{c->pair2[codes[4 * j + 1]]} << 16 |
                                   uint32_t{c->pair2[codes[4 * j + 2]]} << 8 | c->pair2[codes[4 * j + 3]];
                if constexpr (Add) out[4 * g + j] += w;
                else out[4 * g + j] = w;
            }
        },
        [&](int32_t g) {
            for (int j = 0; j < 4; ++j) {
                if constexpr (Add) out[4 * g + j] += 0x7F7F7F7Fu;
                else out[4 * g + j] = 0x7F7F7F7Fu;
            }
        });
}

// The grey table the context keeps in the pair array its type leaves unused.
const uint8_t* grey_table(const BinToGrayContext* c) {
    return c->type == 1 ? c->pair2 : reinterpret_cast<const uint8_t*>(c->pair1);
}

// Where the table allows it, the AVX2 kernels read it in its split form (Split), derived at
// creation and kept after the grey table; a byte after it says whether there is one.
constexpr size_t split_at = 512, split_usable_at = split_at + 64;

// A table that depends on at most four pixels of its window, or on the count of its black
// pixels, is a 16-entry map of one sum: levels[top[a] + middle[m] + bottom[b]], with a, m
// and b the window's three rows (the left pixel highest).
struct Split {
    uint8_t top[16], middle[16], bottom[16], levels[16];
};

// Tries the sum of the given weights of the window's white pixels (bit i of the code black
// is weight[i] off); false if it exceeds 15 or two codes of one sum differ in level.
bool split_by(const uint8_t* table, const unsigned (&weight)[9], Split& s) {
    s = Split{};
    for (unsigned t = 0; t < 8; ++t)
        for (unsigned k = 0; k < 3; ++k)
            if ((t >> k & 1u) == 0) {
                s.top[t] = static_cast<uint8_t>(s.top[t] + weight[6 + k]);
                s.middle[t] = static_cast<uint8_t>(s.middle[t] + weight[3 + k]);
                s.bottom[t] = static_cast<uint8_t>(s.bottom[t] + weight[k]);
            }
    bool seen[16] = {};
    for (unsigned code = 0; code < 512; ++code) {
        const unsigned sum = s.top[code >> 6] + s.middle[code >> 3 & 7] + s.bottom[code & 7];
        if (sum > 15 || (seen[sum] && s.levels[sum] != table[code])) return false;
        seen[sum] = true;
        s.levels[sum] = table[code];
    }
    return true;
}

// Writes the split form after the grey table where one fits.
void derive_split(uint8_t* grey) {
    // The pixels the table depends on, each weighted by the next power of two.
    unsigned by_pixels[9] = {}, by_count[9] = {}, used = 0;
    for (unsigned bit = 0; bit < 9; ++bit) {
        by_count[bit] = 1;
        for (unsigned code = 0; code < 512; ++code)
            if (grey[code] != grey[code ^ (1u << bit)]) {
                by_pixels[bit] = used < 4 ? 1u << used : 16u;
                ++used;
                break;
            }
    }
    Split s{};
    const bool usable = split_by(grey, by_pixels, s) || split_by(grey, by_count, s);
    if (usable) std::memcpy(grey + split_at, &s, sizeof s);
    grey[split_usable_at] = usable ? 1 : 0;
}

#ifdef IP_X86_VECTORS
#define IP_B2G512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// GCC 12 takes the undefined registers inside its own AVX-512 intrinsics for uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The controls of the 64-pixel blocks. A lane's 64-bit word holds the 64 pixels from 8 before
// its first, the earliest in bit 63, so its pixel j sits at bit 55 - j; a multishift then
// takes each pixel's three columns from bit 54 - j up.
struct Controls {
    alignas(64) uint8_t gather[64];  // lane bytes from the 16 bytes of words g - 1 .. g + 2
    alignas(64) uint8_t bottom[64], middle[64], top[64];  // columns at bits 2..0, 5..3, 7..6
    alignas(64) uint8_t top_left[64];                      // the top row's left column at bit 7
    // `swap` lays each 4 pixels out as the output words hold them, the first in the top byte.
    constexpr explicit Controls(bool swap) : gather(), bottom(), middle(), top(), top_left() {
        for (int l = 0; l < 8; ++l)
            for (int b = 0; b < 8; ++b) {
                // Lane byte b is stream byte l + 10 - b of the loaded words, whose first
                // pixels are in their top bytes; only bytes 5 .. 7 are read.
                const int at = l + 10 - b;
                gather[8 * l + b] = static_cast<uint8_t>(at < 16 ? (at & ~3) + 3 - (at & 3) : 0);
                const int j = swap ? b ^ 3 : b;
                bottom[8 * l + b] = static_cast<uint8_t>(54 - j);
                middle[8 * l + b] = static_cast<uint8_t>(51 - j);
                top[8 * l + b] = static_cast<uint8_t>(48 - j);
                top_left[8 * l + b] = static_cast<uint8_t>(49 - j);
            }
    }
};
constexpr Controls swapped_controls{true}, plain_controls{false};

// The registers of a row: the table as four 128-byte halves of codes by their top two bits,
// and the controls.
struct Permute {
    __m512i table[8];
    __m512i gather, bottom, middle, top, top_left;
    __m512i low6;  // bits 5..0 of a code from the middle and bottom rows
    __m512i low3;  // bits 2..0 from the bottom row
    __m512i white;
};

IP_B2G512 inline Permute permute_of(const uint8_t* table, const Controls& c) {
    Permute k;
    for (int i = 0; i < 8; ++i) k.table[i] = _mm512_loadu_si512(table + 64 * i);
    k.gather = _mm512_load_si512(c.gather);
    k.bottom = _mm512_load_si512(c.bottom);
    k.middle = _mm512_load_si512(c.middle);
    k.top = _mm512_load_si512(c.top);
    k.top_left = _mm512_load_si512(c.top_left);
    k.low6 = _mm512_set1_epi8(0x3F);
    k.low3 = _mm512_set1_epi8(0x07);
    k.white = _mm512_set1_epi8(-1);
    return k;
}

// The levels of 64 pixels from each row's words g - 1 .. g + 2; 255 in the bytes of `blank`.
IP_B2G512 inline __m512i levels64(const Permute& k, __m128i a, __m128i m, __m128i b, __mmask64 blank) {
    // The gather reads the low 16 bytes only: the upper ones may hold anything.
    const auto lanes = [&](__m128i v) IP_B2G512 { return _mm512_permutexvar_epi8(k.gather, _mm512_castsi128_si512(v)); };
    const __m512i qa = lanes(a), qm = lanes(m), qb = lanes(b);
    // A ? B : C bit by bit.
    constexpr int select = 0xCA;
    const __m512i low = _mm512_ternarylogic_epi64(k.low3, _mm512_multishift_epi64_epi8(k.bottom, qb),
                                                  _mm512_multishift_epi64_epi8(k.middle, qm), select);
    const __m512i code = _mm512_ternarylogic_epi64(k.low6, low, _mm512_multishift_epi64_epi8(k.top, qa), select);
    const __mmask64 centre = _mm512_movepi8_mask(code);
    const __mmask64 left = _mm512_movepi8_mask(_mm512_multishift_epi64_epi8(k.top_left, qa));
    const __m512i r0 = _mm512_permutex2var_epi8(k.table[0], code, k.table[1]);
    const __m512i r1 = _mm512_permutex2var_epi8(k.table[2], code, k.table[3]);
    const __m512i r2 = _mm512_permutex2var_epi8(k.table[4], code, k.table[5]);
    const __m512i r3 = _mm512_permutex2var_epi8(k.table[6], code, k.table[7]);
    const __m512i upper = _mm512_mask_blend_epi8(centre, r2, r3);
    const __m512i lower = _mm512_mask_blend_epi8(centre, r0, r1);
    const __m512i v = _mm512_mask_blend_epi8(left, lower, upper);
    return blank ? _mm512_mask_mov_epi8(v, blank, k.white) : v;
}

IP_B2G512 inline __m128i load128(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Walks a row two groups at a time: emit(g, a, m, b, blank, tail) with each row's words
// g - 1 .. g + 2 (the last ones cut at the width and white past it) and the bytes of the
// groups the scalar kernels skip; white(g, n) for n pairs of groups that come out white.
// `tail` is true for the last one or two groups. Unless `Skips`, the skipped groups need not
// be told apart: the empty window's level is white anyway.
template <bool Skips, class Emit, class White>
IP_B2G512 inline void walk64(const BinToGrayContext* c, const Rows& r, Emit emit, White white) {
    const uint32_t *ra = r.a, *rm = r.m, *rb = r.b;
    const int32_t groups = (c->width + 31) / 32;
    int32_t g = 0;
    while (g + 2 < groups) {
        // Eight groups at once where their words, the next word and the last pixel of the
        // previous one are white in all three rows.
        if (g + 8 < groups) {
            const auto words8 = [&](const uint32_t* p) IP_B2G512 { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g)); };
            const __m256i any = _mm256_or_si256(_mm256_or_si256(words8(ra), words8(rm)), words8(rb));
            if (_mm256_testz_si256(any, any) && ((ra[g - 1] | rm[g - 1] | rb[g - 1]) & 1u) == 0 &&
                (ra[g + 8] | rm[g + 8] | rb[g + 8]) == 0) {
                white(g, 4);
                g += 8;
                continue;
            }
        }
        const int32_t end = g + 8 < groups ? g + 8 : groups - 2;
        for (; g < end; g += 2) {
            const __m128i a = load128(ra + g - 1), m = load128(rm + g - 1), b = load128(rb + g - 1);
            const __m128i any = _mm_or_si128(_mm_or_si128(a, m), b);
            if constexpr (!Skips) {
                if (_mm_testz_si128(any, any)) white(g, 1);
                else emit(g, a, m, b, 0, false);
            } else {
                // Each group's test: the last pixel of the word before, its own word and
                // the next word whole.
                const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(any));
                const uint64_t hi = static_cast<uint64_t>(_mm_extract_epi64(any, 1));
                const bool blank0 = ((lo & 1u) | (lo >> 32) | (hi & 0xFFFFFFFFu)) == 0;
                const bool blank1 = ((lo >> 32 & 1u) | hi) == 0;
                if (blank0 && blank1) white(g, 1);
                else emit(g, a, m, b, (blank0 ? 0xFFFFFFFFull : 0) | (blank1 ? 0xFFFFFFFF00000000ull : 0), false);
            }
        }
    }
    if (g == groups) return;
    // The last one or two groups: their words loaded under a mask, the last cut at the width.
    const bool two = g + 1 < groups;
    const __mmask16 words = two ? 0x7 : 0x3;
    const __m512i cut = _mm512_mask_set1_epi32(_mm512_set1_epi32(-1), two ? 0x4 : 0x2, static_cast<int>(c->lastMask));
    const auto tail_words = [&](const uint32_t* p) IP_B2G512 {
        return _mm512_castsi512_si128(_mm512_and_si512(_mm512_maskz_loadu_epi32(words, p + g - 1), cut));
    };
    __mmask64 blank = 0;
    if constexpr (Skips) {
        const uint32_t prev0 = (ra[g - 1] | rm[g - 1] | rb[g - 1]) & 1u;
        const uint32_t cur0 = (ra[g] | rm[g] | rb[g]) & (two ? ~0u : c->lastMask);
        const uint32_t next0 = two ? ra[g + 1] | rm[g + 1] | rb[g + 1] : 0u;
        const uint32_t prev1 = two ? (ra[g] | rm[g] | rb[g]) & 1u : 0u;
        const uint32_t cur1 = two ? (ra[g + 1] | rm[g + 1] | rb[g + 1]) & c->lastMask : 0u;
        blank = ((cur0 | next0 | prev0) == 0 ? 0xFFFFFFFFull : 0) | ((cur1 | prev1) == 0 ? 0xFFFFFFFF00000000ull : 0);
    }
    emit(g, tail_words(ra), tail_words(rm), tail_words(rb), blank, true);
}

// Whether the skipped groups must be told apart: the empty window's level is not white.
bool skips_differ(const BinToGrayContext* c) { return grey_table(c)[0] != 255; }

template <bool Skips>
IP_B2G512 void row1_permute(const BinToGrayContext* c, const Rows& r, void* dst) {
    auto* out = static_cast<uint8_t*>(dst);
    const Permute k = permute_of(grey_table(c), swapped_controls);
    const int32_t groups = (c->width + 31) / 32;
    walk64<Skips>(
        c, r,
        [&](int32_t g, __m128i a, __m128i m, __m128i b, __mmask64 blank, bool tail) IP_B2G512 {
            const __m512i v = levels64(k, a, m, b, blank);
            if (!tail) _mm512_storeu_si512(out + 32 * g, v);
            else _mm512_mask_storeu_epi8(out + 32 * g, g + 1 < groups ? ~0ull : 0xFFFFFFFFull, v);
        },
        [&](int32_t g, int n) IP_B2G512 {
            for (int i = 0; i < n; ++i) _mm512_storeu_si512(out + 32 * g + 64 * i, k.white);
        });
}

// One type-2 pass: the pair sums of 64 pixels' levels, each halved, 32 output bytes in the
// words' order; the second pass adds them.
template <bool Skips>
IP_B2G512 void row2_permute(const BinToGrayContext* c, const Rows& r, void* dst, bool second) {
    auto* out = static_cast<uint8_t*>(dst);
    const Permute k = permute_of(grey_table(c), plain_controls);
    alignas(64) static constexpr uint8_t pack[64] = {6,  4,  2,  0,  14, 12, 10, 8,  22, 20, 18, 16, 30, 28, 26, 24,
                                                     38, 36, 34, 32, 46, 44, 42, 40, 54, 52, 50, 48, 62, 60, 58, 56};
    const __m512i packer = _mm512_load_si512(pack);
    const __m512i ones = _mm512_set1_epi8(1);
    const int32_t groups = (c->width + 31) / 32;
    // 512-bit masked moves: the processor need not have the 256-bit forms.
    const auto put = [&](int32_t g, __m512i v, bool tail) IP_B2G512 {
        const __mmask64 keep = !tail || g + 1 < groups ? 0xFFFFFFFFull : 0xFFFFull;
        if (second) v = _mm512_add_epi8(v, _mm512_maskz_loadu_epi8(keep, out + 16 * g));
        _mm512_mask_storeu_epi8(out + 16 * g, keep, v);
    };
    walk64<Skips>(
        c, r,
        [&](int32_t g, __m128i a, __m128i m, __m128i b, __mmask64 blank, bool tail) IP_B2G512 {
            const __m512i sums = _mm512_srli_epi16(_mm512_maddubs_epi16(levels64(k, a, m, b, blank), ones), 2);
            put(g, _mm512_permutexvar_epi8(packer, sums), tail);
        },
        [&](int32_t g, int n) IP_B2G512 {
            const __m512i half = _mm512_set1_epi8(0x7F);
            for (int i = 0; i < n; i += 2) {
                const __mmask64 keep = i + 1 < n ? ~0ull : 0xFFFFFFFFull;
                uint8_t* at = out + 16 * g + 32 * i;
                _mm512_mask_storeu_epi8(at, keep, second ? _mm512_add_epi8(half, _mm512_maskz_loadu_epi8(keep, at)) : half);
            }
        });
}
#pragma GCC diagnostic pop

#define IP_B2G256 __attribute__((target("avx2")))

// Where the 32 levels of a group come from. Each row's words g - 1 .. g + 2, read as one
// stream of pixels, the first in the top bit, are shuffled into the 16-bit lanes of two
// registers, each lane's two bytes holding one pixel's three columns of the row; a multiply
// keeping the high half shifts them to the lane's low bits. The two packed give the bytes
// in the order `pixel` names.
struct Lanes {
    alignas(32) uint8_t pick[2][32];
    alignas(32) uint16_t scale[2][16];
    // Type 1 stores the levels as the output words hold them, the first of each 4 in the top
    // byte; type 2 puts the two pixels of each output byte side by side for the pair sums,
    // the sums then packed in the words' order.
    constexpr explicit Lanes(int type) : pick(), scale() {
        for (int half = 0; half < 2; ++half)
            for (int lane = 0; lane < 2; ++lane)
                for (int w = 0; w < 8; ++w) {
                    const int p = 16 * lane + 8 * half + w;
                    const int sum = 8 * (p / 16) + (p % 16) / 2;
                    const int j = type == 1 ? (p & ~3) + 3 - (p & 3) : 2 * ((sum & ~3) + 3 - (sum & 3)) + (p & 1);
                    // Column j - 1 is pixel 31 + j of the stream; stream byte q is byte
                    // q ^ 3 of the words in memory. The lane's upper byte is stream byte
                    // `at`, so column j + 1 sits at lane bit 13 - (31 + j) % 8.
                    const int at = (31 + j) / 8;
                    pick[half][16 * lane + 2 * w] = static_cast<uint8_t>((at + 1) ^ 3);
                    pick[half][16 * lane + 2 * w + 1] = static_cast<uint8_t>(at ^ 3);
                    scale[half][8 * lane + w] = static_cast<uint16_t>(1u << (3 + (31 + j) % 8));
                }
    }
};
constexpr Lanes type1_lanes{1}, type2_lanes{2};

// The registers of a row: the lanes and the split form's tables.
struct Shuffle {
    __m256i pick0, pick1, scale0, scale1;
    __m256i top, middle, bottom, levels;
    bool rows[3];  // whether the split form's sum takes the top, middle and bottom row
};

IP_B2G256 inline __m256i twice(const void* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

IP_B2G256 inline __m256i aligned32(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }

// Whether a row's part of the split form is not 0 throughout.
inline bool taken(const uint8_t* part) {
    uint8_t any = 0;
    for (int t = 0; t < 8; ++t) any = static_cast<uint8_t>(any | part[t]);
    return any != 0;
}

IP_B2G256 inline Shuffle shuffle_of(const BinToGrayContext* c, const Lanes& l) {
    const uint8_t* t = grey_table(c);
    return {aligned32(l.pick[0]), aligned32(l.pick[1]), aligned32(l.scale[0]), aligned32(l.scale[1]),
            twice(t + split_at + offsetof(Split, top)), twice(t + split_at + offsetof(Split, middle)),
            twice(t + split_at + offsetof(Split, bottom)), twice(t + split_at + offsetof(Split, levels)),
            {taken(t + split_at + offsetof(Split, top)), taken(t + split_at + offsetof(Split, middle)),
             taken(t + split_at + offsetof(Split, bottom))}};
}

// The three columns of one row around each of the group's 32 pixels, from the row's words
// g - 1 .. g + 2 in both halves of x, in the lanes' order.
IP_B2G256 inline __m256i triples(const Shuffle& k, __m256i x) {
    const __m256i seven = _mm256_set1_epi16(7);
    return _mm256_packus_epi16(_mm256_and_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(x, k.pick0), k.scale0), seven),
                               _mm256_and_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(x, k.pick1), k.scale1), seven));
}

// The levels of a group's 32 pixels in the lanes' order, by the split form; the rows whose
// part is 0 throughout are left out.
IP_B2G256 inline __m256i levels32(const Shuffle& k, __m256i a, __m256i m, __m256i b) {
    __m256i sum = _mm256_setzero_si256();
    if (k.rows[0]) sum = _mm256_shuffle_epi8(k.top, triples(k, a));
    if (k.rows[1]) sum = _mm256_add_epi8(sum, _mm256_shuffle_epi8(k.middle, triples(k, m)));
    if (k.rows[2]) sum = _mm256_add_epi8(sum, _mm256_shuffle_epi8(k.bottom, triples(k, b)));
    return _mm256_shuffle_epi8(k.levels, sum);
}

// Walks a row as walk() does, but eight blank groups at once where their words, the next
// word and the last pixel before are white in all three rows: white(g, n) for n groups
// from g, and emit(g, a, m, b, blank) for each other group with each row's words g - 1 ..
// g + 2 in both halves (the last one cut at the width, white past it), blank if it is one
// (its levels are then those of the empty window) where Skips, else false.
template <bool Skips, class Emit, class White>
IP_B2G256 inline void walk32(const BinToGrayContext* c, const Rows& r, Emit emit, White white) {
    const int32_t groups = (c->width + 31) / 32;
    const auto tail = [&](const uint32_t* p, int32_t g) IP_B2G256 {
        const bool last = g + 1 == groups;
        return _mm256_broadcastsi128_si256(_mm_set_epi32(0, last ? 0 : static_cast<int>(p[g + 1]),
                                                         static_cast<int>(p[g] & (last ? c->lastMask : ~0u)),
                                                         static_cast<int>(p[g - 1])));
    };
    // The row addresses in locals, which the output's stores cannot change.
    const uint32_t *const ra = r.a, *const rm = r.m, *const rb = r.b;
    int32_t g = 0;
    while (g < groups) {
        if (g + 8 < groups) {
            const auto words8 = [&](const uint32_t* p) IP_B2G256 { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g)); };
            const __m256i any = _mm256_or_si256(_mm256_or_si256(words8(ra), words8(rm)), words8(rb));
            if (_mm256_testz_si256(any, any) && ((ra[g - 1] | rm[g - 1] | rb[g - 1]) & 1u) == 0 &&
                (ra[g + 8] | rm[g + 8] | rb[g + 8]) == 0) {
                white(g, 8);
                g += 8;
                continue;
            }
        }
        for (const int32_t end = g + 8 < groups - 2 ? g + 8 : groups - 2; g < end; ++g)
            emit(g, twice(ra + g - 1), twice(rm + g - 1), twice(rb + g - 1), Skips && blank_group(c, r, g, false));
        if (g >= groups - 2)
            for (; g < groups; ++g)
                emit(g, tail(r.a, g), tail(r.m, g), tail(r.b, g), Skips && blank_group(c, r, g, g + 1 == groups));
    }
}

template <bool Skips>
IP_B2G256 void row1_shuffle(const BinToGrayContext* c, const Rows& r, void* dst) {
    auto* out = static_cast<uint8_t*>(dst);
    const Shuffle k = shuffle_of(c, type1_lanes);
    const __m256i white = _mm256_set1_epi8(-1);
    walk32<Skips>(
        c, r,
        [&](int32_t g, __m256i a, __m256i m, __m256i b, bool blank) IP_B2G256 {
            __m256i levels = levels32(k, a, m, b);
            if (Skips) levels = _mm256_blendv_epi8(levels, white, _mm256_set1_epi8(static_cast<char>(-int(blank))));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g), levels);
        },
        [&](int32_t g, int32_t n) IP_B2G256 {
            for (int32_t i = 0; i < n; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (g + i)), white);
        });
}

// One type-2 pass: the pair sums of 32 pixels' levels, each halved, 16 output bytes in the
// words' order; the second pass adds them.
template <bool Skips>
IP_B2G256 void row2_shuffle(const BinToGrayContext* c, const Rows& r, void* dst, bool second) {
    auto* out = static_cast<uint8_t*>(dst);
    const Shuffle k = shuffle_of(c, type2_lanes);
    const __m128i half = _mm_set1_epi8(0x7F);
    const auto put = [&](int32_t g, __m128i v) IP_B2G256 {
        auto* at = reinterpret_cast<__m128i*>(out + 16 * g);
        _mm_storeu_si128(at, second ? _mm_add_epi8(v, _mm_loadu_si128(at)) : v);
    };
    walk32<Skips>(
        c, r,
        [&](int32_t g, __m256i a, __m256i m, __m256i b, bool blank) IP_B2G256 {
            const __m256i sums = _mm256_srli_epi16(_mm256_maddubs_epi16(levels32(k, a, m, b), _mm256_set1_epi8(1)), 2);
            __m128i p = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(sums, sums), 0x08));
            if (Skips) p = _mm_blendv_epi8(p, half, _mm_set1_epi8(static_cast<char>(-int(blank))));
            put(g, p);
        },
        [&](int32_t g, int32_t n) IP_B2G256 {
            for (int32_t i = 0; i < n; ++i) put(g + i, half);
        });
}

// Whether the grey table has a split form.
bool split_usable(const BinToGrayContext* c) { return grey_table(c)[split_usable_at] != 0; }
#endif

bool window_ok(int32_t w, int32_t h) { return w == 3 && h == 3; }

// The window code of 9 bits read column by column (the left column's top, middle and bottom
// highest).
struct Transposed {
    uint16_t v[512];
    constexpr Transposed() : v() {
        for (unsigned bits = 0; bits < 512; ++bits)
            for (unsigned col = 0; col < 3; ++col)
                for (unsigned row = 0; row < 3; ++row)
                    v[bits] = static_cast<uint16_t>(v[bits] | (bits >> ((2 - col) * 3 + (2 - row)) & 1u) << ((2 - row) * 3 + (2 - col)));
    }
};
constexpr Transposed transposed{};

}  // namespace

namespace convpipe::ip {

BinToGrayBlocks bin_to_gray_blocks() {
    switch (kernel_unit()) {
        case KernelUnit::avx512: return BinToGrayBlocks::permute;
        case KernelUnit::avx2: return BinToGrayBlocks::shuffle;
        case KernelUnit::scalar: break;
    }
    return BinToGrayBlocks::scalar;
}

void bin_to_gray_row1(const BinToGrayContext* c, const void* above, const void* row,
                      const void* below, void* dst, BinToGrayBlocks blocks) {
#ifdef IP_X86_VECTORS
    if (blocks == BinToGrayBlocks::permute)
        return skips_differ(c) ? row1_permute<true>(c, rows_of(above, row, below), dst)
                               : row1_permute<false>(c, rows_of(above, row, below), dst);
    // The shuffles serve the tables with a split form; the others run portable.
    if (blocks == BinToGrayBlocks::shuffle && split_usable(c))
        return skips_differ(c) ? row1_shuffle<true>(c, rows_of(above, row, below), dst)
                               : row1_shuffle<false>(c, rows_of(above, row, below), dst);
#endif
    (void)blocks;
    auto* out = static_cast<uint32_t*>(dst);
    walk(
        c, rows_of(above, row, below),
        [&](int32_t g, const unsigned* codes) {
            for (int j = 0; j < 8; ++j)
                out[8 * g + j] = uint32_t{c->pair1[codes[2 * j]]} << 16 | c->pair1[codes[2 * j + 1]];
        },
        [&](int32_t g) {
            for (int j = 0; j < 8; ++j) out[8 * g + j] = ~0u;
        });
}

void bin_to_gray_row2(const BinToGrayContext* c, const void* above, const void* row,
                      const void* below, void* dst, bool second, BinToGrayBlocks blocks) {
#ifdef IP_X86_VECTORS
    if (blocks == BinToGrayBlocks::permute)
        return skips_differ(c) ? row2_permute<true>(c, rows_of(above, row, below), dst, second)
                               : row2_permute<false>(c, rows_of(above, row, below), dst, second);
    if (blocks == BinToGrayBlocks::shuffle && split_usable(c))
        return skips_differ(c) ? row2_shuffle<true>(c, rows_of(above, row, below), dst, second)
                               : row2_shuffle<false>(c, rows_of(above, row, below), dst, second);
#endif
    (void)blocks;
    if (second) type2<true>(c, rows_of(above, row, below), dst);
    else type2<false>(c, rows_of(above, row, below), dst);
}

}  // namespace convpipe::ip

extern "C" {

IPErrorCode ipBinToGrayQuery(const void* src, const void* dst, int32_t type, int32_t ss,
                             int32_t ds, BinToGrayFigures* f) {
    if (!f) return IPW_NULL_POINTER;
    if ((type != 1 && type != 2) ||
        ((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst)) & 3) != 0)
        return IPS_BAD_PARAMETER;
    if (((ss | ds) & 3) != 0) return IPW_STRIDE_NOT_4;
    *f = {type, 2, 1, 32, 64, type == 1 ? 256 : 128};
    return IPS_OK;
}

IPErrorCode ipBinToGrayCreate(IPWState* st, int32_t type, int32_t ss, int32_t ds, int32_t width,
                              const uint8_t* table, int32_t ww, int32_t wh, BinToGrayContext** slot) {
    if (type != 1 && type != 2) return IP_FAIL(st, IPW_BAD_REDUCTION);
    if (!window_ok(ww, wh)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (((ss | ds) & 3) != 0) return IP_FAIL(st, IPW_STRIDE_NOT_4);
    if (!table || !slot) return IP_FAIL(st, IPW_NULL_POINTER);
    auto* c = static_cast<BinToGrayContext*>(state_calloc(st, AllocSet::general, 1, sizeof(BinToGrayContext)));
    if (!c) return IP_FAIL(st, IPS_NO_MEMORY);
    c->type = type;
    c->width = width;
    c->srcStride = ss;
    c->dstStride = ds;
    c->lastMask = ~0u << ((32 - width % 32) % 32);
    // A group's key holds its columns' bits one after the other; its left window is the
    // top 9 bits and its right the low 9, each read column by column.
    uint8_t by_columns[512];
    for (unsigned bits = 0; bits < 512; ++bits) by_columns[bits] = table[transposed.v[bits]];
    for (unsigned key = 0; key < 4096; ++key) {
        const unsigned left = by_columns[key >> 3], right = by_columns[key & 511];
        if (type == 1)
            c->pair1[key] = static_cast<uint16_t>(left << 8 | right);
        else
            c->pair2[key] = static_cast<uint8_t>((left + right) >> 2);
    }
    std::memcpy(const_cast<uint8_t*>(grey_table(c)), table, 512);
    derive_split(const_cast<uint8_t*>(grey_table(c)));
    *slot = c;
    return IPS_OK;
}

IPErrorCode ipBinToGrayFree(IPWState* st, BinToGrayContext** slot) {
    if (!slot) return IPW_NULL_POINTER;
    state_free(st, AllocSet::general, *slot);
    *slot = nullptr;
    return IPS_OK;
}

IPErrorCode ipBinToGrayRowType1(const BinToGrayContext* c, const void* above, const void* row,
                                const void* below, void* dst) {
    bin_to_gray_row1(c, above, row, below, dst, bin_to_gray_blocks());
    return IPS_OK;
}

IPErrorCode ipBinToGrayRowType2First(const BinToGrayContext* c, const void* above,
                                     const void* row, const void* below, void* dst) {
    bin_to_gray_row2(c, above, row, below, dst, false, bin_to_gray_blocks());
    return IPS_OK;
}

IPErrorCode ipBinToGrayRowType2Second(const BinToGrayContext* c, const void* above,
                                      const void* row, const void* below, void* dst) {
    bin_to_gray_row2(c, above, row, below, dst, true, bin_to_gray_blocks());
    return IPS_OK;
}

IPErrorCode ipBinToGrayBandRows(IPWState*, BandRecord* records, intptr_t, intptr_t, void* user) {
    const auto* c = static_cast<const BinToGrayContext*>(user);
    const BandRecord& s = records[0];
    const BandRecord& d = records[1];
    // The source record starts one row above and one word left of the first image pixel.
    const auto source_row = [&](intptr_t r) {
        return static_cast<const unsigned char*>(s.data) + (r + 1) * s.stride + 4;
    };
    for (intptr_t k = 0; k < d.rows; ++k) {
        void* out = static_cast<unsigned char*>(d.data) + k * d.stride;
        if (c->type == 1) {
            ipBinToGrayRowType1(c, source_row(k - 1), source_row(k), source_row(k + 1), out);
        } else {
            ipBinToGrayRowType2First(c, source_row(2 * k - 1), source_row(2 * k), source_row(2 * k + 1), out);
            ipBinToGrayRowType2Second(c, source_row(2 * k), source_row(2 * k + 1), source_row(2 * k + 2), out);
        }
    }
    return IPS_OK;
}

IPErrorCode ipBinToGrayRun(IPWState* st, int32_t type, void* dst, int32_t ds, const void* src,
                           int32_t ss, int32_t width, int32_t rows, int32_t ww, int32_t wh,
                           const uint8_t* table) {
    BinToGrayFigures f{};
    if (const IPErrorCode rc = ipBinToGrayQuery(src, dst, type, ss, ds, &f)) return IP_FAIL(st, rc);
    if (width < 0 || rows < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const intptr_t out_rows = rows / type;
    const intptr_t out_bits = intptr_t{width} * 8 / type;
    BandRequest req[2] = {};
    req[0] = {4, 32, 8, 64, width, (intptr_t{width} + 7) / 8, type, type, 1, 1, out_rows * type,
              out_rows * type, static_cast<unsigned char*>(const_cast<void*>(src)) - ss - 4, ss, 1, 0, 0};
    req[1] = {f.outputBitsPerSourceWord / 8, f.outputBitsPerSourceWord, 0, 0, out_bits, (out_bits + 7) / 8,
              1, 1, 0, 0, out_rows, out_rows, dst, ds, 1, 1, 1};
    BandDescriptor desc[2] = {};
    if (const IPErrorCode rc = ipSetupBands(st, req, desc, 2)) return IP_FAIL(st, rc);
    BinToGrayContext* context = nullptr;
    if (const IPErrorCode rc = ipBinToGrayCreate(st, type, ss, ds, width, table, ww, wh, &context))
        return IP_FAIL(st, rc);
    // The two band records sit from the first 32-byte boundary of the work area (their
    // pointer-sized fields make them 64 bytes each here, past a 96-byte area).
    const state_ptr<unsigned char> work(
        static_cast<unsigned char*>(state_malloc(st, AllocSet::general, 2 * sizeof(BandRecord) + 32)),
        {st, AllocSet::general});
    void* cache = nullptr;
    IPErrorCode rc = work ? ipGetBandCache(st, &cache) : IPS_NO_MEMORY;
    if (rc == IPS_OK) {
        auto* records = reinterpret_cast<BandRecord*>((reinterpret_cast<uintptr_t>(work.get()) + 31) & ~uintptr_t{31});
        rc = ipRunBands(st, desc, cache, 2, records, ipBinToGrayBandRows, context);
        ipReleaseBandCache(st, cache);
    }
    ipBinToGrayFree(st, &context);
    return rc == IPS_OK ? rc : IP_FAIL(st, rc);
}

IPErrorCode ipBinToGray(IPWState* st, int32_t type, void* dst, int32_t ds, const void* src,
                        int32_t sfw, int32_t framed_rows, int32_t ss, int32_t ww, int32_t wh,
                        const uint8_t* table) {
    auto* d = static_cast<unsigned char*>(dst) + 32 * intptr_t{ds} + 32;
    const auto* s = static_cast<const unsigned char*>(src) + 32 * intptr_t{ss} + 4;
    return ipBinToGrayRun(st, type, d, ds, s, ss, sfw - 64, framed_rows - 64, ww, wh, table);
}

}  // extern "C"
