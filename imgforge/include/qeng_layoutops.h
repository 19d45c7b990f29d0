/* Init points of the layout operations: interleave, pixel, endian and pad.
 *
 * Callers reach these operations by name (QEngCallInitByName, qeng_state.h) with an
 * argument vector (qeng_argv.h); the init points are exported so that a descriptor may
 * bind them. Each takes the vector (in, the caller's; not kept) and the address for the
 * new state (out: the state, or null when it could not be made). Every one binds
 * "input:h": a null-ended list of input header structures (borrowed; they must outlive the
 * state). Results: 1 the state is ready; -1 a set-up failure, whose message is on the
 * state (free it with QEngCallEnd in every case a state was made); 0 when the state could
 * not be made or state is null. */
#ifndef QENG_LAYOUTOPS_H
#define QENG_LAYOUTOPS_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "interleave": scanline to pixel interleave ("pixel:") or back ("scanline:", the
 * default), line by line; identity for one part or an input already so laid out. Depths
 * 1 to 16, 32 and 64; all parts of one depth for pixel interleave. Messages: "QE-120:
 * Requires only one input header.", "QE-02: Can not specify both scanline and pixel
 * interleave", "QE-04: Image is non-QEngine type", "QE-04: Image is not uncompressed",
 * "QE-04: Image is not in scanline or pixel interleave format", "QE-04: There are no parts
 * to interleave.", "QE-04: Too many parts to interleave (at most 36).", "QE-04: Bad bits
 * per pixel", "QE-04: Bit depths not homogeneous ...", "QE-04: Cannot handle this bit
 * depth" (or with a full stop, to scanline), "QE-04: Line bytes of the input do not hold
 * its pixels", "QE-06: Error copying input header.", "QE-02: Error parsing arguments.". */
IMGFORGE_API int QEngInterleaveImage(QEngArgv argv, QEngState **state);

/* "QEngPixel": "unit:i" (8, 16 or 32) and "encoding:#i" pairs (position, bits): for part
 * i the top bits of its 8-bit sample go to that bit position of the unit, stored as a
 * byte, a host-order 16-bit or 32-bit word per pixel. Set-up messages: "QE-04: Requires
 * input headers", "QE-04: Expected two-dimensional image", "QE-02: Requires pixel unit
 * size", "QE-02: Pixel unit size must be 8, 16 or 32", "QE-02: Requires pixel encoding",
 * "QE-02: More encodings then parts given", "QE-02: Pixel encoding position or bits out of
 * range", "QE-04: Requires 8-bit parts whose lines hold the pixels", "QE-02: Error parsing
 * the argument vector". A process call fails (0, code 0) with "QE-121: Error setting input
 * chunk" for a chunk whose bytes do not hold its lines, or "QE-06: Error allocating output
 * buffer(%d)". Output chunk 0 is valid until the next process or end call. */
IMGFORGE_API int QEngPixel(QEngArgv argv, QEngState **state);

/* "QEngEndian": swaps 9- to 16-bit samples by 16-bit units and deeper ones by 32-bit
 * units into the order of "endian:s" ("type1" or a prefix of "big-endian": 1; "type2" or
 * a prefix of "little-endian": 0; ASCII case ignored; default 0, the machine's). Swaps
 * when the input order is unknown and "force:" is given, or differs from the target and
 * "force:" is not given; otherwise chunks pass through (output chunk 0 then points at the
 * input's data). The output header's byteOrder is the target. Messages: "QE-04: Requires
 * input headers", "QE-04: Expected two-dimensional image", "QE-02: Invalid endian type
 * given", "QE-02: Error parsing the argument vector", "QE-06: Error copying input
 * header."; process: "QE-121: Error setting input chunk ..." and "QE-06: Error allocating
 * output buffer(...)" with code 0 and result 0. */
IMGFORGE_API int QEngEndian(QEngArgv argv, QEngState **state);

/* "pad": "bytes:i" (or "bits:i") pads each separation's line to a multiple of that many
 * bytes; with "pixel:", "zero:", "one:" or "replicate:" whole pixels are added instead,
 * filled with 0 bits, 1 bits (1.0 for 32- and 64-bit samples) or copies of the last pixel;
 * "align:i" re-lays lines at that alignment, "strip:" at none. Types 0, 10 and 11,
 * uncompressed. Messages: "QE-120: Requires only one input header.", "QE-04: Expected an
 * image or info type.", "QE-04: Input image must be uncompressed.", "QE-02: Pad bytes must
 * be at least 1.", "QE-02: Alignment must be 0 or a power of two.", "QE-04: Image must have
 * 1 to 36 parts.", "QE-04: Line bytes of the input do not hold its pixels", "QE-04: Line of
 * the output is too long", "QE-06: Error copying input header.", "QE-02: Error parsing
 * arguments.". */
IMGFORGE_API int QEngPad(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
