// The image header's fields: arranging sections, typed getters and setters.
//
// Exports QEHdrFree, QEHdrFreeList, QEHdrArrange, QEHdrGetHeaderParam,
// QEHdrCheckHeaderParam, QEHdrGetHeaderData, QEHdrGetHeaderList, QEHdrGetHeaderInts,
// QEHdrGetHeaderDoubles, QEHdrGetHeaderFloats, QEHdrGetHeaderIntsList,
// QEHdrGetHeaderDoublesList, QEHdrGetHeaderFloatsList, QEHdrSetHeaderParam,
// QEHdrSetHeaderField, QEHdrSetHeaderString, QEHdrSetHeaderData, QEHdrSetHeaderInts,
// QEHdrSetHeaderDoubles, QEHdrSetHeaderFloats, QEHdrDeleteHeaderField,
// QEHdrDeleteHeaderSection.
//
// Values are never parsed as header text when they are set: a value node is made directly,
// so that a foreign text (a TIFF description, a user comment) holding a line feed, "#" or a
// quote cannot add or cut fields and sections. Texts that the header text would give back
// unchanged as bare values are stored bare, so headers keep their usual form ("format:
// internal"); the rest become quoted strings, which the text writer escapes.
#include "core/messages.h"
#include "core/headers/hdr.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/checked.h"
#include "core/memory.h"
#include "core/text/textdata_kit.h"

namespace imgforge::hdr {
namespace {

using Node = QEngUserCMData;

struct NodeFree {
    void operator()(Node* n) const noexcept { QEngFreeUserCMData(n); }
};
using NodePtr = std::unique_ptr<Node, NodeFree>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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

std::string_view text_of(const Node* n) { return {n->text, static_cast<std::size_t>(n->length)}; }

NodePtr make_node(int kind, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX) - 1) return nullptr;
    NodePtr n(static_cast<Node*>(qeng_internal_calloc(1, sizeof(Node))));
    if (!n) return nullptr;
    n->text = engine_strndup(text.data(), text.size());
    if (n->text == nullptr) return nullptr;
    n->length = static_cast<int>(text.size());
    n->kind = kind;
    return n;
}

// The node that stores bytes so that they read back as exactly these bytes. Zero bytes
// are ordinary in bare values (ID.binary is four of them); in a string they would cut the
// text a getter returns, so such a text goes into a data block.
NodePtr value_node(std::string_view bytes) {
    if (plain_value(bytes)) return make_node(QENG_UCM_KIND_VALUE, bytes);
    std::string quoted;
    if (bytes.find('\0') == std::string_view::npos && textdata::quote_string(bytes, quoted))
        return make_node(QENG_UCM_KIND_STRING, bytes);
    return make_node(QENG_UCM_KIND_DATA, bytes);
}

Node* find_field(QEHdr* hdr, const char* section, const char* field) {
    if (hdr == nullptr || section == nullptr || field == nullptr) return nullptr;
    Node* key = QEngGetUserCMData(hdr, nullptr, section, field);
    return key != nullptr && key->kind == QENG_UCM_KIND_KEY ? key : nullptr;
}

// A replacing set adds its field as the last of that name in the first section of that
// name; this removes the others there, every one of them, since a reader takes the first
// match and a duplicate left before the new field would shadow it.
bool is_field(const Node* n, const char* field) {
    return n->kind == QENG_UCM_KIND_KEY && textdata::named(n, field);
}

void drop_older_fields(QEHdr* hdr, const char* section, const char* field) {
    Node* sec = textdata::find_in(hdr, QENG_UCM_KIND_SECTION, section);
    if (sec == nullptr) return;
    Node* newest = nullptr;
    for (Node* n = sec->child; n != nullptr; n = n->next)
        if (is_field(n, field)) newest = n;
    for (Node** link = &sec->child; *link != nullptr;) {
        Node* n = *link;
        if (n == newest || !is_field(n, field)) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        n->next = nullptr;
        QEngFreeUserCMData(n);
    }
}

// Adds the field anew with values as its children (taken over) and then removes the
// earlier fields of that name; the header is unchanged when the field cannot be made.
QEHdr* replace_field(QEHdr* hdr, const char* section, const char* field, NodePtr values) {
    Node* key = nullptr;
    hdr = QEngMergeUserCMData(hdr, nullptr, section, field, &key);
    if (key == nullptr || key->kind != QENG_UCM_KIND_KEY) return hdr;
    key->child = values.release();
    drop_older_fields(hdr, section, field);
    return hdr;
}

