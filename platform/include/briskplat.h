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
#define E_HANDLE ((HRESULT)0x80070006)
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
#define ERROR_INVALID_HANDLE 6L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_DIRECTORY 267L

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
#define VT_UI2 18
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

/* ---- Events, threads, waits, debugger output ---------------------------------------- */

/* HANDLE (declared with the accounts below) names an event, a thread or an open folder;
 * every call checks that it is live and answers ERROR_INVALID_HANDLE otherwise, so a
 * stale handle fails instead of reaching freed memory. */
typedef void* HANDLE;
struct SECURITY_ATTRIBUTES;
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64u

/* An unnamed event: manual reset stays set until ResetEvent; auto reset is cleared by the
 * one wait it ends. A name gives null with ERROR_NOT_SUPPORTED (no sharing between
 * processes); the security argument is not used. */
BRISKPLAT_API HANDLE CreateEventW(const struct SECURITY_ATTRIBUTES* security, BOOL manual_reset,
                                  BOOL initial_state, const WCHAR* name);
BRISKPLAT_API BOOL SetEvent(HANDLE event);
BRISKPLAT_API BOOL ResetEvent(HANDLE event);
/* Closes any handle; the object lives on while a thread runs or a wait holds it. */
BRISKPLAT_API BOOL CloseHandle(HANDLE handle);
/* Waits for the first of count (1 to 64) events or threads to be set, lowest index first:
 * WAIT_OBJECT_0 + index, WAIT_TIMEOUT, or WAIT_FAILED (a handle not live, or wait_all,
 * which is not supported: ERROR_NOT_SUPPORTED). A thread is set when it has ended. */
BRISKPLAT_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
BRISKPLAT_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
/* Starts start(argument) on a new thread; the handle is set when it returns. A stack size
 * below the POSIX minimum (PTHREAD_STACK_MIN) is rounded up to it, 0 takes the default.
 * flags must be 0 (no suspended start). thread_id (optional) gets a number unique within
 * the process. Null with the error when no thread can start. */
BRISKPLAT_API HANDLE CreateThread(const struct SECURITY_ATTRIBUTES* security, size_t stack_bytes,
                                  DWORD (*start)(void*), void* argument, DWORD flags, DWORD* thread_id);
/* Appends text to the file the environment variable BRISKPLAT_DEBUG_OUTPUT names (UTF-8);
 * without that variable the text is dropped. */
BRISKPLAT_API void OutputDebugStringA(const char* text);
BRISKPLAT_API void OutputDebugStringW(const WCHAR* text);

/* ---- Folder change notifications ----------------------------------------------------- */

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
#define OPEN_EXISTING 3u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_NOTIFY_CHANGE_FILE_NAME 0x1u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x2u
#define FILE_ACTION_ADDED 1u
#define FILE_ACTION_REMOVED 2u
#define FILE_ACTION_MODIFIED 3u
#define FILE_ACTION_RENAMED_OLD_NAME 4u
#define FILE_ACTION_RENAMED_NEW_NAME 5u

/* The record of an overlapped read: Internal and InternalHigh are the layer's (status and
 * bytes transferred); hEvent is set when the read completes. */
typedef struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED;

/* Records of a completed change read, each at a 4-byte boundary: next-entry offset (0 on
 * the last), action, the name's length in bytes, then the name: UTF-16, not terminated, a
 * backslash path relative to the watched folder. Read them with the byte offsets 0, 4, 8
 * and 12; the struct is the layout only. */
typedef struct FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;
    WCHAR FileName[1];
} FILE_NOTIFY_INFORMATION;

/* Opens an existing folder (backslash path) for change reads: only FILE_LIST_DIRECTORY
 * with FILE_FLAG_BACKUP_SEMANTICS and FILE_FLAG_OVERLAPPED is supported (else
 * ERROR_NOT_SUPPORTED). INVALID_HANDLE_VALUE with ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY
 * for a file, or the system's error. Sharing and security are not used; close with
 * CloseHandle, which ends a pending read as CancelIo does. */
BRISKPLAT_API HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD share, const struct SECURITY_ATTRIBUTES* security,
                                 DWORD disposition, DWORD flags, HANDLE template_file);
