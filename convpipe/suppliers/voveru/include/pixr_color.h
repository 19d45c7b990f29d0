/* RGB to grey conversions of pixel rasters: a three-channel RGB raster (8 bits per
 * channel, byte order 0, frame 32; channel 0 red, 1 green, 2 blue) becomes a one-channel
 * 8-bit grey raster of colour model 5 without colormap, with the source's size and
 * resolutions and a 32-pixel frame. The weightings differ in weights and rounding:
 *   pixrQuantizeRGB     round(0.252939 R) + round(0.684458 G) + round(0.062603 B), each
 *                       term rounded half up (white 255; R, G, B alone 64, 175, 16)
 *   pixrRGBToGray       floor(0.299 R) + floor(0.587 G) + floor(0.114 B) (white 254)
 *   pixrRGBToGrayFast   floor(R / 4) + floor(G / 2) + floor(G / 8) + floor(B / 8) (white
 *                       252)
 * Each failure is reported through ipwReportError with the module name
 * "pipeline/suppliers/voveru/ridozo/src/color" and a line. */
#ifndef CONVPIPE_PIXR_COLOR_H
#define CONVPIPE_PIXR_COLOR_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converts `source` into the grey raster at *dest.
 *   source  in      3 channels, depth 8, byte order 0, frame 32; not changed
 *   dest    in/out  null: receives a new raster owned by the caller (free it with
 *                   pixrDestroy); else a raster reused when it fits (one channel, colour
 *                   model 5, no colormap, depth 8, frame 32, resolutions within one dot
 *                   per inch, width and height within 32 pixels of the source's). The
 *                   rows are written over the source's width rounded up to 4 pixels; in
 *                   a reused raster narrower or lower than the source, what lands in its
 *                   frame is cleared afterwards, and a wider one keeps its pixels past
 *                   the source's size.
 * Returns 0; 118 for a null source or dest; 1000-1004 when the source fails validation
 * (1001 also for a depth other than 4 or 8, 1002 for one channel, 1004 without a frame);
 * 8 for 4-bit channels; 112 (or a validation code) when *dest holds a raster that does
 * not fit, which is then left unchanged; 1 when memory runs out; pixrRGBToGrayFast: 14
 * when the yield callback, polled after every row, answers non-zero. On failure a raster
 * created by the call is destroyed and *dest is left as it was; a reused raster may hold
 * the rows converted before a stop. */
IPErrorCode pixrQuantizeRGB(IPWState *state, Pixr *source, Pixr **dest);
IPErrorCode pixrRGBToGray(IPWState *state, Pixr *source, Pixr **dest);
IPErrorCode pixrRGBToGrayFast(IPWState *state, Pixr *source, Pixr **dest);

/* The pixrRGBToGray conversion in place: the grey plane is written over the green
 * channel's buffer and `raster` itself becomes a one-channel raster of colour model 5
 * without colormap over that buffer (the record stays the caller's); the red and blue
 * channels and their buffers are freed. Nothing is allocated, so the call cannot fail
 * once it has begun writing.
 * Returns 0; 118 for a null raster; 1000-1004 when it fails validation (byte order 0,
 * frame 32); 8 for a depth other than 8; 2 for a channel count other than 3. On failure
 * the raster is unchanged. */
IPErrorCode pixrRGBToGrayInPlace(IPWState *state, Pixr *raster);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_COLOR_H */
