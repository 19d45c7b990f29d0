// XML reader (QEngXMLParse): single-byte XML 1.0 text into a QEngXML tree.
//
// The whole input is read into memory first and its line ends normalised (CR LF and a
// lone CR become LF), then a hand-written scanner walks it. Entity replacement texts are
// read in place of their references from a stack of open inputs; an element is attached
// to its parent when it closes, so a failed parse frees the open elements and the
// pseudo root and nothing else. Graph files and job files come from outside, so the
// reader bounds what input can make it do: element nesting (256), open entity texts (64)
// and the bytes entity texts produce in all (1 MiB plus ten times the input). No walk
// recurses, and no external subset or external entity is ever opened.
//
// Errors are printed through QEngError, most as "Error, line N: " and the message; the
// line is that of the main input at the point of the error (entity texts add no lines).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "flow/xml_tree.h"
#include "qeng_messages.h"

namespace imgforge::xml {
namespace {

// Checked by start_tag() before the new element is opened: 256 nested elements pass and the 257th
// is refused. An empty-element tag is counted the same way, although it is not put on open_.
constexpr std::size_t max_element_depth = 256;
// One limit for both kinds of open text: content_reference() compares the size of frames_ with it,
// and expand() the sizes of frames_ and opens_ together, as a literal may stand inside an entity
// text.
constexpr std::size_t max_open_entities = 64;
// prepare() adds this to ten times the bytes read. An input of 100,300 bytes gets 1,048,576 +
// 1,003,000 = 2,051,576 bytes, so an entity text of 100,000 bytes can be used 20 times and the
// 21st use fails.
constexpr std::uint64_t expansion_allowance = std::uint64_t{1} << 20;
constexpr std::uint64_t expansion_per_input_byte = 10;
// Tested before each block is read, so the text may pass it by up to one block. This also keeps
// the line counts of line() well within an int.
constexpr std::size_t max_input_bytes = std::size_t{1} << 30;

// Single bits, because one byte can be in several classes: a letter is a name start, a name byte
// and a public ID byte at once.
enum : unsigned char {
    k_ws = 1,
    k_name_start = 2,
    k_name = 4,
    k_pubid = 8,
    k_text_stop = 16,  // ends a run of character data
};

// Built at compile time and indexed by byte value. Bytes from 128 up get no class: they end a name
// and are refused in public IDs, but pass as character data.
struct CharClasses {
    unsigned char c[256]{};
    constexpr CharClasses() {
        for (int i = 0; i < 256; ++i) {
            const bool alpha = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
            const bool digit = i >= '0' && i <= '9';
            unsigned char k = 0;
            // CR stays a blank here although prepare() turns those of the input into LF: an entity
            // text can still hold one that was written as a character reference.
            if (i == ' ' || i == '\t' || i == '\n' || i == '\r') k |= k_ws;
            if (alpha || i == '_' || i == ':') k |= k_name_start | k_name;
            if (digit || i == '.' || i == '-') k |= k_name;
            if (alpha || digit || i == ' ' || i == '\r' || i == '\n') k |= k_pubid;
            for (const char* p = "-'()+,./:=?;!*#@$_%"; *p != '\0'; ++p)
                if (i == *p) k |= k_pubid;
            // ']' is among them so that char_data() stops there and can look for "]]>".
            if (i == '<' || i == '&' || i == ']') k |= k_text_stop;
            c[i] = k;
        }
    }
};
constexpr CharClasses classes;

// The cast matters where char is signed: a byte above 127 would otherwise give a negative index.
inline unsigned char cls(char c) { return classes.c[static_cast<unsigned char>(c)]; }
inline bool is_ws(char c) { return (cls(c) & k_ws) != 0; }
inline bool is_name_start(char c) { return (cls(c) & k_name_start) != 0; }
inline bool is_name(char c) { return (cls(c) & k_name) != 0; }

// The upper limit is 255 because a reference yields exactly one byte of output. So "&#9;" and
// "&#233;" pass, while "&#0;", "&#11;" and "&#256;" are refused.
bool char_ref_allowed(long v) { return v == 9 || v == 10 || v == 13 || (v >= 32 && v <= 255); }

// "&#n;" or "&#xh;" at p (p[0] '&', p[1] '#'): the value (saturated) and the byte after
// the ';'; false when the syntax is wrong.
bool parse_char_ref(const char* p, const char* e, long& value, const char*& next) {
    // For "&#x41;" q starts on the 'x', which selects base 16; the digits give 4 and then 4 * 16 +
    // 1 = 65, and next points after the ';'. An upper-case 'X' is no digit and fails the syntax.
    const char* q = p + 2;
    const bool hex = q < e && *q == 'x';
    if (hex) ++q;
    const char* digits = q;
    long v = 0;
    for (; q < e; ++q) {
        int d;
        if (*q >= '0' && *q <= '9') d = *q - '0';
        else if (hex && *q >= 'a' && *q <= 'f') d = *q - 'a' + 10;
        else if (hex && *q >= 'A' && *q <= 'F') d = *q - 'A' + 10;
        else break;
        v = v * (hex ? 16 : 10) + d;
        // Clamped after each digit, so a long run of digits cannot grow the value any further. The
        // clamp lies far above 255, so char_ref_allowed() still refuses the result.
        if (v > 0x7fffffffL) v = 0x7fffffffL;
    }
    // Fails on no digits at all ("&#;"), on text that ends before the ';' and on a foreign byte
    // among the digits. value and next are then left as they were.
    if (q == digits || q >= e || *q != ';') return false;
    value = v;
    next = q + 1;
    return true;
}

// The zero byte means the name is not one of the five; callers test the result as a condition.
// They ask here before find_entity(), so a declaration of one of these names in the document has
// no effect on its references.
char predefined(std::string_view name) {
    if (name == "amp") return '&';
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "apos") return '\'';
    if (name == "quot") return '"';
    return '\0';
}

bool iequal_xml(std::string_view s) {
    // Setting bit 0x20 maps upper-case ASCII letters to lower case: 'X' (0x58) becomes 'x' (0x78).
    return s.size() == 3 && (s[0] | 0x20) == 'x' && (s[1] | 0x20) == 'm' && (s[2] | 0x20) == 'l';
}

// A declared general entity. An external one has internal false and an empty text; in_use is true
// while its text is open in frames_ or opens_, and a reference met in that time is refused as a
// loop.
struct Entity {
    std::string text;  // internal entities
    bool internal = false;
    bool parsed = true;  // false: NDATA
    bool in_use = false;
};

// One attribute of an attribute list. The default is kept as written and its references are
// replaced each time an element needs it, so entities it names may be declared after the list.
struct AttDef {
    std::string name;
    std::string value;
    bool has_default = false;
    bool collapse = false;
};

// An entity text open in content, with the input below it and the element that was
// current when it opened (the text must end in that element).
struct Frame {
    // Where reading goes on once the entity text is used up: the byte after the ';' of the
    // reference, and the end of the input that held it.
    const char* p;
    const char* end;
    Entity* entity;
    QEngXML* element;
};

// An entity text open inside one attribute value or default.
struct Open {
    const char* p;
    const char* end;
    Entity* entity;
};

// Owns an element that is neither on open_ nor attached to a parent yet, so that an early return
// or an exception frees it.
struct BranchFree {
    void operator()(QEngXML* e) const noexcept { free_branch(e); }
};
using BranchPtr = std::unique_ptr<QEngXML, BranchFree>;

// One parse of one document. run() may be called once only, as nothing resets the state. The
// scanner's position is the pair p_ and end_; opening an entity text in content saves the pair in
// frames_ and points it at that text, so the same methods read both kinds of input.
class Parser {
public:
    // Takes the bytes over, because names and literals are handled as views into doc_ for the
    // whole parse.
    explicit Parser(std::string doc) : doc_(std::move(doc)) {}
    ~Parser() {
        // Open elements are not linked to their parents yet, so freeing the root does not reach
        // them and each is freed by itself. After a successful parse open_ is empty.
        for (QEngXML* e : open_) free_branch(e);
    }
    // A copy would free the open elements a second time, and its pointers would still lead into
    // the other object's text.
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Returns the pseudo root, which then belongs to the caller, or null. Allocation failures deep
    // in the parse arrive here as bad_alloc, including those the tree functions report by a null
    // or false result.
    QEngXML* run() {
        try {
            prepare();
            root_.reset(new_element(".root"));
            if (!root_) throw std::bad_alloc();
            if (!document()) return nullptr;
            return root_.release();
        } catch (const std::bad_alloc&) {
            if (!failed_) error("Out of memory\n");
            return nullptr;
        }
    }

private:
    // ---- input ----

