/* Component boxes and component walks of 1-bit rasters.
 *
 * Rasters: depth 1, byte order 0, one or three channels (walked on the reference
 * channel), a 32-pixel frame. Each routine returns an IPErrorCode (0 for success) and
 * reports each failure through ipwReportError ("fill2", "fill4", "fill6").
 *
 * A box list is a doubly linked Rect list owned by the caller (rectListDestroy), one node
 * per component: x, y, width, height of its box in image coordinates, and in reserved[0]
 * to reserved[3] its pixel count, run count, seed column and seed row (the start of the
 * run with which the walk began the component, a pixel of it). The component finished
 * last is at the head; components finish in the order the walk passes their bottom
 * rows. */
#ifndef CONVPIPE_PIXR_COMPONENTS_H
#define CONVPIPE_PIXR_COMPONENTS_H

#include <stddef.h>
#include <stdint.h>

#include "ipconncomp.h"
#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The boxes of the 8-connected (pixrComponentBoxes) or 4-connected (pixrComponentBoxes4)
 * components whose box is at least minWidth wide and minHeight high.
 *   head  out  must hold null on entry; receives the list (null when there is none)
 * Returns 0; 118 for a null head address; 120 when *head already holds a list (left as
 * it is); validation codes; the walker's 1 (memory) and 13 (a node could not be made).
 * On failure nothing is left allocated and *head is unchanged. */
IPErrorCode pixrComponentBoxes(IPWState *state, Pixr *raster, int32_t minWidth,
                               int32_t minHeight, Rect **head);
IPErrorCode pixrComponentBoxes4(IPWState *state, Pixr *raster, int32_t minWidth,
                                int32_t minHeight, Rect **head);

/* The box callback of the walk (a CCBoxFn with the address of a list head as client
 * data): prepends one node for the component, framed coordinates turned into image ones.
 * Returns 0, or non-zero (reported) when the node cannot be made. */
int pixrAddComponentBox(IPWState *state, void *head, int32_t x, int32_t y, int32_t width,
                        int32_t height, int64_t pixels, int32_t runCount, int32_t seedX,
                        int32_t seedY);

/* Hands each component that is at least minWidth x minHeight, with its runs, to callback
 * (ccFindComponents: box and runs in framed coordinates, image column c at 32 + c).
 *   connectivity    in   0: 4-connected; 1: 8-connected
 *   callbackResult  out  the callback's non-zero value when it stopped the walk (optional)
 * Returns 0; 2 for a connectivity above 1; 13 when the callback stopped the walk; 1;
 * validation codes. */
IPErrorCode pixrForEachComponent(IPWState *state, Pixr *raster, int32_t minWidth,
                                 int32_t minHeight, int32_t connectivity, void *clientData,
                                 CCComponentFn callback, int *callbackResult);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_COMPONENTS_H */
