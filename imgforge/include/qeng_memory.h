/* Engine memory, null-ended arrays and self-freeing records.
 *
 * Every block that crosses the engine's interface (headers, chunks, lists, texts, argument
 * values) is allocated and freed through these functions, so any engine user can free what
 * another handed out. */
#ifndef QENG_MEMORY_H
#define QENG_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The C runtime's allocation functions under the engine's names. Null on failure;
 * qeng_internal_free accepts null. */
IMGFORGE_API void *qeng_internal_malloc(size_t size);
IMGFORGE_API void *qeng_internal_calloc(size_t count, size_t size);
IMGFORGE_API void *qeng_internal_realloc(void *block, size_t size);
IMGFORGE_API void qeng_internal_free(void *block);

/* A block whose address is a multiple of alignment (a power of two; values below 4 count
 * as 4). aligned_alloc zero-fills it, aligned_malloc does not. Null when the alignment is
 * not a power of two, the size overflows, or memory runs out. Free it only with
 * qeng_internal_aligned_free (null accepted). */
IMGFORGE_API void *qeng_internal_aligned_alloc(size_t size, size_t alignment);
IMGFORGE_API void *qeng_internal_aligned_malloc(size_t size, size_t alignment);
IMGFORGE_API void qeng_internal_aligned_free(void *block);

/* The head of every record that copies and frees itself. */
typedef struct QEngSmartObject QEngSmartObject;
struct QEngSmartObject {
    QEngSmartObject *(*copy)(const QEngSmartObject *self); /* a new independent copy, or null */
    intptr_t reserved;
    void (*free)(QEngSmartObject *self); /* frees the record and all it owns */
};

/* A null-ended array of item pointers (QEngArray), or of smart records (QEngSmartArray). */
typedef void **QEngArray;
typedef QEngSmartObject **QEngSmartArray;

/* Makes count zero-filled items of item_size bytes (for item_size 0, a shared placeholder
 * item that is never freed) and a null after them; the array is the caller's, freed with
 * QEngFreeArray. Returns 1; 0 for a negative count, a null out reference or no memory
 * (nothing is left allocated and *array is null). */
IMGFORGE_API int QEngAllocArray(QEngArray *array, int count, int item_size);

/* Resizes *array to new_count items: items from new_count on are freed, new items from the
 * old count to new_count - 1 are made zero-filled. Returns 1; on a failed item allocation
 * the whole array is freed and *array is null, on a failed resize *array is null; both 0. */
IMGFORGE_API int QEngReallocArray(QEngArray *array, int new_count, int item_size);

/* Frees every item but the placeholder, then the array. 1, or 0 for a null array. */
IMGFORGE_API int QEngFreeArray(QEngArray array);

/* Calls the free method of every item that has one, then frees the array. 1, or 0 for
 * null. */
IMGFORGE_API int QEngFreeSmartArray(QEngSmartArray array);

/* The item at index, or null when the index is negative, at or past the end, or the array
 * is null. */
IMGFORGE_API void *QEngGetArrayItem(QEngArray array, int index);

/* The number of items before the null; 0 for a null array. */
IMGFORGE_API int QEngGetArraySize(QEngArray array);

/* Exchanges the contents of two blocks of count bytes. */
IMGFORGE_API void QEngSwapBlock(void *a, void *b, size_t count);

/* The difference of the first differing bytes taken as unsigned values; 0 when the blocks
 * are equal or count is 0. */
IMGFORGE_API int QEngCmpBlock(const void *a, const void *b, size_t count);

#ifdef __cplusplus
}
#endif

#endif
