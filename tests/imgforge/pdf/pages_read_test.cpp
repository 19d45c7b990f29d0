/*
 * Makes two small rasters, lets three other writers wrap them into one-page PDFs, and reads each
 * file back through the library. For each file, the page box and pixel size are first taken from
 * independent command-line tools. They are then compared with the matrix and image record that the
 * content parser passes to a callback. The callback only collects, so the checks run after
 * extraction returns and before the document is closed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "qeng_memory.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"
#include "testsupport.h"

namespace {

using testsupport::run;
using testsupport::TempDir;

struct Found {
    std::vector<PDFContentItem> images;
};

// Copies the item by value, but its image member stays a pointer, which the test reads before
// PDFCloseFile.
int on_image(PDFDocument*, void* user, PDFContentItem* item) {
    static_cast<Found*>(user)->images.push_back(*item);
    return 1;
}

// Other writers' pages (img2pdf, Pillow, tiff2pdf): each image's device box from its CTM is the page's media box as
// pdfinfo reports it (these writers fill the page), and its size is pdfimages' size.
TEST(PdfPagesRead, OtherWritersImagesFillTheirPages) {
    IMGF_REQUIRE_JUDGE("img2pdf");
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("tiff2pdf");
    IMGF_REQUIRE_JUDGE("pdfinfo");
    IMGF_REQUIRE_JUDGE("pdfimages");
    TempDir dir;
    auto path = [&](const std::string& n) { return (dir / n).string(); };
    // At 72 pixels per inch a pixel is one point, so 40x20 pixels fill a 40x20 point page.
    ASSERT_EQ(run("convert -size 40x20 xc:gray50 -depth 8 -units PixelsPerInch -density 72 '" + path("g.png") + "'"), 0);
    ASSERT_EQ(run("convert -size 30x10 xc:red -depth 8 -compress none '" + path("c.tif") + "'"), 0);
    ASSERT_EQ(run("img2pdf -o '" + path("a.pdf") + "' '" + path("g.png") + "'"), 0);
    ASSERT_EQ(run(testsupport::python() + " -c \"from PIL import Image; Image.open('" + path("g.png") +
                  "').convert('RGB').save('" + path("b.pdf") + "', resolution=72)\""), 0);
    ASSERT_EQ(run("tiff2pdf -o '" + path("c.pdf") + "' '" + path("c.tif") + "'"), 0);
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
        SCOPED_TRACE(name);
        std::string info, list;
        run("pdfinfo -box '" + path(name) + "' | grep MediaBox", &info);
        // The last line skips the table header and, with one image in the file, is that image's
        // row.
        run("pdfimages -list '" + path(name) + "' | tail -n 1", &list);
        double x0, y0, x1, y1;
        ASSERT_EQ(std::sscanf(info.c_str(), "MediaBox: %lf %lf %lf %lf", &x0, &y0, &x1, &y1), 4) << info;
        std::istringstream fields(list);
        std::string page, num, type;
        int w = 0, h = 0;
        fields >> page >> num >> type >> w >> h;

        PDFDocument* doc = PDFOpenFilename(path(name).c_str(), 'r');
        ASSERT_NE(doc, nullptr);
        int32_t count = 0;
        PDFObject** pages = PDFGetPageList(doc, &count);
        ASSERT_NE(pages, nullptr);
        EXPECT_EQ(count, 1);
        Found found;
        PDFRegisterCallback(doc, 1, on_image, &found);
        EXPECT_EQ(PDFExtractPageItems(doc, nullptr, pages[0]), 1) << doc->error.message;
        qeng_internal_free(pages);
        ASSERT_EQ(found.images.size(), 1u);
        const PDFGraphicsState& s = found.images[0].state;
        EXPECT_NEAR(s.e, x0, 0.01);
        EXPECT_NEAR(s.f, y0, 0.01);
        // An image occupies the unit square, so its far corner is (e + a, f + d): with e = 0 and a
        // = 40 the right edge is 40.
        EXPECT_NEAR(s.e + s.a, x1, 0.01);
        EXPECT_NEAR(s.f + s.d, y1, 0.01);
        EXPECT_EQ(found.images[0].image->width, w);
        EXPECT_EQ(found.images[0].image->height, h);
        PDFCloseFile(doc);
    }
}

}  // namespace
