// The pages the render family's benchmarks run on: a 600 dpi A4 RGB page and the corpus's
// JPEG scans (colour and grey), pixel interleaved, with an engine header for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corpus_jpeg.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"

namespace renderbench {

struct Page {
    std::string name;
    int width = 0, height = 0, channels = 3;
    std::vector<std::uint8_t> pixels;  // pixel interleaved
};

// A 600 dpi A4 page: smooth ramps with a little texture, so nothing is constant.
inline Page a4_page_600dpi() {
    Page p{"a4_600dpi", 4960, 7016, 3, {}};
    p.pixels.resize(std::size_t(p.width) * std::size_t(p.height) * 3);
    std::size_t k = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            p.pixels[k++] = std::uint8_t(x * 255 / p.width);
            p.pixels[k++] = std::uint8_t(y * 255 / p.height);
            p.pixels[k++] = std::uint8_t((x ^ y) & 0xff);
        }
    return p;
}

inline const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> out;
        out.push_back(a4_page_600dpi());
        for (const char* name : {"1555.007.jpg", "lucasta.047.jpg"}) {
            testsupport::JpegPage j = testsupport::read_corpus_jpeg(name);
            if (j.channels != 3 && j.channels != 1) continue;
            out.push_back(Page{name, j.width, j.height, j.channels, std::move(j.pixels)});
        }
        return out;
    }();
    return all;
}

struct Header {
    QEngGenericHeader h{};
    explicit Header(const Page& p) {
        QEngInitGenericHeader(get());
        h.imageParts = unsigned(p.channels);
        for (unsigned c = 0; c < h.imageParts; ++c) h.bitsPerSample[c] = 8;
        h.dimCount = 2;
        h.dims[0] = unsigned(p.width);
        h.dims[1] = unsigned(p.height);
        h.interleave = QENG_INTERLEAVE_PIXEL;
        h.photometry = p.channels == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
        QEngHeaderFillInBytes(get());
    }
    ~Header() { QEHdrFree(h.rest); }
    QEngHeaderStruct* get() { return reinterpret_cast<QEngHeaderStruct*>(&h); }
};

}  // namespace renderbench
