// _MISCRoutines over briskplat and the utility library's OperatingSystem.
#include "miscroutines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bpdesk.h"
#include "operatingsystem.h"
#include "orvelutilities.h"
#include "registrykey.h"
#include "simplefile.h"

namespace {

// Gathers the uninstaller's dealings with the system in one class: files, versions, registry
// values, processes, printers, addresses and shortcuts. The constructor reads the folders,
// language and platform level once, and later methods rely on them, for instance to load system
// libraries by full path. Texts go out through copy_bytes or copy_units, which differ in whether
// the capacity counts bytes or WCHARs. Several return values report just that the work was tried,
// so the meaning of a result has to be checked method by method.
constexpr DWORD folder_units = 259;

// Copies text into out of capacity bytes, cut and terminated.
void copy_bytes(WCHAR* out, unsigned long capacity_bytes, const WCHAR* text) {
    // The division drops an odd byte: a capacity of 7 gives 3 units, the zero among them.
    if (out != nullptr && capacity_bytes >= sizeof(WCHAR)) BpWcsCopy(out, capacity_bytes / sizeof(WCHAR), text);
}

// The capacity here counts WCHARs. Passing a sizeof to it would claim twice the room there is.
void copy_units(WCHAR* out, unsigned long units, const WCHAR* text) {
    if (out != nullptr && units > 0) BpWcsCopy(out, units, text);
}

// An empty folder gets no backslash, so the name stays relative instead of pointing at the root.
CYString joined(const WCHAR* folder, const WCHAR* name) {
    CYString path(folder);
    if (path.GetLength() > 0 && path[path.GetLength() - 1] != u'\\') path += u'\\';
    return path + name;
}

// The language codes that share a product language.
const struct {
    const char16_t* from;
    const char16_t* to;
} language_map[] = {{u"DES", u"DEU"}, {u"DEA", u"DEU"}, {u"ITS", u"ITA"}, {u"FRB", u"FRA"}, {u"FRC", u"FRA"},
                    {u"FRS", u"FRA"}, {u"ENG", u"ENU"}, {u"ENA", u"ENU"}, {u"ENC", u"ENU"}, {u"ENZ", u"ENU"},
                    {u"ENI", u"ENU"}, {u"NLB", u"NLD"}, {u"NON", u"NOR"}, {u"PTG", u"PTB"}, {u"ESM", u"ESN"},
                    {u"ESP", u"ESN"}};

// A Windows command line of the arguments: each quoted, backslashes before a quote
// doubled. An argument holding a quote is refused: it could end the quoting early.
bool command_line(const std::vector<CYString>& args, CYString& line) {
    line.Empty();
    for (const CYString& a : args) {
        if (a.Find(u'"') >= 0) return false;
        if (!line.IsEmpty()) line += u' ';
        line += u'"';
        line += a;
        // Trailing backslashes would escape the closing quote.
        int trailing = 0;
        for (int i = a.GetLength() - 1; i >= 0 && a[i] == u'\\'; --i) ++trailing;
        for (int i = 0; i < trailing; ++i) line += u'\\';
        line += u'"';
    }
    return true;
}

BOOL version_of(const CYString& path, unsigned v[4]) {
    OperatingSystem os;
    uint64_t version = 0;
    if (!os.GetFileVersion(path, version)) return 0;
    // The first part sits in the top 16 bits: 0x0006000100020003 gives 6, 1, 2, 3.
    for (int i = 0; i < 4; ++i) v[i] = unsigned((version >> (48 - 16 * i)) & 0xFFFF);
    return 1;
}

using HostLookup = int (*)(const char*, uint8_t[4]);

}  // namespace

