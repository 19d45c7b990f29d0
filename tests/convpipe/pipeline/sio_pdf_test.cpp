// The PDF source and sink: layers read from img2pdf's and pikepdf's files against
// pdfimages and pikepdf, the resolution rules, pass-through judged by qpdf and pdfimages,
// JBIG2 sections and their shared dictionary, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/qip.h"
#include "pipeline/sio.h"
#include "pipeline/sio_formats.h"
#include "qeng_engine.h"
#include "sio_fixtures.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace siotest;

namespace {

// Runs the PDF reader and writer on fixture files and holds the results against outside programs.
// The reading tests open a Source, take a Page from it and walk the image's linked layers,
// comparing sizes, codes, resolutions and positions with pdfimages rows or fixed values. The
// writing tests send pages to a sink and then let qpdf, pdfimages, pdfinfo or ImageMagick's
// compare judge the finished file. Inputs and outputs share the one folder that fixtures()
// returns; it is first called here, once, before the suite's first test.
struct PdfLayers : ::testing::Test {
    static void SetUpTestSuite() { fixtures(); }
};

TEST_F(PdfLayers, TableEqualsPdfimages) {
    IMGF_REQUIRE_JUDGE("pdfimages");
    IMGF_REQUIRE_JUDGE("img2pdf");
    const fs::path& d = fixtures();
    for (const char* name : {"img2pdf_jpeg.pdf", "img2pdf_g4.pdf", "img2pdf_png.pdf", "two_res.pdf", "flate_dct.pdf",
                             "masked.pdf"}) {
        SCOPED_TRACE(name);
        const std::vector<PdfimagesRow> want = pdfimages_list(d / name);
        Source src(d / name);
        ASSERT_TRUE(src.ok());
        std::vector<const QipLayer*> drawn;
        Page page(src, 1);
        QipImage* image = page.image();
        ASSERT_NE(image, nullptr);
        // Layers of kinds that are not drawn are left out, because the count and order of this
        // list must match the rows of pdfimages.
        for (const QipLayer* l = image->layers; l != nullptr; l = l->next)
            if (convpipe::qip::drawn_kind(l->kind)) drawn.push_back(l);
        ASSERT_EQ(drawn.size(), want.size());
        // pdfimages lists a /Mask after its image; the layers put it first.
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            const QipLayer* l = drawn[i];
            // A kind 2 layer takes the row after its own position, and the layer behind it takes
            // the row before. For masked.pdf the kinds are 2, 1: at i = 0 the mask reads want[1],
            // at i = 1 the image reads want[0]. Without a mask the index is simply i. The rule
            // relies on a mask being followed directly by its image.
            const PdfimagesRow& w = want[l->kind == 2 ? i + 1 : (i > 0 && drawn[i - 1]->kind == 2 ? i - 1 : i)];
            EXPECT_EQ(l->width, w.width);
            EXPECT_EQ(l->height, w.height);
            EXPECT_EQ(l->desc->bitsPerSample[0], w.bits);
            EXPECT_EQ(encoding_of(l->desc->compression), w.enc) << "code " << l->desc->compression;
            // Layers keep fractional resolutions, so both values are rounded to whole pixels per
            // inch before they meet the listed ones.
            EXPECT_EQ(std::lround(l->desc->xResolution), w.x_ppi);
            EXPECT_EQ(std::lround(l->desc->yResolution), w.y_ppi);
        }
    }
}

