/* Page analysis of the JBIG2 document encoder: a bilevel page's connected components
 * sorted into lossless tokens (handed to the lossless matcher), lossy tokens (handed to
 * the lossy tokenizer) and boxes (too large to be tokens), the halftone-page test, the
 * split row, and the memory estimate of what the page adds to a dictionary.
 *
 * Pages: a framed 1-bit raster in the pixel-raster library's layout: a 32-pixel frame on
 * every side, 32-bit words with the first pixel in the most significant bit, bytesPerRow
 * equal to that library's framed stride (pixrComputeStride with depth 1 and frame 32);
 * the pixel data address is the framed area's first word. Coordinates handed out have the
 * frame removed.
 *
 * Run lists of components kept as runs (boxes) are (start, end) column pairs relative to
 * the component's left column, top row first, left to right; a pair whose start is
 * JBT_CC_ROW_MARK names in its end field the row (from 0) of the runs that follow. Such a
 * marker precedes a row whose first run starts right of the previous run's end plus one,
 * which the row rule would otherwise read as the same row. Lossless tokens go to the
 * matcher as (start, length) runs with its length-0 row markers in the same places.
 *
 * Records come from the state's pools (component records: size class 6) and its
 * allocator. Every function returns a JbtResult and reports failures through the state. */
#ifndef JBT_PAGEAN_H
#define JBT_PAGEAN_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "jbt_adt.h"
#include "jbt_lltok.h"
#include "jbt_state.h"
#include "jbt_tok.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JBT_CC_ROW_MARK 0xFFFFu

/* The token slots of a section: one value per lossless token (class index). */
typedef struct JbtTokBlock {
    int32_t count;
    int32_t capacity;
    uintptr_t *slots;
} JbtTokBlock;

typedef struct JbtPosBlockEntry {
    int32_t positionIndex;  /* index in its page's position array */
    int32_t pageIndex;      /* the page's index in the section */
} JbtPosBlockEntry;

/* The section's lossless instances, page by page. */
typedef struct JbtPosBlock {
    int32_t count;
    int32_t capacity;
    JbtPosBlockEntry *entries;
} JbtPosBlock;

/* One instance of a page: a token slot value (later a symbol entry), a word (0 for a
 * lossless token), left column and bottom row. */
typedef struct JbtPosEntry {
    uintptr_t token;
    uintptr_t word;
    uint16_t left;
    uint16_t bottom;
} JbtPosEntry;

typedef struct JbtCCRunPair {
    uint16_t start;
    uint16_t end;
} JbtCCRunPair;

/* A lossy token or box of a page. */
typedef struct JbtCCRecord {
    uint16_t width;
    uint16_t height;
    uint32_t *bitmap;        /* height rows of wordsPerRow words, or null (kept as runs,
                                or handed to the lossy tokenizer, which owns it) */
    uint16_t wordsPerRow;    /* (width + 31) / 32 */
    struct JbtCCRecord *self;
    int32_t left;
    int32_t top;             /* a box painted into its bitmap: its bottom row instead */
    void *symbol;            /* null until the dictionary is built */
    int32_t page;
    JbtCCRunPair *runs;      /* or null */
    int32_t runCount;
    uint8_t isBox;
} JbtCCRecord;

/* The lossy tokenizer identifies tokens by a 32-bit word: the index of the record here. */
typedef struct JbtCCRegistry {
    JbtCCRecord **records;   /* a removed record leaves null */
    int32_t count;
    int32_t capacity;
} JbtCCRegistry;

/* Lossless component data of a page. */
typedef struct JbtLlCCData {
    int32_t count;              /* lossless tokens found */
    JbtLlTokMatcher *tokenizer;
    JbtPosEntry *positions;
    int32_t positionCount;
    int32_t positionCapacity;
    JbtState *state;
    JbtTokBlock *tokBlock;
    JbtPosBlock *posBlock;
    int32_t pageIndex;
    int64_t memoryEstimate;     /* bytes of the tokens this page founded */
} JbtLlCCData;

