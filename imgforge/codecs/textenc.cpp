// The text encodings of byte streams: "ascii85" (the Ascii85 of PostScript and PDF, with
// its "z" group and "~>" end marker) and "asciiarmor" (Base16, or Base64 with the RFC 4648
// alphabet and "=" padding), each coding an image stream or, with "decode:", removing one
// level of the encoding. Exports the init points QEngAscii85 and QEngAsciiArmor.
//
// Both run on the single-chunk shape through the stream-coder kit (codecs/stream_coder.h),
// which records the encoding on the header's compression stack. The coder is a resumable
// machine: the group being gathered, its count, the output column and what was made but
// found no room (at most one group's characters and line feeds, or one group's bytes)
// stay in the record between calls, so a group may span chunks on either side. Between
// groups long runs of whole groups go from input to output through lookup tables and, for
// Ascii85 on a vector unit, blocks of groups a vector each (encode_run, decode_run); the
// machine takes up where a run stops: at a cut group, white space, a mark or a fault.
#include "qeng_textenc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "codecs/stream_coder.h"
#include "core/byteorder.h"
#include "core/headers/compression_data.h"
#include "core/headers/layout.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "qeng_argv.h"
#include "qeng_compdata.h"
#include "qeng_state.h"
#include "textenc_a85.h"

