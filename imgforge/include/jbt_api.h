/* Token compression: a handle that codes bilevel pages in sections. All pages of a section
 * share one JBIG2 symbol dictionary built from their connected components; after the
 * section ends the caller takes the dictionary as one block of JBIG2 segment data and then
 * one position block per page, in the order the pages were added (page information, a
 * page-local dictionary of the page's single-use symbols, two stripes of text regions,
 * end of stripe, end of page unless every page is numbered 1). Blocks are segment streams
 * in the embedded form of ITU-T T.88 (no file header).
 *
 * Calling order for one section: JbtApi_startSection; JbtApi_addMonoPage for each page;
 * JbtApi_endSectionGetDict (or JbtApi_endSection then JbtApi_getDict); JbtApi_getNextPosBlock
 * once for each page of the section; then the next section or JbtApi_close.
 *
 * Every function returns a JbtResult (0 for success) and reports failures through the
 * handle's state, whose printer writes to the standard error stream: 1 when memory runs
 * out, 118 for a null argument, 10003 for a bad handle or counts that disagree, 12 for a
 * call out of order or data the writer cannot code. */
#ifndef JBT_API_H
#define JBT_API_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_state.h"
#include "jbt_tok.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A 1-bit page as a framed raster of the pixel-raster library: height + 64 rows of
 * bytesPerRow bytes, 32 blank pixels of frame on every side, 32 pixels a 32-bit word with
 * the first pixel in the most significant bit, bytesPerRow the framed stride of a 1-bit
 * raster of width pixels; data points at the frame's first row. */
typedef struct JbtPageDesc {
    void *data;
    int32_t width;
    int32_t height;
    int32_t bytesPerRow;
    int32_t xResolution; /* 300 */
    int32_t yResolution;
} JbtPageDesc;

/* The handle (JbtApi_init makes it, JbtApi_close frees it). */
typedef struct JbtApiHandle JbtApiHandle;

/* The handle's parameters: no defaults, the caller fills every field. Brackets: the values
 * the PDF library passes. */
typedef struct JbtApiParams {
    int32_t minComponentSize;   /* [1] a component counts when width and height reach it */
    int32_t reserved2;          /* [10] stored, not read */
    int32_t reserved3;          /* [3] */
    int32_t reserved4;          /* [0] */
    int32_t reserved5;          /* [0] */
    uint8_t halftoneRegions;    /* [0] 1: halftone boxes coded as halftone regions */
    int32_t resolutionOverride; /* [300] replaces both resolutions of every page; -1: kept */
    uint8_t reserved8;          /* [0] stored, not read */
    uint8_t reserved9;          /* [0] */
    uint8_t reserved10;         /* [0] stored in the token document, not read */
    uint8_t singleUseFlag;      /* [0] 0: page-dictionary entries are marked 1 for the writer */
    int32_t writerMode;         /* [2] the segment writer's coding mode: 1, 2 or 3 */
    uint8_t tokenSizeByPage;    /* [1] 1: the largest token is a tenth of the page */
    int32_t memoryLimit;        /* [-1] dictionary bytes a section may hold; <= 0: no limit */
    uint8_t reportProgress;     /* [1] progress texts are reported */
    uint8_t pageAssociation1;   /* [1] every page's segments on page 1 (blocks stand alone) */
} JbtApiParams;

/* Options of the token-dictionary document (null at init: the defaults in brackets). */
typedef struct JbtTdcOptions {
    int32_t tokenizerMode;  /* [0] reset to 0 at every section start */
    JbtState *state;        /* [the handle's state] reset at every section start */
    int32_t minSize;        /* [1] minimum component size of the lossless-only page path */
    int32_t unused4;        /* [-1] */
    int32_t unused5;        /* [-1] */
    int32_t stored6;        /* [301] low 16 bits stored in the document */
    int32_t unused7;        /* [1] */
    uint8_t stored8;        /* [0] stored in the document */
    uint8_t colour;         /* [0] 1: create the colour component engine */
    uint8_t unused10;       /* [0] */
    uint8_t unused11;       /* [1] */
    uint8_t stored12;       /* [0] stored in the document */
    uint8_t reportFlag;     /* [the report flag] */
    intptr_t self;          /* overwritten with the options record itself */
    int32_t stored15;       /* [0] stored in the document */
} JbtTdcOptions;

/* Kept by reference for the colour path; the bilevel path reads neither field. */
typedef struct JbtTdcExtraOptions {
    float real;    /* [1.0] */
    int32_t value; /* [75] */
} JbtTdcExtraOptions;

/* A dictionary or position block: caller-allocated and zeroed. data comes from the state's
 * malloc (the C runtime's by default) and is the caller's to free with the matching free. */
typedef struct JbtApiBlock {
    uint8_t *data;        /* null for an empty dictionary */
    size_t length;
    uint8_t halftonePage; /* position blocks: 1 when the page was taken as a halftone */
} JbtApiBlock;

