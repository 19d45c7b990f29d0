// Fuzzes the JPEG toolkit's reading side: the header reader, the decoder table set-up and
// the decoding of every block through the scan reader (restart markers, DC range). Images
// are capped at 4096 MCUs before any block is decoded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codecs/jpegtk.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace imgforge::jpegtk;
    if (size == 0) return 0;
    std::vector<std::uint8_t> copy(data, data + size);
    FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    if (!f) return 0;
    // One state for every input, cleared each time: a state is large, and a fresh one per
    // input makes the sanitizers' allocator the bulk of the run.
    static StatePtr s = new_state();
    if (!s) return 0;
    JPLIB_free_state(s.get());
    std::memset(s.get(), 0, sizeof(JPState));
    if (open_input(*s, f) == 0 && s->mcus <= 4096) {
        fuzzreach::mark();
        ScanReader reader(*s, s->restart_interval);
        std::vector<std::int16_t> blocks(std::size_t(s->mcu_blocks) * 64);
        std::vector<int> bits(std::size_t(s->mcu_blocks));
        for (int m = 0; m < s->mcus; ++m)
            if (reader.read_mcu(m, blocks.data(), bits.data()) < 0) break;
    }
    std::fclose(f);
    return 0;
}
