// Bilevel pages for the page-analysis tests: one byte per pixel packed into a framed 1-bit
// raster, and the sample scans decoded by Pillow (halftone_pages.py decode).
#pragma once

#include "ipw_state.h"
#include "pixr.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace rastertest {

// Sets (or clears) a box of a page of one byte per pixel, clipped to the page.
inline void fill_box(std::vector<unsigned char>& v, int32_t w, int32_t x0, int32_t y0, int32_t bw, int32_t bh,
                     unsigned char value = 1) {
    const int32_t h = static_cast<int32_t>(v.size()) / w;
    for (int32_t y = std::max(0, y0); y < std::min(h, y0 + bh); ++y)
        for (int32_t x = std::max(0, x0); x < std::min(w, x0 + bw); ++x) v[static_cast<std::size_t>(y) * w + x] = value;
}

// A 1-bit raster from one byte per pixel (1 black), packed a word at a time.
inline Pixr* pack(IPWState* st, int32_t w, int32_t h, const unsigned char* px, int32_t dpi = 300) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, 1, dpi << 16, dpi << 16, 32, &r), 0);
    if (!r) return nullptr;
    for (int32_t y = 0; y < h; ++y) {
        uint32_t* row = row_words(r->u.body, y) + 1;
        const unsigned char* in = px + static_cast<std::size_t>(y) * w;
        for (int32_t x = 0; x < w; ++x)
            if (in[x]) row[x / 32] |= 0x80000000u >> (x % 32);
    }
    return r;
}

inline std::string page_script(const char* name) {
    return testsupport::python() + " " +
           (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/ridozo" / name).string();
}

// A sample scan decoded by Pillow, or null when it is absent.
inline Pixr* scan(IPWState* st, const testsupport::TempDir& dir, const char* name) {
    const auto src = testsupport::corpus_dir() / name;
    if (!std::filesystem::exists(src)) return nullptr;
    const auto out = dir / (std::string(name) + ".raw");
    EXPECT_EQ(testsupport::run(page_script("halftone_pages.py") + " decode " + src.string() + " " +
                               out.string()),
              0);
    const auto v = testsupport::read_file(out);
    if (v.size() < 8) return nullptr;
    int32_t w = 0, h = 0;
    std::memcpy(&w, v.data(), 4);
    std::memcpy(&h, v.data() + 4, 4);
    return pack(st, w, h, v.data() + 8);
}

}  // namespace rastertest