namespace imgforge::textenc {
namespace {

using opkit::refuse;

enum class Kind { ascii85, base16, base64 };

constexpr char b16_digits[] = "0123456789ABCDEF";
constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decode table values besides the digit values.
constexpr std::int8_t invalid = -1, skipped = -2, pad_mark = -3;

struct DecodeTable {
    std::int8_t v[128];
};

// Bytes 0 to 127 of an alphabet: tab, line feed, carriage return and space are skipped;
// every byte of 128 or more is invalid (the table is not asked).
constexpr DecodeTable make_table(Kind kind) {
    DecodeTable t{};
    for (auto& e : t.v) e = invalid;
    t.v[int('\t')] = t.v[int('\n')] = t.v[int('\r')] = t.v[int(' ')] = skipped;
    if (kind == Kind::base16) {
        for (int k = 0; k < 16; ++k) t.v[int(b16_digits[k])] = std::int8_t(k);
        for (int k = 10; k < 16; ++k) t.v['a' + k - 10] = std::int8_t(k);
    } else {
        for (int k = 0; k < 64; ++k) t.v[int(b64_alphabet[k])] = std::int8_t(k);
        t.v[int('=')] = pad_mark;
    }
    return t;
}
constexpr DecodeTable b16_table = make_table(Kind::base16);
constexpr DecodeTable b64_table = make_table(Kind::base64);

// The runs below code two characters per lookup: the pair tables hold both characters of a
// byte (Base16) or of 12 bits (Base64), first character in the low byte, stored little-endian
// so they land in order. The Base64 digit tables hold each character's value already shifted
// to its place in the group, and a bit above the group's 24 for anything that is not a digit,
// so one OR of four lookups both assembles the group and flags it.
template <std::size_t N>
struct PairTable {
    std::uint16_t v[N];
};
constexpr PairTable<256> make_b16_pairs() {
    PairTable<256> t{};
    for (int k = 0; k < 256; ++k) t.v[k] = std::uint16_t(b16_digits[k >> 4] | b16_digits[k & 15] << 8);
    return t;
}
constexpr PairTable<4096> make_b64_pairs() {
    PairTable<4096> t{};
    for (int k = 0; k < 4096; ++k) t.v[k] = std::uint16_t(b64_alphabet[k >> 6] | b64_alphabet[k & 63] << 8);
    return t;
}
constexpr PairTable<256> b16_pairs = make_b16_pairs();
constexpr PairTable<4096> b64_pairs = make_b64_pairs();

constexpr std::uint32_t not_digit = 1u << 24;
struct PlacedDigits {
    std::uint32_t v[4][256];
};
constexpr PlacedDigits make_b64_placed() {
    PlacedDigits t{};
    for (int place = 0; place < 4; ++place)
        for (int c = 0; c < 256; ++c) {
            const int d = c < 128 ? b64_table.v[c] : invalid;
            t.v[place][c] = d < 0 ? not_digit : std::uint32_t(d) << (18 - 6 * place);
        }
    return t;
}
constexpr PlacedDigits b64_placed = make_b64_placed();
// Base16: the high digit's value shifted by 4, the low digit's as it is, 256 for a non-digit.
struct HexDigits {
    std::uint16_t hi[256], lo[256];
};
constexpr HexDigits make_b16_placed() {
    HexDigits t{};
    for (int c = 0; c < 256; ++c) {
        const int d = c < 128 ? b16_table.v[c] : invalid;
        t.hi[c] = std::uint16_t(d < 0 ? 256 : d << 4);
        t.lo[c] = std::uint16_t(d < 0 ? 256 : d);
    }
    return t;
}
constexpr HexDigits b16_placed = make_b16_placed();

// Ascii85 splits a group at 85^2: the two low digits are one pair lookup, the next two
// another, the first digit what is left. Decoding adds each digit's value already
// multiplied by its power of 85; a non-digit adds a value past 32 bits, as a group past
// 0xFFFFFFFF does, so one comparison refuses both to the byte machine.
constexpr std::uint32_t a85_square = 85 * 85;
constexpr PairTable<a85_square> make_a85_pairs() {
    PairTable<a85_square> t{};
    for (std::uint32_t k = 0; k < a85_square; ++k) t.v[k] = std::uint16_t(('!' + k / 85) | ('!' + k % 85) << 8);
    return t;
}
constexpr PairTable<a85_square> a85_pairs = make_a85_pairs();
struct A85Digits {
    std::uint64_t v[5][256];
};
constexpr A85Digits make_a85_placed() {
    A85Digits t{};
    std::uint64_t power = 1;
    for (int place = 4; place >= 0; --place, power *= 85)
        for (int c = 0; c < 256; ++c)
            t.v[place][c] = c >= '!' && c <= 'u' ? std::uint64_t(c - '!') * power : std::uint64_t{1} << 40;
    return t;
}
constexpr A85Digits a85_placed = make_a85_placed();

}  // namespace

namespace a85 {
namespace {

// The five characters of a group, first in the low byte; a zero group's "z" alone.
inline std::uint64_t group_chars(std::uint32_t v) {
    const std::uint32_t high = v / a85_square;
    const std::uint64_t c = std::uint64_t('!' + high / a85_square) |
                            std::uint64_t(a85_pairs.v[high % a85_square]) << 8 |
                            std::uint64_t(a85_pairs.v[v % a85_square]) << 24;
    return v == 0 ? std::uint64_t{'z'} : c;
}

// Groups while dst has eight bytes of room, each by one eight-byte store whatever its
// length: the next group's store writes over what lies past it.
inline void encode_stored(const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t dst_n,
                          Coded& r, std::size_t groups = SIZE_MAX) {
    for (; groups > 0 && src_n - r.used >= 4 && dst_n - r.produced >= 8; r.used += 4, --groups) {
        const std::uint32_t v = load_be32(src + r.used);
        store_le64(dst + r.produced, group_chars(v));
        r.produced += v == 0 ? 1 : 5;
    }
}

// The wide kernels hold a group in each 32-bit lane and take its digits by multiply-high:
// v / 85^2 from a 64-bit product (exact for every 32-bit v), that quotient by 85^2 in single
// precision from 2 q + 1 (the half step keeps the truncation off exact multiples), and both
// remainders, below 85^2, split by 85 side by side in 16-bit halves. A block holding a zero
// group goes to the scalar stores; one of zero groups only is its row of "z".
#if defined(__x86_64__) || defined(__i386__)
constexpr std::uint64_t by_square = 2434904643;  // ceil(2^44 / 85^2)
constexpr std::uint16_t by_85 = 49345;           // ceil(2^22 / 85)

__attribute__((target("avx2"))) void encode_avx2(const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst,
                                                 std::size_t dst_n, Coded& r) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                          11, 10, 9, 8, 15, 14, 13, 12);
    // Four groups' 20 characters from each 128-bit lane: its first 16 from the digit words
    // (-1 takes nothing), the last four the fourth group's tail word as it is.
    const __m256i from_tail = _mm256_setr_epi8(-1, 0, 1, 2, 3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1, -1, 0, 1, 2, 3,
                                               -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1);
    const __m256i from_head = _mm256_setr_epi8(0, -1, -1, -1, -1, 4, -1, -1, -1, -1, 8, -1, -1, -1, -1, 12, 0, -1, -1,
                                               -1, -1, 4, -1, -1, -1, -1, 8, -1, -1, -1, -1, 12);
    const __m256i magic = _mm256_set1_epi64x(std::int64_t(by_square)), one = _mm256_set1_epi32(1);
    const __m256i square16 = _mm256_set1_epi16(std::int16_t(a85_square)), square32 = _mm256_set1_epi32(a85_square);
    const __m256i reciprocal = _mm256_set1_epi16(std::int16_t(by_85)), k85 = _mm256_set1_epi16(85);
    const __m256i bang = _mm256_set1_epi8('!');
    const __m256 inverse = _mm256_set1_ps(1.0f / float(2 * a85_square));
    // A block of zero groups makes 8 characters, one holding some makes up to 40 and the
    // scalar stores 3 past them.
    while (src_n - r.used >= 32 && dst_n - r.produced >= 48) {
        const __m256i v = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + r.used)), swap);
        const int zero = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, _mm256_setzero_si256())));
        if (zero == 0xFF) {
            std::memset(dst + r.produced, 'z', 8);
            r.used += 32;
            r.produced += 8;
            continue;
        }
        if (zero != 0) {
            encode_stored(src, src_n, dst, dst_n, r, 8);
            continue;
        }
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(v, magic), 44);
        const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), magic), 12);
        const __m256i hi = _mm256_blend_epi32(even, odd, 0xAA);
        const __m256i lo = _mm256_sub_epi16(v, _mm256_mullo_epi16(hi, square16));
        const __m256i first = _mm256_cvttps_epi32(
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(hi, hi), one)), inverse));
        const __m256i mid = _mm256_sub_epi32(hi, _mm256_madd_epi16(first, square32));
        const __m256i pairs = _mm256_blend_epi16(mid, _mm256_slli_epi32(lo, 16), 0xAA);
        const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(pairs, reciprocal), 6);
        const __m256i rest = _mm256_sub_epi16(pairs, _mm256_mullo_epi16(q, k85));
        const __m256i tail = _mm256_add_epi8(_mm256_or_si256(q, _mm256_slli_epi16(rest, 8)), bang);
        const __m256i head = _mm256_add_epi8(first, bang);
        const __m256i out = _mm256_or_si256(_mm256_shuffle_epi8(tail, from_tail), _mm256_shuffle_epi8(head, from_head));
        std::uint8_t* d = dst + r.produced;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(out));
        store_le32(d + 16, std::uint32_t(_mm256_extract_epi32(tail, 3)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 20), _mm256_extracti128_si256(out, 1));
        store_le32(d + 36, std::uint32_t(_mm256_extract_epi32(tail, 7)));
        r.used += 32;
        r.produced += 40;
    }
}

