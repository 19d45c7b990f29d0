// Small files read whole, and the tokenizer of their texts (files.h).
#include "core/platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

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

std::optional<std::string> read_small_file(const char* path, std::size_t cap) {
    char small[4096];
    std::string large;
    const auto text = read_file_head(path, cap, small, sizeof small, large);
    if (!text) return std::nullopt;
    if (text->data() == large.data()) {
        large.resize(text->size());
        return large;
    }
    return std::string(*text);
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
    if (got.ec != std::errc{} || (got.ptr != last && !blank(*got.ptr))) return false;
    at_ = std::size_t(got.ptr - text_.data());
    return true;
}

bool TextTokens::at_end() {
    skip();
    return at_ >= text_.size();
}

}  // namespace imgforge
