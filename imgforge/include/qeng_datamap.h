/* Data maps: multi-dimensional colour lookup of three or four 8-bit input channels into one
 * to four 8-bit output channels through a regular grid of nodes, by tetrahedral (three
 * inputs), simplex (four inputs) or trilinear (three inputs) interpolation.
 *
 * The caller fills a QEngDatamap (node table, node positions, options) and calls
 * QEngDatamapInit; from then on the node table and positions belong to the data map and
 * QEngDatamapEnd frees them. A data map with a result cache is used by one thread at a
 * time; without the cache, interpolation only reads it. */
#ifndef QENG_DATAMAP_H
#define QENG_DATAMAP_H

#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_color.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What QEngDatamapInit builds: index and fraction tables, difference tables (16-bit
 * records for grids of whole numbers), the cache (made on first use). */
typedef struct QEngDatamapWork QEngDatamapWork;

typedef struct QEngDatamap {
    int32_t noDiffs;    /* no difference tables: differences come from the node table */
    int32_t noCache;    /* no result cache */
    int32_t clip;       /* clipping through a table: not provided, refused by init */
    int32_t trilinear;  /* build the trilinear tables (no cache then) */
    int32_t inputs;     /* 3 or 4 */
    int32_t outputs;    /* 1..4 */
    int32_t nodes[4];   /* nodes per input axis: all equal, one of 2 3 4 5 8 9 16 17 32 33 */
    int32_t unused[6];
    /* One pointer per node to its outputs doubles (code units 0..255), first input slowest:
     * node (i0, i1, i2) is entry (i0 x n + i1) x n + i2. Engine memory, table and vectors. */
    double **table;
    /* Per input axis n+1 doubles: the input value 0..255 of each node (as
     * QEngDatamapGetNodes gives them), increasing. Engine memory. */
    double *positions[4];
    int32_t mapping;    /* how an input finds its node: QENG_DATAMAP_MAP_* */
    QEngColor inSpace;
    intptr_t inSpaceWord;
    QEngColor outSpace;
    intptr_t outSpaceWord;
    QEngDatamapWork *work;  /* made by QEngDatamapInit */
} QEngDatamap;

/* Node mapping kinds: 0 by the node positions; 1 linear; 2 square root; 3 cube root;
 * 4 density (-log10); 5 L*; 6 and 7 contrast curves of exponent 1/2 and 1/3. */
enum {
    QENG_DATAMAP_MAP_POSITIONS = 0, QENG_DATAMAP_MAP_LINEAR, QENG_DATAMAP_MAP_SQRT,
    QENG_DATAMAP_MAP_CBRT, QENG_DATAMAP_MAP_DENSITY, QENG_DATAMAP_MAP_LSTAR,
    QENG_DATAMAP_MAP_SIGMOID2, QENG_DATAMAP_MAP_SIGMOID3
};

/* Checks the data map and builds its work record. 1 when ready; 0 after reporting what
 * failed (the work record is then freed). Four inputs turn the cache off and the
 * trilinear option off; node positions that do not increase are refused. */
IMGFORGE_API int QEngDatamapInit(QEngDatamap *dm);
/* Tetrahedral interpolation of pixels pixels: in[0..2] input planes, out[0..outputs-1]
 * output planes, one byte per pixel each (planes beyond the output count are not
 * written). 1; 0 for null arguments or a data map not initialised. */
IMGFORGE_API int QEngDatamapInterpTet(int pixels, const unsigned char *const *in,
                                      unsigned char *const *out, QEngDatamap *dm);
/* Simplex interpolation of four inputs; 0 with a report when the data map has the
 * no-differences option or a cache. */
IMGFORGE_API int QEngDatamapInterpTet4(int pixels, const unsigned char *const *in,
                                       unsigned char *const *out, QEngDatamap *dm);
/* Trilinear interpolation of three inputs (needs the trilinear option). */
IMGFORGE_API int QEngDatamapInterpTri(int pixels, const unsigned char *const *in,
                                      unsigned char *const *out, QEngDatamap *dm);
/* Frees the node vectors, the node table, the node positions and the work record, and
 * empties those fields. 1; 0 for null. */
IMGFORGE_API int QEngDatamapEnd(QEngDatamap *dm);
/* A new array of count+1 node positions (the last 0; caller frees, qeng_internal_free) for
 * mapping 0 or 3 (built-in tables, counts 4 5 8 9 16 17 32 33), 1 (linear) or 2
 * (quadratic), axis 0..3; null after a report otherwise. */
IMGFORGE_API double *QEngDatamapGetNodes(int mapping, int count, int axis);

#ifdef __cplusplus
}
#endif

#endif
