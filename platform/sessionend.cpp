// The end of a session: the notice every program's window gets before a log-off, restart or
// power-off, and the call that asks for one, recorded for the machine since this layer
// never ends the host's session.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <strings.h>

#include "bpui.h"
#include "fileinfo.h"
#include "winpost.h"

namespace {

// Tells the open windows that the session is ending, and records requests to end it in a text
// file. BpNotifySessionEnd turns the kind into message flags and passes a Notice through
// EnumWindows to post_notice, which marks whether a post succeeded. ExitWindowsEx posts nothing:
// it checks the request and appends one line to the record.
struct Notice {
    LPARAM flags;
    bool any;
};

BOOL post_notice(HWND window, LPARAM parameter) {
    auto* n = reinterpret_cast<Notice*>(parameter);
    if (BpPostWindowMessage(window, WM_QUERYENDSESSION, 0, n->flags)) n->any = true;
    // Nonzero keeps EnumWindows going, so one window that cannot take the message does not stop
    // the rest.
    return 1;
}

const char* kind_name(UINT kind) {
    switch (kind) {
    case EWX_LOGOFF: return "logoff";
    case EWX_SHUTDOWN: return "shutdown";
    case EWX_REBOOT: return "reboot";
    case EWX_POWEROFF: return "poweroff";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

BOOL BpNotifySessionEnd(UINT kind) {
    Notice n{0, false};
    // EWX_FORCE is masked off first, so a forced restart matches EWX_REBOOT; a plain shutdown is
    // valid and keeps flags 0.
    switch (kind & ~UINT(EWX_FORCE)) {
    case EWX_LOGOFF: n.flags = LPARAM(ENDSESSION_LOGOFF); break;
    case EWX_REBOOT: n.flags = LPARAM(BP_ENDSESSION_RESTART); break;
    case EWX_POWEROFF: n.flags = LPARAM(BP_ENDSESSION_POWEROFF); break;
    case EWX_SHUTDOWN: break;
    default: return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    }
    if (briskplat::layer_folder("windows").empty()) return briskplat::fail(ERROR_PATH_NOT_FOUND), 0;
    EnumWindows(post_notice, reinterpret_cast<LPARAM>(&n));
    if (!n.any) return briskplat::fail(ERROR_FILE_NOT_FOUND), 0;
    return 1;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    const char* kind = kind_name(flags & ~UINT(EWX_FORCE));
    if (kind == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    const std::string folder = briskplat::layer_folder("");
    if (folder.empty()) return briskplat::fail(ERROR_PATH_NOT_FOUND), 0;
    if (strcasecmp(briskplat::machine_setting("sessionend").value_or("").c_str(), "refuse") == 0)
        return briskplat::fail(ERROR_ACCESS_DENIED), 0;
    mkdir(folder.c_str(), 0755);
    char line[96];
    std::snprintf(line, sizeof line, "%s flags 0x%x reason 0x%x\n", kind, flags, unsigned(reason));
    std::ofstream out(folder + "/sessionends", std::ios::app);
    // The flush brings out a failed open or write while it can still be returned.
    if (!(out << line).flush()) return briskplat::fail(ERROR_WRITE_FAULT), 0;
    return 1;
}

}  // extern "C"
