/* Grey propagation: the unknown pixels of an 8-bit grey raster take the value of the
 * nearest known pixel by city-block distance, and grey values are lowered by a weight
 * map. Inner routines: they report nothing and return an IPErrorCode.
 *
 * Rasters are word-packed: in an 8-bit raster pixel x of a row is byte x XOR 3 of the row
 * (the first pixel of each 32-bit word in its most significant byte); in a 16-bit map
 * entry x is the 16-bit half at byte (2x) XOR 2 of the row. */
#ifndef CONVPIPE_IPGREYPROP_H
#define CONVPIPE_IPGREYPROP_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Spreads the known grey values into the unknown pixels.
 *   grey       in/out  framed base of the 8-bit grey raster: the image starts 32 rows
 *                      and 32 bytes in; greyStride bytes between rows (a multiple of 4)
 *   width, height in   image size in pixels
 *   greyDepth  in      must be 8
 *   map        in/out  framed base of the distance map of mapDepth 8 or 16 bits per
 *                      entry: 0 marks a known pixel (a seed), a larger value is an upper
 *                      bound of the distance (callers start unknown pixels at the depth's
 *                      largest value). The image starts 32 rows and 32 entries in.
 * Afterwards every map entry D[p] is min over q of D0[q] + |px - qx| + |py - qy| (D0 the
 * map as given) and every grey pixel whose entry fell holds the value of the pixel it was
 * reached from; among equally near seeds the order of the two passes decides. Only
 * pixels of the width x height image are read as neighbours or changed.
 * Returns 0 (also for an empty image); 2 when mapDepth is not 8 or 16, for a null buffer
 * with a non-empty image, a negative size, or a stride not a multiple of 4 or too small
 * for the framed row; 6 when greyDepth is not 8. Nothing is changed on a failure. */
IPErrorCode ipGreyPropagate(IPWState *state, uint8_t *grey, int32_t width, int32_t height,
                            int32_t greyStride, int32_t greyDepth, void *map,
                            int32_t mapStride, int32_t mapDepth);

/* The same passes over three 8-bit channels that share one map: every channel of a
 * pixel takes the values of the pixel it was reached from. Arguments, results and codes
 * as ipGreyPropagate (each channel a framed base, all of greyStride). */
IPErrorCode ipGreyPropagate3(IPWState *state, uint8_t *grey0, uint8_t *grey1, uint8_t *grey2,
                             int32_t width, int32_t height, int32_t greyStride,
                             int32_t greyDepth, void *map, int32_t mapStride, int32_t mapDepth);

/* One pass of ipGreyPropagate3 (Forward: top to bottom, from the left and upper
 * neighbours; Backward: bottom to top, from the right and lower ones) with an 8-bit (x8)
 * or 16-bit (x16) map. The channels and the map are given by their image origins (the
 * first image pixel, word-aligned); rows are greyStride and mapStride bytes apart. No
 * check is made; width or height below 1 does nothing. Returns 0. */
IPErrorCode ipGreyPropForward3x8(IPWState *state, uint8_t *grey0, uint8_t *grey1,
                                 uint8_t *grey2, int32_t width, int32_t height,
                                 int32_t greyStride, uint8_t *map, int32_t mapStride);
IPErrorCode ipGreyPropForward3x16(IPWState *state, uint8_t *grey0, uint8_t *grey1,
                                  uint8_t *grey2, int32_t width, int32_t height,
                                  int32_t greyStride, uint16_t *map, int32_t mapStride);
IPErrorCode ipGreyPropBackward3x8(IPWState *state, uint8_t *grey0, uint8_t *grey1,
                                  uint8_t *grey2, int32_t width, int32_t height,
                                  int32_t greyStride, uint8_t *map, int32_t mapStride);
IPErrorCode ipGreyPropBackward3x16(IPWState *state, uint8_t *grey0, uint8_t *grey1,
                                   uint8_t *grey2, int32_t width, int32_t height,
                                   int32_t greyStride, uint16_t *map, int32_t mapStride);

/* Lowers grey values by half a weight: for every pixel with weight g > 1 and grey h, the
 * new grey is h / 2 when h / 2 < g / 2, else h - g / 2 (integer halves); g 0 or 1 leaves
 * the pixel alone.
 *   grey  in/out  word-aligned address of the first pixel of the 8-bit rectangle
 *   map   in      word-aligned address of the first entry of the 16-bit weight map
 * Returns 0 (also for width or rows below 1); 2 for a null address with a non-empty
 * rectangle. */
IPErrorCode ipGreyPropWeightRows(IPWState *state, uint8_t *grey, int32_t width, int32_t rows,
                                 int32_t greyStride, const uint16_t *map, int32_t mapStride);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPGREYPROP_H */
