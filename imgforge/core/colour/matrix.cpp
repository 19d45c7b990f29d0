// Dense matrices and vectors of doubles: creation, arithmetic, Crout LU decomposition with
// implicit partial pivoting (after the Numerical Recipes routines ludcmp and lubksb),
// inversion, determinant, shape tests, reading and printing.
//
// Exports QEngCreateMatrix, QEngCreateMatrix3x3, QEngAssignMatrix, QEngResizeMatrix,
// QEngFreeMatrix, QEngMultMatrix, QEngAddMatrix, QEngSubMatrix, QEngMathMatrix,
// QEngTransposeMatrix, QEngMatrixTran, QEngLUDecomp, QEngLUBackSub, QEngInvertMatrix,
// QEngDetMatrix, QEngIsIdentityMatrix, QEngIsZeroMatrix, QEngIsDiagonalMatrix,
// QEngCreateVector, QEngCreateLinearVector, QEngAssignVector, QEngFreeVector,
// QEngInputMatrix, QEngOutputMatrix, QEngDisplayMatrix, QEngDisplayVector, __writeMatrix,
// __writeDblVector.
#include "core/colour/matrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qeng_format.h"
#include "qeng_messages.h"

namespace imgforge::colour {
namespace {

// Stands in for a pivot that is exactly zero, so that the reciprocal taken of it stays finite and
// the elimination can run on to the last column.
constexpr double tiny_pivot = 1e-20;
// The most elements a matrix read from a stream may have.
constexpr long long max_read_elements = 65536;

// The null test comes first, so the exports can pass their argument straight in. An empty matrix
// does not count as square, so n is at least 1 in the code that relies on this.
bool square(const QEngMatrix* m) {
    return m != nullptr && m->rows > 0 && m->rows == m->columns;
}

}  // namespace

// Rows are separate allocations reached through a pointer table, which lets lu_decompose swap rows
// by swapping pointers. A shape below 1 by 1 and a failed allocation both give null. MatrixPtr
// releases a half-built matrix on each early return.
QEngMatrix* new_matrix(int rows, int columns) {
    if (rows < 1 || columns < 1) return nullptr;
    MatrixPtr m(engine_calloc<QEngMatrix>().release());
    if (!m) return nullptr;
    m->data = static_cast<double**>(qeng_internal_calloc(std::size_t(rows), sizeof(double*)));
    if (m->data == nullptr) return nullptr;
    m->rows = rows;  // the free below walks only rows that exist
    for (int r = 0; r < rows; ++r) {
        m->data[r] = static_cast<double*>(qeng_internal_calloc(std::size_t(columns), sizeof(double)));
        if (m->data[r] == nullptr) return nullptr;
    }
    // Set last, once each row has its storage; the free needs only the row count.
    m->columns = columns;
    return m.release();
}

// Solves for the inverse one column at a time from a single decomposition of a copy, so m keeps
// its values. Null means not square or singular, while running out of memory throws;
// QEngInvertMatrix turns both into null.
QEngMatrix* inverse_of(const QEngMatrix& m) {
    if (!square(&m)) return nullptr;
    MatrixPtr lu(QEngAssignMatrix(&m));
    // The shape has already been checked, so a null copy can only mean that memory ran out.
    if (!lu) throw std::bad_alloc();
    const int n = m.rows;
    std::vector<int> perm(std::size_t(n), 0);
    int sign = 0;
    // A stood-in zero pivot would give an inverse of the order of 1e20: refuse it.
    if (lu_decompose(*lu, perm.data(), sign) != LuResult::done) return nullptr;
    MatrixPtr inv(new_matrix(n, n));
    if (!inv) throw std::bad_alloc();
    std::vector<double> col(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        std::fill(col.begin(), col.end(), 0.0);
        col[std::size_t(j)] = 1;
        // Solving against unit vector j yields column j of the inverse, in place in col, which is
        // why col is refilled on each pass. For rows {1, 2} and {3, 4}, the vector {1, 0} comes
        // back as {-2, 1.5}.
        QEngLUBackSub(lu.get(), perm.data(), col.data());
        for (int i = 0; i < n; ++i) inv->data[i][j] = col[std::size_t(i)];
    }
    // The text is taken from m because QEngAssignMatrix does not carry a description over to the
    // copy.
    if (m.description != nullptr) {
        const std::string d = std::string("inverse of ") + m.description;
        inv->description = engine_strdup(d.c_str());
        if (inv->description == nullptr) throw std::bad_alloc();
    }
    return inv.release();
}

// The parameter is a local copy of the pointer, so only that copy is nulled by QEngFreeMatrix.
void MatrixFree::operator()(QEngMatrix* m) const noexcept {
    QEngFreeMatrix(&m);
}

// Overwrites a with both factors: U on and above the diagonal, L below it with its unit diagonal
// left implied. perm needs room for a.rows entries. Rows {1, 2} and {3, 4} become {3, 4} and {1/3,
// 2/3}, with perm {1, 1} and sign -1.
LuResult lu_decompose(QEngMatrix& a, int* perm, int& sign) {
    const int n = a.rows;
    sign = 0;
    std::vector<double> scale(std::size_t(n), 0.0);
    for (int i = 0; i < n; ++i) {
        double big = 0;
        for (int j = 0; j < n; ++j) big = std::max(big, std::fabs(a.data[i][j]));
        // A row of zeros has no scale and makes the matrix singular. This return comes before any
        // element is changed, with sign still 0.
        if (big == 0) return LuResult::zero_row;
        // Pivots are compared relative to the largest element of their own row, so multiplying a
        // whole row by a constant does not make it a better candidate.
        scale[std::size_t(i)] = 1.0 / big;
    }
    sign = 1;
    bool zero_pivot = false;
    for (int j = 0; j < n; ++j) {
        // Elements above the diagonal need only the L and U values already finished, so i must run
        // downwards within the column.
        for (int i = 0; i < j; ++i) {
            double sum = a.data[i][j];
            for (int k = 0; k < i; ++k) sum -= a.data[i][k] * a.data[k][j];
            a.data[i][j] = sum;
        }
        double big = 0;
        int imax = j;
        for (int i = j; i < n; ++i) {
            double sum = a.data[i][j];
            for (int k = 0; k < j; ++k) sum -= a.data[i][k] * a.data[k][j];
            a.data[i][j] = sum;
            const double dum = scale[std::size_t(i)] * std::fabs(sum);
            if (dum >= big) {  // the last of equal candidates wins
                big = dum;
                imax = i;
            }
        }
        if (j != imax) {
            // Only the row pointers change places. The L factors already stored in a row move with
            // it, and the matrix still owns each row exactly once.
            std::swap(a.data[imax], a.data[j]);
            sign = -sign;
            // Row j's scale follows it to its new place. The slot at j needs no update, since
            // later columns look only at rows below j.
            scale[std::size_t(imax)] = scale[std::size_t(j)];
        }
        // Records the exchange made at step j, not a finished ordering, so a reader must replay
        // the entries from 0 upwards. Each entry is at least j.
        perm[j] = imax;
        if (a.data[j][j] == 0) {
            a.data[j][j] = tiny_pivot;
            zero_pivot = true;
        }
        // Divides the rest of the column by the pivot to turn it into L factors. The last column
        // has nothing below its diagonal.
        if (j != n - 1) {
            const double dum = 1.0 / a.data[j][j];
            for (int i = j + 1; i < n; ++i) a.data[i][j] *= dum;
        }
    }
    return zero_pivot ? LuResult::zero_pivot : LuResult::done;
}

}  // namespace imgforge::colour