// Sets level 6 at first, which stays when the capabilities match no case below. A failed locale
// lookup leaves the language empty.
_MISCRoutines::_MISCRoutines()
    : m_nPlatformLevel(6), m_b64Bit(0), m_bServer(0), m_szLanguage{0, 0, 0, 0}, m_nLastResult(0),
      m_szWindowsFolder{0}, m_szSystemFolder{0}, m_hModule(nullptr) {
    GetWindowsDirectoryW(m_szWindowsFolder, folder_units);
    ::GetSystemDirectoryW(m_szSystemFolder, folder_units);
    WCHAR name[8] = {0};
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SABBREVLANGNAME, name, 8) > 0) {
        CYString code(name);
        code.MakeUpper();
        code = code.Left(3);
        // No target of the table is also a source, so the loop needs no break and the order of the
        // rows does not matter. A code that is not listed stays as it is.
        for (const auto& m : language_map)
            if (code == m.from) code = m.to;
        copy_units(m_szLanguage, 4, code);
    }
    OperatingSystem os;
    const uint64_t caps = os.GetCapabilities();
    // The low half is looked at just when the high half is clear; otherwise the level remains 6.
    if ((caps >> 32) == 0) {
        switch (uint32_t(caps)) {
        case 1: m_nPlatformLevel = 1; break;
        case 2: m_nPlatformLevel = 2; break;
        case 4: case 64: m_nPlatformLevel = 3; break;
        case 8: case 128: m_nPlatformLevel = 4; break;
        case 32: case 256: m_nPlatformLevel = 5; break;
        case 512: m_nPlatformLevel = 0; break;
        default: m_nPlatformLevel = 6; break;
        }
    }
    m_b64Bit = OperatingSystem::Is64BitProcess() ? 1 : 0;
    m_bServer = OperatingSystem::IsServerOS(false) ? 1 : 0;
}

_MISCRoutines::~_MISCRoutines() = default;

unsigned _MISCRoutines::ParseDottedQuad(const WCHAR* text) {
    if (text == nullptr) return 0;
    const CYString t(text);
    const std::vector<CYString> parts = t.Tokenize(u'.');
    if (parts.size() < 4) return 0;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        // At most three characters of a part are read, and a part that does not start with a
        // number counts as 0.
        const std::vector<char> digits = parts[size_t(i)].Left(3).GetAsMultiByte();
        // Parts are not checked against 255 here (the address checks do that): a larger
        // one runs into the part above, as the sum of shifted parts gives it.
        value = (value << 8) + unsigned(std::atoi(digits.empty() ? "" : digits.data()));
    }
    return value;
}

// The capacity is in bytes: 8 hold the three letters and the zero.
void _MISCRoutines::GetLanguageCode(WCHAR* out, unsigned long capacity) { copy_bytes(out, capacity, m_szLanguage); }

int _MISCRoutines::DeleteFolderTree(const WCHAR* folder, const WCHAR* pattern) {
    if (folder == nullptr || pattern == nullptr) return 0;
    CYString f(folder);
    if (f == u"." || f == u"..") return 0;
    f.TrimRight(u'\\');
    // What matches goes, then every folder left empty, the given one last; a link is a
    // name like any other, removed when it matches and never entered.
    BpDeleteTree(f, pattern, BP_DELETE_FOLDERS);
    return 0;
}

WCHAR* _MISCRoutines::LoadStringFromModule(unsigned id, HMODULE module) {
    const WCHAR* text = nullptr;
    // With a buffer size of 0 LoadStringW stores a pointer to the resource's own text and returns
    // its length. That text need not end in a zero, hence the copy, which the caller must release
    // with delete[].
    const int length = ::LoadStringW(module, id, reinterpret_cast<WCHAR*>(&text), 0);
    if (length <= 0 || text == nullptr) return nullptr;
    auto* copy = new WCHAR[size_t(length) + 1];
    std::copy(text, text + length, copy);
    copy[length] = 0;
    return copy;
}

// Tests the caller's own token for a built-in group: 544 makes S-1-5-32-544, the administrators.
// Platform level 0 answers 1 without a test, and a failure on the way counts as not being a
// member.
BOOL _MISCRoutines::IsUserAdmin(DWORD groupRid) {
    if (m_nPlatformLevel == 0) return 1;
    PSID sid = nullptr;
    const std::string text = "S-1-5-32-" + std::to_string(groupRid);
    WCHAR wide[32];
    BpUtf8ToWide(text.c_str(), wide, 32);
    if (!ConvertStringSidToSidW(wide, &sid)) return 0;
    BOOL member = 0;
    if (!CheckTokenMembership(nullptr, sid, &member)) member = 0;
    LocalFree(sid);
    return member;
}

