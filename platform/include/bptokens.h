/* briskplat: named mutexes shared by every account of the machine, access tokens of the
 * process and the thread over the accounts file's identities, privileges, the printer
 * client's impersonation, sessions and window stations, and module names of processes.
 *
 * Identities: a thread's identity (BpSetThreadIdentity) is its impersonation token, as
 * README.md says. The process's own identity is the SID that BpSetProcessIdentity set, else
 * the machine file's "user" line, else none. Privileges held by an identity: SYSTEM
 * (S-1-5-18) holds all; a member of the built-in Administrators group all but
 * SeTcbPrivilege; anyone else SeChangeNotifyPrivilege and SeShutdownPrivilege. The process
 * sits in session 0 when its identity is a service's (S-1-5-18, S-1-5-19, S-1-5-20) or the
 * machine file says "session 0"; else in the machine file's session (default 1). */
#ifndef BPTOKENS_H
#define BPTOKENS_H

#include "briskplat.h"
#include "bpui.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ERROR_NOT_OWNER 288L
#define ERROR_NO_TOKEN 1008L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SUCH_PRIVILEGE 1313L

/* The pseudo-handles of the calling process and thread: not closed, not in the table. */
#define BP_CURRENT_PROCESS ((HANDLE)(intptr_t)-1)
#define BP_CURRENT_THREAD ((HANDLE)(intptr_t)-2)
BRISKPLAT_API HANDLE GetCurrentProcess(void);
BRISKPLAT_API HANDLE GetCurrentThread(void);
BRISKPLAT_API DWORD GetCurrentProcessId(void);

/* ---- Named mutexes ------------------------------------------------------------------
 * A named mutex is the lock file "<root>/.briskplat/mutexes/<name>" (mode 0666, so every
 * account of the machine opens it), held across processes by an open-file-description lock
 * that the kernel drops with a dead holder. Within a process one mutex per name is shared by
 * every handle on it; a thread owns it by a wait and may wait again (each wait needs its
 * release). A "Global\" or "Local\" prefix is taken off; another backslash or slash in a
 * name is ERROR_INVALID_NAME. Without a name the mutex is the process's own.
 * security (optional): its descriptor as SDDL, kept in the lock file by the creator; the
 * layer does not check it against the opener. GetLastError is ERROR_ALREADY_EXISTS when
 * another handle, of any process, had the mutex open; else ERROR_SUCCESS. Null with
 * ERROR_PATH_NOT_FOUND on a machine without a drive root, ERROR_ACCESS_DENIED when the lock
 * file cannot be opened. initial_owner: the calling thread owns it at once (waiting). */
BRISKPLAT_API HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* security, BOOL initial_owner, const WCHAR* name);
/* Lets go of one wait of the calling thread: 0 with ERROR_NOT_OWNER when the thread does
 * not own it, ERROR_INVALID_HANDLE for no mutex. WaitForSingleObject takes a mutex:
 * WAIT_OBJECT_0 when the thread owns it, WAIT_TIMEOUT. */
BRISKPLAT_API BOOL ReleaseMutex(HANDLE mutex);

#define DUPLICATE_CLOSE_SOURCE 0x1u
#define DUPLICATE_SAME_ACCESS 0x2u
/* A second handle of a mutex or a token within the current process (both process handles
 * must be the current process's): *target refers to the same mutex, or to a token of the
 * same identity, access and privileges (DUPLICATE_SAME_ACCESS, else access). Other objects
 * ERROR_NOT_SUPPORTED; a dead handle ERROR_INVALID_HANDLE. DUPLICATE_CLOSE_SOURCE closes
 * source afterwards. */
BRISKPLAT_API BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                                   DWORD access, BOOL inherit, DWORD options);

/* ---- Tokens ------------------------------------------------------------------------- */

