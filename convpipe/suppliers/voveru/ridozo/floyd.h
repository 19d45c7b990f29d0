// The steps the one-shot grey diffusions share (floyd1, floyd3): checks, the destination, the
// driver over framed buffers and the frame margins a reused destination needs cleared.
#pragma once

#include "pixr.h"
#include "rect.h"

#include <cstdint>

namespace convpipe::ip::floyd {

using Driver = IPErrorCode (*)(IPWState*, const void*, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t, std::int32_t, const std::uint8_t*, void*,
                               std::int32_t);

// Diffuses the rectangle of a source of depth src_depth into *dest at dst_depth; failures are
// reported under `module`.
IPErrorCode dither_raster(IPWState* st, const char* module, Pixr* source, const Rect* rect,
                          const std::uint8_t* tone, Pixr** dest, std::int32_t src_depth,
                          std::int32_t dst_depth, Driver driver);

}  // namespace convpipe::ip::floyd
