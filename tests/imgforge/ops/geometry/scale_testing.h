// What the scaler tests share: real-valued argument entries, random rows, the size
// requests of the case tables and their arguments.
#pragma once

#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "optest.h"

namespace scaletest {

using optest::Args;
using optest::Bytes;
using optest::Words;

// A double that lives as long as the test program, for an "f" value word.
inline const double* keep(double v) {
    static std::deque<double> held;
    held.push_back(v);
    return &held.back();
}

// An entry of real values (the addresses of kept doubles).
inline Words reals(const char* spec, std::vector<double> values) {
    Words w = {reinterpret_cast<QEngWord>(spec)};
    for (double v : values) w.push_back(reinterpret_cast<QEngWord>(keep(v)));
    w.push_back(0);
    return w;
}

inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(g());
    return b;
}

// A size request: "none", "factor" (a), "afactor" (a, b), "window" or "awindow" (a, b).
struct SizeCase {
    const char* what;
    const char* size;
    double a, b;
    bool less, greater;
};

inline Args size_args(const SizeCase& s) {
    Args a;
    const std::string size = s.size;
    if (size == "factor") a.raw(reals("factor:f", {s.a}));
    if (size == "afactor") a.raw(reals("afactor:ff", {s.a, s.b}));
    if (size == "window") a.ints("window:ii", {int(s.a), int(s.b)});
    if (size == "awindow") a.ints("awindow:ii", {int(s.a), int(s.b)});
    if (s.less) a.flag("lessthan:");
    if (s.greater) a.flag("greaterthan:");
    return a;
}

// The case fields a model reads for a size request.
inline void put_size(optest::Case& c, const SizeCase& s) {
    c.set("size", s.size);
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", s.a);
    c.set("a", text);
    std::snprintf(text, sizeof text, "%.17g", s.b);
    c.set("b", text);
    c.set("less", long(s.less));
    c.set("greater", long(s.greater));
}

}  // namespace scaletest