// The byte permutes: each group's bytes reversed, and the 80 characters of 16 groups, byte
// k of the tail words or 64 + k of the head words (the first 64, then the last 16).
struct WideIndices {
    alignas(64) std::uint8_t swap[64], low[64], high[64];
};
constexpr WideIndices make_wide_indices() {
    WideIndices t{};
    for (int j = 0; j < 64; ++j) t.swap[j] = std::uint8_t((j & ~3) + 3 - (j & 3));
    for (int j = 0; j < 80; ++j) {
        const int g = j / 5, p = j % 5;
        (j < 64 ? t.low[j] : t.high[j - 64]) = std::uint8_t(p == 0 ? 64 + 4 * g : 4 * g + p - 1);
    }
    return t;
}
constexpr WideIndices wide_indices = make_wide_indices();

// GCC 12 takes the undefined registers inside its own AVX-512 intrinsics for uninitialised.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void encode_avx512(const std::uint8_t* src, std::size_t src_n,
                                                                          std::uint8_t* dst, std::size_t dst_n,
                                                                          Coded& r) {
    const __m512i swap = _mm512_load_si512(wide_indices.swap), low = _mm512_load_si512(wide_indices.low),
                  high = _mm512_load_si512(wide_indices.high);
    const __m512i magic = _mm512_set1_epi64(std::int64_t(by_square)), one = _mm512_set1_epi32(1);
    const __m512i square16 = _mm512_set1_epi16(std::int16_t(a85_square)), square32 = _mm512_set1_epi32(a85_square);
    const __m512i reciprocal = _mm512_set1_epi16(std::int16_t(by_85)), k85 = _mm512_set1_epi16(85);
    const __m512i bang = _mm512_set1_epi8('!');
    const __m512 inverse = _mm512_set1_ps(1.0f / float(2 * a85_square));
    while (src_n - r.used >= 64 && dst_n - r.produced >= 88) {
        const __m512i v = _mm512_shuffle_epi8(_mm512_loadu_si512(src + r.used), swap);
        const __mmask16 zero = _mm512_cmpeq_epi32_mask(v, _mm512_setzero_si512());
        if (zero == 0xFFFF) {
            std::memset(dst + r.produced, 'z', 16);
            r.used += 64;
            r.produced += 16;
            continue;
        }
        if (zero != 0) {
            encode_stored(src, src_n, dst, dst_n, r, 16);
            continue;
        }
        const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(v, magic), 44);
        const __m512i odd = _mm512_srli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(v, 32), magic), 12);
        const __m512i hi = _mm512_mask_blend_epi32(0xAAAA, even, odd);
        const __m512i lo = _mm512_sub_epi16(v, _mm512_mullo_epi16(hi, square16));
        const __m512i first = _mm512_cvttps_epi32(
            _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_add_epi32(hi, hi), one)), inverse));
        const __m512i mid = _mm512_sub_epi32(hi, _mm512_madd_epi16(first, square32));
        const __m512i pairs = _mm512_mask_blend_epi16(0xAAAAAAAA, mid, _mm512_slli_epi32(lo, 16));
        const __m512i q = _mm512_srli_epi16(_mm512_mulhi_epu16(pairs, reciprocal), 6);
        const __m512i rest = _mm512_sub_epi16(pairs, _mm512_mullo_epi16(q, k85));
        const __m512i tail = _mm512_add_epi8(_mm512_or_si512(q, _mm512_slli_epi16(rest, 8)), bang);
        const __m512i head = _mm512_add_epi8(first, bang);
        std::uint8_t* d = dst + r.produced;
        _mm512_storeu_si512(d, _mm512_permutex2var_epi8(tail, low, head));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 64),
                         _mm512_castsi512_si128(_mm512_permutex2var_epi8(tail, high, head)));
        r.used += 64;
        r.produced += 80;
    }
}
#pragma GCC diagnostic pop

