// The doubly linked list of data pointers (JbtAdt_li*): header and nodes from pool class
// 1. Each operation checks the links it relies on (empty list has neither end, the head
// has no predecessor, the tail no successor, a node belongs to its list) and gives 10003
// before changing more when one is broken.
#include "../jbt_internal.h"
#include "jbt_adt.h"

namespace imgforge::jbt {
namespace {

constexpr int list_class = 1;
static_assert(sizeof(JbtAdtList) <= 32 && sizeof(JbtAdtListNode) <= 32,
              "list records fit pool class 1");

// Tells whether the list is empty with both ends null, or has both ends set with no link leading
// outward. Only the two ends are looked at, so the check costs the same for a list of any length.
bool ends_consistent(const JbtAdtList* l) {
    if (!l->head || !l->tail) return !l->head && !l->tail;
    return !l->head->prev && !l->tail->next;
}

// Sets the owner and the data only. The caller links the node in and raises the count afterwards,
// so a failed allocation leaves the list as it was.
JbtResult new_node(JbtAdtList* l, void* data, JbtAdtListNode** out) {
    JbtAdtListNode* n = nullptr;
    JbtResult r = pool_new(l->state, list_class, &n);
    if (r != JBT_OK) return r;
    n->list = l;
    n->data = data;
    *out = n;
    return JBT_OK;
}

// Frees every node after checking it belongs to l.
JbtResult free_nodes(JbtAdtList* l) {
    JbtAdtListNode* n = l->head;
    while (n) {
        if (n->list != l) return JBT_ERR_ASSERT;
        // The successor is read before the node goes back to the pool. Head, back link and count
        // are also brought up to date first, so a stop at a foreign node leaves a shorter list
        // that still begins at a live node.
        JbtAdtListNode* next = n->next;
        l->head = next;
        if (next) next->prev = nullptr;
        --l->count;
        pool_delete(l->state, list_class, n);
        n = next;
    }
    l->head = l->tail = nullptr;
    l->count = 0;
    return JBT_OK;
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtAdt_liNew(JbtAdtList** out, JbtState* state) {
    if (!out || !state) return JBT_ERR_ASSERT;
    JbtAdtList* l = nullptr;
    JbtResult r = pool_new(state, list_class, &l);
    if (r != JBT_OK) return r;
    l->state = state;
    *out = l;
    return JBT_OK;
}

// Appends through the tail pointer without walking the list. The data is not inspected, so null
// and repeated pointers are accepted.
JbtResult JbtAdt_liAdd(JbtAdtList* list, void* data, JbtAdtListNode** node) {
    if (!list || !ends_consistent(list)) return JBT_ERR_ASSERT;
    JbtAdtListNode* n = nullptr;
    JbtResult r = new_node(list, data, &n);
    if (r != JBT_OK) return r;
    n->prev = list->tail;
    if (list->tail)
        list->tail->next = n;
    else
        list->head = n;
    list->tail = n;
    ++list->count;
    if (node) *node = n;
    return JBT_OK;
}

// A null `after` puts the node at the front. With A, B in the list, adding X after A gives A, X,
// B, and adding it after null gives X, A, B.
JbtResult JbtAdt_liAddAfter(JbtAdtList* list, JbtAdtListNode* after, void* data,
                            JbtAdtListNode** node) {
    if (!list || !ends_consistent(list)) return JBT_ERR_ASSERT;
    if (after && after->list != list) return JBT_ERR_ASSERT;
    JbtAdtListNode* n = nullptr;
    JbtResult r = new_node(list, data, &n);
    if (r != JBT_OK) return r;
    if (!after) {
        n->next = list->head;
        if (list->head)
            list->head->prev = n;
        else
            list->tail = n;
        list->head = n;
    } else {
        n->prev = after;
        n->next = after->next;
        if (after->next)
            after->next->prev = n;
        else
            list->tail = n;
        after->next = n;
    }
    ++list->count;
    if (node) *node = n;
    return JBT_OK;
}

// Finds the list through the node's owner field, so the caller passes no list. Only the node is
// released; what its data points to is left alone.
JbtResult JbtAdt_liRem(JbtAdtListNode* node) {
    if (!node || !node->list) return JBT_ERR_ASSERT;
    JbtAdtList* l = node->list;
    if (!ends_consistent(l)) return JBT_ERR_ASSERT;
    if (node == l->head)
        l->head = node->next;
    else if (node->prev && node->prev->next == node)
        node->prev->next = node->next;
    else
        return JBT_ERR_ASSERT;
    if (node == l->tail)
        l->tail = node->prev;
    else
        node->next->prev = node->prev;
    if (l->head) l->head->prev = nullptr;
    --l->count;
    pool_delete(l->state, list_class, node);
    return JBT_OK;
}

// Lets a caller remove nodes while walking the list, as the successor is read before the node is
// freed. Removing the tail gives null; on failure *next is not written.
JbtResult JbtAdt_liRemAndNext(JbtAdtListNode* node, JbtAdtListNode** next) {
    if (!node || !node->list || !next) return JBT_ERR_ASSERT;
    JbtAdtListNode* succ = node->next;
    JbtResult r = JbtAdt_liRem(node);
    if (r != JBT_OK) return r;
    *next = succ;
    return JBT_OK;
}

JbtResult JbtAdt_liIsIn(JbtAdtList* list, void* data, JbtAdtListNode** found) {
    if (!list || !found) return JBT_ERR_ASSERT;
    JbtAdtListNode* hit = nullptr;
    // The walk does not stop at a match, so the last one wins: for data A, B, A a search for A
    // gives the third node. Pointers are compared, not what they point to.
    for (JbtAdtListNode* n = list->head; n; n = n->next)
        if (n->data == data) hit = n;
    *found = hit;
    return JBT_OK;
}

// Moves the nodes of `second` to the end of `list` without copying, so node pointers held by
// callers stay usable. The header of `second` is freed on success even when it had no nodes, and
// must not be used again.
JbtResult JbtAdt_liApp(JbtAdtList* list, JbtAdtList* second) {
    if (!list || !second || list == second) return JBT_ERR_ASSERT;
    if (!ends_consistent(list) || !ends_consistent(second)) return JBT_ERR_ASSERT;
    for (JbtAdtListNode* n = second->head; n; n = n->next) {
        if (n->list != second) return JBT_ERR_ASSERT;
        // JbtAdt_liRem finds the list to update through this field, so every moved node needs its
        // new owner. That makes the append cost as much as `second` is long.
        n->list = list;
    }
    if (second->head) {
        if (list->tail) {
            list->tail->next = second->head;
            second->head->prev = list->tail;
        } else {
            list->head = second->head;
        }
        list->tail = second->tail;
        list->count += second->count;
    }
    pool_delete(second->state, list_class, second);
    return JBT_OK;
}

// Keeps the header, so the list can be filled again, whereas JbtAdt_liFree releases it too.
JbtResult JbtAdt_liClear(JbtAdtList* list) {
    if (!list) return JBT_ERR_ASSERT;
    return free_nodes(list);
}

JbtResult JbtAdt_liFree(JbtAdtList* list) {
    if (!list) return JBT_OK;
    JbtResult r = free_nodes(list);
    if (r != JBT_OK) return r;
    pool_delete(list->state, list_class, list);
    return JBT_OK;
}

}  // extern "C"
