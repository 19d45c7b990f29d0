// Temporary files unlinked once open, and shared views of their slices, over POSIX.
#include "core/platform/tempfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/memory.h"
#include "qeng_env.h"

namespace imgforge {

FileView& FileView::operator=(FileView&& other) noexcept {
    // Without this test a self-move would unmap the very mapping it is meant to keep.
    if (this != &other) {
        unmap();
        take(other);
    }
    return *this;
}

// Overwrites this view's fields without unmapping, so the caller must have dropped any mapping
// held here. Emptying other keeps its destructor from unmapping the range a second time.
void FileView::take(FileView& other) noexcept {
    base_ = other.base_;
    span_ = other.span_;
    lead_ = other.lead_;
    bytes_ = other.bytes_;
    other.base_ = nullptr;
    other.span_ = other.lead_ = other.bytes_ = 0;
}

bool FileView::unmap() noexcept {
    if (base_ == nullptr) return true;
    const bool ok = ::munmap(base_, span_) == 0;
    base_ = nullptr;
    span_ = lead_ = bytes_ = 0;
    return ok;
}

bool TempFile::open(const char* label) noexcept {
    close();
    engine_ptr<char> name{QEngMktemp(label)};
    if (!name) return false;
    const int fd = ::open(name.get(), O_RDWR | O_CLOEXEC);
    // Saved because unlink may overwrite errno before the caller can read why the open failed.
    const int open_errno = errno;
    // Unlinked whether or not it opened: the name alone must never stay behind.
    ::unlink(name.get());
    if (fd < 0) {
        errno = open_errno;
        return false;
    }
    fd_ = fd;
    return true;
}

bool TempFile::write_at(const void* data, std::size_t bytes, std::uint64_t offset) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        const ssize_t w = ::pwrite(fd_, p, bytes, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as failure, as retrying it could loop forever.
        if (w <= 0) return false;
        p += w;
        bytes -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

bool TempFile::read_at(void* data, std::size_t bytes, std::uint64_t offset) noexcept {
    auto* p = static_cast<unsigned char*>(data);
    while (bytes > 0) {
        const ssize_t r = ::pread(fd_, p, bytes, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        // Zero means end of file, so a range running past the end fails, with the bytes before it
        // already in data.
        if (r <= 0) return false;
        p += r;
        bytes -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

bool TempFile::map(std::uint64_t offset, std::size_t bytes, FileView& view) noexcept {
    if (fd_ < 0 || bytes == 0) return false;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets, so the mapping starts at the page holding offset. With
    // 4096-byte pages, offset 10000 gives base 8192 and lead 1808; 100 bytes then map a span of
    // 1908.
    const std::uint64_t base = offset / page * page;
    const std::size_t lead = static_cast<std::size_t>(offset - base);
    void* at = ::mmap(nullptr, lead + bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(base));
    if (at == MAP_FAILED) return false;
    view.unmap();
    view.base_ = at;
    view.span_ = lead + bytes;
    view.lead_ = lead;
    view.bytes_ = bytes;
    return true;
}

// Views already mapped stay usable, since a mapping holds its own reference to the file.
void TempFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace imgforge
