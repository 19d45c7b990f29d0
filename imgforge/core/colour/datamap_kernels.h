// The data map's kernels for three inputs with difference tables, by name, so that tests
// run each one the processor has beside the scalar walk. QEngDatamapInterpTet takes the
// one of the engine's vector unit.
#pragma once

#include "qeng_datamap.h"

namespace imgforge::colour {

enum class TetKernel {
    doubles,  // the scalar walk over the double tables (made when first asked for)
    records,  // the same walk over the 16-bit records (the double tables' walk without them)
    avx2,     // four pixels a step over the 16-bit records
    avx512,   // eight pixels a step over the 16-bit records
};

// Whether this process may run the kernel (the vector ones as the engine's unit allows).
bool datamap_kernel_usable(TetKernel k);

// Whether the data map has the 16-bit records the vector kernels read (three inputs,
// difference tables, every node value and difference a whole number of 16 bits).
bool datamap_has_records(const QEngDatamap& dm);

// QEngDatamapInterpTet by the given kernel: 0 where that one would not serve (arguments,
// a data map of another kind, a kernel this process may not run); pixels the vector
// kernels leave over go by the records' walk, data maps without records by the doubles'.
// The doubles kernel makes the double tables of a data map with records on first use, so
// that call must not overlap others on the same data map.
int datamap_interp_tet_by(int pixels, const unsigned char* const* in, unsigned char* const* out,
                          QEngDatamap& dm, TetKernel k);

// The same over pixel-interleaved lines: in three bytes a pixel, out the data map's
// outputs a pixel, nothing else between; out may be in itself for up to three outputs
// (each step reads its pixels before it writes them). Only for data maps with the records
// (and not the doubles kernel): 0 otherwise, with nothing written.
int datamap_interp_tet_pixels(int pixels, const unsigned char* in, unsigned char* out, QEngDatamap& dm);
int datamap_interp_tet_pixels_by(int pixels, const unsigned char* in, unsigned char* out, QEngDatamap& dm,
                                 TetKernel k);

}  // namespace imgforge::colour
