// The fake machine: its settings file, the system version and processor, locale answers,
// display parameters, the system and temporary folders, temporary file names, and the
// built-in system libraries that programs load by the system folder's path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>

#include "bpcabinet.h"
#include "briskplat.h"
#include "fileinfo.h"
#include "wide.h"

using briskplat::wide;

namespace briskplat {

// A key matches whole and case-sensitively, the first matching line wins, and its value runs to
// the end of the line with inner blanks kept. "No such key" (nullopt) differs from "key without a
// value" (an empty string), and callers use this: value_or supplies a default only for the first.
// With no BRISKPLAT_MACHINE, or a file that cannot be opened, each key is missing.
std::optional<std::string> machine_setting(const char* key) {
    const char* file = std::getenv("BRISKPLAT_MACHINE");
    if (file == nullptr) return std::nullopt;
    // Read whole on every question, since tests rewrite the file under running programs; one
    // read() into a buffer kept per thread, where a stream and its locale cost ~20 us a call.
    thread_local std::string text;
    // The buffer keeps its capacity between calls on a thread but must be emptied, or the previous
    // call's text would be searched first.
    text.clear();
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            // A signal during the read is no end of file, so the read is repeated. After another
            // error the loop stops, and what was read so far is still searched.
            if (errno == EINTR) continue;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    const size_t key_len = std::strlen(key);
    for (size_t pos = 0; pos < text.size();) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        size_t last = eol;
        if (last > pos && text[last - 1] == '\r') --last;
        const size_t start = text.find_first_not_of(" \t", pos);
        // The position moves to the next line before the tests below, since their "continue" would
        // otherwise look at the same line for ever. On a last line without a newline it becomes
        // size + 1, which ends the loop.
        pos = eol + 1;
        // The search for a non-blank stops at the newline at the latest, so a blank line gives
        // start >= last and is skipped, as is a comment.
        if (start == std::string::npos || start >= last || text[start] == '#') continue;
        size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos || end > last) end = last;
        if (end - start != key_len || text.compare(start, key_len, key) != 0) continue;
        // On "root" followed by nothing but blanks this finds the line's end or text beyond it,
        // and the test below turns that into an empty value.
        const size_t value = text.find_first_not_of(" \t", end);
        return value == std::string::npos || value >= last ? std::string() : text.substr(value, last - value);
    }
    return std::nullopt;
}

// An empty name gives the layer's own folder without a trailing slash. Without an absolute root
// the answer is an empty string, which callers must test before they build a path on it. The
// folder is not created here.
std::string layer_folder(const char* name) {
    auto root = machine_setting("root");
    if (!root || root->empty() || (*root)[0] != '/') return std::string();
    while (root->size() > 1 && root->back() == '/') root->pop_back();
    return *root + "/.briskplat" + (name[0] != 0 ? "/" : "") + name;
}

// The setting replaces the fallback whole and still lies below the root: root "/m/" and
// "Windows\System32" give "/m/Windows/System32". A key present without a value gives the root
// itself, as the fallback serves only a missing key. Trailing slashes go, so a caller that adds a
// file name must add the separator too.
std::optional<std::string> machine_folder(const char* key, const char* fallback) {
    const auto root = machine_setting("root");
    if (!root || root->empty() || (*root)[0] != '/') return std::nullopt;
    std::string below = machine_setting(key).value_or(fallback);
    for (char& c : below)
        if (c == '\\') c = '/';
    std::string path = *root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!below.empty()) path += (below[0] == '/' ? "" : "/") + below;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Only the slashes turn round; the root stays in front and no drive letter is added, so "/m/Temp"
// becomes "\m\Temp".
std::u16string backslashed(const std::string& posix_path) {
    std::string p = posix_path;
    for (char& c : p)
        if (c == '/') c = '\\';
    return wide(p);
}

}  // namespace briskplat

