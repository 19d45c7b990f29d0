/* Run and component histograms of rasters, and one thinning pass of 1-bit strokes.
 *
 * Each routine validates its rasters (pixrValidate codes 1000 to 1004), returns an
 * IPErrorCode (0 for success) and reports each failure through ipwReportError with its
 * family's name ("cchisto", "runhist1", "thin"). */
#ifndef CONVPIPE_PIXR_RUNSTATS_H
#define CONVPIPE_PIXR_RUNSTATS_H

#include <stddef.h>
#include <stdint.h>

#include "histo.h"
#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"
#include "strel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per grey level t (0..255), the number of horizontal runs of pixels that are all at or
 * below t (direction 0) or all at or above t (any other direction), summed over the rows.
 * A row is followed once, keeping the extreme level reached; a turn is registered at that
 * extreme, so a one-pixel spike or dip is not an extremum of its own.
 *   raster     in      depth 4 or 8, 1 or 3 channels (the reference channel is read),
 *                      byte order 0, frame 32; a 4-bit pixel counts as value x 16
 *   direction  in      0: runs at or below the level; else at or above
 *   raw        in      non-zero: the bins keep the per-level differences (no running sums)
 *   histogram  in/out  null: a new histogram (0..255, one guard bin each side) owned by
 *                      the caller (histoDestroy); else one of range 0..255 with at least
 *                      one guard bin each side (the guard bins are used as scratch), whose
 *                      bins are cleared first
 * Returns 0; 118 for a null histogram address; 2 for a histogram of another range or
 * without guard bins (left as it was); 1 when a new one cannot be made. */
IPErrorCode pixrCCHistogram(IPWState *state, Pixr *raster, int32_t direction, int32_t raw,
                            Histo **histogram);

/* Counts the lengths of the horizontal runs of a window of a 1-bit raster into bins.
 *   raster     in   depth 1, one channel, byte order 0, frame 32
 *   rowSkip    in   rows skipped between sampled rows (0: every row)
 *   rect       in   the window (x, y, width, height in image pixels), or null: the image
 *   colorMode  in   1: runs of set pixels; 0: runs of clear pixels; 2: periods (from the
 *                   start of one run of set pixels to the start of the next)
 *   binCount   in   bins holds binCount 32-bit counts; bin L receives the runs of length L
 *   edgeFlag   in   0: runs touching the window's left or right edge are left out; else
 *                   they count with their length inside the window (mode 2 needs 0)
 *   overflowFlag in non-zero: runs of at least min(binCount, width + 1) pixels go to the
 *                   last bin
 *   weightFlag in   non-zero: a run adds its length instead of 1
 *   bins       out  cleared, then the counts
 * Returns 0; 2 for null bins, a window with a negative corner, an empty window or one
 * that leaves the image, rowSkip < 0, a colour mode outside 0..2, or mode 2 with an edge
 * flag; 1 when memory runs out. */
IPErrorCode pixrRunHistogram(IPWState *state, Pixr *raster, int32_t rowSkip, const Rect *rect,
                             int32_t colorMode, int32_t binCount, int32_t edgeFlag,
                             int32_t overflowFlag, int32_t weightFlag, uint32_t *bins);

/* Removes one layer of boundary pixels from the strokes of a 1-bit raster: four
 * hit-or-miss erosions by 3 x 3 elements (S0 and its turns by 90, 180 and 270 degrees
 * clockwise), each result removed before the next erosion.
 *   source  in      depth 1, one channel, byte order 0, frame 32; not changed unless it
 *                   is the destination
 *   dest    in/out  null: a new framed copy owned by the caller; the source itself: in
 *                   place; else a 1-bit raster that receives a copy of the source first
 * Returns 0; 118 for a null dest address; validation, copy, element, erosion and logic
 * codes. On failure a raster made here is destroyed (*dest unchanged); a given
 * destination keeps what was done. */
IPErrorCode pixrThinPass(IPWState *state, Pixr *source, Pixr **dest);

/* A new element, the square `element` turned by 90 degrees clockwise: cell (row i,
 * column k) is the element's cell (row height - 1 - k, column i); the centre's column and
 * row are swapped. The result (owned by the caller, strelDestroy) goes to *out.
 * Returns 0; 118 for a null element or out; 2 for an element that is not square; 1. */
IPErrorCode strelRotate90(const Strel *element, IPWState *state, Strel **out);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_RUNSTATS_H */
