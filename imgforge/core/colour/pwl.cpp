// Piecewise-linear tables: hinted evaluation, composition, copies, the identity test and
// printing; polynomial interpolation over a table by Neville's scheme; window and line
// clipping.
//
// Exports QEngInterpPieceWiseLin, QEngCatPiecewiseLinTables, QEngCopyPiecewiseLinTable,
// QEngDisposePiecewiseLinTable, QEngFreePiecewiseLinTable,
// QEngIsIdentityPiecewiseLinTable, QEngPrintPiecewiseLinTable, QEngLagrangeInterp,
// QEngIntersectWinWin, QEngIntersectLineWin.
#include "core/colour/pwl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "qeng_format.h"

namespace imgforge::colour {

// Makes three separate blocks: the record and its x and y arrays. Each has an owner until all
// three exist, so a failure partway frees what was made.
QEngPiecewiseLinTable* new_pwl_table(int n) {
    if (n < 1) return nullptr;
    engine_ptr<QEngPiecewiseLinTable> t = engine_calloc<QEngPiecewiseLinTable>();
    if (!t) return nullptr;
    engine_ptr<double> x(static_cast<double*>(qeng_internal_calloc(std::size_t(n), sizeof(double))));
    engine_ptr<double> y(static_cast<double*>(qeng_internal_calloc(std::size_t(n), sizeof(double))));
    if (!x || !y) return nullptr;
    t->x = x.release();
    t->y = y.release();
    t->n = n;
    return t.release();
}

void pwl_eval_steps(const QEngPiecewiseLinTable& t, double* v, std::size_t n) {
    const int last = t.n - 1;
    bool rising = true;
    // The runs below hold only for strictly rising x. Equal, falling or NaN points clear the flag,
    // and the steps are then evaluated one at a time.
    for (int i = 1; i <= last; ++i) rising = rising && t.x[i] > t.x[i - 1];
    if (!rising) {
        int32_t hint = 0;
        for (std::size_t k = 0; k < n; ++k) v[k] = pwl_eval(t, double(k), hint);
        return;
    }
    // With x rising, the hint's walk from each step to the next puts k in segment d from
    // the first k >= x[d] (0 for d = 0) to the last below x[d + 1] (the last segment to
    // the end): the runs are worked out once, not walked at every step.
    std::size_t k = 0;
    // With x = 0, 2.5, 5 and n = 6, segment 0 ends at ceil(2.5) = 3 and fills steps 0 to 2;
    // segment 1 is the last and fills 3 to 5.
    for (int d = 0; d < last && k < n; ++d) {
        std::size_t end = n;
        if (d + 1 < last) {
            const double x = std::ceil(t.x[d + 1]);  // the first whole k not below x[d + 1]
            // A segment that ends at or before k gets no steps. The comparison with n comes before
            // the cast, as a double too large for size_t must not be converted.
            end = x <= double(k) ? k : x >= double(n) ? n : std::size_t(x);
        }
        for (; k < end; ++k) v[k] = pwl_segment_value(t, d, double(k));
    }
}

}  // namespace imgforge::colour

using namespace imgforge;
using namespace imgforge::colour;

