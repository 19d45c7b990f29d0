/* The TIFF and JPEG file writer operations and the writer front ends.
 *
 * Run them by name (QEngCallInitByName) or through these init points. Each init point:
 *   argv   in   the argument vector; borrowed during the call, except "input:h", whose
 *               header list (exactly one header) must outlive the state
 *   state  out  the new state, stored before anything can fail (free it with QEngCallEnd);
 *               null only when the state cannot be allocated
 * Returns 1 when ready; 0 when state is null or memory runs out; -1 with a "QE-" message on
 * the state (the texts are the operations' own, such as "QE-120: QEngWriteTifOp:  Expected
 * 1 headers but got %d.").
 *
 * writetifop ("QEngWriteTifOp"): writes one TIFF directory (a new file, or with "append:" a
 * further directory) to "filename:s", else "fd:i" (duplicated, the caller's stays open),
 * else the standard output. Grey, RGB, YCbCr, CMYK, CIELab (a* and b* stored signed) and
 * mapped images of 1 to 8 or 16 bits, pixel- or scanline-interleaved (separate planes),
 * with "window:wi"/"fwindow:wf"; strips ("rowps:i") or tiles ("tiled:", "tilewidth:i",
 * "tilelength:i"); CCITT ("ccitt:i" 3 or 4, "twod:", "fill:"), "lzw:" with "predictor:i",
 * "adobedeflate:"/"deflate:" with "zipquality:i", "packbits:", "jpeg:" with "quality:i",
 * "visual:i" (visual-model tables), "smoothing:i", "sample:ii", "rawcolor:"; "loadicc:s",
 * "noicc:", "miniswhite:", "fillorder:s", "endian:s", "resolution:ff" (an explicit one wins
 * over the header's), "inch:", "cm:", "asciitags:#s", "subfiletype:ii" (type, directory
 * index), "pagenum:i", "orientation:i", "warnings:", "unsupportedtt:", "debug:". A
 * pre-compressed JPEG or Deflate stream goes into strip 0 as it comes. Each process call
 * takes input chunk 0; the directory is flushed when the window's last line arrives. A
 * process call fails (0) with a "QE-08" message when libtiff cannot write a strip, tile or
 * the directory, or when the chunk marked last leaves the window short; the end call then
 * returns 0 (the file is incomplete), else 1.
 *
 * writejpgop ("QEngWriteJpgOp"): writes an 8-bit grey, RGB, YCbCr (also scanline-
 * interleaved), CMYK, faxlab or MultiPart image as a JPEG file ("filename:s", "fd:i", else
 * the standard output; "passjpg:" copies every byte to the standard output too), or puts a
 * fresh file header in front of a pre-compressed JPEG stream. Options: "window:wi",
 * "fwindow:wf", "dct:s", "quality:i", "baseline:", "smoothing:i", "optimize:",
 * "restartR:i", "restartB:i", "sample:#i", "visual:i", "loadQ:#s" (at most two table
 * files), "saveQ:s", "resolution:ff", "inch:", "cm:", "noappmarker:", "comment:s",
 * "exif:s", "loadicc:s", "noicc:", "rawcolor:", "debug:". A header "Photometry"
 * "iccprofile" text names a profile file, embedded only when it is an ICC profile. The
 * stream ends with the window's last line; a chunk marked last that leaves it short, or a
 * failed write, fails the process call (0) and the end call returns 0.
 *
 * writejpg ("QEngWriteJpg"), writetif ("QEngWriteTif"), writejp2 ("QEngWriteJp2"): composite
 * front ends. Each decides whether the image's colour space suits its format ("allvalid:",
 * "rawcolor:", "loadicc:s"/"iccprofile:s", "fallback:#s" entries "Keyword:target",
 * QE_COLORPREFS_TO<KEYWORD>), converts through "cspace" (writetif: relabels a bilevel image
 * through "modheader", widens other depths through "convert" first) or names a profile to
 * embed, then runs writejpgop, writetifop or writejp2op in a graph ("qflow:v",
 * "qflow_engine:v", or one of its own). writejp2op is not part of the engine: without an
 * operation library that registers it, writejp2 fails at init.
 *
 * writeimage ("QEngWriteImage"): runs the writer that the file-format table names for the
 * extension of "filename:s" (or for "format:s"; no extension means "int"), passing
 * "window:wi", "fwindow:wf" and "debug:"; with "sequence:s" writes each image of a stream of
 * "info" or "image-ext" headers to "<folder>/<name><n>.<extension>", n from 0. */
#ifndef QENG_WRITERS_H
#define QENG_WRITERS_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API int QEngWriteTifOp(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteJpgOp(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteJpg(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteTif(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteJp2(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteImage(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
