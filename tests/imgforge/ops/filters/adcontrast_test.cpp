// adcontrast against a NumPy model (adcontrast_model.py) on 20 x 17 grey and RGB images:
// joint and per separation, with and without the weighted fallback, windows in pixels and
// fractions, neighbourhood sizes, mask parts; a flat image stays flat to its borders; the
// refusals and every allocation failure.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "../geometry/localops_testing.h"
#include "optest.h"
#include "qeng_color.h"
#include "../geometry/scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using localtest::reals;
using localtest::window_entry;

// Checks the adcontrast operator from three sides: its output against a reference model, its
// refusals, and its behaviour when allocations fail. The main test turns a table of cases into
// both engine arguments and a case file for the model, runs the model once over that file, then
// feeds the engine the input bytes read back from the model's output and compares the rows. The
// table, the headers and the model's records are matched by index, so their order has to stay the
// same. The remaining tests build their images directly and need no model.
class Adcontrast : public EngineTest {};


// One row drives both sides: the argument fields go to the engine through contrast_args, while
// rect and n are answers worked out by hand and given to the model. A wrong window or
// neighbourhood in the engine therefore shows up as a pixel difference.
struct ContrastCase {
    const char* what;
    unsigned parts, mask;
    std::vector<double> gain, noise;  // empty: not given
    std::vector<int> size;            // empty: default
    std::vector<double> fsize;
    bool gaussian, individual;
    std::array<int, 4> window;        // width 0: none
    std::array<double, 4> fwindow;    // width 0: none
    std::array<long, 4> rect;         // the rectangle that results: c0 r0 c1 r1
    std::array<long, 2> n;            // the neighbourhood that results
};

// The end column and row are exclusive: a window at 3, 2 of 10 x 9 becomes 3 2 13 11.
constexpr std::array<long, 4> whole{0, 0, 20, 17};

// Fractions scale by the 20 x 17 image and round to the nearest pixel. For fwindow 0.25, 0.1, 0.5,
// 0.6 the columns run from 5 to 15, and the rows from 1.7 to 11.9, giving 2 to 12. For fsize 0.2 x
// 0.3 the products 4 and 5.1 give 4 x 5, and the size of 9 x 9 in the same row shows that fsize
// wins. Windows are cut at the image edge, so 15 + 10 columns end at 20.
const ContrastCase contrast_cases[] = {
    {"defaults, grey", 1, 0, {}, {}, {}, {}, false, false, {}, {}, whole, {5, 5}},
    {"defaults, RGB", 3, 0, {}, {}, {}, {}, false, false, {}, {}, whole, {5, 5}},
    {"gain 0 is the box mean", 1, 0, {0}, {}, {}, {}, false, false, {}, {}, whole, {5, 5}},
    {"gain 2 noise 12, RGB", 3, 0, {2}, {12}, {}, {}, false, false, {}, {}, whole, {5, 5}},
    {"individual, grey", 1, 0, {}, {}, {}, {}, false, true, {}, {}, whole, {5, 5}},
    {"individual noise 9, RGB", 3, 0, {1.5}, {9}, {}, {}, false, true, {}, {}, whole, {5, 5}},
    {"gaussian noise 40, grey", 1, 0, {}, {40}, {}, {}, true, false, {}, {}, whole, {5, 5}},
    {"gaussian noise 30, RGB individual", 3, 0, {3}, {30}, {}, {}, true, true, {}, {}, whole, {5, 5}},
    {"gaussian without noise", 1, 0, {}, {}, {}, {}, true, false, {}, {}, whole, {5, 5}},
    {"size 3 x 7", 3, 0, {}, {10}, {3, 7}, {}, true, false, {}, {}, whole, {3, 7}},
    {"size 4 x 4", 1, 0, {}, {}, {4, 4}, {}, false, false, {}, {}, whole, {4, 4}},
    {"fsize 0.2 x 0.3", 1, 0, {}, {}, {9, 9}, {0.2, 0.3}, false, false, {}, {}, whole, {4, 5}},
    {"window", 3, 0, {}, {}, {}, {}, false, false, {3, 2, 10, 9}, {}, {3, 2, 13, 11}, {5, 5}},
    {"window past the edge", 1, 0, {}, {}, {}, {}, false, false, {15, 12, 10, 10}, {}, {15, 12, 20, 17}, {5, 5}},
    {"window of width 0", 1, 0, {}, {}, {}, {}, false, false, {3, 2, 0, 9}, {}, {0, 0, 0, 0}, {5, 5}},
    {"fwindow", 3, 0, {}, {}, {}, {}, false, true, {}, {0.25, 0.1, 0.5, 0.6}, {5, 2, 15, 12}, {5, 5}},
    {"fwindow from 1", 1, 0, {}, {}, {}, {}, false, false, {}, {1, 0, 0.5, 1}, {20, 0, 20, 17}, {5, 5}},
    {"grey with a mask part", 1, 1, {}, {}, {}, {}, false, false, {}, {}, whole, {5, 5}},
    {"RGB with a mask part", 3, 1, {}, {6}, {}, {}, true, true, {}, {}, whole, {5, 5}},
};

