// Fuzzes readascii over a text in memory: every run must end in an error or after the
// scanlines its header announces; texts declaring more than 2^22 values are left unread.
// Seeds: make_readascii_seeds.sh.
#include <cstddef>
#include <cstdint>

#include "memfd_reader.h"

namespace {

// The product of the first line's numbers (width, height, part counts), 0 counted as 1.
std::uint64_t declared_values(const uint8_t* p, size_t n) {
    std::uint64_t product = 1;
    size_t at = 0;
    for (int k = 0; k < 5 && at < n && p[at] != '\n' && p[at] != '\r'; ++k) {
        while (at < n && (p[at] == ' ' || p[at] == '\t' || p[at] == '+' || p[at] == '-')) ++at;
        std::uint64_t v = 0;
        while (at < n && p[at] >= '0' && p[at] <= '9' && v < (1ull << 40)) v = v * 10 + (p[at++] - '0');
        product *= v == 0 ? 1 : v;
        if (product > (1ull << 40)) return product;
        if (at < n && !(p[at] == ' ' || p[at] == '\t')) break;
    }
    return product;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    if (declared_values(data, size) > (1u << 22)) return 0;
    int bits = size > 0 ? (data[size - 1] % 3 == 0 ? 8 : data[size - 1] % 3 == 1 ? 12 : 32) : 8;
    fuzzmemfd::run_reader("readascii", data, size, {QEngWord("bits:i"), QEngWord(&bits), 0}, "file:s");
    return 0;
}
