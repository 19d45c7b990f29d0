// shear through the operation test kit against a plain per-sample model written from the
// rules (weight rows rounded half up in floating point, shifts, carries, fills and edge
// replication), at 8 and 16 bits over a table of tangents and bins; tangent 0 copies, an
// indexed image moves by whole pixels, and the refusals, right angles of either sign and
// tangents too large for a line among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

struct Model {
    unsigned bits;
    double t;
    int bins;  // as given
    std::vector<unsigned> fill;  // per part; empty: edge replication
};

unsigned sample(const Bytes& b, std::size_t at, unsigned bits) {
    if (bits == 8) return b[at];
    std::uint16_t v;
    std::memcpy(&v, &b[2 * at], 2);
    return v;
}
void store(Bytes& b, std::size_t at, unsigned bits, unsigned v) {
    if (bits == 8) {
        b[at] = static_cast<unsigned char>(v);
        return;
    }
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(&b[2 * at], &w, 2);
}

// The sheared rows of a scanline image of parts parts, no line padding.
Bytes model(const Model& m, unsigned parts, unsigned w, unsigned h, const Bytes& in, unsigned& out_w) {
    const int bins = m.bins + (m.bins & 1);
    const double a = std::fabs(m.t);
    out_w = unsigned(std::trunc(h * a + w));
    Bytes out(std::size_t(out_w) * h * parts * (m.bits / 8));
    for (unsigned i = 0; i < h; ++i) {
        const double e = a * (m.t > 0 ? i : h - 1 - i);
        const unsigned s = bins > 0 ? unsigned(std::trunc(e)) : unsigned(std::trunc(e + 0.5));
        const unsigned k = bins > 0 ? unsigned(std::trunc(bins * (e - std::trunc(e)))) : 0;
        auto weigh = [&](unsigned v) { return unsigned(std::floor(double(bins - int(k)) * v / bins + 0.5)); };
        for (unsigned p = 0; p < parts; ++p) {
            const std::size_t src = (std::size_t(i) * parts + p) * w, dst = (std::size_t(i) * parts + p) * out_w;
            const bool edge = m.fill.empty();
            const unsigned left = edge ? sample(in, src, m.bits) : m.fill[p];
            const unsigned right = edge ? sample(in, src + w - 1, m.bits) : m.fill[p];
            std::vector<unsigned> row(out_w, right);
            for (unsigned j = 0; j < s; ++j) row[j] = left;
            for (unsigned j = 0; j < w; ++j) {
                const unsigned v = sample(in, src + j, m.bits);
                const unsigned prev = j == 0 ? left : sample(in, src + j - 1, m.bits);
                row[s + j] = bins > 0 ? weigh(v) + (prev - weigh(prev)) : v;
            }
            if (bins > 0 && s + w < out_w) {
                const unsigned last = sample(in, src + w - 1, m.bits);
                row[s + w] = weigh(right) + (last - weigh(last));
            }
            for (unsigned j = 0; j < out_w; ++j) store(out, dst + j, m.bits, row[j]);
        }
    }
    return out;
}

const double tangents[] = {0, 0.01, -0.01, std::tan(15 * 0.017453292519943295), -std::tan(15 * 0.017453292519943295),
                           0.5, 1, -1};

// background -1: none given.
Op shear_op(double t, int bins, int background) {
    Args a;
    a.raw(scaletest::reals("tangent:f", {t}));
    a.ints("bins:i", {bins});
    if (background >= 0) a.ints("background:i", {background});
    return Op("shear", a);
}

class Shear : public EngineTest {};

TEST_F(Shear, AgreesWithTheModel) {
    const unsigned w = 37, h = 23;
    unsigned seed = 0;
    for (unsigned bits : {8u, 16u})
        for (double t : tangents)
            for (int bins : {0, 16, 31, 32})
                for (bool masked : {false, true}) {
                    SCOPED_TRACE(std::to_string(bits) + " bits, t " + std::to_string(t) + ", bins " +
                                 std::to_string(bins) + (masked ? ", with a mask part" : ""));
                    QEngGenericHeader hd = raster(bits, 2, w, h);
                    if (masked) {
                        hd.imageParts = 1;
                        hd.maskParts = 1;
                    }
                    const Bytes in = scaletest::random_bytes(line_bytes(hd) * h, ++seed);
                    // A mask part is filled with 0; the image part replicates its edges.
                    Model m{bits, t, bins, {}};
                    Bytes want;
                    unsigned out_w = 0;
                    if (masked) {
                        // Parts are modelled one at a time: edge for the image, 0 for the mask.
                        Bytes img, msk;
                        const std::size_t lb = std::size_t(w) * bits / 8;
                        for (unsigned i = 0; i < h; ++i) {
                            img.insert(img.end(), in.begin() + long(2 * i * lb), in.begin() + long((2 * i + 1) * lb));
                            msk.insert(msk.end(), in.begin() + long((2 * i + 1) * lb), in.begin() + long((2 * i + 2) * lb));
                        }
                        const Bytes a = model(m, 1, w, h, img, out_w);
                        Model mm = m;
                        mm.fill = {0};
                        const Bytes b = model(mm, 1, w, h, msk, out_w);
                        const std::size_t ob = std::size_t(out_w) * bits / 8;
                        for (unsigned i = 0; i < h; ++i) {
                            want.insert(want.end(), a.begin() + long(i * ob), a.begin() + long((i + 1) * ob));
                            want.insert(want.end(), b.begin() + long(i * ob), b.begin() + long((i + 1) * ob));
                        }
                    } else {
                        m.fill = {77, 77};
                        want = model(m, 2, w, h, in, out_w);
                    }
                    const Op op = shear_op(t, bins, masked ? -1 : 77);
                    expect_feeds(op, {Input{hs(hd), in}}, [&](const Outcome& o) {
                        EXPECT_EQ(o.header().dims[0], out_w);
                        EXPECT_EQ(o.header().dims[1], h);
                        EXPECT_EQ(first_difference(o.rows(), want), "");
                        EXPECT_TRUE(o.outputs[0].ended);
                    });
                }
}

