/* The two documents behind a token-compression handle, which follow the same sections and
 * pages in step:
 *  - the token document (tcly_doc_*): sections of page records, the lossy tokenizer, each
 *    page's lossy tokens and boxes, and the dictionary memory estimate;
 *  - the token-dictionary document (JbtTdc_*): the lossless matcher and per section a
 *    token block, a position block and one page record per page for the lossless tokens.
 * A page is added with tcly_doc_addMonoPage (analysis: jbt_pagean.h); a section is ended
 * (final or partial), rolled back (its last page removed), and cleaned when it is started
 * again for the next pages.
 *
 * Page records in a section are copies: the section's copy owns the page's lists and
 * arrays; the documents' current records alias the last page filed. Every function
 * returns a JbtResult and reports failures through the state: 1 when memory runs out,
 * 118 for missing arguments, 10003 for counts that disagree, 12 for calls out of order. */
#ifndef JBT_TCLY_H
#define JBT_TCLY_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_adt.h"
#include "jbt_lltok.h"
#include "jbt_pagean.h"
#include "jbt_state.h"
#include "jbt_supercc.h"
#include "jbt_tok.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A symbol of a dictionary (or, compressed, a single-use token whose bitmap is Group 4
 * data: wordsPerRow 0 and memberCount the data's length in bytes). The segment writer
 * takes arrays of them: writerWord is the writer's (its symbol record while a text region
 * is written), exported is set once the entry is in a written dictionary. */
typedef struct JbtSymbolEntry {
    uint32_t *bitmap;
    void *writerWord;
    int32_t memberCount;
    uint16_t width;
    uint16_t height;
    uint16_t wordsPerRow;
    uint8_t exported;
} JbtSymbolEntry;

/* A symbol array kept from a section dictionary. */
typedef struct TclyDictEntry {
    JbtSymbolEntry *symbols;
    int32_t count;
} TclyDictEntry;

typedef struct TclyPageRecord {
    int32_t pageNumber;
    int32_t index;            /* in the section; -1 until filed */
    uint8_t unsupported;
    JbtAdtList *tokens;       /* JbtCCRecord: lossy tokens and boxes */
    int32_t tokenCount;
    JbtAdtList *boxes;        /* the boxes among them */
    int32_t boxCount;
    JbtAdtList *generic;      /* not filled */
    int32_t width, height;
    int32_t splitRow;
    int32_t xResolution, yResolution;
    float skew;
    int64_t memoryEstimate;
    int64_t memoryEstimate2;
    int32_t singleUse;
    JbtAdtList *halftones;    /* Pixr rasters found as halftones (not filled) */
    JbtAdtList *blocks;       /* plain blocks owned by the page */
    TclyCCData *cc;           /* while the page is open */
    uint8_t halftonePage;
} TclyPageRecord;

typedef struct TclySection {
    uint8_t final;
    int32_t pageCount, pageCapacity;
    TclyPageRecord *pages;
    JbtAdtList *classes;      /* JbtTokOutClass; a class with a non-zero tag is in a dictionary */
    int32_t losslessSymbols;
    int32_t firstPage;
    int64_t memoryEstimate;
    uint8_t overLimit;
} TclySection;

typedef struct TclyDoc {
    JbtState *state;
    const JbtMatchOptions *options;  /* the caller's */
    JbtTokTokenizer *lossy;
    uint8_t analysis;
    uint8_t halftoneRegions;
    uint8_t tokenSizeByPage;
    int32_t minSize;
    int32_t resolutionOverride;      /* -1: none */
    uint8_t reserved;
    TclyPageRecord current;
    TclySection *section;
    const JbtOrientRequest *orient;  /* always null in this system */
    JbtAdtList *dictionaries;        /* TclyDictEntry */
    int32_t memoryLimit;             /* <= 0: none */
    JbtCCRegistry registry;          /* the lossy tokenizer's token words */
} TclyDoc;

typedef struct JbtTdcPageRecord {
    int32_t pageNumber;
    int32_t index;
    int32_t positionCount;
    JbtPosEntry *positions;
    int32_t width, height, xResolution, yResolution;
    uint8_t ownsBuffer;
    void *buffer;
    int32_t singleUse;         /* filled by the dictionary builder */
    int32_t singleUseCapacity;
    int64_t memoryEstimate;
    int64_t memoryEstimate2;
} JbtTdcPageRecord;

