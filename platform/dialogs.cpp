// Modeless dialogs over the window model (uimodel.cpp) with the timers a host's loop runs,
// progress bars, the cursor, the desktop's rectangle and transparent drawing into a
// window's surface (include/bpcontrols.h). A modeless dialog lives in a program that does
// not own the message loop, so its timers are polled by that program's turns rather than
// by GetMessageW; the clock they read can be moved on so that tests never wait.
// No exception leaves a call of the layer: memory running out is that call's failure.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"
#include "fileinfo.h"

namespace {

struct Dialog {
    HMODULE module = nullptr;
    int template_id = 0;
};

struct Timer {
    HWND window;
    UINT_PTR id;
    uint64_t period_ms, due_ms;
};

struct Progress {
    int low = 0, high = 100, position = 0, step = 10;
    long steps = 0;
};

struct Surface {
    int width = 0, height = 0;
    std::vector<uint8_t> rows;  // bottom-up, 24-bit, padded to 4 bytes, as CreateBitmap takes them
};

// One lock over this file's models; window procedures are always called outside it, since
// a procedure may start or stop timers.
std::mutex lock;
std::map<HWND, Dialog> dialogs;
std::vector<Timer> timers;
std::map<std::pair<HWND, int>, Progress> bars;
std::map<HWND, Surface> surfaces;
// Real time until a test first moves the clock; from then on only the test moves it, so
// that no amount of real time between two calls can make a timer due.
bool clock_held = false;
uint64_t held_ms = 0;
HCURSOR cursor = const_cast<WCHAR*>(IDC_ARROW);
std::map<HCURSOR, long> cursor_sets;
RECT desktop{0, 0, 1024, 768};

uint64_t real_ms() {
    const auto t = std::chrono::steady_clock::now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}
uint64_t now_ms() { return clock_held ? held_ms : real_ms(); }

size_t stride_24(int width) { return size_t((int64_t(width) * 24 + 31) / 32 * 4); }

// Bars and surfaces of windows that ended by other ways than BpDestroyDialog (a modal
// dialog, a local window) are let go when the next one is made.
void forget_gone_windows() {
    for (auto it = bars.begin(); it != bars.end();) it = IsWindow(it->first.first) ? std::next(it) : bars.erase(it);
    for (auto it = surfaces.begin(); it != surfaces.end();) it = IsWindow(it->first) ? std::next(it) : surfaces.erase(it);
}

Progress* bar(HWND window, int id, bool make) {
    auto it = bars.find({window, id});
    if (it != bars.end()) return &it->second;
    if (!make) return nullptr;
    forget_gone_windows();
    return &bars[{window, id}];
}

}  // namespace

extern "C" {

HWND CreateDialogParamW(HMODULE module, int dialog, HWND owner, DLGPROC proc, LPARAM lparam) {
    try {
        if (proc == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), nullptr;
        // A dialog procedure and a window procedure have one signature here.
        HWND h = BpCreateLocalWindow(owner, proc, u"");
        if (h == nullptr) return nullptr;
        {
            std::lock_guard<std::mutex> hold(lock);
            dialogs[h] = Dialog{module, dialog};
        }
        SendMessageW(h, WM_INITDIALOG, 0, lparam);
        return h;
    } catch (...) {
        return nullptr;
    }
}

BOOL BpDestroyDialog(HWND dialog) {
    try {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (dialogs.count(dialog) == 0) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
        }
        SendMessageW(dialog, WM_DESTROY, 0, 0);
        std::lock_guard<std::mutex> hold(lock);
        dialogs.erase(dialog);
        timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.window == dialog; }),
                     timers.end());
        for (auto it = bars.begin(); it != bars.end();) it = it->first.first == dialog ? bars.erase(it) : std::next(it);
        surfaces.erase(dialog);
        return BpDestroyLocalWindow(dialog);
    } catch (...) {
        return 0;
    }
}

int BpDialogTemplateId(HWND dialog) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        auto it = dialogs.find(dialog);
        return it == dialogs.end() ? 0 : it->second.template_id;
    } catch (...) {
        return 0;
    }
}

UINT_PTR BpSetDialogTimer(HWND dialog, UINT_PTR id, UINT milliseconds) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        if (dialogs.count(dialog) == 0) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
        const uint64_t period = std::max<UINT>(milliseconds, 1);
        for (Timer& t : timers)
            if (t.window == dialog && t.id == id) {
                t.period_ms = period, t.due_ms = now_ms() + period;
                return id;
            }
        timers.push_back(Timer{dialog, id, period, now_ms() + period});
        return id;
    } catch (...) {
        return 0;
    }
}

BOOL BpKillDialogTimer(HWND dialog, UINT_PTR id) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        const auto it = std::find_if(timers.begin(), timers.end(),
                                     [&](const Timer& t) { return t.window == dialog && t.id == id; });
        if (it == timers.end()) return 0;
        timers.erase(it);
        return 1;
    } catch (...) {
        return 0;
    }
}

UINT BpDialogTimerPeriod(HWND dialog, UINT_PTR id) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        for (const Timer& t : timers)
            if (t.window == dialog && t.id == id) return UINT(t.period_ms);
        return 0;
    } catch (...) {
        return 0;
    }
}

int BpRunDialogTimers(HWND dialog) {
    try {
        std::vector<UINT_PTR> due;
        {
            std::lock_guard<std::mutex> hold(lock);
            const uint64_t now = now_ms();
            for (Timer& t : timers)
                if (t.window == dialog && t.due_ms <= now) {
                    t.due_ms = now + t.period_ms;
                    due.push_back(t.id);
                }
        }
        int sent = 0;
        for (UINT_PTR id : due) {
            // A tick may have stopped a later timer of the same turn.
            if (BpDialogTimerPeriod(dialog, id) == 0) continue;
            SendMessageW(dialog, WM_TIMER, WPARAM(id), 0);
            ++sent;
        }
        return sent;
    } catch (...) {
        return 0;
    }
}

