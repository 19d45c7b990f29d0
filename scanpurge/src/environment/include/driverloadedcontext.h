// The process that hosts the library: DriverLoadedContext tells the print spooler from an
// ordinary application; RevertToPrinterSelfWrapper drops the spooler client's impersonation
// for a scope and takes it up again; ThreadTokenManager captures the calling thread's
// impersonation token and can put it back. Failures are reported by results; nothing
// throws. The token wrappers belong to the thread that made them.
#ifndef DRIVERLOADEDCONTEXT_H
#define DRIVERLOADEDCONTEXT_H

#include <cstdint>

#include "cystring.h"

class SCANPURGE_UTIL_API DriverLoadedContext {
public:
    enum ContextType : int32_t {
        UNKNOWN = 0,      // the process query failed
        APPLICATION = 1,
        SPOOLER = 2,
        SPLWOW64 = 3,     // the 64-bit print host: never detected, it counts as an application
    };

    DriverLoadedContext();
    virtual ~DriverLoadedContext();

    bool IsApplicationContext() const { return m_type == APPLICATION; }
    bool IsSpoolerContext() const { return m_type == SPOOLER; }
    bool IsUnknownContext() const { return m_type == UNKNOWN; }
    bool IsSplWow64() const { return false; }
    // "UNKNOWN", "APPLICATION", "SPOOLER" or "SPLWOW64" for the running process.
    static const WCHAR* GetContextNameForDebugSpew();

private:
    // The spooler when the program's file is spoolsv.exe in any case, else an application.
    ContextType GetDriverLoadedContext();

    ContextType m_type;
};

class SCANPURGE_UTIL_API RevertToPrinterSelfWrapper {
public:
    RevertToPrinterSelfWrapper();
    // Gives the client's impersonation back when it was removed.
    virtual ~RevertToPrinterSelfWrapper();
    virtual void Dump() const {}

    // Drops the client's impersonation, keeping its token: false when a token is held
    // already (the first is kept) or the thread impersonates nobody.
    bool RemoveImpersonationToken();
    // RemoveImpersonationToken inside the spooler; elsewhere false, calling nothing.
    bool RemoveImpersonationTokenOnlyIfInSpooler();
    // Impersonates the kept client again and forgets its token; false without one or when
    // the impersonation fails.
    bool RestoreImpersonationToken();

private:
    HANDLE m_hToken;
};

class SCANPURGE_UTIL_API ThreadTokenManager {
public:
    // Captures the calling thread's impersonation token, when it has one.
    ThreadTokenManager();
    virtual ~ThreadTokenManager();
    ThreadTokenManager(const ThreadTokenManager&) = delete;
    ThreadTokenManager& operator=(const ThreadTokenManager&) = delete;
    virtual void Dump() const {}

    // Puts the captured token on the calling thread; false when none was captured or the
    // system refused.
    bool SetThreadToken();

private:
    HANDLE m_hToken;
};

#endif
