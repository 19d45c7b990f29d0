/* The pipeline's TIFF and TIFF-FX (RFC 2301, mixed raster content included) library: the
 * frame shared by reading and writing, and the reader.
 *
 * The library never opens a file: every file is reached through five callbacks that the
 * caller gives when it opens it. Every handle (library, file, page, image) begins with a
 * TfxHandleHead; every call checks it first: a null handle or one whose self pointer is
 * not its own address gives 2 and nothing is done; a self-pointing handle with another
 * magic word gives the warning 10000 and nothing is done. Every block the library hands
 * out or keeps comes from the allocate callback of its library record.
 *
 * Reading is lazy: opening reads the header, the directory chain is followed when a page
 * count or a page is first needed, an image's tags are read when first needed.
 *
 * Results are TfxResult codes; codes of 10000 and above are warnings, after which the
 * outputs are valid. Offsets are those of classic TIFF (32 bits). The library takes no
 * locks: calls on one file must not overlap, and one library must not be used by two
 * threads at once. */
#ifndef CONVPIPE_TIFFFX_H
#define CONVPIPE_TIFFFX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct IPWState;

typedef int32_t TfxResult;
enum TfxResultCodes {
    TFX_OK = 0,
    TFX_NO_MEMORY = 1,         /* an allocation failed */
    TFX_BAD_PARAMETER = 2,     /* bad handle, null output, index out of range */
    TFX_UNSUPPORTED = 6,       /* a value, layout or coding the library does not handle */
    TFX_MISSING_DATA = 12,     /* data the call needs is missing */
    TFX_NOT_TIFF = 19,         /* byte-order mark or version word wrong */
    TFX_WRONG_SEQUENCE = 21,   /* the handle is not in the state the call needs */
    TFX_CHAIN_UNKNOWN = 22,    /* the directory chain cannot be read */
    TFX_MALFORMED = 23,        /* a count, type, offset or value contradicts the format */
    TFX_NULL_ARGUMENT = 118,   /* the JPEG decoder set-up lacks an argument */
    TFX_SHORT_READ = 2000,
    TFX_SHORT_WRITE = 2001,
    TFX_SEEK_FAILED = 2002,
    TFX_TELL_FAILED = 2003,
    TFX_JPEG_LAYOUT_COLOUR = 7007, /* a grey JPEG row layout asked with another output colour */
    TFX_WARN_TOLERATED = 10000, /* a value tolerated without use, or a damaged magic word */
    TFX_WARN_ADJUSTED = 10001   /* the library adjusted a value */
};

/* The magic word of every handle. */
enum { TfxHandleMagic = 0x00494F00 };

/* The head of every handle. */
typedef struct TfxHandleHead {
    void *self;     /* the handle's own address */
    uint32_t magic; /* TfxHandleMagic */
} TfxHandleHead;

/* The five callbacks of one file; user is the caller's word given at open. read and write
 * return the bytes moved (anything but count fails the call with 2000 or 2001); seek goes to
 * an absolute offset and returns the new position (anything else is 2002); seekEnd goes to
 * the end and returns the file length (the reader checks every offset against it); tell
 * returns the position (negative: 2003). */
typedef size_t (*TfxReadFn)(void *user, void *buffer, size_t count);
typedef size_t (*TfxWriteFn)(void *user, const void *buffer, size_t count);
typedef int64_t (*TfxSeekFn)(void *user, int64_t offset);
typedef int64_t (*TfxSeekEndFn)(void *user);
typedef int64_t (*TfxTellFn)(void *user);
typedef struct TfxFileCallbacks {
    TfxReadFn read;
    TfxWriteFn write;
    TfxSeekFn seek;
    TfxSeekEndFn seekEnd;
    TfxTellFn tell;
} TfxFileCallbacks;

/* The allocator of a library: reserved is always 0; userData is the record's
 * allocUserData. allocate returns null when memory runs out. */
typedef void *(*TfxAllocFn)(size_t size, intptr_t reserved, void *userData);
typedef void (*TfxFreeFn)(void *block, intptr_t reserved, void *userData);

/* The default allocator's counters: bytes in use and their peak. */
typedef struct TfxAllocCounters {
    uint32_t bytesInUse;
    uint32_t peakBytesInUse;
} TfxAllocCounters;

/* The library record. A caller may replace allocate, release and allocUserData before it
 * opens its first file (and must then not touch them again). */
