/* The JBIG2 library's containers: a doubly linked list of data pointers, a hash table
 * over a sparse matrix of pointer cells, a bit array, a cache table, a seekable memory
 * buffer, a bit file with a variable-length value code, and a priority queue.
 *
 * Every container records the JbtState it was made with; lists and priority queues come
 * from its pools (list: class 1; queue: class 2, nodes class 4, handles class 0), the
 * others from its allocator. Broken links or foreign nodes give 10003 without a report
 * (the container may be left partly changed); memory exhaustion gives 1, reported, or the
 * pool's code. No container owns what its data pointers point to. */
#ifndef JBT_ADT_H
#define JBT_ADT_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- List ---- */

typedef struct JbtAdtListNode JbtAdtListNode;

typedef struct JbtAdtList {
    JbtAdtListNode *head;
    JbtAdtListNode *tail;
    JbtState *state;
    int32_t count;
} JbtAdtList;

struct JbtAdtListNode {
    JbtAdtListNode *next;
    JbtAdtListNode *prev;
    JbtAdtList *list;
    void *data;
};

/* New empty list in *out (must not be null). 10003 when pool class 1 cannot hold the
 * record; the pool's code. */
IMGFORGE_API JbtResult JbtAdt_liNew(JbtAdtList **out, JbtState *state);
/* Appends data at the tail; the new node goes to *node when node is not null. */
IMGFORGE_API JbtResult JbtAdt_liAdd(JbtAdtList *list, void *data, JbtAdtListNode **node);
/* Inserts data after `after` (a node of list), or at the head when after is null. */
IMGFORGE_API JbtResult JbtAdt_liAddAfter(JbtAdtList *list, JbtAdtListNode *after, void *data,
                                         JbtAdtListNode **node);
/* Unlinks node and returns it to the pool. */
IMGFORGE_API JbtResult JbtAdt_liRem(JbtAdtListNode *node);
/* Removes node and stores its successor (null at the end) in *next. */
IMGFORGE_API JbtResult JbtAdt_liRemAndNext(JbtAdtListNode *node, JbtAdtListNode **next);
/* Stores the last node whose data is data, or null, in *found. 10003 for a null list. */
IMGFORGE_API JbtResult JbtAdt_liIsIn(JbtAdtList *list, void *data, JbtAdtListNode **found);
/* Moves every node of second to the end of list and frees second's header. The same list
 * twice gives 10003 and changes nothing. */
IMGFORGE_API JbtResult JbtAdt_liApp(JbtAdtList *list, JbtAdtList *second);
/* Frees every node (the list stays, empty) / every node and the list. */
IMGFORGE_API JbtResult JbtAdt_liClear(JbtAdtList *list);
IMGFORGE_API JbtResult JbtAdt_liFree(JbtAdtList *list);

/* ---- Sparse matrix of pointer cells; column x and row y are 16-bit ---- */

typedef struct JbtAdtSparseMatrix {
    uint16_t *firstColumn;  /* per row: first column of its window */
    uint32_t *windowLength; /* per row: cells in its window (0: never touched) */
    void ***cells;          /* per row: its cell array, or null */
    int32_t highestAllocatedRow; /* -1 before the first access */
    int32_t highestUsedRow;      /* -1 at start */
    int32_t initialRows;         /* 0 means 100 */
    uint8_t zeroFill;            /* new cells are zeroed */
    JbtState *state;
} JbtAdtSparseMatrix;

/* 118 (reported) for a null out, 1 (reported) when memory runs out. */
IMGFORGE_API JbtResult JbtAdt_smNew(JbtAdtSparseMatrix **out, uint8_t zeroFill,
                                    int32_t initialRows, JbtState *state);
/* Make cell (x, y) exist (its row's window grows to reach x), then read or write it.
 * 1 (reported) when memory runs out; the matrix is unchanged then. */
