// The installer helper kit on briskplat's fake machine: file versions compared by
// sidecars and write times (set with touch -d), address texts and masks, the machine's
// hosts file, the language map, temporary and empty folders, programs run with their
// arguments as a list (a stub regsvr32 journals what it was given), and DeleteFolderTree
// against a link to an outside folder judged by sha256sum listings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "miscroutines.h"
#include "scanpurge_machine.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;
using scanpurge_test::u8;

namespace {


// A file that cannot be opened gives an empty string, so a missing journal shows as a failed
// comparison rather than an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shell script plays the Windows program. The stream is a temporary and so closed before the
// permissions change; without the execute bit the script could not be started.
void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
}

// Gives each test a machine with a System32 folder and a hosts file. Tests that change the
// settings later make a new _MISCRoutines afterwards, so the settings are in place before the
// object exists.
class Kit : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("miscroutines");
        system_ = root_ / "Windows" / "System32";
        fs::create_directories(system_ / "drivers" / "etc");
        // One address with two names tests aliases and letter case; the address ending in 0 tells
        // the two rules of ResolveHostAddress apart.
        std::ofstream(system_ / "drivers" / "etc" / "hosts") << "# the machine's names\n10.0.0.7 scanner5 Scanner5.local\n"
                                                                "10.0.0.0 zero-host\n";
        settings("version 6.1.7601\nlangname DES\n");
    }

    // The machine's System32: the hosts file lies below it, as do the registry hive in config and
    // the regsvr32 stub.
    fs::path system_;
};

