// The program's entry: WinMain's work on this platform. The command line is ignored, but
// for the request of its usage.
#include <cstdio>
#include <cstdlib>

#include "uninstaller.h"

int main(int argc, char** argv) {
    static const BpProgramUsage usage = {
        "scanpurge", "",
        "The uninstaller: removes the scan software of the models installed beside it, as their\n"
        "model files say, asking through its dialogs. It takes no arguments.\n",
        "scanpurge"};
    if (const int done = BpProgramStart(&usage, argc, argv); done >= 0) return done;
    // A program of the machine runs as its user; a running program's file is held open
    // without delete sharing, as the loader holds a running program's image.
    if (!BpTakeMachineUser()) {
        std::fprintf(stderr, "scanpurge: the machine names no user to run as (error %u)\n", unsigned(GetLastError()));
        return 1;
    }
    WCHAR own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    const HANDLE image = CreateFileW(own, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::atexit(UninstallerExitCleanup);
    if (InitializeUninstaller(nullptr) != 0) RunMainDialog();
    if (image != INVALID_HANDLE_VALUE) CloseHandle(image);
    return 0;
}
