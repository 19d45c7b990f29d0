// Helpers of the toolkit tests: owned planes and images, raw float samples for the NumPy
// models, and the questions the models answer in the shared case format.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optest.h"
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

inline std::vector<unsigned char> bytes_of(const std::vector<float>& v) {
    std::vector<unsigned char> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

template <class T>
std::vector<T> values_of(const std::vector<unsigned char>& bytes) {
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// A question for a model: its kind (the model's command) and fields.
inline optest::Case question(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    optest::Case c;
    c.set("name", kind);
    c.set("kind", kind);
    for (const auto& [key, value] : fields) c.set(key, value);
    return c;
}

// The answer of a model of this folder (qimodels.py, qifilters.py, ...) to one question;
// an empty case, with a test failure, when it fails.
inline optest::Case ask(const std::string& model, const optest::Case& q) {
    const std::vector<optest::Case> answers = optest::model_answers("tests/imgforge/toolkit/" + model, {q});
    return answers.size() == 1 ? answers[0] : optest::Case{};
}

// A block of the answer (empty, with a test failure, when it lacks it).
inline const std::vector<unsigned char>& block(const optest::Case& answer, const std::string& key) {
    static const std::vector<unsigned char> none;
    if (answer.data.count(key) == 0) {
        ADD_FAILURE() << "the model's answer has no block " << key;
        return none;
    }
    return answer.data.at(key);
}

}  // namespace qitest
