// The headless cursors (include/bpcontrols.h): the system cursors, each window's class
// cursor and the mouse position. Any thread may set them (a refill worker shows the busy
// cursor), so one lock guards them.
#include <map>
#include <mutex>

#include "bpcontrols.h"

namespace {

// The system cursors are their own ids: distinct, never freed, never null.
HCURSOR system_cursor(const WCHAR* id) { return const_cast<WCHAR*>(id); }

std::mutex cursors_lock;
std::map<HWND, HCURSOR>& class_cursors() {
    static std::map<HWND, HCURSOR> m;
    return m;
}
POINT position{0, 0};
long moves = 0;

}  // namespace

extern "C" {

HCURSOR LoadCursorW(HMODULE module, const WCHAR* name) {
    if (module != nullptr) return nullptr;
    if (name == IDC_ARROW || name == IDC_WAIT || name == IDC_APPSTARTING) return system_cursor(name);
    return nullptr;
}

HCURSOR BpSetClassCursor(HWND window, HCURSOR cursor) {
    try {
        std::lock_guard<std::mutex> hold(cursors_lock);
        auto [it, added] = class_cursors().emplace(window, system_cursor(IDC_ARROW));
        const HCURSOR previous = it->second;
        it->second = cursor;
        return previous;
    } catch (...) {
        return nullptr;
    }
}

HCURSOR BpGetClassCursor(HWND window) {
    std::lock_guard<std::mutex> hold(cursors_lock);
    auto it = class_cursors().find(window);
    return it == class_cursors().end() ? system_cursor(IDC_ARROW) : it->second;
}

BOOL GetCursorPos(POINT* point) {
    if (point == nullptr) return 0;
    std::lock_guard<std::mutex> hold(cursors_lock);
    *point = position;
    return 1;
}

BOOL SetCursorPos(int x, int y) {
    std::lock_guard<std::mutex> hold(cursors_lock);
    position = POINT{x, y};
    ++moves;
    return 1;
}

long BpCursorMoves(void) {
    std::lock_guard<std::mutex> hold(cursors_lock);
    return moves;
}

}  // extern "C"
