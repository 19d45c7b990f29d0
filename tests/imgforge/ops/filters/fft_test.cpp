// fft run by name through the operation test kit: its complex output, "sqrt" and "log"
// pictures against numpy.fft.fft2 of the image times (-1)^(r + c) (transforms_model.py
// --fft), on made images and a crop of a real scan, in every feed; the round trip back to
// the image; "optimize" and "notransform"; the refusals; the failures of the transform
// itself; every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "corpus_jpeg.h"
#include "filter_images.h"
#include "optest.h"
#include "transform_cases.h"

namespace {

using filterimages::Image;
using optest::Bytes;
using optest::Outcome;

using transformcases::bytes_of;
using transformcases::doubles_of;
using transformcases::floats_of;

// The C++ standard fixes the sequence mt19937 gives for a seed, so a seed and a size name the same
// image on every platform. Rows are packed at one byte a pixel, with no padding.
Bytes random_image(unsigned width, unsigned lines, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(std::size_t(width) * lines);
    for (auto& v : b) v = static_cast<unsigned char>(rng() % 256);
    return b;
}

// The largest difference over the largest value.
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
    // Every difference is measured against the one largest expected value, so small coefficients
    // are not held to their own size: with a peak of 1000, an error of 0.05 anywhere counts as
    // 5e-5. The loop stops at the shorter vector, so callers must compare the sizes themselves
    // where they could differ.
    double peak = 0, worst = 0;
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
        peak = std::max(peak, std::abs(want[i]));
        worst = std::max(worst, std::abs(want[i] - double(got[i])));
    }
    // With an all-zero expectation there is nothing to divide by, and the absolute error is
    // returned.
    return peak > 0 ? worst / peak : worst;
}

// Pictures within 1 of the model everywhere, and off at all on under 0.1 % of pixels.
void expect_picture(const Bytes& got, const Bytes& want) {
    ASSERT_EQ(got.size(), want.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_LE(std::abs(int(got[i]) - int(want[i])), 1) << "pixel " << i;
        off += got[i] != want[i];
    }
    // For 64 x 48 the limit is 3.072, so 3 pixels may be off by one; for 360 x 200 it is 72, and
    // the small addend lets exactly 72 through the strict comparison. It also lets an empty
    // picture pass.
    EXPECT_LT(double(off), 0.001 * double(got.size()) + 1e-9) << off << " pixels off by one";
}

// Builds arguments from specs that carry no value, such as "sqrt:"; those with a value are added
// to the result afterwards, as the "maxvalue:i" cases do.
optest::Args flags(std::initializer_list<const char*> specs) {
    optest::Args a;
    for (const char* s : specs) a.flag(s);
    return a;
}

class Fft : public optest::EngineTest {};

