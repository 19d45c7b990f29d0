// The choice of row kernels against the environment: the processor's widest set by default,
// AVX2 at most under IMGF_AVX2_KERNELS, the portable loops under IMGF_SCALAR_KERNELS. The
// choice is made once per process, so each setting is a run of its own (tests/CMakeLists.txt).
#include "ipshared/i_vector.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using convpipe::ip::KernelUnit;
using convpipe::ip::VectorUnit;

bool flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0');
}

bool has_byte_permutes() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

TEST(KernelChoice, FollowsTheEnvironment) {
    const VectorUnit unit = convpipe::ip::vector_unit();
    if (flag("IMGF_SCALAR_KERNELS")) {
        EXPECT_EQ(unit, VectorUnit::scalar);
        EXPECT_FALSE(convpipe::ip::wide_kernels_allowed());
        EXPECT_FALSE(convpipe::ip::byte_permute_usable());
        EXPECT_EQ(convpipe::ip::kernel_unit(), KernelUnit::scalar);
        return;
    }
    if (flag("IMGF_AVX2_KERNELS")) {
        EXPECT_FALSE(convpipe::ip::wide_kernels_allowed());
        EXPECT_FALSE(convpipe::ip::byte_permute_usable());
        EXPECT_EQ(convpipe::ip::kernel_unit(), unit == VectorUnit::avx2 ? KernelUnit::avx2 : KernelUnit::scalar);
        return;
    }
    EXPECT_EQ(convpipe::ip::wide_kernels_allowed(), unit != VectorUnit::scalar);
    EXPECT_EQ(convpipe::ip::byte_permute_usable(), unit != VectorUnit::scalar && has_byte_permutes());
    const KernelUnit want = convpipe::ip::byte_permute_usable() ? KernelUnit::avx512
                            : unit == VectorUnit::avx2          ? KernelUnit::avx2
                                                                : KernelUnit::scalar;
    EXPECT_EQ(convpipe::ip::kernel_unit(), want);
}

}  // namespace
