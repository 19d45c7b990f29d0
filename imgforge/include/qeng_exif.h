/* The EXIF directory reader: a few camera facts of an EXIF block (the TIFF structure after
 * a JPEG file's "Exif\0\0"), read through an engine byte stream over the block's bytes.
 * Offsets count from the block's start; the block may be "II" or "MM". The reader never
 * reports errors: results are as listed, and debug lines ("EXIF: ...") appear only with
 * engine debugging on. */
#ifndef QENG_EXIF_H
#define QENG_EXIF_H

#include "imgforge_api.h"
#include "qeng_io.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEngEXIFReader QEngEXIFReader;

/* Makes a reader over io (borrowed; it must seek), reads the header and finds the EXIF
 * sub-directory (tag 34665) of the first directory.
 *   reader  out  the new reader, freed with QEngEXIFClose, even when the result is not 1;
 *                null when it cannot be allocated
 * Returns 1 found; -1 when the first directory has no entries or no tag 34665 of count 1;
 * 0 for a short header, a byte order other than "II" or "MM", a failed seek or read, or
 * no memory (empty slot). */
IMGFORGE_API int QEngEXIFOpen(QEngEXIFReader **reader, QEngIO *io);

/* Walks to directory n (0 the first) and takes its EXIF sub-directory. 1 found; -1 when
 * the chain ends before it, it has no entries, or none is tag 34665 of count 1; 0 when a
 * seek or read fails or reader is null. */
IMGFORGE_API int QEngEXIFSetDirectory(QEngEXIFReader *reader, int n);

/* A new text (qeng_internal_free) for a tag of the EXIF sub-directory, or null when there
 * is none, the tag is absent or unhandled, or its value cannot be read:
 *   33434 exposure time, 33437 f-number   the first value, "%f"; null for a zero
 *                                         denominator
 *   36864, 36867, 36868, 37500            the raw value bytes (type size x count, which
 *                                         must lie inside the block) and a zero byte
 *   37384 light source                    its name ("Daylight", ... "Unknown")
 *   40961 colour space                    "sRGB", "Uncalibrated" or "Unknown" */
IMGFORGE_API char *QEngEXIFGetTag(QEngEXIFReader *reader, int tag);

/* Frees the reader (not its stream); null is ignored. */
IMGFORGE_API void QEngEXIFClose(QEngEXIFReader *reader);

#ifdef __cplusplus
}
#endif

#endif