IMGFORGE_API JbtResult JbtAdt_smGet(JbtAdtSparseMatrix *m, uint32_t x, uint32_t y, void **value);
IMGFORGE_API JbtResult JbtAdt_smSet(JbtAdtSparseMatrix *m, uint32_t x, uint32_t y, void *value);
/* Non-zero when row y exists and x lies in its window. */
IMGFORGE_API int JbtAdt_smIsAllocated(const JbtAdtSparseMatrix *m, uint32_t x, uint32_t y);
/* The first row above y with cells, or the highest used row plus one. */
IMGFORGE_API int32_t JbtAdt_smGetNextY(const JbtAdtSparseMatrix *m, int32_t y);
/* Frees the cell arrays, the row arrays and the record; null is accepted. */
IMGFORGE_API void JbtAdt_smFree(JbtAdtSparseMatrix *m);

/* ---- Hash table: elements are their own keys ---- */

/* Non-zero when key matches element. */
typedef int (*JbtAdtCompareFn)(void *userData, void *key, void *element);
/* A bucket number; its low 16 bits, modulo the bucket count, are used. */
typedef uint32_t (*JbtAdtHashFn)(void *hashData, void *key);
typedef void (*JbtAdtReleaseFn)(void *userData);

typedef struct JbtAdtHashTable {
    JbtAdtSparseMatrix *matrix;  /* row = bucket, column = place in the chain */
    JbtAdtCompareFn compare;     /* default: the same pointer */
    JbtAdtHashFn hash;           /* default: the key as a number modulo the buckets */
    JbtAdtReleaseFn release;     /* called once with userData when freed, or null */
    void *hashData;              /* userData with a hash function, else the table */
    void *userData;
    int32_t iterRow;
    int32_t iterColumn;
    uint16_t buckets;
    JbtState *state;
} JbtAdtHashTable;

/* buckets 0 gives 100. 118 (reported) for a null out, 1 (reported) for memory. */
IMGFORGE_API JbtResult JbtAdt_htNew(JbtAdtHashTable **out, void *userData,
                                    JbtAdtCompareFn compare, JbtAdtHashFn hash,
                                    JbtAdtReleaseFn release, uint16_t buckets, JbtState *state);
/* Stores element unless an equal one is there; *existing gets that one or null.
 * 10003 for a null element. */
IMGFORGE_API JbtResult JbtAdt_htAddToTable(JbtAdtHashTable *t, void *element, void **existing);
IMGFORGE_API JbtResult JbtAdt_htIsInTable(JbtAdtHashTable *t, void *key, void **found);
/* Removes the matching element (stored in *removed, or null); the chain stays gap-free. */
IMGFORGE_API JbtResult JbtAdt_htRemoveFromTable(JbtAdtHashTable *t, void *key, void **removed);
IMGFORGE_API JbtResult JbtAdt_htResetGetNextElement(JbtAdtHashTable *t);
/* The next element bucket by bucket, each chain from its start; null at the end. */
IMGFORGE_API JbtResult JbtAdt_htGetNextElement(JbtAdtHashTable *t, void **element);
/* Frees the matrix (not the elements), calls release, frees the table; null accepted. */
IMGFORGE_API void JbtAdt_htFree(JbtAdtHashTable *t);

/* ---- Bit array: bit i is bit i mod 8 of byte i / 8, from the least significant ---- */

typedef struct JbtAdtBitArray {
    uint8_t *bits;
    int32_t count;
    JbtState *state;
} JbtAdtBitArray;

/* 118 (reported) for a null out, 2 (reported) for n < 1, 1 (reported) for memory. */
IMGFORGE_API JbtResult JbtAdt_baNew(JbtAdtBitArray **out, int32_t n, JbtState *state);
/* No bounds check: the caller keeps 0 <= i < n. */
IMGFORGE_API int JbtAdt_baIsSet(const JbtAdtBitArray *a, int32_t i);
IMGFORGE_API void JbtAdt_baSet(JbtAdtBitArray *a, int32_t i);
IMGFORGE_API void JbtAdt_baClear(JbtAdtBitArray *a, int32_t i);
IMGFORGE_API void JbtAdt_baFree(JbtAdtBitArray *a);

