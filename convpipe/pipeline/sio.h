/* The SIO object layer: the pipeline's uniform access to image files through a state
 * object, a source per open input file, a page per open input page and a sink per output
 * file. Sources and sinks are tables of operations (slots) that the format constructors
 * fill through InitSioSourceWith and InitSioSinkWith.
 *
 * Every object starts with the tag 0x05794F00, a pointer to itself and its kind (28
 * state, 72 source, 84 page, 108 sink); every call checks the three first and answers a
 * null or wrong object with 2. Freeing an object clears its kind first. Results are SIO
 * codes (SioResult). The SIO objects come from the run-time heap. */
#ifndef CONVPIPE_SIO_H
#define CONVPIPE_SIO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ipwstate.h"
#include "pixr.h"
#include "sstate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QEngFileFormatInfo;

enum SioResult {
    SIO_OK = 0,
    SIO_NO_MEMORY = 1,
    SIO_BAD_PARAMETER = 2,
    SIO_UNSUPPORTED = 6,
    SIO_INTERNAL = 12,
    SIO_IPC = 32,
    SIO_READ_ERROR = 2000,
    SIO_WRITE_ERROR = 2001,
    SIO_NO_FORMAT_TABLE = 10000
};

#define SIO_TAG 0x05794F00u
enum SioKind { SIO_KIND_STATE = 28, SIO_KIND_SOURCE = 72, SIO_KIND_PAGE = 84, SIO_KIND_SINK = 108 };

/* Input types, from the reader operation of the engine's format table. */
enum SioInputType {
    SIO_INPUT_UNKNOWN = 0, SIO_INPUT_TIFF = 1, SIO_INPUT_PDF = 3, SIO_INPUT_JPEG = 4,
    SIO_INPUT_BMP = 5, SIO_INPUT_GIF = 7, SIO_INPUT_PNG = 8
};

typedef struct SioRasterInfo {
    int32_t width, height, xResolution, yResolution, bitsPerPixel, compressed, colorModel,
        colorSpace;
} SioRasterInfo;

/* One part of an output: depth 0 means the part is absent. */
typedef struct SioPart {
    int32_t depth, compression, quality, reserved, xResolution, yResolution;
} SioPart;

/* Document types: 0 none, 1 TIFF through the layered TIFF library, 2 layered TIFF, 3 PDF,
 * 4 JPEG, 5 an engine writer's image, 6 TIFF by the engine's TIFF writer, 7 GIF, 8 PNG, 9
 * as the source, 10 a raster in memory. Resolutions of 65000 mean no limit. */
typedef struct SioAttributes {
    int32_t documentType, subtype, orientation;
    SioPart contone, binary;
    int32_t layer;        /* 0 not set, 1 one image, 2 layered */
    int32_t pageFileMode; /* 0 not set, 1 one file per page, 2 all pages in one file */
} SioAttributes;

/* Compression codes of a part. */
#define SIO_COMP_NONE 1
#define SIO_COMP_G3 4
#define SIO_COMP_G3_2D 8
#define SIO_COMP_G4 16
#define SIO_COMP_JBIG2 2048
#define SIO_COMP_FLATE 0x4000
#define SIO_COMP_JPEG 32
#define SIO_COMP_JPEG2 16416
#define SIO_COMP_AS_IT_COMES 0x40000

typedef struct SioHead {
    uint32_t tag;
    void *self;
    uint32_t kind;
} SioHead;

typedef struct SioState {
    SioHead head;
    struct QEngFileFormatInfo *formats; /* freed through its own free operation */
    IPWState *ipw;
    char *exeFolder;     /* the first folder given, or null */
    SState *settings;    /* loaded on first use */
} SioState;

