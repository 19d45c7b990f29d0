// readtifql: plain pages that tiffcp wrote from the sample scans (G3 1-D and 2-D, G4,
// deflate, none, FillOrder 2, WhiteIsZero and BlackIsZero) and colour pages equal Pillow's
// reading; toolkit pages of cjpeg strips equal djpeg's; chunking and the init errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <tiffio.h>
#include <zlib.h>

#include "io_runner.h"
#include "qeng_color.h"
#include "qeng_tiff7.h"
#include "qeng_tiffql.h"
#include "testsupport.h"

namespace {

using iotest::entry;
using iotest::operator+;
using iotest::read_all;
using iotest::ReadResult;
using testsupport::run;

// Besides the temporary folder, the fixture offers three ways of reading: a plain read, a read
// with a switch that makes the reader write extra files, and a read of those files through
// readint. Pillow gives the outside opinion.
class ReadTifQL : public optest::EngineTest {
protected:
    testsupport::TempDir dir;
    std::string path(const std::string& name) { return (dir / name).string(); }

    ReadResult read(const std::string& file, int page = -1) {
        // The argument list keeps the address of the page number and not its value. Being static,
        // the number outlives the list whatever the scope, but it is shared, so each call sets it
        // again. A page of -1 leaves the argument out.
        static int page_value;
        page_value = page;
        iotest::Words args = entry("filename:s", {file.c_str()});
        if (page >= 0) args = args + entry("page:i", {&page_value});
        return read_all("readtifql", args);
    }

    // Reads the file with the switch given, in the temporary folder, where the reader's
    // debug and layer files go.
    ReadResult read_here(const std::string& file, const char* option) {
        // The working folder belongs to the whole process, so it is put back as soon as the read
        // is done. The file is opened while the folder is changed, so its path should be absolute.
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        ReadResult r = read_all("readtifql", entry("filename:s", {file.c_str()}) + entry(option, {}));
        std::filesystem::current_path(cwd);
        return r;
    }
    // What readint reads of a file the reader wrote into the temporary folder.
    ReadResult read_back(const std::string& name) {
        // Meant for names that the reader chose itself, such as Layer0.int, after read_here has
        // run in the same temporary folder.
        const std::string file = (dir / name).string();
        return read_all("readint", entry("filename:s", {file.c_str()}));
    }

    // Pillow's reading of a TIFF page, as packed bits (1-bit, 1 = white) or 8-bit samples.
    std::vector<unsigned char> pillow(const std::string& file) {
        // A small script is written to the folder and run with the input and output paths. Bilevel
        // images arrive as truth values with white as true and are packed to eight pixels a byte,
        // so they have the same form as the engine's rows. Other modes are dumped as 8-bit
        // samples.
        const std::string out = path("pillow.bin");
        const std::string script =
            "import sys, numpy as np\nfrom PIL import Image\n"
            "im = Image.open(sys.argv[1])\n"
            "a = np.array(im)\n"
            "if im.mode == '1': a = np.packbits(a.astype(np.uint8), axis=1)\n"
            "a.astype(np.uint8).tofile(sys.argv[2])\n";
        const auto py = dir / "pillow.py";
        testsupport::write_file(py, std::vector<unsigned char>(script.begin(), script.end()));
        // A failed script is reported but does not stop the test here, because the function
        // returns a value.
        EXPECT_EQ(run(testsupport::python() + " '" + py.string() + "' '" + file + "' '" + out + "'"), 0);
        return testsupport::read_file(out);
    }
};

struct PlainCase {
    const char* what;
    const char* scan;
    const char* options;
};
// The strip heights are chosen apart from the reader's chunks of up to ten rows, so chunks have to
// end within strips and strips within the page. For example, 64 rows per strip over 800 rows leave
// a last strip of 32.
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
    // The environment variable takes precedence over the default folder of scans. Without either
    // the test is skipped and not failed, since the scans are data that a machine may lack.
    const char* given = std::getenv("IMGF_CORPUS");
    const auto corpus = given != nullptr ? std::filesystem::path(given) : testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    for (const char* tool : {"tiffcp", "tiffcrop", "tiffset"}) IMGF_REQUIRE_JUDGE(tool);
    for (const auto& c : plain_cases) {
        SCOPED_TRACE(c.what);
        // A part of the scan keeps the test quick under the sanitizers.
        const std::string part = path("part.tif"), page = path("page.tif");
        // The crop limits are inclusive: 1323 - 300 + 1 = 1024 columns and 1299 - 500 + 1 = 800
        // rows, which are the sizes checked below. At 1024 pixels a row fills exactly 128 bytes,
        // so pad bits play no part here.
        ASSERT_EQ(run("tiffcrop -U px -z 300,500,1323,1299 '" + (corpus / c.scan).string() + "' '" + part + "'"), 0);
        ASSERT_EQ(run(std::string("tiffcp ") + c.options + " '" + part + "' '" + page + "'"), 0);
        // The reader finds a page by its PageNumber tag, here number 0 of 1, and refuses a file
        // without it. The tag is therefore set on each file made by tiffcp.
        ASSERT_EQ(run("tiffset -s 297 0 1 '" + page + "'"), 0);
        const ReadResult r = read(page);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.dims[0], 1024u);
        EXPECT_EQ(r.header.dims[1], 800u);
        EXPECT_EQ(r.header.bitsPerSample[0], 1u);
        EXPECT_EQ(r.bytes, pillow(page));
        // Ten is only an upper limit, since a chunk may also be cut short where a strip ends.
        for (const auto& ch : r.chunks) EXPECT_LE(ch.lines, 10);
    }
}

