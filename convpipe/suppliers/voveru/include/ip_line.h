/* Straight lines and 1-bit spans drawn into framed rasters. */
#ifndef CONVPIPE_IP_LINE_H
#define CONVPIPE_IP_LINE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Draws the digital segment from (x0, y0) to (x1, y1), both included, in image
 * coordinates (shifted by frameX, frameY to address the framed area at `origin`).
 * Horizontal and vertical lines at depth 1 are one clipping raster operation; other lines
 * step along the major axis (x when dx >= dy) with the error starting at 2m - M and a
 * minor step when it is >= 0 going down, >= 1 going up. `value` is the pixel value at
 * depths 2 to 8; at depth 1 non-zero sets and 0 clears. The caller has clipped the end
 * points: other lines write where the coordinates point.
 * Returns 0; 2 for a depth other than 1, 2, 4, 8; a raster-operation failure. */
IPErrorCode ipDrawLine(IPWState *state, void *origin, int32_t framedWidth,
                       int32_t framedHeight, int32_t depth, int32_t stride, int32_t frameX,
                       int32_t frameY, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                       int32_t value);

/* Sets (low byte of value non-zero) or clears bits firstBit..lastBit of a 1-bit row,
 * counted from the most significant bit of its first word. Returns 0 (also, writing
 * nothing, when lastBit < firstBit or firstBit < 0). */
IPErrorCode ipFillSpan1(IPWState *state, void *row, int32_t firstBit, int32_t lastBit,
                        int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IP_LINE_H */
