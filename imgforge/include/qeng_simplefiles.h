/* The readers and writers of the simple raster files: readpnm, writepnm, readpcx, readct,
 * writect, readlw, readraw, readbin and writebin.
 *
 * Run them by name (QEngCallInitByName) or through these init points. Each init point:
 *   argv   in   the argument vector; borrowed during the call, except "input:h", whose
 *               header list must outlive the state
 *   state  out  the new state, stored before anything can fail (free it with QEngCallEnd);
 *               null only when the state cannot be allocated
 * Returns 1 when ready; 0 when state is null or memory runs out; -1 with a "QE-" message on
 * the state. A reader's process call returns 1 with a chunk (the last one is marked
 * QENG_CHUNK_LAST), or 0 with a message when the file ends early or is damaged; the rows
 * delivered before stay valid.
 *
 * readpnm ("QEngReadPnm"): reads PBM, PGM and PPM files, text (P1, P2, P3) and binary (P4,
 * P5, P6), from "filename:s", else "fid:i", else "fd:i", else "fp:v" (a C stream), else the
 * standard input, in chunks of up to 8 rows, pixel interleaved. Comments ("#" to the end
 * of the line) may stand anywhere in the header and between text samples. P1, P2, P5: one
 * 8-bit "grayLinear" part (P1: 0 is 255, 1 is 0); P4: one 1-bit "grayLinear" part, the
 * file's bits inverted, the pad bits of each row zero; P3, P6: three 8-bit "rgbLinear"
 * parts. Samples of a maximum m below 255 are scaled to (m / 2 + v x 255) / m. Binary data
 * start after the one whitespace byte that follows the header's last number. Refused at
 * init: "QE-08" when the header ends early, "QE-04" for another type, a width or height
 * that is not a positive number, a maximum outside 1 to 255, or rows of more than 2^31 - 1
 * bytes a chunk. Process: "QE-121: Failed to read incoming chunk" when the data end early,
 * a sample passes the maximum, or a text number has more than 31 digits.
 *
 * writepnm ("QEngWritePNM"): writes one pixel-interleaved, uncompressed image from "input:h"
 * to "io:v" (a ready QEngIO stream, borrowed: not closed), else "filename:s", else the
 * standard output: one "grayLinear" part of 1 bit as PBM (P4, bits inverted; "ascii:" P1),
 * of 8 bits as PGM (P5; P2), three parts of "rgbLinear", "hwRGB", "GenRGB" or "sRGB" of 8
 * bits as PPM (P6; P3). The header is "P<n>\n<width> <height>\n" with " 255" before the
 * line feed for 8 bits; text rows are " %3d" a sample (1 bit: " 0" for a set bit, " 1" for
 * a clear one) and a line feed. Refused at init with "QE-04": not two dimensions, several
 * parts not pixel interleaved, another space, a mask or extra part, depths other than 1
 * and 8, 1 bit for RGB, lines shorter than their pixels. A write that fails: "QE-08", and
 * the process call returns 0. The end call returns 0 with a "QE-08" message printed when
 * fewer rows came than the header announced, else 1.
 *
 * readpcx ("QEngReadPCX"): reads the PCX file "file:s" (version 0, 2, 3 or 5; 1, 2, 4 or 8
 * bits a plane; 1 to 4 planes) in chunks of up to 16 rows, scanline interleaved, 8 bits a
 * sample; "input:h" is accepted and not used. 8-bit planes: one "grayLinear" part, or the
 * first three planes as "rgbLinear" parts (two planes: "MultiPart"); planes of fewer bits
 * are combined into one index a pixel (plane 0 the low bits) delivered as a "grayLinear"
 * part of raw indices. "rgb:" delivers three "rgbLinear" parts looked up in the palette:
 * the 256-colour palette after the data (the byte 12, then 768 bytes) when a decoded value
 * reaches 16, else the header's 16 entries (three 8-bit planes are RGB already). The window
 * ("window:wi", else "fwindow:wf": each value times the image size plus 0.5, cut to the
 * image) must lie in the image ("QE-02: Specified cropping window is out of range.").
 * "hints:" adds "Hints" "fx", "fy", "fwidth", "fheight" (the fractional window, or zeros);
 * "Origin" gets "comment" "This was a PCX file" and "pcxVersion", "encoding", "hres",
 * "vres", "reserved", "num_planes", "color_or_gray". The image is decoded at init into a
 * temporary file (QEngMktemp's folder) that is unlinked as soon as it is open. Refused at
 * init: "QE-05" when the file cannot be opened, "QE-04" for another manufacturer, version,
 * an empty image, planes outside 1 to 4, another depth, planes of fewer bits that pass 8
 * bits together, or bytes per line that cannot hold a row; "QE-08" when the header or the
 * data end early. */
#ifndef QENG_SIMPLEFILES_H
#define QENG_SIMPLEFILES_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API int QEngReadPnm(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWritePNM(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngReadPCX(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngReadct(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWritect(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngReadlw(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
