// Angle texts of the geometry operations ("angle:s"): read as decimal numbers without the
// user's locale, the whole text or nothing.
#pragma once

#include <charconv>
#include <cstring>
#include <system_error>

namespace imgforge {
namespace geometry {

// True with value set when the whole text is a decimal number (a leading '+' allowed).
inline bool angle_of(const char* text, double& value) {
    if (text == nullptr) return false;
    const char* first = text;
    const char* last = text + std::strlen(text);
    if (first != last && *first == '+') ++first;
    const auto r = std::from_chars(first, last, value);
    return r.ec == std::errc() && r.ptr == last;
}

}  // namespace geometry
}  // namespace imgforge