typedef struct TfxLibrary {
    TfxHandleHead head;
    uint32_t fileCounter;   /* files opened so far */
    uint32_t version;       /* 0x123ABC02 */
    void *context;          /* the caller's word, kept only */
    TfxAllocFn allocate;
    TfxFreeFn release;
    void *allocUserData;    /* with the defaults: &counters */
    struct IPWState *ipwState; /* borrowed; null until tfxSetIPWState */
    uint32_t stateCompanion;
    TfxAllocCounters counters;
} TfxLibrary;

typedef struct TfxReadFile TfxReadFile;
typedef struct TfxPage TfxPage;
typedef struct TfxImage TfxImage;

/* Compression codes. */
enum TfxCompression {
    TFX_COMP_NONE = 1, TFX_COMP_CCITT_RLE = 2, TFX_COMP_G3_1D = 4, TFX_COMP_G3_2D = 8,
    TFX_COMP_G4 = 16, TFX_COMP_JPEG = 32, TFX_COMP_34667 = 128, TFX_COMP_34673 = 256,
    TFX_COMP_JBIG = 2048, TFX_COMP_JBIG_T43 = 4096, TFX_COMP_8192 = 8192,
    TFX_COMP_OTHER = 0x10000, TFX_COMP_LZW = 0x80000, TFX_COMP_PACKBITS = 0x100000
};

/* Sample layouts. */
enum TfxImageType {
    TFX_TYPE_UNKNOWN = 0, TFX_TYPE_BILEVEL = 1, TFX_TYPE_GREY4 = 2, TFX_TYPE_GREY8 = 3,
    TFX_TYPE_PALETTE4 = 4, TFX_TYPE_PALETTE8 = 5, TFX_TYPE_RGB4 = 6, TFX_TYPE_RGB8 = 7,
    TFX_TYPE_CMYK1 = 8, TFX_TYPE_CMYK4 = 9, TFX_TYPE_CMYK8 = 10
};

/* Colour spaces, from PhotometricInterpretation 0, 1, 2, 5, 6, 8, 9 and 10. */
enum TfxColourSpace {
    TFX_CS_UNKNOWN = 0, TFX_CS_WHITE_IS_ZERO = 1, TFX_CS_BLACK_IS_ZERO = 2, TFX_CS_RGB = 3,
    TFX_CS_SEPARATED = 4, TFX_CS_YCBCR = 5, TFX_CS_CIELAB = 6, TFX_CS_ICCLAB = 7,
    TFX_CS_ITULAB = 8
};

/* ---- Frame ---- */

/* Creates the library record from the run-time heap, with the guarded allocator installed
 * (allocUserData = &counters).
 *   context  in   kept for the caller
 *   out      out  the new library, owned by the caller for the life of the process; null
 *                 after a failure
 * Returns 0; 2 for a null out; 1 when the heap is exhausted. */
TfxResult tfxCreateLibrary(void *context, TfxLibrary **out);

/* Binds the bit-level state (borrowed, kept as long as the library) and clears the
 * companion word. Returns 0; 2 for a null state (the library is left as it was); the
 * handle check's result. */
TfxResult tfxSetIPWState(TfxLibrary *library, struct IPWState *state);

/* The bit-level state bound to the library a file was opened through.
 *   state  out  the borrowed state; null after a failure
 * Returns 0; 12 when no state is bound; 2 for a null state; the handle check's result. */
TfxResult tfxGetIPWState(TfxReadFile *file, struct IPWState **state);

/* The default allocator. Each block carries its rounded size and a guard word before it
 * and a guard word after it (12 bytes); sizes are rounded up to 4 bytes and counted in
 * counters (a TfxAllocCounters). A size of 0 or null counters gives null. */
void *tfxGuardedAlloc(size_t size, intptr_t reserved, void *counters);
/* Gives back a block of tfxGuardedAlloc and uncounts it. A block whose address, length or
 * guard words are damaged is reported on the standard error stream and kept (never given
 * back to the heap). Null block or counters: nothing happens. */
void tfxGuardedFree(void *block, intptr_t reserved, void *counters);

/* Gives back a block a read call handed out (a raw strip buffer) through the library of
 * the image's file. Returns 0 (also for a null block); the handle check's result. */
TfxResult tfxFree(TfxImage *image, void *block);

