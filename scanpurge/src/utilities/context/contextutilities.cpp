// The utility functions that answer by the hosting process: the hive of per-user data,
// whether the process may be invisible, and the message box that cannot hang it.
#include "contextutilities.h"

#include "bptokens.h"
#include "driverloadedcontext.h"
#include "operatingsystem.h"
#include "orvelexception.h"

namespace OrvelUtilities {

HKEY GetRegistryHiveByContext() {
    return DriverLoadedContext().IsSpoolerContext() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

bool MayBeANonInteractiveProcess() {
    DWORD session = 0;
    const bool known = ProcessIdToSessionId(GetCurrentProcessId(), &session) != 0;
    // From Windows 6.0 on, services have session 0 to themselves.
    if (OperatingSystem::IsOsVersionGreaterThanOrEqual(6, 0) && (!known || session == 0)) return true;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
    return (flags.dwFlags & WSF_VISIBLE) == 0;
}

int NoHangDebugMessageBox(HWND owner, const WCHAR* text, const WCHAR* caption, unsigned int type) {
    CYString program;
    try {
        program = OperatingSystem().GetNameOfModule(nullptr, false);
    } catch (const OrvelException&) {
        // no program name: the caption names none
    }
    const WCHAR* const title = caption != nullptr ? caption : u"";
    if (MayBeANonInteractiveProcess())
        return MessageBoxW(nullptr, text,
                           formatString(u"%s (Non-Interactive Process: %s)", title, static_cast<const WCHAR*>(program)),
                           type | MB_SERVICE_NOTIFICATION | MB_SETFOREGROUND);
    return MessageBoxW(owner, text, formatString(u"%s (Process: %s)", title, static_cast<const WCHAR*>(program)), type);
}

}  // namespace OrvelUtilities
