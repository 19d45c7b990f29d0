// The main job's program on the sample scan, judged by qpdf, pdfinfo, poppler's renderer
// and ImageMagick's compare: one page of the scan's size whose pixels are the scan's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

#include <jpeglib.h>
#include <lcms2.h>

namespace {

using testsupport::run;

std::string output(const std::string& command) {
    std::string out;
    EXPECT_EQ(run(command, &out), 0) << command;
    return out;
}

// ImageMagick's count of the pixels in which two images differ, as it prints it.
std::string differing_pixels(const std::string& a, const std::string& b) {
    std::string ae;
    run("compare -metric AE " + a + " " + b + " null: 2>&1", &ae);
    return ae;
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
    // 2528 x 3300 pixels at 300 ppi, exactly.
    EXPECT_NE(info.find("Page size:       606.72 x 792 pts"), std::string::npos) << info;

    // One device pixel per scan pixel (pdftocairo; pdftoppm's Splash resamples even at
    // 1:1), cut to the scan: no pixel differs.
    const std::string page = (dir / "page").string();
    ASSERT_EQ(run("pdftocairo -r 300 -mono -png -singlefile " + pdf + " " + page), 0);
    ASSERT_EQ(run("convert " + page + ".png -crop 2528x3300+0+0 +repage " + page + "-cut.png"), 0);
    EXPECT_EQ(differing_pixels(scan.string(), page + "-cut.png"), "0");
}

namespace fs = std::filesystem;

std::string scan2pdf(const std::string& args) { return std::string(SCAN2PDF_PATH) + " " + args; }

// The names in a folder.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The sample scans, also from a worktree beside the main tree; empty when absent.
fs::path corpus() {
    fs::path p = testsupport::corpus_dir();
    if (p.empty() && fs::is_directory(testsupport::source_dir() / "../../shared/corpus"))
        p = testsupport::source_dir() / "../../shared/corpus";
    return p;
}

// A scan to turn into a PDF: the sample, or two pages of it for the multi-page cases.
fs::path sample() { return testsupport::source_dir() / "data/samples/feyn.tif"; }

// Every way the input or the output can be bad: the run fails with status 1, says why on
// one line of its own (with the system's reason where a file could not be opened or
// written), and leaves the folder as it was: an earlier PDF untouched, no temporary file.
TEST(Scan2Pdf, BadInputFailsCleanly) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("img2pdf");
    struct Case {
        const char* name;
        // Makes the files in dir and gives the arguments.
        std::function<std::string(const fs::path& dir)> setup;
        const char* says;
    };
    auto bytes_of = [](const fs::path& f) { return testsupport::read_file(f); };
    const Case cases[] = {
        {"missing file", [](const fs::path& d) { return (d / "none.tif").string() + " " + (d / "out.pdf").string(); },
         "none.tif: cannot open: No such file or directory"},
        {"directory", [](const fs::path& d) { return d.string() + " " + (d / "out.pdf").string(); },
         ": cannot open: Is a directory"},
        {"empty file",
         [](const fs::path& d) {
             testsupport::write_file(d / "empty.tif", {});
             return (d / "empty.tif").string() + " " + (d / "out.pdf").string();
         },
         "empty.tif: the file is empty"},
        {"random bytes",
         [](const fs::path& d) {
             std::vector<unsigned char> b(4096);
             unsigned x = 12345;
             for (auto& c : b) c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
             testsupport::write_file(d / "noise.bin", b);
             return (d / "noise.bin").string() + " " + (d / "out.pdf").string();
         },
         "QE-04: Error opening file or identifying file format."},
        {"truncated two-page TIFF",
         [&](const fs::path& d) {
             run("tiffcp " + sample().string() + " " + sample().string() + " " + (d / "two.tif").string());
             auto b = bytes_of(d / "two.tif");
             b.resize(b.size() * 2 / 3);
             testsupport::write_file(d / "cut.tif", b);
             fs::remove(d / "two.tif");
             return (d / "cut.tif").string() + " " + (d / "out.pdf").string();
         },
         "page 2 of 2: readimage: readtifop2 Init Failure: QE-04: QEngReadTifOp: Directory 2 cannot be read"},
        {"first directory past the end",
         [](const fs::path& d) {
             testsupport::write_file(d / "far.tif", {'I', 'I', 42, 0, 0xf0, 0xff, 0, 0, 0, 0, 0, 0});
             return (d / "far.tif").string() + " " + (d / "out.pdf").string();
         },
         "far.tif: page 1 of 1: readimage: "},
        {"bad G4 code words",
         [&](const fs::path& d) {
             auto b = bytes_of(sample());
             for (std::size_t i = 20000; i < 20400 && i < b.size(); ++i) b[i] = 0;
             testsupport::write_file(d / "bad.tif", b);
             return (d / "bad.tif").string() + " " + (d / "out.pdf").string();
         },
         "page 1 of 1: readimage: readtifop2 Processing failure: QE-04: QEngReadTifOp: Data lost in the strip"},
        {"truncated JPEG",
         [](const fs::path& d) {
             auto b = testsupport::read_file(corpus() / "w91frag.jpg");
             b.resize(b.size() * 3 / 5);
             testsupport::write_file(d / "cut.jpg", b);
             return (d / "cut.jpg").string() + " " + (d / "out.pdf").string();
         },
         "cut.jpg: page 1 of 1: data lost: the JPEG ends before its end-of-image marker"},
        {"truncated PNG",
         [](const fs::path& d) {
             auto b = testsupport::read_file(corpus() / "rabi.png");
             b.resize(b.size() * 3 / 5);
             testsupport::write_file(d / "cut.png", b);
             return (d / "cut.png").string() + " " + (d / "out.pdf").string();
         },
         "cut.png: page 1 of 1: readimage: readpng1 Processing failure: QEngReadPng: Error reading file."},
        {"truncated PDF",
         [](const fs::path& d) {
             run("img2pdf " + (corpus() / "w91frag.jpg").string() + " " + (corpus() / "1555.007.jpg").string() +
                 " -o " + (d / "two.pdf").string());
             auto b = testsupport::read_file(d / "two.pdf");
             b.resize(b.size() * 2 / 3);
             testsupport::write_file(d / "cut.pdf", b);
             fs::remove(d / "two.pdf");
             return (d / "cut.pdf").string() + " " + (d / "out.pdf").string();
         },
         "cut.pdf: the PDF cannot be read"},
        {"output in a missing folder",
         [](const fs::path& d) { return sample().string() + " " + (d / "no" / "out.pdf").string(); },
         "out.pdf: cannot write: No such file or directory"},
        {"output under a file",
         [](const fs::path& d) {
             testsupport::write_file(d / "plain", {'x'});
             return sample().string() + " " + (d / "plain" / "out.pdf").string();
         },
         "out.pdf: cannot write: Not a directory"},
        {"output is a folder",
         [](const fs::path& d) {
             fs::create_directory(d / "out.pdf");
             return sample().string() + " " + (d / "out.pdf").string();
         },
         "out.pdf: cannot write: Is a directory"},
        {"output is the scan",
         [](const fs::path& d) {
             fs::copy_file(sample(), d / "scan.tif");
             return (d / "scan.tif").string() + " " + (d / "." / "scan.tif").string();
         },
         "scan.tif: is the scan itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        if (corpus().empty() && (name == "truncated JPEG" || name == "truncated PNG" || name == "truncated PDF")) continue;
        testsupport::TempDir dir;
        const std::string args = c.setup(dir.path());
        // An earlier PDF that must survive the failed run.
        const std::vector<unsigned char> earlier = {'%', 'P', 'D', 'F', '-', 'o', 'l', 'd', '\n'};
        const bool has_earlier = !fs::exists(dir / "out.pdf");
        if (has_earlier) testsupport::write_file(dir / "out.pdf", earlier);
        const std::set<std::string> before = names_in(dir.path());
        std::string out;
        EXPECT_EQ(run(scan2pdf(args) + " 2>&1", &out), 1) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // One message a line: each line is the program's own.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("scan2pdf: ", 0), 0u) << out;
        EXPECT_EQ(names_in(dir.path()), before);
        if (has_earlier) {
            EXPECT_EQ(testsupport::read_file(dir / "out.pdf"), earlier);
        }
    }
}

// Every page of a multi-page TIFF and of a PDF (img2pdf's, qpdf's linearised copy and its
// copy with object streams) in order, each its own size, with a progress line per page
// unless -q; JPEG pages pass through with their scan data unchanged.
TEST(Scan2Pdf, EveryPageInOrderAndJpegPassesThrough) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("img2pdf");
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    IMGF_REQUIRE_JUDGE("pdfinfo");
    if (corpus().empty()) GTEST_SKIP() << "no corpus";
    testsupport::TempDir dir;
    const fs::path c = corpus();
    const std::string jpg = (c / "w91frag.jpg").string();

