// readtifql: plain pages that tiffcp wrote from the sample scans (G3 1-D and 2-D, G4,
// deflate, none, FillOrder 2, WhiteIsZero and BlackIsZero) and colour pages equal Pillow's
// reading; toolkit pages of cjpeg strips equal djpeg's; chunking and the init errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "io_runner.h"
#include "qeng_tiff7.h"
#include "qeng_tiffql.h"
#include "testsupport.h"

namespace {

using iotest::entry;
using iotest::operator+;
using iotest::read_all;
using iotest::ReadResult;
using testsupport::run;

class ReadTifQL : public optest::EngineTest {
protected:
    testsupport::TempDir dir;
    std::string path(const std::string& name) { return (dir / name).string(); }

    ReadResult read(const std::string& file, int page = -1) {
        static int page_value;
        page_value = page;
        iotest::Words args = entry("filename:s", {file.c_str()});
        if (page >= 0) args = args + entry("page:i", {&page_value});
        return read_all("readtifql", args);
    }

    // Pillow's reading of a TIFF page, as packed bits (1-bit, 1 = white) or 8-bit samples.
    std::vector<unsigned char> pillow(const std::string& file) {
        const std::string out = path("pillow.bin");
        const std::string script =
            "import sys, numpy as np\nfrom PIL import Image\n"
            "im = Image.open(sys.argv[1])\n"
            "a = np.array(im)\n"
            "if im.mode == '1': a = np.packbits(a.astype(np.uint8), axis=1)\n"
            "a.astype(np.uint8).tofile(sys.argv[2])\n";
        const auto py = dir / "pillow.py";
        testsupport::write_file(py, std::vector<unsigned char>(script.begin(), script.end()));
        EXPECT_EQ(run(testsupport::python() + " '" + py.string() + "' '" + file + "' '" + out + "'"), 0);
        return testsupport::read_file(out);
    }
};

struct PlainCase {
    const char* what;
    const char* scan;
    const char* options;
};
const PlainCase plain_cases[] = {
    {"G3 1-D", "feyn.tif", "-c g3 -r 64"},
    {"G3 2-D", "feyn.tif", "-c g3:2d -r 100"},
    {"G4", "feyn.tif", "-c g4"},
    {"deflate", "feyn.tif", "-c zip -r 25"},
    {"none", "feyn.tif", "-c none -r 33"},
    {"FillOrder 2", "feyn.tif", "-c g4 -f lsb2msb -r 128"},
    {"BlackIsZero G4", "witten.tif", "-c g4 -r 200"},
    {"BlackIsZero none", "witten.tif", "-c none"},
};

TEST_F(ReadTifQL, PlainPagesOfTheScansEqualPillow) {
    const char* given = std::getenv("IMGF_CORPUS");
    const auto corpus = given != nullptr ? std::filesystem::path(given) : testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    for (const char* tool : {"tiffcp", "tiffcrop", "tiffset"}) IMGF_REQUIRE_JUDGE(tool);
    for (const auto& c : plain_cases) {
        SCOPED_TRACE(c.what);
        // A part of the scan keeps the test quick under the sanitizers.
        const std::string part = path("part.tif"), page = path("page.tif");
        ASSERT_EQ(run("tiffcrop -U px -z 300,500,1323,1299 '" + (corpus / c.scan).string() + "' '" + part + "'"), 0);
        ASSERT_EQ(run(std::string("tiffcp ") + c.options + " '" + part + "' '" + page + "'"), 0);
        ASSERT_EQ(run("tiffset -s 297 0 1 '" + page + "'"), 0);
        const ReadResult r = read(page);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.dims[0], 1024u);
        EXPECT_EQ(r.header.dims[1], 800u);
        EXPECT_EQ(r.header.bitsPerSample[0], 1u);
        EXPECT_EQ(r.bytes, pillow(page));
        for (const auto& ch : r.chunks) EXPECT_LE(ch.lines, 10);
    }
}

