/* The fax row codec: modified Huffman rows without EOL (TIFF compression 2), ITU-T T.4
 * rows (EOL before each; one-dimensional, or one- and two-dimensional chosen by a tag bit)
 * and ITU-T T.6 rows, between coded bytes and the rows of a framed 1-bit raster.
 *
 * The codec never allocates and never blocks: the caller owns the state block, the raster
 * and the byte buffers. Every call can stop wherever its input runs out or its output is
 * full and carry on in the next call with the continue flags set; the caller passes its
 * buffers afresh in every call and may move or grow them between calls.
 *
 * Raster addressing: framedWidth is the image width plus 64 (the 32-pixel frame on each
 * side), framedRows the framed buffer's first row, firstRow a framed row number (image row
 * + 32). The image origin lies 32 rows down and 4 bytes into the buffer. 1 is black; bytes
 * are coded most significant bit first (TIFF fill order 1).
 *
 * A row as a RunList: IPRunPair (first, last) pairs, inclusive, ascending, one per black
 * run, preceded by a guard pair whose last is -1. A decoded row ends with the pairs
 * (width, width - 1) and (width, 2147483647).
 *
 * Results are IPErrorCode values: 0, 2 IPS_BAD_PARAMETER, 7 IPS_BUFFER_OVERFLOW,
 * 15 IPS_DECODE_ERROR. Every call takes the raster core's state first, which the codec only
 * passes on to the run-list routines (it may be null where no rows are painted or read). */
#ifndef CONVPIPE_FAXCODEC_H
#define CONVPIPE_FAXCODEC_H

#include <stddef.h>
#include <stdint.h>

#include "iprunlist.h"
#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The codec's states: opaque, caller-allocated blocks of the size the queries give, with
 * the alignment of a pointer. */
typedef struct FaxDecoder FaxDecoder;
typedef struct FaxEncoder FaxEncoder;

/* Row alignment modes: after each modified Huffman row (and before each T.4 EOL when
 * encoding) the code is padded to a byte, a 16-bit word, or not at all. */
enum { FAX_ALIGN_BYTE = 0, FAX_ALIGN_WORD = 1, FAX_ALIGN_NONE = 2 };

/* Bytes of a decoder state block for rows of framedWidth - 64 pixels (framedWidth 64 to
 * 2^24 + 64). Returns 0; 2 for a null size or a width out of range. */
IPErrorCode faxDecoderSize(IPWState *state, int32_t framedWidth, size_t *size);

/* Sets the block up for a new strip.
 *   decoder      out  a block of at least faxDecoderSize bytes (blockSize says how many)
 *   twoDimensional    T.4 only: rows may be two-dimensional, by the tag bit after each EOL
 *   alignment         FAX_ALIGN_*
 * Returns 0; 2 for a null block, a block that is too small, a width out of range or
 * another alignment. */
IPErrorCode faxDecoderInit(IPWState *state, FaxDecoder *decoder, int32_t framedWidth, int32_t twoDimensional,
                           int32_t alignment, size_t blockSize);

/* The decoding calls: modified Huffman (alignment must be 0 or 1), T.4, T.6.
 *   framedRows   in/out  the framed raster, or null to decode without painting
 *   firstRow, rowCount   the rows asked for (framed row numbers); ignored with continueRows
 *   strideBytes          distance between rows
 *   paintMode            0 stores the words holding runs, 1 ORs the runs in
 *   input, inputBytes    coded bytes; not kept after the call (bits taken are)
 *   continueRows         resume the rows of the previous call (2 if none was started)
 *   continueBits         keep the bits and place in the code (2 if no stream is open)
 *   final                the input holds all the data there is
 *   complete     out     1 when every row asked for is decoded
 *   inputUsedUp  out     1 when the input ran out (or was used exactly when complete)
 *   percentDone  out     rows done x 100 / rows asked for
 *   bytesUsed    out     input bytes consumed
 * Both continue flags clear start a new strip: no rows done, no bits held, an all-white
 * reference row. When the input runs out with final clear the call returns 0 with
 * complete 0 and inputUsedUp 1, keeping all it took; with final set it returns 7 and the
 * strip is closed. An invalid code returns 15 (7 when final is set and only zero bits are
 * left), as does a run past the width or a row with more runs than a row can hold; the
 * strip is then closed. Rows decoded before a failure stay painted; no others are
 * touched. */
IPErrorCode faxDecodeMH(IPWState *state, FaxDecoder *decoder, void *framedRows,
                        int32_t firstRow, int32_t rowCount, int32_t strideBytes,
                        int32_t paintMode, const uint8_t *input, size_t inputBytes,
                        int32_t continueRows, int32_t continueBits, int32_t final,
                        int32_t *complete, int32_t *inputUsedUp, int32_t *percentDone,
                        size_t *bytesUsed);
