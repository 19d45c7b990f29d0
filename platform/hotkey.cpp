// Global atoms, hot keys, synthesised keyboard input and the current cursor
// (include/bpinput.h). One lock guards the registrations and the keys held down; messages
// are posted outside it, since posting enters the window model.
//
// The atom table of a machine is the file "<root>/.briskplat/windows/atoms", beside the
// window model's queues: one line an atom, "C0A3 2 004f0052...", its value and count in
// hexadecimal and decimal and its folded name as UTF-16 units in hexadecimal (so no name
// can break a line). A call takes the file's exclusive lock, reads it whole and writes it
// back whole when it changed it, so every process of the machine shares one table and
// sees the others' changes at once. Without a machine root the table is the process's own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bpinput.h"
#include "fileinfo.h"
#include "wide.h"

#ifndef ERROR_READ_FAULT
#define ERROR_READ_FAULT 30L
#endif

namespace {

struct Atom {
    std::u16string name;  // as first added: the case of a name is kept, and ignored by lookups
    long count = 0;
};

struct HotKey {
    HWND window;
    int id;
    UINT modifiers, key;
};

using AtomTable = std::map<ATOM, Atom>;

constexpr size_t max_atom_name_units = 255;  // Windows' limit for an atom's name

std::mutex lock;
std::mutex local_atoms_lock;
AtomTable local_atoms;  // the table while there is no machine root
std::vector<HotKey> hot_keys;
std::set<UINT> keys_down;
bool foreground_granted = false;

std::u16string folded(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return s;
}

// The same value in every process for one name, as RegisterWindowMessageW's: FNV-1a over
// the folded units; a name already holding another's value moves to the next free one.
ATOM atom_value(const AtomTable& atoms, const std::u16string& name) {
    uint32_t h = 2166136261u;
    for (char16_t c : name) h = (h ^ c) * 16777619u;
    for (uint32_t i = 0; i < 0x4000u; ++i) {
        const ATOM a = ATOM(0xC000u + (h + i) % 0x4000u);
        auto it = atoms.find(a);
        if (it == atoms.end() || folded(it->second.name) == name) return a;
    }
    return 0;
}

std::string table_text(const AtomTable& atoms) {
    std::string text;
    char head[32];
    for (const auto& [value, entry] : atoms) {
        std::snprintf(head, sizeof head, "%04X %ld ", unsigned(value), entry.count);
        text += head;
        for (char16_t c : entry.name) {
            std::snprintf(head, sizeof head, "%04x", unsigned(c));
            text += head;
        }
        text += '\n';
    }
    return text;
}

// The table a file holds; a line that is not an atom's (a damaged file) is passed over.
AtomTable parse_table(const std::string& text) {
    AtomTable atoms;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        unsigned value = 0;
        long count = 0;
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%4X %ld %n", &value, &count, &name_at) != 2 || name_at == 0) continue;
        if (value < 0xC000u || value > 0xFFFFu || count <= 0) continue;
        const std::string hex = line.substr(size_t(name_at));
        if (hex.empty() || hex.size() % 4 != 0 || hex.size() / 4 > max_atom_name_units) continue;
        std::u16string name;
        for (size_t i = 0; i < hex.size(); i += 4) {
            unsigned unit = 0;
            int used = 0;
            if (std::sscanf(hex.c_str() + i, "%4x%n", &unit, &used) != 1 || used != 4) break;
            name += char16_t(unit);
        }
        if (name.size() * 4 != hex.size()) continue;
        atoms[ATOM(value)] = Atom{std::move(name), count};
    }
    return atoms;
}

bool make_folders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            if (mkdir(path.substr(0, i).c_str(), 0777) != 0 && errno != EEXIST) return false;
    return true;
}

// Runs change over the atom table: the machine's file under its lock when there is a
// machine root, else the process's own. change says whether it altered the table; an
// altered file is written back. False (with the error set) when the file fails.
template <class Change>
bool with_atom_table(Change&& change) {
    const std::string folder = briskplat::layer_folder("windows");
    if (folder.empty()) {
        std::lock_guard<std::mutex> hold(local_atoms_lock);
        change(local_atoms);
        return true;
    }
    if (!make_folders(folder)) return briskplat::fail(ERROR_PATH_NOT_FOUND), false;
    const int fd = open((folder + "/atoms").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return briskplat::fail(ERROR_ACCESS_DENIED), false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }  // and with it the lock
    } closer{fd};
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return briskplat::fail(ERROR_ACCESS_DENIED), false;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return briskplat::fail(ERROR_READ_FAULT), false;
        text.append(buffer, size_t(n));
    }
    AtomTable atoms = parse_table(text);
    if (!change(atoms)) return true;
    const std::string out = table_text(atoms);
    if (ftruncate(fd, 0) != 0) return briskplat::fail(ERROR_WRITE_FAULT), false;
    size_t written = 0;
    while (written < out.size()) {
        const ssize_t n = pwrite(fd, out.data() + written, out.size() - written, off_t(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return briskplat::fail(ERROR_WRITE_FAULT), false;
        written += size_t(n);
    }
    return true;
}

UINT modifiers_down() {
    const auto down = [](std::initializer_list<UINT> keys) {
        return std::any_of(keys.begin(), keys.end(), [](UINT k) { return keys_down.count(k) != 0; });
    };
    UINT m = 0;
    if (down({VK_MENU, VK_LMENU, VK_RMENU})) m |= MOD_ALT;
    if (down({VK_CONTROL, VK_LCONTROL, VK_RCONTROL})) m |= MOD_CONTROL;
    if (down({VK_SHIFT, VK_LSHIFT, VK_RSHIFT})) m |= MOD_SHIFT;
    if (down({VK_LWIN, VK_RWIN})) m |= MOD_WIN;
    return m;
}

}  // namespace