/* The component data of one open page. */
typedef struct TclyCCData {
    int32_t count;              /* lossy tokens and boxes found */
    int32_t page;
    int64_t memoryEstimate;     /* bytes: boxes and lossy tokens that founded a class */
    int64_t memoryEstimate2;    /* 0 */
    JbtAdtList *tokens;         /* JbtCCRecord: lossy tokens and boxes, in finding order */
    JbtAdtList *boxes;          /* the boxes among them */
    int32_t boxCount;
    int32_t xResolution, yResolution;
    int32_t largestWidth, largestHeight;  /* a component above either is a box */
    JbtLlCCData ll;
    int32_t losslessLimit;      /* width and height both below it: a lossless token */
    int32_t memoryLimit;        /* above 0: estimates are kept */
    JbtState *state;
    JbtTokTokenizer *lossy;
    JbtCCRegistry *registry;
    uint8_t copyTokens;         /* the lossy tokenizer copies pixels (JBT_TOK_COPY) */
    int32_t splitRow;
    uint8_t halftonePage;
    void *scratch;              /* the standard callback's run buffer */
    int32_t scratchCapacity;    /* in runs */
    void *stripFinder;          /* the strip path's open components (tcly_encBufferInPage) */
    int32_t stripRows;          /* rows fed to the strip path so far */
} TclyCCData;

/* An orientation request: rotate by code 1 (180), 2 (270) or 3 (90 degrees) and estimate
 * the skew with sampling factor `factor`. Nothing in the system makes one. */
typedef struct JbtOrientRequest {
    int32_t code;
    int32_t factor;
} JbtOrientRequest;

/* A component as the finder reports it (framed coordinates; run list bottom row first,
 * right to left, each run with its framed row). Returns 0 to go on. */
struct CCRun;
typedef JbtResult (*JbtCCCallback)(JbtState *state, TclyCCData *data, int32_t left, int32_t top,
                                   int32_t width, int32_t height, int64_t pixels,
                                   int32_t runCount, const struct CCRun *runs);

/* Makes a page's component data: empty lists, a position array of 5000 entries, the
 * largest token size (a tenth of the page's with tokenSizeByPage, else the page's), the
 * lossless limit from options (losslessSizeLimit; 6 when options is null). tokBlock,
 * posBlock and tokenizer belong to the caller; lossy and registry may be null (lossy
 * tokens are then only counted as records). Free with tcly_ccDataFree. */
IMGFORGE_API JbtResult tcly_ccDataInit(JbtState *state, TclyCCData **out, int32_t page,
                                       int32_t width, int32_t height, int32_t xResolution,
                                       int32_t yResolution, uint8_t tokenSizeByPage,
                                       const JbtMatchOptions *options, JbtLlTokMatcher *tokenizer,
                                       JbtTokBlock *tokBlock, JbtPosBlock *posBlock,
                                       int32_t pageIndex, JbtTokTokenizer *lossy,
                                       JbtCCRegistry *registry, int32_t memoryLimit);
/* Frees the component data with its position array and every record still in its lists
 * (null accepted). */
IMGFORGE_API void tcly_ccDataFree(TclyCCData **data);

/* Frees a record's bitmap, runs and the record. */
IMGFORGE_API void JbtCC_freeRecord(JbtState *state, JbtCCRecord *record);

/* Paints a record kept as runs into a new zeroed bitmap (the runs are freed, top becomes
 * the bottom row). 1 (reported) when memory runs out; 0 for a record with a bitmap. */
IMGFORGE_API JbtResult JbtCC_paintRecord(JbtState *state, JbtCCRecord *record);

/* Analyses one page (see the header comment): halftone test, split row, then every
 * component of the two parts through callback (null: the standard sorting into tokens
 * and boxes). halftones and blocks receive new empty lists (the system's analysis puts
 * nothing in them); skew receives the angle of an orientation request (0 without one).
 * 118 (reported) for a null pixel data, data, halftones or blocks address or a data
 * without its state; 10003 when pool class 5 is under 32 bytes or bytesPerRow is not the
 * framed stride; 13 when the callback stopped the search (its code is then returned);
 * 1 when memory runs out. On failure the lists are not handed out. */
IMGFORGE_API JbtResult getBoxesLossy(JbtState *state, const uint32_t *pixels, int32_t width,
                                     int32_t height, int32_t bytesPerRow, int32_t minSize,
                                     uint8_t halftoneRegions, const JbtOrientRequest *orient,
                                     float *skew, JbtAdtList **halftones, JbtAdtList **blocks,
                                     JbtCCCallback callback, TclyCCData *data);

/* Offers a lossless token (runs owned by the matcher from the call on) with datum to the
 * matcher: the token block grows by half when full, the next slot is proposed, and a new
 * class counts one more slot; *slot receives the answered slot's value and *classId (may
 * be null) the class index. 2 for a null state; 118 (reported) for other null pointers. */
typedef struct JbtCCTokenRuns {
    JbtLlRun *runs;
    int32_t runCount;
    int16_t width;    /* -1: the matcher derives the size from the runs */
    int16_t height;
    intptr_t datum;
} JbtCCTokenRuns;
IMGFORGE_API JbtResult JbtCC_tokenAddCC(JbtState *state, JbtLlTokMatcher *tokenizer,
                                        JbtTokBlock *block, JbtCCTokenRuns *token,
                                        uintptr_t *slot, int32_t *classId);

