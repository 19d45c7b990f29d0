// Shared inside the layer: Windows' wildcards, the fake machine's settings and the built-in
// system libraries.
#ifndef BRISKPLAT_FILEINFO_H
#define BRISKPLAT_FILEINFO_H

#include <optional>
#include <string>

#include "briskplat.h"

namespace briskplat {

bool wildcard_match(const char* pattern, const char* name);
// The Win32 error of an errno value; otherwise for those without a counterpart.
DWORD error_of_errno(int e, DWORD otherwise);
// A backslash path as a POSIX one; false for null or one too long.
bool posix_path(const WCHAR* path, std::string* out);
// Sets the thread's last error and returns it.
DWORD fail(DWORD e);
// The byte a handle opened without FILE_SHARE_DELETE read-locks, past any real file's end.
constexpr long long delete_lock_byte = 0x7FFFFFFFFFFFFF00LL;
// CreateFileW of a file (not a folder watch).
HANDLE open_file(const WCHAR* path, DWORD access, DWORD share, DWORD disposition);

// A line of the settings file that BRISKPLAT_MACHINE names (README.md), read at each call;
// nothing without the file or the key.
std::optional<std::string> machine_setting(const char* key);
// A folder of the machine as a POSIX path: the setting's backslash path below the drive
// root (the default when the key is absent); nothing without a root.
std::optional<std::string> machine_folder(const char* key, const char* fallback);
// The layer's own folder of that name, "<root>/.briskplat/<name>" (name empty: the layer's
// folder itself); empty without an absolute root.
std::string layer_folder(const char* name);
// Takes the first line of a file (removed from it, under its lock); nothing when empty.
std::optional<std::string> take_first_line(const std::string& path);
// A POSIX path as the layer's backslash form.
std::u16string backslashed(const std::string& posix_path);

// A user's own hive file (HKEY_CURRENT_USER) opened as BpRegOpenHive does: its keys are
// writable without the Administrators group.
LONG open_users_hive(const char* file, HKEY* root);

// The built-in system library that path names (the machine's system folder and a known
// file name), or null.
HMODULE builtin_module(const WCHAR* path);
bool is_builtin(HMODULE module);
void* builtin_proc(HMODULE module, const char* name);
std::u16string builtin_file_name(HMODULE module);

// The built-in user libraries' calls (ShFolder.dll, userenv.dll, netapi32.dll; bptokens.h).
HRESULT sh_get_folder_path(HWND window, int csidl, HANDLE token, DWORD flags, WCHAR* path);
BOOL get_user_profile_directory(HANDLE token, WCHAR* buffer, DWORD* units);
DWORD net_wksta_user_get_info(const WCHAR* server, DWORD level, uint8_t** buffer);
DWORD net_api_buffer_free(void* buffer);

}  // namespace briskplat

#endif
