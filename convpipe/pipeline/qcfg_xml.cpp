// The small XML reader and the configuration getters over it.
#include "qcfg_xml.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The token stream: one pushed-back character, the line, the last token's delimiter.
struct TokenStream {
    SState* ss = nullptr;
    FILE* file = nullptr;
    std::string token;
    int line = 1;
    // -1 means that nothing is held. This works because callers check for EOF before they push a
    // character back. There is room for one character only, so a second unget before a get would
    // lose the first.
    int pushed = -1;
    char delimiter = 0;  // '<', '>', '/', '=' or 0
    bool failed = false;

    int get() {
        if (pushed >= 0) {
            int c = pushed;
            pushed = -1;
            return c;
        }
        int c = std::fgetc(file);
        // Newlines are counted when they come from the file, not when a held character is handed
        // out again, so nothing is counted twice.
        if (c == '\n') ++line;
        return c;
    }
    void unget(int c) { pushed = c; }
};

bool is_delimiter(int c) { return c == '/' || c == '<' || c == '=' || c == '>'; }
bool is_space(int c) { return c != EOF && std::isspace(static_cast<unsigned char>(c)); }

// Every error of the reader: where, what, then the context's error exit.
int parse_error(TokenStream& ts, const char* message, const char* token) {
    // Messages go out before the error exit so that they are reported even if that call does not
    // return. When it does, the result 1 lets parsers write "return parse_error(...)" directly.
    SState_Message(ts.ss, "  XML_ParseError in line: %d\n", ts.line);
    SState_Message(ts.ss, "  %s  %s\n", message, token ? token : "NULL");
    SState_ErrorExit(ts.ss, __FILE__, __LINE__, -1);
    ts.failed = true;
    return 1;
}

// XMLTStm_Next: false at the end of the file (reported).
bool next_token(TokenStream& ts) {
    ts.token.clear();
    // Zero marks a plain or quoted token. Callers test the delimiter rather than the text, so a
    // quoted "<" is not taken for markup.
    ts.delimiter = 0;
    int c = ts.get();
    while (is_space(c)) c = ts.get();
    if (c == EOF) {
        parse_error(ts, "XMLTStm_Next: Unexpected EOF", nullptr);
        return false;
    }
    // The quotes are dropped and everything between them is kept, spaces and delimiters included;
    // an empty pair gives an empty token. For a="5 6" the tokens are a, = and 5 6.
    if (c == '"') {
        for (c = ts.get(); c != EOF && c != '"'; c = ts.get()) ts.token.push_back(char(c));
        return true;
    }
    if (is_delimiter(c)) {
        ts.token.push_back(char(c));
        ts.delimiter = char(c);
        return true;
    }
    // A bare token ends at a space, which is dropped, or at a delimiter, which is pushed back to
    // become the next token. In name> the first call gives name and the second gives >.
    for (; c != EOF && !is_space(c); c = ts.get()) {
        if (is_delimiter(c)) {
            ts.unget(c);
            break;
        }
        ts.token.push_back(char(c));
    }
    return true;
}

// Raw text up to the next '<'; took_open tells whether that '<' was consumed.
std::string read_text(TokenStream& ts, bool& took_open) {
    std::string text;
    took_open = false;
    for (int c = ts.get(); c != EOF; c = ts.get()) {
        if (c == '<') {
            // With no text before it, the '<' is consumed and reported through took_open. After
            // some text it is pushed back, so the caller must read it as a token. At the end of
            // the file took_open stays false, and the caller's next token read reports the early
            // end.
            if (text.empty()) {
                took_open = true;
                ts.delimiter = '<';
            } else {
                ts.unget(c);
            }
            return text;
        }
        text.push_back(char(c));
    }
    return text;
}

std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Makes an element and links it as the parent's last child, so children stay in file order;
// QCfg_GetUChAry depends on that order for its table. The element is linked only once its name has
// been copied, so a failure leaves the parent unchanged.
XmlElement* new_element(SState* ss, const char* name, XmlElement* parent) {
    auto* e = static_cast<XmlElement*>(SState_Calloc(ss, 1, sizeof(XmlElement)));
    if (!e) return nullptr;
    e->ss = ss;
    e->name = SState_CopyText(ss, name);
    if (!e->name) {
        SState_Free(ss, e);
        return nullptr;
    }
    e->parent = parent;
    if (parent) {
        // Walking the links rather than the elements lets an empty child list and a filled one end
        // in the same assignment.
        XmlElement** tail = &parent->firstChild;
        while (*tail) tail = &(*tail)->nextSibling;
        *tail = e;
    }
    return e;
}

