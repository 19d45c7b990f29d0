/* PDF files over the object model of qeng_pdf.h: stream filter chains (with the Flate,
 * CCITT and DCT codecs), the writer, the lazy reader and appending to an existing file.
 *
 * Opening. PDFOpenFilename, PDFOpenHandle (a descriptor) and PDFOpenFilePtr (a C stream)
 * take a mode letter:
 *   'r'  reads the header, the cross-reference sections (following /Prev) and the
 *        trailer, and enters a placeholder with its file offset for every object in use;
 *        an object is parsed when PDFLoadObject first resolves it, a stream's data is
 *        read when asked for. doc->catalog is the newest trailer's /Root, doc->info its
 *        /Info (either may still be a placeholder: resolve it with PDFLoadObject).
 *   'w'  starts a new file: the catalog is object 1, the pages tree object 2 (/Type
 *        /Pages, /Kids [], /Count 0).
 *   'a'  appends: the old file is read as for 'r', every old object is loaded and kept
 *        where it is, and a new catalog and pages tree take over the old pages (with the
 *        keys they inherited: /Resources, /MediaBox, /CropBox, /Rotate) and the old /Info.
 *        New objects, a complete cross-reference table and a trailer without /Prev are
 *        written after the old file's end at close.
 * Files with cross-reference streams or object streams, and encrypted files, are refused.
 * Object numbers and /Size above 8388607, /Prev chains that loop or leave the file, and
 * objects nested deeper than 512 fail the open or the object's load.
 *
 * Closing. PDFCloseFile ends a document of any mode; for 'w' and 'a' it first writes
 * every object not yet written, the cross-reference table, the trailer with /Size,
 * /Root, /Info (when present) and /ID, and "%%EOF".
 *
 * Errors go to the document's first-error record (qeng_pdf.h) under the modules
 * "pdf_io" (writer, reader), "pdf_stream" (filter chains), "pdf_flate", "pdf_ccitt" and
 * "pdf_jpeg". Text written or read uses the C locale whatever the process's. */
#ifndef QENG_PDFFILE_H
#define QENG_PDFFILE_H

#include <stdio.h>

#include "qeng_pdf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opening and closing ------------------------------------------------------------ */

/* Opens the file named (UTF-8) in mode 'r', 'w' or 'a' (the letter as an integer).
 * Returns a new handle (end it with PDFCloseFile), or null when the file cannot be
 * opened, the mode is another letter, or the read or set-up fails (the stream opened is
 * closed again). The handle keeps a copy of the name. */
IMGFORGE_API PDFDocument *PDFOpenFilename(const char *name, int mode);

/* The same over an open descriptor (read and write for 'a') or C stream, with no file
 * name; the descriptor or stream stays the caller's, also on failure. */
IMGFORGE_API PDFDocument *PDFOpenHandle(intptr_t fd, int mode);
IMGFORGE_API PDFDocument *PDFOpenFilePtr(FILE *file, int mode);

/* Reads header, cross-reference sections and trailer of doc->io (run by the 'r' and 'a'
 * opens). Returns 1; 0 for a file that is not a PDF, lacks "%%EOF" in its last 1025
 * bytes, a trailer, "xref" where a section must start or /Size, has an /Encrypt entry
 * (code 5, "Encrypted files are not supported"), a looping or outside /Prev, or numbers
 * out of range. */
IMGFORGE_API int PDFReadFile(PDFDocument *doc);

/* Parses the indirect object whose "n g obj" line starts at offset. Returns a new object
 * owned by the caller, with its number, generation and loaded flag 1, or null (a missing
 * "obj" or "endobj", a value that cannot be parsed, nesting deeper than 512). A stream's
 * data is not read: its file offset is the first data byte. */
IMGFORGE_API PDFObject *PDFReadIndirectObject(PDFDocument *doc, intptr_t offset);

/* Writes (modes 'w', 'a') and frees the handle. Returns 1; 0 when a write failed or an
 * object could not be written (its body is then "null"), with the record filled; the
 * handle is freed in every case. A null handle gives 0. */
