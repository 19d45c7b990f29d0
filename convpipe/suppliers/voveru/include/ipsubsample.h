/* Subsampling of rasters: decimation of 1-, 4- and 8-bit rasters by 2 to 32 and their
 * two-thirds reduction; bilevel reduction along one axis (or both) by the OR, the AND or
 * the first pixel of every group of 2 to 32; the 64-bit horizontal kernels of the OR and
 * AND reductions.
 *
 * Rows are 32-bit words, first pixel in the most significant bits; every raster has a
 * 32-pixel frame. Framed drivers take each raster's framed origin (its top-left frame
 * pixel), the destination's framed width and height (image + 64 each way) and the strides;
 * the first image pixel lies 32 rows down and 32 pixels (4 x depth bytes) right of the
 * framed origin. Row drivers take the first image pixel and the image size.
 *
 * The raster routines (pixr...) report every failure through ipwReportError and return
 * its code; the inner routines (ip...) report nothing. Tables and scratch rows come from
 * allocator set 0 and are freed before a call returns. */
#ifndef CONVPIPE_IPSUBSAMPLE_H
#define CONVPIPE_IPSUBSAMPLE_H

#include <stddef.h>
#include <stdint.h>

#include "ipband.h"
#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Decimation and two-thirds reduction (any depth) ---- */

/* Reduces `source` (byte order 0, depth 1, 4 or 8, 1 or 3 channels, frame 32) into *dest.
 *   factorCode  2, 4, 8, 16, 32: destination pixel (x, y) is source pixel (n x, n y), the
 *               destination W div n x H div n with both resolutions divided by n;
 *               1 (depths 4 and 8): two thirds, (2W) div 3 x (2H) div 3 with resolutions
 *               (2R) div 3, each output pixel blended from three pixels of its 3 x 3 block
 *               as (2a + b + c) div 4 (4 bits) or a div 2 + b div 4 + c div 4 (8 bits)
 *   dest        in/out  empty: receives a new raster with a cleared frame, owned by the
 *               caller (pixrDestroy); or a raster that fits the result (pixrCheckReuse),
 *               reused. Depth, channel count, colour model and colormap are the source's.
 * Pixels past the width in the last word of a row are 0. Only the computed size is
 * written; a reused raster larger than it has its pixels outside it cleared.
 * Returns 0; 1000-1004 from validating the source or a raster at *dest; 2 for another
 * factor code, code 1 at depth 1, or a reused raster of another channel count; 104 for a
 * stride that is not a multiple of 4; 112 when the raster at *dest does not fit; 1 when
 * memory runs out; 118 for a null dest or a state without band cache. On a failure after
 * the destination was made it is destroyed and *dest emptied; a reused one stays (with
 * what was written into it). */
IPErrorCode pixrSubsample(IPWState *state, Pixr *source, int32_t factorCode, Pixr **dest);

/* What ipSubsampleRun hands its band callback. */
typedef struct IPSubsampleRunRecord {
    int32_t factor;          /* 2 to 32 */
    const uint8_t *table;    /* 1 bit, factors 2 and 4: the pair or the quad reduce table */
    uint32_t lastMask;       /* 1 bit: keeps the last byte's pixels inside the width (low
                                byte); 4 bits, factor 2: the last word's */
} IPSubsampleRunRecord;

/* The row units of a decimation, from ipSubsampleSetup. */
typedef struct IPSubsampleUnits {
    int32_t pixelsPerWord;        /* 32 / depth */
    int32_t srcPixelsPerDstWord;  /* n x 32 / depth */
    int32_t srcBytesPerDstWord;   /* 4 n */
    int32_t srcRowsPerDstRow;     /* n */
} IPSubsampleUnits;

/* Framed drivers of one channel of depth 1, 4 or 8: decimation for factor codes 2 to 32
 * and (4 and 8 bits) the two-thirds reduction for code 1, over the destination's image
 * size given by its framed width and height.
 * Returns 0; 2 for another code (code 1 at depth 1 included), a framed size below 64 or
 * an origin that is not a multiple of 4; 104 for a stride that is not; 1 when the table
 * or the work area cannot be allocated; 118 without band cache. */
IPErrorCode ipSubsampleFramed1(IPWState *state, void *dst, int32_t dstFramedWidth,
                               int32_t dstFramedHeight, int32_t dstStride, const void *src,
                               int32_t srcStride, int32_t factorCode);
IPErrorCode ipSubsampleFramed4(IPWState *state, void *dst, int32_t dstFramedWidth,
                               int32_t dstFramedHeight, int32_t dstStride, const void *src,
                               int32_t srcStride, int32_t factorCode);
IPErrorCode ipSubsampleFramed8(IPWState *state, void *dst, int32_t dstFramedWidth,
                               int32_t dstFramedHeight, int32_t dstStride, const void *src,
                               int32_t srcStride, int32_t factorCode);

/* Decimates width x height destination pixels (first image pixels given) through the
 * band machinery, one callback over the whole image. Same codes as ipSubsampleSetup, 1
 * when the work area cannot be allocated, 118 for a null run record or no band cache. */