TEST_F(Shear, TangentZeroCopiesAndIndexedMovesWholePixels) {
    QEngGenericHeader hd = raster(8, 1, 40, 10);
    const Bytes in = scaletest::random_bytes(400, 3);
    expect_feeds(shear_op(0, 32, -1), {Input{hs(hd), in}}, in);
    hd.photometry = 11;  // a palette: samples are indices and are never blended
    const Outcome o = run(shear_op(0.25, 32, 9), Input{hs(hd), in}, 3);
    ASSERT_TRUE(o.ok()) << o.message;
    const unsigned out_w = 42;
    ASSERT_EQ(o.header().dims[0], out_w);
    for (unsigned i = 0; i < 10; ++i) {
        const unsigned s = unsigned(std::trunc(0.25 * i));
        for (unsigned j = 0; j < 40; ++j) EXPECT_EQ(o.rows()[i * out_w + s + j], in[i * 40 + j]) << i << "," << j;
    }
}

TEST_F(Shear, Refusals) {
    QEngGenericHeader hd = raster(8, 1, 40, 10), four = raster(4, 1, 40, 10), tall = raster(8, 1, 40, 1000000);
    struct Refusal {
        const char* what;
        Args args;
        QEngHeaderStruct* h;
        const char* message;
    };
    const Refusal cases[] = {
        {"angle 90", Args(scaletest::reals("angle:f", {90})), hs(hd), "QE-02: Cannot skew by 90 degrees"},
        {"angle 450.5", Args(scaletest::reals("angle:f", {450.5})), hs(hd), "QE-02: Cannot skew by 90 degrees"},
        {"angle -90", Args(scaletest::reals("angle:f", {-90})), hs(hd), "QE-02: Cannot skew by -90 degrees"},
        {"angle -270", Args(scaletest::reals("angle:f", {-270.2})), hs(hd), "QE-02: Cannot skew by -270 degrees"},
        {"huge tangent", Args(scaletest::reals("tangent:f", {1e6})), hs(tall), "QE-02: The sheared line passes 2^31 bytes"},
        {"4 bits", {}, hs(four), "QE-04: QEngShear: Only 8 and 16 bit seperations are supported"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(Op("shear", c.args), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    const Outcome ok = run(Op("shear", Args(scaletest::reals("angle:f", {45}))), Input{hs(hd), Bytes(400, 200)}, 0);
    ASSERT_TRUE(ok.ok()) << ok.message;
    EXPECT_EQ(ok.header().dims[0], 50u);  // tangent 1
}

TEST_F(Shear, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(16, 1, 30, 12);
    const Walk w = walk_allocations(shear_op(0.3, 32, 5), {Input{hs(hd), scaletest::random_bytes(720, 8)}}, 5);
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace

namespace {

// Inside the sheared image (one pixel in from its edges) every sample is within 255 / bins
// (plus rounding) of SciPy's linear interpolation at the same fractional shift.
TEST_F(Shear, InteriorsAgreeWithSciPy) {
    testsupport::TempDir dir;
    const unsigned w = 61, h = 33;
    QEngGenericHeader hd = raster(8, 1, w, h);
    Bytes in(std::size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) in[y * w + x] = static_cast<unsigned char>((x * 7 + y * 3) % 256 / 2 + 40);
    testsupport::write_file(dir / "in.raw", in);
    for (double t : {0.01, -std::tan(15 * 0.017453292519943295), 0.5, -1.0})
        for (int bins : {16, 32}) {
            SCOPED_TRACE("t " + std::to_string(t) + ", bins " + std::to_string(bins));
            char tangent[32];
            std::snprintf(tangent, sizeof tangent, "%.17g", t);
            ASSERT_EQ(testsupport::run(testsupport::python() + " " +
                                       model_path("tests/imgforge/ops/geometry/shear_scipy.py").string() + " " +
                                       (dir / "in.raw").string() + " " + (dir / "ref.raw").string() + " " +
                                       std::to_string(w) + " " + std::to_string(h) + " " + tangent),
                      0);
            const Bytes ref = testsupport::read_file(dir / "ref.raw");
            const Outcome o = run(shear_op(t, bins, 0), Input{hs(hd), in}, 0);
            ASSERT_TRUE(o.ok()) << o.message;
            const unsigned out_w = o.header().dims[0];
            ASSERT_EQ(ref.size(), std::size_t(out_w) * h);
            const double a = std::fabs(t);
            int worst = 0;
            for (unsigned y = 0; y < h; ++y) {
                const double e = a * (t > 0 ? y : h - 1 - y);
                for (unsigned x = unsigned(std::ceil(e)) + 1; x + 2 < unsigned(e) + w; ++x)
                    worst = std::max(worst, std::abs(int(o.rows()[y * out_w + x]) - int(ref[y * out_w + x])));
            }
            EXPECT_LE(worst, 255 / bins + 1);
        }
}

}  // namespace
