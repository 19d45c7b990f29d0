/* Grey arithmetic (wrapper family "intops3", kernels in the shared kernel layer): sample by
 * sample absolute difference, minimum, maximum, sums and differences (clipped or whole
 * word), half-sum, a weighted comparison into a 1-bit raster, equality and the grey range.
 *
 * Operands: byte order 0, frame 32, one channel (pixrIsEqual: 1 or 3). A is the first
 * raster, B the second; a, b their samples at one position. Outputs: one channel, frame 32,
 * colour model 5, no colormap, A's resolution, the smaller of A's and B's width and height
 * (a reused output within 32 of that is accepted and its uncovered frame margins cleared;
 * otherwise 112). The output may be an operand of the right size. The kernels work on whole
 * 32-bit words: the frame samples sharing a row's last word are computed too (0 for clear
 * frames). Every failing step is reported through ipwReportError ("intops3").
 *
 * Common codes: 118 for a null operand or output address; 1000-1004 validation; 113 when
 * the depths differ or (all but pixrAbsDiffGray) the resolutions are more than 1 dpi
 * apart; 112 for an output that cannot be reused; 8 for a depth the kernel lacks; 1. */
#ifndef CONVPIPE_PIXR_GREYARITH_H
#define CONVPIPE_PIXR_GREYARITH_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* *equal = 1 when A and B have the same width, height, depth, stride (in words) and
 * channel count and every image word (the last word of each row whole) is equal, else 0.
 * Resolution, colour model and colormap are not compared. Depths 1, 2, 4, 8. */
IPErrorCode pixrIsEqual(IPWState *state, Pixr *a, Pixr *b, int32_t *equal);

/* |a - b|; depths 1 (exclusive or), 2, 4, 8 (checks accept 10, 12, 16: 8). No resolution
 * check. */
IPErrorCode pixrAbsDiffGray(IPWState *state, Pixr *a, Pixr *b, Pixr **dest);

/* 1-bit: 1 where weightA x a > weightB x b, through a 256-entry table of the smaller weight
 * ratio (entries truncated, so an exact tie may count as greater). A 8-bit, B 8-bit, equal
 * sizes (113). Weights: not both 0 and the smaller below 65536 (else 2). */
IPErrorCode pixrCompareGrayWeighted(IPWState *state, Pixr *a, Pixr *b, uint32_t weightA,
                                    uint32_t weightB, Pixr **dest);

/* min(a, b), max(a, b): depths 2, 4, 8 (checks accept 1, 10, 12, 16: 8). */
IPErrorCode pixrMinGray(IPWState *state, Pixr *a, Pixr *b, Pixr **dest);
IPErrorCode pixrMaxGray(IPWState *state, Pixr *a, Pixr *b, Pixr **dest);
/* min(a + b, 2^depth - 1), max(a - b, 0): depths 4, 8. */
IPErrorCode pixrAddGrayClipped(IPWState *state, Pixr *a, Pixr *b, Pixr **dest);
IPErrorCode pixrSubtractGrayClipped(IPWState *state, Pixr *a, Pixr *b, Pixr **dest);
/* Whole-word A + B, A - B modulo 2^32: a sum past the largest value carries into the
 * sample to its left (a negative difference borrows from it); a word's leftmost carry or
 * borrow is lost. Depths 4, 8. */
IPErrorCode pixrAddGray(IPWState *state, Pixr *a, Pixr *b, Pixr **dest);
IPErrorCode pixrSubtractGray(IPWState *state, Pixr *a, Pixr *b, Pixr **dest);
/* (a >> 1) + (b >> 1): depth 8. */
IPErrorCode pixrAverageGray(IPWState *state, Pixr *a, Pixr *b, Pixr **dest);

/* The smallest and largest image sample of a 4- or 8-bit raster (frame 32, one channel);
 * 15 (255) and 0 for an empty image. 118 for a null raster or result address. */
IPErrorCode pixrGetGrayRange(IPWState *state, Pixr *raster, uint8_t *minimum, uint8_t *maximum);

/* ---- Kernel layer: drivers over framed origins and strides, framed width and height
 * (image + 64); they skip the 32 frame rows and samples themselves and cover
 * ceil(width x depth / 32) words per row. Each returns 0, or 8 for a depth it lacks. ---- */
IPErrorCode ipAbsDiffGray(IPWState *state, const void *a, int32_t aStride, const void *b,
                          int32_t bStride, void *dst, int32_t dstStride, int32_t framedWidth,
                          int32_t framedHeight, int32_t depth);
