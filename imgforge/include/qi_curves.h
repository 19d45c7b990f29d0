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

/* ======== Tiled tone curves ======== */

/* One curve of size entries per tile of a stripsX × stripsY grid; tile (x, y)'s curve is the
 * run of size values at (x + y × stripsX) × size (rows of tiles from the top, each from the
 * left). */
typedef struct QiTileTRC {
    uint32_t size;
    uint32_t stripsX;
    uint32_t stripsY;
    int32_t *values; /* owned, zeroed at creation; null when a strip count is 0 */
} QiTileTRC;

/* Three such grids of one shape: red, green and blue. */
typedef struct QiTileColorTRC {
    uint32_t size;
    uint32_t stripsX;
    uint32_t stripsY;
    int32_t *red;
    int32_t *green;
    int32_t *blue;
} QiTileColorTRC;

/* The grey file forms of QiTileTRCSave; any other number is "GrayLinear". */
enum { QI_TILETRC_TEXT = 1, QI_TILETRC_BINARY = 2, QI_TILETRC_ENCODED = 3 };

/* A new grid of zero curves; null with 21 "TileTRC" (also for counts whose values would
 * not fit in memory). */
IMGFORGE_API QiTileTRC *QiTileTRCNew(uint32_t size, uint32_t strips_x, uint32_t strips_y);
/* Sets the counts and allocates zeroed values (none when a strip count is 0). 0; 20; 10 for
 * a null grid or counts whose product overflows. */
IMGFORGE_API int QiTileTRCInit(QiTileTRC *grid, uint32_t size, uint32_t strips_x,
                               uint32_t strips_y);
IMGFORGE_API int QiTileTRCFree(QiTileTRC *grid);
IMGFORGE_API int QiTileTRCDelete(QiTileTRC *grid);
IMGFORGE_API uint32_t QiTileTRCGetSize(const QiTileTRC *grid);
IMGFORGE_API uint32_t QiTileTRCGetNumStripsX(const QiTileTRC *grid);
IMGFORGE_API uint32_t QiTileTRCGetNumStripsY(const QiTileTRC *grid);
/* Integer part of log2 of the entry count (0 for a count of 0). */
IMGFORGE_API int64_t QiTileTRCGetBits(const QiTileTRC *grid);
/* The tile's values; null with status 11 (x, 0, stripsX) or (y, 0, stripsY) recorded (not
 * reported) for a tile outside the grid. */
IMGFORGE_API int32_t *QiTileTRCGetTRC(const QiTileTRC *grid, uint32_t x, uint32_t y);
/* Copies size values into the tile; 11 as above; 10 for null values. */
IMGFORGE_API int QiTileTRCSetTileFromArray(QiTileTRC *grid, uint32_t x, uint32_t y,
                                           const int32_t *values);
/* The same from a curve; 10 for a curve of another count. */
IMGFORGE_API int QiTileTRCSetTileFromTRC(QiTileTRC *grid, uint32_t x, uint32_t y,
                                         const QiTRC *trc);
/* 1 when the counts and all values are equal (two grids without values are equal, one
 * without is not), else 0. */
IMGFORGE_API int QiTileTRCCompare(const QiTileTRC *a, const QiTileTRC *b);
/* Writes the grid in the form (QI_TILETRC_*): two header lines, then each tile's curve as
 * text lines, as bytes of signed steps, or compressed. 10 (nothing written) for a count
 * that is not a power of two up to 65536, or for a curve the binary form (a step outside
 * -128..127) or the compressed form (a decreasing step or one above 4095) cannot carry. */
IMGFORGE_API int QiTileTRCSave(const QiTileTRC *grid, const char *file_name, int form,
                               int overwrite);
/* Reads any of the three forms, reinitialising the grid to the file's counts when they
 * differ (strip counts up to 4096, at most 2^26 values). 36 as described above; 34 for a
 * short binary or compressed body. */
IMGFORGE_API int QiTileTRCLoad(QiTileTRC *grid, const char *file_name);
/* Draws each tile's curve (entries 0 to 255, scaled to the tile) over a copy of the plane
 * into *slot (made with the plane's size when null): pixels on a curve become 255 where
 * the source's truncated low byte is at most 128, else 0; every other pixel becomes that
 * low byte. Tiles are floor(width / stripsX + 0.5) × floor(height / stripsY + 0.5). 10 for
 * a null grid or plane, a grid without values or of fewer than 256 entries, or a result
 * smaller than the plane. */
