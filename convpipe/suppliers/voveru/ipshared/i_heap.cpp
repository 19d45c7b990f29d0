// The heap manager (tracked blocks from allocator set 2) and item pools on top of it.
//
// A pool's free list always holds at least one item between calls: taking the last free
// item first chains a new block in, so a take never finds the list empty.
#include "ipheap.h"

#include "core/checked.h"
#include "ipshared/i_utils.h"

#include <cstdint>
#include <cstring>

using convpipe::ip::AllocSet;

namespace {

// Each tracked block has its own separately allocated record, and bytesInUse counts both: a
// 100-byte block adds 100 + record_bytes.
constexpr std::size_t record_bytes = sizeof(IPHeapBlock);

// The record comes back unlinked and is not yet counted; push_front later sets all of its fields.
IPHeapBlock* new_record(IPHeap* heap) {
    return static_cast<IPHeapBlock*>(
        convpipe::ip::state_malloc(heap->state, AllocSet::heap, record_bytes));
}

// Takes a record and block that are both already allocated, so it cannot fail halfway and leave
// the list and totals disagreeing.
void push_front(IPHeap* heap, IPHeapBlock* rec, void* block, std::size_t size) {
    rec->address = block;
    rec->size = size;
    rec->newer = nullptr;
    rec->older = heap->newest;
    // In an empty list newest is null, so the record becomes the oldest as well as the newest.
    if (heap->newest) heap->newest->newer = rec;
    else heap->oldest = rec;
    heap->newest = rec;
    ++heap->blockCount;
    heap->bytesInUse += size + record_bytes;
}

// A linear search from the newest end, so recently added blocks are found soonest. The address is
// only compared, not read through, so an unknown pointer simply gives null.
IPHeapBlock* find(const IPHeap* heap, const void* block) {
    for (IPHeapBlock* r = heap->newest; r; r = r->older)
        if (r->address == block) return r;
    return nullptr;
}

// The limit itself is allowed, and so is a size of zero.
bool size_allowed(std::size_t size) { return size <= imgforge::max_alloc_bytes; }

// Free items link through their first word, which need not be aligned.
void* load_link(const unsigned char* item) {
    void* next;
    std::memcpy(&next, item, sizeof next);
    return next;
}
void store_link(unsigned char* item, void* next) { std::memcpy(item, &next, sizeof next); }

// Items start right behind the pool header, which is why ipPoolCreate adds sizeof(IPPool) to the
// bytes it asks for.
unsigned char* first_item(IPPool* block) { return reinterpret_cast<unsigned char*>(block + 1); }

}  // namespace

