// Folder change reads (ReadDirectoryChangesW) over inotify.
//
// inotify watches one folder per watch descriptor, so an open folder keeps a watch for
// every folder of its tree, added as folders appear and dropped as they go, with each
// watch's path relative to the root. A service thread of the open folder reads the
// inotify descriptor and turns its events into change records kept in a queue; a pending
// read takes whole records from the queue into the caller's buffer and sets the
// overlapped record's event. Changes between two reads wait in the queue, as Windows keeps
// them in its own buffer between reads.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "briskplat.h"
#include "fileinfo.h"
#include "handles.h"
#include "wide.h"

namespace briskplat {

namespace {

constexpr uintptr_t status_pending = 0x103;
constexpr uintptr_t status_error_bit = uintptr_t(1) << 31;  // | the Win32 error
// Past this many queued changes the queue is dropped and the next read reports the loss
// (0 bytes), as Windows does when its buffer overflows.
constexpr size_t max_queued_changes = 1 << 16;
// The kernel queues a move's two halves together, so its second half comes at once if it
// comes at all.
constexpr int held_move_wait_ms = 50;
constexpr uint32_t watch_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

struct Change {
    DWORD action;
    std::u16string name;  // backslash path relative to the root
};

struct Watch {
    std::string path;             // relative to the root, '/'-separated; "" for the root
    std::set<std::string> listed;  // names reported by the listing of a new folder
};

struct Folder : Object {
    std::string root;
    int notify = -1, wake = -1;
    std::thread service;

    std::mutex lock;  // over everything below
    bool started = false, subtree = false, gone = false, lost = false;
    DWORD filter = 0;
    std::map<int, Watch> watches;
    std::deque<Change> queue;
    uint8_t* buffer = nullptr;  // the pending read's
    DWORD buffer_bytes = 0;
    OVERLAPPED* overlapped = nullptr;

    ~Folder() override {
        if (service.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t woken = write(wake, &one, sizeof one);  // cannot fail: a fresh eventfd
            service.join();
        }
        // Closing the folder ends its pending read, as CancelIo does.
        if (overlapped != nullptr) finish(status_error_bit | ERROR_OPERATION_ABORTED, 0);
        if (notify >= 0) close(notify);
        if (wake >= 0) close(wake);
    }