// When several children share a name, the first in file order is found. A null element simply has
// no children.
XmlElement* find_child(XmlElement* e, const std::string& name) {
    for (XmlElement* c = e ? e->firstChild : nullptr; c; c = c->nextSibling)
        if (name == c->name) return c;
    return nullptr;
}

// A new last child; a name with '/' makes the intermediate children it needs.
XmlElement* append_child(XmlElement* e, const std::string& path) {
    std::size_t start = 0, slash;
    while ((slash = path.find('/', start)) != std::string::npos) {
        // Intermediate steps reuse an existing child, so adding a/b and then a/c gives one a with
        // two children.
        e = XML_EnsureElementChild(e, path.substr(start, slash - start).c_str());
        if (!e) return nullptr;
        start = slash + 1;
    }
    // The last step makes a new element even when one of that name exists, which is what keeps
    // repeated siblings in a file apart.
    return new_element(e->ss, path.substr(start).c_str(), e);
}

// Adds an attribute or replaces the value of an existing one, so for a repeated name the last
// value counts. It has no result: when memory runs out the element keeps the attributes it had.
void set_attribute(XmlElement* e, const char* name, const char* value) {
    // After the loop, at is either the link to the matching attribute or the null link at the end
    // of the list, where a new one is hung.
    XmlAttribute** at = &e->attributes;
    for (; *at; at = &(*at)->next)
        if (std::strcmp((*at)->name, name) == 0) break;
    SState* ss = e->ss;
    if (*at) {
        // The copy is made before the old value is freed, so a failure keeps the old value.
        char* v = SState_CopyText(ss, value);
        if (!v) return;
        SState_Free(ss, (*at)->value);
        (*at)->value = v;
        return;
    }
    auto* a = static_cast<XmlAttribute*>(SState_Calloc(ss, 1, sizeof(XmlAttribute)));
    if (!a) return;
    a->name = SState_CopyText(ss, name);
    a->value = SState_CopyText(ss, value);
    // A half-built attribute is never linked, because lookups compare the name without a null
    // check.
    if (!a->name || !a->value) {
        SState_Free(ss, a->name);
        SState_Free(ss, a->value);
        SState_Free(ss, a);
        return;
    }
    *at = a;
}

// XML_ParseAttributes: 2 after ">", 0 after "/>", 1 on error.
int parse_attributes(TokenStream& ts, XmlElement* e) {
    for (;;) {
        if (!next_token(ts)) return 1;
        if (ts.delimiter == '<') return parse_error(ts, "XML_ParseAttributes: Unexpected:<", "<");
        if (ts.delimiter == '>') return 2;
        // A slash is accepted only as part of the closing "/>". The element then has no content,
        // and the result 0 tells the caller not to call parse_element.
        if (ts.delimiter == '/') {
            if (!next_token(ts)) return 1;
            if (ts.delimiter != '>')
                return parse_error(ts, "XML_ParseAttributes: Expecting:>", ts.token.c_str());
            return 0;
        }
        // The name has to be copied here, since the next token read overwrites ts.token.
        const std::string name = ts.token;
        if (!next_token(ts)) return 1;
        if (ts.delimiter != '=')
            return parse_error(ts, "XML_ParseAttributes: Expecting:=", ts.token.c_str());
        if (!next_token(ts)) return 1;
        set_attribute(e, name.c_str(), ts.token.c_str());
        // set_attribute reports nothing itself, so the context's flag is checked after each
        // attribute.
        if (e->ss->loadFailed) return 1;
    }
}

