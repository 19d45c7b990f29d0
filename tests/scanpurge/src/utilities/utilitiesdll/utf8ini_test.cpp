// UTF8Ini over the platform's ANSI profile calls: the file's bytes as xxd shows them and
// Python's configparser reads them, the cut and cleared buffers, the argument rules and
// whole sections and section lists.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scanpurge_test_text.h"
#include "utf8ini.h"

using scanpurge_test::bs;
using scanpurge_test::u8;

namespace {

// Writes a small profile file and checks it from both sides: the raw bytes on disk, and what the
// reading calls return and leave in the buffer. Each test has its own temporary directory, and the
// file does not exist until a test writes it. Buffers are filled with a marker first, so that
// cells left alone can be told from cells cleared to zero. Units differ between the calls: the
// string call takes its size in characters and returns bytes, while the section calls take their
// size in bytes.
class Utf8IniTest : public ::testing::Test {
protected:
    std::string hex_of_file() {
        std::string out;
        // In plain mode xxd breaks its output into lines; they are joined so that a searched byte
        // run cannot be split by a line end.
        EXPECT_EQ(testsupport::run("xxd -p " + (dir_ / "p.ini").string() + " | tr -d '\\n'", &out), 0);
        return out;
    }
    testsupport::TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    CYString file_ = bs(dir_ / "p.ini");
};

TEST_F(Utf8IniTest, UnicodeValueIsUtf8OnDiskAndReadsBack) {
    IMGF_REQUIRE_JUDGE("xxd");
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileStringW(u"Größen", u"Wert", u"Größe", file_));
    // "Größe": 47 72 c3b6 c39f 65, between "Wert=" and the line end; no byte-order mark.
    const std::string hex = hex_of_file();
    EXPECT_NE(hex.find("576572743d4772c3b6c39f650d0a"), std::string::npos) << hex;
    EXPECT_EQ(hex.rfind("5b", 0), 0u) << "the file starts with its section line: " << hex;
    // Setting optionxform to str stops configparser from lower-casing keys, so Wert must stand in
    // the file exactly as it was written.
    const auto answers = scanpurge_test::python_answers(
        {"c['Größen']['Wert']", "list(c.sections())"},
        "import configparser\nc = configparser.ConfigParser()\nc.optionxform = str\nc.read('" +
            (dir_ / "p.ini").string() + "', encoding='utf-8')");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "Größe");
    EXPECT_EQ(answers[1], "['Größen']");
    WCHAR buffer[16];
    // Only the ASCII letters of the section name differ in case from the written one; ö and ß are
    // given unchanged.
    EXPECT_EQ(UTF8Ini::GetPrivateProfileStringW(u"GRößEN", u"wert", u"", buffer, 16, file_), 12)
        << "names ignore ASCII case; 5 characters and the zero are 12 bytes";
    EXPECT_EQ(u8(buffer), "Größe");
}

TEST_F(Utf8IniTest, StringBufferRules) {
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileStringW(u"s", u"k", u"abcdef", file_));
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), WCHAR(u'#'));
    // The size counts characters and the result counts bytes, closing zero included: 4 characters
    // hold abc and the zero, which makes 8.
    EXPECT_EQ(UTF8Ini::GetPrivateProfileStringW(u"s", u"k", u"", buffer, 4, file_), 8);
    EXPECT_EQ(u8(buffer), "abc");
    EXPECT_EQ(buffer[4], u'#') << "only the size characters are written";
    // Seven is the exact fit for six characters and the zero, the smallest size that cuts nothing.
    EXPECT_EQ(UTF8Ini::GetPrivateProfileStringW(u"s", u"k", u"", buffer, 7, file_), 14);
    EXPECT_EQ(u8(buffer), "abcdef");

    struct Row { const char* what; const WCHAR* section; const WCHAR* key; bool null_buffer; unsigned long size;
                 const WCHAR* file; };
    // Each row spoils one argument. The Windows call of this name lists the keys or sections when
    // given a null key or section; here both return 0 and write nothing, not even the default.
    const Row untouched[] = {
        {"null key", u"s", nullptr, false, 8, file_},
        {"null section", nullptr, u"k", false, 8, file_},
        {"null file", u"s", u"k", false, 8, nullptr},
        {"size 0", u"s", u"k", false, 0, file_},
        {"null buffer", u"s", u"k", true, 8, file_},
    };
    for (const Row& r : untouched) {
        SCOPED_TRACE(r.what);
        std::fill(std::begin(buffer), std::end(buffer), WCHAR(u'#'));
        EXPECT_EQ(UTF8Ini::GetPrivateProfileStringW(r.section, r.key, u"d", r.null_buffer ? nullptr : buffer, r.size,
                                                    r.file), 0);
        for (WCHAR c : buffer) EXPECT_EQ(c, u'#');
    }
    // A missing key gives the default, a null default the empty text: 0 and a cleared buffer.
    std::fill(std::begin(buffer), std::end(buffer), WCHAR(u'#'));
    // Two characters and the zero make 6 bytes. An empty result returns 0 and not 2, so the return
    // value alone does not tell it from a refused call; only the cleared buffer does.
    EXPECT_EQ(UTF8Ini::GetPrivateProfileStringW(u"s", u"other", u"dé", buffer, 8, file_), 6);
    EXPECT_EQ(u8(buffer), "dé");
    EXPECT_EQ(UTF8Ini::GetPrivateProfileStringW(u"s", u"other", nullptr, buffer, 8, file_), 0);
    for (WCHAR c : buffer) EXPECT_EQ(c, 0);
}

