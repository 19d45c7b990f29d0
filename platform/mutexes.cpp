// Named mutexes shared by every account of the machine. Across processes a mutex is its
// lock file, owned by an exclusive open-file-description lock on it, which the kernel drops
// when the holder dies. Within a process every handle on one name shares one core, which
// knows the owning thread and its count of waits, so that a thread may wait again and a
// duplicated handle waits on the same mutex. A shared flock that every core holds tells
// whether the mutex was open anywhere before (ERROR_ALREADY_EXISTS).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bptokens.h"
#include "bpui.h"
#include "fileinfo.h"
#include "handles.h"
#include "wide.h"

namespace {

struct Core {
    std::string name;  // empty: the process's own mutex
    int fd = -1;
    std::mutex m;
    std::condition_variable freed;
    DWORD owner = 0;  // thread id, 0 when free in this process
    unsigned count = 0;
    ~Core() {
        if (fd >= 0) close(fd);  // drops the kernel lock and the flock with it
    }
};

std::mutex& cores_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, std::weak_ptr<Core>>& cores() {
    static auto* c = new std::map<std::string, std::weak_ptr<Core>>;
    return *c;
}

bool set_lock(int fd, short type, int cmd) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, cmd, &l) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Takes the kernel lock of a named mutex before the deadline (none: wait without end).
bool lock_across_processes(int fd, DWORD milliseconds, std::chrono::steady_clock::time_point deadline) {
    if (milliseconds == INFINITE) return set_lock(fd, F_WRLCK, F_OFD_SETLKW);
    for (;;) {
        if (set_lock(fd, F_WRLCK, F_OFD_SETLK)) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Mutex : briskplat::Ownable {
    std::shared_ptr<Core> core;

    DWORD wait_to_own(DWORD milliseconds) override {
        const DWORD me = GetCurrentThreadId();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        std::unique_lock<std::mutex> hold(core->m);
        if (core->owner == me) {
            ++core->count;
            return WAIT_OBJECT_0;
        }
        while (core->owner != 0) {
            if (milliseconds == INFINITE) {
                core->freed.wait(hold);
            } else if (core->freed.wait_until(hold, deadline) == std::cv_status::timeout && core->owner != 0) {
                return WAIT_TIMEOUT;
            }
        }
        core->owner = me;  // claimed here; the other processes are asked outside the lock
        hold.unlock();
        const bool got = core->fd < 0 || lock_across_processes(core->fd, milliseconds, deadline);
        hold.lock();
        if (!got) {
            core->owner = 0;
            core->freed.notify_one();
            return WAIT_TIMEOUT;
        }
        core->count = 1;
        return WAIT_OBJECT_0;
    }

    briskplat::Object* duplicate() const override {
        auto* m = new (std::nothrow) Mutex;
        if (m != nullptr) m->core = core;
        return m;
    }
};

// A name beside path for a file or folder being made, unique to this process and thread.
std::string making_name(const std::string& path) {
    static std::atomic<unsigned> serial{0};
    return path + ".making-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// Makes the folder open to every account (sticky, as a temporary folder) unless it is there.
// The folder is made complete under another name and moved in place, so that no account
// ever finds it with the umask's narrower rights.
bool shared_folder(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string making = making_name(folder);
    if (mkdir(making.c_str(), 0700) != 0) return false;
    const bool moved = chmod(making.c_str(), 01777) == 0 &&
                       renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0;
    const bool unsupported = !moved && (errno == EINVAL || errno == ENOSYS);
    if (!moved) rmdir(making.c_str());
    // A filesystem without the no-replace move: made in place, widened at once.
    if (unsupported && mkdir(folder.c_str(), 0700) == 0) chmod(folder.c_str(), 01777);
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lock file's path of a name, or empty with the error set.
std::string mutex_path(const WCHAR* name) {
    std::string n = briskplat::utf8(name);
    for (const char* prefix : {"Global\\", "Local\\"})
        if (n.compare(0, strlen(prefix), prefix) == 0) n.erase(0, strlen(prefix));
    if (n.empty() || n.find_first_of("/\\") != std::string::npos || n.find_first_not_of('.') == std::string::npos ||
        n.find(".making-") != std::string::npos)
        return briskplat::fail(ERROR_INVALID_NAME), std::string();
    const std::string folder = briskplat::layer_folder("mutexes");
    if (folder.empty()) return briskplat::fail(ERROR_PATH_NOT_FOUND), std::string();
    // Every account makes and opens lock files here.
    for (const std::string& f : {briskplat::layer_folder(""), folder})
        if (!shared_folder(f)) return briskplat::fail(ERROR_PATH_NOT_FOUND), std::string();
    return folder + "/" + n;
}

// Opens the lock file, first making it when missing: made complete (open to every account)
// under another name and linked in place, so that no account finds it with the umask's
// rights, and opened without O_CREAT, which a sticky folder may refuse for another
// account's file.
int open_lock_file(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 || errno != ENOENT) return fd;
        const std::string making = making_name(path);
        const int made = open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (made < 0) return -1;
        bool ready = fchmod(made, 0666) == 0;
        close(made);
        if (ready && link(making.c_str(), path.c_str()) != 0 && errno != EEXIST) ready = false;
        unlink(making.c_str());
        if (!ready) return -1;
    }
    return -1;
}

// The core of a named mutex, opened or made; null with the error set.
std::shared_ptr<Core> named_core(const WCHAR* name, const SECURITY_ATTRIBUTES* security, bool* existed) {
    const std::string path = mutex_path(name);
    if (path.empty()) return nullptr;
    std::lock_guard<std::mutex> hold(cores_lock());
    if (auto known = cores()[path].lock()) {
        *existed = true;
        return known;
    }
    const int fd = open_lock_file(path);
    if (fd < 0) return briskplat::fail(ERROR_ACCESS_DENIED), nullptr;
    auto core = std::make_shared<Core>();
    core->name = path;
    core->fd = fd;
    // No other process holds it open: the file is new or a leftover, and ours to set up.
    *existed = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!*existed) {
        const std::string sddl = security != nullptr && security->sddl != nullptr ? briskplat::utf8(security->sddl) : "";
        if (ftruncate(fd, 0) != 0 || write(fd, sddl.data(), sddl.size()) != ssize_t(sddl.size()))
            return briskplat::fail(ERROR_WRITE_FAULT), nullptr;
    }
    if (flock(fd, LOCK_SH) != 0) return briskplat::fail(ERROR_ACCESS_DENIED), nullptr;
    cores()[path] = core;
    return core;
}

}  // namespace

extern "C" {

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* security, BOOL initial_owner, const WCHAR* name) {
    bool existed = false;
    std::shared_ptr<Core> core = name == nullptr ? std::make_shared<Core>() : named_core(name, security, &existed);
    if (core == nullptr) return nullptr;
    auto* m = new (std::nothrow) Mutex;
    if (m == nullptr) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    m->core = core;
    const HANDLE handle = briskplat::register_object(m);
    if (initial_owner) m->wait_to_own(INFINITE);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
    briskplat::Object* o = briskplat::acquire(mutex);
    if (o == nullptr) return 0;
    auto* m = dynamic_cast<Mutex*>(o);
    BOOL ok = 0;
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else {
        Core& c = *m->core;
        std::lock_guard<std::mutex> hold(c.m);
        if (c.owner != GetCurrentThreadId() || c.count == 0) {
            SetLastError(ERROR_NOT_OWNER);
        } else {
            if (--c.count == 0) {
                if (c.fd >= 0) set_lock(c.fd, F_UNLCK, F_OFD_SETLK);
                c.owner = 0;
                c.freed.notify_one();
            }
            ok = 1;
        }
    }
    briskplat::release(o);
    return ok;
}

}  // extern "C"
