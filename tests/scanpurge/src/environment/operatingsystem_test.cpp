// OperatingSystem over briskplat's fake machine: locale and display answers, the capability
// mask per version, server and 64-bit tests, the held module's use count, version resources
// from sidecars, file attributes and times, and DeleteDirectory against links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bpui.h"
#include "operatingsystem.h"
#include "orvelexception.h"
#include "scanpurge_machine.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;
using scanpurge_test::u8;

namespace {


// A test sets up its machine by writing text through settings(), then asks an OperatingSystem or a
// free function and checks the answer. Each settings() call replaces the text before it, so
// settings("") leaves a machine whose queries fail. An OperatingSystem object keeps some of its
// answers, so a test that changes the settings makes a new object to see the change, or reuses the
// old one to show that the answer was kept.
class Machine : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("operatingsystem");
        // GetTempPathW is expected to answer this folder, and GetTempFileNameW makes a real file
        // in it, so it has to exist before a test starts.
        fs::create_directories(root_ / "Temp");
        settings("");
    }
};

TEST_F(Machine, EnglishPaperByCountryCode) {
    // The codes sit on both sides of each limit: 2 passes and 3 fails, 49 fails and 50 passes, 59
    // passes and 60 fails, 499 fails and 500 passes, 599 passes and 600 fails. Moving a limit by
    // one breaks a row.
    const struct {
        const char* country;
        bool english;
    } rows[] = {{"0", true},  {"1", true},   {"2", true},    {"50", true},  {"59", true},   {"500", true},
                {"599", true}, {"3", false}, {"49", false},  {"60", false}, {"499", false}, {"600", false},
                {nullptr, true}};  // a failed query counts as country 1
    for (const auto& r : rows) {
        SCOPED_TRACE(r.country ? r.country : "no answer");
        settings(r.country ? std::string("country ") + r.country + "\n" : "");
        // A new object for each row, so that no answer kept by an object can reach the next one.
        OperatingSystem os;
        EXPECT_EQ(os.UseEnglishPaperSizes(), r.english);
    }
}

TEST_F(Machine, MetricAndDisplayAnswersAreAskedOnce) {
    // Measure 1 means not metric and 0 means metric. The second settings() call turns both values
    // round, so the old object can only repeat its answers from memory, while the fresh one has to
    // give the opposite ones.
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
    // An empty file is enough, since only its presence in the system folder matters here. The
    // theme setting stays 1 across this step, so the change from false to true comes from the file
    // alone.
    std::ofstream(root_ / "Windows" / "System32" / "UxTheme.dll");
    EXPECT_TRUE(OperatingSystem().IsUiThemeEnabled());
    settings("theme 0\n");
    EXPECT_FALSE(OperatingSystem().IsUiThemeEnabled());
    // The system libraries are reached by the system folder's full path only.
    EXPECT_EQ(LoadLibraryW(u"UxTheme.dll"), nullptr);
    // No such file was made in Temp. The line above uses the bare name of a file that does exist
    // in System32, and still gets null.
    EXPECT_EQ(LoadLibraryW(bs(root_ / "Temp" / "UxTheme.dll")), nullptr);
}

// The mask is compared as a whole, not bit by bit. Each row expects either zero or a single bit,
// so an extra bit set by a change to the version tests shows up as a failure.
struct CapabilityRow {
    const char* machine;
    uint64_t mask;
};

TEST_F(Machine, CapabilitiesPerVersion) {
    // The version alone does not decide the bit. For 5.2, product 3 on architecture 0 gives 0x8,
    // product 2 on architecture 9 gives 0x80, product 1 on architecture 9 shares 0x40 with 5.1,
    // and product 1 on architecture 0 gives nothing. Version 6.0 has one bit for architecture 0
    // and another for 6 and 9, and 6.1 has none.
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
    // One object goes through three machines. Version 6.1 gives 0, which is not kept, so the
    // change to 6.0 is seen and gives 0x100. That one is kept, so version 5.0, which has 0x2 in
    // the table, no longer changes the answer.
    OperatingSystem os;
    EXPECT_EQ(os.GetCapabilities(), 0u);
    settings("version 6.0.6002\narchitecture 9\n");
    EXPECT_EQ(os.GetCapabilities(), 0x100u);
    settings("version 5.0.2195\n");
    EXPECT_EQ(os.GetCapabilities(), 0x100u);
}

