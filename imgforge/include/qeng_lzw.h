/* The LZW codec: one resumable coder or decoder over caller-supplied buffers.
 *
 * A codec either encodes or decodes. It runs over the bytes between its input position and
 * input fill, appends to its output from the output fill up to the output capacity, and
 * stops whenever the input runs dry or the output fills, keeping its whole working state so
 * that the next process call continues exactly where it stopped. Three switches select the
 * dialect:
 *   - bit order: most significant bit first (TIFF, PDF, PostScript) or least significant
 *     bit first (GIF);
 *   - early change: the code width grows one code earlier (TIFF, PDF EarlyChange 1,
 *     PostScript LZW filters);
 *   - blocked: the code bytes travel in GIF data sub-blocks of at most 255 bytes, each
 *     preceded by its length byte.
 *
 * For a root code size n (1 to 8) codes 0 to 2^n - 1 are the single bytes, 2^n is the
 * clear code, 2^n + 1 the end code and 2^n + 2 the first string code; codes are at most
 * 12 bits wide. */
#ifndef QENG_LZW_H
#define QENG_LZW_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Resumption points held in LZWCodec.state. */
#define LZW_STATE_START 0        /* tables are (re)built on the next call */
#define LZW_STATE_FINISHED 1     /* process returns 1 and does nothing */
#define LZW_STATE_FAILED 2       /* process returns 0 */
#define LZW_STATE_WAIT_FIRST 3   /* encoder: before the first byte; decoder: before a block's
                                  * length byte */
#define LZW_STATE_WAIT_INPUT 4   /* waiting for input in the main loop */
#define LZW_STATE_OUTPUT_FULL 8  /* output full after a code (blocked: copying a full block);
                                  * decoder: in the middle of a string */
#define LZW_STATE_LAST_CODES 9   /* output full while writing the last code and the end code */
#define LZW_STATE_LAST_BLOCK 12  /* blocked encoder: output full while copying the last block */

/* Largest number of codes any codec holds (12-bit codes). */
#define LZW_CODE_LIMIT 4096

typedef struct LZWCodec LZWCodec;

/* One codec. Allocated zeroed by LZWInit and freed by LZWFree; callers read the fields
 * and change the buffers only through LZWUpdateInputBuffer and LZWUpdateOutputBuffer. */
struct LZWCodec {
    int mode;                 /* 1 = decoder, 0 = encoder */
    int16_t *table;           /* owned. Encoder: 8192 open-addressed slots, 0 or a
                               * code, then 4096 32-bit keys prefix << 8 | byte. Decoder:
                               * 4096 entries {where the string lies in the output,
                               * prefix (-1 for a root), length, last and first byte},
                               * then its copy of the latest output (owned) */
    uint8_t *inputData;       /* the input buffer */
    int inputPosition;        /* next input byte to consume */
    int inputFill;            /* end of the valid input bytes */
    int inputRemaining;       /* inputFill - inputPosition */
    int inputCapacity;        /* size of the input buffer */
    int endOfInput;           /* set by LZWAssertEndOfData */
    uint8_t *outputData;      /* the output buffer */
    int outputStart;          /* the caller's mark; stored and reported, never changed */
    int outputFill;           /* end of the bytes produced so far */
    int outputCapacity;       /* size of the output buffer */
    int endOfData;            /* encoder wrote its last byte, or decoder met the end code */
    int inputOwned;           /* the input buffer was allocated by LZWInit */
    int outputOwned;          /* the output buffer was allocated by LZWInit */
    int (*process)(LZWCodec *codec); /* the coding routine chosen by LZWInit (below) */
    int rootCodeSize;         /* n */
    int codeLimit;            /* 4096 */
    int earlyChange;
    int blocked;              /* GIF data sub-blocks */
    int leastSignificantBitFirst; /* 0: codes are packed most significant bit first */
    int16_t clearCode;        /* 2^n */
    int16_t endCode;          /* 2^n + 1 */
    int16_t firstFreeCode;    /* 2^n + 2 */
    uint8_t *stagingBlock;    /* owned; blocked encoder only: a length byte and up to 255
                               * code bytes */
    int state;                /* LZW_STATE_* */
    intptr_t saved[8];        /* the routine's working values while it is stopped */
};

/* Creates a codec.
 *   encode          in  non-zero: an encoder; 0: a decoder
 *   rootCodeSize    in  n, 1 to 8; 0 means 8
 *   input, inputSize    in  the input buffer, only referenced; or null, and then a non-zero
 *                       inputSize makes the codec allocate and own a buffer of that size
 *   output, outputSize  in  the same for the output buffer
 *   blocked         in  GIF data sub-blocks
 *   earlyChange     in  the code width grows one code earlier
 *   leastSignificantBitFirst  in  GIF bit order
 * Returns a new codec owned by the caller (free it with LZWFree) with its state at start
 * and both buffers empty (position and fill 0; the capacities are the sizes given), or
 * null when rootCodeSize is outside 0 to 8, a size is negative, or memory runs out
 * (nothing stays allocated). */
IMGFORGE_API LZWCodec *LZWInit(int encode, int rootCodeSize, uint8_t *input, int inputSize,
                               uint8_t *output, int outputSize, int blocked, int earlyChange,
                               int leastSignificantBitFirst);

