/* Destination reuse, and frame, fill, invert, crop and copy operations on pixel rasters.
 *
 * Outputs are addresses of a Pixr pointer. Operations that write a raster reuse the
 * raster the address holds when it fits the result (within its 32-pixel frame) and create
 * one when the address is empty; a supplied raster that does not fit gives 112 and is
 * never replaced or freed. A raster created by a call that then fails is destroyed and
 * the address left empty. Every routine reports each failure through ipwReportError;
 * validation failures give 1000 to 1004 before anything is written. */
#ifndef CONVPIPE_PIXR_OPS_H
#define CONVPIPE_PIXR_OPS_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Destination reuse ---- */

/* 0 when `raster` fits the request, with *growX, *growY the columns and rows by which the
 * request exceeds it (0 when it does not); 112 when it does not fit (a raster that fails
 * validation with byte order 0, depths 1-16, 1 or 3 channels, frame 0 or 32 gives that
 * code). Fits: same channel count, colour model, colormap (both null, or equal count,
 * mapWord and entries), depth and frame; resolutions within 65536 (one dot per inch);
 * width and height each within the raster's frame of the request. */
IPErrorCode pixrCheckReuse(IPWState *state, int32_t width, int32_t height, int32_t depth,
                           int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                           int32_t colorModel, const PixrColormap *colormap, Pixr *raster,
                           int32_t *growX, int32_t *growY);

/* Clears the frame pixels within marginX columns right of the image and marginY rows below
 * it, in every channel. Returns 0 at once when both margins are <= 0; the raster must have
 * frame 32 (1004 otherwise); 2 for a margin above 32. */
IPErrorCode pixrClearFrameMargin(IPWState *state, Pixr *raster, int32_t marginX, int32_t marginY);

/* Reuse-or-create: *raster holding a raster is checked with pixrCheckReuse (its failure
 * returned, the raster untouched, created 0); an empty *raster gets a new raster (grow 0,
 * created 1). raster 118 when null; growX, growY 2 when null; created may be null.
 * Simple: one channel, colour model 5, no colormap (creates with a cleared frame).
 * Plain and ClearFrame: the given channels, colour model (1 to 7, else 2) and colormap
 * (creates zero-filled or with a cleared frame). Like: the source's properties (null
 * source 118). */
IPErrorCode pixrReuseOrCreateSimple(IPWState *state, int32_t width, int32_t height,
                                    int32_t depth, int32_t xRes, int32_t yRes, int32_t frame,
                                    Pixr **raster, int32_t *growX, int32_t *growY,
                                    int32_t *created);
IPErrorCode pixrReuseOrCreate(IPWState *state, int32_t width, int32_t height, int32_t depth,
                              int32_t xRes, int32_t yRes, int32_t frame, int32_t count,
                              int32_t colorModel, const PixrColormap *colormap, Pixr **raster,
                              int32_t *growX, int32_t *growY, int32_t *created);
IPErrorCode pixrReuseOrCreateClearFrame(IPWState *state, int32_t width, int32_t height,
                                        int32_t depth, int32_t xRes, int32_t yRes,
                                        int32_t frame, int32_t count, int32_t colorModel,
                                        const PixrColormap *colormap, Pixr **raster,
                                        int32_t *growX, int32_t *growY, int32_t *created);
IPErrorCode pixrReuseOrCreateLike(IPWState *state, Pixr *source, Pixr **raster,
                                  int32_t *growX, int32_t *growY, int32_t *created);
IPErrorCode pixrReuseOrCreateLikeClearFrame(IPWState *state, Pixr *source, Pixr **raster,
                                            int32_t *growX, int32_t *growY, int32_t *created);

/* The argument record of pixrReuseOrCreateArgs: one channel, colour model 5, no colormap,
 * created zero-filled; a reused raster's image is cleared when clearImage is non-zero. */
typedef struct PixrReuseArgs {
    IPWState *state;
    int32_t width, height, depth, xRes, yRes, frame, clearImage;
    Pixr **raster;
    int32_t *growX, *growY, *created;
} PixrReuseArgs;
IPErrorCode pixrReuseOrCreateArgs(const PixrReuseArgs *args);

/* ---- Frames, fills, inversion, crops and copies ---- */

/* A copy of the source (depths 1, 2, 4, 8; 1 or 3 channels; frame 0 or 32) with frame 32
 * into *dest (reused or created with a cleared frame). */
IPErrorCode pixrCopyAddFrame(IPWState *state, Pixr *source, Pixr **dest);
/* Sets (set != 0) or clears every frame pixel of every channel (frame 32 only). */
IPErrorCode pixrSetFrameBits(IPWState *state, Pixr *raster, int32_t set);
/* Fills the frame bytes of an 8-bit framed buffer (frame in bytes) with value. 118 for a
 * null buffer. */
IPErrorCode pixrFillFrameBytes(IPWState *state, void *buffer, int32_t framedWidth,
                               int32_t framedHeight, int32_t stride, int32_t frame,
                               int32_t value);
/* Clears every image pixel of every channel (frame 32). */
IPErrorCode pixrClear(IPWState *state, Pixr *raster);
/* Fills the rectangle (null: the whole image), clipped to the image, of each channel c
 * with values[c] (depth 1: values[0] non-zero sets, for every channel). Depths 1, 2, 4, 8;
 * 1 or 3 channels; frame 32. 118 for null values. */
IPErrorCode pixrFillRect(IPWState *state, Pixr *raster, const Rect *rect, const uint8_t *values);
/* Inverts every image pixel of the raster (its reference channel) in place. */
IPErrorCode pixrInvertBits(IPWState *state, Pixr *raster);
/* The inverse of the source into *dest (reused or created like the source), or in place
 * when *dest is the source. Depths 1, 2, 4, 8; 1 or 3 channels; frame 32. */
IPErrorCode pixrInvert(IPWState *state, Pixr *source, Pixr **dest);
/* A new framed raster holding the rectangle of the source, clipped to it (a rectangle
 * that misses the source gives a 0 x 0 raster); null rect: a framed copy. *dest must be
 * empty (120). A non-zero yield answer is returned as the code. */
IPErrorCode pixrCropToRect(IPWState *state, Pixr *source, const Rect *rect, Pixr **dest);
/* Copies the source into dest centred, cropping what does not fit. Equal depths (else 2);
 * one channel; frame 32. */
IPErrorCode pixrCopyCentered(IPWState *state, Pixr *source, Pixr *dest);
/* Draws the border of the rectangle (clipped to the raster) inwards, thickness pixels
 * wide, with the value's low byte. 118 for a null rectangle; 2 for a thickness below 1. */
IPErrorCode pixrDrawRectBorder(IPWState *state, Pixr *raster, const Rect *rect,
                               int32_t thickness, int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_OPS_H */
