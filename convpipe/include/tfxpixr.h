/* Decoding the strips of a TIFF or TIFF-FX image into a framed bit-level raster, and the
 * small byte routines the reader and writer share.
 *
 * The caller creates the raster for the whole page (32-pixel frame; one channel, three for
 * types 6 and 7) and decodes the strips top to bottom. After decoding, 1 is black in a
 * bilevel raster and 0 is black in a grey one (with TFX_DECODE_GREY_SENSE). */
#ifndef CONVPIPE_TFXPIXR_H
#define CONVPIPE_TFXPIXR_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"
#include "tifffx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decode flags. */
enum {
    TFX_DECODE_GREY_SENSE = 0x4, /* 0 is black in the raster (every image but bilevel) */
    TFX_DECODE_PLANES = 0x8      /* the raster takes planar (PlanarConfiguration 2) data */
};

/* Decodes one strip into the raster at firstRow.
 *   state        in      the raster core's state
 *   image        in/out  an image in reading state; keeps the fax decoder between strips
 *   compression  in      the strip's TfxCompression: 1, 2, 4, 8, 16, 32 or TFX_COMP_LZW
 *                        (LZW rows come from tfxReadPageByEngine; only the inversion runs)
 *   type         in      TfxImageType
 *   flags        in      TFX_DECODE_*
 *   strip        in      byteCount bytes as tfxReadRawStrip gives them
 *   width        in      image width in pixels
 *   rowCount     in      rows of the strip, cut to the raster's height
 *   raster       in/out  the page raster; the strip's rows are cleared, then written
 *   rowsDone     in/out  the rows handled are added (may be null)
 * Returns 0; 10000 for a bad image magic word; 2 for a null strip or raster, a raster of
 * the wrong channel count, a first row outside it or a stride shorter than a row; 6 for
 * another compression or a sample layout the planar flag excludes; 23 when an uncompressed
 * strip holds fewer whole rows than asked (those it holds are kept), when CCITT data runs
 * out before its rows, or when a JPEG strip cannot be decoded (its undecoded rows stay
 * cleared); the fax codec's 7 and 15. */
TfxResult tfxReadPagePixr(IPWState *state, TfxImage *image, uint32_t compression, uint32_t type,
                          uint32_t flags, const uint8_t *strip, uint32_t byteCount,
                          uint32_t firstRow, uint32_t width, uint32_t rowCount, Pixr *raster,
                          uint32_t *rowsDone);

/* Reads a whole LZW or PackBits page, which tfxReadPagePixr does not decode, through the
 * engine's TIFF reader (its init point QEngReadTif, bound in the engine library "imgforge";
 * the engine must be running) and copies it into the raster: 1 black in a bilevel raster,
 * 0 black in a grey one, RGB into three channels.
 *   fileName   in      the TIFF file
 *   pageIndex  in      the page, from 0
 *   state      in      the raster core's state
 *   raster     in/out  the page raster (one channel of 1 to 8 bits, or three of 8), made
 *                      for the page's width and height; every row of it is written
 * Returns 0; 1 when the reader cannot be bound or started, or its stream is not the
 * raster's page (width, height, depth, channel count, pixel interleave), and for a null
 * name or raster or a raster of another form; 2 when reading fails part way (rows not yet
 * read keep what the raster held). */
int32_t tfxReadPageByEngine(const char *fileName, uint32_t pageIndex, IPWState *state, Pixr *raster);

/* Reverses the four bytes of every whole 32-bit word of each row (rows of rowBytes, one
 * after another); of 2 or 3 bytes left at a row's end, the first and last are exchanged. */
void pixrSwapWordBytes(uint8_t *data, size_t rowBytes, size_t rows);
/* As pixrSwapWordBytes, and every byte of each row is inverted. */
void pixrSwapInvertWordBytes(uint8_t *data, size_t rowBytes, size_t rows);
/* Inverts rows [firstRow, firstRow + rowCount) of a single-channel raster in place, the
 * image width only (the last word's bits past the width are kept). Returns 0 or the raster
 * query's code (reported through ipwReportError). */
IPErrorCode pixrInvertRows(IPWState *state, Pixr *raster, int32_t firstRow, int32_t rowCount);
/* Inverts rows [firstRow, firstRow + rowCount) of every channel of source into *dest.
 *   source  in      depth 1, 2, 4 or 8, one or three channels, frame 32, byte order 0
 *   dest    in/out  the source itself (inverted in place, as pixrInvertRows per channel),
 *                   a raster like it (reused; frame pixels past the source are cleared),
 *                   or empty (a new raster like the source, owned by the caller)
 * Rows past the source's height are not touched. Returns 0; 118 for a null dest; 2 for a
 * negative row or count; pixrValidate's 1000 to 1004; the reuse's 112; the raster
 * operation's codes. Failures are reported through ipwReportError; a raster made by the
 * call is destroyed then and *dest left empty. */
IPErrorCode pixrInvertRowsInto(IPWState *state, Pixr *source, Pixr **dest, int32_t firstRow, int32_t rowCount);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_TFXPIXR_H */