int _MISCRoutines::PromptRestart(void* owner, const WCHAR* prompt, DWORD flags) {
    if (m_nPlatformLevel > 6) return 1;
    // The system's restart dialog, from the system folder by its full path.
    const HMODULE shell = LoadLibraryW(CYString(m_szSystemFolder) + u"\\shell32.dll");
    if (shell == nullptr) return 1;
    using RestartDialog = int (*)(void*, const WCHAR*, DWORD);
    // GetProcAddress takes a small number in place of the name pointer as an ordinal, here 59.
    if (auto dialog = reinterpret_cast<RestartDialog>(GetProcAddress(shell, reinterpret_cast<const char*>(uintptr_t(59)))))
        dialog(owner, prompt, flags);
    FreeLibrary(shell);
    return 1;
}

// DeleteFileW refuses a read-only file, so the attributes are reset first. A missing file already
// fails there and gives 0.
BOOL _MISCRoutines::DeleteFileForced(const WCHAR* path) {
    if (!SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL)) return 0;
    return ::DeleteFileW(path);
}

// Copies the matching files of one folder, without entering subfolders. Returns 0 for a null
// argument and 1 otherwise, even if nothing matched or a copy failed. The source is deleted after
// its own copy succeeded, so a failed move keeps the file.
BOOL _MISCRoutines::CopyMatching(const WCHAR* pattern, const WCHAR* from, const WCHAR* to, BOOL overwrite,
                                 BOOL removeSource, bool newerOnly) {
    if (pattern == nullptr || from == nullptr || to == nullptr) return 0;
    CreateDirectoryPath(to, 1);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(joined(from, pattern), &found);
    if (search == INVALID_HANDLE_VALUE) return 1;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        const CYString source = joined(from, found.cFileName), target = joined(to, found.cFileName);
        bool replace = overwrite != 0;
        if (newerOnly) {
            const int order = CompareFileVersions(source, nullptr, target, nullptr);
            // Order 2, the target being ahead, is the one result that forbids replacing. It does
            // not hold back a file that has no target yet, as CopyFileW then merely refuses to
            // overwrite.
            replace = order == 4 || order == 0 || order == 1;
        }
        // A read-only target would make CopyFileW fail, so it is removed beforehand.
        if (replace) DeleteFileForced(target);
        if (CopyFileW(source, target, replace ? 0 : 1) && removeSource) DeleteFileForced(source);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return 1;
}

BOOL _MISCRoutines::CopyFiles(const WCHAR* pattern, const WCHAR* from, const WCHAR* to, BOOL overwrite,
                              BOOL removeSource) {
    return CopyMatching(pattern, from, to, overwrite, removeSource, false);
}

// The 0 for overwrite has no effect, since the version comparison decides about replacing.
BOOL _MISCRoutines::CopyNewerFiles(const WCHAR* pattern, const WCHAR* from, const WCHAR* to, BOOL removeSource) {
    return CopyMatching(pattern, from, to, 0, removeSource, true);
}

BOOL _MISCRoutines::IsValidSubnetMask(DWORD mask) {
    // Zero needs its own test: inverted it is all ones, adding 1 wraps to 0, and the test below
    // would accept it.
    if (mask == 0) return 0;
    const DWORD inverted = ~mask;
    return (inverted & (inverted + 1)) == 0;  // the zero bits are one run at the bottom
}

BOOL _MISCRoutines::IsValidHostForMask(DWORD address, DWORD mask) {
    if ((address & ~mask) == 0) return 0;
    return address != 0xFFFFFFFFu || mask != 0;
}

// Writes the address as dotted text, with the capacity in bytes, and leaves out untouched on
// failure. The first octet must not be 0. Rule 1 asks the same of the last octet, while other
// rules let a 0 there pass, as a subnet mask needs.
BOOL _MISCRoutines::ResolveHostAddress(const WCHAR* host, WCHAR* out, unsigned long capacity, int lastOctetRule) {
    // An empty host names no machine: never taken as some outside address.
    if (host == nullptr || host[0] == 0) return 0;
    const HMODULE ws2 = LoadLibraryW(CYString(m_szSystemFolder) + u"\\ws2_32.dll");
    if (ws2 == nullptr) return 0;
    WSADATA data;
    auto lookup = reinterpret_cast<HostLookup>(GetProcAddress(ws2, "BpHostAddress4"));
    // WSACleanup belongs to a successful WSAStartup, so this way out releases the library alone.
    if (lookup == nullptr || WSAStartup(0x0202, &data) != 0) {
        FreeLibrary(ws2);
        return 0;
    }
    const std::vector<char> name = CYString(host).GetAsMultiByte();
    uint8_t a[4];
    BOOL ok = lookup(name.data(), a) == 0;
    if (ok) {
        const unsigned last_min = lastOctetRule == 1 ? 1 : 0;
        ok = a[0] >= 1 && a[3] >= last_min;
        const CYString text = OrvelUtilities::formatString(u"%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        if (ok) copy_bytes(out, capacity, text);
    }
    WSACleanup();
    FreeLibrary(ws2);
    return ok;
}

BOOL _MISCRoutines::IsFileOrPrintSharingEnabled(BOOL) { return 1; }

// Returns 0 for a missing key or value and for another type, so a stored 0 looks the same as none.
DWORD _MISCRoutines::ReadRegistryValue(const WCHAR* key, const WCHAR* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, KEY_READ, &k) != ERROR_SUCCESS) return 0;
    DWORD type = 0, value = 0, bytes = 4;
    const LONG r = RegQueryValueExW(k, name, &type, reinterpret_cast<uint8_t*>(&value), &bytes);
    RegCloseKey(k);
    return r == ERROR_SUCCESS && type == REG_DWORD ? value : 0;
}