    // Normalises line ends in place, remembers where an LF CR pair left a second LF (one
    // line end for the counter), and cuts the input at the first byte XML does not allow.
    void prepare() {
        // Rewriting in place works because a line end never grows: w cannot overtake r.
        char* s = doc_.data();
        const std::size_t n = doc_.size();
        std::size_t w = 0;
        bool lone_lf = false;  // the byte before was an LF not ending a CR LF
        for (std::size_t r = 0; r < n; ++r) {
            char c = s[r];
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                if (c == '\n') {
                    lone_lf = true;
                } else if (c == '\r') {
                    // CR LF: the CR is skipped and one LF written. lone_lf is cleared, so a CR
                    // that follows this pair counts as a line end of its own.
                    if (r + 1 < n && s[r + 1] == '\n') {
                        ++r;
                        lone_lf = false;
                    } else {
                        if (lone_lf) lf_cr_.push_back(w);
                        lone_lf = false;
                    }
                    c = '\n';
                } else {
                    // Parsing still covers the text before this byte, so an error there is
                    // reported first. The byte itself is reported when the scanner reaches the
                    // cut.
                    bad_byte_ = static_cast<unsigned char>(c);
                    break;
                }
            } else {
                lone_lf = false;
            }
            s[w++] = c;
        }
        doc_.resize(w);
        bad_at_ = w;
        // Taken only after the final resize. From here on doc_ must not be changed, as p_, the
        // frames and the name views point into it.
        begin_ = doc_.data();
        p_ = begin_;
        end_ = begin_ + bad_at_;
        const std::uint64_t cap = expansion_allowance + expansion_per_input_byte * n;
        expansion_left_ = cap;
    }

    bool bad_char_cut() const { return bad_byte_ >= 0; }

    // The line of the main input's current position.
    int line() const {
        // While entity texts are open, the oldest frame holds the position in the main input just
        // after the outermost reference. An error inside an entity text is thus reported at the
        // line where that text was brought in.
        const char* at = frames_.empty() ? p_ : frames_.front().p;
        std::size_t pos = static_cast<std::size_t>(at - begin_);
        if (pos > doc_.size()) pos = doc_.size();
        std::size_t limit = pos;
        if (!bad_char_cut() && pos > 0 && pos == doc_.size() && begin_[pos - 1] == '\n')
            limit = pos - 1;  // no line starts after the last line end
        std::size_t lines = 0;
        for (const char* q = begin_;
             (q = static_cast<const char*>(std::memchr(q, '\n', begin_ + limit - q))) != nullptr;
             ++q)
            ++lines;
        // The noted positions are those of the second line feed of each LF CR pair; one is taken
        // off for every such pair already passed.
        for (std::size_t at_lf : lf_cr_)
            if (at_lf < limit) --lines;
        return static_cast<int>(lines + 1);
    }

    // ---- messages ----

