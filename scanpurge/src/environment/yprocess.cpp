// Processes: spawning and waiting with the thread's messages pumped, the current process's
// token, a privilege enabled in a token, and a process's program, parent and owner.
#include "yprocess.h"

#include <vector>

#include "bpui.h"
#include "orvelexception.h"

namespace {

// Wraps Windows process calls for a thread that must keep its message queue served. The spawning
// overloads funnel into one CreateProcessW call, and those that wait poll the new process in short
// slices, pumping messages whenever a slice runs out. The object itself holds at most one token of
// the current process, closed on replacement or destruction. The remaining queries open the
// handles they need and release them before returning. Failures to spawn, to open a token or to
// read an owner throw; the other queries report failure through false or an empty string.
const char* const source_file = "src/environment/yprocess";

// The default argument takes __builtin_LINE() at the call, so the exception carries the caller's
// line rather than this one. Being noreturn, it lets callers carry on without a return after it.
template <class Leaf>
[[noreturn]] void failure(const char* leaf, const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<Leaf>(leaf, CYString(), source_file, line, CYString(method), DebugMessageCategories(u"errors"));
}

// Closes a token on every way out.
class TokenHandle {
public:
    // Copying is deleted because two copies would close the same handle twice. close() clears the
    // handle, so the destructor does nothing after an explicit close. out() hands over the raw
    // slot without closing what is in it, so use it only while the handle is null.
    TokenHandle() = default;
    ~TokenHandle() { close(); }
    TokenHandle(const TokenHandle&) = delete;
    TokenHandle& operator=(const TokenHandle&) = delete;
    HANDLE* out() { return &h_; }
    HANDLE get() const { return h_; }
    void close() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace

YProcess::YProcess() : m_hToken(nullptr) {}

YProcess::~YProcess() { CloseProcessToken(); }

// The previous token is closed first, so a handle returned by an earlier call becomes invalid
// here. The object keeps ownership of the new one: callers use it but must not close it.
HANDLE YProcess::CreateProcessToken(unsigned long access) {
    CloseProcessToken();
    if (!OpenProcessToken(GetCurrentProcess(), DWORD(access), &m_hToken)) {
        // Keeps the destructor from closing a handle that was never opened.
        m_hToken = nullptr;
        failure<ExceptionUserFailure>("ExceptionUserFailure", u"YProcess::CreateProcessToken");
    }
    return m_hToken;
}

void YProcess::CloseProcessToken() {
    if (m_hToken != nullptr) CloseHandle(m_hToken);
    m_hToken = nullptr;
}

// The returned handle is the same one stored in info->hProcess, so it must be closed once, through
// either name. A failed start throws, so a caller that gets a result has a started process.
HANDLE YProcess::SpawnProcess(const CYString& commandLine, STARTUPINFOW*, PROCESS_INFORMATION* info,
                              unsigned long) {
    // The system takes no start-up record or creation flags; the caller's environment and
    // current folder go to the program.
    PROCESS_INFORMATION own{};
    PROCESS_INFORMATION* out = info != nullptr ? info : &own;
    if (!CreateProcessW(nullptr, commandLine, nullptr, out))
        failure<ExceptionProcessSpawnFailure>("ExceptionProcessSpawnFailure", u"YProcess::SpawnProcess");
    return out->hProcess;
}

HANDLE YProcess::SpawnProcess(const CYString& commandLine, STARTUPINFOW* startup, unsigned long creationFlags) {
    PROCESS_INFORMATION info{};
    return SpawnProcess(commandLine, startup, &info, creationFlags);
}

HANDLE YProcess::SpawnProcess(const CYString& commandLine, unsigned long creationFlags) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return SpawnProcess(commandLine, &startup, creationFlags);
}

// Waits until the program is ready for input before returning. The result of that wait is ignored
// on purpose of flow: a program without a message queue makes it fail at once, yet the process is
// running and its handle is still returned.
HANDLE YProcess::SpawnProcessSynchronized(const CYString& commandLine, STARTUPINFOW* startup,
                                          PROCESS_INFORMATION* info, unsigned long creationFlags) {
    const HANDLE process = SpawnProcess(commandLine, startup, info, creationFlags);
    WaitForInputIdleProcess(process, 100);
    return process;
}

// The exit code is read before the handles are closed, since it is fetched through the process
// handle. A caller's info comes back with both handles null and only the ids usable. Zero is
// returned both for a program that exits with 0 and when the wait or the reading of the code
// fails.
unsigned long YProcess::SpawnProcessAndWait(const CYString& commandLine, STARTUPINFOW* startup,
                                            PROCESS_INFORMATION* info, unsigned long creationFlags) {
    PROCESS_INFORMATION own{};
    PROCESS_INFORMATION* out = info != nullptr ? info : &own;
    const HANDLE process = SpawnProcessSynchronized(commandLine, startup, out, creationFlags);
    DWORD code = 0;
    if (WaitForProcess(process, 100) && !GetExitCodeProcess(process, &code)) code = 0;
    if (out->hProcess != nullptr) CloseHandle(out->hProcess);
    if (out->hThread != nullptr) CloseHandle(out->hThread);
    out->hProcess = out->hThread = nullptr;
    return code;
}

unsigned long YProcess::SpawnProcessAndWait(const CYString& commandLine, STARTUPINFOW* startup,
                                            unsigned long creationFlags) {
    PROCESS_INFORMATION info{};
    return SpawnProcessAndWait(commandLine, startup, &info, creationFlags);
}

unsigned long YProcess::SpawnProcessAndWait(const CYString& commandLine, unsigned long creationFlags) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return SpawnProcessAndWait(commandLine, &startup, creationFlags);
}

