/* Tone tables, curves and splines (source files "bctable", "spline", "curves"): byte lookup
 * tables from a gamma and a contrast or a linear stretch, the cubic Hermite spline they are
 * drawn with, and tools over integer profiles (in practice grey-level histograms): the
 * Savitzky-Golay filter, empty-bin filling, arg-max, two walkers, the split into modes and
 * the pair of main peaks.
 *
 * Operations that can fail report each failure once through ipwReportError with their
 * source file name and return the code; ipwSplineCoefficients, ipwArgMax, ipwFindTurn and
 * ipwFillEmptyBins always return 0. Arrays made here come zero-filled from the state's
 * general allocator set (set 0) and belong to the caller, who frees them through that set;
 * byte tables are allocated as n four-byte slots, of which the first n bytes are the
 * table. Profiles are signed 32-bit; knots, slopes and coefficients doubles. */
#ifndef CONVPIPE_IPW_TONE_H
#define CONVPIPE_IPW_TONE_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the curve tools (they have no message text). */
enum IpwCurveCodes {
    CURVE_NO_VALLEY = 5000,        /* the peak-pair search finds a valley on neither side */
    CURVE_SERIES_TOO_SHORT = 5001  /* a profile too short for the filter's window */
};

/* ---- bctable ---- */

/* A tone table of n entries (16 or 256 in practice; n >= 2): a spline contrast curve
 * through (0, 0), (c - 1, c - g), (c, c), (c + 1, c + g), (n - 1, n - 1), c = n / 2,
 * g = (10 contrast^2 + 2) / 2 (inverted for a negative contrast), then gamma: entry i =
 * trunc(V x T[trunc((i / (n - 1))^(1 / gamma) x (n - 1))] / n + 0.5), at n - 1 - i when
 * reverse is non-zero. *table null: allocated here (and kept in *table whatever follows).
 * Gamma 1.1, contrast 0, n 256, V 256 is the depth changer's table.
 * Returns 0; 118 for a null table address; 2 for n < 2 or gamma <= 0; 1 for memory; the
 * spline's codes. */
IPErrorCode ipwBuildToneTable(IPWState *state, double gamma, double contrast, int32_t n,
                              int32_t range, int32_t reverse, uint8_t **table);

/* A stretch table of n entries: 0 for i <= lo, n - 1 for i >= hi, else n (i - lo) /
 * (hi - lo), each stored as its low 8 bits. *table null: allocated here.
 * Returns 0; 118 for a null table address; 2 for n < 1; 1 for memory. */
IPErrorCode ipwBuildStretchTable(IPWState *state, int32_t n, int32_t lo, int32_t hi,
                                 uint8_t **table);

/* ---- spline: knots X (strictly increasing) and Y indexed start..end; slopes S of end + 1
 * entries indexed like the knots. ---- */

/* S[start..end]: each knot's slope of the cubic through it and its neighbours i - 1, i + 1
 * (i + 3 at the start, i - 3 at the end) whose cubic term best fits the knots i - 2 and
 * i + 2 (weighted). *slopes null: end + 1 doubles allocated here.
 * Returns 0; 118 for a null slopes address, X or Y; 2 for fewer than four knots (end -
 * start < 3) or start < 0; 1 for memory. */
IPErrorCode ipwSplineSlopes(IPWState *state, const double *X, const double *Y, int32_t start,
                            int32_t end, double **slopes);

/* The cubic of interval k (k to k + 1): y = a0 + a1 t + a2 t^2 + a3 t^3, t = x - X[k].
 * Always 0. */
IPErrorCode ipwSplineCoefficients(IPWState *state, const double *X, const double *Y,
                                  const double *S, int32_t k, double *a0, double *a1,
                                  double *a2, double *a3);

/* The spline's value at x; left of the first knot (start > 0) or right of the last the
 * first or the last interval's cubic. Returns 0; 100 with *y = 0 when start is 0 and
 * x <= X[0]. */