TEST_F(ReadTifQL, ColourPagesEqualPillow) {
    for (const char* tool : {"tiffcp", "tiffset", "convert"}) IMGF_REQUIRE_JUDGE(tool);
    const std::string src = path("rgb.tif"), page = path("page.tif");
    ASSERT_EQ(run("convert -size 123x45 plasma:fractal -seed 9 -depth 8 -compress none '" + src + "'"), 0);
    // The 45 rows do not divide evenly either way: strips of 7 end with one of 3 rows, and strips
    // of 16 with one of 13.
    for (const char* options : {"-c none -r 7", "-c zip -r 16"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(run(std::string("tiffcp ") + options + " '" + src + "' '" + page + "'"), 0);
        // Set again in each pass because tiffcp has just written the file anew.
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
    // Strips of 16 rows divide the 40 rows into 16, 16 and 8, so the last strip is a shorter JPEG
    // than the others.
    const unsigned width = 96, height = 40, rows = 16;
    const std::string ppm = path("src.ppm");
    ASSERT_EQ(run("convert -size 96x40 plasma:fractal -seed 4 -depth 8 '" + ppm + "'"), 0);
    std::vector<std::vector<unsigned char>> strips;
    std::vector<unsigned char> expect;
    for (unsigned y = 0; y < height; y += rows) {
        const unsigned h = std::min(rows, height - y);
        const std::string part = path("p.ppm"), jpg = path("p.jpg"), back = path("b.ppm");
        // Each strip is cut out and coded as a JPEG of its own. Resetting the page offset after
        // the crop keeps the cut from being treated as part of a larger canvas.
        ASSERT_EQ(run("convert '" + ppm + "' -crop " + std::to_string(width) + "x" + std::to_string(h) + "+0+" +
                      std::to_string(y) + " +repage '" + part + "'"),
                  0);
        ASSERT_EQ(run("cjpeg -quality 80 '" + part + "' > '" + jpg + "'"), 0);
        // The jpeg operation upsamples chroma plainly unless asked for fancy upsampling.
        ASSERT_EQ(run("djpeg -nosmooth -pnm '" + jpg + "' > '" + back + "'"), 0);
        strips.push_back(testsupport::read_file(jpg));
        const auto pnm = testsupport::read_file(back);
        // Takes the samples from the end of djpeg's output, which skips its text header whatever
        // its length. Each full strip adds 96 x 16 x 3 = 4608 bytes.
        expect.insert(expect.end(), pnm.end() - long(width * h * 3), pnm.end());
    }
    const std::string page = path("jpeg.tif");
    {
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
        // The directory is attached to the file first, then given its tags, then its strips. The
        // directories themselves go out last, once the strip writer has been ended, because only
        // then are the places and lengths of the strips known.
        TIFF7Ifd* ifd = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, ifd);
        TIFF7SetShortValueByTag(f, ifd, 256, std::uint16_t(width));
        TIFF7SetShortValueByTag(f, ifd, 257, std::uint16_t(height));
        const std::uint16_t bits[3] = {8, 8, 8};
        TIFF7SetTagValues(f, ifd, 258, 3, bits, TIFF7_SHORT);
        // Compression 7 is JPEG, and photometric 2 below is RGB, the form in which the decoded
        // strips are expected.
        TIFF7SetShortValueByTag(f, ifd, 259, 7);
        TIFF7SetShortValueByTag(f, ifd, 262, 2);
        TIFF7SetShortValueByTag(f, ifd, 277, 3);
        const std::uint16_t pn[2] = {0, 1};
        TIFF7SetTagValues(f, ifd, 297, 2, pn, TIFF7_SHORT);
        TIFF7StripWriter* w = TIFF7StartWriteStripData(f, ifd);
        for (std::size_t i = 0; i < strips.size(); ++i) {
            // Moves to the end of the file before each strip, so the new data is appended and does
            // not overwrite what was written before.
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
    // The sizes are compared first and fatally, so a page that came out short is reported as such
    // and not as a long list of differing bytes.
    ASSERT_EQ(r.bytes.size(), expect.size());
    EXPECT_EQ(r.bytes, expect);
}

// A strip of 25 rows comes as 10, 10 and 5; a memory limit below one row gives one row
// per chunk.
TEST_F(ReadTifQL, ChunksOfTenRowsAndTheMemoryLimit) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    const std::string src = path("g.tif"), page = path("page.tif");
    // Grey at 8 bits, so a row takes 50 bytes and the single strip of 25 rows can be cut into
    // chunks at any row.
    ASSERT_EQ(run("convert -size 50x25 gradient: -depth 8 -compress none '" + src + "'"), 0);
    ASSERT_EQ(run("tiffcp -c none -r 25 '" + src + "' '" + page + "'"), 0);
    ASSERT_EQ(run("tiffset -s 297 0 1 '" + page + "'"), 0);
    ReadResult r = read(page);
    ASSERT_EQ(r.init, 1) << r.message;
    std::vector<int> lines;
    for (const auto& c : r.chunks) lines.push_back(c.lines);
    EXPECT_EQ(lines, (std::vector<int>{10, 10, 5}));
    // The limit is an environment variable and would affect later tests in the process. It is
    // removed right after the read and before the next fatal check, so a failure cannot leave it
    // set.
    setenv("QENG_MEMORY_MAX", "20", 1);
    r = read(page);
    unsetenv("QENG_MEMORY_MAX");
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.chunks.size(), 25u);
}

// Two files differ only in the PageNumber tag: one has it removed, the other says page 3 of 4.
// Apart from the two calls without a usable source, the refusals hinge on that tag or on the file
// being absent.
TEST_F(ReadTifQL, InitErrors) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    const std::string src = path("g.tif"), page = path("page.tif"), bare = path("bare.tif");
    ASSERT_EQ(run("convert -size 8x8 xc:white -depth 8 -compress none '" + src + "'"), 0);
    ASSERT_EQ(run("tiffcp '" + src + "' '" + bare + "'"), 0);
    ASSERT_EQ(run("tiffset -u 297 '" + bare + "'"), 0);
    ASSERT_EQ(run("tiffcp '" + src + "' '" + page + "'"), 0);
    ASSERT_EQ(run("tiffset -s 297 3 4 '" + page + "'"), 0);
    // Static, because the argument list in the table refers to it by address. With a filename also
    // given, the call is refused for naming two sources.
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
    // The file holds a single page, yet page 3 is found, because its PageNumber value is 3. The
    // argument is matched with the tag and is not a position in the file.
    const ReadResult r = read(page, 3);
    EXPECT_EQ(r.init, 1) << r.message;
}

}  // namespace

namespace {

// Writes one layer image with its strips (the data already coded) into an IFD.
struct LayerImage {
    // Written together as the two values of tag 34732: the layer the image belongs to and its
    // number within that layer. Two images of one layer share the first and differ in the second.
    std::uint16_t layer, number;
    unsigned width, height, x, y;  // pixels; the page is at 100 dpi
    std::uint16_t bits, samples, photometric, compression;
    // Already coded as the compression field says; fill_ifd copies them into the file unchanged.
    // The row counts below must have one entry for each strip, in the same order.
    std::vector<std::vector<unsigned char>> strips;
    std::vector<std::uint32_t> rows;
    std::vector<std::uint16_t> base;  // ImageBaseColor; no strips then
    // Goes into tag 254 unchanged. The helpers do not derive it from the layer, so each image has
    // to state the value that suits its role.
    std::uint32_t subfile = 0;
};

// Writes the tags of one image and then either a base colour or its strips. The file must be open
// for writing and the directory already created, and TIFF7WriteAllIfd has to follow before the
// file is closed. Tests that need another resolution set the tag again after this call.
void fill_ifd(TIFF7File* f, TIFF7Ifd* ifd, const LayerImage& li) {
    TIFF7SetLongValueByTag(f, ifd, 254, li.subfile);
    TIFF7SetShortValueByTag(f, ifd, 256, std::uint16_t(li.width));
    TIFF7SetShortValueByTag(f, ifd, 257, std::uint16_t(li.height));
    // BitsPerSample needs one value for each sample, so an RGB image gets the depth three times.
    std::vector<std::uint16_t> bits(li.samples, li.bits);
    TIFF7SetTagValues(f, ifd, 258, li.samples, bits.data(), TIFF7_SHORT);
    TIFF7SetShortValueByTag(f, ifd, 259, li.compression);
    TIFF7SetShortValueByTag(f, ifd, 262, li.photometric);
    TIFF7SetShortValueByTag(f, ifd, 277, li.samples);
    TIFF7SetRationalValueByTag(f, ifd, 282, 100, 1);
    TIFF7SetRationalValueByTag(f, ifd, 283, 100, 1);
    // Positions are stored in inches, as pixels over 100. An image at x = 30 gets 30/100 inch,
    // which is pixel 30 again at the page's 100 dpi. Images at the origin carry no position tags.
    if (li.x != 0 || li.y != 0) {
        TIFF7SetRationalValueByTag(f, ifd, 286, li.x, 100);
        TIFF7SetRationalValueByTag(f, ifd, 287, li.y, 100);
    }
    TIFF7SetShortValueByTag(f, ifd, 296, 2);
    // Each directory gets page number 0 of 1, which is also the page the tests read when they give
    // no page argument.
    const std::uint16_t pn[2] = {0, 1}, layer[2] = {li.layer, li.number};
    TIFF7SetTagValues(f, ifd, 297, 2, pn, TIFF7_SHORT);
    TIFF7SetTagValues(f, ifd, 34732, 2, layer, TIFF7_SHORT);
    // A base-colour image has no pixel data: its one strip has offset 0 and length 0 and covers
    // the full height. The early return keeps the strip writer from being started for it.
    if (!li.base.empty()) {
        TIFF7SetTagValues(f, ifd, 434, std::uint32_t(li.base.size()), li.base.data(), TIFF7_SHORT);
        const std::uint32_t zero = 0;
        TIFF7SetTagValues(f, ifd, 273, 1, &zero, TIFF7_LONG);
        TIFF7SetTagValues(f, ifd, 279, 1, &zero, TIFF7_LONG);
        TIFF7SetLongValueByTag(f, ifd, 278, li.height);
        return;
    }
    TIFF7StripWriter* w = TIFF7StartWriteStripData(f, ifd);
    for (std::size_t i = 0; i < li.strips.size(); ++i) {
        // Several directories write strips to one file in turn, so each strip is placed at the
        // current end, behind whatever the others have written.
        f->io->seek(f->io, 0, 2, nullptr);
        TIFF7WriteNextStripData(w, li.strips[i].data(), std::uint32_t(li.strips[i].size()), li.rows[i]);
    }
    TIFF7EndWriteStripData(w);
}

}  // namespace

