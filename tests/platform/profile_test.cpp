// The ANSI profile calls: lists and their cut, numbers, removals, the UTF-16 form of a file
// kept on rewriting (judged by Python's utf-16 codec), and the argument errors; the wide
// INF reader over the same engine.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bpprofile.h"
#include "testsupport.h"

namespace {

// Binary mode and the iterator pair keep zero bytes and line ends as they are, which the exact
// comparisons below depend on.
std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

class ProfileA : public ::testing::Test {
protected:
    // Members are initialised in the order declared: path_ needs dir_, and file_ needs path_, so
    // these three must not be reordered. file_ is the same path with backslashes, the form handed
    // to the calls.
    testsupport::TempDir dir_;
    std::filesystem::path path_ = dir_ / "p.ini";
    std::string file_ = [this] {
        std::string s = path_.string();
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }();
};

TEST_F(ProfileA, ListsValuesAndTheirCuts) {
    write_bytes(path_, "[One]\nk1 = v1\nK2='quoted'\n; note\n[two]\nx\n");
    char buffer[32];
    // The result counts each name with its zero, 4 + 4, but not the final zero that ends the list;
    // comparing 9 bytes checks that one too.
    EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, nullptr, buffer, sizeof buffer, file_.c_str()), 8u);
    EXPECT_EQ(0, std::memcmp(buffer, "One\0two\0", 9));
    EXPECT_EQ(GetPrivateProfileStringA("one", nullptr, nullptr, buffer, sizeof buffer, file_.c_str()), 6u);
    EXPECT_EQ(0, std::memcmp(buffer, "k1\0K2\0", 7));
    EXPECT_EQ(GetPrivateProfileStringA("ONE", "k2", "", buffer, sizeof buffer, file_.c_str()), 6u);
    EXPECT_STREQ(buffer, "quoted");
    EXPECT_EQ(GetPrivateProfileStringA("two", "x", "d", buffer, sizeof buffer, file_.c_str()), 0u)
        << "a line without '=' is a key without value";
    // The default is trimmed at its end like a value, so six characters give 4.
    EXPECT_EQ(GetPrivateProfileStringA("two", "y", "dflt  ", buffer, sizeof buffer, file_.c_str()), 4u);
    EXPECT_STREQ(buffer, "dflt");
    // Cuts: a value to size - 1, a list to size - 2 with both last bytes zero.
    EXPECT_EQ(GetPrivateProfileStringA("one", "k1", "", buffer, 2, file_.c_str()), 1u);
    EXPECT_STREQ(buffer, "v");
    // The filler tells zeros written by the call from bytes it never touched.
    std::memset(buffer, '#', sizeof buffer);
    // Seven bytes leave five for the list: "One", its zero and the "t" of "two". With six, only
    // four remain and the second name vanishes.
    EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, 7, file_.c_str()), 5u);
    EXPECT_EQ(0, std::memcmp(buffer, "One\0t\0\0", 7));
    EXPECT_EQ(buffer[7], '#');
    EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, 6, file_.c_str()), 4u) << "the cut name has no room left";
    EXPECT_EQ(0, std::memcmp(buffer, "One\0\0\0", 6));
    std::memset(buffer, '#', sizeof buffer);
    // A section is returned as its raw lines, with blanks and quotes kept and the comment left
    // out: 7 + 1 and 11 + 1 make 20.
    EXPECT_EQ(GetPrivateProfileSectionA("one", buffer, sizeof buffer, file_.c_str()), 20u);
    EXPECT_EQ(0, std::memcmp(buffer, "k1 = v1\0K2='quoted'\0\0", 21));
}

