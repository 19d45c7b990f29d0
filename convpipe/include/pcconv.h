/* Pixel conversions between rasters and caller buffers.
 *
 * Two outside layouts: bitmap rows (bottom-up, each row padded to 4 bytes; 24-bit pixels
 * byte-ordered channel 2, channel 1, channel 0), in which the pipeline hands page images
 * out, and native-order rows ((depth x width + 7) / 8 bytes of pixels, the caller's stride),
 * the byte order of the platform bitmap format.
 *
 * Every call checks the raster with pixrValidate (32-pixel frame, byte order 0, the
 * channels and depths named per call; its codes 1000 to 1004 otherwise), reports each
 * failure through ipwReportError with the source name "pcconv" and returns an
 * IPErrorCode: 0 success, 118 a null buffer or output, 2 a bad row range, size or overlap,
 * and the raster core's codes as they come. */
#ifndef CONVPIPE_PCCONV_H
#define CONVPIPE_PCCONV_H

#include <stddef.h>
#include <stdint.h>

#include "ip_byteorder.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies raster rows into bitmap rows of ((depth x width + 31) / 32) x 4 bytes: buffer row
 * 0 holds the last raster row of the range, the last buffer row its first.
 *   raster    in   one channel, any depth
 *   invert    in   0 copies; non-zero inverts every bit, the pad bits past the width too
 *   firstRow, rowCount  in  the range; rowCount 0 takes the whole raster (firstRow
 *                       ignored); a range outside 0 to height gives 2
 *   buffer    out  rowCount rows; left as it was on failure */
IPErrorCode pcconvPixrToBuffer(IPWState *state, Pixr *raster, int32_t invert,
                               int32_t firstRow, int32_t rowCount, void *buffer);

/* The reverse of pcconvPixrToBuffer: bitmap rows into the raster's rows, after which the
 * raster's whole frame is cleared. Same arguments and codes. */
IPErrorCode pcconvBufferToPixr(IPWState *state, const void *buffer, int32_t invert,
                               int32_t firstRow, int32_t rowCount, Pixr *raster);

/* The three 8-bit channels to 24-bit bitmap rows of ((24 x width + 31) / 32) x 4 bytes,
 * each pixel's bytes from channel 2, channel 1, channel 0 (B, G, R for an RGB raster); the
 * row pad is zeroed. Row range and order as pcconvPixrToBuffer. */
IPErrorCode pcconvPlanesToRGBBuffer(IPWState *state, Pixr *raster, int32_t firstRow,
                                    int32_t rowCount, void *buffer);

/* 24-bit bitmap rows (bytes for channel 2, 1, 0) into the three 8-bit channels. */
IPErrorCode pcconvRGBBufferToPlanes(IPWState *state, const void *buffer, int32_t firstRow,
                                    int32_t rowCount, Pixr *raster);

/* The row routine behind the bitmap calls: kind 0 stores the word byte-swapper (inverting
 * when invert != 0) at *wordConverter; any other kind stores the plane converter
 * (interleaving when direction != 0, splitting otherwise) at *planeConverter. 2 when the
 * output asked for is null. */
IPErrorCode pcconvGetRowConverter(IPWState *state, int32_t invert, int32_t direction,
                                  int32_t kind, IPWordRoutine *wordConverter,
                                  IPPlaneRoutine *planeConverter);

/* Native rows into a raster of width x height x depth (frame 32).
 *   native        in      height rows nativeStride bytes apart
 *   mode          in      0 copies, non-zero complements every byte
 *   raster        in/out  a raster to reuse (the reuse check's failure is returned, the
 *                         raster untouched), or empty: a new raster owned by the caller
 *                         (pixrDestroy); one made here is destroyed again on failure
 * The frame around the image is cleared. */
IPErrorCode pcconvNativeToNewPixr(IPWState *state, const void *native, int32_t width,
                                  int32_t height, int32_t depth, int32_t nativeStride,
                                  int32_t xRes, int32_t yRes, int32_t mode, Pixr **raster);

/* rowCount native rows into the raster's rows from firstRow on, the frame left alone.
 * depth and width must be the raster's, and the rows inside it (2 otherwise). The native
 * rows and the raster may share memory: a raster that starts before the native rows and
 * reaches into them gives 2, as does one that starts inside them and ends before they do;
 * one that starts inside them and reaches past their end is converted from the last row
 * back, so nothing is overwritten before it is read. */
IPErrorCode pcconvNativeToPixrRows(IPWState *state, const void *native, int32_t depth,
                                   int32_t rowCount, int32_t width, int32_t nativeStride,
                                   int32_t firstRow, int32_t mode, Pixr *raster);

/* Every raster row to native rows nativeStride bytes apart. 2 when the raster starts
 * before the destination and reaches into it, or starts inside it and ends before it. */
IPErrorCode pcconvPixrToNative(IPWState *state, Pixr *raster, int32_t nativeStride,
                               int32_t mode, void *native);

/* Raster rows firstRow to firstRow + rowCount - 1 to native rows; 2 for a negative first
 * row or count, or a range past the height. No overlap check: the caller keeps the two
 * apart. */
IPErrorCode pcconvPixrRowsToNative(IPWState *state, Pixr *raster, int32_t firstRow,
                                   int32_t rowCount, int32_t nativeStride, int32_t mode,
                                   void *native);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PCCONV_H */