IPErrorCode ipMinGray(IPWState *state, const void *a, int32_t aStride, const void *b,
                      int32_t bStride, void *dst, int32_t dstStride, int32_t framedWidth,
                      int32_t framedHeight, int32_t depth);
IPErrorCode ipMaxGray(IPWState *state, const void *a, int32_t aStride, const void *b,
                      int32_t bStride, void *dst, int32_t dstStride, int32_t framedWidth,
                      int32_t framedHeight, int32_t depth);
IPErrorCode ipAddGrayClipped(IPWState *state, const void *a, int32_t aStride, const void *b,
                             int32_t bStride, void *dst, int32_t dstStride,
                             int32_t framedWidth, int32_t framedHeight, int32_t depth);
IPErrorCode ipAddGray(IPWState *state, const void *a, int32_t aStride, const void *b,
                      int32_t bStride, void *dst, int32_t dstStride, int32_t framedWidth,
                      int32_t framedHeight, int32_t depth);
IPErrorCode ipSubtractGrayClipped(IPWState *state, const void *a, int32_t aStride,
                                  const void *b, int32_t bStride, void *dst, int32_t dstStride,
                                  int32_t framedWidth, int32_t framedHeight, int32_t depth);
IPErrorCode ipSubtractGray(IPWState *state, const void *a, int32_t aStride, const void *b,
                           int32_t bStride, void *dst, int32_t dstStride, int32_t framedWidth,
                           int32_t framedHeight, int32_t depth);
IPErrorCode ipAverageGray(IPWState *state, const void *a, int32_t aStride, const void *b,
                          int32_t bStride, void *dst, int32_t dstStride, int32_t framedWidth,
                          int32_t framedHeight, int32_t depth);
/* 8-bit only; the weights as pixrCompareGrayWeighted (2 otherwise); the 1-bit output's
 * rows are packed from the image's first pixel, zeros after the last. */
IPErrorCode ipCompareGrayWeighted(IPWState *state, const void *a, int32_t aStride,
                                  const void *b, int32_t bStride, void *dst, int32_t dstStride,
                                  int32_t framedWidth, int32_t framedHeight, uint32_t weightA,
                                  uint32_t weightB);
/* table[v] = floor(v x floor(numerator x 65536 / denominator) / 65536), 32-bit unsigned
 * step. Returns 0; 2 for a zero denominator or a numerator of 65536 or more; 118 for a null
 * table. */
IPErrorCode ipBuildScaleTable(IPWState *state, uint32_t numerator, uint32_t denominator,
                              uint8_t *table);
/* Depths 4 and 8; *minimum from 15 (255), *maximum from 0. */
IPErrorCode ipGrayRange(IPWState *state, const void *framed, int32_t stride,
                        int32_t framedWidth, int32_t framedHeight, int32_t depth,
                        uint8_t *minimum, uint8_t *maximum);

/* Row kernels: `words` 32-bit words of A and B into out (out may be A or B). */
void ipAbsDiffGrayRow2(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipAbsDiffGrayRow4(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipAbsDiffGrayRow8(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipMinGrayRow2(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipMinGrayRow4(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipMinGrayRow8(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipMaxGrayRow2(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipMaxGrayRow4(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipMaxGrayRow8(IPWState *state, const void *a, const void *b, void *out, int32_t words);
void ipAddGrayClippedRow4(IPWState *state, const void *a, const void *b, void *out,
                          int32_t words);
void ipAddGrayClippedRow8(IPWState *state, const void *a, const void *b, void *out,
                          int32_t words);
void ipSubtractGrayClippedRow4(IPWState *state, const void *a, const void *b, void *out,
                               int32_t words);
void ipSubtractGrayClippedRow8(IPWState *state, const void *a, const void *b, void *out,
                               int32_t words);
void ipAverageGrayRow8(IPWState *state, const void *a, const void *b, void *out, int32_t words);
/* One row of whole-word sums or differences over (width + 7) / 8 (depth 4) or
 * (width + 3) / 4 (depth 8) words; the drivers do the same inline. */
void ipAddGrayRow4(IPWState *state, const void *a, const void *b, void *out, int32_t width);
void ipAddGrayRow8(IPWState *state, const void *a, const void *b, void *out, int32_t width);
void ipSubtractGrayRow4(IPWState *state, const void *a, const void *b, void *out, int32_t width);
void ipSubtractGrayRow8(IPWState *state, const void *a, const void *b, void *out, int32_t width);
/* Takes nothing, returns 0. */
int ipGrayOpNop(void);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_GREYARITH_H */
