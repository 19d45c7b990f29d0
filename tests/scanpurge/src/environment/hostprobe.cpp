// The probe the hosting tests run as a program of the fake machine, copied under the names
// that matter (SPOOLSV.EXE, splwow64.exe, rundll32.exe): it answers on its standard output,
// one "key value" line each.
//   context CLIENT_SID     the hosting context, the hive, and the impersonation of the
//                          client dropped and restored by a RevertToPrinterSelfWrapper
//   userstore CLIENT_SID   a User value stored for the client, in the hive of the context
//   nohang                 NoHangDebugMessageBox with an owner: caption, type and owner shown
//   parent                 YProcess::GetParentPID of this process
//   owner                  YProcess::GetProcessOwner()
//   wait FILE              runs until FILE exists
//   caller [focus] [ownforeground] [foreground PID] [describe PATH]
//                          the Application answers; with focus the thread first makes a
//                          window of its own, with foreground another program's window
//                          (its process id) takes the foreground; describe adds the
//                          description of PATH's version resource
//   mutex NAME ROUNDS      ROUNDS holds of the YMutex NAME: "held START END" in nanoseconds
//                          of the monotonic clock
// The machine file's "user" line is the process's identity (and, at start, the thread's).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application.h"
#include "bpcontrols.h"
#include "bpui.h"
#include "bptokens.h"
#include "contextutilities.h"
#include "driverloadedcontext.h"
#include "orvelexception.h"
#include "user.h"
#include "ydatetime.h"
#include "ymutex.h"
#include "yprocess.h"

