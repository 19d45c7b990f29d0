// OperatingSystem over briskplat's fake machine: locale and display answers, the capability
// mask per version, server and 64-bit tests, the held module's use count, version resources
// from sidecars, file attributes and times, and DeleteDirectory against links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "operatingsystem.h"
#include "orvelexception.h"
#include "scanpurge_machine.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;
using scanpurge_test::u8;

namespace {


class Machine : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("operatingsystem");
        fs::create_directories(root_ / "Temp");
        settings("");
    }
};

TEST_F(Machine, EnglishPaperByCountryCode) {
    const struct {
        const char* country;
        bool english;
    } rows[] = {{"0", true},  {"1", true},   {"2", true},    {"50", true},  {"59", true},   {"500", true},
                {"599", true}, {"3", false}, {"49", false},  {"60", false}, {"499", false}, {"600", false},
                {nullptr, true}};  // a failed query counts as country 1
    for (const auto& r : rows) {
        SCOPED_TRACE(r.country ? r.country : "no answer");
        settings(r.country ? std::string("country ") + r.country + "\n" : "");
        OperatingSystem os;
        EXPECT_EQ(os.UseEnglishPaperSizes(), r.english);
    }
}

TEST_F(Machine, MetricAndDisplayAnswersAreAskedOnce) {
    settings("measure 1\nhighcontrast 1\n");
    OperatingSystem os;
    EXPECT_FALSE(os.IsMetricCountry());
    EXPECT_TRUE(os.IsHighContrastAccessibilityEnabled());
    settings("measure 0\nhighcontrast 0\n");
    EXPECT_FALSE(os.IsMetricCountry());  // kept from the first question
    EXPECT_TRUE(os.IsHighContrastAccessibilityEnabled());
    OperatingSystem fresh;
    EXPECT_TRUE(fresh.IsMetricCountry());
    EXPECT_FALSE(fresh.IsHighContrastAccessibilityEnabled());
    settings("");
    OperatingSystem failed;
    EXPECT_TRUE(failed.IsMetricCountry());  // a failed query counts as metric
}

TEST_F(Machine, ThemeThroughTheSystemFoldersLibrary) {
    settings("theme 1\n");
    EXPECT_FALSE(OperatingSystem().IsUiThemeEnabled());  // no UxTheme.dll in the system folder
    std::ofstream(root_ / "Windows" / "System32" / "UxTheme.dll");
    EXPECT_TRUE(OperatingSystem().IsUiThemeEnabled());
    settings("theme 0\n");
    EXPECT_FALSE(OperatingSystem().IsUiThemeEnabled());
    // The system libraries are reached by the system folder's full path only.
    EXPECT_EQ(LoadLibraryW(u"UxTheme.dll"), nullptr);
    EXPECT_EQ(LoadLibraryW(bs(root_ / "Temp" / "UxTheme.dll")), nullptr);
}

struct CapabilityRow {
    const char* machine;
    uint64_t mask;
};

TEST_F(Machine, CapabilitiesPerVersion) {
    const CapabilityRow rows[] = {
        {"version 4.0.1381\n", 0x1},
        {"version 5.0.2195\n architecture 0\n", 0x2},
        {"version 5.1.2600\narchitecture 0\n", 0x4},
        {"version 5.1.2600\narchitecture 9\n", 0x40},
        {"version 5.1.2600\narchitecture 9\nprocess 32\n", 0x40},  // 32-bit process, 64-bit machine
        {"version 5.2.3790\nproduct 3\narchitecture 0\n", 0x8},
        {"version 5.2.3790\nproduct 2\narchitecture 9\n", 0x80},
        {"version 5.2.3790\nproduct 1\narchitecture 9\n", 0x40},
        {"version 5.2.3790\nproduct 1\narchitecture 0\n", 0},
        {"version 6.0.6002\narchitecture 0\n", 0x20},
        {"version 6.0.6002\narchitecture 6\n", 0x100},
        {"version 6.1.7601\narchitecture 9\n", 0},
        {"version 4.10.2222\nplatform 1\n", 0x200},
        {"", 0},  // the version cannot be read
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.machine);
        settings(r.machine);
        OperatingSystem os;
        EXPECT_EQ(os.GetCapabilities(), r.mask);
    }
    // A mask of no bits is asked again on every call; one found is kept.
    settings("version 6.1.7601\n");
    OperatingSystem os;
    EXPECT_EQ(os.GetCapabilities(), 0u);
    settings("version 6.0.6002\narchitecture 9\n");
    EXPECT_EQ(os.GetCapabilities(), 0x100u);
    settings("version 5.0.2195\n");
    EXPECT_EQ(os.GetCapabilities(), 0x100u);
}

