// The SIL text format: the tokenizer, the reader (header, block, body, end marker) and the
// writer. A reading keeps nothing afterwards but the template; a writing keeps its own
// output column, so readings and writings of different parsers may run at once.
//
// Lead bytes of double-byte characters in quoted strings come from the platform's ANSI
// code page (IsDBCSLeadByte): the pair is taken whole, so a trail byte of 0x5C or 0x22
// neither escapes nor ends the string.
#include <cstdlib>
#include <cstring>
#include <string>

#include "briskplat.h"
#include "sil_nodes.h"

namespace devlink::sil {

namespace {

// The first eighteen enumerators, lbracket to question, stand in the order of the characters in
// single_token, which casts a position in that list to a Tok. A token added among them needs its
// character at the same place in the list, or later characters turn into the wrong kinds.
enum class Tok {
    lbracket, rbracket, lbrace, rbrace, lparen, rparen, lt, gt, eq, comma, semi, star, bang, dollar,
    percent, amp, caret, question, bar, barbar, word, string, comment, end, eot, error
};

constexpr size_t max_token = JT_MAX_TOKEN_LENGTH;

// Bytes 8 to 13 run from backspace to carriage return. The writer escapes the same range and the
// blank in unquoted values, so a text holding such a byte reads back as one token.
bool is_space(unsigned char c) { return c == ' ' || (c >= 8 && c <= 13); }

// The one-character tokens, which also end a word.
bool single_token(unsigned char c, Tok* kind) {
    static const char chars[] = "[]{}()<>=,;*!$%&^?";
    // The zero test comes first because strchr also finds the ending zero of the list, which would
    // turn the end of the text into a token. As an example, ';' stands at index 10, and Tok(10) is
    // semi.
    const char* at = c != 0 ? std::strchr(chars, c) : nullptr;
    if (at == nullptr) return false;
    if (kind != nullptr) *kind = static_cast<Tok>(at - chars);
    return true;
}

// The letters undo what escape_control writes. Any other escaped byte stands for itself, which is
// how a backslash carries a blank, a semicolon or a quote into a word.
char unescape(unsigned char c) {
    switch (c) {
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    default: return char(c);
    }
}

// Splits the text into tokens with one token of give-back. The text is borrowed and must outlive
// the scanner. A token that fails has recorded its message and comes back as Tok::error, and the
// reader stops there.
class Scanner {
public:
    Scanner(SilParser* p, const char* text) : p_(p), text_(text) {}

    Tok next() {
        // The start is taken before the white space and begin_ after it. unread goes back to the
        // first, while messages quote the text from the second, so they begin at the token itself.
        start_ = pos_;
        while (is_space(at(pos_))) ++pos_;
        begin_ = pos_;
        token_.clear();
        const unsigned char c = at(pos_);
        if (c == 0) return kind_ = Tok::eot;
        Tok single;
        if (single_token(c, &single)) {
            ++pos_;
            token_.assign(1, char(c));
            return kind_ = single;
        }
        if (c == '|') {
            ++pos_;
            if (at(pos_) == '|') {
                ++pos_;
                token_ = "||";
                return kind_ = Tok::barbar;
            }
            token_ = "|";
            return kind_ = Tok::bar;
        }
        if (c == '#') return kind_ = comment();
        if (c == '"') return kind_ = quoted();
        return kind_ = word();
    }

    // Gives the last token back; the next call reads it again.
    void unread() { pos_ = start_; }
    // Where the last token's reading began, leading white space included. Saved before further
    // tokens are read, it lets rewind_to give back more than the single token unread can. Neither
    // of the two changes kind() or text(), which go on describing the last token read.
    size_t position() const { return start_; }
    void rewind_to(size_t pos) { pos_ = pos; }

    Tok kind() const { return kind_; }
    const std::string& text() const { return token_; }
    // The text from the last token on, for messages.
    const char* rest() const { return text_ + begin_; }

private:
    unsigned char at(size_t i) const { return static_cast<unsigned char>(text_[i]); }

    Tok fail(const char* message) {
        sil_error(p_, message, rest());
        return Tok::error;
    }

    Tok comment() {
        size_t end = pos_;
        while (at(end) != 0 && !(at(end) >= 10 && at(end) <= 13)) ++end;
        // The length counts the '#' but not the line feed added below, so 255 bytes are the most a
        // comment may have, and the stored line is then at most 256.
        if (end - pos_ >= max_token) return fail("SYNTAX ERROR: comment longer than JT_MAX_TOKEN_LENGTH -->");
        token_.assign(text_ + pos_, end - pos_);
        token_ += '\n';
        // The line break itself is left in the text, and the next call skips it as white space.
        pos_ = end;
        return Tok::comment;
    }

