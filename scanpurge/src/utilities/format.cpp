// The printf-style formatter of CYString::FormatV and OrvelUtilities::formatString: UTF-16
// formats with the Windows meanings of the conversions, written into a bounded buffer, and
// the estimate that sizes FormatV's buffer before it formats.
//
// One parser reads a conversion for both passes, so the estimate always consumes the same
// argument slots the formatting pass reads: "%s" after "%E" reads its own slot. Numbers go
// through the C library's narrow formatter (the program never sets a locale, so they are
// the "C" locale's) and are widened; texts and characters are handled here.
#include "format.h"

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace scanpurge::format {

namespace {

// A width or precision above this is taken as this: the buffer is sized from them, and no
// message needs more.
constexpr int max_field = 1 << 20;

enum class Size { none, h, l, i64, i32, iptr };

struct Conversion {
    bool minus = false, plus = false, zero = false, space = false, hash = false;
    int width = 0;
    int precision = 0;
    bool has_precision = false;
    Size size = Size::none;
    WCHAR conv = 0;  // 0: the format ended inside the conversion
};

struct Args {
    va_list ap;
    explicit Args(va_list src) { va_copy(ap, src); }
    ~Args() { va_end(ap); }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
};

// Units before the terminator. Messages carry texts of hundreds of units, so they are
// searched eight at a time in aligned 16-byte blocks: an aligned block never crosses a
// page, so the bytes it reads past the terminator are mapped, though not the text's; the
// address sanitizer is told not to count them.
__attribute__((no_sanitize_address)) size_t text_units(const WCHAR* s) {
#ifdef __SSE2__
    const uintptr_t start = reinterpret_cast<uintptr_t>(s);
    if ((start & 1) == 0) {
        const __m128i zero = _mm_setzero_si128();
        const auto* block = reinterpret_cast<const __m128i*>(start & ~uintptr_t(15));
        // Units of the first block that lie before s do not count.
        unsigned found = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), zero))) &
                         (~0u << (start & 15));
        while (found == 0)
            found = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(++block), zero)));
        return (reinterpret_cast<uintptr_t>(block) + unsigned(__builtin_ctz(found)) - start) / 2;
    }
#endif
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

bool is_digit(WCHAR c) { return c >= u'0' && c <= u'9'; }

int read_number(const WCHAR*& p) {
    long v = 0;
    while (is_digit(*p)) {
        if (v < max_field) v = v * 10 + (*p - u'0');
        ++p;
    }
    return int(std::min<long>(v, max_field));
}

int field(int v) { return std::min(v < 0 ? -v : v, max_field); }

// Reads one conversion after its '%'; returns the position after the conversion letter,
// or at the terminator when the format ends first.
const WCHAR* parse(const WCHAR* p, Args& a, Conversion& s, int* hash_count) {
    bool star_width = false;
    for (;; ++p) {
        const WCHAR c = *p;
        if (c == u'-') s.minus = true;
        else if (c == u'+') s.plus = true;
        else if (c == u'0') s.zero = true;
        else if (c == u' ') s.space = true;
        else if (c == u'#') { s.hash = true; if (hash_count) ++*hash_count; }
        else if (c == u'*') {
            const int w = va_arg(a.ap, int);
            if (w < 0) s.minus = true;
            s.width = field(w);
            star_width = true;
        } else break;
    }
    if (*p == 0) return p;
    if (!star_width || s.width == 0) {
        if (is_digit(*p)) s.width = read_number(p);
    }
    if (*p == u'.') {
        ++p;
        s.has_precision = true;
        if (*p == u'*') {
            const int v = va_arg(a.ap, int);
            // A negative precision counts as none, as in C.
            if (v < 0) s.has_precision = false;
            s.precision = v < 0 ? 0 : field(v);
            ++p;
        } else {
            s.precision = read_number(p);
        }
    }
    if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') { s.size = Size::i64; p += 3; }
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') { s.size = Size::i32; p += 3; }
    else if (*p == u'h') { s.size = Size::h; ++p; }
    else if (*p == u'l') { s.size = Size::l; ++p; }
    else if (*p == u'I') { s.size = Size::iptr; ++p; }
    else if (*p == u'F' || *p == u'L' || *p == u'N') ++p;
    if (*p == 0) return p;
    s.conv = *p;
    return p + 1;
}

