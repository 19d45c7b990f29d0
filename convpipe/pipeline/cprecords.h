/* The conversion records and the cp calls: the pipeline state, input stacks with their open
 * files and pages, output documents with their rendition lists and renditions, reached
 * through the SIO layer. Only the cpgi layer calls these.
 *
 * Records come from cpmem (cpMalloc, zeroed) except the cpState holder, which comes from
 * the run-time heap. Results are CpResult codes: 0 success, 1 bad argument, 3 unsupported,
 * 4 bad file, 5 write error, 6 file state error or a log line that could not be written,
 * 7 no memory, 8 other. "Kept" means the error went into the kept-error list (cplog.h)
 * and the value returned is 256 plus the code. An SIO failure is logged under
 * "__cpLogSioError" and returned mapped (cpMapSioError). No call takes a lock. */
#ifndef CONVPIPE_CPRECORDS_H
#define CONVPIPE_CPRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "cp_api.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cpState {
    SioState *sio;
} cpState;

struct cpOpenFile;
struct dpageKey;
struct docKey;
struct renditionKey;

#define CP_EXE_PATH_CHARS 1025

typedef struct stackKey {
    cpState *state;
    struct cpOpenFile *files; /* head of the open files, oldest first */
    intptr_t reserved;
    char exePath[CP_EXE_PATH_CHARS + 1];
} stackKey;

typedef struct cpOpenFile {
    struct cpOpenFile *prev, *next;
    char *name;
    stackKey *stack;
    struct dpageKey *first, *last; /* the file's pages */
    int32_t pageCount;
    SioSource *source;
} cpOpenFile;

typedef struct dpageKey {
    intptr_t reserved;
    struct dpageKey *prev, *next;       /* in the file's pages */
    struct dpageKey *docPrev, *docNext; /* in the document's pages */
    cpOpenFile *file;
    struct docKey *doc;                 /* null before a conversion */
    stackKey *stack;
    int32_t offset;                     /* 0-based */
    int32_t released;
    SioPage *page;                      /* null while released */
    intptr_t reserved2[2];
    int32_t converted;
} dpageKey;

typedef struct cpRenditionList {
    struct cpRenditionList *next;
    int32_t id; /* 0 document renditions, 1 page renditions, 121 thumbnails */
    struct renditionKey *first, *last;
    int32_t count;
    int32_t rendered;
} cpRenditionList;

typedef struct docKey {
    intptr_t reserved;
    int32_t converted;
    cpRenditionList *lists;
    dpageKey *first, *last;
    int32_t aborting;
    intptr_t reserved2[2];
    void *sinkData; /* a block a sink may attach; cpFree'd at the abort */
    cpState *state;
} docKey;

/* A block freed when its rendition completes. */
typedef struct cpBlock {
    struct cpBlock *next;
    void *block;
} cpBlock;

typedef struct renditionKey {
    struct renditionKey *next;
    char *filename;
    int32_t format, orientation;
    int32_t rotation;                  /* degrees: 0, 90, 180, 270 */
    int32_t outputWidth, outputHeight; /* pixels, 0 for none */
    intptr_t reserved1[2];
    int32_t maxBinaryRes, maxContoneRes, contoneColorspace, desiredBitDepth, mrcOutput,
        primaryMaskCompression, contoneCompression, binaryCompression, JPEGquality;
    intptr_t reserved2;
    SioAttributes attributes;
    SioSink *sink;                     /* made at the first page */
    intptr_t reserved3[2];
    docKey *doc;
    intptr_t reserved4;
    cpBlock *blocks;
    intptr_t reserved5[2];
    int32_t repeat;                    /* the name is already an output of this list ID */
    int32_t singlePageOutputFiles;
    int32_t minusOne;
    int32_t defaultAttributes;
    int32_t ocr;
} renditionKey;

/* Ten words: what cpQueryPage tells of a page. */
typedef struct cpImageInfo {
    int32_t width, height, xResolution, yResolution;
    int32_t samplesPerPixel, bitsPerSample;
    int32_t format;      /* 0 TIFF, 1-3 layered TIFF profiles, 7-8 PDF, 10 JPEG, 12-13 BMP,
                            11 engine TIFF, 14 GIF, 15 PNG, 1000 as the source, 9 unknown */
    int32_t compression; /* 0 none, 1 uncompressed, 2 G3, 3 G3 2-D, 4 G4, 5 JPEG, 6 JBIG2,
                            7 Flate */
    int32_t colorSpace;
    int32_t layerMode;   /* 1 several layers, 2 one image */
} cpImageInfo;

/* The CpResult of an SIO code (0 stays 0). A non-zero code is logged under
 * "__cpLogSioError": the code's text followed by context (a blank when null). */
CONVPIPE_API CpResult cpMapSioError(int32_t sioCode, const char *context);

/* A new cpState holder in *state (run-time heap) holding a new SIO state. 1 for a null
 * out; the mapped SIO failure (nothing made). */
CONVPIPE_API CpResult cpInitialize(cpState **state);
/* Frees the SIO state and the holder. 1 for a null holder. */
CONVPIPE_API CpResult cpShutdown(cpState *state);

/* A new input stack in *stack. exePath (optional) is copied (1025 characters at most) and
 * given to the SIO state, which keeps the first folder it gets. 1 kept for null outputs or
 * state; 7 no memory; 6 when the log cannot be written. */
CONVPIPE_API CpResult cpStartInputStack(cpState *state, const char *exePath, stackKey **stack);
/* A new document in *doc. 1 kept for a null out; 7 no memory. */
CONVPIPE_API CpResult cpStartDocument(cpState *state, docKey **doc);