IMGFORGE_API int PDFCloseFile(PDFDocument *doc);

/* Writes every object not yet written, in number order, and the file's tail; the handle
 * stays. Returns 1; 0 as for PDFCloseFile (code 6 "Write failed" or code 5 "Object of a
 * type that cannot be written", module "pdf_io"). */
IMGFORGE_API int PDFCloseWriteFile(PDFDocument *doc);

/* ---- Writing objects ---------------------------------------------------------------- */

/* Writes obj's text to io: booleans, integers "%d", reals "%f" (0.500000), null, strings
 * and names in their written form, arrays "[a b]", dictionaries "<< /K v\n... >>\n",
 * indirect elements as "n g R"; a stream is encoded with its filter chain (unless
 * precompressed), its /Length set, and written as dictionary, "\nstream\n", data,
 * "\nendstream\n\n" (the data buffer is left empty). Returns 1, -1 when a write fails
 * (code 6 "Write failed"), 0 for an object that cannot be written (code 5 for a type it
 * does not know; a failed encoding keeps the codec's record). */
IMGFORGE_API int PDFWriteObject(PDFDocument *doc, QEngIO *io, PDFObject *obj);

/* Writes obj as "n g obj\n", its text and "endobj\n\n" unless its written flag is set;
 * notes its file offset and sets the flag. Returns 1, or the -1 or 0 of PDFWriteObject. */
IMGFORGE_API int PDFWriteIndirectObject(PDFDocument *doc, QEngIO *io, PDFObject *obj);

/* Appends a page: a resources dictionary with /ProcSet [/PDF /Text /ImageB /ImageC
 * /ImageI] (made indirect first), then the page with /Type /Page, /Parent, /Resources,
 * added to /Kids and counted in /Count. Returns the page's object number, or -1 (code 6
 * "Catalog is missing /Pages entry", "Pages dict is missing /Kids entry" or "Invalid or
 * missing /Count element in Pages\tdictionary", or code 1). */
IMGFORGE_API int32_t PDFAddPage(PDFDocument *doc);

/* Sets Info entries from pairs of C strings (key, value, ..., null). Keys match "Title",
 * "Author", "Subject", "Keywords", "Creator", "Producer", "CreationDate", "ModDate" and
 * "Trapped" ignoring case and are stored as listed; a present key is replaced; other keys
 * are skipped with their values. The dictionary is made indirect on first use (an
 * appended file's old one is written again). Returns 1, or 0 when an object cannot be
 * made (code 1). */
IMGFORGE_API int PDFAddInfoDict(PDFDocument *doc, ...);

/* ---- Streams and filter chains ------------------------------------------------------ */

/* Filter codes. */
typedef enum PDFFilter {
    PDF_FILTER_ASCII_HEX = 0,
    PDF_FILTER_ASCII85 = 1,
    PDF_FILTER_LZW = 2,
    PDF_FILTER_FLATE = 3,
    PDF_FILTER_RUN_LENGTH = 4,
    PDF_FILTER_CCITT_FAX = 5,
    PDF_FILTER_JBIG2 = 6,
    PDF_FILTER_DCT = 7,
    PDF_FILTER_JPX = 8,
    PDF_FILTER_UNKNOWN = 255
} PDFFilter;

/* One filter of a chain, in /Filter (decoding) order. */
typedef struct PDFFilterRecord {
    int32_t filter;       /* PDFFilter */
    int32_t madeDefault;  /* 1: parms were made here and are the caller's to free */
    PDFObject *parms;     /* dictionary, or null */
} PDFFilterRecord;

/* Append plain or already coded bytes to a stream's data buffer (the second also marks
 * the stream precompressed: the writer copies its bytes as they are). Returns 1; 0 when
 * stream is not a stream or memory runs out. */
IMGFORGE_API int PDFAppendStream(PDFDocument *doc, PDFObject *stream, const void *bytes,
                                 intptr_t count);
