// The utility namespace: text building, conversions, path parts, printer registry keys
// and display texts.
#include "orvelutilities.h"

#include <algorithm>
#include <iterator>

#include "format.h"
#include "system_text.h"

namespace scanpurge {

// An empty result means that no text was found; hresult_text and FormatLastErrorDisplayString both
// test for it to choose their own wording. The string is built from the returned length, not by
// looking for a terminator.
CYString system_message(DWORD code) {
    WCHAR text[512];
    const DWORD n = BpSystemMessage(code, text, DWORD(std::size(text)));
    return n == 0 ? CYString() : CYString(text, int(n));
}

}  // namespace scanpurge

namespace OrvelUtilities {

// ---- Text building -------------------------------------------------------------------

CYString formatStringV(const WCHAR* format, va_list args) {
    // Most messages fit the local buffer; a longer one is formatted again, sized first.
    WCHAR local[2048];
    const size_t needed = scanpurge::format::format_into(local, std::size(local), format, args);
    // The comparison is strict because the terminator needs a place too: a text of 2047 units
    // still fits the 2048-unit buffer, one of 2048 does not.
    if (needed < std::size(local)) return CYString(local, int(needed));
    CYString whole;
    whole.FormatV(format, args);
    return whole;
}

CYString formatString(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    CYString r = formatStringV(format, args);
    va_end(args);
    return r;
}

// Only the format is widened, not the arguments. The conversions therefore mean what they mean in
// the wide overload: %s takes a WCHAR pointer and %S a char pointer, even though the format itself
// is narrow.
CYString formatString(const char* format, ...) {
    const CYString wide(format);
    va_list args;
    va_start(args, format);
    CYString r = formatStringV(wide, args);
    va_end(args);
    return r;
}

CYString replaceSubString(const CYString& source, const CYString& old, const CYString& replacement) {
    // A replacement that holds old would be found again without end.
    if (old.IsEmpty() || replacement.Find(old) >= 0) return source;
    // Each search starts again from the beginning, so a match that arises where two parts are
    // joined is replaced as well. Removing "ab" from "aabb" first leaves "ab", and the next pass
    // leaves nothing.
    CYString r = source;
    for (int at = r.Find(old); at >= 0; at = r.Find(old))
        r = r.Left(at) + replacement + r.Mid(at + old.GetLength());
    return r;
}

// Cuts pieces off the end of the text, so they are found last to first. "a,b,,c" gives a, b, c
// with keepOrder and c, b, a without. Empty pieces are dropped, and with trim so are those made of
// blanks alone, which means that a piece's index need not match its position in the text.
std::vector<CYString> parseCharacterSeparatedStrings(const CYString& text, WCHAR separator, bool keepOrder,
                                                     bool trim) {
    std::vector<CYString> pieces;
    CYString rest = text;
    for (;;) {
        const int at = rest.ReverseFind(separator);
        CYString piece = at < 0 ? rest : rest.Mid(at + 1);
        if (trim) {
            piece.TrimLeft();
            piece.TrimRight();
        }
        if (!piece.IsEmpty()) {
            // Pieces arrive in reverse, so inserting at the front restores the order of the text.
            if (keepOrder) pieces.insert(pieces.begin(), piece);
            else pieces.push_back(piece);
        }
        if (at < 0) break;
        // Leaves out the separator as well as the piece. A separator at position 0 leaves an empty
        // rest, and the next round finds nothing in it and ends the loop.
        rest = rest.Left(at);
    }
    return pieces;
}

WCHAR* getCharPtr(CYString& text) { return text.GetBuffer(-1); }

// ---- Conversions ---------------------------------------------------------------------

unsigned int WideCharStrToMultiByteStr(const WCHAR* text, char* buffer, unsigned int size) {
    if (text == nullptr || buffer == nullptr || size == 0) return 0;
    // A length of -1 converts the terminator too, so the count returned includes it: "abc" gives 4
    // in a single-byte code page. The size is capped because the API takes an int.
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, int(std::min<unsigned>(size, INT32_MAX)), nullptr,
                                      nullptr);
    // A buffer that is too small also makes the conversion fail. The caller then gets 0 and an
    // empty string, not a shortened text.
    if (n <= 0) {
        buffer[0] = 0;
        return 0;
    }
    buffer[n - 1] = 0;
    return unsigned(n);
}

