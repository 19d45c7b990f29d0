/* bpcontrols: headless models of the common controls and questions the quick-scan program
 * uses: a report-view list of rows, an image list of equal-sized bitmaps, the colour
 * stretch of one bitmap into another, and the message box, whose answers a test scripts;
 * modeless dialogs with the timers a host's loop runs, progress bars, the cursor, the
 * desktop's rectangle and transparent drawing into a window.
 * Every call may come from any thread: each model holds its own lock, so a worker filling
 * a list and the user-interface thread reading it never see half a row. */
#ifndef BPCONTROLS_H
#define BPCONTROLS_H

#include "briskplat.h"
#include "sti.h"
#include "bpui.h"
#include "winmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Image list ------------------------------------------------------------------------ */

typedef void* HIMAGELIST;
#define ILC_COLOR24 0x18u
/* An image list of cx x cy images (flags ILC_COLOR24; initial and grow are room hints).
 * Null for a size of 0 or less. ImageList_Destroy takes null. */
BRISKPLAT_API HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BRISKPLAT_API BOOL ImageList_Destroy(HIMAGELIST list);
/* Adds a copy of bitmap (which stays the caller's); its index, or -1 when the bitmap is no
 * bitmap or not of the list's size. mask is unused. */
BRISKPLAT_API int ImageList_Add(HIMAGELIST list, HBITMAP bitmap, HBITMAP mask);
BRISKPLAT_API BOOL ImageList_RemoveAll(HIMAGELIST list);
/* Sets the image size and removes every image, as Windows does. */
BRISKPLAT_API BOOL ImageList_SetIconSize(HIMAGELIST list, int cx, int cy);
BRISKPLAT_API int ImageList_GetImageCount(HIMAGELIST list);
/* A new bitmap (the caller's; DeleteObject) with a copy of image index, or null. */
BRISKPLAT_API HBITMAP BpImageListCopyImage(HIMAGELIST list, int index);

/* A new 24-bit bitmap of width x height (the caller's) holding the whole of source
 * stretched by nearest sample, as StretchBlt in colour-on-colour mode; null for a source
 * that is no 24-bit bitmap or a size of 0 or less. */
BRISKPLAT_API HBITMAP BpStretchBitmap(HBITMAP source, int width, int height);

/* ---- List view ------------------------------------------------------------------------- */

#ifndef BP_COLORREF_DEFINED
#define BP_COLORREF_DEFINED
typedef DWORD COLORREF;
#define RGB(r, g, b) ((COLORREF)(((DWORD)(uint8_t)(r)) | ((DWORD)(uint8_t)(g) << 8) | ((DWORD)(uint8_t)(b) << 16)))
#endif

#define LVIS_SELECTED 0x2u
#define LVIS_FOCUSED 0x1u
/* A report-view list (a child of parent, which is only remembered). Rows hold a text of
 * at most 259 units, an image index and a parameter word. BpDestroyListView takes null;
 * the image list set on it stays its owner's. */
BRISKPLAT_API HWND BpCreateListView(HWND parent);
BRISKPLAT_API void BpDestroyListView(HWND list);
/* The first list made with that parent, null when none. The drive file's "rows R,R..."
 * selects exactly those rows of the top window's list and sends the window WM_NOTIFY with
 * LVN_ITEMCHANGED. */
BRISKPLAT_API HWND BpListViewOfParent(HWND parent);
/* Makes parent the list's parent, its rows and selection kept; 0 for no list. */
BRISKPLAT_API BOOL BpListViewSetParent(HWND list, HWND parent);
#define LVN_ITEMCHANGED ((UINT)(0 - 101))
BRISKPLAT_API HIMAGELIST BpListViewSetImageList(HWND list, HIMAGELIST images);
BRISKPLAT_API HIMAGELIST BpListViewGetImageList(HWND list);
/* Inserts a row at position (clamped to the end): its index, or -1. */
BRISKPLAT_API int BpListViewInsertRow(HWND list, int position, const WCHAR* text, int image, LPARAM parameter);
BRISKPLAT_API BOOL BpListViewDeleteRow(HWND list, int row);
BRISKPLAT_API BOOL BpListViewDeleteAll(HWND list);
BRISKPLAT_API int BpListViewRowCount(HWND list);
/* A row's text (cap units, cut to fit), image, parameter and state; each out optional. */
BRISKPLAT_API BOOL BpListViewGetRow(HWND list, int row, WCHAR* text, size_t cap, int* image, LPARAM* parameter,
                                    UINT* state);
