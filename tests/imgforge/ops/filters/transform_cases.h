// What the transforms' tests share: their cases judged by transforms_model.py, and samples
// to and from the bytes of a case or a run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "optest.h"
#include "testsupport.h"

namespace transformcases {

// The cases as the model judges them in mode ("--fourt", "--fft", "--banks", "--wavelet");
// none, with a test failure, when it fails.
inline std::vector<optest::Case> judge(const std::string& mode, const std::vector<optest::Case>& cases) {
    testsupport::TempDir dir;
    optest::write_cases(dir / "in.cases", cases);
    if (!optest::run_model(optest::model_path("tests/imgforge/ops/filters/transforms_model.py"),
                           mode + " " + (dir / "in.cases").string() + " " + (dir / "out.cases").string()))
        return {};
    std::vector<optest::Case> judged = optest::read_cases(dir / "out.cases");
    EXPECT_EQ(judged.size(), cases.size());
    return judged;
}

template <class T>
std::vector<T> values_of(const optest::Bytes& b) {
    std::vector<T> v(b.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

inline std::vector<float> floats_of(const optest::Bytes& b) { return values_of<float>(b); }
inline std::vector<double> doubles_of(const optest::Bytes& b) { return values_of<double>(b); }

template <class T>
optest::Bytes bytes_of(const T* v, std::size_t count) {
    optest::Bytes b(count * sizeof(T));
    if (count != 0) std::memcpy(b.data(), v, b.size());
    return b;
}
template <class T>
optest::Bytes bytes_of(const std::vector<T>& v) {
    return bytes_of(v.data(), v.size());
}

}  // namespace transformcases
