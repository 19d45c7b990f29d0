/* Binarisation and scaling of page rasters, which the conversion pipeline calls directly.
 * Until their families are in the library both answer 6 (not available) and leave the
 * output empty. */
#ifndef CONVPIPE_PIXR_PENDING_H
#define CONVPIPE_PIXR_PENDING_H

#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An 8-bit grey raster to a 1-bit raster (set pixel = ink) with a threshold that varies
 * over the page; mode 0, ceiling 32. *out must hold null. */
IPErrorCode pixrBinarize(IPWState *state, Pixr *source, int32_t mode, int32_t ceiling,
                         Pixr **out);

/* A new raster of width x height (both above 0, else 2) of the source's depth and
 * channels; invert flag and method code (3 the smoother route). *out is set to null
 * first. */
IPErrorCode pixrScale(IPWState *state, Pixr *source, int32_t width, int32_t height,
                      int32_t invert, int32_t method, Pixr **out);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_PENDING_H */