// A mixed-raster page of the toolkit: JPEG background, G4 mask, a foreground of a JPEG
// image and a base-colour image covering parts of the page, and a second mask and
// foreground pair; equal to a NumPy composition of the djpeg-decoded layers.
TEST_F(ReadTifQL, MixedRasterPageEqualsNumPyComposition) {
    // Layer 1 is the background. Mask 2 chooses layer 3 over it, and mask 4 chooses layer 5 over
    // layer 3 within its own area. The reader's page is compared with the same selection made in
    // NumPy.
    for (const char* tool : {"cjpeg", "djpeg", "convert"}) IMGF_REQUIRE_JUDGE(tool);
    const unsigned W = 120, H = 45;
    // JPEG strips of a plasma picture, and djpeg's decoding of each.
    auto jpeg_strips = [&](const std::string& name, unsigned w, unsigned h, unsigned rows, int seed,
                           std::vector<std::vector<unsigned char>>& coded, std::vector<std::uint32_t>& counts) {
        // The decoded samples go to a file named after the layer, which the model script below
        // loads as bg.rgb and fga.rgb.
        const std::string ppm = path(name + ".ppm"), decoded = path(name + ".rgb");
        EXPECT_EQ(run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " plasma:fractal -seed " +
                      std::to_string(seed) + " -depth 8 '" + ppm + "'"),
                  0);
        std::vector<unsigned char> all;
        for (unsigned y = 0; y < h; y += rows) {
            const unsigned n = std::min(rows, h - y);
            const std::string part = path("part.ppm"), jpg = path("part.jpg"), back = path("back.ppm");
            EXPECT_EQ(run("convert '" + ppm + "' -crop " + std::to_string(w) + "x" + std::to_string(n) + "+0+" +
                          std::to_string(y) + " +repage '" + part + "' && cjpeg -quality 75 '" + part + "' > '" + jpg +
                          "' && djpeg -nosmooth -pnm '" + jpg + "' > '" + back + "'"),
                      0);
            // The coded strip and its row count are added together, so the two lists stay in step
            // as fill_ifd needs them.
            coded.push_back(testsupport::read_file(jpg));
            counts.push_back(n);
            const auto pnm = testsupport::read_file(back);
            all.insert(all.end(), pnm.end() - long(w * n * 3), pnm.end());
        }
        testsupport::write_file(decoded, all);
    };
    // The background covers the whole page in JPEG strips of 16, 16 and 13 rows.
    LayerImage bg{1, 1, W, H, 0, 0, 8, 3, 2, 7, {}, {}, {}, 16};
    jpeg_strips("bg", W, H, 16, 3, bg.strips, bg.rows);
    // The first foreground image covers columns 30 to 89 and rows 5 to 24, coded as one strip.
    LayerImage fg_a{3, 1, 60, 20, 30, 5, 8, 3, 2, 7, {}, {}, {}, 16};
    jpeg_strips("fga", 60, 20, 20, 8, fg_a.strips, fg_a.rows);
    // The second image of layer 3 has no strips, only the colour 200, 30, 40, for columns 40 to 89
    // and rows 30 to 44.
    LayerImage fg_b{3, 2, 50, 15, 40, 30, 8, 3, 2, 1, {}, {}, {200, 30, 40}, 16};
    // The second mask covers columns 60 to 99 and rows 10 to 39, so outside this area layer 5 can
    // show nowhere even though its base colour spans the page.
    LayerImage mask4{4, 1, 40, 30, 60, 10, 1, 1, 0, 1, {}, {}, {}, 16};
    LayerImage fg5{5, 1, W, H, 0, 0, 8, 3, 2, 1, {}, {}, {10, 200, 90}, 16};
    // The mask: a pattern crossing byte boundaries, coded G4 by libtiff in strips of 25 rows.
    std::vector<unsigned char> mask_bits(std::size_t((W + 7) / 8) * H), m4_bits(5 * 30);
    // Each row takes 15 bytes with the leftmost pixel in the highest bit. Blocks of 7 x 5 pixels
    // put the edges at changing places within bytes, and the solid area adds long runs.
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x)
            if (((x / 7 + y / 5) % 3) == 0 || (x > 50 && x < 90 && y > 8))
                mask_bits[y * ((W + 7) / 8) + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    for (unsigned y = 0; y < 30; ++y)
        for (unsigned x = 0; x < 40; ++x)
            if ((x + y) % 4 < 2) m4_bits[y * 5 + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    // Stored uncompressed in a single strip of 5 x 30 bytes, so the masks of the page use two
    // different compressions.
    mask4.strips = {m4_bits};
    mask4.rows = {30};
    LayerImage mask{2, 1, W, H, 0, 0, 1, 1, 0, 4, {}, {}, {}, 18};
    {
        // libtiff serves only as an encoder here. The picture is written to a file of its own,
        // reopened, and its coded strips are taken out raw for use in the toolkit page.
        const std::string g4 = path("mask.tif");
        TIFF* t = TIFFOpen(g4.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 25);
        // The mask bits are written as they are under MinIsWhite, where a set bit is black, and
        // the mask image built above has photometric 0 as well, so the polarity stays the same.
        for (unsigned y = 0; y < H; ++y) TIFFWriteScanline(t, mask_bits.data() + y * ((W + 7) / 8), y, 0);
        TIFFClose(t);
        t = TIFFOpen(g4.c_str(), "r");
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
            std::vector<unsigned char> raw(std::size_t(TIFFRawStripSize(t, s)));
            TIFFReadRawStrip(t, s, raw.data(), tmsize_t(raw.size()));
            mask.strips.push_back(raw);
            // Strips of 25 rows divide the 45 rows into 25 and 20.
            mask.rows.push_back(s == 0 ? 25 : H - 25);
        }
        TIFFClose(t);
    }
    const std::string page = path("mrc.tif");
    {
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
        // The mask is the page's primary directory. The other layers hang below it, each as the
        // head of a SubIFD chain.
        TIFF7Ifd* primary = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, primary);
        fill_ifd(f, primary, mask);
        for (const LayerImage* chain : {&bg, &fg_a, &mask4, &fg5}) {
            TIFF7Ifd* head = nullptr;
            ASSERT_EQ(TIFF7AddNewSubIfd(primary, &head), 0);
            fill_ifd(f, head, *chain);
            // Both foreground images belong to layer 3, so the second is linked behind the first
            // as the next directory of the chain and does not become a SubIFD of its own.
            if (chain == &fg_a) {
                TIFF7Ifd* second = TIFF7CreateNewIfd();
                fill_ifd(f, second, fg_b);
                TIFF7LinkNextIfd(head, second);
            }
        }
        ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
        __CloseTIFQL(f);
    }
    testsupport::write_file(dir / "mask.bin", mask_bits);
    testsupport::write_file(dir / "mask4.bin", m4_bits);
    // The model starts with layer 3 where the mask is set and layer 1 elsewhere, then changes 3 to
    // 5 where the second mask covers the pixel and is set. The foreground starts as zeros, so a
    // pixel that chooses layer 3 outside both of its images is expected black.
    const std::string model =
        "import numpy as np, sys\n"
        "d = sys.argv[1]; W, H = 120, 45\n"
        "bits = lambda f, w, h: np.unpackbits(np.fromfile(d + f, np.uint8).reshape(h, -1), axis=1)[:, :w]\n"
        "mask = bits('/mask.bin', W, H); m4 = np.zeros((H, W), np.uint8); m4[10:40, 60:100] = bits('/mask4.bin', 40, 30)\n"
        "cov4 = np.zeros((H, W), bool); cov4[10:40, 60:100] = True\n"
        "bg = np.fromfile(d + '/bg.rgb', np.uint8).reshape(H, W, 3)\n"
        "fga = np.fromfile(d + '/fga.rgb', np.uint8).reshape(20, 60, 3)\n"
        "sel = np.where(mask == 1, 3, 1); sel[(sel == 3) & cov4 & (m4 == 1)] = 5\n"
        "fg = np.zeros((H, W, 3), np.uint8); fg[5:25, 30:90] = fga; fg[30:45, 40:90] = (200, 30, 40)\n"
        "out = np.where((sel == 1)[..., None], bg, np.where((sel == 3)[..., None], fg, np.array([10, 200, 90], np.uint8)))\n"
        "out.astype(np.uint8).tofile(d + '/model.bin')\n";
    testsupport::write_file(dir / "model.py", std::vector<unsigned char>(model.begin(), model.end()));
    ASSERT_EQ(run(testsupport::python() + " '" + (dir / "model.py").string() + "' '" + dir.path().string() + "'"), 0);
    const ReadResult r = read(page);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.header.imageParts, 3u);
    std::vector<int> lines;
    for (const auto& c : r.chunks) lines.push_back(c.lines);
    // Chunks end where the mask's strips end: the first 25 rows come as 10, 10 and 5, and the
    // remaining 20 as 10 and 10. The 16-row strips of the background do not show in the chunking.
    EXPECT_EQ(lines, (std::vector<int>{10, 10, 5, 10, 10}));
    const auto want = testsupport::read_file(dir / "model.bin");
    ASSERT_EQ(r.bytes.size(), want.size());
    // Counts the differing bytes, so a failure reports one number and not two pages of samples.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < want.size(); ++i) differ += r.bytes[i] != want[i];
    EXPECT_EQ(differ, 0u);
}