namespace briskplat {
// Taken by SetForegroundWindow: the process received input, so one request is granted.
bool take_foreground_grant() {
    std::lock_guard<std::mutex> hold(lock);
    const bool granted = foreground_granted;
    foreground_granted = false;
    return granted;
}
}  // namespace briskplat

extern "C" {

ATOM GlobalAddAtomW(const WCHAR* name) {
    try {
        if (name == nullptr || name[0] == 0 || BpWcsLen(name) > max_atom_name_units)
            return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        const std::u16string key = folded(name);
        ATOM a = 0;
        const bool read = with_atom_table([&](AtomTable& atoms) {
            a = atom_value(atoms, key);
            if (a == 0) return false;
            Atom& entry = atoms[a];
            if (entry.count == 0) entry.name = name;
            ++entry.count;
            return true;
        });
        if (!read) return 0;
        if (a == 0) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
        BpUiJournal("atom add 0x%x %s", unsigned(a), briskplat::utf8(name).c_str());
        return a;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

ATOM GlobalDeleteAtom(ATOM atom) {
    try {
        bool found = false;
        if (!with_atom_table([&](AtomTable& atoms) {
                auto it = atoms.find(atom);
                if (it == atoms.end()) return false;
                found = true;
                if (--it->second.count == 0) atoms.erase(it);
                return true;
            }))
            return atom;
        if (!found) return briskplat::fail(ERROR_INVALID_HANDLE), atom;
        BpUiJournal("atom delete 0x%x", unsigned(atom));
        return 0;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), atom;
    }
}

ATOM GlobalFindAtomW(const WCHAR* name) {
    try {
        if (name == nullptr || name[0] == 0 || BpWcsLen(name) > max_atom_name_units)
            return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        const std::u16string key = folded(name);
        ATOM a = 0;
        if (!with_atom_table([&](AtomTable& atoms) {
                for (const auto& [value, entry] : atoms)
                    if (folded(entry.name) == key) a = value;
                return false;
            }))
            return 0;
        if (a == 0) return briskplat::fail(ERROR_FILE_NOT_FOUND), 0;
        return a;
    } catch (...) {
        return 0;
    }
}

UINT GlobalGetAtomNameW(ATOM atom, WCHAR* buffer, int size) {
    try {
        if (buffer == nullptr || size <= 0) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        std::u16string name;
        if (!with_atom_table([&](AtomTable& atoms) {
                auto it = atoms.find(atom);
                if (it != atoms.end()) name = it->second.name;
                return false;
            }))
            return 0;
        if (name.empty()) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
        const size_t units = std::min(name.size(), size_t(size) - 1);
        std::copy(name.begin(), name.begin() + std::ptrdiff_t(units), buffer);
        buffer[units] = 0;
        return UINT(units);
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL RegisterHotKey(HWND window, int id, UINT modifiers, UINT key) {
    try {
        if (!IsWindow(window)) return briskplat::fail(ERROR_INVALID_WINDOW_HANDLE), 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (const HotKey& h : hot_keys)
                if ((h.modifiers == modifiers && h.key == key) || (h.window == window && h.id == id))
                    return briskplat::fail(ERROR_HOTKEY_ALREADY_REGISTERED), 0;
            hot_keys.push_back(HotKey{window, id, modifiers, key});
        }
        BpUiJournal("hotkey register %d mods=0x%x vk=0x%x", id, modifiers, key);
        return 1;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL UnregisterHotKey(HWND window, int id) {
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto it = std::find_if(hot_keys.begin(), hot_keys.end(),
                                     [&](const HotKey& h) { return h.window == window && h.id == id; });
        if (it == hot_keys.end()) return briskplat::fail(ERROR_HOTKEY_NOT_REGISTERED), 0;
        hot_keys.erase(it);
    }
    BpUiJournal("hotkey unregister %d", id);
    return 1;
}

UINT SendInput(UINT count, const INPUT* inputs, int size) {
    try {
        if (inputs == nullptr || size != int(sizeof(INPUT))) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        for (UINT i = 0; i < count; ++i)
            if (inputs[i].type != INPUT_KEYBOARD) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        for (UINT i = 0; i < count; ++i) {
            const KEYBDINPUT& k = inputs[i].u.ki;
            const bool up = (k.dwFlags & KEYEVENTF_KEYUP) != 0;
            BpUiJournal("input key 0x%x %s", unsigned(k.wVk), up ? "up" : "down");
            std::vector<HotKey> fired;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (up) {
                    keys_down.erase(k.wVk);
                    continue;
                }
                const UINT mods = modifiers_down();
                keys_down.insert(k.wVk);
                for (const HotKey& h : hot_keys)
                    if (h.key == k.wVk && h.modifiers == mods) fired.push_back(h);
                if (!fired.empty()) foreground_granted = true;
            }
            for (const HotKey& h : fired) {
                BpUiJournal("hotkey %d pressed", h.id);
                BpPostMessage(h.window, WM_HOTKEY, WPARAM(h.id), LPARAM(h.modifiers | h.key << 16));
            }
        }
        return count;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL BpKeyIsDown(UINT key) {
    std::lock_guard<std::mutex> hold(lock);
    return keys_down.count(key) != 0;
}

HCURSOR GetCursor(void) { return BpCurrentCursor(); }

}  // extern "C"
