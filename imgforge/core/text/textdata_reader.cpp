// The engine text data format's token reader (QEngReadUserCM, QEngReadOldUserCM): items,
// sections, keys, values, quoted strings, brace blocks and Base64 data blocks, in the
// current form and the old one.
//
// The token reader takes one byte at a time and never needs to push one back: every token
// ends at a byte it consumes, so the same reader serves files, pipes and texts.
#include <cstdint>
#include <string>

#include "core/messages.h"
#include "core/text/textdata_kit.h"
#include "qeng_messages.h"

namespace imgforge::textdata {
namespace {

// Carriage returns are dropped wherever they stand.
class Reader {
public:
    explicit Reader(ByteSource& in) : in_(in) {}
    int next() {
        int c;
        do {
            c = in_.get();
        } while (c == '\r');
        return c;
    }

private:
    ByteSource& in_;
};

// Collects token text up to the cap.
class Text {
public:
    explicit Text(std::string& s) : s_(s) {}
    bool add(int c) {
        if (s_.size() >= max_token_bytes) {
            overflow_ = true;
            return false;
        }
        s_ += static_cast<char>(c);
        return true;
    }
    bool overflow() const { return overflow_; }
    std::string& str() { return s_; }

private:
    std::string& s_;
    bool overflow_ = false;
};

int too_long() {
    print_error(msg::input_format, "QEngReadUserCM: a token is longer than %zu bytes\n", max_token_bytes);
    return QENG_UCM_ERROR;
}

int b64_value(int c) {
    c &= 0x7F;  // bit 7 is ignored
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

int read_data_block(Reader& r, Text& t) {
    for (;;) {
        int g[4];
        for (int& c : g) {
            c = r.next();
            if (c < 0) return QENG_UCM_ERROR;  // the input ended inside a group
        }
        if (g[0] == '>' && g[1] == '>' && g[2] == '>' && g[3] == '>') {
            r.next();  // the closing double quote
            return QENG_UCM_DATA;
        }
        const unsigned v = static_cast<unsigned>(b64_value(g[0]) << 18 | b64_value(g[1]) << 12 |
                                                 b64_value(g[2]) << 6 | b64_value(g[3]));
        // RFC 4648 section 4: "==" leaves one byte of the group, "=" two.
        const bool pad3 = (g[3] & 0x7F) == '=', pad2 = (g[2] & 0x7F) == '=';
        const int bytes = pad3 ? (pad2 ? 1 : 2) : 3;
        for (int i = 0; i < bytes; ++i)
            if (!t.add(static_cast<int>((v >> (16 - 8 * i)) & 0xFF))) return too_long();
    }
}

int read_quoted(Reader& r, Text& t) {
    std::string& s = t.str();
    int pending = -2;  // a byte read ahead in the head, still to be looked at
    auto get = [&] {
        if (pending != -2) {
            const int c = pending;
            pending = -2;
            return c;
        }
        return r.next();
    };
    int stop = 0;
    while (s.size() < head_max) {
        const int c = get();
        if (c < 0 || c == '"') return QENG_UCM_STRING;
        if (c == ':') {
            stop = ':';
            break;
        }
        if (c == '\\') {
            const int n = r.next();
            if (n == '"') {
                const int after = r.next();
                // Backslash and closing quote, as older texts have them.
                if (after < 0 || is_blank(after)) {
                    if (!t.add('\\')) return too_long();
                    return QENG_UCM_STRING;
                }
                if (!t.add('"')) return too_long();
                pending = after;
                stop = '"';
                break;
            }
            if (!t.add('\\')) return too_long();
            pending = n;
            continue;
        }
        if (!t.add(c)) return too_long();
    }
    if (stop == ':' && iequal(s, data_head)) {
        s.clear();
        return read_data_block(r, t);
    }
    if (stop == ':' && !t.add(':')) return too_long();
    // After the head a backslash makes the next byte part of the string.
    for (;;) {
        int c = get();
        if (c < 0 || c == '"') return QENG_UCM_STRING;
        if (c == '\\') {
            c = get();
            if (c < 0) return QENG_UCM_STRING;
        }
        if (!t.add(c)) return too_long();
    }
}

int read_old_quoted(Reader& r, Text& t, int quote) {
    for (;;) {
        int c = r.next();
        if (c < 0 || c == quote) return QENG_UCM_STRING;
        if (c == '\\') {
            const int n = r.next();
            if (n < 0) return t.add('\\') ? QENG_UCM_STRING : too_long();
            if (n != quote && !t.add('\\')) return too_long();
            c = n;
        }
        if (!t.add(c)) return too_long();
    }
}

int read_brace(Reader& r, Text& t) {
    if (!t.add('{')) return too_long();
    // Bounded by the input: each turn consumes a byte or ends.
    for (long depth = 1; depth > 0;) {
        const int c = r.next();
        if (c < 0) return QENG_UCM_ERROR;
        if (!t.add(c)) return too_long();
        if (c == '{') ++depth;
        if (c == '}') --depth;
    }
    // The byte after the block is dropped; a block that ends the input is incomplete.
    return r.next() < 0 ? QENG_UCM_ERROR : QENG_UCM_VALUE;
}

int read_bare(Reader& r, Text& t, int c, bool old_form) {
    for (;; c = r.next()) {
        switch (c) {
        case -1:
        case '\n':
            return QENG_UCM_VALUE;
        case ':':
            return QENG_UCM_KEY;
        case '=':
            if (!old_form) return QENG_UCM_ASSIGN;
            break;
        case '\\':
            c = r.next();
            if (c < 0) return QENG_UCM_VALUE;
            if (!t.add(c)) return too_long();
            continue;
        case '#':
            // A comment to the line end; its colon or equals sign still ends the word.
            for (;;) {
                c = r.next();
                if (c < 0 || c == '\n') return QENG_UCM_VALUE;
                if (c == ':') return QENG_UCM_KEY;
                if (c == '=' && !old_form) return QENG_UCM_ASSIGN;
            }
        case '"':
            if (!t.add(c)) return too_long();
            for (;;) {
                c = r.next();
                if (c < 0) return QENG_UCM_VALUE;
                if (!t.add(c)) return too_long();
                if (c == '"') break;
            }
            continue;
        default:
            break;
        }
        if (!t.add(c)) return too_long();
    }
}

}  // namespace

int read_token(ByteSource& in, std::string& text, bool old_form) {
    text.clear();
    Reader r(in);
    Text t(text);
    int c;
    for (;;) {
        c = r.next();
        if (c < 0) return QENG_UCM_END;
        if (is_blank(c)) continue;
        if (c == '#') {
            while (c >= 0 && c != '\n') c = r.next();
            if (c < 0) return QENG_UCM_END;
            continue;
        }
        break;
    }
    if (c == '[' || c == '<') {
        const int close = c == '[' ? ']' : '>';
        const int kind = c == '[' ? QENG_UCM_SECTION : QENG_UCM_ITEM;
        for (;;) {
            c = r.next();
            if (c < 0 || c == close || (c == '=' && !old_form)) return kind;
            if (!t.add(c)) return too_long();
        }
    }
    if (c == '"') return old_form ? read_old_quoted(r, t, c) : read_quoted(r, t);
    if (c == '\'' && old_form) return read_old_quoted(r, t, c);
    if (c == '{' && !old_form) return read_brace(r, t);
    return read_bare(r, t, c, old_form);
}

namespace {

int token_to_stream(QEngIO* in, QEngIO* out, bool old_form) noexcept {
    if (in == nullptr || out == nullptr) return QENG_UCM_ERROR;
    try {
        StreamBytes src(in);
        std::string text;
        const int kind = read_token(src, text, old_form);
        if (kind == QENG_UCM_ERROR || kind == QENG_UCM_END) return kind;
        return write_all(out, text) ? kind : QENG_UCM_ERROR;
    } catch (...) {
        return QENG_UCM_ERROR;
    }
}

}  // namespace
}  // namespace imgforge::textdata

using namespace imgforge::textdata;

extern "C" {

IMGFORGE_API int QEngReadUserCM(QEngIO* in, QEngIO* out) { return token_to_stream(in, out, false); }

IMGFORGE_API int QEngReadOldUserCM(QEngIO* in, QEngIO* out) { return token_to_stream(in, out, true); }

}  // extern "C"
