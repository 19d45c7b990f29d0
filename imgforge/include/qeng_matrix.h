/* Small dense matrices and vectors of doubles, their arithmetic, LU decomposition,
 * inversion and determinant; and the matrix lookup object that multiplies every pixel of a
 * planar scanline by a coefficient matrix through per-coefficient tables.
 *
 * Every matrix, vector and object returned is new, owned by the caller, and freed with its
 * own free function. Null arguments give null or 0. */
#ifndef QENG_MATRIX_H
#define QENG_MATRIX_H

#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"
#include "qeng_pwl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEngMatrix {
    double **data;       /* rows pointers, each to columns doubles; all owned */
    int32_t rows;
    int32_t columns;
    char *description;   /* owned, may be null (a named colour matrix's name) */
} QEngMatrix;

typedef struct QEngVector {
    double *values;      /* owned */
    int32_t size;
} QEngVector;

/* A new zero matrix; null for a count below 1 or no memory. */
IMGFORGE_API QEngMatrix *QEngCreateMatrix(int rows, int columns);
/* A new 3x3 matrix of nine values, row by row. */
IMGFORGE_API QEngMatrix *QEngCreateMatrix3x3(double a00, double a01, double a02, double a10,
                                             double a11, double a12, double a20, double a21,
                                             double a22);
/* A new copy of the values (not the description). */
IMGFORGE_API QEngMatrix *QEngAssignMatrix(const QEngMatrix *m);
/* A new rows x columns matrix holding the overlapping top-left block of m (zero elsewhere);
 * a zero matrix for a null m; null for a count below 1. */
IMGFORGE_API QEngMatrix *QEngResizeMatrix(const QEngMatrix *m, int rows, int columns);
/* Frees *slot with all it owns and stores null. 1; 0 for a null slot. */
IMGFORGE_API int QEngFreeMatrix(QEngMatrix **slot);
/* A new a b; null unless a's columns equal b's rows. */
IMGFORGE_API QEngMatrix *QEngMultMatrix(const QEngMatrix *a, const QEngMatrix *b);
/* A new a + b (a - b); null unless the shapes are equal. */
IMGFORGE_API QEngMatrix *QEngAddMatrix(const QEngMatrix *a, const QEngMatrix *b);
IMGFORGE_API QEngMatrix *QEngSubMatrix(const QEngMatrix *a, const QEngMatrix *b);
/* A new matrix of f applied to each element; null for a null f. */
IMGFORGE_API QEngMatrix *QEngMathMatrix(const QEngMatrix *a, double (*f)(double));
/* A new n x m transpose of an m x n matrix. */
IMGFORGE_API QEngMatrix *QEngTransposeMatrix(const QEngMatrix *a);
/* m v, into result when given (it must have m's row count) or into a new vector; returns
 * the vector written, null unless v's size equals m's columns. */
IMGFORGE_API QEngVector *QEngMatrixTran(QEngVector *result, const QEngMatrix *m,
                                        const QEngVector *v);

/* Crout LU decomposition with implicit partial pivoting, in place.
 *   m            in/out  a square matrix; overwritten by L (below the diagonal, unit
 *                        diagonal implied) and U
 *   permutation  out     one row index per row: the row swapped in at each column
 *   sign         out     1 or -1 by the number of swaps
 * Returns 1 when done (an exact zero pivot is stood in by 1e-20, as the published
 * routine does); 2 for a matrix with a row of zeros (sign 0); 0 for no rows, a non-square
 * matrix, null arguments, or no memory (sign 0). */
IMGFORGE_API int QEngLUDecomp(QEngMatrix *m, int *permutation, int *sign);
/* Solves with a decomposed matrix; b (m's row count values) is overwritten with the
 * solution. */
IMGFORGE_API void QEngLUBackSub(const QEngMatrix *lu, const int *permutation, double *b);
/* A new inverse, described "inverse of %s" when m has a description; null for a
 * non-square or singular matrix (a row of zeros or an exact zero pivot) or no memory. */
IMGFORGE_API QEngMatrix *QEngInvertMatrix(const QEngMatrix *m);
/* The determinant into *det: 1; 2 with 0 for a singular matrix (a row of zeros or an exact
 * zero pivot); -1 for a non-square matrix; 0 for no rows, null arguments or no memory. */
IMGFORGE_API int QEngDetMatrix(double *det, const QEngMatrix *m);
/* 1 when square with diagonal in (0.999999, 1.000001) and the rest in (-1e-6, 1e-6). */
IMGFORGE_API int QEngIsIdentityMatrix(const QEngMatrix *m);
/* 1 when every element lies in (-1e-6, 1e-6); a matrix without rows counts. */
IMGFORGE_API int QEngIsZeroMatrix(const QEngMatrix *m);
/* 1 when every element off the diagonal lies in (-1e-6, 1e-6); need not be square. */
IMGFORGE_API int QEngIsDiagonalMatrix(const QEngMatrix *m);

/* A new zero vector; null for a size below 1. */
IMGFORGE_API QEngVector *QEngCreateVector(int size);
/* A new vector of i / (n - 1), i = 0..n-1, built by repeated addition; {0} for n = 1. */
IMGFORGE_API QEngVector *QEngCreateLinearVector(int n);
IMGFORGE_API QEngVector *QEngAssignVector(const QEngVector *v);
/* Frees *slot and stores null. 1; 0 for a null slot. */
IMGFORGE_API int QEngFreeVector(QEngVector **slot);

