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
 * of 8-bit planes reaches 16 or combined planes make 8-bit indices, else the header's 16
 * entries (three 8-bit planes are RGB already). The window
 * ("window:wi", else "fwindow:wf": each value times the image size plus 0.5, cut to the
 * image) must lie in the image ("QE-02: Specified cropping window is out of range.").
 * "hints:" adds "Hints" "fx", "fy", "fwidth", "fheight" (the fractional window, or zeros);
 * "Origin" gets "comment" "This was a PCX file" and "pcxVersion", "encoding", "hres",
 * "vres", "reserved", "num_planes", "color_or_gray". The image is decoded at init into a
 * temporary file (QEngMktemp's folder) that is unlinked as soon as it is open. Refused at
 * init: "QE-05" when the file cannot be opened, "QE-04" for another manufacturer, version,
 * an empty image, planes outside 1 to 4, another depth, planes of fewer bits that pass 8
 * bits together, or bytes per line that cannot hold a row; "QE-08" when the header or the
 * data end early.
 *
 * readct ("QEngReadct"): reads a Scitex CT file from "filename:s", else "fid:i", else
 * "fd:i", else "fp:v", else the standard input: with "CT" at byte 80 the parameter block
 * is at byte 1024 and the data at 2048; a file without it (and without "BM", "LW", "PG",
 * "TX" there, refused with "QE-04: File is not CT format") is the older layout, its first
 * 256 bytes the parameter block. Delivers 8-bit scanline-interleaved parts, one a
 * separation ("grayLinear" for 1, "GenRGB" for 3, "cmykLinear" for 4, else "MultiPart"),
 * the stored bytes complemented (as stored with "noinvert:"), the pad byte of odd widths
 * dropped, "linesin:i" lines a chunk (10; at least 1, at most the height). A scan
 * direction other than 0 to 3 is reported through QEngError and read as the others.
 * Refused at init with "QE-04": units other than 0 and 1, separations outside 1 to 16, a
 * height or width in pixels that is not 1 or more up to 2^31 - 1 (or whose chunk passes
 * 2^31 - 1 bytes); "QE-08" when the blocks are cut. Process: "QE-121" when the data end.
 *
 * writect ("QEngWritect"): writes one uncompressed image of 1 to 16 8-bit parts (several:
 * scanline interleaved) from "input:h" to "filename:s", else the standard output, as a
 * CT file: the name (cut to 80 characters, blank-padded), "CT", the parameter block (units
 * "units:s": "mm" 0, else inch 1; the part count; the separation mask; the height and
 * width in units as "+.dddddddddE+dd" from "aresolution:ff" (height, width) or
 * "resolution:f", 300 by default or for values of 0 or less; the height and width in
 * pixels as "%+012d"), then each part row padded to an even length and complemented
 * (stored as given with "noinvert:"). Refused at init with "QE-04": not two dimensions,
 * other part counts or depths, pixel interleave, compression, lines shorter than their
 * pixels. A failed write: "QE-08" (init -1, process 0). The end returns 0 with a "QE-08"
 * message printed when fewer lines came than announced.
 *
 * readlw ("QEngReadlw"): reads a Scitex LW file named by "filename:s", else read from the
 * C stream "fp:v" (one is required, "QE-02"): 1 or 4 separations ("grayLinear" or
 * "cmykLinear"), the colour table at byte 2048 (18-byte records: index, a byte, one value
 * a separation), then (index, run) pairs with (0, 0) marking each line's start and end.
 * Delivers "linesin:i" lines a chunk (1), scanline interleaved: each separation's row
 * complemented ("noinvert:": as stored) and, when a colour holds 224 in every separation
 * (unless "nomask:"), a mask part: 0 where such a colour runs (the separations keep what
 * lay there), 255 where another does; pixels no run reaches are 0. Refused at init with
 * "QE-04": separations other than 1 and 4, a height ("Invalid height (%d) = <field
 * text>") or width that is not 1 or more, colours outside 1 to 127, a colour record cut
 * short or of index 0; "QE-08" when the blocks are cut. Process returns 0 with "QE-04:
 * QEngReadlw:  Premature end of file", or "QE-09" for an index 0 with a run or a run of 0.
 *
 * readraw ("QEngReadRaw"): reads uncoded lines from "filename:s", else "fid:i", else the
 * standard input, after "skipbytes:i" bytes (0 or more). With "mod:" an internal image
 * header at the front gives the layout, and every argument given overrides it; without,
 * "pixels:i" and "scanlines:i" (1 or more) are required and the defaults are: image parts
 * "imageparts:i", else those of "colorspace:s", else 3; photometry "colorspace:s", else
 * "grayLinear", "rgbLinear", "cmykLinear" for 1, 3, 4 parts; "maskparts:i", "omegaparts:i"
 * 0; scanline interleave ("interleave:s" beginning with p or P: pixel); "bits:#i" (last
 * repeating) 8; "bytes:#i" (pixel interleave: the first; scanline: one a part, the last
 * repeating), else what the pixels need. Chunks of "linesin:i" lines (1), or of each of
 * "chunksizes:#i" in turn, the last repeating (not both). Refused at init with "QE-02":
 * missing sizes, chunk sizes or "linesin:i" below 1, a negative skip, bytes per line below
 * what the pixels need, parts outside 1 to 36; "QE-04" for another interleave or no
 * header with "mod:". Process: "QE-04: Expected more input than was received".
 *
 * readbin ("QEngReadBin"): reads "read:s": a binary file (records of a 16-bit little-endian
 * length L, 1 or more, and L bytes; lines = file size / (L + 2)) as one 8-bit "grayLinear"
 * part, or a directory holding the first complete set of "r.bin", "g.bin", "b.bin"
 * ("rgbLinear"), "c.bin", "m.bin", "y.bin", "k.bin" ("cmykLinear") or "k.bin"
 * ("grayLinear"), every file of the same L, as scanline-interleaved parts, 10 lines a
 * chunk. Refused at init: "QE-05" for a missing path or set, "QE-04" for an L of 0,
 * unequal L or no whole record. Process: "QE-04: Expected more input than was received".
 *
 * writebin ("QEngWriteBin"): writes one scanline-interleaved, uncompressed image of 8-bit
 * image parts, at most 65535 pixels wide, from "input:h" as records of L = the width: with
 * "sep:i" n (1 to the part count) part n to the file "write:s"; one part to that file;
 * else one file a part in the directory "write:s" (made when missing): "r.bin", "g.bin",
 * "b.bin" for 3 "rgbLinear" parts, "c.bin", "m.bin", "y.bin", "k.bin" for 4 "cmykLinear".
 * Refused at init with "QE-04" (texts "QE-04: QEngWriteBin: ...") for what it cannot write,
 * "QE-02" for a separation outside the parts, "QE-05" when a file or the directory cannot
 * be made. A failed write: "QE-08", process 0. The end returns 0 with a "QE-08" message
 * printed when fewer lines came than announced. */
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
IMGFORGE_API int QEngReadRaw(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngReadBin(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteBin(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
