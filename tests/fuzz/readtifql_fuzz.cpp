// Fuzzes readtifql: the input is a layered TIFF file in a memory file, read through its
// descriptor. Pages announcing more than 16 MiB of raster are left unread. Every call must
// end in an error or a last chunk. Seeds: make_tiff7_seeds.py.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    if (!fuzzengine::ready()) return 0;
    const int fd = memfd_create("readtifql_fuzz", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    QEngWord argv[] = {QEngWord("fid:i"), QEngWord(&fd), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName("readtifql", argv, &st) == 1) {
        fuzzreach::mark();
        const QEngHeaderStruct* h = st->outHeaders != nullptr ? st->outHeaders[0] : nullptr;
        if (h == nullptr) __builtin_trap();
        const std::uint64_t line = h->bytesPerLine[0];
        if (line <= (1u << 20) && h->dims[1] <= 65536 && line * h->dims[1] <= (16u << 20)) {
            for (int turn = 0;; ++turn) {
                if (turn > 200000) __builtin_trap();
                if (QEngCallProcess(st) != 1) break;
                if (st->outChunks[0]->flags & QENG_CHUNK_LAST) break;
            }
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    close(fd);
    return 0;
}
