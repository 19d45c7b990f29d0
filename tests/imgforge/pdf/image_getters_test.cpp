/*
 * Checks the functions that answer questions about an image by reading its stream dictionary:
 * size, colour space, component counts, gamma, ICC data, /Decode, masks and JBIG2 globals. Build
 * assembles the dictionaries in memory, so nothing is written to or read from a file. Colour
 * spaces are compared as numeric codes, 0 to 10 for named families and 11 for a stencil mask, with
 * -1 standing for no answer. The tests free the image streams they build and the buffers that
 * getters return, while the document handle lives to the end of the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf_fixture.h"

namespace {

using namespace pdftest;

// Small builders: an image stream and values in one expression each.
struct Build {
    PDFDocument* d;
    PDFObject* name(const char* n) { return PDFCreateName(d, n); }
    PDFObject* integer(int v) { return PDFCreateInteger(d, v); }
    PDFObject* array(std::vector<PDFObject*> items) {
        PDFObject* a = PDFCreateArray(d);
        for (auto* i : items) PDFAddArrayObject(d, a, i);
        return a;
    }
    PDFObject* dict(std::vector<std::pair<const char*, PDFObject*>> entries) {
        PDFObject* o = PDFCreateDict(d);
        for (auto& [k, v] : entries) PDFAddDictEntry(d, o, k, v);
        return o;
    }
    // Entries go into the stream's own dictionary, which is where the getters look; the stream's
    // data stays empty.
    PDFObject* stream(std::vector<std::pair<const char*, PDFObject*>> entries) {
        PDFObject* s = PDFCreateStream(d);
        for (auto& [k, v] : entries) PDFAddDictEntry(d, s->u.stream.dict, k, v);
        return s;
    }
    // Returns the pointer it was given, now numbered, so a call can be nested inside another
    // builder expression.
    PDFObject* indirect(PDFObject* o) {
        PDFMakeObjectIndirect(d, o);
        return o;
    }
};

TEST(PdfImageGetters, SizesMasksAndColourSpaces) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    Build b{d};
    // A stencil without /BitsPerComponent or /ColorSpace still answers 1 bit, 1 component and code
    // 11, because /ImageMask alone settles them. The missing /Height gives -1, not 0.
    PDFObject* mask = b.stream({{"Width", b.integer(37)}, {"ImageMask", PDFCreateBool(d, 1)}});
    EXPECT_EQ(PDFGetImageWidth(d, mask), 37);
    EXPECT_EQ(PDFGetImageHeight(d, mask), -1);
    EXPECT_EQ(PDFGetImageColorspace(d, mask), 11);
    EXPECT_EQ(PDFGetImageBits(d, mask), 1);
    EXPECT_EQ(PDFGetImageSeps(d, mask), 1);
    EXPECT_EQ(PDFImageIsImageMask(d, mask), 1);
    EXPECT_EQ(PDFGetImageGamma(d, mask), -1.0);
    PDFFreeObject(d, mask);

    // The profiles are indirect objects that images refer to; the loop at the end frees the images
    // and leaves these two alone.
    PDFObject* profile = b.indirect(b.stream({{"N", b.integer(3)}}));
    PDFObject* cmyk_profile =
        b.indirect(b.stream({{"N", b.integer(4)}, {"Alternate", b.name("DeviceCMYK")}}));
    struct Case {
        const char* what;
        PDFObject* image;
        // index_seps looks through an Indexed space to its base: on DeviceRGB the image has 1
        // component per sample but 3 per map entry. For the other spaces it equals seps, such as 4
        // and 4 for the CMYK profile.
        int space, base, seps, index_seps, alternate;
        double gamma;
    };
    const Case cases[] = {
        {"gray name", b.stream({{"ColorSpace", b.name("DeviceGray")}, {"BitsPerComponent", b.integer(8)}}),
         0, -1, 1, 1, -1, 1.0},
        {"indexed on rgb", b.stream({{"ColorSpace", b.array({b.name("Indexed"), b.name("DeviceRGB"), b.integer(255), PDFCreateString(d, "")})}}),
         7, 1, 1, 3, -1, 1.0},
        // The family name is exact, the Indexed test of the target is case-blind.
        {"indexed on icc", b.stream({{"ColorSpace", b.array({b.name("indexed"), b.array({b.name("ICCBased"), profile}), b.integer(1)})}}),
         -1, 6, -1, 3, 1, 1.0},
        {"icc with alternate", b.stream({{"ColorSpace", b.array({b.name("ICCBased"), cmyk_profile})}}),
         6, -1, 4, 4, 2, 1.0},
        {"calgray gamma", b.stream({{"ColorSpace", b.array({b.name("CalGray"), b.dict({{"Gamma", PDFCreateReal(d, 2.2)}})})}}),
         3, -1, 1, 1, -1, 2.2},
        {"calrgb gamma array", b.stream({{"ColorSpace", b.array({b.name("CalRGB"), b.dict({{"Gamma", b.array({PDFCreateReal(d, 1.8), b.integer(2), b.integer(2)})}})})}}),
         4, -1, 3, 3, -1, 1.8},
        {"unknown family", b.stream({{"ColorSpace", b.name("DeviceXYZ")}}), -1, -1, -1, -1, -1, 1.0},
        {"no colour space", b.stream({}), -1, -1, -1, -1, -1, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PDFGetImageColorspace(d, c.image), c.space);
        EXPECT_EQ(PDFGetMapBase(d, c.image), c.base);
        EXPECT_EQ(PDFGetImageSeps(d, c.image), c.seps);
        EXPECT_EQ(PDFGetIndexSeps(d, c.image), c.index_seps);
        EXPECT_EQ(PDFGetICCAltColorspace(d, c.image), c.alternate);
        EXPECT_DOUBLE_EQ(PDFGetImageGamma(d, c.image), c.space == 6 ? 1.0 : c.gamma);
    }
    // Row 3 names its profile directly, row 2 reaches one through the Indexed base, and row 0 has
    // none. Moving rows in the table breaks these indexes.
    EXPECT_EQ(PDFGetICCInfo(d, cases[3].image), cmyk_profile->u.stream.dict);
    EXPECT_EQ(PDFGetICCInfo(d, cases[2].image), profile->u.stream.dict);
    EXPECT_EQ(PDFGetICCInfo(d, cases[0].image), nullptr);
    for (const auto& c : cases) PDFFreeObject(d, c.image);
}

TEST(PdfImageGetters, DecodeMatrixMaskAndGlobals) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    Build b{d};
    std::vector<PDFObject*> items;
    // Even places hold the real 0.25 and odd ones the integer 1, so both number types must come
    // back as doubles; values[62] and values[63] check one of each.
    for (int i = 0; i < 64; ++i) items.push_back(i % 2 ? b.integer(1) : PDFCreateReal(d, 0.25));
    PDFObject* image = b.stream({{"Decode", b.array(items)}});
    double values[PDF_DECODE_MAX];
    int32_t count = -1;
    EXPECT_EQ(PDFImageGetDecode(d, image, values, &count), 1);
    EXPECT_EQ(count, 64);
    EXPECT_EQ(values[62], 0.25);
    EXPECT_EQ(values[63], 1.0);
    // One element more than the format allows counts as no /Decode.
    PDFAddArrayObject(d, PDFGetDictEntry(d, image->u.stream.dict, "Decode"), b.integer(0));
    // The call still succeeds with 65 elements; the count of 0 is what tells the caller there is
    // nothing to use.
    EXPECT_EQ(PDFImageGetDecode(d, image, values, &count), 1);
    EXPECT_EQ(count, 0);
    PDFFreeObject(d, image);

    PDFObject* cal = b.stream({{"ColorSpace", b.array({b.name("CalRGB"), b.dict({{"Matrix", b.array({b.integer(1), PDFCreateReal(d, 0.5), b.integer(0)})}})})},
                               {"Mask", b.array({b.integer(0), b.integer(1)})}});
    // The count is the array's real length, here 3, so a caller can't assume nine values. The
    // buffer belongs to the caller.
    double* matrix = PDFGetImageColorMatrix(d, cal, &count);
    ASSERT_NE(matrix, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(matrix[1], 0.5);
    qeng_internal_free(matrix);
    EXPECT_EQ(PDFGetImageMask(d, cal), nullptr);  // a colour-key array is no mask image
    EXPECT_EQ(PDFIsMaskedImage(d, cal), 1);
    PDFFreeObject(d, cal);

    PDFObject* globals = b.indirect(b.stream({}));
    ASSERT_EQ(globals->objNum, 1);
    // Filters and parameters pair by position: JBIG2Decode is element 1, so its dictionary is
    // element 1, and the null holds the place of FlateDecode.
    PDFObject* chain = b.stream({{"Filter", b.array({b.name("FlateDecode"), b.name("JBIG2Decode")})},
                                 {"DecodeParms", b.array({PDFCreateNull(d), b.dict({{"JBIG2Globals", globals}})})}});
    EXPECT_EQ(PDFGetImageJBIG2Globals(d, chain), globals);
    PDFObject* single = b.stream({{"Filter", b.name("JBIG2Decode")},
                                  {"DecodeParms", b.dict({{"JBIG2Globals", globals}})}});
    EXPECT_EQ(PDFGetImageJBIG2Globals(d, single), globals);
    // An array of filters with a lone dictionary has no element to pair with, so the globals
    // aren't found.
    PDFObject* unpaired = b.stream({{"Filter", b.array({b.name("JBIG2Decode")})},
                                    {"DecodeParms", b.dict({{"JBIG2Globals", globals}})}});
    EXPECT_EQ(PDFGetImageJBIG2Globals(d, unpaired), nullptr);
    for (PDFObject* o : {chain, single, unpaired}) PDFFreeObject(d, o);
}

TEST(PdfImageGetters, FamilyNames) {
    Doc doc = new_doc();
    // Converting a code to its name and back must give the same code. Code 11, the stencil answer,
    // has no family name and gives null.
    for (int code = 0; code <= 10; ++code) {
        char* name = PDFCSpaceToString(doc.get(), code);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(PDFStringToCSpace(doc.get(), name), code);
        qeng_internal_free(name);
    }
    EXPECT_EQ(PDFCSpaceToString(doc.get(), 11), nullptr);
    // The comparison covers case and full length: a known name with one more letter doesn't match.
    EXPECT_EQ(PDFStringToCSpace(doc.get(), "devicergb"), -1);
    EXPECT_EQ(PDFStringToCSpace(doc.get(), "DeviceRGBX"), -1);
}

}  // namespace
