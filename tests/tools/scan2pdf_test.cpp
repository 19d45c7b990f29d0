// The main job's program on the sample scan, judged by qpdf, pdfinfo, poppler's renderer
// and ImageMagick's compare: one page of the scan's size whose pixels are the scan's.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "testsupport.h"

namespace {

using testsupport::run;

std::string output(const std::string& command) {
    std::string out;
    EXPECT_EQ(run(command, &out), 0) << command;
    return out;
}

TEST(Scan2Pdf, SampleScanBecomesOneEqualPage) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfinfo");
    IMGF_REQUIRE_JUDGE("pdftocairo");
    IMGF_REQUIRE_JUDGE("compare");
    const std::filesystem::path scan = testsupport::source_dir() / "data/samples/feyn.tif";
    ASSERT_TRUE(std::filesystem::exists(scan)) << scan;
    testsupport::TempDir dir;
    const std::string pdf = (dir / "feyn.pdf").string();
    const std::string lines = output(std::string(SCAN2PDF_PATH) + " " + scan.string() + " " + pdf);

    std::istringstream in(lines);
    std::string key, pages, bytes, seconds, path;
    in >> key >> pages;
    EXPECT_EQ(key + " " + pages, "pages 1");
    in >> key >> bytes;
    EXPECT_EQ(key, "bytes");
    EXPECT_EQ(bytes, std::to_string(std::filesystem::file_size(pdf)));
    in >> key >> seconds;
    EXPECT_EQ(key, "seconds");
    in >> key >> path;
    EXPECT_EQ(key + " " + path, "pdf " + pdf);

    EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
    const std::string info = output("pdfinfo " + pdf);
    EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
    // 2528 x 3300 pixels at 300 ppi, rounded up to whole points.
    EXPECT_NE(info.find("Page size:       607 x 792 pts"), std::string::npos) << info;

    // One device pixel per scan pixel (pdftocairo; pdftoppm's Splash resamples even at
    // 1:1), cut to the scan: no pixel differs.
    const std::string page = (dir / "page").string();
    ASSERT_EQ(run("pdftocairo -r 300 -mono -png -singlefile " + pdf + " " + page), 0);
    ASSERT_EQ(run("convert " + page + ".png -crop 2528x3300+0+0 +repage " + page + "-cut.png"), 0);
    std::string ae;
    run("compare -metric AE " + scan.string() + " " + page + "-cut.png null: 2>&1", &ae);
    EXPECT_EQ(ae, "0");
}

TEST(Scan2Pdf, RefusesWhatItCannotRead) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "not-a-scan.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    std::string out;
    EXPECT_EQ(run(std::string(SCAN2PDF_PATH) + " " + (dir / "not-a-scan.txt").string() + " " +
                      (dir / "x.pdf").string() + " 2>&1",
                  &out),
              1)
        << out;
    EXPECT_NE(out.find("QE-04: Error opening file or identifying file format."), std::string::npos) << out;
}

}  // namespace
