// colorident as a table of headers and entries, judged by the output header and pixels:
// overrides, the header's profile and Exif block, fallbacks, phototypes and the
// environment, the chain it builds (convert, modheader, iccbase) and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "colour_runner.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_env.h"
#include "qeng_hdr.h"

namespace {

using namespace colourtest;

const std::string srgb = "/usr/share/color/icc/sRGB.icc";
const std::string gray = "/usr/share/color/icc/ghostscript/sgray.icc";

// Builds one argument entry: the spec word, a word for each string in order, then two zero words.
// Those zeros don't end the whole argument list, because a row of the case table joins another
// entry after them and expects it to take effect.
Words texts(const char* spec, const std::vector<const char*>& list) {
    Words out{w(spec)};
    for (const char* t : list) out.push_back(w(t));
    out.push_back(0);
    out.push_back(0);
    return out;
}

class ColorIdent : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        // A missing profile is a fatal failure here, so googletest skips the test body but still
        // runs TearDown.
        for (const std::string& p : {srgb, gray}) ASSERT_TRUE(std::filesystem::exists(p)) << p;
        IMGF_REQUIRE_JUDGE("transicc");
    }
    // Clears each variable from both the engine's settings and the process environment, so that a
    // test which stops early cannot change the colour decisions of the next one.
    void TearDown() override {
        for (const char* v : {"QE_COLORPREFS_FROMDEVICEGRAY", "QE_COLORPREFS_FROMDEVICECMYK"}) {
            QEngSetenv(v, nullptr);
            unsetenv(v);
        }
        optest::EngineTest::TearDown();
    }
};

struct Case {
    const char* what;
    int photometry;
    unsigned bits, parts;
    // Written to the header as the Exif version parameter; null leaves the header without one.
    const char* exif;             // "Exif" "version", or null
    bool profile;                 // an embedded sRGB profile
    Words args;
    const char* env;              // QE_COLORPREFS_FROMDEVICEGRAY, or null
    int want;                     // output photometry
    // True means the image is only relabelled and its bytes must come out identical. False means
    // the samples are converted, so the bytes must differ and their count is checked as well.
    bool same_pixels;
};

