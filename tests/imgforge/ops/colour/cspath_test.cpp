// The conversion path: every pair of the path's spaces at 8, 16 and 32 bits built from the
// colour model's defaults (with "expert:" where a device space takes part), reduced, and run
// over a line of codes against the NumPy chains of cspath_model.py (the colour model's
// tables typed in); reduced paths as traced; the device pairs and their gate; the trace's
// text and its table files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ops/colour/cspath.h"
#include "optest.h"
#include "qeng_color.h"
#include "testsupport.h"

namespace {

using namespace imgforge::cspath;

std::vector<double> doubles(const optest::Bytes& b) {
    std::vector<double> v(b.size() / sizeof(double));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(double));
    return v;
}

// A settled pair at one depth for every part, with its built and reduced path.
struct Conversion {
    Settled s;
    Path path;
    Built built = Built::bad_input;
    int reduced = 0;
    Conversion(QEngColor src, QEngColor dst, int bits, bool expert = false, bool reduce = true) {
        const int sb[4] = {bits, bits, bits, bits};
        std::string why;
        EXPECT_EQ(settle_defaults(s, src, sb, dst, sb, why), 1) << why;
        s.expert = expert;
        built = build_path(s, path);
        if (built == Built::done && reduce) reduced = reduce_path(path);
    }
    std::vector<double> run(const std::vector<double>& in, std::size_t n) {
        std::vector<double> a(4 * n, 0.0), b(4 * n, 0.0);
        std::copy(in.begin(), in.end(), a.begin());
        const double* r = run_path(path, a.data(), b.data(), n);
        return std::vector<double>(r, r + 4 * n);
    }
};

TEST(Cspath, EveryPairMatchesTheModelChains) {
    testsupport::TempDir dir;
    const auto file = dir / "path.cases";
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/colour/cspath_model.py"), file.string()));
    const auto cases = optest::read_cases(file);
    ASSERT_GE(cases.size(), 3000u);
    // Each case stops at its first wrong sample; the others still run.
    const auto check = [](const optest::Case& c) {
        SCOPED_TRACE(c.name());
        const std::size_t n = std::size_t(c.number("pixels"));
        Conversion conv(QEngStr2Clr(c.at("src").c_str()), QEngStr2Clr(c.at("dst").c_str()), int(c.number("srcbits")),
                        c.number("expert") != 0);
        ASSERT_EQ(conv.built, Built::done);
        const auto got = conv.run(doubles(c.bytes("in")), n);
        const auto want = doubles(c.bytes("out"));
        const int bits = int(c.number("dstbits"));
        const double top = bits == 32 ? 1.0 : std::ldexp(1.0, bits) - 1;
        const double tol = bits == 32 ? 1e-5 : 2e-5 * top;
        for (std::size_t i = 0; i < want.size(); ++i) {
            // The curves are 4096-point tables, extrapolated along their end segments beyond
            // the range; compared as the codes are packed (limited to the sample range), and
            // far below a level of the destination.
            if (std::isnan(want[i])) continue;  // a hue without chroma, or on its cut
            const double g = std::clamp(got[i], 0.0, top), w = std::clamp(want[i], 0.0, top);
            ASSERT_NEAR(g, w, tol) << "plane " << i / n << " pixel " << i % n << " unlimited " << got[i] << " " << want[i];
        }
    };
    for (const optest::Case& c : cases) check(c);
}

std::vector<std::string> step_names(const Path& p) {
    std::vector<std::string> v;
    for (const Step& st : p) {
        const char* n = step_name(st.fn);
        v.push_back(n != nullptr ? n : "XYZ2xyY");
    }
    return v;
}

