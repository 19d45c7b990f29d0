// Which row kernels a benchmark process runs, put in the context block every report begins
// with (and in the JSON's "context"). IMGF_AVX2_KERNELS=1 holds an AVX-512 processor to its
// AVX2 kernels, IMGF_SCALAR_KERNELS=1 to the portable ones; the choice is made once per
// process, so each set is a run of its own.
#pragma once

#include <benchmark/benchmark.h>

#include "ipshared/i_vector.h"

namespace benchkernels {

inline const char* kernels_name() { return convpipe::ip::kernel_unit_name(); }

// Included once per benchmark program, before its main runs.
inline const bool noted = (benchmark::AddCustomContext("kernels", kernels_name()), true);

}  // namespace benchkernels
