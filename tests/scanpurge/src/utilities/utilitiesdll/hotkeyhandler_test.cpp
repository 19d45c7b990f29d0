// HotKeyHandler on the platform's window model with another program holding the
// foreground: the hot key's message arrives, the window takes the foreground and the top,
// the atom is gone, all in the journal's order; another program of the machine has the same
// id from the machine's atom table. MouseCursor with a cursor that loads, one
// that does not, and no cursor shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hotkeyhandler.h"
#include "scanpurge_test_text.h"

namespace {

std::vector<std::string> journal() {
    char path[4096];
    std::vector<std::string> lines;
    if (!BpUiFilePath(0, ".ui", path, sizeof path)) return lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class HotKeyTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("hotkeyhandler");
        settings("");
        // This process loaded the library before its machine existed; a program started
        // on the machine has the atom in the machine's table from its start.
        ASSERT_EQ(GlobalAddAtomW(u"ORV SET FOREGROUND HOTKEY ATOM"), HotKeyHandler::GetForegroundWindowHotKey());
        char journal_path[4096];
        ASSERT_TRUE(BpUiFilePath(0, ".ui", journal_path, sizeof journal_path));
        std::filesystem::remove(journal_path);  // the journal starts with the test
    }
    void TearDown() override {
        BpRefuseForeground(0);
        MachineTest::TearDown();
    }
};

TEST_F(HotKeyTest, HotKeyBringsTheWindowForward) {
    const HWND window = BpCreateLocalWindow(nullptr, nullptr, u"scanner");
    const HWND other = BpCreateLocalWindow(nullptr, nullptr, u"other");
    BpRefuseForeground(1);
    ASSERT_FALSE(SetForegroundWindow(window)) << "without the hot key another program keeps the foreground";

    const unsigned short id = HotKeyHandler::RegisterSetForegroundWindowHotKey(window);
    EXPECT_EQ(id, HotKeyHandler::GetForegroundWindowHotKey());
    EXPECT_EQ(GlobalFindAtomW(u"ORV SET FOREGROUND HOTKEY ATOM"), id);
    EXPECT_GE(id, 0xC000u);
    for (WORD key : {VK_MENU, VK_CONTROL, VK_LSHIFT, VK_LWIN, VK_DOWN}) EXPECT_FALSE(BpKeyIsDown(key)) << key;

    MSG m{};
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.hwnd, window);
    EXPECT_EQ(m.message, WM_HOTKEY);
    EXPECT_EQ(m.wParam, WPARAM(id));
    HotKeyHandler::HandleSetForegroundHotKey(window, static_cast<unsigned short>(m.wParam));

    EXPECT_EQ(GetForegroundWindow(), window);
    EXPECT_TRUE(BpWindowIsTopmost(window)) << "above every window that is not topmost";
    EXPECT_FALSE(BpWindowIsTopmost(other));
    EXPECT_EQ(GlobalFindAtomW(u"ORV SET FOREGROUND HOTKEY ATOM"), 0) << "the atom is deleted";
    EXPECT_FALSE(UnregisterHotKey(window, id)) << "the hot key is unregistered";

    const std::string i = std::to_string(id);
    const std::vector<std::string> expected = {
        "foreground refused scanner", "hotkey register " + i + " mods=0xf vk=0x28",
        "input key 0x12 down", "input key 0x11 down", "input key 0xa0 down", "input key 0x5b down",
        "input key 0x28 down", "hotkey " + i + " pressed",
        "input key 0x12 up", "input key 0x11 up", "input key 0xa0 up", "input key 0x5b up", "input key 0x28 up",
        "hotkey unregister " + i, "atom delete 0x" + [&] { char b[8]; snprintf(b, sizeof b, "%x", id); return std::string(b); }(),
        "foreground scanner", "topmost scanner", "top scanner"};
    EXPECT_EQ(journal(), expected);

    // The id keeps its value: a later registration works with it and grants the foreground
    // again, taken back by another program meanwhile.
    SetForegroundWindow(other);
    BpRefuseForeground(1);
    EXPECT_EQ(HotKeyHandler::RegisterSetForegroundWindowHotKey(window), id);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_HOTKEY);
    HotKeyHandler::HandleSetForegroundHotKey(window, id);
    EXPECT_EQ(GetForegroundWindow(), window);
    EXPECT_FALSE(UnregisterHotKey(window, id));
    BpDestroyLocalWindow(other);
    BpDestroyLocalWindow(window);
}

