// The output driver of the engine's formatting core: integers in any base from 2 to 36,
// floating numbers with the locale record's decimal point, characters and texts with
// optional escapes, pointers and counts.
//
// Base-10 floating numbers are made by std::to_chars, which rounds exactly as the C
// library's formatted output does and never looks at the process locale; the other bases
// use the engine's own digit loop (half a unit of the last digit added, then truncated).
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "core/text/format.h"

namespace imgforge::format {
namespace {

// Turns a parsed format and its filled argument slots into bytes on a Sink. print walks the pieces
// in order, copies each literal, resolves any width, precision or base taken from a slot, and
// hands the value to an integer, float or text routine. Numbers are built as a body and a separate
// prefix so that emit_field can put zeros between them; characters, pointers and non-null texts go
// to emit_text, which pads with spaces. One Out serves a whole print call, and its running count
// supplies both the n conversion and the return value.
constexpr char lower_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char upper_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Bytes written to the sink around this class would be missing from the n conversion and from
// print's result.
class Out {
public:
    explicit Out(Sink& sink) : sink_(sink) {}
    void put(char c) {
        sink_.put(c);
        ++count_;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
    void pad(long long n, char c) {
        for (long long i = 0; i < n; ++i) put(c);
    }
    long long count() const { return count_; }

private:
    Sink& sink_;
    long long count_ = 0;
};

// Writes prefix (sign, base prefix), then body, justified in width.
void emit_field(Out& out, std::string_view prefix, std::string_view body, int width,
                unsigned flags, bool zero_pad) {
    const long long len = static_cast<long long>(prefix.size() + body.size());
    const long long fill = width > len ? width - len : 0;
    // Left justification is tested first, so zero_pad has no effect with it. With zero_pad, prefix
    // "0x", body "ff" and width 8 give 0x0000ff.
    if (flags & flag_minus) {
        out.put(prefix);
        out.put(body);
        out.pad(fill, ' ');
    } else if (zero_pad) {
        out.put(prefix);
        out.pad(fill, '0');
        out.put(body);
    } else {
        out.pad(fill, ' ');
        out.put(prefix);
        out.put(body);
    }
}

// Takes digits from the low end into buf, then copies them out in reverse. 64 places hold a 64-bit
// value in base 2, the longest case, and the tables have 36 digits, so base must lie in 2 to 36.
std::string digits_of(unsigned long long v, int base, bool upper) {
    const char* table = upper ? upper_digits : lower_digits;
    char buf[64];
    int n = 0;
    do {
        buf[n++] = table[v % static_cast<unsigned>(base)];
        v /= static_cast<unsigned>(base);
    } while (v != 0);
    std::string s;
    while (n > 0) s += buf[--n];
    return s;
}

void print_integer(Out& out, const Directive& d, const Slot& v, int width, int precision) {
    const bool is_signed = d.conv == 'd' || d.conv == 'i';
    // A base set in the directive counts for i and u alone; d stays decimal whatever d.base holds.
    int base = 10;
    if (d.conv == 'o') base = 8;
    else if (d.conv == 'x' || d.conv == 'X') base = 16;
    else if ((d.conv == 'i' || d.conv == 'u') && d.base != 0) base = d.base;
    bool negative = false;
    unsigned long long mag = v.u;
    if (is_signed && v.i < 0) {
        negative = true;
        // Negating in unsigned arithmetic also works for the lowest long long, whose magnitude
        // does not fit the signed type.
        mag = 0ull - static_cast<unsigned long long>(v.i);
    }
    std::string body;
    // Zero with an explicit precision of 0 has no digits, unless the octal alternative form below
    // puts a 0 back.
    if (!(mag == 0 && precision == 0)) body = digits_of(mag, base, d.conv == 'X');
    if (precision > 0 && static_cast<int>(body.size()) < precision)
        body.insert(0, static_cast<std::size_t>(precision) - body.size(), '0');
    std::string prefix;
    if (negative) prefix = "-";
    else if (is_signed && (d.flags & flag_plus)) prefix = "+";
    else if (is_signed && (d.flags & flag_space)) prefix = " ";
    // The octal 0 is a digit of the body, added only when precision has not already put one in
    // front. The other marks join the prefix after the sign, ahead of any zero padding, and a zero
    // value gets neither.
    if (d.flags & flag_alt) {
        if (base == 8 && (body.empty() || body[0] != '0')) body.insert(0, 1, '0');
        else if (base == 16 && mag != 0) prefix += d.conv == 'X' ? "0X" : "0x";
        else if (base == 2 && mag != 0) prefix += "0b";
    }
    // An explicit precision turns the zero flag off: 42 with width 6, precision 4 and that flag
    // prints as two spaces and 0042.
    const bool zero_pad = (d.flags & flag_zero) && !(d.flags & flag_minus) && precision < 0;
    emit_field(out, prefix, body, width, d.flags, zero_pad);
}

// Digits of a finite non-negative value in a base other than 10, in the fixed (f) or
// exponent (e) form with precision fraction digits. exponent_out receives the exponent.
std::string other_base_digits(double v, int base, int precision, bool exponent_form,
                              bool upper, int* exponent_out) {
    const char* table = upper ? upper_digits : lower_digits;
    const double b = base;
    int exponent = 0;
    if (exponent_form && v != 0) {
        // A first guess, checked through m, which must be at least 1 and below b. If 8 in base 2
        // were guessed as 2, m would be 2, and the exponent would go up to 3.
        exponent = static_cast<int>(std::floor(std::log(v) / std::log(b)));
        double m = v / std::pow(b, exponent);
        // log() may miss by one near exact powers
        if (m >= b) {
            ++exponent;
        } else if (m < 1) {
            --exponent;
        }
        v = v / std::pow(b, exponent);
        v += 0.5 * std::pow(b, -precision);
        // Rounding can carry into a new leading digit. In base 2 with precision 1, 1.9375 plus
        // 0.25 is 2.1875, which becomes 1.09375 with the exponent raised by one.
        if (v >= b) {
            v /= b;
            ++exponent;
        }
    } else {
        // Zero in the exponent form comes here too, as it has no finite logarithm; the half unit
        // stays below the last digit, so it prints as zeros.
        v += 0.5 * std::pow(b, -precision);
    }
    double ip = std::floor(v);
    double frac = v - ip;
    std::string int_digits;
    if (ip == 0) int_digits = "0";
    // Bounded: a double below 2^1024 has at most 1024 digits in base 2.
    while (ip >= 1 && int_digits.size() < 1100) {
        const double q = std::floor(ip / b);
        const int digit = static_cast<int>(ip - q * b);
        int_digits.insert(int_digits.begin(), table[digit < 0 ? 0 : digit >= base ? base - 1 : digit]);
        ip = q;
    }
    std::string s = int_digits;
    if (precision > 0) {
        s += '.';
        for (int i = 0; i < precision; ++i) {
            frac *= b;
            int digit = static_cast<int>(std::floor(frac));
            if (digit >= base) digit = base - 1;
            frac -= digit;
            s += table[digit];
        }
    }
    *exponent_out = exponent;
    return s;
}

// The exponent is written in decimal whatever the base of the digits, with a sign and at least two
// digits: 4 with p gives p+04.
std::string exponent_text(int e, char letter) {
    std::string s(1, letter);
    s += e < 0 ? '-' : '+';
    const unsigned mag = e < 0 ? 0u - static_cast<unsigned>(e) : static_cast<unsigned>(e);
    std::string digits = std::to_string(mag);
    if (digits.size() < 2) digits.insert(0, 1, '0');
    return s + digits;
}

// The body of a finite non-negative value with '.' as the decimal point.
std::string float_body(double v, char conv, int precision, int base, bool alt) {
    const bool upper = conv == 'E' || conv == 'G' || conv == 'F';
    const char lc = static_cast<char>(conv | 0x20);
    const char exp_letter = base == 16 ? (upper ? 'P' : 'p') : (upper ? 'E' : 'e');
    std::string s;
    bool general = lc == 'g';
    if (base == 10) {
        // The 400 covers the up to 309 integer digits of a double, the point, an exponent and the
        // few extra fraction digits that g can ask for in the fixed form.
        std::vector<char> buf(static_cast<std::size_t>(precision) + 400);
        auto run = [&](std::chars_format f, int prec) {
            auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, f, prec);
            return std::string(buf.data(), r.ptr);
        };
        if (lc == 'f') {
            s = run(std::chars_format::fixed, precision);
        } else if (lc == 'e') {
            s = run(std::chars_format::scientific, precision);
        } else {
            // ISO C 7.21.6.1: P significant digits; fixed form when -4 <= X < P, where X
            // is the exponent the e form would have.
            const int p = precision == 0 ? 1 : precision;
            // The exponent is read from text already rounded to P digits, since rounding can raise
            // it: 999999.5 with P 6 gives 1.00000e+06, so x is 6 and the exponent form is chosen.
            std::string e = run(std::chars_format::scientific, p - 1);
            const int x = std::atoi(e.c_str() + e.find('e') + 1);
            // Both forms carry P significant digits. For 0.0001234 and P 6, x is -4, so 9 fraction
            // digits give 0.000123400, trimmed below to 0.0001234.
            s = (x < p && x >= -4) ? run(std::chars_format::fixed, p - 1 - x)
                                   : run(std::chars_format::scientific, p - 1);
        }
        if (upper) {
            const auto at = s.find('e');
            if (at != std::string::npos) s[at] = 'E';
        }
    } else {
        int e = 0;
        if (lc == 'f') {
            s = other_base_digits(v, base, precision, false, upper, &e);
        } else {
            const bool exp_form_wanted = lc == 'e';
            int p = precision;
            bool use_exp = exp_form_wanted;
            if (general) {
                p = precision == 0 ? 1 : precision;
                // A trial run for the rounded exponent alone; its text is dropped. With base 2,
                // precision 4 and the value 5, e is 2, so p becomes 1 and the digits are 101.0,
                // later trimmed to 101.
                other_base_digits(v, base, p - 1, true, upper, &e);
                use_exp = !(e < p && e >= -4);
                p = use_exp ? p - 1 : p - 1 - e;
            }
            s = other_base_digits(v, base, p, use_exp, upper, &e);
            // In base 16 the exponent counts powers of two, as the input side reads it.
            if (use_exp) s += exponent_text(base == 16 ? e * 4 : e, exp_letter);
        }
    }
    const auto exp_at = [&] {
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i] == exp_letter) return i;
        return s.size();
    };
    // Trailing zeros of the fraction go, and the point too if nothing follows it: 1.50000e+10
    // becomes 1.5e+10. Without the test for a point, 100 would lose its zeros.
    if (general && !alt) {
        std::size_t ep = exp_at();
        if (s.find('.') != std::string::npos && s.find('.') < ep) {
            std::size_t end = ep;
            while (end > 0 && s[end - 1] == '0') --end;
            if (end > 0 && s[end - 1] == '.') --end;
            s.erase(end, ep - end);
        }
    }
    if (alt && s.find('.') == std::string::npos) s.insert(exp_at(), 1, '.');
    return s;
}