/* Sets or clears LVIS_SELECTED of a row; row -1 means every row. */
BRISKPLAT_API BOOL BpListViewSelect(HWND list, int row, BOOL selected);
/* The first selected row after start (-1: from the top), or -1. */
BRISKPLAT_API int BpListViewNextSelected(HWND list, int start);
BRISKPLAT_API int BpListViewSelectedCount(HWND list);
/* Sorts the rows by compare over their parameters (a stable sort, as ListView_SortItems
 * with a comparison that may call back into nothing of this list). */
BRISKPLAT_API BOOL BpListViewSortRows(HWND list, int (*compare)(LPARAM, LPARAM, LPARAM), LPARAM sort);
/* How many sorts the list has run (a measure for tests and benchmarks). */
BRISKPLAT_API long BpListViewSortCount(HWND list);

/* Colours (ListView_SetBkColor, SetTextColor, SetTextBkColor): CLR_NONE draws no text
 * background. A new list has a white background, black text on white. */
#define CLR_NONE 0xFFFFFFFFu
BRISKPLAT_API BOOL BpListViewSetColors(HWND list, COLORREF background, COLORREF text, COLORREF text_background);
BRISKPLAT_API BOOL BpListViewGetColors(HWND list, COLORREF* background, COLORREF* text, COLORREF* text_background);
/* The extended style (ListView_SetExtendedListViewStyleEx): the bits of mask take those of
 * style (mask 0: every bit); the previous style. LVS_EX_INFOTIP makes the list ask its
 * parent for an item's tip (LVN_GETINFOTIPW). */
#define LVS_EX_INFOTIP 0x400u
BRISKPLAT_API DWORD BpListViewSetExtendedStyle(HWND list, DWORD mask, DWORD style);
BRISKPLAT_API DWORD BpListViewGetExtendedStyle(HWND list);
/* Keyboard focus among the lists: one list at most holds it; BpListViewSetFocus(null) takes
 * it from every list, as focus moving to another control does. */
BRISKPLAT_API BOOL BpListViewSetFocus(HWND list);
BRISKPLAT_API BOOL BpListViewHasFocus(HWND list);
/* Scrolling: the list shows page rows from its top row (8 until set, at least 1).
 * EnsureVisible scrolls as little as brings row into view (ListView_EnsureVisible);
 * deleting rows keeps the top within the rows. The top row and how often it has moved. */
BRISKPLAT_API BOOL BpListViewSetPageRows(HWND list, int page);
BRISKPLAT_API BOOL BpListViewEnsureVisible(HWND list, int row);
BRISKPLAT_API int BpListViewTopRow(HWND list);
BRISKPLAT_API long BpListViewScrollCount(HWND list);
/* The mouse resting on row: with LVS_EX_INFOTIP the list sends its parent WM_NOTIFY with an
 * NMLVGETINFOTIPW (below) for the row, its parameter and text (cap units, empty at first),
 * and gives TRUE when the parent left a tip there; without the style nothing is asked. */
BRISKPLAT_API BOOL BpListViewHover(HWND list, int row, WCHAR* text, int cap);

/* ---- Message box ----------------------------------------------------------------------- */

#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_YESNO 0x4u
#define MB_ICONQUESTION 0x20u
#define MB_ICONWARNING 0x30u
#define MB_TASKMODAL 0x2000u
#define MB_ICONERROR 0x10u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
/* Each box is journalled ("messagebox type=0xT caption=C text=T"). When no answer is
 * queued, the first line of the machine's "<root>/.briskplat/answers" (taken from it) is
 * the answer, else the default below.
 * Asks text under caption. Headless: the answer is the next one a test queued with
 * BpQueueMessageBoxAnswer; without one an OK box answers IDOK, an OK/Cancel box IDCANCEL and a
 * Yes/No box IDNO (so an unscripted question never deletes, replaces or creates). Every box is journalled. */