IPErrorCode faxDecodeT4(IPWState *state, FaxDecoder *decoder, void *framedRows,
                        int32_t firstRow, int32_t rowCount, int32_t strideBytes,
                        int32_t paintMode, const uint8_t *input, size_t inputBytes,
                        int32_t continueRows, int32_t continueBits, int32_t final,
                        int32_t *complete, int32_t *inputUsedUp, int32_t *percentDone,
                        size_t *bytesUsed);
IPErrorCode faxDecodeT6(IPWState *state, FaxDecoder *decoder, void *framedRows,
                        int32_t firstRow, int32_t rowCount, int32_t strideBytes,
                        int32_t paintMode, const uint8_t *input, size_t inputBytes,
                        int32_t continueRows, int32_t continueBits, int32_t final,
                        int32_t *complete, int32_t *inputUsedUp, int32_t *percentDone,
                        size_t *bytesUsed);

/* The run array of the row decoded last, from its guard pair on; borrowed, valid until
 * the next call on the decoder. Returns 0; 2 for a null decoder or output. */
IPErrorCode faxDecoderLastRow(IPWState *state, FaxDecoder *decoder, const IPRunPair **runs);

/* Bytes of an encoder state block; as faxDecoderSize. */
IPErrorCode faxEncoderSize(IPWState *state, int32_t framedWidth, size_t *size);

/* Sets the block up for a new strip. K (2 or 4 when twoDimensional is set) is the T.4
 * period of one-dimensional rows. Returns 0; 2 for a null or too small block, a width out
 * of range, twoDimensional with another K, or another alignment. */
IPErrorCode faxEncoderInit(IPWState *state, FaxEncoder *encoder, int32_t framedWidth, int32_t twoDimensional,
                           int32_t k, int32_t alignment, size_t blockSize);

/* The encoding calls: modified Huffman rows padded to the alignment, T.4 rows with an EOL
 * (after fill bits with FAX_ALIGN_BYTE, then the tag bit when two-dimensional) before each,
 * T.6 rows. End-of-block codes are not written (see faxEncodeEOL).
 *   framedRows, framedWidth, firstRow, rowCount, strideBytes   the rows to encode (the
 *                        width must be the one the block was set up for)
 *   output, room         where the code goes this call
 *   continueRows, continueBits   as for decoding
 *   reset (MH only)      close the strip when all rows are done
 *   complete     out     1 when every row is coded (bits may still be held: faxEncodeFlush)
 *   outputFull   out     1 when the room ran out (or was used exactly when complete)
 *   percentDone  out     rows done x 100 / rows asked for
 *   bytesWritten out     bytes written this call
 * A full output is no failure: the call returns 0 with complete 0 and outputFull 1, and
 * the next call with the continue flags set carries on. A width of 0 returns 0 at once
 * with nothing written. */
IPErrorCode faxEncodeMH(IPWState *state, FaxEncoder *encoder, const void *framedRows,
                        int32_t framedWidth, int32_t firstRow, int32_t rowCount,
                        int32_t strideBytes, uint8_t *output, size_t room,
                        int32_t continueRows, int32_t continueBits, int32_t reset,
                        int32_t *complete, int32_t *outputFull, int32_t *percentDone,
                        size_t *bytesWritten);
IPErrorCode faxEncodeT4(IPWState *state, FaxEncoder *encoder, const void *framedRows,
                        int32_t framedWidth, int32_t firstRow, int32_t rowCount,
                        int32_t strideBytes, uint8_t *output, size_t room,
                        int32_t continueRows, int32_t continueBits, int32_t *complete,
                        int32_t *outputFull, int32_t *percentDone, size_t *bytesWritten);
IPErrorCode faxEncodeT6(IPWState *state, FaxEncoder *encoder, const void *framedRows,
                        int32_t framedWidth, int32_t firstRow, int32_t rowCount,
                        int32_t strideBytes, uint8_t *output, size_t room,
                        int32_t continueRows, int32_t continueBits, int32_t *complete,
                        int32_t *outputFull, int32_t *percentDone, size_t *bytesWritten);

/* Writes one EOL. fill 0 first pads with zero bits so that the EOL ends on a byte
 * boundary; tag 0 adds nothing, 1 a 1 bit, 2 a 0 bit. Returns 0; 2 for a null argument or
 * another tag; 7 when the output filled first (call again with fresh room: the EOL is not
 * repeated). */
IPErrorCode faxEncodeEOL(IPWState *state, FaxEncoder *encoder, int32_t fill, int32_t tag, uint8_t *output,
                         size_t room, size_t *bytesWritten);

/* Writes the bits still held, padded with zero bits to a whole byte. Returns 0; 2 for a
 * null argument; 7 when the output filled first (call again with fresh room). */
IPErrorCode faxEncodeFlush(IPWState *state, FaxEncoder *encoder, uint8_t *output, size_t room,
                           size_t *bytesWritten);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_FAXCODEC_H */
