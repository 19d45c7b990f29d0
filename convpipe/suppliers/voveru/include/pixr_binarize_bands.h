/* Banded binarizers ("binarize"): grey pages handed in as horizontal bands of rows, top
 * to bottom, their 1-bit rows written into one output raster as they come.
 *
 * The adaptive one (pixrBinarizeBands*) is pixrBinarize band by band: the threshold map
 * and the propagation distances carry from each band into the next, and whether a dark
 * page above 300 dpi is smoothed is decided at the end, from the whole page's work
 * histogram.
 *
 * The halftone one (pixrHalftoneBand*, pixrBinarizeHalftone) thresholds each vertical
 * strip of a band (64 pixels, 32 below 200 dpi) at its own smoothed edge threshold,
 * error-diffuses the page beside it, and every 384 rows (times the output scale) takes
 * the diffused pixels inside the halftone regions found in the thresholded rows.
 *
 * A band call that fails keeps its band state, marked failed: every later band call
 * returns that code, and the end call frees the state and returns it too. */
#ifndef CONVPIPE_PIXR_BINARIZE_BANDS_H
#define CONVPIPE_PIXR_BINARIZE_BANDS_H

#include <stddef.h>
#include <stdint.h>

#include "ipfloyddiff.h"
#include "ipwstate.h"
#include "pixr.h"
#include "rect.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Banded adaptive binarization ---- */

typedef struct BinarizeBandState {
    intptr_t pageWidth, pageHeight;     /* pixels of the source bands */
    intptr_t outputWidth, outputHeight; /* the page size times the scale */
    intptr_t resolution;                /* 16.16 dots per inch, both directions */
    intptr_t depth;                     /* 8 */
    intptr_t rowsDone;                  /* output rows written so far */
    intptr_t selector;                  /* 0, 1 (three halves) or 2 (double) */
    intptr_t ceiling;
    Pixr *output;                       /* borrowed: the caller's */
    Pixr *thresholdMap;                 /* 8-bit, a band's work size */
    Pixr *distanceMap;                  /* 16-bit, the same size */
    Pixr *carriedMapRow;                /* the previous band's last rows */
    Pixr *carriedDistanceRow;
    intptr_t noSmoothing;               /* mode bit 14 */
    Pixr *smoothed;                     /* the smoothed rendition, when it may be wanted */
    uint32_t *pageHistogram;            /* 256 counts of the work images, likewise */
    intptr_t *xTable, *yTable;          /* work to page coordinates, one block */
    intptr_t workWidth, workHeight;     /* the whole page's work size */
    intptr_t failure;                   /* the code of a failed band call, else 0 */
} BinarizeBandState;

/* Opens a page.
 *   width, height  in   the page in pixels (>= 1, else 2)
 *   depth          in   8 (else 1001)
 *   resolution     in   16.16 dots per inch (>= 1 dpi, else 2)
 *   mode           in   bit 14 set: no dark-page smoothing and the scale selector is bits
 *                       0-13; clear: the selector is the whole word. 0: output at the
 *                       page's size; 1: three halves; 2: double; any other: 117
 *   ceiling        in   as pixrBinarize's
 *   output         in/out  null: receives a new 1-bit raster of the output size (frame
 *                       32, the page's resolution times the scale), owned by the caller;
 *                       a raster: used when it is 1-bit, one channel, frame 32 and of the
 *                       output size, else 112
 *   out            out  the band state (pixrBinarizeBandsEnd)
 * Returns 0; 118 for a null output or out; 2; 1001; 117; 112; 1. On failure nothing
 * is left allocated and *output is as it was. */
IPErrorCode pixrBinarizeBandsBegin(IPWState *state, int32_t width, int32_t height, int32_t depth,
                                   int32_t resolution, int32_t mode, int32_t ceiling,
                                   Pixr **output, BinarizeBandState **out);

/* Binarizes the next band (depth 8, one channel, byte order 0, frame 32, the page's width:
 * else 16) into the output at the rows done: its height times the scale, at most the rows
 * still missing. rect (optional) receives x 0, the first output row, the output width and
 * the row count. The band's frame rows and columns may be written. Returns 0; 118 for a
 * null band state; validation codes; 16; the codes of the steps; the failure code of an
 * earlier band. */
IPErrorCode pixrBinarizeBand(IPWState *state, BinarizeBandState *bands, Pixr *band, Rect *rect);

/* Ends the page: above 300 dpi with smoothing allowed and at scale 0, a page whose work
 * median is below 170 gets the smoothed rendition in the output. Frees the state and
 * nulls *bands. Returns 0; 118 for a null state; the failure code of a band call (the
 * output is then incomplete); the copy's code. */
IPErrorCode pixrBinarizeBandsEnd(IPWState *state, BinarizeBandState **bands);