/* ---- Cache table ---- */

typedef int (*JbtAdtKeyCompareFn)(void *userData, void *a, void *b);
typedef uint32_t (*JbtAdtKeyHashFn)(void *userData, void *key);
typedef void *(*JbtAdtCreateFn)(void *userData, void *key);
typedef void (*JbtAdtDestroyFn)(void *userData, void *value);

typedef struct JbtAdtCacheEntry {
    void *key;
    void *value;
    intptr_t age;
} JbtAdtCacheEntry;

typedef struct JbtAdtCacheTable {
    JbtAdtHashTable *table;   /* of JbtAdtCacheEntry */
    JbtAdtList *entries;      /* the same entries in insertion order */
    JbtAdtKeyCompareFn compare; /* null: the same pointer */
    JbtAdtKeyHashFn hash;       /* null: the key as a number */
    JbtAdtReleaseFn release;
    JbtAdtCreateFn create;
    JbtAdtDestroyFn destroy;
    void *userData;
    int32_t maxAge;           /* negative: entries never expire */
    JbtState *state;
} JbtAdtCacheTable;

/* Fields in this order: compare, hash, release (called with userData when freed), create,
 * destroy, userData, maximum age. 118 (reported) for a null out, 1 (reported). */
IMGFORGE_API JbtResult JbtAdt_ctNew(JbtAdtCacheTable **out, JbtAdtKeyCompareFn compare,
                                    JbtAdtKeyHashFn hash, JbtAdtReleaseFn release,
                                    JbtAdtCreateFn create, JbtAdtDestroyFn destroy,
                                    void *userData, int32_t maxAge, JbtState *state);
/* The value for key, made with create when absent (*storedKey null then) or found (its
 * stored key in *storedKey, its age reset). */
IMGFORGE_API JbtResult JbtAdt_ctGetElement(JbtAdtCacheTable *c, void *key, void **storedKey,
                                           void **value);
/* One tick: entries older than the maximum age are destroyed. */
IMGFORGE_API JbtResult JbtAdt_ctTock(JbtAdtCacheTable *c);
IMGFORGE_API void JbtAdt_ctFree(JbtAdtCacheTable *c);

/* ---- Seekable memory buffer over the caller's memory ---- */

typedef struct JbtAdtSeekBuf {
    uint8_t *base;
    uint8_t *position;
    uint8_t *dataEnd;   /* highest position written */
    size_t capacity;
    uint8_t growable;   /* resized with the state's realloc */
    JbtState *state;
} JbtAdtSeekBuf;

/* 118 (reported) for a null out; 2 (reported) for null memory; 1 (reported). */
IMGFORGE_API JbtResult JbtAdt_sbNew(JbtAdtSeekBuf **out, void *memory, size_t capacity,
                                    uint8_t growable, JbtState *state);
/* origin 0 base, 1 position, 2 data end. 0, or -1 (no change) for a bad origin or a
 * position below 0 or past the capacity of a fixed buffer. */
IMGFORGE_API int JbtAdt_sbSeek(JbtAdtSeekBuf *b, long offset, int origin);
IMGFORGE_API long JbtAdt_sbTell(const JbtAdtSeekBuf *b);
/* Whole items copied. */
IMGFORGE_API size_t JbtAdt_sbRead(void *dst, size_t size, size_t count, JbtAdtSeekBuf *b);
/* count, or 0 when the items do not fit and the buffer may not or cannot grow. */
IMGFORGE_API size_t JbtAdt_sbWrite(const void *src, size_t size, size_t count, JbtAdtSeekBuf *b);
IMGFORGE_API void JbtAdt_sbGetBuffer(const JbtAdtSeekBuf *b, void **base, size_t *capacity,
                                     size_t *length);
/* Frees the record only; null accepted. */
IMGFORGE_API void JbtAdt_sbFree(JbtAdtSeekBuf *b);

