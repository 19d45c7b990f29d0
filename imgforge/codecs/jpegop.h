// The jpeg operation: 8-bit raster coded to JPEG with the library and the engine's
// extensions, or decoded back, on the single-chunk shape.
#pragma once

#include "qeng_desc.h"
#include "qeng_jpeg.h"

namespace imgforge {

extern const QEngFuncDesc jpeg_descriptor;

}  // namespace imgforge
