/* Init points of the formatting flow operations. Run them by name (QEngCallInitByName,
 * qeng_state.h) or through these points. Each makes its state before anything can fail
 * (free it with QEngCallEnd whenever it is set) and returns 1 when ready, 0 when the state
 * could not be made, -1 with a "QE-" message on the state. */
#ifndef QENG_FLOWOPS_H
#define QENG_FLOWOPS_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "autoformat": makes its inputs acceptable to another operation by inserting formatting
 * operations (interleave, cspace, maps, channel, paper, convert, pad) in front of each
 * input that needs them; input j comes out as output j. The decision is taken here, from
 * the headers alone.
 *   argv  "input:h"        the input headers (null-ended), borrowed; at least one
 *         "qengine:s"      the operation to format for (its descriptor's format lines,
 *                          else the default its colour spaces, depths and interleaves give)
 *         "dotfile:s"      a descriptor file to read instead
 *         "formats:#s"     format lines given directly
 *         "args:#s"        argument names the operation will get (cut at ":")
 *         "primary:i"      the input whose colour, interleave and padding set the targets
 *                          (0 to inputs - 1; default 0)
 *         "target:s"       "photometry(<name>) image(<depths>)": minimum targets
 *         "levels:#s"      pairs (levels value, colour name) for conversions into a map;
 *                          an unpaired last entry is the default
 *         "required:v"     int*: receives 1 when any operation was inserted, else 0
 *         "debug:"         one debug line ("Insert: ...") per inserted operation
 *         "qflow:v", "qflow_engine:v"  an enclosing graph and this operation's node in
 *                          it: the nodes go there and the state only stands for them
 *   Without qengine, dotfile and formats every input passes straight through.
 * Messages: "QE-02: Error parsing arguments.", "QE-04: QEngAutoFormat: No input images
 * were given", "QE-02: QEngAutoFormat: Primary input %d is not one of the %zu inputs.",
 * "QE-04: QEngAutoFormat: Input %zu has more than 36 parts.", "QE-06: QEngAutoFormat:
 * Error allocating format buffer" (an empty formats list), "QE-02: QEngAutoFormat: Error
 * parsing format line", "QE-06: QEngAutoFormat: Error allocating function description.",
 * "QE-10: QEngAutoFormat: Error in reading description of %s.", "QE-05: QEngAutoFormat:
 * Error opening given dot file", "QE-10: QEngAutoFormat: Error in reading description
 * from %s", "QE-02: autoformat: Malformed target list.", "QE-04: QEngAutoFormat:
 * More than 36 target depths.", "QE-04: QEngAutoformat: No target colorspace found",
 * "QE-04: QEngAutoFormat: More than 36 parts after colour conversion", "QE-04:
 * QEngAutoFormat: More than 36 part positions", "QE-06: QEngAutoformat: Error allocating
 * temp bit buffer" (no part positions at all), "QE-04: QEngAutoformat: No target bit
 * depths found", "QE-04: QEngAutoformat: No target interleave found", "QE-04:
 * QEngAutoFormat: Unsupported target interleave", "QE-04: QEngAutoformat: No target
 * padding found", "QE-09: Error creating QFlow.", "QE-10: Error adding <Operation>",
 * "QE-09: Error adding output link", and those of QEBase_COMPOSITE. Every refusal comes
 * before any node is added. */
IMGFORGE_API int QEngAutoFormat(QEngArgv argv, QEngState **state);

/* "cmdexec": starts the command text under "/bin/sh -c" as a detached process (its own
 * session; never the caller's child, so nothing is left to reap), its standard output and
 * error on /dev/null, and with "stdin:" writes the one input image into its standard input
 * in the internal image format through an inner writeint: the header at init, each chunk
 * handed to the process point, and end of input when the state ends. A command that stops
 * reading makes the next write fail (EPIPE) without raising SIGPIPE in the caller. No
 * outputs.
 *   argv  "command:s"  the command text, run as it stands
 *         "stdin:"     pipe the input image into the command
 *         "stdout:"    refused (reading the command's output is not supported)
 *         "input:h"    none without "stdin:", exactly one with it; borrowed
 * Messages: "QE-02: Error parsing arguments.", "QE-120: Stdin not given, requires no input
 * headers.", "QE-120: Stdin given, requires only one input header.", "QE-02: No command
 * given.", "QE-02: Stdout given, currently not supported." (before anything starts),
 * "QE-09: Error making pipes.", "QE-09: Error executing command.", writeint's message or
 * "QE-09: Undefined writeint error.", "QE-06: Error creating input chunks.". Process:
 * "QE-121: Error getting input chunk.", "QE-121: Error getting input chunk flags.",
 * "QE-121: Error setting input chunk.", "QE-121: Error setting input chunk flags." (code
 * 0), writeint's message with its result as the code, followed by "QE-09: The command
 * closed its input (broken pipe)." when that was the cause. */
