/* The image toolkit's images: real planes of 32-bit floats with their line iterators,
 * resampling, transfers and arithmetic; connected components and blob tests over a plane;
 * growable vectors; colour images in RGB, YIQ or grey with their conversions, byte-image
 * iteration and per-pixel and block application; and loading and saving through per-format
 * function tables, with the toolkit's text format in slot 1.
 *
 * Results and status follow qi_toolkit.h: 0 or a status code, recorded in the calling
 * thread's status. A result slot (QiRealImage **, QiColorImage **) is never null; when *slot
 * is null a new object owned by the caller is made there, otherwise the object in it is
 * written and must be at least as large as the result. Records and their field orders are
 * part of the interface: other toolkit families and their callers read the fields. */
#ifndef QI_IMAGE_H
#define QI_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "imgforge_api.h"
#include "qi_toolkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======== Real images ======== */

/* A plane of width × height floats. Each row holds width samples and then padding floats
 * that are 0 (4 when width is a multiple of 4, else 8 - width mod 4), so the stride, width +
 * padding, is a multiple of 4 floats and at least 4 past the width; every row starts on a
 * 16-byte boundary. A plane of height 0 has neither block nor rows. */
typedef struct QiRealImage {
    uint32_t width;
    uint32_t height;
    int32_t padding;
    float *raw;    /* the block holding all rows (64 bytes more than they need) */
    float **rows;  /* height row pointers into raw, stride apart */
} QiRealImage;

/* Walks the lines of a sub-image: while HasNext, Next gives a line's first sample and
 * LineEnd one past its last. */
typedef struct QiRealImageLineIterator {
    QiRealImage *image;
    int x, y, width, height;
    intptr_t increment;  /* the plane's stride in floats */
    float *lineStart;
    float *lineEnd;
    float *limit;  /* the end of the last line */
} QiRealImageLineIterator;

/* Per-pixel functions: computed in double, stored as float by the caller. The value forms
 * read user as a pointer to their float operand; the image forms ignore it. */
IMGFORGE_API double QiFunctionAbsImage(void *user, float x);
IMGFORGE_API double QiFunctionAddValue(void *user, float x);
IMGFORGE_API double QiFunctionSubstractValue(void *user, float x);
IMGFORGE_API double QiFunctionMultiplyValue(void *user, float x);
IMGFORGE_API double QiFunctionDivideValue(void *user, float x);
IMGFORGE_API double QiFunctionAddImage(void *user, float a, float b);
IMGFORGE_API double QiFunctionAbsAddImage(void *user, float a, float b);
IMGFORGE_API double QiFunctionSubstractImage(void *user, float a, float b);
IMGFORGE_API double QiFunctionDiffImage(void *user, float a, float b);
IMGFORGE_API double QiFunctionMultiplyImage(void *user, float a, float b);
IMGFORGE_API double QiFunctionDivideImage(void *user, float a, float b);

/* Lays out plane (a record of the caller's) as width × height; the samples are not
 * initialised. 0; 20 when memory runs out (the plane then holds nothing); 10 for a null
 * plane. */
IMGFORGE_API int QiRealImageInit(QiRealImage *plane, uint32_t width, uint32_t height);
/* A new plane owned by the caller (free with QiRealImageDelete); null with code 21
 * "RealImage" on failure. */
IMGFORGE_API QiRealImage *QiRealImageNew(uint32_t width, uint32_t height);
/* Frees the rows of plane (null allowed) and leaves it empty; 0. */
IMGFORGE_API int QiRealImageFree(QiRealImage *plane);
/* Frees the rows and the record (null allowed); 0. */
IMGFORGE_API int QiRealImageDelete(QiRealImage *plane);
/* New planes filled from width × height bytes (skip bytes passed over after each row) or
 * floats; null on failure. */
IMGFORGE_API QiRealImage *QiRealImageNewFromByteArray(uint32_t width, uint32_t height,
                                                      const uint8_t *bytes, int skip);
IMGFORGE_API QiRealImage *QiRealImageNewFromFloatArray(uint32_t width, uint32_t height,
                                                       const float *floats);
/* Makes a plane of source's size in *slot when it is empty. 0, or the failed creation's
 * status; 10 for a null source or slot. */
IMGFORGE_API int _QiRealImageApplyFunctionGetResult(const QiRealImage *source,
                                                    QiRealImage **slot);

