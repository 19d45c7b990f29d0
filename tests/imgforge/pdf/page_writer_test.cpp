// Pages being written: the page tree walk, resources, properties, content text and
// closing pages early, judged by qpdf and poppler where a file results.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "pdffile_fixture.h"
#include "qeng_pdffile.h"
#include "testsupport.h"

namespace {

using namespace pdftest;
using testsupport::run;

// A document open for writing in a temporary directory of its own. The member order matters: path
// is built from dir, and d is opened from path. The destructor body runs before the members go, so
// the handle is released while the directory still exists.
struct FileDoc {
    testsupport::TempDir dir;
    std::string path = (dir / "out.pdf").string();
    PDFDocument* d = PDFOpenFilename(path.c_str(), 'w');
    // Drops a document that was not closed, so a test may end early without finishing the file.
    ~FileDoc() {
        if (d != nullptr) PDFFreeHandle(d);
    }
    // Clears d, since the handle is gone after closing and the destructor must not free it again.
    // Nothing may use d afterwards.
    int close() {
        const int rc = PDFCloseFile(d);
        d = nullptr;
        return rc;
    }
    // The number must be in the table: the lookup gives null for an unknown one, and it is
    // dereferenced here.
    PDFObject* obj(int32_t n) { return *PDFFindIndirectObject(d, n, 0); }
};

// The written form of a dictionary value, as the writer would print it.
std::string entry_text(PDFDocument* d, PDFObject* dict, const char* key) {
    PDFObject* v = PDFGetDictEntry(d, dict, key);
    if (v == nullptr) return "<none>";
    // Names are stored with their leading slash, so the tests compare with "/Helvetica" and the
    // like.
    if (v->type == PDF_OBJ_NAME || v->type == PDF_OBJ_STRING) return v->u.text;
    if (v->type == PDF_OBJ_INTEGER) return std::to_string(v->u.integer);
    if (v->type == PDF_OBJ_ARRAY) {
        std::string s = "[";
        for (int32_t i = 0; i < PDFGetArrayLength(d, v); ++i) {
            PDFObject* e = PDFGetArrayObject(d, v, i);
            // Elements must be integers or carry text. Another type, such as a real, would be read
            // through the wrong union member.
            s += (i ? " " : "") + (e->type == PDF_OBJ_INTEGER ? std::to_string(e->u.integer)
                                                              : std::string(e->u.text));
        }
        return s + "]";
    }
    // Indirect objects of the remaining types show as their number without the generation, so
    // object 7 gives "7 R".
    return v->objNum > 0 ? std::to_string(v->objNum) + " R" : "<direct>";
}

// The item of an image stream, named and of colour-space code space.
PDFImage& image_item(PDFDocument* d, PDFObject* stream, const char* name, int32_t space) {
    PDFImage* item = PDFStreamToImage(d, stream);
    // Copied without a length check, so test names must stay short.
    std::strcpy(item->name, name);
    item->colorSpace = space;
    return *item;
}

// Pages nested under an intermediate Pages node are found in /Kids order; a numbered
// object that is no page, and a page tree whose /Kids lead back to a Pages node, are not.
TEST(PdfPageTree, FindsNestedPagesAndStopsAtACycle) {
    // Builds root -> [first page, inner], inner -> [nested page], and then adds inner to its own
    // /Kids.
    FileDoc f;
    const int32_t first = PDFAddPage(f.d);
    // In a new document object 1 is the catalog and object 2 the root of the page tree.
    PDFObject* root = f.obj(2);
    PDFObject* inner = PDFCreateDict(f.d);
    PDFAddDictEntry(f.d, inner, "Type", PDFCreateName(f.d, "Pages"));
    PDFObject* kids = PDFCreateArray(f.d);
    PDFAddDictEntry(f.d, inner, "Kids", kids);
    PDFMakeObjectIndirect(f.d, inner);
    PDFObject* nested = PDFCreateDict(f.d);
    PDFAddDictEntry(f.d, nested, "Type", PDFCreateName(f.d, "Page"));
    PDFMakeObjectIndirect(f.d, nested);
    // The array is already inside inner. The dictionary holds this very object and not a copy, so
    // filling it now still counts.
    PDFAddArrayObject(f.d, kids, nested);
    PDFAddArrayObject(f.d, PDFGetDictEntry(f.d, root, "Kids"), inner);

    EXPECT_EQ(PDFFindPage(f.d, first), f.obj(first));
    EXPECT_EQ(PDFFindPage(f.d, nested->objNum), nested);
    EXPECT_EQ(PDFFindPage(f.d, inner->objNum), nullptr);   // a Pages node is no page
    EXPECT_EQ(PDFFindPage(f.d, 1), nullptr);               // the catalog
    EXPECT_EQ(PDFFindPage(f.d, 999), nullptr);
    // A number that leads to no page is an ordinary miss and sets no error.
    EXPECT_EQ(f.d->error.code, 0);

    PDFAddArrayObject(f.d, kids, inner);  // inner lists itself after its page
    EXPECT_EQ(PDFFindPage(f.d, nested->objNum), nested);  // found before the cycle
    // No page has this number, so the walk goes past the nested page and meets inner a second
    // time. It ends there with the error instead of looping.
    EXPECT_EQ(PDFFindPage(f.d, 999), nullptr);
    EXPECT_EQ(error_of(f.d), (Error{5, "pdf_page", "Page tree /Kids revisit a node"}));
}

// Resources by kind: names join /ProcSet, images /XObject, fonts /Font; entering a name
// again replaces it; other records are ignored; a missing page gives 0.
TEST(PdfPageResources, EntersEachKindAndReplaces) {
    FileDoc f;
    const int32_t page = PDFAddPage(f.d);
    PDFObject* res = PDFGetDictEntry(f.d, f.obj(page), "Resources");
    PDFObject* a = PDFCreateImage(f.d);
    PDFObject* b = PDFCreateImage(f.d);
    // Two records with the same name but different streams, so the entry's target shows which one
    // won.
    PDFImage one = image_item(f.d, a, "Im1", 0), again = image_item(f.d, b, "Im1", 0);
    // Shares stream b under a second name: replacing goes by name, not by stream.
    PDFImage two = again;
    std::strcpy(two.name, "Im2");
    EXPECT_EQ(PDFPageAddResources(f.d, page, &one), 1);
    EXPECT_EQ(PDFPageAddResources(f.d, page, &again), 1);
    EXPECT_EQ(PDFPageAddResources(f.d, page, &two), 1);
    PDFObject* xobjects = PDFGetDictEntry(f.d, res, "XObject");
    ASSERT_NE(xobjects, nullptr);
    // Three calls leave two entries, because the second one replaced Im1.
    EXPECT_EQ(xobjects->u.dict.count, 2u);
    EXPECT_EQ(PDFGetDictEntry(f.d, xobjects, "Im1"), b);
    EXPECT_EQ(PDFGetDictEntry(f.d, xobjects, "Im2"), b);

    // Filled in by hand with the fields this test relies on: the type that marks it as a font, the
    // resource name and the dictionary.
    PDFFont font{};
    font.type = PDF_OBJ_FONT;
    std::strcpy(font.resourceName, "F7");
    font.dict = PDFCreateDict(f.d);
    PDFMakeObjectIndirect(f.d, font.dict);
    EXPECT_EQ(PDFPageAddResources(f.d, page, &font), 1);
    EXPECT_EQ(PDFGetDictEntry(f.d, PDFGetDictEntry(f.d, res, "Font"), "F7"), font.dict);

    // A name already in the list is added once more, so /ImageB appears twice below.
    EXPECT_EQ(PDFPageAddResources(f.d, page, PDFCreateName(f.d, "ImageB")), 1);
    EXPECT_EQ(entry_text(f.d, res, "ProcSet"), "[/PDF /Text /ImageB /ImageC /ImageI /ImageB]");

    PDFObject* number = PDFCreateInteger(f.d, 3);
    EXPECT_EQ(PDFPageAddResources(f.d, page, number), 1);  // ignored
    // The call reported 1 but did not take the integer, so it is freed here.
    PDFFreeObject(f.d, number);
    EXPECT_EQ(PDFPageAddResources(f.d, page + 100, &one), 0);
    EXPECT_EQ(PDFPageAddResources(f.d, page, nullptr), 0);
    EXPECT_EQ(f.d->error.code, 0);
    EXPECT_EQ(f.close(), 1);
    // Asked for after the checks in memory, so those run before the outside tool is needed.
    IMGF_REQUIRE_JUDGE("qpdf");
    EXPECT_EQ(run("qpdf --check '" + f.path + "' >/dev/null"), 0);
}

// The page's content text as it stands (before any close frees it).
std::string content_of(PDFDocument* d, PDFObject* page) {
    PDFObject* c = PDFGetDictEntry(d, page, "Contents");
    if (c == nullptr || c->type != PDF_OBJ_STREAM || c->u.stream.data == nullptr) return "<none>";
    // Sized from the buffer, so the comparison covers every byte, including any past a zero.
    std::string s(std::size_t(QEngSBBytesAvailable(c->u.stream.data)), '\0');
    // Peeking leaves the bytes in place for the page to be closed and written later.
    QEngSBPeek(c->u.stream.data, 0, s.data(), intptr_t(s.size()));
    return s;
}

// Gives the parser the va_list it takes. The arguments are untyped, so callers must pass doubles
// for cm, ints for colours and widths, and a null pointer at the end.
PDFGState* parse_list(PDFDocument* d, PDFGState* state, ...) {
    va_list args;
    va_start(args, state);
    PDFGState* out = pdfParseGraphicsState(d, state, args);
    va_end(args);
    return out;
}

// One content call and what it should leave on the page. The result is whatever the lambda
// returns, which for several calls is the sum of their results. A null text stands for the long
// expectation that the loop builds.
struct ContentCase {
    const char* label;
    std::function<int(PDFDocument*, int32_t, PDFImage*)> call;
    int result;
    const char* text;  // appended, byte for byte
};

// Each content call on a fresh page, with an image item named Im1: the text it appends.
TEST(PdfContentWriter, TextByteForByte) {
    static const char* big = "      1 0 0 1 0 0 cm\n";
    const ContentCase cases[] = {
        {"cm and g around an image", [](PDFDocument* d, int32_t p, PDFImage* im) {
             // The grey level is divided by 255, so 128 / 255 prints as 0.5020 with four decimals,
             // while matrix entries get six. The image is drawn after the list, so the matrix
             // applies to it, and q and Q keep both from what follows.
             return PDFPageAddContents(d, p, im, "cm", 100.0, 0.0, 0.0, 50.0, 10.0, 20.0, "g", 128, nullptr); },
         1, "    q\n      100.000000 0.000000 0.000000 50.000000 10.000000 20.000000 cm\n"
            "      0.5020 g\n      /Im1 Do\n    Q\n"},
        {"every graphics-state step", [](PDFDocument* d, int32_t p, PDFImage*) {
             // Without the save there is no q or Q, and the null item adds no Do. W takes no
             // argument, CUS copies its string as it is, and an unknown rendering intent falls
             // back to /Perceptual. For rg, 1, 2 and 3 become 0.0039, 0.0078 and 0.0118.
             return PDFPageAddContentsNoGSave(d, p, nullptr, "w", 3, "ri", "saturation", "G", 0, "RG", 255, 0, 51,
                                              "rg", 1, 2, 3, "W", "CUS", "      n\n", "ri", "whatever", nullptr); },
         1, "      3 w\n      /Saturation ri\n      0.0000 G\n      1.0000 0.0000 0.2000 RG\n"
            "      0.0039 0.0078 0.0118 rg\n      W\n      n\n      /Perceptual ri\n"},
        {"unknown name drops the list, keeps the item", [](PDFDocument* d, int32_t p, PDFImage* im) {
             // The valid g before the unknown name is lost too: the list is entered as a whole or
             // not at all. The call still reports 1.
             return PDFPageAddContents(d, p, im, "g", 0, "zz", 1, nullptr); },
         1, "    q\n      /Im1 Do\n    Q\n"},
        {"a path operator is no graphics state", [](PDFDocument* d, int32_t p, PDFImage* im) {
             return PDFPageAddContents(d, p, im, "m", 1, 2, nullptr); },
         1, "    q\n      /Im1 Do\n    Q\n"},
        {"a path as OBJ", [](PDFDocument* d, int32_t p, PDFImage*) {
             // Path numbers are ints and print without decimals. The h line has one space more
             // than the others, and the comparison is exact.
             PDFPath* path = PDFPathCreate(d, 0, "m", 10, 20, "l", -5, 7, "re", 1, 2, 3, 4, "h", "S", "s", "F",
                                           "f", "B", "b", "PTH", "      0 J\n", nullptr);
             // Appending extends the given path and returns the same pointer.
             PDFPath* more = PDFPathAppend(d, 0, path, "l", 0, 0, nullptr);
             // g does not belong in a path, so that call gives null. The path is unharmed: the
             // text ends with the earlier 0 0 l.
             const int rc = more == path && PDFPathAppend(d, 0, path, "g", 1, nullptr) == nullptr &&
                            PDFPageAddContents(d, p, nullptr, "OBJ", path, nullptr);
             // The page already holds the text by now, so the path can go before the content is
             // compared.
             PDFPathRelease(d, path);
             return rc; },
         1, "    q\n      10 20 m\n      -5 7 l\n      1 2 3 4 re\n       h\n      S\n      s\n      F\n"
            "      f\n      B\n      b\n      0 J\n      0 0 l\n    Q\n"},
        {"a graphics-state list as the item", [](PDFDocument* d, int32_t p, PDFImage*) {
             PDFGState* gs = PDFGStateCreate(d, nullptr, "G", 51, nullptr);
             // The list that ends in BT is refused whole: its w 9 does not show up in the expected
             // text, and gs stays usable.
             const int rc = PDFGStateCreate(d, gs, "w", 2, nullptr) == gs &&
                            PDFGStateCreate(d, gs, "w", 9, "BT", nullptr) == nullptr &&
                            PDFPageAddContents(d, p, gs, "OBJ", gs, nullptr);  // OBJ of a list: nothing
             PDFGStateRelease(d, gs);
             return rc; },
         1, "    q\n      0.2000 G\n      2 w\n    Q\n"},
        {"the list parser under its exported name", [](PDFDocument* d, int32_t p, PDFImage*) {
             // A null state makes a new list, and a given one is extended.
             PDFGState* gs = parse_list(d, nullptr, "cm", 1.0, 0.0, 0.0, 1.0, 0.5, -0.25, nullptr);
             // Both refusals return null. The first also leaves gs as it was, since no rg line is
             // expected.
             const int rc = parse_list(d, gs, "rg", 0, 0, 0, "Tj", nullptr) == nullptr &&
                            parse_list(d, nullptr, "q", nullptr) == nullptr &&
                            PDFPageAddContentsNoGSave(d, p, gs, nullptr);
             PDFGStateRelease(d, gs);
             return rc; },
         1, "      1.000000 0.000000 0.000000 1.000000 0.500000 -0.250000 cm\n"},
        {"save and restore", [](PDFDocument* d, int32_t p, PDFImage*) {
             return PDFPageAddGSave(d, p) + PDFPageAddGRestore(d, p); },
         2, "    q\n    Q\n"},
        {"image placement without newline after Q", [](PDFDocument* d, int32_t p, PDFImage*) {
             // The last number is below half of the sixth decimal, so it prints as 0.000000 and
             // not in exponent form. Both functions write the same text, and the second q directly
             // follows the first Q.
             const double m[6] = {612, 0, 0, 792.5, -1, 0.0000004};
             return PDFAddPgContents(d, p, m, "Im9") + PDFAddImageToPageContents(d, p, m, "Im9"); },
         2, "    q\n       612.000000 0.000000 0.000000 792.500000 -1.000000 0.000000 cm\n       /Im9 Do\n    Q"
            "    q\n       612.000000 0.000000 0.000000 792.500000 -1.000000 0.000000 cm\n       /Im9 Do\n    Q"},
        {"content string as given", [](PDFDocument* d, int32_t p, PDFImage*) {
             // An empty string counts as a success and adds nothing, hence 2 with a single line of
             // text.
             return PDFPageAddContentString(d, p, "0 0 m\n") + PDFPageAddContentString(d, p, ""); },
         2, "0 0 m\n"},
        {"text beyond any fixed buffer", [](PDFDocument* d, int32_t p, PDFImage*) {
             std::vector<std::string> parts(300, big);
             // A list made without any operator is empty but valid, and the loop below extends it.
             PDFGState* gs = PDFGStateCreate(d, nullptr, nullptr);
             for (auto& s : parts) PDFGStateCreate(d, gs, "CUS", s.c_str(), nullptr);
             // A null OBJ adds nothing, but the save and restore are still written. After those 12
             // bytes come 300 lines of 21 bytes, 6312 in all.
             const int rc = PDFPageAddContents(d, p, nullptr, "OBJ", nullptr, nullptr) &&
                            PDFPageAddContentsNoGSave(d, p, gs, nullptr);
             PDFGStateRelease(d, gs);
             return rc; },
         1, nullptr},
        {"missing page", [](PDFDocument* d, int32_t p, PDFImage* im) {
             const double m[6] = {1, 0, 0, 1, 0, 0};
             return PDFPageAddContents(d, p + 50, im, nullptr) + PDFPageAddContentString(d, p + 50, "x") +
                    PDFAddPgContents(d, p + 50, m, "Im1") + PDFPageAddGSave(d, 1) +
                    PDFPageAddContentString(d, p, nullptr); },
         0, "<none>"},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new document per case, so text, names or an error from one case cannot reach the next.
        FileDoc f;
        const int32_t page = PDFAddPage(f.d);
        PDFImage& im = image_item(f.d, PDFCreateImage(f.d), "Im1", 0);
        EXPECT_EQ(c.call(f.d, page, &im), c.result);
        std::string expected = c.text != nullptr ? c.text : "";
        if (c.text == nullptr) {
            // The pair from the first call comes first, then the 300 lines without a pair of their
            // own.
            expected = "    q\n    Q\n";
            for (int i = 0; i < 300; ++i) expected += big;
        }
        EXPECT_EQ(content_of(f.d, f.obj(page)), expected);
        EXPECT_EQ(f.d->error.code, 0);
    }
    EXPECT_EQ(PDFOperatorToType(nullptr, "cm"), 21);
    EXPECT_EQ(PDFOperatorToType(nullptr, "ET"), 62);
    // Operators are matched by case, so CM is not cm. The null handles show that the lookup works
    // without a document.
    EXPECT_EQ(PDFOperatorToType(nullptr, "CM"), -1);
    EXPECT_EQ(PDFOperatorToType(nullptr, nullptr), -1);
}

// An image page of w x h grey samples placed at 1 point per sample.
PDFImage& grey_image(PDFDocument* d, int32_t page, const char* name, int32_t w, int32_t h,
                     const std::vector<unsigned char>& samples) {
    PDFObject* img = PDFCreateImage(d);
    PDFSetImageHeightWidth(d, img, w, h);
    PDFSetImageBitDepth(d, img, 8);
    PDFSetImageColorSpace(d, page, img, 0);
    // The samples go in as they are, one byte each, so the vector must hold w * h of them.
    PDFAppendStream(d, img, samples.data(), intptr_t(samples.size()));
    PDFImage& item = image_item(d, img, name, 0);
    // Without this entry the page's "/name Do" would refer to nothing.
    PDFPageAddResources(d, page, &item);
    return item;
}

// Pages closed early: the first close writes the header (1.3 here) and the page's objects
// at once, freeing the image data; a second close writes nothing; a closed page takes no
// more contents, resources, properties or fonts. The file passes qpdf --check, pdfinfo
// sees both pages with their boxes and rotation, and poppler draws the samples.
TEST(PdfPageClose, WritesOnceFreesDataAndRefusesLaterChanges) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfinfo");
    IMGF_REQUIRE_JUDGE("pdftoppm");
    FileDoc f;
    // Set before the first close, which writes the header.
    ASSERT_EQ(PDFSetVersion(f.d, 13), 1);
    // Two rows of four distinct values, so a swapped, mirrored or shifted image would show.
    const std::vector<unsigned char> samples = {0, 64, 128, 255, 32, 96, 160, 224};
    const int32_t p1 = PDFAddPage(f.d);
    EXPECT_EQ(PDFPageAddMediaBox(f.d, p1, 0, 0, 10, 10), 1);
    EXPECT_EQ(PDFAddPgMediaBox(f.d, p1, 0, 0, 4, 2), 1);  // replaces
    PDFImage& im = grey_image(f.d, p1, "Im1", 4, 2, samples);
    // An image fills the unit square, so scaling by 4 and 2 gives each sample one point and covers
    // the whole media box.
    EXPECT_EQ(PDFPageAddContents(f.d, p1, &im, "cm", 4.0, 0.0, 0.0, 2.0, 0.0, 0.0, nullptr), 1);
    const int32_t p2 = PDFAddPage(f.d);
    // Keys are matched without regard to case, and the later rotation replaces the earlier one:
    // pdfinfo must report 270.
    EXPECT_EQ(PDFSetPageProperties(f.d, p2, "mediabox", 0, 0, 200, 100, "CropBox", 0, 0, 100, 100,
                                   "rotate", 90, "Rotate", 270, nullptr), 1);

