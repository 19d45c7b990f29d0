// Internals of the CCITT G3/G4 codec shared with its tests: the code tables of ITU-T T.4
// and the rule that picks the K factor.
#pragma once

#include <cstdint>

#include "core/ccitt_codes.h"
#include "core/span.h"

namespace imgforge::ccitt {

// T.4 tables 2 and 3: terminating codes for runs 0 to 63, make-up codes for 64 to 1728
// (index run / 64 - 1), and the make-up codes 1792 to 2560 that both colours share.
span<const Code> white_terminating();
span<const Code> black_terminating();
span<const Code> white_makeup();
span<const Code> black_makeup();
span<const Code> extended_makeup();

// K of two-dimensional Group 3: 4 above 150 dots per inch, else 2 (T.4 4.2.1).
int k_factor(int resolution, int resolution_unit);

}  // namespace imgforge::ccitt
