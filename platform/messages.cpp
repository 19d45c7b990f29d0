// The system's message texts of the Win32 errors the layer reports, as FormatMessageW
// from the system gives them.
#include <iterator>

#include "briskplat.h"

namespace {

// BpSystemMessage searches a fixed table for a code and copies out its text, returning the length,
// or 0 with the last error set when the code is not listed or the buffer is too small.
struct Message {
    DWORD code;
    const WCHAR* text;
};

// Each text ends with CRLF, which is part of the returned length. The search goes from the front
// and stops at the first match, so codes must stay unique.
constexpr Message messages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {18, u"There are no more files.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {234, u"More data is available.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1332, u"No mapping between account names and security IDs was done.\r\n"},
    {1337, u"The security ID structure is invalid.\r\n"},
};

}  // namespace

extern "C" {

DWORD BpSystemMessage(DWORD code, WCHAR* dst, DWORD cap) {
    for (const Message& m : messages) {
        if (m.code != code) continue;
        const size_t n = BpWcsLen(m.text);
        // n leaves out the terminator, so cap must be larger than n. "Access is denied." with its
        // CRLF is 19 units: cap 19 fails and cap 20 returns 19. Nothing is written on failure.
        if (dst == nullptr || cap <= n) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        BpWcsCopy(dst, cap, m.text);
        return DWORD(n);
    }
    // A separate error lets the caller tell an unlisted code from a small buffer, as both return
    // 0.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

}  // extern "C"
