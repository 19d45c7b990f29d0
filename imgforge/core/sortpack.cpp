// Sorting, sample packing and printable data (qeng_sortpack.h): QEngQSort, QEngPackBits,
// QEngUnpackBits, QEngPDataEncode, QEngPDataDecode.
//
// The quicksort takes its pivot as the median of the first, middle and last elements and
// stops both scans on elements equal to it, so sorted, reversed and all-equal arrays split
// evenly; it recurses into the smaller part and loops on the larger, so the stack holds
// at most log2(n) frames.
#include "qeng_sortpack.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "core/memory.h"
#include "core/messages.h"
#include "qeng_memory.h"

namespace imgforge {
namespace {

// Holds three independent tools: an in-place quicksort, a packer for fixed-width integers and a
// printf-like text codec for binary data. Sorter carries the element size, comparison and
// one-element scratch buffer through the recursion. Packing and unpacking mirror each other
// through a bit accumulator filled from the low end, so both must use the same width and count.
// The text encoder and decoder walk a template in step with their variable arguments, and a pair
// of calls matches only when the template is the same.
struct Sorter {
    std::size_t size;
    void* user;
    QEngQSortCompare compare;
    unsigned char* temp;

    unsigned char* at(unsigned char* base, std::size_t i) const { return base + i * size; }
    int cmp(const unsigned char* a, const unsigned char* b) const { return compare(a, b, user); }
    void swap(unsigned char* a, unsigned char* b) const {
        // memcpy must not be given overlapping ranges, and partition may ask to swap the pivot
        // with itself.
        if (a == b) return;
        std::memcpy(temp, a, size);
        std::memcpy(a, b, size);
        std::memcpy(b, temp, size);
    }

    // Moves the median of three to the last place, where the partition takes its pivot.
    void choose_pivot(unsigned char* base, std::size_t n) const {
        // With two elements the last one serves as the pivot as it is.
        if (n < 3) return;
        unsigned char* a = base;
        unsigned char* m = at(base, n / 2);
        unsigned char* z = at(base, n - 1);
        // The first two steps leave the smallest of the three at a; the third puts the smaller of
        // the other two at z. For 3, 1, 2 the order becomes 1, 3, 2, and the pivot is 2.
        if (cmp(m, a) < 0) swap(m, a);
        if (cmp(z, a) < 0) swap(z, a);
        if (cmp(m, z) < 0) swap(m, z);  // z is now the median of the three
    }

    // The pivot's final place; smaller elements before it, larger ones after it.
    std::size_t partition(unsigned char* base, std::size_t n) const {
        unsigned char* pivot = at(base, n - 1);
        // j starts on the pivot's own slot and is lowered before each comparison, so the pivot
        // stays out of the exchanges until its final swap.
        std::size_t i = 0, j = n - 1;
        for (;;) {
            // Both scans stop on the pivot's equals: the pivot bounds the first, index 0
            // (tested) the second.
            while (cmp(at(base, i), pivot) < 0) ++i;
            while (j > 0) {
                --j;
                if (cmp(at(base, j), pivot) <= 0) break;
            }
            if (i >= j) break;
            swap(at(base, i), at(base, j));
            ++i;
        }
        // At this point everything before i is no larger than the pivot and the element at i is no
        // smaller, so exchanging it with the pivot puts the pivot in its final place.
        swap(at(base, i), pivot);
        return i;
    }

