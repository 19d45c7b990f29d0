// What the analysis operations' tests share: an input image made from a model's samples
// (little-endian int32, [line][part][pixel]) packed into the engine's lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_sortpack.h"

namespace analysis_test {

class Image {
public:
    Image(const std::vector<unsigned>& depths, unsigned images, unsigned masks, unsigned width, unsigned lines,
          int interleave, bool bottom_up, const optest::Bytes& samples) {
        const unsigned parts = unsigned(depths.size());
        h_ = optest::raster(depths[0], parts, width, lines, interleave);
        h_.imageParts = images;
        h_.maskParts = masks;
        h_.extraParts = parts - images - masks;
        for (unsigned k = 0; k < parts; ++k) h_.bitsPerSample[k] = depths[k];
        EXPECT_GE(QEngHeaderFillInBytes(optest::hs(h_)), 0);
        if (bottom_up) h_.rest = QEHdrSetHeaderParam(h_.rest, "Raster", "orientation", "BT");
        const std::size_t line = optest::line_bytes(h_);
        rows_.assign(line * lines, 0);
        std::vector<std::int32_t> s(std::size_t(lines) * parts * width);
        if (samples.size() == s.size() * 4) std::memcpy(s.data(), samples.data(), samples.size());
        const bool pixel = interleave == QENG_INTERLEAVE_PIXEL && parts > 1;
        std::vector<std::int32_t> px(std::size_t(width) * parts);
        for (unsigned y = 0; y < lines; ++y) {
            unsigned char* out = rows_.data() + line * y;
            const std::int32_t* in = s.data() + std::size_t(y) * parts * width;
            if (pixel) {
                for (unsigned x = 0; x < width; ++x)
                    for (unsigned k = 0; k < parts; ++k) px[std::size_t(x) * parts + k] = in[std::size_t(k) * width + x];
                QEngPackBits(px.data(), out, int(depths[0]), px.size());
                continue;
            }
            for (unsigned k = 0; k < parts; ++k) {
                QEngPackBits(in + std::size_t(k) * width, out, int(depths[k]), width);
                out += h_.bytesPerLine[k];
            }
        }
    }
    ~Image() {
        if (h_.rest != nullptr) QEHdrFree(h_.rest);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    optest::Input input() { return optest::Input{optest::hs(h_), rows_}; }
    QEngGenericHeader& header() { return h_; }

private:
    QEngGenericHeader h_{};
    optest::Bytes rows_;
};

}  // namespace analysis_test