/* Access without bounds checks: x below the width, y below the height. */
IMGFORGE_API uint32_t QiRealImageGetWidth(const QiRealImage *plane);
IMGFORGE_API uint32_t QiRealImageGetHeight(const QiRealImage *plane);
IMGFORGE_API int32_t QiRealImageGetPadding(const QiRealImage *plane);
IMGFORGE_API float QiRealImageGetPixel(const QiRealImage *plane, int x, int y);
IMGFORGE_API void QiRealImageSetPixel(QiRealImage *plane, int x, int y, float value);
IMGFORGE_API float *QiRealImageGetRow(const QiRealImage *plane, int y);
/* Copies width floats into row y. */
IMGFORGE_API void QiRealImageSetRow(QiRealImage *plane, int y, const float *floats);

/* Line iterators over the sub-image at (x, y) of width × height (the caller keeps it inside
 * the plane), or over the whole plane. A height of 0 visits no line. Valid while the plane
 * is neither freed nor laid out again. */
IMGFORGE_API void QiRealImageLineIteratorInitSubImage(QiRealImageLineIterator *iterator,
                                                      QiRealImage *plane, int x, int y,
                                                      int width, int height);
IMGFORGE_API void QiRealImageLineIteratorInit(QiRealImageLineIterator *iterator,
                                              QiRealImage *plane);
/* Allocated iterators (free with QiRealImageLineIteratorDelete); null with code 21
 * "RealImageLineIterator" on failure. */
IMGFORGE_API QiRealImageLineIterator *QiRealImageLineIteratorNewSubImage(QiRealImage *plane,
                                                                         int x, int y,
                                                                         int width, int height);
IMGFORGE_API QiRealImageLineIterator *QiRealImageLineIteratorNew(QiRealImage *plane);
/* Back to before the first line. */
IMGFORGE_API void QiRealImageLineIteratorReset(QiRealImageLineIterator *iterator);
IMGFORGE_API int QiRealImageLineIteratorHasNext(const QiRealImageLineIterator *iterator);
/* Moves to the next line and returns its first sample. */
IMGFORGE_API float *QiRealImageLineIteratorNext(QiRealImageLineIterator *iterator);
IMGFORGE_API float *QiRealImageLineIteratorLineEnd(const QiRealImageLineIterator *iterator);
IMGFORGE_API int QiRealImageLineIteratorGetWidth(const QiRealImageLineIterator *iterator);
IMGFORGE_API int QiRealImageLineIteratorGetHeight(const QiRealImageLineIterator *iterator);
IMGFORGE_API intptr_t QiRealImageLineIteratorGetNextLineIncrement(
    const QiRealImageLineIterator *iterator);
/* Free does nothing; Delete frees an allocated iterator (null allowed). Both 0. */
IMGFORGE_API int QiRealImageLineIteratorFree(QiRealImageLineIterator *iterator);
IMGFORGE_API int QiRealImageLineIteratorDelete(QiRealImageLineIterator *iterator);

/* Nearest-sample resize to width × height: result(c, r) = source((c + 0.5) × fx,
 * (r + 0.5) × fy) with fx = source width / width, fy = source height / height. 0; 10 for a
 * missing or empty source, a size of 0 or a result in *slot smaller than width × height;
 * the failed creation's status. */
IMGFORGE_API int QiRealImageResize(const QiRealImage *source, int width, int height,
                                   QiRealImage **slot);
/* Replication by factor: column i is repeated floor(fx(i + 1)) - floor(fx i) times and so
 * are rows. An empty slot receives a plane of (int)(factor × width) × (int)(factor ×
 * height); an existing result sets fx and fy from its size and keeps what lies beyond the
 * replicated area. 10 when a factor is at most 1 (a factor of exactly 1 from an existing
 * result copies along that direction and the call returns 0 after recording 10). */
IMGFORGE_API int QiRealImageUpsample(const QiRealImage *source, float factor,
                                     QiRealImage **slot);
/* Centre sampling by factor: result(c, r) = source((c + 0.5) fx, (r + 0.5) fy). An empty
 * slot receives (int)(width / factor) × (int)(height / factor); factors from an existing
 * result as for QiRealImageUpsample, and the same 10. */
IMGFORGE_API int QiRealImageDownsample(const QiRealImage *source, float factor,
                                       QiRealImage **slot);

/* Transfers of whole rows first_line to first_line + count - 1, skip elements of the array
 * passed over after each row. A first line at or past the height copies nothing and a count
 * reaching past it is cut; at a threshold of 3 or less each records a warning that stays in
 * the chain with the status back at 0. ToByteArray saturates samples to 0..255 (truncated
 * toward zero). All return 0 (10 for a null plane or array). */