    // Seeking by 0 from the current place returns the position without moving it. It is still 0,
    // as nothing is written before the first close.
    const intptr_t before = f.d->io->seek(f.d->io, 0, QENG_SEEK_CUR);
    EXPECT_EQ(before, 0);
    ASSERT_EQ(PDFPageClose(f.d, p1), 1);
    // The record and its stream object outlive the close, and only the data buffer is released.
    EXPECT_EQ(im.stream->u.stream.data, nullptr);
    EXPECT_TRUE(im.stream->written);
    const intptr_t after = f.d->io->seek(f.d->io, 0, QENG_SEEK_CUR);
    EXPECT_GT(after, 0);
    // Closing again reports success, and the unchanged position proves that nothing was written
    // twice.
    EXPECT_EQ(PDFPageClose(f.d, p1), 1);
    EXPECT_EQ(f.d->io->seek(f.d->io, 0, QENG_SEEK_CUR), after);
    EXPECT_EQ(PDFPageClose(f.d, p2 + 40), 0);

    PDFObject* procset = PDFCreateName(f.d, "Text");
    EXPECT_EQ(PDFPageAddResources(f.d, p1, procset), 0);
    // The closed page did not take the name, so the caller still owns it.
    PDFFreeObject(f.d, procset);
    EXPECT_EQ(PDFPageAddResources(f.d, p1, &im), 0);
    EXPECT_EQ(PDFPageAddContents(f.d, p1, &im, nullptr), 0);
    EXPECT_EQ(PDFPageAddContentString(f.d, p1, "q Q\n"), 0);
    EXPECT_EQ(PDFPageAddMediaBox(f.d, p1, 0, 0, 1, 1), 0);
    EXPECT_EQ(PDFSetPageProperties(f.d, p1, "Rotate", 90, nullptr), 0);
    EXPECT_EQ(PDFFontCreate(f.d, p1, "Helvetica"), nullptr);
    EXPECT_EQ(PDFTextCreate(f.d, p1, "x", "Helvetica", 12, 0, 0, 0), nullptr);
    // Refusing a change to a closed page is told by the return value alone, so the document can
    // still be finished.
    EXPECT_EQ(f.d->error.code, 0);
    EXPECT_EQ(f.close(), 1);

