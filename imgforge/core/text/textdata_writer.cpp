// The writer of the engine text data format (QEngWriteUserCMData): the canonical text of
// a data set, which the reader turns back into the same set, and the quoting and Base64
// helpers it uses.
#include <algorithm>
#include <string>

#include "core/text/textdata_kit.h"

namespace imgforge::textdata {
namespace {

constexpr char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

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

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        out += b64_alphabet[v >> 18 & 63];
        out += b64_alphabet[v >> 12 & 63];
        out += n > 1 ? b64_alphabet[v >> 6 & 63] : '=';
        out += n > 2 ? b64_alphabet[v & 63] : '=';
    }
    return out;
}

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
        if (s[i] == '}' && --depth == 0) return i + 1 == s.size();
    }
    return false;
}

// A bare word (key or value) with a backslash before each byte that would end or change it.
void bare_word(std::string_view s, std::string& out, bool* ok) {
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

void write_chain(const Node* n, int root_kind, std::string& out, bool* ok, bool* stop) {
    for (bool first = true; n != nullptr && !*stop; n = n->next, first = false) {
        const std::string_view text = name_of(n);
        switch (n->kind) {
        case QENG_UCM_KIND_ITEM:
        case QENG_UCM_KIND_SECTION: {
            if (!first) out += '\n';
            const bool item = n->kind == QENG_UCM_KIND_ITEM;
            out += item ? '<' : '[';
            out += text;
            out += item ? '>' : ']';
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
            if (is_brace_block(text)) out += text;
            else bare_word(text, out, ok);
            out += '\n';
            break;
        case QENG_UCM_KIND_STRING:
            out += '"';
            if (!quote_string(text, out)) *ok = false;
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

std::string write_set(const QEngUserCMData* set, bool* ok) {
    std::string out;
    bool good = true, stop = false;
    if (set != nullptr) write_chain(set, set->kind, out, &good, &stop);
    if (ok != nullptr) *ok = good;
    return out;
}

}  // namespace imgforge::textdata

using namespace imgforge::textdata;

extern "C" {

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

}  // extern "C"
