/* The data-path operations "nbranch", "nsplit", "devnull", "joinparts" and "bitblt": they
 * copy, cut, drain, join and overlay image streams inside data-flow graphs.
 *
 * Run them by name with QEngCallInitByName (or place them as graph nodes). Common to the
 * init points:
 *   argv   in   "input:h" a null-ended list of header structures, borrowed for the life of
 *               the state; the options listed with each operation
 *   state  out  the new state (set even on failure; free it with QEngCallEnd); output
 *               header structure i is state->outHeaders[i], owned by the state
 * Returns 1; 0 when state is null or memory runs out; -1 with a "QE-" message on the state
 * (the messages are given with each operation; shape set-up messages as qeng_shape.h).
 * "Parts" sections, header fields and line sizes come from image files and are checked
 * before they are used. */
#ifndef QENG_PATHOPS_H
#define QENG_PATHOPS_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "nbranch": one input copied to "copies:i" outputs (1 when absent or below 1), each a
 * copy of the input header with "minimumChunk" one line and "preferredChunk" the input's
 * rounded down to whole lines (32 lines when that is none). Each output takes lines at its
 * own pace. Without "smbuffer:" the input moves with the slowest output: lines some output
 * still needs stay held on the input. With "smbuffer:" it moves with the fastest: lines the
 * slower outputs still need are copied to a smart buffer (qeng_sb.h), which spills to a
 * temporary file past QENG_MEMORY_MAX. Coded (compressed) streams are copied byte by byte.
 * Init messages: "QE-02: Error parsing arguments.", "QE-120: Requires only one input
 * header.", "QE-06: Error allocating output headers.", "QE-06: Error copying input
 * headers.", "QE-06: Error allocating internal buffer.", "QE-06: Error allocating
 * smartbuffer.", "QE-04: Input lines are too long.". A process call fails (0) with "QE-06:
 * Error allocating smartbuffer." when the smart buffer cannot take or give back a line. */
IMGFORGE_API int QEngNBranch(QEngArgv argv, QEngState **state);

/* "nsplit": one uncompressed scanline-interleaved image of 8 or 16 bits per sample cut
 * into one output per crop window: "window:#i" values x y width height in pixels, then
 * "fwindow:#f" windows as fractions of the image (QEngFWinToWin); each window is clipped
 * to the image (QEngCropWin), and one wholly outside is an empty image (0 x 0). Outputs
 * follow the windows in the order given. Without windows there is one output, the whole
 * image. Output headers are copies of the input's with the window's size, rows without
 * alignment bytes ("alignment" 0), "minimumChunk" one output line and "preferredChunk" as
 * many lines as the input's. Outputs take their rows at their own pace; the input moves
 * with the output furthest behind. Every image of the stream is cut alike.
 * Init messages (two spaces after "QEngNSplit:"): "QE-02: QEngNSplit:  Error parsing
 * arguments.", "QE-02: QEngNSplit:  Error with number of window values.", "QE-02:
 * QEngNSplit:  Error with number of fwindow values.", "QE-120: QEngNSplit:  Requires input
 * headers.", "QE-120: QEngNSplit:  Expected 1 headers but got %d.", "QE-04: QEngNSplit:
 * Input must be scanline interleaved.", "QE-04: QEngNSplit:  Input must be uncompressed.",
 * "QE-04: QEngNSplit:  Only 8 and 16 bits per sample are supported.", "QE-04: QEngNSplit:
 * Invalid image size.", "QE-04: QEngNSplit:  Invalid window.", "QE-06: QEngNSplit:  Error
 * creating output headers." (result 0). Process failures are the shape's (qeng_shape.h). */
IMGFORGE_API int QEngNSplit(QEngArgv argv, QEngState **state);

/* "devnull": consumes any number of input streams ("input:h", possibly empty) and produces
 * nothing; buffers a graph lends it go straight back. Init message: "QE-02: Error parsing
 * arguments.". A process call fails (0) with "QE-121: Error finishing input chunk" when an
 * input slot has no record or a lent buffer cannot be given back. */
IMGFORGE_API int QEngDevNull(QEngArgv argv, QEngState **state);

/* "joinparts": images of one size joined into one image whose separations come from the
 * inputs, by each input's "Parts" section ("Image", "Mask", "Omega": the output part
 * numbers 1 to 36 of the input's separations of that kind, in order; "name": the joined
 * image's colour space), or, for an input without one, all its separations as the next
 * image parts. Part numbers of a kind must run 1, 2, ... without gaps. The output's
 * photometry is the colour space "name" gives when its part count matches, and then the
 * "Parts" section of the input supplying image part 1 (less its lists) becomes the
 * output's "Photometry" section; else the default space of the image part count. The
 * output's "Parts" section lists the part numbers of each kind.
 * Init messages: "QE-02: Error parsing arguments.", "QE-120: Requires one or more input
 * headers.", "QE-09: joinparts: Error getting header manager.", "QE-120: Image collision.
 * See documentation." (and Mask, Omega), "QE-120: Part numbers must be 1 to 36.", "QE-120:
 * Part numbers of a kind must not have gaps.", "QE-120: A Parts list names more
 * separations than its input has.", "QE-06: Not all input interleaves are the same.",
 * "QE-06: If pixel interleave, all bit depths must be the same.", "QE-06: Inputs are not
 * all the same size. Pad the images to have the same pixels and scanlines.", "QE-04:
 * Unsupported input layout.", "QE-04: No output separations.", "QE-06: Error copying input
 * headers.", "QE-06: Error during full init.", "QE-04: Error copying photometry
 * information". */
IMGFORGE_API int QEngJoinparts(QEngArgv argv, QEngState **state);

/* "bitblt": the rectangle of the source (input 1) from "offset:ii" (0 0 when absent) of
 * "size:ii" (to the source's edges when absent) copied onto the destination (input 0) at
 * "position:ii", clipped to the destination; the output has the destination's header.
 * Samples of 1, 2, 4 or 8 bits, pixel or separate-plane layouts; "doasm:" moves each plane
 * row's rectangle as one run of bits. "transparent:#i" (one value per separation, the last
 * repeated) or a "BuildMap" source's "Photometry" "transparency" field makes the source
 * pixels of that colour leave the destination; with doasm a 1-bit source ANDs onto the
 * destination. Each image of the streams starts afresh.
 * Init messages: "QE-02: Error parsing arguments.", "QE-04: Position must be given.",
 * "QE-120: Requires two input headers.", "QE-08: Number of separations in each image are
 * not the same.", "QE-08: Image interleaves are not the same.", "QE-08: Bit depths of the
 * images are not the same.", "QE-09: Invalid dimensions/offsets for blitted image.",
 * "QE-10: Cannot do assembly with transparent color with anything other than 1 bit per
 * pixel.", "QE-10: Only 1, 2, 4, 8 bits supported.", "QE-10: Invalid position.", "QE-04:
 * Unsupported image layout.", "QE-06: Error allocating output headers.", "QE-06: Error
 * copying input headers.". */
IMGFORGE_API int QEngBitBLT(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
