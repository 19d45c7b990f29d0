// Test helpers of the subsampling routines: rasters filled at random (frame included, so a
// pixel taken from outside the image shows), their pixels as bytes, and a batch of cases
// judged at once by a NumPy model (subsample_model.py unless another is named).
#pragma once

#include "pixr.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace subsample_test {

inline PixrBody& body(Pixr* r, int c = 0) {
    return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body;
}

inline uint32_t* row_words(const PixrBody& b, int32_t y) {
    return reinterpret_cast<uint32_t*>(b.framedOrigin + int64_t{y + 32} * b.stride);
}

// Pixel x (from -32, the frame) of image row y.
inline unsigned get(const PixrBody& b, int32_t x, int32_t y) {
    const int64_t bit = int64_t{x + 32} * b.depth;
    return (row_words(b, y)[bit / 32] >> (32 - b.depth - bit % 32)) & ((1u << b.depth) - 1u);
}

inline void set(PixrBody& b, int32_t x, int32_t y, unsigned v) {
    const int64_t bit = int64_t{x + 32} * b.depth;
    const auto shift = static_cast<unsigned>(32 - b.depth - bit % 32);
    uint32_t& w = row_words(b, y)[bit / 32];
    w = (w & ~(((1u << b.depth) - 1u) << shift)) | (v << shift);
}

// Random bits over the whole framed area of every channel.
inline void fill_random(Pixr* p, std::mt19937& rng) {
    for (int c = 0; c < p->channelCount; ++c) {
        PixrBody& b = body(p, c);
        auto* w = reinterpret_cast<uint32_t*>(b.framedOrigin);
        for (int64_t i = 0; i < int64_t{b.stride} / 4 * (b.height + 64); ++i) w[i] = rng();
    }
}

// Image pixels, row by row.
inline std::vector<unsigned char> pixels(const PixrBody& b) {
    std::vector<unsigned char> v;
    v.reserve(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height));
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) v.push_back(static_cast<unsigned char>(get(b, x, y)));
    return v;
}

// Whether every pixel of rows 0 to height - 1 from column `from` to the end of the word
// holding pixel `to` - 1 (at least the word of `from`) is 0.
inline bool tail_clear(const PixrBody& b, int32_t from, int32_t to) {
    const int32_t per_word = 32 / b.depth;
    const int32_t end = (std::max(to, from + 1) + 32 + per_word - 1) / per_word * per_word - 32;
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = from; x < end; ++x)
            if (get(b, x, y) != 0) return false;
    return true;
}

// Cases for the model: each adds a source, the model's kind and arguments and our result.
class ModelBatch {
public:
    explicit ModelBatch(std::string model = "subsample_model.py")
        : model_(std::move(model)), manifest_(dir_ / "manifest.txt") {}
    // kind and args as the model reads them ("dec", "2"; "both", "or and 4").
    void add(const std::string& name, const std::string& kind, const std::string& args,
             const PixrBody& src, std::vector<unsigned char> got) {
        testsupport::write_file(dir_ / (name + ".src"), pixels(src));
        manifest_ << name << ' ' << kind << ' ' << src.width << ' ' << src.height << ' ' << args
                  << '\n';
        results_.push_back({name, std::move(got)});
    }
    // Runs the model and compares; a missing Python fails.
    void judge() {
        manifest_.close();
        const std::string py = testsupport::python();
        ASSERT_TRUE(testsupport::have_tool(py)) << testsupport::missing_judge(py);
        const std::string model =
            (testsupport::source_dir() / "tests/convpipe/suppliers/voveru" / model_).string();
        ASSERT_EQ(testsupport::run(py + " " + model + " " + dir_.path().string()), 0);
        for (const Result& r : results_)
            EXPECT_EQ(r.got, testsupport::read_file(dir_ / (r.name + ".exp"))) << r.name;
    }
    std::size_t size() const { return results_.size(); }
    // The case folder, for a second input a model reads beside name.src.
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    struct Result {
        std::string name;
        std::vector<unsigned char> got;
    };
    std::string model_;
    testsupport::TempDir dir_;
    std::ofstream manifest_;
    std::vector<Result> results_;
};

}  // namespace subsample_test
