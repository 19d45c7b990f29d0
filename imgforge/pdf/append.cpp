// Appending to an existing file: every old object is loaded and kept at its place, and a
// new catalog and pages tree take over the old pages with the attributes they inherited.
#include <cstring>
#include <set>
#include <vector>

#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "pdf/objects.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

// Prepares an opened document so that more pages can be added behind its old contents.
// setup_append first loads the objects of the table and marks them written, then walk collects the
// old page dictionaries into a flat list. Only after that does it call setup_write and read the
// Pages entry of doc->catalog again, so the old tree must be gathered before that call. new_page
// then rebuilds each page under the new node, and the file position ends up at the end of the
// file.
constexpr const char* inherited_keys[] = {"Resources", "MediaBox", "CropBox", "Rotate"};
// The root has depth 0, so nodes down to depth 64 are visited and deeper ones are left out. This
// bounds the recursion even for direct nodes, which have no object number to remember.
constexpr int max_tree_depth = 64;

// The slots of inherited run parallel to inherited_keys, so slot 1 holds a MediaBox.
struct OldPage {
    PDFObject* page;
    PDFObject* inherited[4];  // stored values of an ancestor, or null
};

// The page dictionaries of the tree in order; a node met twice is skipped.
bool walk(PDFDocument* doc, PDFObject* node, const OldPage& from, int depth,
          std::set<int32_t>& seen, std::vector<OldPage>& pages) {
    node = PDFLoadObject(doc, node);
    if (node == nullptr || node->type != PDF_OBJ_DICTIONARY || depth > max_tree_depth) return true;
    if (!is_direct(node) && !seen.insert(node->objNum).second) return true;
    // Works on a copy, so values found in this node reach its children but not its siblings.
    OldPage here = from;
    here.page = node;
    // The nearest node wins: a key found here replaces the ancestor's value. The comparison starts
    // behind the first character of the stored key, the slash. The value is kept unloaded, so a
    // reference stays a reference.
    for (int i = 0; i < 4; ++i)
        for (PDFDictEntry* e = node->u.dict.first; e != nullptr; e = e->next)
            if (std::strcmp(e->key->u.text + 1, inherited_keys[i]) == 0) here.inherited[i] = *e->value;
    PDFObject* kids = PDFGetDictEntry(doc, node, "Kids");
    PDFObject* type = PDFGetDictEntry(doc, node, "Type");
    // A node without Kids counts as a page whatever its Type says, and one of Type Page counts as
    // a page even if it has Kids.
    if (kids == nullptr || name_is(doc, type, "Page")) {
        pages.push_back(here);
        return true;
    }
    if (kids->type != PDF_OBJ_ARRAY) return true;
    for (PDFArrayNode* n = kids->u.array.first; n != nullptr; n = n->next)
        if (n->value != nullptr && !walk(doc, *n->value, here, depth + 1, seen, pages)) return false;
    return true;
}

// Adds value under key: indirect by reference, direct as a copy.
bool add_copy(PDFDocument* doc, PDFObject* dict, const char* key, PDFObject* value) {
    if (value == nullptr) return true;
    if (!is_direct(value)) return PDFAddDictEntry(doc, dict, key, value) == 1;
    // A direct object can sit in one container only, and several pages may inherit the same one,
    // so each page gets its own copy.
    PDFObject* copy = PDFCopyObject(doc, value);
    if (copy != nullptr && PDFAddDictEntry(doc, dict, key, copy)) return true;
    PDFFreeObject(doc, copy);
    return false;
}

