/* Orthogonal rotation of the bit-level library: rasters turned by 90 (clockwise), 180 and
 * 270 degrees (counter-clockwise), the drivers over bare framed buffers, the tile contexts
 * of the 90 and 270 degree rotations and the row-reversal context of the 180 degree one.
 *
 * Pixel mapping for a W x H source (the 90 and 270 results are H wide and W high):
 *   90:  destination (x', y') takes source (y', H - 1 - x')
 *   180: destination (x', y') takes source (W - 1 - x', H - 1 - y')
 *   270: destination (x', y') takes source (W - 1 - y', x')
 * Rows are 32-bit words, first pixel in the most significant bits; logical byte k of a row
 * lies at address (row start + k) XOR 3. Every raster has a 32-pixel frame: the kernels
 * work in whole source bytes and word groups and read and write up to one group past the
 * image edges, inside the frame. Frame origins and strides must be multiples of 4.
 *
 * Inner routines (ip...) report nothing and return an IPErrorCode; the raster routines
 * (pixr...) report every failure through ipwReportError. Contexts and tables come from
 * allocator set 0 and are freed before the drivers return. */
#ifndef CONVPIPE_IPORTHROT_H
#define CONVPIPE_IPORTHROT_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Raster functions ---- */

/* Rotates `source` (depth 1, 2, 4 or 8, byte order 0, 1 or 3 channels, frame 32) into
 * *dest: 90 or 270 degrees into a raster H wide and W high with the resolutions exchanged,
 * 180 degrees into one like the source. *dest may hold a raster that fits the result
 * (reused, its frame margin cleared as the reuse check reports) or be null (a raster with
 * a cleared frame is created, owned by the caller; free it with pixrDestroy). Depth,
 * channels, colour model and colormap are carried over.
 * Returns 0; 118 (90, 180) or 1003 (270) for a null source or dest; 1000-1004 when the
 * source fails validation; 2 (90, 270) when *dest holds the source itself (nothing
 * changes); 112 or a validation code when *dest holds a raster that does not fit; 1 when
 * memory runs out. On failure a raster created by the call is destroyed and *dest is left
 * as it was. */
IPErrorCode pixrRotate90(IPWState *state, Pixr *source, Pixr **dest);
IPErrorCode pixrRotate180(IPWState *state, Pixr *source, Pixr **dest);
IPErrorCode pixrRotate270(IPWState *state, Pixr *source, Pixr **dest);

/* Rotates the raster by 180 degrees within its own buffer (every channel).
 * Returns 0; 1003 for a null raster; 1000-1004 from validation; 1 when memory runs out. */
IPErrorCode pixrRotate180InPlace(IPWState *state, Pixr *raster);

/* ---- Quarter turns in place ---- */

/* Rotates the raster (as for pixrRotate90 / pixrRotate270) within its own pixel buffer,
 * every channel in turn through the one scratch raster; the raster becomes H wide and W
 * high, with the stride and framed origin of that geometry in the same buffer, the
 * resolutions exchanged and a cleared frame.
 *   raster   in/out  depth 1, 2, 4 or 8, byte order 0, 1 or 3 channels, frame 32; its
 *                    buffer (bufferBytes) must hold the new framed raster from the new
 *                    origin and the work strip, which ends past both the source's last
 *                    framed row and the new raster's last image row
 *   scratch  in/out  work rows, overwritten: byte order 0, the raster's depth, frame 32,
 *                    an image at least as high as the raster is wide, in a buffer of its
 *                    own; each band turns as many source rows as it is wide (rounded down
 *                    to whole tiles)
 * The yield callback is polled after each band and each move; a non-zero answer stops the
 * call (and is its result) only before the first band has moved, when nothing has changed.
 * Returns 0; 118 for a null raster or scratch; 1000-1004 when the raster fails validation;
 * 112, before anything changes, for a buffer too small for the turn or a scratch of
 * another depth or form, or lower than the raster is wide; 2 for a scratch over one of the
 * raster's buffers; 7, before anything moves, for a scratch too narrow for one band; 1
 * when memory runs out. A failure after the first band has moved (memory only) leaves the
 * channels before it turned and its own pixels lost; its record keeps the old geometry.
 * Rasters that share the buffer keep their old geometry over the turned pixels. */
IPErrorCode pixrRotate90InPlace(IPWState *state, Pixr *raster, Pixr *scratch);
IPErrorCode pixrRotate270InPlace(IPWState *state, Pixr *raster, Pixr *scratch);

