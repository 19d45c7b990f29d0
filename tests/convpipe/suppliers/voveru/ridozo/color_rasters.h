// Colour rasters for the colour family's tests: a cleared-frame three-channel raster, its
// pixels interleaved, filled from interleaved bytes, and the corpus colour page decoded by
// djpeg.
#pragma once

#include "pixr.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace rastertest {

// A three-channel 8-bit raster with a cleared frame, as pipeline pages are made.
inline Pixr* make_rgb(IPWState* st, int32_t w, int32_t h, int32_t model = 1) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateClearFrame(st, w, h, 8, 300 << 16, 150 << 16, 32, 3, model, nullptr, &r), 0);
    return r;
}

// The image pixels, channel values of each pixel together, row by row.
inline std::vector<unsigned char> interleaved(Pixr* rgb) {
    std::vector<unsigned char> v;
    const PixrBody& b = body(rgb, 0);
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x)
            for (int c = 0; c < 3; ++c) v.push_back(static_cast<unsigned char>(get(body(rgb, c), x, y)));
    return v;
}

inline void put_interleaved(Pixr* rgb, const std::vector<unsigned char>& v) {
    const PixrBody& b = body(rgb, 0);
    std::size_t i = 0;
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x)
            for (int c = 0; c < 3; ++c) put(body(rgb, c), x, y, v[i++]);
}

// Decodes a JPEG into a colour raster through djpeg's binary PPM; null when it fails.
inline Pixr* load_jpeg_page(IPWState* st, const std::filesystem::path& jpeg,
                            const testsupport::TempDir& dir) {
    const auto ppm = dir / "page.ppm";
    if (testsupport::run("djpeg -pnm -outfile " + ppm.string() + " " + jpeg.string()) != 0) return nullptr;
    const Pnm f = read_pnm(ppm);
    if (f.magic != "P6") return nullptr;
    Pixr* r = make_rgb(st, f.width, f.height);
    put_interleaved(r, f.data);
    return r;
}

// The corpus colour page, or null (with the reason in *why) when the corpus lacks it. A
// missing djpeg fails the test: it is the judge that decodes the page.
inline Pixr* corpus_colour_page(IPWState* st, const testsupport::TempDir& dir) {
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty() || !std::filesystem::exists(corpus / "1555.007.jpg")) return nullptr;
    EXPECT_TRUE(testsupport::have_tool("djpeg")) << testsupport::missing_judge("djpeg");
    Pixr* page = load_jpeg_page(st, corpus / "1555.007.jpg", dir);
    EXPECT_NE(page, nullptr);
    return page;
}

}  // namespace rastertest
