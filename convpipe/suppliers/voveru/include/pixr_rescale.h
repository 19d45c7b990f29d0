/* Rescaling of pixel rasters to any size: nearest-neighbour sampling (depths 1, 4, 8) of a
 * whole raster or of a window of the rescaled image, bilinear interpolation in eighths of
 * grey rasters (depths 4, 8), and the masked minimum reduction of grey or colour values
 * under a bilevel mask.
 *
 * Sources must have byte order 0, a 32-pixel frame and one or three channels (validation
 * codes 1000 to 1004). Outputs are addresses of a Pixr pointer: a raster held there is
 * reused when it fits the result (pixrCheckReuse; 112 otherwise, the raster untouched),
 * an empty address receives a new raster owned by the caller (pixrDestroy), which is
 * destroyed again, and the address emptied, when a later step fails. A supplied raster
 * keeps the rows written before a failure. Output resolutions are whole dots per inch: the
 * source's, rounded half up, times the target size, divided by the source size. Every
 * failure is reported through ipwReportError. */
#ifndef CONVPIPE_PIXR_RESCALE_H
#define CONVPIPE_PIXR_RESCALE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rescales the source (depth 1, 4 or 8) to width x height by sampling target column i at
 * source column floor(i x floor(sw x 65536 / width) / 65536), rows alike; no averaging.
 *   source  in      not changed
 *   dest    in/out  receives the result; its own width and height are sampled when a
 *                   reused raster is within its frame of the request
 * A width or height below 1 obtains the destination and writes no pixel; an equal size
 * copies the image.
 * Returns 0; 118 for a null dest; 1000-1004 (source, or a raster held in dest); 2 for a
 * source of width or height 0 or a source past 32767 pixels; 112 for a held raster that
 * does not fit; 1 when memory runs out; 14 when the yield callback asks to stop (polled
 * after every row at depths 4 and 8). */
IPErrorCode pixrRescale(IPWState *state, Pixr *source, int32_t width, int32_t height,
                        Pixr **dest);

/* A sampling context for rescaling rasters of the source's geometry (width, height, depth,
 * stride) to width x height, for pixrRescaleWindow.
 *   context  out  a new context from allocator set 0, owned by the caller
 *                 (pixrRescaleContextDestroy); untouched on failure
 * Returns 0; 118 for a null context address; 1000-1004; 2 for a target size below 1 or a
 * source outside 1 to 32767 pixels; 8 for the depth; 1 when memory runs out. */
IPErrorCode pixrRescaleContextCreate(IPWState *state, Pixr *source, int32_t width,
                                     int32_t height, void **context);

/* Frees *context (when state and *context are set) and clears *context. Accepts a null
 * address. Returns 0. */
IPErrorCode pixrRescaleContextDestroy(IPWState *state, void **context);

/* The window (x, y, width, height in target coordinates) of the source rescaled as the
 * context says; equals that part of pixrRescale's result. The destination gets the
 * window's size and the resolutions of the whole rescaled image.
 *   context  in  made by pixrRescaleContextCreate for this source's geometry
 * A window of width or height 0 or less returns 0 and makes no destination.
 * Returns 0; 118 for a null window, context or dest; 1000-1004; 2 for a window outside
 * the context's target, a reused raster of another size, or a context that does not fit
 * the source; 112, 1 and 14 as pixrRescale. */
IPErrorCode pixrRescaleWindow(IPWState *state, Pixr *source, const Rect *window,
                              const void *context, Pixr **dest);

/* Carries the values of an 8-bit raster under the 1-pixels of a mask into a smaller 8-bit
 * destination, keeping the darkest: mask pixel (x, y) lands on destination column
 * floor(x hScale) and row round((firstRow + y) vScale) (half up), both limited to the
 * destination; a value v, raised to at least 2, is written where it is below the value
 * there or where that is 0 or 1 (nothing written yet). The destination is not cleared.
 *   mask   in      1 bit, one channel
 *   color  in      8 bits, one or three channels, at least the mask's width and height
 *   dest   in/out  8 bits, at least the colour raster's channels; a raster, not an address
 * Returns 0; 118 for a null dest; 1000-1004 for any of the three rasters; 2 for a colour
 * raster smaller than the mask, a destination with fewer channels, a scale outside 0 to 1
 * or not a number, or a negative firstRow; 1 when the work arrays cannot be allocated. */
IPErrorCode pixrReduceMaskedMinimum(IPWState *state, Pixr *mask, Pixr *color, float hScale,
                                    float vScale, int32_t firstRow, Pixr *dest);

/* Rescales a grey source (depth 4 or 8; three channels each on their own) to width x
 * height by bilinear interpolation in eighths (ipRescaleGrayBilinear): values lose bit 0
 * (8 bits; 4-bit values are widened to 17 v, interpolated and their upper four bits kept).
 *   source  in      its pixels and frame hold what they held before, on every return
 *   dest    in/out  as pixrRescale
 * Returns 0; 118; 1000-1004 (depth other than 4 or 8: 1001); 2 for a source of width or
 * height 0; 112; 1; 14 when the yield callback asks to stop. */
IPErrorCode pixrRescaleGray(IPWState *state, Pixr *source, int32_t width, int32_t height,
                            Pixr **dest);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_RESCALE_H */
