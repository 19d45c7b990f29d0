// The PDF reader: the open functions, the header and linearization check, the trailer
// search, cross-reference sections with their /Prev chain, and the lexer and parser that
// read one indirect object when PDFLoadObject first asks for it.
//
// Exports PDFOpenFilename, PDFOpenHandle, PDFOpenFilePtr, PDFReadFile,
// PDFReadIndirectObject.
//
// Bytes come through a small buffer over the document's QEngIO, with the end of input
// apart from every byte value (0xFF included). Each read operation positions the stream
// itself, so the writer of an appended file and the stream-data reader share it freely.
#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "pdf/objects.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

constexpr int end_of_input = -1;
constexpr int max_depth = 512;
constexpr std::size_t max_word = 255;

class Source {
public:
    explicit Source(QEngIO* io) : io_(io) {}
    int get() {
        if (pos_ == len_ && !refill()) return end_of_input;
        return buf_[pos_++];
    }
    int peek() {
        const int c = get();
        if (c != end_of_input) --pos_;
        return c;
    }
    void unget() {
        if (pos_ > 0) --pos_; else seek(tell() - 1);
    }
    intptr_t tell() const { return base_ + pos_; }
    bool seek(intptr_t at) {
        if (at < 0) return false;
        if (at >= base_ && at <= base_ + len_) {
            pos_ = int(at - base_);
            return true;
        }
        base_ = at;
        pos_ = len_ = 0;
        return io_->seek(io_, at, QENG_SEEK_SET) == at;
    }
    intptr_t size() {
        const intptr_t here = tell();
        const intptr_t end = io_->seek(io_, 0, QENG_SEEK_END);
        base_ = end;
        pos_ = len_ = 0;
        seek(here);
        return end;
    }

private:
    bool refill() {
        base_ += len_;
        pos_ = len_ = 0;
        const int n = io_->read(io_, buf_, int(sizeof buf_));
        if (n <= 0) return false;
        len_ = n;
        return true;
    }
    QEngIO* io_;
    std::uint8_t buf_[4096];
    intptr_t base_ = 0;
    int pos_ = 0;
    int len_ = 0;
};