/* Completes and releases a file opened for reading or writing: every page, image, table
 * and list it owns, and the record itself, whatever the result. For a write file the
 * directories marked for it are rewritten, CodingMethods and every PageNumber's page count
 * completed first; the first failure of these is the result. The handle is invalid
 * afterwards. Returns 0; 21 when the file is not open or already closing (it is released
 * all the same); the writer's failures; the handle check's result (then nothing is
 * released). */
TfxResult tfxClose(TfxReadFile *file);

/* ---- Opening and the directory chain ---- */

/* Opens a file for reading: reads its 8-byte header and learns its length.
 *   library  in   the library whose allocator serves the file
 *   user     in   passed first to every callback; the caller keeps the file open until
 *                 tfxClose
 *   reserved in   0
 *   read, write, seek, seekEnd, tell  in  the file's callbacks (all required)
 *   out      out  the new file, owned by the caller (tfxClose); null after a failure
 * Returns 0; 2 for a bad library, a null callback or out; 1; 2000 or 2002 from the
 * header; 19 for a file that is not TIFF. */
TfxResult tfxReadOpen(TfxLibrary *library, void *user, intptr_t reserved, TfxReadFn read,
                      TfxWriteFn write, TfxSeekFn seek, TfxSeekEndFn seekEnd, TfxTellFn tell,
                      TfxReadFile **out);

/* Counts the directory chain on first use (opening page 0 on the way).
 *   generation out  7 for files opened for reading
 *   second     out  0 for files opened for reading
 *   pageCount  out  top-level directories
 * Returns 0 or the warning of opening page 0; 12 when page 0 has no first image; 23 for a
 * chain that loops or holds more than 65535 directories; the read's failure. Outputs are 0
 * after a failure. */
TfxResult tfxReadGetDocInfo(TfxReadFile *file, uint8_t *generation, uint8_t *second,
                            uint16_t *pageCount);

/* ---- Pages and images ---- */

/* Opens page index (negative: the last page) and loads its layer structure.
 *   layerTable  out  optional: the page's layer table (one count per layer 1..layerCount),
 *                    borrowed, valid until the next call on the page
 *   layerCount  out  layers in the table
 *   annotationCount out  entries of the page annotation directory
 *   page        out  the page, owned by the file; null when the file has no directories
 * Returns 0 or a warning of loading; 21 when the chain is not counted; 12 for an index
 * beyond the chain or a page without layers; 23 for a malformed directory; read failures. */
TfxResult tfxReadGetPage(TfxReadFile *file, int32_t index, const uint32_t **layerTable,
                         uint32_t *layerCount, uint16_t *annotationCount, TfxPage **page);

/* The fitted information of image (layer, sequence) of a page. layer 0 means the first
 * image's layer and is allowed only while the layer table is empty.
 *   x, y        out  position in pixels of the first image's grid
 *   xRes, yRes  out  dots per inch
 *   width, height, rowsPerStrip  out
 *   compression out  TfxCompression;  type out  TfxImageType
 *   colormap    out  optional, 768 bytes: 256 red, green, blue triples
 *   image       out  the image, owned by the page
 * Outputs are cleared first. Returns 0, 10000 or 10001; 2 for a layer or sequence out of
 * range; 21 for a page without first image; 12 when no image matches; 23 for an image
 * outside the first image or of zero size; load failures. */
TfxResult tfxReadGetImageInfo(TfxPage *page, uint32_t layer, uint32_t sequence, int32_t *x,
                              int32_t *y, uint32_t *xRes, uint32_t *yRes, uint32_t *width,
                              uint32_t *height, uint32_t *rowsPerStrip, uint32_t *compression,
                              uint32_t *type, uint8_t *colormap, TfxImage **image);

/* The image's TfxColourSpace (loading it if needed; warnings tolerated). */
TfxResult tfxReadGetImageParam(TfxImage *image, uint32_t *colourSpace);

/* Puts an idle image into reading state and keeps mode. 21 when it is reading or being
 * written. */
TfxResult tfxReadBeginImage(TfxImage *image, uint32_t mode);
/* Ends reading: frees the image's strip buffer and decode raster. 21 unless reading. */
TfxResult tfxReadEndImage(TfxImage *image);

/* The strip holding row (a row past the height is the last row) of an image, or of a
 * page's first image. Returns 0; 12 when the strips cannot be mapped; 2 for null outputs. */
TfxResult tfxReadGetStripInfo(void *imageOrPage, uint32_t row, uint32_t *stripIndex,
                              uint32_t *firstRow, uint32_t *rowCount);

