// What the PDF reader and writers rely on of the PDF library, judged by poppler, qpdf and
// pikepdf: the image list walks the page tree in order through forms and names each image
// once; stream data come back with every filter undone (CCITT rows in the coder's polarity,
// 1 black) and kept with the object; a filter set later goes in front of the chain with
// its decode parameters; page contents place an image with the matrix given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "io_runner.h"
#include "pdf_files.h"
#include "qeng_memory.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"
#include "qeng_sb.h"

namespace {

using iotest::Bytes;
using iotest::PdfFiles;
using iotest::operator+;

class PdfServices : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"qpdf", "pdfimages"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        files_ = iotest::pdf_files();
        ASSERT_NE(files_, nullptr) << "pdf_images.py failed (pikepdf, Pillow and NumPy are judges here)";
    }
    const PdfFiles* files_ = nullptr;
};

struct Doc {
    PDFDocument* d;
    explicit Doc(const std::string& path, int mode = 'r') : d(PDFOpenFilename(path.c_str(), mode)) {}
    ~Doc() {
        if (d != nullptr) PDFCloseFile(d);
    }
};

// The object numbers of pdfimages' image rows, each once, in the order first listed.
std::vector<int> pdfimages_ids(const std::string& pdf) {
    std::string out;
    EXPECT_EQ(testsupport::run("pdfimages -list " + pdf + " | awk 'NR>2 && $3==\"image\"{print $11}'", &out), 0);
    std::vector<int> ids;
    std::istringstream in(out);
    for (int id; in >> id;)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return ids;
}

Bytes sb_bytes(QEngSB* sb) {
    Bytes out(std::size_t(QEngSBBytesAvailable(sb)));
    if (!out.empty()) {
        EXPECT_EQ(QEngSBPeek(sb, 0, out.data(), intptr_t(out.size())), intptr_t(out.size()));
    }
    return out;
}

TEST_F(PdfServices, FindImagesWalksThePagesInOrderAndNamesEachImageOnce) {
    // pages.pdf: page 1 an image and a form holding one, page 2 the first image again and
    // a masked image, page 3 an image behind two filters; the masks are not resources.
    for (const char* name : {"pages.pdf", "indexed-on-icc.pdf", "img2pdf-g4.pdf", "no-image.pdf"}) {
        SCOPED_TRACE(name);
        Doc doc(files_->at(name));
        ASSERT_NE(doc.d, nullptr);
        PDFObjectList* list = PDFFindImages(doc.d);
        ASSERT_NE(list, nullptr);
        std::vector<int> ids;
        std::vector<PDFObject*> objects;
        PDFArrayNode* node = list;
        for (int32_t i = 0; i < PDFGetNumOfObjects(doc.d, list); ++i, node = node->next) {
            objects.push_back(*node->value);
            ids.push_back(objects.back()->objNum);
        }
        EXPECT_EQ(ids, pdfimages_ids(files_->at(name)));
        // Freeing the list leaves the objects to the document.
        PDFFreeImageList(doc.d, list);
        for (PDFObject* o : objects) EXPECT_GT(PDFGetImageWidth(doc.d, o), 0);
    }
}

TEST_F(PdfServices, StreamDataHasEveryFilterUndoneAndStaysWithTheObject) {
    Doc doc(files_->at("pages.pdf"));
    ASSERT_NE(doc.d, nullptr);
    PDFObjectList* list = PDFFindImages(doc.d);
    ASSERT_EQ(PDFGetNumOfObjects(doc.d, list), 4);
    PDFObject* two_filters = *list->next->next->next->value;  // ASCIIHex, then Flate
    PDFFreeImageList(doc.d, list);
    ASSERT_EQ(PDFGetNumberOfFilters(doc.d, two_filters), 2);
    QEngSB* data = PDFGetStreamData(doc.d, two_filters);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(sb_bytes(data), testsupport::read_file(files_->at("rgb-flate.want")));
    EXPECT_EQ(PDFGetStreamData(doc.d, two_filters), data);

    // CCITT rows in the coder's polarity, 1 black, whatever /BlackIs1 says.
    for (const char* name : {"img2pdf-g4.pdf", "g4-other-polarity.pdf"}) {
        SCOPED_TRACE(name);
        Doc g4(files_->at(name));
        ASSERT_NE(g4.d, nullptr);
        list = PDFFindImages(g4.d);
        ASSERT_EQ(PDFGetNumOfObjects(g4.d, list), 1);
        PDFObject* fax = *list->value;
        PDFFreeImageList(g4.d, list);
        const Bytes rows = sb_bytes(PDFGetStreamData(g4.d, fax));
        const Bytes black_runs = testsupport::read_file(files_->at("g4-black-runs.want"));
        ASSERT_EQ(rows.size(), black_runs.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const unsigned char mask = i % 8 == 7 ? 0xF8 : 0xFF;  // 61 pixels: 3 pad bits
            ASSERT_EQ(rows[i] & mask, black_runs[i] & mask) << "byte " << i;
        }
    }

    Doc jpx(files_->at("jpx.pdf"));
    ASSERT_NE(jpx.d, nullptr);
    list = PDFFindImages(jpx.d);
    ASSERT_EQ(PDFGetNumOfObjects(jpx.d, list), 1);
    EXPECT_EQ(PDFGetStreamData(jpx.d, *list->value), nullptr);
    PDFFreeImageList(jpx.d, list);
    ASSERT_NE(jpx.d->error.message, nullptr);
    EXPECT_STREQ(jpx.d->error.message, "Unimplemented FILTER (JPX, or unknown)\n");
}

