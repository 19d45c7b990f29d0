// Piecewise-linear tables inside the engine: a table of n points, and evaluation with a
// hint the caller keeps (so shared tables can be read from several threads).
#pragma once

#include "qeng_pwl.h"

namespace imgforge::colour {

// A new table of n zero points in engine memory, or null.
QEngPiecewiseLinTable* new_pwl_table(int n);

// The table's value at x with the caller's hint (table of at least 2 points).
double pwl_eval(const QEngPiecewiseLinTable& t, double x, int32_t& hint);

}  // namespace imgforge::colour
