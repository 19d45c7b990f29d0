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

/* A box of a page found as a halftone: a 1-bit raster (frame 0 or 32), its place on the
 * page and the side of its screen cell. The page owns both (the record from the state's
 * malloc) and frees them with itself. Without halftone regions, tcly_endPage turns each
 * into a token record of the page (a box with its bitmap painted). With them, the page
 * coder codes each in the stripe of its bottom row as a pattern dictionary and a halftone
 * region (jbt_halftone.h): the box is reduced to one grey value per whole cell (pixels of
 * partial cells at the right and bottom are not coded) and redrawn as clustered dots of
 * the same darkness. cellSize is 1 to 16 (0 counts as 4); a box smaller than one cell is
 * coded as a generic region instead. */
typedef struct TclyHalftoneBox {
    struct Pixr *raster;
    int32_t left;
    int32_t top;
    int32_t cellSize;
} TclyHalftoneBox;

typedef struct TclyPageRecord {
    int32_t pageNumber;
    int32_t index;            /* in the section; -1 until filed */
    uint8_t unsupported;
    JbtAdtList *tokens;       /* JbtCCRecord: lossy tokens and boxes */
    int32_t tokenCount;
    JbtAdtList *boxes;        /* the boxes among them */
    int32_t boxCount;
    JbtAdtList *generic;      /* JbtCCRecord (runs, or a bitmap with top holding its bottom
                                 row) coded as generic regions in the stripe of their bottom
                                 row, then freed; owned by the page; not filled by the
                                 analysis */
    int32_t width, height;
    int32_t splitRow;
    int32_t xResolution, yResolution;
    float skew;
    int64_t memoryEstimate;
    int64_t memoryEstimate2;
    int32_t singleUse;
    JbtAdtList *halftones;    /* TclyHalftoneBox (not filled by the bilevel analysis) */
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
/* The strip path of the page analysis: feeds `rows` rows of the open page (after those
 * fed before), each bytesPerRow bytes from the last; the page's pixels are columns frame ..
 * frame + width - 1 of a row (words as in jbt_pagean.h). Components (8-connected, at least
 * the document's minimum size wide and high) are sorted by the standard rules as they
 * finish; the last strip (last set) finishes every open one and sizes the page's position
 * array. 118 (reported) without an open page, raster state or pixels; 2 (reported) for a
 * bad geometry (bytesPerRow short of frame + width pixels, the larger of frame and 32
 * plus width past 32751, more than 65535 rows in all); 1 when memory runs out (the open
 * components are then dropped); the callback's codes. */
IMGFORGE_API JbtResult tcly_encBufferInPage(TclyDoc *doc, const uint32_t *pixels, int32_t width,
                                            int32_t rows, int32_t bytesPerRow, int32_t frame,
                                            uint8_t last);
IMGFORGE_API JbtResult tcly_endPage(TclyDoc *doc, JbtTdc *tdc, uint8_t store, intptr_t ignored);
IMGFORGE_API JbtResult tcly_doc_endSection(TclyDoc *doc, TclySection **out, uint8_t final,
                                           uint8_t reportFlag);
/* Removes the section's last page from it and from every lossy class; 10003 for a section
 * of fewer than two pages; 118 without a section or tokenizer. */
IMGFORGE_API JbtResult tcly_doc_endSectionRollBack(TclyDoc *doc, TclySection **out,
                                                   uint8_t reportFlag);
IMGFORGE_API JbtResult tcly_doc_cleanSection(TclyDoc *doc, uint8_t reportFlag);
IMGFORGE_API JbtResult tcly_doc_end(TclyDoc *doc, TclySection *section);

/* The record of countTokensToBeDeskewed: doc and state in; the rest out. */
typedef struct TclyDeskewResult {
    const TclyDoc *doc;       /* the document whose token records the members name */
    int32_t *deskewCounts;    /* per page of the section: its classes to be deskewed */
    int32_t *lengths;         /* per page: |2 / sin(skew)| truncated, 0 for no skew */
    int32_t minLength;        /* the least non-zero length; 2147483647 when there is none */
    JbtState *state;
} TclyDeskewResult;

/* For a section whose pages carry skew angles, counts per page the classes of two or more
 * members, wider or higher than minLength, that have a member on a page whose non-zero
 * length is below the class's width or height. The two arrays are new (the state's
 * malloc; one entry at least), owned by the caller. 118 for a null record, (reported) a
 * null section or document; 2 for a null state; 1 when memory runs out (outputs null). */
IMGFORGE_API JbtResult countTokensToBeDeskewed(TclyDeskewResult *result,
                                               const TclySection *section);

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

/* The lossless-only page path (nothing in the system calls it): every component of the
 * framed page (layout as for getBoxesLossy) at least the document's minimum size wide and
 * high becomes a lossless token of the open section, and the page's record (with its
 * position array) is appended to the section and becomes the current one. 118 (reported)
 * without the raster state, an open section or a matcher; 10003 when a component is not
 * taken as a token; JbtCC_getBoxes's codes. A failed page is not filed. With reportFlag,
 * reports (level -3) "About to find and tokenize CCs for page %4d.", "Found %5d CCs  (%5d
 * boxes and %5d outliers)." and "Found %5d halftone boxes.". */
IMGFORGE_API JbtResult JbtTdc_addMonoPage(JbtTdc *doc, int32_t pageNumber, const uint32_t *pixels,
                                          int32_t width, int32_t height, int32_t bytesPerRow,
                                          int32_t xResolution, int32_t yResolution,
                                          uint8_t reportFlag);

#ifdef __cplusplus
}
#endif

#endif /* JBT_TCLY_H */
