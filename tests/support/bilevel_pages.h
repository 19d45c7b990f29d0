// 1-bit test pages in the byte layout of libtiff and netpbm (1 = black, rows MSB first,
// padded to bytes), the text-like page generator the fax coders' tests share, and the
// libtiff and netpbm files they are judged through.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testsupport.h"

namespace bilevel {

using Bytes = std::vector<std::uint8_t>;

struct Page {
    int width = 0, height = 0;
    int stride = 0;
    Bytes bits;
    bool black(int x, int y) const { return bits[std::size_t(y) * stride + x / 8] >> (7 - x % 8) & 1; }
    void set(int x, int y) { bits[std::size_t(y) * stride + x / 8] |= std::uint8_t(0x80 >> (x % 8)); }
};

inline Page blank(int w, int h) {
    Page p;
    p.width = w;
    p.height = h;
    p.stride = (w + 7) / 8;
    p.bits.assign(std::size_t(p.stride) * h, 0);
    return p;
}

// Text-like blobs (one per pixels_per_blob pixels), noise rows (runs of 1), solid rows and
// rows that start black, so every mode of two-dimensional coding and every run code length
// occurs.
inline Page make_page(int w, int h, unsigned seed, int pixels_per_blob = 400) {
    Page p = blank(w, h);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        const int kind = y % 11;
        if (kind == 3) {
            for (int x = 0; x < w; ++x)
                if (rng() & 1) p.set(x, y);
        } else if (kind == 7) {
            for (int x = 0; x < w; ++x) p.set(x, y);
        } else if (kind == 9) {
            for (int x = 0; x < std::min(w, 1 + int(rng() % 70)); ++x) p.set(x, y);
        }
    }
    for (int blob = 0; blob < w * h / pixels_per_blob + 1; ++blob) {
        const int bx = int(rng() % unsigned(w)), by = int(rng() % unsigned(h));
        const int bw = 1 + int(rng() % 40), bh = 1 + int(rng() % 12);
        for (int y = by; y < std::min(h, by + bh); ++y)
            for (int x = bx; x < std::min(w, bx + bw); ++x)
                if ((x ^ y) % 5 != 0) p.set(x, y);
    }
    return p;
}

inline std::string first_difference(const Page& a, const Page& b) {
    if (a.width != b.width || a.height != b.height) return "sizes differ";
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.black(x, y) != b.black(x, y))
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
    return "";
}

inline std::string bit_string(const Bytes& b) {
    std::string s;
    for (auto v : b)
        for (int i = 7; i >= 0; --i) s += char('0' + ((v >> i) & 1));
    return s;
}

inline Bytes from_bits(std::string bits) {
    bits.erase(std::remove(bits.begin(), bits.end(), ' '), bits.end());
    while (bits.size() % 8) bits += '0';
    Bytes out;
    for (std::size_t i = 0; i < bits.size(); i += 8)
        out.push_back(std::uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return out;
}

inline void quiet_libtiff() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
}

// A one-strip bilevel TIFF around an already coded strip.
inline bool write_raw_tiff(const std::string& path, int w, int h, int compression, int options,
                    const Bytes& strip) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, options);
    if (compression == COMPRESSION_CCITTFAX4) TIFFSetField(t, TIFFTAG_GROUP4OPTIONS, options);
    const bool ok = TIFFWriteRawStrip(t, 0, const_cast<std::uint8_t*>(strip.data()),
                                      tmsize_t(strip.size())) >= 0;
    TIFFClose(t);
    return ok;
}

// The pixels of a one-plane bilevel TIFF, decoded by libtiff, black as 1 whatever its
// photometric interpretation says; with as_coded, the samples as the fax codec gives them
// (the coded runs), without that inversion.
inline bool read_tiff_pixels(const std::string& path, Page& p, bool as_coded = false) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    std::uint32_t w = 0, h = 0;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    p = blank(int(w), int(h));
    bool ok = TIFFScanlineSize(t) == p.stride;
    for (std::uint32_t y = 0; ok && y < h; ++y)
        ok = TIFFReadScanline(t, p.bits.data() + std::size_t(y) * p.stride, y) >= 0;
    TIFFClose(t);
    if (!as_coded && photometric == PHOTOMETRIC_MINISBLACK)
        for (auto& b : p.bits) b = std::uint8_t(~b);
    return ok;
}

// The single raw strip of a TIFF, and its photometric interpretation.
inline bool read_raw_strip(const std::string& path, Bytes& strip, int& compression, bool& min_is_black) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    std::uint16_t c = 0, photometric = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &c);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    compression = c;
    min_is_black = photometric == PHOTOMETRIC_MINISBLACK;
    bool ok = TIFFNumberOfStrips(t) == 1;
    if (ok) {
        const tmsize_t n = TIFFRawStripSize(t, 0);
        strip.resize(std::size_t(n > 0 ? n : 0));
        ok = n > 0 && TIFFReadRawStrip(t, 0, strip.data(), n) == n;
    }
    TIFFClose(t);
    return ok;
}

// libtiff's own fax coder: the page written with compression into a TIFF.
inline bool write_coded_tiff(const std::string& path, const Page& p, int compression, int options) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, options);
    const bool ok = TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(p.bits.data()),
                                          tmsize_t(p.bits.size())) >= 0;
    TIFFClose(t);
    return ok;
}

inline void write_pbm(const std::string& path, const Page& p) {
    std::string head = "P4\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), p.bits.begin(), p.bits.end());
    testsupport::write_file(path, b);
}

inline bool read_pbm(const std::string& path, Page& p) {
    const Bytes b = testsupport::read_file(path);
    // "P4", whitespace, width, whitespace, height, one whitespace byte, then the rows.
    std::size_t i = 2;
    int fields[2] = {0, 0};
    for (int& v : fields) {
        while (i < b.size() && std::isspace(b[i])) ++i;
        while (i < b.size() && std::isdigit(b[i])) v = v * 10 + (b[i++] - '0');
    }
    ++i;
    if (b.size() < 2 || b[0] != 'P' || b[1] != '4') return false;
    p = blank(fields[0], fields[1]);
    if (b.size() - i < p.bits.size()) return false;
    std::copy(b.begin() + std::ptrdiff_t(i), b.begin() + std::ptrdiff_t(i + p.bits.size()),
              p.bits.begin());
    return true;
}

// --- code tables and exact streams -----------------------------------------------------

// The single raw strip of a TIFF.
inline bool read_raw_strip(const std::string& path, Bytes& strip) {
    int compression = 0;
    bool min_is_black = false;
    return read_raw_strip(path, strip, compression, min_is_black);
}

}  // namespace bilevel
