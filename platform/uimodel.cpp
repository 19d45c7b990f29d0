// The program's windows as models: procedures by window, one message queue, timers, the
// tray icon, popup menus, modal dialogs with their controls and the property sheet. All of
// it runs on the program's user-interface thread; the journal and the drive file are how
// other processes see and act on it (bpui.h).
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bpcom.h"
#include "bpcontrols.h"
#include "bptokens.h"
#include "bpui.h"
#include "fileinfo.h"
#include "wide.h"
#include "winpost.h"

namespace briskplat {
bool take_foreground_grant();  // hotkey.cpp: input this process received
// threaddialog.cpp: the dialogs on threads of their own answer the window calls that name
// them; nothing for any other window.
std::optional<LRESULT> thread_dialog_send(HWND w, UINT m, WPARAM wp, LPARAM lp);
std::optional<BOOL> thread_dialog_set_text(HWND w, const WCHAR* text);
std::optional<int> thread_dialog_get_text(HWND w, WCHAR* text, int cap);
std::optional<BOOL> thread_dialog_set_item_text(HWND w, int id, const WCHAR* text);
std::optional<UINT> thread_dialog_get_item_text(HWND w, int id, WCHAR* text, int cap);
std::optional<BOOL> thread_dialog_get_rect(HWND w, RECT* rect);
std::optional<BOOL> thread_dialog_set_pos(HWND w, int x, int y, int cx, int cy, UINT flags);
std::optional<UINT_PTR> thread_dialog_set_timer(HWND w, UINT_PTR id, UINT milliseconds);
std::optional<BOOL> thread_dialog_kill_timer(HWND w, UINT_PTR id);
std::optional<BOOL> thread_dialog_end(HWND w, intptr_t result);
bool thread_dialog_exists(HWND w);
// Lets the "pick" action notice that a window procedure set a combo box's text while it was being
// told of a change.
long combo_text_sets(HWND combo);
std::string combo_dump(HWND parent);
}