bool is_integer(WCHAR c) {
    return c == u'd' || c == u'i' || c == u'o' || c == u'u' || c == u'x' || c == u'X';
}
bool is_double(WCHAR c) {
    return c == u'e' || c == u'E' || c == u'f' || c == u'g' || c == u'G' || c == u'a' || c == u'A';
}
// "%s" and "%c" are wide and "%S" and "%C" ANSI, unless 'h' (ANSI) or 'l' (wide) says.
bool ansi_text(const Conversion& s) {
    if (s.size == Size::h) return true;
    if (s.size == Size::l) return false;
    return s.conv == u'S' || s.conv == u'C';
}

struct Sink {
    WCHAR* dst;
    size_t cap;
    size_t n = 0;
    size_t first_zero = SIZE_MAX;  // where a "%c" of 0 ends the text
    void put(WCHAR c) {
        if (c == 0 && first_zero == SIZE_MAX) first_zero = n;
        if (n + 1 < cap) dst[n] = c;
        ++n;
    }
    void put(const WCHAR* s, size_t len) {
        if (n + 1 < cap) std::memcpy(dst + n, s, std::min(len, cap - 1 - n) * sizeof(WCHAR));
        n += len;
    }
    void pad(size_t count, WCHAR c = u' ') {
        for (size_t i = 0; i < count && n + 1 < cap; ++i) dst[n + i] = c;
        n += count;
    }
    void ascii(const char* s, size_t len) {
        const size_t room = n + 1 < cap ? std::min(len, cap - 1 - n) : 0;
        for (size_t i = 0; i < room; ++i) dst[n + i] = WCHAR(static_cast<unsigned char>(s[i]));
        n += len;
    }
};

void put_padded(Sink& out, const Conversion& s, const WCHAR* text, size_t len) {
    const size_t w = size_t(s.width);
    if (!s.minus && w > len) out.pad(w - len, s.zero ? u'0' : u' ');
    out.put(text, len);
    if (s.minus && w > len) out.pad(w - len);
}

// The narrow conversion of a number with the conversion's flags, width and precision.
std::string narrow_format(const Conversion& s, const char* length, char conv) {
    std::string f = "%";
    if (s.minus) f += '-';
    if (s.plus) f += '+';
    if (s.zero) f += '0';
    if (s.space) f += ' ';
    if (s.hash) f += '#';
    if (s.width > 0) f += std::to_string(s.width);
    if (s.has_precision) f += "." + std::to_string(s.precision);
    f += length;
    f += conv;
    return f;
}

template <class T>
void put_number(Sink& out, const std::string& format, T value) {
    char small[80];
    const int n = std::snprintf(small, sizeof small, format.c_str(), value);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        out.ascii(small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format.c_str(), value);
    out.ascii(big.data(), size_t(n));
}

// An integer as C's printf writes it: precision as the least digits (none for a zero of
// precision 0), the sign or "0x" prefix, then '0' or blank padding to the width.
void put_integer_value(Sink& out, const Conversion& s, bool is_signed, bool negative, uint64_t magnitude) {
    const char conv = char(s.conv);
    const unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
    const char* digit_set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    size_t n = 0;
    for (uint64_t v = magnitude; v != 0; v /= base) digits[n++] = digit_set[v % base];
    size_t least = s.has_precision ? size_t(s.precision) : 1;
    if (conv == 'o' && s.hash && (n == 0 || least <= n)) least = std::max(least, n + 1);
    char prefix[2];
    size_t prefix_len = 0;
    if (is_signed) {
        if (negative) prefix[prefix_len++] = '-';
        else if (s.plus) prefix[prefix_len++] = '+';
        else if (s.space) prefix[prefix_len++] = ' ';
    } else if (base == 16 && s.hash && magnitude != 0) {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = conv;
    }
    const size_t zeros = least > n ? least - n : 0;
    const size_t body = prefix_len + zeros + n;
    const size_t width = size_t(s.width);
    const size_t pad = width > body ? width - body : 0;
    const bool zero_pad = s.zero && !s.minus && !s.has_precision;
    if (!s.minus && !zero_pad) out.pad(pad);
    out.ascii(prefix, prefix_len);
    if (zero_pad) out.pad(pad, u'0');
    out.pad(zeros, u'0');
    while (n > 0) out.put(WCHAR(digits[--n]));
    if (s.minus) out.pad(pad);
}

