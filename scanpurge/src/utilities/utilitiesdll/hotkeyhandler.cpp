// HotKeyHandler's foreground hot key and MouseCursor's scoped cursor, over the
// platform's hot keys, synthesised input and cursor.
#include "hotkeyhandler.h"

namespace {

// Ctrl+Alt+Shift+Win+Down: a combination no user presses by chance.
constexpr UINT hot_key_modifiers = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN;
constexpr WORD pressed_keys[] = {VK_MENU, VK_CONTROL, VK_LSHIFT, VK_LWIN, VK_DOWN};

void press_keys(DWORD flags) {
    INPUT events[5] = {};
    for (size_t i = 0; i < 5; ++i) {
        events[i].type = INPUT_KEYBOARD;
        events[i].u.ki.wVk = pressed_keys[i];
        events[i].u.ki.dwFlags = flags;
    }
    SendInput(5, events, int(sizeof(INPUT)));
}

}  // namespace

unsigned short HotKeyHandler::m_foregroundWindowHotKey = GlobalAddAtomW(u"ORV SET FOREGROUND HOTKEY ATOM");

unsigned short HotKeyHandler::RegisterSetForegroundWindowHotKey(HWND window) {
    const unsigned short id = m_foregroundWindowHotKey;
    // A second registration fails while the first stands; the keys are pressed either way.
    RegisterHotKey(window, id, hot_key_modifiers, VK_DOWN);
    press_keys(0);
    press_keys(KEYEVENTF_KEYUP);
    return id;
}

void HotKeyHandler::HandleSetForegroundHotKey(HWND window, unsigned short id) {
    UnregisterHotKey(window, id);
    GlobalDeleteAtom(id);
    SetForegroundWindow(window);
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    BringWindowToTop(window);
}

unsigned short HotKeyHandler::GetForegroundWindowHotKey() { return m_foregroundWindowHotKey; }

MouseCursor::MouseCursor(const WCHAR* cursorName, HMODULE instance) : m_previous(GetCursor()), m_restore(true) {
    if (m_previous == nullptr) {
        m_restore = false;
        return;
    }
    if (const HCURSOR cursor = LoadCursorW(instance, cursorName)) SetCursor(cursor);
}

MouseCursor::~MouseCursor() {
    if (m_restore && m_previous != nullptr) SetCursor(m_previous);
}
