// The engine text data format: the token reader, the keyed data sets built from it, their
// look-ups and edits, and the writer that puts a set back into text that reads the same.
//
// Exports QEngReadUserCM, QEngReadOldUserCM, QEngReadUserCMData, QEngWriteUserCMData,
// QEngMergeUserCMData, QEngIndexedGetUserCMData, QEngGetUserCMData, QEngGetParam,
// QEngGetData, QEngGetUserCMList, QEngFreeUserCMList, QEngSetParam, QEngSetString,
// QEngSetData, QEngDeleteUserCMData, QEngDeleteParam, QEngUserCMDupData,
// QEngFreeUserCMData.
//
// The token reader takes one byte at a time and never needs to push one back: every token
// ends at a byte it consumes, so the same reader serves files, pipes and texts.
#include "core/text/textdata.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/memory.h"
#include "qeng_messages.h"

namespace imgforge::textdata {
namespace {

using Node = QEngUserCMData;

// Counts bytes of decoded text, not bytes of input. read_quoted and quote_string must both use
// this limit, since a backslash changes meaning once the head is over. It must stay at least as
// long as the 14 bytes of data_head, or a data block could no longer be recognised.
constexpr std::size_t head_max = 31;
constexpr char data_head[] = "<<<<Base64Data";
constexpr char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Carriage returns are dropped wherever they stand.
class Reader {
public:
    explicit Reader(ByteSource& in) : in_(in) {}
    // The drop applies inside quoted strings and brace blocks too, so text holding a carriage
    // return cannot survive a write and a read. quote_string and bare_word report such text for
    // that reason.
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

// The end-of-input value -1 is not blank, so callers test for it separately. A carriage return is
// missing from the list because Reader has already removed it.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f'; }

// Folds ASCII letters only, without the locale, so bytes from 128 up must match exactly. Lengths
// are compared first, which lets names with embedded zero bytes compare correctly.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Collects token text up to the cap.
class Text {
public:
    explicit Text(std::string& s) : s_(s) {}
    // The size is tested before the byte is stored, so a token of exactly max_token_bytes is
    // accepted and the next byte is refused. The text collected so far stays in the string.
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

// Reports the overflow and returns the error kind, so a token function can leave with one return
// statement.
int too_long() {
    QEngError("QE-04: QEngReadUserCM: a token is longer than %zu bytes\n", max_token_bytes);
    return QENG_UCM_ERROR;
}

// An equals sign falls through to 0, so padding adds no bits to the group. Other bytes outside the
// alphabet also count as 0 and still take up a place among the four.
int b64_value(int c) {
    c &= 0x7F;  // bit 7 is ignored
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

// Reads groups of four until a whole group is ">>>>". The end mark is seen only on a group
// boundary, which holds for base64_encode output because that is padded to a multiple of four.
// Empty data is the end mark straight after the colon.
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
        // Packs four 6-bit values into 24 bits, first byte on top. For "QUI=" the values are 16,
        // 20, 8 and 0, giving 0x414200; one pad sign leaves two bytes, 0x41 and 0x42.
        const unsigned v = static_cast<unsigned>(b64_value(g[0]) << 18 | b64_value(g[1]) << 12 |
                                                 b64_value(g[2]) << 6 | b64_value(g[3]));
        // RFC 4648 section 4: "==" leaves one byte of the group, "=" two.
        const bool pad3 = (g[3] & 0x7F) == '=', pad2 = (g[2] & 0x7F) == '=';
        const int bytes = pad3 ? (pad2 ? 1 : 2) : 3;
        for (int i = 0; i < bytes; ++i)
            if (!t.add(static_cast<int>((v >> (16 - 8 * i)) & 0xFF))) return too_long();
    }
}

// Works in two phases. In the head, up to head_max bytes, a backslash stands for itself unless a
// quote follows; after the head it escapes the next byte. A colon or an escaped quote ends the
// head early. For "say \"hi\"" the first \" ends the head and the second is read by the later
// rule, giving say "hi". Input that ends before the closing quote still yields the string
// collected so far.
int read_quoted(Reader& r, Text& t) {
    std::string& s = t.str();
    // The idle value is -2 because -1 may itself be waiting here as the end of input. A byte can
    // be left over when the head fills up, so the loop after the head must also read through get.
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
                // One byte beyond the quote is needed to tell an escaped quote from a final
                // backslash and the real closing quote. In the second case that byte is a blank or
                // the end of input, so consuming it loses nothing.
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
            // The byte after a plain backslash goes back through the head rules rather than
            // straight into the text, so a colon there still ends the head. Two backslashes in the
            // head therefore read as two.
            pending = n;
            continue;
        }
        if (!t.add(c)) return too_long();
    }
    // The colon has been consumed but not stored, so the text is compared without it. If this is
    // not a data block, the colon is put back as ordinary text below.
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

// The backslash disappears only before the quote that opened the string; before other bytes both
// are kept. The second byte is taken together with the first, so in a\\" the second backslash does
// not escape the quote and the string ends there.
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

// The result keeps the outer braces. Quotes and backslashes have no special meaning here, so a
// brace inside quotes counts too. For {a {b} c} the depth goes 1, 2, 1, 0.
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

// The first byte arrives in c, already consumed by read_token. The byte that ends the word decides
// its kind: a colon makes a key, a line end or the input's end a value, and an equals sign an
// assignment in the new form. Blanks inside and at the end of the word are kept. A continue reads
// the next byte, while a break leaves the switch and stores the current one.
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
            // The escaped byte is stored without passing through the switch, so a colon, hash or
            // line end after a backslash becomes text. bare_word depends on this.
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
            // A quoted run inside a word is copied with its quotes. Colons, hashes, line ends and
            // backslashes have no effect until the closing quote.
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

// Blanks and comment lines are skipped, then the first remaining byte picks the reader. The text
// holds the token without its delimiters, except for a brace block, and may be partial when the
// result is an error. Growing the string can throw, so callers at the C boundary catch.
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
    // Names in brackets have no escapes and may run over line ends. The closing byte, the end of
    // input and, in the new form, an equals sign all finish the name with the same kind.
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

// ---- Nodes -----------------------------------------------------------------------------

namespace {

struct NodeFree {
    void operator()(Node* n) const noexcept { QEngFreeUserCMData(n); }
};
using NodePtr = std::unique_ptr<Node, NodeFree>;

// Makes an unlinked node with its own copy of the text. The zeroed allocation leaves next and
// child null. A terminating zero is added but not counted in length, so text may hold zero bytes
// and still serve as a C string. Returns null when memory runs out.
NodePtr make_node(int kind, std::string_view text) {
    // Keeps the length within an int, with room for the terminating zero.
    if (text.size() > static_cast<std::size_t>(INT32_MAX) - 1) return nullptr;
    NodePtr n(static_cast<Node*>(qeng_internal_calloc(1, sizeof(Node))));
    if (!n) return nullptr;
    n->text = static_cast<char*>(qeng_internal_malloc(text.size() + 1));
    if (n->text == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(n->text, text.data(), text.size());
    n->text[text.size()] = 0;
    n->length = static_cast<int>(text.size());
    n->kind = kind;
    return n;
}

std::string_view name_of(const Node* n) { return {n->text, static_cast<std::size_t>(n->length)}; }

bool named(const Node* n, std::string_view name) { return iequal(name_of(n), name); }

// Searches one level only and returns the first match. Nodes of another kind with the same name
// are passed over, unlike in find_indexed.
Node* find_in(Node* chain, int kind, std::string_view name) {
    for (Node* n = chain; n != nullptr; n = n->next)
        if (n->kind == kind && named(n, name)) return n;
    return nullptr;
}

void append_child(Node* parent, Node* child) {
    // Walks to the last link so that children keep the order in which they were read. The child
    // must arrive unlinked, or its own followers would come along.
    Node** link = &parent->child;
    while (*link != nullptr) link = &(*link)->next;
    *link = child;
}

// Appends at the end of the top level; the set's first node decides what it may hold.
bool append_top(Node*& root, Node* node) {
    // A set may start with items, sections or keys and then holds only that kind, while values,
    // strings and data may mix. On false nothing is linked and the caller still owns the node.
    if (root == nullptr) {
        root = node;
        return true;
    }
    if (root->kind != node->kind &&
        !(root->kind >= QENG_UCM_KIND_VALUE && node->kind >= QENG_UCM_KIND_VALUE))
        return false;
    Node* last = root;
    while (last->next != nullptr) last = last->next;
    last->next = node;
    return true;
}

class StringBytes final : public ByteSource {
public:
    explicit StringBytes(std::string_view s) : s_(s) {}
    // The cast matters: a byte of 0xFF in a signed char would otherwise come out as -1 and look
    // like the end of input. The viewed text must outlive this object.
    int get() override { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

class StreamBytes final : public ByteSource {
public:
    explicit StreamBytes(QEngIO* io) : io_(io) {}
    // Asks the stream for one byte at a time, so nothing beyond the current token is taken from it
    // and the caller can go on reading there. A failed read looks the same as the end of input.
    int get() override {
        unsigned char c = 0;
        if (io_->read == nullptr || io_->read(io_, &c, 1) != 1) return -1;
        return c;
    }

private:
    QEngIO* io_;
};

// Accepts short writes and continues after the bytes already taken. Steps of at most 1 MiB keep
// the count within an int. Empty text succeeds without calling the stream.
bool write_all(QEngIO* out, std::string_view s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const std::size_t step = std::min<std::size_t>(s.size() - done, 1 << 20);
        const int n = out->write == nullptr ? 0 : out->write(out, s.data() + done, static_cast<int>(step));
        if (n < 1) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The whole token is read before anything is written, so a malformed token produces no output.
// Exceptions stop here because the callers are C functions.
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

// Builds onto the set passed in. Returns 1 on success, 0 for malformed input and -1 when a node
// cannot be made or placed. On 0 the whole set is freed, including nodes that were there before
// the call, unless keep_on_error is given; on -1 what has been built is kept. Items and sections
// with a known name are reopened, while keys are added again each time.
int read_set(ByteSource& in, QEngUserCMData** set, bool header, bool keep_on_error) {
    Node* root = *set;
    // These three mark where the next node goes. Opening an item closes the section and key, and
    // opening a section closes the key. They point into the set and own nothing.
    Node* item = nullptr;
    Node* section = nullptr;
    Node* key = nullptr;
    std::string text;
    bool first = true;
    auto fail_all = [&] {
        if (keep_on_error) {
            *set = root;
        } else {
            QEngFreeUserCMData(root);
            *set = nullptr;
        }
        return 0;
    };
    auto no_place = [&] {
        *set = root;
        return -1;
    };
    for (;;) {
        int kind;
        try {
            kind = read_token(in, text, false);
        } catch (const std::bad_alloc&) {
            return no_place();
        }
        if (kind == QENG_UCM_ERROR) return fail_all();
        // Only the first token is checked, so with header set an empty input fails as well: its
        // first token is the end kind.
        if (header && first) {
            if ((kind != QENG_UCM_ITEM && kind != QENG_UCM_SECTION) || !iequal(text, "ID"))
                return fail_all();
        }
        first = false;
        if (kind == QENG_UCM_END) break;
        // A word ended by an equals sign makes no node and leaves the open places unchanged.
        if (kind == QENG_UCM_ASSIGN) continue;
        if (kind == QENG_UCM_ITEM) {
            section = key = nullptr;
            item = find_in(root, QENG_UCM_KIND_ITEM, text);
            if (item == nullptr) {
                NodePtr n = make_node(QENG_UCM_KIND_ITEM, text);
                // If the top level refuses the node, it is still owned by n and is freed on
                // return.
                if (!n || !append_top(root, n.get())) return no_place();
                item = n.release();
            }
            // The End node is kept in the set and reading stops right after its closing bracket,
            // leaving the rest of the stream for the caller. The test on the root kind means a
            // section named End inside an item does not stop the reading.
            if (root->kind == QENG_UCM_KIND_ITEM && iequal(text, "End")) break;
            continue;
        }
        if (kind == QENG_UCM_SECTION) {
            key = nullptr;
            section = find_in(item != nullptr ? item->child : root, QENG_UCM_KIND_SECTION, text);
            if (section == nullptr) {
                NodePtr n = make_node(QENG_UCM_KIND_SECTION, text);
                if (!n) return no_place();
                if (item != nullptr) append_child(item, n.get());
                else if (!append_top(root, n.get())) return no_place();
                section = n.release();
            }
            if (root->kind == QENG_UCM_KIND_SECTION && iequal(text, "End")) break;
            continue;
        }
        const int node_kind = kind == QENG_UCM_KEY      ? QENG_UCM_KIND_KEY
                              : kind == QENG_UCM_VALUE  ? QENG_UCM_KIND_VALUE
                              : kind == QENG_UCM_STRING ? QENG_UCM_KIND_STRING
                                                        : QENG_UCM_KIND_DATA;
        NodePtr n = make_node(node_kind, text);
        if (!n) return no_place();
        // Keys go under the open section, and values, strings and data under the open key. With
        // none open they go to the top level, where append_top refuses them if the set starts with
        // another kind. A value directly after a section heading therefore gives -1.
        Node* parent = node_kind == QENG_UCM_KIND_KEY ? section : key;
        if (parent != nullptr) append_child(parent, n.get());
        else if (!append_top(root, n.get())) return no_place();
        // The key stays open until the next key, section or item, so "Size: 1" followed by a line
        // "2" gives Size two children.
        if (node_kind == QENG_UCM_KIND_KEY) key = n.get();
        n.release();
    }
    *set = root;
    return 1;
}

int read_set(std::string_view text, QEngUserCMData** set, bool header) {
    // The text is not copied; the source only has to last for this call. Malformed text frees the
    // set.
    StringBytes src(text);
    return read_set(src, set, header, false);
}

// Pads the last group, so the length is a multiple of four: the bytes "AB" become 0x414200, the
// values 16, 20 and 8, and so "QUI=".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        // Missing bytes of the last group are shifted in as zeros to keep the 24-bit layout.
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        out += b64_alphabet[v >> 18 & 63];
        out += b64_alphabet[v >> 12 & 63];
        out += n > 1 ? b64_alphabet[v >> 6 & 63] : '=';
        out += n > 2 ? b64_alphabet[v & 63] : '=';
    }
    return out;
}

// Appends the text as read_quoted expects it, without the outer quotes. The result tells whether
// it will read back the same; the text is appended even when it will not.
bool quote_string(std::string_view text, std::string& out) {
    bool ok = text.find('\r') == std::string_view::npos;
    constexpr std::size_t data_head_len = sizeof data_head - 1;
    if (text.size() > data_head_len && text[data_head_len] == ':' &&
        iequal(text.substr(0, data_head_len), data_head))
        ok = false;  // would read as a data block
    std::size_t i = 0;
    // The head: literal up to 31 bytes or a colon; a quote there is written as \" and
    // ends the head, which the reader takes for a quote only when no blank follows.
    bool in_head = true;
    // i counts the same decoded bytes as the string size in read_quoted, so both leave the head at
    // the same place. A backslash is copied unescaped here because the reader would keep both of a
    // doubled pair.
    while (in_head && i < text.size() && i < head_max) {
        const char c = text[i];
        if (c == ':') {
            out += c;
            ++i;
            in_head = false;
        } else if (c == '"') {
            if (i + 1 >= text.size() || is_blank(static_cast<unsigned char>(text[i + 1]))) ok = false;
            out += "\\\"";
            ++i;
            in_head = false;
        } else {
            out += c;
            ++i;
        }
    }
    // Past the head the reader drops a backslash and keeps the byte after it, so both special
    // bytes need one in front.
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return ok;
}

namespace {

// A brace block the reader would return whole: starts with '{' and closes at its end.
bool is_brace_block(std::string_view s) {
    if (s.empty() || s[0] != '{') return false;
    long depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '{') ++depth;
        // The depth drops only on a closing brace. {a}{b} reaches zero at index 2, before the end,
        // so it is refused and written as an escaped word instead.
        if (s[i] == '}' && --depth == 0) return i + 1 == s.size();
    }
    return false;
}

// A bare word (key or value) with a backslash before each byte that would end or change it.
void bare_word(std::string_view s, std::string& out, bool* ok) {
    // A backslash cannot protect a carriage return, since Reader removes it before read_bare sees
    // it.
    if (s.find('\r') != std::string_view::npos) *ok = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool special = c == '\\' || c == ':' || c == '=' || c == '#' || c == '\n' || c == '"';
        const bool bad_first = i == 0 && (is_blank(static_cast<unsigned char>(c)) || c == '[' ||
                                          c == '<' || c == '{' || c == '\'');
        if (special || bad_first) out += '\\';
        out += c;
    }
}

// Writes each node, then its children, then its next sibling, which is the order in which read_set
// rebuilds the tree. ok can only be cleared and stop only set, so both carry over from any depth.
void write_chain(const Node* n, int root_kind, std::string& out, bool* ok, bool* stop) {
    for (bool first = true; n != nullptr && !*stop; n = n->next, first = false) {
        const std::string_view text = name_of(n);
        switch (n->kind) {
        case QENG_UCM_KIND_ITEM:
        case QENG_UCM_KIND_SECTION: {
            // Puts an empty line between neighbouring items or sections; the reader skips it as
            // blank.
            if (!first) out += '\n';
            const bool item = n->kind == QENG_UCM_KIND_ITEM;
            out += item ? '<' : '[';
            out += text;
            out += item ? '>' : ']';
            // Mirrors the stop in read_set: nothing after this mark would be read back, so its
            // children and later nodes are not written.
            if (n->kind == root_kind && iequal(text, "End")) {
                *stop = true;
                return;
            }
            out += '\n';
            break;
        }
        case QENG_UCM_KIND_KEY:
            bare_word(text, out, ok);
            out += ": ";
            break;
        case QENG_UCM_KIND_VALUE:
            if (text.empty()) *ok = false;  // an empty word does not read back
            // Written raw, because escaping would turn the block into a bare word. The line end
            // that follows is the byte read_brace consumes after the block.
            if (is_brace_block(text)) out += text;
            else bare_word(text, out, ok);
            out += '\n';
            break;
        case QENG_UCM_KIND_STRING:
            out += '"';
            if (!quote_string(text, out)) *ok = false;
            // The line end is needed after a short string ending in a backslash: read_quoted takes
            // the backslash and quote as the end of the string only if a blank or the input's end
            // follows.
            out += "\"\n";
            break;
        case QENG_UCM_KIND_DATA:
            out += "\"<<<<Base64Data:";
            out += base64_encode(text);
            out += ">>>>\"\n";
            break;
        default:
            *ok = false;
            break;
        }
        write_chain(n->child, root_kind, out, ok, stop);
    }
}

}  // namespace

// The text is returned even when ok comes back false. A null set gives empty text and counts as
// good.
std::string write_set(const QEngUserCMData* set, bool* ok) {
    std::string out;
    bool good = true, stop = false;
    if (set != nullptr) write_chain(set, set->kind, out, &good, &stop);
    if (ok != nullptr) *ok = good;
    return out;
}

}  // namespace imgforge::textdata

// ---- The exported interface ------------------------------------------------------------

using namespace imgforge;
using namespace imgforge::textdata;

namespace {

// The node found by the path, with the link that points at it (for removal).
struct Found {
    QEngUserCMData* node = nullptr;
    // Points at the next, child or root pointer that holds the node. If that is a caller's local
    // root, the link is valid only as long as that variable.
    QEngUserCMData** link = nullptr;
};

// Walks down at most three levels and skips a level whose name is null, so a section given without
// an item is searched at the top. A failure at any level gives an empty result, never a partial
// path.
Found find_indexed(QEngUserCMData** root, const char* names[3], const int indexes[3]) {
    Found f;
    if (root == nullptr || *root == nullptr || (*root)->kind >= QENG_UCM_KIND_VALUE) return f;
    static const int kinds[3] = {QENG_UCM_KIND_ITEM, QENG_UCM_KIND_SECTION, QENG_UCM_KIND_KEY};
    QEngUserCMData** level = root;
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        if (names[k] == nullptr) continue;
        any = true;
        if (indexes[k] < 0) return Found{};
        const std::string_view name(names[k]);
        QEngUserCMData** link = level;
        int seen = 0;
        while (*link != nullptr) {
            // Only nodes with a matching name raise the count, whatever their kind. With index 1
            // and the names Size, Gap, size, the first sets seen to 1 and the third is taken.
            if (iequal(std::string_view((*link)->text, static_cast<std::size_t>((*link)->length)), name) &&
                seen++ == indexes[k])
                break;
            link = &(*link)->next;
        }
        // The kind is checked after the choice, so a node of the wrong kind at that index ends the
        // search instead of being passed over.
        if (*link == nullptr || (*link)->kind != kinds[k]) return Found{};
        f.node = *link;
        f.link = link;
        level = &(*link)->child;
    }
    return any ? f : Found{};
}

Found find_path(QEngUserCMData** root, const char* item, const char* section, const char* key) {
    const char* names[3] = {item, section, key};
    const int indexes[3] = {0, 0, 0};
    return find_indexed(root, names, indexes);
}

// Follows the path and adds what is missing. On failure it returns the root with last left null,
// and nodes added for earlier levels stay in the set. The root changes only if the set was empty.
QEngUserCMData* merge(QEngUserCMData* set, const char* item, const char* section, const char* key,
                      QEngUserCMData** last) {
    QEngUserCMData* root = set;
    QEngUserCMData* parent = nullptr;
    if (last != nullptr) *last = nullptr;
    const char* names[3] = {item, section, key};
    const int kinds[3] = {QENG_UCM_KIND_ITEM, QENG_UCM_KIND_SECTION, QENG_UCM_KIND_KEY};
    QEngUserCMData* deepest = nullptr;
    for (int k = 0; k < 3; ++k) {
        if (names[k] == nullptr) continue;
        const std::string_view name(names[k]);
        QEngUserCMData* found = nullptr;
        // Keys are not looked up, so each call with a key adds a new key node, even beside one of
        // the same name.
        if (kinds[k] != QENG_UCM_KIND_KEY) {
            for (QEngUserCMData* n = parent != nullptr ? parent->child : root; n != nullptr; n = n->next)
                if (n->kind == kinds[k] && iequal(std::string_view(n->text, static_cast<std::size_t>(n->length)), name)) {
                    found = n;
                    break;
                }
        }
        if (found == nullptr) {
            NodePtr n = make_node(kinds[k], name);
            if (!n) return root;
            if (parent != nullptr) append_child(parent, n.get());
            else if (!append_top(root, n.get())) return root;
            found = n.release();
        }
        parent = deepest = found;
    }
    if (last != nullptr) *last = deepest;
    return root;
}

QEngUserCMData* set_only_child(QEngUserCMData* set, const char* item, const char* section,
                               const char* key, int kind, std::string_view bytes) {
    if (key == nullptr) return set;
    // Made before the path is touched, so running out of memory here leaves the set as it was. If
    // merge fails, the value is still owned here and is freed.
    NodePtr value = make_node(kind, bytes);
    if (!value) return set;
    QEngUserCMData* last = nullptr;
    QEngUserCMData* root = merge(set, item, section, key, &last);
    if (last == nullptr || last->kind != QENG_UCM_KIND_KEY) return root;
    QEngFreeUserCMData(last->child);
    last->child = value.release();
    return root;
}

QEngUserCMData* remove_at(QEngUserCMData* root, QEngUserCMData** link) {
    QEngUserCMData* gone = *link;
    *link = gone->next;
    // Cuts the node off from its followers first, because QEngFreeUserCMData also frees the
    // siblings after the node it is given.
    gone->next = nullptr;
    // root is a copy, so when the first top-level node goes, the new head must be taken from the
    // link.
    if (gone == root) root = *link;
    QEngFreeUserCMData(gone);
    return root;
}

}  // namespace

