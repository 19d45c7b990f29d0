// Fuzzes readpcx over a file in memory (named by its /proc path: the reader takes a file
// name only). The first byte picks the mode: bit 0 "rgb:", bit 1 "hints:", bit 2 a window
// from row 1 on. Every call must end in an error or a last chunk; files declaring more than
// 2^22 pixels or 2^24 bytes of rows are left unread. Seeds: make_readpcx_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memfd_reader.h"
#include "qeng_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 128 || size > (1u << 18)) return 0;
    const uint8_t* h = data + 1;
    const auto le16 = [&](size_t at) { return std::uint64_t(h[at] | h[at + 1] << 8); };
    const std::uint64_t w = le16(8) - le16(4) + 1, rows = le16(10) - le16(6) + 1;
    if (w * rows > (1u << 22) || le16(66) * h[65] * rows > (1u << 24)) return 0;
    static QEngWin win{1, 1, 4, 4};
    std::vector<QEngWord> more;
    if (data[0] & 1) more.insert(more.end(), {QEngWord("rgb:"), 0});
    if (data[0] & 2) more.insert(more.end(), {QEngWord("hints:"), 0});
    if (data[0] & 4) more.insert(more.end(), {QEngWord("window:wi"), QEngWord(&win), 0});
    fuzzmemfd::run_reader("readpcx", data + 1, size - 1, more, "file:s");
    return 0;
}
