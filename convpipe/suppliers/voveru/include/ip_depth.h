/* Bit-depth conversion of framed rasters on raw buffers.
 *
 * Every raster has a frame of exactly 32 pixels on every side. A source is given as its
 * framed-area origin, framed width and height (image size + 64 each way) and stride in
 * bytes; a destination, which has the source's image size and its own 32-pixel frame, as
 * origin and stride. The first image pixel lies 32 rows and 32 pixels past the origin.
 * A framed width or height of 64 or less converts nothing and returns 0.
 *
 * Table sets (t0..t3, see ip_convtables.h): a function that takes a set uses it as given
 * when t0 is not null; otherwise it builds a set in four blocks from allocator set 0 and
 * frees them before it returns. Inverted forms give the complement of the plain result.
 *
 * Tail bits (pixels past the image width in the last word of a destination row): "as
 * made" holds what the rule makes of the source's tail pixels (0 for pixels past the
 * source's last word); "cleared" is 0; for the expansions the pixels past the width in
 * the last written word are 0. Nothing is written outside the destination's image rows,
 * and within them only the words holding image pixels.
 *
 * Common results: 0; 1 (IPS_NO_MEMORY) when a table or work area cannot be allocated
 * (including a null state where allocation is needed), with everything freed. The caller
 * guarantees levels within the source's range, Lo <= Hi, map values within the
 * destination's range, and destinations of the source's image size. */
#ifndef CONVPIPE_IP_DEPTH_H
#define CONVPIPE_IP_DEPTH_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Accepts a source depth of 2, 4 or 8 with a destination depth of 1, 2 or 4: tableSize
 * becomes 1024, or 0 for (8, 4). `polarity` does not change the result. Returns 0; 2 for
 * another pair; 118 for a null tableSize. */
IPErrorCode ipDepthPairCheck(IPWState *state, int32_t srcDepth, int32_t dstDepth,
                             int32_t polarity, int32_t *tableSize);

/* Top bit: 1 where p >= 128 (8-bit), >= 8 (4-bit), >= 2 (2-bit); Inv: the complement,
 * tail bits cleared. ipDepth8To2: p >> 6. Tail bits of the plain forms as made. */
IPErrorCode ipThresholdMid8To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                               int32_t srcFramedHeight, int32_t srcStride, void *dst,
                               int32_t dstStride, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                               uint32_t *t3);
IPErrorCode ipThresholdMidInv8To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                  int32_t srcFramedHeight, int32_t srcStride, void *dst,
                                  int32_t dstStride, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                                  uint32_t *t3);
IPErrorCode ipThresholdMid4To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                               int32_t srcFramedHeight, int32_t srcStride, void *dst,
                               int32_t dstStride, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                               uint32_t *t3);
IPErrorCode ipThresholdMidInv4To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                  int32_t srcFramedHeight, int32_t srcStride, void *dst,
                                  int32_t dstStride, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                                  uint32_t *t3);
IPErrorCode ipThresholdMid2To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                               int32_t srcFramedHeight, int32_t srcStride, void *dst,
                               int32_t dstStride, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                               uint32_t *t3);
IPErrorCode ipThresholdMidInv2To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                  int32_t srcFramedHeight, int32_t srcStride, void *dst,
                                  int32_t dstStride, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                                  uint32_t *t3);
IPErrorCode ipDepth8To2(IPWState *state, const void *src, int32_t srcFramedWidth,
                        int32_t srcFramedHeight, int32_t srcStride, void *dst,
                        int32_t dstStride, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                        uint32_t *t3);

/* 4 -> 2: p >> 2, through one 4To2 table (built here when null). Tail as made. */
IPErrorCode ipDepth4To2(IPWState *state, const void *src, int32_t srcFramedWidth,
                        int32_t srcFramedHeight, int32_t srcStride, void *dst,
                        int32_t dstStride, uint32_t *table);

/* Level L: 8-bit 1 where (p >> 1) >= (L >> 1) (so an odd L also passes L - 1); 4-bit 1
 * where p >= L. Inv: the complement, tail cleared; plain: tail as made. */
IPErrorCode ipThresholdAt8To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                              int32_t srcFramedHeight, int32_t srcStride, int32_t level,
                              void *dst, int32_t dstStride, uint32_t *t0, uint32_t *t1,
                              uint32_t *t2, uint32_t *t3);
IPErrorCode ipThresholdAtInv8To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight, int32_t srcStride, int32_t level,
                                 void *dst, int32_t dstStride, uint32_t *t0, uint32_t *t1,
                                 uint32_t *t2, uint32_t *t3);
IPErrorCode ipThresholdAt4To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                              int32_t srcFramedHeight, int32_t srcStride, int32_t level,
                              void *dst, int32_t dstStride, uint32_t *t0, uint32_t *t1,
                              uint32_t *t2, uint32_t *t3);
IPErrorCode ipThresholdAtInv4To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight, int32_t srcStride, int32_t level,
                                 void *dst, int32_t dstStride, uint32_t *t0, uint32_t *t1,
                                 uint32_t *t2, uint32_t *t3);

/* Band: 8-bit 1 where (Lo >> 1) <= (p >> 1) <= (Lo >> 1) + ((Hi - Lo) >> 1), tail as made
 * (Inv: complement, cleared); 4-bit 1 where Lo <= p <= Hi, tail cleared (Inv: p < Lo or
 * p > Hi, cleared). */
