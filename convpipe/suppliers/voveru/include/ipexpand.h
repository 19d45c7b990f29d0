/* Enlarging by replication, bilevel expansion along one axis and masking by an enlarged
 * raster, and grey minimum and maximum halving: the inner routines.
 *
 * Rows are 32-bit words, first pixel in the most significant bits; every raster has a
 * 32-pixel frame. Framed drivers take each raster's framed origin (its top-left frame
 * pixel), framed width and height (image + 64 each way) and stride; the first image pixel
 * lies 32 rows down and 32 pixels (4 x depth bytes) right of the framed origin. Row
 * kernels take the first image pixel of each raster.
 *
 * Tables are the replication tables of ipexptable.h, built per call from allocator set 0
 * and freed before the call returns. Inner routines report nothing. */
#ifndef CONVPIPE_IPEXPAND_H
#define CONVPIPE_IPEXPAND_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Replication by 2, 4, 8, 16 in both directions (depths 1, 2, 4, 8) ---- */

/* Enlarge the image of the source channel (framed width and height its own) factor times
 * into the destination. Return 0; 1 when the table cannot be allocated; 8 for a depth
 * other than 1, 2, 4, 8. */
IPErrorCode ipExpandDriver2(IPWState *state, void *dst, int32_t dstStride, const void *src,
                            int32_t srcFramedWidth, int32_t srcFramedHeight, int32_t depth,
                            int32_t srcStride);
IPErrorCode ipExpandDriver4(IPWState *state, void *dst, int32_t dstStride, const void *src,
                            int32_t srcFramedWidth, int32_t srcFramedHeight, int32_t depth,
                            int32_t srcStride);
IPErrorCode ipExpandDriver8(IPWState *state, void *dst, int32_t dstStride, const void *src,
                            int32_t srcFramedWidth, int32_t srcFramedHeight, int32_t depth,
                            int32_t srcStride);
IPErrorCode ipExpandDriver16(IPWState *state, void *dst, int32_t dstStride, const void *src,
                             int32_t srcFramedWidth, int32_t srcFramedHeight, int32_t depth,
                             int32_t srcStride);

/* Row kernels: for each of `rows` source rows of `bits` bits, the ceil(factor x bits / 32)
 * output words, each stored (the And forms: ANDed) into factor consecutive destination
 * rows. The last word's pixels past the expanded width come from the source's pixels past
 * its width. table is the factor's table (uint16_t entries for factor 2). */
void ipExpandRowsBy2(IPWState *state, const void *src, int32_t srcStride, void *dst,
                     int32_t dstStride, int32_t bits, int32_t rows, const void *table);
void ipExpandRowsBy4(IPWState *state, const void *src, int32_t srcStride, void *dst,
                     int32_t dstStride, int32_t bits, int32_t rows, const void *table);
void ipExpandRowsBy8(IPWState *state, const void *src, int32_t srcStride, void *dst,
                     int32_t dstStride, int32_t bits, int32_t rows, const void *table);
void ipExpandRowsBy16(IPWState *state, const void *src, int32_t srcStride, void *dst,
                      int32_t dstStride, int32_t bits, int32_t rows, const void *table);
void ipExpandRowsBy2And(IPWState *state, const void *src, int32_t srcStride, void *dst,
                        int32_t dstStride, int32_t bits, int32_t rows, const void *table);
void ipExpandRowsBy4And(IPWState *state, const void *src, int32_t srcStride, void *dst,
                        int32_t dstStride, int32_t bits, int32_t rows, const void *table);
void ipExpandRowsBy8And(IPWState *state, const void *src, int32_t srcStride, void *dst,
                        int32_t dstStride, int32_t bits, int32_t rows, const void *table);

/* ---- Bilevel expansion along one axis and masking (depth 1) ---- */

/* Copies each source row into factor consecutive destination rows. 2 for a factor other
 * than 2, 4, 8, 16. */