IMGFORGE_API int QiRealImageFromByteArray(QiRealImage *plane, const uint8_t *bytes,
                                          int first_line, int count, int skip);
IMGFORGE_API int QiRealImageToByteArray(const QiRealImage *plane, uint8_t *bytes,
                                        int first_line, int count, int skip);
IMGFORGE_API int QiRealImageFromFloatArray(QiRealImage *plane, const float *floats,
                                           int first_line, int count, int skip);

/* Extremes of a plane of at least one sample. GetMinMax returns 0, or 10 (outputs 0) for a
 * plane without samples. */
IMGFORGE_API int QiRealImageGetMinMax(const QiRealImage *plane, float *min, float *max);
IMGFORGE_API float QiRealImageGetMin(const QiRealImage *plane);
IMGFORGE_API float QiRealImageGetMax(const QiRealImage *plane);
/* Write every sample (not the padding). */
IMGFORGE_API void QiRealImageFill(QiRealImage *plane, float value);
IMGFORGE_API void QiRealImageClear(QiRealImage *plane);
/* By width, then height, then the first pair in row order whose difference a - b exceeds
 * tolerance in magnitude: 1 when a is wider, taller or greater, -1 the other way, 0 when no
 * pair differs by more. */
IMGFORGE_API int QiRealImageCompareTolerance(const QiRealImage *a, const QiRealImage *b,
                                             float tolerance);
/* result(x, y) = source(y, x) into a height × width plane. 0; 10 for a result of another
 * size. */
IMGFORGE_API int QiRealImageTranspose(const QiRealImage *source, QiRealImage **slot);
/* Prints the plane as a table of cells of cell_width characters (title line when title is
 * not null, column numbers, rules, one line per row with samples to the smaller of precision
 * and cell_width - 2 decimals). 0; 10 for a null plane or stream. */
IMGFORGE_API int QiRealImagePrint(const QiRealImage *plane, FILE *stream, int cell_width,
                                  int precision, const char *title);

/* result = f(first, second) sample by sample. first and second must have the same size and
 * an existing result at least that size, else 10; the failed creation's status. */
IMGFORGE_API int QiRealImageAddImage(const QiRealImage *first, const QiRealImage *second,
                                     QiRealImage **slot);
IMGFORGE_API int QiRealImageSubstractImage(const QiRealImage *first, const QiRealImage *second,
                                           QiRealImage **slot);
IMGFORGE_API int QiRealImageDiffImage(const QiRealImage *first, const QiRealImage *second,
                                      QiRealImage **slot);
IMGFORGE_API int QiRealImageMultiplyImage(const QiRealImage *first, const QiRealImage *second,
                                          QiRealImage **slot);
IMGFORGE_API int QiRealImageDivideImage(const QiRealImage *first, const QiRealImage *second,
                                        QiRealImage **slot);
/* result = f(sample, value); an existing result must be at least the plane's size. */
IMGFORGE_API int QiRealImageAddValue(const QiRealImage *plane, float value, QiRealImage **slot);
IMGFORGE_API int QiRealImageSubstractValue(const QiRealImage *plane, float value,
                                           QiRealImage **slot);
IMGFORGE_API int QiRealImageMultiplyValue(const QiRealImage *plane, float value,
                                          QiRealImage **slot);
IMGFORGE_API int QiRealImageDivideValue(const QiRealImage *plane, float value,
                                        QiRealImage **slot);

/* ======== Vectors ======== */

/* A growable array of elements copied in and out by value. */
typedef struct QiVector {
    void *data;
    int elementSize;  /* bytes */
    int capacity;     /* elements */
    int count;        /* elements */
} QiVector;

/* Count 0 and room for capacity elements. 0; 20 (capacity then 0). */
IMGFORGE_API int QiVectorInit(QiVector *vector, int element_size, int capacity);
/* New vectors owned by the caller (free with QiVectorDelete), capacity 50 or as given; null
 * with code 21 "Vector" on failure. */
IMGFORGE_API QiVector *QiVectorNew(int element_size);
IMGFORGE_API QiVector *QiVectorNewSize(int element_size, int capacity);
/* Free releases the data, Delete the data and the record (null allowed); both 0. */
IMGFORGE_API int QiVectorFree(QiVector *vector);
IMGFORGE_API int QiVectorDelete(QiVector *vector);
/* Room for exactly n elements unless n is below the capacity. 0; 20 (capacity then 0). */
IMGFORGE_API int QiVectorReserve(QiVector *vector, int n);
/* Appends a copy of element; the data grows to exactly count + 1 elements when that reaches
 * the capacity. 0; 20 (nothing added). */