// The answers are 1 for equal versions, 4 when A wins and 2 when B does. Without versions the
// write times decide, and there a tie gives 4 rather than 1. With one file absent the sides turn
// round: only A there gives 2, only B there gives 4. Neither there gives 0.
TEST_F(Kit, CompareFileVersionsBySidecarsAndWriteTimes) {
    struct Row {
        const char* what;
        const char* version_a;  // null: no version resource
        const char* version_b;
        const char* time_a;  // for touch -d; null: the file is absent
        const char* time_b;
        int expect;
    };
    const Row rows[] = {
        {"equal versions", "1.2.3.4", "1.2.3.4", "2020-01-01", "2021-01-01", 1},
        {"A higher build", "1.2.4.0", "1.2.3.9", "2020-01-01", "2020-01-01", 4},
        {"A lower major", "1.9.9.9", "2.0.0.0", "2021-01-01", "2020-01-01", 2},
        {"A higher revision", "1.2.3.10", "1.2.3.9", "2020-01-01", "2020-01-01", 4},
        {"only A versioned", "1.0.0.0", nullptr, "2020-01-01", "2021-01-01", 4},
        {"only B versioned", nullptr, "1.0.0.0", "2021-01-01", "2020-01-01", 2},
        {"A written earlier", nullptr, nullptr, "2020-01-01 10:00", "2020-01-01 11:00", 2},
        {"same write time", nullptr, nullptr, "2020-01-01 10:00", "2020-01-01 10:00", 4},
        {"A written later", nullptr, nullptr, "2020-01-02", "2020-01-01", 4},
        {"only A there", nullptr, nullptr, "2020-01-01", nullptr, 2},
        {"only B there", nullptr, nullptr, nullptr, "2020-01-01", 4},
        {"neither there", nullptr, nullptr, nullptr, nullptr, 0},
    };
    _MISCRoutines kit;
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row uses the names a.dll and b.dll, so each has its own folder; otherwise a
        // sidecar from one row would give a version to the next.
        const fs::path folder = root_ / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        // Makes one file of a row. A null time means no file and no sidecar. touch comes last
        // because writing the file sets its time to now. A failed ASSERT here leaves only the
        // lambda, not the test.
        const auto make = [&](const char* name, const char* version, const char* time) {
            if (time == nullptr) return;
            std::ofstream(folder / name) << "x";
            if (version != nullptr) std::ofstream(folder / (std::string(name) + ".version")) << "FileVersion " << version << "\n";
            ASSERT_EQ(testsupport::run("touch -d '" + std::string(time) + "' '" + (folder / name).string() + "'"), 0);
        };
        make("a.dll", r.version_a, r.time_a);
        make("b.dll", r.version_b, r.time_b);
        // Each row is asked twice, with name and folder apart and then with the full path and a
        // null folder; both forms have to give the same answer.
        EXPECT_EQ(kit.CompareFileVersions(u"a.dll", bs(folder), u"b.dll", bs(folder)), r.expect);
        EXPECT_EQ(kit.CompareFileVersions(bs(folder / "a.dll"), nullptr, bs(folder / "b.dll"), nullptr), r.expect);
    }
    std::ofstream(root_ / "v.dll") << "x";
    std::ofstream(root_ / "v.dll.version") << "FileVersion 3.10.200.4000\n";
    WCHAR text[32];
    unsigned major = 0, build = 0;
    // The capacity is in bytes, and parts that are not wanted may be null. Of 3.10.200.4000 the
    // major part is 3 and the build, the third part, is 200.
    EXPECT_TRUE(kit.GetFileVersion(bs(root_ / "v.dll"), text, sizeof text, &major, nullptr, &build, nullptr));
    EXPECT_EQ(u8(text), "3.10.200.4000");
    EXPECT_EQ(major, 3u);
    EXPECT_EQ(build, 200u);
    EXPECT_FALSE(kit.GetFileVersion(bs(root_ / "machine"), text, sizeof text, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Kit, DottedQuadsMasksAndHosts) {
    _MISCRoutines kit;
    const struct {
        const char16_t* text;
        unsigned value;
    } quads[] = {{u"10.1.2.3", 0x0A010203u}, {u"10.1.2", 0}, {u"255.255.255.0", 0xFFFFFF00u},
                 {u"1.2.3.4567", 0x01020300u + 456}, {u"", 0}};
    for (const auto& q : quads) EXPECT_EQ(kit.ParseDottedQuad(q.text), q.value) << u8(q.text);
    // A valid mask is an unbroken run of ones from the top bit. One bit is enough and all 32 are
    // allowed, but zero is not. 0xFF00FF00 has a gap and 0xFFFFFF01 a stray low bit.
    const struct {
        DWORD mask;
        bool valid;
    } masks[] = {{0, false}, {0xFFFFFF00u, true}, {0xFFFFFFFFu, true}, {0x80000000u, true},
                 {0xFF00FF00u, false}, {0x00FFFFFFu, false}, {0xFFFFFF01u, false}};
    for (const auto& m : masks) EXPECT_EQ(bool(kit.IsValidSubnetMask(m.mask)), m.valid) << std::hex << m.mask;
    // What the mask leaves is the host's part: 0x0A000007 under 0xFFFFFF00 leaves 7 and passes,
    // while 0x0A000000 leaves 0 and is refused. With mask 0 the whole address is the host's part,
    // and all ones is refused.
    EXPECT_TRUE(kit.IsValidHostForMask(0x0A000007u, 0xFFFFFF00u));
    EXPECT_FALSE(kit.IsValidHostForMask(0x0A000000u, 0xFFFFFF00u));
    EXPECT_FALSE(kit.IsValidHostForMask(0xFFFFFFFFu, 0));

    const struct {
        const char16_t* host;
        int rule;
        const char* out;  // null: not resolved
    } hosts[] = {
        {u"scanner5", 1, "10.0.0.7"},      {u"SCANNER5.local", 1, "10.0.0.7"}, {u"10.1.2.3", 1, "10.1.2.3"},
        {u"", 1, nullptr},                 // an empty host is no host
        {u"unknown.example", 1, nullptr},  // the machine's hosts only: never the network
        {u"zero-host", 1, nullptr},        {u"zero-host", 2, "10.0.0.0"},      {u"0.1.2.3", 2, nullptr},
    };
    for (const auto& h : hosts) {
        SCOPED_TRACE(u8(h.host));
        WCHAR out[16] = u"unchanged";
        EXPECT_EQ(bool(kit.ResolveHostAddress(h.host, out, sizeof out, h.rule)), h.out != nullptr);
        EXPECT_EQ(u8(out), h.out != nullptr ? h.out : "unchanged");
    }
    WCHAR broadcast[16];
    EXPECT_TRUE(kit.GetBroadcastAddress(u"scanner5", u"255.255.255.0", broadcast));
    EXPECT_EQ(u8(broadcast), "10.0.0.255");
    EXPECT_FALSE(kit.GetBroadcastAddress(u"", u"255.255.255.0", broadcast));
}

TEST_F(Kit, LanguageCodesAndPlatform) {
    // Regional variants fold into one code per language, as DES and DEA both give DEU, and letter
    // case does not matter. Codes such as DAN and JPN come back as they are.
    const struct {
        const char* langname;
        const char* code;
    } rows[] = {{"DES", "DEU"}, {"dea", "DEU"}, {"DAN", "DAN"}, {"ENZ", "ENU"}, {"FRC", "FRA"},
                {"ESM", "ESN"}, {"PTG", "PTB"}, {"NON", "NOR"}, {"JPN", "JPN"}};
    for (const auto& r : rows) {
        settings(std::string("version 6.1.7601\nlangname ") + r.langname + "\n");
        _MISCRoutines kit;
        // Three letters and the terminator fill the array exactly; the size is passed in bytes, so
        // 8.
        WCHAR code[4];
        kit.GetLanguageCode(code, sizeof code);
        EXPECT_EQ(u8(code), r.code) << r.langname;
    }
    // Versions 5.1, 5.2, 6.0 and 6.1 give levels 3, 4, 5 and 6, and platform 1 gives 0 whatever
    // its version. Without an architecture line the machine counts as 64-bit, and without a
    // product line as no server.
    const struct {
        const char* machine;
        int level;
        bool x64, server;
    } platforms[] = {{"version 5.1.2600\narchitecture 0\n", 3, false, false},
                     {"version 5.2.3790\nproduct 3\narchitecture 9\n", 4, true, true},
                     {"version 6.0.6002\narchitecture 9\n", 5, true, false},
                     {"version 6.1.7601\n", 6, true, false},
                     {"version 4.10.2222\nplatform 1\n", 0, true, false}};
    for (const auto& p : platforms) {
        settings(p.machine);
        _MISCRoutines kit;
        EXPECT_EQ(kit.GetPlatformLevel(), p.level) << p.machine;
        EXPECT_EQ(bool(kit.Is64BitOs()), p.x64) << p.machine;
        EXPECT_EQ(bool(kit.IsServerOs(false)), p.server) << p.machine;
    }
}

TEST_F(Kit, TempAndEmptyFolders) {
    settings("version 6.1.7601\ntemp Windows\n");  // the temporary folder is the Windows folder
    {
        _MISCRoutines kit;
        WCHAR temp[MAX_PATH];
        // A temporary folder that is the Windows folder itself is answered as its TEMP subfolder,
        // which the call makes. The capacity here counts characters, unlike the byte sizes
        // SplitPath is given below.
        EXPECT_EQ(kit.GetTempDir(temp, MAX_PATH), 1);
        EXPECT_EQ(u8(temp), u8(bs(root_ / "Windows" / "TEMP")));
        EXPECT_TRUE(fs::is_directory(root_ / "Windows" / "TEMP"));
    }
    settings("version 6.1.7601\ntemp Users\\me\\Local\\Temp\n");
    _MISCRoutines kit;
    WCHAR temp[MAX_PATH];
    kit.GetTempDir(temp, MAX_PATH);
    EXPECT_EQ(u8(temp), u8(bs(root_ / "Users" / "me" / "Local" / "Temp")));
    EXPECT_TRUE(fs::is_directory(root_ / "Users" / "me" / "Local" / "Temp"));  // made, path and all

    fs::create_directories(root_ / "empty");
    // The folder is passed with its closing backslash. A dot file counts as content, and a folder
    // that does not exist is not called empty, so true means it is there and holds nothing.
    EXPECT_TRUE(kit.IsFolderEmpty(bs(root_ / "empty") + u"\\"));
    std::ofstream(root_ / "empty" / ".hidden");
    EXPECT_FALSE(kit.IsFolderEmpty(bs(root_ / "empty") + u"\\"));
    EXPECT_FALSE(kit.IsFolderEmpty(bs(root_ / "absent") + u"\\"));

    WCHAR folder[64], name[64];
    // The separator between the folder and the name belongs to neither result. A null path gives
    // E_FAIL.
    EXPECT_EQ(kit.SplitPath(u"\\a\\b\\c.txt", folder, sizeof folder, name, sizeof name), S_OK);
    EXPECT_EQ(u8(folder), "\\a\\b");
    EXPECT_EQ(u8(name), "c.txt");
    EXPECT_EQ(kit.SplitPath(nullptr, folder, sizeof folder, nullptr, 0), E_FAIL);
    std::ofstream(root_ / "sum.bin") << "AB";  // 2 + 65 + 66
    DWORD sum = 0;
    EXPECT_EQ(kit.GetFileByteSum(&sum, bs(root_ / "sum.bin")), 0u);
    EXPECT_EQ(sum, 133u);
    std::ofstream(root_ / "empty.bin");
    // The answer is an error code and the sum comes back through the pointer. An empty file is an
    // error, 13, which is ERROR_INVALID_DATA, and not a sum of 0.
    EXPECT_EQ(kit.GetFileByteSum(&sum, bs(root_ / "empty.bin")), 13u);
    // A file that is absent counts as locked, so false also says that the file is there.
    EXPECT_TRUE(kit.IsFileLocked(bs(root_ / "absent.bin")));
    EXPECT_FALSE(kit.IsFileLocked(bs(root_ / "sum.bin")));
}

TEST_F(Kit, ProgramsGetTheirArgumentsAsAList) {
    // The stub writes each argument on a line of its own and then its working folder. The quoted
    // "$@" keeps "scan ext.dll" together, so a path split at its spaces would show as extra lines.
    write_script(system_ / "regsvr32.exe", "printf '%s\\n' \"$@\" > \"$JOURNAL\"\npwd >> \"$JOURNAL\"\n");
    const fs::path journal = root_ / "journal";
    setenv("JOURNAL", journal.c_str(), 1);
    fs::create_directories(root_ / "Program Files" / "Orvel");
    std::ofstream(root_ / "Program Files" / "Orvel" / "scan ext.dll");
    _MISCRoutines kit;
    // The program has to run in the library's folder while the test's own process stays where it
    // is, so the current folder is compared before and after.
    WCHAR here_before[MAX_PATH], here_after[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, here_before);
    // The second argument 0 unregisters, which adds /u to the journal; 1 registers.
    EXPECT_EQ(kit.RegisterComServer(bs(root_ / "Program Files" / "Orvel" / "scan ext.dll"), 0), 1);
    GetCurrentDirectoryW(MAX_PATH, here_after);
    EXPECT_EQ(u8(here_after), u8(here_before));  // our folder as it was
    // Silent and unregister switches and the file's name, run in the file's folder.
    EXPECT_EQ(slurp(journal), "/s\n/u\nscan ext.dll\n" + (root_ / "Program Files" / "Orvel").string() + "\n");
    EXPECT_EQ(kit.RegisterComServer(bs(root_ / "Program Files" / "Orvel" / "scan ext.dll"), 1), 1);
    EXPECT_EQ(slurp(journal), "/s\nscan ext.dll\n" + (root_ / "Program Files" / "Orvel").string() + "\n");
    // A path holding a quote is refused: nothing runs.
    fs::remove(journal);
    std::ofstream(root_ / "Program Files" / "Orvel" / "x\".dll");
    // The answer is 1 here too, although nothing ran. Only the absent journal, removed just
    // before, shows the refusal.
    EXPECT_EQ(kit.RegisterComServer(bs(root_ / "Program Files" / "Orvel" / "x\".dll"), 0), 1);
    EXPECT_FALSE(fs::exists(journal));

    // The brackets make an empty argument and the ends of the others visible.
    write_script(root_ / "echo.exe", "printf '[%s]\\n' \"$@\" > \"$JOURNAL\"\n");
    // The hard cases of a Windows command line: a space, a backslash at the end where a closing
    // quote would follow, doubled backslashes and an empty argument. The last one would make a
    // file named pwned in the current folder if a shell ever expanded it.
    const std::vector<CYString> args{u"a b", u"C:\\dir\\", u"back\\\\slash", u"", u"$(touch pwned)"};
    EXPECT_TRUE(kit.RunProcessAndWait(bs(root_ / "echo.exe"), args, 2));
    EXPECT_EQ(slurp(journal), "[a b]\n[C:\\dir\\]\n[back\\\\slash]\n[]\n[$(touch pwned)]\n");
    EXPECT_FALSE(fs::exists("pwned"));
    // An argument holding a quote is refused rather than escaped, and a bare program name is
    // refused although echo.exe lies in the machine's root.
    EXPECT_FALSE(kit.RunProcessAndWait(bs(root_ / "echo.exe"), {u"say \"hi\""}, 2));
    EXPECT_FALSE(kit.RunProcessAndWait(u"echo.exe", {}, 2));  // no search path
    unsetenv("JOURNAL");
}

// One checksum line per regular file, with names relative to the tree and in sorted order, so two
// listings are equal only if names and contents are. find does not follow links here, so what lies
// behind one is not listed.
std::string listing(const fs::path& tree) {
    std::string out;
    testsupport::run("cd '" + tree.string() + "' && find . -type f -print0 | sort -z | xargs -0 sha256sum", &out);
    return out;
}

TEST_F(Kit, DeleteFolderTreeLeavesLinkedFoldersAlone) {
    const fs::path outside = root_ / "outside", tree = root_ / "tree";
    fs::create_directories(outside / "deep");
    std::ofstream(outside / "keep.dat") << "outside";
    std::ofstream(outside / "deep" / "also.dat") << "outside";
    fs::create_directories(tree / "sub" / "inner");
    std::ofstream(tree / "a.dat") << "1";
    std::ofstream(tree / "sub" / "b.dat") << "2";
    std::ofstream(tree / "sub" / "inner" / "c.dat") << "3";
    // Two links lead out of the tree, one to a folder and one to a file. Deletion has to remove
    // the links themselves and neither walk into the first nor touch the target of the second.
    fs::create_directory_symlink(outside, tree / "sub" / "link");
    fs::create_symlink(outside / "keep.dat", tree / "file.dat");
    const std::string before = listing(outside);
    // An empty listing before and after would compare equal and prove nothing, so the first one is
    // checked for a known name.
    ASSERT_NE(before.find("keep.dat"), std::string::npos);
    _MISCRoutines kit;
    EXPECT_EQ(kit.DeleteFolderTree(bs(tree) + u"\\", u"*"), 0);
    // symlink_status does not follow links, so a dangling link left at this path would still count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(listing(outside), before);
    EXPECT_EQ(kit.DeleteFolderTree(u".", u"*"), 0);
    // Only what matches goes; a folder still holding something stays.
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "x.tmp");
    std::ofstream(tree / "sub" / "y.tmp");
    std::ofstream(tree / "sub" / "keep.txt");
    // The pattern reaches into subfolders: sub/y.tmp goes, while sub/keep.txt stays and with it
    // sub and the tree.
    kit.DeleteFolderTree(bs(tree), u"*.tmp");
    EXPECT_FALSE(fs::exists(tree / "x.tmp"));
    EXPECT_FALSE(fs::exists(tree / "sub" / "y.tmp"));
    EXPECT_TRUE(fs::exists(tree / "sub" / "keep.txt"));
}

