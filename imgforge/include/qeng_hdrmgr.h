/* Header managers and header structures.
 *
 * A text image header (QEHdr) names its format and version in ID.format and ID.version.
 * A header manager is the set of nine methods that understands one such format: it turns
 * the text into a header structure that operations read directly, turns a structure back
 * into text, makes empty structures, and reads and writes the image data that follows the
 * header on a stream, chunk by chunk, in the format's framing. The engine keeps a table of
 * ten managers under the engine lock "HDRM"; rows 0 to 5 are built in:
 *
 *   row  format         version      structure type
 *   0    "internal"     "2.1"        0  QEngImageHeader   bare raster lines
 *   1    "internal"     "2.0"        0  QEngImageHeader   (written back as 2.1)
 *   2    "pixelstream"  "1.0-ascii"  1  QEngPixelStreamHeader  decimal text
 *   3    "info"         "1.0"        10 QEngInfoHeader    framed records of typed fields
 *   4    "image-ext"    "1.0"        11 QEngFramedHeader  framed raster chunks
 *   5    "pixr"         "1.0"        12 QEngFramedHeader  framed raster chunks
 *
 * Chunk frame of the framed formats (info, image-ext, pixr): four 32-bit words, in the byte
 * order the header's ID.architecture names, ahead of the chunk's bytes: byte count, line
 * count, the chunk's frameWord, and its flags masked to 0x21 (last chunk, end of image).
 *
 * Loading: every structure owns the buffer its load-chunk method fills; a chunk it delivers
 * points into that buffer and stays valid until the next load-chunk call on the structure
 * or until the structure is freed. When the header names a byte order other than the
 * engine's (little-endian), samples (and, for info streams, the integer and floating-point
 * fields of each entry) are swapped while loading, and the structure's byteOrder reports
 * the engine's order; compressed data are never swapped. Emitting frames each chunk in the
 * byte order of the structure's byteOrder, which its header names. A framed load never allocates more than the stream can deliver: the
 * buffer grows only as the data actually arrive. */
#ifndef QENG_HDRMGR_H
#define QENG_HDRMGR_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_hdr.h"
#include "qeng_io.h"
#include "qeng_memory.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEngHeaderStruct QEngHeaderStruct;

/* The nine methods of a manager, in slot order. Built-in managers fill toHeader to
 * createHeader and leave the first four null; those exist for managers whose structure is
 * the caller's own (the ..._Struct wrappers). */
typedef struct QEHdrMethods {
    int (*toStruct)(QEHdr *hdr, void *destination);                   /* 1: 1 success */
    int (*loadAll)(intptr_t word1, intptr_t word2);                   /* 2 */
    int (*fromStruct)(void *source, QEHdr **hdr);                     /* 3 */
    int (*emitAll)(intptr_t word1, intptr_t word2);                   /* 4 */
    /* 5: a new structure for the text header (not taken over); 1, or 0 on failure. */
    int (*toHeader)(QEHdr *hdr, QEngHeaderStruct **structure);
    /* 6: the next chunk from the stream; wanted lines 0 means the format's default. 1 when
     * a chunk was delivered (the last one carries QENG_CHUNK_LAST), 0 or -1 on failure. */
    int (*loadChunk)(QEngHeaderStruct *structure, QEngIO *in, QEngChunk *chunk, int lines);
    /* 7: merges the structure's fields into *hdr, which holds a copy of its rest. 1; 0
     * when a field could not be added (no memory). */
    int (*fromHeader)(QEngHeaderStruct *structure, QEHdr **hdr);
    /* 8: writes one chunk in the format's framing; 1 written, -1 on a write failure. */
    int (*emitChunk)(QEngHeaderStruct *structure, QEngChunk *chunk, QEngIO *out);
    /* 9: a new, empty structure; 1, or 0 on failure. */
    int (*createHeader)(QEngHeaderStruct **structure);
} QEHdrMethods;

#define QEHDR_NAME_SIZE 32

/* One row of the manager table. A row is free when both names are empty. */
typedef struct QEHdrManager {
    char format[QEHDR_NAME_SIZE];  /* null-terminated, at most 31 characters */
    char version[QEHDR_NAME_SIZE]; /* null-terminated, at most 31 characters */
    QEHdrMethods methods;
} QEHdrManager;

#define QEHDR_MANAGER_ROWS 10
#define QENG_HDR_MAX_PARTS 36
#define QENG_HDR_MAX_DIMS 10

