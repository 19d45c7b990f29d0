/* The internal image file and memory reader and writer operations.
 *
 * Run them by name (QEngCallInitByName) or through these init points. Each init point:
 *   argv   in   the argument vector (entries listed below); borrowed during the call, except
 *               "input:h", whose header list must outlive the state
 *   state  out  the new state, stored before anything can fail (free it with QEngCallEnd);
 *               null only when the state cannot be allocated
 * Returns 1 when ready; 0 when state is null or memory runs out; -1 with a "QE-" message on
 * the state. A process call returns 1 with output chunk 0 filled (readers) or input chunk
 * 0 consumed (writers), or 0 (-1 where noted) with a message. A reader marks the chunk that
 * ends the image with QENG_CHUNK_LAST; calls after that give an empty last chunk. The data
 * a reader's chunk points to stay valid until its next process or end call.
 *
 * readint ("QEngReadInt"): reads an internal image file, or any file whose header names a
 * registered header manager, or the directory form (one internal file per part, named by
 * the colour space's name set, "%d.int", "mask%d.int", "omega%d.int", and an optional
 * "header" file whose "Files" fields name the part files; only plain names are taken).
 *   "filename:s", else "dir:s", else "fid:i", else standard input; "linesin:i" lines per
 *   chunk (default 32; 0 or less is the default), or "chunksizes:#i" (chunk N takes entry
 *   N, later chunks the last entry).
 *   A process call fails with "QE-04: Expected more input than was received" when the data
 *   end before the scanlines the header announces.
 *
 * writeint ("QEngWriteInt"): writes the stream of "input:h" through the header manager of
 * its header kind to "filename:s", else ("dir:s") as the directory form, else "fd:i",
 * "fid:i" or standard output; "noheader:" leaves the header out; "pass:" hands each input
 * chunk on as output chunk 0 under the same header structure. A short write fails the
 * process call with -1.
 *
 * readmem ("QEngReadMem"): scanlines (or compressed data, with "memhandlelen:i") at
 * "memhandle:v", described by the first "input:h" header or by "pixels:i", "scanlines:i",
 * "interleave:i"/"interleave:s", "photometry:i"/"photometry:s", "bits:#i", "bytes:#i",
 * "parts:iii"; "resolution:i", "aresolution:ii", "window:wi"/"fwindow:wf", "linesin:i",
 * "compression:i". "memhandlestr:s" gives the address as "%p" text; it is refused in an
 * argument vector built by a data-flow graph ("qflow_engine:v" present). Without a window
 * the chunks point into the caller's memory, which must stay valid and unchanged until the
 * stream is consumed.
 *
 * qfreadmem ("QEngQFReadMem"): readmem for graphs ("chunksize:i" lines per chunk; "bits:v",
 * "bytes:v", "parts:v" pointer forms; "qflow_bufmgr:v"); in a graph its chunks are graph
 * buffers wrapped around the caller's memory, outside one they point into it (or into the
 * operation's buffer when rows are cut).
 *
 * writemem ("QEngWriteMem"): stores the stream of "input:h" at "memhandle:v" (or the text
 * "memhandlestr:s"), in a buffer it allocates ("buffer:v" receives the address; the caller
 * frees it with qeng_internal_free), or in one "callback:v" allocates ("userdata:v" is
 * passed on); "prefixdata:v"/"prefixbytes:i", "postfixdata:v"/"postfixbytes:i",
 * "flipped:" (bottom-up), "window:wi"/"fwindow:wf", "header:v" (receives a copy of the
 * input header structure, freed with its free method). */
#ifndef QENG_IMAGEIO_H
#define QENG_IMAGEIO_H

#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_hdrmgr.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The allocation callback of writemem, called once at init.
 *   place   out  receives the address of at least size bytes (the caller's memory)
 *   size    in   prefix bytes + output bytes per scanline x scanlines + postfix bytes
 *   header  in   the input header structure (borrowed)
 *   user    in   "userdata:v"
 * Returns 1 on success; anything else fails the init ("QE-06: Error allocating buffer with
 * callback."). */
typedef int (*QEngWriteMemCallback)(void **place, intptr_t size, QEngHeaderStruct *header,
                                    void *user);

IMGFORGE_API int QEngReadInt(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteInt(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngReadMem(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngQFReadMem(QEngArgv argv, QEngState **state);
IMGFORGE_API int QEngWriteMem(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
