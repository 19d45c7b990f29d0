// Fuzzes the content parser with the default handlers over a page whose resources hold an
// image, a colour space and two forms: the input is cut at the first two 0xFF bytes into
// the page's content and the two forms' contents. The forms may draw each other and
// themselves, so the loop guard is exercised. Every callback slot is registered. Freeing
// the handle must leave nothing allocated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qeng_memory.h"
#include "qeng_pdf.h"

#include "fuzz_reach.h"

namespace {

int any_item(PDFDocument*, void*, PDFContentItem* item) {
    fuzzreach::mark();
    if (item->kind != 1) qeng_internal_free(item);
    return 1;
}

PDFObject* stream_of(PDFDocument* d, const std::string& bytes) {
    PDFObject* s = PDFCreateStream(d);
    QEngSBAppend(s->u.stream.data, bytes.data(), intptr_t(bytes.size()));
    PDFMakeObjectIndirect(d, s);
    return s;
}

PDFObject* form(PDFDocument* d, const std::string& bytes, PDFObject* xobjects, double turn) {
    PDFObject* s = stream_of(d, bytes);
    PDFObject* dict = s->u.stream.dict;
    PDFAddDictEntry(d, dict, "Subtype", PDFCreateName(d, "Form"));
    PDFAddDictEntry(d, dict, "BBox", PDFCreateRectangle(d, 0, 0, 10, 20));
    const double m[6] = {0, turn, -turn, 0, 5, 5};
    PDFAddDictEntry(d, dict, "Matrix", PDFCreateRealArray(d, m, 6));
    PDFObject* res = PDFCreateDict(d);
    PDFAddDictEntry(d, res, "XObject", xobjects);
    PDFAddDictEntry(d, dict, "Resources", res);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string parts[3];
    int part = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && part < 2) ++part;
        else parts[part] += char(data[i]);
    }
    PDFDocument* d = PDFCreateHandle();
    if (d == nullptr) return 0;
    for (int slot = 0; slot < 9; ++slot) PDFRegisterCallback(d, slot, any_item, nullptr);

    PDFObject* image = stream_of(d, "");
    PDFAddDictEntry(d, image->u.stream.dict, "Subtype", PDFCreateName(d, "Image"));
    PDFAddDictEntry(d, image->u.stream.dict, "ColorSpace", PDFCreateName(d, "DeviceRGB"));
    PDFObject* inner = PDFCreateDict(d);
    PDFObject* outer = PDFCreateDict(d);
    PDFObject* f1 = form(d, parts[1], inner, 1);
    PDFObject* f2 = form(d, parts[2], PDFCreateDict(d), -2);
    PDFAddDictEntry(d, inner, "Fm1", f1);
    PDFAddDictEntry(d, inner, "Fm2", f2);
    PDFAddDictEntry(d, inner, "Im0", image);
    PDFAddDictEntry(d, outer, "Fm1", f1);
    PDFAddDictEntry(d, outer, "Im0", image);
    PDFObject* indexed = PDFCreateArray(d);
    PDFAddArrayObject(d, indexed, PDFCreateName(d, "Indexed"));
    PDFAddArrayObject(d, indexed, PDFCreateName(d, "DeviceGray"));
    PDFAddArrayObject(d, indexed, PDFCreateInteger(d, 1));
    PDFAddArrayObject(d, indexed, PDFCreateString(d, "ab"));
    PDFObject* spaces = PDFCreateDict(d);
    PDFAddDictEntry(d, spaces, "CS0", indexed);
    PDFObject* res = PDFCreateDict(d);
    PDFAddDictEntry(d, res, "XObject", outer);
    PDFAddDictEntry(d, res, "ColorSpace", spaces);
    PDFObject* page = PDFCreateDict(d);
    PDFAddDictEntry(d, page, "Resources", res);
    PDFAddDictEntry(d, page, "Contents", stream_of(d, parts[0]));
    PDFExtractPageItems(d, nullptr, page);
    PDFFreeObject(d, page);
    PDFFreeHandle(d);
    return 0;
}
