// CYString: capacity classes, the shared empty block, copy on write and locking, the
// editing and search rows, and Format judged by Python's % where it has the conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "cystring.h"
#include "orvelutilities.h"
#include "scanpurge_test_text.h"

using scanpurge_test::u8;

namespace {

// Reaches the block header of a string.
struct Peek : CYString {
    using CYString::CYString;
    // Returns the raw count: the number of strings sharing the block, or -1 for the common empty
    // block and for a locked string.
    int refs() const { return GetData()->nRefs; }
};

// Uses the string's conversion to a character pointer. Comparing two such pointers compares
// addresses, which shows whether strings share a block and not merely whether their texts match.
const WCHAR* chars(const CYString& s) { return s; }

TEST(CYStringBlocks, CapacityClassesAndTheEmptyBlock) {
    struct Row { int length; int capacity; };
    // A length is rounded up to the next capacity class: 7 needs more than 6 and gets 12, and 33
    // gets 64. Above 512 there are no classes, so 513 gets exactly 513.
    for (Row r : {Row{1, 6}, Row{3, 6}, Row{6, 6}, Row{7, 12}, Row{13, 16}, Row{20, 20}, Row{33, 64},
                  Row{512, 512}, Row{513, 513}, Row{600, 600}}) {
        SCOPED_TRACE(r.length);
        const CYString s(u'a', r.length);
        EXPECT_EQ(s.GetLength(), r.length);
        EXPECT_EQ(s.GetAllocLength(), r.capacity);
    }
    EXPECT_EQ(CYString(u"abc").GetAllocLength(), 6);
    // Every empty string shares one block, found by address.
    const CYString a, b(u""), c(static_cast<const WCHAR*>(nullptr)), d(u'x', 0);
    CYString e(u"gone");
    e.Empty();
    // The four strings became empty in different ways: from an empty literal, a null pointer, a
    // repeat count of zero and a call to Empty.
    for (const CYString* s : {&b, &c, &d, static_cast<const CYString*>(&e)}) EXPECT_EQ(chars(*s), chars(a));
    EXPECT_EQ(a.GetLength(), 0);
    EXPECT_EQ(a.GetAllocLength(), 0);
    EXPECT_EQ(chars(a)[0], 0);
    EXPECT_EQ(Peek().refs(), -1);
}

TEST(CYStringBlocks, CopyOnWriteAndLocking) {
    Peek a(u"abc");
    CYString b = a;
    EXPECT_EQ(chars(a), chars(b));
    EXPECT_EQ(a.refs(), 2);
    // Writing gives b a block of its own first, so a keeps "abc" and its count falls from 2 to 1.
    b.SetAt(0, u'x');
    EXPECT_NE(chars(a), chars(b));
    EXPECT_EQ(u8(a), "abc");
    EXPECT_EQ(u8(b), "xbc");
    EXPECT_EQ(a.refs(), 1);

    CYString c = a;
    c[1] = u'Y';  // a write through the reference unshares too
    EXPECT_EQ(u8(a), "abc");
    EXPECT_EQ(u8(c), "aYc");
    CYString d = a;
    d += u"def";
    EXPECT_EQ(u8(a), "abc");
    EXPECT_EQ(u8(d), "abcdef");

    // A locked string is never shared: copies and assignments copy its characters.
    a.LockBuffer();
    // A lock replaces the count with -1, so the block can't be counted as shared while someone
    // holds a pointer into it.
    EXPECT_EQ(a.refs(), -1);
    const CYString copied = a;
    EXPECT_NE(chars(copied), chars(a));
    CYString assigned;
    assigned = a;
    EXPECT_NE(chars(assigned), chars(a));
    Peek into(u"old");
    // Assigning through the base reference runs CYString's own assignment instead of the one the
    // compiler declares for Peek.
    CYString& into_base = into;
    into.LockBuffer();
    const WCHAR* locked_block = into;
    into_base = copied;
    // The new text "abc" has the length of "old", so it fits into the locked buffer and a pointer
    // taken earlier remains valid.
    EXPECT_EQ(chars(into), locked_block);  // the locked string keeps its buffer
    EXPECT_EQ(u8(into), "abc");
    a.UnlockBuffer();
    EXPECT_EQ(a.refs(), 1);
    into.UnlockBuffer();
}

TEST(CYStringEdit, PartRows) {
    CYString s(u"abcde");
    // Delete returns the length from before the deletion: 5 here, although 3 characters remain.
    EXPECT_EQ(s.Delete(1, 2), 5);
    EXPECT_EQ(u8(s), "ade");
    CYString cut(u"abcde");
    EXPECT_EQ(cut.Delete(3, 100), 5);  // the count is cut to what is left
    EXPECT_EQ(u8(cut), "abc");
    // A negative position counts as 0, so the first character goes. A position past the end, as in
    // the call after it, deletes nothing.
    EXPECT_EQ(cut.Delete(-2, 1), 3);
    EXPECT_EQ(u8(cut), "bc");
    EXPECT_EQ(cut.Delete(5, 1), 2);

    CYString ab(u"ab");
    // Insert returns the new length. A position past the end appends, a negative one inserts at
    // the front, and a null text leaves the string as it was.
    EXPECT_EQ(ab.Insert(99, u"xy"), 4);
    EXPECT_EQ(u8(ab), "abxy");
    CYString z(u"ab");
    EXPECT_EQ(z.Insert(-3, u'z'), 3);
    EXPECT_EQ(u8(z), "zab");
    EXPECT_EQ(z.Insert(1, static_cast<const WCHAR*>(nullptr)), 3);
    CYString grow(u"abcdef");  // full at capacity 6
    // The seventh character no longer fits, so the text has to move to a larger block with the
    // insertion point kept right.
    EXPECT_EQ(grow.Insert(3, u'-'), 7);
    EXPECT_EQ(u8(grow), "abc-def");
    CYString self(u"ab");
    // The source points into the block being changed. "ab" put after the first character gives
    // "a", "ab", "b", which is wrong if the source is read after the tail has moved.
    self.Insert(1, chars(self));  // the text may come from the string itself
    EXPECT_EQ(u8(self), "aabb");

    CYString aa(u"aaaa");
    // Matches are taken from the left without overlap, so four letters hold two matches, not
    // three. An empty search text matches nothing.
    EXPECT_EQ(aa.Replace(u"aa", u"b"), 2);
    EXPECT_EQ(u8(aa), "bb");
    EXPECT_EQ(aa.Replace(u"", u"x"), 0);
    CYString longer(u"a.b.c");
    // Each replacement adds one character, so the text grows from 5 to 7 and the tail must not be
    // overwritten before it is read.
    EXPECT_EQ(longer.Replace(u".", u"::"), 2);
    EXPECT_EQ(u8(longer), "a::b::c");
    CYString gone(u"xx");
    EXPECT_EQ(gone.Replace(u"x", nullptr), 2);
    EXPECT_TRUE(gone.IsEmpty());
    CYString shared(u"abc");
    const CYString other = shared;
    EXPECT_EQ(shared.Replace(u'q', u'r'), 0);
    EXPECT_EQ(chars(shared), chars(other));  // nothing to replace: still shared
    EXPECT_EQ(shared.Replace(u'b', u'B'), 1);
    EXPECT_EQ(u8(other), "abc");
    CYString rm(u"a-b-c");
    EXPECT_EQ(rm.Remove(u'-'), 2);
    EXPECT_EQ(u8(rm), "abc");

    CYString t(u"  \tab c \r\n");
    t.TrimRight();
    EXPECT_EQ(u8(t), "  \tab c");
    t.TrimLeft();
    EXPECT_EQ(u8(t), "ab c");
    CYString set(u"xyabyx");
    // The string argument is a set of characters, so both "x" and "y" go from the left. The single
    // character then removes only the last "x" and stops at "y".
    set.TrimLeft(u"xy");
    set.TrimRight(u'x');
    EXPECT_EQ(u8(set), "aby");
    CYString up(u"aBc\u00e9");
    up.MakeUpper();
    // Only ASCII letters change case here; the accented letter stays as it is.
    EXPECT_EQ(u8(up), "ABC\u00e9");
    up.MakeLower();
    up.MakeReverse();
    EXPECT_EQ(u8(up), "\u00e9cba");
}

TEST(CYStringSearch, PartRows) {
    const CYString abc(u"abc");
    EXPECT_EQ(abc.Find(u'c', 3), -1);
    EXPECT_EQ(abc.Find(u'c', 2), 2);
    // An empty text is found at the start position, even when that equals the length. A real
    // character searched from there gives -1.
    EXPECT_EQ(abc.Find(u"", 3), 3);
    EXPECT_EQ(abc.Find(u"bc"), 1);
    EXPECT_EQ(abc.Find(u"bc", 4), -1);
    EXPECT_EQ(abc.ReverseFind(u'z'), -1);
    EXPECT_EQ(CYString(u"a.b.c").ReverseFind(u'.'), 3);

    const CYString abcd(u"abcd");
    EXPECT_EQ(u8(abcd.Mid(2, 100)), "cd");
    EXPECT_TRUE(abcd.Mid(5).IsEmpty());
    // The negative start becomes 0 before the count is applied, so two characters come back and
    // not one.
    EXPECT_EQ(u8(abcd.Mid(-1, 2)), "ab");
    EXPECT_EQ(chars(abcd.Left(10)), chars(abcd));  // the whole string shares the block
    EXPECT_EQ(u8(abcd.Left(2)), "ab");
    EXPECT_EQ(u8(abcd.Right(3)), "bcd");
    EXPECT_EQ(u8(abcd.Right(-1)), "");
    EXPECT_EQ(u8(CYString(u"aabxc").SpanIncluding(u"ab")), "aab");
    EXPECT_EQ(u8(CYString(u"aabxc").SpanExcluding(u"xc")), "aab");

    struct Tok { const WCHAR* text; std::vector<std::string> pieces; };
    // Empty pieces are kept, so the number of pieces is the number of separators plus one: three
    // commas give four pieces, and an empty text gives one empty piece.
    for (const Tok& t : {Tok{u"a,,b,", {"a", "", "b", ""}}, Tok{u"", {""}}, Tok{u"one", {"one"}}}) {
        SCOPED_TRACE(u8(t.text));
        std::vector<std::string> got;
        for (const CYString& p : CYString(t.text).Tokenize(u',')) got.push_back(u8(p));
        EXPECT_EQ(got, t.pieces);
    }

    EXPECT_TRUE(CYString().IsBlank());
    EXPECT_TRUE(CYString(u"   ").IsBlank());
    // Blank means empty or spaces only; a tab already counts as content.
    EXPECT_FALSE(CYString(u"\t").IsBlank());
    // An empty string has no digits, so it is not numeric, although it does count as blank.
    EXPECT_FALSE(CYString().IsContainNumericCharsOnly());
    EXPECT_TRUE(CYString(u"0123456789").IsContainNumericCharsOnly());
    EXPECT_FALSE(CYString(u"12a").IsContainNumericCharsOnly());
}

// Copies made and dropped on many threads at once leave the count where it was.
TEST(CYStringBlocks, CountsAcrossThreads) {
    const Peek shared(u"shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&shared] {
            // Each round takes two references and drops both, 320000 pairs over the 8 threads. A
            // count that is not atomic would lose updates and end at something other than 1, or
            // free the block too early.
            for (int i = 0; i < 20000; ++i) {
                CYString copy = shared;
                CYString again = copy;
                if (again.GetLength() != shared.GetLength()) std::abort();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared.refs(), 1);
}

TEST(CYStringCompare, OrdinalOrder) {
    // Upper case sorts first because "B" is 0x42 and "a" is 0x61; no language rules apply.
    EXPECT_TRUE(CYString(u"B") < CYString(u"a"));
    EXPECT_TRUE(CYString(u"ab") < CYString(u"abc"));
    EXPECT_FALSE(CYString(u"abc") < CYString(u"ab"));
    EXPECT_FALSE(CYString(u"abc") == u"ABC");
    EXPECT_TRUE(CYString(u"abc") == u"abc");
    EXPECT_EQ(CYString(u"abc").CompareNoCase(u"ABC"), 0);
    EXPECT_EQ(CYString(u"b").Compare(u"a"), 1);
    EXPECT_LT(CYString(u"ab").Compare(u"abc"), 0);
    // Code units above 0x7FFF sort after ASCII: ordinal by unsigned units.
    EXPECT_TRUE(CYString(u"z") < CYString(u"\u00e9"));
    // The map orders its keys by operator<, so "B" and "b" are separate keys and walking the map
    // gives B, a, b.
    std::map<CYString, int> table{{CYString(u"b"), 1}, {CYString(u"B"), 2}, {CYString(u"a"), 3}};
    std::string order;
    for (const auto& [key, value] : table) order += u8(key);
    EXPECT_EQ(order, "Bab");
}

TEST(CYStringAnsi, CodePageConversions) {
    const CYString s("gr\xc3\xbc\xc3\x9f");  // UTF-8, the default ANSI code page
    EXPECT_EQ(s.GetLength(), 4);
    EXPECT_EQ(u8(s), "gr\u00fc\u00df");
    EXPECT_EQ(CYString("abc", 2).GetLength(), 2);
    char buffer[16];
    // The result counts the terminator: six bytes of UTF-8 for four characters, plus one. A buffer
    // size of 0 gives 0.
    EXPECT_EQ(s.GetAsMultiByte(buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(s.GetAsMultiByte(buffer, 0), 0u);
    EXPECT_EQ(std::string(s.GetAsMultiByte().data()), "gr\xc3\xbc\xc3\x9f");
    CYString assigned;
    assigned = "xyz";
    EXPECT_EQ(u8(assigned), "xyz");
}

TEST(CYStringBuffer, GetReleaseFreeExtra) {
    CYString s(u"ab");
    const CYString keep = s;
    // 40 characters fall into the class of 64. The string shares its block with keep, so it must
    // get its own before the caller writes through the pointer.
    WCHAR* p = s.GetBuffer(40);
    EXPECT_EQ(s.GetAllocLength(), 64);
    EXPECT_EQ(u8(keep), "ab");
    p[2] = u'c';
    p[3] = 0;
    // Without an argument the length is found from the terminator, so the zero written at index 3
    // makes it 3.
    s.ReleaseBuffer();
    EXPECT_EQ(u8(s), "abc");
    s.FreeExtra();
    EXPECT_EQ(s.GetAllocLength(), 6);
    EXPECT_EQ(u8(s), "abc");
    CYString none(u"x");
    // Deletes one character by default. The string is now empty, and FreeExtra is what the check
    // below relies on to return it to the shared block.
    none.Delete(0);
    none.FreeExtra();
    EXPECT_EQ(chars(none), chars(CYString()));  // length 0 goes back to the empty block
    s.GetBufferSetLength(2);
    EXPECT_EQ(u8(s), "ab");
}

// Format against Python's % of the same conversion.
TEST(CYStringFormat, AgainstPython) {
    struct Row { const char* what; std::string python; CYString ours; };
    // The arguments go on to a variadic Format, so each row must pass exactly the type its
    // conversion reads, such as int32_t for "%ld".
    auto fmt = [](const WCHAR* f, auto... args) {
        CYString s;
        s.Format(f, args...);
        return s;
    };
    const std::u16string long_text(600, u'q');
    const std::vector<Row> rows = {
        {"%5.1f", "'%5.1f' % 3.14159", fmt(u"%5.1f", 3.14159)},
        {"%I64d", "'%d' % 2**40", fmt(u"%I64d", int64_t(1) << 40)},
        {"%I64u max", "'%d' % (2**64 - 1)", fmt(u"%I64u", ~uint64_t{0})},
        {"%-6d|", "'%-6d|' % -42", fmt(u"%-6d|", -42)},
        {"%08.3f", "'%08.3f' % -2.5", fmt(u"%08.3f", -2.5)},
        {"%#x %X %o", "'%#x %X %o' % (255, 255, 8)", fmt(u"%#x %X %o", 255, 255, 8)},
        {"%+d % d", "'%+d % d' % (5, 5)", fmt(u"%+d % d", 5, 5)},
        {"%*.*f", "'%*.*f' % (9, 2, 1.005)", fmt(u"%*.*f", 9, 2, 1.005)},
        {"%e", "'%e' % 12345.678", fmt(u"%e", 12345.678)},
        {"%g %G", "'%g %G' % (0.0001, 1e-10)", fmt(u"%g %G", 0.0001, 1e-10)},
        {"%10.3s|", "'%10.3s|' % 'abcdef'", fmt(u"%10.3s|", u"abcdef")},
        {"%-4c|", "'%-4c|' % 'z'", fmt(u"%-4c|", int(u'z'))},
        {"%u of -1", "'%u' % (2**32 - 1)", fmt(u"%u", -1)},
        {"%ld is 32-bit", "'%d' % -7", fmt(u"%ld", int32_t(-7))},
        {"%hd", "'%d' % -1", fmt(u"%hd", 0xFFFF)},
        {"%5%", "'100%'", fmt(u"100%%")},
        {"%f of 1e300", "'%f' % 1e300", fmt(u"%f", 1e300)},
        {"%.0e", "'%.0e' % 5e-324", fmt(u"%.0e", 5e-324)},
        {"%.250e beyond its estimate", "'%.250e' % 1.5e300", fmt(u"%.250e", 1.5e300)},
        {"%.508e beyond its estimate", "'%.508e' % (1/3)", fmt(u"%.508e", 1.0 / 3)},
    };
    std::vector<std::string> exprs;
    for (const Row& r : rows) exprs.push_back(r.python);
    const std::vector<std::string> answers = scanpurge_test::python_answers(exprs);
    // Answers are matched to rows by index, so a missing answer has to stop the test before the
    // loop reads past the end.
    ASSERT_EQ(answers.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(u8(rows[i].ours), answers[i]) << rows[i].what;
}

// Integer conversions against the C library's printf over a grid of flags, widths,
// precisions and values (a Windows int and long are 32 bits, "%I64" 64).
TEST(CYStringFormat, IntegersAgainstTheCLibrary) {
    // The grid gives 11 x 3 x 3 x 6 x 6 = 3564 cases, each run once in 32 and once in 64 bits. It
    // includes flags that override each other, such as "-0".
    const char* flag_sets[] = {"", "-", "+", " ", "0", "#", "-0", "+0", "#0", "-#", " 0"};
    const char* widths[] = {"", "1", "7"};
    const char* precisions[] = {"", ".0", ".3"};
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
    const int values[] = {0, 5, -5, 255, -2147483647 - 1, 2147483647};
    for (const char* flags : flag_sets)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (char conv : {'d', 'i', 'u', 'o', 'x', 'X'})
                    for (int v : values) {
                        const std::string format = std::string("[%") + flags + width + precision + conv + "]";
                        char expected[64];
                        std::snprintf(expected, sizeof expected, format.c_str(), v);
                        const std::u16string wide(format.begin(), format.end());
                        CYString got;
                        got.Format(wide.c_str(), v);
                        ASSERT_EQ(u8(got), expected) << format << " of " << v;
                        const std::string format64 = std::string("[%") + flags + width + precision + "ll" + conv + "]";
                        const std::string ours64 = std::string("[%") + flags + width + precision + "I64" + conv + "]";
                        // Puts the low 16 bits of v, taken as signed, into the upper half, so
                        // values need more than 32 bits: 5 becomes 21474836485, and 2147483647
                        // becomes -2147483649, just below the 32-bit range.
                        const long long big = (long long)(int16_t(v)) * 4294967296LL + v;
                        std::snprintf(expected, sizeof expected, format64.c_str(), big);
                        got.Format(std::u16string(ours64.begin(), ours64.end()).c_str(), big);
                        ASSERT_EQ(u8(got), expected) << ours64 << " of " << big;
                    }
    CYString zero;
    zero.Format(u"a%cb", 0);  // a zero character ends the text
    EXPECT_EQ(u8(zero), "a");
    EXPECT_EQ(zero.GetLength(), 1);
}

TEST(CYStringFormat, WindowsMeaningsAndBounds) {
    CYString s;
    s.Format(u"%s-%d", u"ab", 7);
    EXPECT_EQ(u8(s), "ab-7");
    const std::u16string long_text(600, u'q');
    s.Format(u"%s", long_text.c_str());
    EXPECT_EQ(s.GetLength(), 600);  // whole: the estimate is the text's length
    s.Format(u"<%s>", long_text.c_str());
    EXPECT_EQ(s.GetLength(), 602);
    s.Format(u"abc%");  // a lone '%' at the end: nothing read past the terminator
    EXPECT_EQ(u8(s), "abc");
    // A conversion cut off after its flag produces no text, not even the percent sign.
    s.Format(u"%-");
    EXPECT_EQ(u8(s), "");
    // "%E" consumes its double, so "%s" reads its own slot.
    s.Format(u"%E then %s", 1.5, u"text");
    EXPECT_EQ(u8(s), "1.500000E+00 then text");
    s.Format(u"%a|%s", 1.0, u"t");
    EXPECT_EQ(u8(s), "0x1p+0|t");
    // "%S" and "%hs" are ANSI, "%ls" and "%s" wide, "%C" an ANSI character.
    s.Format(u"%S|%hs|%ls|%s|%C", "gr\xc3\xbc\xc3\x9f", "x", u"w", u"v", 'A');
    EXPECT_EQ(u8(s), "gr\u00fc\u00df|x|w|v|A");
    // Null pointers print as "(null)" for wide and for ANSI text alike.
    s.Format(u"%s|%S", static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr));
    EXPECT_EQ(u8(s), "(null)|(null)");
    s.Format(u"%40s|", u"r");  // the width grows the estimate
    EXPECT_EQ(s.GetLength(), 41);
    // Each star takes an int from the arguments ahead of the text: width 5 pads "ab" with three
    // spaces, and precision 2 cuts "wxyz" to "wx".
    s.Format(u"%-*s|%.*s", 5, u"ab", 2, u"wxyz");
    EXPECT_EQ(u8(s), "ab   |wx");
    // The pointer is still consumed as an argument; otherwise "%d" would read it instead of the 3.
    s.Format(u"%n%d", static_cast<int*>(nullptr), 3);  // %n writes nothing
    EXPECT_EQ(u8(s), "3");
    // The value needs more than 32 bits, so reading "%Id" as a plain int would lose its upper
    // part.
    const intptr_t word = -(intptr_t(1) << 40);
    s.Format(u"%Id", word);
    EXPECT_EQ(u8(s), std::to_string(word));
    const CYString three_thousand = OrvelUtilities::formatString(u"%s%s", std::u16string(2000, u'a').c_str(),
                                                                 std::u16string(1000, u'b').c_str());
    EXPECT_EQ(three_thousand.GetLength(), 3000);
    EXPECT_EQ(three_thousand.GetAt(2999), u'b');
    // A narrow format string does not change the meanings: "%s" still reads wide text and "%S"
    // ANSI text.
    EXPECT_EQ(u8(OrvelUtilities::formatString("%s=%d", u"size", 5)), "size=5");
    EXPECT_EQ(u8(OrvelUtilities::formatString("%S=%s", "ansi", u"wide")), "ansi=wide");
}

// Texts are measured in aligned blocks: every length at every start within a block.
TEST(CYStringFormat, TextLengthsAtEveryAlignment) {
    std::vector<WCHAR> buffer(64, u'x');
    // Eight starts of two bytes each cover every character position within a 16-byte block.
    for (size_t start = 0; start < 8; ++start)
        for (size_t length = 0; length + start + 1 < buffer.size() && length < 40; ++length) {
            // Everything beyond the terminator is "x" again, so a measurement that misses the
            // terminator gives too large a length.
            std::fill(buffer.begin(), buffer.end(), u'x');
            buffer[start + length] = 0;
            CYString s;
            s.Format(u"%s|", buffer.data() + start);
            ASSERT_EQ(s.GetLength(), int(length) + 1) << "start " << start << ", length " << length;
        }
    // A text that ends at the very end of its allocation.
    for (size_t length = 0; length < 20; ++length) {
        // The terminator is the last element of the allocation, so no filler follows it as in the
        // loop above.
        std::unique_ptr<WCHAR[]> exact(new WCHAR[length + 1]);
        std::fill(exact.get(), exact.get() + length, u'y');
        exact[length] = 0;
        EXPECT_EQ(OrvelUtilities::formatString(u"%s", exact.get()).GetLength(), int(length));
    }
}

TEST(CYStringFormat, MessageInserts) {
    // Each row wraps its own call, because the inserts differ in number and type and could not be
    // kept in one table field.
    struct Row { const char* what; std::function<void(CYString&)> run; const char* expected; };
    const Row rows[] = {
        {"inserts in any order", [](CYString& s) { s.FormatMessageW(u"%2 before %1", u"one", u"two"); }, "two before one"},
        {"conversions", [](CYString& s) { s.FormatMessageW(u"%1!d!-%2!04x!-%3!s!", -3, 255, u"t"); }, "-3-00ff-t"},
        {"64-bit and real", [](CYString& s) { s.FormatMessageW(u"%1!I64u! %2!.2f!", uint64_t(1) << 40, 2.5); },
         "1099511627776 2.50"},
        {"a number used twice", [](CYString& s) { s.FormatMessageW(u"%1%1", u"ab"); }, "abab"},
        {"escapes", [](CYString& s) { s.FormatMessageW(u"a%%b%nc%td%.%!%0never"); }, "a%b\r\nc\td.!"},
        {"ten inserts", [](CYString& s) {
             s.FormatMessageW(u"%10%1", u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten");
         }, "ten1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CYString s;
        r.run(s);
        EXPECT_EQ(u8(s), r.expected);
    }
    // Refused are a three-digit insert number, an unclosed conversion, a star width, one insert
    // used with two different conversions, texts that come out empty, and a trailing percent sign.
    for (const WCHAR* bad : {u"%100", u"%1!d", u"%1!*d!", u"%1!d!%1!x!", u"", u"%0", u"ends in %"}) {
        SCOPED_TRACE(u8(bad));
        CYString s;
        try {
            s.FormatMessageW(bad, 1, 2);
            ADD_FAILURE() << "accepted";
        } catch (const char* text) {
            EXPECT_STREQ(text, "CYString::FormatMessage(LPCTSTR...): Failed call to FormatMessage() API!\r\n");
        }
    }
}

}  // namespace
