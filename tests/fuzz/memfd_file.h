// Fuzz input as a file of its own in memory, for operations that open their input by path
// or read it through a descriptor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzmemfd {

// The bytes as a memfd reached through path, or read from its start through fd; closed
// when it goes (fd < 0: none made, or not all the bytes written).
struct MemFile {
    int fd = -1;
    std::string path;
    explicit MemFile(std::string_view bytes) {
        fd = memfd_create("fuzzfile", 0);
        if (fd < 0) return;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                close(fd);
                fd = -1;
                return;
            }
            done += std::size_t(n);
        }
        lseek(fd, 0, SEEK_SET);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    MemFile(const std::uint8_t* data, std::size_t size)
        : MemFile(std::string_view(reinterpret_cast<const char*>(data), size)) {}
    ~MemFile() {
        if (fd >= 0) close(fd);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
};

}  // namespace fuzzmemfd
