// Fuzzes readjpgop over a JPEG stream in memory ("image:vi"). The first byte picks the mode:
// bit 0 "compressed:", bits 1-2 the reduction (1, 2, 4, 8) when decoding. Every call must
// end in an error or a last chunk; streams declaring more than 2^24 pixels are left unread.
// Seeds: make_readers_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

// Pixels the stream's first frame header declares (0 when none is found). libjpeg keeps a
// progressive image's coefficients whole, so a few hundred bytes can ask for gigabytes.
std::uint64_t declared_pixels(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 8 < n; ++i) {
        if (p[i] != 0xFF) continue;
        const uint8_t m = p[i + 1];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return std::uint64_t((p[i + 5] << 8) | p[i + 6]) * std::uint64_t((p[i + 7] << 8) | p[i + 8]);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    // Images beyond 2^24 pixels are left unread, as the other readers' targets do.
    if (declared_pixels(data + 1, size - 1) > (1u << 24)) return 0;
    if (!fuzzengine::ready()) return 0;
    const bool compressed = (data[0] & 1) != 0;
    int reduce = 1 << ((data[0] >> 1) & 3);
    std::vector<char> image(data + 1, data + size);
    int length = int(image.size());
    std::vector<QEngWord> argv = {QEngWord("image:vi"), QEngWord(image.data()), QEngWord(&length), 0};
    if (compressed) {
        argv.insert(argv.end(), {QEngWord("compressed:"), 0});
    } else {
        argv.insert(argv.end(), {QEngWord("reduce:i"), QEngWord(&reduce), 0});
    }
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("readjpgop", argv.data(), &st) == 1) {
        fuzzreach::mark();
        for (int turn = 0;; ++turn) {
            if (turn > 200000) __builtin_trap();
            if (QEngCallProcess(st) != 1) break;
            if (st->outChunks[0]->flags & QENG_CHUNK_LAST) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