TEST(Cspath, ReducedPathsAsTraced) {
    // The same space on both sides: decode and encode cancel, the matrices merge into the
    // identity, the scales into one diagonal, and nothing is left.
    {
        Conversion c(QENG_COLOR_RGB_LINEAR, QENG_COLOR_RGB_LINEAR, 8);
        EXPECT_EQ(c.reduced, 2);
        EXPECT_TRUE(c.path.empty());
    }
    // sRGB to rgbLinear: scale, decode curve, then one merged matrix (to-XYZ, von Kries D65
    // to D50, from-XYZ and the scale); rgbLinear's curve is the identity and goes.
    {
        Conversion c(QENG_COLOR_SRGB, QENG_COLOR_RGB_LINEAR, 8);
        EXPECT_EQ(step_names(c.path), (std::vector<std::string>{"__pathMultDiagonal3x3", "__pathMapTRC",
                                                                "__pathMult3x3"}));
        EXPECT_EQ(std::next(c.path.begin(), 2)->description, "reduced matrix");
    }
    // An unreduced path keeps every step of both chains (von Kries is the identity: Lab
    // takes the source white).
    {
        Conversion c(QENG_COLOR_SRGB, QENG_COLOR_CIELAB, 8, false, false);
        EXPECT_EQ(step_names(c.path),
                  (std::vector<std::string>{"__pathMultDiagonal3x3", "__pathMapTRC", "__pathMult3x3",
                                            "__pathMultDiagonal3x3", "__pathXYZ2LAB", "__pathMultDiagonal3x3",
                                            "__pathVectAddSub"}));
    }
}

TEST(Cspath, DevicePairsAndTheirGate) {
    {
        Conversion c(QENG_COLOR_DEVICE_RGB, QENG_COLOR_DEVICE_CMYK, 8);
        ASSERT_EQ(c.built, Built::done);
        EXPECT_EQ(step_names(c.path), (std::vector<std::string>{"__pathMultDiagonal3x3", "__pathSubVect", "__pathCMY2CMYK"}));
        // (255, 0, 51) → C 0, M 1, Y 0.8 → K 0: (0, 255, 204, 0).
        const auto out = c.run({255, 0, 51}, 1);
        EXPECT_NEAR(out[0], 0, 1e-9);
        EXPECT_NEAR(out[1], 255, 1e-9);
        EXPECT_NEAR(out[2], 204, 1e-9);
        EXPECT_NEAR(out[3], 0, 1e-9);
    }
    {
        Conversion c(QENG_COLOR_DEVICE_CMYK, QENG_COLOR_DEVICE_CMYK, 8);
        EXPECT_EQ(c.built, Built::done);
        EXPECT_TRUE(c.path.empty());
    }
    EXPECT_EQ(Conversion(QENG_COLOR_SRGB, QENG_COLOR_DEVICE_CMYK, 8).built, Built::unsupported);
    EXPECT_EQ(Conversion(QENG_COLOR_GRAY_LINEAR, QENG_COLOR_DEVICE_RGB, 8).built, Built::unsupported);
    EXPECT_EQ(Conversion(QENG_COLOR_SRGB, QENG_COLOR_DEVICE_CMYK, 8, true).built, Built::done);
    // Device sources convert into every space without expert; DeviceGray, which no device
    // pair names, is not gated either way.
    for (QEngColor src : {QENG_COLOR_DEVICE_RGB, QENG_COLOR_DEVICE_CMY, QENG_COLOR_DEVICE_CMYK, QENG_COLOR_DEVICE_GRAY})
        for (QEngColor dst : {QENG_COLOR_SRGB, QENG_COLOR_RGB_LINEAR, QENG_COLOR_CIELAB, QENG_COLOR_GRAY_LINEAR,
                              QENG_COLOR_SLUM, QENG_COLOR_CMYK_LINEAR, QENG_COLOR_YCBCR}) {
            SCOPED_TRACE(std::string(QEngClr2Str(src)) + " to " + QEngClr2Str(dst));
            int bits[QENG_HDR_MAX_PARTS];
            std::fill(std::begin(bits), std::end(bits), 8);
            Settled s;
            std::string why;
            ASSERT_EQ(settle_defaults(s, src, bits, dst, bits, why), 1) << why;
            Path p;
            EXPECT_EQ(build_path(s, p), Built::done);
        }
    EXPECT_EQ(Conversion(QENG_COLOR_GRAY_LINEAR, QENG_COLOR_DEVICE_GRAY, 8).built, Built::done);
    EXPECT_STREQ(build_message(Built::unsupported), "Unsupported colorspace conversion\n");
}