// A layer of another resolution is read through the engine's scale (its pixels repeated
// to the page's width); a layer that has no engine colour (CIE L) fails at init, saying why.
TEST_F(ReadTifQL, MixedRasterPagesThatNeedConversionNameTheOperation) {
    struct Case {
        const char* what;
        LayerImage layer;
        // Replaces the horizontal resolution of 100 dpi that fill_ifd writes. The vertical one
        // stays, so a layer can differ in one direction only.
        std::uint32_t xres;
        // A null message marks a page that must read in full; otherwise init has to fail with this
        // text.
        const char* message;
        bool with_fg = true;
    };
    // The first layer has 8 pixels at 50 dpi, as wide as 16 at the page's 100 dpi, and its 96
    // bytes are 8 x 4 RGB pixels of value 7. The second has photometric 8 with only one sample per
    // pixel, the form that has no engine colour.
    const Case cases[] = {
        {"other resolution", {1, 1, 8, 4, 0, 0, 8, 3, 2, 1, {std::vector<unsigned char>(96, 7)}, {4}, {}, 16}, 50, nullptr},
        {"CIE L", {1, 1, 16, 4, 0, 0, 8, 1, 8, 1, {}, {}, {50}, 16}, 100, "QE-04: QEngReadTifQL: Error: QEngines World does not support CIE L.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = path("conv.tif");
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
        TIFF7Ifd* primary = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, primary);
        // Two bytes of 0x0f make a row of 16 pixels with the right half of each byte set, so the
        // foreground is chosen in groups of four.
        LayerImage mask{2, 1, 16, 4, 0, 0, 1, 1, 0, 1, {std::vector<unsigned char>(8, 0x0f)}, {4}, {}, 18};
        fill_ifd(f, primary, mask);
        TIFF7Ifd* head = nullptr;
        ASSERT_EQ(TIFF7AddNewSubIfd(primary, &head), 0);
        fill_ifd(f, head, c.layer);
        // Has to come after fill_ifd, which sets this tag itself.
        TIFF7SetRationalValueByTag(f, head, 282, c.xres, 1);
        if (c.with_fg) {
            TIFF7Ifd* fg = nullptr;
            ASSERT_EQ(TIFF7AddNewSubIfd(primary, &fg), 0);
            fill_ifd(f, fg, LayerImage{3, 1, 16, 4, 0, 0, 8, 3, 2, 1, {}, {}, {9, 9, 9}, 16});
        }
        ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
        __CloseTIFQL(f);
        const ReadResult r = read(page);
        if (c.message == nullptr) {
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(r.process, 1) << r.message;
            // The mask's set pixels (4 to 7 and 12 to 15 of each row) show the base colour.
            std::vector<unsigned char> want;
            // Each pixel takes three equal bytes, 9 where the mask is set and 7 from the
            // background. For x = 5, 5 / 4 = 1 is odd, so the foreground shows.
            for (unsigned y = 0; y < 4; ++y)
                for (unsigned x = 0; x < 16; ++x) want.insert(want.end(), 3, (x / 4) % 2 == 1 ? 9 : 7);
            EXPECT_EQ(r.bytes, want);
            continue;
        }
        EXPECT_NE(r.init, 1);
        // Only the presence of the text is required, so anything the engine adds around it does
        // not matter.
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }
}