void print_float(Out& out, const QEngLocale& loc, const Directive& d, double v, int width,
                 int precision) {
    const bool upper = d.conv == 'E' || d.conv == 'G' || d.conv == 'F';
    // The sign bit decides, so -0.0 prints with a minus. The body is later made from the absolute
    // value, and NaN drops the prefix altogether.
    std::string prefix;
    if (std::signbit(v) && !std::isnan(v)) prefix = "-";
    else if (d.flags & flag_plus) prefix = "+";
    else if (d.flags & flag_space) prefix = " ";
    if (std::isnan(v) || std::isinf(v)) {
        if (std::isnan(v)) prefix.clear();
        emit_field(out, prefix, std::isnan(v) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"),
                   width, d.flags, false);
        return;
    }
    const int base = d.base != 0 ? d.base : 10;
    std::string body = float_body(std::fabs(v), d.conv, precision < 0 ? 6 : precision, base,
                                  (d.flags & flag_alt) != 0);
    const char* point = loc.decimalPoint != nullptr ? loc.decimalPoint : ".";
    // The locale's point goes in before emit_field measures the body, so a point of several bytes
    // uses up that many places of the width.
    const auto dot = body.find('.');
    if (dot != std::string::npos) body.replace(dot, 1, point);
    emit_field(out, prefix, body, width, d.flags, (d.flags & flag_zero) && !(d.flags & flag_minus));
}

