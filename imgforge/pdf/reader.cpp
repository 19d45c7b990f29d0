// The PDF reader: the open functions, the header and linearization check, the trailer
// search, cross-reference sections (tables and streams) with their /Prev chain, and the
// lexer and parser that read one indirect object, or one kept in an object stream, when
// PDFLoadObject first asks for it.
//
// Exports PDFOpenFilename, PDFOpenHandle, PDFOpenFilePtr, PDFReadFile,
// PDFReadIndirectObject.
//
// Bytes come through a small buffer over the document's QEngIO, with the end of input
// apart from every byte value (0xFF included). Each read operation positions the stream
// itself, so the writer of an appended file and the stream-data reader share it freely.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/checked.h"
#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "pdf/objects.h"
#include "qeng_pdffile.h"
#include "qeng_sb.h"

namespace imgforge::pdf {
namespace {

// Source::get returns bytes as 0 to 255, so -1 cannot collide with a byte, and none of the
// character tests below accepts it. A loop such as "while it is a digit" therefore also stops at
// the end of the input.
constexpr int end_of_input = -1;
// Limits the nesting of arrays and dictionaries, because the parser recurses once per level;
// names_compressed uses the same bound for its own walk.
constexpr int max_depth = 512;
constexpr std::size_t max_word = 255;

// A window of up to 4096 bytes, buf_, whose first byte lies at position base_ of the input; pos_
// is the next byte to hand out and len_ the number held, so the logical position is base_ + pos_.
// Exactly one of io_ and mem_ is set. The source owns neither.
class Source {
public:
    explicit Source(QEngIO* io) : io_(io) {}
    // Over bytes in memory (an object stream's), which outlive the source.
    Source(const std::uint8_t* bytes, std::size_t count) : mem_(bytes), mem_len_(intptr_t(count)) {}
    int get() {
        // At the end of the input a failed refill leaves the window empty at the same position, so
        // get can be called again and tell stays put.
        if (pos_ == len_ && !refill()) return end_of_input;
        return buf_[pos_++];
    }
    int peek() {
        const int c = get();
        // A successful get has advanced pos_ to at least 1, even when it refilled the buffer, so
        // this step back cannot leave the window.
        if (c != end_of_input) --pos_;
        return c;
    }
    void unget() {
        // When the last get emptied one window and a peek then loaded the next, pos_ is 0 and the
        // byte to return lies before the window. The seek drops the window, and the next get reads
        // from one byte earlier.
        if (pos_ > 0) --pos_; else seek(tell() - 1);
    }
    intptr_t tell() const { return base_ + pos_; }
    bool seek(intptr_t at) {
        if (at < 0) return false;
        // A target inside the window, its end included, only moves pos_ and leaves io_ where it
        // stands. With base_ 8192 and len_ 4096, a seek to 9000 sets pos_ to 808 without any input
        // call.
        if (at >= base_ && at <= base_ + len_) {
            pos_ = int(at - base_);
            return true;
        }
        base_ = at;
        pos_ = len_ = 0;
        if (mem_ != nullptr) return at <= mem_len_;
        return io_->seek(io_, at, QENG_SEEK_SET) == at;
    }
    intptr_t size() {
        if (mem_ != nullptr) return mem_len_;
        const intptr_t here = tell();
        const intptr_t end = io_->seek(io_, 0, QENG_SEEK_END);
        // The measuring seek moved io_ away from the end of the window, so the window is emptied
        // at the new position first. Otherwise the seek back could be answered from the buffer,
        // and the next refill would read from the wrong place.
        base_ = end;
        pos_ = len_ = 0;
        seek(here);
        return end;
    }

private:
    // Moves the window on by its own length and loads the bytes after it. For file input the read
    // starts wherever io_ stands, which has to be base_ + len_ of the old window. A read error and
    // the end of the file are both reported as false.
    bool refill() {
        base_ += len_;
        pos_ = len_ = 0;
        if (mem_ != nullptr) {
            const intptr_t n = std::min<intptr_t>(intptr_t(sizeof buf_), mem_len_ - base_);
            if (n <= 0) return false;
            std::memcpy(buf_, mem_ + base_, std::size_t(n));
            len_ = int(n);
            return true;
        }
        const int n = io_->read(io_, buf_, int(sizeof buf_));
        if (n <= 0) return false;
        len_ = n;
        return true;
    }
    QEngIO* io_ = nullptr;
    const std::uint8_t* mem_ = nullptr;
    intptr_t mem_len_ = 0;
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

// Skips white space and whole comments. Its twin skip_blanks leaves a "%" alone, for places where
// the next byte must be seen as it is.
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

// Lenient by design of the calls it makes: an empty word or a lone "+" counts as 0, and reading
// stops at the first byte that is not a digit, so "12abc" gives 12. A word with no leading number,
// or a value outside 32 bits, gives false.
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
    // A text that cannot be converted, such as a lone ".", leaves this 0 in place. The fixed
    // format takes no exponent, so "1.5e3" reads as 1.5.
    double v = 0;
    std::from_chars(b, e, v, std::chars_format::fixed);
    return v;
}

// Recursive descent over a Source. A result is either a new direct object, which the caller must
// free or hand on, or an object held by the document's table, reached through a reference, which
// must not be freed here; is_direct tells them apart. Null means a syntax or memory failure and
// makes the enclosing container fail too.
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

// Reads a number with no look ahead for a reference. object() comes here for signed numbers,
// numbers starting with a point, and any number that is the whole body of an indirect object;
// inside containers value() sends a leading digit to number_or_ref instead.
PDFObject* Parser::number_word() {
    std::string w;
    if (!read_word(s, w)) return nullptr;
    if (w.find('.') != std::string::npos) return PDFCreateReal(doc, parse_real(w));
    int64_t v;
    if (!parse_int(w, v)) return nullptr;
    return PDFCreateInteger(doc, int32_t(v));
}

// Yields one shared object per number: the one already in the table, or a new placeholder entered
// there. During the open a trailer may name objects whose section has not been read yet; add_entry
// later fills in the placeholder's offset.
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

// Two integers and an "R" make a reference, which takes look ahead past both numbers. For "12 0 R"
// the result is reference(12, 0). For "[12 0 5]" the third token is not "R", so the source returns
// to p, just before the 0, and 12 is given alone; the 0 is then read as the next element.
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
            // A letter right after the "R" means it begins a longer word, so the two numbers
            // before it are not a reference.
            const bool letter = (after >= 'a' && after <= 'z') || (after >= 'A' && after <= 'Z');
            if (after == end_of_input || !letter) return reference(n, g);
        }
    }
    s.seek(p);
    return PDFCreateInteger(doc, int32_t(n));
}

