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
typedef uint32_t UINT;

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
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_DIRECTORY 267L
#define ERROR_KEY_DELETED 1018L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L
#define ERROR_TRANSFER_TOO_LONG 222L

#define ERROR_MR_MID_NOT_FOUND 317L
/* The system's message text of a Win32 error code, line break included ("Access is
 * denied.\r\n"), into dst (cap units): its length, or 0 with ERROR_INSUFFICIENT_BUFFER
 * (too small) or ERROR_MR_MID_NOT_FOUND (a code the layer has no text for). Stands in for
 * FormatMessageW from the system in the default language; the codes are those above. */
BRISKPLAT_API DWORD BpSystemMessage(DWORD code, WCHAR* dst, DWORD cap);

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
#define VT_R4 4
#define VT_BSTR 8
#define VT_DISPATCH 9
#define VT_UI2 18
#define VT_VECTOR 0x1000

/* Class and interface identifiers, laid out as COM's. */
typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID* REFIID;
typedef const GUID* REFCLSID;
typedef uint32_t ULONG;
static const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
/* Whether two identifiers are the same (null is never equal). */
BRISKPLAT_API BOOL IsEqualGUID(const GUID* a, const GUID* b);
typedef struct IDispatch IDispatch;
/* The kinds used: VT_I4, VT_R4, VT_BSTR, VT_DISPATCH (a reference the variant holds), and a
 * counted vector (VT_VECTOR | VT_I4) whose elements lie in a global block of the variant's
 * own. */
typedef struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1, wReserved2, wReserved3;
    union {
        int32_t lVal;
        float fltVal;
        IDispatch* pdispVal;
        BSTR bstrVal;
        struct {
            uint32_t cElems;
            void* pElems;
        } ca;
    } u;
} VARIANT;

/* Empties a variant: frees its string or vector block, releases its object; VT_EMPTY
 * after. Returns S_OK. */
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

/* Resources of a module. A module carries its resources as two exported, zero-ended
 * tables (README.md): BpStringTable, the string table by id, and BpResourceTable, the
 * other resources by type and name (a name or type below 0x10000 is a number, as
 * MAKEINTRESOURCEW makes it). Built-in and table-less modules have none. The null module is
 * the program: its executable exports its tables as BpProgramStringTable and
 * BpProgramResourceTable. */
typedef struct BP_STRING_ENTRY {
    uint32_t id;       /* 0 ends the table */
    const WCHAR* text;
} BP_STRING_ENTRY;
typedef struct BP_RESOURCE_ENTRY {
    const WCHAR* type; /* null ends the table */
    const WCHAR* name;
    const void* data;
    DWORD bytes;
} BP_RESOURCE_ENTRY;
typedef void* HRSRC;
typedef void* HGLOBAL;
#define MAKEINTRESOURCEW(i) ((const WCHAR*)(uintptr_t)(uint16_t)(i))
#define IS_INTRESOURCE(p) (((uintptr_t)(p) >> 16) == 0)
/* The text of id into buffer (cap units, cut to fit and terminated): the units written
 * without the terminator, 0 for an id the module lacks (ERROR_RESOURCE_NAME_NOT_FOUND).
 * cap 0 writes a read-only pointer to the text (not terminated) into buffer instead and
 * returns its length, as Windows does. */
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
BRISKPLAT_API int LoadStringW(HMODULE module, UINT id, WCHAR* buffer, int cap);
/* A resource by name and type (names compare ignoring case), null with
 * ERROR_RESOURCE_NAME_NOT_FOUND; LoadResource and LockResource give its bytes, which live
 * as long as the module; SizeofResource their count. */
BRISKPLAT_API HRSRC FindResourceW(HMODULE module, const WCHAR* name, const WCHAR* type);
BRISKPLAT_API HGLOBAL LoadResource(HMODULE module, HRSRC resource);
BRISKPLAT_API void* LockResource(HGLOBAL data);
BRISKPLAT_API DWORD SizeofResource(HMODULE module, HRSRC resource);

/* The full file name of a module that LoadLibraryW loaded, or with null of the program
 * itself, as a backslash path into name (size units). Returns its length; a name that does
 * not fit is cut and terminated, and size is returned with ERROR_INSUFFICIENT_BUFFER; 0
 * with ERROR_MOD_NOT_FOUND for a module the layer cannot name. */
BRISKPLAT_API DWORD GetModuleFileNameW(HMODULE module, WCHAR* name, DWORD size);

/* The folders of SHGetSpecialFolderPathW: only CSIDL_PROGRAM_FILES (38), whose root is the
 * environment variable BRISKPLAT_PROGRAM_FILES (a POSIX path). Returns 0 when unknown.
 * path holds 260 units. The owner-window and create arguments of Windows are left out. */
#define CSIDL_PROGRAM_FILES 38
/* The user's and all users' programs menus: the machine's "programs" and
 * "commonprograms" folders below its drive root (README.md). */
#define CSIDL_PROGRAMS 2
#define CSIDL_COMMON_PROGRAMS 23
/* The machine's folders below its drive root: "commonappdata" (default ProgramData),
 * "windows", "system" and "commonfiles" (default Program Files\Common Files). */
#define CSIDL_COMMON_APPDATA 35
#define CSIDL_WINDOWS 36
#define CSIDL_SYSTEM 37
#define CSIDL_PROGRAM_FILES_COMMON 43
BRISKPLAT_API BOOL SHGetSpecialFolderPathW(WCHAR* path, int csidl);

/* Backslash paths: a copy of path with every '\' as '/', UTF-8, into dst (cap bytes).
 * Returns 1, or 0 when cut (dst then empty). */
BRISKPLAT_API int BpPosixPath(const WCHAR* path, char* dst, size_t cap);

/* ---- Registry ------------------------------------------------------------------------ */