extern "C" {

IPErrorCode ipHeapHeaderSize(IPWState* state, std::size_t* size) {
    if (!size) return IP_FAIL(state, IPW_NULL_POINTER);
    *size = sizeof(IPHeap);
    return IPS_OK;
}

// Overwrites the bookkeeping without freeing anything, so a heap in use must go through
// ipHeapFreeAll, which ends here. A null state is stored as it is, and the allocating calls then
// return null.
IPErrorCode ipHeapInit(IPWState* state, IPHeap* heap) {
    if (!heap) return IP_FAIL(state, IPW_NULL_POINTER);
    *heap = IPHeap{};
    heap->state = state;
    return IPS_OK;
}

// Both allocations must succeed before the list is touched; if the block fails, its record is
// given back and the heap is unchanged.
void* ipHeapAlloc(std::size_t size, IPHeap* heap) {
    if (!heap || !heap->state || !size_allowed(size)) return nullptr;
    IPHeapBlock* rec = new_record(heap);
    if (!rec) return nullptr;
    void* block = convpipe::ip::state_malloc(heap->state, AllocSet::heap, size);
    if (!block) {
        convpipe::ip::state_free(heap->state, AllocSet::heap, rec);
        return nullptr;
    }
    push_front(heap, rec, block, size);
    return block;
}

void* ipHeapCalloc(std::size_t count, std::size_t size, IPHeap* heap) {
    if (!heap || !heap->state) return nullptr;
    // The product is checked before any allocation and is also the size recorded, so a later free
    // subtracts exactly what was added.
    auto total = imgforge::checked_size(count, size);
    if (!total) return nullptr;
    IPHeapBlock* rec = new_record(heap);
    if (!rec) return nullptr;
    void* block = convpipe::ip::state_calloc(heap->state, AllocSet::heap, count, size);
    if (!block) {
        convpipe::ip::state_free(heap->state, AllocSet::heap, rec);
        return nullptr;
    }
    push_front(heap, rec, block, static_cast<std::size_t>(*total));
    return block;
}

// A tracked block is resized under its existing record. A null block acts as a new allocation, and
// an address the heap does not know is resized and tracked from then on.
void* ipHeapRealloc(void* block, std::size_t size, IPHeap* heap) {
    if (!heap || !heap->state || !size_allowed(size)) return nullptr;
    IPHeapBlock* rec = block ? find(heap, block) : nullptr;
    if (rec) {
        void* moved = convpipe::ip::state_realloc(heap->state, AllocSet::heap, block, size);
        // The record and the totals have not been changed yet, so they still describe the old
        // block.
        if (!moved) return nullptr;
        // Only the block's share changes, since the record is reused: going from 100 to 40 bytes
        // lowers the total by 60.
        heap->bytesInUse = heap->bytesInUse - rec->size + size;
        rec->size = size;
        rec->address = moved;
        return moved;
    }
    // The record first: once the block has moved, failing to track it would lose it.
    IPHeapBlock* fresh = new_record(heap);
    if (!fresh) return nullptr;
    void* moved = convpipe::ip::state_realloc(heap->state, AllocSet::heap, block, size);
    if (!moved) {
        convpipe::ip::state_free(heap->state, AllocSet::heap, fresh);
        return nullptr;
    }
    push_front(heap, fresh, moved, size);
    return moved;
}

// An address without a record is ignored, so only blocks this heap tracks are released.
void ipHeapFree(void* block, IPHeap* heap) {
    if (!heap || !block) return;
    IPHeapBlock* rec = find(heap, block);
    if (!rec) return;
    // A missing neighbour means the record is at that end of the list, so the heap's end pointer
    // moves instead. Removing the sole record sets both ends to null.
    if (rec->newer) rec->newer->older = rec->older;
    else heap->newest = rec->older;
    if (rec->older) rec->older->newer = rec->newer;
    else heap->oldest = rec->newer;
    --heap->blockCount;
    heap->bytesInUse -= rec->size + record_bytes;
    // The record goes last because its address field is still needed here.
    convpipe::ip::state_free(heap->state, AllocSet::heap, rec->address);
    convpipe::ip::state_free(heap->state, AllocSet::heap, rec);
}

IPErrorCode ipHeapFreeAll(IPWState* state, IPHeap* heap) {
    if (!heap) return IP_FAIL(state, IPW_NULL_POINTER);
    // A state passed in takes precedence over the stored one and, through the final ipHeapInit,
    // becomes the heap's state.
    IPWState* owner = state ? state : heap->state;
    // The record count bounds the walk, so a damaged list cannot loop for ever.
    IPHeapBlock* r = heap->newest;
    for (std::uint32_t left = heap->blockCount; r && left > 0; --left) {
        // The link must be read before the record holding it is freed.
        IPHeapBlock* older = r->older;
        convpipe::ip::state_free(owner, AllocSet::heap, r->address);
        convpipe::ip::state_free(owner, AllocSet::heap, r);
        r = older;
    }
    return ipHeapInit(owner, heap);
}

IPErrorCode ipHeapGetBlockCount(IPWState* state, const IPHeap* heap, std::uint32_t* count) {
    if (!heap || !count) return IP_FAIL(state, IPW_NULL_POINTER);
    *count = heap->blockCount;
    return IPS_OK;
}

// The total includes the tracking records, so it exceeds the sum of the requested sizes whenever a
// block is tracked.
IPErrorCode ipHeapGetBytesInUse(IPWState* state, const IPHeap* heap, std::size_t* bytes) {
    if (!heap || !bytes) return IP_FAIL(state, IPW_NULL_POINTER);
    *bytes = heap->bytesInUse;
    return IPS_OK;
}

// Header and items share one cleared heap block. With itemSize 16 and capacity 3, the items at
// offsets 0, 16 and 32 behind the header are linked in that order, and the free list starts at the
// first.
IPErrorCode ipPoolCreate(IPWState* state, IPPool** pool, std::intptr_t itemSize,
                         std::intptr_t capacity, IPHeap* heap) {
    if (!pool || !heap) return IP_FAIL(state, IPW_NULL_POINTER);
    // A free item stores its link in its own bytes, so it must be at least as large as a pointer.
    if (itemSize < static_cast<std::intptr_t>(sizeof(void*)) || capacity < 1)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    auto bytes = imgforge::checked_size(static_cast<std::uint64_t>(itemSize),
                                        static_cast<std::uint64_t>(capacity), sizeof(IPPool));
    if (!bytes) return IP_FAIL(state, IPS_BAD_PARAMETER);
    auto* block =
        static_cast<IPPool*>(ipHeapCalloc(1, static_cast<std::size_t>(*bytes), heap));
    if (!block) return IP_FAIL(state, IPS_NO_MEMORY);
    block->itemSize = itemSize;
    block->capacity = capacity;
    block->heap = heap;
    unsigned char* item = first_item(block);
    const auto step = static_cast<std::size_t>(itemSize);
    for (std::intptr_t i = 0; i + 1 < capacity; ++i, item += step) store_link(item, item + step);
    // The last item's link stays null (the block is cleared).
    block->freeList = first_item(block);
    *pool = block;
    return IPS_OK;
}

IPErrorCode ipPoolTake(IPWState* state, IPPool* pool, void** item) {
    if (!pool || !item) return IP_FAIL(state, IPW_NULL_POINTER);
    auto* taken = static_cast<unsigned char*>(pool->freeList);
    if (!taken) return IP_FAIL(state, IPS_INTERNAL);
    void* next = load_link(taken);
    // A null link marks the last free item: with capacity 3 and nothing given back, the third take
    // grows the pool. If that fails, freeList is untouched and the item stays free.
    if (!next) {
        IPPool* grown = nullptr;
        const IPErrorCode rc = ipPoolCreate(state, &grown, pool->itemSize, pool->capacity,
                                            pool->heap);
        if (rc != IPS_OK) {
            *item = nullptr;
            return IP_FAIL(state, rc);
        }
        // The new block goes in behind the first one, so the caller's pool pointer stays valid.
        // From here on, the first block's freeList serves the items of all blocks.
        grown->next = pool->next;
        pool->next = grown;
        next = grown->freeList;
    }
    pool->freeList = next;
    *item = taken;
    return IPS_OK;
}

// The item becomes the next one taken, and its first word is overwritten by the link. The caller's
// pointer is cleared.
IPErrorCode ipPoolGive(IPWState* state, IPPool* pool, void** item) {
    if (!pool || !item || !*item) return IP_FAIL(state, IPW_NULL_POINTER);
    auto* given = static_cast<unsigned char*>(*item);
    store_link(given, pool->freeList);
    pool->freeList = given;
    *item = nullptr;
    return IPS_OK;
}

// Frees every chained block, and with them all items, taken or free. Run it before ipHeapFreeAll
// on the same heap, because it reads next and heap from inside the blocks.
IPErrorCode ipPoolDestroy(IPWState* state, IPPool** pool) {
    if (!pool) return IP_FAIL(state, IPW_NULL_POINTER);
    IPPool* block = *pool;
    while (block) {
        IPPool* next = block->next;
        ipHeapFree(block, block->heap);
        block = next;
    }
    *pool = nullptr;
    return IPS_OK;
}

}  // extern "C"
