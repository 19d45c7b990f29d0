// Smart buffers inside the engine.
#pragma once

#include <cstdint>
#include <optional>

#include "qeng_sb.h"

namespace imgforge {

// Reads text as "%u" does (leading blanks, an optional '+', decimal digits); nothing for
// null, for text without digits, or for a value that does not fit 32 bits.
std::optional<intptr_t> parse_unsigned(const char* text);

}  // namespace imgforge