unsigned int MultiByteStrToWideCharStr(const char* text, WCHAR* buffer, unsigned int count) {
    if (text == nullptr || buffer == nullptr || count == 0) return 0;
    // Mirrors WideCharStrToMultiByteStr, except that the capacity and the result count WCHAR units
    // instead of bytes; the terminator is again included.
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, buffer, int(std::min<unsigned>(count, INT32_MAX)));
    if (n <= 0) {
        buffer[0] = 0;
        return 0;
    }
    buffer[n - 1] = 0;
    return unsigned(n);
}

ByteBuffer UTF8_Encode(const WCHAR* text) {
    if (text == nullptr) return ByteBuffer();
    // The first call just measures. Because of the -1 length the size covers the terminator, so
    // the returned buffer ends with a zero byte: "A" becomes 41 00. An empty buffer therefore
    // signals null or failed input, while an empty string still gives one byte.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return ByteBuffer();
    ByteBuffer out(size_t(n), 0);
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, reinterpret_cast<char*>(out.data()), n, nullptr, nullptr) != n)
        return ByteBuffer();
    return out;
}

ByteBuffer UTF8_Decode(const char* text) {
    // Unlike UTF8_Encode, an empty text gives an empty buffer here, without a terminator.
    if (text == nullptr || text[0] == 0) return ByteBuffer();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0) return ByteBuffer();
    std::vector<WCHAR> units(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, units.data(), n) != n) return ByteBuffer();
    ByteBuffer out;
    out.reserve(2 * size_t(n));
    // Writes each UTF-16 unit low byte first, whatever the byte order of the machine, and includes
    // the terminator. The UTF-8 bytes C3 A9 become the unit 00E9 and so the bytes E9 00 00 00.
    for (WCHAR u : units) {
        out.push_back(uint8_t(u & 0xFF));
        out.push_back(uint8_t(u >> 8));
    }
    return out;
}

// ---- Paths ---------------------------------------------------------------------------

CYString getFileNameFromFullPath(const CYString& path) {
    // The backslash is the one separator recognised: a name without it comes back whole, and a
    // path that ends in one gives an empty name.
    const int at = path.ReverseFind(u'\\');
    return at < 0 ? path : path.Mid(at + 1);
}

CYString getPathFromFileName(const CYString& path) {
    // Keeps the trailing backslash, so this part followed by getFileNameFromFullPath gives the
    // original text again.
    const int at = path.ReverseFind(u'\\');
    return at < 0 ? CYString() : path.Left(at + 1);
}

CYString GetExtensionFromFileName(const CYString& path) {
    // The dot stays with the extension, and the last dot counts: "report.tar.gz" gives ".gz", and
    // GetNameWithoutExtension gives "report.tar".
    const int at = path.ReverseFind(u'.');
    return at < 0 ? CYString() : path.Mid(at);
}

CYString GetNameWithoutExtension(const CYString& path) {
    const int at = path.ReverseFind(u'.');
    return at < 0 ? path : path.Left(at);
}

CYString GetNameWithoutExtensionOrSpaces(const CYString& path) {
    CYString r = GetNameWithoutExtension(path);
    r.Remove(u' ');
    return r;
}

CYString getModuleName(HMODULE module) {
    WCHAR name[261];
    // When the path does not fit, the API returns the full buffer size, so a count of 261 or more
    // means a cut-off name. That is treated like a failure and gives an empty text instead of a
    // wrong path.
    const DWORD n = GetModuleFileNameW(module, name, DWORD(std::size(name)));
    return n == 0 || n >= std::size(name) ? CYString() : CYString(name, int(n));
}