IMGFORGE_API int QiTileTRCDraw(const QiTileTRC *grid, const QiRealImage *plane,
                               QiRealImage **slot);

/* As the grey grid, on the three arrays; null with 21 "TileColorTRC". */
IMGFORGE_API QiTileColorTRC *QiTileColorTRCNew(uint32_t size, uint32_t strips_x,
                                               uint32_t strips_y);
IMGFORGE_API int QiTileColorTRCInit(QiTileColorTRC *grid, uint32_t size, uint32_t strips_x,
                                    uint32_t strips_y);
IMGFORGE_API int QiTileColorTRCFree(QiTileColorTRC *grid);
IMGFORGE_API int QiTileColorTRCDelete(QiTileColorTRC *grid);
IMGFORGE_API uint32_t QiTileColorTRCGetSize(const QiTileColorTRC *grid);
IMGFORGE_API uint32_t QiTileColorTRCGetNumStripsX(const QiTileColorTRC *grid);
IMGFORGE_API uint32_t QiTileColorTRCGetNumStripsY(const QiTileColorTRC *grid);
IMGFORGE_API int32_t *QiTileColorTRCGetRedTRC(const QiTileColorTRC *grid, uint32_t x, uint32_t y);
IMGFORGE_API int32_t *QiTileColorTRCGetGreenTRC(const QiTileColorTRC *grid, uint32_t x,
                                                uint32_t y);
IMGFORGE_API int32_t *QiTileColorTRCGetBlueTRC(const QiTileColorTRC *grid, uint32_t x, uint32_t y);
IMGFORGE_API int QiTileColorTRCSetTileFromArray(QiTileColorTRC *grid, uint32_t x, uint32_t y,
                                                const int32_t *red, const int32_t *green,
                                                const int32_t *blue);
IMGFORGE_API int QiTileColorTRCSetTileFromTRC(QiTileColorTRC *grid, uint32_t x, uint32_t y,
                                              const QiTRC *red, const QiTRC *green,
                                              const QiTRC *blue);
/* With all three arrays (of the grid's count) given, every channel curve c of the tile
 * becomes src[c[i]]; otherwise nothing changes (0). 11 (recorded) for a tile outside the
 * grid; 10 when a tile value does not index the arrays; nothing changes on failure. */
IMGFORGE_API int QiTileColorTRCComposeTile(QiTileColorTRC *grid, uint32_t x, uint32_t y,
                                           const int32_t *red, const int32_t *green,
                                           const int32_t *blue);
IMGFORGE_API int QiTileColorTRCCompare(const QiTileColorTRC *a, const QiTileColorTRC *b);
/* The tiled "RGBLinear" text form; loading reinitialises as the grey loader does. */
IMGFORGE_API int QiTileColorTRCSave(const QiTileColorTRC *grid, const char *file_name,
                                    int overwrite);
IMGFORGE_API int QiTileColorTRCLoad(QiTileColorTRC *grid, const char *file_name);

/* ======== Applying tiled tone curves to byte rows ======== */

/* The grey applier: maps the luminance of 8-bit pixels (or single-channel values, mode
 * QI_COLORSPACE_GRAY) through a grey grid, interpolating between the four tiles around each
 * pixel, after optional per-channel pre-curves; alpha blends the additive (0) and the
 * multiplicative (1) luminance correction. Rows come in chunks, top to bottom, each row
 * once. The tone operations read and set the fields directly; the order is fixed. */
