/* The morphology kernels of the bit-level library: the kernel generator, which turns a
 * structuring element into a kernel record once, the strip kernel that runs a record over
 * one 32-pixel column strip of a band of rows, and the block drivers that fill a
 * destination image from a source image through a record, or, without one, through one
 * raster operation per element entry.
 *
 * Elements are handed over as w x h bytes in row-major order (0 ignored, 1 hit, 2 miss)
 * with their centre (cx, cy). With d = (i - cx, j - cy) for the entry in column i, row j,
 * and every pixel outside the image taken as 0:
 *   dilation  D(p) = OR over the hits of S(p - d);
 *   erosion   E(p) = AND over the hits of S(p + d) and over the misses of NOT S(p + d)
 * (the hit-or-miss transform when the element holds misses).
 *
 * A kernel record is plain data (no machine code): a header, the runs of neighbouring
 * entries whose combined shifted words the kernel derives from each source row, and per
 * entry its window row, run and kind. It lives in a block of at least the capacity its
 * size query gives; every record is smaller. A record is read-only once generated and
 * keeps no state between runs. */
#ifndef CONVPIPE_IPMORPH_H
#define CONVPIPE_IPMORPH_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The strip width in bytes a generator writes into its info word. */
#define IP_MORPH_STRIP_BYTES 4

/* The capacity in bytes a kernel of the element may need:
 *   dilation  19 w h - 4 w + 6 h - 3 cy + 41;  erosion  23 w h - 6 w + 3 h + 3 cy + 44.
 * Returns 0; 118 for a null capacity; 2 for w or h below 1; 5 when the generator will not
 * accept the element's reach (some position more than 31 from the centre). */
IPErrorCode ipMorphGenDilateSize(IPWState *state, int32_t w, int32_t h, int32_t cx, int32_t cy,
                                 int32_t *capacity);
IPErrorCode ipMorphGenErodeSize(IPWState *state, int32_t w, int32_t h, int32_t cx, int32_t cy,
                                int32_t *capacity);

/* Generates the kernel record of the element for dilation or erosion.
 *   bytes   in      the w x h entry bytes
 *   info    out     IP_MORPH_STRIP_BYTES once the element is accepted; else untouched
 *   code    in/out  a block of the size query's capacity, or null: a block of that size
 *                   is then taken from allocator set 0 and handed out through *code
 *                   (owned by the caller, freed through set 0); on failure it is freed
 *                   and *code cleared again
 *   length  out     the record's bytes (below the capacity)
 * Returns 0 for a record; 5 when the element is not accepted (some position more than 31
 * from the centre in any direction, or no hit for dilation, no hit or miss for erosion;
 * nothing allocated, info untouched); 118 for a null bytes, info, code or length; 2 for w
 * or h below 1; 1 when memory runs out; 7 when the record would not fit the capacity (the
 * block then holds no usable record). */
IPErrorCode ipMorphGenDilate(IPWState *state, int32_t w, int32_t h, int32_t cx, int32_t cy,
                             const uint8_t *bytes, int32_t *info, void **code, int32_t *length);
IPErrorCode ipMorphGenErode(IPWState *state, int32_t w, int32_t h, int32_t cx, int32_t cy,
                            const uint8_t *bytes, int32_t *info, void **code, int32_t *length);

/* The wide (64-pixel strip) generators and their size queries. This library offers no
 * wide form: each answers 6 and touches nothing. */
IPErrorCode ipMorphGenDilateMmxSize(IPWState *state, int32_t w, int32_t h, int32_t cx,
                                    int32_t cy, int32_t *capacity);
IPErrorCode ipMorphGenErodeMmxSize(IPWState *state, int32_t w, int32_t h, int32_t cx,
                                   int32_t cy, int32_t *capacity);
IPErrorCode ipMorphGenDilateMmx(IPWState *state, int32_t w, int32_t h, int32_t cx, int32_t cy,
                                const uint8_t *bytes, int32_t *info, void **code,
                                int32_t *length);
IPErrorCode ipMorphGenErodeMmx(IPWState *state, int32_t w, int32_t h, int32_t cx, int32_t cy,
                               const uint8_t *bytes, int32_t *info, void **code,
                               int32_t *length);

/* Runs a kernel record over one strip: for every destination word from `dst` down to (not
 * including) `dstEnd`, `dstStride` bytes apart, the word of the result whose source word
 * of the same row is at `src` (source rows `srcStride` bytes apart). It reads up to 31
 * rows above and below and the word left and right of each source word (the 32-pixel
 * frame of a raster), writes all 32 pixels of every destination word and uses
 * (rows + H - 1) x r 32-bit slots of `work` (H kept rows, r runs). Trusts its arguments.
 * The block drivers compute the same words a whole row at a time. */
void ipMorphRunKernel(const void *record, const uint32_t *src, uint32_t *dst,
                      intptr_t srcStride, intptr_t dstStride, const uint32_t *dstEnd,
                      uint32_t *work);

/* The block drivers: fill the common image area of the destination (framed width - 64 by
 * framed height - 64 pixels from the image origin, framed origin + 32 rows + 4 bytes) from
 * the source. A 1 x 1 element is one raster operation: dilation by a hit copies, erosion
 * by a hit copies and by a miss writes the inverted source, any other entry writes nothing.
 * Otherwise the kernel record runs over whole rows, giving every 32-pixel strip what
 * ipMorphRunKernel gives it (the pixels past the width in each row's last word are
 * cleared afterwards), or, without
 * a record, one raster operation per entry composes the same result. kernel64 and info64
 * belong to a wide form this library does not build and are not used.
 *   dst, src        framed origins of two different 1-bit rasters with 32-pixel frames;
 *                   the source frame must be clear
 * Returns 0; 2 for w or h below 1, a null entry array, or a framed size below 64; 1 when
 * the work area cannot be allocated (nothing written); a 1 x 1 element's raster-operation
 * code. */
IPErrorCode ipMorphDilateBlocks(IPWState *state, void *dst, const void *src,
                                const void *kernel32, const void *kernel64, int32_t framedWidth,
                                int32_t framedHeight, int32_t srcStride, int32_t dstStride,
                                int32_t info32, int32_t info64, int32_t w, int32_t h,
                                int32_t cx, int32_t cy, const uint8_t *bytes);
IPErrorCode ipMorphErodeBlocks(IPWState *state, void *dst, const void *src,
                               const void *kernel32, const void *kernel64, int32_t framedWidth,
                               int32_t framedHeight, int32_t srcStride, int32_t dstStride,
                               int32_t info32, int32_t info64, int32_t w, int32_t h,
                               int32_t cx, int32_t cy, const uint8_t *bytes);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPMORPH_H */