/* The process routine, called as codec->process(codec), codes from inputPosition to
 * inputFill and appends to the output from outputFill up to outputCapacity. It stops when
 * the input is used up (end of input not asserted), when the output is full, or when the
 * stream is finished (endOfData set, state LZW_STATE_FINISHED), and updates inputPosition,
 * inputRemaining and outputFill. Returns 1, also when it merely stopped; 0 when the codec
 * is failed or fails now (state LZW_STATE_FAILED, and every later call returns 0 too).
 * The decoder fails on a code beyond the next free code, a string code right after a
 * clear code, a code that would add a string to a full table (4096 codes) without a clear
 * code before it, a zero-length data block before the end code (blocked), and input that
 * ends, with end of input asserted, before the end code; the encoder fails on an input byte
 * that is not below 2^n. On a decoder failure the bytes decoded so far stay in the output
 * and the rest of it, from outputFill to outputCapacity, is zeroed. */

/* Replaces the input buffer and sets its marks.
 *   data      in  optional: a new buffer, only referenced (an owned one is freed first)
 *   capacity  in  optional (0 keeps it): the new capacity
 *   start, end  in  inputPosition = start, inputFill = end, inputRemaining = end - start
 * Returns 1; 0 for a null codec or when 0 <= start <= end <= capacity does not hold (the
 * codec is unchanged then). */
IMGFORGE_API int LZWUpdateInputBuffer(LZWCodec *codec, uint8_t *data, int capacity, int start,
                                      int end);

/* Replaces the output buffer and sets its marks, as LZWUpdateInputBuffer does:
 * outputStart = start, outputFill = fill. Returns 1; 0 for a null codec or when
 * 0 <= start, 0 <= fill <= capacity does not hold (the codec is unchanged then). */
IMGFORGE_API int LZWUpdateOutputBuffer(LZWCodec *codec, uint8_t *data, int capacity, int start,
                                       int fill);

/* Reports the input buffer: data pointer (borrowed, valid while the codec holds it),
 * capacity, position and fill, each through an optional out-pointer. Returns 1; 0 for a
 * null codec (the outputs are not touched). */
IMGFORGE_API int LZWReadInputBuffer(LZWCodec *codec, uint8_t **data, int *capacity,
                                    int *position, int *fill);

/* Reports the output buffer: data pointer, capacity, start mark and fill, as
 * LZWReadInputBuffer does. Returns 1; 0 for a null codec. */
IMGFORGE_API int LZWReadOutputBuffer(LZWCodec *codec, uint8_t **data, int *capacity,
                                     int *start, int *fill);

/* Asserts the end of input: no input follows what is in the buffer. The next process
 * call finishes the stream (encoder) or treats running out of input before the end code
 * as a failure (decoder). Returns 1; 0 for a null codec. */
IMGFORGE_API int LZWAssertEndOfData(LZWCodec *codec);

/* Returns the end-of-data flag: 1 once the encoder has written its last byte or the
 * decoder has met the end code; 0 before, and for a null codec. */
IMGFORGE_API int LZWReadEndOfData(LZWCodec *codec);

/* Makes the next process call begin a new stream: input and output marks, end of input,
 * end of data and the state go back to 0; buffers and settings stay. A failed codec is
 * usable again after it. Returns 1; 0 for a null codec. */
IMGFORGE_API int LZWReset(LZWCodec *codec);

/* Frees the table, the owned buffers, the staging block and the codec. Returns 1; 0 for
 * a null codec. */
IMGFORGE_API int LZWFree(LZWCodec *codec);

/* Encodes size bytes of data and writes the code bytes to a stream, through the codec's
 * own output buffer (given at LZWInit; the GIF and PostScript writers give 8192 bytes).
 *   codec  in/out  an encoder
 *   io     in      the stream; written with QEngIOWriteBytes
 *   data   in      size bytes, each below 2^n; only read during the call (null when size
 *                  is 0)
 *   final  in      non-zero: the stream ends with these bytes; the last code, the end
 *                  code, the last partial byte (and the last sub-block) are written, and
 *                  endOfData is set
 * Calls may follow each other with more data until one is final; LZWReset starts a new
 * stream. After the call the input marks are 0 and nothing of data is kept.
 * Returns 1 when all code bytes produced went to the stream; 0 for a null codec or
 * stream, a decoder, a negative size, null data with a size, an encoder without an output
 * buffer, data after the end of the stream, a byte not below 2^n (the codec is failed
 * then), or a stream that took fewer bytes than it was given (what it refused is lost). */
IMGFORGE_API int LZWWrite(LZWCodec *codec, QEngIO *io, const uint8_t *data, int size,
                          int final);

/* Decodes up to size bytes from a stream into destination, reading the code bytes with
 * QEngIOReadBytes into the codec's own input buffer (given or allocated at LZWInit; at
 * least 255 bytes for a blocked codec, which takes the GIF sub-blocks apart itself: a
 * zero-length block or the stream's end before a block's length byte ends the call).
 *   codec        in/out  a decoder; it resumes where the last call stopped, also in the
 *                        middle of a string
 *   io           in      the stream
 *   destination  out     receives the bytes; it becomes the codec's output buffer for the
 *                        call (an owned output buffer is freed)
 * A stream that ends or fails before the next block is complete asserts the end of input,
 * so a stream cut short before the end code fails the codec.
 * Returns the number of bytes decoded: size, or fewer when the end code came (endOfData
 * is set), the sub-blocks ended, or the stream is corrupt or cut short (state
 * LZW_STATE_FAILED; the bytes decoded stay, the rest of destination is zeroed, and later
 * calls return 0). Returns 0 for a null codec, stream or destination, an encoder, a size
 * below 1, or an input buffer too small (none, or below 255 bytes when blocked). */
IMGFORGE_API int LZWRead(LZWCodec *codec, QEngIO *io, uint8_t *destination, int size);

#ifdef __cplusplus
}
#endif

#endif
