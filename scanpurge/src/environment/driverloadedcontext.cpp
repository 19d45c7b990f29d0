// The hosting process and the print tokens: which process hosts the library, the spooler
// client's impersonation dropped and restored for a scope, and a thread token captured and
// put back.
#include "driverloadedcontext.h"

#include "bptokens.h"
#include "operatingsystem.h"
#include "orvelexception.h"

// ---- DriverLoadedContext -----------------------------------------------------------------

DriverLoadedContext::DriverLoadedContext() : m_type(UNKNOWN) { m_type = GetDriverLoadedContext(); }

DriverLoadedContext::~DriverLoadedContext() = default;

// Asks for the file name, without its path, of the module given as null, which stands for the
// running program. An empty name or a failed query gives UNKNOWN, so IsSpoolerContext is then
// false and the spooler-only revert does nothing.
DriverLoadedContext::ContextType DriverLoadedContext::GetDriverLoadedContext() {
    try {
        const OperatingSystem os;
        const CYString program = os.GetNameOfModule(nullptr, false);
        if (program.IsEmpty()) return UNKNOWN;
        return program.CompareNoCase(u"spoolsv.exe") == 0 ? SPOOLER : APPLICATION;
    } catch (const ExceptionOperatingSystemFailure&) {
        return UNKNOWN;
    }
}

const WCHAR* DriverLoadedContext::GetContextNameForDebugSpew() {
    switch (DriverLoadedContext().m_type) {
    case APPLICATION:
        return u"APPLICATION";
    case SPOOLER:
        return u"SPOOLER";
    case SPLWOW64:
        return u"SPLWOW64";
    case UNKNOWN:
        break;
    }
    return u"UNKNOWN";
}

// ---- RevertToPrinterSelfWrapper --------------------------------------------------------

RevertToPrinterSelfWrapper::RevertToPrinterSelfWrapper() : m_hToken(nullptr) {}

RevertToPrinterSelfWrapper::~RevertToPrinterSelfWrapper() { RestoreImpersonationToken(); }

bool RevertToPrinterSelfWrapper::RemoveImpersonationToken() {
    if (m_hToken != nullptr) return false;
    m_hToken = RevertToPrinterSelf();
    return m_hToken != nullptr;
}

bool RevertToPrinterSelfWrapper::RemoveImpersonationTokenOnlyIfInSpooler() {
    if (!DriverLoadedContext().IsSpoolerContext()) return false;
    return RemoveImpersonationToken();
}

// A failed impersonation keeps m_hToken, so a later call or the destructor can try again. Clearing
// it after success lets RemoveImpersonationToken work once more.
bool RevertToPrinterSelfWrapper::RestoreImpersonationToken() {
    if (m_hToken == nullptr || !ImpersonatePrinterClient(m_hToken)) return false;
    m_hToken = nullptr;  // ImpersonatePrinterClient closed it
    return true;
}

// ---- ThreadTokenManager ----------------------------------------------------------------

ThreadTokenManager::ThreadTokenManager() : m_hToken(INVALID_HANDLE_VALUE) {
    constexpr DWORD access = TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE;
    HANDLE opened = nullptr;
    // The third argument, 1, has the access check made against the process rather than the
    // impersonated client, who may have no right to open the token. On failure m_hToken keeps
    // INVALID_HANDLE_VALUE, which the other methods read as nothing captured.
    if (!OpenThreadToken(GetCurrentThread(), access, 1, &opened)) return;  // no impersonation
    HANDLE copy = nullptr;
    // Whichever way this goes, the object ends up owning exactly one handle: the copy, with the
    // original closed, or the original when duplication fails. The destructor closes it.
    if (DuplicateHandle(GetCurrentProcess(), opened, GetCurrentProcess(), &copy, 0, 0, DUPLICATE_SAME_ACCESS)) {
        CloseHandle(opened);
        m_hToken = copy;
    } else {
        m_hToken = opened;
    }
}

ThreadTokenManager::~ThreadTokenManager() {
    if (m_hToken != INVALID_HANDLE_VALUE) CloseHandle(m_hToken);
}

bool ThreadTokenManager::SetThreadToken() {
    if (m_hToken == INVALID_HANDLE_VALUE) return false;
    // The global qualifier reaches the system function instead of this method calling itself, and
    // the null thread means the calling one. The handle stays owned here, so the token can be put
    // back repeatedly.
    return ::SetThreadToken(nullptr, m_hToken) != 0;
}