typedef struct QiTileTRCApply {
    QiTileTRC *grid;    /* borrowed, or null */
    int32_t *redTRC;    /* pre-curves of 256 entries or more (values 0..255), borrowed, or null */
    int32_t *greenTRC;
    int32_t *blueTRC;
    float alpha;
    float oneMinusAlpha;
    uint32_t width;
    uint32_t height;
    int layout;         /* QI_LAYOUT_* */
    int mode;           /* a colour space; QI_COLORSPACE_GRAY: one channel */
    uint32_t tileWidth;  /* width / stripsX */
    uint32_t tileHeight; /* height / stripsY */
    uint32_t tileArea;
    uint32_t scale;      /* grid entries / 256 */
    uint32_t groups;     /* (tileWidth + 3) / 4 */
    uint32_t leftWidth;  /* tileWidth / 2 */
    uint32_t rightWidth; /* width - tileWidth / 2 - (stripsX - 1) × tileWidth */
    uint32_t row;        /* rows done */
    uint32_t bandRow;
    uint32_t band;
    uint32_t boundary;   /* the first row of the next band */
    uint32_t flags;      /* bit 0: paint tile borders and curves into the output */
    float *quads;        /* groups × 16 floats, 16-byte aligned, owned */
    float *weights;      /* tileHeight × groups × 16 floats, 16-byte aligned, owned */
} QiTileTRCApply;

/* The colour applier: each channel through its own grid of a QiTileColorTRC. */
typedef struct QiTileColorTRCApply {
    QiTileColorTRC *grid; /* borrowed */
    uint32_t width;
    uint32_t height;
    int layout;
    uint32_t tileWidth;  /* floor(width / stripsX + 0.5) */
    uint32_t tileHeight; /* floor(height / stripsY + 0.5) */
    uint32_t row;
    uint32_t band;
    uint32_t boundary;
    uint32_t flags; /* bit 0: paint tile borders and curves into the output */
    float invTileWidth;
    float invTileHeight;
} QiTileColorTRCApply;

/* A new grey applier for one width × height image; null with 21 "TileTRCApplyNew" when
 * memory runs out or the set-up fails. */
IMGFORGE_API QiTileTRCApply *QiTileTRCApplyNew(QiTileTRC *grid, float alpha,
                                               const QiColorTRC *pre_curves, uint32_t width,
                                               uint32_t height, int layout, int mode);
/* Sets up an applier record. Without a grid or with a one-tile grid every row takes the
 * whole-row path (per-pixel scaling by the tile's curve, alpha unused). 10 for a strip count
 * of 0, tiles narrower or lower than 2 pixels on a larger grid, a grid of fewer than 256
 * entries, pre-curves of fewer than 3 channels, fewer than 256 entries or values outside
 * 0..255, a size of 0 or a layout outside 0..3; 20. */
IMGFORGE_API int QiTileTRCApplyInit(QiTileTRCApply *apply, QiTileTRC *grid, float alpha,
                                    const QiColorTRC *pre_curves, uint32_t width,
                                    uint32_t height, int layout, int mode);
/* Free releases the buffers, Delete the buffers and the record (null allowed); 0. */
IMGFORGE_API int QiTileTRCApplyFree(QiTileTRCApply *apply);
IMGFORGE_API int QiTileTRCApplyDelete(QiTileTRCApply *apply);
/* Maps the next rows rows from the source planes to the destination planes (the second and
 * third only for layout 3); source and destination may be the same. 0; 10 for null
 * buffers or rows past the image's height (nothing is written). */
IMGFORGE_API int QiTileTRCApplyToByteChunkNonInterlaced(QiTileTRCApply *apply, uint32_t rows,
                                                        uint8_t *src0, uint8_t *src1,
                                                        uint8_t *src2, uint8_t *dst0,
                                                        uint8_t *dst1, uint8_t *dst2);
IMGFORGE_API int QiTileTRCApplyToByteChunk(QiTileTRCApply *apply, uint32_t rows, uint8_t *src,
                                           uint8_t *dst);

/* A new colour applier; with a null grid the record is returned unset for a later
 * QiTileColorTRCApplyInit. Null with 21 "TileColorTRCApply". */
IMGFORGE_API QiTileColorTRCApply *QiTileColorTRCApplyNew(QiTileColorTRC *grid, uint32_t width,
                                                         uint32_t height, int layout);
/* 10 for a null grid, a tile width or height of 0, a grid of fewer than 256 entries or
 * without arrays, or a layout outside 0..2. */
IMGFORGE_API int QiTileColorTRCApplyInit(QiTileColorTRCApply *apply, QiTileColorTRC *grid,
                                         uint32_t width, uint32_t height, int layout);
