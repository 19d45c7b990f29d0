// Image items written onto pages: colour spaces, calibration, Indexed maps, shared ICC
// profiles, masks and stencils, judged by qpdf, pdfimages and pdftoppm; the key-level
// cases as a table of written forms; finding images in a page tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "pdffile_fixture.h"
#include "qeng_colormap.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using pdffile_test::Bytes;
using testsupport::run;
using testsupport::TempDir;

// The written form of an object (PDFWriteObject), streams as their dictionary only.
std::string written(PDFDocument* d, PDFObject* obj) {
    if (obj == nullptr) return "<none>";
    if (obj->type == PDF_OBJ_STREAM) obj = obj->u.stream.dict;
    // The zero fill ends the text: the returned string stops at the first NUL, so the output has
    // to stay shorter than the 8192 bytes.
    std::vector<char> buffer(8192, '\0');
    QEngIO* io = QEngIO_Str(buffer.data(), intptr_t(buffer.size()));
    const int ok = PDFWriteObject(d, io, obj);
    io->close(io);
    return ok == 1 ? std::string(buffer.data()) : "<unwritable>";
}

// The written form of a key's value as the image's dictionary holds it.
std::string entry(PDFDocument* d, PDFObject* image, const char* key) {
    // An indirect value is given as its reference, such as "6 0 R", because written() would print
    // the contents of the object itself. References nested inside an array are written as such by
    // PDFWriteObject.
    PDFObject* value = PDFGetDictEntry(d, image->u.stream.dict, key);
    if (value != nullptr && value->objNum > 0)
        return std::to_string(value->objNum) + " " + std::to_string(value->generation) + " R";
    return written(d, value);
}

// A stream made indirect with /Subtype and, when given, /Type.
PDFObject* xobject(PDFDocument* d, const char* subtype, const char* type = "XObject") {
    PDFObject* s = PDFCreateStream(d);
    if (type != nullptr) PDFAddDictEntry(d, s->u.stream.dict, "Type", PDFCreateName(d, type));
    PDFAddDictEntry(d, s->u.stream.dict, "Subtype", PDFCreateName(d, subtype));
    // The number given here is what the search cases expect back, so the order in which a case
    // makes its XObjects decides their numbers.
    PDFMakeObjectIndirect(d, s);
    return s;
}

// A document being written to a temporary file, with one page.
struct WriteDoc {
    // The order of the members matters: file is built from dir, d from file and page from d. On
    // the way out the destructor's body closes the document before dir is destroyed.
    TempDir dir;
    fs::path file = dir / "doc.pdf";
    PDFDocument* d = PDFOpenFilename(file.c_str(), 'w');
    // Stays -1 when the file couldn't be opened; the tests assert d before they use the page.
    int32_t page = d != nullptr ? PDFAddPage(d) : -1;
    ~WriteDoc() {
        if (d != nullptr) PDFCloseFile(d);
    }
    // Clearing d keeps the destructor from closing the document a second time. The result is
    // handed back because a failed close means the file isn't complete.
    int close() {
        const int ok = PDFCloseFile(d);
        d = nullptr;
        return ok;
    }
};

// Joins error output to standard output and drops the exit status, so it serves for failure
// messages and listings. Where success matters the tests look at the result of run().
std::string out_of(const std::string& cmd) {
    std::string out;
    run(cmd + " 2>&1", &out);
    return out;
}

// ---- Key-level cases ------------------------------------------------------------------

struct KeyCase {
    std::string label;
    std::function<int(PDFDocument*, int32_t page, PDFImage*)> act;  // the call under test
    // Compared exactly with what act returns: 1 for accepted, 0 for refused. The -1 of a broken
    // setup matches neither.
    int result;
    const char* key;          // the key whose written form is expected
    std::string value;
};

