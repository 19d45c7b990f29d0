/* Row drivers and span kernels of the grey-level histograms (pixr_histogram.h).
 *
 * Rows are 32-bit words with the first pixel in the most significant bits, so logical
 * byte k of a row lies at address (row + k) XOR 3; an 8-bit pixel is one byte, a 4-bit
 * pixel one nibble (the first of a pair in the high nibble). Drivers take the address of
 * the raster's first image pixel (a multiple of 4) and its stride, and a span of x, y,
 * width and height inside it; they add to the caller's counts (16 or 256 entries) and
 * report nothing. None reads outside the span's rows, and none reads bytes outside the
 * span's row words. */
#ifndef CONVPIPE_IP_HISTOGRAM_H
#define CONVPIPE_IP_HISTOGRAM_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds logical bytes x .. x + count - 1 of the row at `row` (a multiple of 4) to 256
 * counts. Returns 0; nothing for count <= 0. */
IPErrorCode ipHistogramAddBytes(IPWState *state, const void *row, int32_t x, int32_t count,
                                uint32_t *counts);

/* Every 8-bit (4-bit) pixel of the span into 256 (16) counts. Returns 0; nothing is
 * counted for a width or height of 0 or less. */
IPErrorCode ipHistogramRows8(IPWState *state, const void *image, int32_t stride, int32_t x,
                             int32_t y, int32_t width, int32_t height, uint32_t *counts);
IPErrorCode ipHistogramRows4(IPWState *state, const void *image, int32_t stride, int32_t x,
                             int32_t y, int32_t width, int32_t height, uint32_t *counts);

/* A sample of an 8-bit span of w x h pixels, with L the step limit:
 *   step_x = max(1, min(L, w / 16)), step_y = max(1, min(L, h / 16)), n = w / step_x;
 *   diagonal d = 1 when (h / 32) / n >= 1, else 0; a phase r starts at step_x.
 *   Band k (base row R = k step_y) is sampled while R + d n <= h - 1: samples j = 0 .. n
 *   at column w - r - j step_x and row R + d (n - j), those whose column is 0 or more.
 *   After each band r decreases by 1, returning from 1 to step_x.
 * A span of width or height 0 or less counts nothing. Returns 0. */
IPErrorCode ipHistogramSampled8(IPWState *state, const void *image, int32_t stride, int32_t x,
                                int32_t y, int32_t width, int32_t height, int32_t stepLimit,
                                uint32_t *counts);

/* A sample of a 4-bit span of w x h pixels whose x is even, into 16 counts: the low
 * nibble (second pixel) of each sampled byte. Byte step g = max(1, min(L / 2, w / 32)),
 * m = w / (2 g), step_y as above, d = 1 when (h / 32) / (w / g) >= 1; band k (base row
 * R = k step_y) is sampled while R + d m <= h - 1: samples j = 0 .. m at byte column
 * w / 2 - r - j g and row R + d (m - j), those whose column is 0 or more, r cycling from
 * g down to 1. A span of width or height 0 or less, or an odd x, counts nothing (an odd
 * x gives 2). Returns 0. */
IPErrorCode ipHistogramSampled4(IPWState *state, const void *image, int32_t stride, int32_t x,
                                int32_t y, int32_t width, int32_t height, int32_t stepLimit,
                                uint32_t *counts);

/* One row: the grey pixels x .. x + width - 1 whose mask bit is set. The mask row is the
 * 1-bit row whose pixel x lies at the grey row's pixel x. 8-bit into 256 counts; 4-bit
 * into 16 counts, whole pixel pairs under full mask words going to `pairs`, 256 counts of
 * byte values that the caller spreads to both nibbles' bins (ipHistogramMasked does). */
void ipHistogramMaskedRow8(IPWState *state, const void *grey, const void *mask, int32_t x,
                           int32_t width, uint32_t *counts);
void ipHistogramMaskedRow4(IPWState *state, const void *grey, const void *mask, int32_t x,
                           int32_t width, uint32_t *counts, uint32_t *pairs);

/* The span of a 4- or 8-bit grey raster under a 1-bit mask, rows y .. y + height - 1 of
 * both. Returns 0 (nothing counted for a width or height of 0); 2 for a negative width or
 * height or another depth. */
IPErrorCode ipHistogramMasked(IPWState *state, const void *grey, int32_t greyStride,
                              int32_t depth, const void *mask, int32_t maskStride, int32_t x,
                              int32_t y, int32_t width, int32_t height, uint32_t *counts);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IP_HISTOGRAM_H */