#endif

}  // namespace

bool usable(Unit unit) {
    switch (unit) {
    case Unit::avx512:
        return convpipe::ip::byte_permute_usable();
    case Unit::avx2:
        return convpipe::ip::avx2_usable();
    default:
        return true;
    }
}

Unit chosen_unit() { return convpipe::ip::kernel_unit(); }

Coded encode_groups(const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t dst_n, Unit unit) {
    Coded r;
#if defined(__x86_64__) || defined(__i386__)
    if (unit == Unit::avx512) encode_avx512(src, src_n, dst, dst_n, r);
    if (unit != Unit::scalar) encode_avx2(src, src_n, dst, dst_n, r);
#else
    (void)unit;
#endif
    encode_stored(src, src_n, dst, dst_n, r);
    // The last groups within the room exactly.
    while (src_n - r.used >= 4) {
        const std::uint32_t v = load_be32(src + r.used);
        if (v == 0 && dst_n > r.produced) {
            dst[r.produced++] = 'z';
        } else if (v != 0 && dst_n - r.produced >= 5) {
            const std::uint64_t c = group_chars(v);
            store_le32(dst + r.produced, std::uint32_t(c));
            dst[r.produced + 4] = std::uint8_t(c >> 32);
            r.produced += 5;
        } else {
            break;
        }
        r.used += 4;
    }
    return r;
}

}  // namespace a85

