// XML writers (QEngXMLWriteBranch, QEngXMLWriteTree, QEngXMLFWriteBranch,
// QEngXMLFWriteTree, QEngXMLDefaultFormat): a tree written compactly or indented.
//
// Both walk the tree without recursion: each element's item cursor keeps the writer's
// place in it while the writer is below, and the parent link leads back up. Output is
// gathered in a buffer and handed to the stream in large writes.
#include <string>
#include <string_view>

#include "core/memory.h"
#include "qeng_xml.h"

namespace imgforge::xml {
namespace {

constexpr std::size_t flush_bytes = 64 * 1024;

class Sink {
public:
    explicit Sink(QEngIO* io) : io_(io) { buf_.reserve(flush_bytes + 1024); }
    ~Sink() { flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(std::string_view s) {
        buf_.append(s);
        if (buf_.size() >= flush_bytes) flush();
    }
    void put(char c) { buf_.push_back(c); }
    void blanks(std::size_t n) { buf_.append(n, ' '); }

    // Texts: '&' and '<' always; '>' when it would close "]]>", which no reader takes
    // back as text.
    void text(const char* s) {
        const char* run = s;
        for (const char* p = s; *p != '\0'; ++p) {
            const char* rep = nullptr;
            if (*p == '&') rep = "&amp;";
            else if (*p == '<') rep = "&lt;";
            else if (*p == '>' && p - s >= 2 && p[-1] == ']' && p[-2] == ']') rep = "&gt;";
            if (rep == nullptr) continue;
            buf_.append(run, static_cast<std::size_t>(p - run));
            buf_.append(rep);
            run = p + 1;
        }
        put(std::string_view(run));
    }

    void attr_value(const char* s) {
        const char* run = s;
        for (const char* p = s; *p != '\0'; ++p) {
            const char* rep = nullptr;
            if (*p == '"') rep = "&quot;";
            else if (*p == '&') rep = "&amp;";
            else if (*p == '<') rep = "&lt;";
            if (rep == nullptr) continue;
            buf_.append(run, static_cast<std::size_t>(p - run));
            buf_.append(rep);
            run = p + 1;
        }
        buf_.append(run);
    }

    void flush() {
        if (!buf_.empty())
            (void)QEngIOWriteBytes(io_, buf_.data(), static_cast<int>(buf_.size()));
        buf_.clear();
    }

private:
    QEngIO* io_;
    std::string buf_;
};

bool is_dot_root(const QEngXML* e) { return std::string_view(e->name) == ".root"; }

// "<name" and the attributes.
void start_tag(Sink& out, QEngXML* e) {
    out.put('<');
    out.put(std::string_view(e->name));
    QEngXMLResetAttrs(e);
    while (const char* name = QEngXMLGetNextAttrName(e)) {
        out.put(' ');
        out.put(std::string_view(name));
        out.put("=\"");
        out.attr_value(QEngXMLGetCurrentAttrValue(e));
        out.put('"');
    }
}

void pi(Sink& out, const QEngXMLPI* p) {
    out.put("<?");
    out.put(std::string_view(p->target));
    out.put(' ');
    out.put(std::string_view(p->text));
    out.put("?>");
}

void write_compact(Sink& out, QEngXML* top) {
    QEngXML* e = top;
    // Opens e; true when its items are to be written.
    auto open = [&out](QEngXML* n) {
        const bool dot = is_dot_root(n);
        if (!dot) start_tag(out, n);
        n->itemCursor = -1;
        if (n->numItems == 0) {
            if (!dot) out.put("/>");
            return false;
        }
        if (!dot) out.put('>');
        return true;
    };
    if (!open(e)) return;
    for (;;) {
        if (QEngXMLNext(e) && e->itemCursor < e->numItems) {
            const QEngXMLItem& it = e->items[e->itemCursor];
            switch (it.kind) {
                case QENG_XML_TEXT: out.text(static_cast<const char*>(it.ptr)); break;
                case QENG_XML_COMMENT:
                    out.put("<!--");
                    out.put(std::string_view(static_cast<const char*>(it.ptr)));
                    out.put("-->");
                    break;
                case QENG_XML_PI: pi(out, static_cast<const QEngXMLPI*>(it.ptr)); break;
                case QENG_XML_ELEMENT: {
                    auto* child = static_cast<QEngXML*>(it.ptr);
                    if (open(child)) e = child;
                    break;
                }
                default: break;
            }
            continue;
        }
        if (!is_dot_root(e)) {
            out.put("</");
            out.put(std::string_view(e->name));
            out.put('>');
        }
        if (e == top) return;
        e = e->parent;
    }
}

enum class Last { element_start, text, element_end, pi, comment };

void write_indented(Sink& out, QEngXML* top, int width, int start_level) {
    Last last = Last::element_end;
    int level = start_level;
    auto indent = [&](int lv) {
        if (lv > 0 && width > 0)
            out.blanks(static_cast<std::size_t>(lv) * static_cast<std::size_t>(width));
    };
    // Opens n at the current level; true when its items follow at level + 1.
    auto open = [&](QEngXML* n) {
        n->itemCursor = -1;
        if (is_dot_root(n)) return n->numItems > 0;
        if (last != Last::text) indent(level);
        start_tag(out, n);
        if (n->numItems == 0) {
            out.put("/>\n");
            return false;
        }
        out.put('>');
        if (n->items[0].kind != QENG_XML_TEXT) out.put('\n');
        last = Last::element_start;
        ++level;
        return true;
    };
    QEngXML* e = top;
    if (!open(e)) return;
    for (;;) {
        if (QEngXMLNext(e) && e->itemCursor < e->numItems) {
            const QEngXMLItem& it = e->items[e->itemCursor];
            switch (it.kind) {
                case QENG_XML_TEXT:
                    out.text(static_cast<const char*>(it.ptr));
                    last = Last::text;
                    break;
                case QENG_XML_COMMENT:
                    indent(level);
                    out.put("<!--");
                    out.put(std::string_view(static_cast<const char*>(it.ptr)));
                    out.put("-->\n");
                    last = Last::comment;
                    break;
                case QENG_XML_PI:
                    indent(level);
                    pi(out, static_cast<const QEngXMLPI*>(it.ptr));
                    last = Last::pi;
                    break;
                case QENG_XML_ELEMENT: {
                    auto* child = static_cast<QEngXML*>(it.ptr);
                    if (open(child)) e = child;
                    break;
                }
                default: break;
            }
            continue;
        }
        if (!is_dot_root(e)) {
            --level;
            if (last != Last::text) indent(level);
            out.put("</");
            out.put(std::string_view(e->name));
            out.put(">\n");
            last = Last::element_end;
        }
        if (e == top) return;
        e = e->parent;
    }
}

}  // namespace
}  // namespace imgforge::xml

using namespace imgforge::xml;

int QEngXMLWriteBranch(QEngXML* node, QEngIO* out) {
    if (node == nullptr || out == nullptr) return 0;
    try {
        Sink sink(out);
        write_compact(sink, node);
        return 1;
    } catch (...) {  // no memory for the buffer
        return 0;
    }
}

int QEngXMLWriteTree(QEngXML* node, QEngIO* out) {
    return QEngXMLWriteBranch(QEngXMLFindDotRoot(node), out);
}

int QEngXMLFWriteBranch(QEngXML* node, QEngIO* out, const QEngXMLFormat* format) {
    if (node == nullptr || out == nullptr) return 0;
    const int width = format ? format->indent : 4;
    const int level = format ? format->level : 0;
    try {
        Sink sink(out);
        write_indented(sink, node, width, level);
        return 1;
    } catch (...) {  // no memory for the buffer
        return 0;
    }
}

int QEngXMLFWriteTree(QEngXML* node, QEngIO* out, const QEngXMLFormat* format) {
    return QEngXMLFWriteBranch(QEngXMLFindDotRoot(node), out, format);
}

QEngXMLFormat* QEngXMLDefaultFormat(void) {
    auto f = imgforge::engine_calloc<QEngXMLFormat>();
    if (!f) return nullptr;
    f->indent = 4;
    f->level = 0;
    return f.release();
}