IMGFORGE_API int PDFAppendPrecompressedStream(PDFDocument *doc, PDFObject *stream,
                                              const void *bytes, intptr_t count);

/* PDFAppendStream of the count bytes a block from malloc holds, the block taken over: the
 * data buffer keeps it as it is, so a whole raster goes in without a second copy, and
 * frees it once its bytes are coded or read. The block is the stream's whatever the
 * result (freed at once when the result is 0). */
IMGFORGE_API int PDFAppendStreamBlock(PDFDocument *doc, PDFObject *stream, void *block,
                                      intptr_t count);

/* Puts a filter in front of the stream's chain (the outermost coding) with decode
 * parameters from (key, value, ..., null); keys compared ignoring case:
 *   LZWDecode "EarlyChange" (int); CCITTFaxDecode "K", "Columns", "Rows",
 *   "DamagedRowsBeforeError" (int), "EndOfLine", "EncodedByteAlign", "EndOfBlock",
 *   "BlackIs1" (int, true when 1); JBIG2Decode "JBIG2GlobalsRef" (int object number),
 *   "JBIG2GlobalsDict" (PDFObject *), "JBIG2GlobalsStream" (const void *, intptr_t);
 *   DCTDecode "ColorTransform" (int), "Quality", "Visual", "Smoothing" (int, kept when
 *   0 or more; taken by the encoder and never written).
 * /EncodedByteAlign true is not stored with a negative K (Group 4 rows are never aligned).
 * Returns 1; 0 for CCITT or DCT on a stream whose /Subtype is not /Image, for JPX, or a
 * failed globals stream; -1 for a code above 8. */
IMGFORGE_API int PDFSetStreamFilter(PDFDocument *doc, PDFObject *stream, int filter, ...);

/* 0 without /Filter, 1 for a name, the element count for an array. */
IMGFORGE_API int32_t PDFGetNumberOfFilters(PDFDocument *doc, PDFObject *stream);

/* The PDFFilter code of a filter name object (255 for others). */
IMGFORGE_API int PDFNameToFilter(PDFDocument *doc, PDFObject *name);

/* The chain (PDFGetNumberOfFilters records, owned by the caller: free the parms of the
 * records marked madeDefault, then the array, with PDFFreeStreamFilter), or null without
 * /Filter or when memory runs out. Defaults: LZW << /Predictor 1 /EarlyChange 1 >>, Flate
 * << /Predictor 1 >>, CCITT << /K 0 /EndOfLine false /EncodedByteAlign false /Columns
 * 1728 /Rows 0 /EndOfBlock true /BlackIs1 false /DamagedRowsBeforeError 0 >>. */
IMGFORGE_API PDFFilterRecord *PDFGetStreamFilter(PDFDocument *doc, PDFObject *stream);
IMGFORGE_API void PDFFreeStreamFilter(PDFDocument *doc, PDFFilterRecord *chain, int32_t count);

/* Reads a read stream's raw bytes (/Length of them from its file offset) once; /Length 0
 * gives an empty buffer. Returns 1; 0 when /Length is not a non-negative integer, the
 * stream has no file offset, or the file ends first. */
IMGFORGE_API int PDFReadStreamData(PDFDocument *doc, PDFObject *stream);

/* The data buffer with the raw coded bytes, the decoded bytes, or everything up to a
 * last lossy filter (JBIG2, DCT, JPX) decoded; the buffer stays the stream's. Null when
 * the read or a codec fails (code 5 "Unimplemented FILTER (JPX, or unknown)\n", "Lossy
 * filter not last to be applied\n", "Unimplemented FILTER (JPX, JBIG2 or unknown)\n" of
 * module "pdf_stream", or the codec's record). Decoding happens once. /Predictor 2 and
 * 10-15 of Flate and LZW are undone. */