IMGFORGE_API int QEngCmdExec(QEngArgv argv, QEngState **state);

/* "display": shows the one input image with a viewer program through cmdexec; on return
 * *state is cmdexec's state (also when cmdexec's init failed) and the result is cmdexec's.
 *   argv  "command:s"   the viewer command; else "vizidu" ("advanced:") or "zezivedor"
 *                       found along PATH (absolute folders), else the bare name "daz" or
 *                       "diruro"
 *         "advanced:"   appends " -buffer"
 *         "title:s"     appends " -title " and the title as one shell word
 *         "geometry:s"  appends " -geometry " and the geometry as one shell word
 *         "input:h"     the input header, borrowed
 * Messages: "QE-02: Error parsing arguments.", "QE-09: Error calling cmdexec QEngine."
 * (cmdexec made no state; the display state is kept), then those of cmdexec. */
IMGFORGE_API int QEngDisplay(QEngArgv argv, QEngState **state);

/* "dformat": converts one image into a display layout by chaining inner operations found
 * by name (autoformat, cspace, levels, pixel, endian, channel, interleave), each set up on
 * the output header of the one before; every chunk passes through them in turn. Output
 * chunks are borrowed from the last inner operation until the next process call.
 *   argv  "input:h"   exactly one input header, borrowed
 *         "format:s"  BITMAP, GRAY, HICOLOR15L, HICOLOR16L, HICOLOR15B, HICOLOR16B, RGB,
 *                     BGR, RGBA, ARGB, ABGR, BGRA or DIB (any case); without it the image
 *                     passes through unchanged. The output header names the layout in
 *                     "DFormat" "name" (HICOLOR15 and HICOLOR16 for both byte orders) and,
 *                     but for DIB, has photometry MultiPart.
 *         "gamma:f"   the colour conversion's output gamma
 *         "align:i"   line alignment of the result (DIB: 4 unless given)
 *         "debug:"    accepted
 * Messages: "QE-02: Error parsing arguments.", "QE-04: Can only process one input image.",
 * "QE-02: Invalid target format.", "QE-10: <Operation> required but not found" (AutoFormat,
 * CSpace, Levels, Pixel, Endian, Channel, Interleave), "QE-10: Error invoking
 * <Operation>", "QEngDFormat-<the inner operation's message>", "QE-06: Error duping output
 * header.". Process: "QE-121: Error getting input chunk.", "QEngDFormat-<message>" with
 * the inner result as the code. */
IMGFORGE_API int QEngDFormat(QEngArgv argv, QEngState **state);

/* "qlz": codes each image with the row-differential codec (qeng_rowdiff.h), pushing a
 * compression entry of code 9 on the header's stack, or with "decode:" pops that entry
 * and decodes back into raster lines. Input chunks may end anywhere; an output chunk too
 * small for a row waits for the next.
 *   argv  "input:h"  exactly one input header, borrowed
 *         "decode:"  decode instead of encode
 * Messages: "QE-02: Error parsing arguments.", "QE-120: Requires only one input header.",
 * "QE-04: Error loading compression information from header.", "QE-04: Input lines hold
 * no bytes.", "QE-06: Error copying input header.", "QE-04: Error removing compression
 * information.", "QE-04: Input is not compressed with QLZ.", "QE-04: Input must not be
 * compressed to use with QLZ.", "QE-06: Error adding compression information.", "QE-06:
 * Error saving compression information to header.", "QE-04: Output lines hold no bytes or
 * too many.", "QE-09: Error creating compression handler."; while processing "QE-09:
 * Error during compression." or "QE-09: Error during decompression.". */
