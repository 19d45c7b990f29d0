// YProcess in the test process: an exit code through every spawn form without a handle
// left, a missing program from every form, the program of an unquoted path with blanks, a
// quit message posted again during a wait, the process token and the owner's account.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bptokens.h"
#include "bpui.h"
#include "orvelexception.h"
#include "scanpurge_machine.h"
#include "yprocess.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;
using scanpurge_test::u8;

namespace {

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

CYString line(const std::string& text) {
    std::u16string w(text.begin(), text.end());
    return CYString(w.c_str());
}

class Processes : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("yprocess");
        std::ofstream(root_ / "accounts") << "computer ORVELPC\n"
                                             "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
        settings("accounts " + (root_ / "accounts").string() + "\nuser S-1-5-21-7-8-9-1001\n");
        ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
    }
};

TEST_F(Processes, ExitCodeThroughEveryWaitFormWithNoHandleLeft) {
    YProcess p;
    const CYString exit3 = line("\\bin\\sh -c \"exit 3\"");
    const size_t before = open_descriptors();
    EXPECT_EQ(p.SpawnProcessAndWait(exit3, 0), 3u);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    EXPECT_EQ(p.SpawnProcessAndWait(exit3, &startup, 0), 3u);
    PROCESS_INFORMATION info{};
    EXPECT_EQ(p.SpawnProcessAndWait(exit3, &startup, &info, 0), 3u);
    EXPECT_EQ(info.hProcess, nullptr);  // closed, and said so
    EXPECT_EQ(open_descriptors(), before);
    // The handle SpawnProcess gives is the caller's to wait on and close.
    const HANDLE h = p.SpawnProcess(line("\\bin\\sh -c \"exit 5\""), 0);
    ASSERT_TRUE(p.WaitForProcess(h));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(p.WaitForProcess(h));  // a dead handle: the wait fails, no endless loop
}

TEST_F(Processes, MissingProgramThrowsFromEveryForm) {
    YProcess p;
    const CYString missing = bs(root_ / "Apps" / "missing.exe") + u" /quiet";
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    const auto check = [](auto&& spawn) {
        try {
            spawn();
            ADD_FAILURE() << "no exception";
        } catch (const ExceptionProcessSpawnFailure& e) {
            EXPECT_EQ(u8(e.GetExceptionIdentifierForUserDisplay()).substr(0, 8), "009:000:");
            EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "YProcess::SpawnProcess");
            EXPECT_TRUE(e.GetExceptionMesage().IsEmpty());
        }
    };
    check([&] { p.SpawnProcess(missing, &startup, &info, 0); });
    check([&] { p.SpawnProcess(missing, &startup, 0); });
    check([&] { p.SpawnProcess(missing, 0); });
    check([&] { p.SpawnProcessSynchronized(missing, &startup, &info, 0); });
    check([&] { p.SpawnProcessAndWait(missing, &startup, &info, 0); });
    check([&] { p.SpawnProcessAndWait(missing, &startup, 0); });
    check([&] { p.SpawnProcessAndWait(missing, 0); });
}

TEST_F(Processes, UnquotedPathWithBlanksIsNeverItsShorterPrefix) {
    // "Program.exe" beside "Program Files": Windows would try it first for the unquoted line.
    const fs::path planted = root_ / "Program.exe", marker = root_ / "planted-ran";
    std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    fs::permissions(planted, fs::perms::owner_all);
    const fs::path tool = root_ / "Program Files" / "tool.sh";
    fs::create_directories(tool.parent_path());
    std::ofstream(tool) << "#!/bin/sh\nexit 7\n";
    fs::permissions(tool, fs::perms::owner_all);
    YProcess p;
    EXPECT_THROW(p.SpawnProcessAndWait(bs(tool), 0), ExceptionProcessSpawnFailure);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(p.SpawnProcessAndWait(CYString(u"\"") + bs(tool) + u"\"", 0), 7u);
}

LRESULT quit_on_message(HWND, UINT message, WPARAM, LPARAM) {
    if (message == WM_USER + 1) {
        PostQuitMessage(42);
        std::ofstream(std::string(getenv("YPROCESS_RELEASE"))).put('\n');  // lets the child end
    }
    return 0;
}

