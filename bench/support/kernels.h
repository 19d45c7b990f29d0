// Names the kernel set this process runs in the benchmark's context lines ("kernels:
// AVX-512 VBMI", "AVX2" or "portable"), so that every printed row says which ran. Run with
// IMGF_KERNELS=avx2 or IMGF_KERNELS=portable to time the narrower sets on this processor.
#pragma once

#include "ipshared/i_vector.h"

#include <benchmark/benchmark.h>

namespace benchsupport {

inline const bool kernels_noted =
    (benchmark::AddCustomContext("kernels", convpipe::ip::kernel_unit_name()), true);

}  // namespace benchsupport