/* ---- Bit file over the caller's buffer ---- */

typedef struct JbtAdtBitFile {
    uint8_t pending;
    int32_t pendingBits;
    uint8_t *start;
    uint8_t *current;
    size_t remaining;
    size_t size;
    JbtState *state;
} JbtAdtBitFile;

IMGFORGE_API JbtResult JbtAdt_bfNew(JbtAdtBitFile **out, void *buffer, size_t size,
                                    JbtState *state);
/* Appends the low n (0-32) bits of code, most significant first. 2001 (reported) when
 * fewer than (n + 7) / 8 bytes remain (nothing written) or a full byte finds no room. */
IMGFORGE_API JbtResult JbtAdt_bfWriteCode(uint32_t code, int n, JbtAdtBitFile *f);
/* Writes a partly filled byte, zero-padded. */
IMGFORGE_API JbtResult JbtAdt_bfFlush(JbtAdtBitFile *f);
/* The value code: 0-127 in 8 bits, 128-1151 in 12, 1152-32767 in 17, the rest in 39. */
IMGFORGE_API JbtResult JbtAdt_bfWriteValue(uint32_t value, JbtAdtBitFile *f);
IMGFORGE_API JbtResult JbtAdt_bfReadValue(uint32_t *value, JbtAdtBitFile *f);
/* Reads n (0-32) bits, most significant first. 10003 for a null value; 2000 (reported)
 * when the buffer ends. */
IMGFORGE_API JbtResult JbtAdt_bfReadCode(uint32_t *value, int n, JbtAdtBitFile *f);
/* Moves the file to buffer (size bytes), keeping its offset from the start. */
IMGFORGE_API JbtResult JbtAdt_bfNewBuffer(JbtAdtBitFile *f, void *buffer, size_t size);
/* Stores the bytes used in *used (when not null) and frees the record. */
IMGFORGE_API JbtResult JbtAdt_bfFree(JbtAdtBitFile *f, size_t *used);

/* ---- Priority queue ---- */

/* True when key a lies below key b (b is nearer the root). */
typedef uint8_t (*JbtAdtPQCompareFn)(void *a, void *b);

typedef struct JbtAdtPQNode JbtAdtPQNode;
typedef struct JbtAdtPQHandle JbtAdtPQHandle;

typedef struct JbtAdtPQueue {
    JbtAdtPQNode *root;
    JbtAdtPQNode *last;
    JbtAdtPQCompareFn compare;
    JbtState *state;
    int32_t count;
} JbtAdtPQueue;

struct JbtAdtPQNode {
    JbtAdtPQNode *left;
    JbtAdtPQNode *right;
    JbtAdtPQNode *parent;
    JbtAdtPQNode *next;  /* level order */
    JbtAdtPQNode *prev;
    JbtAdtPQHandle *handle;
    void *key;
};

/* Held by the caller; follows its element while nodes exchange keys. */
struct JbtAdtPQHandle {
    JbtAdtPQNode *node;
    JbtAdtPQueue *queue;
};

/* out must not be null. 10003 for a null comparison or classes too small; pool codes. */
IMGFORGE_API JbtResult JbtAdt_pqNew(JbtAdtPQCompareFn compare, JbtState *state,
                                    JbtAdtPQueue **out);
/* Places key; its handle goes to *handle (must not be null). */
IMGFORGE_API JbtResult JbtAdt_pqAdd(JbtAdtPQueue *q, void *key, JbtAdtPQHandle **handle);
/* Removes the handle's element wherever it lies and frees the handle. The top element is
 * q->root (its key and handle). */
IMGFORGE_API JbtResult JbtAdt_pqRem(JbtAdtPQHandle *handle);
/* Frees every node with its handle, then the queue; null accepted. */
IMGFORGE_API void JbtAdt_pqFree(JbtAdtPQueue *q);

#ifdef __cplusplus
}
#endif

#endif /* JBT_ADT_H */