/* Delete frees the record (null allowed); Free does nothing. 0. */
IMGFORGE_API int QiTileColorTRCApplyDelete(QiTileColorTRCApply *apply);
IMGFORGE_API int QiTileColorTRCApplyFree(QiTileColorTRCApply *apply);
/* Maps the next rows rows (three channels, one buffer of the layout). 0; 10 for an applier
 * without a grid, null buffers or rows past the height. */
IMGFORGE_API int QiTileColorTRCApplyToByteChunk(QiTileColorTRCApply *apply, uint32_t rows,
                                                uint8_t *src, uint8_t *dst);

/* ======== Histograms ======== */

/* size equal bins over [min, max]: a sample v goes to the bin truncating
 * (v - min) × scale + 0.5, kept within 0..size - 1. */
typedef struct QiHistogram {
    uint32_t size;
    float min;
    float max;
    float scale;        /* (size - 1) / (max - min) */
    uint32_t numPixels; /* samples counted since the set-up */
    int32_t *bins;      /* size unsigned counts, owned */
} QiHistogram;

/* A new empty histogram; null with 21 "Histogram". */
IMGFORGE_API QiHistogram *QiHistogramNew(uint32_t size, float min, float max);
/* A new histogram that has counted the iterator's samples; null with 21 "Histogram". */
IMGFORGE_API QiHistogram *QiHistogramNewFromSubImage(uint32_t size, float min, float max,
                                                     QiRealImageLineIterator *iterator);
/* Sets the fields with pixel count 0 and zeroed bins. 0; 20; 10 for a null record, a size
 * of 0 or a range that is empty or not finite. */
IMGFORGE_API int QiHistogramInit(QiHistogram *histogram, uint32_t size, float min, float max);
IMGFORGE_API int QiHistogramFree(QiHistogram *histogram);
IMGFORGE_API int QiHistogramDelete(QiHistogram *histogram);
IMGFORGE_API uint32_t QiHistogramGetSize(const QiHistogram *histogram);
IMGFORGE_API uint32_t QiHistogramGetNumPixels(const QiHistogram *histogram);
/* Count every sample of the plane, or every sample the iterator visits, into the bins and
 * the pixel count (both add up over calls; NaN counts in bin 0). 0; 10 for null
 * arguments or a histogram without bins. */
IMGFORGE_API int QiHistogramCompute(QiHistogram *histogram, const QiRealImage *plane);
IMGFORGE_API int QiHistogramFromSubImage(QiHistogram *histogram, QiRealImageLineIterator *iterator);
/* The bin's count; 0 for a bin at or past the size. */
IMGFORGE_API uint32_t QiHistogramGetValue(const QiHistogram *histogram, uint32_t bin);
/* Adds amount to the bin; a bin at or past the size is ignored. */
IMGFORGE_API void QiHistogramAddValue(QiHistogram *histogram, uint32_t bin, int32_t amount);
/* Copies size counts into the bins; 10 for null counts or a count other than the size. */
IMGFORGE_API int QiHistogramSetValues(QiHistogram *histogram, const int32_t *counts, uint32_t count);
/* min + i / scale for the first bin i at which the running sum of the bins reaches the
 * pixel count × fraction (a fraction above 1 counts as 1), or the last bin. */
IMGFORGE_API float QiHistogramGetValueAtPercentile(const QiHistogram *histogram, float fraction);
/* Moves every bin i's count into bin values[i]. 10 for a null histogram or values, a count
 * other than the size, or a value outside 0..size - 1; 20 (histogram unchanged). */
IMGFORGE_API int QiHistogramApplyRawTRC(QiHistogram *histogram, const int32_t *values, uint32_t count);
IMGFORGE_API int QiHistogramApplyTRC(QiHistogram *histogram, const QiTRC *trc);
/* Text form: a bits line and one count a line. Loading a count other than the histogram's
 * sets it up again over [0, 2^N] with pixel count 0. Saving refuses (10) a size that is not
 * a power of two up to 65536. */
IMGFORGE_API int QiHistogramLoad(QiHistogram *histogram, const char *file_name);
IMGFORGE_API int QiHistogramSave(const QiHistogram *histogram, const char *file_name, int overwrite);

#ifdef __cplusplus
}
#endif

#endif
