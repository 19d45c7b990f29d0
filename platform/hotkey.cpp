// Global atoms, hot keys, synthesised keyboard input and the current cursor
// (include/bpinput.h). One lock guards the atom table, the registrations and the keys held
// down; messages are posted outside it, since posting enters the window model.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bpinput.h"
#include "fileinfo.h"
#include "wide.h"

namespace {

struct Atom {
    std::u16string name;
    long count = 0;
};

struct HotKey {
    HWND window;
    int id;
    UINT modifiers, key;
};

std::mutex lock;
std::map<ATOM, Atom> atoms;
std::vector<HotKey> hot_keys;
std::set<UINT> keys_down;
bool foreground_granted = false;

std::u16string folded(const WCHAR* name) {
    std::u16string s(name);
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return s;
}

// The same value in every process for one name, as RegisterWindowMessageW's: FNV-1a over
// the folded units; a name already holding another's value moves to the next free one.
ATOM atom_value(const std::u16string& name) {
    uint32_t h = 2166136261u;
    for (char16_t c : name) h = (h ^ c) * 16777619u;
    for (uint32_t i = 0; i < 0x4000u; ++i) {
        const ATOM a = ATOM(0xC000u + (h + i) % 0x4000u);
        auto it = atoms.find(a);
        if (it == atoms.end() || it->second.name == name) return a;
    }
    return 0;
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
        if (name == nullptr || name[0] == 0) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        const std::u16string key = folded(name);
        ATOM a = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            a = atom_value(key);
            if (a == 0) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
            Atom& entry = atoms[a];
            entry.name = key;
            ++entry.count;
        }
        BpUiJournal("atom add 0x%x %s", unsigned(a), briskplat::utf8(name).c_str());
        return a;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

ATOM GlobalDeleteAtom(ATOM atom) {
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = atoms.find(atom);
        if (it == atoms.end()) return briskplat::fail(ERROR_INVALID_HANDLE), atom;
        if (--it->second.count == 0) atoms.erase(it);
    }
    BpUiJournal("atom delete 0x%x", unsigned(atom));
    return 0;
}

ATOM GlobalFindAtomW(const WCHAR* name) {
    try {
        if (name == nullptr || name[0] == 0) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        const std::u16string key = folded(name);
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& [a, entry] : atoms)
            if (entry.name == key) return a;
        return briskplat::fail(ERROR_FILE_NOT_FOUND), 0;
    } catch (...) {
        return 0;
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
