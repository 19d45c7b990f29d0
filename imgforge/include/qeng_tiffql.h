/* The layered TIFF glue: the two back ends of the TIFF IFD toolkit's I/O table, opening
 * and closing layered TIFF files, the Global Parameters record, and the per-image record
 * ImageInfo that the layered reader and writer share, with its translation into an engine
 * header structure.
 *
 * Texts go to the standard error stream. Records handed out here are engine memory
 * (qeng_memory.h) unless said otherwise; free them with the functions named. */
#ifndef QENG_TIFFQL_H
#define QENG_TIFFQL_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_sb.h"
#include "qeng_tiff7.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the table over C run-time descriptors. Returns 0. */
IMGFORGE_API int InitDefaultIO(TIFFFileIO *io);
/* Fills the table over the engine's handle streams (QEngIO_HANDLE); the engine's back end.
 * Its open: "r" read (must exist), "w" write, "a" read and write keeping the file, "b" read
 * and write truncating the file; created with read and write for the owner. Returns 0. */
IMGFORGE_API int InitDefaultWinIO(TIFFFileIO *io);

/* The Global Parameters of a file; each value follows its present flag (1 = present). */
typedef struct GPIfdInfo {
    int32_t hasProfileType;
    uint32_t profileType;   /* 1 = "Group 3 Fax" */
    int32_t hasFaxProfile;
    uint8_t faxProfile;     /* 1 S, 2 F, 3 J, 4 C, 5 L, 6 M */
    int32_t hasModeNumber;
    uint8_t modeNumber;
    int32_t hasCodingMethods;
    uint32_t codingMethods; /* bit set: 2 MH, 4 MR, 8 MMR, 16 JBIG T.85, 32 JPEG, 64 JBIG */
    int32_t hasVersionYear;
    char versionYear[4];    /* not terminated */
} GPIfdInfo;

/* Photometric codes of ImageInfo. */
#define QL_PHOTO_WHITE_IS_ZERO 0
#define QL_PHOTO_BLACK_IS_ZERO 1
#define QL_PHOTO_RGB 2
#define QL_PHOTO_CMYK 5
#define QL_PHOTO_SEPARATED3 6
#define QL_PHOTO_CIELAB 8
#define QL_PHOTO_ITULAB 10
#define QL_PHOTO_ITUL 11
#define QL_PHOTO_MAPPED 12
#define QL_PHOTO_CIEL 14
#define QL_PHOTO_HINTS 100

/* Coding codes of ImageInfo. */
#define QL_CODING_NONE 1
#define QL_CODING_T4_1D 3
#define QL_CODING_T4_2D 4
#define QL_CODING_T6 5
#define QL_CODING_JPEG 7
#define QL_CODING_JBIG 9
#define QL_CODING_JBIG2 10
#define QL_CODING_DEFLATE 34714

typedef struct ImageInfo ImageInfo;
/* One image (one IFD) of a layered page; zero-filled at allocation. */
struct ImageInfo {
    QEngHeaderStruct *header; /* cache of __CreateHdrStructFromII (owned) */
    int32_t blank;            /* 1 for a record of __InitializeBlankII */
    int32_t coding;           /* QL_CODING_*, or a Compression value it does not name */
    int32_t reversed;         /* FillOrder 2: strip bytes are bit-reversed before decoding */
    char *iccName;            /* owned */
    int32_t width, height, bitsPerSample, samplesPerPixel;
    int32_t xres, yres;       /* whole pixels per unit; 0 or -1 when unknown */
    int32_t resUnit;          /* 1 none, 2 inch, 3 cm */
    int32_t xoff, yoff;       /* position on the page in pixels */
    int32_t layer;            /* 0 = none */
    int32_t imageNumber;      /* 0-based within the layer */
    int32_t pageNumber;
    int32_t newSubfileType;
    int32_t photometric;      /* QL_PHOTO_*, or a PhotometricInterpretation it does not name */
    uint32_t decode[6][2];    /* numerator, denominator (never 0) */
    int32_t hasDecode;
    int32_t *colormap;        /* owned: 3 values 0..255 per entry, 2^bits + 1 entries */
    int32_t colormapCount;    /* ColorMap values in the file (3 x 2^bits) */
    int32_t stripCount;
    QEngSB **strips;          /* owned: decoded data per strip, or null */
    int32_t *rowCounts;       /* owned */
    uint32_t *byteCounts;     /* owned */
    uint32_t *offsets;        /* owned; 0 = no data in the file */
    int32_t loaded;
    int32_t baseSpace;        /* photometric code of the base colour */
    int32_t baseSamples;      /* 0 = no base colour */
    double base[4];
    uint8_t base8[4];
    uint16_t base16[4];
    int32_t rowsDelivered;
    char *docName, *description, *dateTime, *artist, *copyright; /* owned texts */
    char *hints;              /* owned: the hints dictionary of a hints image */
    char *host, *make, *model, *target;
    int32_t orientation;      /* 1 to 8 */
    ImageInfo *next;
    ImageInfo *hintsImage;    /* owned list */
    QEngSB *data;             /* owned: the whole image once composed */
    /* Marks of the layered writer's banding. */
    int32_t perBand;          /* 1: a band image of __Strips1ToMany, written as one strip */
    struct QEngState *source; /* the operation its rows come from; shared by the bands of
                                 one image and ended by the writer, not by the record */
    struct QEngState **stripSources; /* owned array (the states are not): after
                                        __StripsCollapse, the source of each strip */
    int32_t stripSourceCount;
};

