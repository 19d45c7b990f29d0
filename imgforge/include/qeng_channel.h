/* The channel operation "channel": rearranges the image, mask and omega parts of an image
 * and inserts parts of a second image.
 *
 * Part references are a kind word ("Image", "Mask", "Omega", any case; any other word
 * names omega) and an index word: n counted from 1 (negative from the end, -1 the last),
 * "*" for every part of the kind, "A" for the place after the kind's last part. Commands,
 * by their first letter (any case):
 *   "Assign <kind> <index> <value>"   the parts become constant parts of value; "A" appends
 *   "Copy <src> <dst>"                 equal ranges overwrite, an append destination adds
 *   "Delete <kind> [<index>]"          removes the parts (default "*")
 *   "Extract <kind> [<index>]"         the first empties the output; each appends the
 *                                      first part of the reference to the parts before
 *   "Insert <kind> <index> [<kind> <index>]"  inserts one part of the second input, at the
 *                                      given place (the parts from there move up) or
 *                                      appended to its kind
 *   "Swap <src> <dst>"                 ranges trade places
 * where <src> <dst> is "<kind> <index> <kind> [<index>]" or "<kind> <kind> [<index>]". The
 * parts text ("12:m") lists image parts "1" to "9", then after ':' the mask "m", then
 * after ':' the omega part "o", of the first input. The output never holds more than 36
 * parts. Output lines are assembled from the current line of every input. */
#ifndef QENG_CHANNEL_H
#define QENG_CHANNEL_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The init point of "channel" (run it by name with QEngCallInitByName).
 *   argv   in   "command:#s" commands applied in order, or "parts:s" the parts text
 *               (exactly one of them); "color:s" optional colour-space keyword of the
 *               output; "input:h" a null-ended list of input header structures, borrowed
 *               for the life of the state: the first is the main image, the second the
 *               image Insert takes parts from. Scanline-interleaved inputs whose first
 *               part has 1, 2, 4, 8 or 16 bits, or pixel-interleaved inputs of one such
 *               depth; every input in one interleave.
 *   state  out  the new state (set even on failure; free it with QEngCallEnd); the output
 *               header structure is state->outHeaders[0]
 * Returns 1. 0 when state is null, the state cannot be made, or with a message:
 * "QE-09: QEngChannel: Unsupported Bit Depth.", "QE-04: Cannot mix bitdepths for Pixel
 * Interleave.", or a failed command or parts text ("QE-02: Index not valid.\n",
 * "QE-02: Index Not Valid\n", "QE-02: Can't append on src.\n", "QE-02: Different sized
 * ranges.\n", "QE-02: Insert needs secondary image.\n", "Unable to Create Extras Array",
 * "QE-09: Value outside possible range." (pixel interleave),
 * "QE-02: No such seperation.\n ", "QE-02: Mask does not exist.\n ", "QE-02: Invalid number
 * of omega channels\n ", "QE-02: Invalid character in parts arg.\n", "QE-02: Too many
 * mask or omega channels", "QE-03: QEngChannel: More than 36 output parts.", or a QE-02
 * message when no part is left). -1 with a message: "QE-02: QEngChannel:  Error parsing
 * arguments.", "QE-120: QEngChannel:  Requires input headers.", "QE-04: QEngChannel: All
 * images must be in the same interleave.", "QE-02: QEngChannel:  Either commands or parts
 * must be given.", "QE-02: QEngChannel:  Commands and parts may not both be given.", a
 * QE-04 message for an input of more than 36 parts or lines too short for its samples, a
 * QE-06 message when the header or segmentation data cannot be copied, or a shape message
 * (qeng_shape.h). */
IMGFORGE_API int QEngChannel(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