void put_integer(Sink& out, const Conversion& s, Args& a) {
    const bool is_signed = s.conv == u'd' || s.conv == u'i';
    int64_t sv = 0;
    uint64_t uv = 0;
    switch (s.size) {
    case Size::i64:
        if (is_signed) sv = va_arg(a.ap, int64_t);
        else uv = va_arg(a.ap, uint64_t);
        break;
    case Size::iptr:
        if (is_signed) sv = va_arg(a.ap, intptr_t);
        else uv = va_arg(a.ap, uintptr_t);
        break;
    case Size::h:
        if (is_signed) sv = short(va_arg(a.ap, int));
        else uv = uint16_t(va_arg(a.ap, unsigned));
        break;
    default:  // a Windows long is 32 bits, so "%ld" reads an int slot
        if (is_signed) sv = va_arg(a.ap, int);
        else uv = va_arg(a.ap, unsigned);
        break;
    }
    if (is_signed) {
        const bool negative = sv < 0;
        uv = negative ? uint64_t(0) - uint64_t(sv) : uint64_t(sv);
        put_integer_value(out, s, true, negative, uv);
    } else {
        put_integer_value(out, s, false, false, uv);
    }
}

void put_text(Sink& out, const Conversion& s, Args& a, const TextLengths* lengths, size_t& wide_index) {
    static const WCHAR null_text[] = u"(null)";
    std::u16string converted;
    const WCHAR* text;
    size_t len;
    if (ansi_text(s)) {
        const char* t = va_arg(a.ap, const char*);
        if (t == nullptr) {
            text = null_text;
            len = 6;
        } else {
            const int bytes = int(std::strlen(t));
            converted.resize(size_t(bytes));
            const int units = bytes == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, t, bytes, converted.data(), bytes);
            converted.resize(size_t(units > 0 ? units : 0));
            text = converted.data();
            len = converted.size();
        }
    } else {
        text = va_arg(a.ap, const WCHAR*);
        const size_t k = wide_index++;
        if (text == nullptr) {
            text = null_text;
            len = 6;
        } else {
            len = lengths != nullptr && k < lengths->count ? lengths->units[k] : text_units(text);
        }
    }
    if (s.has_precision) len = std::min(len, size_t(s.precision));
    put_padded(out, s, text, len);
}

void put_char(Sink& out, const Conversion& s, Args& a) {
    const int v = va_arg(a.ap, int);
    WCHAR c = WCHAR(v);
    if (ansi_text(s)) {
        const char b = char(v);
        WCHAR w = 0;
        c = b == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, &b, 1, &w, 1) == 1 ? w : u'?';
    }
    const size_t w = size_t(s.width);
    if (!s.minus && w > 1) out.pad(w - 1, s.zero ? u'0' : u' ');
    out.put(c);
    if (s.minus && w > 1) out.pad(w - 1);
}