IMGFORGE_API QEngSB *PDFGetCompressedStreamData(PDFDocument *doc, PDFObject *stream);
IMGFORGE_API QEngSB *PDFGetStreamData(PDFDocument *doc, PDFObject *stream);
IMGFORGE_API QEngSB *PDFGetLosslesslyFilteredStreamData(PDFDocument *doc, PDFObject *stream);

/* Encodes the stream's data buffer with its chain, last filter first (JBIG2 data is
 * taken as coded). Returns 1; 0 for JPX or an unknown filter, or a codec failure. */
IMGFORGE_API int PDFEncodeStream(PDFDocument *doc, PDFObject *stream);

/* ---- Codecs ------------------------------------------------------------------------- */

/* FlateDecode over zlib (chunkwise). "Quality" is taken from parms and removed; the level
 * stays zlib's default. Corrupt data fails the step (no record). */
IMGFORGE_API PDFCodec *PDFInitFlateCodec(PDFDocument *doc, PDFObject *stream,
                                         PDFObject *parms, int encode);

/* CCITTFaxDecode over the engine's coder (whole stream). The image (stream) must have 1
 * bit per component and a DeviceGray, CalGray or mask colour space; rows are /Width
 * pixels, /Height rows; K < 0 Group 4, 0 Group 3 1-D, > 0 Group 3 2-D at /Resolution
 * (removed from parms; 300 when absent). The coder's polarity is kept (1 black), whatever
 * /BlackIs1 says. Module "pdf_ccitt": code 6 "No stream given to PDFInitCcittCodec",
 * "CCITT Filter used on data with bitdepth != 1", "CCITT Filter used on data with invalid
 * colorspace", "CCITT image larger than 2 GB"; 7 "QEngCCITTFaxInit returned error
 * status"; at the step 5 "CCITT data decoded to no row", "CCITT data is damaged",
 * "EncodedByteAlign with Group 4 data". */
IMGFORGE_API PDFCodec *PDFInitCcittCodec(PDFDocument *doc, PDFObject *stream,
                                         PDFObject *parms, int encode);

/* DCTDecode over libjpeg (whole stream). Encoding: rows of /Width x components bytes,
 * no JFIF header, "Quality" (jpeg_set_quality) or else "Visual" (linear scale, percent),
 * both clamped to 0..100, and "Smoothing", each removed from parms. Colour spaces: Gray,
 * CalGray, RGB, CalRGB, CMYK, Lab and ICCBased by its alternate. Decoding requires the
 * JPEG's width x components to equal the row length. libjpeg errors fail the step (code 5
 * "JPEG data cannot be coded", module "pdf_jpeg"); null for a colour space it cannot
 * code. */
IMGFORGE_API PDFCodec *PDFInitJpegCodec(PDFDocument *doc, PDFObject *stream,
                                        PDFObject *parms, int encode);

/* ---- JBIG2 ------------------------------------------------------------------------- */