/* The stored byte count of the strip that starts at row. 21 unless the image's tags are
 * read; 2 unless row starts a strip; 23 for a strip without offsets. */
TfxResult tfxReadGetStripSize(TfxImage *image, uint32_t row, uint32_t *byteCount);

/* Reads the raw strip of rows [firstRow, firstRow + rowCount): FillOrder 2 undone, a JPEG
 * strip's tables merged in after its APPn and COM segments.
 *   buffer    in/out  a block of this library (or null) of *capacity bytes; replaced by a
 *                     larger one when too small; owned by the caller (tfxFree)
 *   capacity  in/out
 *   byteCount out     bytes now in the buffer
 * Returns 0; 21 unless reading; 2 unless the strip starts at firstRow with rowCount rows;
 * 23 for a strip past the file or a JPEG strip the tables cannot join; read failures. */
TfxResult tfxReadRawStrip(TfxImage *image, uint32_t firstRow, uint32_t rowCount,
                          uint8_t **buffer, uint32_t *capacity, uint32_t *byteCount);

/* Parses the header of a segmented strip (strip bytes of byteCount).
 *   entryCount out; entries out: entryCount words, a new block of the library (tfxFree),
 *   null for none; payload out: inside strip; payloadLength out
 * Returns 0; 2 for fewer than 7 bytes; 23 when neither layout fits or the entries or the
 * payload would pass the strip's end. */
TfxResult tfxReadParseSegmentHeader(TfxImage *image, const uint8_t *strip, uint32_t byteCount,
                                    uint16_t *entryCount, uint32_t **entries,
                                    const uint8_t **payload, uint32_t *payloadLength);

/* The number of attached reduced images (tag 34694 chain), loading the chain. */
TfxResult tfxReadGetAttachedCount(TfxImage *image, uint32_t *count);
/* The information of attached image number sequence. 2 when there is none of that number;
 * 23 for a chain that loops. */
TfxResult tfxReadGetAttachedInfo(TfxImage *image, uint32_t sequence, int32_t *x, int32_t *y,
                                 uint32_t *xRes, uint32_t *yRes, uint32_t *width,
                                 uint32_t *height, uint32_t *rowsPerStrip,
                                 uint32_t *compression, TfxImage **attached);

/* Annotation entry index of a page: type, values[0..4] (the fifth 0 for 28-byte entries)
 * and the data length. 21 unless the page is loaded; 2 for an index past the count; 12 for
 * a table out of sequence; 23 for a table offset below 8, a table chain that loops or a
 * wrong annotation index. */
TfxResult tfxReadGetAnnotation(TfxPage *page, uint32_t index, uint16_t *type,
                               uint32_t values[5], uint32_t *dataLength);
/* Reads the data of annotation index into buffer (byteCount bytes, which must be the
 * entry's data length, else 2). 21 when the entry has no data. */
TfxResult tfxReadGetAnnotationData(TfxPage *page, uint32_t index, uint32_t byteCount,
                                   void *buffer);

/* Shared-data entry number entry of the file. 23 unless the file has shared-data tables,
 * or when the chain ends (or loops) before the entry; 21 for an offset of 0. */
TfxResult tfxReadGetSharedEntry(TfxReadFile *file, uint32_t entry, uint32_t *dataOffset,
                                uint32_t *dataLength, uint16_t *kind, uint16_t *reserved16,
                                uint32_t *reserved32);

/* Sets the page mark (page state 0x10000). */
TfxResult tfxReadMarkPage(TfxPage *page);
/* Marks an image's rows per strip unknown (reported as 0). 21 when being written. */
TfxResult tfxReadMarkRowsPerStripUnknown(TfxImage *image);

/* ---- Tag values. Each clears *present, and when the value exists fills the outputs and
 * sets *present to 1. Returns 0, 2 for a null output, or the handle check's result. ---- */

/* Unsigned 16-bit tag values of an image, by tag number: 259 Compression, 262
 * PhotometricInterpretation, 263 Threshholding, 274 Orientation, 284 PlanarConfiguration,
 * 296 ResolutionUnit, 317 Predictor, 531 YCbCrPositioning. 2 for another tag. */
