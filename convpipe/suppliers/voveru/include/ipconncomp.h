/* Connected components of 1-bit rasters, found run by run in one pass over the rows, and
 * the component records (CCRecord) that callers keep: sized, built, painted, erased,
 * filled back into 8-bit rasters, and reduced to one run per row. Inner routines: they
 * report nothing and return an IPErrorCode.
 *
 * Raster memory: a buffer address (row 0, column 0), a stride in bytes, and in each row
 * 32-bit words; pixel x is bit 31 - (x mod 32) of word x / 32 (first pixel in the most
 * significant bit), 1 a set pixel. Coordinates given and reported are in this system.
 *
 * Run order of a component (its run list and its CCRecord): bottom row first, rows upward;
 * within a row, right to left. Rows are not stored in a record: walking the runs in order,
 * a run starts the next row up when its end column is at least the previous run's start
 * column minus 1; the first run lies in the bottom row y + height - 1. */
#ifndef CONVPIPE_IPCONNCOMP_H
#define CONVPIPE_IPCONNCOMP_H

#include <stddef.h>
#include <stdint.h>

#include "ipheap.h"
#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Run columns are 16-bit: every column searched or reported stays below CC_RUN_END. A
 * run list begins with a head sentinel (start and end -CC_RUN_END) and ends with a
 * sentinel whose start and end are CC_RUN_END. */
#define CC_RUN_END 32752

/* One run of a component as the finder hands it out: start and end column, both
 * included; row is the run's raster row; owner is the finder's own record. */
typedef struct CCRun {
    struct CCRun *next;
    int16_t start;
    int16_t end;
    int32_t row;
    void *owner;
} CCRun;

/* One run of a CCRecord. */
typedef struct CCRunPair {
    int16_t start;
    int16_t end;
} CCRunPair;

/* A component kept by a caller: 24 + 4 x runCount bytes (ccRecordSize). link is null as
 * built and free for the caller's lists (a 32-bit word, such as an index). */
typedef struct CCRecord {
    uint32_t link;
    int32_t runCount;
    int32_t x, y;
    int32_t width, height;
    CCRunPair runs[];
} CCRecord;

/* Receives a finished component of ccFindComponents: its box, area in pixels, run count
 * and run list (first run, linked in the run order above). The list is borrowed for the
 * call only. Returns 0 to go on; any other value stops the search. */
typedef int (*CCComponentFn)(IPWState *state, void *clientData, int32_t x, int32_t y,
                             int32_t width, int32_t height, int64_t area, int32_t runCount,
                             const CCRun *runs);

/* Receives a finished component of ccFindBoxes; (seedX, seedY) is a pixel of the
 * component: the start of the run with which the finder first saw it. */
typedef int (*CCBoxFn)(IPWState *state, void *clientData, int32_t x, int32_t y,
                       int32_t width, int32_t height, int64_t area, int32_t runCount,
                       int32_t seedX, int32_t seedY);

/* Finds the connected components of the set pixels of columns x0 .. x0 + width - 1 and
 * rows y0 .. y0 + height - 1 (pixels outside are ignored, runs are cut at its edges) and
 * hands each finished one, when it is at least minWidth wide and minHeight high, to
 * callback. A component is delivered at the row after its last row; components finished
 * at the same row come in the order of the column of their rightmost run in that row.
 *   connectivity  in  0: 4-connected; 1: 8-connected (also diagonal neighbours)
 *   clientData    in  passed to callback unchanged
 *   callbackResult out  the callback's non-zero value when it stopped the search; else
 *                       untouched (optional: may be null)
 * Memory: a heap-manager header from the general set (set 0), its blocks and records
 * from the heap-manager set (set 2); everything is freed before the call returns,
 * whatever the outcome. The raster is only read.
 * Returns 0 when the rectangle was searched to the end (width or height 0: nothing is
 * delivered); 2 for a connectivity other than 0 or 1 (checked first), a null buffer or
 * callback with a non-empty rectangle, a negative x0, y0, width or height, or a
 * rectangle with more runs than 32-bit counts hold; 16 when x0 + width passes
 * CC_RUN_END (the columns do not fit the 16-bit runs); 1 when memory runs out (also for
 * a null state); 13 when the callback stopped the search. */
