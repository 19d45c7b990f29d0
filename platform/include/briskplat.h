/* briskplat: the Windows-shaped services the device-side programs stand on.
 * Text is char16_t; results are HRESULTs or Win32 error codes as on Windows. Names follow
 * the Windows calls they stand in for; where the argument list is shorter than Windows',
 * the comment says so. The file formats (hive, accounts) are described in README.md. */
#ifndef BRISKPLAT_H
#define BRISKPLAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#define BRISKPLAT_API __attribute__((visibility("default")))

typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint16_t VARTYPE;
typedef char16_t WCHAR;
typedef WCHAR* BSTR;

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define HRESULT_FROM_WIN32(e) \
    ((HRESULT)(e) <= 0 ? (HRESULT)(e) : (HRESULT)(((e) & 0x0000FFFF) | 0x80070000))
#define SUCCEEDED(hr) ((HRESULT)(hr) >= 0)
#define FAILED(hr) ((HRESULT)(hr) < 0)

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_INVALID_SID 1337L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_NOT_SUPPORTED 50L

/* The calling thread's last Win32 error, as GetLastError. */
BRISKPLAT_API DWORD GetLastError(void);
BRISKPLAT_API void SetLastError(DWORD error);

/* ---- Text ---------------------------------------------------------------------------- */

/* Code units of s before its terminator; 0 for null. */
BRISKPLAT_API size_t BpWcsLen(const WCHAR* s);
/* Compares two terminated texts by code unit (ignoring case in the ASCII range for the
 * I form); null counts as empty. Returns <0, 0 or >0. */
BRISKPLAT_API int BpWcsCmp(const WCHAR* a, const WCHAR* b);
BRISKPLAT_API int BpWcsICmp(const WCHAR* a, const WCHAR* b);
/* Copies at most cap-1 units of src and a terminator into dst (cap > 0). Returns 1 when
 * the whole text fit, 0 when it was cut. */
BRISKPLAT_API int BpWcsCopy(WCHAR* dst, size_t cap, const WCHAR* src);
/* UTF-8 <-> UTF-16. Writes at most cap units or bytes with the terminator and returns the
 * length needed without it, so a result >= cap means the output was cut; malformed input
 * becomes U+FFFD. */
BRISKPLAT_API size_t BpUtf8ToWide(const char* src, WCHAR* dst, size_t cap);
BRISKPLAT_API size_t BpWideToUtf8(const WCHAR* src, char* dst, size_t cap);

/* Automation strings: a length word before the text, terminated. SysAllocString of null
 * gives null; SysFreeString takes null. BpSysStringLive counts strings not yet freed. */
BRISKPLAT_API BSTR SysAllocString(const WCHAR* s);
BRISKPLAT_API BSTR SysAllocStringLen(const WCHAR* s, uint32_t len);
BRISKPLAT_API void SysFreeString(BSTR s);
BRISKPLAT_API uint32_t SysStringLen(BSTR s);
BRISKPLAT_API long BpSysStringLive(void);

/* ---- Global memory and variants ------------------------------------------------------ */

#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

/* Allocates bytes of fixed global memory (zeroed with GMEM_ZEROINIT); null when out of
 * memory. GlobalFree takes null and returns null. BpGlobalLiveBlocks counts blocks not
 * yet freed, so a test sees a leak of handed-out records. */
BRISKPLAT_API void* GlobalAlloc(uint32_t flags, size_t bytes);
BRISKPLAT_API void* GlobalFree(void* block);
BRISKPLAT_API long BpGlobalLiveBlocks(void);

#define VT_EMPTY 0
#define VT_I4 3
#define VT_BSTR 8
#define VT_VECTOR 0x1000

/* The three kinds used: VT_I4, VT_BSTR, and a counted vector (VT_VECTOR | VT_I4) whose
 * elements lie in a global block of the variant's own. */
typedef struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1, wReserved2, wReserved3;
    union {
        int32_t lVal;
        BSTR bstrVal;
        struct {
            uint32_t cElems;
            void* pElems;
        } ca;
    } u;
} VARIANT;

/* Empties a variant: frees its string or vector block; VT_EMPTY after. Returns S_OK. */
BRISKPLAT_API HRESULT VariantClear(VARIANT* v);

/* ---- Recursive critical sections ----------------------------------------------------- */

typedef struct CRITICAL_SECTION {
    void* impl;
} CRITICAL_SECTION;

/* Initialize allocates; Delete frees and takes a never-initialised (zeroed) section. The
 * owning thread may enter again; each Enter needs its Leave. */
