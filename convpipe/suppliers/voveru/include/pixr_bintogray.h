/* Bilevel rasters rendered as grey: through the 3 x 3 window of every pixel at the same
 * size or halved, and two masks painted as black, levels and white into a grey or indexed
 * colour raster.
 *
 * Destinations are addresses of a Pixr pointer, reused or created as pixr_ops.h says; a
 * raster created by a call that then fails is destroyed and the address emptied. Every
 * routine reports each failure through ipwReportError; validation failures give 1000 to
 * 1004. */
#ifndef CONVPIPE_PIXR_BINTOGRAY_H
#define CONVPIPE_PIXR_BINTOGRAY_H

#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Renders rows firstRow .. firstRow + rowCount - 1 (rowCount 0: the image height) of a
 * 1-bit source (byte order 0, frame 32; of three channels the reference one is read) as
 * 8-bit grey through `table` (512 entries, one per 3 x 3 window code, bit 8 the top-left
 * pixel, bit 4 the centre; a 1 bit is black; pixels outside the image are white).
 * a = b keeps the size; a = 2 b halves it (each output pixel from its 2 x 2 block: the sum
 * of two table values over 4, twice), with the resolutions. The destination has the
 * source's channel count, each channel holding the grey, colour model 5. Blank windows
 * give 255 (halved: 254) whatever the table holds. Rows may run into the bottom frame
 * while the windows of the last one stay inside it (firstRow + rowCount <= height + 31).
 * Returns 0; 2 for a negative row, rows past that, another ratio or a window other than
 * 3 x 3; 118 for a null table or dest; 1 when memory runs out. */
IPErrorCode pixrBinToGray(IPWState *state, Pixr *source, int32_t a, int32_t b, int32_t firstRow,
                          int32_t rowCount, int32_t windowWidth, int32_t windowHeight,
                          const uint8_t *table, Pixr **dest);

/* Two 1-bit masks of one size (byte order 0, one channel, frame 32) painted into a 4- or
 * 8-bit raster of their size and mask A's resolution: A set -> 0; only B set -> level;
 * neither -> white (15 or 255); the 2 forms: both set -> level2. A raster at *dest must
 * have the masks' exact size; its colormap is kept. Returns 0; 8 for another depth; 113
 * for masks or a destination of another size; 2 for a level above 15 at depth 4; 112 for
 * a destination that cannot be reused; 118 for a null dest. */
IPErrorCode pixrPaintMaskedGray(IPWState *state, Pixr *maskA, Pixr *maskB, int32_t depth,
                                int32_t level, Pixr **dest);
IPErrorCode pixrPaintMaskedGray2(IPWState *state, Pixr *maskA, Pixr *maskB, int32_t depth,
                                 int32_t level, uint8_t level2, Pixr **dest);

/* The same with index values and a colormap of 2^depth entries in which `index` shows
 * `colour` (four bytes, entry byte order): entry 0 black, the last white, the others the
 * inverted colour; the 2 form shows the colour at index1 and (1, 1, 1, 1) at index2, the
 * later write winning where indexes coincide. A colormap of that size on the raster at
 * *dest is rewritten, one of another size replaced. Returns as the grey forms, and 2 for
 * an index outside 0 .. 2^depth - 1. */
IPErrorCode pixrPaintMaskedColor(IPWState *state, Pixr *maskA, Pixr *maskB, int32_t depth,
                                 const uint8_t colour[4], int32_t index, Pixr **dest);
IPErrorCode pixrPaintMaskedColor2(IPWState *state, Pixr *maskA, Pixr *maskB, int32_t depth,
                                  const uint8_t colour[4], int32_t index1, uint8_t index2,
                                  Pixr **dest);

#ifdef __cplusplus
}
#endif

#endif