IPErrorCode ipSubsampleRun(IPWState *state, void *dst, int32_t width, int32_t height,
                           int32_t dstStride, const void *src, int32_t srcStride,
                           int32_t factor, int32_t depth, IPSubsampleRunRecord *run);

/* Checks a decimation and gives its row units. Returns 0; 2 for a depth other than 1, 4
 * and 8, a factor other than 2, 4, 8, 16 and 32, or an origin that is not a multiple of
 * 4; 104 for a stride that is not; 118 for a null units. */
IPErrorCode ipSubsampleSetup(IPWState *state, const void *src, const void *dst, int32_t depth,
                             int32_t factor, int32_t srcStride, int32_t dstStride,
                             IPSubsampleUnits *units);

/* Band callbacks of ipSubsampleRun: records[0] the source, records[1] the destination
 * (data at the first image pixel, widthBits the pixels per row); userData the run record.
 * Destination row y is source row n y, pixel x source pixel n x. Depth 1 writes
 * ceil(W / 8) bytes a row, the last ANDed with the mask; depth 4 ceil(W / 8) words, pixels
 * past the width 0; depth 8 the whole words and the last pixels byte by byte. 0. */
IPErrorCode ipSubsampleBand1(IPWState *state, BandRecord *records, intptr_t spare,
                             intptr_t bandIndex, void *userData);
IPErrorCode ipSubsampleBand4(IPWState *state, BandRecord *records, intptr_t spare,
                             intptr_t bandIndex, void *userData);
IPErrorCode ipSubsampleBand8(IPWState *state, BandRecord *records, intptr_t spare,
                             intptr_t bandIndex, void *userData);

/* One output row of the two-thirds reduction: `width` pixels at dstRow from the source
 * row holding the output row's corner pixels and the block's middle row, middleStep
 * bytes from it (+ stride for an upper output row, - stride for a lower one). Whole words
 * are written, the last ANDed with lastMask; nothing for width 0. */
void ipReduce3To2Row4(IPWState *state, void *dstRow, int32_t width, const void *cornerRow,
                      intptr_t middleStep, uint32_t lastMask);
void ipReduce3To2Row8(IPWState *state, void *dstRow, int32_t width, const void *cornerRow,
                      intptr_t middleStep, uint32_t lastMask);

/* ---- Bilevel reduction along one axis ---- */

/* Combine codes of the bilevel reductions. */
enum IPSubsampleCombine {
    IP_SUBSAMPLE_OR = 1,    /* set when any pixel of the group is set */
    IP_SUBSAMPLE_AND = 2,   /* set when all are */
    IP_SUBSAMPLE_FIRST = 3  /* the group's first row or pixel */
};

/* Reduces a bilevel `source` (byte order 0, depth 1, one channel, frame 32) by `factor`
 * (2, 4, 8, 16, 32) in height (Vertical: W x H div n, y resolution div n) or in width
 * (Horizontal: W div n x H, x resolution div n), combining each group of rows or pixels
 * by `combine` (IPSubsampleCombine).
 *   dest  in/out  empty: receives a new one-channel raster of colour model 5 with a
 *         cleared frame, owned by the caller (pixrDestroy); or a raster that fits, reused.
 * Only the computed size is written; a reused raster larger than it has its pixels
 * outside it cleared. Horizontal: pixels past the width in the last word are 0.
 * Vertical: they are the combination of the source columns below them, 0 when the
 * source's frame is clear.
 * Returns 0; 1000-1004 from validation; 2 for another factor, or another combine code
 * (found after the destination was made); 112 when the raster at *dest does not fit; 1
 * when memory runs out; 118 for a null dest. On a failure after the destination was made
 * it is destroyed and *dest emptied; a reused one stays. */
IPErrorCode pixrSubsampleBinaryVertical(IPWState *state, Pixr *source, int32_t factor,
                                        int32_t combine, Pixr **dest);
IPErrorCode pixrSubsampleBinaryHorizontal(IPWState *state, Pixr *source, int32_t factor,
                                          int32_t combine, Pixr **dest);

/* Vertical framed drivers over the destination's image size (framed size less 64), with
 * the source's framed origin and stride. Return 0. */
IPErrorCode ipSubsampleVertOrFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                    int32_t dstFramedHeight, int32_t dstStride,
                                    const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsampleVertAndFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                     int32_t dstFramedHeight, int32_t dstStride,
                                     const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsampleVertPickFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                      int32_t dstFramedHeight, int32_t dstStride,
                                      const void *src, int32_t srcStride, int32_t factor);

/* Vertical row drivers: word i of destination row y is the OR (AND) of word i of source
 * rows n y to n y + n - 1; ceil(width / 32) words a row, rows 0 to rows - 1, no mask.
 * Return the words written per row; 0 (nothing written) for another factor or an empty
 * size. */
int32_t ipSubsampleVertOr(IPWState *state, void *dst, int32_t width, int32_t rows,
                          int32_t dstStride, const void *src, int32_t srcStride,
                          int32_t factor);
