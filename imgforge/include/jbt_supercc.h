/* The colour component engine: connected components of equal colour in a colour page that
 * arrives row by row as runs, 8-connected; neighbouring components whose colours lie
 * closer than a threshold (squared RGB distance) are merged into multi-colour components.
 * White (JbtCC_DefaultBgColor) components are background and never handed out.
 *
 * Each finished component is handed out as a JbtCCOutRecord: single-colour components
 * (with their colour) to the first list, multi-colour or merged ones (with a colour image
 * of their box, type 3, white where the component has no pixel) to the second. Runs of a
 * record: (start relative to left, length) in reading order, top row first, left to
 * right; a run of length 0 names in its start the row (from 0) of the runs that follow; it
 * precedes a row whose first run starts right of the previous run's end plus one.
 *
 * Records come from the state's pools (class 3) and its allocator; free them with
 * JbtCC_freeOutRecord. */
#ifndef JBT_SUPERCC_H
#define JBT_SUPERCC_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_adt.h"
#include "jbt_image.h"
#include "jbt_state.h"

#ifdef __cplusplus
extern "C" {
#endif

IMGFORGE_API extern const uint32_t JbtCC_DefaultBgColor; /* 0x00FFFFFF */

/* One run of a row as the reader gives it. colour: 0xRRGGBB for a single-colour run;
 * with multiColour set, colours points to length RGB triples (borrowed for the call). */
typedef struct JbtCCColourRun {
    uint32_t colour;
    const uint8_t *colours;
    uint16_t length;
    uint8_t multiColour;
    uint16_t start;          /* filled by the engine */
} JbtCCColourRun;

/* Fills the next run of the current row, or sets *end when the row has no more runs.
 * The runs of a row cover it from column 0, left to right. */
typedef JbtResult (*JbtCCRowReader)(JbtCCColourRun *run, uint8_t *end, void *userData,
                                    JbtState *state);

typedef struct JbtCCOutRun {
    uint16_t start;
    uint16_t length;
} JbtCCOutRun;

#define JBT_CC_OUT_MULTI 0x1u
#define JBT_CC_OUT_MERGED 0x2u

typedef struct JbtCCOutRecord {
    JbtCCOutRun *runs;
    int32_t runCount;
    uint16_t left, top, right, bottom;
    JbtImage *image;         /* multi-colour or merged records; else null */
    uint8_t bgr[3];          /* single-colour records: blue, green, red */
    uint8_t flags;           /* JBT_CC_OUT_* */
} JbtCCOutRecord;

typedef struct JbtCCEngine JbtCCEngine;

/* 2 for a null state; 118 (reported) for a null out; 1 (reported) when memory runs out. */
IMGFORGE_API JbtResult JbtCC_init(JbtState *state, JbtCCEngine **out);
/* Frees the engine (null and *engine null accepted) and clears the pointer; 0. */
IMGFORGE_API JbtResult JbtCC_cleanup(JbtCCEngine **engine);
/* Starts a page of rows firstRow..lastRow; threshold 0xFFFF: no colour merging.
 * 118 for a null engine; 2 (reported) for a negative row. */
IMGFORGE_API JbtResult JbtCC_initPage(JbtCCEngine *engine, int32_t firstRow, int32_t lastRow,
                                      uint32_t threshold, intptr_t pageWord);
/* Reads rowCount rows through reader and appends the components finished so far to the
 * lists (after the page's last row every component is finished). 118 for a null engine or
 * (reported) a missing reader or list; 0 at once for rowCount <= 0; the reader's codes
 * unchanged; 1 when memory runs out. */
IMGFORGE_API JbtResult JbtCC_doStrip(JbtCCEngine *engine, JbtCCRowReader reader, void *userData,
                                     int32_t rowCount, JbtAdtList *singleColour,
                                     JbtAdtList *multiColour);
/* Frees a record's runs, image and the record. */
IMGFORGE_API void JbtCC_freeOutRecord(JbtState *state, JbtCCOutRecord *record);

#ifdef __cplusplus
}
#endif

#endif /* JBT_SUPERCC_H */