// JBIG2 pages from the engine's own PDF writer, with their shared /JBIG2Globals.
TEST_F(PdfLayers, Jbig2PagesEqualPdfimages) {
    IMGF_REQUIRE_JUDGE("pdfimages");
    const fs::path file = testsupport::source_dir() / "tests/fuzz/seeds/siosource/jbig2-ours-sections.pdf";
    const std::vector<PdfimagesRow> want = pdfimages_list(file);
    Source src(file);
    ASSERT_TRUE(src.ok());
    int32_t count = 0;
    ASSERT_EQ(SioFilePageCount(src.src, &count), SIO_OK);
    // One listed image per page is what lets page n be matched with want[n - 1] below, so a
    // different count has to stop the test here.
    ASSERT_EQ(std::size_t(count), want.size());
    for (int32_t n = 1; n <= count; ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        Page page(src, n);
        QipImage* im = page.image();
        ASSERT_NE(im, nullptr);
        const QipLayer* l = im->layers;
        ASSERT_NE(l, nullptr);
        const PdfimagesRow& w = want[std::size_t(n - 1)];
        EXPECT_EQ(l->width, w.width);
        EXPECT_EQ(l->height, w.height);
        EXPECT_EQ(encoding_of(l->desc->compression), w.enc);
        EXPECT_EQ(std::lround(l->desc->xResolution), w.x_ppi);
        // The shared dictionary hangs on the image and not in its layer list, which is why the
        // first layer above could be taken as the page's picture.
        ASSERT_NE(im->dictionary, nullptr);
        EXPECT_EQ(im->dictionary->kind, 5);
    }
}

TEST_F(PdfLayers, CodesKindsAndColours) {
    const fs::path& d = fixtures();
    struct Case {
        const char* file;
        std::vector<int> kinds, codes;
        int colour;  // of the last layer
    };
    // A chain of filters has a code of its own: plain DCT reads as 1, but DCT under Flate reads as
    // 10, both with colour 18. Kinds and codes are listed in layer order, so the mask of
    // masked.pdf stands first.
    const Case cases[] = {
        {"flate_dct.pdf", {1}, {10}, 18},
        {"masked.pdf", {2, 1}, {6, 6}, 1},
        {"img2pdf_g4.pdf", {7}, {3}, 1},
        {"img2pdf_jpeg.pdf", {1}, {1}, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Source src(d / c.file);
        ASSERT_TRUE(src.ok());
        Page page(src, 1);
        ASSERT_NE(page.image(), nullptr);
        std::vector<int> kinds, codes;
        int colour = 0;
        for (const QipLayer* l = page.image()->layers; l != nullptr; l = l->next) {
            kinds.push_back(l->kind);
            codes.push_back(l->desc->compression);
            // Overwritten on each pass, so the last layer's value remains. For masked.pdf that is
            // the image's colour, not the mask's.
            colour = l->colour;
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(colour, c.colour);
    }
}

TEST_F(PdfLayers, FilterArraysAgreeWithPikepdf) {
    const fs::path& d = fixtures();
    std::string out;
    // The script sits in double quotes for the shell, so its own strings use single quotes.
    // /Filter may be one name or an array; a single name is wrapped in a list so that both forms
    // print the same way, one line per file.
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"import pikepdf,sys\n"
                               "for f in sys.argv[1:]:\n"
                               "  p=pikepdf.open(f); x=list(p.pages[0].images.values())[0]\n"
                               "  fl=x.get('/Filter'); print(' '.join(str(n) for n in (fl if isinstance(fl,pikepdf.Array) else [fl])))\" " +
                               (d / "flate_dct.pdf").string() + " " + (d / "a85_g4.pdf").string(), &out),
              0);
    // Filters are listed in decoding order, outermost first. This confirms by a second reader that
    // the two fixtures really carry the chains that the code checks for flate_dct.pdf and
    // a85_g4.pdf depend on.
    EXPECT_EQ(out, "/FlateDecode /DCTDecode\n/ASCII85Decode /CCITTFaxDecode\n");
}

// A page is read only when every layer can be decoded; ASCII85 armour needs "ascii85" (its
// pixels are judged by pdfimages in qip_test.cpp).
TEST_F(PdfLayers, Ascii85OverGroup4) {
    ASSERT_TRUE(have_operation("ascii85"));
    Source src(fixtures() / "a85_g4.pdf");
    Page page(src, 1);
    ASSERT_NE(page.image(), nullptr);
    // Group 4 under ASCII85 has code 12, while bare Group 4 in img2pdf_g4.pdf has code 3; the
    // layer's kind is 7 in both.
    EXPECT_EQ(page.image()->layers->desc->compression, 12);
    EXPECT_EQ(page.image()->layers->kind, 7);
    const fs::path out = fixtures() / "pass_a85.pdf";
    ASSERT_EQ(pass_through(fixtures() / "a85_g4.pdf", out), SIO_OK);
    EXPECT_EQ(extracted_streams(fixtures() / "a85_g4.pdf"), extracted_streams(out));
}

