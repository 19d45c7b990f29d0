// What the geometry tests that netpbm judges share: rasters written as netpbm files and
// read back from them.
#pragma once

#include <string>
#include <utility>

#include "optest.h"

namespace pnmtest {

using optest::Bytes;

struct Depth {
    unsigned bits, samples;
    const char* magic;
};

// A raster header of the depth: several samples are pixel interleaved.
inline QEngGenericHeader header_of(const Depth& d, unsigned w, unsigned h) {
    return d.samples > 1 ? optest::raster(d.bits, d.samples, w, h, QENG_INTERLEAVE_PIXEL)
                         : optest::raster(d.bits, 1, w, h);
}

// The rows as a netpbm file: 16-bit samples go big-endian.
inline Bytes pnm_of(const Depth& d, unsigned w, unsigned h, const Bytes& rows) {
    std::string head = std::string(d.magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (d.bits > 1) head += d.bits == 16 ? "65535\n" : "255\n";
    Bytes file(head.begin(), head.end());
    Bytes body = rows;
    if (d.bits == 16)
        for (std::size_t k = 0; k + 1 < body.size(); k += 2) std::swap(body[k], body[k + 1]);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The raster of a netpbm file of known size (the header is whatever comes before it).
inline Bytes raster_of(const Depth& d, const Bytes& file, std::size_t bytes) {
    if (file.size() < bytes) return {};
    Bytes body(file.end() - long(bytes), file.end());
    if (d.bits == 16)
        for (std::size_t k = 0; k + 1 < body.size(); k += 2) std::swap(body[k], body[k + 1]);
    return body;
}

}  // namespace pnmtest