// The cases are made here, judged by the model in one go, and come back carrying its "out", "sqrt"
// and "log" results beside the input they were given.
TEST_F(Fft, AgainstNumPy) {
    std::vector<optest::Case> cases;
    auto add = [&](const std::string& name, unsigned w, unsigned h, Bytes pixels) {
        optest::Case c;
        c.set("name", name);
        c.set("width", long(w));
        c.set("lines", long(h));
        // The operation runs below without "maxvalue:i", so the model is told the top value
        // explicitly.
        c.set("maxvalue", 255L);
        c.put("in", std::move(pixels));
        cases.push_back(c);
    };
    // The widths are all even because odd ones are refused; the number of rows may be odd or
    // prime, as 37 is.
    add("random 64 x 48", 64, 48, random_image(64, 48, 1));
    add("random 30 x 37, an odd prime of rows", 30, 37, random_image(30, 37, 2));
    add("random 250 x 9", 250, 9, random_image(250, 9, 3));
    const testsupport::JpegPage page = testsupport::read_corpus_jpeg("lucasta.047.jpg", true);
    // Without the scan the page has no pixels and this case is left out; the made images still
    // run. The crop starts at row 600 and column 300, so it needs a page of at least 660 x 800.
    if (!page.pixels.empty()) {
        const unsigned w = 360, h = 200;
        Bytes crop(std::size_t(w) * h);
        for (unsigned r = 0; r < h; ++r)
            std::memcpy(&crop[std::size_t(r) * w], &page.pixels[std::size_t(r + 600) * std::size_t(page.width) + 300], w);
        add("lucasta 360 x 200", w, h, crop);
    }
    const std::vector<optest::Case> judged = transformcases::judge("--fft", cases);
    ASSERT_EQ(judged.size(), cases.size());
    for (const optest::Case& c : judged) {
        SCOPED_TRACE(c.name());
        Image in(8, 1, unsigned(c.number("width")), unsigned(c.number("lines")));
        const std::vector<double> want = doubles_of(c.bytes("out"));
        // A check of its own replaces the byte comparison, because single-precision results need
        // not match the model's doubles bit for bit.
        optest::expect_feeds(optest::Op("fft"), {optest::Input{in.get(), c.bytes("in")}}, [&](const Outcome& o) {
            // A complex sample is two 32-bit floats, 8 bytes a pixel: a line of 64 pixels takes
            // 512.
            EXPECT_EQ(o.header().bitsPerSample[0], 64u);
            EXPECT_EQ(o.header().bytesPerLine[0], 8 * c.number("width"));
            const std::vector<float> got = floats_of(o.rows());
            ASSERT_EQ(got.size(), want.size());
            EXPECT_LE(relative_error(got, want), 1e-4);
        });
        optest::expect_feeds(optest::Op("fft", flags({"sqrt:"})), {optest::Input{in.get(), c.bytes("in")}},
                             [&](const Outcome& o) {
                                 EXPECT_EQ(o.header().bitsPerSample[0], 8u);
                                 expect_picture(o.rows(), c.bytes("sqrt"));
                             });
        const Outcome lg = optest::run(optest::Op("fft", flags({"log:"})), optest::Input{in.get(), c.bytes("in")}, 0);
        ASSERT_TRUE(lg.ok()) << lg.message;
        expect_picture(lg.rows(), c.bytes("log"));
    }
}

// Forward to complex samples, then the inverse of those with "sqrt": the image again.
TEST_F(Fft, ForwardThenInverseGivesTheImage) {
    // 2 x 1 is the smallest even width over a single row.
    for (auto [w, h] : {std::pair<unsigned, unsigned>{64, 48}, {30, 37}, {2, 1}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const Bytes pixels = random_image(w, h, w + h);
        Image in(8, 1, w, h);
        const Outcome f = optest::run(optest::Op("fft"), optest::Input{in.get(), pixels}, 0);
        ASSERT_TRUE(f.ok()) << f.message;
        Image spectrum(64, 1, w, h);
        // The spectrum goes back in as 64-bit samples, and the result must equal the pixels byte
        // for byte: the rounding of both transforms together may not move any value to its
        // neighbour.
        optest::expect_feeds(optest::Op("fft", flags({"complexin:", "inverse:", "sqrt:"})),
                             {optest::Input{spectrum.get(), f.rows()}}, pixels);
    }
}

// Complex input is transformed as it stands: x + i y gives F(x) + i F(y).
TEST_F(Fft, ComplexInputForward) {
    const unsigned w = 24, h = 10;
    const Bytes x = random_image(w, h, 5), y = random_image(w, h, 6);
    Image in(8, 1, w, h);
    const Outcome fx = optest::run(optest::Op("fft"), optest::Input{in.get(), x}, 0);
    const Outcome fy = optest::run(optest::Op("fft"), optest::Input{in.get(), y}, 0);
    ASSERT_TRUE(fx.ok() && fy.ok());
    std::vector<float> both(2 * std::size_t(w) * h);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Real and imaginary parts alternate, so one image fills the even places and the other the
        // odd ones.
        both[2 * i] = x[i];
        both[2 * i + 1] = y[i];
    }
    Image cin(64, 1, w, h);
    const Outcome f = optest::run(optest::Op("fft", flags({"complexin:"})), optest::Input{cin.get(), bytes_of(both)}, 3);
    ASSERT_TRUE(f.ok()) << f.message;
    const std::vector<float> got = floats_of(f.rows()), a = floats_of(fx.rows()), b = floats_of(fy.rows());
    std::vector<double> want(got.size());
    for (std::size_t k = 0; k < got.size() / 2; ++k) {
        // From linearity, a + i b has real part Re a - Im b and imaginary part Im a + Re b. With a
        // = 3 + 4i and b = 1 + 2i that is 1 + 5i.
        want[2 * k] = double(a[2 * k]) - b[2 * k + 1];
        want[2 * k + 1] = double(a[2 * k + 1]) + b[2 * k];
    }
    // Both sides come from the same transform, so the bound is ten times tighter than the one
    // against NumPy.
    EXPECT_LE(relative_error(got, want), 1e-5);
}

