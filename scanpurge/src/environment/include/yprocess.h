// YProcess: starts programs and waits for them while the calling thread's window messages
// keep flowing, holds an access token of the current process, enables a privilege in a
// token, and finds a process's program, parent and owner.
//
// The spawn forms throw ExceptionProcessSpawnFailure (009:000) when the program cannot be
// started, CreateProcessToken ExceptionUserFailure (014:000), GetProcessOwner
// ExceptionProcessFailure (011:000); the waits and lookups report failure by their result.
// The program of a command line is its first argument as Windows splits it: an unquoted
// path with blanks is never tried by its shorter prefixes. An instance belongs to one thread.
#ifndef YPROCESS_H
#define YPROCESS_H

#include "bptokens.h"
#include "cystring.h"

class SCANPURGE_UTIL_API YProcess {
public:
    YProcess();
    // Closes the held token.
    virtual ~YProcess();
    YProcess(const YProcess&) = delete;
    YProcess& operator=(const YProcess&) = delete;

    // Closes a held token, then opens the current process's with the access asked (8:
    // query) and keeps it.
    HANDLE CreateProcessToken(unsigned long access);
    void CloseProcessToken();

    // The new process's handle (info's, which the caller closes); startup is accepted and
    // unused by the system underneath. The forms without records supply zeroed ones, and
    // close what the caller cannot reach but the process handle.
    HANDLE SpawnProcess(const CYString& commandLine, STARTUPINFOW* startup, PROCESS_INFORMATION* info,
                        unsigned long creationFlags);
    HANDLE SpawnProcess(const CYString& commandLine, STARTUPINFOW* startup, unsigned long creationFlags);
    HANDLE SpawnProcess(const CYString& commandLine, unsigned long creationFlags);
    // SpawnProcess, then waits for the program to be idle.
    HANDLE SpawnProcessSynchronized(const CYString& commandLine, STARTUPINFOW* startup, PROCESS_INFORMATION* info,
                                    unsigned long creationFlags);
    // Starts the program and waits for it to end: its exit code, 0 when the wait or the
    // code's query failed. The handles of info are closed.
    unsigned long SpawnProcessAndWait(const CYString& commandLine, STARTUPINFOW* startup, PROCESS_INFORMATION* info,
                                      unsigned long creationFlags);
    unsigned long SpawnProcessAndWait(const CYString& commandLine, STARTUPINFOW* startup, unsigned long creationFlags);
    unsigned long SpawnProcessAndWait(const CYString& commandLine, unsigned long creationFlags);

    // Waits in slices, dispatching the thread's messages between them; a quit message is
    // posted again and the wait goes on. True when the process ended, false when the wait
    // failed.
    bool WaitForProcess(HANDLE process, unsigned long sliceMs);
    bool WaitForProcess(HANDLE process) { return WaitForProcess(process, 100); }
    bool WaitForInputIdleProcess(HANDLE process, unsigned long sliceMs);
    bool WaitForInputIdleProcess(HANDLE process) { return WaitForInputIdleProcess(process, 100); }

    // The full path of the process's program; empty when it cannot be opened.
    CYString GetProcessExecutableName(unsigned long processId);
    // entry becomes the current process's snapshot entry: true when it was found with a
    // parent.
    bool GetParentPID(PROCESSENTRY32W& entry);
    // The account of the process's token, without its domain.
    CYString GetProcessOwner(HANDLE process);
    CYString GetProcessOwner() { return GetProcessOwner(GetCurrentProcess()); }

private:
    bool EnableTokenPrivilege(HANDLE token, const CYString& privilegeName, TOKEN_PRIVILEGES& previous);
    void PumpMessages(bool* quit);

    HANDLE m_hToken;
};

#endif
