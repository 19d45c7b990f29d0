// User data, folders and identity: typed values under the printer driver's key of the
// user's or the machine's hive, the user's folders, the user and computer names and the
// administrator test.
#include "user.h"

#include <functional>

#include "bptokens.h"
#include "contextutilities.h"
#include "driverloadedcontext.h"
#include "operatingsystem.h"
#include "orvelexception.h"
#include "registrykey.h"
#include "yprocess.h"

namespace {

const char* const source_file = "src/environment/user";

// The default argument is evaluated where failure is called, so the exception carries the caller's
// line and not this one. Being noreturn, it lets callers go on without a return or a null check
// after it.
[[noreturn]] void failure(const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<ExceptionUserFailure>("ExceptionUserFailure", CYString(), source_file, line, CYString(method),
                                      DebugMessageCategories(u"errors"));
}

// A system library by its full path in the system folder, never by a bare name that the
// library search could resolve to a planted file.
CYString system_library(const WCHAR* file) {
    WCHAR system[MAX_PATH];
    if (GetSystemDirectoryW(system, MAX_PATH) == 0) return CYString();
    return CYString(system) + u"\\" + file;
}

// The spooler's own context for the call, when the hive asks for it.
class CallContext {
public:
    // Works by scope: the object must be a named local declared before any key is opened, so that
    // the wrapper outlives those keys. With false the wrapper is built but asked for nothing.
    explicit CallContext(bool dropImpersonation) {
        if (dropImpersonation) wrapper_.RemoveImpersonationTokenOnlyIfInSpooler();
    }

private:
    RevertToPrinterSelfWrapper wrapper_;
};

// A write of the key at path (made when missing); a registry failure becomes the user's.
void write_key(HKEY hive, const CYString& path, bool isVolatile, const WCHAR* method,
               const std::function<void(RegistryKey&)>& write) {
    // The callback runs inside the try as well, so a failure to set or delete the value is
    // converted just like a failure to open the key. Exceptions of other types pass through
    // unchanged.
    try {
        RegistryKey parent(hive, false);
        RegistryKey key = RegistryKey::CreateRegistryKey(parent, path, KEY_WRITE, isVolatile);
        write(key);
    } catch (const ExceptionRegistryRequest&) {
        // The line reported is this one for every caller, so the method name is what tells the
        // stores apart in the error.
        failure(method);
    }
}

// A read of the machine's key at path (made when missing and rights allow).
template <class T>
T read_machine(const CYString& path, const T& defaultValue, const std::function<T(RegistryKey&)>& read) {
    // Unlike write_key, a registry failure is swallowed here. The caller cannot tell a stored
    // value equal to the default from a key that could not be read.
    try {
        RegistryKey parent(HKEY_LOCAL_MACHINE, false);
        RegistryKey key = RegistryKey::CreateRegistryKey(parent, path, KEY_READ, false);
        return read(key);
    } catch (const ExceptionRegistryRequest&) {
        return defaultValue;
    }
}

// A read of the user hive's key at path; a key that cannot be had gives the default.
template <class T>
T read_user(HKEY hive, const CYString& path, const T& defaultValue, const std::function<T(RegistryKey&)>& read) {
    try {
        RegistryKey parent(hive, false);
        CYString error;
        // This overload can also report trouble through the error text or a null pointer, so both
        // are tested before the key is dereferenced. The catch below covers what is still thrown,
        // by the parent key or by the read itself.
        const std::unique_ptr<RegistryKey> key = RegistryKey::CreateRegistryKey(parent, path, KEY_READ, error, false);
        if (!error.IsEmpty() || key == nullptr) return defaultValue;
        return read(*key);
    } catch (const ExceptionRegistryRequest&) {
        return defaultValue;
    }
}

}  // namespace

// The hive chosen here stays with the object. It decides where the UserData methods read and
// write, and whether their CallContext drops impersonation; the Hklm methods ignore it.
User::User() : m_hKey(OrvelUtilities::GetRegistryHiveByContext()) {}

