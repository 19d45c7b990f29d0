// keycolor run by name through the operation test kit: against the NumPy model of
// keycolor_model.py (defaults, relative rotation and scaling, hue ranges across 180
// degrees, brightness ranges, windows, mask parts), exact, in every feed; the properties
// the model must show on its own (defaults make greys, relative 1 and 0 keep pixels,
// an inverted hue range selects nothing, a zero-width window changes nothing); the init
// messages, one table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "edit_testing.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The list is a function-local static, so it is loaded on the first call and both tests that loop
// over it read the same cases.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/colour/keycolor_model.py");
    return cases;
}

// Owns the list that hangs on h.rest, which the destructor frees. Copying is deleted because a
// second copy would free the same list again.
struct Image {
    QEngGenericHeader h{};
    Image(unsigned mask, unsigned width, unsigned lines, unsigned image = 3, unsigned bits = 8) {
        h = optest::raster(bits, image, width, lines, QENG_INTERLEAVE_SCANLINE);
        h.maskParts = mask;
        // Mask parts stay at 8 bits whatever depth is asked for the image parts. Image(0, 8, 2, 3,
        // 16) gives 16, 16, 16, and one mask part on an 8-bit image gives 8, 8, 8, 8.
        for (unsigned p = 0; p < image + mask; ++p) h.bitsPerSample[p] = p < image ? bits : 8;
        h.photometry = QENG_COLOR_RGB_LINEAR;
        // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// Builds the spec "name:f" and hands out its c_str(). The static deque keeps those characters
// valid for the whole run: push_back on a deque does not move earlier strings, as a growing vector
// could.
optest::Args double_arg(optest::Args a, const std::string& name, double v) {
    static std::deque<std::string> specs;
    specs.push_back(name + ":f");
    return a.raw(edittest::window_arg<double>(specs.back().c_str(), {v}));
}

// The case's arguments: "name=value" pairs of doubles, the flag and the window.
optest::Op op_of(const optest::Case& c) {
    optest::Args a;
    std::stringstream all(c.at("args"));
    // An empty "args" string yields no pairs, and the operation then runs on its defaults.
    for (std::string pair; std::getline(all, pair, ',');) {
        const auto eq = pair.find('=');
        // The pair "min_hue=170" becomes the spec "min_hue:f" with the value 170. double_arg works
        // on its own copy of the arguments, so its result has to be assigned back.
        a = double_arg(a, pair.substr(0, eq), std::strtod(pair.c_str() + eq + 1, nullptr));
    }
    if (c.number("relative") != 0) a.flag("relative:");
    if (c.has("window")) a.raw(edittest::window_arg(edittest::ints(c.numbers("window"))));
    return optest::Op("keycolor", a);
}

class KeyColor : public optest::EngineTest {};

TEST_F(KeyColor, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // Pins the number of cases, so that a model run that yields too few fails here and does not
    // pass through a short loop.
    ASSERT_EQ(cases.size(), 10u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(unsigned(c.number("mask")), unsigned(c.number("width")), unsigned(c.number("lines")));
        optest::expect_feeds(op_of(c), {optest::Input{in.get(), c.bytes("in")}}, c.bytes("out"));
    }
}

// What the model's cases must show whatever the model says.
TEST_F(KeyColor, ModelCasesShowTheirProperties) {
    for (const optest::Case& c : model_cases()) {
        SCOPED_TRACE(c.name());
        const Bytes &in = c.bytes("in"), &out = c.bytes("out");
        const std::size_t w = std::size_t(c.number("width")), parts = 3 + std::size_t(c.number("mask"));
        std::size_t changed = 0;
        for (std::size_t line = 0; line < std::size_t(c.number("lines")); ++line)
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t at = line * parts * w + x;
                const int r = in[at], g = in[at + w], b = in[at + 2 * w];
                const int R = out[at], G = out[at + w], B = out[at + 2 * w];
                changed += (r != R || g != G || b != B) ? 1 : 0;
                // Colour-difference axes on which a grey lies at (0, 0); the distance from there
                // is the chroma and the angle is the hue.
                const double cx = (r - g) / 2.0, cy = (r + g) / 4.0 - b / 2.0;
                if (c.name().rfind("defaults", 0) == 0) {
                    // Nearly every colour falls under this limit. Pure red (255, 0, 0) does not: x
                    // = 127.5 and y = 63.75 give 142.55, so it must come out unchanged.
                    if (std::sqrt(cx * cx + cy * cy) <= 142) {
                        EXPECT_TRUE(R == G && G == B) << x;
                    } else {
                        EXPECT_TRUE(r == R && g == G && b == B) << x;
                    }
                }
                if (c.name() == "relative, chroma 1, hue 0") {
                    // Leaves room for one level of rounding in each of the three channels.
                    EXPECT_LE(std::abs(r - R) + std::abs(g - G) + std::abs(b - B), 3) << x;
                }
            }
        if (c.name() == "hues 170 to -170" || c.name() == "zero-width window") {
            EXPECT_EQ(changed, 0u);
        }
        // The counter must move here, or a range that meets hue 180 and selects no pixel would go
        // unnoticed.
        if (c.name() == "hues 170 to 190" || c.name() == "relative, hue 180") {
            EXPECT_GT(changed, 0u);
        }
    }
}

TEST_F(KeyColor, HueRangePast180TakesNegativeHues) {
    // (0, 200, 120): x = -100, y = -10, hue -174.3, chroma 100.5.
    Image in(0, 1, 1);
    const Bytes pixel = {0, 200, 120};
    // Hue -174.3 is the same angle as 185.7, which lies between 170 and 190. The chroma limit of
    // 200 is well above the pixel's 100.5, so the hue range decides.
    optest::Args a = double_arg(double_arg(double_arg(optest::Args(), "min_hue", 170), "max_hue", 190), "max_chroma", 200);
    const Outcome r = optest::run(optest::Op("keycolor", a), optest::Input{in.get(), pixel}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    const Bytes& o = r.rows();
    EXPECT_TRUE(o[0] == o[1] && o[1] == o[2]);  // chroma 0: grey of its brightness
    EXPECT_EQ(o[0], 144);                      // 0.684 x 200 + 0.063 x 120 = 144.36
    // The hue -174.3 would be inside 170 to -170 if that range wrapped round. The unchanged pixel
    // shows that a minimum above the maximum is taken as it stands and selects nothing.
    a = double_arg(double_arg(double_arg(optest::Args(), "min_hue", 170), "max_hue", -170), "max_chroma", 200);
    const Outcome none = optest::run(optest::Op("keycolor", a), optest::Input{in.get(), pixel}, 0);
    ASSERT_TRUE(none.ok()) << none.message;
    EXPECT_EQ(none.rows(), pixel);
}

TEST_F(KeyColor, InitMessages) {
    Image rgb(0, 8, 2), two(0, 8, 2, 2), sixteen(0, 8, 2, 3, 16);
    const optest::Args both = optest::Args()
                                  .raw(edittest::window_arg({0, 0, 4, 2}))
                                  .raw(edittest::window_arg<double>("fwindow:wf", {0, 0, 0.5, 0.5}));
    struct Refusal {
        const char* what;
        optest::Args args;
        std::vector<QEngHeaderStruct*> inputs;
        const char* message;
    };
    const Refusal cases[] = {
        {"both windows", both, {rgb.get()}, "QE-06: Cannot specify both window and fwidow."},
        {"no input", {}, {}, "QE-120: Requires only one input header."},
        {"two inputs", {}, {rgb.get(), rgb.get()}, "QE-120: Requires only one input header."},
        {"two image parts", {}, {two.get()}, "QE-04: Image must have three image parts (red, green and blue)"},
        {"16 bits", {}, {sixteen.get()}, "QE-04: Image parts must be 8 bits per sample"},
        {"a malformed argument", optest::Args().raw(optest::flag("hue:f")), {rgb.get()},
         "QE-02: Error parsing arguments."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<optest::Input> inputs;
        // The inputs carry a header and no pixels, since init has to refuse before any row is
        // needed.
        for (QEngHeaderStruct* h : c.inputs) inputs.push_back(optest::Input{h, {}});
        const Outcome r = optest::run(optest::Op("keycolor", c.args), inputs, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
