// The two colour pages the enhancement benchmarks analyse: the corpus's colour book scan
// and the generated A4 colour page at 300 dpi, as pixel-interleaved RGB, made once.
#pragma once

#include <cstdint>
#include <vector>

#include "corpus_jpeg.h"
#include "pages.h"

namespace benchsupport {

struct RgbPage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // pixel-interleaved
};

using RgbPageOf = const RgbPage& (*)();

// The colour book scan of the corpus; empty when the corpus does not have it.
inline const RgbPage& book_page() {
    static const RgbPage p = [] {
        const testsupport::JpegPage j = testsupport::read_corpus_jpeg("1555.007.jpg");
        return j.channels == 3 ? RgbPage{j.width, j.height, j.pixels} : RgbPage{};
    }();
    return p;
}

inline const RgbPage& a4_rgb_page() {
    static const RgbPage p = [] {
        const auto& c = a4_colour_page_300dpi();
        return RgbPage{c.width, c.height, c.pixel};
    }();
    return p;
}

}  // namespace benchsupport