    // A bilevel and an RGB page in one TIFF, each in its own kind.
    ASSERT_EQ(run("convert " + (c / "1555.007.jpg").string() + " -resize 50% -density 150 -units PixelsPerInch " + (dir / "rgb.tif").string()), 0);
    ASSERT_EQ(run("tiffcp " + sample().string() + " " + (dir / "rgb.tif").string() + " " + (dir / "mixed.tif").string()), 0);
    std::string lines;
    const std::string mixed = (dir / "mixed.pdf").string();
    ASSERT_EQ(run(scan2pdf((dir / "mixed.tif").string() + " " + mixed + " 2>&1 >/dev/null"), &lines), 0) << lines;
    EXPECT_NE(lines.find("scan2pdf: page 1 of 2: 2528 x 3300 pixels, 300 x 300 dpi, CCITT G4 as it is, 104598 bytes"), std::string::npos) << lines;
    EXPECT_NE(lines.find("scan2pdf: page 2 of 2: 472 x 736 pixels, 150 x 150 dpi, Flate, "), std::string::npos) << lines;
    EXPECT_EQ(run("qpdf --check " + mixed + " >/dev/null"), 0);
    const std::string list = output("pdfimages -list " + mixed);
    EXPECT_NE(list.find("2528  3300  gray    1   1  ccitt"), std::string::npos) << list;
    EXPECT_NE(list.find("472   736  icc     3   8  image"), std::string::npos) << list;
    const std::string sizes = output("pdfinfo -f 1 -l 2 " + mixed);
    EXPECT_NE(sizes.find("Page    1 size:  606.72 x 792 pts"), std::string::npos) << sizes;
    EXPECT_NE(sizes.find("Page    2 size:  226.56 x 353.28 pts"), std::string::npos) << sizes;
    std::string quiet;
    ASSERT_EQ(run(scan2pdf("-q " + (dir / "mixed.tif").string() + " " + mixed + " 2>&1 >/dev/null"), &quiet), 0);
    EXPECT_EQ(quiet, "");

    // A JPEG's scan data is the page's, byte for byte; without a resolution, 300 dpi and
    // a line that says so.
    const std::string jpdf = (dir / "w91.pdf").string();
    ASSERT_EQ(run(scan2pdf(jpg + " " + jpdf + " 2>&1 >/dev/null"), &lines), 0) << lines;
    EXPECT_NE(lines.find("page 1 of 1 gives no resolution; taken as 300 dpi"), std::string::npos) << lines;
    EXPECT_NE(output("pdfimages -list " + jpdf).find("844   628  gray    1   8  jpeg"), std::string::npos);
    ASSERT_EQ(run("pdfimages -j " + jpdf + " " + (dir / "x").string()), 0);
    EXPECT_EQ(testsupport::read_file(dir / "x-000.jpg"), testsupport::read_file(jpg));

    // img2pdf's three pages, and qpdf's linearised copy of them.
    const std::string three = (dir / "three.pdf").string();
    ASSERT_EQ(run("img2pdf " + jpg + " " + (c / "lucasta.047.jpg").string() + " " + (c / "1555.007.jpg").string() +
                  " -o " + three),
              0);
    ASSERT_EQ(run("qpdf --linearize " + three + " " + (dir / "lin.pdf").string()), 0);
    ASSERT_EQ(run("qpdf --object-streams=generate " + three + " " + (dir / "objstm.pdf").string()), 0);
    for (const char* name : {"three.pdf", "lin.pdf", "objstm.pdf"}) {
        SCOPED_TRACE(name);
        const std::string out = (dir / (std::string(name) + ".out.pdf")).string();
        lines.clear();
        ASSERT_EQ(run(scan2pdf("-q " + (dir / name).string() + " " + out + " 2>&1"), &lines), 0) << lines;
        EXPECT_NE(lines.find("pages 3\n"), std::string::npos) << lines;
        const std::string got = output("pdfimages -list " + out);
        const auto a = got.find("844   628"), b = got.find("1065  1879"), d = got.find("944  1472");
        EXPECT_TRUE(a != std::string::npos && a < b && b < d && d != std::string::npos) << got;
        // Each page the size of the page it came from: the resolution is where the page
        // placed the image, not a default.
        auto sizes_of = [](const std::string& pdf) {
            std::string all = output("pdfinfo -f 1 -l 3 " + pdf), pages;
            std::istringstream in(all);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("Page ", 0) == 0) pages += line + "\n";
            return pages;
        };
        EXPECT_EQ(sizes_of(out), sizes_of(three));
        EXPECT_EQ(lines.find("taken as 300 dpi"), std::string::npos) << lines;
    }
}