LONG _MISCRoutines::WriteRegistryValue(const WCHAR* key, const WCHAR* name, DWORD value) {
    HKEY k = nullptr;
    const LONG r = BpRegCreateKeyEx(HKEY_LOCAL_MACHINE, key, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &k);
    if (r != ERROR_SUCCESS) return r;
    RegSetValueExW(k, name, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), 4);
    RegCloseKey(k);
    return 0;
}

// Puts the application in front of the arguments as the first word of the command line. An
// argument holding a quote stops the start. The process is waited for in mode 2 alone, and 1 means
// that it was started, not that it succeeded.
BOOL _MISCRoutines::RunProcessAndWait(const WCHAR* application, const std::vector<CYString>& arguments, int waitMode) {
    if (application == nullptr) return 0;
    std::vector<CYString> all{CYString(application)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    CYString line;
    if (!command_line(all, line)) return 0;
    PROCESS_INFORMATION info;
    if (!CreateProcessW(application, line, nullptr, &info)) return 0;
    if (waitMode == 2) WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    return 1;
}

int _MISCRoutines::GetTempDir(WCHAR* out, unsigned long length) {
    WCHAR temp[MAX_PATH] = {0};
    GetTempPathW(MAX_PATH, temp);
    CYString folder(temp);
    folder.TrimRight(u'\\');
    CYString windows(m_szWindowsFolder);
    windows.TrimRight(u'\\');
    if (folder.CompareNoCase(windows) == 0) folder += u"\\TEMP";
    CreateDirectoryPath(folder, 1);
    copy_units(out, length, folder);
    return 1;
}

BOOL _MISCRoutines::IsFileLocked(const WCHAR* path) {
    // Share mode 0 asks for sole use, so the open fails while another handle is in the way. Any
    // other failure, such as a missing file, is reported as locked too.
    const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(file);
    return 0;
}

DWORD _MISCRoutines::GetFileByteSum(DWORD* sum, const WCHAR* path) {
    if (sum == nullptr) return 13;
    void* data = nullptr;
    size_t bytes = 0;
    if (BpReadWholeFile(path, &data, &bytes) != 0) return 13;
    if (bytes == 0) {
        GlobalFree(data);
        return 13;
    }
    // The sum starts from the length and wraps at 32 bits: the bytes 1, 2, 3 give 3 + 6 = 9. An
    // empty file was turned away above with the same 13 as an unreadable one.
    DWORD total = DWORD(bytes);
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) total += p[i];
    GlobalFree(data);
    *sum = total;
    return 0;
}

// Cuts at the last backslash, which lands in neither half: C:\A\b.txt gives C:\A and b.txt.
// Without a backslash the folder is empty and the whole text is the name. Either output may be
// null, and both capacities count bytes.
HRESULT _MISCRoutines::SplitPath(const WCHAR* path, WCHAR* folder, unsigned long folderCapacity, WCHAR* name,
                                 unsigned long nameCapacity) {
    if (path == nullptr) return E_FAIL;
    const CYString p(path);
    const int slash = p.ReverseFind(u'\\');
    if (folder != nullptr) copy_bytes(folder, folderCapacity, slash < 0 ? CYString() : p.Left(slash));
    if (name != nullptr) copy_bytes(name, nameCapacity, slash < 0 ? p : p.Mid(slash + 1));
    return S_OK;
}