    void sort(unsigned char* base, std::size_t n) const {
        while (n > 1) {
            choose_pivot(base, n);
            // The pivot is left out of both parts, so each pass shrinks the work by at least one
            // element and the loop must end.
            const std::size_t p = partition(base, n);
            const std::size_t left = p, right = n - p - 1;
            if (left < right) {
                sort(base, left);
                base = at(base, p + 1);
                n = right;
            } else {
                sort(at(base, p + 1), right);
                n = left;
            }
        }
    }
};

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    // strchr also matches the terminating null, which would give 64, a value outside the six-bit
    // range; hence the separate test. '=' and characters outside the alphabet count as 0.
    const char* p = c != '\0' ? std::strchr(b64_alphabet, c) : nullptr;
    return p != nullptr ? int(p - b64_alphabet) : 0;
}

// Writes s as Base64 at dst; the number of characters written.
int b64_encode(const unsigned char* s, std::size_t len, char* dst) {
    // Writes no terminator, and needs 4 * (len / 3) + 4 characters at dst: 4 for an empty string,
    // 8 for both 3 and 4 bytes.
    int out = 0;
    std::size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indexes, highest first.
        // "Man" is 0x4D616E, giving 19, 22, 5 and 46, or "TWFu".
        const unsigned v = unsigned(s[i]) << 16 | unsigned(s[i + 1]) << 8 | s[i + 2];
        for (int k = 3; k >= 0; --k) dst[out++] = b64_alphabet[(v >> (6 * k)) & 63];
    }
    const std::size_t rest = len - i;
    if (rest == 0) {
        // An "=" ends every field, so a parser knows where the string stops.
        for (int k = 0; k < 4; ++k) dst[out++] = '=';
    } else {
        // Missing bytes count as zero bits. A single "M" gives indexes 19 and 16 and is written as
        // "TQ==".
        const unsigned v = unsigned(s[i]) << 16 | (rest == 2 ? unsigned(s[i + 1]) << 8 : 0u);
        dst[out++] = b64_alphabet[(v >> 18) & 63];
        dst[out++] = b64_alphabet[(v >> 12) & 63];
        dst[out++] = rest == 2 ? b64_alphabet[(v >> 6) & 63] : '=';
        dst[out++] = '=';
    }
    return out;
}