/* ---- Banded binarization with halftone separation ---- */

typedef struct HalftoneBandState {
    intptr_t pageWidth, pageHeight;
    intptr_t outputWidth, outputHeight;
    intptr_t stripWidth;                /* 64 at 200 dpi or more, else 32 */
    intptr_t scaledStripWidth, scaledStripWidth2;
    intptr_t resolution;                /* 16.16 dots per inch */
    intptr_t depth;                     /* 4 or 8 */
    intptr_t analysisReduction;         /* 4 at 300 dpi or more, else 2 */
    intptr_t rowsReceived;              /* scaled rows handed in */
    intptr_t outputRowsWritten;
    intptr_t selector;                  /* 0, 1, 2 */
    intptr_t bufferRows;                /* 384 x the scale */
    intptr_t lookaheadRows;             /* 64 x the scale */
    intptr_t halftoneFlag, diffusionFlag, cleaningFlag;
    Pixr *diffused;                     /* 1-bit, output width x buffer rows */
    Pixr *thresholded;                  /* the same */
    Pixr *output;                       /* borrowed: the caller's */
    Pixr *scaledBand;                   /* the band at the output scale (selectors 1, 2) */
    void *pairTable;                    /* not used: the conversion builds its own */
    FloydState *floyd;
    const uint8_t *tone;                /* the caller's (16 or 256 entries) */
    intptr_t blockHeight;               /* diffusion block rows */
    intptr_t bufferedRows;              /* rows in the buffer */
    intptr_t stripCount;                /* entries of stripThresholds */
    intptr_t *stripThresholds;          /* one a strip of the page's width */
    Pixr *heldRow;                      /* a band's last grey row (row 0 of two), held for the
                                           next band's first row beneath it */
    intptr_t heldRowDest;               /* its row in the diffused buffer; -1: none held */
    intptr_t failure;                   /* the code of a failed band call, else 0 */
} HalftoneBandState;

/* The whole page in bands of 64 rows.
 *   grey   in   depth 4 or 8, one channel, byte order 0, frame 32 (its frame rows may be
 *               read, not changed)
 *   selector, tone, flags  as pixrHalftoneBandsBegin
 *   out    out  must hold null (120); a new 1-bit raster owned by the caller
 * Returns 0; 118; validation codes; 120; the codes of the band routines. On failure
 * *out stays null. */
IPErrorCode pixrBinarizeHalftone(IPWState *state, Pixr *grey, int32_t selector, const uint8_t *tone,
                                 int32_t halftoneFlag, int32_t diffusionFlag, int32_t cleaningFlag,
                                 Pixr **out);

/* Opens a page.
 *   width, height  in   >= 1 (else 2)
 *   depth          in   4 or 8 (else 1001)
 *   resolution     in   16.16 dots per inch (>= 1 dpi, else 2)
 *   selector       in   0, 1 (three halves), 2 (double), else 117
 *   tone           in   the diffusion's tone table (2^depth entries), kept by address
 *                       until the end call; null with diffusion on: 118
 *   halftoneFlag   in   non-zero: diffused pixels only inside halftone regions; zero:
 *                       diffused everywhere but near the edges of thresholded strokes
 *                       (diffusion is then on)
 *   diffusionFlag  in   diffuse and find halftone regions
 *   cleaningFlag   in   remove specks from the thresholded rows (halftone flag set)
 *   output, out    as pixrBinarizeBandsBegin
 * Returns 0; 118; 2; 1001; 117; 112; 1. On failure nothing is left allocated. */
IPErrorCode pixrHalftoneBandsBegin(IPWState *state, int32_t width, int32_t height, int32_t depth,
                                   int32_t resolution, int32_t selector, const uint8_t *tone,
                                   int32_t halftoneFlag, int32_t diffusionFlag, int32_t cleaningFlag,
                                   Pixr **output, HalftoneBandState **out);

/* The next band (the page's depth, one channel, byte order 0, frame 32, the page's width:
 * else 16; 1 to 384 rows: else 16). Returns 0; 118; validation codes; 16; the codes of
 * the steps; the failure code of an earlier band. */
IPErrorCode pixrHalftoneBand(IPWState *state, HalftoneBandState *bands, Pixr *band);

/* Flushes the rows still buffered, frees the state and nulls *bands. The output stays
 * with the caller. Returns 0; 118; the failure code of a band call; the flush's codes. */
IPErrorCode pixrHalftoneBandsEnd(IPWState *state, HalftoneBandState **bands);

/* *count := the scaled rows received so far. Returns 0 (118 for a null state or count). */
IPErrorCode pixrHalftoneBandsRowsReceived(IPWState *state, const HalftoneBandState *bands,
                                          int32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_BINARIZE_BANDS_H */