typedef struct BpKey* HKEY;
/* The machine's own hive: the file "hive" below the machine's drive root (README.md), by
 * default Windows\System32\config\SOFTWARE; opened at its first use and kept open; an
 * empty hive that takes no writes when the machine has none. Closing it does nothing. */
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
/* The classes: the machine hive's "SOFTWARE\Classes" (made when missing), written only by
 * members of the Administrators group as the machine hive is. */
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
/* The current user's hive: the profile's NTUSER.DAT (BpRegOpenCurrentUser, sti.h), opened
 * at its first use in the process for each profile and kept open, writable by its user
 * without the Administrators group; null handles' errors without a machine. Closing it
 * does nothing. */
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_READ 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

/* Opens the hive kept in a file (format: README.md) and its root key into *root. Returns
 * ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or ERROR_INVALID_PARAMETER for a malformed file
 * (nothing opened). Close the root with RegCloseKey; the hive lives while a key does. */
BRISKPLAT_API LONG BpRegOpenHive(const char* file, HKEY* root);
/* Re-reads the machine's hive (HKEY_LOCAL_MACHINE) when another process has changed its file
 * since this one read or last saved it, so that a long-running program sees what an
 * installer wrote later. Keys opened before go on in the hive they were opened in; a hive
 * holding volatile keys is kept. ERROR_SUCCESS, or the read's error (the old hive kept). */
BRISKPLAT_API LONG BpRegReloadMachineHive(void);
/* Opens a subkey path ('\'-separated, names ignoring case) of key. Write access
 * (anything beyond KEY_READ) is refused with ERROR_ACCESS_DENIED unless the calling
 * thread is a member of the Administrators group. The options word of Windows is left
 * out. ERROR_FILE_NOT_FOUND for a missing key. */
BRISKPLAT_API LONG RegOpenKeyExW(HKEY key, const WCHAR* subkey, uint32_t sam, HKEY* out);
BRISKPLAT_API LONG RegCloseKey(HKEY key);
/* The registry of a machine: machine null, empty, or this computer's name (with or without
 * a leading "\\\\", ignoring case) gives key itself in *out (HKEY_LOCAL_MACHINE or
 * HKEY_CURRENT_USER; ERROR_INVALID_HANDLE for another key). The layer reaches no other
 * machine: any other name fails as a server that cannot be reached, ERROR_BAD_NETPATH
 * with *out null. ERROR_INVALID_PARAMETER for a null out. */
#define ERROR_BAD_NETPATH 53L
BRISKPLAT_API LONG RegConnectRegistryW(const WCHAR* machine, HKEY key, HKEY* out);
/* Reads a value by name (ignoring case). *type gets REG_SZ, REG_BINARY, REG_DWORD or
 * REG_MULTI_SZ; data (optional) gets up to *bytes bytes: a REG_SZ's text with its terminator
 * (none when it was written without one), a REG_BINARY's bytes, a REG_DWORD's 4 bytes, a
 * REG_MULTI_SZ's texts each with its zero unit and one more zero unit after the last. *bytes gets the
 * size; ERROR_MORE_DATA when data is too small (nothing written), ERROR_FILE_NOT_FOUND when
 * absent, ERROR_ACCESS_DENIED when key was opened without KEY_QUERY_VALUE,
 * ERROR_INVALID_HANDLE for a null key, ERROR_KEY_DELETED once the key is deleted. The
 * reserved word of Windows is left out. */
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
/* Sets a value (name ignoring case; a new one goes last): REG_SZ data is the text, cut at
 * its first zero unit when it has one (bytes may count a terminator or not; without one
 * the value is kept unterminated), REG_BINARY any bytes (none too), REG_DWORD 4 bytes,
 * REG_MULTI_SZ texts separated by zero units (the list ends at its first empty text). key needs KEY_SET_VALUE, else
 * ERROR_ACCESS_DENIED; another type gives ERROR_NOT_SUPPORTED. The hive is saved to its
 * file before the call returns (README.md); a failed save gives ERROR_ACCESS_DENIED with
 * the change kept in memory. The reserved word of Windows is left out. */
BRISKPLAT_API LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD type, const uint8_t* data, DWORD bytes);
/* Removes a value; ERROR_FILE_NOT_FOUND when absent; saved as RegSetValueExW. */
BRISKPLAT_API LONG RegDeleteValueW(HKEY key, const WCHAR* name);

#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE 1u
/* RegCreateKeyExW with its options word: REG_OPTION_VOLATILE makes the missing keys of the
 * path volatile, kept in memory while the hive is open and never saved to its file (nor
 * their values and subkeys); a lasting key under a volatile one is refused with
 * ERROR_CHILD_MUST_BE_VOLATILE. Other options give ERROR_INVALID_PARAMETER. An existing key
 * is opened as it is. */
BRISKPLAT_API LONG BpRegCreateKeyEx(HKEY key, const WCHAR* subkey, DWORD options, uint32_t sam, HKEY* out);
/* The index-th subkey's name in insertion order (into name, *name_len units with the
 * terminator in, its length out; ERROR_MORE_DATA when it does not fit). ERROR_NO_MORE_ITEMS
 * past the end. The class and time outputs of Windows are left out. */
BRISKPLAT_API LONG RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_len);
/* Deletes a subkey path of key that has no subkeys: ERROR_ACCESS_DENIED when it has some
 * or key lacks KEY_SET_VALUE, ERROR_FILE_NOT_FOUND when missing. Handles open on a deleted
 * key stay valid and answer ERROR_KEY_DELETED. Saved as RegSetValueExW. */
BRISKPLAT_API LONG RegDeleteKeyW(HKEY key, const WCHAR* subkey);
/* As RegDeleteKeyW, with all its subkeys. */
BRISKPLAT_API LONG SHDeleteKeyW(HKEY key, const WCHAR* subkey);
/* Copies the values and subkeys of source\subkey (null or empty: source itself) into
 * target, which needs KEY_SET_VALUE and KEY_CREATE_SUB_KEY (else ERROR_ACCESS_DENIED): a
 * value of the same name is replaced, a subkey of the same name merged. reserved must be
 * 0. ERROR_FILE_NOT_FOUND when the source is missing. Saved as RegSetValueExW. */