namespace {

using briskplat::utf8;
using briskplat::wide;
using Clock = std::chrono::steady_clock;

// Made with these defaults the first time a setter names its id, so no dialog template is needed.
// A limit of 0 means none.
struct Control {
    std::u16string text;
    bool enabled = true, visible = true;
    UINT checked = 0;
    int limit = 0;
    RECT rect{0, 0, 0, 0};
};

struct Sheet;

// The record behind a window handle. Dialogs and pages have a dlgproc and other windows a proc;
// call() tries proc first. The title, controls and rectangles are plain data that the drive file's
// actions and the state dump read and change.
struct Window {
    HWND parent = nullptr;
    WNDPROC proc = nullptr;
    DLGPROC dlgproc = nullptr;
    std::u16string title;
    int dialog = 0;
    // EndDialog sets ended and the modal loop looks at it between messages, so a dialog's record
    // outlives the handler that ended it.
    bool ended = false, visible = false;
    intptr_t result = 0;
    std::map<int, Control> controls;
    RECT rect{0, 0, 0, 0};
    // Points at a local variable of BpPropertySheet, which destroys this window before it returns.
    Sheet* sheet = nullptr;  // for a sheet window
    int focus = 0;           // the control holding the keyboard focus
    DWORD thread = 0;        // the thread that made it
    bool topmost = false;
    void* icons[2] = {nullptr, nullptr};  // ICON_SMALL, ICON_BIG
};

// The state of one running sheet, kept on BpPropertySheet's stack. The header is borrowed and has
// to stay valid until the sheet closes.
struct Sheet {
    const BpSheetHeader* header = nullptr;
    HWND window = nullptr;
    // One slot for each page of the header, null until the page is first activated; code that
    // walks the slots has to skip the nulls.
    std::vector<HWND> pages;
    UINT current = 0;
    bool closing = false;
    bool applied = false;  // the pages were told PSN_APPLY at OK
};

struct Timer {
    HWND window;
    UINT_PTR id;
    std::chrono::milliseconds period;
    Clock::time_point due;
};

// An HMENU is a pointer to one of these. Items with id 0 can be appended but cannot be looked up,
// and they are left out of the journal's menu line.
struct Menu {
    struct Item {
        UINT id;
        std::u16string text;
        bool checked;
    };
    std::vector<Item> items;
};

// Records are held by pointer, so a Window* from find() stays good while other windows come and
// go, until its own window is destroyed.
std::map<HWND, std::unique_ptr<Window>> windows;
std::deque<MSG> queue;
std::vector<Timer> timers;
std::vector<HWND> modal;  // dialogs and sheets, innermost last
// Kept apart from the queue so that messages already waiting are delivered before WM_QUIT.
bool quit_posted = false;
int quit_code = 0;
// Only counts up, so a destroyed window's handle is not given out again and a higher handle means
// a newer window, which GetFocus relies on.
uintptr_t next_local = 1;
bool tray_shown = false;
std::mutex journal_lock;

// Local handles start above 2^40, while a program's main window has its process id as its handle,
// so the value alone tells the two kinds apart.
constexpr uintptr_t local_base = uintptr_t(1) << 40;

bool is_local(HWND w) { return reinterpret_cast<uintptr_t>(w) >= local_base; }

Window* find(HWND w) {
    auto it = windows.find(w);
    return it == windows.end() ? nullptr : it->second.get();
}

std::string windows_folder() { return briskplat::layer_folder("windows"); }

// Builds a process's file from the windows folder, its id and the suffix: process 1234 with ".ui"
// gives 1234.ui in that folder. Id 0 stands for this process, and an empty result means that there
// is no folder.
std::string ui_file(DWORD pid, const char* suffix) {
    const std::string folder = windows_folder();
    if (folder.empty()) return std::string();
    return folder + "/" + std::to_string(pid == 0 ? DWORD(getpid()) : pid) + suffix;
}

LRESULT call(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    Window* win = find(w);
    if (win == nullptr) return 0;
    // The default procedure's part: icons are kept by the window, not by its procedure.
    if ((m == WM_SETICON || m == WM_GETICON) && wp <= ICON_BIG) {
        // The test above has limited wp to 0 or 1, the two slots. Setting returns the icon that
        // was there before, as reading does, and ownership of the icons is not taken here.
        void*& slot = win->icons[wp];
        void* const before = slot;
        if (m == WM_GETICON) return LRESULT(before);
        slot = reinterpret_cast<void*>(lp);
        if (win->dialog != 0) {
            int cx = 0, cy = 0;
            const char* kind = wp == ICON_SMALL ? "small" : "big";
            if (slot != nullptr && BpIconSize(slot, &cx, &cy))
                BpUiJournal("dialog %d icon %s %dx%d", win->dialog, kind, cx, cy);
            else
                BpUiJournal("dialog %d icon %s none", win->dialog, kind);
        }
        return LRESULT(before);
    }
    // Messages for a window that is gone were answered with 0 above, so a message still queued at
    // its destruction does no harm.
    if (win->proc != nullptr) return win->proc(w, m, wp, lp);
    if (win->dlgproc != nullptr) return win->dlgproc(w, m, wp, lp);
    return 0;
}

// Takes every line of a file under its lock and empties it.
std::vector<std::string> take_lines(const std::string& path, size_t max_lines) {
    std::vector<std::string> lines;
    struct stat st {};
    // A missing or empty file is the usual case when polling, and this check spares it the open
    // and the lock.
    if (path.empty() || stat(path.c_str(), &st) != 0 || st.st_size == 0) return lines;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return lines;
    // The lock covers reading, truncating and writing back, so a writer that takes the same lock
    // cannot add a line in between and have it lost.
    if (flock(fd, LOCK_EX) == 0) {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        std::istringstream in(text);
        std::string rest;
        for (std::string l; std::getline(in, l);) {
            // Lines over the limit go back in their order: with a limit of 1, a file of a, b and c
            // returns a and keeps b and c for the next call.
            if (lines.size() < max_lines) lines.push_back(l);
            else rest += l + "\n";
        }
        // Written at offset 0 by position, because reading left the file offset at the old end and
        // a plain write would leave a gap there.
        if (ftruncate(fd, 0) == 0 && !rest.empty()) (void)!pwrite(fd, rest.data(), rest.size(), 0);
    }
    close(fd);
    return lines;
}

// Only marks the sheet. BpPropertySheet's loop sees the mark after the current message, so
// handlers that are still running keep a valid sheet and valid pages.
void close_sheet(Sheet* s) { s->closing = true; }

// OK: every page made applies; one that refuses keeps the sheet open on that page.
void apply_and_close(Sheet* s) {
    for (size_t i = 0; i < s->pages.size(); ++i)
        if (s->pages[i] != nullptr) {
            NMHDR apply{s->window, 0, PSN_APPLY};
            // Pages are asked in order and the first refusal stops the round, so earlier pages
            // have already applied when a later one refuses. Pages that were never shown have no
            // window and are not asked.
            const LRESULT r = call(s->pages[i], WM_NOTIFY, 0, LPARAM(&apply));
            if (r == PSNRET_INVALID || r == PSNRET_INVALID_NOCHANGEPAGE) {
                BpUiJournal("sheet apply refused page=%u", unsigned(i));
                return;
            }
        }
    s->applied = true;
    close_sheet(s);
}

// Asks only the current page; a nonzero answer keeps the sheet open.
void cancel_sheet(Sheet* s) {
    if (s->pages[s->current] != nullptr) {
        NMHDR query{s->window, 0, PSN_QUERYCANCEL};
        if (call(s->pages[s->current], WM_NOTIFY, 0, LPARAM(&query)) != 0) {
            BpUiJournal("sheet cancel refused");
            return;
        }
    }
    s->applied = true;  // a cancelled sheet applies nothing
    close_sheet(s);
}

// Answers for BpBrowseForFolder, used in the order they were queued. An empty one stands for a
// cancelled dialog.
std::deque<std::u16string> folder_answers;

// Leaves the current page if it agrees, makes the new page on its first visit and then tells it
// that it is active. A refusal changes nothing, so current goes on naming the page that is shown.
void activate_page(Sheet* s, UINT index) {
    if (index >= s->header->count) return;
    // The first activation has no page to leave, and choosing the current page again skips the
    // question but still sends PSN_SETACTIVE below.
    if (s->current < s->pages.size() && s->pages[s->current] != nullptr && s->current != index) {
        NMHDR kill{s->window, 0, PSN_KILLACTIVE};
        if (call(s->pages[s->current], WM_NOTIFY, 0, LPARAM(&kill)) != 0) {
            BpUiJournal("sheet page kept %u", unsigned(s->current));
            return;
        }
    }
    s->current = index;
    if (s->pages[index] == nullptr) {
        const BpSheetPage& p = s->header->pages[index];
        HWND page = BpCreateLocalWindow(s->window, nullptr, p.title);
        if (page == nullptr) return;
        Window* w = find(page);
        w->dlgproc = p.proc;
        w->dialog = p.dialog;
        // Stored before WM_INITDIALOG is sent, so that a handler which reaches the sheet during
        // its own setup finds its page in place.
        s->pages[index] = page;
        call(page, WM_INITDIALOG, 0, 0);
    }
    NMHDR active{s->window, 0, PSN_SETACTIVE};
    call(s->pages[index], WM_NOTIFY, 0, LPARAM(&active));
}

LRESULT sheet_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    Window* win = find(w);
    // The window exists for a moment before BpPropertySheet attaches the sheet, and messages in
    // that time are answered with 0.
    if (win == nullptr || win->sheet == nullptr) return 0;
    Sheet* s = win->sheet;
    switch (m) {
    case PSM_SETTITLEW:
        win->title = lp != 0 ? reinterpret_cast<const WCHAR*>(lp) : u"";
        BpUiJournal("sheet title %s", utf8(win->title.c_str()).c_str());
        return 1;
    case PSM_SETCURSEL:
        activate_page(s, UINT(wp));
        return 1;
    case PSM_PRESSBUTTON:
        if (wp == PSBTN_OK) apply_and_close(s);
        return 1;
    case PSM_QUERYSIBLINGS:
        // Passed to the pages made so far, in order, until one gives a nonzero answer, which
        // becomes the result.
        for (HWND p : s->pages)
            if (p != nullptr)
                if (const LRESULT r = call(p, PSM_QUERYSIBLINGS, wp, lp); r != 0) return r;
        return 0;
    case WM_CLOSE:
        close_sheet(s);
        return 0;
    default:
        return 0;
    }
}