// Reads exactly width hexadecimal field characters; false at the end of the source.
bool hex_field(const char*& s, int width, unsigned long& value) {
    value = 0;
    bool digits = true;
    for (int k = 0; k < width; ++k) {
        const char c = s[k];
        // Tested before the digit check so that the scan never passes the terminator, even after a
        // bad character. On failure s has not moved.
        if (c == '\0') return false;
        if (!digits) continue;
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // A bad character ends the number but not the field: with width 4, "1g2a" gives 1 and all
        // four characters are still consumed.
        if (d < 0) digits = false;
        else value = value * 16 + unsigned(d);
    }
    s += width;
    return true;
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

// Invalid arguments and arrays of fewer than two elements return without a call to compare.
// Elements that compare equal may change their relative order.
IMGFORGE_API void QEngQSort(void* base, size_t count, size_t size, void* userData, QEngQSortCompare compare) {
    if (base == nullptr || count < 2 || size == 0 || compare == nullptr) return;
    // One scratch element serves the whole sort, because a swap is finished before any other
    // begins.
    engine_ptr<unsigned char> temp{static_cast<unsigned char*>(qeng_internal_malloc(size))};
    if (!temp) {
        // The interface has no result, and a caller that goes on with an unsorted array
        // gives wrong answers without a word: say so where the engine's errors go.
        print_error(msg::allocation, "QEngQSort: no memory for a %zu-byte element; %zu elements left unsorted\n",
                    size, count);
        return;
    }
    const Sorter s{size, userData, compare, temp.get()};
    s.sort(static_cast<unsigned char*>(base), count);
}

// Returns the position just past the last byte written, or null for a width it does not handle,
// such as 0 or 17. dst must be large enough: widths up to 8 round up to whole bytes, widths 9 to
// 15 to whole 16-bit words.
IMGFORGE_API unsigned char* QEngPackBits(const int32_t* src, unsigned char* dst, int bits, size_t count) {
    if (src == nullptr || dst == nullptr) return nullptr;
    if (bits >= 1 && bits <= 7) {
        unsigned acc = 0, held = 0;
        for (size_t i = 0; i < count; ++i) {
            // The mask keeps only the low bits, so -1 at width 3 is stored as 7. For 5, 2, 7 at
            // width 3 the accumulator becomes 101010111; its top eight bits go out as 0xAB and the
            // bit left over becomes 0x80.
            acc = acc << bits | (unsigned(src[i]) & ((1u << bits) - 1));
            held += unsigned(bits);
            if (held >= 8) {
                held -= 8;
                *dst++ = static_cast<unsigned char>(acc >> held);
            }
        }
        // Leftover bits move to the top of the last byte, where the unpacker looks first.
        if (held > 0) *dst++ = static_cast<unsigned char>(acc << (8 - held));
        return dst;
    }
    if (bits == 8) {
        for (size_t i = 0; i < count; ++i) *dst++ = static_cast<unsigned char>(src[i]);
        return dst;
    }
    if (bits >= 9 && bits <= 15) {
        std::uint32_t acc = 0;
        unsigned held = 0;
        auto put = [&dst](unsigned w) {
            *dst++ = static_cast<unsigned char>(w);
            *dst++ = static_cast<unsigned char>(w >> 8);
        };
        for (size_t i = 0; i < count; ++i) {
            // Fewer than 16 bits are held before each value is added, so at most 30 are live and
            // 32 suffice. 0xABC and 0xDEF at width 12 form the words 0xABCD and 0xEF00, stored low
            // byte first as CD AB 00 EF.
            acc = acc << bits | (std::uint32_t(src[i]) & ((1u << bits) - 1));
            held += unsigned(bits);
            if (held >= 16) {
                held -= 16;
                put(unsigned(acc >> held) & 0xffffu);
            }
        }
        if (held > 0) put(unsigned(acc << (16 - held)) & 0xffffu);
        return dst;
    }
    auto put32 = [&dst](std::uint32_t w) {
        for (int k = 0; k < 4; ++k) *dst++ = static_cast<unsigned char>(w >> (8 * k));
    };
    if (bits == 16) {
        for (size_t i = 0; i < count; ++i) {
            *dst++ = static_cast<unsigned char>(src[i]);
            *dst++ = static_cast<unsigned char>(std::uint32_t(src[i]) >> 8);
        }
        return dst;
    }
    if (bits == 32 || bits == 64) {
        for (size_t i = 0; i < count; ++i) {
            put32(std::uint32_t(src[i]));
            // The upper half is zero rather than a sign extension, so -1 becomes four 0xFF bytes
            // and four zero bytes.
            if (bits == 64) put32(0);
        }
        return dst;
    }
    return nullptr;
}

// Returns the position just past the last byte read, so consecutive runs can be chained. Widths
// below 32 come back without a sign: -1 packed at width 3 reads as 7.
IMGFORGE_API const unsigned char* QEngUnpackBits(const unsigned char* src, int32_t* dst, int bits, size_t count) {
    if (src == nullptr || dst == nullptr) return nullptr;
    if (bits >= 1 && bits <= 7) {
        unsigned acc = 0, held = 0;
        for (size_t i = 0; i < count; ++i) {
            // Input is fetched only when the held bits do not suffice, so nothing beyond the
            // packed data is read.
            while (held < unsigned(bits)) {
                // At most 14 bits are live here, so cutting the accumulator to 16 loses only bits
                // that were already delivered.
                acc = (acc << 8 | *src++) & 0xffffu;
                held += 8;
            }
            held -= unsigned(bits);
            dst[i] = int32_t((acc >> held) & ((1u << bits) - 1));
        }
        return src;
    }
    if (bits == 8) {
        for (size_t i = 0; i < count; ++i) dst[i] = *src++;
        return src;
    }
    if (bits >= 9 && bits <= 15) {
        std::uint32_t acc = 0;
        unsigned held = 0;
        for (size_t i = 0; i < count; ++i) {
            while (held < unsigned(bits)) {
                const std::uint32_t w = std::uint32_t(src[0]) | std::uint32_t(src[1]) << 8;
                src += 2;
                acc = (acc << 16 | w) & 0xffffffffu;
                held += 16;
            }
            held -= unsigned(bits);
            dst[i] = int32_t((acc >> held) & ((1u << bits) - 1));
        }
        return src;
    }
    auto get32 = [&src]() {
        std::uint32_t w = 0;
        for (int k = 0; k < 4; ++k) w |= std::uint32_t(*src++) << (8 * k);
        return w;
    };
    if (bits == 16) {
        for (size_t i = 0; i < count; ++i, src += 2) dst[i] = int32_t(src[0] | src[1] << 8);
        return src;
    }
    if (bits == 32 || bits == 64) {
        for (size_t i = 0; i < count; ++i) {
            dst[i] = int32_t(get32());
            // The upper half is skipped without a look, so a 64-bit value that does not fit is cut
            // to its low 32 bits.
            if (bits == 64) src += 4;
        }
        return src;
    }
    return nullptr;
}

// dst carries no size, so the caller must provide for the whole text and its terminator. As an
// example, "%c:%s" with 10 and "M" writes "0a:TQ==".
IMGFORGE_API int QEngPDataEncode(char* dst, const char* templ, ...) {
    if (dst == nullptr || templ == nullptr) return -1;
    va_list ap;
    va_start(ap, templ);
    int out = 0, result = 0;
    static const char hex[] = "0123456789abcdef";
    for (const char* t = templ; *t != '\0' && result == 0; ++t) {
        if (*t != '%') {
            dst[out++] = *t;
            continue;
        }
        ++t;
        int width = 0;
        switch (*t) {
        case '%': dst[out++] = '%'; break;
        case 'c': width = 2; break;
        case 'h': width = 4; break;
        case 'i': width = 8; break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            // A null string is encoded like an empty one, as "====".
            if (s == nullptr) s = "";
            out += b64_encode(reinterpret_cast<const unsigned char*>(s), std::strlen(s), dst + out);
            break;
        }
        default: result = -1; break;
        }
        if (width > 0) {
            // char and short arguments are promoted to int in a variable argument list, so one
            // fetch serves all three widths. The loop then writes only the low digits: 0x1234
            // under %c gives "34".
            const unsigned v = unsigned(va_arg(ap, int));
            for (int k = width - 1; k >= 0; --k) dst[out++] = hex[(v >> (4 * k)) & 15];
        }
        // A template that ends in a lone '%' leaves t on the terminator, and the loop's own
        // increment would step past it.
        if (*t == '\0') break;
    }
    va_end(ap);
    dst[out] = '\0';
    return result == 0 ? out : -1;
}

