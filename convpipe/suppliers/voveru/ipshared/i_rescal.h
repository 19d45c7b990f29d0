// Private entry of the grey interpolating rescale: the driver with its row batching and its
// vector unit switchable, so that the batches of four rows can be checked against single rows
// and the vector rows against the scalar ones.
#pragma once

#include "ipwstate.h"
#include "ipshared/i_vector.h"

namespace convpipe::ip {

IPErrorCode rescale_gray_driver(IPWState* st, const void* src, int32_t srcFramedWidth,
                                int32_t srcFramedHeight, int32_t srcStride, int32_t srcDepth,
                                void* dst, int32_t dstFramedWidth, int32_t dstFramedHeight,
                                int32_t dstStride, int32_t dstDepth, bool batch_rows,
                                VectorUnit unit);

}  // namespace convpipe::ip
