// The colour page of the raster colour benchmarks: the corpus colour scan (1555.007) as
// decoded by libjpeg, or, without the corpus, the grey A4 page tinted differently in each
// channel; as interleaved bytes, as a framed three-channel raster, as a Leptonica PIX and as
// a libvips image.
#pragma once

#include "corpus_jpeg.h"
#include "ipw_bench.h"
#include "pages.h"
#include "pixr.h"

#include <leptonica/allheaders.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchsupport {

struct RgbPage {
    std::string name;
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // interleaved
    double mpixels() const { return double(width) * height / 1e6; }
    std::uint8_t at(int x, int y, int c) const {
        return rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3 + std::size_t(c)];
    }
};

inline const RgbPage& colour_page() {
    static const RgbPage page = [] {
        RgbPage p;
        const testsupport::JpegPage jpeg = testsupport::read_corpus_jpeg("1555.007.jpg");
        if (jpeg.channels == 3) {
            p.name = "1555.007";
            p.width = jpeg.width;
            p.height = jpeg.height;
            p.rgb = jpeg.pixels;
            return p;
        }
        const auto& grey = a4_grey_page_300dpi();
        p.name = "a4_tinted";
        p.width = grey.width;
        p.height = grey.height;
        for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
            const unsigned v = grey.pixels[i];
            p.rgb.insert(p.rgb.end(), {std::uint8_t(v), std::uint8_t(v * 7 / 8), std::uint8_t(255 - v / 2)});
        }
        return p;
    }();
    return page;
}

// The first image byte of row y of a framed 8-bit raster (pixel x is byte x ^ 3).
inline std::uint8_t* image_row8(const PixrBody& b, int y) {
    return b.framedOrigin + std::int64_t(y + 32) * b.stride + 32;
}

// The page as a framed three-channel raster of colour model 1 (300 dpi), made once.
inline Pixr* colour_page_raster() {
    static Pixr* r = [] {
        const RgbPage& p = colour_page();
        Pixr* out = nullptr;
        if (pixrCreateClearFrame(ipw_state(), p.width, p.height, 8, 300 << 16, 300 << 16, 32, 3, 1,
                                 nullptr, &out))
            std::abort();
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < p.height; ++y) {
                std::uint8_t* row = image_row8(out->u.channels[c]->u.body, y);
                for (int x = 0; x < p.width; ++x) row[x ^ 3] = p.at(x, y, c);
            }
        return out;
    }();
    return r;
}

// The page as a 32-bit PIX, made once.
inline PIX* colour_page_pix() {
    static PIX* pix = [] {
        const RgbPage& p = colour_page();
        PIX* out = pixCreate(p.width, p.height, 32);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) pixSetRGBPixel(out, x, y, p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2));
        return out;
    }();
    return pix;
}

// The page as an sRGB libvips image over its bytes, made once; libvips is started with one
// thread and no operation cache, so that every call computes.
inline VipsImage* colour_page_vips() {
    static VipsImage* im = [] {
        if (VIPS_INIT("colour_page")) std::abort();
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        const RgbPage& p = colour_page();
        VipsImage* raw = vips_image_new_from_memory(p.rgb.data(), p.rgb.size(), p.width, p.height, 3,
                                                    VIPS_FORMAT_UCHAR);
        VipsImage* out = nullptr;
        if (!raw || vips_copy(raw, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) std::abort();
        g_object_unref(raw);
        return out;
    }();
    return im;
}

}  // namespace benchsupport
