/* Plane, palette and contrast-statistics routines on raw buffers: three 8-bit colour
 * planes to one grey plane, 8-bit and 4-bit palette rasters to three 8-bit planes, the
 * neighbour-contrast statistics of the fast threshold, and the span-area transform of a
 * one-dimensional profile. Inner routines: they report nothing and return an IPErrorCode.
 *
 * Pixels are in word order: in an 8-bit row pixel x is byte x XOR 3 of the word-aligned
 * row (the first pixel of each 32-bit word in its most significant byte); in a 4-bit row
 * pixel x is the high (x even) or low nibble of byte (x / 2) XOR 3. Framed planes are given
 * by their framed-area origin (word-aligned), framed width and height (image + 64) and
 * stride; the image starts 32 rows and 32 bytes in. */
#ifndef CONVPIPE_IPPLANES_H
#define CONVPIPE_IPPLANES_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Grey from three framed 8-bit planes sharing planeStride into the framed 8-bit dst:
 * dst = T0[plane0] + T1[plane1] + T2[plane2] per pixel, over (framed height - 64) rows
 * and the image width rounded up to whole words. ipRgbPlanesToGray601 uses
 * floor(0.299 v), floor(0.587 v), floor(0.114 v) (white gives 254); ipRgbPlanesToGrayAlt
 * floor(0.25292 v + 0.5), floor(0.68445 v + 0.5), floor(v / 16 + 0.5) (white gives 255).
 * Returns 0 (also for an empty image); 2 for a null buffer, a framed size below 64, or a
 * stride that is not a multiple of 4, a plane stride below the framed width, or a dstStride
 * below the 32 frame bytes and the image width rounded up to whole words. */
IPErrorCode ipRgbPlanesToGray601(IPWState *state, const uint8_t *plane0, const uint8_t *plane1,
                                 const uint8_t *plane2, int32_t planeStride, uint8_t *dst,
                                 int32_t dstStride, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight);
IPErrorCode ipRgbPlanesToGrayAlt(IPWState *state, const uint8_t *plane0, const uint8_t *plane1,
                                 const uint8_t *plane2, int32_t planeStride, uint8_t *dst,
                                 int32_t dstStride, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight);

/* The shift form, four pixels a word at a time: dst = (p0 >> 2) + (p1 >> 1) + (p1 >> 3) +
 * (p2 >> 3), about p0 / 4 + 5 p1 / 8 + p2 / 8 (the largest result is 252). Polls the
 * state's yield callback after every row.
 * Returns 0; 14 when the yield callback asks to stop (the rows done stay written); 2 as
 * for ipRgbPlanesToGray601. */
IPErrorCode ipRgbPlanesToGray(IPWState *state, const uint8_t *plane0, const uint8_t *plane1,
                              const uint8_t *plane2, int32_t planeStride, int32_t dstStride,
                              int32_t srcFramedWidth, int32_t srcFramedHeight, uint8_t *dst);

/* Expands a window of a palette raster into three framed 8-bit planes (sharing
 * planeStride): each pixel's palette entry (4 bytes, bytes 0, 1 and 2 for planes 0, 1
 * and 2) gives its plane pixels.
 *   src          in  word-aligned row 0 of the source raster (not framed), srcStride apart
 *   x, y         in  the window's first pixel; for 4-bit pixels x must be even
 *   width, rows  in  the window's size
 *   palette      in  256 entries (8-bit) or 16 entries (4-bit)
 * Returns 0 (also for an empty window); 2 for a null buffer, a negative coordinate, an
 * odd x with 4-bit pixels, or a plane stride below the 32 frame bytes and the width
 * rounded up to whole words. */
IPErrorCode ipPalette8ToPlanes(IPWState *state, const uint8_t *src, int32_t x, int32_t y,
                               int32_t width, int32_t rows, int32_t srcStride, uint8_t *plane0,
                               uint8_t *plane1, uint8_t *plane2, int32_t planeStride,
                               const uint8_t *palette);