TEST_F(Utf8IniTest, Integers) {
    EXPECT_EQ(UTF8Ini::GetPrivateProfileIntW(u"s", u"n", 42, nullptr), 42u);
    EXPECT_EQ(UTF8Ini::GetPrivateProfileIntW(u"s", nullptr, 42, file_), 42u);
    EXPECT_EQ(UTF8Ini::GetPrivateProfileIntW(u"s", u"n", 42, file_), 42u) << "no file yet";
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileInt(u"s", u"n", -5, file_));
    const auto bytes = testsupport::read_file(dir_ / "p.ini");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "[s]\r\nn=-5\r\n");
    // As an unsigned 32-bit number -5 reads 4294967291, so the result is cast back to int before
    // the comparison.
    EXPECT_EQ(int(UTF8Ini::GetPrivateProfileIntW(u"s", u"n", 42, file_)), -5);
    EXPECT_EQ(UTF8Ini::GetPrivateProfileIntW(u"s", u"missing", 42, file_), 42u);
}

TEST_F(Utf8IniTest, SectionsWholeAndNamesWithoutGaps) {
    const WCHAR entries[] = u"a=1\0b=ü2\0";  // the literal adds the list's last zero
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileSectionW(u"one", entries, file_));
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileStringW(u"two", u"c", u"3", file_));
    WCHAR buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), WCHAR(u'#'));
    // The entries take 4 + 5 = 9 characters with their zeros, so 18 bytes; the list's final zero
    // is not counted, though the comparison below includes it as the tenth character.
    EXPECT_EQ(UTF8Ini::GetPrivateProfileSectionW(u"ONE", buffer, sizeof buffer, file_), 18u);
    EXPECT_EQ(0, std::memcmp(buffer, u"a=1\0b=ü2\0\0", 10 * sizeof(WCHAR)));
    for (size_t i = 10; i < 32; ++i) EXPECT_EQ(buffer[i], 0) << "the size bytes are cleared first";

    std::fill(std::begin(buffer), std::end(buffer), WCHAR(u'#'));
    // Here the count is 8 for one and two with a zero each, in UTF-8 bytes, while the section call
    // above counted the bytes of the wide text.
    EXPECT_EQ(UTF8Ini::GetPrivateProfileSectionNamesW(buffer, sizeof buffer, file_), 8u) << "the UTF-8 list's count";
    EXPECT_EQ(0, std::memcmp(buffer, u"one\0two\0\0", 9 * sizeof(WCHAR)));

    // A list cut to its space: the cut name keeps its zero and the list its end.
    WCHAR small[7];
    std::fill(std::begin(small), std::end(small), WCHAR(u'#'));
    // Seven characters hold one and its zero (4), the cut name t and its zero (2), and the zero
    // that ends the list (1).
    UTF8Ini::GetPrivateProfileSectionNamesW(small, sizeof small, file_);
    EXPECT_EQ(0, std::memcmp(small, u"one\0t\0\0", 7 * sizeof(WCHAR)));
    // The same cut applies to entries: 4 characters for a=1 and 2 for the shortened b give 12
    // bytes, again without the final zero.
    EXPECT_EQ(UTF8Ini::GetPrivateProfileSectionW(u"one", small, sizeof small, file_), 12u);
    EXPECT_EQ(0, std::memcmp(small, u"a=1\0b\0\0", 7 * sizeof(WCHAR)));

    // A null list removes the section.
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileSectionW(u"one", nullptr, file_));
    EXPECT_EQ(UTF8Ini::GetPrivateProfileSectionNamesW(buffer, sizeof buffer, file_), 4u);
    EXPECT_EQ(0, std::memcmp(buffer, u"two\0\0", 5 * sizeof(WCHAR)));
    // A null list is a request to delete, but a null section or file name leaves nothing to act on
    // and the write fails.
    EXPECT_FALSE(UTF8Ini::WritePrivateProfileSectionW(nullptr, entries, file_));
    EXPECT_FALSE(UTF8Ini::WritePrivateProfileStringW(u"s", u"k", u"v", nullptr));
}

