/* Raster operations of the bit-level image library: the sixteen boolean functions of a
 * source and a destination bit, applied to a rectangle of word-packed rows in place in
 * the destination, and the table of word kernels that does the work.
 *
 * Rows are 32-bit words, first pixel in the most significant bits; pixel x of a row of
 * depth d occupies the d bits that begin at bit x*d of the row. A raster is addressed by
 * the base of its framed area, its framed extent, its frame offsets and its stride;
 * rectangle coordinates are image coordinates (negative values reach into the frame). */
#ifndef CONVPIPE_IP_RASTEROP_H
#define CONVPIPE_IP_RASTEROP_H

#include <stddef.h>
#include <stdint.h>

#include "ipband.h"
#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A raster-operation code. Bits 1 to 4 hold the truth table of F(S, D): bit 4 is F(1,1),
 * bit 3 F(1,0), bit 2 F(0,1), bit 1 F(0,0); the function number is (code >> 1) & 15.
 * Bit 0 switches clipping off. Bits above bit 4 are ignored. */
typedef int32_t RasterOpCode;

enum RasterOpCodeValues {
    RASTEROP_NOCLIP = 1,
    RASTEROP_CLEAR = 0,
    RASTEROP_NOR = 2,
    RASTEROP_NOT_SRC_AND_DST = 4,
    RASTEROP_NOT_SRC = 6,
    RASTEROP_SRC_AND_NOT_DST = 8,
    RASTEROP_NOT_DST = 10,
    RASTEROP_XOR = 12,
    RASTEROP_NAND = 14,
    RASTEROP_AND = 16,
    RASTEROP_XNOR = 18,
    RASTEROP_DST = 20,
    RASTEROP_NOT_SRC_OR_DST = 22,
    RASTEROP_SRC = 24,
    RASTEROP_SRC_OR_NOT_DST = 26,
    RASTEROP_OR = 28,
    RASTEROP_SET = 30
};

/* Parameter block of a word kernel. Shifts are set only when a source is read. */
typedef struct RasterOpParams {
    uint32_t leftShift;   /* (source bit offset - destination bit offset) mod 32 */
    uint32_t rightShift;  /* 32 - leftShift, 0 when the offsets are equal */
    uint32_t firstMask;   /* bits of the first destination word the row covers */
    uint32_t lastMask;    /* bits of the last destination word the row covers */
    intptr_t srcStep;     /* bytes from one source row to the next */
    intptr_t dstStep;     /* bytes from one destination row to the next */
    int32_t middleCount;  /* destination words between the first and the last, >= 0 */
    int32_t owned;        /* 1 when the selector allocated the block itself */
    intptr_t spare;
} RasterOpParams;

/* A word kernel: combines `rows` rows starting at the given first words. src is ignored
 * by the source-free kernels. Returns 0. */
typedef IPErrorCode (*RasterOpKernel)(IPWState *state, const uint32_t *src, uint32_t *dst,
                                      int32_t rows, const RasterOpParams *params);

#define RASTEROP_KERNEL_TABLE_SIZE 288

/* Entry i < 32: the i+1 most significant bits; entry 32 + j: the j least significant. */
extern const uint32_t ipWordMaskTable[65];

/* 18 blocks of 16: block f for function number f, block 16 the NOT S and block 17 the S
 * variants whose first destination word is covered whole. Unreachable entries are null. */
extern const RasterOpKernel rasterOpKernelTable[RASTEROP_KERNEL_TABLE_SIZE];

/* How the dispatcher hands its kernel to the band callback: parameter blocks and kernels
 * for the first band, the bands below the split index, those at or above it and the last
 * band (only the first pair is filled: the layout is one band), the band descriptor's
 * counts, the number of images (1 without a source, 2 with one), and whether the rows run
 * from the last to the first (the steps in the blocks are then negative). */
typedef struct RasterOpBandContext {
    RasterOpParams *params[4];
    RasterOpKernel kernels[4];
    intptr_t secondCount;
    intptr_t bandCount;
    intptr_t splitIndex;
    intptr_t images;
    intptr_t bottomUp;
} RasterOpBandContext;

