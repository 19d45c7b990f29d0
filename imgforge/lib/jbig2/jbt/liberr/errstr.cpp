// The JBIG2 library's result texts (Jbt_getErrStr), the reporting convention every family
// follows, and the printers that turn a report into text (Jbt_fileErrPrinter,
// Jbt_strErrPrinter, Jbt_safeStrErrPrinter, Jbt_w32ErrPrinter, Jbt_voidAssertPrinter).
//
// The texts stand in one table per code range, each range dense from its first code, so a
// lookup is a bounds test and an index. Codes 12000-12999 carry a C runtime error number.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "../jbt_internal.h"
#include "sysmsg.h"

namespace imgforge::jbt {
namespace {

// Turns numeric result codes into texts and passes them to a caller's printer. Library code calls
// report, which looks the text up with Jbt_getErrStr, or report_text, which brings its own text;
// both hand the result to the printer held in the state's reporter and return the code unchanged.
// The file, string and bounded string printers share one signature and differ in what their data
// pointer refers to. All of them build the level prefix with format_prefix. The tables are
// constant, so the only storage that changes here is the per-thread buffer in errno_text.
constexpr const char* invalid_code = "Invalid error code";
// Holds the place of a code that has no text of its own, so that the rows after it keep their
// index. Codes 3 to 5 and the whole 4000 table use it.
constexpr const char* bummer = "Internal error encountered, bummer";

// The position in the table is the code, so a new text may only go at the end: "Buffer overflow"
// is code 7 because seven rows stand before it. The last row is 37, and 38 to 99 give the invalid
// text.
constexpr const char* general_rows[] = {
    "No error", "Unable to allocate memory", "Invalid parameter", bummer, bummer, bummer,
    "Function is not implemented", "Buffer overflow",
    "Operator does not support images with this number of bits/pixel",
    "Angle parameter is larger in absolute value than operator can handle",
    "No on pixels in this source word", "Two objects should have been the same length",
    "Internal error", "Client's callback routine returned error",
    "Yield procedure signaled abort", "Error during decode", "Image is too wide",
    "Out of bounds error", "Error during read", "Error during write",
    "Reading/scanning early end found", "No image data found", "Illegal type",
    "Error during seek", "Illegal version", "Error during de/compression", "Bad file length",
    "Couldn't open data pipe", "Bytes per line not a multiple of 4",
    "Multiple image planes not supported", "Type not supported",
    "Desired number of tiles not supported", "Desired de/compression type not supported",
    "Desired frame size not supported", "Desired number of channels not supported",
    "Dimensions required to be equal", "Depths required to be equal",
    "Channels required to be equal"};

// Starts at code 100, so 118 is index 18, "Unexpected NULL pointer". Several texts also occur in
// the general table under other codes, so a text does not identify its code.
constexpr const char* wrapper_rows[] = {
    "Out of bounds error", "No image data found", "Illegal type", "Illegal version",
    "Bytes per line not a multiple of 4", "Multiple image planes not supported",
    "Type not supported", "Error during de/compression",
    "Desired de/compression type not supported", "Desired frame size not supported",
    "Desired number of channels not supported", "Channels required to be equal",
    "Image Dimensions are incorrect", "Dimensions required to be equal",
    "Regression test failed", "Illegal reduction factor",
    "Image dimensions not correct ratio", "Desired expansion not supported",
    "Unexpected NULL pointer", "Fixed-length array is full", "Expected NULL pointer",
    "Pointer to pIPWState was NULL", "Pointer to pIPState was NULL"};

constexpr const char* raster_rows[] = {
    "PIXR: Incorrect byte order", "PIXR: Depth not supported",
    "PIXR: Wrong number of channels", "PIXR: NULL PIXR", "PIXR: Framed image required",
    "PIXR: Resolution not set", "PIXR: Invalid colormap"};

constexpr const char* file_rows[] = {
    "Error during read", "Error during write", "Error during seek", "Bad file length",
    "Couldn't open data pipe", "Reading/scanning early end found",
    "Desired number of tiles not supported", "File is not CCITT Group 4",
    "TIFF strip not filled"};

// Row 0 is itself an error text, so code 3000 gives the prefixed "Invalid error code", while a
// code past the last row, 3035, gives the plain one from row_of.
constexpr const char* glyph_rows[] = {
    "Dotweave: Invalid error code",
    "Dotweave: Unable to find center of glyph",
    "Dotweave: Unable to find direction of glyph",
    "Dotweave: Not enough glyphs horizontally",
    "Dotweave: Not enough glyphs vertically",
    "Dotweave: Expected glyph not found",
    "Dotweave: Expected glyph rectangle not found",
    "Dotweave: Unable to read data file",
    "Dotweave: Data file corrupted",
    "Dotweave: Insufficient synchronization bits found",
    "Dotweave: Rotation angle too large",
    "Dotweave: CRC incorrect",
    "Dotweave: Decode failed",
    "Dotweave: Unable to find vertical synch",
    "Dotweave: Containing rectangle too small",
    "Dotweave: Image too small",
    "Dotweave: Image rotated 90 degrees",
    "Dotweave: Image rotated 180 degrees",
    "Dotweave: Image rotated 270 degrees",
    "Dotweave: Rectangle supplied not found",
    "Dotweave: Invalid layout handle",
    "Dotweave: Invalid region handle",
    "Dotweave: invalid ECC level",
    "Dotweave: Occlusion already specified",
    "Dotweave: Occlusion size too small",
    "Dotweave: Occlusion spans rectangle",
    "Dotweave: Required rectangle larger than given dimensions",
    "Dotweave: Desired alignment not supported",
    "Dotweave: Required rectangle too large",
    "Dotweave: Client allocation region handle too small",
    "Dotweave: Invalid byte count",
    "Dotweave: Invalid glyph size",
    "Dotweave: Too many occlusions",
    "Dotweave: Occlusion not found",
    "Dotweave: Multiple non-contiguous regions in glyph",
    "Dotweave: Illegal glyph block dimensions"};

// Five rows with one shared text: 4000 to 4004 count as known codes and 4005 already as invalid.
constexpr const char* strel_rows[] = {bummer, bummer, bummer, bummer, bummer};

constexpr const char* search_rows[] = {"Nothing found", "Not enough points"};

constexpr const char* rect_rows[] = {"Invalid rectangle count"};

// The reduction texts behind the 7000 row; the table gives no code that reaches them.
[[maybe_unused]] constexpr const char* reduction_rows[] = {
    invalid_code, "Bad reduction factor", "Bad reduction", "Invalid resolution",
    "Reduction not supported", "Wrong dimensions specified", "Too much data"};

// Row 2 is the level that ipw_message in state.cpp reports under, so moving the rows would change
// the text of raster core messages.
constexpr const char* own_rows[] = {
    "File not found",
    "Internal buffer overflow",
    "Error within Voveru",
    "Jbt assert failure",
    "Invalid command line",
    "Insufficient Memory",
    "Zedud! Internal consistency check failure",
    "ADT:  Null stack requested",
    "ADT:  Smaller stack requested",
    "ScanColor:  x and y resolutions differ;  can't scale background.",
    "ScanColor:  Call outside of initialization stage.",
    "ScanColor:  Call outside of find text stage.",
    "Jpeg6b : Corrupt input data. ",
    "Jpeg6b : Out of Memory error. ",
    "Jpeg6b : Not a JPEG file at all.",
    "Jpeg6b : File IO Error. ",
    "TIFF-FX dictionary limit of 5 has been reached"};

// The TIFF library's rows: sparse, so a null entry is a code without text.
constexpr const char* tiff_rows[] = {
    "Qif: No error", "Qif: Unable to allocate memory", "Qif: Invalid parameter", nullptr,
    nullptr, nullptr, "Qif: Unsupported feature", "Qif: Buffer overflow", nullptr, nullptr,
    nullptr, nullptr, "Qif: Internal Error", nullptr, "Qif: Client requested abort", nullptr,
    nullptr, nullptr, "Qif: 0-page TIFF", "Qif: File does not comform to TIFF",
    "Qif: File does not comform to QIFF", "Qif: Function called out-of-sequence",
    "Qif: File not opened in BINARY/READ/WRITE", "Qif: File format/data is corrupted"};

// The TIFF library's file texts stored for 13000-13003; those codes give "Win32 error".
[[maybe_unused]] constexpr const char* tiff_io_rows[] = {
    "Qif: Error reading", "Qif: Error writing", "Qif: Error seeking",
    "Qif: Error seeking to EOF"};

// N is taken from the array, so a table can grow without a second place to edit.
template <std::size_t N>
const char* row_of(const char* const (&rows)[N], int code, int first) {
    // A code below first would wrap to a huge unsigned value, so the one test against N covers
    // both ends. With first 11000, code 11006 gives index 6, and 11003 finds a null entry and
    // falls back to the invalid text.
    unsigned i = static_cast<unsigned>(code - first);
    if (i >= N || rows[i] == nullptr) return invalid_code;
    return rows[i];
}

// The returned pointer has to be used, not the buffer, since a known number leaves the buffer
// unwritten. The text of an unknown number lasts until the same thread looks up another unknown
// one.
const char* errno_text(int number) {
    // GNU strerror_r gives a constant text for a known number and writes the unknown ones
    // into the buffer, which is the thread's own so no caller sees another's text.
    thread_local char buffer[128];
    return strerror_r(number, buffer, sizeof buffer);
}

// Formats the prefix of a level into out (at most size bytes with the NUL).
int format_prefix(char* out, std::size_t size, int level) {
    if (level == JBT_LEVEL_REPORT) return std::snprintf(out, size, "Report -- ");
    if (level == JBT_LEVEL_WARNING) return std::snprintf(out, size, "Warning -- ");
    // The return value is the full length even when the text was cut to size. The longest prefix,
    // for the lowest int, has 21 characters, so a 32-byte buffer holds every level.
    return std::snprintf(out, size, "Error %d -- ", level);
}

}  // namespace

// Returns the code so that a caller can report and leave in one statement. The looked-up text is
// passed as the format itself, so a table text must contain no percent sign.
JbtResult report(const JbtState* st, JbtResult code) {
    if (st && st->reporter && st->reporter->printer)
        st->reporter->printer(st->reporter->data, code, Jbt_getErrStr(code));
    return code;
}

// Here the text goes through "%s", because it may come from outside the tables and contain percent
// signs. The level given to the printer can differ from the code returned.
JbtResult report_text(const JbtState* st, int level, const char* text, JbtResult code) {
    if (st && st->reporter && st->reporter->printer)
        st->reporter->printer(st->reporter->data, level, "%s", text);
    return code;
}

}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