TEST_F(Machine, ProductAndWidth) {
    // The last row is a 32-bit process on a 64-bit machine and still expects true for x64, so
    // Is64BitProcess answers for the machine and not for the process. Products 2 and 3 both count
    // as servers.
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
        // The argument is the answer to give when the version cannot be read. With false here, a
        // true can only come from the product number.
        EXPECT_EQ(OperatingSystem::IsServerOS(false), r.server);
        EXPECT_EQ(OperatingSystem::Is64BitProcess(), r.x64);
    }
    settings("");
    // With no version to read, IsServerOS hands its argument back, whichever it is.
    EXPECT_TRUE(OperatingSystem::IsServerOS(true));
    EXPECT_FALSE(OperatingSystem::IsServerOS(false));
    settings("version 6.1.7601\nservicepack Service Pack 1\n");
    EXPECT_EQ(u8(OperatingSystem::GetDisplayableOsVersion()), "Windows 6.1, build 7601 with Service Pack 1");
    EXPECT_TRUE(OperatingSystem::IsOsVersionGreaterThanOrEqual(6, 1));
    // The major number decides first: 6.1 is at least 5.2 although its minor number is the lower
    // one. The minor number counts only when the majors are equal, as with 6.2 below.
    EXPECT_TRUE(OperatingSystem::IsOsVersionGreaterThanOrEqual(5, 2));
    EXPECT_FALSE(OperatingSystem::IsOsVersionGreaterThanOrEqual(6, 2));
    settings("language 0x0407\n");
    EXPECT_EQ(OperatingSystem().GetLanguagePage(), 0x0407);
}

