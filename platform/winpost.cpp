// Posted window messages between the machine's programs and the identity of files. A
// message is a 32-byte record (message, reserved, wParam, lParam, time; little-endian)
// appended to the receiver's queue file under an exclusive lock; the receiver takes
// records from the front under the same lock and writes back the rest.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fileinfo.h"
#include "winpost.h"

namespace {

constexpr size_t record_bytes = 32;

std::string windows_folder() { return briskplat::layer_folder("windows"); }

void put_le(uint8_t* at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = uint8_t(v >> (8 * i));
}
uint64_t get_le(const uint8_t* at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(at[i]) << (8 * i);
    return v;
}

// An open, exclusively locked queue file, closed (and so unlocked) on every return.
struct LockedFile {
    int fd = -1;
    explicit LockedFile(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~LockedFile() {
        if (fd >= 0) close(fd);
    }
};

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

extern "C" {

BOOL BpPostWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) return PostMessageW(window, message, wparam, lparam);
    const auto pid = pid_t(reinterpret_cast<intptr_t>(window));
    const std::string folder = windows_folder();
    struct stat st {};
    if (pid <= 0 || folder.empty() || stat((folder + "/" + std::to_string(pid)).c_str(), &st) != 0 ||
        (kill(pid, 0) != 0 && errno == ESRCH))
        return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    LockedFile q(folder + "/" + std::to_string(pid) + ".posted");
    if (q.fd < 0) return briskplat::fail(briskplat::error_of_errno(errno, ERROR_WRITE_FAULT)), 0;
    uint8_t r[record_bytes] = {};
    put_le(r, message, 4);
    put_le(r + 8, uint64_t(wparam), 8);
    put_le(r + 16, uint64_t(lparam), 8);
    put_le(r + 24, uint64_t(std::time(nullptr)), 8);
    const off_t end = lseek(q.fd, 0, SEEK_END);
    // A queue left with part of a record (a poster that died mid-write) is cut back to
    // whole records, so that every later record stays aligned.
    if (end < 0 || ftruncate(q.fd, end - end % off_t(record_bytes)) != 0 ||
        lseek(q.fd, 0, SEEK_END) < 0 || !write_all(q.fd, r, record_bytes))
        return briskplat::fail(ERROR_WRITE_FAULT), 0;
    return 1;
}

size_t BpTakeWindowMessages(MSG* out, size_t cap) {
    const std::string folder = windows_folder();
    if (out == nullptr || cap == 0 || folder.empty()) return 0;
    const std::string self = folder + "/" + std::to_string(getpid());
    struct stat st {};
    if (stat(self.c_str(), &st) != 0) return 0;
    LockedFile q(self + ".posted");
    if (q.fd < 0) return 0;
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = pread(q.fd, buf, sizeof buf, off_t(all.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
    }
    const size_t whole = all.size() / record_bytes, taken = whole < cap ? whole : cap;
    for (size_t i = 0; i < taken; ++i) {
        const uint8_t* r = all.data() + i * record_bytes;
        out[i] = MSG{};
        out[i].hwnd = reinterpret_cast<HWND>(intptr_t(getpid()));
        out[i].message = UINT(get_le(r, 4));
        out[i].wParam = WPARAM(get_le(r + 8, 8));
        out[i].lParam = LPARAM(get_le(r + 16, 8));
        out[i].time = DWORD(get_le(r + 24, 8));
    }
    const size_t rest = (whole - taken) * record_bytes;
    if (ftruncate(q.fd, 0) != 0) return 0;
    if (rest > 0 && !write_all(q.fd, all.data() + taken * record_bytes, rest)) return taken;
    return taken;
}

BOOL BpIsSameFile(const WCHAR* a, const WCHAR* b) {
    std::string pa, pb;
    if (!briskplat::posix_path(a, &pa) || !briskplat::posix_path(b, &pb)) return 0;
    struct stat sa {}, sb {};
    return stat(pa.c_str(), &sa) == 0 && stat(pb.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // extern "C"
