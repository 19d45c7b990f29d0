// Matrices inside the engine: an owner, creation, and the LU decomposition with the
// kind of singularity it met.
#pragma once

#include <memory>

#include "qeng_matrix.h"

namespace imgforge::colour {

struct MatrixFree {
    void operator()(QEngMatrix* m) const noexcept;
};
using MatrixPtr = std::unique_ptr<QEngMatrix, MatrixFree>;

// A new zero matrix, or null for a count below 1 or no memory.
QEngMatrix* new_matrix(int rows, int columns);

// The inverse QEngInvertMatrix gives, or null for a non-square or singular matrix; throws
// std::bad_alloc when memory runs out, which QEngInvertMatrix reports as null too.
QEngMatrix* inverse_of(const QEngMatrix& m);

enum class LuResult { done, zero_row, zero_pivot };

// Crout decomposition in place of a square matrix; perm receives one row per column. A zero
// pivot is stood in by 1e-20 and reported as zero_pivot. May throw std::bad_alloc.
LuResult lu_decompose(QEngMatrix& a, int* perm, int& sign);

}  // namespace imgforge::colour