TEST_F(PdfLayers, ResolutionsAndPositions) {
    const fs::path& d = fixtures();
    {
        Source src(d / "two_res.pdf");
        Page page(src, 1);
        QipImage* im = page.image();
        ASSERT_NE(im, nullptr);
        EXPECT_DOUBLE_EQ(im->xResolution, 300);
        EXPECT_DOUBLE_EQ(im->yResolution, 300);
        const QipLayer* small = im->layers->next;
        ASSERT_NE(small, nullptr);
        // The second layer keeps its own 200 dpi although the page image runs at 300, so a layer's
        // resolution must not be taken from the image.
        EXPECT_DOUBLE_EQ(small->desc->xResolution, 200);
        // 7.2 pt from the left and 14.4 pt from the top, in 300 dpi pixels.
        EXPECT_EQ(small->x, 30);
        // Positions use the page image's resolution, not the layer's: 7.2 / 72 * 300 = 30 and 14.4
        // / 72 * 300 = 60. At the layer's own 200 dpi they would come out as 20 and 40.
        EXPECT_EQ(small->y, 60);
        EXPECT_EQ(im->width, 240);
        // At 300 dpi, 240 by 300 pixels is 0.8 by 1 inch, or 57.6 by 72 points.
        EXPECT_EQ(im->height, 300);
    }
    {
        Source src(d / "odd_res.pdf");
        Page page(src, 1);
        ASSERT_NE(page.image(), nullptr);
        const QipLayerDesc& desc = *page.image()->layers->desc;
        // 300.2 and 299.6 lie within 2 per cent; 299 is odd, so y takes x's value.
        EXPECT_NEAR(desc.xResolution, 300.2, 1e-9);
        // The two values differ by 0.6, about 0.2 per cent, well inside the limit. The tight
        // tolerance shows that y is replaced by x's exact value and not by an average or a rounded
        // 300.
        EXPECT_NEAR(desc.yResolution, 300.2, 1e-9);
    }
}

