// The user weight file reader (weightfile.h).
#include "ops/geometry/weightfile.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>

#include "core/platform/files.h"

namespace imgforge {
namespace weightfile {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A weight file of more than this is not a table of weights; reading stops there.
constexpr std::size_t max_file_bytes = std::size_t{1} << 20;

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
    // A table is a few dozen bytes: it goes whole into the stack buffer. stdio's buffers
    // cost more than the parse.
    char small[4096];
    std::string large;
    const auto text = read_file_head(path, max_file_bytes, small, sizeof small, large);
    if (!text) return std::nullopt;
    return parse(*text, keep);
}

}  // namespace weightfile
}  // namespace imgforge
