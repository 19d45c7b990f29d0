// The platform's ANSI code page (Shift JIS judged by Python's cp932 codec) and its file
// calls: whole-file reads, replacing a file through a temporary, copies, the folder search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "briskplat.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error, so a missing file shows up as a mismatch in the caller's comparison.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The expression lands inside a double-quoted command-line argument, so it may hold single quotes
// but no double quotes or bare backslashes; that is why the caller spells its backslash chr(92). A
// failing run is reported here, and whatever was captured is still returned.
std::string python_bytes(const std::string& expr) {
    std::string out;
    EXPECT_EQ(testsupport::run(testsupport::python() + " -c \"import sys; sys.stdout.buffer.write(" + expr + ")\"", &out), 0);
    return out;
}

TEST(CodePage, ShiftJisAgainstPython) {
    // The three Japanese characters all have 0x5C, the backslash's code, as their second byte in
    // Shift JIS (the first is 95 5C). A conversion going byte by byte would mistake these for the
    // real backslash at the end.
    const std::u16string text = u"表ソ能 A\\";
    setenv("BRISKPLAT_ACP", "932", 1);
    EXPECT_EQ(GetACP(), 932u);
    EXPECT_TRUE(IsDBCSLeadByte(0x95));
    // Lead bytes come in two ranges, 0x81 to 0x9F and 0xE0 to 0xFC; this is the first of the
    // second range.
    EXPECT_TRUE(IsDBCSLeadByte(0xE0));
    EXPECT_FALSE(IsDBCSLeadByte(0x5C));
    EXPECT_FALSE(IsDBCSLeadByte(0xA1));  // a half-width katakana stands alone
    // With no buffer the call only answers the size: three characters of two bytes and three of
    // one make 9. The length is passed explicitly, so no terminating zero is counted.
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(size_t(n), '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), bytes.data(), n, nullptr, nullptr), n);
    EXPECT_EQ(bytes, python_bytes("('表ソ能 A' + chr(92)).encode('cp932')"));
    WCHAR back[16];
    // A length of -1 converts up to and including the zero, hence one more than the 6 units of the
    // text.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), -1, back, 16), int(text.size()) + 1);
    EXPECT_EQ(std::u16string(back), text);
    // Seven units don't fit in three: the answer is 0, not a partial count.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), -1, back, 3), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    char out[8];
    // A character Shift JIS lacks becomes "?".
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00e9x", 2, out, 8, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(out, 2), "?x");
    // The code page follows the variable at the time of the call. Without it the page is UTF-8,
    // which has no lead bytes in the double-byte sense, so 0x95 is no longer one.
    unsetenv("BRISKPLAT_ACP");
    EXPECT_EQ(GetACP(), 65001u);
    EXPECT_FALSE(IsDBCSLeadByte(0x95));
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xc3\xa9\xff", 3, back, 16), 2);  // é, then a bad byte
    EXPECT_EQ(back[0], u'\u00e9');
    EXPECT_EQ(back[1], u'\ufffd');
}

TEST(Files, ReadReplaceCopyDelete) {
    testsupport::TempDir dir;
    const std::u16string file = testsupport::backslash_path(dir / "a.qtp"), copy = testsupport::backslash_path(dir / "b.qtp");
    void* data = nullptr;
    size_t bytes = 0;
    // The failures are returned as the error code itself, not through GetLastError. The pointer is
    // still null afterwards, so there is nothing to free.
    EXPECT_EQ(BpReadWholeFile(file.c_str(), &data, &bytes), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(data, nullptr);
    // A FIFO without a writer is refused at once, not waited on.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::u16string pipe = testsupport::backslash_path(dir / "pipe");
    EXPECT_EQ(BpReadWholeFile(pipe.c_str(), &data, &bytes), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(data, nullptr);
    // The pipe has to go before the folder's entries are counted below.
    std::filesystem::remove(dir / "pipe");
    ASSERT_EQ(BpReplaceFileContents(file.c_str(), "first", 5), 0u);
    // The second call meets an existing file, so this covers replacing as well as creating.
    ASSERT_EQ(BpReplaceFileContents(file.c_str(), "second", 6), 0u);
    ASSERT_EQ(BpReadWholeFile(file.c_str(), &data, &bytes), 0u);
    // Building the string from a bare pointer relies on a zero after the contents; the size
    // reported does not count it.
    EXPECT_EQ(std::string(static_cast<char*>(data)), "second");  // with its zero after
    EXPECT_EQ(bytes, 6u);
    GlobalFree(data);
    // The last argument asks the copy to fail if the target exists, so the first call succeeds and
    // the second leaves the target alone.
    ASSERT_TRUE(CopyFileW(file.c_str(), copy.c_str(), 1));
    EXPECT_FALSE(CopyFileW(file.c_str(), copy.c_str(), 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_EQ(read_text(dir / "b.qtp"), "second");
    EXPECT_TRUE(DeleteFileW(copy.c_str()));
    EXPECT_FALSE(DeleteFileW(copy.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(testsupport::backslash_path(dir.path()).c_str()));  // a folder is no file
    // Only a.qtp should remain, as the pipe and the copy are gone; a temporary left by either
    // replacement would make the count 2.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.exists();
    EXPECT_EQ(entries, 1u);  // no temporary left behind
    EXPECT_NE(BpReplaceFileContents(testsupport::backslash_path(dir / "no" / "such").c_str(), "x", 1), 0u);
}

TEST(Files, WritesAtThePositionOrAtTheEnd) {
    testsupport::TempDir dir;
    const std::u16string file = testsupport::backslash_path(dir / "log.txt");
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    // Moving back to 0 makes the next write overwrite one byte in place, so "hello" becomes
    // "Jello" and the length stays 5.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(WriteFile(h, "J", 1, &written, nullptr));
    LONG high = 0;
    // With a pointer for the high half the position is 64 bits wide: 5 in the answer, 0 in the
    // high word.
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), 5u);
    EXPECT_EQ(high, 0);
    // From position 5, going back 9 would end at -4, which is refused.
    EXPECT_EQ(SetFilePointer(h, -9, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    // 7 is none of the three starting points, FILE_BEGIN, FILE_CURRENT and FILE_END.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    // Any non-null pointer serves here, since overlapped writing is refused; the "x" must not
    // reach the file, as the text read below confirms.
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, reinterpret_cast<OVERLAPPED*>(&high)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    CloseHandle(h);
    EXPECT_EQ(read_text(dir / "log.txt"), "Jello");
    // Opened for appending only, every write lands at the end, wherever the position is.
    HANDLE a = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetFilePointer(a, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(WriteFile(a, "!", 1, nullptr, nullptr));
    CloseHandle(a);
    EXPECT_EQ(read_text(dir / "log.txt"), "Jello!");
    // The handle is already closed, so the write fails and the count reads 0.
    EXPECT_FALSE(WriteFile(a, "!", 1, &written, nullptr));
    EXPECT_EQ(written, 0u);
}

TEST(Files, FolderSearch) {
    testsupport::TempDir dir;
    // The plain "qtp" has no dot and must not match "*.qtp", while "two.QTP" must match despite
    // its case.
    for (const char* n : {"one.qtp", "two.QTP", "a.b.qtp", "three.tif", "qtp"}) std::ofstream(dir / n) << "x";
    fs::create_directories(dir / "sub.qtp");
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((testsupport::backslash_path(dir.path()) + u"\\*.qtp").c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::set<std::u16string> names;
    // The first match arrives with FindFirstFileW itself, so it is taken before asking for the
    // next one.
    do {
        names.insert(found.cFileName);
        if (std::u16string(found.cFileName) == u"sub.qtp") {
            EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
        }
    } while (FindNextFileW(h, &found));
    // FindNextFileW answers false at the end and on an error alike; only this code tells that the
    // list was completed.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(names, (std::set<std::u16string>{u"one.qtp", u"two.QTP", u"a.b.qtp", u"sub.qtp"}));
    EXPECT_EQ(FindFirstFileW((testsupport::backslash_path(dir.path()) + u"\\*.pdf").c_str(), &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Windows' wildcards anywhere in the last part, ignoring case.
    h = FindFirstFileW((testsupport::backslash_path(dir.path()) + u"\\O?e*.qtp").c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The 'O' matches 'o', the '?' takes 'n', and the '*' matches nothing at all before ".qtp".
    EXPECT_EQ(std::u16string(found.cFileName), u"one.qtp");
    EXPECT_FALSE(FindNextFileW(h, &found));
    EXPECT_TRUE(FindClose(h));
    // A folder that doesn't exist gives another error than an existing folder without a match.
    EXPECT_EQ(FindFirstFileW((testsupport::backslash_path(dir.path()) + u"\\none\\*").c_str(), &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

// Every search of a folder lists it in one order, sorted ignoring ASCII case, whatever
// order the filesystem keeps; a suffix needs no dot before it, and '?' sorts alike.
TEST(Files, FolderSearchIsSortedIgnoringCase) {
    testsupport::TempDir dir;
    for (const char* n : {"b.jpg", "A.JPG", "c.Jpg", "aa.jpg", "_x.jpg", "cJPG", "Z.tif", "a.jpg"}) std::ofstream(dir / n) << "x";
    // Collects the names in the order the search gives them, without sorting, so the comparisons
    // below test that order. A search that finds nothing yields an empty list.
    auto list = [&](const std::u16string& pattern) {
        std::vector<std::u16string> names;
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((testsupport::backslash_path(dir.path()) + pattern).c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) return names;
        do names.push_back(found.cFileName);
        while (FindNextFileW(h, &found));
        FindClose(h);
        return names;
    };
    // '_' (0x5F) lies between the capitals and the small letters, so its place at the front shows
    // that names compare as lower case. "A.JPG" and "a.jpg" are equal that way, and the capital
    // one comes first.
    EXPECT_EQ(list(u"\\*.jpg"), (std::vector<std::u16string>{u"_x.jpg", u"A.JPG", u"a.jpg", u"aa.jpg", u"b.jpg", u"c.Jpg"}));
    EXPECT_EQ(list(u"\\*JPG"), (std::vector<std::u16string>{u"_x.jpg", u"A.JPG", u"a.jpg", u"aa.jpg", u"b.jpg", u"c.Jpg", u"cJPG"}));
    // Each '?' stands for one character here, which leaves out "aa.jpg" and "_x.jpg".
    EXPECT_EQ(list(u"\\?.jp?"), (std::vector<std::u16string>{u"A.JPG", u"a.jpg", u"b.jpg", u"c.Jpg"}));
    EXPECT_EQ(list(u"\\*").front(), u"_x.jpg");
    EXPECT_EQ(list(u"\\*").back(), u"Z.tif");
}

// BpGetFileFacts reads GetFileAttributesW's word: read-only as the owner's write
// permission, hidden in the attribute word; a move keeps both and the creation time.
TEST(Files, FactsShareTheAttributeWord) {
    testsupport::TempDir dir;
    std::ofstream(dir / "a.tif") << "abc";
    fs::create_directories(dir / "sub");
    const std::u16string a = testsupport::backslash_path(dir / "a.tif"), b = testsupport::backslash_path(dir / "b.tif");
    ASSERT_TRUE(SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    // The read-only attribute must show in the file's real mode, not just in the stored word.
    EXPECT_EQ(fs::status(dir / "a.tif").permissions() & fs::perms::owner_write, fs::perms::none);
    ASSERT_TRUE(BpSetFileCreationTime(a.c_str(), 1000000000));
    ASSERT_TRUE(MoveFileW(a.c_str(), b.c_str()));
    BpFileFacts facts;
    ASSERT_TRUE(BpGetFileFacts(b.c_str(), &facts));
    EXPECT_EQ(facts.attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(facts.attributes, GetFileAttributesW(b.c_str()));
    EXPECT_EQ(facts.size, 3u);
    EXPECT_EQ(facts.creation_time, 1000000000);
    const std::u16string sub = testsupport::backslash_path(dir / "sub");
    ASSERT_TRUE(BpGetFileFacts(sub.c_str(), &facts));
    EXPECT_EQ(facts.attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(facts.size, 0u);
    // A move never replaces an existing target here, so b.tif stays.
    EXPECT_FALSE(MoveFileW(sub.c_str(), b.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(BpGetFileFacts(a.c_str(), &facts));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// BpPathBeneath: folders only after root, whatever root itself leads through.
TEST(Files, PathBeneathRootWithoutLinks) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "root/a");
    std::ofstream(dir / "root/a/b.tif") << "b";
    // This link stays inside root and is refused all the same: the rule is about links, not about
    // where they lead.
    fs::create_directory_symlink(dir / "root/a", dir / "root/in");
    fs::create_directory_symlink(dir.path(), dir / "root/out");
    fs::create_symlink(dir / "root/a/b.tif", dir / "root/a/c.tif");
    // A link used as root itself is accepted; only what follows it is checked.
    fs::create_directory_symlink(dir / "root", dir / "via");
    const auto w = [&](const char* p) { return testsupport::backslash_path(dir / p); };
    // The cases also fix how names compare: a doubled separator is harmless, "." and ".." are
    // refused even when they would stay inside, and "rootx" is not beneath "root" merely because
    // it starts with the same letters.
    struct Case {
        const char *root, *path;
        DWORD error;  // 0: reached
    } cases[] = {
        {"root", "root\\a\\b.tif", 0},
        {"root", "root", 0},
        {"root", "root\\\\a\\b.tif", 0},
        {"via", "via\\a\\b.tif", 0},
        {"root", "root\\in\\b.tif", ERROR_ACCESS_DENIED},
        {"root", "root\\out\\root", ERROR_ACCESS_DENIED},
        {"root", "root\\a\\c.tif", ERROR_ACCESS_DENIED},
        {"via", "via\\in\\b.tif", ERROR_ACCESS_DENIED},
        {"root", "root\\a\\none.tif", ERROR_FILE_NOT_FOUND},
        {"via", "via\\none\\b.tif", ERROR_FILE_NOT_FOUND},
        {"root", "root\\a\\..\\a\\b.tif", ERROR_INVALID_PARAMETER},
        {"root", "root\\.\\a", ERROR_INVALID_PARAMETER},
        {"root", "rootx\\a", ERROR_INVALID_PARAMETER},
        {"root\\a", "root", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        // Cleared so that a code left by the previous case can't pass for this one's.
        SetLastError(0);
        EXPECT_EQ(BpPathBeneath(w(c.root).c_str(), w(c.path).c_str()), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    EXPECT_FALSE(BpPathBeneath(nullptr, w("root").c_str()));
}

}  // namespace