// XML_ParseElement: the content up to the end tag; 0, or 1 on error.
int parse_element(TokenStream& ts, XmlElement* e, int depth) {
    for (;;) {
        bool took_open = false;
        const std::string text = read_text(ts, took_open);
        const std::string t = trimmed(text);
        // Blank runs, such as the indentation between children, leave the stored text alone. A
        // later run with content replaces the earlier one: <a>x<b/>y</a> ends with the text y.
        if (!t.empty()) {
            char* copy = SState_CopyText(ts.ss, t.c_str());
            if (!copy) return parse_error(ts, "XML_ParseElement Content Add ERROR", t.c_str());
            SState_Free(ts.ss, e->text);
            e->text = copy;
        }
        // Text came before the '<', so it was pushed back and is read here. In both cases the
        // stream now stands just after the '<'.
        if (!took_open) {
            if (!next_token(ts)) return 1;
            if (ts.delimiter != '<')
                return parse_error(ts, "XML_ParseElement Content ERROR", ts.token.c_str());
        }
        if (!next_token(ts)) return 1;
        if (ts.delimiter == '/') {
            if (!next_token(ts)) return 1;
            // The end tag must repeat the name of the element being read, which also catches tags
            // closed in the wrong order.
            if (ts.token != e->name)
                return parse_error(ts, "XML_ParseElement: Wrong Name", ts.token.c_str());
            if (!next_token(ts)) return 1;
            if (ts.delimiter != '>')
                return parse_error(ts, "XML_ParseElement: Expecting:>", ts.token.c_str());
            return 0;
        }
        // The nesting bound keeps the recursion, and so the stack, small on any input.
        if (depth >= XML_MAX_DEPTH)
            return parse_error(ts, "XML_ParseElement: Nested too deeply", ts.token.c_str());
        // The child is attached before its attributes and content are read. After an error the
        // partial tree therefore still hangs from the root, and XML_Parse can free it with one
        // call.
        XmlElement* child = append_child(e, ts.token);
        if (!child) return parse_error(ts, "XML_ParseElement Content Add ERROR", ts.token.c_str());
        const int r = parse_attributes(ts, child);
        if (r == 1) return 1;
        // Only an element closed with ">" has content to read; after "/>" the loop goes on with
        // the next sibling.
        if (r == 2 && parse_element(ts, child, depth + 1) != 0) return 1;
    }
}

// Keys write their steps with '_', so A_B becomes the path A/B. As a result, an element whose own
// name holds an underscore cannot be reached by a key.
std::string key_path(const char* key) {
    std::string p = key ? key : "";
    for (char& c : p)
        if (c == '_') c = '/';
    return p;
}

// An element's path from below its root, steps joined by '_', for messages.
std::string message_path(const XmlElement* e) {
    std::string p;
    // The loop stops at the element without a parent, so the root's name is left out and the root
    // itself gives an empty path. For B in A in root R the result is A_B, while full_path gives
    // R/A/B.
    for (; e && e->parent; e = e->parent) p = p.empty() ? std::string(e->name) : std::string(e->name) + "_" + p;
    return p;
}

std::string full_path(const XmlElement* e) {
    std::string p;
    for (; e; e = e->parent) p = p.empty() ? std::string(e->name) : std::string(e->name) + "/" + p;
    return p;
}

// Reads the leading decimal number and ignores what follows: "12px" gives 12, and text without a
// number gives 0. Values outside 32 bits are clamped, which matters where long is wider:
// "3000000000" gives 2147483647.
int32_t text_to_int(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The text of the key's child `value_name`, or null after the error exit.
const char* value_text(XmlElement* element, const char* key, const char* value_name,
                       const char* message) {
    // Values sit one level below their key: for key A_B and value name I, the text comes from
    // A/B/I. The pointer belongs to the tree and lasts only as long as the element keeps that
    // text.
    XmlElement* k = SState_FindChild(element, key);
    XmlElement* v = k ? find_child(k, value_name) : nullptr;
    // Blank content is never stored as text, so an empty value element counts as missing.
    if (v && v->text) return v->text;
    SState* ss = element ? element->ss : nullptr;
    // The message is a format string and must take two strings, the element's path and then the
    // key.
    SState_Message(ss, message, message_path(element).c_str(), key);
    SState_ErrorExit(ss, __FILE__, __LINE__, -1);
    return nullptr;
}

// Frees the element, its descendants and all siblings after it. Siblings are handled by the loop
// and only children by recursion, so for a parsed tree the depth limit also bounds this recursion,
// however many siblings there are.
void free_element(SState* ss, XmlElement* e) {
    while (e) {
        // The link has to be read before the element that holds it is freed.
        XmlElement* next = e->nextSibling;
        free_element(ss, e->firstChild);
        for (XmlAttribute* a = e->attributes; a;) {
            XmlAttribute* n = a->next;
            SState_Free(ss, a->name);
            SState_Free(ss, a->value);
            SState_Free(ss, a);
            a = n;
        }
        SState_Free(ss, e->name);
        SState_Free(ss, e->text);
        SState_Free(ss, e);
        e = next;
    }
}

}  // namespace