TEST_F(PdfLayers, InheritedMediaBoxAndRefusals) {
    const fs::path& d = fixtures();
    {
        Source src(d / "inherited.pdf");
        Page page(src, 1);
        ASSERT_NE(page.image(), nullptr);
        EXPECT_EQ(page.image()->geomWidth, 29);
        EXPECT_EQ(page.image()->geomHeight, 22);
    }
    {
        // A turned placement has no box in rows: the page is refused, nothing divides by 0.
        Source src(d / "skewed.pdf");
        // Opening the source and the page still works; the error appears only when the image or
        // the attributes are asked for.
        ASSERT_TRUE(src.ok());
        Page page(src, 1);
        void* image = nullptr;
        EXPECT_EQ(page.page->ops.getNativeImage(page.page->pageState, &image), SIO_READ_ERROR);
        SioAttributes a{};
        EXPECT_EQ(getSioPageAttr(page.page, &a), SIO_READ_ERROR);
    }
    State st;
    SioSource* s = nullptr;
    // A header line with nothing after it: the file starts like a PDF but has no objects or
    // cross-reference table to read, so opening must fail as a read error.
    testsupport::write_file(d / "not.pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'});
    EXPECT_EQ(InitSioFile(st.s, (d / "not.pdf").c_str(), &s), SIO_READ_ERROR);
    Source src(d / "two_res.pdf");
    SioPage* p = nullptr;
    // Page numbers start at 1 and this file has one page, so 0 and 2 are the nearest values
    // outside the range on either side.
    EXPECT_EQ(InitSioPage(src.src, 0, &p), SIO_BAD_PARAMETER);
    EXPECT_EQ(InitSioPage(src.src, 2, &p), SIO_BAD_PARAMETER);
}

TEST_F(PdfLayers, AttributesOfAPage) {
    Source src(fixtures() / "img2pdf_g4.pdf");
    Page page(src, 1);
    SioAttributes a{};
    ASSERT_EQ(getSioPageAttr(page.page, &a), SIO_OK);
    EXPECT_EQ(a.documentType, 3);
    EXPECT_EQ(a.subtype, 1);
    EXPECT_EQ(a.pageFileMode, 2);
    EXPECT_EQ(a.binary.depth, 1);
    // Attributes use a different numbering from layers: this Group 4 page is compression 16 here
    // and in the raster info, while its layer's code is 3. A depth of 0 marks the contone half as
    // unused.
    EXPECT_EQ(a.binary.compression, 16);
    EXPECT_EQ(a.contone.depth, 0);
    SioRasterInfo info{};
    ASSERT_EQ(getSioRasterInfo(page.page, &info), SIO_OK);
    EXPECT_EQ(info.bitsPerPixel, 1);
    EXPECT_EQ(info.compressed, 16);
}

// ---- Sink ----

TEST_F(PdfLayers, PassThroughKeepsEveryStream) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    const fs::path& d = fixtures();
    for (const char* name : {"img2pdf_jpeg.pdf", "img2pdf_g4.pdf", "img2pdf_png.pdf", "flate_dct.pdf", "two_res.pdf",
                             "img2pdf_pages.pdf", "masked.pdf", "img2pdf_noise.pdf"}) {
        SCOPED_TRACE(name);
        const fs::path out = d / (std::string("pass_") + name);
        ASSERT_EQ(pass_through(d / name, out), SIO_OK);
        std::string check;
        // The error stream is joined to the output so that qpdf's messages land in check and are
        // printed on failure. qpdf exits with a nonzero status for warnings as well as errors, so
        // 0 is a strict result.
        EXPECT_EQ(testsupport::run("qpdf --check " + out.string() + " 2>&1", &check), 0) << check;
        // Comparing the extracted streams shows that the image data was carried over and not
        // decoded and coded again, which a comparison of pixels could not tell.
        EXPECT_EQ(extracted_streams(d / name), extracted_streams(out));
        EXPECT_EQ(pdfimages_list(d / name).size(), pdfimages_list(out).size());
    }
}

// Raster pages (a JPEG file's, a TIFF file's) become one-layer images coded by the sink.
TEST_F(PdfLayers, RasterPagesAreCodedBySink) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    struct Case {
        const char* in;
        // Compression values requested from the sink for bilevel and for continuous-tone pages;
        // enc is the name pdfimages should then report.
        int32_t binary, contone;
        const char* enc;
        int width, height, bits;
    };
    const Case cases[] = {
        {"photo.jpg", 1, 32, "jpeg", 200, 150, 8},
        {"page.tif", 2, 0, "ccitt", 300, 200, 1},   // Group 3, one-dimensional
        {"page.tif", 8, 0, "ccitt", 300, 200, 1},   // Group 3, two-dimensional
        {"page.tif", 16, 0, "ccitt", 300, 200, 1},  // Group 4
        {"page.tif", 2048, 0, "jbig2", 300, 200, 1},
        {"page.tif", 0x4000, 0, "image", 300, 200, 1},
    };
    // The requested binary value is part of the name because three cases share the encoding ccitt.
    // They become coded_ccitt_2, coded_ccitt_8 and coded_ccitt_16, and the second loop finds the
    // files again by the same names.
    auto name_of = [](const Case& c) { return std::string("coded_") + c.enc + "_" + std::to_string(c.binary); };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " as " + c.enc);
        const fs::path out = fixtures() / (name_of(c) + ".pdf");
        ASSERT_EQ(write_pages(fixtures() / c.in, out, target_of(3, 2, c.binary, c.contone)), SIO_OK);
        std::string check;
        EXPECT_EQ(testsupport::run("qpdf --check " + out.string() + " 2>&1", &check), 0) << check;
        const std::vector<PdfimagesRow> rows = pdfimages_list(out);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].enc, c.enc);
        EXPECT_EQ(rows[0].width, c.width);
        EXPECT_EQ(rows[0].height, c.height);
        EXPECT_EQ(rows[0].bits, c.bits);
    }
    // The bilevel page keeps its pixels through every coding.
    for (const Case& c : cases) {
        // JPEG coding is lossy, so the photo cannot be compared for exact pixels; the 1-bit cases,
        // which come from page.tif, can.
        if (c.bits != 1) continue;
        SCOPED_TRACE(name_of(c));
        const fs::path out = fixtures() / (name_of(c) + ".pdf");
        // Only a prefix: pdfimages adds a number and extension, so the first image lands in a file
        // such as coded_ccitt_16-000.png.
        const fs::path png = fixtures() / name_of(c);
        ASSERT_EQ(testsupport::run("pdfimages -png " + out.string() + " " + png.string()), 0);
        std::string ae;
        // The AE metric counts differing pixels, and compare exits with 0 only when the images
        // match. The count goes to the error stream, hence the redirection into ae for the failure
        // message.
        EXPECT_EQ(testsupport::run("compare -metric AE " + png.string() + "-000.png " +
                                       (fixtures() / "page.tif").string() + " null: 2>&1",
                                   &ae),
                  0)
            << ae;
    }
}

