// Fuzzes readgif over a file in memory (a memfd). The first byte picks a window: 0 none,
// else x = b % 8, y = b / 8 % 8, width 1 + b % 13, height 1 + b % 11. Every call must end
// in an error or a last chunk; files whose first image declares more than 2^22 pixels are left
// unread. Seeds: make_readpng_gif_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memfd_reader.h"

namespace {

// The size the first image descriptor declares, found as the reader finds it: past the
// header, the global table and the extensions' sub-blocks.
std::uint64_t declared_pixels(const uint8_t* p, size_t n) {
    const auto le16 = [&](size_t at) { return std::uint64_t(p[at] | p[at + 1] << 8); };
    if (n < 13) return 0;
    size_t i = 13 + ((p[10] & 0x80) ? 3u << ((p[10] & 7) + 1) : 0);
    while (i < n && p[i] == 0x21) {
        i += 2;
        while (i < n && p[i] != 0) i += 1 + p[i];
        ++i;
    }
    if (i + 9 > n || p[i] != 0x2C) return 0;
    return le16(i + 5) * le16(i + 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    if (declared_pixels(data + 1, size - 1) > (1u << 22)) return 0;
    const int b = data[0];
    QEngWin win{b % 8, b / 8 % 8, 1 + b % 13, 1 + b % 11};
    std::vector<QEngWord> more = {QEngWord("nocomment:"), 0};
    if (b != 0) more.insert(more.end(), {QEngWord("window:wi"), QEngWord(&win), 0});
    fuzzmemfd::run_reader("readgif", data + 1, size - 1, more);
    return 0;
}
