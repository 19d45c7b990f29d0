// The indirect-object table and object lists.
//
// Exports PDFCreateIndObjTable, PDFResizeIndObjTable, PDFAddObjToTable,
// PDFMakeObjectIndirect, PDFFindIndirectObject, PDFLoadObject, PDFFreeIndObjTable,
// PDFCreateObjectList, PDFAddObjToList, PDFGetNumOfObjects, PDFFreeObjectList,
// PDFFreeListPreserveObjects, PDFFreeImageList.
//
// The table maps an object number to a holder, a one-pointer cell that containers store
// in place of the object. Entering an object under a number that already has a holder
// replaces what the holder points to, so a placeholder made for a reference and the
// object read for it later are seen through the same cell.
#include <algorithm>
#include <cstring>

#include "core/checked.h"
#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/objects.h"

namespace imgforge::pdf {

namespace {

// Numbers past this would need a holder array above the allocation cap.
constexpr std::uint64_t max_holders = max_alloc_bytes / sizeof(PDFObject**);

// Capacity arrives as 64 bits so that growth by half cannot overflow, and it is checked before
// being narrowed for the resize.
bool grow_table(PDFDocument* doc, PDFIndObjTable* table, std::uint64_t capacity) {
    if (capacity > max_holders) return PDF_REPORT(doc, object_number_range);
    return PDFResizeIndObjTable(doc, table, static_cast<int32_t>(capacity)) == 1;
}

// Allocates only the cell. If that fails the object is untouched and still the caller's.
PDFObject** new_holder(PDFObject* obj) {
    auto** holder = static_cast<PDFObject**>(qeng_internal_malloc(sizeof(PDFObject*)));
    if (holder != nullptr) *holder = obj;
    return holder;
}

// The table frees what it holds; a list or a container must not free it again.
bool held_by_table(PDFDocument* doc, const PDFObject* obj) {
    if (doc == nullptr || is_direct(obj)) return false;
    PDFObject** holder = PDFFindIndirectObject(doc, obj->objNum, obj->generation);
    // A matching number is not enough: the cell may by now point to another object entered under
    // the same number, and then the table does not own this one.
    return holder != nullptr && *holder == obj;
}

// Releases nodes and their cells but not the objects the cells point to; callers deal with those
// first.
void free_nodes(PDFObjectList* list) {
    while (list != nullptr) {
        PDFArrayNode* next = list->next;
        qeng_internal_free(list->value);
        qeng_internal_free(list);
        list = next;
    }
}

}  // namespace

// Gives a container the cell to store for value. A direct value gets a fresh cell that the
// container owns; a numbered one shares the table's cell, so a later replacement in the table is
// seen by the container too. The status tells why there is no cell.
Cell cell_for(PDFDocument* doc, PDFObject* value) {
    Cell cell;
    if (is_direct(value)) {
        cell.holder = new_holder(value);
        if (cell.holder == nullptr) cell.status = Cell::no_memory;
        return cell;
    }
    if (doc == nullptr || doc->table == nullptr) {
        cell.status = Cell::no_table;
        return cell;
    }
    cell.holder = PDFFindIndirectObject(doc, value->objNum, value->generation);
    if (cell.holder == nullptr) cell.status = Cell::not_in_table;
    return cell;
}

// Undoes cell_for by the same division: a numbered value and its cell are left for the table to
// free.
void free_cell(PDFDocument* doc, PDFObject** holder) {
    if (holder == nullptr) return;
    PDFObject* value = *holder;
    // A direct value has a holder of its own; an indirect one shares the table's.
    if (value == nullptr || is_direct(value)) {
        PDFFreeObject(doc, value);
        qeng_internal_free(holder);
    }
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

PDFIndObjTable* PDFCreateIndObjTable(PDFDocument* doc, int32_t n) {
    // Slot 0 is never used, so a table of one slot could hold nothing; such requests get 16.
    if (n <= 1) n = 16;
    auto table = engine_calloc<PDFIndObjTable>();
    const auto bytes = checked_size(static_cast<std::uint64_t>(n), sizeof(PDFObject**));
    if (!table || !bytes) {
        PDF_NO_MEMORY(doc, "pdf");
        return nullptr;
    }
    table->holders = static_cast<PDFObject***>(qeng_internal_calloc(std::size_t(n), sizeof(PDFObject**)));
    if (table->holders == nullptr) {
        PDF_NO_MEMORY(doc, "pdf");
        return nullptr;
    }
    // count is one past the highest number in use, so an empty table has 1 and the first new
    // object becomes number 1.
    table->count = 1;
    table->capacity = n;
    return table.release();
}

int PDFResizeIndObjTable(PDFDocument* doc, PDFIndObjTable* table, int32_t n) {
    if (table == nullptr) return 0;
    // Slots below count may hold live cells, which a smaller array would lose. This also rejects
    // zero and negative sizes.
    if (n < table->count) return PDF_REPORT(doc, table_shrink);
    const auto bytes = checked_size(static_cast<std::uint64_t>(n), sizeof(PDFObject**));
    if (!bytes) return PDF_NO_MEMORY(doc, "pdf");
    auto* holders = static_cast<PDFObject***>(qeng_internal_realloc(table->holders, std::size_t(*bytes ? *bytes : 1)));
    // A failed realloc leaves the old array valid, and the table still points to it with its old
    // capacity.
    if (holders == nullptr) return PDF_NO_MEMORY(doc, "pdf");
    // realloc does not clear the added part, and a null slot is how the table marks an unused
    // number.
    if (n > table->capacity)
        std::memset(holders + table->capacity, 0,
                    std::size_t(n - table->capacity) * sizeof(PDFObject**));
    table->holders = holders;
    table->capacity = n;
    return 1;
}

// On success the table owns obj and frees it with the table or when another object takes its
// number. On failure ownership stays with the caller.
int PDFAddObjToTable(PDFDocument* doc, PDFIndObjTable* table, PDFObject* obj) {
    if (table == nullptr || obj == nullptr) return 0;
    const int32_t n = obj->objNum;
    if (n < 1 || std::uint64_t(n) >= max_holders) return PDF_REPORT(doc, object_number_range);
    if (n >= table->count) {
        // Grows to one and a half times the number: entering 16 in a table of 16 slots makes 24.
        // The n + 1 matters for n = 1, where 3 / 2 rounds down to 1 and slot 1 would not exist.
        if (n >= table->capacity && !grow_table(doc, table, std::max(std::uint64_t(n) * 3 / 2, std::uint64_t(n) + 1)))
            return 0;
    }
    // Bound only after any growth, since a resize can move the slot array.
    PDFObject**& holder = table->holders[n];
    if (holder != nullptr) {
        // Entering the same object twice must not free it. The cell itself is kept, so containers
        // that share it now see the new object.
        if (*holder != obj) PDFFreeObject(doc, *holder);
        *holder = obj;
    } else {
        holder = new_holder(obj);
        if (holder == nullptr) return PDF_NO_MEMORY(doc, "pdf");
    }
    // Raised only once the cell exists. Entering 9 when count is 5 makes it 10 and leaves 5 to 8
    // as null slots.
    if (n >= table->count) table->count = n + 1;
    return 1;
}

int PDFMakeObjectIndirect(PDFDocument* doc, PDFObject* obj) {
    if (obj == nullptr || doc == nullptr || doc->table == nullptr) return 0;
    // A second numbering is an error, not a quiet success, so callers test is_direct first, as
    // PDFAddImageMask does.
    if (!is_direct(obj)) return PDF_REPORT(doc, already_indirect);
    PDFIndObjTable* table = doc->table;
    if (table->count >= table->capacity &&
        !grow_table(doc, table, std::uint64_t(table->capacity) * 3 / 2))
        return 0;
    // The next number is the current count, so gaps lower down are not reused. It must be set
    // before the table call, which files the object by this number.
    obj->objNum = table->count;
    obj->generation = 0;
    if (!PDFAddObjToTable(doc, table, obj)) {
        // Makes the object direct again, so the caller can go on treating it as its own.
        obj->objNum = -1;
        obj->generation = -1;
        return 0;
    }
    return 1;
}

// Looks up by number alone; the generation is ignored. The returned cell keeps its address when
// the table grows, because only the array of pointers to cells moves. An unused number gives null.
PDFObject** PDFFindIndirectObject(PDFDocument* doc, int32_t number, int32_t) {
    if (doc == nullptr || doc->table == nullptr) return nullptr;
    if (number < 1 || number >= doc->table->count) return nullptr;
    return doc->table->holders[number];
}

// Callers must continue with the returned object. When a placeholder is read from the file,
// entering the new object frees the one its cell held, which is usually obj itself.
PDFObject* PDFLoadObject(PDFDocument* doc, PDFObject* obj) {
    if (obj == nullptr || is_direct(obj)) return obj;
    if (doc == nullptr) return nullptr;
    // Reads only for a document in mode 0 with a reader set and a placeholder not yet loaded;
    // other cases are answered from the table.
    if (doc->mode == 0 && obj->loaded == 0 && doc->readIndirect != nullptr) {
        PDFObject* read = doc->readIndirect(doc, obj->fileOffset);
        if (read == nullptr) return nullptr;
        // The file's object answers for the number it was asked under.
        read->objNum = obj->objNum;
        // Marks the object so that the next call finds it in the table instead of reading the file
        // again.
        read->loaded = 1;
        if (!PDFAddObjToTable(doc, doc->table, read)) {
            PDFFreeObject(doc, read);
            return nullptr;
        }
        return read;
    }
    PDFObject** holder = PDFFindIndirectObject(doc, obj->objNum, obj->generation);
    return holder != nullptr ? *holder : nullptr;
}

void PDFFreeIndObjTable(PDFDocument* doc, PDFIndObjTable* table) {
    if (table == nullptr) return;
    // While the objects are freed every holder shows a stand-in numbered object, so that a
    // container still sees its reference to a number freed before it as indirect.
    static PDFObject gone = [] {
        PDFObject o{};
        o.objNum = 1;
        return o;
    }();
    auto* objects = static_cast<PDFObject**>(
        qeng_internal_calloc(std::size_t(table->count > 0 ? table->count : 1), sizeof(PDFObject*)));
    for (int32_t n = 1; objects != nullptr && n < table->count; ++n) {
        if (table->holders[n] == nullptr) continue;
        objects[n] = *table->holders[n];
        *table->holders[n] = &gone;
    }
    for (int32_t n = 1; objects != nullptr && n < table->count; ++n) PDFFreeObject(doc, objects[n]);
    qeng_internal_free(objects);
    // Cells go only after all objects, since freeing a container looks through the shared cells to
    // tell direct values from numbered ones.
    for (int32_t n = 1; n < table->count; ++n) qeng_internal_free(table->holders[n]);
    qeng_internal_free(table->holders);
    qeng_internal_free(table);
}

PDFObjectList* PDFCreateObjectList(PDFDocument* doc) {
    auto node = engine_calloc<PDFArrayNode>();
    // An empty list is one node whose cell holds null, so the list pointer stays the same when the
    // first object arrives.
    if (node) node->value = new_holder(nullptr);
    if (!node || node->value == nullptr) {
        PDF_NO_MEMORY(doc, "pdf");
        return nullptr;
    }
    return node.release();
}

// Returns 1 when obj was stored, -1 when the list already has an object of that number and
// generation, and 0 on failure.
int PDFAddObjToList(PDFDocument* doc, PDFObjectList* list, PDFObject* obj) {
    if (list == nullptr || obj == nullptr || list->value == nullptr) return 0;
    if (*list->value == nullptr) {
        *list->value = obj;
        return 1;
    }
    PDFArrayNode* last = list;
    for (PDFArrayNode* n = list; n != nullptr; n = n->next) {
        // Remembers the tail, so that an object without a match can be appended after the walk.
        last = n;
        PDFObject* held = n->value != nullptr ? *n->value : nullptr;
        if (held == nullptr || held->objNum != obj->objNum ||
            held->generation != obj->generation)
            continue;
        if (held == obj) return -1;
        // Only a generic placeholder gives way to the object that arrives under its number; a real
        // object is kept.
        if (held->type != PDF_OBJ_GENERIC) return -1;
        // A placeholder the table still holds is left for the table to free.
        if (!held_by_table(doc, held)) PDFFreeObject(doc, held);
        *n->value = obj;
        return 1;
    }
    auto node = engine_calloc<PDFArrayNode>();
    if (node) node->value = new_holder(obj);
    if (!node || node->value == nullptr) return PDF_NO_MEMORY(doc, "pdf");
    last->next = node.release();
    return 1;
}

int32_t PDFGetNumOfObjects(PDFDocument*, PDFObjectList* list) {
    int32_t n = 0;
    // Counting stops at the first empty cell, so a newly created list gives 0.
    for (; list != nullptr && list->value != nullptr && *list->value != nullptr;
         list = list->next)
        ++n;
    return n;
}

void PDFFreeObjectList(PDFDocument* doc, PDFObjectList* list) {
    // Objects are freed before the nodes, whose cells are needed to reach them. Those the table
    // holds are skipped, or they would be freed again with the table.
    for (PDFArrayNode* n = list; n != nullptr; n = n->next)
        if (n->value != nullptr && *n->value != nullptr && !held_by_table(doc, *n->value))
            PDFFreeObject(doc, *n->value);
    free_nodes(list);
}

// For a list that only borrowed its objects: they stay alive, and the caller must have another way
// to reach them.
void PDFFreeListPreserveObjects(PDFDocument*, PDFObjectList* list) { free_nodes(list); }

void PDFFreeImageList(PDFDocument*, PDFObjectList* list) { free_nodes(list); }

}  // extern "C"
