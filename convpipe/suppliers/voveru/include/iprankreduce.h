/* Rank-order reduction of 1-bit rows by 2, 4, 8 and 16: the row kernels, the row drivers
 * and the framed drivers under the pixrReduceRank wrappers (pixr_pageops.h).
 *
 * Rows are 32-bit words, 32 pixels to a word, the first pixel in the most significant bit;
 * 1 is a set pixel. One level makes an output pixel of each 2 x 2 block, set when at least
 * t of its four pixels are set (t = 1 any, 4 all; any value other than 1, 2 and 3 acts as
 * 4). Columns and rows that do not fill a whole block never reach the output.
 *
 * Kernels make one output row from F source rows (F the factor) and take byte offsets from
 * the row origins, with W the output width: lastOut = 4 * ((W - 1) / 32), firstFeed =
 * F * lastOut, lastFeed = 4 * ((F * W - 1) / 32). They write exactly the output words 0 to
 * lastOut and read no source word past lastFeed; the pixels past W in the last word follow
 * the source pixels past the width until the driver clears them. The tables are the
 * unshifted (fourth) tables of ipBuildMidTables2, 4 and 8 (ip_convtables.h). None fails. */
#ifndef CONVPIPE_IPRANKREDUCE_H
#define CONVPIPE_IPRANKREDUCE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Factor 2: at least 1, 2, 3 or all 4 of each block's pixels set; table from Mid2. */
void ipRankRow2xAny(IPWState *state, const void *src, int32_t srcStride, void *out,
                    intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                    const uint32_t *table);
void ipRankRow2xTwo(IPWState *state, const void *src, int32_t srcStride, void *out,
                    intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                    const uint32_t *table);
void ipRankRow2xThree(IPWState *state, const void *src, int32_t srcStride, void *out,
                      intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                      const uint32_t *table);
void ipRankRow2xAll(IPWState *state, const void *src, int32_t srcStride, void *out,
                    intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                    const uint32_t *table);

/* Factor 4: any or all of each 4 x 4 block; table from Mid4. */
void ipRankRow4xAny(IPWState *state, const void *src, int32_t srcStride, void *out,
                    intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                    const uint32_t *table);
void ipRankRow4xAll(IPWState *state, const void *src, int32_t srcStride, void *out,
                    intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                    const uint32_t *table);

/* Column functions: from the word at `word` in the first of 8 (16) rows `stride` bytes
 * apart, the any or all of each 8 x 8 block at bits 31, 23, 15, 7 (of each 16 x 16 block
 * at bits 31 and 30), other bits 0. */
typedef uint32_t (*IPRankColumn)(IPWState *state, const void *word, int32_t stride);
uint32_t ipRankCol8Any(IPWState *state, const void *word, int32_t stride);
uint32_t ipRankCol8All(IPWState *state, const void *word, int32_t stride);
uint32_t ipRankCol16Any(IPWState *state, const void *word, int32_t stride);
uint32_t ipRankCol16All(IPWState *state, const void *word, int32_t stride);

/* Factor 8 (table from Mid8) and 16 (no table), the rule given by the column function. */
void ipRankRow8x(IPWState *state, const void *src, int32_t srcStride, void *out,
                 intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                 const uint32_t *table, IPRankColumn column);
void ipRankRow16x(IPWState *state, const void *src, int32_t srcStride, void *out,
                  intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                  IPRankColumn column);

/* 64-bit kernels by 2 (every rank), 4 and 8 (any and all): one output row from F source
 * rows (F the factor), 64 output pixels per 64-bit word, a 64-bit word at a byte offset
 * being the two 32-bit words there. With W the output width:
 *   srcWidth   S = F * W, the pixels to reduce
 *   lastOut    8 * ((W - 1) / 64), byte offset of the row's last 64-bit output word
 *   firstFeed  F * lastOut
 *   lastFeed   8 * ((S - 1) / 64), byte offset of the last 64-bit source word
 *   unused     not read
 * Every output word from 0 to lastOut is written whole: the same pixels as the portable
 * kernels up to the output's last 32-bit word, and 0 past it; the pixels past W within
 * that word follow the source past S until the driver clears them. No source word past
 * lastFeed is read. The rows and the stride must allow 8-byte reads and writes at those
 * offsets (the drivers use them on rows aligned to the wide kernel unit). */