/* Header types. */
#define QENG_HDR_TYPE_INTERNAL 0
#define QENG_HDR_TYPE_PIXELSTREAM 1
#define QENG_HDR_TYPE_INFO 10
#define QENG_HDR_TYPE_IMAGE_EXT 11
#define QENG_HDR_TYPE_PIXR 12

/* The common fields of every header structure, in this order. The first three are the
 * self-freeing record head (QEngSmartObject). */
#define QENG_HEADER_STRUCT_FIELDS                                                     \
    QEngHeaderStruct *(*copy)(const QEngHeaderStruct *self); /* new independent copy */ \
    intptr_t reserved;                                     /* zero */                 \
    void (*free)(QEngHeaderStruct *self); /* frees the structure and all it owns */     \
    QEHdrMethods methods;  /* those of the manager that made it */                     \
    int32_t type;          /* QENG_HDR_TYPE_* */                                      \
    int32_t byteOrder;     /* of the data: 0 little-endian, 1 big-endian, -1 unknown */ \
    uint32_t imageParts;                                                              \
    uint32_t maskParts;                                                               \
    uint32_t extraParts;                                                              \
    uint32_t bitsPerSample[QENG_HDR_MAX_PARTS];                                       \
    uint32_t dimCount;     /* entries of dims in use */                               \
    uint32_t dims[QENG_HDR_MAX_DIMS]; /* pixels per line, scan lines, format's own */  \
    uint32_t alignment;    /* line alignment in bytes, 0 none */                      \
    int32_t interleave;    /* QENG_INTERLEAVE_* (qeng_layout.h) */                    \
    int32_t compression;   /* QENG_COMP_* (qeng_layout.h), 0 uncompressed */          \
    uint32_t bytesPerLine[QENG_HDR_MAX_PARTS]; /* "bytes/sl" of each part */          \
    uint32_t minimumChunk;   /* bytes, 0 not given */                                 \
    uint32_t preferredChunk; /* bytes, 0 not given */                                 \
    int32_t photometry;    /* QEngColor code (qeng_color.h), 0 unknown */             \
    QEHdr *rest /* every field the manager did not take; owned */

/* The structure form of a header: the common part; each format adds fields behind it. */
struct QEngHeaderStruct {
    QENG_HEADER_STRUCT_FIELDS;
};

/* The common part as a record of its own, copied and freed by QEngGenericHeaderCopy and
 * QEngGenericHeaderFree. */
typedef struct QEngGenericHeader {
    QENG_HEADER_STRUCT_FIELDS;
} QEngGenericHeader;

/* Structure of the internal format (2.1 and 2.0). */
typedef struct QEngImageHeader {
    QENG_HEADER_STRUCT_FIELDS;
    int32_t swap;            /* 1: samples are byte-swapped while loading */
    uint32_t lineBytes;      /* bytes per line over all separations, 0 when compressed */
    uint32_t separations;    /* 1 for pixel interleave, else the sum of the part counts */
    uint32_t bufferSize;     /* bytes */
    uint32_t linesDelivered; /* by load-chunk so far */
    unsigned char *buffer;   /* owned */
    intptr_t reserved2;
} QEngImageHeader;

/* Structure of the pixel stream ("pixelstream" "1.0-ascii"). */
typedef struct QEngPixelStreamHeader {
    QENG_HEADER_STRUCT_FIELDS;
    int32_t partsKnown;      /* samplesPerPixel and bytesPerPixel are set */
    uint32_t samplesPerPixel;
    uint32_t bytesPerPixel;
    uint32_t bufferPixels;   /* pixels the buffer holds */
    unsigned char *buffer;   /* owned */
    QEngIO *ownInput;        /* standard input when Encoding.useStdin asked; owned */
} QEngPixelStreamHeader;

/* One entry of an info structure's swap table. */
typedef struct QEngInfoSwapEntry {
    int32_t unitSize;   /* bytes per unit: 2, 4 or 8 */
    int32_t unitCount;
    int32_t offset;     /* bytes from the start of an entry */
} QEngInfoSwapEntry;

/* Structure of the info format ("info" "1.0"). */
typedef struct QEngInfoHeader {
    QENG_HEADER_STRUCT_FIELDS;
    int32_t swap;
    QEngInfoSwapEntry *swapTable; /* owned; swapCount entries */
    int32_t swapCount;
    uint32_t bufferSize;
    unsigned char *buffer;        /* owned */
} QEngInfoHeader;

/* Structure of the framed raster formats ("image-ext" "1.0", "pixr" "1.0"). */
typedef struct QEngFramedHeader {
    QENG_HEADER_STRUCT_FIELDS;
    int32_t swap;
    uint32_t bufferSize;
    unsigned char *buffer;   /* owned */
} QEngFramedHeader;

