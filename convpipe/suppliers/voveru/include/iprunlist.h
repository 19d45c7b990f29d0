/* Run lists of 1-bit rows, the processor class and the hooks around wide row kernels.
 * Inner routines: they report nothing and return an IPErrorCode. The state is taken
 * first and not used.
 *
 * A 1-bit row is an array of 32-bit words: pixel i is bit 31 - (i mod 32) of word i / 32,
 * 1 a set pixel. A run list is an array of IPRunPair in increasing order, neither touching
 * nor overlapping, given by the address of its first pair and the address past its last. */
#ifndef CONVPIPE_IPRUNLIST_H
#define CONVPIPE_IPRUNLIST_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One run of set pixels: first and last pixel, both included. */
typedef struct IPRunPair {
    int32_t first;
    int32_t last;
} IPRunPair;

/* Paints the runs [runsBegin, runsEnd) into row, a row of `width` pixels, word by word.
 * orMode 0: every word holding a pixel of a run is replaced by the run bits (its other
 * pixels become 0); non-zero: the run bits are ORed in. Words without a run pixel are
 * not touched. Returns 0 (also for an empty list); 2 for a null row with a non-empty list;
 * 15 for a run whose first or last is negative or not below width, or whose first lies
 * past its last (runs after it in the list are already painted, from the last pair back). */
IPErrorCode ipRunsToRow(IPWState *state, uint32_t *row, int32_t width,
                        const IPRunPair *runsBegin, const IPRunPair *runsEnd, int orMode);

/* Collects the runs of set pixels between firstPixel and lastPixel (both included) of
 * row into runs (capacity pairs). Positions count from pixel 0 of the row, plus offset; a
 * run crossing lastPixel ends at lastPixel.
 *   runsEnd  out  address past the last pair written (only on success)
 * Returns 0; 2 for a null row, runs or runsEnd, a capacity below 1, a negative firstPixel,
 * or positions + offset outside 32 bits; 7 when the runs do not fit (the first capacity
 * pairs are written, runsEnd is not). lastPixel below firstPixel gives no runs. */
IPErrorCode ipRowToRuns(IPWState *state, const uint32_t *row, int32_t lastPixel,
                        int32_t firstPixel, IPRunPair *runs, int32_t capacity, int32_t offset,
                        IPRunPair **runsEnd);

/* Writes the processor class: 3 without the alignment-check flag, 4 without CPUID (or its
 * highest leaf 0, or family 4; also every processor that is not x86), 5 family 5,
 * 7 family 6, 8 any other family. Returns 0, or 118 for a null class. */
IPErrorCode ipGetProcessorClass(IPWState *state, int *processorClass);

/* Bracket a routine's wide row kernels. ipMmxEnd empties the MMX register state so that
 * floating-point code may follow. Both return their argument. */
intptr_t ipMmxBegin(intptr_t value);
intptr_t ipMmxEnd(intptr_t value);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPRUNLIST_H */