User::User(HKEY hive) : m_hKey(hive) {}

User::~User() = default;

// The result ends in a backslash, which BuildRegistryPath relies on when it appends a path without
// a separator. The versioned form is Software\Orvel\PrinterDriver\V5.0\.
CYString User::GetUserBasePathFromRegistry(bool versioned) {
    CYString base(u"Software\\Orvel\\PrinterDriver\\");
    if (versioned) base += u"V5.0\\";
    return base;
}

// A path is given without a leading backslash: Ports, versioned, becomes
// Software\Orvel\PrinterDriver\V5.0\Ports. An empty path stands for the base key itself, trailing
// backslash included.
CYString User::BuildRegistryPath(const CYString& path, bool versioned) {
    const CYString base = GetUserBasePathFromRegistry(versioned);
    if (path.IsEmpty()) return base;
    // The casts hand %s plain character pointers instead of CYString objects.
    return OrvelUtilities::formatString(u"%s%s", static_cast<const WCHAR*>(base), static_cast<const WCHAR*>(path));
}

// ---- Stores ------------------------------------------------------------------------------

void User::StoreDataStringInHklmRegistry(const CYString& path, const CYString& name, bool isVolatile,
                                         const CYString& value, bool versioned) {
    // True without looking at m_hKey, because the write goes to the machine's hive whatever hive
    // this object was built with.
    const CallContext context(true);
    write_key(HKEY_LOCAL_MACHINE, BuildRegistryPath(path, versioned), isVolatile, u"User::StoreDataStringInHklmRegistry",
              [&](RegistryKey& k) { k.SetStringValue(name, value); });
}

void User::StoreDataLongInHklmRegistry(const CYString& path, const CYString& name, bool isVolatile, long value,
                                       bool versioned) {
    const CallContext context(true);
    write_key(HKEY_LOCAL_MACHINE, BuildRegistryPath(path, versioned), isVolatile, u"User::StoreDataLongInHklmRegistry",
              [&](RegistryKey& k) { k.SetLongValue(name, LONG(value)); });
}

void User::StoreUserDataStringInRegistry(const CYString& path, const CYString& name, bool isVolatile,
                                         const CYString& value, bool versioned) {
    // Impersonation is dropped only when this object works on the machine's hive. For any other
    // hive the thread's identity is left alone, so the key is reached with the rights of the user
    // being served.
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    write_key(m_hKey, BuildRegistryPath(path, versioned), isVolatile, u"User::StoreUserDataStringInRegistry",
              [&](RegistryKey& k) { k.SetStringValue(name, value); });
}

void User::StoreUserDataLongInRegistry(const CYString& path, const CYString& name, bool isVolatile, long value,
                                       bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    write_key(m_hKey, BuildRegistryPath(path, versioned), isVolatile, u"User::StoreUserDataLongInRegistry",
              [&](RegistryKey& k) { k.SetLongValue(name, LONG(value)); });
}

void User::StoreUserDataBooleanInRegistry(const CYString& path, const CYString& name, bool isVolatile, bool value,
                                          bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    write_key(m_hKey, BuildRegistryPath(path, versioned), isVolatile, u"User::StoreUserDataBooleanInRegistry",
              [&](RegistryKey& k) { k.SetBooleanValue(name, value); });
}

void User::StoreUserDataBytesInRegistry(const CYString& path, const CYString& name, bool isVolatile,
                                        const ByteBuffer& value, bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    write_key(m_hKey, BuildRegistryPath(path, versioned), isVolatile, u"User::StoreUserDataBytesInRegistry",
              [&](RegistryKey& k) { k.SetBytesValue(name, value); });
}

// ---- Reads -------------------------------------------------------------------------------