    // At a byte that ends a word (or a string's tail): true, white space consumed.
    bool token_ends() {
        const unsigned char c = at(pos_);
        if (c == 0 || c == '#' || c == '|' || single_token(c, nullptr)) return true;
        if (!is_space(c)) return false;
        // Just one white space byte is consumed, and the other ending bytes stay: in "abc;" the
        // word stops before the semicolon, which then becomes a token of its own.
        ++pos_;
        return true;
    }

    // One escaped byte after a backslash; false at the end of the text.
    bool escaped() {
        ++pos_;
        if (at(pos_) == 0) return false;
        token_ += unescape(at(pos_++));
        return true;
    }

    // Reads the content up to the closing quote, then a tail that may hold only escapes. The limit
    // applies to the unescaped bytes without the quotes, so 256 bytes of content pass and 257 are
    // refused.
    Tok quoted() {
        ++pos_;
        for (;;) {
            const unsigned char c = at(pos_);
            if (c == 0) return fail("SYNTAX ERROR: unexpected EOF at -->");
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c == '\\') {
                if (!escaped()) return fail("SYNTAX ERROR: unexpected EOF at -->");
            } else if (IsDBCSLeadByte(c) && at(pos_ + 1) != 0) {
                token_.append(text_ + pos_, 2);
                pos_ += 2;
            } else {
                token_ += char(c);
                ++pos_;
            }
            if (token_.size() > max_token)
                return fail("SYNTAX ERROR: token length exceeds JT_MAX_TOKEN_LENGTH (256) + QUOTES --> ");
        }
        // After the closing quote the token must end or go on with a backslash escape, which is
        // added to the content. A text such as "ab"cd is refused instead of being split into a
        // string and a word.
        while (!token_ends()) {
            const unsigned char c = at(pos_);
            if (c == '"') return fail("SYNTAX ERROR: quotes inside a string constant at -->");
            if (c != '\\') return fail("SYNTAX ERROR: quotes inside a value token at -->");
            if (!escaped()) return fail("SYNTAX ERROR: unexpected EOF at -->");
            if (token_.size() > max_token)
                return fail("SYNTAX ERROR: token length exceeds JT_MAX_TOKEN_LENGTH (256) + QUOTES --> ");
        }
        return Tok::string;
    }

    // Called at a byte that starts no other token, so the word has at least one byte. A quote
    // inside it is refused, since token_ends does not count a quote as an ending.
    Tok word() {
        bool any_escape = false;
        while (!token_ends()) {
            const unsigned char c = at(pos_);
            if (c == '"') return fail("SYNTAX ERROR: quotes inside a string constant at -->");
            if (c == '\\') {
                if (!escaped()) return fail("SYNTAX ERROR: unexpected EOF at -->");
                any_escape = true;
            } else {
                token_ += char(c);
                ++pos_;
            }
            // Longer words fit no name or value; refused before they grow further.
            if (token_.size() > max_token) return fail("SYNTAX ERROR: token is longer than allowable length:");
        }
        // One escape makes the whole token a string. It can then serve as a value or a status but
        // not as a name or type, and an escaped spelling of "end" does not close a service.
        if (any_escape) return Tok::string;
        return fold_equal(token_, "end") ? Tok::end : Tok::word;
    }

    SilParser* p_;
    const char* text_;
    // After a token is read, start_ is at or before begin_, with only white space between them,
    // and pos_ is where the next token's reading begins.
    size_t pos_ = 0, start_ = 0, begin_ = 0;
    std::string token_;
    Tok kind_ = Tok::eot;
};

enum class Place { service, invocation, attribute };

// A recursive descent over the scanner's tokens that builds nodes under tmpl_ as it goes. Each
// step returns false at the first failure and leaves the half-built tree to parse_template, which
// deletes the template. owner_ names the string that receives the comments met next, so each step
// must point it at a living node's comment.
class Reader {
public:
    Reader(SilParser* p, const char* text, Node* tmpl) : p_(p), sc_(p, text), tmpl_(tmpl) {}