/* Combines a rectangle of a source raster into a rectangle of a destination raster.
 *   state            in   allocator set 0 and band cache are used
 *   dstBase          in/out framed area of the destination; a multiple of 4
 *   dstFramedWidth, dstFramedHeight  in  framed extent in pixels and rows
 *   dstFrameX, dstFrameY  in  frame width in pixels and rows
 *   dstX, dstY, width, height  in  the rectangle, image coordinates of the destination
 *   depth            in   1, 2, 4, 8 or 16 bits per pixel
 *   dstStride        in   bytes between destination rows; a multiple of 4
 *   code             in   a RasterOpCode
 *   srcBase          in   framed area of the source, or null for none (then every other
 *                         source argument is 0); may share the destination's buffer
 *   srcFramedWidth, srcFramedHeight, srcX, srcY, srcFrameX, srcFrameY, srcDepth  in
 *   srcStride        in   bytes between source rows; 0 repeats one source row
 * With clipping the rectangle is clipped to the image's first pixel and row and to the far
 * edges of the framed areas; with RASTEROP_NOCLIP only to the framed areas' first column
 * and row. Source and destination may overlap in any way: the result is that of reading
 * the whole source rectangle before writing.
 * Returns 0 (also for an empty rectangle and RASTEROP_DST, which write nothing); 8 when
 * the depths differ or are not supported; 2 for a source-reading code without a source,
 * a source-free code with a source in another buffer, or a base or row start not a
 * multiple of 4; 1 for a null state or when memory runs out; 118 when the state has no
 * band cache. A failure leaves the destination untouched. */
IPErrorCode ipRasterOp(IPWState *state, void *dstBase, int32_t dstFramedWidth,
                       int32_t dstFramedHeight, int32_t dstFrameX, int32_t dstFrameY,
                       int32_t dstX, int32_t dstY, int32_t width, int32_t height,
                       int32_t depth, int32_t dstStride, RasterOpCode code,
                       const void *srcBase, int32_t srcFramedWidth, int32_t srcFramedHeight,
                       int32_t srcX, int32_t srcY, int32_t srcFrameX, int32_t srcFrameY,
                       int32_t srcDepth, int32_t srcStride);

/* Turns a clipped request (bit positions and rows within the framed areas) into the first
 * destination word, the span of whole words a row touches, the first source word (null
 * when the code reads no source) and the source margin in bits (32 when the bit positions
 * differ, else 0). Always returns 0. */
IPErrorCode ipRasterOpSetup(IPWState *state, void *dstBase, int32_t dstBit, int32_t dstRow,
                            int32_t widthBits, int32_t height, int32_t dstStride,
                            RasterOpCode code, const void *srcBase, int32_t srcBit,
                            int32_t srcRow, int32_t srcStride, uint32_t **dstFirst,
                            int32_t *spanBits, const uint32_t **srcFirst,
                            int32_t *srcMarginBits);

/* Offered every clipped, non-empty operation before the word kernels. Declines all:
 * sets *handled to 0 and returns 0. */
IPErrorCode ipRasterOpHook(IPWState *state, void *dstBase, int32_t dstBit, int32_t dstRow,
                           int32_t widthBits, int32_t height, int32_t dstStride,
                           RasterOpCode code, const void *srcBase, int32_t srcBit,
                           int32_t srcRow, int32_t srcStride, int *handled);

/* The band callback of ipRasterOp: runs the context's kernel for the band's index over the
 * rows of records[0] (destination) and records[1] (source, when the context has 2 images).
 * Returns the kernel's result (0), or 12 when the context has no kernel for the band. */
IPErrorCode ipRasterOpBand(IPWState *state, BandRecord *records, intptr_t spare,
                           intptr_t bandIndex, void *context);

/* Picks the word kernel for one operation and fills its parameter block.
 *   dstFirst, srcFirst  in  first words (srcFirst null when no source is read)
 *   dstBit, srcBit      in  bit positions within the rows (only the low 5 bits and the
 *                           word counts they give matter)
 *   widthBits, bandWidthBits  in  the row's width and the band's width in bits
 *   dstStep, srcStep    in  bytes between rows
 *   capacity            in  bytes of storage at *params when *params is set
 *   params              in/out  null: a block is allocated from set 0 and marked owned;
 *                               set: that storage is used and marked not owned
 *   kernel              out the chosen member of rasterOpKernelTable
 *   coveredBits         out min(bandWidthBits - (dstBit & 31), widthBits), unsigned
 * Returns 0; 2 when a first word is not a multiple of 4; 1 for a null state or when the
 * block cannot be allocated; 7 when capacity is below sizeof(RasterOpParams). */
IPErrorCode ipSelectRasterOpKernel(IPWState *state, uint32_t *dstFirst, int32_t dstBit,
                                   int32_t widthBits, int32_t bandWidthBits, intptr_t dstStep,
                                   RasterOpCode code, const uint32_t *srcFirst,
                                   int32_t srcBit, intptr_t srcStep, size_t capacity,
                                   RasterOpParams **params, RasterOpKernel *kernel,
                                   int32_t *coveredBits);

/* Frees *params when it is owned (through set 0 when state is given) and clears it; a
 * block that is not owned is left alone. Always returns 0. */
IPErrorCode ipFreeRasterOpParams(IPWState *state, RasterOpParams **params);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IP_RASTEROP_H */
