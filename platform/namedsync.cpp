// Named events and held files shared between processes. An event is a two-byte file
// (signalled, manual reset) whose bytes change under an open-file-description lock; every
// handle holds a shared flock on it, so the event exists while some process holds one, and
// a file left by ended processes counts as absent. A held file is an exclusive
// open-file-description lock, which the kernel drops with the process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "bpui.h"
#include "fileinfo.h"
#include "wide.h"

// Lets processes signal each other and claim files through nothing but the file system. Creating
// and opening an event both end in open_event, which probes for an exclusive flock to tell a live
// event from a leftover file, and then keeps a shared one for the life of the handle. Setting,
// resetting and waiting read and rewrite the two state bytes under a StateLock, and a waiter
// polls, since a write by another process wakes nobody. A held file keeps its lock until its
// handle is released, and its name is deleted just when it still leads to the locked inode.
struct BpNamedEvent {
    int fd = -1;
};

// The open descriptor is what holds the file: the lock belongs to its open file description, so
// closing fd gives the file up.
struct BpHeldFile {
    int fd = -1;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

namespace {

std::string events_folder() { return briskplat::layer_folder("events"); }

// Makes the parents first: for /a/b it tries /a and then /a/b. The scan starts at 1, so a leading
// slash is not tried as an empty name, and a name that exists already counts as made.
bool make_folders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            if (mkdir(path.substr(0, i).c_str(), 0777) != 0 && errno != EEXIST) return false;
    return true;
}

// The event's file path, or empty with the error set.
std::string event_path(const WCHAR* name) {
    if (name == nullptr || name[0] == 0) return briskplat::fail(ERROR_INVALID_NAME), std::string();
    const std::string n = briskplat::utf8(name);
    // A slash or backslash could lead out of the events folder, and a name of dots alone would
    // mean the folder itself or its parent.
    if (n.find_first_of("/\\") != std::string::npos || n.find_first_not_of('.') == std::string::npos)
        return briskplat::fail(ERROR_INVALID_NAME), std::string();
    const std::string folder = events_folder();
    if (folder.empty() || !make_folders(folder)) return briskplat::fail(ERROR_PATH_NOT_FOUND), std::string();
    return folder + "/" + n;
}

// The state bytes' lock, held for one read or change.
class StateLock {
public:
    // Waits until the lock is granted. Two handles opened separately have separate file
    // descriptions, so they exclude each other even within one process.
    explicit StateLock(int fd) : fd_(fd) { ok_ = set(F_WRLCK, F_OFD_SETLKW); }
    ~StateLock() {
        if (ok_) set(F_UNLCK, F_OFD_SETLK);
    }
    bool ok() const { return ok_; }

private:
    bool set(short type, int cmd) {
        // Zeroed because an open-file-description lock requires l_pid to be 0.
        struct flock l {};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = 0;
        l.l_len = 2;
        // A signal may interrupt the blocking request, which is then made again; any other error
        // leaves ok_ false, and the destructor has nothing to unlock.
        while (fcntl(fd_, cmd, &l) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    int fd_;
    bool ok_ = false;
};

bool read_state(int fd, char state[2]) {
    // Filled in beforehand, because a short read is accepted: an empty file reads as not signalled
    // and not manual reset.
    state[0] = '0', state[1] = '0';
    return pread(fd, state, 2, 0) >= 0;
}

bool write_state(int fd, const char state[2]) { return pwrite(fd, state, 2, 0) == 2; }

// Both outcomes of a successful create return a handle, so the last error is what tells the caller
// whether the event existed before.
HNAMEDEVENT open_event(const WCHAR* name, bool create, BOOL manual, BOOL initial) {
    const std::string path = event_path(name);
    if (path.empty()) return nullptr;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return briskplat::fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED), nullptr;
    bool existed = true;
    {
        // Held over the probe, the first write and the change to a shared lock. Otherwise a second
        // opener could mistake another's short exclusive probe for a live event, or read the state
        // before it is written.
        StateLock hold(fd);
        if (!hold.ok()) return close(fd), briskplat::fail(ERROR_ACCESS_DENIED), nullptr;
        // Nobody else holds it: the file is a leftover, so the event is new (or absent).
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!create) return close(fd), briskplat::fail(ERROR_FILE_NOT_FOUND), nullptr;
            existed = false;
            // The signal comes first, then the reset mode: a manual event that starts unset is
            // written as 01.
            const char state[2] = {initial ? '1' : '0', manual ? '1' : '0'};
            if (ftruncate(fd, 0) != 0 || !write_state(fd, state)) return close(fd), briskplat::fail(ERROR_WRITE_FAULT), nullptr;
        }
        // Turns the exclusive lock into a shared one, or takes a shared one when the probe failed.
        // It lasts until fd is closed and is what makes later probes find the event alive.
        if (flock(fd, LOCK_SH) != 0) return close(fd), briskplat::fail(ERROR_ACCESS_DENIED), nullptr;
    }
    auto* e = new (std::nothrow) BpNamedEvent;
    if (e == nullptr) return close(fd), briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    e->fd = fd;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return e;
}