    bool run() {
        if (!decode_header()) return false;
        // Without a header there is no end marker either: the services simply run to the end of
        // the text.
        if (header_ == nullptr) return body(tmpl_, "[ or <");
        if (header_->cls == cls_header_question) {
            if (!decode_footer() || !body(tmpl_, "[ or <")) return false;
        } else if (header_->cls == cls_header_bang) {
            // A "!" header has only its block and no services after it, so the end marker must
            // follow at once. A "?" header has both, the block first.
            if (!decode_footer()) return false;
        } else if (!body(tmpl_, "[ or <")) {
            return false;
        }
        return end_marker();
    }

private:
    // The next token that is not a comment; comments go to the current owner.
    Tok next() {
        for (;;) {
            const Tok t = sc_.next();
            if (t != Tok::comment) return t;
            // A comment is stored as soon as it is met. unread gives back just the token after it,
            // so the comment is not read and stored a second time.
            owner_->append(sc_.text());
        }
    }

    bool is(Tok t) const { return sc_.kind() == t; }
    bool word_text(const char* w) const { return is(Tok::word) && fold_equal(sc_.text(), w); }

    // The message of a place, or at the end of the text the end-of-block message; an error
    // token has recorded its own.
    bool expected(const char* what) {
        // The scanner recorded the reason for an error token. A second message here would hide it
        // as the newest one and push an older message out of the five kept.
        if (is(Tok::error)) return false;
        if (is(Tok::eot)) {
            sil_error(p_, in_header_attribute_ ? "SYNTAX ERROR: decoding attribute at:" : "SYNTAX ERROR: Illegal end of block at",
                      sc_.rest());
            return false;
        }
        const std::string m = std::string("SYNTAX ERROR: while parsing for \" ") + what + " \" at:";
        sil_error(p_, m.c_str(), sc_.rest());
        return false;
    }

    // A word for a name or type: fewer than 256 characters.
    bool name_word(const char* what) {
        if (!is(Tok::word)) return expected(what);
        // The scanner lets a word have 256 bytes, which is fine for a value, but a name or type
        // must stay below that: 255 pass, 256 do not.
        if (sc_.text().size() >= max_token) {
            sil_error(p_, "SYNTAX ERROR: token is longer than allowable length:", sc_.text().c_str());
            return false;
        }
        return true;
    }

    bool decode_header() {
        std::string comments;
        // Comments before the first real token have no node yet, as it is not known whether a
        // header follows. They collect in this local string and go to the template or the header,
        // and owner_ must leave the string before a successful return.
        owner_ = &comments;
        next();
        if (is(Tok::eot) || is(Tok::error)) return false;
        if (is(Tok::lbracket)) {
            sc_.unread();
            tmpl_->comment += comments;
            owner_ = &tmpl_->comment;
            return true;
        }
        if (!is(Tok::lt)) return expected(" < ");
        next();
        int32_t kind;
        if (word_text("SIL")) {
            kind = cls_header_plain;
        } else if (is(Tok::bang) || is(Tok::question)) {
            kind = is(Tok::bang) ? cls_header_bang : cls_header_question;
            next();
            // Both halves give false. At the end of the text the left one stops the expression and
            // nothing is recorded; at any other token expected records what was wanted.
            if (!word_text("SIL")) return silent_end() && expected(" SIL ");
        } else {
            return silent_end() && expected(" ! ? SIL ");
        }
        Node* h = create_node(p_, "sil_header", "header", cls_header, nullptr);
        if (h == nullptr) return false;
        // The header hangs from the template by its own pointer and is not linked as a child, so
        // walks over the template's children meet services only.
        h->owner = tmpl_;
        tmpl_->header = header_ = h;
        next();
        if (!is(Tok::word)) return silent_end() && expected(" version ");
        const std::string version = sc_.text();
        if (!fold_equal(version, "4.0.00")) sil_error(p_, "WARNING: version number mismatch\n", "");
        next();
        if (is(Tok::eot) || is(Tok::error)) return false;
        // Despite its class, this message does not stop the reading. The node gets "ASCII" as its
        // encoding whatever word stood here, and that is what the writer puts out.
        if (!fold_equal(sc_.text(), "ASCII")) sil_error(p_, "SYNTAX ERROR: Non ASCII encoding\n", "");
        next();
        if (!is(Tok::word)) return silent_end() && expected(" ID ");
        const std::string id = sc_.text();
        next();
        if (!is(Tok::gt)) return silent_end() && expected(" > ");
        // Tokens that can start neither an attribute, a service nor a further marker are passed
        // over without a message, up to the first one that can. Comments on the way still belong
        // to the header.
        for (;;) {
            next();
            if (is(Tok::eot) || is(Tok::error)) return false;
            if (is(Tok::lbracket) || is(Tok::lt) || is(Tok::star) || is(Tok::word)) break;
        }
        h->version = version;
        h->encoding = "ASCII";
        h->interaction_id = id;
        h->header_values = true;
        h->comment = comments;
        owner_ = &h->comment;
        const bool attributes = is(Tok::star) || is(Tok::word);
        sc_.unread();
        in_header_attribute_ = true;
        // Header attributes follow one another until a token that is neither a star nor a word.
        // That token is given back for the block or the body to read. With no attribute at the
        // start the loop is not entered.
        while (attributes) {
            next();
            if (!is(Tok::star) && !is(Tok::word)) {
                sc_.unread();
                break;
            }
            if (!attribute(h, true)) return false;
        }
        in_header_attribute_ = false;
        // The node carries the interim class while its attributes are made and gets its kind only
        // now. run and the writer choose their path by this kind.
        h->cls = kind;
        return true;
    }

