/* Resolution conversion by simple ratios: grey rasters of 4 or 8 bits enlarged by 3/2 and
 * by 2 with linear interpolation and reduced by 2 and by 3 with small averaging filters,
 * their row kernels and pair tables, and the doubling of bilevel rasters through a
 * 512-entry table of 3 x 3 templates run over the band interface.
 *
 * Drivers take framed rasters: the framed-area origin, framed width and height (image +
 * 64 each way) and stride; the image begins 32 rows and 4 x depth bytes past the origin.
 * Rows are 32-bit words, first pixel in the most significant bits; logical byte k of a row
 * lies at (row start + k) XOR 3, so rows and strides are multiples of 4 bytes. The drivers
 * do not compare the destination's size with the result: the caller creates it to fit
 * (1:2 gives 2n x 2h, 2:3 gives 3n/2 pixels and 3(h/2) + h mod 2 rows, 2:1 and 3:1 make
 * as many rows as the destination has). Inner routines: nothing is reported; work memory
 * comes from allocator set 0 and is freed before they return. */
#ifndef CONVPIPE_IPRESCONV_H
#define CONVPIPE_IPRESCONV_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Pair tables of the 4-bit expansions ---- */

/* Bytes of the pair table a ratio needs: 0 for depth 8, 1024 otherwise.
 * Returns 0; 2 unless 2 fromRes = toRes or 3 fromRes = 2 toRes, or for a null output. */
IPErrorCode ipResConvTableSize(IPWState *state, int32_t fromRes, int32_t toRes, int32_t depth,
                               int32_t *tableSize);

/* Fill the 256 entries of a pair table (index: a byte of two 4-bit pixels h, l):
 *   A (1:2): h << 12 | ((h + l + 1) >> 1) << 8 | l << 4
 *   B (2:3): h << 8 | ((h + l) >> 1) << 4 | l
 * Return 0 without touching the table for depth 8; 118 for a null table. */
IPErrorCode ipBuildNibblePairTableA(IPWState *state, uint32_t *table, int32_t depth);
IPErrorCode ipBuildNibblePairTableB(IPWState *state, uint32_t *table, int32_t depth);

/* ---- Grey drivers ---- */

/* Enlarge by 2 (1:2) or by 3/2 (2:3). table: the pair table of the ratio for 4-bit
 * rasters, or null (built for the call); not read at depth 8. Pixels right of the
 * destination's width are cleared in every destination row. A one-row source gives two
 * equal destination rows at 1:2.
 * Return 0 (also at once for an empty source); 8 unless both depths are 4 or both 8; 2
 * for a null buffer or a framed size below 64; 1 when the table cannot be allocated (or
 * the state is null). */
IPErrorCode ipResConvExpand1To2(IPWState *state, const void *src, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                                void *dst, int32_t dstFramedWidth, int32_t dstFramedHeight,
                                int32_t dstStride, int32_t dstDepth, const uint32_t *table);
IPErrorCode ipResConvExpand2To3(IPWState *state, const void *src, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                                void *dst, int32_t dstFramedWidth, int32_t dstFramedHeight,
                                int32_t dstStride, int32_t dstDepth, const uint32_t *table);

/* Reduce by 2 (each destination row from the next two source rows) or by 3. Every
 * destination row (dstFramedHeight - 64) is written; the source must have 2 (3) rows for
 * each. Return 0 (also for an empty source); 8 unless both depths are 4 or both 8; 2 for a
 * null buffer or a framed size below 64. */
IPErrorCode ipResConvReduceRows2(IPWState *state, const void *src, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                                 void *dst, int32_t dstFramedWidth, int32_t dstFramedHeight,
                                 int32_t dstStride, int32_t dstDepth);
IPErrorCode ipResConvReduceRows3(IPWState *state, const void *src, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                                 void *dst, int32_t dstFramedWidth, int32_t dstFramedHeight,
                                 int32_t dstStride, int32_t dstDepth);

/* ---- Row kernels (rows at their first image pixel) ---- */

/* 8-bit: 2n and 3n/2 pixels; 4-bit with the pair table of the ratio: 2n pixels, and 3n/2
 * pixels plus, for an odd n, the last pixel halved after them. The rest of the last word
 * written becomes 0. */
void ipExpandRow8By2(IPWState *state, const void *src, int32_t n, void *dst);
void ipExpandRow8By3Over2(IPWState *state, const void *src, int32_t n, void *dst);
void ipExpandRow4By2(IPWState *state, const void *src, int32_t n, void *dst,
                     const uint32_t *table);
void ipExpandRow4By3Over2(IPWState *state, const void *src, int32_t n, void *dst,
                          const uint32_t *table);
/* Write the row one stride below `upper` from `upper` and the row two strides below, over
 * the whole words that cover `width` pixels: 8-bit (a >> 1) + (b >> 1); 4-bit
 * (a + b + 1) >> 1. */
