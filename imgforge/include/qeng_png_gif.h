/* The PNG and GIF reader and writer operations: readpng, writepng, readgif and writegif.
 *
 * Run them by name (QEngCallInitByName) or through these init points. Each init point:
 *   argv   in   the argument vector; borrowed during the call, except "input:h", whose
 *               header list (exactly one header) must outlive the state
 *   state  out  the new state, stored before anything can fail (free it with QEngCallEnd);
 *               null only when the state cannot be allocated
 * Returns 1 when ready; 0 when state is null or memory runs out; -1 with a "QE-" message on
 * the state (the texts are the operations' own, such as "QE-04: QEngReadPng: Unknown color
 * type."), or with libpng's own message (code 0) when libpng fails during the set-up.
 *
 * readpng ("QEngReadPng"): reads a PNG file from "filename:s", else "fid:i", else "fd:i",
 * else the standard input, in chunks of up to 32 lines, the last one marked last; a libpng
 * error during a process call (a damaged or truncated file) makes it return 0 with libpng's
 * message. Grey (colour type 0) of 1, 2 and 4 bits comes packed, most significant bits
 * first; 8 and 16 bits one sample each; grey with alpha (4) as grey and a mask part; RGB (2)
 * and RGB with alpha (6) as 3 parts and a mask part; 16-bit samples low byte first (header
 * byte order 0); palette files (3) as 8-bit "BuildMap" indices with the palette as the
 * colormap. Photometry: sRGB chunk: "sRGB" (RGB) with "Photometry" "Intent" only; grey:
 * gAMA 1/2.2 "sLum", gAMA 1.0 or none "grayLinear", another gAMA "GenGRAY"; RGB with gAMA or
 * cHRM "GenRGB", else "rgbLinear"; "GenGRAY"/"GenRGB" carry "Gamma" (1 / the file's gamma),
 * "WhitePoint" (x y) and "Primaries" (red, green, blue x y). tRNS goes to "Photometry"
 * "transparency": one grey value, three RGB values, or the palette's alpha values.
 * "window:wi"/"fwindow:wf" crop (not both: "QE-02"); a window that lies wholly outside the
 * image is refused with "QE-02". Interlaced files are read whole during the init.
 *
 * writepng ("QEngWritePng"): writes one pixel-interleaved, uncompressed image (or a window of
 * it) with at most one mask part (of the image's depth) as a PNG file to "filename:s", else "fd:i", else the
 * standard output: "grayLinear", "sLum", "GenGRAY" of 1, 2, 4, 8, 16 bits (a mask: 8 or 16
 * bits, written as grey with alpha), "rgbLinear", "sRGB", "GenRGB" of 8 or 16 bits (with a
 * mask RGB with alpha), "BuildMap"/"Map" 8-bit indices as a palette of 1, 2, 4 or 8 bits by
 * the colormap's size (no mask), or as RGB with "rgb:". sLum writes gAMA 1/2.2, grayLinear
 * gAMA 1.0, sRGB (or an sRGB colormap) the sRGB chunk with "intent:s" ("Perceptual",
 * "Relative", "Saturation", "Absolute", any case; Perceptual when absent), the generic spaces
 * gAMA and cHRM from "Gamma", "WhitePoint", "Primaries"; "transparency" of one grey or three
 * RGB values, or palette alpha values by index, writes tRNS. "interlace:" writes Adam7,
 * "timestamp:" a tIME chunk of the current UTC time. 16-bit samples are taken in the header's
 * byte order (unknown: this machine's). The file is finished when the window's last row has
 * arrived; when the stream stops short of it, the end call returns 0 with a "QE-08" message
 * printed (the file then lacks its end), else 1.
 *
 * readgif ("QEngReadGif"): reads the first image of a GIF87a/GIF89a file from "filename:s",
 * else "fid:i", else "fd:i", else the standard input, in chunks of up to 10 lines (the
 * consumer stops after the header's line count; the last chunk is marked last too). Output:
 * 8-bit "BuildMap" indices with the colour table as an sRGB colormap, or with "rgb:" (unless
 * "mapped:") 8-bit "sRGB" red, green and blue planes; with a transparent colour a 1-bit mask
 * part follows, 0 exactly where the index is the transparent one. Comment and plain-text
 * extensions are printed to the standard error stream unless "nocomment:". A window is
 * cropped to the image. Refused: a trailer or an unknown block before the image ("QE-04",
 * then "QE-09: QEngReadGif: Error converting incoming image.\n"), a minimum code size above 8
 * ("QE-04"). Rows past the end of a truncated or damaged image are index 0, with a warning
 * through QEngError.
 *
 * writegif ("QEngWriteGif"): writes one scanline-interleaved 8-bit "grayLinear" image (through
 * the display-grey table) or "BuildMap" image with an sRGB colormap of at most 256 entries,
 * with an optional 1- or 8-bit mask part, as a one-image GIF to "filename:s", else "fd:i",
 * else the standard output. The window must lie inside the image ("QE-02"). The table has
 * 2^n entries, the least n from 1 to 8 holding the colours and, with a mask, one transparent
 * entry; "comment:#s" files and "string:#s" texts become comment extensions; "interlace:"
 * stores the rows interlaced. The file always gets its trailer; when the stream stopped
 * short of the window's last row, the end call returns 0 with a "QE-08" message printed. */
#ifndef QENG_PNG_GIF_H
#define QENG_PNG_GIF_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API int QEngReadPng(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWritePng(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngReadGif(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteGif(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