    // Before the header's values are stored, the end of the text fails without message.
    bool silent_end() const { return !is(Tok::eot); }

    // An attribute from its first token ("*" or the type); parent an invocation or header.
    bool attribute(Node* parent, bool in_header) {
        std::string* outer = owner_;
        int32_t star = 0;
        if (is(Tok::star)) {
            star = 1;
            next();
            if (!is(Tok::word)) return expected("TYPE");
        }
        const std::string type = sc_.text();
        next();
        if (!name_word("NAME")) return false;
        Node* a = create_node(p_, type.c_str(), sc_.text().c_str(), cls_attribute, parent);
        if (a == nullptr) return false;
        a->star = star;
        // add_child does not link a child it refuses, for instance a duplicate name, so deleting
        // the template would not reach it. The node has to be deleted here.
        if (!add_child(p_, parent, a)) {
            delete_node(p_, a);
            return false;
        }
        owner_ = &a->comment;
        next();
        if (is(Tok::eq)) {
            next();
            // "integer A;" and "integer A = ;" both give an attribute without values, and "integer
            // A = 1, 2;" gives two value nodes in that order. A comma must be followed by a value,
            // so "1, ;" is refused.
            if (!is(Tok::semi)) {
                for (bool first = true;; first = false) {
                    const char* place = first ? "; or VALUE" : " VALUE ";
                    if (!is(Tok::word) && !is(Tok::string) && !is(Tok::end)) return expected(place);
                    Node* v = create_value(p_, a, sc_.text().c_str());
                    // The type has refused the text. The scanner's token is still the value, so
                    // the message from expected quotes the text from that value on.
                    if (v == nullptr) return expected(place);
                    if (!add_child(p_, a, v)) {
                        delete_node(p_, v);
                        return false;
                    }
                    next();
                    if (is(Tok::semi)) break;
                    if (!is(Tok::comma)) return expected(", or ; ");
                    next();
                }
            }
        } else if (!is(Tok::semi)) {
            return expected("= ;");
        }
        // The outer owner returns before the next token is read, so a comment after the semicolon
        // goes to the invocation or header and not to this attribute.
        owner_ = outer;
        next();
        if (is(Tok::lparen)) return status(a, Place::attribute);
        // The token after the attribute is checked here, where the message can still name the
        // choices, and is then given back because the caller's loop reads it again. A status
        // clause skips this check, and the caller judges what follows it.
        const bool fits = in_header ? is(Tok::lbracket) || is(Tok::lt) || is(Tok::star) || is(Tok::word)
                                    : is(Tok::rbrace) || is(Tok::star) || is(Tok::word);
        if (!fits) return expected("} or ( or TYPE or * ");
        sc_.unread();
        return true;
    }

    // A status clause after its "(".
    bool status(Node* n, Place place) {
        // Takes "()", "(NAME)" or "(NAME{message})". The empty form leaves the node without a
        // status, and empty braces leave it without a message.
        next();
        if (is(Tok::rparen)) return true;
        if (!is(Tok::word) && !is(Tok::string) && !is(Tok::end))
            return expected(place == Place::invocation ? ") or STATUS" : "STATUS or )");
        n->has_status = true;
        n->status = general_enum_code(sc_.text());
        // An unlisted name is no failure: the code stays -1 and the name is kept as text, so the
        // writer can put the same name back.
        if (n->status < 0) {
            sil_error(p_, "WARNING: trying to evaluate as an 'enumerated' type:", sc_.text().c_str());
            n->status_text = sc_.text();
        }
        next();
        if (is(Tok::rparen)) return true;
        if (!is(Tok::lbrace)) return expected(place == Place::service ? "{ or )" : ") or {");
        // Tokens up to the closing brace replace one another, so of {"a" "b"} the message "b"
        // stays. An attribute's message may be any token, while services and invocations take
        // words and strings only.
        for (;;) {
            next();
            if (is(Tok::rbrace)) break;
            if (is(Tok::eot) || is(Tok::error)) return expected("}");
            if (place != Place::attribute && !is(Tok::word) && !is(Tok::string) && !is(Tok::end))
                return expected(place == Place::service ? "} or STRING" : "{ or STRING");
            n->has_status_message = true;
            n->status_message = sc_.text();
        }
        next();
        if (!is(Tok::rparen)) return expected(place == Place::invocation ? ")" : " ) ");
        return true;
    }

