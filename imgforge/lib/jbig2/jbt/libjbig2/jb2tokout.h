// The token document's output operations: the slot functions through which the document
// encoder has its section dictionaries, page dictionaries, text regions, residual generic
// regions and page segments written, the output record they share, and the take that
// hands over the bytes written so far (segment numbers go on across takes).
#pragma once

#include <cstdint>

#include "jb2segenc.h"
#include "jbt_adt.h"
#include "jbt_tcly.h"

// A symbol of the document: the token document's own entry.
typedef JbtSymbolEntry jb2TokSymbolEntry;

// A placement of a symbol on a page.
typedef struct jb2TokInstance {
    jb2TokSymbolEntry* entry;
    void* word;
    uint16_t left;    // left column
    uint16_t bottom;  // bottom row
} jb2TokInstance;

// A residual region of the page coder's generic-region list.
typedef struct jb2TokResidualRegion {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
    int32_t coder[2];   // the page coder's own words
    int32_t atHint;     // > 0: the first AT pixel 2 x hint columns to the left
    int32_t coder8;
    int32_t stripeKey;
} jb2TokResidualRegion;

typedef struct jb2TokOutput {
    void* owner;
    jb2EncState* enc;
    int32_t mode;
    JbtAdtList* globalDicts;   // Jb2SegmentInfo of slot 5, writing order
    JbtAdtList* pageDicts;     // the same of slot 6
    JbtAdtList* globalCounts;  // int32 blocks, one per global dictionary
    JbtAdtList* pageCounts;
    int32_t globalTotal;
    int32_t pageSymbols;
    int32_t pageCounter;  // page information segments written
    uint8_t singlePage;   // every page segment on page 1, no end of page (T.88 Annex D)
    JbtState* state;      // kept for the close when a take could not renew the encoder
} jb2TokOutput;

// Called with the symbol instances in coding order, the count, word 3, word 1, the
// address of word 2 and the state.
typedef JbtResult (*jb2TokOrderFn)(jb2TokInstance** ordered, int32_t count, void* word3,
                                   void* word1, void** word2, JbtState* state);
typedef struct jb2TokOrderCallback {
    jb2TokOrderFn fn;
    void* word1;
    void* word2;
    void* word3;
} jb2TokOrderCallback;

// Slot 0: a new output record over a memory sink with the coding mode's options; *status
// (when given) is set to 0. 118 for a null out.
JbtResult jb2_outOpen(void* owner, JbtState* state, int32_t mode, void* reserved,
                      uint8_t singlePage, jb2TokOutput** out, int* status);
// The bytes written since the open or the last take, in one new buffer (state malloc,
// the caller's; null for none). The output goes on with the next segment number.
JbtResult jb2_outTake(jb2TokOutput* out, uint8_t** buffer, intptr_t* length);
// Slot 1: end of file, then everything the record holds is freed, on failure too.
JbtResult jb2_outClose(jb2TokOutput* out);
// Slot 5: the entries not yet exported as a dictionary on page 0; *dict is set to null.
JbtResult jb2_outSectionDict(jb2TokSymbolEntry* entries, int32_t count, void* previous,
                             void** dict, void* reserved1, void* reserved2, jb2TokOutput* out);
// Slot 6: a page's single-use symbols; *word is set to 0.
JbtResult jb2_outPageDict(jb2TokSymbolEntry* entries, int32_t count, void* r1, void* r2, void* r3,
                          void* r4, void* r5, void* r6, void** word, void* r7, void* r8,
                          jb2TokOutput* out);
// Slot 4: a text region of the instances (nothing without instances).
JbtResult jb2_outTextRegion(jb2TokInstance* instances, int32_t count, int32_t width,
                            int32_t height, intptr_t ignored1, intptr_t ignored2,
                            jb2TokOrderCallback* order, int32_t page, intptr_t ignored3,
                            uint8_t lastRegion, jb2TokOutput* out, const int32_t* yOffset);
// Slot 2.
JbtResult jb2_outEndOfPage(jb2TokOutput* out);
// Slot 8: frees the global dictionaries and dict (state free) when not null.
void jb2_outReleaseDicts(void* dict, jb2TokOutput* out);
// Slot 7: the regions (jb2TokResidualRegion) of stripe key with their rasters (Pixr), as
// generic regions; written pairs leave both lists, their records and rasters freed.
JbtResult jb2_outResidualRegions(JbtAdtList* regions, intptr_t ignored, int32_t stripeKey,
                                 JbtAdtList* rasters, jb2TokOutput* out);
JbtResult jb2_outPageInfo(int32_t width, int32_t height, int32_t xDpi, int32_t yDpi,
                          jb2TokOutput* out, const uint8_t* status);
JbtResult jb2_outEndOfStripe(int32_t endRow, int32_t page, jb2TokOutput* out);
JbtResult jb2_outGenericRegion(JbtImage* bitmap, intptr_t ignored, int32_t x, int32_t y,
                               jb2TokOutput* out);
// The order callback slot 4 gives the text region writer: data is a
// jb2TokOrderCopy, whose array receives a copy (state malloc; null for no instance).
typedef struct jb2TokOrderCopy {
    jb2EncInstance** array;
    JbtState* state;
} jb2TokOrderCopy;
JbtResult jb2_copyInstanceOrder(jb2EncInstance** sorted, int32_t count, void* data);
// Frees the dictionary records of a list (their referred-to and symbol arrays), then
// the list; null is accepted.
void jb2_freeSegmentList(JbtAdtList* list, JbtState* state);
void jb2_freeCountList(JbtAdtList* list, JbtState* state);
