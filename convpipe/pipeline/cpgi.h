/* The conversion interface: one pipeline per process, input stacks and documents named by
 * 16-byte identifiers, pages and renditions by the caller's integers, bound to the cp
 * records (cprecords.h); every call is logged with its arguments into the conversion log.
 *
 * Results are CpResult codes (cp_api.h). Bad identifiers, names and attribute values give
 * 1, kept in the error list with the call's name, so the value returned is 257; results of
 * the inner cp calls come back as they are. A log line that cannot be written ends a call
 * with 6. Calls made before the first successful cpgiInitPipeline give 257 ("cpState ==
 * NULL"). The pipeline's two locks serialise only its start and end and the making and
 * removal of stacks; callers serialise everything else. */
#ifndef CONVPIPE_CPGI_H
#define CONVPIPE_CPGI_H

#include <stddef.h>
#include <stdint.h>

#include "cp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 16 bytes, passed by value and compared as bytes. */
typedef struct CpgiID {
    uint8_t bytes[16];
} CpgiID;
typedef CpgiID StackID;
typedef CpgiID DocID;

/* Twelve words: what a page is (the codes of cpQueryPage). */
typedef struct CpgiPageInfo {
    int32_t status; /* 0 found, 2 not found */
    int32_t format, compression, colorSpace, layerMode;
    int32_t width, height, bitsPerSample, samplesPerPixel, xResolution, yResolution;
    int32_t last;   /* cpgiMakeThumb: bytes of a row of pixels; else 0 */
} CpgiPageInfo;

/* Starts the pipeline (and the engine, 11 when it cannot start) and, with logFile (may be
 * null), opens the conversion log. Starts are counted: a start while the pipeline is up
 * changes nothing else and returns 0. 256 + code when the pipeline or the log cannot be
 * made (the pipeline stays up after a log failure). option is kept, to no effect. */
CONVPIPE_API CpResult cpgiInitPipeline(const char *logFile, int32_t option);
/* Ends one start; the last ends the pipeline, frees the stacks and documents still open
 * and ends the engine. A free without a start changes nothing. 0. */
CONVPIPE_API CpResult cpgiFreePipeline(void);

/* A new input stack named stack; exePath (may be null) is the folder where the settings
 * file is looked for. A newer stack of the same name hides an older one. */
CONVPIPE_API CpResult cpgiStartInputStack(StackID stack, const char *exePath);
/* A new document; 257 when the name is in use (the existing one is untouched). */
CONVPIPE_API CpResult cpgiStartDocument(DocID doc);
/* Adds a rendition renditionID to the document: a page rendition (pageRenditionMode not 0,
 * list 1; one at a time, not -1) or a document rendition (list 0). Resolutions 0-7 are the
 * codes of 0, 100, 150, 200, 300, 400, 600, 1200 dpi, others literal; rotation 0-3 the
 * codes of 0, 90, 180, 270, others literal degrees (only those four are accepted);
 * bit depth 0, 1, 4, 8 or 24. 257 for a missing document, a null, empty or non-pointer
 * (below 256) file name, a second active page rendition, a bad depth; the cp call's result. */
CONVPIPE_API CpResult cpgiAddRendition(DocID doc, int32_t renditionID, int32_t pageRenditionMode,
                                       const char *filename, int32_t singlePageOutputFiles,
                                       int32_t format, int32_t orientation, int32_t desiredRotation,
                                       int32_t maxBinaryRes, int32_t maxContoneRes,
                                       int32_t contoneColorspace, int32_t desiredBitDepth,
                                       int32_t mrcOutput, int32_t primaryMaskCompression,
                                       int32_t contoneCompression, int32_t binaryCompression,
                                       int32_t JPEGquality);
/* Adds a document rendition with the format's default attributes (optimised for OCR when
 * ocr > 0). */
CONVPIPE_API CpResult cpgiAddDefaultRend(DocID doc, int32_t renditionID, const char *filename,
                                         int32_t format, int32_t ocr);
/* The page count of a file of the stack. */
CONVPIPE_API CpResult cpgiGetPageCount(StackID stack, const char *filename, int32_t *pageCount);
/* Binds pageID to the page at offset of the file. *pageInfo: 0 bound; 1 the offset is past
 * the end (result 0, nothing bound); 2 the file could not be read. Binding a pageID again
 * to the same file and offset succeeds; to another page 257. */
CONVPIPE_API CpResult cpgiGetPage(StackID stack, int32_t pageID, const char *filename,
                                  int32_t offset, int32_t *pageInfo);
/* Fills *info (preset: status 2, format 9, all else 0). 257 for an unknown page or null. */
CONVPIPE_API CpResult cpgiGetPageInfo(StackID stack, int32_t pageID, CpgiPageInfo *info);
/* As cpgiGetPageInfo, and the page's rows (bottom-up, padded to 4 bytes) into buffer,
 * which must hold height x row bytes (257 otherwise, nothing written). */