using namespace imgforge;
using namespace imgforge::colour;

extern "C" {

QEngMatrix* QEngCreateMatrix(int rows, int columns) {
    return new_matrix(rows, columns);
}

QEngMatrix* QEngCreateMatrix3x3(double a00, double a01, double a02, double a10, double a11,
                                double a12, double a20, double a21, double a22) {
    QEngMatrix* m = new_matrix(3, 3);
    if (m == nullptr) return nullptr;
    const double v[9] = {a00, a01, a02, a10, a11, a12, a20, a21, a22};
    // Arguments are in row order: i = 5 gives row 1, column 2, which is a12.
    for (int i = 0; i < 9; ++i) m->data[i / 3][i % 3] = v[i];
    return m;
}

// Copies shape and elements into new storage, row by row because the rows are not contiguous. The
// description is left out.
QEngMatrix* QEngAssignMatrix(const QEngMatrix* m) {
    if (m == nullptr) return nullptr;
    QEngMatrix* c = new_matrix(m->rows, m->columns);
    if (c == nullptr) return nullptr;
    for (int r = 0; r < m->rows; ++r)
        std::memcpy(c->data[r], m->data[r], sizeof(double) * std::size_t(m->columns));
    return c;
}

// Returns a new matrix and leaves m as it was. Going from 3 by 3 to 2 by 4 keeps the first two
// rows of three elements and leaves the fourth column zero. A null m gives a zero matrix of the
// requested shape.
QEngMatrix* QEngResizeMatrix(const QEngMatrix* m, int rows, int columns) {
    QEngMatrix* c = new_matrix(rows, columns);
    if (c == nullptr || m == nullptr) return c;
    for (int r = 0; r < std::min(rows, int(m->rows)); ++r)
        for (int k = 0; k < std::min(columns, int(m->columns)); ++k) c->data[r][k] = m->data[r][k];
    return c;
}

// Nulls the caller's pointer, so a second call on the same slot does nothing and still returns 1.
// Only a null slot returns 0. The rows go before the table that holds their addresses.
int QEngFreeMatrix(QEngMatrix** slot) {
    if (slot == nullptr) return 0;
    QEngMatrix* m = *slot;
    if (m == nullptr) return 1;
    if (m->data != nullptr)
        for (int r = 0; r < m->rows; ++r) qeng_internal_free(m->data[r]);
    qeng_internal_free(m->data);
    qeng_internal_free(m->description);
    qeng_internal_free(m);
    *slot = nullptr;
    return 1;
}

// The product goes into a new matrix, so a and b may be the same object. A 2 by 3 times a 3 by 1
// gives a 2 by 1; differing inner sizes give null.
QEngMatrix* QEngMultMatrix(const QEngMatrix* a, const QEngMatrix* b) {
    if (a == nullptr || b == nullptr || a->columns != b->rows) return nullptr;
    QEngMatrix* c = new_matrix(a->rows, b->columns);
    if (c == nullptr) return nullptr;
    for (int i = 0; i < a->rows; ++i)
        for (int j = 0; j < b->columns; ++j) {
            double s = 0;
            for (int k = 0; k < a->columns; ++k) s += a->data[i][k] * b->data[k][j];
            c->data[i][j] = s;
        }
    return c;
}

// Computes a + sign * b, so one loop serves both addition and subtraction. The shapes must match
// exactly.
static QEngMatrix* elementwise(const QEngMatrix* a, const QEngMatrix* b, double sign) {
    if (a == nullptr || b == nullptr || a->rows != b->rows || a->columns != b->columns)
        return nullptr;
    QEngMatrix* c = new_matrix(a->rows, a->columns);
    if (c == nullptr) return nullptr;
    for (int i = 0; i < a->rows; ++i)
        for (int j = 0; j < a->columns; ++j) c->data[i][j] = a->data[i][j] + sign * b->data[i][j];
    return c;
}

QEngMatrix* QEngAddMatrix(const QEngMatrix* a, const QEngMatrix* b) { return elementwise(a, b, 1); }
QEngMatrix* QEngSubMatrix(const QEngMatrix* a, const QEngMatrix* b) { return elementwise(a, b, -1); }

// Applies f to a copy, once per element in row order; a null a is caught by QEngAssignMatrix.
QEngMatrix* QEngMathMatrix(const QEngMatrix* a, double (*f)(double)) {
    if (f == nullptr) return nullptr;
    QEngMatrix* c = QEngAssignMatrix(a);
    if (c == nullptr) return nullptr;
    for (int i = 0; i < c->rows; ++i)
        for (int j = 0; j < c->columns; ++j) c->data[i][j] = f(c->data[i][j]);
    return c;
}

QEngMatrix* QEngTransposeMatrix(const QEngMatrix* a) {
    if (a == nullptr) return nullptr;
    QEngMatrix* c = new_matrix(a->columns, a->rows);
    if (c == nullptr) return nullptr;
    for (int i = 0; i < a->rows; ++i)
        for (int j = 0; j < a->columns; ++j) c->data[j][i] = a->data[i][j];
    return c;
}

// Multiplies m by the column vector v. A given result must already have m->rows elements and is
// returned itself; with a null result a new vector is created, which the caller then owns.
QEngVector* QEngMatrixTran(QEngVector* result, const QEngMatrix* m, const QEngVector* v) {
    if (m == nullptr || v == nullptr || v->size != m->columns || v->size < 1 || m->rows < 1)
        return nullptr;
    if (result != nullptr && result->size != m->rows) return nullptr;
    // Sums are gathered here first, so result may be the same vector as v without overwriting
    // inputs still to be read.
    std::vector<double> out(std::size_t(m->rows), 0.0);
    for (int i = 0; i < m->rows; ++i)
        for (int k = 0; k < m->columns; ++k) out[std::size_t(i)] += m->data[i][k] * v->values[k];
    QEngVector* r = result != nullptr ? result : QEngCreateVector(m->rows);
    if (r == nullptr) return nullptr;
    std::memcpy(r->values, out.data(), sizeof(double) * out.size());
    return r;
}

// Returns 2 for a row of zeros, 1 when the factors were written, including when a zero pivot was
// replaced, and 0 for bad arguments or lack of memory. With 0 or 2 the elements of m are unchanged
// and sign, if given, holds 0.
int QEngLUDecomp(QEngMatrix* m, int* permutation, int* sign) {
    if (sign != nullptr) *sign = 0;
    if (!square(m) || permutation == nullptr || sign == nullptr) return 0;
    try {
        return lu_decompose(*m, permutation, *sign) == LuResult::zero_row ? 2 : 1;
    } catch (const std::bad_alloc&) {
        *sign = 0;
        return 0;
    }
}

// Solves for one right-hand side in place: b enters as the constants and leaves as the solution.
// lu and permutation must come from the same decomposition, and neither is changed, so they can
// serve many calls.
void QEngLUBackSub(const QEngMatrix* lu, const int* permutation, double* b) {
    if (!square(lu) || permutation == nullptr || b == nullptr) return;
    const int n = lu->rows;
    int first = -1;  // first non-zero element of the permuted right-hand side
    for (int i = 0; i < n; ++i) {
        const int ip = permutation[i];
        double sum = b[ip];
        // Replays the row exchange of step i while eliminating, which is why the loop must go
        // upwards.
        b[ip] = b[i];
        // Leading zeros contribute nothing to the sums, so the inner loop starts at the first
        // non-zero element. This saves work for the unit vectors that inverse_of passes.
        if (first >= 0) {
            for (int j = first; j < i; ++j) sum -= lu->data[i][j] * b[j];
        } else if (sum != 0) {
            first = i;
        }
        b[i] = sum;
    }
    // Back substitution through U runs from the last row up, since each unknown depends on those
    // after it.
    for (int i = n - 1; i >= 0; --i) {
        double sum = b[i];
        for (int j = i + 1; j < n; ++j) sum -= lu->data[i][j] * b[j];
        b[i] = lu->data[i][i] != 0 ? sum / lu->data[i][i] : sum;
    }
}

QEngMatrix* QEngInvertMatrix(const QEngMatrix* m) {
    if (m == nullptr) return nullptr;
    try {
        return inverse_of(*m);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Returns 1 with the determinant, 2 with 0 for a singular matrix, -1 with 0 for one that is not
// square, and 0 for bad arguments or lack of memory.
int QEngDetMatrix(double* det, const QEngMatrix* m) {
    if (det == nullptr || m == nullptr || m->rows < 1) return 0;
    *det = 0;
    if (m->rows != m->columns) return -1;
    try {
        MatrixPtr lu(QEngAssignMatrix(m));
        if (!lu) return 0;
        std::vector<int> perm(std::size_t(m->rows), 0);
        int sign = 0;
        if (lu_decompose(*lu, perm.data(), sign) != LuResult::done) return 2;
        // Each row exchange flips the determinant's sign, so the product of the pivots starts from
        // it. Rows {1, 2} and {3, 4} give -1 * 3 * 2/3 = -2.
        double d = sign;
        for (int i = 0; i < m->rows; ++i) d *= lu->data[i][i];
        *det = d;
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int QEngIsIdentityMatrix(const QEngMatrix* m) {
    if (!square(m)) return 0;
    for (int i = 0; i < m->rows; ++i)
        for (int j = 0; j < m->columns; ++j) {
            const double v = m->data[i][j];
            // The ranges are tested as "not inside" rather than "outside", so a NaN element fails
            // the test too.
            if (i == j ? !(v > 0.999999 && v < 1.000001) : !(v > -1e-6 && v < 1e-6)) return 0;
        }
    return 1;
}

int QEngIsZeroMatrix(const QEngMatrix* m) {
    if (m == nullptr) return 0;
    for (int i = 0; i < m->rows; ++i)
        for (int j = 0; j < m->columns; ++j)
            if (!(m->data[i][j] > -1e-6 && m->data[i][j] < 1e-6)) return 0;
    return 1;
}

// Does not require a square shape, and the diagonal itself is not examined, so a zero matrix
// passes.
int QEngIsDiagonalMatrix(const QEngMatrix* m) {
    if (m == nullptr) return 0;
    for (int i = 0; i < m->rows; ++i)
        for (int j = 0; j < m->columns; ++j)
            if (i != j && !(m->data[i][j] > -1e-6 && m->data[i][j] < 1e-6)) return 0;
    return 1;
}

QEngVector* QEngCreateVector(int size) {
    if (size < 1) return nullptr;
    engine_ptr<QEngVector> v = engine_calloc<QEngVector>();
    if (!v) return nullptr;
    v->values = static_cast<double*>(qeng_internal_calloc(std::size_t(size), sizeof(double)));
    if (v->values == nullptr) return nullptr;
    v->size = size;
    return v.release();
}

QEngVector* QEngCreateLinearVector(int n) {
    QEngVector* v = QEngCreateVector(n);
    // A single element stays 0, which also avoids dividing by zero in the step.
    if (v == nullptr || n == 1) return v;
    const double step = 1.0 / (n - 1);
    double x = 0;
    // Five elements give 0, 0.25, 0.5, 0.75 and 1. The values are accumulated, so for steps that
    // are not exact in binary the last may differ from 1 by rounding.
    for (int i = 0; i < n; ++i, x += step) v->values[i] = x;
    return v;
}

QEngVector* QEngAssignVector(const QEngVector* v) {
    if (v == nullptr) return nullptr;
    QEngVector* c = QEngCreateVector(v->size);
    if (c == nullptr) return nullptr;
    std::memcpy(c->values, v->values, sizeof(double) * std::size_t(v->size));
    return c;
}

int QEngFreeVector(QEngVector** slot) {
    if (slot == nullptr) return 0;
    if (*slot != nullptr) {
        qeng_internal_free((*slot)->values);
        qeng_internal_free(*slot);
        *slot = nullptr;
    }
    return 1;
}

// Reads the two counts, then the elements row by row. Input that ends early or does not parse
// gives null, and MatrixPtr frees what was built.
QEngMatrix* QEngInputMatrix(QEngIO* in) {
    if (in == nullptr) return nullptr;
    int rows = 0, columns = 0;
    if (QEngIOScanf(in, "%d %d", &rows, &columns) != 2) return nullptr;
    // The counts come from a file: refuse a shape whose element count is absurd before
    // allocating for it.
    if (rows < 1 || columns < 1 || (long long)rows * columns > max_read_elements) return nullptr;
    MatrixPtr m(new_matrix(rows, columns));
    if (!m) return nullptr;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
            if (QEngIOScanf(in, "%lf", &m->data[i][j]) != 1) return nullptr;
    return m.release();
}

// The shape is written only as part of the title, so without one the output holds just the
// elements, to four decimals.
int QEngOutputMatrix(const QEngMatrix* m, const char* title, QEngIO* out) {
    if (m == nullptr || out == nullptr) return 0;
    if (title != nullptr) QEngIOPrintf(out, "%s (%d X %d)\n", title, m->rows, m->columns);
    for (int i = 0; i < m->rows; ++i) {
        for (int j = 0; j < m->columns; ++j) QEngIOPrintf(out, "\t%.4f", m->data[i][j]);
        QEngIOPrintf(out, "\n");
    }
    QEngIOPrintf(out, "\n");
    return 1;
}

// Prints the shape and then the rows, the order in which QEngInputMatrix reads them, though %f
// keeps only six decimals.
int QEngDisplayMatrix(const QEngMatrix* m) {
    if (m == nullptr) return 0;
    QEngPrintf("%d %d\n", m->rows, m->columns);
    for (int i = 0; i < m->rows; ++i) {
        for (int j = 0; j < m->columns; ++j) QEngPrintf("%f ", m->data[i][j]);
        QEngPrintf("\n");
    }
    return 1;
}

int QEngDisplayVector(const QEngVector* v) {
    if (v == nullptr) return 0;
    QEngPrintf("size = %d\n", v->size);
    for (int i = 0; i < v->size; ++i) QEngPrintf("%f  ", v->values[i]);
    QEngPrintf("\n");
    return 1;
}

// Writes to stderr with the prefix at the start of each line, the description line included; a
// null prefix counts as empty.
int __writeMatrix(const QEngMatrix* m, const char* prefix) {
    if (m == nullptr) return 0;
    const char* p = prefix != nullptr ? prefix : "";
    if (m->description != nullptr) QEngFPrintf(stderr, "%sdesc = %s\n", p, m->description);
    for (int i = 0; i < m->rows; ++i) {
        QEngFPrintf(stderr, "%s", p);
        for (int j = 0; j < m->columns; ++j) QEngFPrintf(stderr, "%f\t", m->data[i][j]);
        QEngFPrintf(stderr, "\n");
    }
    return 1;
}

// A count of zero or less writes just the line end and still returns 1.
int __writeDblVector(const double* values, int n) {
    if (values == nullptr) return 0;
    for (int i = 0; i < n; ++i) QEngFPrintf(stderr, "%f\t", values[i]);
    QEngFPrintf(stderr, "\n");
    return 1;
}

}  // extern "C"