IPErrorCode ipThresholdBand8To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t srcStride, int32_t low,
                                int32_t high, void *dst, int32_t dstStride, uint32_t *t0,
                                uint32_t *t1, uint32_t *t2, uint32_t *t3);
IPErrorCode ipThresholdBandInv8To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                   int32_t srcFramedHeight, int32_t srcStride, int32_t low,
                                   int32_t high, void *dst, int32_t dstStride, uint32_t *t0,
                                   uint32_t *t1, uint32_t *t2, uint32_t *t3);
IPErrorCode ipThresholdBand4To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t srcStride, int32_t low,
                                int32_t high, void *dst, int32_t dstStride, uint32_t *t0,
                                uint32_t *t1, uint32_t *t2, uint32_t *t3);
IPErrorCode ipThresholdBandInv4To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                   int32_t srcFramedHeight, int32_t srcStride, int32_t low,
                                   int32_t high, void *dst, int32_t dstStride, uint32_t *t0,
                                   uint32_t *t1, uint32_t *t2, uint32_t *t3);

/* 8-bit against a framed 8-bit map: polarity != 0 gives 1 where (p >> 1) >= (m >> 1),
 * polarity 0 where (p >> 1) < (m >> 1). A map of another framed size is stretched by
 * nearest neighbour (map column floor(x * sx / 65536), sx = floor(mw * 65536 / w), rows
 * likewise). Tail cleared. Also 2 when the map's image is empty. */
IPErrorCode ipThresholdByMap8To1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight, int32_t srcStride, const void *map,
                                 int32_t mapFramedWidth, int32_t mapFramedHeight,
                                 int32_t mapStride, int32_t polarity, void *dst,
                                 int32_t dstStride, uint32_t *t0, uint32_t *t1, uint32_t *t2,
                                 uint32_t *t3);

/* Value maps: map[p] for every pixel (map: 16 entries of 0..15, or 256 bytes); tail
 * cleared. ipMapBytes8 polls the yield callback after each row whose count of rows left
 * (that row included) is a multiple of 1024; a non-zero answer stops it and is returned
 * (rows done stay converted, the tail is not cleared). */
IPErrorCode ipMapNibbles4(IPWState *state, const void *src, int32_t srcFramedWidth,
                          int32_t srcFramedHeight, int32_t srcStride, void *dst,
                          int32_t dstStride, const uint8_t *map);
IPErrorCode ipMapBytes8(IPWState *state, const void *src, int32_t srcFramedWidth,
                        int32_t srcFramedHeight, int32_t srcStride, void *dst,
                        int32_t dstStride, const uint8_t *map);

/* 8 -> 4: p >> 4. Tail as made. No allocation. */
IPErrorCode ipDepth8To4(IPWState *state, const void *src, int32_t srcFramedWidth,
                        int32_t srcFramedHeight, int32_t srcStride, void *dst,
                        int32_t dstStride);

/* 4 -> 8 through a 256-entry table of 16-bit values (entry for byte b: the two 8-bit
 * pixels of its nibbles, first in the high byte); null uses 17 * v. Writes ceil(w / 2)
 * half-words per row; the source's tail nibble of an odd width is expanded as made. */
IPErrorCode ipDepth4To8(IPWState *state, const void *src, int32_t srcFramedWidth,
                        int32_t srcFramedHeight, int32_t srcStride, void *dst,
                        int32_t dstStride, const uint16_t *table);

/* 1 -> 8 and 1 -> 16: polarity 1 maps 0 to all ones and 1 to 0; any other value 1 to all
 * ones and 0 to 0. Levels: 0 -> level0, 1 -> level1. Pixels past the width in the last
 * written word are 0; only words holding image pixels are written. */
IPErrorCode ipDepth1To8(IPWState *state, const void *src, int32_t srcFramedWidth,
                        int32_t srcFramedHeight, int32_t srcStride, void *dst,
                        int32_t dstStride, int32_t polarity);
IPErrorCode ipDepth1To16(IPWState *state, const void *src, int32_t srcFramedWidth,
                         int32_t srcFramedHeight, int32_t srcStride, void *dst,
                         int32_t dstStride, int32_t polarity);
IPErrorCode ipDepth1To8Levels(IPWState *state, const void *src, int32_t srcFramedWidth,
                              int32_t srcFramedHeight, int32_t srcStride, void *dst,
                              int32_t dstStride, uint8_t level0, uint8_t level1);

/* Two framed 1-bit masks of one size into a 4- or 8-bit destination: maskA set -> 0, else
 * maskB set -> level, else 15 or 255; the 2 form gives level2 where both are set. Returns
 * the row kernel's 2 (level above 15 at depth 4) or 8 (depth not 4 or 8) from the first
 * row, nothing written. */
IPErrorCode ipPaintMaskedGray(IPWState *state, const void *maskA, const void *maskB,
                              int32_t srcFramedWidth, int32_t srcFramedHeight,
                              int32_t maskAStride, int32_t maskBStride, int32_t depth,
                              int32_t level, int32_t dstStride, void *dst);
IPErrorCode ipPaintMaskedGray2(IPWState *state, const void *maskA, const void *maskB,
                               int32_t srcFramedWidth, int32_t srcFramedHeight,
                               int32_t maskAStride, int32_t maskBStride, int32_t depth,
                               int32_t level, int32_t level2, int32_t dstStride, void *dst);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IP_DEPTH_H */
