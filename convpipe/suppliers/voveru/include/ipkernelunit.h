/* Kernel unit selection: the alignment in bytes (4 or 32) that decides between the
 * portable 32-bit row kernels and the wide row kernels of a family that has both, and to
 * which the raster core aligns strides and image origins.
 *
 * A driver with both families calls ipChooseKernelUnit once before its row loop with
 * its first source row address, source stride, first destination row address and
 * destination stride (0 for one it does not need; addresses of the first image pixel),
 * and runs the wide kernels when the unit is 32 and ipWideKernelsAvailable answers 1,
 * bracketed by ipMmxBegin and ipMmxEnd (iprunlist.h). */
#ifndef CONVPIPE_IPKERNELUNIT_H
#define CONVPIPE_IPKERNELUNIT_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes 32 when the state's wide-kernel option is non-zero, else 4.
 * Returns 0; 121 for a null state, 118 for a null unit (nothing written). */
IPErrorCode ipGetKernelUnit(IPWState *state, int *unit);

/* Writes the unit of ipGetKernelUnit, lowered to 4 when it is 32 and any of the four
 * values is not a multiple of 32 (the values are not looked at with the option off).
 * Returns 0; 121 for a null state, 118 for a null unit (nothing written). */
IPErrorCode ipChooseKernelUnit(IPWState *state, intptr_t srcRow, intptr_t srcStride,
                               intptr_t dstRow, intptr_t dstStride, int *unit);

/* 1 when the wide row kernels can run on this processor, else 0. The state is not read. */
int ipWideKernelsAvailable(IPWState *state);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPKERNELUNIT_H */
