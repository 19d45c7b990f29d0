// affine2d and affine3d against a NumPy back-mapping model (affine_map_model.py): nearest
// sampling exactly, the interpolated blend within 1; the quarter turn, "dimension",
// "bgcolor", the identity; the refusals (a singular matrix, "order", kernel sizes,
// pixel interleave, an edge-on plane); every allocation failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using scaletest::reals;

class AffineMap : public EngineTest {};

// One row describes a run twice: make_args turns it into the operator's arguments, and
// AgreesWithTheModel writes the same values into the model's case. The lists are keyed by plain
// names, which spec_of translates for the operator.
struct MapCase {
    const char* what;
    const char* op;
    unsigned channels;
    std::vector<std::pair<std::string, std::vector<double>>> reals;  // "angle", "scale", "coeffs", ...
    std::vector<std::pair<std::string, std::vector<int>>> ints;      // "offset", "dimension", "bgcolor", "kernel"
    // Null leaves the argument out, so the operator uses its own default order.
    const char* order;
    bool interpolate, eight;
};

// The rows are later matched with the model's answers by index. Rows with empty lists matter too:
// they check that the operator's defaults agree with the values written out for the model.
const MapCase map_cases[] = {
    {"2d angle 0", "affine2d", 1, {}, {}, nullptr, false, false},
    {"2d angle 30", "affine2d", 1, {{"angle", {30}}}, {}, nullptr, false, false},
    {"2d RGB angle -125, scale", "affine2d", 3, {{"angle", {-125}}, {"scale", {1.4, 0.8}}}, {{"bgcolor", {7, 9}}},
     nullptr, false, false},
    {"2d coeffs", "affine2d", 1, {{"coeffs", {0.9, 0.4, -0.3, 1.2}}}, {}, nullptr, false, false},
    {"2d offset", "affine2d", 1, {{"angle", {15}}}, {{"offset", {4, 6}}}, nullptr, false, false},
    {"2d dimension", "affine2d", 3, {{"angle", {200}}}, {{"dimension", {19, 27}}}, nullptr, false, false},
    {"3d xyz", "affine3d", 1, {{"xangle", {30}}, {"yangle", {20}}, {"zangle", {10}}}, {}, nullptr, false, false},
    {"3d zyx RGB, scale", "affine3d", 3, {{"xangle", {-40}}, {"zangle", {65}}, {"scale", {1.2, 0.9}}}, {}, "zyx",
     false, false},
    {"3d coeffs", "affine3d", 1, {{"coeffs", {0.8, 0.1, 0.2, -0.2, 1.1, 0.3, 0.1, 0.2, 0.9}}}, {}, nullptr, false,
     false},
    {"2d interpolated", "affine2d", 1, {{"angle", {30}}}, {}, nullptr, true, false},
    {"2d interpolated, 8 neighbours, kernel 5", "affine2d", 3, {{"angle", {-70}}, {"scale", {1.5, 1.3}}},
     {{"kernel", {5}}}, nullptr, true, true},
    {"3d interpolated, kernel 7", "affine3d", 1, {{"yangle", {35}}, {"zangle", {20}}}, {{"kernel", {7}}}, "yxz", true,
     false},
};

// The specifier of each argument name.
const char* spec_of(const std::string& name) {
    // The plain name is also the model's key, which is why "kernel" differs from the operator's
    // "kernel_size". A new name used in map_cases needs a row here.
    static const char* const specs[][2] = {{"angle", "angle:f"},     {"xangle", "xangle:f"},
                                           {"yangle", "yangle:f"},   {"zangle", "zangle:f"},
                                           {"scale", "scale:ff"},    {"coeffs", "coeffs:#f"},
                                           {"offset", "offset:ii"},  {"dimension", "dimension:ii"},
                                           {"bgcolor", "bgcolor:#i"}, {"kernel", "kernel_size:i"}};
    for (const auto& s : specs)
        if (name == s[0]) return s[1];
    return "";
}

// Only what the row sets is passed on; an absent order or flag is left out rather than sent with a
// default value.
Args make_args(const MapCase& c) {
    Args a;
    for (const auto& [name, values] : c.reals) a.raw(reals(spec_of(name), values));
    for (const auto& [name, values] : c.ints) a.ints(spec_of(name), values);
    if (c.order != nullptr) a.text("order:s", c.order);
    if (c.interpolate) a.flag("interpolate:");
    if (c.eight) a.flag("eight_neighbors:");
    return a;
}

// Seventeen significant digits are enough for the model to read back exactly the same double, so
// both sides compute from equal coefficients. The items are joined by commas with none in front:
// {1.5, 2} becomes "1.5,2".
std::string list_text(const std::vector<double>& v) {
    std::string t;
    for (double x : v) {
        // The longest item, with comma, sign, point, 17 digits, exponent and terminator, stays
        // well under 40 characters.
        char s[40];
        std::snprintf(s, sizeof s, "%s%.17g", t.empty() ? "" : ",", x);
        t += s;
    }
    return t;
}

