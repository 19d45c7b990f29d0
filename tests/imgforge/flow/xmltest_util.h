// What the XML tests share: parsing a text, writing a tree to a text, the messages a call
// prints, and a plain dump of a tree that tests and the Python judge compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qeng_io.h"
#include "qeng_xml.h"

namespace xmltest {

// A stream that appends what is written to a string.
struct StringOut {
    QEngIO io{};
    std::string* text;
};

inline QEngIO* string_out(std::string& text) {
    auto* s = new StringOut;
    s->text = &text;
    s->io.close = [](QEngIO* io) {
        delete reinterpret_cast<StringOut*>(io);
        return 1;
    };
    s->io.read = [](QEngIO*, void*, int) { return -1; };
    s->io.write = [](QEngIO* io, const void* b, int n) {
        reinterpret_cast<StringOut*>(io)->text->append(static_cast<const char*>(b),
                                                       static_cast<std::size_t>(n));
        return n;
    };
    s->io.flush = [](QEngIO*) { return 1; };
    s->io.seek = [](QEngIO*, intptr_t, int) -> intptr_t { return -1; };
    return &s->io;
}

struct TreeFree {
    void operator()(QEngXML* t) const { QEngXMLDeleteTree(t); }
};
using Tree = std::unique_ptr<QEngXML, TreeFree>;

// An element without parent, freed with its branch.
struct ElementFree {
    void operator()(QEngXML* e) const { QEngXMLDeleteBranch(e); }
};
using Element = std::unique_ptr<QEngXML, ElementFree>;

// Parses text; the messages printed go to *messages when given. With fail_nth the
// fail_nth-th engine allocation of the parse fails.
inline Tree parse(const std::string& text, std::string* messages = nullptr, long fail_nth = 0) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    QEngIO* in = QEngIO_Str(buf.data(), static_cast<intptr_t>(text.size()));
    if (messages != nullptr) testing::internal::CaptureStderr();
    imgforge::memory_testing::fail_allocation(fail_nth);
    Tree t(QEngXMLParse(in));
    imgforge::memory_testing::fail_allocation(0);
    if (messages != nullptr) *messages = testing::internal::GetCapturedStderr();
    in->close(in);
    return t;
}

inline std::string compact(QEngXML* node) {
    std::string s;
    QEngIO* out = string_out(s);
    QEngXMLWriteBranch(node, out);
    out->close(out);
    return s;
}

inline std::string indented(QEngXML* node, const QEngXMLFormat* format = nullptr) {
    std::string s;
    QEngIO* out = string_out(s);
    QEngXMLFWriteBranch(node, out, format);
    out->close(out);
    return s;
}

// One line per item, depth first: "E name a=v ...", "T text", "C text", "P target text";
// "/" closes an element. Texts are shown with \n, \\ and non-printing bytes escaped.
inline std::string escape(const char* s) {
    std::string r;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p == '\\') r += "\\\\";
        else if (*p == '\n') r += "\\n";
        else if (*p < 32) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", *p);
            r += b;
        } else r += static_cast<char>(*p);
    }
    return r;
}

inline bool blank(const char* s) { return std::strspn(s, " \t\n\r") == std::strlen(s); }

// judge: the form the lxml judge gives: whitespace-only texts dropped, and processing
// instruction texts without their leading whitespace.
inline void dump_into(const QEngXML* e, std::string& out, int depth, bool judge) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "E " + escape(e->name);
    for (int i = 0; i < e->numAttrs; ++i)
        out += std::string(" ") + escape(e->attrs[i].name) + "=" + escape(e->attrs[i].value);
    out += "\n";
    const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
    for (int i = 0; i < e->numItems; ++i) {
        const QEngXMLItem& it = e->items[i];
        if (it.kind == QENG_XML_ELEMENT) {
            dump_into(static_cast<QEngXML*>(it.ptr), out, depth + 1, judge);
        } else if (it.kind == QENG_XML_TEXT) {
            if (!judge || !blank(static_cast<char*>(it.ptr)))
                out += pad + "T " + escape(static_cast<char*>(it.ptr)) + "\n";
        }
        else if (it.kind == QENG_XML_COMMENT) out += pad + "C " + escape(static_cast<char*>(it.ptr)) + "\n";
        else {
            auto* pi = static_cast<QEngXMLPI*>(it.ptr);
            const char* text = judge ? pi->text + std::strspn(pi->text, " \t\n\r") : pi->text;
            out += pad + "P " + escape(pi->target) + " " + escape(text) + "\n";
        }
    }
}

inline std::string dump(const QEngXML* e, bool judge = false) {
    std::string s;
    if (e != nullptr) dump_into(e, s, 0, judge);
    return s;
}

}  // namespace xmltest
