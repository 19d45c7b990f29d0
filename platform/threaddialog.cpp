// Modal dialogs on threads of their own (include/bpthreaddialog.h). Each runs its loop on
// the thread that opened it; other threads reach it only through this file's table, under
// one lock, and a message they send waits in the dialog's inbound queue until its thread
// has answered it. Procedures are always called outside the lock, on the dialog's thread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bpthreaddialog.h"
#include "fileinfo.h"
#include "wide.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs modal dialogs without a real window behind them: IsolationAwareDialogBoxParamW enters a
// Dialog in the table, sends WM_INITDIALOG, then loops until thread_dialog_end marks it ended. A
// turn of the loop answers one queued message, or else fires one due timer, or else sleeps on the
// shared condition variable. The thread_dialog calls return nullopt for a handle that is not in
// the table, which tells the window model to handle it itself. A Sent lives on its sender's stack
// and carries the answer back, so the sender must stay blocked until done is set.
struct Sent {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    LRESULT result = 0;
    bool done = false;
};

// low may be greater than high; clamp_position accepts either order.
struct Bar {
    int low = 0, high = 100, position = 0;
};

struct Timer {
    UINT_PTR id;
    Clock::duration period;
    // A point in time, not a countdown, so the loop can sleep until the earliest one.
    Clock::time_point due;
};

struct Dialog {
    int template_id = 0;
    DLGPROC proc = nullptr;
    // Decides in thread_dialog_send between a direct call and the queue.
    DWORD thread = 0;
    std::u16string title;
    std::map<int, std::u16string> items;
    std::map<int, Bar> bars;
    RECT rect{0, 0, BP_THREAD_DIALOG_WIDTH, BP_THREAD_DIALOG_HEIGHT};
    LONG_PTR user_data = 0;
    // Holds one entry per id, because setting a timer first removes the old one with that id.
    std::vector<Timer> timers;
    // Borrowed pointers to the senders' stack objects; an entry must leave the queue before its
    // done flag is set.
    std::deque<Sent*> inbound;
    bool ended = false;
    intptr_t result = 0;
};

std::mutex lock;
std::condition_variable wake;  // a message queued or answered, a timer changed, a dialog ended
std::map<HWND, std::unique_ptr<Dialog>> dialogs;
std::vector<HWND> running;  // in the order they opened
std::map<HWND, LONG_PTR> other_user_data;  // the user words of other windows
// Counts up and is not reset, so a closed dialog's handle is not given to a later one.
uintptr_t next_dialog = 1;
// Above the window model's local windows, so the two never share a handle.
constexpr uintptr_t dialog_base = uintptr_t(1) << 44;

DWORD this_thread() { return DWORD(gettid()); }

// The caller holds the lock. The pointer may be used only while it is held, except that the
// dialog's own thread is the one that erases the entry.
Dialog* find(HWND w) {
    auto it = dialogs.find(w);
    return it == dialogs.end() ? nullptr : it->second.get();
}

// Takes 64 bits so that a position plus a delta cannot wrap before it is limited: in a range of 0
// to 100, 90 plus 20 is 110 and becomes 100.
int clamp_position(const Bar& b, int64_t p) {
    return int(std::clamp<int64_t>(p, std::min(b.low, b.high), std::max(b.low, b.high)));
}

// Answers every message still waiting with 0: its dialog is at its end.
void fail_inbound(Dialog& d) {
    // Runs with the lock held, so no sender can wake and drop its Sent before the queue is
    // cleared.
    for (Sent* s : d.inbound) s->result = 0, s->done = true;
    d.inbound.clear();
    wake.notify_all();
}

}  // namespace

