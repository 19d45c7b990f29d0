// The pixr operation: to and from the framed raster layout of the pixel-raster library.
#pragma once

#include <cstddef>

#include "qeng_desc.h"
#include "qeng_headerops.h"

namespace imgforge {

// One part's line into the framed layout: the line (line_bytes, a multiple of 4) is
// cleared and the pixels placed after frame_pixels blank pixels, its bytes grouped in
// 32-bit words in big-endian order (byte i at i ^ 3 on a little-endian machine).
void pixr_put_line(const unsigned char* in, std::size_t pixels, unsigned depth,
                   std::size_t frame_pixels, unsigned char* out, std::size_t line_bytes);

// The inverse: the pixels after the frame of a framed line of in_bytes back into plain
// byte order; out_bytes of out are written, zero past the pixels.
void pixr_get_line(const unsigned char* in, std::size_t in_bytes, std::size_t pixels,
                   unsigned depth, std::size_t frame_pixels, unsigned char* out,
                   std::size_t out_bytes);

}  // namespace imgforge