// The tests run upward, so each needs only its upper limit. Gaps inside a range are settled by
// row_of, and the result is not null for any code the tables serve.
const char* Jbt_getErrStr(int code) {
    if (code < 0) return code == -1 ? "Undefined error" : invalid_code;
    if (code < 100) return row_of(general_rows, code, 0);
    if (code < 1000) return row_of(wrapper_rows, code, 100);
    if (code < 2000) return row_of(raster_rows, code, 1000);
    if (code < 3000) return row_of(file_rows, code, 2000);
    if (code < 4000) return row_of(glyph_rows, code, 3000);
    if (code < 5000) return row_of(strel_rows, code, 4000);
    if (code < 6000) return row_of(search_rows, code, 5000);
    if (code < 7000) return row_of(rect_rows, code, 6000);
    // 7000 to 9999 have no table in use, so the whole span is answered here, before the 10000
    // range.
    if (code < 10000) return invalid_code;
    if (code < 11000) return row_of(own_rows, code, 10000);
    if (code < 12000) return row_of(tiff_rows, code, 11000);
    // What remains after the base is the errno value: base plus 2 gives the system's text for
    // errno 2.
    if (code < 13000) return errno_text(code - JBT_ERR_ERRNO_BASE);
    if (code < 14000) return "Win32 error";
    return invalid_code;
}