BRISKPLAT_API int MessageBoxW(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type);
BRISKPLAT_API void BpQueueMessageBoxAnswer(int answer);
/* The boxes shown since the last BpResetMessageBoxes, and the text (cap units) and caption
 * of box index; BpResetMessageBoxes also drops unused answers. */
BRISKPLAT_API long BpMessageBoxCount(void);
BRISKPLAT_API BOOL BpMessageBoxShown(long index, WCHAR* text, size_t text_cap, WCHAR* caption, size_t caption_cap,
                                     UINT* type);
BRISKPLAT_API void BpResetMessageBoxes(void);
/* The owner window box index was shown with (null for none or no such box). */
BRISKPLAT_API HWND BpMessageBoxOwner(long index);

/* ---- Modeless dialogs and their timers ------------------------------------------------- */

/* A modeless dialog serviced by a host's message loop (a TWAIN application's, which hands
 * the source its turns): a local window of this process (bpui.h) whose procedure is proc,
 * so that its controls, texts, title and rectangle are the window model's. WM_INITDIALOG
 * (lparam) is sent before the call returns. Its timers run only in BpRunDialogTimers, never
 * in GetMessageW. The dialog template lies outside the system: module and dialog are kept
 * (BpDialogTemplateId). Null with ERROR_INVALID_PARAMETER for a null proc. */
typedef void* HCURSOR;
BRISKPLAT_API HWND CreateDialogParamW(HMODULE module, int dialog, HWND owner, DLGPROC proc, LPARAM lparam);
/* Sends WM_DESTROY, stops its timers, forgets its progress bars and its surface, and
 * destroys the window; FALSE (ERROR_INVALID_HANDLE) for a window that is no such dialog. */
BRISKPLAT_API BOOL BpDestroyDialog(HWND dialog);
/* The dialog id a modeless dialog was made from, 0 for other windows. */
BRISKPLAT_API int BpDialogTemplateId(HWND dialog);
/* Starts (or restarts) timer id of a modeless dialog every milliseconds (at least 1): its
 * id, or 0 for a window that is no such dialog. */
BRISKPLAT_API UINT_PTR BpSetDialogTimer(HWND dialog, UINT_PTR id, UINT milliseconds);
BRISKPLAT_API BOOL BpKillDialogTimer(HWND dialog, UINT_PTR id);
/* The period of a running timer, 0 when it is not running. */
BRISKPLAT_API UINT BpDialogTimerPeriod(HWND dialog, UINT_PTR id);
/* Sends WM_TIMER (wparam the id) for each of the dialog's timers that is due, once each
 * however late (the next is due a period after now, as Windows coalesces them): the number
 * sent. */
BRISKPLAT_API int BpRunDialogTimers(HWND dialog);
/* Moves the timers' clock on by milliseconds, as if that time had passed. From the first
 * call on, the clock stands still between calls (for tests, which never wait for a timer). */
BRISKPLAT_API void BpAdvanceDialogClock(DWORD milliseconds);

/* ---- Progress bars ----------------------------------------------------------------------- */

/* A progress bar is control id of a window (made on first use with range 0 to 100, step 10,
 * position 0). The range is low to high (high > low, else FALSE); the position is kept in
 * it. Stepping past high starts again at low, as PBM_STEPIT does. */
BRISKPLAT_API BOOL BpProgressSetRange(HWND window, int id, int low, int high);
BRISKPLAT_API BOOL BpProgressSetStep(HWND window, int id, int step);
BRISKPLAT_API BOOL BpProgressSetPos(HWND window, int id, int position);
/* The previous position, or -1 for a window that does not exist. */
BRISKPLAT_API int BpProgressStepIt(HWND window, int id);
/* The bar's range, position and the steps taken since its range was last set; each out
 * optional. FALSE for a bar never used. */
BRISKPLAT_API BOOL BpProgressGet(HWND window, int id, int* low, int* high, int* position, long* steps);

