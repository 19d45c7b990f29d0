// Helpers of the filter tests: planes of the corpus scans, owned filter objects, and the
// runner of qifilters.py with its float64 results.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus_jpeg.h"
#include "qi_filter.h"
#include "qicurves.h"
#include "qitest.h"

namespace qifilters {

struct GaussianDelete {
    void operator()(QiKernelGaussian* p) const noexcept { QiKernelGaussianDelete(p); }
};
using Gaussian = std::unique_ptr<QiKernelGaussian, GaussianDelete>;

struct LceDelete {
    void operator()(QiLocalContrastEnhancement* p) const noexcept { QiLocalContrastEnhancementDelete(p); }
};
using Lce = std::unique_ptr<QiLocalContrastEnhancement, LceDelete>;

// Channel c of a corpus scan (grey when grey is set) as a plane; null when absent.
inline qitest::Plane corpus_plane(const std::string& name, bool grey, int c = 0) {
    const auto page = testsupport::read_corpus_jpeg(name, grey);
    if (page.pixels.empty()) return nullptr;
    return qitest::make_plane(uint32_t(page.width), uint32_t(page.height), [&](uint32_t x, uint32_t y) {
        return page.pixels[(std::size_t(y) * page.width + x) * page.channels + c];
    });
}

// The sub-plane at (x, y) of w × h.
inline qitest::Plane crop(const QiRealImage& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return qitest::make_plane(w, h, [&](uint32_t i, uint32_t j) { return p.rows[y + j][x + i]; });
}

// Runs a command of qifilters.py.
inline void run_model(const std::string& args) {
    const auto script = testsupport::source_dir() / "tests/imgforge/toolkit/qifilters.py";
    std::string text;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + args + " 2>&1", &text), 0)
        << text;
}

// Writes the plane to dir/name for the model; the path as an argument.
inline std::string put(const testsupport::TempDir& dir, const std::string& name, const QiRealImage& p) {
    qitest::write_floats(dir / name, qitest::samples(p));
    return (dir / name).string() + " " + std::to_string(p.width) + " " + std::to_string(p.height);
}

inline std::vector<double> get(const testsupport::TempDir& dir, const std::string& name) {
    return qitest::read_values<double>(dir / name);
}

inline double range_of(const std::vector<double>& v) {
    double lo = INFINITY, hi = -INFINITY;
    for (double x : v) lo = std::min(lo, x), hi = std::max(hi, x);
    return hi - lo;
}

// The largest difference between the plane and the model's samples.
inline double max_diff(const QiRealImage& p, const std::vector<double>& model) {
    double worst = 0.0;
    const auto s = qitest::samples(p);
    EXPECT_EQ(s.size(), model.size());
    for (std::size_t i = 0; i < s.size() && i < model.size(); ++i)
        worst = std::max(worst, std::fabs(double(s[i]) - model[i]));
    return worst;
}

}  // namespace qifilters