/* ---- Manager table (all under the engine lock "HDRM") ---- */

/* Registers a manager: a row of the same format and version (ASCII case ignored) is
 * overwritten, else the first free row is taken. Names are stored cut to 31 characters.
 *   format, version  in   names; neither may be null or empty
 *   methods          in   copied into the row
 *   row              out  optional: the row (borrowed from the table)
 * Returns 1; 0 for a missing name or methods, or when all ten rows are taken. */
IMGFORGE_API int QEHdrRegisterManager(const char *format, const char *version,
                                      const QEHdrMethods *methods, QEHdrManager **row);

/* Empties a row (names and methods). 1, or 0 for a null row. */
IMGFORGE_API int QEHdrUnregisterManager(QEHdrManager *row);

/* Copies into *methods the methods of the first row whose format and version both match
 * (ASCII case ignored). 1; 0 when none matches or an argument is null (*methods is then
 * all null when given). */
IMGFORGE_API int QEHdrGetManager_Str(const char *format, const char *version,
                                     QEHdrMethods *methods);

/* QEHdrGetManager_Str with the header's ID.format and ID.version. */
IMGFORGE_API int QEHdrGetManager(QEHdr *hdr, QEHdrMethods *methods);

/* ---- Wrappers. Each takes a manager's methods by value; each returns 0 when a required
 * argument or the method it needs is missing. A method's failure is returned unchanged. */

/* Calls toHeader; on 1 stores the methods into the new structure (caller frees it with its
 * free method). *structure is null on failure. */
IMGFORGE_API int QEHdrToHeader(QEHdrMethods methods, QEHdr *hdr, QEngHeaderStruct **structure);

/* Calls createHeader; on 1 stores the methods into the new structure. Failures write a
 * debug message ("QEHdrCreateHeader: ..."). */
IMGFORGE_API int QEHdrCreateHeader(QEHdrMethods methods, QEngHeaderStruct **structure);

/* Sets *hdr to a copy of the structure's rest (or empty), calls the structure's fromHeader
 * (else the one given) and arranges the result (ID first, End last). Returns the method's
 * result, or 0 when there is none (then *hdr is the arranged copy). *hdr is the caller's,
 * freed with QEHdrFree; null when the copy could not be made (result 0). */
IMGFORGE_API int QEHdrFromHeader(QEHdrMethods methods, QEngHeaderStruct *structure,
                                 QEHdr **hdr);

/* Load the next chunk with the structure's loadChunk (else the one given): QEHdrToChunk
 * with the format's default line count, QEHdrToChunkLines with lines. When chunk->noRead
 * is 1 they return 1 at once and touch nothing. */
IMGFORGE_API int QEHdrToChunk(QEHdrMethods methods, QEngHeaderStruct *structure, QEngIO *in,
                              QEngChunk *chunk);
IMGFORGE_API int QEHdrToChunkLines(QEHdrMethods methods, QEngHeaderStruct *structure,
                                   QEngIO *in, QEngChunk *chunk, int lines);

/* Writes one chunk with the structure's emitChunk (else the one given). */
IMGFORGE_API int QEHdrFromChunk(QEHdrMethods methods, QEngHeaderStruct *structure,
                                QEngChunk *chunk, QEngIO *out);

/* Slots 1, 2 and 4 with the caller's two arguments. */
IMGFORGE_API int QEHdrToStruct(QEHdrMethods methods, QEHdr *hdr, void *destination);
IMGFORGE_API int QEHdrLoadAll(QEHdrMethods methods, intptr_t word1, intptr_t word2);
IMGFORGE_API int QEHdrEmitAll(QEHdrMethods methods, intptr_t word1, intptr_t word2);

/* Slot 3, then arranges *hdr (the caller's, freed with QEHdrFree). */
IMGFORGE_API int QEHdrFromStruct(QEHdrMethods methods, void *source, QEHdr **hdr);

/* Reads a header from the stream, finds its manager and makes its structure.
 *   in         in   the stream, left at the first byte of the image data
 *   methods    out  the manager's methods
 *   structure  out  the new structure (caller frees it with its free method), or null
 * Returns QEHdrRead's result when that fails, 0 when no manager matches, else toHeader's
 * result. The text header is freed in every case. */
IMGFORGE_API int QEHdrRead_Header(QEngIO *in, QEHdrMethods *methods,
                                  QEngHeaderStruct **structure);