CYString User::GetDataStringFromHklmRegistry(const CYString& path, const CYString& name, const CYString& defaultValue,
                                             bool versioned) {
    const CallContext context(true);
    // The type is spelled out because a lambda cannot be deduced as a std::function. The default
    // is passed twice: to read_machine for a key that cannot be had, and to GetStringValue for the
    // value within it.
    return read_machine<CYString>(BuildRegistryPath(path, versioned), defaultValue,
                                  [&](RegistryKey& k) { return k.GetStringValue(name, defaultValue); });
}

long User::GetDataLongFromHklmRegistry(const CYString& path, const CYString& name, long defaultValue, bool versioned) {
    const CallContext context(true);
    return read_machine<long>(BuildRegistryPath(path, versioned), defaultValue,
                              [&](RegistryKey& k) { return long(k.GetLongValue(name, LONG(defaultValue))); });
}

CYString User::GetUserDataStringFromRegistry(const CYString& path, const CYString& name, const CYString& defaultValue,
                                             bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    // Reading goes through CreateRegistryKey, so asking for a value may leave a new, non-volatile
    // key behind. DoesUserDataExistInRegistry is the one to use when that matters.
    return read_user<CYString>(m_hKey, BuildRegistryPath(path, versioned), defaultValue,
                               [&](RegistryKey& k) { return k.GetStringValue(name, defaultValue); });
}

long User::GetUserDataLongFromRegistry(const CYString& path, const CYString& name, long defaultValue, bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    return read_user<long>(m_hKey, BuildRegistryPath(path, versioned), defaultValue,
                           [&](RegistryKey& k) { return long(k.GetLongValue(name, LONG(defaultValue))); });
}

bool User::GetUserDataBooleanFromRegistry(const CYString& path, const CYString& name, bool defaultValue,
                                          bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    // The default is what a failed read yields, so a caller picks the side on which an unreadable
    // setting should fall.
    return read_user<bool>(m_hKey, BuildRegistryPath(path, versioned), defaultValue,
                           [&](RegistryKey& k) { return k.GetBooleanValue(name, defaultValue); });
}

ByteBuffer User::GetUserDataBytesFromRegistry(const CYString& path, const CYString& name,
                                              const ByteBuffer& defaultValue, bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    return read_user<ByteBuffer>(m_hKey, BuildRegistryPath(path, versioned), defaultValue,
                                 [&](RegistryKey& k) { return k.GetBytesValue(name, defaultValue); });
}

bool User::DoesUserDataExistInRegistry(const CYString& path, const CYString& name, bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    try {
        RegistryKey parent(m_hKey, false);
        // Opens rather than creates, so the question itself leaves no key behind. False covers a
        // missing key, a missing value and a registry failure alike, and so does not prove that
        // the value is absent.
        const std::unique_ptr<RegistryKey> key =
            RegistryKey::OpenRegistryKey(parent, BuildRegistryPath(path, versioned), KEY_READ);
        return key != nullptr && key->DoesValueExist(name);
    } catch (const ExceptionRegistryRequest&) {
        return false;
    }
}

// ---- Deletions and enumerations --------------------------------------------------------

void User::DeleteUserKeyInRegistry(const CYString& path, bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    try {
        RegistryKey hive(m_hKey, false);
        // An empty path makes the target the driver's base key, not a key below it, so callers
        // should be sure that path is filled.
        hive.DeleteKey(BuildRegistryPath(path, versioned));  // its result is not examined
    } catch (const ExceptionRegistryRequest&) {
        failure(u"User::DeleteUserKeyInRegistry");
    }
}

void User::DeleteUserDataInRegistry(const CYString& path, const CYString& name, bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    // Goes through write_key, so a missing key is made before the value is deleted from it. What
    // DeleteValue returns is dropped; only a registry exception reaches the caller.
    write_key(m_hKey, BuildRegistryPath(path, versioned), false, u"User::DeleteUserDataInRegistry",
              [&](RegistryKey& k) { k.DeleteValue(name); });
}

