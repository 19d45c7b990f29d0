// Helpers of the filter tests: planes of the corpus scans, owned filter objects, and the
// questions to qifilters.py with its float64 results.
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

// qifilters.py's float64 samples for the filter `kind` of the plane, with the filter's
// fields and further planes (a kernel "k", a "chroma" plane).
inline std::vector<double> model(const std::string& kind, const QiRealImage& in,
                                 const std::vector<std::pair<std::string, std::string>>& fields = {},
                                 const std::vector<std::pair<std::string, const QiRealImage*>>& planes = {}) {
    optest::Case q = qitest::question(kind, fields);
    q.set("w", long(in.width));
    q.set("h", long(in.height));
    q.put("in", qitest::bytes_of(qitest::samples(in)));
    for (const auto& [key, p] : planes) {
        q.set(key + "_w", long(p->width));
        q.set(key + "_h", long(p->height));
        q.put(key, qitest::bytes_of(qitest::samples(*p)));
    }
    return qitest::values_of<double>(qitest::block(qitest::ask("qifilters.py", q), "out"));
}

// A number as the model's field ("%.9g": a float's every digit).
inline std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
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