BRISKPLAT_API LONG SHCopyKeyW(HKEY source, const WCHAR* subkey, HKEY target, DWORD reserved);

/* Makes key (a key the caller opened, not HKEY_LOCAL_MACHINE itself: ERROR_INVALID_HANDLE)
 * hold back the saves of its hive: until it closes, the changes of every key of the hive
 * are kept in memory and saved together when the last key holding them closes
 * (RegCloseKey then gives the save's error), at RegFlushKey, when its hive is read again in
 * this process, or when the process ends. Without one, every change is saved before its
 * call returns. A second call on the same key changes nothing. */
BRISKPLAT_API LONG BpRegHoldChanges(HKEY key);
/* Saves the changes the hive of key holds back. ERROR_SUCCESS, ERROR_INVALID_HANDLE, or
 * ERROR_ACCESS_DENIED when the file cannot be written (the changes stay held). */
BRISKPLAT_API LONG RegFlushKey(HKEY key);

/* One value of a batch read: the name in, the rest out. */
typedef struct value_entW {
    const WCHAR* ve_valuename;
    DWORD ve_valuelen;     /* bytes */
    uintptr_t ve_valueptr; /* into the caller's buffer */
    DWORD ve_type;
} VALENTW;
/* Reads count values of key in one call into buffer (*total_bytes bytes in): each value's
 * data starts on a 4-byte boundary, in list order, and its entry gets the length, the
 * pointer into buffer and the type; a value that is not there gets REG_NONE, length 0 and a
 * null pointer without failing the call. *total_bytes gets the bytes the batch needs;
 * ERROR_MORE_DATA (entries untouched) when buffer is null or smaller, ERROR_TRANSFER_TOO_LONG
 * beyond a megabyte, ERROR_ACCESS_DENIED without KEY_QUERY_VALUE. */
BRISKPLAT_API LONG RegQueryMultipleValuesW(HKEY key, VALENTW* list, DWORD count, WCHAR* buffer, DWORD* total_bytes);
/* The number of RegQueryMultipleValuesW calls the process has made, so a test sees how many
 * calls a batch read takes. */
BRISKPLAT_API long BpRegQueryMultipleValuesCalls(void);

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
/* A program's start as the machine's user: loads the accounts file that the machine file's
 * "accounts" line names and takes the identity of its "user" line (a SID string) for the
 * calling thread. FALSE with ERROR_FILE_NOT_FOUND when either line is missing, or the
 * error of the load or of the identity. */
BRISKPLAT_API BOOL BpTakeMachineUser(void);

/* How a program of the machine is used, for BpProgramStart. */
typedef struct BpProgramUsage {
    const char* name;     /* the program's name, as its messages begin */
    const char* call;     /* its arguments after the name ("" for none) */
    const char* what;     /* what it does, one or more lines */
    const char* example;  /* an example command line */
} BpProgramUsage;
/* The start of a program that runs on the fake machine. With "--help" or "-h" as its first
 * argument it prints the usage (what the program does, its call, what it needs, an example
 * and its exit codes) on standard output and answers 0. Without a machine to run on
 * (BRISKPLAT_MACHINE unset, or naming no readable file) it prints why and the usage's call
 * on standard error and answers 1. Otherwise it answers -1: the program goes on. */
BRISKPLAT_API int BpProgramStart(const BpProgramUsage* usage, int argc, char** argv);

/* The calling thread's identity as a SID string in canonical form (as
 * ConvertSidToStringSidW writes it) into sid (*len units in, length out);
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

/* ---- Key security ---------------------------------------------------------------------
 * A key may carry a security descriptor of its own, kept with it in the hive file as SDDL
 * ("@security" line, README.md): an owner "O:<sid>" and an access list "D:" (flag "P":
 * nothing is inherited from above) of entries "(A|D;flags;rights;;;sid)", flags of "CI"
 * (inherited by subkeys), "OI", "IO" (for subkeys only), rights as "0x" hex or KA, KR, KW,
 * KX, GA, GR, GW, GX, SD, RC, WD, WO, sids as strings or BA, SY, WD, BU, AU. A key without
 * an access list of its own takes the "CI" entries of the keys above it, up to a protected
 * one. Where an access list applies it decides every open, creation of a subkey (rights of
 * the parent) and deletion (DELETE on the key and each key below it) for the calling
 * thread's identity and groups; the owner always has READ_CONTROL and WRITE_DAC. Where none
 * applies, the plain rule stands (write access for the Administrators group, or for the
 * user in his own hive). */
typedef struct BpAcl ACL;
typedef ACL* PACL;
typedef void* PSECURITY_DESCRIPTOR;
typedef enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_REGISTRY_KEY = 4 } SE_OBJECT_TYPE;
typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000u
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define GENERIC_ALL 0x10000000u
#define KEY_WRITE 0x20006u
#define NO_INHERITANCE 0x0u
#define OBJECT_INHERIT_ACE 0x1u
#define CONTAINER_INHERIT_ACE 0x2u
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3u
#define INHERIT_ONLY_ACE 0x8u
typedef enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS } ACCESS_MODE;
typedef enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 } TRUSTEE_FORM;
typedef enum TRUSTEE_TYPE { TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER, TRUSTEE_IS_GROUP } TRUSTEE_TYPE;
typedef struct TRUSTEE_W {
    void* pMultipleTrustee; /* unused: null */
    int MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    WCHAR* ptstrName; /* an account name, or a PSID with TRUSTEE_IS_SID */
} TRUSTEE_W;
typedef struct EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W;

/* Fills entry for a trustee named by account: an account of the accounts file, or one of
 * the built-in "Administrators", "Users", "Everyone", "SYSTEM" (a "BUILTIN\" or
 * "NT AUTHORITY\" prefix allowed), or "CURRENT_USER" for the calling thread. */
BRISKPLAT_API void BuildExplicitAccessWithNameW(EXPLICIT_ACCESS_W* entry, WCHAR* trustee, DWORD rights,
                                                ACCESS_MODE mode, DWORD inheritance);