TfxResult tfxReadGetTagShort(TfxImage *image, uint32_t tag, uint16_t *value, int32_t *present);
/* Unsigned 32-bit tag values: 278 RowsPerStrip, 292 T4Options, 293 T6Options, 436. */
TfxResult tfxReadGetTagLong(TfxImage *image, uint32_t tag, uint32_t *value, int32_t *present);
/* Texts (borrowed, zero-terminated, valid until tfxClose): 270 ImageDescription, 305
 * Software, 315 (Artist or HostComputer, whichever came last), 34693. length is the stored
 * count (with the file's own terminator, if any); a zero always follows it. */
TfxResult tfxReadGetTagText(TfxImage *image, uint32_t tag, const char **text, uint32_t *length,
                            int32_t *present);
/* Arrays (borrowed): 433 Decode (numerator, denominator pairs, count in values), 434
 * ImageBaseColor, 530 YCbCrSubSampling (2), 529 YCbCrCoefficients (pairs), 34700. */
TfxResult tfxReadGetTagArray(TfxImage *image, uint32_t tag, const uint32_t **values,
                             uint32_t *count, int32_t *present);
/* The first reference of tag 34730 of the page's first image. */
TfxResult tfxReadGetPageAnnotationRef(TfxPage *page, uint32_t *value, int32_t *present);
/* The 34694 value of an image that carries tag 34693. */
TfxResult tfxReadGetAttachedRef(TfxImage *image, uint32_t *value, int32_t *present);
/* The recorded file positions of ModeNumber (405) and CodingMethods (403). */
TfxResult tfxReadGetModePositions(TfxReadFile *file, uint32_t *modePosition,
                                  uint32_t *codingPosition, int32_t *present);
/* Tag 34734's value minus 1, when the file has a global parameters directory and the first
 * page's first image carries the tag (the file is classified first when needed). */
TfxResult tfxReadGetFileValue(TfxReadFile *file, uint32_t *value, int32_t *present);

/* ---- Profile rules ---- */

/* The values tfxFitImageParams fits in place. */
typedef struct TfxFitValues {
    uint32_t layer, sequence;
    uint32_t type;              /* TfxImageType */
    int32_t x, y;               /* pixels of the page's first image */
    uint32_t xRes, yRes;        /* dots per inch */
    uint32_t width, height;
    uint32_t rowsPerStrip;
    const uint8_t *colormap;    /* only checked for presence */
    uint32_t compression;       /* TfxCompression */
    uint32_t colourSpace;       /* TfxColourSpace */
} TfxFitValues;

/* Makes the values fit the class of the page's file. Returns 0; 10000 when the class does
 * not take the image type (fitting stops there); 10001 when a value was rounded or a
 * colour space is unusual; 2 for a palette image without colour map or a bad page; 12 or
 * 23 from the layer-image checks. */
TfxResult tfxFitImageParams(TfxPage *page, TfxFitValues *values);

/* The file type record of tfxReadGetFileType. */
typedef struct TfxFileType {
    uint32_t type;
} TfxFileType;

/* Classifies a file: out->type becomes 6 and the file's class 14 for a file with pages, 6
 * and 6 without. Returns 0; 12 for the profile combinations the rules reject; failures of
 * reading the chain and page 0. */
TfxResult tfxReadGetFileType(TfxReadFile *file, TfxFileType *out);

/* ---- Writing ----
 *
 * A file opened for writing is a TfxWriteFile (the same record as a read file). Every
 * file written is little-endian classic TIFF: each block is appended at the end of the file
 * on a 4-byte boundary and later values are completed in place; a block that would start
 * past 4 GiB fails with 2001. The order of calls is: tfxWriteOpen; per page either
 * tfxWriteCopyPage, or tfxWriteAddPage, tfxWriteSetPageInfo (once per image; layered
 * classes take several), optionally tfxWriteSetSubsampling, tfxWriteBeginImage, then
 * tfxWritePixr or one tfxWriteRawStrip per strip, tfxWriteEndImage, tfxWriteEndPage;
 * finally tfxClose, which completes the directories. Calls out of this order give 21. */

typedef struct TfxReadFile TfxWriteFile;