// Literal template characters must match exactly. %c, %h and %i each take a pointer to an unsigned
// integer of 1, 2 or 4 bytes, while %s takes a char pointer followed by a size_t capacity. Results
// are stored as they are read, so after a -1 the earlier ones have already been overwritten.
IMGFORGE_API int QEngPDataDecode(const char* src, const char* templ, ...) {
    if (src == nullptr || templ == nullptr) return -1;
    va_list ap;
    va_start(ap, templ);
    const char* s = src;
    int fields = 0;
    bool ok = true;
    for (const char* t = templ; *t != '\0' && ok; ++t) {
        if (*t != '%') {
            ok = *s == *t;
            if (ok) ++s;
            continue;
        }
        ++t;
        unsigned long v = 0;
        switch (*t) {
        case '%':
            ok = *s == '%';
            if (ok) ++s;
            break;
        case 'c':
            ok = hex_field(s, 2, v);
            if (ok) *va_arg(ap, unsigned char*) = static_cast<unsigned char>(v);
            break;
        case 'h':
            ok = hex_field(s, 4, v);
            if (ok) *va_arg(ap, std::uint16_t*) = static_cast<std::uint16_t>(v);
            break;
        case 'i':
            ok = hex_field(s, 8, v);
            if (ok) *va_arg(ap, std::uint32_t*) = static_cast<std::uint32_t>(v);
            break;
        case 's': {
            auto* out = reinterpret_cast<unsigned char*>(va_arg(ap, char*));
            const std::size_t capacity = va_arg(ap, std::size_t);
            std::size_t n = 0;
            ok = out != nullptr && capacity > 0;
            // The tests run left to right and stop at the first null, so a group cut short is
            // never read past its end.
            while (ok && s[0] != '\0' && s[1] != '\0' && s[2] != '\0' && s[3] != '\0') {
                const unsigned v4 = unsigned(b64_value(s[0])) << 18 | unsigned(b64_value(s[1])) << 12 |
                                    unsigned(b64_value(s[2])) << 6 | unsigned(b64_value(s[3]));
                // The padding tells how many bytes a group holds: "TWFu" has 3 and "TQ==" has 1.
                // The closing "====" group also counts as 1 and stores a zero byte, so "Man" needs
                // a capacity of 5 with the terminator.
                const std::size_t take = s[3] != '=' ? 3 : s[2] != '=' ? 2 : 1;
                if (n + take + 1 > capacity) {
                    ok = false;
                    break;
                }
                for (std::size_t k = 0; k < take; ++k) out[n++] = static_cast<unsigned char>(v4 >> (16 - 8 * k));
                // A group ending in '=' closes the field; without this stop, template text behind
                // the string would be decoded as more Base64.
                const bool last = s[3] == '=';
                s += 4;
                if (last) break;
            }
            if (ok) out[n] = '\0';
            break;
        }
        default: ok = false; break;
        }
        if (ok && *t != '%') ++fields;
        if (*t == '\0') break;
    }
    va_end(ap);
    return ok ? int(s - src) + fields : -1;
}

}  // extern "C"