// Appends c as the "#" form writes it.
void escaped(std::string& s, unsigned char c) {
    static const char names[] = "abtnvfr";
    if (c >= 7 && c <= 13) {
        s += '\\';
        s += names[c - 7];
    } else if (c == '\\') {
        s += "\\\\";
    } else if (c < 32 || c > 126) {
        // Two digits are written each time, so 1 gives \x01 and a digit that follows in the text
        // is not read back as part of the escape.
        s += "\\x";
        s += lower_digits[c >> 4];
        s += lower_digits[c & 15];
    } else {
        s += static_cast<char>(c);
    }
}

// Justifies text whose taken length (before escaping) is taken_len.
void emit_text(Out& out, std::string_view text, std::size_t taken_len, int width, unsigned flags) {
    // A text of a and a newline in width 5 gets 3 spaces, although its escaped form is three
    // characters long.
    const long long fill = width > static_cast<long long>(taken_len)
                               ? width - static_cast<long long>(taken_len) : 0;
    if (!(flags & flag_minus)) out.pad(fill, ' ');
    out.put(text);
    if (flags & flag_minus) out.pad(fill, ' ');
}

void store_count(const Slot& target, long long count) {
    if (target.p == nullptr) return;
    switch (target.size) {
    case Size::h:
    case Size::hh: *static_cast<short*>(target.p) = static_cast<short>(count); break;
    case Size::l: *static_cast<long*>(target.p) = static_cast<long>(count); break;
    case Size::ll: *static_cast<long long*>(target.p) = count; break;
    default: *static_cast<int*>(target.p) = static_cast<int>(count > INT_MAX ? INT_MAX : count); break;
    }
}

}  // namespace

