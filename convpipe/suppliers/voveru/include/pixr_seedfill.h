/* Seed fills of 1-bit rasters, fills from the border, and grey propagation.
 *
 * Rasters have byte order 0 and a 32-pixel frame that is clear; a three-channel 1-bit
 * raster is worked on through its reference channel. Each routine returns an IPErrorCode
 * (0 for success) and reports each failure through ipwReportError ("fill1", "fill3",
 * "fill8").
 *
 * Outputs (`out`): *out null makes a new 1-bit raster like the seed (like the source for
 * the border fills) with a clear frame, owned by the caller (pixrDestroy) and stored on
 * success only; otherwise *out is a 1-bit raster that receives the result, possibly the
 * seed (not copied then) or the source. The result has the output's size. */
#ifndef CONVPIPE_PIXR_SEEDFILL_H
#define CONVPIPE_PIXR_SEEDFILL_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reconstruction of seed inside mask, 8-connected (pixrSeedFill) or 4-connected
 * (pixrSeedFill4), by whole passes (a down and an up sweep) until a pass changes nothing
 * or passLimit passes have run (1: one partial pass). The first pass ANDs the mask in, so
 * seed pixels outside it are dropped.
 *   seed, mask  in  depth 1; the mask at least as wide and high as the output, the seed
 *                   at most 31 pixels narrower or lower (its clear frame stands in)
 * Returns 0; 118 for a null out; validation codes (seed, output, mask); 2 for a pass
 * limit below 1; 113 for a mask smaller than the output or a seed more than 31 pixels
 * smaller; 1 when memory runs out. */
IPErrorCode pixrSeedFill(IPWState *state, Pixr *seed, Pixr *mask, int32_t passLimit,
                         Pixr **out);
IPErrorCode pixrSeedFill4(IPWState *state, Pixr *seed, Pixr *mask, int32_t passLimit,
                          Pixr **out);

/* One sweep of seed AND mask along the rows (direction 1: each seed pixel spreads to the
 * right end of its mask run, 2: to the left end, 3: the whole run) or the columns (1:
 * downward, 2: upward, 3: downward then upward). Another direction gives seed AND mask.
 * Codes as pixrSeedFill without the pass limit. */
IPErrorCode pixrSeedFillHorizontal(IPWState *state, Pixr *seed, Pixr *mask, int32_t direction,
                                   Pixr **out);
IPErrorCode pixrSeedFillVertical(IPWState *state, Pixr *seed, Pixr *mask, int32_t direction,
                                 Pixr **out);

/* out := source OR the background (clear pixels) of the source 4-connected to a seeding
 * edge within passLimit passes: every edge (pixrFillFromBorder), or those of edgeSet (1
 * left column, 2 right column, 4 top row, 8 bottom row). With every pass run the result
 * is the source with its holes (of an 8-connected foreground) left clear.
 *   source  in  depth 1; never changed (unless it is the output)
 * Returns 0; 118 for a null out; validation codes; 2 for an edge set without any of the
 * four bits (checked before the output) or a pass limit below 1; 113 for an output of
 * another size than the source; 1 when memory runs out. */
IPErrorCode pixrFillFromBorder(IPWState *state, Pixr *source, int32_t passLimit, Pixr **out);
IPErrorCode pixrFillFromEdges(IPWState *state, Pixr *source, int32_t passLimit, int32_t edgeSet,
                              Pixr **out);

/* Overwrites the pixels of every channel of image that the mask selects (its set pixels
 * for polarity 0, its clear ones for any other polarity) with the value of the nearest
 * unselected pixel by city-block distance (two passes; among equally near ones the later
 * update wins). mapMaximum 255 uses an 8-bit distance map (pixels more than 255 steps
 * from every known pixel keep their value), 65535 a 16-bit one.
 *   mask   in      depth 1, the image's size
 *   image  in/out  depth 8, 1 or 3 channels
 * Returns 0; 118 for a null image or mask (image first); 2 for another map maximum;
 * validation codes (image, then mask); 113 for different sizes; 1 when memory runs out.
 * The image is only changed on success. */
IPErrorCode pixrGreyPropagate(IPWState *state, Pixr *mask, int32_t polarity,
                              int32_t mapMaximum, Pixr *image);

/* pixrGreyPropagate with a 16-bit map on a one-channel image, then every pixel v at
 * distance d with h = d / 2 >= 1 becomes v / 2 when h > v / 2, else v - h.
 * Codes as pixrGreyPropagate, and 1002 for an image of more than one channel. */
IPErrorCode pixrGreyPropagateDarken(IPWState *state, Pixr *mask, int32_t polarity, Pixr *image);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_SEEDFILL_H */