// Builds the table from small callables with one signature, so that setup steps and the call under
// test can be chained. A row checks both the result and the dictionary left behind, which shows
// that a refused call changed nothing.
std::vector<KeyCase> key_cases() {
    using F = std::function<int(PDFDocument*, int32_t, PDFImage*)>;
    const auto space = [](int code) {
        return F([code](PDFDocument* d, int32_t, PDFImage* i) { return PDFImageSetColorSpace(d, i, code); });
    };
    // Runs b only when a succeeded. A failed setup step gives -1, which no row expects, so it
    // can't pass for the refusal that some rows wait for.
    const auto then = [](F a, F b) {
        return F([a, b](PDFDocument* d, int32_t p, PDFImage* i) { return a(d, p, i) ? b(d, p, i) : -1; });
    };
    // Two map entries of three channels, red and then blue. The written Indexed array therefore
    // shows 1 as its highest index.
    const int32_t red_blue[] = {255, 0, 0, 0, 0, 255};
    const F map = [red_blue](PDFDocument* d, int32_t, PDFImage* i) {
        return PDFAddImageMap(d, i->stream, 2, 3, red_blue);
    };
    // Reals are written with six decimals, so 0.9642 appears as 0.964200 and the whole number 1 as
    // 1.000000 in the expected text.
    const F white = [](PDFDocument* d, int32_t, PDFImage* i) {
        return PDFSetImageWhitePoint(d, i->stream, 0.9642, 1, 0.8249);
    };
    // Engine codes are numbered apart from the PDF codes used by space(): engine 111 and 2 both
    // give CalRGB, 1 gives CalGray, 4 Lab, 6 DeviceCMYK and 11 an Indexed space made from the
    // colormap.
    const F qe_srgb = [](PDFDocument* d, int32_t, PDFImage* i) {
        return PDFImageSetQEColorSpace(d, i, 111, nullptr);
    };
    const F qe = [](PDFDocument* d, int32_t, PDFImage* i) { return PDFImageSetQEColorSpace(d, i, 2, nullptr); };
    const F icc_new = [](PDFDocument* d, int32_t, PDFImage* i) {
        // A number of -1 asks for a new profile. The call stores the new object's number and
        // generation in n and g, which the next line checks, and the whole expression comes out as
        // 1 or 0.
        int32_t n = -1, g = -1;
        return PDFAddICCProfile(d, i->stream, &n, &g) && n > 0 && g == 0;
    };
    // BuildMap with a map of entries x channels values named by model.
    const auto build_map = [](int entries, int channels, const char* model) {
        // Captures by copy, since the callable runs long after build_map has returned. The samples
        // just count up in steps of 50; these rows test the shape of the map and the name of its
        // model.
        return F([=](PDFDocument* d, int32_t, PDFImage* i) {
            std::vector<int32_t> values(std::size_t(entries * channels));
            for (std::size_t k = 0; k < values.size(); ++k) values[k] = int32_t(k * 50);
            QEngColormap* cmap = QEngAllocColormap();
            QEngSetColormapData(cmap, entries, channels, nullptr, model, values.data(), 1);
            const int r = PDFImageSetQEColorSpace(d, i, 11, cmap);
            // The colormap is freed before the row reads the dictionary, so the Indexed space must
            // not depend on it any more.
            cmap->free(cmap);
            return r;
        });
    };
    // Shared by the rows that set the white point once and twice: the second call must replace the
    // entry, not add another.
    const char* cal = "[/CalRGB << /WhitePoint [0.964200 1.000000 0.824900]\n>>\n]";
    // The item is object 5, so the first object a row creates is 6, which is why lookup streams,
    // profiles and masks show as "6 0 R". With an Indexed map in place a colour space call fills
    // or replaces the base; without one, a second space is refused. White points need a calibrated
    // dictionary, directly or as the Indexed base.
    return {
        {"code 1 without a colour space", space(1), 1, "ColorSpace", "/DeviceRGB"},
        {"each code 0 to 6", space(6), 1, "ColorSpace", "[/ICCBased]"},
        {"code 3 CalGray", space(3), 1, "ColorSpace", "[/CalGray << >>\n]"},
        {"code 5 Lab", space(5), 1, "ColorSpace", "[/Lab << >>\n]"},
        {"code 7 refused", space(7), 0, "ColorSpace", "<none>"},
        {"a second space refused, the first stays", then(space(0), space(1)), 0, "ColorSpace",
         "/DeviceGray"},
        {"map without a space: null base", map, 1, "ColorSpace", "[/Indexed null 1 6 0 R]"},
        {"map, then the base", then(map, space(1)), 1, "ColorSpace", "[/Indexed /DeviceRGB 1 6 0 R]"},
        {"base over base keeps hival and lookup", then(then(map, space(1)), space(0)), 1, "ColorSpace",
         "[/Indexed /DeviceGray 1 6 0 R]"},
        {"white point without a space", white, 0, "ColorSpace", "<none>"},
        {"white point on a name", then(space(1), white), 0, "ColorSpace", "/DeviceRGB"},
        {"white point on CalRGB", then(space(4), white), 1, "ColorSpace", cal},
        {"white point twice replaces", then(then(space(4), white), white), 1, "ColorSpace", cal},
        {"white point on the null base", then(map, white), 0, "ColorSpace", "[/Indexed null 1 6 0 R]"},
        {"white point on a CalRGB base", then(then(map, space(4)), white), 1, "ColorSpace",
         "[/Indexed [/CalRGB << /WhitePoint [0.964200 1.000000 0.824900]\n>>\n] 1 6 0 R]"},
        {"gray gamma on CalGray", then(space(3), [](PDFDocument* d, int32_t, PDFImage* i) {
             return PDFSetGrayImageGamma(d, i->stream, 2.2);
         }), 1, "ColorSpace", "[/CalGray << /Gamma 2.200000\n>>\n]"},
        {"matrix, gamma and range", then(space(4), [](PDFDocument* d, int32_t, PDFImage* i) {
             // Keys are written in the order they were added, so changing the order of these calls
             // changes the expected text.
             return PDFSetImageMatrix(d, i->stream, 1, 2, 3, 4, 5, 6, 7, 8, 9) &&
                    PDFSetImageGamma(d, i->stream, 1.8, 1.8, 1.8) &&
                    PDFSetImageRange(d, i->stream, -1, 1, -2, 2);
         }), 1, "ColorSpace",
         "[/CalRGB << /Matrix [1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 8.000000 "
         "9.000000]\n/Gamma [1.800000 1.800000 1.800000]\n/Range [-1.000000 1.000000 -2.000000 2.000000]\n>>\n]"},
        {"engine sRGB", qe_srgb, 1, "ColorSpace",
         "[/CalRGB << /WhitePoint [0.950400 1.000000 1.088900]\n/Matrix [0.412380 0.212620 0.019340 "
         "0.357570 0.715140 0.119210 0.180450 0.072150 0.950510]\n/Gamma [2.400000 2.400000 2.400000]\n>>\n]"},
        {"engine rgbLinear", qe, 1, "ColorSpace",
         "[/CalRGB << /WhitePoint [0.964200 1.000000 0.824900]\n/Matrix [0.468680 0.252939 0.022318 "
         "0.356609 0.684458 0.109283 0.138621 0.062603 0.693104]\n>>\n]"},
        {"engine cielab", [](PDFDocument* d, int32_t, PDFImage* i) { return PDFImageSetQEColorSpace(d, i, 4, nullptr); },
         1, "ColorSpace",
         "[/Lab << /WhitePoint [0.964200 1.000000 0.824900]\n/Range [-127.000000 127.000000 -127.000000 "
         "127.000000]\n>>\n]"},
        {"engine grayLinear", [](PDFDocument* d, int32_t, PDFImage* i) { return PDFImageSetQEColorSpace(d, i, 1, nullptr); },
         1, "ColorSpace", "[/CalGray << /WhitePoint [0.964200 1.000000 0.824900]\n>>\n]"},
        {"engine cmykLinear", [](PDFDocument* d, int32_t, PDFImage* i) { return PDFImageSetQEColorSpace(d, i, 6, nullptr); },
         1, "ColorSpace", "/DeviceCMYK"},
        {"engine code without a PDF space", [](PDFDocument* d, int32_t, PDFImage* i) {
             // Engine code 3 has no PDF counterpart, although 3 as a PDF code is CalGray. The two
             // numberings must not be mixed.
             return PDFImageSetQEColorSpace(d, i, 3, nullptr);
         }, 0, "ColorSpace", "<none>"},
        {"engine code on a set space", then(space(0), qe), 0, "ColorSpace", "/DeviceGray"},
        {"engine BuildMap without a model: rgbLinear", build_map(2, 3, nullptr), 1, "ColorSpace",
         "[/Indexed [/CalRGB << /WhitePoint [0.964200 1.000000 0.824900]\n/Matrix [0.468680 0.252939 "
         "0.022318 0.356609 0.684458 0.109283 0.138621 0.062603 0.693104]\n>>\n] 1 6 0 R]"},
        {"engine BuildMap cmykLinear", build_map(2, 4, "cmykLinear"), 1, "ColorSpace",
         "[/Indexed /DeviceCMYK 1 6 0 R]"},
        {"engine BuildMap: channels unlike the model's", build_map(2, 3, "grayLinear"), 0, "ColorSpace", "<none>"},
        {"engine BuildMap of 257 entries", build_map(257, 1, "grayLinear"), 0, "ColorSpace", "<none>"},
        {"engine BuildMap of a model without a PDF space", build_map(2, 3, "cieluv"), 0, "ColorSpace", "<none>"},
        {"engine BuildMap without a map", [](PDFDocument* d, int32_t, PDFImage* i) {
             // Engine code 11 takes its entries from the colormap, so a null map is refused and no
             // half-made /ColorSpace is left.
             return PDFImageSetQEColorSpace(d, i, 11, nullptr);
         }, 0, "ColorSpace", "<none>"},
        {"new ICC profile", then(space(6), icc_new), 1, "ColorSpace", "[/ICCBased 6 0 R]"},
        {"ICC profile twice: one profile", then(then(space(6), icc_new), icc_new), 1, "ColorSpace",
         "[/ICCBased 7 0 R]"},
        {"ICC profile on CalRGB", then(space(4), icc_new), 0, "ColorSpace", "[/CalRGB << >>\n]"},
        {"ICC profile of a number not in the table", then(space(6), [](PDFDocument* d, int32_t, PDFImage* i) {
             // A positive number asks for an existing profile to be shared. No profile has the
             // number 999, so the array stays without its second element.
             int32_t n = 999, g = 0;
             return PDFAddICCProfile(d, i->stream, &n, &g);
         }), 0, "ColorSpace", "[/ICCBased]"},
        {"ICC data without a profile", then(space(6), [](PDFDocument* d, int32_t, PDFImage* i) {
             // Choosing ICCBased makes only the array. The data needs a profile stream to go to,
             // and PDFAddICCProfile supplies that, so appending before it is refused.
             return PDFAppendICCData(d, i->stream, "x", 1);
         }), 0, "ColorSpace", "[/ICCBased]"},
        {"decode twice replaces", [](PDFDocument* d, int32_t, PDFImage* i) {
             // Both calls have to succeed and the later pair has to win. The numbers are written
             // as integers here, unlike the calibration values.
             return PDFSetImageDecode(d, i->stream, 0, 1) && PDFSetImageDecode(d, i->stream, 1, 0);
         }, 1, "Decode", "[1 0]"},
        {"size set again replaces", [](PDFDocument* d, int32_t, PDFImage* i) {
             // The width comes first in spite of the function's name: of 7 and 9, the 9 ends up in
             // /Height. Swapping the arguments would turn images on their side.
             return PDFSetImageHeightWidth(d, i->stream, 7, 9);
         }, 1, "Height", "9"},
        {"stencil of a 1-bit item", [](PDFDocument* d, int32_t, PDFImage* i) {
             // The item was made with 8 bits, and a null mask asks for the item itself to become a
             // stencil. Setting the field to 1 is enough for the call to accept it; the next row
             // leaves it at 8 and is refused.
             i->bitsPerComponent = 1;
             return PDFImageSetMask(d, i, nullptr) && i->stencil == 1;
         }, 1, "ImageMask", "true"},
        {"stencil of an 8-bit item refused", [](PDFDocument* d, int32_t, PDFImage* i) {
             return PDFImageSetMask(d, i, nullptr);
         }, 0, "ImageMask", "<none>"},
        {"colour-key mask array", [](PDFDocument* d, int32_t, PDFImage* i) {
             // Two numbers give the range of one component, here 10 to 20. Once accepted the array
             // is part of the image's dictionary, so it isn't freed here.
             const int32_t keys[] = {10, 20};
             return PDFImageSetMask(d, i, PDFCreateIntegerArray(d, keys, 2));
         }, 1, "Mask", "[10 20]"},
        {"mask of another type refused", [](PDFDocument* d, int32_t, PDFImage* i) {
             // A refused mask remains the caller's object, so it is freed here, in contrast to the
             // accepted array above.
             PDFObject* n = PDFCreateInteger(d, 1);
             const int r = PDFImageSetMask(d, i, n);
             PDFFreeObject(d, n);
             return r;
         }, 0, "Mask", "<none>"},
        {"item mask: the stream", [](PDFDocument* d, int32_t p, PDFImage* i) {
             // The mask is an item of the same page and becomes object 6. Setting it does two
             // things: /Mask in the image refers to the stream, and the mask's own dictionary is
             // marked /ImageMask true.
             PDFImage* m = PDFImageCreate(d, p, "M", 4, 4, 1);
             return m != nullptr && PDFImageSetMask(d, i, m) &&
                    written(d, PDFGetDictEntry(d, m->stream->u.stream.dict, "ImageMask")) == "true";
         }, 1, "Mask", "6 0 R"},
    };
}

