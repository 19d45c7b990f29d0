/* Grey-level morphology of 8-bit rasters: dilation (maximum over a structuring element),
 * erosion (minimum), opening and closing ("morphg1"), the line and rectangle methods with
 * their running-extreme kernels ("morphg2") and the histogram scan for any other element
 * ("morphg4").
 *
 * Rasters: depth 8, byte order 0, one or three channels, a 32-pixel frame (pixrValidate
 * codes 1000 to 1004). An element covers, with its centre on sample (x, y), the samples
 * (x + i - cx, y + j - cy) of its hits (i, j); it is not reflected. Every hit must lie at
 * most 32 samples from the centre in each direction, else IPS_BAD_PARAMETER (2).
 * Samples outside the image count as 0 for dilation and 255 for erosion by one-row,
 * one-column and solid-rectangle elements, and as the image's smallest (dilation) or
 * largest (erosion) sample for any other element. Each call borrows the source's frame
 * and leaves it holding 0 when it returns, on success and on failure alike, so a source
 * must not be read elsewhere during the call.
 *
 * Every routine returns an IPErrorCode (0 for success) and reports each failure through
 * ipwReportError with its family's name. IPS_NO_MEMORY (1) for a null state or a failed
 * allocation. */
#ifndef CONVPIPE_PIXR_GREYMORPH_H
#define CONVPIPE_PIXR_GREYMORPH_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "strel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Whole rasters ---- */

/* Dilation (erosion) of every channel of source by element into *dest.
 *   source  in   depth 8, 1 or 3 channels, frame 32; its frame is rewritten and left 0
 *   element in   any shape; hits within 32 of the centre
 *   dest    in/out  null: a new raster like the source (cleared frame), owned by the
 *                caller (pixrDestroy); the source itself: in place; another raster is
 *                reused when it has the source's properties and a size within 32 of it
 *                (a narrower or lower one gets the source's size, the excess cleared
 *                from its frame again), else 112.
 * Returns 118 for a null source, element or dest; 1000-1004 for the source; 2 for an
 * element reaching past 32; 112 as above; 1 when memory runs out; the codes of the
 * raster and element routines. *dest is written only on success; a raster made by the
 * call is destroyed on failure, a reused one may hold a partial result. */
IPErrorCode pixrGrayDilate(IPWState *state, Pixr *source, const Strel *element, Pixr **dest);
IPErrorCode pixrGrayErode(IPWState *state, Pixr *source, const Strel *element, Pixr **dest);

/* Opening (erosion, then dilation of the result) and closing (dilation, then erosion) by
 * the same element, through a temporary like the source. Arguments, results and
 * failures as pixrGrayDilate. */
IPErrorCode pixrGrayOpen(IPWState *state, Pixr *source, const Strel *element, Pixr **dest);
IPErrorCode pixrGrayClose(IPWState *state, Pixr *source, const Strel *element, Pixr **dest);

/* ---- One channel ---- */

/* The operation on one channel, the method chosen by the element's shape (one row or one
 * column: line; solid rectangle: rectangle; otherwise the histogram scan).
 *   source  in   one channel, depth 8, frame 32
 *   dest    out  an existing one-channel raster of depth 8 and frame 32, at most 32
 *                samples narrower and lower than the source (112 otherwise); may be the
 *                source. It receives the source's width and height.
 * Returns 118 for a null argument, 1000-1004 for either raster, 2 for a reach past 32,
 * 1 when memory runs out. */
IPErrorCode pixrGrayDilateChannel(IPWState *state, Pixr *source, const Strel *element, Pixr *dest);
IPErrorCode pixrGrayErodeChannel(IPWState *state, Pixr *source, const Strel *element, Pixr *dest);

/* Line method: as the channel operation for a one-row or one-column element (shape 1 or
 * 2); 2 for any other shape. */
IPErrorCode pixrGrayDilateLine(IPWState *state, Pixr *source, const Strel *element, Pixr *dest);
IPErrorCode pixrGrayErodeLine(IPWState *state, Pixr *source, const Strel *element, Pixr *dest);

/* Rectangle method: a row pass, then a column pass, for a solid rectangle (shape 4); 2 for
 * any other shape. */