int32_t ipSubsampleVertAnd(IPWState *state, void *dst, int32_t width, int32_t rows,
                           int32_t dstStride, const void *src, int32_t srcStride,
                           int32_t factor);
/* Copies the first 4 x ceil(width / 32) bytes of every group's first row, the source
 * advancing srcStep bytes per destination row. Returns the bytes copied per row. */
int32_t ipSubsampleVertPick(IPWState *state, void *dst, int32_t width, int32_t rows,
                            int32_t dstStride, const void *src, intptr_t srcStep);

/* Horizontal framed drivers; row drivers over first image pixels. Destination pixel x
 * of row y is the OR, the AND or the first of source pixels n x to n x + n - 1. The unit
 * written is a 16-pixel half word for factor 2 (OR and AND on the portable path, first
 * pixel), a byte for the first pixel by 4 to 32, a 32-bit word for OR and AND by 4 to 32
 * on the portable path and a 64-bit word on the 64-bit path (rows and destination stride
 * aligned to 32 bytes with the wide-kernel option on); pixels past the width in the last
 * unit are 0 and nothing after it is written. Nothing is done for another factor, a width
 * below 1 or no rows.
 * Return 0; 1 when a table or scratch row cannot be allocated. */
IPErrorCode ipSubsampleHorizOrFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                     int32_t dstFramedHeight, int32_t dstStride,
                                     const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsampleHorizAndFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                      int32_t dstFramedHeight, int32_t dstStride,
                                      const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsampleHorizPickFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                       int32_t dstFramedHeight, int32_t dstStride,
                                       const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsampleHorizOr(IPWState *state, void *dst, int32_t width, int32_t rows,
                               int32_t dstStride, const void *src, int32_t srcStride,
                               int32_t factor);
IPErrorCode ipSubsampleHorizAnd(IPWState *state, void *dst, int32_t width, int32_t rows,
                                int32_t dstStride, const void *src, int32_t srcStride,
                                int32_t factor);
IPErrorCode ipSubsampleHorizPick(IPWState *state, void *dst, int32_t width, int32_t rows,
                                 int32_t dstStride, const void *src, int32_t srcStride,
                                 int32_t factor);

/* Two-direction drivers (framed arguments as above): reduce by n both ways with the
 * vertical rule first named and the horizontal rule second (Pick: first row or pixel).
 * PickOr and PickAnd run the horizontal driver over every n-th source row; the others run
 * the vertical driver into a scratch of the destination's framed height in rows of the
 * source stride, then the horizontal one from it.
 * Return 0; 1 for a null state or when a scratch, table or row cannot be allocated. */
IPErrorCode ipSubsample2DPickOrFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                      int32_t dstFramedHeight, int32_t dstStride,
                                      const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsample2DPickAndFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                       int32_t dstFramedHeight, int32_t dstStride,
                                       const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsample2DAndPickFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                       int32_t dstFramedHeight, int32_t dstStride,
                                       const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsample2DOrPickFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                      int32_t dstFramedHeight, int32_t dstStride,
                                      const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsample2DOrAndFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                     int32_t dstFramedHeight, int32_t dstStride,
                                     const void *src, int32_t srcStride, int32_t factor);
IPErrorCode ipSubsample2DAndOrFramed(IPWState *state, void *dst, int32_t dstFramedWidth,
                                     int32_t dstFramedHeight, int32_t dstStride,
                                     const void *src, int32_t srcStride, int32_t factor);

/* ---- 64-bit horizontal kernels ---- */

/* Right-edge masks of 64-bit row words as a register holds them (the row's first 32-bit
 * word in the low half): mask m keeps the first 8 m pixels, mask 0 all 64. */
extern const uint64_t ipRightEdgeMasks64[8];

/* One output row of the OR (AND) of every group of 2, 4 or 8 pixels of a source row, 64
 * output pixels per 64-bit word.
 *   src, dst   first word of the source row and of the output row
 *   srcWidth   S, the pixels to reduce: the factor times the output width W (>= factor)
 *   lastOut    g = 8 ((W - 1) div 64), byte offset of the last output word
 *   firstFeed  the factor times g
 *   lastFeed   8 ((S - 1) div 64), byte offset of the last source word holding a pixel
 *              below S
 * Every output word is written whole; output pixels at or past W are 0 whatever the
 * source holds at or past S. Source words past lastFeed are not read. */
void ipHorizOr2xMM(IPWState *state, const void *src, int32_t srcWidth, void *dst,
                   intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed);
void ipHorizAnd2xMM(IPWState *state, const void *src, int32_t srcWidth, void *dst,
                    intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed);
void ipHorizOr4xMM(IPWState *state, const void *src, int32_t srcWidth, void *dst,
                   intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed);
void ipHorizAnd4xMM(IPWState *state, const void *src, int32_t srcWidth, void *dst,
                    intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed);
void ipHorizOr8xMM(IPWState *state, const void *src, int32_t srcWidth, void *dst,
                   intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed);
void ipHorizAnd8xMM(IPWState *state, const void *src, int32_t srcWidth, void *dst,
                    intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPSUBSAMPLE_H */
