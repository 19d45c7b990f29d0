// The exact classes of a bilevel page (8-connected components grouped byte for byte) and
// their writing through the token document's output operations: what the JBIG2 writers'
// and decoder's benchmarks code.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lib/jbig2/jbt/libjbig2/jb2tokout.h"
#include "pages.h"

namespace benchsupport {

// A page's exact classes, as the token document would hand them over.
struct ExactClasses {
    std::vector<std::vector<std::uint32_t>> bitmaps;
    std::vector<jb2TokSymbolEntry> section, single;
    std::vector<jb2TokInstance> stripe1, stripe2;
    int split = 0;
};

// Found by a plain flood fill; the stripes split at a row no component crosses, near the
// middle.
ExactClasses find_exact_classes(const WordPage& page);

// The dictionary stream and the page stream of the page in coding mode 1, 2 or 3: the
// section dictionary of the classes used more than once, page information, the page
// dictionary of single-use symbols, two stripes' text regions and end of page. Empty on
// failure.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> write_exact_classes(
    const WordPage& page, ExactClasses& classes, int mode);

}  // namespace benchsupport
