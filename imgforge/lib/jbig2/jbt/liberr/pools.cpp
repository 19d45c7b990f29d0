// The default small-object pools: eight size classes, each served by the smallest pool at
// or above it that is selected or already holds blocks, so an object always goes back to
// a pool whose objects are no larger than itself. Blocks are carved into free lists and
// live until the set is freed. Exports Jbt_getPoolSize, Jbt_selectPools, Jbt_newPoolSet,
// Jbt_freePoolSet, Jbt_mapPools, Jbt_poolAlloc and Jbt_poolFree.
#include "../jbt_internal.h"
#include "../../../../core/checked.h"

namespace imgforge::jbt {
namespace {

// Twice the sizes that suit 4-byte pointers, so each class holds the same records here.
constexpr unsigned class_sizes[JBT_POOL_CLASSES] = {16, 32, 40, 48, 56, 64, 88, 256};
constexpr unsigned class_blocks[JBT_POOL_CLASSES] = {1000, 1000, 1000, 1000,
                                                     1000, 1000, 1000, 100};
constexpr uint32_t default_mask = 0xCB;
// The block header holds the link to the previous block and keeps objects word-aligned.
constexpr std::size_t block_header = 8;
static_assert(block_header >= sizeof(void*));

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

unsigned Jbt_getPoolSize(int sizeClass) {
    if (sizeClass < 0 || sizeClass >= JBT_POOL_CLASSES) return ~0u;
    return class_sizes[sizeClass];
}

void Jbt_mapPools(JbtPoolSet* set, uint32_t mask) {
    if (!set) return;
    set->classMap[7] = &set->pools[7];
    for (int i = 6; i >= 0; --i) {
        uint32_t bit = 1u << i;
        set->classMap[i] = ((mask | set->inUseMask) & bit) ? &set->pools[i] : set->classMap[i + 1];
    }
}

JbtResult Jbt_selectPools(JbtState* state, uint32_t mask) {
    if (!state) return JBT_ERR_BAD_PARAMETER;
    if (!(state->flags & JBT_STATE_OWNS_POOLS)) return JBT_OK;
    if (!state->poolData) return report(state, JBT_ERR_NULL_POINTER);
    Jbt_mapPools(static_cast<JbtPoolSet*>(state->poolData), mask);
    return JBT_OK;
}

JbtResult Jbt_newPoolSet(JbtState* state, JbtPoolSet** set) {
    if (!state) return JBT_ERR_BAD_PARAMETER;
    if (!set) return report(state, JBT_ERR_NULL_POINTER);
    if (Jbt_getPoolSize(0) < sizeof(void*)) return JBT_ERR_ASSERT;
    auto* s = static_cast<JbtPoolSet*>(state->calloc(1, sizeof(JbtPoolSet)));
    if (!s) return report(state, JBT_ERR_NO_MEMORY);
    for (int i = 0; i < JBT_POOL_CLASSES; ++i) s->pools[i].objectSize = Jbt_getPoolSize(i);
    s->state = state;
    Jbt_mapPools(s, default_mask);
    *set = s;
    return JBT_OK;
}

void Jbt_freePoolSet(JbtPoolSet** set) {
    if (!set || !*set) return;
    JbtPoolSet* s = *set;
    *set = nullptr;
    JbtState* st = s->state;
    void* block = s->blockChain;
    while (block) {
        void* prev = *static_cast<void**>(block);
        st->free(block);
        block = prev;
    }
    st->free(s);
}

JbtResult Jbt_poolAlloc(void* poolSet, int sizeClass, void** object) {
    auto* s = static_cast<JbtPoolSet*>(poolSet);
    if (!s || sizeClass < 0 || sizeClass >= JBT_POOL_CLASSES || !object) return JBT_ERR_ASSERT;
    JbtPool* pool = s->classMap[sizeClass];
    if (!pool) return JBT_ERR_ASSERT;
    if (pool->freeHead) {
        void* obj = pool->freeHead;
        pool->freeHead = *static_cast<void**>(obj);
        *object = obj;
        return JBT_OK;
    }
    // The requested class sets the block count, the serving pool the object size.
    std::size_t count = class_blocks[sizeClass];
    auto bytes = imgforge::checked_size(count, pool->objectSize, block_header);
    auto* block = bytes ? static_cast<unsigned char*>(s->state->malloc(*bytes)) : nullptr;
    if (!block) return report(s->state, JBT_ERR_NO_MEMORY);
    *reinterpret_cast<void**>(block) = s->blockChain;
    s->blockChain = block;
    s->inUseMask |= 1u << static_cast<unsigned>(pool - s->pools);
    unsigned char* first = block + block_header;
    // Objects 1..count-1 become the free list in address order.
    void* next = nullptr;
    for (std::size_t i = count - 1; i >= 1; --i) {
        void* obj = first + i * pool->objectSize;
        *static_cast<void**>(obj) = next;
        next = obj;
    }
    pool->freeHead = next;
    *object = first;
    return JBT_OK;
}

void Jbt_poolFree(void* poolSet, int sizeClass, void* object) {
    auto* s = static_cast<JbtPoolSet*>(poolSet);
    if (!s || !object || sizeClass < 0 || sizeClass >= JBT_POOL_CLASSES) return;
    JbtPool* pool = s->classMap[sizeClass];
    *static_cast<void**>(object) = pool->freeHead;
    pool->freeHead = object;
}

}  // extern "C"