/* Starts an overlapped read of name changes (filters FILE_NOTIFY_CHANGE_FILE_NAME and
 * _DIR_NAME; others are not reported) under the folder, its whole tree when subtree is set
 * (folders that appear are watched as they appear, and names already in them are reported
 * as added). Changes are kept between reads; a read completes, setting overlapped->hEvent,
 * as soon as changes are there, with as many whole records as fit (the rest waits for the
 * next read). A rename inside the tree gives 4 then 5; a move out of it 2, into it 1. When
 * the system lost changes, the read completes with 0 bytes. Needs an overlapped record
 * with an event and completion null; one read at a time (else ERROR_INVALID_PARAMETER).
 * Fails with ERROR_ACCESS_DENIED once the folder itself is gone. The bytes-returned word is
 * not written (as with every overlapped read). */
BRISKPLAT_API BOOL ReadDirectoryChangesW(HANDLE folder, void* buffer, DWORD buffer_bytes, BOOL subtree, DWORD filter,
                                         DWORD* bytes_returned, OVERLAPPED* overlapped, void* completion);
/* Ends the pending read: it completes with ERROR_OPERATION_ABORTED and sets its event. */
BRISKPLAT_API BOOL CancelIo(HANDLE folder);
/* The outcome of the read of overlapped: TRUE with *bytes; FALSE with ERROR_IO_INCOMPLETE
 * while pending (wait set: waits for its event), ERROR_OPERATION_ABORTED after CancelIo,
 * ERROR_ACCESS_DENIED when the folder went away. */
BRISKPLAT_API BOOL GetOverlappedResult(HANDLE folder, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);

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
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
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

/* Opens a subkey path of key as RegOpenKeyExW does, making the keys on the way that are
 * missing (key needs KEY_CREATE_SUB_KEY for that, else ERROR_ACCESS_DENIED). The class,
 * options, security and disposition arguments of Windows are left out. */
BRISKPLAT_API LONG RegCreateKeyExW(HKEY key, const WCHAR* subkey, uint32_t sam, HKEY* out);
/* Sets a value (name ignoring case; a new one goes last): REG_SZ data is the text with
 * its terminator (bytes counts it), REG_DWORD 4 bytes. key needs KEY_SET_VALUE, else
 * ERROR_ACCESS_DENIED; another type gives ERROR_NOT_SUPPORTED. The hive is saved to its
 * file before the call returns (README.md); a failed save gives ERROR_ACCESS_DENIED with
 * the change kept in memory. The reserved word of Windows is left out. */
BRISKPLAT_API LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD type, const uint8_t* data, DWORD bytes);
/* Removes a value; ERROR_FILE_NOT_FOUND when absent; saved as RegSetValueExW. */
BRISKPLAT_API LONG RegDeleteValueW(HKEY key, const WCHAR* name);

/* ---- Accounts, SIDs, identity -------------------------------------------------------- */

typedef void* PSID;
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
struct SECURITY_ATTRIBUTES {
    uint32_t nLength;
    const WCHAR* sddl; /* the descriptor as SDDL; null: none stored */
    BOOL bInheritHandle;
};
typedef struct SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;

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

/* ---- ANSI code page ------------------------------------------------------------------ */

/* The system's ANSI code page: 65001 (UTF-8) unless the environment variable BRISKPLAT_ACP
 * is "932" (Shift JIS as Windows has it). Read at every call. */
#define CP_ACP 0u
#define CP_UTF8 65001u
#define ERROR_NO_UNICODE_TRANSLATION 1113L
BRISKPLAT_API uint32_t GetACP(void);
/* Whether byte starts a two-byte character of the ANSI code page (0x81-0x9F and 0xE0-0xFC
 * under 932; never under UTF-8, whose bytes above 0x7F are never quote or backslash). */
BRISKPLAT_API BOOL IsDBCSLeadByte(uint8_t byte);
/* Conversions as on Windows (flags unused): code page CP_ACP, CP_UTF8 or 932; len -1
 * takes src with its terminating zero. With cap 0 the units needed are returned; a dst too
 * small gives 0 with ERROR_INSUFFICIENT_BUFFER. A byte sequence that is not a character
 * becomes U+FFFD; a character the code page lacks becomes "?". */
BRISKPLAT_API int MultiByteToWideChar(uint32_t code_page, DWORD flags, const char* src, int len, WCHAR* dst, int cap);
BRISKPLAT_API int WideCharToMultiByte(uint32_t code_page, DWORD flags, const WCHAR* src, int len, char* dst, int cap,
                                      const char* default_char, BOOL* used_default);

/* ---- Files: whole-file reads and writes, deletion, copies, folder search ------------- */

#define ERROR_DISK_FULL 112L
#define ERROR_WRITE_FAULT 29L
#define ERROR_FILE_EXISTS 80L
#define MAX_PATH 260

/* Reads the whole file at path (backslash path) into a new GlobalAlloc block with one
 * zero byte after its *bytes bytes; *data is the caller's (GlobalFree). Returns 0 or the
 * Win32 error (*data null). Other readers and writers are not locked out. */
