// affine: the plans it prints for the maps of the rules (pure rotations, scales, a mirror,
// the rotation factorization, both shears with their crop, "nocrop", points), what
// "neighbor" and the masking choices do to the pixels, where dots land under several maps,
// a step that fails on a chunk, the refusals, and every allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using scaletest::reals;

// Pi / 180, the radians in one degree.
constexpr double degree = 0.017453292519943295;

class Affine : public EngineTest {};

// The values are a, b, c, d in that order. The count is not checked here, which lets Refusals pass
// only three.
Args coeffs(std::vector<double> v) { return Args(reals("coeffs:#f", v)); }

// The plan affine prints with "debug", and the run's outcome.
std::string plan_of(Args a, QEngGenericHeader& hd, const Bytes& in, Outcome* outcome = nullptr) {
    // The arguments are taken by value, so adding "debug" does not alter the caller's set.
    a.flag("debug:");
    // The plan goes to stderr, so the capture encloses just the run and is closed before the
    // outcome is checked.
    testing::internal::CaptureStderr();
    Outcome o = run(Op("affine", a), Input{hs(hd), in}, 5);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_TRUE(o.outputs.empty() || o.outputs[0].ended);
    // The outcome is moved out last, after the checks above have read it.
    if (outcome != nullptr) *outcome = std::move(o);
    return text;
}

// The printed plan is compared character for character, so the steps, their order, their numbers
// and even the spacing are fixed by this table.
TEST_F(Affine, Plans) {
    const double c30 = std::cos(30 * degree), s30 = std::sin(30 * degree);
    struct PlanCase {
        const char* what;
        Args args;
        const char* plan;
    };
    // The numbers can be checked by hand. For {1, 0.2, 0.3, 1.5} the y scale is the determinant,
    // 1.5 - 0.06 = 1.44. For method 2 with {0.9, 0.3, -0.2, 1} the angle is atan(-0.3 / 0.9) =
    // -18.43 degrees, the x scale is sqrt(0.81 + 0.09) = 0.948683, and the y scale is the
    // determinant 0.96 divided by that, 1.011929. Its shear is (0.9 * -0.2 + 0.3 * 1) / 0.9 =
    // 0.133333.
    const PlanCase cases[] = {
        {"identity", coeffs({1, 0, 0, 1}), " linear \n rotate \n\n rotate 0.000000 \n"},
        {"rotation by 30", coeffs({c30, -s30, s30, c30}), " linear \n rotate \n\n rotate 30.000000 \n"},
        {"rotation by -30", coeffs({c30, s30, -s30, c30}), " linear \n rotate \n\n rotate -30.000000 \n"},
        {"x scale", coeffs({2, 0, 0, 1}), " linear \n scalex 2.000000 1.000000 \n"},
        {"x mirror", coeffs({-1, 0, 0, 1}), " linear \n flip x \n scalex 1.000000 1.000000 \n"},
        {"a near 0: rotation factorization", coeffs({0, 1, -1, 0}),
         " linear \n rotation angle -90.000000\n rotate -90.000000 \n scale 1.000000 1.000000 \n sheary 0.000000 \n"
         " crop 0 \n"},
        {"both shears", coeffs({1, 0.2, 0.3, 1.5}),
         " linear \n\n shearx -0.200000 \n scaley 1.000000 1.440000\n sheary 0.300000 \n crop 0 \n"
         " scalex 1.000000 1.000000 \n"},
        {"both shears, nocrop", Args(coeffs({1, 0.2, 0.3, 1.5})).flag("nocrop:"),
         " linear \n\n shearx -0.200000 \n scaley 1.000000 1.440000\n sheary 0.300000 \n"
         " scalex 1.000000 1.000000 \n"},
        {"rotation factorization, nocrop", Args(coeffs({0, 1, -1, 0})).flag("nocrop:"),
         " linear \n rotation angle -90.000000\n rotate -90.000000 \n scale 1.000000 1.000000 \n sheary 0.000000 \n"},
        {"method 2", Args(coeffs({0.9, 0.3, -0.2, 1})).ints("method:i", {2}),
         " linear \n rotation angle -18.434949\n rotate -18.434949 \n scale 0.948683 1.011929 \n"
         " sheary 0.133333 \n crop 4 \n"},
        {"y mirror below 1", coeffs({1, 0, 0, -0.5}), " linear \n scaley 1.000000 0.500000\n flip y \n"},
        {"neighbor", Args(coeffs({2, 0, 0, 1})).flag("neighbor:"), " neighbor \n scalex 2.000000 1.000000 \n"},
        {"points: identity", Args(reals("points:#f", {0, 0, 0, 1, 1, 1})), " linear \n rotate \n\n rotate 0.000000 \n"},
        {"points: scale by 2", Args(reals("points:#f", {0, 0, 0, 2, 2, 2})),
         " linear \n scaley 1.000000 2.000000\n scalex 2.000000 1.000000 \n"},
    };
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    // 40 x 30 samples of one byte.
    const Bytes in = scaletest::random_bytes(1200, 2);
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plan_of(c.args, hd, in), c.plan);
    }
}