// Dispatches what the queue holds; a quit is posted again (for the thread's own loop) and
// ends the pumping, so that the wait resumes instead of taking it back at once.
void YProcess::PumpMessages(bool* quit) {
    MSG msg{};
    // Peeking without removal keeps GetMessageW from blocking: it is called only when a message is
    // already there. It returns zero for a quit, whose code is passed on, so a quit with code 3 is
    // posted again with 3.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            PostQuitMessage(int(msg.wParam));
            if (quit != nullptr) *quit = true;
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// There is no overall time limit: the loop ends when the process does or the wait fails. sliceMs
// only sets how often messages are served, so with 100 a message may sit for about 100 ms.
// INFINITE would never time out and so never pump.
bool YProcess::WaitForProcess(HANDLE process, unsigned long sliceMs) {
    for (;;) {
        const DWORD r = WaitForSingleObject(process, DWORD(sliceMs));
        if (r == WAIT_OBJECT_0) return true;
        if (r == WAIT_FAILED) return false;
        if (r == WAIT_TIMEOUT) PumpMessages(nullptr);
    }
}

// Same slicing as WaitForProcess, but for the program's first idle moment. True means that it
// became idle; false means that the wait failed, as it does for console programs.
bool YProcess::WaitForInputIdleProcess(HANDLE process, unsigned long sliceMs) {
    for (;;) {
        const DWORD r = WaitForInputIdle(process, DWORD(sliceMs));
        if (r == WAIT_TIMEOUT) {
            PumpMessages(nullptr);
            continue;
        }
        return r != WAIT_FAILED;
    }
}

// The token must be open for both adjusting and querying, because the former state is requested
// too. That state lands in previous, which has room for the single privilege changed here and can
// be used to restore it.
bool YProcess::EnableTokenPrivilege(HANDLE token, const CYString& privilegeName, TOKEN_PRIVILEGES& previous) {
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, privilegeName, &wanted.Privileges[0].Luid)) return false;
    DWORD needed = 0;
    if (!AdjustTokenPrivileges(token, 0, &wanted, sizeof previous, &previous, &needed)) return false;
    // AdjustTokenPrivileges reports success even when the token does not hold the privilege; only
    // the last error tells. No other system call may come between the two.
    return GetLastError() != ERROR_NOT_ALL_ASSIGNED;
}

// Gives the full path of the program, not just its file name. An unopenable process yields an
// empty string, and so does a failed path query, because the buffer starts zeroed.
CYString YProcess::GetProcessExecutableName(unsigned long processId) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, 0, DWORD(processId));
    if (process == nullptr) return CYString();
    WCHAR name[259] = {};
    GetModuleFileNameExW(process, nullptr, name, 259);
    CloseHandle(process);
    return CYString(name);
}

