/* Raster JPEG decoding and encoding: JPEG streams into and out of the rows of bit-level
 * rasters through the JPEG wrapper (jpegwrap.h), stepwise (open, a batch of rows, close),
 * as whole images, and for the encoder band by band into memory. A thin layer of the
 * decoder (djpegCreate..., the queries and output passes) hands the wrapper's calls out on
 * the decoder's record.
 *
 * Rasters keep their pixels in 32-bit words, first pixel in the most significant bits, so
 * 8-bit pixel x of a row lies at byte x XOR 3; a three-component image becomes three
 * channel rasters. The row layout says what reaches the caller's rows (JpegRowLayout).
 * Every failure is reported once through ipwReportError with this source's name and a
 * line, and returned: the wrapper's codes, 1 for memory, 2 for sizes and components out
 * of range, 118 for a null record or output, 120 for arrays that are not empty, 7007
 * (TFX_JPEG_LAYOUT_COLOUR) for a grey layout with another output colour, and the raster
 * core's codes.
 *
 * The records embed the library's decompressor and compressor, so this header needs
 * <stdio.h> and <jpeglib.h>. */
#ifndef CONVPIPE_RASTERJPEG_H
#define CONVPIPE_RASTERJPEG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#include "ip_byteorder.h"
#include "ipwstate.h"
#include "jpegwrap.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What reaches the caller's rows.
 *   1 the library's rows unchanged (the output colour as asked)
 *   2 three-sample pixels split into three plane rows, plain byte order
 *   3 three-sample pixels split into three plane rows in the raster's byte order
 *   4 grey rows unchanged (output colour 1 only)
 *   5 grey rows in the raster's byte order (output colour 1 only)
 *   6 grey packed to 4 bits, first pixel in the high nibble, plain order; an odd last
 *     pixel's byte keeps its low nibble (output colour 1 only)
 *   7 grey packed to 4 bits in the raster's byte order; an odd last pixel's low nibble is
 *     cleared (output colour 1 only) */
typedef enum JpegRowLayout {
    JPEG_LAYOUT_LIBRARY = 1, JPEG_LAYOUT_PLANES = 2, JPEG_LAYOUT_RASTER_PLANES = 3,
    JPEG_LAYOUT_GREY = 4, JPEG_LAYOUT_RASTER_GREY = 5, JPEG_LAYOUT_NIBBLES = 6,
    JPEG_LAYOUT_RASTER_NIBBLES = 7
} JpegRowLayout;

struct RasterJpegDecoder;
typedef void (*JpegLayoutRoutine)(struct RasterJpegDecoder *decoder, uint8_t **const *callerRows,
                                  uint32_t rows);

/* The stepwise decoder; the caller provides it zero-filled, and it lives from djpegOpen
 * to djpegClose (or a failure). */
typedef struct RasterJpegDecoder {
    struct jpeg_decompress_struct jpeg;
    JpegLayoutRoutine layout;   /* null: rows go straight to the caller */
    int32_t layoutCode;
    uint32_t rowsPerBatch;      /* 8 x the largest vertical sampling factor */
    uint8_t **rows[3];          /* the decoder's own rows for one batch */
    int32_t ownsBuffers;
    int32_t buffered;           /* buffered-image output asked for */
    IPWordRoutine swapper;      /* layouts 3 and 5 */
    uint32_t width;             /* output width */
    IPWState *state;
    int32_t dataIsRgb;          /* set before djpegOpen: three components are RGB, never
                                   YCbCr, whatever the stream's markers say */
} RasterJpegDecoder;

/* Opens the decoder over the callback: the header is read, the data taken as RGB when the
 * caller has set dataIsRgb (three components only), the scale set (as jdxSetScale), the
 * output colour and layout set up, decompression started, and one batch of own rows
 * allocated. The output size must be 1 to 32768 and the file's components 1 to 3 (2).
 * Reports the output width and height and the file's component count. On failure the
 * decompressor is destroyed and its error record freed. */
IPErrorCode djpegOpen(IPWState *state, RasterJpegDecoder *decoder, JpegReadCallback read,
                      void *user, int32_t layout, double scale, int32_t outColour,
                      uint32_t *width, uint32_t *height, int32_t *components);

/* Reads the next batch into callerRows[channel][row]: one channel, three for layouts 2
 * and 3; each array holds at least djpegRowsPerBatch rows. *rows receives how many came. */
IPErrorCode djpegReadRows(IPWState *state, RasterJpegDecoder *decoder, uint8_t **const *callerRows,
                          uint32_t *rows);

