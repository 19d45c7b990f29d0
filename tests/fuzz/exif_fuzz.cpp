// Fuzzes the EXIF reader over a memory stream: opening, every handled tag, and the walk to
// the first few directories.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_exif.h"
#include "qeng_io.h"
#include "qeng_memory.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1 << 20)) return 0;
    std::vector<char> copy(data, data + size);
    QEngIO* io = QEngIO_Str(copy.data(), static_cast<intptr_t>(copy.size()));
    if (io == nullptr) return 0;
    for (int dir = 0; dir < 3; ++dir) {
        QEngEXIFReader* r = nullptr;
        // 1: an EXIF directory; -1: a TIFF header without one.
        const int opened = QEngEXIFOpen(&r, io);
        if (opened != 0 && dir == 0) fuzzreach::mark();
        if (opened == 1 || dir > 0) {
            if (dir > 0) QEngEXIFSetDirectory(r, dir);
            for (int tag : {33434, 33437, 36864, 36867, 36868, 37500, 37384, 40961, 37386})
                qeng_internal_free(QEngEXIFGetTag(r, tag));
        }
        QEngEXIFClose(r);
    }
    io->close(io);
    return 0;
}