extern "C" {

IMGFORGE_API int QEngReadUserCM(QEngIO* in, QEngIO* out) { return token_to_stream(in, out, false); }

// In the old form single quotes also open a string, an equals sign is ordinary text, and brace and
// data blocks are not recognised.
IMGFORGE_API int QEngReadOldUserCM(QEngIO* in, QEngIO* out) { return token_to_stream(in, out, true); }

IMGFORGE_API int QEngReadUserCMData(QEngIO* in, QEngUserCMData** set, int header) {
    if (set == nullptr) return 0;
    if (in == nullptr) {
        // Treated like malformed input: the set is freed and cleared, so a result of 0 with a
        // non-null set pointer means the caller has no set left.
        QEngFreeUserCMData(*set);
        *set = nullptr;
        return 0;
    }
    StreamBytes src(in);
    return read_set(src, set, header != 0, false);
}

// Returns 0 without an output stream. A result of -1 does not mean nothing was written: a set that
// will not read back the same is still written out.
IMGFORGE_API int QEngWriteUserCMData(QEngUserCMData* set, QEngIO* out) {
    if (out == nullptr) return 0;
    try {
        bool ok = true;
        const std::string text = write_set(set, &ok);
        if (!write_all(out, text)) return -1;
        return ok ? 1 : -1;
    } catch (...) {
        return -1;
    }
}

// The caller must go on with the returned pointer, since a null set gets its first node here.
IMGFORGE_API QEngUserCMData* QEngMergeUserCMData(QEngUserCMData* set, const char* item,
                                                 const char* section, const char* key,
                                                 QEngUserCMData** last) {
    return merge(set, item, section, key, last);
}

IMGFORGE_API QEngUserCMData* QEngIndexedGetUserCMData(QEngUserCMData* set, const char* item,
                                                      int item_index, const char* section,
                                                      int section_index, const char* key,
                                                      int key_index) {
    const char* names[3] = {item, section, key};
    const int indexes[3] = {item_index, section_index, key_index};
    // The link would point at the local parameter, so only the node is handed out.
    return find_indexed(&set, names, indexes).node;
}

IMGFORGE_API QEngUserCMData* QEngGetUserCMData(QEngUserCMData* set, const char* item,
                                               const char* section, const char* key) {
    return find_path(&set, item, section, key).node;
}

// Gives the text of the key's first child, whatever its kind. The pointer belongs to the set and
// ends with that node. Data can hold zero bytes, so its length has to come from QEngGetData.
IMGFORGE_API const char* QEngGetParam(QEngUserCMData* set, const char* item, const char* section,
                                      const char* key) {
    QEngUserCMData* n = find_path(&set, item, section, key).node;
    return n != nullptr && n->child != nullptr ? n->child->text : nullptr;
}

IMGFORGE_API int QEngGetData(QEngUserCMData* set, const char* item, const char* section,
                             const char* key, const unsigned char** data, int* length) {
    // Cleared first, so the outputs are defined on each failing path. A first child that is a
    // value or string counts as not found.
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    QEngUserCMData* n = find_path(&set, item, section, key).node;
    if (n == nullptr || n->child == nullptr || n->child->kind != QENG_UCM_KIND_DATA) return 0;
    if (data != nullptr) *data = reinterpret_cast<const unsigned char*>(n->child->text);
    if (length != nullptr) *length = n->child->length;
    return 1;
}

IMGFORGE_API int QEngGetUserCMList(QEngUserCMData* set, const char* item, const char* section,
                                   const char* key, char*** list) {
    if (list == nullptr) return 0;
    *list = nullptr;
    QEngUserCMData* n = find_path(&set, item, section, key).node;
    std::size_t count = 0;
    for (QEngUserCMData* c = n != nullptr ? n->child : nullptr; c != nullptr; c = c->next) ++count;
    // The extra zeroed entry ends the list. A path that is not found or has no children still
    // gives an allocated list with that entry alone, which the caller must free although the count
    // is 0.
    char** out = static_cast<char**>(qeng_internal_calloc(count + 1, sizeof(char*)));
    if (out == nullptr) return 0;
    std::size_t i = 0;
    for (QEngUserCMData* c = n != nullptr ? n->child : nullptr; c != nullptr; c = c->next, ++i) {
        out[i] = static_cast<char*>(qeng_internal_malloc(static_cast<std::size_t>(c->length) + 1));
        if (out[i] == nullptr) {
            // Entries not yet filled are null, so the free loop stops after the copies already
            // made.
            QEngFreeUserCMList(&out);
            return 0;
        }
        std::memcpy(out[i], c->text, static_cast<std::size_t>(c->length) + 1);
    }
    *list = out;
    return static_cast<int>(count);
}

IMGFORGE_API void QEngFreeUserCMList(char*** list) {
    if (list == nullptr || *list == nullptr) return;
    for (char** p = *list; *p != nullptr; ++p) qeng_internal_free(*p);
    qeng_internal_free(*list);
    *list = nullptr;
}

// Builds text and reads it into the set, so the value follows the token rules: with key K, the
// value 10 is read as "K: 10", a quoted value becomes a string, and one with a line end can give
// several children. Special bytes in the names are interpreted as well.
IMGFORGE_API QEngUserCMData* QEngSetParam(QEngUserCMData* set, const char* item,
                                          const char* section, const char* key,
                                          const char* value, int length) {
    try {
        std::string text;
        if (item != nullptr) text.append("<").append(item).append(">\n");
        if (section != nullptr) text.append("[").append(section).append("]\n");
        if (key != nullptr) text.append(key).append(": ");
        if (value != nullptr) text.append(value, length < 0 ? std::strlen(value) : static_cast<std::size_t>(length));
        StringBytes src(text);
        QEngUserCMData* root = set;
        // Keeps the set on malformed input, so a bad value does not cost the caller the existing
        // nodes. The status is not passed on.
        read_set(src, &root, false, true);
        return root;
    } catch (...) {
        return set;
    }
}

IMGFORGE_API QEngUserCMData* QEngSetString(QEngUserCMData* set, const char* item,
                                           const char* section, const char* key, const char* text) {
    if (text == nullptr) return set;
    // Stores the text as it is, without the token rules that QEngSetParam applies.
    return set_only_child(set, item, section, key, QENG_UCM_KIND_STRING, text);
}

IMGFORGE_API QEngUserCMData* QEngSetData(QEngUserCMData* set, const char* item,
                                         const char* section, const char* key, const void* data,
                                         int length) {
    // Null data is accepted with length 0 and stores an empty data node.
    if (length < 0 || (data == nullptr && length > 0)) return set;
    return set_only_child(set, item, section, key, QENG_UCM_KIND_DATA,
                          std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length)));
}

