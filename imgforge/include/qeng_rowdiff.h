/* The row-differential codec ("qlz", compression code 9): a lossless, resumable coder
 * for uncompressed raster rows.
 *
 * Each row is coded against the row above and against its own last 15 bytes: bytes equal
 * to the row above go as vertical copies, other bytes as short-distance copies within the
 * row or as literals, in prefix codes on one continuous bit stream, most significant bit
 * first. A row of rowLength bytes is coded at its length rounded up to a multiple of 4;
 * the decoder drops the padding again. Like the LZW codec it runs over buffers the caller
 * hands it and resumes where it stopped. */
#ifndef QENG_ROWDIFF_H
#define QENG_ROWDIFF_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values of QLZCodec.stage. */
#define QLZ_STAGE_TAKE_ROW 0   /* encoder: take a row of input; decoder: decode a row */
#define QLZ_STAGE_ROW 1        /* encoder: code the row; decoder: deliver it */
#define QLZ_STAGE_FINISH 2     /* encoder: write the end marker; decoder: consume the rest */
#define QLZ_STAGE_DONE 3       /* end of data; process returns 1 and does nothing */
#define QLZ_STAGE_FAILED 4     /* decoder met a damaged stream; process returns 0 */

typedef struct QLZCodec QLZCodec;

/* One codec, allocated zeroed by QEngQLZInit and freed by QEngQLZFree. Callers read the
 * fields and change the buffers only through the update functions. */
struct QLZCodec {
    uint8_t *inputData;
    int inputPosition;   /* next input byte to consume */
    int inputFill;       /* end of the valid input bytes */
    int inputRemaining;  /* inputFill - inputPosition */
    int inputCapacity;
    int endOfInput;      /* set by QEngQLZAssertEndOfData */
    uint8_t *outputData;
    int outputStart;     /* the caller's mark; stored and reported, never changed */
    int outputFill;      /* the codec appends here */
    int outputCapacity;
    int endOfData;       /* the last row has been coded (end marker written) or decoded */
    int inputOwned;      /* the buffers were allocated by QEngQLZInit */
    int outputOwned;
    uint8_t *rows;       /* owned: two row buffers of paddedRowLength bytes */
    int paddedRowLength; /* W: rowLength rounded up to a multiple of 4 */
    int currentRow;      /* 0 or 1: which row buffer holds the current row */
    int stage;           /* QLZ_STAGE_* */
    int encode;          /* 1 = encoder, 0 = decoder */
    int rowLength;       /* B */
    int pixelsPerRow;    /* stored, not used in the coding */
    int rowCount;
    int rowsDone;
    void *coder;         /* owned: the encoder's or the decoder's working state */
};

/* Creates a codec.
 *   encode          in  non-zero: an encoder; 0: a decoder
 *   input, inputSize    in  the input buffer, only referenced; or null, and then a
 *                       non-zero inputSize makes the codec allocate and own one
 *   output, outputSize  in  the same for the output buffer
 *   pixelsPerRow    in  kept for the caller
 *   rowCount        in  rows in the image, at least 1
 *   rowLength       in  B, bytes in a row, at least 1
 * Returns a new codec owned by the caller (free it with QEngQLZFree), or null when a size
 * or count is out of range or memory runs out (nothing stays allocated). */
IMGFORGE_API QLZCodec *QEngQLZInit(int encode, uint8_t *input, int inputSize, uint8_t *output,
                                   int outputSize, int pixelsPerRow, int rowCount,
                                   int rowLength);

/* Advances row by row.
 * Encoder: takes rows of rowLength bytes from the input and appends their code to the
 * output; after the last row it writes the end marker and sets endOfData.
 * Decoder: decodes rows from the input and appends rowLength bytes of each to the output;
 * after the last row it consumes the rest of the input and sets endOfData.
 * Returns
 *   2  the encoder found less than a whole row of input, or the decoder less room than a
 *      whole row in the output (nothing of that row has moved);
 *   1  otherwise: done, or stopped because the decoder's code bytes or the encoder's
 *      output room ran out (call again with more);
 *   0  null codec, or the decoder met a damaged stream: an escape code, a byte code after
 *      a distance code, a copy reaching before the row above, or code bytes that end
 *      (with end of input asserted) before the last row. The rows delivered stay in the
 *      output, the rest of the output buffer is zeroed and every later call returns 0. */
IMGFORGE_API int QEngQLZProcess(QLZCodec *codec);

/* Replace a buffer and set its marks, as LZWUpdateInputBuffer and LZWUpdateOutputBuffer
 * do (qeng_lzw.h): data optional (an owned buffer is freed first; the new one is only
 * referenced), capacity optional (0 keeps it), then position = start and fill = end.
 * Return 1; 0 for a null codec or marks outside the buffer (the codec is unchanged). */
IMGFORGE_API int QEngQLZUpdateInputBuffer(QLZCodec *codec, uint8_t *data, int capacity,
                                          int start, int end);
IMGFORGE_API int QEngQLZUpdateOutputBuffer(QLZCodec *codec, uint8_t *data, int capacity,
                                           int start, int fill);

/* Report a buffer through optional out-pointers: data (borrowed), capacity, position or
 * start mark, fill. Return 1; 0 for a null codec. */
IMGFORGE_API int QEngQLZReadInputBuffer(QLZCodec *codec, uint8_t **data, int *capacity,
                                        int *position, int *fill);
IMGFORGE_API int QEngQLZReadOutputBuffer(QLZCodec *codec, uint8_t **data, int *capacity,
                                         int *start, int *fill);

/* Asserts that no input follows what is in the buffer: a decoder that then runs out of
 * code bytes before the last row fails. Returns 1; 0 for a null codec. */
IMGFORGE_API int QEngQLZAssertEndOfData(QLZCodec *codec);

/* Returns endOfData; 0 for a null codec. */
IMGFORGE_API int QEngQLZReadEndOfData(QLZCodec *codec);

/* Begins the next image with the same row length: marks, flags, stage and rows done go
 * to 0 and the coder starts afresh (a failed codec too). Returns 1; 0 for a null codec. */
IMGFORGE_API int QEngQLZReset(QLZCodec *codec);

/* Frees the owned buffers, the row buffers, the coder and the codec. Returns 1; 0 for a
 * null codec. */
IMGFORGE_API int QEngQLZFree(QLZCodec *codec);

#ifdef __cplusplus
}
#endif

#endif