    // Services up to "<" (with a header) or the end of the text (without).
    bool body(Node* container, const char* between) {
        owner_ = &container->comment;
        for (;;) {
            next();
            if (is(Tok::error)) return false;
            // What ends the services depends on the header: without one it is the end of the text,
            // with one a "<", which is given back because it opens the next marker. The other of
            // the two is an illegal end.
            if (is(Tok::eot) && header_ == nullptr) return true;
            if (is(Tok::lt) && header_ != nullptr) {
                sc_.unread();
                return true;
            }
            if (is(Tok::eot) || is(Tok::lt)) {
                sil_error(p_, "SYNTAX ERROR: Illegal end of block at", sc_.rest());
                return false;
            }
            if (!is(Tok::lbracket)) return expected(between);
            if (!service(container)) return false;
        }
    }

    // Reads from after the "[": type and name, "]", then invocations until the word end, then an
    // optional status. A service that goes straight to end has no invocations and is accepted.
    bool service(Node* container) {
        next();
        if (!name_word(" TYPE ")) return false;
        const std::string type = sc_.text();
        next();
        if (!name_word(" SERVICE NAME ")) return false;
        const std::string name = sc_.text();
        next();
        if (!is(Tok::rbracket)) return expected("]");
        Node* s = create_node(p_, type.c_str(), name.c_str(), cls_service, container);
        if (s == nullptr) return false;
        if (!add_child(p_, container, s)) {
            delete_node(p_, s);
            return false;
        }
        owner_ = &s->comment;
        next();
        for (bool first = true;; first = false) {
            if (is(Tok::end)) break;
            std::string inv_name;
            if (is(Tok::word)) {
                // The token is known to be a word, so this call tests only its length and the
                // empty place text is never shown. The word end has its own token kind and
                // therefore cannot name an invocation.
                if (!name_word("")) return false;
                inv_name = sc_.text();
                next();
                if (!is(Tok::lbrace)) return expected(" { ");
            } else if (!is(Tok::lbrace)) {
                return expected(first ? "{ or end or a NAME" : "{ or END or (");
            }
            Node* inv = invocation(s, inv_name);
            if (inv == nullptr) return false;
            next();
            if (is(Tok::lparen)) {
                if (!status(inv, Place::invocation)) return false;
                next();
            }
        }
        // From here comments belong to the container again, so one after end is kept with the
        // template or block and is written ahead of its services.
        owner_ = &container->comment;
        next();
        if (is(Tok::lparen)) return status(s, Place::service);
        if (!is(Tok::lbracket) && !is(Tok::lt) && !is(Tok::eot)) return expected("[ or EOF or ( or < ");
        sc_.unread();
        return true;
    }

    // Called with the "{" already read, and returns with the "}" read and owner_ back at the
    // service. The service's name is passed as the type name, and an invocation without a name
    // gets null.
    Node* invocation(Node* s, const std::string& name) {
        Node* inv = create_node(p_, s->name.c_str(), name.empty() ? nullptr : name.c_str(), cls_invocation, s);
        if (inv == nullptr) return nullptr;
        if (!add_child(p_, s, inv)) {
            delete_node(p_, inv);
            return nullptr;
        }
        owner_ = &inv->comment;
        for (;;) {
            next();
            if (is(Tok::rbrace)) break;
            if (!is(Tok::star) && !is(Tok::word)) return expected(" * or TYPE or }"), nullptr;
            if (!attribute(inv, false)) return nullptr;
        }
        owner_ = &s->comment;
        return inv;
    }

    // The comments are moved before the node goes, and owner_ is pointed elsewhere afterwards,
    // because it still refers to the deleted node's comment string.
    void drop_block(Node* blk) {
        tmpl_->comment += blk->comment;
        delete_node(p_, blk);
        owner_ = &tmpl_->comment;
    }