#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define SE_PRIVILEGE_ENABLED 0x00000002u
typedef struct LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID;
typedef struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES;
typedef struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES;
typedef struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES;
typedef struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER;
typedef enum TOKEN_INFORMATION_CLASS { TokenUser = 1 } TOKEN_INFORMATION_CLASS;

/* The process's sets the process token's user; null: back to the machine file's "user".
 * 0 for a malformed SID. */
BRISKPLAT_API BOOL BpSetProcessIdentity(const WCHAR* sid);
/* A token of the process's identity (process: the current process); ERROR_NO_TOKEN when
 * the process has none, ERROR_ACCESS_DENIED for another process. Close with CloseHandle. */
BRISKPLAT_API BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
/* The thread's impersonation token (thread: the current thread): ERROR_NO_TOKEN when the
 * thread has no identity or the process's own. open_as_self is accepted and unused. */
BRISKPLAT_API BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, HANDLE* token);
/* thread null or the current thread: the token's identity becomes the thread's (null
 * token: none); needs TOKEN_IMPERSONATE. */
BRISKPLAT_API BOOL SetThreadToken(HANDLE* thread, HANDLE token);
/* TokenUser: a TOKEN_USER followed by the SID it points to. Needs TOKEN_QUERY. *needed
 * gets the bytes; 0 with ERROR_INSUFFICIENT_BUFFER when bytes is smaller. */
BRISKPLAT_API BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD bytes,
                                       DWORD* needed);
/* The privileges of the system ("SeTcbPrivilege", "SeDebugPrivilege", "SeShutdownPrivilege",
 * "SeBackupPrivilege", "SeRestorePrivilege", "SeChangeNotifyPrivilege",
 * "SeImpersonatePrivilege", "SeSecurityPrivilege", "SeTakeOwnershipPrivilege",
 * "SeLoadDriverPrivilege"), ignoring case; system must be null; else ERROR_NO_SUCH_PRIVILEGE. */
BRISKPLAT_API BOOL LookupPrivilegeValueW(const WCHAR* system, const WCHAR* name, LUID* luid);
/* Enables or disables (attributes without SE_PRIVILEGE_ENABLED) the privileges of state
 * that the token's identity holds. Needs TOKEN_ADJUST_PRIVILEGES. Succeeds with the last
 * error ERROR_NOT_ALL_ASSIGNED when the identity lacks one of them (that one is left),
 * else ERROR_SUCCESS. previous (optional, previous_bytes of room) gets the earlier state
 * of those changed; too small: 0 with ERROR_INSUFFICIENT_BUFFER and nothing changed. */
BRISKPLAT_API BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* state,
                                         DWORD previous_bytes, TOKEN_PRIVILEGES* previous, DWORD* needed);
/* Whether the token has the privilege enabled (a test's view of AdjustTokenPrivileges). */
BRISKPLAT_API BOOL BpTokenPrivilegeEnabled(HANDLE token, const WCHAR* name);

/* The spooler's impersonation of its client. RevertToPrinterSelf: a new token of the
 * thread's impersonated identity, and the thread takes the process's identity again; null
 * with ERROR_NO_TOKEN when the thread impersonates nobody. ImpersonatePrinterClient: the
 * thread takes the token's identity and the token is closed; 0 for a dead token. */
BRISKPLAT_API HANDLE RevertToPrinterSelf(void);
BRISKPLAT_API BOOL ImpersonatePrinterClient(HANDLE token);

/* The SID of an authority and count (1 to 8) sub-authorities, in global memory: free it
 * with FreeSid. */
typedef struct SID_IDENTIFIER_AUTHORITY {
    uint8_t Value[6];
} SID_IDENTIFIER_AUTHORITY;
BRISKPLAT_API BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, uint8_t count, DWORD s0,
                                            DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                                            PSID* sid);
BRISKPLAT_API void* FreeSid(PSID sid);

