// Stand-in for the image layer's PDFFindImages and PDFGetImage, so readpdf builds and runs
// before the image layer joins this branch; removed when it does.
#include <cstring>

#include "qeng_pdf.h"
#include "qeng_memory.h"
#include "qeng_pdffile.h"
#include "io/readpdf_standin.h"

namespace {

bool is_name(PDFObject* o, const char* text) {
    // Name text is compared with its leading slash, as in "/Image", while dictionary keys are
    // looked up without one.
    return o != nullptr && o->type == PDF_OBJ_NAME && o->u.text != nullptr &&
           std::strcmp(o->u.text, text) == 0;
}

void add_xobjects(PDFDocument* doc, PDFObjectList* list, PDFObject* resources, int depth) {
    // Pages start at depth 0 and level 33 returns at once, so resources that lead back to
    // themselves cannot recurse without end.
    if (depth > 32) return;
    PDFObject* xobjects = PDFGetDictEntry(doc, resources, "XObject");
    if (xobjects == nullptr || xobjects->type != PDF_OBJ_DICTIONARY) return;
    PDFDictEntry* cursor = nullptr;
    // The cursor, not the value, ends the walk: an entry whose value is null is skipped and later
    // entries are still seen.
    for (PDFObject* v = PDFGetFirstDictEntry(doc, xobjects, &cursor); cursor != nullptr;
         v = PDFGetNextDictEntry(doc, xobjects, &cursor)) {
        if (v == nullptr || v->type != PDF_OBJ_STREAM) continue;
        PDFObject* dict = v->u.stream.dict;
        if (is_name(PDFGetDictEntry(doc, dict, "Subtype"), "/Image")) PDFAddObjToList(doc, list, v);
        // Any stream with its own Resources is descended into, whatever its Subtype, so images
        // nested inside other XObjects are found too.
        PDFObject* inner = PDFGetDictEntry(doc, dict, "Resources");
        if (inner != nullptr) add_xobjects(doc, list, inner, depth + 1);
    }
}

}  // namespace

extern "C" PDFObjectList* PDFFindImages(PDFDocument* doc) {
    PDFObjectList* list = PDFCreateObjectList(doc);
    // Null means the list could not be created; a document without images or pages still yields a
    // list.
    if (list == nullptr) return nullptr;
    int32_t count = 0;
    PDFObject** pages = PDFGetPageList(doc, &count);
    for (int32_t i = 0; pages != nullptr && i < count; ++i)
        add_xobjects(doc, list, PDFGetDictEntry(doc, pages[i], "Resources"), 0);
    qeng_internal_free(pages);
    return list;
}

extern "C" PDFObject* PDFGetImage(PDFDocument* doc, int32_t number, int32_t generation) {
    PDFObject** holder = PDFFindIndirectObject(doc, number, generation);
    PDFObject* o = holder != nullptr ? PDFLoadObject(doc, *holder) : nullptr;
    if (o == nullptr || o->type != PDF_OBJ_STREAM || PDFReadStreamData(doc, o) != 1) return nullptr;
    return o;
}