/* The turn of one channel over bare buffers.
 *   scratch         in/out  framed origin of the scratch raster (scratchFW framed pixels
 *                           wide, scratchStride bytes a row, at least srcFW - 64 image
 *                           rows high and a 32-row frame)
 *   src             in/out  framed origin of the raster (srcFW x srcFH framed, srcStride)
 *   newOrigin       in      framed origin of the turned raster in the same buffer; its
 *                           stride is that of ipComputeStride for srcFH - 64 by srcFW - 64
 * The caller guarantees that the buffer holds the turned framed raster from newOrigin and
 * the strip below its anchor: the later of the source's last framed row and newOrigin +
 * (srcFW - 32) new strides.
 * Returns 0 (at once for a framed width or height of 0); 8 for a depth other than 1, 2, 4,
 * 8; 112 for a negative framed size, one between 0 and 64, or a null buffer; 2 for an
 * origin or stride that is not a multiple of 4; 7 when scratchFW - 32 pixels hold fewer
 * bytes than the larger of the tile width and the kernel unit; 1 when memory runs out;
 * the yield callback's non-zero answer after the first band, before anything moved. */
IPErrorCode ipOrthRotate90InPlace(IPWState *state, void *scratch, void *src, void *newOrigin,
                                  int32_t srcFW, int32_t srcFH, int32_t scratchFW,
                                  int32_t srcStride, int32_t scratchStride, int32_t depth);
IPErrorCode ipOrthRotate270InPlace(IPWState *state, void *scratch, void *src, void *newOrigin,
                                   int32_t srcFW, int32_t srcFH, int32_t scratchFW,
                                   int32_t srcStride, int32_t scratchStride, int32_t depth);

/* ---- Drivers over framed buffers ---- */

/* Rotates the image of a framed raster (framed origin `src`, framed size srcFW x srcFH =
 * image + 64 each way, srcStride bytes per row) by 90 degrees clockwise (or by 270) into
 * the image area of the framed destination at `dst` (dstStride bytes per row), whose image
 * is srcFH - 64 pixels wide and srcFW - 64 rows high. Depth 1, 2, 4 or 8. Only image
 * pixels and up to one word group and one source byte of overhang inside the
 * destination's frame are written.
 * Returns 0 (also for an empty image); 8 for another depth; 2 for a null buffer, a
 * framed size below 64, or an origin or stride that is not a multiple of 4; 1 when the
 * context cannot be allocated; 12 when the tile context would not rotate every row. */
IPErrorCode ipOrthRotate90(IPWState *state, void *dst, const void *src, int32_t srcFW,
                           int32_t srcFH, int32_t srcStride, int32_t dstStride, int32_t depth);
IPErrorCode ipOrthRotate270(IPWState *state, void *dst, const void *src, int32_t srcFW,
                            int32_t srcFH, int32_t srcStride, int32_t dstStride, int32_t depth);

/* Rotates the image by 180 degrees: destination row H - 1 - y gets source row y reversed.
 * dst may equal src (with equal strides) for an in-place rotation; other overlaps are not
 * allowed. In the destination, the bits after the last pixel of a row are 0 (a copy) or
 * come from the mirrored left frame word of the row (in place; 0 with a cleared frame).
 * Returns 0 (also for an empty image); 8 for another depth; 2 for a null buffer, a framed
 * size below 64 or an origin or stride that is not a multiple of 4; 1 when the context
 * cannot be allocated. */
IPErrorCode ipOrthRotate180Rows(IPWState *state, void *dst, const void *src, int32_t framedWidth,
                                int32_t framedHeight, int32_t srcStride, int32_t dstStride,
                                int32_t depth);

/* ---- Tile contexts of the 90 and 270 degree rotations ---- */

typedef struct OrthRotContext OrthRotContext;

/* One step of a tile walk: tile row i, tile column j. */
typedef IPErrorCode (*OrthRotTileFn)(IPWState *state, int32_t i, int32_t j,
                                     OrthRotContext *context);

/* Tile width in destination bytes: 16, 32, 32, 64 for depths 1, 2, 4, 8. Returns 0; 8 for
 * another depth; 2 for a null width. */
IPErrorCode ipOrthRotGetTileSize(IPWState *state, int32_t depth, int32_t *width);

/* Fills the 256-entry spread table of a depth (1: bit k at bit 4k; 2: field k at bits 8k,
 * 8k + 1; 4: high nibble at bits 16-19, low nibble at bits 0-3). Returns 0; 118 for a null
 * table; 8 for depth 8 or another depth (no table is used at depth 8). */
