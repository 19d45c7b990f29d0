// The raster JPEG decoder's colour conversion straight into raster planes, which layout 3
// puts in place of the library's YCbCr to RGB conversion (see iw_djpeg.cpp).
#pragma once

#include <cstdint>

#include "ipshared/i_vector.h"
#include "ipwstate.h"

namespace convpipe::jpeg {

// Converts one row of full-size Y, Cb and Cr samples to R, G and B exactly as libjpeg's
// integer conversion does, each into its plane in the raster's byte order (pixel x at byte
// x XOR 3); the bytes of the last word past the width are left as they were.
void ycc_to_raster_planes(IPWState* state, const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                          std::uint8_t* const planes[3], std::uint32_t width, ip::VectorUnit unit);

}  // namespace convpipe::jpeg