// Each kind of page in the PDF kind that keeps its pixels, in a colour space that shows
// as the scan looks: pdfimages gives back the scan's samples (or, for a JPEG, its coded
// bytes), and poppler's render is within one level of ImageMagick's render of the scan.
TEST(Scan2Pdf, EachPageKindKeepsItsPixelsAndLooks) {
    for (const char* judge : {"convert", "compare", "cjpeg", "qpdf", "pdfimages", "pdftocairo"}) {
        IMGF_REQUIRE_JUDGE(judge);
    }
    if (corpus().empty()) GTEST_SKIP() << "no corpus";
    testsupport::TempDir dir;
    const fs::path c = corpus();
    const std::string grey = (c / "w91frag.jpg").string(), colour = (c / "1555.007.jpg").string();
    auto make = [&](const std::string& command) { ASSERT_EQ(run(command), 0) << command; };
    make("convert " + grey + " " + (dir / "grey.tif").string());
    make("convert " + colour + " -resize 50% " + (dir / "rgb.tif").string());
    make("convert " + colour + " -resize 50% -colorspace CMYK " + (dir / "cmyk.tif").string());
    make("convert " + grey + " -colors 16 -type Palette " + (dir / "palette.tif").string());
    make("convert " + grey + " -depth 16 " + (dir / "grey16.tif").string());
    make("convert " + colour + " -resize 50% " + (dir / "rgb.ppm").string());
    make("cjpeg -progressive -outfile " + (dir / "progressive.jpg").string() + " " + (dir / "rgb.ppm").string());
    struct Case {
        std::string scan;
        const char* listed;  // pdfimages -list: colour space, components, bits, filter
        bool jpeg;           // coded bytes passed through
        bool render;         // judged by its look (CMYK renders differ between the two)
        bool samples = true; // pdfimages gives the samples (an Indexed image comes out mapped)
    };
    const Case cases[] = {
        {(c / "feyn.tif").string(), "gray    1   1  ccitt", false, false},
        {colour, "rgb     3   8  jpeg", true, true},
        {(c / "lucasta.047.jpg").string(), "gray    1   8  jpeg", true, true},
        {grey, "gray    1   8  jpeg", true, true},
        {(dir / "progressive.jpg").string(), "rgb     3   8  jpeg", true, true},
        {(dir / "grey.tif").string(), "icc     1   8  image", false, true},
        {(dir / "rgb.tif").string(), "icc     3   8  image", false, true},
        {(dir / "cmyk.tif").string(), "cmyk    4   8  image", false, false},
        {(dir / "palette.tif").string(), "index   1   8  image", false, true, false},
        {(dir / "grey16.tif").string(), "icc     1  16  image", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scan);
        const std::string pdf = (dir / "page.pdf").string(), x = (dir / "x").string();
        run("rm -f " + x + "-*");
        std::string lines;
        ASSERT_EQ(run(scan2pdf("-q " + k.scan + " " + pdf + " 2>&1"), &lines), 0) << lines;
        EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
        const std::string list = output("pdfimages -list " + pdf);
        EXPECT_NE(list.find(k.listed), std::string::npos) << list;
        if (k.jpeg) {
            ASSERT_EQ(run("pdfimages -j " + pdf + " " + x), 0);
            EXPECT_EQ(testsupport::read_file(x + "-000.jpg"), testsupport::read_file(k.scan));
        } else if (k.samples) {
            ASSERT_EQ(run("pdfimages -tiff " + pdf + " " + x), 0);
            EXPECT_EQ(differing_pixels(k.scan, x + "-000.tif"), "0");
        }
        if (std::string(k.listed).find(" 16 ") != std::string::npos) {
            EXPECT_EQ(output("head -c 8 " + pdf), "%PDF-1.5");
        }
        if (!k.render) continue;
        // One device pixel per scan pixel (pdftocairo; pdftoppm's Splash resamples).
        ASSERT_EQ(run("pdftocairo -r 300 -png -singlefile " + pdf + " " + x + "-page"), 0);
        std::string peak;
        run("convert " + k.scan + " -colorspace sRGB -type TrueColor -depth 8 " + x + "-scan.png && "
            "compare -metric PAE " + x + "-scan.png " + x + "-page.png null: 2>&1", &peak);
        EXPECT_LE(std::stod(peak.substr(0, peak.find(' '))), 257.0) << peak;
    }

    // A 16-bit page after an 8-bit one: the header is raised to the version it needs.
    const std::string both = (dir / "both.tif").string(), pdf = (dir / "both.pdf").string();
    make("tiffcp " + (dir / "grey.tif").string() + " " + (dir / "grey16.tif").string() + " " + both);
    ASSERT_EQ(run(scan2pdf("-q " + both + " " + pdf + " 2>/dev/null >/dev/null")), 0);
    EXPECT_EQ(output("head -c 8 " + pdf), "%PDF-1.5");
    EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
    EXPECT_NE(output("pdfimages -list " + pdf).find("icc     1  16  image"), std::string::npos);
}

// The object numbers of the images pdfimages lists, in page order.
std::vector<int> image_objects(const std::string& pdf) {
    std::istringstream in(output("pdfimages -list " + pdf));
    std::vector<int> objects;
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string field;
        for (int i = 0; i < 11 && f >> field;) ++i;  // page num type width height color comp bpc enc interp object
        if (!field.empty()) objects.push_back(std::stoi(field));
    }
    return objects;
}

// The object a stream's /JBIG2Globals names, 0 when it names none.
int globals_of(const std::string& pdf, int object) {
    const std::string dict = output("qpdf --show-object=" + std::to_string(object) + " " + pdf);
    const auto at = dict.find("/JBIG2Globals ");
    return at == std::string::npos ? 0 : std::stoi(dict.substr(at + 14));
}

