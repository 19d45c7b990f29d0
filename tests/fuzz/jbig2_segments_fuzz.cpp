// Fuzzes the JBIG2 segment reader and region decoders: the input is an embedded segment
// stream, read segment by segment, and every generic, halftone and refinement region is
// decoded and drawn onto its page. The library's allocator is capped at 256 MB, so a
// hostile size must come back as a code; a block still held after the state is cleaned
// up is a leak and ends the run. Streams whose declared bitmaps (regions, pattern
// dictionaries, halftone grids) add up to more than 2^18 pixels are passed over before
// reading, and regions above that are read but not drawn: the library accepts bitmaps up
// to 2^30 pixels, which decode correctly but for seconds, and the replay runs thousands of
// cuts and flips of each seed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../imgforge/lib/jbig2/jbt/jb2_page_kit.h"
#include "capped_alloc.h"
#include "jbig2_declared.h"
#include "fuzz_reach.h"

namespace {

using namespace cappedalloc;

using namespace jb2work;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JbtAllocOps ops = cappedalloc::ops();
    JbtState* st = nullptr;
    if (Jbt_initJbtState(&st, &ops, nullptr, nullptr, nullptr, 0, 0) != 0) return 0;
    if (declared_pixels(data, size, st) > work_pixels) {
        Jbt_cleanupJbtState(&st);
        return 0;
    }
    {
        jb2kit::Page page(st);
        (void)page.read(data, size, work_pixels);
        if (page.segments > 0) fuzzreach::mark();
    }
    Jbt_cleanupJbtState(&st);
    cappedalloc::expect_none_held();
    return 0;
}