std::string rect_text(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Writes what a user would see on top: for a sheet the page titles, the current index, the sheet's
// own controls and the current page; for a dialog just that dialog. Windows further down the modal
// stack are left out.
void dump_state() {
    std::string out = "message boxes " + std::to_string(BpMessageBoxCount()) + "\n";
    auto dump_window = [&](const char* what, HWND h) {
        Window* w = find(h);
        if (w == nullptr) return;
        out += std::string(what) + " dialog=" + std::to_string(w->dialog) + " title=" + utf8(w->title.c_str()) + "\n";
        for (const auto& [id, c] : w->controls)
            out += "control " + std::to_string(id) + " enabled=" + std::to_string(c.enabled) +
                   " visible=" + std::to_string(c.visible) + " checked=" + std::to_string(c.checked) +
                   " rect=" + rect_text(c.rect) + " text=" + utf8(c.text.c_str()) + "\n";
        out += briskplat::combo_dump(h);
    };
    if (!modal.empty()) {
        Window* top = find(modal.back());
        if (top != nullptr && top->sheet != nullptr) {
            Sheet* s = top->sheet;
            out += "pages";
            for (UINT i = 0; i < s->header->count; ++i) out += std::string(" ") + utf8(s->header->pages[i].title);
            out += "\ncurrent " + std::to_string(s->current) + "\n";
            dump_window("sheet", modal.back());
            dump_window("page", s->pages[s->current]);
        } else {
            dump_window("dialog", modal.back());
        }
    }
    // Written under another name and then renamed, so a process that waits for the state file does
    // not read half of it.
    const std::string path = ui_file(0, ".state"), part = path + ".part";
    if (FILE* f = std::fopen(part.c_str(), "w")) {
        std::fputs(out.c_str(), f);
        std::fclose(f);
        std::rename(part.c_str(), path.c_str());
    }
}

// Searches down from the innermost window, so a sheet is still found while a dialog is open above
// it.
Sheet* top_sheet() {
    for (auto it = modal.rbegin(); it != modal.rend(); ++it)
        if (Window* w = find(*it); w != nullptr && w->sheet != nullptr) return w->sheet;
    return nullptr;
}

// The user's actions; true when some were taken, so that modal loops look at their state.
bool take_drive_file() {
    // One at a time: an action that opens a modal window leaves the rest to its loop.
    const auto lines = take_lines(ui_file(0, ".drive"), 1);
    for (const auto& l : lines) BpDriveLine(l.c_str());
    return !lines.empty();
}

}  // namespace

namespace briskplat {
std::optional<std::string> take_first_line(const std::string& path) {
    // Only the first line is removed; the others stay in the file for later calls.
    auto lines = take_lines(path, 1);
    if (lines.empty()) return std::nullopt;
    return lines[0];
}
}  // namespace briskplat

