/* The image dump and the header listing: dump and header print what flows through a
 * pipeline as text, for testing and inspection.
 *
 * Run them by name (QEngCallInitByName) or through these init points. Each init point:
 *   argv   in   the argument vector; borrowed during the call, except "input:h", whose
 *               one-header list must outlive the state
 *   state  out  the new state, stored before anything can fail (free it with QEngCallEnd);
 *               null only when the state cannot be allocated
 * Returns 1 when ready; 0 when state is null or memory runs out; -1 with a "QE-" message
 * on the state.
 *
 * dump ("QEngDump"), a single-input shape: prints a summary of an image header (kinds 0
 * and 11) and then, for each blob of "blobs:ii" (first, count; 0 all), the samples of
 * "window:wi" or "fwindow:wf" as a table of "%5d|" rows of "(v,v,...)" pixels (64-bit
 * entries "{f,f}", 32-bit "f" with six decimals, others as unsigned integers); without a
 * window 16 rows from the top and as many columns as fit "numcolumns:i" characters
 * (default 80, at least 20). Of an info header (kind 10) it prints the field list and, for
 * "entries:ii" (first, count), each record field by field. Output to "qengio:v" (borrowed),
 * else "filename:s", "fd:i", "fid:i", else the standard output. Refused: "QE-02" for bad
 * arguments or both windows, "QE-120" unless one input header, "QE-04" for another header
 * kind or an output that cannot be opened, "QE-09" for bad info field descriptions. A
 * write that fails gives "QE-08" and the process call 0.
 *
 * header ("QEngHeader"), a plain state: writes the input header in its text form, or with
 * "entry:#s" the values of the fields given as "field:section" ("verbose:" puts
 * "section:field:  " before each; a missing field prints "(null)"), to "filename:s",
 * "fd:i", "fid:i" or the standard output; without "entry:#s" it counts blobs, bytes and
 * lines ("verbose:" a line per blob) and its end prints "Total of %d blob(s) with %d
 * bytes/%d entry lines". With "info:" it prints nothing and instead gives one output: an
 * info stream of one record with the fields "type:32c", "dimensions:i", "size:32i",
 * "parts:iii", "interleave:32c", "bits:32i", "bytes:32i", "photometry:48c" and
 * "compression:32c", delivered as the first chunk; the chunk after the input's last is
 * empty and marked last and end of image. Refused: "QE-02" for bad arguments, "QE-120"
 * unless one input header, "QE-05" when the output cannot be opened, "QE-09" when no
 * header manager serves the kind; "QE-08" when the header cannot be written. */
#ifndef QENG_DUMP_H
#define QENG_DUMP_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API int QEngDump(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngHeader(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
