/* The heap manager and item pools of the bit-level image library.
 *
 * A heap manager (IPHeap) hands out blocks from allocator set 2 of its state, remembers
 * every block in a list of records (from the same set) and frees all of them in one call,
 * so routines that make many small records can give up at any point without leaking. An
 * item pool hands out fixed-size items from blocks of a heap manager, keeps returned
 * items on a free list and grows by one block of the first block's capacity at a time.
 *
 * These routines report nothing through the message callback; their callers do. Results
 * are IPErrorCodes except for the four allocation routines, which return addresses. */
#ifndef CONVPIPE_IPHEAP_H
#define CONVPIPE_IPHEAP_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One block handed out; records form a list from the newest to the oldest. */
typedef struct IPHeapBlock {
    struct IPHeapBlock *older;
    struct IPHeapBlock *newer;
    size_t size;
    void *address;
} IPHeapBlock;

typedef struct IPHeap {
    IPWState *state;      /* whose allocator set 2 serves the blocks */
    IPHeapBlock *newest;  /* null when empty */
    IPHeapBlock *oldest;
    uint32_t blockCount;
    size_t bytesInUse;    /* sum of each block's size plus sizeof(IPHeapBlock) */
} IPHeap;

/* Header of a pool block; capacity items of itemSize bytes follow it. The pool is named by
 * its first block, whose free list is the pool's. A free item's first word (unaligned
 * when itemSize is not a multiple of the word) holds the next free item, null at the end. */
typedef struct IPPool {
    struct IPPool *next;
    void *freeList;
    intptr_t itemSize;
    intptr_t capacity;
    IPHeap *heap;
} IPPool;

/* Writes sizeof(IPHeap) to *size. 118 for a null size. */
IPErrorCode ipHeapHeaderSize(IPWState *state, size_t *size);

/* Empties a caller-allocated header and binds it to the state. 118 for a null header. */
IPErrorCode ipHeapInit(IPWState *state, IPHeap *heap);

/* A block of size bytes (or count x size zeroed bytes) tracked by the heap; null when the
 * heap or its state is null, the size overflows or passes the allocation cap, or memory
 * runs out (nothing stays allocated then). The block belongs to the heap: free it with
 * ipHeapFree or ipHeapFreeAll. */
void *ipHeapAlloc(size_t size, IPHeap *heap);
void *ipHeapCalloc(size_t count, size_t size, IPHeap *heap);

/* Resizes a block with set 2's reallocate routine. A tracked block keeps its record; an
 * untracked one (null included) gets a new record. Null on failure, with the old block
 * and the tracking unchanged. */
void *ipHeapRealloc(void *block, size_t size, IPHeap *heap);

/* Frees a tracked block and its record; an unknown block or a null heap is ignored. */
void ipHeapFree(void *block, IPHeap *heap);

/* Frees every block and record, newest first, with set 2 of `state` (null: the heap's
 * own state), and re-initialises the header for that state. 118 for a null header. */
IPErrorCode ipHeapFreeAll(IPWState *state, IPHeap *heap);

/* 118 when heap or the output is null. */
IPErrorCode ipHeapGetBlockCount(IPWState *state, const IPHeap *heap, uint32_t *count);
IPErrorCode ipHeapGetBytesInUse(IPWState *state, const IPHeap *heap, size_t *bytes);

/* A pool of capacity items of itemSize bytes in one cleared heap block, the items chained
 * in address order, into *pool (owned through the heap: ipPoolDestroy or ipHeapFreeAll).
 * 118 for a null pool or heap; 2 when itemSize is below the size of a pointer, capacity
 * is below 1, or the block would pass the allocation cap; 1 when the block cannot be
 * allocated. */
IPErrorCode ipPoolCreate(IPWState *state, IPPool **pool, intptr_t itemSize, intptr_t capacity,
                         IPHeap *heap);

/* Hands out the first free item into *item (its old contents kept). Taking the last free
 * item first adds a block after the first one. 118 for a null pool or item; 1 when the
 * pool must grow and cannot (*item is null and the pool unchanged). */
IPErrorCode ipPoolTake(IPWState *state, IPPool *pool, void **item);

/* Puts *item in front of the free list and sets *item to null. 118 for a null pool, item
 * address or item. The item must have come from this pool. */
IPErrorCode ipPoolGive(IPWState *state, IPPool *pool, void **item);

/* Frees every block of the pool through its heap and sets *pool to null; a null pool is
 * success. 118 for a null address. */
IPErrorCode ipPoolDestroy(IPWState *state, IPPool **pool);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPHEAP_H */