// Length of the estimate of one conversion, per its kind.
int64_t estimate_item(const Conversion& s, Args& a, TextLengths* lengths) {
    const int64_t wp = int64_t(s.width) + s.precision;
    const WCHAR c = s.conv;
    int64_t item = 0;
    if (c == u'c' || c == u'C' || c == u's' || c == u'S') {
        if (c == u'c' || c == u'C') {
            (void)va_arg(a.ap, int);
            item = 2;
        } else if (ansi_text(s)) {
            const char* t = va_arg(a.ap, const char*);
            item = t == nullptr ? 6 : std::max<int64_t>(1, int64_t(std::strlen(t)));
        } else {
            const WCHAR* t = va_arg(a.ap, const WCHAR*);
            const size_t len = t == nullptr ? 0 : text_units(t);
            if (lengths != nullptr && lengths->count < std::size(lengths->units)) lengths->units[lengths->count++] = len;
            item = t == nullptr ? 6 : std::max<int64_t>(1, int64_t(len));
        }
        if (s.precision != 0 && item >= s.precision) item = s.precision;
        return std::max<int64_t>(item, s.width);
    }
    if (is_integer(c)) {
        if (s.size == Size::i64) (void)va_arg(a.ap, int64_t);
        else if (s.size == Size::iptr) (void)va_arg(a.ap, intptr_t);
        else (void)va_arg(a.ap, int);
        return std::max<int64_t>(32, wp);
    }
    if (c == u'p') {
        (void)va_arg(a.ap, void*);
        return std::max<int64_t>(32, wp);
    }
    if (c == u'f') {
        const double v = va_arg(a.ap, double);
        const int n = std::snprintf(nullptr, 0, "%*.*f", s.width, s.precision + 6, v);
        return std::max(n, 0);
    }
    if (is_double(c)) {
        (void)va_arg(a.ap, double);
        return std::max<int64_t>(128, wp);
    }
    if (c == u'n') (void)va_arg(a.ap, void*);
    return 0;
}

}  // namespace

int estimate_units(const WCHAR* format, va_list args, TextLengths* lengths) {
    if (format == nullptr) return 0;
    Args a(args);
    int64_t total = 0;
    const WCHAR* p = format;
    while (*p != 0 && total < max_field * int64_t(16)) {
        if (*p != u'%') {
            ++total;
            ++p;
            continue;
        }
        if (p[1] == u'%') {
            ++total;
            p += 2;
            continue;
        }
        Conversion s;
        int hashes = 0;
        p = parse(p + 1, a, s, &hashes);
        total += 2 * hashes;
        if (s.conv == 0) break;
        total += estimate_item(s, a, lengths);
    }
    return int(std::min<int64_t>(total, max_field * int64_t(16)));
}

size_t format_into(WCHAR* dst, size_t cap, const WCHAR* format, va_list args, const TextLengths* lengths,
                   size_t* text_units) {
    Sink out{dst, cap};
    size_t wide_index = 0;
    if (format != nullptr) {
        Args a(args);
        const WCHAR* p = format;
        while (*p != 0) {
            if (*p != u'%') {
                const WCHAR* run = p;
                while (*p != 0 && *p != u'%') ++p;
                out.put(run, size_t(p - run));
                continue;
            }
            if (p[1] == u'%') {
                out.put(u'%');
                p += 2;
                continue;
            }
            Conversion s;
            p = parse(p + 1, a, s, nullptr);
            const WCHAR c = s.conv;
            if (c == 0) break;  // a lone '%' at the end is dropped
            if (c == u's' || c == u'S') put_text(out, s, a, lengths, wide_index);
            else if (c == u'c' || c == u'C') put_char(out, s, a);
            else if (is_integer(c)) put_integer(out, s, a);
            else if (is_double(c)) put_number(out, narrow_format(s, "", char(c)), va_arg(a.ap, double));
            else if (c == u'p') {
                Conversion hex = s;
                hex.conv = u'X';
                hex.has_precision = true;
                hex.precision = int(2 * sizeof(void*));
                put_integer_value(out, hex, false, false, uint64_t(uintptr_t(va_arg(a.ap, void*))));
            } else if (c == u'n') {
                (void)va_arg(a.ap, void*);  // never written through: a format must not store into memory
            } else {
                out.put(c);
            }
        }
    }
    const size_t written = cap > 0 ? std::min(out.n, cap - 1) : 0;
    if (cap > 0) dst[written] = 0;
    if (text_units != nullptr) *text_units = std::min(written, out.first_zero);
    return out.n;
}