/* Token and position blocks: made with room for capacity entries; the cleanup frees the
 * array and the record (null accepted: 0; null state: 2). */
IMGFORGE_API JbtResult JbtCC_initTokBlock(JbtState *state, int32_t capacity, JbtTokBlock **out);
IMGFORGE_API JbtResult JbtCC_initPosBlock(JbtState *state, int32_t capacity, JbtPosBlock **out);
IMGFORGE_API JbtResult JbtCC_cleanupTokBlock(JbtState *state, JbtTokBlock *block);
IMGFORGE_API JbtResult JbtCC_cleanupPosBlock(JbtState *state, JbtPosBlock *block);

/* ---- The lossless-only analysis (JbtCC_getBoxes) ---- */

/* A component too large for a token on the lossless-only path (a pool object of size
 * class 5): runs as in the header comment, relative to the left column. */
typedef struct JbtCCOutlier {
    uint16_t width;
    uint16_t height;
    uint16_t zero[2];
    uint16_t wordsPerRow;      /* (width + 31) / 32 */
    struct JbtCCOutlier *self;
    int32_t left;              /* frame removed */
    int32_t top;
    JbtCCRunPair *runs;        /* from the state's malloc */
    int32_t runCount;
} JbtCCOutlier;

/* Frees an outlier's runs and the record (null accepted). */
IMGFORGE_API void JbtCC_freeOutlier(JbtState *state, JbtCCOutlier *outlier);

/* The component data of JbtCC_getBoxes. */
typedef struct JbtCCBoxData {
    int32_t count;              /* components seen, tokens and outliers */
    JbtLlCCData ll;             /* the lossless tokens and their positions */
    JbtAdtList *outliers;       /* JbtCCOutlier */
    int32_t largestWidth;       /* a component above either is an outlier */
    int32_t largestHeight;
    void *scratch;              /* run buffer (the state's malloc) */
    int32_t scratchCapacity;
} JbtCCBoxData;

/* The component callback of JbtCC_getBoxes (framed coordinates, runs as the finder gives
 * them): a component wider than data->largestWidth or higher than data->largestHeight
 * becomes an outlier in data->outliers, any other a lossless token with a position entry
 * (left, bottom row) and a position-block entry; every one counts in data->count.
 * 1 (reported) when memory runs out: nothing of the component stays; the matcher's codes. */
IMGFORGE_API JbtResult jb2_collectComponent(JbtState *state, JbtCCBoxData *data, int32_t left,
                                            int32_t top, int32_t width, int32_t height,
                                            int64_t pixels, int32_t runCount,
                                            const struct CCRun *runs);

/* The lossless-only analysis of a framed page (layout as for getBoxesLossy, bytesPerRow at
 * least the framed width in bytes): every component at least minSize wide and high goes
 * through jb2_collectComponent with the limits largestWidth and largestHeight (0 or less:
 * the page's). Tokens go to tokenizer and the section's blocks under pageIndex.
 *   count      out  lossless tokens of the page
 *   positions  out  their position entries (a new array from the state's malloc, owned by
 *                   the caller), or null when there is none
 *   outliers   out  optional: a new list of JbtCCOutlier owned by the caller (free each
 *                   with JbtCC_freeOutlier, then the list); null: they are freed
 * A zero width or height gives count 0, null outputs and 0. 2 for a null state, or
 * (reported) a bytesPerRow below 1 or below the framed width; 118 (reported) for other
 * missing pointers or a state without its raster state; 10003 when pool class 5 is under
 * 32 bytes; 1 when memory runs out; the callback's code when it stopped the search. On
 * failure the outputs are null (tokens already offered stay with the matcher).
 * Reports (level -3, with report) "JbtCC_getBoxes() starts.", "About to call voveru CC
 * finder.", "Found %d ccs" and "GetBoxes() ends (ok).". */
IMGFORGE_API JbtResult JbtCC_getBoxes(JbtState *state, JbtLlTokMatcher *tokenizer,
                                      const uint32_t *pixels, int32_t width, int32_t height,
                                      int32_t largestWidth, int32_t largestHeight,
                                      int32_t bytesPerRow, int32_t *count,
                                      JbtPosEntry **positions, int32_t minSize,
                                      JbtAdtList **outliers, JbtTokBlock *tokBlock,
                                      JbtPosBlock *posBlock, int32_t pageIndex,
                                      uint8_t reportFlag);

#ifdef __cplusplus
}
#endif

#endif /* JBT_PAGEAN_H */
