// Conversion between pixel types (JbtImage_convert and its promotion engine imPromote).
//
// A constant table gives every pair of unpacked types its promotion flag, scale, offset
// and converter. The converters are one template over (source, target) whose rule is
// chosen at compile time from the two types' kinds: integer grey, float grey, colour,
// bilevel. Type 100 converts through type 5 by packing and unpacking.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "image_internal.h"

namespace imgforge::jbt {
namespace {

// Element type and channel count for each type code; sizeof(E) times ch must equal element_size of
// that code. The primary template has no definition, so instantiating a converter for type 7 would
// not compile.
template <int T> struct Pixel;
template <> struct Pixel<1> { using E = uint8_t; static constexpr int ch = 1; };
template <> struct Pixel<2> { using E = float; static constexpr int ch = 1; };
template <> struct Pixel<3> { using E = uint8_t; static constexpr int ch = 3; };
template <> struct Pixel<4> { using E = double; static constexpr int ch = 1; };
template <> struct Pixel<5> { using E = uint8_t; static constexpr int ch = 1; };
template <> struct Pixel<6> { using E = int32_t; static constexpr int ch = 1; };
template <> struct Pixel<8> { using E = int16_t; static constexpr int ch = 1; };
template <> struct Pixel<9> { using E = float; static constexpr int ch = 3; };

constexpr bool is_float_grey(int t) { return t == 2 || t == 4; }
constexpr bool is_colour(int t) { return t == 3 || t == 9; }

// Truncation toward zero, then the low 32 bits: the rule for float to integer. Exact for
// every double (fmod is); NaN and infinities give 0, so no cast can overflow.
inline uint32_t truncate_low(double v) {
    // fmod of an infinity is NaN, and casting that to an integer would be undefined.
    if (!std::isfinite(v)) return 0;
    // fmod keeps the sign of its first operand, so m lies strictly between -2^32 and 2^32. The
    // next step lifts negatives into the unsigned range: -1.5 truncates to -1 and becomes
    // 4294967295, whose low byte is 255.
    double m = std::fmod(std::trunc(v), 4294967296.0);
    if (m < 0) m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

// An integer value stored as an integer target's low bits.
template <class D>
inline D low_bits(int64_t v) {
    // Keeps the low bits without clamping: 300 becomes 44 as a uint8_t, and 40000 becomes -25536
    // as an int16_t.
    return static_cast<D>(static_cast<std::make_unsigned_t<D>>(static_cast<uint64_t>(v)));
}

// Out-of-range values wrap rather than saturate: 300.7 truncates to 300 and gives 44 for a
// uint8_t.
template <class D>
inline D to_int(double v) {
    return low_bits<D>(truncate_low(v));
}

// scale and offset are read only when the source is type 5. convert is null where no conversion
// exists, and promotion is 1 only for pairs that imPromote accepts directly.
struct Entry {
    int promotion;
    double scale;
    double offset;
    JbtResult (*convert)(const JbtImage*, JbtImage**);
};

// The order of the branches matters, since a pair can fit several: type 5 as source is settled
// first, then type 5 as target, then colour sources, and the plain grey rule takes what is left.
template <int S, int T>
void convert_row(const unsigned char* src_row, unsigned char* dst_row, int32_t width,
                 const Entry& e) {
    using SE = typename Pixel<S>::E;
    using DE = typename Pixel<T>::E;
    const auto* s = reinterpret_cast<const SE*>(src_row);
    auto* d = reinterpret_cast<DE*>(dst_row);
    for (int32_t x = 0; x < width; ++x) {
        const SE* sp = s + x * Pixel<S>::ch;
        DE* dp = d + x * Pixel<T>::ch;
        if constexpr (S == 5) {
            // To a grey level the byte counts as on or off; to a float plane its value.
            const double value = is_float_grey(T) ? static_cast<double>(sp[0]) : (sp[0] != 0);
            // Byte 7 going to type 1 counts as on, so the result is 255 - 255 * 1 = 0, while byte
            // 0 gives 255. Going to type 2, byte 7 stays 7.0.
            DE v;
            if constexpr (std::is_floating_point_v<DE>)
                v = static_cast<DE>(e.offset + e.scale * value);
            else
                v = low_bits<DE>(static_cast<int64_t>(e.offset) +
                                 static_cast<int64_t>(e.scale) * static_cast<int64_t>(value));
            for (int c = 0; c < Pixel<T>::ch; ++c) dp[c] = v;
        } else if constexpr (T == 5) {
            // A colour pixel counts as zero only when all three channels are zero.
            bool zero = true;
            for (int c = 0; c < Pixel<S>::ch; ++c) zero = zero && sp[c] == 0;
            // Float grey maps nonzero to 1, while the other types map zero, which is black, to 1.
            // This mirrors the type 5 source rule, where float planes take the byte value and
            // levels are inverted.
            if constexpr (is_float_grey(S))
                dp[0] = zero ? 0 : 1;
            else
                dp[0] = zero ? 1 : 0;
        } else if constexpr (is_colour(S) && !is_colour(T)) {
            // The usual luma weights for red, green and blue. Pure red (255, 0, 0) gives 76.245,
            // which a float target keeps and an integer target cuts to 76.
            double g = 0.299 * static_cast<double>(sp[0]) + 0.587 * static_cast<double>(sp[1]) +
                       0.114 * static_cast<double>(sp[2]);
            if constexpr (std::is_floating_point_v<DE>)
                dp[0] = static_cast<DE>(g);
            else
                dp[0] = to_int<DE>(g);
        } else if constexpr (is_colour(S) && is_colour(T)) {
            // Widening bytes to float is exact. The other way each channel is truncated and
            // wrapped, so 256.0 becomes 0 and -1.0 becomes 255.
            for (int c = 0; c < 3; ++c) {
                if constexpr (std::is_floating_point_v<DE>)
                    dp[c] = static_cast<DE>(sp[c]);
                else
                    dp[c] = to_int<DE>(static_cast<double>(sp[c]));
            }
        } else if constexpr (T == 9 && (S == 4 || S == 6)) {
            // These two go through 8 bits first: a double by truncation, an int32 by its
            // low byte taken as unsigned.
            uint8_t b;
            // Both cases wrap into a byte: a double of 300.0 ends as 44.0 in every channel, and an
            // int32 of -1 as 255.0.
            if constexpr (S == 4)
                b = to_int<uint8_t>(sp[0]);
            else
                b = low_bits<uint8_t>(sp[0]);
            for (int c = 0; c < 3; ++c) dp[c] = static_cast<float>(b);
        } else {
            // Grey to grey or grey to colour (the value in every channel).
            DE v;
            // Integers pass through int64_t, which preserves the sign when widening: an int16 of
            // -1 stays -1 in type 6 and becomes 255 in type 1.
            if constexpr (std::is_floating_point_v<DE>)
                v = static_cast<DE>(sp[0]);
            else if constexpr (std::is_floating_point_v<SE>)
                v = to_int<DE>(static_cast<double>(sp[0]));
            else
                v = low_bits<DE>(static_cast<int64_t>(sp[0]));
            for (int c = 0; c < Pixel<T>::ch; ++c) dp[c] = v;
        }
    }
}

// Declared ahead because the dependency is circular: convert_image looks up its entry in the
// table, and the table holds pointers to convert_image.
const Entry& entry_of(uint32_t s, uint32_t t);

template <int S, int T>
JbtResult convert_image(const JbtImage* src, JbtImage** out) {
    const JbtImageHeader& h = src->h;
    JbtImage* dst = nullptr;
    // The uninitialised buffer is filled completely by convert_row. Source and result may have
    // different strides, so rows are matched by index.
    JbtResult r = make_image(h.state, T | JBT_IMAGE_UNINIT, h.width, h.height, h.xOffset,
                             h.yOffset, false, &dst);
    if (r != JBT_OK) return r;
    const Entry& e = entry_of(S, T);
    // A zero dimension gives a result without rows, and there is nothing to convert.
    if (dst->rows)
        for (int32_t i = 0; i < h.height; ++i)
            convert_row<S, T>(row_of_index(src, i), row_of_index(dst, i), h.width, e);
    *out = dst;
    return JBT_OK;
}

template <int S, int T>
constexpr JbtResult (*converter_of())(const JbtImage*, JbtImage**) {
    // The discarded branch is never instantiated, which keeps codes 0 and 7 from needing a Pixel
    // definition.
    if constexpr (S == T || S == 0 || T == 0 || S == 7 || T == 7)
        return nullptr;
    else
        return convert_image<S, T>;
}

// Promotion flags by [source][target]; from type 5 the bilevel rule's scale and offset.
constexpr bool promotes(int s, int t) {
    // A false here does not mean the pair cannot be converted, only that it is reached through
    // demote instead of directly through imPromote. Type 6 to type 2 is such a pair.
    switch (s) {
        case 1: return t == 2 || t == 3 || t == 4 || t == 6 || t == 8 || t == 9;
        case 2: return t == 4 || t == 9;
        case 3: return t == 9;
        // Also true for targets 0 and 7, but make_entry filters those out before it asks.
        case 5: return t != 5;
        case 6: return t == 4;
        case 8: return t == 2 || t == 4 || t == 6 || t == 9;
        default: return false;
    }
}

template <int S, int T>
constexpr Entry make_entry() {
    // Placeholder entries fill index 0, type 7 and the diagonal, so type codes can index the table
    // directly without remapping.
    if constexpr (S == 0 || T == 0 || S == 7 || T == 7 || S == T) {
        return Entry{0, 1.0, 0.0, nullptr};
    } else {
        // Bilevel to a grey level: black (1) becomes 0, white 255; to a float plane the
        // byte value itself.
        bool level = S == 5 && !is_float_grey(T);
        // The -255 and 255 pair inverts an on/off value; the other entries carry the neutral 1 and
        // 0.
        return Entry{promotes(S, T) ? 1 : 0, level ? -255.0 : 1.0, level ? 255.0 : 0.0,
                     converter_of<S, T>()};
    }
}

template <int S, std::size_t... T>
constexpr std::array<Entry, 10> make_row(std::index_sequence<T...>) {
    return {make_entry<S, static_cast<int>(T)>()...};
}

template <std::size_t... S>
constexpr std::array<std::array<Entry, 10>, 10> make_table(std::index_sequence<S...>) {
    return {make_row<static_cast<int>(S)>(std::make_index_sequence<10>{})...};
}

// Evaluated at compile time, so it needs no initialisation at run time.
constexpr std::array<std::array<Entry, 10>, 10> conversion_table =
    make_table(std::make_index_sequence<10>{});

// Does no bounds check: both codes must be below 10, so a packed type has to be ruled out before
// the call.
const Entry& entry_of(uint32_t s, uint32_t t) { return conversion_table[s][t]; }

// Accepts 7 as well. Its entries have no promotion flag and no converter, so it is turned away by
// those.
bool in_table(uint32_t code) { return code >= 1 && code <= 9; }

// Type 100 to a zero-filled type 5; empty words are skipped whole.
JbtResult unpack(const JbtImage* src, JbtImage** out) {
    const JbtImageHeader& h = src->h;
    JbtImage* dst = nullptr;
    // Requested without the uninitialised flag, because the loop below writes nothing for an
    // all-zero word and depends on the bytes already being 0.
    JbtResult r = make_image(h.state, JBT_IMAGE_BILEVEL, h.width, h.height, h.xOffset,
                             h.yOffset, false, &dst);
    if (r != JBT_OK) return r;
    int64_t words = packed_words(h.width);
    for (int32_t i = 0; dst->rows && i < h.height; ++i) {
        const uint32_t* s = reinterpret_cast<const uint32_t*>(row_of_index(src, i));
        unsigned char* d = row_of_index(dst, i);
        for (int64_t w = 0; w < words; ++w) {
            uint32_t v = s[w];
            if (v == 0) continue;
            int64_t x0 = w * 32;
            // The last word may be partly used: at width 40 the second word supplies only 8
            // pixels.
            int64_t n = std::min<int64_t>(32, h.width - x0);
            // The leftmost pixel sits in the highest bit of the word, so b = 0 reads bit 31.
            for (int64_t b = 0; b < n; ++b) d[x0 + b] = static_cast<unsigned char>((v >> (31 - b)) & 1u);
        }
    }
    *out = dst;
    return JBT_OK;
}

// Type 5 to type 100; bits past the width are 0.
JbtResult pack(const JbtImage* src, JbtImage** out) {
    const JbtImageHeader& h = src->h;
    JbtImage* dst = nullptr;
    // Every word of every row is assigned below, so zeroing first would be wasted work.
    JbtResult r = make_image(h.state, JBT_IMAGE_PACKED | JBT_IMAGE_UNINIT, h.width, h.height,
                             h.xOffset, h.yOffset, false, &dst);
    if (r != JBT_OK) return r;
    int64_t words = packed_words(h.width);
    for (int32_t i = 0; dst->rows && i < h.height; ++i) {
        const unsigned char* s = row_of_index(src, i);
        uint32_t* d = reinterpret_cast<uint32_t*>(row_of_index(dst, i));
        for (int64_t w = 0; w < words; ++w) {
            int64_t x0 = w * 32;
            int64_t n = std::min<int64_t>(32, h.width - x0);
            uint32_t v = 0;
            // Any nonzero byte sets its bit, not just 1. At width 40 the second word fills bits 31
            // to 24 and the lower 24 stay 0.
            for (int64_t b = 0; b < n; ++b) v |= static_cast<uint32_t>(s[x0 + b] != 0) << (31 - b);
            d[w] = v;
        }
    }
    *out = dst;
    return JBT_OK;
}

// Any pair of known types through the table's converters, type 100 through type 5.
JbtResult demote(const JbtImage* image, uint32_t t, JbtImage** out) {
    uint32_t s = image->h.type;
    const JbtState* st = image->h.state;
    // This cannot recurse without end: imPromote swaps the packed side for a type 5 image, and the
    // conversion it then asks for has no packed type left.
    if (s == JBT_IMAGE_PACKED || t == JBT_IMAGE_PACKED) return imPromote(image, t, out);
    const Entry& e = entry_of(s, t);
    // Type 7 and equal types have no converter.
    if (!e.convert) return report(st, JBT_ERR_BAD_ARGUMENT);
    JbtResult r = e.convert(image, out);
    // Whatever code the converter failed with, the caller sees a reported JBT_ERR_NULL_POINTER.
    return r == JBT_OK ? r : report(st, JBT_ERR_NULL_POINTER);
}

}  // namespace

JbtResult imPromote(const JbtImage* image, uint32_t target, JbtImage** out) {
    if (!image || !out) return JBT_ERR_ASSERT;
    uint32_t s = image->h.type;
    const JbtState* st = image->h.state;
    if (s == JBT_IMAGE_PACKED) {
        // JbtImage_convert answers equal types with a duplicate before it gets here, so only a
        // direct call can ask for this.
        if (target == JBT_IMAGE_PACKED) return JBT_ERR_ASSERT;
        JbtImage* bytes = nullptr;
        if (unpack(image, &bytes) != JBT_OK) return report(st, JBT_ERR_NULL_POINTER);
        // The intermediate image is already the answer, so ownership passes to the caller instead
        // of it being freed.
        if (target == JBT_IMAGE_BILEVEL) {
            *out = bytes;
            return JBT_OK;
        }
        JbtResult r = JbtImage_convert(bytes, target, out);
        // Freed on success and failure alike. The result is always a separate image, since the
        // target is not type 5 at this point.
        JbtImage_free(bytes);
        return r;
    }
    if (target == JBT_IMAGE_PACKED) {
        if (s == JBT_IMAGE_BILEVEL)
            return pack(image, out) == JBT_OK ? JBT_OK : report(st, JBT_ERR_NULL_POINTER);
        JbtImage* bytes = nullptr;
        // Any other source is reduced to type 5 first. A type 7 source fails here, and that code
        // is returned as it is.
        JbtResult r = JbtImage_convert(image, JBT_IMAGE_BILEVEL, &bytes);
        if (r != JBT_OK) return r;
        r = pack(bytes, out);
        JbtImage_free(bytes);
        return r == JBT_OK ? JBT_OK : report(st, JBT_ERR_NULL_POINTER);
    }
    // The range tests must come first, because entry_of indexes the table unchecked.
    if (!in_table(s) || !in_table(target) || !entry_of(s, target).promotion)
        return report_text(st, JBT_ERR_CONSISTENCY, "non-promotion request made to imPromote()",
                           JBT_ERR_CONSISTENCY);
    // convert needs no null test: make_entry sets the promotion flag only on entries that also
    // have a converter.
    JbtResult r = entry_of(s, target).convert(image, out);
    return r == JBT_OK ? r : report(st, JBT_ERR_NULL_POINTER);
}

// Covers table pairs only, so it is false for any packed type even though imPromote handles
// packing and unpacking.
bool is_promotion(uint32_t s, uint32_t t) {
    return in_table(s) && in_table(t) && entry_of(s, t).promotion;
}

}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtImage_convert(const JbtImage* image, uint32_t target, JbtImage** out) {
    if (!image || !out) return JBT_ERR_ASSERT;
    uint32_t s = image->h.type;
    const JbtState* st = image->h.state;
    if (!known_type(s) || !known_type(target)) return report(st, JBT_ERR_BAD_ARGUMENT);
    // Comes before the word test, so a JBT_IMAGE_WORD image can still be duplicated although it
    // converts to nothing else. The comment is not carried over.
    if (s == target) return JbtImage_dup(image, 0, out);
    if (s == JBT_IMAGE_WORD || target == JBT_IMAGE_WORD) return report(st, JBT_ERR_BAD_ARGUMENT);
    if (s != JBT_IMAGE_PACKED && target != JBT_IMAGE_PACKED) {
        // Both routes run the same table converter; imPromote merely insists on the promotion
        // flag.
        if (entry_of(s, target).promotion) return imPromote(image, target, out);
        return demote(image, target, out);
    }
    if (s == JBT_IMAGE_BILEVEL || target == JBT_IMAGE_BILEVEL) return imPromote(image, target, out);
    // One side is packed and the other is not type 5, so demote hands it to imPromote, which goes
    // by way of type 5. From packed to type 1, a set bit becomes byte 1 and then level 0, and a
    // clear bit becomes 255.
    return demote(image, target, out);
}

}  // extern "C"