namespace {

// Base 0 lets the file write 0x0409 as well as 1033, but it also makes a leading zero octal:
// "0407" reads as 263. A value with anything after the number gives the fallback. The test for an
// empty value is needed because strtol would read it as a well-formed 0.
long number_setting(const char* key, long fallback) {
    const auto v = briskplat::machine_setting(key);
    if (!v || v->empty()) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v->c_str(), &end, 0);
    return *end == 0 ? n : fallback;
}

// Copies text and its terminator into dst of cap units; the Windows folder-call
// convention: the length on success, the units needed (terminator counted) when too small.
DWORD put_folder(const std::u16string& text, WCHAR* dst, DWORD cap) {
    // A text of 10 units needs cap 11; with cap 10 the answer is 11 and dst is left untouched. A
    // result below cap therefore means success, and a larger one is the size to allocate.
    if (dst == nullptr || cap < text.size() + 1) return DWORD(text.size() + 1);
    text.copy(dst, text.size());
    dst[text.size()] = 0;
    return DWORD(text.size());
}

// Fields not set here stay zero. With "process 32" and no "architecture" line, the plain call
// reports Intel and the native call AMD64.
void fill_system_info(SYSTEM_INFO* info, bool native) {
    if (info == nullptr) return;
    std::memset(info, 0, sizeof *info);
    long arch = number_setting("architecture", PROCESSOR_ARCHITECTURE_AMD64);
    // A 32-bit process sees an x86 machine unless it asks for the native answer.
    if (!native && number_setting("process", 64) == 32) arch = PROCESSOR_ARCHITECTURE_INTEL;
    info->wProcessorArchitecture = WORD(arch);
    info->dwPageSize = 4096;
    info->dwNumberOfProcessors = 1;
}

BOOL theme_active() { return number_setting("theme", 0) != 0; }

// The machine's own name lookup: a dotted address as it is, else the machine's hosts file
// ("hosts", lines "address name..."); never the network.
int machine_host_address4(const char* name, uint8_t addr[4]) {
    // Both outcomes are told by the result alone: 0 with addr filled, or -1 with addr untouched.
    if (name == nullptr || *name == 0) return -1;
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(name, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 && d < 256) {
        addr[0] = uint8_t(a), addr[1] = uint8_t(b), addr[2] = uint8_t(c), addr[3] = uint8_t(d);
        return 0;
    }
    const auto hosts = briskplat::machine_folder("hosts", "Windows\\System32\\drivers\\etc\\hosts");
    if (!hosts) return -1;
    std::ifstream in(*hosts);
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        // Comments are cut before the line is split, so words after a "#" cannot serve as aliases.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string address, alias;
        words >> address;
        while (words >> alias)
            if (strcasecmp(alias.c_str(), name) == 0 &&
                std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 &&
                c < 256 && d < 256) {
                addr[0] = uint8_t(a), addr[1] = uint8_t(b), addr[2] = uint8_t(c), addr[3] = uint8_t(d);
                return 0;
            }
    }
    return -1;
}

// shell32's restart dialog (ordinal 59), headless: the prompt is put to the machine as a
// question, a line of "<root>/.briskplat/questions", and "restart" answers it (yes: IDYES,
// and the restart is asked for in "<root>/.briskplat/restarts"; else IDNO).
int restart_dialog(void*, const WCHAR* prompt, DWORD flags) {
    const std::string folder = briskplat::layer_folder("");
    // Without a root there is nowhere to record the question, so the answer is No.
    if (folder.empty()) return 7;
    // The result is ignored because the folder usually exists already.
    mkdir(folder.c_str(), 0755);
    // The question is written before the answer is looked up, so it is on record for either
    // answer. A null prompt leaves an empty line.
    std::ofstream(folder + "/questions", std::ios::app) << briskplat::utf8(prompt != nullptr ? prompt : u"") << "\n";
    const bool yes = strcasecmp(briskplat::machine_setting("restart").value_or("no").c_str(), "yes") == 0;
    if (yes) std::ofstream(folder + "/restarts", std::ios::app) << "restart flags " << flags << "\n";
    return yes ? 6 : 7;
}

