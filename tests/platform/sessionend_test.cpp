// The end of a session as the layer gives it: the notice every program's window receives,
// the recorded request for an end, and the machine's hive re-read after an installer in
// another process changed it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bpui.h"
#include "winpost.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// Drives session ends and machine hive reloads against a fake machine built in a work folder.
// EndMachine writes the machine's settings and accounts files and names the settings file in
// BRISKPLAT_MACHINE, which stays set for the object's life, so it must exist before the platform
// calls that need a machine. Tests change the hive file or request an end through the API, then
// read the result back from window messages, the recorded ends or registry values. The variable
// belongs to the whole process, so two of these objects must not overlap.
struct EndMachine {
    fs::path dir;
    explicit EndMachine(const std::string& name, const std::string& more = "")
        : dir(testsupport::work_dir() / "platform" / name) {
        fs::remove_all(dir);
        fs::create_directories(dir / "root/Windows/System32/config");
        std::ofstream(dir / "accounts") << "computer OrvelPC\naccount S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n";
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before the variable names the machine.
        std::ofstream(dir / "machine") << "root " << (dir / "root").string() << "\n" << more;
        setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
    }
    ~EndMachine() { unsetenv("BRISKPLAT_MACHINE"); }
    // A record file that was never made reads as an empty string, so "no end recorded" needs no
    // separate check.
    std::string ends() const {
        std::ifstream f(dir / "root/.briskplat/sessionends");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Replaced whole, as another process saving the hive does.
    void hive(const std::string& text) const {
        // The text goes to a neighbouring file which is then renamed over the hive, so a reader
        // finds the old hive or the new one, never half of one.
        const fs::path file = dir / "root/Windows/System32/config/SOFTWARE";
        std::ofstream(file.string() + ".new") << text;
        fs::rename(file.string() + ".new", file);
    }
};

// Failure comes back as 0xFFFFFFFF, so the tests store small numbers that cannot be mistaken for
// it. The 4 in bytes is the room offered to the query.
DWORD number(HKEY key, const char16_t* name) {
    uint32_t v = 0;
    DWORD type = 0, bytes = 4;
    if (RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(&v), &bytes) != ERROR_SUCCESS) return 0xFFFFFFFF;
    return v;
}

// Opens the key afresh on each call and so sees the hive as it now stands, unlike a key kept open
// across a reload.
DWORD read_now(const char16_t* subkey, const char16_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, KEY_READ, &k) != ERROR_SUCCESS) return 0xFFFFFFFF;
    const DWORD v = number(k, name);
    RegCloseKey(k);
    return v;
}

}  // namespace

