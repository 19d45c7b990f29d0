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

// A 1-bit page (its header and lines) made a pixr raster by the engine's own pixr operation
// with a frame of the given width. The rows are kept without the pad the operation puts in
// front of every chunk; options() has the run put it back, as the layout wants.
struct PixrRaster {
    optest::HeaderPtr h;
    optest::Bytes rows;
    std::size_t lead = 0;
    PixrRaster(QEngGenericHeader& plain, const optest::Bytes& page, unsigned frame) {
        optest::RunOptions keep;
        keep.copy_headers = true;
        optest::Outcome o = optest::run(optest::Op("pixr", optest::Args().ints("border:i", {int(frame)})),
                                        optest::Input{optest::hs(plain), page}, 0, keep);
        if (!o.ok() || o.outputs.empty() || !o.outputs[0].copy) {
            ADD_FAILURE() << "pixr: " << o.message;
            return;
        }
        h = std::move(o.outputs[0].copy);
        lead = h->dims[3];
        std::size_t at = 0;
        for (const std::size_t n : o.outputs[0].chunk_bytes) {
            rows.insert(rows.end(), o.rows().begin() + long(at + lead), o.rows().begin() + long(at + n));
            at += n;
        }
    }
    optest::Input input() const { return optest::Input{h.get(), rows}; }
    optest::RunOptions options() const {
        optest::RunOptions r;
        r.lead = lead;
        return r;
    }
};

}  // namespace analysis_test
