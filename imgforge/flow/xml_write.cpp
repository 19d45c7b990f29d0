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

void write_pi(Sink& out, const QEngXMLPI* p) {
    out.put("<?");
    out.put(std::string_view(p->target));
    out.put(' ');
    out.put(std::string_view(p->text));
    out.put("?>");
}

// Walks the tree below top in document order, handing each part to the layout: open(e)
// (true when e's items follow), close(e) after them, and text, comment and pi. A ".root"
// element is opened and closed too; the layouts write nothing for it.
template <class Layout>
void walk(QEngXML* top, Layout& layout) {
    QEngXML* e = top;
    e->itemCursor = -1;
    if (!layout.open(e)) return;
    for (;;) {
        if (QEngXMLNext(e) && e->itemCursor < e->numItems) {
            const QEngXMLItem& it = e->items[e->itemCursor];
            switch (it.kind) {
                case QENG_XML_TEXT: layout.text(static_cast<const char*>(it.ptr)); break;
                case QENG_XML_COMMENT: layout.comment(static_cast<const char*>(it.ptr)); break;
                case QENG_XML_PI: layout.pi(static_cast<const QEngXMLPI*>(it.ptr)); break;
                case QENG_XML_ELEMENT: {
                    auto* child = static_cast<QEngXML*>(it.ptr);
                    child->itemCursor = -1;
                    if (layout.open(child)) e = child;
                    break;
                }
                default: break;
            }
            continue;
        }
        layout.close(e);
        if (e == top) return;
        e = e->parent;
    }
}

class Compact {
public:
    explicit Compact(Sink& out) : out_(out) {}
    bool open(QEngXML* n) {
        if (is_dot_root(n)) return n->numItems > 0;
        start_tag(out_, n);
        out_.put(n->numItems == 0 ? "/>" : ">");
        return n->numItems > 0;
    }
    void close(QEngXML* n) {
        if (is_dot_root(n)) return;
        out_.put("</");
        out_.put(std::string_view(n->name));
        out_.put('>');
    }
    void text(const char* t) { out_.text(t); }
    void comment(const char* t) {
        out_.put("<!--");
        out_.put(std::string_view(t));
        out_.put("-->");
    }
    void pi(const QEngXMLPI* p) { write_pi(out_, p); }

private:
    Sink& out_;
};

// Keeps the level and the kind of the last thing written: an element, comment or
// processing instruction starts on an indented line unless it follows text.
class Indented {
public:
    Indented(Sink& out, int width, int level) : out_(out), width_(width), level_(level) {}
    bool open(QEngXML* n) {
        if (is_dot_root(n)) return n->numItems > 0;
        if (last_ != Last::text) indent();
        start_tag(out_, n);
        if (n->numItems == 0) {
            out_.put("/>\n");
            return false;
        }
        out_.put('>');
        if (n->items[0].kind != QENG_XML_TEXT) out_.put('\n');
        last_ = Last::element_start;
        ++level_;
        return true;
    }
    void close(QEngXML* n) {
        if (is_dot_root(n)) return;
        --level_;
        if (last_ != Last::text) indent();
        out_.put("</");
        out_.put(std::string_view(n->name));
        out_.put(">\n");
        last_ = Last::element_end;
    }
    void text(const char* t) {
        out_.text(t);
        last_ = Last::text;
    }
    void comment(const char* t) {
        indent();
        out_.put("<!--");
        out_.put(std::string_view(t));
        out_.put("-->\n");
        last_ = Last::comment;
    }
    void pi(const QEngXMLPI* p) {
        indent();
        write_pi(out_, p);
        last_ = Last::pi;
    }

private:
    enum class Last { element_start, text, element_end, pi, comment };
    void indent() {
        if (level_ > 0 && width_ > 0)
            out_.blanks(static_cast<std::size_t>(level_) * static_cast<std::size_t>(width_));
    }
    Sink& out_;
    int width_;
    int level_;
    Last last_ = Last::element_end;
};

}  // namespace
}  // namespace imgforge::xml

using namespace imgforge::xml;

int QEngXMLWriteBranch(QEngXML* node, QEngIO* out) {
    if (node == nullptr || out == nullptr) return 0;
    try {
        Sink sink(out);
        Compact layout(sink);
        walk(node, layout);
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
        Indented layout(sink, width, level);
        walk(node, layout);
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