// Keeps the string in its written form, parentheses and known escapes included, rather than
// decoding it. Escaped parentheses do not count towards the nesting, so "(a\(b)" ends at its last
// byte, while "(a(b)c)" ends at the second closing one.
PDFObject* Parser::literal() {
    std::string t = "(";
    int nest = 1;
    for (;;) {
        int c = s.get();
        if (c == end_of_input) return nullptr;
        if (c == '\\') {
            const int e = s.get();
            if (e == end_of_input) return nullptr;
            // Only the first digit of an octal escape is handled here; those that follow it are
            // ordinary characters and are copied by the next turns of the loop.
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

// The opening "<" is still unread on entry and falls out as a byte that is not a hex digit,
// together with any white space. "<48 65>" is kept as "<4865>"; an odd number of digits is stored
// as it is.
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

// The slash stays part of the text, which raw_entry counts on when it compares keys. "#" escapes
// are copied without being decoded.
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

// Reads an array element or a dictionary value. These are the places where a leading digit may
// start a reference.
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
            // An element that was not added still belongs to this function, unless the table holds
            // it. Elements added earlier go with the array when it is freed below.
            if (v != nullptr && is_direct(v)) PDFFreeObject(doc, v);
            break;
        }
    }
    PDFFreeObject(doc, a);
    return nullptr;
}

// Reads key and value pairs up to ">>", then looks for the word "stream", which turns the
// dictionary into the dictionary of a stream object. The stream's data is not read here; only its
// position is recorded.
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
            // The position right after ">>", to return to when the next six bytes are not
            // "stream". After a trailer dictionary they are "startx", for example, and
            // read_trailer still needs them.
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
                // Data starts after the line end that follows the keyword, whether that is LF, CR
                // LF or CR alone. Anything between the keyword and the line end is skipped.
                for (int k = s.get(); k != end_of_input; k = s.get()) {
                    if (k == '\n') break;
                    if (k == '\r') {
                        if (s.peek() == '\n') s.get();
                        break;
                    }
                }
                PDFObject* st = new_object(PDF_OBJ_STREAM);
                if (st == nullptr) break;
                // The stream takes over the dictionary, so from here on freeing the stream is
                // enough. fileOffset is the position of the first data byte, not of the object's
                // header.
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
    // "<" opens a hex string and "<<" a dictionary, so the second byte decides. The first is then
    // put back, because both readers expect to start on it.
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

