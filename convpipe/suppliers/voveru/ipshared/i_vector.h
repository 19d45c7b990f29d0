// Which vector unit the row kernels use. Every vector kernel has a scalar twin giving the
// same bytes; the choice is made once per process from the processor class, the CPUID
// feature bits and the environment, and the kernels also take it as an argument so that
// tests run both paths side by side.
#pragma once

namespace convpipe::ip {

enum class VectorUnit {
    scalar,  // portable C++ loops
    avx2,    // 256-bit integer unit (with SSSE3 shuffles)
};

// Whether this processor and its operating system run AVX2 code.
bool avx2_usable();

// The unit chosen for this process: AVX2 on a processor of class 7 or 8 that has it, scalar
// otherwise, and scalar whenever IMGF_SCALAR_KERNELS is set to anything but "" or "0".
VectorUnit vector_unit();

}  // namespace convpipe::ip

namespace convpipe::ip {

// Whether the 512-bit kernels may serve this process at all: the vector unit is chosen and
// IMGF_AVX2_KERNELS is unset (or "" or "0"). That variable holds a processor with AVX-512 to
// its AVX2 kernels, so that one machine measures and tests both.
bool wide_kernels_allowed();

// Whether the byte-permute kernels (AVX-512 with VBMI: 64 table lookups of 128 bytes in one
// instruction) serve this process: the wide kernels are allowed and the processor has them.
bool byte_permute_usable();

// The widest kernel set this process runs: the byte permutes where usable, else the chosen
// vector unit; for kernels written at each of the three.
enum class KernelUnit { scalar, avx2, avx512 };
KernelUnit kernel_unit();

// The kernel set kernel_unit() names, as benchmarks print it: "AVX-512 VBMI", "AVX2" or
// "portable".
const char* kernel_unit_name();

}  // namespace convpipe::ip