// The restart dialog is exported by number only.
const char* const restart_ordinal = reinterpret_cast<const char*>(uintptr_t(59));

// The name is either a string or a small number held in the pointer, so it must not be read as
// text before builtin_proc's ordinal test.
struct BuiltinProc {
    const char* name;
    void* address;
};

// The address of an entry is the module handle that builtin_module gives out. Elements left out of
// an initializer are null, so a short list needs no end mark, and a null name is an unused slot.
struct Builtin {
    const char16_t* file;
    BuiltinProc procs[10];
};

// Handles are compared and cast back by address, so this must stay one static array. The file
// names are without a folder; builtin_module and builtin_file_name put the system folder in front.
// A library with more than ten procedures needs a larger procs array.
Builtin builtins[] = {
    {u"kernel32.dll",
     {{"GetNativeSystemInfo", reinterpret_cast<void*>(&GetNativeSystemInfo)},
      {"GetSystemInfo", reinterpret_cast<void*>(&GetSystemInfo)},
      {"CreateToolhelp32Snapshot", reinterpret_cast<void*>(&CreateToolhelp32Snapshot)},
      {"Process32FirstW", reinterpret_cast<void*>(&Process32FirstW)},
      {"Process32NextW", reinterpret_cast<void*>(&Process32NextW)},
      {nullptr, nullptr}}},
    {u"UxTheme.dll", {{"IsThemeActive", reinterpret_cast<void*>(&theme_active)}, {nullptr, nullptr}}},
    {u"shell32.dll",
     {{"SHGetSpecialFolderPathW", reinterpret_cast<void*>(&SHGetSpecialFolderPathW)},
      {restart_ordinal, reinterpret_cast<void*>(&restart_dialog)}}},
    {u"ShFolder.dll", {{"SHGetFolderPathW", reinterpret_cast<void*>(&briskplat::sh_get_folder_path)}, {nullptr, nullptr}}},
    {u"userenv.dll",
     {{"GetUserProfileDirectoryW", reinterpret_cast<void*>(&briskplat::get_user_profile_directory)}, {nullptr, nullptr}}},
    {u"netapi32.dll",
     {{"NetWkstaUserGetInfo", reinterpret_cast<void*>(&briskplat::net_wksta_user_get_info)},
      {"NetApiBufferFree", reinterpret_cast<void*>(&briskplat::net_api_buffer_free)},
      {nullptr, nullptr}}},
    {u"cabinet.dll",
     {{"FCICreate", reinterpret_cast<void*>(&FCICreate)},
      {"FCIAddFile", reinterpret_cast<void*>(&FCIAddFile)},
      {"FCIFlushCabinet", reinterpret_cast<void*>(&FCIFlushCabinet)},
      {"FCIFlushFolder", reinterpret_cast<void*>(&FCIFlushFolder)},
      {"FCIDestroy", reinterpret_cast<void*>(&FCIDestroy)},
      {"FDICreate", reinterpret_cast<void*>(&FDICreate)},
      {"FDIIsCabinet", reinterpret_cast<void*>(&FDIIsCabinet)},
      {"FDICopy", reinterpret_cast<void*>(&FDICopy)},
      {"FDIDestroy", reinterpret_cast<void*>(&FDIDestroy)},
      {nullptr, nullptr}}},
    {u"ws2_32.dll",
     {{"WSAStartup", reinterpret_cast<void*>(&WSAStartup)},
      {"WSACleanup", reinterpret_cast<void*>(&WSACleanup)},
      {"BpHostAddress4", reinterpret_cast<void*>(&machine_host_address4)}}},
};

}  // namespace

