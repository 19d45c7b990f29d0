/* Bilevel rows rendered as grey through the 3 x 3 window of every pixel: the inner layers
 * of pixrBinToGray.
 *
 * A window code is the 9-bit number of a pixel's 3 x 3 neighbourhood read row by row from
 * the top, each row from the left, most significant bit first (bit 4 the centre); a 1 bit
 * is black. A grey table has 512 entries, one per code. Type 1 keeps the size: pixel
 * (x, k) is table[code at (x, k)]. Type 2 halves both ways: pixel (x, k) is
 * (T(2k, 2x) + T(2k, 2x + 1)) / 4 + (T(2k + 1, 2x) + T(2k + 1, 2x + 1)) / 4, each division
 * truncating. Groups of 32 source pixels whose windows see no black pixel are written as
 * 255 (type 1) or 254 (type 2) without a lookup.
 *
 * Rows are 32-bit words, first pixel in the most significant bits. Row addresses are those
 * of the first image pixel; the source rows above and below the given ones, and the word
 * left and right of each row, are read (the frame of a framed raster). Nothing is
 * reported. */
#ifndef CONVPIPE_IPBINTOGRAY_H
#define CONVPIPE_IPBINTOGRAY_H

#include <stddef.h>
#include <stdint.h>

#include "ipband.h"
#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The lookup context of one run. */
typedef struct BinToGrayContext {
    int32_t type;          /* 1 or 2 */
    int32_t width;         /* source image width in pixels */
    int32_t srcStride;
    int32_t dstStride;
    uint32_t lastMask;     /* the valid bits of a row's last word */
    /* Indexed by a group's 12 bits column by column: the top, middle and bottom bit of
     * its leftmost column in bits 11, 10, 9, and so on to its rightmost in bits 2, 1, 0.
     * The array the type does not use holds the grey table itself in its first 512 bytes,
     * which the vector kernels look up, and after it a form of the table that some of them
     * read. */
    uint16_t pair1[4096];  /* type 1: table[left window] << 8 | table[right window] */
    uint8_t pair2[4096];   /* type 2: (table[left window] + table[right window]) >> 2 */
} BinToGrayContext;

/* The six figures of a request, in the order ipBinToGrayQuery stores them. */
typedef struct BinToGrayFigures {
    int32_t sourceRowsPerOutputRow; /* 1 or 2 */
    int32_t contextRows;            /* 2 */
    int32_t outputRowsPerStep;      /* 1 */
    int32_t sourcePixelsPerWord;    /* 32 */
    int32_t contextBitsPerWord;     /* 64 */
    int32_t outputBitsPerSourceWord; /* 256 or 128 */
} BinToGrayFigures;

/* Checks a request and describes it. Returns 0; 2 for a type other than 1 or 2 or a row
 * address that is not a multiple of 4; 104 for a stride that is not; 118 for null
 * figures. */
IPErrorCode ipBinToGrayQuery(const void *src, const void *dst, int32_t type, int32_t srcStride,
                             int32_t dstStride, BinToGrayFigures *figures);

/* A new context for `width` source pixels into *slot (the state's general allocator).
 * Returns 0; 115 for a type other than 1 or 2; 2 for a window other than 3 x 3; 104 for a
 * stride that is not a multiple of 4; 118 for a null table or slot; 1 when memory runs out
 * or the state is null. */
IPErrorCode ipBinToGrayCreate(IPWState *state, int32_t type, int32_t srcStride,
                              int32_t dstStride, int32_t width, const uint8_t *table,
                              int32_t windowWidth, int32_t windowHeight,
                              BinToGrayContext **slot);
/* Frees the context at *slot and empties it; an empty slot returns 0. */
IPErrorCode ipBinToGrayFree(IPWState *state, BinToGrayContext **slot);

/* Row kernels over (width + 31) / 32 groups: from the rows above, at and below the source
 * row. Type 2 writes a first half from source rows 2k - 1 .. 2k + 1 and adds a second from
 * 2k .. 2k + 2. Return 0. */
IPErrorCode ipBinToGrayRowType1(const BinToGrayContext *context, const void *above,
                                const void *row, const void *below, void *dst);
IPErrorCode ipBinToGrayRowType2First(const BinToGrayContext *context, const void *above,
                                     const void *row, const void *below, void *dst);
IPErrorCode ipBinToGrayRowType2Second(const BinToGrayContext *context, const void *above,
                                      const void *row, const void *below, void *dst);

/* The band callback of a run: every output row of the band. userData is the context. */
IPErrorCode ipBinToGrayBandRows(IPWState *state, BandRecord *records, intptr_t spare,
                                intptr_t bandIndex, void *userData);

/* Renders sourceRows rows of `width` pixels from src into dst: as many rows of as many
 * pixels for type 1, half of each (rounded down) for type 2. The kernels write whole
 * groups, up to 31 pixels past the width, which must land in a frame. Returns 0; the
 * codes of ipBinToGrayQuery and ipBinToGrayCreate, 1 for the work area, and those of the
 * band machinery. */
IPErrorCode ipBinToGrayRun(IPWState *state, int32_t type, void *dst, int32_t dstStride,
                           const void *src, int32_t srcStride, int32_t width,
                           int32_t sourceRows, int32_t windowWidth, int32_t windowHeight,
                           const uint8_t *table);

/* ipBinToGrayRun on framed rasters: framed origins, the source's framed width and the
 * framed row count (each less 64 gives the image's). */
IPErrorCode ipBinToGray(IPWState *state, int32_t type, void *dst, int32_t dstStride,
                        const void *src, int32_t srcFramedWidth, int32_t framedRows,
                        int32_t srcStride, int32_t windowWidth, int32_t windowHeight,
                        const uint8_t *table);

#ifdef __cplusplus
}
#endif

#endif
