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

// What read_small_file_checked found: the bytes, or why there are none, for the readers
// whose messages tell a file that does not open from one that opens and does not read (a
// folder opens, and only its read fails).
struct SmallFile {
    enum class Fault { none, open, read };
    Fault fault = Fault::none;
    std::string bytes;  // empty unless fault is none
};
SmallFile read_small_file_checked(const char* path, std::size_t cap = SIZE_MAX);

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

// The lines of a text in the pieces the engine's line reader (QEngIOGets) gives from a file,
// so that a text read whole reads as that file read line by line: carriage returns are
// dropped, a line of more than limit characters comes in pieces of limit, a piece ends at
// a zero byte as the C string it was read into does (hiding its line feed too), and a
// last line without a line feed comes only when it holds something.
class TextLines {
public:
    TextLines(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}
    // The next piece without its line feed in piece, and in ended whether a line feed shows
    // closing it (false on all pieces of a long line but its last); false at the end.
    bool next(std::string& piece, bool& ended);

private:
    std::string_view text_;
    std::size_t limit_;
    std::size_t at_ = 0;
};

}  // namespace imgforge