IPErrorCode pixrGrayDilateRect(IPWState *state, Pixr *source, const Strel *element, Pixr *dest);
IPErrorCode pixrGrayErodeRect(IPWState *state, Pixr *source, const Strel *element, Pixr *dest);

/* Histogram scan for an element in offset form (strelgFromStrel); the offsets' extents
 * must lie within 32 of the centre (2). Otherwise as the channel operation. */
IPErrorCode pixrGrayDilateShape(IPWState *state, Pixr *source, const StrelOffsets *offsets,
                                Pixr *dest);
IPErrorCode pixrGrayErodeShape(IPWState *state, Pixr *source, const StrelOffsets *offsets,
                               Pixr *dest);

/* ---- Kernels over framed buffers ---- */

/* Running maximum (minimum) along rows: destination sample (x, y) is the extreme of the
 * source samples x - centerColumn .. x - centerColumn + elementWidth - 1 of row y.
 *   width, height   image size, >= 0
 *   dstStride, dstFrame, dstFramed   destination framed area; it receives width x height
 *   srcFramed, srcStride, srcFrame   source framed area (frame >= the element's reach);
 *                   its frame is filled (0 or 255) during the call and left 0
 * The column kernels do the same down columns with elementHeight and centerRow.
 * Returns 118 for a null buffer, 2 for a negative size, an element width (height) below 1
 * or a reach past the source's frame, 1 when memory runs out. */
IPErrorCode pixrGrayRowMax(IPWState *state, int32_t width, int32_t height, int32_t dstStride,
                           int32_t dstFrame, uint8_t *srcFramed, int32_t srcStride,
                           int32_t srcFrame, int32_t elementWidth, int32_t centerColumn,
                           uint8_t *dstFramed);
IPErrorCode pixrGrayRowMin(IPWState *state, int32_t width, int32_t height, int32_t dstStride,
                           int32_t dstFrame, uint8_t *srcFramed, int32_t srcStride,
                           int32_t srcFrame, int32_t elementWidth, int32_t centerColumn,
                           uint8_t *dstFramed);
IPErrorCode pixrGrayColumnMax(IPWState *state, int32_t width, int32_t height, int32_t dstStride,
                              int32_t dstFrame, uint8_t *srcFramed, int32_t srcStride,
                              int32_t srcFrame, int32_t elementHeight, int32_t centerRow,
                              uint8_t *dstFramed);
IPErrorCode pixrGrayColumnMin(IPWState *state, int32_t width, int32_t height, int32_t dstStride,
                              int32_t dstFrame, uint8_t *srcFramed, int32_t srcStride,
                              int32_t srcFrame, int32_t elementHeight, int32_t centerRow,
                              uint8_t *dstFramed);

/* Serpentine histogram scan: destination sample p is the maximum (minimum) of the source
 * samples p + hitOffsets[k]. Offsets are dy * srcStride + dx; edgeCounts and edgeOffsets
 * list, in the order right, top, left, bottom, the hits with no hit on that side. Image
 * origins address sample (0, 0); srcImage and srcStride must be multiples of 4, as every
 * raster's are. The source's frame is filled with the image's smallest (largest) sample
 * during the call and left 0. Returns 118 for a null buffer or list, 2 for a negative
 * size or count, 1 when memory runs out. */
IPErrorCode pixrGrayShapeMax(IPWState *state, int32_t width, int32_t height, int32_t dstStride,
                             uint8_t *srcImage, int32_t srcStride, int32_t srcFrame,
                             int32_t hitCount, const intptr_t *hitOffsets,
                             const int32_t edgeCounts[4], const intptr_t *const edgeOffsets[4],
                             uint8_t *dstImage);
IPErrorCode pixrGrayShapeMin(IPWState *state, int32_t width, int32_t height, int32_t dstStride,
                             uint8_t *srcImage, int32_t srcStride, int32_t srcFrame,
                             int32_t hitCount, const intptr_t *hitOffsets,
                             const int32_t edgeCounts[4], const intptr_t *const edgeOffsets[4],
                             uint8_t *dstImage);

#ifdef __cplusplus
}
#endif

#endif
