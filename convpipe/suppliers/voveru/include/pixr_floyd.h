/* Floyd-Steinberg error diffusion of grey rasters: 8- and 4-bit rasters to 1
 * bit, 8-bit rasters to 2 bits, in one call or band by band through a
 * FloydState.
 *
 * Every input value first passes through the caller's tone table (256 entries
 * for 8-bit input, 16 for 4-bit input; each 0 black .. 255 white); the
 * diffusion rule is that of ipfloyddiff.h. A set 1-bit pixel is black; 2-bit
 * codes 0..3 run from black to white. Rasters must have byte order 0, one
 * channel and a 32-pixel frame.
 *
 * Each failure is reported once through ipwReportError and its code returned:
 * 118 for a missing argument; 1000 to 1004 from validation; 2 for coordinates
 * outside the raster; 100 for an empty rectangle; 1 when memory runs out; the
 * yield callback's non-zero answer (polled after every row), which stops the
 * work there. */
#ifndef CONVPIPE_PIXR_FLOYD_H
#define CONVPIPE_PIXR_FLOYD_H

#include <stddef.h>
#include <stdint.h>

#include "ipfloyddiff.h"
#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Diffuses the rectangle (null: the whole image) of an 8-bit (pixrFloydDither8,
 * pixrFloyd3Dither) or 4-bit (pixrFloydDither4) raster into a 1-bit (2-bit for
 * pixrFloyd3Dither) raster of the rectangle's size, frame 32, the source's resolution.
 *   source  in      not changed
 *   rect    in      optional; must lie inside the image (2), width and height >= 1 (100)
 *   tone    in      256 entries (16 for pixrFloydDither4)
 *   dest    in/out  null: a new raster owned by the caller (pixrDestroy); a raster: reused
 *                   when it fits (pixr_ops.h), else 112 and left as it was
 * *dest is written only on success; a raster made by a failing call is destroyed. */
IPErrorCode pixrFloydDither8(IPWState *state, Pixr *source, const Rect *rect, const uint8_t *tone,
                             Pixr **dest);
IPErrorCode pixrFloydDither4(IPWState *state, Pixr *source, const Rect *rect, const uint8_t *tone,
                             Pixr **dest);
IPErrorCode pixrFloyd3Dither(IPWState *state, Pixr *source, const Rect *rect, const uint8_t *tone,
                             Pixr **dest);

/* Starts a banded diffusion of a 4- or 8-bit raster to 1 bit: rows `width` pixels wide
 * from column x, the first row y, which is loaded here through the tone table (16 or 256
 * entries, copied).
 *   bandHeight  in   rows per pixrFloydDitherBand call, >= 1
 *   out         out  receives a new state owned by the caller (pixrFloydDitherEnd);
 *                    untouched on failure
 * 2 when x, y or width do not select pixels inside the image or the band height is below
 * 1. */
IPErrorCode pixrFloydDitherBegin(IPWState *state, Pixr *grey, int32_t x, int32_t y, int32_t width,
                                 const uint8_t *tone, const int32_t *bandHeight, FloydState **out);

/* Diffuses band-height rows (pixrFloydDitherBand) or one row (pixrFloydDitherRow) from grey
 * row y, column x into the 1-bit destination from row destRow. Calls must follow one
 * another down the raster, the first continuing from the row Begin loaded.
 * 2 when the grey raster's depth is not the state's, the rows or columns lie outside the
 * grey raster (the row after the last may be the frame row below the image), or the
 * destination's rows or width do not hold them. A call stopped by the yield callback
 * leaves the rows done so far written. */
IPErrorCode pixrFloydDitherBand(IPWState *state, int32_t destRow, Pixr *grey, int32_t x, int32_t y,
                                FloydState *floyd, Pixr *dest);
IPErrorCode pixrFloydDitherRow(IPWState *state, int32_t destRow, Pixr *grey, int32_t x, int32_t y,
                               FloydState *floyd, Pixr *dest);

/* Runs the end hook (nothing to flush), frees the state and nulls *floyd. width
 * and height are not used. 118 for a null raster, pointer or state. */
IPErrorCode pixrFloydDitherEnd(IPWState *state, int32_t width, int32_t height, FloydState **floyd,
                               Pixr *raster);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_FLOYD_H */
