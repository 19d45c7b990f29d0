// The page the flow benchmarks' graphs carry, and the checksum the flow tests' sink must
// report once the whole of it has passed.
#pragma once

#include <cstdint>

#include "../../tests/imgforge/flow/testops.h"
#include "pages.h"

namespace benchsupport {

inline const GreyPage& flow_page() { return a4_grey_page_300dpi(); }

inline flowtest::Sum flow_page_sum() {
    const GreyPage& p = flow_page();
    flowtest::Sum s;
    s.hash = flowtest::fnv1a(s.hash, p.pixels.data(), p.pixels.size());
    s.bytes = p.pixels.size();
    s.lines = std::uint64_t(p.height);
    return s;
}

}  // namespace benchsupport
