// The conversion path's steps, each over one line of reals, against the NumPy model in
// cspath_steps_model.py (colorsys for HSV, scikit-image for CIELUV and LCh, the rest typed
// from the formulas) to 1e-12, with the edges of each standard's piecewise definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ops/colour/cspath_steps.h"
#include "optest.h"
#include "qeng_colorenc.h"
#include "qeng_matrix.h"
#include "qeng_memory.h"
#include "qeng_pwl.h"
#include "testsupport.h"

namespace {

using imgforge::cspath::StepData;
using imgforge::cspath::StepFn;

// Parses each word of the list under key with std::stod and keeps the order. A word that is not a
// number throws instead of being skipped.
std::vector<double> reals(const optest::Case& c, const std::string& key) {
    std::vector<double> v;
    for (const std::string& w : c.list(key)) v.push_back(std::stod(w));
    return v;
}

// Reinterprets raw bytes as doubles in the machine's own byte order. memcpy avoids any alignment
// demand on the source, and the integer division drops trailing bytes too few for a whole double.
std::vector<double> doubles(const optest::Bytes& b) {
    std::vector<double> v(b.size() / sizeof(double));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(double));
    return v;
}

// The records a case's step reads, owned for the case's life.
struct StepRecords {
    QEngMatrix* matrix = nullptr;
    QEngEncodeParams* enc = nullptr;
    QEngPiecewiseLinTable table{};
    // Backing storage for table.x and table.y, which point into these vectors; resizing them after
    // the constructor would leave the table dangling.
    std::vector<double> tx, ty;
    QEngWhitePoint white{};
    // Only borrows: its pointers lead to the members above and stay unset for records the case
    // does not give.
    StepData data;

    explicit StepRecords(const optest::Case& c) {
        if (c.has("matrix")) {
            const auto m = reals(c, "matrix");
            // The matrix is square, so mrows alone fixes its size. The list is row by row: with n
            // = 3, row 1 column 2 comes from m[5].
            const int n = int(c.number("mrows"));
            matrix = QEngCreateMatrix(n, n);
            for (int r = 0; r < n; ++r)
                for (int k = 0; k < n; ++k) matrix->data[r][k] = m[std::size_t(r * n + k)];
            data.matrix = matrix;
        }
        if (c.has("scale")) {
            const auto s = reals(c, "scale"), o = reals(c, "offset");
            enc = QEngAllocEncodeParams(int(s.size()));
            // The count comes from scale, so offset must list at least as many values.
            for (std::size_t i = 0; i < s.size(); ++i) {
                enc->scale[i] = s[i];
                enc->offset[i] = o[i];
            }
            enc->direction = int(c.number("direction"));
            data.enc = enc;
        }
        if (c.has("tx")) {
            tx = reals(c, "tx");
            ty = reals(c, "ty");
            table.x = tx.data();
            table.y = ty.data();
            table.n = int(tx.size());
            data.table = &table;
        }
        if (c.has("white")) {
            const auto w = reals(c, "white");
            white.X = w[0];
            white.Y = w[1];
            white.Z = w[2];
            data.white = &white;
        }
        if (c.has("sigma0")) data.sigma0 = std::stod(c.at("sigma0"));
        if (c.has("undercolor")) data.undercolor = std::stod(c.at("undercolor"));
    }
    // Releases what the constructor allocated; the step must have finished with data by then.
    ~StepRecords() {
        QEngFreeMatrix(&matrix);
        if (enc != nullptr) enc->free(enc);
    }
    // A copy would hold the same matrix and enc and free them twice, and its data would still
    // point into the first object.
    StepRecords(const StepRecords&) = delete;
    StepRecords& operator=(const StepRecords&) = delete;
};

const std::vector<optest::Case>& model_cases() {
    // The model runs once, on the first call, and later calls share the list. A failed run yields
    // an empty list, which the caller has to check.
    static const std::vector<optest::Case> cases = [] {
        testsupport::TempDir dir;
        const auto file = dir / "steps.cases";
        if (!optest::run_model(optest::model_path("tests/imgforge/ops/colour/cspath_steps_model.py"),
                               file.string()))
            return std::vector<optest::Case>{};
        return optest::read_cases(file);
    }();
    return cases;
}

