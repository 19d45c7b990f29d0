// The sources and sinks over engine operations: the JPEG source's resolution rules and
// pixels against djpeg, the JPEG sink's copy and coding, the engine readers and the BMP
// sink (whose operations may not be in the engine yet), and the engine glue's header facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp_fixtures.h"
#include "pipeline/cpchain.h"
#include "pipeline/sio_engine.h"
#include "pixr_binarize.h"
#include "pixr_scale.h"
#include "pipeline/sio_formats.h"
#include "qeng_hdr.h"
#include "sio_fixtures.h"
#include "testsupport.h"

using namespace siotest;
using convpipe::sio::guess_resolution;

namespace {

// A JPEG of w x h made by Pillow, then its JFIF density set to unit and x, y (unit 0 and
// density 1:1 means no resolution at all).
fs::path jpeg_file(const std::string& name, int w, int h, int unit, int x, int y, bool colour = false) {
    const fs::path path = fixtures() / name;
    const std::string py = testsupport::python() +
                           " -c \"import sys,numpy as np\nfrom PIL import Image\n"
                           "w,h,c=int(sys.argv[2]),int(sys.argv[3]),sys.argv[4]=='1'\n"
                           "yy,xx=np.mgrid[0:h,0:w]\n"
                           "a=np.stack([xx%256,yy%256,(xx+yy)%256],2).astype(np.uint8) if c else ((xx*3+yy)%256).astype(np.uint8)\n"
                           "Image.fromarray(a).save(sys.argv[1],quality=92)\" " +
                           path.string() + " " + std::to_string(w) + " " + std::to_string(h) + " " + (colour ? "1" : "0");
    EXPECT_EQ(testsupport::run(py), 0);
    std::vector<unsigned char> b = testsupport::read_file(path);
    // Pillow writes APP0 right after the start of image: unit at 13, densities at 14-17.
    EXPECT_TRUE(b.size() > 18 && b[2] == 0xFF && b[3] == 0xE0);
    b[13] = std::uint8_t(unit);
    b[14] = std::uint8_t(x >> 8);
    b[15] = std::uint8_t(x);
    b[16] = std::uint8_t(y >> 8);
    b[17] = std::uint8_t(y);
    testsupport::write_file(path, b);
    return path;
}

TEST(JpegGuess, PaperSizes) {
    struct Case {
        int w, h, dpi;
    };
    const Case cases[] = {
        {850, 1100, 0},    // every nearest row is 100 dpi: no guess
        {2550, 3300, 300}, {1700, 2200, 200}, {3400, 4400, 400}, {5100, 6600, 600},
        {1700, 1100, 100},  // ratio 1.545: candidate 6 matches at 100 before candidate 2 at 200
        {2480, 3507, 300},  // A4
        {1000, 1000, 0},    // square: no candidates
        {2550, 3600, 0},    // no candidate within 90 pixels in both directions
        {0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        EXPECT_EQ(guess_resolution(c.w, c.h), c.dpi);
    }
}

TEST(JpegSource, Resolutions) {
    struct Case {
        const char* name;
        int w, h, unit, x, y, want_x, want_y;
    };
    const Case cases[] = {
        {"none_letter100.jpg", 850, 1100, 0, 1, 1, 300, 300},
        {"none_letter300.jpg", 2550, 3300, 0, 1, 1, 300, 300},
        {"none_wide.jpg", 1700, 1100, 0, 1, 1, 100, 100},
        {"declared300.jpg", 1700, 2200, 1, 300, 300, 300, 300},  // a declared resolution stays
        {"dpcm118.jpg", 640, 480, 2, 118, 118, 300, 300},
        {"dpcm47.jpg", 640, 480, 2, 47, 47, 100, 100},
        {"dpi150x75.jpg", 640, 480, 1, 150, 75, 150, 75},
        {"none_square.jpg", 500, 500, 0, 1, 1, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source src(jpeg_file(c.name, c.w, c.h, c.unit, c.x, c.y));
        ASSERT_TRUE(src.ok()) << src.rc;
        EXPECT_EQ(src.src->inputType, SIO_INPUT_JPEG);
        Page page(src, 1);
        SioRasterInfo info{};
        ASSERT_EQ(getSioRasterInfo(page.page, &info), SIO_OK);
        EXPECT_EQ(info.width, c.w);
        EXPECT_EQ(info.height, c.h);
        EXPECT_EQ(info.xResolution, c.want_x);
        EXPECT_EQ(info.yResolution, c.want_y);
        EXPECT_EQ(info.compressed, 32);
        SioAttributes a{};
        ASSERT_EQ(getSioPageAttr(page.page, &a), SIO_OK);
        EXPECT_EQ(a.documentType, 4);
        EXPECT_EQ(a.contone.compression, 32);
        EXPECT_EQ(a.contone.xResolution, c.want_x);
        EXPECT_EQ(a.pageFileMode, 1);
    }
}

TEST(JpegSource, OrientationComparesInches) {
    // A fine-mode fax page: 1728 x 1100 pixels at 204 x 98 dpi is 8.5 x 11.2 inches.
    EXPECT_EQ(convpipe::sio::orientation_of(1728, 1100, 204, 98), 1);
    EXPECT_EQ(convpipe::sio::orientation_of(3300, 2550, 300, 300), 2);
    EXPECT_EQ(convpipe::sio::orientation_of(2550, 3300, 300, 300), 1);
}

TEST(JpegSource, PixelsEqualDjpeg) {
    IMGF_REQUIRE_JUDGE("djpeg");
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        const fs::path jpg = jpeg_file(colour ? "px_colour.jpg" : "px_grey.jpg", 61, 37, 1, 200, 200, colour);
        const fs::path pnm = fixtures() / (colour ? "px_colour.pnm" : "px_grey.pnm");
        // readjpg upsamples chroma plainly, as djpeg does without fancy upsampling.
        ASSERT_EQ(testsupport::run("djpeg -nosmooth -pnm -outfile " + pnm.string() + " " + jpg.string()), 0);
        std::vector<unsigned char> want = testsupport::read_file(pnm);
        const std::string head = std::string(colour ? "P6" : "P5") + "\n61 37\n255\n";
        ASSERT_EQ(std::string(want.begin(), want.begin() + std::ptrdiff_t(head.size())), head);
        want.erase(want.begin(), want.begin() + std::ptrdiff_t(head.size()));
        Source src(jpg);
        ASSERT_TRUE(src.ok());
        Page page(src, 1);
        // Bottom-up bitmap rows, padded to 4 bytes; colour as B, G, R.
        const int channels = colour ? 3 : 1, row = (61 * channels + 3) / 4 * 4;
        std::vector<unsigned char> rows(std::size_t(row) * 37);
        ASSERT_EQ(getSioRasterData(page.page, rows.data(), rows.size()), SIO_OK);
        std::vector<unsigned char> got;
        for (int y = 36; y >= 0; --y)
            for (int x = 0; x < 61; ++x)
                for (int c = channels - 1; c >= 0; --c) got.push_back(rows[std::size_t(y * row + x * channels + c)]);
        EXPECT_EQ(got, want);
    }
}

// A four-sample file, plain CMYK or Adobe's inverted YCCK, is an RGB page: each ink takes
// its share off white, R = (255 - C)(255 - K) / 255, the inks as Pillow decodes them.
TEST(JpegSource, CmykPagesAreTheirRgb) {
    IMGF_REQUIRE_JUDGE("convert");
    for (const char* name : {"cmyk_im.jpg", "cmyk_pil.jpg"}) {
        SCOPED_TRACE(name);
        const fs::path jpg = fixtures() / name, want_file = fixtures() / (std::string(name) + ".rgb");
        // ImageMagick writes Adobe's inverted samples (YCCK); Pillow plain CMYK.
        if (std::string(name) == "cmyk_im.jpg") {
            ASSERT_EQ(testsupport::run("convert -size 45x29 plasma:fractal -seed 9 -colorspace CMYK -quality 95 " +
                                       jpg.string()),
                      0);
        } else {
            ASSERT_EQ(testsupport::run(testsupport::python() +
                                       " -c \"import sys,numpy as np\nfrom PIL import Image\n"
                                       "yy,xx=np.mgrid[0:29,0:45]\n"
                                       "a=np.stack([xx*5%256,yy*8%256,(xx+yy)*3%256,(xx*yy)%97],2).astype(np.uint8)\n"
                                       "Image.fromarray(a,'CMYK').save(sys.argv[1],quality=95)\" " +
                                       jpg.string()),
                      0);
        }
        ASSERT_EQ(testsupport::run(testsupport::python() +
                                   " -c \"import sys,numpy as np\nfrom PIL import Image\n"
                                   "c=np.asarray(Image.open(sys.argv[1]).convert('CMYK')).astype(np.uint32)\n"
                                   "w=255-c\nrgb=(w[:,:,:3]*w[:,:,3:4]+127)//255\n"
                                   "open(sys.argv[2],'wb').write(rgb.astype(np.uint8).tobytes())\" " +
                                   jpg.string() + " " + want_file.string()),
                  0);
        const std::vector<unsigned char> want = testsupport::read_file(want_file);
        Source src(jpg);
        ASSERT_TRUE(src.ok());
        Page page(src, 1);
        SioRasterInfo info{};
        ASSERT_EQ(getSioRasterInfo(page.page, &info), SIO_OK);
        EXPECT_EQ(info.bitsPerPixel, 24);
        EXPECT_EQ(info.colorModel, 7);
        const int row = (45 * 3 + 3) / 4 * 4;
        std::vector<unsigned char> rows(std::size_t(row) * 29);
        ASSERT_EQ(getSioRasterData(page.page, rows.data(), rows.size()), SIO_OK);
        ASSERT_EQ(want.size(), 45u * 29 * 3);
        int worst = 0;
        for (int y = 0; y < 29; ++y)
            for (int x = 0; x < 45; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int ours = rows[std::size_t((28 - y) * row + x * 3 + (2 - c))];  // bottom-up, B G R
                    worst = std::max(worst, std::abs(ours - int(want[std::size_t((y * 45 + x) * 3 + c)])));
                }
        // Pillow's libjpeg and the engine's may round an IDCT sample apart.
        EXPECT_LE(worst, 2);
    }
}

// The 1-bit page of a grey source comes from pixrBinarize; a bilevel page is framed.
TEST(JpegSource, BinaryPage) {
    Source src(jpeg_file("binary.jpg", 64, 40, 1, 300, 300));
    ASSERT_TRUE(src.ok());
    Page page(src, 1);
    Pixr* binary = nullptr;
    const int32_t rc = page.page->ops.getBinaryPixr(page.page->pageState, &binary);
    ASSERT_EQ(rc, SIO_OK);
    int32_t depth = 0, w = 0, frame = 0;
    pixrGetDepth(src.st.s->ipw, binary, &depth);
    pixrGetWidth(src.st.s->ipw, binary, &w);
    pixrGetFrame(src.st.s->ipw, binary, &frame);
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(frame, 32);
}

TEST(JpegSource, Refusals) {
    State st;
    SioSource* s = nullptr;
    EXPECT_EQ(convpipe::sio::make_jpeg_source(st.s, (fixtures() / "absent.jpg").c_str(), 4, &s), SIO_READ_ERROR);
    EXPECT_EQ(s, nullptr);
    Source src(jpeg_file("refuse.jpg", 20, 10, 0, 1, 1));
    SioPage* p = nullptr;
    EXPECT_EQ(InitSioPage(src.src, 0, &p), SIO_BAD_PARAMETER);
    EXPECT_EQ(InitSioPage(src.src, 2, &p), SIO_BAD_PARAMETER);
    // A slot of the source on something else.
    int32_t n = 0;
    int junk[8] = {0};
    EXPECT_EQ(src.src->ops.getPageCount(junk, &n), SIO_BAD_PARAMETER);
}

TEST(JpegSink, CopiesJpegPagesAndCodesOthers) {
    IMGF_REQUIRE_JUDGE("djpeg");
    const fs::path in = jpeg_file("copy_in.jpg", 64, 48, 1, 300, 300, true);
    const fs::path out = fixtures() / "copy_out.jpg";
    State st;
    SioAttributes target{};
    SioResetAttributes(&target);
    target.documentType = 4;
    target.contone.quality = 10;  // a copy takes no notice
    SioSink* sink = nullptr;
    ASSERT_EQ(InitSioDocument(st.s, out.c_str(), &target, &sink), SIO_OK);
    {
        Source src(in);
        Page page(src, 1);
        int32_t written = 0;
        ASSERT_EQ(SioWritePage(sink, page.page, nullptr, nullptr, &written), SIO_OK);
        EXPECT_EQ(written, 1);
        // Once decoded, the page's memory copy is what goes out.
        Pixr* raster = nullptr;
        ASSERT_EQ(page.page->ops.getPixr(page.page->pageState, &raster), SIO_OK);
        ASSERT_EQ(SioWritePage(sink, page.page, nullptr, nullptr, &written), SIO_OK);
    }
    {
        // A layered page (a PDF's Flate image) and a raster page are coded by writejpg.
        Source pdf(fixtures() / "img2pdf_png.pdf");
        Page page(pdf, 1);
        ASSERT_EQ(SioWritePage(sink, page.page, nullptr, nullptr, nullptr), SIO_OK);
        Source jpg(in);
        Page raster_page(jpg, 1);
        Pixr* raster = nullptr;
        ASSERT_EQ(raster_page.page->ops.getPixr(raster_page.page->pageState, &raster), SIO_OK);
        SioPage* derived = nullptr;
        ASSERT_EQ(InitSioDerivedPage(raster_page.page, raster, &derived), SIO_OK);
        ASSERT_EQ(SioWritePage(sink, derived, nullptr, nullptr, nullptr), SIO_OK);
        ReleaseSioPage(&derived);
    }
    FreeSioDocument(&sink);
    EXPECT_EQ(testsupport::read_file(fixtures() / "copy_out-1.jpg"), testsupport::read_file(in));
    EXPECT_EQ(testsupport::read_file(fixtures() / "copy_out-2.jpg"), testsupport::read_file(in));
    std::string out3, out4;
    EXPECT_EQ(testsupport::run("djpeg -pnm " + (fixtures() / "copy_out-3.jpg").string() + " | head -c 12", &out3), 0);
    EXPECT_EQ(out3.substr(0, 10), "P5\n120 90\n");
    EXPECT_EQ(testsupport::run("djpeg -pnm " + (fixtures() / "copy_out-4.jpg").string() + " | head -c 10", &out4), 0);
    EXPECT_EQ(out4.substr(0, 9), "P6\n64 48\n");
}

// Grey raster pages, and bilevel ones the chain widens to grey, are coded by writejpg:
// djpeg decodes them as grey, close to ImageMagick's reading of the page.
TEST(JpegSink, GreyAndBilevelPages) {
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("compare");
    struct Case {
        const char* name;
        const char* make;
    };
    const Case cases[] = {
        {"grey8.tif", "-size 64x48 gradient:black-white -colorspace Gray -depth 8 -compress None"},
        {"bilevel_g4.tif", "-size 64x48 xc:white -fill black -draw 'rectangle 8,8 40,30' -type bilevel "
                           "-compress Group4"},
    };
    State st;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tif = fixtures() / c.name, out = fixtures() / (std::string(c.name) + ".jpg");
        ASSERT_EQ(testsupport::run(std::string("convert ") + c.make + " " + tif.string()), 0);
        SioAttributes target = cptest::open_sink(4, 8);
        SioSink* sink = nullptr;
        ASSERT_EQ(InitSioDocument(st.s, out.c_str(), &target, &sink), SIO_OK);
        {
            Source src(tif);
            ASSERT_TRUE(src.ok()) << src.rc;
            Page page(src, 1);
            ASSERT_EQ(convpipe::chain::convert_into(page.page, sink, {}), SIO_OK);
        }
        FreeSioDocument(&sink);
        const fs::path written = fixtures() / (std::string(c.name) + "-1.jpg");
        std::string head;
        EXPECT_EQ(testsupport::run("djpeg -pnm " + written.string() + " | head -c 9", &head), 0);
        EXPECT_EQ(head, "P5\n64 48\n");
        EXPECT_LE(cptest::compare_metric("RMSE", written.string(), tif.string()), 0.05);
    }
}

// ---- Engine readers and the BMP sink ----

TEST(EngineReaderSource, PngGifBmpEqualImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    struct Case {
        const char* op;
        const char* file;
        const char* make;  // ImageMagick's arguments before the output name
        int channels, bits;
    };
    // ImageMagick writes BMP4 (a 124-byte header) by default, which readbmp refuses: BMP3.
    const Case cases[] = {
        {"readpng", "rgb8.png", "gradient:red-blue -depth 8 PNG24:", 3, 8},
        {"readpng", "palette.png", "gradient:red-blue -colors 7 PNG8:", 3, 8},
        {"readpng", "rgb16.png", "gradient:red-blue -depth 16 PNG48:", 3, 16},
        {"readpng", "grey16.png", "gradient:black-white -depth 16 -define png:color-type=0 PNG:", 1, 16},
        {"readpng", "grey8.png", "gradient:black-white -depth 8 -define png:color-type=0 PNG:", 1, 8},
        // Opaque alpha: the mask part is laid on white and leaves the colour as it is.
        {"readpng", "rgba.png", "gradient:red-blue -alpha on -depth 8 PNG32:", 3, 8},
        {"readpng", "rgba16.png", "gradient:red-blue -alpha on -depth 16 PNG64:", 3, 16},
        {"readpng", "grey_alpha.png", "gradient:black-white -alpha on -depth 8 -define png:color-type=4 PNG:", 1, 8},
        {"readgif", "reader.gif", "gradient:red-blue -depth 8 ", 3, 8},
        {"readbmp", "reader.bmp", "gradient:red-blue -depth 8 BMP3:", 3, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Every reader is in the engine: one that goes missing is a regression, not a skip.
        ASSERT_TRUE(have_operation(c.op)) << "the engine operation " << c.op << " is not registered";
        const fs::path file = fixtures() / c.file;
        ASSERT_EQ(testsupport::run(std::string("convert -size 33x17 ") + c.make + file.string()), 0);
        Source src(file);
        ASSERT_TRUE(src.ok()) << src.rc;
        Page page(src, 1);
        // One page object: a second fetch before its release is refused.
        SioPage* again = nullptr;
        EXPECT_EQ(InitSioPage(src.src, 1, &again), SIO_BAD_PARAMETER);
        SioRasterInfo info{};
        ASSERT_EQ(getSioRasterInfo(page.page, &info), SIO_OK);
        EXPECT_EQ(info.bitsPerPixel, 8 * c.channels);
        // Bottom-up bitmap rows padded to 4 bytes, colour as B, G, R.
        const int n = c.channels, row = (33 * n + 3) / 4 * 4;
        std::vector<unsigned char> rows(std::size_t(row) * 17);
        ASSERT_EQ(getSioRasterData(page.page, rows.data(), rows.size()), SIO_OK);
        std::vector<unsigned char> got;
        for (int y = 16; y >= 0; --y)
            for (int x = 0; x < 33; ++x)
                for (int k = n - 1; k >= 0; --k) got.push_back(rows[std::size_t(y * row + x * n + k)]);
        const fs::path raw = fixtures() / (std::string(c.file) + ".raw");
        ASSERT_EQ(testsupport::run("convert " + file.string() + " -endian MSB -depth " + std::to_string(c.bits) + " " +
                                   (n == 3 ? "rgb:" : "gray:") + raw.string()),
                  0);
        std::vector<unsigned char> want = testsupport::read_file(raw);
        // ImageMagick's own 16-to-8 step truncates v / 257; the page rounds it, as libpng's
        // scaling does: the 16-bit samples ImageMagick reads are the judge.
        if (c.bits == 16) {
            std::vector<unsigned char> narrowed;
            for (std::size_t i = 0; i + 1 < want.size(); i += 2)
                narrowed.push_back(std::uint8_t(((want[i] << 8 | want[i + 1]) * 255 + 32767) / 65535));
            want = narrowed;
        }
        EXPECT_EQ(got, want);
    }
}

// A PNG page released (after its rows were read) is loaded anew for its conversion; an RGB
// file marked as sRGB is in all but name (no gAMA or 1/2.2, sRGB's primaries) is an sRGB
// page; one of another gamma stays as the reader gives it (GenRGB, with its gamma).
TEST(EngineReaderSource, PngPagesAgainAndTheirColour) {
    IMGF_REQUIRE_JUDGE("convert");
    if (!have_operation("readpng")) GTEST_SKIP() << "not in the engine yet: readpng";
    const struct {
        const char* file;
        const char* make;
        int32_t colour;
    } cases[] = {
        {"marked.png", "-define png:color-type=2", 111},  // ImageMagick's gAMA 1/2.2 and cHRM
        {"bare.png", "-define png:color-type=2 -define png:exclude-chunks=gAMA,cHRM,sRGB,bKGD", 111},
        {"linear.png", "-define png:color-type=2 -define png:exclude-chunks=sRGB,cHRM -set gamma 1.0", 105},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = fixtures() / c.file;
        ASSERT_EQ(testsupport::run(std::string("convert -size 33x17 gradient:red-blue ") + c.make + " " + file.string()), 0);
        Source src(file);
        ASSERT_TRUE(src.ok()) << src.rc;
        std::vector<unsigned char> first, second;
        for (auto* rows : {&first, &second}) {
            Page page(src, 1);
            ASSERT_NE(page.page, nullptr);
            QipImage* image = page.image();
            ASSERT_NE(image, nullptr);
            ASSERT_NE(image->layers, nullptr);
            EXPECT_EQ(image->layers->desc->colour, c.colour);
            rows->resize(std::size_t((33 * 3 + 3) / 4 * 4) * 17);
            ASSERT_EQ(getSioRasterData(page.page, rows->data(), rows->size()), SIO_OK);
        }
        EXPECT_EQ(first, second);
    }
}

TEST(BmpSink, NamesItsPages) {
    ASSERT_TRUE(have_operation("writebmp")) << "the engine operation writebmp is not registered";
    IMGF_REQUIRE_JUDGE("compare");
    State st;
    SioAttributes target{};
    SioResetAttributes(&target);
    target.documentType = 5;
    SioSink* sink = nullptr;
    const fs::path base = fixtures() / "thumbs";
    ASSERT_EQ(InitSioDocument(st.s, base.c_str(), &target, &sink), SIO_OK);
    Source src(fixtures() / "img2pdf_png.pdf");
    for (int i = 0; i < 2; ++i) {
        Page page(src, 1);
        ASSERT_EQ(SioWritePage(sink, page.page, nullptr, nullptr, nullptr), SIO_OK);
    }
    FreeSioDocument(&sink);
    for (const char* name : {"thumbs-1.zazed", "thumbs-2.zazed"}) {
        std::string size;
        EXPECT_EQ(testsupport::run("identify -format '%m %wx%h' bmp:" + (fixtures() / name).string(), &size), 0);
        EXPECT_EQ(size, "BMP3 120x90") << name;
        // The page is the PNG img2pdf embedded losslessly.
        std::string ae;
        testsupport::run("compare -metric AE bmp:" + (fixtures() / name).string() + " " +
                             (fixtures() / "grey.png").string() + " null: 2>&1",
                         &ae);
        EXPECT_EQ(ae, "0") << name;
    }
    // A 4-bit grey TIFF page, widened for the palette.
    const fs::path grey4 = fixtures() / "grey4.tif";
    ASSERT_EQ(testsupport::run("convert -size 40x20 gradient:black-white -colorspace Gray -depth 4 -compress None " +
                               grey4.string()),
              0);
    SioAttributes single = target;
    single.subtype = 6;
    const fs::path named = fixtures() / "grey4.bmp";
    SioSink* one = nullptr;
    ASSERT_EQ(InitSioDocument(st.s, named.c_str(), &single, &one), SIO_OK);
    {
        Source tif(grey4);
        ASSERT_TRUE(tif.ok()) << tif.rc;
        Page page(tif, 1);
        ASSERT_EQ(SioWritePage(one, page.page, nullptr, nullptr, nullptr), SIO_OK);
    }
    FreeSioDocument(&one);
    std::string ae;
    testsupport::run("compare -metric AE bmp:" + named.string() + " " + grey4.string() + " null: 2>&1", &ae);
    EXPECT_EQ(ae, "0");
}

// 1-bit pages of either photometric reach the bitmap with ink black, as ImageMagick reads them.
TEST(BmpSink, BilevelPages) {
    IMGF_REQUIRE_JUDGE("compare");
    IMGF_REQUIRE_JUDGE("identify");
    State st;
    SioAttributes target{};
    SioResetAttributes(&target);
    target.documentType = 5;
    target.subtype = 6;
    for (const char* photometric : {"min-is-white", "min-is-black"}) {
        SCOPED_TRACE(photometric);
        const fs::path tif = fixtures() / (std::string("bilevel_") + photometric + ".tif");
        ASSERT_EQ(testsupport::run("convert -size 61x23 pattern:checkerboard -threshold 50% -type bilevel "
                                   "-compress Group4 " + tif.string() + " && tiffset -s 262 " +
                                   (photometric[7] == 'b' ? "1 " : "0 ") + tif.string()),
                  0);
        // ImageMagick reads the photometric tag: its reading of the file is the judge.
        ASSERT_EQ(testsupport::run("convert " + tif.string() + " " + tif.string() + ".png"), 0);
        const fs::path bmp = fixtures() / (std::string("bilevel_") + photometric + ".bmp");
        SioSink* sink = nullptr;
        ASSERT_EQ(InitSioDocument(st.s, bmp.c_str(), &target, &sink), SIO_OK);
        {
            Source src(tif);
            ASSERT_TRUE(src.ok()) << src.rc;
            Page page(src, 1);
            ASSERT_EQ(SioWritePage(sink, page.page, nullptr, nullptr, nullptr), SIO_OK);
        }
        FreeSioDocument(&sink);
        std::string facts;
        EXPECT_EQ(testsupport::run("identify -format '%m %wx%h' bmp:" + bmp.string(), &facts), 0);
        EXPECT_EQ(facts, "BMP3 61x23");
        std::string ae;
        testsupport::run("compare -metric AE bmp:" + bmp.string() + " " + tif.string() + ".png null: 2>&1", &ae);
        EXPECT_EQ(ae, "0");
    }
}

// ---- Header facts ----

TEST(EngineHeaders, ResolutionOfAnOrigin) {
    struct Case {
        const char* resolution;
        const char* aspect;
        const char* units;
        double x, y;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 72, 72},
        {"300", nullptr, nullptr, 300, 300},
        {"204", "2.0816326530612246", nullptr, 204, 98},
        {"118", nullptr, "cm", 299.72, 299.72},   // dots per centimetre
        {"118", nullptr, "Centimeter", 299.72, 299.72},
        {"1", nullptr, nullptr, 72, 72},          // 1 is no resolution
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resolution ? c.resolution : "none");
        convpipe::sio::HeaderPtr h = convpipe::sio::make_header(8, 8, 8, 8, 1, 1, 0, 0);
        ASSERT_TRUE(h);
        if (c.resolution) h->rest = QEHdrSetHeaderParam(h->rest, "Origin", "resolution", c.resolution);
        if (c.aspect) h->rest = QEHdrSetHeaderParam(h->rest, "Origin", "aspect", c.aspect);
        if (c.units) h->rest = QEHdrSetHeaderParam(h->rest, "Origin", "units", c.units);
        const convpipe::sio::Resolution r = convpipe::sio::header_resolution(h.get());
        EXPECT_NEAR(r.x, c.x, 1e-6);
        EXPECT_NEAR(r.y, c.y, 1e-6);
    }
    EXPECT_FALSE(convpipe::sio::make_header(8, 8, 8, 8, 1, 1, 0, 2));  // frame interleave
}

TEST(EngineHeaders, NamedOperations) {
    convpipe::sio::HeaderPtr h = convpipe::sio::make_header(16, 4, 8, 16, 1, 5, 0, 0);
    convpipe::sio::HeaderList list(h.get());
    convpipe::sio::EngineOp op;
    EXPECT_EQ(convpipe::sio::start_changespace(op, list.list, 5), 0);  // cieluv has no name here
    EXPECT_EQ(op.start("no-such-operation", {}), SIO_INTERNAL);
}

}  // namespace