namespace briskplat {

// The window calls of the window model hand a thread dialog's handle here; nothing for
// any other window.
std::optional<LRESULT> thread_dialog_send(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    std::unique_lock<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    // The dialog's own thread calls straight through. Queueing would block the very thread that
    // has to empty the queue.
    if (d->thread == this_thread()) {
        // Copied first, since the entry should not be read once the lock is given up.
        const DLGPROC proc = d->proc;
        hold.unlock();
        return proc(w, m, wp, lp);
    }
    // The loop serves no more messages after the end, so a newly queued one would just wait to be
    // failed.
    if (d->ended) return LRESULT(0);
    Sent s{m, wp, lp};
    d->inbound.push_back(&s);
    wake.notify_all();
    // Waiting gives up the lock, which lets the dialog's thread take the message. The condition is
    // tested again at each wake, because the one condition variable serves every dialog and
    // sender.
    wake.wait(hold, [&] { return s.done; });
    return s.result;
}

std::optional<BOOL> thread_dialog_set_text(HWND w, const WCHAR* text) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    d->title = text != nullptr ? text : u"";
    BpUiJournal("dialog %d title %s", d->template_id, utf8(d->title.c_str()).c_str());
    return BOOL(1);
}

std::optional<int> thread_dialog_get_text(HWND w, WCHAR* text, int cap) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    if (text == nullptr || cap <= 0) return 0;
    // cap includes the terminator, so the title Setup with cap 4 comes back as Set, and the return
    // is 3.
    BpWcsCopy(text, size_t(cap), d->title.c_str());
    return int(BpWcsLen(text));
}

std::optional<BOOL> thread_dialog_set_item_text(HWND w, int id, const WCHAR* text) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    // Makes the item on first use; the id is not compared with the template.
    std::u16string& item = d->items[id];
    item = text != nullptr ? text : u"";
    BpUiJournal("dialog %d item %d text=%s", d->template_id, id, utf8(item.c_str()).c_str());
    return BOOL(1);
}

std::optional<UINT> thread_dialog_get_item_text(HWND w, int id, WCHAR* text, int cap) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    if (text == nullptr || cap <= 0) return UINT(0);
    auto it = d->items.find(id);
    // An item whose text was not set reads as empty, and no entry is made for it.
    BpWcsCopy(text, size_t(cap), it == d->items.end() ? u"" : it->second.c_str());
    return UINT(BpWcsLen(text));
}

std::optional<BOOL> thread_dialog_get_rect(HWND w, RECT* rect) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    if (rect == nullptr) return BOOL(0);
    *rect = d->rect;
    return BOOL(1);
}

std::optional<BOOL> thread_dialog_set_pos(HWND w, int x, int y, int cx, int cy, UINT flags) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    const RECT was = d->rect;
    if ((flags & SWP_NOMOVE) != 0) x = int(was.left), y = int(was.top);
    // The rectangle is kept as edges, so the old size has to be worked out: a 200 by 100 dialog
    // moved to 50, 60 with SWP_NOSIZE ends at 250, 160.
    if ((flags & SWP_NOSIZE) != 0) cx = int(was.right - was.left), cy = int(was.bottom - was.top);
    d->rect = RECT{x, y, x + cx, y + cy};
    return BOOL(1);
}

std::optional<UINT_PTR> thread_dialog_set_timer(HWND w, UINT_PTR id, UINT milliseconds) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    // A period of 0 would be due again on every turn and keep the loop from sleeping, so it
    // becomes 1 ms. The journal still shows the value asked for.
    const Clock::duration period = std::chrono::milliseconds(std::max<UINT>(milliseconds, 1));
    d->timers.erase(std::remove_if(d->timers.begin(), d->timers.end(), [&](const Timer& t) { return t.id == id; }),
                    d->timers.end());
    d->timers.push_back(Timer{id, period, Clock::now() + period});
    BpUiJournal("timer start %u %u", unsigned(id), milliseconds);
    // The loop may be asleep until a later time, or with no time limit, and must work out its next
    // wake again.
    wake.notify_all();
    return id;
}

std::optional<BOOL> thread_dialog_kill_timer(HWND w, UINT_PTR id) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    const auto it = std::find_if(d->timers.begin(), d->timers.end(), [&](const Timer& t) { return t.id == id; });
    if (it == d->timers.end()) return BOOL(0);
    // No wake is needed: a loop that wakes at the old time finds nothing due and sleeps again.
    d->timers.erase(it);
    BpUiJournal("timer stop %u", unsigned(id));
    return BOOL(1);
}