extern "C" {

// Keeps its place in the table's own hint, so successive calls with nearby x are quick, but each
// call writes to the table. Threads sharing a table should use pwl_eval with a hint of their own.
double QEngInterpPieceWiseLin(double x, QEngPiecewiseLinTable* table) {
    if (table == nullptr || table->n < 2 || table->x == nullptr || table->y == nullptr) return 0;
    return pwl_eval(*table, x, table->hint);
}

// Composes the two tables: the result maps x to b(a(x)). A point (1, 2) of a, where b takes 2 to
// 5, becomes (1, 5). It is exact at a's points only; a bend of b that falls between them is not
// reproduced. Both tables must have the same number of points.
QEngPiecewiseLinTable* QEngCatPiecewiseLinTables(QEngPiecewiseLinTable* a,
                                                 QEngPiecewiseLinTable* b) {
    if (a == nullptr || b == nullptr || a->n != b->n || a->n < 1) return nullptr;
    QEngPiecewiseLinTable* c = new_pwl_table(a->n);
    if (c == nullptr) return nullptr;
    for (int i = 0; i < a->n; ++i) {
        c->x[i] = a->x[i];
        c->y[i] = QEngInterpPieceWiseLin(a->y[i], b);
    }
    return c;
}

// A deep copy with arrays of its own, to be released with QEngDisposePiecewiseLinTable.
QEngPiecewiseLinTable* QEngCopyPiecewiseLinTable(const QEngPiecewiseLinTable* table) {
    if (table == nullptr || table->n < 1) return nullptr;
    QEngPiecewiseLinTable* c = new_pwl_table(table->n);
    if (c == nullptr) return nullptr;
    std::memcpy(c->x, table->x, sizeof(double) * std::size_t(table->n));
    std::memcpy(c->y, table->y, sizeof(double) * std::size_t(table->n));
    c->hint = table->hint;
    return c;
}

// For a table that owns both its arrays. Tables of a set share x and go through
// QEngFreePiecewiseLinTable instead.
int QEngDisposePiecewiseLinTable(QEngPiecewiseLinTable* table) {
    if (table == nullptr) return 1;
    qeng_internal_free(table->x);
    qeng_internal_free(table->y);
    qeng_internal_free(table);
    return 1;
}

int QEngFreePiecewiseLinTable(QEngPiecewiseLinTable** set) {
    if (set == nullptr) return 0;
    // The tables of a set share one x array, freed once through the first slot. This has to
    // precede the loop, which frees the record that points to it.
    if (set[0] != nullptr) qeng_internal_free(set[0]->x);
    for (int i = 0; i < QENG_PWL_SET_SLOTS; ++i) {
        if (set[i] == nullptr) continue;
        qeng_internal_free(set[i]->y);
        qeng_internal_free(set[i]);
        // Emptied slots make a second call on the same set harmless.
        set[i] = nullptr;
    }
    return 1;
}

// Identity means y within 0.001 of x at each point. The comparison is written so that a NaN fails
// it, and a table without points passes.
int QEngIsIdentityPiecewiseLinTable(const QEngPiecewiseLinTable* table) {
    if (table == nullptr) return 0;
    for (int i = 0; i < table->n; ++i)
        if (!(table->x[i] - 0.001 < table->y[i] && table->y[i] < table->x[i] + 0.001)) return 0;
    return 1;
}

int QEngPrintPiecewiseLinTable(const QEngPiecewiseLinTable* table, int status, QEngIO* out) {
    if (table == nullptr || out == nullptr) return 0;
    QEngIOPrintf(out, "\nPiecewise Linear Table:\n");
    QEngIOPrintf(out, "\tsize: %d\n", table->n);
    // Only status 1 prints the points and returns their number; any other status is handed back
    // after the size line.
    if (status != 1) return status;
    QEngIOPrintf(out, "\tx\ty\n");
    for (int i = 0; i < table->n; ++i)
        QEngIOPrintf(out, "\t%.4f\t%.4f\n", table->x[i], table->y[i]);
    return table->n;
}

// Fits a polynomial of the given order through order + 1 neighbouring points around x. It finds
// the bracket of x, chooses the window, then starts from the nearest point's y and adds one
// correction for each further point.
double QEngLagrangeInterp(double x, QEngPiecewiseLinTable* table, int order) {
    if (table == nullptr || order < 0 || table->n < order + 1 || table->x == nullptr) return 0;
    const int n = table->n;
    const double* xs = table->x;
    const double* ys = table->y;
    if (n == 1) return ys[0];
    const int last = n - 1;
    // a: the first point at or beyond x, never the first point itself.
    int a = std::clamp(int(table->hint), 0, last);
    if (x > xs[a]) {
        while (a < last && x > xs[a]) ++a;
    } else {
        while (a >= 1 && x <= xs[a - 1]) --a;
    }
    // From here a - 1 and a are both valid indices and bracket x, or are the end pair when x lies
    // outside the table.
    if (a == 0) a = 1;
    table->hint = a;
    const int m = order + 1;
    const int h = m / 2;
    // s is the first of the m points used. With 10 points, order 3 and a = 5, m is 4, h is 2 and s
    // is 3: points 3 to 6, two on each side of x. Near an end the window is pushed inwards.
    int s;
    if (h >= a) {
        s = 0;
    } else if (a + h >= n) {
        s = n - m;
    } else {
        s = a - h;
        // An odd count cannot be centred, so the window moves down one when the point below it is
        // nearer to x than its top point.
        if ((m & 1) != 0 && s - 1 >= 0 && std::fabs(xs[s - 1] - x) < std::fabs(xs[a + h] - x)) --s;
    }
    s = std::clamp(s, 0, n - m);
    // Starting from the nearer bracket point keeps the corrections small. ns is its place within
    // the window.
    int start = (std::fabs(xs[a - 1] - x) < std::fabs(xs[a] - x)) ? a - 1 : a;
    int ns = std::clamp(start, s, s + order) - s;
    std::vector<double> c(ys + s, ys + s + m);
    std::vector<double> d(c);
    double y = ys[s + ns];
    --ns;
    for (int step = 1; step < m; ++step) {
        // Going upwards matters: c[i + 1] must still hold the previous step's value when c[i] is
        // replaced. For (0, 0), (2, 4) and x = 1, y starts at 4, w is -2, d[0] becomes -2 and the
        // result is 2.
        for (int i = 0; i < m - step; ++i) {
            const double ho = xs[s + i] - x;
            const double hp = xs[s + i + step] - x;
            const double den = ho - hp;
            if (den == 0) return y;  // repeated x: the tableau has no further terms
            const double w = (c[std::size_t(i) + 1] - d[std::size_t(i)]) / den;
            d[std::size_t(i)] = hp * w;
            c[std::size_t(i)] = ho * w;
        }
        // Keep the path centred on the start point: go up (C) while the start lies in the
        // lower half of what is left, else down (D).
        if (2 * (ns + 1) < m - step)
            y += c[std::size_t(ns + 1)];
        else
            y += d[std::size_t(ns--)];
    }
    return y;
}

// Returns 1 and the overlap, or 0. The x part is stored before y is tested, so result is
// meaningful only after a 1.
int QEngIntersectWinWin(const QEngWin* a, const QEngWin* b, QEngWin* result) {
    if (a == nullptr || b == nullptr) return 0;
    // Last columns and rows are inclusive and held in 64 bits, so x + width cannot overflow.
    // Columns 0 to 9 and 5 to 14 overlap from 5 to 9, a width of 5; a window of width 0 ends
    // before it starts and overlaps nothing.
    const long long ax1 = (long long)a->x + a->width - 1, bx1 = (long long)b->x + b->width - 1;
    const long long ay1 = (long long)a->y + a->height - 1, by1 = (long long)b->y + b->height - 1;
    const long long x0 = std::max(a->x, b->x), x1 = std::min(ax1, bx1);
    if (x1 < x0) return 0;
    if (result != nullptr) {
        result->x = int(x0);
        result->width = int(x1 - x0 + 1);
    }
    const long long y0 = std::max(a->y, b->y), y1 = std::min(ay1, by1);
    if (y1 < y0) return 0;
    if (result != nullptr) {
        result->y = int(y0);
        result->height = int(y1 - y0 + 1);
    }
    return 1;
}

// Clips horizontal and vertical lines given as x1, y1, x2, y2 with both ends included; a slanted
// line gives 0. The result runs from the lower to the higher coordinate, so the line's direction
// is not kept.
int QEngIntersectLineWin(const int32_t line[4], const QEngWin* window, int32_t result[4]) {
    if (line == nullptr || window == nullptr) return 0;
    const long long r = (long long)window->x + window->width - 1;
    const long long b = (long long)window->y + window->height - 1;
    const int32_t x1 = line[0], y1 = line[1], x2 = line[2], y2 = line[3];
    if (x1 != x2 && y1 == y2) {
        if (y1 < window->y || y1 > b) return 0;
        const long long lo = std::min(x1, x2), hi = std::max(x1, x2);
        if (lo > r || hi < window->x) return 0;
        if (result != nullptr) {
            result[0] = int32_t(std::max<long long>(lo, window->x));
            result[2] = int32_t(std::min<long long>(hi, r));
            result[1] = result[3] = y1;
        }
        return 1;
    }
    // A single point, with both ends equal, is handled here too, because the horizontal case asks
    // for different x values.
    if (x1 == x2) {
        if (x1 < window->x || x1 > r) return 0;
        const long long lo = std::min(y1, y2), hi = std::max(y1, y2);
        if (lo > b || hi < window->y) return 0;
        if (result != nullptr) {
            result[1] = int32_t(std::max<long long>(lo, window->y));
            result[3] = int32_t(std::min<long long>(hi, b));
            result[0] = result[2] = x1;
        }
        return 1;
    }
    return 0;
}

}  // extern "C"
