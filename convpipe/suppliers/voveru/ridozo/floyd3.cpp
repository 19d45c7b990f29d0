// One-shot grey error diffusion of 8-bit rasters to 2 bits: pixrFloyd3Dither.
#include "floyd.h"

#include "ipfloyddiff.h"
#include "pixr_floyd.h"

namespace {

constexpr const char* module_name = "pipeline/suppliers/voveru/ridozo/src/floyd3";

}  // namespace

extern "C" {

IPErrorCode pixrFloyd3Dither(IPWState* state, Pixr* source, const Rect* rect, const uint8_t* tone,
                             Pixr** dest) {
    return convpipe::ip::floyd::dither_raster(state, module_name, source, rect, tone, dest, 8, 2,
                                              ipFloyd3Dither8);
}

}  // extern "C"
