/* Depth conversions and value maps of pixel rasters: 1-bit rasters widened to 8 or 16
 * bits, 4-bit to 8 and 8-bit to 4, and 4- or 8-bit samples mapped through a table. Every
 * source and destination has byte order 0 and a 32-pixel frame; the destination keeps the
 * source's width, height and resolutions.
 *
 * The destination comes from a slot: null receives a new raster owned by the caller (free
 * it with pixrDestroy; its frame is clear); a raster already there is reused when
 * pixrCheckReuse accepts it (the properties each routine names, resolutions within one
 * dot per inch, width and height within 32 pixels of the source's), else the call gives
 * 112 and leaves it unchanged. The rows are written over the source's width, so in a
 * reused raster narrower or lower than the source what lands in its frame is cleared
 * afterwards. In every destination row the pixels past the width in the last 32-bit word
 * are 0.
 *
 * Common results: 0; 118 for a null source or slot; 1000-1004 when the source fails
 * validation (1001 for another depth, 1002 for another channel count, 1004 without a
 * frame); 112 (or a validation code) for a slot raster that does not fit; 1 when memory
 * runs out. On failure a raster created by the call is destroyed and the slot left as it
 * was; a reused raster may be partly written. Each failure is reported through
 * ipwReportError with the module name "pipeline/suppliers/voveru/ridozo/src/prxform1"
 * and a line. */
#ifndef CONVPIPE_PIXR_DEPTH_H
#define CONVPIPE_PIXR_DEPTH_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A one-channel 1-bit source into a one-channel raster of colour model 5 without colormap,
 * 8 or 16 bits deep: with polarity 1 a 1-bit becomes 0 and a 0-bit all ones (0xFF,
 * 0xFFFF), so black on white becomes dark on light; any other polarity the other way
 * round. */
IPErrorCode pixrDepth1To8(IPWState *state, Pixr *source, int32_t polarity, Pixr **dest);
IPErrorCode pixrDepth1To16(IPWState *state, Pixr *source, int32_t polarity, Pixr **dest);

/* The same into 8 bits with a chosen level for 0-bits and one for 1-bits. */
IPErrorCode pixrDepth1To8Levels(IPWState *state, Pixr *source, uint8_t level0, uint8_t level1,
                                Pixr **dest);

/* A one-channel 4-bit source into an 8-bit one-channel raster of colour model 5 without
 * colormap: v becomes 17 v (0, 8, 15 give 0, 136, 255). */
IPErrorCode pixrDepth4To8(IPWState *state, Pixr *source, Pixr **dest);

/* An 8-bit source of 1 or 3 channels into 4 bits: v becomes v >> 4 (0x0F, 0x10, 0xFF
 * give 0, 1, 15). The destination has the source's channel count, colour model and
 * colormap. */
IPErrorCode pixrDepth8To4(IPWState *state, Pixr *source, Pixr **dest);

/* Maps every sample v of a 4- or 8-bit source of 1 or 3 channels to map[v], the same map
 * for every channel, into a raster like the source in every property.
 *   map  in  16 entries of at most 15 (4-bit source) or 256 entries (8-bit); not kept
 * With an 8-bit source the yield callback is polled after each row whose count of rows
 * left (counted down from the height, that row included) is a multiple of 1024; a
 * non-zero answer stops the map and is the result.
 * Also: 118 for a null map; 2 for a 4-bit map with an entry above 15 (nothing written). */
IPErrorCode pixrApplyLUT(IPWState *state, Pixr *source, const uint8_t *map, Pixr **dest);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_DEPTH_H */
