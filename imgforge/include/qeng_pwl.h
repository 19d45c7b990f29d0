/* Piecewise-linear tables, their polynomial interpolation, and clipping of windows and
 * lines against a window.
 *
 * A table holds n increasing x values with their y values; evaluation interpolates between
 * neighbours and extrapolates along the end segments. Evaluation writes the table's search
 * hint, so one table is evaluated by one thread at a time. */
#ifndef QENG_PWL_H
#define QENG_PWL_H

#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"
#include "qeng_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEngPiecewiseLinTable {
    double *x;     /* n increasing values, owned (engine memory) */
    double *y;     /* n values, owned (engine memory) */
    int32_t hint;  /* segment of the previous evaluation; starts at 0 */
    int32_t n;     /* point count; usable from 2 */
} QEngPiecewiseLinTable;

/* Slots of a table set: tables that share slot 0's x array. */
#define QENG_PWL_SET_SLOTS 36

/* The table's value at x: linear between neighbours, extrapolated beyond the ends.
 * Updates the hint. 0 for a null table or one of fewer than 2 points. */
IMGFORGE_API double QEngInterpPieceWiseLin(double x, QEngPiecewiseLinTable *table);

/* A new table C (owned by the caller, QEngDisposePiecewiseLinTable) with C.x = A.x and
 * C.y[i] = B at A.y[i]: B applied after A. Null for null tables, unequal point counts or no
 * memory. B's hint is updated. */
IMGFORGE_API QEngPiecewiseLinTable *QEngCatPiecewiseLinTables(QEngPiecewiseLinTable *a,
                                                              QEngPiecewiseLinTable *b);

/* A new copy (x, y, hint, n) owned by the caller; null for null, n below 1 or no memory. */
IMGFORGE_API QEngPiecewiseLinTable *QEngCopyPiecewiseLinTable(const QEngPiecewiseLinTable *table);

/* Frees x, y and the record. Null accepted. Returns 1. */
IMGFORGE_API int QEngDisposePiecewiseLinTable(QEngPiecewiseLinTable *table);

/* Frees a table set of QENG_PWL_SET_SLOTS slots: slot 0's x array once, then each slot's y
 * array and record; empties the slots. Returns 1; 0 for a null set. */
IMGFORGE_API int QEngFreePiecewiseLinTable(QEngPiecewiseLinTable **set);

/* 1 when every point has x - 0.001 < y < x + 0.001 (an empty table counts); 0 otherwise or
 * for null. */
IMGFORGE_API int QEngIsIdentityPiecewiseLinTable(const QEngPiecewiseLinTable *table);

/* Prints "\nPiecewise Linear Table:\n" and "\tsize: %d\n", and when status is 1 also
 * "\tx\ty\n" and one "\t%.4f\t%.4f\n" line per point, to out. Returns status when it is
 * not 1, else n; 0 for a null table or stream. */
IMGFORGE_API int QEngPrintPiecewiseLinTable(const QEngPiecewiseLinTable *table, int status,
                                            QEngIO *out);

/* The value at x of the degree-order polynomial through order+1 consecutive points around
 * x (Neville's scheme). Updates the hint. 0 for a null table, order below 0, fewer than
 * order+1 points, or no memory. */
IMGFORGE_API double QEngLagrangeInterp(double x, QEngPiecewiseLinTable *table, int order);

/* 1 when windows a and b overlap, and then the overlap in result (optional); 0 otherwise
 * (result may then hold the overlap of one axis). */
IMGFORGE_API int QEngIntersectWinWin(const QEngWin *a, const QEngWin *b, QEngWin *result);

/* Clips a horizontal (y1 = y2) or vertical (x1 = x2) line {x1, y1, x2, y2} to the window.
 * 1 and the clipped line (x1 <= x2, y1 <= y2) in result (optional) when the line meets
 * the window; 0 for a line that misses it or is neither horizontal nor vertical. */
IMGFORGE_API int QEngIntersectLineWin(const int32_t line[4], const QEngWin *window,
                                      int32_t result[4]);

#ifdef __cplusplus
}
#endif

#endif