TEST_F(Machine, ProductAndWidth) {
    const struct {
        const char* machine;
        bool server_version, server, x64;
    } rows[] = {
        {"version 6.1.7601\nproduct 1\narchitecture 9\n", false, false, true},
        {"version 6.1.7601\nproduct 2\narchitecture 0\n", true, true, false},
        {"version 6.1.7601\nproduct 3\narchitecture 6\n", true, true, true},
        {"version 6.1.7601\nproduct 1\narchitecture 9\nprocess 32\n", false, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.machine);
        settings(r.machine);
        EXPECT_EQ(OperatingSystem::IsServerOsVersion(), r.server_version);
        EXPECT_EQ(OperatingSystem::IsServerOS(false), r.server);
        EXPECT_EQ(OperatingSystem::Is64BitProcess(), r.x64);
    }
    settings("");
    EXPECT_TRUE(OperatingSystem::IsServerOS(true));
    EXPECT_FALSE(OperatingSystem::IsServerOS(false));
    settings("version 6.1.7601\nservicepack Service Pack 1\n");
    EXPECT_EQ(u8(OperatingSystem::GetDisplayableOsVersion()), "Windows 6.1, build 7601 with Service Pack 1");
    EXPECT_TRUE(OperatingSystem::IsOsVersionGreaterThanOrEqual(6, 1));
    EXPECT_TRUE(OperatingSystem::IsOsVersionGreaterThanOrEqual(5, 2));
    EXPECT_FALSE(OperatingSystem::IsOsVersionGreaterThanOrEqual(6, 2));
    settings("language 0x0407\n");
    EXPECT_EQ(OperatingSystem().GetLanguagePage(), 0x0407);
}

