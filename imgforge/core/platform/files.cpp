// Small files read whole (files.h).
#include "core/platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace imgforge {
namespace {

// An open file, closed on every way out.
struct Descriptor {
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    const int fd;
};

}  // namespace

std::optional<std::string_view> read_file_head(const char* path, std::size_t cap, char* buffer, std::size_t size,
                                               std::string& large) {
    if (path == nullptr) return std::nullopt;
    const Descriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    // A read that finds the end costs less than asking the size first; a file past the
    // caller's buffer moves to the heap, growing fourfold to the cap.
    char* at = buffer;
    std::size_t capacity = std::min(size, cap), got = 0;
    while (true) {
        if (got == capacity) {
            if (capacity >= cap) break;
            if (at == buffer) large.assign(buffer, got);
            large.resize(std::min(std::max<std::size_t>(4 * capacity, 4096), cap));
            at = large.data();
            capacity = large.size();
        }
        const ssize_t n = ::read(file.fd, at + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return std::string_view(at, got);
}

}  // namespace imgforge
