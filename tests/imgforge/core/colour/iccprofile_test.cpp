// The built-in ICC profiles, judged by Little CMS and by Pillow's ImageCms: length, class,
// colour space, connection space and version; rgbLinear colorants equal the engine's
// matrix; sRGB converts as Little CMS's own sRGB within one code value; no ink in CMYK
// gives the connection-space white.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "qeng_colorenc.h"
#include "testsupport.h"

namespace {

// Fetches built-in ICC profiles from the engine and has two outside readers interpret the same
// bytes. Profile asks for the bytes by space code, opens them in memory with Little CMS and closes
// the handle at the end of its scope; the bytes are never freed here. The tests go from header
// fields to tag values and then to whole transforms, and last write the bytes to files for a
// Python script. Since the constructor cannot stop a test, each test asserts that a handle is not
// null before using it for the first time, except where a transform built from it is asserted
// instead.
struct Profile {
    const unsigned char* bytes = nullptr;
    int length = 0;
    cmsHPROFILE h = nullptr;
    explicit Profile(int space) {
        // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(QEngColorGetICCProfile(space, &bytes, &length), 1);
        h = cmsOpenProfileFromMem(bytes, cmsUInt32Number(length));
    }
    ~Profile() {
        if (h != nullptr) cmsCloseProfile(h);
    }
};

TEST(IccProfile, OpensInLittleCmsWithItsKind) {
    struct Case { int space; int length; cmsColorSpaceSignature cs; };
    // Lengths are exact byte counts, so replacing a built-in profile means updating its row here.
    const Case cases[] = {
        {QENG_COLOR_GRAY_LINEAR, 2593, cmsSigGrayData},
        {QENG_COLOR_RGB_LINEAR, 640, cmsSigRgbData},
        {QENG_COLOR_CMYK_LINEAR, 18836, cmsSigCmykData},
        {QENG_COLOR_SLUM, 2568, cmsSigGrayData},
        {QENG_COLOR_SRGB, 2688, cmsSigRgbData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.space);
        Profile p(c.space);
        ASSERT_NE(p.h, nullptr);
        EXPECT_EQ(p.length, c.length);
        EXPECT_EQ(cmsGetDeviceClass(p.h), cmsSigInputClass);
        EXPECT_EQ(cmsGetColorSpace(p.h), c.cs);
        EXPECT_EQ(cmsGetPCS(p.h), cmsSigXYZData);
        EXPECT_NEAR(cmsGetProfileVersion(p.h), 2.4, 1e-9);
        EXPECT_EQ(cmsGetHeaderRenderingIntent(p.h), cmsUInt32Number(INTENT_PERCEPTUAL));
        // Used as input means the direction from device to connection space, the one the
        // transforms below take.
        EXPECT_TRUE(cmsIsIntentSupported(p.h, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT));
    }
    // Deliberately wrong starting values: a refused space must overwrite both outputs, with null
    // and 0, and not just return -1.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(1);
    int length = 5;
    EXPECT_EQ(QEngColorGetICCProfile(QENG_COLOR_CIELAB, &bytes, &length), -1);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0);
}