IMGFORGE_API int QiVectorAddElement(QiVector *vector, const void *element);
/* Copies element i to destination. 0; 11 (i, 0, count) at level 4 when i is out of range. */
IMGFORGE_API int QiVectorGetElement(const QiVector *vector, int i, void *destination);
/* Sets the count. 0; 11 (n, 0, capacity) at level 4 when n is negative or above it. */
IMGFORGE_API int QiVectorSetSize(QiVector *vector, int n);
IMGFORGE_API void QiVectorSort(QiVector *vector, int (*compare)(const void *, const void *));
IMGFORGE_API void *QiVectorBegin(const QiVector *vector);
IMGFORGE_API void *QiVectorEnd(const QiVector *vector);
IMGFORGE_API int QiVectorGetSize(const QiVector *vector);
IMGFORGE_API int QiVectorGetElementSize(const QiVector *vector);

/* ======== Colour images ======== */

enum { QI_COLORSPACE_RGB = 0, QI_COLORSPACE_YIQ = 1, QI_COLORSPACE_GRAY = 2 };

/* Byte layouts of 8-bit pixel data. */
enum {
    QI_LAYOUT_PIXEL = 0,   /* R, G, B bytes per pixel */
    QI_LAYOUT_LINE = 1,    /* each row: a red row, a green row, a blue row */
    QI_LAYOUT_PLANAR = 2,  /* a red plane, a green plane, a blue plane */
    QI_LAYOUT_PLANES = 3   /* three planes given apart (QiByteImageIteratorInit3Planes) */
};

/* One plane (GRAY) or three (RGB: red, green, blue; YIQ: Y, I, Q) of one size. */
typedef struct QiColorImage {
    int depth;
    int colorSpace;
    QiRealImage *planes;  /* depth records, or null */
} QiColorImage;

typedef struct QiColorImageLineIterator {
    QiColorImage *image;
    QiRealImageLineIterator iterators[3];  /* 1 and 2 used for three planes only */
} QiColorImageLineIterator;

typedef struct QiByteImageIterator {
    int width;
    int height;
    int layout;
    int mode;    /* a colour space; GRAY means one channel */
    int step;    /* bytes from pixel to pixel */
    int stride;  /* bytes from row to row */
    uint8_t *red, *green, *blue;
    uint8_t *nextRed, *nextGreen, *nextBlue;
} QiByteImageIterator;

/* Per-pixel functions of QiApplyFunctionTo1ColorImage and QiApplyFunctionTo2ColorImage:
 * count (1 or 2) pixels, each a group of four floats (three channels and a 0) in blocks of
 * 8 floats. */
typedef int (*QiColorFunction1)(void *user, int count, int in_depth, const float *in,
                                int out_depth, float *out);
typedef int (*QiColorFunction2)(void *user, int count, int in_depth, const float *first,
                                const float *second, int out_depth, float *out);
/* Block functions: one call per block with an iterator over it on each plane. */
typedef float (*QiBlockFunction1)(void *user, QiRealImageLineIterator *a);
typedef float (*QiBlockFunction2)(void *user, QiRealImageLineIterator *a,
                                  QiRealImageLineIterator *b);
typedef float (*QiBlockFunction3)(void *user, QiRealImageLineIterator *a,
                                  QiRealImageLineIterator *b, QiRealImageLineIterator *c);
typedef float (*QiBlockFunction4)(void *user, QiRealImageLineIterator *a,
                                  QiRealImageLineIterator *b, QiRealImageLineIterator *c,
                                  QiRealImageLineIterator *d);

/* 3, 3, 1 planes; 1 above 2. */
IMGFORGE_API int QiColorSpaceGetDepth(int space);
/* "RGB", "YIQ", "GRAY"; "" otherwise. Constant texts. */
IMGFORGE_API const char *QiColorSpaceGetName(int space);
/* The 3 × 3 row-order matrix from one space to another (RGB → GRAY: one row then zeros);
 * null for codes above 2. Constant. */
IMGFORGE_API const float *QiColorSpaceGetConversionMatrix(int from, int to);

