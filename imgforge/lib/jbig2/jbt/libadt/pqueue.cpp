// The priority queue (JbtAdt_pq*): a heap kept as a linked complete tree whose nodes are
// also chained in level order, so the next free place and the last node are found without
// counting. Elements move by exchanging keys and handles between nodes; a handle follows
// its element, so any element can be removed through it.
#include <utility>

#include "../jbt_internal.h"
#include "jbt_adt.h"

namespace imgforge::jbt {
namespace {

constexpr int queue_class = 2;
constexpr int node_class = 4;
constexpr int handle_class = 0;
static_assert(sizeof(JbtAdtPQueue) <= 40, "queue fits pool class 2");
static_assert(sizeof(JbtAdtPQNode) <= 56, "node fits pool class 4");
static_assert(sizeof(JbtAdtPQHandle) <= 16, "handle fits pool class 0");

void exchange(JbtAdtPQNode* a, JbtAdtPQNode* b) {
    std::swap(a->key, b->key);
    std::swap(a->handle, b->handle);
    a->handle->node = a;
    b->handle->node = b;
}

// Moves the element at n up while its parent's key lies below it.
void rise(const JbtAdtPQueue* q, JbtAdtPQNode* n) {
    while (n->parent && q->compare(n->parent->key, n->key)) {
        exchange(n, n->parent);
        n = n->parent;
    }
}

// Moves the element at n down while it lies below the child to follow.
void sink(const JbtAdtPQueue* q, JbtAdtPQNode* n) {
    for (;;) {
        JbtAdtPQNode* c = n->left;
        if (!c) return;
        if (n->right && !q->compare(n->right->key, c->key)) c = n->right;
        if (!q->compare(n->key, c->key)) return;
        exchange(n, c);
        n = c;
    }
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtAdt_pqNew(JbtAdtPQCompareFn compare, JbtState* state, JbtAdtPQueue** out) {
    if (!compare || !state || !out) return JBT_ERR_ASSERT;
    if (Jbt_getPoolSize(node_class) < sizeof(JbtAdtPQNode) ||
        Jbt_getPoolSize(handle_class) < sizeof(JbtAdtPQHandle))
        return JBT_ERR_ASSERT;
    JbtAdtPQueue* q = nullptr;
    JbtResult r = pool_new(state, queue_class, &q);
    if (r != JBT_OK) return r;
    q->compare = compare;
    q->state = state;
    *out = q;
    return JBT_OK;
}

JbtResult JbtAdt_pqAdd(JbtAdtPQueue* q, void* key, JbtAdtPQHandle** handle) {
    if (!q || !handle) return JBT_ERR_ASSERT;
    if (q->root ? q->count <= 0 : q->count != 0) return JBT_ERR_ASSERT;
    // Find the place before allocating, so a broken tree changes nothing.
    JbtAdtPQNode* parent = nullptr;
    bool as_left = true;
    if (q->root) {
        JbtAdtPQNode* last = q->last;
        if (!last) return JBT_ERR_ASSERT;
        if (last == q->root) {
            parent = q->root;
        } else if (!last->parent) {
            return JBT_ERR_ASSERT;
        } else if (!last->parent->right) {
            parent = last->parent;
            as_left = false;
        } else {
            parent = last->parent->next;
            if (!parent || parent->left) return JBT_ERR_ASSERT;
        }
    }
    JbtAdtPQHandle* h = nullptr;
    JbtResult r = pool_new(q->state, handle_class, &h);
    if (r != JBT_OK) return r;
    JbtAdtPQNode* n = nullptr;
    r = pool_new(q->state, node_class, &n);
    if (r != JBT_OK) {
        pool_delete(q->state, handle_class, h);
        return r;
    }
    n->key = key;
    n->handle = h;
    h->node = n;
    h->queue = q;
    if (!parent) {
        q->root = n;
    } else {
        n->parent = parent;
        (as_left ? parent->left : parent->right) = n;
        n->prev = q->last;
        q->last->next = n;
    }
    q->last = n;
    ++q->count;
    rise(q, n);
    *handle = h;
    return JBT_OK;
}

JbtResult JbtAdt_pqRem(JbtAdtPQHandle* handle) {
    if (!handle || !handle->node || handle->node->handle != handle || !handle->queue)
        return JBT_ERR_ASSERT;
    JbtAdtPQueue* q = handle->queue;
    if (!q->root || q->count <= 0) return JBT_ERR_ASSERT;
    JbtAdtPQNode* n = handle->node;
    JbtAdtPQNode* last = q->last;
    if (last == q->root) {
        if (q->count != 1 || n != last) return JBT_ERR_ASSERT;
        q->root = q->last = nullptr;
    } else {
        JbtAdtPQNode* p = last->parent;
        if (!p || !last->prev) return JBT_ERR_ASSERT;
        if (p->right == last)
            p->right = nullptr;
        else if (p->left == last)
            p->left = nullptr;
        else
            return JBT_ERR_ASSERT;
        q->last = last->prev;
        q->last->next = nullptr;
        if (n != last) {
            n->key = last->key;
            n->handle = last->handle;
            n->handle->node = n;
            if (!n->parent || q->compare(n->key, n->parent->key))
                sink(q, n);
            else
                rise(q, n);
        }
    }
    --q->count;
    pool_delete(q->state, node_class, last);
    pool_delete(q->state, handle_class, handle);
    return JBT_OK;
}

void JbtAdt_pqFree(JbtAdtPQueue* q) {
    if (!q) return;
    JbtAdtPQNode* n = q->root;
    while (n) {
        JbtAdtPQNode* next = n->next;
        pool_delete(q->state, handle_class, n->handle);
        pool_delete(q->state, node_class, n);
        n = next;
    }
    pool_delete(q->state, queue_class, q);
}

}  // extern "C"