/* As QEHdrRead_Header over QEHdrNonDestructiveRead: *bytes receives a new buffer (caller
 * frees with qeng_internal_free) of the *length bytes consumed, even when a later step
 * fails; null and 0 when nothing was consumed. */
IMGFORGE_API int QEHdrNonDestructivRead_Header(QEngIO *in, unsigned char **bytes, int *length,
                                               QEHdrMethods *methods,
                                               QEngHeaderStruct **structure);

/* QEHdrFromHeader, then QEHdrWrite onto the stream (the end mark included), then frees
 * the text. Returns QEHdrWrite's result, or QEHdrFromHeader's when that fails. */
IMGFORGE_API int QEHdrWrite_Header(QEngHeaderStruct *structure, QEHdrMethods methods,
                                   QEngIO *out);

/* The same three with toStruct and fromStruct over a caller's own structure. */
IMGFORGE_API int QEHdrRead_Struct(QEngIO *in, QEHdrMethods *methods, void *destination);
IMGFORGE_API int QEHdrNonDestructivRead_Struct(QEngIO *in, unsigned char **bytes, int *length,
                                               QEHdrMethods *methods, void *destination);
IMGFORGE_API int QEHdrWrite_Struct(void *source, QEHdrMethods methods, QEngIO *out);

/* ---- Generic header structures ---- */

/* Sets copy and free to QEngGenericHeaderCopy and QEngGenericHeaderFree, and byteOrder to
 * the engine's, 0 (little-endian). 1; 0 for null. */
IMGFORGE_API int QEngInitGenericHeader(QEngHeaderStruct *structure);

/* *array becomes a null-ended array of count zero-filled structures of item_size bytes
 * (at least sizeof(QEngGenericHeader)), each set up by QEngInitGenericHeader; free it with
 * QEngFreeSmartArray. 1; 0 for bad arguments or no memory (*array is then null). */
IMGFORGE_API int QEngAllocHeaders(QEngHeaderStruct ***array, int count, int item_size);

/* A new QEngGenericHeader with the common fields of structure, its methods and a deep copy
 * of rest; its copy and free are the generic ones. Null for null or no memory. */
IMGFORGE_API QEngHeaderStruct *QEngGenericHeaderCopy(const QEngHeaderStruct *structure);

/* Frees rest and the structure. Null accepted. */
IMGFORGE_API void QEngGenericHeaderFree(QEngHeaderStruct *structure);

/* Fills bytesPerLine, minimumChunk and preferredChunk from interleave, alignment, the part
 * counts, bitsPerSample and dims[0]. preferredChunk keeps its lines per chunk when both
 * chunk sizes were set (minimumChunk not above preferredChunk), else becomes 32 lines.
 * Returns the line bytes; -1 for null or a layout the line rules refuse (nothing changed). */
IMGFORGE_API int QEngHeaderFillInBytes(QEngHeaderStruct *structure);

/* Bytes of one line over all parts: scanline interleave the sum of bytesPerLine over the
 * parts, pixel interleave bytesPerLine[0], other interleaves 0. 0 for null. */
IMGFORGE_API int QEngHeaderGetTotalBytes(const QEngHeaderStruct *structure);

/* ---- The pixel stream ("pixelstream" "1.0-ascii"): samples as decimal text, one pixel per
 * line. Its methods, also reachable through the manager table: */
IMGFORGE_API int QEHdrPixelStreamToHeader_10_ascii(QEHdr *hdr, QEngHeaderStruct **structure)
    __asm__("__QEHdrPixelStreamToHeader_10_ascii");
IMGFORGE_API int QEHdrPixelStreamCreateHeader_10_ascii(QEngHeaderStruct **structure)
    __asm__("__QEHdrPixelStreamCreateHeader_10_ascii");
IMGFORGE_API int QEHdrPixelStreamLoadChunk_10_ascii(QEngHeaderStruct *structure, QEngIO *in,
                                                    QEngChunk *chunk, int pixels)
    __asm__("__QEHdrPixelStreamLoadChunk_10_ascii");
IMGFORGE_API int QEHdrPixelStreamFromHeader_10_ascii(QEngHeaderStruct *structure, QEHdr **hdr)
    __asm__("__QEHdrPixelStreamFromHeader_10_ascii");
IMGFORGE_API int QEHdrPixelStreamEmitChunk_10_ascii(QEngHeaderStruct *structure,
                                                    QEngChunk *chunk, QEngIO *out)
    __asm__("__QEHdrPixelStreamEmitChunk_10_ascii");

