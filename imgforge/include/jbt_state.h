/* The JBIG2 library's state: the caller's allocator, the small-object pools, the error
 * reporter and the pixel-raster state, the result codes with their texts, and the
 * printers that turn a report into text.
 *
 * Every Jbt function works inside one JbtState. A failing function reports through the
 * state's reporter (level = the code, format = Jbt_getErrStr of the code) and returns the
 * code; progress texts go out with level -3, warnings with -2. A state without reporter
 * reports nothing; the codes are the same.
 *
 * Pools: small records come from eight size classes. A class's size is what
 * Jbt_getPoolSize gives (16, 32, 40, 48, 56, 64, 88, 256 bytes: room for records of up to
 * 2, 4, 5, 6, 7, 8, 11 and 32 pointers); a new block holds 1000 objects (100 for class 7).
 * Objects handed back only become reusable; blocks are freed with the pool set. */
#ifndef JBT_STATE_H
#define JBT_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 for success, else one of the codes whose texts Jbt_getErrStr gives. */
typedef int JbtResult;

#define JBT_OK 0
#define JBT_ERR_NO_MEMORY 1
#define JBT_ERR_BAD_PARAMETER 2
#define JBT_ERR_BUFFER_OVERFLOW 7
#define JBT_ERR_INTERNAL 12
#define JBT_ERR_FORMAT 107
#define JBT_ERR_NULL_POINTER 118
#define JBT_ERR_READ 2000
#define JBT_ERR_WRITE 2001
#define JBT_ERR_BAD_FILE_LENGTH 2003
#define JBT_ERR_FILE 10000
#define JBT_ERR_BUFFER_FULL 10001
#define JBT_ERR_RASTER_MESSAGE 10002
#define JBT_ERR_ASSERT 10003
#define JBT_ERR_BAD_ARGUMENT 10004
#define JBT_ERR_INSUFFICIENT_MEMORY 10005
#define JBT_ERR_CONSISTENCY 10006
#define JBT_ERR_ERRNO_BASE 12000
#define JBT_ERR_WIN32_BASE 13000

#define JBT_LEVEL_REPORT (-3)
#define JBT_LEVEL_WARNING (-2)

/* Receives one report: data is the reporter's printer data, level -3 (progress), -2
 * (warning) or an error code (-1 for an error with its own text), format and its
 * arguments as for printf. */
typedef void (*JbtErrPrinter)(void *data, int level, const char *format, ...);

typedef void *(*JbtMallocFn)(size_t size);
typedef void (*JbtFreeFn)(void *block);
typedef void *(*JbtCallocFn)(size_t count, size_t size);
typedef void *(*JbtReallocFn)(void *block, size_t size);

/* Gives one object of size class sizeClass through *object; returns 0 or a code. */
typedef JbtResult (*JbtPoolAllocFn)(void *poolData, int sizeClass, void **object);
/* Takes back an object allocated with the same class. */
typedef void (*JbtPoolFreeFn)(void *poolData, int sizeClass, void *object);

/* The caller's allocator: all four required. */
typedef struct JbtAllocOps {
    JbtMallocFn malloc;
    JbtFreeFn free;
    JbtCallocFn calloc;
    JbtReallocFn realloc;
} JbtAllocOps;

/* The caller's pools: alloc and free required, data passed to both unchanged. */
typedef struct JbtPoolOps {
    void *data;
    JbtPoolAllocFn alloc;
    JbtPoolFreeFn free;
} JbtPoolOps;

/* Printer data and printer; owned by the state. */
typedef struct JbtErrReporter {
    void *data;
    JbtErrPrinter printer;
} JbtErrReporter;

#define JBT_POOL_CLASSES 8

/* One default pool: its free list and its object size. */
typedef struct JbtPool {
    void *freeHead;
    size_t objectSize;
} JbtPool;

/* The default pools. classMap[i] is the pool serving size class i: the smallest pool at
 * or above i that the selection mask names or that already holds blocks. */
typedef struct JbtPoolSet {
    JbtPool *classMap[JBT_POOL_CLASSES];
    JbtPool pools[JBT_POOL_CLASSES];
    void *blockChain;     /* newest block; each block's first word links to the previous */
    uint32_t inUseMask;   /* bit i: pool i has received a block */
    struct JbtState *state;
} JbtPoolSet;

#define JBT_STATE_OWNS_POOLS 0x1u
#define JBT_STATE_DEFAULT_ALLOC 0x2u

struct IPWState;

typedef struct JbtState {
    JbtMallocFn malloc;
    JbtFreeFn free;
    JbtCallocFn calloc;
    JbtReallocFn realloc;
    void *poolData;               /* the JbtPoolSet with default pools */
    JbtPoolAllocFn poolAlloc;
    JbtPoolFreeFn poolFree;
    JbtErrReporter *reporter;     /* or null: no reporting */
    struct IPWState *ipwState;    /* or null */
    void *ipState;                /* never filled here; freed with the free operation */
    uint32_t flags;               /* JBT_STATE_OWNS_POOLS, JBT_STATE_DEFAULT_ALLOC */
} JbtState;

/* A bounded text for Jbt_safeStrErrPrinter: capacity bytes of text follow the count. */
typedef struct JbtTextBuffer {
    uint32_t capacity;
    char text[1];
} JbtTextBuffer;

/* ---- State ---- */

