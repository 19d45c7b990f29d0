// Helpers of the curve tests: owned curves and grids, file text, standard-error capture,
// and the runner of qicurves.py.
#pragma once

#include <cstdint>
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

inline void write_ints(const std::filesystem::path& file, const int32_t* v, std::size_t n) {
    std::vector<unsigned char> bytes(n * 4);
    std::memcpy(bytes.data(), v, bytes.size());
    testsupport::write_file(file, bytes);
}

// Runs a command of qicurves.py; its standard output in *out.
inline void run_model(const std::string& args, std::string* out = nullptr) {
    const auto script = testsupport::source_dir() / "tests/imgforge/toolkit/qicurves.py";
    std::string text;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + args + " 2>&1", &text), 0)
        << text;
    if (out != nullptr) *out = text;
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