extern "C" {

void BpUiJournal(const char* format, ...) {
    const std::string path = ui_file(0, ".ui");
    if (path.empty()) return;
    // A longer entry is cut to 1023 characters; the newline is added afterwards, so even a cut
    // entry ends its line.
    char line[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // Held from opening to closing the file, so two threads neither mix their lines nor make the
    // folder at the same time.
    std::lock_guard<std::mutex> hold(journal_lock);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        // The folder of the window files, made when this program has no window yet.
        const std::string folder = windows_folder();
        // Makes each parent in turn: for /a/b it calls mkdir on /a and then on /a/b. Starting at 1
        // skips the leading slash, and folders that already exist merely fail the call, whose
        // result is ignored.
        for (size_t i = 1; i <= folder.size(); ++i)
            if (i == folder.size() || folder[i] == '/') mkdir(folder.substr(0, i).c_str(), 0777);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    if (fd < 0) return;
    // Text and newline go out in one write to a file opened for appending, so the entry is not
    // split between two calls.
    std::string text = std::string(line) + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

BOOL BpUiFilePath(DWORD process_id, const char* suffix, char* out, size_t cap) {
    const std::string p = ui_file(process_id, suffix != nullptr ? suffix : "");
    // The length is checked with its terminator before copying, so a buffer that is too small is
    // left untouched.
    if (p.empty() || out == nullptr || p.size() + 1 > cap) return 0;
    std::memcpy(out, p.c_str(), p.size() + 1);
    return 1;
}

BOOL BpSetWindowProc(HWND window, WNDPROC proc) {
    if (window == nullptr) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    // A handle that is not local is a process id, and a program may set a procedure only for the
    // one that is its own.
    if (!is_local(window) && DWORD(reinterpret_cast<uintptr_t>(window)) != DWORD(getpid()))
        return briskplat::fail(ERROR_ACCESS_DENIED), 0;
    auto& slot = windows[window];
    // The main window's record is made the first time its procedure is set; a later call replaces
    // the procedure, keeps the title and controls, and sends WM_CREATE again.
    if (!slot) slot = std::make_unique<Window>();
    slot->proc = proc;
    call(window, WM_CREATE, 0, 0);
    return 1;
}

// Registers the window and sends it no message, so callers can fill in the dialog procedure and id
// before they send WM_INITDIALOG themselves.
HWND BpCreateLocalWindow(HWND parent, WNDPROC proc, const WCHAR* title) {
    HWND h = reinterpret_cast<HWND>(local_base + next_local++);
    auto w = std::make_unique<Window>();
    w->parent = parent;
    w->proc = proc;
    w->title = title != nullptr ? title : u"";
    w->thread = DWORD(gettid());
    windows[h] = std::move(w);
    return h;
}

BOOL BpDestroyLocalWindow(HWND window) {
    if (!is_local(window) || windows.erase(window) == 0) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    // Timers go with their window; otherwise GetMessageW would go on returning WM_TIMER for a
    // handle that no longer exists. WM_DESTROY is not sent here, so callers send it first.
    for (auto it = timers.begin(); it != timers.end();) it = it->window == window ? timers.erase(it) : it + 1;
    return 1;
}

BOOL IsWindow(HWND window) { return find(window) != nullptr || briskplat::thread_dialog_exists(window); }

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // What counts is whether an answer is present, not its value: a dialog on its own thread may
    // well answer 0, and that must not fall through to call().
    if (const auto r = briskplat::thread_dialog_send(window, message, wparam, lparam)) return *r;
    return call(window, message, wparam, lparam);
}

BOOL BpPostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // A window of this process gets the message in the queue. A local handle that is not in the
    // table is an error, since no other process can own it; any other handle is a process id and
    // goes out through BpPostWindowMessage.
    if (find(window) != nullptr) {
        queue.push_back(MSG{window, message, wparam, lparam, DWORD(time(nullptr)), 0, 0});
        return 1;
    }
    if (is_local(window)) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    return BpPostWindowMessage(window, message, wparam, lparam);
}

void PostQuitMessage(int exit_code) {
    quit_posted = true;
    quit_code = exit_code;
}

BOOL GetMessageW(MSG* out, HWND window, UINT, UINT) {
    // As the system's: -1 for no record to fill or a window that is not there; the messages
    // of one window are not told apart otherwise.
    if (out == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), -1;
    if (window != nullptr && find(window) == nullptr) return briskplat::fail(ERROR_INVALID_WINDOW_HANDLE), -1;
    // Each round tries the sources in a fixed order: the queue, a pending quit, messages from
    // other processes, due timers, the drive file and last a request to end. Whatever produces a
    // message returns at once, so a later source waits until the earlier ones have nothing.
    for (;;) {
        if (!queue.empty()) {
            *out = queue.front();
            queue.pop_front();
            return 1;
        }
        if (quit_posted) {
            // Cleared on delivery, so each request yields one WM_QUIT; a nested modal loop that
            // receives it has to post it again for the loop outside.
            quit_posted = false;
            *out = MSG{nullptr, WM_QUIT, WPARAM(quit_code), 0, 0, 0, 0};
            return 0;
        }
        MSG got[16];
        const size_t n = BpTakeWindowMessages(got, 16);
        for (size_t i = 0; i < n; ++i) {
            BpUiJournal("posted 0x%x wparam=%lu lparam=%ld", got[i].message, static_cast<unsigned long>(got[i].wParam),
                        static_cast<long>(got[i].lParam));
            queue.push_back(got[i]);
        }
        // Goes back to the top, so the messages just taken leave through the queue in the order
        // they came.
        if (n > 0) continue;
        const auto now = Clock::now();
        for (auto& t : timers)
            if (t.due <= now) {
                // Counted from now and not from the missed time, so late timers do not pile up:
                // with a period of 100, a timer due at 100 but noticed at 250 is next due at 350.
                t.due = now + t.period;
                *out = MSG{t.window, WM_TIMER, WPARAM(t.id), 0, DWORD(time(nullptr)), 0, 0};
                return 1;
            }
        // The action has already run by the time this returns. The empty message that follows
        // makes a modal loop come round and test whether the action closed its window.
        if (take_drive_file()) {
            *out = MSG{nullptr, 0, 0, 0, DWORD(time(nullptr)), 0, 0};  // WM_NULL
            return 1;
        }
        if (!queue.empty() || quit_posted) continue;
        // Sleeps a millisecond while watching for a request to end.
        if (BpWaitEndRequest(1) == WAIT_OBJECT_0) {
            // The request becomes a WM_CLOSE, which lets the main window's procedure decide what
            // to do; without a main window the loop is told to quit directly.
            const HWND main = reinterpret_cast<HWND>(uintptr_t(getpid()));
            if (find(main) != nullptr) queue.push_back(MSG{main, WM_CLOSE, 0, 0, DWORD(time(nullptr)), 0, 0});
            else PostQuitMessage(0);
        }
    }
}

// Looks at the queue, at messages from other processes and at a pending quit, but not at timers,
// the drive file or end requests, which only GetMessageW serves. Without PM_REMOVE the message
// stays for the next call.
BOOL PeekMessageW(MSG* out, HWND, UINT, UINT, UINT remove) {
    if (out == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    MSG got[16];
    const size_t n = BpTakeWindowMessages(got, 16);
    for (size_t i = 0; i < n; ++i) {
        BpUiJournal("posted 0x%x wparam=%lu lparam=%ld", got[i].message, static_cast<unsigned long>(got[i].wParam),
                    static_cast<long>(got[i].lParam));
        queue.push_back(got[i]);
    }
    if (!queue.empty()) {
        *out = queue.front();
        if (remove & PM_REMOVE) queue.pop_front();
        return 1;
    }
    if (!quit_posted) return 0;
    *out = MSG{nullptr, WM_QUIT, WPARAM(quit_code), 0, 0, 0, 0};
    if (remove & PM_REMOVE) quit_posted = false;
    return 1;
}

HWND GetFocus(void) {
    const DWORD me = DWORD(gettid());
    HWND newest = nullptr;
    // Takes the newest local window of the calling thread as the one with the focus, going by the
    // highest handle. The control recorded in a window's focus field plays no part.
    for (const auto& w : windows)
        if (is_local(w.first) && w.second->thread == me && (newest == nullptr || w.first > newest)) newest = w.first;
    return newest;
}

BOOL TranslateMessage(const MSG*) { return 0; }

LRESULT DispatchMessageW(const MSG* msg) {
    // Messages without a window, such as the empty one after a drive action, find no record in
    // call() and give 0.
    return msg == nullptr ? 0 : call(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds, void*) {
    if (const auto r = briskplat::thread_dialog_set_timer(window, id, milliseconds)) return *r;
    if (find(window) == nullptr) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    // Setting a timer that already exists replaces it, so a window has at most one timer for each
    // id. The journal then shows a stop before the new start.
    KillTimer(window, id);
    // A period of 0 is raised to 1 millisecond, so the next due time always lies after the moment
    // it is computed from.
    const auto period = std::chrono::milliseconds(milliseconds < 1 ? 1 : milliseconds);
    timers.push_back(Timer{window, id, period, Clock::now() + period});
    BpUiJournal("timer start %u %u", unsigned(id), milliseconds);
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    if (const auto r = briskplat::thread_dialog_kill_timer(window, id)) return *r;
    for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->window == window && it->id == id) {
            timers.erase(it);
            BpUiJournal("timer stop %u", unsigned(id));
            return 1;
        }
    return 0;
}

UINT RegisterWindowMessageW(const WCHAR* name) {
    if (name == nullptr || name[0] == 0) return 0;
    // The number depends on nothing but the name, so separate processes agree on it without
    // sharing a table.
    uint32_t h = 2166136261u;  // FNV-1a over the units, ignoring case as Windows does
    for (const WCHAR* p = name; *p; ++p) {
        WCHAR c = *p >= u'A' && *p <= u'Z' ? WCHAR(*p + 32) : *p;
        h = (h ^ c) * 16777619u;
    }
    // Brings the hash into 0xC000 to 0xFFFF, the range for registered messages: a remainder of 0
    // gives 0xC000 and 0x3FFF gives 0xFFFF.
    return 0xC000u + h % 0x4000u;
}

BOOL SetWindowTextW(HWND window, const WCHAR* text) {
    if (const auto r = briskplat::thread_dialog_set_text(window, text)) return *r;
    Window* w = find(window);
    if (w == nullptr) return 0;
    w->title = text != nullptr ? text : u"";
    return 1;
}

int GetWindowTextW(HWND window, WCHAR* text, int cap) {
    if (const auto r = briskplat::thread_dialog_get_text(window, text, cap)) return *r;
    Window* w = find(window);
    if (w == nullptr || text == nullptr || cap <= 0) return 0;
    BpWcsCopy(text, size_t(cap), w->title.c_str());
    // Measured on the copy, so the result is the number of units the caller really has and not the
    // length of the whole title.
    return int(BpWcsLen(text));
}

int GetWindowTextLengthW(HWND window) {
    Window* w = find(window);
    return w != nullptr ? int(w->title.size()) : 0;
}

BOOL ShowWindow(HWND window, int command) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    // The result is the earlier visibility and not success, so 0 is also the normal answer for a
    // window that was hidden.
    const BOOL was = w->visible;
    w->visible = command != SW_HIDE;
    if (command == SW_RESTORE) BpUiJournal("restore %s", utf8(w->title.c_str()).c_str());
    return was;
}

namespace {
HWND foreground_window = nullptr;
// While set, another program is taken to hold the foreground: requests are refused unless one of
// the exceptions in SetForegroundWindow applies. A request that succeeds clears it.
bool foreground_refused = false;
long foreground_requests = 0;
// The threads whose input this one shares (AttachThreadInput), by target thread.
std::map<DWORD, int> attached_inputs;
}  // namespace

// Another program's top-level window: its process id, while its window file exists.
bool program_window(HWND window) {
    // The handle's value is the process id. This process is left out, since its own windows are
    // looked up in the table.
    const auto pid = reinterpret_cast<intptr_t>(window);
    struct stat st {};
    return pid > 0 && !is_local(window) && pid != intptr_t(getpid()) &&
           stat((windows_folder() + "/" + std::to_string(pid)).c_str(), &st) == 0;
}

BOOL SetForegroundWindow(HWND window) {
    Window* w = find(window);
    if (w == nullptr && program_window(window)) {
        // Another program's window takes the foreground as a local one does.
        ++foreground_requests;
        if (foreground_refused && attached_inputs.count(BP_OTHER_FOREGROUND_THREAD) == 0) return 0;
        foreground_refused = false;
        foreground_window = window;
        BpUiJournal("foreground program %ld", long(reinterpret_cast<intptr_t>(window)));
        return 1;
    }
    if (w == nullptr) return 0;
    // Counted before the decision, so refused requests are included.
    ++foreground_requests;
    // Windows lets a thread that shares the foreground thread's input take the foreground
    // from another program; any other request is refused while that program holds it.
    // So does Windows a process that received the last input, a hot key say.
    if (foreground_refused && attached_inputs.count(BP_OTHER_FOREGROUND_THREAD) == 0 &&
        !briskplat::take_foreground_grant()) {
        BpUiJournal("foreground refused %s", utf8(w->title.c_str()).c_str());
        return 0;
    }
    foreground_refused = false;
    foreground_window = window;
    BpUiJournal("foreground %s", utf8(w->title.c_str()).c_str());
    return 1;
}

HWND GetParent(HWND window) {
    Window* w = find(window);
    return w != nullptr ? w->parent : nullptr;
}

HWND GetForegroundWindow(void) {
    if (foreground_refused) return BP_OTHER_FOREGROUND_WINDOW;
    // The remembered handle is checked on every call, because the window may have been destroyed
    // or its program may have ended since; the answer is then null.
    return find(foreground_window) != nullptr || program_window(foreground_window) ? foreground_window : nullptr;
}

void BpRefuseForeground(BOOL refuse) { foreground_refused = refuse != 0; }

long BpForegroundRequests(void) { return foreground_requests; }

BOOL BringWindowToTop(HWND window) {
    Window* w = find(window);
    if (w == nullptr) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    // Only the journal records this; no stacking order is kept.
    BpUiJournal("top %s", utf8(w->title.c_str()).c_str());
    return 1;
}

DWORD GetCurrentThreadId(void) { return DWORD(gettid()); }

BOOL AttachThreadInput(DWORD thread, DWORD to, BOOL attach) {
    // Only the calling thread's own input is modelled, and only to a thread with windows:
    // one of ours or the other program's foreground thread.
    bool known = to == BP_OTHER_FOREGROUND_THREAD;
    for (const auto& entry : windows) known = known || entry.second->thread == to;
    if (thread != GetCurrentThreadId() || to == thread || !known) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    if (attach) {
        // Attachments are counted, so two attaches to one thread need two detaches before the
        // input is separate again.
        ++attached_inputs[to];
    } else {
        auto it = attached_inputs.find(to);
        if (it == attached_inputs.end()) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
        // Removed at zero because SetForegroundWindow asks only whether an entry exists, not what
        // its count is.
        if (--it->second == 0) attached_inputs.erase(it);
    }
    BpUiJournal("input %s %u", attach ? "attach" : "detach", unsigned(to));
    return 1;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
    if (const auto r = briskplat::thread_dialog_get_rect(window, rect)) return *r;
    Window* w = find(window);
    if (w == nullptr || rect == nullptr) return 0;
    *rect = w->rect;
    return 1;
}

BOOL SetWindowPos(HWND window, HWND after, int x, int y, int cx, int cy, UINT flags) {
    if (const auto r = briskplat::thread_dialog_set_pos(window, x, y, cx, cy, flags)) return *r;
    Window* w = find(window);
    if (w == nullptr) return 0;
    // Copied before the change, because each flag takes its missing half from the old rectangle.
    // With 10,20,110,70 and SWP_NOMOVE, a new size of 200 by 80 gives 10,20,210,100.
    const RECT was = w->rect;
    if ((flags & SWP_NOMOVE) != 0) x = int(was.left), y = int(was.top);
    if ((flags & SWP_NOSIZE) != 0) cx = int(was.right - was.left), cy = int(was.bottom - was.top);
    w->rect = RECT{x, y, x + cx, y + cy};
    // Writes to the journal only when the state really changes. Other values of after leave the
    // topmost mark alone.
    if ((after == HWND_TOPMOST || after == HWND_NOTOPMOST) && w->topmost != (after == HWND_TOPMOST)) {
        w->topmost = after == HWND_TOPMOST;
        BpUiJournal("%s %s", w->topmost ? "topmost" : "not topmost", utf8(w->title.c_str()).c_str());
    }
    return 1;
}

BOOL BpWindowIsTopmost(HWND window) {
    Window* w = find(window);
    return w != nullptr && w->topmost;
}

DWORD BpLocalWindowThread(HWND window) {
    if (window == BP_OTHER_FOREGROUND_WINDOW) return BP_OTHER_FOREGROUND_THREAD;
    // Another program's window (its process id) never reaches the table, which only the
    // user-interface thread changes.
    if (!is_local(window)) return 0;
    Window* w = find(window);
    return w != nullptr ? w->thread : 0;
}

BOOL FlashWindow(HWND window, UINT count, DWORD milliseconds) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    BpUiJournal("flash %s count=%u every=%u", utf8(w->title.c_str()).c_str(), count, unsigned(milliseconds));
    return 1;
}

