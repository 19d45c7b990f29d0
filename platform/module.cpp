// Modules by absolute path, special folders, backslash paths and the Winsock stand-ins.
#include <dlfcn.h>
#include <link.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>
#include <string>

#include "briskplat.h"
#include "fileinfo.h"
#include "wide.h"

using briskplat::utf8;
using briskplat::wide;

namespace {

// The program's own table: the symbol its executable exports under the program's name for
// it ("BpResourceTable" as "BpProgramResourceTable"), never one of a library. The names
// differ so the program's tables never pass for a loaded module's.
const void* program_table(const char* symbol) {
    void* program = dlopen(nullptr, RTLD_NOW);
    if (program == nullptr) return nullptr;
    // Skips the leading "Bp" of the symbol, so "BpStringTable" becomes "BpProgramStringTable". The
    // symbol must therefore be at least two characters long.
    const std::string program_symbol = std::string("BpProgram") + (symbol + 2);
    void* found = dlsym(program, program_symbol.c_str());
    link_map* own = nullptr;
    link_map* holder = nullptr;
    Dl_info info{};
    // A lookup through the program's handle also searches the libraries loaded with it, so a hit
    // alone proves nothing. The link map holding the found address must be the program's own.
    const bool from_program = found != nullptr && dlinfo(program, RTLD_DI_LINKMAP, &own) == 0 &&
                              dladdr1(found, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) != 0 &&
                              holder == own;
    // Gives back the reference taken by dlopen; the program itself stays loaded, so the found
    // pointer remains valid.
    dlclose(program);
    return from_program ? found : nullptr;
}

// A module's table; the null module stands for the program.
template <class Entry>
const Entry* module_table(HMODULE module, const char* symbol) {
    if (module == nullptr) return static_cast<const Entry*>(program_table(symbol));
    // Must come before dlsym, because a built-in module has no table here and is not looked up
    // through the dynamic loader.
    if (briskplat::is_builtin(module)) return nullptr;
    return static_cast<const Entry*>(dlsym(module, symbol));
}

bool same_name(const WCHAR* a, const WCHAR* b) {
    // A resource id is a small integer held in the pointer, so it is compared by value; reading
    // through it would crash. The id 5 and the text "5" do not match.
    if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
    return BpWcsICmp(a, b) == 0;
}

}  // namespace

