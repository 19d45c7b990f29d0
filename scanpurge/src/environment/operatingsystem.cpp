// OperatingSystem over briskplat's machine: version and processor answers, locale and
// display answers cached per object, the held module, version resources, files and
// folders; and the office page-setup queries.
#include "operatingsystem.h"

#include <cstdarg>
#include <cstdlib>
#include <new>

#include "orvelexception.h"
#include "orvelutilities.h"
#include "registrykey.h"
#include "bpui.h"

namespace {

const char source_file[] = "src/environment/operatingsystem";
// The count includes the terminator, so the longest path these buffers can hold has 259 units.
constexpr DWORD path_units = 260;

// The default argument is evaluated where os_failure is called, so the exception carries the line
// of the failing check and not of this helper. A wrapper around it would have to pass its own
// caller's line on.
[[noreturn]] void os_failure(const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<ExceptionOperatingSystemFailure>("ExceptionOperatingSystemFailure", CYString(), source_file, line,
                                                 CYString(method), DebugMessageCategories(u"errors"));
}

// _wtoi: leading blanks, a sign, digits; 0 when there are none.
int text_to_int(const WCHAR* text) {
    // Only the leading ASCII units are copied, up to the terminator or the first unit of 0x80 or
    // above, so "12" followed by such a unit still gives 12. The pushed 0 ends the text for atoi,
    // also when nothing was copied.
    std::vector<char> ascii;
    for (const WCHAR* p = text; *p != 0 && *p < 0x80; ++p) ascii.push_back(char(*p));
    ascii.push_back(0);
    return std::atoi(ascii.data());
}

// GetVersionExW tells the two records apart by the size field, so it must be set before the call.
// With extended false, wProductType keeps the zero of the reset; a caller that reads it has to
// pass true.
bool version_info(OSVERSIONINFOEXW& info, bool extended) {
    info = OSVERSIONINFOEXW{};
    info.dwOSVersionInfoSize = extended ? sizeof(OSVERSIONINFOEXW) : sizeof(OSVERSIONINFOW);
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != 0;
}

bool english_paper_country() {
    // The buffer starts as "1", so when the query fails and leaves it alone the country counts as
    // 1 and the answer is true.
    WCHAR buffer[7] = u"1";
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, buffer, 7);
    const int country = text_to_int(buffer);
    // The country is matched by range: 1, 54 and 506 answer true, 44 and 81 answer false.
    return (country >= 0 && country <= 2) || (country >= 50 && country <= 59) || (country >= 500 && country <= 599);
}

bool metric_country() {
    // LOCALE_IMEASURE gives "0" for metric and "1" for U.S. measures. An untouched zeroed buffer
    // also reads as 0, so a failed query answers metric.
    WCHAR buffer[3] = {0, 0, 0};
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IMEASURE, buffer, 3);
    return text_to_int(buffer) == 0;
}

bool high_contrast() {
    HIGHCONTRASTW hc{};
    // The system checks cbSize to know the record, so it is filled in before the call. A failed
    // query counts as high contrast being off.
    hc.cbSize = sizeof hc;
    return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) != 0 && (hc.dwFlags & HCF_HIGHCONTRASTON) != 0;
}

// The calls passed in return the length without the terminator when the path fits, and the size
// needed when it does not. So 0 is a failure and 260 or more means the buffer holds no usable
// path; both give an empty string, which callers cannot tell apart.
CYString folder_answer(DWORD (*call)(WCHAR*, DWORD)) {
    WCHAR buffer[path_units];
    const DWORD n = call(buffer, path_units);
    return n == 0 || n >= path_units ? CYString() : CYString(buffer, int(n));
}

// These two system calls take the size first, while GetSystemDirectoryW takes the buffer first.
// The adapters bring them to the one order folder_answer uses.
DWORD temp_path(WCHAR* buffer, DWORD cap) { return GetTempPathW(cap, buffer); }
DWORD current_folder(WCHAR* buffer, DWORD cap) { return GetCurrentDirectoryW(cap, buffer); }

bool file_time(const CYString& path, FILETIME* time, bool creation) {
    if (time == nullptr) return false;
    // Asking only for the attributes and sharing reading, writing and deleting lets the time be
    // read while other programs have the file open, without getting in their way.
    const HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // GetFileTime takes the creation, access and write times in that order; the ones not wanted
    // are passed as null.
    const BOOL ok = creation ? GetFileTime(file, time, nullptr, nullptr) : GetFileTime(file, nullptr, nullptr, time);
    CloseHandle(file);
    return ok != 0;
}

}  // namespace

