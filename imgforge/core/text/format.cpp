// The directive parser and argument fetching of the engine's formatted input and output.
// A format is parsed completely before any argument is taken, so an invalid format never
// runs a directive with arguments it did not fetch.
#include "core/text/format.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/messages.h"
#include "qeng_format.h"

namespace imgforge::format {
namespace {

// Widths, precisions and bases larger than this are refused rather than overflowing.
constexpr int max_number = 1 << 24;

// A percent sign is missing here on purpose of the grammar: parse handles "%%" before it looks for
// modifiers, so "%5%" reaches the default case of its switch and is refused.
bool is_conversion(char c, Direction dir) {
    switch (c) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
    case 'c': case 's': case 'p': case 'n':
        return true;
    case '[':
        return dir == Direction::input;
    default:
        return false;
    }
}

// On input the argument is the address to store to, whatever the letter. On output the default
// case is reached only by the e, f and g letters, because parse calls this after is_conversion has
// accepted the letter and "[" is not accepted there.
SlotKind value_kind(char conv, Direction dir) {
    if (dir == Direction::input) return SlotKind::target;
    switch (conv) {
    case 'd': case 'i': return SlotKind::sint;
    case 'u': case 'o': case 'x': case 'X': return SlotKind::uint;
    case 'c': return SlotKind::character;
    case 's': return SlotKind::text;
    case 'p': return SlotKind::pointer;
    case 'n': return SlotKind::target;
    default: return SlotKind::real;
    }
}

// Parses the scan set after "[" up to its "]". Returns the position after "]", or null.
const char* parse_set(const char* p, Directive& d) {
    bool invert = false;
    if (*p == '^') {
        invert = true;
        ++p;
    }
    std::bitset<256> set;
    // Remembers where the members start, after an optional "^", so that a "]" in first place is a
    // member and not the end. "[]a]" gives the set of "]" and "a".
    const char* first = p;
    for (;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // The format ended before a closing "]", which makes the whole format invalid.
        if (c == 0) return nullptr;
        if (c == ']' && p != first) break;
        // A "-" makes a range only between two members. In "[a-]" the "-" stands before the
        // closing bracket, so "a" and "-" are added singly. p[2] is read only after p[1] proved to
        // be "-", so the test does not look past the terminator.
        if (p[1] == '-' && p[2] != ']' && p[2] != 0 && c != '-' ) {
            const unsigned char end = static_cast<unsigned char>(p[2]);
            if (end < c) return nullptr;
            // The counter is wider than a byte, so a range ending at 255 still ends the loop.
            for (unsigned v = c; v <= end; ++v) set.set(v);
            // Leaves p on the last character of the range, and the loop's own step moves past it.
            // For "a-c" p goes from "a" to "c", so "c" cannot start another range.
            p += 2;
        } else {
            set.set(c);
        }
    }
    // The inversion covers all 256 byte values, including 0, which cannot be written as a member.
    d.set = invert ? ~set : set;
    return p + 1;
}

}  // namespace

