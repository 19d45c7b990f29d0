// Kernel unit selection: which row-kernel family a driver runs and the alignment the
// raster core gives its rasters.
#include "i_utils.h"
#include "ipkernelunit.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

constexpr int portable_unit_bytes = 4;
constexpr int wide_unit_bytes = 32;

}  // namespace

extern "C" {

IPErrorCode ipGetKernelUnit(IPWState* state, int* unit) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!unit) return IP_FAIL(state, IPW_NULL_POINTER);
    *unit = state->wideKernels ? wide_unit_bytes : portable_unit_bytes;
    return IPS_OK;
}

IPErrorCode ipChooseKernelUnit(IPWState* state, intptr_t srcRow, intptr_t srcStride,
                               intptr_t dstRow, intptr_t dstStride, int* unit) {
    if (!state) return IP_FAIL(state, IPW_NULL_IPWSTATE);
    if (!unit) return IP_FAIL(state, IPW_NULL_POINTER);
    int u = state->wideKernels ? wide_unit_bytes : portable_unit_bytes;
    if (u == wide_unit_bytes && ((srcRow | srcStride | dstRow | dstStride) & 31) != 0)
        u = portable_unit_bytes;
    *unit = u;
    return IPS_OK;
}

int ipWideKernelsAvailable(IPWState*) {
#if defined(__x86_64__)
    return 1;  // SSE2 is part of every x86-64 processor
#elif defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    return (d & bit_SSE2) ? 1 : 0;
#else
    return 0;
#endif
}

}  // extern "C"