/* Adds a rendition to list listID of doc (the list is made when missing) and hands it out
 * in *rendition (owned by the document: cpCompleteRendition or cpAbortDocument).
 * attributeMode 0 builds the output's attributes from the values given, 1 takes the
 * format's defaults, 2 the defaults optimised for OCR. Doubled backslashes in filename
 * collapse into one; a name that is already an output of a list with this ID is added but
 * marked as a repeat and never written. 1 kept for a null document, name or out, an empty
 * name or a rotation other than 0, 90, 180, 270; 256 + the attribute builder's code for
 * bad attributes; 7 kept when memory runs out. */
CONVPIPE_API CpResult cpAddRendition(docKey *doc, int32_t listID, const char *filename,
                                     int32_t format, int32_t orientation, int32_t rotation,
                                     int32_t maxBinaryRes, int32_t maxContoneRes,
                                     int32_t contoneColorspace, int32_t desiredBitDepth,
                                     int32_t mrcOutput, int32_t primaryMaskCompression,
                                     int32_t contoneCompression, int32_t binaryCompression,
                                     int32_t JPEGquality, renditionKey **rendition,
                                     int32_t singlePageOutputFiles, int32_t attributeMode);

/* The page count of a file of the stack, opening it at the first call (exact,
 * case-sensitive name). *pageCount is 0 after a failure. A file that cannot be opened or
 * counted is forgotten, so a later call tries it again: 3 for an unknown format, else the
 * mapped SIO failure (not kept). 1 kept for null or empty arguments. */
CONVPIPE_API CpResult cpGetPageCount(stackKey *stack, const char *filename, int32_t *pageCount);
/* The page at a 0-based offset of a file of the stack (counted first, as cpGetPageCount).
 * *pageInfo: 0 the page is in *page; 1 the offset is at or past the end (result 0, *page
 * null); 2 the file could not be read. A page already handed out is the same record (a
 * released one is opened again). A negative offset gives 1 (not kept). */
CONVPIPE_API CpResult cpGetPage(stackKey *stack, const char *filename, int32_t offset,
                                dpageKey **page, int32_t *pageInfo);
/* Fills *info (preset to zeros with format 9). 1 kept for null arguments; 8 for a
 * released page; mapped SIO failures. */
CONVPIPE_API CpResult cpQueryPage(dpageKey *page, cpImageInfo *info);
/* The page's rows into buffer: bottom-up, padded to 4 bytes, one channel as it is, three
 * as 24-bit B, G, R pixels. 1 kept for a null page or buffer; 8 for a released page; the
 * mapped SIO failure (a buffer smaller than height x row size gives 1). */
CONVPIPE_API CpResult cpGetRaw(dpageKey *page, size_t bufferSize, void *buffer);
/* Converts the page into every rendition of doc's list listID (the page joins doc's pages
 * first). ignored is not used; offset is logged. Errors kept under "cpProcessPage"; the
 * chain's errors under "priv_cpConvertPage". */
CONVPIPE_API CpResult cpConvertPage(docKey *doc, dpageKey *page, int32_t ignored,
                                    int32_t offset, int32_t listID);
/* Completes a rendition: its output file is finished and closed and the record freed;
 * an empty list goes with its last rendition. 1 for null; 8 when the rendition is not in
 * its document's lists. */
CONVPIPE_API CpResult cpCompleteRendition(renditionKey *rendition);
/* Releases the page's SIO page; the record stays and cpGetPage opens it again. */
CONVPIPE_API CpResult cpFreePage(dpageKey *page);
/* Releases every page of the file, closes it and frees its records and name: its page
 * records are no longer valid. 1 kept for null arguments or a name not open in the
 * stack. The result is that of the last page release. */
CONVPIPE_API CpResult cpReleaseFile(stackKey *stack, const char *filename);
/* Releases and frees every page and open file of the stack, then the stack. */
CONVPIPE_API CpResult cpAbortStack(stackKey *stack);
/* Completes every rendition of the document (finishing their files), detaches its pages
 * and frees it. The first completion failure is returned at once. */
CONVPIPE_API CpResult cpAbortDocument(docKey *doc);

/* The form calls: no form engine is built in, so testing and processing answer 3. */
CONVPIPE_API CpResult cpCheckForForm(dpageKey *page, int32_t *markPosition, void *glyphData,
                                     int32_t flag, int32_t *glyphBytes, int32_t *badForm);
CONVPIPE_API CpResult cpProcessPageForm(dpageKey *page, const void *instructions,
                                        int32_t length, void **results,
                                        int32_t *resultsLength);
CONVPIPE_API CpResult cpFreePageForm(dpageKey *page);

/* Writes a width x height thumbnail of the page to filename (a BMP file, through a
 * rendition on list 121 of a document made for the call) and fills *result (optional):
 * width, height, 96, 96, the page's samples and bits, format 12, 1, the page's colour
 * space, 2. The result of the conversion. 1 kept for a null page or name. */
CONVPIPE_API CpResult cpThumbMaker(dpageKey *page, const char *filename, int32_t width,
                                   int32_t height, cpImageInfo *result);
/* *blank non-zero when the page holds no marks. 1 kept for a null page or answer; the
 * mapped failure of the test. */
CONVPIPE_API CpResult cpCheckForBlankPage(dpageKey *page, int32_t *blank);

/* Logs the document's rendition lists. 1 for null. */
CONVPIPE_API CpResult cpPrintRenditions(docKey *doc);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_CPRECORDS_H */
