/* The user-interface models of the tray programs: named events and held files shared
 * between processes, a program's windows with their procedures, its message loop and
 * timers, the tray icon, popup menus, modal dialogs with controls, and the property sheet
 * with its pages. Nothing is drawn: what a user would see is written to the program's UI
 * journal, and what a user would do comes from its drive file, both beside the program's
 * window file (briskplat.h):
 *
 *   <root>/.briskplat/windows/<process id>.ui      one line a shown thing (UTF-8)
 *   <root>/.briskplat/windows/<process id>.drive   one line a user action, taken in order
 *   <root>/.briskplat/windows/<process id>.answers one menu command a line, for popups
 *
 * The drive file's lines act on the top modal window (a dialog, else the sheet's current
 * page): "click ID", "type ID TEXT", "check ID 0|1", "select INDEX" (sheet page), "close"
 * (the close box or the system menu's Close), "button ok|help" (the sheet's), "answer N"
 * (the next message box's answer) and "dump" (writes the top window's state, after a
 * line with the count of message boxes shown, to "<process id>.state", replacing it); for the sheet also "button cancel", "pick ID TEXT"
 * (chooses the combo box entry of that text: CBN_SELCHANGE, then CBN_SELENDOK), "edit ID
 * TEXT" (types into a combo box's edit field: CBN_EDITCHANGE), "key ID KEY" (the control
 * takes the focus and KEY, "Delete" or "Ctrl+A", goes to the page as
 * PSN_TRANSLATEACCELERATOR), "folder PATH" (the next folder dialog's choice; "folder"
 * alone cancels it) and "listclick ROW" (a click in the page's list on that row, or with -1
 * beside the rows: the selection as a click leaves it, then NM_CLICK). tools/qsheet writes
 * them.
 *
 * Later pages and dialogs build on these calls: a page is a window whose procedure gets
 * WM_INITDIALOG, WM_NOTIFY (PSN_*), WM_COMMAND and WM_DESTROY; its controls are kept by id
 * (text, enabled, visible, checked, text limit, rectangle) and shown in the dump. */
#ifndef BRISKPLAT_BPUI_H
#define BRISKPLAT_BPUI_H

#include "briskplat.h"
#include "winmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Named events and held files shared between processes ---------------------------- */

#define ERROR_INVALID_NAME 123L

/* A named event lives while some process holds a handle on it (its file
 * "<root>/.briskplat/events/<name>" is kept, but one nobody holds counts as absent). */
typedef struct BpNamedEvent* HNAMEDEVENT;
/* Creates the event, or opens it when it exists (then manual_reset and initial are not
 * used, and GetLastError gives ERROR_ALREADY_EXISTS). Null with ERROR_INVALID_NAME for an
 * empty name or one holding '/', '\' or only dots; ERROR_PATH_NOT_FOUND without a root. */
BRISKPLAT_API HNAMEDEVENT BpCreateNamedEvent(const WCHAR* name, BOOL manual_reset, BOOL initial);
/* Opens an existing event: null with ERROR_FILE_NOT_FOUND when no process holds it. */
BRISKPLAT_API HNAMEDEVENT BpOpenNamedEvent(const WCHAR* name);
BRISKPLAT_API BOOL BpSetNamedEvent(HNAMEDEVENT event);
BRISKPLAT_API BOOL BpResetNamedEvent(HNAMEDEVENT event);
/* WAIT_OBJECT_0 (an auto-reset event is cleared by the wait it ends), WAIT_TIMEOUT or
 * WAIT_FAILED. */
BRISKPLAT_API DWORD BpWaitNamedEvent(HNAMEDEVENT event, DWORD milliseconds);
BRISKPLAT_API void BpCloseNamedEvent(HNAMEDEVENT event);

/* A file held by this process through an open-file-description lock, which ends with the
 * process however it ends. Creating takes over a file that exists but that no process
 * holds; null with ERROR_FILE_EXISTS while another open holds it. */