/* Reads the security of a registry key (type SE_REGISTRY_KEY; others ERROR_NOT_SUPPORTED)
 * named "MACHINE\path" or "CURRENT_USER\path" ("CLASSES_ROOT" and "USERS" name hives the
 * machine lacks: ERROR_FILE_NOT_FOUND). With DACL_SECURITY_INFORMATION *dacl gets the key's
 * access list, its inherited entries marked "ID" (a key under no list gets the plain rule as
 * one: Administrators all, everyone read, and in a user's own hive the user all); with
 * OWNER_SECURITY_INFORMATION *owner its owner (null without one). Both point into *sd, a new
 * block the caller frees with LocalFree; group and sacl get null. Needs READ_CONTROL where a
 * list applies. ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
 * ERROR_INVALID_PARAMETER (a null sd or name, or other information asked). */
BRISKPLAT_API DWORD GetNamedSecurityInfoW(const WCHAR* name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                          PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                          PSECURITY_DESCRIPTOR* sd);
/* Merges count entries into a copy of old (null: an empty list) into *merged, a new block
 * the caller frees with LocalFree: GRANT_ACCESS adds the rights to the trustee's entry of
 * the same inheritance, SET_ACCESS replaces the trustee's allowing entries, DENY_ACCESS puts
 * a denying entry first, REVOKE_ACCESS removes every entry of the trustee. Inherited
 * entries of old are dropped (they come from above again). ERROR_SUCCESS, ERROR_NONE_MAPPED
 * for an unknown trustee, ERROR_INVALID_PARAMETER. */
BRISKPLAT_API DWORD SetEntriesInAclW(DWORD count, EXPLICIT_ACCESS_W* entries, PACL old, PACL* merged);
/* Replaces a key's access list (info DACL_SECURITY_INFORMATION, with
 * PROTECTED_/UNPROTECTED_DACL_SECURITY_INFORMATION to set or clear "P"; else it stays as
 * it was) and saves it with the hive. Needs WRITE_DAC where a list applies, else the plain
 * rule's write access. Names and errors as GetNamedSecurityInfoW; owner, group and sacl
 * must be null. */
BRISKPLAT_API DWORD SetNamedSecurityInfoW(const WCHAR* name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                          PSID owner, PSID group, PACL dacl, PACL sacl);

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
/* The protected access list of a user's filing folders as SDDL: the user (0xC0000060), then
 * the built-in Administrators, SYSTEM and SERVICE (0xC0010040), each entry inherited by the
 * folders and files below; an account the machine does not know is left out. Into sddl
 * (cap units): the length, or the units needed (terminator counted) when cap is too small;
 * 0 with ERROR_INVALID_PARAMETER without a SID. */
BRISKPLAT_API DWORD BpUserFolderSddl(const WCHAR* user_sid, WCHAR* sddl, DWORD cap);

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
#define ERROR_NEGATIVE_SEEK 131L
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
/* Appends bytes to the file at path, made with access for its owner alone (0600) when
 * missing, under an exclusive lock that every caller waits for, so that writers of one
 * file in any process never lose or interleave their blocks. ERROR_SUCCESS or the error. */
BRISKPLAT_API DWORD BpAppendFileLocked(const WCHAR* path, const void* data, size_t bytes);
/* Whether path names a regular file this process can open for reading (a folder, a
 * missing file or one it may not read: 0, with the error). Nothing is kept open. */
BRISKPLAT_API BOOL BpCanReadFile(const WCHAR* path);
/* Removes a file (a link as a name). A file that a handle of any process holds open
 * (CreateFileW, read access) without FILE_SHARE_DELETE stays: ERROR_SHARING_VIOLATION. */
BRISKPLAT_API BOOL DeleteFileW(const WCHAR* path);
/* An entry of a profile (INF or INI) file, read by the ANSI profile engine (bpprofile.h,
 * GetPrivateProfileStringA) with the texts in the ANSI code page: "[section]" lines and
 * "key = value" lines, names ignoring case, ";" comments, a value's surrounding blanks and
 * quotes dropped. The value (or the default) goes into out, cut to size units less one;
 * its length. A null key or section gives the list of keys or sections, cut as
 * GetPrivateProfileStringA's to size - 2 units with both last units zero. The file is read
 * in the ANSI code page, or as UTF-16LE when it starts with that byte-order mark. */
BRISKPLAT_API DWORD GetPrivateProfileStringW(const WCHAR* section, const WCHAR* key, const WCHAR* fallback,
                                             WCHAR* out, DWORD size, const WCHAR* file);
/* Copies the file (its content, through BpReplaceFileContents); with fail_if_exists an
 * existing destination gives ERROR_FILE_EXISTS. */
BRISKPLAT_API BOOL CopyFileW(const WCHAR* from, const WCHAR* to, BOOL fail_if_exists);

typedef struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW;
/* Searches a folder: the last part of pattern takes Windows' wildcards, '*' any run and
 * '?' one character, matched ignoring ASCII case ("*", "*.ext", "*JPG", "O?e*.qtp"; "*.*"
 * matches every name); names longer than MAX_PATH - 1 units are skipped. Folders come
 * with FILE_ATTRIBUTE_DIRECTORY, links with FILE_ATTRIBUTE_REPARSE_POINT. The first
 * match, or INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (no match or an empty last
 * part) or ERROR_PATH_NOT_FOUND. FindNextFileW gives FALSE with ERROR_NO_MORE_FILES at
 * the end. Names come sorted ignoring ASCII case (ties by code unit), the folder read once
 * at FindFirstFileW. The handle is FindClose's, not CloseHandle's. */
#define ERROR_NO_MORE_FILES 18L
BRISKPLAT_API HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* found);
BRISKPLAT_API BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found);
BRISKPLAT_API BOOL FindClose(HANDLE search);

/* ---- Printing: the device mode record --------------------------------------------- */

