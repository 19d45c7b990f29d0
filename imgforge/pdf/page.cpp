// Pages of a document: finding a page in the page tree, its resources and properties,
// and closing it, which writes its objects at once so that a long document holds no more
// than one page's image data.
//
// Exports PDFFindPage, PDFPageAddResources, PDFPageAddMediaBox, PDFAddPgMediaBox,
// PDFSetPageProperties, PDFPageSetProperties, pdfFindPageObjects, PDFPageClose.
#include <cstdarg>
#include <unordered_set>
#include <vector>

#include "pdf/file.h"
#include "pdf/objects.h"
#include "pdf/pages.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

// Sets key of dict to value, replacing an earlier one; a direct value is freed when it
// cannot be stored.
bool set_entry(PDFDocument* doc, PDFObject* dict, const char* key, PDFObject* value) {
    // A null value stands for a PDFCreate call that failed, so callers can nest the creation in
    // the argument list and test one result for both steps.
    if (value == nullptr) return false;
    if (PDFModifyDictEntry(doc, dict, key, value)) return true;
    // An indirect value still belongs to the document's table after a failed store; a direct one
    // has no other owner and would leak.
    if (is_direct(value)) PDFFreeObject(doc, value);
    return false;
}

// The dictionary under key, made (direct) when missing; null when the key holds
// something else or memory runs out.
PDFObject* sub_dict(PDFDocument* doc, PDFObject* dict, const char* key) {
    PDFObject* sub = PDFGetDictEntry(doc, dict, key);
    if (sub == nullptr) {
        sub = PDFCreateDict(doc);
        if (!set_entry(doc, dict, key, sub)) return nullptr;
    }
    // An entry that exists with another type is left as it is. The caller gets null instead of
    // overwriting it.
    return sub->type == PDF_OBJ_DICTIONARY ? sub : nullptr;
}

// The page's /Resources when it can still change; null when written or not a dictionary.
PDFObject* open_resources(PDFDocument* doc, PDFObject* page) {
    PDFObject* res = sub_dict(doc, page, "Resources");
    // Resources that are an object of their own can be shared by several pages. Closing one of
    // them writes the dictionary, and an addition made for another page after that would not reach
    // the file, so it is refused.
    return res != nullptr && !res->written ? res : nullptr;
}

// A name goes into the /ProcSet array, an image into /XObject and a font into /Font, each
// container being made on first use. An object of another type changes nothing and still counts as
// success.
bool add_resource(PDFDocument* doc, PDFObject* page, void* object) {
    // The accepted objects are different structs, so the type is read through their leading
    // int32_t before a cast is chosen. That field has to stay first in each of them.
    const int32_t type = *static_cast<const int32_t*>(object);
    if (type != PDF_OBJ_NAME && type != PDF_OBJ_PAGE_IMAGE && type != PDF_OBJ_FONT) return true;
    PDFObject* res = open_resources(doc, page);
    if (res == nullptr) return false;
    if (type == PDF_OBJ_NAME) {
        PDFObject* procs = PDFGetDictEntry(doc, res, "ProcSet");
        if (procs == nullptr) {
            procs = PDFCreateArray(doc);
            if (!set_entry(doc, res, "ProcSet", procs)) return false;
        }
        return procs->type == PDF_OBJ_ARRAY &&
               PDFAddArrayObject(doc, procs, static_cast<PDFObject*>(object));
    }
    if (type == PDF_OBJ_PAGE_IMAGE) {
        auto* image = static_cast<PDFImage*>(object);
        PDFObject* xobjects = sub_dict(doc, res, "XObject");
        // The image's own name is the key, so a second image with the same name replaces the
        // first. An image without a stream or a name is refused.
        return xobjects != nullptr && image->stream != nullptr && image->name[0] != '\0' &&
               set_entry(doc, xobjects, image->name, image->stream);
    }
    auto* font = static_cast<PDFFont*>(object);
    PDFObject* fonts = sub_dict(doc, res, "Font");
    return fonts != nullptr && font->dict != nullptr && set_entry(doc, fonts, font->resourceName, font->dict);
}

// The spelling stored in the page. Callers' keys match without regard to case, and the matching
// entry here is what gets written, so "mediabox" still produces /MediaBox.
constexpr const char* box_keys[] = {"MediaBox", "CropBox", "BleedBox", "TrimBox"};