// On a mismatch the bytes read so far, the differing one included, stay consumed. A caller that
// wants to go on from the old place has to remember it and seek back.
bool expect(Source& s, const char* text) {
    for (const char* q = text; *q; ++q)
        if (s.get() != *q) return false;
    return true;
}

// Reads "number generation obj", the body and "endobj" at offset. The number and generation stored
// are those written in the file, which the caller may not have known. The object is returned
// without being entered in the table.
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
    // For a stream the source stands at the first byte of data of a length not looked up here, so
    // "endobj" cannot be expected next.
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
        // Accepts 13 digits at most. That leaves room for the ten digits of a table offset and
        // keeps v, and the sums and products callers form from it, far from overflow.
        if (i > 12) return false;
        v = v * 10 + (c - '0');
    }
    if (c != end_of_input) s.unget();
    return true;
}

// An object kept in an object stream is entered under a negative offset that names the
// stream's number and the object's index in it.
constexpr int index_bits = 24;
constexpr int64_t max_index = (int64_t(1) << index_bits) - 1;
// The number sits above the low 24 bits and the index in them: object 3 of stream 5 becomes -(5 *
// 16777216 + 3) = -83886083. As stream numbers start at 1, the result is never 0, which would mean
// no offset. read_compressed takes it apart again.
intptr_t compressed_offset(int64_t stream, int64_t index) {
    return -((intptr_t(stream) << index_bits) | intptr_t(index));
}

// Enters object n at offset unless a newer section (read first) named it already.
bool add_entry(PDFDocument* doc, int64_t n, int64_t gen, intptr_t offset) {
    PDFIndObjTable* t = doc->table;
    PDFObject** h = PDFFindIndirectObject(doc, int32_t(n), int32_t(gen));
    if (h != nullptr && *h != nullptr) {
        // An object with offset 0 that is not loaded is a placeholder made by a reference, so it
        // still needs its position. An offset already set came from a newer section and stays.
        if ((*h)->fileOffset == 0 && !(*h)->loaded) (*h)->fileOffset = offset;
        return true;
    }
    // The number is held under another generation, entered earlier and so newer; the older one is
    // passed over without an error.
    if (n < t->count && t->holders[n] != nullptr) return true;
    PDFObject* p = PDFCreateGeneric(doc);
    if (p == nullptr) return false;
    p->objNum = int32_t(n);
    p->generation = int32_t(gen > 65535 ? 65535 : gen);
    p->fileOffset = offset;
    if (!PDFAddObjToTable(doc, t, p)) {
        PDFFreeObject(doc, p);
        return false;
    }
    return true;
}

// Room in the table for numbers first to first + count - 1.
bool make_room(PDFDocument* doc, int64_t first, int64_t count) {
    // The valid numbers are 0 to max_object_number, so the end of the range may be one past the
    // maximum. A section starting at 10 with 5 entries needs room for 15.
    if (first < 0 || count < 0 || first + count > int64_t(max_object_number) + 1) return false;
    PDFIndObjTable* t = doc->table;
    return first + count <= t->capacity || PDFResizeIndObjTable(doc, t, int32_t(first + count));
}

// One cross-reference section (after "xref"). Entries of 19 or 20 bytes are both read.
bool read_section(PDFDocument* doc, Source& s, intptr_t file_size) {
    // A section is a run of subsections, each headed by its first number and count. The first
    // token that is not a digit, normally "trailer", ends it and is left for read_trailer.
    for (;;) {
        skip_space(s);
        if (!is_digit(s.peek())) return true;
        int64_t first, count;
        if (!read_digits(s, first)) return false;
        skip_space(s);
        if (!read_digits(s, count)) return false;
        // An entry takes at least 18 bytes (ten digits, a blank, five digits, a blank and the kind
        // letter), so a count that cannot fit in the file is refused before the table grows for
        // it.
        if (count * 18 > file_size || !make_room(doc, first, count)) return false;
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
            if (!add_entry(doc, n, gen, intptr_t(offset))) return false;
        }
    }
}

