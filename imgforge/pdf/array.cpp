// PDF arrays: a singly linked list of element cells with a count.
//
// Exports PDFCreateArray, PDFAddArrayObject, PDFAddArrayObjectFront, PDFGetArrayObject,
// PDFModifyArrayObject, PDFGetArrayLength, PDFGetFirstArrayEntry, PDFGetNextArrayEntry,
// PDFCreateRectangle, PDFCreateIntegerArray, PDFCreateRealArray.
#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/objects.h"

namespace imgforge::pdf {
namespace {

// Stores PDF arrays as linked nodes, each pointing to a holder that in turn points to the element.
// cell_for supplies the holder: a direct object gets one of its own, while an indirect object
// shares the one in the object table. Adding and replacing go through it, and reading passes the
// held object to PDFLoadObject, so callers receive loaded objects. The number helpers build on the
// same public calls and return either a complete array or null.
bool is_array(const PDFObject* obj) { return obj != nullptr && obj->type == PDF_OBJ_ARRAY; }

// A wrong type or a null obj gives 0 without a report. Appending walks the whole list, so its cost
// grows with the length of the array.
int add(PDFDocument* doc, PDFObject* array, PDFObject* obj, bool front) {
    if (!is_array(array) || obj == nullptr) return 0;
    const Cell cell = cell_for(doc, obj);
    switch (cell.status) {
        case Cell::ok: break;
        case Cell::no_memory: return PDF_NO_MEMORY(doc, "pdf_array");
        case Cell::not_in_table: return PDF_REPORT(doc, not_in_table);
        case Cell::no_table: return 0;
    }
    auto node = engine_calloc<PDFArrayNode>();
    if (!node) {
        // Only a direct object's holder was made for this call; an indirect object's holder
        // belongs to the table and must survive the failure.
        if (is_direct(obj)) qeng_internal_free(cell.holder);  // obj stays the caller's
        return PDF_NO_MEMORY(doc, "pdf_array");
    }
    node->value = cell.holder;
    // An empty list takes this branch for both ends, so the walk below can rely on a first node.
    if (front || array->u.array.first == nullptr) {
        node->next = array->u.array.first;
        array->u.array.first = node.release();
    } else {
        PDFArrayNode* last = array->u.array.first;
        while (last->next != nullptr) last = last->next;
        last->next = node.release();
    }
    // The index checks and PDFGetArrayLength trust this count, so it must change together with the
    // list.
    ++array->u.array.count;
    return 1;
}

template <class Value, class Make>
PDFObject* number_array(PDFDocument* doc, const Value* values, int32_t n, Make make) {
    // Null values are accepted when n is 0, which gives an empty array.
    if (n < 0 || (values == nullptr && n > 0)) return nullptr;
    PDFObject* array = PDFCreateArray(doc);
    for (int32_t i = 0; array != nullptr && i < n; ++i) {
        PDFObject* v = make(doc, values[i]);
        if (v == nullptr || !PDFAddArrayObject(doc, array, v)) {
            // The number that failed to go in is not part of the array, so it is freed separately;
            // freeing the array takes care of those already added.
            PDFFreeObject(doc, v);
            PDFFreeObject(doc, array);
            return nullptr;
        }
    }
    return array;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

PDFObject* PDFCreateArray(PDFDocument* doc) {
    PDFObject* array = new_object(PDF_OBJ_ARRAY);
    if (array == nullptr) PDF_NO_MEMORY(doc, "pdf_array");
    return array;
}

// On success the array holds obj; on failure it remains the caller's to free.
int PDFAddArrayObject(PDFDocument* doc, PDFObject* array, PDFObject* obj) {
    return add(doc, array, obj, false);
}

// Existing elements move up by one index.
int PDFAddArrayObjectFront(PDFDocument* doc, PDFObject* array, PDFObject* obj) {
    return add(doc, array, obj, true);
}

// Indexes start at 0. One out of range gives null without a report, whereas PDFModifyArrayObject
// reports it.
PDFObject* PDFGetArrayObject(PDFDocument* doc, PDFObject* array, int32_t n) {
    if (!is_array(array) || n < 0 || n >= array->u.array.count) return nullptr;
    PDFArrayNode* node = array->u.array.first;
    for (int32_t i = 0; node != nullptr && i < n; ++i) node = node->next;
    return node != nullptr ? PDFLoadObject(doc, *node->value) : nullptr;
}

int PDFModifyArrayObject(PDFDocument* doc, PDFObject* array, int32_t n, PDFObject* obj) {
    if (obj == nullptr || !is_array(array)) return 0;
    if (n < 0 || n >= array->u.array.count) return PDF_REPORT(doc, index_out_of_bounds);
    PDFArrayNode* node = array->u.array.first;
    for (int32_t i = 0; node != nullptr && i < n; ++i) node = node->next;
    if (node == nullptr) return PDF_REPORT(doc, index_out_of_bounds);
    // Storing the object that is already there must stop here, or free_cell would release the cell
    // of the very object being stored.
    if (*node->value == obj) return 1;
    // The new cell is obtained before the old one is released, so a failure leaves the array
    // unchanged.
    const Cell cell = cell_for(doc, obj);
    switch (cell.status) {
        case Cell::ok: break;
        case Cell::no_memory: return PDF_NO_MEMORY(doc, "pdf_array");
        case Cell::not_in_table:
        case Cell::no_table: return PDF_REPORT(doc, modify_not_in_table);
    }
    free_cell(doc, node->value);
    node->value = cell.holder;
    return 1;
}

// Returns -1 for something that is not an array, to tell it from an empty one with length 0.
int32_t PDFGetArrayLength(PDFDocument*, PDFObject* array) {
    return is_array(array) ? array->u.array.count : -1;
}

PDFObject* PDFGetFirstArrayEntry(PDFDocument* doc, PDFObject* array, PDFArrayNode** cursor) {
    PDFArrayNode* node = is_array(array) ? array->u.array.first : nullptr;
    if (cursor != nullptr) *cursor = node;
    return node != nullptr ? PDFLoadObject(doc, *node->value) : nullptr;
}

// The cursor becomes null after the last element. Since a failed load also returns null, the
// cursor and not the result tells whether the end was reached.
PDFObject* PDFGetNextArrayEntry(PDFDocument* doc, PDFObject* array, PDFArrayNode** cursor) {
    if (!is_array(array) || cursor == nullptr || *cursor == nullptr) return nullptr;
    *cursor = (*cursor)->next;
    return *cursor != nullptr ? PDFLoadObject(doc, *(*cursor)->value) : nullptr;
}

// The four numbers are stored in the order given, without sorting the corners.
PDFObject* PDFCreateRectangle(PDFDocument* doc, int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t values[4] = {a, b, c, d};
    return PDFCreateIntegerArray(doc, values, 4);
}

PDFObject* PDFCreateIntegerArray(PDFDocument* doc, const int32_t* values, int32_t n) {
    return number_array(doc, values, n, PDFCreateInteger);
}

PDFObject* PDFCreateRealArray(PDFDocument* doc, const double* values, int32_t n) {
    return number_array(doc, values, n, PDFCreateReal);
}

}  // extern "C"
