// Strings, names and rendering intents: C strings and byte blocks to string and name
// objects in written form, and back.
//
// Exports PDFCreateString, PDFCreateHexString, PDFCreateLenHexString, PDFCreateName,
// PDFStringToCString, PDFIntentToCString, PDFCStringToIntent.
//
// Each creator measures its output first and allocates it once, so a creator either
// returns a complete object or leaves nothing allocated.
#include <cstring>

#include "core/checked.h"
#include "core/memory.h"
#include "pdf/objects.h"

namespace imgforge::pdf {
namespace {

// Hex strings are written in lower case and the #XX escapes of names in upper case; hex_value
// accepts both, so either form reads back.
constexpr char lower_hex[] = "0123456789abcdef";
constexpr char upper_hex[] = "0123456789ABCDEF";

// Returns 0 to 15 for a hex digit and -1 for anything else. decode_hex skips a byte that gives -1,
// while decode_name rejects the whole name, so -1 has to stay distinct from a real digit.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escape of a literal-string byte, or 0 when it is copied; octal escapes give 'o'.
char literal_escape(unsigned char b) {
    switch (b) {
        case '\t': return 't';
        case '\n': return 'n';
        case '\f': return 'f';
        case '\r': return 'r';
        case '(':
        case ')':
        case '\\': return char(b);
        // Backspace (0x08) has no case of its own and lands here, so it is written as \010. Of the
        // bytes that reach this line, 0x20 to 0x7E are copied and the rest become octal.
        default: return b < 0x20 || b > 0x7E ? 'o' : 0;
    }
}

// True for bytes that must be written as #XX: blanks and controls, bytes from 0x7F up, the
// delimiters, and '#' itself, which would otherwise read back as the start of an escape. strchr
// also matches a zero byte against the terminator, but the range test has caught that one already.
bool name_escaped(unsigned char b) {
    return b <= 0x20 || b >= 0x7F || std::strchr("#%()/<>[]{}", b) != nullptr;
}

// A string or name object over text, which it takes; null (text freed) on no memory.
PDFObject* text_object(int type, char* text) {
    // On failure the text is freed here, so a creator can return this result directly and must not
    // touch its buffer afterwards.
    PDFObject* obj = text != nullptr ? new_object(type) : nullptr;
    if (obj == nullptr) {
        qeng_internal_free(text);
        return nullptr;
    }
    obj->u.text = text;
    return obj;
}

// Takes the length without the terminator and adds one byte for it. A length that checked_size
// refuses gives null, just as a failed allocation does.
char* alloc_text(std::uint64_t length) {
    const auto bytes = checked_size(length, 1, 1);
    return bytes ? static_cast<char*>(qeng_internal_malloc(std::size_t(*bytes))) : nullptr;
}

// Decodes from just after the opening parenthesis up to its matching close, or to the end of the
// text if none comes. The result may hold zero bytes, so count reports the true length; it may be
// null when the caller doesn't need it.
char* decode_literal(const char* text, std::size_t length, std::size_t* count) {
    auto* out = static_cast<char*>(qeng_internal_malloc(length));  // length - 1 bytes + NUL
    if (out == nullptr) return nullptr;
    std::size_t n = 0;
    // The opening parenthesis at index 0 is already counted. In (a(b)c) the inner pair takes depth
    // to 2 and back to 1 and is kept, and the last one brings it to 0 and ends the string, giving
    // a(b)c.
    int depth = 1;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            if (++i >= length) break;
            const unsigned char e = static_cast<unsigned char>(text[i]);
            // An octal escape takes one to three digits: \1234 is the byte 0123 followed by the
            // character 4. The i + 1 < length test keeps the lookahead inside the text.
            if (e >= '0' && e <= '7') {
                unsigned value = e - '0';
                for (int k = 0; k < 2 && i + 1 < length && text[i + 1] >= '0' && text[i + 1] <= '7'; ++k)
                    value = value * 8 + unsigned(text[++i] - '0');
                // Three digits can reach 0777, which is 511; the mask keeps the low eight bits,
                // here 255.
                out[n++] = char(value & 0xFF);
                continue;
            }
            switch (e) {
                case 't': out[n++] = '\t'; break;
                case 'r': out[n++] = '\r'; break;
                case 'n': out[n++] = '\n'; break;
                case 'f': out[n++] = '\f'; break;
                case 'b': out[n++] = '\b'; break;
                // A backslash before a line end continues the string on the next line
                // (ISO 32000-1, 7.3.4.2).
                case '\r':
                    if (i + 1 < length && text[i + 1] == '\n') ++i;
                    break;
                case '\n': break;
                default: out[n++] = char(e); break;
            }
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) break;
        out[n++] = char(c);
    }
    out[n] = '\0';
    if (count != nullptr) *count = n;
    return out;
}

