/* Grey-mask row kernels: grey rows merged with a 1-bit mask, 8-bit rows selected from two
 * sources by a 1-bit mask, and 8-bit rows blended from two sources by a 4-bit weight per
 * pixel.
 *
 * Rows are 32-bit words with the first pixel in the most significant bits, at a multiple
 * of 4. Masks are given by the address of their first byte and read in logical order
 * (logical byte k at address (mask + k) XOR 3), so they may start at any byte: bit 7 of a
 * 1-bit mask byte is its first pixel, the high nibble of a weight byte its first pixel's
 * weight. A missing first source counts as 255, a missing second as 0.
 *
 * The select and weight families come in a portable form and a 64-bit form (...Mmx),
 * which give the same pixels below the width; a driver takes the 64-bit form when the
 * kernel unit of its rows is 32 (ipkernelunit.h) and brackets it with ipMmxBegin and
 * ipMmxEnd. Both weight forms compute, for a weight w (0-15),
 *   (17 w first + (255 - 17 w) second + 127) / 255
 * so weight 15 gives the first source and 0 the second, flat areas stay flat, and a group
 * of eight pixels all of weight 15 (copied without arithmetic) gives what its pixels
 * would give one by one. Nothing is reported; none of them fails. */
#ifndef CONVPIPE_IPGREYMASK_H
#define CONVPIPE_IPGREYMASK_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Mask merge: grey | NOT m (OR NOT: pixels where the mask is clear become all ones)
 * or grey AND NOT m (AND NOT: pixels where the mask is set become 0), one output word at
 * a time while 4 x (word index) < count (the grey row's length in bytes). m is the mask
 * expanded to the grey depth through the expansion table of ipExpTableBuild2,
 * ipExpTableBuild4 or ipExpTableBuild8 with depth 1 (ipexptable.h): at 2 bits
 * E[byte 2i] << 16 | E[byte 2i + 1] for word i; at 4 bits E[byte i]; at 8 bits words 2k
 * and 2k + 1 take E[high nibble] and E[low nibble] of byte k. The output may be the grey
 * row. Returns the number of bytes written. ---- */
int32_t ipGrayMaskOrNot2(IPWState *state, const void *grey, const void *mask, void *out,
                         int32_t count, const uint16_t *table);
int32_t ipGrayMaskAndNot2(IPWState *state, const void *grey, const void *mask, void *out,
                          int32_t count, const uint16_t *table);
int32_t ipGrayMaskOrNot4(IPWState *state, const void *grey, const void *mask, void *out,
                         int32_t count, const uint32_t *table);
int32_t ipGrayMaskAndNot4(IPWState *state, const void *grey, const void *mask, void *out,
                          int32_t count, const uint32_t *table);
int32_t ipGrayMaskOrNot8(IPWState *state, const void *grey, const void *mask, void *out,
                         int32_t count, const uint32_t *table);
int32_t ipGrayMaskAndNot8(IPWState *state, const void *grey, const void *mask, void *out,
                          int32_t count, const uint32_t *table);

/* ---- Select, 8-bit rows of `width` pixels by a 1-bit mask: Select takes the second
 * source where the bit is set and the first where it is clear; And gives 0 or the first;
 * Or the second or 255; ExpandToBytes 0 or 255. The portable forms take the inverted
 * 8-bit expansion table (ipExpTableBuild8 at depth 1 with every entry inverted: a set bit
 * gives byte 0x00) and write whole words up to pixel width rounded up to 4; the 64-bit
 * forms write whole 32-pixel blocks up to width rounded up to 32, reading the sources as
 * far. ---- */
void ipGrayMaskSelect8(IPWState *state, const void *first, const void *second,
                       const void *mask, void *out, int32_t width, const uint32_t *inverted);
void ipGrayMaskAnd8(IPWState *state, const void *first, const void *mask, void *out,
                    int32_t width, const uint32_t *inverted);
void ipGrayMaskOr8(IPWState *state, const void *second, const void *mask, void *out,
                   int32_t width, const uint32_t *inverted);
void ipMaskExpandToBytes8(IPWState *state, const void *mask, void *out, int32_t width,
                          const uint32_t *inverted);
void ipGrayMaskSelect8Mmx(IPWState *state, const void *first, const void *second, void *out,
                          const void *mask, int32_t width);
void ipGrayMaskAnd8Mmx(IPWState *state, const void *first, void *out, const void *mask,
                       int32_t width);
void ipGrayMaskOr8Mmx(IPWState *state, const void *second, void *out, const void *mask,
                      int32_t width);
void ipMaskExpandToBytes8Mmx(IPWState *state, void *out, const void *mask, int32_t width);

/* ---- Weight, 8-bit rows of `width` pixels by the 4-bit weight mask at `weights`, by the
 * formula above: Blend of both sources, First of the first (second missing), Second of
 * the second (first missing), WeightToGray of none (17 w). Both forms write whole groups
 * of 8 pixels up to width rounded up to 8. ---- */
void ipGrayWeightBlend8(IPWState *state, const void *first, const void *second,
                        const void *weights, void *out, int32_t width);
void ipGrayWeightFirst8(IPWState *state, const void *first, const void *weights, void *out,
                        int32_t width);
void ipGrayWeightSecond8(IPWState *state, const void *second, const void *weights, void *out,
                         int32_t width);
void ipWeightToGray8(IPWState *state, const void *weights, void *out, int32_t width);
void ipGrayWeightBlend8Mmx(IPWState *state, const void *first, const void *second,
                           const void *weights, void *out, int32_t width);
void ipGrayWeightFirst8Mmx(IPWState *state, const void *first, const void *weights, void *out,
                           int32_t width);
void ipGrayWeightSecond8Mmx(IPWState *state, const void *second, const void *weights,
                            void *out, int32_t width);
void ipWeightToGray8Mmx(IPWState *state, const void *weights, void *out, int32_t width);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPGREYMASK_H */