/* Creates a state.
 *   out          out  receives the new state (written only on success); free it with
 *                     Jbt_cleanupJbtState
 *   alloc        in   allocator (copied), or null for the C runtime's
 *   pools        in   pool operations (copied), or null for the default pools
 *   printerData, printer  in  the reporter, or a null printer for none
 *   createIPW    in   non-zero: create the pixel-raster state at once
 *   reserved     in   no effect
 * Returns 0; 118 for a null out, an incomplete allocator or incomplete pool operations
 * (reported to the printer given); 1 when memory runs out (reported); the pool set's or
 * the pixel-raster state's code. A failure leaves nothing allocated. */
IMGFORGE_API JbtResult Jbt_initJbtState(JbtState **out, const JbtAllocOps *alloc,
                                        const JbtPoolOps *pools, void *printerData,
                                        JbtErrPrinter printer, uint8_t createIPW,
                                        uint8_t reserved);

/* Frees *state (pools it owns, the IPState slot, the pixel-raster state, the reporter,
 * the record) and sets it to null. Null or *state null is accepted. Returns 0. */
IMGFORGE_API JbtResult Jbt_cleanupJbtState(JbtState **state);

/* Creates the state's pixel-raster state over the state's allocator, its messages going
 * to the reporter as level 10002. Returns 2 for a null state, 0 when one exists already,
 * else the pixel-raster library's code (0 on success). */
IMGFORGE_API JbtResult Jbt_initIPWState(JbtState *state);

/* Destroys the pixel-raster state when present. 2 for null, else 0. */
IMGFORGE_API JbtResult Jbt_cleanupIPWState(JbtState *state);

/* Creates nothing: 2 for a null argument, else 0. */
IMGFORGE_API JbtResult Jbt_initIPState(void *state);

/* Frees the IPState slot with the free operation when set, and clears it. 2 for null,
 * else 0. */
IMGFORGE_API JbtResult Jbt_cleanupIPState(JbtState *state);

/* ---- Pools ---- */

/* Object size of size class 0-7; any other class gives (unsigned)-1. */
IMGFORGE_API unsigned Jbt_getPoolSize(int sizeClass);

/* Remaps the default pools' classes to the pools that mask selects (bit i: pool i).
 * Returns 2 for a null state; 0 without effect with caller pools; 118 (reported) when the
 * state should own a pool set but has none; else 0. */
IMGFORGE_API JbtResult Jbt_selectPools(JbtState *state, uint32_t mask);

/* Makes a default pool set owned by state (class map from mask 0xCB) into *set.
 * Returns 2 for a null state, 118 (reported) for a null set, 1 (reported) when memory
 * runs out. */
IMGFORGE_API JbtResult Jbt_newPoolSet(JbtState *state, JbtPoolSet **set);

/* Clears *set, then frees every block and the set. Null is accepted. */
IMGFORGE_API void Jbt_freePoolSet(JbtPoolSet **set);

/* Remaps the classes of set with mask (see JbtPoolSet). */
IMGFORGE_API void Jbt_mapPools(JbtPoolSet *set, uint32_t mask);

/* The default pool operations, poolData being a JbtPoolSet. Alloc returns 0, 10003 for a
 * class outside 0-7, a null object address or an unmapped class (not reported), or 1
 * when a new block cannot be had (reported). Free takes no check: pass the class the
 * object was allocated with. */
IMGFORGE_API JbtResult Jbt_poolAlloc(void *poolSet, int sizeClass, void **object);
IMGFORGE_API void Jbt_poolFree(void *poolSet, int sizeClass, void *object);

/* Makes the reporter {data, printer} with state's malloc into *out; 118 for null
 * arguments, 1 when memory runs out. */
IMGFORGE_API JbtResult Jbt_newErrReporter(JbtState *state, void *data, JbtErrPrinter printer,
                                          JbtErrReporter **out);
/* Frees state's reporter and clears it; null is accepted. */
IMGFORGE_API void Jbt_freeErrReporter(JbtState *state);

/* ---- Messages and printers ---- */

/* The text of a code; never null. Unknown codes give "Invalid error code"; 12000-12999
 * the C runtime's text for errno code-12000 (valid until the next such call on the
 * thread). */
IMGFORGE_API const char *Jbt_getErrStr(int code);

/* Printers. data is a FILE * (null: nothing), a text buffer large enough for the whole
 * text (null: nothing), or a JbtTextBuffer * (null: nothing) whose text is cut to
 * capacity - 1 characters and always NUL-ended. The prefix is "Report -- " (-3),
 * "Warning -- " (-2) or "Error <level> -- "; the file printer ends the line with "\n". */
IMGFORGE_API void Jbt_fileErrPrinter(void *file, int level, const char *format, ...);
IMGFORGE_API void Jbt_strErrPrinter(void *text, int level, const char *format, ...);
IMGFORGE_API void Jbt_safeStrErrPrinter(void *buffer, int level, const char *format, ...);

/* For a code in 13000-13999, passes the system's text of error code-13000 to the
 * reporter's printer (level = code, the text printed literally). This platform has no
 * message table: the text is empty. Other codes and a null reporter do nothing. */
IMGFORGE_API void Jbt_w32ErrPrinter(JbtErrReporter *reporter, int code);

/* Writes "Assert Failure, "a", line <line>, b -- (c)" and a newline to the standard error
 * stream and returns. */
IMGFORGE_API void Jbt_voidAssertPrinter(const char *a, const char *b, int line, const char *c);

#ifdef __cplusplus
}
#endif

#endif /* JBT_STATE_H */