void ipAverageRows8(IPWState *state, void *upper, int32_t stride, int32_t width);
void ipAverageRows4(IPWState *state, void *upper, int32_t stride, int32_t width);
/* One destination row of dstWidth pixels from the 2 (3) source rows from `src`; pixels past
 * dstWidth in the last word written become 0. */
void ipReduceRows2Depth8(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                         void *dst, int32_t dstWidth);
void ipReduceRows3Depth8(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                         void *dst, int32_t dstWidth);
void ipReduceRows2Depth4(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                         void *dst, int32_t dstWidth);
void ipReduceRows3Depth4(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                         void *dst, int32_t dstWidth);

/* ---- Bilevel doubling by 3 x 3 templates ---- */

/* Template table: 512 bytes indexed by the window code (bit 8 the top-left pixel of the
 * 3 x 3 neighbourhood, bit 4 the centre, bit 0 the bottom-right; 1 is black); of each entry
 * bit 3 gives the top-left, 2 the top-right, 1 the bottom-left, 0 the bottom-right output
 * pixel of the source pixel's 2 x 2 block. */
typedef struct DoublingContext DoublingContext;

/* Checks a doubling request and gives the band geometry (source rows per step 1, context
 * rows 2, output rows per step 2, source pixels per word 32, context bits per word 64,
 * output bits per source word 64). Returns 0; 2 for a factor other than 2, a row address
 * that is not a multiple of 4, or a null output; 104 for a stride that is not a multiple
 * of 4. */
IPErrorCode ipResampleBinaryQuery(IPWState *state, const void *srcRow, const void *dstRow,
                                  int32_t factor, int32_t srcStride, int32_t dstStride,
                                  int32_t *srcRowsPerStep, int32_t *contextRows,
                                  int32_t *dstRowsPerStep, int32_t *srcPixelsPerWord,
                                  int32_t *contextBitsPerWord, int32_t *dstBitsPerWord);

/* Makes a context for doubling rows of `width` pixels (owned by the caller; free it with
 * ipResampleBinaryFree). Returns 0; 115 for a factor other than 2; 2 for a window other
 * than 3 x 3 or a negative width; 104 for a stride that is not a multiple of 4; 118 for a
 * null table or slot; 1 for a null state or when memory runs out. */
IPErrorCode ipResampleBinaryCreate(IPWState *state, int32_t factor, int32_t srcStride,
                                   int32_t dstStride, int32_t width, const uint8_t *table,
                                   int32_t windowWidth, int32_t windowHeight,
                                   DoublingContext **slot);

/* Doubles one source row into the destination rows at dstRow and dstRow + dstStride.
 * src points one row above and 32 pixels left of the row's first image pixel; the kernel
 * reads that row, the row itself and the row below, one word left and right of the image.
 * The words past twice the width carry the frame's results. Returns 0. */
IPErrorCode ipResampleBinaryRow(IPWState *state, const void *src, void *dstRow,
                                const DoublingContext *context);

/* Frees the context and clears *slot. Accepts null. Returns 0. */
IPErrorCode ipResampleBinaryFree(IPWState *state, DoublingContext **slot);

/* What ipResampleBinaryBands leaves in the caller's record. */
typedef struct ResampleBandContext {
    DoublingContext *leadContext;   /* leading bands (none with a single band) */
    DoublingContext *middleContext; /* middle bands (none with a single band) */
    DoublingContext *lastContext;   /* the last band; freed before the call returns */
    intptr_t dstRowsPerUnit;        /* 2 */
    intptr_t srcRowsPerUnit;        /* 1 */
    intptr_t layout[6];             /* band widths and row bytes of the source */
    intptr_t bandCount;
    intptr_t splitIndex;
    intptr_t factor;
} ResampleBandContext;

/* Doubles the framed 1-bit raster (origin src, framed size srcFramedWidth x
 * srcFramedHeight, srcStride) into the framed raster at dst (twice the image size) by the
 * template table; windowWidth and windowHeight must be 3.
 * Returns 0; the query's 2 or 104; the context's 115, 2, 118 or 1; 1 when the band records
 * cannot be allocated or the state is null; 118 without a band cache; 2 for a null buffer
 * or a framed size below 64. Everything allocated is freed on every path. */
IPErrorCode ipResampleFramed(IPWState *state, void *dst, int32_t dstStride, const void *src,
                             int32_t srcFramedWidth, int32_t srcFramedHeight, int32_t srcStride,
                             int32_t windowWidth, int32_t windowHeight, const uint8_t *table);

/* The driver under ipResampleFramed on image origins and the image size; `record` (the
 * caller's) receives the band context. Same results, plus 2 for a null record. */
IPErrorCode ipResampleBinaryBands(IPWState *state, void *dstImage, int32_t dstStride,
                                  const void *srcImage, int32_t srcWidth, int32_t srcHeight,
                                  int32_t srcStride, int32_t factor, int32_t windowWidth,
                                  int32_t windowHeight, const uint8_t *table,
                                  ResampleBandContext *record);

#ifdef __cplusplus
}
#endif

#endif