void User::EnumUserKeyNames(const CYString& path, std::vector<CYString>& names, bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    // Cleared before the registry is touched, so names from an earlier call do not survive a
    // failure. Unlike the value reads, a failure here throws instead of giving an empty list.
    names.clear();
    try {
        RegistryKey parent(m_hKey, false);
        RegistryKey key = RegistryKey::CreateRegistryKey(parent, BuildRegistryPath(path, versioned), KEY_READ, false);
        key.EnumKeyNames(names);
    } catch (const ExceptionRegistryRequest&) {
        failure(u"User::EnumUserKeyNames");
    }
}

void User::EnumUserValueNames(const CYString& path, std::vector<CYString>& names, bool versioned) {
    const CallContext context(m_hKey == HKEY_LOCAL_MACHINE);
    names.clear();
    try {
        RegistryKey parent(m_hKey, false);
        // The key is made when missing, so enumerating a path that was not there adds it to the
        // hive.
        RegistryKey key = RegistryKey::CreateRegistryKey(parent, BuildRegistryPath(path, versioned), KEY_READ, false);
        key.EnumValueNames(names);
    } catch (const ExceptionRegistryRequest&) {
        failure(u"User::EnumUserValueNames");
    }
}

// ---- Folders -----------------------------------------------------------------------------

CYString User::GetPersonalFolderPath(int folderId) {
    // An empty first character is the mark for "no folder yet" through the steps below. It holds
    // from the start, so a missing library or function leads to the same fallback as a failed
    // call.
    WCHAR path[MAX_PATH] = {};
    if (const HMODULE shell = LoadLibraryW(system_library(u"ShFolder.dll"))) {
        using GetFolderPath = HRESULT (*)(HWND, int, HANDLE, DWORD, WCHAR*);
        // Only S_OK is accepted. SHGetFolderPathW answers S_FALSE, which a SUCCEEDED test would
        // let through, for a valid folder that does not exist.
        if (const auto get = reinterpret_cast<GetFolderPath>(GetProcAddress(shell, "SHGetFolderPathW")))
            if (get(nullptr, folderId, nullptr, 0, path) != S_OK) path[0] = 0;
        // Released only after the call, since get points into this library.
        FreeLibrary(shell);
    }
    // The Windows folder stands in for a folder that could not be found, so a non-empty result
    // does not show that folderId was resolved.
    if (path[0] == 0 && GetWindowsDirectoryW(path, MAX_PATH) == 0) path[0] = 0;
    return CYString(path);
}

CYString User::GetTempFolderPath() {
    WCHAR path[MAX_PATH] = {};
    // On success the path ends in a backslash; on failure the result is an empty string.
    if (GetTempPathW(MAX_PATH, path) == 0) path[0] = 0;
    return CYString(path);
}

CYString User::GetTempFileNameW() {
    WCHAR name[MAX_PATH] = {};
    // The leading :: is needed, or the name would find this member, which takes no arguments. With
    // 0 as the number, Windows picks a unique name and creates the empty file, so the caller has a
    // file to delete later. Only the first three letters of the prefix, TDT, are used.
    if (::GetTempFileNameW(GetTempFolderPath(), u"TDTMP", 0, name) == 0) return CYString();
    return CYString(name);
}