typedef struct BpHeldFile* HHELDFILE;
BRISKPLAT_API HHELDFILE BpCreateHeldFile(const WCHAR* path);
/* Deletes the file (when still the one held) and releases it. */
BRISKPLAT_API BOOL BpReleaseHeldFile(HHELDFILE file);
/* Deletes a file at path that no process holds: TRUE when deleted, FALSE with
 * ERROR_SHARING_VIOLATION when held, ERROR_FILE_NOT_FOUND when absent. */
BRISKPLAT_API BOOL BpDeleteUnheldFile(const WCHAR* path);

/* ---- Windows, messages and timers ---------------------------------------------------- */

typedef intptr_t LRESULT;
typedef uintptr_t UINT_PTR;
typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
typedef intptr_t (*DLGPROC)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
typedef void* HMENU;
typedef struct BpRect {
    LONG left, top, right, bottom;
} RECT;

#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_SIZE 0x0005u
#define WM_PAINT 0x000Fu
#define WM_QUERYENDSESSION 0x0011u
#define WM_QUIT 0x0012u
#define WM_ENDSESSION 0x0016u
#define WM_NOTIFY 0x004Eu
/* A window of the model keeps the last icon of each kind it is sent (WM_SETICON, answering
 * the one it replaces) and answers it to WM_GETICON; neither reaches its procedure. A modal
 * dialog journals each as "dialog ID icon small|big WxH" ("none" for no live icon). */
#define WM_GETICON 0x007Fu
#define WM_SETICON 0x0080u
#define ICON_SMALL 0
#define ICON_BIG 1
#define WM_INITDIALOG 0x0110u
#define WM_TIMER 0x0113u
#define WM_SYSCOMMAND 0x0112u
#define WM_USER 0x0400u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define BN_CLICKED 0u
#define EN_CHANGE 0x0300u
#define IDOK 1
#define IDCANCEL 2
#define IDHELP 9
#define MB_ICONINFORMATION 0x40u

/* Attaches a procedure to the calling program's own window (its hidden top-level window
 * from BpCreateHiddenWindow or a local one) and sends it WM_CREATE. */
BRISKPLAT_API BOOL BpSetWindowProc(HWND window, WNDPROC proc);
/* A window of this process only (a sheet, a page, a dialog), never seen by others. */
BRISKPLAT_API HWND BpCreateLocalWindow(HWND parent, WNDPROC proc, const WCHAR* title);
BRISKPLAT_API BOOL BpDestroyLocalWindow(HWND window);
BRISKPLAT_API BOOL IsWindow(HWND window);
/* Calls the window's procedure at once (0 for a window without one). */
BRISKPLAT_API LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
/* Queues a message for a window of this process, or posts it to another program's
 * window (winpost.h). */
BRISKPLAT_API BOOL BpPostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BRISKPLAT_API void PostQuitMessage(int exit_code);
/* The next message: this process's queue first, then what other programs posted to its
 * window, then a due timer, then an end request (SIGTERM, held by BpHoldEndRequests) as
 * WM_CLOSE for the hidden window; each message another program posted is journalled
 * ("posted 0xM wparam=W lparam=L"). Between polls it sleeps 1 ms and takes the drive file's
 * lines. 0 for WM_QUIT (its wParam in out), 1 otherwise; -1 without out
 * (ERROR_INVALID_PARAMETER) or for a window that is not this process's
 * (ERROR_INVALID_WINDOW_HANDLE). */
BRISKPLAT_API BOOL GetMessageW(MSG* out, HWND window, UINT first, UINT last);
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
/* The next message GetMessageW would give without waiting (what other programs posted is
 * taken into the queue first): 0 when none is there, nor a quit; with PM_REMOVE it is taken
 * (a quit too), else left. window, first and last must be null and 0. */
