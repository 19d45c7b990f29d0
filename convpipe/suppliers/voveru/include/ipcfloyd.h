/* Kernels of colour Floyd-Steinberg error diffusion of 8-bit RGB rows to colour indices,
 * and the inverse-colormap builders.
 *
 * Targets: a colour cube of a x b x c levels (index offset + red level x b c + green level
 * x c + blue level, each channel diffused on its own), or a colormap of up to 256 entries
 * found through a 16 x 16 x 16 inverse map (the error is the difference from the chosen
 * entry). Input values pass through three channel tables (256 entries each) first.
 *
 * Shares of an error e: s3 = trunc(0.1875 e + 0.5), s5 = trunc(0.3125 e + 0.5), s1 =
 * trunc(0.0625 e + 0.5), cut toward zero for negative values too, and s7 = e - s3 - s5 -
 * s1, so the four add up to e; s7 goes right, s3, s5, s1 below-left, below, below-right.
 * Rows run top to bottom, each left to right; carries start at 0 on every row.
 *
 * Cube channel of L levels, step = 255 / (L - 1): level(v) = trunc(v / step + 0.5),
 * recon(v) = trunc(level(v) step + 0.5); the sum u = table value + right carry + shares
 * from above is not clamped; its level is that of u clamped to 0..255 and its error u -
 * recon(u clamped). A channel of one level has level 0 and reconstruction 0 (its error
 * does not reach the index). Map: each channel's sum is clamped to 0..255 before the
 * lookup, so an excess is not carried on.
 *
 * Colormap entries are four bytes each, red, green, blue first in memory. Coordinates are
 * framed (image pixel x of a raster with a 32-pixel frame is x + 32). The source origins
 * are framed origins; a destination row is the address of a framed row, whose pixel i is
 * written at framed pixel 32 + i: a byte (depth 8) or a nibble, first pixel high (depth 4).
 *
 * Nothing here reports through the message callback. Codes: 0; 1 when memory runs out; 2
 * for an argument out of range; 8 for a map depth other than 4 and 8; 118 for a null
 * pointer. */
#ifndef CONVPIPE_IPCFLOYD_H
#define CONVPIPE_IPCFLOYD_H

#include <stddef.h>
#include <stdint.h>

#include "ipheap.h"
#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A diffusion context. Every table lives in the context's heap. */
typedef struct CFloydContext {
    IPHeap *heap;
    intptr_t mode;             /* 1 cube, 2 map */
    intptr_t width;            /* pixels a row */
    uint8_t *channelTables[3]; /* copies of the caller's red, green, blue tables */
    int16_t *shares;           /* s3, s5, s7, s1 per error: e = -127..128 (cube), -256..255 */
    /* cube, per channel */
    uint8_t *levels[3];     /* premultiplied level of v = 0..255 */
    uint8_t *recon[3];      /* reconstruction of v = 0..255 */
    int16_t *errorIndex[3]; /* u - recon(u clamped) for u = -128..383 */
    int16_t *cubeRows[3];   /* width + 2 sums from the row above, a guard at each end */
    intptr_t levelCount[3];
    /* map */
    uint8_t *clamp;    /* sums -512..511 to 0..255 */
    int16_t *mapRow;   /* width + 2 entries of red, green, blue sums */
    uint32_t *entries; /* a copy of the colormap's entries */
    intptr_t entryCount;
    uint8_t *inverseMap; /* a copy: 4096 entry indices */
    intptr_t offset;     /* added to every index */
    intptr_t depth;      /* map output: 4 or 8; cube 8 */
} CFloydContext;

/* Bytes of a CFloydContext into *size (118 for a null size). */
IPErrorCode ipCFloydQuery(IPWState *state, size_t *size);

/* Fill a caller-allocated context over an initialised heap. Tables are copied; the levels
 * a, b, c are taken as bytes and need a b c >= 1 and a b c + offset <= 256; width >= 1.
 * Map: count entries (0 to 256) with offset + count <= 2^depth, every inverse-map byte
 * below count. 118 for a null table, heap or context; 2 for parameters out of range; 8
 * for a map depth other than 4 and 8; 1 when the heap fails (what it made is freed). */