CYString User::GetUserProfileDirectory() {
    const WCHAR* const method = u"User::GetUserProfileDirectory";
    OperatingSystem os;
    HMODULE userenv = nullptr;
    try {
        userenv = os.LoadModule(system_library(u"userenv.dll"));
    } catch (const ExceptionOperatingSystemFailure&) {
        failure(method);
    }
    using GetProfile = BOOL (*)(HANDLE, WCHAR*, DWORD*);
    const auto get = reinterpret_cast<GetProfile>(GetProcAddress(userenv, "GetUserProfileDirectoryW"));
    if (get == nullptr) failure(method);
    YProcess process;
    HANDLE token = nullptr;
    try {
        token = process.CreateProcessToken(TOKEN_QUERY);
    } catch (const OrvelException&) {
        failure(method);
    }
    // The first call has no buffer and is expected to fail; it is made for the length it leaves in
    // units. For C:\Users\me, 11 characters, units becomes 12 with the terminator and the buffer
    // gets 13. If units stays 0 there was no answer, and the method fails without a second call.
    DWORD units = 0;
    get(token, nullptr, &units);
    std::vector<WCHAR> buffer(size_t(units) + 1, 0);
    if (units == 0 || !get(token, buffer.data(), &units)) failure(method);
    return CYString(buffer.data());
}

// ---- Identity ----------------------------------------------------------------------------

CYString User::GetFullComputerName() {
    std::vector<WCHAR> name(32767, 0);
    // Goes in as the buffer's size in characters, not bytes. The name returned is the NetBIOS
    // name, without a DNS domain.
    DWORD units = DWORD(name.size());
    if (!GetComputerNameW(name.data(), &units)) return CYString();
    return CYString(name.data());
}

bool User::GetCurrentUserName(CYString& name) {
    // Emptied first, so that each return of false leaves an empty name and not the caller's old
    // text. GetUserNameW depends on this.
    name.Empty();
    const DriverLoadedContext context;
    OperatingSystem os;
    HMODULE netapi = nullptr;
    try {
        netapi = os.LoadModule(system_library(u"netapi32.dll"), false);
    } catch (const ExceptionOperatingSystemFailure&) {
        return false;
    }
    if (netapi == nullptr) return false;
    using GetInfo = DWORD (*)(const WCHAR*, DWORD, uint8_t**);
    using BufferFree = DWORD (*)(void*);
    const auto get = reinterpret_cast<GetInfo>(GetProcAddress(netapi, "NetWkstaUserGetInfo"));
    // Looked up before the query is made, because the buffer that NetWkstaUserGetInfo allocates
    // can only be given back through NetApiBufferFree.
    const auto free_buffer = reinterpret_cast<BufferFree>(GetProcAddress(netapi, "NetApiBufferFree"));
    if (get == nullptr || free_buffer == nullptr) return false;
    uint8_t* buffer = nullptr;
    // Zero is the success status. The level 0 asked for here and the WKSTA_USER_INFO_0 cast below
    // belong together; another level returns another structure.
    const bool ok = get(nullptr, 0, &buffer) == 0 && buffer != nullptr;
    if (ok) name = CYString(reinterpret_cast<WKSTA_USER_INFO_0*>(buffer)->wkui0_username);
    // Done after the name has been taken from the buffer, and also when the query failed but still
    // left a buffer.
    if (buffer != nullptr) free_buffer(buffer);
    return ok;
}

CYString User::GetUserNameW() {
    CYString name;
    // The result is ignored on purpose: an empty string is how this form tells of failure.
    GetCurrentUserName(name);
    return name;
}

bool User::IsUserAdmin() {
    // Together with the two numbers below this builds S-1-5-32-544, the well-known SID of the
    // built-in Administrators group. It does not depend on the group's localized name.
    SID_IDENTIFIER_AUTHORITY nt_authority{{0, 0, 0, 0, 0, 5}};
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt_authority, 2, 32, 544, 0, 0, 0, 0, 0, 0, &administrators))
        failure(u"User::IsUserAdmin");
    BOOL member = 0;
    // A null token means the calling thread's impersonation token, or the process's identity if
    // there is none. The group must also be enabled in it, so an administrator running without
    // elevation under UAC gets false.
    const BOOL asked = CheckTokenMembership(nullptr, administrators, &member);
    // Freed before the result is examined, because failure throws and would skip a later release.
    FreeSid(administrators);
    if (!asked) failure(u"User::IsUserAdmin");
    return member != 0;
}
