/* Background-estimate binarization ("binarize"): a threshold map from grey-morphology
 * estimates of a page's bright and dark levels at 1/4 scale (250 dpi or less) or 1/8
 * scale (above), following a corrected midpoint of the two where the page shows local
 * contrast and one global level elsewhere, smoothed, expanded to full size and compared
 * with the page. */
#ifndef CONVPIPE_PIXR_BINARIZE_BACKGROUND_H
#define CONVPIPE_PIXR_BINARIZE_BACKGROUND_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binarizes the source's reference channel.
 *   source    in   depth 8, byte order 0, one or three channels, frame 32; its frame is
 *                  borrowed during the call and left 0
 *   contrast  in   0..255: areas whose bright and dark estimates differ by more than
 *                  this follow the local level; 255 gives one global level everywhere
 *   out       out  must hold null; receives a new 1-bit raster of the channel's size and
 *                  resolution (frame 32, set where darker than the map), owned by the
 *                  caller (pixrDestroy)
 * Returns 0; 118 for a null out; 120 when *out holds a raster; 1000-1004 for the source
 * (1002 for two channels); 2 for a contrast outside 0..255; the element manager's codes
 * (4000 block); 1 when memory runs out; the codes of the steps. Every working raster is
 * destroyed on failure and *out stays null. */
IPErrorCode pixrBinarizeBackground(IPWState *state, Pixr *source, int32_t contrast, Pixr **out);

#ifdef __cplusplus
}
#endif

#endif