// Within 1e-8 of the identity but not a rotation: no step, the image passes through.
TEST_F(Affine, NearIdentityPassesThrough) {
    QEngGenericHeader hd = raster(16, 2, 17, 9);
    // line_bytes accounts for the two 16-bit channels, so the buffer holds nine whole lines. The
    // same bytes are then expected back unchanged.
    const Bytes in = scaletest::random_bytes(line_bytes(hd) * 9, 3);
    expect_feeds(Op("affine", coeffs({1, 1e-9, 0, 1})), {Input{hs(hd), in}}, in);
}

// "neighbor" moves whole pixels (bins 0 in the shears, nearest scaling), so no sample value
// is new; the linear default blends.
TEST_F(Affine, NeighborBlendsNothing) {
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    Bytes in(1200);
    // 7919 leaves 2 when divided by 13, so horizontal neighbours differ by 32 or 176: the row
    // starts 0, 32, 64. Blending two unequal neighbours therefore readily gives values that lie
    // between the levels.
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = (k * 7919 % 13) * 16;  // 13 levels, 16 apart
    const std::set<unsigned char> levels(in.begin(), in.end());
    for (bool neighbor : {true, false}) {
        SCOPED_TRACE(neighbor ? "neighbor" : "linear");
        Args a = coeffs({1, 0.2, 0.3, 1.5});
        // A background of 0 avoids a mask part, whose bytes would be counted as samples, and 0 is
        // itself one of the levels, so the filled area adds nothing new.
        a.ints("background:i", {0});
        if (neighbor) a.flag("neighbor:");
        Outcome o;
        plan_of(a, hd, in, &o);
        ASSERT_EQ(o.header().maskParts, 0u);
        // Counts the output bytes whose value did not occur in the input. The linear run must show
        // more than 100 of them, which proves that the image and map can expose blending at all;
        // without it the zero for "neighbor" would mean little.
        std::size_t fresh = 0;
        for (unsigned char v : o.rows()) fresh += levels.count(v) == 0 && v != 0;
        if (neighbor)
            EXPECT_EQ(fresh, 0u);
        else
            EXPECT_GT(fresh, 100u);
    }
}

TEST_F(Affine, MaskingChoices) {
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    // Every sample is 100, so a corner of 255, 9 or 33 can only be fill.
    const Bytes in(1200, 100);
    struct MaskCase {
        const char* what;
        Args args;
        unsigned mask_parts;
        int corner;  // the top-left output sample (-1: not checked)
    };
    // The map {1, 0.5, 0, 1} moves each lower row half a pixel further left. Over 30 rows the top
    // row ends up about 14 pixels to the right, which leaves the top-left output sample uncovered
    // and open to the fill. "mask" wins when "nomask" is given too.
    const MaskCase cases[] = {
        {"default: masked", coeffs({1, 0.2, 0.3, 1.5}), 1, -1},
        {"mask with nomask: masked", Args(coeffs({1, 0.2, 0.3, 1.5})).flag("mask:").flag("nomask:"), 1, -1},
        {"nomask: the largest value", Args(coeffs({1, 0.5, 0, 1})).flag("nomask:"), 0, 255},
        {"background", Args(coeffs({1, 0.5, 0, 1})).ints("background:i", {9}), 0, 9},
        {"bgcolor", Args(coeffs({1, 0.5, 0, 1})).ints("bgcolor:#i", {33}), 0, 33},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o;
        plan_of(c.args, hd, in, &o);
        EXPECT_EQ(o.header().maskParts, c.mask_parts);
        if (c.corner >= 0) {
            EXPECT_EQ(o.rows()[0], c.corner);
        }
    }
}