typedef uint16_t WORD;
/* The public part of a printer's device mode (220 bytes, Windows' layout: the display
 * alternative of the orientation block is left out); dmDriverExtra private bytes of the
 * driver follow dmSize bytes from its start. */
typedef struct DEVMODEW {
    WCHAR dmDeviceName[32];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;
    DWORD dmFields;
    int16_t dmOrientation, dmPaperSize, dmPaperLength, dmPaperWidth;
    int16_t dmScale, dmCopies, dmDefaultSource, dmPrintQuality;
    int16_t dmColor, dmDuplex, dmYResolution, dmTTOption, dmCollate;
    WCHAR dmFormName[32];
    WORD dmLogPixels;
    DWORD dmBitsPerPel, dmPelsWidth, dmPelsHeight;
    DWORD dmNup;
    DWORD dmDisplayFrequency, dmICMMethod, dmICMIntent, dmMediaType, dmDitherType;
    DWORD dmReserved1, dmReserved2, dmPanningWidth, dmPanningHeight;
} DEVMODEW;

/* ---- Files: facts, creation times, moves, owners ------------------------------------- */

/* A file's facts in POSIX units: the attributes (GetFileAttributesW's word), the size in
 * bytes (0 for a folder) and the creation time in seconds since 1970 UTC (the stored
 * "user.briskplat.ctime", else the last change of the file). */
typedef struct BpFileFacts {
    DWORD attributes;
    uint64_t size;
    int64_t creation_time;
} BpFileFacts;
/* FALSE with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when path names nothing. */
BRISKPLAT_API BOOL BpGetFileFacts(const WCHAR* path, BpFileFacts* facts);
BRISKPLAT_API BOOL BpSetFileCreationTime(const WCHAR* path, int64_t seconds);
/* Renames a file or folder (the stored attributes and times travel with it); an existing
 * target gives ERROR_ALREADY_EXISTS and nothing moves. */
BRISKPLAT_API BOOL MoveFileW(const WCHAR* from, const WCHAR* to);
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x4u
/* With MOVEFILE_DELAY_UNTIL_REBOOT nothing moves now: the pair "\??\<from>" and "\??\<to>"
 * (an empty text when to is null: delete) is appended to the REG_MULTI_SZ value
 * PendingFileRenameOperations of HKEY_LOCAL_MACHINE
 * "SYSTEM\CurrentControlSet\Control\Session Manager" (made when missing), which needs write
 * access to the machine's hive (ERROR_ACCESS_DENIED). The name is recorded as given, so a link
 * is what the restart would remove, never its target; from must exist (ERROR_FILE_NOT_FOUND).
 * Without that flag: MoveFileW, or with MOVEFILE_REPLACE_EXISTING a rename over the target.
 * Other flags give ERROR_INVALID_PARAMETER. */
BRISKPLAT_API BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags);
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

/* ---- The fake machine: version, processor, locale, display, folders ----------------
 * Answers come from the settings file that the environment variable BRISKPLAT_MACHINE
 * names (README.md), read at every call; without it they fail. Its folders lie below its
 * drive root ("root"), as backslash paths. */

typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;
#ifndef BRISKPLAT_SYSTEMTIME
#define BRISKPLAT_SYSTEMTIME
typedef struct SYSTEMTIME {
    uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} SYSTEMTIME;
#endif
/* The system clock as 100-nanosecond ticks since 1601 (UTC). */
BRISKPLAT_API void GetSystemTimeAsFileTime(FILETIME* time);
/* A file time as its UTC calendar date and time (day of week 0 for Sunday); FALSE with
 * ERROR_INVALID_PARAMETER for a time past the year 30827 or null arguments. */
BRISKPLAT_API BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out);

#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u
#define VER_NT_WORKSTATION 1u
#define VER_NT_DOMAIN_CONTROLLER 2u
#define VER_NT_SERVER 3u
typedef struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW;
typedef struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor, wServicePackMinor, wSuiteMask;
    uint8_t wProductType, wReserved;
} OSVERSIONINFOEXW;
/* Fills either structure, chosen by dwOSVersionInfoSize (else ERROR_INVALID_PARAMETER),
 * from "version", "servicepack", "platform" and (extended only) "product"; the other
 * fields are zero. ERROR_NOT_SUPPORTED without a machine or its version. */
BRISKPLAT_API BOOL GetVersionExW(OSVERSIONINFOW* info);

#define PROCESSOR_ARCHITECTURE_INTEL 0u
#define PROCESSOR_ARCHITECTURE_IA64 6u
#define PROCESSOR_ARCHITECTURE_AMD64 9u
/* The processor part of Windows' record; the rest is left out. */
typedef struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    DWORD dwNumberOfProcessors;
} SYSTEM_INFO;
/* The machine's "architecture" (x64 when not set); GetSystemInfo answers x86 to a process
 * the machine calls 32-bit ("process 32"), as WOW64 does. */
BRISKPLAT_API void GetNativeSystemInfo(SYSTEM_INFO* info);
BRISKPLAT_API void GetSystemInfo(SYSTEM_INFO* info);

#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_ICOUNTRY 0x0005u
#define LOCALE_IMEASURE 0x000Du
#define LOCALE_SABBREVLANGNAME 0x0003u
/* LOCALE_SENGLANGUAGE: the English name of a language id's primary language (of the
 * "language" setting for the two defaults) for Chinese, German, English, Spanish, French,
 * Italian, Japanese, Korean, Dutch and Portuguese; ERROR_INVALID_PARAMETER for others. */
#define LOCALE_SENGLANGUAGE 0x1001u
/* The country code ("country"), measurement system ("measure") or abbreviated language
 * name ("langname", as "DEU") as text into data (cap
 * units; 0 gives the units needed): the units written with the terminator, or 0 with
 * ERROR_INVALID_FLAGS when the machine does not say, ERROR_INSUFFICIENT_BUFFER. */
BRISKPLAT_API int GetLocaleInfoW(uint32_t locale, uint32_t type, WCHAR* data, int cap);
/* "language" (0x0409 when not set). */
BRISKPLAT_API WORD GetUserDefaultLangID(void);

