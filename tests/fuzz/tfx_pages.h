// The TIFF-FX fuzz targets' walk over a file: the library with the input as a memory file,
// and every image of every layer of every page, so that each target says only what it
// does with an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../convpipe/iolib/tifffx/tfx_memfile.h"
#include "fuzz_reach.h"

namespace fuzztfx {

// Opens the input as a memory file of a fresh library and, when it opens, calls
// body(lib, file) (the input counts as reached), then closes the file; traps when the
// library still holds a block afterwards.
template <class Body>
void over_file(const std::uint8_t* data, std::size_t size, Body&& body) {
    TfxLibrary* lib = nullptr;
    if (tfxCreateLibrary(nullptr, &lib) != 0) return;
    tfxtest::MemFile mem;
    mem.bytes.assign(data, data + size);
    TfxReadFile* file = nullptr;
    if (mem.open(lib, &file) == 0) {
        fuzzreach::mark();
        body(lib, file);
        tfxClose(file);
    }
    if (lib->counters.bytesInUse != 0) __builtin_trap();  // a block the library kept
    std::free(lib);
}

// For each of the first max_pages of pages that opens: image(page, layer, index) for each
// image of each layer (max_images a layer at most), then page_done(page, annotations).
template <class Image, class PageDone>
void each_image(TfxReadFile* file, std::uint32_t pages, std::uint32_t max_pages, std::uint32_t max_images,
                Image&& image, PageDone&& page_done) {
    for (std::uint32_t pi = 0; pi < pages && pi < max_pages; ++pi) {
        const std::uint32_t* layers = nullptr;
        std::uint32_t layer_count = 0;
        std::uint16_t annotations = 0;
        TfxPage* page = nullptr;
        if (tfxReadGetPage(file, std::int32_t(pi), &layers, &layer_count, &annotations, &page) % 10000 != 0 || !page)
            continue;
        for (std::uint32_t l = 1; l <= layer_count; ++l)
            for (std::uint32_t q = 0; q < layers[l - 1] && q < max_images; ++q) image(page, l, q);
        page_done(page, annotations);
    }
}

template <class Image>
void each_image(TfxReadFile* file, std::uint32_t pages, std::uint32_t max_pages, std::uint32_t max_images,
                Image&& image) {
    each_image(file, pages, max_pages, max_images, image, [](TfxPage*, std::uint16_t) {});
}

// What tfxReadGetImageInfo tells of an image.
struct ImageInfo {
    std::int32_t x, y;
    std::uint32_t xres, yres, width, height, rows_per_strip, compression, type;
    std::uint8_t colour_map[768];
    TfxImage* image = nullptr;
};

// The image's info; a result of 0 or a multiple of 10000 is a success.
inline TfxResult image_info(TfxPage* page, std::uint32_t layer, std::uint32_t index, ImageInfo& i,
                            bool colour_map = true) {
    return tfxReadGetImageInfo(page, layer, index, &i.x, &i.y, &i.xres, &i.yres, &i.width, &i.height,
                               &i.rows_per_strip, &i.compression, &i.type, colour_map ? i.colour_map : nullptr,
                               &i.image);
}

}  // namespace fuzztfx