IMGFORGE_API int QEngQLZModule(QEngArgv argv, QEngState **state);

/* "qerun": runs a chain of operations given as a command line, like a shell pipeline.
 * Stages are separated by ":" words; each is an operation name and its options ("-" and an
 * argument name, then values), plus the runner's own: "-infile" names... (read after the
 * images from upstream), "-outfile" names... (written after the outputs passed on),
 * "-chunklines" min [max] (lines per chunk read from files; min < max draws a count in
 * [min, max - 1] per chunk), "-noauto" (no automatic formatting in front of the stage),
 * "-help" (print the stage's usage). A stage takes the outputs of the one before it (the
 * first stage: the runner's inputs), then standard input when it is the last missing input
 * of a fixed count or the only one, then its files. No threads, no graph: every process
 * call makes one pass, each stage taking one chunk per input.
 *   argv  "command:s"        the whole command line (references "${NAME}" expanded; blanks
 *                            separate words; quoted parts keep their blanks)
 *         "argv:iv"          a count and a program's words instead; the first word is the
 *                            program (cut at "/" and "\"); when it is not progname, a
 *                            name that begins with progname's text before "run" runs the
 *                            operation after that prefix ("qescale" under "qerun" runs
 *                            "scale")
 *         "progname:s"       the runner's name (default "qeRun(QEngine)")
 *         "stdinAvailable:"  standard input may carry one image (a regular file or a pipe)
 *         "stdoutAvailable:" standard output may take one image
 *         "input:h"          the runner's input headers, null-ended, borrowed (copied)
 * Outputs are those of the last stage that go neither to files nor standard output; their
 * headers and chunks are borrowed from that stage. Without outputs of its own and with
 * every input chunk last (or no inputs), one process call runs the chain to its end.
 * Process: 1, 2 once the chain has finished (empty last chunks), -1 with a message.
 * Init messages: "QE-02: QERun:  Error parsing arguments.", "QE-02: QERun:  Can't take both
 * command and argv.", "QE-10: \n\tQEngRun: can't figure out what QEngine to run.\n",
 * "QE-05: Error in reading description of %s.\n", an empty message after printing help,
 * "Printed usage for single ipo\n", "QE-09: %s: Illegal values for chunkLines\n", "QE-04:
 * %s: Not enough input images.  Needs %d\n", "QE-05: Error opening %s\n", "QE-08: Failed
 * to read header from <%s>\n", "QE-09: Error invoking autoformat in <%s>\n", "QE-10: Error
 * retrieving init function <%s>\n", "QE-09: Error invoking init function <%s> = %s",
 * "QE-06: QERun does not support delayed headers\n", "QE-05: %s: Error opening %s\n",
 * "QE-09: Can't get default header manager\n" (also for an output of a kind other than 0
 * and 12 with no input at its place), "QE-09: Can't get pixr header manager\n", "QE-120:
 * %s: Error writing <%s> header\n". Process messages name the image as "1st", "2nd",
 * "3rd", "4th", ... ("QE-09: %s: Can't get lines for %d%s image\n", "... Extra lines for
 * ...", "... Can't emit lines for ...", "%s (Error in Processing): %s\n", "QE-09: %s: The
 * chain has stopped moving before its images were complete.\n"). End: "%s: %s\n" with a
 * stage's closing message (the end then returns -1; call it again to free the state). */
IMGFORGE_API int QERun(QEngArgv argv, QEngState **state);