void _MISCRoutines::GetDefaultPrinterName(WCHAR* out, unsigned long capacity) {
    copy_bytes(out, capacity, u"");
    DWORD units = 0;
    // The first call, without a buffer, is expected to fail and report the units needed; another
    // outcome means there is no name to fetch, and the output stays empty.
    if (GetDefaultPrinterW(nullptr, &units) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
    std::vector<WCHAR> name(units);
    if (GetDefaultPrinterW(name.data(), &units)) copy_bytes(out, capacity, name.data());
}

// The result is 1 in all cases, so a caller recognises failure by the empty text set at the start.
int _MISCRoutines::GetPrinterDriverName(const WCHAR* printer, WCHAR* out, unsigned long capacity) {
    copy_bytes(out, capacity, u"");
    HANDLE handle = nullptr;
    if (!OpenPrinterW(printer, &handle, nullptr)) return 1;
    DWORD needed = 0;
    GetPrinterDriverW(handle, nullptr, 1, nullptr, 0, &needed);
    // The record's text lives in the same buffer, after the record, so it is kept whole.
    std::vector<uint8_t> info(std::max<DWORD>(needed, sizeof(DRIVER_INFO_1W)));
    if (GetPrinterDriverW(handle, nullptr, 1, info.data(), DWORD(info.size()), &needed)) {
        DRIVER_INFO_1W driver{};
        // Just the record is copied. Its pName still points into info, so the name has to be
        // copied out before that buffer goes.
        std::memcpy(&driver, info.data(), sizeof driver);
        if (driver.pName != nullptr) copy_bytes(out, capacity, driver.pName);
    }
    ClosePrinter(handle);
    return 1;
}

BOOL _MISCRoutines::GetBroadcastAddress(const WCHAR* address, const WCHAR* mask, WCHAR* out) {
    WCHAR a[16], m[16];
    // Rule 2 allows the mask a last octet of 0. Each buffer takes 15 characters and the zero, the
    // longest dotted address.
    if (!ResolveHostAddress(address, a, sizeof a, 1) || !ResolveHostAddress(mask, m, sizeof m, 2)) return 0;
    const unsigned broadcast = ParseDottedQuad(a) | ~ParseDottedQuad(m);
    copy_units(out, 16, OrvelUtilities::formatString(u"%u.%u.%u.%u", broadcast >> 24, (broadcast >> 16) & 0xFF,
                                                     (broadcast >> 8) & 0xFF, broadcast & 0xFF));
    return 1;
}

BOOL _MISCRoutines::GetFileVersion(const WCHAR* path, WCHAR* out, unsigned long capacity, unsigned* major,
                                   unsigned* minor, unsigned* build, unsigned* revision) {
    unsigned v[4];
    if (path == nullptr || !version_of(path, v)) return 0;
    copy_bytes(out, capacity, OrvelUtilities::formatString(u"%i.%i.%i.%i", int(v[0]), int(v[1]), int(v[2]), int(v[3])));
    unsigned* parts[] = {major, minor, build, revision};
    for (int i = 0; i < 4; ++i)
        if (parts[i] != nullptr) *parts[i] = v[i];
    return 1;
}

// Returns 4 when A is ahead, 2 when B is ahead and 1 for equal versions. A file with a version
// beats one without, and last write times are compared when neither has one. A null folder means
// that the file argument is already a whole path.
int _MISCRoutines::CompareFileVersions(const WCHAR* fileA, const WCHAR* folderA, const WCHAR* fileB,
                                       const WCHAR* folderB) {
    const CYString a = folderA != nullptr ? OrvelUtilities::formatString(u"%s\\%s", folderA, fileA) : CYString(fileA);
    const CYString b = folderB != nullptr ? OrvelUtilities::formatString(u"%s\\%s", folderB, fileB) : CYString(fileB);
    unsigned va[4], vb[4];
    const bool has_a = version_of(a, va) != 0, has_b = version_of(b, vb) != 0;
    if (has_a && has_b) {
        for (int i = 0; i < 4; ++i)
            if (va[i] != vb[i]) return va[i] > vb[i] ? 4 : 2;
        return 1;
    }
    if (has_a) return 4;
    if (has_b) return 2;
    WIN32_FILE_ATTRIBUTE_DATA da, db;
    const bool read_a = GetFileAttributesExW(a, 0, &da) != 0, read_b = GetFileAttributesExW(b, 0, &db) != 0;
    if (read_a && read_b) {
        // The high half must be widened before the shift, as shifting a 32-bit value by 32 is
        // undefined.
        const uint64_t ta = uint64_t(da.ftLastWriteTime.dwHighDateTime) << 32 | da.ftLastWriteTime.dwLowDateTime;
        const uint64_t tb = uint64_t(db.ftLastWriteTime.dwHighDateTime) << 32 | db.ftLastWriteTime.dwLowDateTime;
        return ta < tb ? 2 : 4;
    }
    if (read_a) return 2;
    if (read_b) return 4;
    return 0;
}

namespace {

// A shortcut is a text record (shell links are not kept on this platform): one "key=value"
// line a field, UTF-8, written whole.
BOOL write_record(const CYString& path, const std::vector<std::pair<const char*, const WCHAR*>>& fields,
                  const char* head) {
    std::string text = head;
    for (const auto& f : fields) {
        // An optional field passed as null gets no line at all.
        if (f.second == nullptr) continue;
        const CYString value(f.second);
        // A line break inside a value would start a field of its own.
        if (value.Find(u'\n') >= 0 || value.Find(u'\r') >= 0) return 0;
        // The first call measures and the second fills; the extra 1 is the string's own closing
        // zero, which the conversion may write.
        std::string v(BpWideToUtf8(value, nullptr, 0), '\0');
        BpWideToUtf8(value, v.data(), v.size() + 1);
        text += std::string(f.first) + "=" + v + "\r\n";
    }
    return BpReplaceFileContents(path, text.data(), text.size()) == 0;
}

}  // namespace

CYString _MISCRoutines::ProgramsMenuFolder() const {
    WCHAR folder[MAX_PATH] = {0};
    // Platform level 0 uses the user's own menu, the other levels the menu shared by all users.
    SHGetSpecialFolderPathW(folder, m_nPlatformLevel < 1 ? CSIDL_PROGRAMS : CSIDL_COMMON_PROGRAMS);
    return CYString(folder);
}

BOOL _MISCRoutines::CreateShortcut(const WCHAR* target, const WCHAR* link, const WCHAR* description,
                                   const WCHAR* workingFolder) {
    if (target == nullptr || link == nullptr) return 0;
    // The link is given without its extension here and in DeleteShortcut, so the same text creates
    // and deletes a shortcut.
    const CYString path = OrvelUtilities::formatString(u"%s.lnk", link);
    CreateDirectoryPath(path, 0);
    return write_record(path, {{"Target", target}, {"Description", description}, {"WorkingFolder", workingFolder}},
                        "[Shortcut]\r\n");
}

BOOL _MISCRoutines::CreateProgramsMenuShortcut(const WCHAR* target, const WCHAR* link, const WCHAR* description,
                                               const WCHAR* workingFolder) {
    if (link == nullptr) return 0;
    // The temporary folder text lives until the end of this whole statement, so the pointer taken
    // from it stays valid while the path is formatted.
    return CreateShortcut(target, OrvelUtilities::formatString(u"%s\\%s", static_cast<const WCHAR*>(ProgramsMenuFolder()), link),
                          description, workingFolder);
}

BOOL _MISCRoutines::DeleteShortcut(const WCHAR* link) {
    return link != nullptr && DeleteFileForced(OrvelUtilities::formatString(u"%s.lnk", link));
}

BOOL _MISCRoutines::DeleteProgramsMenuShortcut(const WCHAR* link) {
    if (link == nullptr) return 0;
    return DeleteShortcut(OrvelUtilities::formatString(u"%s\\%s", static_cast<const WCHAR*>(ProgramsMenuFolder()), link));
}

BOOL _MISCRoutines::CreateInternetShortcut(const WCHAR* url, const WCHAR* path) {
    if (url == nullptr || path == nullptr) return 0;
    CYString address(url);
    if (address.Find(u"://") < 0) address = u"http://" + address;  // the default protocol
    CreateDirectoryPath(path, 0);
    return write_record(path, {{"URL", address}}, "[InternetShortcut]\r\n");
}

BOOL _MISCRoutines::CreateProgramsMenuInternetShortcut(const WCHAR* url, const WCHAR* path) {
    if (path == nullptr) return 0;
    return CreateInternetShortcut(url, OrvelUtilities::formatString(u"%s\\%s", static_cast<const WCHAR*>(ProgramsMenuFolder()), path));
}

// Creates the parents from the top down: C:\A\B gives C:, C:\A and, with includeLast, C:\A\B. The
// result is that of the last attempt, and creating an existing folder fails, so 0 does not mean
// that the folder is missing.
BOOL _MISCRoutines::CreateDirectoryPath(const WCHAR* path, BOOL includeLast) {
    if (path == nullptr) return 0;
    const CYString p(path);
    BOOL last = 0;
    for (int at = p.Find(u'\\', 1); at >= 0; at = p.Find(u'\\', at + 1)) {
        last = CreateDirectoryW(p.Left(at), nullptr);
    }
    if (includeLast) last = CreateDirectoryW(p, nullptr);
    return last;
}

// An .EXE registers itself through its own switch, and any other file is handed to regsvr32,
// silently with /s and with /u to unregister. The result is 1 in every case.
int _MISCRoutines::RegisterComServer(const WCHAR* path, BOOL doRegister) {
    if (path == nullptr) return 1;
    const CYString file(path);
    // The program runs in the file's folder; ours is never changed.
    WCHAR full[MAX_PATH];
    // The folder to run in is taken from the full path, so a bare or relative name has to be
    // completed first.
    if (GetFullPathNameW(path, MAX_PATH, full, nullptr) == 0) return 1;
    const CYString folder = OrvelUtilities::getPathFromFileName(CYString(full));
    const CYString name = OrvelUtilities::getFileNameFromFullPath(CYString(full));
    std::vector<CYString> args;
    CYString program;
    if (OrvelUtilities::GetExtensionFromFileName(name).CompareNoCase(u".EXE") == 0) {
        program = full;
        args.push_back(doRegister ? u"-RegServer" : u"-UnregServer");
    } else {
        program = CYString(m_szSystemFolder) + u"\\regsvr32.exe";
        args.push_back(u"/s");
        if (!doRegister) args.push_back(u"/u");
        args.push_back(name);
    }
    std::vector<CYString> all{program};
    all.insert(all.end(), args.begin(), args.end());
    CYString line;
    if (!command_line(all, line)) return 1;
    PROCESS_INFORMATION info;
    if (CreateProcessW(program, line, folder, &info)) {
        WaitForSingleObject(info.hProcess, INFINITE);
        CloseHandle(info.hProcess);
    }
    return 1;
}

BOOL _MISCRoutines::GetSpecialFolderPath(WCHAR* out, int folder) { return out != nullptr && SHGetSpecialFolderPathW(out, folder); }
void _MISCRoutines::GetSystemDir(WCHAR* out, unsigned long length) { copy_units(out, length, m_szSystemFolder); }
void _MISCRoutines::GetWindowsDir(WCHAR* out, unsigned long length) { copy_units(out, length, m_szWindowsFolder); }

BOOL _MISCRoutines::IsServerOs(bool answerIfUnknown) {
    // Replaces the value the constructor stored, so the answer chosen for an unknown system is
    // remembered.
    m_bServer = OperatingSystem::IsServerOS(answerIfUnknown) ? 1 : 0;
    return m_bServer;
}

namespace {

struct WindowsOf {
    DWORD pid;
    int posted;
};

BOOL close_window_of(HWND window, LPARAM parameter) {
    auto* target = reinterpret_cast<WindowsOf*>(parameter);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == target->pid && PostMessageW(window, WM_CLOSE, 0, 0)) ++target->posted;
    // Returning 1 keeps the enumeration going, so further windows of the same process are asked to
    // close too.
    return 1;
}

}  // namespace

