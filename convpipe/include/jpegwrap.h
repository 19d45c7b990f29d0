/* The JPEG wrapper: a thin layer over the system libjpeg (IJG release 6 interface) in the
 * bit-level library's conventions. Decompression calls are jdx..., compression calls
 * jcx...; every call takes the raster core's state first and returns an integer code:
 * 0 for success, else the number of the library message that stopped it in this system's
 * numbering of the library's 121 messages. A message outside that list counts as code 0
 * where a warning is recorded, and a failure with such a message returns -1; its text is
 * kept either way. The wrapper's own checks give 5 (the object was never created or is
 * destroyed), 8 and 9 (colour spaces), 14 (quality), 19 (a call in the wrong state, the
 * state in the text), 22 (the stream suspended) and 43 (no memory for the error record).
 *
 * The objects are the library's own decompression and compression records (include
 * <stdio.h> and <jpeglib.h> to hold one), owned by the caller. Each is created with an
 * error record from allocator set 0 of the state; its err field points to it. After any
 * failing call the library object is already destroyed: the caller then frees the error
 * record (jdxFreeErrorRecord, jcxFreeErrorRecord), whose text says what happened until
 * then. Warnings (such as 117 at a stream cut short) are counted in err->num_warnings
 * and fail nothing; the first is formatted into the text.
 *
 * Data arrive and leave through the caller's callbacks; the library's own pools hold the
 * rest of its memory. */
#ifndef CONVPIPE_JPEGWRAP_H
#define CONVPIPE_JPEGWRAP_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct jpeg_decompress_struct;
struct jpeg_compress_struct;
struct jpeg_destination_mgr;

/* Fills buffer with up to room bytes of the stream; returns the count, 0 at its end. */
typedef size_t (*JpegReadCallback)(IPWState *state, void *user, uint8_t *buffer, size_t room);
/* Takes count bytes of the stream; returns the count taken. 0 suspends the compressor;
 * any other short count is the write error 36. */
typedef size_t (*JpegWriteCallback)(IPWState *state, void *user, const uint8_t *buffer,
                                    size_t count);

/* The error record of one object; its text holds up to 200 characters. */
typedef struct JpegErrorRecord JpegErrorRecord;

/* Output colour codes of jdxSetOutColorSpace. */
enum {
    JDX_OUT_UNCHANGED = 0, JDX_OUT_GREY = 1, JDX_OUT_RGB = 2, JDX_OUT_YCBCR = 3,
    JDX_OUT_CMYK = 4, JDX_OUT_YCCK = 5
};

/* ---- Decompression, in calling order ----
 * Each call checks the object first: one never created (or destroyed) gives 5; a call
 * meant for the header-read state (202) in another gives 19. */

/* Creates the decompressor over the callback (read 4096 bytes at a time) and reads the
 * header up to the first scan. An empty stream is 41, one without an image 51; a stream
 * that ends early is completed with an end-of-image marker after warning 117. 43 when the
 * error record cannot be allocated (decompressor->err is then null, nothing else done). */
int jdxCreate(IPWState *state, struct jpeg_decompress_struct *decompressor,
              JpegReadCallback read, void *user);

/* Header-read state only: image size, the component count (the output's once an output
 * colour was chosen, else the file's), JFIF densities and unit (0 none, 1 dpi, 2 per cm),
 * and the library's output size. */
int jdxGetWidth(IPWState *state, struct jpeg_decompress_struct *decompressor, uint32_t *width);
int jdxGetHeight(IPWState *state, struct jpeg_decompress_struct *decompressor, uint32_t *height);
int jdxGetComponents(IPWState *state, struct jpeg_decompress_struct *decompressor, int32_t *components);
int jdxGetDensity(IPWState *state, struct jpeg_decompress_struct *decompressor, uint16_t *x,
                  uint16_t *y, uint8_t *unit);
int jdxGetOutputWidth(IPWState *state, struct jpeg_decompress_struct *decompressor, uint32_t *width);
int jdxGetOutputHeight(IPWState *state, struct jpeg_decompress_struct *decompressor, uint32_t *height);