IPErrorCode ccFindComponents(IPWState *state, const uint32_t *buffer, int32_t stride,
                             int32_t x0, int32_t y0, int32_t width, int32_t height,
                             int32_t minWidth, int32_t minHeight, int32_t connectivity,
                             void *clientData, CCComponentFn callback, int *callbackResult);

/* The same search, keeping only each component's box, counts and seed. Same arguments
 * and result codes as ccFindComponents. */
IPErrorCode ccFindBoxes(IPWState *state, const uint32_t *buffer, int32_t stride, int32_t x0,
                        int32_t y0, int32_t width, int32_t height, int32_t minWidth,
                        int32_t minHeight, int32_t connectivity, void *clientData,
                        CCBoxFn callback, int *callbackResult);

/* Rewrites a run list with the runs of set pixels of row within [firstColumn,
 * lastColumn] (a run reaching past lastColumn is cut there), left to right, then the end
 * sentinel; owners are cleared and rows set to 0.
 *   list     in/out  the list's head sentinel; the records after it are reused in order
 *                    (spare ones stay linked after the end sentinel for later calls)
 *   runPool  in      an item pool of CCRun-sized items that gives more records
 * Returns 0; 2 for a null row, list or pool or a negative firstColumn; 16 when lastColumn
 * is not below CC_RUN_END; 1 when the pool cannot grow (the list then reads as empty
 * when it had a record after its head). */
IPErrorCode ccRowToRunList(IPWState *state, const uint32_t *row, int32_t lastColumn,
                           int32_t firstColumn, CCRun *list, IPPool *runPool);

/* Writes 24 + 4 x runCount to *size; a negative runCount counts the list runs instead
 * (at most INT32_MAX runs are counted).
 * Returns 0; 118 for a null size, or a null list with a negative count. */
IPErrorCode ccRecordSize(IPWState *state, const CCRun *runs, int32_t runCount, size_t *size);

/* Fills record (caller-allocated, at least ccRecordSize bytes): run count = length of the
 * list, box as given, runs in list order; the link is left untouched (callers allocate
 * records zeroed). Returns 0; 118 for a null record. */
IPErrorCode ccBuildRecord(IPWState *state, CCRecord *record, const CCRun *runs, int32_t x,
                          int32_t y, int32_t width, int32_t height);

/* Set (ccPaintRuns) or clear (ccEraseRuns) every pixel of every run of record in a 1-bit
 * raster, at column start + xOffset .. end + xOffset of row (the run's row) + yOffset.
 * Rows follow from the run order, starting at the record's bottom row.
 * Returns 0; 118 for a null buffer or record; 2 when a run has start > end or a pixel
 * would fall left of column 0 or above row 0 (checked before anything is written). */
IPErrorCode ccPaintRuns(IPWState *state, uint32_t *buffer, int32_t stride, int32_t xOffset,
                        int32_t yOffset, const CCRecord *record);
IPErrorCode ccEraseRuns(IPWState *state, uint32_t *buffer, int32_t stride, int32_t xOffset,
                        int32_t yOffset, const CCRecord *record);

/* In an 8-bit raster (pixel x of a row is byte x XOR 3 of the row), fills every run of
 * record with a ramp between its end pixels L (at start) and R (at end): step =
 * (R - L) x 256 / (end - start) truncated toward zero, pixel start + k gets
 * (L x 256 + k x step) / 256 rounded down. A one-pixel run keeps its value. Positions as
 * in ccPaintRuns; same result codes. */
IPErrorCode ccFillRunsInterpolated8(IPWState *state, uint8_t *buffer, int32_t stride,
                                    int32_t xOffset, int32_t yOffset, const CCRecord *record);

/* Writes 24 + 4 x (number of rows of record) to *size. Returns 0; 118 for a null record
 * or size. */
IPErrorCode ccRowExtentSize(IPWState *state, const CCRecord *record, size_t *size);