namespace {

struct Machine {
    Kind kind;
    bool decode;
    int line_length;      // encoding: a line feed after every that many characters; 0 none
    std::uint64_t group;  // the group so far (Ascii85 digits reach 85^5 - 1, above 32 bits)
    int count;            // bytes (encoding) or digits (decoding) in the group
    int column;           // encoding: characters on the current line
    bool after_mark;      // decoding: "~" (Ascii85) or "=" in a group's third place seen
    bool ended;           // the stream's end is made (encoding) or read (decoding)
    bool failed;
    std::uint64_t limit;  // decoding to a raster: the bytes its lines hold; 0 no limit
    std::uint64_t made;   // bytes written of this image
    // Made but not yet written for want of room; 16 holds the largest: an Ascii85 group of
    // five characters each followed by a line feed.
    std::uint8_t pending[16];
    unsigned pending_at, pending_n;
};

void restart(Machine& m) {
    m.group = 0;
    m.count = m.column = 0;
    m.after_mark = m.ended = m.failed = false;
    m.pending_at = m.pending_n = 0;
    m.made = 0;
}

void put(Machine& m, char c, bool may_break) {
    m.pending[m.pending_n++] = std::uint8_t(c);
    if (may_break && m.line_length > 0 && ++m.column == m.line_length) {
        m.pending[m.pending_n++] = '\n';
        m.column = 0;
    }
}

// The first n + 1 characters of an Ascii85 group of n bytes (1 to 4) in m.group, zero bytes
// after them.
void put_a85(Machine& m, int n) {
    std::uint32_t v = std::uint32_t(m.group << (8 * (4 - n)));
    char chars[5];
    for (int k = 4; k >= 0; --k) {
        chars[k] = char('!' + v % 85);
        v /= 85;
    }
    for (int k = 0; k <= n; ++k) put(m, chars[k], true);
}

void encode_byte(Machine& m, std::uint8_t c) {
    m.group = m.group << 8 | c;
    ++m.count;
    switch (m.kind) {
    case Kind::base16:
        put(m, b16_digits[c >> 4], true);
        put(m, b16_digits[c & 15], true);
        m.group = 0;
        m.count = 0;
        return;
    case Kind::ascii85:
        if (m.count < 4) return;
        if (m.group == 0)
            put(m, 'z', true);
        else
            put_a85(m, 4);
        break;
    case Kind::base64:
        if (m.count < 3) return;
        for (int shift = 18; shift >= 0; shift -= 6) put(m, b64_alphabet[m.group >> shift & 63], true);
        break;
    }
    m.group = 0;
    m.count = 0;
}

// The rest of the input's last group and the end marks; lines break inside the last
// Ascii85 group, never in the end marker or the Base64 padding group.
void encode_end(Machine& m) {
    if (m.kind == Kind::ascii85) {
        if (m.count > 0) put_a85(m, m.count);
        put(m, '~', false);
        put(m, '>', false);
    } else if (m.kind == Kind::base64 && m.count > 0) {
        const std::uint32_t v = std::uint32_t(m.group << (8 * (3 - m.count)));
        put(m, b64_alphabet[v >> 18 & 63], false);
        put(m, b64_alphabet[v >> 12 & 63], false);
        put(m, m.count == 2 ? b64_alphabet[v >> 6 & 63] : '=', false);
        put(m, '=', false);
    }
    m.count = 0;
    m.ended = true;
}

// The n most significant of the group's four (Ascii85) or three (Base64) bytes.
void put_bytes(Machine& m, std::uint32_t v, int bytes, int n) {
    for (int k = 0; k < n; ++k) m.pending[m.pending_n++] = std::uint8_t(v >> (8 * (bytes - 1 - k)));
    m.group = 0;
    m.count = 0;
}

int decode_error(Machine& m, QEngState* st, const char* text, int byte = -1) {
    m.failed = true;
    if (byte >= 0) return fail(st, msg::processing, 0, text, byte);
    return fail(st, msg::processing, 0, "%s", text);
}

// Ascii85 digits of a group of m.count (2 to 5), completed with "u" (84): its first
// m.count - 1 bytes. Five digits can pass 32 bits ("s8W-!" is 0xFFFFFFFF), and such a
// group stands for no bytes.
bool a85_group(Machine& m, QEngState* st) {
    std::uint64_t v = m.group;
    for (int k = m.count; k < 5; ++k) v = v * 85 + 84;
    if (v > 0xFFFFFFFFu) {
        decode_error(m, st, "Badly encoded stream, group value above 0xFFFFFFFF.");
        return false;
    }
    put_bytes(m, std::uint32_t(v), 4, m.count - 1);
    return true;
}

// One encoded byte; false when it is refused (the message set).
bool decode_byte(Machine& m, QEngState* st, std::uint8_t c) {
    if (m.kind == Kind::ascii85) {
        if (m.after_mark) {
            if (c != '>') return decode_error(m, st, "Invalid character after ~ in terminator, ascii %d.", c), false;
            if (m.count > 1 && !a85_group(m, st)) return false;
            m.ended = true;
        } else if (c >= '!' && c <= 'u') {
            m.group = m.group * 85 + (c - '!');
            if (++m.count == 5) return a85_group(m, st);
        } else if (c == 'z') {
            if (m.count != 0)
                return decode_error(m, st, "Badly encoded stream, 'z' found within encoding group."), false;
            put_bytes(m, 0, 4, 4);
        } else if (c == '~') {
            if (m.count == 1) return decode_error(m, st, "Invalid termination group, only one character."), false;
            m.after_mark = true;
        } else if (c != '\t' && c != '\n' && c != '\r' && c != ' ') {
            return decode_error(m, st, "Invalid character in encoded stream, ascii %d.", c), false;
        }
        return true;
    }
    const DecodeTable& t = m.kind == Kind::base16 ? b16_table : b64_table;
    const int v = c < 128 ? t.v[c] : invalid;
    if (v == skipped) return true;
    if (m.after_mark) {
        // "=" in the third place: only the second "=" may follow.
        if (v != pad_mark)
            return decode_error(m, st, "Incorrectly terminated stream, characters after the =."), false;
        put_bytes(m, std::uint32_t(m.group << 12), 3, 1);
        m.ended = true;
        return true;
    }
    if (v == invalid) return decode_error(m, st, "Invalid character in encoded stream."), false;
    if (v == pad_mark) {
        if (m.count < 2) return decode_error(m, st, "Incorrectly terminated stream."), false;
        if (m.count == 2) {
            m.after_mark = true;
        } else {
            put_bytes(m, std::uint32_t(m.group << 6), 3, 2);
            m.ended = true;
        }
        return true;
    }
    if (m.kind == Kind::base16) {
        m.group = m.group << 4 | unsigned(v);
        if (++m.count == 2) put_bytes(m, std::uint32_t(m.group), 1, 1);
    } else {
        m.group = m.group << 6 | unsigned(v);
        if (++m.count == 4) put_bytes(m, std::uint32_t(m.group), 3, 3);
    }
    return true;
}

// The input has ended without an end mark: only Ascii85 needs one. A Base64 remnant of 2
// or 3 characters holds 1 or 2 bytes; one character holds none and is refused.
bool decode_end(Machine& m, QEngState* st) {
    const bool incomplete = m.kind == Kind::ascii85 || m.after_mark ||
                            (m.kind == Kind::base16 && m.count != 0) || (m.kind == Kind::base64 && m.count == 1);
    if (incomplete) return decode_error(m, st, "Incorrectly terminated stream."), false;
    if (m.kind == Kind::base64 && m.count > 1)
        put_bytes(m, std::uint32_t(m.group << (6 * (4 - m.count))), 3, m.count - 1);
    m.ended = true;
    return true;
}

struct Run {
    std::size_t used = 0, produced = 0;
};

// Whole groups straight from src to dst while both hold one: the common case of a long
// stream, which the byte machine below then takes up where a group is cut.
Run encode_groups(Kind kind, const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t dst_n) {
    Run r;
    if (kind == Kind::base64) {
        // Six bytes to eight characters from one eight-byte load while eight bytes remain.
        for (; src_n - r.used >= 8 && dst_n - r.produced >= 8; r.used += 6, r.produced += 8) {
            const std::uint64_t v = load_be64(src + r.used);
            const std::uint32_t a = std::uint32_t(v >> 40), b = std::uint32_t(v >> 16) & 0xFFFFFF;
            store_le64(dst + r.produced, std::uint64_t(b64_pairs.v[a >> 12]) | std::uint64_t(b64_pairs.v[a & 0xFFF]) << 16 |
                                             std::uint64_t(b64_pairs.v[b >> 12]) << 32 |
                                             std::uint64_t(b64_pairs.v[b & 0xFFF]) << 48);
        }
        for (; src_n - r.used >= 3 && dst_n - r.produced >= 4; r.used += 3, r.produced += 4) {
            const std::uint32_t v = load_be24(src + r.used);
            store_le32(dst + r.produced, std::uint32_t(b64_pairs.v[v >> 12]) | std::uint32_t(b64_pairs.v[v & 0xFFF]) << 16);
        }
    } else if (kind == Kind::base16) {
        const std::size_t n = std::min(src_n, dst_n / 2);
        for (; r.used < n; ++r.used) store_le16(dst + 2 * r.used, b16_pairs.v[src[r.used]]);
        r.produced = 2 * n;
    } else {
        const a85::Coded c = a85::encode_groups(src, src_n, dst, dst_n);
        r.used = c.used;
        r.produced = c.produced;
    }
    return r;
}

// Whole groups between groups. With line breaks they are coded a block at a time into
// scratch and copied out a line's piece at a time, each line feed where the byte machine
// puts it; a block takes as many characters as leave room for their line feeds.
Run encode_run(Machine& m, const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t dst_n) {
    if (m.count != 0) return Run{};
    if (m.line_length == 0) return encode_groups(m.kind, src, src_n, dst, dst_n);
    Run r;
    const std::size_t length = std::size_t(m.line_length);
    std::uint8_t block[4096];
    for (;;) {
        // From the line's start t characters take t + t / length bytes: the largest t within
        // reach, less the characters already on the line.
        const std::size_t reach = dst_n - r.produced + std::size_t(m.column);
        const std::size_t n = std::min(reach - (reach + 1) / (length + 1) - std::size_t(m.column), sizeof block);
        const Run c = encode_groups(m.kind, src + r.used, src_n - r.used, block, n);
        if (c.produced == 0) return r;
        r.used += c.used;
        for (std::size_t k = 0; k < c.produced;) {
            const std::size_t piece = std::min(length - std::size_t(m.column), c.produced - k);
            std::memcpy(dst + r.produced, block + k, piece);
            r.produced += piece;
            k += piece;
            m.column += int(piece);
            if (m.column == m.line_length) {
                dst[r.produced++] = '\n';
                m.column = 0;
            }
        }
    }
}

// Whole groups of digits only, between groups, within room bytes; anything else (white
// space, marks, a bad byte, a group past 32 bits) is left to the byte machine.
Run decode_run(const Machine& m, const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t room) {
    Run r;
    if (m.count != 0 || m.after_mark) return r;
    if (m.kind == Kind::base64) {
        const auto& t = b64_placed.v;
        for (; src_n - r.used >= 4 && room - r.produced >= 3; r.used += 4, r.produced += 3) {
            const std::uint8_t* g = src + r.used;
            const std::uint32_t v = t[0][g[0]] | t[1][g[1]] | t[2][g[2]] | t[3][g[3]];
            if (v & not_digit) break;
            dst[r.produced] = std::uint8_t(v >> 16);
            dst[r.produced + 1] = std::uint8_t(v >> 8);
            dst[r.produced + 2] = std::uint8_t(v);
        }
    } else if (m.kind == Kind::base16) {
        for (; src_n - r.used >= 2 && room > r.produced; r.used += 2, ++r.produced) {
            const unsigned v = unsigned(b16_placed.hi[src[r.used]]) | b16_placed.lo[src[r.used + 1]];
            if (v > 255) break;
            dst[r.produced] = std::uint8_t(v);
        }
    } else {
        const auto& t = a85_placed.v;
        for (; src_n - r.used >= 5 && room - r.produced >= 4; r.used += 5, r.produced += 4) {
            const std::uint8_t* g = src + r.used;
            const std::uint64_t v = t[0][g[0]] + t[1][g[1]] + t[2][g[2]] + t[3][g[3]] + t[4][g[4]];
            if (v > 0xFFFFFFFFu) break;
            store_be32(dst + r.produced, std::uint32_t(v));
        }
    }
    return r;
}

// Moves what src and dst allow: pending output first, then input a byte at a time, each
// byte's output going to pending, so a call may stop anywhere and the next go on.
codecop::Step code_step(Machine& m, QEngState* st, const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst,
                        std::size_t dst_n, bool last) {
    codecop::Step s;
    std::size_t made_before = 0;
    if (m.failed) {
        s.status = -1;
        return s;
    }
    for (;;) {
        if (m.limit != 0 && m.pending_at < m.pending_n && m.made + (m.pending_n - m.pending_at) > m.limit) {
            // Whatever room the output chunk has past the raster, these bytes belong to no line.
            decode_error(m, st, "Encoded data continue past the image's end.");
            s.status = -1;
            return s;
        }
        while (m.pending_at < m.pending_n && s.produced < dst_n) dst[s.produced++] = m.pending[m.pending_at++];
        m.made += s.produced - made_before;
        made_before = s.produced;
        if (m.pending_at < m.pending_n) return s;  // no room for the rest
        m.pending_at = m.pending_n = 0;
        if (m.ended) {
            s.status = 1;
            return s;
        }
        if (m.pending_n == 0 && s.used < src_n) {
            std::size_t room = dst_n - s.produced;
            if (m.limit != 0 && m.limit - m.made < room) room = std::size_t(m.limit - m.made);
            const Run r = m.decode ? decode_run(m, src + s.used, src_n - s.used, dst + s.produced, room)
                                   : encode_run(m, src + s.used, src_n - s.used, dst + s.produced, room);
            s.used += r.used;
            s.produced += r.produced;
            m.made += r.produced;
            made_before = s.produced;
        }
        if (s.used < src_n) {
            const std::uint8_t c = src[s.used++];
            if (!m.decode) {
                encode_byte(m, c);
            } else if (!decode_byte(m, st, c)) {
                s.status = -1;
                return s;
            }
        } else if (!last) {
            return s;
        } else if (!m.decode) {
            encode_end(m);
        } else if (!decode_end(m, st)) {
            s.status = -1;
            return s;
        }
    }
}

struct TextOp {
    opkit::OpHead head;
    codecop::Stack comp;
    codecop::Sides sides;
    Machine machine;
};

TextOp& op_of(QEBase* b) {
    return opkit::op_of<TextOp>(b);
}

// Each image is a stream of its own.
int end_image(QEBase* b, int) {
    TextOp& op = op_of(b);
    codecop::restart(op.sides);
    restart(op.machine);
    return 1;
}

int work(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    TextOp& op = op_of(b);
    return codecop::move_stream(b, op.sides, in, ni, out, no, "Encoded data continue past the image's end.",
                                [&](const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst,
                                    std::size_t dst_n, bool last) {
                                    return code_step(op.machine, &b->state, src, src_n, dst, dst_n, last);
                                });
}

const char* const ascii85_args[] = {"input:h", "decode:", "linelength:i", nullptr};
const char* const asciiarmor_args[] = {"decode:", "method:s", "linelength:i", "input:h", nullptr};
const char* const codec_categories[] = {"codec", nullptr};

// The set-up both share once the arguments are bound: kind is Ascii85, or for asciiarmor
// the method's (decoding takes it from the stack).
int start(TextOp& op, Kind kind, bool decode, bool has_length, int line_length, int has_input, void* input,
          const char* method) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->workCallback.scisco = work;
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    if (has_length && line_length < 0) return refuse(st, msg::arguments, "The line length must not be negative.");
    const int opened = codecop::open_coder(st, op.head, op.comp.slot(), op.sides, in);
    if (opened != 1) return opened;
    if (decode) {
        int code = 0;
        if (QEngPopCompressionData(op.comp.get(), &code, nullptr) != 1)
            return refuse(st, msg::input_format, "Error removing compression information.");
        if (kind == Kind::ascii85) {
            if (code != QENG_COMP_ASCII85) return refuse(st, msg::input_format, "Input is not compressed with Ascii85.");
        } else if (code == QENG_COMP_BASE16 || code == QENG_COMP_BASE64) {
            kind = code == QENG_COMP_BASE16 ? Kind::base16 : Kind::base64;
        } else {
            return refuse(st, msg::input_format, "Input is not encoded with a format supported by AsciiArmor.");
        }
    } else {
        int code = QENG_COMP_ASCII85;
        if (kind != Kind::ascii85) {
            if (method == nullptr || ascii_iequal(method, "base64")) {
                kind = Kind::base64;
                code = QENG_COMP_BASE64;
            } else if (ascii_iequal(method, "base16") || ascii_iequal(method, "hex")) {
                kind = Kind::base16;
                code = QENG_COMP_BASE16;
            } else {
                return refuse(st, msg::arguments,
                              "Unsupported encoding method, only base16, hex and base64 are allowed.");
            }
        }
        if (QEngPushCompressionData(op.comp.get(), code, nullptr) != 1)
            return imgforge::compdata::push_failed(st);
    }
    Machine& m = op.machine;
    m.kind = kind;
    m.decode = decode;
    m.line_length = has_length ? line_length : 0;
    restart(m);
    const int r = codecop::start_coder(op.head, op.comp.get(), op.sides, in);
    if (decode && op.sides.out_lines_expected != 0)
        m.limit = op.sides.out_lines_expected * op.sides.out_line_bytes;
    return r;
}

