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
#include "shear_testing.h"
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
    for (double t : {0.01, std::tan(15 * 0.017453292519943295), -0.5, 1.0})
        for (int bins : {16, 32}) {
            SCOPED_TRACE("t " + std::to_string(t) + ", bins " + std::to_string(bins));
            const Bytes ref = sheartest::scipy_shear(dir.path(), transposed, h, w, -t);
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

// The y shear is the x shear turned a quarter: on a page wide enough that the rows past
// the input leave in several chunks, and columns blended in long vector spans, sheary's
// bytes are the transpose of shear's by -t of the transposed page.
TEST_F(ShearY, EqualsTheTransposedXShear) {
    const unsigned w = 1200, h = 40;
    const Bytes in = scaletest::random_bytes(std::size_t(w) * h, 77);
    Bytes transposed(in.size());
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) transposed[std::size_t(x) * h + y] = in[std::size_t(y) * w + x];
    for (double t : {1.0, -0.5, 0.03})
        for (int bins : {32, 31}) {
            SCOPED_TRACE("t " + std::to_string(t) + ", bins " + std::to_string(bins));
            QEngGenericHeader hd = raster(8, 1, w, h), ht = raster(8, 1, h, w);
            const Outcome y = run(sheary_op(t, bins, 0), Input{hs(hd), in}, 16);
            ASSERT_TRUE(y.ok()) << y.message;
            Args a;
            a.raw(scaletest::reals("tangent:f", {-t}));
            a.ints("bins:i", {bins});
            a.ints("background:i", {0});
            const Outcome x = run(Op("shear", a), Input{hs(ht), transposed}, 16);
            ASSERT_TRUE(x.ok()) << x.message;
            const unsigned out_h = y.header().dims[1];
            ASSERT_EQ(x.header().dims[0], out_h);
            ASSERT_EQ(x.header().dims[1], w);
            ASSERT_EQ(y.rows().size(), std::size_t(out_h) * w);
            std::size_t differ = 0;
            for (unsigned r = 0; r < out_h; ++r)
                for (unsigned c = 0; c < w; ++c)
                    differ += y.rows()[std::size_t(r) * w + c] != x.rows()[std::size_t(c) * out_h + r];
            EXPECT_EQ(differ, 0u);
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