extern "C" {

// Reads one root element and returns its tree, which the caller frees with XML_FreeDocument, or
// null on an error. The file must begin with the root itself: in <?xml version="1.0"?> the ?
// before the > is read as an attribute name, and the missing = ends the parse. Reading stops right
// after the root is closed, and the file stays open.
XmlElement* XML_Parse(SState* ss, FILE* file) {
    if (!ss || !file) return nullptr;
    TokenStream ts;
    ts.ss = ss;
    ts.file = file;
    if (!next_token(ts)) return nullptr;
    if (ts.delimiter != '<') {
        parse_error(ts, "XML_Parse: Expecting:<", ts.token.c_str());
        return nullptr;
    }
    // The end of the file here is a missing name, not just an early end.
    int c = ts.get();
    while (is_space(c)) c = ts.get();
    if (c == EOF) {
        parse_error(ts, "XML_Parse: Expecting name", nullptr);
        return nullptr;
    }
    // The first character of the name goes back so that next_token reads the name whole.
    ts.unget(c);
    if (!next_token(ts)) return nullptr;
    XmlElement* root = new_element(ss, ts.token.c_str(), nullptr);
    if (!root) return nullptr;
    const int r = parse_attributes(ts, root);
    // The root counts as depth 1. The flag is checked as well, so a tree is not returned from a
    // context marked as failed even if the parsers reported success.
    if (r == 1 || (r == 2 && parse_element(ts, root, 1) != 0) || ss->loadFailed) {
        XML_FreeDocument(root);
        return nullptr;
    }
    return root;
}

// Takes a root only. For an inner element it would also free the siblings after it and leave the
// parent pointing at freed memory.
void XML_FreeDocument(XmlElement* root) {
    if (!root) return;
    free_element(root->ss, root);
}

// Follows the path one child level per step, taking the first match each time without going back.
// With two a elements of which only the second holds b, the path a/b finds nothing. The result
// still belongs to the tree.
XmlElement* XML_FindElement(XmlElement* element, const char* path) {
    if (!element || !path) return nullptr;
    const std::string p = path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = p.find('/', start);
        element = find_child(element, p.substr(start, slash == std::string::npos ? std::string::npos
                                                                                 : slash - start));
        if (!element || slash == std::string::npos) return element;
        start = slash + 1;
    }
}

const char* XML_FindAttribute(XmlElement* element, const char* path) {
    if (!element || !path) return nullptr;
    const std::string p = path;
    // The part after the last slash is the attribute and the rest is the element path: A/B/x is
    // attribute x of A/B, and a plain x is looked up on the element itself.
    const std::size_t slash = p.rfind('/');
    if (slash != std::string::npos) element = XML_FindElement(element, p.substr(0, slash).c_str());
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    for (XmlAttribute* a = element ? element->attributes : nullptr; a; a = a->next)
        if (name == a->name) return a->value;
    return nullptr;
}

// Returns the first child of that name or appends a new one. The name is used whole; splitting at
// '/' is done by append_child, which calls this for each intermediate step.
XmlElement* XML_EnsureElementChild(XmlElement* element, const char* name) {
    if (!element) return nullptr;
    if (!name) {
        SState_Message(element->ss, "  XML_EnsureElementChild: Can't Handle NULL name\n");
        SState_ErrorExit(element->ss, __FILE__, __LINE__, -1);
        return nullptr;
    }
    if (XmlElement* c = find_child(element, name)) return c;
    return new_element(element->ss, name, element);
}

char* XML_PathNameFrom(XmlElement* element, XmlElement* ancestor) {
    if (!element) return nullptr;
    std::string p;
    const XmlElement* e = element;
    // Names are put in front while climbing, so the path reads downwards and leaves the ancestor
    // out: for B in A in R, with ancestor R, it is A/B. A null ancestor climbs past the root and
    // gives the full path, and an element that is its own ancestor gives an empty one.
    for (; e && e != ancestor; e = e->parent) p = p.empty() ? std::string(e->name) : std::string(e->name) + "/" + p;
    if (e != ancestor) {
        SState_Info(element->ss, "XML_PathNameFrom: %s NOT IN %s\n", full_path(element).c_str(),
                    full_path(ancestor).c_str());
        return nullptr;
    }
    // The caller gets its own copy, made through the context.
    return SState_CopyText(element->ss, p.c_str());
}

