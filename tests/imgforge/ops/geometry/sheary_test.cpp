// sheary beyond the model cases of shear_test.cpp: interiors within 255 / bins of SciPy's
// linear interpolation of the same column shifts (the x shear's judge on the transposed
// image), the refusals, and every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

Op sheary_op(double t, int bins, int background) {
    Args a;
    a.raw(scaletest::reals("tangent:f", {t}));
    a.ints("bins:i", {bins});
    a.ints("background:i", {background});
    return Op("sheary", a);
}

class ShearY : public EngineTest {};

// Column i of the y shear is row i of the x shear of the transposed image by -t.
TEST_F(ShearY, InteriorsAgreeWithSciPy) {
    testsupport::TempDir dir;
    const unsigned w = 37, h = 53;
    QEngGenericHeader hd = raster(8, 1, w, h);
    Bytes in(std::size_t(w) * h), transposed(in.size());
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            in[y * w + x] = static_cast<unsigned char>((x * 5 + y * 9) % 256 / 2 + 30);
            transposed[x * h + y] = in[y * w + x];
        }
    testsupport::write_file(dir / "in.raw", transposed);
    for (double t : {0.01, std::tan(15 * 0.017453292519943295), -0.5, 1.0})
        for (int bins : {16, 32}) {
            SCOPED_TRACE("t " + std::to_string(t) + ", bins " + std::to_string(bins));
            char tangent[32];
            std::snprintf(tangent, sizeof tangent, "%.17g", -t);
            ASSERT_EQ(testsupport::run(testsupport::python() + " " +
                                       model_path("tests/imgforge/ops/geometry/shear_scipy.py").string() + " " +
                                       (dir / "in.raw").string() + " " + (dir / "ref.raw").string() + " " +
                                       std::to_string(h) + " " + std::to_string(w) + " " + tangent),
                      0);
            const Bytes ref = testsupport::read_file(dir / "ref.raw");
            const Outcome o = run(sheary_op(t, bins, 0), Input{hs(hd), in}, 5);
            ASSERT_TRUE(o.ok()) << o.message;
            const unsigned out_h = o.header().dims[1];
            ASSERT_EQ(ref.size(), std::size_t(out_h) * w);
            const double a = std::fabs(t);
            int worst = 0;
            for (unsigned x = 0; x < w; ++x) {
                const double e = a * (t < 0 ? x : w - 1 - x);
                for (unsigned y = unsigned(std::ceil(e)) + 1; y + 2 < unsigned(e) + h; ++y)
                    worst = std::max(worst, std::abs(int(o.rows()[y * w + x]) - int(ref[x * out_h + y])));
            }
            EXPECT_LE(worst, 255 / bins + 1);
        }
}

TEST_F(ShearY, Refusals) {
    QEngGenericHeader hd = raster(8, 1, 40, 10), four = raster(4, 1, 40, 10), wide = raster(8, 1, 1000000, 2);
    struct Refusal {
        const char* what;
        Args args;
        QEngHeaderStruct* h;
        const char* message;
    };
    const Refusal cases[] = {
        {"angle 90", Args(scaletest::reals("angle:f", {90})), hs(hd), "QE-02: Cannot skew by 90 degrees"},
        {"angle -270", Args(scaletest::reals("angle:f", {-270.5})), hs(hd), "QE-02: Cannot skew by -270 degrees"},
        {"huge tangent", Args(scaletest::reals("tangent:f", {1e5})), hs(wide),
         "QE-02: The sheared image passes 2^31 lines"},
        {"4 bits", {}, hs(four), "QE-04: QEngShear: Only 8 and 16 bit seperations are supported"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(Op("sheary", c.args), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(ShearY, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(16, 1, 30, 12);
    Args a;
    a.raw(scaletest::reals("tangent:f", {-0.4}));
    a.flag("mask:");
    const Walk w = walk_allocations(Op("sheary", a), {Input{hs(hd), scaletest::random_bytes(720, 8)}}, 5);
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