// Pairs hex digits into bytes until '>' or the end of the text, skipping whatever isn't a digit.
// Callers ensure length is at least 2; then length bytes hold the output and its terminator, even
// for an unclosed "<4", which yields one byte.
char* decode_hex(const char* text, std::size_t length, std::size_t* count) {
    auto* out = static_cast<char*>(qeng_internal_malloc(length));
    if (out == nullptr) return nullptr;
    std::size_t n = 0;
    // Holds the first digit of a pair, or -1 when none is waiting.
    int high = -1;
    for (std::size_t i = 1; i < length && text[i] != '>'; ++i) {
        const int v = hex_value(static_cast<unsigned char>(text[i]));
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out[n++] = char(high << 4 | v);
            high = -1;
        }
    }
    // An odd last digit counts as if followed by 0: <486> gives 0x48 and 0x60.
    if (high >= 0) out[n++] = char(high << 4);
    out[n] = '\0';
    if (count != nullptr) *count = n;
    return out;
}

// Turns a written name back into plain text, without the leading slash if there is one: /A#20B
// becomes "A B". The extra byte is for the terminator when there's no slash to drop.
char* decode_name(const char* text, std::size_t length) {
    auto* out = static_cast<char*>(qeng_internal_malloc(length + 1));
    if (out == nullptr) return nullptr;
    std::size_t n = 0;
    for (std::size_t i = text[0] == '/' ? 1 : 0; i < length; ++i) {
        if (text[i] != '#') {
            out[n++] = text[i];
            continue;
        }
        // Both digits must lie within the text. A '#' without two hex digits after it makes the
        // whole name undecodable, so the buffer is freed and null returned.
        const int hi = i + 1 < length ? hex_value(static_cast<unsigned char>(text[i + 1])) : -1;
        const int lo = i + 2 < length ? hex_value(static_cast<unsigned char>(text[i + 2])) : -1;
        if (hi < 0 || lo < 0) {
            qeng_internal_free(out);
            return nullptr;
        }
        out[n++] = char(hi << 4 | lo);
        i += 2;
    }
    out[n] = '\0';
    return out;
}

// The position in this table is the intent's integer code, which both conversions below rely on;
// reordering it would change the meaning of stored codes.
constexpr const char* intent_names[] = {"AbsoluteColorimetric", "RelativeColorimetric",
                                        "Saturation", "Perceptual"};

}  // namespace

// Case-blind comparison of ASCII letters only, whatever the user's locale.
bool equal_ignoring_case(const char* a, const char* b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b)))
            return false;
    // The loop stops when either string ends, so this is true only if both ended together; "Title"
    // and "Titles" differ here.
    return *a == *b;
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

// Writes text as a literal string in parentheses; null counts as empty and gives "()". Both passes
// ask literal_escape about each byte, so the measured length and the bytes written agree.
PDFObject* PDFCreateString(PDFDocument*, const char* text) {
    if (text == nullptr) text = "";
    std::uint64_t length = 2;
    for (const char* p = text; *p != 0; ++p) {
        const char e = literal_escape(static_cast<unsigned char>(*p));
        // A plain byte takes 1, a short escape 2 and an octal escape 4. For the three bytes a, (
        // and 0x01 the total is 2 + 1 + 2 + 4 = 9, the 2 being the outer parentheses.
        length += e == 0 ? 1 : e == 'o' ? 4 : 2;
    }
    char* out = alloc_text(length);
    if (out == nullptr) return nullptr;
    char* w = out;
    *w++ = '(';
    for (const char* p = text; *p != 0; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        const char e = literal_escape(b);
        if (e == 0) {
            *w++ = char(b);
            continue;
        }
        *w++ = '\\';
        if (e != 'o') {
            *w++ = e;
            continue;
        }
        // Three octal digits of the unsigned value: 0xE9 is \351, 0x80 is \200.
        *w++ = char('0' + (b >> 6));
        *w++ = char('0' + ((b >> 3) & 7));
        *w++ = char('0' + (b & 7));
    }
    *w++ = ')';
    *w = '\0';
    return text_object(PDF_OBJ_STRING, out);
}