CYString getModuleName() { return getModuleName(nullptr); }

CYString getModulePath(HMODULE module) { return getPathFromFileName(getModuleName(module)); }

// A null module handle stands for the executable of the running process.
CYString getModulePath() { return getModulePath(nullptr); }

// ---- Registry and printer names ------------------------------------------------------

CYString HkeyString(HKEY) { return CYString(); }

// Drops everything from the first comma on and turns backslashes into slashes, because a backslash
// would split the name into several registry keys. "\\srv\hp,winspool" becomes "//srv/hp".
CYString ConvertPrinterNameToRegistryKey(const CYString& printer) {
    const int comma = printer.Find(u',');
    CYString key = comma < 0 ? printer : printer.Left(comma);
    key.Replace(u'\\', u'/');
    return key;
}

CYString ConvertPortNameToRegistryKey(const CYString& port) {
    CYString key(u"PrinterPorts");
    // The port goes through the printer conversion as well, so its own backslashes cannot add key
    // levels. "LPT1:" gives "PrinterPorts\LPT1:", and an empty port gives "PrinterPorts" alone.
    if (!port.IsEmpty()) key += u"\\" + ConvertPrinterNameToRegistryKey(port);
    return key;
}

CYString CombinePrinterNameAndPortIntoRegistryKey(const CYString& printer, const CYString& port) {
    const CYString printer_key = ConvertPrinterNameToRegistryKey(printer);
    const CYString port_key = ConvertPortNameToRegistryKey(port);
    // The port key is never empty, as it starts with "PrinterPorts", so only the printer part
    // needs a check to avoid a leading backslash. "\\srv\hp" with "LPT1:" gives
    // "//srv/hp\PrinterPorts\LPT1:".
    return printer_key.IsEmpty() ? port_key : printer_key + u"\\" + port_key;
}

CYString ConvertPrinterNameToFilenameCompatible(const CYString& printer) {
    CYString name = ConvertPrinterNameToRegistryKey(printer);
    name.MakeLower();
    name.Replace(u"http://", u"http_");
    for (WCHAR c : {u'\\', u'/', u':', u'?', u'"', u'<', u'>', u'|'}) name.Replace(c, u'_');
    return name;
}

// ---- Display texts -------------------------------------------------------------------

CYString GetDisplayableFileVersion(uint64_t version) {
    return formatString(u"%ld.%ld.%ld.%ld", int(version >> 48 & 0xFFFF), int(version >> 32 & 0xFFFF),
                        int(version >> 16 & 0xFFFF), int(version & 0xFFFF));
}

CYString FormatLastErrorDisplayString(DWORD error) {
    CYString message = scanpurge::system_message(error);
    if (message.IsEmpty()) {
        message = u"Unknown value";
        // The failed lookup may have changed the thread's last error, so the code being reported
        // is put back for callers that read it afterwards.
        SetLastError(error);
    }
    if (error == 0) return formatString(u"GetLastError(): %s", static_cast<const WCHAR*>(message));
    return formatString(u"GetLastError() = %lu/0x%lx: %s", error, error, static_cast<const WCHAR*>(message));
}

