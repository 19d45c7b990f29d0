/* 3 x 3 sharpening and smoothing of 8-bit rasters (wrappers "sharpen", row kernels
 * "i_sharp"), each with a strength 0..3.
 *
 * With c the pixel and sum8 the sum of its eight neighbours:
 *   sharpen  v = (c << s) + c - (sum8 >> (3 - s)), clamped to 0..255; the left neighbour of
 *            a row's first pixel counts as 0, every other neighbour outside the image is
 *            read from the frame;
 *   smooth   (w c + sum8) >> shift with (w, shift) = (0, 3), (8, 4), (24, 5), (56, 6) for
 *            strength 3, 2, 1, 0 (strength 3 is the mean of the eight neighbours); column
 *            -1 counts as 0, column `width` and the rows above and below come from the
 *            frame.
 * Rasters: 8-bit, byte order 0, one or three channels (each filtered on its own), frame 32.
 * The wrappers report each failure through ipwReportError ("sharpen"). The row kernels
 * call the state's yield callback after every row; a non-zero answer is returned. */
#ifndef CONVPIPE_PIXR_SHARPEN_H
#define CONVPIPE_PIXR_SHARPEN_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sharpened (smoothed) source into *dest: null makes a raster like the source with a
 * cleared frame; a raster is reused when it matches the source's properties (else 112).
 * Returns 0; 1003 (PIXR_NULL) for a null source or dest; 2 for a strength outside 0..3 or
 * *dest holding the source; validation codes; 112; 1; the yield answer. A raster made
 * here is destroyed on failure. */
IPErrorCode pixrSharpen3x3(IPWState *state, Pixr *source, int32_t strength, Pixr **dest);
IPErrorCode pixrSmooth3x3(IPWState *state, Pixr *source, int32_t strength, Pixr **dest);

/* Smooths the raster in its own buffer (frame rows -2 and -1 hold what the rows still need)
 * and clears its whole frame. moveBack must be non-zero (else 2). A yield
 * stop still moves the rows back: the image is then smoothed down to the row reached and
 * unchanged below it, in place, frame cleared.
 * Returns 0; 1003 for a null raster; 2; validation codes; the yield answer; raster-
 * operation codes. */
IPErrorCode pixrSmooth3x3InPlace(IPWState *state, Pixr *raster, int32_t strength,
                                 int32_t moveBack);

/* Row kernels over framed areas: image 32 rows and 32 pixels in, width = framedWidth - 64,
 * height = framedHeight - 64. Returns 0; 2 for a strength outside 0..3; the yield answer. */
IPErrorCode ipSharpen3x3Rows(IPWState *state, const void *src, int32_t srcStride, void *dst,
                             int32_t dstStride, int32_t framedWidth, int32_t framedHeight,
                             int32_t strength);
IPErrorCode ipSmooth3x3Rows(IPWState *state, const void *src, int32_t srcStride, void *dst,
                            int32_t dstStride, int32_t framedWidth, int32_t framedHeight,
                            int32_t strength);
/* In place: with moveBack every smoothed row ends in its own place, also after a yield stop
 * (row y is written two rows up and the rows moved down by two after, or, on the AVX-512
 * blocks, row y smoothed into itself with its source kept in frame row -2 or -1), and frame
 * rows -2, -1 are cleared. moveBack 0 leaves row y in row y - 2 (rows -2, -1 cleared).
 * Returns 0; 2; the yield answer; raster-operation codes. */
IPErrorCode ipSmooth3x3RowsInPlace(IPWState *state, void *framed, int32_t stride,
                                   int32_t framedWidth, int32_t framedHeight, int32_t strength,
                                   int32_t moveBack);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_SHARPEN_H */
