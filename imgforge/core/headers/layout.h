// Image layout inside the engine: line sizes as optional results, and the ASCII
// case-blind comparison by which code names and specifiers are looked up.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qeng_layout.h"

namespace imgforge {

// Whether a and b are equal when ASCII letters are taken without case.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;

// Bytes of one separation's line, or nothing for a depth outside 1..64, negative pixels
// or a line above INT_MAX bytes.
std::optional<int> bytes_per_sep(int depth, std::int64_t pixels);

// The unit a line of this depth is a whole number of: 1, 2 or 4 bytes.
int line_unit_bytes(int depth);

}  // namespace imgforge
