/* Grey-by-mask operations (wrapper family "grbinop", drivers "i_grybin"): a grey raster
 * whitened outside or blackened under a 1-bit mask, and an 8-bit raster selected or
 * blended from two grey rasters by a 1-bit or 4-bit mask.
 *
 * Grey values: 0 is black, the largest value (1, 3, 15 or 255) white; in a 1-bit raster 1
 * is black. The wrappers take the state first, return an IPErrorCode (0 for success) and
 * report each failure once through ipwReportError with the source name "grbinop"; the
 * drivers report nothing and return their code. Results are written to *dest only on
 * success; a raster made by a failing call is destroyed. */
#ifndef CONVPIPE_PIXR_GREYMASKOP_H
#define CONVPIPE_PIXR_GREYMASKOP_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The grey raster combined with the mask by a raster-operation code, mask as source and
 * grey as destination in 1-bit terms:
 *   16 (AND)  keep the grey where the mask is set, white (all ones) where it is clear;
 *   28 (OR)   black (0) where the mask is set, unchanged where it is clear.
 *   grey    in      depth 1, 2, 4 or 8; one channel; byte order 0; frame 32
 *   mask    in      depth 1; one channel; byte order 0; frame 32; the grey's size within
 *                   32 pixels each way and its resolution within 1 dpi (else 113); a
 *                   smaller mask is read through its clear frame (outside the mask)
 *   op      in      16 or 28 (else 2)
 *   dest    in/out  null: new, like the grey with a cleared frame; the grey itself: in
 *                   place; another raster: reused when it fits the grey (else 112)
 * With code 16 at depths 2-8 the pixels past the width in each row's last word are 0.
 * Returns 0; 118; 2; validation codes; 113; 112; 1 for memory. */
IPErrorCode pixrGrayMaskOp(IPWState *state, Pixr *grey, Pixr *mask, int32_t op, Pixr **dest);

/* An 8-bit raster of the mask's size and resolution (frame 32): the first raster where a
 * 1-bit mask is clear, the second where it is set; with a 4-bit mask of level m (0-15)
 *   plain kernels: ((first x 17m) >> 8) + ((second x 17(15 - m)) >> 8)
 *   wide kernels:  (first x 17m + second x (255 - 17m)) >> 8
 * and a group of eight pixels whose mask word is all 15 takes the first unchanged. A
 * missing first raster counts as white (255; the 4-bit forms give (second x 17(15 - m) >>
 * 8) + 17m), a missing second as black (0; the 4-bit forms (first x 17m) >> 8); with
 * neither, 1-bit gives 0/255 and 4-bit 17m. The wide kernels run when the state's
 * wide-kernel option is set and every row origin and stride is a multiple of 32 bytes.
 *   first, second  in  null, or depth 8, 1 or 3 channels, byte order 0, frame 32, the
 *                      mask's width and height (else 113); both given: equal channel
 *                      counts (else 111) and strides (else 113)
 *   mask    in      depth 1 or 4; one channel; byte order 0; frame 32
 *   dest    in/out  null: new; a raster: reused when it fits (else 112). Channels, colour
 *                   model and colormap come from the second, else the first, else the
 *                   raster *dest holds, else one channel, colour model 5, no colormap.
 * Returns 0; 118 for a null mask or dest; validation codes; 113; 111; 112; 1. */
IPErrorCode pixrGrayMaskSelect(IPWState *state, Pixr *first, Pixr *second, Pixr *mask,
                               Pixr **dest);

/* ---- Drivers. Framed origins, framed width and height (image size + 64); the image lies
 * 32 rows and 32 pixels inside each framed area. ---- */

/* pixrGrayMaskOp's driver: depth 1 copies the framed grey area and applies op (+ no
 * clipping) with the mask over the image; depths 2, 4, 8 run the mask-merge row kernels
 * (code 28: grey AND NOT mask; 16: grey OR NOT mask, then the tails cleared).
 * Returns 0; 2 for another depth or code; 1 for memory; raster-operation codes. */
IPErrorCode ipGrayMaskOp(IPWState *state, const void *grey, int32_t framedWidth,
                         int32_t framedHeight, int32_t greyStride, int32_t depth,
                         const void *mask, int32_t maskStride, int32_t op, void *dst,
                         int32_t dstStride);

/* The same with the grey area as its own destination. */
IPErrorCode ipGrayMaskOpInPlace(IPWState *state, void *grey, int32_t framedWidth,
                                int32_t framedHeight, int32_t stride, int32_t depth,
                                const void *mask, int32_t maskStride, int32_t op);

/* pixrGrayMaskSelect's driver for one channel: first and second may be null; greyDepth
 * must be 8 and maskDepth 1 or 4 (else 2). Rows of the framed width (the mask's) are
 * written in whole words. Returns 0; 2; 1 for memory. */
IPErrorCode ipGrayMaskOp8(IPWState *state, const void *first, const void *second,
                          int32_t framedWidth, int32_t framedHeight, int32_t greyStride,
                          int32_t greyDepth, const void *mask, int32_t maskStride,
                          int32_t maskDepth, void *dst, int32_t dstStride);

/* ---- 4-bit-mask row kernels of the formulas above: 8-bit rows of `width` pixels; the
 * weights row holds one 4-bit level per pixel, first pixel in the high nibble of logical
 * byte 0 (a row of 32-bit words, first pixel in the most significant bits). Whole groups
 * of 8 pixels are written, up to width rounded up to 8. Select: both sources; And: the
 * first only; Or: the second only; ExpandToNibbles: none. The Mmx forms blend in one step
 * and want rows and strides aligned to 32 bytes. ---- */
void ipGrayMaskSelect4(IPWState *state, const void *first, const void *second,
                       const void *weights, void *out, int32_t width);
void ipGrayMaskAnd4(IPWState *state, const void *first, const void *weights, void *out,
                    int32_t width);
void ipGrayMaskOr4(IPWState *state, const void *second, const void *weights, void *out,
                   int32_t width);
void ipMaskExpandToNibbles(IPWState *state, const void *weights, void *out, int32_t width);
void ipGrayMaskSelect4Mmx(IPWState *state, const void *first, const void *second,
                          const void *weights, void *out, int32_t width);
void ipGrayMaskAnd4Mmx(IPWState *state, const void *first, const void *weights, void *out,
                       int32_t width);
void ipGrayMaskOr4Mmx(IPWState *state, const void *second, const void *weights, void *out,
                      int32_t width);
void ipMaskExpandToNibblesMmx(IPWState *state, const void *weights, void *out, int32_t width);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_GREYMASKOP_H */