// The page is the image's size exactly, whole points or not, as pdfinfo reads the box.
TEST_F(PdfLayers, PageSizeIsTheImagesOwn) {
    IMGF_REQUIRE_JUDGE("pdfinfo");
    IMGF_REQUIRE_JUDGE("qpdf");
    struct Case {
        const char* name;
        const char* size;
        const char* density;
        const char* page_size;
    };
    // Points are pixels / density * 72, worked out separately for each axis: 1264 / 150 * 72 =
    // 606.72, 1728 / 204 * 72 = 609.882 and 1100 / 98 * 72 = 808.163. The second case would fail
    // if one resolution served both axes.
    const Case cases[] = {
        {"box_fraction.tif", "1264x1650", "150", "606.72 x 792 pts"},
        {"box_aspect.tif", "1728x1100", "204x98", "609.882 x 808.163 pts"},
        {"box_whole.tif", "300x200", "200", "108 x 72 pts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = fixtures() / c.name, out = fixtures() / (std::string(c.name) + ".pdf");
        // The units are set explicitly so that the density is stored as pixels per inch; the
        // expected sizes depend on that.
        ASSERT_EQ(testsupport::run(std::string("convert -size ") + c.size + " xc:white -monochrome -units PixelsPerInch"
                                   " -density " + c.density + " -compress Group4 " + in.string()),
                  0);
        ASSERT_EQ(write_pages(in, out, target_of(3, 2, 16, 0)), SIO_OK);
        std::string check, info;
        EXPECT_EQ(testsupport::run("qpdf --check " + out.string() + " 2>&1", &check), 0) << check;
        // The status of the pipeline is grep's, so a report without a page size line stops the
        // test here.
        ASSERT_EQ(testsupport::run("pdfinfo " + out.string() + " | grep '^Page size:'", &info), 0);
        // Searched as a substring because pdfinfo pads the line and may add a paper name after the
        // size.
        EXPECT_NE(info.find(c.page_size), std::string::npos) << info;
    }
}

TEST_F(PdfLayers, CodingTheSinkCannotDescribeIsRefused) {
    const fs::path& d = fixtures();
    Source src(d / "img2pdf_jpeg.pdf");
    Page page(src, 1);
    ASSERT_NE(page.image(), nullptr);
    State st;
    SioAttributes target{};
    SioResetAttributes(&target);
    target.documentType = 3;
    target.contone.compression = 0x4000;  // Flate: the layer is DCT
    SioSink* sink = nullptr;
    ASSERT_EQ(InitSioDocument(st.s, (d / "refused.pdf").c_str(), &target, &sink), SIO_OK);
    // Starts at -1 so that the 0 expected below proves that the call itself set the value, even
    // though it failed.
    int32_t written = -1;
    EXPECT_EQ(SioWritePage(sink, page.page, nullptr, nullptr, &written), SIO_WRITE_ERROR);
    EXPECT_EQ(written, 0);
    // An uncompressed layer shorter than its rows.
    QipImage* im = convpipe::qip::create_image("short", 16, 16, 300, 300);
    convpipe::qip::LayerSpec s;
    s.kind = 7;
    s.width = s.height = 16;
    s.bits = 1;
    // Sixteen pixels of one bit take 2 bytes a row, so 16 rows need 32 bytes. Only 10 are
    // supplied, and the sink must refuse the layer instead of reading past them.
    s.row_bytes = 2;
    s.colour = 21;
    s.x_res = s.y_res = 300;
    auto* bytes = static_cast<uint8_t*>(std::calloc(1, 10));
    ASSERT_NE(convpipe::qip::add_layer(im, s, bytes, 10), nullptr);
    convpipe::qip::name_layer(im->layers, 1);
    EXPECT_EQ(write_layered(sink, im, 1, 1), SIO_WRITE_ERROR);
    // Writing leaves the image with the caller, after a refusal as after a success, so the test
    // frees it itself.
    convpipe::qip::free_image(im);
    FreeSioDocument(&sink);
}

TEST_F(PdfLayers, Jbig2SectionsShareOneDictionary) {
    IMGF_REQUIRE_JUDGE("qpdf");
    const fs::path& d = fixtures();
    // Raster pages: sections end after pages 10 and 20, so 25 pages give three.
    const fs::path made = d / "jbig2_rasters.pdf";
    {
        State st;
        SioAttributes target{};
        SioResetAttributes(&target);
        target.documentType = 3;
        target.binary.compression = 2048;
        SioSink* sink = nullptr;
        ASSERT_EQ(InitSioDocument(st.s, made.c_str(), &target, &sink), SIO_OK);
        for (int p = 0; p < 25; ++p) {
            QipImage* im = text_page(p);
            ASSERT_EQ(write_layered(sink, im, 1, 1), SIO_OK) << "page " << p + 1;
            convpipe::qip::free_image(im);
        }
        // Closing comes before any judge opens the file. Pages 21 to 25 do not reach the next
        // limit of ten, so the third section ends with the document.
        ASSERT_EQ(FreeSioDocument(&sink), SIO_OK);
    }
    std::string check;
    EXPECT_EQ(testsupport::run("qpdf --check " + made.string() + " 2>&1", &check), 0) << check;
    // The counts are pages per shared dictionary stream: three streams serving 10, 10 and 5 pages,
    // 25 in all.
    EXPECT_EQ(globals_per_page(made), (std::vector<int>{10, 10, 5}));
    // Read back: every page names its dictionary; written again they share one stream
    // per section of the source (pages 1, 2-11, 12-21, 22-25 after the PDF rule).
    const fs::path again = d / "jbig2_again.pdf";
    {
        Source src(made);
        ASSERT_TRUE(src.ok());
        Page first(src, 1);
        ASSERT_NE(first.image(), nullptr);
        ASSERT_NE(first.image()->dictionary, nullptr);
        // Finding the prefix with a search fixed at position 0 is a starts-with test; what follows
        // the prefix is left open.
        EXPECT_EQ(std::string(first.image()->dictionary->desc->name).rfind("JBIG2DICT-", 0), 0u);
    }
    ASSERT_EQ(pass_through(made, again, 2048), SIO_OK);
    EXPECT_EQ(testsupport::run("qpdf --check " + again.string() + " 2>&1", &check), 0) << check;
    // The grouping follows the dictionaries the pages already carry, so it stays 10, 10, 5
    // although the PDF rule ends its sections after pages 1, 11 and 21.
    EXPECT_EQ(globals_per_page(again), (std::vector<int>{10, 10, 5}));
    EXPECT_EQ(extracted_streams(made), extracted_streams(again));
    // Uncompressed pages from a PDF are coded here, their sections ending after 1 and 11.
    const fs::path coded = d / "jbig2_coded.pdf";
    ASSERT_EQ(pass_through(d / "raw_bits.pdf", coded, 2048), SIO_OK);
    EXPECT_EQ(testsupport::run("qpdf --check " + coded.string() + " 2>&1", &check), 0) << check;
    // Twelve pages: page 1 alone, pages 2 to 11 together, and page 12 left over when the document
    // ends.
    EXPECT_EQ(globals_per_page(coded), (std::vector<int>{1, 10, 1}));
}

}  // namespace