// The centroid of the pixels above half scale in the first part.
bool centroid(const Outcome& o, double& x, double& y) {
    const QEngGenericHeader& h = o.header();
    const std::size_t line = line_bytes(h);
    double sx = 0, sy = 0, n = 0;
    for (std::size_t r = 0; r < h.dims[1]; ++r)
        for (std::size_t j = 0; j < h.dims[0]; ++j) {
            // r * line + j addresses the first part only, one byte per sample; line may be longer
            // than dims[0] when there are more parts.
            const unsigned v = o.rows()[r * line + j];
            // Bright samples are weighted by value, while the faint rim left by interpolation is
            // ignored. With 255 at column 10 and 200 at column 11, x is (2550 + 2200) / 455 =
            // 10.44.
            if (v > 128) {
                sx += double(j) * v;
                sy += double(r) * v;
                n += v;
            }
        }
    // Nothing bright was found: the division is avoided, x and y stay unset, and the caller must
    // check the result before using them.
    if (n == 0) return false;
    x = sx / n;
    y = sy / n;
    return true;
}

// In pixel coordinates (y down) the map moves a vector (dx, dy) to (a dx - b dy, -c dx + d dy).
TEST_F(Affine, DotsLandWhereTheMapSendsThem) {
    const unsigned w = 64, h = 48;
    const double c20 = std::cos(20 * degree), s20 = std::sin(20 * degree);
    const std::vector<std::vector<double>> maps = {
        {1, 0.2, 0.3, 1.5}, {0, 1, -1, 0},      {-1, 0, 0, 1},      {0.8, -0.3, 0.2, 1.1},
        {1.2, 0.4, 0.5, -0.9}, {c20, -s20, s20, c20}, {0.9, 0.3, -0.2, 1}, {1, 0, 0, -0.6}};
    // Only distances from the first dot are tested, because the map's coefficients do not say
    // where the output's origin lies. The dots keep clear of the edges.
    const int dots[3][2] = {{32, 24}, {20, 30}, {40, 16}};
    QEngGenericHeader hd = raster(8, 1, w, h);
    for (const auto& m : maps)
        for (int method : {0, 2}) {
            SCOPED_TRACE(std::to_string(m[0]) + " " + std::to_string(m[1]) + " " + std::to_string(m[2]) + " " +
                         std::to_string(m[3]) + ", method " + std::to_string(method));
            double cx[3], cy[3];
            for (int k = 0; k < 3; ++k) {
                // Each dot has an image of its own, so the centroid cannot mix dots. The image
                // size and map stay the same, which makes the three positions comparable.
                Bytes in(w * h, 0);
                // A block of 3 x 3 pixels rather than a single one stays above the centroid's
                // threshold when a map shrinks or blends it.
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) in[(dots[k][1] + dy) * w + dots[k][0] + dx] = 255;
                Args a = coeffs(m);
                // Fill of 0 stays below the centroid's threshold; bright fill would pull the
                // centroid away from the dot.
                a.ints("background:i", {0}).ints("method:i", {method});
                const Outcome o = run(Op("affine", a), Input{hs(hd), in}, 0);
                ASSERT_TRUE(o.ok()) << o.message;
                // Confirms that the output is whole lines with nothing after them, before centroid
                // indexes into it.
                ASSERT_EQ(o.rows().size(), line_bytes(o.header()) * o.header().dims[1]);
                ASSERT_TRUE(centroid(o, cx[k], cy[k])) << "dot " << k << " lost";
            }
            for (int k = 1; k < 3; ++k) {
                // For the map {1, 0.2, 0.3, 1.5} and dot 1, dx = -12 and dy = 6, so the expected
                // move is -12 - 1.2 = -13.2 across and 3.6 + 9 = 12.6 down. The margin of 2 pixels
                // leaves room for each step's rounding.
                const double dx = dots[k][0] - dots[0][0], dy = dots[k][1] - dots[0][1];
                EXPECT_NEAR(cx[k] - cx[0], m[0] * dx - m[1] * dy, 2) << "dot " << k;
                EXPECT_NEAR(cy[k] - cy[0], -m[2] * dx + m[3] * dy, 2) << "dot " << k;
            }
        }
}