    // Reads the block between "< ? >" and "< /? >", or the same with "!" to match the header. The
    // block is optional: its node is made first so that comments have a place, and is dropped when
    // a service or the end marker comes instead.
    bool decode_footer() {
        Node* blk = create_node(p_, "template", "header", cls_template, nullptr);
        if (blk == nullptr) return false;
        blk->owner = tmpl_;
        tmpl_->block = blk;
        owner_ = &blk->comment;
        const Tok mark = header_->cls == cls_header_question ? Tok::question : Tok::bang;
        next();
        if (is(Tok::lbracket)) {
            sc_.unread();
            drop_block(blk);
            return true;
        }
        if (!is(Tok::lt)) return expected(" < ");
        const size_t before_lt = sc_.position();
        next();
        if (word_text("/SIL")) {
            // Two tokens have been read by now, more than unread can give back, so the scanner
            // returns to the position saved at the "<".
            sc_.rewind_to(before_lt);  // both tokens go back to the end-marker step
            drop_block(blk);
            return true;
        }
        if (!is(mark)) {
            if (is(Tok::error)) return false;
            sil_error(p_, "SYNTAX ERROR: Illegal Block", sc_.rest());
            return false;
        }
        next();
        if (!is(Tok::gt)) return expected(" > ");
        next();
        // A block may also be empty: then the "<" read here already opens the closing marker, and
        // the service reading is left out.
        if (is(Tok::lbracket)) {
            sc_.unread();
            if (!body(blk, "  < ")) return false;
            owner_ = &blk->comment;
            next();
            if (!is(Tok::lt)) return expected("  < ");
        } else if (!is(Tok::lt)) {
            return expected(" [ < ");
        }
        next();
        if (!(is(Tok::word) && sc_.text()[0] == '/')) return expected(" / ");
        // "/?" comes as two tokens, because the question mark ends the word "/". A longer word
        // such as "/SIL" is no block ending, and in that case the mark is not read at all.
        if (sc_.text().size() > 1 || (next(), !is(mark))) {
            if (is(Tok::error)) return false;
            sil_error(p_, "SYNTAX ERROR: Illegal Block", sc_.rest());
            return false;
        }
        next();
        if (!is(Tok::gt)) return expected(" > ");
        owner_ = &tmpl_->comment;
        return true;
    }

    bool end_marker() {
        owner_ = &tmpl_->comment;
        next();
        if (is(Tok::eot)) return sil_error(p_, "SYNTAX ERROR: Missing end marker", ""), false;
        if (!is(Tok::lt)) return expected(" < ");
        next();
        if (is(Tok::eot)) return false;
        if (!word_text("/SIL")) return expected(" /SIL ");
        next();
        if (is(Tok::eot)) return false;
        if (!is(Tok::gt)) return expected(" > ");
        next();
        // Nothing but white space and comments may follow the end marker, and such comments still
        // go to the template.
        if (is(Tok::eot)) return true;
        return expected(" EOF ");
    }

    SilParser* p_;
    Scanner sc_;
    Node* tmpl_;
    Node* header_ = nullptr;
    std::string* owner_ = nullptr;
    bool in_header_attribute_ = false;
};

// ---- writing ----

enum class Mode { normal, aligned, raw };

// Collects the text and tracks the column in bytes since the last line feed. Normal pieces are
// indented only at the start of a line, aligned ones are also padded out to the indent from within
// a line, and raw ones are put down as they are.
class Output {
public:
    void put(std::string_view piece, int indent, Mode mode) {
        if (piece.empty()) return;
        // Lines break between pieces and not inside them, so a token stays whole and a line may
        // run past 70. At column 71 the next normal piece moves to a new line and starts at its
        // indent; at column 70 it still goes on the same line.
        if (mode != Mode::raw && column_ > 70) byte('\n');
        for (char c : piece) {
            if (mode != Mode::raw && (column_ == 0 || (mode == Mode::aligned && column_ < indent)))
                while (column_ < indent) byte(' ');
            byte(c);
        }
    }
    std::string& text() { return text_; }

private:
    void byte(char c) {
        text_ += c;
        column_ = c == '\n' ? 0 : column_ + 1;
    }
    std::string text_;
    int column_ = 0;
};

// Covers white space, the bytes that end a word, and the quote and backslash that word() treats
// specially. A one-character token added to single_token must be added here too, or values holding
// it would break apart when read back.
bool needs_escape_unquoted(unsigned char c) {
    return (c >= 8 && c <= 13) || c == ' ' || std::strchr("!\"#$%&()*,;<=>?[\\]^{|}", c) != nullptr;
}

// The byte must be from 8 to 13, as it indexes the letters directly: a line feed, 10, gives index
// 2 and is written as \n.
void escape_control(std::string& out, unsigned char c) {
    static const char letters[] = "btnvfr";  // bytes 8 to 13
    out += '\\';
    out += letters[c - 8];
}

// The written token of a value's text: quoted for strings, escaped otherwise. An empty
// text of another type is written "" so that it stays a value.
std::string value_token(const std::string& text, bool quoted) {
    std::string out;
    if (quoted || text.empty()) {
        out += '"';
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            // A double-byte pair is copied unescaped because quoted() also takes it whole. A
            // backslash put before its second byte would be read as part of the character.
            if (IsDBCSLeadByte(c) && i + 1 < text.size()) {
                out += text[i];
                out += text[++i];
            } else if (c >= 8 && c <= 13) {
                escape_control(out, c);
            } else if (c == '"' || c == '\\') {
                out += '\\';
                out += char(c);
            } else {
                out += char(c);
            }
        }
        out += '"';
        return out;
    }
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 8 && c <= 13) {
            escape_control(out, c);
        } else {
            if (needs_escape_unquoted(c)) out += '\\';
            out += ch;
        }
    }
    return out;
}

