// The utility functions that answer by the process hosting the code: the registry hive of
// per-user data, whether the process may be invisible to its user, and a message box that
// cannot hang such a process. None throws; they keep no state.
#ifndef CONTEXTUTILITIES_H
#define CONTEXTUTILITIES_H

#include "bpcontrols.h"
#include "cystring.h"

#define MB_SETFOREGROUND 0x00010000u
#define MB_SERVICE_NOTIFICATION 0x00200000u

namespace OrvelUtilities {

// HKEY_LOCAL_MACHINE inside the print spooler, HKEY_CURRENT_USER elsewhere.
SCANPURGE_UTIL_API HKEY GetRegistryHiveByContext();
// True for a process in session 0 (or whose session cannot be read) on Windows 6.0 and
// later; before, unless its window station is visible (or its flags cannot be read).
SCANPURGE_UTIL_API bool MayBeANonInteractiveProcess();
// MessageBoxW under the caption "<caption> (Process: <program>)"; for a process that may be
// non-interactive "<caption> (Non-Interactive Process: <program>)", without the owner and
// with MB_SERVICE_NOTIFICATION | MB_SETFOREGROUND added to type, so that the box shows on
// the interactive desktop. The box's result.
SCANPURGE_UTIL_API int NoHangDebugMessageBox(HWND owner, const WCHAR* text, const WCHAR* caption, unsigned int type);

}  // namespace OrvelUtilities

#endif