/* Frees the decoder's rows and finishes (jdxFinish). */
IPErrorCode djpegClose(IPWState *state, RasterJpegDecoder *decoder);

/* One batch of row pointer arrays (one or three channels by the layout) into
 * arrays[0..2], with row buffers of 3 x width bytes rounded up to 4 when buffers is set.
 * 120 when arrays[0] is not null; 1 when memory runs out (nothing kept). */
IPErrorCode djpegAllocRows(IPWState *state, RasterJpegDecoder *decoder, int32_t buffers,
                           uint8_t **arrays[3]);
IPErrorCode djpegFreeRows(IPWState *state, RasterJpegDecoder *decoder, int32_t buffers,
                          uint8_t **arrays[3]);
IPErrorCode djpegRowsPerBatch(IPWState *state, RasterJpegDecoder *decoder, uint32_t *rows);
IPErrorCode djpegSetBuffered(IPWState *state, RasterJpegDecoder *decoder, int32_t buffered);
IPErrorCode djpegSetSmoothing(IPWState *state, RasterJpegDecoder *decoder, int32_t on);

/* Creates a decoder over an open file (read from its position on, as much as the wrapper
 * asks for each time; not closed) or over a read callback: jdxCreate, which reads the
 * header up to the first scan. Nothing else is set up: the decoder serves the queries
 * below and the wrapper's calls on decoder->jpeg; djpegReadRows then reads the library's
 * rows unchanged into callerRows[0] (as many as jdxGetRowsPerRead gives). End it with
 * djpegClose once every row is read, or with djpegDestroy.
 *   decoder  out  provided zero-filled
 * Returns 0; 118 for a null decoder, file or callback (nothing done); 43 when no error
 * record can be had (decoder->jpeg.err stays null); else the wrapper's code, such as 41
 * for an empty stream or 51 for one that ends before its first scan. After a wrapper
 * failure the decompressor is already destroyed and its error record stays: its text is
 * in djpegGetMessageBuffer until djpegFreeErrorRecord frees it. */
IPErrorCode djpegCreateFromFile(IPWState *state, RasterJpegDecoder *decoder, FILE *file);
IPErrorCode djpegCreateFromStream(IPWState *state, RasterJpegDecoder *decoder, JpegReadCallback read,
                                  void *user);

/* The queries and output-pass steps of the wrapper (jpegwrap.h) on the decoder's
 * decompressor, each with the wrapper's states and codes; 118 for a null decoder or
 * output, with nothing else done. Outputs are 0 after a failure. As after djpegCreate...,
 * a wrapper failure (such as 19 for a call in the wrong state) leaves the decompressor
 * destroyed and its error record for djpegGetMessageBuffer and djpegFreeErrorRecord.
 *   djpegGetWidth, djpegGetHeight   image size; header-read state only
 *   djpegGetComponents              output components once an output colour is set, else
 *                                   the file's; header-read state only
 *   djpegGetDensity                 JFIF densities and unit (0 none, 1 dpi, 2 per cm);
 *                                   header-read state only
 *   djpegIsMultiScan                1 for a progressive file, else 0; never asks for
 *                                   buffered output (djpegSetBuffered before djpegOpen does)
 *   djpegBeginOutputPass, djpegFinishOutputPass, djpegIsOutputDone
 *                                   one output pass of buffered-image output, showing the
 *                                   given scan, and whether the output has caught up with
 *                                   the input (always 1 outside buffered-image output)
 *   djpegGetOutputPosition          the scan an output pass shows and its next row; only
 *                                   while rows are read
 *   djpegGetMcuRows                 the MCU rows of the current input scan: the image's
 *                                   MCU rows for an interleaved scan, the block rows of its
 *                                   component for a scan of one; any live state from the
 *                                   header on (5 otherwise) */
IPErrorCode djpegGetWidth(IPWState *state, RasterJpegDecoder *decoder, uint32_t *width);
IPErrorCode djpegGetHeight(IPWState *state, RasterJpegDecoder *decoder, uint32_t *height);
IPErrorCode djpegGetComponents(IPWState *state, RasterJpegDecoder *decoder, int32_t *components);
IPErrorCode djpegGetDensity(IPWState *state, RasterJpegDecoder *decoder, uint16_t *x, uint16_t *y,
                            uint8_t *unit);
