/* Drivers of grey Floyd-Steinberg error diffusion over framed buffers: the
 * one-shot drivers, the banded state (FloydState) and its band and row steps,
 * and the tables of 2-bit output. They run the row kernels of ipfloyd.h.
 *
 * Rule: rows top to bottom, each left to right. A pixel's working value is the
 * tone table's entry for it plus the shares it received; 1-bit output sets the
 * pixel (black) below 128 with error v, else clears it with error v - 255;
 * 2-bit output gives code 0, 1, 2, 3 from the cuts 64, 128, 192 with error v -
 * 85 code. Values pushed outside 0..255 decide black or white and pass no error
 * on. (7e)/16 goes right, (3e)/16, (5e)/16 and (1e)/16 below-left, below and
 * below-right, each cut toward zero; the next row's values are clamped to
 * 0..255 as they are stored.
 *
 * Coordinates are framed: image pixel (x, y) of a raster with a 32-pixel frame
 * is (x + 32, y + 32) from its framed origin. Destination origins are framed
 * origins; the image starts 32 rows and 32 pixels into them. Each source row is
 * read from pixel x - 1 to a few pixels past x + width, and the row after the
 * last one diffused is read as well (a frame row for the image's last row).
 * Only the pixels x .. x + width - 1 of each row take part in the diffusion.
 * Output rows get whole words, bits past the width 0.
 *
 * Nothing here reports through the message callback. Codes: 0; 1 when memory
 * runs out; 2 for a null argument or one out of range; the yield callback's
 * non-zero answer, polled after every row, which stops the work there. */
#ifndef CONVPIPE_IPFLOYDDIFF_H
#define CONVPIPE_IPFLOYDDIFF_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The state of a banded diffusion of a 4- or 8-bit raster to 1 bit: one block
 * from the general allocator set holding this record and, from rowBufferOffset,
 * the row buffer (the working values of the row about to be diffused) and an
 * output row. */
typedef struct FloydState {
    intptr_t inputDepth;   /* 8 or 4 */
    intptr_t rowsPerCall;  /* 1 */
    intptr_t callsPerBand; /* the band height in rows */
    intptr_t rowsLeftOver; /* 0 */
    intptr_t width;        /* pixels a row */
    /* 8-bit: the caller's tone table in the first 256 bytes. 4-bit: byte b gives
     * tone[b >> 4] in the first 256 and tone[b & 15] in the second. */
    uint8_t toneTables[512];
    uint32_t decisionTable[1024];
    uint32_t spreadTable[1024];
    uint32_t rightShareTable[1024]; /* (7e)/16 in bits 22-31; read by no kernel */
    uint8_t clampTable[1024];
    intptr_t rowBufferOffset; /* from the start of the record; a multiple of 4 */
    intptr_t outRowOffset;    /* the kernel's output row, copied to the destination */
    intptr_t nextRowOffset;   /* a copy of the row below at the kernel's alignment */
} FloydState;

/* One-shot diffusion of width x height pixels from (x, y) of an 8-bit
 * (ipFloydDither8, ipFloyd3Dither8) or 4-bit (ipFloydDither4; x may be odd)
 * source into 1-bit (2-bit for ipFloyd3Dither8) rows of the destination. tone:
 * 256 entries (16 for ipFloydDither4). Tables and buffers come from the general
 * set and are freed on every path. 2 for a null pointer or a width or height
 * below 1. */
IPErrorCode ipFloydDither8(IPWState *state, const void *src, int32_t srcStride, int32_t x,
                           int32_t y, int32_t width, int32_t height, const uint8_t *tone, void *dst,
                           int32_t dstStride);
IPErrorCode ipFloydDither4(IPWState *state, const void *src, int32_t srcStride, int32_t x,
                           int32_t y, int32_t width, int32_t height, const uint8_t *tone, void *dst,
                           int32_t dstStride);
IPErrorCode ipFloyd3Dither8(IPWState *state, const void *src, int32_t srcStride, int32_t x,
                            int32_t y, int32_t width, int32_t height, const uint8_t *tone,
                            void *dst, int32_t dstStride);

/* Bytes of a FloydState for rows `stride` bytes apart and `width` pixels wide
 * into *size. 2 for a null size, a width below 1 or a stride below the row's
 * bytes. */
IPErrorCode ipFloydStateSize8(IPWState *state, int32_t stride, int32_t width, size_t *size);
IPErrorCode ipFloydStateSize4(IPWState *state, int32_t stride, int32_t width, size_t *size);

/* Fills the block at floyd (size bytes, as sized above): builds its tables,
 * loads them into this thread's working tables and loads source row y from
 * pixel x through the tone table (256 entries; 16 for ipFloydInit4) into the
 * row buffer. bandHeight >= 1. 2 for a null pointer, a band height below 1, or
 * a size too small. */
IPErrorCode ipFloydInit8(IPWState *state, const void *src, int32_t stride, int32_t x, int32_t y,
                         int32_t width, const uint8_t *tone, int32_t bandHeight, FloydState *floyd,
                         size_t size);
IPErrorCode ipFloydInit4(IPWState *state, const void *src, int32_t stride, int32_t x, int32_t y,
                         int32_t width, const uint8_t *tone, int32_t bandHeight, FloydState *floyd,
                         size_t size);

/* Diffuses callsPerBand rows (Band) or one row (Row) from source row y, pixel x
 * (the row the buffer holds, loaded by Init or left by the previous call) into
 * destination rows 0, 1, ... of dst, the framed origin advanced to the first
 * destination row. The 8-bit forms hand a 4-bit state on to the 4-bit forms.
 * The state's tables are loaded into this thread's working tables first, so
 * successive calls may run on different threads. */
IPErrorCode ipFloydDiffuseBand(IPWState *state, const void *src, int32_t stride, int32_t x,
                               int32_t y, void *dst, int32_t dstStride, FloydState *floyd);
IPErrorCode ipFloydDiffuseBand4(IPWState *state, const void *src, int32_t stride, int32_t x,
                                int32_t y, void *dst, int32_t dstStride, FloydState *floyd);
IPErrorCode ipFloydDiffuseRow(IPWState *state, const void *src, int32_t stride, int32_t x,
                              int32_t y, void *dst, int32_t dstStride, FloydState *floyd);
IPErrorCode ipFloydDiffuseRow4(IPWState *state, const void *src, int32_t stride, int32_t x,
                               int32_t y, void *dst, int32_t dstStride, FloydState *floyd);

/* The tables of the 2-bit-output kernel (ipFloyd3RowAsm): decision and spread
 * 1024 words, clamp 1024 bytes, indexed by a working value as a 10-bit
 * two's-complement number. The decision word's first field turns v into 256
 * code + 64 (the code lands in bits 30-31 of the kernel's sum, out of reach of
 * the carry of the second field, which holds (7e)/16). 2 for a null table. */
IPErrorCode ipFloyd3BuildTables(IPWState *state, uint32_t *decision, uint32_t *spread,
                                uint8_t *clamp);

/* End hooks of the banded diffusion: do nothing and return 0. */
IPErrorCode ipFloydFlush(IPWState *state, void *origin, int32_t stride, FloydState *floyd);
IPErrorCode ipFloydFlush4(IPWState *state, void *origin, int32_t stride, FloydState *floyd);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPFLOYDDIFF_H */