// Palette pages give their indices (ColorMap values must be exactly 3 x 2^bits); deflate
// strips read under both Compression values the writers use; an LZW page is refused as
// undecodable rather than taken for T.6; an image of layer 15 is skipped.
TEST_F(ReadTifQL, PalettesDeflateValuesAndRefusals) {
    for (const char* tool : {"tiffcp", "tiffset", "convert"}) IMGF_REQUIRE_JUDGE(tool);
    const std::string src = path("p.tif"), page = path("page.tif");
    // The width of 37 is odd, so with two indices to a byte the last byte of each row is half
    // used.
    ASSERT_EQ(run("convert -size 37x9 plasma:fractal -seed 5 -type Palette -colors 16 -depth 4 -compress none '" + src +
                  "'"),
              0);
    ASSERT_EQ(run("tiffcp -c none '" + src + "' '" + page + "' && tiffset -s 297 0 1 '" + page + "'"), 0);
    ReadResult r = read(page);
    ASSERT_EQ(r.init, 1) << r.message;
    // The samples stay palette indices and are not turned into colours, which is why the script
    // below compares index values.
    EXPECT_EQ(r.header.photometry, QENG_COLOR_BUILD_MAP);
    EXPECT_EQ(r.header.bitsPerSample[0], 4u);
    {
        const std::string out = path("idx.bin"), py = path("idx.py");
        // Packs Pillow's indices two to a byte, the left pixel in the high half. One zero column
        // is added when the width is odd, so 37 indices become 19 bytes with an empty last half.
        const std::string script =
            "import sys, numpy as np\nfrom PIL import Image\n"
            "a = np.array(Image.open(sys.argv[1])).astype(np.uint8)\n"
            "a = np.pad(a, ((0, 0), (0, a.shape[1] % 2)))\n"
            "(a[:, 0::2] << 4 | a[:, 1::2]).astype(np.uint8).tofile(sys.argv[2])\n";
        testsupport::write_file(py, std::vector<unsigned char>(script.begin(), script.end()));
        ASSERT_EQ(run(testsupport::python() + " '" + py + "' '" + page + "' '" + out + "'"), 0);
        EXPECT_EQ(r.bytes, testsupport::read_file(out));
    }

    // Toolkit pages: 8-bit grey rows in one strip, coded and flagged as asked.
    auto toolkit_page = [&](std::uint16_t compression, const std::vector<unsigned char>& strip, std::uint16_t photometric,
                            std::uint32_t colormap_values, std::uint16_t layer) {
        // The page is rewritten under the same name each time and is 8 x 4 pixels in one strip of
        // 4 rows. A colormap count of 0 or a layer of 0 means that the tag is left out.
        TIFF7File* f = nullptr;
        EXPECT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
        TIFF7Ifd* ifd = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, ifd);
        TIFF7SetShortValueByTag(f, ifd, 256, 8);
        TIFF7SetShortValueByTag(f, ifd, 257, 4);
        // Palette pages, photometric 3, are declared with 4 bits, which makes 3 x 16 = 48 the only
        // ColorMap count that fits.
        TIFF7SetShortValueByTag(f, ifd, 258, photometric == 3 ? 4 : 8);
        TIFF7SetShortValueByTag(f, ifd, 259, compression);
        TIFF7SetShortValueByTag(f, ifd, 262, photometric);
        const std::uint16_t pn[2] = {0, 1};
        TIFF7SetTagValues(f, ifd, 297, 2, pn, TIFF7_SHORT);
        if (colormap_values > 0) {
            std::vector<std::uint16_t> cm(colormap_values, 0x8000);
            TIFF7SetTagValues(f, ifd, 320, colormap_values, cm.data(), TIFF7_SHORT);
        }
        if (layer != 0) {
            const std::uint16_t l[2] = {layer, 1};
            TIFF7SetTagValues(f, ifd, 34732, 2, l, TIFF7_SHORT);
        }
        TIFF7StripWriter* w = TIFF7StartWriteStripData(f, ifd);
        f->io->seek(f->io, 0, 2, nullptr);
        TIFF7WriteNextStripData(w, strip.data(), std::uint32_t(strip.size()), 4);
        TIFF7EndWriteStripData(w);
        EXPECT_EQ(TIFF7WriteAllIfd(f), 0);
        __CloseTIFQL(f);
    };
    // 32 bytes are exactly the 8 x 4 grey pixels. The highest value is 31 x 7 = 217, so no value
    // occurs twice.
    std::vector<unsigned char> grey(32);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> z(compressBound(uLong(grey.size())));
    uLongf z_len = uLongf(z.size());
    ASSERT_EQ(compress(z.data(), &z_len, grey.data(), uLong(grey.size())), Z_OK);
    // The buffer was sized for the worst case. Cutting it to the length that compress reported
    // keeps unused bytes out of the strip.
    z.resize(z_len);
    // The same zlib data goes in under both numbers, so only the handling of the tag value is
    // tested.
    for (std::uint16_t compression : {8, 32946}) {
        SCOPED_TRACE(compression);
        toolkit_page(compression, z, 1, 0, 0);
        r = read(page);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.bytes, grey);
    }
    struct Refusal {
        const char* what;
        std::uint16_t compression, photometric;
        std::uint32_t colormap_values;
        std::uint16_t layer;
        const char* message;
    };
    // The two ColorMap counts lie on both sides of the required 48: 24 is too few and 768 too
    // many. The LZW page holds plain grey bytes, since the refusal has to come from the
    // compression value before decoding.
    const Refusal refusals[] = {
        {"LZW", 5, 1, 0, 0, "QE-04: QEngReadTifQL: The page's compression (5) cannot be decoded."},
        {"short ColorMap", 1, 3, 24, 0, "QE-09: QEngReadTifQL: Unable to read page 0."},
        {"long ColorMap", 1, 3, 3 * 256, 0, "QE-09: QEngReadTifQL: Unable to read page 0."},
        {"layer 15", 1, 1, 0, 15, "QE-09: QEngReadTifQL: Unable to read page 0."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        toolkit_page(c.compression, grey, c.photometric, c.colormap_values, c.layer);
        r = read(page);
        EXPECT_NE(r.init, 1);
        EXPECT_EQ(r.message, c.message);
    }
}