// Writes a byte block as a hex string, so zero bytes survive. Null bytes are accepted with length
// 0, which gives "<>"; a negative length gives null.
PDFObject* PDFCreateLenHexString(PDFDocument*, const uint8_t* bytes, intptr_t length) {
    if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
    // Two digits a byte plus the two angle brackets; alloc_text then adds the terminator.
    const auto size = checked_size(std::uint64_t(length), 2, 2);
    char* out = size ? alloc_text(*size) : nullptr;
    if (out == nullptr) return nullptr;
    char* w = out;
    *w++ = '<';
    for (intptr_t i = 0; i < length; ++i) {
        *w++ = lower_hex[bytes[i] >> 4];
        *w++ = lower_hex[bytes[i] & 15];
    }
    *w++ = '>';
    *w = '\0';
    return text_object(PDF_OBJ_STRING, out);
}

// Measures with strlen, so the data ends at its first zero byte; blocks that may contain one need
// PDFCreateLenHexString.
PDFObject* PDFCreateHexString(PDFDocument* doc, const char* text) {
    if (text == nullptr) text = "";
    return PDFCreateLenHexString(doc, reinterpret_cast<const uint8_t*>(text),
                                 intptr_t(std::strlen(text)));
}

// Writes a slash and then the text, escaping what name_escaped picks: "A B" becomes /A#20B,
// measured as 1 + 1 + 3 + 1 = 6. The caller passes the name without its slash, since '/' in the
// text would be escaped.
PDFObject* PDFCreateName(PDFDocument*, const char* text) {
    if (text == nullptr) text = "";
    std::uint64_t length = 1;
    for (const char* p = text; *p != 0; ++p)
        length += name_escaped(static_cast<unsigned char>(*p)) ? 3 : 1;
    char* out = alloc_text(length);
    if (out == nullptr) return nullptr;
    char* w = out;
    *w++ = '/';
    for (const char* p = text; *p != 0; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if (!name_escaped(b)) {
            *w++ = char(b);
            continue;
        }
        *w++ = '#';
        *w++ = upper_hex[b >> 4];
        *w++ = upper_hex[b & 15];
    }
    *w = '\0';
    return text_object(PDF_OBJ_NAME, out);
}

// Returns a newly allocated string that the caller owns, or null for other types and malformed
// text. The decoded length is dropped, so a string with zero bytes inside needs
// decode_string_bytes.
char* PDFStringToCString(PDFDocument*, PDFObject* obj) {
    if (obj == nullptr || obj->u.text == nullptr) return nullptr;
    const char* text = obj->u.text;
    const std::size_t length = std::strlen(text);
    // Names come before the length test because "/" alone is a valid one-byte name that decodes to
    // an empty string.
    if (obj->type == PDF_OBJ_NAME) return decode_name(text, length);
    if (obj->type != PDF_OBJ_STRING || length < 2) return nullptr;
    if (text[0] == '(') return decode_literal(text, length, nullptr);
    if (text[0] == '<') return decode_hex(text, length, nullptr);
    return nullptr;
}

// Codes outside 0 to 3 give the caller's fallback pointer, which may itself be null.
const char* PDFIntentToCString(PDFDocument*, int code, const char* fallback) {
    return code >= 0 && code <= 3 ? intent_names[code] : fallback;
}

int PDFCStringToIntent(PDFDocument*, const char* text) {
    if (text == nullptr) return PDF_INTENT_PERCEPTUAL;
    // Three names are compared; "Perceptual" needs no test, as it shares its result with null and
    // unknown text.
    for (int code = 0; code < 3; ++code)
        if (equal_ignoring_case(text, intent_names[code])) return code;
    return PDF_INTENT_PERCEPTUAL;
}

}  // extern "C"

namespace imgforge::pdf {

// Like PDFStringToCString, but on raw string text and with the decoded length returned, so bytes
// after an embedded zero aren't lost. When it returns null, count is left unset.
char* decode_string_bytes(const char* text, std::size_t length, std::size_t* count) {
    if (text == nullptr || length < 2) return nullptr;
    if (text[0] == '(') return decode_literal(text, length, count);
    if (text[0] == '<') return decode_hex(text, length, count);
    return nullptr;
}

}  // namespace imgforge::pdf