// On success entry describes the current process itself, and the parent's id is in its
// th32ParentProcessID. On false, entry may hold some other process from the walk, so its contents
// must not be used.
bool YProcess::GetParentPID(PROCESSENTRY32W& entry) {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExW(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) return false;
    WCHAR system[MAX_PATH];
    if (GetSystemDirectoryW(system, MAX_PATH) == 0) return false;
    // The system directory comes back without a closing backslash, so one is added; the full path
    // avoids the library search order.
    const CYString path = CYString(system) + u"\\Kernel32.DLL";
    const HMODULE kernel = LoadLibraryW(path);
    if (kernel == nullptr) return false;
    using Snapshot = HANDLE (*)(DWORD, DWORD);
    using Walk = BOOL (*)(HANDLE, PROCESSENTRY32W*);
    const auto snapshot = reinterpret_cast<Snapshot>(GetProcAddress(kernel, "CreateToolhelp32Snapshot"));
    const auto first = reinterpret_cast<Walk>(GetProcAddress(kernel, "Process32FirstW"));
    const auto next = reinterpret_cast<Walk>(GetProcAddress(kernel, "Process32NextW"));
    bool found = false;
    if (snapshot != nullptr && first != nullptr && next != nullptr) {
        const HANDLE s = snapshot(TH32CS_SNAPPROCESS, 0);
        if (s != INVALID_HANDLE_VALUE) {
            const DWORD me = GetCurrentProcessId();
            // The walk functions require dwSize to be set beforehand, hence again before each next
            // step.
            entry.dwSize = sizeof(PROCESSENTRY32W);
            for (BOOL more = first(s, &entry); more; more = next(s, &entry)) {
                if (entry.th32ProcessID == me) {
                    // A parent id of 0 counts as not found, although the process's own entry was
                    // reached.
                    found = entry.th32ParentProcessID != 0;
                    break;
                }
                entry.dwSize = sizeof(PROCESSENTRY32W);
            }
            CloseHandle(s);
        }
    }
    FreeLibrary(kernel);
    return found;
}

// Returns the account name alone: for SERVER\operator the result is "operator". The first token is
// closed at the end of its block, and a second is opened with query rights only. Both close
// themselves when a failure throws.
CYString YProcess::GetProcessOwner(HANDLE process) {
    const WCHAR* const method = u"YProcess::GetProcessOwner";
    {
        TokenHandle adjust;
        if (!OpenProcessToken(process, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, adjust.out()))
            failure<ExceptionProcessFailure>("ExceptionProcessFailure", method);
        TOKEN_PRIVILEGES previous{};
        EnableTokenPrivilege(adjust.get(), CYString(u"SeTcbPrivilege"), previous);  // not needed to read the owner
    }
    TokenHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.out()))
        failure<ExceptionProcessFailure>("ExceptionProcessFailure", method);
    DWORD bytes = 0;
    // With no buffer the call is expected to fail and report the size needed; success or any other
    // error is treated as a failure.
    if (GetTokenInformation(token.get(), TokenUser, nullptr, 0, &bytes) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        failure<ExceptionProcessFailure>("ExceptionProcessFailure", method);
    std::vector<unsigned char> user(bytes);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), bytes, &bytes))
        failure<ExceptionProcessFailure>("ExceptionProcessFailure", method);
    // The SID lies inside the user buffer, so that vector must live until the last lookup is done.
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    DWORD name_len = 0, domain_len = 0;
    SID_NAME_USE use{};
    // The same size probe for two strings. The lengths include the terminating null, so the
    // vectors need no extra element.
    if (LookupAccountSidW(sid, nullptr, &name_len, nullptr, &domain_len, &use) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || name_len == 0 || domain_len == 0)
        failure<ExceptionProcessFailure>("ExceptionProcessFailure", method);
    std::vector<WCHAR> name(name_len), domain(domain_len);
    if (!LookupAccountSidW(sid, name.data(), &name_len, domain.data(), &domain_len, &use))
        failure<ExceptionProcessFailure>("ExceptionProcessFailure", method);
    return CYString(name.data());
}
