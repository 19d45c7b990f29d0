/* The blank-page test of scanned 1-bit pages, by which the conversion pipeline leaves blank
 * scans out of its documents.
 *
 * A page with 2 % or more black pixels is never blank. Otherwise 0.3 inch is cut away on
 * every side (the whole page is weighed when the margins would leave nothing, or at a
 * resolution of 0), isolated pixels and isolated horizontal and vertical pairs are removed
 * by openings with predefined elements 46, 73 and 74, and the 8-connected components at
 * least 2 x 2 pixels in box are weighed: max(max(bw, bh)^2, min(bw, bh) x pixels) x
 * (runs / bh)^3 each. The page is blank when the total stays within inner area x
 * 0.00066844921. */
#ifndef CONVPIPE_PIXR_BLANK_H
#define CONVPIPE_PIXR_BLANK_H

#include <stddef.h>
#include <stdint.h>

#include "ipconncomp.h"
#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The client record of the component walk: the limit and the running weight. */
typedef struct BlankWeighing {
    float limit;
    float weight;
} BlankWeighing;

/* Decides whether the page is blank.
 *   page   in   one channel, depth 1, byte order 0, 32-pixel frame, resolution in 16.16
 *               dots per inch; not changed
 *   blank  out  1 blank, 0 not blank; 0 on every failure
 * Returns 0; 118 for a null blank; pixrValidate's codes (1001 for another depth, 1004 for
 * a page without frame, ...); the count's, crop's, element manager's (4001, 4004),
 * morphology's and component walk's codes. The references it takes on elements 46, 73
 * and 74 are released before it returns. Failures are reported ("blankfb"). */
IPErrorCode pixrIsBlankPage(IPWState *state, Pixr *page, int16_t *blank);

/* The component callback of the weighing (a CCComponentFn): adds the component's weight
 * to the BlankWeighing at `weighing` unless the running weight is already past the limit.
 * Always returns 0. */
int pixrWeighBlankComponent(IPWState *state, void *weighing, int32_t x, int32_t y,
                            int32_t width, int32_t height, int64_t pixels, int32_t runCount,
                            const CCRun *runs);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_BLANK_H */
