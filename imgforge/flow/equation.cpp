// The equation compiler: a scanner and a shift-reduce parser over an explicit stack, so
// that nesting depth costs stack entries (capped) and never C recursion. Code is emitted
// as each rule is reduced, operands before operators, and registers are handed out
// lowest first with the destination of an operation taken while its operands are still
// held, so a program's instructions and cells come out the same whatever the text's
// layout.
#include "flow/equation.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/messages.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::equation {
namespace {

enum class Tok { end, number, name, ret, plus, minus, times, divide, open, close, assign, comma, semicolon };

// Only a number token sets value, and text is a view into the scanned string, so that string must
// outlive every token and every Item that keeps a name from it.
struct Token {
    Tok kind = Tok::end;
    std::string_view text;
    double value = 0;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional fraction, read without the locale; a value past the range of a
// double is infinite (only digits, so it cannot underflow below the smallest normal
// unless every digit before the point is 0).
double number_value(std::string_view text) {
    // The fixed format takes no exponent, and none can arrive here: the scanner ends a number at
    // the first letter, so "1e5" becomes the number 1 followed by the name e5, which run() rejects
    // as a syntax error.
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    // from_chars leaves v untouched when the value is out of range and does not say which way it
    // went, so the digits decide: a nonzero digit before the point means too large, anything else
    // means too small and gives 0.
    if (r.ec == std::errc::result_out_of_range) {
        for (char c : text) {
            if (c == '.') break;
            if (c != '0') return HUGE_VAL;
        }
        return 0;
    }
    return v;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Returns the next token and moves past it. At the end of the text it returns an end token,
    // and does so again however often it is called.
    Token next() {
        for (;;) {
            if (at_ >= text_.size()) return {};
            const char c = text_[at_];
            const std::size_t start = at_;
            if (is_digit(c)) {
                while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
                // The point joins the number only when a digit follows it, so "2.5" is one token,
                // while in "2." the number is 2 and the point is then dropped as a character that
                // makes no token.
                if (at_ + 1 < text_.size() && text_[at_] == '.' && is_digit(text_[at_ + 1])) {
                    ++at_;
                    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
                }
                Token t{Tok::number, text_.substr(start, at_ - start), 0};
                t.value = number_value(t.text);
                return t;
            }
            if (is_letter(c)) {
                while (at_ < text_.size() && (is_letter(text_[at_]) || is_digit(text_[at_]))) ++at_;
                // The keyword is matched exactly, in lower case, unlike variable and function
                // names, which same_name compares without regard to case.
                const std::string_view word = text_.substr(start, at_ - start);
                return {word == "return" ? Tok::ret : Tok::name, word, 0};
            }
            ++at_;
            switch (c) {
            case '+': return {Tok::plus, {}, 0};
            case '-': return {Tok::minus, {}, 0};
            case '*': return {Tok::times, {}, 0};
            case '/': return {Tok::divide, {}, 0};
            case '(': return {Tok::open, {}, 0};
            case ')': return {Tok::close, {}, 0};
            case '=': return {Tok::assign, {}, 0};
            case ',': return {Tok::comma, {}, 0};
            case ';': return {Tok::semicolon, {}, 0};
            default: break;  // blanks, and characters that make no token, are dropped
            }
        }
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Compares without regard to case. The casts to unsigned char are needed because tolower is
// undefined for negative values, which a plain char can hold.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// What the parser's stack holds. The weights are the entries an LR parser would hold for
// the same prefix: a name with its '(' or '=' is two.
enum class Entry { expr, op, neg, paren, call, comma, assign, ret };

// One stack entry. Each expr entry owns exactly one register bit in in_use_, so whoever removes
// the entry for good must also release its register.
struct Item {
    Entry kind;
    unsigned reg = 0;        // expr: its register
    Tok op = Tok::end;       // op: the operator
    std::string_view name;   // call, assign
};

unsigned weight(Entry e) { return e == Entry::call || e == Entry::assign ? 2 : 1; }

// The result 0 also means "not a binary operator", which is how the postfix loop in run() tells
// operators from other tokens.
int precedence(Tok t) {
    switch (t) {
    case Tok::plus:
    case Tok::minus: return 1;
    case Tok::times:
    case Tok::divide: return 2;
    default: return 0;
    }
}

class Compiler {
public:
    // Cells 0 and 1 are the inputs PRI and SEC, and names_ starts in the same order. load_number
    // skips these two cells and the lane functions treat them specially, so their positions must
    // not change.
    Compiler() {
        stack_.reserve(200);
        program_.cells = {0.0, 0.0};
        names_ = {"PRI", "SEC"};
    }

    Failure run(std::string_view text);
    MathProgram take() { return std::move(program_); }

private:
    // Hands out the lowest free register by finding the first clear bit of in_use_, or nothing
    // when all are held.
    std::optional<unsigned> take_register() {
        for (unsigned r = 0; r < max_registers; ++r)
            if (!(in_use_ & (1u << r))) {
                in_use_ |= 1u << r;
                return r;
            }
        return std::nullopt;
    }
    void release(unsigned r) { in_use_ &= ~(1u << r); }

    bool emit(unsigned word) {
        program_.code.push_back(static_cast<std::uint16_t>(word));
        return true;
    }
    // A memory instruction: class in bits 13 to 15, register in bits 10 to 12, cell in bits 0 to
    // 9. Register 2 and cell 5 give 2048 + 5 = 2053 below the class bits. A cell number above 1023
    // would spill into the register field.
    static unsigned load_word(unsigned cls, unsigned reg, std::size_t cell) {
        return (cls << 13) | (reg << 10) | static_cast<unsigned>(cell);
    }
    // An arithmetic instruction: destination in bits 10 to 12, operands in bits 7 to 9 and 4 to 6,
    // function in bits 0 to 3. For d = 1, a = 0, b = 2 the register fields add up to 1024 + 0 + 32
    // = 1056.
    static unsigned alu_word(unsigned fn, unsigned d, unsigned a, unsigned b) {
        return (class_alu << 13) | (d << 10) | (a << 7) | (b << 4) | fn;
    }

    // Constants have empty names and are skipped, so a lookup can only find an input or a
    // variable.
    std::optional<std::size_t> named_cell(std::string_view name) const {
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (!names_[i].empty() && same_name(names_[i], name)) return i;
        return std::nullopt;
    }
    // Grows the cells and names_ together, which keeps their indexes parallel. Returns the new
    // cell's index, or nothing once max_cells is reached.
    std::optional<std::size_t> add_cell(std::string_view name, double value) {
        if (program_.cells.size() >= max_cells) return std::nullopt;
        program_.cells.push_back(value);
        names_.emplace_back(name);
        return program_.cells.size() - 1;
    }

    // Counts the entry's weight before storing it and keeps two units of depth spare below the
    // cap. On failure depth_ stays raised without an entry behind it, which does no harm because
    // each caller then abandons the compilation.
    bool push(Item it) {
        depth_ += weight(it.kind);
        if (depth_ + 2 > max_parser_depth) return fail(Failure::stack_overflow);
        // Doubles the capacity but not past max_parser_depth. Each item weighs at least 1, so the
        // item count cannot pass the depth checked above.
        if (stack_.size() == stack_.capacity()) stack_.reserve(std::min(2 * stack_.capacity(), max_parser_depth));
        stack_.push_back(it);
        return true;
    }
    // The stack must not be empty. Taking the weight off again keeps depth_ equal to the sum of
    // the weights still held.
    Item pop() {
        Item it = stack_.back();
        stack_.pop_back();
        depth_ -= weight(it.kind);
        return it;
    }
    // Keeps the first failure and ignores later ones. It returns false so that a caller can record
    // the fault and report it in one statement.
    bool fail(Failure f) {
        if (failure_ == Failure::none) failure_ = f;
        return false;
    }
    Failure stop(Failure f) {
        fail(f);
        return failure_;
    }

    bool load_number(double value);
    bool call_function(std::string_view name, unsigned first, const unsigned* second);
    bool load_name(std::string_view name);
    bool reduce_one();
    bool reduce_binary_from(int min_precedence);
    bool reduce_all();

    std::vector<Item> stack_;
    std::size_t depth_ = 0;
    std::vector<std::string> names_;  // parallel to the cells; empty for a constant
    MathProgram program_;
    unsigned in_use_ = 0;
    Failure failure_ = Failure::none;
};

// Equal constants share one cell, so "2*PRI+2" stores 2 once, in cell 2. Only unnamed cells are
// candidates: a variable that happens to start with the same value may be stored to later.
bool Compiler::load_number(double value) {
    std::optional<std::size_t> cell;
    for (std::size_t i = 2; i < names_.size() && !cell; ++i)
        if (names_[i].empty() && program_.cells[i] == value) cell = i;
    if (!cell) cell = add_cell({}, value);
    if (!cell) return fail(Failure::cells);
    const auto r = take_register();
    if (!r) return fail(Failure::registers);
    emit(load_word(class_load, *r, *cell));
    return push({Entry::expr, *r, Tok::end, {}});
}

// A name must be an input or have been assigned already. An assignment creates its cell only after
// its right side is reduced, so "x = x + 1;" fails with undefined_name when x is new.
bool Compiler::load_name(std::string_view name) {
    const auto cell = named_cell(name);
    if (!cell) return fail(Failure::undefined_name);
    const auto r = take_register();
    if (!r) return fail(Failure::registers);
    emit(load_word(class_load, *r, *cell));
    return push({Entry::expr, *r, Tok::end, {}});
}

struct Function {
    const char* name;
    unsigned alu;
    bool two_arguments;
};
const Function functions[] = {{"fabs", alu_fabs, false}, {"exp", alu_exp, false}, {"log", alu_log, false},
                              {"sqrt", alu_sqrt, false}, {"min", alu_min, true},   {"max", alu_max, true},
                              {"pow", alu_pow, true}};

// A call: the function named (any case) with one or two arguments in their registers.
bool Compiler::call_function(std::string_view name, unsigned first, const unsigned* second) {
    // The number of arguments must match as well as the name, so "min(PRI)" fails with
    // bad_function just as an unknown name does.
    const Function* f = nullptr;
    for (const Function& g : functions)
        if (same_name(name, g.name) && g.two_arguments == (second != nullptr)) f = &g;
    if (f == nullptr) return fail(Failure::bad_function);
    // The arguments still hold their registers here, so the result gets a different one: with
    // arguments in 0 and 1 it goes to 2, and 0 and 1 become free afterwards. A call therefore
    // needs one register more than its arguments.
    const auto d = take_register();
    if (!d) return fail(Failure::registers);
    emit(alu_word(f->alu, *d, first, second != nullptr ? *second : 0));
    release(first);
    if (second != nullptr) release(*second);
    return push({Entry::expr, *d, Tok::end, {}});
}

// Reduces the rule that ends at the expression on top: a binary operation, a negation or
// an assignment. False when no such rule ends there.
bool Compiler::reduce_one() {
    if (stack_.size() < 2 || stack_.back().kind != Entry::expr) return false;
    // A copy, not a reference, because the pops below remove the entry it came from.
    const Item below = stack_[stack_.size() - 2];
    if (below.kind == Entry::neg) {
        const Item e = pop();
        pop();
        const auto d = take_register();
        if (!d) return fail(Failure::registers);
        emit(alu_word(alu_neg, *d, e.reg, 0));
        release(e.reg);
        return push({Entry::expr, *d, Tok::end, {}});
    }
    // The value goes back on the stack in the same register, so an assignment is itself an
    // expression: "a = b = 2;" stores to b, then to a, from one register. A new variable gets its
    // cell here, and assigning to PRI or SEC overwrites that input's cell.
    if (below.kind == Entry::assign) {
        const Item e = pop();
        const Item a = pop();
        auto cell = named_cell(a.name);
        if (!cell) cell = add_cell(a.name, 0.0);
        if (!cell) return fail(Failure::cells);
        emit(load_word(class_store, e.reg, *cell));
        return push(e);
    }
    if (below.kind == Entry::op && stack_.size() >= 3 && stack_[stack_.size() - 3].kind == Entry::expr) {
        const Item rhs = pop();
        const Item op = pop();
        const Item lhs = pop();
        // For "PRI+SEC*2" the operands load into 0, 1 and 2. The product goes to 3 and frees 1 and
        // 2, so the sum of 0 and 3 goes to 1, the lowest one free by then.
        const auto d = take_register();
        if (!d) return fail(Failure::registers);
        const unsigned fn = op.op == Tok::plus ? alu_add : op.op == Tok::minus ? alu_sub
                          : op.op == Tok::times ? alu_mul : alu_div;
        emit(alu_word(fn, *d, lhs.reg, rhs.reg));
        release(lhs.reg);
        release(rhs.reg);
        return push({Entry::expr, *d, Tok::end, {}});
    }
    return false;
}

// Before shifting a binary operator of the given precedence: reduce negations and the
// operations of at least that precedence (left association).
bool Compiler::reduce_binary_from(int min_precedence) {
    // A negation is reduced before any operator, so "-PRI*2" is (-PRI)*2. In "a-b+c" the plus
    // first reduces a-b, while in "a+b*c" the times leaves the plus waiting. Assignments are left
    // alone, so "x = 2 + 3" stores 5.
    while (stack_.size() >= 2 && stack_.back().kind == Entry::expr) {
        const Item& below = stack_[stack_.size() - 2];
        const bool go = below.kind == Entry::neg || (below.kind == Entry::op && precedence(below.op) >= min_precedence);
        if (!go) return true;
        if (!reduce_one()) return false;
    }
    return true;
}

// Before ')', ',' or ';': everything down to the enclosing bracket or statement start.
bool Compiler::reduce_all() {
    // Unlike reduce_binary_from, this also completes assignments. It stops at a bracket, call,
    // comma or return marker, and leaves it to the caller to check that this marker fits the token
    // at hand.
    while (stack_.size() >= 2 && stack_.back().kind == Entry::expr) {
        const Entry below = stack_[stack_.size() - 2].kind;
        if (below != Entry::neg && below != Entry::op && below != Entry::assign) return true;
        // reduce_one can return false without recording a failure when no rule matches. That is
        // turned into a syntax error so that run() never stops with a failure of none.
        if (!reduce_one()) return failure_ == Failure::none ? fail(Failure::syntax) : false;
    }
    return true;
}

// Parses with one token of lookahead and emits code as it goes. The stack is empty and no register
// is held at each statement start, so every statement begins again with register 0. Text may end
// only there: an end token anywhere else, such as after a missing ';', is a syntax error.
Failure Compiler::run(std::string_view text) {
    Scanner scan(text);
    Token look = scan.next();
    for (;;) {
        // Statement start.
        if (look.kind == Tok::end) return Failure::none;
        // "return" is accepted only as a statement's first word. Its marker waits at the bottom of
        // the stack until ';' turns it into a RET.
        if (look.kind == Tok::ret) {
            if (!push({Entry::ret, 0, Tok::end, {}})) return failure_;
            look = scan.next();
        }
        // Prefix: '-' and '(' stack up; then one operand. A name's assignment or call
        // leaves another prefix position, so the loop runs again from there.
        bool statement_done = false;
        while (!statement_done) {
            while (look.kind == Tok::minus || look.kind == Tok::open) {
                if (!push({look.kind == Tok::minus ? Entry::neg : Entry::paren, 0, Tok::end, {}})) return failure_;
                look = scan.next();
            }
            if (look.kind == Tok::name) {
                // Saved before the lookahead overwrites it, since only the next token tells
                // whether the name is assigned, called or read.
                const Token name = look;
                look = scan.next();
                if (look.kind == Tok::assign || look.kind == Tok::open) {
                    if (!push({look.kind == Tok::assign ? Entry::assign : Entry::call, 0, Tok::end, name.text}))
                        return failure_;
                    look = scan.next();
                    continue;
                }
                if (!load_name(name.text)) return failure_;
            } else if (look.kind == Tok::number) {
                const double v = look.value;
                look = scan.next();
                if (!load_number(v)) return failure_;
            } else {
                return stop(Failure::syntax);
            }
            // Postfix: operators and closing brackets until the next operand or the
            // statement's end.
            for (;;) {
                const Tok k = look.kind;
                if (precedence(k) > 0) {
                    if (!reduce_binary_from(precedence(k)) || !push({Entry::op, 0, k, {}})) return failure_;
                    look = scan.next();
                    break;  // an operand follows
                }
                if (k == Tok::close || k == Tok::comma) {
                    if (!reduce_all()) return failure_;
                    // A lone expression has no bracket or call below it to close, as with the ')'
                    // in "PRI)". The check also keeps the index on the next line within the stack.
                    if (stack_.size() < 2) return stop(Failure::syntax);
                    const Item below = stack_[stack_.size() - 2];
                    if (k == Tok::comma) {
                        // A comma needs the call directly below the first argument. For the second
                        // comma in "min(1,2,3)" the entry below is the first comma, so a third
                        // argument is a syntax error.
                        if (below.kind != Entry::call) return stop(Failure::syntax);
                        if (!push({Entry::comma, 0, Tok::end, {}})) return failure_;
                        look = scan.next();
                        break;
                    }
                    // Brackets emit no code: the expression keeps its register and only the
                    // bracket's entry goes away.
                    if (below.kind == Entry::paren) {
                        const Item e = pop();
                        pop();
                        if (!push(e)) return failure_;
                    } else if (below.kind == Entry::call) {
                        const Item e = pop();
                        const Item call = pop();
                        if (!call_function(call.name, e.reg, nullptr)) return failure_;
                    } else if (below.kind == Entry::comma && stack_.size() >= 4 &&
                               stack_[stack_.size() - 3].kind == Entry::expr &&
                               stack_[stack_.size() - 4].kind == Entry::call) {
                        const Item second = pop();
                        pop();
                        const Item first = pop();
                        const Item call = pop();
                        if (!call_function(call.name, first.reg, &second.reg)) return failure_;
                    } else {
                        return stop(Failure::syntax);
                    }
                    // A closed bracket or call is a complete operand, so parsing stays in the
                    // postfix loop, where an operator, another ')' or ';' may follow.
                    look = scan.next();
                    continue;
                }
                if (k == Tok::semicolon) {
                    if (!reduce_all()) return failure_;
                    // There is always an expression to pop, because this loop is entered only
                    // after an operand and each closing bracket leaves one on top.
                    const Item e = pop();
                    // A statement without return drops its value, so only the stores it made have
                    // an effect.
                    if (stack_.empty()) {
                        release(e.reg);
                    } else if (stack_.size() == 1 && stack_.back().kind == Entry::ret) {
                        pop();
                        // RET has function 0 and names its register in the first operand field,
                        // bits 7 to 9, where listing and the lane functions read it.
                        emit((class_control << 13) | (e.reg << 7));
                        release(e.reg);
                    } else {
                        // Something is still open below the expression, such as the '(' in
                        // "(PRI;".
                        return stop(Failure::syntax);
                    }
                    look = scan.next();
                    statement_done = true;
                    break;
                }
                return stop(Failure::syntax);
            }
        }
    }
}

// Indexed directly by an instruction's function number, so the order must follow the alu_
// constants up to alu_neg. One-operand forms take two registers, the others three.
const char* const alu_forms[] = {
    "ADD: Reg[%d] = Reg[%d] + Reg[%d]\n",    "SUB: Reg[%d] = Reg[%d] - Reg[%d]\n",
    "MUL: Reg[%d] = Reg[%d] * Reg[%d]\n",    "DIV: Reg[%d] = Reg[%d] / Reg[%d]\n",
    "MIN: Reg[%d] = min( Reg[%d], Reg[%d] )\n", "MAX: Reg[%d] = max( Reg[%d], Reg[%d] )\n",
    "EXP: Reg[%d] = exp( Reg[%d] )\n",       "LOG: Reg[%d] = log( Reg[%d] )\n",
    "POW: Reg[%d] = pow( Reg[%d], Reg[%d] )\n", "SQRT: Reg[%d] = sqrt( Reg[%d] )\n",
    "FABS: Reg[%d] = fabs( Reg[%d] )\n",     "NEG: Reg[%d] = -Reg[%d]\n",
};

template <class... A>
void append(std::string& out, const char* form, A... args) {
    char line[96];
    // snprintf returns the length the whole line would have had, so the append is capped at the 95
    // characters the buffer can hold. A negative result appends nothing.
    const int n = std::snprintf(line, sizeof line, form, args...);
    if (n > 0) out.append(line, std::min<std::size_t>(std::size_t(n), sizeof line - 1));
}

}  // namespace

Compiled compile(std::string_view equation) {
    Compiled out;
    // Declared outside the branch because text, the tokens and the parser's stack all view this
    // buffer until run() returns.
    std::string wrapped;
    std::string_view text = equation;
    // A bare expression such as "PRI*2" becomes "return PRI*2;". An empty equation becomes "return
    // ;", which is a syntax error. Text with a "return" or a ';' is compiled as it stands and must
    // end its own statements.
    if (equation.find("return") == std::string_view::npos && equation.find(';') == std::string_view::npos) {
        wrapped.reserve(equation.size() + 8);
        wrapped.append("return ").append(equation).append(";");
        text = wrapped;
    }
    Compiler c;
    out.failure = c.run(text);
    if (out.ok()) out.program = c.take();
    // Only syntax errors and stack overflow have a text. Other failures, such as an undefined
    // name, reach the caller through out.failure without a debug line.
    if (const char* why = parse_error_text(out.failure)) QEngDebug("Parse Error: %s\n", why);
    return out;
}

const char* parse_error_text(Failure f) {
    switch (f) {
    case Failure::syntax: return "syntax error";
    case Failure::stack_overflow: return "parser stack overflow";
    default: return nullptr;
    }
}

// Lists instructions up to the first RET or the first one it cannot decode. Code after that point
// is not shown, though the closing "Done." still is.
std::string listing(const std::uint16_t* code, std::size_t count) {
    if (code == nullptr) return "No code.\n";
    std::string out;
    for (std::size_t pc = 0; pc < count; ++pc) {
        const unsigned w = code[pc];
        const int r = int((w >> 10) & 7u), a = int((w >> 7) & 7u), b = int((w >> 4) & 7u);
        const int cell = int(w & 0x3ffu), fn = int(w & 15u);
        bool stop = false;
        switch (w >> 13) {
        case class_load: append(out, "LOAD: Reg[%d] <- Mem[%d]\n", r, cell); break;
        case class_store: append(out, "STORE: Reg[%d] -> Mem[%d]\n", r, cell); break;
        case class_control:
            if (fn == 0) append(out, "RET: Reg[%d]\n", a);
            else append(out, "Unknown Control Func %d.\n", fn);
            stop = true;
            break;
        case class_alu:
            // This check must come before alu_forms is indexed: the four-bit field can hold
            // numbers past the end of the table.
            if (fn > int(alu_neg)) {
                append(out, "Unknown ALU Func %d.\n", fn);
                stop = true;
            } else if (fn == int(alu_exp) || fn == int(alu_log) || fn >= int(alu_sqrt)) {
                append(out, alu_forms[fn], r, a);
            } else {
                append(out, alu_forms[fn], r, a, b);
            }
            break;
        default:
            append(out, "Unknown OpCode %d.\n", int(w >> 13));
            stop = true;
            break;
        }
        if (stop) break;
    }
    out += "Done.\n";
    return out;
}

// Returns 1 and replaces program only on success. On failure program keeps its old contents and
// every cause gives the same error message. A null equation is compiled as an empty one and so
// fails.
int mathCompile(const char* equation, QEngState* state, MathProgram& program) {
    // Running out of memory while compiling fails the compilation like any other fault.
    Compiled c = guarded([&] { return compile(equation != nullptr ? std::string_view(equation) : std::string_view()); },
                         [](bool) {
                             Compiled failed;
                             failed.failure = Failure::syntax;
                             return failed;
                         });
    if (!c.ok()) return fail(state, msg::arguments, -1, "Error parsing equation.");
    program = std::move(c.program);
    mathListProgram(&program);
    return 1;
}

// A null program or one without cells evaluates to 0.
double mathEvaluate(MathProgram* program, double primary, double secondary) {
    if (program == nullptr || program->cells.empty()) return 0;
    return run(program->code.data(), program->code.size(), program->cells.data(), program->cells.size(), primary,
               secondary);
}

// Checks whether a program can be run one instruction at a time over many inputs, and fills the
// plan run_lanes needs. On false the plan may be half filled and must not be used.
bool prepare_lanes(const MathProgram& program, LanePlan& plan) {
    const std::uint16_t* code = program.code.data();
    const std::size_t cells = program.cells.size();
    if (cells < 2) return false;
    // The straight run up to its RET: every cell in range, every function known, and no
    // variable read before this run sets it while the program sets it somewhere.
    plan.end = program.code.size();
    for (std::size_t pc = 0; pc < program.code.size(); ++pc)
        if ((code[pc] >> 13) == class_control) {
            if ((code[pc] & 15u) != 0) return false;
            plan.end = pc;
            break;
        }
    std::vector<char>& stored = plan.stored;
    // Here set marks cells given a value so far in program order, while stored marks cells with a
    // STORE anywhere before the end.
    std::vector<char> set(cells, 0);
    stored.assign(cells, 0);
    plan.cell_at.assign(cells, nullptr);
    // SIZE_MAX marks a cell the program never touches. Used cells are numbered in order of first
    // use: for "PRI*2", cell 0 gets slot 0, cell 2 gets slot 1 and SEC gets none.
    plan.slot.assign(cells, SIZE_MAX);
    plan.slots = 0;
    for (std::size_t pc = 0; pc < plan.end; ++pc) {
        const unsigned w = code[pc], cls = w >> 13;
        if (cls > class_alu || (cls == class_alu && (w & 15u) > alu_neg)) return false;
        if (cls == class_load || cls == class_store) {
            const unsigned cell = w & 0x3ffu;
            if (cell >= cells) return false;
            if (cls == class_store) stored[cell] = 1;
            if (plan.slot[cell] == SIZE_MAX) plan.slot[cell] = plan.slots++;
        }
    }
    // The inputs count as set from the start, so a program may read PRI and store to it later.
    set[0] = set[1] = 1;
    unsigned written = 0;
    plan.zeroed = 0;
    // Marks a register that is read before anything was written to it. run_lanes fills such
    // registers with zeros, since scratch may hold values from an earlier call.
    auto read_reg = [&](unsigned r) {
        if (!(written & (1u << r))) plan.zeroed |= 1u << r;
    };
    // A second pass is needed because the check on loads must know about stores that come later in
    // the code.
    for (std::size_t pc = 0; pc < plan.end; ++pc) {
        const unsigned w = code[pc], cell = w & 0x3ffu, cls = w >> 13;
        if (cls == class_store) {
            set[cell] = 1;
            read_reg((w >> 10) & 7u);
        } else if (cls == class_load) {
            if (stored[cell] && !set[cell]) return false;
            written |= 1u << ((w >> 10) & 7u);
        } else {
            read_reg((w >> 7) & 7u);
            // The second operand is noted even for one-operand functions, because run_lanes reads
            // both operands in each lane whatever the function. Reads are noted before the write,
            // so an instruction that overwrites its own operand is still seen as reading it first.
            read_reg((w >> 4) & 7u);
            written |= 1u << ((w >> 10) & 7u);
        }
    }
    if (plan.end < program.code.size()) read_reg((code[plan.end] >> 7) & 7u);
    return true;
}

// Evaluates the program for n pairs of inputs, one instruction at a time over all of them. The
// plan must come from a successful prepare_lanes on the same program.
void run_lanes(const MathProgram& program, LanePlan& plan, const double* primary, const double* secondary,
               std::size_t n, double* out, std::vector<double>& scratch) {
    const std::uint16_t* code = program.code.data();
    // Each register's own lanes, then each used cell's. A LOAD only points the register
    // at the cell's lanes; a STORE first gives every other register still pointing there
    // its own copy. PRI and SEC are read where the caller keeps them unless stored to.
    if (scratch.size() < (max_registers + plan.slots) * n) scratch.resize((max_registers + plan.slots) * n);
    double* own = scratch.data();
    const double* reg[max_registers];
    for (unsigned r = 0; r < max_registers; ++r) {
        reg[r] = own + r * n;
        if (plan.zeroed & (1u << r)) std::fill(own + r * n, own + (r + 1) * n, 0.0);
    }
    const std::size_t cells = plan.slot.size();
    // Valid only for cells that have a slot; for any other, SIZE_MAX would give a meaningless
    // address.
    auto lanes_of = [&](std::size_t cell) { return own + (max_registers + plan.slot[cell]) * n; };
    std::vector<const double*>& at = plan.cell_at;
    for (std::size_t c = 0; c < cells; ++c) {
        if (plan.slot[c] == SIZE_MAX) continue;
        const bool stored = plan.stored[c] != 0;
        if (c < 2 && !stored) {
            at[c] = c == 0 ? primary : secondary;
            continue;
        }
        double* v = lanes_of(c);
        // An input that is stored to gets a private copy, so the caller's arrays are never
        // written. Every other cell repeats its value from the program in all lanes.
        if (c == 0) std::copy(primary, primary + n, v);
        else if (c == 1) std::copy(secondary, secondary + n, v);
        else std::fill(v, v + n, program.cells[c]);
        at[c] = v;
    }
    for (std::size_t pc = 0; pc < plan.end; ++pc) {
        const unsigned w = code[pc];
        const unsigned cls = w >> 13, r = (w >> 10) & 7u;
        if (cls == class_load) {
            reg[r] = at[w & 0x3ffu];
            continue;
        }
        if (cls == class_store) {
            double* c = lanes_of(w & 0x3ffu);
            // The register still points at this cell's lanes, so the value is already there.
            if (reg[r] == c) continue;
            // In "x = 1; return x + (x = 5);" the first x is only a pointer to the cell's lanes.
            // Without this copy the STORE would change it to 5 and the sum would be 10 instead of
            // 6.
            for (unsigned q = 0; q < max_registers; ++q)
                if (q != r && reg[q] == c) {
                    std::copy(c, c + n, own + q * n);
                    reg[q] = own + q * n;
                }
            std::copy(reg[r], reg[r] + n, c);
            continue;
        }
        const double* a = reg[(w >> 7) & 7u];
        const double* b = reg[(w >> 4) & 7u];
        // Results go only to the register's own lanes, never through reg[r], which may point at a
        // cell or at the caller's input.
        double* d = own + r * n;
        // d may be a or b: each lane reads its operands before writing.
        auto each = [&](auto f) {
            for (std::size_t k = 0; k < n; ++k) d[k] = f(a[k], b[k]);
        };
        switch (w & 15u) {
        case alu_add: each([](double x, double y) { return x + y; }); break;
        case alu_sub: each([](double x, double y) { return x - y; }); break;
        case alu_mul: each([](double x, double y) { return x * y; }); break;
        case alu_div: each([](double x, double y) { return x / y; }); break;
        // If either value is NaN the comparison is false and the second is returned: min(NaN, 1)
        // is 1 and min(1, NaN) is NaN. MAX behaves the same way.
        case alu_min: each([](double x, double y) { return x < y ? x : y; }); break;
        case alu_max: each([](double x, double y) { return x > y ? x : y; }); break;
        case alu_exp: each([](double x, double) { return std::exp(x); }); break;
        case alu_log: each([](double x, double) { return std::log(x); }); break;
        case alu_pow: each([](double x, double y) { return std::pow(x, y); }); break;
        case alu_sqrt: each([](double x, double) { return std::sqrt(x); }); break;
        case alu_fabs: each([](double x, double) { return std::fabs(x); }); break;
        // Only NEG is left here, as prepare_lanes refuses function numbers above it.
        default: each([](double x, double) { return -x; }); break;
        }
        reg[r] = d;
    }
    if (plan.end == program.code.size()) {
        std::fill(out, out + n, 0.0);
    } else {
        const double* v = reg[(code[plan.end] >> 7) & 7u];
        std::copy(v, v + n, out);
    }
}

// The debug check comes first so that no listing is built when nobody would see it.
void mathListProgram(const MathProgram* program) {
    if (!QEngIsDebug()) return;
    const std::string text = program != nullptr ? listing(program->code.data(), program->code.size())
                                                : std::string("No code.\n");
    QEngDebug("%s", text.c_str());
}

}  // namespace imgforge::equation