/* ---- Cursor, desktop and drawing ------------------------------------------------------- */

/* The system cursors come from LoadCursorW (below, with the class cursors).
 * Makes cursor the current one (null hides it): the previous. The arrow at the start. */
BRISKPLAT_API HCURSOR SetCursor(HCURSOR cursor);
BRISKPLAT_API HCURSOR BpCurrentCursor(void);
/* How many times SetCursor has set cursor. */
BRISKPLAT_API long BpCursorSetCount(HCURSOR cursor);

/* The desktop's work rectangle: 0, 0, 1024, 768 until a test sets another. */
BRISKPLAT_API BOOL BpGetDesktopRect(RECT* rect);
BRISKPLAT_API void BpSetDesktopRect(RECT rect);

#ifndef BP_COLORREF_DEFINED
#define BP_COLORREF_DEFINED
typedef DWORD COLORREF;
#define RGB(r, g, b) ((COLORREF)(((DWORD)(uint8_t)(r)) | ((DWORD)(uint8_t)(g) << 8) | ((DWORD)(uint8_t)(b) << 16)))
#endif
/* Draws a 24-bit bitmap (bytes blue, green, red) into the window's surface with its top
 * left at x, y of the window, in its own size, leaving the surface where the bitmap has
 * colour transparent; parts outside the window are clipped. The surface has the size of
 * the window's rectangle at its first drawing and starts as RGB(240,240,240). FALSE for a
 * window that does not exist, an empty rectangle or a bitmap that is not 24-bit. */
BRISKPLAT_API BOOL BpDrawTransparentBitmap(HWND window, int x, int y, HBITMAP bitmap, COLORREF transparent);
/* A new 24-bit bitmap (the caller's) holding the window's surface, null before any drawing. */
BRISKPLAT_API HBITMAP BpCopyWindowSurface(HWND window);

/* ---- Device contexts ------------------------------------------------------------------- */

/* A memory device context over a 24-bit picture, headless: fills and bitmap copies change
 * its pixels; text is recorded as drawn (text, rectangle, colours, mode, format), never
 * rasterised, so a test reads what was written where. A DC starts with no picture, black
 * text on a white opaque background and a white DC brush; drawing on it fails until a
 * bitmap is selected. The selected bitmap gives the surface its size and first pixels and
 * stays unchanged itself: BpCopyDcSurface gives what was drawn. */
typedef void* HDC;
typedef void* HBRUSH;
#define CLR_INVALID 0xFFFFFFFFu
#define TRANSPARENT 1
#define OPAQUE 2
#define DC_BRUSH 18
#define SRCCOPY 0x00CC0020u
#define DT_LEFT 0x0u
#define DT_TOP 0x0u
#define DT_CENTER 0x1u
#define DT_RIGHT 0x2u
#define DT_VCENTER 0x4u
#define DT_BOTTOM 0x8u
#define DT_WORDBREAK 0x10u
#define DT_SINGLELINE 0x20u
#define DT_NOPREFIX 0x800u
/* Image list drawing styles: transparent (the lists have no mask, so the image is drawn
 * whole), blended 25 % or 50 % with the highlight colour BP_HIGHLIGHT_COLOUR. */
#define ILD_NORMAL 0x0u
#define ILD_TRANSPARENT 0x1u
#define ILD_BLEND25 0x2u
#define ILD_FOCUS 0x2u
#define ILD_BLEND50 0x4u
#define ILD_SELECTED 0x4u
#define BP_HIGHLIGHT_COLOUR 0xD77800u /* RGB(0, 120, 215) */
/* A text line's height in the model, in pixels. */
#define BP_DC_LINE_HEIGHT 16

/* A new memory DC (dc is not used); null when memory runs out. DeleteDC takes null. */
BRISKPLAT_API HDC CreateCompatibleDC(HDC dc);
BRISKPLAT_API BOOL DeleteDC(HDC dc);
/* Selects a 24-bit bitmap as the DC's picture (its pixels copied in): the one selected
 * before (null the first time); null and nothing changed for a DC or bitmap that is not
 * one, or another depth. */