TEST_F(ReadTifQL, ColourPagesEqualPillow) {
    for (const char* tool : {"tiffcp", "tiffset", "convert"}) IMGF_REQUIRE_JUDGE(tool);
    const std::string src = path("rgb.tif"), page = path("page.tif");
    ASSERT_EQ(run("convert -size 123x45 plasma:fractal -seed 9 -depth 8 -compress none '" + src + "'"), 0);
    for (const char* options : {"-c none -r 7", "-c zip -r 16"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(run(std::string("tiffcp ") + options + " '" + src + "' '" + page + "'"), 0);
        ASSERT_EQ(run("tiffset -s 297 0 1 '" + page + "'"), 0);
        const ReadResult r = read(page);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.header.imageParts, 3u);
        EXPECT_EQ(r.bytes, pillow(page));
    }
}

// A page of the toolkit: strips of cjpeg, against djpeg's decoding of each strip.
TEST_F(ReadTifQL, JpegStripsEqualDjpeg) {
    for (const char* tool : {"cjpeg", "djpeg", "convert"}) IMGF_REQUIRE_JUDGE(tool);
    const unsigned width = 96, height = 40, rows = 16;
    const std::string ppm = path("src.ppm");
    ASSERT_EQ(run("convert -size 96x40 plasma:fractal -seed 4 -depth 8 '" + ppm + "'"), 0);
    std::vector<std::vector<unsigned char>> strips;
    std::vector<unsigned char> expect;
    for (unsigned y = 0; y < height; y += rows) {
        const unsigned h = std::min(rows, height - y);
        const std::string part = path("p.ppm"), jpg = path("p.jpg"), back = path("b.ppm");
        ASSERT_EQ(run("convert '" + ppm + "' -crop " + std::to_string(width) + "x" + std::to_string(h) + "+0+" +
                      std::to_string(y) + " +repage '" + part + "'"),
                  0);
        ASSERT_EQ(run("cjpeg -quality 80 '" + part + "' > '" + jpg + "'"), 0);
        // The jpeg operation upsamples chroma plainly unless asked for fancy upsampling.
        ASSERT_EQ(run("djpeg -nosmooth -pnm '" + jpg + "' > '" + back + "'"), 0);
        strips.push_back(testsupport::read_file(jpg));
        const auto pnm = testsupport::read_file(back);
        expect.insert(expect.end(), pnm.end() - long(width * h * 3), pnm.end());
    }
    const std::string page = path("jpeg.tif");
    {
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
        TIFF7Ifd* ifd = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, ifd);
        TIFF7SetShortValueByTag(f, ifd, 256, std::uint16_t(width));
        TIFF7SetShortValueByTag(f, ifd, 257, std::uint16_t(height));
        const std::uint16_t bits[3] = {8, 8, 8};
        TIFF7SetTagValues(f, ifd, 258, 3, bits, TIFF7_SHORT);
        TIFF7SetShortValueByTag(f, ifd, 259, 7);
        TIFF7SetShortValueByTag(f, ifd, 262, 2);
        TIFF7SetShortValueByTag(f, ifd, 277, 3);
        const std::uint16_t pn[2] = {0, 1};
        TIFF7SetTagValues(f, ifd, 297, 2, pn, TIFF7_SHORT);
        TIFF7StripWriter* w = TIFF7StartWriteStripData(f, ifd);
        for (std::size_t i = 0; i < strips.size(); ++i) {
            f->io->seek(f->io, 0, 2, nullptr);
            ASSERT_EQ(TIFF7WriteNextStripData(w, strips[i].data(), std::uint32_t(strips[i].size()),
                                              std::min(rows, height - unsigned(i) * rows)),
                      0);
        }
        ASSERT_EQ(TIFF7EndWriteStripData(w), 0);
        ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
        __CloseTIFQL(f);
    }
    const ReadResult r = read(page);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 1) << r.message;
    ASSERT_EQ(r.bytes.size(), expect.size());
    EXPECT_EQ(r.bytes, expect);
}