// The slots must be filled beforehand. Width, precision and base indexes are tested for being
// negative, but value_slot is used as it stands by conversions other than %.
long long print(const QEngLocale& loc, const Parsed& p, Sink& sink) {
    Out out(sink);
    for (const Piece& piece : p.pieces) {
        out.put(piece.literal);
        if (!piece.has_directive) continue;
        const Directive& d = piece.d;
        if (d.conv == '%') {
            out.put('%');
            continue;
        }
        // A copy, because p is const and a minus flag or base taken from a slot must hold for this
        // one output only.
        Directive dd = d;
        int width = d.width;
        int precision = d.precision;
        if (d.width_slot >= 0) {
            const long long w = p.slots[static_cast<std::size_t>(d.width_slot)].i;
            // A negative width from a slot means left justification in its magnitude: -8 sets
            // flag_minus and a width of 8.
            if (w < 0) dd.flags |= flag_minus;
            const long long mag = w < 0 ? -w : w;
            width = mag > (1 << 24) ? (1 << 24) : static_cast<int>(mag);
        }
        if (d.precision_slot >= 0) {
            const long long v = p.slots[static_cast<std::size_t>(d.precision_slot)].i;
            precision = v < 0 ? -1 : v > (1 << 24) ? (1 << 24) : static_cast<int>(v);
        }
        if (d.base_slot >= 0) {
            const long long b = p.slots[static_cast<std::size_t>(d.base_slot)].i;
            // A base from the list outside 2..36 falls back to the conversion's own.
            dd.base = (b >= 2 && b <= 36) ? static_cast<int>(b) : 0;
        }
        const Slot& v = p.slots[static_cast<std::size_t>(d.value_slot)];
        switch (d.conv) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
            print_integer(out, dd, v, width, precision);
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
            print_float(out, loc, dd, v.d, width, precision);
            break;
        case 'c': {
            const unsigned char c = static_cast<unsigned char>(v.i);
            std::string s;
            if (dd.flags & flag_alt) escaped(s, c);
            else s += static_cast<char>(c);
            emit_text(out, s, 1, width, dd.flags);
            break;
        }
        case 's': {
            if (v.s == nullptr) {
                out.put("(nil)");
                break;
            }
            // The precision is tested before v.s[n] is read, so a text without a terminator can be
            // printed if the precision does not exceed its length.
            std::size_t n = 0;
            while ((precision < 0 || n < static_cast<std::size_t>(precision)) && v.s[n] != 0) ++n;
            if (dd.flags & flag_alt) {
                std::string s;
                for (std::size_t i = 0; i < n; ++i) escaped(s, static_cast<unsigned char>(v.s[i]));
                emit_text(out, s, n, width, dd.flags);
            } else {
                emit_text(out, std::string_view(v.s, n), n, width, dd.flags);
            }
            break;
        }
        case 'p': {
            if (v.p == nullptr) {
                emit_text(out, "(nil)", 5, width, dd.flags);
                break;
            }
            // A word's worth of digits: the whole address, never a truncated one.
            std::string s = digits_of(reinterpret_cast<std::uintptr_t>(v.p), 16, false);
            s.insert(0, sizeof(void*) * 2 - s.size(), '0');
            s.insert(0, "0x");
            emit_text(out, s, s.size(), width, dd.flags);
            break;
        }
        case 'n':
            // The count includes the literals and padding put out so far in this call.
            store_count(v, out.count());
            break;
        default:
            break;
        }
    }
    return out.count();
}

}  // namespace imgforge::format