TEST_F(Machine, BrowserVersionFromTheMachineHive) {
    std::ofstream(root_ / "Windows" / "System32" / "config" / "SOFTWARE")
        << "[Software\\Microsoft\\Internet Explorer]\n\"Version\" = \"8.0.7601.17514\"\n";
    unsigned short v[4];
    OperatingSystem os;
    EXPECT_TRUE(os.GetInternetExplorerVersion(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(v[0], 8);
    EXPECT_EQ(v[2], 7601);
    EXPECT_EQ(v[3], 17514);
    settings("hive Windows\\System32\\config\\OTHER\n");
    std::ofstream(root_ / "Windows" / "System32" / "config" / "OTHER")
        << "[Software\\Microsoft\\Internet Explorer]\n\"Version\" = \"9.0\"\n";
    OperatingSystem partial;
    EXPECT_FALSE(partial.GetInternetExplorerVersion(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(v[2], 0);
    settings("hive Windows\\none\n");
    OperatingSystem none;
    EXPECT_FALSE(none.GetInternetExplorerVersion(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(v[0], 0);
}

TEST_F(Machine, ModuleUseCount) {
    const CYString system = OperatingSystem().GetSystemDirectoryW();
    const CYString first = system + u"\\UxTheme.dll", second = system + u"\\kernel32.dll";
    OperatingSystem os;
    const HMODULE a = os.LoadModule(first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(u8(os.GetNameOfModule(false)), "UxTheme.dll");
    EXPECT_EQ(os.GetCurrentModule(), a);  // a second user
    EXPECT_EQ(os.GetCurrentModule(), a);  // a third
    // Loading drops this object's use; others still hold the module: refused with true...
    try {
        os.LoadModule(second, true);
        FAIL() << "loaded over a module in use";
    } catch (const ExceptionOperatingSystemFailure& e) {
        EXPECT_EQ(u8(e.GetExceptionTypeByNumericCode()), "006:000");
        EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "OperatingSystem::LoadModule");
    }
    // ...and with false the new library takes its place.
    const HMODULE b = os.LoadModule(second, false);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(os.GetCurrentModule(), b);
    os.ReleaseModule();
    os.UnloadModule();
    os.UnloadModule();
    EXPECT_EQ(os.GetCurrentModule(), nullptr);  // the last user went
    os.ReleaseModule();
    EXPECT_THROW(os.LoadModule(u"relative.dll"), ExceptionOperatingSystemFailure);
    EXPECT_EQ(os.LoadModule(system + u"\\absent.dll", false), nullptr);
}

TEST_F(Machine, VersionResourcesOfEachFile) {
    std::ofstream(root_ / "a.dll");
    std::ofstream(root_ / "a.dll.version") << "FileVersion 1.2.3.4\nTranslation 0409 04b0\nTranslation 0407 04e4\n";
    std::ofstream(root_ / "b.dll");
    std::ofstream(root_ / "b.dll.version") << "FileVersion 5.6.65535.8\n";
    std::ofstream(root_ / "plain.dll");
    OperatingSystem os;
    uint64_t v = 1;
    EXPECT_TRUE(os.GetFileVersion(bs(root_ / "a.dll"), v));
    EXPECT_EQ(v, 0x0001000200030004ull);
    // A second file on the same object answers for itself.
    EXPECT_TRUE(os.GetFileVersion(bs(root_ / "b.dll"), v));
    EXPECT_EQ(v, 0x00050006FFFF0008ull);
    EXPECT_EQ(u8(os.GetDisplayableFileVersion(bs(root_ / "a.dll"))), "1.2.3.4");
    EXPECT_EQ(os.GetFileLanguage(bs(root_ / "a.dll")), 0x04b00409u);
    EXPECT_THROW(os.GetFileLanguage(bs(root_ / "b.dll")), ExceptionOperatingSystemFailure);
    EXPECT_FALSE(os.GetFileVersion(bs(root_ / "plain.dll"), v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(os.GetFileVersionBlock(bs(root_ / "missing.dll")), nullptr);
    EXPECT_EQ(u8(os.GetDisplayableFileVersion(bs(root_ / "missing.dll"))), "??.??.??.??");
}

TEST_F(Machine, FilesAndFolders) {
    OperatingSystem os;
    const CYString file = bs(root_ / "f.txt");
    EXPECT_FALSE(os.FileIsReadOnly(file));  // missing
    EXPECT_TRUE(os.IsFileInUse(file));      // missing
    std::ofstream(root_ / "f.txt") << "x";
    EXPECT_FALSE(os.IsFileInUse(file));
    const HANDLE held = CreateFileW(file, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(os.IsFileInUse(file));
    FILETIME created{}, modified{};
    EXPECT_TRUE(OperatingSystem::GetFileModifiedTime(file, &modified) == false);  // held alone
    CloseHandle(held);
    EXPECT_TRUE(OperatingSystem::GetFileCreationTime(file, &created));
    EXPECT_TRUE(OperatingSystem::GetFileModifiedTime(file, &modified));
    EXPECT_GT(modified.dwHighDateTime, 0x01D00000u);  // after 2015
    EXPECT_FALSE(OperatingSystem::GetFileModifiedTime(file, nullptr));

    os.SetFileReadonlyHidden(file, true);
    EXPECT_EQ(GetFileAttributesW(file), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(os.FileIsReadOnly(file));
    os.SetFileReadonlyHidden(file, false);
    EXPECT_FALSE(os.FileIsReadOnly(file));
    EXPECT_EQ(GetFileAttributesW(file), FILE_ATTRIBUTE_NORMAL);

    EXPECT_TRUE(os.CreateDirectoryW(bs(root_ / "d")));
    EXPECT_TRUE(os.CreateDirectoryW(bs(root_ / "d")));  // already there
    EXPECT_FALSE(os.CreateDirectoryW(bs(root_ / "no" / "d")));
    EXPECT_TRUE(os.DeleteFileW(file));
    EXPECT_FALSE(os.DeleteFileW(file));

    EXPECT_EQ(u8(os.GetTempPathW()), u8(bs(root_ / "Temp")) + "\\");
    EXPECT_EQ(u8(os.GetSystemDirectoryW()), u8(bs(root_ / "Windows" / "System32")));
    const CYString temp = os.GetTempFileNameW(u"scan", 0);
    EXPECT_EQ(u8(temp).rfind(u8(os.GetTempPathW()) + "sca", 0), 0u);
    EXPECT_TRUE(os.FileExists(temp));  // made, so it is ours
    EXPECT_NE(u8(temp), u8(os.GetTempFileNameW(u"scan", 0)));
    EXPECT_EQ(u8(os.GetTempFileNameW(u"ab", 0x1f)), u8(os.GetTempPathW()) + "ab1F.TMP");
}

// Hashes of every file of a tree, by relative path, to see that nothing outside changes.
std::string listing(const fs::path& tree) {
    std::string out;
    testsupport::run("cd '" + tree.string() + "' && find . -type f -print0 | sort -z | xargs -0 sha256sum", &out);
    return out;
}

TEST_F(Machine, DeleteDirectoryNeverFollowsLinks) {
    const fs::path outside = root_ / "outside", tree = root_ / "tree";
    fs::create_directories(outside / "inner");
    std::ofstream(outside / "c.tmp") << "keep";
    std::ofstream(outside / "inner" / "d.tmp") << "keep";
    std::ofstream(outside / "x.tmp") << "keep";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "a.tmp") << "go";
    std::ofstream(tree / "A2.TMP") << "go";
    std::ofstream(tree / "sub" / "b.tmp") << "go";
    std::ofstream(tree / "sub" / "keep.txt") << "stay";
    fs::create_directory_symlink(outside, tree / "sub" / "folderlink");
    fs::create_symlink(outside / "x.tmp", tree / "filelink.tmp");
    const std::string before = listing(outside);
    ASSERT_FALSE(before.empty());

    OperatingSystem os;
    const CYString here = os.GetCurrentDirectoryW();
    EXPECT_TRUE(os.DeleteDirectory(bs(tree), u"*.tmp"));
    EXPECT_EQ(u8(os.GetCurrentDirectoryW()), u8(here));  // never changed
    EXPECT_EQ(listing(outside), before);
    EXPECT_FALSE(fs::exists(tree / "a.tmp"));
    EXPECT_FALSE(fs::exists(tree / "A2.TMP"));
    EXPECT_FALSE(fs::exists(tree / "sub" / "b.tmp"));
    EXPECT_FALSE(fs::is_symlink(tree / "filelink.tmp"));  // the link matched: it went
    EXPECT_TRUE(fs::is_symlink(tree / "sub" / "folderlink"));
    EXPECT_TRUE(fs::exists(tree / "sub" / "keep.txt"));
    EXPECT_TRUE(os.DeleteDirectory(u".", u"*"));
    EXPECT_TRUE(os.DeleteDirectory(u"..", u"*"));
    EXPECT_FALSE(os.DeleteDirectory(bs(root_ / "absent"), u"*"));
}

TEST_F(Machine, NoOfficeProgramToAsk) {
    int paper = 0;
    double w = 0, h = 0;
    bool portrait = false;
    EXPECT_FALSE(GetWordPageSizeAndOrientation(&paper, &w, &h, &portrait));
    EXPECT_FALSE(GetWordPageSizeAndOrientation(&paper, nullptr, &h, &portrait));
    EXPECT_FALSE(GetPowerPointOrientation(&portrait));
    EXPECT_FALSE(GetPowerPointOrientation(nullptr));
}

}  // namespace
