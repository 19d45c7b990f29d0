/* Row kernels of the depth conversions: grey to 1 bit by thresholds, depth reduction by
 * truncation, byte maps, and grey levels painted through two 1-bit masks.
 *
 * Rows are 32-bit words, first pixel in the most significant bits; row addresses are
 * those of the first image pixel. The threshold and reduction kernels take three byte
 * offsets from the row origins, with d = width - 1 (divisions truncate):
 *   lastOut    offset of the output word holding pixel d
 *   firstFeed  offset of the first source word feeding that output word
 *   lastFeed   offset of the source word holding pixel d
 *                     lastOut      firstFeed     lastFeed
 *   8 -> 1            d / 32 * 4   d / 32 * 32   d / 4 * 4
 *   4 -> 1            d / 32 * 4   d / 32 * 16   d / 8 * 4
 *   2 -> 1            d / 32 * 4   d / 32 * 8    d / 16 * 4
 *   8 -> 4            d / 8 * 4    d / 8 * 8     d / 4 * 4
 *   8 -> 2            d / 16 * 4   d / 16 * 16   d / 4 * 4
 *   4 -> 2            d / 16 * 4   d / 16 * 8    d / 8 * 4
 * Each output word is built from its group of source words, walking the row from the last
 * group to the first; every output word up to lastOut is written whole. Source words past
 * lastFeed are not read; their pixels come out as a zero collection bit (0 with the plain
 * tables, 1 with the inverted ones, which the drivers then clear). The tables are those
 * of ip_convtables.h. None of these kernels fails; they return nothing. */
#ifndef CONVPIPE_IP_ROWKERNELS_H
#define CONVPIPE_IP_ROWKERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result bit (plain tables): s >= 128 (8-bit), s >= 8 (4-bit), s >= 2 (2-bit). Read t3. */
void ipThresholdRow8Msb(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                        intptr_t firstFeed, intptr_t lastFeed, const uint32_t *t0,
                        const uint32_t *t1, const uint32_t *t2, const uint32_t *t3);
void ipThresholdRow4Msb(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                        intptr_t firstFeed, intptr_t lastFeed, const uint32_t *t0,
                        const uint32_t *t1, const uint32_t *t2, const uint32_t *t3);
void ipThresholdRow2Msb(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                        intptr_t firstFeed, intptr_t lastFeed, const uint32_t *t0,
                        const uint32_t *t1, const uint32_t *t2, const uint32_t *t3);
/* 8-bit level: half = T >> 1 in every byte; result (s >> 1) >= (T >> 1). Reads t3. */
void ipThresholdRow8(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                     intptr_t firstFeed, intptr_t lastFeed, const uint32_t *t0,
                     const uint32_t *t1, const uint32_t *t2, const uint32_t *t3,
                     uint32_t half);
/* 4-bit level: half = T >> 1 and low = T & 1 in every nibble; result s >= T. Reads t3. */
void ipThresholdRow4(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                     intptr_t firstFeed, intptr_t lastFeed, const uint32_t *t0,
                     const uint32_t *t1, const uint32_t *t2, const uint32_t *t3,
                     uint32_t half, uint32_t low);
/* 8-bit band: low = Lo >> 1 and span = 0x80 | ((Hi - Lo) >> 1) in every byte; result
 * (Lo >> 1) <= (s >> 1) <= (Lo >> 1) + ((Hi - Lo) >> 1). Reads t3. */
void ipThresholdBandRow8(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                         intptr_t firstFeed, intptr_t lastFeed, const uint32_t *t0,
                         const uint32_t *t1, const uint32_t *t2, const uint32_t *t3,
                         uint32_t low, uint32_t span);
/* 4-bit band: span = 8 | ((Hi - Lo) >> 1) and low = Lo >> 1 in every nibble, code =
 * ((Hi - Lo) & 1) * 2 + (Lo & 1); result Lo <= s <= Hi. Reads all four tables. */
void ipThresholdBandRow4(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                         intptr_t firstFeed, intptr_t lastFeed, const uint32_t *t0,
                         const uint32_t *t1, const uint32_t *t2, const uint32_t *t3,
                         uint32_t span, uint32_t low, int32_t code);
/* 8-bit against a threshold row m of the same layout: (s >> 1) >= (m >> 1). Reads all
 * four tables. */
void ipThresholdRow8ByMapRow(IPWState *state, const void *src, const void *map, void *dst,
                             intptr_t lastOut, intptr_t firstFeed, intptr_t lastFeed,
                             const uint32_t *t0, const uint32_t *t1, const uint32_t *t2,
                             const uint32_t *t3);

/* 8 -> 4: the top four bits of every sample. */
void ipDepthRow8To4(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                    intptr_t firstFeed, intptr_t lastFeed);
/* 8 -> 2: the top two bits of every sample, through the 8To2 set (reads t3). */
void ipDepthRow8To2(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                    intptr_t firstFeed, intptr_t lastFeed, const uint32_t *t0,
                    const uint32_t *t1, const uint32_t *t2, const uint32_t *t3);
/* 4 -> 2: the top two bits of every sample, through the 4To2 table. */
void ipDepthPackRow(IPWState *state, const void *src, void *dst, intptr_t lastOut,
                    intptr_t firstFeed, intptr_t lastFeed, const uint32_t *table);
/* Replaces every byte of `words` words by table[byte]; dst may be src. */
void ipLookupBytesRow(IPWState *state, const void *src, void *dst, intptr_t words,
                      const uint8_t *table);

/* Paints one 4- or 8-bit row from two 1-bit mask rows: mask A set gives 0, else mask B set
 * gives `level`, else white (15 or 255). Writes ceil(width * depth / 32) words; pixels past
 * the width in the last one are 0. Returns 0; 2 for a level above 15 at depth 4; 8 for a
 * depth other than 4 or 8 (nothing written). width <= 0 writes nothing. */
IPErrorCode ipPaintMaskedGrayRow(IPWState *state, const void *maskA, const void *maskB,
                                 int32_t width, int32_t depth, uint8_t level, void *dst);
/* As ipPaintMaskedGrayRow; both masks set give level2. 2 also for level2 above 15 at
 * depth 4. */
IPErrorCode ipPaintMaskedGray2Row(IPWState *state, const void *maskA, const void *maskB,
                                  int32_t width, int32_t depth, uint8_t level,
                                  uint8_t level2, void *dst);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IP_ROWKERNELS_H */
