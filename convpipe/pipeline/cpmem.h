/* Guarded memory piles: the pipeline's own records come from the run-time heap through
 * them, each block carrying its size and a key word before and after the caller's bytes,
 * and each pile counting the bytes in use, their peak and the live blocks.
 *
 * A block of n bytes is n rounded up to 4, plus 12: the size (32 bits), the key
 * 0x35C38A19, the caller's bytes (zero), the key again right after them. The rounding
 * slack is not guarded. Blocks of up to 64 KiB take a heap allocation of their size
 * class's size and, once freed, are kept for the next request of that class (under 3 MiB
 * in all); the lists belong to the first thread that uses them until it ends, and
 * other threads use the heap directly. Errors are written to the conversion log under the
 * call's name (and, for frees, to the standard error stream). The counters take no lock:
 * the pipeline's callers serialise their calls. */
#ifndef CONVPIPE_CPMEM_H
#define CONVPIPE_CPMEM_H

#include <stddef.h>
#include <stdint.h>

#include "cp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Four 32-bit words, read directly by hosts. */
typedef struct CpMemPile {
    uint32_t bytesInUse; /* sum of the sizes asked for of the live blocks */
    uint32_t peakBytes;  /* highest bytesInUse since the last reset */
    uint32_t reserved;
    uint32_t liveBlocks;
} CpMemPile;

/* The default pile; a null pile means this one in every call but cpRealloc. */
CONVPIPE_API extern CpMemPile cpmem;

/* A block of size zero bytes, owned by the caller (cpFree on the same pile), or null for
 * size 0 (logged), or when the heap refuses or the size passes 32 bits (logged). A pile
 * other than cpmem is logged as unknown and used all the same. reserved: pass 0. */
CONVPIPE_API void *cpMalloc(size_t size, int32_t reserved, CpMemPile *pile);

/* A block of count x size zero bytes; null when the product overflows, or as cpMalloc. */
CONVPIPE_API void *cpCalloc(size_t count, size_t size, int32_t reserved, CpMemPile *pile);

/* Gives a block back and takes it off the pile's counts. A null block, an address that is
 * not a multiple of 4, a size word below 4 or a damaged key before or after the bytes is
 * logged and written to the standard error stream, and the block is left as it is. An
 * address one word past a block's is accepted as the block. */
CONVPIPE_API void cpFree(void *block, int32_t reserved, CpMemPile *pile);

/* A new block of size bytes holding the old block's bytes (the shorter of the two sizes);
 * the old block is freed. Null, the old block kept, when flag is non-zero, pile is null
 * (this call does not default the pile) or the new block cannot be had. A null block
 * allocates. */
CONVPIPE_API void *cpRealloc(void *block, size_t size, int32_t flag, CpMemPile *pile);

/* Stores the pile's bytes in use and peak (either output may be null); reset 1 then sets
 * the peak to the bytes in use. Returns the pile used. */
CONVPIPE_API CpMemPile *cpGetPeak(CpMemPile *pile, uint32_t *current, uint32_t *peak,
                                  int32_t reset);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_CPMEM_H */