/* The slots of a source; each takes the source's or the page's format state first. */
typedef struct SioSourceOps {
    int32_t (*getPageCount)(void *source, int32_t *count);
    int32_t (*getPage)(void *source, int32_t number, void **page);
    int32_t (*closeSource)(void *source);
    int32_t (*getRasterInfo)(void *page, SioRasterInfo *info);
    int32_t (*getAttributes)(void *page, SioAttributes *attributes);
    int32_t (*freePage)(void *page);
    int32_t (*getPixr)(void *page, Pixr **raster);        /* borrowed from the page */
    int32_t (*getNativeImage)(void *page, void **image);
    int32_t (*getBinaryPixr)(void *page, Pixr **raster);  /* borrowed from the page */
} SioSourceOps;

typedef struct SioSource {
    SioHead head;
    SioState *state;
    int32_t nativeKind; /* 1 raster, 2 layered image */
    void *formatState;
    SioSourceOps ops;
    int32_t inputType;
    int32_t pageCount;  /* 0 until known */
    char *path;
} SioSource;

typedef struct SioPage {
    SioHead head;
    SioState *state;
    SioSource *source;  /* null for a derived page */
    int32_t haveInfo, haveAttributes;
    SioRasterInfo info;
    SioAttributes attributes;
    void *pageState;
    SioSourceOps ops;
    int32_t nativeKind;
    int32_t number;     /* 1-based; 0 for a derived page */
} SioPage;

typedef struct SioSinkOps {
    int32_t (*writePage)(void *sink, SioPage *page, const SioAttributes *target);
    int32_t (*closeSink)(void *sink);
} SioSinkOps;

typedef struct SioSink {
    SioHead head;
    SioState *state;
    int32_t nativeKind;
    void *formatState;
    SioSinkOps ops;
    SioAttributes target;
    int32_t pagesWritten;
    char *path;
} SioSink;

/* ---- State ---- */

/* A new state in *out (FreeSioState): the engine's format table and a raster-core state.
 * 0; 1 no memory; 2 null out; 6 when the raster-core state cannot be made (nothing made);
 * 10000 when the format table cannot be read (the state is made without it, and callers
 * treat this as a failure). */
int32_t InitSioState(SioState **out);
/* Frees the settings, the exe folder, the format table, the raster-core state and the
 * object; sets *state to null. 2 for a bad object. */
int32_t FreeSioState(SioState **state);
/* Keeps a copy of the first folder given; later ones are ignored. */
int32_t SioSetExeFolder(SioState *state, const char *folder);
/* The installation folder: the exe folder when one was set, else the folder of the
 * library holding this code. A new string (free). */
char *SioInstallationFolder(SioState *state);
/* The layered-image settings (borrowed; kept in the state), loaded on first use from
 * "zizazuZEjpgSettings.cfg" in the installation folder or, when it cannot be opened
 * there, in its "bin" subfolder; the defaults when neither opens. The current folder is
 * never searched. 12 when the file cannot be read as settings. */
int32_t SioGetSettings(SioState *state, SState **settings);

/* ---- Sources ---- */

/* The input type of a reader operation name ("readtif" 1, "readpdf" 3, "readjpg" 4,
 * "readbmp" 5, "readgif" 7, "readpng" 8; any other 0). */
int32_t SioInputTypeOfReader(const char *reader);
/* The input type of a file by the engine's format table. 2 bad state or null path; 6 when
 * the engine knows no format for it or its reader has no input type. */
int32_t SioFileInputType(SioState *state, const char *path, int32_t *type);
/* Opens a source for the file, made by the constructor of its input type, and learns its
 * page count. 2 bad state, null path or null out; 6 unknown or unsupported type; the
 * constructor's and getPageCount's failures (the source is then closed). */
int32_t InitSioFile(SioState *state, const char *path, SioSource **out);
/* A source over a format's slots and state, for the constructors: 1 no memory, 2 bad
 * state or arguments. The page count is not yet asked. */
int32_t InitSioSourceWith(SioState *state, const char *path, int32_t inputType,
                          int32_t nativeKind, const SioSourceOps *ops, void *formatState,
                          SioSource **out);