/* JBIG2 sections (module "pdf_jbig2"). The bilevel images of a document are coded with
 * the token-compression encoder (jbt_api.h) in sections: the images of a section share
 * one symbol dictionary, written into a globals stream that each image's /DecodeParms
 * names as /JBIG2Globals, and each image stream receives its own position block when the
 * section ends. Between its coding and the section's end an image stream holds no data;
 * PDFPageClose leaves such streams unwritten, and the final write (PDFCloseWriteFile)
 * ends a section still open and closes the encoder.
 *
 * PDFJbig2Init (doc, the JbtApiParams fields in order as int arguments): makes the
 * encoder; 0 with code 7 "QEngJbig2: Jbt init failed" (also when one exists). Without it
 * the first section makes one with minimum component size 1, reserved 10, 3, 0, 0,
 * halftone regions 0, resolution override 300, reserved 0, 0, 0, single-use flag 0, writer
 * mode 2, token size by page 1, no memory limit, progress reports 1, page association 1.
 * PDFJbig2StartSection: opens a section (1 at once when one is open) and makes its
 * globals stream; the encoder's own section begins with the first page (code 7 "JBIG2
 * start section failed" there), so a section ended without pages leaves the next one
 * working. 0 with code 7 "JBIG2 init failed" or "could not create symbol dictionary
 * stream".
 * PDFJbig2TokenizeStream (doc, image stream): codes the image's data (/Height rows of
 * ceil(/Width / 8) bytes, 1 black) into the open section, opening one when needed; the
 * buffer is emptied and the stream gets /Filter /JBIG2Decode with /JBIG2Globals. A
 * section whose dictionary reaches the encoder's memory limit is ended and the page opens
 * the next. 0 for a non-stream (no record) or with code 6 "JBIG2 Filter used on data with
 * bitdepth != 1", "JBIG2 Filter used on data with invalid colorspace" (only DeviceGray,
 * CalGray and stencil masks), "No data in stream smart buffer", "Image data shorter than
 * its rows or image too large" (checked before the data is read), the library's text,
 * or code 7 "JBIG2 start section failed", "failed to set filter on token stream" (the
 * page stays in the section; its block is dropped at the end).
 * PDFJbig2EndSection: ends the open section, appends the dictionary to the globals stream
 * and each position block, in coding order, to its image stream. 0 with code 6
 * "QEngJbig2: Not in section.", the library's text, "QEngJbig2: error writing global dict
 * stream" or "QEngJbig2: error writing position blocks" (a pending stream gone or no
 * longer empty); every pending page's block is taken in any case.
 * PDFJbig2ChooseGeneric (doc, on): with on non-zero, each page coded from then on is also
 * coded as one lossless generic region, and when its section ends a page whose generic
 * region is smaller than its position block takes the region instead, without
 * /JBIG2Globals; when the generic regions of all the section's pages come to no more than
 * the dictionary and the pages' smaller forms, every page takes its region and the
 * globals stream stays empty. A page whose region cannot be coded keeps its block. 1; 0
 * for a null doc or when memory runs out. */
IMGFORGE_API int PDFJbig2Init(PDFDocument *doc, ...);
/* As PDFJbig2Init with the parameters as a record (in, required, copied) and the token
 * matcher's options (jbt_tok.h; in, copied, or null for the matcher's defaults): a
 * losslessSizeLimit above every component's width and height sends every token to the
 * lossless matcher, which joins only equal tokens, so the pages decode to their pixels
 * exactly. 0 with code 7 "QEngJbig2: Jbt init failed" as there, and for a null params. */
IMGFORGE_API int PDFJbig2InitWith(PDFDocument *doc, const struct JbtApiParams *params,
                                  const struct JbtMatchOptions *match);
IMGFORGE_API int PDFJbig2StartSection(PDFDocument *doc);
IMGFORGE_API int PDFJbig2TokenizeStream(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int PDFJbig2EndSection(PDFDocument *doc);
IMGFORGE_API int PDFJbig2ChooseGeneric(PDFDocument *doc, int on);

/* JBIG2Decode (whole stream; module "pdf_jbig2"). Decoding renders the stream's coded page
 * data (embedded-form segments) with the symbol dictionary of its /JBIG2Globals stream
 * (none, or an empty one: an empty dictionary list) into rows of ceil(/Width / 8) bytes, 1 for black. The
 * document's decoder is made on first use and kept with one dictionary list per globals
 * stream (by object number) until the handle is freed. The step fails (record code 6)
 * for bad global or page data, an image whose framed raster (/Width + 64 by /Height + 64)
 * passes 2^30 pixels ("QEngJbig2: image size out of range"), or a decoder failure (the
 * JBIG2 library's text of the code); null with code 7 "QEngJbig2: Jbt init failed" when
 * the decoder cannot be made. Encoding is refused: the codec's step records code 7 (use
 * PDFJbig2TokenizeStream). parms is not used. */
IMGFORGE_API PDFCodec *PDFInitJbig2Codec(PDFDocument *doc, PDFObject *stream,
                                         PDFObject *parms, int encode);

#ifdef __cplusplus
}
#endif

#endif