/* The class of a written file: which profile tags, layering and codings it takes. */
enum TfxFileClass {
    TFX_CLASS_PLAIN = 0,        /* plain TIFF without profile tags */
    TFX_CLASS_FX_S = 1,         /* TIFF-FX profile S: one strip per image, FillOrder 2 */
    TFX_CLASS_FX_F = 2,         /* profile F */
    TFX_CLASS_FX_J = 3,         /* profile J */
    TFX_CLASS_FX_C = 4,         /* profile C */
    TFX_CLASS_FX_L = 5,         /* profile L */
    TFX_CLASS_FX_M = 6,         /* profile M: mixed raster content, pages hold layers */
    TFX_CLASS_PRIVATE = 7,      /* FaxProfile 7 and the private global tags 34687-34689 */
    TFX_CLASS_MULTI = 8,        /* layered multi-profile file with the private global tags */
    TFX_CLASS_FX_C2 = 11,       /* as 4 */
    TFX_CLASS_FX_M2 = 12,       /* as 6 */
    TFX_CLASS_MULTI2 = 13,      /* as 8 */
    TFX_CLASS_STRIPPED = 14     /* plain TIFF, one strip per image, old-style JPEG */
};

/* Begin flags of tfxWriteBeginImage. */
enum TfxBeginFlags {
    TFX_BEGIN_BLACK_IS_ZERO = 0x4,     /* the raster's samples read 0 as black */
    TFX_BEGIN_PLANES = 0x8,            /* three-sample rows kept as planes */
    TFX_BEGIN_RAW = 0x20,              /* compressed strips only (tfxWritePixr refused) */
    TFX_BEGIN_NO_SUBSAMPLING = 0x100,  /* set by the writer for YCbCrSubSampling 1,1 */
    TFX_BEGIN_JPEG_TABLES = 0x200,     /* tag JPEGTables, tables taken out of every strip */
    TFX_BEGIN_COLOUR_JPEG = (int32_t)0x80000000 /* three-sample rows arrive for JPEG coding */
};

/* Creates a file for writing and writes its 8-byte header ("II", 42, 0).
 *   library  in   the library whose allocator serves the file
 *   user     in   passed first to every callback; the caller keeps it open until tfxClose
 *   kind     in   ignored: the writer makes kind 7
 *   fileClass in  TfxFileClass
 *   read, write, seek, seekEnd, tell  in  the file's callbacks (all required)
 *   out      out  the new file, owned by the caller (tfxClose); null after a failure
 * Returns 0; 2 for a bad library, a null callback or out, or a class this writer does not
 * make (9, 10); 1; 2001 or 2002 from writing the header (the file is released). */
TfxResult tfxWriteOpen(TfxLibrary *library, void *user, uint8_t kind, uint8_t fileClass,
                       TfxReadFn read, TfxWriteFn write, TfxSeekFn seek, TfxSeekEndFn seekEnd,
                       TfxTellFn tell, TfxWriteFile **out);

/* Inserts a new page at position (negative: after the last page); pages at and after it
 * move up by one.
 *   page  out  the new page, owned by the file; null after a failure
 * Returns 0; 21 when the file is not open for writing; 2 for a position above the page
 * count or a null out; 1. */
TfxResult tfxWriteAddPage(TfxWriteFile *file, int32_t position, TfxPage **page);

/* Creates an image of an open page, its values fitted to the file's class
 * (tfxFitImageParams). The first image of a page has layer 1 or 2 and becomes the page's
 * primary image; layered classes (6, 8, 12, 13) take further images of any layer, numbered
 * by sequence within their layer.
 *   type        in   TfxImageType
 *   x, y        in   offset on the page, pixels of the first image's grid
 *   xRes, yRes  in   dots per inch
 *   rowsPerStrip in  0: fitted (class 1: the height)
 *   colormap    in   768 bytes (256 RGB triples; 16 used for type 4); required for types
 *                    4 and 5, copied
 *   image       out  owned by the page; null after a failure
 * Returns 0 or the fitting's warning; 21 when the page is not open or a first image has
 * another layer; 10000 for a second image in a class without layers (none is made); 2 for
 * a palette image without colour map; 12 for a layer and sequence already on the page; the
 * fitting's failures; 1. */
TfxResult tfxWriteSetPageInfo(TfxPage *page, uint32_t layer, uint32_t type, int32_t x, int32_t y,
                              uint32_t xRes, uint32_t yRes, uint32_t width, uint32_t height,
                              uint32_t rowsPerStrip, const uint8_t *colormap, TfxImage **image);

/* Records YCbCrSubSampling (h, v) of an image not yet begun. 21 once its directory is
 * written. */
TfxResult tfxWriteSetSubsampling(TfxImage *image, uint32_t horizontal, uint32_t vertical);

