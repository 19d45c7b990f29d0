// Fuzzes readct and readlw over a file in memory. The first byte picks the mode: bit 0
// readlw (named by its /proc path) instead of readct, bit 1 "noinvert:", bit 2 "nomask:"
// (readlw) and 3 lines a chunk. Every call must end in an error or a last chunk; files
// declaring more than 2^22 pixels are left unread. Seeds: make_simplefiles_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memfd_reader.h"

namespace {

// A size field as the readers read it (optional blanks, a sign, digits).
std::uint64_t field(const uint8_t* p) {
    int i = 0;
    while (i < 12 && p[i] == ' ') ++i;
    if (i < 12 && (p[i] == '+' || p[i] == '-')) ++i;
    std::uint64_t v = 0;
    for (; i < 12 && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 256 || size > (1u << 18)) return 0;
    const bool lw = data[0] & 1;
    const uint8_t* file = data + 1;
    // The parameter block: at 1024, or at 0 in the old CT layout.
    const bool full = lw || (file[80] == 'C' && file[81] == 'T');
    if (full && size < 1 + 2048) return 0;
    const uint8_t* p = file + (full ? 1024 : 0);
    if (field(p + 32) * field(p + 44) > (1u << 22)) return 0;
    static int lines = 3;
    std::vector<QEngWord> more;
    if (data[0] & 2) more.insert(more.end(), {QEngWord("noinvert:"), 0});
    if (data[0] & 4) {
        if (lw) more.insert(more.end(), {QEngWord("nomask:"), 0});
        more.insert(more.end(), {QEngWord("linesin:i"), QEngWord(&lines), 0});
    }
    if (lw)
        fuzzmemfd::run_reader("readlw", file, size - 1, more, "filename:s");
    else
        fuzzmemfd::run_reader("readct", file, size - 1, more);
    return 0;
}