BRISKPLAT_API BOOL PeekMessageW(MSG* out, HWND window, UINT first, UINT last, UINT remove);
BRISKPLAT_API BOOL TranslateMessage(const MSG* msg);
BRISKPLAT_API LRESULT DispatchMessageW(const MSG* msg);
BRISKPLAT_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds, void* unused);
BRISKPLAT_API BOOL KillTimer(HWND window, UINT_PTR id);
/* The same value in every process for one name (0xC000 to 0xFFFF). */
BRISKPLAT_API UINT RegisterWindowMessageW(const WCHAR* name);
BRISKPLAT_API BOOL SetWindowTextW(HWND window, const WCHAR* text);
BRISKPLAT_API int GetWindowTextW(HWND window, WCHAR* text, int cap);
/* The units of the window's text, 0 for a window that does not exist. */
BRISKPLAT_API int GetWindowTextLengthW(HWND window);
#define SW_HIDE 0
#define SW_RESTORE 9
BRISKPLAT_API BOOL ShowWindow(HWND window, int command);
/* While a test has the requests refused (BpRefuseForeground), another program holds the
 * foreground: GetForegroundWindow gives its window BP_OTHER_FOREGROUND_WINDOW, whose thread
 * (BpLocalWindowThread, GetWindowThreadProcessId) is BP_OTHER_FOREGROUND_THREAD. */
#define BP_OTHER_FOREGROUND_WINDOW ((HWND)(intptr_t)-16)
#define BP_OTHER_FOREGROUND_THREAD 0xFFFFFFFEu
/* Makes the window the foreground window and journals "foreground TITLE". While another
 * program holds the foreground, FALSE and "foreground refused TITLE", unless the calling
 * thread's input is attached to that program's thread (AttachThreadInput), as Windows
 * grants it then; the foreground is then ours and the refusal ends. Every request counts
 * (BpForegroundRequests). Another program's window (its process id, while its window file
 * exists) takes the foreground the same way, journalled "foreground program PID". */
BRISKPLAT_API BOOL SetForegroundWindow(HWND window);
/* The parent (or owner) a window of this process was made with, else null. */
BRISKPLAT_API HWND GetParent(HWND window);
/* The other program's window while refused; else the last window made the foreground
 * window, null when none or it is gone. */
BRISKPLAT_API HWND GetForegroundWindow(void);
BRISKPLAT_API void BpRefuseForeground(BOOL refuse);
BRISKPLAT_API long BpForegroundRequests(void);
/* Journals "top TITLE"; FALSE with ERROR_INVALID_HANDLE for no window of ours. */
BRISKPLAT_API BOOL BringWindowToTop(HWND window);
BRISKPLAT_API DWORD GetCurrentThreadId(void);
/* Shares (attach TRUE) or stops sharing the calling thread's input with thread to's, which
 * must have windows (one of this process's threads, or BP_OTHER_FOREGROUND_THREAD); each
 * attach needs its detach. Journals "input attach|detach TO". FALSE with
 * ERROR_INVALID_PARAMETER for another thread than the caller's, to equal to it, a thread
 * without windows, or a detach without attach. */
BRISKPLAT_API BOOL AttachThreadInput(DWORD thread, DWORD to, BOOL attach);
/* The thread that made a local window, BP_OTHER_FOREGROUND_THREAD for the other program's
 * foreground window, else 0. */
BRISKPLAT_API DWORD BpLocalWindowThread(HWND window);
BRISKPLAT_API BOOL GetWindowRect(HWND window, RECT* rect);
#define HWND_TOPMOST ((HWND)(intptr_t)-1)
#define HWND_NOTOPMOST ((HWND)(intptr_t)-2)
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
/* Moves and sizes the window (SWP_NOMOVE keeps its place, SWP_NOSIZE its size); after
 * HWND_TOPMOST or HWND_NOTOPMOST sets or clears its topmost mark (journalled "topmost
 * TITLE" or "not topmost TITLE" when it changes); any other after is not used. */
BRISKPLAT_API BOOL SetWindowPos(HWND window, HWND after, int x, int y, int cx, int cy, UINT flags);
BRISKPLAT_API BOOL BpWindowIsTopmost(HWND window);
BRISKPLAT_API BOOL FlashWindow(HWND window, UINT count, DWORD milliseconds);
BRISKPLAT_API BOOL MessageBeep(UINT type);