namespace {

// A toolkit page of one 8-bit grey image (stored, strips of 5 rows) whose hints IFD holds a
// plane coded as asked, in strips of 4 rows.
std::vector<unsigned char> hints_plane_page(const std::string& page, std::uint16_t photometric,
                                            std::uint16_t hints_compression, std::vector<unsigned char>& grey,
                                            std::vector<unsigned char>& plane) {
    // The grey samples and the plane are handed back through the reference parameters, so the
    // caller can work out what to expect. The returned vector is empty and carries nothing.
    const unsigned W = 16, H = 12;
    grey.resize(W * H);
    plane.resize(W * H);
    for (unsigned i = 0; i < W * H; ++i) {
        grey[i] = static_cast<unsigned char>(i * 5 + 3);
        // A stored plane takes the values 0 to 3. The other codings get only 0 and 1, so that the
        // same plane also fits into the single bit that G4 offers.
        plane[i] = hints_compression == 1 ? static_cast<unsigned char>((i / 7) % 4) : static_cast<unsigned char>((i / 3) % 2);
    }
    LayerImage image{1, 1, W, H, 0, 0, 8, 1, photometric, 1, {}, {}, {}, 0};
    // The image has strips of 5, 5 and 2 rows and the plane has three of 4, so the strip borders
    // inside the page do not coincide and the reader has to join rows from differing strips.
    for (unsigned y = 0; y < H; y += 5) {
        const unsigned n = std::min(5u, H - y);
        image.strips.emplace_back(grey.begin() + long(y * W), grey.begin() + long((y + n) * W));
        image.rows.push_back(n);
    }
    // Only the G4 plane is declared with 1 bit per sample; the stored and deflate planes have 8.
    LayerImage hints{1, 1, W, H, 0, 0, hints_compression == 4 ? std::uint16_t(1) : std::uint16_t(8), 1, 1,
                     hints_compression, {}, {}, {}, 32};
    for (unsigned y = 0; y < H; y += 4) {
        std::vector<unsigned char> rows(plane.begin() + long(y * W), plane.begin() + long((y + 4) * W));
        if (hints_compression == 8) {
            std::vector<unsigned char> z(compressBound(uLong(rows.size())));
            uLongf n = uLongf(z.size());
            compress(z.data(), &n, rows.data(), uLong(rows.size()));
            z.resize(n);
            rows = z;
        } else if (hints_compression == 4) {
            // libtiff codes the 1-bit rows as G4.
            const std::string tmp = page + ".g4.tif";
            // Each strip is coded as a TIFF of its own with 4 rows, because a G4 strip starts from
            // a fresh reference line. Its one raw strip then replaces the plain rows.
            TIFF* t = TIFFOpen(tmp.c_str(), "w");
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
            for (unsigned r = 0; r < 4; ++r) {
                unsigned char bits[2] = {0, 0};
                // Packs the 16 values of a row into two bytes, leftmost pixel highest. Any value
                // other than 0 sets its bit.
                for (unsigned x = 0; x < W; ++x)
                    if (rows[r * W + x]) bits[x / 8] |= std::uint8_t(0x80 >> (x % 8));
                TIFFWriteScanline(t, bits, r, 0);
            }
            TIFFClose(t);
            t = TIFFOpen(tmp.c_str(), "r");
            rows.resize(std::size_t(TIFFRawStripSize(t, 0)));
            TIFFReadRawStrip(t, 0, rows.data(), tmsize_t(rows.size()));
            TIFFClose(t);
        }
        hints.strips.push_back(rows);
        hints.rows.push_back(4);
    }
    TIFF7File* f = nullptr;
    EXPECT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
    TIFF7Ifd* primary = TIFF7CreateNewIfd();
    TIFF7SetFirstPrimaryIfd(f, primary);
    // Both directories have their strips written before TIFF7WriteAllIfd, and the plane is linked
    // to the image's directory as its hints, not as a further page.
    fill_ifd(f, primary, image);
    TIFF7Ifd* h = TIFF7CreateNewIfd();
    fill_ifd(f, h, hints);
    const char dictionary[] = "1 \"text\" 2 \"photo\"";
    // sizeof counts the closing zero byte, which a TIFF ASCII value has to include.
    TIFF7SetTagValues(f, h, 34693, sizeof dictionary, dictionary, TIFF7_ASCII);
    TIFF7LinkHintsIfd(primary, h);
    EXPECT_EQ(TIFF7WriteAllIfd(f), 0);
    __CloseTIFQL(f);
    return {};
}

}  // namespace

// A plain page with a hints plane (stored, deflate or G4, strips unlike the image's) is
// delivered with the plane as an omega sample after each pixel; a WhiteIsZero image has its
// samples inverted but not its hints values.
TEST_F(ReadTifQL, PlainPageHintsPlaneBecomesTheOmegaSample) {
    struct Case {
        const char* what;
        std::uint16_t photometric, compression;
    };
    // The WhiteIsZero case uses deflate, so it differs from the second case in the photometric
    // value alone.
    for (const Case& c : {Case{"stored", 1, 1}, Case{"deflate", 1, 8}, Case{"G4", 1, 4}, Case{"WhiteIsZero", 0, 8}}) {
        SCOPED_TRACE(c.what);
        const std::string page = path("hints.tif");
        std::vector<unsigned char> grey, plane;
        hints_plane_page(page, c.photometric, c.compression, grey, plane);
        const ReadResult r = read(page);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.extraParts, 1u);
        // Each pixel is delivered as two bytes, the grey sample followed by its hints value, so
        // 192 pixels give 384 bytes.
        ASSERT_EQ(r.bytes.size(), grey.size() * 2);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < grey.size(); ++i) {
            // A WhiteIsZero sample is inverted: the first one, 3, is expected as 252. The plane
            // beside it keeps its value.
            const unsigned char g = c.photometric == 0 ? static_cast<unsigned char>(~grey[i]) : grey[i];
            // A 1-bit plane is widened to the 8 bits of the image, so a set bit arrives as 255 and
            // not as 1.
            const unsigned char h = c.compression == 4 ? (plane[i] ? 255 : 0) : plane[i];
            differ += r.bytes[2 * i] != g || r.bytes[2 * i + 1] != h;
        }
        EXPECT_EQ(differ, 0u);
        std::vector<int> lines;
        for (const auto& ch : r.chunks) lines.push_back(ch.lines);
        // The chunks follow the strips of the image; the 4-row strips of the plane leave no trace
        // in them.
        EXPECT_EQ(lines, (std::vector<int>{5, 5, 2}));
    }
}

namespace {

// A mixed-raster page of 16 x 6 pixels at 100 dpi: the mask chooses the foreground right
// of x = 8; the background is an 8 x 6 grey image at 50 x 100 dpi, the foreground a 4-bit
// RGB base colour.
void conversion_page(const std::string& page, std::vector<unsigned char>& grey, bool mask_hints = false,
                     bool bg_hints = false) {
    grey.resize(8 * 6);
    // The rows differ by 20 and the columns by 3, which gives each of the 48 pixels its own value,
    // so a swapped or repeated pixel in the result can be noticed.
    for (unsigned i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>((i / 8) * 20 + (i % 8) * 3);
    TIFF7File* f = nullptr;
    ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
    TIFF7Ifd* primary = TIFF7CreateNewIfd();
    TIFF7SetFirstPrimaryIfd(f, primary);
    // Two bytes for each of the 6 rows. Only the second byte of a row is set below, which is x = 8
    // to 15.
    std::vector<unsigned char> mask(12, 0x00);
    for (unsigned y = 0; y < 6; ++y) mask[y * 2 + 1] = 0xff;  // the right half chooses the foreground
    fill_ifd(f, primary, LayerImage{2, 1, 16, 6, 0, 0, 1, 1, 0, 1, {mask}, {6}, {}, 18});
    if (mask_hints) {
        // A deflate-coded hints plane of values (x + y) % 3.
        std::vector<unsigned char> plane(16 * 6), z(256);
        // The index is split into x = i % 16 and y = i / 16. At x = 3, y = 1 the value is 4 % 3 =
        // 1.
        for (unsigned i = 0; i < plane.size(); ++i) plane[i] = static_cast<unsigned char>((i % 16 + i / 16) % 3);
        uLongf n = uLongf(z.size());
        // n goes in as the size of the buffer and comes back as the coded length, to which the
        // buffer is then cut.
        compress(z.data(), &n, plane.data(), uLong(plane.size()));
        z.resize(n);
        TIFF7Ifd* h = TIFF7CreateNewIfd();
        fill_ifd(f, h, LayerImage{2, 1, 16, 6, 0, 0, 8, 1, 1, 34714, {z}, {6}, {}, 32});
        const char dictionary[] = "[1; Function.Text][2; Function.Picture]";
        TIFF7SetTagValues(f, h, 34693, sizeof dictionary, dictionary, TIFF7_ASCII);
        TIFF7LinkHintsIfd(primary, h);
    }
    TIFF7Ifd* bg = nullptr;
    ASSERT_EQ(TIFF7AddNewSubIfd(primary, &bg), 0);
    fill_ifd(f, bg, LayerImage{1, 1, 8, 6, 0, 0, 8, 1, 1, 1, {grey}, {6}, {}, 16});
    // Overrides the 100 dpi from fill_ifd. At 50 dpi the 8 columns span the same width as the
    // page's 16, so each one has to appear twice.
    TIFF7SetRationalValueByTag(f, bg, 282, 50, 1);
    if (bg_hints) {
        // A stored plane of 1s at the background's resolution, whose page 1 is another
        // than the mask plane's.
        TIFF7Ifd* h = TIFF7CreateNewIfd();
        fill_ifd(f, h, LayerImage{1, 1, 8, 6, 0, 0, 8, 1, 1, 1, {std::vector<unsigned char>(48, 1)}, {6}, {}, 32});
        // The plane needs the same resolution as the image it belongs to, or its 8 columns would
        // cover only half of the width.
        TIFF7SetRationalValueByTag(f, h, 282, 50, 1);
        const char dictionary[] = "[1; Function.Background]";
        TIFF7SetTagValues(f, h, 34693, sizeof dictionary, dictionary, TIFF7_ASCII);
        TIFF7LinkHintsIfd(bg, h);
    }
    TIFF7Ifd* fg = nullptr;
    ASSERT_EQ(TIFF7AddNewSubIfd(primary, &fg), 0);
    // Four-bit samples widen by 255 / 15 = 17, so the colour 15, 0, 8 is expected as 255, 0, 136
    // in the results.
    fill_ifd(f, fg, LayerImage{3, 1, 16, 6, 0, 0, 4, 3, 2, 1, {}, {}, {15, 0, 8}, 16});
    ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
    __CloseTIFQL(f);
}

}  // namespace

// Layers in another colour, depth and resolution are converted through qerun (the real
// changespace, convert, interleave and scale): the grey background becomes
// RGB at twice its width, the 4-bit base colour 8-bit. With debug the converted layer image
// is also written as an internal file that readint reads back.
TEST_F(ReadTifQL, MixedRasterLayersAreConvertedThroughQerun) {
    const std::string page = path("conv.tif");
    std::vector<unsigned char> grey;
    conversion_page(page, grey);
    std::vector<unsigned char> want;
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 16; ++x) {
            // Column x of the page shows column x / 2 of the background: 6 and 7 both show 3. The
            // grey value then fills all three RGB samples.
            const unsigned char g = grey[y * 8 + x / 2];
            if (x < 8) want.insert(want.end(), {g, g, g});
            else want.insert(want.end(), {255, 0, 136});
        }
    // Read with the temporary folder as working folder, since the debug switch makes the reader
    // write its layer files there.
    const ReadResult r = read_here(page, "debug:");
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.header.imageParts, 3u);
    EXPECT_EQ(r.bytes, want);
    // The dump: the background after conversion, 16 x 6 RGB.
    const ReadResult back = read_back("Layer1Ifd0.int");
    ASSERT_EQ(back.init, 1) << back.message;
    std::vector<unsigned char> bg;
    // The dump holds the whole converted background, including the right half that the mask hides
    // on the finished page.
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 16; ++x) bg.insert(bg.end(), 3, grey[y * 8 + x / 2]);
    EXPECT_EQ(back.bytes, bg);
}

