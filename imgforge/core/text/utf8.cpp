// UTF-8: the decoder, the character functions over terminated texts, and the conversions
// between UTF-8 and UTF-16. Exports the QEngUTF8* family.
//
// The decoder accepts exactly the well-formed sequences of Unicode 15 table 3-7: besides
// overlong forms it refuses surrogate code points and values above U+10FFFF, so a text it
// passes converts to UTF-16 without loss and back to the same bytes.
#include "core/text/utf8.h"

#include <cstring>

#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "qeng_strings.h"

namespace imgforge {

// The lead byte fixes the length, the payload bits it carries and the smallest value that length
// may encode; each following byte then adds six bits. E2 82 AC runs through 0x02, 0x82 and 0x20AC
// and comes back as {0x20AC, 3}. A failure returns a default Utf8Char, so callers test length and
// not code_point: the terminator is itself a valid character, {0, 1}.
Utf8Char decode_utf8(const unsigned char* text, std::size_t avail) {
    if (avail == 0) return {};
    const unsigned lead = text[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t min_value;
    if (lead >= 0xC2 && lead <= 0xDF) {  // 0xC0 and 0xC1 can only start overlong forms
        length = 2;
        cp = lead & 0x1F;
        min_value = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        min_value = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {  // 0xF5 and up start values past U+10FFFF
        length = 4;
        cp = lead & 0x07;
        min_value = 0x10000;
    } else {
        return {};
    }
    // A character cut off by avail is refused before its later bytes are touched. With unbounded
    // this test cannot fail, and the byte check in the loop alone ends the reading.
    if (avail < length) return {};
    // Each byte is checked before the next is read, so a terminator inside a character
    // ends the decoding there and the text is never read past its end.
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned b = text[i];
        if ((b & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte ranges leave some bad forms over: E0 80 80 gives 0, below 0x800; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < min_value || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, length};
}

// The value is not checked here: a surrogate would come out as three bytes that decode_utf8
// refuses. utf16_to_utf8 joins or rejects surrogates before it calls this.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // One to three bytes give one unit and four bytes give two, so the byte count is enough room
    // for the whole result.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        const Utf8Char c = decode_utf8(p, left);
        if (c.length == 0) return std::nullopt;
        if (c.code_point < 0x10000) {
            out.push_back(static_cast<char16_t>(c.code_point));
        } else {
            // U+1F600 leaves v = 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten,
            // 0x200, give 0xDE00.
            const std::uint32_t v = c.code_point - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
        p += c.length;
        left -= c.length;
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    // Only a starting size: a unit can need up to three bytes, and the string grows when it does.
    out.reserve(text.size());
    std::size_t i = 0;
    bool swapped = false;
    // Only a first unit is a byte-order mark; later ones are the character U+FEFF.
    if (!text.empty() && (text[0] == 0xFEFF || text[0] == 0xFFFE)) {
        swapped = text[0] == 0xFFFE;
        i = 1;
    }
    auto unit = [&](std::size_t k) -> std::uint32_t {
        const std::uint32_t u = text[k];
        // In a swapped text 0x4100 stands for 0x0041. The surrogate tests hold only for units in
        // native order, so every unit the loop looks at has to come through here.
        return swapped ? (((u & 0xFF) << 8) | (u >> 8)) : u;
    };
    for (; i < text.size(); ++i) {
        std::uint32_t cp = unit(i);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;  // low without high
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size()) return std::nullopt;
            const std::uint32_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // The reverse of the split in utf8_to_utf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // The low unit is used up; without this step the loop would meet it again and reject
            // it as a low without a high.
            ++i;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace imgforge

using namespace imgforge;

namespace {

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Terminated texts: the decoder stops at the terminator by itself (it is no continuation
// byte), so no length is needed.
constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

char* to_engine_text(const std::string& s) { return engine_strndup(s.data(), s.size()); }

}  // namespace

extern "C" {

// Counts characters, not bytes. One invalid sequence anywhere makes the result -1, so a count of 0
// or more also says that the whole text is well-formed.
IMGFORGE_API int QEngUTF8StrLen(const char* text) {
    if (text == nullptr) return -1;
    const unsigned char* p = bytes(text);
    int count = 0;
    while (*p != 0) {
        const Utf8Char c = decode_utf8(p, unbounded);
        // Tested before the increment, so count cannot overflow.
        if (c.length == 0 || count == INT32_MAX) return -1;
        p += c.length;
        ++count;
    }
    return count;
}

// The limit n is in bytes while the result is in characters. A character that straddles the limit
// gives -1: for E2 82 AC, n = 2 gives -1 and n = 3 gives 1. left is tested before *p, so n = 0
// reads nothing.
IMGFORGE_API int QEngUTF8StrNLen(const char* text, size_t n) {
    if (text == nullptr) return -1;
    const unsigned char* p = bytes(text);
    int count = 0;
    std::size_t left = n;
    while (left > 0 && *p != 0) {
        const Utf8Char c = decode_utf8(p, left);
        if (c.length == 0 || count == INT32_MAX) return -1;
        p += c.length;
        left -= c.length;
        ++count;
    }
    return count;
}

// The result points just past the first match: searching "abc" for b returns the address of c. A
// search for 0 is refused because the loop ends before the terminator. An invalid sequence ahead
// of the match gives null; one behind it is not noticed.
IMGFORGE_API char* QEngUTF8StrChr(const char* text, uint32_t codePoint) {
    if (text == nullptr || codePoint == 0) return nullptr;
    const unsigned char* p = bytes(text);
    while (*p != 0) {
        const Utf8Char c = decode_utf8(p, unbounded);
        if (c.length == 0) return nullptr;
        p += c.length;
        if (c.code_point == codePoint) return const_cast<char*>(reinterpret_cast<const char*>(p));
    }
    return nullptr;
}

// Has to walk the whole text to know the last match, so an invalid sequence after a match also
// gives null, unlike in QEngUTF8StrChr. Here too the result points just past the match.
IMGFORGE_API char* QEngUTF8StrRChr(const char* text, uint32_t codePoint) {
    if (text == nullptr || codePoint == 0) return nullptr;
    const unsigned char* p = bytes(text);
    const unsigned char* found = nullptr;
    while (*p != 0) {
        const Utf8Char c = decode_utf8(p, unbounded);
        if (c.length == 0) return nullptr;
        p += c.length;
        if (c.code_point == codePoint) found = p;
    }
    return const_cast<char*>(reinterpret_cast<const char*>(found));
}

// Null, an invalid sequence and an empty text all give 0; QEngUTF8IsNextCharValid tells the last
// two apart.
IMGFORGE_API uint32_t QEngUTF8NextChar(const char* text) {
    if (text == nullptr) return 0;
    return decode_utf8(bytes(text), unbounded).code_point;
}

// An empty text gives 1, because the terminator decodes as a one-byte character.
IMGFORGE_API int QEngUTF8IsNextCharValid(const char* text) {
    return text != nullptr && decode_utf8(bytes(text), unbounded).length != 0;
}

IMGFORGE_API int QEngUTF8NextCharLen(const char* text) {
    if (text == nullptr) return 0;
    return static_cast<int>(decode_utf8(bytes(text), unbounded).length);
}

// The terminator counts as a character of one byte, so a loop over a text has to test for it
// before stepping.
IMGFORGE_API char* QEngUTF8Inc(const char* text) {
    if (text == nullptr) return nullptr;
    const Utf8Char c = decode_utf8(bytes(text), unbounded);
    if (c.length == 0) return nullptr;
    return const_cast<char*>(text + c.length);
}

IMGFORGE_API QEngUTF16Char* QEngUTF8ConvertToUTF16(const char* text) {
    if (text == nullptr) return nullptr;
    // The strings built inside can throw when memory runs out, and an exception must not leave
    // through the C interface.
    return guard_or<QEngUTF16Char*>(nullptr, [&]() -> QEngUTF16Char* {
        const auto wide = utf8_to_utf16(text);
        if (!wide) return nullptr;
        // One unit more than the text, for the closing zero; an empty text still gets a block
        // holding just that.
        const auto bytes_needed = checked_size(wide->size() + 1, sizeof(QEngUTF16Char));
        if (!bytes_needed) return nullptr;
        auto* out = static_cast<QEngUTF16Char*>(qeng_internal_malloc(*bytes_needed));
        if (out == nullptr) return nullptr;
        std::memcpy(out, wide->data(), wide->size() * sizeof(QEngUTF16Char));
        out[wide->size()] = 0;
        return out;
    });
}

IMGFORGE_API char* QEngUTF8ConvertFromUTF16(const QEngUTF16Char* text) {
    if (text == nullptr) return nullptr;
    return guard_or<char*>(nullptr, [&]() -> char* {
        std::size_t n = 0;
        while (text[n] != 0) ++n;
        const auto narrow = utf16_to_utf8(std::u16string_view(text, n));
        if (!narrow) return nullptr;
        return to_engine_text(*narrow);
    });
}

// Copies the bytes without decoding them, so a name that is not valid UTF-8 passes unchanged.
IMGFORGE_API char* QEngUTF8ConvertFromFilename(const char* text) {
    return text == nullptr ? nullptr : engine_strdup(text);
}

IMGFORGE_API char* QEngUTF8ConvertToFilename(const char* text) {
    return text == nullptr ? nullptr : engine_strdup(text);
}

}  // extern "C"
