/* Seed-fill passes over 1-bit rasters: a seed grows inside a mask along rows, columns or
 * both. Inner routines: they report nothing and return an IPErrorCode.
 *
 * Rows are 32-bit words, first pixel in the most significant bit. The drivers take framed
 * origins (the image starts 32 rows and one word in) and the output's framed size; the
 * row kernels take the address of a row's first image word and its word count, and read
 * one word before and one after it (the frame). They rely on clear frames: a set frame
 * bit of the output seeds the pixels beside it, one of the mask lets the fill run into
 * the frame. Pixels after the width in the last word belong to the frame. */
#ifndef CONVPIPE_IPSEEDFILL_H
#define CONVPIPE_IPSEEDFILL_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One pass of the reconstruction of the seed inside the mask: a down sweep (rows top to
 * bottom, each row's mask runs that hold a seed set, a seed being a set pixel or a mask
 * pixel whose neighbour in the row above is set: above, or also above-left or above-right
 * for ipSeedFill8) and an up sweep (the same from the bottom).
 *   out, seed, mask  in/out, in, in  framed origins; seed may be out (then not copied)
 *   outStride, seedStride, maskStride  in  bytes between rows
 *   framedWidth, framedHeight  in  the output's framed size (image + 64 each way)
 *   firstPass  in  non-zero: copy the seed into the output and AND the mask in first
 *   changed    out the number of output words the sweeps changed (0: the pass changed
 *                  nothing, so the reconstruction is complete)
 * Returns 0; 2 for a null raster or changed, a framed size below 64 or a stride smaller
 * than a framed row. */
IPErrorCode ipSeedFill8(IPWState *state, uint32_t *out, const uint32_t *seed,
                        const uint32_t *mask, int32_t outStride, int32_t seedStride,
                        int32_t maskStride, int32_t framedWidth, int32_t framedHeight,
                        int32_t firstPass, int32_t *changed);
IPErrorCode ipSeedFill4(IPWState *state, uint32_t *out, const uint32_t *seed,
                        const uint32_t *mask, int32_t outStride, int32_t seedStride,
                        int32_t maskStride, int32_t framedWidth, int32_t framedHeight,
                        int32_t firstPass, int32_t *changed);

/* One sweep along the rows (1: every seed pixel spreads to the right end of its mask run,
 * 2: to the left end, 3: the whole run) or along the columns (1: downward, 2: upward, 3:
 * downward then upward), after copying the seed (unless it is the output) and ANDing the
 * mask in. Another direction leaves the output seed AND mask. Arguments and codes as
 * ipSeedFill8. */
IPErrorCode ipSeedFillHorizontal(IPWState *state, uint32_t *out, const uint32_t *seed,
                                 const uint32_t *mask, int32_t outStride, int32_t seedStride,
                                 int32_t maskStride, int32_t framedWidth, int32_t framedHeight,
                                 int32_t direction);
IPErrorCode ipSeedFillVertical(IPWState *state, uint32_t *out, const uint32_t *seed,
                               const uint32_t *mask, int32_t outStride, int32_t seedStride,
                               int32_t maskStride, int32_t framedWidth, int32_t framedHeight,
                               int32_t direction);

/* One row of a sweep: the mask runs of the row that hold a seed become set; a seed is a
 * set mask pixel of the row, or one whose neighbour in the previous row of the sweep
 * (which lies `stride` bytes before the row: positive going down, negative going up) is
 * set. Returns the number of words changed. */
int32_t ipSeedFillRow8(IPWState *state, uint32_t *row, int32_t stride, const uint32_t *mask,
                       int32_t words);
int32_t ipSeedFillRow4(IPWState *state, uint32_t *row, int32_t stride, const uint32_t *mask,
                       int32_t words);

/* One row alone, after row AND mask: every set pixel spreads over its whole mask run
 * (Both), to its run's left end (Left) or to its right end (Right). */
void ipSeedFillRowBoth(IPWState *state, uint32_t *row, const uint32_t *mask, int32_t words);
void ipSeedFillRowLeft(IPWState *state, uint32_t *row, const uint32_t *mask, int32_t words);
void ipSeedFillRowRight(IPWState *state, uint32_t *row, const uint32_t *mask, int32_t words);

/* row := (row OR the previous row, `stride` bytes before) AND mask, word by word. */
void ipSeedFillRowVertical(IPWState *state, uint32_t *row, int32_t stride, const uint32_t *mask,
                           int32_t words);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPSEEDFILL_H */
