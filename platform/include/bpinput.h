/* bpinput: global atoms, hot keys, synthesised keyboard input and the current cursor, over
 * the window model (bpui.h). Keys pressed by SendInput are held down until released; a
 * key pressed while exactly the modifiers of a registered hot key are down posts
 * WM_HOTKEY to that key's window and, as Windows grants the process that receives input,
 * lets the process take the foreground once (SetForegroundWindow) even while another
 * program holds it. Registrations, key events, hot keys and atoms are journalled in the
 * program's UI journal. */
#ifndef BPINPUT_H
#define BPINPUT_H

#include "briskplat.h"
#include "bpcontrols.h"
#include "bpui.h"
#include "winmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef WORD ATOM;
#define ERROR_HOTKEY_ALREADY_REGISTERED 1409L
#define ERROR_HOTKEY_NOT_REGISTERED 1419L

/* ---- Global atoms ---------------------------------------------------------------------- */

/* The table is the machine's, shared by its processes through the window model's runtime
 * folder ("<root>/.briskplat/windows/atoms"); an atom stays until deleted as often as it was
 * added, also after the processes that added it have ended. Without a machine root the
 * table is the process's own. A table file that cannot be read or written fails the call
 * with ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_READ_FAULT or ERROR_WRITE_FAULT. */

/* A string atom (0xC000 to 0xFFFF) for name, ignoring case (the name keeps the case of its
 * first add), counted per add; a name gets
 * the value RegisterWindowMessageW gives it unless another name holds that value. 0 with
 * ERROR_INVALID_PARAMETER for a null or empty name or one of more than 255 units.
 * Journals "atom add 0xA NAME". */
BRISKPLAT_API ATOM GlobalAddAtomW(const WCHAR* name);
/* Drops one count; the atom is gone at 0. 0 on success, the atom itself when it is not
 * there (ERROR_INVALID_HANDLE). Journals "atom delete 0xA". */
BRISKPLAT_API ATOM GlobalDeleteAtom(ATOM atom);
/* The atom of name while it is there, else 0 (ERROR_FILE_NOT_FOUND; ERROR_INVALID_PARAMETER
 * as GlobalAddAtomW). */
BRISKPLAT_API ATOM GlobalFindAtomW(const WCHAR* name);
/* The atom's name into buffer (size units, terminator included; a longer name is cut):
 * the units copied, 0 with ERROR_INVALID_HANDLE for an atom that is not there or
 * ERROR_INVALID_PARAMETER without room. */
BRISKPLAT_API UINT GlobalGetAtomNameW(ATOM atom, WCHAR* buffer, int size);

/* ---- Hot keys ---------------------------------------------------------------------------- */

#define MOD_ALT 0x1u
#define MOD_CONTROL 0x2u
#define MOD_SHIFT 0x4u
#define MOD_WIN 0x8u
#define WM_HOTKEY 0x0312u
#define VK_SHIFT 0x10u
#define VK_MENU 0x12u
#define VK_LWIN 0x5Bu
#define VK_RWIN 0x5Cu
#define VK_LSHIFT 0xA0u
#define VK_RSHIFT 0xA1u
#define VK_LCONTROL 0xA2u
#define VK_RCONTROL 0xA3u
#define VK_LMENU 0xA4u
#define VK_RMENU 0xA5u
/* Registers the combination (modifiers MOD_*, a virtual key) under id for window, one of
 * this process's windows. Journals "hotkey register ID mods=0xM vk=0xV". FALSE with
 * ERROR_INVALID_WINDOW_HANDLE for another window, ERROR_HOTKEY_ALREADY_REGISTERED when the
 * combination is registered already. */
BRISKPLAT_API BOOL RegisterHotKey(HWND window, int id, UINT modifiers, UINT key);
/* Journals "hotkey unregister ID"; FALSE with ERROR_HOTKEY_NOT_REGISTERED when window has no
 * hot key of that id. */
BRISKPLAT_API BOOL UnregisterHotKey(HWND window, int id);

/* ---- Synthesised input ------------------------------------------------------------------- */

#define INPUT_KEYBOARD 1u
#define KEYEVENTF_KEYUP 0x2u
typedef struct KEYBDINPUT {
    WORD wVk;
    WORD wScan;
    DWORD dwFlags;
    DWORD time;
    uintptr_t dwExtraInfo;
} KEYBDINPUT;
/* Windows' record holds mouse and hardware input in the union too; its size is kept. */
typedef struct INPUT {
    DWORD type;
    union {
        KEYBDINPUT ki;
        uint8_t size_of_mouse_input[32];
    } u;
} INPUT;
/* Inserts count keyboard events in order: each journalled "input key 0xV down|up"; a key
 * pressed with exactly a hot key's modifiers down posts WM_HOTKEY (wParam the id, lParam
 * the modifiers in the low word and the key in the high word) and journals "hotkey ID
 * pressed". The events inserted; 0 with ERROR_INVALID_PARAMETER for a null array, a size
 * other than sizeof(INPUT) or an event that is not INPUT_KEYBOARD (then none is inserted). */
BRISKPLAT_API UINT SendInput(UINT count, const INPUT* inputs, int size);
/* Whether the key is held down by synthesised input. */
BRISKPLAT_API BOOL BpKeyIsDown(UINT key);

/* ---- The current cursor ------------------------------------------------------------------ */

/* The cursor shown now (SetCursor's), null when none is shown. */
BRISKPLAT_API HCURSOR GetCursor(void);

#ifdef __cplusplus
}
#endif
#endif