// Compares the inode behind the descriptor with the one the path leads to now. A path that is gone
// gives false, as does a failing fstat.
bool same_file(int fd, const std::string& path, struct stat* held) {
    struct stat a {}, b {};
    if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
    if (held != nullptr) *held = a;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Does not wait: a file locked through another description gives false at once. The length of 0
// covers the file to its end, however far it grows.
bool lock_whole(int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

}  // namespace

extern "C" {

HNAMEDEVENT BpCreateNamedEvent(const WCHAR* name, BOOL manual_reset, BOOL initial) {
    return open_event(name, true, manual_reset, initial);
}

HNAMEDEVENT BpOpenNamedEvent(const WCHAR* name) { return open_event(name, false, 0, 0); }

BOOL BpSetNamedEvent(HNAMEDEVENT event) {
    if (event == nullptr) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    StateLock hold(event->fd);
    char state[2];
    // Both bytes are read first, so that writing them back keeps the reset mode.
    if (!hold.ok() || !read_state(event->fd, state)) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    state[0] = '1';
    return write_state(event->fd, state);
}

BOOL BpResetNamedEvent(HNAMEDEVENT event) {
    if (event == nullptr) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    StateLock hold(event->fd);
    char state[2];
    if (!hold.ok() || !read_state(event->fd, state)) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    state[0] = '0';
    return write_state(event->fd, state);
}

DWORD BpWaitNamedEvent(HNAMEDEVENT event, DWORD milliseconds) {
    if (event == nullptr) return briskplat::fail(ERROR_INVALID_HANDLE), WAIT_FAILED;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        {
            // The lock ends with this block, before the sleep, so that a setter can get in between
            // two looks.
            StateLock hold(event->fd);
            char state[2];
            if (!hold.ok() || !read_state(event->fd, state)) return briskplat::fail(ERROR_INVALID_HANDLE), WAIT_FAILED;
            if (state[0] == '1') {
                // An auto-reset event is tested and cleared under one lock, so a signal goes to a
                // single waiting handle: 10 becomes 00. A manual one stays at 11 and lets further
                // waiters through.
                if (state[1] != '1') {
                    state[0] = '0';
                    if (!write_state(event->fd, state)) return WAIT_FAILED;
                }
                return WAIT_OBJECT_0;
            }
        }
        // Checked after the state, so a wait of 0 milliseconds still takes an event that is
        // already set.
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= until) return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Closing drops this handle's shared flock. The file stays behind, and once the last handle is
// gone the next open treats it as a leftover.
void BpCloseNamedEvent(HNAMEDEVENT event) {
    if (event == nullptr) return;
    close(event->fd);
    delete event;
}

HHELDFILE BpCreateHeldFile(const WCHAR* path) {
    std::string p;
    if (!briskplat::posix_path(path, &p) || p.empty()) return briskplat::fail(ERROR_INVALID_NAME), nullptr;
    // A holder may delete the file between our open and our lock: then take the new name.
    for (int tries = 0; tries < 8; ++tries) {
        const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return briskplat::fail(briskplat::error_of_errno(errno, ERROR_ACCESS_DENIED)), nullptr;
        if (!lock_whole(fd)) {
            close(fd);
            return briskplat::fail(ERROR_FILE_EXISTS), nullptr;
        }
        struct stat held {};
        // If the former holder unlinked the file after our open, the lock we got is on an inode
        // without that name and would keep nobody out. The next round opens or makes the file the
        // path means now.
        if (!same_file(fd, p, &held)) {
            close(fd);
            continue;
        }
        auto* f = new (std::nothrow) BpHeldFile;
        if (f == nullptr) return close(fd), briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
        f->fd = fd, f->path = p, f->dev = held.st_dev, f->ino = held.st_ino;
        return f;
    }
    return briskplat::fail(ERROR_FILE_EXISTS), nullptr;
}

BOOL BpReleaseHeldFile(HHELDFILE file) {
    if (file == nullptr) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    BOOL ok = 1;
    // Unlinked while the lock is still held, so nobody can hold the file at the moment its name
    // goes. When the path is gone or leads to another file, that is left alone and the release
    // still succeeds.
    if (same_file(file->fd, file->path, nullptr)) ok = unlink(file->path.c_str()) == 0;
    close(file->fd);
    delete file;
    return ok;
}

BOOL BpDeleteUnheldFile(const WCHAR* path) {
    std::string p;
    if (!briskplat::posix_path(path, &p) || p.empty()) return briskplat::fail(ERROR_INVALID_NAME), 0;
    const int fd = open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return briskplat::fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED), 0;
    if (!lock_whole(fd)) return close(fd), briskplat::fail(ERROR_SHARING_VIOLATION), 0;
    // The lock shows that no holder is left, and the comparison that the name still belongs to the
    // locked file. A name that changed in between is reported as not found.
    const BOOL ok = same_file(fd, p, nullptr) && unlink(p.c_str()) == 0;
    close(fd);
    return ok ? 1 : (briskplat::fail(ERROR_FILE_NOT_FOUND), 0);
}

}  // extern "C"
