// Helpers of the toolkit tests: owned planes and images, raw float files for the NumPy
// models, and the models' runner.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qi_image.h"
#include "testsupport.h"

namespace qitest {

struct PlaneDelete {
    void operator()(QiRealImage* p) const noexcept { QiRealImageDelete(p); }
};
using Plane = std::unique_ptr<QiRealImage, PlaneDelete>;

struct ImageDelete {
    void operator()(QiColorImage* p) const noexcept { QiColorImageDelete(p); }
};
using Image = std::unique_ptr<QiColorImage, ImageDelete>;

// A plane of width × height with sample (x, y) = f(x, y).
template <class F>
Plane make_plane(uint32_t width, uint32_t height, F f) {
    Plane p(QiRealImageNew(width, height));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) p->rows[y][x] = float(f(x, y));
    return p;
}

// The samples row after row, without padding.
inline std::vector<float> samples(const QiRealImage& p) {
    std::vector<float> out;
    for (uint32_t y = 0; y < p.height; ++y) out.insert(out.end(), p.rows[y], p.rows[y] + p.width);
    return out;
}

inline void write_floats(const std::filesystem::path& file, const std::vector<float>& v) {
    std::vector<unsigned char> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    testsupport::write_file(file, bytes);
}

template <class T>
std::vector<T> read_values(const std::filesystem::path& file) {
    const auto bytes = testsupport::read_file(file);
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// Runs a command of qimodels.py; its standard output in *out.
inline void run_model(const std::string& args, std::string* out = nullptr) {
    const auto script = testsupport::source_dir() / "tests/imgforge/toolkit/qimodels.py";
    std::string text;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + args, &text), 0)
        << text;
    if (out != nullptr) *out = text;
}

}  // namespace qitest