    const auto bytes = testsupport::read_file(f.path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 9), "%PDF-1.3\n");
    EXPECT_EQ(run("qpdf --check '" + f.path + "' >/dev/null"), 0);
    std::string info;
    // Squeezing the runs of spaces makes the lines independent of how pdfinfo pads its columns.
    ASSERT_EQ(run("pdfinfo -f 1 -l 2 -box '" + f.path + "' | tr -s ' '", &info), 0);
    // The size reported for page 2 is that of its crop box, 100 x 100, while its media box stays
    // 200 wide.
    for (const char* line : {"Pages: 2\n", "Page 1 size: 4 x 2 pts\n", "Page 1 rot: 0\n",
                             "Page 2 size: 100 x 100 pts\n", "Page 2 rot: 270\n",
                             "Page 2 MediaBox: 0.00 0.00 200.00 100.00\n",
                             "Page 2 CropBox: 0.00 0.00 100.00 100.00\n", "PDF version: 1.3\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << info;
    const std::string base = (f.dir / "r").string();
    // PDF units are 1/72 inch, so 288 dpi gives 4 pixels per point and the 4 x 2 point page
    // becomes 16 x 8 pixels.
    ASSERT_EQ(run("pdftoppm -r 288 -f 1 -l 1 -gray -singlefile '" + f.path + "' '" + base + "'"), 0);
    const auto pgm = pdffile_test::read_pnm(base + ".pgm");
    // Each sample fills 4 x 4 device pixels.
    ASSERT_EQ(pgm.width, 16);
    ASSERT_EQ(pgm.height, 8);
    std::vector<unsigned char> centres;
    // Takes a pixel inside each 4 x 4 block, away from edges that may be blended. Sample (1, 1) is
    // read at row 6, column 6, which is index 6 * 16 + 6 = 102.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) centres.push_back(pgm.samples[std::size_t(4 * y + 2) * 16 + std::size_t(4 * x + 2)]);
    EXPECT_EQ(centres, samples);

    // Read only: nothing can be written. Appending: the old header stands and the new
    // page is written at its close, after the old file.
    PDFDocument* r = PDFOpenFilename(f.path.c_str(), 'r');
    ASSERT_NE(r, nullptr);
    // Unlike a change to a closed page, closing one in a read-only document does record an error.
    EXPECT_EQ(PDFPageClose(r, p1), 0);
    EXPECT_EQ(error_of(r), (Error{6, "pdf_page", "Page closed in a document not open for writing"}));
    PDFCloseFile(r);
    PDFDocument* a = PDFOpenFilename(f.path.c_str(), 'a');
    ASSERT_NE(a, nullptr);
    const int32_t p3 = PDFAddPage(a);
    PDFAddPgMediaBox(a, p3, 0, 0, 4, 2);
    PDFImage& im3 = grey_image(a, p3, "Im3", 4, 2, samples);
    EXPECT_EQ(PDFPageAddContents(a, p3, &im3, "cm", 4.0, 0.0, 0.0, 2.0, 0.0, 0.0, nullptr), 1);
    // Closes the page before the file, so the early write is tried in append mode too.
    EXPECT_EQ(PDFPageClose(a, p3), 1);
    EXPECT_EQ(a->error.code, 0);
    EXPECT_EQ(PDFCloseFile(a), 1);
    EXPECT_EQ(run("qpdf --check '" + f.path + "' >/dev/null"), 0);
    ASSERT_EQ(run("pdfinfo '" + f.path + "' | tr -s ' '", &info), 0);
    EXPECT_NE(info.find("Pages: 3\n"), std::string::npos) << info;
    // The file was extended and not rewritten, so its first line must be unchanged.
    const auto again = testsupport::read_file(f.path);
    EXPECT_EQ(std::string(again.begin(), again.begin() + 9), "%PDF-1.3\n");
    ASSERT_EQ(run("pdftoppm -r 288 -f 3 -l 3 -gray -singlefile '" + f.path + "' '" + base + "3'"), 0);
    const auto third = pdffile_test::read_pnm(base + "3.pgm");
    ASSERT_EQ(third.width, 16);
    // Page 3 shows the same samples on the same box, so its rendering must equal that of page 1.
    EXPECT_EQ(third.samples, pgm.samples);
}

// Property lists: a rotation off the quarter turns or a thumbnail of another colour
// space stops the list with 0 and keeps what came before; unknown keys are skipped alone.
TEST(PdfPageProperties, StopsAtABadValueAndKeepsEarlierOnes) {
    FileDoc f;
    const int32_t page = PDFAddPage(f.d);
    PDFObject* dict = f.obj(page);
    PDFImage& grey = image_item(f.d, PDFCreateImage(f.d), "T1", 0);
    PDFImage& cmyk = image_item(f.d, PDFCreateImage(f.d), "T2", 2);
    // 45 is no quarter turn, so the list ends there and TrimBox is not reached.
    EXPECT_EQ(PDFPageSetProperties(f.d, page, "Rotate", 45, "TrimBox", 1, 1, 2, 2, nullptr), 0);
    EXPECT_EQ(entry_text(f.d, dict, "Rotate"), "<none>");
    // The unknown key must stand without a value, because the next argument is read as a key
    // again. Negative quarter turns such as -180 are accepted and stored as given.
    EXPECT_EQ(PDFSetPageProperties(f.d, page, "Colour", "BleedBox", 0, 0, 5, 5, "rotate", -180,
                                   "Thumb", &grey, nullptr), 1);
    EXPECT_EQ(entry_text(f.d, dict, "BleedBox"), "[0 0 5 5]");
    EXPECT_EQ(entry_text(f.d, dict, "Rotate"), "-180");
    EXPECT_EQ(PDFGetDictEntry(f.d, dict, "Thumb"), grey.stream);
    // The box before the bad thumbnail is kept. The Rotate after it is not reached, so the
    // rotation stays -180, and the earlier thumbnail stays too.
    EXPECT_EQ(PDFSetPageProperties(f.d, page, "TrimBox", 1, 2, 3, 4, "Thumb", &cmyk, "Rotate", 0, nullptr), 0);
    EXPECT_EQ(entry_text(f.d, dict, "TrimBox"), "[1 2 3 4]");
    EXPECT_EQ(entry_text(f.d, dict, "Rotate"), "-180");
    EXPECT_EQ(PDFGetDictEntry(f.d, dict, "Thumb"), grey.stream);
    EXPECT_EQ(PDFSetPageProperties(f.d, page + 9, "Rotate", 90, nullptr), 0);
    // Bad values and a missing page are reported by the result 0 alone.
    EXPECT_EQ(f.d->error.code, 0);
}

// Fonts take the document's next resource name, each with its own dictionary; text items
// name their font and write their string in its written form.
TEST(PdfPageText, FontsNumberAcrossTheDocument) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdftotext");
    FileDoc f;
    const int32_t p1 = PDFAddPage(f.d), p2 = PDFAddPage(f.d);
    PDFPageAddMediaBox(f.d, p1, 0, 0, 300, 100);
    PDFPageAddMediaBox(f.d, p2, 0, 0, 300, 100);
    PDFText* a = PDFTextCreate(f.d, p1, "Hello (page) one", "Helvetica", 12, 10.5, 20, 0);
    PDFText* b = PDFTextCreate(f.d, p1, "Again", "Helvetica", 9, 10, 50, 0);
    PDFFont* font = PDFFontCreate(f.d, p2, "Courier");
    ASSERT_TRUE(a && b && font);
    // Each text item makes a font resource of its own, even for the same typeface. The numbering
    // runs on over pages, so the first font on page 2 is F2.
    EXPECT_STREQ(a->resourceName, "F0");
    EXPECT_STREQ(b->resourceName, "F1");
    EXPECT_STREQ(PDFFontGetReference(f.d, font), "F2");
    PDFObject* fonts = PDFGetDictEntry(f.d, PDFGetDictEntry(f.d, f.obj(p1), "Resources"), "Font");
    ASSERT_NE(fonts, nullptr);
    PDFObject* f0 = PDFGetDictEntry(f.d, fonts, "F0");
    PDFObject* f1 = PDFGetDictEntry(f.d, fonts, "F1");
    ASSERT_TRUE(f0 && f1);
    // Two entries for the same base font still have separate dictionaries, as each carries its own
    // /Name.
    EXPECT_NE(f0, f1);
    EXPECT_EQ(entry_text(f.d, f1, "BaseFont"), "/Helvetica");
    EXPECT_EQ(entry_text(f.d, f1, "Name"), "/F1");
    EXPECT_EQ(entry_text(f.d, f1, "Subtype"), "/Type1");
    // The list is written before the item, so b comes out ahead of a.
    EXPECT_EQ(PDFPageAddContentsNoGSave(f.d, p1, a, "OBJ", b, nullptr), 1);
    // Whole font sizes print without decimals, positions with six. The parentheses inside the
    // string are escaped, since they would otherwise count as string delimiters.
    EXPECT_EQ(content_of(f.d, f.obj(p1)),
              "      BT\n         /F1 9 Tf\n         10.000000 50.000000 Td\n         0 Tr\n"
              "         (Again) Tj\n      ET\n"
              "      BT\n         /F0 12 Tf\n         10.500000 20.000000 Td\n         0 Tr\n"
              "         (Hello \\(page\\) one) Tj\n      ET\n");
    // A font name of 256 characters is refused with null.
    EXPECT_EQ(PDFFontCreate(f.d, p1, std::string(256, 'x').c_str()), nullptr);
    // The records can go before the file is closed: the content text is already on the page, and
    // the font dictionaries are in its resources.
    PDFTextRelease(f.d, a);
    PDFTextRelease(f.d, b);
    PDFTextRelease(f.d, nullptr);
    PDFFontRelease(f.d, font);
    EXPECT_EQ(f.close(), 1);
    EXPECT_EQ(run("qpdf --check '" + f.path + "' >/dev/null"), 0);
    std::string text;
    ASSERT_EQ(run("pdftotext -f 1 -l 1 '" + f.path + "' -", &text), 0);
    // The extracted text has plain parentheses again, which shows that the escaping is read back
    // as intended.
    EXPECT_NE(text.find("Hello (page) one"), std::string::npos) << text;
    EXPECT_NE(text.find("Again"), std::string::npos) << text;
}

}  // namespace