void ipRankRow2xAnyMM(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                      void *out, intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                      intptr_t unused);
void ipRankRow2xTwoMM(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                      void *out, intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                      intptr_t unused);
void ipRankRow2xThreeMM(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                        void *out, intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                        intptr_t unused);
void ipRankRow2xAllMM(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                      void *out, intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                      intptr_t unused);
void ipRankRow4xAnyMM(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                      void *out, intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                      intptr_t unused);
void ipRankRow4xAllMM(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                      void *out, intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                      intptr_t unused);
void ipRankRow8xAnyMM(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                      void *out, intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                      intptr_t unused);
void ipRankRow8xAllMM(IPWState *state, const void *src, int32_t srcWidth, int32_t srcStride,
                      void *out, intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                      intptr_t unused);

/* Row drivers: out (W x H, stride outStride) from the first factor x W columns of the first
 * factor x H rows of src (srcWidth x srcHeight, which need not be multiples of the factor);
 * addresses are those of the first image pixel. Thresholds t1 (first level) to t4. All
 * equal and 1 or 4 run one pass with the factor's kernel; otherwise the levels run in two
 * passes through a scratch raster of the state's general allocator (by 8: 4 then 2; by
 * 16: 4 then 4). A pass by 2, 4 or 8 whose rows and strides are aligned to the wide kernel
 * unit (ipkernelunit.h) runs the 64-bit kernels, any other the portable ones (by 16
 * always), with the same image pixels. The bits past W in the last word of every output
 * row are cleared.
 * Returns 0 (at once for W or H below 1); 1 when a pass needs the allocator (the tables of
 * a portable pass, a scratch raster) and there is none or an allocation fails. Nothing is
 * reported. */
IPErrorCode ipReduceRank2x(IPWState *state, void *out, int32_t outWidth, int32_t outHeight,
                           int32_t outStride, const void *src, int32_t srcWidth,
                           int32_t srcStride, int32_t t);
IPErrorCode ipReduceRank4x(IPWState *state, void *out, int32_t outWidth, int32_t outHeight,
                           int32_t outStride, const void *src, int32_t srcWidth,
                           int32_t srcHeight, int32_t srcStride, int32_t t1, int32_t t2);
IPErrorCode ipReduceRank8x(IPWState *state, void *out, int32_t outWidth, int32_t outHeight,
                           int32_t outStride, const void *src, int32_t srcWidth,
                           int32_t srcHeight, int32_t srcStride, int32_t t1, int32_t t2,
                           int32_t t3);
IPErrorCode ipReduceRank16x(IPWState *state, void *out, int32_t outWidth, int32_t outHeight,
                            int32_t outStride, const void *src, int32_t srcWidth,
                            int32_t srcHeight, int32_t srcStride, int32_t t1, int32_t t2,
                            int32_t t3, int32_t t4);

/* Framed drivers: origins, framed sizes and strides as the raster getters give them for
 * rasters with a 32-pixel frame; each runs the row driver of its level count on the image
 * pixels (the source width of ipReduceRankFramed1 is twice the output's). The row
 * driver's result. */
IPErrorCode ipReduceRankFramed1(IPWState *state, void *outOrigin, int32_t outFramedWidth,
                                int32_t outFramedHeight, int32_t outStride,
                                const void *srcOrigin, int32_t srcStride, int32_t t1);
IPErrorCode ipReduceRankFramed2(IPWState *state, void *outOrigin, int32_t outFramedWidth,
                                int32_t outFramedHeight, int32_t outStride,
                                const void *srcOrigin, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t srcStride, int32_t t1,
                                int32_t t2);
IPErrorCode ipReduceRankFramed3(IPWState *state, void *outOrigin, int32_t outFramedWidth,
                                int32_t outFramedHeight, int32_t outStride,
                                const void *srcOrigin, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t srcStride, int32_t t1,
                                int32_t t2, int32_t t3);
IPErrorCode ipReduceRankFramed4(IPWState *state, void *outOrigin, int32_t outFramedWidth,
                                int32_t outFramedHeight, int32_t outStride,
                                const void *srcOrigin, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t srcStride, int32_t t1,
                                int32_t t2, int32_t t3, int32_t t4);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPRANKREDUCE_H */
