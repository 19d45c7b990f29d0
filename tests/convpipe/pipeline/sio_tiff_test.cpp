// The TIFF sources and sinks: pages read through the layered TIFF library against
// ImageMagick's read, the sink's copy mode strip for strip (tifffile) and its raster mode
// (tiffinfo, ImageMagick), and the engine TIFF sink's appending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layered_tiff.h"
#include "sio_fixtures.h"
#include "tifffx.h"
#include "testsupport.h"

using namespace siotest;

namespace {

// The page's samples as ImageMagick gives them: one byte a sample, grey or RGB.
std::vector<unsigned char> our_samples(SioPage* page, int channels) {
    SioRasterInfo info{};
    EXPECT_EQ(getSioRasterInfo(page, &info), SIO_OK);
    Pixr* raster = nullptr;
    EXPECT_EQ(page->ops.getPixr(page->pageState, &raster), SIO_OK);
    std::vector<unsigned char> out;
    if (raster == nullptr) return out;
    const int w = info.width, h = info.height;
    const int bits = channels == 1 ? info.bitsPerPixel : 8 * 3;
    const int row = (w * bits + 31) / 32 * 4;
    std::vector<unsigned char> rows(std::size_t(row) * std::size_t(h));
    EXPECT_EQ(getSioRasterData(page, rows.data(), rows.size()), SIO_OK);
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* r = rows.data() + std::size_t(y) * std::size_t(row);
            if (bits == 1) out.push_back((r[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);  // 1 is ink
            else if (channels == 1) out.push_back(r[x]);
            else for (int c = 2; c >= 0; --c) out.push_back(r[x * 3 + c]);
        }
    return out;
}

std::vector<unsigned char> magick(const fs::path& file, int channels, const char* page = "[0]") {
    const fs::path raw = fixtures() / (file.filename().string() + (channels == 1 ? ".gray" : ".rgb"));
    EXPECT_EQ(testsupport::run("convert " + file.string() + page + " -depth 8 " + (channels == 1 ? "gray:" : "rgb:") +
                               raw.string()),
              0);
    return testsupport::read_file(raw);
}

struct TiffPages : ::testing::Test {
    static void SetUpTestSuite() { fixtures(); }
};

TEST_F(TiffPages, ReadEqualImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("tiffcp");
    struct Case {
        const char* name;
        const char* make;
        int channels;
        const char* coding;  // tiffcp's
    };
    // LZW and PackBits pages are read by the engine's TIFF reader, the others strip by strip.
    const Case cases[] = {
        {"g4.tif", "-monochrome -compress Group4", 1, ""},
        {"g3.tif", "-monochrome -compress Fax", 1, ""},
        {"bits.tif", "-monochrome -depth 1 -compress None", 1, ""},
        {"grey.tif", "-colorspace Gray -depth 8 -compress None", 1, ""},
        {"rgb.tif", "-depth 8 -compress None -type TrueColor", 3, ""},
        {"lzw_bits.tif", "-monochrome -depth 1 -compress None", 1, "-c lzw"},
        {"lzw_grey.tif", "-colorspace Gray -depth 8 -compress None", 1, "-c lzw"},
        {"lzw_rgb.tif", "-depth 8 -compress None -type TrueColor", 3, "-c lzw:2"},
        {"packbits_bits.tif", "-monochrome -depth 1 -compress None", 1, "-c packbits"},
        {"packbits_grey.tif", "-colorspace Gray -depth 8 -compress None", 1, "-c packbits"},
        {"packbits_rgb.tif", "-depth 8 -compress None -type TrueColor", 3, "-c packbits"},
        // A palette page is the colours its indexes stand for.
        {"pal4.tif", "-colors 16 -type Palette -depth 4 -compress None", 3, ""},
        {"pal8.tif", "-colors 200 -type Palette -depth 8 -compress None", 3, ""},
        {"lzw_pal4.tif", "-colors 16 -type Palette -depth 4 -compress None", 3, "-c lzw"},
        {"lzw_pal8.tif", "-colors 200 -type Palette -depth 8 -compress None", 3, "-c lzw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path made = fixtures() / (std::string("im_") + c.name), file = fixtures() / c.name;
        ASSERT_EQ(testsupport::run(std::string("convert -size 45x21 plasma:fractal -seed 3 ") + c.make + " " +
                                   made.string()),
                  0);
        // tiffcp lays the page out again: one strip of a few rows at a time.
        ASSERT_EQ(testsupport::run(std::string("tiffcp -r 8 ") + c.coding + " " + made.string() + " " + file.string()),
                  0);
        Source src(file);
        ASSERT_TRUE(src.ok()) << src.rc;
        Page page(src, 1);
        EXPECT_EQ(our_samples(page.page, c.channels), magick(file, c.channels));
    }
}

// The engine's reader is given the page asked for, not the file's first.
TEST_F(TiffPages, LzwSecondPageEqualsImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("tiffcp");
    const fs::path made = fixtures() / "im_two.tif", file = fixtures() / "lzw_two.tif";
    ASSERT_EQ(testsupport::run("convert -size 40x24 gradient:white-black gradient:black-white -colorspace Gray "
                               "-depth 8 -compress None " +
                               made.string()),
              0);
    ASSERT_EQ(testsupport::run("tiffcp -c lzw " + made.string() + " " + file.string()), 0);
    Source src(file);
    ASSERT_TRUE(src.ok()) << src.rc;
    Page page(src, 2);
    const std::vector<unsigned char> second = magick(file, 1, "[1]");
    EXPECT_EQ(our_samples(page.page, 1), second);
    EXPECT_NE(second, magick(file, 1, "[0]"));
}

TEST_F(TiffPages, CopyModeKeepsStrips) {
    const fs::path in = fixtures() / "copy_in.tif";
    ASSERT_EQ(testsupport::run("convert -size 120x80 plasma:fractal -seed 5 -monochrome -compress Group4 " + in.string()),
              0);
    const fs::path out = fixtures() / "copy_out.tif";
    ASSERT_EQ(write_pages(in, out, target_of(1, 2, 16)), SIO_OK);
    std::string a, b;
    const std::string py = testsupport::python() +
                           " -c \"import tifffile,sys,hashlib\nt=tifffile.TiffFile(sys.argv[1]); p=t.pages[0]\n"
                           "fh=t.filehandle\nfor o,n in zip(p.dataoffsets,p.databytecounts):\n"
                           "  fh.seek(o); print(hashlib.sha1(fh.read(n)).hexdigest())\" ";
    ASSERT_EQ(testsupport::run(py + in.string(), &a), 0);
    ASSERT_EQ(testsupport::run(py + out.string(), &b), 0);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

// Pages copied as they are coded keep what their coded rows need to be read: LZW rows
// differenced before coding keep their Predictor. Pages a plain TIFF cannot hold as they
// are (a 4-bit palette) are coded afresh; and a coding the writer cannot make (LZW, asked
// for as the page's own) becomes the nearest lossless one.
TEST_F(TiffPages, CopiedAndRecodedPagesEqualImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("compare");
    IMGF_REQUIRE_JUDGE("tiffcp");
    const struct {
        const char* name;
        const char* make;
        const char* coding;
        int32_t asked;  // the sink's contone coding: the page's own, as the writer node asks
        bool copied;
    } cases[] = {
        {"pred_rgb.tif", "-depth 8 -type TrueColor", "-c lzw:2", TFX_COMP_LZW, true},
        {"pred_grey.tif", "-colorspace Gray -depth 8", "-c lzw:2", TFX_COMP_LZW, true},
        {"lzw_pal4_out.tif", "-colors 16 -type Palette -depth 4", "-c lzw", TFX_COMP_LZW, false},
        {"raw_pal4_out.tif", "-colors 16 -type Palette -depth 4", "-c none", TFX_COMP_NONE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path made = fixtures() / (std::string("im_") + c.name), in = fixtures() / (std::string("in_") + c.name),
                       out = fixtures() / c.name;
        ASSERT_EQ(testsupport::run(std::string("convert -size 45x21 plasma:fractal -seed 4 ") + c.make +
                                   " -compress None " + made.string()),
                  0);
        ASSERT_EQ(testsupport::run(std::string("tiffcp ") + c.coding + " " + made.string() + " " + in.string()), 0);
        ASSERT_EQ(write_pages(in, out, target_of(1, 2, 1, c.asked)), SIO_OK);
        std::string ae, info;
        testsupport::run("compare -metric AE " + in.string() + " " + out.string() + " null: 2>&1", &ae);
        EXPECT_EQ(ae, "0");
        testsupport::run("tiffinfo " + out.string() + " 2>&1", &info);
        EXPECT_EQ(info.find("Predictor: horizontal differencing") != std::string::npos, c.copied) << info;
        EXPECT_EQ(info.find("palette color") != std::string::npos, false) << info;
    }
}

TEST_F(TiffPages, RasterModeJudgedByTiffinfo) {
    IMGF_REQUIRE_JUDGE("tiffinfo");
    // A PDF's Group 4 page is flattened and coded again.
    const fs::path out = fixtures() / "raster_out.tif";
    ASSERT_EQ(write_pages(fixtures() / "img2pdf_g4.pdf", out, target_of(1, 2, 16)), SIO_OK);
    std::string info;
    EXPECT_EQ(testsupport::run("tiffinfo -D " + out.string() + " 2>&1", &info), 0) << info;
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
    std::string ae;
    EXPECT_EQ(testsupport::run("compare -metric AE " + out.string() + " " + (fixtures() / "page.tif").string() +
                                   " null: 2>&1",
                               &ae),
              0)
        << ae;
    // An RGB page coded as JPEG with subtype 0 is stored as YCbCr, 2 x 2.
    const fs::path jpeg_out = fixtures() / "ycbcr_out.tif";
    ASSERT_EQ(write_pages(fixtures() / "photo.jpg", jpeg_out, target_of(1, 2, 1, 32, 90)), SIO_OK);
    EXPECT_EQ(testsupport::run("tiffinfo " + jpeg_out.string() + " 2>&1", &info), 0) << info;
    EXPECT_NE(info.find("YCbCr"), std::string::npos) << info;
    EXPECT_NE(info.find("2, 2"), std::string::npos) << info;
}

TEST_F(TiffPages, EngineSinkAppendsFromPageTwo) {
    IMGF_REQUIRE_JUDGE("tiffinfo");
    const fs::path out = fixtures() / "engine_out.tif";
    ASSERT_EQ(write_pages(fixtures() / "img2pdf_pages.pdf", out, target_of(6, 2, 1, 0, 80), {2, 3}), SIO_OK);
    std::string info;
    ASSERT_EQ(testsupport::run("tiffinfo " + out.string() + " 2>&1", &info), 0) << info;
    EXPECT_NE(info.find("TIFF Directory at offset"), std::string::npos);
    EXPECT_NE(info.find("Page Number: 0"), std::string::npos) << info;
    EXPECT_NE(info.find("Page Number: 1"), std::string::npos) << info;
    EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
    EXPECT_NE(info.find("JPEG"), std::string::npos) << info;
}

}  // namespace

namespace {

// The raster information and attributes come from the directory: a page whose strip lies
// past the end of the file still answers them.
TEST(TiffFacts, AnsweredWithoutDecoding) {
    IMGF_REQUIRE_JUDGE("tiffset");
    const fs::path tif = fixtures() / "strip_elsewhere.tif";
    ASSERT_EQ(testsupport::run("convert -size 96x40 xc:white -monochrome -units PixelsPerInch -density 200 "
                               "-compress Group4 " + tif.string() + " && tiffset -s 273 1 99999999 " + tif.string()),
              0);
    Source src(tif);
    ASSERT_TRUE(src.ok()) << src.rc;
    Page page(src, 1);
    SioRasterInfo info{};
    ASSERT_EQ(getSioRasterInfo(page.page, &info), SIO_OK);
    EXPECT_EQ(info.width, 96);
    EXPECT_EQ(info.height, 40);
    EXPECT_EQ(info.xResolution, 200);
    EXPECT_EQ(info.bitsPerPixel, 1);
    SioAttributes a{};
    ASSERT_EQ(page.page->ops.getAttributes(page.page->pageState, &a), SIO_OK);
    EXPECT_EQ(a.binary.depth, 1);
}

}  // namespace

// A strip that points past the file's end is a damaged page: reading it fails, whichever
// reader decodes it.
TEST_F(TiffPages, StripPastTheEndFails) {
    IMGF_REQUIRE_JUDGE("convert");
    for (const char* make : {"-monochrome -compress Group4", "-colorspace Gray -depth 8 -compress None",
                             "-colorspace Gray -depth 8 -compress LZW"}) {
        SCOPED_TRACE(make);
        const fs::path file = fixtures() / "past_end.tif";
        ASSERT_EQ(testsupport::run(std::string("convert -size 40x20 plasma:fractal -seed 2 ") + make +
                                   " -define tiff:rows-per-strip=20 " + file.string()),
                  0);
        // The one strip's offset, written in the first directory, is moved past the end.
        const std::string py = testsupport::python() +
                               " -c \"import struct,sys\nsys.argv.remove('--')\nb=bytearray(open(sys.argv[1],'rb').read())\n"
                               "o=struct.unpack_from('<I',b,4)[0]; n=struct.unpack_from('<H',b,o)[0]\n"
                               "for i in range(n):\n e=o+2+12*i\n t,ty,c=struct.unpack_from('<HHI',b,e)\n"
                               " if t==273: assert c==1; struct.pack_into('<I' if ty==4 else '<H',b,e+8,len(b)-int(sys.argv[2]))\n"
                               "open(sys.argv[1],'wb').write(b)\" ";
        for (const char* back : {"-60000", "4"}) {  // wholly past the end, or its last bytes
            SCOPED_TRACE(back);
            ASSERT_EQ(testsupport::run(py + file.string() + " -- " + back), 0);
            Source src(file);
            ASSERT_TRUE(src.ok()) << src.rc;
            Page page(src, 1);
            Pixr* raster = nullptr;
            EXPECT_NE(page.page->ops.getPixr(page.page->pageState, &raster), SIO_OK);
        }
    }
}

namespace {

// Rows of a small image: a bilevel one of ink stripes, a grey one of a ramp that the seed
// sets apart from another.
testsupport::LayerImage layer_image(std::uint32_t layer, std::uint32_t type, std::uint32_t res, std::uint32_t w,
                                    std::uint32_t h, unsigned seed) {
    testsupport::LayerImage im;
    im.layer = layer;
    im.type = type;
    im.res = res;
    im.width = w;
    im.height = h;
    im.compression = type == TFX_TYPE_BILEVEL ? TFX_COMP_G4 : TFX_COMP_NONE;
    const std::size_t row = type == TFX_TYPE_BILEVEL ? (w + 7) / 8 : w;
    im.rows.resize(row * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < row; ++x)
            im.rows[y * row + x] = type == TFX_TYPE_BILEVEL ? (y / 4 % 2 ? 0x0F : 0x00)
                                                            : std::uint8_t((x * 3 + y * 7 + seed * 50) & 0xFF);
    return im;
}

// The page's layer table as the layered TIFF library gives it.
std::vector<std::uint32_t> layer_table(const fs::path& file) {
    namespace d = testsupport::layered_detail;
    d::File stream;
    stream.f = std::fopen(file.c_str(), "rb");
    TfxLibrary* lib = nullptr;
    if (stream.f == nullptr || tfxCreateLibrary(nullptr, &lib) != 0) return {};
    struct Free {
        TfxLibrary* lib;
        ~Free() { std::free(lib); }
    } keep{lib};
    TfxReadFile* rf = nullptr;
    std::vector<std::uint32_t> out;
    if (tfxReadOpen(lib, &stream, 0, d::read, d::write, d::seek, d::seek_end, d::tell, &rf) == 0) {
        std::uint8_t g = 0, s = 0;
        std::uint16_t n = 0, annotations = 0;
        TfxPage* page = nullptr;
        const std::uint32_t* table = nullptr;
        std::uint32_t count = 0;
        if (tfxReadGetDocInfo(rf, &g, &s, &n) == 0 && tfxReadGetPage(rf, 0, &table, &count, &annotations, &page) < 10000 &&
            table != nullptr)
            out.assign(table, table + count);
        tfxClose(rf);
    }
    return out;
}

}  // namespace

// The layer word of a TIFF page's attributes, and the layer it is read from: one image, or a
// bilevel page whose one image the library puts in the mask layer, is a page of one image
// (1); any page of several layers is 2 and is read from the first layer it has. A plain TIFF
// sink writes each as that layer.
TEST_F(TiffPages, LayerWordAndChosenLayer) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("tiffinfo");
    const testsupport::LayerImage mask = layer_image(2, TFX_TYPE_BILEVEL, 200, 1728, 32, 0);
    const testsupport::LayerImage background = layer_image(1, TFX_TYPE_GREY8, 100, 864, 16, 1);
    testsupport::LayerImage foreground = layer_image(3, TFX_TYPE_GREY8, 200, 96, 10, 2);
    foreground.x = 300;
    foreground.y = 8;
    const fs::path grey = fixtures() / "plain_grey.tif", bilevel = fixtures() / "plain_bilevel.tif";
    ASSERT_EQ(testsupport::run("convert -size 45x21 plasma:fractal -seed 6 -colorspace Gray -depth 8 -compress None " +
                                   grey.string() + " && convert -size 45x21 plasma:fractal -seed 6 -monochrome "
                                   "-compress Group4 " + bilevel.string()),
              0);
    const struct Case {
        const char* name;
        std::vector<testsupport::LayerImage> images;  // none: the file made above
        std::vector<std::uint32_t> table;
        int32_t word;
        const testsupport::LayerImage* read;  // the image the page is read from; none: the file's
    } cases[] = {
        {"plain_grey.tif", {}, {1}, 1, nullptr},
        {"plain_bilevel.tif", {}, {0, 1}, 1, nullptr},
        {"background_mask.tif", {mask, background}, {1, 1}, 2, &background},
        {"mask_foreground.tif", {mask, foreground}, {0, 1, 1}, 2, &mask},
        {"profile_m.tif", {mask, background, foreground}, {1, 1, 1}, 2, &background},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = fixtures() / c.name;
        if (!c.images.empty()) {
            ASSERT_EQ(testsupport::write_layered_tiff(file.string(), {c.images}), "");
            EXPECT_EQ(testsupport::run("tiffinfo -D " + file.string() + " > /dev/null 2>&1"), 0);
        }
        EXPECT_EQ(layer_table(file), c.table);
        Source src(file);
        ASSERT_TRUE(src.ok()) << src.rc;
        Page page(src, 1);
        SioAttributes a{};
        ASSERT_EQ(getSioPageAttr(page.page, &a), SIO_OK);
        EXPECT_EQ(a.layer, c.word);
        EXPECT_EQ(a.documentType, 1);
        SioRasterInfo info{};
        ASSERT_EQ(getSioRasterInfo(page.page, &info), SIO_OK);
        // Into a plain TIFF whose parts take the page's own coding, which copies a page of
        // one image as stored: every page gives the pixels it is read as.
        const fs::path out = fixtures() / (std::string("out_") + c.name);
        ASSERT_EQ(write_pages(file, out, target_of(1, 2, info.compressed, info.compressed)), SIO_OK);
        EXPECT_EQ(magick(out, 1), our_samples(page.page, 1));
        if (c.read == nullptr) {
            EXPECT_EQ(our_samples(page.page, 1), magick(file, 1));
            continue;
        }
        EXPECT_EQ(uint32_t(info.width), c.read->width);
        EXPECT_EQ(uint32_t(info.height), c.read->height);
        EXPECT_EQ(uint32_t(info.xResolution), c.read->res);
        const bool ink = c.read->type == TFX_TYPE_BILEVEL;
        EXPECT_EQ(ink ? a.binary.depth : a.contone.depth, ink ? 1 : 8);
        // The chosen image's samples, as our_samples gives them (ink black).
        std::vector<unsigned char> expected;
        const std::size_t row = ink ? (c.read->width + 7) / 8 : c.read->width;
        for (std::size_t y = 0; y < c.read->height; ++y)
            for (std::size_t x = 0; x < c.read->width; ++x)
                expected.push_back(ink ? ((c.read->rows[y * row + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255)
                                       : c.read->rows[y * row + x]);
        EXPECT_EQ(our_samples(page.page, 1), expected);
    }
}
