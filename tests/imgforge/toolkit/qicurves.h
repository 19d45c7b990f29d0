// Helpers of the curve tests: owned curves and grids, file text, standard-error capture,
// and the questions to qicurves.py.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qi_curves.h"
#include "qitest.h"

namespace qicurves {

struct TRCDelete {
    void operator()(QiTRC* p) const noexcept { QiTRCDelete(p); }
};
using TRC = std::unique_ptr<QiTRC, TRCDelete>;

struct ColorTRCDelete {
    void operator()(QiColorTRC* p) const noexcept { QiColorTRCDelete(p); }
};
using ColorTRC = std::unique_ptr<QiColorTRC, ColorTRCDelete>;

struct GridDelete {
    void operator()(QiTileTRC* p) const noexcept { QiTileTRCDelete(p); }
};
using Grid = std::unique_ptr<QiTileTRC, GridDelete>;

struct ColourGridDelete {
    void operator()(QiTileColorTRC* p) const noexcept { QiTileColorTRCDelete(p); }
};
using ColourGrid = std::unique_ptr<QiTileColorTRC, ColourGridDelete>;

inline TRC identity(uint32_t n) {
    TRC t(QiTRCNew(n));
    QiTRCSetIdentity(t.get());
    return t;
}

inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::vector<unsigned char> ints_of(const int32_t* v, std::size_t n) {
    std::vector<unsigned char> bytes(n * 4);
    std::memcpy(bytes.data(), v, bytes.size());
    return bytes;
}

// A number as the model's field ("%.9g": a float's every digit).
inline std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// qicurves.py's answer to a question; an empty case, with a test failure, when it fails.
inline optest::Case model(const optest::Case& q) { return qitest::ask("qicurves.py", q); }

// The tile of a sample scan at (x, y) of w x h and its target ("blur" or "invert").
inline optest::Case sample_tiles(const std::string& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                 const std::string& target) {
    optest::Case q = qitest::question("tiles", {{"x", std::to_string(x)}, {"y", std::to_string(y)},
                                                {"w", std::to_string(w)}, {"h", std::to_string(h)},
                                                {"target", target}});
    q.put("image", testsupport::read_file(testsupport::corpus_dir() / image));
    return model(q);
}

// Starts the toolkit for a test and clears the thread's status.
class Started : public ::testing::Test {
protected:
    void SetUp() override {
        QiInit(0, 0);
        QiStatusClear();
    }
    void TearDown() override { QiRelease(); }
};

}  // namespace qicurves