BRISKPLAT_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ bitmap);
/* The colour or mode before; CLR_INVALID (0 for the mode) for a DC that is not one or a
 * mode other than TRANSPARENT and OPAQUE. */
BRISKPLAT_API COLORREF SetBkColor(HDC dc, COLORREF colour);
BRISKPLAT_API COLORREF SetTextColor(HDC dc, COLORREF colour);
BRISKPLAT_API COLORREF SetDCBrushColor(HDC dc, COLORREF colour);
BRISKPLAT_API int SetBkMode(HDC dc, int mode);
/* DC_BRUSH, the brush whose colour each DC holds (SetDCBrushColor); null for any other. */
BRISKPLAT_API HGDIOBJ GetStockObject(int which);
/* Fills rect (clipped to the picture) with the brush; only the DC brush is known. 1, or 0
 * for a DC without picture, another brush or a null rect. */
BRISKPLAT_API int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
/* Copies cx x cy pixels of source's picture at sx, sy to x, y of dc's (SRCCOPY only),
 * clipped to both pictures. */
BRISKPLAT_API BOOL BitBlt(HDC dc, int x, int y, int cx, int cy, HDC source, int sx, int sy, DWORD rop);
/* Copies scx x scy pixels of source's picture at sx, sy to the cx x cy rectangle at x, y of
 * dc's, scaled by nearest pixel, leaving dc's pixels where the source has colour
 * transparent; clipped to dc's picture. FALSE for a DC that is not one or has no picture,
 * an empty or larger than 65535 rectangle, or a source rectangle outside source's picture. */
BRISKPLAT_API BOOL TransparentBlt(HDC dc, int x, int y, int cx, int cy, HDC source, int sx, int sy, int scx, int scy,
                                  UINT transparent);
/* Draws image index of the list with its top left at x, y (clipped), in style. */
BRISKPLAT_API BOOL ImageList_Draw(HIMAGELIST list, int index, HDC dc, int x, int y, UINT style);
/* Records count units of text (-1: up to its end) as drawn into rect with the DC's colours,
 * mode and format; the height of its lines (one per line break, one with DT_SINGLELINE)
 * at BP_DC_LINE_HEIGHT each, or 0 for a DC without picture or a null text or rect. */
BRISKPLAT_API int DrawTextW(HDC dc, const WCHAR* text, int count, RECT* rect, UINT format);
/* The number of texts drawn on the DC, and the index-th of them (each out optional; text
 * cut to cap units). */
BRISKPLAT_API int BpDcTextCount(HDC dc);
BRISKPLAT_API BOOL BpDcText(HDC dc, int index, WCHAR* text, size_t cap, RECT* rect, COLORREF* text_colour,
                            COLORREF* back_colour, int* back_mode, UINT* format);
/* A new 24-bit bitmap (the caller's) holding the DC's picture as drawn, null without one. */
BRISKPLAT_API HBITMAP BpCopyDcSurface(HDC dc);

/* ---- Shell copy -------------------------------------------------------------------------- */

#define ERROR_CANCELLED 1223L
/* Copies the file from to the file path to, as the shell's file operation does with no
 * flags: when to's folder is missing it asks (a Yes/No message box) whether to create it,
 * when to exists whether to replace it; No gives ERROR_CANCELLED and nothing changes. A
 * folder marked read-only refuses the copy (ERROR_ACCESS_DENIED, reported in an OK box).
 * The copy is written whole as a new file and never through a link. 0 or the error. */
BRISKPLAT_API DWORD BpShellCopyFile(HWND owner, const WCHAR* from, const WCHAR* to);

/* ---- Shell open ------------------------------------------------------------------------- */

#define ERROR_NO_ASSOCIATION 1155L
/* Opens the file at path with its associated program, as ShellExecuteEx does with verb
 * "open", or offers the choice of a program with "openas". The desktop's opener
 * (/usr/bin/xdg-open, started without a shell, path as one argument) does the work. When
 * the environment variable BRISKPLAT_SHELL_JOURNAL names a file, nothing is started: a
 * line "<verb> <path>" is appended there instead, and "open" succeeds only for a file
 * whose extension (with its dot) is one of the blank-separated list in
 * BRISKPLAT_SHELL_OPENERS, "openas" always. FALSE with ERROR_NO_ASSOCIATION, or
 * ERROR_FILE_NOT_FOUND for a missing file. A path that is an http or https address (printable
 * characters only) is opened with "open" in the desktop's browser through the same opener,
 * or journalled as "open <address>", which then always succeeds.
 * ERROR_NO_ASSOCIATION for "openas" on an address. */
