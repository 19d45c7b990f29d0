/* Init points of the header operations. Called by name (QEngCallInitByName, qeng_state.h)
 * with an argument vector (qeng_argv.h; in, the caller's, not kept) and the address for
 * the new state (out: the state, or null when none was made). "input:h" is a null-ended
 * list of input header structures, borrowed for the state's life. Results: 1 ready; -1 a
 * set-up failure with its message on the state (free the state with QEngCallEnd whenever
 * one was made); 0 when no state could be made or state is null. */
#ifndef QENG_HEADEROPS_H
#define QENG_HEADEROPS_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "QEngModHeader": edits the header while the data pass through untouched.
 * "modify:#s" texts "section:field:value" (the value may hold further colons) set the
 * field to the value exactly as given (the header writer quotes it where header text
 * needs quotes); "delete:#s" texts "section:field" remove one field, "section" the whole
 * section. Modifications are applied in order, then deletions. Messages: "QE-120:
 * Requires input headers.", "QE-120: Expected 1 headers but got %d.", "QE-09: Error
 * getting header manager.", "QE-09: Error flattening header.", "QE-02: Modify string does
 * not have a section.", "QE-02: Modify string does not have a field.", "QE-09: Error
 * parsing header.", "QE-02: Error parsing arguments.", "QE-06: Error editing header.". */
IMGFORGE_API int QEngModHeader(QEngArgv argv, QEngState **state);

/* "pixr": an internal raster or image-ext image to the pixr layout (type 12), or a pixr
 * image back. To pixr, every line gets a frame of "border:i" blank pixels (default 32) on
 * each side, frame-width blank lines come above and below, lines are aligned to "align:i"
 * (at least 4) and their bytes lie in big-endian 32-bit words. Back, the frame is dropped
 * and the image count decides the type (1: internal raster, else image-ext). "scanline:"
 * and "frame:" set the output interleave, "chunksize:i" the preferred chunk in lines (0:
 * the whole image). Depths 1, 2, 4 and 8, scanline or frame interleave, uncompressed.
 * Messages: "QE-120: Requires only one input header.", "QE-04: Unsupported input header
 * type.", "QE-04: Input must be uncompressed in scanline or frame interleave.", "QE-04:
 * pixr takes depths 1, 2, 4 and 8 only.", "QE-04: Image must have 1 to 36 parts.",
 * "QE-04: Line bytes of the input do not hold its pixels", "QE-04: Line of the output is
 * too long", "QE-04: Frame or line too large.", "QE-02: Border must be 0 to 65536.",
 * "QE-02: Chunk size must not be negative.", "QE-02: Alignment must be 0 or a power of
 * two.", "QE-06: Error copying input header.", "QE-02: Error parsing arguments.". */
IMGFORGE_API int QEngPixr(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