// Zero in the cached answers means "not asked yet", so the queries run on first use. The language
// and code page are instead read once here and do not follow a later change of the user's
// settings.
OperatingSystem::OperatingSystem()
    : m_wIeVersion{0, 0, 0, 0},
      m_bIeVersionRead(false),
      m_bIeVersionFound(false),
      m_nEnglishPaper(0),
      m_nMetric(0),
      m_nHighContrast(0),
      m_nTheme(0),
      m_qwCapabilities(0),
      m_hModule(nullptr),
      m_nModuleUsers(0),
      m_wLanguage(GetUserDefaultLangID()),
      m_wCodePage(static_cast<unsigned short>(GetACP())) {}

// Gives up one use of the held module. It is freed here only when no other counted use remains.
OperatingSystem::~OperatingSystem() { UnloadModule(); }

// ---- Version and system --------------------------------------------------------------

bool OperatingSystem::IsOsVersionGreaterThanOrEqual(unsigned long major, unsigned long minor) {
    OSVERSIONINFOEXW info;
    if (!version_info(info, false)) return false;
    // The minor number counts only when the major numbers are equal: asked for 6.1, versions 6.2
    // and 10.0 pass and 6.0 does not. A failed query answers false.
    return info.dwMajorVersion > major || (info.dwMajorVersion == major && info.dwMinorVersion >= minor);
}

bool OperatingSystem::IsServerOsVersion() {
    OSVERSIONINFOEXW info;
    return version_info(info, true) && info.wProductType != VER_NT_WORKSTATION;
}

bool OperatingSystem::IsServerOS(bool answerIfUnknown) {
    OSVERSIONINFOEXW info;
    // Here the caller chooses the answer for a failed query, while IsServerOsVersion answers false
    // in that case.
    if (!version_info(info, true)) return answerIfUnknown;
    return info.wProductType == VER_NT_DOMAIN_CONTROLLER || info.wProductType == VER_NT_SERVER;
}