IPErrorCode ipPalette4ToPlanes(IPWState *state, const uint8_t *src, int32_t x, int32_t y,
                               int32_t width, int32_t rows, int32_t srcStride, uint8_t *plane0,
                               uint8_t *plane1, uint8_t *plane2, int32_t planeStride,
                               const uint8_t *palette);

/* Contrast statistics of an 8-bit window: rows y .. y + rows - 1 of the word-aligned
 * buffer, from the word holding byte xByte over widthBytes + (xByte mod 4) bytes rounded
 * up to whole words. Each pixel P of every row but the last is compared with its right
 * neighbour and with the pixels below-left, below and below-right of it (the last pixel's
 * right neighbours lie one pixel past the window, which must be readable; the first
 * pixel's below-left one is the last pixel of the word before the window when xByte >= 36
 * and the last pixel of the window's first lower word otherwise). Of the pairs (a, b)
 * with the largest difference D, S is the sum of a + b and N their number.
 *   midLevel  out  S / (2N), the mean midpoint of the highest-contrast pairs
 *   level     out  midLevel, raised to min(midLevel + D / 6, M) when below the mean M of
 *                  the compared rows' pixels
 * When D < minContrast, or no two compared pixels differ, both are 0.
 * Returns 0; 2 for a null buffer or output, or a negative coordinate or size. */
IPErrorCode ipEdgeStats8(IPWState *state, const uint8_t *buffer, int32_t stride, int32_t xByte,
                         int32_t y, int32_t widthBytes, int32_t rows, int32_t minContrast,
                         int32_t *midLevel, int32_t *level);

/* The midpoint alone: *midLevel = S / (2N), or -1 when D < minContrast or no two
 * compared pixels differ. ipEdgeMidpoint8 takes the 8-bit window of ipEdgeStats8;
 * ipEdgeMidpoint4 a 4-bit window of width pixels from pixel x (rounded down to even),
 * whose first pixel's below-left neighbour is the low pixel of the byte before the window
 * (the first pixel's own lower-row byte when the window starts at the row's first byte).
 * Returns 0; 2 as for ipEdgeStats8. */
IPErrorCode ipEdgeMidpoint8(IPWState *state, const uint8_t *buffer, int32_t stride,
                            int32_t xByte, int32_t y, int32_t widthBytes, int32_t rows,
                            int32_t minContrast, int32_t *midLevel);
IPErrorCode ipEdgeMidpoint4(IPWState *state, const uint8_t *buffer, int32_t stride, int32_t x,
                            int32_t y, int32_t width, int32_t rows, int32_t minContrast,
                            int32_t *midLevel);

/* Depth 8 runs ipEdgeMidpoint8 (x and width in bytes), any other depth ipEdgeMidpoint4.
 * Returns what the routine run returns. */
IPErrorCode ipEdgeStats(IPWState *state, const uint8_t *buffer, int32_t depth, int32_t stride,
                        int32_t x, int32_t y, int32_t width, int32_t rows, int32_t minContrast,
                        int32_t *midLevel);

/* Span areas of a profile v[0 .. n - 1], n = count taken as a 16-bit value: in mode 1,
 * areas[i] = sum over j <= i of min(v[j .. i]) + sum over k >= i of min(v[i .. k]) - v[i],
 * the area under the profile reachable from i without crossing a lower value; mode 0
 * weights the spans that run into either end of the profile by 2 and 4. The routine
 * writes 0 to profile[-1], profile[n] and areas[-1] (its sentinels), so both arrays need
 * one writable element before their first entry and the profile one after its last.
 * Results wrap to 32 bits. Link arrays of n + 2 words come from allocator set 0.
 * Returns 0; 2 for n <= 0, a mode (taken as 16-bit) other than 0 or 1, a null array, or
 * areas equal to profile (ipProfileSpanAreas only); 1 for a null state or when the link
 * arrays cannot be allocated. */
IPErrorCode ipProfileSpanAreas(IPWState *state, int32_t *profile, int32_t count, int32_t mode,
                               int32_t *areas);
IPErrorCode ipProfileSpanAreas16(IPWState *state, uint16_t *profile, int32_t count,
                                 int32_t mode, int32_t *areas);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPPLANES_H */
