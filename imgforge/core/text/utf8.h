// UTF-8 and UTF-16 inside the engine: the one decoder every engine text goes through, and
// the conversions that the platform calls (file names, environment) use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace imgforge {

// One decoded character: its code point and byte length. length 0 means invalid.
struct Utf8Char {
    std::uint32_t code_point = 0;
    std::size_t length = 0;
};

// Decodes the character at the start of text, reading at most avail bytes. A valid
// character is the shortest form of a Unicode scalar value (no surrogates, nothing above
// U+10FFFF); anything else, and a character cut by avail, gives length 0.
Utf8Char decode_utf8(const unsigned char* text, std::size_t avail);

// Appends the shortest UTF-8 form of a scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);

// Whole-text conversions; nothing when the input is invalid. UTF-16 input may begin with
// a byte-order mark (0xFFFE: the rest is byte-swapped); the output never has one.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace imgforge