    bool report(bool prefixed, const char* format, va_list ap) {
        // Only the first error is printed; later calls do nothing. The result is false in both
        // cases, which lets callers write "return error(...)".
        if (failed_) return false;
        failed_ = true;
        // Formatting uses up a va_list, and the arguments are needed twice: once to measure the
        // message and once to write it.
        va_list copy;
        va_copy(copy, ap);
        const int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
        if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, ap);
        // The finished text goes in as an argument and not as the format, so a percent sign that
        // came from the input is printed as it is. line() counts from the start of the input,
        // which is affordable because it runs for one message at most.
        if (prefixed) QEngError("Error, line %d: %s", line(), text.c_str());
        else QEngError("%s", text.c_str());
        return false;
    }

    // The format attribute counts the hidden this argument as number 1, so the format is argument
    // 2 and the values start at 3.
    bool error(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        report(true, format, ap);
        va_end(ap);
        return false;
    }

    // For the messages that carry no line number. It shares report() with error(), so it also
    // marks the parse as failed.
    bool bare(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        report(false, format, ap);
        va_end(ap);
        return false;
    }

    // For a message whose wording is the same in literals and defaults, where only the line prefix
    // differs.
    bool message(bool prefixed, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        va_list ap;
        va_start(ap, format);
        report(prefixed, format, ap);
        va_end(ap);
        return false;
    }

    // The input ran out where more was needed: either it really ended, or it was cut at a
    // byte that XML does not allow, which is then the error.
    bool eof_error(const char* text) {
        // Inside an entity text end_ is the end of that text and says nothing about the cut, hence
        // the test of frames_. p_ must have reached end_, which is why callers that searched ahead
        // without success set it there first.
        if (frames_.empty() && bad_char_cut() && p_ >= end_)
            return error("Invalid character in XML document &#x%02X;\n", bad_byte_);
        return error("%s", text);
    }

    // ---- scanning helpers ----

    bool starts(std::string_view s) const {
        // The length is compared first, so bytes past the end of the current input are never taken
        // into the match.
        return static_cast<std::size_t>(end_ - p_) >= s.size() &&
               std::memcmp(p_, s.data(), s.size()) == 0;
    }

    // Returns how many bytes were skipped; callers compare it with 0 where the grammar demands a
    // blank.
    std::size_t skip_ws() {
        const char* s = p_;
        while (p_ < end_ && is_ws(*p_)) ++p_;
        return static_cast<std::size_t>(p_ - s);
    }

    // Returns an empty view and leaves p_ alone when no name starts here. The view points into the
    // input or an entity text; neither changes during the parse, so it stays valid after p_ has
    // moved on.
    std::string_view scan_name() {
        const char* s = p_;
        if (p_ >= end_ || !is_name_start(*p_)) return {};
        ++p_;
        while (p_ < end_ && is_name(*p_)) ++p_;
        return {s, static_cast<std::size_t>(p_ - s)};
    }

    // The element that receives what is read now: the innermost open one, or the pseudo root
    // outside the document element. Comments and processing instructions before or after that
    // element land there.
    QEngXML* parent() const { return open_.empty() ? root_.get() : open_.back(); }

    // Links a finished child to its parent. On failure it throws before the link is made, so
    // callers give up their own hold on the child only after it returns.
    static void attach(QEngXML* parent, QEngXML* child) {
        if (!append_item(parent, QENG_XML_ELEMENT, child)) throw std::bad_alloc();
        child->parent = parent;
    }

    // Charged at each reference for the entity's own text, before any of it is read. Nested
    // references are charged again when they are reached, so entities that multiply each other run
    // out of allowance early instead of filling memory.
    bool spend(std::size_t bytes) {
        if (bytes > expansion_left_) return error("Entity expansion too large\n");
        expansion_left_ -= bytes;
        return true;
    }

    // ---- document ----

    bool document() {
        // Only "<?xml" followed by a blank is the declaration; "<?xml-stylesheet" goes on as an
        // ordinary processing instruction. The length test comes first because p_[5] is read.
        if (starts("<?xml") && end_ - p_ > 5 && is_ws(p_[5]) && !xml_declaration()) return false;
        for (;;) {
            // The end of the current input is either the end of an entity text, after which the
            // input below continues, or the end of the document. This loop takes the place of
            // recursion for entities.
            if (p_ >= end_) {
                if (!frames_.empty()) {
                    if (!close_entity()) return false;
                    continue;
                }
                break;
            }
            bool ok;
            // Each of the three either moves p_ forward, opens an entity text or fails, which is
            // what makes the loop end.
            if (*p_ == '<') ok = markup();
            else if (*p_ == '&') ok = content_reference();
            else ok = char_data();
            if (!ok) return false;
        }
        // Asked before the other checks: a cut document often has open elements as well, and the
        // byte that caused the cut is the error to name. The text argument is not printed in this
        // case.
        if (bad_char_cut()) return eof_error("");
        if (!open_.empty()) return error("Syntax error\n");
        if (!root_done_) {
            failed_ = true;
            QEngError("Error, line %d: %s", 0, "XML must have exactly 1 root element\n");
            return false;
        }
        return true;
    }

    bool markup() {
        // Longer openings are tested before the bare "<!" and "<?" forms they would otherwise be
        // taken for. As the handlers look no further than end_, a tag or comment begun in an
        // entity text has to end in it too.
        if (starts("<!--")) return comment();
        if (starts("<![CDATA[")) return cdata();
        if (starts("<!DOCTYPE")) return doctype();
        if (starts("<?")) return processing_instruction();
        if (starts("</")) return end_tag();
        if (end_ - p_ >= 2 && is_name_start(p_[1])) return start_tag();
        if (starts("<!")) return error("Syntax error\n");
        if (end_ - p_ < 2) return eof_error("Unrecognized markup.\n");
        return error("Unrecognized markup.\n");
    }

    // Hands the collected text to the current element as one piece, or drops it if it was nothing
    // but plain white space. In "<a> <b/> x</a>" the blank before b is dropped and " x" is kept
    // whole. It must run before open_ changes, since parent() decides who gets the text.
    bool flush_text() {
        if (significant_ && !text_.empty() && !append_text(parent(), text_)) throw std::bad_alloc();
        text_.clear();
        significant_ = false;
        return true;
    }

    bool char_data() {
        // Outside the document element only white space may stand. It is skipped and nothing is
        // collected.
        if (open_.empty()) {
            skip_ws();
            if (p_ < end_ && *p_ != '<' && *p_ != '&')
                return error("Character data not allowed here\n");
            return true;
        }
        const char* s = p_;
        bool significant = false;
        for (;;) {
            while (p_ < end_) {
                const unsigned char k = cls(*p_);
                if ((k & k_text_stop) != 0) break;
                // A single byte that is not white space makes the run worth keeping, and with it
                // the blanks around it.
                significant |= (k & k_ws) == 0;
                ++p_;
            }
            if (p_ < end_ && *p_ == ']') {
                // A ']' that does not begin "]]>" is plain text. In "a]]b" both brackets are
                // stepped over one at a time and the run goes on.
                if (end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>')
                    return error("']]>' not allowed except as delimeter of CDATA block\n");
                significant = true;
                ++p_;
                continue;
            }
            break;
        }
        text_.append(s, static_cast<std::size_t>(p_ - s));
        // Added to the flag and not assigned, as text_ may already hold earlier runs, references
        // or CDATA of the same piece.
        significant_ |= significant;
        return true;
    }

    bool cdata() {
        if (open_.empty()) return error("CData block not allowed here\n");
        // Steps over the nine bytes of "<![CDATA[". The text is not flushed here, so
        // "a<![CDATA[b]]>c" becomes the single piece "abc".
        p_ += 9;
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::size_t close = rest.find("]]>");
        if (close == std::string_view::npos) {
            // Puts p_ at the end so that eof_error() can tell a cut input from one that really
            // ended.
            p_ = end_;
            return eof_error("Unterminated CDATA block\n");
        }
        text_.append(p_, close);
        // Blanks inside CDATA are kept even when nothing else surrounds them, unlike plain white
        // space. An empty block adds nothing and does not count.
        significant_ |= close > 0;
        p_ += close + 3;
        return true;
    }

    // "<!--" at p_; the comment goes to the current element.
    bool comment() {
        // Text before the comment has to be stored first, or the order of the items in the element
        // would change.
        flush_text();
        p_ += 4;
        const char* s = p_;
        for (;;) {
            const char* q =
                static_cast<const char*>(std::memchr(p_, '-', static_cast<std::size_t>(end_ - p_)));
            if (q == nullptr || end_ - q < 2) {
                p_ = end_;
                return eof_error("Unterminated comment\n");
            }
            // A single '-' belongs to the comment, and the search resumes behind it. In "a-b--c"
            // the first dash passes here, and the pair after b is refused below because no '>'
            // follows.
            if (q[1] != '-') {
                p_ = q + 1;
                continue;
            }
            if (end_ - q < 3) {
                p_ = end_;
                return eof_error("Unterminated comment\n");
            }
            p_ = q;
            if (q[2] != '>') return error("Cannot use '--' in comments\n");
            if (!append_comment(parent(), std::string_view(s, static_cast<std::size_t>(q - s))))
                throw std::bad_alloc();
            p_ = q + 3;
            return true;
        }
    }

    bool processing_instruction() {
        flush_text();
        p_ += 2;
        const std::string_view target = scan_name();
        if (target.empty()) {
            if (p_ >= end_) return eof_error("Error, expected <name> after '<?'\n");
            return error("Error, expected <name> after '<?'\n");
        }
        // This exact target followed by a blank is a declaration in the wrong place and gets its
        // own message; other spellings, such as "XML", are caught by the next test.
        if (target == "xml" && p_ < end_ && is_ws(*p_))
            return error("XML declaration only allowed at the beginning of a document.\n");
        if (iequal_xml(target))
            return error("Processing instruction targets of 'xml' in any case are reserved\n");
        if (p_ < end_ && !is_ws(*p_) && !starts("?>")) return error("Syntax error\n");
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::size_t close = rest.find("?>");
        if (close == std::string_view::npos) {
            p_ = end_;
            return eof_error("Unterminated processing instruction\n");
        }
        // The data starts right after the target, so "<?go now?>" passes on " now" with its blank,
        // and "<?go?>" passes on an empty text.
        if (!append_pi(parent(), target, rest.substr(0, close))) throw std::bad_alloc();
        p_ += close + 2;
        return true;
    }

    // ---- elements ----

    bool start_tag() {
        // Stores the text before the tag while the enclosing element is still the current one.
        flush_text();
        if (open_.empty() && root_done_) return error("More tags not allowed here\n");
        if (open_.size() >= max_element_depth) return error("Elements nested too deeply\n");
        ++p_;
        // The name cannot be empty: markup() comes here only when a name start follows the '<'.
        // Until the element is attached or put on open_, e frees it on every way out.
        BranchPtr e(new_element(scan_name()));
        if (!e) throw std::bad_alloc();
        bool after_value = false;
        bool empty = false;
        std::string value;
        // The set holds views of one element's attribute names, so nothing may carry over from the
        // element before.
        seen_.clear();
        for (;;) {
            const bool ws = skip_ws() > 0;
            if (p_ >= end_) return eof_error("Syntax error\n");
            const char c = *p_;
            if (c == '>') {
                ++p_;
                break;
            }
            if (c == '/') {
                if (end_ - p_ >= 2 && p_[1] == '>') {
                    p_ += 2;
                    empty = true;
                    break;
                }
                if (end_ - p_ < 2) return eof_error("Syntax error\n");
                return error("Expected attribute name or '>' or '/>'\n");
            }
            // Demands a blank between one attribute's value and the next name. A '?' passes this
            // test only to be refused by the next one, with that one's message.
            if (after_value && !ws && c != '?') {
                if (c == '"' || c == '\'')
                    return error("Literals must be separated by whitespace\n");
                return error("Literal must be followed by whitespace\n");
            }
            if (!is_name_start(c) || !ws) return error("Expected attribute name or '>' or '/>'\n");
            const std::string_view name = scan_name();
            skip_ws();
            if (p_ >= end_) return eof_error("Expected '='\n");
            if (*p_ != '=') return error("Expected '='\n");
            ++p_;
            skip_ws();
            if (p_ >= end_)
                return eof_error("Unterminated quoted literal (forgot closing quote?)\n");
            if (*p_ == '>' || *p_ == '/') return error("Attribute missing value\n");
            if (*p_ != '"' && *p_ != '\'') return error("Literal values must be quoted\n");
            if (!attribute_literal(value)) return false;
            // Tested after the value has been read, so an error inside the value of a repeated
            // attribute is reported before the repetition.
            if (has_attr(e.get(), name)) return bare("Duplicate attribute\n");
            if (!add_attr(e.get(), name, value)) throw std::bad_alloc();
            // An empty set means has_attr() still searches the array. Once it has filled the set,
            // new names are added here, as views of the element's own string.
            if (!seen_.empty()) seen_.insert(e->attrs[e->numAttrs - 1].name);
            after_value = true;
        }
        // Done before the element is attached or opened, so that a bad default leaves it with e,
        // which frees it.
        if (!complete_attributes(e.get())) return false;
        if (empty) {
            // attach() may throw; e is released only after it has succeeded, so the element always
            // has exactly one owner.
            attach(parent(), e.get());
            e.release();
            if (open_.empty()) root_done_ = true;
            return true;
        }
        // Same order as above: push_back may throw, and e keeps the element until it is on the
        // stack.
        open_.push_back(e.get());
        e.release();
        return true;
    }

    // Whether e has an attribute name; past a few attributes a set of names answers.
    bool has_attr(const QEngXML* e, std::string_view name) {
        constexpr int linear = 16;
        // Below 16 attributes a plain search is enough. When the 17th name is checked, the 16
        // present go into seen_ and the set answers from then on, so a tag with thousands of
        // attributes does not take quadratic time.
        if (e->numAttrs < linear) {
            for (int i = 0; i < e->numAttrs; ++i)
                if (name == e->attrs[i].name) return true;
            return false;
        }
        if (seen_.empty())
            for (int i = 0; i < e->numAttrs; ++i) seen_.insert(e->attrs[i].name);
        return seen_.count(name) != 0;
    }

    bool end_tag() {
        // The text belongs to the element about to close, so it is stored while that element is
        // still on top of open_.
        flush_text();
        p_ += 2;
        const std::string_view name = scan_name();
        if (name.empty()) {
            if (p_ >= end_) return eof_error("Expected element name in end tag\n");
            return error("Expected element name in end tag\n");
        }
        skip_ws();
        if (p_ >= end_) return eof_error("Invalid end tag\n");
        if (*p_ != '>') return error("Invalid end tag\n");
        ++p_;
        if (open_.empty()) return error("Syntax error\n");
        QEngXML* e = open_.back();
        if (name != e->name) return error("Wrong closing tag, expected </%s>\n", e->name);
        // The parent is the element below on the stack, or the pseudo root. Attaching comes before
        // the pop: if it throws, the element is still on open_ and the destructor frees it.
        attach(open_.size() >= 2 ? open_[open_.size() - 2] : root_.get(), e);
        open_.pop_back();
        if (open_.empty()) root_done_ = true;
        return true;
    }

    // ---- references ----

    bool content_reference() {
        if (open_.empty()) return error("Character data not allowed here\n");
        if (end_ - p_ >= 2 && p_[1] == '#') {
            long v = 0;
            const char* next = nullptr;
            if (!parse_char_ref(p_, end_, v, next))
                return error("Invalid syntax for entity (&).\n");
            if (!char_ref_allowed(v)) return bare("Character reference out of range: &#%ld;\n", v);
            text_.push_back(static_cast<char>(v));
            // A character reference always counts as content, even if it yields a blank:
            // "<a>&#32;</a>" keeps its " ", while "<a> </a>" keeps nothing.
            significant_ = true;
            p_ = next;
            return true;
        }
        const char* amp = p_;
        ++p_;
        const std::string_view name = scan_name();
        if (name.empty() || p_ >= end_ || *p_ != ';') {
            p_ = amp;
            return error("Invalid syntax for entity (&).\n");
        }
        ++p_;
        // The character goes straight into the text and is not scanned again, so "&lt;" can never
        // start a tag. The text of a declared entity, in contrast, is scanned as markup.
        if (const char c = predefined(name)) {
            text_.push_back(c);
            significant_ = true;
            return true;
        }
        Entity* ent = find_entity(name);
        if (ent == nullptr)
            return error("Undeclared entity: &%.*s;\n", int(name.size()), name.data());
        if (!ent->parsed)
            return error("Unparsed entities may only be referenced as ENTITY attributes\n");
        if (!ent->internal) return true;  // external parsed entities are never read
        // An entity whose text is still open cannot be opened again. If a refers to b and b to a,
        // the second reference to a stops here.
        if (ent->in_use)
            return error("Illegal for entity to reference self: &%.*s;\n", int(name.size()),
                         name.data());
        if (frames_.size() >= max_open_entities)
            return error("Scanner stack size of %d exceeded\n", int(max_open_entities));
        if (!spend(ent->text.size())) return false;
        // p_ is already behind the ';', so the frame resumes there. The current element is noted
        // for the check in close_entity().
        frames_.push_back(Frame{p_, end_, ent, parent()});
        ent->in_use = true;
        // From here document() reads the entity's text as if it stood in the input, with tags,
        // comments and further references. An empty text is closed again on the next turn of the
        // loop.
        p_ = ent->text.data();
        end_ = p_ + ent->text.size();
        return true;
    }

    bool close_entity() {
        const Frame f = frames_.back();
        frames_.pop_back();
        // Only use inside itself is refused; once its text has ended, the entity may be referenced
        // again.
        f.entity->in_use = false;
        p_ = f.p;
        end_ = f.end;
        // An entity text "<b>" used in a leaves b as the current element and fails, even if a
        // "</b>" follows the reference. A text "</a><a>" fails as well: the names match but the
        // elements differ, and the closed one still exists in the tree, so the new one cannot have
        // its address.
        if (parent() != f.element) return error("Malformed entity\n");
        return true;
    }

    Entity* find_entity(std::string_view name) {
        auto it = entity_index_.find(std::string(name));
        return it == entity_index_.end() ? nullptr : it->second;
    }

    // The quoted value at p_ with its references replaced; tabs and line feeds become
    // blanks.
    bool attribute_literal(std::string& out) {
        // p_ stands on the opening quote, which the caller has checked. It is remembered because a
        // value ends only at the same kind of quote.
        const char quote = *p_++;
        out.clear();
        if (!expand(out, quote, p_, end_)) return false;
        for (char& c : out)
            if (c == '\t' || c == '\n') c = ' ';
        return true;
    }

    // Copies text from [p, e) into out with references replaced, down into internal
    // entity texts. With quote set the text is a literal of the current input: it ends at
    // the quote (p_ is left after it), and '<' is refused; without, it is a default value
    // and ends at e.
    // The two places print different messages; those of defaults have no line prefix.
    bool expand(std::string& out, char quote, const char* p, const char* e) {
        const bool literal = quote != '\0';
        // The open texts are kept in a member so that its memory is reused. expand() must
        // therefore not be entered again while it is running; nested references are handled by
        // this stack and not by a call.
        opens_.clear();
        for (;;) {
            // a run of plain bytes
            const char* s = p;
            // Three kinds of run. In the literal itself the closing quote ends the value; inside
            // an entity text a quote is data, so an entity holding '"' cannot end the value that
            // refers to it. In a default only '&' is special.
            if (opens_.empty() && quote != '\0') {
                while (p < e && *p != quote && *p != '<' && *p != '&') ++p;
            } else if (quote != '\0') {
                while (p < e && *p != '<' && *p != '&') ++p;
            } else {
                while (p < e && *p != '&') ++p;
            }
            out.append(s, static_cast<std::size_t>(p - s));
            if (p >= e) {
                // An entity text is used up: it may be used again, and reading goes on behind its
                // reference in the text below.
                if (!opens_.empty()) {
                    opens_.back().entity->in_use = false;
                    p = opens_.back().p;
                    e = opens_.back().end;
                    opens_.pop_back();
                    continue;
                }
                if (quote == '\0') return true;
                p_ = p;
                return eof_error("Unterminated quoted literal (forgot closing quote?)\n");
            }
            if (*p == quote && opens_.empty()) {
                p_ = p + 1;
                return true;
            }
            // Keeps the scanner's position in step while the literal itself is read, for the line
            // number of a message. Inside an entity text p_ stays on the outermost reference of
            // the value.
            if (opens_.empty() && quote != '\0') p_ = p;
            // Reached in literals only. It also refuses a '<' that comes from an entity text, but
            // not one written as "&lt;", which is added below without being scanned.
            if (*p == '<') return error("'<' not allowed in attribute (forgot closing quote?)\n");
            // a reference
            if (e - p >= 2 && p[1] == '#') {
                long v = 0;
                const char* next = nullptr;
                if (!parse_char_ref(p, e, v, next)) return bad_reference(literal);
                if (!char_ref_allowed(v)) {
                    if (literal) return bare("Character reference out of range: &#%ld;\n", v);
                    return bare("%s", "Character reference out of range");
                }
                out.push_back(static_cast<char>(v));
                p = next;
                continue;
            }
            // The name is scanned by hand because p may be in an entity text or a default, where
            // scan_name(), which works on p_, cannot be used.
            const char* q = p + 1;
            if (q >= e || !is_name_start(*q)) return bad_reference(literal);
            while (q < e && is_name(*q)) ++q;
            if (q >= e || *q != ';') return bad_reference(literal);
            const std::string_view name(p + 1, static_cast<std::size_t>(q - p - 1));
            p = q + 1;
            if (const char c = predefined(name)) {
                out.push_back(c);
                continue;
            }
            Entity* ent = find_entity(name);
            const int len = static_cast<int>(name.size());
            if (ent == nullptr) {
                if (literal) return error("Undeclared entity: &%.*s;\n", len, name.data());
                return bare("Undeclared entity &%.*s;\n", len, name.data());
            }
            // Covers NDATA entities too, as their internal flag is false as well.
            if (!ent->internal)
                return message(literal, "%s",
                               "External entities not allowed in attribute values\n");
            // Also true for an entity open in content: an attribute inside an entity's own text
            // cannot refer to that entity.
            if (ent->in_use) {
                if (literal)
                    return error("Illegal for entity to reference self: &%.*s;\n", len,
                                 name.data());
                return bare("Illegal recursive entity reference &%.*s;\n", len, name.data());
            }
            if (frames_.size() + opens_.size() >= max_open_entities)
                return error("Scanner stack size of %d exceeded\n", int(max_open_entities));
            if (!spend(ent->text.size())) return false;
            // p is already past the ';', so this is where the text below resumes.
            opens_.push_back(Open{p, e, ent});
            ent->in_use = true;
            p = ent->text.data();
            e = p + ent->text.size();
        }
    }

    bool bad_reference(bool literal) {
        return literal ? error("Invalid syntax for entity (&).\n")
                       : bare("Invalid entity syntax\n");
    }

    // Defaults from the element's attribute list, then collapsing for the types that ask
    // for it.
    bool complete_attributes(QEngXML* e) {
        // Quick way out for a document without attribute lists.
        if (attlists_.empty()) return true;
        auto it = attlists_.find(e->name);
        if (it == attlists_.end()) return true;
        std::string value;
        for (const AttDef& d : it->second) {
            int index = -1;
            for (int i = 0; i < e->numAttrs; ++i)
                if (d.name == e->attrs[i].name) {
                    index = i;
                    break;
                }
            // The element's own attribute wins; a default is added only when the name is missing.
            // It is expanded anew for each such element, and its entity texts are charged to the
            // allowance every time.
            if (index < 0 && d.has_default) {
                value.clear();
                if (!expand(value, '\0', d.value.data(), d.value.data() + d.value.size()))
                    return false;
                for (char& c : value)
                    if (c == '\t' || c == '\n') c = ' ';
                if (!add_attr(e, d.name, value)) throw std::bad_alloc();
                // Points at the attribute just added, so that a default is collapsed below like a
                // written value.
                index = e->numAttrs - 1;
            }
            if (d.collapse && index >= 0) {
                value.clear();
                for (const char* c = e->attrs[index].value; *c != '\0'; ++c) {
                    // For "  a   b " the leading blanks find value empty and are dropped, the
                    // three in the middle add one, and the last one is removed after the loop,
                    // giving "a b". Tabs and line feeds are blanks by now.
                    if (*c != ' ') value.push_back(*c);
                    else if (!value.empty() && value.back() != ' ') value.push_back(' ');
                }
                if (!value.empty() && value.back() == ' ') value.pop_back();
                if (!set_attr_value(e, index, value)) throw std::bad_alloc();
            }
        }
        return true;
    }

    // ---- XML declaration ----

    bool xml_declaration() {
        p_ += 5;
        // Holds the number of the latest part seen, and the parts may only come in rising order.
        // After standalone (3) an encoding is refused, and version is accepted only while the
        // number is still 0.
        int order = 0;  // 1 version, 2 encoding, 3 standalone
        bool version = false;
        bool after_value = false;
        for (;;) {
            const bool ws = skip_ws() > 0;
            if (p_ >= end_) return eof_error("Syntax error\n");
            if (starts("?>")) {
                p_ += 2;
                break;
            }
            if (after_value && !ws) {
                if (*p_ == '"' || *p_ == '\'')
                    return error("Literals must be separated by whitespace\n");
                return error("Literal must be followed by whitespace\n");
            }
            const std::string_view name = scan_name();
            if (name.empty()) return error("Syntax error\n");
            skip_ws();
            if (p_ >= end_) return eof_error("Expected '='\n");
            if (*p_ != '=') return error("Expected '='\n");
            ++p_;
            skip_ws();
            std::string_view value;
            if (!plain_literal(value, "Literal values must be quoted\n")) return false;
            after_value = true;
            if (name == "version") {
                if (order != 0) return error("Version declaration out of order\n");
                if (value.empty()) return error("Invalid character in version\n");
                for (char c : value)
                    if (!is_name(c)) return error("Invalid character in version\n");
                order = 1;
                version = true;
            } else if (name == "encoding") {
                if (order >= 2) return error("Encoding declaration out of order\n");
                const bool alpha0 =
                    !value.empty() && is_name_start(value[0]) && value[0] != '_' && value[0] != ':';
                if (!alpha0) return error("Invalid character in encoding\n");
                for (char c : value)
                    if (!is_name(c) || c == ':') return error("Invalid character in encoding\n");
                // The name has been checked for its form only. It is not stored, and the bytes of
                // the document are read the same way whatever it says.
                order = 2;
            } else if (name == "standalone") {
                if (order >= 3) return error("Syntax error\n");
                if (value != "yes" && value != "no")
                    return error("Invalid value for standalone declaration\n");
                order = 3;
            } else {
                return error("Unknown attribute '%.*s' in xml declaration\n", int(name.size()),
                             name.data());
            }
        }
        // Catches a declaration that has an encoding or standalone part but no version.
        if (!version) return error("Version not declared in xml declaration\n");
        return true;
    }

    // A quoted literal at p_ taken as it is.
    bool plain_literal(std::string_view& out, const char* not_quoted) {
        if (p_ >= end_) return eof_error("Unterminated quoted literal (forgot closing quote?)\n");
        const char quote = *p_;
        if (quote != '"' && quote != '\'') return error("%s", not_quoted);
        // Finds the closing quote without looking at the bytes between, so references stay as
        // written. The result is a view into the input, and p_ ends up after the quote.
        const char* s = p_ + 1;
        const char* q =
            static_cast<const char*>(std::memchr(s, quote, static_cast<std::size_t>(end_ - s)));
        if (q == nullptr) {
            p_ = end_;
            return eof_error("Unterminated quoted literal (forgot closing quote?)\n");
        }
        out = std::string_view(s, static_cast<std::size_t>(q - s));
        p_ = q + 1;
        return true;
    }

    // After a literal of a declaration: whitespace or the end of the declaration.
    bool after_literal() {
        // The end of the input is accepted here, because the caller's next step needs more text
        // and reports it. '[' is allowed since an internal subset may follow the literal directly.
        if (p_ >= end_) return true;
        const char c = *p_;
        if (c == '"' || c == '\'') return error("Literals must be separated by whitespace\n");
        if (!is_ws(c) && c != '>' && c != '[')
            return error("Literal must be followed by whitespace\n");
        return true;
    }

    bool public_literal() {
        std::string_view id;
        if (!plain_literal(id, "Syntax error\n")) return false;
        for (char c : id)
            if ((cls(c) & k_pubid) == 0) return error("Invalid character in public ID\n");
        return after_literal();
    }

    bool system_literal() {
        std::string_view lit;
        return plain_literal(lit, "Syntax error\n") && after_literal();
    }

    // SYSTEM literal, or PUBLIC and two literals (the second optional when second_optional).
    // p_ on the keyword; false with the error printed. kind: 0 none found, 1 external.
    bool external_id(bool& found, bool second_optional) {
        // Without either keyword the result is true with found still false and p_ unmoved; the
        // caller decides whether that is an error.
        found = false;
        if (starts("SYSTEM")) {
            p_ += 6;
            if (skip_ws() == 0)
                return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
            found = true;
            return system_literal();
        }
        if (starts("PUBLIC")) {
            p_ += 6;
            if (skip_ws() == 0)
                return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
            found = true;
            if (!public_literal()) return false;
            const char* before = p_;
            skip_ws();
            if (p_ < end_ && (*p_ == '"' || *p_ == '\'')) {
                if (p_ == before) return error("Literals must be separated by whitespace\n");
                return system_literal();
            }
            // Steps back over the blanks so that the error below names the line where the public
            // literal ended. Where the second literal is optional, the caller skips them again.
            p_ = before;
            if (second_optional) return true;
            if (p_ >= end_) return eof_error("PUBLIC requires 2 literals\n");
            return error("PUBLIC requires 2 literals\n");
        }
        return true;
    }

    // ---- document type ----

    bool doctype() {
        // One document type at most, and only before the document element. As references need an
        // open element, declarations are always read from the main input and never from an entity
        // text.
        if (!open_.empty() || root_done_ || doctype_seen_) return error("Syntax error\n");
        doctype_seen_ = true;
        p_ += 9;
        // The order of the two calls matters: a blank must come first, then the name, which is
        // read but not kept.
        if (skip_ws() == 0 || scan_name().empty())
            return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
        skip_ws();
        bool found = false;
        if (!external_id(found, false)) return false;
        skip_ws();
        if (p_ < end_ && *p_ == '[') {
            ++p_;
            if (!internal_subset()) return false;
            skip_ws();
        }
        if (p_ >= end_) return eof_error("Syntax error\n");
        if (*p_ != '>') return error("Syntax error\n");
        ++p_;
        return true;
    }

    bool internal_subset() {
        for (;;) {
            skip_ws();
            if (p_ >= end_) return eof_error("Syntax error\n");
            const char c = *p_;
            bool ok = true;
            if (c == ']') {
                ++p_;
                return true;
            } else if (starts("<!--")) {
                ok = comment();
            } else if (starts("<?")) {
                ok = processing_instruction();
            } else if (c == '%') {
                // A parameter entity reference is checked for its form and skipped; its text is
                // not inserted.
                ++p_;
                if (scan_name().empty() || p_ >= end_ || *p_ != ';')
                    return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
                ++p_;
            } else if (starts("<!ELEMENT")) {
                p_ += 9;
                ok = element_declaration();
            } else if (starts("<!ATTLIST")) {
                p_ += 9;
                ok = attlist_declaration();
            } else if (starts("<!ENTITY")) {
                p_ += 8;
                ok = entity_declaration();
            } else if (starts("<!NOTATION")) {
                p_ += 10;
                ok = notation_declaration();
            } else if (starts("<!")) {
                return error("Unrecognized markup declaration\n");
            } else if (starts("</")) {
                return error("End tag not allowed here\n");
            } else if (c == '<' && end_ - p_ >= 2 && is_name_start(p_[1])) {
                return error("Start tag not allowed here\n");
            } else {
                return error("'%c' not allowed here\n", c);
            }
            if (!ok) return false;
        }
    }

    // Whitespace then the name of a declaration.
    bool declared_name(std::string_view& name) {
        // The name is read only if at least one blank was skipped, so "<!ENTITYx" is refused here
        // and the callers need not test for it.
        if (skip_ws() == 0 || (name = scan_name()).empty())
            return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
        return true;
    }

    bool end_declaration() {
        skip_ws();
        if (p_ >= end_) return eof_error("Syntax error\n");
        if (*p_ != '>') return error("Syntax error\n");
        ++p_;
        return true;
    }

    // Checks the form of the declaration and stores nothing: elements are not compared with their
    // content models.
    bool element_declaration() {
        std::string_view name;
        if (!declared_name(name)) return false;
        skip_ws();
        if (p_ >= end_) return eof_error("Syntax error\n");
        if (*p_ == '>') return error("Element declaration missing content model\n");
        if (starts("EMPTY") || starts("ANY")) {
            // The two keywords are told apart by their first letter to step over five or three
            // bytes.
            p_ += *p_ == 'E' ? 5 : 3;
        } else if (*p_ == '(') {
            if (!content_model()) return false;
        } else {
            return error("Syntax error in content model\n");
        }
        skip_ws();
        if (p_ < end_ && *p_ == ')') return error("Mismatched parenthesis\n");
        if (p_ < end_ && *p_ != '>') return error("Syntax error in content model\n");
        return end_declaration();
    }

    static bool suffix(char c) { return c == '?' || c == '*' || c == '+'; }

    // A content model from "(" at p_: groups kept on a stack of their separators.
    bool content_model() {
        const char* syntax = "Syntax error in content model\n";
        std::vector<char> groups;  // ',' '|' or 0 while a group has one item
        // The outermost group is opened by hand so that a "#PCDATA" at its start can switch to the
        // rules for mixed content.
        ++p_;
        groups.push_back(0);
        skip_ws();
        if (starts("#PCDATA")) return mixed_model();
        // Alternates between waiting for an item and waiting for a separator or ')'. For
        // "(a,(b|c)*)" the stack goes from one undecided group to ',', then ',' and '|', back to
        // ',' at the inner ')', and is empty at the last one, which ends the model.
        bool expect_item = true;
        bool nothing_yet = true;  // no item or separator so far: "((" opened the model
        for (;;) {
            skip_ws();
            if (p_ >= end_) return eof_error(syntax);
            const char c = *p_;
            if (c == '>') return error("Mismatched parenthesis\n");
            if (expect_item) {
                if (c == '(') {
                    ++p_;
                    groups.push_back(0);
                    skip_ws();
                    if (starts("#PCDATA")) {
                        return error(nothing_yet ? "Extra parenthesis invalid and unnecessary\n"
                                                 : "#PCDATA not allowed here\n");
                    }
                    continue;
                }
                if (c == '#') {
                    if (starts("#PCDATA")) return error("#PCDATA not allowed here\n");
                    return error("%s", syntax);
                }
                // Also refuses "()" and "(a,)", where a ')' stands in the place of an item.
                if (scan_name().empty()) return error("%s", syntax);
                if (p_ < end_ && suffix(*p_)) ++p_;
                expect_item = false;
                nothing_yet = false;
                continue;
            }
            if (c == ',' || c == '|') {
                char& sep = groups.back();
                // The first separator settles the kind of its group, and a different one later in
                // the same group is an error. Groups inside it have their own entry and are free
                // to differ.
                if (sep != 0 && sep != c)
                    return error("May use ',' or '|' within parens, not both\n");
                sep = c;
                ++p_;
                expect_item = true;
                nothing_yet = false;
                continue;
            }
            if (c == ')') {
                ++p_;
                // The closed group is itself an item of the group around it, so expect_item stays
                // false and a separator or ')' must follow.
                groups.pop_back();
                if (p_ < end_ && suffix(*p_)) ++p_;
                if (groups.empty()) return true;
                continue;
            }
            return error("%s", syntax);
        }
    }

    // After "(#PCDATA": "|" names, then ")" or ")*".
    bool mixed_model() {
        // p_ stands on "#PCDATA", which is seven bytes long.
        p_ += 7;
        bool names = false;
        for (;;) {
            skip_ws();
            if (p_ >= end_) return eof_error("Syntax error in content model\n");
            const char c = *p_;
            if (c == ')') {
                ++p_;
                if (p_ < end_ && suffix(*p_)) {
                    if (!names) return error("mixed content may not use '*', '?', or '+'\n");
                    if (*p_ != '*') return error("mixed content may use '*', not '?' or '+'\n");
                    ++p_;
                }
                return true;
            }
            if (c == '|') {
                ++p_;
                skip_ws();
                if (starts("#PCDATA")) return error("#PCDATA not allowed here\n");
                if (scan_name().empty()) {
                    if (p_ < end_ && *p_ == '(')
                        return error("Syntax error in content model\n");
                    return p_ >= end_ ? eof_error("Syntax error in content model\n")
                                      : error("Syntax error in content model\n");
                }
                if (p_ < end_ && (*p_ == '?' || *p_ == '+'))
                    return error("mixed content may use '*', not '?' or '+'\n");
                names = true;
                continue;
            }
            if (c == ',') return error("May use ',' or '|' within parens, not both\n");
            if (c == '>') return error("Mismatched parenthesis\n");
            return error("Syntax error in content model\n");
        }
    }

    bool attlist_declaration() {
        std::string_view element;
        if (!declared_name(element)) return false;
        // Only the first list of an element counts; later ones are read and dropped.
        std::vector<AttDef>* defs = nullptr;
        const std::string key(element);
        // The entry is created at once, so even an empty first list shuts out later ones. The
        // pointer stays good because nothing else is added to the map in this method. When it
        // stays null, the list is still checked for its form.
        if (attlists_.find(key) == attlists_.end()) defs = &attlists_[key];
        for (;;) {
            const bool ws = skip_ws() > 0;
            if (p_ >= end_) return eof_error("Syntax error\n");
            if (*p_ == '>') {
                ++p_;
                return true;
            }
            const std::string_view name = scan_name();
            // The blank is asked for only now, because a '>' may follow the last definition
            // directly.
            if (!ws || name.empty()) return error("Syntax error\n");
            AttDef d;
            d.name = std::string(name);
            if (skip_ws() == 0)
                return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
            // If the blanks ran up to the end of the input, this reads the string's terminating
            // zero byte, which is no case below and ends in an error.
            if (*p_ == '(') {
                ++p_;
                // The first value comes without a '|' before it, and each later turn expects '|'
                // or ')'. A value may start with a digit, as any name byte will do. The values are
                // checked for form and not stored.
                for (bool first = true;; first = false) {
                    skip_ws();
                    if (!first) {
                        if (p_ >= end_) return eof_error("Syntax error\n");
                        if (*p_ == ')') {
                            ++p_;
                            break;
                        }
                        if (*p_ != '|') return error("Enumerations must be separated by '|'\n");
                        ++p_;
                        skip_ws();
                    }
                    const char* s = p_;
                    while (p_ < end_ && is_name(*p_)) ++p_;
                    if (p_ == s)
                        return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
                }
                d.collapse = true;
            } else {
                const std::string_view type = scan_name();
                if (type == "CDATA") d.collapse = false;
                else if (type == "ID" || type == "IDREF" || type == "IDREFS" || type == "ENTITY" ||
                         type == "ENTITIES" || type == "NMTOKEN" || type == "NMTOKENS")
                    d.collapse = true;
                else if (type.empty() && p_ < end_ && *p_ == '>')
                    return error("Missing default value\n");
                else return error("Unknown attribute type\n");
            }
            skip_ws();
            if (p_ >= end_) return eof_error("Missing default value\n");
            if (starts("#REQUIRED")) {
                p_ += 9;
            } else if (starts("#IMPLIED")) {
                p_ += 8;
            } else {
                // The keyword only adds the demand for a blank; the value after it is stored like
                // any other default.
                if (starts("#FIXED")) {
                    p_ += 6;
                    if (skip_ws() == 0)
                        return p_ >= end_ ? eof_error("Missing default value\n")
                                          : error("Missing default value\n");
                }
                if (p_ >= end_) return eof_error("Missing default value\n");
                if (*p_ != '"' && *p_ != '\'') {
                    if (*p_ == '>' || *p_ == '#') return error("Missing default value\n");
                    return error("Attribute default must be quoted\n");
                }
                std::string_view value;
                if (!plain_literal(value, "Attribute default must be quoted\n")) return false;
                if (!after_literal()) return false;
                d.value = std::string(value);
                d.has_default = true;
            }
            if (defs != nullptr) {
                bool dup = false;
                // Within one list the first definition of a name wins and later ones are dropped.
                for (const AttDef& o : *defs) dup |= o.name == d.name;
                if (!dup) defs->push_back(std::move(d));
            }
        }
    }

    bool entity_declaration() {
        if (skip_ws() == 0)
            return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
        bool parameter = false;
        std::string_view name;
        // A '%' followed by a blank and a name declares a parameter entity. declared_name()
        // insists on that blank.
        if (p_ < end_ && *p_ == '%') {
            parameter = true;
            ++p_;
            if (!declared_name(name)) return false;
        } else if ((name = scan_name()).empty()) {
            return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
        }
        if (skip_ws() == 0 || p_ >= end_)
            return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
        Entity ent;
        if (*p_ == '"' || *p_ == '\'') {
            std::string_view lit;
            if (!plain_literal(lit, "Syntax error\n") || !after_literal()) return false;
            // Character references are replaced before the entity is stored, so a value out of
            // range is an error even if the entity is never used.
            if (!entity_value(lit, ent.text)) return false;
            ent.internal = true;
        } else {
            bool found = false;
            if (!external_id(found, false)) return false;
            if (!found) return error("Syntax error\n");
            // Remembered because the blanks are already skipped when NDATA is looked for, and the
            // keyword must not touch the literal before it.
            const bool ws = skip_ws() > 0;
            if (starts("NDATA")) {
                if (!ws) return error("Syntax error\n");
                if (parameter)
                    return error("NDATA Annotations are not permitted in parameter entities\n");
                p_ += 5;
                std::string_view notation;
                if (!declared_name(notation)) return false;
                ent.parsed = false;
            }
        }
        if (!end_declaration()) return false;
        // A parameter entity is checked and dropped, as references to it are skipped.
        if (parameter) return true;
        const std::string key(name);
        if (entity_index_.find(key) != entity_index_.end()) return true;  // the first counts
        // The index keeps the address of the stored entity, so it is taken only after the entity
        // has its place in the deque, where later additions do not move it.
        entities_.push_back(std::move(ent));
        entity_index_.emplace(key, &entities_.back());
        return true;
    }

    // An internal entity's text: character references are replaced now, entity
    // references when the entity is used.
    bool entity_value(std::string_view lit, std::string& out) {
        // Enough for the result, as a reference is longer than the one byte it yields.
        out.reserve(lit.size());
        const char* p = lit.data();
        const char* e = p + lit.size();
        while (p < e) {
            // "&#60;" is stored as '<' and later read as markup, whereas "&#38;#60;" is stored as
            // "&#60;" and yields a plain '<' when the entity is used.
            if (*p == '&' && e - p >= 2 && p[1] == '#') {
                long v = 0;
                const char* next = nullptr;
                if (parse_char_ref(p, e, v, next)) {
                    if (!char_ref_allowed(v))
                        return bare("Character reference out of range: &#%ld;\n", v);
                    out.push_back(static_cast<char>(v));
                    p = next;
                    continue;
                }
            }
            // A malformed character reference is copied as it stands and reported only if the
            // entity is used.
            out.push_back(*p++);
        }
        return true;
    }

    bool notation_declaration() {
        std::string_view name;
        if (!declared_name(name)) return false;
        if (skip_ws() == 0)
            return p_ >= end_ ? eof_error("Syntax error\n") : error("Syntax error\n");
        bool found = false;
        // Only here may PUBLIC stand with one literal. Nothing of the declaration is stored.
        if (!external_id(found, true)) return false;
        if (!found) return error("Syntax error\n");
        return end_declaration();
    }

    // ---- state ----

    std::string doc_;
    const char* begin_ = nullptr;
    std::size_t bad_at_ = 0;  // where the input was cut (its size when not cut)
    int bad_byte_ = -1;       // the byte found there, -1 when not cut
    // Positions in the normalised text, in rising order.
    std::vector<std::size_t> lf_cr_;
    // The unread part of the current input, which is the main text or the entity text opened last.
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    // Oldest first: the first entry resumes in the main input, and line() relies on that.
    std::vector<Frame> frames_;
    std::vector<Open> opens_;
    // Owns the pseudo root and all that has been attached to it; run() gives it away on success.
    BranchPtr root_;
    std::vector<QEngXML*> open_;  // owned; attached to their parents when they close
    // Set when the document element closes; from then on another start tag or a document type is
    // refused.
    bool root_done_ = false;
    bool doctype_seen_ = false;
    // Character data of the current element that flush_text() has not stored yet, gathered across
    // references, CDATA and entity ends.
    std::string text_;
    bool significant_ = false;
    std::deque<Entity> entities_;  // stable addresses: frames point at them
    std::unordered_map<std::string, Entity*> entity_index_;
    std::unordered_map<std::string, std::vector<AttDef>> attlists_;
    // Views into the attribute names of the element being read; empty while has_attr() still
    // searches the array.
    std::unordered_set<std::string_view> seen_;
    std::uint64_t expansion_left_ = 0;
    bool failed_ = false;
};

}  // namespace
}  // namespace imgforge::xml

QEngXML* QEngXMLParse(QEngIO* in) {
    // A missing reader gives null without a message.
    if (in == nullptr || in->read == nullptr) return nullptr;
    std::string doc;
    try {
        constexpr int block = 64 * 1024;
        for (;;) {
            const std::size_t at = doc.size();
            if (at > imgforge::xml::max_input_bytes) {
                QEngError("Error, line %d: %s", 0, "Out of memory\n");
                return nullptr;
            }
            doc.resize(at + block);
            // The address is taken after the resize, which may have moved the text.
            int n = in->read(in, doc.data() + at, block);
            // Keeps the length within what was really made room for, whatever the reader returns.
            if (n > block) n = block;
            doc.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
            // Zero or a negative count ends the input, and the text read so far is parsed.
            if (n <= 0) break;
        }
    } catch (const std::bad_alloc&) {
        QEngError("Error, line %d: %s", 0, "Out of memory\n");
        return nullptr;
    }
    // Outside the try block: run() deals with memory running out by itself, and the parser's
    // destructor frees what a failed parse leaves.
    imgforge::xml::Parser parser(std::move(doc));
    return parser.run();
}