// A step that fails on a chunk fails the call with its text, and every call after it.
TEST_F(Affine, FailingStepFailsTheCall) {
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    // The engine is called directly here, since the test has to send a bad chunk and then a good
    // one to the same state. The header list ends with a null pointer.
    QEngHeaderStruct* headers[2] = {hs(hd), nullptr};
    const Args a = coeffs({1, 0.2, 0.3, 1.5});
    Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0};
    const Words entries = a.words();
    // The map's arguments go between the input entry and the end marker, which must come last.
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    // The set-up must succeed, because st is used from here on.
    ASSERT_EQ(QEngCallInitByName("affine", argv.data(), &st), 1);
    Bytes few(10, 1);
    // Three lines in ten bytes: the shear's input claim refuses the chunk.
    ASSERT_EQ(QEngSetChunk(st->inChunks, 0, few.data(), 10, 3), 1);
    EXPECT_EQ(QEngCallProcess(st), 0);
    // The text is copied before the next call can replace it, and a null message becomes an empty
    // string because std::string cannot be built from null.
    const std::string first = QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "";
    // rfind with position 0 tests for a prefix, so the step number and the inner error code are
    // fixed but the rest of the shear's text is not.
    EXPECT_EQ(first.rfind("QE-10: QEngAffine: Step 0 (QEngShear) failed [QE-121: ", 0), 0u) << first;
    // This chunk is valid, 30 lines of 40 bytes, so its refusal shows that the earlier failure is
    // remembered in the state.
    Bytes good(1200, 5);
    ASSERT_EQ(QEngSetChunk(st->inChunks, 0, good.data(), 1200, 30), 1);
    EXPECT_EQ(QEngCallProcess(st), 0);
    EXPECT_NE(std::string(QEngGetErrorMsg(st)).find("A step failed on an earlier chunk."), std::string::npos);
    QEngCallEnd(st);
}

TEST_F(Affine, Refusals) {
    QEngGenericHeader hd = raster(8, 1, 40, 30), four = raster(4, 1, 40, 30), thin = raster(8, 1, 1, 30);
    struct Refusal {
        const char* what;
        Args args;
        QEngHeaderStruct* h;
        int result;
        const char* message;
    };
    // The one-pixel-wide image is refused only where the width matters: for points and for the
    // rotation factorization, which the zero first coefficient selects.
    const Refusal cases[] = {
        {"no coefficients", Args(), hs(hd), -1, "QE-02: QEngAffine: Four coefficients or six points must be given."},
        {"three coefficients", coeffs({1, 0, 0}), hs(hd), -1,
         "QE-02: QEngAffine: Four coefficients or six points must be given."},
        {"five points", Args(reals("points:#f", {0, 0, 0, 1, 1})), hs(hd), -1,
         "QE-02: QEngAffine: Four coefficients or six points must be given."},
        {"points on a one-pixel column", Args(reals("points:#f", {0, 0, 0, 1, 1, 1})), hs(thin), -1,
         "QE-02: QEngAffine: Points need an image at least two pixels wide and high."},
        {"4 bits", coeffs({1, 0, 0, 1}), hs(four), -1,
         "QE-04: QEngAffine: Only 8 and 16 bit seperations are supported"},
        {"no header", coeffs({1, 0, 0, 1}), nullptr, -1, "QE-120: QEngAffine: Requires one input header."},
        {"rotation factorization, one pixel wide", coeffs({0, 1, -1, 0}), hs(thin), -1,
         "QE-02: QEngAffine: The rotation factorization needs an image at least two pixels wide."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(Op("affine", c.args), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, c.result);
        EXPECT_EQ(o.message, c.message);
    }
    // A step that refuses its set-up is named with its own text: an x shear too wide for a line.
    const Outcome o = run(Op("affine", coeffs({1, -1e9, 0, 1})), Input{hs(hd), {}}, 0);
    EXPECT_EQ(o.init, -1);
    EXPECT_EQ(o.message, "QE-10: Affine SubState[QE-02: The sheared line passes 2^31 bytes]");
}

TEST_F(Affine, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(8, 1, 14, 9);
    // A shape of the scaler gives "QE-04" where memory ran out as it copied its header.
    const KnownFaults scaler_fault{{"QE-04: Error handling the output header"}};
    // This map needs both shears and both scales, so the walk fails allocations across a chain of
    // several steps. Failures with the scaler's text above are accepted as known.
    const Walk w = walk_allocations(Op("affine", coeffs({1, 0.2, 0.3, 1.5})),
                                    {Input{hs(hd), scaletest::random_bytes(14 * 9, 8)}}, 5, scaler_fault);
    // Without at least one failed allocation the walk would have tested nothing.
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
