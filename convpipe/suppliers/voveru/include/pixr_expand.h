/* Enlarging rasters by replication, bilevel expansion along one axis and to a reference,
 * and grey minimum and maximum halving.
 *
 * Destinations are addresses of a Pixr pointer, reused or created as pixr_ops.h says; a
 * raster created by a call that then fails is destroyed and the address emptied, a
 * supplied one is kept. Every routine reports each failure through ipwReportError;
 * validation failures give 1000 to 1004 before anything is written. */
#ifndef CONVPIPE_PIXR_EXPAND_H
#define CONVPIPE_PIXR_EXPAND_H

#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The source (byte order 0, 1 or 3 channels, frame 32) enlarged factor (2, 4, 8, 16, 32)
 * times both ways: factor x width by factor x height, resolutions times the factor, the
 * source's depth, channels, colour model and colormap. Returns 0; 2 for another factor or
 * a size past 2^31 - 1; 8 for a depth other than 1, 2, 4, 8; 1 when memory runs out. */
IPErrorCode pixrExpand(IPWState *state, Pixr *source, int32_t factor, Pixr **dest);

/* A 1-bit single-channel source (frame 32) with each row (Vertical) or each pixel
 * (Horizontal) repeated factor (2, 4, 8, 16) times; that axis's resolution times the
 * factor. Returns 0; 2 for another factor; 1 when memory runs out. */
IPErrorCode pixrExpandBinaryVertical(IPWState *state, Pixr *source, int32_t factor,
                                     Pixr **dest);
IPErrorCode pixrExpandBinaryHorizontal(IPWState *state, Pixr *source, int32_t factor,
                                       Pixr **dest);

/* dest = reference AND small enlarged to the reference's size. Along each axis the factor
 * is 1 when the sizes are equal, else the first k of 2, 4, 8, 16, 32 with
 * k x small <= reference < k x small + k. Reference pixels outside the enlarged area keep
 * their values, except those in the last word of a masked row, which are cleared. dest
 * may be the reference. Returns 0; 112 when no factor fits; 2 for a one-axis
 * pre-enlargement of 32; 1 when memory runs out. */
IPErrorCode pixrExpandBinaryToMatch(IPWState *state, Pixr *reference, Pixr *small,
                                    Pixr **dest);

/* One halving of a 4- or 8-bit source (1 or 3 channels, frame 32): each 2 x 2 block's
 * minimum (mode 0) or maximum (mode 1); width div 2 by height div 2, resolutions halved.
 * Returns 0; 2 for another mode or a supplied destination of another channel count; 113
 * for one of another depth. */
IPErrorCode pixrReduceGrayStage(IPWState *state, Pixr *source, int32_t mode, Pixr **dest);

/* `count` (1 to 4) halvings in sequence, halving i by mode_i (0 minimum, 1 maximum).
 * Intermediate rasters live only between two stages. Returns 0; 2 for another count; a
 * stage's code. */
IPErrorCode pixrReduceGray(IPWState *state, Pixr *source, int32_t count, int32_t mode1,
                           int32_t mode2, int32_t mode3, int32_t mode4, Pixr **dest);

#ifdef __cplusplus
}
#endif

#endif
