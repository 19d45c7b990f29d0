// Pixel access for the raster tests (colour and depth conversions, rescaling): reads and writes
// single pixels of any depth through a raster's framed origin (image coordinates; negative
// ones and those past the size reach into the frame) and fills a whole framed area.
#pragma once

#include "pixr.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace rastertest {

inline PixrBody& body(Pixr* r, int c = 0) {
    return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body;
}

inline uint32_t* word_of(const PixrBody& b, int32_t x, int32_t y, unsigned* shift) {
    const int64_t bit = (int64_t{x} + b.frame) * b.depth;
    *shift = static_cast<unsigned>(32 - b.depth - bit % 32);
    return reinterpret_cast<uint32_t*>(b.framedOrigin + (int64_t{y} + b.frame) * b.stride) + bit / 32;
}

inline unsigned get(const PixrBody& b, int32_t x, int32_t y) {
    unsigned shift = 0;
    const uint32_t word = *word_of(b, x, y, &shift);
    return (word >> shift) & ((1u << b.depth) - 1u);
}

inline void put(PixrBody& b, int32_t x, int32_t y, unsigned v) {
    unsigned shift = 0;
    uint32_t* w = word_of(b, x, y, &shift);
    const uint32_t mask = ((1u << b.depth) - 1u) << shift;
    *w = (*w & ~mask) | ((v << shift) & mask);
}

inline void set(PixrBody& b, int32_t x, int32_t y, unsigned v) { put(b, x, y, v); }

// The words of image row y from the left edge of the frame.
inline uint32_t* row_words(const PixrBody& b, int32_t y) {
    return reinterpret_cast<uint32_t*>(b.framedOrigin + (int64_t{y} + b.frame) * b.stride);
}

// The image pixels row by row, one byte each (two for 16 bits, high byte first).
inline std::vector<unsigned char> pixels(const PixrBody& b) {
    std::vector<unsigned char> v;
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) {
            const unsigned p = get(b, x, y);
            if (b.depth == 16) v.push_back(static_cast<unsigned char>(p >> 8));
            v.push_back(static_cast<unsigned char>(p));
        }
    return v;
}

// The whole framed area, frame and row padding included, as bytes.
inline std::vector<unsigned char> framed_bytes(const PixrBody& b) {
    const auto n = static_cast<std::size_t>(b.stride) * static_cast<std::size_t>(b.height + 2 * b.frame);
    return std::vector<unsigned char>(b.framedOrigin, b.framedOrigin + n);
}

// Every framed pixel that lies outside the image and is not 0, as a count.
inline long dirty_frame_pixels(const PixrBody& b) {
    long n = 0;
    for (int32_t y = -b.frame; y < b.height + b.frame; ++y)
        for (int32_t x = -b.frame; x < b.width + b.frame; ++x)
            if ((x < 0 || y < 0 || x >= b.width || y >= b.height) && get(b, x, y)) ++n;
    return n;
}

// A new single-channel framed raster holding the pixels (one byte each, row by row).
inline Pixr* make_raster(IPWState* st, int32_t w, int32_t h, int32_t depth,
                         const std::vector<unsigned char>& v, int32_t dpi = 300) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, depth, dpi << 16, dpi << 16, 32, &r), 0);
    if (!r) return nullptr;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) put(r->u.body, x, y, v[static_cast<std::size_t>(y) * w + x]);
    return r;
}

// A 1-bit raster drawn as text rows, '#' a set pixel.
inline Pixr* art(IPWState* st, const std::vector<std::string>& rows) {
    std::vector<unsigned char> v;
    for (const auto& r : rows)
        for (char c : r) v.push_back(c == '#');
    return make_raster(st, static_cast<int32_t>(rows[0].size()), static_cast<int32_t>(rows.size()), 1, v);
}

// Random values in every image pixel of every channel; the frame is left as it is.
inline void fill_image(Pixr* r, std::mt19937& rng) {
    for (int c = 0; c < r->channelCount; ++c) {
        PixrBody& b = body(r, c);
        for (int32_t y = 0; y < b.height; ++y)
            for (int32_t x = 0; x < b.width; ++x) put(b, x, y, static_cast<unsigned>(rng()));
    }
}

// Random bytes over the whole framed area, frame included.
inline void fill_framed(PixrBody& b, std::mt19937& rng) {
    auto* w = reinterpret_cast<uint32_t*>(b.framedOrigin);
    for (int64_t i = 0; i < int64_t{b.stride} / 4 * (b.height + 2 * b.frame); ++i) w[i] = rng();
}

// A binary netpbm image (P4, P5 or P6) as its header and raw data; magic empty when the
// file is not one or is short.
struct Pnm {
    std::string magic;
    int32_t width = 0, height = 0, maxval = 1;
    std::vector<unsigned char> data;
};

inline Pnm read_pnm(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    Pnm p;
    in >> p.magic >> p.width >> p.height;
    if (p.magic != "P4") in >> p.maxval;
    in.get();  // the one whitespace byte before the data
    const std::size_t row = p.magic == "P4"   ? (static_cast<std::size_t>(p.width) + 7) / 8
                            : p.magic == "P6" ? 3 * static_cast<std::size_t>(p.width)
                                              : static_cast<std::size_t>(p.width);
    p.data.resize(row * static_cast<std::size_t>(p.height));
    in.read(reinterpret_cast<char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    if (!in || p.width <= 0 || p.height <= 0 || p.maxval != (p.magic == "P4" ? 1 : 255)) p.magic.clear();
    return p;
}

// A 1-bit raster as a raw PBM (a set pixel is a 1 bit).
inline void write_pbm(const std::filesystem::path& file, const PixrBody& b) {
    std::ofstream f(file, std::ios::binary);
    f << "P4\n" << b.width << ' ' << b.height << '\n';
    for (int32_t y = 0; y < b.height; ++y) {
        std::vector<char> row(static_cast<std::size_t>((b.width + 7) / 8), 0);
        for (int32_t x = 0; x < b.width; ++x)
            if (get(b, x, y)) row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        f.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

inline void write_ppm(const std::filesystem::path& file, int32_t w, int32_t h,
                      const std::vector<unsigned char>& rgb) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << w << ' ' << h << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

// What a routine gave for one named case of a model's manifest.
struct ModelResult {
    std::string name;
    std::vector<unsigned char> got;
};

// Runs the NumPy model tests/convpipe/suppliers/voveru/<model> on the folder (its
// manifest and .src files written) and expects every result to equal the model's .exp.
inline void expect_model_agrees(const char* model, const testsupport::TempDir& dir,
                                const std::vector<ModelResult>& results) {
    const auto script = testsupport::source_dir() / "tests/convpipe/suppliers/voveru" / model;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + dir.path().string()), 0);
    for (const ModelResult& r : results)
        EXPECT_EQ(r.got, testsupport::read_file(dir / (r.name + ".exp"))) << r.name;
}

}  // namespace rastertest
