/* Raster operations, single pixels and lines on pixel rasters.
 * Every routine reports each failure through ipwReportError and returns its code; a
 * raster that fails its check gives the check's code (1000 to 1004). */
#ifndef CONVPIPE_PIXR_RASTEROP_H
#define CONVPIPE_PIXR_RASTEROP_H

#include <stddef.h>
#include <stdint.h>

#include "ip_rasterop.h"
#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Combines the rectangle of `source` (or none, null) at (srcX, srcY) into the rectangle of
 * `dest` at (dstX, dstY), image coordinates, with `code`; clipping follows the code.
 * Both rasters: byte order 0, depths 1, 2, 4, 8, 10, 12, 16, 1 or 3 channels, frame 0 or
 * 32. A multi-channel destination is combined channel by channel (stopping at the first
 * failure, earlier channels stay changed). A full-width clipped copy between rasters of
 * one framed width and frame 32 copies whole words (the extra pixels land in the right
 * frame). Returns 0; 111 when the channel counts differ; the dispatcher's codes (8 for
 * depths 10 and 12). */
IPErrorCode pixrRasterOp(IPWState *state, int32_t srcX, int32_t srcY, Pixr *source,
                         RasterOpCode code, int32_t dstX, int32_t dstY, int32_t width,
                         int32_t height, Pixr *dest);

/* Stores pixel (x, y) of a one-channel raster of depth 1, 2, 4 or 8 with frame 32 in
 * *value. Returns 0; 118 for a null value (checked first); 100 outside the image. */
IPErrorCode pixrGetPixel(IPWState *state, Pixr *raster, int32_t x, int32_t y, int32_t *value);

/* Writes pixel (x, y) in every channel of a raster of depth 1 (non-zero sets) or 8 (low
 * byte), 1 or 3 channels, frame 32. Returns 0; 100 outside the image. */
IPErrorCode pixrSetPixel(IPWState *state, Pixr *raster, int32_t x, int32_t y, int32_t value);

/* Draws the segment between two points, both included, clipped to the image, into a
 * one-channel raster of depth 1, 2, 4 or 8 with frame 32. A segment that misses the image
 * draws nothing and returns 0. Returns 0 or ipDrawLine's code. */
IPErrorCode pixrDrawLine(IPWState *state, Pixr *raster, int32_t x0, int32_t y0, int32_t x1,
                         int32_t y1, int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_RASTEROP_H */