IPErrorCode djpegIsMultiScan(IPWState *state, RasterJpegDecoder *decoder, int32_t *multiScan);
IPErrorCode djpegBeginOutputPass(IPWState *state, RasterJpegDecoder *decoder, int32_t scan);
IPErrorCode djpegFinishOutputPass(IPWState *state, RasterJpegDecoder *decoder);
IPErrorCode djpegIsOutputDone(IPWState *state, RasterJpegDecoder *decoder, int32_t *done);
IPErrorCode djpegGetOutputPosition(IPWState *state, RasterJpegDecoder *decoder, int32_t *scan,
                                   uint32_t *row);
IPErrorCode djpegGetMcuRows(IPWState *state, RasterJpegDecoder *decoder, uint32_t *rows);

/* Ends the decoder wherever it stands: its own rows, the decompressor and its error
 * record are freed. 118 for a null decoder. */
IPErrorCode djpegDestroy(IPWState *state, RasterJpegDecoder *decoder);
/* Frees the error record left by a failed call (and the decoder's own rows; a
 * decompressor still alive is destroyed first, so nothing points at the freed record).
 * 118 for a null decoder. */
IPErrorCode djpegFreeErrorRecord(IPWState *state, RasterJpegDecoder *decoder);
/* *text receives the error record's message (the failure that ended the decompressor, or
 * the first warning, such as "Premature end of JPEG file"), borrowed until the record is
 * freed. 118 for a null decoder or text; 5 when there is no record (*text null). */
IPErrorCode djpegGetMessageBuffer(IPWState *state, RasterJpegDecoder *decoder, const char **text);

/* Whole images from a stream into *raster: null to get a new framed raster (300 dpi,
 * cleared), or a raster to fill, which must be framed, in the raster byte order, of the
 * call's depth and channels (the raster core's check codes) and at least the output size
 * (else 2, nothing written). Grey8: layout 5, 8 bits; Grey4: layout 7, 4 bits; RGB:
 * layout 3, three 8-bit channels, colour model 1; YCbCr: the same with model 7. A new
 * grey raster is the caller's as soon as it exists, even when decoding then fails; a new
 * three-channel raster only on success. */
IPErrorCode djpegStreamToGrey8(IPWState *state, JpegReadCallback read, void *user, double scale,
                               Pixr **raster);
IPErrorCode djpegStreamToGrey4(IPWState *state, JpegReadCallback read, void *user, double scale,
                               Pixr **raster);
IPErrorCode djpegStreamToRGB(IPWState *state, JpegReadCallback read, void *user, double scale,
                             Pixr **raster);
IPErrorCode djpegStreamToYCbCr(IPWState *state, JpegReadCallback read, void *user, double scale,
                               Pixr **raster);
/* The same from an open file (read from its position on; not closed). */
IPErrorCode djpegFileToGrey8(IPWState *state, FILE *file, double scale, Pixr **raster);
IPErrorCode djpegFileToGrey4(IPWState *state, FILE *file, double scale, Pixr **raster);
IPErrorCode djpegFileToRGB(IPWState *state, FILE *file, double scale, Pixr **raster);
IPErrorCode djpegFileToYCbCr(IPWState *state, FILE *file, double scale, Pixr **raster);
/* Three 8-bit channels (colour model 1) in the library's default output colour; a
 * progressive file is shown pass by pass through buffered-image output, and the raster
 * holds the last pass. A new raster's frame is not cleared. */
IPErrorCode djpegStreamProgressive(IPWState *state, JpegReadCallback read, void *user, double scale,
                                   Pixr **raster);
/* At scale 1 with the smoothing switch given. */
IPErrorCode djpegStreamToGrey8Smoothed(IPWState *state, JpegReadCallback read, void *user,
                                       int32_t smoothing, Pixr **raster);
IPErrorCode djpegStreamToRGBSmoothed(IPWState *state, JpegReadCallback read, void *user,
                                     int32_t smoothing, Pixr **raster);

/* ---- Raster JPEG encoding: the same layouts read the other way ---- */

struct RasterJpegEncoder;
typedef void (*JpegEncodeLayoutRoutine)(struct RasterJpegEncoder *encoder, uint8_t **const *callerRows,
                                        uint32_t rows);

/* A destination straight into a caller's buffer: a full buffer fails the compression with
 * 36; the bytes written are size minus pub.free_in_buffer. */
typedef struct RasterJpegMemoryDest {
    struct jpeg_destination_mgr pub;   /* first: the compressor's dest points here */
    uint8_t *buffer;
    size_t size;
} RasterJpegMemoryDest;

/* The stepwise encoder; the caller provides it zero-filled. The fields from memory on
 * belong to the banded mode. */
