// Fuzzes readtifop: the input is a TIFF file, read through a descriptor of a memory file.
// Images announcing more than 1 MiB a line or 65536 lines are left unread. Every call must
// end in an error or a last chunk. Seeds: make_readers_seeds.sh.
#include <cstddef>
#include <cstdint>

#include "qeng_hdrmgr.h"

#include "memfd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    fuzzmemfd::read_descriptor("readtifop", "fd:i", data, size, {}, [](const QEngHeaderStruct& h) {
        std::uint64_t line = 0;
        for (int p = 0; p < QENG_HDR_MAX_PARTS; ++p) line += h.bytesPerLine[p];
        return line <= (1u << 20) && h.dims[1] <= 65536 && line * h.dims[1] <= (64u << 20);
    });
    return 0;
}