TEST_F(Machine, BrowserVersionFromTheMachineHive) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, and the
    // hive file is complete before the first query reads it.
    std::ofstream(root_ / "Windows" / "System32" / "config" / "SOFTWARE")
        << "[Software\\Microsoft\\Internet Explorer]\n\"Version\" = \"8.0.7601.17514\"\n";
    unsigned short v[4];
    OperatingSystem os;
    EXPECT_TRUE(os.GetInternetExplorerVersion(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(v[0], 8);
    EXPECT_EQ(v[2], 7601);
    EXPECT_EQ(v[3], 17514);
    // The hive setting names another file under the machine's root, here one whose version text
    // has two parts instead of four.
    settings("hive Windows\\System32\\config\\OTHER\n");
    std::ofstream(root_ / "Windows" / "System32" / "config" / "OTHER")
        << "[Software\\Microsoft\\Internet Explorer]\n\"Version\" = \"9.0\"\n";
    OperatingSystem partial;
    // An incomplete version answers false but still fills in the parts it found. The array holds 8
    // and 7601 from the call before, so the 9 and the 0 checked next must have been written by
    // this call.
    EXPECT_FALSE(partial.GetInternetExplorerVersion(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(v[2], 0);
    settings("hive Windows\\none\n");
    OperatingSystem none;
    // With no hive file the numbers are set to zero as well, so a caller never sees the 9 left
    // from the call before.
    EXPECT_FALSE(none.GetInternetExplorerVersion(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(v[0], 0);
}

TEST_F(Machine, ModuleUseCount) {
    const CYString system = OperatingSystem().GetSystemDirectoryW();
    // GetSystemDirectoryW gives the folder without a backslash at its end, so one is put in here.
    // LoadModule needs the full path, as the relative name at the end of the test shows.
    const CYString first = system + u"\\UxTheme.dll", second = system + u"\\kernel32.dll";
    OperatingSystem os;
    // The load counts as the first use of the module and each GetCurrentModule below adds one,
    // which makes three. A caller that only wants to look at the handle therefore changes the
    // count too.
    const HMODULE a = os.LoadModule(first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(u8(os.GetNameOfModule(false)), "UxTheme.dll");
    EXPECT_EQ(os.GetCurrentModule(), a);  // a second user
    EXPECT_EQ(os.GetCurrentModule(), a);  // a third
    // Loading drops this object's use; others still hold the module: refused with true...
    try {
        // Of the three uses this call drops one, which leaves two, so the load is refused. The
        // location checked below shows that the refusal comes from LoadModule itself.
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
    // This check takes a use as well, in addition to the one from the load, so a single step down
    // would not empty the object.
    EXPECT_EQ(os.GetCurrentModule(), b);
    os.ReleaseModule();
    os.UnloadModule();
    os.UnloadModule();
    EXPECT_EQ(os.GetCurrentModule(), nullptr);  // the last user went
    // A release with no module held is accepted and does not throw.
    os.ReleaseModule();
    EXPECT_THROW(os.LoadModule(u"relative.dll"), ExceptionOperatingSystemFailure);
    // A full path to a library that is not there gives null when the second argument is false,
    // where the relative path above throws.
    EXPECT_EQ(os.LoadModule(system + u"\\absent.dll", false), nullptr);
}

TEST_F(Machine, VersionResourcesOfEachFile) {
    std::ofstream(root_ / "a.dll");
    // The sidecar stands in for the version resource of the file with the same name. The two
    // Translation lines let the language test show that the first one is taken.
    std::ofstream(root_ / "a.dll.version") << "FileVersion 1.2.3.4\nTranslation 0409 04b0\nTranslation 0407 04e4\n";
    std::ofstream(root_ / "b.dll");
    // 65535 is the largest value a part can hold. It has to come out as FFFF in its own 16 bits
    // without touching the 6 or the 8 beside it.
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
    // The two numbers of the line change places: the language 0409 is the low half and 04b0 the
    // high half. The next file has a version but no Translation line, and there the call throws
    // instead of giving zero.
    EXPECT_EQ(os.GetFileLanguage(bs(root_ / "a.dll")), 0x04b00409u);
    EXPECT_THROW(os.GetFileLanguage(bs(root_ / "b.dll")), ExceptionOperatingSystemFailure);
    // A file without a version resource gives false and sets the number to zero. It still held the
    // version of b.dll, so the zero is written by this call.
    EXPECT_FALSE(os.GetFileVersion(bs(root_ / "plain.dll"), v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(os.GetFileVersionBlock(bs(root_ / "missing.dll")), nullptr);
    EXPECT_EQ(u8(os.GetDisplayableFileVersion(bs(root_ / "missing.dll"))), "??.??.??.??");
}

TEST_F(Machine, FilesAndFolders) {
    OperatingSystem os;
    const CYString file = bs(root_ / "f.txt");
    EXPECT_FALSE(os.FileIsReadOnly(file));  // missing
    // A missing file counts as in use, so true does not prove that the file exists.
    EXPECT_TRUE(os.IsFileInUse(file));      // missing
    std::ofstream(root_ / "f.txt") << "x";
    EXPECT_FALSE(os.IsFileInUse(file));
    // The share mode 0 refuses every other open until the handle is closed. That is what makes
    // IsFileInUse say true and keeps GetFileModifiedTime from reading the time.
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

    // True sets both attributes and false takes both away, leaving exactly the normal attribute.
    // The clearing has to come before DeleteFileW further down, because Windows does not delete a
    // read-only file.
    os.SetFileReadonlyHidden(file, true);
    EXPECT_EQ(GetFileAttributesW(file), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(os.FileIsReadOnly(file));
    os.SetFileReadonlyHidden(file, false);
    EXPECT_FALSE(os.FileIsReadOnly(file));
    EXPECT_EQ(GetFileAttributesW(file), FILE_ATTRIBUTE_NORMAL);

    EXPECT_TRUE(os.CreateDirectoryW(bs(root_ / "d")));
    EXPECT_TRUE(os.CreateDirectoryW(bs(root_ / "d")));  // already there
    // Only the last folder of a path is made. The parent "no" does not exist, so the call fails
    // instead of creating both.
    EXPECT_FALSE(os.CreateDirectoryW(bs(root_ / "no" / "d")));
    EXPECT_TRUE(os.DeleteFileW(file));
    EXPECT_FALSE(os.DeleteFileW(file));

    EXPECT_EQ(u8(os.GetTempPathW()), u8(bs(root_ / "Temp")) + "\\");
    EXPECT_EQ(u8(os.GetSystemDirectoryW()), u8(bs(root_ / "Windows" / "System32")));
    // Three letters of the prefix are used, so "scan" becomes "sca". The number 0 asks for a free
    // name and makes the file at once, which is why a second call with the same arguments must
    // give another name.
    const CYString temp = os.GetTempFileNameW(u"scan", 0);
    EXPECT_EQ(u8(temp).rfind(u8(os.GetTempPathW()) + "sca", 0), 0u);
    EXPECT_TRUE(os.FileExists(temp));  // made, so it is ours
    EXPECT_NE(u8(temp), u8(os.GetTempFileNameW(u"scan", 0)));
    // A number other than 0 goes into the name as it is, in capital hex digits: 0x1f becomes 1F. A
    // prefix shorter than three letters is not filled up.
    EXPECT_EQ(u8(os.GetTempFileNameW(u"ab", 0x1f)), u8(os.GetTempPathW()) + "ab1F.TMP");
}

// Hashes of every file of a tree, by relative path, to see that nothing outside changes.
std::string listing(const fs::path& tree) {
    std::string out;
    // Changing into the tree first makes the paths relative. The sort is needed because find
    // promises no order, and two listings are compared as plain text. The zero bytes between names
    // keep names with spaces whole.
    testsupport::run("cd '" + tree.string() + "' && find . -type f -print0 | sort -z | xargs -0 sha256sum", &out);
    return out;
}

TEST_F(Machine, DeleteDirectoryNeverFollowsLinks) {
    const fs::path outside = root_ / "outside", tree = root_ / "tree";
    fs::create_directories(outside / "inner");
    // This file, d.tmp and x.tmp all match the pattern used below, so following either link would
    // delete something and change the listing.
    std::ofstream(outside / "c.tmp") << "keep";
    std::ofstream(outside / "inner" / "d.tmp") << "keep";
    std::ofstream(outside / "x.tmp") << "keep";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "a.tmp") << "go";
    std::ofstream(tree / "A2.TMP") << "go";
    std::ofstream(tree / "sub" / "b.tmp") << "go";
    std::ofstream(tree / "sub" / "keep.txt") << "stay";
    // The two links test different cases: the folder link does not match *.tmp and must be neither
    // entered nor removed, while the file link matches and must go without its target.
    fs::create_directory_symlink(outside, tree / "sub" / "folderlink");
    fs::create_symlink(outside / "x.tmp", tree / "filelink.tmp");
    const std::string before = listing(outside);
    // If the listing command failed, both listings would be empty and the later comparison would
    // pass without having checked anything.
    ASSERT_FALSE(before.empty());

    OperatingSystem os;
    const CYString here = os.GetCurrentDirectoryW();
    // The pattern also applies in subfolders and ignores case, so sub/b.tmp and A2.TMP go too. The
    // answer is true although the tree stays, with keep.txt and the folder link still in it.
    EXPECT_TRUE(os.DeleteDirectory(bs(tree), u"*.tmp"));
    EXPECT_EQ(u8(os.GetCurrentDirectoryW()), u8(here));  // never changed
    EXPECT_EQ(listing(outside), before);
    EXPECT_FALSE(fs::exists(tree / "a.tmp"));
    EXPECT_FALSE(fs::exists(tree / "A2.TMP"));
    EXPECT_FALSE(fs::exists(tree / "sub" / "b.tmp"));
    EXPECT_FALSE(fs::is_symlink(tree / "filelink.tmp"));  // the link matched: it went
    EXPECT_TRUE(fs::is_symlink(tree / "sub" / "folderlink"));
    EXPECT_TRUE(fs::exists(tree / "sub" / "keep.txt"));
    // The names for the folder itself and for its parent are answered with true, while an absent
    // folder gives false.
    EXPECT_TRUE(os.DeleteDirectory(u".", u"*"));
    EXPECT_TRUE(os.DeleteDirectory(u"..", u"*"));
    EXPECT_FALSE(os.DeleteDirectory(bs(root_ / "absent"), u"*"));
}

// The automation objects a running word processor and presentation program would show:
// each property a value or the next object of the chain.
struct Office {
    // Each of the three pointers owns one reference, which the destructor gives back.
    IDispatch* word = nullptr;
    IDispatch* points = nullptr;  // the page setup, the last link of Word's chain
    IDispatch* powerpoint = nullptr;
    // Zero means not registered. An Office on which run() was never called keeps both at zero, and
    // the destructor then has nothing to revoke.
    DWORD word_cookie = 0, powerpoint_cookie = 0;

    // The variant only borrows the pointer: no reference is added here, so the caller must keep
    // the object alive until another object has taken hold of it.
    static VARIANT object(IDispatch* d) {
        VARIANT v{};
        v.vt = VT_DISPATCH;
        v.u.pdispVal = d;
        return v;
    }
    static VARIANT real(float f) {
        VARIANT v{};
        v.vt = VT_R4;
        v.u.fltVal = f;
        return v;
    }
    static VARIANT integer(int32_t i) {
        VARIANT v{};
        v.vt = VT_I4;
        v.u.lVal = i;
        return v;
    }
    // Each object is released once the next holds it; the top one is the caller's.
    static IDispatch* chain(const std::vector<const char16_t*>& names, IDispatch* last) {
        IDispatch* inner = last;
        // The names are walked from last to first, because an object must exist before the one
        // that points to it. For ActivePresentation and PageSetup, the object with PageSetup is
        // built around the last link first, then the one with ActivePresentation around that.
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            const BP_AUTOMATION_MEMBER m{*it, object(inner)};
            IDispatch* outer = BpCreateAutomationObject(&m, 1);
            inner->lpVtbl->Release(inner);
            inner = outer;
        }
        return inner;
    }

    Office(const std::vector<BP_AUTOMATION_MEMBER>& page_setup, int32_t slide_orientation) {
        points = BpCreateAutomationObject(page_setup.data(), page_setup.size());
        // The chain uses up one reference to its last link. This second one belongs to the points
        // member; without it the destructor would release a reference it does not own.
        points->lpVtbl->AddRef(points);
        word = chain({u"ActiveDocument", u"Sections", u"First", u"PageSetup"}, points);
        const BP_AUTOMATION_MEMBER slide{u"SlideOrientation", integer(slide_orientation)};
        // The slide object's only reference goes into the chain, so nothing else has to be
        // released for it.
        powerpoint = chain({u"ActivePresentation", u"PageSetup"}, BpCreateAutomationObject(&slide, 1));
    }
    void run() {
        BpRegisterActiveObject(u"{000209FF-0000-0000-C000-000000000046}", word, &word_cookie);
        BpRegisterActiveObject(u"{91493441-5A91-11CF-8700-00AA0060263B}", powerpoint, &powerpoint_cookie);
    }
    ~Office() {
        // The registrations are withdrawn first, so that nobody can find an object through them
        // while its references are being given back.
        if (word_cookie != 0) BpRevokeActiveObject(word_cookie);
        if (powerpoint_cookie != 0) BpRevokeActiveObject(powerpoint_cookie);
        for (IDispatch* d : {word, points, powerpoint}) d->lpVtbl->Release(d);
    }
};

// These entries lead from a program's name to the class id under which run() registers its object.
// The PowerPoint id is in small letters here and in capitals there, so the lookup has to ignore
// the case of the hex digits.
const char office_classes[] =
    "[SOFTWARE\\Classes\\Word.Application\\CLSID]\n\"\" = \"{000209FF-0000-0000-C000-000000000046}\"\n"
    "[SOFTWARE\\Classes\\PowerPoint.Application\\CLSID]\n\"\" = \"{91493441-5a91-11cf-8700-00aa0060263b}\"\n";

TEST_F(Machine, OfficePageSetupOfTheRunningPrograms) {
    const long live_before = BpAutomationLiveObjects();
    // 612.5 is exact as a float, so it is still exactly 612.5 once widened to double, and the
    // strict comparison below holds.
    const std::vector<BP_AUTOMATION_MEMBER> letter = {{u"PageWidth", Office::real(612.5f)},
                                                      {u"PageHeight", Office::real(792)},
                                                      {u"Orientation", Office::integer(0)},
                                                      {u"PaperSize", Office::integer(2)}};
    // Installed decides whether the class ids are in the hive, running whether the objects are
    // registered; a query needs both. The answers for the two programs are separate because the
    // last row fails for Word only.
    struct Row {
        const char* what;
        bool installed, running;
        std::vector<BP_AUTOMATION_MEMBER> page_setup;
        int32_t slide_orientation;
        bool word_answer, portrait, slides_answer, slides_portrait;
    };
    // The two programs number their orientations differently: for Word 0 is portrait and 1
    // landscape, for the slides 2 is portrait and 1 landscape.
    const Row rows[] = {
        {"not installed", false, true, letter, 2, false, false, false, false},
        {"installed, not running", true, false, letter, 2, false, false, false, false},
        {"running: portrait letter, portrait slides", true, true, letter, 2, true, true, true, true},
        {"landscape, landscape slides", true, true,
         {{u"PageWidth", Office::real(792)}, {u"PageHeight", Office::real(612.5f)},
          {u"Orientation", Office::integer(1)}, {u"PaperSize", Office::integer(2)}},
         1, true, false, true, false},
        {"no paper size: no answer", true, true,
         {{u"PageWidth", Office::real(612.5f)}, {u"PageHeight", Office::real(792)},
          {u"Orientation", Office::integer(0)}},
         2, false, true, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::ofstream(root_ / "Windows" / "System32" / "config" / "SOFTWARE") << (r.installed ? office_classes : "");
        // The hive file has just been rewritten, and the reload makes the new content count for
        // this row.
        BpRegReloadMachineHive();
        Office office(r.page_setup, r.slide_orientation);
        if (r.running) office.run();
        int paper = -1;
        double width = 0, height = 0;
        bool portrait = false;
        EXPECT_EQ(GetWordPageSizeAndOrientation(&paper, &width, &height, &portrait), r.word_answer);
        if (r.word_answer) {
            EXPECT_EQ(paper, 2);
            EXPECT_DOUBLE_EQ(width, r.portrait ? 612.5 : 792.0);
            EXPECT_DOUBLE_EQ(height, r.portrait ? 792.0 : 612.5);
            EXPECT_EQ(portrait, r.portrait);
        }
        // Starts as the opposite of the expected value, so a call that answers true without
        // writing the result fails.
        bool slides = !r.slides_portrait;
        EXPECT_EQ(GetPowerPointOrientation(&slides), r.slides_answer);
        if (r.slides_answer) {
            EXPECT_EQ(slides, r.slides_portrait);
        }
        // A missing output pointer gives false in every row, also in those where the programs
        // would answer.
        EXPECT_FALSE(GetWordPageSizeAndOrientation(&paper, nullptr, &height, &portrait));
        EXPECT_FALSE(GetPowerPointOrientation(nullptr));
        // Every call has given back the thread's COM use: the next start is the first.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }
    // A caller's thread already in the other mode: its own use of COM survives the calls.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    bool slides = false;
    GetPowerPointOrientation(&slides);
    int paper = 0;
    double width = 0, height = 0;
    GetWordPageSizeAndOrientation(&paper, &width, &height, &slides);
    // S_FALSE proves that the use started above is still there; one CoUninitialize too many inside
    // the queries would have made this S_OK. The probe counts as a use too, hence the two calls
    // that follow.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "still the caller's";
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(BpAutomationLiveObjects(), live_before) << "every interface obtained is released";
}

// Records the activation messages its window gets.
std::vector<std::pair<UINT, WPARAM>> activations;
LRESULT record_activation(HWND, UINT message, WPARAM wparam, LPARAM) {
    // Other messages are left out, so that the test can compare the whole list with an exact
    // sequence.
    if (message == 0x0006 || message == 0x001C) activations.emplace_back(message, wparam);
    return 0;
}

TEST_F(Machine, OfficeQueriesTellTheForegroundsOwner) {
    std::ofstream(root_ / "Windows" / "System32" / "config" / "SOFTWARE") << office_classes;
    BpRegReloadMachineHive();
    HWND owner = BpCreateLocalWindow(nullptr, record_activation, u"owner");
    // The foreground goes to the child, but only the owner has a recording procedure. The messages
    // in the list therefore show that the query went from the foreground window to its owner.
    HWND child = BpCreateLocalWindow(owner, nullptr, u"child");
    ASSERT_TRUE(SetForegroundWindow(child));
    // Making the windows and changing the foreground can send activation messages of their own;
    // only those caused by the query may count.
    activations.clear();
    bool portrait = false;
    // The class is in the hive but no object is registered. The query fails, and the owner is
    // still told in full: first the two messages with 0, then the last one with 1.
    EXPECT_FALSE(GetPowerPointOrientation(&portrait)) << "not running";
    const std::vector<std::pair<UINT, WPARAM>> expect = {{0x0006, 0}, {0x001C, 0}, {0x001C, 1}};
    EXPECT_EQ(activations, expect);
    BpDestroyLocalWindow(child);
    BpDestroyLocalWindow(owner);
}

TEST_F(Machine, AutomationMembersByName) {
    const BP_AUTOMATION_MEMBER members[] = {{u"PaperSize", Office::integer(9)}, {u"Name", Office::integer(0)}};
    IDispatch* setup = BpCreateAutomationObject(members, 2);
    ASSERT_NE(setup, nullptr);
    VARIANT got{};
    // Without an object the call fails before any name is looked up, so the error differs from
    // that for an unknown name.
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYGET, &got, nullptr, u"PaperSize", 0), E_FAIL);
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYGET, &got, setup, u"Absent", 0), DISP_E_UNKNOWNNAME);
    // Names are matched without regard to case: "papersize" finds PaperSize.
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYGET, &got, setup, u"papersize", 0), S_OK);
    EXPECT_EQ(got.vt, VT_I4);
    EXPECT_EQ(got.u.lVal, 9);
    // A put names its one argument DISPID_PROPERTYPUT, which the object insists on.
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYPUT, nullptr, setup, u"PaperSize", 1, Office::integer(1)), S_OK);
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYGET, &got, setup, u"PaperSize", 0), S_OK);
    EXPECT_EQ(got.u.lVal, 1);
    VARIANT one = Office::integer(5);
    // One argument and no named ones. This goes straight to Invoke, because InvokeAutomationMember
    // adds the name for a put by itself and could not produce this case.
    DISPPARAMS unnamed{&one, nullptr, 1, 0};
    EXPECT_EQ(setup->lpVtbl->Invoke(setup, 1, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYPUT, nullptr, setup, u"PaperSize", 2, Office::integer(1),
                                     Office::integer(2)),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYGET, &got, setup, u"PaperSize", 1, Office::integer(1)),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_METHOD, &got, setup, u"PaperSize", 0), DISP_E_MEMBERNOTFOUND);
    // The number says how many variants follow, so a negative one is refused as an invalid
    // argument.
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYGET, &got, setup, u"PaperSize", -1), E_INVALIDARG);
    // A text put is copied in and a get copies it out; the caller's string stays its own.
    const long strings_before = BpSysStringLive();
    VARIANT name{};
    name.vt = VT_BSTR;
    name.u.bstrVal = SysAllocString(u"Letter");
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYPUT, nullptr, setup, u"Name", 1, name), S_OK);
    VariantClear(&name);
    VARIANT text{};
    EXPECT_EQ(InvokeAutomationMember(DISPATCH_PROPERTYGET, &text, setup, u"Name", 0), S_OK);
    ASSERT_EQ(text.vt, VT_BSTR);
    EXPECT_EQ(u8(text.u.bstrVal), "Letter");
    VariantClear(&text);
    EXPECT_EQ(BpSysStringLive(), strings_before + 1) << "the object's own copy";
    setup->lpVtbl->Release(setup);
    EXPECT_EQ(BpSysStringLive(), strings_before) << "freed with the object";
}