// Compares the colorants with the engine's matrix, then runs colours through complete transforms.
TEST(IccProfile, ColorantsCurvesAndWhite) {
    Profile lin(QENG_COLOR_RGB_LINEAR);
    ASSERT_NE(lin.h, nullptr);
    QEngMatrix* m = nullptr;
    ASSERT_EQ(QEngAssignToXYZ3x3(&m, QENG_COLOR_RGB_LINEAR), 1);
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    // Each colorant tag is one column of the matrix: red's X, Y and Z are data[0][0], data[1][0]
    // and data[2][0]. The tag memory belongs to the open profile and is not freed here.
    for (int j = 0; j < 3; ++j) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(lin.h, tags[j]));
        ASSERT_NE(xyz, nullptr);
        // Profiles store these numbers in steps of 1/65536, about 0.000015, so 1e-4 leaves room
        // for that rounding.
        EXPECT_NEAR(xyz->X, m->data[0][j], 1e-4);
        EXPECT_NEAR(xyz->Y, m->data[1][j], 1e-4);
        EXPECT_NEAR(xyz->Z, m->data[2][j], 1e-4);
    }
    QEngFreeMatrix(&m);

    // Ours against Little CMS's own sRGB, both to Lab: the same 8-bit RGB back.
    Profile ours(QENG_COLOR_SRGB);
    cmsHPROFILE theirs = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    // Lab in doubles between the two transforms keeps the middle step free of 8-bit rounding,
    // which then happens only on the way out.
    cmsHTRANSFORM there = cmsCreateTransform(ours.h, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
    cmsHTRANSFORM back = cmsCreateTransform(lab, TYPE_Lab_DBL, theirs, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(there, nullptr);
    ASSERT_NE(back, nullptr);
    int worst = 0;
    // The steps 15, 17 and 51 all divide 255, so both ends of every channel are included: 18 * 16
    // * 6 = 1728 colours.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 51) {
                const unsigned char in[3] = {(unsigned char)r, (unsigned char)g, (unsigned char)b};
                cmsCIELab l{};
                unsigned char out[3] = {};
                cmsDoTransform(there, in, &l, 1);
                cmsDoTransform(back, &l, out, 1);
                // Only the largest difference is kept, which gives one failure for the whole grid
                // and not one per colour.
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(out[k]) - int(in[k])));
            }
    EXPECT_LE(worst, 1);
    cmsDeleteTransform(there);
    cmsDeleteTransform(back);
    cmsCloseProfile(theirs);

    // No ink is the connection space's white; full black ink is black.
    Profile cmyk(QENG_COLOR_CMYK_LINEAR);
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    cmsHTRANSFORM t = cmsCreateTransform(cmyk.h, TYPE_CMYK_8, xyz, TYPE_XYZ_DBL, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(t, nullptr);
    // In this format 0 is no ink and 255 is full ink, with black as the fourth channel.
    const unsigned char none[4] = {0, 0, 0, 0}, black[4] = {0, 0, 0, 255};
    cmsCIEXYZ w{}, k{};
    cmsDoTransform(t, none, &w, 1);
    cmsDoTransform(t, black, &k, 1);
    // 0.9642, 1, 0.8249 is the D50 white of the ICC connection space.
    EXPECT_NEAR(w.X, 0.9642, 2e-3);
    EXPECT_NEAR(w.Y, 1.0, 2e-3);
    EXPECT_NEAR(w.Z, 0.8249, 2e-3);
    EXPECT_NEAR(k.Y, 0, 2e-3);
    cmsDeleteTransform(t);
    cmsCloseProfile(xyz);
    cmsCloseProfile(lab);
}

TEST(IccProfile, OpensInPillow) {
    testsupport::TempDir dir;
    std::string args;
    // The order of these codes fixes the order of the lines expected from the script.
    for (int space : {1, 2, 6, 22, 111}) {
        const unsigned char* bytes = nullptr;
        int length = 0;
        ASSERT_EQ(QEngColorGetICCProfile(space, &bytes, &length), 1);
        const auto file = dir / (std::to_string(space) + ".icc");
        testsupport::write_file(file, std::vector<unsigned char>(bytes, bytes + length));
        args += " " + file.string();
    }
    // Prints one line per file. The strip calls are needed because signatures are padded to four
    // characters, as in "RGB " with its trailing space.
    const std::string script =
        "import sys\n"
        "from PIL import ImageCms\n"
        "for f in sys.argv[1:]:\n"
        "    p = ImageCms.getOpenProfile(f).profile\n"
        "    print(p.device_class, p.xcolor_space.strip(), p.connection_space.strip(), p.version)\n";
    const auto py = dir / "open.py";
    testsupport::write_file(py, std::vector<unsigned char>(script.begin(), script.end()));
    std::string out;
    // Error output is merged into out, so a missing module or a Python traceback shows up in the
    // failure message.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + py.string() + args + " 2>&1", &out), 0) << out;
    // scnr is the signature of the input class, the same one the Little CMS test expects.
    EXPECT_EQ(out,
              "scnr GRAY XYZ 2.4\n"
              "scnr RGB XYZ 2.4\n"
              "scnr CMYK XYZ 2.4\n"
              "scnr GRAY XYZ 2.4\n"
              "scnr RGB XYZ 2.4\n");
}

}  // namespace