/* One layer slot of a page: the first and last image of the layer's list. */
typedef struct SrcpageLayer {
    ImageInfo *first;
    ImageInfo *last;
} SrcpageLayer;

#define QL_LAYER_SLOTS 15

/* One page: layer n (1 to 15) is in slot n - 1; images without ImageLayer in slot 1. */
typedef struct Srcpage {
    int32_t pageNumber;
    SrcpageLayer layers[QL_LAYER_SLOTS];
} Srcpage;

/* Opens an existing file for reading by path, or, with a null path, the open handle, and
 * reads its IFD tree. 1 with *file (close it with __CloseTIFQL), or -1 with a text. */
IMGFORGE_API int __Open2ReadTIFQL(const char *path, int handle, TIFF7File **file);
/* Opens a file for writing: new (mode "b", truncating any older file) in the byte order
 * asked for (0x4D4D "MM"), or with append set an existing one (mode "a") whose IFD tree is
 * read. 1 or -1. */
IMGFORGE_API int __Open2WriteTIFQL(const char *path, TIFF7File **file, int byteOrder, int append);
/* Destroys the tree, closes the file and frees the I/O table. 1; -1 for null. */
IMGFORGE_API int __CloseTIFQL(TIFF7File *file);
/* Reads the Global Parameters IFD into a new record (free it with qeng_internal_free).
 * 1 or -1. */
IMGFORGE_API int __ParseGPIFD(GPIfdInfo **info, TIFF7File *file);

/* A new zeroed record, or null. */
IMGFORGE_API ImageInfo *__AllocImageInfo(void);
/* A plain 8-bit image of one colour: no data in the file, one strip of width x height x
 * samples bytes whose rows come from the base colour (values: samples doubles, or null).
 * Returns 1, or -1 when memory runs out. */
IMGFORGE_API int __stdInitializeII(ImageInfo **out, int width, int height, int photometric, const double *values);
/* A blank record (byte count 0, no data) with a base colour; null on no memory. */
IMGFORGE_API ImageInfo *__InitializeBlankII(int width, int height, int baseSpace, const double *values);
/* Frees the record with everything it owns (also its hints images). Null is ignored. */
IMGFORGE_API void __FreeImageInfo(ImageInfo *info);
/* Frees a list linked through next. Returns 1. */
IMGFORGE_API int __FreeIIList(ImageInfo *list);
/* A new header structure for the image (free it with its own free method), or null with
 * a text for a colour space or compression the engine cannot express. */
IMGFORGE_API QEngHeaderStruct *__CreateHdrStructFromII(ImageInfo *info);
/* Samples of a photometric code: 3 for 2, 6, 8, 10; 4 for 5; else 1. */
IMGFORGE_API int __GetColorSpaceSamples(int photometric);
/* Photometric code of an engine colour space, -1 for one without. */
IMGFORGE_API int __ConvertSPPhotoToFXPhoto(QEngColor color);
/* Engine colour space of a photometric code, 0 (unknown) for one without. */
IMGFORGE_API QEngColor __ConvertFXPhotoToSPPhoto(int photometric);
/* Reverses the bit order of every byte; *table receives a 256-byte table (engine memory,
 * the holder frees it) on the first call. Returns 1, or -1 when memory runs out. */
IMGFORGE_API int __BitReverse(unsigned char **table, unsigned char *bytes, intptr_t length);

#ifdef __cplusplus
}
#endif

#endif
