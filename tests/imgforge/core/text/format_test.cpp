/*
 * Pins down what the engine's printf and scanf calls produce and return. Print directives shared
 * with C are run through both the engine and vsnprintf and the texts compared, so that table needs
 * the process to be in the C numeric locale; extensions such as a number base after a second dot
 * are held to texts written by hand. Scan cases fill a fresh Targets record, flatten it to one
 * string and compare that, which also catches stores to fields a case should leave alone. Stream
 * calls go through MemStream, whose callbacks work on a string in memory.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_format.h"

namespace {

// A growable in-memory stream made here, so these tests do not lean on the stream family.
struct MemStream {
    // Must stay the first member: the callbacks are handed a QEngIO* and cast it straight back to
    // MemStream*.
    QEngIO io{};
    std::string data;
    std::size_t pos = 0;
    int refuse_after = -1;  // bytes accepted before writes fail; -1: never
    MemStream() {
        io.read = [](QEngIO* s, void* b, int n) {
            auto* m = reinterpret_cast<MemStream*>(s);
            // With pos at the end of data k is 0, so the callback reports that no bytes were read.
            const int k = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), m->data.size() - m->pos));
            std::memcpy(b, m->data.data() + m->pos, static_cast<std::size_t>(k));
            m->pos += static_cast<std::size_t>(k);
            return k;
        };
        io.write = [](QEngIO* s, const void* b, int n) {
            auto* m = reinterpret_cast<MemStream*>(s);
            if (m->refuse_after == 0) return 0;
            // The counter drops by one for each call, whatever n is, so it matches a number of
            // bytes as long as the caller writes one byte at a time.
            if (m->refuse_after > 0) --m->refuse_after;
            m->data.append(static_cast<const char*>(b), static_cast<std::size_t>(n));
            return n;
        };
        io.seek = [](QEngIO* s, intptr_t off, int origin) -> intptr_t {
            auto* m = reinterpret_cast<MemStream*>(s);
            // Any origin other than QENG_SEEK_CUR is measured from the start. A target below 0
            // returns -1 and leaves pos alone; from pos 3, an offset of -1 with QENG_SEEK_CUR
            // gives 2.
            const intptr_t base = origin == QENG_SEEK_CUR ? static_cast<intptr_t>(m->pos) : 0;
            if (base + off < 0) return -1;
            m->pos = static_cast<std::size_t>(base + off);
            return base + off;
        };
    }
};
static_assert(offsetof(MemStream, io) == 0, "the stream record comes first");

std::string ours(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = QEngVSNPrintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // A failed call is recorded here and the run goes on. The tables call this while they are
    // being built, before their loops start, so the message has to carry the format itself.
    EXPECT_GE(n, 0) << format;
    return buf;
}

std::string libc(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // This side follows the process's LC_NUMERIC, which is why the comparing test checks that
    // setting first.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Each case formats the same value with our core and the C library in the C locale.
#define BOTH(fmt, ...) {fmt, ours(fmt, __VA_ARGS__), libc(fmt, __VA_ARGS__)}
// Both texts are made when a row is built. BOTH evaluates its values twice, once per side, so they
// must have no side effects.
struct Compared { const char* format; std::string ours, libc; };

}  // namespace

TEST(FormatPrint, DirectivesMatchTheCLibrary) {
    // A null second argument only asks for the current locale. In a locale with a decimal comma
    // the libc column would differ from ours in every row that prints a fraction, hence ASSERT and
    // not EXPECT.
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    // Many values sit on an edge. 40000 as a short is -25536 and 70000 as an unsigned short is
    // 4464; 0.5 and 1.5 with no decimals are ties that go to the even digits 0 and 2; 999999.5
    // rounds to seven digits under %g and so turns into 1e+06. A negative width from the argument
    // list means left-justified, and a negative precision counts as none given. The smallest
    // integers are written as a subtraction because their positive digits do not fit the type.
    const Compared cases[] = {
        BOTH("%d", 0), BOTH("%d", -2147483647 - 1), BOTH("%i", 42), BOTH("%5d", -42),
        BOTH("%-5d|", 42), BOTH("%+5d", 42), BOTH("% d", 42), BOTH("% d", -42),
        BOTH("%05d", -42), BOTH("%-05d|", 42), BOTH("%.3d", 7), BOTH("%08.3d", 7),
        BOTH("%.0d|", 0), BOTH("%+.0d|", 0), BOTH("%u", 4294967295u), BOTH("%o", 8u),
        BOTH("%#o", 0u), BOTH("%#o", 8u), BOTH("%#.3o", 8u), BOTH("%x", 255u),
        BOTH("%X", 0xBEEFu), BOTH("%#x", 255u), BOTH("%#X", 255u), BOTH("%#x", 0u),
        BOTH("%#010x", 255u), BOTH("%*d", 6, 42), BOTH("%-*d|", 6, 42), BOTH("%*d|", -6, 42),
        BOTH("%.*d", 4, 42), BOTH("%.*d", -1, 42), BOTH("%ld", -1234567890123L),
        BOTH("%lld", -9223372036854775807LL - 1), BOTH("%llu", 18446744073709551615ULL),
        BOTH("%llx", 0x123456789abcdefULL), BOTH("%hd", 40000), BOTH("%hu", 70000u),
        BOTH("%f", 3.14159265), BOTH("%.2f", 2.675), BOTH("%.0f", 0.5), BOTH("%.0f", 1.5),
        BOTH("%#.0f", 3.0), BOTH("%10.3f|", -3.14159), BOTH("%-10.3f|", 3.14159),
        BOTH("%010.3f", -3.14159), BOTH("%+f", 1.0), BOTH("% f", 1.0), BOTH("%f", -0.0),
        BOTH("%f", 1e20), BOTH("%.3f", 1e-10), BOTH("%e", 12345.678), BOTH("%E", 12345.678),
        BOTH("%.0e", 15.0), BOTH("%#.0e", 15.0), BOTH("%e", 0.0), BOTH("%e", 1e-300),
        BOTH("%e", 1.7976931348623157e308), BOTH("%g", 0.0001), BOTH("%g", 0.00001),
        BOTH("%g", 123456.0), BOTH("%g", 1234567.0), BOTH("%g", 999999.5), BOTH("%G", 1e-10),
        BOTH("%#g", 1.0), BOTH("%.0g", 123.0), BOTH("%.10g", 1.0 / 3), BOTH("%g", 100.0),
        BOTH("%f", INFINITY), BOTH("%F", -INFINITY), BOTH("%5.1f|", INFINITY),
        BOTH("%Lf", 2.5L), BOTH("%.40f", 0.1), BOTH("%c", 'A'), BOTH("%3c|", 'A'),
        BOTH("%-3c|", 'A'), BOTH("%s", "text"), BOTH("%8s|", "text"), BOTH("%-8s|", "text"),
        BOTH("%.2s|", "text"), BOTH("%6.2s|", "text"), BOTH("%.*s|", 3, "texts"),
        BOTH("100%% %s", "done"), BOTH("%d %s %c %.1f", 1, "two", '3', 4.0),
        BOTH("%lu", 4000000000UL), BOTH("%p", nullptr),
    };
    for (const auto& c : cases) EXPECT_EQ(c.ours, c.libc) << "format " << c.format;
}

TEST(FormatPrint, EngineForms) {
    struct Case { const char* what; std::string got, want; };
    void* p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xabc));
    // A second dot introduces the base, so "%.6.2u" is precision 6 in base 2 and 5 becomes 000101.
    // Fractions follow the base too: 2.625 is 10.101 in base 2, and 24 in base 16 is 1.8 times 2
    // to the 4th, printed 1.8p+04. With "%#4s" the single tab is padded by three blanks first and
    // then grows to two characters, so the field ends up five wide. The pointer row asks for 0xabc
    // with zeros up to the full word, 13 of them where pointers have 8 bytes.
    const Case cases[] = {
        {"null text unpadded", ours("%8s|", static_cast<const char*>(nullptr)), "(nil)|"},
        {"null pointer", ours("%p", static_cast<void*>(nullptr)), "(nil)"},
        {"pointer: all digits of a word", ours("%p", p),
         std::string("0x") + std::string(sizeof(void*) * 2 - 3, '0') + "abc"},
        {"base 2", ours("%..2u", 10u), "1010"},
        {"base 2 alternative", ours("%#..2u", 10u), "0b1010"},
        {"base 36 signed", ours("%..36i", -35), "-z"},
        {"base from the list", ours("%..*u", 16, 255u), "ff"},
        {"precision and base", ours("%.6.2u", 5u), "000101"},
        {"base 2 fixed", ours("%.3.2f", 2.625), "10.101"},
        {"base 16 exponent in powers of two", ours("%.1.16e", 24.0), "1.8p+04"},
        {"text escapes", ours("%#s", "a\tb\\c\x01"), "a\\tb\\\\c\\x01"},
        {"width counts before escaping", ours("%#4s|", "\t"), "   \\t|"},
        {"character escape", ours("%#c", '\n'), "\\n"},
        {"UTF-8 literal copied whole", ours("\xc3\xa9=%d", 1), "\xc3\xa9=1"},
        {"h truncates as short", ours("%hd", 65537), "1"},
        {"nan", ours("%f|%E", NAN, NAN), "nan|NAN"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(FormatPrint, SizeLimitedFormReturnsTheWholeLength) {
    char buf[8];
    // The fill shows which bytes a call touches: size 5 takes four digits and the terminator and
    // leaves buf[5] alone, while size 0 writes nothing, not even a terminator.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(QEngSNPrintf(buf, 5, "%d", 123456), 6);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(buf[5], 'x');
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(QEngSNPrintf(buf, 0, "%d", 123456), 6);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(QEngSNPrintf(nullptr, 0, "%s", "abc"), 3);
    EXPECT_EQ(QEngSNPrintf(buf, 1, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "");
    // The C library agrees on the count it returns.
    volatile std::size_t three = 3;
    // Both counts are 7, the digit padded to six columns plus the bar, though only two characters
    // fit. Both calls write to buf in either order, which is harmless since just the counts are
    // compared.
    EXPECT_EQ(QEngSNPrintf(buf, three, "%-6d|", 5), std::snprintf(buf, three, "%-6d|", 5));
}

TEST(FormatPrint, CountsAndReferenceForm) {
    int n = -1;
    short hn = -1;
    char buf[64];
    // %n stores the characters produced so far: 3 after "abc", then 8 once the five columns of %5d
    // are added.
    EXPECT_EQ(QEngSPrintf(buf, "abc%n%5d%hn", &n, 1, &hn), 8);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(hn, 8);

    // Numbers by reference; texts, pointers and count targets directly.
    int width = 6;
    int i = -42;
    // 2 to the 40th does not fit in 32 bits, so reading the referenced value at the wrong size
    // would show in the text.
    long long big = 1LL << 40;
    double d = 2.5;
    short s = -7;
    int count = 0;
    void* args[] = {&width, &i, &big, &d, const_cast<char*>("txt"), &s, &count};
    // The fields are 6, 13, 3, 3 and 2 characters wide with four blanks between them, which makes
    // 31; the star takes its width through a pointer as well.
    EXPECT_EQ(QEngLSPrintf(buf, "%*d %lld %.1f %s %hd%n", args), 31);
    EXPECT_STREQ(buf, "   -42 1099511627776 2.5 txt -7");
    EXPECT_EQ(count, 31);
    // A null slot and a null list both give -1 instead of being followed.
    void* missing[] = {nullptr};
    EXPECT_EQ(QEngLSPrintf(buf, "%d", missing), -1);
    EXPECT_EQ(QEngLSPrintf(buf, "%d", nullptr), -1);
}

TEST(FormatPrint, InvalidFormatsRunNothing) {
    // Among the reasons for refusal are an unknown letter, one h or l too many, a third dot, bases
    // just outside 2 to 36, a scan set used for printing, a format that ends inside a directive,
    // and h combined with L.
    const char* bad[] = {"%q", "%hhhd", "%llld", "%...2u", "%..37u", "%..1u", "%[a]", "%5",
                         "%hLd", "%999999999d"};
    for (const char* f : bad) {
        // Starting from a non-empty text proves that a refused format still leaves an empty string
        // behind.
        char buf[16] = "unchanged";
        EXPECT_EQ(QEngSNPrintf(buf, sizeof buf, f, 1, 2), -1) << f;
        EXPECT_STREQ(buf, "") << f;
    }
    std::string many;
    for (int k = 0; k < 64; ++k) many += "%c";
    std::vector<char> buf(200);
    // 64 slots fit, a 65th does not; arguments past the list are never fetched.
    void* refs[65];
    int ch = 'z';
    for (auto& r : refs) r = &ch;
    EXPECT_EQ(QEngLSNPrintf(buf.data(), buf.size(), many.c_str(), refs), 64);
    // One directive too many fails the whole call; the first 64 are not printed as a partial
    // result.
    EXPECT_EQ(QEngLSNPrintf(buf.data(), buf.size(), (many + "%c").c_str(), refs), -1);
}

TEST(FormatPrint, LocaleDecimalPoint) {
    char comma[] = ",", dot[] = ".", grouping[] = "3;0", arrow[] = "\xe2\x86\x92";
    // The members are given in the order decimal point, thousands separator, grouping.
    const QEngLocale german{comma, dot, grouping};
    const QEngLocale wide{arrow, dot, grouping};
    char buf[64];
    EXPECT_EQ(QEngSPrintfl(&german, buf, "%.2f", 1.5), 4);
    EXPECT_STREQ(buf, "1,50");
    // The locale's text appears wherever a decimal point is printed, so "%#.0f" gives "3," while
    // "%.0f" has none to replace.
    QEngSPrintfl(&german, buf, "%e|%g|%#.0f|%.0f", 12345.678, 0.25, 3.0, 3.0);
    EXPECT_STREQ(buf, "1,234568e+04|0,25|3,|3");
    // The separator and grouping are carried but used by no directive.
    QEngSPrintfl(&german, buf, "%d", 1234567);
    EXPECT_STREQ(buf, "1234567");
    QEngSPrintfl(&wide, buf, "%.1f", 0.5);
    // The literal is split because a hex escape takes in as many hex digits as follow, and the 5
    // would become part of \x92.
    EXPECT_STREQ(buf, "0\xe2\x86\x92" "5");
    QEngSPrintfl(nullptr, buf, "%.1f", 0.5);
    EXPECT_STREQ(buf, "0.5");
    double v = 0;
    EXPECT_EQ(QEngSScanfl(&german, "2,25", "%lf", &v), 1);
    EXPECT_EQ(v, 2.25);
    // Here %f stores a double just as %lf does, unlike the C library's scanf, where a plain %f
    // expects a float target.
    EXPECT_EQ(QEngSScanfl(&wide, "7\xe2\x86\x92" "5", "%f", &v), 1);
    EXPECT_EQ(v, 7.5);
}

TEST(FormatPrint, ProcessLocaleHasNoEffect) {
    // Only when the system has a locale with a comma; the result must not change.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"};
    const char* set = nullptr;
    // setlocale leaves the locale as it was when it returns null, so the loop ends on the first
    // name the system knows. The names with a decimal comma come first; C.UTF-8 uses a point
    // itself and makes for a weaker test.
    for (const char* n : names)
        if ((set = std::setlocale(LC_NUMERIC, n)) != nullptr) break;
    if (set == nullptr) GTEST_SKIP() << "no other locale installed";
    char buf[32];
    QEngSPrintf(buf, "%.2f", 1.5);
    double v = 0;
    const int r = QEngSScanf("2.25", "%f", &v);
    // Goes back to "C" before any check, since the locale belongs to the whole process and
    // DirectivesMatchTheCLibrary insists on it.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_STREQ(buf, "1.50");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(v, 2.25);
}

TEST(FormatPrint, StreamOutput) {
    MemStream m;
    EXPECT_EQ(QEngIOPrintf(&m.io, "%s=%03d\n", "k", 7), 6);
    EXPECT_EQ(m.data, "k=007\n");
    MemStream full;
    full.refuse_after = 2;
    EXPECT_EQ(QEngIOPrintf(&full.io, "%s", "abcdef"), 8);
    EXPECT_EQ(full.data, "ab");
    EXPECT_EQ(QEngIOPrintf(nullptr, "x"), -1);
    EXPECT_EQ(QEngIOPrintf(&m.io, "%q"), -1);

    MemStream q;
    EXPECT_EQ(Qioprintf(&q.io, "%d-%s", 12, "ab"), 5);
    EXPECT_EQ(q.data, "12-ab");
    EXPECT_EQ(Qioprintf(&q.io, "%s", ""), 0);
    std::string huge(5000, 'x');
    // 5000 characters are refused as a whole: the stream still holds what the first call wrote,
    // with no part of the long text added.
    EXPECT_EQ(Qioprintf(&q.io, "%s", huge.c_str()), -1);
    EXPECT_EQ(q.data, "12-ab");
}

namespace {
struct Targets {
    int i = 0;
    unsigned u = 0;
    char s[32] = "";
    char rest[32] = "";
    double d1 = 0, d2 = 0;
    // Joins all the fields so that one comparison covers both what a scan stored and what it left
    // at its starting value.
    std::string show() const {
        char b[160];
        std::snprintf(b, sizeof b, "%d|%u|%s|%s|%g|%g", i, u, s, rest, d1, d2);
        return b;
    }
};
struct ScanCase {
    const char* what;
    const char* text;
    // A plain function pointer is enough because the lambda made by SCAN captures nothing. The x
    // in each row's arguments is that lambda's Targets parameter.
    int (*scan)(const char* text, Targets& t);
    int expect;
    const char* fields;  // i|u|s|rest|d1|d2 after the call
};
#define SCAN(fmt, ...) [](const char* t, Targets& x) { return QEngSScanf(t, fmt, __VA_ARGS__); }
}  // namespace

TEST(FormatScan, CaseTable) {
    // The count takes in stored conversions only, so %n and a starred directive add nothing. It is
    // -1 when the text runs out before the first conversion or the format is invalid, and 0 when
    // the text is there but does not match. Without # a hex number has no prefix: "0x1f" yields 0
    // and leaves "x1f" for the next directive. "zz" in base 36 is 35*36+35 = 1295, and 0x1.8p1 is
    // 1.5 times 2, or 3.
    const ScanCase cases[] = {
        {"number and word", "12 abc", SCAN("%d %s", &x.i, x.s), 2, "12|0|abc||0|0"},
        {"empty text", "", SCAN("%d", &x.i), -1, "0|0|||0|0"},
        {"blank text", "   ", SCAN("%d", &x.i), -1, "0|0|||0|0"},
        {"no digits", "x", SCAN("%d", &x.i), 0, "0|0|||0|0"},
        {"signs", "-5 +6", SCAN("%d %u", &x.i, &x.u), 2, "-5|6|||0|0"},
        {"width limits digits", "12345", SCAN("%3d%u", &x.i, &x.u), 2, "123|45|||0|0"},
        {"hex and octal", "ff 17", SCAN("%x %o", &x.i, &x.u), 2, "255|15|||0|0"},
        {"hex takes no prefix unless asked", "0x1f", SCAN("%x%s", &x.i, x.s), 2, "0|0|x1f||0|0"},
        {"prefix demanded", "0x1f 017", SCAN("%#x %#o", &x.i, &x.u), 2, "31|15|||0|0"},
        {"prefix missing", "1f", SCAN("%#x", &x.i), 0, "0|0|||0|0"},
        {"base 2 with prefix", "0b101", SCAN("%#..2i", &x.i), 1, "5|0|||0|0"},
        {"base 36", "zz", SCAN("%..36u", &x.u), 1, "0|1295|||0|0"},
        {"literal match", "a=3", SCAN("a=%d", &x.i), 1, "3|0|||0|0"},
        {"literal mismatch", "b=3", SCAN("a=%d", &x.i), 0, "0|0|||0|0"},
        {"percent", "5%", SCAN("%d%%", &x.i), 1, "5|0|||0|0"},
        {"suppressed", "1 2", SCAN("%*d %d", &x.i), 1, "2|0|||0|0"},
        {"scan set range", "abcd", SCAN("%[a-c]%s", x.s, x.rest), 2, "0|0|abc|d|0|0"},
        {"inverted set", "ab,c", SCAN("%[^,],%s", x.s, x.rest), 2, "0|0|ab|c|0|0"},
        {"set with ] first", "]]x", SCAN("%[]]%s", x.s, x.rest), 2, "0|0|]]|x|0|0"},
        {"set matches nothing", "xyz", SCAN("%[a-c]", x.s), 0, "0|0|||0|0"},
        {"floats", "2.5 -1e3", SCAN("%f %lf", &x.d1, &x.d2), 2, "0|0|||2.5|-1000"},
        {"hex float", "0x1.8p1", SCAN("%f", &x.d1), 1, "0|0|||3|0"},
        {"inf and nan", "-inf nan", SCAN("%f %f", &x.d1, &x.d2), 2, "0|0|||-inf|nan"},
        {"infinite", "infinite", SCAN("%f", &x.d1), 1, "0|0|||inf|0"},
        {"float width", "1.2345", SCAN("%3f%f", &x.d1, &x.d2), 2, "0|0|||1.2|345"},
        {"no float digits", ".e", SCAN("%f", &x.d1), 0, "0|0|||0|0"},
        {"exponent beyond double", "1e999 1e-999", SCAN("%f %f", &x.d1, &x.d2), 2, "0|0|||inf|0"},
        {"escapes decoded", "a\\tb\\x41\\101", SCAN("%#s", x.s), 1, "0|0|a\tbAA||0|0"},
        {"text width", "abcdef", SCAN("%2s%s", x.s, x.rest), 2, "0|0|ab|cdef|0|0"},
        {"count", "abc 12", SCAN("%s%n %d", x.s, &x.u, &x.i), 2, "12|3|abc||0|0"},
        {"ends with the input", "7", SCAN("%d %d", &x.i, &x.u), 1, "7|0|||0|0"},
        {"UTF-8 literal", "\xc3\xa9" "5", SCAN("\xc3\xa9%d", &x.i), 1, "5|0|||0|0"},
        {"UTF-8 mismatch", "\xc3\xa8" "5", SCAN("\xc3\xa9%d", &x.i), 0, "0|0|||0|0"},
        {"invalid format", "1", SCAN("%q", &x.i), -1, "0|0|||0|0"},
        {"reversed range", "b", SCAN("%[c-a]", x.s), -1, "0|0|||0|0"},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps values of an earlier row from hiding a missing store.
        Targets t;
        EXPECT_EQ(c.scan(c.text, t), c.expect) << c.what;
        EXPECT_EQ(t.show(), c.fields) << c.what;
    }
}

TEST(FormatScan, ShortTargetsAndCharacters) {
    short h = 0;
    long l = 0;
    long long ll = 0;
    char c[4] = "...";
    EXPECT_EQ(QEngSScanf("-3 -4 -5 xy", "%hd %ld %lld %2c", &h, &l, &ll, c), 4);
    EXPECT_EQ(h, -3);
    EXPECT_EQ(l, -4);
    EXPECT_EQ(ll, -5);
    EXPECT_STREQ(c, "xy.");  // c stores no terminator
    // Starts out non-null, so the null check below proves that "(nil)" was stored.
    void* p = &h;
    EXPECT_EQ(QEngSScanf("(nil)", "%p", &p), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(QEngSScanf("0x10", "%p", &p), 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p), 16u);
}

TEST(FormatScan, ReferenceFormAndStreams) {
    int a = 0;
    double d = 0;
    char word[16];
    void* targets[] = {&a, &d, word};
    EXPECT_EQ(QEngLSScanf("4 0.5 end", "%d %f %s", targets), 3);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(d, 0.5);
    EXPECT_STREQ(word, "end");

    // The byte read past a number is given back, so the next call starts at it.
    MemStream m;
    m.data = "12,34";
    int x = 0, y = 0;
    EXPECT_EQ(QEngIOScanf(&m.io, "%d", &x), 1);
    // The first call had to read the comma to know that 12 was complete. If it were not given
    // back, this format's own comma would meet the 3 and the scan would return 0.
    EXPECT_EQ(QEngIOScanf(&m.io, ",%d", &y), 1);
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, 34);
    EXPECT_EQ(QEngIOScanf(&m.io, "%d", &x), -1);
    EXPECT_EQ(QEngIOScanf(nullptr, "%d", &x), -1);
}
