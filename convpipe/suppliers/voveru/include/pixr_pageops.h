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
#include "iprunlist.h"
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

/* The list of pixrGetComponents under its page-analysis name; *list is set to null first
 * (whatever it held is not freed). 118 for a null list. */
IPErrorCode pixrFilterComponents(IPWState *state, Pixr *raster, int32_t minWidth,
                                 int32_t minHeight, int32_t connectivity, CCListRecord **list);

/* Frees the record at *record (when state and *record are non-null) and clears *record;
 * always 0. */
IPErrorCode pixrFreeComponent(IPWState *state, CCListRecord **record);

/* A new record (zeroed, general allocator set, owned by the caller: pixrFreeComponent) with
 * the box and, in list order, the runs of the finder's run list (at most runCount; the
 * record's run count is the number copied), into *record, which must be empty.
 * Returns 0; 118 for a null record; 120 when *record holds one; 2 for a negative runCount;
 * 1 when memory runs out. */
IPErrorCode pixrNewComponentRecord(IPWState *state, const CCRun *runs, int32_t x, int32_t y,
                                   int32_t width, int32_t height, int32_t runCount,
                                   CCListRecord **record);

/* The component callback (CCComponentFn) of the listings: clientData is the address of a
 * list head; the component's new record is pushed at the head. Returns 0, or the code of
 * pixrNewComponentRecord (which stops the walk). */
int pixrCollectComponent(IPWState *state, void *clientData, int32_t x, int32_t y, int32_t width,
                         int32_t height, int64_t area, int32_t runCount, const CCRun *runs);

/* Write a record's runs, each shifted by (dx, dy), into a raster (one channel, byte order
 * 0, frame 32) in framed coordinates: pixrPaintComponent sets the pixels, pixrEraseComponent
 * clears them (1-bit raster); pixrInterpolateComponent8 rewrites each run of an 8-bit
 * raster as the ramp between its end pixels (ccFillRunsInterpolated8). A caller copying a
 * component to image pixel (0, 0) of a raster of its own passes dx = 32 - x, dy = 32 - y.
 * Returns 0; 118 for a null record; validation codes; 2 when a shifted run would leave the
 * framed area or has start > end (nothing is written). */
IPErrorCode pixrPaintComponent(IPWState *state, const CCListRecord *record, int32_t dx,
                               int32_t dy, Pixr *raster);
IPErrorCode pixrEraseComponent(IPWState *state, const CCListRecord *record, int32_t dx,
                               int32_t dy, Pixr *raster);
IPErrorCode pixrInterpolateComponent8(IPWState *state, const CCListRecord *record, int32_t dx,
                                      int32_t dy, Pixr *raster);

/* The same for every record of a list, in list order: mode 1 paints, any other mode erases.
 * The first failing record ends the call; the records before it stay applied. An empty
 * list does nothing (0). */
IPErrorCode pixrPaintComponents(IPWState *state, const CCListRecord *list, int32_t dx,
                                int32_t dy, int32_t mode, Pixr *raster);
IPErrorCode pixrInterpolateComponents8(IPWState *state, const CCListRecord *list, int32_t dx,
                                       int32_t dy, Pixr *raster);

/* The row-extent record of a component: its box and one run per row, from the row's
 * leftmost start to its rightmost end, rows in the record's order, next null.
 *   out  in/out  *out null: a new record (general set, owned by the caller); otherwise the
 *                record filled in place, which may be `record` itself and must have room:
 *                its run count at least the component's rows (else 2, nothing written)
 * Returns 0; 118 for a null record or out; 1 when memory runs out. */
IPErrorCode pixrComponentRowExtent(IPWState *state, const CCListRecord *record,
                                   CCListRecord **out);

/* A new list with the row-extent record of every record of list, in the same order, into
 * *out, which must be empty (120; 118 for a null out). An empty list gives an empty list.
 * On failure the records made are freed and *out is not written. */
IPErrorCode pixrComponentsRowExtent(IPWState *state, const CCListRecord *list,
                                    CCListRecord **out);

/* ---- Run filters ----
 * The work record of the filters, made for one raster size and direction; a caller that
 * filters many rasters of that size keeps one and passes it to every call. */
typedef struct RunFilterWork {
    IPRunPair *runBuffer;       /* run array, general set (not cleared) */
    int32_t runBufferBytes;     /* 8 x (n / 2) + 24: n the width (horizontal), height
                                 * (vertical) or the larger (both) */
    void *rotationBuffer;       /* band buffer of the vertical filter (zeroed), or null */
    int32_t rotationBufferBytes;/* a framed 1-bit raster as wide as the image is tall and 32
                                 * rows high (ipRunFilterWorkSize); 0 for horizontal */
    int32_t rotationStride;
    int32_t width, height;      /* the image size it was made for */
    int32_t direction;          /* 0 vertical, 1 horizontal, 2 both */
} RunFilterWork;

/* A work record for the raster's size (1-bit, one channel, frame 32) and direction into
 * *work, which must be empty. Returns 0; 118 for a null work; 120 when *work holds one;
 * validation codes; 2 for another direction; 12 for a run buffer size of 0; 1 when memory
 * runs out (nothing stays allocated). */
IPErrorCode pixrRunFilterWorkCreate(IPWState *state, Pixr *raster, int32_t direction,
                                    RunFilterWork **work);

/* Frees the buffers and the record and clears *work. 2 for a null work or *work. */
IPErrorCode pixrRunFilterWorkFree(IPWState *state, RunFilterWork **work);

/* Keeps or removes the runs of a 1-bit raster along its rows (Horizontal) or columns
 * (Vertical) by length.
 *   work          in      a record made for the source's size, or null (one is made for the
 *                         call); its buffers serve when they are large enough for the
 *                         direction, else the kernels allocate their own for the call
 *   runColour     in      1: the runs of set pixels are judged; 0: the runs of clear pixels
 *   outsideColour in      the colour beyond both ends of a row (column): a judged run that
 *                         touches an end counts as longer than any limit when it equals
 *                         runColour, else it is measured within the image
 *   minLength, maxLength  in  inclusive length limits
 *   mode          in      0 keeps the runs within the limits and removes the others; 1 the
 *                         opposite; any other value changes nothing. Removing a run of set
 *                         pixels clears it, removing a run of clear pixels sets it.
 *   dest          in/out  *dest null: a new raster of the source's size, owned by the caller;
 *                         the source: filtered in place; otherwise reused when it fits.
 *                         Horizontal, colour 1: a new raster is clear and the kept runs are
 *                         set in it (a reused one keeps its other pixels); colour 0: a new
 *                         raster is set (frame clear) and the kept runs cleared in it.
 *                         Vertical: the image area is replaced.
 * Returns 0; 118 for a null dest; validation codes; 2 for a colour other than 0 or 1; 112
 * for a destination that does not fit or a work record made for another size (checked
 * before any row is written); 1 when memory runs out; the kernels' codes. On failure a
 * raster made by the call is destroyed and *dest left as it was. */
IPErrorCode pixrRunFilterHorizontal(IPWState *state, RunFilterWork *work, Pixr *source,
                                    int32_t runColour, int32_t outsideColour, int32_t minLength,
                                    int32_t maxLength, int32_t mode, Pixr **dest);
IPErrorCode pixrRunFilterVertical(IPWState *state, RunFilterWork *work, Pixr *source,
                                  int32_t runColour, int32_t outsideColour, int32_t minLength,
                                  int32_t maxLength, int32_t mode, Pixr **dest);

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