typedef struct RasterJpegEncoder {
    struct jpeg_compress_struct jpeg;
    IPWordRoutine swapper;          /* layouts 3 and 5 */
    JpegEncodeLayoutRoutine layout;
    int32_t layoutCode;
    uint8_t (*nibbleTable)[2];      /* layouts 6 and 7: byte b to (b >> 4) x 17, (b & 15) x 17 */
    uint8_t **rows[3];              /* the encoder's own rows for one batch */
    int32_t ownsBuffers;
    uint32_t width;
    uint32_t rowsPerBatch;
    IPWState *state;
    RasterJpegMemoryDest memory;    /* the buffer the bands are written into */
    int32_t bandChannels;           /* 1 or 3 */
    int32_t bandDepth;              /* 4 or 8 */
    uint8_t **bandRows[3];          /* row pointer arrays for the caller's rows */
    uint8_t *bandNext[3];           /* each channel's next row of the band */
    int32_t bandStride;             /* bytes from one row of the band raster to the next */
    uint32_t rowsDone;              /* rows of the image written so far */
    uint32_t height;                /* rows of the whole image */
} RasterJpegEncoder;

/* Opens the encoder: width and height 1 to 32768, components 1 to 3, quality 0 to 100 and
 * the layout 1 to 7 (2 otherwise); a write callback or a destination and the record
 * (118). The compressor starts as jcxCreate says, with colorSpace negative for one taken
 * from the components. Own rows for one batch: pointer arrays only for layouts 1 and 4,
 * with buffers of 3 x width bytes (rounded up to 4) for the others. */
IPErrorCode cjpegOpen(IPWState *state, RasterJpegEncoder *encoder, uint32_t width, uint32_t height,
                      int32_t colorSpace, int32_t components, int32_t quality, const uint16_t *lumaTable,
                      const uint16_t *chromaTable, int32_t progressive, int32_t xDensity, int32_t yDensity,
                      int32_t dctMethod, JpegWriteCallback write, void *user,
                      struct jpeg_destination_mgr *dest, int32_t layout);

/* Converts the next batch of callerRows[channel][row] (one channel, three for layouts 2
 * and 3) and writes it; *rows receives how many rows went. */
IPErrorCode cjpegWriteRows(IPWState *state, RasterJpegEncoder *encoder, uint8_t **const *callerRows,
                           uint32_t *rows);

/* Frees the encoder's rows and nibble table and finishes (jcxFinish). */
IPErrorCode cjpegClose(IPWState *state, RasterJpegEncoder *encoder);

/* 8 x the largest vertical sampling factor. */
IPErrorCode cjpegRowsPerBatch(IPWState *state, RasterJpegEncoder *encoder, uint32_t *rows);

/* One batch of row pointer arrays for an open encoder (one channel, three for layouts 2
 * and 3) into arrays[0..2], with row buffers of 3 x width bytes rounded up to 4 when
 * buffers is set; owned by the caller, freed with cjpegFreeRows and the same flag.
 * 118 for a null encoder or arrays; 120 when arrays[0] is not null; 1 when memory runs
 * out (nothing kept). */
IPErrorCode cjpegAllocRows(IPWState *state, RasterJpegEncoder *encoder, int32_t buffers,
                           uint8_t **arrays[3]);
/* Frees the arrays (with their buffers when buffers is set) and clears arrays[0..2]. */
IPErrorCode cjpegFreeRows(IPWState *state, RasterJpegEncoder *encoder, int32_t buffers,
                          uint8_t **arrays[3]);

/* Installs quantisation tables on a compressor still in set-up (state 100), each through
 * jcxSetLumaTable and jcxSetChromaTable with the quality:
 *   kind 1  the built-in tables: a luma table that rises from 16 at the DC term to 122,
 *           and a chroma table of 36 to 66 in its low corner and 100 elsewhere
 *   kind 2  the caller's luma and chroma tables (64 values each, row-major)
 *   other   nothing (0)
 * Returns 0; 118 for a null compressor, or kind 2 without both tables; else the
 * wrapper's codes (19 outside set-up, with the compressor destroyed). */
IPErrorCode cjpegSetTables(IPWState *state, struct jpeg_compress_struct *compressor, int32_t quality,
                           int32_t kind, const uint16_t *lumaTable, const uint16_t *chromaTable);

/* *rows receives the MCU rows of the scan the compressor codes (the image's MCU rows for
 * an interleaved scan, the block rows of its component for a scan of one). 118 for a null
 * encoder or rows; 5 for an encoder not open. */
