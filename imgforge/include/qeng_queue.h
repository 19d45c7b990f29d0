/* First-in-first-out queues of fixed-size elements, copied in and out by value.
 *
 * The linked queue keeps each element in a node; nodes are made in groups of the queue's
 * growth, reused after a pop or remove, and given back only by QEngLQueueFree, so a queue
 * in steady use allocates nothing. A caller may walk it by element references and remove
 * elements while walking. The array queue is a ring of element blocks that grows by a
 * fixed step. A queue is used by one thread at a time. */
#ifndef QENG_QUEUE_H
#define QENG_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tag of every linked-queue node: the characters L, Q, U, E, high byte first. */
#define QENG_LQUEUE_TAG 0x4C515545u

typedef struct QEngLQueue QEngLQueue;

/* A node: this header, then the element's bytes. */
typedef struct QEngLQueueNode {
    uint32_t tag;                  /* QENG_LQUEUE_TAG */
    QEngLQueue *owner;
    struct QEngLQueueNode *older;  /* pushed before this one, or null */
    struct QEngLQueueNode *newer;  /* pushed after this one, or null; in a spare: next spare */
} QEngLQueueNode;

struct QEngLQueue {
    QEngLQueueNode *head;      /* newest, or null */
    QEngLQueueNode *tail;      /* oldest, or null */
    QEngLQueueNode *freeList;  /* spare nodes */
    int32_t count;
    int32_t nodesAllocated;
    int32_t elementSize;       /* bytes */
    int32_t growth;            /* nodes made at once */
};

/* The array queue: a ring of capacity element blocks in a null-ended engine array. */
typedef struct QEngQueue {
    void **array;
    int32_t count;
    int32_t capacity;
    int32_t tail;              /* position of the next push */
    int32_t head;              /* position of the oldest element */
    int32_t elementSize;
    int32_t growth;            /* blocks added when full */
} QEngQueue;

/* A new empty queue whose elements are element_size bytes and that grows by growth nodes
 * (or blocks) at once. Owned by the caller: free it with QEngLQueueFree (or QEngQueueFree
 * when used as an array queue; QEngQueueCreate is this same function). Null when memory
 * runs out. A size or growth of 0 or below gives a queue whose pushes fail. */
IMGFORGE_API QEngLQueue *QEngLQueueCreate(int element_size, int growth);

/* Copies element_size bytes from element in as the newest element. 1; 0 for null
 * arguments, a zero growth or size, or no memory (the queue is left as it was). */
IMGFORGE_API int QEngLQueuePush(QEngLQueue *queue, const void *element);

/* Copies the oldest element to element (out, element_size bytes) and removes it. 1; 0 for
 * null arguments or an empty queue (element untouched). */
IMGFORGE_API int QEngLQueuePop(QEngLQueue *queue, void *element);

/* *ref becomes a reference to the newest (SafeHead) or oldest (SafeTail) element's bytes
 * inside its node, or null for an empty queue. Borrowed: valid while the element is in the
 * queue. 1; 0 for a null argument. */
IMGFORGE_API int QEngLQueueSafeHead(QEngLQueue *queue, void **ref);
IMGFORGE_API int QEngLQueueSafeTail(QEngLQueue *queue, void **ref);

/* Moves *ref (in/out, an element reference) to the element pushed after it (SafeNext) or
 * before it (SafePrev), or to null. A walk oldest to newest is SafeTail, then SafeNext.
 * 1; 0 when ref or *ref is null or *ref is not a queue element. */
IMGFORGE_API int QEngLQueueSafeNext(void **ref);
IMGFORGE_API int QEngLQueueSafePrev(void **ref);

/* Removes the referenced element and moves *ref to the element pushed after it (or null),
 * so a walk can go on. 1; 0 when ref or *ref is null or *ref is not a queue element. */
IMGFORGE_API int QEngLQueueRemove(void **ref);

/* Copies the referenced element to destination (the owner's element size), then removes it
 * as QEngLQueueRemove. 1; 0 for a null reference or destination. */
IMGFORGE_API int QEngLQueueCopyRemove(void **ref, void *destination);

/* Frees every node, queued or spare, and the record. 1; 0 for null. */
IMGFORGE_API int QEngLQueueFree(QEngLQueue *queue);

/* The array queue's create function: the same as QEngLQueueCreate; the result's record is
 * a QEngQueue. */
IMGFORGE_API QEngQueue *QEngQueueCreate(int element_size, int growth);

/* Copies the element in as the newest, growing the ring by growth blocks when it is full.
 * 1; 0 for null arguments, a growth or size of 0, or no memory (queue unchanged). */
IMGFORGE_API int QEngQueuePush(QEngQueue *queue, const void *element);

/* Copies the oldest element out and removes it. 1; 0 for null arguments or an empty
 * queue. */
IMGFORGE_API int QEngQueuePop(QEngQueue *queue, void *element);

/* *ref becomes a reference into the block at position index counted from the oldest (0).
 * Borrowed: valid until the next push, pop or remove. 1; 0 for a null queue or ref, an
 * empty queue or an index not below the count. */
IMGFORGE_API int QEngQueuePeek(QEngQueue *queue, int index, void **ref);

/* As QEngQueuePeek, but an index not below the count (or negative) gives a null *ref.
 * 1; 0 only for a null queue or ref. */
IMGFORGE_API int QEngQueueSafePeek(QEngQueue *queue, int index, void **ref);

/* Removes the element at position index from the oldest; an index at or past the newest
 * (or negative) removes the newest. 1; 0 for a null or empty queue. */
IMGFORGE_API int QEngQueueRemove(QEngQueue *queue, int index);

/* Frees the blocks, the array and the record. 1; 0 for null. */
IMGFORGE_API int QEngQueueFree(QEngQueue *queue);

#ifdef __cplusplus
}
#endif

#endif