// The answer is about the processor, not the calling program: GetNativeSystemInfo reports AMD64
// even to a 32-bit program on x64 Windows. GetSystemInfo, which reports what the process sees, is
// used only when the native function was not found.
bool OperatingSystem::Is64BitProcess() {
    SYSTEM_INFO info{};
    // The native answer comes from the system library when it has it (the layer's own,
    // by the system folder's full path: no search path is ever involved).
    WCHAR system[path_units];
    const DWORD n = ::GetSystemDirectoryW(system, path_units);
    void (*native)(SYSTEM_INFO*) = nullptr;
    HMODULE kernel = nullptr;
    if (n != 0 && n < path_units) {
        kernel = LoadLibraryW(CYString(system, int(n)) + u"\\kernel32.dll");
        if (kernel != nullptr)
            native = reinterpret_cast<void (*)(SYSTEM_INFO*)>(GetProcAddress(kernel, "GetNativeSystemInfo"));
    }
    if (native != nullptr) native(&info);
    else GetSystemInfo(&info);
    // The library is released only now because native points into it and must stay valid through
    // the call above.
    if (kernel != nullptr) FreeLibrary(kernel);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

CYString OperatingSystem::GetDisplayableOsVersion() {
    OSVERSIONINFOEXW info;
    // The result is not checked: version_info zeroes the record first, so the fields can be
    // formatted even after a failed query.
    version_info(info, false);
    return OrvelUtilities::formatString(u"Windows %d.%d, build %u with %s", int(info.dwMajorVersion),
                                        int(info.dwMinorVersion), unsigned(info.dwBuildNumber), info.szCSDVersion);
}

uint64_t OperatingSystem::GetCapabilities() {
    // A mask of 0 stands for "not known yet", so a system that matches none of the cases below is
    // asked about again on each call.
    if (m_qwCapabilities != 0) return m_qwCapabilities;
    OSVERSIONINFOEXW info;
    if (!version_info(info, true)) return 0;
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return m_qwCapabilities = skoWin9x;
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
    const bool x64 = Is64BitProcess();
    const bool server = info.wProductType != VER_NT_WORKSTATION;
    const DWORD major = info.dwMajorVersion, minor = info.dwMinorVersion;
    uint64_t bits = 0;
    // At most one bit set is chosen. For example 5.2 on a server with x64 gives skoNt52Serverx64,
    // and 5.2 on an x64 workstation shares its value with 5.1. Version 6.1 matches no case and
    // gives 0.
    if (major == 4) bits = skoNt4;
    else if (major == 5 && minor == 0) bits = skoNt50;
    else if (major == 5 && minor == 1) bits = x64 ? skoNt51Or52Workstationx64 : skoNt51x86;
    else if (major == 5 && minor == 2 && server) bits = x64 ? skoNt52Serverx64 : skoNt52Serverx86;
    else if (major == 5 && minor == 2 && x64) bits = skoNt51Or52Workstationx64;
    else if (major == 6 && minor == 0) bits = x64 ? skoNt60x64 : skoNt60x86;
    return m_qwCapabilities = bits;
}

bool OperatingSystem::CachedAnswer(int32_t& answer, bool (*ask)()) {
    // The cache has three states: 0 not asked, 1 no, 2 yes. A "no" is thus remembered as well, and
    // ask runs once per object and answer.
    if (answer == 0) answer = ask() ? 2 : 1;
    return answer == 2;
}

bool OperatingSystem::UseEnglishPaperSizes() { return CachedAnswer(m_nEnglishPaper, english_paper_country); }
bool OperatingSystem::IsMetricCountry() { return CachedAnswer(m_nMetric, metric_country); }
bool OperatingSystem::IsHighContrastAccessibilityEnabled() { return CachedAnswer(m_nHighContrast, high_contrast); }

bool OperatingSystem::IsUiThemeEnabled() {
    if (m_nTheme != 0) return m_nTheme == 2;
    // "No" is stored before the attempt, so whatever fails below leaves a settled answer and the
    // library is not looked for again.
    m_nTheme = 1;
    try {
        const CYString path = OrvelUtilities::formatString(u"%s\\UxTheme.dll",
                                                           static_cast<const WCHAR*>(GetSystemDirectoryW()));
        if (FileExists(path)) {
            // A separate object loads the theme library, so the module held by this one is not
            // disturbed. Its destructor unloads the library at the end of the block, after
            // IsThemeActive has been called.
            OperatingSystem local;
            if (HMODULE theme = local.LoadModule(path, false)) {
                auto active = reinterpret_cast<BOOL (*)()>(GetProcAddress(theme, "IsThemeActive"));
                if (active != nullptr && active() != 0) m_nTheme = 2;
            }
        }
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, u"OperatingSystem::IsUiThemeEnabled", u"");
    } catch (...) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, nullptr, u"OperatingSystem::IsUiThemeEnabled", u"");
    }
    return m_nTheme == 2;
}

void OperatingSystem::GetInternetExplorerVersion() {
    // Marked as read before the registry is touched: a missing key is then not looked up again,
    // and the version stays at zeros with m_bIeVersionFound false.
    m_bIeVersionRead = true;
    RegistryKey machine(HKEY_LOCAL_MACHINE, false);
    std::unique_ptr<RegistryKey> key;
    try {
        key = RegistryKey::OpenRegistryKey(machine, u"Software\\Microsoft\\Internet Explorer\\", KEY_READ);
    } catch (const OrvelException&) {
        return;
    }
    if (!key) return;
    const std::vector<CYString> parts = key->GetStringValue(u"Version", u"").Tokenize(u'.');
    // Empty pieces are skipped, as wcstok skips runs of separators.
    int taken = 0;
    // "8.0.6001.18702" gives 8, 0, 6001 and 18702. A fifth piece is ignored, and m_wIeVersion is
    // not overrun because the loop ends at four.
    for (const CYString& part : parts) {
        if (part.IsEmpty()) continue;
        m_wIeVersion[taken++] = static_cast<unsigned short>(text_to_int(part));
        if (taken == 4) break;
    }
    // Fewer than four pieces count as not found, though the pieces that were read stay in
    // m_wIeVersion.
    m_bIeVersionFound = taken == 4;
}

bool OperatingSystem::GetInternetExplorerVersion(unsigned short& major, unsigned short& minor, unsigned short& build,
                                                 unsigned short& subBuild) {
    if (!m_bIeVersionRead) GetInternetExplorerVersion();
    // The four numbers are handed out even when the result is false, so a caller has to check the
    // result before relying on them.
    major = m_wIeVersion[0];
    minor = m_wIeVersion[1];
    build = m_wIeVersion[2];
    subBuild = m_wIeVersion[3];
    return m_bIeVersionFound;
}

