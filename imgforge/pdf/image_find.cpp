// Images of a file: one image stream by number, and every image the page tree reaches.
//
// Exports PDFGetImage, PDFFindImages.
#include <unordered_set>
#include <utility>
#include <vector>

#include "pdf/errors.h"
#include "pdf/objects.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

constexpr const char* module = "pdf_image";

// Collects images into the caller's list. walk goes through the page tree and hands the XObject
// dictionary of each page to examine, which descends into forms; path_ and done_ live as long as
// the finder and so carry over from page to page.
class ImageFinder {
public:
    ImageFinder(PDFDocument* doc, PDFObjectList* list) : doc_(doc), list_(list) {}

    // Adds the images of one /XObject dictionary and of the forms in it; false after an
    // error has been recorded.
    bool examine(PDFObject* xobjects, int depth) {
        PDFDictEntry* cursor = nullptr;
        // The cursor ends the loop and not the value, because an entry can come back null with
        // others still to follow.
        for (PDFObject* v = PDFGetFirstDictEntry(doc_, xobjects, &cursor); cursor != nullptr;
             v = PDFGetNextDictEntry(doc_, xobjects, &cursor)) {
            if (v == nullptr || v->type != PDF_OBJ_STREAM) continue;
            PDFObject* dict = v->u.stream.dict;
            if (name_is(doc_, PDFGetDictEntry(doc_, dict, "Subtype"), "Image") &&
                PDFAddObjToList(doc_, list_, v) == 0)
                return false;
            PDFObject* resources = PDFGetDictEntry(doc_, dict, "Resources");
            PDFObject* inner = PDFGetDictEntry(doc_, resources, "XObject");
            // A stream without an XObject dictionary of its own has nothing below it and never
            // enters path_ or done_.
            if (inner == nullptr || inner->type != PDF_OBJ_DICTIONARY || done_.count(v) != 0)
                continue;
            // Depth is 0 for a page's own dictionary and grows by one with each form. The limit
            // bounds the recursion even when no form repeats.
            if (depth >= PDF_MAX_FORM_DEPTH)
                return report_text(doc_, 5, module, "Forms nested too deep", __LINE__), false;
            // The insert fails only if this form is still being examined further up: if A draws B
            // and B draws A, path_ holds both when A comes round again.
            if (!path_.insert(v).second)
                return report_text(doc_, 5, module, "Form draws itself", __LINE__), false;
            if (!examine(inner, depth + 1)) return false;
            // Moving the form to done_ lets a sibling or a later page use it again without it
            // being taken for a loop. The error returns skip this, as they end the whole walk.
            path_.erase(v);
            done_.insert(v);
        }
        return true;
    }

    // Walks the page tree from its root, depth-first in /Kids order.
    bool walk(PDFObject* root) {
        // The root is entered from the start, so a kid that points back to it is caught too.
        std::unordered_set<PDFObject*> entered{root};
        // An explicit stack keeps a deep page tree from using up the call stack.
        std::vector<std::pair<PDFObject*, PDFArrayNode*>> stack;  // /Kids, cursor into it
        auto enter = [&](PDFObject* node) {
            PDFArrayNode* cursor = nullptr;
            PDFObject* kids = PDFGetDictEntry(doc_, node, "Kids");
            PDFObject* first = PDFGetFirstArrayEntry(doc_, kids, &cursor);
            // For an empty Kids array the cursor stays null, and the loop drops the level on its
            // next turn.
            stack.push_back({kids, cursor});
            return first;
        };
        PDFObject* kid = enter(root);
        while (!stack.empty()) {
            // These refer into the top of the stack, and a push or pop can invalidate them; that
            // is why both branches that change the stack continue at once.
            auto& [kids, cursor] = stack.back();
            if (cursor == nullptr) {
                stack.pop_back();
                if (!stack.empty())
                    kid = PDFGetNextArrayEntry(doc_, stack.back().first, &stack.back().second);
                continue;
            }
            if (kid != nullptr && kid->type == PDF_OBJ_DICTIONARY &&
                name_is(doc_, PDFGetDictEntry(doc_, kid, "Type"), "Pages")) {
                // Nodes are never taken out of entered, so a node listed under two parents is
                // reported as well, not only a true loop.
                if (!entered.insert(kid).second)
                    return report_text(doc_, 5, module, "Cycle in page tree", __LINE__), false;
                kid = enter(kid);
                continue;
            }
            PDFObject* resources = PDFGetDictEntry(doc_, kid, "Resources");
            PDFObject* xobjects = PDFGetDictEntry(doc_, resources, "XObject");
            // Every page starts again at depth 0.
            if (xobjects != nullptr && xobjects->type == PDF_OBJ_DICTIONARY && !examine(xobjects, 0))
                return false;
            kid = PDFGetNextArrayEntry(doc_, kids, &cursor);
        }
        return true;
    }

private:
    PDFDocument* doc_;
    PDFObjectList* list_;
    std::unordered_set<PDFObject*> path_;  // forms being examined
    std::unordered_set<PDFObject*> done_;  // forms examined: shared forms are walked once
};

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

// Returns the stream with its data read, or null if the object is missing, is not a stream or
// cannot be read. Subtype is not looked at, so the caller must know that the number belongs to an
// image.
PDFObject* PDFGetImage(PDFDocument* doc, int32_t objNum, int32_t generation) {
    PDFObject** holder = PDFFindIndirectObject(doc, objNum, generation);
    if (holder == nullptr || *holder == nullptr) return nullptr;
    PDFObject* obj = PDFLoadObject(doc, *holder);
    if (obj == nullptr || obj->type != PDF_OBJ_STREAM || !PDFReadStreamData(doc, obj))
        return nullptr;
    return obj;
}

// Null means that there was no page tree, no memory or an error during the walk; a document
// without images gives an empty list instead.
PDFObjectList* PDFFindImages(PDFDocument* doc) {
    if (doc == nullptr || doc->catalog == nullptr) return nullptr;
    PDFObject* root = PDFGetDictEntry(doc, PDFLoadObject(doc, doc->catalog), "Pages");
    if (root == nullptr || root->type != PDF_OBJ_DICTIONARY) return nullptr;
    PDFObjectList* list = PDFCreateObjectList(doc);
    if (list == nullptr) return nullptr;
    ImageFinder finder(doc, list);
    if (!finder.walk(root)) {
        // A walk that fails midway gives up the images found so far, so a caller never gets a
        // partial list.
        PDFFreeImageList(doc, list);
        return nullptr;
    }
    return list;
}

}  // extern "C"