namespace {

std::string u8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

std::u16string wide(const char* s) {
    std::u16string out(BpUtf8ToWide(s, nullptr, 0), u'\0');
    BpUtf8ToWide(s, out.data(), out.size() + 1);
    return out;
}

std::string identity() {
    WCHAR sid[256];
    DWORD len = 256;
    return BpGetThreadIdentity(sid, &len) ? u8(sid) : std::string("none");
}

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int context(const char* client) {
    std::printf("context %s\n", u8(DriverLoadedContext::GetContextNameForDebugSpew()).c_str());
    const HKEY hive = OrvelUtilities::GetRegistryHiveByContext();
    std::printf("hive %s\n", hive == HKEY_LOCAL_MACHINE ? "HKLM" : hive == HKEY_CURRENT_USER ? "HKCU" : "?");
    if (!BpSetThreadIdentity(wide(client).c_str())) return 2;  // the spooler works for its client
    {
        RevertToPrinterSelfWrapper wrapper;
        std::printf("removed %d\n", int(wrapper.RemoveImpersonationTokenOnlyIfInSpooler()));
        std::printf("during %s\n", identity().c_str());
        std::printf("again %d\n", int(wrapper.RemoveImpersonationTokenOnlyIfInSpooler()));
    }
    std::printf("after %s\n", identity().c_str());
    return 0;
}

int userstore(const char* client) {
    if (!BpSetThreadIdentity(wide(client).c_str())) return 2;
    try {
        User().StoreUserDataStringInRegistry(CYString(u"Spooled"), CYString(u"Name"), false, CYString(u"x"), true);
        std::printf("stored 1\n");
    } catch (const OrvelException& e) {
        std::printf("error %s\n", u8(e.GetExceptionIdentifierForUserDisplay()).c_str());
    }
    std::printf("after %s\n", identity().c_str());
    return 0;
}

int nohang() {
    const HWND owner = reinterpret_cast<HWND>(uintptr_t(0x1234));
    OrvelUtilities::NoHangDebugMessageBox(owner, u"Something to say", u"Orvel Debug", MB_ICONINFORMATION);
    WCHAR text[256], caption[256];
    UINT type = 0;
    if (!BpMessageBoxShown(0, text, 256, caption, 256, &type)) return 2;
    std::printf("noninteractive %d\n", int(OrvelUtilities::MayBeANonInteractiveProcess()));
    std::printf("caption %s\n", u8(caption).c_str());
    std::printf("type 0x%08x\n", type);
    std::printf("owner %p\n", static_cast<void*>(BpMessageBoxOwner(0)));
    return 0;
}

int parent() {
    PROCESSENTRY32W entry{};
    YProcess p;
    const bool found = p.GetParentPID(entry);
    std::printf("found %d\nself %lu\nparent %lu\n", int(found), static_cast<unsigned long>(entry.th32ProcessID),
                static_cast<unsigned long>(entry.th32ParentProcessID));
    // procps' answer, asked while this process still runs.
    char command[64];
    std::snprintf(command, sizeof command, "ps -o ppid= -p %ld", long(getpid()));
    char line[64] = {};
    if (FILE* ps = popen(command, "r")) {
        if (std::fgets(line, sizeof line, ps) == nullptr) line[0] = 0;
        pclose(ps);
    }
    std::printf("ps %ld\n", std::strtol(line, nullptr, 10));
    return 0;
}

int owner() {
    try {
        std::printf("owner %s\n", u8(YProcess().GetProcessOwner()).c_str());
    } catch (const OrvelException& e) {
        std::printf("error %s\n", u8(e.GetExceptionIdentifierForUserDisplay()).c_str());
    }
    return 0;
}

int caller(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "focus") BpCreateLocalWindow(nullptr, nullptr, u"probe");
        if (option == "ownforeground") SetForegroundWindow(BpCreateLocalWindow(nullptr, nullptr, u"probe"));
        if (option == "foreground" && i + 1 < argc)
            SetForegroundWindow(reinterpret_cast<HWND>(uintptr_t(std::strtoul(argv[++i], nullptr, 10))));
    }
    const Application a;
    std::printf("path %s\n", u8(a.GetCallingApplicationPathAndFilename()).c_str());
    std::printf("ordll %s\n", u8(a.GetCallingApplicationOrDllPathAndFilename()).c_str());
    std::printf("file %s\n", u8(a.GetCallingApplicationFilename()).c_str());
    std::printf("bare %s\n", u8(a.GetCallingApplicationFilenameWithoutExtensionOrSpaces()).c_str());
    std::printf("version %s\n", u8(a.GetCallingApplicationOrDllVersionString()).c_str());
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "describe") == 0) try {
                std::printf("description %s\n", u8(a.GetCallingApplicationDescription(CYString(wide(argv[i + 1]).c_str()))).c_str());
            } catch (const OrvelException& e) {
                std::printf("error %s\n", u8(e.GetExceptionIdentifierForUserDisplay()).c_str());
            }
    return 0;
}

// Runs until the file exists (the test's signal to end).
int wait_for(const char* file) {
    while (access(file, F_OK) != 0) {
        timespec t{0, 1000000};
        nanosleep(&t, nullptr);
    }
    return 0;
}

int mutex(const char* name, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        YMutex m(CYString(wide(name).c_str()));
        if (const unsigned long r = m.Wait(INFINITE); r != WAIT_OBJECT_0) {
            std::fprintf(stderr, "round %d: wait gave %lu, error %lu\n", i, r, static_cast<unsigned long>(GetLastError()));
            return 2;
        }
        const long long start = now_ns();
        // Held for a while, so that an overlap would show.
        while (now_ns() - start < 200000) {
        }
        const long long end = now_ns();
        std::printf("held %lld %lld\n", start, end);
    }  // each round's object lets go as it is destroyed
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    BpTakeMachineUser();
    if (argc < 2) return 2;
    const std::string what = argv[1];
    if (what == "context" && argc == 3) return context(argv[2]);
    if (what == "nohang") return nohang();
    if (what == "userstore" && argc == 3) return userstore(argv[2]);
    if (what == "parent") return parent();
    if (what == "owner") return owner();
    if (what == "caller") return caller(argc, argv);
    if (what == "wait" && argc == 3) return wait_for(argv[2]);
    if (what == "mutex" && argc == 4) return mutex(argv[2], std::atoi(argv[3]));
    return 2;
}