BRISKPLAT_API void InitializeCriticalSection(CRITICAL_SECTION* cs);
BRISKPLAT_API void DeleteCriticalSection(CRITICAL_SECTION* cs);
BRISKPLAT_API void EnterCriticalSection(CRITICAL_SECTION* cs);
BRISKPLAT_API void LeaveCriticalSection(CRITICAL_SECTION* cs);

/* ---- Modules ------------------------------------------------------------------------- */

typedef void* HMODULE;

/* Loads a module by absolute path only (never a library search nor the current folder):
 * a relative name gives null with ERROR_INVALID_PARAMETER, a missing file null with
 * ERROR_MOD_NOT_FOUND. GetProcAddress gives null with ERROR_PROC_NOT_FOUND. */
BRISKPLAT_API HMODULE LoadLibraryW(const WCHAR* path);
BRISKPLAT_API BOOL FreeLibrary(HMODULE module);
BRISKPLAT_API void* GetProcAddress(HMODULE module, const char* name);
/* The folder of the module that holds address, with backslashes, into dst (cap units).
 * Returns its length, 0 when unknown or cut. */
BRISKPLAT_API size_t BpModuleFolderOf(const void* address, WCHAR* dst, size_t cap);

/* The folders of SHGetSpecialFolderPathW: only CSIDL_PROGRAM_FILES (38), whose root is the
 * environment variable BRISKPLAT_PROGRAM_FILES (a POSIX path). Returns 0 when unknown.
 * path holds 260 units. The owner-window and create arguments of Windows are left out. */
#define CSIDL_PROGRAM_FILES 38
BRISKPLAT_API BOOL SHGetSpecialFolderPathW(WCHAR* path, int csidl);

/* Backslash paths: a copy of path with every '\' as '/', UTF-8, into dst (cap bytes).
 * Returns 1, or 0 when cut. */
BRISKPLAT_API int BpPosixPath(const WCHAR* path, char* dst, size_t cap);

/* ---- Registry ------------------------------------------------------------------------ */

typedef struct BpKey* HKEY;
#define REG_SZ 1u
#define REG_DWORD 4u
#define KEY_READ 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

/* Opens the hive kept in a file (format: README.md) and its root key into *root. Returns
 * ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or ERROR_INVALID_PARAMETER for a malformed file
 * (nothing opened). Close the root with RegCloseKey; the hive lives while a key does. */
BRISKPLAT_API LONG BpRegOpenHive(const char* file, HKEY* root);
/* Opens a subkey path ('\'-separated, names ignoring case) of key. Write access
 * (anything beyond KEY_READ) is refused with ERROR_ACCESS_DENIED unless the calling
 * thread is a member of the Administrators group. The options word of Windows is left
 * out. ERROR_FILE_NOT_FOUND for a missing key. */
BRISKPLAT_API LONG RegOpenKeyExW(HKEY key, const WCHAR* subkey, uint32_t sam, HKEY* out);
BRISKPLAT_API LONG RegCloseKey(HKEY key);
/* Reads a value by name (ignoring case). *type gets REG_SZ or REG_DWORD; data (optional)
 * gets up to *bytes bytes: a REG_SZ's text with its terminator, a REG_DWORD's 4 bytes.
 * *bytes gets the size; ERROR_MORE_DATA when data is too small (nothing written),
 * ERROR_FILE_NOT_FOUND when absent. The reserved word of Windows is left out. */
BRISKPLAT_API LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* type, uint8_t* data,
                                    DWORD* bytes);
/* Counts the key's subkeys and values (either out optional); the other outputs of
 * Windows are left out. */
BRISKPLAT_API LONG RegQueryInfoKeyW(HKEY key, DWORD* subkeys, DWORD* values);
/* The index-th value in insertion order: its name (into name, *name_len units with the
 * terminator in, its length out), type and data as RegQueryValueExW. ERROR_NO_MORE_ITEMS
 * past the end. */
BRISKPLAT_API LONG RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* name_len,
                                 DWORD* type, uint8_t* data, DWORD* bytes);

/* ---- Accounts, SIDs, identity -------------------------------------------------------- */

typedef void* PSID;
typedef void* HANDLE;
typedef enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup, SidTypeDomain, SidTypeAlias,
                            SidTypeWellKnownGroup } SID_NAME_USE;

/* Loads the accounts file (format: README.md), replacing the accounts known so far.
 * Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or ERROR_INVALID_PARAMETER for a malformed
 * line (the old accounts kept). */
BRISKPLAT_API LONG BpLoadAccounts(const char* file);
/* Sets the calling thread's identity as impersonation does: the SID string of an account
 * of the accounts file, or null for none. Returns 0 for an unknown or malformed SID. */