IPErrorCode ipCFloydCreateCube(IPWState *state, const uint8_t *red, const uint8_t *green,
                               const uint8_t *blue, int32_t a, int32_t b, int32_t c, int32_t offset,
                               int32_t width, IPHeap *heap, CFloydContext *context);
IPErrorCode ipCFloydCreateMap(IPWState *state, const uint8_t *red, const uint8_t *green,
                              const uint8_t *blue, const uint32_t *entries, int32_t count,
                              const uint8_t *inverseMap, int32_t offset, int32_t width,
                              int32_t depth, IPHeap *heap, CFloydContext *context);

/* Diffuses `rows` rows from framed (x, y) of the three channels (rows srcStride bytes
 * apart) into destination rows from destRow, dstStride apart. width is at most the
 * context's. The context's row sums carry on from the previous band. 118 for a null
 * pointer; 2 for a context of the other mode or a width out of range. */
IPErrorCode ipCFloydDitherBandCube(IPWState *state, CFloydContext *context, const void *red,
                                   const void *green, const void *blue, int32_t srcStride,
                                   void *destRow, int32_t dstStride, int32_t x, int32_t y,
                                   int32_t width, int32_t rows);
IPErrorCode ipCFloydDitherBandMap(IPWState *state, CFloydContext *context, const void *red,
                                  const void *green, const void *blue, int32_t srcStride,
                                  void *destRow, int32_t dstStride, int32_t x, int32_t y,
                                  int32_t width, int32_t rows);

/* Free the context's tables: everything its heap holds (ipHeapFreeAll). */
IPErrorCode ipCFloydFreeCube(IPWState *state, CFloydContext *context);
IPErrorCode ipCFloydFreeMap(IPWState *state, CFloydContext *context);

/* The context's heap manager into *heap (borrowed). */
IPErrorCode ipCFloydGetResult(IPWState *state, const CFloydContext *context, IPHeap **heap);

/* One-shot: an own heap and context, one band of `height` rows from destination row 0
 * (dst is the destination's framed origin advanced to the first destination row's framed
 * row), freed on every path. */
IPErrorCode ipCFloydDitherCube(IPWState *state, const void *red, const void *green,
                               const void *blue, int32_t srcStride, void *dst, int32_t dstStride,
                               int32_t x, int32_t y, int32_t width, int32_t height,
                               const uint8_t *redTable, const uint8_t *greenTable,
                               const uint8_t *blueTable, int32_t a, int32_t b, int32_t c,
                               int32_t offset);
IPErrorCode ipCFloydDitherMap(IPWState *state, const void *red, const void *green, const void *blue,
                              int32_t srcStride, void *dst, int32_t dstStride, int32_t x, int32_t y,
                              int32_t width, int32_t height, const uint8_t *redTable,
                              const uint8_t *greenTable, const uint8_t *blueTable,
                              const uint32_t *entries, int32_t count, const uint8_t *inverseMap,
                              int32_t offset, int32_t depth);

/* The index of the entry nearest (squared distance over red, green, blue) to the colour,
 * the first of equals; 0 for no entries or null entries. */
int32_t ipCFloydNearestColor(IPWState *state, int32_t red, int32_t green, int32_t blue,
                             const uint32_t *entries, int32_t count);

/* Fill a 4096-byte inverse map: cell (r, g, b), each 0..15, at r 256 + g 16 + b, gets the
 * entry nearest to (16 r, 16 g, 16 b) (ipFloydPrepareParams) or (17 r, 17 g, 17 b)
 * (ipFloydBuildTable16x16). 118 for a null pointer; 2 for a count outside 1..256. */
IPErrorCode ipFloydPrepareParams(IPWState *state, const uint32_t *entries, int32_t count,
                                 uint8_t *table);
IPErrorCode ipFloydBuildTable16x16(IPWState *state, const uint32_t *entries, int32_t count,
                                   uint8_t *table);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPCFLOYD_H */
