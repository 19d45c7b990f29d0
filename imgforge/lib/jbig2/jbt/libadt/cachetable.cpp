// The cache table (JbtAdt_ct*): values made on demand by the caller's create function,
// found again by key through a hash table of entries, kept in insertion order in a list,
// and destroyed once they have not been asked for during more than the maximum age of
// ticks.
#include "../jbt_internal.h"
#include "jbt_adt.h"

namespace imgforge::jbt {
namespace {

// The hash table hands back the cache table as its user data. Nonzero means equal; without a
// caller's compare, only identical pointers match.
int entry_compare(void* table, void* a, void* b) {
    auto* c = static_cast<JbtAdtCacheTable*>(table);
    void* ka = static_cast<JbtAdtCacheEntry*>(a)->key;
    void* kb = static_cast<JbtAdtCacheEntry*>(b)->key;
    return c->compare ? c->compare(c->userData, ka, kb) : ka == kb;
}

// The fallback hashes the key's address, which suits the pointer comparison; a compare that
// equates different pointers needs a hash of its own.
uint32_t entry_hash(void* table, void* e) {
    auto* c = static_cast<JbtAdtCacheTable*>(table);
    void* k = static_cast<JbtAdtCacheEntry*>(e)->key;
    if (c->hash) return c->hash(c->userData, k);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k) % c->table->buckets);
}

void entry_release(void* table) {
    auto* c = static_cast<JbtAdtCacheTable*>(table);
    if (c->release) c->release(c->userData);
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtAdt_ctNew(JbtAdtCacheTable** out, JbtAdtKeyCompareFn compare, JbtAdtKeyHashFn hash,
                       JbtAdtReleaseFn release, JbtAdtCreateFn create, JbtAdtDestroyFn destroy,
                       void* userData, int32_t maxAge, JbtState* state) {
    if (!state) return JBT_ERR_ASSERT;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    auto c = state_calloc<JbtAdtCacheTable>(state, 1, sizeof(JbtAdtCacheTable));
    if (!c) return report(state, JBT_ERR_NO_MEMORY);
    JbtResult r = JbtAdt_htNew(&c->table, c.get(), entry_compare, entry_hash, entry_release, 100,
                               state);
    if (r != JBT_OK) return r;
    r = JbtAdt_liNew(&c->entries, state);
    if (r != JBT_OK) {
        // With release cleared, freeing the table cannot reach the caller's release function, so
        // after a failure userData still belongs to the caller.
        c->table->release = nullptr;
        JbtAdt_htFree(c->table);
        return r;
    }
    c->compare = compare;
    c->hash = hash;
    c->release = release;
    c->create = create;
    c->destroy = destroy;
    c->userData = userData;
    c->maxAge = maxAge;
    c->state = state;
    *out = c.release();
    return JBT_OK;
}

// *storedKey tells a hit from a miss: the key already held, or null when the entry is new. In that
// case the pointer passed in is itself kept and must stay valid as long as the entry.
JbtResult JbtAdt_ctGetElement(JbtAdtCacheTable* c, void* key, void** storedKey, void** value) {
    if (!c || !value) return JBT_ERR_ASSERT;
    JbtState* st = c->state;
    auto entry = state_malloc<JbtAdtCacheEntry>(st, sizeof(JbtAdtCacheEntry));
    if (!entry) return report(st, JBT_ERR_NO_MEMORY);
    *entry = JbtAdtCacheEntry{key, nullptr, 0};
    void* found = nullptr;
    // One call both searches and inserts, so the new entry doubles as the probe; on a hit its
    // owner frees it on return.
    JbtResult r = JbtAdt_htAddToTable(c->table, entry.get(), &found);
    if (r != JBT_OK) return r;
    if (found) {
        auto* e = static_cast<JbtAdtCacheEntry*>(found);
        e->age = 0;
        if (storedKey) *storedKey = e->key;
        *value = e->value;
        return JBT_OK;
    }
    JbtAdtCacheEntry* e = entry.release();  // the table holds it from here on
    // A null from create is cached too, so later hits return null without another attempt.
    e->value = c->create ? c->create(c->userData, key) : nullptr;
    r = JbtAdt_liAdd(c->entries, e, nullptr);
    if (r != JBT_OK) {
        // An entry missing from the list would never age or be freed, so the insertion is undone;
        // the caller gets the no-memory code whatever the list returned.
        report(st, r);
        void* removed = nullptr;
        (void)JbtAdt_htRemoveFromTable(c->table, e, &removed);
        if (c->destroy) c->destroy(c->userData, e->value);
        st->free(e);
        return report(st, JBT_ERR_NO_MEMORY);
    }
    if (storedKey) *storedKey = nullptr;
    *value = e->value;
    return JBT_OK;
}

JbtResult JbtAdt_ctTock(JbtAdtCacheTable* c) {
    if (!c) return JBT_ERR_ASSERT;
    // A negative maximum age turns expiry off.
    if (c->maxAge < 0) return JBT_OK;
    JbtAdtListNode* n = c->entries->head;
    while (n) {
        auto* e = static_cast<JbtAdtCacheEntry*>(n->data);
        ++e->age;
        // With maxAge 2 an entry survives two ticks after its last request and goes at the third;
        // with 0 it goes at the first.
        if (static_cast<uintptr_t>(e->age) > static_cast<uint32_t>(c->maxAge)) {
            void* removed = nullptr;
            JbtResult r = JbtAdt_htRemoveFromTable(c->table, e, &removed);
            if (r != JBT_OK) return r;
            // Moves n on while unlinking its node; the entry is freed only after leaving both
            // table and list.
            if ((r = JbtAdt_liRemAndNext(n, &n)) != JBT_OK) return r;
            if (c->destroy) c->destroy(c->userData, e->value);
            c->state->free(e);
        } else {
            n = n->next;
        }
    }
    return JBT_OK;
}

// Values are destroyed before the table is freed, because its release callback may end the
// userData that destroy needs. That callback reads c, so c goes last.
void JbtAdt_ctFree(JbtAdtCacheTable* c) {
    if (!c) return;
    for (JbtAdtListNode* n = c->entries->head; n; n = n->next) {
        auto* e = static_cast<JbtAdtCacheEntry*>(n->data);
        if (c->destroy) c->destroy(c->userData, e->value);
        c->state->free(e);
    }
    (void)JbtAdt_liFree(c->entries);
    JbtAdt_htFree(c->table);
    c->state->free(c);
}

}  // extern "C"