// With layers, a mixed-raster page is written as one internal file per layer and no image:
// Layer0.int the converted background, Layer1.int the mask, Layer2.int the foreground's
// base colour over the whole page; a layer with a hints plane carries it as omega.
TEST_F(ReadTifQL, LayersModeWritesOneFilePerLayer) {
    const std::string page = path("conv.tif");
    std::vector<unsigned char> grey;
    conversion_page(page, grey);
    const ReadResult r = read_here(page, "layers:");
    ASSERT_EQ(r.init, 1) << r.message;
    // Init succeeds and still no rows come out, because in this mode the files are the only
    // result.
    EXPECT_TRUE(r.bytes.empty());
    std::vector<unsigned char> bg, fg, mask;
    for (unsigned y = 0; y < 6; ++y) {
        // The background and foreground are expected in full, without regard to the mask, while
        // the mask keeps its 1-bit form of two bytes a row.
        for (unsigned x = 0; x < 16; ++x) {
            bg.insert(bg.end(), 3, grey[y * 8 + x / 2]);
            fg.insert(fg.end(), {255, 0, 136});
        }
        mask.insert(mask.end(), {0x00, 0xff});
    }
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> files = {
        {"Layer0.int", bg}, {"Layer1.int", mask}, {"Layer2.int", fg}};
    for (const auto& [name, want] : files) {
        SCOPED_TRACE(name);
        const ReadResult back = read_back(name);
        ASSERT_EQ(back.init, 1) << back.message;
        EXPECT_EQ(back.bytes, want);
    }
}

TEST_F(ReadTifQL, LayersModeJoinsAHintsPlane) {
    const std::string page = path("conv.tif");
    std::vector<unsigned char> grey;
    // Only the mask gets a hints plane here, so Layer1.int, the mask's file, is the one to look
    // at.
    conversion_page(page, grey, true);
    const ReadResult r = read_here(page, "layers:");
    ASSERT_EQ(r.init, 1) << r.message;
    const ReadResult back = read_back("Layer1.int");
    ASSERT_EQ(back.init, 1) << back.message;
    EXPECT_EQ(back.header.extraParts, 1u);
    // Scanline order: each row's mask bits, then its hints values.
    std::vector<unsigned char> want;
    for (unsigned y = 0; y < 6; ++y) {
        // A row is 2 bytes of mask bits and then 16 bytes of hints, 18 in all. Bits and bytes
        // cannot alternate pixel by pixel as on the grey hints page, so the plane follows row by
        // row.
        want.insert(want.end(), {0x00, 0xff});
        for (unsigned x = 0; x < 16; ++x) want.push_back(static_cast<unsigned char>((x + y) % 3));
    }
    EXPECT_EQ(back.bytes, want);
}

// An ITULab plain page with Decode values goes through changespace with those values, chunk
// by chunk: the page reads as changespace makes of its samples directly.
TEST_F(ReadTifQL, ItuLabPageWithDecodeRunsChangespace) {
    const std::string page = path("lab.tif");
    // 12 x 14 pixels of three samples. The values wrap around at 256, which spreads them over the
    // full range of a byte.
    std::vector<unsigned char> lab(12 * 3 * 14);
    for (std::size_t i = 0; i < lab.size(); ++i) lab[i] = static_cast<unsigned char>(i * 11);
    {
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
        TIFF7Ifd* ifd = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, ifd);
        fill_ifd(f, ifd, LayerImage{0, 0, 12, 14, 0, 0, 8, 3, 10, 1, {lab}, {14}, {}, 0});
        // Six rationals as numerator and denominator pairs: 0, 100, 0, 127, 0 and 127 / 2 = 63.5.
        // The array given to changespace directly must hold the same numbers.
        const std::uint32_t decode[12] = {0, 1, 100, 1, 0, 1, 127, 1, 0, 1, 127, 2};
        TIFF7SetTagValues(f, ifd, 433, 6, decode, TIFF7_RATIONAL);
        ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
        __CloseTIFQL(f);
    }
    const ReadResult r = read(page);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_FAXLAB);
    // The direct run takes over the interleave that the reader reported, so both results have
    // their samples in the same order and can be compared byte by byte.
    QEngGenericHeader h = optest::raster(8, 3, 12, 14, r.header.interleave);
    h.photometry = QENG_COLOR_FAXLAB;
    ASSERT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    static double values[6] = {0, 100, 0, 127, 0, 63.5};
    // The argument list receives the address of each of the six values, and a 0 ends it. The
    // values have to exist while the operation runs.
    optest::Args args(optest::Words{reinterpret_cast<QEngWord>("decodeParams:#F"), reinterpret_cast<QEngWord>(&values[0]),
                                    reinterpret_cast<QEngWord>(&values[1]), reinterpret_cast<QEngWord>(&values[2]),
                                    reinterpret_cast<QEngWord>(&values[3]), reinterpret_cast<QEngWord>(&values[4]),
                                    reinterpret_cast<QEngWord>(&values[5]), 0});
    args.text("outspace:s", "faxlab").flag("precise:");
    const optest::Outcome direct = optest::run(optest::Op("changespace", args), optest::Input{optest::hs(h), lab}, 0);
    ASSERT_TRUE(direct.ok()) << direct.message;
    // Proves that the conversion changes the samples at all. Otherwise a reader that passed them
    // through untouched would also meet the equality below.
    EXPECT_NE(direct.rows(), lab);
    EXPECT_EQ(r.bytes, direct.rows());
}