// All cases are collected first, the model is run once over the whole file, and then each operator
// run is compared with the answer at the same index.
TEST_F(AffineMap, AgreesWithTheModel) {
    const unsigned w = 31, h = 23;
    std::vector<Case> cases;
    // The headers are kept for the second loop. Their addresses are taken there, after the vector
    // has stopped growing, because a push_back may move the elements.
    std::vector<QEngGenericHeader> headers;
    unsigned seed = 0;
    for (const MapCase& m : map_cases) {
        headers.push_back(raster(8, m.channels, w, h));
        headers.back().photometry = m.channels == 3 ? 2 : 1;
        Case c;
        c.set("name", m.what);
        c.set("op", m.op);
        c.set("w", long(w));
        c.set("h", long(h));
        c.set("channels", long(m.channels));
        for (const auto& [name, values] : m.reals) c.set(name, list_text(values));
        for (const auto& [name, values] : m.ints) c.set(name, std::vector<long>(values.begin(), values.end()));
        // The model is told every setting explicitly. Kernel 3 and, below, order "xyz" stand for
        // arguments the operator did not get, so a change of the operator's defaults would show up
        // as a mismatch.
        if (!c.has("kernel")) c.set("kernel", 3L);
        c.set("order", m.order != nullptr ? m.order : "xyz");
        c.set("interpolate", long(m.interpolate));
        c.set("eight", long(m.eight));
        // The seed advances per case, so no two cases reuse one. The image has one byte per
        // sample: 31 * 23 = 713 bytes for grey, 2139 for three channels.
        c.put("in", scaletest::random_bytes(std::size_t(w) * h * m.channels, ++seed));
        cases.push_back(c);
    }
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    // The model must succeed before its output file is read; otherwise there would be nothing to
    // compare.
    ASSERT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/affine_map_model.py"),
                          (dir / "cases").string() + " " + (dir / "out").string()));
    const std::vector<Case> judged = read_cases(dir / "out");
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const MapCase& m = map_cases[k];
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        // The operator is fed the input bytes carried in the judged case, so it and the expected
        // output come from the same record.
        expect_feeds(Op(m.op, make_args(m)), {Input{hs(headers[k]), c.bytes("in")}}, [&](const Outcome& o) {
            EXPECT_EQ(long(o.header().dims[0]), c.number("out_w"));
            EXPECT_EQ(long(o.header().dims[1]), c.number("out_h"));
            const Bytes& want = c.bytes("out");
            // The sizes must agree before the bytes are indexed. A fatal assertion inside the
            // lambda leaves only the lambda, so the loop still goes on to the next case.
            ASSERT_EQ(o.rows().size(), want.size());
            // Nearest sampling copies input values, so it must match byte for byte. A blend is
            // rounded, and a difference of one level is allowed.
            if (!m.interpolate) {
                EXPECT_EQ(first_difference(o.rows(), want), "");
            } else {
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_LE(std::abs(int(o.rows()[i]) - int(want[i])), 1) << "byte " << i;
            }
            EXPECT_TRUE(o.outputs[0].ended);
        });
    }
}

// These checks use sizes and pixels that can be worked out by hand, and so do not depend on the
// model.
TEST_F(AffineMap, Geometry) {
    QEngGenericHeader grey = raster(8, 1, 100, 50), rgb = raster(8, 3, 40, 30);
    // 100 x 50 pixels of one byte make 5000 bytes.
    const Bytes in = scaletest::random_bytes(5000, 11);
    for (const char* op : {"affine2d", "affine3d"}) {
        SCOPED_TRACE(op);
        // Angle 0: the same image.
        const Outcome same = run(Op(op), Input{hs(grey), in}, 0);
        ASSERT_TRUE(same.ok()) << same.message;
        EXPECT_EQ(same.rows(), in);
        // "dimension" is the height, then the width.
        const Outcome sized = run(Op(op, Args().ints("dimension:ii", {40, 60})), Input{hs(grey), in}, 0);
        ASSERT_TRUE(sized.ok()) << sized.message;
        EXPECT_EQ(sized.header().dims[0], 60u);
        EXPECT_EQ(sized.header().dims[1], 40u);
    }
    // A positive angle turns clockwise: 50 x 100, the top-left corner at the top right.
    const Outcome turned = run(Op("affine2d", Args(reals("angle:f", {90}))), Input{hs(grey), in}, 7);
    ASSERT_TRUE(turned.ok()) << turned.message;
    // Row y of the input's first column lands at column 49 - y of the top row: in[0], row 0, goes
    // to 49, and in[100], row 1, goes to 48.
    EXPECT_EQ(turned.header().dims[0], 50u);
    EXPECT_EQ(turned.header().dims[1], 100u);
    EXPECT_EQ(turned.rows()[49], in[0]);
    EXPECT_EQ(turned.rows()[48], in[100]);  // the input's first column runs along the top row
    // Uncovered pixels: the last bgcolor value repeats; 255 without one.
    for (bool given : {true, false}) {
        Args a(reals("angle:f", {45}));
        if (given) a.ints("bgcolor:#i", {10, 20});
        const Outcome o = run(Op("affine2d", a), Input{hs(rgb), scaletest::random_bytes(3600, 2)}, 0);
        ASSERT_TRUE(o.ok()) << o.message;
        const std::size_t ow = o.header().dims[0];
        // With scanline interleave the first output row is ow bytes per channel, so k * ow is the
        // top-left sample of channel k. A 45 degree turn leaves that corner uncovered. From {10,
        // 20} the three channels get 10, 20 and 20.
        for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(o.rows()[k * ow], given ? (k == 0 ? 10 : 20) : 255) << k;
    }
}