// A status name or message: as it stands when it reads back as one word, else quoted.
std::string clause_token(const std::string& text) {
    bool plain = !text.empty() && !fold_equal(text, "end");
    for (char c : text)
        if (needs_escape_unquoted(static_cast<unsigned char>(c)) || c == '|') plain = false;
    return plain ? text : value_token(text, true);
}

class Writer {
public:
    explicit Writer(SilParser* p) : p_(p) {}

    // Puts the parts in the order run() reads them. The three header values are checked before
    // anything is written, since the reader could not find its way through a header that lacks
    // one.
    bool write(Node* t) {
        Node* h = t->header;
        if (h == nullptr) return body(t);
        if (!h->header_values || h->version.empty())
            return sil_error(p_, "SYSTEM ERROR: Language Version is missing", ""), false;
        if (h->encoding.empty()) return sil_error(p_, "SYSTEM ERROR: Character Encoding is missing", ""), false;
        if (h->interaction_id.empty()) return sil_error(p_, "SYSTEM ERROR: InteractionID is missing", ""), false;
        out_.put(h->comment, 0, Mode::aligned);
        out_.put(h->cls == cls_header_question ? "\n<? SIL " : h->cls == cls_header_bang ? "\n<! SIL " : "\n< SIL ", 0,
                 Mode::aligned);
        for (std::string_view piece : {std::string_view(h->version), std::string_view(" "), std::string_view(h->encoding),
                                       std::string_view(" "), std::string_view(h->interaction_id)})
            out_.put(piece, 0, Mode::normal);
        out_.put(" >\n\n", 0, Mode::normal);
        for (Node* a = h->first_child; a != nullptr; a = a->next)
            if (!attribute(a, 0)) return false;
        Node* blk = t->block;
        if (h->cls == cls_header_question && blk != nullptr) {
            out_.put("\n< ? >\n", 0, Mode::raw);
            if (!body(blk)) return false;
            out_.put("< /? >\n\n", 0, Mode::raw);
            if (!body(t)) return false;
        } else if (h->cls == cls_header_bang && blk != nullptr) {
            out_.put("\n< ! >\n", 0, Mode::raw);
            if (!body(blk)) return false;
            out_.put("< /! >\n\n", 0, Mode::raw);
        } else if (h->cls != cls_header_bang) {
            if (!body(t)) return false;
        }
        out_.put("\n< /SIL >\n", 0, Mode::raw);
        return true;
    }

    std::string& text() { return out_.text(); }

private:
    bool body(Node* t) {
        // type_name_of may answer with this string, and the pieces below are views into it, so it
        // has to outlive each list of pieces.
        std::string scratch;
        out_.put(t->comment, 0, Mode::aligned);
        for (Node* s = t->first_child; s != nullptr; s = s->next) {
            for (std::string_view piece : {std::string_view("["), std::string_view(type_name_of(*s, scratch)),
                                           std::string_view(" "), std::string_view(s->name), std::string_view("]\n")})
                out_.put(piece, 0, Mode::normal);
            out_.put(s->comment, 1, Mode::aligned);
            for (Node* inv = s->first_child; inv != nullptr; inv = inv->next) {
                out_.put(inv->name, 1, Mode::normal);
                out_.put("{\n", 1, Mode::normal);
                out_.put(inv->comment, 6, Mode::aligned);
                for (Node* a = inv->first_child; a != nullptr; a = a->next)
                    if (!attribute(a, 6)) return false;
                out_.put(" }", 1, Mode::raw);
                tail(*inv, false);
            }
            out_.put("end", 0, Mode::raw);
            tail(*s, true);
        }
        return true;
    }