/* Sets the output scale to 1, 1/2, 1/4 or 1/8: above 1 becomes 1, below 1/8 becomes 1/8,
 * anything between goes up to the next of 1/4, 1/2, 1. Reports the output size (each
 * dimension rounded up). */
int jdxSetScale(IPWState *state, struct jpeg_decompress_struct *decompressor, double scale,
                uint32_t *width, uint32_t *height);

/* JDX_OUT_*: grey from anything, RGB from YCbCr or RGB, YCbCr from YCbCr, CMYK from CMYK or
 * YCCK, YCCK from YCCK. A code the file does not allow is 9, an unknown code 8. */
int jdxSetOutColorSpace(IPWState *state, struct jpeg_decompress_struct *decompressor, int32_t code);

/* Switches the post-decode block smoothing on (non-zero) or off; off after creation.
 * States 202 to 209; read at every block. It acts on single-scan images decoded at scale
 * 1 with at most three components, and nowhere else. */
int jdxSetSmoothing(IPWState *state, struct jpeg_decompress_struct *decompressor, int32_t on);

/* For a progressive file of which a scan has been read: asks for buffered-image output
 * when buffered is set, and sets *multiScan to 1; otherwise leaves *multiScan as it is. */
int jdxIsMultiScan(IPWState *state, struct jpeg_decompress_struct *decompressor, int32_t buffered,
                   int32_t *multiScan);

/* Starts decompression (header-read state only). */
int jdxBeginDecompress(IPWState *state, struct jpeg_decompress_struct *decompressor);

/* 8 x the largest vertical sampling factor, no more than the output rows left; 19 in the
 * header-read state. */
int jdxGetRowsPerRead(IPWState *state, struct jpeg_decompress_struct *decompressor, uint32_t *rows);

/* Reads count rows into rows[0..count-1]. */
int jdxReadRows(IPWState *state, struct jpeg_decompress_struct *decompressor, uint8_t **rows,
                uint32_t count);

/* Buffered-image output of a progressive file: start (with the scan to show) and finish
 * one output pass; otherwise nothing. */
int jdxBeginOutputPass(IPWState *state, struct jpeg_decompress_struct *decompressor, int32_t scan);
int jdxFinishOutputPass(IPWState *state, struct jpeg_decompress_struct *decompressor);

/* Buffered-image output of a progressive file: 1 when the input is complete or the output
 * pass shows the last scan read, else 0. Otherwise always 1. */
int jdxIsOutputDone(IPWState *state, struct jpeg_decompress_struct *decompressor, int32_t *done);

/* States 205 and 206: the output scan number and the next output row. */
int jdxGetOutputPosition(IPWState *state, struct jpeg_decompress_struct *decompressor,
                         int32_t *scan, uint32_t *row);

/* Finishes (fewer rows read than the output height is 67), destroys the decompressor and
 * frees the error record. 22 when finishing had to suspend; nothing is freed then. */
int jdxFinish(IPWState *state, struct jpeg_decompress_struct *decompressor);

/* Destroys the decompressor (if it lives) and frees the error record. */
int jdxDestroy(IPWState *state, struct jpeg_decompress_struct *decompressor);

/* Frees the error record only, after a failed call. */
int jdxFreeErrorRecord(IPWState *state, struct jpeg_decompress_struct *decompressor);

/* The error record's text, borrowed until the record is freed. 5 without a record. */
int jdxGetMessageBuffer(struct jpeg_decompress_struct *decompressor, const char **text);

/* Copies count bytes into the raster's word byte order: byte i goes to dst[i ^ 3], so dst
 * must hold count rounded up to a multiple of 4. */
void jdxCopyBytesSwapped(size_t count, const uint8_t *src, uint8_t *dst);

/* ---- Compression ----
 * State 0 gives 5; the table calls give 19 in any state but 100. */

