/* Resolution conversion of pixel rasters by the ratios a scanner page needs: grey rasters
 * (4 or 8 bits) up by 3/2 and by 2 with interpolation and down by 2 and by 3 with small
 * averaging filters, the same followed by thresholding to 1 bit in bands, and bilevel
 * doubling through a table of 3 x 3 neighbourhoods (the kernels are those of ipresconv.h).
 *
 * a is the source resolution and b the target one, in any unit (dots per inch). The
 * result has the source size and both 16.16 resolutions scaled by the ratio (3/2: w x 3
 * div 2, r x 3 div 2; 2: 2w, 2r; 1/2: w div 2, r div 2; 1/3: w div 3, r div 3). Sources
 * must have byte order 0 and a 32-pixel frame (validation codes 1000 to 1004). Outputs are
 * addresses of a Pixr pointer: a held raster is reused when it fits (112 otherwise, the
 * raster untouched), an empty address receives a new raster owned by the caller
 * (pixrDestroy), destroyed again and the address emptied when a later step fails. Every
 * failure is reported through ipwReportError. */
#ifndef CONVPIPE_PIXR_RESCONV_H
#define CONVPIPE_PIXR_RESCONV_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converts a grey source (depth 4 or 8, one or three channels) from resolution a to b:
 * 2b = 3a enlarges by 3/2, b = 2a doubles, a = 2b halves, a = 3b takes a third.
 * Returns 0; 118 for a null dest; 1000-1004; 2 for any other pair (201 to 100, or 1 to
 * 1) or a resolution below 1; 112; 1 when memory runs out. */
IPErrorCode pixrConvertResolution(IPWState *state, Pixr *source, int32_t a, int32_t b,
                                  Pixr **dest);

/* Converts a one-channel grey source as pixrConvertResolution does and thresholds the
 * result to 1 bit, inverted: with threshold 128 (8 bits) or 8 (4 bits) a pixel whose top
 * bit is 0 becomes 1, otherwise a pixel below the threshold (8 bits: p >> 1 below
 * threshold >> 1) becomes 1. The ratio is chosen by b = a div 2, then b = a div 3, then
 * 2b = 3a, then b = 2a. Work is done in bands of 96 result rows (128 when doubling), so a
 * doubled band's last row repeats its source row instead of meeting the next band.
 *   dest  in/out  empty: a new one-channel 1-bit raster; a held one-channel 1-bit raster
 *                 of the target size is reused; the source itself: the source becomes the
 *                 result (its buffer reallocated for the new geometry)
 * Returns 0; 118 for a null dest; 1000-1004 (a held 1-bit destination: depth 1, one
 * channel, frame 32); 2 for a pair of no ratio, a resolution below 1, a threshold outside
 * the depth's range, doubling a 4-bit source in place, or a reused raster of another size;
 * 112; 1 when memory runs out. On failure a source converted in place keeps its geometry
 * and pixels. */
IPErrorCode pixrConvertResolutionToBinary(IPWState *state, Pixr *source, int32_t a, int32_t b,
                                          int32_t threshold, Pixr **dest);

/* Doubles a 1-bit source (one or three channels) through a 512-entry neighbourhood table
 * (ipResampleBinaryCreate in ipresconv.h); b must be 2a. windowWidth and windowHeight must
 * be 3.
 * Returns 0; 118 for a null dest or table; 1000-1004; 2 for another ratio, a resolution
 * below 1 or another window; 112; 1; the codes of ipResampleFramed. */
IPErrorCode pixrConvertResolutionBinary(IPWState *state, Pixr *source, int32_t a, int32_t b,
                                        int32_t windowWidth, int32_t windowHeight,
                                        const uint8_t *table, Pixr **dest);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_RESCONV_H */