/* Starts an image: fits its values, writes its directory and links it into the file.
 *   flags        in      TfxBeginFlags
 *   compression  in/out  TfxCompression asked; the one written
 *   quality      in/out  JPEG quality: 0 gives 75, above 100 gives 100; 0 for other codings
 *   colourSpace  in/out  TfxColourSpace asked; the one written
 * Returns 0 or a warning; 21 when the image is already begun or the page before has no
 * directory yet; 2 for null outputs or a compression the file cannot name; 6 for an image
 * type other than 1 to 10 (21 for type 11), or a three-sample JPEG image without
 * TFX_BEGIN_COLOUR_JPEG; 12; 2001, 2002 from writing. */
TfxResult tfxWriteBeginImage(TfxImage *image, uint32_t flags, uint32_t *compression,
                             uint32_t *quality, uint32_t *colourSpace);

/* Codes raster rows into strips of the image.
 *   channels        in      one row base per channel (three for types 6 and 7), rows in the
 *                           raster core's word order (framed or not), strideBytes apart
 *   firstSourceRow  in/out  first row of the channels to take; advances by the rows taken
 *   rowCount        in      rows given (cut at the image's height)
 *   firstImageRow   in      image row of the first row given; must continue the rows
 *                           given before
 *   rowsTaken       out
 * Returns 0; 21 when the image is not open or in raw-strip mode, or rows skip or repeat; 2
 * for null arguments or a stride shorter than a row; 6 for a coding this writer cannot
 * produce; 12 without a bit-level state; 1; 23 for a malformed JPEG strip; 2001, 2002. A
 * failure leaves the strip unwritten; strips before it stay. */
TfxResult tfxWritePixr(TfxImage *image, const uint8_t *const *channels, int32_t strideBytes,
                       uint32_t *firstSourceRow, uint32_t rowCount, uint32_t firstImageRow,
                       uint32_t *rowsTaken);

/* Writes one compressed strip as it stands (bit-reversed in a class-1 file; the caller's
 * bytes are not changed).
 *   firstRow, rowCount  in   the strip's rows: a multiple of rows per strip and rows per
 *                            strip rows (fewer for the last strip), any with the variable
 *                            layout
 *   data, byteCount     in   the strip; 0 bytes lists an empty strip
 *   taken               out  byteCount when written
 * Returns 0; 21 when the image is not open; 2 for rows that do not match the layout or
 * pass the height; 12 for a strip out of sequence; 1; 2001, 2002. */
TfxResult tfxWriteRawStrip(TfxImage *image, uint32_t firstRow, uint32_t rowCount,
                           const uint8_t *data, uint32_t byteCount, uint32_t *taken);

/* Ends an image: frees its strip buffers and coder state (rows buffered short of a strip
 * are dropped) and completes a variable strip layout. Returns 0; 21 unless open; 12 or a
 * write failure from the strip tables. */
TfxResult tfxWriteEndImage(TfxImage *image);

/* Ends a page. Returns 0; 21 unless open. */
TfxResult tfxWriteEndPage(TfxPage *page);

/* Copies page pageIndex of a file open for reading into a write file at position
 * (negative: after the last page), strips byte for byte, with its layer and attached
 * images; shared data the strips refer to is copied once per write file and renumbered.
 *   copyAnnotations in  non-zero: the page's annotations too (else only the mark)
 * Returns 0 or a warning; 21 when the read file's chain is not counted; 6 for a first page
 * whose global parameters hold ModeNumber; 12 for a strip written short or out of layout;
 * 23 for a layer image whose resolution does not divide the first image's, a layer that
 * crosses strips in a class without layers, a shared-data reference list or entry that
 * does not fit; the reading and writing calls' failures. A failed copy leaves what it
 * wrote; the write file stays usable. */
TfxResult tfxWriteCopyPage(TfxReadFile *readFile, TfxWriteFile *writeFile, int32_t pageIndex,
                           int32_t position, int32_t copyAnnotations);

/* Sets the file value (tag 34734, stored as value + 1). Returns 0; 22 for a file not made
 * by this writer; 21 when the global parameters are written without a place for it; 23 for
 * a place below offset 8; write failures. */
TfxResult tfxWriteSetFileValue(TfxWriteFile *file, uint32_t value);

/* Stands for the operations the library does not offer: returns 6. */
TfxResult tfxNotSupported(void);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_TIFFFX_H */
