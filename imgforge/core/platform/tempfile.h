// Scratch files of the engine's operations: a temporary file that is gone from its folder
// as soon as it is open, so nothing outlives the descriptor, and read-write views of one
// of its slices. tempfile.cpp is the only file that maps or unlinks such files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgforge {

// A shared, writable mapping of one slice of a file; unmapped when it goes.
class FileView {
public:
    FileView() noexcept = default;
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    FileView(FileView&& other) noexcept { take(other); }
    FileView& operator=(FileView&& other) noexcept;
    ~FileView() { unmap(); }

    unsigned char* data() const noexcept { return static_cast<unsigned char*>(base_) + lead_; }
    std::size_t bytes() const noexcept { return bytes_; }
    explicit operator bool() const noexcept { return base_ != nullptr; }
    // False when the system refuses to unmap (the view is dropped all the same).
    bool unmap() noexcept;

private:
    friend class TempFile;
    void take(FileView& other) noexcept;
    void* base_ = nullptr;    // page-aligned start of the mapping
    std::size_t span_ = 0;    // mapped bytes from base_
    std::size_t lead_ = 0;    // bytes before the slice's first byte
    std::size_t bytes_ = 0;
};

// A temporary file made through QEngMktemp(label) and unlinked at once: only its
// descriptor keeps it, and closing it (or the process ending) removes it.
class TempFile {
public:
    TempFile() noexcept = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { close(); }

    // Makes and opens the file; false (nothing open) when no folder is usable or the file
    // cannot be opened, errno then ENOMEM exactly when memory ran out. The engine allocates
    // the name for the moment of the call.
    bool open(const char* label) noexcept;
    bool is_open() const noexcept { return fd_ >= 0; }
    // Writes or reads exactly bytes at offset; false on a short or failed transfer.
    bool write_at(const void* data, std::size_t bytes, std::uint64_t offset) noexcept;
    bool read_at(void* data, std::size_t bytes, std::uint64_t offset) noexcept;
    // A shared read-write view of [offset, offset + bytes), which must lie in the file;
    // false (view untouched) when the system refuses.
    bool map(std::uint64_t offset, std::size_t bytes, FileView& view) noexcept;
    void close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace imgforge
