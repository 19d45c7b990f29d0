// Fuzzes readint in both forms. The first byte picks the form (bit 0: directory) and the
// lines per chunk (the other bits, 0 meaning the default). Stream form: the rest is the file,
// read through a file handle. Directory form: the rest is a list of files, each one byte
// naming it from a fixed table, three bytes of length (little-endian) and its bytes, written
// into a scratch directory. Images announcing more than 1 MiB a line or 65536 lines are
// left unread. Every call must end in an error or a last chunk.
// Seeds: make_readint_seeds.py.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "memfd_reader.h"
#include "scratch.h"

namespace {

const char* const names[] = {"header", "y.int", "r.int", "g.int", "b.int", "c.int", "m.int", "k.int",
                             "e.int", "s.int", "0.int", "1.int", "mask0.int", "omega0.int", "l.int", "a.int"};

// The total bytes of a line the header announces, over every part entry.
std::uint64_t announced_line(const QEngHeaderStruct& h) {
    std::uint64_t n = 0;
    for (int p = 0; p < QENG_HDR_MAX_PARTS; ++p) n += h.bytesPerLine[p];
    return n;
}

// Each call delivers at least one line or ends the image, bounded by the lines announced
// and the bytes present.
bool fits(const QEngHeaderStruct& h) { return announced_line(h) <= (1u << 20) && h.dims[1] <= 65536; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    if (!fuzzengine::ready()) return 0;
    int lines = data[0] >> 1;
    const bool dir = (data[0] & 1) != 0;
    ++data;
    --size;
    if (!dir) {
        fuzzmemfd::read_descriptor("readint", "fid:i", data, size, {QEngWord("linesin:i"), QEngWord(&lines), 0}, fits);
        return 0;
    }
    static const fuzzscratch::Folder scratch("/tmp/readint_fuzz_XXXXXX");
    const std::string& folder = scratch.path;
    if (folder.empty()) return 0;
    std::error_code ec;
    for (const char* n : names) std::filesystem::remove(folder + "/" + n, ec);
    std::size_t at = 0;
    while (at + 4 <= size) {
        const char* name = names[data[at] % (sizeof names / sizeof names[0])];
        const std::size_t len = data[at + 1] | (std::size_t(data[at + 2]) << 8) | (std::size_t(data[at + 3]) << 16);
        at += 4;
        const std::size_t n = len < size - at ? len : size - at;
        if (FILE* f = std::fopen((folder + "/" + name).c_str(), "wb")) {
            if (n > 0) std::fwrite(data + at, 1, n, f);
            std::fclose(f);
        }
        at += n;
    }
    QEngWord argv[] = {QEngWord("dir:s"), QEngWord(folder.c_str()), 0, QEngWord("linesin:i"), QEngWord(&lines), 0,
                       QENG_ARGV_END};
    fuzzmemfd::read_checked("readint", argv, fits);
    return 0;
}