// Options the row leaves empty are not passed at all, so the operator's own defaults are what gets
// tested.
Args contrast_args(const ContrastCase& t) {
    Args a;
    if (!t.gain.empty()) a.raw(reals("contrast:f", t.gain));
    if (!t.noise.empty()) a.raw(reals("noise:f", t.noise));
    if (!t.size.empty()) a.ints("size:ii", t.size);
    if (!t.fsize.empty()) a.raw(reals("fsize:ff", t.fsize));
    if (t.gaussian) a.flag("gaussian:");
    if (t.individual) a.flag("individual:");
    // Either extent being non-zero is enough to pass the window, which lets the row with 3, 2, 0,
    // 9 reach the operator as a window of width 0 instead of being dropped.
    if (t.window[2] != 0 || t.window[3] != 0) a.raw(window_entry<int>("window:wi", t.window));
    if (t.fwindow[2] != 0) a.raw(window_entry<double>("fwindow:wf", t.fwindow));
    return a;
}

// The raster gets parts + mask planes and the split is written afterwards. Photometry follows the
// image parts alone, so 3 parts with 1 mask part is a four-plane image that still counts as RGB.
QEngGenericHeader image_of(unsigned parts, unsigned mask, unsigned w, unsigned h, unsigned depth = 8) {
    QEngGenericHeader hd = raster(depth, parts + mask, w, h);
    hd.imageParts = parts;
    hd.maskParts = mask;
    hd.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    return hd;
}

TEST_F(Adcontrast, AgreesWithTheModel) {
    const unsigned w = 20, h = 17;
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    unsigned seed = 0;
    for (const ContrastCase& t : contrast_cases) {
        // Kept outside the loop because the engine runs later need the same headers; hs is applied
        // to them only once the vector has stopped growing.
        headers.push_back(image_of(t.parts, t.mask, w, h));
        Case c;
        c.set("name", t.what);
        c.set("w", long(w));
        c.set("h", long(h));
        c.set("parts", long(t.parts));
        c.set("mask", long(t.mask));
        // The model has no default of its own to fall back on here: a row without a gain is sent
        // 5, which must equal the operator's default contrast.
        c.set("gain", t.gain.empty() ? "5" : std::to_string(t.gain[0]));
        c.set("noise", t.noise.empty() ? "" : std::to_string(t.noise[0]));
        c.set("size", std::vector<long>{t.n[0], t.n[1]});
        c.set("gaussian", long(t.gaussian));
        c.set("individual", long(t.individual));
        c.set("rect", std::vector<long>(t.rect.begin(), t.rect.end()));
        // Smooth ramps with noise: neighbourhoods both flat and busy.
        Bytes in = scaletest::random_bytes(line_bytes(headers.back()) * h, ++seed);
        // Of each 21 bytes the first 7 stay random and the other 14 become a ramp with noise of 0
        // to 8. Byte 7, for example, lands between 121 and 129. The highest value is 100 + 57 + 8
        // = 165, so the cast never wraps.
        for (std::size_t k = 0; k < in.size(); ++k)
            if ((k / 7) % 3 != 0) in[k] = static_cast<unsigned char>(100 + (k % w) * 3 + in[k] % 9);
        c.put("in", in);
        cases.push_back(c);
    }
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    ASSERT_TRUE(run_model(model_path("tests/imgforge/ops/filters/adcontrast_model.py"),
                          (dir / "cases").string() + " " + (dir / "out").string()));
    const std::vector<Case> judged = read_cases(dir / "out");
    // The loop below indexes contrast_cases and headers by the position in judged, so a missing
    // record must stop the test here.
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        SCOPED_TRACE(judged[k].name());
        // Input and expected output come from the same model record, so both sides have worked on
        // identical bytes.
        expect_feeds(Op("adcontrast", contrast_args(contrast_cases[k])), {Input{hs(headers[k]), judged[k].bytes("in")}},
                     [&](const Outcome& o) {
                         EXPECT_EQ(first_difference(o.rows(), judged[k].bytes("out")), "");
                         EXPECT_TRUE(o.outputs[0].ended);
                     });
    }
}

