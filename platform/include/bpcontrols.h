/* bpcontrols: headless models of the common controls and questions the quick-scan program
 * uses: a report-view list of rows, an image list of equal-sized bitmaps, the colour
 * stretch of one bitmap into another, and the message box, whose answers a test scripts.
 * Every call may come from any thread: each model holds its own lock, so a worker filling
 * a list and the user-interface thread reading it never see half a row. */
#ifndef BPCONTROLS_H
#define BPCONTROLS_H

#include "briskplat.h"
#include "sti.h"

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

#define LVIS_SELECTED 0x2u
#define LVIS_FOCUSED 0x1u
/* A report-view list (a child of parent, which is only remembered). Rows hold a text of
 * at most 259 units, an image index and a parameter word. BpDestroyListView takes null;
 * the image list set on it stays its owner's. */
BRISKPLAT_API HWND BpCreateListView(HWND parent);
BRISKPLAT_API void BpDestroyListView(HWND list);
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

/* ---- Message box ----------------------------------------------------------------------- */

#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_YESNO 0x4u
#define MB_ICONQUESTION 0x20u
#define MB_ICONERROR 0x10u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
/* Asks text under caption. Headless: the answer is the next one a test queued with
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
 * ERROR_FILE_NOT_FOUND for a missing file. */
BRISKPLAT_API BOOL BpShellOpen(HWND owner, const WCHAR* verb, const WCHAR* path);

#ifdef __cplusplus
}
#endif
#endif
