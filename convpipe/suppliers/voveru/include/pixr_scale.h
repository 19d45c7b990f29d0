/* Scaling of rasters to a requested size, the exact-ratio test and executor, the snapping
 * of a wanted size to a supported factor, and the depth changer.
 *
 * Sizes are image sizes (frame excluded): W, H of the source, w, h of the target; every
 * division truncates (2W/3 is (2 W) / 3). Rasters need byte order 0 and a 32-pixel frame;
 * every raster made here has a 32-pixel frame and belongs to the caller (pixrDestroy).
 * Each failure is reported once through ipwReportError and its code returned (those of
 * the routines called are passed on): 118 for a null out pointer; 1000 to 1004 from
 * validation; 2 for a size out of range or a ratio that is not exact; 8 for a depth the
 * operation does not serve; 1 when memory runs out. *out holds null after a failure and
 * the source is never changed. */
#ifndef CONVPIPE_PIXR_SCALE_H
#define CONVPIPE_PIXR_SCALE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new raster of w x h of the source's depth and channel count (three channels keep the
 * colour model). An exact ratio (pixrScaleIsExact) runs the routine that serves it
 * (pixrScaleExact); any other ratio the nearest-pixel rescale, or at 4 and 8 bits with
 * method 3 the interpolating grey rescale; a 2-bit source at a ratio that is not exact
 * gives 8. invert non-zero inverts every sample of the result.
 *   source  in   depth 1, 2, 4 or 8; 1 or 3 channels
 *   w, h    in   >= 1 (else 2)
 *   out     out  null first; the new raster */
IPErrorCode pixrScale(IPWState *state, Pixr *source, int32_t w, int32_t h, int32_t invert,
                      int32_t method, Pixr **out);

/* *exact = 1 when (W, H) to (w, h) is an exact ratio at the depth, else 0:
 *   1: (W/16, H/16) .. (W/2, H/2), (W, H), (2W, 2H) .. (16W, 16H) by powers of two;
 *      one axis: (W, 2H), (W, h) with 2h = H, (2W, H), (w, H) with 2w = W
 *   2: (2W, 2H), (4W, 4H), (8W, 8H), (16W, 16H)
 *   4: (W/32, H/32) .. (W/2, H/2), (2W/3, 2H/3), (W, H), (3W/2, 3H/2), (2W, 2H) .. (16W, 16H)
 *   8: as 4, plus (W/3, H/3)
 * Always returns 0 (a null flag is left alone). */
IPErrorCode pixrScaleIsExact(IPWState *state, int32_t W, int32_t H, int32_t depth, int32_t w,
                             int32_t h, int32_t *exact);

/* Runs the routine that serves an exact ratio: 1-bit reductions by 2 x 2 rank reduction at
 * level 2 (cascaded), enlargements by replication, one-axis halving by keeping the first
 * row or column of each pair and doubling by repetition; grey reductions by subsampling
 * (two thirds by the two-thirds reduction), a third by 3:1 averaging, three halves by
 * interpolation; the same size a framed copy. Three channels are scaled one by one.
 * 2 when the ratio is not exact (or w, h < 1); 8 for another depth. */
IPErrorCode pixrScaleExact(IPWState *state, Pixr *source, int32_t w, int32_t h, Pixr **out);

/* The size a factor f of the depth's table gives: *outW = trunc(W f), *outH = trunc(H f)
 * (single precision), f picked for r = wantW / W:
 *   1: 0.0625 .. 16 by powers of two;  2: 1, 2, 4, 8, 16;
 *   4: 0.03125 .. 0.5, 0.66667, 1, 1.5, 2 .. 16;  8: as 4 plus 0.33334
 * r equal to an entry keeps it; otherwise roundUp non-zero takes the first entry above r
 * (the largest when none is), zero the last entry below r (the smallest when none is).
 * Both outputs are set to 0 first. 118 for a null output; 2 for W, H, wantW or wantH
 * below 1; 8 for another depth. */
IPErrorCode pixrSnapScaleSize(IPWState *state, int32_t roundUp, int32_t depth, int32_t W, int32_t H,
                              int32_t wantW, int32_t wantH, int32_t *outW, int32_t *outH);

/* A new raster of the target depth from a one-channel source (depth 1, 2, 4, 8, 10, 12 or
 * 16 passes validation; only 1, 2, 4 and 8 are served):
 *   to 1 from 4 or 8, method 3: error diffusion through the gamma-1.1 tone table
 *        (reversed when inverted); other methods and from 2: the dark half of the range
 *        set (the light half when inverted)
 *   to 2 or 4 from 1: set pixels 0, clear pixels the maximum (the reverse when inverted)
 *   to 2 from 8: 2-bit error diffusion through the tone table
 *   to 4 from 8: v >> 4;  to 8 from 1: set 0x00, clear 0xFF;  to 8 from 4: 17 v
 *        (each inverted afterwards when invert is non-zero)
 * 8 for any other pair, equal depths included. */
IPErrorCode pixrChangeDepth(IPWState *state, Pixr *source, int32_t depth, int32_t invert,
                            int32_t method, Pixr **out);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_SCALE_H */
