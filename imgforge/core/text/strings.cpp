// The engine's byte strings, ASCII character classes and case tables, the token parser and
// the multibyte code-page helpers. Exports the QEngStr*, QEngIsAscii*, QEngAsciiTo*,
// QEng*TokenParse* and Qtcs* families.
//
// These never consult the C runtime's locale: names, specifiers and keys compare the same
// on every system.
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/text/utf8.h"
#include "qeng_strings.h"

namespace imgforge {
namespace {

// Filled at compile time. Only ASCII letters move, by 32 ('A' is 65 and 'a' is 97); bytes from 128
// up map to themselves, so UTF-8 sequences survive folding.
struct CaseTables {
    std::array<unsigned char, 256> lower{};
    std::array<unsigned char, 256> upper{};
    constexpr CaseTables() {
        for (unsigned i = 0; i < 256; ++i) {
            lower[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
            upper[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
        }
    }
};
constexpr CaseTables case_tables;

constexpr const char* empty_text = "";
const char* text_or_empty(const char* t) { return t != nullptr ? t : empty_text; }

unsigned char ubyte(char c) { return static_cast<unsigned char>(c); }
// Forces signed comparison whether or not plain char is signed on the platform: byte 0xC3 counts
// as -61 and sorts before all ASCII characters.
int sbyte(char c) { return static_cast<signed char>(c); }

bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// ---- the token parser ----

struct TokenRules {
    // May be null, in which case no character is a delimiter and the whole text is one token.
    const char* delims;
    int flags;

    bool opens_quote(char c) const {
        return (c == '"' && (flags & QENG_TOKEN_DOUBLE_QUOTES) != 0) ||
               (c == '\'' && (flags & QENG_TOKEN_SINGLE_QUOTES) != 0);
    }
    // A quote character that opens quoted parts is not a delimiter, even when listed.
    bool is_delimiter(char c) const {
        // The test for 0 is needed because strchr also finds the terminator of the list, which
        // would make the end of the text look like a delimiter.
        return c != 0 && delims != nullptr && std::strchr(delims, c) != nullptr &&
               !opens_quote(c);
    }
    bool unquotes() const {
        return (flags & (QENG_TOKEN_SINGLE_QUOTES | QENG_TOKEN_DOUBLE_QUOTES)) != 0;
    }
    bool escapes() const { return (flags & QENG_TOKEN_ESCAPES) != 0; }
};

// The end of the token that starts at p: the delimiter that ends it, or the terminator.
const char* scan_token(const char* p, const TokenRules& rules) {
    // Delimiters inside a quoted part do not end the token. A quote that is never closed runs to
    // the end of the text.
    char quote = 0;
    for (; *p != 0; ++p) {
        const char c = *p;
        if (quote != 0) {
            if (rules.escapes() && c == '\\') {
                // Stepping over the escaped byte keeps \" from closing the quote. Escapes count
                // only inside quotes; elsewhere a backslash is an ordinary byte.
                if (p[1] != 0) ++p;  // the escaped byte, never the terminator
            } else if (c == quote) {
                quote = 0;
            }
        } else if (rules.opens_quote(c)) {
            quote = c;
        } else if (rules.is_delimiter(c)) {
            break;
        }
    }
    return p;
}

// Rewrites the token [begin, end) in place without its quotes, resolving escapes inside
// quoted parts, and terminates it. The output never grows, so it stays within the token.
void unquote_token(char* begin, const char* end, const TokenRules& rules) {
    // w never gets ahead of r, so bytes are read before they are overwritten. With double quotes
    // and escapes on, a"b\tc"d becomes a, b, a tab, c, d.
    char* w = begin;
    char quote = 0;
    for (const char* r = begin; r < end; ++r) {
        const char c = *r;
        if (quote == 0) {
            if (rules.opens_quote(c)) {
                quote = c;
            } else {
                *w++ = c;
            }
        } else if (c == quote) {
            quote = 0;
        } else if (rules.escapes() && c == '\\') {
            // A backslash that is the last byte of the token has nothing to escape and is dropped.
            if (r + 1 < end) {
                const char n = *++r;
                *w++ = n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
            }
        } else {
            *w++ = c;
        }
    }
    *w = 0;
}

// Where the next token starts, or null when the text is finished. Sets the finished mark.
template <class Char>
Char* token_start(Char* text, Char** cursor, const TokenRules& rules) {
    // A cursor equal to text is the finished mark, while null means the first call. The caller
    // must therefore start with a null cursor and pass the same text each time.
    if (*cursor == text) return nullptr;
    Char* p = *cursor != nullptr ? *cursor : text;
    if ((rules.flags & QENG_TOKEN_SKIP_DELIMITERS) != 0) {
        while (rules.is_delimiter(*p)) ++p;
        // Only delimiters were left, so no empty token is reported. Without the skip flag, "a,,b"
        // gives an empty token between a and b.
        if (*p == 0) {
            *cursor = text;
            return nullptr;
        }
    }
    return p;
}

// ---- the multibyte code page (UTF-8 here) ----

// The byte length of the character at p; an invalid byte is a character of its own.
std::size_t mb_char_length(const char* p) {
    // The length of the text is not known here, so the decoder gets no bound. Returning at least 1
    // keeps callers' loops moving.
    const std::size_t n = decode_utf8(reinterpret_cast<const unsigned char*>(p), ~std::size_t{0}).length;
    return n != 0 ? n : 1;
}

// The length of the delimiter character at p, or 0 when p holds no delimiter.
std::size_t mb_delimiter_at(const char* p, const char* delims) {
    if (*p == 0 || delims == nullptr) return 0;
    const std::size_t n = mb_char_length(p);
    for (const char* d = delims; *d != 0;) {
        const std::size_t dn = mb_char_length(d);
        // Whole characters are compared, so a byte inside a longer character is never mistaken for
        // a delimiter.
        if (dn == n && std::memcmp(d, p, n) == 0) return n;
        d += dn;
    }
    return 0;
}

char* copy_bounded(char* buffer, size_t size, const char* text) {
    if (buffer == nullptr || size == 0) return buffer;
    const char* src = text_or_empty(text);
    // Reads at most size bytes of the source. With size 4, "abcdef" first fills the buffer with
    // "abcd", then the last byte becomes the terminator, leaving "abc". The cut may fall inside a
    // multibyte character.
    const std::size_t n = strnlen(src, size);
    std::memcpy(buffer, src, n);
    if (n < size) buffer[n] = 0;
    buffer[size - 1] = 0;
    return buffer;
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API size_t QEngStrLen(const char* text) { return text ? std::strlen(text) : 0; }

IMGFORGE_API size_t QEngStrNLen(const char* text, size_t n) { return text ? strnlen(text, n) : 0; }

IMGFORGE_API char* QEngStrDup(const char* text) { return engine_strdup(text); }

IMGFORGE_API char* QEngStrNDup(const char* text, size_t n) {
    return text ? engine_strndup(text, strnlen(text, n)) : nullptr;
}

// A null source counts as empty text. The destination must have room for the source and its
// terminator.
IMGFORGE_API char* QEngStrCpy(char* dst, const char* src) {
    if (dst == nullptr) return nullptr;
    const char* s = text_or_empty(src);
    // memmove, because the two texts may overlap.
    std::memmove(dst, s, std::strlen(s) + 1);
    return dst;
}

IMGFORGE_API char* QEngStrNCpy(char* dst, const char* src, size_t n) {
    if (dst == nullptr) return nullptr;
    const char* s = text_or_empty(src);
    const std::size_t len = strnlen(s, n);
    // With n = 3, "ab" is copied with its terminator, while "abcd" gives three bytes and no
    // terminator. Unlike strncpy, the rest of the destination is not filled with zeros.
    std::memmove(dst, s, len < n ? len + 1 : n);
    return dst;
}

IMGFORGE_API char* QEngStrCat(char* dst, const char* src) {
    if (dst == nullptr) return nullptr;
    QEngStrCpy(dst + std::strlen(dst), src);
    return dst;
}

IMGFORGE_API char* QEngStrNCat(char* dst, const char* src, size_t n) {
    if (dst == nullptr) return nullptr;
    QEngStrNCpy(dst + std::strlen(dst), src, n);
    return dst;
}

IMGFORGE_API int QEngStrCmp(const char* a, const char* b) {
    // The largest size_t serves as no limit, since the loop stops at the terminator.
    return QEngStrNCmp(a, b, ~size_t{0});
}

IMGFORGE_API int QEngStrNCmp(const char* a, const char* b, size_t n) {
    a = text_or_empty(a);
    b = text_or_empty(b);
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return sbyte(a[i]) - sbyte(b[i]);
        // Both bytes are equal here, so a zero means both texts ended together.
        if (a[i] == 0) break;
    }
    return 0;
}

IMGFORGE_API int QEngStrCaseCmp(const char* a, const char* b) {
    return QEngStrNCaseCmp(a, b, ~size_t{0});
}

IMGFORGE_API int QEngStrNCaseCmp(const char* a, const char* b, size_t n) {
    a = text_or_empty(a);
    b = text_or_empty(b);
    for (size_t i = 0; i < n; ++i) {
        // Equality is decided on the folded bytes, while the difference returned is between the
        // bytes as written.
        if (case_tables.lower[ubyte(a[i])] != case_tables.lower[ubyte(b[i])])
            return sbyte(a[i]) - sbyte(b[i]);
        if (a[i] == 0) break;
    }
    return 0;
}

IMGFORGE_API char* QEngStrChr(const char* text, int c) {
    // Only the low byte of c counts. Searching for 0 gives null here, whereas strchr would return
    // the terminator.
    if (text == nullptr || (c & 0xFF) == 0) return nullptr;
    return const_cast<char*>(std::strchr(text, c & 0xFF));
}

IMGFORGE_API char* QEngStrRChr(const char* text, int c) {
    if (text == nullptr || (c & 0xFF) == 0) return nullptr;
    return const_cast<char*>(std::strrchr(text, c & 0xFF));
}

IMGFORGE_API char* QEngStripLeadingSpaces(char* text) {
    if (text == nullptr) return nullptr;
    std::size_t skip = 0;
    while (is_space(ubyte(text[skip]))) ++skip;
    // Moves the text down, terminator included, instead of returning an inner pointer, so the
    // result is still the start of the caller's block.
    if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
    return text;
}

IMGFORGE_API char* QEngStripTrailingSpaces(char* text) {
    if (text == nullptr) return nullptr;
    // Stops at 0 for an empty or all-blank text, which becomes empty.
    std::size_t n = std::strlen(text);
    while (n > 0 && is_space(ubyte(text[n - 1]))) --n;
    text[n] = 0;
    return text;
}

// These tests take any int: negative values and values above the ASCII range give 0.
IMGFORGE_API int QEngIsAsciiChar(int c) { return c >= 0 && c < 0x80; }
IMGFORGE_API int QEngIsAsciiPrint(int c) { return c >= 32 && c <= 126; }
IMGFORGE_API int QEngIsAsciiSpace(int c) { return c == 32 || (c >= 9 && c <= 13); }
IMGFORGE_API int QEngIsAsciiAlpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
IMGFORGE_API int QEngIsAsciiDigit(int c) { return c >= '0' && c <= '9'; }
IMGFORGE_API int QEngIsAsciiHexDigit(int c) {
    return QEngIsAsciiDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// The range check keeps the table index valid; values outside a byte come back unchanged.
IMGFORGE_API int QEngAsciiToUpper(int c) { return c >= 0 && c < 256 ? case_tables.upper[c] : c; }
IMGFORGE_API int QEngAsciiToLower(int c) { return c >= 0 && c < 256 ? case_tables.lower[c] : c; }

// Cuts the caller's text in place, writing a terminator over the delimiter, so the text must be
// writable. The returned token points into it.
IMGFORGE_API char* QEngTokenParseEx(char* text, const char* delims, int flags, char** cursor) {
    if (text == nullptr || cursor == nullptr) return nullptr;
    const TokenRules rules{delims, flags};
    char* start = token_start(text, cursor, rules);
    if (start == nullptr) return nullptr;
    char* end = const_cast<char*>(scan_token(start, rules));
    if (*end != 0) {
        *end = 0;
        *cursor = end + 1;
    } else {
        *cursor = text;
    }
    // Runs after the cursor is set, because unquoting may end the token earlier than end.
    if (rules.unquotes()) unquote_token(start, end, rules);
    return start;
}

// Leaves the source untouched and returns a copy that the caller owns.
IMGFORGE_API char* QEngDupTokenParseEx(const char* text, const char* delims, int flags,
                                       const char** cursor) {
    if (text == nullptr || cursor == nullptr) return nullptr;
    const TokenRules rules{delims, flags};
    const char* start = token_start(text, cursor, rules);
    if (start == nullptr) return nullptr;
    const char* end = scan_token(start, rules);
    *cursor = *end != 0 ? end + 1 : text;
    // Null can also mean that this copy failed; the cursor has already moved past the token by
    // then.
    char* copy = engine_strndup(start, static_cast<std::size_t>(end - start));
    if (copy != nullptr && rules.unquotes()) unquote_token(copy, copy + (end - start), rules);
    return copy;
}

IMGFORGE_API char* QEngTokenParse(char* text, const char* delims, char** cursor) {
    // Flags of 0 make quotes and backslashes ordinary bytes, and empty tokens are reported.
    return QEngTokenParseEx(text, delims, 0, cursor);
}

IMGFORGE_API char* QEngDupTokenParse(const char* text, const char* delims, const char** cursor) {
    return QEngDupTokenParseEx(text, delims, 0, cursor);
}

IMGFORGE_API char* Qtcstok_r(char* text, const char* delims, char** save) {
    if (save == nullptr) return nullptr;
    // A null text continues from the saved position. A null saved position means the last token
    // has been handed out.
    char* p = text != nullptr ? text : *save;
    if (p == nullptr) return nullptr;
    while (std::size_t n = mb_delimiter_at(p, delims)) p += n;
    if (*p == 0) {
        *save = nullptr;
        return nullptr;
    }
    char* start = p;
    while (*p != 0) {
        // The whole delimiter character is stepped over, though only its first byte is
        // overwritten; its remaining bytes never show up in the next token.
        if (const std::size_t n = mb_delimiter_at(p, delims)) {
            *p = 0;
            *save = p + n;
            return start;
        }
        // Advances by whole characters, so the search never starts in the middle of one.
        p += mb_char_length(p);
    }
    *save = nullptr;
    return start;
}

IMGFORGE_API char* QtcscpyCharStr(char* buffer, size_t size, const char* text) {
    return copy_bounded(buffer, size, text);
}

IMGFORGE_API char* QtcscpyToCharStr(char* buffer, size_t size, const char* text) {
    return copy_bounded(buffer, size, text);
}

IMGFORGE_API char* QtcsdupCharStr(const char* text) {
    // Uses the C library's strdup, not engine_strdup, so the result is released with free.
    return text != nullptr ? strdup(text) : nullptr;
}

}  // extern "C"