TEST(Cspath, GreyOfGivenLightness) {
    // itul to cielab: a neutral grey, L as given, a = b = 0 (128 in codes).
    Conversion c(QENG_COLOR_ITUL, QENG_COLOR_CIELAB, 8);
    ASSERT_EQ(c.built, Built::done);
    const auto out = c.run({127.5}, 1);
    EXPECT_NEAR(out[0], 127.5, 1e-6);
    EXPECT_NEAR(out[1], 128, 1e-6);
    EXPECT_NEAR(out[2], 128, 1e-6);
}

TEST(Cspath, GenGreyCodesAreNormalisedBeforeTheCurve) {
    // The device curve (gamma 1.8, offset 0.05) is defined on 0 … 1: 8-bit codes go
    // through it as fractions of 255. The von Kries step (GenGRAY's D65 to D50) scales
    // every level alike, so mid-grey keeps its ratio to white.
    Conversion c(QENG_COLOR_GEN_GRAY, QENG_COLOR_GRAY_LINEAR, 8);
    ASSERT_EQ(c.built, Built::done);
    const auto out = c.run({255, 128, 0}, 3);
    EXPECT_NEAR(out[0], 255, 0.01 * 255);
    EXPECT_NEAR(out[1] / out[0], std::pow((128 / 255.0 + 0.05) / 1.05, 1.8), 1e-5);
    EXPECT_NEAR(out[2], 0, 1e-3);
}

TEST(Cspath, TraceText) {
    Conversion c(QENG_COLOR_SRGB, QENG_COLOR_CIELAB, 8);
    ::setenv("SHOW_CSPACE_PROCESS", "1", 1);
    testing::internal::CaptureStderr();
    trace_path(c.path, c.s, "heading");
    const std::string text = testing::internal::GetCapturedStderr();
    ::unsetenv("SHOW_CSPACE_PROCESS");
    EXPECT_EQ(text.rfind("heading\nInput space: sRGB\n", 0), 0u) << text;
    EXPECT_NE(text.find("__pathMapTRC : Identity = no\n   number of entries = 4096\n"), std::string::npos);
    EXPECT_NE(text.find("__pathXYZ2LAB : no description\n   QEngColorFuncSymbol = 16\n"), std::string::npos);
    EXPECT_NE(text.find("Output space: cielab\n"), std::string::npos);
}

// With "tables" each curve goes into a new file "table_%d.dat" of the working folder: a
// file already there is never overwritten, the number moves past it; traces at once from
// several threads never share a file.
TEST(Cspath, TablesDumpIntoFilesOfTheirOwn) {
    testsupport::TempDir dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    struct Back {
        std::filesystem::path to;
        ~Back() {
            std::filesystem::current_path(to);
            ::unsetenv("SHOW_CSPACE_PROCESS");
        }
    } back{before};
    Conversion c(QENG_COLOR_SRGB, QENG_COLOR_CIELAB, 8);
    ::setenv("SHOW_CSPACE_PROCESS", "TaBlEs", 1);
    const auto dumped = [&] {
        testing::internal::CaptureStderr();
        trace_path(c.path, c.s, nullptr);
        const std::string text = testing::internal::GetCapturedStderr();
        const std::string say = "   writing table data to table_";
        const std::size_t at = text.find(say);
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find("table contents are captured"), std::string::npos);
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + say.size());
    };
    const int first = dumped();
    ASSERT_GE(first, 0);
    const auto read = [](const std::string& name) {
        std::ifstream f(name);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string table = read("table_" + std::to_string(first) + ".dat");
    EXPECT_EQ(table.rfind("\nPiecewise Linear Table:\n\tsize: 4096\n\tx\ty\n\t0.0000\t0.0000\n", 0), 0u)
        << table.substr(0, 80);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4 + 4096);
    std::ofstream("table_" + std::to_string(first + 1) + ".dat") << "kept";
    const int second = dumped();
    EXPECT_GT(second, first + 1);
    EXPECT_EQ(read("table_" + std::to_string(first + 1) + ".dat"), "kept");
    EXPECT_EQ(read("table_" + std::to_string(second) + ".dat"), table);

    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) trace_path(c.path, c.s, nullptr);
        });
    for (std::thread& t : threads) t.join();
    testing::internal::GetCapturedStderr();
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        if (e.path().filename() != "table_" + std::to_string(first + 1) + ".dat") {
            EXPECT_EQ(read(e.path().string()), table);
        }
    }
    EXPECT_EQ(files, 3u + 100u);
}

}  // namespace
