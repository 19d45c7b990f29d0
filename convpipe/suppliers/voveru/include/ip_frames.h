/* Framed rasters of the bit-level image library: strides, buffer sizes and alignment,
 * tail bits, frames and margins, copies into and out of framed buffers, and rows
 * converted between the raster's word order and the byte order of platform bitmaps.
 *
 * A framed raster is the image surrounded by a frame of `frame` pixels (0 or 32; the
 * routines that clear or copy frames assume 32) on every side. Rows are `stride` bytes
 * apart and hold 32-bit words, first pixel in the most significant bits. The kernel unit
 * (ipGetKernelUnit: 32 bytes with the state's wide-kernel option, else 4) is the multiple
 * of every stride and of the address of every raster's first image pixel.
 *
 * Native byte order: byte k of a platform row is the byte at address (row + k) XOR 3 of a
 * word-aligned raster row. All routines return 0 on success unless said otherwise. */
#ifndef CONVPIPE_IP_FRAMES_H
#define CONVPIPE_IP_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Geometry ---- */

/* Stride and buffer size of a raster. The framed row's bits are raised to a multiple of
 * 32 and then of the unit; the framed height is raised to A rows so that A * depth is a
 * multiple of the unit's bits; size = stride * A + unit (room for the alignment offset).
 *   width, height, depth, frame  in  image size, bits per pixel, frame in pixels
 *   stride, bufferSize           out
 * Returns 0; 2 for a null output, a negative size or frame, a depth outside 1 to 32, or a
 * size that does not fit in 31 bits (outputs untouched); 121 for a null state. */
IPErrorCode ipComputeStride(IPWState *state, int32_t width, int32_t height, int32_t depth,
                            int32_t frame, int32_t *stride, intptr_t *bufferSize);

/* Offset (0 to unit - 1) to add to a buffer address so that the raster's first image
 * pixel, frame * depth / 8 bytes into the framed row, lies on a unit boundary. `unused` does
 * not change the result. Returns 0; 2 for a null offset; 121 for a null state. */
IPErrorCode ipComputeAlignOffset(IPWState *state, const void *address, intptr_t unused,
                                 int32_t depth, int32_t frame, intptr_t *offset);

/* Offset from a buffer address to the first image pixel of a raster whose framed area
 * starts at the aligned position: stride * frame + frame * depth / 8 + alignment offset.
 * Returns 0; 2 for a null offset; 121 for a null state. */
IPErrorCode ipComputeImageOffset(IPWState *state, const void *address, int32_t stride,
                                 int32_t depth, int32_t frame, intptr_t *offset);

/* ---- Right edge and frame ---- */

/* Clears the tail bits (pixels past `width` in the last word holding image pixels) of
 * `height` rows starting at the image origin. Depth 1, 2, 4 or 8; another depth gives 2
 * and changes nothing. */
IPErrorCode ipClearRightEdge(IPWState *state, void *imageOrigin, int32_t width, int32_t height,
                             int32_t stride, int32_t depth);

/* For each of `rows` words `stride` bytes apart from firstWord: a word with a bit of
 * clearMask set becomes word AND keepMask; other words are not written. Returns 0. */
IPErrorCode ipMaskLastWords(IPWState *state, void *firstWord, int32_t stride, int32_t rows,
                            uint32_t keepMask, uint32_t clearMask);

/* Clears the 32-pixel frame of a framed raster (four clear raster operations: top, left,
 * right, bottom band), given its framed origin and framed extent. Returns 0. */
IPErrorCode ipClearFrame(IPWState *state, void *framedOrigin, int32_t framedWidth,
                         int32_t framedHeight, int32_t stride, int32_t depth);

/* Clears only the 32 frame rows above and below the image. Returns 0. */
IPErrorCode ipClearFrameTopBottom(IPWState *state, void *framedOrigin, int32_t framedWidth,
                                  int32_t framedHeight, int32_t stride, int32_t depth);

/* Clears the frame pixels within xMargin pixels right of the image (in every image row)
 * and within yMargin rows below it (the whole framed width); both 0 to 32. For depths 1 to
 * 8, when the last image pixel and pixel width + xMargin share a word, the tail bits of
 * the last image word are cleared instead (also for xMargin 0).
 * Returns 0; 2 for a depth other than 1, 2, 4, 8 or 16 or a margin outside 0 to 32. */
IPErrorCode ipClearFrameMargins(IPWState *state, void *framedOrigin, int32_t framedWidth,
                                int32_t framedHeight, int32_t stride, int32_t depth,
                                int32_t xMargin, int32_t yMargin);

/* ---- Copies ---- */

/* Plain images are in the raster word order, ceil(width * depth / 32) words per row.
 *
 * Copies a plain image (rows srcStride bytes apart) into the framed buffer dst (frame 32,
 * stride from ipComputeStride), clears the frame rows above and below, and leaves the tail
 * bits and the pad words left and right of every row 0. Rows are copied last to first, so
 * dst may overlap src at higher addresses. srcStride 0 does nothing.
 * Returns 0; 12 when the stride cannot be computed; a raster-operation failure. */
IPErrorCode ipCopyRowsToFramed(IPWState *state, const void *src, int32_t width, int32_t height,
                               int32_t depth, int32_t srcStride, void *dst);

/* As ipCopyRowsToFramed with the destination stride given. */
IPErrorCode ipCopyRowsToFramedStride(IPWState *state, const void *src, int32_t width,
                                     int32_t height, int32_t depth, int32_t srcStride,
                                     void *dst, int32_t dstStride);

/* Copies the image area of a framed raster (frame 32) into the image area of another of
 * the same image size, then clears the destination's tail bits. Returns 0, or the failure
 * of the raster operation. */
