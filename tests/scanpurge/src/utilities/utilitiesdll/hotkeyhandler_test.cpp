// HotKeyHandler on the platform's window model with another program holding the
// foreground: the hot key's message arrives, the window takes the foreground and the top,
// the atom is gone, all in the journal's order. MouseCursor with a cursor that loads, one
// that does not, and no cursor shown.
#include <gtest/gtest.h>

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
        // A repeat of a test in one process finds the atom deleted by the run before.
        if (GlobalFindAtomW(u"ORV SET FOREGROUND HOTKEY ATOM") == 0) GlobalAddAtomW(u"ORV SET FOREGROUND HOTKEY ATOM");
        MakeMachine("hotkeyhandler");
        settings("");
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