std::optional<BOOL> thread_dialog_end(HWND w, intptr_t result) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(w);
    if (d == nullptr) return std::nullopt;
    // The first result stands: ending with 1 and then with 2 makes the dialog return 1. Only the
    // flag is set here; the loop sends WM_DESTROY and removes the entry.
    if (!d->ended) d->result = result;
    d->ended = true;
    wake.notify_all();
    return BOOL(1);
}

bool thread_dialog_exists(HWND w) {
    std::lock_guard<std::mutex> hold(lock);
    return find(w) != nullptr;
}

}  // namespace briskplat

extern "C" {

intptr_t IsolationAwareDialogBoxParamW(HMODULE, const WCHAR* dialog_template, HWND, DLGPROC proc, LPARAM lparam) {
    HWND h = nullptr;
    int template_id = 0;
    try {
        if (proc == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), -1;
        // The template is taken as a resource number carried in the pointer's low 16 bits and is
        // not read as text.
        template_id = int(reinterpret_cast<uintptr_t>(dialog_template) & 0xFFFF);
        auto d = std::make_unique<Dialog>();
        d->template_id = template_id;
        d->proc = proc;
        d->thread = this_thread();
        // Held just to the end of the try block, so the procedure below runs unlocked and can use
        // its handle at once.
        std::lock_guard<std::mutex> hold(lock);
        h = reinterpret_cast<HWND>(dialog_base + next_dialog++);
        dialogs[h] = std::move(d);
        running.push_back(h);
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), -1;
    }
    BpUiJournal("dialog %d open", template_id);
    // The procedure may already end the dialog here, and the loop then stops on its first turn.
    // Messages from other threads sent meanwhile wait in the queue.
    proc(h, WM_INITDIALOG, 0, lparam);
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        Dialog* d = find(h);
        // Tested before the queue and the timers, so nothing more is delivered once the dialog has
        // ended; leftover messages get 0 from fail_inbound.
        if (d->ended) break;
        if (!d->inbound.empty()) {
            Sent* s = d->inbound.front();
            // Taken out before the unlock, so a message is delivered once. The Sent stays valid
            // while unlocked, as its sender is blocked until done is set.
            d->inbound.pop_front();
            hold.unlock();
            const LRESULT r = proc(h, s->message, s->wparam, s->lparam);
            hold.lock();
            s->result = r;
            s->done = true;
            wake.notify_all();
            continue;
        }
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        // Just the id leaves the timer walk, because the procedure or another thread may change
        // the timer list while the lock is off.
        std::optional<UINT_PTR> due;
        for (Timer& t : d->timers) {
            // Rearmed before the procedure runs, so the procedure can stop or reset the timer.
            // With a 100 ms period due at 1000 and seen at 1350, one tick fires and the next is
            // due at 1450.
            if (t.due <= now) {
                // One tick however late: the next is a period from now.
                t.due = now + t.period;
                due = t.id;
                break;
            }
            next = next ? std::min(*next, t.due) : t.due;
        }
        if (due) {
            hold.unlock();
            proc(h, WM_TIMER, WPARAM(*due), 0);
            hold.lock();
            continue;
        }
        // An early or needless wake does no harm, since the next turn decides everything again
        // from the table.
        if (next) wake.wait_until(hold, *next);
        else wake.wait(hold);
    }
    hold.unlock();
    // The entry is still in the table, so the procedure can read its texts and user data during
    // WM_DESTROY.
    proc(h, WM_DESTROY, 0, 0);
    hold.lock();
    Dialog* d = find(h);
    const intptr_t result = d->result;
    // Must come before the erase, which destroys the queue while senders may still be waiting on
    // it.
    fail_inbound(*d);
    dialogs.erase(h);
    // Removed by value, as dialogs on different threads can close in any order.
    running.erase(std::remove(running.begin(), running.end(), h), running.end());
    hold.unlock();
    BpUiJournal("dialog %d end %ld", template_id, long(result));
    return result;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    try {
        if (index != GWLP_USERDATA) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        std::lock_guard<std::mutex> hold(lock);
        // The first use for another window makes a slot holding 0, so that call returns 0 as the
        // previous value.
        LONG_PTR& slot = find(window) != nullptr ? find(window)->user_data : other_user_data[window];
        const LONG_PTR was = slot;
        slot = value;
        return was;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    if (index != GWLP_USERDATA) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    std::lock_guard<std::mutex> hold(lock);
    if (Dialog* d = find(window)) return d->user_data;
    auto it = other_user_data.find(window);
    return it == other_user_data.end() ? 0 : it->second;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
    try {
        std::unique_lock<std::mutex> hold(lock);
        Dialog* d = find(dialog);
        if (d == nullptr) {
            // Given up first, so this lock is not held while the other model runs.
            hold.unlock();
            // Another dialog's bar lives in the modeless dialogs' model.
            int low = 0, high = 100, position = 0;
            const bool known = BpProgressGet(dialog, id, &low, &high, &position, nullptr) != 0;
            switch (message) {
            case PBM_SETRANGE32:
                BpProgressSetRange(dialog, id, int(wparam), int(lparam));
                return LRESULT((low & 0xFFFF) | (high & 0xFFFF) << 16);
            case PBM_SETPOS: return BpProgressSetPos(dialog, id, int(wparam)) ? LRESULT(position) : 0;
            case PBM_DELTAPOS:
                return BpProgressSetPos(dialog, id, int(int64_t(position) + int(wparam))) ? LRESULT(position) : 0;
            case PBM_GETPOS: return known ? LRESULT(position) : 0;
            default: return 0;
            }
        }
        // The first message to an id makes its bar with the default range, and
        // BpThreadDialogProgress reports it from then on.
        Bar& b = d->bars[id];
        const int was = b.position;
        switch (message) {
        case PBM_SETRANGE32: {
            // Read before the new range replaces it: low in the lower word, high in the upper, so
            // 0 to 100 gives 0x640000.
            const LRESULT previous = LRESULT((b.low & 0xFFFF) | (b.high & 0xFFFF) << 16);
            b.low = int(wparam), b.high = int(lparam);
            // A position of 80 becomes 50 when the range shrinks to 0 to 50.
            b.position = clamp_position(b, b.position);
            BpUiJournal("progress %d range %d %d", id, b.low, b.high);
            return previous;
        }
        case PBM_SETPOS:
            b.position = clamp_position(b, int(wparam));
            BpUiJournal("progress %d pos %d", id, b.position);
            return was;
        case PBM_DELTAPOS:
            // The cast to int brings back a negative delta: -10 at position 50 gives 40, and 50 is
            // returned.
            b.position = clamp_position(b, int64_t(was) + int(wparam));
            BpUiJournal("progress %d delta %d pos %d", id, int(wparam), b.position);
            return was;
        case PBM_GETPOS: return was;
        default: return 0;
        }
    } catch (...) {
        return 0;
    }
}

BOOL BpThreadDialogProgress(HWND dialog, int id, int* low, int* high, int* position) {
    std::lock_guard<std::mutex> hold(lock);
    Dialog* d = find(dialog);
    if (d == nullptr) return 0;
    auto it = d->bars.find(id);
    if (it == d->bars.end()) return 0;
    if (low) *low = it->second.low;
    if (high) *high = it->second.high;
    if (position) *position = it->second.position;
    return 1;
}

HWND BpThreadDialogAt(int index, int* dialog_template) {
    std::lock_guard<std::mutex> hold(lock);
    if (index < 0 || size_t(index) >= running.size()) return nullptr;
    // Counts back from the newest: with three dialogs running, index 0 is the third one opened.
    const HWND h = running[running.size() - 1 - size_t(index)];
    if (dialog_template != nullptr) *dialog_template = find(h)->template_id;
    return h;
}

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // extern "C"