// Strip row counts of 0 (bytes per row would divide by zero) or beyond the image's height
// refuse the page; a RowsPerStrip larger than the image gives one strip of its height.
TEST_F(ReadTifQL, StripRowCountsThatDoNotFitRefuseThePage) {
    struct Case {
        const char* what;
        // Written to tag 559, one row count for each of the two strips.
        std::vector<std::uint32_t> counts;
        bool reads;
    };
    const Case cases[] = {
        {"zero rows", {0, 4}, false}, {"past the height", {4, 4}, false}, {"fitting", {1, 3}, true}};
    std::vector<unsigned char> grey(8 * 4);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(i * 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = path("rows.tif");
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
        TIFF7Ifd* ifd = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, ifd);
        // The first strip takes as many rows as its count says, but at least one, so that there is
        // data behind a declared count of 0. The second gets what is left: with counts 1 and 3
        // that is 8 and 24 bytes, and with 4 and 4 it is empty.
        const std::vector<unsigned char> a(grey.begin(), grey.begin() + 8 * long(c.counts[0] == 0 ? 1 : c.counts[0]));
        const std::vector<unsigned char> b(grey.begin() + long(a.size()), grey.end());
        fill_ifd(f, ifd, LayerImage{0, 0, 8, 4, 0, 0, 8, 1, 1, 1, {a, b}, {1, 3}, {}, 0});
        // Set after fill_ifd, so the counts the reader finds are those of the case and not the 1
        // and 3 handed to the strip writer.
        TIFF7SetTagValues(f, ifd, 559, 2, c.counts.data(), TIFF7_LONG);
        ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
        __CloseTIFQL(f);
        const ReadResult r = read(page);
        if (!c.reads) {
            EXPECT_NE(r.init, 1);
            EXPECT_EQ(r.message, "QE-09: QEngReadTifQL: Unable to read page 0.");
            continue;
        }
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.bytes, grey);
    }
    // RowsPerStrip 1000 on a 4-row image: one strip of 4 rows.
    const std::string page = path("rps.tif");
    TIFF7File* f = nullptr;
    ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
    TIFF7Ifd* ifd = TIFF7CreateNewIfd();
    TIFF7SetFirstPrimaryIfd(f, ifd);
    fill_ifd(f, ifd, LayerImage{0, 0, 8, 4, 0, 0, 8, 1, 1, 1, {grey}, {4}, {}, 0});
    // Replaces the row count after the strip has been written; the data is still that of 4 rows.
    TIFF7SetLongValueByTag(f, ifd, 278, 1000);
    ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
    __CloseTIFQL(f);
    const ReadResult r = read(page);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.bytes, grey);
    ASSERT_EQ(r.chunks.size(), 1u);
    EXPECT_EQ(r.chunks[0].lines, 4);
}

// A layer declared far larger than its page (a few hundred bytes of deflate announcing a
// 2000 x 2000 second mask on a 16 x 6 page) is refused before it is decoded; one of twice
// the page plus a pixel still reads.
TEST_F(ReadTifQL, LayerFarLargerThanItsPageIsRefused) {
    struct Case {
        unsigned w, h;
        bool reads;
    };
    // The page is 16 x 6, so the largest layer allowed is 2 x 16 + 1 = 33 by 2 x 6 + 1 = 13. The
    // last case has the height of the page and is refused for a width of 34 alone, which shows
    // that each side is checked by itself.
    for (const Case c : {Case{2000, 2000, false}, Case{33, 13, true}, Case{34, 6, false}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const unsigned row = (c.w + 7) / 8;
        // Zeros compress extremely well: the 250 x 2000 = 500000 bytes of the large mask shrink to
        // a tiny strip, so the size of the file gives no hint of the memory a decoder would need.
        std::vector<unsigned char> zeros(std::size_t(row) * c.h), z(compressBound(uLong(zeros.size())));
        uLongf n = uLongf(z.size());
        ASSERT_EQ(compress(z.data(), &n, zeros.data(), uLong(zeros.size())), Z_OK);
        z.resize(n);
        const std::string page = path("big-layer.tif");
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(page.c_str(), &f, 0, 0), 1);
        TIFF7Ifd* primary = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, primary);
        fill_ifd(f, primary, LayerImage{2, 1, 16, 6, 0, 0, 1, 1, 0, 1, {std::vector<unsigned char>(12, 0)}, {6}, {}, 18});
        TIFF7Ifd* head = nullptr;
        ASSERT_EQ(TIFF7AddNewSubIfd(primary, &head), 0);
        fill_ifd(f, head, LayerImage{4, 1, c.w, c.h, 0, 0, 1, 1, 0, 8, {z}, {c.h}, {}, 16});
        ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
        __CloseTIFQL(f);
        const ReadResult r = read(page);
        // The page opens in all three cases. The size of a further layer is judged only in the
        // process step, so the refusal has to be looked for there.
        ASSERT_EQ(r.init, 1) << r.message;
        if (c.reads) {
            EXPECT_EQ(r.process, 1) << r.message;
            continue;
        }
        EXPECT_NE(r.process, 1);
        EXPECT_EQ(r.message, "QE-04: QEngReadTifQL: Layer 4 of " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                                 " pixels is far larger than its page of 16 x 6.");
    }
}

// Hints planes of a mixed-raster page are merged by hints into one dictionary in the
// header, and each pixel gets the omega value of the layer it shows (the background where
// its data lies) or else of the mask that chose it. The background's dictionary comes
// first and keeps its page 1; the mask's pages 1 and 2 move to 2 and 3, and its plane with
// them.
TEST_F(ReadTifQL, MixedRasterHintsPlanesBecomeOneOmegaSample) {
    const std::string page = path("conv.tif");
    std::vector<unsigned char> grey;
    // Both the mask and the background carry a plane, and each numbers its own pages from 1, so
    // the numbers clash until the dictionaries are merged.
    conversion_page(page, grey, true, true);
    const ReadResult r = read(page);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.header.extraParts, 1u);
    std::vector<unsigned char> want;
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 16; ++x) {
            const unsigned char g = grey[y * 8 + x / 2];
            const unsigned char m = static_cast<unsigned char>((x + y) % 3);
            // Left of x = 8 the background shows, whose plane is 1 throughout. To the right the
            // foreground has no plane of its own, so the mask's value is used, moved up by one: 1
            // becomes 2 and 2 becomes 3, while 0 stays 0.
            if (x < 8) want.insert(want.end(), {g, g, g, 1});
            else want.insert(want.end(), {255, 0, 136, static_cast<unsigned char>(m != 0 ? m + 1 : 0)});
        }
    EXPECT_EQ(r.bytes, want);
}