namespace briskplat {

// Only a full path into the system folder matches: with root "/m" that is
// "\m\Windows\System32\kernel32.dll", while a bare "kernel32.dll" gives null. The rest after the
// folder must equal a table name, so a file in a subfolder does not match either.
HMODULE builtin_module(const WCHAR* path) {
    const auto system = machine_folder("system", "Windows\\System32");
    if (!system || path == nullptr) return nullptr;
    const std::u16string folder = backslashed(*system) + u"\\";
    const std::u16string p = path;
    // The length test comes first so that the folder alone, with no file name after it, is
    // refused.
    if (p.size() <= folder.size() || BpWcsICmp(p.substr(0, folder.size()).c_str(), folder.c_str()) != 0)
        return nullptr;
    const std::u16string file = p.substr(folder.size());
    // The machine may lack some of them: "absent a.dll,b.dll".
    const std::u16string absent = u"," + wide(machine_setting("absent").value_or("")) + u",";
    for (Builtin& b : builtins)
        if (BpWcsICmp(file.c_str(), b.file) == 0) {
            // The commas added at both ends give each name one on either side, so the first and
            // last need no special case. In ",a.dll,b.dll," the comma at 0 and the next at 6
            // enclose "a.dll"; the closing comma has nothing after it and ends the loop. Blanks
            // around a name are not trimmed.
            for (size_t at = 0; (at = absent.find(u',', at)) != std::u16string::npos && at + 1 < absent.size(); ++at) {
                const size_t end = absent.find(u',', at + 1);
                if (BpWcsICmp(absent.substr(at + 1, end - at - 1).c_str(), b.file) == 0) return nullptr;
            }
            return &b;
        }
    return nullptr;
}

// Compares addresses and never looks into the module, so a handle of another kind may be passed.
// It is the test to make before builtin_proc and builtin_file_name, which cast without checking.
bool is_builtin(HMODULE module) {
    for (Builtin& b : builtins)
        if (module == &b) return true;
    return false;
}

void* builtin_proc(HMODULE module, const char* name) {
    const auto ordinal = [](const char* n) { return (reinterpret_cast<uintptr_t>(n) >> 16) == 0; };
    // Empty slots are skipped, not taken as the end. When either side is an ordinal the pointers
    // themselves are compared: 59 shifted right by 16 is 0, and strcmp on it would read address
    // 59.
    for (const BuiltinProc& p : static_cast<Builtin*>(module)->procs) {
        if (p.name == nullptr || name == nullptr) continue;
        // An ordinal is a number in the pointer, as GetProcAddress takes it.
        if (ordinal(p.name) || ordinal(name) ? p.name == name : std::strcmp(p.name, name) == 0) return p.address;
    }
    return nullptr;
}

// The name has the table's spelling, not the one the caller loaded it by, and the folder is read
// from the settings afresh. It is empty when the machine has no root.
std::u16string builtin_file_name(HMODULE module) {
    const auto system = machine_folder("system", "Windows\\System32");
    if (!system) return std::u16string();
    return backslashed(*system) + u"\\" + static_cast<Builtin*>(module)->file;
}

}  // namespace briskplat

