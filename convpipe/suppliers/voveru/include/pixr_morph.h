/* Binary morphology of 1-bit rasters: dilation, erosion (the hit-or-miss transform when
 * the element holds misses), opening and closing by a structuring element, the run
 * wrappers that hand the work to the block drivers (ipmorph.h), and the builders that
 * give an element its kernel records.
 *
 * Sources: one channel, depth 1, byte order 0, a 32-pixel frame that is clear (pixrValidate
 * codes 1000 to 1004). Element values: 0 ignored, 1 hit, 2 miss; pixels outside the image
 * count as clear (see ipmorph.h for the rules). Opening is the dilation of the erosion,
 * closing the erosion of the dilation, by the same element.
 *
 * The first dilation (erosion) by an element whose generation flag is set builds its
 * dilation (erosion) record into the element, which keeps it until a value or the centre
 * changes or the element is destroyed; an element the generator declines (reaching more
 * than 31 pixels from its centre, or without an entry the operation uses) has its flag
 * cleared and takes the raster-operation path from then on, with the same result. The
 * element is therefore in/out; a shared predefined element serves one thread at a time.
 *
 * Every routine reports each failure through ipwReportError ("morph1", "wmorph"). */
#ifndef CONVPIPE_PIXR_MORPH_H
#define CONVPIPE_PIXR_MORPH_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "strel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* dest := the operation on source by element.
 *   dest  in/out  *dest null: a new raster like the source (cleared frame), owned by the
 *                 caller, stored on success; *dest == source: in place; otherwise the
 *                 raster is reused when it fits the source (channels, colour model,
 *                 colormap, depth, frame, resolutions within 1 dpi, width and height
 *                 within 32 pixels). The result covers the common image area; when the
 *                 destination is narrower or lower, the frame columns right of and rows
 *                 below its image that the source would cover are cleared afterwards.
 * Returns 0; 118 for a null source, element or dest; validation codes; 112 for a reused
 * raster that does not fit; 1 when memory runs out; 2 for an element without rows or
 * columns. On failure a raster made here is destroyed and *dest left as it was; a reused
 * destination may hold part of a result. */
IPErrorCode pixrDilate(IPWState *state, Pixr *source, Strel *element, Pixr **dest);
IPErrorCode pixrErode(IPWState *state, Pixr *source, Strel *element, Pixr **dest);
IPErrorCode pixrOpen(IPWState *state, Pixr *source, Strel *element, Pixr **dest);
IPErrorCode pixrClose(IPWState *state, Pixr *source, Strel *element, Pixr **dest);

/* Run the element's kernel (or the raster-operation path) from source into dest, two
 * different checked rasters, over their common image area; with the state's zero-fill
 * option the destination image is cleared first. Returns 0; 118 for a null argument; 1
 * for a null state or when memory runs out; the drivers' codes. */
IPErrorCode pixrDilateByKernels(IPWState *state, Pixr *source, const Strel *element, Pixr *dest);
IPErrorCode pixrErodeByKernels(IPWState *state, Pixr *source, const Strel *element, Pixr *dest);

/* Fill the element's dilation, erosion, wide dilation or wide erosion slot with a new
 * kernel record (any block the slot held is released first), or leave it null when the
 * generator declines (which is not a failure). *codeLength gets the record's bytes (0 when
 * none). Returns 0; 118 for a null element or codeLength; 1 for a null state or when
 * memory runs out; the generator's other codes (7), the slot then null. The wide builders
 * always decline: no wide form is offered. */
IPErrorCode strelBuildDilateKernel(IPWState *state, Strel *element, int32_t *codeLength);
IPErrorCode strelBuildErodeKernel(IPWState *state, Strel *element, int32_t *codeLength);
IPErrorCode strelBuildDilateKernelWide(IPWState *state, Strel *element, int32_t *codeLength);
IPErrorCode strelBuildErodeKernelWide(IPWState *state, Strel *element, int32_t *codeLength);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_MORPH_H */