/* A new matrix read from the stream as "%d %d" (rows, columns) and rows x columns values
 * "%lf" row by row; null when the counts are not positive, their product exceeds 65,536,
 * or a value is missing. */
IMGFORGE_API QEngMatrix *QEngInputMatrix(QEngIO *in);
/* Writes "%s (%d X %d)\n" with a title, each row as "\t%.4f" per element and "\n", and a
 * final "\n". 1; 0 for null arguments. */
IMGFORGE_API int QEngOutputMatrix(const QEngMatrix *m, const char *title, QEngIO *out);
/* To standard output: "%d %d\n", then each row as "%f " per element and "\n". */
IMGFORGE_API int QEngDisplayMatrix(const QEngMatrix *m);
/* To standard output: "size = %d\n", each value as "%f  ", then "\n". */
IMGFORGE_API int QEngDisplayVector(const QEngVector *v);

/* To standard error: "desc = %s\n" when m has a description, then each row by "%f\t" per
 * element and "\n", each line after the optional prefix. 1; 0 for null. */
IMGFORGE_API int __writeMatrix(const QEngMatrix *m, const char *prefix);
/* To standard error: each of the n values by "%f\t", then "\n". */
IMGFORGE_API int __writeDblVector(const double *values, int n);

/* ---- Matrix lookup object ----------------------------------------------------------- */

/* Coefficient slots of one table area. */
#define QENG_SMOBJ_TABLE_SLOTS 1296

typedef struct QEngSMOBJDataStruct QEngSMOBJDataStruct;
struct QEngSMOBJDataStruct {
    intptr_t copy;                                  /* 0: the object cannot be copied */
    int (*process)(QEngSMOBJDataStruct *self);      /* one scanline, in to out */
    int (*free)(QEngSMOBJDataStruct *self);         /* QEngSMOBJDataStructFree */
    void *outBuffer;   /* planar scanline, set by the caller before each call */
    void *inBuffer;    /* planar scanline: channel c of pixel i at c x pixels + i */
    int32_t pixels;
    int32_t columns;   /* input channels */
    int32_t rows;      /* output channels */
    int32_t width;     /* 8, 16 or 32 at creation; 32 once the process function is chosen */
    int32_t tableSize; /* coefficients, rows x columns, at most QENG_SMOBJ_TABLE_SLOTS */
    float *tables8[QENG_SMOBJ_TABLE_SLOTS];   /* 256 values v x coefficient each */
    float *tables16[QENG_SMOBJ_TABLE_SLOTS];  /* 65,536 values v x coefficient each */
    float *tables32[QENG_SMOBJ_TABLE_SLOTS];  /* the coefficient; the area in use */
    QEngPiecewiseLinTable *curves[QENG_PWL_SET_SLOTS]; /* a set sharing slot 0's x array */
};

/* A new lookup object for a coefficient matrix of rows x columns, with its tables filled
 * and its process function chosen.
 *   coefficients  in   a text holding a space: the numbers themselves; any other text: the
 *                      name of a file holding them
 *   width         in   8, 16 or 32 bits per sample (32: single-precision samples)
 *   columns       in   input channels
 *   pixels        in   pixels per scanline
 *   rows          out  the output channel count (number count / columns)
 * Null after reporting the failure: no memory, an unreadable text or file, a count that is
 * not a positive multiple of columns, or more than QENG_SMOBJ_TABLE_SLOTS coefficients. */
IMGFORGE_API QEngSMOBJDataStruct *QEngMatrixMultCreateSMOBJDataStruct(const char *coefficients,
                                                                      int width, int columns,
                                                                      int pixels, int *rows);
/* Chooses the process function and free method and sets the width to 32. 1 (also for a
 * null object); 0 with a report for a width other than 8, 16, 32. */
IMGFORGE_API int QEngMatrixMultGetProcessPoint(QEngSMOBJDataStruct *obj);
/* Process one scanline: output r of pixel i is the sum over c of coefficient (r, c) times
 * input c, rounded and limited to 0..255 (0..65,535) at 8 (16) bits, unlimited at 32. */
IMGFORGE_API int QEngMatrixMultPix8_3x3(QEngSMOBJDataStruct *obj);
IMGFORGE_API int QEngMatrixMultPix8(QEngSMOBJDataStruct *obj);
IMGFORGE_API int QEngMatrixMultPix16_3x3(QEngSMOBJDataStruct *obj);
IMGFORGE_API int QEngMatrixMultPix16(QEngSMOBJDataStruct *obj);
IMGFORGE_API int QEngMatrixMultPix32(QEngSMOBJDataStruct *obj);
/* Frees the tables of the area the width names (and at width 32 the curve set), then the
 * object. 1; 0, with a report and the object untouched, for a table size outside
 * 0..QENG_SMOBJ_TABLE_SLOTS or a width other than 8, 16, 32. Null accepted. */
IMGFORGE_API int QEngSMOBJDataStructFree(QEngSMOBJDataStruct *obj);

#ifdef __cplusplus
}
#endif

#endif