TEST_F(ProfileA, NumbersAndRemovals) {
    write_bytes(path_, "[n]\nhex=0x1F\nneg=-5\ntail= 12abc\nnone=abc\n");
    struct Row { const char* key; UINT expect; };
    // A key that exists never gives the default: "abc" reads as 0, and only the missing key gives
    // 77. Digits count up to the first other character, and -5 wraps to 0xFFFFFFFB.
    for (const Row& r : {Row{"hex", 31u}, Row{"neg", 0xFFFFFFFBu}, Row{"tail", 12u}, Row{"none", 0u},
                         Row{"missing", 77u}}) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(GetPrivateProfileIntA("n", r.key, 77, file_.c_str()), r.expect);
    }
    EXPECT_EQ(GetPrivateProfileIntA("n", "hex", 77, (file_ + "x").c_str()), 77u) << "no such file";
    // A null value removes the key; a null key, as in the calls with two nulls, removes the whole
    // section.
    ASSERT_TRUE(WritePrivateProfileStringA("n", "neg", nullptr, file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("gone", nullptr, nullptr, file_.c_str())) << "nothing to remove";
    ASSERT_TRUE(WritePrivateProfileStringA("m", "a", "1", file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("n", nullptr, nullptr, file_.c_str()));
    EXPECT_EQ(read_bytes(path_), "[m]\r\na=1\r\n");
    // The section's old lines are replaced, so a=1 goes. The literal's own terminator supplies the
    // second zero that ends the list.
    ASSERT_TRUE(WritePrivateProfileSectionA("m", "b=2\0c=3\0", file_.c_str()));
    EXPECT_EQ(read_bytes(path_), "[m]\r\nb=2\r\nc=3\r\n");
}

TEST_F(ProfileA, Utf16FileStaysUtf16) {
    const std::u16string text = u"[Größe]\r\nName=Wert\r\n";
    std::string bytes = "\xFF\xFE";
    // Low byte first, to match the FF FE mark.
    for (char16_t c : text) bytes += char(c & 0xFF), bytes += char(c >> 8);
    write_bytes(path_, bytes);
    char buffer[32];
    EXPECT_EQ(GetPrivateProfileStringA("Größe", "name", "", buffer, sizeof buffer, file_.c_str()), 4u);
    EXPECT_STREQ(buffer, "Wert");
    ASSERT_TRUE(WritePrivateProfileStringA("Größe", "Neu", "ü", file_.c_str()));
    std::string decoded;
    // The codec uses the byte order mark to pick the order and then drops it, so the decoded text
    // cannot show whether it was kept; the last check looks at the raw bytes.
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"import sys; sys.stdout.buffer.write(open('" +
                                   path_.string() + "','rb').read().decode('utf-16').encode('utf-8'))\"",
                               &decoded),
              0);
    EXPECT_EQ(decoded, "[Größe]\r\nName=Wert\r\nNeu=ü\r\n");
    EXPECT_EQ(read_bytes(path_).substr(0, 2), "\xFF\xFE");
}

// A zero byte ends what its line says: the names listed are the ones the calls can reach,
// a value written to one reads back, and the bytes past the zero stay in the file. Names
// are trimmed alike on writing and on reading.
TEST_F(ProfileA, ZeroBytesAndSpacesInNames) {
    // The length is given because the constructor would otherwise stop at the first zero: 12 bytes
    // for the header line and 7 for the key line.
    const std::string bytes("[sec \0tail]\nk=1 \0x\n", 19);
    write_bytes(path_, bytes);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, sizeof buffer, file_.c_str()), 4u);
    EXPECT_EQ(0, std::memcmp(buffer, "sec\0\0", 5));
    EXPECT_EQ(GetPrivateProfileStringA("sec", "k", "", buffer, sizeof buffer, file_.c_str()), 1u);
    EXPECT_STREQ(buffer, "1");
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetPrivateProfileSectionA("sec", buffer, sizeof buffer, file_.c_str()), 4u);
    EXPECT_EQ(0, std::memcmp(buffer, "k=1\0\0", 5));
    ASSERT_TRUE(WritePrivateProfileStringA("sec ", " new ", "v", file_.c_str()));
    EXPECT_EQ(GetPrivateProfileStringA("sec", "new", "", buffer, sizeof buffer, file_.c_str()), 1u);
    EXPECT_STREQ(buffer, "v");
    EXPECT_EQ(GetPrivateProfileStringA(" sec ", "new ", "", buffer, sizeof buffer, file_.c_str()), 1u);
    // Rewriting turns the line ends into CR LF, so 19 bytes become 21, and "new=v" with its line
    // end adds 7.
    EXPECT_EQ(read_bytes(path_), std::string("[sec \0tail]\r\nk=1 \0x\r\nnew=v\r\n", 28));
    ASSERT_TRUE(WritePrivateProfileStringA("other ", "a", "1", file_.c_str()));
    EXPECT_EQ(GetPrivateProfileStringA("other ", "a", "", buffer, sizeof buffer, file_.c_str()), 1u);
}