/* Appends a line to the program's UI journal (printf form). */
BRISKPLAT_API void BpUiJournal(const char* format, ...);
/* The journal file's path for a process id (0: this one), UTF-8, into out. */
BRISKPLAT_API BOOL BpUiFilePath(DWORD process_id, const char* suffix, char* out, size_t cap);

/* ---- The end of the session --------------------------------------------------------- */

/* WM_QUERYENDSESSION and WM_ENDSESSION carry the kind of end in lParam: ENDSESSION_LOGOFF
 * for a log-off, else a shutdown, which this layer marks BP_ENDSESSION_RESTART or
 * BP_ENDSESSION_POWEROFF when it is a restart or a power-off (Windows tells neither). */
#define ENDSESSION_LOGOFF 0x80000000u
#define BP_ENDSESSION_RESTART 0x00010000u
#define BP_ENDSESSION_POWEROFF 0x00020000u
#define EWX_LOGOFF 0x0u
#define EWX_SHUTDOWN 0x1u
#define EWX_REBOOT 0x2u
#define EWX_FORCE 0x4u
#define EWX_POWEROFF 0x8u
/* The notice that the session is about to end, as the session manager gives it: posts
 * WM_QUERYENDSESSION (wParam 0, lParam the kind's flags) to the window of every running
 * program of the machine. kind: EWX_LOGOFF, EWX_REBOOT, EWX_POWEROFF or EWX_SHUTDOWN.
 * FALSE with ERROR_INVALID_PARAMETER for another kind, ERROR_FILE_NOT_FOUND when no window
 * took it. */
BRISKPLAT_API BOOL BpNotifySessionEnd(UINT kind);
/* Asks for the end of the session (EWX_LOGOFF, EWX_SHUTDOWN, EWX_REBOOT, EWX_POWEROFF,
 * optionally | EWX_FORCE). The layer never ends the host's session: it appends
 * "<logoff|shutdown|reboot|poweroff> flags 0xF reason 0xR" to "<root>/.briskplat/sessionends".
 * FALSE with ERROR_ACCESS_DENIED when the machine file says "sessionend refuse",
 * ERROR_INVALID_PARAMETER for another kind, ERROR_PATH_NOT_FOUND without a drive root. */
BRISKPLAT_API BOOL ExitWindowsEx(UINT flags, DWORD reason);

/* ---- Tray icon and popup menus -------------------------------------------------------- */

#define NIM_ADD 0u
#define NIM_DELETE 2u
#define NIF_MESSAGE 0x1u
#define NIF_ICON 0x2u
#define NIF_TIP 0x4u
typedef struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID, uFlags, uCallbackMessage;
    void* hIcon;
    WCHAR szTip[128];
} NOTIFYICONDATAW;
/* Journals "tray add id=N message=0xM tip=TEXT" or "tray delete id=N"; a second add of a
 * shown icon is journalled again (as after "TaskbarCreated"). */
BRISKPLAT_API BOOL Shell_NotifyIconW(DWORD what, const NOTIFYICONDATAW* data);
BRISKPLAT_API BOOL BpTrayIconShown(void);

#define MF_CHECKED 0x8u
#define MF_UNCHECKED 0x0u
#define TPM_RIGHTBUTTON 0x2u
#define TPM_NONOTIFY 0x80u
#define TPM_RETURNCMD 0x100u
BRISKPLAT_API HMENU CreatePopupMenu(void);
BRISKPLAT_API BOOL DestroyMenu(HMENU menu);
/* Appends a command (id 0: a separator). */
BRISKPLAT_API BOOL BpMenuAppend(HMENU menu, UINT id, const WCHAR* text);
BRISKPLAT_API BOOL BpMenuSetText(HMENU menu, UINT id, const WCHAR* text);
/* The previous state (MF_CHECKED or MF_UNCHECKED), or (DWORD)-1 without the item. */
BRISKPLAT_API DWORD CheckMenuItem(HMENU menu, UINT id, UINT check);
/* Journals "menu ID:TEXT[:checked] ..." and answers the first line of the answers file
 * (removed from it), 0 when there is none. */
BRISKPLAT_API int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const void* rect);

/* ---- Dialogs and their controls ------------------------------------------------------- */

