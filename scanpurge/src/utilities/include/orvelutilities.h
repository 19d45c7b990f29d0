// OrvelUtilities: the free functions the library leans on: formatString, the builder of
// every message; ANSI and UTF-8 conversions; file-name parts of backslash paths; registry
// keys of printer and port names; display texts of versions, device capabilities and
// device-mode fields. None throws but for memory; failures give empty texts, 0 counts
// or the fallback texts "Unknown capability" and "Undefined".
#ifndef ORVELUTILITIES_H
#define ORVELUTILITIES_H

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"
#include "bytebuffer.h"
#include "cystring.h"
#include "sti.h"

namespace OrvelUtilities {

// printf-style with the conversions of CYString::FormatV; in the ANSI form too "%s" takes
// a wide text and "%S" an ANSI one. Output of any length comes out whole.
SCANPURGE_UTIL_API CYString formatString(const char* format, ...);
SCANPURGE_UTIL_API CYString formatString(const WCHAR* format, ...);
// The same over an argument list, which it does not consume (it works on copies).
SCANPURGE_UTIL_API CYString formatStringV(const WCHAR* format, va_list args);

// source with every occurrence of old replaced, leftmost first, until none is left;
// unchanged when old is empty or replacement contains it.
SCANPURGE_UTIL_API CYString replaceSubString(const CYString& source, const CYString& old, const CYString& replacement);
// The non-empty pieces between separators, trimmed of white space with trim; in text
// order with keepOrder, else last piece first.
SCANPURGE_UTIL_API std::vector<CYString> parseCharacterSeparatedStrings(const CYString& text, WCHAR separator,
                                                                        bool keepOrder, bool trim);
// The string's own writable buffer (unshared).
SCANPURGE_UTIL_API WCHAR* getCharPtr(CYString& text);

// Zero-terminated text into a buffer of size bytes (count units) in the ANSI code page:
// the bytes (units) written, terminator included and forced; 0 when size is 0 or the text
// does not convert or fit.
SCANPURGE_UTIL_API unsigned int WideCharStrToMultiByteStr(const WCHAR* text, char* buffer, unsigned int size);
SCANPURGE_UTIL_API unsigned int MultiByteStrToWideCharStr(const char* text, WCHAR* buffer, unsigned int count);
// The text's UTF-8 bytes and a terminating zero; empty for null or a failed conversion.
SCANPURGE_UTIL_API ByteBuffer UTF8_Encode(const WCHAR* text);
// UTF-16LE units of the UTF-8 text and a terminating zero unit; empty for null or empty
// text. A text whose second byte is zero is a one-character text (its second byte ends
// it) and is decoded as UTF-8 too: read as UTF-16 it would run past its terminator.
SCANPURGE_UTIL_API ByteBuffer UTF8_Decode(const char* text);

// Backslash paths: the part after the last '\' (all when none); up to and with it (empty
// when none); from the last '.' on; before the last '.' (all when none); and that without
// spaces.
SCANPURGE_UTIL_API CYString getFileNameFromFullPath(const CYString& path);
SCANPURGE_UTIL_API CYString getPathFromFileName(const CYString& path);
SCANPURGE_UTIL_API CYString GetExtensionFromFileName(const CYString& path);
SCANPURGE_UTIL_API CYString GetNameWithoutExtension(const CYString& path);
SCANPURGE_UTIL_API CYString GetNameWithoutExtensionOrSpaces(const CYString& path);

// The module's full file name (a backslash path; empty when unknown) and its folder with
// the trailing '\'. Without an argument, the library's own handle, which is null in
// scanpurge: the program's own file.
SCANPURGE_UTIL_API CYString getModuleName(HMODULE module);
SCANPURGE_UTIL_API CYString getModuleName();
SCANPURGE_UTIL_API CYString getModulePath(HMODULE module);
SCANPURGE_UTIL_API CYString getModulePath();

// The empty text for every key.
SCANPURGE_UTIL_API CYString HkeyString(HKEY key);
// Cut at the first ',', every '\' as '/'.
SCANPURGE_UTIL_API CYString ConvertPrinterNameToRegistryKey(const CYString& printer);
// "PrinterPorts", and '\' and the port's key when there is a port.
SCANPURGE_UTIL_API CYString ConvertPortNameToRegistryKey(const CYString& port);
SCANPURGE_UTIL_API CYString CombinePrinterNameAndPortIntoRegistryKey(const CYString& printer, const CYString& port);
// The printer key lower-cased, "http://" as "http_", and \ / : ? " < > | as '_'.
SCANPURGE_UTIL_API CYString ConvertPrinterNameToFilenameCompatible(const CYString& printer);

// "1.2.3.4" from the four 16-bit parts, most significant first.
SCANPURGE_UTIL_API CYString GetDisplayableFileVersion(uint64_t version);
// "GetLastError() = %lu/0x%lx: %s" of the code and the system's message for it, line
// break included ("GetLastError(): %s" for 0); "Unknown value" for a code the system has
// no message for, which also sets the thread's last error back to the code.
SCANPURGE_UTIL_API CYString FormatLastErrorDisplayString(DWORD error);
// The name of a device-capability code, or "Unknown capability".
SCANPURGE_UTIL_API CYString DeviceCapabilitiesString(DWORD capability);
// The names of the dmFields bits set, in bit order, joined by '|', "\n" after every
// eighth; "Undefined" for null.
SCANPURGE_UTIL_API CYString DevmodeDmFieldString(const DEVMODEW* devmode);

// Draws bitmap with transparent as its see-through colour at place's position in window's
// client area (the models' windows have no frame: the client area is the window), at
// place's size when stretch is non-zero, else its own. The device-context form draws the
// same into dc (a DC with a picture selected) with TransparentBlt. FALSE for a window,
// place, bitmap or DC that is not one.
SCANPURGE_UTIL_API BOOL DrawTransparentBmp(HWND window, HBITMAP bitmap, HWND place, COLORREF transparent, int stretch);
SCANPURGE_UTIL_API BOOL DrawTransparentBmp(HDC dc, HWND window, HBITMAP bitmap, HWND place, COLORREF transparent,
                                           int stretch);

// Debugging hooks that do nothing.
SCANPURGE_UTIL_API void debugDisplayExceptionMessage(void* window, const std::exception* e, const CYString& text,
                                                     const CYString& caption);
SCANPURGE_UTIL_API void debugDisplayExceptionMessage(void* window, const std::exception* e, const char* text,
                                                     const char* caption);

}  // namespace OrvelUtilities

#endif