BOOL MessageBeep(UINT type) {
    BpUiJournal("beep 0x%x", type);
    return 1;
}

BOOL Shell_NotifyIconW(DWORD what, const NOTIFYICONDATAW* data) {
    if (data == nullptr) return 0;
    if (what == NIM_ADD) {
        tray_shown = true;
        BpUiJournal("tray add id=%u message=0x%x tip=%s", data->uID, data->uCallbackMessage, utf8(data->szTip).c_str());
        return 1;
    }
    if (what == NIM_DELETE) {
        // Deleting an icon that is not shown fails, so the journal's adds and deletes stay
        // matched. One flag serves for the whole program, whatever the icon's id.
        if (!tray_shown) return 0;
        tray_shown = false;
        BpUiJournal("tray delete id=%u", data->uID);
        return 1;
    }
    return 0;
}

BOOL BpTrayIconShown(void) { return tray_shown; }

// The caller owns the menu and gives it back through DestroyMenu.
HMENU CreatePopupMenu(void) { return new Menu; }

BOOL DestroyMenu(HMENU menu) {
    delete static_cast<Menu*>(menu);
    return menu != nullptr;
}

BOOL BpMenuAppend(HMENU menu, UINT id, const WCHAR* text) {
    if (menu == nullptr) return 0;
    static_cast<Menu*>(menu)->items.push_back({id, text != nullptr ? text : u"", false});
    return 1;
}