// In a constant image any neighbourhood mean is 173 and the deviation from it is 0, so the output
// must equal the input whatever the gain. A border that averaged in zeros for pixels outside the
// image would darken the edge and fail.
TEST_F(Adcontrast, FlatImageStaysFlatToItsBorders) {
    for (bool gaussian : {false, true})
        for (unsigned parts : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(parts) + (gaussian ? " parts, gaussian" : " parts"));
            QEngGenericHeader hd = image_of(parts, 0, 20, 17);
            Args a;
            a.raw(reals("noise:f", {4}));
            if (gaussian) a.flag("gaussian:");
            const Bytes flat(std::size_t(20) * 17 * parts, 173);
            expect_feeds(Op("adcontrast", a), {Input{hs(hd), flat}}, flat);
        }
}

TEST_F(Adcontrast, Refusals) {
    // Each header breaks one rule and keeps the others, so the expected message can come from just
    // one check.
    QEngGenericHeader deep = image_of(1, 0, 20, 10, 16), pixel = raster(8, 3, 20, 10, QENG_INTERLEAVE_PIXEL),
                      cmyk = image_of(3, 1, 20, 10), grey = image_of(1, 0, 20, 10);
    // The raster was made with 3 + 1 planes; counting the mask part as an image part keeps the
    // total at 4, and only the colour space is left to object to.
    cmyk.imageParts = 4;
    cmyk.maskParts = 0;
    cmyk.photometry = QENG_COLOR_CMYK_LINEAR;
    pixel.photometry = QENG_COLOR_RGB_LINEAR;
    struct Refusal {
        const char* what;
        Args args;
        QEngHeaderStruct* h;
        const char* message;
    };
    // On the 20 x 10 grey image fsize 0.5 x 0.01 gives 10 and 0.1, which rounds to 0, so the
    // message quotes 10 x 0.
    const Refusal cases[] = {
        {"16 bits", Args(), hs(deep), "QE-04: The image bit depth must be 8bpp only."},
        {"pixel interleave", Args(), hs(pixel), "QE-04: Interleave must be scanline only."},
        {"CMYK", Args(), hs(cmyk), "QE-04: Adcontrast can only handle the grayLinear and rgbLinear colorspaces."},
        {"no header", Args(), nullptr, "QE-120: Requires only one input header."},
        {"size 0", Args().ints("size:ii", {0, 5}), hs(grey),
         "QE-02: The neighbourhood must be 1 to 65535 pixels each way, not 0 x 5."},
        {"fsize rounding to 0", Args(reals("fsize:ff", {0.5, 0.01})), hs(grey),
         "QE-02: The neighbourhood must be 1 to 65535 pixels each way, not 10 x 0."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // No rows are supplied, since the refusal has to come from init before any pixel is read.
        const Outcome o = run(Op("adcontrast", c.args), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(Adcontrast, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = image_of(3, 0, 21, 13);
    Args a;
    a.raw(reals("noise:f", {5}));
    a.flag("gaussian:");
    // A line is 21 x 3 = 63 bytes and there are 13 lines. Noise and gaussian are both set so that
    // the walk also covers the allocations those options may need.
    const Walk w = walk_allocations(Op("adcontrast", a), {Input{hs(hd), scaletest::random_bytes(63 * 13, 8)}}, 5);
    // Without this a walk that made no allocation fail would pass unnoticed.
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
