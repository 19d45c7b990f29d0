/* The text encoding operations "ascii85" and "asciiarmor".
 *
 * Each turns one image stream (raster lines or coded bytes) into printable text or, with
 * "decode:", back, recording the encoding on the header's compression stack
 * (qeng_compdata.h): encoding pushes an entry, decoding pops one and refuses any other
 * code. Run them by name with QEngCallInitByName; feed raster input in lines and coded
 * input in bytes (a chunk's line count is its byte count), in chunks of any size: a group
 * may span chunks. Each image is a stream of its own. Encoded output has
 * "Encoding.minimumChunk" 1024 and comes in chunks of bytes; decoded output is lines when
 * the stack below holds nothing more, else bytes.
 *
 * Common to the two init points:
 *   argv   in   "input:h" a null-ended list of exactly one header structure, borrowed for
 *               the life of the state; "decode:"; "linelength:i" a line feed (byte 10)
 *               after every that many encoded characters (0 or absent: one line; ignored
 *               when decoding); the options listed below
 *   state  out  the new state (set even on failure; free it with QEngCallEnd); its output
 *               header structure is state->outHeaders[0]
 * Returns 1; 0 when state is null or the state cannot be made; -1 with a message on the
 * state: "QE-02: Error parsing arguments.", "QE-120: Requires only one input header.",
 * "QE-02: The line length must not be negative.", "QE-04: Error loading compression
 * information from header.", "QE-04: Input lines hold no bytes.", "QE-06: Error copying
 * input header.", "QE-04: Error removing compression information.", "QE-06: Error adding
 * compression information.", "QE-06: Error saving compression information to header.",
 * the messages given with each operation, or a shape message (qeng_shape.h).
 * A process call that meets a badly encoded stream fails (0) with a "QE-09" message on the
 * state, and every later call fails too; decoded data that run past the raster's last line
 * fail with "QE-09: Encoded data continue past the image's end.". Tab, line feed, carriage
 * return and space are skipped in decoding. */
#ifndef QENG_TEXTENC_H
#define QENG_TEXTENC_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "ascii85": code 11 "ascii85". Groups of four bytes, most significant first, as five
 * characters from "!" (base-85 digits), four zero bytes as "z"; a last group of n bytes
 * (1 to 3) as its first n + 1 characters; then "~>". Lines break after group characters
 * only, never inside "~>".
 * Further init message: "QE-04: Input is not compressed with Ascii85.". Process failures:
 * "QE-09: Badly encoded stream, 'z' found within encoding group.", "QE-09: Invalid
 * termination group, only one character.", "QE-09: Invalid character after ~ in
 * terminator, ascii %d.", "QE-09: Invalid character in encoded stream, ascii %d.",
 * "QE-09: Badly encoded stream, group value above 0xFFFFFFFF." (a group of five digits, or
 * a last group completed with "u", above 32 bits), "QE-09: Incorrectly terminated
 * stream." (no "~>"). */
IMGFORGE_API int QEngAscii85(QEngArgv argv, QEngState **state);

/* "asciiarmor": "method:s" (encoding; without regard to case) "base64" (the default, code
 * 12; "=" pads the last group, whose characters never break a line) or "base16" / "hex"
 * (code 14; upper-case digits, high half first). Decoding takes the method from the popped
 * entry and accepts lower-case hexadecimal digits.
 * Further init messages: "QE-02: Unsupported encoding method, only base16, hex and base64
 * are allowed.", "QE-04: Input is not encoded with a format supported by AsciiArmor.".
 * Process failures: "QE-09: Invalid character in encoded stream.", "QE-09: Incorrectly
 * terminated stream." (an odd number of hexadecimal digits; "=" first or second in a
 * group; a Base64 stream that ends one character into a group or after a single "=" in a
 * group's third place), "QE-09: Incorrectly terminated stream, characters after the =.".
 * "=" ends a Base64 stream; one that ends 2 or 3 characters into a group without padding
 * gives that group's 1 or 2 bytes. */
IMGFORGE_API int QEngAsciiArmor(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