/* Lays out image (a record of the caller's) with the space's planes. 0; 20; 10 for a null
 * image. On failure the image holds nothing. */
IMGFORGE_API int QiColorImageInit(QiColorImage *image, uint32_t width, uint32_t height,
                                  int space);
/* A new image owned by the caller (free with QiColorImageDelete); null with code 21
 * "ColorImage". */
IMGFORGE_API QiColorImage *QiColorImageNew(uint32_t width, uint32_t height, int space);
/* Free empties the image (reusable with QiColorImageInit), Delete frees the record too;
 * null allowed; both 0. */
IMGFORGE_API int QiColorImageFree(QiColorImage *image);
IMGFORGE_API int QiColorImageDelete(QiColorImage *image);
/* A new image filled from width × height pixels of bytes in layout 0 to 2; null on failure. */
IMGFORGE_API QiColorImage *QiColorImageNewFromByteArray(uint32_t width, uint32_t height,
                                                        int space, const uint8_t *bytes,
                                                        int layout);
/* A new image in space converted from source (three planes); null on failure. */
IMGFORGE_API QiColorImage *QiColorImageNewFromColorImage(int space, const QiColorImage *source);

IMGFORGE_API int QiColorImageGetDepth(const QiColorImage *image);
IMGFORGE_API int QiColorImageGetColorSpace(const QiColorImage *image);
IMGFORGE_API uint32_t QiColorImageGetWidth(const QiColorImage *image);
IMGFORGE_API uint32_t QiColorImageGetHeight(const QiColorImage *image);
/* Plane index, or null for a null image or an index not below the depth. */
IMGFORGE_API QiRealImage *QiColorImageGetImage(const QiColorImage *image, int index);
IMGFORGE_API void QiColorImageClear(QiColorImage *image);
/* Plane i takes values[i] for i below count, 0 beyond. */
IMGFORGE_API void QiColorImageFill(QiColorImage *image, const float *values, int count);
/* Each plane through QiRealImagePrint under "<title>-<plane>"; 0. */
IMGFORGE_API int QiColorImagePrint(const QiColorImage *image, FILE *stream, int cell_width,
                                   int precision, const char *title);

/* Each plane resized (QiRealImageResize). 0; 10 when the result has fewer planes or is
 * smaller than width × height; the first failing status. */
IMGFORGE_API int QiColorImageResize(const QiColorImage *source, int width, int height,
                                    QiColorImage **slot);
/* Resize to (int)(width / factor) × (int)(height / factor); 0 × 0 for a factor of 0 or
 * below. */
IMGFORGE_API int QiColorImageDownsample(const QiColorImage *source, float factor,
                                        QiColorImage **slot);
/* Each plane transposed into a height × width result. */
IMGFORGE_API int QiColorImageTranspose(const QiColorImage *source, QiColorImage **slot);

/* Rows first_line to first_line + count - 1 (kept within the height by the caller) from or
 * to 8-bit data: one plane as QiRealImageFromByteArray, three through the layout (0 to 2).
 * ToByteArray saturates samples to 0..255. 0; 10 for another depth or layout. */
IMGFORGE_API int QiColorImageFromByteArray(QiColorImage *image, const uint8_t *bytes,
                                           int first_line, int count, int layout);
IMGFORGE_API int QiColorImageToByteArray(const QiColorImage *image, uint8_t *bytes,
                                         int first_line, int count, int layout);
/* Three floats per pixel (plane 0, 1, 2) for three planes, one for one plane. */
IMGFORGE_API int QiColorImageFromFloatArray(QiColorImage *image, const float *floats,
                                            int first_line, int count);

/* target = matrix(source space → target space) × source, pixel by pixel. 0; 10 unless both
 * have three planes of one size. */
IMGFORGE_API int QiColorImageFromColorImage(QiColorImage *target, const QiColorImage *source);
/* A new plane in *slot (one already there is not freed) of weights[0] × plane 0 +
 * weights[1] × plane 1 + weights[2] × plane 2; the RGB → GRAY row when weights is null.
 * 0; 10 for a source without three planes or a null slot; the creation's status. */
IMGFORGE_API int QiColorImageToRealImage(const QiColorImage *source, QiRealImage **slot,
                                         const float *weights);

/* Colour line iterators: plane 0's walk, planes 1 and 2 alongside for three planes. */
IMGFORGE_API void QiColorImageLineIteratorInitSubImage(QiColorImageLineIterator *iterator,
                                                       QiColorImage *image, int x, int y,
                                                       int width, int height);