// Each case on a fresh 8-bit item (object 5: the catalog, pages, page and resources come
// first); the file stays acceptable to qpdf.
TEST(PdfImageItems, KeyCasesAsWritten) {
    IMGF_REQUIRE_JUDGE("qpdf");
    for (const KeyCase& c : key_cases()) {
        SCOPED_TRACE(c.label);
        // A new document for every row keeps the object numbers in the expected texts the same,
        // whatever the earlier rows created.
        WriteDoc w;
        ASSERT_NE(w.d, nullptr);
        PDFImage* item = PDFImageCreate(w.d, w.page, "Im1", 4, 4, 8);
        ASSERT_NE(item, nullptr);
        // The expected references count on from this number. Stopping here gives one clear failure
        // instead of a wrong reference in row after row.
        ASSERT_EQ(item->stream->objNum, 5);
        EXPECT_EQ(c.act(w.d, w.page, item), c.result);
        // Read while the document is still open, because close() ends it and clears w.d.
        EXPECT_EQ(entry(w.d, item->stream, c.key), c.value);
        // No row closes its page, so closing the document must write the page as well. qpdf can
        // look at the file only after this.
        ASSERT_EQ(w.close(), 1);
        EXPECT_EQ(run("qpdf --check '" + w.file.string() + "' >/dev/null 2>&1"), 0)
            << out_of("qpdf --check '" + w.file.string() + "'");
    }
}

// Items: the resources entry, the item's fields and hooks, and what is refused.
TEST(PdfImageItems, CreateAndRefusals) {
    WriteDoc w;
    ASSERT_NE(w.d, nullptr);
    PDFDocument* d = w.d;
    PDFImage* item = PDFImageCreate(d, w.page, "Im7", 3, 2, 8);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->type, PDF_OBJ_PAGE_IMAGE);
    EXPECT_EQ(item->page, w.page);
    EXPECT_STREQ(item->name, "Im7");
    EXPECT_EQ(PDFImageGetStream(d, item), item->stream);
    EXPECT_EQ(PDFStreamToImage(d, item->stream), item);  // one stream, one item
    // The lookup goes by the stream's kind: a form is an XObject too, but it gives no item.
    EXPECT_EQ(PDFStreamToImage(d, xobject(d, "Form")), nullptr);
    // A new item has no /ColorSpace, which is why the first call that sets one is accepted.
    // /Length stays 0 until data is appended.
    EXPECT_EQ(written(d, item->stream),
              "<< /Length 0\n/Type /XObject\n/Subtype /Image\n/BitsPerComponent 8\n/Width 3\n/Height 2\n>>\n");
    // Follows the page to /Resources and then /XObject, and keeps that dictionary for the checks
    // below, which compare pointers to show that it holds the very same stream.
    PDFObject* page = pdffile_test::page_object(d, w.page);
    PDFObject* xobjects = PDFGetDictEntry(d, PDFGetDictEntry(d, page, "Resources"), "XObject");
    EXPECT_EQ(PDFGetDictEntry(d, xobjects, "Im7"), item->stream);
    const uint8_t rows[6] = {1, 2, 3, 4, 5, 6};
    // The item's hook and the plain function add to the same stream buffer: three bytes through
    // each make the six counted below.
    EXPECT_EQ(item->appendRaw(d, item, rows, 3), 1);
    EXPECT_EQ(PDFAppendImageData(d, item->stream, rows + 3, 3), 1);
    EXPECT_EQ(QEngSBBytesAvailable(item->stream->u.stream.data), 6);
    // emit allocates the text that draws the image, and the caller has to release it. The struct
    // starts zeroed so that there is no earlier text to append to.
    PDFContentText text{};
    ASSERT_EQ(item->emit(d, item, &text), 1);
    EXPECT_STREQ(text.text, "      /Im7 Do\n");
    qeng_internal_free(text.text);

    // Made without a page, this image becomes reachable through a page's resources when
    // PDFAddImage gives it a name there.
    PDFObject* other = PDFCreateImage(d);
    EXPECT_EQ(PDFAddImage(d, "Extra", other, w.page), 1);
    EXPECT_EQ(PDFGetDictEntry(d, xobjects, "Extra"), other);
    EXPECT_EQ(PDFAddImage(d, "Extra", item->stream, w.page), 1);  // replaced, not added twice
    EXPECT_EQ(PDFGetDictEntry(d, xobjects, "Extra"), item->stream);
    EXPECT_EQ(PDFAddImage(d, "Extra", other, 9999), 0);

    // The longest accepted name has 127 characters: 128 are refused, and substr(1) drops one to
    // reach the limit. The empty name is refused as well.
    const std::string long_name(128, 'n');
    EXPECT_EQ(PDFImageCreate(d, w.page, long_name.c_str(), 1, 1, 8), nullptr);
    EXPECT_NE(PDFImageCreate(d, w.page, long_name.substr(1).c_str(), 1, 1, 8), nullptr);
    EXPECT_EQ(PDFImageCreate(d, w.page, "", 1, 1, 8), nullptr);
    EXPECT_EQ(PDFImageCreate(d, 9999, "Im9", 1, 1, 8), nullptr);
    // A plain stream passed off as an item must be recognised as something else and give null, not
    // a pointer read from the wrong kind of struct.
    EXPECT_EQ(PDFImageGetStream(d, reinterpret_cast<PDFImage*>(other)), nullptr);
    // A refused code leaves the item without a colour space and its field at 0, so code 1 is still
    // accepted afterwards. Had the refusal set anything, the next call would fail as a second
    // space.
    EXPECT_EQ(PDFImageSetColorSpace(d, item, 9), 0);
    EXPECT_EQ(item->colorSpace, 0);
    EXPECT_EQ(PDFImageSetColorSpace(d, item, 1), 1);
    EXPECT_EQ(item->colorSpace, 1);

    // A written page takes no more images: they could not reach the file.
    ASSERT_EQ(PDFPageClose(d, w.page), 1);
    EXPECT_EQ(PDFImageCreate(d, w.page, "Late", 1, 1, 8), nullptr);
    EXPECT_EQ(PDFAddImage(d, "Late", other, w.page), 0);
    EXPECT_EQ(PDFGetDictEntry(d, xobjects, "Late"), nullptr);
    // The refusals above are reported by their return values alone; none of them leaves an error
    // on the document.
    EXPECT_EQ(pdftest::error_of(d).code, 0);
}