// Splits the format into pieces and numbers the arguments they need. The literals are views into
// format, so that string must outlive out. After a false return out may hold the pieces and slots
// found so far and must not be run.
bool parse(const char* format, Direction dir, Parsed& out) {
    out.pieces.clear();
    out.slots.clear();
    if (format == nullptr) return false;
    const char* p = format;
    const char* lit = p;
    // Adds a slot and returns its index, or -1 once 64 are taken. Directives keep indexes rather
    // than pointers because the vector may move its elements as it grows. The order of the calls
    // is the order in which fetch takes the arguments.
    auto take_slot = [&](SlotKind kind, Size size) -> int {
        if (out.slots.size() >= max_slots) return -1;
        Slot s;
        s.kind = kind;
        s.size = size;
        out.slots.push_back(s);
        return static_cast<int>(out.slots.size() - 1);
    };
    while (*p != 0) {
        if (*p != '%') {
            ++p;
            continue;
        }
        Piece piece;
        // The text since the last directive, which is empty when two directives touch.
        piece.literal = std::string_view(lit, static_cast<std::size_t>(p - lit));
        piece.has_directive = true;
        Directive& d = piece.d;
        ++p;
        if (*p == '%') {
            // No slot is taken, so "%%" consumes no argument.
            d.conv = '%';
            ++p;
            out.pieces.push_back(piece);
            lit = p;
            continue;
        }
        // 0: width, 1: precision, 2: base; the number a digit run adds to.
        int phase = 0;
        // Tells a digit that continues a number from one that starts a new one. It is also what
        // separates the zero flag from a zero inside the width.
        bool in_digits = false;
        int h_count = 0, l_count = 0;
        for (;; ++p) {
            const char c = *p;
            // The format ended inside a directive, as in "%5".
            if (c == 0) return false;
            if (is_conversion(c, dir)) break;
            const bool digit = c >= '0' && c <= '9';
            // A zero that does not continue a width is a flag: "%08d" sets flag_zero and then
            // width 8, while in "%10d" the zero follows the 1 and the width is 10. After a "." a
            // zero is an ordinary digit.
            if (c == '0' && phase == 0 && !in_digits) {
                d.flags |= flag_zero;
                continue;
            }
            if (digit) {
                int& target = phase == 0 ? d.width : phase == 1 ? d.precision : d.base;
                // A new run of digits replaces the earlier value, including the -1 that means
                // none. In "%5-3d" the "-" ends the first run, so the width becomes 3.
                if (!in_digits || target < 0) target = 0;
                target = target * 10 + (c - '0');
                // Checked after each digit, so the number before a multiplication is at most
                // 16777216 and the product plus a digit still fits in an int.
                if (target > max_number) return false;
                in_digits = true;
                continue;
            }
            in_digits = false;
            switch (c) {
            case ' ': d.flags |= flag_space; break;
            case '+': d.flags |= flag_plus; break;
            case '-': d.flags |= flag_minus; break;
            case '#': d.flags |= flag_alt; break;
            case '*':
                // On input a "*" before any "." means match without storing and takes no argument.
                // Elsewhere it takes an int argument for the number of the current phase.
                if (phase == 0 && dir == Direction::input) {
                    d.flags |= flag_suppress;
                } else {
                    // The slot is taken as soon as the "*" is read, ahead of the value's own.
                    // "%*.*f" therefore uses slot 0 for the width, 1 for the precision and 2 for
                    // the value.
                    const int slot = take_slot(SlotKind::star, Size::none);
                    if (slot < 0) return false;
                    (phase == 0 ? d.width_slot : phase == 1 ? d.precision_slot : d.base_slot) = slot;
                }
                break;
            case '.':
                // The second "." opens the base, and a third is refused. "%..16d" has base 16 and
                // keeps precision -1, while "%.3.16d" has precision 3 and base 16.
                if (phase == 2) return false;
                ++phase;
                // "." alone is precision 0, unless a base follows at once.
                if (phase == 1 && p[1] != '.') d.precision = 0;
                break;
            case 'h':
                // Rejects a third "h" and any mix with "l" or "L", so at most one size is in force
                // when the slot is made.
                if (++h_count > 2 || l_count > 0 || d.size == Size::L) return false;
                d.size = h_count == 1 ? Size::h : Size::hh;
                break;
            case 'l':
                if (++l_count > 2 || h_count > 0 || d.size == Size::L) return false;
                d.size = l_count == 1 ? Size::l : Size::ll;
                break;
            case 'L':
                if (d.size != Size::none) return false;
                d.size = Size::L;
                break;
            default:
                return false;
            }
        }
        // The loop stopped on the conversion letter without consuming it. After this step p is at
        // the text that follows or, for "[", at the first character of the set.
        d.conv = *p++;
        // Zero passes because it means the conversion's own base. A base given by "*" also leaves
        // zero here, since its value arrives only with fetch.
        if (d.base != 0 && (d.base < 2 || d.base > 36)) return false;
        if (d.conv == '[') {
            p = parse_set(p, d);
            if (p == nullptr) return false;
        }
        // A suppressed directive keeps value_slot at -1 and adds no slot, so fetch takes nothing
        // for it. It is still refused when 64 slots are already in use.
        if (!(d.flags & flag_suppress)) {
            d.value_slot = take_slot(value_kind(d.conv, dir), d.size);
            if (d.value_slot < 0) return false;
        } else if (out.slots.size() >= max_slots) {
            return false;  // a suppressed directive still takes its place in the table
        }
        out.pieces.push_back(piece);
        lit = p;
    }
    // The closing piece is added even when its text is empty, so the last piece has no directive.
    // "a%db" gives "a" with the directive, then "b".
    Piece tail;
    tail.literal = std::string_view(lit, static_cast<std::size_t>(p - lit));
    out.pieces.push_back(tail);
    return true;
}