/* "pex": turns a command line of operations into a data-flow graph and runs it as a
 * composite (or, with "qflow:v" and "qflow_engine:v", adds the nodes to that graph under
 * that node). Stages are separated by ":" words, which link a stage's output 0 to the next
 * stage's input 0. A stage is an operation name, the values of its first argument when
 * the next words are no option, then options: a word of two or more characters that
 * starts with "-" and a non-digit ("-5" and "-" are values), matched by prefix without
 * regard to case against the operation's argument names, "noauto", "infile" and
 * "outfile" (an exact name wins). "-infile" names... add readimage nodes feeding the
 * inputs after the one from the stage before; "-outfile" names... add writeimage nodes on
 * the outputs after the one piped on; "-noauto" switches the stage's automatic formatting
 * off; any other option becomes a node parameter of its values joined by spaces (a value
 * holding a blank quoted).
 *   argv  "command:s"  the command line, split at blanks, tabs and line ends
 *         "args:#s"    its words instead
 *         "noauto:"    no automatic formatting for any stage
 *         "stdinAvailable:", "stdoutAvailable:"  accepted, no effect
 *         "input:h"    input headers, taken and passed to a devnull node: no stage reads
 *                      the operation's own inputs
 * Messages: "QE-02: Error parsing arguments.", "QE-09: Error creating QFlow.", "QE-06:
 * Error allocating QEngine function description.", "QE-10: Error retrieving QEngine
 * function description<%s>.", "Ambiguous argument <%s> matches <%s> and <%s>.\n",
 * "Argument not found <%s>.", "QE-06: Error allocating block.", "QE-09: Adding QEngine to
 * pipeline<%s>.", "QE-09: Error adding ReadImage QEngine to pipeline<%s>." (and "... link
 * ..."), the same for WriteImage, and those of QEBase_COMPOSITE; values with no argument
 * to take them fail without a message. The end gives the graph's message and returns -1
 * once (call it again to free the state). */
IMGFORGE_API int QEngPex(QEngArgv argv, QEngState **state);

/* "info": writes a readable account of its one input: "dump" for an info header (kind
 * 10), "header" for any other, run as the one node of a composite graph (or added under
 * "qflow_engine:v" in the graph "qflow:v").
 *   argv  "input:h"     exactly one header
 *         "filename:s", "fd:i", "fid:i"  the destination, handed on as the inner node's
 *                       "filename" (a quoted one-element list), "fd" and "fid"; none: the
 *                       inner operation's default
 * Messages: "QE-02: Error parsing arguments.", "QE-04: Must have one and only one input."
 * (before any graph is made), "QE-09: Error creating QFlow.", "QE-10: Error adding Dump",
 * "QE-10: Error adding Header", and those of QEBase_COMPOSITE. The end gives the graph's
 * message and returns -1 once. */
IMGFORGE_API int QEngInfo(QEngArgv argv, QEngState **state);

/* "tiled": converts between line-by-line images and the tiled layout: tiles of tw x th
 * pixels stored one after another, band by band and left to right, as an image tw wide and
 * th x nx x ny high whose "Raster" "tiles" holds nx ny and "Origin" "imagePixels" and
 * "imageScanlines" the untiled size. An input whose "Raster" "tiles" holds exactly two
 * integers is untiled, any other is tiled. Tiles at the right and bottom edges are filled
 * with zero bits; pixels move bit-exactly at any depth, pixel or scanline interleaved.
 * Output chunks are borrowed until the next process call; each gives out the bands that
 * input completed (an empty chunk when none), the last one what remains.
 *   argv  "input:h"  the input header (the first of the list), borrowed
 *         "size:ii"  tiling: the tile width and height (default 256 x 256); untiling: the
 *                    output size, clipped to the tiled area; both at least 1
 *   Untiling without "size" takes the "Origin" size, clipped to the tiled area, else the
 *   whole tiled area.
 * Messages: "QE-02: QEngTiled: Error parsing the argument vector", "QE-120: QEngTiled:
 * Requires input headers", "QE-04: QEngTiled: Expected either an image" (not an
 * uncompressed internal raster), "QE-04: Expected scanline or pixel interleaved image",
 * "QE-02: QEngTiled: Tile size must be at least 1 x 1", "QE-04: QEngTiled: Tiles %d x %d
 * do not divide %u tile lines", "QE-04: QEngTiled: Output of ... pixels is too large",
 * "QE-04: QEngTiled: Part %u lines of %u bytes cannot hold %llu pixels", "QE-04:
 * QEngTiled: Bands of %llu bytes are too large", "QE-06: QEngTiled: Error creating output
 * headers.". Process (code 0): "QE-121: QEngTiled: Error getting input chunk" (a chunk
 * shorter than its lines), "QE-06: QEngTiled: Error allocating memory.", "QE-121:
 * QEngTiled: Image ended after %llu of %llu input lines", "QE-121: QEngTiled: Error
 * setting output chunk". */
IMGFORGE_API int QEngTiled(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