TEST_F(Utf8IniTest, StructsClearFirstAndCheckTheirSum) {
    unsigned char data[4] = {1, 2, 0xFE, 0x7F};
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileStructW(u"s", u"blob", data, 4, file_));
    WCHAR text[16];
    UTF8Ini::GetPrivateProfileStringW(u"s", u"blob", u"", text, 16, file_);
    // The sum is 1 + 2 + 254 + 127 = 384, or 0x180, whose low byte 80 follows the four data bytes.
    EXPECT_EQ(u8(text), "0102FE7F80") << "upper-case hex and the byte sum modulo 256";
    unsigned char back[4] = {9, 9, 9, 9};
    ASSERT_TRUE(UTF8Ini::GetPrivateProfileStructW(u"s", u"blob", back, 4, file_));
    EXPECT_EQ(0, std::memcmp(back, data, 4));
    // Another size or a missing key fails with the buffer cleared.
    std::memset(back, 9, 4);
    // The stored blob holds four bytes, so asking for three fails. Only the three bytes the caller
    // named are cleared, and the fourth keeps its 9.
    EXPECT_FALSE(UTF8Ini::GetPrivateProfileStructW(u"s", u"blob", back, 3, file_));
    EXPECT_EQ(back[0] | back[1] | back[2], 0);
    EXPECT_EQ(back[3], 9);
    std::memset(back, 9, 4);
    EXPECT_FALSE(UTF8Ini::GetPrivateProfileStructW(u"s", u"none", back, 4, file_));
    EXPECT_EQ(back[0] | back[1] | back[2] | back[3], 0);
    // The data digits stay correct and only the last byte changes from 80 to 81, so the failure
    // can come from the checksum alone.
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileStringW(u"s", u"blob", u"0102FE7F81", file_));
    EXPECT_FALSE(UTF8Ini::GetPrivateProfileStructW(u"s", u"blob", back, 4, file_)) << "a wrong checksum";
    EXPECT_FALSE(UTF8Ini::WritePrivateProfileStructW(u"s", u"blob", nullptr, 4, file_));
}

// What the platform engine keeps of a file written by hand: comments, quotes and blanks.
TEST_F(Utf8IniTest, HandWrittenFileKeepsItsComments) {
    const std::string text = "; top comment\n[Main]\n  Name =  \"  spaced  \" \n\n[Other]\nx=1\n";
    testsupport::write_file(dir_ / "p.ini", std::vector<unsigned char>(text.begin(), text.end()));
    WCHAR buffer[32];
    // Ten characters with the inner blanks, plus the zero, make 22 bytes. The blanks around the
    // key and before the opening quote are not part of the value.
    EXPECT_EQ(UTF8Ini::GetPrivateProfileStringW(u"main", u"NAME", u"", buffer, 32, file_), 22);
    EXPECT_EQ(u8(buffer), "  spaced  ") << "the quotes go, the blanks inside them stay";
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileStringW(u"Main", u"New", u"v", file_));
    // A null value deletes the key, and the section line stays even though nothing is left under
    // it.
    ASSERT_TRUE(UTF8Ini::WritePrivateProfileStringW(u"Other", u"x", nullptr, file_));
    const auto bytes = testsupport::read_file(dir_ / "p.ini");
    // The new key goes after the section's last entry and before the blank line. Every line end
    // becomes CR LF, including those of lines not touched, while the spacing inside the old lines
    // is kept, even the blank after the closing quote.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "; top comment\r\n[Main]\r\n  Name =  \"  spaced  \" \r\nNew=v\r\n\r\n[Other]\r\n");
}

}  // namespace
