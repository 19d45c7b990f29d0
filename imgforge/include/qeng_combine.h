/* Operations that combine images: "math" joins a primary and a placed secondary sample by
 * sample, by a fixed operator or an equation; "nmerge" paints any number of images on one
 * canvas. Run them by name with QEngCallInitByName; both are on the multiple-input vector
 * line shape (QEBase_MVIMVO), one output each. */
#ifndef QENG_COMBINE_H
#define QENG_COMBINE_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The init point of "math".
 *   argv   in   "input:h" a null-ended list of exactly two header structures, primary then
 *               secondary, borrowed for the life of the state: uncompressed, of type 0 or
 *               11, scanline or pixel interleave, 8, 16 or 32 (float) bits in every
 *               separation, both of one depth.
 *               "operator:s" one of ADD SUB CMP MUL DIV MIN MAX AND NAND OR NOR XOR XNOR
 *               NOP (any case); without it "equation:s" is compiled (the equation
 *               language: numbers, names, + - * /, unary minus, assignment, fabs exp log
 *               sqrt min max pow, return; PRI and SEC are the two samples); with neither
 *               the primary passes through.
 *               "scale:f" (1; -0.5 for CMP), "bias:f" (0; CMP 127, 32767 or 0.5 at 8, 16
 *               and 32 bits), "offset:i" (replaces bias), "alpha:f" and "beta:f" (1) weigh
 *               the operators: ADD c + k(aP + bS), SUB and CMP c + k(aP - bS), MUL
 *               c + k(aP x bS), DIV c + k(aP / (bS)) with a zero S taken as the smallest
 *               normal double, MIN and MAX c + k min/max(aP, bS); the bitwise operators
 *               combine the samples (32-bit samples rounded half away from zero and
 *               saturated to 32-bit integers, a NaN as 0).
 *               "seps:#i" separations to combine, from 1 (clamped to the image
 *               separations; default every image separation).
 *               "x:i"/"fx:f", "y:i"/"fy:f" place the secondary's pin on the primary;
 *               "pinx:i"/"fpinx:f", "piny:i"/"fpiny:f" give the pin in the secondary
 *               (fractions of the sizes, rounded by adding 0.5 and truncating; sums in 64
 *               bits, saturated). "window:wi" or "fwindow:wf" limit the combination to a
 *               region of the primary.
 *   state  out  the new state (set even on failure; free it with QEngCallEnd); the output
 *               header structure, a copy of the primary's, is state->outHeaders[0]
 * 8- and 16-bit results are rounded half away from zero and clamped to the sample range,
 * a NaN giving 0; 32-bit results are stored as floats (beyond the float range as the
 * infinities). Everything outside the placed secondary, the window and the chosen
 * separations is the primary's.
 * Returns 1; 0 when memory runs out; -1 with the message: "QE-02: Error parsing
 * arguments.", "QE-120: Requires two input headers.", "QE-04: Expected an image type",
 * "QE-04: Needs uncompressed image", "QE-04: Image must have a bit depth of 8, 16 or 32
 * bits/sep.", "QE-04: Image must have uniform bit depths.", "QE-04: Image must be
 * scanline or pixel interleaved.", "QE-04: Image lines are shorter than their samples.",
 * "QE-04: The primary and secondary image must have the same bit depths.", "QE-06: Error
 * copying input headers.", "QE-02: Can't specify both window and fwindow.", "QE-02: Bad
 * fwindow given.", "QE-02: Cannot specify both x and fx" (and y and fy, pinx and fpinx,
 * piny and fpiny), "QE-02: Invalid operation given.", "QE-02: The zero beta will cause a
 * divide by zero.", "QE-02: Error parsing equation.", "QE-04: The secondary image has no
 * separation %d to combine.", "QE-06: Error allocating lookup table.". */
IMGFORGE_API int QEngMath(QEngArgv argv, QEngState **state);

/* The init point of "nmerge".
 *   argv   in   "input:h" a null-ended list of header structures, input 0 first, borrowed
 *               for the life of the state: scanline interleaved, uncompressed, of type 0
 *               or 2, with 1, 8 or 16 bits in every image and mask separation (extra
 *               separations are 8-bit); all alike in photometry, interleave, compression,
 *               image separation count and depths (mask and extra counts may differ).
 *               "offset:#i" pairs (column, row) placing inputs 1, 2, ... on the canvas, or
 *               "foffset:#f" pairs of fractions of input 0's size; "pin:#i" pairs (column,
 *               row) of each input's point that lands on its offset, or "fpin:#f"
 *               fractions of its own size; "opacity:#f" of inputs 1, 2, ... (clamped to
 *               0..1, NaN as 0; 1 when absent); "fit:" makes the canvas the bounding box
 *               of every placed input, with a mask separation in the output.
 *   state  out  the new state (set even on failure; free it with QEngCallEnd); the output
 *               header structure is state->outHeaders[0]
 * Inputs are painted in order over a zero canvas; an input's first mask separation gives
 * its cover. With an output mask, blended samples are clamped to full scale.
 * Returns 1; 0 when memory runs out; -1 with the message: "QE-02: Error parsing argument
 * vector", "QE-120: Did not receive input headers", "QE-120: Input header is null",
 * "QE-120: No input headers present", "QE-04: Image is non-QEngine type", "QE-04: Image
 * is not scanline interleaved", "QE-04: Image is not uncompressed", "QE-04: Input images
 * must be 1, 8 or 16 bpp", "QE-04: Input images must have 1, 8 or 16 bpp uniformally
 * across all image and mask separations.", "QE-04: Input images must be identical in
 * photometry and bit depths.", "QE-04: Image lines are shorter than their samples.",
 * "QE-02: Offset count is odd", "QE-02: FOffset count is odd", "QE-02: pin count is odd",
 * "QE-02: pinf count is odd", "QE-06: memory allocation failure" (also for a canvas whose
 * line or height the header's fields cannot hold). */
IMGFORGE_API int QEngNMerge(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
