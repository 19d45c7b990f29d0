// Content-stream lexer: cuts decoded page content into tokens.
//
// Exports PDFContentOperators, PDFLex.
#include <cstring>

#include "core/memory.h"
#include "pdf/content.h"
#include "pdf/errors.h"
#include "pdf/pages.h"

namespace imgforge::pdf {
namespace {

// Cuts content bytes into tokens. lex_bytes skips white space and comments, picks the token type
// from the first byte, scans to the token's end and copies its raw bytes, delimiters included,
// into text that the token owns until the next call frees it. Keywords are then looked up by
// binary search in PDFContentOperators. The bytes come through ByteSource: PDFLex wraps a smart
// buffer in SbSource, while other callers can pass memory. The position moves only when a token or
// the end of data is delivered.
bool is_white(int c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
// Characters that may continue a name or keyword. The c > 0 test is needed because strchr also
// finds the terminating zero, and because at() gives -1 past the end.
bool is_regular(int c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return c > 0 && std::strchr("!\"#$%&'*+,-.:;=?\\^_|~`@", c) != nullptr;
}
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Searches entries 1 to 75; the first and last table entries are not operator names and stay
// outside. For "q" the probes are 38, 57, 66, 61, 63 and then 64, the match. The longest name,
// "false", has 5 characters, so longer words are turned away at once.
int operator_index(const char* text, std::size_t length) {
    if (length > 5) return PDF_OP_UNKNOWN;
    int lo = 1, hi = 75;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = std::strcmp(PDFContentOperators[mid], text);
        if (c == 0) return mid;
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return PDF_OP_UNKNOWN;
}

}  // namespace

int lex_bytes(PDFDocument* doc, const ByteSource& src, intptr_t* position, PDFToken* token) {
    // The old text is released first, so a new token must start zeroed; a stray pointer here would
    // be freed.
    qeng_internal_free(token->text);
    token->text = nullptr;
    token->length = 0;
    token->op = 0;
    // Scanning uses a copy, so after an error *position still marks where the call began.
    intptr_t p = *position;
    for (;;) {
        int c = src.at(p);
        if (c < 0) {
            *position = p;
            token->type = PDF_TOK_END;
            return 1;
        }
        if (is_white(c)) {
            ++p;
            continue;
        }
        if (c == '%') {
            while ((c = src.at(p)) >= 0 && c != '\n' && c != '\r') ++p;
            continue;
        }
        break;
    }
    const intptr_t start = p;
    const int c = src.at(p);
    int type = PDF_TOK_CHAR;
    if (c == '(') {
        // The first pass reads the opening parenthesis itself and raises depth to 1. For "(a(b)c)"
        // the depth goes 1, 2, 1, 0, and the string ends at the last byte.
        int depth = 0;
        for (;;) {
            const int b = src.at(p);
            if (b < 0)
                return PDF_CONTENT_ERROR(doc, 5, "Unterminated string in content stream.");
            ++p;
            if (b == '\\') {
                if (src.at(p) < 0)
                    return PDF_CONTENT_ERROR(doc, 5, "Unterminated string in content stream.");
                // The escaped byte is passed over so that "\)" does not close the string. The
                // backslash stays in the text for decode_string_bytes.
                ++p;
            } else if (b == '(') {
                ++depth;
            } else if (b == ')' && --depth == 0) {
                break;
            }
        }
        type = PDF_TOK_STRING;
    } else if (c == '/') {
        ++p;
        while (is_regular(src.at(p))) ++p;
        if (src.at(p) < 0) return 0;  // a name must be ended before the data ends
        type = PDF_TOK_NAME;
    } else if (c == '<') {
        // A second "<" opens a dictionary; otherwise everything up to the next ">" is taken as a
        // hexadecimal string, with its digits unchecked here.
        ++p;
        if (src.at(p) == '<') {
            ++p;
            type = PDF_TOK_DICT_OPEN;
        } else {
            int b;
            while ((b = src.at(p)) >= 0 && b != '>') ++p;
            if (b < 0)
                return PDF_CONTENT_ERROR(doc, 5,
                                         "Unterminated hexadecimal string in content stream.");
            ++p;
            type = PDF_TOK_STRING;
        }
    } else if (c == '>') {
        ++p;
        if (src.at(p) != '>')
            return PDF_CONTENT_ERROR(doc, 5, "Unterminated dictionary in content stream.");
        ++p;
        type = PDF_TOK_DICT_CLOSE;
    } else if (c == '[' || c == ']') {
        ++p;
        type = c == '[' ? PDF_TOK_ARRAY_OPEN : PDF_TOK_ARRAY_CLOSE;
    } else if (is_digit(c) || c == '-' || c == '.') {
        // A second dot or a later minus ends the number: "1.2.3" gives "1.2" and ".3", and "5-3"
        // gives "5" and "-3".
        bool dot = c == '.';
        ++p;
        for (;;) {
            const int b = src.at(p);
            if (is_digit(b)) {
                ++p;
            } else if (b == '.' && !dot) {
                dot = true;
                ++p;
            } else {
                break;
            }
        }
        type = dot ? PDF_TOK_REAL : PDF_TOK_INTEGER;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'' || c == '"') {
        ++p;
        while (is_regular(src.at(p))) ++p;
        type = PDF_TOK_KEYWORD;
    } else {
        ++p;  // a character that starts no token, the braces included
    }
    const intptr_t length = p - start;
    auto* text = static_cast<char*>(qeng_internal_malloc(std::size_t(length) + 1));
    if (text == nullptr) return PDF_NO_MEMORY(doc, "pdf_content");
    if (!src.copy(start, length, text)) {
        qeng_internal_free(text);
        return PDF_CONTENT_ERROR(
            doc, 6, "Smart buffer reports no data at the location where PDFLex reported a token");
    }
    // The zero serves the C string functions. A string token may itself hold zero bytes, so length
    // is the reliable size.
    text[length] = '\0';
    token->text = text;
    token->length = int32_t(length);
    token->type = type;
    if (type == PDF_TOK_KEYWORD) token->op = operator_index(text, std::size_t(length));
    *position = p;
    return 1;
}

namespace {

// A smart buffer read through a window, so that a byte costs no buffer call.
class SbSource final : public ByteSource {
public:
    explicit SbSource(QEngSB* sb) : sb_(sb) {}
    int at(intptr_t i) const override {
        // Reading forwards refills once per 512 bytes; a step back before the window refills from
        // that byte. The window is mutable because at() is const, so one source must not be shared
        // between threads.
        if (i < base_ || i >= base_ + filled_) {
            base_ = i;
            filled_ = sb_ != nullptr ? QEngSBPeek(sb_, i, window_, sizeof window_) : 0;
            if (filled_ < 0) filled_ = 0;
            if (filled_ == 0) return -1;
        }
        return window_[i - base_];
    }
    // Goes past the window, since a token can be longer than 512 bytes.
    bool copy(intptr_t from, intptr_t count, char* out) const override {
        return count == 0 || (sb_ != nullptr && QEngSBPeek(sb_, from, out, count) == count);
    }

private:
    QEngSB* sb_;
    mutable unsigned char window_[512];
    mutable intptr_t base_ = 0;
    mutable intptr_t filled_ = 0;
};

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" {

// Must stay in strcmp order, capitals before small letters, for operator_index. The positions are
// also the operator numbers used by the callback slots and as plain numbers in the parser, so an
// inserted name shifts all that follow it.
const char* const PDFContentOperators[77] = {
    "ALL***", "\"", "'",   "B",  "B*", "BDC", "BI",  "BMC", "BT",  "BX",    "CS", "DP", "Do",
    "EI",     "EMC", "ET", "EX", "F",  "G",   "ID",  "J",   "K",   "M",     "MP", "Q",  "RG",
    "S",      "SC",  "SCN", "T*", "TD", "TJ", "TL",  "Tc",  "Td",  "Tf",    "Tj", "Tm", "Tr",
    "Ts",     "Tw",  "Tz", "W",  "W*", "b",   "b*",  "c",   "cm",  "cs",    "d",  "d0", "d1",
    "f",      "f*",  "false", "g", "gs", "h",  "i",   "j",   "k",   "l",     "m",  "n",  "q",
    "re",     "rg",  "ri", "s",  "sc", "scn", "sh",  "true", "v",  "w",     "y",  ""};

int PDFLex(PDFDocument* doc, intptr_t* position, QEngSB* buf, PDFToken* token) {
    if (position == nullptr || token == nullptr) return 0;
    // The window lives for one call only, so each token fetches its bytes from the buffer afresh.
    SbSource src(buf);
    return lex_bytes(doc, src, position, token);
}

}  // extern "C"
