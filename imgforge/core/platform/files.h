// Small files read whole straight through the system, with no stdio buffer and no size
// asked first: for tables the operations read at each set-up. And the tokenizer their
// texts are read with: blank-separated words and integers, as the C locale reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace imgforge {

// The first bytes of the file at path, up to cap, read to its end (pipes included): in
// buffer while they fit its size bytes, else in large. Empty when the file cannot be
// opened or read.
std::optional<std::string_view> read_file_head(const char* path, std::size_t cap, char* buffer, std::size_t size,
                                               std::string& large);

// The first bytes of the file at path, up to cap (SIZE_MAX: all of it), read to its end as
// read_file_head reads them. Empty when the file cannot be opened or read.
std::optional<std::string> read_small_file(const char* path, std::size_t cap = SIZE_MAX);

// The blank-separated words of a text (blanks as isspace has them in the C locale).
class TextTokens {
public:
    explicit TextTokens(std::string_view text) : text_(text) {}
    // The next word, empty at the end.
    std::string_view next();
    // The next word as a decimal integer (an optional sign, digits, nothing else), consumed
    // only when it is one; false at the end or on anything else.
    bool integer(long long& value);
    // True when only blanks are left.
    bool at_end();

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

private:
    void skip();
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace imgforge
