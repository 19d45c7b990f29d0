// The row-pattern routine of the fill code: one row of a repeating pixel, packed as the
// engine lays samples out.
#pragma once

#include <cstdint>

namespace imgforge {

// Writes pixels x samples samples into row, cycling through values (one word a sample,
// each cut to the sample width): packed from the most significant bit for 1, 2 and 4 bits,
// a byte a sample for 8 bits, a 16-bit word in the machine's order for 16 bits. 1; 0 for
// another depth or a count below 1 (row untouched). row holds the packed row's bytes.
int fillPatternRow(int samples, int pixels, int bits, const std::uint32_t* values, unsigned char* row);

}  // namespace imgforge
