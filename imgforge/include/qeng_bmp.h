/* The BMP reader and writer operations, readbmp and writebmp.
 *
 * Run them by name (QEngCallInitByName) or through these init points. Each init point:
 *   argv   in   the argument vector; borrowed during the call, except "input:h", whose
 *               header list (exactly one header) must outlive the state
 *   state  out  the new state, stored before anything can fail (free it with QEngCallEnd);
 *               null only when the state cannot be allocated
 * Returns 1 when ready; 0 when state is null or memory runs out; -1 with a "QE-" message on
 * the state (the texts are the operations' own, such as "QE-04: QEngReadBmp: Invalid BMP
 * file.").
 *
 * readbmp ("QEngReadBmp"): reads a Windows (40-byte header) or OS/2 (12- or 64-byte header)
 * bitmap of 1, 4, 8 or 24 bits, uncompressed, RLE8 or RLE4, from "filename:s", else "fd:i",
 * else "fid:i", else the standard input; chunks of at most 6 lines, top row first ("noflip:":
 * the file's bottom-up order), the last one marked last. 24 bits give 8-bit "sRGB"; palette
 * images give "sLum" grey when the palette is the exact grey ramp of the depth, else
 * "BuildMap" indices (8 bits, or packed 1 and 4 bits with "nounpack:") with the palette as an
 * sRGB colormap, or "sRGB" with "rgb:". "window:wi"/"fwindow:wf" crop; "verifyreserved:"
 * refuses non-zero reserved fields; "incore:" reads in file order without seeking (as for a
 * pipe and every run-length coded file); the resolution goes to "Origin" "resolution" in
 * inches. Refused with "QE-04": old 1.x/2.x and other header sizes, depths other than 1, 4,
 * 8, 24, palettes of more than 256 entries, delta codes, runs past a row, a negative
 * (top-down) height and empty images.
 *
 * writebmp ("QEngWriteBmp"): writes one scanline-interleaved, uncompressed image (or a window
 * of it) as a Windows bitmap, or an OS/2 one with "ostwo:", to "filename:s", else "fd:i",
 * else "fid:i", else the standard output: "grayLinear" of 1, 4 or 8 bits with the display-
 * grey palette, "sRGB" of 8 bits a sample as 24-bit pixels, "BuildMap" 8-bit indices with an
 * sRGB colormap of at most 256 entries as 1-, 4- or 8-bit indices by the colormap's size
 * ("rgb:": 24-bit pixels, an index past the colormap black). "compress:" run-length codes 4-
 * and 8-bit rows; "noflip:" writes the rows in the order received. The file is complete when
 * the window's last row has arrived; the end call returns 0 with a "QE-08" message printed
 * when the stream stopped short of it (the rows written stay), else 1. */
#ifndef QENG_BMP_H
#define QENG_BMP_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API int QEngReadBmp(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteBmp(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
