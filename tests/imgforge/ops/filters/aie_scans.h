// What the tests of aie and aieClassic over the real analyses share: the corpus scans as
// the engine takes them, and one step of a chain run alone so that the next step can be
// fed its output.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "corpus_jpeg.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"

namespace aiescans {

using optest::Bytes;
using optest::Outcome;

// A corpus scan scanline interleaved (each line holds its parts one after the other),
// sRGB or grayLinear; empty when the scan is absent.
struct Scan {
    QEngGenericHeader h{};
    Bytes rows;
    optest::Input input() { return optest::Input{optest::hs(h), rows}; }
};

inline Scan corpus_scan(const char* name) {
    Scan s;
    const testsupport::JpegPage j = testsupport::read_corpus_jpeg(name);
    if (j.pixels.empty()) return s;
    s.h = optest::raster(8, unsigned(j.channels), unsigned(j.width), unsigned(j.height));
    s.h.photometry = j.channels == 3 ? QENG_COLOR_SRGB : QENG_COLOR_GRAY_LINEAR;
    s.rows.resize(j.pixels.size());
    const std::size_t w = std::size_t(j.width), ch = std::size_t(j.channels);
    for (std::size_t y = 0; y < std::size_t(j.height); ++y)
        for (std::size_t c = 0; c < ch; ++c)
            for (std::size_t x = 0; x < w; ++x) s.rows[(y * ch + c) * w + x] = j.pixels[(y * w + x) * ch + c];
    return s;
}

// One step run alone, whole, with its output header kept.
inline Outcome alone(const optest::Op& op, const std::vector<optest::Input>& in) {
    optest::RunOptions keep;
    keep.copy_headers = true;
    Outcome o = optest::run(op, in, 0, keep);
    EXPECT_TRUE(o.ok()) << op.name << ": " << o.message;
    return o;
}

// A step's output as the next step's input (valid while the outcome lives); a record of
// one line is fed as that line.
inline optest::Input output_of(const Outcome& o) {
    if (o.outputs.empty()) return optest::Input{};
    const optest::Output& out = o.outputs[0];
    return optest::Input{out.copy.get(), out.rows, out.lines > 0 ? out.rows.size() / std::size_t(out.lines) : 0};
}

}  // namespace aiescans

namespace aiescans {

// A colour-mapped image: 8-bit indices into a map of 16 colours (photometry BuildMap),
// smooth areas and sharp edges, as a GIF of a photograph would hold.
struct Mapped {
    QEngGenericHeader h{};
    Bytes rows;
    Mapped(unsigned width, unsigned lines, int photometry = QENG_COLOR_BUILD_MAP) {
        h = optest::raster(8, 1, width, lines);
        h.photometry = photometry;
        std::vector<int> values;
        for (int k = 0; k < 16; ++k) values.insert(values.end(), {20 + k * 14, 200 - k * 9, 60 + (k * 37) % 160});
        h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values.data(), int(values.size()), 3);
        for (unsigned y = 0; y < lines; ++y)
            for (unsigned x = 0; x < width; ++x) rows.push_back(static_cast<unsigned char>(((x / 5 + y / 4) % 2) * 8 + (x + y) / 9 % 8));
    }
    ~Mapped() { QEHdrFree(h.rest); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    optest::Input input() { return optest::Input{optest::hs(h), rows}; }
};

}  // namespace aiescans