IMGFORGE_API void QiColorImageLineIteratorInit(QiColorImageLineIterator *iterator,
                                               QiColorImage *image);
/* Null with code 21 "ColorImageLineIterator" on failure. */
IMGFORGE_API QiColorImageLineIterator *QiColorImageLineIteratorNewSubImage(QiColorImage *image,
                                                                           int x, int y,
                                                                           int width,
                                                                           int height);
IMGFORGE_API QiColorImageLineIterator *QiColorImageLineIteratorNew(QiColorImage *image);
IMGFORGE_API int QiColorImageLineIteratorFree(QiColorImageLineIterator *iterator);
IMGFORGE_API int QiColorImageLineIteratorDelete(QiColorImageLineIterator *iterator);
IMGFORGE_API int QiColorImageLineIteratorHasNext(const QiColorImageLineIterator *iterator);
/* Advances and gives the line starts (out1 and out2 only for three planes; each optional). */
IMGFORGE_API void QiColorImageLineIteratorNext(QiColorImageLineIterator *iterator, float **out0,
                                               float **out1, float **out2);
IMGFORGE_API float *QiColorImageLineIteratorRedLineEnd(const QiColorImageLineIterator *iterator);
IMGFORGE_API int QiColorImageLineIteratorGetWidth(const QiColorImageLineIterator *iterator);
IMGFORGE_API int QiColorImageLineIteratorGetHeight(const QiColorImageLineIterator *iterator);

/* Byte-image iterators over 8-bit data the caller owns; no bounds are kept. */
IMGFORGE_API void QiByteImageIteratorInit3Planes(QiByteImageIterator *iterator, int width,
                                                 int height, int layout, int mode,
                                                 uint8_t *red, uint8_t *green, uint8_t *blue);
IMGFORGE_API void QiByteImageIteratorInit(QiByteImageIterator *iterator, int width, int height,
                                          int layout, int mode, uint8_t *data);
IMGFORGE_API void QiByteImageIteratorCopy(QiByteImageIterator *target,
                                          const QiByteImageIterator *source);
IMGFORGE_API void QiByteImageIteratorNextPixel(QiByteImageIterator *iterator);
IMGFORGE_API void QiByteImageIteratorNextLine(QiByteImageIterator *iterator);
IMGFORGE_API void QiByteImageIteratorNextLines(QiByteImageIterator *iterator, int n);
IMGFORGE_API void QiByteImageIteratorNextTile(QiByteImageIterator *iterator, int n);
IMGFORGE_API uint8_t *QiByteImageIteratorGetTileIteratorRedEnd(const QiByteImageIterator *iterator,
                                                               int n);
IMGFORGE_API uint8_t QiByteImageIteratorGetRed(const QiByteImageIterator *iterator);
IMGFORGE_API uint8_t QiByteImageIteratorGetGreen(const QiByteImageIterator *iterator);
IMGFORGE_API uint8_t QiByteImageIteratorGetBlue(const QiByteImageIterator *iterator);
IMGFORGE_API void QiByteImageIteratorSetRed(QiByteImageIterator *iterator, uint8_t value);
IMGFORGE_API void QiByteImageIteratorSetGreen(QiByteImageIterator *iterator, uint8_t value);
IMGFORGE_API void QiByteImageIteratorSetBlue(QiByteImageIterator *iterator, uint8_t value);

/* Calls function on the pixels of source (and second), two at a time, and stores channels 0
 * to 2 of its output into the result (made in an empty slot in source's space). Every image
 * must have three planes of one size, else 10. Returns the last call's result (0 without
 * pixels). */
IMGFORGE_API int QiApplyFunctionTo1ColorImage(QiColorFunction1 function, void *user,
                                              const QiColorImage *source, QiColorImage **slot);
IMGFORGE_API int QiApplyFunctionTo2ColorImage(QiColorFunction2 function, void *user,
                                              const QiColorImage *first,
                                              const QiColorImage *second, QiColorImage **slot);
/* Two-image functions: abs(first - second) and first - second in every channel; 0. */
IMGFORGE_API int QiFunctionDiffColorImage(void *user, int count, int in_depth, const float *first,
                                          const float *second, int out_depth, float *out);
IMGFORGE_API int QiFunctionSubstractColorImage(void *user, int count, int in_depth,
                                               const float *first, const float *second,
                                               int out_depth, float *out);