// A strip of 25 rows comes as 10, 10 and 5; a memory limit below one row gives one row
// per chunk.
TEST_F(ReadTifQL, ChunksOfTenRowsAndTheMemoryLimit) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    const std::string src = path("g.tif"), page = path("page.tif");
    ASSERT_EQ(run("convert -size 50x25 gradient: -depth 8 -compress none '" + src + "'"), 0);
    ASSERT_EQ(run("tiffcp -c none -r 25 '" + src + "' '" + page + "'"), 0);
    ASSERT_EQ(run("tiffset -s 297 0 1 '" + page + "'"), 0);
    ReadResult r = read(page);
    ASSERT_EQ(r.init, 1) << r.message;
    std::vector<int> lines;
    for (const auto& c : r.chunks) lines.push_back(c.lines);
    EXPECT_EQ(lines, (std::vector<int>{10, 10, 5}));
    setenv("QENG_MEMORY_MAX", "20", 1);
    r = read(page);
    unsetenv("QENG_MEMORY_MAX");
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.chunks.size(), 25u);
}

TEST_F(ReadTifQL, InitErrors) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    const std::string src = path("g.tif"), page = path("page.tif"), bare = path("bare.tif");
    ASSERT_EQ(run("convert -size 8x8 xc:white -depth 8 -compress none '" + src + "'"), 0);
    ASSERT_EQ(run("tiffcp '" + src + "' '" + bare + "'"), 0);
    ASSERT_EQ(run("tiffset -u 297 '" + bare + "'"), 0);
    ASSERT_EQ(run("tiffcp '" + src + "' '" + page + "'"), 0);
    ASSERT_EQ(run("tiffset -s 297 3 4 '" + page + "'"), 0);
    static int fid = 3;
    struct Case {
        const char* what;
        iotest::Words args;
        const char* message;
    };
    const Case cases[] = {
        {"neither", {}, "QE-02: QEngReadTifQL: A filename or file descriptor must be specified."},
        {"both", entry("filename:s", {page.c_str()}) + entry("fid:i", {&fid}),
         "QE-02: QEngReadTifQL: Please specify either a filename or a file descriptor, not both."},
        {"missing file", entry("filename:s", {"/nonexistent/x.tif"}), "QE-05: QEngReadTifQL:  Error opening input file."},
        {"no PageNumber", entry("filename:s", {bare.c_str()}), "QE-09: QEngReadTifQL: Unable to find page number <0>."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadResult r = read_all("readtifql", c.args);
        EXPECT_NE(r.init, 1);
        EXPECT_EQ(r.message, c.message);
    }
    const ReadResult r = read(page, 3);
    EXPECT_EQ(r.init, 1) << r.message;
}

// A mixed-raster page needs operations that are not in the engine yet: init says which.
TEST_F(ReadTifQL, MixedRasterPagesNameTheMissingOperation) {
    const std::string page = path("mrc.tif");
    TIFF7File* f = nullptr;
    ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
    TIFF7Ifd* ifd = TIFF7CreateNewIfd();
    TIFF7SetFirstPrimaryIfd(f, ifd);
    TIFF7SetLongValueByTag(f, ifd, 254, 18);
    TIFF7SetShortValueByTag(f, ifd, 256, 16);
    TIFF7SetShortValueByTag(f, ifd, 257, 4);
    TIFF7SetShortValueByTag(f, ifd, 259, 1);
    const std::uint16_t pn[2] = {0, 1}, layer[2] = {2, 1};
    TIFF7SetTagValues(f, ifd, 297, 2, pn, TIFF7_SHORT);
    TIFF7SetTagValues(f, ifd, 34732, 2, layer, TIFF7_SHORT);
    TIFF7StripWriter* w = TIFF7StartWriteStripData(f, ifd);
    const unsigned char rows[8] = {};
    f->io->seek(f->io, 0, 2, nullptr);
    ASSERT_EQ(TIFF7WriteNextStripData(w, rows, 8, 4), 0);
    ASSERT_EQ(TIFF7EndWriteStripData(w), 0);
    ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
    __CloseTIFQL(f);
    const ReadResult r = read(page);
    EXPECT_NE(r.init, 1);
    EXPECT_NE(r.message.find("needs the operation \"qerun\""), std::string::npos) << r.message;
}

}  // namespace