CONVPIPE_API CpResult cpgiGetPageImage(StackID stack, int32_t pageID, uint32_t bufferSize,
                                       CpgiPageInfo *info, void *buffer);
/* Writes a width x height BMP thumbnail of the page to filename and fills *info with it. */
CONVPIPE_API CpResult cpgiMakeThumb(StackID stack, int32_t pageID, int32_t width,
                                    int32_t height, const char *filename, CpgiPageInfo *info);
/* Releases a bound page (an unbound pageID is only a warning: 0). */
CONVPIPE_API CpResult cpgiReleasePage(StackID stack, int32_t pageID);
/* Releases every page of the file and closes it. */
CONVPIPE_API CpResult cpgiReleaseFile(StackID stack, const char *filename);
/* Releases every page and file of the stack and removes it. */
CONVPIPE_API CpResult cpgiAbortStack(StackID stack);
/* Completes every rendition of the document and removes it. */
CONVPIPE_API CpResult cpgiAbortDocument(DocID doc);
/* Completes a rendition: its file is finished. A document that is gone or a rendition
 * completed already are warnings (0); an unknown renditionID 257. */
CONVPIPE_API CpResult cpgiCompleteRendition(DocID doc, int32_t renditionID);

/* The default memory pile's bytes in use and peak; reset 1 sets the peak to the use. */
CONVPIPE_API CpResult cpgiGetPeak(uint32_t *curMem, uint32_t *curPeak, int32_t reset);
CONVPIPE_API CpResult cpgiLogInfo(const char *text);
CONVPIPE_API CpResult cpgiSetLogfile(const char *filename);
CONVPIPE_API CpResult cpgiCloseLogfile(int32_t freeErrors);
CONVPIPE_API void cpgiKeepError(CpResult *result, const char *call, const char *message,
                                const char *file, int32_t line);
/* Copies the text of a kept error into dest, which must hold 1024 characters. */
CONVPIPE_API CpResult cpgiGetErrorMsg(CpResult id, char *dest);
CONVPIPE_API void *cpgiMallocCallback(size_t size);
/* A size of 0 becomes 4; the block is stored in *out too. */
CONVPIPE_API void *cpgiMallocCallback2(void **out, size_t size);
CONVPIPE_API void cpgiFreeCallback(void *block);

/* Log the documents with their renditions and placed pages, and the stacks with their
 * pages. */
CONVPIPE_API CpResult cpgiPrintDocumentMap(void);
CONVPIPE_API CpResult cpgiPrintPageMap(void);

/* ---- Page placement ---- */

/* Insert points of cpgiInsertPage. */
enum { CPGI_INSERT_BEGINNING = 0, CPGI_INSERT_END = 1, CPGI_INSERT_APPENDIX = 2, CPGI_INSERT_VIRTUAL = 3 };

struct CpgiDocMap;
struct CpgiPageMap;

/* Converts page srcPageID of the stack into the document (its page renditions when
 * pageRenditionMode is 1, which then completes the active page rendition; else its
 * document renditions) and places it at insertPoint: the beginning, the end, the appendix,
 * or before the placeholder dstPageID. 257 for unknown names or another insert point. */
CONVPIPE_API CpResult cpgiInsertPage(DocID doc, StackID stack, int32_t srcPageID,
                                     int32_t dstPageID, int32_t pageRenditionMode,
                                     int32_t insertPoint);
/* Runs the page through what instructions asks: 0 convert; 1 form test and convert; 2 form
 * test, blank test and convert; 3 form test; 4 form test and blank test. The form test
 * runs only with every form pointer set, and answers 3 (no form engine). *pageResult: -1
 * nothing done, 0 blank, 2 converted. With pageRenditionMode 0 the page is released after
 * a blank test or conversion. */
CONVPIPE_API CpResult cpgiProcessPage(DocID doc, StackID stack, int32_t pageID,
                                      int32_t pageRenditionMode, int32_t instructions,
                                      uint8_t **glyphData, int32_t *glyphByteCount,
                                      int32_t *pageResult, int32_t *badForm, int32_t *pMarkPos);
/* Converts the page into the document's page renditions without placing it. */
CONVPIPE_API CpResult cpgiConvertSinglePage(DocID doc, StackID stack, int32_t pageID,
                                            int32_t renditionID);
/* Places srcPage in the document's page list: before placeholder when given, else after
 * offset rendered pages (-1: after the normal pages). */
CONVPIPE_API CpResult priv_cpgiPage2DocList(struct CpgiDocMap *doc, struct CpgiPageMap *srcPage,
                                            struct CpgiPageMap *placeholder, int32_t offset,
                                            int32_t rendered);
/* Form processing: no form engine is built in, so a valid call answers 3. */
CONVPIPE_API CpResult cpgiFormProcess(DocID doc, StackID stack, int32_t pageID,
                                      const uint8_t *instructions, int32_t instructionsLength,
                                      void **results, int32_t *resultsLength, int32_t callTavrind);
CONVPIPE_API CpResult cpgiReleaseFormResults(StackID stack, int32_t pageID);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_CPGI_H */