// ---- The held module -----------------------------------------------------------------

HMODULE OperatingSystem::LoadModule(const CYString& path, bool throwOnFailure) {
    // One use of the held module is given up first. If that was the last one, the module is freed
    // and m_hModule becomes null before the new library is loaded.
    UnloadModule();
    // A handle still set here means other users remain. Refusing before LoadLibraryW leaves their
    // module and count as they are and takes no new library reference.
    if (throwOnFailure && m_hModule != nullptr) os_failure(u"OperatingSystem::LoadModule");
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) {
        if (throwOnFailure) os_failure(u"OperatingSystem::LoadModule");
        return nullptr;
    }
    // Without throwOnFailure the new library takes the place of one other users still
    // hold; their count carries over to it.
    m_hModule = module;
    ++m_nModuleUsers;
    return module;
}

HMODULE OperatingSystem::GetCurrentModule() {
    // Each call counts as a use and needs its own ReleaseModule or UnloadModule; until then the
    // module stays loaded.
    ++m_nModuleUsers;
    return m_hModule;
}

void OperatingSystem::ReleaseModule() {
    // The count stops at 0, so an extra release cannot make it negative and upset later loads.
    if (m_nModuleUsers > 0) --m_nModuleUsers;
}

void OperatingSystem::UnloadModule(HMODULE module) {
    // Only the held module is counted. With two users the first call just lowers the count to 1
    // and returns; the second reaches FreeLibrary. A different module is freed at once.
    if (module == m_hModule) {
        ReleaseModule();
        if (m_nModuleUsers > 0) return;
    }
    if (module != nullptr) FreeLibrary(module);
}

void OperatingSystem::UnloadModule() {
    UnloadModule(m_hModule);
    // The handle is forgotten only when no user is left; otherwise it stays available to
    // GetCurrentModule.
    if (m_nModuleUsers == 0) m_hModule = nullptr;
}

CYString OperatingSystem::GetNameOfModule(HMODULE module, bool withPath) const {
    const CYString name = OrvelUtilities::getModuleName(module);
    return withPath ? name : OrvelUtilities::getFileNameFromFullPath(name);
}

// ---- Version resources ---------------------------------------------------------------

const unsigned char* OperatingSystem::GetFileVersionBlock(const CYString& path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    // The block is read afresh on each call. The returned pointer leads into m_vsVersionBlock and
    // is good only until the next block is read; on failure the block is left empty, which
    // LoadVersionBlockFor takes as "nothing kept".
    m_vsVersionBlock.assign(size, 0);
    m_versionBlockPath = path;
    if (size == 0 || GetFileVersionInfoW(path, handle, size, m_vsVersionBlock.data()) == 0) {
        m_vsVersionBlock.clear();
        return nullptr;
    }
    return m_vsVersionBlock.data();
}

// The kept block serves only the file it came from: a second file gets its own answer.
bool OperatingSystem::LoadVersionBlockFor(const CYString& path) {
    // Paths are compared without regard to case but otherwise as text, so another spelling of the
    // same file reads it again. A file replaced on disk under the same path keeps its old answer
    // for the life of the block.
    if (!m_vsVersionBlock.empty() && m_versionBlockPath.CompareNoCase(path) == 0) return true;
    return GetFileVersionBlock(path) != nullptr;
}