// Bilevel pages as JBIG2, all in one section: each page takes the smaller of its symbol
// coding, whose pages name one shared /JBIG2Globals, and one lossless generic region, which
// names none. A page of one text strip tiled over and over codes smaller as symbols, the
// dense scans as generic regions; jbig2dec on the extracted streams and pdfimages give back
// the scan's pixels exactly in lossless mode either way; the lossy matcher's pages are
// smaller still. Other pages keep their kind.
TEST(Scan2Pdf, Jbig2PagesShareOneSectionAndKeepTheirPixels) {
    for (const char* judge : {"tiffcp", "convert", "compare", "qpdf", "pdfimages", "jbig2dec"}) {
        IMGF_REQUIRE_JUDGE(judge);
    }
    if (corpus().empty()) GTEST_SKIP() << "no corpus";
    testsupport::TempDir dir;
    const fs::path c = corpus();
    const std::string strip = (dir / "strip.pbm").string(), tiled = (dir / "tiled.tif").string();
    ASSERT_EQ(run("convert " + (c / "feyn.tif").string() + " -crop 1000x400+300+500 +repage " + strip), 0);
    ASSERT_EQ(run("convert -size 2000x2400 tile:" + strip + " -monochrome -compress group4 -density 300 -units "
                  "PixelsPerInch " + tiled),
              0);
    const std::vector<std::string> scans = {tiled, (c / "pageseg1.tif").string(), (c / "scots-frag.tif").string()};
    const std::vector<bool> symbols = {true, false, false};
    const std::string pages = (dir / "pages.tif").string();
    ASSERT_EQ(run("tiffcp " + scans[0] + " " + scans[1] + " " + scans[2] + " " + pages), 0);
    const std::string pdf = (dir / "lossless.pdf").string(), x = (dir / "x").string();
    std::string lines;
    ASSERT_EQ(run(scan2pdf("--jbig2 " + pages + " " + pdf + " 2>&1 >/dev/null"), &lines), 0) << lines;
    EXPECT_NE(lines.find("page 2 of 3: 2560 x 3300 pixels, 300 x 300 dpi, JBIG2, "), std::string::npos) << lines;
    EXPECT_NE(lines.find("JBIG2 section of 3 pages: "), std::string::npos) << lines;
    EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
    const std::string list = output("pdfimages -list " + pdf);
    const std::vector<int> objects = image_objects(pdf);
    ASSERT_EQ(objects.size(), 3u) << list;
    const int globals = globals_of(pdf, objects[0]);
    ASSERT_GT(globals, 0);
    ASSERT_EQ(run("qpdf --show-object=" + std::to_string(globals) + " --raw-stream-data " + pdf + " > " + x + "-g.jb2"), 0);
    EXPECT_GT(fs::file_size(x + "-g.jb2"), 0u);
    ASSERT_EQ(run("pdfimages -tiff " + pdf + " " + x), 0);
    for (std::size_t i = 0; i < scans.size(); ++i) {
        SCOPED_TRACE(scans[i]);
        EXPECT_EQ(globals_of(pdf, objects[i]), symbols[i] ? globals : 0);
        const std::string page = x + "-" + std::to_string(i);
        ASSERT_EQ(run("qpdf --show-object=" + std::to_string(objects[i]) + " --raw-stream-data " + pdf + " > " + page + ".jb2"), 0);
        const std::string with = symbols[i] ? x + "-g.jb2 " : "";
        ASSERT_EQ(run("jbig2dec -e -t pbm -o " + page + ".pbm " + with + page + ".jb2 2>&1"), 0);
        EXPECT_EQ(differing_pixels(scans[i], page + ".pbm"), "0");
        EXPECT_EQ(differing_pixels(scans[i], x + "-00" + std::to_string(i) + ".tif"), "0");
    }

    // Dense scans alone: every page is a generic region and no page names the globals.
    const std::string dense = (dir / "dense.tif").string(), dense_pdf = (dir / "dense.pdf").string();
    ASSERT_EQ(run("tiffcp " + (c / "feyn.tif").string() + " " + (c / "witten.tif").string() + " " + dense), 0);
    ASSERT_EQ(run(scan2pdf("-q --jbig2 " + dense + " " + dense_pdf + " 2>&1"), &lines), 0) << lines;
    EXPECT_EQ(run("qpdf --check " + dense_pdf + " >/dev/null"), 0);
    const std::vector<int> dense_objects = image_objects(dense_pdf);
    ASSERT_EQ(dense_objects.size(), 2u);
    ASSERT_EQ(run("pdfimages -tiff " + dense_pdf + " " + x + "d"), 0);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(globals_of(dense_pdf, dense_objects[i]), 0);
        EXPECT_EQ(differing_pixels((c / (i == 0 ? "feyn.tif" : "witten.tif")).string(),
                                   x + "d-00" + std::to_string(i) + ".tif"),
                  "0");
    }

    const std::string lossy = (dir / "lossy.pdf").string();
    ASSERT_EQ(run(scan2pdf("-q --jbig2-lossy " + pages + " " + lossy + " 2>&1"), &lines), 0) << lines;
    EXPECT_EQ(run("qpdf --check " + lossy + " >/dev/null"), 0);
    EXPECT_EQ(image_objects(lossy).size(), 3u);
    EXPECT_LT(fs::file_size(lossy), fs::file_size(pdf) * 3 / 4);

    // A colour page between bilevel ones stays Flate; the pages around it are JBIG2.
    ASSERT_EQ(run("convert " + (c / "1555.007.jpg").string() + " -resize 25% " + (dir / "rgb.tif").string()), 0);
    ASSERT_EQ(run("tiffcp " + scans[0] + " " + (dir / "rgb.tif").string() + " " + scans[2] + " " + (dir / "mixed.tif").string()), 0);
    const std::string mixed = (dir / "mixed.pdf").string();
    ASSERT_EQ(run(scan2pdf("-q --jbig2 " + (dir / "mixed.tif").string() + " " + mixed + " 2>&1"), &lines), 0) << lines;
    EXPECT_EQ(run("qpdf --check " + mixed + " >/dev/null"), 0);
    const std::string got = output("pdfimages -list " + mixed);
    const auto a = got.find("gray    1   1  jbig2"), b = got.find("icc     3   8  image"),
               d = got.rfind("gray    1   1  jbig2");
    EXPECT_TRUE(a != std::string::npos && a < b && b < d && b != std::string::npos) << got;
    ASSERT_EQ(run("pdfimages -tiff " + mixed + " " + x + "m"), 0);
    EXPECT_EQ(differing_pixels(scans[2], x + "m-002.tif"), "0");
}