// Returns 0 when no such process was ended, 1 when it closed by itself and 2 when it was
// terminated. Unless immediate is set, its windows are asked to close and given the timeout to do
// so; termination is the fallback.
int _MISCRoutines::TerminateProcessByName(const WCHAR* executable, DWORD timeout, BOOL immediate) {
    if (executable == nullptr) return 0;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD target = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (BpWcsICmp(entry.szExeFile, executable) == 0) {
            target = entry.th32ProcessID;  // the first of the snapshot only
            break;
        }
    CloseHandle(snapshot);
    if (target == 0) return 0;
    EnablePrivilege(u"SeDebugPrivilege");
    // SYNCHRONIZE is needed for the wait below, PROCESS_TERMINATE for the fallback.
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, 0, target);
    if (process == nullptr) return 0;
    int result = 0;
    if (!immediate) {
        WindowsOf windows{target, 0};
        EnumWindows(close_window_of, reinterpret_cast<LPARAM>(&windows));
        if (WaitForSingleObject(process, timeout) == WAIT_OBJECT_0) result = 1;
    }
    if (result == 0) result = TerminateProcess(process, 0) ? 2 : 0;
    CloseHandle(process);
    return result;
}
// Every right the layer knows is the caller's already: nothing to enable.
BOOL _MISCRoutines::EnablePrivilege(const WCHAR* name) { return name != nullptr; }

