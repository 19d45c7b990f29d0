// Thumbnails through the BMP sink against ImageMagick's resize of the same page, and the
// blank-page test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cp_fixtures.h"
#include "pipeline/cpchain.h"
#include "testsupport.h"

using namespace cptest;

namespace {

namespace fs = siotest::fs;

std::string tool(const std::string& command) {
    std::string out;
    testsupport::run(command + " 2>/dev/null", &out);
    return out;
}

struct ThumbCase {
    const char* name;
    fs::path (*file)();
    int bits, samples;
    double max_rmse;
    int pdf_ppi;  // a PDF page is rendered by pdftoppm at this resolution for ImageMagick
};

fs::path corpus(const char* name) { return testsupport::corpus_dir().empty() ? fs::path() : testsupport::corpus_dir() / name; }
fs::path g4_page() { return corpus("witten.tif"); }
fs::path colour_jpeg() { return corpus("1555.007.jpg"); }
fs::path grey_jpeg() { return corpus("lucasta.047.jpg"); }
// The G4 scan as img2pdf puts it in a PDF (its bytes copied, at the scan's resolution).
fs::path g4_pdf() {
    static testsupport::TempDir dir;
    const fs::path scan = g4_page(), pdf = dir.path() / "witten.pdf";
    if (scan.empty()) return {};
    if (!fs::exists(pdf)) testsupport::run("img2pdf -o " + pdf.string() + " " + scan.string());
    return pdf;
}
fs::path jpeg_pdf() { return siotest::fixtures() / "img2pdf_jpeg.pdf"; }
fs::path grey_png() { return siotest::fixtures() / "grey.png"; }
fs::path layered_pdf() { return siotest::fixtures() / "two_res.pdf"; }

const ThumbCase thumb_cases[] = {
    {"G4 TIFF", g4_page, 1, 1, 0.15, 0},          {"colour JPEG", colour_jpeg, 8, 3, 0.05, 0},
    {"grey JPEG", grey_jpeg, 8, 1, 0.05, 0},      {"G4 PDF", g4_pdf, 1, 1, 0.15, 1200},
    {"JPEG PDF", jpeg_pdf, 8, 3, 0.05, 96},       {"grey PNG", grey_png, 8, 1, 0.05, 0},
    {"layered PDF", layered_pdf, 8, 1, 0.05, 300},
};

// ImageMagick's 70 x 90 of the page (PDF pages rendered by pdftoppm first: ImageMagick's
// policy keeps it from reading PDF).
std::string reference(const ThumbCase& c, const fs::path& file, const fs::path& dir) {
    std::string page = file.string();
    if (c.pdf_ppi > 0) {
        const fs::path base = dir / "rendered";
        if (testsupport::run("pdftoppm -r " + std::to_string(c.pdf_ppi) + (c.samples == 1 ? " -gray" : "") +
                             " -png -singlefile " + file.string() + " " + base.string()) != 0)
            return {};
        page = base.string() + ".png";
    }
    const std::string theirs = (dir / "im.png").string();
    if (testsupport::run("convert '" + page + "[0]' -resize '70x90!' " + theirs) != 0) return {};
    return theirs;
}

class Thumbnail : public ::testing::TestWithParam<ThumbCase> {};

// The file cpThumbMaker writes through the BMP sink, and its result words.
TEST_P(Thumbnail, SeventyByNinetyBitmap) {
    IMGF_REQUIRE_JUDGE("identify");
    IMGF_REQUIRE_JUDGE("compare");
    IMGF_REQUIRE_JUDGE("pdftoppm");
    const ThumbCase& c = GetParam();
    const fs::path file = c.file();
    if (file.empty()) GTEST_SKIP() << "the sample scans are absent";
    testsupport::TempDir dir;
    Pipeline pl;
    dpageKey* page = pl.page(file);
    ASSERT_NE(page, nullptr);
    const std::string ours = (dir.path() / "page.tmb").string();
    cpImageInfo result{};
    ASSERT_EQ(cpThumbMaker(page, ours.c_str(), 70, 90, &result), 0) << c.name;
    EXPECT_EQ(tool("identify -format '%m %w %h' bmp:" + ours), "BMP3 70 90") << c.name;
    const cpImageInfo expected{70, 90, 96, 96, c.samples, c.bits, 12, 1, result.colorSpace, 2};
    EXPECT_EQ(std::memcmp(&result, &expected, sizeof result), 0) << c.name;
    EXPECT_NE(result.colorSpace, 0) << c.name;
    EXPECT_EQ(page->doc, nullptr);  // the page is still the caller's, in no document
    const std::string theirs = reference(c, file, dir.path());
    ASSERT_FALSE(theirs.empty());
    EXPECT_LE(compare_metric("RMSE", "bmp:" + ours, theirs), c.max_rmse) << c.name;
}

// The pixels of the thumbnail's chain (its rendition's attributes and size) as rows, before
// the BMP sink's own steps.
TEST_P(Thumbnail, PixelsLikeImageMagick) {
    IMGF_REQUIRE_JUDGE("compare");
    IMGF_REQUIRE_JUDGE("pdftoppm");
    const ThumbCase& c = GetParam();
    const fs::path file = c.file();
    if (file.empty()) GTEST_SKIP() << "the sample scans are absent";
    testsupport::TempDir dir;
    siotest::Source src(file);
    ASSERT_TRUE(src.ok());
    siotest::Page page(src, 1);
    SioAttributes a = open_sink(5, 24);
    a.subtype = 6;
    CaptureSink k(src.st.s, dir.path(), a);
    convpipe::chain::Parameters p;
    p.width = 70;
    p.height = 90;
    ASSERT_EQ(convpipe::chain::convert_into(page.page, k.sink, p), SIO_OK) << c.name;
    ASSERT_EQ(k.infos.size(), 1u);
    EXPECT_EQ(k.infos[0].bitsPerPixel, c.bits * c.samples) << c.name;
    const std::string theirs = reference(c, file, dir.path());
    ASSERT_FALSE(theirs.empty());
    EXPECT_LE(compare_metric("RMSE", k.files[0].string(), theirs), c.max_rmse) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Pages, Thumbnail, ::testing::ValuesIn(thumb_cases));

TEST(ThumbMaker, RefusesNullsAndKeepsThePage) {
    Pipeline pl;
    dpageKey* page = pl.page(siotest::fixtures() / "grey.png");
    ASSERT_NE(page, nullptr);
    cpImageInfo result{};
    EXPECT_EQ(cpThumbMaker(nullptr, "x.bmp", 70, 90, &result), 257);
    EXPECT_EQ(cpThumbMaker(page, nullptr, 70, 90, &result), 257);
    // A page can be made a thumbnail of twice; the files are the caller's names as given.
    testsupport::TempDir dir;
    for (const char* name : {"a.tmb", "b.tmb"})
        EXPECT_EQ(cpThumbMaker(page, (dir.path() / name).c_str(), 40, 30, nullptr), 0) << name;
    EXPECT_EQ(tool("identify -format '%w %h,' bmp:" + (dir.path() / "a.tmb").string() + " bmp:" + (dir.path() / "b.tmb").string()),
              "40 30,40 30,");
}

TEST(BlankPage, BlankMarkedAndNull) {
    testsupport::TempDir dir;
    const fs::path blank = dir.path() / "blank.tif";
    ASSERT_EQ(testsupport::run("convert -size 2550x3300 xc:white -monochrome -depth 1 -units PixelsPerInch -density 300 "
                               "-compress Group4 " + blank.string()), 0);
    Pipeline pl;
    int32_t answer = -1;
    dpageKey* page = pl.page(blank);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(cpCheckForBlankPage(page, &answer), 0);
    EXPECT_NE(answer, 0);
    EXPECT_EQ(cpCheckForBlankPage(nullptr, &answer), 257);
    if (testsupport::corpus_dir().empty()) GTEST_SKIP() << "the sample scans are absent";
    dpageKey* scan = pl.page(testsupport::corpus_dir() / "feyn.tif");
    ASSERT_NE(scan, nullptr);
    ASSERT_EQ(cpCheckForBlankPage(scan, &answer), 0);
    EXPECT_EQ(answer, 0);
}

}  // namespace