// A TIFF page whose one strip is the whole page's Group 4 stream goes in as it is (its
// bytes are the image stream's), for white-is-zero and black-is-zero pages alike, and
// renders as the scan; a page of many strips is coded again, equally exact.
TEST(Scan2Pdf, WholePageG4StripsPassThrough) {
    for (const char* judge : {"tiffcp", "tiffdump", "convert", "compare", "qpdf", "pdftocairo"}) {
        IMGF_REQUIRE_JUDGE(judge);
    }
    if (corpus().empty()) GTEST_SKIP() << "no corpus";
    testsupport::TempDir dir;
    const fs::path c = corpus();
    const std::string strips = (dir / "strips.tif").string();
    ASSERT_EQ(run("tiffcp -c g4 -r 64 " + (c / "feyn.tif").string() + " " + strips), 0);
    struct Case {
        std::string scan;
        int dpi;
        bool as_it_is;
    };
    const Case cases[] = {{(c / "feyn.tif").string(), 300, true},
                          {(c / "witten.tif").string(), 1200, true},
                          {strips, 300, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scan);
        const std::string pdf = (dir / "page.pdf").string(), x = (dir / "x").string();
        std::string lines;
        ASSERT_EQ(run(scan2pdf(k.scan + " " + pdf + " 2>&1 >/dev/null"), &lines), 0) << lines;
        EXPECT_EQ(lines.find("CCITT G4 as it is") != std::string::npos, k.as_it_is) << lines;
        EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
        const std::vector<int> objects = image_objects(pdf);
        ASSERT_EQ(objects.size(), 1u);
        if (k.as_it_is) {
            // The strip's offset and bytes as tiffdump gives them ("... LONG (4) 1<8>").
            auto value = [&](const char* tag) {
                const std::string dump = output("tiffdump " + k.scan + " | grep " + tag);
                return std::stoll(dump.substr(dump.find('<') + 1));
            };
            const long long at = value("StripOffsets"), bytes = value("StripByteCounts");
            ASSERT_EQ(run("tail -c +" + std::to_string(at + 1) + " " + k.scan + " | head -c " + std::to_string(bytes) +
                          " > " + x + ".strip"), 0);
            ASSERT_EQ(run("qpdf --show-object=" + std::to_string(objects[0]) + " --raw-stream-data " + pdf + " > " + x +
                          ".stream"), 0);
            EXPECT_EQ(testsupport::read_file(x + ".stream"), testsupport::read_file(x + ".strip"));
        }
        ASSERT_EQ(run("pdftocairo -r " + std::to_string(k.dpi) + " -mono -png -singlefile " + pdf + " " + x), 0);
        ASSERT_EQ(run("convert " + x + ".png -crop " + output("identify -format %wx%h " + k.scan) + "+0+0 +repage " + x +
                      "-cut.png"), 0);
        EXPECT_EQ(differing_pixels(k.scan, x + "-cut.png"), "0");
    }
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

    // A format the table knows but no reader of this build takes is named.
    // A JPEG 2000 signature: the table names readjp2, which this build does not register.
    const fs::path jp2 = dir / "page.jp2";
    testsupport::write_file(jp2, {0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n', 0, 0, 0, 20});
    EXPECT_EQ(run(scan2pdf(jp2.string() + " " + (dir / "x.pdf").string() + " 2>&1"), &out), 1);
    EXPECT_NE(out.find("a jp2 file, which no reader of this build takes"), std::string::npos) << out;
}

// Whether Little CMS makes a transform from an ICC profile to sRGB, as a viewer must.
bool converts_to_srgb(const std::vector<unsigned char>& icc) {
    cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    if (p == nullptr) return false;
    const cmsColorSpaceSignature space = cmsGetColorSpace(p);
    const cmsUInt32Number format = space == cmsSigGrayData ? TYPE_GRAY_8 : space == cmsSigCmykData ? TYPE_CMYK_8 : TYPE_RGB_8;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(p, format, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    if (t != nullptr) cmsDeleteTransform(t);
    cmsCloseProfile(srgb);
    cmsCloseProfile(p);
    return t != nullptr;
}

// An RGB profile too big for one JPEG segment (a JPEG file carries it in several APP2
// segments): sRGB's primaries and white with a gamma of 2.2 as three tables of 24000
// entries, each its own curve so that none is a link to another.
bool write_big_profile(const fs::path& out) {
    cmsToneCurve* curves[3] = {};
    std::vector<cmsUInt16Number> table(24000);
    for (int c = 0; c < 3; ++c) {
        for (std::size_t k = 0; k < table.size(); ++k)
            table[k] = static_cast<cmsUInt16Number>(65535.0 * std::pow(double(k) / double(table.size() - 1), 2.2) + 0.5);
        curves[c] = cmsBuildTabulatedToneCurve16(nullptr, cmsUInt32Number(table.size()), table.data());
    }
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    bool ok = profile != nullptr && cmsSaveProfileToFile(profile, out.c_str());
    if (profile != nullptr) cmsCloseProfile(profile);
    for (cmsToneCurve* c : curves) cmsFreeToneCurve(c);
    return ok && fs::file_size(out) > 2 * 65519;
}

// A YCCK JPEG as Adobe's applications write it: the CMYK samples inverted (0 for full ink)
// before libjpeg takes them through its YCC transform, its APP14 marker saying so
// (transform 2). No common tool writes one; libjpeg does when asked.
bool write_ycck_jpeg(const fs::path& cmyk_samples, unsigned width, unsigned height, const fs::path& out) {
    std::vector<unsigned char> px = testsupport::read_file(cmyk_samples);
    if (px.size() != std::size_t{width} * height * 4) return false;
    for (auto& v : px) v = static_cast<unsigned char>(255 - v);
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) return false;
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCCK);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = px.data() + std::size_t{c.next_scanline} * width * 4;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return std::fclose(f) == 0;
}

// The files a user hands the job, made here from the sample scans as ImageMagick, Pillow
// and img2pdf write them: for each, qpdf --check is clean, pdfimages -list names the filter
// and colour space expected, pdfimages gives back the scan's samples (AE 0) for every
// lossless page and the JPEG's bytes for every JPEG page, and the page renders as the scan:
// poppler's cairo render at one pixel a pixel against ImageMagick's render of the scan
// through the same profile, within one level (mean, and no more than 1 % of pixels beyond
// it); poppler's Splash render (pdftoppm), which smooths images even at 1:1, likewise
// against its render of that reference. CMYK has no profile here: its reference is
// poppler's render of img2pdf's PDF of the file.
TEST(Scan2Pdf, EveryKindOfFileAsTheUserHandsIt) {
    for (const char* judge : {"convert", "compare", "qpdf", "pdfimages", "pdftocairo", "pdftoppm", "img2pdf", "pngcheck", "gs"}) {
        IMGF_REQUIRE_JUDGE(judge);
    }
    if (corpus().empty()) GTEST_SKIP() << "no corpus";
    const std::string a98 = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
    const std::string srgb = "/usr/share/color/icc/sRGB.icc";
    ASSERT_TRUE(fs::exists(a98) && fs::exists(srgb)) << "icc-profiles-free is missing";
    testsupport::TempDir dir;
    const fs::path c = corpus();
    auto make = [&](const std::string& command) { ASSERT_EQ(run("cd " + dir.path().string() + " && " + command), 0) << command; };
    const std::string colour = (c / "1555.007.jpg").string();
    make("convert " + colour + " -resize 25% rgb.ppm");
    make("convert rgb.ppm im.png");  // gAMA 0.45455 and sRGB's cHRM
    make("convert rgb.ppm -define png:exclude-chunk=sRGB,gAMA,cHRM untagged.png");
    make("convert rgb.ppm -define png:exclude-chunk=sRGB,cHRM -set gamma 0.6 gamma06.png");
    make("convert rgb.ppm -define png:exclude-chunk=sRGB,cHRM -set gamma 1.0 linear.png");
    make("convert rgb.ppm -colorspace Gray -define png:exclude-chunk=sRGB,cHRM,bKGD -set gamma 0.6 grey-gamma06.png");
    make("convert rgb.ppm -colors 64 -define png:color-type=3 palette-gama.png");
    make("convert rgb.ppm -colorspace Gray -depth 16 grey16.png");
    make("convert rgb.ppm -depth 16 -compress zip rgb16.tif");
    make("convert rgb.ppm -profile " + a98 + " a98.tif");
    make("convert rgb.ppm -profile " + a98 + " a98.jpg");
    make("convert rgb.ppm -colorspace CMYK cmyk-adobe.jpg");
    // Pillow's files: untagged RGB, grey and palette, one with iCCP, one with an sRGB
    // chunk put in after IHDR; and the CMYK JPEG without Adobe's marker (plain CMYK).
    const std::string script = R"(
import struct, sys, zlib
from PIL import Image
im = Image.open('rgb.ppm')
im.save('pil.png'); im.convert('L').save('pil-grey.png'); im.convert('P').save('pil-palette.png')
im.save('pil-iccp.png', icc_profile=open(sys.argv[1], 'rb').read())
# A TIFF whose profile is a header with no tags: no viewer can convert from it.
bad = bytearray(open(sys.argv[1], 'rb').read()[:132]) + bytes(4)
bad[0:4] = struct.pack('>I', len(bad))
im.save('bad-icc.tif', icc_profile=bytes(bad))
b = open('pil.png', 'rb').read()
chunk = b'sRGB' + b'\x00'
srgb = struct.pack('>I', 1) + chunk + struct.pack('>I', zlib.crc32(chunk))
open('pil-srgb.png', 'wb').write(b[:33] + srgb + b[33:])
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
# gAMA 1/2.2 with Adobe RGB's primaries and D65: its own space, not sRGB.
chrm = chunk(b'cHRM', struct.pack('>8I', 31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000))
open('adobe-chrm.png', 'wb').write(b[:33] + chunk(b'gAMA', struct.pack('>I', 45455)) + chrm + b[33:])
b = open('cmyk-adobe.jpg', 'rb').read(); i = 2; out = b[:2]
while b[i] == 0xFF and b[i + 1] != 0xDA:
    n = b[i + 2] << 8 | b[i + 3]
    if not (b[i + 1] == 0xEE and b[i + 4:i + 9] == b'Adobe'): out += b[i:i + 2 + n]
    i += 2 + n
open('cmyk-plain.jpg', 'wb').write(out + b[i:])
)";
    testsupport::write_file(dir / "make.py", std::vector<unsigned char>(script.begin(), script.end()));
    make(testsupport::python() + " make.py " + a98);
    make("convert rgb.ppm -colorspace CMYK -depth 8 cmyk:ycck.cmyk");
    ASSERT_TRUE(write_ycck_jpeg(dir / "ycck.cmyk", 236, 368, dir / "ycck.jpg"));
    ASSERT_TRUE(write_big_profile(dir / "big.icc"));
    make("convert rgb.ppm -profile big.icc big-profile.jpg");
    // img2pdf's PDF of JPEG pages and a Group 4 page, and qpdf's copy with object streams.
    make("img2pdf " + (c / "w91frag.jpg").string() + " " + colour + " " + (c / "feyn.tif").string() +
         " cmyk-adobe.jpg -o jpegs.pdf");
    make("qpdf --object-streams=generate jpegs.pdf jpegs-objstm.pdf");
    make("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -o jpegs-gs.pdf jpegs.pdf");
    for (const char* png : {"im.png", "untagged.png", "pil-srgb.png", "pil-iccp.png", "gamma06.png", "adobe-chrm.png"}) {
        std::string check;
        run("pngcheck " + (dir / png).string(), &check);
        EXPECT_NE(check.find("OK"), std::string::npos) << check;
    }

    enum Kind { lossless, jpeg, cmyk };
    struct Case {
        const char* scan;
        const char* listed;  // pdfimages -list: colour space, components, bits, filter
        Kind kind;
        // ImageMagick's render of the scan as sRGB (empty: none, the kind's own judge).
        std::string reference;
        const char* decode_parms = nullptr;  // a text the image's dictionary must hold
        std::string profile = {};            // the scan's own profile, when not Adobe's
    };
    const std::string to_srgb = " -colorspace sRGB -type TrueColor -depth 8 ";
    const std::string via_profile = " -profile " + srgb + " -type TrueColor -depth 8 ";
    const Case cases[] = {
        {"im.png", "icc     3   8  image", lossless, to_srgb, "/Predictor 15"},
        {"untagged.png", "icc     3   8  image", lossless, to_srgb},
        {"pil.png", "icc     3   8  image", lossless, to_srgb},
        {"pil-srgb.png", "icc     3   8  image", lossless, to_srgb},
        {"pil-grey.png", "icc     1   8  image", lossless, to_srgb},
        {"pil-iccp.png", "icc     3   8  image", lossless, via_profile},
        {"pil-palette.png", "index   1   8  image", lossless, to_srgb},
        {"rabi.png", "gray    1   1  image", lossless, to_srgb},
        {"palette-gama.png", "index   1   8  image", lossless, to_srgb},
        {"grey16.png", "icc     1  16  image", lossless, to_srgb, "/BitsPerComponent 16"},
        // gAMA 0.6: samples are linear light to the power 1/0.6; -gamma 0.6 undoes it.
        {"gamma06.png", "icc     3   8  image", lossless, " -gamma 0.6 -set colorspace RGB -colorspace sRGB -depth 8 "},
        {"linear.png", "icc     3   8  image", lossless, " -set colorspace RGB -colorspace sRGB -depth 8 "},
        {"grey-gamma06.png", "icc     1   8  image", lossless, " -gamma 0.6 -set colorspace RGB -colorspace sRGB -type TrueColor -depth 8 "},
        // cHRM of Adobe RGB's primaries: rendered as through Adobe's profile.
        {"adobe-chrm.png", "icc     3   8  image", lossless, " -profile " + a98 + via_profile},
        {"rgb16.tif", "icc     3  16  image", lossless, to_srgb, "/FlateDecode"},
        {"a98.tif", "icc     3   8  image", lossless, via_profile},
        {"bad-icc.tif", "icc     3   8  image", lossless, to_srgb},
        {"a98.jpg", "icc     3   8  jpeg", jpeg, via_profile},
        // The profile of three APP2 segments, joined in their order.
        {"big-profile.jpg", "icc     3   8  jpeg", jpeg, via_profile, nullptr, (dir / "big.icc").string()},
        {"cmyk-adobe.jpg", "cmyk    4   8  jpeg", cmyk, "", "/Decode [ 1"},
        {"cmyk-plain.jpg", "cmyk    4   8  jpeg", cmyk, ""},
        {"ycck.jpg", "cmyk    4   8  jpeg", cmyk, "", "/Decode [ 1"},
    };
    // The rendered pages' difference: its mean and the share of pixels beyond one level.
    auto difference = [&](const std::string& a, const std::string& b) {
        const std::string d = (dir / "d.png").string();
        EXPECT_EQ(run("convert " + a + " " + b + " -compose difference -composite -separate -evaluate-sequence max " + d), 0);
        std::string mean, beyond;
        run("convert " + d + " -format '%[fx:mean*255]' info:", &mean);
        run("convert " + d + " -threshold 0.588% -format '%[fx:mean]' info:", &beyond);
        return std::make_pair(std::stod(mean), std::stod(beyond));
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scan);
        const std::string scan = fs::exists(dir / k.scan) ? (dir / k.scan).string() : (c / k.scan).string();
        const std::string pdf = (dir / k.scan).string() + ".pdf", x = (dir / "x").string();
        run("rm -f " + x + "-*");
        std::string lines;
        ASSERT_EQ(run(scan2pdf("-q " + scan + " " + pdf + " 2>&1"), &lines), 0) << lines;
        EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
        const std::string list = output("pdfimages -list " + pdf);
        EXPECT_NE(list.find(k.listed), std::string::npos) << list;
        const std::vector<int> objects = image_objects(pdf);
        ASSERT_EQ(objects.size(), 1u) << list;
        if (k.decode_parms != nullptr) {
            EXPECT_NE(output("qpdf --show-object=" + std::to_string(objects[0]) + " " + pdf).find(k.decode_parms),
                      std::string::npos);
        }
        if (k.kind == lossless && (std::string(k.listed).rfind("index", 0) == 0 || std::string(k.listed).rfind("gray ", 0) == 0)) {
            // pdfimages maps the indices through the palette and gives device grey as
            // they stand.
            ASSERT_EQ(run("pdfimages -png " + pdf + " " + x), 0);
            EXPECT_EQ(differing_pixels(scan, x + "-000.png"), "0");
        } else if (k.kind == lossless) {
            // The stream's samples as qpdf decodes them (pdfimages would convert them
            // through the profile): ImageMagick's samples of the scan, 16-bit ones
            // most significant byte first as PDF holds them (named sRGB, so that
            // ImageMagick gives linear samples as they stand).
            const bool grey = std::string(k.listed).find(" 1 ") != std::string::npos;
            const std::string depth = std::string(k.listed).find(" 16 ") != std::string::npos ? "16" : "8";
            ASSERT_EQ(run("qpdf --show-object=" + std::to_string(objects[0]) + " --filtered-stream-data " + pdf + " > " +
                          x + "-samples"), 0);
            ASSERT_EQ(run("convert " + scan + " -set colorspace sRGB -endian MSB -depth " + depth + (grey ? " gray:" : " rgb:") + x + "-want"), 0);
            EXPECT_EQ(testsupport::read_file(x + "-samples"), testsupport::read_file(x + "-want"));
            // pdfimages writes 8 bits a sample in sRGB: an 8-bit sRGB page comes back as
            // it stands.
            if (k.reference == to_srgb && depth == "8") {
                ASSERT_EQ(run("pdfimages -png " + pdf + " " + x), 0);
                EXPECT_EQ(differing_pixels(scan, x + "-000.png"), "0");
            }
        } else {
            ASSERT_EQ(run("pdfimages -j " + pdf + " " + x), 0);
            EXPECT_EQ(testsupport::read_file(x + "-000.jpg"), testsupport::read_file(scan));
        }
        // Every page's profile is one Little CMS converts from; the scan's own is the
        // page's, byte for byte.
        const std::string dict = output("qpdf --show-object=" + std::to_string(objects[0]) + " " + pdf);
        const auto at = dict.find("/ICCBased ");
        if (k.reference == via_profile) {
            ASSERT_NE(at, std::string::npos) << dict;
        }
        if (at != std::string::npos) {
            ASSERT_EQ(run("qpdf --show-object=" + std::to_string(std::stoi(dict.substr(at + 10))) +
                          " --filtered-stream-data " + pdf + " > " + x + "-icc"), 0);
            const std::vector<unsigned char> icc = testsupport::read_file(x + "-icc");
            EXPECT_TRUE(converts_to_srgb(icc));
            if (k.reference == via_profile) {
                EXPECT_EQ(icc, testsupport::read_file(k.profile.empty() ? a98 : k.profile));
            }
        }
        const std::string page = x + "-page", want = x + "-want.png";
        ASSERT_EQ(run("pdftocairo -r 300 -png -singlefile " + pdf + " " + page), 0);
        if (k.kind == cmyk) {
            make("img2pdf " + scan + " -o " + x + "-theirs.pdf");
            ASSERT_EQ(run("pdftocairo -scale-to-x 236 -scale-to-y 368 -png -singlefile " + x + "-theirs.pdf " + x + "-want"), 0);
        } else {
            ASSERT_EQ(run("convert " + scan + k.reference + want), 0);
        }
        const auto [mean, beyond] = difference(page + ".png", want);
        EXPECT_LE(mean, 1.0);
        EXPECT_LE(beyond, 0.01);
        // Splash smooths every image, so its render is set beside its render, on the same
        // grid, of the reference as img2pdf puts it in a PDF (plain device RGB); a page in
        // the scan's own profile beside img2pdf's PDF of the scan, which carries that
        // profile too (Splash converts through a profile a level or so apart from cairo
        // and ImageMagick). img2pdf ignores gAMA, so a page of a gamma's profile is
        // judged by its mean level.
        const std::string size = output("identify -format '-scale-to-x %w -scale-to-y %h' " + scan);
        ASSERT_EQ(run("pdftoppm " + size + " -png -singlefile " + pdf + " " + x + "-splash"), 0);
        if (k.reference == to_srgb || k.reference == via_profile || k.kind == cmyk) {
            if (k.kind != cmyk) make("img2pdf " + (k.reference == to_srgb ? want : scan) + " -o " + x + "-theirs.pdf");
            ASSERT_EQ(run("pdftoppm " + size + " -png -singlefile " + x + "-theirs.pdf " + x + "-splash-want"), 0);
            const auto [splash_mean, splash_beyond] = difference(x + "-splash.png", x + "-splash-want.png");
            EXPECT_LE(splash_mean, 1.0);
            EXPECT_LE(splash_beyond, 0.01);
        } else {
            auto mean_level = [&](const std::string& image) {
                return std::stod(output("convert " + image + " -colorspace sRGB -format '%[fx:mean*255]' info:"));
            };
            EXPECT_NEAR(mean_level(x + "-splash.png"), mean_level(want), 1.5);
        }
    }

    // A PDF's whole-page Group 4 images are copied as they are too, with their /BlackIs1
    // and /Decode: img2pdf's page, pikepdf's copy of it with /Decode [1 0] (a negative),
    // and one with /BlackIs1 true and /Decode [1 0] as well (the two undo each other).
    {
        const std::string feyn = (c / "feyn.tif").string();
        make("img2pdf " + feyn + " -o g4.pdf");
        const std::string edit = R"(import pikepdf, sys
pdf = pikepdf.open('g4.pdf')
image = list(pdf.pages[0].images.values())[0]
image.Decode = pikepdf.Array([1, 0])
pdf.save('g4-negative.pdf')
parms = image.DecodeParms[0] if isinstance(image.DecodeParms, pikepdf.Array) else image.DecodeParms
parms.BlackIs1 = True
pdf.save('g4-both.pdf')
)";
        testsupport::write_file(dir / "edit.py", std::vector<unsigned char>(edit.begin(), edit.end()));
        make(testsupport::python() + " edit.py");
        make("convert " + feyn + " -negate negative.pbm");
        const std::string raw = (dir / "g4.raw").string();
        ASSERT_EQ(run("qpdf --show-object=" + std::to_string(image_objects((dir / "g4.pdf").string())[0]) +
                      " --raw-stream-data " + (dir / "g4.pdf").string() + " > " + raw), 0);
        for (const auto& [name, want] : {std::pair<std::string, std::string>{"g4.pdf", feyn},
                                         {"g4-negative.pdf", (dir / "negative.pbm").string()},
                                         {"g4-both.pdf", feyn}}) {
            SCOPED_TRACE(name);
            const std::string in = (dir / name).string(), out = in + ".out.pdf", x = (dir / "g").string();
            std::string lines;
            ASSERT_EQ(run(scan2pdf(in + " " + out + " 2>&1 >/dev/null"), &lines), 0) << lines;
            EXPECT_NE(lines.find("CCITT G4 as it is, 104598 bytes"), std::string::npos) << lines;
            EXPECT_EQ(run("qpdf --check " + out + " >/dev/null"), 0);
            ASSERT_EQ(run("qpdf --show-object=" + std::to_string(image_objects(out)[0]) + " --raw-stream-data " + out +
                          " > " + x + ".raw"), 0);
            EXPECT_EQ(testsupport::read_file(x + ".raw"), testsupport::read_file(raw));
            ASSERT_EQ(run("pdftocairo -r 300 -mono -png -singlefile " + out + " " + x), 0);
            ASSERT_EQ(run("convert " + x + ".png -crop 2528x3300+0+0 +repage " + x + "-cut.png"), 0);
            EXPECT_EQ(differing_pixels(want, x + "-cut.png"), "0");
        }
    }

    // A PNG's image data are the page's as they stand: its IDAT chunks are the stream.
    for (const char* png : {"pil.png", "im.png", "pil-palette.png"}) {
        SCOPED_TRACE(png);
        const std::string pdf = (dir / png).string() + ".pdf", stream = (dir / "stream").string();
        const std::vector<int> objects = image_objects(pdf);
        ASSERT_EQ(objects.size(), 1u);
        ASSERT_EQ(run("qpdf --show-object=" + std::to_string(objects[0]) + " --raw-stream-data " + pdf + " > " + stream), 0);
        const std::string idat = R"(import struct, sys
b = open(sys.argv[1], 'rb').read(); i = 8; out = b''
while i < len(b):
    n, kind = struct.unpack('>I4s', b[i:i + 8])
    if kind == b'IDAT': out += b[i + 8:i + 8 + n]
    i += 12 + n
open(sys.argv[2], 'wb').write(out)
)";
        testsupport::write_file(dir / "idat.py", std::vector<unsigned char>(idat.begin(), idat.end()));
        ASSERT_EQ(run(testsupport::python() + " " + (dir / "idat.py").string() + " " + (dir / png).string() + " " + stream + ".want"), 0);
        EXPECT_EQ(testsupport::read_file(stream), testsupport::read_file(stream + ".want"));
    }

    // A 16-bit page is Flate coded: the PDF comes to about the deflate TIFF's bytes.
    EXPECT_LE(fs::file_size(dir / "rgb16.tif.pdf"), fs::file_size(dir / "rgb16.tif") * 105 / 100);

    // A PDF's JPEG pages are copied as they are, each with its colour space and /Decode,
    // in order and beside the Group 4 page, from img2pdf's file, qpdf's copy with object
    // streams and Ghostscript's rewrite alike; each page renders as img2pdf's page.
    for (const char* name : {"jpegs.pdf", "jpegs-objstm.pdf", "jpegs-gs.pdf"}) {
        SCOPED_TRACE(name);
        const std::string in = (dir / name).string(), out = in + ".out.pdf", x = (dir / "p").string(),
                          src = (dir / "src").string();
        run("rm -f " + x + "-* " + src + "-*");
        std::string lines;
        ASSERT_EQ(run(scan2pdf(in + " " + out + " 2>&1 >/dev/null"), &lines), 0) << lines;
        EXPECT_NE(lines.find("page 2 of 4: 944 x 1472 pixels, 96 x 96 dpi, JPEG as it is (DCT)"), std::string::npos) << lines;
        EXPECT_EQ(run("qpdf --check " + out + " >/dev/null"), 0);
        const std::string list = output("pdfimages -list " + out);
        const auto a = list.find("gray    1   8  jpeg"), b = list.find("rgb     3   8  jpeg"),
                   g4 = list.find("gray    1   1  ccitt"), d = list.find("cmyk    4   8  jpeg");
        EXPECT_TRUE(a != std::string::npos && a < b && b < g4 && g4 < d && d != std::string::npos) << list;
        ASSERT_EQ(run("pdfimages -j " + in + " " + src), 0);
        ASSERT_EQ(run("pdfimages -j " + out + " " + x), 0);
        for (const char* n : {"000", "001", "003"})
            EXPECT_EQ(testsupport::read_file(x + "-" + n + ".jpg"), testsupport::read_file(src + "-" + n + ".jpg")) << n;
        const std::vector<int> objects = image_objects(out);
        ASSERT_EQ(objects.size(), 4u);
        EXPECT_NE(output("qpdf --show-object=" + std::to_string(objects[3]) + " " + out).find("/Decode [ 1"),
                  std::string::npos);
        // Rendered beside img2pdf's pages (Ghostscript draws its images with a CTM of its
        // own rounding).
        ASSERT_EQ(run("pdftocairo -r 50 -png " + (dir / "jpegs.pdf").string() + " " + src + "-r"), 0);
        ASSERT_EQ(run("pdftocairo -r 50 -png " + out + " " + x + "-r"), 0);
        for (const char* n : {"1", "2", "3", "4"})
            EXPECT_EQ(differing_pixels(src + "-r-" + n + ".png", x + "-r-" + n + ".png"), "0") << n;
        // The whole file comes to the source's bytes, not a recoding's.
        EXPECT_LE(fs::file_size(out), fs::file_size(dir / "jpegs.pdf") * 105 / 100);
    }
}

}  // namespace