PDFObject* new_page(PDFDocument* doc, const OldPage& old, PDFObject* parent) {
    PDFObject* page = PDFCreateDict(doc);
    if (page == nullptr) return nullptr;
    bool ok = true;
    bool own[4] = {};
    for (PDFDictEntry* e = old.page->u.dict.first; ok && e != nullptr; e = e->next) {
        const char* key = e->key->u.text + 1;
        // The old Parent points into the old tree; the new one is added after the loop.
        if (std::strcmp(key, "Parent") == 0) continue;
        for (int i = 0; i < 4; ++i) own[i] = own[i] || std::strcmp(key, inherited_keys[i]) == 0;
        engine_ptr<char> text{PDFStringToCString(doc, e->key)};
        ok = text && add_copy(doc, page, text.get(), *e->value);
    }
    // Fills in only what the page lacks. Without own, a page with its own Rotate would get the key
    // a second time.
    for (int i = 0; ok && i < 4; ++i)
        if (!own[i]) ok = add_copy(doc, page, inherited_keys[i], old.inherited[i]);
    ok = ok && PDFAddDictEntry(doc, page, "Parent", parent);
    ok = ok && PDFMakeObjectIndirect(doc, page);
    if (!ok) {
        // Once the page is indirect the object table holds it, so it is freed here only while
        // still direct.
        if (is_direct(page)) PDFFreeObject(doc, page);
        return nullptr;
    }
    return page;
}

}  // namespace

int setup_append(PDFDocument* doc) {
    PDFIndObjTable* t = doc->table;
    // Every old object is loaded and keeps its place: the offset of its "n g obj" line.
    for (int32_t n = 1; n < t->count; ++n) {
        PDFObject** h = t->holders[n];
        if (h == nullptr || *h == nullptr) continue;
        PDFObject* o = *h;
        if (o->type == PDF_OBJ_GENERIC && o->fileOffset <= 0) continue;  // named, never defined
        // The offset is noted before loading, because PDFLoadObject returns the object that stands
        // in for the generic one. A stream that is already loaded gives -1 and keeps the
        // fileOffset it has.
        const intptr_t at = o->type == PDF_OBJ_GENERIC || o->type != PDF_OBJ_STREAM ? o->fileOffset : -1;
        if (o->type == PDF_OBJ_GENERIC) {
            o = PDFLoadObject(doc, o);
            if (o == nullptr) return PDF_FAIL(doc, 5, "pdf_io", "Object of the old file cannot be read");
        }
        if (at > 0) o->fileOffset = at;
        o->written = 1;
    }
    PDFObject* old_pages = PDFGetDictEntry(doc, doc->catalog, "Pages");
    std::vector<OldPage> pages;
    std::set<int32_t> seen;
    if (old_pages != nullptr) walk(doc, old_pages, OldPage{}, 0, seen, pages);
    if (pages.empty()) return PDF_FAIL(doc, 6, "pdf_io", "Catalog is missing /Pages entry");
    QEngIO* io = doc->io;
    if (!setup_write(doc, io, nullptr)) return 0;
    PDFObject* pages_dict = PDFGetDictEntry(doc, doc->catalog, "Pages");
    if (pages_dict == nullptr)
        return PDF_FAIL(doc, 6, "pdf_io", "Catalog is missing /Pages entry - append");
    PDFObject* kids = PDFGetDictEntry(doc, pages_dict, "Kids");
    if (kids == nullptr) return PDF_FAIL(doc, 6, "pdf_io", "Catalog/Pages is missing /Kids entry - append");
    for (const OldPage& old : pages) {
        PDFObject* page = new_page(doc, old, pages_dict);
        if (page == nullptr || !PDFAddArrayObject(doc, kids, page)) return 0;
    }
    // All pages hang directly under one node, so Count is the length of the list: old branches of
    // 3 and 2 pages become five kids and a Count of 5.
    PDFObject* count = PDFCreateInteger(doc, int32_t(pages.size()));
    if (count == nullptr || !PDFModifyDictEntry(doc, pages_dict, "Count", count)) {
        PDFFreeObject(doc, count);
        return 0;
    }
    // The line break keeps whatever is written next off the last line of the old file, which may
    // end without one.
    if (io->seek(io, 0, QENG_SEEK_END) < 0 || QEngIOWriteBytes(io, "\n", 1) != 1)
        return PDF_FAIL(doc, 6, "pdf_io", "Write failed");
    doc->headerWritten = 1;
    return 1;
}

}  // namespace imgforge::pdf
