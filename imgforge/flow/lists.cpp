// Pointer lists of the graph interface: the doubly linked list with one spare cell
// (exported as _QFList_*) and the growable pointer array of parameter lists.
#include "flow/lists.h"

#include "core/memory.h"

namespace imgforge::flow {

// Frees nothing, so it is for a new array or one whose memory has already been released. With
// capacity 0 the first append allocates.
void ptr_array_init(QFlowPtrArray& a) {
    a.capacity = 0;
    a.count = 0;
    a.granularity = ptr_array_granularity;
    a.items = nullptr;
}

// Releases the array but not what its items point to, and leaves it empty and ready for use again.
void ptr_array_free(QFlowPtrArray& a) {
    qeng_internal_free(static_cast<void*>(a.items));
    ptr_array_init(a);
}

int ptr_array_append(QFlowPtrArray& a, void* item) {
    // The upper bound keeps the capacity sum below from overflowing an int.
    if (a.count < 0 || a.count >= (1 << 28)) return -1;
    if (a.count == a.capacity) {
        const int capacity = a.capacity + ptr_array_granularity;
        // Kept in a separate pointer so that a failed call leaves the old array in place.
        void* grown = qeng_internal_realloc(static_cast<void*>(a.items),
                                            static_cast<std::size_t>(capacity) * sizeof(void*));
        if (!grown) return -1;
        a.items = static_cast<void**>(grown);
        a.capacity = capacity;
    }
    a.items[a.count] = item;
    // The count before the increment is the index of the new item.
    return a.count++;
}

void* ptr_array_get(const QFlowPtrArray& a, int index) {
    if (index < 0 || index >= a.count || !a.items) return nullptr;
    return a.items[index];
}

namespace {

// Reusing the spare lets a removal followed by an insertion run without an allocation. Callers
// must change no links before this succeeds, so that a failure leaves the list as it was.
QFListCell* take_cell(QFList* list, void* item) {
    QFListCell* cell = list->spare;
    if (cell) {
        list->spare = nullptr;
    } else {
        cell = static_cast<QFListCell*>(qeng_internal_malloc(sizeof(QFListCell)));
        if (!cell) return nullptr;
    }
    // A spare cell still carries the links and item of its last use.
    cell->next = cell->prev = nullptr;
    cell->item = item;
    return cell;
}

// Keeps one cell at most; a second is freed.
void drop_cell(QFList* list, QFListCell* cell) {
    if (!list->spare)
        list->spare = cell;
    else
        qeng_internal_free(cell);
}

// Compares addresses without reading the cell passed in, so a cell of another list is simply not
// found. The cost grows with the length of the list.
bool holds_cell(const QFList* list, const QFListCell* cell) {
    for (const QFListCell* c = list->head; c; c = c->next)
        if (c == cell) return true;
    return false;
}

// The cell must be in this list. A missing neighbour means the head or tail moves instead, so
// removing the only cell sets both to null. The cell may be freed here, so callers read its item
// first.
void unlink_cell(QFList* list, QFListCell* cell) {
    if (cell->prev) cell->prev->next = cell->next; else list->head = cell->next;
    if (cell->next) cell->next->prev = cell->prev; else list->tail = cell->prev;
    --list->count;
    drop_cell(list, cell);
}

}  // namespace
}  // namespace imgforge::flow

using namespace imgforge::flow;

