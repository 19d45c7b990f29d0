/* The image toolkit's tone curves: plain and colour curves with their fit and text forms,
 * the compact curve encoding, tiled curves over an image's tiles with their file forms and
 * drawing, the appliers that map 8-bit rows through tiled curves, and histograms.
 *
 * Results and status follow qi_toolkit.h: 0 or a status code, recorded in the calling
 * thread's status; constructors return null with code 21 naming the object. Records and
 * their field orders are part of the interface (the tone operations read and set fields of
 * QiTileTRCApply directly).
 *
 * Text loaders print one line per failure to standard error, "[ERROR] "<file>", line <n>:
 * "<line as read>": <message>" (or, where no line could be read, "[ERROR] "<file>", line
 * <n>: can't read file"), and record 36 with the file name and line; the object keeps what
 * was read. A bits line names a count of 2^N with N at most 16. Savers refuse to overwrite
 * an existing file unless asked (38), record 31 when the file cannot be created and 35 when
 * writing fails. */
#ifndef QI_CURVES_H
#define QI_CURVES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "imgforge_api.h"
#include "qi_image.h"
#include "qi_toolkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======== Tone curves ======== */

/* size output levels indexed by input level. Usually non-decreasing from 0 to size - 1,
 * though nothing enforces it. */
typedef struct QiTRC {
    uint32_t size;
    int32_t *values; /* owned, or null */
} QiTRC;

/* One curve per channel, all created with one entry count (that of channel 0). */
typedef struct QiColorTRC {
    uint32_t depth;
    QiTRC **trcs; /* depth owned curves */
} QiColorTRC;

/* The four curves around a pixel while an applier walks a row of tiles; borrowed. */
typedef struct QiTRCMatrix {
    int32_t *topLeft;
    int32_t *topRight;
    int32_t *bottomLeft;
    int32_t *bottomRight;
} QiTRCMatrix;

/* A new curve of size entries with unset values; null with 21 "TRC". */
IMGFORGE_API QiTRC *QiTRCNew(uint32_t size);
/* Sets the count and allocates the values (unset); 0 or 20; 10 for a null curve. */
IMGFORGE_API int QiTRCInit(QiTRC *trc, uint32_t size);
/* A new curve of b[a[i]] (QiTRCSetCompose); null with 21 "TRC" on any failure. */
IMGFORGE_API QiTRC *QiTRCNewCompose(const int32_t *a, const int32_t *b, uint32_t size);
/* Free releases the values, Delete the values and the record (null allowed); 0. */
IMGFORGE_API int QiTRCFree(QiTRC *trc);
IMGFORGE_API int QiTRCDelete(QiTRC *trc);
IMGFORGE_API uint32_t QiTRCGetSize(const QiTRC *trc);
IMGFORGE_API int32_t *QiTRCGetArray(const QiTRC *trc);
/* A count outside 1..65536: 11 (count, 1, 65536) at level 4. Another count reallocates the
 * values (not kept); the same count changes nothing. 0 or 20. */
IMGFORGE_API int QiTRCSetSize(QiTRC *trc, uint32_t size);
/* Copies count values; 10 for a null array or a count other than the curve's. */
IMGFORGE_API int QiTRCSetArray(QiTRC *trc, const int32_t *values, uint32_t count);
/* Value i becomes i; 10 for a curve without values. */
IMGFORGE_API int QiTRCSetIdentity(QiTRC *trc);
/* Value i becomes b[a[i]] (a first, then b), both of the curve's size. 10 for a null array
 * or an a[i] outside 0..size - 1; 20; on failure the curve is unchanged. */
IMGFORGE_API int QiTRCSetCompose(QiTRC *trc, const int32_t *a, const int32_t *b);
/* Value at index (the caller keeps it below the size). */
IMGFORGE_API int32_t QiTRCGetValue(const QiTRC *trc, uint32_t index);
/* Fits the non-decreasing curve that best maps the source region's levels onto the target
 * region's (both iterators of one shape; levels scaled by size / 256 when that exceeds 1;
 * levels outside the curve clamp to its ends), pulled mildly towards the best of six gamma
 * curves. Replaces the values. 10 for a curve of size 0, a size above 65536 or iterators of
 * different shapes; 20 (curve unchanged). */
IMGFORGE_API int QiTRCCompute(QiTRC *trc, QiRealImageLineIterator *source,
                              QiRealImageLineIterator *target);
/* Every sample v becomes the curve value at the truncation of v (negative samples and NaN
 * take entry 0, indexes past the end the last entry), read as unsigned. 0; 10 for a curve
 * without values or a null plane. */
IMGFORGE_API int QiTRCApplyToRealImage(const QiTRC *trc, QiRealImage *plane);
/* One plane: QiTRCApplyToRealImage on it; three planes: every sample of every plane in
 * place; 10 otherwise. */
IMGFORGE_API int QiTRCApplyToColorImage(const QiTRC *trc, QiColorImage *image);
/* "GrayLinear" text form. Loading reallocates the curve to the file's count. Saving
 * refuses (10) a count that is not a power of two up to 65536. */
IMGFORGE_API int QiTRCLoad(QiTRC *trc, const char *file_name);
IMGFORGE_API int QiTRCSave(const QiTRC *trc, const char *file_name, int overwrite);

