/* The bit counter of the bit-level library: the set bits of row segments of a 1-bit (or
 * any-depth) buffer, the kernel that the pixel counts of whole rasters and rectangles run
 * over every row of a band.
 *
 * A segment is n consecutive 32-bit words of one row (first pixel in the most significant
 * bit of each word); the first-word mask selects the bits counted in word 0 and the
 * last-word mask those counted in word n - 1 (a set mask bit counts that bit; for n = 1
 * both masks apply to the one word). Two forms count the same bits: the portable one
 * through a 256-entry table of byte counts, the 64-bit one over pairs of words (and, on a
 * processor with VPOPCNTQ, over 64 bytes at a time, or with AVX2, over 32). */
#ifndef CONVPIPE_IPBITCOUNT_H
#define CONVPIPE_IPBITCOUNT_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The counting context of one kind of segment, from allocator set 0 (ipBitCountCreate). */
typedef struct BitCountContext {
    uint32_t firstMask;
    uint32_t lastMask;
    int32_t words;      /* n */
    uint8_t table[256]; /* entry i: the set bits of i */
} BitCountContext;

/* The table of set bits per byte value, entry i = popcount(i). */
extern const uint8_t ipPopCountTable[256];

/* The counter's geometry: *steps 1 (one band), *pixelUnit 32, *alignBytes 4, *out the
 * address handed in. Each output is optional (null is skipped). Returns 0. */
IPErrorCode ipBitCountQuery(IPWState *state, const void *address, int32_t *steps,
                            int32_t *pixelUnit, int32_t *alignBytes, const void **out);

/* A new context for segments of `words` words and the two masks into *context (owned by
 * the caller; ipBitCountFree). unused1 and unused2 are not read. Returns 0; 118 for a null
 * context address; 1 for a null state or when memory runs out (*context untouched). */
IPErrorCode ipBitCountCreate(IPWState *state, intptr_t unused1, intptr_t unused2,
                             int32_t words, uint32_t firstMask, uint32_t lastMask,
                             BitCountContext **context);

/* Frees *context through allocator set 0 and clears it; a null address or context is
 * accepted. Returns 0. */
IPErrorCode ipBitCountFree(IPWState *state, BitCountContext **context);

/* The set bits of the segment at `segment` as the context describes it into *count. A
 * context whose word count is below 1 counts 0 without reading. Returns 0; 118 for a null
 * context or count, or a null segment with words to read. ipBitCountSegment runs the
 * portable form, ipBitCountSegment2 the 64-bit one; both give the same count. */
IPErrorCode ipBitCountSegment(IPWState *state, const uint32_t *segment,
                              const BitCountContext *context, int64_t *count);
IPErrorCode ipBitCountSegment2(IPWState *state, const uint32_t *segment,
                               const BitCountContext *context, int64_t *count);

/* The row kernels behind them: the set bits of `words` words from `segment`, word 0 under
 * firstMask and word words - 1 under lastMask, into *count; words below 1 count 0 without
 * reading. The portable form sums the byte counts of `table` (null: ipPopCountTable);
 * the 64-bit form reads the words in pairs. Returns 0; 118 for a null count, or a null
 * segment with words to read. */
IPErrorCode ipBitCountRow(IPWState *state, const uint32_t *segment, int32_t words,
                          uint32_t firstMask, uint32_t lastMask, const uint8_t *table,
                          int64_t *count);
IPErrorCode ipBitCountRow64(IPWState *state, const uint32_t *segment, int32_t words,
                            uint32_t firstMask, uint32_t lastMask, int64_t *count);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPBITCOUNT_H */
