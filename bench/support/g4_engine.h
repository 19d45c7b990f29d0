// The engine's CCITT codec on a bilevel page, as the benchmarks that set it beside other
// Group 4 coders call it: the page coded whole through its drain callback, and a strip
// decoded whole.
#pragma once

#include <cstdint>
#include <vector>

#include "pages.h"

namespace benchsupport {

std::vector<std::uint8_t> engine_g4_encode(const BilevelPage& page);
std::vector<std::uint8_t> engine_g4_decode(const BilevelPage& page, const std::vector<std::uint8_t>& strip);

}  // namespace benchsupport
