/* The bit-depth conversion operation "convert".
 *
 * Changes the bits per sample of an uncompressed image separation by separation, keeping
 * its size, parts, interleave and colour space. Depths 1 to 16 are packed integer samples
 * (1 to 8 in bytes, 9 to 16 in host-order 16-bit words, first sample in the most
 * significant bits), 32 one float per sample (nominal range 0 to 1), 64 a complex sample
 * of two floats (real, imaginary).
 *
 * Values, with A = 2^a - 1 for the input depth a and B = 2^b - 1 for the output depth b:
 *   integer to integer   floor((v * B + floor(A / 2)) / A), nearest with halves down
 *   integer to float     v / A; to complex (v / A, 0)
 *   float to integer     floor(v * B + 0.5) for b of 8, 10 and 12, else v * B truncated
 *   complex to integer   |v| * B truncated
 *   float to complex     (v, 0); complex to float: |v|
 * Results past an integer target's range are clamped to 0..B; NaN gives 0. Colour-mapped
 * image parts (photometry BuildMap) and omega parts keep their values (packing); a value
 * too wide for the target keeps its low bits. */
#ifndef QENG_CONVERT_H
#define QENG_CONVERT_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The init point of "convert" (run it by name with QEngCallInitByName).
 *   argv   in   "to:#i" target depths, one per separation in order, the last repeating
 *               over further image parts (required, at least one value); "domask:" and
 *               "doomega:" let mask and omega parts follow the last depth too (else they
 *               keep theirs unless a positional value reaches them); "debug:" no effect;
 *               "input:h" a null-ended list of exactly one header structure, borrowed for
 *               the life of the state. With pixel interleave only the first value counts.
 *   state  out  the new state (set even on failure; free it with QEngCallEnd); its output
 *               header structure is state->outHeaders[0]
 * Returns 1; 0 when state is null or the state cannot be made; -1 with a message on the
 * state: "QE-02: Error parsing arguments.", "QE-120: Requires only one input header.",
 * "QE-02: QEngConvert: The '-to' option must be specified." (or needs at least one depth),
 * "QE-04: QEngConvert: Only supports images and pixelstreams." (header types other than
 * 0, 1 and 11), "QE-04: QEngConvert: Input image must be uncompressed.", a QE-04 message
 * for more than 36 parts, no line width or a line shorter than its samples, "QE-09: QEngConvert: Error finding converter
 * for %d-%d bit conversion." (or "... bit packing conversion.") for a pair without a
 * routine, "QE-06: Error copying input header.", or a shape message (qeng_shape.h). */
IMGFORGE_API int QEngConvert(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
