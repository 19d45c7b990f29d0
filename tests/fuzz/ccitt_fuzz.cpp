// Fuzz target of the CCITT G3/G4 decoder. Input: a 4-byte header (mode: bits 0-1 the
// coding, 0 Group 3 one-dimensional, 1 Group 3 two-dimensional, 2 and 3 Group 4; bit 2
// bit-reversed bytes; bits 3-7 the piece size - 1; then the width, low byte first, and the
// height - 1), then the coded stream. The stream is handed over in pieces between calls
// that suspend, as the ccitt operation does. Seeds: tests/fuzz/make_ccitt_seeds.py.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qeng_ccitt.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] { return setenv("QE_SILENT", "1", 0) == 0; }();
    (void)quiet;
    if (size < 4) return 0;
    const int mode = data[0];
    // Sizes are limited before anything is decoded: at most 4096 x 256 pixels.
    const int width = ((data[1] | data[2] << 8) & 0xFFF) + 1;
    const int height = data[3] + 1;
    const std::size_t piece = std::size_t(mode >> 3) + 1;
    const std::uint8_t* stream = data + 4;
    const std::size_t stream_size = size - 4;

    QEngCCITTFax f{};
    f.width = width;
    f.height = height;
    f.bitsPerSample = 1;
    f.rowBytes = (width + 7) / 8;
    f.flags = QENG_CCITT_DECODE | ((mode & 3) >= 2 ? QENG_CCITT_GROUP4 : QENG_CCITT_GROUP3);
    if ((mode & 3) == 1) f.groupOptions = QENG_CCITT_2D;
    if (QEngCCITTFaxInit(&f) != 1) return 0;
    f.fillOrder = mode & 4;
    std::vector<std::uint8_t> rows(std::size_t(f.rowBytes) * std::size_t(height));
    std::size_t next = 0;
    auto give = [&] {
        if (next >= stream_size) return false;
        const std::size_t n = stream_size - next < piece ? stream_size - next : piece;
        f.position = const_cast<std::uint8_t*>(stream + next);
        f.count = int(n);
        next += n;
        return true;
    };
    if (f.setupDecode(&f) == 1) {
        give();
        // Every round either finishes or takes another piece, so the rounds are bounded.
        while (f.preDecode(&f) != 1)
            if (!(f.flags & QENG_CCITT_SUSPENDED) || !give()) break;
        int done = 0;
        while (!(f.flags & QENG_CCITT_FAILED) && done < height) {
            const int got = f.decodeRows(&f, rows.data() + std::size_t(done) * f.rowBytes,
                                         (height - done) * f.rowBytes);
            if (got < 0 || got > height - done) std::abort();
            done += got;
            if (done == height) fuzzreach::mark();  // a whole page decoded
            if (done == height || !(f.flags & QENG_CCITT_SUSPENDED) || !give()) break;
        }
    }
    QEngCCITTClose(&f);
    return 0;
}