// "optimize" pads 1030 to 1080 with zeros; "notransform" shows it: the samples as complex
// values with zero imaginary parts.
TEST_F(Fft, OptimizeAndNoTransform) {
    const unsigned w = 1030, h = 3;
    const Bytes pixels = random_image(w, h, 9);
    Image in(8, 1, w, h);
    const Outcome o = optest::run(optest::Op("fft", flags({"optimize:", "notransform:"})), optest::Input{in.get(), pixels}, 1);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 1080u);
    EXPECT_EQ(o.header().dims[1], h);
    const std::vector<float> got = floats_of(o.rows());
    ASSERT_EQ(got.size(), 2 * std::size_t(1080) * h);
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = 0; c < 1080; ++c) {
            // The output advances 1080 samples a row and the input 1030, so row 1 starts at sample
            // 1080 but at pixel 1030. Columns 1030 to 1079 are the padding, on the right. Samples
            // keep their sign here: the alternating factor is not seen without the transform.
            const std::size_t k = std::size_t(r) * 1080 + c;
            ASSERT_EQ(got[2 * k], c < w ? float(pixels[std::size_t(r) * w + c]) : 0.0f) << r << ", " << c;
            ASSERT_EQ(got[2 * k + 1], 0.0f);
        }
    // 514 = 2 x 257 is too much for the work buffer; 540 is not.
    Image wide(8, 1, 514, 2);
    // TransformFailureIsReported runs this same width without "optimize:" and expects it to fail.
    const Outcome fine = optest::run(optest::Op("fft", flags({"optimize:", "sqrt:"})),
                                     optest::Input{wide.get(), random_image(514, 2, 1)}, 0);
    ASSERT_TRUE(fine.ok()) << fine.message;
    EXPECT_EQ(fine.header().dims[0], 540u);
}

