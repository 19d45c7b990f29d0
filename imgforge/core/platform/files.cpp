// Small files read whole, and the tokenizer of their texts (files.h).
#include "core/platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace imgforge {
namespace {

// An open file, closed on every way out.
struct Descriptor {
    explicit Descriptor(int opened) : fd(opened) {}
    // A copy would close the same descriptor a second time, when the number may already belong to
    // another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    const int fd;
};

struct Head {
    SmallFile::Fault fault = SmallFile::Fault::none;
    // A view into the caller's buffer or into large, so it is good only while that storage lives
    // unchanged.
    std::string_view bytes;
};

Head read_head(const char* path, std::size_t cap, char* buffer, std::size_t size, std::string& large) {
    if (path == nullptr) return {SmallFile::Fault::open, {}};
    const Descriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return {SmallFile::Fault::open, {}};
    // A read that finds the end costs less than asking the size first; a file past the
    // caller's buffer moves to the heap, growing fourfold to the cap.
    char* at = buffer;
    std::size_t capacity = std::min(size, cap), got = 0;
    while (true) {
        if (got == capacity) {
            // Reaching the cap is a normal end: the rest of the file is left unread and no fault
            // is reported.
            if (capacity >= cap) break;
            // Only the first move to the heap copies by hand; later resizes keep the bytes already
            // read.
            if (at == buffer) large.assign(buffer, got);
            // With a 4096-byte buffer the steps are 4096, 16384, 65536; a cap of 10000 turns the
            // second into 10000. The floor of 4096 lets even an empty buffer grow. Resizing may
            // move the string, so the write pointer is fetched again after it.
            large.resize(std::min(std::max<std::size_t>(4 * capacity, 4096), cap));
            at = large.data();
            capacity = large.size();
        }
        const ssize_t n = ::read(file.fd, at + got, capacity - got);
        // A signal arrived before any byte was read, so the same read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {SmallFile::Fault::read, {}};
        if (n == 0) break;
        got += std::size_t(n);
    }
    return {SmallFile::Fault::none, std::string_view(at, got)};
}

}  // namespace

std::optional<std::string_view> read_file_head(const char* path, std::size_t cap, char* buffer, std::size_t size,
                                               std::string& large) {
    const Head head = read_head(path, cap, buffer, size, large);
    if (head.fault != SmallFile::Fault::none) return std::nullopt;
    return head.bytes;
}

SmallFile read_small_file_checked(const char* path, std::size_t cap) {
    char small[4096];
    std::string large;
    const Head head = read_head(path, cap, small, sizeof small, large);
    SmallFile file;
    file.fault = head.fault;
    if (head.fault != SmallFile::Fault::none) return file;
    // The head lies on the heap only if the file outgrew the stack buffer. The string is then as
    // long as its last growth, so a 5000-byte file is cut from 16384 back to 5000 before it is
    // moved out.
    if (head.bytes.data() == large.data()) {
        large.resize(head.bytes.size());
        file.bytes = std::move(large);
    } else {
        file.bytes.assign(head.bytes);
    }
    return file;
}

std::optional<std::string> read_small_file(const char* path, std::size_t cap) {
    SmallFile file = read_small_file_checked(path, cap);
    if (file.fault != SmallFile::Fault::none) return std::nullopt;
    return std::move(file.bytes);
}

void TextTokens::skip() {
    while (at_ < text_.size() && blank(text_[at_])) ++at_;
}

std::string_view TextTokens::next() {
    skip();
    const std::size_t first = at_;
    while (at_ < text_.size() && !blank(text_[at_])) ++at_;
    return text_.substr(first, at_ - first);
}

bool TextTokens::integer(long long& value) {
    skip();
    if (at_ >= text_.size()) return false;
    const char* first = text_.data() + at_;
    const char* last = text_.data() + text_.size();
    // from_chars takes a minus sign but not a plus.
    if (*first == '+') ++first;
    const auto got = std::from_chars(first, last, value);
    // The number must run to a blank or the end: "12x" is refused though value already holds 12,
    // and the position stays put so next() can still return the word.
    if (got.ec != std::errc{} || (got.ptr != last && !blank(*got.ptr))) return false;
    at_ = std::size_t(got.ptr - text_.data());
    return true;
}

bool TextTokens::at_end() {
    skip();
    return at_ >= text_.size();
}

// With a limit of 3, "abc\n" gives "abc" with ended false, then an empty piece with ended true.
bool TextLines::next(std::string& piece, bool& ended) {
    piece.clear();
    ended = false;
    bool any = false, cut = false;
    // The bytes past a zero byte count toward the limit, as the reader stored them.
    for (std::size_t stored = 0; stored < limit_ && at_ < text_.size();) {
        const char c = text_[at_++];
        if (c == '\r') continue;
        if (c == '\n') {
            ended = !cut;
            return true;
        }
        ++stored;
        any = true;
        cut = cut || c == '\0';
        if (!cut) piece.push_back(c);
    }
    return any;
}

}  // namespace imgforge
