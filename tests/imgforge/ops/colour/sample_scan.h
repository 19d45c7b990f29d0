// The colour scan of the sample pages (1555.007.jpg: red and black ink on yellowed paper)
// as the colour edits' tests take it: decoded by djpeg, an independent decoder, into the
// planes of scanline lines (R, G and B a line).
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "testsupport.h"

namespace colourtest {

struct SampleScan {
    unsigned width = 0, lines = 0;
    std::vector<unsigned char> planes;  // lines x 3 x width
    bool ok() const { return width > 0 && planes.size() == std::size_t(width) * lines * 3; }
};

// Empty when djpeg fails or its output is not a binary PPM of 8-bit samples.
inline SampleScan colour_sample_scan() {
    SampleScan s;
    testsupport::TempDir dir;
    const std::string ppm = (dir / "scan.ppm").string();
    if (testsupport::run("djpeg -pnm -outfile " + ppm + " " + (testsupport::corpus_dir() / "1555.007.jpg").string()) != 0)
        return s;
    const std::vector<unsigned char> f = testsupport::read_file(ppm);
    std::size_t at = 0;
    auto number = [&]() {
        while (at < f.size() && (std::isspace(f[at]) != 0 || f[at] == '#')) {
            if (f[at] == '#')
                while (at < f.size() && f[at] != '\n') ++at;
            else
                ++at;
        }
        unsigned v = 0;
        while (at < f.size() && std::isdigit(f[at]) != 0) v = v * 10 + unsigned(f[at++] - '0');
        return v;
    };
    if (f.size() < 2 || f[0] != 'P' || f[1] != '6') return s;
    at = 2;
    const unsigned w = number(), h = number(), max = number();
    ++at;  // the one white-space byte before the samples
    if (max != 255 || f.size() < at + std::size_t(w) * h * 3) return s;
    s.width = w;
    s.lines = h;
    s.planes.resize(std::size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned p = 0; p < 3; ++p)
                s.planes[(std::size_t(y) * 3 + p) * w + x] = f[at + (std::size_t(y) * w + x) * 3 + p];
    return s;
}

}  // namespace colourtest
