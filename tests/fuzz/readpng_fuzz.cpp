// Fuzzes readpng over a file in memory (a memfd). The first byte picks a window: 0 none,
// else x = b % 8, y = b / 8 % 8, width 1 + b % 13, height 1 + b % 11. Every call must end
// in an error or a last chunk; files whose IHDR declares more than 2^22 pixels are left
// unread. Seeds: make_readpng_gif_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memfd_reader.h"

namespace {

std::uint64_t declared_pixels(const uint8_t* p, size_t n) {
    if (n < 24) return 0;
    const auto be32 = [&](size_t at) {
        return std::uint64_t(p[at]) << 24 | std::uint64_t(p[at + 1]) << 16 | std::uint64_t(p[at + 2]) << 8 | p[at + 3];
    };
    return be32(16) * be32(20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    if (declared_pixels(data + 1, size - 1) > (1u << 22)) return 0;
    const int b = data[0];
    QEngWin win{b % 8, b / 8 % 8, 1 + b % 13, 1 + b % 11};
    std::vector<QEngWord> more = {};
    if (b != 0) more.insert(more.end(), {QEngWord("window:wi"), QEngWord(&win), 0});
    fuzzmemfd::run_reader("readpng", data + 1, size - 1, more);
    return 0;
}
