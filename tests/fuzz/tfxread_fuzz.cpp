// Fuzzes the pipeline's TIFF and TIFF-FX reader over its memory callbacks: the input is the
// file. Every page is opened, every image of every layer and sequence reported and read
// strip by strip (each strip also parsed as a segmented strip), every attached reduced
// image, annotation entry and shared-data entry fetched. Nothing is decoded, so no image
// size needs capping; every block the reader holds must come back by tfxClose.
// Seeds: tests/fixtures/mktiffx.py OUT --hostile, and files from tiffcp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../convpipe/iolib/tifffx/tfx_memfile.h"
#include "fuzz_reach.h"

namespace {

void read_strips(TfxImage* im) {
    if (tfxReadBeginImage(im, 0) != 0) return;
    std::uint8_t* buf = nullptr;
    std::uint32_t cap = 0;
    std::uint32_t row = 0;
    for (int s = 0; s < 4096; ++s) {
        std::uint32_t index, first, count, n = 0;
        if (tfxReadGetStripInfo(im, row, &index, &first, &count) != 0 || count == 0) break;
        if (tfxReadRawStrip(im, first, count, &buf, &cap, &n) == 0 && n) {
            std::uint16_t k;
            std::uint32_t* entries = nullptr;
            const std::uint8_t* payload;
            std::uint32_t len;
            if (tfxReadParseSegmentHeader(im, buf, n, &k, &entries, &payload, &len) == 0 && len)
                (void)payload[len - 1];
            tfxFree(im, entries);
        }
        if (first + count <= row) break;
        row = first + count;
    }
    tfxFree(im, buf);
    tfxReadEndImage(im);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    TfxLibrary* lib = nullptr;
    if (tfxCreateLibrary(nullptr, &lib) != 0) return 0;
    tfxtest::MemFile mem;
    mem.bytes.assign(data, data + size);
    TfxReadFile* file = nullptr;
    if (mem.open(lib, &file) == 0) {
        fuzzreach::mark();
        std::uint8_t g, s;
        std::uint16_t pages = 0;
        const TfxResult doc = tfxReadGetDocInfo(file, &g, &s, &pages);
        TfxFileType type;
        tfxReadGetFileType(file, &type);
        const bool doc_ok = doc == 0 || doc >= 10000;
        for (std::uint32_t pi = 0; doc_ok && pi < pages; ++pi) {
            const std::uint32_t* layers = nullptr;
            std::uint32_t layer_count = 0;
            std::uint16_t annotations = 0;
            TfxPage* page = nullptr;
            if (tfxReadGetPage(file, std::int32_t(pi), &layers, &layer_count, &annotations, &page) % 10000 != 0 || !page)
                continue;
            for (std::uint32_t l = 1; l <= layer_count; ++l)
                for (std::uint32_t q = 0; q < layers[l - 1] && q < 256; ++q) {
                    std::int32_t x, y;
                    std::uint32_t xr, yr, w, h, rps, comp, t;
                    std::uint8_t cmap[768];
                    TfxImage* im = nullptr;
                    if (tfxReadGetImageInfo(page, l, q, &x, &y, &xr, &yr, &w, &h, &rps, &comp, &t, cmap, &im) % 10000 != 0)
                        continue;
                    std::uint32_t cs;
                    tfxReadGetImageParam(im, &cs);
                    read_strips(im);
                    std::uint32_t attached = 0;
                    if (tfxReadGetAttachedCount(im, &attached) == 0)
                        for (std::uint32_t a = 0; a < attached; ++a) {
                            TfxImage* ai = nullptr;
                            if (tfxReadGetAttachedInfo(im, a, &x, &y, &xr, &yr, &w, &h, &rps, &comp, &ai) == 0)
                                read_strips(ai);
                        }
                }
            for (std::uint32_t k = 0; k < annotations; ++k) {
                std::uint16_t at;
                std::uint32_t values[5], len;
                if (tfxReadGetAnnotation(page, k, &at, values, &len) != 0) break;
                if (len && len <= size) {
                    void* b = std::malloc(len);
                    tfxReadGetAnnotationData(page, k, len, b);
                    std::free(b);
                }
            }
        }
        for (std::uint32_t e = 0; e < 64; ++e) {
            std::uint32_t off, len, r32;
            std::uint16_t kind, r16;
            if (tfxReadGetSharedEntry(file, e, &off, &len, &kind, &r16, &r32) != 0) break;
        }
        tfxClose(file);
    }
    if (lib->counters.bytesInUse != 0) __builtin_trap();  // a block the reader kept
    std::free(lib);
    return 0;
}
