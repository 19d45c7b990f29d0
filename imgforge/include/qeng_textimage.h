/* The text image reader and writer: readascii and writeascii.
 *
 * A text image is a header of one to three lines, "W H [I M O]", then a colour-space
 * keyword and an interleave word ("pixel" or "scanline", by prefix, any case) when the
 * part counts are given, followed by H rows of (I + M + O) x W decimal numbers in the
 * colour space's nominal units (white space of any kind between them). Numbers are read
 * and printed in the C locale's form whatever the process locale is.
 *
 * Run them by name (QEngCallInitByName) or through these init points. Each init point:
 *   argv   in   the argument vector; borrowed during the call, except "input:h", whose
 *               header list must outlive the state
 *   state  out  the new state, stored before anything can fail (free it with QEngCallEnd);
 *               null only when the state cannot be allocated
 * Returns 1 when ready; 0 when state is null or memory runs out; -1 with a "QE-" message
 * on the state.
 *
 * readascii ("QEngReadAscii"): reads "file:s" (else the standard input) into an image of
 * "bits:i" bits a sample (1 to 16 or 32, default 8; ICC XYZ 16 only), cropped to
 * "window:wi" or "fwindow:wf"; image part p's value v is stored as v x scale[p] -
 * offset[p] ("scale:#F", "offset:#F", one to I values, the last repeating; else the
 * space's standard encoding), rounded, and clipped to the depth's range with a warning
 * (32 bits: the single-precision bit pattern). Header lines are at most 62 characters,
 * ended by LF, CR or CR LF. One scanline a process call; no chunk is marked last, so the
 * consumer stops after the scanlines the header announces. Refused at init: "QE-05" when
 * the file cannot be opened, "QE-08" when a header line is missing, too long or cut off,
 * "QE-04" for a first line without two integers, parts all 0, or sizes past the engine's
 * limits, "QE-02" for bad arguments, depths, scale or offset lists, negative, empty or
 * outside windows, frame and other interleaves, "QE-09" when the values start inside the
 * header. Process: -1 with "QE-04: QEngReadAscii: Ran out of data on line ..." when a
 * value is missing or no number; the scanlines delivered before stay valid.
 *
 * writeascii ("QEngWriteAscii"): prints its one input to "file:s", else "filename:s",
 * else the standard output: the header (none with "noHeader:"), then one line a window
 * row, each value followed by a blank; part samples are printed as trunc(trunc(s +
 * offset) / scale) ("%f" of (v + offset) / scale for 32-bit reals). "sep:i" n prints image
 * part n only (1 to I), "mask:" the first mask part, "omega:i" the last part, "dot:" part
 * 0 with the header "w*h h w/2". An info stream is printed a record a line, its values
 * separated by the first character of "sepchar:s" (default ","), texts in double quotes.
 * Refused at init with "QE-02", "QE-04", "QE-05", "QE-09" or "QE-120" as readascii's;
 * a depth other than 1 to 16 and 32 is refused after the header is written. A write that
 * fails gives "QE-08" and the process call 0. */
#ifndef QENG_TEXTIMAGE_H
#define QENG_TEXTIMAGE_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API int QEngReadAscii(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteAscii(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
