/* Speck removal from scanned 1-bit pages: the morphological level filter ("morph7") and
 * noise cleaning ("clean"): specks away from the content, specks in large areas, the fine
 * detail of halftone pictures, and the components above a size.
 *
 * Rasters: depth 1, one channel, byte order 0, a 32-pixel frame that is clear (pixrValidate
 * codes 1000 to 1004). Every routine returns an IPErrorCode (0 for success) and reports
 * each failure through ipwReportError with its family's name.
 *
 * In/out destinations (dest): *dest null makes a new raster like the source (cleared
 * frame), owned by the caller (pixrDestroy); *dest == source works in place; any other
 * raster is reused when it fits the source (112 otherwise). On failure a raster made by
 * the call is destroyed (the caller's pointer stays or becomes null); a reused one may
 * hold a partial result.
 *
 * Each call takes references on the predefined elements it uses and gives them back before
 * it returns; the manager keeps the elements and their kernels while the state holds
 * other references (strelInitPredefinedSet). */
#ifndef CONVPIPE_PIXR_CLEAN_H
#define CONVPIPE_PIXR_CLEAN_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Removes every group of set pixels that fits in an n x n square whose one-pixel ring is
 * clear (pixels outside the image count as clear), for n = 1 up to level, each size on the
 * result of the one before: level 1 the isolated pixels, level 4 specks up to 4 x 4.
 *   level  in  1 to 4
 * Returns 0; 118 for a null source or dest; 2 for another level (dest untouched);
 * validation codes; 112 for a destination that does not fit; the codes of raster
 * creation, the element manager (2, 4001, 4003, 4004), morphology and logic operations. */
IPErrorCode pixrMorphLevelFilter(IPWState *state, Pixr *source, int32_t level, Pixr **dest);

/* dest := source without what lies away from the content (outside the areas where the page,
 * OR-reduced by 4, closed by a 4 x 4 brick, rid of its reduced specks up to 2 x 2 and
 * dilated again, holds a run of at least 8 reduced pixels across or down) and without its
 * isolated specks of up to 2 x 2 pixels.
 *   reserved  in  not used
 * Returns 0; validation codes; 112; the codes of the steps (reduction, morphology, level
 * filter, expansion, logic operations, element manager). */
IPErrorCode pixrCleanNoise(IPWState *state, Pixr *source, intptr_t reserved, Pixr **dest);

/* Inside the mask (depth 1, at least the source's size) the result of pixrCleanNoise,
 * outside it the source unchanged. Codes as pixrCleanNoise; the mask's validation codes. */
IPErrorCode pixrCleanNoiseMasked(IPWState *state, Pixr *source, Pixr *mask, intptr_t reserved,
                                 Pixr **dest);

/* dest := (source AND NOT M) OR (opening of the source by a brick AND M), M marking the
 * large areas of the page: the page reduced by OR (reduction 1: as it is; 2: by 2; 4: by
 * 4), closed by a 2 x 2 brick, opened by a 1 x 10 and a 10 x 1 bar, dilated by an 8 x 1 and
 * a 1 x 8 bar, and brought back to full size. The opening brick is 2 x 2, 3 x 3 or 4 x 4.
 * Returns 0; 7002 for another reduction (nothing changed; a destination the call would
 * have created is not made); validation codes; 112; the codes of the steps. */
IPErrorCode pixrCleanLargeAreas(IPWState *state, Pixr *source, int32_t reduction, Pixr **dest);

/* The quarter-scale variant: the map is enlarged by plain replication (the last width mod 4
 * columns and height mod 4 rows lie outside it and keep the source), and the 4 x 4 opening
 * runs on the source already masked by the map. Codes as pixrCleanLargeAreas. */
IPErrorCode pixrCleanLargeAreas4(IPWState *state, Pixr *source, Pixr **dest);

/* dest := the pixels of the page's halftone regions (pixrSegmentHalftone with the
 * cleaning's parameters for the page's resolution) that do not belong to the opened body
 * of the cleaned and re-grown picture: dots, thin strokes and specks inside the regions.
 *   found  out  1 when the page has halftone regions, else 0
 * With no region the result is 0 with *found 0: a destination the call created is
 * destroyed and *dest becomes null; a supplied one holds a copy of the source.
 * Returns 0; 118 for a null found; validation codes; 112; the codes of the steps. */
IPErrorCode pixrExtractHalftoneSpecks(IPWState *state, Pixr *source, int32_t *found,
                                      Pixr **dest);

/* A new raster (source's size and resolution, frame 32) holding exactly the 8-connected
 * components of the source whose box is wider or taller than size.
 *   dest  out  must hold null (118 for a null address, 120 otherwise); owned by the caller
 * Returns 0; validation codes; the codes of listing and raster creation. */
IPErrorCode pixrKeepLargeComponents(IPWState *state, Pixr *source, int32_t size, Pixr **dest);

/* ---- Line removal and picture masks ---- */

/* The client data of pixrMarkLineSeed: a component whose width or height lies in
 * [minLength, maxLength] gets one seed pixel in target (1-bit, frame 32). */
typedef struct LineSeedContext {
    int32_t minLength;
    int32_t maxLength;
    Pixr *target;
} LineSeedContext;

/* A mask that is clear over the page's tall picture-like regions (structures at least 19
 * reduced rows and 5 reduced columns after small closings, not solid black) and set
 * elsewhere, at the first map's scale: per axis the source's, a half or a quarter (a
 * quarter both ways at 300 x 300 dpi and above, a half at 200 x 200; an axis whose dpi is
 * more than 10 above the other's is the one reduced). The scale shows in the mask's size
 * and resolution.
 *   mask  out  must hold null (120); a new raster owned by the caller, or null when the
 *              page has no picture-like region (result 0)
 * Returns 0; 118 for a null mask; 7003 when the x or y dpi lies outside 200 to 400;
 * validation codes; the codes of the steps. On failure *mask stays null. */
IPErrorCode pixrNonPictureMask(IPWState *state, Pixr *source, Pixr **mask);

/* dest := source without its long horizontal and vertical lines (a line runs through at
 * least 15 groups of 4 rows or columns of the page, halved above 100 dpi, outside the
 * blobs at least 10 by 5 there). The line's cells of 8 x 8 pixels (4 x 4 at 100 dpi and
 * below), grown by one pixel, are cleared.
 * Returns 0; validation codes; 112; the codes of the steps. */
IPErrorCode pixrRemoveLongLines(IPWState *state, Pixr *source, Pixr **dest);

/* dest := source without the horizontal and vertical lines minLength to maxLength long
 * and minThickness to maxThickness thick (pixels; found at half scale), keeping the line
 * pixels under the strokes that cross or touch them.
 * Returns 0; 2 for a destination of another width or height; 13 when a seed cannot be
 * set; 112 when the line map cannot be brought to the destination; validation codes; the
 * codes of the steps. */
IPErrorCode pixrRemoveLinesBySize(IPWState *state, Pixr *source, int32_t minLength,
                                  int32_t maxLength, int32_t minThickness, int32_t maxThickness,
                                  Pixr **dest);

/* The box callback (CCBoxFn) of pixrRemoveLinesBySize: clientData is a LineSeedContext.
 * When the width or the height lies in its range, sets the image pixel (seedX - 32,
 * seedY - 32) of its target. Returns 0, or pixrSetPixel's code (which stops the walk). */
int pixrMarkLineSeed(IPWState *state, void *clientData, int32_t x, int32_t y, int32_t width,
                     int32_t height, int64_t area, int32_t runCount, int32_t seedX,
                     int32_t seedY);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_CLEAN_H */