extern "C" {

// Overwrites the list without freeing any cells; a list in use is emptied with QFList_RemoveAll.
int QFList_Init(QFList* list) {
    if (!list) return 1;
    *list = QFList{};
    return 0;
}

int QFList_RemoveAll(QFList* list) {
    if (!list) return 1;
    for (QFListCell* c = list->head; c;) {
        // Read before the cell is freed.
        QFListCell* next = c->next;
        qeng_internal_free(c);
        c = next;
    }
    // The spare is not on the chain, so the loop does not reach it. The items themselves are left
    // to the caller.
    qeng_internal_free(list->spare);
    *list = QFList{};
    return 0;
}

int QFList_AddHead(QFList* list, void* item) {
    if (!list) return 1;
    QFListCell* cell = take_cell(list, item);
    if (!cell) return 1;
    cell->next = list->head;
    if (list->head) list->head->prev = cell; else list->tail = cell;
    list->head = cell;
    ++list->count;
    return 0;
}

int QFList_AddTail(QFList* list, void* item) {
    if (!list) return 1;
    QFListCell* cell = take_cell(list, item);
    if (!cell) return 1;
    cell->prev = list->tail;
    if (list->tail) list->tail->next = cell; else list->head = cell;
    list->tail = cell;
    ++list->count;
    return 0;
}

int QFList_RemoveHead(QFList* list, void** item) {
    // Cleared first, so a failed call hands back null.
    if (item) *item = nullptr;
    if (!list || !list->head) return 1;
    if (item) *item = list->head->item;
    unlink_cell(list, list->head);
    return 0;
}

int QFList_RemoveTail(QFList* list, void** item) {
    if (item) *item = nullptr;
    if (!list || !list->tail) return 1;
    if (item) *item = list->tail->item;
    unlink_cell(list, list->tail);
    return 0;
}

int QFList_InsertBefore(QFList* list, QFListCell* cell, void* item) {
    if (!list || !cell || !holds_cell(list, cell)) return 1;
    // Handing the head case over guarantees that the cell has a predecessor for the links below.
    if (cell == list->head) return QFList_AddHead(list, item);
    QFListCell* fresh = take_cell(list, item);
    if (!fresh) return 1;
    fresh->prev = cell->prev;
    fresh->next = cell;
    cell->prev->next = fresh;
    cell->prev = fresh;
    ++list->count;
    return 0;
}

int QFList_InsertAfter(QFList* list, QFListCell* cell, void* item) {
    if (!list || !cell || !holds_cell(list, cell)) return 1;
    // Likewise, past this line the cell has a successor.
    if (cell == list->tail) return QFList_AddTail(list, item);
    QFListCell* fresh = take_cell(list, item);
    if (!fresh) return 1;
    fresh->next = cell->next;
    fresh->prev = cell;
    cell->next->prev = fresh;
    cell->next = fresh;
    ++list->count;
    return 0;
}

int QFList_RemoveAt(QFList* list, QFListCell* cell) {
    if (!list || !cell || !holds_cell(list, cell)) return 1;
    unlink_cell(list, cell);
    return 0;
}

// The cursor has already moved on when the item is returned, so the cell just visited may be
// removed during a walk. After the last cell the cursor is null and the next call returns 1.
int QFList_GetNext(const QFList* list, QFListCell** cursor, void** item) {
    if (item) *item = nullptr;
    if (!list || !cursor || !*cursor) return 1;
    if (item) *item = (*cursor)->item;
    *cursor = (*cursor)->next;
    return 0;
}

int QFList_GetPrev(const QFList* list, QFListCell** cursor, void** item) {
    if (item) *item = nullptr;
    if (!list || !cursor || !*cursor) return 1;
    if (item) *item = (*cursor)->item;
    *cursor = (*cursor)->prev;
    return 0;
}

// Finds the first match from the head and compares pointers, not contents.
QFListCell* QFList_Find(const QFList* list, const void* item) {
    if (!list) return nullptr;
    for (QFListCell* c = list->head; c; c = c->next)
        if (c->item == item) return c;
    return nullptr;
}

QFListCell* QFList_FindIndex(const QFList* list, int index) {
    if (!list || index < 0) return nullptr;
    QFListCell* c = list->head;
    // Stops early at the end of the list, so an index past the last cell gives null.
    for (int i = 0; c && i < index; ++i) c = c->next;
    return c;
}

// Removes one occurrence only; later duplicates stay. A null list is covered by the search.
int QFList_RemoveObj(QFList* list, const void* item) {
    QFListCell* cell = QFList_Find(list, item);
    if (!cell) return 1;
    unlink_cell(list, cell);
    return 0;
}

}  // extern "C"

extern "C" IMGFORGE_API void QFBlockListFree(QEngSmartObject* node) {
    // Nodes that free themselves this way are walked here rather than by recursion, so a
    // long list cannot exhaust the stack; a node with another free method is handed to it.
    while (node) {
        // The cast relies on the head lying at the start of the block node.
        auto* n = reinterpret_cast<QFBlockList*>(node);
        // Must be read before the node is freed.
        QFBlockList* next = n->next;
        qeng_internal_free(n->block);
        qeng_internal_free(n);
        if (next && next->head.free != QFBlockListFree) {
            // A following node without a free method is left alone, and the walk ends there.
            if (next->head.free) next->head.free(&next->head);
            return;
        }
        node = next ? &next->head : nullptr;
    }
}
