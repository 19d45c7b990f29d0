/* The nselector operation: merges several images of one size pixel by pixel, each pixel's
 * image and mask samples taken from the input that the primary input's segmentation tags
 * select (qeng_tags.h). The output has the primary's layout, header and Omega channels.
 *
 * Arguments:
 *   "input:h"     a null-ended list of at least two header structures, borrowed for the
 *                 life of the state: two-dimensional, scanline-interleaved, uncompressed,
 *                 of equal size and image and mask parts; 8- or 16-bit image and mask
 *                 parts, 8-bit extra parts
 *   "omegatag:s"  the tags that select: "Function.Text" (those pixels take the input after
 *                 the primary, all others the primary), or entries "input: tags" separated
 *                 by commas ("0: Function.Picture, 2: Function.Text"; commas inside
 *                 parentheses belong to the entry), "else" naming the input of the rest
 *                 (the primary when no entry says)
 *   "primary:i"   the input whose tags decide (default 0)
 *   "debug:"      accepted, no effect
 * The tags are the primary's lowest Omega channel in use (which must be one of its extra
 * parts), or its hints dictionary. Every byte value must select an input.
 *
 * Process: each call takes one chunk per input (state->inChunks, lines of the input's own
 * layout) and gives as many output lines as the input with the fewest lines buffered
 * allows; lines that arrive early wait in a smart buffer. The chunk that completes the
 * image carries QENG_CHUNK_LAST.
 *
 * Returns 1; 0 when state is null or the state cannot be made; -1 with one of the
 * messages "QE-02: QEngNSelector:  Error parsing arguments.", "QE-120: QEngNSelector:
 * Requires input headers.", "QE-120: QEngNSelector:  Expected >1 headers but got %d.",
 * "QE-02: QEngNSelector: Primary image selected is greater than number of images given",
 * the "QE-04: QEngNSelector: ..." format messages, "QE-04: QEngNSelector: Omega channel
 * mappings were outside the range of valid images.", "QE-09: QEngNSelector: No valid
 * operations can be found." (no tags, no omegatag, or a tag channel that is not one of the
 * primary's extra parts) and the "QE-06" allocation messages. A process call returns 0
 * with "QE-121: QEngNSelector:  Error getting input chunk." for a chunk shorter than its
 * lines. */
#ifndef QENG_NSELECTOR_H
#define QENG_NSELECTOR_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API int QEngNSelector(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