#define SPI_GETHIGHCONTRAST 0x0042u
#define HCF_HIGHCONTRASTON 0x1u
typedef struct HIGHCONTRASTW {
    uint32_t cbSize;
    DWORD dwFlags;
    WCHAR* lpszDefaultScheme;
} HIGHCONTRASTW;
/* Only SPI_GETHIGHCONTRAST (cbSize set by the caller), from "highcontrast". */
BRISKPLAT_API BOOL SystemParametersInfoW(uint32_t action, uint32_t parameter, void* data, uint32_t flags);

/* The system folder ("system", default Windows\System32) and the temporary folder ("temp",
 * default Temp, with a trailing backslash) below the drive root, into buffer (cap units):
 * the length, the units needed with the terminator when cap is too small, 0 without a
 * machine. Note Windows' argument orders. */
BRISKPLAT_API DWORD GetSystemDirectoryW(WCHAR* buffer, DWORD cap);
/* The Windows folder ("windows", default Windows), as GetSystemDirectoryW. */
BRISKPLAT_API DWORD GetWindowsDirectoryW(WCHAR* buffer, DWORD cap);
BRISKPLAT_API DWORD GetTempPathW(DWORD cap, WCHAR* buffer);
/* "<folder>\<first 3 of prefix><hex>.TMP" into name (MAX_PATH units). unique non-zero
 * names it only; 0 creates the first such file that does not exist yet (so it is the
 * caller's) and returns its number. 0 on failure. */
BRISKPLAT_API UINT GetTempFileNameW(const WCHAR* folder, const WCHAR* prefix, UINT unique, WCHAR* name);

/* The system libraries kernel32.dll, UxTheme.dll, shell32.dll, ws2_32.dll and cabinet.dll
 * (bpcabinet.h) are the
 * layer's own: LoadLibraryW of their path in the system folder gives a built-in module
 * whose GetProcAddress gives the layer's calls (UxTheme's IsThemeActive answers "theme"),
 * with no file behind it. No other name reaches them. ws2_32.dll also has
 * BpHostAddress4, int (const char* name, uint8_t addr[4]): 0 and the first IPv4 address of
 * a dotted text or of the machine's hosts file ("hosts", default
 * Windows\System32\drivers\etc\hosts; lines "address name...", # comments), -1 else;
 * it never asks the network. shell32.dll's ordinal 59 is the restart dialog,
 * int (HWND owner, const WCHAR* prompt, DWORD flags), headless: the prompt goes to the
 * machine as a question (a line of "<root>/.briskplat/questions") and its "restart"
 * setting answers: yes gives IDYES (6) and a line in "<root>/.briskplat/restarts", else
 * IDNO (7). */

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
/* COM's use count of the calling thread: S_OK for the first, S_FALSE for each further
 * one in the same mode, RPC_E_CHANGED_MODE in the other (nothing counted), E_INVALIDARG
 * for other flags. Each success needs its CoUninitialize. Nothing else of COM exists. */
BRISKPLAT_API HRESULT CoInitializeEx(void* reserved, DWORD mode);
BRISKPLAT_API void CoUninitialize(void);

/* ---- Late-bound automation ----------------------------------------------------------- */

/* Objects are reached through IDispatch: names to member ids, then Invoke. The layer's own
 * objects (BpCreateAutomationObject) are tables of members, each a property holding a
 * value or an object; they stand in for the running programs that Windows would reach. */
typedef int32_t DISPID;
#define DISPID_PROPERTYPUT (-3)
#define DISPATCH_METHOD 0x1u
#define DISPATCH_PROPERTYGET 0x2u
#define DISPATCH_PROPERTYPUT 0x4u
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000E)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)
#define MK_E_UNAVAILABLE ((HRESULT)0x800401E3)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)
typedef struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;
typedef struct IDispatchVtbl {
    /* IID_IUnknown or IID_IDispatch: the object with one more reference; else
     * E_NOINTERFACE and *out null. */
    HRESULT (*QueryInterface)(IDispatch* self, REFIID iid, void** out);
    ULONG (*AddRef)(IDispatch* self);
    /* The references left; the object is freed at 0. */
    ULONG (*Release)(IDispatch* self);
    /* The id of each name (ignoring case), or DISP_E_UNKNOWNNAME with -1 for those unknown. */
    HRESULT (*GetIDsOfNames)(IDispatch* self, const WCHAR** names, UINT count, DWORD locale, DISPID* ids);
    /* A get (DISPATCH_PROPERTYGET, no arguments) copies the member's value into result (an
     * object with a new reference); a put (DISPATCH_PROPERTYPUT, one argument named
     * DISPID_PROPERTYPUT) replaces it by a copy of the argument. DISP_E_MEMBERNOTFOUND for
     * an unknown id or another kind of call, DISP_E_PARAMNOTFOUND for a put without its
     * named argument, DISP_E_BADPARAMCOUNT for a wrong count, DISP_E_TYPEMISMATCH for an
     * argument of another kind than VT_I4, VT_R4, VT_BSTR, VT_DISPATCH. */
    HRESULT (*Invoke)(IDispatch* self, DISPID member, DWORD locale, WORD flags, DISPPARAMS* params, VARIANT* result);
} IDispatchVtbl;
struct IDispatch {
    const IDispatchVtbl* lpVtbl;
};
typedef struct BP_AUTOMATION_MEMBER {
    const WCHAR* name;
    VARIANT value; /* copied; an object gets a reference of the new object's */
} BP_AUTOMATION_MEMBER;
/* A new object (one reference, the caller's) with count members; null when out of memory
 * or for a member without a name or of another kind. */
BRISKPLAT_API IDispatch* BpCreateAutomationObject(const BP_AUTOMATION_MEMBER* members, size_t count);
/* Layer objects not yet freed. */
BRISKPLAT_API long BpAutomationLiveObjects(void);

/* The running object table of this process: a program's class id text ("{...}") with the
 * object that stands for its running instance (the table holds a reference). The cookie
 * revokes it. FALSE for a null object or id. */