TEST_F(ProfileA, ArgumentErrors) {
    char buffer[8] = "#######";
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "d", nullptr, 8, file_.c_str()), 0u);
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "d", buffer, 0, file_.c_str()), 0u);
    EXPECT_EQ(buffer[0], '#');
    // Cleared first, so that the code checked next must come from the call itself.
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", file_.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", nullptr));
    // A write creates a missing file but not a missing folder.
    EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", (file_ + "\\..\\missing\\p.ini").c_str()));
    unsigned char data[2] = {1, 2};
    // None of the refused writes has created p.ini, so the error is about the file and not the
    // key.
    EXPECT_FALSE(GetPrivateProfileStructA("s", "k", data, 2, file_.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// The wide reader the uninstaller reads INF files with: the engine's rules, its cuts made
// on UTF-16 units, whether the file is UTF-8 or UTF-16.
TEST_F(ProfileA, WideReaderSharesTheEngine) {
    write_bytes(path_, "[Version]\r\n  CatalogFile = \"größe.cat\"  \r\nSignature='$Windows NT$'\r\n[Strings]\r\n");
    // Each byte is widened to one unit, which is right only while the temporary path is plain
    // ASCII.
    const std::u16string wide_file(file_.begin(), file_.end());
    WCHAR out[32];
    EXPECT_EQ(GetPrivateProfileStringW(u"VERSION", u"catalogfile", u"", out, 32, wide_file.c_str()), 9u);
    EXPECT_EQ(std::u16string(out), u"größe.cat");
    EXPECT_EQ(GetPrivateProfileStringW(u"Version", u"Signature", u"", out, 32, wide_file.c_str()), 12u)
        << "single quotes go as well";
    // Four units hold three and a terminator. In UTF-8 these three letters take four bytes, so a
    // cut counted in bytes would split the last one.
    EXPECT_EQ(GetPrivateProfileStringW(u"Version", u"CatalogFile", u"", out, 4, wide_file.c_str()), 3u);
    EXPECT_EQ(std::u16string(out), u"grö") << "cut on units, never inside a character";
    EXPECT_EQ(GetPrivateProfileStringW(u"Version", u"Missing", u"dé  ", out, 32, wide_file.c_str()), 2u);
    EXPECT_EQ(std::u16string(out), u"dé");
    EXPECT_EQ(GetPrivateProfileStringW(u"Version", u"CatalogFile", u"d", out, 32, nullptr), 1u) << "no file";
    std::fill(std::begin(out), std::end(out), WCHAR(u'#'));
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, nullptr, out, 32, wide_file.c_str()), 16u);
    EXPECT_EQ(0, std::memcmp(out, u"Version\0Strings\0\0", 17 * sizeof(WCHAR)));
    // Eleven units leave nine: "Version", its zero and one letter of "Strings", then the two
    // closing zeros.
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, nullptr, out, 11, wide_file.c_str()), 9u);
    EXPECT_EQ(0, std::memcmp(out, u"Version\0S\0\0", 11 * sizeof(WCHAR))) << "a list cut to size - 2 units";
    EXPECT_EQ(GetPrivateProfileStringW(u"Version", u"k", u"d", nullptr, 8, wide_file.c_str()), 0u);

    const std::u16string text = u"[Größe]\r\nName=日本\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) bytes += char(c & 0xFF), bytes += char(c >> 8);
    // The same path now holds UTF-16, so the reader must judge the form from the file's present
    // content, not from the earlier reads.
    write_bytes(path_, bytes);
    EXPECT_EQ(GetPrivateProfileStringW(u"größe", u"NAME", u"", out, 32, wide_file.c_str()), 2u);
    EXPECT_EQ(std::u16string(out), u"日本");
}

}  // namespace
