// The input driver of the engine's formatting core. It reads one byte ahead through the
// source and counts the bytes it consumes; numbers are read without the process locale,
// with the decimal point of the locale record.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/text/format.h"

namespace imgforge::format {
namespace {

// Reads a Source against a parsed format and stores the converted values through the pointers in
// the slots. scan walks the pieces in order, matching literals and choosing a reader for each
// directive. They share one In, whose single byte of lookahead is all that can be undone, so bytes
// taken by a failed conversion stay taken; a Budget limits the width of a field. The result is the
// number of values assigned, or -1 when the input ends before the first one.
constexpr int unread = -2;

// ahead_ holds unread, a byte, or the negative end value. next does not clear the end value, so
// the source is not asked again once it has ended.
class In {
public:
    explicit In(Source& src) : src_(src) {}
    // A byte peeked at but not taken goes back, so the next reader of the source starts with it. A
    // copy of In would give the same byte back twice, hence the deleted copying.
    ~In() {
        if (ahead_ >= 0) src_.give_back();
    }
    In(const In&) = delete;
    In& operator=(const In&) = delete;
    int peek() {
        if (ahead_ == unread) ahead_ = src_.get();
        return ahead_;
    }
    // Bytes are counted when taken, not when peeked at, so the n conversion leaves out the byte
    // held ahead.
    int next() {
        const int c = peek();
        if (c >= 0) {
            ahead_ = unread;
            ++consumed_;
        }
        return c;
    }
    long long consumed() const { return consumed_; }
    void skip_space() {
        while (is_space(peek())) next();
    }
    static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

private:
    Source& src_;
    int ahead_ = unread;
    long long consumed_ = 0;
};

// 99 is above any base up to 36, so one comparison with the base rejects both other characters and
// the negative end value.
int digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Counts the characters a field may still take; width -1 is unbounded.
struct Budget {
    long long left;
    explicit Budget(int width) : left(width < 0 ? std::numeric_limits<long long>::max() : width) {}
    bool ok() const { return left > 0; }
    void take() { --left; }
};

// Copied as bytes, so the target needs room for a T but no particular alignment.
template <class T>
void store_as(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

void store_integer(void* p, Size size, unsigned long long v, bool is_signed) {
    if (p == nullptr) return;
    switch (size) {
    case Size::h:
    case Size::hh:
        if (is_signed) store_as(p, static_cast<short>(v));
        else store_as(p, static_cast<unsigned short>(v));
        break;
    case Size::l:
        if (is_signed) store_as(p, static_cast<long>(v));
        else store_as(p, static_cast<unsigned long>(v));
        break;
    case Size::ll:
        if (is_signed) store_as(p, static_cast<long long>(v));
        else store_as(p, v);
        break;
    default:
        if (is_signed) store_as(p, static_cast<int>(v));
        else store_as(p, static_cast<unsigned>(v));
        break;
    }
}

// Reads an integer; false when no digit was taken.
bool read_integer(In& in, const Directive& d, int base, bool is_signed, unsigned long long& out) {
    // Leading white space is free, but the sign and a base prefix use up the width: with width 3,
    // -123 reads as -12.
    Budget budget(d.width);
    in.skip_space();
    bool negative = false;
    if (is_signed && budget.ok() && (in.peek() == '+' || in.peek() == '-')) {
        negative = in.next() == '-';
        budget.take();
    }
    if (d.flags & flag_alt) {
        // The alternative form demands the base's prefix.
        if (base == 8 || base == 16 || base == 2) {
            if (!budget.ok() || in.peek() != '0') return false;
            in.next();
            budget.take();
            if (base == 8) {
                // The required 0 is itself a digit, so a lone 0 succeeds in octal, whereas 0x or
                // 0b with no digit after it fails through any.
                out = 0;
                while (budget.ok() && digit_value(in.peek()) < 8) {
                    out = out * 8 + static_cast<unsigned>(digit_value(in.next()));
                    budget.take();
                }
                if (negative) out = 0ull - out;
                return true;
            }
            const int letter = base == 16 ? 'x' : 'b';
            if (!budget.ok() || (in.peek() | 0x20) != letter) return false;
            in.next();
            budget.take();
        }
    }
    bool any = false;
    unsigned long long v = 0;
    while (budget.ok() && digit_value(in.peek()) < base) {
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(in.next()));
        budget.take();
        any = true;
    }
    // Negation wraps in unsigned arithmetic: with 64 bits -5 becomes 2^64 - 5, and the conversion
    // to a signed type in store_integer turns it back into -5.
    out = negative ? 0ull - v : v;
    return any;
}

// Matches the rest of a word, case ignored, within the budget.
bool match_word(In& in, Budget& b, const char* word, std::string& text) {
    // word must be in lower case, since only the input is folded by setting bit 0x20. On a
    // mismatch the letters matched so far stay consumed.
    for (const char* w = word; *w != 0; ++w) {
        if (!b.ok() || (in.peek() | 0x20) != *w) return false;
        text += static_cast<char>(in.next());
        b.take();
    }
    return true;
}

bool read_float(In& in, const QEngLocale& loc, const Directive& d, double& out) {
    Budget budget(d.width);
    in.skip_space();
    bool negative = false;
    if (budget.ok() && (in.peek() == '+' || in.peek() == '-')) {
        negative = in.next() == '-';
        budget.take();
    }
    std::string text;
    const int first = in.peek() | 0x20;
    if (budget.ok() && (first == 'i' || first == 'n')) {
        if (first == 'n') {
            if (!match_word(in, budget, "nan", text)) return false;
            out = std::numeric_limits<double>::quiet_NaN();
        } else {
            if (!match_word(in, budget, "inf", text)) return false;
            // The longer spelling is optional, so its result is ignored: infinity stands even if
            // the word breaks off part way, though the letters taken are gone.
            if (budget.ok() && (in.peek() | 0x20) == 'i') match_word(in, budget, "inite", text);
            out = std::numeric_limits<double>::infinity();
        }
        if (negative) out = -out;
        return true;
    }
    bool hex = false;
    bool any_digit = false;
    if (budget.ok() && in.peek() == '0') {
        in.next();
        budget.take();
        any_digit = true;
        text += '0';
        if (budget.ok() && (in.peek() | 0x20) == 'x') {
            in.next();
            budget.take();
            hex = true;
            // from_chars takes hexadecimal digits without 0x, so the stored 0 is dropped; clearing
            // any_digit makes a bare 0x fail.
            text.clear();
            any_digit = false;
        }
    }
    const int base = hex ? 16 : 10;
    auto digits = [&] {
        while (budget.ok() && digit_value(in.peek()) < base) {
            text += static_cast<char>(in.next());
            budget.take();
            any_digit = true;
        }
    };
    digits();
    const char* point = loc.decimalPoint != nullptr && *loc.decimalPoint != 0 ? loc.decimalPoint : ".";
    if (budget.ok() && in.peek() == static_cast<unsigned char>(point[0])) {
        // A point of several bytes is taken byte by byte; a partial match ends the number.
        bool whole = true;
        for (const char* q = point; *q != 0; ++q) {
            if (!budget.ok() || in.peek() != static_cast<unsigned char>(*q)) {
                whole = false;
                break;
            }
            in.next();
            budget.take();
        }
        if (whole) {
            // from_chars accepts '.' alone, whatever point the locale record has.
            text += '.';
            digits();
        }
    }
    if (!any_digit) return false;
    const int exp_letter = hex ? 'p' : 'e';
    if (budget.ok() && (in.peek() | 0x20) == exp_letter) {
        // The exponent is gathered apart and joined only if it has a digit, so 1e+ reads as 1 with
        // the e and the + consumed. Its letter is stored in lower case, which the search for e-
        // and p- below relies on.
        std::string exp(1, static_cast<char>(exp_letter));
        in.next();
        budget.take();
        if (budget.ok() && (in.peek() == '+' || in.peek() == '-')) {
            exp += static_cast<char>(in.next());
            budget.take();
        }
        bool exp_digit = false;
        while (budget.ok() && digit_value(in.peek()) < 10) {
            exp += static_cast<char>(in.next());
            budget.take();
            exp_digit = true;
        }
        if (exp_digit) text += exp;
    }
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves v alone here; the text was a valid number beyond double.
        const bool tiny = text.find("e-") != std::string::npos || text.find("p-") != std::string::npos;
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc()) {
        return false;
    }
    // The sign was kept out of text and is applied here, so -0 gives a negative zero.
    out = negative ? -v : v;
    return true;
}

// Reads one character of a text field, decoding the "#" escapes when asked. -1 at the end.
int text_char(In& in, bool decode, Budget& raw) {
    const int c = in.next();
    raw.take();
    if (!decode || c != '\\') return c;
    const int e = in.peek();
    if (e < 0) return c;
    switch (e) {
    case 'a': in.next(); return 7;
    case 'b': in.next(); return 8;
    case 't': in.next(); return 9;
    case 'n': in.next(); return 10;
    case 'v': in.next(); return 11;
    case 'f': in.next(); return 12;
    case 'r': in.next(); return 13;
    case 'x': {
        in.next();
        int v = 0;
        // At most two digits are taken, as many as the output side writes, so \x4142 gives the
        // character 65 and then the characters 4 and 2.
        for (int i = 0; i < 2 && digit_value(in.peek()) < 16; ++i) v = v * 16 + digit_value(in.next());
        return v;
    }
    default:
        if (e >= '0' && e <= '7') {
            int v = 0;
            for (int i = 0; i < 3 && in.peek() >= '0' && in.peek() <= '7'; ++i) v = v * 8 + (in.next() - '0');
            // Three octal digits can reach 511, so the mask keeps one byte: \101 is 65 and \777 is
            // 255.
            return v & 0xFF;
        }
        // Another character after the backslash stands for itself, which is how a doubled
        // backslash becomes one.
        return in.next();
    }
}

}  // namespace