TEST_F(Fft, LogOfZerosAndBrightValues) {
    const unsigned w = 16, h = 8;
    Image in(8, 1, w, h);
    for (int top : {255, 200}) {
        optest::Args a = flags({"log:"});
        a.ints("maxvalue:i", {top});
        const Outcome o = optest::run(optest::Op("fft", a), optest::Input{in.get(), Bytes(w * h, 0)}, 0);
        ASSERT_TRUE(o.ok()) << o.message;
        // A black image has a spectrum of zeros, with no largest value to scale by. The picture is
        // then expected at the top value throughout, 255 or 200, not at 0.
        EXPECT_EQ(o.rows(), Bytes(w * h, static_cast<unsigned char>(top)));
    }
    // maxvalue 1000: the zero frequency, in the middle, is the brightest and stays at 255
    // (its low bits would be 232).
    optest::Args a = flags({"log:"});
    a.ints("maxvalue:i", {1000});
    const Outcome o = optest::run(optest::Op("fft", a), optest::Input{in.get(), Bytes(w * h, 200)}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    // A flat image has only a zero frequency, and the factor (-1)^(r + c) moves it to row 4,
    // column 8, which is byte 72.
    EXPECT_EQ(o.rows()[(h / 2) * w + w / 2], 255);
    // One dimension over one row is the two-dimensional transform of it.
    Image row(8, 1, 12, 1);
    const Bytes px = random_image(12, 1, 4);
    optest::Args one;
    one.ints("dimensions:i", {1});
    const Outcome a1 = optest::run(optest::Op("fft", one), optest::Input{row.get(), px}, 0);
    const Outcome a2 = optest::run(optest::Op("fft"), optest::Input{row.get(), px}, 0);
    ASSERT_TRUE(a1.ok() && a2.ok());
    // The two calls must agree byte for byte, with no tolerance.
    EXPECT_EQ(a1.rows(), a2.rows());
}

// A width the transform cannot take fails the process call with its reason; no
// half-transformed data go out as a result.
TEST_F(Fft, TransformFailureIsReported) {
    Image in(8, 1, 514, 2);
    const Outcome o = optest::run(optest::Op("fft", flags({"sqrt:"})), optest::Input{in.get(), random_image(514, 2, 1)}, 0);
    // Initialisation accepts the width, and the failure appears only when rows are processed. The
    // length in the message is 257, half of 514 and a prime.
    EXPECT_EQ(o.init, 1);
    EXPECT_NE(o.process, 1);
    EXPECT_NE(o.message.find("QE-09"), std::string::npos) << o.message;
    EXPECT_NE(o.message.find("fourt: Nwork=256 is too small for n[1]=257, whose center=257 and whose prime "
                             "factors are 257."),
              std::string::npos)
        << o.message;
}

TEST_F(Fft, Refusals) {
    struct Case {
        const char* what;
        unsigned depth, width;
        std::vector<const char*> flags;
        // As 0 means that the argument is left out, a row asks for a real 0 with -1, which is
        // turned back where the arguments are built.
        int dimensions;  // 0: not given
        const char* message;
    };
    // The two odd widths show that "optimize:" does not lift the rule of even widths. The rows on
    // depth use even widths, so that rule cannot be what refuses them.
    const Case cases[] = {
        {"odd width", 8, 33, {}, 0, "Number of pixels must be even.  Pad the image to fix."},
        {"odd width with optimize", 8, 33, {"optimize:"}, 0, "Number of pixels must be even.  Pad the image to fix."},
        {"too wide to optimize", 8, 2050, {"optimize:"}, 0, "Failed to optimize.  No appropriate size."},
        {"dimensions 3", 8, 8, {}, 3, "QE-02: fft: dimensions 3 is not 1 or 2."},
        {"dimensions 0", 8, 8, {}, -1, "QE-02: fft: dimensions 0 is not 1 or 2."},
        {"1-bit samples", 1, 16, {}, 0, "QE-04: fft: 1-bit images are not transformed; convert them to 8 bits."},
        {"16-bit samples", 16, 16, {}, 0, "QE-04: Invalid bit depth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image in(c.depth, 1, c.width, 4);
        optest::Args a;
        for (const char* f : c.flags) a.flag(f);
        if (c.dimensions != 0) a.ints("dimensions:i", {c.dimensions < 0 ? 0 : c.dimensions});
        const Outcome o = optest::run(optest::Op("fft", a), optest::Input{in.get(), Bytes(in.line() * 4, 0)}, 0);
        EXPECT_EQ(o.init, -1);
        // The expected text may stand anywhere in the message, since the width refusals are listed
        // without their code.
        EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
        // This refusal must also name the step that failed, so two pieces of the message are
        // looked for.
        if (std::string(c.what) == "too wide to optimize") {
            EXPECT_NE(o.message.find("Error in optimize()."), std::string::npos) << o.message;
        }
    }
}

TEST_F(Fft, AllocationFailures) {
    Image in(8, 1, 20, 6);
    const Bytes px = random_image(20, 6, 3);
    // Complex output and the "log" picture are walked separately, so that the failures along each
    // of the two output forms are covered.
    EXPECT_TRUE(optest::walk_allocations(optest::Op("fft"), {optest::Input{in.get(), px}}, 1).completed);
    EXPECT_TRUE(optest::walk_allocations(optest::Op("fft", flags({"log:"})), {optest::Input{in.get(), px}}, 0).completed);
}

}  // namespace
