/* Bit blitting of the JBIG2 library: places a 1-bit source into a 1-bit destination with
 * one of six boolean operators, clipped to a rectangle, and paints a bitmap as one grey
 * level or one colour into byte images.
 *
 * 1-bit rows are arrays of native 32-bit words; pixel x of a row is bit 31 - (x mod 32)
 * of word x / 32. A bitmap is its first row's first word and its stride in words.
 * Operator codes (S = 1100, D = 1010): 6 D XOR S, 8 D AND S, 9 NOT (D XOR S), 12 S,
 * 14 D OR S, 18 D AND NOT S.
 * Nothing here reports or fails: placements outside the clip are cut or skipped. */
#ifndef JBT_BLAT_H
#define JBT_BLAT_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_image.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JBT_BLAT_XOR 6
#define JBT_BLAT_AND 8
#define JBT_BLAT_XNOR 9
#define JBT_BLAT_COPY 12
#define JBT_BLAT_OR 14
#define JBT_BLAT_ANDNOT 18

/* Row kernels: rows dstY .. dstY + rows - 1 of dst (dst is row 0) take source columns
 * [srcX, srcX + width) of rows src, src + srcStride, ... at columns [dstX, dstX + width);
 * destination bits outside the run stay. Arguments must lie inside both bitmaps. */
IMGFORGE_API void JbtBlat_copyBits(uint32_t *dst, int32_t dstStride, const uint32_t *src,
                                   int32_t srcStride, int32_t srcX, int32_t width, int32_t rows,
                                   int32_t dstX, int32_t dstY);
IMGFORGE_API void JbtBlat_andBits(uint32_t *dst, int32_t dstStride, const uint32_t *src,
                                  int32_t srcStride, int32_t srcX, int32_t width, int32_t rows,
                                  int32_t dstX, int32_t dstY);
IMGFORGE_API void JbtBlat_andNotBits(uint32_t *dst, int32_t dstStride, const uint32_t *src,
                                     int32_t srcStride, int32_t srcX, int32_t width,
                                     int32_t rows, int32_t dstX, int32_t dstY);
IMGFORGE_API void JbtBlat_xorBits(uint32_t *dst, int32_t dstStride, const uint32_t *src,
                                  int32_t srcStride, int32_t srcX, int32_t width, int32_t rows,
                                  int32_t dstX, int32_t dstY);
IMGFORGE_API void JbtBlat_xnorBits(uint32_t *dst, int32_t dstStride, const uint32_t *src,
                                   int32_t srcStride, int32_t srcX, int32_t width, int32_t rows,
                                   int32_t dstX, int32_t dstY);
/* The OR kernel with the same arguments. */
IMGFORGE_API void JbtBlat_blitBitsClipLR(uint32_t *dst, int32_t dstStride, const uint32_t *src,
                                         int32_t srcStride, int32_t srcX, int32_t width,
                                         int32_t rows, int32_t dstX, int32_t dstY,
                                         JbtState *state);
/* ORs whole source rows of srcWords words (must be ceil(srcWidth / 32), bits past the
 * width 0) into dst at (x, y). */
IMGFORGE_API void JbtBlat_orBits(uint32_t *dst, int32_t dstStride, const uint32_t *src,
                                 int32_t srcWords, int32_t srcWidth, int32_t srcRows, int32_t x,
                                 int32_t y, JbtState *state);

/* Places the srcWidth x srcHeight source with its top-left pixel at (x, y) and combines
 * the part inside [clipLeft, clipRight) x [clipTop, clipBottom) with op; any other op
 * does nothing. */
IMGFORGE_API void JbtBlat_blitBitsOp(uint32_t *dst, int32_t dstStride, int32_t clipLeft,
                                     int32_t clipTop, int32_t clipRight, int32_t clipBottom,
                                     const uint32_t *src, int32_t srcStride, int32_t srcWidth,
                                     int32_t srcHeight, int32_t x, int32_t y, int32_t op,
                                     JbtState *state);
/* JbtBlat_blitBitsOp with op 14. */
IMGFORGE_API void JbtBlat_orBitsClipped(uint32_t *dst, int32_t dstStride, int32_t clipLeft,
                                        int32_t clipTop, int32_t clipRight, int32_t clipBottom,
                                        const uint32_t *src, int32_t srcStride,
                                        int32_t srcWidth, int32_t srcHeight, int32_t x,
                                        int32_t y, JbtState *state);

/* Type-100 images. orImage ORs src, its offsets applied, at (x, y) into dst, clipped to
 * dst. blitImageOp combines src at (x, y) with op (both images' offsets must be 0);
 * another op is reported as 10006 "bad blitop" and draws nothing. setImage sets every
 * pixel. */
IMGFORGE_API void JbtBlat_orImage(JbtImage *dst, const JbtImage *src, int32_t x, int32_t y);
IMGFORGE_API void JbtBlat_blitImageOp(JbtImage *dst, const JbtImage *src, int32_t x, int32_t y,
                                      int32_t op);
IMGFORGE_API void JbtBlat_setImage(JbtImage *image);

/* For each pixel of the rectangle (x, y, width, height) of a common coordinate space
 * whose 1-bit source bit is 1, the grey byte becomes the low 8 bits of grey / the 3-byte
 * colour pixel becomes the colour's bytes 0-7, 8-15, 16-23. Each bitmap has its own
 * origin in that space and its stride in bytes. */
IMGFORGE_API void JbtBlat_blitBinaryGray(const uint32_t *bits, int32_t bitsStride,
                                         int32_t bitsX, int32_t bitsY, uint8_t *grey,
                                         int32_t greyStride, int32_t greyX, int32_t greyY,
                                         int32_t x, int32_t y, int32_t width, int32_t height,
                                         uint32_t grey_value);
IMGFORGE_API void JbtBlat_colorBlitBinaryRGB(const uint32_t *bits, int32_t bitsStride,
                                             int32_t bitsX, int32_t bitsY, uint8_t *rgb,
                                             int32_t rgbStride, int32_t rgbX, int32_t rgbY,
                                             int32_t x, int32_t y, int32_t width,
                                             int32_t height, uint32_t colour);
/* ORs a tightly packed source (rows of exactly ceil(width / 32) words, back to back) into
 * dst from bit offset bitOffset (0-31) of its first word, one row per dstStride bytes. */
IMGFORGE_API void JbtBlat_blitBinaryOrExact(uint32_t *dst, int32_t bitOffset, int32_t dstStride,
                                            const uint32_t *src, int32_t width, int32_t rows);

#ifdef __cplusplus
}
#endif

#endif /* JBT_BLAT_H */
