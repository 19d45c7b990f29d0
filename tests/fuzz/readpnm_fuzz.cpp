// Fuzzes readpnm over a file in memory. Every call must end in an error or a last chunk;
// files declaring more than 2^22 pixels are left unread. Seeds: make_readpnm_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memfd_reader.h"

namespace {

// Width times height as the header declares them (comments skipped), or 0. As the reader
// does, a byte 255 ends a number and a comment, and a comment ends at either line break.
std::uint64_t declared_pixels(const uint8_t* p, size_t n) {
    std::uint64_t v[2] = {0, 0};
    size_t at = 2;
    for (auto& x : v) {
        while (at < n && (p[at] == ' ' || p[at] == '\t' || p[at] == '\n' || p[at] == '\r' || p[at] == '#' ||
                          p[at] == '\v' || p[at] == '\f' || p[at] == 0xff)) {
            if (p[at] == '#')
                while (at < n && p[at] != '\n' && p[at] != '\r' && p[at] != 0xff) ++at;
            else
                ++at;
        }
        while (at < n && p[at] >= '0' && p[at] <= '9' && x < (1ull << 40)) x = x * 10 + (p[at++] - '0');
    }
    return v[0] * v[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    if (declared_pixels(data, size) > (1u << 22)) return 0;
    fuzzmemfd::run_reader("readpnm", data, size, {});
    return 0;
}
