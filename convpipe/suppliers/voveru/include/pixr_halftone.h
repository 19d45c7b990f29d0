/* Halftone-region segmentation of scanned 1-bit pages ("halftone"): the areas covered
 * densely enough by dots to survive heavy rank reduction and opening, as a region mask and
 * a list of boxes; and the check that drops short regions made of long runs (text and line
 * art) from such a mask. Every routine returns an IPErrorCode (0 for success) and reports
 * each failure through ipwReportError. */
#ifndef CONVPIPE_PIXR_HALFTONE_H
#define CONVPIPE_PIXR_HALFTONE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the halftone regions of a page (depth 1, one channel, byte order 0, frame 32; only
 * read).
 *   factor     in   1, 2 or 4: the region mask is built at 1/factor of the page
 *   lineSize   in   n > 0 removes horizontal and vertical rules up to n pixels thick (at the
 *                   working scale, clear n rows beside them) before the regions grow, so
 *                   they join no text; 0 keeps them
 *   maskRank   in   1 to 4: rank threshold of the mask's 2 x 2 reductions (factors 2, 4)
 *   minWidth, minHeight  in  the smallest region box kept, at the working scale
 *   regions    out  must hold null (120); a Rect list owned by the caller (rectListDestroy),
 *                   one node per region: box in page pixels (factor times the working box),
 *                   then pixel count, run count and seed at the working scale
 *   mask       out  must hold null (120); the 1-bit region mask, owned by the caller:
 *                   page-sized for factor 1, else factor times the reduced size (up to
 *                   factor - 1 pixels narrower and lower than the page)
 * A page without regions gives 0 with both outputs null. The state's yield callback is
 * polled between steps; a non-zero answer is returned as the result.
 * Returns 0; 118 for a null output address; validation codes; 115 for another factor; 2
 * for a mask rank outside 1 to 4; the codes of the element manager, reductions,
 * morphology, logic operations, fills, the box list, scaling and expansion. On failure
 * both outputs stay null. */
IPErrorCode pixrSegmentHalftone(IPWState *state, Pixr *page, int32_t factor, int32_t lineSize,
                                int32_t maskRank, int32_t minWidth, int32_t minHeight,
                                Rect **regions, Pixr **mask);

/* Clears from the mask the rectangle of every listed region shorter than 1.5 inches (by
 * the grey page's resolution, the larger axis) whose content is made of long runs: the
 * region's crop of the grey page, thresholded at its quick threshold (pixels of that value
 * or darker set), has a most frequent horizontal run length ("peak", 1 to 255, the
 * shortest on a tie) of at least 5, and fewer runs of 1 to 3 pixels than of peak to
 * peak + 2 pixels (lengths past 255 count 0).
 *   grey     in      depth 4 or 8, one or three channels, byte order 0, frame 32
 *   mask     in/out  depth 1, one channel, frame 32
 *   regions  in      the list (page coordinates), or null: nothing is done
 * Returns 0; validation codes; the codes of crop, threshold, histogram and raster
 * operation. Regions cleared before a failure stay cleared. */
IPErrorCode pixrClearLongRunRegions(IPWState *state, Pixr *grey, Pixr *mask, const Rect *regions);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_HALFTONE_H */