IPErrorCode ipwSplineEval(IPWState *state, const double *X, const double *Y, const double *S,
                          int32_t start, int32_t end, double x, double *y);

/* ---- curves ---- */

/* Savitzky-Golay filter: result[i] = trunc(sum of samples x weights) of the local quadratic
 * least-squares fit over 2m + 1 samples (m = 2, 6, 16 by halfWindow 0, 1, 2; the edge rows
 * at the ends): order 0 the value, 1 the slope per sample, 2 half the second derivative.
 * *result null: count integers allocated here (kept in *result when a later check fails).
 * Returns 0; 2 for an order or halfWindow outside 0..2; 118 for a null profile or result
 * address; 5001 for count < 2m + 1 (every window must lie in the profile); 1 for memory. */
IPErrorCode ipwCurveFilter(IPWState *state, const int32_t *profile, int32_t count, int32_t order,
                           int32_t halfWindow, int32_t **result);

/* The stored weights of ipwCurveFilter: the (2m + 1) x (2m + 1) matrix of the half-window
 * index and order, row-major (row 0 the centred window, rows 1..m the left edge, m + 1..2m
 * the right edge; entries past a row's sample count 0), m written to *m. Null for an index
 * or order outside 0..2. */
const float *ipwCurveFilterWeights(int32_t halfWindow, int32_t order, int32_t *m);

/* Fills each inner run of zeros (between two non-zero entries) by stepping from the left
 * value toward the right: entry i + k = ((g - k) last + k next) / g. Always 0. */
IPErrorCode ipwFillEmptyBins(IPWState *state, int32_t *profile, int32_t count);

/* *index = the first index in from..to holding the range's largest value; from when
 * from > to. Always 0. */
IPErrorCode ipwArgMax(IPWState *state, const int32_t *profile, int32_t from, int32_t to,
                      int32_t *index);

/* Walks start, start + step, ... (step +1 or -1) averaging `window` samples (indexes
 * clamped to 0..count - 1) and stops at the first sample where the profile moves against
 * its opening direction: *index = that sample, stop when none does (stop itself is not
 * examined), -1 for start = stop. Profiles are non-negative. Always 0. */
IPErrorCode ipwFindTurn(IPWState *state, const int32_t *profile, int32_t count, int32_t start,
                        int32_t stop, int32_t step, int32_t window, int32_t *index);

/* Follows the falling flank that begins at start toward stop: *index = where it drops
 * below trunc(profile[start] x floorRatio), the foot of a rise by more than riseRatio, the
 * lowest point when a later peak lies more than maxDistance past the last valley or stop
 * is reached; -1 for start = stop. Returns 0; 2 when the first step rises. */
IPErrorCode ipwFindFlankEnd(IPWState *state, const int32_t *profile, int32_t start,
                            int32_t stop, int32_t step, double floorRatio, int32_t maxDistance,
                            double riseRatio, int32_t *index);

/* Cuts the histogram into segments at its curvature valleys (shallow valleys between
 * comparable peaks merged): *segmentCount segments, *starts and *ends (inclusive, owned
 * by the caller) covering 0..count - 1 without gaps; no valley gives one segment
 * 0..count - 1. Returns 0; 118 for a null histogram or output; the filter's codes (5001
 * for count < 5, or < 33 when count > 32); 1 for memory. On failure the outputs are null. */
IPErrorCode ipwSplitHistogramModes(IPWState *state, const int32_t *histogram, int32_t count,
                                   int32_t *segmentCount, int32_t **starts, int32_t **ends);

/* *first = the largest peak; *second = the larger of the peaks beyond the valleys on its
 * two sides (ipwFindTurn with the window). Returns 0; 5000 when there is a valley on
 * neither side. */
IPErrorCode ipwFindPeakPair(IPWState *state, const int32_t *histogram, int32_t count,
                            int32_t window, int32_t *first, int32_t *second);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPW_TONE_H */