TEST(SessionEnd, NoticeReachesTheWindowWithItsKind) {
    EndMachine m("sessionend-notice");
    const HWND window = BpCreateHiddenWindow(u"EndTest", u"End Test");
    ASSERT_NE(window, nullptr);
    struct Case {
        UINT kind;
        LPARAM flags;
    } cases[] = {{EWX_LOGOFF, LPARAM(ENDSESSION_LOGOFF)}, {EWX_REBOOT, LPARAM(BP_ENDSESSION_RESTART)},
                 {EWX_POWEROFF, LPARAM(BP_ENDSESSION_POWEROFF)}, {EWX_SHUTDOWN, 0}, {EWX_REBOOT | EWX_FORCE, LPARAM(BP_ENDSESSION_RESTART)}};
    // EWX_FORCE added to EWX_REBOOT must give the same flags as EWX_REBOOT alone, and a plain
    // shutdown carries 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(BpNotifySessionEnd(c.kind));
        // There is room for four messages although one is expected, so a surplus message would
        // show in the count.
        MSG got[4];
        ASSERT_EQ(BpTakeWindowMessages(got, 4), 1u);
        EXPECT_EQ(got[0].message, WM_QUERYENDSESSION);
        EXPECT_EQ(got[0].wParam, 0u);
        EXPECT_EQ(got[0].lParam, c.flags);
    }
    // The window still exists here, so the refusal is due to the kind and not to a missing
    // receiver.
    EXPECT_FALSE(BpNotifySessionEnd(0x10));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // With the window gone even a valid kind fails, as nobody is left to receive the notice.
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(BpNotifySessionEnd(EWX_LOGOFF));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(SessionEnd, RequestIsRecordedOrRefused) {
    {
        EndMachine m("sessionend-request");
        EXPECT_TRUE(ExitWindowsEx(EWX_LOGOFF, 0));
        EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 7));
        EXPECT_TRUE(ExitWindowsEx(EWX_POWEROFF, 0));
        EXPECT_FALSE(ExitWindowsEx(0x10, 0));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        // The lines stand in call order and the refused 0x10 leaves none. The second shows 0x6
        // because EWX_REBOOT is 2 and EWX_FORCE is 4.
        EXPECT_EQ(m.ends(), "logoff flags 0x0 reason 0x0\nreboot flags 0x6 reason 0x7\npoweroff flags 0x8 reason 0x0\n");
    }
    {
        // The extra settings line makes this machine turn requests down; a refused request must
        // not be recorded either.
        EndMachine m("sessionend-refused", "sessionend refuse\n");
        EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_EQ(m.ends(), "");
    }
    // Both machines have gone out of scope and cleared the variable, so this request finds no
    // machine at all.
    EXPECT_FALSE(ExitWindowsEx(EWX_LOGOFF, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST(MachineHive, ReloadTakesAnotherProcessesChangesOnly) {
    EndMachine m("hive-reload");
    // The doubled escapes leave two backslashes in the file, which the hive text reads as one
    // separator in the key name.
    m.hive("[SOFTWARE\\\\Test]\n\"V\" = dword:1\n");
    HKEY before = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", KEY_READ, &before), ERROR_SUCCESS);
    EXPECT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);  // unchanged: nothing to take
    m.hive("[SOFTWARE\\\\Test]\n\"V\" = dword:2\n[SOFTWARE\\\\Added]\n\"W\" = dword:5\n");
    EXPECT_EQ(read_now(u"SOFTWARE\\Test", u"V"), 1u);  // read once until asked again
    EXPECT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
    EXPECT_EQ(read_now(u"SOFTWARE\\Test", u"V"), 2u);
    EXPECT_EQ(read_now(u"SOFTWARE\\Added", u"W"), 5u);
    // The same value now has two answers: 2 through a key opened after the reload and 1 through
    // this one.
    EXPECT_EQ(number(before, u"V"), 1u);  // a key opened before stays in its hive
    RegCloseKey(before);

    // A malformed file leaves the hive read before.
    m.hive("not a hive line\n");
    EXPECT_EQ(BpRegReloadMachineHive(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(read_now(u"SOFTWARE\\Added", u"W"), 5u);

    // Its own save is no change; a hive with volatile keys is kept, as they live nowhere else.
    m.hive("[SOFTWARE\\\\Test]\n\"V\" = dword:2\n");
    // Takes the file with 2 as the starting point, so that the 3 written below differs from
    // anything in a file written here.
    ASSERT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
    ASSERT_EQ(BpLoadAccounts((m.dir / "accounts").c_str()), ERROR_SUCCESS);
    // The write below is made as the one account in the accounts file, which is marked admin.
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-500"));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    const uint32_t three = 3;
    ASSERT_EQ(RegSetValueExW(k, u"V", REG_DWORD, reinterpret_cast<const uint8_t*>(&three), 4), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
    // Had the reload gone back to the file's earlier text, this would read 2.
    EXPECT_EQ(read_now(u"SOFTWARE\\Test", u"V"), 3u);
    HKEY vol = nullptr;
    ASSERT_EQ(BpRegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Running", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &vol), ERROR_SUCCESS);
    RegCloseKey(vol);
    m.hive("[SOFTWARE\\\\Test]\n\"V\" = dword:4\n");
    EXPECT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
    // The file now says 4, yet 3 is read: the reload succeeded without taking the file, because
    // doing so would have dropped the volatile key.
    EXPECT_EQ(read_now(u"SOFTWARE\\Test", u"V"), 3u);
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Running", KEY_READ, &vol), ERROR_FILE_NOT_FOUND);
    RegCloseKey(vol);
    // Clears the identity so that it does not outlast this test.
    BpSetThreadIdentity(nullptr);
}