TEST_F(Kit, FilesCopiedAndForced) {
    _MISCRoutines kit;
    fs::create_directories(root_ / "from");
    std::ofstream(root_ / "from" / "a.dll") << "new";
    std::ofstream(root_ / "from" / "a.dll.version") << "FileVersion 2.0.0.0\n";
    std::ofstream(root_ / "from" / "b.txt") << "b";
    // The target path is made with all its folders, and b.txt stays behind because the pattern
    // does not match it.
    EXPECT_TRUE(kit.CopyFiles(u"*.dll", bs(root_ / "from"), bs(root_ / "to" / "deep"), 0, 0));
    EXPECT_EQ(slurp(root_ / "to" / "deep" / "a.dll"), "new");
    EXPECT_FALSE(fs::exists(root_ / "to" / "deep" / "b.txt"));
    // An older target is replaced by the newer source; a newer one is kept.
    std::ofstream(root_ / "to" / "deep" / "a.dll") << "old";
    std::ofstream(root_ / "to" / "deep" / "a.dll.version") << "FileVersion 1.0.0.0\n";
    EXPECT_TRUE(kit.CopyNewerFiles(u"a.dll", bs(root_ / "from"), bs(root_ / "to" / "deep"), 0));
    EXPECT_EQ(slurp(root_ / "to" / "deep" / "a.dll"), "new");
    std::ofstream(root_ / "to" / "deep" / "a.dll") << "newest";
    std::ofstream(root_ / "to" / "deep" / "a.dll.version") << "FileVersion 3.0.0.0\n";
    EXPECT_TRUE(kit.CopyNewerFiles(u"a.dll", bs(root_ / "from"), bs(root_ / "to" / "deep"), 1));
    EXPECT_EQ(slurp(root_ / "to" / "deep" / "a.dll"), "newest");
    EXPECT_TRUE(fs::exists(root_ / "from" / "a.dll"));  // its copy failed: the source stays
    EXPECT_FALSE(kit.CopyFiles(nullptr, bs(root_ / "from"), bs(root_ / "to"), 0, 0));
    // In Win32 a read-only file cannot simply be deleted, so the forced deletion has to deal with
    // the attribute. A second call finds no file and answers false.
    SetFileAttributesW(bs(root_ / "from" / "b.txt"), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(kit.DeleteFileForced(bs(root_ / "from" / "b.txt")));
    EXPECT_FALSE(kit.DeleteFileForced(bs(root_ / "from" / "b.txt")));
    EXPECT_TRUE(kit.FileExists(bs(root_ / "from" / "a.dll")));
    // A folder is not a file, even though the path exists.
    EXPECT_FALSE(kit.FileExists(bs(root_ / "from")));
}

TEST_F(Kit, MachineRegistryValues) {
    // The machine's hive is a text file, so the test can write values straight into it and later
    // read back what the kit wrote.
    std::ofstream(system_ / "config" / "SOFTWARE") << "[Software\\Orvel]\n\"Installed\" = dword:3\n";
    // Each line gives a SID, a name, the machine and a group: 544 is the built-in Administrators
    // group and 545 is Users.
    std::ofstream(root_ / "accounts") << "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                         "account S-1-5-21-7-8-9-1001 user ORVELPC S-1-5-32-545\n";
    ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
    _MISCRoutines kit;
    EXPECT_EQ(kit.ReadRegistryValue(u"Software\\Orvel", u"Installed"), 3u);
    // A missing value and a missing key both read as 0, so the answer does not tell them from a
    // stored 0.
    EXPECT_EQ(kit.ReadRegistryValue(u"Software\\Orvel", u"Missing"), 0u);
    EXPECT_EQ(kit.ReadRegistryValue(u"Software\\None", u"Installed"), 0u);
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-1001"));
    EXPECT_FALSE(kit.IsUserAdmin(544));
    // Access follows the identity set on the thread. The ordinary user is refused; the
    // administrator's write below succeeds and makes the key New, which was not there.
    EXPECT_EQ(kit.WriteRegistryValue(u"Software\\Orvel\\New", u"Count", 5), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-500"));
    EXPECT_TRUE(kit.IsUserAdmin(544));
    EXPECT_EQ(kit.WriteRegistryValue(u"Software\\Orvel\\New", u"Count", 5), 0);
    EXPECT_EQ(kit.ReadRegistryValue(u"Software\\Orvel\\New", u"Count"), 5u);
    // The file itself is read, which shows that the write reached the hive and not only the kit's
    // view of it.
    EXPECT_NE(slurp(system_ / "config" / "SOFTWARE").find("\"Count\" = dword:5"), std::string::npos);
    // Null drops the identity again, so that what runs next on this thread does not inherit the
    // administrator's rights.
    BpSetThreadIdentity(nullptr);
}

}  // namespace

namespace {

// Waits until the snapshot lists count programs of the name (they have started).
bool wait_for_programs(const WCHAR* name, int count) {
    // Up to 200 tries 20 ms apart, so about 4 seconds before giving up. Each try takes a new
    // snapshot, because a snapshot does not change once taken.
    for (int tries = 0; tries < 200; ++tries) {
        const HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W e{};
        // Process32FirstW needs the structure's size set beforehand and fails without it.
        e.dwSize = sizeof e;
        int found = 0;
        for (BOOL more = Process32FirstW(s, &e); more; more = Process32NextW(s, &e))
            if (BpWcsICmp(e.szExeFile, name) == 0) ++found;
        CloseHandle(s);
        if (found >= count) return true;
        usleep(20000);
    }
    return false;
}

// Ends the programs a test started, whatever the test's outcome.
struct Started {
    // A test adds each handle right after starting the program, since a failed ASSERT returns at
    // once and only this destructor then ends what is running.
    std::vector<HANDLE> handles;
    ~Started() {
        for (HANDLE h : handles) {
            TerminateProcess(h, 0);
            WaitForSingleObject(h, 5000);
            CloseHandle(h);
        }
    }
};

TEST_F(Kit, TerminateProcessByNameEndsTheFirstOnly) {
    // Two programs of one name; the first (lowest id) has a window and closes on WM_CLOSE.
    fs::create_directories(root_ / ".briskplat" / "windows");
    // Given "window", the script makes a file named by its process id, which stands for its
    // window, and on TERM removes it and exits. Without it TERM ends the script at once. A shell
    // runs a trap only after its current command, so the short sleep keeps the answer to TERM
    // prompt.
    write_script(root_ / "scanmon.exe",
                 "if [ \"$1\" = window ]; then touch \"$WINDOWS/$$\"; trap 'rm -f \"$WINDOWS/$$\"; exit 0' TERM; fi\n"
                 "trap '' INT\nwhile :; do sleep 0.05; done\n");
    setenv("WINDOWS", (root_ / ".briskplat" / "windows").c_str(), 1);
    PROCESS_INFORMATION first, second;
    Started started;
    ASSERT_TRUE(CreateProcessW(bs(root_ / "scanmon.exe"), u"scanmon.exe window", nullptr, &first));
    started.handles.push_back(first.hProcess);
    ASSERT_TRUE(CreateProcessW(bs(root_ / "scanmon.exe"), u"scanmon.exe", nullptr, &second));
    started.handles.push_back(second.hProcess);
    ASSERT_TRUE(wait_for_programs(u"scanmon.exe", 2));
    // The snapshot can list the program before its script has made the window file. Without this
    // wait the kit could find no window to close and end the program the other way.
    for (int tries = 0; tries < 200 && !fs::exists(root_ / ".briskplat" / "windows" / std::to_string(first.dwProcessId)); ++tries)
        usleep(20000);
    // Process ids can wrap, so the program started first need not have the lowest one. The answer
    // is 1 when a window was closed and 2 when the program was ended without that.
    const bool first_is_lower = first.dwProcessId < second.dwProcessId;
    _MISCRoutines kit;
    EXPECT_EQ(kit.TerminateProcessByName(u"SCANMON.EXE", 5000, 0), first_is_lower ? 1 : 2);
    // The other one has no window to close: ended at once.
    EXPECT_EQ(kit.TerminateProcessByName(u"scanmon.exe", 5000, 0), 2);
    // Both programs have to be gone before the next call, or it would still find one by that name
    // and not answer 0.
    EXPECT_EQ(WaitForSingleObject(first.hProcess, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second.hProcess, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(kit.TerminateProcessByName(u"scanmon.exe", 100, 1), 0);  // none left

    // With immediate, only the first of two is ended.
    ASSERT_TRUE(CreateProcessW(bs(root_ / "scanmon.exe"), u"scanmon.exe", nullptr, &first));
    started.handles.push_back(first.hProcess);
    ASSERT_TRUE(CreateProcessW(bs(root_ / "scanmon.exe"), u"scanmon.exe", nullptr, &second));
    started.handles.push_back(second.hProcess);
    ASSERT_TRUE(wait_for_programs(u"scanmon.exe", 2));
    EXPECT_EQ(kit.TerminateProcessByName(u"scanmon.exe", 0, 1), 2);
    // The handles are sorted by process id, because the lowest is the one to be ended. The other
    // must outlive a 200 ms wait, which shows that a single call ends a single program.
    const HANDLE lower = first.dwProcessId < second.dwProcessId ? first.hProcess : second.hProcess;
    const HANDLE higher = lower == first.hProcess ? second.hProcess : first.hProcess;
    EXPECT_EQ(WaitForSingleObject(lower, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(higher, 200), WAIT_TIMEOUT);  // still running
    EXPECT_EQ(kit.TerminateProcessByName(u"scanmon.exe", 0, 1), 2);
    EXPECT_EQ(WaitForSingleObject(higher, 5000), WAIT_OBJECT_0);
    // Programs outside the machine's root are not its own: never listed, never ended.
    EXPECT_EQ(kit.TerminateProcessByName(u"sh", 0, 1), 0);
    unsetenv("WINDOWS");
}

}  // namespace

namespace {

TEST_F(Kit, ShortcutsAreTextRecords) {
    settings("version 6.1.7601\ncommonprograms Menu\\All\nprograms Menu\\Mine\n");
    _MISCRoutines kit;
    EXPECT_TRUE(kit.CreateProgramsMenuShortcut(u"C:\\Orvel\\scan.exe", u"Orvel\\Scan", u"Scan \u00e9", nullptr));
    EXPECT_EQ(slurp(root_ / "Menu" / "All" / "Orvel" / "Scan.lnk"),
              "[Shortcut]\r\nTarget=C:\\Orvel\\scan.exe\r\nDescription=Scan \xc3\xa9\r\n");
    EXPECT_FALSE(kit.CreateShortcut(u"a\r\nTarget=evil", bs(root_ / "x"), nullptr, nullptr));  // one value, one line
    EXPECT_TRUE(kit.CreateProgramsMenuInternetShortcut(u"www.example.com/help", u"Orvel\\Help.url"));
    EXPECT_EQ(slurp(root_ / "Menu" / "All" / "Orvel" / "Help.url"), "[InternetShortcut]\r\nURL=http://www.example.com/help\r\n");
    EXPECT_TRUE(kit.DeleteProgramsMenuShortcut(u"Orvel\\Scan"));
    EXPECT_FALSE(fs::exists(root_ / "Menu" / "All" / "Orvel" / "Scan.lnk"));
    EXPECT_FALSE(kit.DeleteProgramsMenuShortcut(u"Orvel\\Scan"));
    WCHAR folder[MAX_PATH];
    // Folder number 2 is CSIDL_PROGRAMS, the user's own menu, and so the programs setting rather
    // than commonprograms.
    EXPECT_TRUE(kit.GetSpecialFolderPath(folder, 2));
    EXPECT_EQ(u8(folder), u8(bs(root_ / "Menu" / "Mine")));
    // The Windows 9x platform keeps its menu per user.
    settings("version 4.10.2222\nplatform 1\ncommonprograms Menu\\All\nprograms Menu\\Mine\n");
    // A new object is made after the settings change. On platform 1 the same call puts the
    // shortcut in the user's menu, although a common one is set.
    _MISCRoutines old;
    EXPECT_TRUE(old.CreateProgramsMenuShortcut(u"C:\\a.exe", u"A", nullptr, nullptr));
    EXPECT_TRUE(fs::exists(root_ / "Menu" / "Mine" / "A.lnk"));
}

}  // namespace

namespace {

TEST_F(Kit, RestartPromptIsAQuestion) {
    const struct {
        const char* answer;
        bool restarts;
    } rows[] = {{"yes", true}, {"no", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer);
        // The records of the row before have to go: a restarts file left by "yes" would make the
        // "no" row fail, and the questions would add up.
        fs::remove_all(root_ / ".briskplat");
        settings(std::string("version 6.1.7601\nrestart ") + r.answer + "\n");
        _MISCRoutines kit;
        // The answer is 1 for yes and for no. Whether a restart was asked for shows only in the
        // restarts file.
        EXPECT_EQ(kit.PromptRestart(nullptr, u"Restart now to finish removing Scanner 5100?", 2), 1);
        EXPECT_EQ(slurp(root_ / ".briskplat" / "questions"), "Restart now to finish removing Scanner 5100?\n");
        EXPECT_EQ(fs::exists(root_ / ".briskplat" / "restarts"), r.restarts);
    }
}

}  // namespace

namespace {

// The restart's rename list as a second reader (tests/support/hive.py) sees it in the file.
std::vector<std::string> pending_renames(const fs::path& hive) {
    const std::string support = (testsupport::source_dir() / "tests" / "support").string();
    std::string out;
    // The key's backslashes pass through three readers: eight in this literal become four in the
    // command, two after the shell's double quotes and one in Python. Type 7 is REG_MULTI_SZ; its
    // UTF-16 text is split at the nulls and joined with bars, so that empty strings stay visible.
    // Without the key nothing is printed and the result is empty.
    EXPECT_EQ(testsupport::run(testsupport::python() + " -c \"import sys; sys.path.insert(0, '" + support +
                                   "'); import hive\nfor n, t, d in hive.parse('" + hive.string() +
                                   "').get('SYSTEM\\\\\\\\CurrentControlSet\\\\\\\\Control\\\\\\\\Session Manager', []):\n"
                                   " if n == 'PendingFileRenameOperations' and t == 7:\n"
                                   "  print('|'.join(bytes.fromhex(d).decode('utf-16-le').split(chr(0))))\"",
                               &out),
              0);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace

TEST_F(Kit, RestartMarksJoinThePendingRenames) {
    std::ofstream(root_ / "accounts") << "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n";
    ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
    // The hive starts with an unrelated value, so the end of the test can show that the marks were
    // added without losing it.
    std::ofstream(system_ / "config" / "SOFTWARE") << "[Software\\Orvel]\n\"Installed\" = dword:3\n";
    std::ofstream(root_ / "held.dll") << "x";
    // The link has to be marked under its own path. Following it would put held.dll on the list a
    // second time and leave the link.
    fs::create_symlink(root_ / "held.dll", root_ / "link.dll");
    const CYString held = bs(root_ / "held.dll"), link = bs(root_ / "link.dll");
    EXPECT_FALSE(MoveFileExW(held, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) << "a user may not write the machine's hive";
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-500"));
    // Three marks in order: delete held.dll, delete the link, rename held.dll to new.dll. They
    // only add to the list, so one file may be named twice.
    ASSERT_TRUE(MoveFileExW(held, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExW(link, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExW(held, bs(root_ / "new.dll"), MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_FALSE(MoveFileExW(bs(root_ / "missing"), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(MoveFileExW(held, nullptr, 0x10));
    BpSetThreadIdentity(nullptr);
    EXPECT_TRUE(fs::exists(root_ / "held.dll")) << "nothing moves before the restart";
    EXPECT_TRUE(fs::is_symlink(root_ / "link.dll"));
    const std::string h = "\\??\\" + u8(held), l = "\\??\\" + u8(link), n = "\\??\\" + u8(bs(root_ / "new.dll"));
    // Pairs of source and target, an empty target for a deletion, the list's end after.
    EXPECT_EQ(pending_renames(system_ / "config" / "SOFTWARE"),
              std::vector<std::string>{h + "||" + l + "||" + h + "|" + n + "||"});
    // The value already there is appended to, whatever else the hive holds.
    EXPECT_NE(slurp(system_ / "config" / "SOFTWARE").find("\"Installed\" = dword:3"), std::string::npos);
}

namespace {

// A program file's headers: "MZ" with the new header's offset at 0x3C, then the signature
// and, for a Portable Executable, the optional header's subsystem version and subsystem.
std::string program_image(const std::string& signature, unsigned subsystem, unsigned major, unsigned minor,
                          size_t cut = 0) {
    // 184 bytes: 0x40 for the MS-DOS header, 24 for the signature and the file header, and 96 of
    // the optional header, enough to reach the subsystem at offset 68.
    std::string b(0x40 + 24 + 96, '\0');
    b[0] = 'M', b[1] = 'Z';
    b[0x3C] = 0x40;
    b.replace(0x40, signature.size(), signature);
    if (signature == "NE") {
        // The older form has no optional header; the Windows version it expects stands in the last
        // two bytes of its 0x40-byte header, the minor part first.
        b[0x40 + 0x3E] = char(minor), b[0x40 + 0x3F] = char(major);
    } else {
        const size_t optional = 0x40 + 24;
        b[optional] = 0x0B, b[optional + 1] = 0x01;  // the 32-bit form's magic
        b[optional + 48] = char(major), b[optional + 50] = char(minor);
        b[optional + 68] = char(subsystem);
    }
    // A cut of 0 means the whole image; any other value keeps that many bytes from the front.
    return cut != 0 ? b.substr(0, cut) : b;
}

}  // namespace

TEST_F(Kit, ProgramTypesFromTheFilesHeaders) {
    struct Row {
        const char* what;
        const char* name;
        std::string bytes;  // empty: no file
        DWORD expect;
    };
    // The signature is "PE" and two null bytes. They are added one by one because a string made
    // from a plain literal would end at the first null.
    const std::string pe(std::string("PE") + '\0' + '\0');
    // The low word is the signature read as a little-endian number: "PE" is 0x4550, "NE" 0x454E
    // and "MZ" 0x5A4D. The high word is the version for a windowed program, so 6.1 gives 0x0601
    // and 3.10 gives 0x030A, and 0 for a console one. The extension counts too: .com and .bat need
    // no "MZ", and a .dll gives 0 despite full headers.
    const Row rows[] = {
        {"windows program asking for 4.0", "setup.exe", program_image(pe, 2, 4, 0), 0x04004550u},
        {"windows program asking for 6.1", "SETUP.EXE", program_image(pe, 2, 6, 1), 0x06014550u},
        {"console program", "tool.exe", program_image(pe, 3, 6, 0), 0x4550u},
        {"16-bit windows program", "old.exe", program_image("NE", 0, 3, 10), 0x030A454Eu},
        {"MS-DOS program", "dos.exe", std::string("MZ") + std::string(0x3E, '\0'), 0x5A4Du},
        {"header cut before its subsystem", "cut.exe", program_image(pe, 2, 4, 0, 0x40 + 24 + 60), 0x5A4Du},
        {"com file", "edit.com", "\xb4\x09", 0x5A4Du},
        {"batch file", "run.bat", "@echo off\r\n", 0x5A4Du},
        {"library: no program", "kit.dll", program_image(pe, 2, 4, 0), 0u},
        {"text file", "notes.txt", "MZ", 0u},
        {"missing program", "absent.exe", "", 0u},
        {"empty program file", "empty.exe", std::string(), 0u},
        {"program file without MZ", "text.exe", "PE", 0u},
    };
    // Made by hand because the loop writes no file for a row without bytes; this keeps the empty
    // file apart from the missing one.
    std::ofstream(root_ / "empty.exe");
    _MISCRoutines kit;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.bytes.empty()) std::ofstream(root_ / r.name, std::ios::binary) << r.bytes;
        EXPECT_EQ(kit.GetFileDisplayInfo(bs(root_ / r.name)), r.expect);
    }
    EXPECT_EQ(kit.GetFileDisplayInfo(nullptr), 0u);
    // Cut at every byte, a program's headers read no further than the file: an MS-DOS
    // program once "MZ" is there, a Windows one only with its subsystem version.
    const std::string whole = program_image(pe, 2, 4, 0);
    // The subsystem is two bytes at offset 68 of the optional header, so 64 + 24 + 70 = 158 bytes
    // are needed. A cut of 1 gives 0, cuts of 2 to 157 give the MS-DOS answer, and 158 to 184 give
    // the full one.
    const size_t needs = 0x40 + 24 + 70;
    for (size_t cut = 1; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::ofstream(root_ / "cut.exe", std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
        EXPECT_EQ(kit.GetFileDisplayInfo(bs(root_ / "cut.exe")), cut < 2 ? 0u : cut < needs ? 0x5A4Du : 0x04004550u);
    }
}

TEST_F(Kit, PrinterNamesFromTheMachinesPrinters) {
    _MISCRoutines kit;
    // The old text shows that the call empties the buffer when it finds no printer, rather than
    // leaving it as it was.
    WCHAR name[64] = u"stale";
    kit.GetDefaultPrinterName(name, sizeof name);
    EXPECT_EQ(u8(name), "") << "a machine without printers";
    fs::create_directories(root_ / ".briskplat");
    // Fields are separated by tabs. Comment lines, empty lines and lines without a tab are passed
    // over, and of the two printers marked default the first one counts.
    std::ofstream(root_ / ".briskplat" / "printers") << "# name, driver, default mark\n"
                                                        "Office Laser\tOrvel PCL 6\n"
                                                        "no tab is no printer\n"
                                                        "\n"
                                                        "Scan Fax\tOrvel Fax Driver\tdefault\n"
                                                        "Later\tOther\tdefault\n";
    kit.GetDefaultPrinterName(name, sizeof name);
    EXPECT_EQ(u8(name), "Scan Fax") << "the first one marked";
    // 4 units are 8 bytes, which hold three characters and the terminator.
    kit.GetDefaultPrinterName(name, 4 * sizeof(WCHAR));
    EXPECT_EQ(u8(name), "Sca") << "cut to the capacity in bytes";
    struct Row {
        const char16_t* printer;
        const char* driver;
    };
    // Printer names compare without regard to case. An unknown name, a null one and the line
    // without a tab all give an empty driver.
    const Row rows[] = {{u"Office Laser", "Orvel PCL 6"}, {u"office laser", "Orvel PCL 6"},
                        {u"Scan Fax", "Orvel Fax Driver"}, {u"Absent", ""}, {nullptr, ""},
                        {u"no tab is no printer", ""}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.printer != nullptr ? u8(r.printer) : "null");
        WCHAR driver[64] = u"stale";
        // The answer is 1 whether or not the printer was found, so only the emptied or filled
        // buffer tells.
        EXPECT_EQ(kit.GetPrinterDriverName(r.printer, driver, sizeof driver), 1);
        EXPECT_EQ(u8(driver), r.driver);
    }
    WCHAR small[4];
    kit.GetPrinterDriverName(u"Office Laser", small, sizeof small);
    EXPECT_EQ(u8(small), "Orv") << "four units of eight bytes";
    std::ofstream(root_ / ".briskplat" / "printers") << "Office Laser\tOrvel PCL 6\n";
    kit.GetDefaultPrinterName(name, sizeof name);
    EXPECT_EQ(u8(name), "") << "no printer marked default";
}

TEST_F(Kit, WindowTextsFitWithAnEllipsis) {
    // The dialog font's characters are 5 pixels wide: a 60-pixel window shows 12.
    struct Row {
        const char* what;
        const char16_t* text;
        int length;
        LONG width;
        const char* window_before;  // the window's text before the call
        BOOL expect;
        const char* shown;
        const char* window_after;
    };
    // At 5 pixels a character the ellipsis takes 15. Of 60 pixels 45 remain, so thirteen letters
    // become nine and the dots; of 20 one letter remains, and 10 pixels still get the dots alone.
    // A text that fits is set only in a window that already had one, while a shortened text is set
    // here in either case asked.
    const Row rows[] = {
        {"fits: the full text replaces one set", u"Scanner", -1, 60, "old", 0, "Scanner", "Scanner"},
        {"fits: a window without text keeps none", u"Scanner", -1, 60, "", 0, "Scanner", ""},
        {"exactly as wide as the window", u"ABCDEFGHIJKL", -1, 60, "x", 0, "ABCDEFGHIJKL", "ABCDEFGHIJKL"},
        {"one too many: nine and the ellipsis", u"ABCDEFGHIJKLM", -1, 60, "x", 1, "ABCDEFGHI...", "ABCDEFGHI..."},
        {"only its first units count", u"ABCDEFGHIJKLMNOP", 5, 60, "x", 0, "ABCDE", "ABCDE"},
        {"narrower than the ellipsis", u"Remove", -1, 10, "x", 1, "...", "..."},
        {"room for one and the ellipsis", u"Remove", -1, 20, "x", 1, "R...", "R..."},
    };
    _MISCRoutines kit;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        HWND w = BpCreateLocalWindow(nullptr, nullptr, u"");
        SetWindowPos(w, nullptr, 0, 0, int(r.width), 20, 0);
        // Widens byte by byte, which is right only because the table's texts are ASCII.
        const std::u16string before = std::u16string(r.window_before, r.window_before + std::strlen(r.window_before));
        SetWindowTextW(w, before.c_str());
        WCHAR shown[32] = {};
        UiToolInfo tip;
        // Answers whether the text was shortened. The three flags ask for the window's text to be
        // set, for the tool tip to be filled and for mnemonics to be kept.
        EXPECT_EQ(kit.FitWindowTextWithEllipsis(7, w, r.text, r.length, 1, 1, 0, &tip, shown), r.expect);
        EXPECT_EQ(u8(shown), r.shown);
        WCHAR now[32] = {};
        GetWindowTextW(w, now, 32);
        EXPECT_EQ(u8(now), r.window_after);
        if (r.expect) {
            EXPECT_EQ(tip.cbSize, 44u);
            EXPECT_EQ(tip.uFlags, 19u);
            EXPECT_EQ(tip.hwnd, w);
            EXPECT_EQ(tip.uId, 7u);
            // The tip carries the text before shortening. The 99 stands for "to the end", as
            // substr stops at the end of the string.
            EXPECT_EQ(u8(tip.text.c_str()), u8(std::u16string(r.text).substr(0, r.length < 0 ? 99 : r.length).c_str()));
        } else {
            EXPECT_TRUE(tip.text.empty()) << "no tool tip for a text that fits";
        }
        BpDestroyLocalWindow(w);
    }
}

TEST_F(Kit, EllipsisFlagsAndMnemonics) {
    _MISCRoutines kit;
    HWND w = BpCreateLocalWindow(nullptr, nullptr, u"old");
    SetWindowPos(w, nullptr, 0, 0, 60, 20, 0);
    const char16_t* text = u"&Remove && keep all scanners";
    struct Row {
        const char* what;
        BOOL setText, fillToolTip, stripMnemonics;
        const char* window_after;
        const char* tip;
    };
    // The ampersands take up room: "&Remove &" is nine characters, which with the dots makes the
    // twelve that fit. Stripping drops a single ampersand and turns a doubled one into one, and it
    // changes the tip.
    const Row rows[] = {
        {"nothing asked but the answer", 0, 0, 0, "old", ""},
        {"the short text set", 1, 0, 0, "&Remove &...", ""},
        {"the tip keeps the mnemonics", 0, 1, 0, "old", "&Remove && keep all scanners"},
        {"the tip without them", 0, 1, 1, "old", "Remove & keep all scanners"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Reset for each row, because the row that sets the short text would otherwise leave it
        // for the next.
        SetWindowTextW(w, u"old");
        UiToolInfo tip;
        // The answer is true in every row, even when neither the window nor the tip is to be
        // changed. A null result buffer is allowed.
        EXPECT_TRUE(kit.FitWindowTextWithEllipsis(3, w, text, -1, r.setText, r.fillToolTip, r.stripMnemonics, &tip,
                                                  nullptr));
        WCHAR now[40] = {};
        GetWindowTextW(w, now, 40);
        EXPECT_EQ(u8(now), r.window_after);
        EXPECT_EQ(u8(tip.text.c_str()), r.tip);
    }
    WCHAR shown[40] = {};
    // With no window there is no width to fit, so the answer is false and the whole text is copied
    // out unshortened, mnemonics included.
    EXPECT_FALSE(kit.FitWindowTextWithEllipsis(3, nullptr, text, -1, 1, 1, 1, nullptr, shown)) << "no window";
    EXPECT_EQ(u8(shown), u8(text));
    EXPECT_FALSE(kit.FitWindowTextWithEllipsis(3, w, nullptr, -1, 1, 1, 1, nullptr, shown));
    BpDestroyLocalWindow(w);
}