constexpr const char* written_judge = R"(
import sys, pikepdf
pdf = pikepdf.open(sys.argv[1])
page = pdf.pages[0]
xo = page.Resources.XObject
print(" ".join(str(n) for n in xo.Im1.Filter))
print(xo.Im1.read_bytes() == open(sys.argv[2], "rb").read())
p = xo.Im2.DecodeParms
print(xo.Im2.Filter, int(p.K), bool(p.BlackIs1), int(p.Columns))
print(xo.Im3.Filter, "/Quality" in xo.Im3.get("/DecodeParms", pikepdf.Dictionary()))
sys.stdout.write(page.Contents.read_bytes().decode())
)";

TEST_F(PdfServices, FiltersGoInFrontOfTheChainAndContentsPlaceTheImage) {
    testsupport::TempDir out;
    const std::string pdf = (out / "written.pdf").string();
    Bytes rgb(7 * 5 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 37);
    Bytes bilevel(2 * 9);  // 9 x 9, 1 bit, rows of 2 bytes
    for (std::size_t i = 0; i < bilevel.size(); ++i) bilevel[i] = i % 2 ? 0x80 : static_cast<unsigned char>(0x11 << (i % 3));
    testsupport::write_file(out / "rgb.raw", rgb);
    {
        Doc doc(pdf, 'w');
        ASSERT_NE(doc.d, nullptr);
        const int32_t page = PDFAddPage(doc.d);
        ASSERT_GT(page, 0);
        ASSERT_EQ(PDFAddPgMediaBox(doc.d, page, 0, 0, 216, 72), 1);
        auto image = [&](const char* name, int32_t w, int32_t h, int32_t bits, int space, const Bytes& data) {
            PDFObject* im = PDFCreateImage(doc.d);
            EXPECT_EQ(PDFSetImageHeightWidth(doc.d, im, w, h), 1);
            EXPECT_EQ(PDFSetImageBitDepth(doc.d, im, bits), 1);
            EXPECT_EQ(PDFSetImageColorSpace(doc.d, page, im, space), 1);
            EXPECT_EQ(PDFAppendImageData(doc.d, im, data.data(), intptr_t(data.size())), 1);
            EXPECT_EQ(PDFAddImage(doc.d, name, im, page), 1);
            return im;
        };
        PDFObject* im1 = image("Im1", 7, 5, 8, PDF_CS_DEVICE_RGB, rgb);
        ASSERT_EQ(PDFSetStreamFilter(doc.d, im1, PDF_FILTER_FLATE, nullptr), 1);
        ASSERT_EQ(PDFSetStreamFilter(doc.d, im1, PDF_FILTER_ASCII85, nullptr), 1);
        PDFObject* im2 = image("Im2", 9, 9, 1, PDF_CS_DEVICE_GRAY, bilevel);
        ASSERT_EQ(PDFSetStreamFilter(doc.d, im2, PDF_FILTER_CCITT_FAX, "K", -1, "BlackIs1", 1,
                                     "Columns", 9, nullptr), 1);
        PDFObject* im3 = image("Im3", 7, 5, 8, PDF_CS_DEVICE_RGB, rgb);
        ASSERT_EQ(PDFSetStreamFilter(doc.d, im3, PDF_FILTER_DCT, "Quality", 50, nullptr), 1);
        // CCITT and DCT filters belong to images only: a form refuses them.
        PDFObject* form = PDFCreateStream(doc.d);
        ASSERT_EQ(PDFAddDictEntry(doc.d, form->u.stream.dict, "Subtype", PDFCreateName(doc.d, "Form")), 1);
        EXPECT_EQ(PDFSetStreamFilter(doc.d, form, PDF_FILTER_CCITT_FAX, "K", -1, nullptr), 0);
        EXPECT_EQ(PDFSetStreamFilter(doc.d, form, PDF_FILTER_DCT, nullptr), 0);
        PDFFreeObject(doc.d, form);
        const double m1[6] = {72, 0, 0, 72, 0, 0}, m2[6] = {9, 0, 0, 9, 72, 36}, m3[6] = {72, 0, 0, 72, 144, 0};
        ASSERT_EQ(PDFAddPgContents(doc.d, page, m1, "Im1"), 1);
        ASSERT_EQ(PDFAddPgContents(doc.d, page, m2, "Im2"), 1);
        ASSERT_EQ(PDFAddPgContents(doc.d, page, m3, "Im3"), 1);
        EXPECT_EQ(PDFAddPgContents(doc.d, page + 1000, m3, "Im3"), 0);
    }
    std::string check;
    EXPECT_EQ(testsupport::run("qpdf --check " + pdf, &check), 0) << check;
    const std::string script = (out / "judge.py").string();
    testsupport::write_file(script, Bytes(written_judge, written_judge + std::string(written_judge).size()));
    std::string said;
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script + " " + pdf + " " + (out / "rgb.raw").string(), &said), 0);
    EXPECT_EQ(said,
              "/ASCII85Decode /FlateDecode\n"
              "True\n"
              "/CCITTFaxDecode -1 True 9\n"
              "/DCTDecode False\n"
              "    q\n       72.000000 0.000000 0.000000 72.000000 0.000000 0.000000 cm\n       /Im1 Do\n    Q"
              "    q\n       9.000000 0.000000 0.000000 9.000000 72.000000 36.000000 cm\n       /Im2 Do\n    Q"
              "    q\n       72.000000 0.000000 0.000000 72.000000 144.000000 0.000000 cm\n       /Im3 Do\n    Q");
    // Where the matrices put the images, as poppler sees them: 7 pixels over an inch, 9
    // pixels over 9 points.
    std::string list;
    ASSERT_EQ(testsupport::run("pdfimages -list " + pdf + " | awk 'NR>2{print $4, $5, $8, $9, $13, $14}'", &list), 0);
    EXPECT_EQ(list, "7 5 8 image 7 5\n9 9 1 ccitt 72 72\n7 5 8 jpeg 7 5\n");
    // The CCITT rows come back as they were given: with /BlackIs1 true a 1 sample is a
    // black run in the code, and DeviceGray shows it white, as pdfimages' PBM does.
    ASSERT_EQ(testsupport::run("pdfimages -f 1 -l 1 " + pdf + " " + (out / "x").string()), 0);
    std::string pbm;
    ASSERT_EQ(testsupport::run(testsupport::python() +
                                   " -c \"import sys;from PIL import Image;import numpy as np;"
                                   "a=np.array(Image.open(sys.argv[1]).convert('L'))<128;"
                                   "print(''.join('1' if v else '0' for v in a.flatten()))\" " +
                                   (out / "x-001.pbm").string(),
                               &pbm),
              0);
    std::string want;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) want += (bilevel[y * 2 + x / 8] >> (7 - x % 8)) & 1 ? '0' : '1';
    EXPECT_EQ(pbm, want + "\n");

    // readpdf takes the written images back: the bytes given, CCITT rows under /BlackIs1
    // true as they were, and the JPEG as djpeg decodes the stream pdfimages extracts.
    ASSERT_EQ(testsupport::run("pdfimages -j -f 1 -l 1 " + pdf + " " + (out / "j").string() + " && djpeg -pnm " +
                               (out / "j-002.jpg").string() + " | tail -c 105 > " + (out / "j.rgb").string()),
              0);
    const Bytes jpeg_rgb = testsupport::read_file(out / "j.rgb");
    const struct {
        int obj;
        Bytes want;
    } images[] = {{0, rgb}, {1, bilevel}, {2, jpeg_rgb}};
    PDFDocument* doc = PDFOpenFilename(pdf.c_str(), 'r');
    ASSERT_NE(doc, nullptr);
    PDFObjectList* found = PDFFindImages(doc);
    std::vector<int> numbers;
    for (PDFArrayNode* n = found; n != nullptr && n->value != nullptr && *n->value != nullptr; n = n->next)
        numbers.push_back((*n->value)->objNum);
    PDFFreeImageList(doc, found);
    PDFCloseFile(doc);
    ASSERT_EQ(numbers.size(), 3u);
    for (const auto& im : images) {
        SCOPED_TRACE(im.obj);
        const int gen = 0;
        const iotest::ReadResult r = iotest::read_all(
            "readpdf", iotest::entry("filename:s", {pdf.c_str()}) + iotest::entry("obj:ii", {&numbers[im.obj], &gen}));
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.bytes, im.want);
    }
}

}  // namespace