BRISKPLAT_API DWORD BpReadWholeFile(const WCHAR* path, void** data, size_t* bytes);
/* Writes bytes to a new file beside path and renames it over path, so path holds either
 * its old content or the whole new one. Returns 0 or the Win32 error (ERROR_DISK_FULL
 * when the file size limit or the disk is reached); on failure nothing is left behind. */
BRISKPLAT_API DWORD BpReplaceFileContents(const WCHAR* path, const void* data, size_t bytes);
BRISKPLAT_API BOOL DeleteFileW(const WCHAR* path);
/* Copies the file (its content, through BpReplaceFileContents); with fail_if_exists an
 * existing destination gives ERROR_FILE_EXISTS. */
BRISKPLAT_API BOOL CopyFileW(const WCHAR* from, const WCHAR* to, BOOL fail_if_exists);

typedef struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW;
/* Searches a folder: the last part of pattern is "*" followed by a suffix without
 * wildcards ("*", "*.ext", "*JPG"; the suffix compared ignoring ASCII case; other patterns
 * give ERROR_NOT_SUPPORTED); names longer than MAX_PATH - 1 units
 * are skipped. The first match, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (no
 * match) or ERROR_PATH_NOT_FOUND. FindNextFileW gives FALSE with ERROR_NO_MORE_FILES at
 * the end. Names come sorted ignoring ASCII case (ties by code unit), the folder read once
 * at FindFirstFileW. The handle is FindClose's, not CloseHandle's. */
#define ERROR_NO_MORE_FILES 18L
BRISKPLAT_API HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* found);
BRISKPLAT_API BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found);
BRISKPLAT_API BOOL FindClose(HANDLE search);

/* ---- Files: attributes, facts, moves ------------------------------------------------- */

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_HIDDEN 0x2u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define ERROR_DIR_NOT_EMPTY 145L

/* What GetFileAttributesExW gives, in POSIX units: the attributes (the stored word of
 * "user.briskplat.attrib", else FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL), the
 * size in bytes (0 for a folder) and the creation time in seconds since 1970 UTC (the
 * stored "user.briskplat.ctime", else the last change of the file). */
typedef struct BpFileFacts {
    DWORD attributes;
    uint64_t size;
    int64_t creation_time;
} BpFileFacts;
/* FALSE with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when path names nothing. */
BRISKPLAT_API BOOL BpGetFileFacts(const WCHAR* path, BpFileFacts* facts);
/* The attributes, or INVALID_FILE_ATTRIBUTES with the error of BpGetFileFacts. */
BRISKPLAT_API DWORD GetFileAttributesW(const WCHAR* path);
/* Stores attributes masked with 0x21A7 (read-only, hidden, system, archive, normal,
 * temporary, not content-indexed). */
BRISKPLAT_API BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes);
BRISKPLAT_API BOOL BpSetFileCreationTime(const WCHAR* path, int64_t seconds);
/* Renames a file or folder (the stored attributes and times travel with it); an existing
 * target gives ERROR_ALREADY_EXISTS and nothing moves. */
BRISKPLAT_API BOOL MoveFileW(const WCHAR* from, const WCHAR* to);
/* Removes an empty folder; ERROR_DIR_NOT_EMPTY when it holds anything. */
BRISKPLAT_API BOOL RemoveDirectoryW(const WCHAR* path);
/* The owner SID string of the stored descriptor ("O:" part) into sid (cap units); FALSE
 * with ERROR_NONE_MAPPED when no descriptor or no owner is stored. */
BRISKPLAT_API BOOL BpGetFileOwner(const WCHAR* path, WCHAR* sid, size_t cap);

/* ---- Winsock, in POSIX form ---------------------------------------------------------- */

typedef struct WSADATA {
    uint16_t wVersion, wHighVersion;
} WSADATA;
/* Startup and cleanup keep nothing (0). gethostname is the POSIX call; in place of
 * gethostbyname's shared record, the first IPv4 address of a host name into addr (0 on
 * success, -1 when the name has none): a dotted address is taken as it is, then the hosts
 * file that BRISKPLAT_HOSTS names is searched (README.md), then the system's resolver. */
BRISKPLAT_API int WSAStartup(uint16_t version, WSADATA* data);
BRISKPLAT_API int WSACleanup(void);
BRISKPLAT_API int BpGetHostName(char* name, size_t len);
BRISKPLAT_API int BpGetHostAddress4(const char* name, uint8_t addr[4]);

#ifdef __cplusplus
}
#endif
#endif
