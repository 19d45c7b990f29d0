// Pages being written: the page tree walk, resources, properties, content text and
// closing pages early, judged by qpdf and poppler where a file results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "qeng_pdffile.h"
#include "testsupport.h"

namespace {

using namespace pdftest;
using testsupport::run;

struct FileDoc {
    testsupport::TempDir dir;
    std::string path = (dir / "out.pdf").string();
    PDFDocument* d = PDFOpenFilename(path.c_str(), 'w');
    ~FileDoc() {
        if (d != nullptr) PDFFreeHandle(d);
    }
    int close() {
        const int rc = PDFCloseFile(d);
        d = nullptr;
        return rc;
    }
    PDFObject* obj(int32_t n) { return *PDFFindIndirectObject(d, n, 0); }
};

// The written form of a dictionary value, as the writer would print it.
std::string entry_text(PDFDocument* d, PDFObject* dict, const char* key) {
    PDFObject* v = PDFGetDictEntry(d, dict, key);
    if (v == nullptr) return "<none>";
    if (v->type == PDF_OBJ_NAME || v->type == PDF_OBJ_STRING) return v->u.text;
    if (v->type == PDF_OBJ_INTEGER) return std::to_string(v->u.integer);
    if (v->type == PDF_OBJ_ARRAY) {
        std::string s = "[";
        for (int32_t i = 0; i < PDFGetArrayLength(d, v); ++i) {
            PDFObject* e = PDFGetArrayObject(d, v, i);
            s += (i ? " " : "") + (e->type == PDF_OBJ_INTEGER ? std::to_string(e->u.integer)
                                                              : std::string(e->u.text));
        }
        return s + "]";
    }
    return v->objNum > 0 ? std::to_string(v->objNum) + " R" : "<direct>";
}

PDFImage image_item(PDFObject* stream, const char* name, int32_t space) {
    PDFImage item{};
    item.type = PDF_OBJ_PAGE_IMAGE;
    std::strcpy(item.name, name);
    item.colorSpace = space;
    item.stream = stream;
    return item;
}

// Pages nested under an intermediate Pages node are found in /Kids order; a numbered
// object that is no page, and a page tree whose /Kids lead back to a Pages node, are not.
TEST(PdfPageTree, FindsNestedPagesAndStopsAtACycle) {
    FileDoc f;
    const int32_t first = PDFAddPage(f.d);
    PDFObject* root = f.obj(2);
    PDFObject* inner = PDFCreateDict(f.d);
    PDFAddDictEntry(f.d, inner, "Type", PDFCreateName(f.d, "Pages"));
    PDFObject* kids = PDFCreateArray(f.d);
    PDFAddDictEntry(f.d, inner, "Kids", kids);
    PDFMakeObjectIndirect(f.d, inner);
    PDFObject* nested = PDFCreateDict(f.d);
    PDFAddDictEntry(f.d, nested, "Type", PDFCreateName(f.d, "Page"));
    PDFMakeObjectIndirect(f.d, nested);
    PDFAddArrayObject(f.d, kids, nested);
    PDFAddArrayObject(f.d, PDFGetDictEntry(f.d, root, "Kids"), inner);

    EXPECT_EQ(PDFFindPage(f.d, first), f.obj(first));
    EXPECT_EQ(PDFFindPage(f.d, nested->objNum), nested);
    EXPECT_EQ(PDFFindPage(f.d, inner->objNum), nullptr);   // a Pages node is no page
    EXPECT_EQ(PDFFindPage(f.d, 1), nullptr);               // the catalog
    EXPECT_EQ(PDFFindPage(f.d, 999), nullptr);
    EXPECT_EQ(f.d->error.code, 0);

    PDFAddArrayObject(f.d, kids, inner);  // inner lists itself after its page
    EXPECT_EQ(PDFFindPage(f.d, nested->objNum), nested);  // found before the cycle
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
    PDFImage one = image_item(a, "Im1", 0), again = image_item(b, "Im1", 0), two = image_item(b, "Im2", 0);
    EXPECT_EQ(PDFPageAddResources(f.d, page, &one), 1);
    EXPECT_EQ(PDFPageAddResources(f.d, page, &again), 1);
    EXPECT_EQ(PDFPageAddResources(f.d, page, &two), 1);
    PDFObject* xobjects = PDFGetDictEntry(f.d, res, "XObject");
    ASSERT_NE(xobjects, nullptr);
    EXPECT_EQ(xobjects->u.dict.count, 2u);
    EXPECT_EQ(PDFGetDictEntry(f.d, xobjects, "Im1"), b);
    EXPECT_EQ(PDFGetDictEntry(f.d, xobjects, "Im2"), b);

    PDFFont font{};
    font.type = PDF_OBJ_FONT;
    std::strcpy(font.resourceName, "F7");
    font.dict = PDFCreateDict(f.d);
    PDFMakeObjectIndirect(f.d, font.dict);
    EXPECT_EQ(PDFPageAddResources(f.d, page, &font), 1);
    EXPECT_EQ(PDFGetDictEntry(f.d, PDFGetDictEntry(f.d, res, "Font"), "F7"), font.dict);

    EXPECT_EQ(PDFPageAddResources(f.d, page, PDFCreateName(f.d, "ImageB")), 1);
    EXPECT_EQ(entry_text(f.d, res, "ProcSet"), "[/PDF /Text /ImageB /ImageC /ImageI /ImageB]");

    PDFObject* number = PDFCreateInteger(f.d, 3);
    EXPECT_EQ(PDFPageAddResources(f.d, page, number), 1);  // ignored
    PDFFreeObject(f.d, number);
    EXPECT_EQ(PDFPageAddResources(f.d, page + 100, &one), 0);
    EXPECT_EQ(PDFPageAddResources(f.d, page, nullptr), 0);
    EXPECT_EQ(f.d->error.code, 0);
    EXPECT_EQ(f.close(), 1);
    IMGF_REQUIRE_JUDGE("qpdf");
    EXPECT_EQ(run("qpdf --check '" + f.path + "' >/dev/null"), 0);
}

}  // namespace
