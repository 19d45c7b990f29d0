// The UI layer's shared objects: named events that live while some handle does, files held
// by an open-file-description lock, and the drive lines that act on modal windows.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bpui.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// The first call has no buffer and gives the length that sizes the string. The second is told one
// unit more, so the terminator lands on the null std::string keeps past its end.
std::string utf8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

std::u16string wide(const std::string& s) {
    std::u16string out(BpUtf8ToWide(s.c_str(), nullptr, 0), u'\0');
    BpUtf8ToWide(s.c_str(), out.data(), out.size() + 1);
    return out;
}

// Each test's machine in a folder of its own: the test shards run at once.
struct UiMachine {
    // This initialiser runs before the constructor's body and asks googletest for the running
    // test's name, so a UiMachine can be made only inside a test; elsewhere current_test_info() is
    // null.
    fs::path dir = testsupport::work_dir() / "platform" / "uimodel" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    UiMachine() {
        // Event and lock files outlast the process, so those of an earlier run have to go before
        // the test starts.
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        std::ofstream(dir / "machine") << "root " << (dir / "root").string() << "\n";
        // The machine file is already closed here, as its stream was a temporary. Children made by
        // fork inherit the variable and so share the machine.
        setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
    }
    ~UiMachine() { unsetenv("BRISKPLAT_MACHINE"); }
};

}  // namespace

TEST(NamedEvents, LifeResetsAndNames) {
    UiMachine m;
    for (const char16_t* bad : {u"", u"a/b", u"a\\b", u"..", u"."}) {
        SCOPED_TRACE(utf8(bad));
        EXPECT_EQ(BpCreateNamedEvent(bad, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    }
    EXPECT_EQ(BpOpenNamedEvent(u"Gone"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    HNAMEDEVENT a = BpCreateNamedEvent(u"Auto", 0, 1);
    ASSERT_NE(a, nullptr);
    HNAMEDEVENT b = BpCreateNamedEvent(u"Auto", 1, 0);  // opens it: the first one's kind holds
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(BpWaitNamedEvent(b, 0), WAIT_OBJECT_0);  // set at creation, taken by one wait
    EXPECT_EQ(BpWaitNamedEvent(a, 0), WAIT_TIMEOUT);
    // Set in another process, seen here.
    const pid_t child = fork();
    // A failed check in the child would not reach the parent, so the exit code carries the result.
    // _exit skips the exit handlers and the stream buffers copied from the parent.
    if (child == 0) {
        HNAMEDEVENT e = BpOpenNamedEvent(u"Auto");
        _exit(e != nullptr && BpSetNamedEvent(e) ? 0 : 1);
    }
    // Starts at -1 so that a waitpid that fails cannot pass for a child that ended with 0.
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(BpWaitNamedEvent(a, 5000), WAIT_OBJECT_0);
    // Both handles have to be closed before the next open: one left would keep the event alive and
    // the open would succeed.
    BpCloseNamedEvent(a);
    BpCloseNamedEvent(b);
    // Nobody holds it: its file stays, the event is gone, and a new one starts afresh.
    EXPECT_EQ(BpOpenNamedEvent(u"Auto"), nullptr);
    HNAMEDEVENT manual = BpCreateNamedEvent(u"Auto", 1, 0);
    ASSERT_NE(manual, nullptr);
    // ERROR_SUCCESS tells a new event from an opened one. The manual kind now holds, although the
    // file of the automatic one is still there.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(BpWaitNamedEvent(manual, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(BpSetNamedEvent(manual));
    EXPECT_EQ(BpWaitNamedEvent(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(BpWaitNamedEvent(manual, 0), WAIT_OBJECT_0);  // manual reset stays set
    ASSERT_TRUE(BpResetNamedEvent(manual));
    EXPECT_EQ(BpWaitNamedEvent(manual, 0), WAIT_TIMEOUT);
    BpCloseNamedEvent(manual);
}

TEST(HeldFiles, HeldUntilReleasedOrTheHolderEnds) {
    UiMachine m;
    const std::u16string path = wide((m.dir / "x.lck").string());
    HHELDFILE f = BpCreateHeldFile(path.c_str());
    ASSERT_NE(f, nullptr);
    // The holder's own process is refused as well, because the lock belongs to the open file
    // description and not to the process.
    EXPECT_EQ(BpCreateHeldFile(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_FALSE(BpDeleteUnheldFile(path.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    ASSERT_TRUE(BpReleaseHeldFile(f));
    EXPECT_FALSE(fs::exists(m.dir / "x.lck"));
    // A holder that ends without releasing leaves a file nobody holds: taken over.
    const pid_t child = fork();
    if (child == 0) _exit(BpCreateHeldFile(path.c_str()) != nullptr ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(m.dir / "x.lck"));
    HHELDFILE again = BpCreateHeldFile(path.c_str());
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(BpReleaseHeldFile(again));
    // A file made without any lock is unheld, so the first deletion succeeds and the second finds
    // nothing.
    std::ofstream(m.dir / "x.lck") << "";
    EXPECT_TRUE(BpDeleteUnheldFile(path.c_str()));
    EXPECT_FALSE(BpDeleteUnheldFile(path.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(DriveLines, RefusedWithoutAWindow) {
    UiMachine m;
    // Each of the five lines is refused and leaves one "drive refused" line in the journal, which
    // makes the 5 counted below; "dump" needs no window.
    for (const char* line : {"click 1", "close", "button ok", "select 2", "bogus"}) EXPECT_FALSE(BpDriveLine(line));
    EXPECT_TRUE(BpDriveLine("dump"));
    char journal[4096];
    ASSERT_TRUE(BpUiFilePath(0, ".ui", journal, sizeof journal));
    std::ifstream in(journal);
    int refused = 0;
    // rfind with position 0 is a starts-with test, and its bool adds 0 or 1.
    for (std::string l; std::getline(in, l);) refused += l.rfind("drive refused", 0) == 0;
    EXPECT_EQ(refused, 5);
}

namespace {

// Counts icon messages that reach the window's own procedure. It has to stay 0, since the icons
// are kept and answered before that procedure is asked.
int icon_messages_seen = 0;
LRESULT counting_proc(HWND, UINT message, WPARAM, LPARAM) {
    if (message == WM_SETICON || message == WM_GETICON) ++icon_messages_seen;
    return 0;
}

}  // namespace

TEST(WindowIcons, KeptByTheWindowPerKind) {
    HWND w = BpCreateLocalWindow(nullptr, counting_proc, u"w");
    // Made-up handle values, different from each other so that mixing up the two kinds shows.
    void* const small = reinterpret_cast<void*>(uintptr_t(0x21)), *const big = reinterpret_cast<void*>(uintptr_t(0x22));
    EXPECT_EQ(SendMessageW(w, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(SendMessageW(w, WM_SETICON, ICON_SMALL, LPARAM(small)), 0);
    EXPECT_EQ(SendMessageW(w, WM_SETICON, ICON_BIG, LPARAM(big)), 0);
    EXPECT_EQ(SendMessageW(w, WM_GETICON, ICON_SMALL, 0), LPARAM(small));
    EXPECT_EQ(SendMessageW(w, WM_GETICON, ICON_BIG, 0), LPARAM(big));
    EXPECT_EQ(SendMessageW(w, WM_SETICON, ICON_SMALL, 0), LPARAM(small)) << "answers the icon it replaces";
    EXPECT_EQ(SendMessageW(w, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(icon_messages_seen, 0) << "the default procedure's part";
    BpDestroyLocalWindow(w);
}
