/* Threshold-by-map row kernels: two 8-bit grey rows compared pixel by pixel, one of them
 * through a 256-entry map, the outcomes packed into a 1-bit row.
 *
 * Rows A and B are 32-bit words with the first pixel in the most significant byte, at a
 * multiple of 4; the output row is 32 pixels a word, first pixel in the most significant
 * bit. Every output word up to the one holding pixel width - 1 is written, its bits after
 * the last pixel 0; a width of 0 or less writes nothing. Comparisons are unsigned. Nothing
 * is reported. */
#ifndef CONVPIPE_IPTHRESHMAP_H
#define CONVPIPE_IPTHRESHMAP_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit x is 1 when B[x] < map[A[x]]. */
void ipThresholdRowByMap(IPWState *state, const void *rowA, const void *rowB, void *out,
                         const uint8_t *map, int32_t width);

/* Bit x is 1 when map[B[x]] < A[x]. */
void ipThresholdRowByMapSwapped(IPWState *state, const void *rowA, const void *rowB,
                                void *out, const uint8_t *map, int32_t width);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPTHRESHMAP_H */