namespace {

// One conversion of a message insert, with the argument it takes.
struct Insert {
    std::u16string conversion;  // "%" and the text between the '!'s
    enum Kind { none, word, iptr, wide, i64, real } kind = none;
    intptr_t w = 0;
    int64_t q = 0;
    double d = 0;
};

Insert::Kind kind_of(const std::u16string& conversion) {
    const WCHAR c = conversion.back();
    if (conversion.find(u"I64") != std::u16string::npos) return Insert::i64;
    if (conversion.find(u'I') != std::u16string::npos && conversion.find(u"I32") == std::u16string::npos)
        return Insert::iptr;
    if (is_double(c)) return Insert::real;
    if (c == u's' || c == u'S' || c == u'p') return Insert::wide;
    if (is_integer(c) || c == u'c' || c == u'C') return Insert::word;
    return Insert::none;
}

std::u16string format_insert(const Insert& in) {
    WCHAR small[64];
    auto run = [&](WCHAR* dst, size_t cap, ...) {
        va_list args;
        va_start(args, cap);
        const size_t n = format_into(dst, cap, in.conversion.c_str(), args);
        va_end(args);
        return n;
    };
    auto once = [&](WCHAR* dst, size_t cap) {
        switch (in.kind) {
        case Insert::wide: return run(dst, cap, reinterpret_cast<const void*>(in.w));
        case Insert::iptr: return run(dst, cap, in.w);
        case Insert::i64: return run(dst, cap, in.q);
        case Insert::real: return run(dst, cap, in.d);
        default: return run(dst, cap, int(in.w));
        }
    };
    const size_t n = once(small, std::size(small));
    if (n < std::size(small)) return std::u16string(small, n);
    std::u16string big(n + 1, u'\0');
    once(big.data(), big.size());
    big.resize(n);
    return big;
}

}  // namespace

bool format_message(const WCHAR* format, va_list args, std::u16string* out) {
    if (format == nullptr) return false;
    // The pieces: literal runs, and inserts by number.
    struct Piece {
        std::u16string text;
        int insert = 0;
    };
    std::vector<Piece> pieces(1);
    std::u16string conversions[100];
    int highest = 0;
    for (const WCHAR* p = format; *p != 0;) {
        if (*p != u'%') {
            pieces.back().text += *p++;
            continue;
        }
        const WCHAR e = p[1];
        if (e == 0) return false;
        if (e == u'0') break;
        if (e >= u'1' && e <= u'9') {
            int number = e - u'0';
            p += 2;
            if (*p >= u'0' && *p <= u'9') number = number * 10 + (*p++ - u'0');
            if (*p >= u'0' && *p <= u'9') return false;  // past 99
            std::u16string conversion = u"%s";
            if (*p == u'!') {
                const WCHAR* end = p + 1;
                while (*end != 0 && *end != u'!') ++end;
                if (*end == 0 || end == p + 1) return false;
                conversion = u"%" + std::u16string(p + 1, end);
                if (conversion.find(u'*') != std::u16string::npos) return false;
                p = end + 1;
            }
            if (!conversions[number].empty() && conversions[number] != conversion) return false;
            conversions[number] = conversion;
            highest = std::max(highest, number);
            pieces.push_back(Piece{{}, number});
            pieces.push_back(Piece{});
            continue;
        }
        pieces.back().text += e == u'n' ? std::u16string(u"\r\n") : e == u'r' ? u"\r" : e == u't' ? u"\t" : std::u16string(1, e);
        p += 2;
    }
    Args a(args);
    Insert inserts[100];
    for (int k = 1; k <= highest; ++k) {
        Insert& in = inserts[k];
        in.conversion = conversions[k];
        if (in.conversion.empty()) {
            (void)va_arg(a.ap, void*);  // a number no insert names: one word
            continue;
        }
        in.kind = kind_of(in.conversion);
        switch (in.kind) {
        case Insert::none: return false;
        case Insert::i64: in.q = va_arg(a.ap, int64_t); break;
        case Insert::real: in.d = va_arg(a.ap, double); break;
        case Insert::wide: in.w = reinterpret_cast<intptr_t>(va_arg(a.ap, const void*)); break;
        case Insert::iptr: in.w = va_arg(a.ap, intptr_t); break;
        case Insert::word: in.w = va_arg(a.ap, int); break;
        }
    }
    out->clear();
    for (const Piece& piece : pieces) {
        if (piece.insert != 0) *out += format_insert(inserts[piece.insert]);
        *out += piece.text;
    }
    return true;
}

}  // namespace scanpurge::format
