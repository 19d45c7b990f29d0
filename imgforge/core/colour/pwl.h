// Piecewise-linear tables inside the engine: a table of n points, and evaluation with a
// hint the caller keeps (so shared tables can be read from several threads).
#pragma once

#include <algorithm>
#include <cstddef>

#include "qeng_pwl.h"

namespace imgforge::colour {

// A new table of n zero points in engine memory, or null.
QEngPiecewiseLinTable* new_pwl_table(int n);

// The value at x of segment d (points d and d + 1) of a table.
inline double pwl_segment_value(const QEngPiecewiseLinTable& t, int d, double x) {
    const double dx = t.x[d + 1] - t.x[d];
    // Equal neighbours only arise in a malformed table; give the left value, not a NaN.
    if (dx == 0) return t.y[d];
    return t.y[d] + (t.y[d + 1] - t.y[d]) * (x - t.x[d]) / dx;
}

// The table's value at x with the caller's hint (table of at least 2 points).
inline double pwl_eval(const QEngPiecewiseLinTable& t, double x, int32_t& hint) {
    const int last = t.n - 1;
    int i = std::clamp(int(hint), 0, last);
    int d;
    if (x > t.x[i]) {
        while (i < last && x >= t.x[i + 1]) ++i;
        d = (i == last) ? last - 1 : i;
    } else {
        while (i >= 1 && x <= t.x[i - 1]) --i;
        d = (i == 0) ? 0 : i - 1;
    }
    hint = d;
    return pwl_segment_value(t, d, x);
}

// v[k] = pwl_eval(t, k, hint) for k = 0 .. n - 1 in turn, the hint starting at 0 (a table
// of at least 2 points): the values of a whole lookup table.
void pwl_eval_steps(const QEngPiecewiseLinTable& t, double* v, std::size_t n);

}  // namespace imgforge::colour