// PDFGetImageMap over the colour spaces an image may have: the entries, the count, and a
// refused lookup (too short, or hival past 255) giving null with code 5.
TEST(PdfImageItems, MapsReadBack) {
    struct Case {
        std::string label;
        std::function<void(PDFDocument*, PDFObject* image)> space;
        int32_t entries;  // after the call; 77 = left alone
        std::vector<int32_t> values;
        // The code recorded on the document. It separates a broken lookup, 5, from an image that
        // simply has no map, 0, since both give a null map.
        int error;
    };
    // Puts the array together by hand, so that rows can hold maps which PDFAddImageMap wouldn't be
    // asked to write, such as a lookup that is too short.
    const auto set = [](PDFDocument* d, PDFObject* image, std::vector<PDFObject*> elements) {
        PDFObject* a = PDFCreateArray(d);
        for (PDFObject* e : elements) PDFAddArrayObject(d, a, e);
        PDFAddDictEntry(d, image->u.stream.dict, "ColorSpace", a);
    };
    const auto name = [](PDFDocument* d, const char* n) { return PDFCreateName(d, n); };
    // The length is passed along because lookup bytes may be zero; taken as a C string, the bytes
    // 0, 255, 0, 9 would end at once.
    const auto bytes = [](PDFDocument* d, std::vector<uint8_t> b) {
        return PDFCreateLenHexString(d, b.data(), intptr_t(b.size()));
    };
    // A lookup needs (hival + 1) times the base's channels in bytes. With hival 2 on gray that is
    // 3, and the fourth byte, 9, is ignored. With hival 1 on RGB it is 6, so five bytes are
    // refused.
    const std::vector<Case> cases = {
        {"written map", [](PDFDocument* d, PDFObject* image) {
             // The map goes in first and the colour space call then fills its empty base with
             // DeviceRGB. Reading back must give the same six values.
             const int32_t v[] = {255, 0, 0, 0, 0, 255};
             PDFAddImageMap(d, image, 2, 3, v);
             PDFSetImageColorSpace(d, 0, image, 1);
         }, 2, {255, 0, 0, 0, 0, 255}, 0},
        {"string lookup holding NULs", [&](PDFDocument* d, PDFObject* image) {
             set(d, image, {name(d, "Indexed"), name(d, "DeviceGray"), PDFCreateInteger(d, 2),
                            bytes(d, {0, 255, 0, 9})});
         }, 3, {0, 255, 0}, 0},
        {"short lookup", [&](PDFDocument* d, PDFObject* image) {
             set(d, image, {name(d, "Indexed"), name(d, "DeviceRGB"), PDFCreateInteger(d, 1),
                            bytes(d, {0, 0, 0, 0, 0})});
         }, 77, {}, 5},
        {"hival 300", [&](PDFDocument* d, PDFObject* image) {
             set(d, image, {name(d, "Indexed"), name(d, "DeviceGray"), PDFCreateInteger(d, 300),
                            bytes(d, std::vector<uint8_t>(301, 0))});
         }, 77, {}, 5},
        {"not Indexed", [&](PDFDocument* d, PDFObject* image) {
             set(d, image, {name(d, "CalGray"), PDFCreateDict(d)});
         }, -1, {}, 0},
        {"a name", [](PDFDocument* d, PDFObject* image) { PDFSetImageColorSpace(d, 0, image, 0); }, 77, {}, 0},
        {"no colour space", [](PDFDocument*, PDFObject*) {}, 77, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        pdftest::Doc doc = pdftest::new_doc();
        PDFObject* image = PDFCreateImage(doc.get());
        ASSERT_NE(image, nullptr);
        c.space(doc.get(), image);
        // 77 is a mark no row could produce as a real count, so finding it afterwards shows that
        // the call didn't touch the variable. A colour space array that isn't Indexed does write,
        // and stores -1.
        int32_t entries = 77;
        int32_t* map = PDFGetImageMap(doc.get(), image, &entries);
        EXPECT_EQ(entries, c.entries);
        // Copies as many values as the row expects, which is why the count is checked separately
        // one line earlier.
        EXPECT_EQ(map != nullptr ? std::vector<int32_t>(map, map + c.values.size()) : std::vector<int32_t>{}, c.values);
        EXPECT_EQ(map != nullptr, !c.values.empty());
        // The map belongs to the caller. In the rows without a map this passes null.
        qeng_internal_free(map);
        EXPECT_EQ(pdftest::error_of(doc.get()).code, c.error);
    }
}

// ---- Written pages judged by qpdf, pdfimages and pdftoppm -----------------------------

constexpr int32_t img_w = 6, img_h = 4;

using Rgb = std::vector<uint8_t>;  // expected drawing: img_w x img_h RGB triples

// Packs one row of samples of bits each, most significant first.
Bytes pack(const std::vector<int>& samples, int bits) {
    Bytes out;
    int acc = 0, have = 0;
    for (int v : samples) {
        acc = (acc << bits) | v;
        have += bits;
        // A byte is complete only when have hits 8 exactly, so bits must divide 8. The cases use
        // 1, 2 and 8; with 3 the count would go 3, 6, 9 and miss it.
        if (have == 8) out.push_back(uint8_t(acc)), acc = 0, have = 0;
    }
    // Left-over bits move to the top of the last byte, with zeros below. The 2-bit row 0 1 2 3 0 1
    // packs to 0x1B, and its last four bits, 0001, become 0x10.
    if (have > 0) out.push_back(uint8_t(acc << (8 - have)));
    return out;
}

// samples[y][x] of a pattern with values below levels.
std::vector<std::vector<int>> pattern(int levels, int salt = 0) {
    // Neighbouring rows and columns differ, so swapped axes or shifted rows show up in the
    // drawing. A salt of 1 with two levels gives the exact inverse of the unsalted pattern.
    std::vector<std::vector<int>> s(img_h, std::vector<int>(img_w));
    for (int y = 0; y < img_h; ++y)
        for (int x = 0; x < img_w; ++x) s[y][x] = (x * 5 + y * 3 + salt) % levels;
    return s;
}

struct PageCase {
    std::string label;
    // Becomes the item's bits per component, so the samples that make appends have to be packed at
    // the same depth.
    int32_t bits;
    // Makes the item's colour space, data and masks; returns the expected drawing (empty:
    // not compared) through rgb.
    std::function<bool(PDFDocument*, int32_t page, PDFImage*, Rgb& rgb)> make;
    std::string list;  // pdfimages -list: type color comp bpc enc of the image's line
    std::string mask_list;  // the same of its mask line, or empty
};

// Packs row by row because PDF starts each row of samples on a byte boundary; packing the image as
// one run would shift the second row at depths 1 and 2.
Bytes rows_of(const std::vector<std::vector<int>>& s, int bits) {
    Bytes out;
    for (const auto& row : s) {
        const Bytes r = pack(row, bits);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Turns the hook's result into a bool, so that a case can chain its steps with && and stop at the
// first that fails.
bool append(PDFDocument* d, PDFImage* item, const Bytes& b) {
    return item->appendRaw(d, item, b.data(), intptr_t(b.size())) == 1;
}

// The order of the cases is part of the test. Case n is drawn on page n + 1, two cases depend on
// the page just before them, and the final checks find the ICC images at indexes 6 and 7.
std::vector<PageCase> page_cases(const Bytes& icc) {
    std::vector<PageCase> v;
    // Patterns are captured by value, because the callables run after this function has returned.
    const auto gray = pattern(256);
    v.push_back({"DeviceGray", 8, [gray](PDFDocument* d, int32_t, PDFImage* i, Rgb& rgb) {
        // The pattern reaches only 5 * 5 + 3 * 3 = 34, so 37 spreads it over the gray range: 5
        // becomes 185, and 34 becomes 1258 % 256 = 234. The data below gets the same change as the
        // expected drawing.
        for (const auto& row : gray) for (int s : row) rgb.insert(rgb.end(), 3, uint8_t(s * 37 % 256));
        auto rows = gray;
        for (auto& row : rows) for (int& s : row) s = s * 37 % 256;
        return PDFImageSetColorSpace(d, i, 0) && append(d, i, rows_of(rows, 8));
    }, "image gray 1 8 image", ""});
    v.push_back({"DeviceRGB flate", 8, [](PDFDocument* d, int32_t, PDFImage* i, Rgb& rgb) {
        std::vector<std::vector<int>> rows(img_h);
        // The three components of a pixel lie side by side, giving 18 samples a row. The last one,
        // at x 5, y 3, k 2, is 560 % 256 = 48.
        for (int y = 0; y < img_h; ++y)
            for (int x = 0; x < img_w; ++x)
                for (int k = 0; k < 3; ++k) rows[y].push_back((x * 40 + y * 60 + k * 90) % 256);
        for (const auto& row : rows) for (int s : row) rgb.push_back(uint8_t(s));
        // Flate loses nothing, so the drawing can be compared exactly with the samples that went
        // in.
        return PDFImageSetColorSpace(d, i, 1) && append(d, i, rows_of(rows, 8)) &&
               PDFSetStreamFilter(d, i->stream, PDF_FILTER_FLATE, nullptr) == 1;
    }, "image rgb 3 8 image", ""});
    v.push_back({"DeviceCMYK dct", 8, [](PDFDocument* d, int32_t, PDFImage* i, Rgb&) {
        // JPEG compression may change samples, and the CMYK values are converted for display. The
        // expected drawing therefore stays empty and only the line listed by pdfimages is
        // compared.
        return PDFImageSetColorSpace(d, i, 2) && append(d, i, Bytes(img_w * img_h * 4, 100)) &&
               PDFSetStreamFilter(d, i->stream, PDF_FILTER_DCT, nullptr) == 1;
    }, "image cmyk 4 8 jpeg", ""});
    v.push_back({"CalGray by code", 8, [](PDFDocument* d, int32_t, PDFImage* i, Rgb&) {
        // The colour space has to come first: white point and gamma are stored in the dictionary
        // that code 3 creates.
        return PDFImageSetColorSpace(d, i, 3) && PDFSetImageWhitePoint(d, i->stream, 0.9642, 1, 0.8249) &&
               PDFSetGrayImageGamma(d, i->stream, 1.8) && append(d, i, Bytes(img_w * img_h, 77));
    }, "image gray 1 8 image", ""});
    v.push_back({"CalRGB sRGB", 8, [](PDFDocument* d, int32_t, PDFImage* i, Rgb&) {
        return PDFImageSetQEColorSpace(d, i, 111, nullptr) && append(d, i, Bytes(img_w * img_h * 3, 200));
    }, "image rgb 3 8 image", ""});
    v.push_back({"Lab cielab", 8, [](PDFDocument* d, int32_t, PDFImage* i, Rgb&) {
        return PDFImageSetQEColorSpace(d, i, 4, nullptr) && append(d, i, Bytes(img_w * img_h * 3, 128));
    }, "image lab 3 8 image", ""});
    // Shared by the next two cases: the first stores the profile's number here and the second
    // reads it. A plain pair captured by value would leave them with separate copies. The starting
    // -1 asks for a new profile.
    auto profile = std::make_shared<std::pair<int32_t, int32_t>>(-1, -1);
    v.push_back({"ICCBased first", 8, [icc, profile](PDFDocument* d, int32_t, PDFImage* i, Rgb&) {
        // The space comes before the profile and the profile before its data, as each step fills
        // in what the one before has made. The 1 and 3 of PDFSetICCInfo become /Alternate
        // /DeviceRGB and /N 3, which qpdf is asked to show at the end.
        return PDFImageSetColorSpace(d, i, 6) &&
               PDFAddICCProfile(d, i->stream, &profile->first, &profile->second) &&
               PDFAppendICCData(d, i->stream, icc.data(), intptr_t(icc.size())) &&
               PDFSetICCInfo(d, i->stream, 1, 3) && append(d, i, Bytes(img_w * img_h * 3, 60));
    }, "image icc 3 8 image", ""});
    v.push_back({"ICCBased shared", 8, [profile](PDFDocument* d, int32_t, PDFImage* i, Rgb&) {
        // The profile of the image before, by number.
        int32_t n = profile->first, g = profile->second;
        // Needs the case before it to have run, hence the test of n. No ICC data is appended, as
        // the profile named by number already holds it.
        return n > 0 && PDFImageSetColorSpace(d, i, 6) && PDFAddICCProfile(d, i->stream, &n, &g) &&
               append(d, i, Bytes(img_w * img_h * 3, 90));
    }, "image icc 3 8 image", ""});
    // Four colours of three bytes each. Sample 1 starts at palette + 3 and must be drawn as 0,
    // 128, 0.
    const int32_t palette[] = {255, 0, 0, 0, 128, 0, 0, 0, 255, 250, 250, 10};
    const auto idx = pattern(4);
    v.push_back({"Indexed values", 2, [palette, idx](PDFDocument* d, int32_t, PDFImage* i, Rgb& rgb) {
        for (const auto& row : idx) for (int s : row) rgb.insert(rgb.end(), palette + s * 3, palette + s * 3 + 3);
        // The map creates the Indexed array with an open base, and the colour space then fills it.
        // The samples themselves are 2-bit indexes, four to a byte.
        return PDFAddImageMap(d, i->stream, 4, 3, palette) && PDFImageSetColorSpace(d, i, 1) &&
               append(d, i, rows_of(idx, 2));
    }, "image index 1 2 image", ""});
    const auto idx8 = pattern(3, 1);
    // Poppler draws calibrated spaces through colour management: the map's page must look
    // like the levels themselves in the same CalGray space.
    v.push_back({"CalGray of the map's levels", 8, [idx8](PDFDocument* d, int32_t, PDFImage* i, Rgb&) {
        // Does by hand what the Indexed image of the next case leaves to its map: the first pixel
        // has index 1 and is written as level 100.
        const int levels[] = {0, 100, 255};
        auto rows = idx8;
        for (auto& row : rows) for (int& s : row) s = levels[s];
        return PDFImageSetQEColorSpace(d, i, 1, nullptr) && append(d, i, rows_of(rows, 8));
    }, "image gray 1 8 image", ""});
    v.push_back({"Indexed BuildMap", 8, [idx8](PDFDocument* d, int32_t, PDFImage* i, Rgb& rgb) {
        const int32_t levels[] = {0, 100, 255};
        // A real drawing has 72 bytes, 6 * 4 * 3, so a single byte can't be mistaken for one. The
        // comparison loop takes it as a request to draw the previous page, so the two cases must
        // stay next to each other.
        rgb = {1};  // drawn as the page before
        QEngColormap* map = QEngAllocColormap();
        // The model named by the colormap decides the base, and the item's field then holds the
        // code of that base, 3 for CalGray, not the Indexed code 7.
        const bool ok = map != nullptr && QEngSetColormapData(map, 3, 1, nullptr, "grayLinear", levels, 1) == 1 &&
                        PDFImageSetQEColorSpace(d, i, 11, map) && i->colorSpace == 3;
        if (map != nullptr) map->free(map);
        return ok && append(d, i, rows_of(idx8, 8));
    }, "image index 1 8 image", ""});
    const auto bits = pattern(2);
    const auto mask_bits = pattern(2, 1);
    v.push_back({"masked by an item", 8, [mask_bits](PDFDocument* d, int32_t page, PDFImage* i, Rgb& rgb) {
        // A mask bit of 1 hides the pixel, so the white page shows as 255; a 0 lets the gray 40
        // through.
        for (const auto& row : mask_bits) for (int m : row) rgb.insert(rgb.end(), 3, uint8_t(m ? 255 : 40));
        // The mask is created on the same page and so gets an entry in its resources. That is why
        // the search at the end finds one image more than there are cases.
        PDFImage* mask = PDFImageCreate(d, page, "Mask", img_w, img_h, 1);
        return mask != nullptr && append(d, mask, rows_of(mask_bits, 1)) && PDFImageSetColorSpace(d, i, 0) &&
               PDFImageSetMask(d, i, mask) && append(d, i, Bytes(img_w * img_h, 40));
    }, "image gray 1 8 image", "mask - 1 1 image"});
    v.push_back({"colour-key masked", 8, [gray](PDFDocument* d, int32_t, PDFImage* i, Rgb& rgb) {
        const int32_t keys[] = {0, 99};
        // Samples within the key range 0 to 99 aren't painted, which leaves the white of the page.
        for (const auto& row : gray) for (int s : row) rgb.insert(rgb.end(), 3, uint8_t(s <= 99 ? 255 : s));
        return PDFImageSetColorSpace(d, i, 0) && PDFImageSetMask(d, i, PDFCreateIntegerArray(d, keys, 2)) &&
               append(d, i, rows_of(gray, 8));
    }, "image gray 1 8 image", ""});
    v.push_back({"stencil", 1, [bits](PDFDocument* d, int32_t, PDFImage* i, Rgb& rgb) {
        // A stencil paints where its bits are 0, in the current colour, which is black at the
        // start of a page. Bits of 1 leave the page white.
        for (const auto& row : bits) for (int b : row) rgb.insert(rgb.end(), 3, uint8_t(b ? 255 : 0));
        return PDFImageSetMask(d, i, nullptr) && append(d, i, rows_of(bits, 1));
    }, "stencil - 1 1 image", ""});
    v.push_back({"gray Decode [1 0]", 1, [bits](PDFDocument* d, int32_t, PDFImage* i, Rgb& rgb) {
        // /Decode [1 0] turns the samples round: a 1 is drawn black and a 0 white, the opposite of
        // plain DeviceGray.
        for (const auto& row : bits) for (int b : row) rgb.insert(rgb.end(), 3, uint8_t(b ? 0 : 255));
        return PDFImageSetColorSpace(d, i, 0) && PDFSetImageDecode(d, i->stream, 1, 0) &&
               append(d, i, rows_of(bits, 1));
    }, "image gray 1 1 image", ""});
    return v;
}

// The type, color, comp, bpc and enc columns of pdfimages -list, by page, in order.
std::map<int, std::vector<std::string>> listed(const std::string& list) {
    std::map<int, std::vector<std::string>> out;
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string s; f >> s;) w.push_back(s);
        // Drops the heading and the dashed line, whose first word isn't a number. The size is
        // tested first, so w[0] isn't touched on an empty line.
        if (w.size() < 9 || w[0].find_first_not_of("0123456789") != std::string::npos) continue;
        // Puts the width and height, columns 3 and 4, behind the other values. The result reads
        // like "image gray 1 8 image 6x4", the form the test builds from its table.
        out[std::stoi(w[0])].push_back(w[2] + " " + w[5] + " " + w[6] + " " + w[7] + " " + w[8] +
                                       " " + w[3] + "x" + w[4]);
    }
    return out;
}

// One page per case, each closed at once: qpdf checks the file, pdfimages lists every
// image as made, and pdftoppm at four device pixels per image pixel draws each sample.
TEST(PdfImageItems, WrittenPagesJudgedByQpdfAndPoppler) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    IMGF_REQUIRE_JUDGE("pdftoppm");
    const fs::path icc_file = "/usr/share/color/icc/sRGB.icc";
    ASSERT_TRUE(fs::exists(icc_file)) << "icc-profiles-free provides " << icc_file;
    const auto cases = page_cases(testsupport::read_file(icc_file));
    TempDir dir;
    const fs::path pdf = dir / "images.pdf";
    // Has its full size before the loop, because each case fills its own element through a
    // reference.
    std::vector<Rgb> expected(cases.size());
    PDFDocument* d = PDFOpenFilename(pdf.c_str(), 'w');
    ASSERT_NE(d, nullptr);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].label);
        const int32_t page = PDFAddPage(d);
        // The page is as large as the image has pixels, one unit for each, so the drawing covers
        // it exactly.
        ASSERT_EQ(PDFPageAddMediaBox(d, page, 0, 0, img_w, img_h), 1);
        PDFImage* item = PDFImageCreate(d, page, "Im0", img_w, img_h, cases[n].bits);
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(cases[n].make(d, page, item, expected[n]));
        // An image fills the unit square, and the matrix 6 0 0 4 0 0 stretches it over the page.
        // The operands are spelled as doubles and a null pointer ends the list.
        ASSERT_EQ(PDFPageAddContents(d, page, item, "cm", double(img_w), 0.0, 0.0, double(img_h), 0.0,
                                     0.0, nullptr), 1);
        ASSERT_EQ(PDFPageClose(d, page), 1);
    }
    // The tools below read the file itself, so it has to be finished first.
    ASSERT_EQ(PDFCloseFile(d), 1);

    EXPECT_EQ(run("qpdf --check '" + pdf.string() + "' >/dev/null 2>&1"), 0)
        << out_of("qpdf --check '" + pdf.string() + "'");
    const auto list = listed(out_of("pdfimages -list '" + pdf.string() + "'"));
    const std::string size = " " + std::to_string(img_w) + "x" + std::to_string(img_h);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const PageCase& c = cases[n];
        SCOPED_TRACE(c.label);
        std::vector<std::string> want{c.list + size};
        // pdfimages lists a mask directly after the image it belongs to, so the order of these two
        // lines counts.
        if (!c.mask_list.empty()) want.push_back(c.mask_list + size);
        // A page without images is missing from the map. The empty list then fails the comparison,
        // where at() would throw and end the test.
        EXPECT_EQ(list.count(int(n + 1)) ? list.at(int(n + 1)) : std::vector<std::string>{}, want);
        if (expected[n].empty()) continue;
        int w = 0, h = 0;
        const Bytes drawn = pdffile_test::rendered_samples(pdf, int(n + 1), false, dir, w, h);
        // One sample per image pixel comes back, so both sizes must equal those of the image
        // before the bytes can be compared.
        EXPECT_EQ(w, img_w);
        EXPECT_EQ(h, img_h);
        if (expected[n] == Rgb{1}) {
            int w0 = 0, h0 = 0;
            // Pages count from 1 and n from 0, so page n is the one before the page of case n.
            EXPECT_EQ(drawn, pdffile_test::rendered_samples(pdf, int(n), false, dir, w0, h0));
        } else {
            EXPECT_EQ(drawn, expected[n]);
        }
    }
    // Both ICC images name one profile object.
    PDFDocument* r = PDFOpenFilename(pdf.c_str(), 'r');
    ASSERT_NE(r, nullptr);
    PDFObjectList* images = PDFFindImages(r);
    ASSERT_NE(images, nullptr);
    std::vector<std::string> spaces;
    std::vector<int32_t> found;
    for (PDFObjectList* node = images; node != nullptr && node->value != nullptr && *node->value != nullptr;
         node = node->next) {
        // Copies the text and the number now, since the list and the document are released right
        // after the loop.
        spaces.push_back(entry(r, *node->value, "ColorSpace"));
        found.push_back((*node->value)->objNum);
    }
    PDFFreeImageList(r, images);
    PDFCloseFile(r);
    ASSERT_EQ(spaces.size(), cases.size() + 1);  // the mask item is an image of its page too
    // As many images as pdfimages lists, masks included, and each it names (a mask's line
    // names the image it masks).
    std::vector<int32_t> ids;
    std::istringstream lines(out_of("pdfimages -list '" + pdf.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string s; f >> s;) w.push_back(s);
        // Column 10 of the listing is the object number; the test for more than 10 words keeps the
        // index in range and drops the heading.
        if (w.size() > 10 && w[0].find_first_not_of("0123456789") == std::string::npos) ids.push_back(std::stoi(w[10]));
    }
    // Compares the counts and then looks for each number, without regard to order: the mask's line
    // repeats the number of the image it masks, so the two lists aren't equal element by element.
    EXPECT_EQ(found.size(), ids.size());
    for (int32_t id : ids) EXPECT_NE(std::find(found.begin(), found.end(), id), found.end()) << id;
    // Images are found in page order and the mask adds its extra entry only later, at the case
    // with index 11, so 6 and 7 are still the two ICC cases.
    EXPECT_EQ(spaces[6].substr(0, 10), "[/ICCBased");
    EXPECT_EQ(spaces[6], spaces[7]);
    // "[/ICCBased " is 11 characters long, so the number starts there and runs to the next space:
    // in "[/ICCBased 25 0 R]" the space is at 13 and two characters are taken.
    const std::string number = spaces[6].substr(11, spaces[6].find(' ', 11) - 11);
    const std::string shown = out_of("qpdf --show-object=" + number + " '" + pdf.string() + "'");
    EXPECT_NE(shown.find("/N 3"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/Alternate /DeviceRGB"), std::string::npos) << shown;
    // The raw stream must be as long as the file on disk, which shows that the data went in once
    // and that the second ICC image added none.
    EXPECT_EQ(out_of("qpdf --show-object=" + number + " --raw-stream-data '" + pdf.string() + "'").size(),
              fs::file_size(icc_file));
}


// ---- Finding images --------------------------------------------------------------------

// The /XObject dictionary of a page's or form's /Resources, made when missing.
PDFObject* xobjects_of(PDFDocument* d, PDFObject* holder) {
    // A page is a dictionary itself, while a form keeps its resources in the dictionary of its
    // stream.
    if (holder->type == PDF_OBJ_STREAM) holder = holder->u.stream.dict;
    PDFObject* res = PDFGetDictEntry(d, holder, "Resources");
    if (res == nullptr) {
        // A dictionary made here is attached at once, so a second call for the same holder finds
        // it and adds to it.
        res = PDFCreateDict(d);
        PDFAddDictEntry(d, holder, "Resources", res);
    }
    PDFObject* x = PDFGetDictEntry(d, res, "XObject");
    if (x == nullptr) {
        x = PDFCreateDict(d);
        PDFAddDictEntry(d, res, "XObject", x);
    }
    return x;
}

std::vector<int32_t> numbers(PDFDocument* d, PDFObjectList* list) {
    std::vector<int32_t> out;
    // The walk also stops at a node without a value, because a search that finds nothing still
    // returns a list, with no image in it.
    for (PDFObjectList* n = list; n != nullptr && n->value != nullptr && *n->value != nullptr; n = n->next)
        out.push_back((*n->value)->objNum);
    // Releases the list as well, so the caller must not use it afterwards; the numbers are copied
    // out before that.
    PDFFreeImageList(d, list);
    return out;
}

struct FindCase {
    std::string label;
    // Builds the tree on two pages; returns the object numbers expected in order.
    std::function<std::vector<int32_t>(PDFDocument*, PDFObject* p1, PDFObject* p2)> build;
    int error;  // 0, or the code recorded (the result is then null)
};

// The cases fall in two groups: trees whose images must be listed in order, and trees too deep or
// circular, which must end with error 5 and no list.
std::vector<FindCase> find_cases() {
    return {
        {"no images: an empty list", [](PDFDocument*, PDFObject*, PDFObject*) { return std::vector<int32_t>{}; }, 0},
        {"one per page, in page order; forms are not images",
         [](PDFDocument* d, PDFObject* p1, PDFObject* p2) {
             PDFObject* a = xobject(d, "Image");
             PDFObject* b = xobject(d, "Image");
             // Page two gets its image before page one does. Listing by order of insertion would
             // put b first, so the expected order proves that the pages are walked in turn.
             PDFAddDictEntry(d, xobjects_of(d, p2), "B", b);
             PDFAddDictEntry(d, xobjects_of(d, p1), "F", xobject(d, "Form"));
             PDFAddDictEntry(d, xobjects_of(d, p1), "A", a);
             return std::vector<int32_t>{a->objNum, b->objNum};
         }, 0},
        {"no /Type: /Subtype decides", [](PDFDocument* d, PDFObject* p1, PDFObject*) {
             PDFObject* a = xobject(d, "Image", nullptr);
             PDFAddDictEntry(d, xobjects_of(d, p1), "A", a);
             return std::vector<int32_t>{a->objNum};
         }, 0},
        {"inside nested forms, a shared form walked once, a shared image listed once",
         [](PDFDocument* d, PDFObject* p1, PDFObject* p2) {
             // There are three ways to the same image: through the nested forms from either page,
             // and directly from page two. The result must still hold it once.
             PDFObject* outer = xobject(d, "Form");
             PDFObject* inner = xobject(d, "Form");
             PDFObject* a = xobject(d, "Image");
             PDFAddDictEntry(d, xobjects_of(d, inner), "A", a);
             PDFAddDictEntry(d, xobjects_of(d, outer), "In", inner);
             PDFAddDictEntry(d, xobjects_of(d, p1), "Out", outer);
             PDFAddDictEntry(d, xobjects_of(d, p2), "Out", outer);
             PDFAddDictEntry(d, xobjects_of(d, p2), "A", a);
             return std::vector<int32_t>{a->objNum};
         }, 0},
        {"forms 32 deep", [](PDFDocument* d, PDFObject* p1, PDFObject*) {
             PDFObject* a = xobject(d, "Image");
             PDFObject* holder = p1;
             // Hangs each form in the resources of the one before, with the image inside the 32nd.
             // That is the deepest nesting still accepted; the next case adds one more form.
             for (int i = 0; i < 32; ++i) {
                 PDFObject* f = xobject(d, "Form");
                 PDFAddDictEntry(d, xobjects_of(d, holder), "F", f);
                 holder = f;
             }
             PDFAddDictEntry(d, xobjects_of(d, holder), "A", a);
             return std::vector<int32_t>{a->objNum};
         }, 0},
        {"forms 33 deep", [](PDFDocument* d, PDFObject* p1, PDFObject*) {
             PDFObject* holder = p1;
             for (int i = 0; i < 33; ++i) {
                 PDFObject* f = xobject(d, "Form");
                 PDFAddDictEntry(d, xobjects_of(d, holder), "F", f);
                 holder = f;
             }
             // The image exists but lies below 33 forms. The whole search fails then, with no
             // partial list of what was found up to that point.
             PDFAddDictEntry(d, xobjects_of(d, holder), "A", xobject(d, "Image"));
             return std::vector<int32_t>{};
         }, 5},
        {"a form drawing itself", [](PDFDocument* d, PDFObject* p1, PDFObject*) {
             PDFObject* f = xobject(d, "Form");
             // The form is its own resource, so a walk that followed it blindly would have no end.
             // It must stop with the same error as a nesting that is too deep.
             PDFAddDictEntry(d, xobjects_of(d, f), "Self", f);
             PDFAddDictEntry(d, xobjects_of(d, p1), "F", f);
             return std::vector<int32_t>{};
         }, 5},
        {"a /Kids cycle", [](PDFDocument* d, PDFObject*, PDFObject*) {
             PDFObject* pages = PDFGetDictEntry(d, d->catalog, "Pages");
             // Makes the root of the page tree one of its own children, so the walk over pages
             // needs a guard of its own, apart from the one for forms.
             PDFAddArrayObject(d, PDFGetDictEntry(d, pages, "Kids"), pages);
             return std::vector<int32_t>{};
         }, 5},
    };
}

TEST(PdfFindImages, TreesFormsAndCycles) {
    for (const FindCase& c : find_cases()) {
        SCOPED_TRACE(c.label);
        WriteDoc w;
        ASSERT_NE(w.d, nullptr);
        PDFObject* p1 = pdffile_test::page_object(w.d, w.page);
        // The second page is added before the case builds its tree, so the numbers of these
        // XObjects follow those of both pages.
        PDFObject* p2 = pdffile_test::page_object(w.d, PDFAddPage(w.d));
        const std::vector<int32_t> want = c.build(w.d, p1, p2);
        PDFObjectList* list = PDFFindImages(w.d);
        // Checked in the successful cases too: skipping a repeated form or image must not leave an
        // error behind.
        EXPECT_EQ(pdftest::error_of(w.d).code, c.error);
        if (c.error != 0) {
            // Asserted apart from the lists, because an empty tree gives a list without images
            // while a failed walk gives no list.
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(pdftest::error_of(w.d).module, "pdf_image");
        } else {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(numbers(w.d, list), want);
        }
    }
}

// PDFGetImage gives a read stream with its raw data, nothing else.
TEST(PdfFindImages, GetImageReadsTheStream) {
    WriteDoc w;
    ASSERT_NE(w.d, nullptr);
    PDFImage* item = PDFImageCreate(w.d, w.page, "Im0", 2, 1, 8);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(PDFImageSetColorSpace(w.d, item, 0), 1);
    ASSERT_EQ(PDFAppendImageData(w.d, item->stream, "\x10\x20", 2), 1);
    // Copied before closing, since the item goes with its document and the number is needed to
    // find the stream in the written file.
    const int32_t image = item->stream->objNum;
    ASSERT_EQ(w.close(), 1);
    PDFDocument* r = PDFOpenFilename(w.file.c_str(), 'r');
    ASSERT_NE(r, nullptr);
    PDFObject* s = PDFGetImage(r, image, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->objNum, image);
    EXPECT_EQ(s->u.stream.rawDataRead, 1);
    // Two pixels of 8 bits make two bytes, the same amount that was appended before writing.
    EXPECT_EQ(QEngSBBytesAvailable(s->u.stream.data), 2);
    EXPECT_EQ(PDFGetImage(r, 4, 0), nullptr);     // the page: not a stream
    EXPECT_EQ(PDFGetImage(r, 9999, 0), nullptr);  // no such object
    PDFCloseFile(r);
}


// Other writers' files (img2pdf, tiff2pdf, Pillow): the images found are those
// pdfimages lists, by object number, with its sizes and depths.
TEST(PdfFindImages, OtherWritersFilesAgainstPdfimages) {
    IMGF_REQUIRE_JUDGE("img2pdf");
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("tiff2pdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    TempDir dir;
    auto path = [&](const std::string& n) { return (dir / n).string(); };
    // One plain gray image and one colour gradient give different sizes and colour types. The TIFF
    // is stored uncompressed as input for tiff2pdf.
    ASSERT_EQ(run("convert -size 40x20 xc:gray50 -depth 8 '" + path("g.png") + "'"), 0);
    ASSERT_EQ(run("convert -size 30x10 gradient:red-blue -depth 8 '" + path("c.png") + "'"), 0);
    ASSERT_EQ(run("convert -size 30x10 xc:red -depth 8 -compress none '" + path("c.tif") + "'"), 0);
    ASSERT_EQ(run("img2pdf -o '" + path("a.pdf") + "' '" + path("g.png") + "' '" + path("c.png") + "'"), 0);
    ASSERT_EQ(run("tiff2pdf -o '" + path("b.pdf") + "' '" + path("c.tif") + "'"), 0);
    // save_all with append_images makes one PDF of two pages, a gray image followed by an RGB one.
    ASSERT_EQ(run(testsupport::python() + " -c \"from PIL import Image; Image.open('" + path("g.png") +
                  "').convert('L').save('" + path("c.pdf") + "', save_all=True, append_images=[Image.open('" +
                  path("c.png") + "').convert('RGB')])\""), 0);
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> want;
        std::istringstream lines(out_of("pdfimages -list '" + path(name) + "'"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::vector<std::string> w;
            for (std::string v; f >> v;) w.push_back(v);
            // The number test skips the heading lines. What is kept is the object number, the size
            // and the bits, in the format that got uses below.
            if (w.size() > 10 && w[0].find_first_not_of("0123456789") == std::string::npos)
                want.push_back(w[10] + " " + w[3] + "x" + w[4] + " " + w[7]);
        }
        // Without this an unreadable listing and an empty search would count as agreement.
        ASSERT_FALSE(want.empty());
        PDFDocument* r = PDFOpenFilename(path(name).c_str(), 'r');
        ASSERT_NE(r, nullptr);
        PDFObjectList* list = PDFFindImages(r);
        ASSERT_NE(list, nullptr);
        std::vector<std::string> got;
        for (PDFObjectList* n = list; n != nullptr && n->value != nullptr && *n->value != nullptr; n = n->next) {
            // The item is built from the stream that was read, so its fields show whether sizes
            // and depth were taken correctly from a dictionary another program wrote.
            PDFImage* item = PDFStreamToImage(r, *n->value);
            ASSERT_NE(item, nullptr);
            got.push_back(std::to_string(item->objNum) + " " + std::to_string(item->width) + "x" +
                          std::to_string(item->height) + " " + std::to_string(item->bitsPerComponent));
        }
        PDFFreeImageList(r, list);
        PDFCloseFile(r);
        // Equal vectors mean the same images in the same order, so the search has to follow the
        // pages as pdfimages does.
        EXPECT_EQ(got, want);
    }
}

}  // namespace
