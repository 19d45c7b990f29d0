// The hash table (JbtAdt_ht*): buckets are rows of a zero-filled sparse matrix and a
// bucket's chain runs from column 0 to the first empty cell or the end of the row's
// window. Removal closes the gap so every chain stays contiguous, which lookups rely on.
#include "../jbt_internal.h"
#include "jbt_adt.h"

namespace imgforge::jbt {
namespace {

constexpr uint16_t default_buckets = 100;

int same_pointer(void*, void* key, void* element) { return key == element; }

uint32_t pointer_hash(void* table, void* key) {
    auto* t = static_cast<JbtAdtHashTable*>(table);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key) % t->buckets);
}

uint32_t bucket_of(const JbtAdtHashTable* t, void* key) {
    return t->hash(t->hashData, key) & 0xFFFF;
}

// The cells of bucket b without allocating: the row's window, or empty.
struct Chain {
    void** cells = nullptr;
    uint32_t length = 0;  // cells from column 0 that lie in the window
};

Chain chain_of(const JbtAdtHashTable* t, uint32_t b) {
    const JbtAdtSparseMatrix* m = t->matrix;
    Chain c;
    if (static_cast<int32_t>(b) > m->highestAllocatedRow || !m->cells[b]) return c;
    // Chains start at column 0, so their windows do too.
    if (m->firstColumn[b] != 0) return c;
    c.cells = m->cells[b];
    c.length = m->windowLength[b];
    return c;
}

// Position of the element matching key in bucket b, or -1; *end gets the chain length.
int64_t find_in(const JbtAdtHashTable* t, uint32_t b, void* key, uint32_t* end) {
    Chain c = chain_of(t, b);
    uint32_t i = 0;
    int64_t hit = -1;
    for (; i < c.length && c.cells[i]; ++i)
        if (hit < 0 && t->compare(t->userData, key, c.cells[i])) hit = i;
    if (end) *end = i;
    return hit;
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtAdt_htNew(JbtAdtHashTable** out, void* userData, JbtAdtCompareFn compare,
                       JbtAdtHashFn hash, JbtAdtReleaseFn release, uint16_t buckets,
                       JbtState* state) {
    if (!state) return JBT_ERR_ASSERT;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    auto t = state_calloc<JbtAdtHashTable>(state, 1, sizeof(JbtAdtHashTable));
    if (!t) return report(state, JBT_ERR_NO_MEMORY);
    t->buckets = buckets ? buckets : default_buckets;
    JbtResult r = JbtAdt_smNew(&t->matrix, 1, t->buckets, state);
    if (r != JBT_OK) return r;
    t->compare = compare ? compare : same_pointer;
    t->hash = hash ? hash : pointer_hash;
    t->hashData = hash ? userData : t.get();
    t->release = release;
    t->userData = userData;
    t->state = state;
    *out = t.release();
    return JBT_OK;
}

JbtResult JbtAdt_htAddToTable(JbtAdtHashTable* t, void* element, void** existing) {
    if (!t || !element) return JBT_ERR_ASSERT;
    uint32_t b = bucket_of(t, element);
    uint32_t end = 0;
    int64_t hit = find_in(t, b, element, &end);
    if (hit >= 0) {
        if (existing) *existing = chain_of(t, b).cells[hit];
        return JBT_OK;
    }
    JbtResult r = JbtAdt_smSet(t->matrix, end, b, element);
    if (r != JBT_OK) return r;
    if (existing) *existing = nullptr;
    return JBT_OK;
}

JbtResult JbtAdt_htIsInTable(JbtAdtHashTable* t, void* key, void** found) {
    if (!t || !key || !found) return JBT_ERR_ASSERT;
    uint32_t b = bucket_of(t, key);
    int64_t hit = find_in(t, b, key, nullptr);
    *found = hit >= 0 ? chain_of(t, b).cells[hit] : nullptr;
    return JBT_OK;
}

JbtResult JbtAdt_htRemoveFromTable(JbtAdtHashTable* t, void* key, void** removed) {
    if (!t || !key) return JBT_ERR_ASSERT;
    uint32_t b = bucket_of(t, key);
    uint32_t end = 0;
    int64_t hit = find_in(t, b, key, &end);
    void* out = nullptr;
    if (hit >= 0) {
        Chain c = chain_of(t, b);
        out = c.cells[hit];
        for (uint32_t i = static_cast<uint32_t>(hit); i + 1 < end; ++i) c.cells[i] = c.cells[i + 1];
        c.cells[end - 1] = nullptr;
    }
    if (removed) *removed = out;
    return JBT_OK;
}

JbtResult JbtAdt_htResetGetNextElement(JbtAdtHashTable* t) {
    if (!t) return JBT_ERR_ASSERT;
    t->iterRow = 0;
    t->iterColumn = 0;
    return JBT_OK;
}

JbtResult JbtAdt_htGetNextElement(JbtAdtHashTable* t, void** element) {
    if (!t || !element) return JBT_ERR_ASSERT;
    const JbtAdtSparseMatrix* m = t->matrix;
    while (t->iterRow <= m->highestUsedRow) {
        Chain c = chain_of(t, static_cast<uint32_t>(t->iterRow));
        auto col = static_cast<uint32_t>(t->iterColumn);
        if (col < c.length && c.cells[col]) {
            *element = c.cells[col];
            ++t->iterColumn;
            return JBT_OK;
        }
        t->iterRow = JbtAdt_smGetNextY(m, t->iterRow);
        t->iterColumn = 0;
    }
    *element = nullptr;
    return JBT_OK;
}

void JbtAdt_htFree(JbtAdtHashTable* t) {
    if (!t) return;
    JbtAdt_smFree(t->matrix);
    if (t->release) t->release(t->userData);
    t->state->free(t);
}

}  // extern "C"
