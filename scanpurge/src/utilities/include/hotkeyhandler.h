// HotKeyHandler lets a window of a background process bring itself to the front: the
// window registers a private hot key, the class presses that combination by synthesised
// input, and on the hot-key message the window may take the foreground. MouseCursor shows
// a cursor for the lifetime of a scope and restores the previous one.
#ifndef HOTKEYHANDLER_H
#define HOTKEYHANDLER_H

#include "bpinput.h"
#include "cystring.h"

class SCANPURGE_UTIL_API HotKeyHandler {
public:
    // Registers Ctrl+Alt+Shift+Win+Down for window under the shared id and presses and
    // releases that combination; the window then gets WM_HOTKEY with the id. The id.
    static unsigned short RegisterSetForegroundWindowHotKey(HWND window);
    // For the window's WM_HOTKEY with the id: unregisters it, deletes the atom, and brings
    // the window to the foreground, topmost and to the top.
    static void HandleSetForegroundHotKey(HWND window, unsigned short id);
    static unsigned short GetForegroundWindowHotKey();

    // The global atom of "ORV SET FOREGROUND HOTKEY ATOM", added when the library loads, so
    // every process has the same id. The first HandleSetForegroundHotKey deletes the atom;
    // the id keeps its value for later registrations.
    static unsigned short m_foregroundWindowHotKey;
};

class SCANPURGE_UTIL_API MouseCursor {
public:
    // Remembers the current cursor; when one is shown, the named cursor (a system cursor id
    // when instance is null) is loaded and, when it loads, made current.
    MouseCursor(const WCHAR* cursorName, HMODULE instance);
    // Puts the remembered cursor back, when there was one.
    ~MouseCursor();
    MouseCursor(const MouseCursor&) = delete;
    MouseCursor& operator=(const MouseCursor&) = delete;

private:
    HCURSOR m_previous;
    bool m_restore;
};

#endif