/* Creates a handle.
 *   out         out  receives the handle (written only on success); free it with JbtApi_close
 *   alloc       in   allocator (copied), or null for the C runtime's; the blocks handed out
 *                    come from its malloc
 *   pools       in   pool operations (copied), or null for the default pools
 *   params      in   required; see JbtApiParams
 *   match       in   lossy matching options, or null for the defaults (fields 1-14 are read;
 *                    the handle sets the others: options 24, its state, no callback)
 *   tdcOptions  in   or null for the defaults (copied)
 *   extra       in   or null for {1.0, 75} (copied)
 * Returns 0; 118 for a null out or params; the state's code; 1 when memory runs out
 * (reported); the documents' and the writer's codes. A failure frees everything made
 * before it. */
IMGFORGE_API JbtResult JbtApi_init(JbtApiHandle **out, const JbtAllocOps *alloc,
                                   const JbtPoolOps *pools, const JbtApiParams *params,
                                   const JbtMatchOptions *match, const JbtTdcOptions *tdcOptions,
                                   const JbtTdcExtraOptions *extra);

/* Opens a section; 0 at once when one is open. After a section whose position blocks were
 * taken the new one goes on from it; otherwise a fresh section, which after the first one
 * fails with 12 ("Need a previous section to restart the tokenizer."). 10003 for a bad
 * handle. On failure no section is open. */
IMGFORGE_API JbtResult JbtApi_startSection(JbtApiHandle *handle);

/* Codes a page into the open section; the page is copied (the caller keeps page->data).
 *   sectionFull  out  1 when the section's dictionary memory limit is reached, else 0.
 *                     When it comes back 1 the caller ends the section and adds the pages
 *                     the section did not keep (see JbtApi_endSection) to the next one.
 * Returns 0; 12 without an open section; 118 for a null page, data or sectionFull; 10003
 * for a bad handle, a width or height outside 1-65535 (instances carry 16-bit coordinates)
 * or bytesPerRow other than the framed stride; the page analysis' codes; -1 when a page
 * added again after a roll-back alone exceeds the limit ("Dicionary Memory limit is too
 * small"; the page stays filed). A page refused otherwise is not filed; the page counter
 * goes up only on success. */
IMGFORGE_API JbtResult JbtApi_addMonoPage(JbtApiHandle *handle, const JbtPageDesc *page,
                                          uint8_t *sectionFull);

/* Ends the open section.
 *   mode  in  0: final, the writer's dictionaries dropped after the last position block;
 *             1: partial when the memory limit is below 0 (the next section builds on this
 *             one's dictionary), else final (dropping them when the limit is above 0);
 *             2-255: final.
 * When the memory check asked for it the section's last page is rolled back instead: the
 * section keeps one page fewer and the page counter goes down by one, so that page is
 * added again, with the same number, to the next section. Returns 0; 12 without an open
 * section; 10003 for a bad handle or a roll-back of a section of one page; the documents'
 * codes (the section stays open then). */
IMGFORGE_API JbtResult JbtApi_endSection(JbtApiHandle *handle, uint8_t mode);

/* The ended section's symbol dictionary as one block of segments (a section without
 * symbols: data null, length 0). final: the final flag of the end mode.
 *   block  out  caller-allocated; data is the caller's to free
 * Returns 0; 12 when no section has ended since the last call or for an orientation
 * request; 118 for a null block; 10003 for a bad handle or counts that disagree; 1 when
 * memory runs out; the writer's codes. On failure the block is untouched. */
IMGFORGE_API JbtResult JbtApi_getDict(JbtApiHandle *handle, int final, JbtApiBlock *block);

/* JbtApi_endSection with mode, then JbtApi_getDict with the final flag of mode. */
IMGFORGE_API JbtResult JbtApi_endSectionGetDict(JbtApiHandle *handle, uint8_t mode,
                                                JbtApiBlock *block);

/* The next page's position block (pages in the order they were added), its halftone-page
 * byte set from the page analysis. Returns 0; 12 before the section's dictionary was
 * taken or once every page of the section was delivered (nothing changes then); 118 for a
 * null block; 10003 for a bad handle or counts that disagree; the writer's codes. A failed
 * page is not delivered and the block is untouched; the caller stops taking blocks. */
IMGFORGE_API JbtResult JbtApi_getNextPosBlock(JbtApiHandle *handle, JbtApiBlock *block);

/* Cleans the token document's current section (no handle check); 118 for null. */
IMGFORGE_API JbtResult JbtApi_cleanSection(JbtApiHandle *handle);

/* Frees the handle and everything it holds; cleanup failures are reported as the warning
 * "Problem cleaning up; continuing anyway.". Returns 0; 10003 for a null or bad handle. */
IMGFORGE_API JbtResult JbtApi_close(JbtApiHandle *handle);

/* 1 while the handle has a section open; 0 otherwise and for a null handle. */
IMGFORGE_API int isInJbig2Section(const JbtApiHandle *handle);

#ifdef __cplusplus
}
#endif

#endif /* JBT_API_H */
