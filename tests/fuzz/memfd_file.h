// Fuzz input as a file of its own in memory, for operations that open their input by path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzzmemfd {

// The bytes as a memfd reached through path, closed when it goes (fd < 0: none made).
struct MemFile {
    int fd = -1;
    std::string path;
    explicit MemFile(std::string_view bytes) {
        fd = memfd_create("fuzzfile", 0);
        if (fd < 0) return;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() {
        if (fd >= 0) close(fd);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
};

}  // namespace fuzzmemfd