/* Text values. A token is a run of bytes other than ASCII white space, ended by white
 * space, the byte 0x04, the byte 0xFF or a failed read; 0x04, 0xFF or a failed read before
 * any token is the end of the data. Integer tokens may have 31 characters, real ones 63;
 * a longer token does not convert (its bytes are consumed).
 * Readers: 0 success, -1 end of data, 1 a token that does not convert (*value unchanged).
 *   Int: an unsigned decimal; Float: a real stored as float; Complex: two reals into
 *   value[0] and value[1]. */
IMGFORGE_API int QEHdrReadAsciiInt(QEngIO *in, unsigned *value) __asm__("__QEHdrReadAsciiInt");
IMGFORGE_API int QEHdrReadAsciiFloat(QEngIO *in, float *value)
    __asm__("__QEHdrReadAsciiFloat");
IMGFORGE_API int QEHdrReadAsciiComplex(QEngIO *in, float *value)
    __asm__("__QEHdrReadAsciiComplex");

/* Writers: " %u", " %g", and two " %g" for a complex pair. 0, or -1 when the text could
 * not be written whole. */
IMGFORGE_API int QEHdrWriteAsciiInt(QEngIO *out, unsigned value)
    __asm__("__QEHdrWriteAsciiInt");
IMGFORGE_API int QEHdrWriteAsciiFloat(QEngIO *out, float value)
    __asm__("__QEHdrWriteAsciiFloat");
IMGFORGE_API int QEHdrWriteAsciiComplex(QEngIO *out, const float *value)
    __asm__("__QEHdrWriteAsciiComplex");

/* Reads count values of 8 or 16 bits (integers), 32 bits (floats) or 64 bits (complex
 * float pairs) into a one-line chunk. When chunk->data is null it is allocated (count
 * values; the chunk then owns it, freed with qeng_internal_free); otherwise it must hold
 * count values. Sets flags 0, lines 1, bytes count x value size. Returns 1 when all were
 * read; 1 with an empty last chunk (lines 0, bytes 0, QENG_CHUNK_LAST) when the data end
 * before the first value; 0 when they end later, a token does not convert, count is
 * negative or memory runs out. */
IMGFORGE_API int QEHdrLoadChunk_Ascii_8(QEngIO *in, QEngChunk *chunk, int count);
IMGFORGE_API int QEHdrLoadChunk_Ascii_16(QEngIO *in, QEngChunk *chunk, int count);
IMGFORGE_API int QEHdrLoadChunk_Ascii_32(QEngIO *in, QEngChunk *chunk, int count);
IMGFORGE_API int QEHdrLoadChunk_Ascii_64(QEngIO *in, QEngChunk *chunk, int count);

/* Writes every whole value of the chunk with the writers above, then one line feed.
 * 1; -1 when bytes is not a multiple of the value size (whole values are written first);
 * 0 when enable is 0, there is no data, or a write fails. */
IMGFORGE_API int QEHdrEmitChunk_Ascii_8(QEngIO *out, QEngChunk *chunk, int enable);
IMGFORGE_API int QEHdrEmitChunk_Ascii_16(QEngIO *out, QEngChunk *chunk, int enable);
IMGFORGE_API int QEHdrEmitChunk_Ascii_32(QEngIO *out, QEngChunk *chunk, int enable);
IMGFORGE_API int QEHdrEmitChunk_Ascii_64(QEngIO *out, QEngChunk *chunk, int enable);

/* Reads records values of mixed sizes.
 *   sizes    in      valuesPerRecord sizes in bits (8, 16, 32, 64), one per value
 *   cursor   in/out  where the next value is stored; advanced past each value
 *   counter  in/out  incremented per value read
 * 1 success, -1 end of data or a bad token, 0 an unsupported size or null argument. */
IMGFORGE_API int QEHdrReadAsciiValues(QEngIO *in, const int *sizes, int records,
                                      int valuesPerRecord, unsigned char **cursor,
                                      int *counter) __asm__("__QEHdrReadAsciiValues");

/* Writes records values of mixed sizes from *cursor (advanced), with a line feed after
 * each value when linePerValue is not 0, else after each record. 1, -1 on a write failure,
 * 0 for an unsupported size or null argument. */
IMGFORGE_API int QEHdrWriteAsciiValues(QEngIO *out, const int *sizes, int records,
                                       int valuesPerRecord, unsigned char **cursor,
                                       int linePerValue) __asm__("__QEHdrWriteAsciiValues");

#ifdef __cplusplus
}
#endif

#endif
