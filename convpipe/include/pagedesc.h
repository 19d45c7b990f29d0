/* 1-bit page rasters to and from the JBIG2 library's page descriptor (JbtPageDesc), for
 * the mixed-raster layers: packed rows into a framed raster it can code, and a framed
 * raster it rendered back into packed rows. Buffers come from and go back to the engine's
 * allocator (qeng_internal_calloc, qeng_internal_free). */
#ifndef CONVPIPE_PAGEDESC_H
#define CONVPIPE_PAGEDESC_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "jbt_api.h"

#ifndef CONVPIPE_API
#define CONVPIPE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Builds a framed 1-bit raster (32-pixel frame) from packed rows and describes it.
 *   desc         out  data (a new engine block, owned by the caller), width, height,
 *                     bytesPerRow (the framed stride), 300 dpi; untouched on failure
 *   state        in   the raster core's state
 *   width, height     the page, more than 0
 *   srcRowBytes, src  height rows of srcRowBytes bytes, first pixel in the high bit
 *                     (srcRowBytes at least (width + 7) / 8)
 * Returns 1; 0 for a null argument, a size that cannot be computed or overflows, or no
 * memory. */
CONVPIPE_API int convertBuffToJbtPageDesc(JbtPageDesc *desc, IPWState *state, int32_t width,
                                          int32_t height, int32_t srcRowBytes, const uint8_t *src);

/* Allocates a zeroed framed 1-bit raster buffer of width x height.
 *   buffer out  a new engine block owned by the caller; null on failure
 *   stride out  the framed stride in bytes
 * Returns 1; 0 for a null argument, a size of 0 or no memory. */
CONVPIPE_API int getSimPixrBuff(void **buffer, IPWState *state, int32_t width, int32_t height,
                                int32_t *stride);

/* Turns the framed 1-bit raster of desc->data (in the JBIG2 library's word order) into
 * packed rows, first pixel in the high bit.
 *   desc      in/out  data becomes the packed rows (a new engine block owned by the
 *                     caller); the framed block is freed. On failure data is kept.
 *   reserved          ignored
 *   stride            the framed stride in bytes
 *   size, rowBytes out  bytes of the packed rows and of one row ((width + 7) / 8)
 * Returns 1; 0 for a null argument, a size of 0 or overflowing, a stride too short for the
 * width, or no memory. */
CONVPIPE_API int stripAndFlip(JbtPageDesc *desc, IPWState *state, int32_t width, int32_t height,
                              int32_t reserved, int32_t stride, int32_t *size, int32_t *rowBytes);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PAGEDESC_H */
