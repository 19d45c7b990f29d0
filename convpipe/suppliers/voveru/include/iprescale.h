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
 * sx = floor(source width x 65536 / W); rows likewise. The grey interpolating rescale
 * below shares this module. Inner routines: nothing is reported. */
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

/* Target width and height of a filled context. Returns 0; 2 for any null argument. */
IPErrorCode ipRescaleContextGetSize(IPWState *state, const void *context, int32_t *width,
                                    int32_t *height);

/* Writes the destination image (dstFramedWidth - 64 by dstFramedHeight - 64 pixels, from
 * its 32-pixel frame) from the context's entries starting at target column firstColumn and
 * row firstRow. The source is the framed raster the context was made for. Pixels past the
 * destination width in a row's last word become 0; a repeated source row is copied from
 * the previous output row. At depths 2, 4 and 8 the yield callback is polled after every
 * output row.
 * Returns 0; 8 unless both depths are equal and 1, 2, 4 or 8; 2 for a null buffer or
 * context, a window outside the context's target, or context entries that point outside
 * the source; 14 when the yield callback asks to stop (rows written so far stay). */
IPErrorCode ipRescaleApply(IPWState *state, const void *src, int32_t srcFramedWidth,
                           int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                           const void *context, void *dst, int32_t firstColumn,
                           int32_t firstRow, int32_t dstFramedWidth, int32_t dstFramedHeight,
                           int32_t dstStride, int32_t dstDepth);

/* Rescales the whole framed source image to the whole framed destination image through a
 * context allocated from set 0 and freed before it returns.
 * Returns 0; 8 as ipRescaleApply; 1 when the context cannot be allocated; the codes of
 * ipRescaleContextSize, ipRescaleInit and ipRescaleApply. */
IPErrorCode ipRescaleNearest(IPWState *state, const void *src, int32_t srcFramedWidth,
                             int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                             void *dst, int32_t dstFramedWidth, int32_t dstFramedHeight,
                             int32_t dstStride, int32_t dstDepth);

/* ---- Grey interpolating rescale (4 and 8 bits) ----
 * Output column i lies at X = i x columnStep (14 fraction bits, columnStep =
 * floor(srcWidth / width x 16384)), row j at Y = j x rowStep (11 fraction bits). The four
 * source samples around (X >> 14, Y >> 11), bit 0 dropped, are weighted in eighths through
 * the table and group codes of ipBuildEighthWeights. Positions are 64-bit. */

/* Interpolates the whole framed destination image from the framed source. The source's
 * frame pixels right of and below the image (one column, one row) are used as scratch and
 * hold their previous contents again on every return. Pixels past the width in each row's
 * last word become 0. The yield callback is polled after every row at depth 4, after all
 * rows at depth 8, and once more at the end.
 * Returns 0 (also for an empty source or destination); 8 unless both depths are 4 or both
 * 8; 2 for a null buffer or a step past 2^31 - 1; 1 when tables or work rows cannot be
 * allocated; 14 when the yield callback asks to stop. */
IPErrorCode ipRescaleGrayBilinear(IPWState *state, const void *src, int32_t srcFramedWidth,
                                  int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                                  void *dst, int32_t dstFramedWidth, int32_t dstFramedHeight,
                                  int32_t dstStride, int32_t dstDepth);

/* One 8-bit output row of `width` pixels at row position rowPos from source rows srcRow
 * (image column 0 of row rowPos >> 11) and srcRow + srcStride; columns from columnPos
 * (0 for a whole row, as the group codes assume). table, codes: ipBuildEighthWeights for
 * columnStep. Pixels past the width in the last word become 0. */
void ipInterpolateRow8(IPWState *state, const void *srcRow, int32_t srcStride, void *dstRow,
                       int32_t width, int64_t columnPos, int64_t rowPos, int64_t columnStep,
                       const uint16_t *table, const uint8_t *codes);

/* Four rows at rowPos + k x rowStep (k = 0..3), dstStride apart; all four must lie on the
 * same source row pair. Each equals the row ipInterpolateRow8 gives at its position. */
void ipInterpolateRows8x4(IPWState *state, const void *srcRow, int32_t srcStride,
                          void *dstRow, int32_t width, int32_t dstStride, int64_t columnPos,
                          int64_t rowPos, int64_t columnStep, int64_t rowStep,
                          const uint16_t *table, const uint8_t *codes);

/* 8-bit enlargement by factors from 1 to 2 in each direction: every source pixel is kept
 * and interpolated columns and rows (means of their neighbours) are inserted at even
 * intervals until the destination size is reached. Pixels past the width become 0; the
 * yield callback is polled after every source row.
 * Returns 0; 8 unless both depths are 8; 2 for a null buffer, a destination smaller than
 * the source or more than twice its size; 1 when memory runs out; 14 on a stop. */
IPErrorCode ipEnlargeGray8(IPWState *state, const void *src, int32_t srcFramedWidth,
                           int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                           void *dst, int32_t dstFramedWidth, int32_t dstFramedHeight,
                           int32_t dstStride, int32_t dstDepth);

#ifdef __cplusplus
}
#endif

#endif