TEST_F(HotKeyTest, EveryProgramOfTheMachineHasTheSameId) {
    const unsigned short id = HotKeyHandler::GetForegroundWindowHotKey();
    // Another program on the machine: a copy of this one, whose library adds the atom as it
    // loads, the machine set from its start.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_EQ(testsupport::run("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX HOTKEY_CHILD=" + std::to_string(id) +
                               " '" + self + "' --gtest_filter=HotKeyChild.* >/dev/null 2>&1"),
              0);
    // Its add outlives it: two deletes (this program's and the other's) end the atom.
    EXPECT_EQ(GlobalDeleteAtom(id), 0);
    EXPECT_EQ(GlobalFindAtomW(u"orv set foreground hotkey atom"), id);
    EXPECT_EQ(GlobalDeleteAtom(id), 0);
    EXPECT_EQ(GlobalFindAtomW(u"ORV SET FOREGROUND HOTKEY ATOM"), 0);
    EXPECT_EQ(GlobalDeleteAtom(id), id) << "no third count";
}

// Runs only inside the copy above (HOTKEY_CHILD is the id the first program has).
TEST(HotKeyChild, FindsTheMachinesAtom) {
    const char* expected = std::getenv("HOTKEY_CHILD");
    if (expected == nullptr) GTEST_SKIP() << "runs in a copy of the program";
    EXPECT_EQ(HotKeyHandler::GetForegroundWindowHotKey(), std::atoi(expected));
    EXPECT_EQ(GlobalFindAtomW(u"ORV SET FOREGROUND HOTKEY ATOM"), std::atoi(expected));
}

TEST(MouseCursorScope, ShowsAndRestores) {
    const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW), wait = LoadCursorW(nullptr, IDC_WAIT);
    SetCursor(arrow);
    {
        MouseCursor busy(IDC_WAIT, nullptr);
        EXPECT_EQ(GetCursor(), wait);
    }
    EXPECT_EQ(GetCursor(), arrow);

    // A cursor that does not load: the one shown stays, now and at the end.
    struct Row { const char* what; const WCHAR* name; HMODULE module; };
    const Row missing[] = {{"unknown id", reinterpret_cast<const WCHAR*>(uintptr_t(31999)), nullptr},
                           {"from a module that has none", IDC_WAIT, reinterpret_cast<HMODULE>(uintptr_t(0x1000))}};
    for (const Row& r : missing) {
        SCOPED_TRACE(r.what);
        const long waits = BpCursorSetCount(wait);
        {
            MouseCursor none(r.name, r.module);
            EXPECT_EQ(GetCursor(), arrow);
        }
        EXPECT_EQ(GetCursor(), arrow);
        EXPECT_EQ(BpCursorSetCount(wait), waits);
    }

    // No cursor shown: nothing is set, now or at the end.
    SetCursor(nullptr);
    const long waits = BpCursorSetCount(wait), hides = BpCursorSetCount(nullptr), arrows = BpCursorSetCount(arrow);
    {
        MouseCursor hidden(IDC_WAIT, nullptr);
        EXPECT_EQ(GetCursor(), nullptr);
    }
    EXPECT_EQ(GetCursor(), nullptr);
    EXPECT_EQ(BpCursorSetCount(wait), waits);
    EXPECT_EQ(BpCursorSetCount(nullptr), hides);
    EXPECT_EQ(BpCursorSetCount(arrow), arrows);
    SetCursor(arrow);
}

}  // namespace