/* Fills out (caller-allocated, at least ccRowExtentSize bytes, not overlapping record)
 * with record's box, a null link and one run per row of record, from the smallest start
 * to the largest end of that row's runs, bottom row first.
 * Returns 0; 118 for a null out or record. */
IPErrorCode ccRowExtentRuns(IPWState *state, CCRecord *out, const CCRecord *record);

/* The same work for runs held outside a CCRecord: runCount pairs in the run order, the
 * first in row bottomRow; and bounded: besides the checks of ccPaintRuns, 2 when a shifted
 * pixel would fall at or right of column `columns` or at or below row `rows` (checked
 * before anything is written). ccPaintRunPairs sets the pixels when set is non-zero, else
 * clears them. 118 for a null buffer, or null runs with a positive count. */
IPErrorCode ccPaintRunPairs(IPWState *state, uint32_t *buffer, int32_t stride, int32_t columns,
                            int32_t rows, int32_t xOffset, int32_t yOffset, int32_t bottomRow,
                            int32_t runCount, const CCRunPair *runs, int32_t set);
IPErrorCode ccFillRunPairsInterpolated8(IPWState *state, uint8_t *buffer, int32_t stride,
                                        int32_t columns, int32_t rows, int32_t xOffset,
                                        int32_t yOffset, int32_t bottomRow, int32_t runCount,
                                        const CCRunPair *runs);

/* The number of rows of runCount pairs in the run order into *rows. 118 for a null rows, or
 * null runs with a positive count. */
IPErrorCode ccRunPairRows(IPWState *state, int32_t runCount, const CCRunPair *runs,
                          int32_t *rows);

/* One pair per row of the runs into out (room for ccRunPairRows pairs, not overlapping
 * runs), from the row's smallest start to its largest end, bottom row first; the count into
 * *outCount. 118 for a null out or outCount, or null runs with a positive count. */
IPErrorCode ccRowExtentPairs(IPWState *state, int32_t runCount, const CCRunPair *runs,
                             CCRunPair *out, int32_t *outCount);

/* The rightmost set pixel of row at a column in [lowLimit, x] goes to *column.
 * Returns 0; 10 when there is none (also when x < lowLimit); 118 for a null row or
 * column; 2 for a negative lowLimit. */
IPErrorCode ipFindPrevOnPixel(IPWState *state, const uint32_t *row, int32_t lowLimit,
                              int32_t x, int32_t *column);

/* The leftmost set pixel of row at a column in [x, highLimit] goes to *column.
 * Returns 0; 10 when there is none (also when highLimit < x); 118 for a null row or
 * column; 2 for a negative x. */
IPErrorCode ipFindNextOnPixel(IPWState *state, const uint32_t *row, int32_t highLimit,
                              int32_t x, int32_t *column);


/* ---- Strip finder state ----
 * The state of a component search that is fed a page in strips: its heap, an item pool
 * of component records (48-byte items, blocks of 128) and one of run records (12-byte
 * items, blocks of 256; at least a CCRun each), and the two sentinel rows (start and end
 * CC_STRIP_SENTINEL, which as a 16-bit column reads as -CC_RUN_END, the head sentinel)
 * that start the previous and the current row. */
#define CC_STRIP_SENTINEL 32784

typedef struct CCStripState {
    IPHeap *heap;
    IPPool *componentPool;
    IPPool *runPool;
    CCRun sentinels[2];
} CCStripState;

/* Writes sizeof(CCStripState) to *size. 118 for a null size. */
IPErrorCode ccStateSize(IPWState *state, size_t *size);

/* Binds block to heap (an initialised header) and creates its two pools. 118 for a null
 * state, block or heap; the pools' codes (1 when memory runs out: nothing stays made). */
IPErrorCode ccStateInit(IPWState *state, CCStripState *block, IPHeap *heap);

/* Destroys the two pools of block; 0 (a null block is accepted). */
IPErrorCode ccStateRelease(IPWState *state, CCStripState *block);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPCONNCOMP_H */
