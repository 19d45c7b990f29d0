// The engine's CCITT codec on a bilevel page, as the benchmarks that set it beside other
// Group 4 coders call it: the page coded whole through its drain callback, and a strip
// decoded whole or supplied to the decoder a few bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pages.h"

namespace benchsupport {

std::vector<std::uint8_t> engine_g4_encode(const BilevelPage& page);
// The page's rows from strip, given whole (step_bytes 0) or through the supply callback
// step_bytes a call.
std::vector<std::uint8_t> engine_g4_decode(const BilevelPage& page, const std::vector<std::uint8_t>& strip,
                                           std::size_t step_bytes = 0);

}  // namespace benchsupport