bool OperatingSystem::GetFileVersion(const CYString& path, uint64_t& version) {
    version = 0;
    if (!LoadVersionBlockFor(path)) return false;
    void* value = nullptr;
    UINT bytes = 0;
    // The root query gives the fixed record. Its length is checked before the cast, so a short
    // answer is reported as failure with version still 0.
    if (VerQueryValueW(m_vsVersionBlock.data(), u"\\", &value, &bytes) == 0 || bytes < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // The high half holds major and minor, the low half build and revision, 16 bits each:
    // 6.1.7600.16385 becomes 0x000600011DB04001. Two versions can therefore be compared as plain
    // numbers.
    version = uint64_t(fixed->dwFileVersionMS) << 32 | fixed->dwFileVersionLS;
    return true;
}

bool OperatingSystem::GetFileVersion(HMODULE module, uint64_t& version) {
    return GetFileVersion(GetNameOfModule(module, true), version);
}

// The cast picks the module form; its null handle is passed on to GetNameOfModule.
bool OperatingSystem::GetFileVersion(uint64_t& version) { return GetFileVersion(HMODULE(nullptr), version); }

DWORD OperatingSystem::GetFileLanguage(const CYString& path) {
    void* value = nullptr;
    UINT bytes = 0;
    if (!LoadVersionBlockFor(path) ||
        VerQueryValueW(m_vsVersionBlock.data(), u"\\VarFileInfo\\Translation", &value, &bytes) == 0 || bytes < 4)
        os_failure(u"OperatingSystem::GetFileLanguage");
    // The first translation entry is put together low byte first: the bytes 09 04 B0 04 give
    // 0x04B00409, with the language 0x0409 in the low word and the code page 0x04B0 in the high
    // word. Further entries are not looked at.
    const auto* b = static_cast<const unsigned char*>(value);
    return DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
}

DWORD OperatingSystem::GetFileLanguage(HMODULE module) { return GetFileLanguage(GetNameOfModule(module, true)); }

CYString OperatingSystem::GetDisplayableFileVersion(const CYString& path) {
    uint64_t version = 0;
    // A file without a readable version gets a placeholder text and no exception, unlike
    // GetFileLanguage, which throws.
    if (!GetFileVersion(path, version)) return CYString(u"??.??.??.??");
    return OrvelUtilities::GetDisplayableFileVersion(version);
}

CYString OperatingSystem::GetDisplayableFileVersion(HMODULE module) {
    return GetDisplayableFileVersion(GetNameOfModule(module, true));
}

// ---- Files and folders ---------------------------------------------------------------

bool OperatingSystem::FileExists(const CYString& path) const { return PathFileExistsW(path) == 1; }

bool OperatingSystem::IsFileInUse(const CYString& path) const {
    // Share mode 0 asks for sole use, so the open fails while anyone else holds the file open.
    // Every other failure to open for reading and writing, such as a missing file, answers true as
    // well.
    const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return true;
    CloseHandle(file);
    return false;
}

bool OperatingSystem::GetFileCreationTime(const CYString& path, FILETIME* time) { return file_time(path, time, true); }
bool OperatingSystem::GetFileModifiedTime(const CYString& path, FILETIME* time) { return file_time(path, time, false); }

// The leading :: is needed here and in the members below that share a system call's name; without
// it the name would find the member itself.
bool OperatingSystem::DeleteFileW(const CYString& path) const { return ::DeleteFileW(path) == 1; }

bool OperatingSystem::CreateDirectoryW(const CYString& path) const {
    // The system call makes only the last folder of the path, so its parents must exist.
    return ::CreateDirectoryW(path, nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
}

void OperatingSystem::SetFileReadonlyHidden(const CYString& path, bool set) const {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    const DWORD bits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    // Only the two bits change; the file's other attributes are written back as they were read.
    SetFileAttributesW(path, set ? (attributes | bits) : (attributes & ~bits));
}

bool OperatingSystem::FileIsReadOnly(const CYString& path) const {
    // A missing file is not read-only: the invalid-attributes answer has every bit set.
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

CYString OperatingSystem::GetTempPathW() const { return folder_answer(temp_path); }
CYString OperatingSystem::GetSystemDirectoryW() const { return folder_answer(::GetSystemDirectoryW); }
CYString OperatingSystem::GetCurrentDirectoryW() const { return folder_answer(current_folder); }

CYString OperatingSystem::GetTempFileNameW(const WCHAR* folder, const WCHAR* prefix, unsigned unique) const {
    WCHAR name[path_units] = {0};
    // With unique 0 the system finds a free name and creates the empty file, which the caller then
    // has to remove. With another value it only builds the name.
    if (::GetTempFileNameW(folder, prefix, unique, name) == 0) return CYString();
    return CYString(name);
}

CYString OperatingSystem::GetTempFileNameW(const WCHAR* prefix, unsigned unique) const {
    return GetTempFileNameW(GetTempPathW(), prefix, unique);
}

bool OperatingSystem::DeleteDirectory(const CYString& folder, const CYString& pattern) const {
    // The current folder and its parent are never deleted; the call reports success without
    // touching them.
    if (folder == u"." || folder == u"..") return true;
    // The walk goes by folder descriptors from the layer: the current folder is never
    // changed, and a link (to a file or a folder) is never followed.
    WCHAR full[path_units];
    // The path is made absolute before the walk. One that does not fit in 259 units is refused, so
    // a shortened path never reaches BpDeleteTree.
    const DWORD n = GetFullPathNameW(folder, path_units, full, nullptr);
    if (n == 0 || n >= path_units) return false;
    return BpDeleteTree(full, pattern, 0) == 0;
}

// ---- Foreground ----------------------------------------------------------------------

int OperatingSystem::SetForegroundWindowAcrossProcesses(HWND window, int topmost) {
    // A nonzero topmost keeps the window above ordinary windows from now on; 0 only raises it this
    // once. Position and size stay as they are in both cases.
    if (topmost != 0)
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    else
        BringWindowToTop(window);
    // The foreground is granted to a thread that shares the foreground thread's input.
    const DWORD foreground_thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    const DWORD own_thread = GetCurrentThreadId();
    // A thread cannot be attached to itself, so when the foreground is already this thread's the
    // request is made directly.
    if (foreground_thread == own_thread) return SetForegroundWindow(window);
    AttachThreadInput(own_thread, foreground_thread, 1);
    const int result = SetForegroundWindow(window);
    // Detached whatever the result was; otherwise the two threads would go on sharing focus and
    // keyboard state.
    AttachThreadInput(own_thread, foreground_thread, 0);
    return result;
}

// ---- Office page setup ---------------------------------------------------------------

HRESULT InvokeAutomationMember(WORD flags, VARIANT* result, IDispatch* object, const WCHAR* memberName,
                               int argumentCount, ...) {
    if (object == nullptr) return E_FAIL;
    if (argumentCount < 0) return E_INVALIDARG;
    DISPID member = 0;
    const WCHAR* names[1] = {memberName};
    const HRESULT found = object->lpVtbl->GetIDsOfNames(object, names, 1, 1024, &member);
    if (found < 0) return found;
    std::vector<VARIANT> slots;
    try {
        // One slot more than needed keeps slots.data() a real address when there are no arguments.
        slots.resize(size_t(argumentCount) + 1);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    va_list arguments;
    va_start(arguments, argumentCount);
    // The order of the caller is kept, while Invoke expects the last argument first. A call with
    // several arguments therefore has to list them in reverse.
    for (int i = 0; i < argumentCount; ++i) slots[size_t(i)] = va_arg(arguments, VARIANT);
    va_end(arguments);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{slots.data(), nullptr, UINT(argumentCount), 0};
    // Automation requires the new value of a property put to be a named argument with
    // DISPID_PROPERTYPUT. Named arguments come first in the array, so the value is slot 0.
    if ((flags & DISPATCH_PROPERTYPUT) != 0) {
        params.cNamedArgs = 1;
        params.rgdispidNamedArgs = &put;
    }
    // The slots are shallow copies of the caller's arguments, which stay the caller's.
    return object->lpVtbl->Invoke(object, member, 2048, flags, &params, result);
}

namespace {

// Holds one interface reference and releases it.
struct DispatchRef {
    IDispatch* p = nullptr;
    DispatchRef() = default;
    // Copies are forbidden because two holders of one reference would release it twice.
    DispatchRef(const DispatchRef&) = delete;
    DispatchRef& operator=(const DispatchRef&) = delete;
    ~DispatchRef() {
        if (p != nullptr) p->lpVtbl->Release(p);
    }
};

// A property get of an object: the object it holds, in out.
bool get_object(IDispatch* from, const WCHAR* name, DispatchRef& out) {
    // out must be empty on entry, since its pointer is overwritten without a release.
    VARIANT v{};
    if (InvokeAutomationMember(DISPATCH_PROPERTYGET, &v, from, name, 0) < 0) return false;
    // Any other kind of value, or a null object, is cleared here because the variant may own
    // memory or a reference.
    if (v.vt != VT_DISPATCH || v.u.pdispVal == nullptr) {
        VariantClear(&v);
        return false;
    }
    out.p = v.u.pdispVal;  // the variant's reference becomes out's
    return true;
}

// A property get of a number: VT_R4 or VT_I4 as a double.
bool get_number(IDispatch* from, const WCHAR* name, double& out) {
    VARIANT v{};
    if (InvokeAutomationMember(DISPATCH_PROPERTYGET, &v, from, name, 0) < 0) return false;
    // Other number types, VT_R8 included, are refused and leave out unchanged.
    const bool number = v.vt == VT_R4 || v.vt == VT_I4;
    if (number) out = v.vt == VT_R4 ? double(v.u.fltVal) : double(v.u.lVal);
    VariantClear(&v);
    return number;
}

// The running program's automation object (none is started for the question).
bool running_program(const WCHAR* prog_id, DispatchRef& out) {
    void* found = nullptr;
    if (BpGetActiveObject(prog_id, &found) < 0 || found == nullptr) return false;
    DispatchRef unknown;
    // The pointer is held as IDispatch only to reach QueryInterface and Release, which every
    // interface has in the same place. The real IDispatch is asked for below, and this first
    // reference is released on return.
    unknown.p = static_cast<IDispatch*>(found);
    void* dispatch = nullptr;
    if (unknown.p->lpVtbl->QueryInterface(unknown.p, &IID_IDispatch, &dispatch) < 0 || dispatch == nullptr)
        return false;
    out.p = static_cast<IDispatch*>(dispatch);
    return true;
}

constexpr UINT wm_activate = 0x0006, wm_activateapp = 0x001C;

// The frame both queries share: the foreground's owner is told it lost activation while
// automation runs, and COM is used for the call. COM is uninitialised only after a start
// that succeeded: after a refused one (the thread runs COM in the other mode) that would
// end the caller's own use.
template <class Ask>
bool ask_office(const WCHAR* prog_id, Ask ask) {
    HWND owner = GetParent(GetForegroundWindow());
    if (owner != nullptr) {
        SendMessageW(owner, wm_activate, 0, 0);
        SendMessageW(owner, wm_activateapp, 0, 0);
    }
    const bool com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) >= 0;
    bool answered = false;
    {
        // The inner block makes program release its reference before CoUninitialize; a release
        // after that would call into COM once it is shut down for the thread.
        DispatchRef program;
        if (running_program(prog_id, program)) answered = ask(program.p);
    }
    if (com) CoUninitialize();
    if (owner != nullptr) SendMessageW(owner, wm_activateapp, 1, 0);
    return answered;
}

}  // namespace

bool GetWordPageSizeAndOrientation(int* paperSize, double* width, double* height, bool* portrait) {
    if (width == nullptr || height == nullptr || portrait == nullptr) return false;
    return ask_office(u"Word.Application", [&](IDispatch* word) {
        // Each holder keeps its object alive while the next is fetched from it. When one step
        // fails, the objects reached so far are released and no output is written.
        DispatchRef document, sections, first, setup;
        if (!get_object(word, u"ActiveDocument", document) || !get_object(document.p, u"Sections", sections) ||
            !get_object(sections.p, u"First", first) || !get_object(first.p, u"PageSetup", setup))
            return false;
        double w = 0, h = 0, orientation = 0, paper = 0;
        // Each read on its own: what was read is kept even when a later one fails.
        const bool got_width = get_number(setup.p, u"PageWidth", w);
        // The detour through float rounds the value to single precision, also when it came as an
        // integer.
        if (got_width) *width = double(float(w));
        const bool got_height = get_number(setup.p, u"PageHeight", h);
        if (got_height) *height = double(float(h));
        const bool got_orientation = get_number(setup.p, u"Orientation", orientation);
        // Word's orientation is 0 for portrait and 1 for landscape.
        if (got_orientation) *portrait = orientation == 0;
        const bool got_paper = get_number(setup.p, u"PaperSize", paper);
        // paperSize may be null: the paper is still read and still counts for the result, but is
        // not handed out.
        if (got_paper && paperSize != nullptr) *paperSize = int(paper);
        return got_width && got_height && got_orientation && got_paper;
    });
}

bool GetPowerPointOrientation(bool* portrait) {
    if (portrait == nullptr) return false;
    return ask_office(u"PowerPoint.Application", [&](IDispatch* program) {
        DispatchRef presentation, setup;
        // PowerPoint numbers orientations differently from Word: 1 is horizontal and 2 is
        // vertical, so portrait is tested against 2. On failure portrait keeps the caller's value.
        double orientation = 0;
        if (!get_object(program, u"ActivePresentation", presentation) ||
            !get_object(presentation.p, u"PageSetup", setup) ||
            !get_number(setup.p, u"SlideOrientation", orientation))
            return false;
        *portrait = orientation == 2;
        return true;
    });
}
