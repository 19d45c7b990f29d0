// The choice of vector unit for the row kernels.
#include "i_vector.h"

#include "i_cpu.h"

#include <cstdlib>

namespace convpipe::ip {

bool avx2_usable() {
#if defined(__x86_64__) || defined(__i386__)
    // The compiler's check covers the OS side too (XGETBV shows the YMM state is saved). Its
    // feature bits are read by a constructor that may not have run when a library's own
    // initialisers ask, so they are read here first.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

namespace {

// An environment switch: set, and neither empty nor "0".
bool flag_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0');
}

bool scalar_requested() { return flag_set("IMGF_SCALAR_KERNELS"); }

VectorUnit choose_unit() {
    if (scalar_requested()) return VectorUnit::scalar;
    // Classes 3 to 5 predate any vector unit worth the name; 7 and 8 say what they have.
    if (processor_class_from(read_cpu_facts()) < 7) return VectorUnit::scalar;
    return avx2_usable() ? VectorUnit::avx2 : VectorUnit::scalar;
}

}  // namespace

VectorUnit vector_unit() {
    static const VectorUnit unit = choose_unit();
    return unit;
}

}  // namespace convpipe::ip

namespace convpipe::ip {

bool wide_kernels_allowed() {
    static const bool allowed = vector_unit() != VectorUnit::scalar && !flag_set("IMGF_AVX2_KERNELS");
    return allowed;
}

bool byte_permute_usable() {
#if defined(__x86_64__)
    static const bool usable = wide_kernels_allowed() && (__builtin_cpu_init(), true) &&
                               __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512vbmi");
    return usable;
#else
    return false;
#endif
}

KernelUnit kernel_unit() {
    static const KernelUnit unit = byte_permute_usable()                ? KernelUnit::avx512
                                   : vector_unit() == VectorUnit::avx2 ? KernelUnit::avx2
                                                                        : KernelUnit::scalar;
    return unit;
}

const char* kernel_unit_name() {
    switch (kernel_unit()) {
        case KernelUnit::avx512: return "AVX-512 VBMI";
        case KernelUnit::avx2: return "AVX2";
        case KernelUnit::scalar: break;
    }
    return "portable";
}

}  // namespace convpipe::ip