// Writes prefix, text and newline as separate calls, so output from several threads to one stream
// can interleave. A null format still gives the prefix and the newline.
void Jbt_fileErrPrinter(void* file, int level, const char* format, ...) {
    auto* f = static_cast<std::FILE*>(file);
    if (!f) return;
    char prefix[32];
    format_prefix(prefix, sizeof prefix, level);
    std::fputs(prefix, f);
    if (format) {
        va_list ap;
        va_start(ap, format);
        std::vfprintf(f, format, ap);
        va_end(ap);
    }
    std::fputs("\n", f);
}

// Adds no newline, unlike the file printer. The message starts at out + n, over the prefix's NUL;
// with a null format the prefix stands alone.
void Jbt_strErrPrinter(void* text, int level, const char* format, ...) {
    auto* out = static_cast<char*>(text);
    if (!out) return;
    // Unbounded by its interface: the caller's buffer holds the whole text.
    int n = format_prefix(out, 32, level);
    if (format) {
        va_list ap;
        va_start(ap, format);
        std::vsprintf(out + n, format, ap);
        va_end(ap);
    }
}

void Jbt_safeStrErrPrinter(void* buffer, int level, const char* format, ...) {
    auto* b = static_cast<JbtTextBuffer*>(buffer);
    // A capacity of 0 must stop here, because cap - 1 below would wrap around.
    if (!b || b->capacity == 0) return;
    // The text runs past the record's one declared byte: address it from the record.
    char* text = reinterpret_cast<char*>(b) + offsetof(JbtTextBuffer, text);
    std::size_t cap = b->capacity;
    int n = format_prefix(text, cap, level);
    if (n < 0) {
        text[0] = '\0';
        return;
    }
    std::size_t used = static_cast<std::size_t>(n);
    // A cut prefix still reports its full length, so this test also keeps cap - used from
    // wrapping. With capacity 16 and level 118 the prefix takes 13 bytes, leaving two characters
    // and the NUL; with capacity 12 the message is skipped and "Error 118 -" remains.
    if (used < cap - 1 && format) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text + used, cap - used, format, ap);
        va_end(ap);
    }
    // Ends the text even if vsnprintf fails after overwriting the prefix's NUL.
    text[cap - 1] = '\0';
}

void Jbt_w32ErrPrinter(JbtErrReporter* reporter, int code) {
    if (!reporter || !reporter->printer) return;
    // Codes outside the thousand from the base are dropped without any output.
    if (code < JBT_ERR_WIN32_BASE || code > JBT_ERR_WIN32_BASE + 999) return;
    // The string must live until the printer returns, since the printer reads its c_str. The
    // system text is empty here, so a printer shows just its prefix.
    std::string text = system_message_text(static_cast<std::uint32_t>(code - JBT_ERR_WIN32_BASE));
    reporter->printer(reporter->data, code, "%s", text.c_str());
}

void Jbt_voidAssertPrinter(const char* a, const char* b, int line, const char* c) {
    // The arguments are printed in the order a, line, b, c. Null strings become empty ones, as
    // "%s" must not be given a null pointer.
    std::fprintf(stderr, "Assert Failure, \"%s\", line %d, %s -- (%s)\n", a ? a : "", line,
                 b ? b : "", c ? c : "");
}

}  // extern "C"
