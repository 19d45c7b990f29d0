// Fuzzes readbmp over a file in memory (a memfd, so the reader can seek). The first byte
// picks the mode: bit 0 "incore:" (rows in file order), bit 1 "rgb:", bit 2 "noflip:", bit 3
// "nounpack:". Every call must end in an error or a last chunk; files declaring more than
// 2^22 pixels are left unread. Seeds: make_readbmp_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memfd_reader.h"

namespace {

// Pixels the information header declares, read as the reader reads them.
std::uint64_t declared_pixels(const uint8_t* p, size_t n) {
    if (n < 26) return 0;
    const auto le16 = [&](size_t at) { return std::uint64_t(p[at] | p[at + 1] << 8); };
    const auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    if (le32(14) == 12) return le16(18) * le16(20);
    return le32(18) * le32(22);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    if (declared_pixels(data + 1, size - 1) > (1u << 22)) return 0;
    std::vector<QEngWord> more;
    const char* flags[] = {"incore:", "rgb:", "noflip:", "nounpack:"};
    for (int bit = 0; bit < 4; ++bit)
        if (data[0] & (1 << bit)) more.insert(more.end(), {QEngWord(flags[bit]), 0});
    fuzzmemfd::run_reader("readbmp", data + 1, size - 1, more);
    return 0;
}