BRISKPLAT_API BOOL BpRegisterActiveObject(const WCHAR* clsid, IDispatch* object, DWORD* cookie);
BRISKPLAT_API BOOL BpRevokeActiveObject(DWORD cookie);
/* The running instance of a program by its programmatic id, as CLSIDFromProgID and
 * GetActiveObject find it: the class id is the default value (named "") of HKEY_LOCAL_MACHINE
 * "SOFTWARE\Classes\<prog id>\CLSID" (CO_E_CLASSSTRING when the program is not
 * installed); the object registered for it, with a new reference (MK_E_UNAVAILABLE when
 * none runs). *object is null after a failure; E_INVALIDARG for null arguments. */
BRISKPLAT_API HRESULT BpGetActiveObject(const WCHAR* prog_id, void** object);

/* ---- Files: attributes, folders, handles, trees ------------------------------------- */

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_HIDDEN 0x2u
#define FILE_ATTRIBUTE_SYSTEM 0x4u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
/* Read-only is the owner's write permission; hidden, system and archive are kept in the
 * extended attribute user.briskplat.attrib. A link answers REPARSE_POINT (and DIRECTORY
 * when it leads to a folder); SetFileAttributesW refuses a link (ERROR_ACCESS_DENIED) and
 * gives ERROR_NOT_SUPPORTED where hidden bits cannot be kept. INVALID_FILE_ATTRIBUTES
 * with the error for a missing path. */
BRISKPLAT_API DWORD GetFileAttributesW(const WCHAR* path);
BRISKPLAT_API BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes);
BRISKPLAT_API BOOL PathFileExistsW(const WCHAR* path);
/* Whether path names something reached from the folder root through folders alone: path
 * is root, or root, separators and further parts (none "." or ".."), and no part after
 * root is a link (root itself may lead through links). One walk of the path, nothing kept
 * open. 1 so; else 0 with the error: ERROR_INVALID_PARAMETER when path does not continue
 * root that way, ERROR_ACCESS_DENIED for a link on the way (or a kernel without the
 * check), the file system's error for a missing part. */
BRISKPLAT_API BOOL BpPathBeneath(const WCHAR* root, const WCHAR* path);
/* A plain folder (no descriptor kept); ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND. */
BRISKPLAT_API BOOL CreateDirectoryW(const WCHAR* path, const SECURITY_ATTRIBUTES* security);
/* An empty folder only (ERROR_DIR_NOT_EMPTY). */
BRISKPLAT_API BOOL RemoveDirectoryW(const WCHAR* path);
BRISKPLAT_API DWORD GetCurrentDirectoryW(DWORD cap, WCHAR* buffer);
BRISKPLAT_API BOOL SetCurrentDirectoryW(const WCHAR* path);
/* The full backslash path of path (relative ones from the current folder), "." and ".."
 * resolved by name; file_part (optional) points at the last part in buffer. Length, or the
 * units needed when cap is too small. */
BRISKPLAT_API DWORD GetFullPathNameW(const WCHAR* path, DWORD cap, WCHAR* buffer, WCHAR** file_part);

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_READ_ATTRIBUTES 0x0080u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_ALWAYS 4u
#define FILE_APPEND_DATA 0x0004u
/* CreateFileW of a file (access without FILE_LIST_DIRECTORY, no FILE_FLAG_BACKUP_SEMANTICS)
 * opens it as Windows does with the dispositions above and OPEN_EXISTING, never through a
 * link. Share mode 0 holds the file alone: another open of it, from this process or
 * another, fails with ERROR_SHARING_VIOLATION while the handle lives (and a file held with
 * sharing cannot be had alone). Access FILE_APPEND_DATA without GENERIC_WRITE writes every
 * WriteFile at the file's end in one step, so that writers sharing the file lose nothing.
 * Close with CloseHandle. */
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
/* Writes bytes bytes at the file's position (at its end when opened for appending only);
 * written (optional) gets the count. overlapped must be null (ERROR_NOT_SUPPORTED). */
BRISKPLAT_API BOOL WriteFile(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped);
/* Moves the file's position by distance (and high << 32 when high is given, which gets the
 * new position's high word) from method's point: the new position's low word, or
 * INVALID_SET_FILE_POINTER with the error. */
BRISKPLAT_API DWORD SetFilePointer(HANDLE file, LONG distance, LONG* high, DWORD method);
/* The times of an open file; creation is the birth time where the filesystem keeps one,
 * else the last change. */
BRISKPLAT_API BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
/* Attributes, times, size, link count and identity of an open plain file; a device or
 * pipe fails with ERROR_INVALID_FUNCTION. */
typedef struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
    DWORD dwVolumeSerialNumber, nFileSizeHigh, nFileSizeLow, nNumberOfLinks, nFileIndexHigh, nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION;
BRISKPLAT_API BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

/* Attributes and times of a file or folder without opening it (level must be 0); never
 * through a link. */
typedef struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
    DWORD nFileSizeHigh, nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA;
BRISKPLAT_API BOOL GetFileAttributesExW(const WCHAR* path, int level, WIN32_FILE_ATTRIBUTE_DATA* data);

/* ---- Processes ---------------------------------------------------------------------- */

typedef struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread; /* always null: the layer has no thread handles of other processes */
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION;
/* Starts a program without a shell (posix_spawn). The command line is split into arguments
 * by Windows' rules (CommandLineToArgvW: blanks separate, quotes group, 2n backslashes
 * before a quote are n and the quote delimits, 2n+1 are n and a literal quote); the first
 * is the program's name for it. application, when given, is the program (a full backslash
 * path); else the first argument is. No search path is used: a program that is not a full
 * path gives ERROR_FILE_NOT_FOUND. The process handle is set when the program ends; wait
 * on it and close it with CloseHandle. The flag, environment and start-up arguments of
 * Windows are left out; folder (optional) is its current folder. */
