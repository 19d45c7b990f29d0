/* The window message record that applications hand a TWAIN source with MSG_PROCESSEVENT,
 * and the key codes of the sources' accelerator tables. */
#ifndef BRISKPLAT_WINMSG_H
#define BRISKPLAT_WINMSG_H

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    LONG pt_x, pt_y;
} MSG;

#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_COMMAND 0x0111u
#define VK_CONTROL 0x11u
#define VK_ESCAPE 0x1Bu
#define VK_DELETE 0x2Eu
#define VK_F5 0x74u
/* lParam bit of a key message that this layer sets while Ctrl is held (Windows reads the
 * key state instead). */
#define BP_KEY_CONTROL_DOWN 0x00010000L

#ifdef __cplusplus
}
#endif

#endif