BOOL _MISCRoutines::FileExists(const WCHAR* path) { return path != nullptr && BpCanReadFile(path); }
DWORD _MISCRoutines::GetFileDisplayInfo(const WCHAR* path) {
    // With SHGFI_EXETYPE the answer is the return value itself, so no info structure is passed.
    return DWORD(SHGetFileInfoW(path, 0, nullptr, 0, SHGFI_EXETYPE));
}

BOOL _MISCRoutines::IsFolderEmpty(const WCHAR* folder) {
    if (folder == nullptr) return 0;
    WIN32_FIND_DATAW found;
    // The layer's search leaves out "." and "..": an existing folder where it finds
    // nothing holds only those two, and any entry it finds is another one.
    const HANDLE search = FindFirstFileW(CYString(folder) + u"*", &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    FindClose(search);
    return 0;
}

// Returns 1 if the text had to be shortened and 0 if it fits or there is no window to measure.
// outText has no capacity: shortening n characters can write n - 1 of them, three dots and the
// zero, so it needs n + 3 WCHARs.
BOOL _MISCRoutines::FitWindowTextWithEllipsis(unsigned id, HWND window, const WCHAR* text, int length,
                                              BOOL setText, BOOL fillToolTip, BOOL stripMnemonics,
                                              UiToolInfo* toolTip, WCHAR* outText) {
    if (text == nullptr) return 0;
    size_t units = BpWcsLen(text);
    // A negative length takes the whole text, and one beyond its end is cut to it.
    if (length >= 0) units = std::min(units, size_t(length));
    const std::u16string full(text, units);
    RECT area{0, 0, 0, 0};
    SIZE extent{0, 0};
    auto put_out = [outText](const std::u16string& t) {
        if (outText != nullptr) std::memcpy(outText, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
    };
    if (window == nullptr || !GetWindowRect(window, &area)) {
        put_out(full);
        return 0;
    }
    const LONG room = area.right - area.left;
    auto width_of = [window](const std::u16string& t) {
        SIZE e{0, 0};
        BpGetTextExtent(window, t.c_str(), int(t.size()), &e);
        return e.cx;
    };
    BpGetTextExtent(window, full.c_str(), int(full.size()), &extent);
    if (extent.cx <= room) {
        // A text that fits is set just when the window already shows one; setText has no say here.
        if (GetWindowTextLengthW(window) > 0) SetWindowTextW(window, full.c_str());
        put_out(full);
        return 0;
    }
    // The longest head of the text that fits with the ellipsis after it; the ellipsis
    // alone when not even one character does.
    std::u16string shortened = u"...";
    // For 5 characters this tries 4, 3, 2, 1 and 0, and the first that fits is the longest.
    for (size_t keep = units; keep-- > 0;) {
        const std::u16string candidate = full.substr(0, keep) + u"...";
        if (width_of(candidate) <= room) {
            shortened = candidate;
            break;
        }
    }
    put_out(shortened);
    if (setText) SetWindowTextW(window, shortened.c_str());
    // The tool tip gets the full text, not the shortened one, so the hidden part can still be
    // read.
    if (fillToolTip && toolTip != nullptr) {
        UiToolInfo tool;
        tool.hwnd = window;
        tool.uId = id;
        // "&&" shows one ampersand; a single one only marks the next letter.
        for (size_t i = 0; i < full.size(); ++i) {
            if (stripMnemonics && full[i] == u'&') {
                // With stripping on, "A&&B &C" becomes "A&B C"; the extra step keeps the second
                // ampersand of a pair from being read again.
                if (i + 1 < full.size() && full[i + 1] == u'&') tool.text += u'&', ++i;
                continue;
            }
            tool.text += full[i];
        }
        *toolTip = std::move(tool);
    }
    return 1;
}