/* Creates and starts a compressor: the error record (43 without touching the compressor
 * when it cannot be had), the destination (dest if given, else the callback, written
 * 4096 bytes at a time), the size through jcxSetImageWidth and jcxSetImageHeight,
 * jcxSetInputColorSpace, the library's defaults, then
 * either both tables (64 values each in zigzag order, used as they are, limited to
 * baseline values) or jcxSetQuality, the DCT method (0 integer, 1 fast integer,
 * 2 float), the density when both densities exceed 6, the library's simple progression
 * when progressive is non-zero; all tables are written. */
int jcxCreate(IPWState *state, struct jpeg_compress_struct *compressor, uint32_t width,
              uint32_t height, int32_t colorSpace, int32_t components, int32_t quality,
              const uint16_t *lumaTable, const uint16_t *chromaTable, int32_t progressive,
              int32_t xDensity, int32_t yDensity, int32_t dctMethod, JpegWriteCallback write,
              void *user, struct jpeg_destination_mgr *dest);

/* Set the image width in pixels (height in rows) of a compressor in set-up (state 100),
 * stored as given without a range test (compression takes 1 to 65500 when it starts);
 * jcxCreate sizes every compressor through them. In any other state (0: ended; 101 to
 * 103: compressing, its rows already sized) nothing is written: the error record's code
 * becomes 5, its text "Invalid cinfo - probable abort", the compressor is destroyed if
 * still live, and 5 is returned. Without an error record, 5 and the compressor untouched. */
int jcxSetImageWidth(IPWState *state, struct jpeg_compress_struct *compressor, int32_t width);
int jcxSetImageHeight(IPWState *state, struct jpeg_compress_struct *compressor, int32_t height);

/* Stores the input colour space (the library's J_COLOR_SPACE values) and component count;
 * a negative space is taken from the count: 1 grey, 3 RGB, 4 CMYK, another count 8. */
int jcxSetInputColorSpace(IPWState *state, struct jpeg_compress_struct *compressor,
                          int32_t colorSpace, int32_t components);

/* The library's standard tables at the quality (0 to 100, else 14), baseline-limited;
 * 100 gives tables of all ones. */
int jcxSetQuality(IPWState *state, struct jpeg_compress_struct *compressor, int32_t quality);

/* Table 0 (luma) or 1 (chroma) from 64 values in row-major order, scaled by the quality
 * rule (0 or less 5000 %, 1 to 49 5000 / quality %, 50 to 100 (100 - quality) x 2 %),
 * without the baseline limit. */
int jcxSetLumaTable(IPWState *state, struct jpeg_compress_struct *compressor, int32_t quality,
                    const uint16_t *table);
int jcxSetChromaTable(IPWState *state, struct jpeg_compress_struct *compressor, int32_t quality,
                      const uint16_t *table);

/* JFIF density in dots per inch. */
int jcxSetDensity(IPWState *state, struct jpeg_compress_struct *compressor, uint16_t x, uint16_t y);

/* Horizontal and vertical sampling factors of components 0, 1 and 2. */
int jcxSetSampling(IPWState *state, struct jpeg_compress_struct *compressor, int32_t h0, int32_t v0,
                   int32_t h1, int32_t v1, int32_t h2, int32_t v2);

/* 16 before compression starts, else 8 x the largest vertical sampling factor, no more
 * than the rows left. */
int jcxGetRowsPerWrite(IPWState *state, struct jpeg_compress_struct *compressor, uint32_t *rows);

/* Writes count rows. On the library's direct path for one-component input (input space
 * the JPEG space, one scan) with equally spaced rows, the pixels past the width in each
 * row's last 32-bit word are cleared afterwards, as the raster's right edge. */
int jcxWriteRows(IPWState *state, struct jpeg_compress_struct *compressor, uint8_t **rows,
                 uint32_t count);

/* Finishes (flushing the destination), destroys the compressor, frees the error record. */
int jcxFinish(IPWState *state, struct jpeg_compress_struct *compressor);

/* Frees the error record only, after a failed call. */
int jcxFreeErrorRecord(IPWState *state, struct jpeg_compress_struct *compressor);

/* The error record's text, borrowed until the record is freed. 5 without a record. */
int jcxGetMessageBuffer(struct jpeg_compress_struct *compressor, const char **text);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_JPEGWRAP_H */