// Reads args strictly in order: a key, then the values that key takes (four int32_t for a box, one
// for Rotate, a PDFImage pointer for Thumb), until a null key. Properties set before a failing one
// stay set.
int set_properties(PDFDocument* doc, int32_t number, va_list args) {
    PDFObject* page = open_page(doc, number);
    if (page == nullptr) return 0;
    for (const char* key = va_arg(args, const char*); key != nullptr; key = va_arg(args, const char*)) {
        const char* box = nullptr;
        for (const char* k : box_keys)
            if (equal_ignoring_case(key, k)) box = k;
        if (box != nullptr) {
            // The four values are read in declarations of their own because the order in which
            // function arguments are evaluated is unspecified. Reading them inside the
            // PDFCreateRectangle call could mix up the corners.
            const int32_t a = va_arg(args, int32_t), b = va_arg(args, int32_t);
            const int32_t c = va_arg(args, int32_t), d = va_arg(args, int32_t);
            if (!set_entry(doc, page, box, PDFCreateRectangle(doc, a, b, c, d))) return 0;
        } else if (equal_ignoring_case(key, "Rotate")) {
            const int32_t degrees = va_arg(args, int32_t);
            // Negative angles and those beyond a full turn pass as long as they are quarter turns:
            // -90 and 450 are stored unchanged, 45 leaves a remainder of 45 and fails.
            if (degrees % 90 != 0 || !set_entry(doc, page, "Rotate", PDFCreateInteger(doc, degrees)))
                return 0;
        } else if (equal_ignoring_case(key, "Thumb")) {
            auto* thumb = va_arg(args, PDFImage*);
            // The null test has to come first, since the others read through the pointer. Only
            // gray, RGB and indexed images can be thumbnails; the page entry refers to the image's
            // stream, not to the PDFImage.
            if (thumb == nullptr || thumb->type != PDF_OBJ_PAGE_IMAGE || thumb->stream == nullptr ||
                (thumb->colorSpace != PDF_CS_DEVICE_GRAY && thumb->colorSpace != PDF_CS_DEVICE_RGB &&
                 thumb->colorSpace != PDF_CS_INDEXED) ||
                !set_entry(doc, page, "Thumb", thumb->stream))
                return 0;
        }
    }
    return 1;
}

// Adds obj to list; false only when memory runs out (a duplicate is fine).
bool collect(PDFDocument* doc, PDFObjectList* list, PDFObject* obj) {
    // Null counts as success, so a missing entry can be passed straight from a lookup.
    return obj == nullptr || PDFAddObjToList(doc, list, obj) != 0;
}

// A missing entry or one of another type is treated as an empty dictionary, so a page without
// fonts or images does not fail.
bool collect_values(PDFDocument* doc, PDFObjectList* list, PDFObject* dict) {
    if (dict == nullptr || dict->type != PDF_OBJ_DICTIONARY) return true;
    PDFDictEntry* cursor = nullptr;
    // The cursor, not the value, marks the end: a null value in the middle is skipped by collect
    // and the walk goes on.
    for (PDFObject* v = PDFGetFirstDictEntry(doc, dict, &cursor); cursor != nullptr;
         v = PDFGetNextDictEntry(doc, dict, &cursor))
        if (!collect(doc, list, v)) return false;
    return true;
}

}  // namespace

// The number is the object number of the page dictionary, not its position in the document: 7
// finds the page stored as object 7, even if it is the first page. Numbers below 1 belong to
// direct objects and match nothing.
PDFObject* find_page(PDFDocument* doc, int32_t number) {
    if (doc == nullptr || doc->catalog == nullptr || number < 1) return nullptr;
    PDFObject* root = PDFGetDictEntry(doc, PDFLoadObject(doc, doc->catalog), "Pages");
    if (root == nullptr) return nullptr;
    // Depth-first without recursion: a hostile tree may be deep as well as cyclic.
    struct Frame {
        PDFObject* kids;
        PDFArrayNode* cursor;
        bool started;
    };
    std::vector<Frame> stack;
    // Only the root and the /Pages nodes are recorded, which is enough to stop a cycle, because
    // leaves are never descended into.
    std::unordered_set<const PDFObject*> visited{root};
    stack.push_back({PDFGetDictEntry(doc, dict_of(root), "Kids"), nullptr, false});
    while (!stack.empty()) {
        Frame& f = stack.back();
        PDFObject* kid = nullptr;
        if (f.kids != nullptr && f.kids->type == PDF_OBJ_ARRAY) {
            kid = f.started ? PDFGetNextArrayEntry(doc, f.kids, &f.cursor)
                            : PDFGetFirstArrayEntry(doc, f.kids, &f.cursor);
            f.started = true;
        }
        // The cursor is null once the children are used up, and also when /Kids is missing or no
        // array, since it was never set. Both cases drop the frame.
        if (f.cursor == nullptr) {
            stack.pop_back();
            continue;
        }
        PDFObject* dict = dict_of(kid);
        if (dict == nullptr) continue;
        if (name_is(doc, PDFGetDictEntry(doc, dict, "Type"), "Pages")) {
            // A second path to the same node ends the whole search with an error, even if the page
            // would turn up further on.
            if (!visited.insert(kid).second) {
                PDF_FAIL(doc, 5, "pdf_page", "Page tree /Kids revisit a node");
                return nullptr;
            }
            // This may move the stack's storage, so f must not be used after it.
            stack.push_back({PDFGetDictEntry(doc, dict, "Kids"), nullptr, false});
        } else if (kid->objNum == number && kid->type == PDF_OBJ_DICTIONARY) {
            return kid;
        }
    }
    return nullptr;
}