    bool wants(bool folder) const {
        return (filter & (folder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
    }

    void push(DWORD action, const std::string& path) {
        if (lost) return;
        if (queue.size() >= max_queued_changes) {
            queue.clear();
            lost = true;
            return;
        }
        std::u16string name = wide(path);
        for (char16_t& c : name)
            if (c == u'/') c = u'\\';
        queue.push_back({action, std::move(name)});
    }

    static std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

    // Watches the folder rel and, with subtree, every folder under it. A folder that
    // appeared (listing) has its names reported as added: they may have been made before
    // its watch was.
    void add_tree(const std::string& rel, bool listing) {
        const std::string full = join(root, rel);
        const int wd = inotify_add_watch(notify, full.c_str(), watch_events);
        if (wd < 0) return;  // gone again already, or the watch limit: nothing more to see
        Watch& w = watches[wd];
        w.path = rel;
        w.listed.clear();
        if (!subtree && !rel.empty()) return;
        DIR* d = opendir(full.c_str());
        if (d == nullptr) return;
        std::deque<std::pair<std::string, bool>> entries;
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat st;
            const bool folder = lstat(join(full, e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            entries.emplace_back(e->d_name, folder);
        }
        closedir(d);
        for (const auto& [name, folder] : entries) {
            if (listing) {
                watches[wd].listed.insert(name);
                if (wants(folder)) push(FILE_ACTION_ADDED, join(rel, name));
            }
            if (folder && subtree) add_tree(join(rel, name), listing);
        }
    }

    // Drops the watches of rel and of everything under it.
    void drop_tree(const std::string& rel) {
        for (auto it = watches.begin(); it != watches.end();) {
            const std::string& p = it->second.path;
            if (p == rel || p.compare(0, rel.size() + 1, rel + "/") == 0) {
                inotify_rm_watch(notify, it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    void rename_tree(const std::string& from, const std::string& to) {
        for (auto& [wd, w] : watches)
            if (w.path == from) w.path = to;
            else if (w.path.compare(0, from.size() + 1, from + "/") == 0) w.path = to + w.path.substr(from.size());
    }

    // A move whose IN_MOVED_FROM ended a read: its IN_MOVED_TO, if it stayed in the tree,
    // begins the next read.
    struct HeldMove {
        bool held = false;
        uint32_t cookie = 0;
        std::string path;
        bool folder = false;
    } held_move;

    // The held move left the tree: reported as removed.
    void drop_held_move() {
        if (!held_move.held) return;
        held_move.held = false;
        if (wants(held_move.folder)) push(FILE_ACTION_REMOVED, held_move.path);
        if (held_move.folder) drop_tree(held_move.path);
    }

    // Turns one read of inotify events into changes. A move inside the tree comes as
    // IN_MOVED_FROM followed by IN_MOVED_TO with the same cookie.
    void take(const uint8_t* p, size_t n) {
        std::map<uint32_t, std::pair<std::string, bool>> moved_from;  // cookie -> path, folder
        if (held_move.held) {
            inotify_event first;
            if (n >= sizeof first && (std::memcpy(&first, p, sizeof first), true) && (first.mask & IN_MOVED_TO) &&
                first.cookie == held_move.cookie) {
                moved_from[held_move.cookie] = {held_move.path, held_move.folder};
                held_move.held = false;
            } else {
                drop_held_move();
            }
        }
        size_t at = 0;
        while (at + sizeof(inotify_event) <= n) {
            inotify_event ev;
            std::memcpy(&ev, p + at, sizeof ev);
            const char* ev_name = reinterpret_cast<const char*>(p + at + sizeof ev);
            at += sizeof ev + ev.len;
            if (ev.mask & IN_Q_OVERFLOW) {
                queue.clear();
                lost = true;
                continue;
            }
            auto w = watches.find(ev.wd);
            if (w == watches.end()) continue;
            const bool folder = (ev.mask & IN_ISDIR) != 0;
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                if (w->second.path.empty()) gone = true;
                if (ev.mask & IN_IGNORED) watches.erase(w);
                continue;
            }
            const std::string name = ev.len > 0 ? std::string(ev_name) : std::string();
            const std::string path = join(w->second.path, name);
            if (ev.mask & IN_CREATE) {
                // A name the listing of its new folder reported is there with its subtree
                // watched and listed already: a second listing would report its names again.
                const bool listed = w->second.listed.erase(name) != 0;
                if (!listed && wants(folder)) push(FILE_ACTION_ADDED, path);
                if (!listed && folder && subtree) add_tree(path, true);
            } else if (ev.mask & IN_DELETE) {
                w->second.listed.erase(name);
                if (wants(folder)) push(FILE_ACTION_REMOVED, path);
            } else if (ev.mask & IN_MOVED_FROM) {
                w->second.listed.erase(name);
                moved_from[ev.cookie] = {path, folder};
                // Whether the name went out of the tree shows only at the next event.
                inotify_event next;
                if (at + sizeof next > n) {
                    held_move = {true, ev.cookie, path, folder};
                    moved_from.erase(ev.cookie);
                    continue;
                }
                std::memcpy(&next, p + at, sizeof next);
                if (!(next.mask & IN_MOVED_TO) || next.cookie != ev.cookie) {
                    if (wants(folder)) push(FILE_ACTION_REMOVED, path);
                    if (folder) drop_tree(path);
                    moved_from.erase(ev.cookie);
                }
            } else if (ev.mask & IN_MOVED_TO) {
                auto from = moved_from.find(ev.cookie);
                if (from != moved_from.end()) {
                    if (wants(folder)) {
                        push(FILE_ACTION_RENAMED_OLD_NAME, from->second.first);
                        push(FILE_ACTION_RENAMED_NEW_NAME, path);
                    }
                    if (folder) rename_tree(from->second.first, path);
                    moved_from.erase(from);
                } else {
                    if (wants(folder)) push(FILE_ACTION_ADDED, path);
                    if (folder && subtree) add_tree(path, true);
                }
            }
        }
    }

    void finish(uintptr_t status, DWORD bytes) {
        overlapped->Internal = status;
        overlapped->InternalHigh = bytes;
        Object* event = acquire(overlapped->hEvent);
        buffer = nullptr;
        overlapped = nullptr;
        if (event != nullptr) {
            signal(event);
            release(event);
        }
    }

    // Completes the pending read when there is something to give. Under lock.
    void deliver() {
        if (overlapped == nullptr) return;
        if (gone && queue.empty()) return finish(status_error_bit | ERROR_ACCESS_DENIED, 0);
        if (lost) {
            lost = false;
            return finish(0, 0);
        }
        if (queue.empty()) return;
        DWORD used = 0, last = 0;
        bool any = false;
        while (!queue.empty()) {
            const Change& c = queue.front();
            const DWORD name_bytes = DWORD(c.name.size() * 2);
            const DWORD size = (12 + name_bytes + 3) & ~DWORD(3);
            if (12 + name_bytes > buffer_bytes - used) break;  // the last record needs no pad
            if (any) {
                const DWORD offset = used - last;
                std::memcpy(buffer + last, &offset, 4);
            }
            const DWORD zero = 0;
            std::memcpy(buffer + used, &zero, 4);
            std::memcpy(buffer + used + 4, &c.action, 4);
            std::memcpy(buffer + used + 8, &name_bytes, 4);
            std::memcpy(buffer + used + 12, c.name.data(), name_bytes);
            last = used;
            used = size > buffer_bytes - used ? buffer_bytes : used + size;
            any = true;
            queue.pop_front();
        }
        if (!any) {  // one record larger than the whole buffer: reported as a loss
            queue.pop_front();
            return finish(0, 0);
        }
        finish(0, used);
    }

    void serve() {
        alignas(inotify_event) uint8_t events[16384];
        pollfd fds[2] = {{notify, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            // A held move waits a moment for its other half before it counts as gone.
            const int ready = poll(fds, 2, held_move.held ? held_move_wait_ms : -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            if (ready == 0) {
                std::lock_guard<std::mutex> hold(lock);
                drop_held_move();
                deliver();
                continue;
            }
            const ssize_t n = read(notify, events, sizeof events);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> hold(lock);
            take(events, size_t(n));
            deliver();
        }
    }
};

Folder* folder_of(HANDLE h, Object** held) {
    *held = acquire(h);
    auto* f = dynamic_cast<Folder*>(*held);
    if (f == nullptr && *held != nullptr) {
        release(*held);
        *held = nullptr;
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return f;
}

}  // namespace

}  // namespace briskplat

using namespace briskplat;

extern "C" {

HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags, HANDLE) {
    const DWORD needed = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED;
    if (path != nullptr && (access & FILE_LIST_DIRECTORY) == 0 && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0)
        return briskplat::open_file(path, access, share, disposition);
    if (path == nullptr || access != FILE_LIST_DIRECTORY || disposition != OPEN_EXISTING || (flags & needed) != needed) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    char posix[4096];
    if (!BpPosixPath(path, posix, sizeof posix)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (stat(posix, &st) != 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    std::unique_ptr<Folder> f(new (std::nothrow) Folder);
    if (f == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    f->waitable = false;
    f->root = posix;
    while (f->root.size() > 1 && f->root.back() == '/') f->root.pop_back();
    f->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    f->wake = eventfd(0, EFD_CLOEXEC);
    if (f->notify < 0 || f->wake < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return register_object(f.release());
}

BOOL ReadDirectoryChangesW(HANDLE handle, void* buffer, DWORD buffer_bytes, BOOL subtree, DWORD filter, DWORD*,
                           OVERLAPPED* overlapped, void* completion) {
    Object* held = nullptr;
    Folder* f = folder_of(handle, &held);
    if (f == nullptr) return 0;
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> hold(f->lock);
        if (buffer == nullptr || buffer_bytes < 16 || overlapped == nullptr || completion != nullptr ||
            f->overlapped != nullptr || (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) == 0) {
            error = ERROR_INVALID_PARAMETER;
        } else if (f->gone && f->queue.empty()) {
            error = ERROR_ACCESS_DENIED;
        } else {
            if (!f->started) {
                f->subtree = subtree != 0;
                f->filter = filter;
                f->add_tree("", false);
                if (f->watches.empty()) error = errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED;
            }
            if (error == ERROR_SUCCESS) {
                ResetEvent(overlapped->hEvent);
                overlapped->Internal = status_pending;
                overlapped->InternalHigh = 0;
                f->buffer = static_cast<uint8_t*>(buffer);
                f->buffer_bytes = buffer_bytes;
                f->overlapped = overlapped;
                f->deliver();
            }
        }
    }
    if (error == ERROR_SUCCESS && !f->started) {
        try {
            f->service = std::thread([f] { f->serve(); });
            f->started = true;
        } catch (...) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            std::lock_guard<std::mutex> hold(f->lock);
            f->buffer = nullptr;
            f->overlapped = nullptr;
        }
    }
    release(held);
    if (error != ERROR_SUCCESS) SetLastError(error);
    return error == ERROR_SUCCESS;
}

BOOL CancelIo(HANDLE handle) {
    Object* held = nullptr;
    Folder* f = folder_of(handle, &held);
    if (f == nullptr) return 0;
    {
        std::lock_guard<std::mutex> hold(f->lock);
        if (f->overlapped != nullptr) f->finish(status_error_bit | ERROR_OPERATION_ABORTED, 0);
    }
    release(held);
    return 1;
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
    Object* held = nullptr;
    Folder* f = folder_of(handle, &held);
    if (f == nullptr) return 0;
    if (overlapped == nullptr || bytes == nullptr) {
        release(held);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uintptr_t status;
    {
        std::lock_guard<std::mutex> hold(f->lock);
        status = overlapped->Internal;
        *bytes = DWORD(overlapped->InternalHigh);
    }
    if (status == status_pending && wait) {
        WaitForSingleObject(overlapped->hEvent, INFINITE);
        std::lock_guard<std::mutex> hold(f->lock);
        status = overlapped->Internal;
        *bytes = DWORD(overlapped->InternalHigh);
    }
    release(held);
    if (status == 0) return 1;
    SetLastError(status == status_pending ? DWORD(ERROR_IO_INCOMPLETE) : DWORD(status & ~status_error_bit));
    return 0;
}

}  // extern "C"