// Removes the deepest node named, with everything below it. The returned pointer replaces the
// caller's, because the first node may be the one removed.
IMGFORGE_API QEngUserCMData* QEngDeleteUserCMData(QEngUserCMData* set, const char* item,
                                                  const char* section, const char* key) {
    QEngUserCMData* root = set;
    Found f = find_path(&root, item, section, key);
    if (f.node == nullptr) return set;
    return remove_at(root, f.link);
}

IMGFORGE_API QEngUserCMData* QEngDeleteParam(QEngUserCMData* set, const char* item,
                                             const char* section, const char* key) {
    if (key == nullptr) return set;
    QEngUserCMData* root = set;
    // Starts at the local root or at the child list of the node found, so one loop serves both and
    // remove_at can unlink at either place. Only the first node with the name is removed.
    QEngUserCMData** level = &root;
    if (item != nullptr || section != nullptr) {
        Found f = find_path(&root, item, section, nullptr);
        if (f.node == nullptr) return set;
        level = &f.node->child;
    }
    for (QEngUserCMData** link = level; *link != nullptr; link = &(*link)->next)
        if (iequal(std::string_view((*link)->text, static_cast<std::size_t>((*link)->length)), key))
            return remove_at(root, link);
    return set;
}

// Copies siblings in a loop and children by recursion, giving a set that shares no memory with the
// source. Null means either an empty source or a failed copy, in which case everything copied so
// far is freed.
IMGFORGE_API QEngUserCMData* QEngUserCMDupData(const QEngUserCMData* set) {
    QEngUserCMData* head = nullptr;
    QEngUserCMData** tail = &head;
    for (const QEngUserCMData* n = set; n != nullptr; n = n->next) {
        NodePtr copy = make_node(n->kind, std::string_view(n->text, static_cast<std::size_t>(n->length)));
        if (!copy) {
            QEngFreeUserCMData(head);
            return nullptr;
        }
        if (n->child != nullptr) {
            copy->child = QEngUserCMDupData(n->child);
            // The source child is not null here, so a null copy can only mean failure. The
            // unfinished node is freed by its owner, the finished ones through head.
            if (copy->child == nullptr) {
                QEngFreeUserCMData(head);
                return nullptr;
            }
        }
        *tail = copy.release();
        tail = &(*tail)->next;
    }
    return head;
}

// Recursion goes only as deep as the tree, since siblings are handled by the loop. To free a
// single node, unlink it first, as remove_at does.
IMGFORGE_API int QEngFreeUserCMData(QEngUserCMData* set) {
    if (set == nullptr) return 0;
    while (set != nullptr) {
        // Saved first because the node is gone by the time the loop moves on.
        QEngUserCMData* next = set->next;
        QEngFreeUserCMData(set->child);
        qeng_internal_free(set->text);
        qeng_internal_free(set);
        set = next;
    }
    return 1;
}

}  // extern "C"