BRISKPLAT_API BOOL BpShellOpen(HWND owner, const WCHAR* verb, const WCHAR* path);


/* ---- Combo box ------------------------------------------------------------------------- */

#define CB_ERR (-1)
/* A drop-down combo box with an edit field: control id of the page window parent (only
 * remembered; BpGetComboBox finds it by the two). With sorted set, entries are inserted at
 * the place their text sorts (ignoring case, after equal texts), as CBS_SORT does; else at
 * the end. Entries hold a text of at most 259 units and an item data word, which stays the
 * caller's: removing an entry or the box frees nothing it points at. Null when parent
 * already has a combo box of that id. BpDestroyComboBox takes null. */
BRISKPLAT_API HWND BpCreateComboBox(HWND parent, int id, BOOL sorted);
BRISKPLAT_API void BpDestroyComboBox(HWND combo);
BRISKPLAT_API HWND BpGetComboBox(HWND parent, int id);
/* Adds an entry: its index, or CB_ERR. The selection follows its entry. */
BRISKPLAT_API int BpComboAddString(HWND combo, const WCHAR* text);
/* Removes an entry: the count of entries left, or CB_ERR. Removing the selected entry
 * leaves no selection (the edit field keeps its text). */
BRISKPLAT_API int BpComboDeleteString(HWND combo, int index);
BRISKPLAT_API int BpComboGetCount(HWND combo);
/* An entry's text into text (cap units, cut to fit): its length, or CB_ERR. */
BRISKPLAT_API int BpComboGetLBText(HWND combo, int index, WCHAR* text, size_t cap);
BRISKPLAT_API BOOL BpComboSetItemData(HWND combo, int index, LPARAM data);
/* An entry's item data, or CB_ERR. */
BRISKPLAT_API LPARAM BpComboGetItemData(HWND combo, int index);
/* Selects an entry and puts its text in the edit field; -1 clears the selection and the
 * field. The index, or CB_ERR for an index past the entries (-1 then too). */
BRISKPLAT_API int BpComboSetCurSel(HWND combo, int index);
BRISKPLAT_API int BpComboGetCurSel(HWND combo);
/* The edit field's text. Setting it as the program (WM_SETTEXT) keeps the selection;
 * typing it as the user does (BpComboTypeText, cut to the text limit) leaves none, as a
 * drop-down box's edited field matches no entry. */
BRISKPLAT_API BOOL BpComboSetText(HWND combo, const WCHAR* text);
BRISKPLAT_API BOOL BpComboTypeText(HWND combo, const WCHAR* text);
BRISKPLAT_API int BpComboGetText(HWND combo, WCHAR* text, size_t cap);
/* The edit field's limit in units (0: none), as CB_LIMITTEXT. */
BRISKPLAT_API BOOL BpComboLimitText(HWND combo, int limit);
/* The drop-down list's width in pixels (0 until set). */
BRISKPLAT_API BOOL BpComboSetDroppedWidth(HWND combo, int width);
BRISKPLAT_API int BpComboGetDroppedWidth(HWND combo);

/* ---- Dialog font ----------------------------------------------------------------------- */

/* The font of every dialog and page, 8-point MS Shell Dlg at 96 dots per inch: the average
 * character width and the character height in pixels (tmAveCharWidth, tmHeight of
 * GetTextMetrics on the window's device context). FALSE for a null out. */
BRISKPLAT_API BOOL BpGetDialogFontMetrics(HWND window, LONG* average_char_width, LONG* char_height);

/* ---- Cursors --------------------------------------------------------------------------- */