BRISKPLAT_API BOOL BpSetThreadIdentity(const WCHAR* sid);

/* The calling thread's identity as a SID string into sid (*len units in, length out);
 * 0 with ERROR_INSUFFICIENT_BUFFER when too small, 0 with ERROR_NONE_MAPPED when the
 * thread has none. Stands in for the token's user of GetTokenInformation. */
BRISKPLAT_API BOOL BpGetThreadIdentity(WCHAR* sid, DWORD* len);

/* Whether the calling thread is a member of the built-in Administrators group
 * (S-1-5-32-544), the token-membership test every write-access check makes. */
BRISKPLAT_API BOOL BpThreadIsAdministrator(void);

/* SID strings "S-1-<authority>-<sub>..." (at most 15 sub-authorities, each a 32-bit
 * decimal). Convert allocates the binary SID in global memory (free with LocalFree), or
 * fails with ERROR_INVALID_SID. ConvertSidToStringSidW hands out the text the same way. */
BRISKPLAT_API BOOL ConvertStringSidToSidW(const WCHAR* text, PSID* sid);
BRISKPLAT_API BOOL ConvertSidToStringSidW(PSID sid, WCHAR** text);
BRISKPLAT_API void* LocalFree(void* block);
BRISKPLAT_API BOOL IsValidSid(PSID sid);
BRISKPLAT_API DWORD GetLengthSid(PSID sid);
BRISKPLAT_API BOOL EqualSid(PSID a, PSID b);

/* Account lookups over the accounts file. Buffers: *sid_bytes and *domain_len (units, with
 * terminator) are given in and get the sizes needed out; too small gives 0 with
 * ERROR_INSUFFICIENT_BUFFER. An unknown account or SID gives ERROR_NONE_MAPPED. The
 * system-name argument of Windows is left out; name and domain compare ignoring case. */
BRISKPLAT_API BOOL LookupAccountNameW(const WCHAR* name, PSID sid, DWORD* sid_bytes,
                                      WCHAR* domain, DWORD* domain_len, SID_NAME_USE* use);
BRISKPLAT_API BOOL LookupAccountSidW(PSID sid, WCHAR* name, DWORD* name_len, WCHAR* domain,
                                     DWORD* domain_len, SID_NAME_USE* use);
/* Whether the calling thread's identity is sid or a member of it (token must be null:
 * the thread's own). */
BRISKPLAT_API BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member);
/* The computer name of the accounts file (empty when none): *len units in, length out;
 * ERROR_INSUFFICIENT_BUFFER when too small. */
BRISKPLAT_API BOOL GetComputerNameW(WCHAR* name, DWORD* len);

/* ---- Files: security descriptors, attributes ----------------------------------------- */

/* The descriptor of a folder is kept as SDDL text in the extended attribute
 * "user.briskplat.sd"; its attributes (hex word) in "user.briskplat.attrib" and its
 * creation time (seconds since 1970) in "user.briskplat.ctime". Attributes travel with
 * the file on a rename within one filesystem. */
typedef struct SECURITY_ATTRIBUTES {
    uint32_t nLength;
    const WCHAR* sddl; /* the descriptor as SDDL; null: none stored */
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;

#define FILE_ATTRIBUTE_DIRECTORY 0x10u

/* Creates the folder path (backslash path); template_folder is accepted and unused (as
 * Windows uses it only for special attributes). Fails with ERROR_ALREADY_EXISTS,
 * ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, or ERROR_NOT_SUPPORTED when the filesystem
 * keeps no user attributes (the folder is then removed again). */
BRISKPLAT_API BOOL CreateDirectoryExW(const WCHAR* template_folder, const WCHAR* path,
                                      const SECURITY_ATTRIBUTES* security);
/* Replaces the stored access list of path with sddl (the information word of Windows is
 * left out: it is always the access-list part). */
BRISKPLAT_API BOOL SetFileSecurityW(const WCHAR* path, const WCHAR* sddl);

/* ---- Winsock, in POSIX form ---------------------------------------------------------- */

typedef struct WSADATA {
    uint16_t wVersion, wHighVersion;
} WSADATA;
/* Startup and cleanup keep nothing (0). gethostname is the POSIX call; in place of
 * gethostbyname's shared record, the first IPv4 address of a host name into addr (0 on
 * success, -1 when the name has none). */
BRISKPLAT_API int WSAStartup(uint16_t version, WSADATA* data);
BRISKPLAT_API int WSACleanup(void);
BRISKPLAT_API int BpGetHostName(char* name, size_t len);
BRISKPLAT_API int BpGetHostAddress4(const char* name, uint8_t addr[4]);

#ifdef __cplusplus
}
#endif
#endif