// Fills the slots from the first to the last, so the caller's arguments must follow the order
// parse gave them, with the int of a "*" before the value it belongs to. Slots before a null
// reference are already filled when this returns false.
bool fetch(Parsed& p, Args args) {
    std::size_t ref = 0;
    for (Slot& s : p.slots) {
        if (args.va != nullptr) {
            // A reference, so each va_arg advances the list that args points to.
            va_list& ap = *args.va;
            switch (s.kind) {
            case SlotKind::star:
            case SlotKind::character:
                // A char passed through a variable argument list arrives as an int, so it must be
                // read as one.
                s.i = va_arg(ap, int);
                break;
            case SlotKind::sint:
                if (s.size == Size::l) s.i = va_arg(ap, long);
                else if (s.size == Size::ll) s.i = va_arg(ap, long long);
                else s.i = va_arg(ap, int);
                // Short types arrive promoted to int and are cut back here. Both h and hh keep 16
                // bits: 65537 becomes 1, and 300 stays 300.
                if (s.size == Size::h || s.size == Size::hh) s.i = static_cast<short>(s.i);
                break;
            case SlotKind::uint:
                if (s.size == Size::l) s.u = va_arg(ap, unsigned long);
                else if (s.size == Size::ll) s.u = va_arg(ap, unsigned long long);
                else s.u = va_arg(ap, unsigned int);
                // The unsigned counterpart: an argument of 65537 becomes 1, and one with all bits
                // set becomes 65535.
                if (s.size == Size::h || s.size == Size::hh) s.u = static_cast<unsigned short>(s.u);
                break;
            case SlotKind::real:
                // A long double must be taken with its own type or the following arguments would
                // be misread. The slot stores a double, so extra precision is dropped here.
                if (s.size == Size::L) s.d = static_cast<double>(va_arg(ap, long double));
                else s.d = va_arg(ap, double);
                break;
            case SlotKind::text:
                // Only the pointer is kept, so the text must stay valid until print has run.
                s.s = va_arg(ap, const char*);
                break;
            case SlotKind::pointer:
            case SlotKind::target:
                s.p = va_arg(ap, void*);
                break;
            }
            continue;
        }
        // Entry n of the array belongs to slot n, "*" slots included, because the index advances
        // once per slot.
        void* r = args.refs == nullptr ? nullptr : args.refs[ref];
        ++ref;
        switch (s.kind) {
        case SlotKind::star:
            if (r == nullptr) return false;
            s.i = *static_cast<const int*>(r);
            break;
        case SlotKind::character:
            if (r == nullptr) return false;
            // The reference must point to a whole int, not to a single char.
            s.i = *static_cast<const int*>(r);
            break;
        case SlotKind::sint:
            if (r == nullptr) return false;
            // The reference is read with the exact type the size selects, and for hh that is a
            // short as for h.
            if (s.size == Size::h || s.size == Size::hh) s.i = *static_cast<const short*>(r);
            else if (s.size == Size::l) s.i = *static_cast<const long*>(r);
            else if (s.size == Size::ll) s.i = *static_cast<const long long*>(r);
            else s.i = *static_cast<const int*>(r);
            break;
        case SlotKind::uint:
            if (r == nullptr) return false;
            if (s.size == Size::h || s.size == Size::hh) s.u = *static_cast<const unsigned short*>(r);
            else if (s.size == Size::l) s.u = *static_cast<const unsigned long*>(r);
            else if (s.size == Size::ll) s.u = *static_cast<const unsigned long long*>(r);
            else s.u = *static_cast<const unsigned*>(r);
            break;
        case SlotKind::real:
            if (r == nullptr) return false;
            if (s.size == Size::L) s.d = static_cast<double>(*static_cast<const long double*>(r));
            else s.d = *static_cast<const double*>(r);
            break;
        case SlotKind::text:
            // The entry is the text itself, not the address of a pointer to it. A null is passed
            // on here instead of failing the fetch.
            s.s = static_cast<const char*>(r);
            break;
        case SlotKind::pointer:
        case SlotKind::target:
            // The entry is used as the value or the target address without being read through, so
            // a null does not fail here either.
            s.p = r;
            break;
        }
    }
    return true;
}

}  // namespace imgforge::format

