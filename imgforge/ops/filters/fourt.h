// The mixed-radix fast Fourier transform behind the fft operation.
#pragma once

#include <string>

namespace imgforge::filters {

// Transforms data in place along the first `dimensions` lengths of n (n[0] varies fastest):
// element k along a dimension of length N becomes the sum over j of x(j) exp(sign 2 pi i j k / N),
// undivided. Iform 1: complex data (two floats a value, real first). Iform 0: real data, the
// first dimension's n[0] (even) floats a row, given back as n[0] / 2 + 1 complex values a
// row, so data must have room for that layout. work holds Nwork complex values; a length
// whose largest prime or non-square part passes Nwork is refused. Returns 1, or 0 after
// writing its message to the standard error stream (and to *message when given); the
// dimensions transformed before a refusal stay transformed. dimensions <= 0: 1 at once.
int fourt(float* data, const int* n, int dimensions, int sign, int Iform, float* work, int Nwork,
          std::string* message = nullptr);

}  // namespace imgforge::filters
