// The user weight file reader (weightfile.h).
#include "ops/geometry/weightfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

namespace imgforge {
namespace weightfile {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A weight file of more than this is not a table of weights; reading stops there.
constexpr std::size_t max_file_bytes = std::size_t{1} << 20;

// An open file, closed on every way out of read.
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

Weights parse(std::string_view text, std::size_t keep) {
    Weights w;
    // Integers are parted by white space, so the text holds at most (size + 1) / 2: one
    // allocation, not one per doubling.
    w.values.reserve(std::min(keep, (text.size() + 1) / 2));
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && is_space(text[at])) ++at;
        if (at == text.size()) break;
        std::size_t digits = at;
        const bool negative = text[digits] == '-';
        if (text[digits] == '+' || text[digits] == '-') ++digits;
        std::size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == digits) break;  // not an integer: a scanf-style reader stops here
        long long v = 0;
        const auto r = std::from_chars(text.data() + digits, text.data() + end, v);
        if (r.ec != std::errc() || v > INT_MAX) v = negative ? LLONG_MIN : LLONG_MAX;
        else if (negative) v = -v;
        const int value = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
        if (value < 0 || value > max_weight) w.out_of_range = true;
        if (w.values.size() < keep) w.values.push_back(value);
        ++w.count;
        at = end;
    }
    return w;
}

std::optional<Weights> read(const char* path, std::size_t keep) {
    if (path == nullptr) return std::nullopt;
    const Descriptor file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    // A table is a few dozen bytes: it goes whole into the stack buffer, and the next read
    // finds the end. stdio's buffers, and a size from fstat, cost more than the parse; a
    // larger file moves to the heap, growing to the cap.
    char small[4096];
    std::string large;
    char* buffer = small;
    std::size_t capacity = sizeof small, got = 0;
    while (true) {
        if (got == capacity) {
            if (capacity == max_file_bytes) break;
            if (large.empty()) large.assign(small, got);
            large.resize(std::min(4 * capacity, max_file_bytes));
            buffer = large.data();
            capacity = large.size();
        }
        const ssize_t n = ::read(file.fd, buffer + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return parse(std::string_view(buffer, got), keep);
}

}  // namespace weightfile
}  // namespace imgforge