// Each row sets up one image and states the photometry that must win when several sources speak.
// In "override beats exif" the DeviceGray entry does not match an RGB image, the deviceRGB entry
// does despite its different case, and rgbLinear wins over the sRGB that the Exif block alone
// would give.
TEST_F(ColorIdent, DecidesFromOverridesHeaderFallbacksAndEnvironment) {
    // A named string, not a temporary, so the pointer taken from c_str() in the table stays valid
    // while the rows run.
    const std::string icc_override = "DeviceRGB: icc://" + srgb;
    const Case cases[] = {
        {"exif rgb", QENG_COLOR_DEVICE_RGB, 8, 3, "0220", false, {}, nullptr, QENG_COLOR_SRGB, true},
        {"exif gray", QENG_COLOR_DEVICE_GRAY, 8, 1, "0220", false, {}, nullptr, QENG_COLOR_SLUM, true},
        {"exif cmyk to fallback", QENG_COLOR_DEVICE_CMYK, 8, 4, "0220", false,
         texts("fallback:#s", {"DeviceCMYK:  cmykLinear"}), nullptr, QENG_COLOR_CMYK_LINEAR, true},
        {"phototype beats fallback", QENG_COLOR_DEVICE_GRAY, 8, 1, nullptr, false,
         texts("fallback:#s", {"DeviceGray: sGray"}) + entry("phototype:s", {"linear"}), nullptr,
         QENG_COLOR_GRAY_LINEAR, true},
        {"gamma cmyk", QENG_COLOR_DEVICE_CMYK, 8, 4, nullptr, false, entry("phototype:s", {"gamma"}), nullptr,
         QENG_COLOR_CMYK_LINEAR, true},
        {"gamma rgb", QENG_COLOR_DEVICE_RGB, 8, 3, nullptr, false, entry("phototype:s", {"GAMMA"}), nullptr,
         QENG_COLOR_SRGB, true},
        {"device keeps", QENG_COLOR_DEVICE_RGB, 8, 3, "0220", false, texts("fallback:#s", {"devicergb:DeviceRGB"}),
         nullptr, QENG_COLOR_SRGB, true},
        {"override beats exif", QENG_COLOR_DEVICE_RGB, 8, 3, "0220", false,
         texts("override:#s", {"DeviceGray: sLum", "deviceRGB: rgbLinear"}), nullptr, QENG_COLOR_RGB_LINEAR, true},
        {"override applies a file", QENG_COLOR_DEVICE_RGB, 8, 3, nullptr, false,
         texts("override:#s", {icc_override.c_str()}), nullptr, QENG_COLOR_SRGB, false},
        {"environment", QENG_COLOR_DEVICE_GRAY, 8, 1, nullptr, false, {}, "sGray", QENG_COLOR_SLUM, true},
        {"fallback before environment", QENG_COLOR_DEVICE_GRAY, 8, 1, nullptr, false,
         texts("fallback:#s", {"DeviceGray: klinear"}), "sGray", QENG_COLOR_K_LINEAR, true},
        {"nothing said", QENG_COLOR_DEVICE_GRAY, 8, 1, nullptr, false, {}, nullptr, QENG_COLOR_DEVICE_GRAY, true},
        {"not device colour", QENG_COLOR_RGB_LINEAR, 8, 3, "0220", false, {}, nullptr, QENG_COLOR_RGB_LINEAR, true},
        {"embedded profile", QENG_COLOR_DEVICE_RGB, 8, 3, "0220", true, {}, nullptr, QENG_COLOR_SRGB, false},
        {"embedded profile, pcs allowed", QENG_COLOR_DEVICE_RGB, 8, 3, nullptr, true, entry("allowpcs:", {}), nullptr,
         QENG_COLOR_ICC_XYZ, false},
        {"profiled bilevel to fallback", QENG_COLOR_DEVICE_GRAY, 1, 1, nullptr, true,
         entry("phototype:s", {"linear"}), nullptr, QENG_COLOR_GRAY_LINEAR, true},
    };
    const Bytes profile = testsupport::read_file(srgb);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env != nullptr) QEngSetenv("QE_COLORPREFS_FROMDEVICEGRAY", c.env);
        Raster r(c.photometry, c.bits, c.parts, 0, QENG_INTERLEAVE_PIXEL);
        // The call returns the parameter list, which has to be stored back in the header for the
        // new entry to be seen.
        if (c.exif != nullptr) r.h.rest = QEHdrSetHeaderParam(r.h.rest, "Exif", "version", c.exif);
        if (c.profile) r.set_profile(profile);
        const std::size_t line = line_bytes(*r.get());
        const Bytes data = noise(line * 30, 21);
        const auto out = optest::run_op("colorident", c.args, r.get(), data, line, 6);
        // Cleared before the assertions, because a failing ASSERT leaves the function at once.
        // Without this the sGray of one row would still hold in "nothing said", which expects
        // DeviceGray to stay as it is.
        QEngSetenv("QE_COLORPREFS_FROMDEVICEGRAY", nullptr);
        ASSERT_EQ(out.init, 1) << out.message;
        ASSERT_EQ(out.process, 1) << out.message;
        EXPECT_EQ(out.header.photometry, c.want);
        if (c.same_pixels) {
            EXPECT_TRUE(out.out == data);
        } else {
            // XYZ output takes two bytes for each 8-bit input sample, while the other converted
            // rows keep one byte per sample and so the same size.
            EXPECT_EQ(out.out.size(), data.size() * (c.want == QENG_COLOR_ICC_XYZ ? 2 : 1));
            EXPECT_FALSE(out.out == data);
        }
    }
}

