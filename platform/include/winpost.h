/* Window messages between the machine's programs, and the identity of files. A program's
 * top-level window (briskplat.h: BpCreateHiddenWindow, FindWindowW) receives what other
 * programs post to it in a queue file beside its window file,
 * "<root>/.briskplat/windows/<process id>.posted", read by the program itself. */
#ifndef BRISKPLAT_WINPOST_H
#define BRISKPLAT_WINPOST_H

#include "briskplat.h"
#include "winmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Posts a message to the window of a running program of the machine (any program, the
 * caller too): it is queued whole or not at all, under a lock that every poster waits
 * for. FALSE with ERROR_INVALID_HANDLE when window names no live window, or the file's
 * Win32 error. WM_CLOSE is not queued but asks the program to close (PostMessageW). */
BRISKPLAT_API BOOL BpPostWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
/* Takes up to cap of the messages queued for the calling program's window, oldest first,
 * into out (hwnd is the window, time the post's seconds since 1970); the rest stay
 * queued. Returns the number taken: 0 when none wait or the program has no window. */
BRISKPLAT_API size_t BpTakeWindowMessages(MSG* out, size_t cap);

/* Whether two paths name one existing file (the same device and file number, as two
 * names or links of it would): FALSE when either names nothing. */
BRISKPLAT_API BOOL BpIsSameFile(const WCHAR* a, const WCHAR* b);

#ifdef __cplusplus
}
#endif

#endif
