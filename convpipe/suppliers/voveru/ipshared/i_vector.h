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

// Whether the byte-permute kernels (AVX-512 with VBMI: 64 table lookups of 128 bytes in one
// instruction) serve this process: the vector unit is chosen, the processor has them and
// IMGF_AVX2_KERNELS does not hold the process to the AVX2 kernels.
bool byte_permute_usable();

// The widest kernel set this process runs: the byte permutes where usable, else the chosen
// vector unit; for kernels written at each of the three.
enum class KernelUnit { scalar, avx2, avx512 };
KernelUnit kernel_unit();

}  // namespace convpipe::ip
