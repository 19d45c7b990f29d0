// Printable-data templates: texts and 32-bit values packed into one printable text by a
// template of directives ("%s" a text in Base64, "%i" 8, "%h" 4 and "%c" 2 lowercase hex
// digits, "%%" a percent sign) and literal characters, and unpacked again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imgforge::pdata {

// One directive's value: the text for "%s", the number for the others.
struct Value {
    std::string text;
    std::uint32_t number = 0;
};

// The template filled with values in order. A text is Base64 (standard alphabet, "="
// padding) followed by "====" when its length is a multiple of 3, so that every encoded
// text ends in a group holding "=". Nothing for another directive or too few values.
std::optional<std::string> encode(std::string_view tmpl, const std::vector<Value>& values);

// Reads in by tmpl: literals must match, hex directives take exactly their digits (either
// case), "%s" takes groups of four up to the first whose fourth character is "=" and
// decodes them (at most max_text bytes). The number of characters read, or nothing on a
// mismatch.
std::optional<std::size_t> decode(std::string_view in, std::string_view tmpl,
                                  std::vector<Value>& values, std::size_t max_text);

}  // namespace imgforge::pdata