TEST_F(Processes, QuitDuringTheWaitIsPostedAgainAndTheWaitGoesOn) {
    const fs::path release = root_ / "release";
    setenv("YPROCESS_RELEASE", release.c_str(), 1);
    const HWND window = BpCreateLocalWindow(nullptr, quit_on_message, u"waiter");
    ASSERT_TRUE(BpPostMessage(window, WM_USER + 1, 0, 0));
    YProcess p;
    // The child runs until the window procedure, dispatched during the wait, has posted the
    // quit; the wait must outlast the quit.
    const std::string command = "\\bin\\sh -c \"while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done; exit 4\"";
    EXPECT_EQ(p.SpawnProcessAndWait(line(command), 0), 4u);
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_QUIT));
    EXPECT_EQ(msg.wParam, WPARAM(42));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    BpDestroyLocalWindow(window);
    unsetenv("YPROCESS_RELEASE");
}

TEST_F(Processes, TokenAndOwner) {
    YProcess p;
    const HANDLE first = p.CreateProcessToken(TOKEN_QUERY);
    ASSERT_NE(first, nullptr);
    const HANDLE second = p.CreateProcessToken(TOKEN_QUERY);
    ASSERT_NE(second, nullptr);
    DWORD bytes = 0;
    // The first token was closed before the second was opened.
    EXPECT_FALSE(GetTokenInformation(first, TokenUser, nullptr, 0, &bytes));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(GetTokenInformation(second, TokenUser, nullptr, 0, &bytes));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(u8(p.GetProcessOwner()), "alice");  // ORVELPC\alice without the domain

    // A machine without the process's identity has no token to give.
    settings("");
    try {
        p.CreateProcessToken(TOKEN_QUERY);
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionUserFailure& e) {
        EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "YProcess::CreateProcessToken");
    }
    try {
        p.GetProcessOwner();
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionProcessFailure& e) {
        EXPECT_EQ(u8(e.GetExceptionIdentifierForUserDisplay()).substr(0, 8), "011:000:");
    }
}

TEST_F(Processes, ExecutableNamesLeaveNothingOpen) {
    // The calling application asks for the foreground program on every call: each lookup
    // must give back its process handle with every descriptor and thread behind it.
    YProcess p;
    WCHAR own[4096];
    ASSERT_GT(GetModuleFileNameW(nullptr, own, 4096), 0u);
    const fs::path program = root_ / "Apps" / "idle.sh";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
    fs::permissions(program, fs::perms::owner_all);
    PROCESS_INFORMATION info{};
    STARTUPINFOW startup{};
    const HANDLE child = p.SpawnProcess(bs(program), &startup, &info, 0);
    const size_t before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(u8(p.GetProcessExecutableName(GetCurrentProcessId())), u8(own));
        EXPECT_EQ(u8(p.GetProcessExecutableName(info.dwProcessId)), u8(bs(program)));
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(p.GetProcessExecutableName(0).IsEmpty());  // no such process
    // A handle kept open still learns of the program's end.
    const HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION, 0, info.dwProcessId);
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(TerminateProcess(child, 1));
    EXPECT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(p.WaitForProcess(child));
    CloseHandle(opened);
    CloseHandle(child);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Processes, PrivilegesAsTheIdentityHoldsThem) {
    // SeTcbPrivilege is SYSTEM's alone: an ordinary account is told not all were assigned.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeTcbPrivilege", &wanted.Privileges[0].Luid));
    TOKEN_PRIVILEGES previous{};
    DWORD needed = 0;
    EXPECT_TRUE(AdjustTokenPrivileges(token, 0, &wanted, sizeof previous, &previous, &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ALL_ASSIGNED));
    EXPECT_FALSE(BpTokenPrivilegeEnabled(token, u"SeTcbPrivilege"));
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeShutdownPrivilege", &wanted.Privileges[0].Luid));
    EXPECT_TRUE(AdjustTokenPrivileges(token, 0, &wanted, sizeof previous, &previous, &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u);  // it was off before
    EXPECT_TRUE(BpTokenPrivilegeEnabled(token, u"SeShutdownPrivilege"));
    CloseHandle(token);
}

}  // namespace