int init_ascii85(TextOp& op, QEngArgv argv) {
    int has_input = 0, decode = 0, has_length = 0, length = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, ascii85_args, {{&has_input, &input}, {&decode}, {&has_length, &length}}) != 1)
        return refuse(&op.head.base.state, msg::arguments, "Error parsing arguments.");
    return start(op, Kind::ascii85, decode != 0, has_length != 0, length, has_input, input, nullptr);
}

int init_asciiarmor(TextOp& op, QEngArgv argv) {
    int decode = 0, has_method = 0, has_length = 0, length = 0, has_input = 0;
    opkit::Text method;
    void* input = nullptr;
    if (opkit::parse_args(argv, asciiarmor_args,
                          {{&decode}, {&has_method, &method}, {&has_length, &length}, {&has_input, &input}}) != 1)
        return refuse(&op.head.base.state, msg::arguments, "Error parsing arguments.");
    return start(op, Kind::base64, decode != 0, has_length != 0, length, has_input, input,
                 has_method ? method.get() : nullptr);
}

}  // namespace

extern "C" IMGFORGE_API int QEngAscii85(QEngArgv argv, QEngState** state) {
    return opkit::run_op<TextOp>(state, "ascii85", opkit::Hooks{nullptr, end_image},
                                 [&](TextOp& op) { return init_ascii85(op, argv); });
}

extern "C" IMGFORGE_API int QEngAsciiArmor(QEngArgv argv, QEngState** state) {
    return opkit::run_op<TextOp>(state, "asciiarmor", opkit::Hooks{nullptr, end_image},
                                 [&](TextOp& op) { return init_asciiarmor(op, argv); });
}

extern const QEngFuncDesc ascii85_descriptor =
    opkit::Describe("ascii85", "QEngAscii85", QEngAscii85)
        .args(ascii85_args)
        .synchronous(false)
        .about("ascii85 text encoding compression-decompression", "file://${QE_RELEASE}/doc/xml/qeng/ascii85.xml")
        .categories(codec_categories);

extern const QEngFuncDesc asciiarmor_descriptor =
    opkit::Describe("asciiarmor", "QEngAsciiArmor", QEngAsciiArmor)
        .args(asciiarmor_args)
        .synchronous(false)
        .about("base16/base64 text encoding compression-decompression",
               "file://${QE_RELEASE}/doc/xml/qeng/ascii85.xml")
        .categories(codec_categories);

}  // namespace imgforge::textenc