std::vector<std::string> journal_lines() {
    char path[4096];
    std::vector<std::string> lines;
    // Without a journal path the answer is an empty list, and so it is when the file cannot be
    // opened.
    if (!BpUiFilePath(0, ".ui", path, sizeof path)) return lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(Machine, ForegroundAcrossProcesses) {
    HWND w = BpCreateLocalWindow(nullptr, nullptr, u"Scan Uninstaller");
    SetWindowPos(w, nullptr, 40, 30, 200, 100, 0);
    const std::string other = std::to_string(BP_OTHER_FOREGROUND_THREAD);
    struct Row {
        const char* what;
        bool other_holds_it;
        int topmost;
        std::vector<std::string> journal;
    };
    // The order of the lines is part of the check: the window is raised first, input is shared
    // only around the foreground change, and the detach follows. When the foreground is already
    // ours, no input is shared at all.
    const Row rows[] = {
        {"another program holds it", true, 0,
         {"top Scan Uninstaller", "input attach " + other, "foreground Scan Uninstaller", "input detach " + other}},
        {"another program holds it, topmost", true, 1,
         {"topmost Scan Uninstaller", "input attach " + other, "foreground Scan Uninstaller",
          "input detach " + other}},
        {"ours already", false, 0, {"top Scan Uninstaller", "foreground Scan Uninstaller"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The row before may have left the window topmost. The two flags keep position and size,
        // which are compared with the first placement at the end of each row.
        SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        BpRefuseForeground(r.other_holds_it);
        if (r.other_holds_it) {
            EXPECT_EQ(GetForegroundWindow(), BP_OTHER_FOREGROUND_WINDOW);
            EXPECT_FALSE(SetForegroundWindow(w)) << "refused without shared input";
        } else {
            ASSERT_TRUE(SetForegroundWindow(w));
        }
        // The journal only grows, so its length marks where this row begins. It is taken after the
        // preparations above, whose own lines must not be counted.
        const size_t before = journal_lines().size();
        EXPECT_EQ(OperatingSystem::SetForegroundWindowAcrossProcesses(w, r.topmost), 1);
        const auto lines = journal_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + long(before), lines.end()), r.journal);
        EXPECT_EQ(GetForegroundWindow(), w);
        EXPECT_EQ(BpWindowIsTopmost(w) != 0, r.topmost != 0);
        RECT rect{};
        GetWindowRect(w, &rect);
        EXPECT_EQ(rect.left, 40) << "neither moved";
        // The top of 30 plus the height of 100.
        EXPECT_EQ(rect.bottom, 130) << "nor sized";
    }
    BpRefuseForeground(1);
    EXPECT_EQ(OperatingSystem::SetForegroundWindowAcrossProcesses(nullptr, 0), 0);
    // A detach of threads that are not attached fails, so false proves that the call with a null
    // window, like the rows before it, left no shared input behind.
    EXPECT_FALSE(AttachThreadInput(GetCurrentThreadId(), BP_OTHER_FOREGROUND_THREAD, 0)) << "left attached";
    BpRefuseForeground(0);
    BpDestroyLocalWindow(w);
}

}  // namespace
