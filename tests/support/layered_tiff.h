// Layered TIFF files (mixed raster content pages, TIFF-FX profile M and its relatives) written
// through our own layered TIFF writer, for tests that need them: no outside tool makes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipwstate.h"
#include "tfxpixr.h"
#include "tifffx.h"

namespace testsupport {

// One image of a page: its layer (1 background, 2 mask, 3 foreground; the first image of a
// page is layer 1 or 2), resolution in dots per inch, offset on the page in pixels of the
// first image's grid, and rows packed as a PNM file holds them: 1 bit a pixel with ink as 1,
// 8-bit grey, or 8-bit RGB triples.
struct LayerImage {
    std::uint32_t layer = 1, type = TFX_TYPE_GREY8, res = 200;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rows;
    std::uint32_t compression = TFX_COMP_NONE;  // a bilevel image in a layered class: G4
};

namespace layered_detail {

struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
};
inline size_t read(void* u, void* b, size_t n) { return std::fread(b, 1, n, static_cast<File*>(u)->f); }
inline size_t write(void* u, const void* b, size_t n) { return std::fwrite(b, 1, n, static_cast<File*>(u)->f); }
inline int64_t seek(void* u, int64_t at) {
    return std::fseek(static_cast<File*>(u)->f, long(at), SEEK_SET) == 0 ? at : -1;
}
inline int64_t seek_end(void* u) {
    std::FILE* f = static_cast<File*>(u)->f;
    return std::fseek(f, 0, SEEK_END) == 0 ? int64_t(std::ftell(f)) : -1;
}
inline int64_t tell(void* u) { return int64_t(std::ftell(static_cast<File*>(u)->f)); }

inline std::string failed(const std::string& what, TfxResult r) { return what + " gave " + std::to_string(r); }
inline bool bad(TfxResult r) { return r != 0 && r < 10000; }

// The image's rows as the raster core keeps them: one plane a channel, rows of whole 32-bit
// words with the first pixel in the high byte.
struct Planes {
    std::int32_t stride = 0;
    std::vector<std::uint8_t> data[3];
};
inline Planes planes_of(const LayerImage& im) {
    Planes p;
    const std::size_t channels = im.type == TFX_TYPE_RGB8 ? 3 : 1;
    const std::size_t row = im.type == TFX_TYPE_BILEVEL ? (im.width + 7) / 8 : im.width * channels;
    const std::size_t plane_row = im.type == TFX_TYPE_BILEVEL ? row : im.width;
    p.stride = std::int32_t((plane_row + 3) / 4 * 4);
    for (std::size_t c = 0; c < channels; ++c) {
        p.data[c].assign(std::size_t(p.stride) * im.height, 0);
        for (std::uint32_t y = 0; y < im.height; ++y) {
            std::uint8_t* out = p.data[c].data() + std::size_t(y) * std::size_t(p.stride);
            const std::uint8_t* in = im.rows.data() + y * row;
            if (channels == 1) std::memcpy(out, in, row);
            else
                for (std::uint32_t x = 0; x < im.width; ++x) out[x] = in[3 * x + c];
            pixrSwapWordBytes(out, std::size_t(p.stride), 1);
        }
    }
    return p;
}

}  // namespace layered_detail

// Writes the pages into path as a file of the class given (TFX_CLASS_FX_M for profile M).
// Returns "" or what failed. Widths and resolutions must be ones the class allows (a profile M
// first image at 200 dpi is 1728, 2048 or 2432 wide): the writer fits others, and an image
// made wider than its rows fails.
inline std::string write_layered_tiff(const std::string& path, const std::vector<std::vector<LayerImage>>& pages,
                                      std::uint8_t file_class = TFX_CLASS_FX_M) {
    namespace d = layered_detail;
    IPWState* ipw = nullptr;
    if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, 0, nullptr, nullptr, nullptr, &ipw) != 0)
        return "no raster state";
    struct State {
        IPWState* ipw;
        ~State() { ipwDestroyState(&ipw); }
    } state{ipw};
    // The library record lives as long as the files it serves, and the library never frees it.
    TfxLibrary* lib = nullptr;
    if (tfxCreateLibrary(nullptr, &lib) != 0 || tfxSetIPWState(lib, ipw) != 0) return "no TIFF library";
    struct Lib {
        TfxLibrary* lib;
        ~Lib() { std::free(lib); }
    } keep{lib};
    d::File out;
    out.f = std::fopen(path.c_str(), "w+b");
    if (out.f == nullptr) return "cannot write " + path;
    TfxWriteFile* file = nullptr;
    TfxResult r = tfxWriteOpen(lib, &out, 7, file_class, d::read, d::write, d::seek, d::seek_end, d::tell, &file);
    if (r != 0) return d::failed("tfxWriteOpen", r);
    std::string error;
    for (const std::vector<LayerImage>& images : pages) {
        TfxPage* page = nullptr;
        if ((r = tfxWriteAddPage(file, -1, &page)) != 0) {
            error = d::failed("tfxWriteAddPage", r);
            break;
        }
        for (const LayerImage& im : images) {
            const std::string name = "layer " + std::to_string(im.layer) + " image";
            TfxImage* image = nullptr;
            r = tfxWriteSetPageInfo(page, im.layer, im.type, im.x, im.y, im.res, im.res, im.width, im.height, 0, nullptr,
                                    &image);
            if (d::bad(r) || image == nullptr) {
                error = d::failed(name + ": tfxWriteSetPageInfo", r);
                break;
            }
            std::uint32_t compression = im.compression, quality = 0;
            std::uint32_t space = im.type == TFX_TYPE_RGB8    ? std::uint32_t(TFX_CS_RGB)
                                  : im.type == TFX_TYPE_GREY8 ? std::uint32_t(TFX_CS_BLACK_IS_ZERO)
                                                              : std::uint32_t(TFX_CS_WHITE_IS_ZERO);
            const std::uint32_t flags = im.type == TFX_TYPE_GREY8 ? TFX_BEGIN_BLACK_IS_ZERO : 0;
            r = tfxWriteBeginImage(image, flags, &compression, &quality, &space);
            if (d::bad(r)) {
                error = d::failed(name + ": tfxWriteBeginImage", r);
                break;
            }
            if (compression != im.compression) {
                error = name + ": the class takes compression " + std::to_string(compression);
                break;
            }
            const d::Planes p = d::planes_of(im);
            const std::uint8_t* channels[3] = {p.data[0].data(), p.data[1].empty() ? nullptr : p.data[1].data(),
                                               p.data[2].empty() ? nullptr : p.data[2].data()};
            std::uint32_t first = 0, taken = 0;
            if (d::bad(r = tfxWritePixr(image, channels, p.stride, &first, im.height, 0, &taken)) || taken != im.height) {
                error = d::failed(name + ": tfxWritePixr", r);
                break;
            }
            if ((r = tfxWriteEndImage(image)) != 0) {
                error = d::failed(name + ": tfxWriteEndImage", r);
                break;
            }
        }
        if (!error.empty()) break;
        if ((r = tfxWriteEndPage(page)) != 0) {
            error = d::failed("tfxWriteEndPage", r);
            break;
        }
    }
    r = tfxClose(file);
    if (error.empty() && r != 0) error = d::failed("tfxClose", r);
    return error;
}

}  // namespace testsupport