IPErrorCode ipCopyFramedToFramed(IPWState *state, const void *src, int32_t srcFramedWidth,
                                 int32_t srcFramedHeight, int32_t depth, int32_t srcStride,
                                 void *dst, int32_t dstStride);

/* Copies the image area of a framed raster (frame 32), ceil(width * depth / 32) words per
 * row (tail bits as they are), into a plain buffer with rows dstStride bytes apart. srcStride 0 does nothing.
 * ipCopyFramedToPlainMin1 copies at least one pixel and one row when the framed width or
 * height is 64 or less. Returns 0; 2 for an extent that leaves a negative image. */
IPErrorCode ipCopyFramedToPlain(IPWState *state, const void *src, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t depth, int32_t srcStride,
                                void *dst, int32_t dstStride);
IPErrorCode ipCopyFramedToPlainMin1(IPWState *state, const void *src, int32_t srcFramedWidth,
                                    int32_t srcFramedHeight, int32_t depth, int32_t srcStride,
                                    void *dst, int32_t dstStride);

/* Zeroes padBytes bytes at framedRow, copies rowBytes bytes from srcRow (any byte address)
 * after them, ANDs the last word of the copied row with keepMask and zeroes the rest of
 * that word and padBytes bytes after it. framedRow and padBytes are multiples of 4. */
IPErrorCode ipCopyRowIntoFrame(IPWState *state, void *framedRow, const void *srcRow,
                               int32_t rowBytes, int32_t padBytes, uint32_t keepMask);

/* Copies n bytes; with a word-aligned dst it copies ceil(n / 4) whole words (so up to 3
 * bytes past n are read from src and written to dst). */
IPErrorCode ipCopyRowBytes(IPWState *state, void *dst, const void *src, int32_t n);

/* Zeroes padBytes bytes before and after dst and copies n bytes of src into dst; the
 * Invert form stores the complement of each byte. 0, or IPS_BAD_PARAMETER for negative sizes. */
IPErrorCode ipCopyRowPadded(IPWState *state, const void *src, void *dst, int32_t padBytes,
                            int32_t n);
IPErrorCode ipInvertCopyRowPadded(IPWState *state, const void *src, void *dst,
                                  int32_t padBytes, int32_t n);

/* ---- Native byte order ---- */

/* A row routine: converts one row of rowBytes bytes. The In routines fill a word-aligned
 * raster row from a native row at any address, with padBytes zero bytes before the raster
 * row and the rest of its last word plus padBytes zero bytes after it; the Out routines
 * fill a native row at any address from a raster row. Inv forms complement each byte. */
typedef void (*IPNativeRowFn)(IPWState *state, const void *srcRow, void *dstRow,
                              int32_t padBytes, int32_t rowBytes);

void ipNativeRowIn(IPWState *state, const void *srcRow, void *dstRow, int32_t padBytes,
                   int32_t rowBytes);
void ipNativeRowInInv(IPWState *state, const void *srcRow, void *dstRow, int32_t padBytes,
                      int32_t rowBytes);
void ipNativeRowOut(IPWState *state, const void *srcRow, void *dstRow, int32_t padBytes,
                    int32_t rowBytes);
void ipNativeRowOutInv(IPWState *state, const void *srcRow, void *dstRow, int32_t padBytes,
                       int32_t rowBytes);
/* Wide-register forms: the same bytes, 16 at a time. */
void ipNativeRowInWide(IPWState *state, const void *srcRow, void *dstRow, int32_t padBytes,
                       int32_t rowBytes);
void ipNativeRowInInvWide(IPWState *state, const void *srcRow, void *dstRow, int32_t padBytes,
                          int32_t rowBytes);
void ipNativeRowOutWide(IPWState *state, const void *srcRow, void *dstRow, int32_t padBytes,
                        int32_t rowBytes);
void ipNativeRowOutInvWide(IPWState *state, const void *srcRow, void *dstRow,
                           int32_t padBytes, int32_t rowBytes);

/* Picks the row routine for complement (non-zero: complementing) and direction (0: native
 * to raster, else raster to native); *wide is 1 when a wide form was picked (it must then
 * be bracketed by ipMmxBegin and ipMmxEnd). Returns 0; 118 for a null output. */
IPErrorCode ipSelectNativeRowRoutine(IPWState *state, int complement, int direction,
                                     IPNativeRowFn *routine, int *wide);

/* Converts `rows` rows of rowBytes bytes between a native buffer and a raster buffer, the
 * row pointers advancing by the two strides (negative for bottom-up buffers). direction 0
 * fills the raster from the native rows, any other value the native rows from the raster.
 * complement != 0 complements every byte. With padBytes (a multiple of 4, direction 0
 * only) each raster row gets padBytes zero bytes on both sides, and the 32 rows before
 * and after the raster rows are cleared over rowBytes + 2 * padBytes bytes: the raster is
 * then the image of a framed buffer whose frame is padBytes wide and 32 rows high.
 * Returns 0; 2 for padBytes not a multiple of 4, or not 0 with direction 1, or for negative
 * counts; the first failing raster operation's code. */
IPErrorCode ipNativePixelConvert(IPWState *state, void *native, void *raster,
                                 int32_t rowBytes, int32_t rows, int32_t padBytes,
                                 int complement, int32_t nativeStride, int32_t rasterStride,
                                 int direction);

/* ipNativePixelConvert without the clearing of the rows around the raster. */
IPErrorCode ipNativePixelConvertRows(IPWState *state, void *native, void *raster,
                                     int32_t rowBytes, int32_t rows, int32_t padBytes,
                                     int complement, int32_t nativeStride,
                                     int32_t rasterStride, int direction);

/* Returns 1: native order conversion is available. */
int ipNativeOrderAvailable(IPWState *state);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IP_FRAMES_H */
