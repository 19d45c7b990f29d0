// Fuzzes the row-differential decoder. The first two bytes give the row length (1 to
// 256) and the row count (1 to 256); the rest is the code stream, fed in steps of 7.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qeng_rowdiff.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int row_bytes = data[0] + 1, rows = data[1] + 1;
    data += 2, size -= 2;
    struct Free {
        void operator()(QLZCodec* c) const { QEngQLZFree(c); }
    };
    std::unique_ptr<QLZCodec, Free> c(QEngQLZInit(0, nullptr, 0, nullptr, 0, 0, rows, row_bytes));
    if (!c) return 0;
    std::vector<std::uint8_t> out(std::size_t(row_bytes) * 3);
    std::vector<std::uint8_t> chunk;
    std::size_t fed = 0;
    for (int guard = 0; guard < 1 << 20; ++guard) {
        if (c->inputPosition == c->inputFill && !c->endOfInput) {
            const std::size_t n = std::min<std::size_t>(7, size - fed);
            chunk.assign(data + fed, data + fed + n);
            fed += n;
            QEngQLZUpdateInputBuffer(c.get(), chunk.data(), int(n), 0, int(n));
            if (fed == size) QEngQLZAssertEndOfData(c.get());
        }
        QEngQLZUpdateOutputBuffer(c.get(), out.data(), int(out.size()), 0, 0);
        const int ok = QEngQLZProcess(c.get());
        if (c->outputFill > 0) fuzzreach::mark();
        if (ok == 0 || c->endOfData) break;
    }
    return 0;
}