XmlElement* SState_FindChild(XmlElement* element, const char* key) {
    if (!element || !key) return nullptr;
    XmlElement* c = XML_FindElement(element, key_path(key).c_str());
    // A miss is only noted as information here; callers decide whether it is an error. value_text
    // treats it as one, while QCfg_GetUChAry just returns null.
    if (!c) SState_Info(element->ss, "  Info: %s not found in %s\n", key, message_path(element).c_str());
    return c;
}

int32_t QCfg_GetInt(XmlElement* element, const char* key) {
    const char* text = value_text(element, key, "I", "  QCfg_GetInt: NO CONTENT I in %s.%s\n");
    // A missing value also gives 0, so the result alone does not tell it from a stored 0; the
    // difference is the error exit in value_text.
    return text ? text_to_int(text) : 0;
}

double QCfg_GetDouble(XmlElement* element, const char* key) {
    const char* text = value_text(element, key, "D", "  QCfg_GetInt: NO CONTENT D in %s.%s\n");
    if (!text) return 0.0;
    // Not the user's locale: a settings file reads the same everywhere.
    double v = 0.0;
    // from_chars does not accept a leading plus sign, so it is stepped over.
    const char* begin = text[0] == '+' ? text + 1 : text;
    // If the text is no number or is out of range, v is left untouched and the result is 0.0.
    std::from_chars(begin, begin + std::strlen(begin), v);
    return v;
}

unsigned char* QCfg_GetUChAry(XmlElement* element, const char* key, int32_t* count) {
    // Cleared first, so each null return leaves the count at 0.
    if (count) *count = 0;
    if (!element) return nullptr;
    XmlElement* k = SState_FindChild(element, key);
    if (!k) return nullptr;
    SState* ss = element->ss;
    auto attr = [&](const char* name, int32_t absent) {
        const char* v = XML_FindAttribute(k, name);
        return v ? text_to_int(v) : absent;
    };
    // The defaults for the two bounds fail the check below, so a key without CfgMax or CfgMin is
    // refused. A valid table declares bounds within 0 to 255, the range of a byte.
    const int32_t cfg_max = attr("CfgMax", 256), cfg_min = attr("CfgMin", -1),
                  cfg_size = attr("CfgSiz", -1);
    if (cfg_max >= 256 || cfg_min < 0) {
        SState_Message(ss, "  QCfg_GetUChAry: %s: Data out of range\n", key);
        SState_ErrorExit(ss, __FILE__, __LINE__, -1);
        return nullptr;
    }
    int32_t children = 0;
    for (XmlElement* c = k->firstChild; c; c = c->nextSibling) ++children;
    // A table holds exactly CfgSiz entries: more children would be written past its end.
    if (children > 0 && children > cfg_size) {
        SState_Message(ss, "  QCfg_GetUChAry: %s: %d entries for CfgSiz %d\n", key, children,
                       cfg_size);
        SState_ErrorExit(ss, __FILE__, __LINE__, -1);
        return nullptr;
    }
    if (cfg_size <= 0) return nullptr;
    // The size comes from the file: a table of a few entries must not claim gigabytes.
    constexpr int32_t max_entries = 1 << 24;
    if (cfg_size > max_entries) {
        SState_Message(ss, "  QCfg_GetUChAry: %s: CfgSiz %d above %d\n", key, cfg_size, max_entries);
        SState_ErrorExit(ss, __FILE__, __LINE__, -1);
        return nullptr;
    }
    // The table belongs to the caller. It relies on zeroed memory, because there may be fewer
    // children than CfgSiz: size 4 with entries 7 and 9 gives 7, 9, 0, 0.
    auto* table = static_cast<unsigned char*>(SState_Calloc(ss, std::size_t(cfg_size), 1));
    if (!table) return nullptr;
    int32_t i = 0;
    // Entries are taken by position and their names are not looked at. The child count was checked
    // against CfgSiz above, so i stays inside the table.
    for (XmlElement* c = k->firstChild; c; c = c->nextSibling, ++i)
        table[i] = static_cast<unsigned char>(text_to_int(c->text ? c->text : "0"));
    // The count is the declared size, not the number of children found.
    if (count) *count = cfg_size;
    return table;
}

}  // extern "C"
