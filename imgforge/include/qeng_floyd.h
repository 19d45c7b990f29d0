/* The insides of the error-diffusion operation "floyd", exported for the operations that
 * drive its tables and kernels themselves: the table builders, the line kernels, the
 * symmetric window and chunk processes and the releases.
 *
 * Every entry takes the operation's state (a state made by QEngFloyd, whose set-up has
 * read its input header and settled its arguments) first; a null state returns 0. The
 * tables a builder makes belong to that state and are replaced by the next build: graph
 * threads running other states never share them.
 *
 * Kernels take one input scanline and one output scanline laid out as the state's input and
 * output headers say, diffuse every image part and copy the mask and extra parts; they
 * return 1 (0 when the tables they need were not built). Builders return 1, or 0 when memory
 * runs out (the state's tables are then empty). Releases free the tables and return 1. */
#ifndef QENG_FLOYD_H
#define QENG_FLOYD_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FloydOpState FloydOpState;

/* Tables of the plain, edge and phantom kernels, at 8 and 16 bits. With the symmetric flag
 * set they make the symmetric rows and tables first. */
IMGFORGE_API int __NFloydMake8BitTables(FloydOpState *state);
IMGFORGE_API int __NFloydMake8BitPhantomTables(FloydOpState *state);
IMGFORGE_API int __NFloydMake16BitTables(FloydOpState *state);
IMGFORGE_API int __NFloydMake16BitPhantomTables(FloydOpState *state);

/* Line kernels: plain, edge (threshold modulation by the edge factor) and edge with phantom
 * levels beyond the sample range. Both line counters of the state grow by 1. */
IMGFORGE_API int __NFloyd8BitNormalProcess(FloydOpState *state, unsigned char *in, unsigned char *out);
IMGFORGE_API int __NFloyd8BitEdgeProcess(FloydOpState *state, unsigned char *in, unsigned char *out);
IMGFORGE_API int __NFloyd8BitEdgePhantomProcess(FloydOpState *state, unsigned char *in, unsigned char *out);
IMGFORGE_API int __NFloyd16BitNormalProcess(FloydOpState *state, unsigned char *in, unsigned char *out);
IMGFORGE_API int __NFloyd16BitEdgeProcess(FloydOpState *state, unsigned char *in, unsigned char *out);
IMGFORGE_API int __NFloyd16BitEdgePhantomProcess(FloydOpState *state, unsigned char *in, unsigned char *out);

/* Releases of the 8-bit and the 16-bit tables (the symmetric ones included). */
IMGFORGE_API int __NFloydBitEnd(FloydOpState *state);
IMGFORGE_API int __NFloyd16BitEnd(FloydOpState *state);

/* The symmetric edge-enhanced kernel, one scanline behind its input.
 *   window  in   entry 0 the input scanline whose output is written, entry 1 the next one
 *                (null after the image's last scanline)
 *   out     out  the output scanline
 * Returns 1. */
IMGFORGE_API int __NFloyd8BitEdgePhantomSymmetricProcess_delay(FloydOpState *state, unsigned char **window,
                                                               unsigned char *out);
IMGFORGE_API int __NFloyd16BitEdgePhantomSymmetricProcess_delay(FloydOpState *state, unsigned char **window,
                                                                unsigned char *out);
/* The 16-bit symmetric kernel over whole chunks: takes input chunk 0 of the state's chunk
 * arrays and sets output chunk 0, the last input scanline of a chunk kept for the next.
 * Returns 1, or -1 with "QE-121: ..." on the state when a chunk cannot be read or set. */
IMGFORGE_API int __NFloyd16BitEdgePhantomSymmetricProcess(FloydOpState *state);

/* The encoded colour-index mode (8 bits): its tables, its kernel and its release. */
IMGFORGE_API int __NFloydMake8BitEncodeTables(FloydOpState *state);
IMGFORGE_API int __NFloyd8BitEncodeProcess(FloydOpState *state, unsigned char *in, unsigned char *out);
IMGFORGE_API int __NFloydEncodeEnd(FloydOpState *state);

#ifdef __cplusplus
}
#endif

#endif
