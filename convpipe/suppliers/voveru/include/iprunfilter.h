/* Run-length histograms and run filters of 1-bit rasters: counting the lengths of the
 * horizontal runs of a rectangle, and removing or keeping runs by length along rows or
 * along columns. Inner routines: they report nothing and return an IPErrorCode.
 *
 * Rows are word-packed: pixel x is bit 31 - (x mod 32) of word x / 32, 1 a set pixel.
 * The filters take framed rasters: the address given is the framed area's first row,
 * every raster has a 32-pixel frame on all four sides, the framed width and height
 * (image size + 64) are passed, and the image begins 32 rows and one word in. */
#ifndef CONVPIPE_IPRUNFILTER_H
#define CONVPIPE_IPRUNFILTER_H

#include <stddef.h>
#include <stdint.h>

#include "iprunlist.h"
#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the run lengths of the rectangle's rows to bins (the caller clears them first).
 *   buffer, stride   in  row 0 of the raster and bytes between rows
 *   x0, y0, width, height  in  the rectangle: columns x0 .. x0 + width - 1 of the rows
 *                          y0, y0 + rowStep, ... below y0 + height
 *   bins, binCount   in/out  binCount 32-bit bins; a length L < binCount goes to bin L
 *   mode       in  0: runs of 0-pixels; 1: runs of 1-pixels; 2: periods, from the first
 *                  pixel of a run of 1-pixels to the first pixel of the next one in the row
 *   edgeFlag   in  0: runs touching the rectangle's left or right edge are not counted (in
 *                  mode 2, periods whose first run touches the left edge); 1: they are,
 *                  with their length inside the rectangle
 *   overflowFlag in non-zero: every length from min(binCount, width + 1) up to width is
 *                  added into bin binCount - 1 as well; 0: longer runs are not counted
 *   weightFlag in  0: bins count runs; 1: bins count the pixels of their runs (L x count)
 * Returns 0 (also for an empty rectangle); 2 for a mode outside 0..2, mode 2 with edgeFlag
 * set, a null buffer or bins, binCount or rowStep below 1, or a negative x0, y0, width
 * or height; 1 when the work area cannot be allocated (also for a null state). Bins are
 * only changed on success. */
IPErrorCode ipRunHistogram(IPWState *state, const uint32_t *buffer, int32_t stride, int32_t x0,
                           int32_t y0, int32_t width, int32_t height, uint32_t *bins,
                           int32_t binCount, int32_t rowStep, int32_t mode, int32_t edgeFlag,
                           int32_t overflowFlag, int32_t weightFlag);

/* Sizes of the work record of the filters for a raster of the given framed size.
 *   kind  in  1 horizontal: runArrayBytes = 8 x (image width / 2) + 24, band 0;
 *             0 vertical: runArrayBytes = 8 x (image height / 2) + 24 and the band buffer:
 *             a framed 1-bit raster (image height) pixels wide and 32 rows high, its
 *             stride and size (with room to align it) by ipComputeStride;
 *             2 both: the band of kind 0, the run array for the larger image side
 * Returns 0; 2 for another kind, null outputs or a framed size below 64; the failure of
 * ipComputeStride. */
IPErrorCode ipRunFilterWorkSize(IPWState *state, int32_t framedWidth, int32_t framedHeight,
                                int32_t kind, int32_t *runArrayBytes, int32_t *bandBytes,
                                int32_t *bandStride);

/* Filters the runs of every image row by length.
 *   runs, runArrayBytes  in  work array of runArrayBytes / 8 runs, or null: the filter
 *                        allocates image width / 2 + 3 runs (set 0) and frees them
 *   src, dst        in, in/out  framed areas; the same address filters in place
 *   runColour       in  1: the runs of 1-pixels are judged; 0: the gaps before, between
 *                       and after them
 *   outsideColour   in  when equal to runColour the world beyond the image has that
 *                       colour: a judged run touching the left edge starts at -65536, one
 *                       touching the right edge ends at 65536
 *   minLength, maxLength  in  a run is in range when minLength <= length <= maxLength
 *   mode            in  0 keeps the runs in range and removes the others; 1 the opposite
 * With src and dst apart, kept runs of colour 1 are set in dst and kept runs of colour 0
 * cleared in it; nothing else of dst changes (callers clear dst for colour 1 and set it
 * for colour 0 first). In place, removed runs of colour 1 are cleared and removed runs
 * of colour 0 set.
 * Returns 0; 2 for a null src or dst, a framed size below 64, a colour or mode other than
 * 0 or 1, or a stride too small for the framed row; 1 when the run array cannot be
 * allocated; 7 when a row has more runs than the array holds (rows before it are
 * written). */
IPErrorCode ipRunFilterHorizontal(IPWState *state, IPRunPair *runs, int32_t runArrayBytes,
                                  const uint32_t *src, int32_t framedWidth,
                                  int32_t framedHeight, int32_t srcStride, int32_t dstStride,
                                  int32_t runColour, int32_t outsideColour, int32_t minLength,
                                  int32_t maxLength, int32_t mode, uint32_t *dst);

/* The same filter along the columns, in bands of 32 columns: each band is turned into the
 * rows of a band buffer, filtered in place there and turned back into dst. The image
 * columns of dst are replaced whatever they held, so dst needs no preparation and may be
 * src; afterwards dst's right frame strip (the 32 framed columns past the image) is
 * cleared over the whole framed height.
 *   runs, runArrayBytes  in  work array, or null: image height / 2 + 3 runs are allocated
 *   band, bandStride     in  band buffer of at least the band bytes of
 *                        ipRunFilterWorkSize (its start need not be aligned) and its
 *                        stride, or null: one is allocated (set 0, zeroed) and freed
 * Other arguments as in ipRunFilterHorizontal, with the same result codes (2 also for a
 * band stride below the one ipRunFilterWorkSize gives); a failure of the raster
 * operation is returned. A failed filter leaves dst partly written. */
IPErrorCode ipRunFilterVertical(IPWState *state, IPRunPair *runs, int32_t runArrayBytes,
                                void *band, int32_t bandStride, const uint32_t *src,
                                int32_t framedWidth, int32_t framedHeight, int32_t srcStride,
                                int32_t dstStride, int32_t runColour, int32_t outsideColour,
                                int32_t minLength, int32_t maxLength, int32_t mode,
                                uint32_t *dst);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPRUNFILTER_H */