/* Splits the first plane into across × down blocks of (width / across) × (height / down)
 * (what lies beyond the last whole block belongs to none) and stores function's result for
 * block (c, r) at (*results)[r × across + c]; an empty *results receives a new array of
 * across × down floats (free with QiFree). The other planes must have the first's size.
 * 0; 10 for counts below 1, a null results slot or planes of other sizes; 20. */
IMGFORGE_API int QiBlockApplyFunctionTo1RealImage(int across, int down, QiBlockFunction1 function,
                                                  void *user, const QiRealImage *a,
                                                  float **results);
IMGFORGE_API int QiBlockApplyFunctionTo2RealImage(int across, int down, QiBlockFunction2 function,
                                                  void *user, const QiRealImage *a,
                                                  const QiRealImage *b, float **results);
IMGFORGE_API int QiBlockApplyFunctionTo3RealImage(int across, int down, QiBlockFunction3 function,
                                                  void *user, const QiRealImage *a,
                                                  const QiRealImage *b, const QiRealImage *c,
                                                  float **results);
IMGFORGE_API int QiBlockApplyFunctionTo4RealImage(int across, int down, QiBlockFunction4 function,
                                                  void *user, const QiRealImage *a,
                                                  const QiRealImage *b, const QiRealImage *c,
                                                  const QiRealImage *d, float **results);

/* ======== Connected components ======== */

/* The bounding box (inclusive, relative to the examined area) and pixel count of one
 * component, indexed by its root label; a count of 0 marks a record of no component. */
typedef struct QiConCompInfo {
    int32_t minX;
    int32_t maxX;
    int32_t minY;
    int32_t maxY;
    int32_t count;
} QiConCompInfo;

/* Labels the 8-connected components of the samples above threshold in columns x0 to x1 and
 * rows y0 to y1 (inclusive) of plane, in one pass in row order.
 *   labels  out  one label per pixel of the area, in row order, 0 for background; caller
 *                sized: (x1 - x0 + 1) × (y1 - y0 + 1) entries
 *   table   out  entry l (0 to the result) holds the root label of label l's component, entry
 *                0 is 0; caller sized: a pass never uses more than ceil(w / 2) × ceil(h / 2)
 *                labels for an area of w × h, so that count + 1 entries always suffice
 * Returns the number of labels used; -1 with 10 recorded for a null argument or an area
 * that is empty or leaves the plane (the arrays are then untouched). */
IMGFORGE_API int QiConCompRealSubImage(const QiRealImage *plane, float threshold,
                                       uint32_t *labels, uint32_t *table, int x0, int x1,
                                       int y0, int y1);
/* The same over the whole plane (0 for a plane without samples). */
IMGFORGE_API int QiConCompRealImage(const QiRealImage *plane, float threshold,
                                    uint32_t *labels, uint32_t *table);
/* Fills info[r] for every root r of an area of width × height from labels and the table a
 * labelling left; info must be zero-filled and hold an entry for every label used. Returns
 * the number of components; -1 with 10 recorded for a null argument. */
IMGFORGE_API int QiConCompRealImageInfo(int width, int height, const uint32_t *labels,
                                        const uint32_t *table, QiConCompInfo *info);

/* Keeps the blobs of plane above threshold whose box sides lie above the larger side ×
 * size_fraction and at most the smaller side × 0.1, that fill at least a quarter of their box
 * and whose sides are within a factor of 2; every other sample becomes 0. Returns the number
 * kept; -1 when memory runs out (20 recorded, the plane untouched) or for a null plane (10). */
IMGFORGE_API int QiBlobDetectionTestSizeStep1(QiRealImage *plane, float threshold,
                                              double size_fraction);
/* For every blob of mask (above 0.1), labels image around it at a quarter of the blob's mean
 * mask sample, takes the image blob that most of its pixels fall in and keeps it when its
 * sides lie strictly between 0.005 and 0.1 of the smaller side, within a factor of 2, it
 * fills more than a quarter of its box and the mask blob has more than a quarter of its
 * pixels; every other sample of image becomes 0. Returns the number of blobs kept; -1 when
 * memory runs out (20 recorded, both planes untouched) or for a null plane or planes of
 * other sizes (10). */
IMGFORGE_API int QiBlobDetectionTestSizeStep2(const QiRealImage *mask, QiRealImage *image);

/* ======== Load and save ======== */

enum { QI_FORMAT_UNKNOWN = 0, QI_FORMAT_TEXT = 1, QI_FORMAT_PNG = 2, QI_FORMAT_JPEG = 3 };