BOOL BpMenuSetText(HMENU menu, UINT id, const WCHAR* text) {
    if (menu == nullptr || id == 0) return 0;
    for (auto& i : static_cast<Menu*>(menu)->items)
        if (i.id == id) return i.text = text != nullptr ? text : u"", 1;
    return 0;
}

DWORD CheckMenuItem(HMENU menu, UINT id, UINT check) {
    // The failure value has all bits set, which keeps it apart from MF_UNCHECKED, itself 0.
    if (menu == nullptr || id == 0) return DWORD(-1);
    for (auto& i : static_cast<Menu*>(menu)->items)
        if (i.id == id) {
            const DWORD was = i.checked ? MF_CHECKED : MF_UNCHECKED;
            i.checked = (check & MF_CHECKED) != 0;
            return was;
        }
    return DWORD(-1);
}

int TrackPopupMenu(HMENU menu, UINT, int, int, int, HWND, const void*) {
    if (menu == nullptr) return 0;
    std::string line = "menu";
    // An item 5 "Open" and a checked item 6 "Log" give the line "menu 5:Open 6:Log:checked".
    for (const auto& i : static_cast<Menu*>(menu)->items)
        if (i.id != 0) line += " " + std::to_string(i.id) + ":" + utf8(i.text.c_str()) + (i.checked ? ":checked" : "");
    BpUiJournal("%s", line.c_str());
    // The choice is one line of the answers file, read without waiting; when there is none, the
    // menu counts as dismissed and the result is 0.
    const auto answers = take_lines(ui_file(0, ".answers"), 1);
    return answers.empty() ? 0 : std::atoi(answers[0].c_str());
}

// Runs a dialog to its end inside this call. Its loop takes messages for every window of the
// queue, so timers and posted messages for other windows are still served while the dialog is
// open.
intptr_t DialogBoxParamW(HMODULE, int dialog, HWND owner, DLGPROC proc, LPARAM lparam) {
    HWND h = BpCreateLocalWindow(owner, nullptr, u"");
    if (h == nullptr) return -1;
    find(h)->dlgproc = proc;
    find(h)->dialog = dialog;
    // On the stack before WM_INITDIALOG, so that anything the handler opens in turn lies above
    // this dialog.
    modal.push_back(h);
    BpUiJournal("dialog %d open", dialog);
    call(h, WM_INITDIALOG, 0, lparam);
    MSG m;
    // The window is looked up afresh on each pass, because a handler may have destroyed it and a
    // kept pointer would then dangle.
    while (find(h) != nullptr && !find(h)->ended) {
        if (!GetMessageW(&m, nullptr, 0, 0)) {
            // This loop has used up the WM_QUIT, so it is posted again for the loop outside.
            PostQuitMessage(int(m.wParam));
            break;
        }
        DispatchMessageW(&m);
    }
    // Read before the window goes. It is 0 if the loop was left by a quit without an EndDialog.
    const intptr_t result = find(h) != nullptr ? find(h)->result : 0;
    call(h, WM_DESTROY, 0, 0);
    modal.pop_back();
    BpDestroyLocalWindow(h);
    BpUiJournal("dialog %d end %ld", dialog, long(result));
    return result;
}

BOOL EndDialog(HWND dialog, intptr_t result) {
    if (const auto r = briskplat::thread_dialog_end(dialog, result)) return *r;
    Window* w = find(dialog);
    if (w == nullptr) return 0;
    // The first call decides the result; a second one, say from a handler that runs while the
    // dialog is closing, does not change it.
    if (!w->ended) w->result = result;
    w->ended = true;
    return 1;
}

int BpWindowDialogId(HWND window) {
    Window* w = find(window);
    return w != nullptr ? w->dialog : 0;
}

BOOL SetDlgItemTextW(HWND window, int id, const WCHAR* text) {
    if (const auto r = briskplat::thread_dialog_set_item_text(window, id, text)) return *r;
    Window* w = find(window);
    if (w == nullptr) return 0;
    // Makes the control if it is new. The window is not told of the change, and the control's text
    // limit is not applied, unlike the "type" action.
    w->controls[id].text = text != nullptr ? text : u"";
    return 1;
}

UINT GetDlgItemTextW(HWND window, int id, WCHAR* text, int cap) {
    if (const auto r = briskplat::thread_dialog_get_item_text(window, id, text, cap)) return *r;
    Window* w = find(window);
    if (text == nullptr || cap <= 0) return 0;
    // Emptied before the lookups, so a caller that ignores the result still finds a terminated
    // string when the window or control is missing.
    text[0] = 0;
    if (w == nullptr) return 0;
    auto it = w->controls.find(id);
    if (it == w->controls.end()) return 0;
    const std::u16string& t = it->second.text;
    // One unit is kept for the terminator: "hello" with a capacity of 4 is returned as "hel" with
    // a result of 3.
    const size_t n = t.size() < size_t(cap - 1) ? t.size() : size_t(cap - 1);
    t.copy(text, n);
    text[n] = 0;
    return UINT(n);
}

BOOL BpEnableItem(HWND window, int id, BOOL enable) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    w->controls[id].enabled = enable != 0;
    return 1;
}

BOOL BpItemEnabled(HWND window, int id) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    auto it = w->controls.find(id);
    // Looks the control up without making it, so an id that was never set counts as disabled here,
    // although a newly made control starts enabled.
    return it != w->controls.end() && it->second.enabled;
}

BOOL BpShowItem(HWND window, int id, BOOL show) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    w->controls[id].visible = show != 0;
    return 1;
}

BOOL BpItemVisible(HWND window, int id) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    auto it = w->controls.find(id);
    return it != w->controls.end() && it->second.visible;
}

BOOL CheckDlgButton(HWND window, int id, UINT check) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    // The value is kept as given and no click is sent; the "check" action does both.
    w->controls[id].checked = check;
    return 1;
}

UINT IsDlgButtonChecked(HWND window, int id) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    auto it = w->controls.find(id);
    return it != w->controls.end() ? it->second.checked : 0;
}