TEST_F(AffineMap, Refusals) {
    QEngGenericHeader grey = raster(8, 1, 100, 50), pixel = raster(8, 3, 20, 10, QENG_INTERLEAVE_PIXEL),
                      deep = raster(16, 1, 20, 10);
    struct Refusal {
        const char* what;
        const char* op;
        Args args;
        QEngHeaderStruct* h;
        const char* message;
    };
    // The numbers sit just past each limit. {1, 2, 2, 4} has determinant 1 * 4 - 2 * 2 = 0; a
    // scale of 0.01 shrinks 100 columns to 1, and a coefficient of 0.01 shrinks 50 rows to half a
    // pixel. In the edge-on matrix the first two rows are equal, so the plane collapses to a line.
    const Refusal cases[] = {
        {"singular", "affine2d", Args(reals("coeffs:#f", {1, 2, 2, 4})), hs(grey),
         "QE-02: Cannot calculate inverse matrix, determinant is zero"},
        {"three coefficients", "affine2d", Args(reals("coeffs:#f", {1, 2, 2})), hs(grey),
         "QE-02: must specify all 4 coefficients."},
        {"eight coefficients", "affine3d", Args(reals("coeffs:#f", {1, 0, 0, 0, 1, 0, 0, 0})), hs(grey),
         "QE-02: must specify all 9 coefficients."},
        {"too narrow", "affine2d", Args(reals("scale:ff", {0.01, 1})), hs(grey),
         "QE-02: Resulting image will have a width less than 2 pixels "},
        {"too low", "affine2d", Args(reals("coeffs:#f", {1, 0, 0, 0.01})), hs(grey),
         "QE-02: Resulting image will have a height less than 2 pixels "},
        {"order xxz", "affine3d", Args().text("order:s", "xxz"), hs(grey), "QE-02: order must specify x,y, and z."},
        {"order xy", "affine3d", Args().text("order:s", "xy"), hs(grey), "QE-02: order must specify x,y, and z."},
        {"kernel 4", "affine2d", Args().flag("interpolate:").ints("kernel_size:i", {4}), hs(grey),
         "QE-02: Invalid Kernel Size passed in."},
        {"kernel 1", "affine3d", Args().flag("interpolate:").ints("kernel_size:i", {1}), hs(grey),
         "QE-02: Invalid Kernel Size passed in."},
        {"pixel interleave", "affine2d", Args(), hs(pixel), "QE-04: Only scanline-interleaved images are handled."},
        {"16 bits", "affine2d", Args(), hs(deep), "QE-04: Image channels must have 8 bits."},
        {"edge-on plane", "affine3d", Args(reals("coeffs:#f", {1, 0, 0, 1, 0, 0, 0, 1, 0})), hs(grey),
         "QE-02: The transformed image plane is seen edge-on."},
        {"no header", "affine2d", Args(), nullptr, "QE-120: Requires only one input header."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // The input carries no bytes because the refusal must already come from the set-up, which
        // is what o.init reports.
        const Outcome o = run(Op(c.op, c.args), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    // Without "interpolate" the kernel size is not looked at.
    const Outcome o = run(Op("affine2d", Args().ints("kernel_size:i", {4})), Input{hs(grey), Bytes(5000, 3)}, 0);
    EXPECT_TRUE(o.ok()) << o.message;
}

// The interpolating path is chosen so that the walk includes the blend's work. The count of
// failures must be above zero, or the test could pass without having failed a single allocation.
TEST_F(AffineMap, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(8, 3, 17, 11);
    for (const char* op : {"affine2d", "affine3d"}) {
        // affine3d has one angle per axis; zangle turns the image within its own plane, as angle
        // does in affine2d.
        const char* angle = std::string(op) == "affine2d" ? "angle:f" : "zangle:f";
        const Walk w = walk_allocations(Op(op, Args(reals(angle, {20})).flag("interpolate:")),
                                        {Input{hs(hd), scaletest::random_bytes(17 * 11 * 3, 8)}}, 5);
        EXPECT_GT(w.failed, 0);
        EXPECT_TRUE(w.completed);
    }
}

}  // namespace
