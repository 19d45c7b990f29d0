// Wall-clock timing of a benchmark's rounds: a body's seconds, and the median of rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace benchtiming {

template <class Body>
double seconds(Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace benchtiming
