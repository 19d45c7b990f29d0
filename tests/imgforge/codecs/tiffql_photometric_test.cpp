// The colour-photometric map of the layered TIFF glue, reader and writer: every row of each
// use in both directions, through the glue's exported conversions, the header the glue makes
// of an image, and the map's own look-ups for the reader's converted layers; the writer's
// rows are judged by tiffdump's Photometric tag of what it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../io/writer_runner.h"
#include "codecs/tiffql_photometric.h"
#include "io/writetifql.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_tiffql.h"

namespace {

using imgforge::tiffql::colour_of_photometric;
using imgforge::tiffql::photometric_of_colour;
using imgforge::tiffql::PhotometricUse;

constexpr int none = -1;
constexpr QEngColor unknown = QENG_COLOR_UNKNOWN;

// A file's code: the colour the exported conversion gives (with what it prints) and the
// photometry of the header made of an image with that code (unknown: no header).
struct CodeCase {
    const char* what;
    int photometric;
    QEngColor of_file;
    const char* printed;
    QEngColor header;
};
const CodeCase code_cases[] = {
    {"WhiteIsZero", QL_PHOTO_WHITE_IS_ZERO, QENG_COLOR_GRAY_LINEAR, "", QENG_COLOR_GRAY_LINEAR},
    {"BlackIsZero", QL_PHOTO_BLACK_IS_ZERO, QENG_COLOR_GRAY_LINEAR, "", QENG_COLOR_GRAY_LINEAR},
    {"RGB", QL_PHOTO_RGB, QENG_COLOR_RGB_LINEAR, "", QENG_COLOR_RGB_LINEAR},
    {"CMYK", QL_PHOTO_CMYK, QENG_COLOR_CMYK_LINEAR, "", QENG_COLOR_CMYK_LINEAR},
    {"three-sample separated", QL_PHOTO_SEPARATED3, unknown, "", unknown},
    {"CIELab", QL_PHOTO_CIELAB, QENG_COLOR_CIELAB, "", QENG_COLOR_CIELAB},
    {"ITULab", QL_PHOTO_ITULAB, QENG_COLOR_FAXLAB, "", QENG_COLOR_FAXLAB},
    {"ITU L: a header colour, no exported one", QL_PHOTO_ITUL, unknown,
     "ReadTifFX: The QEngine World does not currently support the ITU L colorspace.\n", QENG_COLOR_ITUL},
    {"colormapped", QL_PHOTO_MAPPED, QENG_COLOR_BUILD_MAP, "", QENG_COLOR_BUILD_MAP},
    {"CIE L", QL_PHOTO_CIEL, unknown,
     "ReadTifFX: The QEngine World does not currently support the CIE L colorspace.\n", unknown},
    {"hints image: a header colour only", QL_PHOTO_HINTS, unknown, "", QENG_COLOR_MULTI_PART},
    {"a file's own value", 7, unknown, "", unknown},
};

// The header's photometry for an 8-bit image of the code, unknown when none is made.
QEngColor header_colour(int photometric) {
    ImageInfo* ii = __AllocImageInfo();
    ii->width = 3;
    ii->height = 2;
    ii->bitsPerSample = 8;
    ii->samplesPerPixel = __GetColorSpaceSamples(photometric);
    ii->photometric = photometric;
    ii->coding = QL_CODING_NONE;
    QEngHeaderStruct* h = __CreateHdrStructFromII(ii);
    const QEngColor c = h != nullptr ? QEngColor(h->photometry) : unknown;
    if (h != nullptr) h->free(h);
    __FreeImageInfo(ii);
    return c;
}

TEST(TiffqlPhotometric, CodesToColours) {
    for (const CodeCase& c : code_cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        EXPECT_EQ(__ConvertFXPhotoToSPPhoto(c.photometric), c.of_file);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(colour_of_photometric(c.photometric, PhotometricUse::colour_of_file), c.of_file);
        EXPECT_EQ(header_colour(c.photometric), c.header);
        EXPECT_EQ(colour_of_photometric(c.photometric, PhotometricUse::header), c.header);
    }
}

// An engine colour: the code the exported conversion gives, the code of a layer the reader
// converted into it, and the code the layered writer gives it.
struct ColourCase {
    const char* what;
    int colour;
    int to_file, delivered, written;
};
const ColourCase colour_cases[] = {
    {"grayLinear", QENG_COLOR_GRAY_LINEAR, QL_PHOTO_BLACK_IS_ZERO, QL_PHOTO_BLACK_IS_ZERO, QL_PHOTO_BLACK_IS_ZERO},
    {"rgbLinear", QENG_COLOR_RGB_LINEAR, QL_PHOTO_RGB, QL_PHOTO_RGB, QL_PHOTO_RGB},
    {"sRGB: RGB for the exported conversion only", QENG_COLOR_SRGB, QL_PHOTO_RGB, none, none},
    {"cielab", QENG_COLOR_CIELAB, QL_PHOTO_CIELAB, QL_PHOTO_CIELAB, QL_PHOTO_CIELAB},
    {"cmykLinear: not written", QENG_COLOR_CMYK_LINEAR, QL_PHOTO_CMYK, QL_PHOTO_CMYK, none},
    {"faxlab", QENG_COLOR_FAXLAB, QL_PHOTO_ITULAB, QL_PHOTO_ITULAB, QL_PHOTO_ITULAB},
    {"itul: not for the exported conversion", QENG_COLOR_ITUL, none, QL_PHOTO_ITUL, QL_PHOTO_ITUL},
    {"MultiPart: the writer's hints", QENG_COLOR_MULTI_PART, none, none, QL_PHOTO_HINTS},
    {"BuildMap", QENG_COLOR_BUILD_MAP, none, none, none},
    {"YCbCr", QENG_COLOR_YCBCR, none, none, none},
    {"unknown", QENG_COLOR_UNKNOWN, none, none, none},
};

TEST(TiffqlPhotometric, ColoursToCodes) {
    for (const ColourCase& c : colour_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(__ConvertSPPhotoToFXPhoto(QEngColor(c.colour)), c.to_file);
        EXPECT_EQ(photometric_of_colour(c.colour, PhotometricUse::file_of_colour), c.to_file);
        EXPECT_EQ(photometric_of_colour(c.colour, PhotometricUse::delivered), c.delivered);
        EXPECT_EQ(photometric_of_colour(c.colour, PhotometricUse::written), c.written);
        EXPECT_EQ(imgforge::io::tiffql::photometric_of(c.colour), c.written);
    }
}

}  // namespace