typedef struct JbtTdcSection {
    int32_t pageCount, pageCapacity;
    JbtTdcPageRecord *pages;
    JbtPosBlock *posBlock;
    JbtTokBlock *tokBlock;
    int32_t tokenCount;
    JbtAdtList *tokOutput;     /* the matcher's classes, null once taken */
    JbtAdtList *classes;
    intptr_t words[2];
    intptr_t cookie;
    int64_t memoryEstimate;
    uint8_t final;
} JbtTdcSection;

typedef struct JbtTdc {
    JbtState *state;
    uint8_t option1;
    uint8_t colour;              /* creates the colour component engine */
    intptr_t stored[2];
    int32_t minSize;
    intptr_t stored2;
    JbtLlTokMatcher *tokenizer;  /* null between a final section and the next start */
    intptr_t words[2];           /* copied into each new section */
    JbtTdcPageRecord current;
    JbtCCEngine *colourEngine;
    uint16_t stored16;
    JbtTdcSection *section;
    void *options;
} JbtTdc;

/* ---- Token document ---- */

IMGFORGE_API JbtResult tcly_doc_init(JbtState *state, TclyDoc **out, uint8_t analysis,
                                     uint8_t halftoneRegions, int32_t minSize,
                                     int32_t resolutionOverride, uint8_t tokenSizeByPage,
                                     const JbtMatchOptions *options, uint8_t reserved,
                                     intptr_t ignored1, intptr_t ignored2, int32_t memoryLimit,
                                     uint8_t reportFlag);
/* With prev: cleans it and opens it again from firstPage. Without: 12 when the lossy
 * tokenizer already exists ("Need a previous section to restart the tokenizer."). */
IMGFORGE_API JbtResult tcly_doc_startSection(TclyDoc *doc, TclySection *prev, int32_t firstPage,
                                             uint8_t reportFlag);
IMGFORGE_API JbtResult tcly_doc_addMonoPage(const uint32_t *pixels, TclyDoc *doc, JbtTdc *tdc,
                                            int32_t width, int32_t height, int32_t bytesPerRow,
                                            int32_t xResolution, int32_t yResolution,
                                            int32_t pageNumber, uint8_t store, intptr_t ignored);
IMGFORGE_API JbtResult tcly_startPage(TclyDoc *doc, JbtTdc *tdc, int32_t pageNumber, int32_t width,
                                      int32_t height, int32_t xResolution, int32_t yResolution);
/* Files the page; -1 (reported at level -1) when a page that came back after a roll-back
 * alone exceeds the dictionary memory limit. */
IMGFORGE_API JbtResult tcly_endPage(TclyDoc *doc, JbtTdc *tdc, uint8_t store, intptr_t ignored);
IMGFORGE_API JbtResult tcly_doc_endSection(TclyDoc *doc, TclySection **out, uint8_t final,
                                           uint8_t reportFlag);
/* Removes the section's last page from it and from every lossy class; 10003 for a section
 * of fewer than two pages; 118 without a section or tokenizer. */
IMGFORGE_API JbtResult tcly_doc_endSectionRollBack(TclyDoc *doc, TclySection **out,
                                                   uint8_t reportFlag);
IMGFORGE_API JbtResult tcly_doc_cleanSection(TclyDoc *doc, uint8_t reportFlag);
IMGFORGE_API JbtResult tcly_doc_end(TclyDoc *doc, TclySection *section);

/* ---- Token-dictionary document ---- */

IMGFORGE_API JbtResult JbtTdc_initDoc(JbtState *state, JbtTdc **out, uint8_t option1,
                                      uint8_t colour, intptr_t stored, int32_t minSize,
                                      uint16_t stored16, intptr_t stored2, void *extraOptions,
                                      intptr_t word1, intptr_t word2, uint8_t reportFlag);
IMGFORGE_API JbtResult JbtTdc_startSection(JbtTdc *doc, JbtTdcSection *prev, uint8_t reportFlag);
IMGFORGE_API JbtResult JbtTdc_endSection(JbtTdc *doc, JbtTdcSection **out, uint8_t final,
                                         uint8_t reportFlag);
IMGFORGE_API JbtResult JbtTdc_endSectionRollBack(JbtTdc *doc, JbtTdcSection **out,
                                                 uint8_t reportFlag);
/* Frees the document and everything it holds (null accepted). */
IMGFORGE_API JbtResult JbtTdc_endDoc(JbtTdc *doc);

#ifdef __cplusplus
}
#endif

#endif /* JBT_TCLY_H */