// A relabelled image loses its profile; a 4-bit profiled image is widened to 8 bits and
// then converted by its profile, as transicc converts the widened samples.
TEST_F(ColorIdent, ProfiledFourBitImageIsWidenedThenConverted) {
    Raster r(QENG_COLOR_DEVICE_GRAY, 4, 1, 0, QENG_INTERLEAVE_PIXEL);
    r.set_profile(testsupport::read_file(gray));
    const std::size_t line = line_bytes(*r.get());
    const Bytes data = noise(line * 30, 5);
    const auto out = optest::run_op("colorident", entry("applyicc:", {}), r.get(), data, line, 6);
    ASSERT_EQ(out.init, 1) << out.message;
    ASSERT_EQ(out.process, 1) << out.message;
    EXPECT_EQ(out.header.photometry, QENG_COLOR_SRGB);
    EXPECT_EQ(out.header.bitsPerSample[0], 8u);
    std::string text;
    // Unpacks two samples from each byte, high half first, and multiplies by 17 so that 0 to 15
    // spans 0 to 255. A byte of 0xA3 gives 170 and then 51, one value per line for transicc.
    for (std::size_t y = 0; y < 30; ++y)
        for (std::size_t x = 0; x < 40; ++x) {
            const unsigned char b = data[y * line + x / 2];
            text += std::to_string(((x % 2 == 0 ? b >> 4 : b & 15) * 17)) + "\n";
        }
    testsupport::TempDir dir;
    const std::string in = (dir.path() / "in.txt").string();
    testsupport::write_file(in, Bytes(text.begin(), text.end()));
    std::string judged;
    // The judge converts from the same gray profile to its built-in sRGB, with terse output (-n)
    // and no precalculated transform (-c0), so that its numbers are computed directly and contain
    // no prompts to parse.
    ASSERT_EQ(testsupport::run("transicc -n -c0 -i" + gray + " -o*sRGB < " + in + " 2>/dev/null", &judged), 0);
    std::istringstream values(judged);
    std::vector<int> want;
    // The output is read as one flat run of numbers, three for each gray input, in the same pixel
    // order as the samples taken from the result. Fractions are rounded to whole 8-bit values.
    for (double v = 0; values >> v;) want.push_back(static_cast<int>(std::lround(v)));
    // A difference of one step is accepted, since the two sides may round differently.
    EXPECT_LE(max_difference(samples(out.header, out.out, 0, 3), want), 1);
}

// For a mapped image the colour decision applies to the colormap's model, here DeviceRGB to sRGB
// through the fallback. The photometry and the table values must stay untouched. Only init is run,
// as the output header already holds all that is checked.
TEST_F(ColorIdent, MappedImageChangesItsModelOnly) {
    Raster r(QENG_COLOR_BUILD_MAP, 4, 1, 0, QENG_INTERLEAVE_PIXEL);
    std::vector<int32_t> entries;
    // Fills 16 entries of three components, wrapped to stay within 0 to 255: entry 1 is 53, 70, 87
    // and entry 5 starts at 265 - 256 = 9.
    for (int e = 0; e < 16; ++e)
        for (int c = 0; c < 3; ++c) entries.push_back((e * 53 + c * 17) % 256);
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_EQ(QEngSetColormapData(cm, 16, 3, nullptr, "DeviceRGB", entries.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(r.get(), cm), 1);
    cm->free(cm);
    optest::Driver d("colorident", texts("fallback:#s", {"DeviceRGB: sRGB"}), r.get());
    ASSERT_EQ(d.init(), 1) << d.message();
    auto* out = const_cast<QEngHeaderStruct*>(d.out_header());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->photometry, QENG_COLOR_BUILD_MAP);
    QEngColormap* got = nullptr;
    ASSERT_EQ(QEngLoadColormap(out, &got), 1);
    EXPECT_STREQ(got->model, "sRGB");
    // 48 is 16 entries times 3 components, compared in the order they were set.
    EXPECT_EQ(std::vector<int32_t>(got->values, got->values + 48), entries);
    got->free(got);
}

TEST_F(ColorIdent, TwoInputsAreRefused) {
    Raster a(QENG_COLOR_DEVICE_RGB, 8, 3, 0, QENG_INTERLEAVE_PIXEL), b(QENG_COLOR_DEVICE_RGB, 8, 3, 0, QENG_INTERLEAVE_PIXEL);
    // The list of input headers ends with a null pointer, so the operator finds two images.
    QEngHeaderStruct* two[3] = {a.get(), b.get(), nullptr};
    Words args = entry("input:h", {two});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    // Init fails but still hands back a state, which is needed to read the error text. The state
    // must be ended only after the message has been compared.
    EXPECT_EQ(QEngCallInitByName("colorident", args.data(), &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-04: Can only process one input image.");
    QEngCallEnd(st);
}

}  // namespace