namespace {

// The writer's rows as libtiff's tiffdump reads the page written: ITU L goes out as ITULab of
// one sample (the tag knows no ITU L), and colours without a row are refused by name.
struct WrittenCase {
    const char* what;
    int colour;
    unsigned bits;
    const char* args;  // after the file name
    unsigned width;
    const char* tags[2];  // lines tiffdump must show; or the start of the refusal
    const char* refusal;
};
const WrittenCase written_cases[] = {
    {"grayLinear", QENG_COLOR_GRAY_LINEAR, 1, "profile:i 2 mmr: resolution:ff 200 200", 1728,
     {"Photometric (262) SHORT (3) 1<1>", "SamplesPerPixel (277) SHORT (3) 1<1>"}, nullptr},
    {"rgbLinear", QENG_COLOR_RGB_LINEAR, 8, "profile:i 9 jpeg: resolution:ff 150 150", 1000,
     {"Photometric (262) SHORT (3) 1<2>", "SamplesPerPixel (277) SHORT (3) 1<3>"}, nullptr},
    {"cielab", QENG_COLOR_CIELAB, 8, "profile:i 9 jpeg: resolution:ff 150 150", 1000,
     {"Photometric (262) SHORT (3) 1<8>", "SamplesPerPixel (277) SHORT (3) 1<3>"}, nullptr},
    {"faxlab", QENG_COLOR_FAXLAB, 8, "profile:i 9 jpeg: resolution:ff 150 150", 1000,
     {"Photometric (262) SHORT (3) 1<10>", "SamplesPerPixel (277) SHORT (3) 1<3>"}, nullptr},
    {"itul", QENG_COLOR_ITUL, 8, "profile:i 9 jpeg: resolution:ff 150 150", 1000,
     {"Photometric (262) SHORT (3) 1<10>", "SamplesPerPixel (277) SHORT (3) 1<1>"}, nullptr},
    {"cmykLinear", QENG_COLOR_CMYK_LINEAR, 8, "profile:i 9 jpeg: resolution:ff 150 150", 1000, {},
     "QE-04: QEngWriteTifQL: The colour space cmykLinear cannot be written."},
    {"sRGB", QENG_COLOR_SRGB, 8, "profile:i 9 jpeg: resolution:ff 150 150", 1000, {},
     "QE-04: QEngWriteTifQL: The colour space sRGB cannot be written."},
};

class TiffqlPhotometricWritten : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        IMGF_REQUIRE_JUDGE("tiffdump");
    }
    testsupport::TempDir dir_;
};

TEST_F(TiffqlPhotometricWritten, TiffdumpReadsEachRow) {
    for (const WrittenCase& c : written_cases) {
        SCOPED_TRACE(c.what);
        const unsigned parts = unsigned(QEngGetImageParts(QEngColor(c.colour)));
        wtest::Raster r(c.bits, parts, c.width, 4, c.colour);
        const std::string file = (dir_ / (std::string(c.what) + ".tif")).string();
        const wtest::Args args("filename:s " + file + " " + c.args);
        const wtest::WriteResult w = wtest::write("writetifql", args.words(), r, 4);
        ASSERT_EQ(w.init, 1) << w.message;
        if (c.refusal != nullptr) {
            EXPECT_EQ(w.process, -1);
            EXPECT_EQ(w.message.substr(0, std::strlen(c.refusal)), c.refusal);
            continue;
        }
        EXPECT_EQ(w.process, 1) << w.message;
        std::string dump;
        EXPECT_EQ(testsupport::run("tiffdump '" + file + "' 2>&1", &dump), 0);
        for (const char* tag : c.tags) EXPECT_NE(dump.find(tag), std::string::npos) << tag << "\n" << dump;
    }
}

}  // namespace
