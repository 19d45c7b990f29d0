// The endian operation: a whole-chunk operation on the plain state record, and its byte
// order helpers.
#pragma once

#include <cstddef>

#include "qeng_desc.h"
#include "qeng_layoutops.h"

namespace imgforge {

// Parses an endian word: 1 big-endian ("type1" or a prefix of "big-endian"), 0 little-endian
// ("type2" or a prefix of "little-endian"), ASCII case ignored; -1 for anything else.
int parse_endian(const char* word);

// Reverses the bytes of each unit-byte unit of n bytes (unit 2 or 4).
void swap_units(unsigned char* p, std::size_t n, unsigned unit);

}  // namespace imgforge
