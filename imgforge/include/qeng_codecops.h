/* The codec operations "ccitt", "lzw" and "deflate".
 *
 * Each takes one image stream and compresses it or, with "decode:", removes one level of
 * compression, recording what was applied on the header's compression stack
 * (qeng_compdata.h): coding pushes an entry, decoding pops one and refuses any other
 * code. Run them by name with QEngCallInitByName; feed raster input in lines and coded
 * input in bytes (a chunk's line count is its byte count), in chunks of any size. Each
 * image is coded as a stream of its own. Coded output has "Encoding.minimumChunk" 1024
 * (ccitt: the input line bytes) and comes in chunks of bytes; decoded output is lines.
 *
 * Common to the three init points:
 *   argv   in   "input:h" a null-ended list of exactly one header structure, borrowed for
 *               the life of the state; "decode:"; the options listed below
 *   state  out  the new state (set even on failure; free it with QEngCallEnd); its output
 *               header structure is state->outHeaders[0]
 * Returns 1; 0 when state is null or the state cannot be made; -1 with a message on the
 * state: "QE-02: Error parsing arguments.", "QE-120: Requires only one input header.",
 * "QE-04: Error loading compression information from header.", "QE-06: Error copying
 * input header.", "QE-04: Error removing compression information.", "QE-06: Error adding
 * compression information.", "QE-06: Error saving compression information to header.",
 * the messages given with each operation, or a shape message (qeng_shape.h).
 * A process call that meets a corrupt or truncated stream fails (0) with a "QE-09"
 * message on the state. */
#ifndef QENG_CODECOPS_H
#define QENG_CODECOPS_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "ccitt": 1-bit images, one part. Options "g4:" (the default, code 3 "ccitt-g4"), "g3:"
 * (Group 3 one-dimensional, code 2), "g32d:" (Group 3 two-dimensional with K = 4, code 4),
 * "fillbits:" (each end-of-line code ends on a byte), "stats:" (no effect). Decoding takes
 * the coding from the popped entry and gives pixel-interleaved rows of (pixels + 7) / 8
 * bytes, black 1.
 * Further init messages: "QE-04: Error image must only have one separation.", "QE-04: Error
 * image must 1 bit per separation.", "QE-04: Input is not compressed with CCITT.", "QE-04:
 * CCITT compression requires an uncompressed input.", "QE-04: Error image size is out of
 * range.", "QE-04: Error line bytes do not hold the image's pixels.", "QE-09: Failed to
 * initialize CCITTFaxInit.". Process failures: "QE-09: Ccitt error..." with the row. */
IMGFORGE_API int QEngCcitt(QEngArgv argv, QEngState **state);

/* "lzw": code 10 "lzw", codes of 8 bits at the root, most significant bit first; "gif:"
 * the GIF dialect (least significant bit first, 255-byte sub-blocks; parameter "gif"),
 * "earlychange:" or "postscript:" early change (parameter "earlychange"); decoding uses the
 * dialect of the popped entry's parameter.
 * Further init messages: "QE-02: The -gif and -postscript/-earlychange options cannot be
 * specified at the same time.", "QE-04: Input is not compressed with LZW.", "QE-06: Error
 * creating the LZW codec.", "QE-04: Input lines hold no bytes.". Process failures:
 * "QE-09: Error during compression." / "QE-09: Error during decompression.". */
IMGFORGE_API int QEngLzw(QEngArgv argv, QEngState **state);

/* "deflate": code 6 "deflate", a zlib stream per image; "quality:i" the zlib level 0 to 9
 * (absent: zlib's default), "stats:" no effect.
 * Further init messages: "QE-02: Quality must be between 0 (no compression) and 9 (max
 * compression).", "QE-04: Input is not compressed with Deflate.", "QE-09: Deflate Error
 * code: %d." when zlib cannot start, "QE-04: Input lines hold no bytes.". Process
 * failures: "QE-09: Deflate error code %d." with zlib's message when it has one. */
IMGFORGE_API int QEngDeflate(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