/* Runs a dialog modally: a local window with the procedure, WM_INITDIALOG (lparam), then
 * the message loop until EndDialog; WM_DESTROY at the end. Journals "dialog ID open" and
 * "dialog ID end RESULT". -1 when the window cannot be made. */
BRISKPLAT_API intptr_t DialogBoxParamW(HMODULE module, int dialog, HWND owner, DLGPROC proc, LPARAM lparam);
BRISKPLAT_API BOOL EndDialog(HWND dialog, intptr_t result);
/* The dialog id a window was made for (0 for others). */
BRISKPLAT_API int BpWindowDialogId(HWND window);
BRISKPLAT_API BOOL SetDlgItemTextW(HWND window, int id, const WCHAR* text);
BRISKPLAT_API UINT GetDlgItemTextW(HWND window, int id, WCHAR* text, int cap);
BRISKPLAT_API BOOL BpEnableItem(HWND window, int id, BOOL enable);
BRISKPLAT_API BOOL BpItemEnabled(HWND window, int id);
BRISKPLAT_API BOOL BpShowItem(HWND window, int id, BOOL show);
BRISKPLAT_API BOOL BpItemVisible(HWND window, int id);
BRISKPLAT_API BOOL CheckDlgButton(HWND window, int id, UINT check);
BRISKPLAT_API UINT IsDlgButtonChecked(HWND window, int id);
/* A text limit for an edit control: longer typed texts are cut to it. */
BRISKPLAT_API BOOL BpLimitItemText(HWND window, int id, int limit);
BRISKPLAT_API BOOL BpSetItemRect(HWND window, int id, RECT rect);
BRISKPLAT_API BOOL BpGetItemRect(HWND window, int id, RECT* rect);
/* Does what the drive file's line would do, against the top modal window. */
BRISKPLAT_API BOOL BpDriveLine(const char* line);
/* Keyboard focus among a window's controls: the id that holds it (0: none). */
BRISKPLAT_API BOOL BpSetItemFocus(HWND window, int id);
BRISKPLAT_API int BpGetItemFocus(HWND window);

/* The shell's folder dialog: path gets the chosen folder's file-system path (cap units)
 * and TRUE comes back; FALSE when the user cancels or no answer is queued. The choice comes
 * from BpQueueFolderAnswer (null or empty: cancel), in order. Journals "browse TITLE" and
 * "browse chose PATH" or "browse cancel". */
BRISKPLAT_API BOOL BpBrowseForFolder(HWND owner, const WCHAR* title, WCHAR* path, size_t cap);
BRISKPLAT_API void BpQueueFolderAnswer(const WCHAR* path);

#define CBN_SELCHANGE 1u
#define CBN_EDITCHANGE 5u
#define CBN_SELENDOK 9u

/* ---- Property sheets ------------------------------------------------------------------ */

#define PSN_SETACTIVE ((UINT)(0 - 200))
#define PSN_KILLACTIVE ((UINT)(0 - 201))
#define PSN_APPLY ((UINT)(0 - 202))
#define PSN_HELP ((UINT)(0 - 205))
#define PSN_QUERYCANCEL ((UINT)(0 - 209))
#define PSN_TRANSLATEACCELERATOR ((UINT)(0 - 212))
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2
#define PSM_QUERYSIBLINGS (WM_USER + 108)
#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_PRESSBUTTON (WM_USER + 113)
#define PSM_SETTITLEW (WM_USER + 120)
#define PSBTN_OK 1
#define PSCB_INITIALIZED 1
typedef struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
} NMHDR;
/* PSN_TRANSLATEACCELERATOR's record: lParam is the keystroke's MSG. */
typedef struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;
} PSHNOTIFY;
typedef struct BpSheetPage {
    int dialog;
    const WCHAR* title;
    DLGPROC proc;
} BpSheetPage;
typedef struct BpSheetHeader {
    const WCHAR* caption;
    const BpSheetPage* pages;
    UINT count, start;
    int (*callback)(HWND sheet, UINT message, LPARAM parameter);
} BpSheetHeader;
/* Runs the sheet modally: a local sheet window whose controls are its buttons IDOK,
 * IDCANCEL and IDHELP (each 75 x 23 in a row), the callback with PSCB_INITIALIZED, the start
 * page made (WM_INITDIALOG) and activated (PSN_SETACTIVE); then the loop until OK, the
 * close box or PSM_PRESSBUTTON; every page made is told PSN_APPLY and WM_DESTROY, in page
 * order. A page's answer is its procedure's result: PSN_KILLACTIVE non-zero keeps it
 * current; at OK, PSN_APPLY goes to the pages before the sheet closes, and PSNRET_INVALID
 * or PSNRET_INVALID_NOCHANGEPAGE keeps it open ("sheet apply refused"); "button cancel"
 * asks the current page PSN_QUERYCANCEL, whose non-zero answer keeps it open ("sheet
 * cancel refused"), else closes without PSN_APPLY. PSM_QUERYSIBLINGS is sent to every
 * page made until one answers non-zero, which is the result. Journals "sheet open CAPTION pages=N", "sheet title TEXT" at PSM_SETTITLEW and
 * "sheet close". A page is made on its first activation. 1, or -1 for no pages. */