BOOL BpLimitItemText(HWND window, int id, int limit) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    // Text already in the control is not shortened; the limit takes effect when the "type" action
    // enters new text.
    w->controls[id].limit = limit;
    return 1;
}

BOOL BpSetItemRect(HWND window, int id, RECT rect) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    w->controls[id].rect = rect;
    return 1;
}

BOOL BpGetItemRect(HWND window, int id, RECT* rect) {
    Window* w = find(window);
    if (w == nullptr || rect == nullptr) return 0;
    auto it = w->controls.find(id);
    if (it == w->controls.end()) return 0;
    *rect = it->second.rect;
    return 1;
}

BOOL BpSetItemFocus(HWND window, int id) {
    Window* w = find(window);
    if (w == nullptr) return 0;
    w->focus = id;
    return 1;
}

int BpGetItemFocus(HWND window) {
    Window* w = find(window);
    return w == nullptr ? 0 : w->focus;
}

void BpQueueFolderAnswer(const WCHAR* path) { folder_answers.push_back(path != nullptr ? path : u""); }

BOOL BpBrowseForFolder(HWND, const WCHAR* title, WCHAR* path, size_t cap) {
    BpUiJournal("browse %s", utf8(title != nullptr ? title : u"").c_str());
    if (path == nullptr || cap == 0) return 0;
    // Emptied first, so that a cancelled dialog leaves the caller an empty path.
    path[0] = 0;
    std::u16string chosen;
    // The answer is used up even if it turns out not to fit, so it is not offered to the next
    // dialog.
    if (!folder_answers.empty()) chosen = folder_answers.front(), folder_answers.pop_front();
    // A path that does not fit is no choice: the dialog gives whole paths only.
    if (chosen.empty() || chosen.size() >= cap) {
        BpUiJournal("browse cancel");
        return 0;
    }
    std::copy(chosen.begin(), chosen.end(), path);
    path[chosen.size()] = 0;
    BpUiJournal("browse chose %s", utf8(chosen.c_str()).c_str());
    return 1;
}

HWND BpTopModalWindow(void) {
    if (modal.empty()) return nullptr;
    Window* w = find(modal.back());
    // For a sheet the current page is returned, since the user's actions name controls on the
    // page. It can be null while the sheet's callback runs, before the first page is made.
    if (w != nullptr && w->sheet != nullptr) return w->sheet->pages[w->sheet->current];
    return modal.back();
}

HWND BpSheetCurrentPage(HWND sheet, UINT* index) {
    Window* w = find(sheet);
    if (w == nullptr || w->sheet == nullptr) return nullptr;
    if (index != nullptr) *index = w->sheet->current;
    return w->sheet->pages[w->sheet->current];
}

// Carries out one user action, given as a verb and its arguments. The first verbs need no control;
// from the id on, the line names a control of the top window. A refused action is written to the
// journal with its reason and gives 0.
BOOL BpDriveLine(const char* line) {
    if (line == nullptr) return 0;
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    HWND top = BpTopModalWindow();
    auto refused = [&](const char* why) {
        BpUiJournal("drive refused %s: %s", why, line);
        return BOOL(0);
    };
    if (verb == "dump") return dump_state(), 1;
    if (verb == "answer") {
        int n = 0;
        in >> n;
        BpQueueMessageBoxAnswer(n);
        return 1;
    }
    if (verb == "folder") {
        std::string path;
        std::getline(in, path);
        // Only the one space after the verb is dropped, so further leading spaces belong to the
        // path. A line without a path queues an empty answer, which cancels the dialog.
        if (!path.empty() && path[0] == ' ') path.erase(0, 1);
        folder_answers.push_back(wide(path));
        return 1;
    }
    if (verb == "close") {
        if (modal.empty()) return refused("no window");
        // Goes to the innermost modal window itself, which for a sheet is the sheet and not its
        // page.
        SendMessageW(modal.back(), WM_CLOSE, 0, 0);
        return 1;
    }
    if (verb == "button" || verb == "select") {
        // Uses the nearest sheet, even when a dialog lies above it.
        Sheet* s = top_sheet();
        if (s == nullptr) return refused("no sheet");
        std::string what;
        in >> what;
        if (verb == "select") return SendMessageW(s->window, PSM_SETCURSEL, WPARAM(std::atoi(what.c_str())), 0), 1;
        if (what == "ok") return apply_and_close(s), 1;
        if (what == "cancel") return cancel_sheet(s), 1;
        if (what == "help") {
            NMHDR help{s->window, 0, PSN_HELP};
            call(s->pages[s->current], WM_NOTIFY, 0, LPARAM(&help));
            return 1;
        }
        return refused("no such button");
    }
    int id = 0;
    in >> id;
    if (top == nullptr) return refused("no window");
    Window* w = find(top);
    if (w == nullptr) return refused("no window");
    auto c = w->controls.find(id);
    // A user cannot act on a disabled or hidden control. An id without a record passes, since
    // controls are recorded only once something has set them.
    if (c != w->controls.end() && (!c->second.enabled || !c->second.visible)) return refused("disabled");
    if (verb == "listclick") {
        // A click in the window's list, as the list view takes it: on a row (ID) that row
        // alone is selected, beside the rows (-1) nothing is; NM_CLICK then says which.
        HWND list = BpListViewOfParent(top);
        if (list == nullptr) return refused("no list");
        if (id < -1 || id >= BpListViewRowCount(list)) return refused("no such row");
        // Row -1 stands for all rows here, so this clears the selection before the clicked row is
        // chosen.
        BpListViewSelect(list, -1, 0);
        if (id >= 0) BpListViewSelect(list, id, 1);
        NMITEMACTIVATE click{{list, 0, NM_CLICK}, id, 0};
        SendMessageW(top, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&click));
        return 1;
    }
    if (verb == "rows") {
        // Selects exactly the rows given (comma-separated) of the window's list, as the user
        // does with the mouse, and tells the window the items changed.
        HWND list = BpListViewOfParent(top);
        if (list == nullptr) return refused("no list");
        std::string which;
        in >> which;
        BpListViewSelect(list, -1, 0);
        // Reading the id took the number before the first comma, so it is put back in front. For
        // "rows 2,3,5" the rest is ",3,5" and the joined text is "2,,3,5"; the empty piece is
        // skipped below.
        std::istringstream rows(std::to_string(id) + (which.empty() ? "" : "," + which));
        for (std::string r; std::getline(rows, r, ',');)
            if (!r.empty()) BpListViewSelect(list, std::atoi(r.c_str()), 1);
        BpListNotifyHeader changed{list, 0, LVN_ITEMCHANGED};
        SendMessageW(top, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&changed));
        return 1;
    }
    // The id goes in the low word and the notification code above it, as WM_COMMAND expects.
    if (verb == "click") return SendMessageW(top, WM_COMMAND, WPARAM(id) | (WPARAM(BN_CLICKED) << 16), 0), 1;
    if (verb == "check") {
        int v = 0;
        in >> v;
        // Stored before the click is sent, because the handler may read the new state with
        // IsDlgButtonChecked.
        w->controls[id].checked = UINT(v);
        SendMessageW(top, WM_COMMAND, WPARAM(id) | (WPARAM(BN_CLICKED) << 16), 0);
        return 1;
    }
    if (verb == "pick" || verb == "edit") {
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        HWND combo = BpGetComboBox(top, id);
        if (combo == nullptr) return refused("no combo box");
        if (verb == "edit") {
            BpComboTypeText(combo, wide(text).c_str());
            SendMessageW(top, WM_COMMAND, WPARAM(id) | (WPARAM(CBN_EDITCHANGE) << 16), 0);
            return 1;
        }
        const std::u16string want = wide(text);
        const int count = BpComboGetCount(combo);
        int found = CB_ERR;
        // Stops at the first entry whose text is exactly the same, case included.
        for (int i = 0; i < count && found == CB_ERR; ++i) {
            WCHAR entry[260] = {};
            BpComboGetLBText(combo, i, entry, 260);
            if (want == entry) found = i;
        }
        if (found == CB_ERR) return refused("no such entry");
        // As a drop-down box does, the edit field still shows the old text while the
        // selection change is told; it takes the entry's text after, unless the page set one.
        WCHAR before[260] = {}, entry[260] = {};
        BpComboGetText(combo, before, 260);
        BpComboGetLBText(combo, found, entry, 260);
        BpComboSetCurSel(combo, found);
        BpComboSetText(combo, before);
        // Read after the old text was put back, so only changes made by the handler are counted.
        // Counting also catches a handler that sets the very text already shown, which a
        // comparison of texts would miss.
        const long sets = briskplat::combo_text_sets(combo);
        SendMessageW(top, WM_COMMAND, WPARAM(id) | (WPARAM(CBN_SELCHANGE) << 16), 0);
        if (briskplat::combo_text_sets(combo) == sets) BpComboSetText(combo, entry);
        // Sent last, so its handler sees the final text in the edit field.
        SendMessageW(top, WM_COMMAND, WPARAM(id) | (WPARAM(CBN_SELENDOK) << 16), 0);
        return 1;
    }
    if (verb == "key") {
        std::string key;
        in >> key;
        MSG m{};
        m.hwnd = top;
        m.message = WM_KEYDOWN;
        if (key == "Delete") m.wParam = VK_DELETE;
        else if (key == "Ctrl+A") m.wParam = 'A', m.lParam = BP_KEY_CONTROL_DOWN;
        else return refused("no such key");
        w->focus = id;
        Sheet* s = top_sheet();
        if (s == nullptr) return refused("no sheet");
        // The notification carries a pointer to the local message, which is valid only while the
        // call below runs.
        PSHNOTIFY n{{s->window, 0, PSN_TRANSLATEACCELERATOR}, LPARAM(&m)};
        SendMessageW(top, WM_NOTIFY, 0, LPARAM(&n));
        return 1;
    }
    if (verb == "type") {
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        std::u16string t = wide(text);
        Control& ctl = w->controls[id];
        // Cut as a limited edit field would cut it: with a limit of 3, "hello" becomes "hel". The
        // text is stored before EN_CHANGE, so the handler reads the new one.
        if (ctl.limit > 0 && t.size() > size_t(ctl.limit)) t.resize(size_t(ctl.limit));
        ctl.text = t;
        SendMessageW(top, WM_COMMAND, WPARAM(id) | (WPARAM(EN_CHANGE) << 16), 0);
        return 1;
    }
    return refused("unknown");
}