int scan(const QEngLocale& loc, const Parsed& p, Source& src) {
    In in(src);
    int assigned = 0;
    // Used where the input has ended. A mismatch returns the plain count instead, so the caller
    // can tell 0, wrong input, from -1, no input.
    auto at_end_result = [&] { return assigned == 0 ? -1 : assigned; };
    for (const Piece& piece : p.pieces) {
        for (char fc : piece.literal) {
            const unsigned char c = static_cast<unsigned char>(fc);
            if (In::is_space(c)) {
                in.skip_space();
                continue;
            }
            if (in.peek() < 0) return at_end_result();
            if (in.peek() != c) return assigned;
            in.next();
        }
        if (!piece.has_directive) break;
        const Directive& d = piece.d;
        // Without a slot the target is null; the field is still read and the store steps skip it.
        void* target = d.value_slot >= 0 ? p.slots[static_cast<std::size_t>(d.value_slot)].p : nullptr;
        const bool store = !(d.flags & flag_suppress);
        // Handled before the test for the end of input, so n also works after the last byte.
        if (d.conv == 'n') {
            if (store) store_integer(target, d.size, static_cast<unsigned long long>(in.consumed()), true);
            continue;
        }
        // Conversions that skip white space do so first, so blank input counts as ended.
        if (d.conv != 'c' && d.conv != '[' && d.conv != '%') in.skip_space();
        if (in.peek() < 0) return at_end_result();
        int base_override = d.base;
        if (d.base_slot >= 0) {
            const long long b = p.slots[static_cast<std::size_t>(d.base_slot)].i;
            base_override = (b >= 2 && b <= 36) ? static_cast<int>(b) : 0;
        }
        switch (d.conv) {
        case '%':
            if (in.peek() != '%') return assigned;
            in.next();
            continue;
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
            int base = 10;
            if (d.conv == 'o') base = 8;
            else if (d.conv == 'x' || d.conv == 'X') base = 16;
            else if ((d.conv == 'i' || d.conv == 'u') && base_override != 0) base = base_override;
            // u takes a sign as well, so -1 stores the largest value of the unsigned target type.
            // The last argument of store_integer just picks the type written.
            const bool is_signed = d.conv == 'd' || d.conv == 'i' || d.conv == 'u';
            unsigned long long v = 0;
            if (!read_integer(in, d, base, is_signed, v)) return assigned;
            if (store) store_integer(target, d.size, v, d.conv == 'd' || d.conv == 'i');
            break;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
            double v = 0;
            if (!read_float(in, loc, d, v)) return assigned;
            if (store && target != nullptr) store_as(target, v);
            break;
        }
        case 'c': {
            // One character by default, with white space counted as input and no terminator added.
            // Input that ends early still succeeds if at least one character was read.
            Budget field(d.width < 0 ? 1 : d.width);
            Budget raw(-1);
            char* out = static_cast<char*>(target);
            long long n = 0;
            while (field.ok() && in.peek() >= 0) {
                const int c = text_char(in, (d.flags & flag_alt) != 0, raw);
                if (store && out != nullptr) out[n] = static_cast<char>(c);
                ++n;
                field.take();
            }
            if (n == 0) return assigned;
            break;
        }
        case 's': {
            in.skip_space();
            // The width counts decoded characters, so \x41 uses one place, while raw has no limit.
            // The target needs room for the field and the closing zero.
            Budget field(d.width);
            Budget raw(-1);
            char* out = static_cast<char*>(target);
            long long n = 0;
            // White space is looked for in the undecoded byte, so the escape \n puts a newline
            // into the text without ending it.
            while (field.ok() && in.peek() >= 0 && !In::is_space(in.peek())) {
                const int c = text_char(in, (d.flags & flag_alt) != 0, raw);
                if (store && out != nullptr) out[n] = static_cast<char>(c);
                ++n;
                field.take();
            }
            if (n == 0) return assigned;
            if (store && out != nullptr) out[n] = 0;
            break;
        }
        case '[': {
            Budget field(d.width);
            char* out = static_cast<char*>(target);
            long long n = 0;
            // The end is tested before the set, because the negative end value cast to unsigned
            // char would pass for a real byte, 255 in the case of -1.
            while (field.ok() && in.peek() >= 0 && d.set.test(static_cast<unsigned char>(in.peek()))) {
                const int c = in.next();
                if (store && out != nullptr) out[n] = static_cast<char>(c);
                ++n;
                field.take();
            }
            if (n == 0) return assigned;
            if (store && out != nullptr) out[n] = 0;
            break;
        }
        case 'p': {
            in.skip_space();
            void* v = nullptr;
            // Reads back the (nil) that print writes for a null pointer, in either letter case.
            // For an address the 0x is optional.
            if (in.peek() == '(') {
                Budget b(-1);
                std::string text;
                in.next();
                if (!match_word(in, b, "nil)", text)) return assigned;
            } else {
                Budget budget(d.width);
                if (in.peek() == '0') {
                    in.next();
                    budget.take();
                    if ((in.peek() | 0x20) == 'x') {
                        in.next();
                        budget.take();
                    }
                }
                std::uintptr_t u = 0;
                while (budget.ok() && digit_value(in.peek()) < 16) {
                    u = u * 16 + static_cast<unsigned>(digit_value(in.next()));
                    budget.take();
                }
                v = reinterpret_cast<void*>(u);
            }
            if (store && target != nullptr) store_as(target, v);
            break;
        }
        default:
            return assigned;
        }
        // Reached when a conversion leaves the switch by break. % and n use continue and so do not
        // count, but a conversion with a null target does.
        if (store) ++assigned;
    }
    return assigned;
}

}  // namespace imgforge::format