void BpAdvanceDialogClock(DWORD milliseconds) {
    std::lock_guard<std::mutex> hold(lock);
    if (!clock_held) held_ms = real_ms();
    clock_held = true;
    held_ms += milliseconds;
}

BOOL BpProgressSetRange(HWND window, int id, int low, int high) {
    try {
        if (!IsWindow(window) || high <= low) return 0;
        std::lock_guard<std::mutex> hold(lock);
        Progress* p = bar(window, id, true);
        p->low = low, p->high = high, p->steps = 0;
        p->position = std::clamp(p->position, low, high);
        return 1;
    } catch (...) {
        return 0;
    }
}

BOOL BpProgressSetStep(HWND window, int id, int step) {
    try {
        if (!IsWindow(window)) return 0;
        std::lock_guard<std::mutex> hold(lock);
        bar(window, id, true)->step = step;
        return 1;
    } catch (...) {
        return 0;
    }
}

BOOL BpProgressSetPos(HWND window, int id, int position) {
    try {
        if (!IsWindow(window)) return 0;
        std::lock_guard<std::mutex> hold(lock);
        Progress* p = bar(window, id, true);
        p->position = std::clamp(position, p->low, p->high);
        return 1;
    } catch (...) {
        return 0;
    }
}

int BpProgressStepIt(HWND window, int id) {
    try {
        if (!IsWindow(window)) return -1;
        std::lock_guard<std::mutex> hold(lock);
        Progress* p = bar(window, id, true);
        const int was = p->position;
        const int64_t next = int64_t(was) + p->step;
        p->position = next > p->high || next < p->low ? p->low : int(next);
        ++p->steps;
        return was;
    } catch (...) {
        return -1;
    }
}

BOOL BpProgressGet(HWND window, int id, int* low, int* high, int* position, long* steps) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        const Progress* p = bar(window, id, false);
        if (p == nullptr) return 0;
        if (low) *low = p->low;
        if (high) *high = p->high;
        if (position) *position = p->position;
        if (steps) *steps = p->steps;
        return 1;
    } catch (...) {
        return 0;
    }
}

HCURSOR SetCursor(HCURSOR next) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        const HCURSOR was = cursor;
        cursor = next;
        ++cursor_sets[next];
        return was;
    } catch (...) {
        return nullptr;
    }
}

HCURSOR BpCurrentCursor(void) {
    std::lock_guard<std::mutex> hold(lock);
    return cursor;
}

long BpCursorSetCount(HCURSOR which) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        auto it = cursor_sets.find(which);
        return it == cursor_sets.end() ? 0 : it->second;
    } catch (...) {
        return 0;
    }
}

BOOL BpGetDesktopRect(RECT* rect) {
    if (rect == nullptr) return 0;
    std::lock_guard<std::mutex> hold(lock);
    *rect = desktop;
    return 1;
}

void BpSetDesktopRect(RECT rect) {
    std::lock_guard<std::mutex> hold(lock);
    desktop = rect;
}

BOOL BpDrawTransparentBitmap(HWND window, int x, int y, HBITMAP bitmap, COLORREF transparent) {
    try {
        RECT r{};
        BITMAP bm{};
        if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top || r.right - r.left > 65535 ||
            r.bottom - r.top > 65535)
            return 0;
        if (GetObjectW(bitmap, sizeof bm, &bm) != int(sizeof bm) || bm.bmBitsPixel != 24) return 0;
        std::vector<uint8_t> src(size_t(bm.bmWidthBytes) * size_t(bm.bmHeight));
        if (GetBitmapBits(bitmap, LONG(src.size()), src.data()) != LONG(src.size())) return 0;
        const uint8_t key[3] = {uint8_t(transparent >> 16), uint8_t(transparent >> 8), uint8_t(transparent)};
        std::lock_guard<std::mutex> hold(lock);
        if (surfaces.count(window) == 0) forget_gone_windows();
        Surface& s = surfaces[window];
        if (s.rows.empty()) {
            s.width = int(r.right - r.left), s.height = int(r.bottom - r.top);
            s.rows.assign(stride_24(s.width) * size_t(s.height), 240);
        }
        const size_t out_stride = stride_24(s.width);
        // Rows are clipped once each, columns once per picture: x0..x1 are the picture's
        // columns that land inside the surface.
        const int x0 = std::max(0, -x), x1 = int(std::min<int64_t>(bm.bmWidth, int64_t(s.width) - x));
        for (int t = 0; t < bm.bmHeight; ++t) {
            const int64_t wy = int64_t(y) + t;
            if (wy < 0 || wy >= s.height || x0 >= x1) continue;
            // Both are bottom-up: the picture's top row is its last, the window's row wy
            // from the top is the surface's row height-1-wy.
            const uint8_t* in = src.data() + size_t(bm.bmHeight - 1 - t) * size_t(bm.bmWidthBytes);
            uint8_t* out = s.rows.data() + size_t(s.height - 1 - wy) * out_stride;
            for (int px = x0; px < x1; ++px) {
                const uint8_t* p = in + size_t(px) * 3;
                if (std::memcmp(p, key, 3) != 0) std::memcpy(out + size_t(x + px) * 3, p, 3);
            }
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

HBITMAP BpCopyWindowSurface(HWND window) {
    try {
        std::vector<uint8_t> rows;
        int w = 0, h = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            auto it = surfaces.find(window);
            if (it == surfaces.end()) return nullptr;
            rows = it->second.rows;
            w = it->second.width, h = it->second.height;
        }
        return CreateBitmap(w, h, 1, 24, rows.data());
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
