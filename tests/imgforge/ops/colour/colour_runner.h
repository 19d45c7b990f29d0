// Shared by the colour operation tests: TIFF files read by readtifop (header kept alive),
// an operation run over such an image, and the samples of a raster in pixel order.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../io/io_runner.h"

namespace colourtest {

using iotest::Bytes;
using iotest::Words;
using iotest::entry;
using iotest::w;
using iotest::operator+;

// An argument vector as text, as the recording wrappers over named operations keep it:
// "name=value value", entries joined by "; ", "input:h" left out.
inline std::string argv_text(const QEngWord* w) {
    std::string out;
    while (w != nullptr && *w != QENG_ARGV_END) {
        const char* spec = reinterpret_cast<const char*>(*w++);
        const std::string s = spec != nullptr ? spec : "";
        const std::string name = s.substr(0, s.find(':'));
        std::string code = s.substr(s.find(':') + 1);
        if (!code.empty() && code[0] == '#') code = code.substr(1);
        std::string values;
        for (; *w != 0; ++w) {
            std::string t;
            if (code == "s") t = reinterpret_cast<const char*>(*w);
            else if (code == "i") t = std::to_string(*reinterpret_cast<const int*>(*w));
            else if (code == "f" || code == "F") {
                char f[32];
                std::snprintf(f, sizeof f, "%g", *reinterpret_cast<const double*>(*w));
                t = f;
            }
            values += (values.empty() ? "" : " ") + t;
        }
        ++w;
        if (name == "input") continue;
        out += (out.empty() ? "" : "; ") + name + (values.empty() ? "" : "=" + values);
    }
    return out;
}

// An image read by readtifop; its header lives as long as the reader's state.
class Tif {
public:
    explicit Tif(const std::string& file) {
        Words args = entry("filename:s", {file.c_str()});
        args.push_back(QENG_ARGV_END);
        if (QEngCallInitByName("readtifop", args.data(), &st_) != 1) return;
        iotest::ReadResult r;
        iotest::drain(st_, r);
        bytes = r.bytes;
        ok_ = r.process == 1;
    }
    ~Tif() {
        if (st_ != nullptr) QEngCallEnd(st_);
    }
    Tif(const Tif&) = delete;
    Tif& operator=(const Tif&) = delete;
    bool ok() const { return ok_; }
    QEngHeaderStruct* header() const { return st_ != nullptr && st_->outHeaders != nullptr ? st_->outHeaders[0] : nullptr; }
    Bytes bytes;

private:
    QEngState* st_ = nullptr;
    bool ok_ = false;
};

inline std::size_t line_bytes(const QEngHeaderStruct& h) {
    if (h.interleave == QENG_INTERLEAVE_PIXEL) return h.bytesPerLine[0];
    std::size_t n = 0;
    for (unsigned p = 0; p < h.imageParts + h.maskParts + h.extraParts; ++p) n += h.bytesPerLine[p];
    return n;
}

// The samples of parts [first, first + count) of every pixel, pixel after pixel (8- and
// 16-bit samples, pixel or scanline interleave).
inline std::vector<int> samples(const QEngHeaderStruct& h, const Bytes& data, unsigned first, unsigned count) {
    std::vector<int> out;
    const std::size_t line = line_bytes(h);
    const unsigned total = h.imageParts + h.maskParts + h.extraParts;
    if (line == 0) return out;
    for (std::size_t y = 0; (y + 1) * line <= data.size(); ++y) {
        const unsigned char* row = data.data() + y * line;
        for (unsigned x = 0; x < h.dims[0]; ++x)
            for (unsigned p = first; p < first + count; ++p) {
                std::size_t at = 0;
                unsigned bits = h.bitsPerSample[0];
                if (h.interleave == QENG_INTERLEAVE_PIXEL) {
                    at = (std::size_t(x) * total + p) * (bits / 8);
                } else {
                    for (unsigned q = 0; q < p; ++q) at += h.bytesPerLine[q];
                    bits = h.bitsPerSample[p];
                    at += std::size_t(x) * (bits / 8);
                }
                if (bits == 16) {
                    std::uint16_t v;
                    std::memcpy(&v, row + at, 2);
                    out.push_back(v);
                } else {
                    out.push_back(row[at]);
                }
            }
    }
    return out;
}

inline std::vector<int> samples(const QEngGenericHeader& h, const Bytes& data, unsigned first, unsigned count) {
    return samples(reinterpret_cast<const QEngHeaderStruct&>(h), data, first, count);
}

// The largest difference of two sample lists of one length (-1 when the lengths differ).
inline int max_difference(const std::vector<int>& a, const std::vector<int>& b) {
    if (a.size() != b.size() || a.empty()) return -1;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

inline optest::OpResult run_over(const char* op, const Words& args, const Tif& t, unsigned step = 7) {
    return optest::run_op(op, args, t.header(), t.bytes, line_bytes(*t.header()), step);
}

// A raster header of parts (image, mask) at bits in an interleave, with a colour code; its
// rest freed with it.
struct Raster {
    QEngGenericHeader h{};
    Raster(int photometry, unsigned bits, unsigned image, unsigned mask, int interleave, unsigned pixels = 40,
           unsigned lines = 30) {
        h = optest::raster(bits, image, pixels, lines, interleave);
        h.maskParts = mask;
        for (unsigned p = 0; p < image + mask; ++p) h.bitsPerSample[p] = bits;
        h.photometry = photometry;
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    }
    ~Raster() { QEHdrFree(h.rest); }
    QEngHeaderStruct* get() { return optest::hs(h); }
    void set_profile(const Bytes& p) {
        h.rest = QEHdrSetHeaderData(h.rest, "Photometry", "iccprofile", p.data(), static_cast<int>(p.size()));
    }
};

// Pseudo-random bytes of a fixed seed.
inline Bytes noise(std::size_t n, unsigned seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16);
    }
    return out;
}

}  // namespace colourtest
