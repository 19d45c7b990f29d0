/* Page-analysis services of the raster core: rank-order reductions of 1-bit rasters,
 * component lists, plain copies and the word byte order; with them the logic operations
 * and counts (pixr_logic.h) and the binary morphology (pixr_morph.h).
 *
 * Rasters handed in must have one channel, byte order 0 and a 32-pixel frame (depth 1
 * unless stated). Every routine returns an IPErrorCode (0 for success) and reports each
 * failure through ipwReportError; validation gives 1000 to 1004. */
#ifndef CONVPIPE_PIXR_PAGEOPS_H
#define CONVPIPE_PIXR_PAGEOPS_H

#include <stddef.h>
#include <stdint.h>

#include "ipconncomp.h"
#include "ipwstate.h"
#include "pixr.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "rect.h"
#include "strel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Rank-order reduction ----
 * One level halves the raster: an output pixel is set when at least t of its 2 x 2 source
 * pixels are set (t = 1 any, 4 all; at a later level of the fixed-depth wrappers any value
 * other than 1, 2, 3 acts as 4). Width, height and resolutions are divided by 2 per level
 * (rounding down); the remainder columns and rows never reach the output. The first
 * threshold must lie in 1..4 and every later one in 0..4 (else 2). An empty *out gets a
 * new raster with a cleared frame; one it holds is reused when it fits (112 otherwise).
 * 118 for a null out. */
IPErrorCode pixrReduceRank1(IPWState *state, Pixr *source, int32_t t1, Pixr **out);
IPErrorCode pixrReduceRank2(IPWState *state, Pixr *source, int32_t t1, int32_t t2, Pixr **out);
IPErrorCode pixrReduceRank3(IPWState *state, Pixr *source, int32_t t1, int32_t t2, int32_t t3,
                            Pixr **out);
IPErrorCode pixrReduceRank4(IPWState *state, Pixr *source, int32_t t1, int32_t t2, int32_t t3,
                            int32_t t4, Pixr **out);
/* 1 to 4 levels: the first zero threshold ends the cascade. On failure a raster made here
 * is destroyed and *out left empty. */
IPErrorCode pixrReduceRankCascade(IPWState *state, Pixr *source, int32_t t1, int32_t t2,
                                  int32_t t3, int32_t t4, Pixr **out);

/* ---- Component lists ----
 * One component of a list: the next record (null at the end), then the fields of a
 * CCRecord: run count, box in framed coordinates (image pixel (0, 0) is (32, 32)) and runs
 * (bottom row first, right to left within a row; see ipconncomp.h). Records come zeroed
 * from the general allocator set. */
typedef struct CCListRecord {
    struct CCListRecord *next;
    int32_t runCount;
    int32_t x, y;
    int32_t width, height;
    CCRunPair runs[];
} CCListRecord;

/* Lists the components of a 1-bit raster at least minWidth wide and minHeight high
 * (connectivity 0: 4-connected, 1: 8-connected, else 2) into *list: the record of the
 * component finished last comes first. *list must be empty (120). On failure nothing is
 * handed out. */
IPErrorCode pixrGetComponents(IPWState *state, Pixr *raster, int32_t minWidth, int32_t minHeight,
                              int32_t connectivity, CCListRecord **list);

/* Frees every record of *list and clears it; always 0 (a null address is accepted). */
IPErrorCode pixrFreeComponents(IPWState *state, CCListRecord **list);

/* ---- Copies and byte order ---- */

/* Copies the source's pixels (every channel; depths 1, 2, 4, 8, 16) into *dest, creating
 * it like the source with a cleared frame when it is empty; a raster it holds must fit
 * the source (112). 118 for a null dest. */
IPErrorCode pixrCopy(IPWState *state, Pixr *source, Pixr **dest);

/* Rewrites every channel's framed rows from memory byte order (sample k of a row at byte
 * k) into the library's word order (8-bit sample k at byte k XOR 3 of its row): each
 * 32-bit word's bytes are reversed. 1003 for a null raster; 104 when a stride is not a
 * multiple of 4. */
IPErrorCode pixrToNativeByteOrder(IPWState *state, Pixr *raster);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_PIXR_PAGEOPS_H */
