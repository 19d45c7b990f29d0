/* Threshold family (wrapper family "thrshold"): grey rasters to 1-bit rasters inside or
 * outside a band of values, or against a threshold raster.
 *
 * Both operations take the state first, return an IPErrorCode (0 for success) and report
 * each failure once through ipwReportError with the source name "thrshold". The result is
 * a 1-bit raster (1 = set = black) of the source's width, height and resolution, written
 * to *dest only on success; a raster made by a failing call is destroyed. */
#ifndef CONVPIPE_PIXR_THRESHOLD_H
#define CONVPIPE_PIXR_THRESHOLD_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Band modes of the thresholds. */
#define IPW_THRESHOLD_INSIDE 1000  /* set where low <= value <= high */
#define IPW_THRESHOLD_OUTSIDE 1001 /* set where value < low or value > high */

/* Sets the pixels whose value lies inside (1000) or outside (1001) the band low..high.
 *   source  in      depth 2, 4 or 8; one channel; byte order 0; frame 0 or 32
 *   low, high in    each 0..2^depth - 1 (else 2); low > high is an empty band (inside
 *                   sets nothing, outside every pixel)
 *   mode    in      IPW_THRESHOLD_INSIDE or IPW_THRESHOLD_OUTSIDE (else 2)
 *   dest    in/out  null: a new raster with the source's frame; the source itself: the
 *                   source becomes a 1-bit raster in its own (shrunk) buffer, frame
 *                   cleared; another raster: reused when it is 1-bit, one channel, of the
 *                   source's size (within its frame), resolution and frame, else 112
 * The kernel follows the Part's table: top bit where the band is a half range, a single
 * threshold where it touches 0 or the largest value, else the band kernels. The 8-bit
 * single-threshold and band kernels compare values halved (seven-bit precision: band 0..100
 * sets 0..99; band lo..hi accepts 2 floor(lo/2) .. 2 (floor(lo/2) + floor((hi - lo)/2)) + 1);
 * the 4-bit, 2-bit and top-bit kernels are exact. A 2-bit source serves only the half
 * ranges (2 otherwise). A frame-0 source is thresholded over its whole image. Pixels past
 * the width in each row's last word are 0.
 * Returns 0; 118 for a null source or dest; validation codes; 2 as above; 112; 1 for
 * memory. In place, every table and buffer is taken before the first row is written; a
 * failure before that leaves the source as it was; should the buffer's shrinking then
 * fail, the source is left a consistent 1-bit raster (depth, stride and rows agree) and
 * the code is returned. */
IPErrorCode pixrThreshold(IPWState *state, Pixr *source, int32_t low, int32_t high,
                          int32_t mode, Pixr **dest);

/* Compares an 8-bit raster with an 8-bit threshold raster pixel by pixel.
 *   source      in      depth 8, one channel, byte order 0 or 1, frame 32
 *   thresholds  in      the same; w x h. A w more than 32 above the source's width (or h
 *                       above its height) gives 113; up to 32 more, the extra columns
 *                       (rows) are ignored; a smaller one is stretched by nearest-pixel
 *                       16.16 stepping (threshold column floor(x * floor(w * 65536 / W) /
 *                       65536), rows likewise)
 *   mode        in      1000: set where (value >> 1) < (threshold >> 1) (darker than the
 *                       threshold); any other value: set where (value >> 1) >= (threshold >> 1)
 *   dest        in/out  null: new (frame 32); a raster: reused when it fits (else 112)
 * Returns 0; 118 for a null raster or dest; validation codes; 113; 112; 1 for memory. */
IPErrorCode pixrThresholdByMap(IPWState *state, Pixr *source, Pixr *thresholds, int32_t mode,
                               Pixr **dest);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_THRESHOLD_H */
