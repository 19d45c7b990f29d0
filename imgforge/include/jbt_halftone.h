/* Halftone regions: screened picture areas of a bilevel page coded as JBIG2 halftone
 * regions. makeListofHalftoneRegions cuts the listed areas out of a page raster;
 * compressHalftoneToGray cuts them out and reduces each to a grey raster of one pixel per
 * screen cell; encodeHalftoneJBig2 codes each grey raster as a pattern dictionary segment
 * and an immediate lossless halftone region segment.
 *
 * Region lists are JbtAdtList lists of JbtHalftoneRegion records (state malloc, owned by
 * the list); raster lists hold Pixr pointers (raster i belongs to region i). Overlapping
 * regions (touching ones do not overlap) are merged into their bounding box first: the
 * later record is removed and freed.
 *
 * Grey levels of a cell size a: a x a of them for a = 4 and 16 (w white pixels of a cell
 * give ((a x a + 1) / 2 + w x a x a) / (a x a + 1)), else a x a + 1 (the grey value is w).
 * Grey rasters have depth 8 for a > 4, else 4 (a = 0 counts as 4); the pixels of partial
 * cells at the right and bottom are not used. */
#ifndef JBT_HALFTONE_H
#define JBT_HALFTONE_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_adt.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Pixr;
struct jb2EncState;

typedef struct JbtHalftoneRegion {
    int32_t x, y;
    int32_t width, height;
    intptr_t word5, word6;   /* carried along, not read */
    int32_t cellSize;        /* 0 or less: the region is not coded */
    int32_t levelCount;      /* set by compressHalftoneToGray */
    int32_t pass;            /* 1 or 2 */
} JbtHalftoneRegion;

/* One pattern: cellSize rows of ceil(cellSize / 32) words, first pixel in the top bit,
 * 1 black. */
typedef struct JbtHalftonePattern {
    uint32_t *rows;
    uint16_t wordsPerRow;
} JbtHalftonePattern;

/* Merges, then appends a 1-bit framed copy of every region's rectangle of page to out.
 * 118 (reported) for a null page, regions or out; the raster library's codes. */
IMGFORGE_API JbtResult makeListofHalftoneRegions(JbtState *state, struct Pixr *page,
                                                 JbtAdtList *regions, JbtAdtList *out);
/* Merges, sets every region's level count, and appends one grey raster per region to out
 * (rasters already appended stay on failure). 118 as above; 10003 for a cell size above
 * 16. */
IMGFORGE_API JbtResult compressHalftoneToGray(JbtState *state, struct Pixr *page,
                                              JbtAdtList *regions, int32_t cellSize,
                                              JbtAdtList *out);
/* Codes every region of the pass with its grey raster into the coder's output. 10003 for
 * a null list; 0 at once when either list is empty. */
IMGFORGE_API JbtResult encodeHalftoneJBig2(JbtAdtList *regions, JbtAdtList *rasters,
                                           struct jb2EncState *coder, int32_t pass,
                                           int32_t page, JbtState *state);

/* The m patterns of an n x n cell, a clustered dot growing from the centre (2 <= m <=
 * n x n + 1, else 10003): pattern 0 the empty cell unless reversed (then the full one).
 * Free with JbtHalftone_freePatterns. */
IMGFORGE_API JbtResult JbtHalftone_makePatterns(JbtState *state, int32_t n, int32_t m,
                                                uint8_t reverse, JbtHalftonePattern **out);
IMGFORGE_API void JbtHalftone_freePatterns(JbtState *state, JbtHalftonePattern *patterns,
                                           int32_t m);

#ifdef __cplusplus
}
#endif

#endif /* JBT_HALFTONE_H */
