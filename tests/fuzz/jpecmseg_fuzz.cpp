// Encoding-cost maps on arbitrary bytes: jpecmseg segments a map of the size the first
// bytes give, fed a few lines a call, to a page size from its arguments or from a "JpEcm"
// header section read from the input's tail, in bounded memory and time.
//   bytes 0-1, 2-3  map width and height, little-endian (1 to 512 each)
//   byte 4          bit 0 "noscale", bit 1 "dimensions" (bytes 5-8: page width and height
//                   less one, one byte pair each, little-endian); bits 4-6: lines a call - 1
//   then width x height map bytes, then header text that becomes the map's sections
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

// The page the plane would be scaled to is held small: scaling is not what is fuzzed.
constexpr int page_max = 1024;

QEHdr* sections(std::string text) {
    text = "[ID]\nformat: internal\n\n" + text + "\n[End]\n";
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    if (io == nullptr) return nullptr;
    QEHdr* h = nullptr;
    if (QEHdrRead(io, &h) != 1) h = nullptr;
    io->close(io);
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = setenv("QE_SILENT", "1", 0) == 0;
    (void)quiet;
    if (!fuzzengine::ready()) return 0;
    if (size < 9 || size > (1u << 20)) return 0;
    const int width = data[0] | data[1] << 8, height = data[2] | data[3] << 8;
    if (width < 1 || height < 1 || width > 512 || height > 512) return 0;
    const bool noscale = (data[4] & 1) != 0, dims = (data[4] & 2) != 0;
    const int step = ((data[4] >> 4) & 7) + 1;
    int page[2] = {(data[5] | data[6] << 8) % page_max + 1, (data[7] | data[8] << 8) % page_max + 1};
    const std::size_t map_bytes = std::size_t(width) * std::size_t(height);
    if (size < 9 + map_bytes) return 0;
    const std::uint8_t* map = data + 9;
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(width);
    h.dims[1] = std::uint32_t(height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.rest = sections(std::string(reinterpret_cast<const char*>(map + map_bytes), size - 9 - map_bytes));
    if (!noscale && !dims) {
        int p[2] = {0, 0}, n = 1;
        if (h.rest != nullptr) {
            QEHdrGetHeaderInts(h.rest, "JpEcm", "pixels", &p[0], &n);
            n = 1;
            QEHdrGetHeaderInts(h.rest, "JpEcm", "scanlines", &p[1], &n);
        }
        if (p[0] > page_max || p[1] > page_max) {
            QEHdrFree(h.rest);
            return 0;
        }
    }
    QEngHeaderStruct* list[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0};
    if (noscale) argv.insert(argv.end(), {reinterpret_cast<QEngWord>("noscale:"), 0});
    if (dims)
        argv.insert(argv.end(), {reinterpret_cast<QEngWord>("dimensions:ii"), reinterpret_cast<QEngWord>(&page[0]),
                                 reinterpret_cast<QEngWord>(&page[1]), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    const int r = QEngCallInitByName("jpecmseg", argv.data(), &st);
    if (r == 1) {
        fuzzreach::mark();
        std::vector<std::uint8_t> chunk;
        int fed = 0;
        // Every call gives rows or ends the plane; the bound only stops a runaway.
        for (int call = 0; call < 4 * (height + page_max) + 16; ++call) {
            const int n = std::min(step, height - fed);
            chunk.assign(map + std::size_t(fed) * std::size_t(width), map + std::size_t(fed + n) * std::size_t(width));
            if (QEngSetChunk(st->inChunks, 0, n > 0 ? chunk.data() : nullptr, n * width, n) != 1) break;
            QEngSetChunkFlags(st->inChunks, 0, fed + n == height && n > 0 ? QENG_CHUNK_LAST : 0);
            fed += n;
            if (QEngCallProcess(st) != 1) break;
            int flags = 0;
            QEngGetChunkFlags(st->outChunks, 0, &flags);
            if (flags & QENG_CHUNK_LAST) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
