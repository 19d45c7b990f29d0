// Fuzzes readraw over an internal header ("mod:") and readbin over a binary file, each in
// memory (readbin names it by its /proc path). The first byte picks the mode: bit 0 readbin,
// bit 1 (readraw) three lines a chunk, bit 2 (readraw) "skipbytes:" 3. Every call must end
// in an error or a last chunk; headers holding a number past 2^16 before their "[End]" are
// left unread, so no size asks for more than a small image. Seeds: make_simplefiles_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "memfd_reader.h"

namespace {

// True when the text before "[End]" (or the end of the data) holds a number above 2^16.
bool declares_much(const uint8_t* p, size_t n) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i + 5 <= n && std::memcmp(p + i, "[End]", 5) == 0) return false;
        if (p[i] >= '0' && p[i] <= '9') {
            v = v * 10 + (p[i] - '0');
            if (v > (1u << 16)) return true;
        } else {
            v = 0;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    if (data[0] & 1) {
        fuzzmemfd::run_reader("readbin", data + 1, size - 1, {}, "read:s");
        return 0;
    }
    if (declares_much(data + 1, size - 1)) return 0;
    static int lines = 3, skip = 3;
    std::vector<QEngWord> more = {QEngWord("mod:"), 0};
    if (data[0] & 2) more.insert(more.end(), {QEngWord("linesin:i"), QEngWord(&lines), 0});
    if (data[0] & 4) more.insert(more.end(), {QEngWord("skipbytes:i"), QEngWord(&skip), 0});
    fuzzmemfd::run_reader("readraw", data + 1, size - 1, more, "fid:i");
    return 0;
}