namespace {

struct Capability {
    DWORD code;
    const WCHAR* name;
};

// Searched from the top by DeviceCapabilitiesString, so the codes need not be consecutive. The
// gaps, such as 8, 9, 11 and 15, come out as "Unknown capability".
constexpr Capability capabilities[] = {
    {1, u"DC_FIELDS"},
    {2, u"DC_PAPERS"},
    {3, u"DC_PAPERSIZE"},
    {4, u"DC_MINEXTENT"},
    {5, u"DC_MAXEXTENT"},
    {6, u"DC_BINS"},
    {7, u"DC_DUPLEX"},
    {10, u"DC_VERSION"},
    {12, u"DC_BINNAMES"},
    {13, u"DC_ENUMRESOLUTIONS"},
    {14, u"DC_FILEDEPENDENCIES"},
    {16, u"DC_PAPERNAMES"},
    {17, u"DC_ORIENTATION"},
    {18, u"DC_COPIES"},
    {19, u"DC_BINADJUST (Win9x only.)"},
    {20, u"DC_EMF_COMPLIANT"},
    {21, u"DC_DATATYPE_PRODUCED"},
    {22, u"DC_COLLATE"},
    {23, u"DC_MANUFACTURER"},
    {24, u"DC_MODEL"},
    {25, u"DC_PERSONALITY"},
    {26, u"DC_PRINTRATE"},
    {27, u"DC_PRINTRATEUNIT"},
    {28, u"DC_PRINTERMEM"},
    {29, u"DC_MEDIAREADY"},
    {30, u"DC_STAPLE"},
    {31, u"DC_PRINTRATEPPM"},
    {32, u"DC_COLORDEVICE"},
    {33, u"DC_NUP"},
    {34, u"DC_MEDIATYPENAMES"},
    {35, u"DC_MEDIATYPES"},
    // The library's own capability codes.
    {0xFFF4, u"ORV_DC_FORMSDATABASE"},
    {0xFFF5, u"ORV_DC_PAPER_DATABASE"},
    {0xFFF6, u"ORV_DC_BINNAMES_MULTI_SZ"},
    {0xFFF7, u"ORV_DC_ENUMRESOLUTIONS"},
    {0xFFF8, u"ORV_DC_MEDIAREADY_MULTI_SZ"},
    {0xFFF9, u"ORV_DC_PAPERNAMES_MULTI_SZ"},
    {0xFFFA, u"ORV_DC_COLORDEVICE"},
    {0xFFFB, u"ORV_DC_BINVALUEENUMPAIRS"},
    {0xFFFC, u"ORV_DC_BINVALUEENUMS"},
    {0xFFFD, u"ORV_DC_DEVICECOLLATE"},
    {0xFFFE, u"ORV_DC_OPTIONS"},
    {0xFFFF, u"ORV_DC_GETOPTION"},
};

// The dmFields bits, bit 0 first; higher bits have no name.
constexpr const WCHAR* dm_field_names[] = {
    u"DM_ORIENTATION",  u"DM_PAPERSIZE",   u"DM_PAPERLENGTH",  u"DM_PAPERWIDTH",         u"DM_SCALE",
    u"DM_POSITION",     u"DM_NUP",         u"DM_DISPLAYORIENTATION", u"DM_COPIES",       u"DM_DEFAULTSOURCE",
    u"DM_PRINTQUALITY", u"DM_COLOR",       u"DM_DUPLEX",       u"DM_YRESOLUTION",        u"DM_TTOPTION",
    u"DM_COLLATE",      u"DM_FORMNAME",    u"DM_LOGPIXELS",    u"DM_BITSPERPEL",         u"DM_PELSWIDTH",
    u"DM_PELSHEIGHT",   u"DM_DISPLAYFLAGS", u"DM_DISPLAYFREQUENCY", u"DM_ICMMETHOD",     u"DM_ICMINTENT",
    u"DM_MEDIATYPE",    u"DM_DITHERTYPE",  u"DM_PANNINGWIDTH", u"DM_PANNINGHEIGHT",      u"DM_DISPLAYFIXEDOUTPUT",
};
// A name's position is its bit number, so index 8, DM_COPIES, stands for 0x100. A name dropped
// from the middle would shift every later one, and the count check stops the build in that case.
static_assert(std::size(dm_field_names) == 30, "bits 0 to 29 are named");

}  // namespace

CYString DeviceCapabilitiesString(DWORD capability) {
    for (const Capability& c : capabilities)
        if (c.code == capability) return CYString(c.name);
    return CYString(u"Unknown capability");
}