// Runs a property sheet to its end inside this call: it sets up the window and its buttons,
// activates the first page, serves messages until the sheet is marked as closing, and then takes
// the pages and the sheet down.
intptr_t BpPropertySheet(const BpSheetHeader* header) {
    if (header == nullptr || header->count == 0 || header->pages == nullptr) return -1;
    HWND h = BpCreateLocalWindow(nullptr, sheet_proc, header->caption);
    Sheet sheet;
    sheet.header = header;
    sheet.window = h;
    // Gives every page a null slot now, so that current can index the list before any page exists.
    sheet.pages.assign(header->count, nullptr);
    Window* w = find(h);
    w->sheet = &sheet;
    w->rect = RECT{0, 0, 400, 300};
    const int ids[3] = {IDOK, IDCANCEL, IDHELP};
    const char16_t* texts[3] = {u"OK", u"Cancel", u"Help"};
    for (int i = 0; i < 3; ++i) {
        Control& c = w->controls[ids[i]];
        c.text = texts[i];
        // The buttons are 75 wide with a gap of 6: OK spans 160 to 235, Cancel 241 to 316 and Help
        // 322 to 397, within the sheet's 400.
        c.rect = RECT{LONG(160 + 81 * i), 270, LONG(235 + 81 * i), 293};
    }
    modal.push_back(h);
    BpUiJournal("sheet open %s pages=%u", utf8(header->caption != nullptr ? header->caption : u"").c_str(),
                unsigned(header->count));
    // Called with the sheet in place but before its first page is made, so a title set here is
    // there when the page starts.
    if (header->callback != nullptr) header->callback(h, PSCB_INITIALIZED, 0);
    // A start index outside the pages falls back to the first one.
    activate_page(&sheet, header->start < header->count ? header->start : 0);
    MSG m;
    while (!sheet.closing) {
        if (!GetMessageW(&m, nullptr, 0, 0)) {
            PostQuitMessage(int(m.wParam));
            break;
        }
        DispatchMessageW(&m);
    }
    // Reached with applied still false when the sheet ended by WM_CLOSE or by a quit. The pages
    // are then told PSN_APPLY here, and a refusal no longer keeps the sheet open.
    for (HWND p : sheet.pages)
        if (p != nullptr && !sheet.applied) {
            NMHDR apply{h, 0, PSN_APPLY};
            call(p, WM_NOTIFY, 0, LPARAM(&apply));
        }
    for (HWND p : sheet.pages)
        if (p != nullptr) {
            // Sent while the page is still in the table, so its handler can read its controls. The
            // pages go before the sheet, which is their parent.
            call(p, WM_DESTROY, 0, 0);
            BpDestroyLocalWindow(p);
        }
    // Dialogs opened from this sheet have removed their own entries by now, so the last entry is
    // this sheet.
    modal.pop_back();
    BpDestroyLocalWindow(h);
    BpUiJournal("sheet close");
    return 1;
}

}  // extern "C"
