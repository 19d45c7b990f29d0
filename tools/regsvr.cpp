// regsvr: registers or unregisters an in-process COM server, as the system's regsvr32
// does: loads the library by its full path and calls its DllRegisterServer (or, with -u,
// DllUnregisterServer). Runs as the machine's user (BRISKPLAT_MACHINE names the machine
// file, whose "accounts" and "user" lines give the user), whose hive rights decide.
//
//   regsvr [-u] LIBRARY
//
// Prints "<export> 0x<result>" and exits 0 when the result is a success, 1 when not, 2 for
// a usage error or a library that cannot be loaded or lacks the export.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bpcom.h"

int main(int argc, char** argv) {
    static const BpProgramUsage usage = {
        "regsvr", "[-u] LIBRARY",
        "Registers a COM server library (its DllRegisterServer) as the machine's user, or with -u\n"
        "unregisters it (DllUnregisterServer).\n",
        "regsvr lib/libdevpanel.so"};
    if (const int done = BpProgramStart(&usage, argc, argv); done >= 0) return done;
    const bool remove = argc == 3 && std::strcmp(argv[1], "-u") == 0;
    if (argc != 2 && !remove) {
        std::fprintf(stderr, "usage: regsvr [-u] LIBRARY\n");
        return 2;
    }
    if (!BpTakeMachineUser()) {
        std::fprintf(stderr, "regsvr: the machine names no user to run as (error %u)\n", unsigned(GetLastError()));
        return 1;
    }
    const char* path = argv[argc - 1];
    std::vector<WCHAR> wide(std::strlen(path) + 1);
    BpUtf8ToWide(path, wide.data(), wide.size());
    HMODULE library = LoadLibraryW(wide.data());
    if (library == nullptr) {
        std::fprintf(stderr, "regsvr: cannot load %s (error %u)\n", path, unsigned(GetLastError()));
        return 2;
    }
    const char* name = remove ? "DllUnregisterServer" : "DllRegisterServer";
    auto call = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(library, name));
    if (call == nullptr) {
        std::fprintf(stderr, "regsvr: %s has no %s\n", path, name);
        FreeLibrary(library);
        return 2;
    }
    const HRESULT hr = call();
    std::printf("%s 0x%08X\n", name, unsigned(hr));
    FreeLibrary(library);
    return SUCCEEDED(hr) ? 0 : 1;
}
