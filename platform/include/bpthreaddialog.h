/* bpthreaddialog: modal dialogs that run on a thread of their own, as a busy indicator's
 * does while its program works, and the progress bars in them. Such a dialog has its own
 * message loop and timers on the thread that runs it; every window call of bpui.h that
 * names it (SendMessageW, SetWindowTextW, GetWindowTextW, SetDlgItemTextW, GetDlgItemTextW,
 * GetWindowRect, SetWindowPos, SetTimer, KillTimer, EndDialog, IsWindow) may come from any
 * thread: SendMessageW from another thread hands the message to the dialog's thread and
 * waits for its answer, as Windows does. Its timers run in real time (one WM_TIMER due at a
 * time, a late one not repeated). A dialog starts at 0, 0 with the size
 * BP_THREAD_DIALOG_WIDTH x BP_THREAD_DIALOG_HEIGHT; its template lies outside the system.
 *
 * Journalled in the program's UI journal: "dialog ID open", "dialog ID end RESULT", "dialog
 * ID title TEXT", "dialog ID item N text=TEXT", "timer start ID MS", "timer stop ID", and
 * for each progress-bar message "progress N range LOW HIGH", "progress N pos P" (the
 * position set) or "progress N delta D pos P" (the position reached). */
#ifndef BPTHREADDIALOG_H
#define BPTHREADDIALOG_H

#include "briskplat.h"
#include "bpcontrols.h"
#include "bpui.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BP_THREAD_DIALOG_WIDTH 240
#define BP_THREAD_DIALOG_HEIGHT 90
#define WM_SETCURSOR 0x0020u
#define GWLP_USERDATA (-21)
#define GWL_USERDATA GWLP_USERDATA
typedef intptr_t LONG_PTR;

/* Runs dialog template (a MAKEINTRESOURCEW id) modally on the calling thread: WM_INITDIALOG
 * (lparam), then the loop until EndDialog, then WM_DESTROY; the EndDialog result. Messages
 * sent to it after its end give 0. -1 when the dialog cannot be made; parent is only kept. */
BRISKPLAT_API intptr_t IsolationAwareDialogBoxParamW(HMODULE module, const WCHAR* dialog_template, HWND parent,
                                                     DLGPROC proc, LPARAM lparam);
/* The window's user word (GWLP_USERDATA only; any window of this process): the previous
 * or current one, 0 for another index (ERROR_INVALID_PARAMETER). */
BRISKPLAT_API LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
BRISKPLAT_API LONG_PTR GetWindowLongPtrW(HWND window, int index);

/* Progress bars, control id of a dialog: range 0 to 100 and position 0 until set; the
 * position stays within the range. */
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETPOS (WM_USER + 8)
/* A message to control id of dialog. On a thread dialog's progress bar: PBM_SETRANGE32
 * (wparam low, lparam high; the previous range, low word and high word), PBM_SETPOS
 * (wparam; the previous position), PBM_DELTAPOS (wparam added; the previous position),
 * PBM_GETPOS. On another dialog's bar the same through its model (bpcontrols.h). 0 for
 * anything else. */
BRISKPLAT_API LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);
/* A thread dialog's bar now: FALSE when it has none of that id (or is gone). */
BRISKPLAT_API BOOL BpThreadDialogProgress(HWND dialog, int id, int* low, int* high, int* position);
/* The template id of the thread dialog running now, the most recent first (index 0), null
 * beyond them. */
BRISKPLAT_API HWND BpThreadDialogAt(int index, int* dialog_template);

/* Suspends the calling thread. */
BRISKPLAT_API void Sleep(DWORD milliseconds);

#ifdef __cplusplus
}
#endif
#endif