IPErrorCode cjpegGetMcuRows(IPWState *state, RasterJpegEncoder *encoder, uint32_t *rows);
/* Frees the error record of the encoder's compressor with its own rows and nibble table;
 * a compressor still alive is destroyed first. 118 for a null encoder. (A failing
 * cjpeg call has already freed all of it: this ends an encoder that is left open.) */
IPErrorCode cjpegFreeErrorRecord(IPWState *state, RasterJpegEncoder *encoder);
/* *text receives the error record's message (the first warning, or a trace line at the
 * record's trace level), borrowed until the record is freed. 118 for a null encoder or
 * text; 5 when there is no record (*text null). */
IPErrorCode cjpegGetMessageBuffer(IPWState *state, RasterJpegEncoder *encoder, const char **text);

/* Unpacks count 4-bit samples (first in the high nibble) through a nibble table such as
 * an encoder's (layouts 6 and 7) into count 8-bit samples: plain byte order
 * ((count + 1) / 2 bytes), or the raster's (byte i of the row at i XOR 3, so the packed
 * row holds whole 32-bit words). An odd last sample comes from the high nibble of its
 * byte. 118 for a null row or table. */
IPErrorCode cjpegUnpackNibbleRow(IPWState *state, uint32_t count, const uint8_t *packed, uint8_t *row,
                                 const uint8_t (*table)[2]);
IPErrorCode cjpegUnpackRasterNibbleRow(IPWState *state, uint32_t count, const uint8_t *packed,
                                       uint8_t *row, const uint8_t (*table)[2]);

/* Whole rasters: framed (32), raster byte order, 1 or 3 channels of 4 or 8 bits (the
 * raster core's check codes, 1001 for another depth); three channels of 4 bits are
 * refused with 2. Densities are the resolutions rounded to whole dots per inch (0 outside
 * half a dot to 32767); quality decides the tables. PixrToMemory writes straight into the
 * buffer (36 when it is too small) and reports the bytes of the stream. */
IPErrorCode cjpegPixrToStream(IPWState *state, const Pixr *raster, JpegWriteCallback write, void *user,
                              int32_t quality, int32_t progressive);
/* The same into an open file (written from its position on; not closed). */
IPErrorCode cjpegPixrToFile(IPWState *state, const Pixr *raster, FILE *file, int32_t quality,
                            int32_t progressive);
IPErrorCode cjpegPixrToMemory(IPWState *state, const Pixr *raster, uint8_t *buffer, size_t size,
                              int32_t quality, int32_t progressive, int32_t dctMethod, size_t *written);

/* Banded encoding into a buffer: the image is bandRaster's width, channels and depth
 * (checked as for the whole-image calls), imageHeight rows high, at bandRaster's
 * resolution; the tables (64 values each in zigzag order, both or neither), quality,
 * progressive flag, colour space (negative: from the channels) and DCT method are
 * cjpegOpen's. *encoder receives a new encoder owned by the caller until cjpegEndBands
 * or a failure frees it; it must be null on entry (120). On failure nothing is kept and
 * *encoder is null. Codes: 118 for a null raster, buffer or encoder; 2 for a height
 * outside 1 to 32768; the raster core's check codes; cjpegOpen's; 1 for memory. */
IPErrorCode cjpegBeginBands(IPWState *state, const Pixr *bandRaster, uint32_t imageHeight, uint8_t *buffer,
                            size_t size, int32_t quality, const uint16_t *lumaTable,
                            const uint16_t *chromaTable, int32_t progressive, int32_t colorSpace,
                            int32_t dctMethod, RasterJpegEncoder **encoder);
/* Writes rowCount rows of bandRaster from its row firstRow on as the image's next rows.
 * The band must have the image's width, channels and depth, the rows must lie inside it
 * and inside the image's rows still to come (2). Any failure, 36 among them when the
 * buffer is full, ends the encoder: everything is freed and *encoder set to null. 118 for
 * a null encoder. */
IPErrorCode cjpegWriteBand(IPWState *state, const Pixr *bandRaster, int32_t firstRow, int32_t rowCount,
                           RasterJpegEncoder **encoder);
/* Finishes the stream (67 when rows of the image are missing), reports the bytes of the
 * buffer it fills, frees the encoder and sets *encoder to null, on failure too (*written
 * 0). 118 for a null encoder or written. */
IPErrorCode cjpegEndBands(IPWState *state, RasterJpegEncoder **encoder, size_t *written);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_RASTERJPEG_H */