// The exported front ends.

namespace imgforge::format {
namespace {

const QEngLocale& locale_or_engine(const QEngLocale* loc) {
    return loc != nullptr ? *loc : *QEngGetQEngineLocale();
}

// The count is a long long, so a longer output is reported as INT_MAX instead of wrapping to a
// negative result that would look like an error.
int clamp_result(long long n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Writes without a limit, so the buffer must have room for the whole output and its terminator.
// The terminator is written only by end, which has to follow print.
class StringSink final : public Sink {
public:
    explicit StringSink(char* buffer) : p_(buffer) {}
    void put(char c) override { *p_++ = c; }
    void end() { *p_ = 0; }

private:
    char* p_;
};

// Stores what fits and drops the rest. put reports nothing back, so the count from print includes
// the dropped characters: with size 4, "hello" leaves "hel" and a result of 5.
class BoundedSink final : public Sink {
public:
    BoundedSink(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    void put(char c) override {
        // Keeps the last byte free for the terminator. The size is tested against zero first
        // because size_ - 1 would wrap to a huge value.
        if (size_ > 0 && stored_ < size_ - 1) buffer_[stored_++] = c;
    }
    void end() {
        // With size 0 nothing is written, which is what allows a null buffer.
        if (size_ > 0) buffer_[stored_] = 0;
    }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t stored_ = 0;
};

// Hands each character to the stream in a write call of its own. A failure is only remembered,
// since put cannot stop print, and print_stream asks for it afterwards.
class StreamSink final : public Sink {
public:
    explicit StreamSink(QEngIO* io) : io_(io) {}
    void put(char c) override {
        if (io_->write == nullptr || io_->write(io_, &c, 1) != 1) failed_ = true;
    }
    bool failed() const { return failed_; }

private:
    QEngIO* io_;
    bool failed_ = false;
};

class StringSource final : public Source {
public:
    explicit StringSource(const char* text) : p_(text) {}
    // The cast keeps byte 255 apart from the -1 that marks the end. At the terminator the position
    // does not move, so further calls return -1 again.
    int get() override { return *p_ == 0 ? -1 : static_cast<unsigned char>(*p_++); }

private:
    const char* p_;
};

class StreamSource final : public Source {
public:
    explicit StreamSource(QEngIO* io) : io_(io) {}
    int get() override {
        unsigned char c = 0;
        // A stream without a read function and a read that does not deliver one byte both look
        // like the end of the input.
        if (io_->read == nullptr || io_->read(io_, &c, 1) != 1) return -1;
        return c;
    }
    // The byte read ahead goes back where the stream can seek; elsewhere it is lost.
    void give_back() override {
        if (io_->seek != nullptr) io_->seek(io_, -1, QENG_SEEK_CUR);
    }

private:
    QEngIO* io_;
};

// Parses and fetches; false for an invalid format or a null argument reference.
bool prepare(Parsed& p, const char* format, Direction dir, Args args) {
    return parse(format, dir, p) && fetch(p, args);
}

int print_string(const QEngLocale* loc, char* buffer, const char* format, Args args) noexcept {
    // This test has to come first, since the failure paths below write to the buffer.
    if (buffer == nullptr) return -1;
    return guarded(
        [&]() -> int {
            // Declared inside the guarded call because its vectors allocate, and an exception must
            // not leave this noexcept function.
            Parsed p;
            if (!prepare(p, format, Direction::output, args)) {
                *buffer = 0;
                return -1;
            }
            StringSink sink(buffer);
            const long long n = print(locale_or_engine(loc), p, sink);
            sink.end();
            return clamp_result(n);
        },
        [&](bool) -> int {
            *buffer = 0;
            // Text already written is given up: a zero in the first byte turns the buffer into an
            // empty string.
            return -1;
        });
}

int print_bounded(const QEngLocale* loc, char* buffer, std::size_t size, const char* format,
                  Args args) noexcept {
    // A null buffer is accepted with size 0, which lets a caller measure the output before
    // allocating room for it.
    if (buffer == nullptr && size != 0) return -1;
    // Lives outside the guarded call so that the failure path can reach it as well.
    BoundedSink sink(buffer, size);
    return guarded(
        [&]() -> int {
            Parsed p;
            if (!prepare(p, format, Direction::output, args)) {
                // Nothing has been stored yet, so an invalid format leaves an empty string when
                // the size allows one.
                sink.end();
                return -1;
            }
            const long long n = print(locale_or_engine(loc), p, sink);
            sink.end();
            return clamp_result(n);
        },
        [&](bool) -> int {
            // Unlike print_string, this keeps the characters stored before the failure and
            // terminates them.
            sink.end();
            return -1;
        });
}

int print_stream(const QEngLocale* loc, QEngIO* io, const char* format, Args args) noexcept {
    if (io == nullptr) return -1;
    return guard_or<int>(-1, [&]() -> int {
        Parsed p;
        if (!prepare(p, format, Direction::output, args)) return -1;
        StreamSink sink(io);
        const long long n = print(locale_or_engine(loc), p, sink);
        // A failed write replaces the count with 8, while -1 is returned for a null stream or a
        // format that could not be prepared. Characters written earlier stay in the stream.
        return sink.failed() ? 8 : clamp_result(n);
    });
}

// The result is the number of assignments. A null text, an unusable format and input that ends
// before the first assignment all give -1.
int scan_string(const QEngLocale* loc, const char* text, const char* format, Args args) noexcept {
    if (text == nullptr) return -1;
    return guard_or<int>(-1, [&]() -> int {
        Parsed p;
        if (!prepare(p, format, Direction::input, args)) return -1;
        StringSource src(text);
        return scan(locale_or_engine(loc), p, src);
    });
}

// Reads byte by byte from the stream's current position, so the next read continues where the scan
// stopped, apart from a byte read ahead that cannot be put back.
int scan_stream(const QEngLocale* loc, QEngIO* io, const char* format, Args args) noexcept {
    if (io == nullptr) return -1;
    return guard_or<int>(-1, [&]() -> int {
        Parsed p;
        if (!prepare(p, format, Direction::input, args)) return -1;
        StreamSource src(io);
        return scan(locale_or_engine(loc), p, src);
    });
}

// The list form: a copy of the caller's list, so the caller's stays usable.
template <class F>
int with_list(va_list ap, F&& f) {
    // The local copy is also needed for its type: where va_list is an array, the parameter has
    // decayed to a pointer and its address would not be a va_list*.
    va_list copy;
    va_copy(copy, ap);
    Args args;
    args.va = &copy;
    const int r = f(args);
    // Reached on each return from f, and the front ends passed in are noexcept, so the copy is not
    // left open.
    va_end(copy);
    return r;
}

// The array carries no length. The caller must supply an entry for each slot, those of "*"
// included.
Args refs(void* const* list) {
    Args a;
    a.refs = list;  // null: every reference counts as null
    return a;
}

}  // namespace
}  // namespace imgforge::format

using namespace imgforge::format;

// The variadic forms gather their list and pass it on to the list form.
#define IMGF_VARIADIC(call)       \
    va_list ap;                   \
    va_start(ap, format);         \
    const int r = call;           \
    va_end(ap);                   \
    return r

extern "C" {

// The pattern for the families below: the variadic form calls the list form, which copies the list
// and calls the shared front end, and the array form goes to that front end directly.
IMGFORGE_API int QEngIOVPrintfl(const QEngLocale* locale, QEngIO* io, const char* format, va_list args) {
    return with_list(args, [&](Args a) { return print_stream(locale, io, format, a); });
}
IMGFORGE_API int QEngIOVPrintf(QEngIO* io, const char* format, va_list args) {
    return QEngIOVPrintfl(nullptr, io, format, args);
}
// The macro declares ap and r and names the parameter format, so it has to be the whole body of a
// function whose last named parameter has that name.
IMGFORGE_API int QEngIOPrintfl(const QEngLocale* locale, QEngIO* io, const char* format, ...) {
    IMGF_VARIADIC(QEngIOVPrintfl(locale, io, format, ap));
}
IMGFORGE_API int QEngIOPrintf(QEngIO* io, const char* format, ...) {
    IMGF_VARIADIC(QEngIOVPrintfl(nullptr, io, format, ap));
}
// Each entry points to a value, except for text and pointers, where the entry is the value. "%*d"
// needs two entries, the width first.
IMGFORGE_API int QEngIOLPrintfl(const QEngLocale* locale, QEngIO* io, const char* format, void** args) {
    return print_stream(locale, io, format, refs(args));
}
IMGFORGE_API int QEngIOLPrintf(QEngIO* io, const char* format, void** args) {
    return print_stream(nullptr, io, format, refs(args));
}

IMGFORGE_API int QEngVSPrintfl(const QEngLocale* locale, char* buffer, const char* format, va_list args) {
    return with_list(args, [&](Args a) { return print_string(locale, buffer, format, a); });
}
IMGFORGE_API int QEngVSPrintf(char* buffer, const char* format, va_list args) {
    return QEngVSPrintfl(nullptr, buffer, format, args);
}
IMGFORGE_API int QEngSPrintfl(const QEngLocale* locale, char* buffer, const char* format, ...) {
    IMGF_VARIADIC(QEngVSPrintfl(locale, buffer, format, ap));
}
IMGFORGE_API int QEngSPrintf(char* buffer, const char* format, ...) {
    IMGF_VARIADIC(QEngVSPrintfl(nullptr, buffer, format, ap));
}
IMGFORGE_API int QEngLSPrintfl(const QEngLocale* locale, char* buffer, const char* format, void** args) {
    return print_string(locale, buffer, format, refs(args));
}
IMGFORGE_API int QEngLSPrintf(char* buffer, const char* format, void** args) {
    return print_string(nullptr, buffer, format, refs(args));
}

// Returns the full length even when the text was cut, so a result of size or more tells the caller
// that the buffer was too small.
IMGFORGE_API int QEngVSNPrintfl(const QEngLocale* locale, char* buffer, size_t size, const char* format,
                                va_list args) {
    return with_list(args, [&](Args a) { return print_bounded(locale, buffer, size, format, a); });
}
IMGFORGE_API int QEngVSNPrintf(char* buffer, size_t size, const char* format, va_list args) {
    return QEngVSNPrintfl(nullptr, buffer, size, format, args);
}
IMGFORGE_API int QEngSNPrintfl(const QEngLocale* locale, char* buffer, size_t size, const char* format, ...) {
    IMGF_VARIADIC(QEngVSNPrintfl(locale, buffer, size, format, ap));
}
IMGFORGE_API int QEngSNPrintf(char* buffer, size_t size, const char* format, ...) {
    IMGF_VARIADIC(QEngVSNPrintfl(nullptr, buffer, size, format, ap));
}
IMGFORGE_API int QEngLSNPrintfl(const QEngLocale* locale, char* buffer, size_t size, const char* format,
                                void** args) {
    return print_bounded(locale, buffer, size, format, refs(args));
}
IMGFORGE_API int QEngLSNPrintf(char* buffer, size_t size, const char* format, void** args) {
    return print_bounded(nullptr, buffer, size, format, refs(args));
}

IMGFORGE_API int QEngIOVScanfl(const QEngLocale* locale, QEngIO* io, const char* format, va_list args) {
    return with_list(args, [&](Args a) { return scan_stream(locale, io, format, a); });
}
IMGFORGE_API int QEngIOVScanf(QEngIO* io, const char* format, va_list args) {
    return QEngIOVScanfl(nullptr, io, format, args);
}
IMGFORGE_API int QEngIOScanfl(const QEngLocale* locale, QEngIO* io, const char* format, ...) {
    IMGF_VARIADIC(QEngIOVScanfl(locale, io, format, ap));
}
IMGFORGE_API int QEngIOScanf(QEngIO* io, const char* format, ...) {
    IMGF_VARIADIC(QEngIOVScanfl(nullptr, io, format, ap));
}
// Each entry is the address a conversion stores to. A directive suppressed with "*" has no entry,
// so "%*d %d" needs only one.
IMGFORGE_API int QEngIOLScanfl(const QEngLocale* locale, QEngIO* io, const char* format, void** targets) {
    return scan_stream(locale, io, format, refs(targets));
}
IMGFORGE_API int QEngIOLScanf(QEngIO* io, const char* format, void** targets) {
    return scan_stream(nullptr, io, format, refs(targets));
}

IMGFORGE_API int QEngVSScanfl(const QEngLocale* locale, const char* text, const char* format, va_list args) {
    return with_list(args, [&](Args a) { return scan_string(locale, text, format, a); });
}
IMGFORGE_API int QEngVSScanf(const char* text, const char* format, va_list args) {
    return QEngVSScanfl(nullptr, text, format, args);
}
IMGFORGE_API int QEngSScanfl(const QEngLocale* locale, const char* text, const char* format, ...) {
    IMGF_VARIADIC(QEngVSScanfl(locale, text, format, ap));
}
IMGFORGE_API int QEngSScanf(const char* text, const char* format, ...) {
    IMGF_VARIADIC(QEngVSScanfl(nullptr, text, format, ap));
}
IMGFORGE_API int QEngLSScanfl(const QEngLocale* locale, const char* text, const char* format, void** targets) {
    return scan_string(locale, text, format, refs(targets));
}
IMGFORGE_API int QEngLSScanf(const char* text, const char* format, void** targets) {
    return scan_string(nullptr, text, format, refs(targets));
}

// Formats with the C library and not with the parser above, so the base after a second "." is not
// available and no engine locale takes part.
IMGFORGE_API int Qioprintf(QEngIO* io, const char* format, ...) {
    if (io == nullptr || format == nullptr || io->write == nullptr) return -1;
    // Room for 4095 characters and the terminator. vsnprintf returns the length it would have
    // needed, so a result of 4096 already means that one character was cut, and nothing is written
    // then.
    char buffer[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    // Output that does not fit counts as a failed formatting, as with the runtime whose
    // bounded formatting returns -1 then.
    if (n >= static_cast<int>(sizeof buffer)) n = -1;
    // Empty output returns 0 and an error its negative value, both without calling write.
    if (n < 1) return n;
    // The whole text goes out in a single call, and the caller gets whatever the stream's write
    // returns.
    return io->write(io, buffer, n);
}

}  // extern "C"