TEST(CspathSteps, EveryStepMatchesTheModel) {
    const auto& cases = model_cases();
    ASSERT_FALSE(cases.empty());
    std::vector<std::string> seen;
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const StepFn fn = imgforge::cspath::step_by_name(c.at("step").c_str());
        ASSERT_NE(fn, nullptr) << c.at("step");
        const std::size_t n = std::size_t(c.number("pixels"));
        const auto in = doubles(c.bytes("in"));
        const auto want = doubles(c.bytes("out"));
        // Samples are stored plane after plane, n values each, so 2 pixels in 3 planes make 6
        // doubles.
        ASSERT_EQ(in.size(), n * std::size_t(c.number("inplanes")));
        ASSERT_EQ(want.size(), n * std::size_t(c.number("outplanes")));
        StepRecords rec(c);
        // Four planes of room on both sides; a step must not read or write beyond its own.
        std::vector<double> src(4 * n, std::nan("")), dst(4 * n, -777.0);
        // Planes past the input stay NaN, so a step that computes with one gets NaN, which fails
        // the comparison below. The case must have at most four input planes.
        std::copy(in.begin(), in.end(), src.begin());
        fn(rec.data, src.data(), dst.data(), n, int(c.number("kind")));
        for (std::size_t i = 0; i < want.size(); ++i) {
            // Absolute up to magnitude 1, relative above it: a wanted 255 allows 2.55e-10.
            const double tol = 1e-12 * std::max(1.0, std::fabs(want[i]));
            ASSERT_NEAR(dst[i], want[i], tol) << "plane " << i / n << " pixel " << i % n;
        }
        for (std::size_t i = want.size(); i < dst.size(); ++i) ASSERT_EQ(dst[i], -777.0) << "wrote plane " << i / n;
        // Reached only when every check above passed, since a failed ASSERT leaves the test.
        seen.push_back(c.at("step"));
    }
    // Every step of the path has a case.
    for (const char* name : {"__pathMult3x3", "__pathMultDiagonal3x3", "__pathMult1x3", "__pathVectAddSub",
                             "__pathMapTRC", "__pathSubVect", "__pathGRAY2XYZ", "__pathXYZ2GRAY",
                             "__pathYES2YHS", "__pathYHS2YES", "__pathRGB2HSV", "__pathHSV2RGB",
                             "__pathCart2Polar", "__pathPolar2Cart", "__pathxyY2XYZ", "XYZ2xyY",
                             "__pathLAB2XYZ", "__pathL2XYZ", "__pathXYZ2LAB", "__pathXYZ2L",
                             "__pathLuv2XYZ", "__pathXYZ2Luv", "__pathYCC2XYZ", "__pathXYZ2YCC",
                             "__pathCMY2CMYK", "__pathDeviceCMY2CMYK", "__pathCMYK2CMY",
                             "__pathDeviceCMYK2CMY"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
}

// The edges stated outright, so a model drifting with the code cannot hide them.
TEST(CspathSteps, StatedEdges) {
    using namespace imgforge::cspath;
    StepData d;
    QEngWhitePoint d65{};
    d65.X = 0.9504;
    d65.Y = 1;
    d65.Z = 1.0889;
    d.white = &d65;
    double xyz[3] = {0.9504, 1, 1.0889}, lab[3];
    // The colour equals the white point, so all three ratios are 1, giving L 100 and a = b = 0.
    xyz_to_lab(d, xyz, lab, 1, 16);
    EXPECT_NEAR(lab[0], 100, 1e-12);
    EXPECT_NEAR(lab[1], 0, 1e-12);
    EXPECT_NEAR(lab[2], 0, 1e-12);

    double grey[3] = {0.3, 0.3, 0.3}, hsv[3];
    // Equal channels leave hue undefined; the step must give exactly 0, not NaN from a division by
    // zero chroma.
    rgb_to_hsv(d, grey, hsv, 1, 6);
    EXPECT_EQ(hsv[0], 0);
    EXPECT_EQ(hsv[1], 0);
    EXPECT_EQ(hsv[2], 0.3);

    // Full black, then a pixel that must be made from its own input.
    double cmy[6] = {1, 0.5, 1, 0.5, 1, 0.5}, cmyk[8];
    // The planes interleave two pixels, (1, 1, 1) and (0.5, 0.5, 0.5). With undercolor 1 the whole
    // common part moves to K, scaled by sigma0.
    d.sigma0 = 255;
    d.undercolor = 1;
    device_cmy_to_cmyk(d, cmy, cmyk, 2, 11);
    EXPECT_EQ(cmyk[0], 0);
    EXPECT_EQ(cmyk[2], 0);
    EXPECT_EQ(cmyk[4], 0);
    EXPECT_EQ(cmyk[6], 255);
    // The second pixel's K is 0.5 * 255; reusing the first pixel's black would give 255.
    EXPECT_EQ(cmyk[7], 127.5);
    EXPECT_EQ(cmyk[1], 0);

    EXPECT_STREQ(step_name(mult3x3), "__pathMult3x3");
    // A step may have no name here, so callers must test for null before building a string from
    // the result.
    EXPECT_EQ(step_name(xyz_to_xyy), nullptr);
}

}  // namespace
