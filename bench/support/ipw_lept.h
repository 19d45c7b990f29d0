// Raster benchmarks beside Leptonica: pixel access to framed rasters, a framed copy of the
// 8-bit A4 page, and the raster as a PIX and back for checking a result before timing.
#pragma once

#include "ipw_bench.h"
#include "pages.h"
#include "pixr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace benchsupport {

// The first image word of row y of a framed raster of any depth.
inline uint32_t* image_row(const PixrBody& b, int y) {
    return reinterpret_cast<uint32_t*>(b.framedOrigin + int64_t(y + 32) * b.stride + 4 * b.depth);
}

inline unsigned pixel(const PixrBody& b, int x, int y) {
    const int64_t bit = int64_t(x) * b.depth;
    return image_row(b, y)[bit / 32] >> (32 - b.depth - bit % 32) & ((1u << b.depth) - 1u);
}

// A named page as a framed raster.
struct FramedPage {
    std::string name;
    Pixr* raster = nullptr;
};

// The 300 dpi A4 text page and the bilevel sample scans as framed rasters, built once.
inline const std::vector<FramedPage>& framed_bilevel_pages() {
    static const std::vector<FramedPage> pages = [] {
        std::vector<FramedPage> out{{a4_text_page_300dpi().name, framed_bilevel(a4_text_page_300dpi())}};
        for (const auto& p : sample_scan_pages()) out.push_back({p.name, framed_bilevel(p)});
        return out;
    }();
    return pages;
}

// The 8-bit A4 page as a framed raster, built once.
inline Pixr* framed_grey_page() {
    static Pixr* r = [] {
        const auto& g = a4_grey_page_300dpi();
        Pixr* p = nullptr;
        if (pixrCreate(ipw_state(), g.width, g.height, 8, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &p))
            std::abort();
        for (int y = 0; y < g.height; ++y) {
            uint32_t* row = image_row(p->u.body, y);
            for (int x = 0; x < g.width; ++x)
                row[x / 4] |= uint32_t(g.pixels[std::size_t(y) * std::size_t(g.width) + std::size_t(x)])
                              << (24 - 8 * (x % 4));
        }
        return p;
    }();
    return r;
}

#ifdef HAVE_LEPTONICA
struct PixDeleter {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// A one-channel raster as a PIX of its depth (both keep the first pixel in the most
// significant bits of each word).
inline PIX* to_pix(Pixr* r) {
    const PixrBody& b = r->u.body;
    PIX* p = pixCreate(b.width, b.height, b.depth);
    const int wpl = pixGetWpl(p);
    for (int y = 0; y < b.height; ++y)
        std::memcpy(pixGetData(p) + y * wpl, image_row(b, y), std::size_t(wpl) * 4);
    return p;
}

// Ours against theirs over the area both cover, which must leave at most `slack` columns
// and rows of ours out; values may differ by up to `tolerance`.
inline bool same_pixels(Pixr* ours, PIX* theirs, int slack = 1, unsigned tolerance = 0) {
    const PixrBody& b = ours->u.body;
    const int w = std::min<int>(b.width, pixGetWidth(theirs)), h = std::min<int>(b.height, pixGetHeight(theirs));
    if (w < b.width - slack || h < b.height - slack) return false;
    const int wpl = pixGetWpl(theirs);
    const int depth = pixGetDepth(theirs);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t word = pixGetData(theirs)[y * wpl + x * depth / 32];
            const unsigned v = word >> (32 - depth - (x * depth) % 32) & ((1u << depth) - 1u);
            const unsigned o = pixel(b, x, y);
            if ((o > v ? o - v : v - o) > tolerance) {
                std::fprintf(stderr, "pixels differ at %d,%d: ours %u, Leptonica %u\n", x, y, pixel(b, x, y), v);
                return false;
            }
        }
    return true;
}
#endif

}  // namespace benchsupport
