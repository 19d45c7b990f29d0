/* Choosing one grey threshold for a raster or a window of it: from the component
 * histogram (the count of runs at or below each level), from the strongest neighbour
 * transitions, or from the dark flank of the main histogram peak.
 *
 * Rasters are depth 4 or 8, byte order 0, frame 32 (pixrValidate codes 1000 to 1004);
 * one channel for the component forms, one or three (the reference channel is read) for
 * the others. Each routine returns an IPErrorCode (0 for success), reports each failure
 * through ipwReportError ("ccthresh", "fthresh") and leaves its outputs unwritten on
 * failure. Rectangles are in image pixels; null means the whole image. */
#ifndef CONVPIPE_PIXR_AUTOTHRESH_H
#define CONVPIPE_PIXR_AUTOTHRESH_H

#include <stddef.h>
#include <stdint.h>

#include "histo.h"
#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The threshold of a component histogram (runs at or below each level, summed over rows).
 * The histogram is trimmed (leading empty bins, a trailing run of bins equal to the top
 * one), box-smoothed over max(12 x span / top, 1) bins, trimmed again of tails below
 * 3/10 of its mean; a flatness profile (largest step less each step) and its span areas
 * (ipProfileSpanAreas) follow.
 *   histogram  in   not changed
 *   weight     in   score mode: score = weight x area x sum(H) + H x sum(areas); the first
 *                   level of the largest score is chosen
 *   refine     in   score mode: non-zero moves the choice t toward the next valley of the
 *                   untrimmed histogram R: with its peak pk over t..top-1 near t, to the
 *                   first level from t where R's slope and curvature (ipwCurveFilter,
 *                   half-window index 1) are both positive, or else where the curvature
 *                   rises; otherwise to the lowest level of R over t..pk-1; a level at or
 *                   above `limit` becomes (limit + t) / 2
 *   mode       in   1: the centre of the plateau of the largest span area (within 0.3 %);
 *                   any other value: the score
 *   threshold  out  the level (0 when the trimmed range ends at level 0)
 * Returns 0; 118 for a null histogram or threshold; 2 for a range of more than 32767
 * levels; 1 when memory runs out; ipwCurveFilter's codes (5001 for a top level below 13
 * when the refinement needs the slopes). */
IPErrorCode histoCCThreshold(IPWState *state, const Histo *histogram, int32_t weight,
                             int32_t refine, int32_t limit, int32_t mode, int32_t *threshold);

/* pixrCCHistogram (direction 0, running sums) of a one-channel raster, then
 * histoCCThreshold without refinement. A 4-bit raster's threshold is given on its own
 * scale, (t + 8) / 16. Codes of both. */
IPErrorCode pixrCCThreshold(IPWState *state, Pixr *raster, int32_t weight, int32_t mode,
                            int32_t *threshold);

/* The same in score mode with the refinement bounded by limit. */
IPErrorCode pixrCCThresholdRefined(IPWState *state, Pixr *raster, int32_t weight,
                                   int32_t limit, int32_t *threshold);

/* Two candidate thresholds of a window from its strongest neighbour transitions (each
 * pixel against its right, lower-left, lower and lower-right neighbours; columns widened
 * to whole words): with D the largest difference and S the sum of a + b over the N pairs
 * that differ by D, low = S / (2N), and high = min(low + D / 6, mean of the pixels) when
 * that mean exceeds low, else low. Both 0 when D < minContrast or the window has fewer
 * than two rows. A 4-bit raster is read through an 8-bit copy (17 v).
 * Returns 0; 118 for a null output; 100 for a rectangle that does not lie inside the
 * image or is empty; 1; the copy's codes. */
IPErrorCode pixrEdgeThresholdPair(IPWState *state, Pixr *raster, const Rect *rect,
                                  int32_t minContrast, int32_t *low, int32_t *high);

/* The single value S / (2N) of the same statistics (a 4-bit raster is read directly on
 * its 0..15 scale), or -1 when D < minContrast. Returns 0; 118; 100 as above. */
IPErrorCode pixrEdgeThreshold(IPWState *state, Pixr *raster, const Rect *rect,
                              int32_t minContrast, int32_t *threshold);

/* A threshold on the dark flank of the main peak of the histogram under a mask of dark
 * structure. Trials at h = half the range, then lower by 16 (4-bit: by 1): the pixels
 * below h, reduced to about 25 dpi by rank reductions (factor 4, 8 or 16 by the larger
 * resolution: up to 100, 200, above), opened by predefined element 40, less what survives
 * openings by 15 and 16, closed by 42 and dilated by 43; a trial that covers a tenth of
 * the reduced area ends the search (coverage 1), as does h <= range / 3 (coverage 0).
 * The mask is brought back to size (expanded, or rescaled when small); its histogram
 * (top bin cleared at 8 bits, empty inner bins filled) and slope (ipwCurveFilter, order
 * 1) give the peak j and the threshold: 128 (8-bit) or 8 (4-bit) when j is in the lowest
 * quarter, else two above where the slope below the peak flattens.
 *   rect        in      the histogram's rectangle, or null for the whole image
 *   maskWanted  in      non-zero: the structure mask goes to *mask (copied into a raster
 *                       it holds, else a new framed raster owned by the caller)
 *   threshold, zero, peak, done, coverage  out  the threshold, 0, j, 1, the coverage flag
 * The yield callback is asked at the start of every trial, after the reduction and after
 * the XOR, after the mask is brought back and at the end; a non-zero answer ends the call
 * with that code. Returns 0; 118 for a null output; validation codes; the element
 * manager's codes; the steps' codes; 1. */
IPErrorCode pixrFlankThreshold(IPWState *state, Pixr *raster, const Rect *rect,
                               int32_t maskWanted, int32_t *threshold, int32_t *zero,
                               int32_t *peak, int32_t *done, int32_t *coverage, Pixr **mask);

/* pixrFlankThreshold, then pixrCCThreshold (weight 30, score mode) of the reference
 * channel; *done becomes 1. Codes of both. */
IPErrorCode pixrFullThreshold(IPWState *state, Pixr *raster, const Rect *rect,
                              int32_t maskWanted, int32_t *flankThreshold,
                              int32_t *ccThreshold, int32_t *done, int32_t *coverage,
                              Pixr **mask);

/* pixrCCThreshold with weight 30 in score mode; *done becomes 1. A three-channel raster
 * is read through its reference channel. */
IPErrorCode pixrQuickThreshold(IPWState *state, Pixr *raster, int32_t *threshold,
                               int32_t *done);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_AUTOTHRESH_H */
