/* Nearest-neighbour rescaling context: the sampling tables of a rescale from a source
 * geometry to a target size, computed once and applied row by row.
 *
 * Layout of a context (32-bit signed words unless stated):
 *   word 0 target width W, word 1 4 W, word 2 target height H, word 3 4 H,
 *   words 4 and 5 the shift-table bytes (W for depths 2 and 4, else 0),
 *   then W column entries (depths 1 and 8: the source column; 4: the source byte,
 *   column >> 1; 2: column >> 2), H row entries (source row x source stride, a byte
 *   offset), and, for depths 2 and 4, W unsigned shift bytes that bring the sampled pixel
 *   to the low bits of its byte (4: 4 for an even column, 0 for an odd one; 2:
 *   (3 - column mod 4) x 2).
 * Target column i samples source column floor(i x sx / 65536) with
 * sx = floor(source width x 65536 / W); rows likewise. Inner routines: nothing is
 * reported. */
#ifndef CONVPIPE_IPRESCALE_H
#define CONVPIPE_IPRESCALE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a context: 24 + 4 width + 4 height (+ width for depths 2 and 4).
 * Returns 0; 2 for a null size, a width or height below 1, or a size past 2^31 - 1; 8 for a
 * depth other than 1, 2, 4, 8. */
IPErrorCode ipRescaleContextSize(IPWState *state, int32_t depth, int32_t width, int32_t height,
                                 int32_t *size);

/* Fills the context (a 4-byte aligned buffer of contextBytes bytes) for a source of
 * srcWidth x srcHeight pixels, srcStride bytes per row, rescaled to width x height.
 * Returns 0; 2 for a null context, a buffer smaller than ipRescaleContextSize gives, a
 * depth other than 1, 2, 4, 8, a target size below 1, a source size outside 1 to 32767
 * (the steps are 16.16 fixed point in 32 bits), or row offsets past 2^31 - 1. Nothing is
 * written on failure. */
IPErrorCode ipRescaleInit(IPWState *state, int32_t srcWidth, int32_t srcHeight,
                          int32_t srcStride, int32_t depth, int32_t width, int32_t height,
                          int32_t contextBytes, void *context);

#ifdef __cplusplus
}
#endif

#endif
