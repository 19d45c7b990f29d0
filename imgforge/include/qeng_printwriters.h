/* The print writers: writeps (PostScript and Encapsulated PostScript) and writepcl (PCL
 * raster jobs).
 *
 * Run them by name (QEngCallInitByName) or through these init points. Each init point:
 *   argv   in   the argument vector; borrowed during the call, except "input:h", whose
 *               header list (exactly one header) must outlive the state
 *   state  out  the new state, stored before anything can fail (free it with QEngCallEnd);
 *               null only when the state cannot be allocated
 * Returns 1 when ready; 0 when state is null or memory runs out ("QE-06"); -1 with a "QE-"
 * message on the state. A process call takes the chunk's scanlines and returns 1, or 0
 * with a message ("QE-08" for a write that fails, "QE-121" for a chunk shorter than its
 * lines). The end call frees the state; it returns 0, with a "QE-08" message on the
 * standard error stream, when the image ended short of its scanlines (the document or job
 * is then left without its end) or the output could not be closed.
 *
 * writeps ("QEngWritePs"): one page that prints the image, to "filename:s", else "fd:i",
 * else "io:v" (borrowed), else the standard output. Language level "level:i" (default 2;
 * raised by the encoding, a mask or CIE-based colour), data "encode:s" "hex", "85", "lzw",
 * "flate", "pack", "g3"/"g4" (binary) or "jpeg" (the "jpeg" operation, "quality:i"; no
 * window, mask, CMY or mapped image), placed by "fit:ff", "size:ff", "asize:ff",
 * "scale:f"/"ascale:ff" or "image:" with "rotate:f", "translate:ff", "center:ff" or
 * "position:ff" in "units:s" on "media:s"/"mediasize:ff" less "margins:ffff"; "eps:",
 * "ciebased:", "title:s", "timestamp:", "box:", "frame:", "copies:i", "fiery:s",
 * "imagedict:#s", "insertcmd:#s" (section, text pairs), "window:wi"/"fwindow:wf",
 * "resolution:f"/"aresolution:ff" (at or below 0, or none in the header: 300 pixels per
 * inch), "debug:". Grey, RGB, CMYK, CMY (written with a zero black), cielab, xyz and mapped
 * images of 1, 2, 4 or 8 bits, pixel interleaved, with at most one mask part. The whole
 * document head is made before the output is opened: a refused image leaves no file.
 *
 * writepcl ("QEngWritePcl"): a one-bit CMYK (four scanline-interleaved separations of one
 * size) or grey image as a PCL raster job to "file:s", else the standard output, at
 * "resolution:i" dots per inch (default 300); "pseudoblack:" sends it in 128-row bands for
 * a head whose nozzles are split by ink; "pass:" is accepted and has no effect. Grey rows
 * are sent inverted (a PCL one is a dot). The rings and band of a pseudo-black job are its
 * own; the random paper-advance generator is shared by the process (under a lock). */
#ifndef QENG_PRINTWRITERS_H
#define QENG_PRINTWRITERS_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API int QEngWritePs(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWritePcl(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
