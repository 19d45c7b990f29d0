/* The pipeline front: scans opened as documents of the conversion pipeline, their page
 * facts, a page's thumbnail file, a page as bitmap rows, and the whole document converted
 * into PDF, TIFF, JPEG or TIFF-FX profile C.
 *
 * Results: 0 success; 1 invalid process handle or document list; 2 bad or unreadable file;
 * 3 file state or access error; 4 the page is not in the file; 5 unsupported; 7 bad
 * argument or null pointer; 8 other failure; 9 unknown document number; 12 no memory or any
 * other pipeline result. Every handle starts the one pipeline of the process and its
 * shutdown ends that start; the pipeline ends with the last. A handle and its documents
 * belong to one caller at a time. */
#ifndef PIPEFRONT_H
#define PIPEFRONT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PIPEFRONT_API __attribute__((visibility("default")))
#else
#define PIPEFRONT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PFNT_PROCESS_TAG 164
#define PFNT_PROCESS_SIZE 24
#define PFNT_LIST_TAG 297

struct PfntDocument;

typedef struct PfntDocumentList {
    int32_t tag; /* 297 */
    int32_t count;
    struct PfntDocument *first;
} PfntDocumentList;

typedef struct PfntProcess {
    int32_t tag;     /* 164 */
    int32_t size;    /* 24 */
    int32_t created; /* seconds since 1970 */
    PfntDocumentList documents;
    uint32_t serial; /* this handle's number in the process, in every identifier it makes */
} PfntProcess;

typedef struct PfntDocument {
    int32_t number;
    int32_t pageCount;
    int32_t boundPage; /* 1-based; -1 none */
    uint8_t stackID[16];
    uint8_t docID[16];
    char *path;
    struct PfntDocument *prev, *next;
} PfntDocument;

/* Eleven words, zeroed by every call before use. */
typedef struct PfntDocumentInfo {
    int32_t formatKind;      /* 1 PDF, 2 TIFF, 3 JPEG, 4 bitmap, 5 TIFF-FX, 6-8 BMP, GIF, PNG */
    int32_t compressionKind; /* 1 none, 2 G3, 3 G3 2-D or G4, 4 JPEG, 5 JBIG2 */
    int32_t pageCount;
    int32_t width, height;
    int32_t bitsPerPixel, samplesPerPixel;
    int32_t width2;          /* the width again */
    int32_t rowWord;         /* bytes of a row (pageToMemDIB, makeThumbImage) */
    int32_t xResolution, yResolution;
} PfntDocumentInfo;

/* A new handle (shutdownPfnt) with the pipeline started and, with logFile (may be null),
 * its log opened; null when either fails. */
PIPEFRONT_API PfntProcess *initPfntProcess(const char *logFile);
/* Closes every document of the handle, frees it and ends its start of the pipeline. An
 * invalid handle changes nothing. Returns 0. */
PIPEFRONT_API int32_t shutdownPfnt(PfntProcess *process);
/* Opens the file at path as document number (the caller's choice). 1; 12; the pipeline's
 * failure to open or count the file, mapped (nothing is kept open then). */
PIPEFRONT_API int32_t initDocument(PfntProcess *process, int32_t number, const char *path);
/* Closes a document; its record goes even when the pipeline fails to let it go. 1, 9. */
PIPEFRONT_API int32_t closeDocument(PfntProcess *process, int32_t number);
/* The first page's facts into *info. 7 for a null info; 1; 9; a failure to read the page
 * closes the document. */
PIPEFRONT_API int32_t documentInfo(PfntProcess *process, int32_t number, PfntDocumentInfo *info);
/* Writes a width x height BMP thumbnail of the first page to thumbName and fills *info. */
PIPEFRONT_API int32_t makeThumbImage(PfntProcess *process, int32_t number, const char *thumbName,
                                     int32_t width, int32_t height, PfntDocumentInfo *info);
/* Page page (1-based) as bottom-up bitmap rows padded to 4 bytes. With a null buffer only
 * *size is set (height x row bytes); else *size is the buffer's size, which must hold them
 * (7), and the page is released afterwards. A page the file does not have gives 4 and
 * closes the document. */
PIPEFRONT_API int32_t pageToMemDIB(PfntProcess *process, int32_t number, int32_t page,
                                   int32_t ignored, uint32_t *size, void *buffer,
                                   PfntDocumentInfo *info);
/* Converts every page into outName: *kind 1 PDF, 2 TIFF (pages copied as they are coded),
 * 3 JPEG (a file per page, numbered), 5 TIFF-FX profile C; any other kind 5; a null kind or
 * an empty name 7. The output is written into a folder of its own beside outName and its
 * files are moved into place once every page is in: 3 when that folder cannot be made (or
 * a file not moved). When a page fails, nothing is left of the output, an earlier file of
 * that name stays as it was, and the log names the page and the cause; the result is the
 * failed step's. Else the result of finishing the output. */
PIPEFRONT_API int32_t convertDocument(PfntProcess *process, int32_t number, const char *outName,
                                      const int32_t *kind);

#ifdef __cplusplus
}
#endif

#endif /* PIPEFRONT_H */