/* The built-in system libraries of the user's identity (loaded by their full path in the
 * system folder, README.md; the machine's "absent" line, a comma list of file names, takes
 * any built-in away):
 *   ShFolder.dll  SHGetFolderPathW(window, csidl, token, flags, path of 260 units): HRESULT;
 *                 CSIDL_PERSONAL (5) the profile's Documents, CSIDL_APPDATA (26) its
 *                 AppData\Roaming, others as SHGetSpecialFolderPathW; E_INVALIDARG for
 *                 unknown ones (path empty).
 *   userenv.dll   GetUserProfileDirectoryW(token, buffer, units in/out): BOOL; the profile
 *                 folder for a live token, ERROR_INSUFFICIENT_BUFFER with the units needed.
 *   netapi32.dll  NetWkstaUserGetInfo(server null, level 0, out buffer): 0 with a
 *                 WKSTA_USER_INFO_0 of the process identity's account (NetApiBufferFree),
 *                 2221 (the user not found) without one. */
#define CSIDL_PERSONAL 5
#define CSIDL_APPDATA 26
typedef struct WKSTA_USER_INFO_0 {
    WCHAR* wkui0_username;
} WKSTA_USER_INFO_0;

/* ---- Sessions and window stations ---------------------------------------------------- */

/* The session of the current process (another process id: ERROR_INVALID_PARAMETER). */
BRISKPLAT_API BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session);
typedef void* HWINSTA;
#define UOI_FLAGS 1
#define WSF_VISIBLE 0x0001u
typedef struct USEROBJECTFLAGS {
    BOOL fInherit;
    BOOL fReserved;
    DWORD dwFlags;
} USEROBJECTFLAGS;
/* The process's window station: visible (WSF_VISIBLE) outside session 0. */
BRISKPLAT_API HWINSTA GetProcessWindowStation(void);
/* UOI_FLAGS of the process's window station only: ERROR_INVALID_HANDLE for another
 * object, ERROR_INVALID_PARAMETER for another index, ERROR_INSUFFICIENT_BUFFER. */
BRISKPLAT_API BOOL GetUserObjectInformationW(HANDLE object, int index, void* info, DWORD bytes, DWORD* needed);

/* ---- Processes ------------------------------------------------------------------------ */

/* The start-up record of CreateProcess: the layer's CreateProcessW takes none, so it is
 * accepted by callers and unused. */
typedef struct STARTUPINFOW {
    DWORD cb;
    WCHAR* lpReserved;
    WCHAR* lpDesktop;
    WCHAR* lpTitle;
    DWORD dwFlags;
    WORD wShowWindow;
} STARTUPINFOW;
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_VM_READ 0x0010u
/* The full backslash path of a process's program: process is the current process (or a
 * handle OpenProcess gave for it) or a machine program's handle; module must be null.
 * The length copied (cut to size - 1 units), 0 with ERROR_INVALID_HANDLE. */
BRISKPLAT_API DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, WCHAR* name, DWORD size);
/* A command line split into arguments as CreateProcessW splits it (CommandLineToArgvW's
 * rules, briskplat.h): *count arguments and a null pointer after them, in one block the
 * caller frees with LocalFree. Null with ERROR_INVALID_PARAMETER for a null argument. */
BRISKPLAT_API WCHAR** CommandLineToArgvW(const WCHAR* command_line, int* count);
/* The process's command line as Windows would hold it: the arguments joined by blanks,
 * each quoted by CommandLineToArgvW's rules where it needs quotes, the program an absolute
 * path in backslash form. Lives as long as the process. */
BRISKPLAT_API const WCHAR* GetCommandLineW(void);
/* The calling thread's newest window of this process (BpCreateLocalWindow) that still
 * exists, else null: a thread has the focus once it has a window of its own. */
BRISKPLAT_API HWND GetFocus(void);
/* 0 at once for a live process handle (the layer's programs have no input queue to wait
 * for), WAIT_FAILED for a dead one. */
BRISKPLAT_API DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);

#ifdef __cplusplus
}
#endif
#endif