BRISKPLAT_API intptr_t BpPropertySheet(const BpSheetHeader* header);
/* The page window of the sheet's current page, and the index. */
BRISKPLAT_API HWND BpSheetCurrentPage(HWND sheet, UINT* index);
/* The window the drive file acts on: the top dialog, else the sheet's page, else null. */
BRISKPLAT_API HWND BpTopModalWindow(void);

/* ---- Pages a component makes for a host's sheet ----------------------------------------- */

/* A component hands its pages to a host (a still-image properties host, a shell
 * extension's caller) as page handles through the host's add-page callback; the host makes
 * each page's window from the record kept in the handle and destroys the handle when the
 * sheet is done, which calls the page's callback with PSPCB_RELEASE. */
#define PSP_DEFAULT 0x0u
#define PSP_USETITLE 0x8u
#define PSP_USECALLBACK 0x80u
#define PSPCB_ADDREF 0u
#define PSPCB_RELEASE 1u
#define PSPCB_CREATE 2u
#define PSM_CHANGED (WM_USER + 104)
typedef struct BpPropSheetPage* HPROPSHEETPAGE;
typedef struct PROPSHEETPAGEW PROPSHEETPAGEW;
typedef UINT (*LPFNPSPCALLBACKW)(HWND window, UINT message, PROPSHEETPAGEW* page);
/* The first version of the page record. pszTemplate is the dialog id (MAKEINTRESOURCEW);
 * pszTitle (with PSP_USETITLE) a text, copied when the page is made. */
struct PROPSHEETPAGEW {
    DWORD dwSize;
    DWORD dwFlags;
    HMODULE hInstance;
    const WCHAR* pszTemplate;
    void* hIcon;
    const WCHAR* pszTitle;
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKW pfnCallback;
    UINT* pcRefParent;
};
#define PROPSHEETPAGEW_V1_SIZE ((DWORD)sizeof(PROPSHEETPAGEW))
/* The host's callback: TRUE when it takes the page (then the page is the host's). */
typedef BOOL (*LPFNADDPROPSHEETPAGEW)(HPROPSHEETPAGE page, LPARAM parameter);
/* A page handle holding a copy of the record (PSPCB_CREATE is not sent). Null with
 * ERROR_INVALID_PARAMETER for no record, a size below PROPSHEETPAGEW_V1_SIZE or no
 * procedure. */
BRISKPLAT_API HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* page);
/* Calls the page's callback (PSP_USECALLBACK) with PSPCB_RELEASE and frees the handle. */
BRISKPLAT_API BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
/* The record a handle keeps (its title the handle's copy), for a host that makes the page's
 * window: the record is the WM_INITDIALOG lParam. Null for no handle. */
BRISKPLAT_API PROPSHEETPAGEW* BpPropSheetPageRecord(HPROPSHEETPAGE page);

#ifdef __cplusplus
}
#endif

#endif
