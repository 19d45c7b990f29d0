// The XML reader on arbitrary bytes: a tree or one message, in bounded memory and time.
// Every tree it builds is copied, and written by both writers; each output must read back
// to the same tree (up to what the writers are known to change: whitespace-only texts
// vanish, the indented form adds whitespace around texts, line ends and the blanks of
// attribute values are normalised, and processing-instruction texts gain a blank).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qeng_io.h"
#include "qeng_xml.h"

#include "fuzz_reach.h"

namespace {

struct StringOut {
    QEngIO io{};
    std::string text;
};

std::string write(QEngXML* node, bool indented) {
    StringOut s;
    s.io.write = [](QEngIO* io, const void* b, int n) {
        reinterpret_cast<StringOut*>(io)->text.append(static_cast<const char*>(b), std::size_t(n));
        return n;
    };
    if (indented) QEngXMLFWriteTree(node, &s.io, nullptr);
    else QEngXMLWriteTree(node, &s.io);
    return s.text;
}

QEngXML* parse(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    QEngIO* in = QEngIO_Str(copy.data(), static_cast<intptr_t>(text.size()));
    if (in == nullptr) return nullptr;
    QEngXML* t = QEngXMLParse(in);
    in->close(in);
    return t;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// CR LF and CR as LF; in attribute values every tab, CR and LF a blank.
std::string lines(const char* s, bool value) {
    std::string r;
    for (; *s; ++s) {
        char c = *s;
        if (c == '\r') {
            if (s[1] == '\n') ++s;
            c = '\n';
        }
        if (value && (c == '\n' || c == '\t')) c = ' ';
        r.push_back(c);
    }
    return r;
}

std::string trimmed(const std::string& s, bool ends) {
    std::size_t a = 0, b = s.size();
    if (ends) {
        while (a < b && is_ws(s[a])) ++a;
        while (b > a && is_ws(s[b - 1])) --b;
    }
    return s.substr(a, b - a);
}

// A canonical dump of the tree below e; depth is bounded by the reader.
void canon(const QEngXML* e, bool indented, std::string& out) {
    out += "<" + std::string(e->name);
    for (int i = 0; i < e->numAttrs; ++i)
        out += " " + std::string(e->attrs[i].name) + "=" + lines(e->attrs[i].value, true);
    out += ">";
    for (int i = 0; i < e->numItems; ++i) {
        const QEngXMLItem& it = e->items[i];
        switch (it.kind) {
            case QENG_XML_ELEMENT: canon(static_cast<const QEngXML*>(it.ptr), indented, out); break;
            case QENG_XML_TEXT: {
                const std::string t = lines(static_cast<const char*>(it.ptr), false);
                if (trimmed(t, true).empty()) break;
                out += "T" + trimmed(t, indented) + "\x01";
                break;
            }
            case QENG_XML_COMMENT:
                out += "C" + lines(static_cast<const char*>(it.ptr), false) + "\x01";
                break;
            case QENG_XML_PI: {
                const auto* pi = static_cast<const QEngXMLPI*>(it.ptr);
                out += "P" + std::string(pi->target) + " " + trimmed(lines(pi->text, false), true) +
                       "\x01";
                break;
            }
            default: break;
        }
    }
    out += "</>";
}

std::string canon(const QEngXML* e, bool indented) {
    std::string s;
    canon(e, indented, s);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] { return setenv("QE_SILENT", "1", 0) == 0; }();
    (void)quiet;
    if (size > (1u << 20)) return 0;
    QEngXML* tree = parse(std::string(reinterpret_cast<const char*>(data), size));
    if (tree == nullptr) return 0;
    fuzzreach::mark();
    QEngXML* copy = QEngXMLCopyTree(tree);
    if (copy == nullptr || canon(copy, false) != canon(tree, false)) __builtin_trap();
    QEngXMLDeleteTree(copy);
    for (bool indented : {false, true}) {
        QEngXML* back = parse(write(tree, indented));
        if (back == nullptr || canon(back, indented) != canon(tree, indented)) __builtin_trap();
        QEngXMLDeleteTree(back);
    }
    QEngXMLDeleteTree(tree);
    return 0;
}