IPErrorCode ipOrthRotLoadSpreadTable(IPWState *state, int32_t depth, uint32_t *table);
IPErrorCode ipOrthRotNibbleSpreadTable(IPWState *state, uint32_t *table);

/* Creates a tile context over the first min(H, rowLimit) rows counted up from row H - 1
 * (90), or over the rows from a word-group boundary counted from row 0 down to row H - 1
 * (270, all H rows when rowLimit >= H).
 *   srcFirst  in  first image pixel of the source; the rows above (90) or below (270) the
 *                 rotated rows are read up to one word group past them
 *   W, H, depth, srcStride  in  image size, depth 1, 2, 4 or 8, bytes per source row
 *   dstFirst, dstStride  in  first image pixel of the destination
 *   tileRows, tileCols, rowsRotated, context, worker  out  the walk and its tile worker;
 *                 *context is owned by the caller; free it with the matching ...Free
 * Returns 0; 1 for a null state or when memory runs out (nothing allocated); 8 for
 * another depth; 2 for a null output, a negative size or a row limit below 0. */
IPErrorCode ipOrthRot90Create(IPWState *state, const void *srcFirst, int32_t W, int32_t H,
                              int32_t depth, int32_t srcStride, void *dstFirst, int32_t rowLimit,
                              int32_t dstStride, int32_t *tileRows, int32_t *tileCols,
                              int32_t *rowsRotated, OrthRotContext **context,
                              OrthRotTileFn *worker);
IPErrorCode ipOrthRot270Create(IPWState *state, const void *srcFirst, int32_t W, int32_t H,
                               int32_t depth, int32_t srcStride, void *dstFirst,
                               int32_t rowLimit, int32_t dstStride, int32_t *tileRows,
                               int32_t *tileCols, int32_t *rowsRotated,
                               OrthRotContext **context, OrthRotTileFn *worker);

/* Per tile, in this order: the tile hook (positions the tile), the worker, the after-tile
 * step (does nothing). Each returns 0. Tiles are walked row by row from i = 0, j = 0. */
IPErrorCode ipOrthRot90TileHook(IPWState *state, int32_t i, int32_t j, OrthRotContext *context);
IPErrorCode ipOrthRot270TileHook(IPWState *state, int32_t i, int32_t j,
                                 OrthRotContext *context);
IPErrorCode ipOrthRot90Tile(IPWState *state, int32_t i, int32_t j, OrthRotContext *context);
IPErrorCode ipOrthRot270Tile(IPWState *state, int32_t i, int32_t j, OrthRotContext *context);
IPErrorCode ipOrthRotNoHook(IPWState *state, int32_t i, int32_t j, OrthRotContext *context);
IPErrorCode ipOrthRot270NoHook(IPWState *state, int32_t i, int32_t j, OrthRotContext *context);

/* Frees the context and its spread table through set 0 and clears *context. Accepts null.
 * Returns 0. */
IPErrorCode ipOrthRot90Free(IPWState *state, OrthRotContext **context);
IPErrorCode ipOrthRot270Free(IPWState *state, OrthRotContext **context);

/* ---- Row-reversal context of the 180 degree rotation ---- */

typedef struct OrthRot180Context OrthRot180Context;
typedef IPErrorCode (*OrthRot180RowFn)(IPWState *state, OrthRot180Context *context);

/* Creates the context over W x H pixels from srcFirst to dstFirst (dstFirst == srcFirst:
 * in place) and picks the row function (copy or swap, with or without a shift). Depths 1,
 * 2 and 4 pick their mirror tables, any other the byte table.
 * Returns 0; 1 for a null state or when memory runs out; 2 for a null output or a
 * negative size. *context is owned by the caller; free it with ipOrthRot180Free. */
IPErrorCode ipOrthRot180Create(IPWState *state, const void *srcFirst, int32_t W, int32_t H,
                               int32_t depth, int32_t srcStride, void *dstFirst,
                               int32_t dstStride, OrthRot180Context **context,
                               OrthRot180RowFn *rowFunction);
/* The before-rows step: does nothing. Returns 0. */
IPErrorCode ipOrthRot180NoHook(IPWState *state, OrthRot180Context *context);
/* Stores the rows still to do (0 after the row function). Returns 0; 2 for a null output. */
IPErrorCode ipOrthRot180RowsLeft(IPWState *state, OrthRot180Context *context, int32_t *count);
/* Frees the context through set 0 and clears *context. Accepts null. Returns 0. */
IPErrorCode ipOrthRot180Free(IPWState *state, OrthRot180Context **context);

#ifdef __cplusplus
}
#endif

#endif