typedef void* HCURSOR;
typedef struct POINT {
    LONG x, y;
} POINT;
#define IDC_ARROW ((const WCHAR*)(uintptr_t)32512)
#define IDC_WAIT ((const WCHAR*)(uintptr_t)32514)
#define IDC_APPSTARTING ((const WCHAR*)(uintptr_t)32650)
/* A system cursor (module null and one of the IDC_ ids), else null. */
BRISKPLAT_API HCURSOR LoadCursorW(HMODULE module, const WCHAR* name);
/* The class cursor of a window (any handle a window model gives): sets it and returns the
 * previous one, as SetClassLongPtr with GCLP_HCURSOR; a window never set has the arrow. */
BRISKPLAT_API HCURSOR BpSetClassCursor(HWND window, HCURSOR cursor);
BRISKPLAT_API HCURSOR BpGetClassCursor(HWND window);
/* The mouse position; setting it, even to where it is, counts a move (BpCursorMoves), after
 * which the cursor shown is that of the window under it. */
BRISKPLAT_API BOOL GetCursorPos(POINT* point);
BRISKPLAT_API BOOL SetCursorPos(int x, int y);
BRISKPLAT_API long BpCursorMoves(void);

/* ---- Accelerator tables ---------------------------------------------------------------- */

typedef void* HACCEL;
#define FVIRTKEY 0x01u
#define FCONTROL 0x08u
#define VK_UP 0x26u
#define VK_DOWN 0x28u
typedef struct ACCEL {
    uint8_t fVirt;
    WORD key;
    WORD cmd;
} ACCEL;
/* A table of count entries (copied); null for none or a count of 0 or less. */
BRISKPLAT_API HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count);
BRISKPLAT_API BOOL DestroyAcceleratorTable(HACCEL table);
/* For a WM_KEYDOWN whose virtual key and Ctrl state (BP_KEY_CONTROL_DOWN of its lParam)
 * match an entry exactly (FVIRTKEY entries, FCONTROL the only modifier): sends window WM_COMMAND with the command in the low word and 1 in the high
 * word, and gives TRUE; else FALSE and nothing is sent. */
BRISKPLAT_API int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg);

/* ---- List-view notifications ----------------------------------------------------------- */

#define NM_CLICK ((UINT)(0 - 2))
#define NM_DBLCLK ((UINT)(0 - 3))
#define LVN_KEYDOWN ((UINT)(0 - 155))
#define LVN_GETINFOTIPW ((UINT)(0 - 158))
#define WM_DRAWITEM 0x002Bu
#define WM_MEASUREITEM 0x002Cu
#define ODT_LISTVIEW 102u
#define ODA_DRAWENTIRE 0x1u
#define ODA_SELECT 0x2u
#define ODS_SELECTED 0x1u
/* The notification records as a list view sends them to its page (WM_NOTIFY, or the owner
 * draw messages); the code is hdr.code. iItem -1: no row was hit. */
typedef struct BpListNotifyHeader {
    HWND hwndFrom;
    uintptr_t idFrom;
    UINT code;
} BpListNotifyHeader;
typedef struct NMITEMACTIVATE {
    BpListNotifyHeader hdr;
    int iItem;
    int iSubItem;
} NMITEMACTIVATE;
typedef struct NMLVKEYDOWN {
    BpListNotifyHeader hdr;
    WORD wVKey;
    UINT flags;
} NMLVKEYDOWN;
typedef struct NMLVGETINFOTIPW {
    BpListNotifyHeader hdr;
    DWORD dwFlags;
    WCHAR* pszText;
    int cchTextMax;
    int iItem;
    int iSubItem;
    LPARAM lParam;
} NMLVGETINFOTIPW;
typedef struct MEASUREITEMSTRUCT {
    UINT CtlType, CtlID, itemID, itemWidth, itemHeight;
    uintptr_t itemData;
} MEASUREITEMSTRUCT;
typedef struct DRAWITEMSTRUCT {
    UINT CtlType, CtlID, itemID, itemAction, itemState;
    HWND hwndItem;
    void* hDC;
    LONG left, top, right, bottom; /* rcItem */
    uintptr_t itemData;
} DRAWITEMSTRUCT;

#ifdef __cplusplus
}
#endif
#endif