IPErrorCode ipExpandRowsVertical(IPWState *state, void *dst, int32_t dstStride,
                                 const void *src, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight, int32_t srcStride, int32_t factor);
/* Repeats each source pixel factor times across, one output row per source row. 2 for a
 * factor other than 2, 4, 8, 16; 1 when the table cannot be allocated. */
IPErrorCode ipExpandBinaryHorizontalDriver(IPWState *state, void *dst, int32_t dstStride,
                                           const void *src, int32_t srcFramedWidth,
                                           int32_t srcFramedHeight, int32_t srcStride,
                                           int32_t factor);
/* Row kernels of the horizontal expansion: `width` source pixels of each of `rows` rows. */
void ipExpandBitsRow2(IPWState *state, const void *src, int32_t srcStride, void *dst,
                      int32_t dstStride, int32_t width, int32_t rows, const void *table);
void ipExpandBitsRow4(IPWState *state, const void *src, int32_t srcStride, void *dst,
                      int32_t dstStride, int32_t width, int32_t rows, const void *table);
void ipExpandBitsRow8(IPWState *state, const void *src, int32_t srcStride, void *dst,
                      int32_t dstStride, int32_t width, int32_t rows, const void *table);
void ipExpandBitsRow16(IPWState *state, const void *src, int32_t srcStride, void *dst,
                       int32_t dstStride, int32_t width, int32_t rows, const void *table);
/* ANDs the source, enlarged factor times both ways, into the destination: factor x width
 * pixels rounded up to whole words, factor x height rows. 1 when the table cannot be
 * allocated. */
IPErrorCode ipExpandAndMask2(IPWState *state, void *dst, int32_t dstStride, const void *src,
                             int32_t srcFramedWidth, int32_t srcFramedHeight,
                             int32_t srcStride);
IPErrorCode ipExpandAndMask4(IPWState *state, void *dst, int32_t dstStride, const void *src,
                             int32_t srcFramedWidth, int32_t srcFramedHeight,
                             int32_t srcStride);
IPErrorCode ipExpandAndMask8(IPWState *state, void *dst, int32_t dstStride, const void *src,
                             int32_t srcFramedWidth, int32_t srcFramedHeight,
                             int32_t srcStride);

/* ---- Grey minimum and maximum halving (depths 4 and 8) ---- */

/* One output row per two source rows, for every destination row: output pixel k is the
 * minimum (maximum) of pixels 2k and 2k + 1 of source rows 2r and 2r + 1. Pixels of the
 * last output word past the width are 0. Return 0. */
IPErrorCode ipReduceMin8(IPWState *state, void *dst, int32_t dstFramedWidth,
                         int32_t dstFramedHeight, int32_t dstStride, const void *src,
                         int32_t srcStride);
IPErrorCode ipReduceMax8(IPWState *state, void *dst, int32_t dstFramedWidth,
                         int32_t dstFramedHeight, int32_t dstStride, const void *src,
                         int32_t srcStride);
IPErrorCode ipReduceMin4(IPWState *state, void *dst, int32_t dstFramedWidth,
                         int32_t dstFramedHeight, int32_t dstStride, const void *src,
                         int32_t srcStride);
IPErrorCode ipReduceMax4(IPWState *state, void *dst, int32_t dstFramedWidth,
                         int32_t dstFramedHeight, int32_t dstStride, const void *src,
                         int32_t srcStride);
/* One output row of `width` pixels from the source row at src and the one below it. */
void ipReduceRowMin8(IPWState *state, void *dst, int32_t width, const void *src,
                     int32_t srcStride);
void ipReduceRowMax8(IPWState *state, void *dst, int32_t width, const void *src,
                     int32_t srcStride);
void ipReduceRowMin4(IPWState *state, void *dst, int32_t width, const void *src,
                     int32_t srcStride);
void ipReduceRowMax4(IPWState *state, void *dst, int32_t width, const void *src,
                     int32_t srcStride);

#ifdef __cplusplus
}
#endif

#endif
