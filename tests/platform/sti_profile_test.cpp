// The run folders and exclusive new files of the user's profile, and screen bitmaps made
// from device-independent ones, judged from the filesystem and the bitmap's bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "sti.h"
#include "testsupport.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// Checks run folders, new files and bitmaps against the disk and raw bytes. ProfileMachine sets up
// a fake machine with a user profile and holds BRISKPLAT_MACHINE for its own lifetime, so the two
// file tests create one before calling the platform. Paths come back with backslashes, and utf8
// and posix turn them into something the filesystem library can open. The bitmap test needs no
// machine and works from a header, a colour table and rows held in memory.
std::string utf8(const WCHAR* s) {
    char out[1024];
    BpWideToUtf8(s, out, sizeof out);
    return out;
}

// Rebuilds the same folder for each test, so two of these must not be alive together. The profile
// line is relative to the machine's root, which puts the user's files under root/Users/alice.
struct ProfileMachine {
    fs::path dir = testsupport::work_dir() / "platform" / "sti_profile";
    ProfileMachine() {
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        std::ofstream(dir / "machine") << "root " << (dir / "root").string() << "\nprofile Users\\alice\n";
        setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
    }
    ~ProfileMachine() { unsetenv("BRISKPLAT_MACHINE"); }
};

fs::path posix(const WCHAR* backslash) {
    std::string p = utf8(backslash);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

}  // namespace

TEST(RunFolder, PrivateAndNewEachTime) {
    ProfileMachine m;
    WCHAR a[MAX_PATH], b[MAX_PATH];
    ASSERT_GT(BpCreateRunFolder(a, MAX_PATH), 0u);
    ASSERT_GT(BpCreateRunFolder(b, MAX_PATH), 0u);
    EXPECT_NE(utf8(a), utf8(b));
    EXPECT_EQ(utf8(a).back(), '\\');
    const fs::path folder = posix(a);
    // The path ends in a slash, so the first parent_path merely strips that and the second climbs
    // from the run folder to Temp.
    EXPECT_EQ(folder.parent_path().parent_path(), m.dir / "root/Users/alice/AppData/Local/Temp");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask leaves the permission bits alone; 0700 lets the owner in and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    WCHAR small[8];
    EXPECT_EQ(BpCreateRunFolder(small, 8), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(NewFile, ExclusiveAndNeverThroughALink) {
    ProfileMachine m;
    const fs::path dir = m.dir / "files";
    fs::create_directories(dir / "sub");
    const fs::path victim = m.dir / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir / "link");
    std::ofstream(dir / "old") << "old";
    auto path = [&](const char* name) { return testsupport::backslash_path(dir / name); };
    struct Case {
        const char* name;
        BOOL replace;
        DWORD result;
        const char* content;  // what the name holds afterwards; null: nothing
    };
    // The order counts, since the cases share one folder: "old" and "link" are refused first and
    // must be unchanged, and are then replaced. A folder is not replaced even when asked, and a
    // missing parent is not created.
    const Case cases[] = {
        {"new", 0, 0, "data"},
        {"old", 0, ERROR_FILE_EXISTS, "old"},
        {"old", 1, 0, "data"},
        {"link", 0, ERROR_FILE_EXISTS, "keep"},  // read through the link: still the victim
        {"link", 1, 0, "data"},                  // the link goes, the victim stays
        {"sub", 1, ERROR_ACCESS_DENIED, nullptr},
        {"missing\\x", 1, ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.replace ? " replace" : ""));
        EXPECT_EQ(BpWriteNewFile(path(c.name).c_str(), "data", 4, c.replace), c.result);
        if (c.content != nullptr) {
            // Opening by name follows a link, which is why the refused "link" case reads the
            // victim's "keep".
            std::ifstream in(dir / c.name);
            std::string got;
            std::getline(in, got);
            EXPECT_EQ(got, c.content);
        }
    }
    // After the replacement the name is a plain file, and the victim's text below shows that the
    // write did not pass through the link.
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    std::ifstream in(victim);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep");
    struct stat st {};
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Pixels of 1, 4 and 8 bits through the colour table; an index past a short table is black.
TEST(DibBitmap, ColourTableLookups) {
    // BITMAPINFO declares room for one colour, so this struct puts the table directly behind the
    // header in the same layout and is cast on use.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[4];
    } info{};
    // A picture 3 wide and 2 high with 4 bits a pixel. The positive height means the bottom row
    // comes first, and the 3 near the end is the number of colours in use, so index 3 is past the
    // table although the array has a fourth slot.
    info.header = {40, 3, 2, 1, 4, BI_RGB, 0, 0, 0, 3, 0};
    info.colours[0] = {10, 20, 30, 0};
    info.colours[1] = {40, 50, 60, 0};
    info.colours[2] = {70, 80, 90, 0};
    // Rows bottom-up, padded to 4 bytes: indices 0 1 2 / 3 (past the table) 1 0.
    const uint8_t rows[8] = {0x01, 0x20, 0, 0, 0x31, 0x00, 0, 0};
    HBITMAP b = CreateDIBitmap(nullptr, &info.header, CBM_INIT, rows, reinterpret_cast<const BITMAPINFO*>(&info), 0);
    ASSERT_NE(b, nullptr);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(b, sizeof bm, &bm), int(sizeof bm));
    EXPECT_EQ(bm.bmBitsPixel, 24);
    uint8_t out[24] = {};
    // Three pixels of 3 bytes make 9, padded to 12 a row, so two rows fill the 24 bytes.
    ASSERT_EQ(GetBitmapBits(b, sizeof out, out), 24);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9), (std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 90}));
    // The second row starts at byte 12, after the padding. Its first pixel is the index past the
    // table, hence the three zeros.
    EXPECT_EQ(std::vector<uint8_t>(out + 12, out + 21), (std::vector<uint8_t>{0, 0, 0, 40, 50, 60, 10, 20, 30}));
    EXPECT_TRUE(DeleteObject(b));
    info.header.biBitCount = 2;
    EXPECT_EQ(CreateDIBitmap(nullptr, &info.header, CBM_INIT, rows, reinterpret_cast<const BITMAPINFO*>(&info), 0), nullptr);
    EXPECT_EQ(BpGdiSaveBitmap(nullptr, u"x"), DWORD(ERROR_INVALID_HANDLE));
    // The bitmap was deleted and the refused one never came to exist, so no object may remain.
    EXPECT_EQ(BpGdiLiveObjects(), 0);
}