// Runs of non-blank characters.
class Tokens {
public:
    explicit Tokens(std::string_view s) : s_(s) {}
    bool next(std::string_view& token) {
        while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
        if (pos_ >= s_.size()) return false;
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !is_blank(s_[pos_])) ++pos_;
        token = s_.substr(start, pos_ - start);
        return true;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// A token's leading number as "%d", "%lf" or "%f" would take it, without the user's
// locale; false when it does not begin with one.
template <class T>
bool to_number(std::string_view token, T& value) {
    if (!token.empty() && token[0] == '+') token.remove_prefix(1);
    if (token.size() > 1 && token[0] == '+') return false;
    const char* end = token.data() + token.size();
    if constexpr (std::is_integral_v<T>) {
        return std::from_chars(token.data(), end, value).ec == std::errc{};
    } else {
        return std::from_chars(token.data(), end, value, std::chars_format::general).ec ==
               std::errc{};
    }
}

template <class T>
int get_numbers(QEHdr* hdr, const char* section, const char* field, T* values, int* count,
                bool counts_tokens) {
    const char* text = QEHdrGetHeaderParam(hdr, section, field);
    if (text == nullptr || count == nullptr) return 0;
    if (*count <= 0) return 1;
    if (values == nullptr) return 0;
    Tokens tokens(text);
    std::string_view token;
    int walked = 0;
    while (walked < *count && tokens.next(token)) {
        T v{};
        if (to_number(token, v)) values[walked] = v;
        ++walked;
    }
    if (counts_tokens) *count = walked;
    return 1;
}

bool starts_number(std::string_view token) {
    const char c = token[0];
    return (c >= '0' && c <= '9') || c == '.' || c == '-';
}

template <class T>
int get_matrix(QEHdr* hdr, const char* section, const char* field, T** values, int* row_length) {
    if (values != nullptr) *values = nullptr;
    if (row_length != nullptr) *row_length = 0;
    if (values == nullptr || row_length == nullptr) return 0;
    const Node* key = find_field(hdr, section, field);
    if (key == nullptr || key->child == nullptr) return 0;
    std::size_t rows = 0;
    for (const Node* v = key->child; v != nullptr; v = v->next) ++rows;
    std::size_t columns = 0;
    {
        Tokens tokens(text_of(key->child));
        std::string_view token;
        while (tokens.next(token))
            if (std::is_integral_v<T> || starts_number(token)) ++columns;
    }
    // Rows times columns can pass the bytes of the text many times over (one long first
    // line, many short ones), so the product is held to the allocation cap.
    const auto bytes = checked_size(rows * columns, sizeof(T));
    if (!bytes || rows > static_cast<std::size_t>(INT32_MAX) ||
        columns > static_cast<std::size_t>(INT32_MAX))
        return 0;
    engine_ptr<T> out;
    if (*bytes > 0) {
        out.reset(static_cast<T*>(qeng_internal_calloc(rows * columns, sizeof(T))));
        if (!out) return 0;
        std::size_t r = 0;
        for (const Node* v = key->child; v != nullptr; v = v->next, ++r) {
            Tokens tokens(text_of(v));
            std::string_view token;
            for (std::size_t c = 0; c < columns && tokens.next(token); ++c)
                to_number(token, out.get()[r * columns + c]);
        }
    }
    *row_length = static_cast<int>(columns);
    *values = out.release();
    return static_cast<int>(rows);
}

template <class T>
QEHdr* set_numbers(QEHdr* hdr, const char* section, const char* field, const T* values,
                   int count, int per_line) {
    if (section == nullptr || field == nullptr || count < 0 || (values == nullptr && count > 0))
        return hdr;
    if (per_line < 1) per_line = count;
    std::vector<std::string> lines;
    std::string line;
    for (int i = 0; i < count; ++i) {
        char number[400];
        int n;
        if constexpr (std::is_integral_v<T>) {
            n = std::snprintf(number, sizeof number, "%d", values[i]);
        } else {
            // to_chars in fixed form with six decimals is "%f" without the user's locale.
            const auto r = std::to_chars(number, number + sizeof number,
                                         static_cast<double>(values[i]), std::chars_format::fixed, 6);
            n = r.ec == std::errc{} ? static_cast<int>(r.ptr - number) : -1;
        }
        if (n < 0) return hdr;
        line.append(number, static_cast<std::size_t>(n));
        if ((i + 1) % per_line == 0) {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += ' ';
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return set_lines(hdr, section, field, lines);
}

}  // namespace

bool plain_value(std::string_view bytes) {
    if (bytes.empty()) return false;
    const char first = bytes[0];
    if (is_blank(first) || first == '[' || first == '<' || first == '{' || first == '\'')
        return false;
    for (const char c : bytes)
        if (c == '\n' || c == '\r' || c == '#' || c == '"' || c == '\\' || c == ':' || c == '=')
            return false;
    return true;
}

QEHdr* set_lines(QEHdr* hdr, const char* section, const char* field,
                 const std::vector<std::string>& lines) {
    if (section == nullptr || field == nullptr) return hdr;
    NodePtr first;
    Node** link = nullptr;
    for (const std::string& l : lines) {
        NodePtr n = value_node(l);
        if (!n) return hdr;
        Node* raw = n.release();
        if (link == nullptr) first.reset(raw);
        else *link = raw;
        link = &raw->next;
    }
    return replace_field(hdr, section, field, std::move(first));
}

}  // namespace imgforge::hdr

// ---- The exported interface ------------------------------------------------------------

using namespace imgforge;
using namespace imgforge::hdr;

extern "C" {

int QEHdrFree(QEHdr* hdr) {
    QEngFreeUserCMData(hdr);
    return 1;
}

int QEHdrFreeList(char*** list) {
    QEngFreeUserCMList(list);
    return 1;
}

QEHdr* QEHdrArrange(QEHdr* hdr) {
    if (hdr == nullptr) return nullptr;
    QEHdr* root = hdr;
    QEHdr* ends = nullptr;
    QEHdr** ends_tail = &ends;
    QEHdr** link = &root;
    while (*link != nullptr) {
        QEHdr* n = *link;
        const std::string_view name(n->text, static_cast<std::size_t>(n->length));
        if (iequal(name, "ID") && n != root) {
            *link = n->next;
            n->next = root;
            root = n;
            continue;  // *link is already the entry after n
        }
        if (iequal(name, "End") && n->next != nullptr) {
            *link = n->next;
            n->next = nullptr;
            *ends_tail = n;
            ends_tail = &n->next;
            continue;
        }
        link = &n->next;
    }
    *link = ends;
    return root;
}

const char* QEHdrGetHeaderParam(QEHdr* hdr, const char* section, const char* field) {
    const QEHdr* key = find_field(hdr, section, field);
    return key != nullptr && key->child != nullptr ? key->child->text : nullptr;
}

int QEHdrCheckHeaderParam(QEHdr* hdr, const char* section, const char* field) {
    return QEHdrGetHeaderParam(hdr, section, field) != nullptr ? 1 : 0;
}

int QEHdrGetHeaderData(QEHdr* hdr, const char* section, const char* field,
                       const unsigned char** data, int* length) {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    const QEHdr* key = find_field(hdr, section, field);
    if (key == nullptr || key->child == nullptr || key->child->kind != QENG_UCM_KIND_DATA)
        return 0;
    if (data != nullptr) *data = reinterpret_cast<const unsigned char*>(key->child->text);
    if (length != nullptr) *length = key->child->length;
    return 1;
}

int QEHdrGetHeaderList(QEHdr* hdr, const char* section, const char* field, char*** list) {
    if (list == nullptr) return 0;
    *list = nullptr;
    if (find_field(hdr, section, field) == nullptr) return 0;
    const int n = QEngGetUserCMList(hdr, nullptr, section, field, list);
    if (n == 0) QEngFreeUserCMList(list);
    return n;
}

int QEHdrGetHeaderInts(QEHdr* hdr, const char* section, const char* field, int* values,
                       int* count) {
    return get_numbers(hdr, section, field, values, count, true);
}

int QEHdrGetHeaderDoubles(QEHdr* hdr, const char* section, const char* field, double* values,
                          int* count) {
    return get_numbers(hdr, section, field, values, count, false);
}

int QEHdrGetHeaderFloats(QEHdr* hdr, const char* section, const char* field, float* values,
                         int* count) {
    return get_numbers(hdr, section, field, values, count, false);
}

int QEHdrGetHeaderIntsList(QEHdr* hdr, const char* section, const char* field, int** values,
                           int* rowLength) {
    return guard_or(0, [&] { return get_matrix(hdr, section, field, values, rowLength); });
}

int QEHdrGetHeaderDoublesList(QEHdr* hdr, const char* section, const char* field,
                              double** values, int* rowLength) {
    return guard_or(0, [&] { return get_matrix(hdr, section, field, values, rowLength); });
}

int QEHdrGetHeaderFloatsList(QEHdr* hdr, const char* section, const char* field,
                             float** values, int* rowLength) {
    return guard_or(0, [&] { return get_matrix(hdr, section, field, values, rowLength); });
}

QEHdr* QEHdrSetHeaderParam(QEHdr* hdr, const char* section, const char* field,
                           const char* text) {
    return QEHdrSetHeaderField(hdr, section, field, text, -1);
}

QEHdr* QEHdrSetHeaderField(QEHdr* hdr, const char* section, const char* field,
                           const void* bytes, int length) {
    if (section == nullptr) return hdr;
    if (field == nullptr) return QEngMergeUserCMData(hdr, nullptr, section, nullptr, nullptr);
    return guard_or(hdr, [&] {
        NodePtr value;
        if (bytes != nullptr) {
            const char* p = static_cast<const char*>(bytes);
            value = value_node({p, length < 0 ? std::strlen(p) : static_cast<std::size_t>(length)});
            if (!value) return hdr;
        }
        return replace_field(hdr, section, field, std::move(value));
    });
}

QEHdr* QEHdrSetHeaderString(QEHdr* hdr, const char* section, const char* field,
                            const char* text) {
    if (section == nullptr || field == nullptr || text == nullptr) return hdr;
    return guard_or(hdr, [&] {
        // A text no quoted string can carry (a carriage return) would make the whole header
        // unwritable; as a data block it still reads back as itself.
        std::string quoted;
        if (textdata::quote_string(text, quoted)) return QEngSetString(hdr, nullptr, section, field, text);
        return QEngSetData(hdr, nullptr, section, field, text, static_cast<int>(std::strlen(text)));
    });
}

QEHdr* QEHdrSetHeaderData(QEHdr* hdr, const char* section, const char* field,
                          const void* bytes, int length) {
    if (section == nullptr || field == nullptr || length < 0 || (bytes == nullptr && length > 0))
        return hdr;
    return QEngSetData(hdr, nullptr, section, field, length > 0 ? bytes : "", length);
}

QEHdr* QEHdrSetHeaderInts(QEHdr* hdr, const char* section, const char* field,
                          const int* values, int count, int perLine) {
    return guard_or(hdr, [&] { return set_numbers(hdr, section, field, values, count, perLine); });
}

QEHdr* QEHdrSetHeaderDoubles(QEHdr* hdr, const char* section, const char* field,
                             const double* values, int count, int perLine) {
    return guard_or(hdr, [&] { return set_numbers(hdr, section, field, values, count, perLine); });
}

QEHdr* QEHdrSetHeaderFloats(QEHdr* hdr, const char* section, const char* field,
                            const float* values, int count, int perLine) {
    return guard_or(hdr, [&] { return set_numbers(hdr, section, field, values, count, perLine); });
}

QEHdr* QEHdrDeleteHeaderField(QEHdr* hdr, const char* section, const char* field) {
    if (find_field(hdr, section, field) == nullptr) return hdr;
    return QEngDeleteParam(hdr, nullptr, section, field);
}

QEHdr* QEHdrDeleteHeaderSection(QEHdr* hdr, const char* section) {
    if (hdr == nullptr || section == nullptr) return hdr;
    const QEHdr* s = QEngGetUserCMData(hdr, nullptr, section, nullptr);
    if (s == nullptr || s->kind != QENG_UCM_KIND_SECTION) return hdr;
    return QEngDeleteUserCMData(hdr, nullptr, section, nullptr);
}

}  // extern "C"