extern "C" {

int BpPosixPath(const WCHAR* path, char* dst, size_t cap) {
    // Straight into dst: every file call converts its paths.
    const size_t n = BpWideToUtf8(path, dst, cap);
    // n leaves out the terminator: a path of 9 bytes needs cap 10.
    if (n + 1 > cap) {
        if (cap > 0) dst[0] = 0;  // never a cut path, which could name another file
        return 0;
    }
    // Replacing single bytes is sound in UTF-8, where a backslash byte never occurs inside a
    // longer character.
    std::replace(dst, dst + n, '\\', '/');
    return 1;
}

HMODULE LoadLibraryW(const WCHAR* path) {
    // Built-in modules are matched before the absolute path rule below, so their names are not
    // bound by it.
    if (HMODULE system = briskplat::builtin_module(path)) return system;
    std::string p = utf8(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    // Only an absolute path: a bare name would go through the library search.
    if (p.empty() || p[0] != '/') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call, and
    // RTLD_LOCAL keeps its symbols from satisfying those of other modules.
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

// Built-in modules are not closed and report success; a null module reports failure.
BOOL FreeLibrary(HMODULE module) {
    if (briskplat::is_builtin(module)) return 1;
    return module != nullptr && dlclose(module) == 0;
}

// A null module finds nothing here, unlike in module_table, where it stands for the program.
void* GetProcAddress(HMODULE module, const char* name) {
    void* p = briskplat::is_builtin(module) ? briskplat::builtin_proc(module, name)
              : module != nullptr           ? dlsym(module, name)
                                            : nullptr;
    if (p == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}

// Finds the loaded file that contains the address and returns its folder's length, or 0 on
// failure. An absolute name is required, which also guarantees the slash searched for below.
// "/opt/app/lib.so" gives "\opt\app".
size_t BpModuleFolderOf(const void* address, WCHAR* dst, size_t cap) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] != '/') return 0;
    std::string f = info.dli_fname;
    f.erase(f.rfind('/'));
    for (char& c : f)
        if (c == '/') c = '\\';
    const std::u16string w = wide(f);
    if (w.size() + 1 > cap) return 0;
    BpWcsCopy(dst, cap, w.c_str());
    return w.size();
}

DWORD GetModuleFileNameW(HMODULE module, WCHAR* name, DWORD size) {
    std::string f;
    if (briskplat::is_builtin(module)) {
        f = utf8(briskplat::builtin_file_name(module).c_str());
        for (char& c : f)
            if (c == '\\') c = '/';
    } else if (module == nullptr) {
        char buffer[4096];
        const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
        // readlink neither terminates its result nor reports a cut, so a completely filled buffer
        // is treated as a failure.
        if (n <= 0 || size_t(n) >= sizeof buffer) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        f.assign(buffer, size_t(n));
    } else {
        link_map* map = nullptr;
        // The loader may record an empty or relative name, which would not be a full path, so only
        // an absolute one is accepted.
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
            map->l_name[0] != '/') {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        f = map->l_name;
    }
    for (char& c : f)
        if (c == '/') c = '\\';
    const std::u16string w = wide(f);
    if (name == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // As Windows does: a name that does not fit is cut, terminated, and the size returned.
    if (w.size() + 1 > size) {
        BpWcsCopy(name, size, w.c_str());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    BpWcsCopy(name, size, w.c_str());
    // The length leaves out the terminator, so a result smaller than size means the whole name
    // fitted.
    return DWORD(w.size());
}


int LoadStringW(HMODULE module, UINT id, WCHAR* buffer, int cap) {
    const auto* table = module_table<BP_STRING_ENTRY>(module, "BpStringTable");
    // An entry with id 0 ends the table, so 0 cannot be looked up. A module without a table gives
    // null and falls through to the not-found result.
    for (const BP_STRING_ENTRY* e = table; e != nullptr && e->id != 0; ++e) {
        if (e->id != id || e->text == nullptr) continue;
        const size_t length = BpWcsLen(e->text);
        if (buffer == nullptr || cap < 0) return SetLastError(ERROR_INVALID_PARAMETER), 0;
        // As on Windows, cap 0 asks for the text in place: buffer is then the address of a
        // pointer, which receives the table's own string. The caller must not free or change it.
        if (cap == 0) {
            const WCHAR* text = e->text;
            std::memcpy(buffer, &text, sizeof text);
            return int(length);
        }
        BpWcsCopy(buffer, size_t(cap), e->text);
        // Returns what was actually copied: a text of 10 units with cap 4 gives 3.
        return int(std::min(length, size_t(cap) - 1));
    }
    if (buffer != nullptr && cap > 0) buffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
}

// The handle is the table entry itself, so LoadResource and SizeofResource can ignore the module
// and nothing has to be freed. Types and names may each be an id or a text.
HRSRC FindResourceW(HMODULE module, const WCHAR* name, const WCHAR* type) {
    const auto* table = module_table<BP_RESOURCE_ENTRY>(module, "BpResourceTable");
    for (const BP_RESOURCE_ENTRY* e = table; e != nullptr && e->type != nullptr; ++e)
        if (same_name(e->type, type) && same_name(e->name, name)) return const_cast<BP_RESOURCE_ENTRY*>(e);
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    return resource == nullptr ? nullptr : const_cast<void*>(static_cast<const BP_RESOURCE_ENTRY*>(resource)->data);
}

// LoadResource already returns the data's address, so locking has nothing to do.
void* LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
    return resource == nullptr ? 0 : static_cast<const BP_RESOURCE_ENTRY*>(resource)->bytes;
}

// The caller gives no size, so path must have room for 260 units, the MAX_PATH of Windows. A
// longer folder makes the call fail.
BOOL SHGetSpecialFolderPathW(WCHAR* path, int csidl) {
    // The programs menus are the machine's folders (README.md).
    if (csidl == CSIDL_PROGRAMS || csidl == CSIDL_COMMON_PROGRAMS) {
        const auto folder = csidl == CSIDL_PROGRAMS
                                ? briskplat::machine_folder("programs", "Users\\Default\\Start Menu\\Programs")
                                : briskplat::machine_folder("commonprograms", "ProgramData\\Start Menu\\Programs");
        return folder && path != nullptr && BpWcsCopy(path, 260, briskplat::backslashed(*folder).c_str());
    }
    const char* machine_name = csidl == CSIDL_COMMON_APPDATA          ? "commonappdata"
                               : csidl == CSIDL_WINDOWS               ? "windows"
                               : csidl == CSIDL_SYSTEM                ? "system"
                               : csidl == CSIDL_PROGRAM_FILES_COMMON  ? "commonfiles"
                                                                      : nullptr;
    if (machine_name != nullptr) {
        const char* fallback = csidl == CSIDL_COMMON_APPDATA ? "ProgramData"
                               : csidl == CSIDL_WINDOWS      ? "Windows"
                               : csidl == CSIDL_SYSTEM       ? "Windows\\System32"
                                                             : "Program Files\\Common Files";
        const auto folder = briskplat::machine_folder(machine_name, fallback);
        return folder && path != nullptr && BpWcsCopy(path, 260, briskplat::backslashed(*folder).c_str());
    }
    // Reached only by ids not handled above. Program Files comes from the environment alone, with
    // no fallback, and must be an absolute path.
    const char* root = std::getenv("BRISKPLAT_PROGRAM_FILES");
    if (csidl != CSIDL_PROGRAM_FILES || root == nullptr || root[0] != '/') return 0;
    std::string r = root;
    for (char& c : r)
        if (c == '/') c = '\\';
    return BpWcsCopy(path, 260, wide(r).c_str());
}

// POSIX sockets need no start-up, so the requested version is simply reported back as both
// versions.
int WSAStartup(uint16_t version, WSADATA* data) {
    if (data != nullptr) data->wVersion = data->wHighVersion = version;
    return 0;
}

int WSACleanup(void) { return 0; }

int BpGetHostName(char* name, size_t len) { return gethostname(name, len); }

int BpGetHostAddress4(const char* name, uint8_t addr[4]) {
    if (name == nullptr || *name == 0) return -1;
    in_addr numeric;
    if (inet_pton(AF_INET, name, &numeric) == 1) {
        std::memcpy(addr, &numeric.s_addr, 4);
        return 0;
    }
    // The layer's hosts file comes first, so tests name loopback devices without the
    // system's resolver (README.md).
    if (const char* hosts = std::getenv("BRISKPLAT_HOSTS")) {
        std::ifstream in(hosts);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string address, alias;
            words >> address;
            while (words >> alias)
                if (strcasecmp(alias.c_str(), name) == 0 && inet_pton(AF_INET, address.c_str(), &numeric) == 1) {
                    std::memcpy(addr, &numeric.s_addr, 4);
                    return 0;
                }
        }
    }
    addrinfo hints{};
    // Limiting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    // Takes the first result, copied out before the list that holds it is freed.
    std::memcpy(addr, &in->sin_addr.s_addr, 4);
    freeaddrinfo(found);
    return 0;
}

}  // extern "C"