typedef int (*QiRealImageLoadFunction)(QiRealImage *plane, const char *file_name);
typedef int (*QiRealImageSaveFunction)(QiRealImage *plane, const char *file_name, float scale,
                                       void *extra);
typedef int (*QiColorImageLoadFunction)(QiColorImage *image, const char *file_name,
                                        double gamma1, double gamma2);
typedef int (*QiColorImageSaveFunction)(QiColorImage *image, const char *file_name, float scale,
                                        void *extra);

/* Without regard to case: "txt" 1, "png" 2, "jpg" and "jpeg" 3; 0 for null, and 0 after
 * recording 50 at level 4 for any other name. */
IMGFORGE_API int QiImageFormatNameToType(const char *name);
/* "Unknown", "Text", "PNG", "JPEG"; "Unknown" for other types. Constant texts. */
IMGFORGE_API const char *QiImageFormatTypeToName(int type);
/* The type named by the text after the last '.'; 0 for null or a name without '.'. */
IMGFORGE_API int QiImageFormatFromFilename(const char *file_name);

/* The process-wide function tables, slots 0 to 3 (null empties a slot). Setters return 0;
 * a type outside 0..3 records 11 (type, 1, 3) at level 5 and changes nothing (getters then
 * give null). */
IMGFORGE_API int QiRealImageSetLoadFunction(int type, QiRealImageLoadFunction function);
IMGFORGE_API int QiRealImageSetSaveFunction(int type, QiRealImageSaveFunction function);
IMGFORGE_API int QiColorImageSetLoadFunction(int type, QiColorImageLoadFunction function);
IMGFORGE_API int QiColorImageSetSaveFunction(int type, QiColorImageSaveFunction function);
IMGFORGE_API QiRealImageLoadFunction QiRealImageGetLoadFunction(int type);
IMGFORGE_API QiRealImageSaveFunction QiRealImageGetSaveFunction(int type);
IMGFORGE_API QiColorImageLoadFunction QiColorImageGetLoadFunction(int type);
IMGFORGE_API QiColorImageSaveFunction QiColorImageGetSaveFunction(int type);

/* Load and save by the format name, or when it is null by the file name's suffix. 52 at
 * level 4 when no type results (after 50 for a name not recognised); 50 at level 4 naming
 * the type when its slot is empty; otherwise the slot function's result. A GRAY image is
 * saved as its plane 0 through the real-image table. */
IMGFORGE_API int QiRealImageLoad(QiRealImage *plane, const char *file_name,
                                 const char *format_name);
IMGFORGE_API int QiRealImageSave(QiRealImage *plane, const char *file_name,
                                 const char *format_name, float scale, void *extra);
IMGFORGE_API int QiColorImageLoad(QiColorImage *image, const char *file_name,
                                  const char *format_name);
IMGFORGE_API int QiColorImageLoadSetGamma(QiColorImage *image, const char *file_name,
                                          const char *format_name, double gamma1, double gamma2);
IMGFORGE_API int QiColorImageSave(QiColorImage *image, const char *file_name,
                                  const char *format_name, float scale, void *extra);

/* The text format: one line per row, each sample × scale as "%f" followed by ',' or, after
 * the row's last, '\n'. Loading: 30 when the file cannot be opened; 36 (with the 1-based
 * line) at the first row whose count differs from the first row's; 34 when values follow
 * the last line end; an empty file gives a 0 × 0 plane. A failed load leaves the plane as it
 * was. Saving: 31 when the file cannot be created, 35 when writing fails. extra and the
 * gammas are ignored. */
IMGFORGE_API int QiRealImageLoadTXT(QiRealImage *plane, const char *file_name);
IMGFORGE_API int QiRealImageSaveTXT(QiRealImage *plane, const char *file_name, float scale,
                                    void *extra);
/* Colour text: planes 0, 1, 2 in "<name>.R", ".G", ".B"; a GRAY image as one file. Loading
 * without a ".R" file makes the image GRAY and loads it from the name itself; loading the
 * three files into an image of fewer planes makes it RGB first. Stops at the first failing
 * plane (planes already loaded stay). */
IMGFORGE_API int QiColorImageLoadTXT(QiColorImage *image, const char *file_name, double gamma1,
                                     double gamma2);
IMGFORGE_API int QiColorImageSaveTXT(QiColorImage *image, const char *file_name, float scale,
                                     void *extra);

#ifdef __cplusplus
}
#endif

#endif
