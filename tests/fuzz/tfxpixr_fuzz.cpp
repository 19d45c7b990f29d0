// Fuzzes strip decoding into page rasters: the input is a TIFF or TIFF-FX file, and every
// strip of every image of every page is decoded into a raster of the image's size (capped
// at 4096 x 4096 pixels), as the pipeline's TIFF source does. Every block the library
// holds must come back by tfxClose.
// Seeds: the reader's fixtures (copied from seeds/tfxread) and small pages of each strip
// coding: a 37 x 20 bilevel pattern written by tifffile and recoded by tiffcp (g3_2d:
// -c g3:2d -r 7; g4_strips: -c g4 -r 7; g3_fill2: -f lsb2msb -c g3:1d; none: -c none -r 5),
// a WhiteIsZero grey page (grey.tif) and a 9 x 8 ITULab page (itulab.tif) from tifffile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "raster_state.h"
#include "tfx_pages.h"
#include "ipwstate.h"
#include "tfxpixr.h"

namespace {

constexpr std::uint32_t max_side = 4096;

void decode_image(IPWState* st, TfxImage* im, std::uint32_t width, std::uint32_t height,
                  std::uint32_t compression, std::uint32_t type) {
    if (width == 0 || height == 0 || width > max_side || height > max_side) return;
    const std::int32_t depth = type == 1 || type == 8 ? 1 : (type == 2 || type == 4 || type == 6 || type == 9) ? 4 : 8;
    const std::int32_t channels = type == 6 || type == 7 ? 3 : 1;
    Pixr* raster = nullptr;
    if (pixrCreateClearFrame(st, std::int32_t(width), std::int32_t(height), depth, 300 << 16, 300 << 16, 32,
                             channels, channels == 3 ? 1 : 4, nullptr, &raster) != 0)
        return;
    const std::uint32_t flags = type == 1 ? 0 : TFX_DECODE_GREY_SENSE;
    if (tfxReadBeginImage(im, 0) == 0) {
        std::uint8_t* buf = nullptr;
        std::uint32_t cap = 0, row = 0, done = 0;
        for (int s = 0; s < 4096 && row < height; ++s) {
            std::uint32_t index, first, count, n = 0;
            if (tfxReadGetStripInfo(im, row, &index, &first, &count) != 0 || count == 0) break;
            if (tfxReadRawStrip(im, first, count, &buf, &cap, &n) == 0 && buf)
                tfxReadPagePixr(st, im, compression, type, flags, buf, n, first, width, count, raster, &done);
            if (first + count <= row) break;
            row = first + count;
        }
        tfxFree(im, buf);
        tfxReadEndImage(im);
    }
    pixrDestroy(st, &raster);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    IPWState* st = fuzzraster::new_state();
    if (st == nullptr) return 0;
    fuzztfx::over_file(data, size, [st](TfxLibrary*, TfxReadFile* file) {
        std::uint8_t g, s;
        std::uint16_t pages = 0;
        const TfxResult doc = tfxReadGetDocInfo(file, &g, &s, &pages);
        fuzztfx::each_image(file, doc == 0 || doc >= 10000 ? pages : 0, 16, 16,
                            [st](TfxPage* page, std::uint32_t l, std::uint32_t q) {
                                fuzztfx::ImageInfo i;
                                if (fuzztfx::image_info(page, l, q, i) % 10000 == 0)
                                    decode_image(st, i.image, i.width, i.height, i.compression, i.type);
                            });
    });
    ipwDestroyState(&st);
    return 0;
}