// A null structure gives "Undefined", while one with no named bit set gives an empty text. A
// dmFields of 0x103 has bits 0, 1 and 8 set and gives "DM_ORIENTATION|DM_PAPERSIZE|DM_COPIES".
CYString DevmodeDmFieldString(const DEVMODEW* devmode) {
    if (devmode == nullptr) return CYString(u"Undefined");
    CYString r;
    int named = 0;
    for (size_t bit = 0; bit < std::size(dm_field_names); ++bit) {
        if ((devmode->dmFields >> bit & 1u) == 0) continue;
        if (named > 0) r += u'|';
        r += dm_field_names[bit];
        // Breaks the line after every eighth name written, counting the names and not the bits, so
        // the separator of a ninth name opens the next line.
        if (++named % 8 == 0) r += u'\n';
    }
    return r;
}

void debugDisplayExceptionMessage(void*, const std::exception*, const CYString&, const CYString&) {}
void debugDisplayExceptionMessage(void*, const std::exception*, const char*, const char*) {}

namespace {

// Where the bitmap goes: the place's top left relative to the window, and its size (the
// place's when stretched, else the bitmap's own).
bool place_of(HWND window, HBITMAP bitmap, HWND place, int stretch, RECT& at, BITMAP& info) {
    // Both rectangles are in screen coordinates, and subtracting the window's corner makes them
    // relative to its outer frame. With the window at (100, 100), a 40 by 20 place at (130, 150)
    // and a 16 by 16 bitmap, the target is (30, 50) to (46, 70), or to (70, 70) when stretched. A
    // false return may leave the outputs partly filled, so callers stop there.
    RECT w{}, p{};
    if (bitmap == nullptr || !GetWindowRect(window, &w) || !GetWindowRect(place, &p) ||
        GetObjectW(bitmap, int(sizeof info), &info) == 0)
        return false;
    at.left = p.left - w.left;
    at.top = p.top - w.top;
    at.right = at.left + (stretch != 0 ? p.right - p.left : info.bmWidth);
    at.bottom = at.top + (stretch != 0 ? p.bottom - p.top : info.bmHeight);
    return true;
}

}  // namespace

BOOL DrawTransparentBmp(HWND window, HBITMAP bitmap, HWND place, COLORREF transparent, int stretch) {
    RECT at{};
    BITMAP info{};
    if (!place_of(window, bitmap, place, stretch, at, info)) return 0;
    if (stretch == 0) return BpDrawTransparentBitmap(window, int(at.left), int(at.top), bitmap, transparent);
    // The unstretched call takes no target size, so stretching needs a resized bitmap first. That
    // copy belongs to this function and is deleted after drawing whether or not the drawing
    // worked; the caller's bitmap is left alone.
    HBITMAP sized = BpStretchBitmap(bitmap, int(at.right - at.left), int(at.bottom - at.top));
    if (sized == nullptr) return 0;
    const BOOL drawn = BpDrawTransparentBitmap(window, int(at.left), int(at.top), sized, transparent);
    DeleteObject(sized);
    return drawn;
}

BOOL DrawTransparentBmp(HDC dc, HWND window, HBITMAP bitmap, HWND place, COLORREF transparent, int stretch) {
    RECT at{};
    BITMAP info{};
    if (dc == nullptr || !place_of(window, bitmap, place, stretch, at, info)) return 0;
    // TransparentBlt copies from one device context to another, so the bitmap needs a temporary
    // memory context that matches the target. It must be deleted on every path after this point.
    HDC source = CreateCompatibleDC(dc);
    if (source == nullptr) return 0;
    // A bitmap the DC cannot take leaves it without a picture, and the copy fails.
    SelectObject(source, bitmap);
    // Scaling happens in this call: the source is the whole bitmap and the target the rectangle
    // from place_of, equal in size when nothing is stretched. The target counts from the window's
    // corner, so the given context must have its origin there for the picture to land on the
    // place.
    const BOOL drawn = TransparentBlt(dc, int(at.left), int(at.top), int(at.right - at.left), int(at.bottom - at.top),
                                      source, 0, 0, int(info.bmWidth), int(info.bmHeight), transparent);
    DeleteDC(source);
    return drawn;
}

}  // namespace OrvelUtilities
