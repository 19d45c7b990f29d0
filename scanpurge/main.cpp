// The program's entry: WinMain's work on this platform. The command line is ignored.
#include <cstdlib>

#include "uninstaller.h"

int main() {
    // A program of the machine runs as its user; a running program's file is held open
    // without delete sharing, as the loader holds a running program's image.
    BpTakeMachineUser();
    WCHAR own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    const HANDLE image = CreateFileW(own, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::atexit(UninstallerExitCleanup);
    if (InitializeUninstaller(nullptr) != 0) RunMainDialog();
    if (image != INVALID_HANDLE_VALUE) CloseHandle(image);
    return 0;
}
