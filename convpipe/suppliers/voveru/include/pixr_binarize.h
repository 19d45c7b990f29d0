/* Adaptive binarization of grey pages: the threshold varies over the page.
 *
 * The page is analysed at about 100 dpi. The local range (2 x 2 maximum less minimum)
 * marks where something contrasts with its surroundings; the boxes of those places become
 * windows, each given a threshold from its strongest neighbour transitions; the
 * thresholds fill a coarse map at half the work resolution, which grey propagation
 * spreads over the page (lowered with distance). The page is then compared pixel by pixel
 * with the stretched map. Pages above 300 dpi that are dark overall are smoothed outside
 * the contrast areas before the comparison. */
#ifndef CONVPIPE_PIXR_BINARIZE_H
#define CONVPIPE_PIXR_BINARIZE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 1-bit rendition (set pixel = dark) of an 8-bit page.
 *   source   in   depth 8, 1 or 3 channels (its reference channel is read), byte order 0,
 *                 frame 32; resolutions in 16.16 dots per inch; not changed
 *   mode     in   bit 14 (0x4000) set: no flat-area smoothing, and the output scale
 *                 selector is bits 0-13; clear: the selector is the whole word. Selector
 *                 0: output at the page's size and resolution; 1: the page converted from
 *                 200 to 300 dpi first (three halves); 2: doubled; any other value fails
 *                 with 2 (after the analysis)
 *   ceiling  in   the highest value to which a low contrast threshold is raised (the
 *                 pipeline passes 32)
 *   out      out  must hold null; receives a new one-channel 1-bit raster with a 32-pixel
 *                 frame (owned by the caller, pixrDestroy)
 * Returns 0; 1000-1004 from validation (nothing is allocated); 118 for a null out; 120
 * when *out already holds a raster (left untouched); 2 for another scale selector; 1 when
 * memory runs out; the codes of the steps (each reported once, "binarize"). On failure
 * every working raster is destroyed and *out stays null. */
IPErrorCode pixrBinarize(IPWState *state, Pixr *source, int32_t mode, int32_t ceiling,
                         Pixr **out);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_BINARIZE_H */