extern "C" {

// The size field is input: it tells which of the two structures the caller has, and thereby how
// much may be written.
BOOL GetVersionExW(OSVERSIONINFOW* info) {
    if (info == nullptr ||
        (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto version = briskplat::machine_setting("version");
    unsigned major = 0, minor = 0, build = 0;
    // Two numbers are enough: "6.1" gives build 0, while "6" alone fails as a missing version
    // does.
    if (!version || std::sscanf(version->c_str(), "%u.%u.%u", &major, &minor, &build) < 2) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    const DWORD size = info->dwOSVersionInfoSize;
    // Clears all but the leading size field, which stays as the caller set it, and stops at the
    // caller's size so that the shorter structure is not overrun.
    std::memset(reinterpret_cast<uint8_t*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
    info->dwPlatformId = DWORD(number_setting("platform", VER_PLATFORM_WIN32_NT));
    BpWcsCopy(info->szCSDVersion, 128, wide(briskplat::machine_setting("servicepack").value_or("")).c_str());
    // Only the longer structure has this field, so the cast is valid for that size alone.
    if (size == sizeof(OSVERSIONINFOEXW))
        reinterpret_cast<OSVERSIONINFOEXW*>(info)->wProductType = uint8_t(number_setting("product", VER_NT_WORKSTATION));
    return 1;
}

void GetSystemInfo(SYSTEM_INFO* info) { fill_system_info(info, false); }
void GetNativeSystemInfo(SYSTEM_INFO* info) { fill_system_info(info, true); }

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (time == nullptr) return;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // A FILETIME counts 100 ns steps from 1601. The constant is the 134774 days from there to 1970
    // in such steps, the same distance FileTimeToSystemTime takes off again.
    const unsigned long long ticks =
        116444736000000000ull + (unsigned long long)now.tv_sec * 10000000ull + (unsigned long long)now.tv_nsec / 100;
    *time = FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out) {
    if (time == nullptr || out == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    const unsigned long long ticks = (unsigned long long)time->dwHighDateTime << 32 | time->dwLowDateTime;
    // Times with the top bit set, negative as signed numbers, are refused before anything is
    // written to out.
    if (ticks >= 0x8000000000000000ull) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    const unsigned long long seconds = ticks / 10000000ull;
    const long long days = (long long)(seconds / 86400) - 134774;  // days since 1970
    const unsigned long long in_day = seconds % 86400;
    // The civil date of a day count (the proleptic Gregorian calendar).
    const long long z = days + 719468;
    // Years are counted from 1 March, which puts the leap day at a year's end, and in eras of 400
    // years, 146097 days each. For 1970-01-01, days is 0, z 719468, era 4 and doe 135080.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // The corrections take out the leap days so that dividing by 365 gives the year of the era, 0
    // to 399. Here (135080 - 92 + 3 - 0) / 365 is 369, and doy below becomes 306.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so day 306 gives mp 10, day 1 and month 1. January and
    // February belong to the March year before, hence the added 1: 369 + 1600 + 1 is 1970.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    out->wYear = uint16_t(year);
    out->wMonth = uint16_t(month);
    out->wDay = uint16_t(day);
    // Before 1970 the remainder is negative, down to -6; adding 11 (4 for Thursday and a whole
    // week) keeps the sum positive. Day -1 gives 10 % 7 = 3, a Wednesday.
    out->wDayOfWeek = uint16_t(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    out->wHour = uint16_t(in_day / 3600);
    out->wMinute = uint16_t(in_day / 60 % 60);
    out->wSecond = uint16_t(in_day % 60);
    out->wMilliseconds = uint16_t(ticks / 10000ull % 1000);
    return 1;
}

int GetLocaleInfoW(uint32_t locale, uint32_t type, WCHAR* data, int cap) {
    if (type == LOCALE_SENGLANGUAGE) {
        // The language's English name by its primary language (the id's low ten bits).
        static const struct {
            uint32_t primary;
            const char16_t* name;
        } names[] = {{0x04, u"Chinese"}, {0x07, u"German"},   {0x09, u"English"}, {0x0A, u"Spanish"},
                     {0x0C, u"French"},  {0x10, u"Italian"},  {0x11, u"Japanese"}, {0x12, u"Korean"},
                     {0x13, u"Dutch"},   {0x16, u"Portuguese"}};
        // Only the two default locales ask the machine. Another id names its language itself, in
        // its low 16 bits.
        const uint32_t language = locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT
                                      ? GetUserDefaultLangID()
                                      : (locale & 0xFFFF);
        for (const auto& n : names) {
            // The sublanguage is masked off: 0x0407 and 0x0807 both give 0x07, German.
            if (n.primary != (language & 0x3FF)) continue;
            const std::u16string text = n.name;
            // A cap of 0 asks for the size, so data may be null. Sizes here count the terminator:
            // "German" gives 7, unlike the folder calls, which return the bare length on success.
            if (cap == 0) return int(text.size() + 1);
            if (data == nullptr || cap < 0 || size_t(cap) < text.size() + 1) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            BpWcsCopy(data, size_t(cap), text.c_str());
            return int(text.size() + 1);
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* key = type == LOCALE_ICOUNTRY         ? "country"
                      : type == LOCALE_IMEASURE        ? "measure"
                      : type == LOCALE_SABBREVLANGNAME ? "langname"
                                                       : nullptr;
    const auto value = key != nullptr ? briskplat::machine_setting(key) : std::nullopt;
    // These types are answered for the default locales only, since the machine has one set of
    // values. A negative cap is refused here, before it is converted to size_t below.
    if ((locale != LOCALE_USER_DEFAULT && locale != LOCALE_SYSTEM_DEFAULT) || !value || cap < 0) {
        // Without a value, either the type is not one of the three or the machine's file lacks the
        // key; with one, the locale or the cap was at fault.
        SetLastError(value ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FLAGS);
        return 0;
    }
    const std::u16string text = wide(*value);
    if (cap == 0) return int(text.size() + 1);
    if (data == nullptr || size_t(cap) < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    BpWcsCopy(data, size_t(cap), text.c_str());
    return int(text.size() + 1);
}

// A setting that is missing or not a number means 0x0409. Hexadecimal values need their 0x in the
// settings file.
WORD GetUserDefaultLangID(void) { return WORD(number_setting("language", 0x0409)); }

BOOL SystemParametersInfoW(uint32_t action, uint32_t, void* parameter, uint32_t) {
    if (action != SPI_GETHIGHCONTRAST || parameter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* hc = static_cast<HIGHCONTRASTW*>(parameter);
    // The caller must fill in cbSize beforehand; another size means another layout, and nothing is
    // written.
    if (hc->cbSize != sizeof(HIGHCONTRASTW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    hc->dwFlags = number_setting("highcontrast", 0) != 0 ? HCF_HIGHCONTRASTON : 0;
    hc->lpszDefaultScheme = nullptr;
    return 1;
}

DWORD GetSystemDirectoryW(WCHAR* buffer, DWORD cap) {
    const auto folder = briskplat::machine_folder("system", "Windows\\System32");
    if (!folder) return SetLastError(ERROR_PATH_NOT_FOUND), 0;
    // The result follows put_folder, so it may be the size needed rather than a length; 0 is left
    // for a machine without a root.
    return put_folder(briskplat::backslashed(*folder), buffer, cap);
}

DWORD GetWindowsDirectoryW(WCHAR* buffer, DWORD cap) {
    const auto folder = briskplat::machine_folder("windows", "Windows");
    if (!folder) return SetLastError(ERROR_PATH_NOT_FOUND), 0;
    return put_folder(briskplat::backslashed(*folder), buffer, cap);
}

DWORD GetTempPathW(DWORD cap, WCHAR* buffer) {
    const auto folder = briskplat::machine_folder("temp", "Temp");
    if (!folder) return SetLastError(ERROR_PATH_NOT_FOUND), 0;
    // Unlike the two folders above, the temporary path ends in a backslash, so a file name can be
    // appended directly. The backslash is counted in the length.
    return put_folder(briskplat::backslashed(*folder) + u"\\", buffer, cap);
}

// A name is the folder, at most three units of the prefix, up to four hex digits and ".TMP":
// "\m\Temp", "abcd" and 0x1A2B give "\m\Temp\abc1A2B.TMP". The name buffer must hold MAX_PATH
// units.
UINT GetTempFileNameW(const WCHAR* folder, const WCHAR* prefix, UINT unique, WCHAR* name) {
    if (folder == nullptr || name == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    std::u16string base = folder;
    if (!base.empty() && base.back() != u'\\') base += u'\\';
    const std::u16string pre = prefix != nullptr ? std::u16string(prefix).substr(0, 3) : std::u16string();
    const auto make = [&](unsigned n) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", n & 0xFFFFu);
        return base + pre + wide(hex) + u".TMP";
    };
    if (unique != 0) {
        // A given number makes the name only; the file is not created.
        const std::u16string path = make(unique);
        if (path.size() + 1 > MAX_PATH) return SetLastError(ERROR_BUFFER_OVERFLOW), 0;
        BpWcsCopy(name, MAX_PATH, path.c_str());
        return unique & 0xFFFFu;
    }
    // A number of our own: the first name that does not exist is created, so it is ours.
    static unsigned next = unsigned(getpid());
    // There are 0x10000 different low halves, so more tries would only repeat names.
    for (unsigned tries = 0; tries < 0x10000u; ++tries) {
        // A number whose low 16 bits are 0 is skipped, because a result of 0 means failure. From 5
        // this uses 5 and leaves 6; from 0x10000 it uses 0x10001 and leaves 0x10002.
        const unsigned n = (next++ & 0xFFFFu) == 0 ? next++ : next - 1;
        const std::u16string path = make(n);
        char p[4096];
        if (path.size() + 1 > MAX_PATH || !BpPosixPath(path.c_str(), p, sizeof p))
            return SetLastError(ERROR_BUFFER_OVERFLOW), 0;
        // O_EXCL makes the test and the creation one step, so two programs trying the same name
        // cannot both get it. The empty file stays for the caller to use and delete.
        const int fd = open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            BpWcsCopy(name, MAX_PATH, path.c_str());
            return n & 0xFFFFu;
        }
        // Only a name already taken is worth another number; with a missing folder or denied
        // access the next name would fail too.
        if (errno != EEXIST) return SetLastError(errno == ENOENT ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED), 0;
    }
    return SetLastError(ERROR_FILE_EXISTS), 0;
}

namespace {
// Counts this thread's successful initializations; com_mode has meaning only while the count is
// above 0.
thread_local int com_users = 0;
thread_local DWORD com_mode = 0;
}  // namespace

HRESULT CoInitializeEx(void*, DWORD mode) {
    if ((mode & ~DWORD(COINIT_APARTMENTTHREADED)) != 0) return E_INVALIDARG;
    // A refused call does not count and must not be paired with CoUninitialize. Once the count is
    // back to 0, the thread may choose the other mode.
    if (com_users > 0 && com_mode != mode) return RPC_E_CHANGED_MODE;
    com_mode = mode;
    // S_FALSE is a success that counts too: after S_OK and S_FALSE, two CoUninitialize calls are
    // due.
    return com_users++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize(void) {
    // A surplus call is ignored; a negative count would spoil the S_OK test of the next
    // initialization.
    if (com_users > 0) --com_users;
}

// A result of -1 tells the program to carry on; 0 or 1 is the status it should exit with.
int BpProgramStart(const BpProgramUsage* usage, int argc, char** argv) {
    static const char needs[] =
        "It runs on a fake machine: the environment variable BRISKPLAT_MACHINE names the machine's\n"
        "settings file (its drive root, accounts and user; platform/README.md says how it is\n"
        "written).\n";
    const std::string call = std::string(usage->name) + (usage->call[0] != 0 ? " " : "") + usage->call;
    // Help is answered before the machine is looked for, so it works with BRISKPLAT_MACHINE unset.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: %s\n\n%s\n%s\nExample:\n  %s\n\nExit status: 0 done, 1 failed (the reason on "
                    "standard error), 2 wrong arguments.\n",
                    call.c_str(), usage->what, needs, usage->example);
        return 0;
    }
    const char* file = std::getenv("BRISKPLAT_MACHINE");
    if (file == nullptr || file[0] == 0) {
        std::fprintf(stderr, "%s: no machine to run on: BRISKPLAT_MACHINE is not set\n%susage: %s\n", usage->name,
                     needs, call.c_str());
        return 1;
    }
    struct stat st {};
    // Checked once at the start because machine_setting does not report an unreadable file: each
    // setting would just seem to be missing.
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode) || access(file, R_OK) != 0) {
        std::fprintf(stderr, "%s: no machine to run on: cannot read its settings file %s\n%susage: %s\n", usage->name,
                     file, needs, call.c_str());
        return 1;
    }
    return -1;
}

}  // extern "C"