/* A new colour curve of depth curves of size entries; null with 21 "ColorTRC". */
IMGFORGE_API QiColorTRC *QiColorTRCNew(uint32_t size, uint32_t depth);
IMGFORGE_API int QiColorTRCInit(QiColorTRC *ctrc, uint32_t size, uint32_t depth);
IMGFORGE_API int QiColorTRCFree(QiColorTRC *ctrc);
IMGFORGE_API int QiColorTRCDelete(QiColorTRC *ctrc);
IMGFORGE_API uint32_t QiColorTRCGetDepth(const QiColorTRC *ctrc);
/* Channel 0's count; 0 without channels. */
IMGFORGE_API uint32_t QiColorTRCGetSize(const QiColorTRC *ctrc);
/* Null for a channel at or past the depth. */
IMGFORGE_API int32_t *QiColorTRCGetArray(const QiColorTRC *ctrc, uint32_t channel);
/* QiTRCSetArray on the channel; 10 for a channel out of range. */
IMGFORGE_API int QiColorTRCSetArray(QiColorTRC *ctrc, uint32_t channel, const int32_t *values,
                                    uint32_t count);
/* Every channel to the identity; stops at the first failure. */
IMGFORGE_API int QiColorTRCSetIdentity(QiColorTRC *ctrc);
/* 10 and the value 0 for a channel out of range. */
IMGFORGE_API int32_t QiColorTRCGetValue(const QiColorTRC *ctrc, uint32_t channel, uint32_t index);
/* Channel j of every pixel through channel j's curve (index rule of QiTRCApplyToRealImage)
 * into *slot (made with the source's size when null). Both images have three planes, else
 * 10; a channel the colour curve lacks yields 0 and the result 10. */
IMGFORGE_API int QiColorTRCApply(const QiColorTRC *ctrc, const QiColorImage *source,
                                 QiColorImage **slot);
/* "RGBLinear" text form of three channels; 10 for a colour curve of fewer. Loading makes
 * new curves of the file's count when channel 0's differs. */
IMGFORGE_API int QiColorTRCLoad(QiColorTRC *ctrc, const char *file_name);
IMGFORGE_API int QiColorTRCSave(const QiColorTRC *ctrc, const char *file_name, int overwrite);

/* Left column null, right column (top, bottom). */
IMGFORGE_API void QiTRCMatrixInit(QiTRCMatrix *window, int32_t *top, int32_t *bottom);
/* Right column to the left; the new right column is (top, bottom). */
IMGFORGE_API void QiTRCMatrixMoveRight(QiTRCMatrix *window, int32_t *top, int32_t *bottom);

/* ======== Compressed tone curves ======== */

/* Writes and reads non-decreasing curves of size entries, rising by at most 4095 a step,
 * as records of their steps. */
typedef struct QiTRCCompress {
    int32_t *trc;  /* the bound curve, borrowed */
    uint32_t size;
    int32_t *work; /* owned run tables and plans, made on the first save */
    uint32_t workSize; /* the entry count the work area serves */
} QiTRCCompress;

/* Null with 21 "QiTRCCompressFast". */
IMGFORGE_API QiTRCCompress *QiTRCCompressNew(uint32_t size);
/* Sets the count and clears the curve; the work area is kept (and grown by a save that
 * needs more), so a record of the caller's starts zeroed. */
IMGFORGE_API int QiTRCCompressInit(QiTRCCompress *compress, uint32_t size);
IMGFORGE_API int QiTRCCompressSetTRC(QiTRCCompress *compress, int32_t *values);
/* Writes the bound curve. 10 (nothing written) for no curve, a decreasing step or a step
 * above 4095; 20; 35 with the file name when a byte cannot be written (the last failing
 * segment's status). */
IMGFORGE_API int QiTRCCompressSave(QiTRCCompress *compress, FILE *stream, const char *file_name);
/* Reads size entries into the bound curve. 34 with the file name when a byte cannot be read
 * or a record runs past the curve's last entry (entries read stay); 10 for no curve. */
IMGFORGE_API int QiTRCCompressLoad(QiTRCCompress *compress, FILE *stream, const char *file_name);
/* Frees the work area and the record (null allowed); Free does nothing. 0. */
IMGFORGE_API int QiTRCCompressDelete(QiTRCCompress *compress);
IMGFORGE_API int QiTRCCompressFree(QiTRCCompress *compress);
/* One run of entries first .. first + count - 1 as records of the kind, split at its entry
 * limit (32, 64, 32); steps must fit the kind. 0 or 35. */
IMGFORGE_API int _QiTRCCompressSaveRLE(const int32_t *values, uint32_t first, uint32_t count,
                                       FILE *stream, const char *file_name);
IMGFORGE_API int _QiTRCCompressSave1Bit(const int32_t *values, uint32_t first, uint32_t count,
                                        FILE *stream, const char *file_name);
IMGFORGE_API int _QiTRCCompressSave2Bits(const int32_t *values, uint32_t first, uint32_t count,
                                         FILE *stream, const char *file_name);
/* The entry's step (0 to 4095) as a short or long single-step record. 0, 35 or 10. */
IMGFORGE_API int _QiTRCCompressSaveNBits(const int32_t *values, uint32_t entry, FILE *stream,
                                         const char *file_name);

#ifdef __cplusplus
}
#endif

#endif
