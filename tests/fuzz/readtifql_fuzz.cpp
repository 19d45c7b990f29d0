// Fuzzes readtifql: the input is a layered TIFF file in a memory file, read through its
// descriptor. Pages announcing more than 16 MiB of raster are left unread. Every call must
// end in an error or a last chunk. Seeds: make_tiff7_seeds.py.
#include <cstddef>
#include <cstdint>

#include "qeng_hdrmgr.h"

#include "memfd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    fuzzmemfd::read_descriptor("readtifql", "fid:i", data, size, {}, [](const QEngHeaderStruct& h) {
        const std::uint64_t line = h.bytesPerLine[0];
        return line <= (1u << 20) && h.dims[1] <= 65536 && line * h.dims[1] <= (16u << 20);
    });
    return 0;
}
