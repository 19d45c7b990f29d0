/* Desktop services of the uninstaller's kits: the machine's printers, the shell's answer on
 * a program file's type, text extents in the dialog font, rounded outlines, lines and fills
 * on memory device contexts, and bitmap resources. */
#ifndef BRISKPLAT_BPDESK_H
#define BRISKPLAT_BPDESK_H

#include "briskplat.h"
#include "bpcontrols.h"
#include "sti.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Printers ------------------------------------------------------------------------- */

/* The machine's printers are the lines of "<root>/.briskplat/printers": "NAME<TAB>DRIVER",
 * a third field "default" marking the default printer (the first so marked). Blank lines
 * and lines starting with '#' are skipped; a line without a tab is no printer. */
#define ERROR_INVALID_PRINTER_NAME 1801L
/* The default printer's name into buffer (*size units with the terminator). TRUE and *size
 * the units written with the terminator; FALSE with ERROR_INSUFFICIENT_BUFFER and *size the
 * units needed, ERROR_FILE_NOT_FOUND when no printer is the default, ERROR_INVALID_PARAMETER
 * for a null size. */
BRISKPLAT_API BOOL GetDefaultPrinterW(WCHAR* buffer, DWORD* size);
/* A handle on a printer of that name (ignoring case), for ClosePrinter: one of the
 * spooler file (bpspool.h; defaults, a PRINTER_DEFAULTSW, gives the access: administering
 * is refused with ERROR_ACCESS_DENIED for a printer whose "AdminOnly" is 1), else one of
 * the printers file. FALSE with ERROR_INVALID_PRINTER_NAME for none. */
BRISKPLAT_API BOOL OpenPrinterW(const WCHAR* name, HANDLE* printer, void* defaults);
BRISKPLAT_API BOOL ClosePrinter(HANDLE printer);
typedef struct DRIVER_INFO_1W {
    WCHAR* pName;
} DRIVER_INFO_1W;
/* For a printer of the spooler file, levels 1, 2, 3 and 6 (bpspool.h; its driver missing
 * from the file: ERROR_UNKNOWN_PRINTER_DRIVER). For one of the printers file, level 1 only: a DRIVER_INFO_1W at the start of buffer, its name stored after it in the
 * buffer. *needed gets the bytes the answer takes; FALSE with ERROR_INSUFFICIENT_BUFFER when
 * bytes is less, ERROR_INVALID_LEVEL for another level, ERROR_INVALID_HANDLE for a handle
 * that is no open printer. environment is not used. */
#define ERROR_INVALID_LEVEL 124L
#define ERROR_UNKNOWN_PRINTER_DRIVER 1797L
BRISKPLAT_API BOOL GetPrinterDriverW(HANDLE printer, const WCHAR* environment, DWORD level, uint8_t* buffer,
                                     DWORD bytes, DWORD* needed);

/* ---- The shell's file information ------------------------------------------------------ */

#define SHGFI_EXETYPE 0x2000u
typedef struct SHFILEINFOW {
    void* hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[260];
    WCHAR szTypeName[80];
} SHFILEINFOW;
/* SHGFI_EXETYPE only (info and bytes are not used): for a file named ".exe" whose header
 * is a Windows program, "PE" (0x4550) or "NE" (0x454E) in the low word and the Windows
 * version it asks for (major high byte, minor low) in the high word, a console program
 * "PE" with 0, any other ".exe" that starts "MZ", a ".com" or a ".bat" "MZ" (0x5A4D); 0
 * for another file, a missing one, an ".exe" without "MZ", or other flags. */
BRISKPLAT_API uintptr_t SHGetFileInfoW(const WCHAR* path, DWORD attributes, SHFILEINFOW* info, UINT bytes,
                                       UINT flags);

/* ---- Text extents ---------------------------------------------------------------------- */

#ifndef BP_SIZE_DEFINED
#define BP_SIZE_DEFINED
typedef struct tagSIZE {
    LONG cx, cy;
} SIZE;
#endif
/* The extent of count units of text (-1: up to its end) in the window's font, the dialog
 * font of BpGetDialogFontMetrics: each unit its average character width, the line its
 * character height. FALSE for a null text or size. */
BRISKPLAT_API BOOL BpGetTextExtent(HWND window, const WCHAR* text, int count, SIZE* size);

/* ---- Outlines, lines and fills on memory device contexts -------------------------------- */

/* The rounded rectangle left..right-1 by top..bottom-1 whose corners are quarter circles
 * of corner pixels across (0: square corners), as RoundRect draws it: the inside filled
 * with fill (CLR_NONE: left as it is), then the one-pixel outline in outline (CLR_NONE:
 * none). Clipped to the picture. FALSE for a DC without picture or a null rect. */
BRISKPLAT_API BOOL BpRoundRect(HDC dc, const RECT* rect, int corner, COLORREF outline, COLORREF fill);
/* A one-pixel horizontal or vertical line from x0, y0 to x1, y1, both ends drawn. FALSE for
 * a DC without picture or a slanted line. */
BRISKPLAT_API BOOL BpDrawLine(HDC dc, int x0, int y0, int x1, int y1, COLORREF colour);
/* The colour of the DC brush of a DC, CLR_INVALID for a DC that is not one. */
BRISKPLAT_API COLORREF BpGetDCBrushColor(HDC dc);

/* ---- Bitmap resources ---------------------------------------------------------------- */

#define RT_BITMAP MAKEINTRESOURCEW(2)
/* The bitmap resource name of module (null: the program's own, the table its executable
 * exports as BpProgramResourceTable) as the screen's bitmap: the resource is a packed device-independent bitmap
 * (BITMAPINFOHEADER, colour table, rows), as CreateDIBitmap takes it. Null with
 * ERROR_RESOURCE_NAME_NOT_FOUND for no such resource, ERROR_INVALID_DATA for one that is
 * not such a bitmap. */
#define ERROR_INVALID_DATA 13L
BRISKPLAT_API HBITMAP LoadBitmapW(HMODULE module, const WCHAR* name);

#ifdef __cplusplus
}
#endif

#endif