/* The kept page count, else getPageCount's (12 without that slot). */
int32_t SioFilePageCount(SioSource *source, int32_t *count);
/* closeSource, then frees the object and sets *source to null. */
int32_t CloseSioFile(SioSource **source);

/* ---- Pages ---- */

/* Page number (1 to the page count, else 2) of the source. */
int32_t InitSioPage(SioSource *source, int32_t number, SioPage **out);
/* A page over a raster made by a page operation: no source, number 0, the input page's
 * attributes, raster information made from the raster, and the raster (borrowed) as its
 * getPixr answer. The input page's attribute failures are returned. */
int32_t InitSioDerivedPage(SioPage *input, Pixr *raster, SioPage **out);
/* A page a conversion step fills: no source, number 0, copies of the input page's
 * attributes and raster information, of native kind 1 (a raster) or 2 (a layered image),
 * answering its pageState (borrowed; the step sets it once made, null until then: 32) to
 * getPixr and getNativeImage. The input page's failures are returned. */
int32_t InitSioNodePage(SioPage *input, int32_t nativeKind, void *native, SioPage **out);
int32_t getSioRasterInfo(SioPage *page, SioRasterInfo *info);
int32_t getSioPageAttr(SioPage *page, SioAttributes *attributes);
/* The page's rows into buffer as bottom-up bitmap rows padded to 4 bytes (one channel
 * as it is, three as B, G, R bytes). 2 for a null buffer or one smaller than height x
 * padded row bytes; 32 for another channel count or a failed copy; getPixr's failures. */
int32_t getSioRasterData(SioPage *page, void *buffer, size_t bufferBytes);
/* *blank 1 when the page's 1-bit raster is blank, else 0. 2 for a null answer; 32 when the
 * test fails; getBinaryPixr's failures; 6 in a build without the blank-page test. */
int32_t SioTestBlankPage(SioPage *page, int32_t *blank);
int32_t SioTestForm(SioPage *page);     /* 6 */
int32_t SioProcessForm(SioPage *page);  /* 6 */
int32_t SioReleaseForm(SioPage *page);  /* 0 */
/* freePage, then frees the object and sets *page to null. */
int32_t ReleaseSioPage(SioPage **page);

/* ---- Sinks ---- */

void SioResetAttributes(SioAttributes *attributes);
/* A sink for the attributes' document type. 2 bad state or arguments; 6 for a type no
 * constructor serves. */
int32_t InitSioDocument(SioState *state, const char *path, const SioAttributes *attributes,
                        SioSink **out);
int32_t InitSioSinkWith(SioState *state, const char *path, const SioAttributes *attributes,
                        int32_t nativeKind, const SioSinkOps *ops, void *formatState,
                        SioSink **out);
/* Copies the target attributes (reset on failure). */
int32_t SioGetAttributes(SioSink *sink, SioAttributes *attributes);
/* Writes a page; a part whose compression is 0x40000 takes the given record (optional)
 * for this page. *written (optional) gets the count of pages written. */
int32_t SioWritePage(SioSink *sink, SioPage *page, const SioPart *binary,
                     const SioPart *contone, int32_t *written);
/* closeSink, then frees the object and sets *sink to null. */
int32_t FreeSioDocument(SioSink **sink);

/* ---- Helpers ---- */

/* Reads count bytes; 0 when all came, 2000 on a read error, else the (non-zero) number
 * read. *got (optional) the number read. */
size_t SioReadExact(FILE *file, void *buffer, size_t count, size_t *got);
/* path with "-<number>" before its extension (from the last "." of the whole path), or
 * appended with "." and defaultExtension (optional) when the path has no "." past its
 * first character. A new string in *out (free). 2 null path or out, 1 no memory. */
int32_t SioNumberedName(const char *path, int32_t number, const char *defaultExtension,
                        char **out);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_SIO_H */
