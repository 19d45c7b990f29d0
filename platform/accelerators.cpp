// Accelerator tables (include/bpcontrols.h): a key message turned into its command, as
// TranslateAccelerator does. Tables are checked against a registry, so a stale handle is
// refused rather than followed.
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"

namespace {

struct Table {
    std::vector<ACCEL> entries;
};

std::mutex tables_lock;
std::set<Table*>& tables() {
    static std::set<Table*> s;
    return s;
}

}  // namespace

extern "C" {

HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count) {
    try {
        if (entries == nullptr || count <= 0) return nullptr;
        auto t = std::make_unique<Table>();
        t->entries.assign(entries, entries + count);
        std::lock_guard<std::mutex> hold(tables_lock);
        tables().insert(t.get());
        return t.release();  // the registry's from here on, freed by DestroyAcceleratorTable
    } catch (...) {
        return nullptr;
    }
}

BOOL DestroyAcceleratorTable(HACCEL table) {
    std::unique_ptr<Table> gone;
    {
        std::lock_guard<std::mutex> hold(tables_lock);
        auto* t = static_cast<Table*>(table);
        if (tables().erase(t) == 0) return 0;
        gone.reset(t);
    }
    return 1;
}

int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg) {
    if (msg == nullptr || msg->message != WM_KEYDOWN) return 0;
    const bool control = (msg->lParam & BP_KEY_CONTROL_DOWN) != 0;
    WORD command = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(tables_lock);
        auto* t = static_cast<Table*>(table);
        if (tables().count(t) == 0) return 0;
        for (const ACCEL& a : t->entries)
            if ((a.fVirt & FVIRTKEY) && a.key == WORD(msg->wParam) && ((a.fVirt & FCONTROL) != 0) == control) {
                command = a.cmd;
                found = true;
                break;
            }
    }
    // Sent outside the lock: the command's handler may use the table again.
    if (!found) return 0;
    SendMessageW(window, WM_COMMAND, WPARAM(command) | (WPARAM(1) << 16), 0);
    return 1;
}

}  // extern "C"
