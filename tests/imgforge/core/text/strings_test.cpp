// Engine strings: comparisons and copies, UTF-8 character functions, the UTF-8/UTF-16
// conversions judged by Python's codecs, and the token parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "optest.h"
#include "qeng_strings.h"
#include "testsupport.h"

using imgforge::engine_ptr;

namespace {

// Writes two lowercase digits per byte, high nibble first, so 0xE9 becomes "e9". Going through
// unsigned char matters: a negative char shifted right would index outside the digit table.
std::string hex(const void* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Copies up to, but not including, the first zero unit. The pointer must be non-null and the text
// terminated, since nothing else stops the loop.
std::u16string units_of(const QEngUTF16Char* p) {
    std::u16string s;
    while (*p != 0) s.push_back(*p++);
    return s;
}

// Splits every unit low byte first whatever the byte order of the host, so 0x20AC gives AC 20.
// That lets the engine's units be compared with the model's UTF-16LE output.
std::string le_bytes(const std::u16string& units) {
    std::string out;
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// Runs the Python codec model over the lines ("8 <hex bytes>" or "16 <hex bytes>"); one
// result line per input line: for 8 the UTF-16LE bytes in hex and the character count,
// for 16 the UTF-8 bytes in hex, or ERR where the strict codec refuses the input.
std::vector<std::string> run_model(const std::vector<std::string>& lines) {
    auto hex_of = [](const optest::Bytes& b) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : b) out += {digits[c >> 4], digits[c & 15]};
        return out;
    };
    std::vector<optest::Case> cases;
    // Each line becomes one case, and the answers are later matched to the inputs by position
    // alone, so the order must stay as it is.
    for (const auto& l : lines) {
        optest::Case c;
        c.set("name", l);
        // Everything before the first space is the form and the rest is hex. An empty input is the
        // line "8 " with nothing behind the space, which leaves the byte list empty.
        c.set("form", l.substr(0, l.find(' ')));
        optest::Bytes in;
        const std::string hex = l.substr(l.find(' ') + 1);
        // Adding 1 to the index, not subtracting from the size, keeps the unsigned comparison
        // right for an empty string: 1 < 0 is false and the loop never starts.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) in.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        c.put("in", in);
        cases.push_back(std::move(c));
    }
    std::vector<std::string> result;
    // Only form 8 carries a character count, set off by a space. When there are no output bytes
    // the line therefore starts with that space, which the reader of these results has to allow
    // for.
    for (const optest::Case& a : optest::model_answers("tests/imgforge/core/text/utf_codec_model.py", cases))
        result.push_back(a.has("error") ? "ERR"
                                        : hex_of(a.bytes("out")) + (a.at("form") == "8" ? " " + a.at("chars") : ""));
    return result;
}

// ---- byte strings ----

TEST(EngineStrings, Comparisons) {
    // The two numbers are exact return values, not just signs: the difference of the first pair of
    // bytes that differ. For "ab" against "abc" that is the terminator minus 'c', hence -'c'.
    struct Case { const char* a; const char* b; int cmp; int casecmp; };
    const Case cases[] = {
        {"Scanline", "scanline", 'S' - 's', 0},
        {"[", "{", '[' - '{', '[' - '{'},       // not case pairs, although 0x20 apart
        {"abc", "abd", -1, -1},
        {"ab", "abc", -'c', -'c'},
        {"\xE9", "e", -23 - 'e', -23 - 'e'},    // bytes compare as signed 8-bit values
        {"ABC", "abd", 'A' - 'a', 'C' - 'd'},   // case-blind result: bytes as they stand
        {"", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(QEngStrCmp(c.a, c.b), c.cmp);
        EXPECT_EQ(QEngStrCaseCmp(c.a, c.b), c.casecmp);
    }
    EXPECT_EQ(QEngStrNCmp("abcX", "abcY", 3), 0);
    // A limit of zero compares nothing, so even different strings count as equal.
    EXPECT_EQ(QEngStrNCmp("a", "b", 0), 0);
    // The first six bytes differ only in case. Raising the limit to seven brings in 'x' against
    // 'y', and the result is no longer zero.
    EXPECT_EQ(QEngStrNCaseCmp("HEADERx", "headery", 6), 0);
    EXPECT_NE(QEngStrNCaseCmp("HEADERx", "headery", 7), 0);
}

TEST(EngineStrings, BoundedCopiesStopWithoutPadding) {
    char buf[10];
    // Filling the buffer with '#' first makes every byte the copy leaves alone visible afterwards.
    std::memset(buf, '#', sizeof buf);
    QEngStrNCpy(buf, "abcde", 3);
    EXPECT_EQ(std::string(buf, 4), "abc#");  // unterminated after 3 bytes
    std::memset(buf, '#', sizeof buf);
    QEngStrNCpy(buf, "abcde", 8);
    // Both strings get an explicit length because a terminator sits in the middle. Byte 6 is still
    // '#' although the limit of 8 would have allowed writing it.
    EXPECT_EQ(std::string(buf, 7), std::string("abcde\0#", 7));  // terminator, no padding

    std::memset(buf, '#', sizeof buf);
    std::strcpy(buf, "ab");
    QEngStrNCat(buf, "cd", 5);
    EXPECT_EQ(std::string(buf, 6), std::string("abcd\0#", 6));
    // Appending starts at the old terminator in byte 4 and overwrites it with 'x', then 'y' goes
    // into byte 5. The limit is used up there, so the result may only be read by length.
    QEngStrNCat(buf, "xyz", 2);
    EXPECT_EQ(std::string(buf, 7), "abcdxy#");  // source did not end within n: no terminator

    char small[4];
    // Here the size covers the terminator as well: four bytes hold "abc" and the zero. Unlike the
    // bounded copy above, a source that is cut still ends up terminated.
    QtcscpyCharStr(small, sizeof small, "abcdef");
    EXPECT_STREQ(small, "abc");
    QtcscpyToCharStr(small, sizeof small, "x");
    EXPECT_STREQ(small, "x");
}

TEST(EngineStrings, CopiesAndSearches) {
    engine_ptr<char> d(QEngStrNDup("abcdef", 3));
    ASSERT_TRUE(d);
    EXPECT_STREQ(d.get(), "abc");
    engine_ptr<char> whole(QEngStrNDup("ab", 100));  // shorter than n: never read past the end
    EXPECT_STREQ(whole.get(), "ab");
    EXPECT_EQ(QEngStrDup(nullptr), nullptr);

    // Makes the next allocation fail, so the copy must report this with a null pointer.
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QEngStrDup("x"), nullptr);

    const char* t = "a.b.c";
    EXPECT_EQ(QEngStrChr(t, '.'), t + 1);
    EXPECT_EQ(QEngStrRChr(t, '.'), t + 3);
    // Looking for the zero byte finds nothing, whereas the standard strchr would return the
    // address of the terminator.
    EXPECT_EQ(QEngStrChr(t, 0), nullptr);
    EXPECT_EQ(QEngStrChr(t, 'z'), nullptr);

    char s[] = " \t\r\n value \v\f ";
    // The outer call works on the pointer returned by the inner one, not on the start of the
    // array. Blank, tab, carriage return, newline, vertical tab and form feed all count as space.
    EXPECT_STREQ(QEngStripTrailingSpaces(QEngStripLeadingSpaces(s)), "value");
}

// Most probes sit right at the edge of a range: 0x7F and 0x80, 'f' and 'g', '{' just behind 'z',
// '@' just before 'A'. 0xE9 and 0xC9 are letters in Latin-1 but must be neither classed as
// alphabetic nor changed in case.
TEST(EngineStrings, CharacterClassesIgnoreTheLocale) {
    EXPECT_TRUE(QEngIsAsciiChar(0x7F));
    EXPECT_FALSE(QEngIsAsciiChar(0x80));
    EXPECT_FALSE(QEngIsAsciiPrint(127));
    EXPECT_TRUE(QEngIsAsciiSpace(11));
    EXPECT_FALSE(QEngIsAsciiSpace(0xA0));  // no-break space of Latin-1 is no ASCII space
    EXPECT_FALSE(QEngIsAsciiAlpha(0xE9));
    EXPECT_TRUE(QEngIsAsciiHexDigit('f'));
    EXPECT_FALSE(QEngIsAsciiHexDigit('g'));
    EXPECT_EQ(QEngAsciiToUpper('z'), 'Z');
    EXPECT_EQ(QEngAsciiToUpper('{'), '{');
    EXPECT_EQ(QEngAsciiToLower(0xC9), 0xC9);
    EXPECT_EQ(QEngAsciiToLower('@'), '@');
}

// ---- UTF-8 ----

TEST(EngineUtf8, CharacterFunctions) {
    // The length counts characters, not bytes, and -1 stands for malformed text. The mixed row has
    // 1 + 2 + 3 + 4 = 10 bytes and gives 4, while a single bad sequence anywhere spoils the whole
    // string, as in "a\x80".
    struct Case { const char* what; const char* text; int length; };
    const Case cases[] = {
        {"e acute", "\xC3\xA9", 1},
        {"mixed", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
        {"overlong NUL", "\xC0\x80", -1},
        {"overlong 3-byte", "\xE0\x80\xAF", -1},
        {"cut at the end", "\xE2\x82", -1},
        {"stray continuation", "a\x80", -1},
        {"surrogate", "\xED\xA0\x80", -1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", -1},
        {"lead F5", "\xF5\x80\x80\x80", -1},
        {"lead F8", "\xF8\x88\x80\x80\x80", -1},
        {"largest", "\xF4\x8F\xBF\xBF", 1},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QEngUTF8StrLen(c.text), c.length);
    }
    EXPECT_EQ(QEngUTF8StrLen(nullptr), -1);

    // Characters start at bytes 0, 1 and 3, and the terminator is byte 6. The offsets used below
    // all refer to this layout.
    const char* t = "A\xC3\xA9\xE2\x82\xAC";
    EXPECT_EQ(QEngUTF8StrNLen(t, 0), 0);
    // The limit is in bytes: three of them cover the 'A' and the two-byte letter, which makes two
    // characters. A limit beyond the text stops at the terminator instead.
    EXPECT_EQ(QEngUTF8StrNLen(t, 3), 2);
    EXPECT_EQ(QEngUTF8StrNLen(t, 4), -1);  // the limit cuts the euro sign
    EXPECT_EQ(QEngUTF8StrNLen(t, 100), 3);

    EXPECT_EQ(QEngUTF8NextChar(t + 1), 0xE9u);
    EXPECT_EQ(QEngUTF8NextCharLen(t + 3), 3);
    // The terminator passes as a valid character of length 1, so a loop that steps by this length
    // has to test for the end itself.
    EXPECT_EQ(QEngUTF8NextCharLen(t + 6), 1);  // the terminator
    EXPECT_TRUE(QEngUTF8IsNextCharValid(t + 6));
    // Byte 2 is a continuation byte, so no character starts there. The three functions report it
    // in their own ways: false, the value 0 and a null pointer.
    EXPECT_FALSE(QEngUTF8IsNextCharValid(t + 2));
    EXPECT_EQ(QEngUTF8NextChar(t + 2), 0u);
    EXPECT_EQ(QEngUTF8Inc(t + 1), t + 3);
    EXPECT_EQ(QEngUTF8Inc(t + 2), nullptr);

    // The literal is split because a hex escape takes in every hex digit that follows, and 'a' and
    // 'b' are hex digits.
    const char* u = "\xE2\x82\xAC" "a\xE2\x82\xAC" "b";
    // The result points just behind the character found, not at it. The first euro sign fills
    // bytes 0 to 2 and gives u + 3; the last fills 4 to 6 and gives u + 7.
    EXPECT_EQ(QEngUTF8StrChr(u, 0x20AC), u + 3);
    EXPECT_EQ(QEngUTF8StrRChr(u, 0x20AC), u + 7);
    EXPECT_EQ(QEngUTF8StrChr(u, 'z'), nullptr);
    EXPECT_EQ(QEngUTF8StrChr("\xC0\x80" "a", 'a'), nullptr);  // invalid before the match
}

TEST(EngineUtf8, KnownConversions) {
    const char* utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    engine_ptr<QEngUTF16Char> wide(QEngUTF8ConvertToUTF16(utf8));
    ASSERT_TRUE(wide);
    // The four-byte character is U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits 0x3D
    // give 0xD83D and whose lower ten bits 0x200 give 0xDE00. The extra parentheses keep the macro
    // from splitting at the commas.
    EXPECT_EQ(units_of(wide.get()), (std::u16string{0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    engine_ptr<char> back(QEngUTF8ConvertFromUTF16(wide.get()));
    ASSERT_TRUE(back);
    EXPECT_STREQ(back.get(), utf8);

    // A leading 0xFEFF is a byte order mark and does not appear in the output.
    const QEngUTF16Char bom[] = {0xFEFF, 0x41, 0};
    engine_ptr<char> a(QEngUTF8ConvertFromUTF16(bom));
    EXPECT_STREQ(a.get(), "A");
    // A leading 0xFFFE means the units that follow have their bytes swapped: 0x4100 is read as
    // 0x41, and 0x3DD8 0x00DE as the pair 0xD83D 0xDE00. The mark itself is dropped here too.
    const QEngUTF16Char swapped[] = {0xFFFE, 0x4100, 0xE900, 0x3DD8, 0x00DE, 0};
    engine_ptr<char> s(QEngUTF8ConvertFromUTF16(swapped));
    EXPECT_STREQ(s.get(), "A\xC3\xA9\xF0\x9F\x98\x80");
    // A low surrogate with no high one before it cannot be converted, so the whole call returns
    // null.
    const QEngUTF16Char lone_low[] = {0xDC00, 0};
    EXPECT_EQ(QEngUTF8ConvertFromUTF16(lone_low), nullptr);
    EXPECT_EQ(QEngUTF8ConvertToUTF16(nullptr), nullptr);

    // A text longer than the first allocation of the growing forms.
    const std::string long_text(1000, 'x');
    engine_ptr<QEngUTF16Char> w(QEngUTF8ConvertToUTF16(long_text.c_str()));
    EXPECT_EQ(units_of(w.get()).size(), 1000u);

    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QEngUTF8ConvertToUTF16("abc"), nullptr);
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QEngUTF8ConvertFromUTF16(bom), nullptr);
}

// Interesting bytes for random UTF-8: ASCII, every lead class and continuation bounds.
constexpr unsigned char utf8_alphabet[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                           0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE,
                                           0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};

// Collects fixed and random inputs for both directions, has the model judge them in a single run
// and then compares by index. Failures have to agree as well: where Python's strict codec refuses
// an input, the engine must return null.
TEST(EngineUtf8, AgreesWithPythonCodecs) {
    IMGF_REQUIRE_JUDGE(testsupport::python());
    // The fixed inputs lie on both sides of the limits: ED 9F BF is U+D7FF, the last value before
    // the surrogates, and EE 80 80 is U+E000, the first after them. C1 BF and E0 9F BF are
    // overlong forms of 0x7F and 0x7FF.
    std::vector<std::string> utf8_inputs = {
        "", "A", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xED\x9F\xBF",
        "\xEE\x80\x80", "\xF4\x8F\xBF\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF",
        "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0\xBD\xED\xB8\x80", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF",
        "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF", "\x80", "a\xBF",
        "\xC2", "\xE2\x82", "\xF0\x9F\x98", "\xE2\x28\xA1", "\xC2\x41",
    };
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int i = 0; i < 300; ++i) {
        std::string s;
        const int n = 1 + static_cast<int>(rng() % 6);
        // The alphabet has no zero byte. The model sees the whole string while the engine stops at
        // the first zero, so a zero inside would make the two judge different texts.
        for (int k = 0; k < n; ++k) s.push_back(static_cast<char>(utf8_alphabet[rng() % sizeof utf8_alphabet]));
        utf8_inputs.push_back(s);
    }
    std::vector<std::u16string> utf16_inputs = {
        {}, {0x41}, {0xFEFF}, {0xFEFF, 0xFEFF, 0x41}, {0xFFFE, 0x4100, 0x3DD8, 0x00DE},
        {0xD83D, 0xDE00}, {0xDBFF, 0xDFFF}, {0xD800}, {0xDC00}, {0xD800, 0x41}, {0x41, 0xDFFF},
        {0xD800, 0xD800, 0xDC00}, {0xFFFF, 0x7FF, 0x800, 0x80, 0x7F}, {0xFFFE, 0x00DC},
    };
    // Holds both ends of the two surrogate ranges with their outer neighbours 0xD7FF and 0xE000,
    // the values where the UTF-8 length changes, and both byte order marks. Zero is left out for
    // the same reason as above.
    const char16_t utf16_alphabet[] = {0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF,
                                       0xDC00, 0xDFFF, 0xE000, 0xFEFF, 0xFFFE, 0xFFFF};
    for (int i = 0; i < 200; ++i) {
        std::u16string s;
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) s.push_back(utf16_alphabet[rng() % std::size(utf16_alphabet)]);
        utf16_inputs.push_back(s);
    }

    std::vector<std::string> lines;
    // The UTF-8 lines go first, so the result for UTF-16 input i is found at utf8_inputs.size() +
    // i.
    for (const auto& s : utf8_inputs) lines.push_back("8 " + hex(s.data(), s.size()));
    for (const auto& u : utf16_inputs) {
        const std::string b = le_bytes(u);
        lines.push_back("16 " + hex(b.data(), b.size()));
    }
    const auto expected = run_model(lines);
    // The loops below index the results without a check, so a short answer has to stop the test
    // here.
    ASSERT_EQ(expected.size(), lines.size());

    for (std::size_t i = 0; i < utf8_inputs.size(); ++i) {
        const auto& s = utf8_inputs[i];
        SCOPED_TRACE("UTF-8 input " + hex(s.data(), s.size()));
        engine_ptr<QEngUTF16Char> wide(QEngUTF8ConvertToUTF16(s.c_str()));
        const int length = QEngUTF8StrLen(s.c_str());
        // Conversion and character count must refuse the same inputs.
        if (expected[i] == "ERR") {
            EXPECT_EQ(wide, nullptr);
            EXPECT_EQ(length, -1);
            continue;
        }
        ASSERT_NE(wide, nullptr);
        const std::string b = le_bytes(units_of(wide.get()));
        std::istringstream is(expected[i]);
        std::string want_hex;
        int want_length = 0;
        // For empty input the line holds only the count. Extraction skips blanks, so reading the
        // hex first would swallow the "0" and leave no count.
        if (!s.empty()) is >> want_hex;
        is >> want_length;
        EXPECT_EQ(hex(b.data(), b.size()), want_hex);
        EXPECT_EQ(length, want_length);
    }
    for (std::size_t i = 0; i < utf16_inputs.size(); ++i) {
        const auto& u = utf16_inputs[i];
        const std::string b = le_bytes(u);
        SCOPED_TRACE("UTF-16LE input " + hex(b.data(), b.size()));
        const std::u16string z = u + char16_t{0};
        engine_ptr<char> narrow(QEngUTF8ConvertFromUTF16(z.c_str()));
        const std::string& want = expected[utf8_inputs.size() + i];
        if (want == "ERR") {
            EXPECT_EQ(narrow, nullptr);
        } else {
            ASSERT_NE(narrow, nullptr);
            EXPECT_EQ(hex(narrow.get(), std::strlen(narrow.get())), want);
        }
    }
}

// ---- tokens ----

// Every token of text, in place and as copies; both must agree.
std::vector<std::string> tokens(const char* text, const char* delims, int flags) {
    std::vector<std::string> in_place, copies;
    // The first parser returns tokens inside the buffer it is given, so it works on a private copy
    // and the second parser still sees the original text.
    std::string buf(text);
    char* cursor = nullptr;
    // The bound ends the loop even if a parser never returns null.
    for (int guard = 0; guard < 100; ++guard) {
        const char* t = QEngTokenParseEx(buf.data(), delims, flags, &cursor);
        if (t == nullptr) break;
        in_place.push_back(t);
    }
    // A null cursor means start at the beginning. After that the same text is passed each time and
    // only the cursor moves on.
    const char* ccursor = nullptr;
    for (int guard = 0; guard < 100; ++guard) {
        engine_ptr<char> t(QEngDupTokenParseEx(text, delims, flags, &ccursor));
        if (!t) break;
        copies.push_back(t.get());
    }
    EXPECT_EQ(in_place, copies) << "in place and copying parsers differ";
    return in_place;
}

using Tokens = std::vector<std::string>;

TEST(EngineTokens, CaseTable) {
    // The flags add up: 1 skips runs of delimiters, 2 honours single quotes, 4 double quotes, and
    // 8 turns on backslash escapes, though only within quotes.
    struct Case { const char* what; const char* text; const char* delims; int flags; Tokens expect; };
    // Quotes group characters without starting a new token, so k="a b"c yields one token. In the
    // row without flag 8 the backslash is plain text: the second quote closes, 'b' stands outside,
    // and the third quote opens a stretch that runs to the end, giving a\b c.
    const Case cases[] = {
        {"empty token kept", "a,,b", ",", 0, {"a", "", "b"}},
        {"delimiters skipped", "a,,b", ",", 1, {"a", "b"}},
        {"trailing delimiter", "a,", ",", 0, {"a", ""}},
        {"only delimiters, skipped", ",,,", ",", 1, {}},
        {"empty text", "", ",", 0, {""}},
        {"double quotes", "x \"a b\" y", " ", 4, {"x", "a b", "y"}},
        {"quotes inside a token", "k=\"a b\"c d", " ", 4, {"k=a bc", "d"}},
        {"single quotes need flag 2", "'a b'", " ", 4, {"'a", "b'"}},
        {"single quotes", "'a b' c", " ", 2, {"a b", "c"}},
        {"quote listed as delimiter", "\"a,b\",c", ",\"", 4, {"a,b", "c"}},
        {"escapes in quotes", "\"a\\\"b\\n\\tc\\\\\" d", " ", 4 | 8, {"a\"b\n\tc\\", "d"}},
        {"escapes only in quotes", "a\\nb", " ", 4 | 8, {"a\\nb"}},
        {"no escapes without flag 8", "\"a\\\"b\" c", " ", 4, {"a\\b c"}},
        {"unclosed quote runs to the end", "x \"a b", " ", 4, {"x", "a b"}},
        {"backslash at the end in quotes", "\"a\\", " ", 4 | 8, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tokens(c.text, c.delims, c.flags), c.expect);
    }
}

TEST(EngineTokens, CursorMarksTheEnd) {
    char text[] = "a b";
    char* cursor = nullptr;
    EXPECT_STREQ(QEngTokenParse(text, " ", &cursor), "a");
    // The cursor stands behind the delimiter, on the first byte of the next token.
    EXPECT_EQ(cursor, text + 2);
    EXPECT_STREQ(QEngTokenParse(text, " ", &cursor), "b");
    // The end is marked by setting the cursor back to the start of the text. Null could not serve,
    // because null means begin anew.
    EXPECT_EQ(cursor, text);  // finished
    EXPECT_EQ(QEngTokenParse(text, " ", &cursor), nullptr);
    EXPECT_EQ(QEngTokenParse(text, " ", nullptr), nullptr);
}

TEST(EngineTokens, MultibyteTokenizer) {
    // The euro sign is one delimiter character; its bytes alone do not split "\xE2\x82\xAD".
    char text[] = "\xE2\x82\xAC" "ab\xE2\x82\xAC\xE2\x82\xAC" "c\xE2\x82\xAD" "d\xE2\x82\xAC";
    char* save = nullptr;
    std::vector<std::string> got;
    // The text is passed once; each later call passes null and carries on from the saved position.
    for (char* t = Qtcstok_r(text, "\xE2\x82\xAC", &save); t != nullptr;
         t = Qtcstok_r(nullptr, "\xE2\x82\xAC", &save))
        got.push_back(t);
    EXPECT_EQ(got, (Tokens{"ab", "c\xE2\x82\xAD" "d"}));
    EXPECT_EQ(Qtcstok_r(nullptr, ",", &save), nullptr);
    char plain[] = "x";
    EXPECT_STREQ(Qtcstok_r(plain, ",", &save), "x");
    EXPECT_EQ(save, nullptr);  // the token reached the end
}

}  // namespace
