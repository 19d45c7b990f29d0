// Fuzzes the LZW decoder in each dialect. The first byte picks the dialect (bits 0-1:
// TIFF, PDF EarlyChange 0, GIF blocked, GIF unblocked), the root code size for the GIF
// dialects (bits 2-4, 0 meaning 8) and the input step (bits 5-7); the rest is the code
// stream. Output is capped, so a stream that keeps producing cannot run long.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qeng_lzw.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int kind = data[0] & 3;
    const int root = kind >= 2 ? ((data[0] >> 2) & 7) : 8;
    const std::size_t step = std::size_t(1) << ((data[0] >> 5) * 2);  // 1 to 16384
    ++data, --size;
    struct Free {
        void operator()(LZWCodec* c) const { LZWFree(c); }
    };
    std::unique_ptr<LZWCodec, Free> c(
        LZWInit(0, root, nullptr, 0, nullptr, 0, kind == 2, kind == 0, kind >= 2));
    if (!c) return 0;
    constexpr std::size_t max_out = 1 << 20;
    std::vector<std::uint8_t> out(4093);
    std::vector<std::uint8_t> chunk;
    std::size_t fed = 0, produced = 0;
    for (int guard = 0; guard < 1 << 22; ++guard) {
        if (c->inputPosition == c->inputFill && !c->endOfInput) {
            const std::size_t n = std::min(step, size - fed);
            chunk.assign(data + fed, data + fed + n);  // exactly sized: overreads are caught
            fed += n;
            LZWUpdateInputBuffer(c.get(), chunk.data(), int(n), 0, int(n));
            if (fed == size) LZWAssertEndOfData(c.get());
        }
        LZWUpdateOutputBuffer(c.get(), out.data(), int(out.size()), 0, 0);
        const int ok = c->process(c.get());
        if (c->outputFill > 0) fuzzreach::mark();
        if (!ok || c->endOfData) break;
        produced += std::size_t(c->outputFill);
        if (produced > max_out) break;
    }
    return 0;
}
