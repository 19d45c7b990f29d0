/* Grey-level histograms of one-channel 4- and 8-bit rasters: every pixel of the image or
 * of a rectangle, a sparse sample of it, or the pixels where a 1-bit mask is set.
 *
 * A histogram is a plain array of 2^depth 32-bit counts (16 for 4 bits, 256 for 8 bits):
 * entry v counts the pixels of value v. It is zero-filled from allocator set 0 and owned
 * by the caller, who frees it through that set. A rectangle covers x .. x + width - 1 and
 * y .. y + height - 1 and must lie inside the raster it is given for (rectIsInsidePixr);
 * a null rectangle stands for the whole image.
 *
 * Common results: 0; 118 for a null raster or slot; 1000-1004 when a raster fails
 * validation (byte order 0, one channel, frame 32; depth 4 or 8 for the grey raster, 1
 * for a mask); 100 for a rectangle outside; 1 when the counts cannot be allocated or the
 * state is null. On failure nothing is stored in the slot. Each failure is reported
 * through ipwReportError with the module name
 * "pipeline/suppliers/voveru/ridozo/src/prxform1" and a line. */
#ifndef CONVPIPE_PIXR_HISTOGRAM_H
#define CONVPIPE_PIXR_HISTOGRAM_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts every pixel of the rectangle (or image) of a 4- or 8-bit raster.
 *   histogram  out  set to null first, then to the new counts */
IPErrorCode pixrHistogram(IPWState *state, Pixr *raster, const Rect *rect,
                          uint32_t **histogram);

/* Counts a sample of about 16 x 16 pixels of the rectangle (or image), spaced at most
 * stepLimit pixels and rows apart (ipHistogramSampled8 and ipHistogramSampled4 say which
 * pixels; at 4 bits the span starts at the even pixel at or before x and only the second
 * pixel of each sampled pair is counted). A span of width or height 0 counts nothing.
 *   histogram  in/out  must hold null (120 otherwise, left as it is) */
IPErrorCode pixrHistogramSampled(IPWState *state, Pixr *raster, const Rect *rect,
                                 int32_t stepLimit, uint32_t **histogram);

/* Counts the pixels of the grey raster at the positions of the rectangle (or the mask's
 * whole image) where the 1-bit mask is set, the same (x, y) in both rasters. Where the
 * grey raster is the smaller, the frame pixels under the mask are counted.
 *   mask       in      1-bit; its width and height each within 32 of the grey raster's
 *                      (2 otherwise); the rectangle must lie inside the mask
 *   histogram  in/out  must hold null (120 otherwise, left as it is)
 * Also 118 for a null mask. */
IPErrorCode pixrHistogramMasked(IPWState *state, Pixr *grey, Pixr *mask, const Rect *rect,
                                uint32_t **histogram);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_HISTOGRAM_H */
