// Fuzzes the pipeline's TIFF and TIFF-FX reader over its memory callbacks: the input is the
// file. Every page is opened, every image of every layer and sequence reported and read
// strip by strip (each strip also parsed as a segmented strip), every attached reduced
// image, annotation entry and shared-data entry fetched. Nothing is decoded, so no image
// size needs capping; every block the reader holds must come back by tfxClose.
// Seeds: tests/fixtures/mktiffx.py OUT --hostile, and files from tiffcp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tfx_pages.h"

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
    fuzztfx::over_file(data, size, [size](TfxLibrary*, TfxReadFile* file) {
        std::uint8_t g, s;
        std::uint16_t pages = 0;
        const TfxResult doc = tfxReadGetDocInfo(file, &g, &s, &pages);
        TfxFileType type;
        tfxReadGetFileType(file, &type);
        const bool doc_ok = doc == 0 || doc >= 10000;
        auto image = [](TfxPage* page, std::uint32_t l, std::uint32_t q) {
            fuzztfx::ImageInfo i;
            if (fuzztfx::image_info(page, l, q, i) % 10000 != 0) return;
            TfxImage* im = i.image;
            std::uint32_t cs;
            tfxReadGetImageParam(im, &cs);
            read_strips(im);
            std::uint32_t attached = 0;
            if (tfxReadGetAttachedCount(im, &attached) == 0)
                for (std::uint32_t a = 0; a < attached; ++a) {
                    TfxImage* ai = nullptr;
                    if (tfxReadGetAttachedInfo(im, a, &i.x, &i.y, &i.xres, &i.yres, &i.width, &i.height,
                                               &i.rows_per_strip, &i.compression, &ai) == 0)
                        read_strips(ai);
                }
        };
        auto annotations = [size](TfxPage* page, std::uint16_t count) {
            for (std::uint32_t k = 0; k < count; ++k) {
                std::uint16_t at;
                std::uint32_t values[5], len;
                if (tfxReadGetAnnotation(page, k, &at, values, &len) != 0) break;
                if (len && len <= size) {
                    void* b = std::malloc(len);
                    tfxReadGetAnnotationData(page, k, len, b);
                    std::free(b);
                }
            }
        };
        fuzztfx::each_image(file, doc_ok ? pages : 0, 65536, 256, image, annotations);
        for (std::uint32_t e = 0; e < 64; ++e) {
            std::uint32_t off, len, r32;
            std::uint16_t kind, r16;
            if (tfxReadGetSharedEntry(file, e, &off, &len, &kind, &r16, &r32) != 0) break;
        }
    });
    return 0;
}