// "trailer", its dictionary and the startxref value (-1 when absent).
PDFObject* read_trailer(PDFDocument* doc, Source& s, intptr_t& startxref) {
    if (!expect(s, "trailer")) return nullptr;
    // Moves to the "<" of the dictionary, passing over whatever precedes it. Comments are dropped
    // whole, since a "<" inside one must not be taken for the start.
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

// An indirect value is not loaded for this: anything that is not already an integer object gives
// the fallback, just like a missing key.
int64_t int_value(PDFObject* dict, const char* key, int64_t fallback) {
    PDFObject* v = raw_entry(dict, key);
    return v != nullptr && v->type == PDF_OBJ_INTEGER ? v->u.integer : fallback;
}

// The decoded bytes of a stream read from the file, left in its buffer; false when they
// cannot be had.
bool stream_bytes(PDFDocument* doc, PDFObject* stream, std::vector<std::uint8_t>& out) {
    QEngSB* sb = PDFGetStreamData(doc, stream);
    if (sb == nullptr) return false;
    const intptr_t n = QEngSBBytesAvailable(sb);
    if (n < 0 || std::uint64_t(n) > max_alloc_bytes) return false;
    out.resize(std::size_t(n));
    return n == 0 || QEngSBPeek(sb, 0, out.data(), n) == n;
}

// A cross-reference stream at `at` (PDF 1.5 and later): its entries go into the table; its
// dictionary, which stands for the trailer, comes back (the caller's to free), or null.
PDFObject* read_xref_stream(PDFDocument* doc, Source& s, intptr_t at) {
    PDFObject* o = read_indirect(doc, s, at, true);
    if (o == nullptr) return nullptr;
    // Frees the stream object on each way out. Its dictionary goes with it, which is why the
    // results below are copies.
    struct Free {
        PDFDocument* doc;
        PDFObject* o;
        ~Free() { PDFFreeObject(doc, o); }
    } guard{doc, o};
    if (o->type != PDF_OBJ_STREAM) return nullptr;
    PDFObject* dict = o->u.stream.dict;
    if (!name_is(doc, raw_entry(dict, "Type"), "XRef")) return nullptr;
    // An encrypted stream cannot be read; the caller refuses the file by its dictionary.
    if (raw_entry(dict, "Encrypt") != nullptr) return PDFCopyObject(doc, dict);
    PDFObject* w = raw_entry(dict, "W");
    if (w == nullptr || w->type != PDF_OBJ_ARRAY || w->u.array.count != 3) return nullptr;
    // Byte widths of the three columns in a row: the entry type and two values whose meaning
    // depends on it. More than 8 bytes would not fit the 64 bits that field() builds.
    int widths[3];
    int entry_bytes = 0;
    PDFArrayNode* node = w->u.array.first;
    for (int i = 0; i < 3; ++i, node = node->next) {
        PDFObject* v = node != nullptr && node->value != nullptr ? *node->value : nullptr;
        if (v == nullptr || v->type != PDF_OBJ_INTEGER || v->u.integer < 0 || v->u.integer > 8) return nullptr;
        widths[i] = v->u.integer;
        entry_bytes += widths[i];
    }
    const int64_t size = int_value(dict, "Size", -1);
    if (entry_bytes == 0 || size < 1) return nullptr;
    std::vector<int64_t> ranges;  // first, count pairs
    PDFObject* index = raw_entry(dict, "Index");
    if (index == nullptr) {
        ranges = {0, size};
    } else {
        // An odd count would leave a first number without its count, and the loop over the ranges
        // reads them in pairs.
        if (index->type != PDF_OBJ_ARRAY || index->u.array.count % 2 != 0) return nullptr;
        for (PDFArrayNode* n = index->u.array.first; n != nullptr; n = n->next) {
            PDFObject* v = n->value != nullptr ? *n->value : nullptr;
            if (v == nullptr || v->type != PDF_OBJ_INTEGER || v->u.integer < 0) return nullptr;
            ranges.push_back(v->u.integer);
        }
    }
    std::vector<std::uint8_t> bytes;
    if (!stream_bytes(doc, o, bytes)) return nullptr;
    std::size_t at_byte = 0;
    // Takes the next big-endian number and moves on; a column of width 0 takes no bytes and gives
    // the fallback. With widths 1 2 1 the row 01 01 F4 00 is type 1, offset 500, generation 0, and
    // the row 02 00 05 03 is type 2, object stream 5, index 3. It does no range check itself and
    // relies on the row count being checked beforehand.
    auto field = [&](int width, int64_t fallback) {
        if (width == 0) return fallback;
        int64_t v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | bytes[at_byte++];
        return v;
    };
    for (std::size_t r = 0; r < ranges.size(); r += 2) {
        const int64_t first = ranges[r], count = ranges[r + 1];
        // Every entry must be in the data: the count cannot ask for more rows than it holds.
        if (count > int64_t((bytes.size() - at_byte) / std::size_t(entry_bytes)) || !make_room(doc, first, count))
            return nullptr;
        for (int64_t n = first; n < first + count; ++n) {
            const int64_t type = field(widths[0], 1);
            const int64_t a = field(widths[1], 0);
            const int64_t b = field(widths[2], 0);
            // Number 0 is skipped only after its three fields are read, so that at_byte stays at
            // the start of a row.
            if (n == 0) continue;
            bool ok = true;
            // Eight-byte fields can come out negative, hence the lower bounds. Type 1 is an object
            // at a file offset and type 2 one in object stream a, which cannot be object n itself.
            // Rows of other types, or with values out of range, enter nothing and are not an
            // error.
            if (type == 1 && a > 0 && a <= int64_t(INTPTR_MAX))
                ok = add_entry(doc, n, b, intptr_t(a));
            else if (type == 2 && a >= 1 && a <= max_object_number && a != n && b >= 0 && b <= max_index)
                ok = add_entry(doc, n, 0, compressed_offset(a, b));
            if (!ok) return nullptr;
        }
    }
    return PDFCopyObject(doc, dict);
}

// The cross-reference section at `at`, a table with its trailer or a stream, its entries
// entered (a newer section is read first and its entries win). The trailer dictionary,
// the caller's to free, or null; a section read before (a /Prev loop) is not read again.
PDFObject* read_xref_at(PDFDocument* doc, Source& s, intptr_t at, intptr_t file_size,
                        std::set<intptr_t>& seen) {
    if (at <= 0 || at >= file_size || !seen.insert(at).second || !s.seek(at)) return nullptr;
    skip_space(s);
    if (s.peek() != 'x') return read_xref_stream(doc, s, s.tell());
    if (!expect(s, "xref") || !read_section(doc, s, file_size)) return nullptr;
    intptr_t ignored;
    PDFObject* trailer = read_trailer(doc, s, ignored);
    if (trailer == nullptr) return nullptr;
    // A hybrid file's table leaves its compressed objects to a stream of its own.
    const int64_t stm = int_value(trailer, "XRefStm", -1);
    // The stream is read after the table it belongs to and before any /Prev section. As the first
    // entry for a number wins, the table comes before the stream and the stream before older
    // sections.
    if (stm > 0 && stm < file_size && seen.insert(intptr_t(stm)).second) {
        PDFObject* d = read_xref_stream(doc, s, intptr_t(stm));
        if (d == nullptr) {
            PDFFreeObject(doc, trailer);
            return nullptr;
        }
        PDFFreeObject(doc, d);
    }
    return trailer;
}

// True when obj, or a direct container in it, names an object still waiting in an object
// stream. An object stream whose dictionary does (its /Length, say) would need an object
// stream read, perhaps itself, before its own data can be: it is not read.
bool names_compressed(PDFObject* obj, int depth) {
    if (obj == nullptr || depth > max_depth) return false;
    // An indirect object is judged by its own state and not entered, so references that form a
    // circle cannot make this recurse without end.
    if (!is_direct(obj)) return !obj->loaded && obj->fileOffset < 0;
    if (obj->type == PDF_OBJ_ARRAY) {
        for (PDFArrayNode* n = obj->u.array.first; n != nullptr; n = n->next)
            if (n->value != nullptr && names_compressed(*n->value, depth + 1)) return true;
    } else if (obj->type == PDF_OBJ_DICTIONARY) {
        for (PDFDictEntry* e = obj->u.dict.first; e != nullptr; e = e->next)
            if (e->value != nullptr && names_compressed(*e->value, depth + 1)) return true;
    }
    return false;
}

// The object of an object stream that a negative offset names; null when it cannot be
// read. Streams cannot be kept there, nor an object stream itself.
PDFObject* read_compressed(PDFDocument* doc, intptr_t offset) {
    // Undoes compressed_offset: -83886083 gives 83886083, whose upper part is stream 5 and whose
    // low 24 bits are index 3.
    const intptr_t code = -offset;
    const int64_t number = int64_t(code >> index_bits), index = int64_t(code & max_index);
    PDFObject** h = number >= 1 && number <= max_object_number ? PDFFindIndirectObject(doc, int32_t(number), 0) : nullptr;
    // An object stream said to be compressed would be read through itself.
    if (h == nullptr || *h == nullptr || (!(*h)->loaded && (*h)->fileOffset <= 0)) return nullptr;
    PDFObject* stm = PDFLoadObject(doc, *h);
    if (stm == nullptr || stm->type != PDF_OBJ_STREAM || names_compressed(stm->u.stream.dict, 0)) return nullptr;
    const int64_t count = int_value(stm->u.stream.dict, "N", -1);
    const int64_t first = int_value(stm->u.stream.dict, "First", -1);
    std::vector<std::uint8_t> bytes;
    if (index >= count || first < 0 || !stream_bytes(doc, stm, bytes) || first >= int64_t(bytes.size()))
        return nullptr;
    // src reads straight from bytes, so bytes has to stay alive and unchanged until the parse is
    // done.
    Source src(bytes.data(), bytes.size());
    int64_t num = 0, at = 0;
    // The stream begins with pairs of object number and offset, and the offsets count from /First.
    // The loop reads up to the wanted pair and keeps the last: for "11 0 12 35" with index 1 and
    // /First 20, num is 12 and the object starts at byte 55.
    for (int64_t i = 0; i <= index; ++i) {
        skip_space(src);
        if (!read_digits(src, num)) return nullptr;
        skip_space(src);
        if (!read_digits(src, at)) return nullptr;
    }
    if (num < 1 || num > max_object_number || first + at >= int64_t(bytes.size()) || !src.seek(intptr_t(first + at)))
        return nullptr;
    Parser p{doc, src, false};
    PDFObject* o = p.object(0);
    if (o == nullptr) return nullptr;
    // The fileOffset that the parser gives a stream would be a position within these decoded
    // bytes, not in the file, so such an object cannot be used.
    if (o->type == PDF_OBJ_STREAM) {
        PDFFreeObject(doc, o);
        return nullptr;
    }
    o->objNum = int32_t(num);
    o->generation = 0;
    o->loaded = 1;
    return o;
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

// Gives -1 without a "%PDF" header, 1 when the first object is a linearization dictionary whose /L
// equals the file size, 2 when it is one but the size differs, as after an append, and 0
// otherwise. read_file uses the position left behind only for 1 and treats 0 and 2 alike.
int header_check(PDFDocument* doc, Source& s, intptr_t file_size) {
    if (!s.seek(0) || !expect(s, "%PDF")) return -1;
    for (int c = s.get(); c != end_of_input && c != '\r' && c != '\n'; c = s.get()) {
    }
    // Passes bytes that are not printable ASCII after the header line. A usual second line of "%"
    // and high bytes stops this at the "%", and skip_space then drops it as a comment.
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
    // The dictionary has been read in full and enters the table as loaded, so add_entry later
    // leaves it as it is.
    if (!PDFAddObjToTable(doc, doc->table, first)) {
        PDFFreeObject(doc, first);
        return 0;
    }
    if (lin == nullptr) return 0;
    if (length == file_size) {
        // The first cross-reference section of an unchanged linearized file follows this object,
        // so the source is put right behind "endobj" for read_file.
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

// Finds the newest cross-reference section, follows /Prev to the older ones, and then loads the
// catalog and the information dictionary through the finished table. A catalog is required; the
// information dictionary is optional and stays null when it cannot be used.
int read_file(PDFDocument* doc) {
    Source s(doc->io);
    const intptr_t file_size = s.size();
    if (file_size <= 0) return 0;
    const int kind = header_check(doc, s, file_size);
    if (kind < 0) return 0;
    // A cross-reference stream's data may have an indirect /Length.
    doc->readIndirect = PDFReadIndirectObject;
    intptr_t at = -1;
    if (kind == 1) {
        skip_space(s);
        at = s.tell();
    } else {
        const intptr_t eof = find_back(s, file_size, "%%EOF", 1025);
        if (eof < 0) return 0;
        // Takes the last "startxref" before the last "%%EOF", which in a file with appended
        // updates belongs to the newest one. Its 9 letters are then skipped to reach the offset.
        const intptr_t sx = find_back(s, eof, "startxref", -1);
        int64_t v = 0;
        if (sx < 0 || !s.seek(sx + 9)) return 0;
        skip_space(s);
        if (!read_digits(s, v)) return 0;
        at = intptr_t(v);
    }
    std::set<intptr_t> seen;
    PDFObject* trailer = read_xref_at(doc, s, at, file_size, seen);
    if (trailer == nullptr) return 0;
    struct Free {
        PDFDocument* doc;
        PDFObject* t;
        ~Free() { PDFFreeObject(doc, t); }
    } guard{doc, trailer};
    PDFObject* newest_raw = trailer;
    if (refuse_encrypted(doc, newest_raw)) return 0;
    const int64_t size = int_value(newest_raw, "Size", -1);
    // /Size is the highest object number plus one, so it may exceed max_object_number by one.
    if (size < 1 || size > int64_t(max_object_number) + 1) return 0;
    if (size > doc->table->count) {
        if (size > doc->table->capacity && !PDFResizeIndObjTable(doc, doc->table, int32_t(size)))
            return 0;
        // The count is only raised here. It matters after the open, when Parser::reference turns
        // numbers at or past it into null objects: a number below /Size without an entry still
        // gets a placeholder.
        doc->table->count = int32_t(size);
    }
    int64_t prev = int_value(newest_raw, "Prev", -1);
    // A section that was already read ends the chain quietly. Without the look into seen,
    // read_xref_at would return null for it and the whole open would fail.
    while (prev > 0 && prev < file_size && seen.count(intptr_t(prev)) == 0) {
        PDFObject* older = read_xref_at(doc, s, intptr_t(prev), file_size, seen);
        if (older == nullptr) return 0;
        const bool encrypted = refuse_encrypted(doc, older);
        // Taken before the dictionary is freed; the encryption result, too, is acted on only after
        // that, so that no way out leaks the dictionary.
        prev = int_value(older, "Prev", -1);
        PDFFreeObject(doc, older);
        if (encrypted) return 0;
    }
    // Sections may have grown the count past /Size; /Size is what the file states.
    PDFObject* root = raw_entry(newest_raw, "Root");
    PDFObject* info = raw_entry(newest_raw, "Info");
    // The catalog must be given as a reference; a direct dictionary in /Root counts as missing.
    // Just the number is kept, and the object itself comes from the table, which outlives the
    // trailer.
    const int32_t root_num = root != nullptr && !is_direct(root) ? root->objNum : 0;
    const int32_t info_num = info != nullptr && !is_direct(info) ? info->objNum : 0;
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

// Gives 10 times the major number plus the minor for 1.2 to 1.4, so "%PDF-1.4" becomes 14, and 0
// for everything else. A 0 does not stop the open. The stream is rewound because the read moved
// it.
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
        // The value grows only while it is below 1000, so it ends at 9999 at most, yet the
        // remaining digits are still passed so that p reaches the separator.
        for (; is_digit(*p); ++p) v = v < 1000 ? v * 10 + (*p - '0') : v;
        return v;
    };
    const int major = number();
    if (*p != 0) ++p;
    const int minor = number();
    if (major == 1 && minor >= 2 && minor <= 4) return 10 + minor;
    return 0;
}

// Takes over io whatever happens: it is closed here when no document can be made, and once doc->io
// is set, each failure is handled by freeing the document. Append mode first reads the file just
// like read mode, as its additions build on the objects already there.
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
    // Append mode needs "r+", which allows both reading and writing and keeps the existing
    // content; "w" would empty the file before it could be read.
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
    // The hook was set early, for the sake of cross-reference streams, so a failed read has to
    // take it back; otherwise later loads would go through a table that was only partly filled.
    if (rc != 1) doc->readIndirect = nullptr;
    return rc;
}

// The sign of the offset chooses the path: positive is a place in the file, negative an object in
// an object stream as coded by compressed_offset, and 0 means no known place. The returned object
// is not entered in the table here.
PDFObject* PDFReadIndirectObject(PDFDocument* doc, intptr_t offset) {
    if (doc == nullptr || doc->io == nullptr || offset == 0) return nullptr;
    if (offset < 0) return read_compressed(doc, offset);
    // A new source for each call starts with an empty buffer, so no bytes from before a write to
    // the same file are reused.
    Source s(doc->io);
    return read_indirect(doc, s, offset, false);
}

}  // extern "C"