bool is_space(int c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool is_delim(int c) {
    return c == '(' || c == ')' || c == '/' || c == '<' || c == '>' || c == '[' || c == ']' ||
           c == '{' || c == '}';
}
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The rest of a comment line (256 bytes at most).
void drop_line(Source& s) {
    for (int i = 0; i < 256; ++i) {
        const int c = s.get();
        if (c == end_of_input || c == '\n' || c == '\r') return;
    }
}

void skip_space(Source& s) {
    for (int c = s.get(); c != end_of_input; c = s.get()) {
        if (c == '%') {
            drop_line(s);
        } else if (!is_space(c)) {
            s.unget();
            return;
        }
    }
}

void skip_blanks(Source& s) {
    for (int c = s.get(); c != end_of_input; c = s.get())
        if (!is_space(c)) {
            s.unget();
            return;
        }
}

// A word up to white space or a delimiter (put back); false past max_word bytes.
bool read_word(Source& s, std::string& w) {
    w.clear();
    for (int c = s.get(); c != end_of_input; c = s.get()) {
        if (is_space(c)) break;
        if (is_delim(c)) {
            s.unget();
            break;
        }
        if (c == '%') {
            drop_line(s);
            if (!w.empty()) break;
            continue;
        }
        if (w.size() == max_word) return false;
        w += char(c);
    }
    return true;
}

bool parse_int(const std::string& w, int64_t& v) {
    const char* b = w.data();
    const char* e = b + w.size();
    if (b != e && *b == '+') ++b;
    v = 0;
    if (b == e) return true;
    const auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && v >= INT32_MIN && v <= INT32_MAX;
}

double parse_real(const std::string& w) {
    const char* b = w.data();
    const char* e = b + w.size();
    if (b != e && *b == '+') ++b;
    double v = 0;
    std::from_chars(b, e, v, std::chars_format::fixed);
    return v;
}

struct Parser {
    PDFDocument* doc;
    Source& s;
    bool opening;  // while the file is opened any number up to the limit may be named

    PDFObject* object(int depth);
    PDFObject* value(int depth);
    PDFObject* number_or_ref();
    PDFObject* reference(int64_t n, int64_t g);
    PDFObject* number_word();
    PDFObject* literal();
    PDFObject* hex();
    PDFObject* name();
    PDFObject* array(int depth);
    PDFObject* dictionary(int depth);
    PDFObject* text_object(int type, const std::string& text);
};

PDFObject* Parser::text_object(int type, const std::string& text) {
    PDFObject* o = new_object(type);
    if (o == nullptr) return nullptr;
    o->u.text = engine_strndup(text.data(), text.size());
    if (o->u.text == nullptr) {
        qeng_internal_free(o);
        return nullptr;
    }
    return o;
}

PDFObject* Parser::number_word() {
    std::string w;
    if (!read_word(s, w)) return nullptr;
    if (w.find('.') != std::string::npos) return PDFCreateReal(doc, parse_real(w));
    int64_t v;
    if (!parse_int(w, v)) return nullptr;
    return PDFCreateInteger(doc, int32_t(v));
}

PDFObject* Parser::reference(int64_t n, int64_t g) {
    if (n < 1 || n > max_object_number || g < 0 || g > 65535) return nullptr;
    PDFIndObjTable* t = doc->table;
    // After the open, numbers the file's tables do not cover name nothing: the null object.
    if (!opening && n >= t->count) return PDFCreateNull(doc);
    if (PDFObject** h = PDFFindIndirectObject(doc, int32_t(n), int32_t(g)); h != nullptr && *h != nullptr)
        return *h;
    PDFObject* p = PDFCreateGeneric(doc);
    if (p == nullptr) return nullptr;
    p->objNum = int32_t(n);
    p->generation = int32_t(g);
    if (!PDFAddObjToTable(doc, t, p)) {
        PDFFreeObject(doc, p);
        return nullptr;
    }
    return p;
}

PDFObject* Parser::number_or_ref() {
    std::string first;
    bool real = false;
    for (int c = s.get(); c != end_of_input; c = s.get()) {
        if (!is_digit(c) && c != '.') {
            s.unget();
            break;
        }
        if (first.size() == max_word) return nullptr;
        real = real || c == '.';
        first += char(c);
    }
    if (real) return PDFCreateReal(doc, parse_real(first));
    int64_t n;
    if (!parse_int(first, n)) return nullptr;
    skip_blanks(s);
    const intptr_t p = s.tell();
    if (!is_digit(s.peek())) return PDFCreateInteger(doc, int32_t(n));
    std::string second;
    bool dot = false;
    for (int c = s.get(); c != end_of_input; c = s.get()) {
        if (!is_digit(c) && c != '.') {
            s.unget();
            break;
        }
        if (second.size() == max_word) break;
        dot = dot || c == '.';
        second += char(c);
    }
    int64_t g;
    if (!dot && parse_int(second, g)) {
        skip_blanks(s);
        if (s.get() == 'R') {
            const int after = s.peek();
            const bool letter = (after >= 'a' && after <= 'z') || (after >= 'A' && after <= 'Z');
            if (after == end_of_input || !letter) return reference(n, g);
        }
    }
    s.seek(p);
    return PDFCreateInteger(doc, int32_t(n));
}

PDFObject* Parser::literal() {
    std::string t = "(";
    int nest = 1;
    for (;;) {
        int c = s.get();
        if (c == end_of_input) return nullptr;
        if (c == '\\') {
            const int e = s.get();
            if (e == end_of_input) return nullptr;
            if (is_digit(e) || e == '(' || e == ')' || e == '\\' || e == 'b' || e == 'f' ||
                e == 'n' || e == 'r' || e == 't') {
                t += '\\';
                t += char(e);
            } else if (e == '\r') {
                if (s.peek() == '\n') s.get();  // a line continued
            } else if (e != '\n') {
                t += char(e);  // an escape the format does not define stands for itself
            }
            continue;
        }
        if (c == '(') ++nest;
        if (c == ')' && --nest == 0) break;
        t += char(c);
    }
    t += ')';
    return text_object(PDF_OBJ_STRING, t);
}

PDFObject* Parser::hex() {
    std::string t = "<";
    for (;;) {
        const int c = s.get();
        if (c == end_of_input) return nullptr;
        if (c == '>') break;
        if (is_hex(c)) t += char(c);
    }
    t += '>';
    return text_object(PDF_OBJ_STRING, t);
}

PDFObject* Parser::name() {
    std::string t;
    t += char(s.get());  // the "/"
    for (int c = s.get(); c != end_of_input; c = s.get()) {
        if (is_space(c)) break;
        if (is_delim(c)) {
            s.unget();
            break;
        }
        if (c == '%') {
            drop_line(s);
            break;
        }
        if (t.size() > 4096) return nullptr;
        t += char(c);
    }
    return text_object(PDF_OBJ_NAME, t);
}

PDFObject* Parser::value(int depth) {
    skip_space(s);
    if (is_digit(s.peek())) return number_or_ref();
    return object(depth);
}

PDFObject* Parser::array(int depth) {
    s.get();  // "["
    PDFObject* a = PDFCreateArray(doc);
    if (a == nullptr) return nullptr;
    for (;;) {
        skip_space(s);
        const int c = s.peek();
        if (c == end_of_input) break;
        if (c == ']') {
            s.get();
            return a;
        }
        PDFObject* v = value(depth + 1);
        if (v == nullptr || !PDFAddArrayObject(doc, a, v)) {
            if (v != nullptr && is_direct(v)) PDFFreeObject(doc, v);
            break;
        }
    }
    PDFFreeObject(doc, a);
    return nullptr;
}

PDFObject* Parser::dictionary(int depth) {
    s.get();
    s.get();  // "<<"
    PDFObject* d = PDFCreateDict(doc);
    if (d == nullptr) return nullptr;
    for (;;) {
        skip_space(s);
        const int c = s.peek();
        if (c == '>') {
            s.get();
            if (s.get() != '>') break;
            const intptr_t p = s.tell();
            skip_blanks(s);
            char kw[6];
            int n = 0;
            for (; n < 6; ++n) {
                const int k = s.get();
                if (k == end_of_input) break;
                kw[n] = char(k);
            }
            if (n == 6 && std::memcmp(kw, "stream", 6) == 0) {
                for (int k = s.get(); k != end_of_input; k = s.get()) {
                    if (k == '\n') break;
                    if (k == '\r') {
                        if (s.peek() == '\n') s.get();
                        break;
                    }
                }
                PDFObject* st = new_object(PDF_OBJ_STREAM);
                if (st == nullptr) break;
                st->u.stream.dict = d;
                st->fileOffset = s.tell();
                return st;
            }
            s.seek(p);
            return d;
        }
        if (c != '/') break;
        PDFObject* key = name();
        if (key == nullptr) break;
        engine_ptr<char> text{PDFStringToCString(doc, key)};
        PDFFreeObject(doc, key);
        if (!text) break;
        PDFObject* v = value(depth + 1);
        if (v == nullptr) break;
        if (!PDFAddDictEntry(doc, d, text.get(), v)) {
            if (is_direct(v)) PDFFreeObject(doc, v);
            break;
        }
    }
    PDFFreeObject(doc, d);
    return nullptr;
}

PDFObject* Parser::object(int depth) {
    if (depth > max_depth) return nullptr;
    skip_space(s);
    const int c = s.peek();
    if (c == end_of_input) return nullptr;
    if (c == '<') {
        s.get();
        const int d = s.peek();
        s.unget();
        return d == '<' ? dictionary(depth) : hex();
    }
    if (c == '(') {
        s.get();
        return literal();
    }
    if (c == '/') return name();
    if (c == '[') return array(depth);
    if (is_digit(c) || c == '+' || c == '-' || c == '.') return number_word();
    const char* words[] = {"null", "false", "true"};
    for (const char* w : words) {
        if (c != w[0]) continue;
        const intptr_t p = s.tell();
        bool match = true;
        for (const char* q = w; match && *q; ++q) match = s.get() == *q;
        if (!match) {
            s.seek(p);
            return nullptr;
        }
        if (w[0] == 'n') return PDFCreateNull(doc);
        return PDFCreateBool(doc, w[0] == 't');
    }
    return nullptr;
}

bool expect(Source& s, const char* text) {
    for (const char* q = text; *q; ++q)
        if (s.get() != *q) return false;
    return true;
}

PDFObject* read_indirect(PDFDocument* doc, Source& s, intptr_t offset, bool opening) {
    if (offset < 0 || !s.seek(offset)) return nullptr;
    std::string num, gen, kw;
    skip_space(s);
    if (!read_word(s, num)) return nullptr;
    skip_space(s);
    if (!read_word(s, gen)) return nullptr;
    skip_space(s);
    if (!read_word(s, kw) || kw != "obj") return nullptr;
    int64_t n, g;
    if (!parse_int(num, n) || !parse_int(gen, g) || n < 1 || n > max_object_number || g < 0 ||
        g > 65535)
        return nullptr;
    Parser p{doc, s, opening};
    PDFObject* o = p.object(0);
    if (o == nullptr) return nullptr;
    if (o->type != PDF_OBJ_STREAM) {
        skip_space(s);
        if (!expect(s, "endobj")) {
            PDFFreeObject(doc, o);
            return nullptr;
        }
    }
    o->objNum = int32_t(n);
    o->generation = int32_t(g);
    o->loaded = 1;
    if (o->type != PDF_OBJ_STREAM) o->fileOffset = offset;  // a stream's is its data
    return o;
}

bool read_digits(Source& s, int64_t& v) {
    v = 0;
    int c = s.get();
    if (!is_digit(c)) return false;
    for (int i = 0; is_digit(c); c = s.get(), ++i) {
        if (i > 12) return false;
        v = v * 10 + (c - '0');
    }
    if (c != end_of_input) s.unget();
    return true;
}

// One cross-reference section (after "xref"). Entries of 19 or 20 bytes are both read.
bool read_section(PDFDocument* doc, Source& s, intptr_t file_size) {
    for (;;) {
        skip_space(s);
        if (!is_digit(s.peek())) return true;
        int64_t first, count;
        if (!read_digits(s, first)) return false;
        skip_space(s);
        if (!read_digits(s, count)) return false;
        if (first + count > int64_t(max_object_number) + 1 || count * 18 > file_size) return false;
        PDFIndObjTable* t = doc->table;
        if (first + count > t->capacity && !PDFResizeIndObjTable(doc, t, int32_t(first + count)))
            return false;
        for (int64_t n = first; n < first + count; ++n) {
            int64_t offset, gen;
            skip_space(s);
            if (!read_digits(s, offset)) return false;
            skip_blanks(s);
            if (!read_digits(s, gen)) return false;
            skip_blanks(s);
            const int kind = s.get();
            if (kind != 'n' && kind != 'f') return false;
            if (kind == 'f' || n == 0 || offset <= 0) continue;
            PDFObject** h = PDFFindIndirectObject(doc, int32_t(n), int32_t(gen));
            if (h != nullptr && *h != nullptr) {
                if ((*h)->fileOffset == 0 && !(*h)->loaded) (*h)->fileOffset = intptr_t(offset);
                continue;
            }
            if (n < t->count && t->holders[n] != nullptr) continue;
            PDFObject* p = PDFCreateGeneric(doc);
            if (p == nullptr) return false;
            p->objNum = int32_t(n);
            p->generation = int32_t(gen > 65535 ? 65535 : gen);
            p->fileOffset = intptr_t(offset);
            if (!PDFAddObjToTable(doc, t, p)) {
                PDFFreeObject(doc, p);
                return false;
            }
        }
    }
}

// "trailer", its dictionary and the startxref value (-1 when absent).
PDFObject* read_trailer(PDFDocument* doc, Source& s, intptr_t& startxref) {
    if (!expect(s, "trailer")) return nullptr;
    for (int c = s.get();; c = s.get()) {
        if (c == end_of_input) return nullptr;
        if (c == '<') {
            s.unget();
            break;
        }
        if (c == '%') drop_line(s);
    }
    Parser p{doc, s, true};
    PDFObject* t = p.object(0);
    if (t == nullptr) return nullptr;
    if (t->type != PDF_OBJ_DICTIONARY) {
        PDFFreeObject(doc, t);
        return nullptr;
    }
    skip_space(s);
    startxref = -1;
    const intptr_t at = s.tell();
    int64_t v;
    if (expect(s, "startxref")) {
        skip_space(s);
        if (read_digits(s, v)) startxref = intptr_t(v);
    } else {
        s.seek(at);
    }
    return t;
}

// The stored value of key (unresolved), or null.
PDFObject* raw_entry(PDFObject* dict, const char* key) {
    for (PDFDictEntry* e = dict->u.dict.first; e != nullptr; e = e->next)
        if (e->key->u.text[0] == '/' && std::strcmp(e->key->u.text + 1, key) == 0) return *e->value;
    return nullptr;
}

int64_t int_value(PDFObject* dict, const char* key, int64_t fallback) {
    PDFObject* v = raw_entry(dict, key);
    return v != nullptr && v->type == PDF_OBJ_INTEGER ? v->u.integer : fallback;
}

// The offset of the last occurrence of text that starts before limit and within window
// bytes of it (window < 0: anywhere); -1 when there is none.
intptr_t find_back(Source& s, intptr_t limit, const char* text, intptr_t window) {
    const intptr_t n = intptr_t(std::strlen(text));
    const intptr_t floor = window < 0 ? 0 : std::max<intptr_t>(0, limit - window);
    std::vector<char> buf;
    for (intptr_t hi = limit; hi > floor;) {
        const intptr_t lo = std::max(floor, hi - 65536);
        const intptr_t end = std::min(limit + n, hi + n);
        buf.resize(std::size_t(end - lo));
        if (!s.seek(lo)) return -1;
        intptr_t got = 0;
        for (; got < end - lo; ++got) {
            const int c = s.get();
            if (c == end_of_input) break;
            buf[std::size_t(got)] = char(c);
        }
        for (intptr_t i = std::min(got - n, hi - 1 - lo); i >= 0; --i)
            if (std::memcmp(buf.data() + i, text, std::size_t(n)) == 0) return lo + i;
        hi = lo;
    }
    return -1;
}

int header_check(PDFDocument* doc, Source& s, intptr_t file_size) {
    if (!s.seek(0) || !expect(s, "%PDF")) return -1;
    for (int c = s.get(); c != end_of_input && c != '\r' && c != '\n'; c = s.get()) {
    }
    for (int c = s.get(); c != end_of_input; c = s.get())
        if (c >= 33 && c < 127) {
            s.unget();
            break;
        }
    skip_space(s);
    const intptr_t at = s.tell();
    PDFObject* first = read_indirect(doc, s, at, true);
    if (first == nullptr) return 0;
    if (first->type != PDF_OBJ_DICTIONARY) {
        PDFFreeObject(doc, first);
        return 0;
    }
    const intptr_t after = s.tell();
    PDFObject* lin = raw_entry(first, "Linearized");
    const int64_t length = int_value(first, "L", -1);
    first->fileOffset = at;
    if (!PDFAddObjToTable(doc, doc->table, first)) {
        PDFFreeObject(doc, first);
        return 0;
    }
    if (lin == nullptr) return 0;
    if (length == file_size) {
        s.seek(after);
        return 1;
    }
    return 2;
}

bool refuse_encrypted(PDFDocument* doc, PDFObject* trailer) {
    if (raw_entry(trailer, "Encrypt") == nullptr) return false;
    PDF_FAIL(doc, 5, "pdf_io", "Encrypted files are not supported");
    return true;
}

int read_file(PDFDocument* doc) {
    Source s(doc->io);
    const intptr_t file_size = s.size();
    if (file_size <= 0) return 0;
    const int kind = header_check(doc, s, file_size);
    if (kind < 0) return 0;
    PDFObject* trailer = nullptr;
    intptr_t startxref = -1;
    std::set<intptr_t> seen;
    if (kind == 1) {
        skip_space(s);
        seen.insert(s.tell());
        if (!expect(s, "xref") || !read_section(doc, s, file_size)) return 0;
        trailer = read_trailer(doc, s, startxref);
        if (trailer == nullptr) return 0;
    } else {
        const intptr_t eof = find_back(s, file_size, "%%EOF", 1025);
        if (eof < 0) return 0;
        const intptr_t tr = find_back(s, eof, "trailer", -1);
        if (tr < 0 || !s.seek(tr)) return 0;
        trailer = read_trailer(doc, s, startxref);
        if (trailer == nullptr) return 0;
    }
    struct Free {
        PDFDocument* doc;
        PDFObject* t;
        ~Free() { PDFFreeObject(doc, t); }
    } guard{doc, trailer};
    PDFObject* newest_raw = trailer;
    if (refuse_encrypted(doc, newest_raw)) return 0;
    const int64_t size = int_value(newest_raw, "Size", -1);
    if (size < 1 || size > int64_t(max_object_number) + 1) return 0;
    if (size > doc->table->count) {
        if (size > doc->table->capacity && !PDFResizeIndObjTable(doc, doc->table, int32_t(size)))
            return 0;
        doc->table->count = int32_t(size);
    }
    if (kind != 1) {
        if (startxref <= 0 || startxref >= file_size || !s.seek(startxref)) return 0;
        seen.insert(startxref);
        skip_space(s);
        if (!expect(s, "xref") || !read_section(doc, s, file_size)) return 0;
    }
    int64_t prev = int_value(newest_raw, "Prev", -1);
    while (prev > 0 && prev < file_size && seen.insert(intptr_t(prev)).second) {
        if (!s.seek(intptr_t(prev)) || !expect(s, "xref") || !read_section(doc, s, file_size)) return 0;
        intptr_t ignored;
        PDFObject* older = read_trailer(doc, s, ignored);
        if (older == nullptr) return 0;
        const bool encrypted = refuse_encrypted(doc, older);
        prev = int_value(older, "Prev", -1);
        PDFFreeObject(doc, older);
        if (encrypted) return 0;
    }
    // Sections may have grown the count past /Size; /Size is what the file states.
    PDFObject* root = raw_entry(newest_raw, "Root");
    PDFObject* info = raw_entry(newest_raw, "Info");
    const int32_t root_num = root != nullptr && !is_direct(root) ? root->objNum : 0;
    const int32_t info_num = info != nullptr && !is_direct(info) ? info->objNum : 0;
    doc->readIndirect = PDFReadIndirectObject;
    if (root_num == 0) return 0;
    PDFObject** rh = PDFFindIndirectObject(doc, root_num, 0);
    doc->catalog = rh != nullptr ? PDFLoadObject(doc, *rh) : nullptr;
    if (doc->catalog == nullptr || doc->catalog->type != PDF_OBJ_DICTIONARY) {
        doc->catalog = nullptr;
        return 0;
    }
    if (info_num != 0) {
        PDFObject** ih = PDFFindIndirectObject(doc, info_num, 0);
        doc->info = ih != nullptr ? PDFLoadObject(doc, *ih) : nullptr;
        if (doc->info != nullptr && doc->info->type != PDF_OBJ_DICTIONARY) doc->info = nullptr;
    }
    return 1;
}

int32_t version_of(QEngIO* io) {
    char line[257];
    if (QEngIOReadString(io, line, 256) < 0) line[0] = 0;
    io->seek(io, 0, QENG_SEEK_SET);
    const char* p = std::strstr(line, "%PDF-");
    if (p == nullptr) return 0;
    p += 5;
    // Digits past the fourth cannot make a known version; they stop counting, not overflow.
    const auto number = [&p] {
        int v = 0;
        for (; is_digit(*p); ++p) v = v < 1000 ? v * 10 + (*p - '0') : v;
        return v;
    };
    const int major = number();
    if (*p != 0) ++p;
    const int minor = number();
    if (major == 1 && minor >= 2 && minor <= 4) return 10 + minor;
    return 0;
}

PDFDocument* open_on(QEngIO* io, int mode, const char* name) {
    if (io == nullptr) return nullptr;
    PDFDocument* doc = PDFCreateHandle();
    if (doc == nullptr) {
        io->close(io);
        return nullptr;
    }
    doc->io = io;
    if (name != nullptr) {
        doc->fileName = engine_strdup(name);
        if (doc->fileName == nullptr) {
            PDFFreeHandle(doc);
            return nullptr;
        }
    }
    bool ok;
    if (mode == 'w') {
        ok = setup_write(doc, io, name);
    } else {
        doc->version = version_of(io);
        ok = PDFReadFile(doc) == 1 && (mode == 'r' || setup_append(doc) == 1);
    }
    if (!ok) {
        PDFFreeHandle(doc);
        return nullptr;
    }
    return doc;
}

bool known_mode(int mode) { return mode == 'r' || mode == 'w' || mode == 'a'; }

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

PDFDocument* PDFOpenFilename(const char* name, int mode) {
    if (name == nullptr || !known_mode(mode)) return nullptr;
    QEngIO* io = QEngIO_FileName(name, mode == 'r' ? "r" : mode == 'w' ? "w" : "r+");
    return open_on(io, mode, name);
}

PDFDocument* PDFOpenHandle(intptr_t fd, int mode) {
    if (!known_mode(mode)) return nullptr;
    return open_on(QEngIO_HANDLE(fd), mode, nullptr);
}

PDFDocument* PDFOpenFilePtr(FILE* file, int mode) {
    if (!known_mode(mode)) return nullptr;
    return open_on(QEngIO_FP(file), mode, nullptr);
}

int PDFReadFile(PDFDocument* doc) {
    if (doc == nullptr || doc->io == nullptr || doc->table == nullptr) return 0;
    doc->mode = 0;
    const int rc = read_file(doc);
    if (rc != 1) doc->readIndirect = nullptr;
    return rc;
}

PDFObject* PDFReadIndirectObject(PDFDocument* doc, intptr_t offset) {
    if (doc == nullptr || doc->io == nullptr || offset <= 0) return nullptr;
    Source s(doc->io);
    return read_indirect(doc, s, offset, false);
}

}  // extern "C"