BRISKPLAT_API BOOL CreateProcessW(const WCHAR* application, const WCHAR* command_line, const WCHAR* folder,
                                  PROCESS_INFORMATION* info);
/* The exit code of an ended process; STILL_ACTIVE (259) while it runs. */
#define STILL_ACTIVE 259u
BRISKPLAT_API BOOL GetExitCodeProcess(HANDLE process, DWORD* code);

/* The process snapshot: the running programs under the machine's drive root (README.md),
 * by process id ascending; others are not the machine's and are not listed. */
#define TH32CS_SNAPPROCESS 0x2u
typedef struct PROCESSENTRY32W {
    DWORD dwSize; /* set by the caller */
    DWORD cntUsage; /* 0 */
    DWORD th32ProcessID;
    uintptr_t th32DefaultHeapID; /* 0 */
    DWORD th32ModuleID; /* 0 */
    DWORD cntThreads; /* 0 */
    DWORD th32ParentProcessID; /* from /proc */
    LONG pcPriClassBase; /* 0 */
    DWORD dwFlags; /* 0 */
    WCHAR szExeFile[MAX_PATH]; /* the program's file name */
} PROCESSENTRY32W;
BRISKPLAT_API HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process);
BRISKPLAT_API BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BRISKPLAT_API BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
/* The full backslash path of a snapshot's program (the script's file for a script), as
 * QueryFullProcessImageNameW gives it: its length, 0 with ERROR_INVALID_PARAMETER for a
 * process that is not the machine's, ERROR_INSUFFICIENT_BUFFER when it does not fit. */
BRISKPLAT_API DWORD BpGetProcessImagePath(DWORD process_id, WCHAR* path, DWORD cap);
#define PROCESS_TERMINATE 0x0001u
#define SYNCHRONIZE 0x00100000u
/* A handle on a running program of the machine (the snapshot's), set when it ends;
 * ERROR_INVALID_PARAMETER for another. TerminateProcess ends it at once. */
BRISKPLAT_API HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id);
BRISKPLAT_API BOOL TerminateProcess(HANDLE process, UINT exit_code);

/* Top-level windows of the machine's programs: a program has one while the file
 * "<root>/.briskplat/windows/<process id>" exists (README.md). The window's handle is the
 * process id; WM_CLOSE posted to another program's window asks it to close (SIGTERM), as
 * the default window procedure would. */
typedef void* HWND;
typedef intptr_t LPARAM;
typedef uintptr_t WPARAM;
#define WM_CLOSE 0x0010u
BRISKPLAT_API BOOL EnumWindows(BOOL (*callback)(HWND, LPARAM), LPARAM parameter);
BRISKPLAT_API DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);
BRISKPLAT_API BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
/* The calling program's hidden window of a class and title: its window file holds the
 * class and the title, one line each (UTF-8). Null with ERROR_ALREADY_EXISTS when a
 * running program has a window of that class and title (the check and the creation are
 * one step under a lock, so of two programs starting at once one gets the window), or
 * ERROR_PATH_NOT_FOUND on a machine without a drive root. */
BRISKPLAT_API HWND BpCreateHiddenWindow(const WCHAR* window_class, const WCHAR* title);
/* The window of a running program with that class and title (null class or title: any),
 * or null with ERROR_FILE_NOT_FOUND. */
BRISKPLAT_API HWND FindWindowW(const WCHAR* window_class, const WCHAR* title);
/* Removes the calling program's own window; other programs' are ERROR_ACCESS_DENIED. */
BRISKPLAT_API BOOL DestroyWindow(HWND window);
/* The requests to end a program (SIGTERM, SIGINT; WM_CLOSE from another program arrives
 * as SIGTERM) are held for BpWaitEndRequest: call it before any thread is started, so that
 * every thread inherits it. */
BRISKPLAT_API void BpHoldEndRequests(void);
/* Waits up to milliseconds (INFINITE: no limit) for a held end request: WAIT_OBJECT_0 when
 * one came, else WAIT_TIMEOUT. */
BRISKPLAT_API DWORD BpWaitEndRequest(DWORD milliseconds);

#define BP_DELETE_FOLDERS 0x1u
/* Removes, in folder and every folder below it, each file whose name matches pattern
 * (Windows' wildcards; "*.*" matches all); with BP_DELETE_FOLDERS every folder left
 * empty, folder itself included, goes too (one still holding something stays, no error). The walk goes by folder descriptors and never through
 * a link: a link is a name like a file's, removed when it matches and never entered; a
 * folder that is itself a link is removed as a link (with BP_DELETE_FOLDERS) or left.
 * Returns 0 or the first error (the walk goes on past it). */
BRISKPLAT_API DWORD BpDeleteTree(const WCHAR* folder, const WCHAR* pattern, DWORD flags);

/* ---- Version resources ------------------------------------------------------------- */

typedef struct VS_FIXEDFILEINFO {
    DWORD dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS;
    DWORD dwProductVersionMS, dwProductVersionLS, dwFileFlagsMask, dwFileFlags;
    DWORD dwFileOS, dwFileType, dwFileSubtype, dwFileDateMS, dwFileDateLS;
} VS_FIXEDFILEINFO;
/* A file's version resource is the sidecar "<file>.version" beside it (README.md). The
 * size of its block, 0 with ERROR_FILE_NOT_FOUND (no file) or
 * ERROR_RESOURCE_TYPE_NOT_FOUND (no sidecar); the block into data (bytes of room). */
BRISKPLAT_API DWORD GetFileVersionInfoSizeW(const WCHAR* path, DWORD* handle);
BRISKPLAT_API BOOL GetFileVersionInfoW(const WCHAR* path, DWORD handle, DWORD bytes, void* data);
/* "\\" gives the VS_FIXEDFILEINFO, "\\VarFileInfo\\Translation" the translation words
 * (language low, code page high); anything else, or a block without translations, 0. The
 * value points into block. */
BRISKPLAT_API BOOL VerQueryValueW(const void* block, const WCHAR* sub_block, void** value, UINT* bytes);

#ifdef __cplusplus
}
#endif
#endif
