/* Byte order of raster words and the interleave of three 8-bit planes.
 *
 * Raster words hold the first pixel in the most significant bits, so on a little-endian
 * processor the bytes of each word lie in memory in reverse order. The word routines
 * reverse the bytes of `count` consecutive 32-bit words (src and dst may be the same; a
 * count of 0 converts nothing), the inverting ones then complement every bit. Planes are
 * 8-bit raster rows (pixel i at byte (row + i) XOR 3); an interleaved row is a plain byte
 * stream of 3 bytes per pixel in the order C, B, A. */
#ifndef CONVPIPE_IP_BYTEORDER_H
#define CONVPIPE_IP_BYTEORDER_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*IPWordRoutine)(IPWState *state, const void *src, void *dst, intptr_t count);
typedef void (*IPPlaneRoutine)(IPWState *state, void *interleaved, void *planeA, void *planeB,
                               void *planeC, intptr_t pixels);

/* Byte by byte, and one swap instruction per word; the results are identical. */
void ipSwapWordBytes386(IPWState *state, const void *src, void *dst, intptr_t count);
void ipSwapInvertWordBytes386(IPWState *state, const void *src, void *dst, intptr_t count);
void ipSwapWordBytesBswap(IPWState *state, const void *src, void *dst, intptr_t count);
void ipSwapInvertWordBytesBswap(IPWState *state, const void *src, void *dst, intptr_t count);
/* A plain word copy, and a complementing copy through the raster operations (count * 32
 * bits, clipping off); no selector returns them. */
void ipCopyWords(IPWState *state, const void *src, void *dst, intptr_t count);
void ipCopyWordsInverted(IPWState *state, const void *src, void *dst, intptr_t count);

/* Planes to interleaved, and interleaved to planes (the exact inverse). */
void ipInterleave3Row(IPWState *state, void *interleaved, void *planeA, void *planeB,
                      void *planeC, intptr_t pixels);
void ipDeinterleave3Row(IPWState *state, void *interleaved, void *planeA, void *planeB,
                        void *planeC, intptr_t pixels);

/* Stores the word routine for the state's processor class (byte by byte for class 3, the
 * swap form otherwise), inverting when invert != 0. `spare` is not used. Returns 0 (a
 * null routine address stores nothing). */
IPErrorCode ipSelectWordSwapper(IPWState *state, int32_t invert, intptr_t spare,
                                IPWordRoutine *routine);

/* planar 0: stores ipSelectWordSwapper's routine at *word; planar != 0: stores
 * ipInterleave3Row (direction != 0) or ipDeinterleave3Row (0) at *plane. Returns 0, or 2
 * when the address needed is null. */
IPErrorCode ipGetRowConverter(IPWState *state, int32_t invert, int32_t direction,
                              int32_t planar, IPWordRoutine *word, IPPlaneRoutine *plane);

/* Reverses in place the bytes of the (width * depth + 31) / 32 words of each of `rows`
 * rows, stride bytes apart from data, through the band runner. Returns 0; 1 for a null
 * state or a failed allocation; 118 when the state has no band cache; 2 for negative
 * sizes. */
IPErrorCode ipSwapRasterBytes(IPWState *state, void *data, int32_t stride, int32_t width,
                              int32_t rows, int32_t depth);

/* Converts rows between a buffer (rows of bufferRowBytes bytes, back to back, converted
 * bufferRowBytes / 4 words each) and a raster area (rows rasterStride bytes apart), plain
 * or complementing. rows > 0: buffer row i pairs with raster row rows - 1 - i (bottom-up
 * buffer); rows < 0: |rows| rows in order; 0 does nothing. direction 0 fills the raster
 * from the buffer, any other value the buffer from the raster. Returns 0. */
IPErrorCode ipSwapRasterRows(IPWState *state, void *buffer, void *raster, int32_t rows,
                             int32_t invert, int32_t bufferRowBytes, int32_t rasterStride,
                             int32_t direction);

/* Runs a plane routine over rows: interleaved rows interleavedRowBytes apart, plane rows
 * planeStride apart; rows > 0 pairs interleaved row i with plane row rows - 1 - i, rows <
 * 0 in order. toInterleaved != 0 interleaves, 0 splits. Returns 0. */
IPErrorCode ipConvertPlanarRows(IPWState *state, void *interleaved, void *planeA, void *planeB,
                                void *planeC, int32_t rows, int32_t pixels,
                                int32_t interleavedRowBytes, int32_t planeStride,
                                int32_t toInterleaved);

/* Band callback of ipSwapRasterBytes: applies the word routine (userData) in place to
 * every row of the first band record. Returns 0. */
IPErrorCode ipSwapBandRows(IPWState *state, void *records, intptr_t spare, intptr_t bandIndex,
                           void *userData);

/* Packs `pixels` 8-bit samples into 4-bit ones, the high nibble of each sample, two a byte
 * with the first in the high nibble: plain byte order into (pixels + 1) / 2 bytes, an odd
 * last pixel's byte keeping its low nibble; or, Swapped, packed byte j at address j XOR 3
 * of dst (which must hold the packed bytes rounded up to whole words), an odd last
 * pixel's low nibble cleared. */
void ipPackBytesToNibbles(IPWState *state, const void *src, void *dst, intptr_t pixels);
void ipPackBytesToNibblesSwapped(IPWState *state, const void *src, void *dst, intptr_t pixels);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IP_BYTEORDER_H */