    // indent 6 in the body, 0 for header attributes.
    bool attribute(Node* a, int indent) {
        std::string scratch;
        // The star is indented to column 4 and takes two columns, so the type starts at column 6
        // in an invocation with or without it.
        if (a->star) out_.put("* ", indent == 0 ? 0 : 4, Mode::normal);
        out_.put(type_name_of(*a, scratch), indent, Mode::normal);
        out_.put(" ", 0, Mode::raw);
        out_.put(a->name, indent, Mode::normal);
        // The 25 matters only when a line starts here, as normal pieces are not padded within a
        // line. The comment that follows is aligned and does move out to column 25.
        out_.put(" = ", 25, Mode::normal);
        out_.put(a->comment, 25, Mode::aligned);
        const bool quoted = a->type != nullptr ? fold_equal(a->type->name, "string") : fold_equal(a->type_text, "string");
        bool first = true;
        for (Node* v = a->first_child; v != nullptr; v = v->next) {
            std::string text;
            if (!value_text(p_, *v, &text)) {
                sil_error(p_, "MEMORY ERROR: bad value  -- ignored", "");
                // The value is left out and the others are still written. The first flag stays as
                // it was, so no comma is left without a value before it.
                continue;
            }
            // The reader takes no longer value; a text it would refuse is not written.
            if (text.size() > max_token) {
                // The unescaped length is compared, just as the scanner counts it: a value of 256
                // blanks is accepted although its escaped form is twice as long.
                sil_error(p_, "SYNTAX ERROR: token is longer than allowable length:", text.c_str());
                return false;
            }
            if (!first) out_.put(", ", 25, Mode::raw);
            out_.put(value_token(text, quoted), 25, Mode::normal);
            first = false;
        }
        out_.put(";", 6, Mode::raw);
        tail(*a, false);
        return true;
    }

    void tail(const Node& n, bool service) {
        if (n.has_status) {
            out_.put("(", 0, Mode::raw);
            // A listed status is written by its table name. With code -1, or a code the table has
            // no name for, the kept text is used, quoted when it would not read back as one word.
            const char* listed = n.status >= 0 ? general_enum_name(n.status) : nullptr;
            out_.put(listed != nullptr ? std::string(listed) : clause_token(n.status_text), 0, Mode::raw);
            if (n.has_status_message) {
                out_.put("{", 0, Mode::raw);
                out_.put(clause_token(n.status_message), 0, Mode::raw);
                out_.put("}", 0, Mode::raw);
            }
            out_.put(")", 0, Mode::raw);
        }
        out_.put("\n", 0, Mode::raw);
        if (service) out_.put("\n", 0, Mode::raw);
    }

    SilParser* p_;
    Output out_;
};

}  // namespace

bool value_text(SilParser* p, const Node& v, std::string* out) {
    if (v.type == nullptr) {
        *out = v.raw;
        return true;
    }
    // A row without an encode operation or a node without a native value has no text. The writer
    // then skips that value with a message.
    if (v.type->encode == nullptr || v.value == nullptr) return false;
    char* t = v.type->encode(p, *v.type, v.value);
    if (t == nullptr) return false;
    *out = t;
    // The type's encode hands over a malloc'd text, so it is copied to out and released here.
    std::free(t);
    return true;
}

SilMarker parse_template(SilParser* p, const char* text) {
    if (text == nullptr) {
        sil_error(p, "SYSTEM ERROR: the parsing string is uninitialized", "");
        return 0;
    }
    Node* t = create_node(p, "template", nullptr, cls_template, nullptr);
    if (t == nullptr) return 0;
    Reader r(p, text, t);
    bool ok = false;
    try {
        ok = r.run();
    } catch (...) {
        // The half-built template is removed from the parser's table before the exception goes on,
        // so a failed reading leaves no node behind that a marker could reach.
        delete_node(p, t);
        throw;
    }
    if (!ok) {
        delete_node(p, t);
        return 0;
    }
    // Turns the table index into a marker: index 0 gives -100 and index 3 gives -103.
    return -t->index - 100;
}

char* encode_template(SilParser* p, Node* t) {
    if (t == nullptr) {
        sil_error(p, "SYSTEM ERROR: internal call for encode_template with NULL", "");
        return nullptr;
    }
    Writer w(p);
    // On a failure the partly written text goes away with the writer, and the caller gets null
    // with the message already recorded.
    if (!w.write(t)) return nullptr;
    // The writer's string ends with this call, so the caller gets a malloc'd copy that
    // sil_free_text can release.
    char* out = new_text(w.text());
    if (out == nullptr) sil_error(p, "MEMORY ERROR: while allocating for encoding", "");
    return out;
}

}  // namespace devlink::sil