// Null means either no such page or one already written. This is what makes additions and property
// changes fail after PDFPageClose.
PDFObject* open_page(PDFDocument* doc, int32_t number) {
    PDFObject* page = find_page(doc, number);
    return page != nullptr && !page->written ? page : nullptr;
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

PDFObject* PDFFindPage(PDFDocument* doc, int32_t page) { return find_page(doc, page); }

int PDFPageAddResources(PDFDocument* doc, int32_t page, void* object) {
    if (object == nullptr) return 0;
    PDFObject* dict = open_page(doc, page);
    return dict != nullptr && add_resource(doc, dict, object) ? 1 : 0;
}

int PDFPageAddMediaBox(PDFDocument* doc, int32_t page, int32_t a, int32_t b, int32_t c, int32_t d) {
    PDFObject* dict = open_page(doc, page);
    return dict != nullptr && set_entry(doc, dict, "MediaBox", PDFCreateRectangle(doc, a, b, c, d)) ? 1 : 0;
}

int PDFAddPgMediaBox(PDFDocument* doc, int32_t page, int32_t a, int32_t b, int32_t c, int32_t d) {
    return PDFPageAddMediaBox(doc, page, a, b, c, d);
}

// A variadic function cannot hand its arguments on to another one, so both exported names open
// their own va_list around the shared worker.
int PDFSetPageProperties(PDFDocument* doc, int32_t page, ...) {
    va_list args;
    va_start(args, page);
    const int rc = set_properties(doc, page, args);
    va_end(args);
    return rc;
}

int PDFPageSetProperties(PDFDocument* doc, int32_t page, ...) {
    va_list args;
    va_start(args, page);
    const int rc = set_properties(doc, page, args);
    va_end(args);
    return rc;
}

// Collects the page first, then its resources, their images and fonts, and the contents. Written
// pages are found too. The caller frees the list with PDFFreeImageList.
PDFObjectList* pdfFindPageObjects(PDFDocument* doc, int32_t page) {
    PDFObject* dict = find_page(doc, page);
    if (dict == nullptr) return nullptr;
    PDFObjectList* list = PDFCreateObjectList(doc);
    if (list == nullptr) return nullptr;
    PDFObject* res = PDFGetDictEntry(doc, dict, "Resources");
    bool ok = collect(doc, list, dict) && collect(doc, list, res) &&
              collect_values(doc, list, PDFGetDictEntry(doc, res, "XObject")) &&
              collect_values(doc, list, PDFGetDictEntry(doc, res, "Font"));
    PDFObject* contents = PDFGetDictEntry(doc, dict, "Contents");
    ok = ok && collect(doc, list, contents);
    // /Contents may be one stream or an array of them; for an array both the array and its streams
    // are collected.
    if (ok && contents != nullptr && contents->type == PDF_OBJ_ARRAY) {
        PDFArrayNode* cursor = nullptr;
        for (PDFObject* s = PDFGetFirstArrayEntry(doc, contents, &cursor); ok && cursor != nullptr;
             s = PDFGetNextArrayEntry(doc, contents, &cursor))
            ok = collect(doc, list, s);
    }
    // An incomplete list is not returned, because PDFPageClose would then write a page whose
    // objects are partly left out.
    if (!ok) {
        PDFFreeImageList(doc, list);
        return nullptr;
    }
    return list;
}

// Looks the page up with find_page rather than open_page, so closing a page twice is no error: the
// second call finds its objects written and skips them.
int PDFPageClose(PDFDocument* doc, int32_t page) {
    if (find_page(doc, page) == nullptr) return 0;
    if (doc->mode != 1 || doc->io == nullptr)
        return PDF_FAIL(doc, 6, "pdf_page", "Page closed in a document not open for writing");
    // The header has to precede the first object, and any close may be the first to write one.
    if (write_file_header(doc) != 1) return 0;
    PDFObjectList* list = pdfFindPageObjects(doc, page);
    if (list == nullptr) return 0;
    int rc = 1;
    for (PDFArrayNode* n = list; n != nullptr && rc == 1; n = n->next) {
        PDFObject* obj = n->value != nullptr ? *n->value : nullptr;
        // Direct objects are written inside their container; an image of the open JBIG2
        // section waits for its position block (the section's end or the final write).
        if (obj == nullptr || is_direct(obj) || obj->written || jbig2_pending(doc, obj)) continue;
        if (PDFWriteIndirectObject(doc, doc->io, obj) != 1) rc = 0;
        // Set before the stream data is released; the test above then keeps an emptied stream from
        // being written again when another page shares it.
        obj->written = 1;
        if (obj->type == PDF_OBJ_STREAM) {
            // Releasing the data here is what bounds memory to about one page. The pointer is
            // cleared so that no later cleanup frees the buffer twice.
            QEngSBFree(obj->u.stream.data);
            obj->u.stream.data = nullptr;
        }
    }
    PDFFreeImageList(doc, list);
    return rc;
}

}  // extern "C"
